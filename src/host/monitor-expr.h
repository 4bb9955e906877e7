// The monitor's numbers: expressions over registers, symbols and memory, and
// the symbol table that names addresses.
//
//     Symbols symbols;
//     symbols.load("guest.sym", &error);       // "00000010 loop" lines
//     ExprContext context{cpu, &symbols, peek};
//     std::optional<uint32_t> v = eval_expr("[SP+4]", context, &error);
//     symbols.name_of(0x18);                  // "loop+8"
//
// An expression: hexadecimal numbers (E7F00, 0xE7F00), decimal ones after #
// (#20), the registers PC (a byte address), R0 to R15, SP, LNK and H, symbol
// names, + - * / with the usual precedence, unary minus, parentheses, and
// [ADDR] for the word at ADDR as a load sees it (without its side effects).
// A name is first a register, then a symbol, then a hexadecimal number; 0x
// makes it a number. Arithmetic wraps at 32 bits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "risc.h"

class Symbols {
 public:
  // Adds the labels of a symbol file, as read_symbol_file reads it. False
  // with one line in *error, and nothing added, when it can't.
  bool load(const std::string &path, std::string *error);
  void add(const std::string &name, uint32_t address);
  std::optional<uint32_t> find(const std::string &name) const;
  // "loop" or "loop+1C" for the nearest label at or below address, within 64 KiB; empty when none.
  std::string name_of(uint32_t address) const;
  bool empty() const { return by_name_.empty(); }
  size_t size() const { return by_name_.size(); }

 private:
  std::map<std::string, uint32_t> by_name_;
  std::multimap<uint32_t, std::string> by_address_;
};

struct ExprContext {
  RISC_CpuState cpu;
  const Symbols *symbols = nullptr;
  std::function<std::optional<uint32_t>(uint32_t)> peek;  // none: no value to read there
};

// The value, or none with one line in *error.
std::optional<uint32_t> eval_expr(std::string_view text, const ExprContext &context, std::string *error);

// The words of a command line, where spaces inside () and [] stay in their word.
std::vector<std::string> split_words(std::string_view line);
