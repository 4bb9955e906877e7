// Two machines with different engines, driven alike and compared after
// every run: their state records, all of RAM, every device access in order
// and what they wrote to standard error.
//
//     support::Twins twins(RISC_Engine::REFERENCE, RISC_Engine::THREADED, seed);
//     twins.each([&](RISC *risc) { ... });       // the same set-up on both
//     std::string diff = twins.run(1000);        // "" while they agree
//
// Used by the differential test and its fuzz target.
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

#include "risc-disasm.h"
#include "risc-io.h"
#include "risc-state.h"
#include "risc.h"

namespace support {

// One operation a device was asked for: the value written, or the answer given.
struct DeviceCall {
  char device;     // 'S' serial, '1' and '2' the SPI slots, 'C' clipboard, 'L' LEDs
  uint8_t op;      // the operation's place in its interface record, from 1
  uint32_t value;  // written or answered
  bool stop;       // the device asked for the run to end
  bool operator==(const DeviceCall &) const = default;
};

inline std::string call_text(const DeviceCall &c) {
  char buf[64];
  snprintf(buf, sizeof buf, "%c.%u 0x%08X%s", c.device, c.op, c.value, c.stop ? " stop" : "");
  return buf;
}

// The devices of one machine answer from one sequence, the same for equal seeds;
// one call in `stop_one_in` asks for the run to end (0: none).
class DeviceLog {
 public:
  DeviceLog(uint64_t seed, uint32_t stop_one_in) : state_(seed), stop_one_in_(stop_one_in) {}

  uint32_t answer(char device, uint8_t op) {
    uint32_t r = next();
    uint32_t v;
    switch (r % 8) {
      case 0:
        v = 0;
        break;
      case 1:
        v = 1;
        break;
      case 2:
        v = 0xFF;
        break;
      case 3:
        v = 0xFFFFFFFF;
        break;
      case 4:
        v = next() & 0xFF;
        break;
      default:
        v = next();
        break;
    }
    return record(device, op, v);
  }
  void written(char device, uint8_t op, uint32_t value) { record(device, op, value); }
  bool take_stop() {
    bool s = pending_stop_;
    pending_stop_ = false;
    return s;
  }

  std::vector<DeviceCall> calls;

 private:
  uint32_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  uint32_t record(char device, uint8_t op, uint32_t value) {
    pending_stop_ = stop_one_in_ != 0 && next() % stop_one_in_ == 0;
    calls.push_back({device, op, value, pending_stop_});
    return value;
  }

  uint64_t state_;
  uint32_t stop_one_in_;
  bool pending_stop_ = false;
};

class RecordingSerial final : public RISC_Serial {
 public:
  explicit RecordingSerial(DeviceLog &log) : log_(log) {}
  uint32_t read_status() override { return stopping(log_.answer('S', 1)); }
  uint32_t read_data() override { return stopping(log_.answer('S', 2)); }
  void write_data(uint32_t value) override {
    log_.written('S', 3, value);
    stopping(0);
  }

 private:
  uint32_t stopping(uint32_t v) {
    if (log_.take_stop()) request_stop();
    return v;
  }
  DeviceLog &log_;
};

class RecordingSPI final : public RISC_SPI {
 public:
  RecordingSPI(DeviceLog &log, char name) : log_(log), name_(name) {}
  uint32_t read_data() override { return stopping(log_.answer(name_, 1)); }
  void write_data(uint32_t value) override {
    log_.written(name_, 2, value);
    stopping(0);
  }

 private:
  uint32_t stopping(uint32_t v) {
    if (log_.take_stop()) request_stop();
    return v;
  }
  DeviceLog &log_;
  char name_;
};

class RecordingClipboard final : public RISC_Clipboard {
 public:
  explicit RecordingClipboard(DeviceLog &log) : log_(log) {}
  void write_control(uint32_t value) override {
    log_.written('C', 1, value);
    stopping(0);
  }
  uint32_t read_control() override { return stopping(log_.answer('C', 2)); }
  void write_data(uint32_t value) override {
    log_.written('C', 3, value);
    stopping(0);
  }
  uint32_t read_data() override { return stopping(log_.answer('C', 4)); }

 private:
  uint32_t stopping(uint32_t v) {
    if (log_.take_stop()) request_stop();
    return v;
  }
  DeviceLog &log_;
};

class RecordingLED final : public RISC_LED {
 public:
  explicit RecordingLED(DeviceLog &log) : log_(log) {}
  void write(uint32_t value) override {
    log_.written('L', 1, value);
    if (log_.take_stop()) request_stop();
  }

 private:
  DeviceLog &log_;
};

// A recording device on every interface of one machine.
struct RecordingDevices {
  RecordingDevices(uint64_t seed, uint32_t stop_one_in)
      : log(seed, stop_one_in), serial(log), spi1(log, '1'), spi2(log, '2'), clipboard(log), led(log) {}
  void attach(RISC *risc) {
    risc_set_serial(risc, &serial);
    risc_set_spi(risc, 1, &spi1);
    risc_set_spi(risc, 2, &spi2);
    risc_set_clipboard(risc, &clipboard);
    risc_set_leds(risc, &led);
  }
  DeviceLog log;
  RecordingSerial serial;
  RecordingSPI spi1, spi2;
  RecordingClipboard clipboard;
  RecordingLED led;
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
    RISC_State a = risc_get_state(risc_[0]), b = risc_get_state(risc_[1]);
    if (result[0].executed != result[1].executed || result[0].reason != result[1].reason) {
      return who + "result " + run_text(result[0]) + " vs " + run_text(result[1]) + "; now at " +
             code_at(risc_[0], a.PC) + " vs " + code_at(risc_[1], b.PC);
    }
    std::string s = state_difference(a, b);
    if (!s.empty()) {
      return who + s + "; now at " + code_at(risc_[0], a.PC) + " vs " + code_at(risc_[1], b.PC);
    }
    const uint32_t *ra = risc_read_ram(risc_[0]), *rb = risc_read_ram(risc_[1]);
    const uint32_t words = (a.mem_size + 3) / 4;
    if (memcmp(ra, rb, words * 4) != 0) {
      uint32_t w = 0;
      while (ra[w] == rb[w]) w++;
      return who + "RAM at " + hex32(w * 4) + ": " + hex32(ra[w]) + " (" + risc_disassemble(ra[w], w * 4) +
             ") vs " + hex32(rb[w]) + " (" + risc_disassemble(rb[w], w * 4) + ")";
    }
    const std::vector<DeviceCall> &la = devices_[0]->log.calls, &lb = devices_[1]->log.calls;
    for (size_t i = checked_calls_; i < la.size() || i < lb.size(); i++) {
      if (i >= la.size() || i >= lb.size() || !(la[i] == lb[i])) {
        return who + "device call " + std::to_string(i) + ": " + (i < la.size() ? call_text(la[i]) : "none") +
               " vs " + (i < lb.size() ? call_text(lb[i]) : "none");
      }
    }
    checked_calls_ = la.size();
    if (err[0] != err[1]) return who + "standard error \"" + err[0] + "\" vs \"" + err[1] + "\"";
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
