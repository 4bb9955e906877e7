// Machine state, memory, processor and I/O dispatch.
#include "risc.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "risc-fp.h"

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

  RISC_LED *leds;
  RISC_Serial *serial;
  uint32_t spi_selected;
  std::array<RISC_SPI *, 4> spi;
  RISC_Clipboard *clipboard;

  int32_t fb_width;   // words
  int32_t fb_height;  // lines
  Damage damage;

  uint32_t *RAM;
  std::array<uint32_t, ROM_WORDS> ROM;
};

namespace {

constexpr uint32_t pbit = 0x80000000;
constexpr uint32_t qbit = 0x40000000;
constexpr uint32_t ubit = 0x20000000;
constexpr uint32_t vbit = 0x10000000;

constexpr uint32_t ROM_PC = ROM_START / 4;
constexpr uint32_t DEFAULT_MEM_SIZE = 0x100000;
constexpr uint32_t DEFAULT_DISPLAY_START = 0xE7F00;
constexpr uint32_t DISPLAY_INFO = 0xE7F00;
constexpr uint32_t DISPLAY_INFO_SIGNATURE = 0x53697A67;
constexpr uint32_t IDLE_BUDGET = 20;

uint32_t *alloc_ram(uint32_t bytes) {
  // Rounded up: a width that is not a multiple of 32 leaves mem_size inside a last, partial word.
  auto *ram = static_cast<uint32_t *>(calloc((bytes + 3) / 4, sizeof(uint32_t)));
  if (ram == nullptr) {
    fprintf(stderr, "risc: cannot allocate %u bytes of guest RAM\n", bytes);
    exit(1);
  }
  return ram;
}

void update_damage(RISC *risc, int32_t w) {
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

}  // namespace

// ---------------------------------------------------------------------------
// Creation and layout

RISC *risc_new() {
  RISC *risc = new (std::nothrow) RISC{};
  if (risc == nullptr) {
    fprintf(stderr, "risc: cannot allocate the machine\n");
    exit(1);
  }
  risc->mem_size = DEFAULT_MEM_SIZE;
  risc->display_start = DEFAULT_DISPLAY_START;
  risc->fb_width = 1024 / 32;
  risc->fb_height = 768;
  risc->damage = {0, risc->fb_width - 1, 0, risc->fb_height - 1};
  risc->RAM = alloc_ram(risc->mem_size);
  risc->ROM = bootloader;
  risc_reset(risc);
  return risc;
}

void risc_configure_memory(RISC *risc, int megabytes_ram, int screen_width, int screen_height) {
  if (megabytes_ram < 1) megabytes_ram = 1;
  if (megabytes_ram > 32) megabytes_ram = 32;
  // Sizes the front end would never pass are held to what the damage arithmetic can take.
  if (screen_width < 32) screen_width = 32;
  if (screen_width > 4096) screen_width = 4096;
  if (screen_height < 1) screen_height = 1;
  if (screen_height > 4096) screen_height = 4096;

  risc->display_start = static_cast<uint32_t>(megabytes_ram) * 0x100000;
  risc->fb_width = screen_width / 32;
  risc->fb_height = screen_height;
  risc->damage = {0, risc->fb_width - 1, 0, risc->fb_height - 1};
  risc->mem_size = risc->display_start + static_cast<uint32_t>(screen_width * screen_height / 8);

  free(risc->RAM);
  risc->RAM = alloc_ram(risc->mem_size);

  // The boot program hands the guest its memory limit and stack origin from these words.
  uint32_t mem_lim = risc->display_start - 16;
  uint32_t stack_org = risc->display_start / 2;
  risc->ROM[372] = 0x61000000 + (mem_lim >> 16);
  risc->ROM[373] = 0x41160000 + (mem_lim & 0xFFFF);
  risc->ROM[376] = 0x61000000 + (stack_org >> 16);

  uint32_t *info = &risc->RAM[DISPLAY_INFO / 4];
  info[0] = DISPLAY_INFO_SIGNATURE;
  info[1] = static_cast<uint32_t>(screen_width);
  info[2] = static_cast<uint32_t>(screen_height);
  info[3] = risc->display_start;

  risc_reset(risc);
}

void risc_free(RISC *risc) {
  if (risc == nullptr) return;
  free(risc->RAM);
  delete risc;
}

void risc_reset(RISC *risc) { risc->PC = ROM_PC; }

uint32_t *risc_get_framebuffer_ptr(RISC *risc) { return &risc->RAM[risc->display_start / 4]; }

Damage risc_get_framebuffer_damage(RISC *risc) {
  Damage d = risc->damage;
  risc->damage = {risc->fb_width, 0, risc->fb_height, 0};
  return d;
}

// ---------------------------------------------------------------------------
// Memory

uint32_t risc_load_word(RISC *risc, uint32_t address) {
  if (address < risc->mem_size) {
    return risc->RAM[address / 4];
  }
  return risc_load_io(risc, address);
}

void risc_store_word(RISC *risc, uint32_t address, uint32_t value) {
  if (address < risc->display_start) {
    risc->RAM[address / 4] = value;
  } else if (address >= risc->mem_size) {
    risc_store_io(risc, address, value);
  } else {
    risc->RAM[address / 4] = value;
    update_damage(risc, static_cast<int32_t>(address / 4 - risc->display_start / 4));
  }
}

uint8_t risc_load_byte(RISC *risc, uint32_t address) {
  uint32_t w = risc_load_word(risc, address);
  return static_cast<uint8_t>(w >> (address % 4 * 8));
}

void risc_store_byte(RISC *risc, uint32_t address, uint8_t value) {
  if (address < risc->mem_size) {
    uint32_t w = risc_load_word(risc, address);
    uint32_t shift = address % 4 * 8;
    w = (w & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
    risc_store_word(risc, address, w);
  } else {
    risc_store_io(risc, address, value);
  }
}

// ---------------------------------------------------------------------------
// I/O registers

uint32_t risc_clock_from_tm(const struct tm &t) {
  // Unsigned throughout: the year field keeps only the low six bits of year - 2000.
  uint32_t year = static_cast<uint32_t>(t.tm_year) - 100u;
  return static_cast<uint32_t>(t.tm_sec) + (static_cast<uint32_t>(t.tm_min) << 6) +
         (static_cast<uint32_t>(t.tm_hour) << 12) + (static_cast<uint32_t>(t.tm_mday) << 17) +
         ((static_cast<uint32_t>(t.tm_mon) + 1u) << 22) + (year << 26);
}

static uint32_t read_clock() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    return 0;
  }
  return risc_clock_from_tm(local);
}

uint32_t risc_load_io(RISC *risc, uint32_t address) {
  switch (address) {
    case 0xFFFFFFC0:
      // The guest polls the timer while idle, so each read counts down the idle budget.
      risc->progress--;
      return risc->current_tick;
    case 0xFFFFFFC4:
      return risc->switches;
    case 0xFFFFFFC8:
      return risc->serial != nullptr ? risc->serial->read_data() : 0;
    case 0xFFFFFFCC:
      return risc->serial != nullptr ? risc->serial->read_status() : 0;
    case 0xFFFFFFD0: {
      RISC_SPI *spi = risc->spi[risc->spi_selected];
      return spi != nullptr ? spi->read_data() : 0xFF;  // an idle SPI line reads all ones
    }
    case 0xFFFFFFD4:
      return 1;  // every SPI transfer completes at once
    case 0xFFFFFFD8:
      if (risc->key_cnt > 0) {
        return risc->mouse | 0x10000000;
      }
      risc->progress--;  // polling an empty keyboard is idling too
      return risc->mouse;
    case 0xFFFFFFDC: {
      if (risc->key_cnt == 0) {
        return 0;
      }
      uint8_t scancode = risc->key_buf[0];
      risc->key_cnt--;
      for (uint32_t i = 0; i < risc->key_cnt; i++) {
        risc->key_buf[i] = risc->key_buf[i + 1];
      }
      return scancode;
    }
    case 0xFFFFFFE8:
      return risc->clipboard != nullptr ? risc->clipboard->read_control() : 0;
    case 0xFFFFFFEC:
      return risc->clipboard != nullptr ? risc->clipboard->read_data() : 0;
    case 0xFFFFFFF0:
      return read_clock();
    default:
      return 0;
  }
}

void risc_store_io(RISC *risc, uint32_t address, uint32_t value) {
  switch (address) {
    case 0xFFFFFFC4:
      if (risc->leds != nullptr) risc->leds->write(value);
      break;
    case 0xFFFFFFC8:
      if (risc->serial != nullptr) risc->serial->write_data(value);
      break;
    case 0xFFFFFFD0: {
      RISC_SPI *spi = risc->spi[risc->spi_selected];
      if (spi != nullptr) spi->write_data(value);
      break;
    }
    case 0xFFFFFFD4:
      risc->spi_selected = value & 3;
      break;
    case 0xFFFFFFE8:
      if (risc->clipboard != nullptr) risc->clipboard->write_control(value);
      break;
    case 0xFFFFFFEC:
      if (risc->clipboard != nullptr) risc->clipboard->write_data(value);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Host side

void risc_set_leds(RISC *risc, RISC_LED *leds) { risc->leds = leds; }
void risc_set_serial(RISC *risc, RISC_Serial *serial) { risc->serial = serial; }
void risc_set_clipboard(RISC *risc, RISC_Clipboard *clipboard) { risc->clipboard = clipboard; }

void risc_set_spi(RISC *risc, int index, RISC_SPI *spi) {
  if (index == 1 || index == 2) {
    risc->spi[static_cast<size_t>(index)] = spi;
  }
}

void risc_set_switches(RISC *risc, int switches) { risc->switches = static_cast<uint32_t>(switches); }
void risc_set_time(RISC *risc, uint32_t tick) { risc->current_tick = tick; }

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

// ---------------------------------------------------------------------------
// Processor

namespace {

// The processor state that the run loop keeps in host registers. Z and N live
// in one signed value: N is its sign, Z says its low 32 bits are zero, which
// also represents the state Z = N = 1 that only risc_set_cpu_state can make.
struct Core {
  uint32_t pc;
  int64_t zn;
  bool c, v;
  uint32_t *ram;
  uint32_t mem_size;
  uint32_t mem_words;
  uint32_t display_start;
  int32_t left;  // steps still allowed in this run
};

int64_t zn_of(uint32_t value) { return static_cast<int32_t>(value); }
int64_t zn_of_flags(bool z, bool n) {
  if (z) return n ? INT64_MIN : 0;
  return n ? -1 : 1;
}
bool flag_z(int64_t zn) { return static_cast<uint32_t>(zn) == 0; }
bool flag_n(int64_t zn) { return zn < 0; }

inline void set_register(RISC *risc, Core &core, uint32_t reg, uint32_t value) {
  risc->R[reg] = value;
  core.zn = zn_of(value);
}

inline uint32_t divide(RISC *risc, uint32_t b_val, uint32_t c_val, bool u) {
  if (static_cast<int32_t>(c_val) > 0) {
    if (u) {
      risc->H = b_val % c_val;
      return b_val / c_val;
    }
    // Quotient rounded toward minus infinity, remainder in 0 .. c_val - 1.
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

inline uint32_t register_op(RISC *risc, Core &core, uint32_t ir, uint32_t b_val, uint32_t c_val) {
  switch ((ir >> 16) & 15) {
    case MOV:
      if ((ir & ubit) == 0) return c_val;
      if (ir & qbit) return c_val << 16;
      if ((ir & vbit) == 0) return risc->H;
      return (flag_n(core.zn) ? 1u << 31 : 0) | (flag_z(core.zn) ? 1u << 30 : 0) | (core.c ? 1u << 29 : 0) |
             (core.v ? 1u << 28 : 0) | 0xD0;
    case LSL:
      return b_val << (c_val & 31);
    case ASR:
      return static_cast<uint32_t>(static_cast<int32_t>(b_val) >> (c_val & 31));
    case ROR:
      return std::rotr(b_val, static_cast<int>(c_val & 31));
    case AND:
      return b_val & c_val;
    case ANN:
      return b_val & ~c_val;
    case IOR:
      return b_val | c_val;
    case XOR:
      return b_val ^ c_val;
    case ADD: {
      uint32_t a_val = b_val + c_val + ((ir & ubit) && core.c ? 1 : 0);
      core.c = a_val < b_val;
      core.v = ((a_val ^ c_val) & (a_val ^ b_val)) >> 31;
      return a_val;
    }
    case SUB: {
      uint32_t a_val = b_val - c_val - ((ir & ubit) && core.c ? 1 : 0);
      core.c = a_val > b_val;
      core.v = ((b_val ^ c_val) & (a_val ^ b_val)) >> 31;
      return a_val;
    }
    case MUL: {
      uint64_t p = (ir & ubit) ? static_cast<uint64_t>(b_val) * c_val
                               : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(b_val)) *
                                                       static_cast<int32_t>(c_val));
      risc->H = static_cast<uint32_t>(p >> 32);
      return static_cast<uint32_t>(p);
    }
    case DIV:
      return divide(risc, b_val, c_val, ir & ubit);
    case FAD:
      return fp_add(b_val, c_val, ir & ubit, ir & vbit);
    case FSB:
      return fp_add(b_val, c_val ^ 0x80000000, ir & ubit, ir & vbit);
    case FML:
      return fp_mul(b_val, c_val);
    default:  // FDV
      return fp_div(b_val, c_val);
  }
}

inline bool condition(const Core &core, uint32_t ir) {
  bool n = flag_n(core.zn), z = flag_z(core.zn);
  bool t;
  switch ((ir >> 24) & 7) {
    case 0:
      t = n;
      break;
    case 1:
      t = z;
      break;
    case 2:
      t = core.c;
      break;
    case 3:
      t = core.v;
      break;
    case 4:
      t = core.c || z;
      break;
    case 5:
      t = n != core.v;
      break;
    case 6:
      t = (n != core.v) || z;
      break;
    default:
      t = true;
      break;
  }
  return t != ((ir >> 27) & 1);
}

inline void load(RISC *risc, Core &core, uint32_t ir, uint32_t address) {
  uint32_t a = (ir >> 24) & 15;
  uint32_t value;
  if (address < core.mem_size) {
    value = core.ram[address / 4];
    if (ir & vbit) value = (value >> (address % 4 * 8)) & 0xFF;
  } else {
    value = risc_load_io(risc, address);
    if (ir & vbit) value = (value >> (address % 4 * 8)) & 0xFF;
    if (risc->progress == 0) core.left = 0;  // the guest is idle: end the run after this step
  }
  set_register(risc, core, a, value);
}

inline void store(RISC *risc, Core &core, uint32_t ir, uint32_t address) {
  uint32_t a_val = risc->R[(ir >> 24) & 15];
  if ((ir & vbit) == 0 && address < core.display_start) {
    core.ram[address / 4] = a_val;
  } else if (ir & vbit) {
    risc_store_byte(risc, address, static_cast<uint8_t>(a_val));
  } else {
    risc_store_word(risc, address, a_val);
  }
}

// Fetch, then one dispatch on the format and one on the operation.
inline void risc_single_step(RISC *risc, Core &core) {
  uint32_t ir;
  if (core.pc < core.mem_words) {
    ir = core.ram[core.pc];
  } else if (core.pc - ROM_PC < ROM_WORDS) {
    ir = risc->ROM[core.pc - ROM_PC];
  } else {
    fprintf(stderr, "Branched into the void (PC=0x%08X), resetting...\n", core.pc);
    risc_reset(risc);
    core.pc = risc->PC;
    return;
  }
  core.pc++;

  if ((ir & pbit) == 0) {
    // Register format: a := b op c, with c a register or the immediate.
    uint32_t b_val = risc->R[(ir >> 20) & 15];
    uint32_t c_val;
    if ((ir & qbit) == 0) {
      c_val = risc->R[ir & 15];
    } else {
      c_val = ir & 0xFFFF;
      if (ir & vbit) c_val |= 0xFFFF0000;
    }
    set_register(risc, core, (ir >> 24) & 15, register_op(risc, core, ir, b_val, c_val));
  } else if ((ir & qbit) == 0) {
    // Memory format: load or store at b + a 20-bit signed offset.
    int32_t off = static_cast<int32_t>(ir << 12) >> 12;
    uint32_t address = risc->R[(ir >> 20) & 15] + static_cast<uint32_t>(off);
    if (ir & ubit) {
      store(risc, core, ir, address);
    } else {
      load(risc, core, ir, address);
    }
  } else {
    // Branch format: to register c or by a 24-bit signed word offset, optionally with link.
    if (!condition(core, ir)) return;
    if (ir & vbit) set_register(risc, core, 15, core.pc * 4);
    if (ir & ubit) {
      int32_t off = static_cast<int32_t>(ir << 8) >> 8;
      core.pc += static_cast<uint32_t>(off);
    } else {
      core.pc = risc->R[ir & 15] / 4;
    }
  }
}

}  // namespace

void risc_run(RISC *risc, int cycles) {
  risc->progress = IDLE_BUDGET;
  Core core{};
  core.pc = risc->PC;
  core.zn = zn_of_flags(risc->Z, risc->N);
  core.c = risc->C;
  core.v = risc->V;
  core.ram = risc->RAM;
  core.mem_size = risc->mem_size;
  core.mem_words = risc->mem_size / 4;
  core.display_start = risc->display_start;
  core.left = cycles;
  while (core.left > 0) {
    core.left--;
    risc_single_step(risc, core);
  }
  risc->PC = core.pc;
  risc->Z = flag_z(core.zn);
  risc->N = flag_n(core.zn);
  risc->C = core.c;
  risc->V = core.v;
}

// ---------------------------------------------------------------------------
// Inspection

RISC_CpuState risc_get_cpu_state(const RISC *risc) {
  return {risc->PC, risc->R, risc->H, risc->Z, risc->N, risc->C, risc->V};
}

void risc_set_cpu_state(RISC *risc, const RISC_CpuState &state) {
  risc->PC = state.PC;
  risc->R = state.R;
  risc->H = state.H;
  risc->Z = state.Z;
  risc->N = state.N;
  risc->C = state.C;
  risc->V = state.V;
}

uint32_t risc_get_mem_size(const RISC *risc) { return risc->mem_size; }
uint32_t risc_get_display_start(const RISC *risc) { return risc->display_start; }
uint32_t *risc_get_ram(RISC *risc) { return risc->RAM; }
const uint32_t *risc_get_rom(const RISC *risc) { return risc->ROM.data(); }
uint32_t risc_get_progress(const RISC *risc) { return risc->progress; }
