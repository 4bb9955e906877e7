// The reference engine: one instruction at a time, as plain as the processor
// can be written. It is the yardstick the faster engines are tested against.
#include <bit>

#include "risc-engine.h"
#include "risc-fp.h"
#include "risc-machine.h"

namespace {

enum class Step { DONE, VOID };

[[gnu::always_inline]] inline void set_register(RISC *risc, uint32_t reg, uint32_t value) {
  risc->R[reg] = value;
  risc->Z = value == 0;
  risc->N = static_cast<int32_t>(value) < 0;
}

[[gnu::always_inline]] inline bool condition(const RISC *risc, uint32_t cond_invert) {
  bool t = false;
  switch (cond_invert & ~RISC_COND_INVERT) {
    case 0:
      t = risc->N;
      break;
    case 1:
      t = risc->Z;
      break;
    case 2:
      t = risc->C;
      break;
    case 3:
      t = risc->V;
      break;
    case 4:
      t = risc->C || risc->Z;
      break;
    case 5:
      t = risc->N != risc->V;
      break;
    case 6:
      t = (risc->N != risc->V) || risc->Z;
      break;
    case 7:
      t = true;
      break;
  }
  return t != ((cond_invert & RISC_COND_INVERT) != 0);
}

[[gnu::always_inline]] inline uint32_t register_op(RISC *risc, uint32_t ir, uint32_t b_val, uint32_t c_val) {
  const bool q = ir_q(ir), u = ir_u(ir), v = ir_v(ir);
  switch (ir_op(ir)) {
    case MOV:
      if (!u) return c_val;
      if (q) return c_val << 16;
      return v ? risc_flag_word(risc->Z, risc->N, risc->C, risc->V) : risc->H;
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
      // The carry is the one unsigned comparison also when a carry came in.
      uint32_t a_val = b_val + c_val + (u && risc->C ? 1 : 0);
      risc->C = a_val < b_val;
      risc->V = ((a_val ^ c_val) & (a_val ^ b_val)) >> 31;
      return a_val;
    }
    case SUB: {
      uint32_t a_val = b_val - c_val - (u && risc->C ? 1 : 0);
      risc->C = a_val > b_val;
      risc->V = ((b_val ^ c_val) & (a_val ^ b_val)) >> 31;
      return a_val;
    }
    case MUL: {
      uint64_t p =
          u ? uint64_t{b_val} * c_val
            : static_cast<uint64_t>(int64_t{static_cast<int32_t>(b_val)} * static_cast<int32_t>(c_val));
      risc->H = static_cast<uint32_t>(p >> 32);
      return static_cast<uint32_t>(p);
    }
    case DIV: {
      // The long division for every divisor: the threaded engine's native divide must agree with it.
      struct idiv d = idiv(b_val, c_val, !u);
      risc->H = d.rem;
      return d.quot;
    }
    case FAD:
      return fp_add(b_val, c_val, u, v);
    case FSB:
      return fp_add(b_val, c_val ^ 0x80000000, u, v);
    case FML:
      return fp_mul(b_val, c_val);
    case FDV:
      return fp_div(b_val, c_val);
  }
  return 0;
}

// HOOKED: a step hook is set and hears of each store.
template <bool HOOKED>
[[gnu::always_inline]] inline Step step(RISC *risc) {
  uint32_t ir;
  if (risc->PC < risc->mem_size / 4) {
    ir = risc->RAM[risc->PC];
  } else if (risc->PC - RISC_ROM_PC < ROM_WORDS) {
    ir = risc->ROM[risc->PC - RISC_ROM_PC];
  } else {
    risc_branch_into_void(risc, risc->PC);
    return Step::VOID;
  }
  risc->PC++;

  const uint32_t a = ir_a(ir), b = ir_b(ir);
  if (!ir_p(ir)) {
    // Register format: a := b op c, with c register c or the immediate, whose upper half v fills.
    const uint32_t c_val = ir_q(ir) ? ir_imm_value(ir) : risc->R[ir_c(ir)];
    set_register(risc, a, register_op(risc, ir, risc->R[b], c_val));
  } else if (!ir_q(ir)) {
    // Memory format: at b plus a 20-bit signed offset; u stores, v accesses a byte.
    uint32_t address = risc->R[b] + ir_offset(ir);
    switch (ir_mem(ir)) {
      case 0:
        set_register(risc, a, risc_load_word(risc, address));
        break;
      case 1:
        set_register(risc, a, risc_load_byte(risc, address));
        break;
      case 2:
        risc_store_word(risc, address, risc->R[a]);
        if constexpr (HOOKED) risc->hook_stop |= risc->step_hook->stored(address, risc->R[a], 4);
        break;
      case 3:
        risc_store_byte(risc, address, static_cast<uint8_t>(risc->R[a]));
        if constexpr (HOOKED) risc->hook_stop |= risc->step_hook->stored(address, risc->R[a] & 0xFF, 1);
        break;
    }
  } else if (condition(risc, ir_cond(ir))) {
    // Branch format: with v the return address goes to R15 first, then to
    // register c or by a 24-bit signed word offset from the next instruction.
    if (ir_v(ir)) set_register(risc, 15, risc->PC * 4);
    if (ir_u(ir)) {
      risc->PC += ir_disp(ir);
    } else {
      risc->PC = risc->R[ir_c(ir)] / 4;
    }
  }
  return Step::DONE;
}

}  // namespace

RISC_RunResult risc_run_reference(RISC *risc, uint32_t budget) {
  for (uint32_t executed = 0; executed < budget;) {
    executed++;
    if (step<false>(risc) == Step::VOID) return {executed, RISC_Stop::VOID};
    // Only an I/O access asks for a stop or counts down the idle budget.
    if (risc->stop_requested || risc->progress == 0) return {executed, risc_stop_reason(risc)};
  }
  return {budget, RISC_Stop::BUDGET};
}

// The hook's asks: before a step, the run ends there; after one, it ends
// there unless the step ended it anyway (then its own reason stands).
// Kept apart from the plain loop (cold), which then keeps its place and speed.
[[gnu::cold]] RISC_RunResult risc_run_hooked(RISC *risc, uint32_t budget) {
  RISC_StepHook *hook = risc->step_hook;
  for (uint32_t executed = 0; executed < budget;) {
    const uint32_t pc = risc->PC;
    if (hook->before_step(pc)) return {executed, RISC_Stop::HOOK};
    executed++;
    risc->hook_stop = false;
    const bool into_void = step<true>(risc) == Step::VOID;
    risc->hook_stop |= hook->after_step(pc, into_void);
    if (into_void)
      return {executed, risc->hook_stop && executed < budget ? RISC_Stop::HOOK : RISC_Stop::VOID};
    if (risc->stop_requested || risc->progress == 0) return {executed, risc_stop_reason(risc)};
    if (risc->hook_stop && executed < budget) return {executed, RISC_Stop::HOOK};
  }
  return {budget, RISC_Stop::BUDGET};
}
