// The processor's operations and branch conditions, listed once. The enums
// take their values from these tables, and the engines, the disassembler and
// the assembler index them by the instruction's fields:
//
//     op_names[(word >> 16) & 15]      // "ADD" for an ADD in the register format
//     cond_names[(word >> 24) & 15]    // "NE" for a BNE (invert bit and cond field)
//     mem_names[(word >> 28) & 3]      // "STB" for a byte store (u and v bits)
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
