// Symbol files: one "ADDRESS NAME" line per label, ADDRESS the byte address
// in hex, as risc-asm --symbols writes them.
//
//     std::vector<Symbol> symbols;
//     std::string error;
//     if (!read_symbol_file("prog.sym", &symbols, &error)) fprintf(stderr, "%s\n", error.c_str());
//     format_symbols(symbols);   // "00000040 done\n..." sorted by address, then name
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Symbol {
  uint32_t address;
  std::string name;
};

// Parses the text of a symbol file, appending to *out. Blank lines and lines
// starting with '#' are skipped; a line may also carry a one-letter type
// between address and name ("00000040 T done"). On a bad line returns false
// with *error "NAME:LINE: why" (NAME as given) and appends nothing.
bool parse_symbols(std::string_view text, std::string_view name, std::vector<Symbol>* out,
                   std::string* error);

// Reads a regular file of at most MAX_SYMBOL_FILE bytes (never blocking on a
// FIFO) and parses it; errors name the path.
inline constexpr size_t MAX_SYMBOL_FILE = 64u << 20;
bool read_symbol_file(const std::string& path, std::vector<Symbol>* out, std::string* error);

// The text of a symbol file, sorted by address and then by name.
std::string format_symbols(std::vector<Symbol> symbols);
