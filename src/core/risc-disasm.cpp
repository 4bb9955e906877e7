// The disassembler: one instruction word in the assembler's syntax.
#include "risc-disasm.h"

#include <cstdio>

#include "risc-ops.h"

namespace {

std::string hex8(uint32_t x) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", x);
  return buf;
}

// Small numbers in decimal, others in hexadecimal, negative ones with a sign.
std::string number(int64_t x) {
  // The decimal range is -255 to 255, so 256 prints as 0x100 and -256 as -0x100. Callers pass
  // widened 32-bit values, so the negation below cannot overflow.
  if (x > -256 && x < 256) return std::to_string(x);
  char buf[24];
  snprintf(buf, sizeof buf, "%s0x%llX", x < 0 ? "-" : "", static_cast<unsigned long long>(x < 0 ? -x : x));
  return buf;
}

}  // namespace

// Builds the instruction's text in every case and clears canonical when the word holds something
// that text would lose; such a word is returned as .word with the text behind it.
std::string risc_disassemble(uint32_t w, uint32_t address) {
  auto reg = [](uint32_t r) {
    std::string s = "R";
    s += std::to_string(r);
    return s;
  };
  uint32_t a = ir_a(w), b = ir_b(w);
  bool q = ir_q(w), u = ir_u(w), v = ir_v(w);
  bool canonical = true;
  std::string text;
  if (!ir_p(w)) {
    uint32_t op = ir_op(w);
    std::string name(op_names[op]);
    // An immediate with v = 1 is a negative number; v shows itself through the value.
    int64_t imm = static_cast<int32_t>(ir_imm_value(w));
    if (op == MOV) {
      canonical = b == 0;
      if (u && !q) {
        // Neither H nor FLAGS leaves room for an immediate in the text, so a nonzero one clears
        // canonical.
        canonical = canonical && ir_imm(w) == 0;
        text = v ? "MOV.UV " + reg(a) + ", FLAGS" : "MOV.U " + reg(a) + ", H";
      } else if (u) {
        // Prints the raw field, not imm, because the suffix already tells v.
        text = std::string(v ? "MOV.UV " : "MOV.U ") + reg(a) + ", " + number(ir_imm(w));
      } else if (!q) {
        // Bits 4 to 15 lie above the c register number and are not printed.
        canonical = canonical && (w & 0xFFF0) == 0;
        text = std::string(v ? "MOV.V " : "MOV ") + reg(a) + ", " + reg(ir_c(w));
      } else {
        text = "MOV " + reg(a) + ", " + number(imm);
      }
    } else if (!q) {
      canonical = (w & 0xFFF0) == 0;
      std::string suffix = u && v ? ".UV" : u ? ".U" : v ? ".V" : "";
      text = name + suffix + " " + reg(a) + ", " + reg(b) + ", " + reg(ir_c(w));
    } else {
      text = name + (u ? ".U " : " ") + reg(a) + ", " + reg(b) + ", " + number(imm);
    }
  } else if (!q) {
    int64_t off = static_cast<int32_t>(ir_offset(w));
    text = std::string(mem_names[ir_mem(w)]) + " " + reg(a) + ", " + reg(b) + ", " + number(off);
  } else {
    std::string name = std::string(v ? "BL" : "B") + std::string(cond_names[ir_cond(w)]);
    if (!u) {
      canonical = (w & 0xFFFFF0) == 0;
      text = name + " " + reg(ir_c(w));
    } else {
      int64_t off = static_cast<int32_t>(ir_disp(w));
      // Counted in words from the following instruction: address 0 with off 6 gives word 7,
      // printed as 0x0000001C. 64 bits keep a target below zero visible to the check.
      int64_t target = static_cast<int64_t>(address / 4) + 1 + off;
      // A target outside the 32-bit address space has no address to name.
      canonical = target >= 0 && target < (int64_t{1} << 30) && address % 4 == 0;
      text = name + " " + hex8(static_cast<uint32_t>(target * 4));
    }
  }
  if (canonical) return text;
  char buf[24];
  snprintf(buf, sizeof buf, ".word 0x%08X", w);
  return std::string(buf) + " ; " + text;
}
