// Machine state, memory, processor and I/O dispatch.
#include "risc.h"

#include <algorithm>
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

// The pointer goes stale when risc_configure_memory or a risc_set_state with another layout
// replaces the RAM.
uint32_t *risc_get_framebuffer_ptr(RISC *risc) { return &risc->RAM[risc->display_start / 4]; }

Damage risc_get_framebuffer_damage(RISC *risc) {
  Damage d = risc->damage;
  // Reading clears. The empty rectangle is inverted, with the lower bounds past the last index and
  // the upper ones at 0, so that minimum and maximum with the first changed word give exactly that
  // word. risc_set_state accepts this form as the empty one.
  risc->damage = {risc->fb_width, 0, risc->fb_height, 0};
  return d;
}

// ---------------------------------------------------------------------------
// Memory

uint32_t risc_load_word(RISC *risc, uint32_t address) {
  // The low two address bits are dropped for RAM, so 0x1003 reads the word at 0x1000. I/O
  // addresses are passed on unrounded and must match a register exactly.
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
  // Bytes are numbered from the low end: with 0x11223344 at 0x100, address 0x102 shifts by 16 and
  // gives 0x22. The whole word is loaded first, so a byte load from an I/O register has the same
  // effects as a word load.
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
  // The fields adjoin without overlap, in 6, 6, 5, 5, 4 and 6 bits, so adding them equals or-ing
  // them. Day 17 at 13:45:30 gives 0x22DB5E in the low 22 bits. tm_mon counts from 0, hence the +
  // 1.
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
  // Other indices are ignored without notice. A null device empties the slot.
  if (index == 1 || index == 2) {
    risc->spi[static_cast<size_t>(index)] = spi;
  }
}

void risc_set_switches(RISC *risc, int switches) { risc->switches = static_cast<uint32_t>(switches); }
void risc_set_time(RISC *risc, uint32_t tick) { risc->current_tick = tick; }

void risc_mouse_moved(RISC *risc, int mouse_x, int mouse_y) {
  // The cast turns negative values into huge ones, so a single comparison rejects both ends. Each
  // axis is judged alone: a bad x keeps the old x while y still moves. Position (100, 50) is
  // stored as 0x32064, and the button bits are left as they were.
  if (static_cast<unsigned>(mouse_x) <= 0xFFF) {
    risc->mouse = (risc->mouse & ~0xFFFu) | static_cast<uint32_t>(mouse_x);
  }
  if (static_cast<unsigned>(mouse_y) <= 0xFFF) {
    risc->mouse = (risc->mouse & ~0xFFF000u) | (static_cast<uint32_t>(mouse_y) << 12);
  }
}

void risc_mouse_button(RISC *risc, int button, bool down) {
  if (button < 1 || button > 3) return;
  // Buttons 1, 2 and 3 become bits 26, 25 and 24, just above the two 12-bit coordinates.
  uint32_t bit = 1u << (27 - button);
  if (down) {
    risc->mouse |= bit;
  } else {
    risc->mouse &= ~bit;
  }
}

// With 14 of the 16 bytes taken, a sequence of three is dropped entirely. The free-space
// subtraction relies on key_cnt not exceeding the buffer size, which risc_set_state checks too.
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

// While the processor runs, Z and N live in one signed value: N is its sign
// and Z says its low 32 bits are zero. That also holds Z = N = 1, a state
// only the host can set.
int64_t zn_of_flags(bool z, bool n) {
  if (z) return n ? INT64_MIN : 0;
  return n ? -1 : 1;
}
bool flag_z(int64_t zn) { return static_cast<uint32_t>(zn) == 0; }
bool flag_n(int64_t zn) { return zn < 0; }

uint32_t flag_word(const RISC *risc, int64_t zn) {
  return (flag_n(zn) ? 1u << 31 : 0) | (flag_z(zn) ? 1u << 30 : 0) | (risc->C ? 1u << 29 : 0) |
         (risc->V ? 1u << 28 : 0) | 0xD0;
}

// The carry is the one unsigned comparison also when a carry or borrow came in.
uint32_t add_with_carry(RISC *risc, uint32_t b_val, uint32_t c_val) {
  uint32_t a_val = b_val + c_val + 1;
  risc->C = a_val < b_val;
  risc->V = ((a_val ^ c_val) & (a_val ^ b_val)) >> 31;
  return a_val;
}

uint32_t sub_with_borrow(RISC *risc, uint32_t b_val, uint32_t c_val) {
  uint32_t a_val = b_val - c_val - 1;
  risc->C = a_val > b_val;
  risc->V = ((b_val ^ c_val) & (a_val ^ b_val)) >> 31;
  return a_val;
}

uint32_t multiply(RISC *risc, uint32_t b_val, uint32_t c_val, bool u) {
  uint64_t p = u ? static_cast<uint64_t>(b_val) * c_val
                 : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(b_val)) *
                                         static_cast<int32_t>(c_val));
  risc->H = static_cast<uint32_t>(p >> 32);
  return static_cast<uint32_t>(p);
}

uint32_t divide(RISC *risc, uint32_t b_val, uint32_t c_val, bool u) {
  if (static_cast<int32_t>(c_val) > 0) {
    // The host divides; for these divisors that is exactly what idiv gives.
    if (u) {
      risc->H = b_val % c_val;
      return b_val / c_val;
    }
    int32_t x = static_cast<int32_t>(b_val), y = static_cast<int32_t>(c_val);
    int32_t q = x / y, r = x - q * y;
    if (r < 0) {  // round toward minus infinity, remainder in 0 .. c_val - 1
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

constexpr bool little_endian = std::endian::native == std::endian::little;

// Byte n (0 = bits 7..0) of the instruction word at host address `word`.
size_t instruction_byte(uintptr_t word, int n) {
  return reinterpret_cast<const uint8_t *>(word)[little_endian ? n : 3 - n];
}

}  // namespace

// One step is a fetch, a jump on the instruction's format and, for the
// register format, a jump on its operation. Both jumps go through a table of
// label addresses indexed by a whole byte of the instruction, and every
// handler ends with the next fetch, so a step costs two or three indirect
// jumps and no calls. PC, Z and N stay in locals for the run; C, V, H and the
// registers live in the record.
void risc_run(RISC *risc, int cycles) {
  // Indexed by the top byte (p, q, u, v, and register a or, for a branch, the
  // invert bit and condition), then for the register format by the third
  // byte (register b, op), in one table for u = 0 and one for u = 1.
  static void *dispatch[3 * 256];
  constexpr size_t FORMAT = 0, OPERATION = 256, OPERATION_U = 512;
  if (dispatch[0] == nullptr) {
    void *const by_format[12] = {
        &&register_reg, &&register_reg, &&register_reg_u, &&register_reg_u,  // q = 0: c is a register
        &&register_imm, &&register_neg, &&register_imm_u, &&register_neg_u,  // q = 1: v fills the upper half
        &&load_word,    &&load_byte,    &&store_word,     &&store_byte,      // memory: u stores, v bytes
    };
    void *const by_condition[16] = {&&if_mi, &&if_eq, &&if_cs, &&if_vs, &&if_ls, &&if_lt, &&if_le, &&taken,
                                    &&if_pl, &&if_ne, &&if_cc, &&if_vc, &&if_hi, &&if_ge, &&if_gt, &&if_nv};
    void *const by_op[16] = {&&op_mov, &&op_lsl, &&op_asr, &&op_ror, &&op_and, &&op_ann, &&op_ior, &&op_xor,
                             &&op_add, &&op_sub, &&op_mul, &&op_div, &&op_fad, &&op_fsb, &&op_fml, &&op_fdv};
    void *const by_op_u[16] = {&&op_mov_u, &&op_lsl, &&op_asr,   &&op_ror,   &&op_and,   &&op_ann,
                               &&op_ior,   &&op_xor, &&op_add_u, &&op_sub_u, &&op_mul_u, &&op_div_u,
                               &&op_fad,   &&op_fsb, &&op_fml,   &&op_fdv};
    for (size_t i = 0; i < 256; i++) {
      dispatch[FORMAT + i] = i >= 0xC0 ? by_condition[i & 15] : by_format[i >> 4];
      dispatch[OPERATION + i] = by_op[i & 15];
      dispatch[OPERATION_U + i] = by_op_u[i & 15];
    }
  }

  risc->progress = IDLE_BUDGET;
  if (cycles <= 0) return;

  std::array<uint32_t, 16> &R = risc->R;
  int64_t zn = zn_of_flags(risc->Z, risc->N);
  // Instructions are fetched at the host address `next`, in RAM or in the
  // ROM, and `bias` is the host address of PC 0 for the one it is in. Steps
  // are counted by distance: the budget runs out when `next` reaches `end`
  // along consecutive instructions, and a jump carries what is left to its
  // target. Fetching goes on while next < stop, the nearer of `end` and the
  // end of RAM; whatever stops it is settled outside the handlers.
  const uint64_t mem_words = risc->mem_size / 4;
  const uintptr_t ram_start = reinterpret_cast<uintptr_t>(risc->RAM);
  const uintptr_t ram_end = ram_start + mem_words * 4;
  uintptr_t next = 0, stop = 0, end = 0, bias = 0;
  uint64_t pc = risc->PC, left = static_cast<uint64_t>(cycles);
  uint32_t c_val = 0, address = 0;

  // The instruction being executed is the word before `next`.
  auto byte = [&](int n) { return instruction_byte(next - 4, n); };
  auto ir = [&] { return *reinterpret_cast<const uint32_t *>(next - 4); };
  auto pc_next = [&] { return (next - bias) / 4; };
  auto reg_a = [&]() -> uint32_t & { return R[byte(3) & 15]; };
  auto reg_b = [&] { return R[byte(2) / 16]; };
  auto mem_offset = [&] { return static_cast<uint32_t>(static_cast<int32_t>(ir() << 12) >> 12); };

#define NEXT                          \
  do {                                \
    if (next >= stop) [[unlikely]]    \
      goto settle;                    \
    next += 4;                        \
    goto *dispatch[FORMAT + byte(3)]; \
  } while (0)
#define WRITE(value)               \
  do {                             \
    uint32_t v_ = (value);         \
    reg_a() = v_;                  \
    zn = static_cast<int32_t>(v_); \
    NEXT;                          \
  } while (0)
#define JUMP(target)                                        \
  do {                                                      \
    pc = (target);                                          \
    uintptr_t rest_ = end - next, to_ = ram_start + pc * 4; \
    if (to_ >= ram_end) [[unlikely]] {                      \
      left = rest_ / 4;                                     \
      goto go;                                              \
    }                                                       \
    next = to_;                                             \
    end = to_ + rest_;                                      \
    stop = std::min(end, ram_end);                          \
    bias = ram_start;                                       \
    NEXT;                                                   \
  } while (0)

go:
  // Continue at word `pc` with `left` steps.
  if (pc < mem_words) {
    bias = ram_start;
    next = ram_start + pc * 4;
    end = next + left * 4;
    stop = std::min(end, ram_end);
  } else if (left == 0) {
    goto done;
  } else if (pc - ROM_PC < ROM_WORDS) {
    // The ROM runs one step at a time.
    bias = reinterpret_cast<uintptr_t>(risc->ROM.data()) - ROM_PC * 4;
    next = bias + pc * 4;
    end = next + left * 4;
    stop = next + 4;
  } else {
    fprintf(stderr, "Branched into the void (PC=0x%08X), resetting...\n", static_cast<uint32_t>(pc));
    risc->PC = static_cast<uint32_t>(pc);
    risc_reset(risc);
    pc = risc->PC;
    left--;  // the step counts
    goto go;
  }
  NEXT;

settle:
  pc = pc_next();
  left = (end - next) / 4;
  if (left == 0) goto done;
  goto go;

  // Register format: a := b op c, with c register c or the immediate.
register_reg:
  c_val = R[byte(0) & 15];
  goto *dispatch[OPERATION + byte(2)];
register_imm:
  c_val = ir() & 0xFFFF;
  goto *dispatch[OPERATION + byte(2)];
register_neg:
  c_val = ir() | 0xFFFF0000;
  goto *dispatch[OPERATION + byte(2)];
register_reg_u:
  c_val = R[byte(0) & 15];
  goto *dispatch[OPERATION_U + byte(2)];
register_imm_u:
  c_val = ir() & 0xFFFF;
  goto *dispatch[OPERATION_U + byte(2)];
register_neg_u:
  c_val = ir() | 0xFFFF0000;
  goto *dispatch[OPERATION_U + byte(2)];

op_mov:
  WRITE(c_val);
op_mov_u:
  if (ir() & qbit) WRITE(c_val << 16);
  WRITE((ir() & vbit) ? flag_word(risc, zn) : risc->H);
op_lsl:
  WRITE(reg_b() << (c_val & 31));
op_asr:
  WRITE(static_cast<uint32_t>(static_cast<int32_t>(reg_b()) >> (c_val & 31)));
op_ror:
  WRITE(std::rotr(reg_b(), static_cast<int>(c_val & 31)));
op_and:
  WRITE(reg_b() & c_val);
op_ann:
  WRITE(reg_b() & ~c_val);
op_ior:
  WRITE(reg_b() | c_val);
op_xor:
  WRITE(reg_b() ^ c_val);
op_add_u:
  if (risc->C) WRITE(add_with_carry(risc, reg_b(), c_val));
op_add : {
  uint32_t b_val = reg_b(), a_val = b_val + c_val;
  int32_t wrapped;
  bool v = __builtin_add_overflow(static_cast<int32_t>(b_val), static_cast<int32_t>(c_val), &wrapped);
  risc->C = a_val < b_val;
  risc->V = v;
  WRITE(a_val);
}
op_sub_u:
  if (risc->C) WRITE(sub_with_borrow(risc, reg_b(), c_val));
op_sub : {
  uint32_t b_val = reg_b(), a_val = b_val - c_val;
  int32_t wrapped;
  bool v = __builtin_sub_overflow(static_cast<int32_t>(b_val), static_cast<int32_t>(c_val), &wrapped);
  risc->C = b_val < c_val;
  risc->V = v;
  WRITE(a_val);
}
op_mul:
  WRITE(multiply(risc, reg_b(), c_val, false));
op_mul_u:
  WRITE(multiply(risc, reg_b(), c_val, true));
op_div:
  WRITE(divide(risc, reg_b(), c_val, false));
op_div_u:
  WRITE(divide(risc, reg_b(), c_val, true));
op_fad:
  WRITE(fp_add(reg_b(), c_val, ir() & ubit, ir() & vbit));
op_fsb:
  WRITE(fp_add(reg_b(), c_val ^ 0x80000000, ir() & ubit, ir() & vbit));
op_fml:
  WRITE(fp_mul(reg_b(), c_val));
op_fdv:
  WRITE(fp_div(reg_b(), c_val));

  // Memory format: at b + a 20-bit signed offset; at or above mem_size the registers.
load_word:
  address = reg_b() + mem_offset();
  if (address < risc->mem_size) [[likely]]
    WRITE(risc->RAM[address / 4]);
  c_val = risc_load_io(risc, address);
  if (risc->progress == 0) end = stop = next;  // the guest is idle: this step is the run's last
  WRITE(c_val);
load_byte:
  address = reg_b() + mem_offset();
  if (address < risc->mem_size) [[likely]]
    WRITE((risc->RAM[address / 4] >> (address % 4 * 8)) & 0xFF);
  c_val = risc_load_io(risc, address);
  if (risc->progress == 0) end = stop = next;
  WRITE((c_val >> (address % 4 * 8)) & 0xFF);
store_word:
  address = reg_b() + mem_offset();
  if (address < risc->display_start) [[likely]] {
    risc->RAM[address / 4] = reg_a();
  } else {
    risc_store_word(risc, address, reg_a());
  }
  NEXT;
store_byte:
  address = reg_b() + mem_offset();
  risc_store_byte(risc, address, static_cast<uint8_t>(reg_a()));
  NEXT;

  // Branch format: one handler per condition and invert bit; a taken branch
  // goes to register c or by a 24-bit signed word offset, and with v set
  // leaves the return address in R15.
if_mi:
  if (flag_n(zn)) goto taken;
  NEXT;
if_eq:
  if (flag_z(zn)) goto taken;
  NEXT;
if_cs:
  if (risc->C) goto taken;
  NEXT;
if_vs:
  if (risc->V) goto taken;
  NEXT;
if_ls:
  if (risc->C || flag_z(zn)) goto taken;
  NEXT;
if_lt:
  if (flag_n(zn) != risc->V) goto taken;
  NEXT;
if_le:
  if (flag_n(zn) != risc->V || flag_z(zn)) goto taken;
  NEXT;
if_pl:
  if (!flag_n(zn)) goto taken;
  NEXT;
if_ne:
  if (!flag_z(zn)) goto taken;
  NEXT;
if_cc:
  if (!risc->C) goto taken;
  NEXT;
if_vc:
  if (!risc->V) goto taken;
  NEXT;
if_hi:
  if (!risc->C && !flag_z(zn)) goto taken;
  NEXT;
if_ge:
  if (flag_n(zn) == risc->V) goto taken;
  NEXT;
if_gt:
  if (flag_n(zn) == risc->V && !flag_z(zn)) goto taken;
  NEXT;
if_nv:
  NEXT;
taken:
  if (ir() & vbit) {
    R[15] = static_cast<uint32_t>(pc_next() * 4);
    zn = static_cast<int32_t>(R[15]);
  }
  if (ir() & ubit)
    JUMP(static_cast<uint32_t>(pc_next() + static_cast<uint32_t>(static_cast<int32_t>(ir() << 8) >> 8)));
  JUMP(R[ir() & 15] / 4);

#undef NEXT
#undef WRITE
#undef JUMP

done:
  risc->PC = static_cast<uint32_t>(pc);
  risc->Z = flag_z(zn);
  risc->N = flag_n(zn);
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
