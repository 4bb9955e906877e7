// The threaded engine: the fast interpreter behind risc_run.
#include <algorithm>
#include <bit>

#include "risc-engine.h"
#include "risc-fp.h"
#include "risc-machine.h"

namespace {

constexpr uint32_t ROM_PC = RISC_ROM_PC;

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
  return risc_flag_word(flag_z(zn), flag_n(zn), risc->C, risc->V);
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

constexpr bool little_endian = std::endian::native == std::endian::little;

// Where the handlers read the register fields from single bytes (reg_a, reg_b, reg_c).
static_assert(IR_A.shift == 24 && IR_B.shift == 20 && IR_C.shift == 0);
static_assert(IR_A.width == 4 && IR_B.width == 4 && IR_C.width == 4);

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
// registers live in the record. The loop starts on a cache line of its own:
// where the handlers fall against 64-byte lines moves its speed by 15 %, and
// without this it would move with the size of whatever code the linker puts before it.
[[gnu::aligned(64)]] RISC_RunResult risc_run_threaded(RISC *risc, uint32_t budget) {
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
    void *by_condition[16];
    by_condition[COND_MI] = &&if_mi;
    by_condition[COND_EQ] = &&if_eq;
    by_condition[COND_CS] = &&if_cs;
    by_condition[COND_VS] = &&if_vs;
    by_condition[COND_LS] = &&if_ls;
    by_condition[COND_LT] = &&if_lt;
    by_condition[COND_LE] = &&if_le;
    by_condition[COND_ALWAYS] = &&taken;
    by_condition[COND_PL] = &&if_pl;
    by_condition[COND_NE] = &&if_ne;
    by_condition[COND_CC] = &&if_cc;
    by_condition[COND_VC] = &&if_vc;
    by_condition[COND_HI] = &&if_hi;
    by_condition[COND_GE] = &&if_ge;
    by_condition[COND_GT] = &&if_gt;
    by_condition[COND_NV] = &&if_nv;
    void *by_op[16];
    by_op[MOV] = &&op_mov;
    by_op[LSL] = &&op_lsl;
    by_op[ASR] = &&op_asr;
    by_op[ROR] = &&op_ror;
    by_op[AND] = &&op_and;
    by_op[ANN] = &&op_ann;
    by_op[IOR] = &&op_ior;
    by_op[XOR] = &&op_xor;
    by_op[ADD] = &&op_add;
    by_op[SUB] = &&op_sub;
    by_op[MUL] = &&op_mul;
    by_op[DIV] = &&op_div;
    by_op[FAD] = &&op_fad;
    by_op[FSB] = &&op_fsb;
    by_op[FML] = &&op_fml;
    by_op[FDV] = &&op_fdv;
    // With u = 1, MOV reads H, the flags or a high half, ADD and SUB take the carry in, MUL and DIV are
    // unsigned.
    void *by_op_u[16];
    std::copy(std::begin(by_op), std::end(by_op), std::begin(by_op_u));
    by_op_u[MOV] = &&op_mov_u;
    by_op_u[ADD] = &&op_add_u;
    by_op_u[SUB] = &&op_sub_u;
    by_op_u[MUL] = &&op_mul_u;
    by_op_u[DIV] = &&op_div_u;
    for (size_t i = 0; i < 256; i++) {
      dispatch[FORMAT + i] = i >= 0xC0 ? by_condition[i & 15] : by_format[i >> 4];
      dispatch[OPERATION + i] = by_op[i & 15];
      dispatch[OPERATION_U + i] = by_op_u[i & 15];
    }
  }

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
  uint64_t pc = risc->PC, left = budget;
  uint64_t unused = 0;     // steps given up when an I/O access ended the run
  bool into_void = false;  // the last step was a fetch outside memory
  uint32_t c_val = 0, address = 0;

  // The instruction being executed is the word before `next`.
  auto byte = [&](int n) { return instruction_byte(next - 4, n); };
  auto ir = [&] { return *reinterpret_cast<const uint32_t *>(next - 4); };
  auto pc_next = [&] { return (next - bias) / 4; };
  // The register fields, read from the one byte of the instruction that holds each.
  auto reg_a = [&]() -> uint32_t & { return R[byte(3) & 15]; };
  auto reg_b = [&] { return R[byte(2) / 16]; };
  auto reg_c = [&] { return R[byte(0) & 15]; };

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
// The run ends after this instruction, which made an I/O access.
#define END_AFTER_IO              \
  do {                            \
    if (risc_io_ends_run(risc)) { \
      unused = (end - next) / 4;  \
      end = stop = next;          \
    }                             \
  } while (0)
#define JUMP(target)                    \
  do {                                  \
    pc = (target);                      \
    uintptr_t rest_ = end - next;       \
    if (pc >= mem_words) [[unlikely]] { \
      left = rest_ / 4;                 \
      goto go;                          \
    }                                   \
    uintptr_t to_ = ram_start + pc * 4; \
    next = to_;                         \
    end = to_ + rest_;                  \
    stop = std::min(end, ram_end);      \
    bias = ram_start;                   \
    NEXT;                               \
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
    risc_branch_into_void(risc, static_cast<uint32_t>(pc));
    pc = risc->PC;
    left--;  // the step counts
    into_void = true;
    goto done;
  }
  NEXT;

settle:
  pc = pc_next();
  left = (end - next) / 4;
  if (left == 0) goto done;
  goto go;

  // Register format: a := b op c, with c register c or the immediate.
register_reg:
  c_val = reg_c();
  goto *dispatch[OPERATION + byte(2)];
register_imm:
  c_val = ir_imm(ir());
  goto *dispatch[OPERATION + byte(2)];
register_neg:
  c_val = ir() | 0xFFFF0000;  // v is set: the immediate, its upper half filled
  goto *dispatch[OPERATION + byte(2)];
register_reg_u:
  c_val = reg_c();
  goto *dispatch[OPERATION_U + byte(2)];
register_imm_u:
  c_val = ir_imm(ir());
  goto *dispatch[OPERATION_U + byte(2)];
register_neg_u:
  c_val = ir() | 0xFFFF0000;  // v is set: the immediate, its upper half filled
  goto *dispatch[OPERATION_U + byte(2)];

op_mov:
  WRITE(c_val);
op_mov_u:
  if (ir_q(ir())) WRITE(c_val << 16);
  WRITE(ir_v(ir()) ? flag_word(risc, zn) : risc->H);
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
  WRITE(risc_divide(risc, reg_b(), c_val, false));
op_div_u:
  WRITE(risc_divide(risc, reg_b(), c_val, true));
op_fad:
  WRITE(fp_add(reg_b(), c_val, ir_u(ir()), ir_v(ir())));
op_fsb:
  WRITE(fp_add(reg_b(), c_val ^ 0x80000000, ir_u(ir()), ir_v(ir())));
op_fml:
  WRITE(fp_mul(reg_b(), c_val));
op_fdv:
  WRITE(fp_div(reg_b(), c_val));

  // Memory format: at b + a 20-bit signed offset; at or above mem_size the registers.
load_word:
  address = reg_b() + ir_offset(ir());
  if (address < risc->mem_size) [[likely]]
    WRITE(risc->RAM[address / 4]);
  c_val = risc_load_io(risc, address);
  END_AFTER_IO;
  WRITE(c_val);
load_byte:
  address = reg_b() + ir_offset(ir());
  if (address < risc->mem_size) [[likely]]
    WRITE((risc->RAM[address / 4] >> (address % 4 * 8)) & 0xFF);
  c_val = risc_load_io(risc, address);
  END_AFTER_IO;
  WRITE((c_val >> (address % 4 * 8)) & 0xFF);
store_word:
  address = reg_b() + ir_offset(ir());
  if (address < risc->display_start) [[likely]] {
    risc->RAM[address / 4] = reg_a();
  } else if (address < risc->mem_size) {
    risc_ram_store_word(risc, address, reg_a());  // the framebuffer
  } else {
    risc_store_io(risc, address, reg_a());
    END_AFTER_IO;
  }
  NEXT;
store_byte:
  address = reg_b() + ir_offset(ir());
  if (address < risc->mem_size) [[likely]] {
    risc_ram_store_byte(risc, address, static_cast<uint8_t>(reg_a()));
  } else {
    risc_store_io(risc, address, static_cast<uint8_t>(reg_a()));
    END_AFTER_IO;
  }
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
  if (ir_v(ir())) {
    R[15] = static_cast<uint32_t>(pc_next() * 4);
    zn = static_cast<int32_t>(R[15]);
  }
  if (ir_u(ir())) JUMP(static_cast<uint32_t>(pc_next() + ir_disp(ir())));
  JUMP(R[ir_c(ir())] / 4);

#undef NEXT
#undef WRITE
#undef END_AFTER_IO
#undef JUMP

done:
  risc->PC = static_cast<uint32_t>(pc);
  risc->Z = flag_z(zn);
  risc->N = flag_n(zn);
  uint32_t executed = budget - static_cast<uint32_t>(left + unused);
  return {executed, into_void ? RISC_Stop::VOID : risc_stop_reason(risc)};
}
