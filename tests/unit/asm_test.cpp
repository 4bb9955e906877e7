// Guest assembler: encodings, expressions and directives, errors, the
// disassembler round trip and the boot image layout.
#include "asm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "risc.h"
#include "symbols.h"
#include "test-support.h"

namespace {

// Fixed width, eight upper case digits with leading zeros, so words line up in a failure message
// and compare as text. The 16 byte buffer leaves room for the eight digits and the terminating
// NUL.
std::string hex(uint32_t w) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X", w);
  return buf;
}

// Joins words into one string so a mismatch prints both whole programs in hex, and a difference in
// length shows up as well. The last word is also followed by a blank, which expect_round_trip
// relies on when it compares against hex(word) + " ". No words give an empty string.
std::string hex_words(const std::vector<uint32_t>& words) {
  std::string s;
  for (uint32_t w : words) s += hex(w) + " ";
  return s;
}

// One row of the encoding table. The origin matters for relative branches and '.', since their
// words depend on the address of the instruction. The words are a list because LI yields two.
struct Encoding {
  uint32_t origin;
  const char* source;
  std::vector<uint32_t> words;
};

// Fields sit at fixed places: ADD R1, R2, R3 is 0x01280003, with a=1 in bits 24 to 27, b=2 in bits
// 20 to 23, op=8 in bits 16 to 19 and c=3 in the low four. Branch offsets count words from the
// next instruction: BNE 0xF0 at 0x100 gives (0xF0 - 0x104) / 4 = -5, stored in 24 bits as FFFFFB.
// Several rows sit on the edge of a range, such as B 0x2000000 from address 0, whose offset
// 0x7FFFFF is the largest positive one.
const Encoding encodings[] = {
    // Register format, register operand: p=0 q=0 u v a b op c.
    {0, "MOV R1, R2", {0x01000002}},
    {0, "MOV.V R1, R2", {0x11000002}},
    {0, "NOP", {0x00000000}},
    {0, "LSL R1, R2, R3", {0x01210003}},
    {0, "LSL.U R1, R2, R3", {0x21210003}},
    {0, "ROR R15, R14, R13", {0x0FE3000D}},
    {0, "AND SB, SP, LNK", {0x0DE4000F}},
    {0, "add r1, r2, r3", {0x01280003}},
    {0, "ADD.U R1, R2, R3", {0x21280003}},
    {0, "SUB.U R0, R1, R2", {0x20190002}},
    {0, "MUL R1, R2, R3", {0x012A0003}},
    {0, "MUL.U R1, R2, R3", {0x212A0003}},
    {0, "DIV.U R1, R2, R3", {0x212B0003}},
    {0, "FAD R1, R2, R3", {0x012C0003}},
    {0, "FAD.U R1, R2, R3", {0x212C0003}},
    {0, "FAD.V R1, R2, R3", {0x112C0003}},
    {0, "FAD.UV R1, R2, R0", {0x312C0000}},
    {0, "FAD.VU R1, R2, R0", {0x312C0000}},
    {0, "FSB R1, R2, R3", {0x012D0003}},
    {0, "FML R1, R2, R3", {0x012E0003}},
    {0, "FDV R1, R2, R3", {0x012F0003}},
    {0, "ANN R0, R0, R9", {0x00050009}},
    {0, "IOR R4, R5, R6", {0x04560006}},
    {0, "XOR R7, R8, R9", {0x07870009}},
    {0, "ASR R1, R2, R3", {0x01220003}},
    // Register format, immediate: q=1; v from the value's upper half or .V.
    {0, "MOV R1, 0xFFFF", {0x4100FFFF}},
    {0, "MOV R1, -1", {0x5100FFFF}},
    {0, "MOV R1, -65536", {0x51000000}},
    {0, "MOV R0, 0xFFFFFFCC", {0x5000FFCC}},
    {0, "MOV.V R1, 5", {0x51000005}},
    {0, "MOV.U R1, 0x1234", {0x61001234}},
    {0, "MOV.UV R1, 0x1234", {0x71001234}},
    {0, "MOV.U R1, 0xFFFF", {0x6100FFFF}},
    {0, "MOV.U R1, H", {0x21000000}},
    {0, "MOV.UV R1, FLAGS", {0x31000000}},
    {0, "ASR R1, R2, 31", {0x4122001F}},
    {0, "ANN R0, R0, 0xFF00", {0x4005FF00}},
    {0, "IOR R1, R1, 0x7EF0", {0x41167EF0}},
    {0, "XOR R2, R3, -2", {0x5237FFFE}},
    {0, "ADD R1, R2, 0x8000", {0x41288000}},
    {0, "ADD R1, R2, -0x8000", {0x51288000}},
    {0, "ADD.V R1, R2, 5", {0x51280005}},
    {0, "ADD R1, R2, -0x10000", {0x51280000}},
    {0, "ADD.U R1, R2, 1", {0x61280001}},
    {0, "SUB R0, R1, 10", {0x4019000A}},
    {0, "DIV R1, R2, 7", {0x412B0007}},
    {0, "FAD.U R1, R2, 0", {0x612C0000}},
    {0, "LI R1, 0x12345678", {0x61001234, 0x41165678}},
    {0, "LI R3, 5", {0x63000000, 0x43360005}},
    // Memory format: p=1 q=0 u=store v=byte a b off20.
    {0, "LDW R0, R14, 4", {0x80E00004}},
    {0, "LDB R1, R2, 0", {0x91200000}},
    {0, "STW R15, R14, 0", {0xAFE00000}},
    {0, "STB R1, R0, -1", {0xB10FFFFF}},
    {0, "LDW R1, R0, -64", {0x810FFFC0}},
    {0, "LDW R1, R2, 0x7FFFF", {0x8127FFFF}},
    {0, "LDW R1, R2, -0x80000", {0x81280000}},
    {0, "STB R1, R2, 0xFFF80000", {0xB1280000}},
    // Branch format: p=1 q=1 u=relative v=link invert cond off24/c.
    {0, "BMI 8", {0xE0000001}},
    {0, "BEQ 8", {0xE1000001}},
    {0, "BCS 8", {0xE2000001}},
    {0, "BVS 8", {0xE3000001}},
    {0, "BLS 8", {0xE4000001}},
    {0, "BLT 8", {0xE5000001}},
    {0, "BLE 8", {0xE6000001}},
    {0, "B 8", {0xE7000001}},
    {0, "BPL 8", {0xE8000001}},
    {0, "BNE 8", {0xE9000001}},
    {0, "BCC 8", {0xEA000001}},
    {0, "BVC 8", {0xEB000001}},
    {0, "BHI 8", {0xEC000001}},
    {0, "BGE 8", {0xED000001}},
    {0, "BGT 8", {0xEE000001}},
    {0, "BNV 8", {0xEF000001}},
    {0, "BLMI R5", {0xD0000005}},
    {0, "BLEQ R5", {0xD1000005}},
    {0, "BLCS R5", {0xD2000005}},
    {0, "BLVS R5", {0xD3000005}},
    {0, "BLLS R5", {0xD4000005}},
    {0, "BLLT R5", {0xD5000005}},
    {0, "BLLE R5", {0xD6000005}},
    {0, "BL R5", {0xD7000005}},
    {0, "BLPL R5", {0xD8000005}},
    {0, "BLNE R5", {0xD9000005}},
    {0, "BLCC R5", {0xDA000005}},
    {0, "BLVC R5", {0xDB000005}},
    {0, "BLHI R5", {0xDC000005}},
    {0, "BLGE R5", {0xDD000005}},
    {0, "BLGT R5", {0xDE000005}},
    {0, "BLNV R5", {0xDF000005}},
    {0, "BLEQ 8", {0xF1000001}},
    {0, "BLNV 8", {0xFF000001}},
    {0, "B R15", {0xC700000F}},
    {0, "BNE R3", {0xC9000003}},
    {0, "B 4", {0xE7000000}},
    {0, "B 0", {0xE7FFFFFF}},
    {0x100, "B 0x100", {0xE7FFFFFF}},
    {0x100, "B .", {0xE7FFFFFF}},
    {0x100, "BNE 0xF0", {0xE9FFFFFB}},
    {0, "B 0x2000000", {0xE77FFFFF}},
    {0x1FFFFFC, "B 0", {0xE7800000}},
    {ROM_START, "B 0xFFFFFD48", {0xE7000151}},
};

TEST(AsmEncoding, SourceLinesGiveTheirWords) {
  for (const Encoding& e : encodings) {
    rasm::Result r = rasm::assemble(e.source, e.origin);
    // Non-fatal checks, so one bad row does not hide the rows after it; the source text in the
    // message tells which row failed.
    EXPECT_TRUE(r.ok()) << e.source << ": " << r.errors;
    EXPECT_EQ(hex_words(r.words), hex_words(e.words)) << e.source;
  }
}

TEST(AsmEncoding, ForwardAndBackwardLabels) {
  rasm::Result r = rasm::assemble(R"(
        MOV  R0, 0          ; 0
loop:   ADD  R0, R0, 1      ; 4
        SUB  R1, R0, 10     ; 8
        BNE  loop           ; 12: back 3 words from the next one
        BL   done           ; 16: forward 1 word
        NOP
done:   B    done
)");
  ASSERT_TRUE(r.ok()) << r.errors;
  // BNE at 12 aims at 4, so its offset is (4 - 16) / 4 = -3, or FFFFFD. The final branch at 24
  // aims at itself and gets (24 - 28) / 4 = -1, or FFFFFF.
  EXPECT_EQ(hex_words(r.words),
            hex_words({0x40000000, 0x40080001, 0x4109000A, 0xE9FFFFFD, 0xF7000001, 0x00000000, 0xE7FFFFFF}));
  EXPECT_EQ(r.symbols.at("loop"), 4u);
  EXPECT_EQ(r.symbols.at("done"), 24u);
}

TEST(AsmEncoding, LabelsAreCaseSensitiveAndOperationsAreNot) {
  // If label case were folded, the second line would be a duplicate label. Both branches hold the
  // same offset although they aim at different labels: 8 to Loop at 0 is (0 - 12) / 4 = -3, and 12
  // to loop at 4 is (4 - 16) / 4 = -3.
  rasm::Result r = rasm::assemble("Loop: nop\nloop: Nop\n b Loop\n bL loop\n");
  ASSERT_TRUE(r.ok()) << r.errors;
  EXPECT_EQ(hex_words(r.words), hex_words({0, 0, 0xE7FFFFFD, 0xF7FFFFFD}));
}

// ---- expressions and directives ------------------------------------------

TEST(AsmExpressions, OperatorsPrecedenceAndLiterals) {
  rasm::Result r = rasm::assemble(R"(
        .equ  N, M * 2          ; used before M is defined
        .equ  M, 3
        .word N, (1 + 2) * 3, 7 / 2, 7 % 3, 1 << 4, 0x100 >> 4
        .word 6 & 3, 6 | 3, 6 ^ 3, ~0, -1, 1 + 2 * 3, 1 << 2 + 1, 10 - 2 - 3
        .word 0b101, 'A', '\n', '\'', ';', ',', 1 | 6 & 3, 0xFFFFFFFF + 2, 1 << 32, .
)");
  ASSERT_TRUE(r.ok()) << r.errors;
  // Addition binds tighter than a shift, so 1 << 2 + 1 is 1 << 3 = 8, and subtraction groups from
  // the left, so 10 - 2 - 3 is 5. Arithmetic wraps at 32 bits, which makes 0xFFFFFFFF + 2 equal 1,
  // and a shift by 32 yields 0. The first two .word lines hold 6 and 8 values, which puts the
  // third at word 14.
  const std::vector<uint32_t> expected = {6, 9,     3,  1,          16,         16,        //
                                          2, 7,     5,  0xFFFFFFFF, 0xFFFFFFFF, 7,  8, 5,  //
                                          5, 65,    10, 39,         59,         44, 3, 1,
                                          0, 14 * 4};  // '.' is the address of its statement, word 14
  EXPECT_EQ(hex_words(r.words), hex_words(expected));
  EXPECT_EQ(r.symbols.at("N"), 6u);
}

TEST(AsmExpressions, EquMayUseLabelsDefinedLater) {
  rasm::Result r = rasm::assemble(R"(
        .equ  AFTER, end + 4
        LI    R1, AFTER
        MOV   R2, end - start
start:  NOP
end:
)");
  ASSERT_TRUE(r.ok()) << r.errors;
  // LI fills two words here although its value would fit in one, so MOV lands at 8, start at 12
  // and end at 16. AFTER is then 20, seen as 0x14 in the low half of the second word, and end -
  // start is 4.
  EXPECT_EQ(hex_words(r.words), hex_words({0x61000000, 0x41160014, 0x42000004, 0}));
}

TEST(AsmDirectives, OrgAlignSpace) {
  rasm::Result r = rasm::assemble(R"(
        NOP
        .org  0x10C
x:      .word 7
        .align 16
y:      .word 8
        .align 4
        .space 5
z:      .word 9
        .space 0
)",
                                  0x100);
  ASSERT_TRUE(r.ok()) << r.errors;
  // From origin 0x100, .org 0x10C fills 0x104 and 0x108 with zeros. After x the address is 0x110,
  // already a multiple of 16, so .align adds nothing. The 5 bytes of .space are rounded up to two
  // whole words, 0x114 and 0x118, which puts z at 0x11C.
  EXPECT_EQ(hex_words(r.words), hex_words({0, 0, 0, 7, 8, 0, 0, 9}));
  EXPECT_EQ(r.symbols.at("x"), 0x10Cu);
  EXPECT_EQ(r.symbols.at("y"), 0x110u);
  EXPECT_EQ(r.symbols.at("z"), 0x11Cu);
}

TEST(AsmDirectives, AsciiPacksLittleEndianAndPads) {
  struct Case {
    const char* source;
    std::vector<uint32_t> words;
  };
  // The first character goes into the lowest byte: 'a' (0x61) ends up as the last two digits of
  // 0x64636261. The terminating zero of .asciz counts before padding, so "abcd" spills into a
  // second word while "abc" fills exactly one. An empty .ascii emits no word, an empty .asciz
  // emits one.
  const Case cases[] = {
      {".ascii \"abcde\"", {0x64636261, 0x00000065}},
      {".ascii \"abcd\"", {0x64636261}},
      {".asciz \"abcd\"", {0x64636261, 0}},
      {".asciz \"abc\"", {0x00636261}},
      {".ascii \"\"", {}},
      {".asciz \"\"", {0}},
      {".ascii \"a\\\"\\\\;\" ; the semicolon in quotes is text", {0x3B5C2261}},
      {".ascii \"\\n\\r\\t\\0\"", {0x00090D0A}},
  };
  for (const Case& c : cases) {
    rasm::Result r = rasm::assemble(c.source);
    EXPECT_TRUE(r.ok()) << c.source << ": " << r.errors;
    EXPECT_EQ(hex_words(r.words), hex_words(c.words)) << c.source;
  }
}

// ---- errors ---------------------------------------------------------------

TEST(AsmErrors, EachErrorNamesItsLineAndColumn) {
  // The message is matched as a substring that starts at the line number, so a row may leave off
  // the tail of a long message, such as the allowed range after an immediate.
  struct Case {
    const char* source;
    const char* message;
  };
  // Lines and columns count from 1, and the column is that of the offending operand where there is
  // one. Most rows put a NOP first so that a line number stuck at 1 would show. Limits are probed
  // one step outside: the branch at address 4 to 0x2000008 needs (0x2000008 - 8) / 4 = 0x800000
  // words, one more than the 24 bit signed field can hold, and 0xFFFEFFFF is -0x10001, one below
  // the lowest immediate.
  const Case cases[] = {
      {"NOP\nFOO R1", "2:1: error: unknown operation or macro FOO"},
      {"NOP\n.bogus 1", "2:1: error: unknown directive .BOGUS"},
      {"NOP\nADD R1, 5, R2", "2:9: error: bad register 5"},
      {"NOP\nLDW Rx, R2, 0", "2:5: error: bad register Rx"},
      {"NOP\nADD R1, R2, R3 + 1", "2:13: error: register R3 in an expression"},
      {"NOP\nADD R1, R2, 0x10000", "2:13: error: immediate 0x10000 out of range"},
      {"NOP\nMOV R1, 0xFFFEFFFF", "2:9: error: immediate 0xFFFEFFFF out of range"},
      {"NOP\nMOV.U R1, 0x10000", "2:11: error: MOV.U immediate 0x10000 out of range"},
      {"NOP\nMOV.U R1, R2", "2:11: error: MOV.U takes an immediate, H or FLAGS"},
      {"NOP\nLDW R1, R2, 0x80000", "2:13: error: offset 0x80000 out of range"},
      {"NOP\nSTB R1, R2, -0x80001", "2:13: error: offset 0xFFF7FFFF out of range"},
      {"NOP\nB 0x2000008", "2:3: error: branch to 0x02000008 out of range"},
      {"NOP\nB 2", "2:3: error: branch target 0x00000002 is not a multiple of 4"},
      {"NOP\nB nowhere", "2:3: error: undefined symbol nowhere"},
      {"x: NOP\nx: NOP", "2:1: error: duplicate label x"},
      {".equ a, 1\n.equ a, 2", "2:6: error: duplicate .equ a"},
      {"NOP\nR1: NOP", "2:1: error: label R1 is a register name"},
      {"NOP\nADD R1, R2", "2:1: error: ADD needs 3 operands, not 2"},
      {"NOP\nMOV R1", "2:1: error: MOV needs 2 operands, not 1"},
      {"NOP\nADD R1, R2, (3", "2:15: error: missing ')' in expression"},
      {"NOP\nADD R1, R2, 3 +", "2:16: error: missing operand in expression"},
      {"NOP\nADD R1, R2, 0x", "2:13: error: bad number 0x"},
      {"NOP\nADD R1, R2, 12ab", "2:13: error: bad number 12ab"},
      {"NOP\n.word 0x100000000", "2:7: error: number 0x100000000 does not fit 32 bits"},
      {"NOP\nADD.Q R1, R2, R3", "2:1: error: unknown suffix .Q"},
      {"NOP\nLDW.U R1, R2, 0", "2:1: error: LDW takes no suffix"},
      {"NOP\nADD R1,, R2", "2:8: error: missing operand"},
      {"NOP\n.org 8\n.org 4", "3:6: error: .org 0x00000004 lies before the current address 0x00000008"},
      {"NOP\n.org 6", "2:6: error: .org address 0x00000006 is not a multiple of 4"},
      {"NOP\n.space later\nlater:", "2:8: error: .SPACE uses a label defined further down"},
      {"NOP\n.align 12", "2:8: error: .align needs a power of two, not 12"},
      {".equ a, b\n.equ b, a\nMOV R0, a", "2:9: error: .equ a is defined in terms of itself"},
      {"NOP\n.word 1 / (2 - 2)", "2:9: error: division by zero in expression"},
      {"NOP\n.ascii abc", "2:1: error: .ASCII needs one string in double quotes"},
      {"NOP\n.ascii \"abc", "2:8: error: unterminated string"},
      {"NOP\n.ascii \"a\\qb\"", "2:8: error: unknown escape \\q"},
      {"NOP\nMOV R1, 'ab'", "2:11: error: character literal needs a closing '"},
      {"NOP\n.equ 5, 1", "2:1: error: .equ needs a name and an expression"},
      {"NOP\n.equ E, .", "2:9: error: '.' has no address inside .equ"},
      {"NOP\n.org 0x8000000", "2:1: error: program larger than 64 MiB"},
      {"NOP\nNOP R1", "2:1: error: NOP needs 0 operands, not 1"},
      {"NOP\nMOV.UV R1, H", "2:1: error: MOV from H takes no .V"},
      {"NOP\nNOP\x01\rX", "2:4: error: unexpected '\\x01\\x0DX' after NOP"},
  };
  for (const Case& c : cases) {
    rasm::Result r = rasm::assemble(c.source);
    EXPECT_FALSE(r.ok()) << c.source;
    // "<source>" is the name that appears when assemble is given no file name.
    EXPECT_NE(r.errors.find(std::string("<source>:") + c.message), std::string::npos)
        << c.source << "\n  expected: " << c.message << "\n  got: " << r.errors;
  }
}

TEST(AsmErrors, AddressSpaceEndAndOrigin) {
  // Two words from 0xFFFFFFF8 fill the last addresses exactly, the second at 0xFFFFFFFC, and that
  // is allowed. The third would wrap to address 0, so it is an error.
  EXPECT_NE(rasm::assemble(".word 1, 2, 3", 0xFFFFFFF8)
                .errors.find("<source>:1:1: error: program runs past address 0xFFFFFFFF"),
            std::string::npos);
  EXPECT_TRUE(rasm::assemble(".word 1, 2", 0xFFFFFFF8).ok());
  // A bad origin belongs to no source line, so the message carries the file name without line and
  // column. The full comparison also shows that nothing else is reported.
  EXPECT_EQ(rasm::assemble("NOP", 2, "prog.s").errors,
            "prog.s: error: origin 0x00000002 is not a multiple of 4\n");
}

TEST(AsmErrors, AllErrorsAreReportedAndThrowCarriesThem) {
  const char* source = "FOO\nNOP\nADD R1, R2, 0x12345\nB missing\n";
  rasm::Result r = rasm::assemble(source);
  EXPECT_NE(r.errors.find("<source>:1:"), std::string::npos);
  EXPECT_EQ(r.errors.find("<source>:2:"), std::string::npos);
  EXPECT_NE(r.errors.find("<source>:3:"), std::string::npos);
  EXPECT_NE(r.errors.find("<source>:4:"), std::string::npos);
  try {
    // The exception must carry the same text as Result::errors, so callers of either function see
    // the whole report. ADD_FAILURE is reached only when nothing was thrown.
    rasm::assemble_or_throw(source);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), r.errors);
  }
}

TEST(AsmErrors, HugeExpressionsAreRefusedNotRecursedInto) {
  // Three ways to make an expression huge, each with its own limit: many terms in a row, deep
  // parentheses, and a chain of .equ names. In the chain e0 needs e1, which needs e2, down to
  // e6000, so each single definition is short and only evaluating e0 goes deep.
  std::string sum = "MOV R0, 1";
  for (int i = 0; i < 2000; i++) sum += "+1";
  std::string parens = "MOV R0, " + std::string(300, '(') + "1" + std::string(300, ')');
  std::string chain = "MOV R0, e0\n";
  for (int i = 0; i < 6000; i++)
    chain += ".equ e" + std::to_string(i) + ", e" + std::to_string(i + 1) + " + 1\n";
  chain += ".equ e6000, 0\n";
  // On line 1, at the column where the parser gave up.
  EXPECT_TRUE(std::regex_search(rasm::assemble(sum).errors,
                                std::regex("^<source>:1:[0-9]+: error: expression too long")));
  EXPECT_TRUE(std::regex_search(rasm::assemble(parens).errors,
                                std::regex("^<source>:1:[0-9]+: error: expression nested too deeply")));
  EXPECT_NE(rasm::assemble(chain).errors.find("expressions nested too deeply"), std::string::npos);
}

TEST(AsmErrors, ArbitraryTextNeverCrashes) {
  // Fragments of valid syntax mixed with control characters, an unpaired quote and a byte that is
  // not ASCII. Random joins of these reach the parser's odd corners far more often than random
  // bytes would.
  const char* pieces[] = {"R1",     ",",   " ",    "ADD",        "MOV.U", "B",     "BL",     ":",
                          "x",      "(",   ")",    "'",          "\"",    "\\",    ";",      "-",
                          "~",      "<<",  "0x",   "9",          ".org",  ".equ",  ".ascii", ".align",
                          ".space", "\n",  ".",    "H",          "FLAGS", "LI",    "*",      "/",
                          "%",      "\t",  "\xff", "0xFFFFFFFF", "LDW",   ".word", ".macro", "M",
                          ".endm",  "\\@", "\\()", "\\x",        "\r",    "\x01"};
  // Every error line in the form editors parse, whatever the text quotes.
  const std::regex form("^(<source>:[0-9]+:[0-9]+: (error|note): [^\\x00-\\x1F\\x7F]*|<source>: error: .*)$");
  // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so a failing
  // text comes up again in the next run.
  std::mt19937 rng(12345);
  for (int n = 0; n < 3000; n++) {
    std::string s;
    int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; i++) s += pieces[rng() % std::size(pieces)];
    // The origin is 0, 0x40000000, 0x80000000 or 0xC0000000. They are multiples of 4, so the run
    // is not cut short by the origin error.
    rasm::Result r = rasm::assemble(s, (rng() % 4) * 0x40000000u);
    if (!r.ok()) {
      EXPECT_EQ(r.errors.back(), '\n') << s;
      std::istringstream lines(r.errors);
      // getline splits at newlines alone, so a raw carriage return or other control character
      // quoted from the source stays in the line and fails the pattern. A newline copied into a
      // message would leave a fragment that does not match either.
      for (std::string line; std::getline(lines, line);) ASSERT_TRUE(std::regex_match(line, form)) << line;
    }
  }
}

// ---- includes ----------------------------------------------------------------

using support::TempDir;
using support::write_file;

TEST(AsmInclude, PathsAreRelativeToTheIncludingFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("lib").c_str(), 0700), 0);
  write_file(dir.file("main.s"),
             "        .word 1\n        .include \"lib/a.s\"\n        .include \"lib/a.s\"\n");
  write_file(dir.file("lib/a.s"), "        .include \"b.s\"\n        .word 2\n");
  write_file(dir.file("lib/b.s"), "        .word 3\n");
  write_file(dir.file("b.s"), "        .word 99\n");  // beside main.s: must not be the one lib/a.s means
  std::string text = support::read_file(dir.file("main.s"));
  // The third argument is the path of the text being assembled. It names the file in messages and
  // gives the directory from which its includes are resolved.
  rasm::Result r = rasm::assemble(text, 0, dir.file("main.s"));
  ASSERT_TRUE(r.ok()) << r.errors;
  // The same file twice in a row is no cycle.
  EXPECT_EQ(hex_words(r.words), hex_words({1, 3, 2, 3, 2}));
  // A file included twice is listed once, in the order of first use, and the main file is not in
  // the list. The paths are already joined with the directory of the including file.
  EXPECT_EQ(r.includes, (std::vector<std::string>{dir.file("lib/a.s"), dir.file("lib/b.s")}));
}

TEST(AsmInclude, ErrorsNameTheIncludedFileAndItsLine) {
  TempDir dir;
  write_file(dir.file("a.s"), "        .include \"b.s\"\n        .word 1\n");
  write_file(dir.file("b.s"), "        NOP\n        ADD   R1, R2, 0x10000\n");
  rasm::Result r = rasm::assemble(support::read_file(dir.file("a.s")), 0, dir.file("a.s"));
  // The message names b.s, where the ADD stands, and column 23 is the start of 0x10000 after eight
  // blanks of indent. The comparison is exact, so a second error from a.s would fail here.
  EXPECT_EQ(r.errors, dir.file("b.s") +
                          ":2:23: error: immediate 0x10000 out of range (0 to 0xFFFF, or -0x10000 to -1)\n");
  // The include's words keep their place in the layout.
  EXPECT_EQ(r.words.size(), 3u);
}

TEST(AsmInclude, Errors) {
  TempDir dir;
  write_file(dir.file("self.s"), ".include \"self.s\"\n");
  write_file(dir.file("a.s"), ".include \"b.s\"\n");
  // The "./" spells a.s in another way; the cycle must be found all the same, and the expected
  // message shows the path without it.
  write_file(dir.file("b.s"), "NOP\n.include \"./a.s\"\n");
  // The chain of 21 files is longer than the limit of 16. deep0 is the main file, so deep16 is the
  // sixteenth level and its own .include is the one refused. The missing deep21.s is therefore not
  // reached.
  for (int i = 0; i <= 20; i++)
    write_file(dir.file("deep" + std::to_string(i) + ".s"),
               ".include \"deep" + std::to_string(i + 1) + ".s\"\n");
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // must not wait for a writer
  struct Case {
    const char* file;
    std::string source, errors;
  };
  const std::string d = dir.path + "/";
  // An empty source means that the text is read from the named file. The rows for main.s pass
  // their text directly: no such file is written, and the name serves to resolve includes and to
  // label errors. Errors are compared in full, so each row must give exactly one.
  const Case cases[] = {
      {"self.s", "", d + "self.s:1:1: error: include cycle: " + d + "self.s -> " + d + "self.s\n"},
      {"a.s", "", d + "b.s:2:1: error: include cycle: " + d + "a.s -> " + d + "b.s -> " + d + "a.s\n"},
      {"deep0.s", "", d + "deep16.s:1:1: error: .include nested more than 16 deep\n"},
      {"main.s", "NOP\n  .include \"missing.s\"",
       d + "main.s:2:3: error: cannot read " + d + "missing.s: No such file or directory\n"},
      {"main.s", ".include \"folder\"",
       d + "main.s:1:1: error: cannot read " + d + "folder: Is a directory\n"},
      {"main.s", ".include \"fifo\"",
       d + "main.s:1:1: error: cannot read " + d + "fifo: not a regular file\n"},
      {"main.s", ".include missing.s",
       d + "main.s:1:1: error: .include needs a file name in double quotes\n"},
      {"main.s", ".include \"\"", d + "main.s:1:1: error: .include needs a file name in double quotes\n"},
  };
  for (const Case& c : cases) {
    std::string source = c.source.empty() ? support::read_file(dir.file(c.file)) : c.source;
    EXPECT_EQ(rasm::assemble(source, 0, dir.file(c.file)).errors, c.errors) << c.file << ": " << source;
  }
}

// Sparse files of zeros: what is read is bounded per file and in all, and
// a line of 15 MiB is quoted short.
TEST(AsmInclude, ReadsAreBounded) {
  TempDir dir;
  std::string source = ".include \"big.s\"\n";
  // The comma expression creates the file first, since resize_file needs an existing one. The size
  // is one byte over the 16 MiB limit for a single file.
  std::filesystem::resize_file((write_file(dir.file("big.s"), ""), dir.file("big.s")), (16u << 20) + 1);
  for (int i = 0; i < 5; i++) {
    std::string name = "part" + std::to_string(i) + ".s";
    write_file(dir.file(name), "");
    std::filesystem::resize_file(dir.file(name), 15u << 20);
    source += ".include \"" + name + "\"\n";
  }
  rasm::Result r = rasm::assemble(source, 0, dir.file("main.s"));
  const std::string d = dir.path + "/";
  EXPECT_NE(r.errors.find(d + "main.s:1:1: error: cannot read " + d + "big.s: larger than 16 MiB\n"),
            std::string::npos);
  EXPECT_NE(r.errors.find(d + "main.s:6:1: error: includes of more than 64 MiB in all\n"), std::string::npos);
  // The parts hold lines of 15 MiB, so a message that quoted one in full would be enormous. The
  // text shown on failure is cut for the same reason.
  EXPECT_LT(r.errors.size(), 4000u) << r.errors.substr(0, 2000);
}

// ---- macros ------------------------------------------------------------------

TEST(AsmMacro, Expansions) {
  struct Case {
    const char* what;
    const char* source;
    std::vector<uint32_t> words;
  };
  // In the SPIN row the expansions start at 0 and 12, so their labels stand at 4 and 16, and both
  // branches have the offset -2, FFFFFE. In the OUTER row the label before the invocation is 4,
  // the address of the first expanded word, and the second word is 7 + 1 = 8. Arguments are split
  // at commas, but a quoted comma (0x2C) stays part of its argument, and so do the blanks in 1 +
  // 2.
  const Case cases[] = {
      {"arguments replace their parameters; the name is case-insensitive",
       ".macro PUT reg, value\n  MOV \\reg, \\value\n.endm\n  put R1, 5\n  PUT R2, 1 + 2\n",
       {0x41000005, 0x42000003}},
      {"parameters separated by blanks",
       ".macro PUT reg value\n  MOV \\reg, \\value\n.endm\n  PUT R1, 5\n",
       {0x41000005}},
      {"\\@ gives each expansion its own labels",
       ".macro SPIN n\n  MOV R1, \\n\nagain\\@: SUB R1, R1, 1\n  BNE again\\@\n.endm\n  SPIN 2\n  SPIN 3\n",
       {0x41000002, 0x41190001, 0xE9FFFFFE, 0x41000003, 0x41190001, 0xE9FFFFFE}},
      {"in a string an argument is replaced and an escape is kept",
       ".macro SAY text\n  .ascii \"\\text\\n\"\n.endm\n  SAY ab\n",
       {0x000A6261}},
      {"\\() ends a parameter's name",
       ".macro END name\n\\name\\()_end: .word \\name\\()_end\n.endm\n NOP\n END x\n",
       {0, 4}},
      {"a label before the invocation, a macro invoking a macro",
       ".macro INNER v\n .word \\v\n.endm\n.macro OUTER a, b\n INNER \\a\n INNER \\b + 1\n.endm\n NOP\nhere: "
       "OUTER here, 7\n",
       {0, 4, 8}},
      {"arguments keep quoted commas and parentheses whole",
       ".macro W v\n .word \\v\n.endm\n W ','\n W (1 + 2) * 3\n",
       {0x2C, 9}},
      {"a comment in the body is not substituted", ".macro M\n NOP ; \\nothing here\n.endm\n M\n", {0}},
  };
  for (const Case& c : cases) {
    rasm::Result r = rasm::assemble(c.source);
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.errors;
    EXPECT_EQ(hex_words(r.words), hex_words(c.words)) << c.what;
  }
  // Index 2 is the SPIN row, so a row added before it means changing this index. It is assembled
  // again to look at the labels: \@ becomes 0 in the first expansion and 1 in the second.
  rasm::Result r = rasm::assemble(cases[2].source);
  EXPECT_EQ(r.labels, (std::map<std::string, uint32_t>{{"again0", 4}, {"again1", 16}}));
}

TEST(AsmMacro, Errors) {
  struct Case {
    const char* source;
    std::string error;  // the first line of the errors, after "<source>:"
  };
  // Errors in the use of a macro point at the invocation, or at the argument if one is at fault:
  // in "  M 1," the empty second argument starts just after the comma, at column 7. Errors found
  // while expanding point into the body, as in the last row, where \b stands at 2:9. A macro has
  // to be defined above its first use, and its name may not differ from an earlier one by case
  // alone.
  const Case cases[] = {
      {"  FOO 1", "1:3: error: unknown operation or macro FOO"},
      {"  LATER\n.macro LATER\n.endm", "1:3: error: macro LATER is used before its definition at <source>:2"},
      {".macro M a, b\n.endm\n  M 1", "3:3: error: macro M takes 2 arguments, not 1"},
      {".macro M\n.endm\n  M 1", "3:3: error: macro M takes 0 arguments, not 1"},
      {".macro M a, b\n.endm\n  M 1,", "3:7: error: argument 2 of macro M is empty"},
      {".macro M\n.endm\n  M.U", "3:3: error: macro M takes no suffix"},
      {".macro M\n  NOP", "1:1: error: macro M has no .endm before the end of <source>"},
      {".macro M\n  .macro N\n  .endm\n.endm",
       "2:3: error: .macro inside the definition of macro M: definitions do not nest"},
      {".macro M\n  M\n.endm\n  M", "2:3: error: macros expanded more than 64 deep (does M invoke itself?)"},
      {".macro M\n.endm\n.macro m\n.endm", "3:8: error: macro m is already defined at <source>:1"},
      {".macro ADD\n.endm", "1:8: error: macro name ADD is an operation or a register"},
      {".macro R3\n.endm", "1:8: error: macro name R3 is an operation or a register"},
      {".macro M a, a\n.endm", "1:13: error: macro parameter a given twice"},
      {".macro M 1a\n.endm", "1:10: error: bad macro parameter 1a"},
      {".macro\n.endm", "1:1: error: .macro needs a name"},
      {"x: .macro M\n.endm", "1:1: error: a label cannot stand on a .macro line"},
      {"  .endm", "1:3: error: .endm without .macro"},
      {".macro M a\n  .word \\b\n.endm\n  M 1", "2:9: error: macro M has no parameter b"},
  };
  for (const Case& c : cases) {
    std::string errors = rasm::assemble(c.source).errors;
    // Errors raised inside an expansion are followed by notes, so only the first line is compared.
    EXPECT_EQ(errors.substr(0, errors.find('\n')), "<source>:" + c.error) << c.source;
  }
}

// An error in a macro body points at the body's line, where the argument
// stands, and the notes lead back through each invocation.
TEST(AsmMacro, ErrorsInAnExpansionLeadBackToTheInvocations) {
  const char* source = R"(.macro LOAD reg, value
        MOV   \reg, \value
.endm
.macro TWICE v
        LOAD  R1, \v
.endm
        TWICE 0x12345
        TWICE 1
        TWICE 0x54321
)";
  EXPECT_EQ(rasm::assemble(source, 0, "m.s").errors,
            "m.s:2:21: error: immediate 0x12345 out of range (0 to 0xFFFF, or -0x10000 to -1)\n"
            "m.s:5:9: note: in expansion of macro LOAD\n"
            "m.s:7:9: note: in expansion of macro TWICE\n"
            "m.s:2:21: error: immediate 0x54321 out of range (0 to 0xFFFF, or -0x10000 to -1)\n"
            "m.s:5:9: note: in expansion of macro LOAD\n"
            "m.s:9:9: note: in expansion of macro TWICE\n");
}

TEST(AsmMacro, ExpansionThatDoublesIsStopped) {
  // Each macro invokes the one before it twice, so D39 would expand to 2 to the power of 40 NOPs
  // from a short source. The nesting is only 40 levels, below the limit of 64, so it is the limit
  // on lines that has to stop it.
  std::string source = ".macro D0\n NOP\n NOP\n.endm\n";
  for (int i = 1; i < 40; i++)
    source += ".macro D" + std::to_string(i) + "\n D" + std::to_string(i - 1) + "\n D" +
              std::to_string(i - 1) + "\n.endm\n";
  source += " D39\n";
  rasm::Result r = rasm::assemble(source);
  EXPECT_NE(r.errors.find(": error: more than 524288 lines with includes and macros expanded\n"),
            std::string::npos)
      << r.errors.substr(0, 500);
  // One error, its notes cut short.
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 5) << r.errors;
}

// ---- symbol files and listings ---------------------------------------------------

TEST(AsmSymbols, LabelsSortedByAddressInLowerCaseHex) {
  rasm::Result r = rasm::assemble(R"(
        .equ  LEDS, -60          ; not a label: no line
        B     start
        .org  0x3C
zeta:
alpha:  NOP
start:  MOV   R0, 0
        .org  0xABCDE0
end:
)");
  ASSERT_TRUE(r.ok()) << r.errors;
  std::vector<Symbol> symbols;
  // Iterating labels yields them by name, with end before start, so the order by address must come
  // from format_symbols. alpha and zeta share 0x3c and are then ordered by name.
  for (const auto& [name, address] : r.labels) symbols.push_back({address, name});
  const std::string text = format_symbols(symbols);
  EXPECT_EQ(text, "0000003c alpha\n0000003c zeta\n00000040 start\n00abcde0 end\n");
  std::vector<Symbol> back;
  std::string error;
  // What the writer produces must be accepted by the reader and come out the same when written
  // again.
  ASSERT_TRUE(parse_symbols(text, "prog.sym", &back, &error)) << error;
  EXPECT_EQ(format_symbols(back), text);
}

TEST(AsmSymbols, Reader) {
  struct Case {
    const char* text;
    bool ok;
    std::string result;  // the symbols formatted, or the error
  };
  // The reader is more lenient than the writer: it takes comments, blank lines, a 0x prefix, short
  // addresses, tabs, CRLF line ends and a missing final newline. A single letter between address
  // and name is skipped, but a lone letter is the name itself, as in "00000040 d". Two of the bad
  // files have a good first line, which must not be kept.
  const Case cases[] = {
      {"00000040 done\n", true, "00000040 done\n"},
      {"# made by hand\n\n  0x40\tdone\r\nFFFFF800 rom", true, "00000040 done\nfffff800 rom\n"},
      {"00000040 T done\n00000044 t x\n", true, "00000040 done\n00000044 x\n"},
      {"00000040 d\n", true, "00000040 d\n"},
      {"00000040 done\n00000044\n", false, "p.sym:2: no name after the address 00000044"},
      {"00000040 done\n0000004G x\n", false, "p.sym:2: bad address 0000004G (8 hex digits)"},
      {"100000000 big\n", false, "p.sym:1: bad address 100000000 (8 hex digits)"},
      {"00000040 T done extra\n", false, "p.sym:1: expected ADDRESS NAME, found more after done"},
  };
  for (const Case& c : cases) {
    // The list starts out with one entry to show that parse_symbols appends and leaves earlier
    // symbols in place. That entry is removed before the new ones are formatted.
    std::vector<Symbol> out = {{0x10, "kept"}};
    std::string error;
    EXPECT_EQ(parse_symbols(c.text, "p.sym", &out, &error), c.ok) << c.text;
    if (c.ok) {
      ASSERT_EQ(out.front().name, "kept");
      out.erase(out.begin());
      EXPECT_EQ(format_symbols(out), c.result) << c.text;
    } else {
      EXPECT_EQ(error, c.result) << c.text;
      EXPECT_EQ(out.size(), 1u) << c.text << ": a bad file adds nothing";
    }
  }
}

TEST(AsmSymbols, ReaderRefusesWhatIsNoSymbolFile) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, so the reader has to turn
  // it down without waiting.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  write_file(dir.file("good.sym"), "00000010 here\n");
  std::vector<Symbol> out;
  std::string error;
  ASSERT_TRUE(read_symbol_file(dir.file("good.sym"), &out, &error)) << error;
  EXPECT_EQ(format_symbols(out), "00000010 here\n");
  // The empty name makes the path that of the temporary directory itself, which gives the
  // directory case without creating another one.
  for (const auto& [name, why] :
       std::vector<std::pair<std::string, std::string>>{{"missing.sym", "No such file or directory"},
                                                        {"fifo", "not a regular file"},
                                                        {"", "Is a directory"}}) {
    EXPECT_FALSE(read_symbol_file(dir.file(name), &out, &error));
    EXPECT_EQ(error, "cannot read symbol file " + dir.file(name) + ": " + why);
  }
}

TEST(AsmListing, EachWordWithItsLabelAndSourceLine) {
  rasm::Result r = rasm::assemble(R"(.macro SHOW reg
        STW   \reg, R12, -60
.endm
        B     start
top:
start:  LI    R1, 0x12345678   ; two words
        SHOW  R1
        .space 16
        .word 7
)",
                                  0x100, "l.s");
  ASSERT_TRUE(r.ok()) << r.errors;
  // Source text appears beside the first word of a statement only, so the second word of LI has
  // none. The word from SHOW is shown with the body's line number and the argument filled in. Data
  // is disassembled like code, which is why 7 reads MOV R0, R7. Of the four zero words of .space
  // 16 the first is printed and the other three are summed up, so the next address is 0x110 + 16 =
  // 0x120.
  EXPECT_EQ(
      rasm::listing(r),
      "00000100  E7000000                  B 0x00000104                    ; l.s:4: B     start\n"
      "00000104  61001234  top: start:     MOV.U R1, 0x1234                ; l.s:6: start:  LI    R1, "
      "0x12345678   ; two words\n"
      "00000108  41165678                  IOR R1, R1, 0x5678\n"
      "0000010C  A1CFFFC4                  STW R1, R12, -60                ; l.s:2: STW   R1, R12, -60\n"
      "00000110  00000000                  MOV R0, R0                      ; l.s:8: .space 16\n"
      "00000114  ...       3 more zero words\n"
      "00000120  00000007                  MOV R0, R7                      ; l.s:9: .word 7\n");
}

// ---- disassembler ------------------------------------------------------------

TEST(AsmDisassembler, Texts) {
  struct Case {
    uint32_t word, address;
    const char* text;
  };
  // Immediates are shown with their sign: 0x5000FFCC has v set, so FFCC stands for 0xFFFFFFCC, or
  // -52. Branch targets are absolute: BNE with offset 6 at address 0 goes to 4 + 6 * 4 = 0x1C. In
  // the last row the target is 4 - 2 * 4 = -4, which wraps to 0xFFFFFFFC, so that word too is
  // written as data.
  const Case cases[] = {
      {0x40080001, 0, "ADD R0, R0, 1"},
      {0x41288000, 0, "ADD R1, R2, 0x8000"},
      {0x51288000, 0, "ADD R1, R2, -0x8000"},
      {0x5000FFCC, 0, "MOV R0, -52"},
      {0x61001234, 0, "MOV.U R1, 0x1234"},
      {0x21000000, 0, "MOV.U R1, H"},
      {0x31000000, 0, "MOV.UV R1, FLAGS"},
      {0x312C0000, 0, "FAD.UV R1, R2, R0"},
      {0x80E00004, 0, "LDW R0, R14, 4"},
      {0xB10FFFFF, 0, "STB R1, R0, -1"},
      {0x81280000, 0, "LDW R1, R2, -0x80000"},
      {0xE9000006, 0, "BNE 0x0000001C"},
      {0xE7FFFFFF, 0x100, "B 0x00000100"},
      {0xD7000003, 0, "BL R3"},
      {0xFF000001, 0, "BLNV 0x00000008"},
      // Ignored fields set: no spelling of its own, so the word is kept as data.
      {0x01200002, 0, ".word 0x01200002 ; MOV R1, R2"},
      {0x01280013, 0, ".word 0x01280013 ; ADD R1, R2, R3"},
      {0x21000005, 0, ".word 0x21000005 ; MOV.U R1, H"},
      {0xC7000010, 0, ".word 0xC7000010 ; B R0"},
      {0xE7FFFFFE, 0, ".word 0xE7FFFFFE ; B 0xFFFFFFFC"},
  };
  for (const Case& c : cases) EXPECT_EQ(rasm::disassemble(c.word, c.address), c.text) << hex(c.word);
}

// Every word disassembles into text that assembles back into it.
void expect_round_trip(uint32_t word, uint32_t address) {
  std::string text = rasm::disassemble(word, address);
  // Works for the .word form as well, because the instruction text after its semicolon is a
  // comment to the assembler.
  rasm::Result r = rasm::assemble(text, address);
  // A fatal check in a helper leaves the helper, not the test that called it, so the callers'
  // loops go on to the next word.
  ASSERT_TRUE(r.ok()) << hex(word) << " at " << hex(address) << ": " << text << ": " << r.errors;
  ASSERT_EQ(hex_words(r.words), hex(word) + " ") << text << " at " << hex(address);
}

TEST(AsmDisassembler, BootRomRoundTripsAtItsAddresses) {
  for (uint32_t i = 0; i < ROM_WORDS; i++) {
    uint32_t address = ROM_START + 4 * i;
    // The ROM is plain code and zeros: every word has its own spelling.
    EXPECT_NE(rasm::disassemble(bootloader[i], address)[0], '.') << "ROM word " << i;
    expect_round_trip(bootloader[i], address);
  }
}

// Clears the fields the processor ignores, so the word has one spelling.
uint32_t canonical(uint32_t w) {
  // In the register format MOV has no use for field b, MOV.U with a register operand reads H or
  // FLAGS and ignores the low 16 bits, and a register operand takes up only the low 4 of them.
  // Thus 0x01200002 becomes 0x01000002, MOV R1, R2. In a branch to a register, bits 4 to 23 are
  // cleared. Memory words and relative branches pass through unchanged, since all their bits
  // count.
  if (!(w & 0x80000000)) {
    uint32_t op = (w >> 16) & 15;
    bool q = w & 0x40000000, u = w & 0x20000000;
    if (op == MOV) w &= ~0x00F00000u;
    if (op == MOV && u && !q) w &= ~0x0000FFFFu;
    if (!q) w &= ~0x0000FFF0u;
  } else if ((w & 0x40000000) && !(w & 0x20000000)) {
    w &= ~0x00FFFFF0u;
  }
  return w;
}

TEST(AsmDisassembler, RandomWordsRoundTrip) {
  std::mt19937 rng(2024);
  for (int n = 0; n < 20000; n++) {
    uint32_t word = static_cast<uint32_t>(rng());
    // Far enough from both ends that every relative branch target exists.
    uint32_t address = (0x04000000 + static_cast<uint32_t>(rng() % 0xE8000000u)) & ~3u;
    uint32_t c = canonical(word);
    // A canonical word must come out as an instruction; if it falls back to .word, either the
    // disassembler or canonical() has the ignored fields wrong.
    ASSERT_NE(rasm::disassemble(c, address)[0], '.') << hex(c);
    expect_round_trip(c, address);
    // The raw word may have ignored bits set and then has to survive as data.
    expect_round_trip(word, address);
    // Here the address may be close to either end of the address space, where a branch target can
    // wrap around; the word must still be reproduced.
    expect_round_trip(word, static_cast<uint32_t>(rng()) & ~3u);
  }
}

// ---- boot images -------------------------------------------------------------

const char* boot_source = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  B     start
)";

// Reads four bytes, lowest first: 8D A3 1E 9B gives 0x9B1EA38D. The top byte is widened to
// unsigned before the shift, because a value of 0x80 or more shifted by 24 does not fit a signed
// int. There is no bounds check, so at + 3 must lie inside the vector.
uint32_t le_word(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(AsmBootImage, PartitionLayout) {
  std::vector<uint32_t> program = rasm::assemble_or_throw(boot_source);
  std::vector<uint8_t> image = rasm::make_boot_image(program, rasm::ImageKind::Partition);
  // The program is 9 words, a branch, seven zeros and another branch, so its 36 bytes fit one
  // sector and the image is 3 * 512 bytes.
  ASSERT_EQ(image.size(), 1536u);  // two header sectors and one program sector
  EXPECT_EQ(le_word(image, 0), 0x9B1EA38Du);
  for (size_t i = 4; i < 1024; i++) ASSERT_EQ(image[i], 0) << "byte " << i;
  // Word 4 of the program is replaced by the program's length in bytes, 9 * 4 = 36. The other
  // words must arrive unchanged.
  for (size_t k = 0; k < program.size(); k++)
    EXPECT_EQ(le_word(image, 1024 + 4 * k), k == 4 ? 36u : program[k]) << "program word " << k;
  for (size_t i = 1024 + 36; i < image.size(); i++) ASSERT_EQ(image[i], 0) << "byte " << i;
  // A whole card image is not built in memory; the result is empty, and write_boot_image is the
  // way to produce that kind.
  EXPECT_TRUE(rasm::make_boot_image(program, rasm::ImageKind::WholeCard).empty());
}

TEST(AsmBootImage, ShortProgramIsPaddedToTheHeader) {
  // The length in word 4 is that of the padded program, 8 * 4 = 32, not the 4 bytes passed in.
  std::vector<uint32_t> p = rasm::boot_program({0xE7FFFFFF});
  EXPECT_EQ(hex_words(p), hex_words({0xE7FFFFFF, 0, 0, 0, 32, 0, 0, 0}));
}

TEST(AsmBootImage, LayoutCheckNamesTheWordInUse) {
  EXPECT_EQ(rasm::check_boot_layout(rasm::assemble_or_throw(boot_source)), "");
  // The program may be shorter than the eight header words and is still checked as far as it goes.
  // The byte position in the message is the word index times 4.
  EXPECT_NE(rasm::check_boot_layout({0, 0, 0, 0, 0, 0, 7}).find("word 6 (byte 24)"), std::string::npos);
  std::string error;
  std::string path = testing::TempDir() + "asm_test_refused.img";
  EXPECT_FALSE(rasm::write_boot_image(path, {0, 0, 0, 5}, rasm::ImageKind::Partition, 0, &error));
  EXPECT_NE(error.find("word 3 (byte 12)"), std::string::npos) << error;
  // The program is acceptable here, so the failure comes from the file, whose directory does not
  // exist, and the message has to name the path.
  EXPECT_FALSE(rasm::write_boot_image("/nonexistent-dir/x.img", {0}, rasm::ImageKind::Partition, 0, &error));
  EXPECT_NE(error.find("/nonexistent-dir/x.img"), std::string::npos) << error;
}

// Returns the raw bytes of a file. One that cannot be opened gives an empty vector, which the size
// check in the caller then reports.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(AsmBootImage, PartitionFileIsPaddedToTheAskedSize) {
  std::vector<uint32_t> program = rasm::assemble_or_throw(boot_source);
  std::string path = testing::TempDir() + "asm_test_partition.img";
  std::string error;
  ASSERT_TRUE(rasm::write_boot_image(path, program, rasm::ImageKind::Partition, 8192, &error)) << error;
  std::vector<uint8_t> file = read_file(path);
  std::vector<uint8_t> image = rasm::make_boot_image(program);
  // This has to be fatal: the comparisons below take image.size() bytes from the file and would
  // run past the end of a shorter one.
  ASSERT_EQ(file.size(), 8192u);
  // The first 1536 bytes match the image built in memory, called here without a kind, and the rest
  // up to 8192 is zero fill.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));
  EXPECT_TRUE(std::all_of(file.begin() + static_cast<long>(image.size()), file.end(),
                          [](uint8_t b) { return b == 0; }));
  unlink(path.c_str());
}

TEST(AsmBootImage, WholeCardFileIsSparse) {
  std::vector<uint32_t> program = rasm::assemble_or_throw(boot_source);
  std::string path = testing::TempDir() + "asm_test_whole.img";
  std::string error;
  ASSERT_TRUE(rasm::write_boot_image(path, program, rasm::ImageKind::WholeCard, 0, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The program starts at 0x10000800, 2 KiB past 256 MiB, and its 36 bytes are rounded up to one
  // sector of 512.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 0x10000800u + 512);
  // st_blocks counts units of 512 bytes really allocated, whereas st_size includes holes. The
  // check therefore depends on a temporary directory whose file system supports sparse files.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512,
            1u << 20);  // the 256 MiB before the program are a hole
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Only the first word and the 36 bytes of the program are read, so the large hole between them
  // does not have to be loaded.
  std::vector<uint8_t> head(4), prog(36);
  ASSERT_EQ(fread(head.data(), 1, 4, f), 4u);
  ASSERT_EQ(fseek(f, 0x10000800, SEEK_SET), 0);
  ASSERT_EQ(fread(prog.data(), 1, 36, f), 36u);
  fclose(f);
  // The word that opens a partition image must not stand at the start of a whole card image, or
  // the two kinds could not be told apart by it.
  EXPECT_NE(le_word(head, 0), 0x9B1EA38Du);
  for (size_t k = 0; k < program.size(); k++)
    EXPECT_EQ(le_word(prog, 4 * k), k == 4 ? 36u : program[k]) << "program word " << k;
  unlink(path.c_str());
}

}  // namespace
