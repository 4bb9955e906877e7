// Two machines with different engines, driven alike and compared after
// every run: their state records, all of RAM, every device access in order
// and what they wrote to standard error.
//
//     support::Twins twins(RISC_Engine::REFERENCE, RISC_Engine::THREADED, seed);
//     twins.each([&](RISC *risc) { ... });       // the same set-up on both
//     std::string diff = twins.run(1000);        // "" while they agree
//     diff = twins.compare();                    // after a host action between runs
//
// The one harness of the engines' differential tests (reference against the
// threaded and the translating engine) and of their fuzz targets; the
// programs they run come from guest-gen.h.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "fake-devices.h"
#include "risc-disasm.h"
#include "risc-io.h"
#include "risc-state.h"
#include "risc.h"

namespace support {

// Answers from one seeded sequence for every fake of one machine, the same
// for equal seeds; one call in `stop_one_in` asks for the run to end (0: none).
class SeededAnswers {
 public:
  SeededAnswers(uint64_t seed, uint32_t stop_one_in) : state_(seed), stop_one_in_(stop_one_in) {}

  void give(FakeDevices &devices) {
    devices.each([&](FakeDevice &d) {
      d.answer = [this](uint8_t) { return answer(); };
      d.stop_when = [this](const DeviceCall &) { return stop_one_in_ != 0 && next() % stop_one_in_ == 0; };
    });
  }

 private:
  uint32_t answer() {
    switch (next() % 8) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return 0xFF;
      case 3:
        return 0xFFFFFFFF;
      case 4:
        return next() & 0xFF;
      default:
        return next();
    }
  }
  uint32_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }

  uint64_t state_;
  uint32_t stop_one_in_;
};

// The fakes of one machine with their answers.
struct RecordingDevices {
  RecordingDevices(uint64_t seed, uint32_t stop_one_in) : answers(seed, stop_one_in) { answers.give(fakes); }
  void attach(RISC *risc) { fakes.attach(risc); }
  const std::vector<DeviceCall> &calls() const { return fakes.log.calls; }
  SeededAnswers answers;
  FakeDevices fakes;
};

// What a stretch of code writes to standard error, caught in an in-memory file.
class StderrCapture {
 public:
  StderrCapture() : fd_(memfd_create("stderr-capture", 0)) {}
  ~StderrCapture() {
    if (fd_ >= 0) close(fd_);
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  void begin() {
    fflush(stderr);
    saved_ = dup(2);
    if (fd_ >= 0) dup2(fd_, 2);
  }
  std::string end() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string text;
    if (fd_ < 0) return text;
    char buf[4096];
    ssize_t n;
    lseek(fd_, 0, SEEK_SET);
    while ((n = read(fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (ftruncate(fd_, 0) != 0) text += "(capture not emptied)";
    lseek(fd_, 0, SEEK_SET);
    return text;
  }

 private:
  int fd_;
  int saved_ = -1;
};

inline std::string hex32(uint32_t w) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", w);
  return buf;
}

inline std::string run_text(RISC_RunResult r) {
  return std::to_string(r.executed) + " " + risc_stop_name(r.reason);
}

// The instruction a machine fetches at word `pc`, disassembled, or why there is none.
inline std::string code_at(RISC *risc, uint32_t pc) {
  uint32_t word;
  if (pc < risc_get_mem_size(risc) / 4) {
    word = risc_read_ram(risc)[pc];
  } else if (pc - ROM_START / 4 < ROM_WORDS) {
    word = risc_get_rom(risc)[pc - ROM_START / 4];
  } else {
    return hex32(pc * 4) + ": outside memory";
  }
  return hex32(pc * 4) + ": " + hex32(word) + "  " + risc_disassemble(word, pc * 4);
}

// The first field in which two state records differ, "" if none: "R3 0x00000001 vs 0x00000002".
inline std::string state_difference(const RISC_State &a, const RISC_State &b) {
  std::string d;
  auto num = [&](const char *name, const char *part, uint32_t x, uint32_t y) {
    if (!d.empty() || x == y) return;
    d = name;
    d += part;
    d += " " + hex32(x) + " vs " + hex32(y);
  };
  auto field = [&](const char *name, const auto &x, const auto &y) {
    using F = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<F, Damage>) {
      num(name, ".x1", static_cast<uint32_t>(x.x1), static_cast<uint32_t>(y.x1));
      num(name, ".x2", static_cast<uint32_t>(x.x2), static_cast<uint32_t>(y.x2));
      num(name, ".y1", static_cast<uint32_t>(x.y1), static_cast<uint32_t>(y.y1));
      num(name, ".y2", static_cast<uint32_t>(x.y2), static_cast<uint32_t>(y.y2));
    } else if constexpr (requires { x.size(); }) {
      // R3 for a register; key_buf[3], rom_patch[1] for the others.
      const bool reg = std::string_view(name) == "R";
      for (size_t i = 0; i < x.size(); i++) {
        std::string index = std::to_string(i);
        if (!reg) index = '[' + index + ']';
        num(name, index.c_str(), x[i], y[i]);
      }
    } else {
      num(name, "", static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }
  };
  risc_visit_state(field, a, b);
  return d;
}

// Two machines, each with its own engine and recording devices.
class Twins {
 public:
  Twins(RISC_Engine a, RISC_Engine b, uint64_t device_seed, uint32_t stop_one_in = 0)
      : engines_{a, b},
        devices_{std::make_unique<RecordingDevices>(device_seed, stop_one_in),
                 std::make_unique<RecordingDevices>(device_seed, stop_one_in)} {
    for (size_t i = 0; i < 2; i++) {
      risc_[i] = risc_new();
      if (risc_[i] == nullptr) return;
      risc_set_engine(risc_[i], engines_[i]);
      // A fixed date: the host's local time could tick between the two machines' reads of the clock.
      risc_set_clock(risc_[i], 0x2A4B6C8D);
      devices_[i]->attach(risc_[i]);
    }
  }
  ~Twins() {
    for (RISC *r : risc_) risc_free(r);
  }
  Twins(const Twins &) = delete;
  Twins &operator=(const Twins &) = delete;

  bool ok() const { return risc_[0] != nullptr && risc_[1] != nullptr; }
  RISC_RunResult last() const { return last_; }  // the first machine's last run
  RISC *machine(size_t i) { return risc_[i]; }

  // The same host action on both machines.
  template <class F>
  void each(F f) {
    for (RISC *r : risc_) f(r);
  }

  // Runs both for `cycles`; "" if every observable thing agrees, else the first difference.
  std::string run(int cycles) {
    RISC_State before = risc_get_state(risc_[0]);
    std::array<RISC_RunResult, 2> result;
    std::array<std::string, 2> err;
    for (size_t i = 0; i < 2; i++) {
      capture_.begin();
      result[i] = risc_run(risc_[i], cycles);
      err[i] = capture_.end();
    }
    last_ = result[0];
    std::string d = difference(result, err);
    if (d.empty()) return d;
    return "run of " + std::to_string(cycles) + " from " + code_at(risc_[0], before.PC) + ": " + d;
  }

  // Both machines as they stand, after host actions between runs: "" if they agree.
  std::string compare() {
    std::string d = state_of_both();
    return d.empty() ? d : name(0) + " vs " + name(1) + ": " + d;
  }

  // The damage each host reads (and so empties) must agree too.
  std::string read_damage() {
    Damage a = risc_get_framebuffer_damage(risc_[0]), b = risc_get_framebuffer_damage(risc_[1]);
    if (a == b) return "";
    return "damage read {" + std::to_string(a.x1) + ", " + std::to_string(a.x2) + ", " +
           std::to_string(a.y1) + ", " + std::to_string(a.y2) + "} vs {" + std::to_string(b.x1) + ", " +
           std::to_string(b.x2) + ", " + std::to_string(b.y1) + ", " + std::to_string(b.y2) + "}";
  }

 private:
  std::string name(size_t i) const { return risc_engine_name(engines_[i]); }

  std::string difference(const std::array<RISC_RunResult, 2> &result, const std::array<std::string, 2> &err) {
    std::string who = name(0) + " vs " + name(1) + ": ";
    if (result[0].executed != result[1].executed || result[0].reason != result[1].reason) {
      return who + "result " + run_text(result[0]) + " vs " + run_text(result[1]) + "; now at " +
             code_at(risc_[0], risc_get_cpu_state(risc_[0]).PC) + " vs " +
             code_at(risc_[1], risc_get_cpu_state(risc_[1]).PC);
    }
    std::string s = state_of_both();
    if (!s.empty()) return who + s;
    if (err[0] != err[1]) return who + "standard error \"" + err[0] + "\" vs \"" + err[1] + "\"";
    return "";
  }

  // The state records, RAM and the device calls since the last check.
  std::string state_of_both() {
    RISC_State a = risc_get_state(risc_[0]), b = risc_get_state(risc_[1]);
    std::string s = state_difference(a, b);
    if (!s.empty()) return s + "; now at " + code_at(risc_[0], a.PC) + " vs " + code_at(risc_[1], b.PC);
    const uint32_t *ra = risc_read_ram(risc_[0]), *rb = risc_read_ram(risc_[1]);
    const uint32_t words = (a.mem_size + 3) / 4;
    if (memcmp(ra, rb, words * 4) != 0) {
      uint32_t w = 0;
      while (ra[w] == rb[w]) w++;
      return "RAM at " + hex32(w * 4) + ": " + hex32(ra[w]) + " (" + risc_disassemble(ra[w], w * 4) +
             ") vs " + hex32(rb[w]) + " (" + risc_disassemble(rb[w], w * 4) + ")";
    }
    const std::vector<DeviceCall> &la = devices_[0]->calls(), &lb = devices_[1]->calls();
    for (size_t i = checked_calls_; i < la.size() || i < lb.size(); i++) {
      if (i >= la.size() || i >= lb.size() || !(la[i] == lb[i])) {
        return "device call " + std::to_string(i) + ": " + (i < la.size() ? call_text(la[i]) : "none") +
               " vs " + (i < lb.size() ? call_text(lb[i]) : "none");
      }
    }
    checked_calls_ = la.size();
    return "";
  }

  std::array<RISC_Engine, 2> engines_;
  std::array<std::unique_ptr<RecordingDevices>, 2> devices_;
  std::array<RISC *, 2> risc_ = {nullptr, nullptr};
  size_t checked_calls_ = 0;  // device calls already found equal
  RISC_RunResult last_ = {0, RISC_Stop::BUDGET};
  StderrCapture capture_;
};

}  // namespace support
