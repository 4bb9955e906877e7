// The machine's state apart from RAM, the ROM's unpatched words and the
// devices, as one plain record that can be read and written whole:
//
//     RISC_State s = risc_get_state(risc);
//     ...                                   // keep it with a copy of RAM
//     std::string error;
//     if (!risc_set_state(risc, s, &error)) fprintf(stderr, "%s\n", error.c_str());
//     memcpy(risc_get_ram(risc), saved_ram, risc_get_mem_size(risc));
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "risc.h"

inline constexpr uint32_t RISC_STATE_VERSION = 1;
inline constexpr std::array<uint32_t, 3> RISC_ROM_PATCHED = {372, 373, 376};  // ROM words set by the layout

struct RISC_State {
  uint32_t version = RISC_STATE_VERSION;
  uint32_t PC;  // word index
  std::array<uint32_t, 16> R;
  uint32_t H;
  bool Z, N, C, V;
  uint32_t mem_size, display_start;
  int32_t fb_width, fb_height;        // words, lines
  std::array<uint32_t, 3> rom_patch;  // ROM words RISC_ROM_PATCHED
  uint32_t progress;                  // idle budget
  uint32_t current_tick, switches, leds, mouse;
  std::array<uint8_t, 16> key_buf;
  uint32_t key_cnt;
  uint32_t spi_selected;
  Damage damage;
  bool stop_requested;
  bool operator==(const RISC_State &) const = default;
};

RISC_State risc_get_state(const RISC *risc);
// Checks every field (version, a layout risc_configure_memory could make,
// key_cnt <= 16, spi_selected < 4, damage inside the framebuffer or empty);
// false with *error on a bad record, the machine unchanged. A different layout
// reallocates RAM (zeroed); the caller then fills RAM.
bool risc_set_state(RISC *risc, const RISC_State &state, std::string *error);
