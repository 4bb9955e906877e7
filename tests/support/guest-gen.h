// Seeded random guest programs and host schedules, for running engines
// against each other. The same seed gives the same case on every host:
//
//     support::GuestCase c = support::make_guest_case(seed);
//     support::install_guest(risc, c);            // layout, code, registers
//     for (const support::HostStep &s : c.steps) {
//       support::host_step(risc, s);              // keys, time, mouse, ...
//       risc_run(risc, s.budget);
//     }
//
// A program mixes every instruction format and operation, all sixteen branch
// conditions, calls and returns, word and byte accesses at unaligned
// addresses in RAM, the framebuffer, the I/O registers and beyond, stores
// into the next instruction or the one after it, jumps into the boot ROM and
// into the void, code at the very end of RAM, and polling loops that make the
// guest idle. Written in assembler text and assembled with tools/asm.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "asm.h"
#include "risc-ops.h"
#include "risc.h"
#include "test-support.h"

namespace support {

struct GuestLayout {
  int megabytes = 0;  // 0: the default layout, as risc_new makes it
  int width = 1024, height = 768;
};

struct GuestChunk {
  uint32_t origin;  // byte address of the first word
  std::string source;
  std::vector<uint32_t> words;
};

// What the host does before one run, and the run's budget.
struct HostStep {
  int budget = 0;
  uint32_t tick = 0;  // the timer value for the run
  std::vector<uint8_t> keys;
  bool move_mouse = false;
  int mouse_x = 0, mouse_y = 0;
  int button = 0;  // 0: none
  bool button_down = false;
  bool set_switches = false;
  uint32_t switches = 0;
  bool request_stop = false;
  bool reset = false;
  bool set_z_and_n = false;  // Z = N = 1, a state only the host can make
  bool read_damage = false;  // after the run
};

struct GuestCase {
  uint64_t seed = 0;
  GuestLayout layout;
  std::vector<GuestChunk> chunks;
  RISC_CpuState cpu = {};
  uint32_t switches = 0;
  uint32_t stop_one_in = 0;  // devices ask for a stop on one call in this many (0: never)
  std::vector<HostStep> steps;
  std::string errors;  // the assembler's complaints: a fault in the generator
};

namespace guest_gen {

// "R7", "L12": a letter and a number (built by appending, which g++ 12 does not misread).
inline std::string named(const char *prefix, uint64_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

constexpr uint32_t DATA = 0x8000;  // a data area above any generated code

// The numbers a program is made from: a seeded sequence, or a fuzzer's input.
class Numbers {
 public:
  explicit Numbers(std::function<uint32_t()> next) : next_(std::move(next)) {}
  uint32_t next() { return next_(); }
  uint32_t below(uint32_t n) { return next() % n; }
  bool one_in(uint32_t n) { return below(n) == 0; }

 private:
  std::function<uint32_t()> next_;
};

class Generator {
 public:
  explicit Generator(std::function<uint32_t()> next) : rng_(std::move(next)) {}

  GuestCase make(uint64_t seed) {
    GuestCase c;
    c.seed = seed;
    choose_layout(c.layout);
    // A few instructions that run off the end of RAM.
    uint32_t tail_words = 1 + rng_.below(6);
    tail_ = (mem_size_ / 4 - tail_words) * 4;
    add_chunk(c, 0, main_program());
    std::string tail;
    for (uint32_t i = 0; i < tail_words; i++) tail += "        " + register_line() + "\n";
    add_chunk(c, tail_, tail);

    for (uint32_t &r : c.cpu.R) r = value();
    c.cpu.H = value();
    c.cpu.Z = rng_.one_in(2);
    c.cpu.N = rng_.one_in(2);
    c.cpu.C = rng_.one_in(2);
    c.cpu.V = rng_.one_in(2);
    switch (rng_.below(8)) {
      case 0:
        c.cpu.PC = ROM_START / 4 + rng_.below(ROM_WORDS);
        break;
      case 1:
        c.cpu.PC = tail_ / 4;
        break;
      default:
        c.cpu.PC = 0;
        break;
    }
    c.switches = rng_.one_in(2) ? 0 : value();
    c.stop_one_in = rng_.one_in(3) ? 0 : 1 + rng_.below(40);

    uint32_t tick = rng_.next();
    int runs = 20 + static_cast<int>(rng_.below(40));
    for (int i = 0; i < runs; i++) c.steps.push_back(host_step(tick));
    for (GuestChunk &chunk : c.chunks) {
      rasm::Result r = rasm::assemble(chunk.source, chunk.origin);
      chunk.words = r.words;
      if (!r.ok()) c.errors += r.errors;
    }
    return c;
  }

 private:
  void add_chunk(GuestCase &c, uint32_t origin, const std::string &source) {
    c.chunks.push_back({origin, source, {}});
  }

  void choose_layout(GuestLayout &l) {
    switch (rng_.below(4)) {
      case 0:
        l = {};
        mem_size_ = 0x100000;
        display_start_ = 0xE7F00;
        fb_bytes_ = 1024 * 768 / 8;
        return;
      case 1:
        l = {1, 1024, 768};
        break;
      default:
        // Small framebuffers, some with a width that leaves a partial last word.
        l = {1 + static_cast<int>(rng_.below(2)),
             32 * (1 + static_cast<int>(rng_.below(4))) +
                 (rng_.one_in(2) ? static_cast<int>(rng_.below(32)) : 0),
             1 + static_cast<int>(rng_.below(40))};
        break;
    }
    display_start_ = static_cast<uint32_t>(l.megabytes) * 0x100000;
    fb_bytes_ = static_cast<uint32_t>(l.width * l.height / 8);
    mem_size_ = display_start_ + fb_bytes_;
  }

  std::string reg() { return named("R", rng_.one_in(4) ? rng_.below(16) : rng_.below(12)); }

  // A register value: small numbers, edges and anything.
  uint32_t value() {
    switch (rng_.below(6)) {
      case 0:
        return rng_.below(8);
      case 1:
        return 0xFFFFFFFF - rng_.below(4);
      case 2:
        return 0x7FFFFFFF + rng_.below(3);
      case 3:
        return rng_.below(0x10000);
      default:
        return rng_.next();
    }
  }

  std::string immediate() {
    switch (rng_.below(8)) {
      case 0:
        return std::to_string(rng_.below(33));
      case 1:
        return "0x8000";
      case 2:
        return "0xFFFF";
      case 3:
        return "-1";
      case 4:
        return "-" + std::to_string(1 + rng_.below(65536));
      default:
        return std::to_string(rng_.below(0x10000));
    }
  }

  std::string register_line() {
    uint32_t op = rng_.below(16);
    std::string a = reg(), b = reg(), c = reg();
    if (op == MOV) {
      switch (rng_.below(6)) {
        case 0:
          return "MOV " + a + ", " + c;
        case 1:
          return "MOV " + a + ", " + immediate();
        case 2:
          return "MOV.U " + a + ", " + std::to_string(rng_.below(0x10000));
        case 3:
          return "MOV.U " + a + ", H";
        case 4:
          return "MOV.UV " + a + ", FLAGS";
        default:
          return "MOV.V " + a + ", " + c;
      }
    }
    static const char *const suffixes[] = {"", ".U", ".V", ".UV"};
    std::string name = std::string(op_names[op]) + suffixes[rng_.below(4)];
    return name + " " + a + ", " + b + ", " + (rng_.one_in(2) ? c : immediate());
  }

  // An address for a load or store, and so its base and offset.
  uint32_t address() {
    switch (rng_.below(12)) {
      case 0:
      case 1:
      case 2:
        return DATA + rng_.below(0x400);
      case 3:
        return display_start_ + rng_.below(fb_bytes_ + 16);
      case 4:
      case 5:
      case 6:
        return RISC_IO_TIMER + rng_.below(64);  // the I/O registers, misaligned ones too
      case 7:
        return mem_size_ - 8 + rng_.below(16);
      case 8:
        return ROM_START + rng_.below(ROM_WORDS * 4);
      case 9:
        return rng_.below(code_bytes_ + 16);  // into the code
      case 10:
        return tail_ + rng_.below(32);
      default:
        return rng_.next();
    }
  }

  std::string memory_line() {
    uint32_t target = address();
    int32_t off = rng_.one_in(2) ? 0 : static_cast<int32_t>(rng_.below(17)) - 8;
    std::string ops[] = {"LDW", "LDB", "STW", "STB"};
    return "LI    R12, " + std::to_string(target - static_cast<uint32_t>(off)) + "\n        " +
           ops[rng_.below(4)] + " " + reg() + ", R12, " + std::to_string(off);
  }

  std::string cond() { return std::string(cond_names[rng_.below(16)]); }

  // Statement i of n, labelled Li by the caller.
  std::string statement(int i, int n) {
    switch (rng_.below(24)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
        return register_line();
      case 7:
      case 8:
      case 9:
      case 10:
        return memory_line();
      case 11:
      case 12: {
        // Near branches make loops and skips; far ones anything.
        int j = rng_.one_in(4) ? static_cast<int>(rng_.below(static_cast<uint32_t>(n)))
                               : std::max(0, std::min(n - 1, i + static_cast<int>(rng_.below(13)) - 6));
        return std::string(rng_.one_in(4) ? "BL" : "B") + cond() + " " + named("L", static_cast<uint64_t>(j));
      }
      case 13:
        return "BL" + cond() + " S" + std::to_string(rng_.below(subroutines_));
      case 14:
        return "B" + cond() + " R15";
      case 15:
        return std::string(rng_.one_in(2) ? "BL" : "B") + cond() + " " + reg();
      case 16: {
        uint32_t rom = ROM_START + 4 * rng_.below(ROM_WORDS);
        return "LI    R12, " + std::to_string(rom) + "\n        B" + cond() + " R12";
      }
      case 17: {
        const uint32_t voids[] = {mem_size_ & ~3u, 0x200000, 0x40000000, ROM_START - 4, rng_.next() & ~3u};
        return "LI    R12, " + std::to_string(voids[rng_.below(5)]) + "\n        B" + cond() + " R12";
      }
      case 18:
        return "LI    R12, " + std::to_string(tail_) + "\n        B" + cond() + " R12";
      case 19: {
        // A store that changes the next instruction, or the one after it.
        std::string next = register_line();
        rasm::Result r = rasm::assemble(next, 0);
        uint32_t word = r.ok() ? r.words[0] : 0;
        std::string label = named("M", static_cast<uint64_t>(i));
        bool byte = rng_.one_in(3);
        std::string s =
            "LI    R13, " + std::to_string(word) + "\n        LI    R12, " + label + "\n        " +
            (byte ? "STB   R13, R12, " + std::to_string(rng_.below(4)) : "STW   R13, R12, 0") + "\n";
        if (rng_.one_in(2)) s += "        " + register_line() + "\n";
        return s + label + ": " + register_line();
      }
      case 20: {
        // A polling loop: the timer, or the keyboard status while no key waits.
        std::string label = named("P", static_cast<uint64_t>(i));
        return "MOV   R12, 0\n" + label + ": LDW " + reg() + ", R12, " + (rng_.one_in(2) ? "-64" : "-40") +
               "\n        B" + cond() + " " + label;
      }
      case 21:
        return ".word " + std::to_string(odd_word());
      default: {
        // An I/O register, read or written, by word or byte, at its (negative) offset from 0.
        const RISC_IoRegister &io = risc_io_registers[rng_.below(risc_io_registers.size())];
        std::string ops[] = {"LDW", "LDB", "STW", "STB"};
        return "MOV   R12, 0\n        " + ops[rng_.below(4)] + " " + reg() + ", R12, " +
               std::to_string(static_cast<int32_t>(io.address));
      }
    }
  }

  // A word in any format, ignored fields included.
  uint32_t odd_word() {
    uint32_t w = rng_.next();
    if ((w & RISC_PBIT) && (w & RISC_QBIT) && (w & RISC_UBIT)) w &= ~RISC_UBIT;  // no branch to just anywhere
    return w;
  }

  std::string main_program() {
    int n = 10 + static_cast<int>(rng_.below(150));
    subroutines_ = 1 + rng_.below(4);
    code_bytes_ = static_cast<uint32_t>(n) * 28;  // at most 7 words a statement
    std::string src;
    for (int i = 0; i < n; i++) src += named("L", static_cast<uint64_t>(i)) + ": " + statement(i, n) + "\n";
    if (rng_.one_in(2)) src += "        B     L0\n";
    for (uint32_t s = 0; s < subroutines_; s++) {
      src += named("S", s) + ": " + register_line() + "\n";
      for (uint32_t k = rng_.below(4); k > 0; k--) src += "        " + register_line() + "\n";
      src += "        B     R15\n";
    }
    return src;
  }

  HostStep host_step(uint32_t &tick) {
    HostStep s;
    switch (rng_.below(20)) {
      case 0:
      case 1:
        s.budget = 0;
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        s.budget = 1;
        break;
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
        s.budget = 2 + static_cast<int>(rng_.below(15));
        break;
      case 11:
      case 12:
      case 13:
      case 14:
        s.budget = 17 + static_cast<int>(rng_.below(500));
        break;
      case 15:
      case 16:
      case 17:
        s.budget = 517 + static_cast<int>(rng_.below(20000));
        break;
      default:
        s.budget = 1 + static_cast<int>(rng_.below(416666));
        break;
    }
    if (rng_.one_in(2)) tick += rng_.below(40);
    s.tick = tick;
    if (rng_.one_in(6)) {
      for (uint32_t k = 1 + rng_.below(6); k > 0; k--) s.keys.push_back(static_cast<uint8_t>(rng_.next()));
    }
    if (rng_.one_in(10)) {
      s.move_mouse = true;
      s.mouse_x = static_cast<int>(rng_.below(5000)) - 100;
      s.mouse_y = static_cast<int>(rng_.below(5000)) - 100;
    }
    if (rng_.one_in(10)) {
      s.button = static_cast<int>(rng_.below(5));
      s.button_down = rng_.one_in(2);
    }
    if (rng_.one_in(20)) {
      s.set_switches = true;
      s.switches = value();
    }
    s.request_stop = rng_.one_in(15);
    s.reset = rng_.one_in(40);
    s.set_z_and_n = rng_.one_in(25);
    s.read_damage = rng_.one_in(3);
    return s;
  }

  Numbers rng_;
  uint32_t mem_size_ = 0, display_start_ = 0, fb_bytes_ = 0;
  uint32_t code_bytes_ = 0, tail_ = 0, subroutines_ = 1;
};

}  // namespace guest_gen

inline GuestCase make_guest_case(uint64_t seed) {
  Rng rng{seed * 0x2545F4914F6CDD1D + 1};
  return guest_gen::Generator([&] { return rng.next(); }).make(seed);
}

// A case made from any source of numbers, such as a fuzzer's input; `seed` only names it.
inline GuestCase make_guest_case(const std::function<uint32_t()> &next, uint64_t seed = 0) {
  return guest_gen::Generator(next).make(seed);
}

// Lays out the machine as the case says and puts its code and registers in place.
inline bool install_guest(RISC *risc, const GuestCase &c) {
  if (c.layout.megabytes != 0 &&
      !risc_configure_memory(risc, c.layout.megabytes, c.layout.width, c.layout.height)) {
    return false;
  }
  uint32_t words = (risc_get_mem_size(risc) + 3) / 4;
  uint32_t *ram = risc_get_ram(risc);
  for (const GuestChunk &chunk : c.chunks) {
    for (size_t i = 0; i < chunk.words.size() && chunk.origin / 4 + i < words; i++) {
      ram[chunk.origin / 4 + i] = chunk.words[i];
    }
  }
  risc_set_cpu_state(risc, c.cpu);
  risc_set_switches(risc, static_cast<int>(c.switches));
  return true;
}

// Everything the host does before a run; the damage read after it is the caller's.
inline void host_step(RISC *risc, const HostStep &s) {
  risc_set_time(risc, s.tick);
  if (!s.keys.empty()) risc_keyboard_input(risc, s.keys.data(), static_cast<uint32_t>(s.keys.size()));
  if (s.move_mouse) risc_mouse_moved(risc, s.mouse_x, s.mouse_y);
  if (s.button != 0) risc_mouse_button(risc, s.button, s.button_down);
  if (s.set_switches) risc_set_switches(risc, static_cast<int>(s.switches));
  if (s.reset) risc_reset(risc);
  if (s.set_z_and_n) {
    RISC_CpuState cpu = risc_get_cpu_state(risc);
    cpu.Z = cpu.N = true;
    risc_set_cpu_state(risc, cpu);
  }
  if (s.request_stop) risc_request_stop(risc);
}

}  // namespace support
