// Machine state, memory, I/O dispatch and the choice of engine.
#include "risc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "risc-engine.h"
#include "risc-io-map.h"
#include "risc-jit.h"
#include "risc-machine.h"
#include "risc-state.h"

namespace {

struct EngineName {
  RISC_Engine engine;
  const char *name;
};
// One table serves both directions: risc_engine_from_env looks up by name and risc_engine_name by
// value. Its order is also the order of the names in the error text.
constexpr std::array<EngineName, 3> engine_names = {{
    {RISC_Engine::REFERENCE, "reference"},
    {RISC_Engine::THREADED, "threaded"},
    {RISC_Engine::JIT, "jit"},
}};
RISC_Engine fastest_engine() { return risc_jit_available() ? RISC_Engine::JIT : RISC_Engine::THREADED; }

constexpr uint32_t DEFAULT_MEM_SIZE = 0x100000;
constexpr uint32_t DEFAULT_DISPLAY_START = 0xE7F00;
// The same address as the default framebuffer. Once risc_configure_memory has moved the
// framebuffer to 0x100000 or above, this spot is ordinary RAM and can hold the display
// description.
constexpr uint32_t DISPLAY_INFO = 0xE7F00;
constexpr uint32_t DISPLAY_INFO_SIGNATURE = 0x53697A67;

void set_error(std::string *error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Returns zeroed memory that must be released with free, or null with *error set. Five bytes, for
// example, get two words.
uint32_t *alloc_ram(uint32_t bytes, std::string *error) {
  // Rounded up: a width that is not a multiple of 32 leaves mem_size inside a last, partial word.
  auto *ram = static_cast<uint32_t *>(calloc((bytes + 3) / 4, sizeof(uint32_t)));
  if (ram == nullptr) {
    set_error(error, "risc: cannot allocate " + std::to_string(bytes) + " bytes of guest RAM");
  }
  return ram;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and layout

RISC *risc_new(std::string *error) {
  // The braces zero the record, so the fields not set below start out as null, zero or empty.
  RISC *risc = new (std::nothrow) RISC{};
  if (risc == nullptr) {
    set_error(error, "risc: cannot allocate the machine");
    return nullptr;
  }
  risc->mem_size = DEFAULT_MEM_SIZE;
  risc->display_start = DEFAULT_DISPLAY_START;
  risc->fb_width = 1024 / 32;
  risc->fb_height = 768;
  // The whole screen counts as changed, so the first redraw covers it.
  risc->damage = {0, risc->fb_width - 1, 0, risc->fb_height - 1};
  risc->RAM = alloc_ram(risc->mem_size, error);
  if (risc->RAM == nullptr) {
    delete risc;
    return nullptr;
  }
  risc->ROM = bootloader;
  // An unknown name in the environment is not an error here: the null argument drops the message
  // and the fastest engine is taken.
  risc->engine = risc_engine_from_env(nullptr).value_or(fastest_engine());
  risc_reset(risc);
  return risc;
}

// Replaces RAM with a zeroed block of the new size and restarts the guest at the ROM. The clamps
// come first because the later arithmetic relies on them. With 8 MiB and 1024 x 768, display_start
// is 0x800000 and mem_size 0x818000.
bool risc_configure_memory(RISC *risc, int megabytes_ram, int screen_width, int screen_height,
                           std::string *error) {
  if (megabytes_ram < 1) megabytes_ram = 1;
  if (megabytes_ram > 32) megabytes_ram = 32;
  // Sizes the front end would never pass are held to what the damage arithmetic can take.
  if (screen_width < 32) screen_width = 32;
  if (screen_width > 4096) screen_width = 4096;
  if (screen_height < 1) screen_height = 1;
  if (screen_height > 4096) screen_height = 4096;

  uint32_t display_start = static_cast<uint32_t>(megabytes_ram) * 0x100000;
  // The framebuffer holds one bit per pixel and sits directly after the guest's RAM. At the
  // largest size the product is 4096 * 4096, which still fits an int.
  uint32_t mem_size = display_start + static_cast<uint32_t>(screen_width * screen_height / 8);
  // The new block is obtained before anything is changed, so a failure leaves the old layout
  // working.
  uint32_t *ram = alloc_ram(mem_size, error);
  if (ram == nullptr) return false;
  risc_jit_free(risc);
  free(risc->RAM);
  risc->RAM = ram;
  risc->display_start = display_start;
  risc->mem_size = mem_size;
  // Whole words only: a width of 1000 gives 31 words, though mem_size above counts all 1000 pixels
  // of each line.
  risc->fb_width = screen_width / 32;
  risc->fb_height = screen_height;
  risc->damage = {0, risc->fb_width - 1, 0, risc->fb_height - 1};

  const std::array<uint32_t, 3> patch = risc_rom_patch(mem_size, display_start);
  for (size_t i = 0; i < patch.size(); i++) risc->ROM[RISC_ROM_PATCHED[i]] = patch[i];

  // The block must be written after the new RAM is in place. It lies below the smallest possible
  // display_start, 0x100000, so it never overlaps the framebuffer. The width goes in as pixels,
  // not words.
  uint32_t *info = &risc->RAM[DISPLAY_INFO / 4];
  info[0] = DISPLAY_INFO_SIGNATURE;
  info[1] = static_cast<uint32_t>(screen_width);
  info[2] = static_cast<uint32_t>(screen_height);
  info[3] = risc->display_start;

  risc_reset(risc);
  return true;
}

namespace {

// Ends a second of void messages: the count of those left out, if any.
void end_void_second(RISC *risc) {
  if (risc->void_left_out > 0) {
    fprintf(stderr, "... repeated %llu time%s\n", static_cast<unsigned long long>(risc->void_left_out),
            risc->void_left_out == 1 ? "" : "s");
  }
  // A zero here means that no second is open, so the next message starts a new one.
  risc->void_printed = 0;
  risc->void_left_out = 0;
}

bool void_second_over(const RISC *risc) {
  // void_since means something only after a message was printed, hence the first test. With a
  // first message at tick 5000, the second is over from tick 6000 on.
  return risc->void_printed > 0 && risc->current_tick - risc->void_since >= 1000;
}

}  // namespace

// Limits the output of a guest that keeps crashing: the first RISC_VOID_MESSAGES of a second are
// printed and the rest only counted. The count comes out when the second is closed, which happens
// here, in risc_set_time or in risc_free.
void risc_report_void(RISC *risc, uint32_t pc) {
  if (void_second_over(risc)) end_void_second(risc);
  if (risc->void_printed == 0) risc->void_since = risc->current_tick;
  if (risc->void_printed < RISC_VOID_MESSAGES) {
    risc->void_printed++;
    fprintf(stderr, "Branched into the void (PC=0x%08X), resetting...\n", pc);
  } else {
    risc->void_left_out++;
  }
}

void risc_free(RISC *risc) {
  if (risc == nullptr) return;
  // Prints a count still held back, which would otherwise be lost with the record.
  end_void_second(risc);
  risc_jit_free(risc);
  free(risc->RAM);
  delete risc;
}

// Only the PC changes. Registers, RAM, the keyboard queue and a pending stop request survive a
// reset.
void risc_reset(RISC *risc) { risc->PC = RISC_ROM_PC; }

// The pointer goes stale when risc_configure_memory or risc_set_state replaces RAM.
uint32_t *risc_get_framebuffer_ptr(RISC *risc) { return &risc->RAM[risc->display_start / 4]; }

Damage risc_get_framebuffer_damage(RISC *risc) {
  Damage d = risc->damage;
  // This inverted rectangle is the empty one: y1 is above y2. risc_set_state accepts exactly this
  // form as empty, so the two must change together.
  risc->damage = {risc->fb_width, 0, risc->fb_height, 0};
  return d;
}

// ---------------------------------------------------------------------------
// Memory

uint32_t risc_load_word(RISC *risc, uint32_t address) {
  if (address < risc->mem_size) {
    // The division drops the low two address bits, so address 6 reads word 1, the same as address
    // 4.
    return risc->RAM[address / 4];
  }
  return risc_load_io(risc, address);
}

void risc_store_word(RISC *risc, uint32_t address, uint32_t value) {
  // Addresses fall into three ranges: plain RAM, then the framebuffer from display_start, then I/O
  // from mem_size up. Both RAM ranges tell the JIT about the store, since either may hold
  // translated code.
  if (address < risc->display_start) {
    risc->RAM[address / 4] = value;
    risc_jit_store_hook(risc->jit, risc, address);
  } else if (address >= risc->mem_size) {
    risc_store_io(risc, address, value);
  } else {
    risc->RAM[address / 4] = value;
    risc_jit_store_hook(risc->jit, risc, address);
    // Damage is counted in words from the start of the framebuffer: with the default layout, a
    // store at 0xE7F08 reports word 2.
    risc_update_damage(risc, static_cast<int32_t>(address / 4 - risc->display_start / 4));
  }
}

uint8_t risc_load_byte(RISC *risc, uint32_t address) {
  uint32_t w = risc_load_word(risc, address);
  // Byte 0 is the lowest of the word, so address 5 takes word 1 shifted right by 8. An I/O address
  // goes through the full word load, with all its effects.
  return static_cast<uint8_t>(w >> (address % 4 * 8));
}

void risc_store_byte(RISC *risc, uint32_t address, uint8_t value) {
  if (address < risc->mem_size) {
    risc_ram_store_byte(risc, address, value);
    risc_jit_store_hook(risc->jit, risc, address);
  } else {
    // A register gets the byte widened to 32 bits, with the upper 24 bits zero.
    risc_store_io(risc, address, value);
  }
}

// ---------------------------------------------------------------------------
// I/O registers

uint32_t risc_clock_from_tm(const struct tm &t) {
  // Unsigned throughout: the year field keeps only the low six bits of year - 2000.
  uint32_t year = static_cast<uint32_t>(t.tm_year) - 100u;
  // Seconds take bits 0 to 5, minutes 6 to 11, hours 12 to 16, the day 17 to 21, the month 22 to
  // 25 and the year the top six. A time of 10:20:30 gives 30 + 1280 + 40960 = 42270 in the low 17
  // bits. tm_mon counts from 0, hence the added 1.
  return static_cast<uint32_t>(t.tm_sec) + (static_cast<uint32_t>(t.tm_min) << 6) +
         (static_cast<uint32_t>(t.tm_hour) << 12) + (static_cast<uint32_t>(t.tm_mday) << 17) +
         ((static_cast<uint32_t>(t.tm_mon) + 1u) << 22) + (year << 26);
}

static uint32_t read_clock() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    // No real time gives 0, because the day and month are at least 1.
    return 0;
  }
  return risc_clock_from_tm(local);
}

namespace {

// A device's stop request ends the run after the access that made it.
void noting_stop(RISC *risc, RISC_Device *device) {
  if (device->take_stop_request()) risc->stop_requested = true;
}

// The value a device operation returned, once its stop request is noted.
uint32_t device_read(RISC *risc, RISC_Device *device, uint32_t value) {
  // The read was done while the arguments were evaluated, so a stop request it raised is already
  // visible here.
  noting_stop(risc, device);
  return value;
}

}  // namespace

// Loads have effects: they use up the idle budget, take keys off the queue and make devices act.
// Code that only wants to look uses risc_peek_io. Unknown addresses and absent devices read 0,
// except for SPI data.
uint32_t risc_load_io(RISC *risc, uint32_t address) {
  switch (address) {
    case RISC_IO_TIMER:
      // The guest polls the timer while idle, so each read counts down the idle budget.
      risc->progress--;
      return risc->current_tick;
    case RISC_IO_SWITCHES:
      return risc->switches;
    case RISC_IO_SERIAL_DATA:
      return risc->serial != nullptr ? device_read(risc, risc->serial, risc->serial->read_data()) : 0;
    case RISC_IO_SERIAL_STATUS:
      return risc->serial != nullptr ? device_read(risc, risc->serial, risc->serial->read_status()) : 0;
    case RISC_IO_SPI_DATA: {
      // The index is always 0 to 3, but risc_set_spi fills only 1 and 2, so selecting 0 or 3 reads
      // as an idle line.
      RISC_SPI *spi = risc->spi[risc->spi_selected];
      return spi != nullptr ? device_read(risc, spi, spi->read_data())
                            : 0xFF;  // an idle SPI line reads all ones
    }
    case RISC_IO_SPI_CONTROL:
      return 1;  // every SPI transfer completes at once
    case RISC_IO_MOUSE:
      if (risc->key_cnt > 0) {
        // Bit 28 tells the guest that a key is waiting. It is added on each read and not kept in
        // risc->mouse.
        return risc->mouse | 0x10000000;
      }
      risc->progress--;  // polling an empty keyboard is idling too
      return risc->mouse;
    case RISC_IO_KEYBOARD: {
      if (risc->key_cnt == 0) {
        return 0;
      }
      uint8_t scancode = risc->key_buf[0];
      risc->key_cnt--;
      // Moves the remaining bytes down one place. The count is lowered first, so with three queued
      // the loop copies 1 to 0 and 2 to 1 and stops inside the queue.
      for (uint32_t i = 0; i < risc->key_cnt; i++) {
        risc->key_buf[i] = risc->key_buf[i + 1];
      }
      return scancode;
    }
    case RISC_IO_CLIPBOARD_CONTROL:
      return risc->clipboard != nullptr ? device_read(risc, risc->clipboard, risc->clipboard->read_control())
                                        : 0;
    case RISC_IO_CLIPBOARD_DATA:
      return risc->clipboard != nullptr ? device_read(risc, risc->clipboard, risc->clipboard->read_data())
                                        : 0;
    case RISC_IO_CLOCK:
      return risc->clock ? *risc->clock : read_clock();
    default:
      return 0;
  }
}

// Answers case by case what risc_load_io would, so a register changed there must be changed here
// too.
std::optional<uint32_t> risc_peek_io(const RISC *risc, uint32_t address) {
  switch (address) {
    case RISC_IO_TIMER:
      return risc->current_tick;
    case RISC_IO_SWITCHES:
      return risc->switches;
    case RISC_IO_SERIAL_DATA:
    case RISC_IO_SERIAL_STATUS:
      if (risc->serial != nullptr) return std::nullopt;
      return 0;
    case RISC_IO_SPI_DATA:
      if (risc->spi[risc->spi_selected] != nullptr) return std::nullopt;
      return 0xFF;
    case RISC_IO_SPI_CONTROL:
      return 1;
    case RISC_IO_MOUSE:
      return risc->key_cnt > 0 ? risc->mouse | 0x10000000 : risc->mouse;
    case RISC_IO_KEYBOARD:
      return risc->key_cnt > 0 ? risc->key_buf[0] : 0;
    case RISC_IO_CLIPBOARD_CONTROL:
    case RISC_IO_CLIPBOARD_DATA:
      if (risc->clipboard != nullptr) return std::nullopt;
      return 0;
    case RISC_IO_CLOCK:
      return risc->clock ? *risc->clock : read_clock();
    default:
      return 0;
  }
}

void risc_store_io(RISC *risc, uint32_t address, uint32_t value) {
  switch (address) {
    case RISC_IO_SWITCHES:
      // The value is kept even with no LED device attached. Loading this same address gives the
      // switches, not the value stored here.
      risc->leds = value;
      if (risc->led_device != nullptr) {
        risc->led_device->write(value);
        noting_stop(risc, risc->led_device);
      }
      break;
    case RISC_IO_SERIAL_DATA:
      if (risc->serial != nullptr) {
        risc->serial->write_data(value);
        noting_stop(risc, risc->serial);
      }
      break;
    case RISC_IO_SPI_DATA: {
      RISC_SPI *spi = risc->spi[risc->spi_selected];
      if (spi != nullptr) {
        spi->write_data(value);
        noting_stop(risc, spi);
      }
      break;
    }
    case RISC_IO_SPI_CONTROL:
      // The mask keeps the index inside the spi array whatever the guest writes: 5 selects 1.
      risc->spi_selected = value & 3;
      break;
    case RISC_IO_CLIPBOARD_CONTROL:
      if (risc->clipboard != nullptr) {
        risc->clipboard->write_control(value);
        noting_stop(risc, risc->clipboard);
      }
      break;
    case RISC_IO_CLIPBOARD_DATA:
      if (risc->clipboard != nullptr) {
        risc->clipboard->write_data(value);
        noting_stop(risc, risc->clipboard);
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Host side

void risc_set_leds(RISC *risc, RISC_LED *leds) { risc->led_device = leds; }
void risc_set_serial(RISC *risc, RISC_Serial *serial) { risc->serial = serial; }
void risc_set_clipboard(RISC *risc, RISC_Clipboard *clipboard) { risc->clipboard = clipboard; }

void risc_set_spi(RISC *risc, int index, RISC_SPI *spi) {
  // Any other index is ignored without an error.
  if (index == 1 || index == 2) {
    risc->spi[static_cast<size_t>(index)] = spi;
  }
}

void risc_set_switches(RISC *risc, int switches) { risc->switches = static_cast<uint32_t>(switches); }
void risc_set_time(RISC *risc, uint32_t tick) {
  risc->current_tick = tick;
  // Closes the second even if the guest has stopped branching into the void, so the count of
  // repeats does not wait for another crash.
  if (void_second_over(risc)) end_void_second(risc);
}
void risc_set_clock(RISC *risc, std::optional<uint32_t> clock) { risc->clock = clock; }
std::optional<uint32_t> risc_get_clock(const RISC *risc) { return risc->clock; }

// Packs x into bits 0 to 11 and y into bits 12 to 23: x = 5 and y = 3 give 0x3005. Each axis is
// checked alone, so one out of range keeps its old value while the other moves. The unsigned cast
// turns negative positions into large numbers, which fail the same test.
void risc_mouse_moved(RISC *risc, int mouse_x, int mouse_y) {
  if (static_cast<unsigned>(mouse_x) <= 0xFFF) {
    risc->mouse = (risc->mouse & ~0xFFFu) | static_cast<uint32_t>(mouse_x);
  }
  if (static_cast<unsigned>(mouse_y) <= 0xFFF) {
    risc->mouse = (risc->mouse & ~0xFFF000u) | (static_cast<uint32_t>(mouse_y) << 12);
  }
}

void risc_mouse_button(RISC *risc, int button, bool down) {
  if (button < 1 || button > 3) return;
  // Button 1 is bit 26, button 2 is bit 25 and button 3 is bit 24, just above the coordinates.
  uint32_t bit = 1u << (27 - button);
  if (down) {
    risc->mouse |= bit;
  } else {
    risc->mouse &= ~bit;
  }
}

void risc_keyboard_input(RISC *risc, const uint8_t *scancodes, uint32_t len) {
  // A PS/2 sequence is queued whole or not at all.
  if (len > risc->key_buf.size() - risc->key_cnt) return;
  for (uint32_t i = 0; i < len; i++) {
    risc->key_buf[risc->key_cnt++] = scancodes[i];
  }
}

uint32_t risc_keyboard_queued(const RISC *risc) { return risc->key_cnt; }

// ---------------------------------------------------------------------------
// Running

RISC_RunResult risc_run(RISC *risc, int cycles) {
  // Only this entry refills the idle budget. A caller that resumes after a hook uses risc_run_on,
  // so that the polls already made still count.
  risc->progress = RISC_IDLE_BUDGET;
  return risc_run_on(risc, cycles);
}

RISC_RunResult risc_run_on(RISC *risc, int cycles) {
  // Tested before the stop request, so an empty run does not use up a pending one.
  if (cycles <= 0) return {0, RISC_Stop::BUDGET};
  // A request made between runs ends this one before its first instruction. Clearing the flag
  // makes one request stop one run.
  if (risc->stop_requested) {
    risc->stop_requested = false;
    return {0, RISC_Stop::REQUESTED};
  }
  RISC_RunResult run;
  // A hook overrides the chosen engine without changing risc->engine, so removing it brings that
  // engine back.
  if (risc->step_hook != nullptr) [[unlikely]] {
    run = risc_run_hooked(risc, static_cast<uint32_t>(cycles));
    risc->instructions += run.executed;
    return run;
  }
  switch (risc->engine) {
    case RISC_Engine::REFERENCE:
      run = risc_run_reference(risc, static_cast<uint32_t>(cycles));
      break;
    case RISC_Engine::JIT:
      run = risc_run_jit(risc, static_cast<uint32_t>(cycles));
      break;
    case RISC_Engine::THREADED:
    // An engine value outside the enumeration also runs threaded, which leaves run set on every
    // path.
    default:
      run = risc_run_threaded(risc, static_cast<uint32_t>(cycles));
      break;
  }
  risc->instructions += run.executed;
  return run;
}

uint64_t risc_instructions(const RISC *risc) { return risc->instructions; }

void risc_request_stop(RISC *risc) { risc->stop_requested = true; }

void risc_set_step_hook(RISC *risc, RISC_StepHook *hook) { risc->step_hook = hook; }

std::optional<uint32_t> risc_fetch(const RISC *risc, uint32_t pc) {
  uint32_t ir;
  if (!risc_fetch_word(risc, pc, &ir)) return std::nullopt;
  return ir;
}

std::optional<RISC_Engine> risc_engine_from_env(std::string *error) {
  const char *value = getenv("RISC_ENGINE");
  // An empty value counts as unset. Names are compared exactly, so "JIT" is refused.
  if (value == nullptr || *value == '\0') return fastest_engine();
  std::string known;
  for (const EngineName &e : engine_names) {
    if (strcmp(value, e.name) == 0) return e.engine;
    // The list is built while searching, and is complete only when no name matched, which is the
    // one case that prints it.
    known += known.empty() ? e.name : std::string(", ") + e.name;
  }
  set_error(error, std::string("RISC_ENGINE: unknown engine \"") + value + "\" (" + known + ")");
  return std::nullopt;
}

void risc_set_engine(RISC *risc, RISC_Engine engine) {
  // Other engines store to RAM without telling the translations.
  if (engine != risc->engine) risc_jit_free(risc);
  risc->engine = engine;
}
RISC_Engine risc_get_engine(const RISC *risc) { return risc->engine; }

const char *risc_engine_name(RISC_Engine engine) {
  for (const EngineName &e : engine_names) {
    if (e.engine == engine) return e.name;
  }
  return "unknown";
}

const char *risc_stop_name(RISC_Stop stop) {
  switch (stop) {
    case RISC_Stop::BUDGET:
      return "budget";
    case RISC_Stop::IDLE:
      return "idle";
    case RISC_Stop::VOID:
      return "void";
    case RISC_Stop::REQUESTED:
      return "requested";
    case RISC_Stop::HOOK:
      return "hook";
  }
  // Reached only by a value that is not an enumerator. With no default label above, a compiler can
  // warn when a new reason has no name.
  return "unknown";
}

// ---------------------------------------------------------------------------
// Inspection

namespace {

// For the visitors of risc-state.h: each field of the first record from the second.
constexpr auto copy_field = [](const char *, auto &to, const auto &from) { to = from; };

}  // namespace

RISC_CpuState risc_get_cpu_state(const RISC *risc) {
  RISC_CpuState s;
  // The visitor pairs the fields of both records and copy_field assigns second to first, so the
  // argument order sets the direction. risc_set_cpu_state passes them the other way round.
  risc_visit_cpu(copy_field, s, *risc);
  return s;
}

void risc_set_cpu_state(RISC *risc, const RISC_CpuState &state) { risc_visit_cpu(copy_field, *risc, state); }

uint32_t risc_get_mem_size(const RISC *risc) { return risc->mem_size; }
uint32_t risc_get_display_start(const RISC *risc) { return risc->display_start; }
uint32_t *risc_get_ram(RISC *risc) {
  risc_jit_free(risc);  // the caller may write anything
  return risc->RAM;
}

const uint32_t *risc_read_ram(const RISC *risc) { return risc->RAM; }

void risc_ram_written(RISC *risc, uint32_t first_byte, uint32_t bytes) {
  if (bytes == 0 || first_byte >= risc->mem_size) return;
  // Finds the last byte written, cut off at the end of RAM. Comparing against the room left avoids
  // a sum that could wrap.
  const uint32_t last = bytes > risc->mem_size - first_byte ? risc->mem_size - 1 : first_byte + bytes - 1;
  // Converts bytes to every word touched, even partly: 4 bytes from byte 6 end at byte 9, so words
  // 1 and 2 are reported.
  risc_jit_written(risc, first_byte / 4, last / 4 - first_byte / 4 + 1);
}

void risc_set_code_cache_bytes(RISC *risc, size_t bytes) { risc_jit_set_cache_bytes(risc, bytes); }
const uint32_t *risc_get_rom(const RISC *risc) { return risc->ROM.data(); }

// ---------------------------------------------------------------------------
// The state record

std::array<uint32_t, 3> risc_rom_patch(uint32_t mem_size, uint32_t display_start) {
  // The default layout keeps the boot ROM's own words. risc_configure_memory never gets here,
  // since its display_start is at least 0x100000.
  if (mem_size == DEFAULT_MEM_SIZE && display_start == DEFAULT_DISPLAY_START) {
    return {bootloader[RISC_ROM_PATCHED[0]], bootloader[RISC_ROM_PATCHED[1]],
            bootloader[RISC_ROM_PATCHED[2]]};
  }
  // MOV.U R1, limit >> 16; IOR R1, R1, limit & 0xFFFF; and later MOV.U R1, stack origin >> 16.
  const uint32_t mem_lim = display_start - 16;
  // For the layouts risc_configure_memory makes, this is a multiple of 0x80000, so its low half is
  // zero and one MOV.U loads it. The limit needs two instructions: with 8 MiB it is 0x7FFFF0,
  // split into 0x007F and 0xFFF0.
  const uint32_t stack_org = display_start / 2;
  constexpr uint32_t mov_u_r1 = RISC_QBIT | RISC_UBIT | IR_A.put(1) | IR_OP.put(MOV);
  constexpr uint32_t ior_r1 = RISC_QBIT | IR_A.put(1) | IR_B.put(1) | IR_OP.put(IOR);
  return {mov_u_r1 | IR_IMM.put(mem_lim >> 16), ior_r1 | IR_IMM.put(mem_lim),
          mov_u_r1 | IR_IMM.put(stack_org >> 16)};
}

RISC_State risc_get_state(const RISC *risc) {
  RISC_State s;
  risc_visit_cpu(copy_field, s, *risc);
  risc_visit_layout(copy_field, s, *risc);
  for (size_t i = 0; i < RISC_ROM_PATCHED.size(); i++) s.rom_patch[i] = risc->ROM[RISC_ROM_PATCHED[i]];
  risc_visit_io(copy_field, s, *risc);
  return s;
}

namespace {

// Whether risc_configure_memory (or risc_new) makes this layout.
bool possible_layout(const RISC_State &s) {
  // The default layout is tested first because its display_start is not a whole number of MiB and
  // would fail the next check.
  if (s.mem_size == DEFAULT_MEM_SIZE && s.display_start == DEFAULT_DISPLAY_START && s.fb_width == 1024 / 32 &&
      s.fb_height == 768) {
    return true;
  }
  if (s.display_start % 0x100000 != 0 || s.display_start < 0x100000 || s.display_start > 32 * 0x100000) {
    return false;
  }
  // These bounds must hold before the loop, whose products could otherwise overflow.
  if (s.fb_width < 1 || s.fb_width > 4096 / 32 || s.fb_height < 1 || s.fb_height > 4096) return false;
  // The width in pixels is one of the 32 that give fb_width words.
  for (int32_t w = s.fb_width * 32; w < s.fb_width * 32 + 32 && w <= 4096; w++) {
    if (s.mem_size == s.display_start + static_cast<uint32_t>(w * s.fb_height / 8)) return true;
  }
  return false;
}

std::string damage_text(const Damage &d) {
  char buf[64];
  snprintf(buf, sizeof buf, "{%d, %d, %d, %d}", d.x1, d.x2, d.y1, d.y2);
  return buf;
}

}  // namespace

// Every check and the allocation come before the first change, so a refused state leaves the
// machine as it was.
bool risc_set_state(RISC *risc, const RISC_State &s, std::string *error) {
  auto refuse = [&](const std::string &why) {
    set_error(error, "machine state: " + why);
    return false;
  };
  if (s.version != RISC_STATE_VERSION) {
    return refuse("version " + std::to_string(s.version) + " is not " + std::to_string(RISC_STATE_VERSION));
  }
  if (!possible_layout(s)) {
    return refuse("no layout has mem_size " + std::to_string(s.mem_size) + ", display_start " +
                  std::to_string(s.display_start) + " and a framebuffer of " + std::to_string(s.fb_width) +
                  " words by " + std::to_string(s.fb_height) + " lines");
  }
  if (s.key_cnt > s.key_buf.size()) return refuse("key_cnt " + std::to_string(s.key_cnt) + " is above 16");
  if (s.spi_selected > 3) return refuse("spi_selected " + std::to_string(s.spi_selected) + " is not 0 to 3");
  // Bits 0 to 23 hold the position and 24 to 26 the buttons. The key-waiting bit belongs to the
  // register read, not to the stored value.
  if (s.mouse & ~0x07FFFFFFu) return refuse("mouse has bits above bit 26 set");
  const Damage &d = s.damage;
  bool empty = d.x1 == s.fb_width && d.x2 == 0 && d.y1 == s.fb_height && d.y2 == 0;
  bool inside =
      d.x1 >= 0 && d.x1 <= d.x2 && d.x2 < s.fb_width && d.y1 >= 0 && d.y1 <= d.y2 && d.y2 < s.fb_height;
  if (!empty && !inside)
    return refuse("damage " + damage_text(d) + " is neither inside the framebuffer nor empty");

  // With the same layout the RAM block and its contents stay. Otherwise a new zeroed block takes
  // its place, and pointers to the old one are stale.
  if (s.mem_size != risc->mem_size || s.display_start != risc->display_start ||
      s.fb_width != risc->fb_width || s.fb_height != risc->fb_height) {
    uint32_t *ram = alloc_ram(s.mem_size, error);
    if (ram == nullptr) return false;
    free(risc->RAM);
    risc->RAM = ram;
    risc_visit_layout(copy_field, *risc, s);
  }
  risc_jit_free(risc);  // RAM or the ROM may change under the translations
  risc_visit_cpu(copy_field, *risc, s);
  for (size_t i = 0; i < RISC_ROM_PATCHED.size(); i++) risc->ROM[RISC_ROM_PATCHED[i]] = s.rom_patch[i];
  risc_visit_io(copy_field, *risc, s);
  return true;
}
