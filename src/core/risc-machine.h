// Inside the machine module only: the machine record and what its engines share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "risc-fp.h"
#include "risc.h"

struct RISC_Jit;

struct RISC {
  uint32_t PC;
  std::array<uint32_t, 16> R;
  uint32_t H;
  bool Z, N, C, V;

  uint32_t mem_size;
  uint32_t display_start;

  uint32_t progress;
  uint32_t current_tick;
  uint32_t mouse;
  std::array<uint8_t, 16> key_buf;
  uint32_t key_cnt;
  uint32_t switches;
  uint32_t leds;                  // the last value stored to the LED register
  std::optional<uint32_t> clock;  // the clock register, set by the host; none: the host's time

  RISC_LED *led_device;
  RISC_Serial *serial;
  uint32_t spi_selected;
  std::array<RISC_SPI *, 4> spi;
  RISC_Clipboard *clipboard;

  int32_t fb_width;   // words
  int32_t fb_height;  // lines
  Damage damage;

  // Set by a device or the host; the run ends with REQUESTED after the access that set it.
  bool stop_requested;

  // The void message is printed at most RISC_VOID_MESSAGES times a second of
  // the host's clock (current_tick); the rest are counted.
  uint32_t void_since;  // current_tick at the first message of this second
  uint32_t void_printed;
  uint64_t void_left_out;
  RISC_Engine engine;
  uint64_t instructions;  // executed since the machine was made, by every run

  uint32_t *RAM;
  std::array<uint32_t, ROM_WORDS> ROM;

  // The translating engine's cache, made on its first run; dropped when RAM or the ROM change under it.
  RISC_Jit *jit;
  size_t jit_cache_bytes;  // 0: the default cap
  bool jit_failed;         // no code memory to be had: the threaded engine runs instead

  RISC_StepHook *step_hook;  // set: every run is the reference engine's, calling it
  bool hook_stop;            // the hook asked for the run to end after the current step
};

inline constexpr uint32_t RISC_ROM_PC = ROM_START / 4;
inline constexpr uint32_t RISC_VOID_MESSAGES = 5;

// The message of a fetch outside memory, or its count once a second has had enough of them.
void risc_report_void(RISC *risc, uint32_t pc);

// Widens the damage rectangle to word w of the framebuffer.
inline void risc_update_damage(RISC *risc, int32_t w) {
  int32_t row = w / risc->fb_width;
  int32_t col = w - row * risc->fb_width;
  if (row >= risc->fb_height) {
    return;  // RAM above the last framebuffer line
  }
  if (col < risc->damage.x1) risc->damage.x1 = col;
  if (col > risc->damage.x2) risc->damage.x2 = col;
  if (row < risc->damage.y1) risc->damage.y1 = row;
  if (row > risc->damage.y2) risc->damage.y2 = row;
}

// Stores below mem_size, as risc_store_word and risc_store_byte make them, inline for the engines.
inline void risc_ram_store_word(RISC *risc, uint32_t address, uint32_t value) {
  risc->RAM[address / 4] = value;
  if (address >= risc->display_start) {
    risc_update_damage(risc, static_cast<int32_t>(address / 4 - risc->display_start / 4));
  }
}

inline void risc_ram_store_byte(RISC *risc, uint32_t address, uint8_t value) {
  uint32_t shift = address % 4 * 8;
  uint32_t w = (risc->RAM[address / 4] & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
  risc_ram_store_word(risc, address, w);
}

// The word the processor fetches at word pc: RAM, then the ROM; false outside both.
inline bool risc_fetch_word(const RISC *risc, uint32_t pc, uint32_t *ir) {
  if (pc < risc->mem_size / 4) {
    *ir = risc->RAM[pc];
  } else if (pc - RISC_ROM_PC < ROM_WORDS) {
    *ir = risc->ROM[pc - RISC_ROM_PC];
  } else {
    return false;
  }
  return true;
}

// A fetch outside RAM and ROM: the message, then a reset.
inline void risc_branch_into_void(RISC *risc, uint32_t pc) {
  risc_report_void(risc, pc);
  risc->PC = pc;
  risc_reset(risc);
}

// Why a run that did not use up its budget or branch into the void ended
// after its last step; BUDGET when nothing asked it to.
inline RISC_Stop risc_stop_reason(RISC *risc) {
  if (risc->stop_requested) {
    risc->stop_requested = false;
    return RISC_Stop::REQUESTED;
  }
  return risc->progress == 0 ? RISC_Stop::IDLE : RISC_Stop::BUDGET;
}

// The run ends after an I/O access that asked for it, or after the guest's last idle poll.
inline bool risc_io_ends_run(const RISC *risc) { return risc->stop_requested || risc->progress == 0; }

inline uint32_t risc_flag_word(bool z, bool n, bool c, bool v) {
  return (n ? 1u << 31 : 0) | (z ? 1u << 30 : 0) | (c ? 1u << 29 : 0) | (v ? 1u << 28 : 0) | 0xD0;
}

// DIV: the quotient, with the remainder into H. The host divides where that
// gives exactly what the long division gives: positive divisors, the quotient
// rounded toward minus infinity and the remainder in 0 .. divisor - 1.
inline uint32_t risc_divide(RISC *risc, uint32_t b_val, uint32_t c_val, bool u) {
  if (static_cast<int32_t>(c_val) > 0) {
    if (u) {
      risc->H = b_val % c_val;
      return b_val / c_val;
    }
    int32_t x = static_cast<int32_t>(b_val), y = static_cast<int32_t>(c_val);
    int32_t q = x / y, r = x - q * y;
    if (r < 0) {
      r += y;
      q -= 1;
    }
    risc->H = static_cast<uint32_t>(r);
    return static_cast<uint32_t>(q);
  }
  struct idiv d = idiv(b_val, c_val, !u);
  risc->H = d.rem;
  return d.quot;
}
