// The processor's operations and branch conditions, listed once, and the
// fields of an instruction word. The enums take their values from the tables,
// and the engines, the disassembler and the assembler read and place the
// fields through the accessors below:
//
//     op_names[ir_op(word)]                     // "ADD" for an ADD in the register format
//     cond_names[ir_cond(word)]                 // "NE" for a BNE (invert bit and cond field)
//     mem_names[ir_mem(word)]                   // "STB" for a byte store (u and v bits)
//     IR_A.put(1) | IR_B.put(2) | IR_OP.put(ADD) | 3   // ADD R1, R2, R3
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The instruction's top bits: p (memory or branch), q (immediate, or branch),
// u and v (variants, per format).
inline constexpr uint32_t RISC_PBIT = 0x80000000;
inline constexpr uint32_t RISC_QBIT = 0x40000000;
inline constexpr uint32_t RISC_UBIT = 0x20000000;
inline constexpr uint32_t RISC_VBIT = 0x10000000;

// A field of the instruction word: `width` bits from bit `shift` up.
struct RISC_Field {
  uint32_t shift, width;
  constexpr uint32_t mask() const { return (1u << width) - 1; }
  constexpr uint32_t get(uint32_t ir) const { return (ir >> shift) & mask(); }
  constexpr uint32_t put(uint32_t value) const { return (value & mask()) << shift; }
};

inline constexpr RISC_Field IR_A{24, 4};         // register a: the destination, or what a store stores
inline constexpr RISC_Field IR_B{20, 4};         // register b: the first operand, or the base address
inline constexpr RISC_Field IR_OP{16, 4};        // the register format's operation
inline constexpr RISC_Field IR_C{0, 4};          // register c: the second operand, or a branch's target
inline constexpr RISC_Field IR_IMM{0, 16};       // the register format's immediate
inline constexpr RISC_Field IR_MEM{28, 2};       // the memory format's u and v: mem_names' index
inline constexpr RISC_Field IR_OFFSET{0, 20};    // the memory format's signed byte offset
inline constexpr RISC_Field IR_COND{24, 4};      // the branch's invert bit and condition: cond_names' index
inline constexpr RISC_Field IR_DISP{0, 24};      // the branch's signed word offset
inline constexpr uint32_t RISC_COND_INVERT = 8;  // in IR_COND: the condition's opposite

constexpr bool ir_p(uint32_t ir) { return (ir & RISC_PBIT) != 0; }
constexpr bool ir_q(uint32_t ir) { return (ir & RISC_QBIT) != 0; }
constexpr bool ir_u(uint32_t ir) { return (ir & RISC_UBIT) != 0; }
constexpr bool ir_v(uint32_t ir) { return (ir & RISC_VBIT) != 0; }
constexpr uint32_t ir_a(uint32_t ir) { return IR_A.get(ir); }
constexpr uint32_t ir_b(uint32_t ir) { return IR_B.get(ir); }
constexpr uint32_t ir_c(uint32_t ir) { return IR_C.get(ir); }
constexpr uint32_t ir_op(uint32_t ir) { return IR_OP.get(ir); }
constexpr uint32_t ir_imm(uint32_t ir) { return IR_IMM.get(ir); }
constexpr uint32_t ir_mem(uint32_t ir) { return IR_MEM.get(ir); }
constexpr uint32_t ir_cond(uint32_t ir) { return IR_COND.get(ir); }
// The register format's immediate as an operand: v fills the upper half with ones.
constexpr uint32_t ir_imm_value(uint32_t ir) { return ir_v(ir) ? ir_imm(ir) | 0xFFFF0000 : ir_imm(ir); }
// The memory format's byte offset and the branch's word offset, sign-extended.
constexpr uint32_t ir_offset(uint32_t ir) {
  return static_cast<uint32_t>(static_cast<int32_t>(ir << 12) >> 12);
}
constexpr uint32_t ir_disp(uint32_t ir) { return static_cast<uint32_t>(static_cast<int32_t>(ir << 8) >> 8); }

// Operations of the register format, by op field.
inline constexpr std::array<std::string_view, 16> op_names = {
    "MOV", "LSL", "ASR", "ROR", "AND", "ANN", "IOR", "XOR",  //
    "ADD", "SUB", "MUL", "DIV", "FAD", "FSB", "FML", "FDV"};

// Branch conditions by the invert bit and the cond field; the branch that is always taken has no suffix.
inline constexpr std::array<std::string_view, 16> cond_names = {
    "MI", "EQ", "CS", "VS", "LS", "LT", "LE", "",  //
    "PL", "NE", "CC", "VC", "HI", "GE", "GT", "NV"};

// Memory instructions by the u (store) and v (byte) bits.
inline constexpr std::array<std::string_view, 4> mem_names = {"LDW", "LDB", "STW", "STB"};

// The index of a name in one of the tables; a name that is not there does not compile.
template <size_t N>
consteval uint32_t risc_code_of(const std::array<std::string_view, N> &names, std::string_view name) {
  for (size_t i = 0; i < N; i++) {
    if (names[i] == name) return static_cast<uint32_t>(i);
  }
  throw "not in the table";
}

enum Op : uint32_t {
  MOV = risc_code_of(op_names, "MOV"),
  LSL = risc_code_of(op_names, "LSL"),
  ASR = risc_code_of(op_names, "ASR"),
  ROR = risc_code_of(op_names, "ROR"),
  AND = risc_code_of(op_names, "AND"),
  ANN = risc_code_of(op_names, "ANN"),
  IOR = risc_code_of(op_names, "IOR"),
  XOR = risc_code_of(op_names, "XOR"),
  ADD = risc_code_of(op_names, "ADD"),
  SUB = risc_code_of(op_names, "SUB"),
  MUL = risc_code_of(op_names, "MUL"),
  DIV = risc_code_of(op_names, "DIV"),
  FAD = risc_code_of(op_names, "FAD"),
  FSB = risc_code_of(op_names, "FSB"),
  FML = risc_code_of(op_names, "FML"),
  FDV = risc_code_of(op_names, "FDV"),
};

// Branch conditions with the invert bit as bit 3.
enum Cond : uint32_t {
  COND_MI = risc_code_of(cond_names, "MI"),
  COND_EQ = risc_code_of(cond_names, "EQ"),
  COND_CS = risc_code_of(cond_names, "CS"),
  COND_VS = risc_code_of(cond_names, "VS"),
  COND_LS = risc_code_of(cond_names, "LS"),
  COND_LT = risc_code_of(cond_names, "LT"),
  COND_LE = risc_code_of(cond_names, "LE"),
  COND_ALWAYS = risc_code_of(cond_names, ""),
  COND_PL = risc_code_of(cond_names, "PL"),
  COND_NE = risc_code_of(cond_names, "NE"),
  COND_CC = risc_code_of(cond_names, "CC"),
  COND_VC = risc_code_of(cond_names, "VC"),
  COND_HI = risc_code_of(cond_names, "HI"),
  COND_GE = risc_code_of(cond_names, "GE"),
  COND_GT = risc_code_of(cond_names, "GT"),
  COND_NV = risc_code_of(cond_names, "NV"),
};
