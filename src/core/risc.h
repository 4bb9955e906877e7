// The emulated machine: processor, memory, I/O registers and boot ROM.
//
//     RISC *risc = risc_new();                    // 1 MiB, 1024 x 768, PC at ROM word 0
//     risc_set_spi(risc, 1, disk);
//     for (;;) {
//       risc_set_time(risc, now_ms());
//       RISC_RunResult r = risc_run(risc, 416666);  // r.reason: budget used up, idle, ...
//       Damage d = risc_get_framebuffer_damage(risc);
//       ...                                       // redraw lines d.y1..d.y2, columns d.x1..d.x2
//     }
//
// The machine record is opaque: other modules hold a pointer and call these
// operations. Guest words and byte addresses are uint32_t.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "risc-io-map.h"
#include "risc-io.h"
#include "risc-ops.h"

struct tm;

struct RISC;

// Framebuffer rectangle changed since the last read: word columns x1..x2 and
// lines y1..y2, inclusive. Empty when y1 > y2.
struct Damage {
  int32_t x1, x2, y1, y2;
  bool operator==(const Damage &) const = default;
};

inline constexpr uint32_t ROM_START = 0xFFFFF800;  // byte address of ROM word 0
inline constexpr uint32_t ROM_WORDS = 512;
extern const std::array<uint32_t, ROM_WORDS> bootloader;

// Creation and layout. On allocation failure risc_new returns none and
// risc_configure_memory false (the machine keeps its old layout), with
// *error set to one line without its newline, e.g. "risc: cannot allocate the machine".
// risc_new picks the engine from RISC_ENGINE (the fastest if unset or invalid).
RISC *risc_new(std::string *error = nullptr);
bool risc_configure_memory(RISC *risc, int megabytes_ram, int screen_width, int screen_height,
                           std::string *error = nullptr);
void risc_free(RISC *risc);  // for tests and tools; the emulator keeps its machine
void risc_reset(RISC *risc);

// The idle polls a run allows: the timer, or the keyboard status while no key is queued.
inline constexpr uint32_t RISC_IDLE_BUDGET = 20;

// Why a run ended.
enum class RISC_Stop : uint8_t {
  BUDGET,     // the instruction budget is used up
  IDLE,       // the guest idled: it polled the timer or the empty keyboard 20 times in this run
  VOID,       // a fetch outside memory: the message was printed and the processor reset; the step counts
  REQUESTED,  // a device asked (after the access that asked) or the host did (risc_request_stop)
  HOOK,       // the step hook asked, and nothing else ended the run there
};
struct RISC_RunResult {
  uint32_t executed;  // instructions executed by this call
  RISC_Stop reason;
};
RISC_RunResult risc_run(RISC *risc, int cycles);  // cycles <= 0: {0, BUDGET}
// Instructions executed by every run since the machine was made; no state
// loaded into the machine changes it.
uint64_t risc_instructions(const RISC *risc);
// A run that goes on from the last one (one the hook ended, say) with the idle budget that one left.
RISC_RunResult risc_run_on(RISC *risc, int cycles);
// The next run (or the current one, at its next I/O access) stops with REQUESTED.
void risc_request_stop(RISC *risc);

// The engine that runs the machine's instructions; every engine gives the same results.
enum class RISC_Engine : uint8_t { REFERENCE, THREADED, JIT };
// RISC_ENGINE in the environment: "reference", "threaded", "jit"; unset or empty: the fastest
// there is (jit on x86-64 hosts that let code memory be made executable, else threaded).
// Returns none for any other value and sets *error to
//   RISC_ENGINE: unknown engine "VALUE" (reference, threaded, jit)
std::optional<RISC_Engine> risc_engine_from_env(std::string *error);
void risc_set_engine(RISC *risc, RISC_Engine engine);
RISC_Engine risc_get_engine(const RISC *risc);
const char *risc_engine_name(RISC_Engine engine);  // "reference", "threaded", "jit"
const char *risc_stop_name(RISC_Stop stop);        // "budget", "idle", "void", "requested", "hook"

// A debugger's look at each step of the processor:
//
//     struct Stepper : RISC_StepHook { ... };  // before_step: true at a breakpoint
//     risc_set_step_hook(risc, &stepper);
//     RISC_RunResult r = risc_run(risc, n);     // r.reason == HOOK: stopped before the PC
//     risc_set_step_hook(risc, nullptr);        // runs are the chosen engine's again
//
// While a hook is set every run is the reference engine's, which calls it; no
// other engine reads it. The engine stays chosen and the translations of code
// the steps don't store to stay.
class RISC_StepHook {
 public:
  virtual ~RISC_StepHook() = default;
  // Before the instruction at word pc: true ends the run before it, and the next run starts there.
  virtual bool before_step(uint32_t pc) = 0;
  // After a store of `bytes` (4 or 1) of value at address, an I/O register's too: true ends the run after
  // this instruction.
  virtual bool stored(uint32_t address, uint32_t value, uint32_t bytes) = 0;
  // After the instruction at word pc; into_void: pc was outside memory and the processor was reset. True
  // ends the run after it.
  virtual bool after_step(uint32_t pc, bool into_void) = 0;
};
void risc_set_step_hook(RISC *risc, RISC_StepHook *hook);  // none: no hook

// The word the processor would fetch at word pc (RAM, then the ROM); none outside both.
std::optional<uint32_t> risc_fetch(const RISC *risc, uint32_t pc);

uint32_t *risc_get_framebuffer_ptr(RISC *risc);
Damage risc_get_framebuffer_damage(RISC *risc);

// Host side: devices and inputs, called between runs.
void risc_set_leds(RISC *risc, RISC_LED *leds);
void risc_set_serial(RISC *risc, RISC_Serial *serial);
void risc_set_spi(RISC *risc, int index, RISC_SPI *spi);
void risc_set_clipboard(RISC *risc, RISC_Clipboard *clipboard);
void risc_set_switches(RISC *risc, int switches);
void risc_set_time(RISC *risc, uint32_t tick);
// The clock register's value from now on; none (the default): the host's local
// time at every read.
void risc_set_clock(RISC *risc, std::optional<uint32_t> clock);
std::optional<uint32_t> risc_get_clock(const RISC *risc);
void risc_mouse_moved(RISC *risc, int mouse_x, int mouse_y);
void risc_mouse_button(RISC *risc, int button, bool down);
void risc_keyboard_input(RISC *risc, const uint8_t *scancodes, uint32_t len);
uint32_t risc_keyboard_queued(const RISC *risc);  // bytes waiting in the keyboard queue

// Machine side: the accesses the processor makes. Exposed for tests, the
// headless runner and the fuzzers.
uint32_t risc_load_word(RISC *risc, uint32_t address);
void risc_store_word(RISC *risc, uint32_t address, uint32_t value);
uint8_t risc_load_byte(RISC *risc, uint32_t address);
void risc_store_byte(RISC *risc, uint32_t address, uint8_t value);
uint32_t risc_load_io(RISC *risc, uint32_t address);
void risc_store_io(RISC *risc, uint32_t address, uint32_t value);
// What a load at this I/O address would read, without the load's effects (the
// idle budget, the keyboard queue); none for a register an attached device
// answers, since the device may act on every read.
std::optional<uint32_t> risc_peek_io(const RISC *risc, uint32_t address);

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
// risc_get_mem_size / 4 words. Getting the pointer drops every translation of
// guest code, so the caller may then write RAM before the next run; a caller
// that keeps the pointer tells of later writes with risc_ram_written.
uint32_t *risc_get_ram(RISC *risc);
const uint32_t *risc_read_ram(const RISC *risc);  // the same words, for reading: translations stay
void risc_ram_written(RISC *risc, uint32_t first_byte, uint32_t bytes);
// The most host code the translating engine keeps before it starts afresh (0: its default of 16 MiB).
void risc_set_code_cache_bytes(RISC *risc, size_t bytes);
const uint32_t *risc_get_rom(const RISC *risc);
