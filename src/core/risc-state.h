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

// The ROM's words RISC_ROM_PATCHED in a machine of this layout: where the boot
// program finds the guest's memory limit and stack origin. The default layout
// (risc_new's) keeps the boot ROM's own words.
std::array<uint32_t, 3> risc_rom_patch(uint32_t mem_size, uint32_t display_start);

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

// The state's fields, each named once, in the order the snapshot keeps them:
// v(name, field...) with the field of that name in each of the records s...,
// which are RISC_States, or the machine's own record (inside the machine) or
// RISC_CpuState for the parts they have. A field added to the machine is
// added here and to the records above, and checked in risc_set_state; the
// machine's get and set, the snapshot and the differential tests follow from
// this list. The snapshot's MACH section holds the fields in this order, so
// files saved before a new field no longer load: raise RISC_STATE_VERSION, or
// keep state that old snapshots must do without in a section of its own.
template <class V, class... S>
void risc_visit_cpu(V &&v, S &...s) {
  v("PC", s.PC...);
  v("R", s.R...);
  v("H", s.H...);
  v("flag Z", s.Z...);
  v("flag N", s.N...);
  v("flag C", s.C...);
  v("flag V", s.V...);
}

template <class V, class... S>
void risc_visit_layout(V &&v, S &...s) {
  v("mem_size", s.mem_size...);
  v("display_start", s.display_start...);
  v("fb_width", s.fb_width...);
  v("fb_height", s.fb_height...);
}

// Inputs, the I/O registers' own state, the damage and the stop request.
template <class V, class... S>
void risc_visit_io(V &&v, S &...s) {
  v("progress", s.progress...);
  v("current_tick", s.current_tick...);
  v("switches", s.switches...);
  v("leds", s.leds...);
  v("mouse", s.mouse...);
  v("key_buf", s.key_buf...);
  v("key_cnt", s.key_cnt...);
  v("spi_selected", s.spi_selected...);
  v("damage", s.damage...);
  v("the stop request", s.stop_requested...);
}

// Every field of RISC_States.
template <class V, class... S>
void risc_visit_state(V &&v, S &...s) {
  v("version", s.version...);
  risc_visit_cpu(v, s...);
  risc_visit_layout(v, s...);
  v("rom_patch", s.rom_patch...);
  risc_visit_io(v, s...);
}

RISC_State risc_get_state(const RISC *risc);
// Checks every field (version, a layout risc_configure_memory could make,
// key_cnt <= 16, spi_selected < 4, damage inside the framebuffer or empty);
// false with *error on a bad record, the machine unchanged. A different layout
// reallocates RAM (zeroed); the caller then fills RAM.
bool risc_set_state(RISC *risc, const RISC_State &state, std::string *error);
