// Two-pass guest assembler: parse every line, lay out addresses, encode.
#include "asm.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "risc-disasm.h"
#include "risc.h"

namespace rasm {
namespace {

constexpr uint32_t PBIT = RISC_PBIT, QBIT = RISC_QBIT, UBIT = RISC_UBIT, VBIT = RISC_VBIT;
constexpr uint64_t MAX_BYTES = 64u << 20;  // a mistyped .org must not allocate gigabytes

std::string hex(uint64_t x) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(x));
  return buf;
}

std::string hex8(uint32_t x) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", x);
  return buf;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int> register_number(std::string_view name) {
  std::string n = upper(name);
  if (n == "SB") return 13;
  if (n == "SP") return 14;
  if (n == "LNK") return 15;
  if (n.size() < 2 || n.size() > 3 || n[0] != 'R') return std::nullopt;
  if (n.size() == 3 && n[1] == '0') return std::nullopt;
  int r = 0;
  for (size_t i = 1; i < n.size(); i++) {
    if (n[i] < '0' || n[i] > '9') return std::nullopt;
    r = r * 10 + (n[i] - '0');
  }
  if (r > 15) return std::nullopt;
  return r;
}

std::optional<int> op_number(std::string_view name) {
  for (size_t i = 0; i < op_names.size(); i++)
    if (op_names[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

struct BranchName {
  uint32_t cond;  // cond_names' index: the invert bit and the condition
  bool link;
};

std::optional<BranchName> branch_name(std::string_view name) {
  if (name.empty() || name[0] != 'B') return std::nullopt;
  std::string_view rest = name.substr(1);
  for (uint32_t i = 0; i < cond_names.size(); i++)
    if (rest == cond_names[i]) return BranchName{i, false};
  if (!rest.empty() && rest[0] == 'L')
    for (uint32_t i = 0; i < cond_names.size(); i++)
      if (rest.substr(1) == cond_names[i]) return BranchName{i, true};
  return std::nullopt;
}

// ---- expressions -------------------------------------------------------

struct Node {
  enum Kind { Num, Sym, Dot, Unary, Binary } kind = Num;
  uint32_t value = 0;
  std::string name;
  char op = 0;  // unary: - ~ +; binary: + - * / % & | ^, '<' for <<, '>' for >>
  int lhs = -1, rhs = -1;
};

// Reads a character or string body escape at s[i] (after the backslash).
std::optional<char> escape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '0':
      return '\0';
    case '\\':
      return '\\';
    case '\'':
      return '\'';
    case '"':
      return '"';
    default:
      return std::nullopt;
  }
}

class ExprParser {
 public:
  ExprParser(std::string_view text, std::vector<Node>& nodes) : s_(text), nodes_(nodes) {}

  // Index of the root node, or -1 with error() set.
  int parse() {
    int n = binary(0);
    if (n >= 0) {
      skip();
      if (i_ < s_.size()) return fail("unexpected '" + std::string(s_.substr(i_)) + "' in expression");
    }
    return n;
  }
  const std::string& error() const { return error_; }

 private:
  int fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return -1;
  }
  void skip() {
    while (i_ < s_.size() && is_space(s_[i_])) i_++;
  }
  int add(Node n) {
    if (++count_ > 1000) return fail("expression too long");
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
  }

  // Binary operators by C precedence, loosest first.
  static int precedence(std::string_view s, size_t i, char* op, size_t* len) {
    char c = s[i];
    char d = i + 1 < s.size() ? s[i + 1] : 0;
    *len = 1;
    *op = c;
    if (c == '|') return 1;
    if (c == '^') return 2;
    if (c == '&') return 3;
    if ((c == '<' && d == '<') || (c == '>' && d == '>')) {
      *len = 2;
      return 4;
    }
    if (c == '+' || c == '-') return 5;
    if (c == '*' || c == '/' || c == '%') return 6;
    return 0;
  }

  int binary(int min_prec) {
    int lhs = unary();
    if (lhs < 0) return -1;
    for (;;) {
      skip();
      if (i_ >= s_.size()) return lhs;
      char op;
      size_t len;
      int prec = precedence(s_, i_, &op, &len);
      if (prec == 0 || prec <= min_prec) return lhs;
      i_ += len;
      int rhs = binary(prec);
      if (rhs < 0) return -1;
      Node n;
      n.kind = Node::Binary;
      n.op = op;
      n.lhs = lhs;
      n.rhs = rhs;
      lhs = add(std::move(n));
      if (lhs < 0) return -1;
    }
  }

  int unary() {
    skip();
    if (i_ >= s_.size()) return fail("missing operand in expression");
    char c = s_[i_];
    if (c == '-' || c == '~' || c == '+') {
      if (++depth_ > 200) return fail("expression nested too deeply");
      i_++;
      int child = unary();
      depth_--;
      if (child < 0) return -1;
      Node n;
      n.kind = Node::Unary;
      n.op = c;
      n.lhs = child;
      return add(std::move(n));
    }
    if (c == '(') {
      if (++depth_ > 200) return fail("expression nested too deeply");
      i_++;
      int inner = binary(0);
      depth_--;
      if (inner < 0) return -1;
      skip();
      if (i_ >= s_.size() || s_[i_] != ')') return fail("missing ')' in expression");
      i_++;
      return inner;
    }
    if (c == '\'') return character();
    if (c >= '0' && c <= '9') return literal();
    if (c == '.' && (i_ + 1 >= s_.size() || !is_ident_char(s_[i_ + 1]))) {
      i_++;
      Node n;
      n.kind = Node::Dot;
      return add(std::move(n));
    }
    if (is_ident_start(c)) {
      size_t start = i_;
      while (i_ < s_.size() && is_ident_char(s_[i_])) i_++;
      std::string name(s_.substr(start, i_ - start));
      if (register_number(name)) return fail("register " + name + " in an expression");
      Node n;
      n.kind = Node::Sym;
      n.name = std::move(name);
      return add(std::move(n));
    }
    return fail(std::string("unexpected '") + c + "' in expression");
  }

  int literal() {
    size_t start = i_;
    while (i_ < s_.size() && is_ident_char(s_[i_])) i_++;
    std::string_view t = s_.substr(start, i_ - start);
    unsigned base = 10;
    std::string_view digits = t;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      digits = t.substr(2);
    } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
      base = 2;
      digits = t.substr(2);
    }
    if (digits.empty()) return fail("bad number " + std::string(t));
    uint64_t v = 0;
    for (char d : digits) {
      unsigned x;
      if (d >= '0' && d <= '9')
        x = static_cast<unsigned>(d - '0');
      else if (d >= 'a' && d <= 'f')
        x = static_cast<unsigned>(d - 'a' + 10);
      else if (d >= 'A' && d <= 'F')
        x = static_cast<unsigned>(d - 'A' + 10);
      else
        x = 99;
      if (x >= base) return fail("bad number " + std::string(t));
      v = v * base + x;
      if (v > 0xFFFFFFFFu) return fail("number " + std::string(t) + " does not fit 32 bits");
    }
    Node n;
    n.kind = Node::Num;
    n.value = static_cast<uint32_t>(v);
    return add(std::move(n));
  }

  int character() {
    i_++;  // opening quote
    if (i_ >= s_.size()) return fail("unterminated character");
    char c = s_[i_++];
    if (c == '\\') {
      if (i_ >= s_.size()) return fail("unterminated character");
      std::optional<char> e = escape(s_[i_++]);
      if (!e) return fail(std::string("unknown escape \\") + s_[i_ - 1]);
      c = *e;
    } else if (c == '\'') {
      return fail("empty character");
    }
    if (i_ >= s_.size() || s_[i_] != '\'') return fail("character literal needs a closing '");
    i_++;
    Node n;
    n.kind = Node::Num;
    n.value = static_cast<unsigned char>(c);
    return add(std::move(n));
  }

  std::string_view s_;
  std::vector<Node>& nodes_;
  size_t i_ = 0;
  int depth_ = 0;
  int count_ = 0;
  std::string error_;
};

// ---- statements --------------------------------------------------------

struct Operand {
  enum Kind { Reg, Expr, Str } kind = Expr;
  int reg = 0;
  int expr = -1;
  std::string str;  // string body, escapes resolved
  std::string text;
};

struct Statement {
  int line = 0;
  std::vector<std::string> labels;
  std::string mnemonic;  // upper case, without suffix; directives keep their dot
  std::string suffix;    // upper case letters after the dot
  std::vector<Operand> operands;
  bool bad = false;  // a parse error was reported; the line encodes nothing
  uint64_t address = 0;
  uint64_t size = 0;  // bytes
};

enum class Pass { Layout, Encode };

struct Value {
  bool known = false;
  uint32_t v = 0;
};

class Assembler {
 public:
  Assembler(std::string_view source, uint32_t origin) : source_(source), origin_(origin) {}

  Result run() {
    if (origin_ % 4 != 0) error(0, "origin " + hex8(origin_) + " is not a multiple of 4");
    parse_all();
    collect_symbols();
    layout();
    Result r;
    r.words = encode();
    for (auto& [name, addr] : labels_) r.symbols[name] = static_cast<uint32_t>(addr);
    for (auto& [name, eq] : equs_)
      if (eq.done) r.symbols[name] = eq.value;
    r.errors = error_text();
    return r;
  }

 private:
  struct Equ {
    int line;
    int expr;
    bool busy = false, done = false;
    uint32_t value = 0;
  };

  void error(int line, const std::string& msg) {
    std::string text = line > 0 ? "line " + std::to_string(line) + ": " + msg + "\n" : msg + "\n";
    if (reported_.insert(text).second) errors_.emplace_back(line, std::move(text));  // an .equ reports once
  }

  // Errors in line order, whichever pass found them.
  std::string error_text() {
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string all;
    for (const auto& e : errors_) all += e.second;
    return all;
  }

  // ---- parsing ----

  // Splits at top-level commas, leaving quotes and parentheses whole.
  static std::vector<std::string_view> split_operands(std::string_view s, std::string* err) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      if (quote) {
        if (c == '\\')
          i++;
        else if (c == quote)
          quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '(') {
        depth++;
      } else if (c == ')') {
        depth--;
      } else if (c == ',' && depth == 0) {
        parts.push_back(trim(s.substr(start, i - start)));
        start = i + 1;
      }
    }
    if (quote) *err = quote == '"' ? "unterminated string" : "unterminated character";
    parts.push_back(trim(s.substr(start)));
    return parts;
  }

  static std::string_view strip_comment(std::string_view line) {
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
      char c = line[i];
      if (quote) {
        if (c == '\\')
          i++;
        else if (c == quote)
          quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ';') {
        return line.substr(0, i);
      }
    }
    return line;
  }

  bool parse_string(std::string_view t, std::string* out, std::string* err) {
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') {
      *err = "expected a string in double quotes";
      return false;
    }
    for (size_t i = 1; i + 1 < t.size(); i++) {
      char c = t[i];
      if (c == '\\') {
        if (i + 2 >= t.size()) {
          *err = "unterminated string";
          return false;
        }
        std::optional<char> e = escape(t[++i]);
        if (!e) {
          *err = std::string("unknown escape \\") + t[i];
          return false;
        }
        c = *e;
      } else if (c == '"') {
        *err = "text after the end of the string";
        return false;
      }
      out->push_back(c);
    }
    return true;
  }

  void parse_all() {
    int line_no = 0;
    size_t pos = 0;
    while (pos <= source_.size()) {
      size_t end = source_.find('\n', pos);
      if (end == std::string_view::npos) end = source_.size();
      line_no++;
      parse_line(line_no, source_.substr(pos, end - pos));
      pos = end + 1;
    }
  }

  void parse_line(int line_no, std::string_view raw) {
    Statement st;
    st.line = line_no;
    std::string_view s = trim(strip_comment(raw));
    // Labels: identifiers followed by a colon.
    for (;;) {
      size_t i = 0;
      if (s.empty() || !is_ident_start(s[0])) break;
      while (i < s.size() && is_ident_char(s[i])) i++;
      size_t j = i;
      while (j < s.size() && is_space(s[j])) j++;
      if (j >= s.size() || s[j] != ':') break;
      std::string name(s.substr(0, i));
      if (register_number(name)) {
        error(line_no, "label " + name + " is a register name");
        st.bad = true;
      } else {
        st.labels.push_back(name);
      }
      s = trim(s.substr(j + 1));
    }
    if (s.empty()) {
      statements_.push_back(std::move(st));
      return;
    }
    size_t i = 0;
    if (s[0] == '.') i++;
    while (i < s.size() && is_ident_char(s[i])) i++;
    st.mnemonic = upper(s.substr(0, i));
    if (st.mnemonic.empty() || st.mnemonic == ".") {
      error(line_no, "expected an operation, found '" + std::string(s) + "'");
      st.bad = true;
      statements_.push_back(std::move(st));
      return;
    }
    if (st.mnemonic[0] != '.' && i < s.size() && s[i] == '.') {
      size_t j = ++i;
      while (i < s.size() && is_ident_char(s[i])) i++;
      st.suffix = upper(s.substr(j, i - j));
      if (st.suffix.empty()) {
        error(line_no, "empty suffix after " + st.mnemonic);
        st.bad = true;
      }
    }
    if (i < s.size() && !is_space(s[i])) {
      error(line_no, "unexpected '" + std::string(s.substr(i)) + "' after " + st.mnemonic);
      st.bad = true;
      statements_.push_back(std::move(st));
      return;
    }
    std::string_view rest = trim(s.substr(i));
    if (!st.bad && !check_mnemonic(st)) st.bad = true;
    if (!rest.empty() && !st.bad) {
      std::string err;
      std::vector<std::string_view> parts = split_operands(rest, &err);
      for (std::string_view p : parts) {
        if (!err.empty()) break;
        Operand op;
        op.text = std::string(p);
        if (p.empty()) {
          err = "missing operand";
        } else if (p[0] == '"') {
          op.kind = Operand::Str;
          parse_string(p, &op.str, &err);
        } else if (std::optional<int> r = register_number(p)) {
          op.kind = Operand::Reg;
          op.reg = *r;
        } else {
          ExprParser parser(p, nodes_);
          op.expr = parser.parse();
          if (op.expr < 0) err = parser.error();
        }
        st.operands.push_back(std::move(op));
      }
      if (!err.empty()) {
        error(line_no, err);
        st.bad = true;
      }
    }
    statements_.push_back(std::move(st));
  }

  static bool is_directive(const std::string& m) {
    return m == ".ORG" || m == ".ALIGN" || m == ".WORD" || m == ".SPACE" || m == ".ASCII" || m == ".ASCIZ" ||
           m == ".EQU";
  }

  bool check_mnemonic(const Statement& st) {
    const std::string& m = st.mnemonic;
    bool known = is_directive(m) || op_number(m) || m == "LI" || m == "NOP" || m == "LDW" || m == "LDB" ||
                 m == "STW" || m == "STB" || (m[0] != '.' && branch_name(m));
    if (!known) {
      error(st.line, std::string(m[0] == '.' ? "unknown directive " : "unknown operation ") + m);
      return false;
    }
    if (st.suffix.empty()) return true;
    if (!op_number(m)) {
      error(st.line, m + " takes no suffix");
      return false;
    }
    if (st.suffix != "U" && st.suffix != "V" && st.suffix != "UV" && st.suffix != "VU") {
      error(st.line, "unknown suffix ." + st.suffix + " (expected .U, .V or .UV)");
      return false;
    }
    return true;
  }

  // ---- symbols ----

  void collect_symbols() {
    for (Statement& st : statements_) {
      for (const std::string& name : st.labels) {
        if (all_labels_.count(name)) {
          error(st.line, "duplicate label " + name);
          st.bad = true;
        }
        all_labels_.insert(name);
      }
      if (st.bad || st.mnemonic != ".EQU") continue;
      if (st.operands.size() != 2 || st.operands[0].kind != Operand::Expr ||
          nodes_[st.operands[0].expr].kind != Node::Sym || st.operands[1].kind != Operand::Expr) {
        error(st.line, ".equ needs a name and an expression");
        st.bad = true;
        continue;
      }
      const std::string& name = nodes_[st.operands[0].expr].name;
      if (equs_.count(name)) {
        error(st.line, "duplicate .equ " + name);
        st.bad = true;
        continue;
      }
      equs_[name] = Equ{st.line, st.operands[1].expr};
    }
    for (const auto& [name, eq] : equs_)
      if (all_labels_.count(name)) error(eq.line, name + " is both a label and an .equ name");
  }

  // Evaluates node n. In the layout pass, labels further down are not yet
  // known and give an unknown value; in the encode pass every name must
  // resolve. Errors are reported on `line` and give an unknown value.
  Value eval(int n, int line, Pass pass, int64_t dot) {
    if (eval_depth_ >= 4000) {  // long .equ chains; the host stack is the limit
      error(line, "expressions nested too deeply");
      return {};
    }
    eval_depth_++;
    Value v = eval_node(n, line, pass, dot);
    eval_depth_--;
    return v;
  }

  Value eval_node(int n, int line, Pass pass, int64_t dot) {
    const Node& node = nodes_[n];
    switch (node.kind) {
      case Node::Num:
        return {true, node.value};
      case Node::Dot:
        if (dot < 0) {
          error(line, "'.' has no address inside .equ");
          return {};
        }
        return {true, static_cast<uint32_t>(dot)};
      case Node::Sym:
        return symbol(node.name, line, pass);
      case Node::Unary: {
        Value a = eval(node.lhs, line, pass, dot);
        if (!a.known) return a;
        if (node.op == '-') return {true, 0u - a.v};
        if (node.op == '~') return {true, ~a.v};
        return a;
      }
      case Node::Binary: {
        Value a = eval(node.lhs, line, pass, dot);
        Value b = eval(node.rhs, line, pass, dot);
        if (!a.known || !b.known) return {};
        uint32_t x = a.v, y = b.v;
        switch (node.op) {
          case '+':
            return {true, x + y};
          case '-':
            return {true, x - y};
          case '*':
            return {true, x * y};
          case '/':
          case '%':
            if (y == 0) {
              error(line, "division by zero in expression");
              return {};
            }
            return {true, node.op == '/' ? x / y : x % y};
          case '&':
            return {true, x & y};
          case '|':
            return {true, x | y};
          case '^':
            return {true, x ^ y};
          case '<':
            return {true, y >= 32 ? 0 : x << y};
          case '>':
            return {true, y >= 32 ? 0 : x >> y};
        }
        return {};
      }
    }
    return {};
  }

  Value symbol(const std::string& name, int line, Pass pass) {
    auto l = labels_.find(name);
    if (l != labels_.end()) return {true, static_cast<uint32_t>(l->second)};
    auto e = equs_.find(name);
    if (e != equs_.end()) {
      Equ& eq = e->second;
      if (eq.done) return {true, eq.value};
      if (eq.busy) {
        error(line, ".equ " + name + " is defined in terms of itself");
        return {};
      }
      eq.busy = true;
      Value v = eval(eq.expr, eq.line, pass, -1);
      eq.busy = false;
      if (v.known) {
        eq.done = true;
        eq.value = v.v;
      }
      return v;
    }
    if (pass == Pass::Layout && all_labels_.count(name)) return {};
    error(line, "undefined symbol " + name);
    return {};
  }

  // A value the layout depends on: it must be known when its line is reached.
  Value layout_value(const Statement& st, const Operand& op) {
    if (op.kind != Operand::Expr) {
      error(st.line, st.mnemonic + " needs an expression");
      return {};
    }
    size_t before = errors_.size();
    Value v = eval(op.expr, st.line, Pass::Layout, static_cast<int64_t>(st.address));
    if (!v.known && errors_.size() == before)
      error(st.line, st.mnemonic + " uses a label defined further down; its value must be known here");
    return v;
  }

  // ---- layout ----

  void layout() {
    uint64_t addr = origin_;
    bool full = false;
    for (Statement& st : statements_) {
      st.address = addr;
      if (full) {
        st.bad = true;  // past the end nothing has an address to report against
        continue;
      }
      for (const std::string& name : st.labels)
        if (!labels_.count(name)) labels_[name] = addr;
      if (!st.bad && !st.mnemonic.empty()) st.size = statement_size(st);
      if (addr + st.size > (uint64_t{1} << 32)) {
        error(st.line, "program runs past address 0xFFFFFFFF");
        st.bad = full = true;
        st.size = 0;
        continue;
      }
      if (addr + st.size - origin_ > MAX_BYTES) {
        error(st.line, "program larger than " + std::to_string(MAX_BYTES >> 20) + " MiB");
        st.bad = full = true;
        st.size = 0;
        continue;
      }
      addr += st.size;
    }
  }

  uint64_t statement_size(Statement& st) {
    const std::string& m = st.mnemonic;
    if (m == "LI") return 8;
    if (m == ".EQU") return 0;
    if (m == ".WORD") return 4 * st.operands.size();
    if (m == ".ASCII" || m == ".ASCIZ") {
      if (st.operands.size() != 1 || st.operands[0].kind != Operand::Str) {
        error(st.line, m + " needs one string in double quotes");
        st.bad = true;
        return 0;
      }
      uint64_t n = st.operands[0].str.size() + (m == ".ASCIZ" ? 1 : 0);
      return (n + 3) / 4 * 4;
    }
    if (m == ".ORG" || m == ".ALIGN" || m == ".SPACE") {
      if (st.operands.size() != 1) {
        error(st.line, m + " needs one expression");
        st.bad = true;
        return 0;
      }
      Value v = layout_value(st, st.operands[0]);
      if (!v.known) {
        st.bad = true;
        return 0;
      }
      if (m == ".SPACE") return (uint64_t{v.v} + 3) / 4 * 4;
      if (m == ".ORG") {
        if (v.v % 4 != 0) {
          error(st.line, ".org address " + hex8(v.v) + " is not a multiple of 4");
          st.bad = true;
          return 0;
        }
        if (v.v < st.address) {
          error(st.line, ".org " + hex8(v.v) + " lies before the current address " +
                             hex8(static_cast<uint32_t>(st.address)));
          st.bad = true;
          return 0;
        }
        return v.v - st.address;
      }
      if (v.v == 0 || (v.v & (v.v - 1)) != 0) {
        error(st.line, ".align needs a power of two, not " + std::to_string(v.v));
        st.bad = true;
        return 0;
      }
      uint64_t a = v.v < 4 ? 4 : v.v;
      return (a - st.address % a) % a;
    }
    return 4;
  }

  // ---- encoding ----

  std::vector<uint32_t> encode() {
    std::vector<uint32_t> words;
    uint64_t total = 0;
    for (const Statement& st : statements_) total += st.size;
    words.reserve(total / 4);
    for (const Statement& st : statements_) {
      size_t start = words.size();
      if (!st.bad && !st.mnemonic.empty()) encode_statement(st, words);
      words.resize(start + st.size / 4, 0);  // keep the layout even where a line failed
    }
    return words;
  }

  bool want_operands(const Statement& st, size_t n) {
    if (st.operands.size() == n) return true;
    error(st.line, st.mnemonic + " needs " + std::to_string(n) + " operand" + (n == 1 ? "" : "s") + ", not " +
                       std::to_string(st.operands.size()));
    return false;
  }

  bool want_reg(const Statement& st, size_t i, int* r) {
    const Operand& op = st.operands[i];
    if (op.kind == Operand::Reg) {
      *r = op.reg;
      return true;
    }
    error(st.line, "bad register " + op.text);
    return false;
  }

  bool want_value(const Statement& st, size_t i, uint32_t* v) {
    const Operand& op = st.operands[i];
    if (op.kind != Operand::Expr) {
      error(st.line, "expected an expression, not " + op.text);
      return false;
    }
    Value x = eval(op.expr, st.line, Pass::Encode, static_cast<int64_t>(st.address));
    *v = x.v;
    return x.known;
  }

  // The 16-bit immediate and v bit for an operand value.
  bool immediate(const Statement& st, uint32_t value, bool force_v, uint32_t* bits) {
    if (value <= 0xFFFF) {
      *bits = value | (force_v ? VBIT : 0);
      return true;
    }
    if (value >= 0xFFFF0000) {
      *bits = IR_IMM.put(value) | VBIT;
      return true;
    }
    error(st.line, "immediate " + hex(value) + " out of range (0 to 0xFFFF, or -0x10000 to -1)");
    return false;
  }

  void encode_statement(const Statement& st, std::vector<uint32_t>& out) {
    const std::string& m = st.mnemonic;
    if (m[0] == '.') return encode_directive(st, out);
    if (m == "NOP") {
      if (want_operands(st, 0)) out.push_back(0);
      return;
    }
    bool u = st.suffix.find('U') != std::string::npos;
    bool v = st.suffix.find('V') != std::string::npos;
    uint32_t uv = (u ? UBIT : 0) | (v ? VBIT : 0);
    int a, b, c;
    uint32_t x;
    if (m == "LI") {
      if (!want_operands(st, 2) || !want_reg(st, 0, &a) || !want_value(st, 1, &x)) return;
      uint32_t ra = static_cast<uint32_t>(a);
      out.push_back(QBIT | UBIT | IR_A.put(ra) | IR_OP.put(MOV) | IR_IMM.put(x >> 16));
      out.push_back(QBIT | IR_A.put(ra) | IR_B.put(ra) | IR_OP.put(IOR) | IR_IMM.put(x));
      return;
    }
    if (std::optional<int> op = op_number(m)) {
      uint32_t opf = IR_OP.put(static_cast<uint32_t>(*op));
      if (*op == MOV) {
        if (!want_operands(st, 2) || !want_reg(st, 0, &a)) return;
        uint32_t head = IR_A.put(static_cast<uint32_t>(a)) | opf;
        const Operand& src = st.operands[1];
        std::string special = src.kind == Operand::Expr && nodes_[src.expr].kind == Node::Sym
                                  ? upper(nodes_[src.expr].name)
                                  : "";
        if (special == "H" || special == "FLAGS") {
          if (special == "H" && v) return error(st.line, "MOV from H takes no .V (MOV.UV reads FLAGS)");
          out.push_back(head | UBIT | (special == "FLAGS" ? VBIT : 0));
          return;
        }
        if (src.kind == Operand::Reg) {
          if (u) return error(st.line, "MOV.U takes an immediate, H or FLAGS, not a register");
          out.push_back(head | uv | IR_C.put(static_cast<uint32_t>(src.reg)));
          return;
        }
        if (!want_value(st, 1, &x)) return;
        if (u) {
          if (x > 0xFFFF) return error(st.line, "MOV.U immediate " + hex(x) + " out of range (0 to 0xFFFF)");
          out.push_back(head | QBIT | uv | x);
          return;
        }
        uint32_t im;
        if (immediate(st, x, v, &im)) out.push_back(head | QBIT | im);
        return;
      }
      if (!want_operands(st, 3) || !want_reg(st, 0, &a) || !want_reg(st, 1, &b)) return;
      uint32_t head = IR_A.put(static_cast<uint32_t>(a)) | IR_B.put(static_cast<uint32_t>(b)) | opf;
      if (st.operands[2].kind == Operand::Reg) {
        out.push_back(head | uv | IR_C.put(static_cast<uint32_t>(st.operands[2].reg)));
        return;
      }
      uint32_t im;
      if (want_value(st, 2, &x) && immediate(st, x, v, &im)) out.push_back(head | QBIT | (u ? UBIT : 0) | im);
      return;
    }
    for (size_t i = 0; i < mem_names.size(); i++) {
      if (m != mem_names[i]) continue;
      if (!want_operands(st, 3) || !want_reg(st, 0, &a) || !want_reg(st, 1, &b) || !want_value(st, 2, &x))
        return;
      if (x > 0x7FFFF && x < 0xFFF80000)
        return error(st.line, "offset " + hex(x) + " out of range (-0x80000 to 0x7FFFF)");
      out.push_back(PBIT | IR_MEM.put(static_cast<uint32_t>(i)) | IR_A.put(static_cast<uint32_t>(a)) |
                    IR_B.put(static_cast<uint32_t>(b)) | IR_OFFSET.put(x));
      return;
    }
    std::optional<BranchName> br = branch_name(m);
    if (!br || !want_operands(st, 1)) return;
    uint32_t head = PBIT | QBIT | (br->link ? VBIT : 0) | IR_COND.put(br->cond);
    if (st.operands[0].kind == Operand::Reg) {
      out.push_back(head | IR_C.put(static_cast<uint32_t>(st.operands[0].reg)));
      return;
    }
    if (!want_value(st, 0, &x)) return;
    if (x % 4 != 0) return error(st.line, "branch target " + hex8(x) + " is not a multiple of 4");
    int64_t off = static_cast<int64_t>(x / 4) - static_cast<int64_t>(st.address / 4) - 1;
    if (off < -0x800000 || off > 0x7FFFFF)
      return error(st.line, "branch to " + hex8(x) + " out of range (" + std::to_string(off) +
                                " words, at most 2^23)");
    c = static_cast<int>(off);
    out.push_back(head | UBIT | IR_DISP.put(static_cast<uint32_t>(c)));
  }

  void encode_directive(const Statement& st, std::vector<uint32_t>& out) {
    const std::string& m = st.mnemonic;
    if (m == ".WORD") {
      if (st.operands.empty()) return error(st.line, ".word needs at least one expression");
      for (size_t i = 0; i < st.operands.size(); i++) {
        uint32_t x = 0;
        want_value(st, i, &x);
        out.push_back(x);
      }
    } else if (m == ".ASCII" || m == ".ASCIZ") {
      const std::string& s = st.operands[0].str;
      size_t base = out.size();
      out.resize(base + st.size / 4, 0);
      for (size_t i = 0; i < s.size(); i++)
        out[base + i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * (i % 4));
    } else if (m == ".EQU") {
      symbol(nodes_[st.operands[0].expr].name, st.line, Pass::Encode);  // reports its faults even when unused
    }
    // .org, .align and .space are zeros: the caller pads.
  }

  std::string_view source_;
  uint64_t origin_;
  std::vector<Node> nodes_;
  std::vector<Statement> statements_;
  std::map<std::string, uint64_t> labels_;
  std::set<std::string> all_labels_;
  std::map<std::string, Equ> equs_;
  std::vector<std::pair<int, std::string>> errors_;
  std::set<std::string> reported_;
  int eval_depth_ = 0;
};

}  // namespace

Result assemble(std::string_view source, uint32_t origin) { return Assembler(source, origin).run(); }

std::vector<uint32_t> assemble_or_throw(std::string_view source, uint32_t origin) {
  Result r = assemble(source, origin);
  if (!r.ok()) throw std::runtime_error(r.errors);
  return r.words;
}

// ---- disassembler: the machine's own ----------------------------------

std::string disassemble(uint32_t word, uint32_t address) { return risc_disassemble(word, address); }

// ---- boot images -------------------------------------------------------

std::vector<uint32_t> boot_program(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> p = words;
  if (p.size() < 8) p.resize(8, 0);
  p[4] = static_cast<uint32_t>(p.size() * 4);
  return p;
}

std::string check_boot_layout(const std::vector<uint32_t>& words) {
  for (size_t i : {3, 4, 6})
    if (i < words.size() && words[i] != 0)
      return "word " + std::to_string(i) + " (byte " + std::to_string(4 * i) + ") holds " + hex8(words[i]) +
             ", but the boot ROM and the image builder write there; start the program with a branch over "
             "words 1 to 7";
  return "";
}

std::vector<uint8_t> make_boot_image(const std::vector<uint32_t>& words, ImageKind kind) {
  if (kind != ImageKind::Partition) return {};
  std::vector<uint32_t> p = boot_program(words);
  uint64_t bytes = PARTITION_PROGRAM_OFFSET + p.size() * 4;
  std::vector<uint8_t> image((bytes + 511) / 512 * 512, 0);
  for (int i = 0; i < 4; i++) image[i] = static_cast<uint8_t>(PARTITION_MAGIC >> (8 * i));
  for (size_t k = 0; k < p.size(); k++)
    for (int i = 0; i < 4; i++)
      image[PARTITION_PROGRAM_OFFSET + 4 * k + i] = static_cast<uint8_t>(p[k] >> (8 * i));
  return image;
}

bool write_boot_image(const std::string& path, const std::vector<uint32_t>& words, ImageKind kind,
                      uint64_t size, std::string* error) {
  auto fail = [&](const std::string& msg) {
    if (error) *error = msg;
    return false;
  };
  std::string layout = check_boot_layout(words);
  if (!layout.empty()) return fail(layout);
  std::vector<uint8_t> bytes;
  uint64_t at = 0;
  if (kind == ImageKind::Partition) {
    bytes = make_boot_image(words, kind);
  } else {
    std::vector<uint32_t> p = boot_program(words);
    bytes.resize((p.size() * 4 + 511) / 512 * 512, 0);
    for (size_t k = 0; k < p.size(); k++)
      for (int i = 0; i < 4; i++) bytes[4 * k + i] = static_cast<uint8_t>(p[k] >> (8 * i));
    at = WHOLE_CARD_PROGRAM_OFFSET;
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return fail("cannot create " + path + ": " + strerror(errno));
  bool ok = true;
  if (at != 0) ok = fseek(f, static_cast<long>(at), SEEK_SET) == 0;  // leaves a hole: the file stays sparse
  ok = ok && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int saved = errno;
  ok = (fclose(f) == 0) && ok;
  if (!ok) return fail("cannot write " + path + ": " + strerror(saved ? saved : errno));
  if (size > at + bytes.size()) {
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    if (ec) return fail("cannot extend " + path + " to " + std::to_string(size) + " bytes: " + ec.message());
  }
  return true;
}

}  // namespace rasm
