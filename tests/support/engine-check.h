// Two machines with different engines run the same guest with recording
// devices and are compared after every run: what the run did and why it
// stopped, the registers, the flags, all of RAM, the damage and every device
// access. The guest is built from a source of numbers (a seeded generator or
// a fuzzer's input) so that it often stores into its own code, jumps within
// itself, reaches the I/O registers and polls the timer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "risc.h"

namespace engine_check {

// Every device access in order; reads answer from a counter. A write of a
// value whose low byte is 0x5A asks the run to stop.
struct Log {
  std::vector<uint64_t> events;
  uint32_t counter = 0;
  void note(uint32_t what, uint32_t value) { events.push_back(uint64_t{what} << 32 | value); }
  uint32_t answer(uint32_t what) {
    uint32_t v = (++counter * 0x9E3779B9u) >> (what & 7);
    note(what, v);
    return v;
  }
};

class Serial final : public RISC_Serial {
 public:
  explicit Serial(Log *log) : log_(log) {}
  uint32_t read_status() override { return log_->answer(1); }
  uint32_t read_data() override { return log_->answer(2); }
  void write_data(uint32_t v) override { put(3, v); }

 private:
  void put(uint32_t what, uint32_t v) {
    log_->note(what, v);
    if ((v & 0xFF) == 0x5A) request_stop();
  }
  Log *log_;
};

class Spi final : public RISC_SPI {
 public:
  explicit Spi(Log *log) : log_(log) {}
  uint32_t read_data() override { return log_->answer(4); }
  void write_data(uint32_t v) override {
    log_->note(5, v);
    if ((v & 0xFF) == 0x5A) request_stop();
  }

 private:
  Log *log_;
};

class Clipboard final : public RISC_Clipboard {
 public:
  explicit Clipboard(Log *log) : log_(log) {}
  void write_control(uint32_t v) override { put(6, v); }
  uint32_t read_control() override { return log_->answer(7); }
  void write_data(uint32_t v) override { put(8, v); }
  uint32_t read_data() override { return log_->answer(9); }

 private:
  void put(uint32_t what, uint32_t v) {
    log_->note(what, v);
    if ((v & 0xFF) == 0x5A) request_stop();
  }
  Log *log_;
};

class Leds final : public RISC_LED {
 public:
  explicit Leds(Log *log) : log_(log) {}
  void write(uint32_t v) override {
    log_->note(10, v);
    if ((v & 0xFF) == 0x5A) request_stop();
  }

 private:
  Log *log_;
};

// One machine with its devices.
struct Rig {
  RISC *risc;
  Log log;
  Serial serial{&log};
  Spi spi{&log};
  Clipboard clipboard{&log};
  Leds leds{&log};

  explicit Rig(RISC_Engine engine) : risc(risc_new()) {
    risc_set_engine(risc, engine);
    // A fixed date: the host's local time could tick between the two machines' reads of the clock.
    risc_set_clock(risc, 0x2A4B6C8D);
    risc_set_serial(risc, &serial);
    risc_set_spi(risc, 1, &spi);
    risc_set_clipboard(risc, &clipboard);
    risc_set_leds(risc, &leds);
  }
  ~Rig() { risc_free(risc); }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;
  const uint32_t *ram() const { return risc_read_ram(risc); }
};

inline std::string hex(uint32_t w) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", w);
  return buf;
}

// The first difference between two machines after a run, or empty.
inline std::string difference(Rig &a, Rig &b) {
  RISC_CpuState x = risc_get_cpu_state(a.risc), y = risc_get_cpu_state(b.risc);
  if (x.PC != y.PC) return "PC " + hex(x.PC) + " against " + hex(y.PC);
  for (int i = 0; i < 16; i++) {
    if (x.R[i] != y.R[i]) return "R" + std::to_string(i) + " " + hex(x.R[i]) + " against " + hex(y.R[i]);
  }
  if (x.H != y.H) return "H " + hex(x.H) + " against " + hex(y.H);
  if (x.Z != y.Z || x.N != y.N || x.C != y.C || x.V != y.V) return "flags differ";
  const uint32_t words = (risc_get_mem_size(a.risc) + 3) / 4;
  const uint32_t *ra = a.ram(), *rb = b.ram();
  for (uint32_t i = 0; i < words; i++) {
    if (ra[i] != rb[i]) return "RAM at " + hex(i * 4) + ": " + hex(ra[i]) + " against " + hex(rb[i]);
  }
  Damage da = risc_get_framebuffer_damage(a.risc), db = risc_get_framebuffer_damage(b.risc);
  if (da.x1 != db.x1 || da.x2 != db.x2 || da.y1 != db.y1 || da.y2 != db.y2) return "damage differs";
  if (a.log.events != b.log.events) return "device accesses differ";
  if (risc_keyboard_queued(a.risc) != risc_keyboard_queued(b.risc)) return "keyboard queues differ";
  return "";
}

// An instruction that writes register a, moved off R0 and R12, the guests' bases.
inline uint32_t away_from_bases(uint32_t w) {
  const uint32_t a = (w >> 24) & 15;
  return a == 0 || a == 12 ? w ^ 0x05000000 : w;
}

// A guest of n words at word origin, shaped from the numbers next() gives:
// plain words, stores and loads near the guest's own code (R0 holds 0) or to
// the I/O registers (R12 holds 0 too), short branches within the guest, and
// register operations.
inline std::vector<uint32_t> guest(const std::function<uint32_t()> &next, uint32_t n, uint32_t origin) {
  std::vector<uint32_t> words(n);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t w = next(), shape = next() % 8;
    const uint32_t here = (origin + i) * 4;
    switch (shape) {
      case 0:  // any word
        words[i] = w;
        break;
      case 1:
      case 2: {  // a load or store of the guest's own words, or just beyond them
        const uint32_t off = (here + ((w & 0x3F) * 4 + (w >> 8 & 3)) - 0x80) & 0xFFFFF;
        words[i] = away_from_bases(0x80000000 | (w & 0x3F000000) | off);  // base R0
        break;
      }
      case 3: {  // an I/O register, through R12
        const uint32_t reg = 0xFFFC0 | (w & 0x3C);
        words[i] = away_from_bases(0x80000000 | (w & 0x3F000000) | (12u << 20) | reg);
        break;
      }
      case 4:
      case 5: {  // a short branch, any condition, maybe with link
        const uint32_t off = (w & 0x1F) - 16;
        words[i] = 0xE0000000 | (w & 0x1F000000) | (off & 0xFFFFFF);
        break;
      }
      default:  // a register operation
        words[i] = away_from_bases(w & 0x7FFFFFFF);
        break;
    }
  }
  return words;
}

}  // namespace engine_check
