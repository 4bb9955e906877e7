/*
 * Evaluates expressions over registers, memory words, symbols and numbers, splits a line into
 * words, and keeps the symbol table. eval_expr runs a Parser whose sum, product, unary and primary
 * call one another from the loosest binding operator to the tightest; the arithmetic is on 32 bits
 * and wraps. Symbols holds its names in two maps, by name for find and by address for name_of, and
 * add has to keep them in step.
 */
#include "monitor-expr.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "host-output.h"
#include "symbols.h"

namespace {

constexpr uint32_t NEAR_ENOUGH = 0x10000;

std::optional<uint32_t> hex_number(std::string_view s) {
  // A bare "0x" is too short to lose its prefix and fails at the x. At most 8 digits are let
  // through, so v cannot overflow.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 +
        static_cast<uint32_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : tolower(c) - 'a' + 10);
  }
  return v;
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char &c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return u;
}

// The dot keeps a qualified name such as "A.B" in one word, while "A-B" is a subtraction.
bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; }

std::string hex8(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Recursive descent over one expression; the first error ends it.
class Parser {
 public:
  Parser(std::string_view text, const ExprContext &context) : text_(text), context_(context) {}

  std::optional<uint32_t> parse(std::string *error) {
    uint32_t v = sum();
    skip_spaces();
    // Whatever sum did not use up is an error: "1 2" stops after the 1 and reports the 2.
    if (error_.empty() && pos_ < text_.size())
      fail("unexpected \"" + printable_name(text_.substr(pos_, 1)) + "\"");
    if (!error_.empty()) {
      *error = error_;
      return std::nullopt;
    }
    return v;
  }

 private:
  void fail(const std::string &what) {
    // Parsing runs on after an error with 0 for the value it lacks, so later complaints must not
    // replace the first.
    if (error_.empty()) error_ = what;
  }
  void skip_spaces() {
    while (pos_ < text_.size() && isspace(static_cast<unsigned char>(text_[pos_]))) pos_++;
  }
  bool take(char c) {
    skip_spaces();
    if (pos_ < text_.size() && text_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }

  uint32_t sum() {
    // The loop makes operators of one rank work from left to right: 8-3-2 is 5-2 = 3.
    uint32_t v = product();
    for (;;) {
      if (take('+')) {
        v += product();
      } else if (take('-')) {
        v -= product();
      } else {
        return v;
      }
    }
  }
  uint32_t product() {
    uint32_t v = unary();
    for (;;) {
      if (take('*')) {
        v *= unary();
      } else if (take('/')) {
        uint32_t d = unary();
        if (d == 0) {
          fail("division by zero");
          return 0;
        }
        v /= d;
      } else {
        return v;
      }
    }
  }
  uint32_t unary() {
    // Taking it from 0u gives the two's complement, so -1 is FFFFFFFF.
    if (take('-')) return 0u - unary();
    if (take('+')) return unary();
    return primary();
  }
  uint32_t primary() {
    // Counts primaries inside one another: a number in 63 brackets still parses, in 64 it fails.
    if (++depth_ > 64) {
      fail("too deeply nested");
      return 0;
    }
    uint32_t v = 0;
    if (take('(')) {
      v = sum();
      if (!take(')')) fail("a \"(\" without its \")\"");
    } else if (take('[')) {
      // The address is a full expression, so "[[SP]+4]" reads through a pointer. With no peek set,
      // or no word from it, the read is an error.
      uint32_t address = sum();
      if (!take(']')) {
        fail("a \"[\" without its \"]\"");
      } else if (std::optional<uint32_t> w = context_.peek ? context_.peek(address) : std::nullopt) {
        v = *w;
      } else {
        fail("no word to read at " + hex8(address) + " (a device answers there)");
      }
    } else if (take('#')) {
      size_t start = pos_;
      // Digits after # are decimal: #10 is ten, where 10 is sixteen. The limit is tested at each
      // digit, so d itself cannot overflow.
      uint64_t d = 0;
      while (pos_ < text_.size() && isdigit(static_cast<unsigned char>(text_[pos_]))) {
        d = d * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
        if (d > UINT32_MAX) {
          fail("a number above 32 bits");
          return 0;
        }
      }
      if (pos_ == start) fail("# needs decimal digits after it");
      v = static_cast<uint32_t>(d);
    } else {
      skip_spaces();
      size_t start = pos_;
      while (pos_ < text_.size() && name_char(text_[pos_])) pos_++;
      if (pos_ == start) {
        fail(pos_ < text_.size() ? "unexpected \"" + printable_name(text_.substr(pos_, 1)) + "\""
                                 : std::string("an expression ends too soon"));
      } else {
        v = name(text_.substr(start, pos_ - start));
      }
    }
    depth_--;
    return v;
  }
  uint32_t name(std::string_view word) {
    const std::string u = upper(word);
    const RISC_CpuState &cpu = context_.cpu;
    // PC counts words and the result is in bytes: 100 becomes 400, both hexadecimal.
    if (u == "PC") return cpu.PC * 4;
    if (u == "SP") return cpu.R[14];
    if (u == "LNK") return cpu.R[15];
    if (u == "H") return cpu.H;
    // At most two digits reach stoi. R16 and above are no registers and go on to the symbols.
    if (u.size() >= 2 && u.size() <= 3 && u[0] == 'R' &&
        u.find_first_not_of("0123456789", 1) == std::string::npos) {
      int r = std::stoi(u.substr(1));
      if (r < 16) return cpu.R[static_cast<size_t>(r)];
    }
    // Symbols come before numbers, so one called ADD hides the number ADD, which can still be
    // written 0xADD. Registers match in any case; symbols are looked up as typed.
    if (context_.symbols != nullptr) {
      if (std::optional<uint32_t> a = context_.symbols->find(std::string(word))) return *a;
    }
    if (std::optional<uint32_t> n = hex_number(word)) return *n;
    fail("no register, symbol or hexadecimal number \"" + std::string(word) + "\"");
    return 0;
  }

  std::string_view text_;
  const ExprContext &context_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::optional<uint32_t> eval_expr(std::string_view text, const ExprContext &context, std::string *error) {
  return Parser(text, context).parse(error);
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  int depth = 0;
  for (char c : line) {
    // One count serves both kinds of bracket: "d [SP + 4] 10" gives "d", "[SP + 4]" and "10". A
    // closing bracket too many is not counted; one left open runs the rest of the line into one
    // word.
    if (c == '(' || c == '[') depth++;
    if ((c == ')' || c == ']') && depth > 0) depth--;
    if (isspace(static_cast<unsigned char>(c)) && depth == 0) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

void Symbols::add(const std::string &name, uint32_t address) {
  auto [it, added] = by_name_.insert({name, address});
  if (!added) {
    // A name given again moves: the later file wins.
    for (auto a = by_address_.lower_bound(it->second); a != by_address_.end() && a->first == it->second;
         ++a) {
      // Other names may share the old address, so only this name's entry goes; if it stayed,
      // name_of would still give the name there. The loop must end here, as the erased iterator
      // cannot be advanced.
      if (a->second == name) {
        by_address_.erase(a);
        break;
      }
    }
    it->second = address;
  }
  by_address_.insert({address, name});
}

bool Symbols::load(const std::string &path, std::string *error) {
  std::vector<Symbol> found;
  // The symbols are gathered in found first, so a failed read adds none.
  if (!read_symbol_file(path, &found, error)) return false;
  for (const Symbol &s : found) add(s.name, s.address);
  return true;
}

std::optional<uint32_t> Symbols::find(const std::string &name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::string Symbols::name_of(uint32_t address) const {
  // One step back from upper_bound is the highest symbol at or below the address; at begin there
  // is none. With Foo at 1000, address 1010 gives "Foo+10", all hexadecimal, and from 11000 on Foo
  // is too far away to be named.
  auto it = by_address_.upper_bound(address);
  if (it == by_address_.begin()) return "";
  --it;
  const uint32_t offset = address - it->first;
  if (offset >= NEAR_ENOUGH) return "";
  // Of the names at one address, the first in order.
  auto first = by_address_.lower_bound(it->first);
  if (offset == 0) return first->second;
  char buf[16];
  snprintf(buf, sizeof buf, "+%X", offset);
  return first->second + buf;
}
