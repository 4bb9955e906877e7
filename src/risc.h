// The emulated machine: processor, memory, I/O registers and boot ROM.
//
//     RISC *risc = risc_new();                 // 1 MiB, 1024 x 768, PC at ROM word 0
//     risc_set_spi(risc, 1, disk_new("disk.img"));
//     for (;;) {
//       risc_set_time(risc, now_ms());
//       risc_run(risc, 416666);                // returns early once the guest idles
//       Damage d = risc_get_framebuffer_damage(risc);
//       ...                                    // redraw lines d.y1..d.y2, columns d.x1..d.x2
//     }
//
// The machine record is opaque: other modules hold a pointer and call these
// operations. Guest words and byte addresses are uint32_t.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "risc-io.h"

struct tm;

struct RISC;

// Framebuffer rectangle changed since the last read: word columns x1..x2 and
// lines y1..y2, inclusive. Empty when y1 > y2.
struct Damage {
  int32_t x1, x2, y1, y2;
};

// Operations of the register format, by op field.
enum Op : uint32_t { MOV, LSL, ASR, ROR, AND, ANN, IOR, XOR, ADD, SUB, MUL, DIV, FAD, FSB, FML, FDV };
inline constexpr std::array<std::string_view, 16> op_names = {
    "MOV", "LSL", "ASR", "ROR", "AND", "ANN", "IOR", "XOR",
    "ADD", "SUB", "MUL", "DIV", "FAD", "FSB", "FML", "FDV"};

inline constexpr uint32_t ROM_START = 0xFFFFF800;  // byte address of ROM word 0
inline constexpr uint32_t ROM_WORDS = 512;
extern const std::array<uint32_t, ROM_WORDS> bootloader;

// Creation and layout. On allocation failure these print one line on
// standard error and exit with code 1.
RISC *risc_new();
void risc_configure_memory(RISC *risc, int megabytes_ram, int screen_width, int screen_height);
void risc_free(RISC *risc);  // for tests and tools; the emulator keeps its machine
void risc_reset(RISC *risc);
void risc_run(RISC *risc, int cycles);

uint32_t *risc_get_framebuffer_ptr(RISC *risc);
Damage risc_get_framebuffer_damage(RISC *risc);

// Host side: devices and inputs, called between runs.
void risc_set_leds(RISC *risc, RISC_LED *leds);
void risc_set_serial(RISC *risc, RISC_Serial *serial);
void risc_set_spi(RISC *risc, int index, RISC_SPI *spi);
void risc_set_clipboard(RISC *risc, RISC_Clipboard *clipboard);
void risc_set_switches(RISC *risc, int switches);
void risc_set_time(RISC *risc, uint32_t tick);
void risc_mouse_moved(RISC *risc, int mouse_x, int mouse_y);
void risc_mouse_button(RISC *risc, int button, bool down);
void risc_keyboard_input(RISC *risc, const uint8_t *scancodes, uint32_t len);

// Machine side: the accesses the processor makes. Exposed for tests, the
// headless runner and the fuzzers.
uint32_t risc_load_word(RISC *risc, uint32_t address);
void risc_store_word(RISC *risc, uint32_t address, uint32_t value);
uint8_t risc_load_byte(RISC *risc, uint32_t address);
void risc_store_byte(RISC *risc, uint32_t address, uint8_t value);
uint32_t risc_load_io(RISC *risc, uint32_t address);
void risc_store_io(RISC *risc, uint32_t address, uint32_t value);

// The clock register's value for a local time: second, minute, hour, day,
// month (from 1) and year - 2000 modulo 64, from bit 0 upward.
uint32_t risc_clock_from_tm(const struct tm &local);

// Inspection, for tests, tools and the fuzzers.
struct RISC_CpuState {
  uint32_t PC;  // word index of the next instruction
  std::array<uint32_t, 16> R;
  uint32_t H;
  bool Z, N, C, V;
};
RISC_CpuState risc_get_cpu_state(const RISC *risc);
void risc_set_cpu_state(RISC *risc, const RISC_CpuState &state);
uint32_t risc_get_mem_size(const RISC *risc);
uint32_t risc_get_display_start(const RISC *risc);
uint32_t *risc_get_ram(RISC *risc);  // risc_get_mem_size / 4 words
const uint32_t *risc_get_rom(const RISC *risc);
uint32_t risc_get_progress(const RISC *risc);
