// The translating engine against the reference engine on the cases only a
// translator has: code that changes after it was translated (the next
// instruction, one further ahead, the running block, a branch that comes and
// goes), budgets that end anywhere in a block, blocks at the end of RAM and of
// the ROM, chains into changed blocks, calls and returns followed within a
// block, blocks that loop on themselves, host writes, and a cache too small
// for the program. Each program runs on a reference machine and a
// translating one with the same budgets; after every run both must agree on
// the result, the registers, the flags, all of RAM and the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asm.h"
#include "engine-twins.h"
#include "guest-gen.h"
#include "risc-disasm.h"
#include "risc-jit.h"
#include "risc-ops.h"
#include "risc.h"
#include "test-support.h"

namespace {

using support::hex;
using support::Rng;

#ifdef RISC_BUILT_WITH_JIT
TEST(JitAgainstReference, TheTranslatorRunsInThisBuild) {
  EXPECT_TRUE(risc_jit_available()) << "no code memory for the translating engine";
}
#endif

std::string word_of(const std::string &instruction) {
  return hex(rasm::assemble_or_throw(instruction, 0).at(0));
}

// The reference and the translating engine in the differential harness.
class Pair {
 public:
  Pair() : twins_(RISC_Engine::REFERENCE, RISC_Engine::JIT, 1) {}

  RISC *ref() { return twins_.machine(0); }
  RISC *jit() { return twins_.machine(1); }

  void configure(int megabytes, int width, int height) {
    ASSERT_TRUE(risc_configure_memory(ref(), megabytes, width, height));
    ASSERT_TRUE(risc_configure_memory(jit(), megabytes, width, height));
  }

  // Assembles src at origin into both machines and starts them at entry.
  void load(const std::string &src, uint32_t origin, uint32_t entry) {
    std::vector<uint32_t> words = rasm::assemble_or_throw(src, origin);
    twins_.each([&](RISC *r) {
      uint32_t *ram = risc_get_ram(r);
      for (size_t i = 0; i < words.size(); i++) ram[origin / 4 + i] = words[i];
      RISC_CpuState s = risc_get_cpu_state(r);
      s.PC = entry / 4;
      risc_set_cpu_state(r, s);
    });
  }
  void load(const std::string &src) { load(src, 0, 0); }

  // One run of both machines; false (with a failure named by what) when they differ.
  bool run(int budget, const std::string &what) {
    std::string d = twins_.run(budget);
    if (d.empty()) d = twins_.read_damage();
    if (d.empty()) return true;
    ADD_FAILURE() << what << " budget " << budget << ": " << d;
    return false;
  }

  // Both machines from the first word with x in R1 and y in R2, for budget instructions.
  bool run_operands(uint32_t x, uint32_t y, int budget) {
    twins_.each([&](RISC *r) {
      RISC_CpuState s = risc_get_cpu_state(r);
      s.R[1] = x;
      s.R[2] = y;
      s.PC = 0;
      risc_set_cpu_state(r, s);
    });
    return run(budget, "x " + hex(x) + " y " + hex(y));
  }

  // Runs both with a seeded mix of budgets: single steps, short ones and frame-sized ones.
  void run_mixed(uint64_t seed, int runs, const std::string &what, uint32_t longest = 20000) {
    Rng rng{seed};
    for (int i = 0; i < runs; i++) {
      int budget;
      switch (rng.below(4)) {
        case 0:
          budget = 1;
          break;
        case 1:
          budget = static_cast<int>(rng.below(8));
          break;
        case 2:
          budget = static_cast<int>(rng.below(200));
          break;
        default:
          budget = static_cast<int>(rng.below(longest));
          break;
      }
      if (!run(budget, what + " run " + std::to_string(i))) return;
    }
  }

  // Every budget from 0 to limit, each on the state the previous runs left.
  void run_each_budget(int limit, const std::string &what) {
    for (int budget = 0; budget <= limit; budget++) {
      if (!run(budget, what)) return;
    }
  }

 private:
  support::Twins twins_;
};

// A program from its start with every budget up to 60 in turn, then afresh
// with a seeded mix of budgets.
void run_program(const std::string &name, const std::string &source, uint64_t seed, int runs) {
  SCOPED_TRACE(name);
  {
    Pair p;
    p.load(source);
    p.run_each_budget(60, name);
  }
  Pair p;
  p.load(source);
  p.run_mixed(seed, runs, name, 3000);
}

struct SelfModifyingCase {
  const char *name;
  std::string source;
};

// A program whose ${NAME=INSTRUCTION AT LABEL} fields become the word of
// that instruction assembled at that label, so relative branches fit the
// place the program stores them to.
std::string with_words(const std::string &src) {
  std::string placeholder;
  for (size_t from = 0, at; from < src.size(); from = src.find('}', at) + 1) {
    at = src.find("${", from);
    if (at == std::string::npos) at = src.size();
    placeholder += src.substr(from, at - from);
    if (at == src.size()) break;
    placeholder += "0";
  }
  const rasm::Result layout = rasm::assemble(placeholder, 0);
  std::string out;
  for (size_t from = 0, at; from < src.size(); from = src.find('}', at) + 1) {
    at = src.find("${", from);
    if (at == std::string::npos) at = src.size();
    out += src.substr(from, at - from);
    if (at == src.size()) break;
    const size_t end = src.find('}', at), mark = src.find(" AT ", at);
    const std::string instruction = src.substr(at + 2, mark - at - 2);
    const uint32_t address = layout.symbols.at(src.substr(mark + 4, end - mark - 4));
    out += hex(rasm::assemble_or_throw(instruction, address).at(0));
  }
  return out;
}

// Each loop rewrites code that has already been translated: a counter picks
// the new instruction, so every pass runs a different word.
std::vector<SelfModifyingCase> self_modifying_cases() {
  return {
      {"the next instruction", with_words(R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 1
        AND   R5, R3, 0xFF
        LI    R1, ${MOV R2, 0 AT patch}
        IOR   R1, R1, R5
        STW   R1, R0, patch
patch:  MOV   R2, 1
        ADD   R4, R4, R2
        B     loop
)")},
      {"an instruction further ahead in the same block", with_words(R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 3
        AND   R5, R3, 0x7F
        LI    R1, ${MOV R2, 0 AT patch}
        IOR   R1, R1, R5
        STW   R1, R0, patch
        ADD   R7, R7, 1
        XOR   R8, R8, R7
        SUB   R9, R8, R3
patch:  MOV   R2, 1
        ADD   R4, R4, R2
        B     loop
)")},
      {"the running block, behind the store", with_words(R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 1
head:   MOV   R2, 5
        ADD   R4, R4, R2
        AND   R5, R3, 0x3F
        LI    R1, ${MOV R2, 0 AT head}
        IOR   R1, R1, R5
        STW   R1, R0, head
        ADD   R6, R6, R4
        B     loop
)")},
      {"a branch that becomes an addition and back", with_words(R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 1
        AND   R5, R3, 1
        LI    R1, ${BEQ 0x80 AT patch}
        LI    R6, ${MOV R6, 0 AT patch}
        SUB   R7, R5, 0
        BEQ   put
        MOV   R1, R6
put:    STW   R1, R0, patch
        SUB   R7, R7, R7
patch:  MOV   R6, 0
        ADD   R4, R4, 1
        ADD   R4, R4, 2
        B     loop
        .org  0x80
        ADD   R8, R8, 1
        B     loop
)")},
      {"a byte of an instruction", R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 1
        STB   R3, R0, patch
patch:  MOV   R2, 0
        ADD   R4, R4, R2
        B     loop
)"},
      {"a return into a block that was changed", with_words(R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 1
        AND   R5, R3, 3
        BNE   call
        AND   R5, R3, 0xFF
        LI    R1, ${MOV R2, 0 AT back}
        IOR   R1, R1, R5
        STW   R1, R0, back
call:   BL    sub
back:   MOV   R2, 1
        ADD   R4, R4, R2
        B     loop
sub:    ADD   R6, R6, 1
        B     R15
)")},
      {"a chain into a block that was changed", with_words(R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 1
        AND   R5, R3, 0xFF
        LI    R1, ${MOV R2, 0 AT target}
        IOR   R1, R1, R5
        BL    other
        STW   R1, R0, target
        B     target
other:  ADD   R7, R7, 1
        B     R15
target: MOV   R2, 1
        ADD   R4, R4, R2
        B     loop
)")},
      {"a callee of the block that calls it", with_words(R"(
        MOV   R0, 0
        MOV   R3, 0
loop:   ADD   R3, R3, 1
        AND   R5, R3, 0xFF
        LI    R1, ${ADD R6, R6, 0 AT sub}
        IOR   R1, R1, R5
        BL    sub
        STW   R1, R0, sub
        ADD   R4, R4, R6
        B     loop
sub:    ADD   R6, R6, 1
        B     R15
)")},
  };
}

// Blocks go on through calls, jumps and returns whose targets they know;
// these are the ways a return's target stops being known, or a block stops
// following: a callee that changes or reloads R15, a nested call, a call to
// the block's own start, a chain of calls longer than a block, and a jump
// that runs on into the end of RAM.
TEST(JitAgainstReference, CallsAndJumpsFollowedWithinABlock) {
  const struct {
    const char *name;
    std::string source;
  } cases[] = {
      {"a call and its return", R"(
loop:   ADD   R3, R3, 1
        BL    sub
        ADD   R4, R4, R3
        SUB   R7, R4, R5
        BNE   loop
        B     loop
sub:    ADD   R5, R5, R3
        B     R15
)"},
      {"a callee that moves its return address", R"(
loop:   ADD   R3, R3, 1
        BL    sub
        ADD   R4, R4, 1
        ADD   R6, R6, 1
        B     loop
sub:    AND   R1, R3, 1
        LSL   R1, R1, 2
        ADD   R15, R15, R1
        B     R15
)"},
      {"a callee that reloads its return address", R"(
        MOV   R0, 0
loop:   ADD   R3, R3, 1
        BL    sub
        ADD   R4, R4, 1
        B     loop
other:  ADD   R6, R6, 1
        B     loop
sub:    STW   R15, R0, 0x400
        AND   R1, R3, 3
        BNE   keep
        LI    R2, other
        STW   R2, R0, 0x400
keep:   LDW   R15, R0, 0x400
        B     R15
)"},
      {"nested calls", R"(
loop:   ADD   R3, R3, 1
        BL    outer
        ADD   R4, R4, R3
        B     loop
outer:  MOV   R14, R15
        BL    inner
        ADD   R5, R5, 1
        MOV   R15, R14
        B     R15
inner:  ADD   R6, R6, R5
        B     R15
)"},
      {"a call to the block's own start", R"(
start:  ADD   R3, R3, 1
        AND   R1, R3, 15
        BNE   more
        B     R15
more:   BL    start
        B     start
)"},
      {"calls longer than a block", R"(
loop:   ADD   R3, R3, 1
        BL    a
        BL    a
        BL    a
        BL    a
        B     loop
a:      ADD   R4, R4, 1
        ADD   R4, R4, 2
        ADD   R4, R4, 3
        ADD   R4, R4, 4
        ADD   R4, R4, 5
        ADD   R4, R4, 6
        ADD   R4, R4, 7
        ADD   R4, R4, 8
        ADD   R4, R4, 9
        ADD   R4, R4, 10
        ADD   R4, R4, 11
        ADD   R4, R4, 12
        ADD   R4, R4, 13
        ADD   R4, R4, 14
        ADD   R4, R4, 15
        ADD   R4, R4, 16
        ADD   R4, R4, 17
        B     R15
)"},
      {"a jump on into the end of RAM", R"(
        ADD   R3, R3, 1
        B     0xFFFF0
        .org  0xFFFF0
        ADD   R4, R4, 1
        ADD   R5, R5, 1
        ADD   R6, R6, 1
        ADD   R7, R7, 1
)"},
  };
  for (const auto &c : cases) run_program(c.name, c.source, 0x545243, 200);
}

// A block that jumps back to its own start keeps the registers it reads
// first in host registers from pass to pass: more of them than the host has,
// a division and an I/O load that take them out of the host registers, a
// loop that ends after some passes, and one that changes its own code.
TEST(JitAgainstReference, BlocksThatLoopOnThemselves) {
  const struct {
    const char *name;
    std::string source;
  } cases[] = {
      {"more registers than the host has", R"(
loop:   ADD   R1, R1, R12
        ADD   R2, R2, R1
        XOR   R3, R3, R2
        SUB   R4, R4, R3
        ADD   R5, R5, R4
        XOR   R6, R6, R5
        ADD   R7, R7, R6
        SUB   R8, R8, R7
        ADD   R9, R9, R8
        XOR   R10, R10, R9
        ADD   R11, R11, R10
        ADD   R12, R12, 7
        B     loop
)"},
      {"a division and an I/O load", R"(
        MOV   R6, -64
loop:   ADD   R1, R1, 13
        DIV   R2, R1, 5
        MOV.U R3, 0
        ADD   R4, R4, R2
        LDW   R5, R6, 0
        ADD   R7, R7, R5
        XOR   R8, R8, R4
        B     loop
)"},
      {"a loop that ends", R"(
start:  MOV   R1, 0
loop:   ADD   R2, R2, R1
        ADD   R1, R1, 1
        SUB   R3, R1, 37
        BNE   loop
        ADD   R4, R4, 1
        B     start
)"},
      {"a loop that changes itself", with_words(R"(
        MOV   R0, 0
loop:   ADD   R3, R3, 1
        AND   R5, R3, 0x3F
        LI    R1, ${ADD R4, R4, 0 AT patch}
        IOR   R1, R1, R5
patch:  ADD   R4, R4, 1
        STW   R1, R0, patch
        B     loop
)")},
  };
  for (const auto &c : cases) run_program(c.name, c.source, 0x4C4F4F, 200);
}

// Every condition right after an addition or a subtraction (where the
// translator branches on the host's flags), for operands around the edges
// of carry, overflow, zero and sign, in a loop that goes back when its branch
// is taken and in one that goes back when it is not.
TEST(JitAgainstReference, ConditionsAfterAdditionAndSubtraction) {
  for (const std::string_view cond : cond_names) {
    for (const char *op : {"ADD", "SUB"}) {
      for (const char *step : {"1", "R5"}) {
        // Steps of one up or down from two words below or above zero and the signed edge.
        const bool up = (std::string(op) == "ADD") == (std::string(step) == "1");
        const std::string start = R"(
        AND   R6, R4, 1
        LSL   R6, R6, 31
        )" + std::string(up ? "SUB   R2, R6, 2" : "ADD   R2, R6, 2") +
                                  "\n";
        const std::string flags = std::string(op) + "   R2, R2, " + step + "\n";
        const std::string taken = R"(
        LI    R5, 0xFFFFFFFF
)" + start + R"(
loop:   ADD   R3, R3, 1
        )" + flags + "        B" + std::string(cond) +
                                  R"(   loop
        ADD   R4, R4, 1
)" + start + R"(
        B     loop
)";
        const std::string untaken = R"(
        LI    R5, 0xFFFFFFFF
)" + start + R"(
        B     test
test:   )" + flags + "        B" + std::string(cond) +
                                    R"(   out
body:   ADD   R3, R3, 1
        B     test
out:    ADD   R4, R4, 1
)" + start + R"(
        B     body
)";
        const std::string name = std::string("B") + std::string(cond) + " after " + op + " " + step;
        run_program(name + ", back when taken", taken, 0x434F4E, 40);
        run_program(name + ", back when not taken", untaken, 0x434F4E, 40);
      }
    }
  }
}

TEST(JitAgainstReference, CodeChangedAfterItWasTranslated) {
  for (const SelfModifyingCase &c : self_modifying_cases()) run_program(c.name, c.source, 0x534D43, 300);
}

// New routines written and called again and again in other pages than the
// writer's: those pages go to the reference engine for a while, then are
// translated again, and the calls and returns cross between the two.
TEST(JitAgainstReference, CodeThatKeepsChanging) {
  const std::string src = with_words(R"(
        MOV   R9, 0
next:   AND   R8, R9, 15
        LSL   R8, R8, 7
        LI    R7, 0x4000
        ADD   R8, R8, R7
        LI    R2, ${ADD R1, R1, 0 AT next}
        AND   R3, R9, 0xFFF
        IOR   R2, R2, R3
        MOV   R4, 0
write:  ADD   R5, R8, R4
        STW   R2, R5, 0
        ADD   R4, R4, 4
        SUB   R0, R4, 120
        BLT   write
        LI    R2, ${B R15 AT next}
        STW   R2, R5, 4
        STW   R9, R8, 124
        BL    call
        ADD   R9, R9, 1
        B     next
call:   B     R8
)");
  Pair p;
  p.load(src);
  p.run_mixed(0x434847, 200, "first runs", 3000);
  for (int i = 0; i < 4 && !testing::Test::HasFailure(); i++) {
    const uint64_t before = risc_jit_translations(p.jit());
    p.run(1500000, "long run " + std::to_string(i));
    // About 10 000 routines are written in each long run; translating each of them again is what made
    // such a guest crawl, so the pages that keep changing must be left to the reference engine.
    if (risc_jit_available()) {
      EXPECT_LT(risc_jit_translations(p.jit()) - before, 500u) << "long run " << i;
    }
    p.run_mixed(0x434847 + static_cast<uint64_t>(i), 40, "after long run " + std::to_string(i), 3000);
  }
}

// A store to the word at which the budget runs out, and to each word of a
// block, for every budget that ends inside the block.
TEST(JitAgainstReference, StoreWhereTheBudgetEnds) {
  const std::string src = R"(
        MOV   R0, 0
        LI    R1, )" + word_of("ADD R2, R2, 1") +
                          R"(
loop:   STW   R1, R0, a
a:      ADD   R2, R2, 2
        STW   R1, R0, b
b:      ADD   R2, R2, 3
        STW   R1, R0, c
c:      ADD   R2, R2, 4
        LI    R1, )" + word_of("ADD R2, R2, 5") +
                          R"(
        B     loop
)";
  for (int first = 1; first < 14; first++) {
    Pair p;
    p.load(src);
    std::string what = "first budget " + std::to_string(first);
    if (!p.run(first, what)) break;
    for (int budget = 1; budget < 14; budget++) {
      if (!p.run(budget, what)) break;
    }
  }
}

// Code that runs into the end of RAM, and ROM code that runs off the end of the ROM.
TEST(JitAgainstReference, BlocksAtTheEndsOfMemory) {
  {
    Pair p;
    const uint32_t end = 0x100000;
    p.load(R"(
        ADD   R1, R1, 1
        ADD   R2, R2, R1
        ADD   R3, R3, R2
        ADD   R4, R4, R3
)",
           end - 16, end - 16);
    for (int budget : {1, 3, 4, 5, 6, 9, 100}) {
      if (!p.run(budget, "end of RAM")) break;
      RISC_CpuState s = risc_get_cpu_state(p.ref());
      s.PC = (end - 16) / 4;
      risc_set_cpu_state(p.ref(), s);
      risc_set_cpu_state(p.jit(), s);
    }
  }
  // The last ROM words and a jump there from RAM; the ROM then runs on from its start.
  for (uint32_t rom_word : {0u, 1u, 100u, 372u, 500u, 508u, 510u, 511u}) {
    Pair p;
    const uint32_t target = ROM_START + rom_word * 4;
    p.load("        LI    R1, " + hex(target) + "\n        B     R1\n");
    p.run_mixed(0x524F4D + rom_word, 40, "ROM word " + std::to_string(rom_word));
  }
}

// Code in the framebuffer: its stores are damage, and it changes itself
// there; and stores sweeping the whole framebuffer, beyond its last line and
// to the I/O registers, in layouts whose width is and is not a power of two
// words.
TEST(JitAgainstReference, CodeAndStoresInTheFramebuffer) {
  struct Layout {
    int megabytes, width, height;
  };
  for (Layout l : {Layout{0, 0, 0}, Layout{1, 1000, 600}, Layout{2, 2048, 64}, Layout{1, 32, 1}}) {
    Pair p;
    if (l.megabytes != 0) p.configure(l.megabytes, l.width, l.height);
    const uint32_t fb = risc_get_display_start(p.ref()), end = risc_get_mem_size(p.ref());
    std::string where = "layout " + std::to_string(l.megabytes) + " MiB " + std::to_string(l.width) + "x" +
                        std::to_string(l.height);
    if (end - fb >= 0x400) {
      p.load(R"(
        LI    R0, )" +
                 hex(fb) + R"(
        MOV   R3, 0
loop:   ADD   R3, R3, 1
        STW   R3, R0, 0x100
        LI    R1, )" +
                 word_of("ADD R4, R4, 1") +
                 R"(
        STW   R1, R0, patch - )" +
                 hex(fb) + R"(
patch:  MOV   R4, 0
        STB   R3, R0, 0x203
        B     loop
)",
             fb, fb);
      p.run_mixed(0x46420, 100, where + ", code", 3000);
    }
    Pair q;
    if (l.megabytes != 0) q.configure(l.megabytes, l.width, l.height);
    q.load(R"(
        LI    R1, )" +
           hex(fb - 64) + R"(
        LI    R3, )" +
           hex(end + 64) + R"(
        MOV   R2, 0
loop:   STW   R2, R1, 0
        XOR   R2, R2, R1
        ADD   R1, R1, 4
        SUB   R0, R1, R3
        BNE   loop
        LI    R1, )" +
           hex(fb - 64) + R"(
        B     loop
)");
    q.run_mixed(0x465342, 60, where + ", sweep");
    // Bytes and words scattered over the framebuffer, so that the damage
    // grows in every direction between the host's reads of it.
    uint32_t mask = 1;
    while (mask * 2 <= end - fb) mask *= 2;
    Pair s;
    if (l.megabytes != 0) s.configure(l.megabytes, l.width, l.height);
    s.load(R"(
        LI    R1, )" +
           hex(fb) + R"(
        LI    R5, )" +
           hex(mask - 1) + R"(
        LI    R6, 69069
        MOV   R2, 7
loop:   MUL   R2, R2, R6
        ADD   R2, R2, 1
        AND   R3, R2, R5
        ADD   R3, R3, R1
        STB   R2, R3, 0
        ROR   R4, R2, 13
        AND   R4, R4, R5
        ADD   R4, R4, R1
        STW   R3, R4, 0
        B     loop
)");
    s.run_mixed(0x534354, 60, where + ", scattered");
  }
}

// The host changes translated code through the RAM pointer and says so.
TEST(JitAgainstReference, HostWritesToTranslatedCode) {
  Pair p;
  p.load(R"(
loop:   ADD   R1, R1, 1
        ADD   R2, R2, R1
        B     loop
)");
  ASSERT_TRUE(p.run(1000, "before the write"));
  uint32_t *ram[2] = {risc_get_ram(p.ref()), risc_get_ram(p.jit())};
  ASSERT_TRUE(p.run(1000, "after the pointer was taken"));
  const uint32_t add3 = rasm::assemble_or_throw("ADD R2, R2, 3", 0).at(0);
  ram[0][1] = add3;
  ram[1][1] = add3;
  risc_ram_written(p.ref(), 4, 4);
  risc_ram_written(p.jit(), 4, 4);
  EXPECT_TRUE(p.run(1000, "after the write"));
}

// A debugger's hook that ends every run after one step, as the monitor's `step` does.
struct OneStep final : RISC_StepHook {
  bool ran = false;
  bool before_step(uint32_t) override {
    if (ran) return true;
    ran = true;
    return false;
  }
  bool stored(uint32_t, uint32_t, uint32_t) override { return false; }
  bool after_step(uint32_t, bool) override { return false; }
};

// Steps under a hook run on the reference engine without dropping the
// translations: code they don't store to stays translated, and a store of
// theirs over translated code drops that code, so the translator runs the new
// instruction once the hook is gone.
TEST(JitAgainstReference, StepsUnderAHookKeepTranslationsAndDropWhatTheyOverwrite) {
  const std::string src = R"(
start:  BL    f
        ADD   R1, R1, 1
        B     start
f:      ADD   R2, R2, R1
        B     R15
other:  ADD   R6, R6, 1
        B     other
poke:   STW   R0, R3, 0
        B     start
)";
  const std::map<std::string, uint32_t> at = rasm::assemble(src, 0).symbols;
  Pair p;
  p.load(src);
  auto go = [&](const char *label, uint32_t r0, uint32_t r3) {
    for (RISC *r : {p.ref(), p.jit()}) {
      RISC_CpuState s = risc_get_cpu_state(r);
      s.PC = at.at(label) / 4;
      s.R[0] = r0;
      s.R[3] = r3;
      risc_set_cpu_state(r, s);
    }
  };
  go("other", 0, 0);
  ASSERT_TRUE(p.run(1000, "other"));
  go("start", 0, 0);
  ASSERT_TRUE(p.run(1000, "start and f"));
  go("poke", rasm::assemble_or_throw("ADD R2, R2, 3", 0).at(0), at.at("f"));
  for (int k = 0; k < 4; k++) {
    OneStep a, b;
    risc_set_step_hook(p.ref(), &a);
    risc_set_step_hook(p.jit(), &b);
    ASSERT_TRUE(p.run(1000, "step " + std::to_string(k)));
    EXPECT_EQ(risc_get_engine(p.jit()), RISC_Engine::JIT) << "stepping keeps the engine";
  }
  risc_set_step_hook(p.ref(), nullptr);
  risc_set_step_hook(p.jit(), nullptr);
  if (risc_jit_available()) {
    EXPECT_TRUE(risc_jit_written(p.jit(), at.at("other") / 4, 1)) << "code the steps left alone was dropped";
  }
  EXPECT_TRUE(p.run(1000, "f changed by a step"));
}

// A cache so small that it fills again and again while the program runs its
// many blocks, calls and self-changing code.
TEST(JitAgainstReference, CacheFlushedWhenFull) {
  std::string src = "        MOV   R0, 0\nloop:   ADD   R3, R3, 1\n";
  for (int i = 0; i < 200; i++) {
    src += "        BL    f" + std::to_string(i) + "\n";
  }
  src += "        B     loop\n";
  for (int i = 0; i < 200; i++) {
    src += "f";
    src += std::to_string(i);
    src += ":  ADD   R" + std::to_string(1 + i % 12) + ", R3, " + std::to_string(i);
    src += "\n        STW   R3, R0, 0x8000 + " + std::to_string(4 * i) + "\n        B     R15\n";
  }
  Pair p;
  risc_set_code_cache_bytes(p.jit(), 1);  // the smallest the engine takes
  p.load(src);
  p.run_mixed(0x464C55, 100, "small cache");
}

}  // namespace

namespace {

// A word where the floating-point arithmetic has its edges: zeros of both
// signs, the conversions' constant 2^23 of both signs, exponent fields 0, 1,
// 127, 150, 254 and 255, mantissas with one bit or all bits, integers for
// the conversions; or any word.
uint32_t fp_operand(Rng &rng) {
  constexpr std::array<uint32_t, 12> exps = {0, 1, 2, 23, 24, 126, 127, 128, 150, 151, 254, 255};
  constexpr std::array<uint32_t, 7> mants = {0, 1, 2, 0x400000, 0x7FFFFF, 0x7FFFFE, 0x3FFFFF};
  const uint32_t sign = rng.next() & 0x80000000;
  switch (rng.below(6)) {
    case 0:
      return rng.next();
    case 1:  // a zero, or the conversions' constant 2^23 (of either sign)
      return sign | (rng.one_in(2) ? 0x4B000000 : 0);
    case 2:  // an integer of 24 bits for FAD.U (0 among them), with junk above it now and then
      return (rng.one_in(2) ? rng.next() & 0xFF000000 : 0) |
             (rng.one_in(4) ? 0 : (rng.next() >> rng.below(32)) & 0xFFFFFF);
    default: {
      const uint32_t e = rng.one_in(3) ? rng.below(256) : exps[rng.below(exps.size())];
      const uint32_t m = rng.one_in(3) ? rng.next() & 0x7FFFFF : mants[rng.below(mants.size())];
      return sign | e << 23 | m;
    }
  }
}

// Blocks of floating-point operations, in every form, on few registers (so
// operands are often the same register and the destination one of them) and
// now and then on more than the host has for them; before every pass the host
// gives the registers edge words, or words near another register's value.
// DIV in both forms, signed and unsigned, over dividends and divisors at the
// edges (zero, one, negative, the largest and smallest words), with other
// registers held in host registers around it.
TEST(JitAgainstReference, Division) {
  const std::array<uint32_t, 9> values = {0, 1, 7, 0xFFFFFFF9, 100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 3};
  for (const char *op : {"DIV", "DIV.U"}) {
    for (const char *divisor : {"R2", "7", "1", "-7", "-1", "0"}) {
      SCOPED_TRACE(std::string(op) + " R3, R1, " + divisor);
      Pair p;
      p.load(std::string(R"(
loop:   ADD   R4, R4, R5
        )") + op +
             "   R3, R1, " + divisor + R"(
        ADD   R6, R6, R3
        XOR   R7, R7, R4
        ADD   R5, R5, 1
        B     loop
)");
      for (uint32_t b : values) {
        for (uint32_t c : values) {
          RISC_CpuState s = risc_get_cpu_state(p.ref());
          s.R[1] = b;
          s.R[2] = c;
          s.PC = 0;
          for (RISC *m : {p.ref(), p.jit()}) risc_set_cpu_state(m, s);
          if (!p.run(13, "dividend " + hex(b) + ", R2 " + hex(c))) return;
        }
      }
    }
  }
}

TEST(JitAgainstReference, FloatingPointOperations) {
  constexpr std::array<uint32_t, 4> ops = {FAD, FSB, FML, FDV};
  constexpr uint32_t Q = 0x40000000;
  for (uint64_t seed = 1; seed <= 300; seed++) {
    Rng rng{seed * 0x46504F5053};
    Pair p;
    const uint32_t n = 1 + rng.below(12);
    std::vector<uint32_t> words;
    auto r = [&] { return rng.one_in(4) ? 1 + rng.below(11) : 1 + rng.below(3); };
    for (uint32_t i = 0; i < n; i++) {
      uint32_t w = ops[rng.below(ops.size())] << 16 | r() << 24 | r() << 20;
      if (rng.one_in(3)) w |= (rng.next() & 3) << 28;  // .U and .V
      w |= rng.one_in(5) ? Q | (rng.one_in(2) ? rng.next() & 0xFFFF : 0) : r();
      words.push_back(w);
    }
    words.push_back(0xE7000000 | ((0u - n - 1) & 0xFFFFFF));  // B back to the first
    std::string listing;
    for (uint32_t i = 0; i < words.size(); i++) listing += "\n  " + risc_disassemble(words[i], i * 4);
    for (RISC *m : {p.ref(), p.jit()}) std::copy(words.begin(), words.end(), risc_get_ram(m));
    for (int pass = 0; pass < 40; pass++) {
      RISC_CpuState s = risc_get_cpu_state(p.ref());
      for (uint32_t i = 1; i < 12; i++) {
        s.R[i] = rng.one_in(4) ? s.R[1 + rng.below(11)] ^ (rng.next() >> (rng.below(32))) ^
                                     (rng.one_in(2) ? 0x80000000 : 0)
                               : fp_operand(rng);
      }
      s.PC = 0;
      for (RISC *m : {p.ref(), p.jit()}) risc_set_cpu_state(m, s);
      const int budget = rng.one_in(4) ? static_cast<int>(rng.below(n + 1)) : static_cast<int>(n + 1);
      if (!p.run(budget, "seed " + std::to_string(seed) + " pass " + std::to_string(pass) + listing + "\n"))
        return;
    }
  }
}

// The conversions (FAD.U and FAD.V, and FSB's of them) with y the constant
// 2^23 of either sign, or a word next to it, over x at the edges of their
// fast forms: the integer's sign bits, exponents around 119 and 150, zeros.
TEST(JitAgainstReference, ConversionsAtTheirEdges) {
  Pair p;
  p.load(R"(
loop:   FAD.U R3, R1, R2
        FAD.V R4, R1, R2
        FSB.U R5, R1, R2
        FSB.V R6, R1, R2
        FAD.U R1, R1, R2
        B     loop
)");
  std::vector<uint32_t> xs = {0x00000000, 0x80000000, 0x81000000, 0xFF000000, 0x7F000000, 0x00800000,
                              0x80800000, 0x00FFFFFF, 0x807FFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x00000001};
  for (uint32_t e : {0u, 1u, 118u, 119u, 120u, 149u, 150u, 151u, 254u, 255u}) {
    for (uint32_t m : {0u, 1u, 0x400000u, 0x7FFFFFu}) {
      xs.push_back(e << 23 | m);
      xs.push_back(0x80000000 | e << 23 | m);
    }
  }
  for (uint32_t y : {0x4B000000u, 0xCB000000u, 0x4B000001u, 0x4A800000u}) {
    for (uint32_t x : xs) {
      if (!p.run_operands(x, y, 6)) return;
    }
  }
}

// FAD, FSB, FML and FDV on pairs where the in-line forms have their edges:
// carries and ties of the rounding, exponents at the ends of the range the
// in-line product and quotient take (64 and 190) and just outside it, zeros.
TEST(JitAgainstReference, ArithmeticAtItsEdges) {
  Pair p;
  p.load(R"(
loop:   FAD   R3, R1, R2
        FSB   R4, R1, R2
        FML   R5, R1, R2
        FDV   R6, R1, R2
        FSB   R7, R2, R1
        FDV   R8, R2, R1
        B     loop
)");
  std::vector<std::pair<uint32_t, uint32_t>> pairs = {
      {0x3FD2E6B4, 0x3F9B5F10},  // the product's rounding carries out and is dropped
      {0x3FFFFFFF, 0x3FFFFFFF}, {0x3F800001, 0x3F800002}, {0x3F800000, 0x33800000},
      {0x3F800000, 0xBF7FFFFF}, {0x40000000, 0xBF800001}, {0x7F7FFFFF, 0x3F000000},
      {0x3F800000, 0x3FFFFFFF}, {0x80000000, 0x3F800000}, {0x00000000, 0x00000000},
  };
  for (uint32_t e : {63u, 64u, 65u, 127u, 189u, 190u, 191u}) {
    for (uint32_t f : {63u, 64u, 127u, 190u, 191u}) {
      pairs.push_back({e << 23 | 0x7FFFFF, 0x80000000 | f << 23});
      pairs.push_back({e << 23 | 0x2AAAAB, f << 23 | 0x7FFFFF});
    }
  }
  for (const auto &[x, y] : pairs) {
    if (!p.run_operands(x, y, 7)) return;
  }
}

// Seeded guests that store into their own code, branch about, poll the timer
// and talk to recording devices, on the reference and the translating engine,
// in many short runs with keys between them.
TEST(JitAgainstReference, SeededGuests) {
  for (uint64_t seed = 1; seed <= 200; seed++) {
    Rng rng{seed * 0x9E3779B97F4A7C15};
    const support::GuestCase c = support::make_guest_case([&] { return rng.next(); }, seed);
    ASSERT_TRUE(c.errors.empty()) << "seed " << seed << ": the generator wrote bad assembler:\n" << c.errors;
    support::Twins twins(RISC_Engine::REFERENCE, RISC_Engine::JIT, seed, c.stop_one_in);
    bool installed = true;
    twins.each([&](RISC *r) { installed = installed && support::install_guest(r, c); });
    ASSERT_TRUE(installed) << "seed " << seed;
    for (int run = 0; run < 30; run++) {
      const int budget = rng.one_in(3) ? static_cast<int>(rng.below(8)) : static_cast<int>(rng.below(3000));
      if (rng.one_in(6)) {
        const uint8_t key = static_cast<uint8_t>(rng.next());
        twins.each([&](RISC *r) { risc_keyboard_input(r, &key, 1); });
      }
      const std::string d = twins.run(budget);
      if (!d.empty()) {
        ADD_FAILURE() << "seed " << seed << " run " << run << " budget " << budget << ": " << d;
        return;
      }
    }
  }
}

}  // namespace
