// The machine: instructions by class, memory and damage, layouts, the I/O
// register map with recording devices, the run loop's budget and idle stop.
#include "risc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "asm.h"
#include "fake-devices.h"
#include "risc-fp.h"
#include "risc-jit.h"
#include "risc-state.h"
#include "test-support.h"

namespace {

using support::FakeLED;
using support::hex;

// The order Z, N, C, V is part of the interface: the tests fill this struct by position, so
// {false, true, true, false} means N and C set. Reordering the members would still compile and
// silently change what those rows ask for.
struct Flags {
  bool Z = false, N = false, C = false, V = false;
};

// Puts the four flags into one string, so that a single EXPECT_EQ compares them together and a
// failure shows which one differs: N and C set gives "Z0 N1 C1 V0". It takes four bools instead of
// a Flags because callers often pass computed conditions, such as t.want == 0 for Z.
std::string flags_text(bool z, bool n, bool c, bool v) {
  return std::string("Z") + (z ? "1" : "0") + " N" + (n ? "1" : "0") + " C" + (c ? "1" : "0") + " V" +
         (v ? "1" : "0");
}

// A machine with helpers to place guest code and step it.
class Machine {
 public:
  // Owns the machine from risc_new until the destructor frees it. Devices attached through get()
  // stay the property of the test; nothing here frees them.
  Machine() : risc_(risc_new()) {}
  ~Machine() { risc_free(risc_); }
  // A copy would hold the same risc_ pointer, and both destructors would then free it.
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  RISC *get() { return risc_; }
  // Asks the machine for the pointer on each call and keeps none, because risc_configure_memory
  // and a risc_set_state with another layout replace the RAM. A test that holds the result across
  // such a call would be left with the old block.
  uint32_t *ram() { return risc_get_ram(risc_); }

  // Assembles src at origin into RAM and points PC at its first word.
  std::vector<uint32_t> load(const std::string &src, uint32_t origin = 0) {
    // The origin is a byte address while PC counts words, so an origin of 0x100 fills RAM from
    // word 0x40 and starts there. Only the assembled words and PC change. Registers, flags and the
    // rest of RAM keep their values, which lets a test load a second program halfway and carry on
    // with the first one's results.
    std::vector<uint32_t> words = rasm::assemble_or_throw(src, origin);
    for (size_t i = 0; i < words.size(); i++) ram()[origin / 4 + i] = words[i];
    RISC_CpuState s = state();
    s.PC = origin / 4;
    set_state(s);
    return words;
  }

  RISC_CpuState state() const { return risc_get_cpu_state(risc_); }
  void set_state(const RISC_CpuState &s) { risc_set_cpu_state(risc_, s); }
  // Like set_reg, this reads the whole processor record, changes its part and writes everything
  // back. Registers, H and PC therefore survive, and the setters can be called in any order after
  // load().
  void set_flags(Flags f) {
    RISC_CpuState s = state();
    s.Z = f.Z;
    s.N = f.N;
    s.C = f.C;
    s.V = f.V;
    set_state(s);
  }
  void set_reg(int r, uint32_t v) {
    RISC_CpuState s = state();
    s.R[static_cast<size_t>(r)] = v;
    set_state(s);
  }
  uint32_t reg(int r) const { return state().R[static_cast<size_t>(r)]; }
  // This is a word index, not a byte address. Tests that think in byte addresses multiply it by 4,
  // and a PC of 1 means the second word of a program loaded at 0.
  uint32_t pc() const { return state().PC; }
  RISC_RunResult run(int cycles) { return risc_run(risc_, cycles); }

 private:
  RISC *risc_;
};

// ---------------------------------------------------------------------------
// Recording devices

using support::FakeClipboard;
using support::FakeSerial;
using support::FakeSPI;

// ---------------------------------------------------------------------------
// Register format: one instruction with R2 = b and R3 = c, result in R1.

struct RegisterCase {
  // Holds exactly one instruction, since the runner executes a single step and then expects PC to
  // be 1.
  const char *src;
  uint32_t b, c;
  // The expected R1 also fixes the expected Z and N: the runner derives them as want == 0 and bit
  // 31 of want. That is why a row has no columns for these two flags.
  uint32_t want;
  Flags in = {};
  std::optional<bool> want_c = {}, want_v = {};  // empty: unchanged
  std::optional<uint32_t> want_h = {};           // empty: unchanged
};

// A nonzero value that no row's arithmetic produces by itself, so an instruction that writes H
// when it should not is noticed. The table also uses it as the expected result of reading H into a
// register.
constexpr uint32_t H_BEFORE = 0x5EED0001;

// Checks R1, H, the four flags and PC after one step. Each row gets a machine of its own, so a
// result left behind by one row cannot make the next one pass.
void run_register_cases(const std::vector<RegisterCase> &cases) {
  for (const RegisterCase &t : cases) {
    Machine m;
    std::vector<uint32_t> words = m.load(t.src);
    m.set_flags(t.in);
    m.set_reg(2, t.b);
    m.set_reg(3, t.c);
    RISC_CpuState s = m.state();
    s.H = H_BEFORE;
    m.set_state(s);
    m.run(1);
    RISC_CpuState got = m.state();

    // An empty column falls back to the flag as it was before the step, which turns "unchanged"
    // into an ordinary comparison. A column holding false is different: it demands that the flag
    // end up clear even when the row starts with it set.
    bool want_c = t.want_c.value_or(t.in.C), want_v = t.want_v.value_or(t.in.V);
    uint32_t want_h = t.want_h.value_or(H_BEFORE);
    std::string label = rasm::disassemble(words[0], 0) + " with b=" + hex(t.b) + " c=" + hex(t.c) + " " +
                        flags_text(t.in.Z, t.in.N, t.in.C, t.in.V);
    EXPECT_EQ(got.R[1], t.want) << label << ": expected " << hex(t.want) << ", got " << hex(got.R[1]);
    EXPECT_EQ(got.H, want_h) << label << ": H expected " << hex(want_h) << ", got " << hex(got.H);
    std::string want_flags = flags_text(t.want == 0, t.want >> 31, want_c, want_v);
    std::string got_flags = flags_text(got.Z, got.N, got.C, got.V);
    EXPECT_EQ(got_flags, want_flags) << label;
    // Word 1 follows the single instruction at word 0, so this shows that the step advanced by one
    // word and did not jump.
    EXPECT_EQ(got.PC, 1u) << label;
  }
}

// The FLAGS rows show where each flag lands in the word: N in bit 31, Z in bit 30, C in bit 29 and
// V in bit 28, above a constant 0xD0. N with C gives 0xA00000D0, and Z with V gives 0x500000D0.
// The "MOV R1, 0" row starts with N, C and V set to show that a move clears N and leaves C and V
// alone.
TEST(RegisterFormat, MoveAndImmediateForms) {
  Flags nc{false, true, true, false};
  run_register_cases({
      {"MOV R1, R3", 0, 0x87654321, 0x87654321},
      {"MOV R1, 0xFFFF", 0, 0, 0x0000FFFF},
      {"MOV R1, 0xFFFFFFFF", 0, 0, 0xFFFFFFFF},
      {"MOV R1, 0", 0, 0, 0, {false, true, true, true}},
      {"MOV.U R1, 0x1234", 0, 0, 0x12340000},
      {"MOV.U R1, H", 0, 0, H_BEFORE},
      {"MOV.UV R1, FLAGS", 0, 0, 0xA00000D0, nc},
      {"MOV.UV R1, FLAGS", 0, 0, 0x500000D0, {true, false, false, true}},
      {"MOV.UV R1, FLAGS", 0, 0, 0xF00000D0, {true, true, true, true}},
      {"ADD R1, R2, 0x8000", 1, 0, 0x00008001, {}, false, false},
      {"ADD R1, R2, 0xFFFF8000", 1, 0, 0xFFFF8001, {}, false, false},
      {"IOR R1, R2, 0xFFFF0000", 0x1234, 0, 0xFFFF1234},
  });
}

// Only the low five bits of a shift count matter: 33 shifts by 1, 32 shifts by nothing, and a
// rotate by 0xFFFFFFFF is one by 31, which takes 1 to 2. ANN clears the bits that are set in the
// second operand, so 0x12345678 with 0xFFFFFFF0 leaves 8. No row names C, V or H, so all three
// must stay untouched.
TEST(RegisterFormat, ShiftsAndLogic) {
  run_register_cases({
      {"LSL R1, R2, R3", 0x80000001, 33, 0x00000002},
      {"LSL R1, R2, 4", 0x0F00000F, 0, 0xF00000F0},
      {"LSL R1, R2, 20", 0x00000FFF, 0, 0xFFF00000},
      {"LSL R1, R2, R3", 0x12345678, 0, 0x12345678},
      {"ASR R1, R2, R3", 0x80000000, 31, 0xFFFFFFFF},
      {"ASR R1, R2, 4", 0x7FFFFFF0, 0, 0x07FFFFFF},
      {"ASR R1, R2, 17", 0x80000000, 0, 0xFFFFC000},
      {"ASR R1, R2, R3", 0x80000000, 32, 0x80000000},
      {"ROR R1, R2, R3", 0x12345678, 32, 0x12345678},
      {"ROR R1, R2, 4", 0x12345678, 0, 0x81234567},
      {"ROR R1, R2, 24", 0x12345678, 0, 0x34567812},
      {"ROR R1, R2, R3", 0x00000001, 0xFFFFFFFF, 0x00000002},
      {"AND R1, R2, R3", 0xFF00FF00, 0x0FF00FF0, 0x0F000F00},
      {"AND R1, R2, 0xFFFF", 0x12345678, 0, 0x00005678},
      {"ANN R1, R2, R3", 0xFF00FF00, 0x0FF00FF0, 0xF000F000},
      {"ANN R1, R2, 0xFFFFFFF0", 0x12345678, 0, 0x00000008},
      {"IOR R1, R2, R3", 0xF0000000, 0x0000000F, 0xF000000F},
      {"XOR R1, R2, R3", 0xFFFF0000, 0xFF00FF00, 0x00FFFF00},
      {"XOR R1, R2, R3", 0x5A5A5A5A, 0x5A5A5A5A, 0},
      // u has no effect on these operations
      {"LSL.U R1, R2, R3", 1, 1, 2},
      {"XOR.U R1, R2, R3", 6, 3, 5},
  });
}

// After a subtraction C is a borrow: 0 - 1 sets it and 7 - 7 clears it. In these rows C equals a
// comparison of the result with the first operand: set when a sum is below it or a difference
// above it. That decides the row 5 + 0xFFFFFFFF with carry in, whose result is 5 again: 5 is not
// below 5, so C is expected clear. V is set when the signed result does not fit, as in 0x7FFFFFFF
// + 1.
TEST(RegisterFormat, AddAndSubtractFlags) {
  Flags carry{false, false, true, false};
  run_register_cases({
      {"ADD R1, R2, R3", 0xFFFFFFFF, 1, 0, {}, true, false},
      {"ADD R1, R2, R3", 0x7FFFFFFF, 1, 0x80000000, {}, false, true},
      {"ADD R1, R2, R3", 0x80000000, 0x80000000, 0, {}, true, true},
      {"ADD R1, R2, R3", 2, 3, 5, carry, false, false},  // no carry in without u
      {"ADD.U R1, R2, R3", 2, 3, 6, carry, false, false},
      {"ADD.U R1, R2, R3", 2, 3, 5, {}, false, false},
      {"ADD.U R1, R2, R3", 5, 0xFFFFFFFF, 5, carry, false, false},
      {"ADD.U R1, R2, R3", 0x7FFFFFFF, 0, 0x80000000, carry, false, true},
      {"ADD.U R1, R2, R3", 0xFFFFFFFF, 0, 0, carry, true, false},
      {"ADD.U R1, R2, 1", 0xFFFFFFFE, 0, 0, carry, true, false},
      {"SUB R1, R2, R3", 0, 1, 0xFFFFFFFF, {}, true, false},
      {"SUB R1, R2, R3", 0x80000000, 1, 0x7FFFFFFF, {}, false, true},
      {"SUB R1, R2, R3", 7, 7, 0, carry, false, false},
      {"SUB R1, R2, R3", 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, {}, true, true},
      {"SUB R1, R2, 1", 5, 0, 4, {}, false, false},
      {"SUB.U R1, R2, R3", 5, 5, 0xFFFFFFFF, carry, true, false},
      {"SUB.U R1, R2, R3", 5, 5, 0, {}, false, false},
      {"SUB.U R1, R2, R3", 5, 0xFFFFFFFF, 5, carry, false, false},
      {"SUB.U R1, R2, R3", 0x80000000, 0, 0x7FFFFFFF, carry, false, true},
  });
}

// The last column is H, which receives the upper 32 bits of the product. The signed and unsigned
// forms share the lower half and differ there: 0xFFFFFFFF times 2 is -2 signed, so H is
// 0xFFFFFFFF, but 0x1FFFFFFFE unsigned, so H is 1. For 123456789 times 1000, H is 28 because 28
// times 2 to the 32nd fits into 123456789000. The empty columns in between demand that C and V
// stay as they were.
TEST(RegisterFormat, Multiply) {
  run_register_cases({
      {"MUL R1, R2, R3", 0xFFFFFFFF, 2, 0xFFFFFFFE, {}, {}, {}, 0xFFFFFFFF},
      {"MUL.U R1, R2, R3", 0xFFFFFFFF, 2, 0xFFFFFFFE, {}, {}, {}, 1},
      {"MUL R1, R2, R3", 0x80000000, 0x80000000, 0, {}, {}, {}, 0x40000000},
      {"MUL.U R1, R2, R3", 0x80000000, 0x80000000, 0, {}, {}, {}, 0x40000000},
      {"MUL R1, R2, R3", 0x80000000, 0xFFFFFFFF, 0x80000000, {}, {}, {}, 0},
      {"MUL R1, R2, 1000", 123456789, 0, 0xBE991A08, {}, {}, {}, 28},
      {"MUL R1, R2, 0xFFFFFFFF", 7, 0, 0xFFFFFFF9, {}, {}, {}, 0xFFFFFFFF},
      {"MUL.U R1, R2, R3", 0xFFFFFFFF, 0xFFFFFFFF, 1, {}, {}, {}, 0xFFFFFFFE},
  });
}

TEST(RegisterFormat, Divide) {
  // Builds a row whose remainder goes into the H column, since a division leaves its quotient in
  // R1 and its remainder in H. The flags start clear, and C and V must stay so.
  auto d = [](const char *src, uint32_t b, uint32_t c, uint32_t q, uint32_t r) {
    return RegisterCase{src, b, c, q, {}, {}, {}, r};
  };
  // Signed division rounds toward minus infinity, which keeps the remainder from going negative
  // for a positive divisor: -100 / 7 is -15 remainder 5, not -14 remainder -2 as in C. The .U form
  // reads the same kind of bits as unsigned, so 0xFFFFFF9C / 7 gives 0x24924916 remainder 2.
  // Replacing the implementation with the host's division operator alone would fail these rows.
  run_register_cases({
      d("DIV R1, R2, R3", 100, 7, 14, 2),
      d("DIV R1, R2, R3", static_cast<uint32_t>(-100), 7, 0xFFFFFFF1, 5),
      d("DIV R1, R2, R3", static_cast<uint32_t>(-98), 7, 0xFFFFFFF2, 0),
      d("DIV R1, R2, R3", 0x80000000, 1, 0x80000000, 0),
      d("DIV R1, R2, R3", 0x80000000, 3, 0xD5555555, 1),
      d("DIV R1, R2, R3", 0x80000000, 0x7FFFFFFF, 0xFFFFFFFE, 0x7FFFFFFE),
      d("DIV R1, R2, 7", 100, 0, 14, 2),
      d("DIV.U R1, R2, R3", 0xFFFFFF9C, 7, 0x24924916, 2),
      d("DIV.U R1, R2, R3", 0xFFFFFFFF, 1, 0xFFFFFFFF, 0),
      // divisor 0: no trap, the long division's results
      d("DIV R1, R2, R3", 7, 0, 0xFFFFFFFF, 7),
      d("DIV R1, R2, R3", 0xFFFFFFF9, 0, 0, 0xFFFFFFF9),
      d("DIV.U R1, R2, R3", 0xFFFFFFF9, 0, 0xFFFFFFFE, 0xFFFFFFF9),
      d("DIV R1, R2, R3", 0, 0, 0xFFFFFFFF, 0),
      d("DIV.U R1, R2, R3", 0, 0, 0xFFFFFFFF, 0),
      // divisors with bit 31 set
      d("DIV R1, R2, R3", 7, 0xFFFFFFFE, 0xFFFFFFFF, 5),
      d("DIV R1, R2, R3", 0xF0000000, 0x80000000, 0xFFFFFFFF, 0x70000000),
      d("DIV R1, R2, R3", 0x80000000, 0x80000000, 0xFFFFFFFF, 0),
      d("DIV.U R1, R2, R3", 0xF0000000, 0x80000000, 1, 0x70000000),
      d("DIV.U R1, R2, R3", 0x80000000, 0x80000000, 1, 0),
      d("DIV.U R1, R2, R3", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFC, 0xFFFFFFFB),
      d("DIV R1, R2, 0xFFFFFFFF", 7, 0, 0xFFFFFFFD, 4),
  });
}

// The fast path for positive divisors must give exactly what the long division gives.
TEST(RegisterFormat, DivideFastPathAgreesWithLongDivision) {
  // One machine serves all input pairs. The two instructions divide the same R2 by the same R3,
  // signed into R1 and unsigned into R4, so every pair exercises both forms; neither writes its
  // operands.
  Machine m;
  std::vector<uint32_t> words = m.load("DIV R1, R2, R3\nDIV.U R4, R2, R3\n");
  // The seed is fixed, so a failing pair turns up again in the next run.
  std::mt19937 rng(20240601);
  // The dividends sit on both sides of the sign change, where signed and unsigned division part
  // ways. The divisors end at 0x7FFFFFFF because only divisors that are positive as signed numbers
  // belong to the path under test. The two lists are crossed, giving 56 pairs before the random
  // ones.
  std::vector<uint32_t> dividends = {0, 1, 6, 7, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
  std::vector<uint32_t> divisors = {1, 2, 3, 7, 0x10000, 0x7FFFFFFE, 0x7FFFFFFF};
  std::vector<std::pair<uint32_t, uint32_t>> inputs;
  for (uint32_t x : dividends)
    for (uint32_t y : divisors) inputs.emplace_back(x, y);
  for (int i = 0; i < 20000; i++) {
    uint32_t x = rng();
    // Clearing bit 31 keeps the random divisor positive, and the zero that can remain, above all
    // after the cut to eight bits, becomes 1 below. Dividing by 0 has its own expected results in
    // the Divide test.
    uint32_t y = rng() & 0x7FFFFFFF;
    if (i % 4 == 0) y &= 0xFF;  // small divisors leave large quotients
    if (y == 0) y = 1;
    inputs.emplace_back(x, y);
  }
  // Counts mismatching pairs so that the loop can stop after ten. A wrong fast path could
  // otherwise print thousands of near-identical messages.
  int failures = 0;
  for (auto [x, y] : inputs) {
    RISC_CpuState s = m.state();
    // The previous pair left PC at 2, behind the two instructions, so it has to go back to 0 for
    // each pair.
    s.PC = 0;
    s.R[2] = x;
    s.R[3] = y;
    m.set_state(s);
    m.run(1);
    // H must be read between the two steps, because the DIV.U that follows overwrites it with its
    // own remainder.
    uint32_t signed_h = m.state().H;
    m.run(1);
    RISC_CpuState got = m.state();
    // The expected values come from calling idiv directly, with true for signed and false for
    // unsigned. The word struct is needed because the function and its result type share a name,
    // and without it the name means the function.
    struct idiv want_s = idiv(x, y, true), want_u = idiv(x, y, false);
    if (got.R[1] != want_s.quot || signed_h != want_s.rem || got.R[4] != want_u.quot || got.H != want_u.rem) {
      ADD_FAILURE() << rasm::disassemble(words[0], 0) << " / " << rasm::disassemble(words[1], 4)
                    << " with b=" << hex(x) << " c=" << hex(y) << ": expected " << hex(want_s.quot) << " r "
                    << hex(want_s.rem) << " / " << hex(want_u.quot) << " r " << hex(want_u.rem) << ", got "
                    << hex(got.R[1]) << " r " << hex(signed_h) << " / " << hex(got.R[4]) << " r "
                    << hex(got.H);
      if (++failures == 10) break;
    }
  }
}

// The floating-point instructions hand their operands and variant bits to the FPU.
TEST(RegisterFormat, FloatingPointDispatch) {
  // These are the single-precision encodings of 1.0, 3.0 and 0.5.
  const uint32_t one = 0x3F800000, three = 0x40400000, half = 0x3F000000;
  struct FpCase {
    const char *src;
    uint32_t b, c, want;
  };
  // The expected values are calls into the FPU functions themselves, so the rows test which
  // function an instruction reaches and with which arguments, not the arithmetic. FSB is expected
  // to be an addition with the sign bit of the second operand flipped. The .U and .V variants map
  // to the third and fourth argument of fp_add, and an immediate arrives as raw bits, not
  // converted to a float.
  std::vector<FpCase> cases = {
      {"FAD R1, R2, R3", one, three, fp_add(one, three, false, false)},
      {"FSB R1, R2, R3", one, three, fp_add(one, three ^ 0x80000000, false, false)},
      {"FAD.U R1, R2, R3", 12345, 0x4B000000, fp_add(12345, 0x4B000000, true, false)},
      {"FAD.V R1, R2, R3", 0x40F00000, 0x4B000000, fp_add(0x40F00000, 0x4B000000, false, true)},
      {"FSB.UV R1, R2, R3", 7, 0x4B000000, fp_add(7, 0x4B000000 ^ 0x80000000, true, true)},
      {"FAD R1, R2, 0x4000", 0x40000000, 0, fp_add(0x40000000, 0x4000, false, false)},
      {"FML R1, R2, R3", three, half, fp_mul(three, half)},
      {"FML R1, R2, R3", three, 0xBF800000, fp_mul(three, 0xBF800000)},
      {"FDV R1, R2, R3", one, three, fp_div(one, three)},
      {"FDV R1, R2, R3", 0, three, fp_div(0, three)},
  };
  std::vector<RegisterCase> rows;
  // Leaving the optional columns empty makes the runner demand that C, V and H stay unchanged,
  // while Z and N follow the bits of the result.
  for (const FpCase &t : cases) rows.push_back({t.src, t.b, t.c, t.want});
  EXPECT_EQ(fp_add(one, three, false, false), 0x40800000u);  // the table above computes real sums
  run_register_cases(rows);
}

// ---------------------------------------------------------------------------
// Memory format

TEST(MemoryFormat, LoadsAndStores) {
  struct MemCase {
    const char *src;  // R1 is loaded or stored, R2 is the base
    uint32_t base;
    uint32_t r1;    // R1 before
    uint32_t at;    // word address examined after the step
    uint32_t want;  // R1 after a load, the word at `at` after a store
    Flags in = {};
  };
  // The eight bytes are all different, so a wrong lane shows in the result. Lane 0 is the lowest
  // byte: a byte load from 0x1000 gives 0x44 and one from 0x1003 gives 0x11.
  const uint32_t w1000 = 0x11223344, w1004 = 0x80A0C0E0;
  // The offset is signed, from -0x80000 to 0x7FFFF, and the address wraps at 32 bits: 0xFFF81001 +
  // 0x7FFFF comes out at 0x1000. Word accesses drop the low two address bits, so offset 3 reads
  // the word at offset 0 and a store at 0x100B lands at 0x1008. A byte store replaces one lane and
  // keeps the others: 0xAB in lane 2 turns 0x11223344 into 0x11AB3344.
  std::vector<MemCase> cases = {
      {"LDW R1, R2, 0", 0x1000, 0, 0, w1000},
      {"LDW R1, R2, 3", 0x1000, 0, 0, w1000},
      {"LDW R1, R2, -1", 0x1004, 0, 0, w1000},
      {"LDW R1, R2, 4", 0x1000, 0, 0, w1004},
      {"LDW R1, R2, -0x80000", 0x81000, 0, 0, w1000},
      {"LDW R1, R2, 0x7FFFF", 0xFFF81001, 0, 0, w1000},
      {"LDW R1, R2, 0x1001", 0xFFFFFFFF, 0, 0, w1000},
      {"LDB R1, R2, 0", 0x1000, 0, 0, 0x44},
      {"LDB R1, R2, 1", 0x1000, 0, 0, 0x33},
      {"LDB R1, R2, 3", 0x1000, 0, 0, 0x11},
      {"LDB R1, R2, 7", 0x1000, 0, 0, 0x80},
      {"LDB R1, R2, -4", 0x1004, 0, 0, 0x44},
      {"STW R1, R2, 8", 0x1000, 0xCAFEF00D, 0x1008, 0xCAFEF00D},
      {"STW R1, R2, 11", 0x1000, 0xCAFEF00D, 0x1008, 0xCAFEF00D},
      {"STW R1, R2, -8", 0x1010, 0xCAFEF00D, 0x1008, 0xCAFEF00D},
      {"STB R1, R2, 2", 0x1000, 0x123456AB, 0x1000, 0x11AB3344},
      {"STB R1, R2, 0", 0x1000, 0xFFFFFF00, 0x1000, 0x11223300},
      {"STB R1, R2, 7", 0x1000, 0x00000055, 0x1004, 0x55A0C0E0},
      {"STB R1, R2, -1", 0x1001, 0x000000EE, 0x1000, 0x112233EE},
  };
  for (const MemCase &t : cases) {
    Machine m;
    std::vector<uint32_t> words = m.load(t.src);
    // The data words lie well away from word 0, where load() has put the instruction. They are
    // written before the step and, since each row has its own machine, start from the same values
    // each time.
    m.ram()[0x1000 / 4] = w1000;
    m.ram()[0x1004 / 4] = w1004;
    Flags in{true, true, true, true};  // a store leaves these; a load sets Z and N
    m.set_flags(in);
    m.set_reg(1, t.r1);
    m.set_reg(2, t.base);
    m.run(1);
    RISC_CpuState got = m.state();
    std::string label = rasm::disassemble(words[0], 0) + " with R1=" + hex(t.r1) + " R2=" + hex(t.base);
    // The mnemonic decides which set of checks applies, so a row must start with LD or ST. For a
    // load, the column named at is not looked at.
    bool is_load = std::string(t.src).substr(0, 2) == "LD";
    if (is_load) {
      EXPECT_EQ(got.R[1], t.want) << label << ": expected " << hex(t.want) << ", got " << hex(got.R[1]);
      EXPECT_EQ(flags_text(got.Z, got.N, got.C, got.V), flags_text(t.want == 0, t.want >> 31, true, true))
          << label;
    } else {
      uint32_t word = m.ram()[t.at / 4];
      EXPECT_EQ(word, t.want) << label << ": word at " << hex(t.at) << " expected " << hex(t.want) << ", got "
                              << hex(word);
      EXPECT_EQ(flags_text(got.Z, got.N, got.C, got.V), flags_text(true, true, true, true)) << label;
      // A store must not change the register it stores, which is also the destination register of
      // a load.
      EXPECT_EQ(got.R[1], t.r1) << label;
    }
    // The base register is never written back, whatever the offset.
    EXPECT_EQ(got.R[2], t.base) << label;
    EXPECT_EQ(got.PC, 1u) << label;
  }
}

// N starts set and Z clear, so the first load, of 0x8000, has to clear N actively. R2 is never set
// here: the offsets act as absolute addresses because a new machine's registers are 0. The byte at
// 0x2001 is lane 1 of that word, hence 0x80.
TEST(MemoryFormat, LoadOfZeroSetsZ) {
  Machine m;
  m.load("LDW R1, R2, 0x2000\nLDB R3, R2, 0x2001\n");
  m.ram()[0x2000 / 4] = 0x00008000;
  m.set_flags({false, true, false, false});
  m.run(1);
  EXPECT_FALSE(m.state().Z);
  EXPECT_FALSE(m.state().N);
  m.run(1);
  EXPECT_EQ(m.reg(3), 0x80u);
  m.ram()[0x2000 / 4] = 0;
  // The second load() overwrites word 0 and moves PC back to it, while R2 stays 0. The register
  // held 0x80 from before, and the byte it reads now is 0, so Z must become set.
  m.load("LDB R3, R2, 0x2001\n");
  m.run(1);
  EXPECT_TRUE(m.state().Z);
}

// R0 is 0, so a negative offset wraps to the top of the address space: -60 is 0xFFFFFFC4 and -36
// is 0xFFFFFFDC. The three keyboard loads belong together: the one at -35 must return 0 and take
// nothing from the queue, or the last load would find it empty instead of returning 0xF0.
TEST(MemoryFormat, AccessesAboveRamReachTheRegisters) {
  Machine m;
  FakeClipboard clip;
  FakeLED leds;
  risc_set_clipboard(m.get(), &clip);
  risc_set_leds(m.get(), &leds);
  risc_set_switches(m.get(), 0x1234);
  uint8_t keys[] = {0x1C, 0xF0};
  risc_keyboard_input(m.get(), keys, 2);
  m.load(R"(
        LDW  R1, R0, -60      ; switches
        STW  R2, R0, -60      ; LEDs
        STB  R2, R0, -24      ; clipboard control gets the byte alone
        LDB  R3, R0, -36      ; one keyboard byte
        LDB  R4, R0, -35      ; not a register: nothing removed
        LDW  R5, R0, -36
  )");
  m.set_reg(2, 0xFFFFFFFF);
  // Six steps are exactly the six instructions; a seventh would run on into the zeroed RAM behind
  // them.
  m.run(6);
  EXPECT_EQ(m.reg(1), 0x1234u);
  EXPECT_EQ(leds.written(), std::vector<uint32_t>{0xFFFFFFFF});
  EXPECT_EQ(clip.values(support::CLIPBOARD_WRITE_CONTROL), std::vector<uint32_t>{0x000000FF});
  EXPECT_EQ(m.reg(3), 0x1Cu);
  EXPECT_EQ(m.reg(4), 0u);
  EXPECT_EQ(m.reg(5), 0xF0u);
}

// ---------------------------------------------------------------------------
// Branch format

TEST(BranchFormat, ConditionsOverAllFlagStates) {
  // Restates a condition as plain C++ over the flags, which is then compared with what the machine
  // does. The name is pasted behind B or BL to form the mnemonic, so the empty name is the
  // unconditional branch.
  struct Cond {
    const char *name;
    std::function<bool(Flags)> taken;
  };
  // The unsigned conditions follow from C being a borrow: after a subtraction, C or Z means lower
  // or same. The signed ones compare N with V, because an overflow inverts the sign of the result.
  std::vector<Cond> conds = {
      {"MI", [](Flags f) { return f.N; }},
      {"PL", [](Flags f) { return !f.N; }},
      {"EQ", [](Flags f) { return f.Z; }},
      {"NE", [](Flags f) { return !f.Z; }},
      {"CS", [](Flags f) { return f.C; }},
      {"CC", [](Flags f) { return !f.C; }},
      {"VS", [](Flags f) { return f.V; }},
      {"VC", [](Flags f) { return !f.V; }},
      {"LS", [](Flags f) { return f.C || f.Z; }},
      {"HI", [](Flags f) { return !f.C && !f.Z; }},
      {"LT", [](Flags f) { return f.N != f.V; }},
      {"GE", [](Flags f) { return f.N == f.V; }},
      {"LE", [](Flags f) { return f.N != f.V || f.Z; }},
      {"GT", [](Flags f) { return f.N == f.V && !f.Z; }},
      {"", [](Flags) { return true; }},
      {"NV", [](Flags) { return false; }},
  };
  for (const Cond &cond : conds) {
    for (int bits = 0; bits < 16; bits++) {
      // Bit 0 of the counter is Z, bit 1 N, bit 2 C and bit 3 V, so 0 to 15 covers every
      // combination, including Z and N set together, which no single result can produce.
      Flags f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
      for (bool link : {false, true}) {
        Machine m;
        // The program sits at 0x100 and the target at 0x400, so a taken branch ends at word 0x100
        // and an untaken one at word 0x41. The two outcomes cannot be confused.
        std::string src = std::string(link ? "BL" : "B") + cond.name + " 0x400\n";
        std::vector<uint32_t> words = m.load(src, 0x100);
        m.set_flags(f);
        // A marker in the link register: an untaken BL must leave it, and so must a plain B. Only
        // a taken BL replaces it, with 0x104, the byte address of the next instruction.
        m.set_reg(15, 0xABCDEF01);
        m.run(1);
        RISC_CpuState got = m.state();
        bool want = cond.taken(f);
        std::string label = rasm::disassemble(words[0], 0x100) + " with " + flags_text(f.Z, f.N, f.C, f.V);
        EXPECT_EQ(got.PC, want ? 0x400u / 4 : 0x104u / 4) << label << (want ? ": not taken" : ": taken");
        uint32_t want_r15 = want && link ? 0x104 : 0xABCDEF01;
        EXPECT_EQ(got.R[15], want_r15)
            << label << ": R15 expected " << hex(want_r15) << ", got " << hex(got.R[15]);
        // Writing the link sets Z and N as other register writes do. The value here is 0x104,
        // neither zero nor negative, so both flags must end up clear. In the other three cases all
        // four flags keep their values, and C and V do so always.
        bool link_written = want && link;
        EXPECT_EQ(flags_text(got.Z, got.N, got.C, got.V),
                  flags_text(link_written ? false : f.Z, link_written ? false : f.N, f.C, f.V))
            << label;
      }
    }
  }
}

TEST(BranchFormat, TargetsAndLink) {
  // The expected link value can be 0 for "not written" because R15 is 0 in a new machine.
  struct BranchCase {
    const char *src;  // assembled at 0x100
    uint32_t r3;
    uint32_t want_pc;   // byte address of the next instruction
    uint32_t want_r15;  // 0 when not written
  };
  // An offset counts words from the instruction after the branch. From 0x100, offset 0 is
  // therefore 0x104 and -1 is the branch itself, and the largest, 0x7FFFFF, reaches 0x104 + 4 *
  // 0x7FFFFF = 0x2000100.
  std::vector<BranchCase> cases = {
      {"B R3", 0x2000, 0x2000, 0},      {"B R3", 0x2003, 0x2000, 0},  // the low two bits are dropped
      {"BL R3", 0x2000, 0x2000, 0x104}, {"BL R15", 0, 0x104, 0x104},  // R15 is read after the link is written
      {"B 0x100", 0, 0x100, 0},                                       // offset -1: to itself
      {"B 0x104", 0, 0x104, 0},         {"BL 0x40", 0, 0x40, 0x104},
      {"B 0x2000100", 0, 0x2000100, 0},  // the largest forward offset
  };
  for (const BranchCase &t : cases) {
    Machine m;
    std::vector<uint32_t> words = m.load(t.src, 0x100);
    m.set_reg(3, t.r3);
    // One step only sets PC and does not fetch from it. This is why a target far beyond the 1 MiB
    // of RAM can be checked without the machine resetting.
    m.run(1);
    std::string label = rasm::disassemble(words[0], 0x100) + " with R3=" + hex(t.r3);
    EXPECT_EQ(m.pc() * 4, t.want_pc) << label << ": expected " << hex(t.want_pc) << ", got "
                                     << hex(m.pc() * 4);
    EXPECT_EQ(m.reg(15), t.want_r15) << label;
  }
}

TEST(BranchFormat, CallAndReturnThroughR15) {
  Machine m;
  m.load(R"(
        MOV  R1, 0
        BL   sub
        BL   sub
        B    .
  sub:  ADD  R1, R1, 1
        B    R15
  )");
  // Seven steps: the MOV, then BL, ADD and the return twice over. PC then stands at word 3, the
  // branch to itself, and R15 still holds 12, the byte address behind the second BL, because
  // returning does not clear it.
  m.run(7);
  EXPECT_EQ(m.reg(1), 2u);
  EXPECT_EQ(m.pc(), 3u);
  EXPECT_EQ(m.reg(15), 12u);
}

// ---------------------------------------------------------------------------
// Run loop

TEST(RunLoop, BudgetCountsSteps) {
  Machine m;
  m.load(R"(
  loop: ADD R1, R1, 1
        B   loop
  )");
  // A run of 0 steps executes nothing but still refills the idle budget to 20. Other tests use
  // this to start from a known value.
  m.run(0);
  EXPECT_EQ(m.reg(1), 0u);
  EXPECT_EQ(risc_get_state(m.get()).progress, 20u);
  m.run(-5);
  EXPECT_EQ(m.reg(1), 0u);
  m.run(1);
  EXPECT_EQ(m.reg(1), 1u);
  EXPECT_EQ(m.pc(), 1u);
  // The machine stands on the branch at word 1, so the 1001 steps are that branch and 500 full
  // passes of ADD and B. R1 goes from 1 to 501 and PC ends at the top of the loop.
  m.run(1001);
  EXPECT_EQ(m.reg(1), 501u);
  EXPECT_EQ(m.pc(), 0u);
}

// A run ends early once the guest has read the timer, or the mouse word while no key waits, twenty
// times. Each loop adds 1 to R2 per pass, so R2 tells how far it came.
TEST(RunLoop, IdleReadsEndTheRun) {
  struct IdleCase {
    const char *src;
    int want_reads;  // loop iterations before the run ends; 0 = the whole budget runs
    // Optional preparation of the machine; an empty function is skipped. The one row that uses it
    // queues a key that the guest never takes out, so the same mouse read as in the second row no
    // longer counts as idle.
    std::function<void(RISC *)> setup = {};
  };
  std::vector<IdleCase> cases = {
      {"loop: LDW R1, R0, -64\n ADD R2, R2, 1\n B loop\n", 20},
      {"loop: LDW R1, R0, -40\n ADD R2, R2, 1\n B loop\n", 20},
      {"loop: LDB R1, R0, -64\n ADD R2, R2, 1\n B loop\n", 20},
      {"loop: LDW R1, R0, -40\n ADD R2, R2, 1\n B loop\n", 0,
       [](RISC *r) {
         uint8_t key = 0x1C;
         risc_keyboard_input(r, &key, 1);
       }},
      {"loop: LDW R1, R0, -52\n ADD R2, R2, 1\n B loop\n", 0},  // serial status
      {"loop: LDW R1, R0, -48\n ADD R2, R2, 1\n B loop\n", 0},  // SPI data
      {"loop: LDW R1, R0, -44\n ADD R2, R2, 1\n B loop\n", 0},  // SPI status
      {"loop: LDW R1, R0, -36\n ADD R2, R2, 1\n B loop\n", 0},  // keyboard data
      {"loop: LDW R1, R0, -20\n ADD R2, R2, 1\n B loop\n", 0},  // clipboard data
  };
  for (const IdleCase &t : cases) {
    Machine m;
    if (t.setup) t.setup(m.get());
    m.load(t.src);
    // 3000 steps are 1000 passes of the three-instruction loop, which is the R2 expected from rows
    // that must not stop early.
    m.run(3000);
    std::string label = std::string(t.src);
    if (t.want_reads > 0) {
      // The step with the twentieth read completes, then the run ends.
      EXPECT_EQ(m.reg(2), static_cast<uint32_t>(t.want_reads - 1)) << label;
      EXPECT_EQ(m.pc(), 1u) << label;
      EXPECT_EQ(risc_get_state(m.get()).progress, 0u) << label;
    } else {
      EXPECT_EQ(m.reg(2), 1000u) << label;
      EXPECT_EQ(risc_get_state(m.get()).progress, 20u) << label;
    }
  }
  // Every run starts with a fresh budget.
  Machine m;
  m.load("loop: LDW R1, R0, -64\n ADD R2, R2, 1\n B loop\n");
  m.run(3000);
  // The second run resumes at the ADD where the first one stopped, which makes 20. Its own twenty
  // reads allow 19 more additions before it ends, giving 39. A budget carried over from the first
  // run would end it sooner.
  m.run(3000);
  EXPECT_EQ(m.reg(2), 39u);
}

TEST(RunLoop, BranchIntoTheVoidResets) {
  Machine m;
  m.load(R"(
        MOV.U R1, 0x20        ; byte address 0x200000, beyond 1 MiB
        B     R1
  )");
  // R7 and C are witnesses that the reset behind the void only moves PC. C is a usable witness
  // because a move leaves it alone, unlike Z and N.
  m.set_reg(7, 0x77);
  m.set_flags({true, false, true, false});
  testing::internal::CaptureStderr();
  // The steps are the move, the branch and the fetch at 0x200000. The branch itself succeeds; the
  // message and the reset belong to the step that tries to fetch there.
  m.run(3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Branched into the void (PC=0x00080000), resetting...\n");
  RISC_CpuState s = m.state();
  EXPECT_EQ(s.PC, 0x3FFFFE00u);  // the void step counted: ROM word 0 has not run
  EXPECT_EQ(s.R[7], 0x77u);
  EXPECT_EQ(s.R[1], 0x200000u);
  EXPECT_TRUE(s.C);
  m.run(1);  // ROM word 0 branches to word 338
  EXPECT_EQ(m.pc(), 0x3FFFFE00u + 338);
}

// A guest that branches into the void over and over gets the message at most
// five times a second of the host's clock, then one line with the count of
// the ones left out, once that second is over.
TEST(RunLoop, TheVoidMessageIsRateLimited) {
  // Builds the exact line expected for a PC, given as a word index. Each call below uses its own
  // PC, so the comparison also shows which of the messages were kept.
  auto message = [](uint32_t pc) {
    char buf[64];
    snprintf(buf, sizeof buf, "Branched into the void (PC=0x%08X), resetting...\n", pc);
    return std::string(buf);
  };
  // Puts PC outside memory and takes one step, which makes exactly one void event whatever the
  // machine did before.
  auto into_void = [](Machine &m, uint32_t pc) {
    RISC_CpuState s = m.state();
    s.PC = pc;
    m.set_state(s);
    m.run(1);
  };
  // The second start is 512 ms before the 32-bit clock wraps, so the 999 ms and 1000 ms marks lie
  // beyond the wrap. Comparing clock values directly, instead of their difference, would fail
  // there.
  const uint32_t starts[] = {0, 0xFFFFFE00};  // also across the wrap of the clock
  for (uint32_t t0 : starts) {
    SCOPED_TRACE("clock at " + hex(t0));
    Machine m;
    risc_set_time(m.get(), t0);
    testing::internal::CaptureStderr();
    // Of these twelve events the first five are printed and seven are held back. The one at 999 ms
    // is still inside the same second and makes it eight.
    for (uint32_t i = 0; i < 12; i++) into_void(m, 0x40000000 + i);
    risc_set_time(m.get(), t0 + 999);
    into_void(m, 0x50000000);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want;
    for (uint32_t i = 0; i < 5; i++) want += message(0x40000000 + i);
    EXPECT_EQ(err, want);

    testing::internal::CaptureStderr();
    // Advancing the clock is enough to print the count; no further void event is needed.
    risc_set_time(m.get(), t0 + 1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "... repeated 8 times\n") << "when the second is over";
    testing::internal::CaptureStderr();
    into_void(m, 0x60000000);
    risc_set_time(m.get(), t0 + 5000);
    into_void(m, 0x60000001);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message(0x60000000) + message(0x60000001))
        << "a second with no more than five has no count";
  }
  // A count still open when the machine goes is printed then.
  testing::internal::CaptureStderr();
  {
    // The inner block matters: the machine must be destroyed while stderr is still being captured.
    // Six events leave one held back, which also checks the singular "1 time".
    Machine m;
    for (uint32_t i = 0; i < 6; i++) into_void(m, 0x40000000);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), [&] {
    std::string s;
    for (int i = 0; i < 5; i++) s += message(0x40000000);
    return s + "... repeated 1 time\n";
  }());
}

TEST(RunLoop, FetchOutsideRamAndRom) {
  // PC values here are word indexes: the 1 MiB of RAM covers 0 to 0x3FFFF and the ROM 0x3FFFFE00
  // to 0x3FFFFFFF. The rows take both sides of the edges. A step on the last valid word succeeds
  // and leaves PC one past it, and only the following fetch counts as void.
  struct FetchCase {
    uint32_t pc;
    bool void_message;
    uint32_t want_pc;
  };
  std::vector<FetchCase> cases = {
      {0x3FFFFFFF, false, 0x40000000},  // ROM word 511 (0) runs; the next fetch is void
      {0x40000000, true, 0x3FFFFE00},  {0xFFFFFFFF, true, 0x3FFFFE00},
      {0x00040000, true, 0x3FFFFE00},  // first word beyond 1 MiB
      {0x3FFFFDFF, true, 0x3FFFFE00},  // just below the ROM
      {0x0003FFFF, false, 0x00040000},
  };
  for (const FetchCase &t : cases) {
    Machine m;
    RISC_CpuState s = m.state();
    s.PC = t.pc;
    m.set_state(s);
    testing::internal::CaptureStderr();
    m.run(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!err.empty(), t.void_message) << "PC " << hex(t.pc) << ": " << err;
    EXPECT_EQ(m.pc(), t.want_pc) << "PC " << hex(t.pc);
  }
}

// A long run must end exactly where the same number of single steps ends,
// through branches, calls, the ROM, the end of RAM and the void.
TEST(RunLoop, OneRunEqualsSingleSteps) {
  // Each program must not depend on the idle stop, which would end a long run early while single
  // steps get a fresh idle budget each time. Hence the calls read the switches, not the timer.
  struct Program {
    const char *name;
    const char *src;  // assembled at 0 and started there; empty: the boot ROM from reset
  };
  std::vector<Program> programs = {
      {"loop with calls", R"(
        MOV   R1, 0
  loop: BL    sub
        ADD   R1, R1, 1
        SUB   R6, R1, 7
        BLT   loop
        MOV   R2, 0x40
        B     R2
  sub:  LDW   R3, R0, -60      ; switches: not an idle read
        B     R15
        .org  0x40
        ADD   R4, R4, 1
        MOV   R1, 0
        B     loop
      )"},
      {"into the void and the ROM", R"(
        ADD   R5, R5, 1
        MOV.U R1, 0x20
        B     R1
      )"},
      {"the boot ROM with no card", ""},
      {"off the end of RAM", R"(
        LI    R1, 0xFFFFC          ; the last word of RAM
        LDW   R2, R0, last
        STW   R2, R1, 0
        B     R1
  last: ADD   R7, R7, 1
      )"},
  };
  for (const Program &p : programs) {
    // The budgets include small odd numbers, so that a run ends in the middle of loops, calls and
    // branches and not only at convenient places.
    for (int budget : {1, 2, 3, 5, 8, 13, 100, 1000, 5000}) {
      Machine one, many;
      for (Machine *m : {&one, &many}) {
        if (*p.src) m->load(p.src);
        // Both machines get the same switch value, since the loop program and possibly the ROM
        // read it. Any difference in the outside inputs would show up as a false mismatch.
        risc_set_switches(m->get(), 3);
      }
      testing::internal::CaptureStderr();
      // A branch into the void ends a run; the rest of the budget goes on from the ROM.
      for (int left = budget; left > 0;) {
        // A run also ends at a void fetch, so the first machine needs another call for what is
        // left. The void step is included in executed, just as it costs the second machine one of
        // its single steps. Any other reason leaves the loop.
        RISC_RunResult r = one.run(left);
        if (r.reason != RISC_Stop::VOID) break;
        left -= static_cast<int>(r.executed);
      }
      std::string one_err = testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      for (int i = 0; i < budget; i++) many.run(1);
      std::string many_err = testing::internal::GetCapturedStderr();
      RISC_CpuState a = one.state(), b = many.state();
      std::string label = std::string(p.name) + ", " + std::to_string(budget) + " steps";
      EXPECT_EQ(a.PC, b.PC) << label << ": PC " << hex(a.PC) << " after one run, " << hex(b.PC) << " stepped";
      EXPECT_EQ(a.R, b.R) << label;
      EXPECT_EQ(flags_text(a.Z, a.N, a.C, a.V), flags_text(b.Z, b.N, b.C, b.V)) << label;
      EXPECT_EQ(a.H, b.H) << label;
      // The messages are compared as well: the same void events have to be reported with the same
      // PC values, however the steps are cut into runs.
      EXPECT_EQ(one_err, many_err) << label;
      // 0x100000 bytes is the whole RAM of the default layout, program included.
      EXPECT_TRUE(std::equal(one.ram(), one.ram() + 0x100000 / 4, many.ram())) << label;
    }
  }
}

TEST(RunLoop, StoresReachTheNextFetch) {
  Machine m;
  m.load(R"(
        LDW   R1, R0, new
        STW   R1, R0, slot
  slot: MOV   R2, 1
        B     .
  new:  MOV   R2, 2
  )");
  // The third step must execute the word that the second one has just stored at slot, directly
  // behind the store. R2 would be 1 if an engine ran an instruction it had fetched or translated
  // before the store.
  m.run(3);
  EXPECT_EQ(m.reg(2), 2u);
}

TEST(RunLoop, FlagsSurviveARunAndAResetUnchanged) {
  for (int bits = 0; bits < 16; bits++) {
    Flags f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    Machine m;
    m.load("MOV.UV R1, FLAGS\n");
    m.set_flags(f);
    // A run of 0 steps still enters and leaves the run loop, so this catches a flag lost where the
    // engine takes over the state or hands it back.
    m.run(0);
    RISC_CpuState s = m.state();
    EXPECT_EQ(flags_text(s.Z, s.N, s.C, s.V), flags_text(f.Z, f.N, f.C, f.V));
    // Z and N both set is a state only the host can make; the guest still reads it.
    m.run(1);
    // Repeats the layout of the FLAGS word: N, Z, C and V from bit 31 down, above 0xD0. N and Z
    // together give 0xC00000D0, so both bits must be kept separately and not derived from one
    // result value.
    uint32_t want = (f.N ? 0x80000000 : 0) | (f.Z ? 0x40000000 : 0) | (f.C ? 0x20000000 : 0) |
                    (f.V ? 0x10000000 : 0) | 0xD0;
    EXPECT_EQ(m.reg(1), want) << flags_text(f.Z, f.N, f.C, f.V);
  }
  Machine m;
  m.load("MOV R3, 5\n");
  m.run(1);
  // Written by the host before the reset, as a witness that a reset keeps RAM. The registers and
  // flags must survive too; PC is what moves, to the first ROM word.
  m.ram()[100] = 0x1234;
  RISC_CpuState before = m.state();
  risc_reset(m.get());
  RISC_CpuState after = m.state();
  EXPECT_EQ(after.PC, 0x3FFFFE00u);
  EXPECT_EQ(after.R, before.R);
  EXPECT_EQ(flags_text(after.Z, after.N, after.C, after.V),
            flags_text(before.Z, before.N, before.C, before.V));
  EXPECT_EQ(m.ram()[100], 0x1234u);
}

// An LED that asks for the run to end after every store, and a serial line after every status load.
void stopping_led(FakeLED &led) {
  // Answers true for whatever call the LED device receives, so each store to the LEDs ends the run
  // with the storing step.
  led.stop_when = [](const support::DeviceCall &) { return true; };
}
void stopping_serial(FakeSerial &line) {
  // Status loads get 1 and ask for a stop; other serial operations get 0 and do not. That lets a
  // test trigger the request with a load, where the LED does it with a store.
  line.answer = [](uint8_t op) { return op == support::SERIAL_STATUS ? 1u : 0u; };
  line.stop_when = [](const support::DeviceCall &c) { return c.op == support::SERIAL_STATUS; };
}

// JIT is not in this list, so tests that loop over it choose the reference and the threaded engine
// explicitly and say nothing about translated code.
constexpr RISC_Engine ENGINES[] = {RISC_Engine::REFERENCE, RISC_Engine::THREADED};

// Joins the step count and the reason into one string, so that one comparison covers both and a
// failure names the reason in words.
std::string result_text(RISC_RunResult r) {
  return std::to_string(r.executed) + " steps, " + risc_stop_name(r.reason);
}

TEST(RunResult, SaysWhyTheRunEnded) {
  const char *adds = "loop: ADD R1, R1, 1\n B loop\n";
  const char *timer = "loop: LDW R1, R0, -64\n B loop\n";  // the twentieth read is step 39
  const char *to_void = "MOV.U R1, 0x20\n B R1\n";         // step 3 fetches beyond 1 MiB
  const char *leds = "MOV R1, 5\n STW R1, R0, -60\n ADD R2, R2, 1\n B .\n";
  const char *led_byte = "MOV R1, 5\n STB R1, R0, -60\n ADD R2, R2, 1\n B .\n";
  const char *serial = "LDW R1, R0, -52\n ADD R2, R2, 1\n B .\n";
  const char *serial_byte = "LDB R1, R0, -52\n ADD R2, R2, 1\n B .\n";
  const char *spi = "LDW R1, R0, -48\n ADD R2, R2, 1\n B .\n";
  struct Case {
    const char *name, *src;
    int budget;
    RISC_RunResult want;
    uint32_t want_pc;
    RISC_RunResult then;  // the next run with the same budget: a request is taken once
  };
  // When a run's last step coincides with another cause, that cause is reported and not BUDGET, as
  // the rows "at the budget's last step" show. In the idle row, the reads are steps 1, 3 and so
  // on, the twentieth being step 39. The next run starts on the branch, so its reads are steps 2,
  // 4 and so on, and it ends at 40.
  const Case cases[] = {
      {"budget", adds, 10, {10, RISC_Stop::BUDGET}, 0, {10, RISC_Stop::BUDGET}},
      {"no budget", adds, 0, {0, RISC_Stop::BUDGET}, 0, {0, RISC_Stop::BUDGET}},
      {"negative budget", adds, -3, {0, RISC_Stop::BUDGET}, 0, {0, RISC_Stop::BUDGET}},
      {"idle", timer, 1000, {39, RISC_Stop::IDLE}, 1, {40, RISC_Stop::IDLE}},
      {"idle at the budget's last step", timer, 39, {39, RISC_Stop::IDLE}, 1, {39, RISC_Stop::BUDGET}},
      {"a step short of idle", timer, 38, {38, RISC_Stop::BUDGET}, 0, {38, RISC_Stop::BUDGET}},
      {"void", to_void, 10, {3, RISC_Stop::VOID}, 0x3FFFFE00, {10, RISC_Stop::BUDGET}},
      {"void as the last step", to_void, 3, {3, RISC_Stop::VOID}, 0x3FFFFE00, {3, RISC_Stop::BUDGET}},
      {"device, word store", leds, 100, {2, RISC_Stop::REQUESTED}, 2, {100, RISC_Stop::BUDGET}},
      {"device, byte store", led_byte, 100, {2, RISC_Stop::REQUESTED}, 2, {100, RISC_Stop::BUDGET}},
      {"device at the budget's last step", leds, 2, {2, RISC_Stop::REQUESTED}, 2, {2, RISC_Stop::BUDGET}},
      {"device, word load", serial, 100, {1, RISC_Stop::REQUESTED}, 1, {100, RISC_Stop::BUDGET}},
      {"device, byte load", serial_byte, 100, {1, RISC_Stop::REQUESTED}, 1, {100, RISC_Stop::BUDGET}},
      {"host, from a device", spi, 100, {1, RISC_Stop::REQUESTED}, 1, {100, RISC_Stop::BUDGET}},
  };
  for (RISC_Engine engine : ENGINES) {
    for (const Case &t : cases) {
      Machine m;
      risc_set_engine(m.get(), engine);
      FakeLED led;
      stopping_led(led);
      FakeSerial line;
      stopping_serial(line);
      // The host asks from inside a device operation, as a breakpoint on an access would.
      FakeSPI card;
      // The stop is requested while risc_run is on the stack. It must take effect at the end of
      // the current step: the load completes, and the run reports one step.
      card.answer = [&](uint8_t) {
        risc_request_stop(m.get());
        return 0xFFu;
      };
      risc_set_leds(m.get(), &led);
      risc_set_serial(m.get(), &line);
      risc_set_spi(m.get(), 1, &card);
      // Selects SPI slot 1. Without it the guest's read of the SPI data register would find no
      // device, and the card would never ask for the stop.
      risc_store_io(m.get(), 0xFFFFFFD4, 1);
      m.load(t.src);
      std::string label = std::string(risc_engine_name(engine)) + ", " + t.name;
      testing::internal::CaptureStderr();
      RISC_RunResult got = m.run(t.budget);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(result_text(got), result_text(t.want)) << label;
      EXPECT_EQ(m.pc(), t.want_pc) << label;
      // Only a void fetch prints anything, so stderr must be empty for every other reason.
      EXPECT_EQ(!err.empty(), t.want.reason == RISC_Stop::VOID) << label << ": " << err;
      testing::internal::CaptureStderr();
      // Repeating the same budget without touching the machine shows that the request was used up:
      // the run goes on from where the first one stopped.
      EXPECT_EQ(result_text(m.run(t.budget)), result_text(t.then)) << label << ", the next run";
      testing::internal::GetCapturedStderr();
    }
  }
}

TEST(RunResult, HostStopRequests) {
  for (RISC_Engine engine : ENGINES) {
    Machine m;
    risc_set_engine(m.get(), engine);
    m.load("loop: ADD R1, R1, 1\n B loop\n");
    std::string label = risc_engine_name(engine);
    risc_request_stop(m.get());
    // A run without a budget leaves the request for the next one.
    EXPECT_EQ(result_text(m.run(0)), result_text({0, RISC_Stop::BUDGET})) << label;
    // The pending request ends this run before its first step, so 0 steps are executed and R1
    // stays 0. It is consumed by that, and the run after it gets its full 50 steps.
    EXPECT_EQ(result_text(m.run(50)), result_text({0, RISC_Stop::REQUESTED})) << label;
    EXPECT_EQ(m.reg(1), 0u) << label;
    EXPECT_EQ(result_text(m.run(50)), result_text({50, RISC_Stop::BUDGET})) << label;
    // The request is in the state record: it survives a round trip and can be withdrawn.
    risc_request_stop(m.get());
    RISC_State s = risc_get_state(m.get());
    EXPECT_TRUE(s.stop_requested) << label;
    // Clearing the field and writing the record back takes the request away, so the next run is
    // not cut short.
    s.stop_requested = false;
    std::string error;
    ASSERT_TRUE(risc_set_state(m.get(), s, &error)) << error;
    EXPECT_EQ(result_text(m.run(50)), result_text({50, RISC_Stop::BUDGET})) << label;
  }
}

TEST(RunResult, DeviceRequestOutsideARunStopsTheNext) {
  Machine m;
  FakeSerial line;
  stopping_serial(line);
  risc_set_serial(m.get(), &line);
  m.load("loop: ADD R1, R1, 1\n B loop\n");
  // A load made by the host reaches the device like one made by the guest, and the device asks for
  // a stop while no run is active. The request has to wait for the next run, which it then ends at
  // 0 steps.
  EXPECT_EQ(risc_load_io(m.get(), 0xFFFFFFCC), 1u);  // the host reads for the guest
  EXPECT_EQ(result_text(m.run(50)), result_text({0, RISC_Stop::REQUESTED}));
  EXPECT_EQ(result_text(m.run(50)), result_text({50, RISC_Stop::BUDGET}));
}

TEST(Engines, ChosenByTheEnvironment) {
  // The translating engine where this build and host run translated code, else the threaded one.
  const RISC_Engine FASTEST = risc_jit_available() ? RISC_Engine::JIT : RISC_Engine::THREADED;
  const char *saved = getenv("RISC_ENGINE");
  // The text is copied because setenv and unsetenv below may invalidate what getenv returned.
  // Afterwards the pointer only serves to tell "was set" from "was not".
  std::string saved_value = saved != nullptr ? saved : "";
  struct Case {
    const char *value;  // none: unset
    std::optional<RISC_Engine> want;
    const char *want_error;
  };
  // Unset and empty mean the same. Names are matched exactly, so a capital letter makes one
  // unknown. The message quotes the value and lists the valid names.
  const Case cases[] = {
      {nullptr, FASTEST, ""},
      {"", FASTEST, ""},
      {"reference", RISC_Engine::REFERENCE, ""},
      {"threaded", RISC_Engine::THREADED, ""},
      {"jit", RISC_Engine::JIT, ""},
      {"Reference", std::nullopt, "RISC_ENGINE: unknown engine \"Reference\" (reference, threaded, jit)"},
      {"fast", std::nullopt, "RISC_ENGINE: unknown engine \"fast\" (reference, threaded, jit)"},
  };
  for (const Case &t : cases) {
    if (t.value == nullptr) {
      unsetenv("RISC_ENGINE");
    } else {
      setenv("RISC_ENGINE", t.value, 1);
    }
    std::string label = t.value == nullptr ? "unset" : std::string("\"") + t.value + "\"";
    std::string error;
    std::optional<RISC_Engine> got = risc_engine_from_env(&error);
    EXPECT_EQ(got.has_value(), t.want.has_value()) << label;
    // Both sides must hold a value before either is dereferenced; a row where only one does has
    // already failed at the check above.
    if (got && t.want) {
      EXPECT_STREQ(risc_engine_name(*got), risc_engine_name(*t.want)) << label;
    }
    EXPECT_EQ(error, t.want_error) << label;
    // A new machine takes the engine named, and the fastest for a name it does not know.
    RISC *risc = risc_new();
    // risc_new reads the variable by itself, so this covers the path a real start takes. An
    // unknown name does not keep the machine from being made.
    EXPECT_STREQ(risc_engine_name(risc_get_engine(risc)), risc_engine_name(t.want.value_or(FASTEST)))
        << label;
    risc_set_engine(risc, RISC_Engine::REFERENCE);
    EXPECT_EQ(risc_get_engine(risc), RISC_Engine::REFERENCE) << label;
    risc_free(risc);
  }
  // The variable is put back because machines made by later tests in the same process read it. The
  // loop above uses EXPECT and not ASSERT, so a failed check cannot return before this point.
  if (saved != nullptr) {
    setenv("RISC_ENGINE", saved_value.c_str(), 1);
  } else {
    unsetenv("RISC_ENGINE");
  }
}

// ---------------------------------------------------------------------------
// Memory and damage

TEST(Memory, NewMachine) {
  Machine m;
  EXPECT_EQ(risc_get_mem_size(m.get()), 0x100000u);
  EXPECT_EQ(risc_get_display_start(m.get()), 0xE7F00u);
  EXPECT_EQ(m.pc(), 0x3FFFFE00u);
  // ASSERT stops at the first wrong word; with EXPECT, a wrong fill could print up to 262144
  // failures.
  for (uint32_t i = 0; i < 0x100000 / 4; i++) ASSERT_EQ(m.ram()[i], 0u) << "word " << i;
  // A new machine reports the whole screen as damaged, 32 words by 768 lines, so that the first
  // frame is drawn completely. Columns are counted in words of 32 pixels, and both ends are
  // inclusive.
  Damage d = risc_get_framebuffer_damage(m.get());
  EXPECT_EQ((std::vector<int32_t>{d.x1, d.x2, d.y1, d.y2}), (std::vector<int32_t>{0, 31, 0, 767}));
  const uint32_t *rom = risc_get_rom(m.get());
  for (uint32_t i = 0; i < ROM_WORDS; i++) ASSERT_EQ(rom[i], bootloader[i]) << "ROM word " << i;
  EXPECT_EQ(risc_get_framebuffer_ptr(m.get()), m.ram() + 0xE7F00 / 4);
}

TEST(Memory, WordAndByteLanes) {
  Machine m;
  RISC *r = m.get();
  // A word store defines the four lanes, lowest byte first, and the load at 0x1003 shows that word
  // accesses ignore the low two address bits. The same holds for the store at 0x1007, which fills
  // the word at 0x1004.
  risc_store_word(r, 0x1000, 0x11223344);
  EXPECT_EQ(risc_load_word(r, 0x1003), 0x11223344u);
  EXPECT_EQ(risc_load_byte(r, 0x1000), 0x44);
  EXPECT_EQ(risc_load_byte(r, 0x1001), 0x33);
  EXPECT_EQ(risc_load_byte(r, 0x1003), 0x11);
  risc_store_byte(r, 0x1002, 0xAB);
  EXPECT_EQ(risc_load_word(r, 0x1000), 0x11AB3344u);
  risc_store_word(r, 0x1007, 0xCAFEF00D);
  EXPECT_EQ(m.ram()[0x1004 / 4], 0xCAFEF00Du);
  EXPECT_EQ(risc_load_word(r, 0xFFFFC), 0u);
  // 0xFFFFC is the last word of the default RAM. Four bytes further on, a store must vanish and a
  // load give 0.
  risc_store_word(r, 0xFFFFC, 7);
  EXPECT_EQ(risc_load_word(r, 0xFFFFC), 7u);
  // The first address beyond RAM and the ROM's addresses are I/O, never memory or ROM words.
  EXPECT_EQ(risc_load_word(r, 0x100000), 0u);
  risc_store_word(r, 0x100000, 5);
  EXPECT_EQ(risc_load_word(r, 0x100000), 0u);
  EXPECT_EQ(risc_load_word(r, ROM_START), 0u);
  EXPECT_EQ(risc_load_word(r, ROM_START + 4 * 8), 0u);
  risc_set_switches(r, 0x55);
  EXPECT_EQ(risc_load_word(r, 0xFFFFFFC4), 0x55u);
}

TEST(Memory, DamageRectangle) {
  Machine m;
  RISC *r = m.get();
  const uint32_t fb = risc_get_display_start(r);
  const int32_t w = 32, h = 768;
  // Asking for the damage also clears it, so each call covers only the stores since the one
  // before. An extra call added for debugging would change what the next check sees.
  auto damage = [&] {
    Damage d = risc_get_framebuffer_damage(r);
    return std::vector<int32_t>{d.x1, d.x2, d.y1, d.y2};
  };
  using V = std::vector<int32_t>;
  EXPECT_EQ(damage(), (V{0, w - 1, 0, h - 1}));
  // This is the empty rectangle: the start values are the width and height and the end values 0,
  // so x1 > x2 and y1 > y2. Any store can then widen it by taking minimum and maximum.
  EXPECT_EQ(damage(), (V{w, 0, h, 0}));

  risc_store_word(r, fb + 4 * (5 * w + 3), 1);
  EXPECT_EQ(damage(), (V{3, 3, 5, 5}));
  EXPECT_EQ(damage(), (V{w, 0, h, 0}));

  risc_store_word(r, fb - 4, 1);  // below the framebuffer
  risc_store_word(r, 0, 1);
  EXPECT_EQ(damage(), (V{w, 0, h, 0}));

  risc_store_byte(r, fb + 4 * (767 * w + 0) + 1, 0xFF);
  risc_store_word(r, fb + 4 * (2 * w + 31) + 3, 1);
  risc_store_word(r, fb + 4 * (10 * w + 20), 1);
  EXPECT_EQ(damage(), (V{0, 31, 2, 767}));
  EXPECT_EQ(m.ram()[fb / 4 + 767 * w], 0x0000FF00u);

  // Above the last line in the default layout: RAM, but no damage.
  risc_store_word(r, 0xFFF00, 0x99);
  risc_store_byte(r, 0xFFFFF, 0x99);
  EXPECT_EQ(m.ram()[0xFFF00 / 4], 0x99u);
  EXPECT_EQ(damage(), (V{w, 0, h, 0}));

  // A guest store through the processor damages the same way.
  m.load("STB R1, R2, 0\n");
  m.set_reg(2, fb + 4 * (1 * w + 7));
  m.run(1);
  EXPECT_EQ(damage(), (V{7, 7, 1, 1}));
}

TEST(Memory, ConfigureLayouts) {
  struct LayoutCase {
    int megabytes, width, height;
    uint32_t display_start, mem_size;
    int32_t fb_width;
    uint32_t rom372, rom373, rom376;
  };
  // The size is held between 1 and 32 MiB: 0 and -3 become 1, and 100 becomes 32. The framebuffer
  // follows at that boundary, so 1920x1080 adds 60 words * 4 bytes * 1080 lines = 0x3F480 to
  // 0x200000. The patched ROM words follow the size: the low digits of word 372 are 16 times the
  // MiB less 1, and those of word 376 are 8 times the MiB, so 3 MiB gives 0x2F and 0x18.
  std::vector<LayoutCase> cases = {
      {1, 1024, 768, 0x100000, 0x118000, 32, 0x6100000F, 0x4116FFF0, 0x61000008},
      {0, 1024, 768, 0x100000, 0x118000, 32, 0x6100000F, 0x4116FFF0, 0x61000008},
      {-3, 1024, 768, 0x100000, 0x118000, 32, 0x6100000F, 0x4116FFF0, 0x61000008},
      {100, 1024, 768, 0x2000000, 0x2018000, 32, 0x610001FF, 0x4116FFF0, 0x61000100},
      {32, 2048, 2048, 0x2000000, 0x2080000, 64, 0x610001FF, 0x4116FFF0, 0x61000100},
      {2, 1920, 1080, 0x200000, 0x23F480, 60, 0x6100001F, 0x4116FFF0, 0x61000010},
      {3, 32, 32, 0x300000, 0x300080, 1, 0x6100002F, 0x4116FFF0, 0x61000018},
  };
  for (const LayoutCase &t : cases) {
    Machine m;
    RISC *r = m.get();
    RISC_CpuState s = m.state();
    // PC and R4 are set beforehand to tell the two apart: configuring sends PC back to the ROM but
    // leaves the registers.
    s.PC = 0x1234;
    s.R[4] = 44;
    m.set_state(s);
    m.ram()[0x1000 / 4] = 0xDEAD;
    risc_configure_memory(r, t.megabytes, t.width, t.height);
    std::string label =
        std::to_string(t.megabytes) + " MB " + std::to_string(t.width) + "x" + std::to_string(t.height);
    EXPECT_EQ(risc_get_display_start(r), t.display_start) << label;
    EXPECT_EQ(risc_get_mem_size(r), t.mem_size) << label;
    Damage d = risc_get_framebuffer_damage(r);
    EXPECT_EQ((std::vector<int32_t>{d.x1, d.x2, d.y1, d.y2}),
              (std::vector<int32_t>{0, t.fb_width - 1, 0, t.height - 1}))
        << label;
    const uint32_t *rom = risc_get_rom(r);
    EXPECT_EQ(hex(rom[372]) + " " + hex(rom[373]) + " " + hex(rom[376]),
              hex(t.rom372) + " " + hex(t.rom373) + " " + hex(t.rom376))
        << label;
    // Outside the three patched words the ROM must still equal the original, so a patch at a wrong
    // index is caught.
    for (uint32_t i = 0; i < ROM_WORDS; i++) {
      if (i == 372 || i == 373 || i == 376) continue;
      ASSERT_EQ(rom[i], bootloader[i]) << label << " ROM word " << i;
    }
    const uint32_t *ram = risc_get_ram(r);
    // Configuring leaves four words at 0xE7F00, where the default layout has its framebuffer: a
    // fixed word, then the width, the height and the start of the display. Code that fills or
    // clears RAM after configuring would destroy them.
    EXPECT_EQ(ram[0xE7F00 / 4], 0x53697A67u) << label;
    EXPECT_EQ(ram[0xE7F04 / 4], static_cast<uint32_t>(t.width)) << label;
    EXPECT_EQ(ram[0xE7F08 / 4], static_cast<uint32_t>(t.height)) << label;
    EXPECT_EQ(ram[0xE7F0C / 4], t.display_start) << label;
    EXPECT_EQ(ram[0x1000 / 4], 0u) << label << ": the old RAM is gone";
    EXPECT_EQ(ram[t.mem_size / 4 - 1], 0u) << label;
    EXPECT_EQ(risc_get_framebuffer_ptr(r), ram + t.display_start / 4) << label;
    EXPECT_EQ(m.pc(), 0x3FFFFE00u) << label;
    EXPECT_EQ(m.reg(4), 44u) << label;

    // The last framebuffer word is RAM with damage; the next address is I/O.
    risc_store_word(r, t.mem_size - 4, 0xF00D);
    d = risc_get_framebuffer_damage(r);
    EXPECT_EQ((std::vector<int32_t>{d.x1, d.x2, d.y1, d.y2}),
              (std::vector<int32_t>{t.fb_width - 1, t.fb_width - 1, t.height - 1, t.height - 1}))
        << label;
    EXPECT_EQ(risc_load_word(r, t.mem_size - 4), 0xF00Du) << label;
    EXPECT_EQ(risc_load_word(r, t.mem_size), 0u) << label;
  }
}

// ---------------------------------------------------------------------------
// The state record

TEST(StateRecord, BadRecordsAreRefusedAndChangeNothing) {
  struct Case {
    const char *name;
    // Changes one thing in a copy of a valid record. A row that has to alter the layout also
    // adjusts mem_size to match, so that the record fails for the reason in its name and not for a
    // wrong sum.
    std::function<void(RISC_State &)> spoil;
    const char *want_error;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"version 0", [](RISC_State &s) { s.version = 0; }, "machine state: version 0"},
      {"version 2", [](RISC_State &s) { s.version = RISC_STATE_VERSION + 1; }, "machine state: version 2"},
      {"RAM a byte short", [](RISC_State &s) { s.mem_size -= 1; }, "machine state: no layout"},
      {"RAM beyond 64 words a line", [](RISC_State &s) { s.mem_size += 64; }, "machine state: no layout"},
      {"framebuffer not on a MiB", [](RISC_State &s) { s.display_start += 4; }, "machine state: no layout"},
      {"33 MiB",
       [](RISC_State &s) {
         s.display_start = 33 * 0x100000;
         s.mem_size = s.display_start + 2048 / 8 * 16;
       },
       "machine state: no layout"},
      {"no RAM below the framebuffer",
       [](RISC_State &s) {
         s.display_start = 0;
         s.mem_size = 2048 / 8 * 16;
       },
       "machine state: no layout"},
      {"no framebuffer width",
       [](RISC_State &s) {
         s.fb_width = 0;
         s.mem_size = s.display_start;
       },
       "machine state: no layout"},
      {"framebuffer too wide",
       [](RISC_State &s) {
         s.fb_width = 4128 / 32;
         s.mem_size = s.display_start + 4128 / 8 * 16;
       },
       "machine state: no layout"},
      {"no framebuffer lines",
       [](RISC_State &s) {
         s.fb_height = 0;
         s.mem_size = s.display_start;
       },
       "machine state: no layout"},
      {"negative framebuffer lines", [](RISC_State &s) { s.fb_height = -16; }, "machine state: no layout"},
      {"the default layout with other lines",
       [](RISC_State &s) {
         s.mem_size = 0x100000;
         s.display_start = 0xE7F00;
         s.fb_width = 32;
         s.fb_height = 767;
       },
       "machine state: no layout"},
      {"17 keys", [](RISC_State &s) { s.key_cnt = 17; }, "machine state: key_cnt 17"},
      {"SPI slot 4", [](RISC_State &s) { s.spi_selected = 4; }, "machine state: spi_selected 4"},
      {"mouse with the key bit", [](RISC_State &s) { s.mouse |= 0x10000000; }, "machine state: mouse"},
      {"damage past the last column",
       [](RISC_State &s) {
         s.damage = {0, 64, 0, 3};
       },
       "machine state: damage"},
      {"damage past the last line",
       [](RISC_State &s) {
         s.damage = {0, 3, 0, 16};
       },
       "machine state: damage"},
      {"damage before the first line",
       [](RISC_State &s) {
         s.damage = {0, 3, -1, 3};
       },
       "machine state: damage"},
      {"damage with its columns crossed",
       [](RISC_State &s) {
         s.damage = {5, 4, 0, 3};
       },
       "machine state: damage"},
      {"an empty damage of another size",
       [](RISC_State &s) {
         s.damage = {64, 0, 17, 0};
       },
       "machine state: damage"},
  };
  for (const Case &t : cases) {
    Machine m;
    RISC *r = m.get();
    ASSERT_TRUE(risc_configure_memory(r, 2, 2048, 16));  // 64 words by 16 lines
    m.load("loop: ADD R1, R1, 1\n STW R1, R0, 0x100\n B loop\n");
    // The machine runs and gets a key first, so the record differs from a fresh one in registers,
    // RAM, damage and queue. A refusal that reset or half applied something would then be visible.
    m.run(100);
    const uint8_t key = 0x1C;
    risc_keyboard_input(r, &key, 1);
    const RISC_State before = risc_get_state(r);
    // The address is kept as well as the contents: a refused record must not even replace the RAM
    // with an equal copy.
    const uint32_t *ram = m.ram();
    const std::vector<uint32_t> ram_before(ram, ram + before.mem_size / 4);

    RISC_State bad = before;
    t.spoil(bad);
    std::string error;
    EXPECT_FALSE(risc_set_state(r, bad, &error)) << t.name;
    // rfind with position 0 matches only at the start of the string, so this checks a prefix. The
    // rest of the message is free to change.
    EXPECT_EQ(error.rfind(t.want_error, 0), 0u) << t.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << t.name;
    EXPECT_TRUE(risc_get_state(r) == before) << t.name;
    EXPECT_EQ(m.ram(), ram) << t.name;
    EXPECT_TRUE(std::equal(ram_before.begin(), ram_before.end(), m.ram())) << t.name;
  }
}

TEST(StateRecord, LayoutsThatCanBeMadeAreTaken) {
  struct Case {
    int megabytes, width, height;  // 0 megabytes: the default layout
  };
  // The record keeps the width in words, so 40 and 63 pixels both give a line of one word. These
  // sizes show that such a record is accepted although the original width is no multiple of 32.
  const Case cases[] = {{0, 1024, 768},  {1, 1024, 768}, {32, 2048, 2048},
                        {2, 1920, 1080}, {1, 40, 1},     {1, 63, 3}};
  for (const Case &t : cases) {
    RISC *source = risc_new();
    if (t.megabytes != 0) {
      ASSERT_TRUE(risc_configure_memory(source, t.megabytes, t.width, t.height));
    }
    RISC_State s = risc_get_state(source);
    std::string label =
        std::to_string(t.megabytes) + " MiB, " + std::to_string(t.width) + " x " + std::to_string(t.height);
    // Onto a machine of another layout: RAM is made anew, zeroed; onto its own: RAM stays.
    Machine other;
    // 3 MiB with 64x8 differs from each case above, so the first risc_set_state has to change the
    // layout every time.
    ASSERT_TRUE(risc_configure_memory(other.get(), 3, 64, 8));
    other.ram()[5] = 0x5555;
    std::string error;
    ASSERT_TRUE(risc_set_state(other.get(), s, &error)) << label << ": " << error;
    EXPECT_TRUE(risc_get_state(other.get()) == s) << label;
    EXPECT_EQ(risc_get_mem_size(other.get()), s.mem_size) << label;
    EXPECT_EQ(other.ram()[5], 0u) << label;
    EXPECT_EQ(risc_get_framebuffer_ptr(other.get()), other.ram() + s.display_start / 4) << label;
    // The marker is placed again because the change of layout has wiped it. The second call finds
    // the layout already in place and must leave RAM alone.
    other.ram()[5] = 0x5555;
    ASSERT_TRUE(risc_set_state(other.get(), s, &error)) << label << ": " << error;
    EXPECT_EQ(other.ram()[5], 0x5555u) << label;
    // The patched ROM words travel with the layout.
    for (size_t i = 0; i < RISC_ROM_PATCHED.size(); i++) {
      EXPECT_EQ(risc_get_rom(other.get())[RISC_ROM_PATCHED[i]], risc_get_rom(source)[RISC_ROM_PATCHED[i]])
          << label;
    }
    risc_free(source);
  }
}

// The one list of the record's fields, which the machine, the snapshot and the
// differential tests go by, has every field of the record, each under its own name.
TEST(StateRecord, TheFieldListHasEveryField) {
  RISC_State all;
  memset(static_cast<void *>(&all), 1, sizeof all);  // every field unlike a fresh record's
  RISC_State copy{};
  // The visitor is called once per listed field with that field of both records, so this copies
  // field by field. One missing from the list would keep its zero in copy and break the
  // comparison. The byte value 1 used for the fill is also a valid true for bool fields.
  risc_visit_state([](const char *, auto &to, const auto &from) { to = from; }, copy, all);
  EXPECT_TRUE(copy == all) << "a field of RISC_State is not in risc_visit_state";
  std::set<std::string> names;
  size_t fields = 0;
  risc_visit_state(
      [&](const char *name, const auto &) {
        // The set drops duplicates while the counter does not, so the two numbers differ if two
        // fields share a name.
        names.insert(name);
        fields++;
      },
      all);
  EXPECT_EQ(names.size(), fields);
}

// A guest that keeps every part of the record busy: the timer, keys, the
// mouse, the switches, the LEDs, SPI selection, the framebuffer, H and the flags.
const char *busy_state_guest = R"(
        MOV   R12, 0
        LI    R11, 0xE7F00        ; the framebuffer
loop:   MOV.U R13, H
        LDW   R14, R12, -48       ; SPI data from the selected slot
        ADD   R5, R5, R13
        SUB   R0, R5, R7          ; C and V from the last product
        LDW   R1, R12, -64        ; timer
        LDW   R2, R12, -40        ; mouse and key status
        LDW   R3, R12, -36        ; a key: Z when none is queued
        MOV.UV R10, FLAGS
        ADD.U R5, R5, R14         ; with the carry
        ADD   R5, R5, R3
        ADD   R5, R5, R10
        LDW   R4, R12, -60        ; switches
        ADD   R5, R5, R4
        STW   R5, R12, -60        ; LEDs
        IOR   R6, R5, 1
        STW   R6, R12, -44        ; SPI slot 1 or 3
        MUL   R7, R5, R1
        DIV   R8, R7, R6
        AND   R9, R5, 0x3FC
        ADD   R9, R9, R11
        STW   R7, R9, 0
        STB   R2, R9, 0x1001
        B     loop
)";

// Taken at every point of the guest's loop, the record and RAM carry a
// machine on: the same machine rewound, and a second one of another layout,
// continue exactly as the first went on.
TEST(StateRecord, ARoundTripContinuesIdentically) {
  for (RISC_Engine engine : ENGINES) {
    // The loop has 23 instructions, so stopping after 30 to 199 steps hits each of them several
    // times, in different passes. The runs up to that point make too few idle reads for the idle
    // stop to cut them short.
    for (int at = 30; at < 200; at++) {
      FakeLED leds_a, leds_b;
      FakeSPI card_a, card_b;
      // Both cards give the same answer, since the devices themselves are not part of the record.
      // A different card on the second machine would send it down another path.
      card_a.answer = card_b.answer = support::answering(0x42);
      Machine a, b;
      risc_set_engine(a.get(), engine);
      risc_set_engine(b.get(), engine);
      risc_set_leds(a.get(), &leds_a);
      risc_set_leds(b.get(), &leds_b);
      risc_set_spi(a.get(), 1, &card_a);
      risc_set_spi(b.get(), 1, &card_b);
      ASSERT_TRUE(risc_configure_memory(b.get(), 4, 128, 32));
      a.load(busy_state_guest);
      risc_set_switches(a.get(), 0x1234);
      risc_mouse_moved(a.get(), 300, 200);
      risc_mouse_button(a.get(), 1, true);
      const uint8_t keys[] = {0x1C, 0xF0, 0x1C, 0x32, 0x12, 0x1C};
      risc_keyboard_input(a.get(), keys, sizeof keys);
      risc_set_time(a.get(), 1000);
      a.run(25);
      // The result is thrown away on purpose: reading it clears the initial damage of the whole
      // screen, so the record will carry a partial rectangle built up by the guest.
      risc_get_framebuffer_damage(a.get());
      a.run(at - 25);  // mid-loop, keys still queued, the damage growing

      RISC_State s = risc_get_state(a.get());
      // The record does not contain RAM, so it has to be saved alongside.
      std::vector<uint32_t> ram(a.ram(), a.ram() + s.mem_size / 4);
      std::string label = std::string(risc_engine_name(engine)) + ", after " + std::to_string(at) + " steps";
      // Continues a machine in a fixed way: a run, a new clock value, another run. The LED log is
      // emptied first, so only the stores of this continuation are compared. The returned text
      // holds the step counts and the stop reasons.
      auto go_on = [](Machine &m, FakeLED &leds) {
        leds.log().calls.clear();
        std::string result = result_text(m.run(5000));
        risc_set_time(m.get(), 2000);
        return result + ", then " + result_text(m.run(3000));
      };
      std::string want_result = go_on(a, leds_a);
      const RISC_State want = risc_get_state(a.get());
      const std::vector<uint32_t> want_ram(a.ram(), a.ram() + s.mem_size / 4);
      const std::vector<uint32_t> want_leds = leds_a.written();
      // With no LED stores at all, the comparison of the two lists below would pass without
      // testing anything.
      ASSERT_FALSE(want_leds.empty());

      std::string error;
      // The record must go in before RAM is copied. The second machine has another layout, so
      // risc_set_state gives it new zeroed RAM of the right size, and only then does a.ram() or
      // b.ram() point at the block to fill.
      ASSERT_TRUE(risc_set_state(a.get(), s, &error)) << error;
      std::copy(ram.begin(), ram.end(), a.ram());
      ASSERT_TRUE(risc_set_state(b.get(), s, &error)) << error;
      std::copy(ram.begin(), ram.end(), b.ram());
      for (auto [m, leds, name] :
           {std::tuple{&a, &leds_a, "rewound"}, std::tuple{&b, &leds_b, "another machine"}}) {
        EXPECT_EQ(go_on(*m, *leds), want_result) << label << ", " << name;
        EXPECT_TRUE(risc_get_state(m->get()) == want) << label << ", " << name;
        EXPECT_TRUE(std::equal(want_ram.begin(), want_ram.end(), m->ram())) << label << ", " << name;
        EXPECT_EQ(leds->written(), want_leds) << label << ", " << name;
      }
    }
  }
}

TEST(StateRecord, LedsKeepTheLastValueStored) {
  Machine m;
  EXPECT_EQ(risc_get_state(m.get()).leds, 0u);
  // The first store writes a word and the second a byte, so both kinds of store have to update the
  // record. Two steps are one move and one store.
  m.load("MOV R1, 0x81\n STW R1, R0, -60\n MOV R1, 0x42\n STB R1, R0, -60\n");
  m.run(2);
  EXPECT_EQ(risc_get_state(m.get()).leds, 0x81u);  // with no LED device attached as well
  m.run(2);
  EXPECT_EQ(risc_get_state(m.get()).leds, 0x42u);
}

// ---------------------------------------------------------------------------
// I/O registers

TEST(IoRegisters, LoadsWithNoDevices) {
  struct IoCase {
    uint32_t address;
    uint32_t want;
    uint32_t idle;  // how much the read counts down the idle budget
  };
  Machine m;
  RISC *r = m.get();
  risc_set_time(r, 123456);
  risc_set_switches(r, 0xA5);
  risc_mouse_moved(r, 100, 200);
  // The mouse word holds x in the low 12 bits and y from bit 12. Only the timer and the mouse word
  // with an empty key queue cost idle budget. Addresses that are no register read as 0 and cost
  // nothing, and so does a misaligned one within a register's word.
  std::vector<IoCase> cases = {
      {0xFFFFFFC0, 123456, 1},             // timer
      {0xFFFFFFC4, 0xA5, 0},               // switches
      {0xFFFFFFC8, 0, 0},                  // serial data
      {0xFFFFFFCC, 0, 0},                  // serial status
      {0xFFFFFFD0, 0xFF, 0},               // SPI data, idle line
      {0xFFFFFFD4, 1, 0},                  // SPI status
      {0xFFFFFFD8, 100 | (200 << 12), 1},  // mouse, empty keyboard
      {0xFFFFFFDC, 0, 0},                  // keyboard data, empty queue
      {0xFFFFFFE0, 0, 0},
      {0xFFFFFFE4, 0, 0},
      {0xFFFFFFE8, 0, 0},  // clipboard control
      {0xFFFFFFEC, 0, 0},  // clipboard data
      {0xFFFFFFF4, 0, 0},
      {0xFFFFFFF8, 0, 0},
      {0xFFFFFFFC, 0, 0},
      {0xFFFFFFC1, 0, 0},  // not a multiple of 4
      {0xFFFFFFC2, 0, 0},
      {0xFFFFFFDA, 0, 0},
      {0xFFFFFFBC, 0, 0},  // below the registers
      {0x00100000, 0, 0},  // the gap above RAM
      {0x80000000, 0, 0},
  };
  for (const IoCase &t : cases) {
    risc_run(r, 0);  // sets the budget to 20
    uint32_t got = risc_load_io(r, t.address);
    EXPECT_EQ(got, t.want) << "load " << hex(t.address) << ": expected " << hex(t.want) << ", got "
                           << hex(got);
    EXPECT_EQ(risc_get_state(r).progress, 20 - t.idle) << "load " << hex(t.address);
  }
}

// The table of registers that the monitor and the fuzzers read says which
// addresses are registers and which a device answers: a load there reaches the
// device, and a peek gives nothing, since the device may act on every read.
TEST(IoRegisters, TheTableSaysWhichADeviceAnswers) {
  Machine m;
  RISC *r = m.get();
  support::FakeDevices devices;
  devices.attach(r);
  risc_store_io(r, RISC_IO_SPI_CONTROL, 1);  // the slot with a card
  std::set<uint32_t> listed;
  // The loop ends when the address wraps from 0xFFFFFFFC to 0, after sixteen words.
  for (uint32_t address = 0xFFFFFFC0; address != 0; address += 4) {
    const auto row = std::find_if(risc_io_registers.begin(), risc_io_registers.end(),
                                  [&](const RISC_IoRegister &reg) { return reg.address == address; });
    const bool answered = row != risc_io_registers.end() && row->device != RISC_IoDevice::NONE;
    if (row != risc_io_registers.end()) listed.insert(address);
    std::string label = hex(address);
    if (row != risc_io_registers.end()) label.append(" ").append(row->name);
    SCOPED_TRACE(label);
    // Counting the calls before and after tells a peek from a load: the peek must add none, the
    // load exactly one where a device answers. A peek gives no value for just those registers,
    // because it could not know it without asking.
    const size_t calls = devices.log.calls.size();
    EXPECT_EQ(risc_peek_io(r, address).has_value(), !answered);
    EXPECT_EQ(devices.log.calls.size(), calls) << "a peek reaches no device";
    risc_load_io(r, address);
    EXPECT_EQ(devices.log.calls.size(), calls + (answered ? 1 : 0));
    if (row == risc_io_registers.end()) {
      EXPECT_EQ(risc_load_io(r, address), 0u) << "no register";
    }
  }
  // The set holds the aligned addresses found in the range. A duplicate row, or one outside the
  // range, would leave it smaller than the table.
  EXPECT_EQ(listed.size(), risc_io_registers.size()) << "each row an address of its own, all in the range";
  // With no device attached the machine answers for them all.
  Machine bare;
  for (const RISC_IoRegister &reg : risc_io_registers) {
    EXPECT_TRUE(risc_peek_io(bare.get(), reg.address).has_value()) << reg.name;
  }
}

TEST(IoRegisters, DevicesSeeExactValues) {
  Machine m;
  RISC *r = m.get();
  FakeSerial serial;
  FakeClipboard clip;
  FakeLED leds;
  FakeSPI card, other;
  card.answer = support::answering(0x42);
  other.answer = support::answering(0x17);
  risc_set_serial(r, &serial);
  risc_set_clipboard(r, &clip);
  risc_set_leds(r, &leds);
  risc_set_spi(r, 1, &card);
  risc_set_spi(r, 2, &other);

  // The answers are wider than a byte on purpose: a word load has to hand on all 32 bits of what
  // the device returned.
  serial.answer = [](uint8_t op) { return op == support::SERIAL_STATUS ? 3u : 0x1FFu; };
  clip.answer = [](uint8_t op) { return op == support::CLIPBOARD_READ_CONTROL ? 0x80000007u : 0x0Du; };
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFCC), 3u);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFC8), 0x1FFu);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFE8), 0x80000007u);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFEC), 0x0Du);

  // Each of the four writable registers is given both values, in this order. The lists recorded by
  // the devices must match exactly, so a truncated, missing or repeated store is caught.
  for (uint32_t v : {0x80u, 0xFFFFFFFFu}) {
    risc_store_io(r, 0xFFFFFFC4, v);
    risc_store_io(r, 0xFFFFFFC8, v);
    risc_store_io(r, 0xFFFFFFE8, v);
    risc_store_io(r, 0xFFFFFFEC, v);
  }
  std::vector<uint32_t> want = {0x80, 0xFFFFFFFF};
  EXPECT_EQ(leds.written(), want);
  EXPECT_EQ(serial.values(support::SERIAL_WRITE), want);
  EXPECT_EQ(clip.values(support::CLIPBOARD_WRITE_CONTROL), want);
  EXPECT_EQ(clip.values(support::CLIPBOARD_WRITE_DATA), want);

  // Stores to read-only or unused registers reach no device.
  for (uint32_t a : {0xFFFFFFC0u, 0xFFFFFFCCu, 0xFFFFFFD8u, 0xFFFFFFDCu, 0xFFFFFFE0u, 0xFFFFFFF0u,
                     0xFFFFFFFCu, 0xFFFFFFC5u, 0xFFFFFFC9u, 0xFFFFFFE9u}) {
    risc_store_io(r, a, 0x99);
  }
  EXPECT_EQ(leds.written(), want);
  EXPECT_EQ(serial.values(support::SERIAL_WRITE), want);
  EXPECT_EQ(clip.values(support::CLIPBOARD_WRITE_CONTROL), want);
  EXPECT_EQ(clip.values(support::CLIPBOARD_WRITE_DATA), want);
  // The timer was among the stores just made, and since the host never set the time it must still
  // read 0.
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFC0), 0u);

  // Byte stores pass the byte alone, word stores the full word.
  risc_store_byte(r, 0xFFFFFFE8, 0xFF);
  EXPECT_EQ(clip.values(support::CLIPBOARD_WRITE_CONTROL).back(), 0x000000FFu);
  risc_store_byte(r, 0xFFFFFFE9, 0xFF);  // not a register address
  EXPECT_EQ(clip.values(support::CLIPBOARD_WRITE_CONTROL).size(), 3u);
  // The device returns 0x80000007, and a byte load of lane 0 keeps only its lowest byte.
  EXPECT_EQ(risc_load_byte(r, 0xFFFFFFE8), 0x07);
  EXPECT_EQ(risc_load_byte(r, 0xFFFFFFEB), 0x00);  // lane 3 of an address that is no register
}

TEST(IoRegisters, SpiSlotSelection) {
  Machine m;
  RISC *r = m.get();
  FakeSPI card, other, ignored0, ignored3;
  card.answer = support::answering(0x42);
  other.answer = support::answering(0x17);
  ignored0.answer = support::answering(0x01);
  ignored3.answer = support::answering(0x03);
  risc_set_spi(r, 1, &card);
  risc_set_spi(r, 2, &other);
  // Slots 0 and 3 and the numbers outside 0 to 3 accept no device. Their fakes would answer 0x01
  // or 0x03 if one were attached, and their logs must be empty at the end.
  risc_set_spi(r, 0, &ignored0);
  risc_set_spi(r, 3, &ignored3);
  risc_set_spi(r, -1, &ignored0);
  risc_set_spi(r, 4, &ignored0);
  struct SlotCase {
    uint32_t control;
    uint32_t want_read;
    FakeSPI *target;
  };
  // Only the low two bits of the control word select a slot: 5 picks 1, 6 picks 2, and 7 and
  // 0xFFFFFFFC pick slots that have no device, where reads give the idle 0xFF.
  std::vector<SlotCase> cases = {
      {0, 0xFF, nullptr}, {1, 0x42, &card},  {2, 0x17, &other},  {3, 0xFF, nullptr},
      {5, 0x42, &card},   {6, 0x17, &other}, {7, 0xFF, nullptr}, {0xFFFFFFFC, 0xFF, nullptr},
  };
  for (const SlotCase &t : cases) {
    risc_store_io(r, 0xFFFFFFD4, t.control);
    // The logs grow over the whole loop, so each row compares counts from before and after its own
    // store. A row without a target demands that neither card sees it.
    size_t card_before = card.values(support::SPI_WRITE).size(),
           other_before = other.values(support::SPI_WRITE).size();
    EXPECT_EQ(risc_load_io(r, 0xFFFFFFD0), t.want_read) << "control " << hex(t.control);
    risc_store_io(r, 0xFFFFFFD0, 0xABC);
    EXPECT_EQ(card.values(support::SPI_WRITE).size() - card_before, t.target == &card ? 1u : 0u)
        << "control " << hex(t.control);
    EXPECT_EQ(other.values(support::SPI_WRITE).size() - other_before, t.target == &other ? 1u : 0u)
        << "control " << hex(t.control);
    EXPECT_EQ(risc_load_io(r, 0xFFFFFFD4), 1u);
  }
  EXPECT_EQ(card.values(support::SPI_WRITE).back(), 0xABCu);
  EXPECT_TRUE(ignored0.calls().empty());
  EXPECT_TRUE(ignored3.calls().empty());
  // Detaching leaves the idle line.
  risc_set_spi(r, 1, nullptr);
  risc_store_io(r, 0xFFFFFFD4, 1);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFD0), 0xFFu);
}

TEST(IoRegisters, KeyboardQueue) {
  Machine m;
  RISC *r = m.get();
  risc_mouse_moved(r, 5, 6);
  const uint8_t three[] = {0xE0, 0x1C, 0xF0};
  risc_keyboard_input(r, three, 3);
  // A run of 0 steps refills the idle budget to 20, so the values checked below start from a known
  // point.
  risc_run(r, 0);
  // Bit 28 says that a key is waiting. While it is set, reading the mouse word does not count as
  // idle. Once the queue is empty the same read costs one, as the 19 below shows. Reading the data
  // register is free even when it is empty and gives 0.
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFD8), 0x10000000u | 5 | (6 << 12));
  EXPECT_EQ(risc_get_state(r).progress, 20u);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFDC), 0xE0u);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFDC), 0x1Cu);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFDC), 0xF0u);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFDC), 0u);
  EXPECT_EQ(risc_get_state(r).progress, 20u);
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFD8), 5u | (6 << 12));
  EXPECT_EQ(risc_get_state(r).progress, 19u);

  // A sequence is queued whole or not at all.
  std::vector<uint8_t> fourteen(14);
  for (int i = 0; i < 14; i++) fourteen[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  // The queue holds 16 bytes. After these fourteen, a sequence of three would make 17 and is
  // dropped whole, although two of its bytes would fit. The following two fill the queue exactly,
  // and then even a single byte is refused.
  risc_keyboard_input(r, fourteen.data(), 14);
  risc_keyboard_input(r, three, 3);
  const uint8_t two[] = {0xAA, 0xBB};
  risc_keyboard_input(r, two, 2);
  const uint8_t one[] = {0xCC};
  risc_keyboard_input(r, one, 1);  // full: dropped
  risc_keyboard_input(r, one, 0);
  std::vector<uint32_t> got;
  while (risc_load_io(r, 0xFFFFFFD8) & 0x10000000) got.push_back(risc_load_io(r, 0xFFFFFFDC));
  std::vector<uint32_t> want;
  for (int i = 1; i <= 14; i++) want.push_back(static_cast<uint32_t>(i));
  want.push_back(0xAA);
  want.push_back(0xBB);
  EXPECT_EQ(got, want);

  // Byte loads: lane 0 of the data register takes a byte, other lanes are no register.
  risc_keyboard_input(r, three, 3);
  EXPECT_EQ(risc_load_byte(r, 0xFFFFFFDD), 0);
  // This takes 0xE0 out, so 0x1C and 0xF0 are what the queue holds when the machine is reset
  // below. The misaligned loads around it must remove nothing.
  EXPECT_EQ(risc_load_byte(r, 0xFFFFFFDC), 0xE0);
  EXPECT_EQ(risc_load_byte(r, 0xFFFFFFDF), 0);
  // The queue survives a reset.
  risc_reset(r);
  EXPECT_EQ(risc_load_word(r, 0xFFFFFFDC), 0x1Cu);
  EXPECT_EQ(risc_load_word(r, 0xFFFFFFDC), 0xF0u);
  // The queue is empty here, but 17 bytes can never fit. The length must be checked before the
  // pointer is used, or the null pointer would be read.
  risc_keyboard_input(r, nullptr, 17);  // too long: nothing is read
  EXPECT_EQ(risc_load_io(r, 0xFFFFFFD8) & 0x10000000, 0u);
}

TEST(IoRegisters, Mouse) {
  Machine m;
  RISC *r = m.get();
  auto mouse = [&] { return risc_load_io(r, 0xFFFFFFD8); };
  // Each coordinate is checked by itself against 0 to 4095, and one out of range keeps its old
  // value. Below, (-1, 4095) therefore leaves x at 4095 and moves only y.
  risc_mouse_moved(r, 10, 20);
  EXPECT_EQ(mouse(), 10u | (20 << 12));
  risc_mouse_moved(r, -1, 5000);
  EXPECT_EQ(mouse(), 10u | (20 << 12));
  risc_mouse_moved(r, 4096, -7);
  EXPECT_EQ(mouse(), 10u | (20 << 12));
  risc_mouse_moved(r, 4095, 0);
  EXPECT_EQ(mouse(), 4095u);
  risc_mouse_moved(r, -1, 4095);
  EXPECT_EQ(mouse(), 4095u | (4095u << 12));
  risc_mouse_moved(r, 0, 0);
  // Buttons are numbered 1 to 3; 4, 0 and -1 must not set any bit. Button 1 is bit 26, button 2
  // bit 25 and button 3 bit 24, so the bits run against the numbers.
  risc_mouse_button(r, 4, true);
  risc_mouse_button(r, 0, true);
  risc_mouse_button(r, -1, true);
  EXPECT_EQ(mouse(), 0u);
  risc_mouse_button(r, 1, true);
  risc_mouse_button(r, 3, true);
  EXPECT_EQ(mouse(), (1u << 26) | (1u << 24));
  risc_mouse_button(r, 2, true);
  risc_mouse_button(r, 1, false);
  // Moving must replace only the coordinates and keep the buttons that are held down.
  risc_mouse_moved(r, 7, 8);
  EXPECT_EQ(mouse(), (1u << 25) | (1u << 24) | 7 | (8 << 12));
  risc_mouse_button(r, 2, false);
  risc_mouse_button(r, 3, false);
  // Releasing a button that is already up has to change nothing, which rules out toggling the bit.
  risc_mouse_button(r, 3, false);
  EXPECT_EQ(mouse(), 7u | (8 << 12));
}

TEST(IoRegisters, Clock) {
  struct ClockCase {
    int year, month, day, hour, minute, second;
    uint32_t want_year_field;
  };
  // The year field has six bits and counts from 2000, so it repeats every 64 years: 2064 gives 0,
  // 2100 gives 36, 1999 gives 63, and 1970 gives 34 because -30 + 64 = 34. The second 60 of a leap
  // second fits its six-bit field and is kept.
  std::vector<ClockCase> cases = {
      {2063, 12, 31, 23, 59, 59, 63}, {2000, 1, 1, 0, 0, 0, 0},       {2024, 2, 29, 12, 30, 15, 24},
      {2064, 1, 1, 0, 0, 0, 0},       {1999, 12, 31, 23, 59, 60, 63}, {2100, 7, 4, 1, 2, 3, 36},
      {1970, 1, 1, 0, 0, 0, 34},
  };
  for (const ClockCase &t : cases) {
    struct tm tm {};
    // A tm counts years from 1900 and months from 0, but the day of the month from 1.
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    uint32_t got = risc_clock_from_tm(tm);
    // From the top: six bits of year, four of month, five of day, five of hour, six of minute and
    // six of second. Unpacking them here by hand keeps the check independent of the function that
    // packs them.
    std::vector<uint32_t> fields = {got >> 26,        (got >> 22) & 15, (got >> 17) & 31,
                                    (got >> 12) & 31, (got >> 6) & 63,  got & 63};
    std::vector<uint32_t> want = {t.want_year_field,
                                  static_cast<uint32_t>(t.month),
                                  static_cast<uint32_t>(t.day),
                                  static_cast<uint32_t>(t.hour),
                                  static_cast<uint32_t>(t.minute),
                                  static_cast<uint32_t>(t.second)};
    EXPECT_EQ(fields, want) << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute
                            << ":" << t.second << " gives " << hex(got);
  }

  // The register reads the host's local time at the moment of the load.
  Machine m;
  auto now = [] {
    time_t t = time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    return risc_clock_from_tm(local);
  };
  // The second may change between the load and the host's own reading, so the time is taken before
  // and after and either one is accepted.
  uint32_t before = now();
  uint32_t got = risc_load_io(m.get(), 0xFFFFFFF0);
  uint32_t after = now();
  EXPECT_TRUE(got == before || got == after)
      << hex(got) << " between " << hex(before) << " and " << hex(after);
  EXPECT_EQ(risc_load_io(m.get(), 0xFFFFFFF1), 0u);

  // A clock the host sets is read as it was set, also across a reset, until the host lets go.
  risc_set_clock(m.get(), 0x12345678);
  EXPECT_EQ(risc_load_io(m.get(), 0xFFFFFFF0), 0x12345678u);
  risc_reset(m.get());
  EXPECT_EQ(risc_load_io(m.get(), 0xFFFFFFF0), 0x12345678u);
  // 0 is a clock value like any other and must be read back as 0. Only std::nullopt returns the
  // register to the host's time.
  risc_set_clock(m.get(), 0);
  EXPECT_EQ(risc_load_io(m.get(), 0xFFFFFFF0), 0u);
  risc_set_clock(m.get(), std::nullopt);
  before = now();
  got = risc_load_io(m.get(), 0xFFFFFFF0);
  after = now();
  EXPECT_TRUE(got == before || got == after) << "the host's time again: " << hex(got);
}

}  // namespace
