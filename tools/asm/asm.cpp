// Two-pass guest assembler: parse every line (includes read and macros
// expanded as they come), lay out addresses, encode.
#include "asm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "risc-disasm.h"
#include "risc.h"

namespace rasm {
namespace {

// Short names for the flag bits that encode_statement ORs into a word beside the IR_ fields. As
// used there, a word without PBIT is a register operation, PBIT without QBIT a memory access, and
// both together a branch.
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

// Changes a to z and leaves other bytes alone, whatever the locale. Operations, directives,
// registers and macro names are compared in this form; labels, .equ names and macro parameters are
// not, so those keep their case.
std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
// Newline is absent because parse_file has already split on it. The carriage return is included so
// that a file with CRLF line ends reads the same as one with plain newlines.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the same buffer, even when it is empty. Callers rely on this: they
// subtract data pointers to get the column of a trimmed part.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts SB, SP, LNK and R0 to R15 in either case. R07 is refused because of its leading zero and
// R16 because it is above 15; a name refused here counts as an ordinary symbol, so R16 may be a
// label.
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

// The position in op_names is the opcode itself: encode_statement puts it straight into the IR_OP
// field and compares it with MOV. The match is exact, so the name must already be upper case.
std::optional<int> op_number(std::string_view name) {
  for (size_t i = 0; i < op_names.size(); i++)
    if (op_names[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

struct BranchName {
  uint32_t cond;  // cond_names' index: the invert bit and the condition
  bool link;
};

// Tries the whole tail after B as a condition first, and only then reads a leading L as the link
// flag. A condition that itself starts with L therefore wins over a linked branch. The name must
// be upper case.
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
  // Indexes into the shared node vector, not pointers, so they stay valid while the vector grows.
  // Children are added before their parent, and -1 marks a child the kind does not have.
  int lhs = -1, rhs = -1;
  int pos = 0;  // byte offset of the node's text in its statement's line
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
      // One digit only, with no octal form: "\012" in a string gives a zero byte followed by the
      // characters 1 and 2.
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

// Precedence-climbing parser for one operand. It appends nodes to the caller's vector and hands
// back the root's index, so the trees of a whole program share one vector. An object parses one
// text, once; failure travels up as -1 while the message waits in error().
class ExprParser {
 public:
  // `base` is the offset of `text` in its line, for the positions of nodes and errors.
  ExprParser(std::string_view text, int base, std::vector<Node>& nodes)
      : s_(text), nodes_(nodes), base_(base) {}

  // Index of the root node, or -1 with error() set.
  int parse() {
    // binary stops quietly at the first thing that is not an operator, so leftover text such as
    // the b in "a b" has to be caught here.
    int n = binary(0);
    if (n >= 0) {
      skip();
      if (i_ < s_.size()) return fail("unexpected '" + std::string(s_.substr(i_)) + "' in expression");
    }
    return n;
  }
  const std::string& error() const { return error_; }
  int error_pos() const { return error_pos_; }

 private:
  int fail(std::string msg) { return fail_at(std::move(msg), i_); }
  int fail_at(std::string msg, size_t at) {
    // The first failure wins. Since a -1 passes up through callers that could fail too, this keeps
    // the message closest to the real cause.
    if (error_.empty()) {
      error_ = std::move(msg);
      error_pos_ = base_ + static_cast<int>(std::min(at, s_.size()));
    }
    return -1;
  }
  void skip() {
    while (i_ < s_.size() && is_space(s_[i_])) i_++;
  }
  int add(Node n, size_t start) {
    // Bounds the tree, whose depth can approach its node count: a chain like 1+1+1 leans left, one
    // level for each operator, and eval recurses down it. 500 operands make 999 nodes and pass;
    // 501 make 1001 and fail.
    if (++count_ > 1000) return fail("expression too long");
    n.pos = base_ + static_cast<int>(start);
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
    // A doubled < or > is one operator of two characters. A single one falls through to 0, so "a <
    // b" ends the expression at the sign and parse reports it as unexpected.
    if ((c == '<' && d == '<') || (c == '>' && d == '>')) {
      *len = 2;
      return 4;
    }
    if (c == '+' || c == '-') return 5;
    if (c == '*' || c == '/' || c == '%') return 6;
    return 0;
  }

  // Parses operators that bind tighter than min_prec. The right side is parsed at the operator's
  // own precedence, which makes equal operators group to the left: in 10-4-3 the inner call
  // returns just 4, the loop builds 10-4, then subtracts 3 to give 3. In 2+3*4 the inner call
  // takes 3*4 whole.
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
      size_t at = i_;
      i_ += len;
      int rhs = binary(prec);
      if (rhs < 0) return -1;
      Node n;
      n.kind = Node::Binary;
      n.op = op;
      n.lhs = lhs;
      n.rhs = rhs;
      lhs = add(std::move(n), at);
      if (lhs < 0) return -1;
    }
  }

  // Parses one operand with its prefix operators. These bind tighter than any binary operator, so
  // -1+2 is (-1)+2. The result is a node index, or -1 after fail has kept the message.
  int unary() {
    skip();
    if (i_ >= s_.size()) return fail("missing operand in expression");
    char c = s_[i_];
    size_t start = i_;
    if (c == '-' || c == '~' || c == '+') {
      // Limits recursion on the host stack, which a long run of signs or parentheses would
      // otherwise exhaust. Signs and parentheses share the same counter.
      if (++depth_ > 200) return fail("expression nested too deeply");
      i_++;
      int child = unary();
      depth_--;
      if (child < 0) return -1;
      Node n;
      n.kind = Node::Unary;
      n.op = c;
      n.lhs = child;
      return add(std::move(n), start);
    }
    // Parentheses make no node of their own; the inner root is returned as it is. So (X) is still
    // a plain symbol to code that looks at the root's kind.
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
    // A dot standing alone is the address of the current statement. When a name character follows,
    // it is not taken as that and ends in the unexpected-character error below.
    if (c == '.' && (i_ + 1 >= s_.size() || !is_ident_char(s_[i_ + 1]))) {
      i_++;
      Node n;
      n.kind = Node::Dot;
      return add(std::move(n), start);
    }
    if (is_ident_start(c)) {
      while (i_ < s_.size() && is_ident_char(s_[i_])) i_++;
      std::string name(s_.substr(start, i_ - start));
      // Registers have been recognised before an operand gets here, so this catches one mixed into
      // arithmetic, such as R1+4, instead of looking it up as a symbol.
      if (register_number(name)) return fail_at("register " + name + " in an expression", start);
      Node n;
      n.kind = Node::Sym;
      n.name = std::move(name);
      return add(std::move(n), start);
    }
    return fail(std::string("unexpected '") + c + "' in expression");
  }

  // Takes the whole run of name characters first, so 12ab is reported as one bad number and not as
  // 12 with text after it. The prefixes 0x and 0b choose base 16 and 2; a plain leading zero does
  // not mean octal, so 010 is ten.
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
    if (digits.empty()) return fail_at("bad number " + std::string(t), start);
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
      if (x >= base) return fail_at("bad number " + std::string(t), start);
      v = v * base + x;
      // Testing after each digit keeps v from wrapping: it is at most 0xFFFFFFFF before a step,
      // and that times 16 plus 15 fits easily in 64 bits. Negative numbers come from the unary
      // minus, not from here.
      if (v > 0xFFFFFFFFu) return fail_at("number " + std::string(t) + " does not fit 32 bits", start);
    }
    Node n;
    n.kind = Node::Num;
    n.value = static_cast<uint32_t>(v);
    return add(std::move(n), start);
  }

  int character() {
    size_t start = i_++;  // the opening quote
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
    // Going through unsigned char keeps bytes above 0x7F positive: byte 0xE9 becomes 233, with no
    // sign bits spread over the upper part of the word.
    n.value = static_cast<unsigned char>(c);
    return add(std::move(n), start);
  }

  std::string_view s_;
  std::vector<Node>& nodes_;
  int base_;
  int error_pos_ = 0;
  size_t i_ = 0;
  int depth_ = 0;
  int count_ = 0;
  std::string error_;
};

// ---- statements --------------------------------------------------------

struct Operand {
  // The kind says which field counts: reg for Reg, expr (a root in nodes_) for Expr, str for Str.
  // An operand is Str or Reg only when its whole text is a string or a register name.
  enum Kind { Reg, Expr, Str } kind = Expr;
  int reg = 0;
  int expr = -1;
  int pos = 0;      // byte offset in the statement's line
  std::string str;  // string body, escapes resolved
  // The operand as written, quoted in the encoder's error messages.
  std::string text;
};

// One source line after includes and macros are expanded, blank and label-only lines among them.
// Parsing fills it, layout sets address and size, and encode reads it without changing it.
struct Statement {
  int file = 0;  // index into the assembler's files
  int line = 0;
  int expansion = -1;                      // the macro expansion the line comes from, or -1
  // A view, not a copy: it points into a SourceFile's text, the caller's source or texts_, all of
  // which have to outlive the statement.
  std::string_view text;                   // the line as parsed, macro arguments substituted
  // Has one entry more than text has bytes, so that an error at the very end of the line still
  // finds a column. Null for a line read directly from a file, where the column is the offset plus
  // one.
  const std::vector<int>* cols = nullptr;  // an expanded line's column in `file` for each byte of text
  int pos = 0;                             // offset of the operation in text
  std::vector<std::string> labels;
  std::vector<int> label_pos;
  std::string mnemonic;  // upper case, without suffix; directives keep their dot
  std::string suffix;    // upper case letters after the dot
  std::vector<Operand> operands;
  bool bad = false;  // a parse error was reported; the line encodes nothing
  uint64_t address = 0;
  uint64_t size = 0;  // bytes
};

enum class Pass { Layout, Encode };

// A value that may not be known yet. known == false means either that an error has been reported
// or, in the layout pass, that a label lies further down; layout_value has to tell the two apart.
struct Value {
  bool known = false;
  uint32_t v = 0;
};

constexpr int MAX_INCLUDE_DEPTH = 16;
constexpr int MAX_MACRO_DEPTH = 64;
constexpr uint64_t MAX_INCLUDED_BYTES = 64u << 20;  // each file at most MAX_SOURCE_BYTES
constexpr uint64_t MAX_LINES = 1u << 19;  // with includes and macros expanded; more than the RAM holds

struct SourceFile {
  std::string path;       // as errors name it
  std::string canonical;  // for finding cycles; empty when the name is no file
  std::string text;       // an included file's text
  std::string_view view;  // the text: `text`, or the caller's source for file 0
};

struct Macro {
  std::string name;  // as defined
  std::vector<std::string> params;
  int file = 0, line = 0;
  bool bad = false;                                    // its .macro line had errors
  // Views into the defining file's text, kept raw with their comments. Arguments are put in anew
  // at each invocation, and the line numbers let errors point at the body line.
  std::vector<std::pair<int, std::string_view>> body;  // line number and text
};

struct Expansion {
  std::string macro;
  std::string where;  // FILE:LINE:COL of the invocation
  int parent;         // the expansion the invocation stands in, or -1
};

// Where a line is being read: its file, and how deep in includes and macros.
struct Context {
  int file = 0;
  int include_depth = 0;
  int macro_depth = 0;
  int expansion = -1;
};

// Holds the state of one assembly. Parsing appends to statements_ and nodes_, and later passes
// work on those by index. Errors do not stop the passes: they are collected in errors_, and a
// faulty statement is marked bad, so that one run reports as many faults as it can.
class Assembler {
 public:
  Assembler(std::string_view source, uint32_t origin, std::string_view name)
      : source_(source), origin_(origin), name_(name) {}

  // The order matters. Unknown operations can be judged only when all macros have been read,
  // layout needs the names of all labels to tell a forward reference from an undefined one, and
  // encode needs the addresses layout assigns. A Result comes back even when there are errors.
  Result run() {
    SourceFile top;
    top.path = std::string(name_);
    std::error_code ec;
    // The name may be a mere label for text that came from elsewhere. Without a canonical path, an
    // include that leads back to this source is not recognised as a cycle by its first entry.
    if (std::filesystem::is_regular_file(top.path, ec))
      top.canonical = std::filesystem::weakly_canonical(top.path, ec).string();
    top.view = source_;
    files_.push_back(std::move(top));
    if (origin_ % 4 != 0)
      general_error("origin " + hex8(static_cast<uint32_t>(origin_)) + " is not a multiple of 4");
    parse_file(Context{});
    report_unknown_operations();
    collect_symbols();
    layout();
    Result r;
    r.words = encode();
    for (auto& [name, addr] : labels_) {
      r.symbols[name] = static_cast<uint32_t>(addr);
      r.labels[name] = static_cast<uint32_t>(addr);
    }
    // An .equ whose value could not be worked out is left out of the symbols.
    for (auto& [name, eq] : equs_)
      if (eq.done) r.symbols[name] = eq.value;
    // Starts at 1 because file 0 is the caller's own source.
    for (size_t i = 1; i < files_.size(); i++) r.includes.push_back(files_[i].path);
    r.lines = source_lines();
    r.origin = static_cast<uint32_t>(origin_);
    r.errors = error_text();
    return r;
  }

 private:
  // An .equ is evaluated on first use and then cached. busy is set while its expression is being
  // evaluated, which is how a definition that leads back to itself is noticed.
  struct Equ {
    int stmt;
    int expr;
    bool busy = false, done = false;
    uint32_t value = 0;
  };

  // ---- errors ----

  // FILE:LINE:COLUMN of byte `pos` of the statement's line.
  std::string where(const Statement& st, int pos) const {
    int len = static_cast<int>(st.text.size());
    // Clamping keeps the lookup inside cols, whose last valid index is the text length itself.
    pos = pos < 0 ? 0 : pos > len ? len : pos;
    int col = st.cols ? (*st.cols)[static_cast<size_t>(pos)] : pos + 1;
    return printable(files_[static_cast<size_t>(st.file)].path) + ":" + std::to_string(st.line) + ":" +
           std::to_string(col);
  }

  // An error at byte `pos` of the statement's line (its operation when -1),
  // followed by a note for each macro expansion it stands in.
  void error(const Statement& st, const std::string& msg, int pos = -1) {
    std::string text = where(st, pos < 0 ? st.pos : pos) + ": error: " + printable(msg) + "\n";
    std::vector<int> chain;
    // Walks outwards from the innermost expansion, so the notes start with the nearest invocation.
    for (int e = st.expansion; e >= 0; e = expansions_[static_cast<size_t>(e)].parent) chain.push_back(e);
    for (size_t k = 0; k < chain.size(); k++) {
      // Long chains show the first three and the last: with 10 expansions the notes cover entries
      // 0, 1, 2 and 9, and the last one says that 6 are not shown.
      if (k == 3 && chain.size() > 4) k = chain.size() - 1;  // a runaway recursion: its start is what matters
      const Expansion& x = expansions_[static_cast<size_t>(chain[k])];
      text += x.where + ": note: in expansion of macro " + x.macro;
      if (k == chain.size() - 1 && chain.size() > 4)
        text += " (" + std::to_string(chain.size() - 4) + " expansions between not shown)";
      text += "\n";
    }
    add_error(statement_order(st), std::move(text));
  }
  void error(int stmt, const std::string& msg, int pos = -1) {
    error(statements_[static_cast<size_t>(stmt)], msg, pos);
  }
  void general_error(const std::string& msg) { add_error(-1, printable(name_) + ": error: " + msg + "\n"); }

  // Control characters in what a message quotes are shown escaped, so each
  // error stays one line, and a long one is cut short.
  static std::string printable(const std::string& msg) {
    constexpr size_t MAX_MESSAGE = 300;  // a message may quote a line of any length
    std::string out;
    for (char c : msg) {
      // Tested before each character is added, so an escape of four characters may carry the text
      // slightly over the limit before the dots follow.
      if (out.size() >= MAX_MESSAGE) {
        out += "...";
        break;
      }
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7F) {
        out += c;
      } else {
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02X", u);
        out += buf;
      }
    }
    return out;
  }

  void add_error(int64_t order, std::string text) {
    // The location is part of the text, so the same message at two places counts as two errors. An
    // expression evaluated in both the layout and the encode pass reports its fault once.
    if (reported_.insert(text).second) errors_.emplace_back(order, std::move(text));  // an .equ reports once
  }

  // A statement's place in the program, for putting errors in order; one
  // not yet stored sorts where it is about to go.
  int64_t statement_order(const Statement& st) const {
    if (!statements_.empty() && &st >= &statements_.front() && &st <= &statements_.back())
      return &st - &statements_.front();
    return static_cast<int64_t>(statements_.size());
  }

  // The statement must be an element of statements_; for one still being built the subtraction has
  // no meaning.
  int index_of(const Statement& st) const { return static_cast<int>(&st - statements_.data()); }

  // Errors in program order, whichever pass found them.
  std::string error_text() {
    // The sort has to be stable so that several errors of one statement stay in the order they
    // were found. General errors carry order -1 and come first.
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string all;
    for (const auto& e : errors_) all += e.second;
    return all;
  }

  // ---- parsing ----

  // Splits at top-level commas, leaving quotes and parentheses whole.
  static std::vector<std::string_view> split_operands(std::string_view s, std::string* err) {
    // "a, (b,c), ','" gives three parts: a, (b,c) and ','. An empty input gives one empty part and
    // a trailing comma gives an empty last part; callers report those. The parts are views into s,
    // so their columns can be recovered.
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
    // Set only on an unclosed quote; err is otherwise left as it was. The parts are returned in
    // both cases.
    if (quote) *err = quote == '"' ? "unterminated string" : "unterminated character";
    parts.push_back(trim(s.substr(start)));
    return parts;
  }

  // A semicolon inside quotes is text, not a comment. The backslash skip matters for '\'' and
  // "\"", where the escaped quote must not be taken for the closing one.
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

  // The closing quote has to be the last character, since the operand was already trimmed. Text is
  // appended to *out as it is decoded, so after a failure *out may hold the beginning.
  static bool parse_string(std::string_view t, std::string* out, std::string* err) {
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') {
      *err = "expected a string in double quotes";
      return false;
    }
    for (size_t i = 1; i + 1 < t.size(); i++) {
      char c = t[i];
      if (c == '\\') {
        // A backslash just before the last quote escapes that quote, so in "a\" nothing closes the
        // string.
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

  // Leading "name:" labels of a comment-stripped, trimmed line: their
  // names, offsets and the rest of the line.
  static std::string_view skip_labels(std::string_view s, std::vector<std::string_view>* names) {
    // Each round takes one label, so "a: b: NOP" yields a, b and "NOP". Blanks are allowed before
    // the colon. A name without a colon is the operation, and the text is returned from there.
    for (;;) {
      size_t i = 0;
      if (s.empty() || !is_ident_start(s[0])) return s;
      while (i < s.size() && is_ident_char(s[i])) i++;
      size_t j = i;
      while (j < s.size() && is_space(s[j])) j++;
      if (j >= s.size() || s[j] != ':') return s;
      if (names) names->push_back(s.substr(0, i));
      s = trim(s.substr(j + 1));
    }
  }

  // The directive a line holds, upper case ("" when it holds none).
  static std::string directive_of(std::string_view raw) {
    // Labels are skipped so that ".endm" is recognised even behind one; parse_file can then report
    // the label instead of reading the rest of the file as macro body.
    std::string_view s = skip_labels(trim(strip_comment(raw)), nullptr);
    if (s.empty() || s[0] != '.') return "";
    size_t i = 1;
    while (i < s.size() && is_ident_char(s[i])) i++;
    return upper(s.substr(0, i));
  }

  // A statement that only carries a location, for errors about a line that
  // does not become a statement.
  Statement locator(const Context& ctx, int line_no, std::string_view text,
                    const std::vector<int>* cols) const {
    Statement st;
    st.file = ctx.file;
    st.line = line_no;
    st.expansion = ctx.expansion;
    st.text = text;
    st.cols = cols;
    std::string_view s = trim(text);
    // Points at the first character that is not blank, which becomes the default error column. It
    // works because trim returns a view into text.
    st.pos = static_cast<int>(s.data() - text.data());
    return st;
  }

  // Reads one file line by line, and is re-entered through include. While rec is empty, lines go
  // to parse_line, which fills rec on a .macro line; from then on lines are stored unparsed until
  // .endm.
  void parse_file(const Context& ctx) {
    const SourceFile& file = files_[static_cast<size_t>(ctx.file)];
    include_stack_.push_back(ctx.file);
    std::string_view text = file.view;
    std::optional<Macro> rec;  // the macro whose body is being read
    Statement rec_at;          // its .macro line
    int line_no = 0;
    size_t pos = 0;
    // The <= lets one last empty line through when the text ends in a newline. Without a final
    // newline, pos becomes size + 1 and the loop ends. An empty file thus counts as one blank
    // line.
    while (pos <= text.size() && !stop_) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      line_no++;
      std::string_view raw = text.substr(pos, end - pos);
      pos = end + 1;
      if (!rec) {
        parse_line(ctx, line_no, raw, nullptr, &rec);
        // Remembered here because a body without .endm is noticed only at the end of the file,
        // while the error belongs on the .macro line.
        if (rec) rec_at = locator(ctx, line_no, raw, nullptr);
        continue;
      }
      std::string d = directive_of(raw);
      if (d == ".ENDM") {
        std::vector<std::string_view> labels;
        skip_labels(trim(strip_comment(raw)), &labels);
        if (!labels.empty())
          error(locator(ctx, line_no, raw, nullptr), "a label cannot stand on an .endm line");
        // A macro with a faulty .macro line is dropped, but its body has still been read past.
        // Names are stored in upper case, so invocations may use any case.
        if (!rec->bad) macros_[upper(rec->name)] = std::move(*rec);
        rec.reset();
      } else if (d == ".MACRO") {
        error(locator(ctx, line_no, raw, nullptr),
              ".macro inside the definition of macro " + rec->name + ": definitions do not nest");
      } else {
        rec->body.emplace_back(line_no, raw);
      }
    }
    if (rec && !stop_) error(rec_at, "macro " + rec->name + " has no .endm before the end of " + file.path);
    include_stack_.pop_back();
  }

  // Expects upper case. begin_macro uses it too, so a name added here is also refused as a macro
  // name.
  static bool is_instruction(const std::string& m) {
    return op_number(m) || m == "LI" || m == "NOP" || m == "LDW" || m == "LDB" || m == "STW" || m == "STB" ||
           branch_name(m);
  }

  // Turns one line into at most one statement, or passes control to begin_macro, include or
  // expand. A line from a file comes with cols null and rec set; a line from a macro expansion has
  // it the other way round.
  void parse_line(const Context& ctx, int line_no, std::string_view raw, const std::vector<int>* cols,
                  std::optional<Macro>* rec) {
    Statement st = locator(ctx, line_no, raw, cols);
    // Counts lines as they are parsed, so a macro body counts again at each expansion. This bounds
    // macros that multiply by invoking each other several times, which the depth limit alone would
    // not.
    if (++lines_ > MAX_LINES) {
      error(st, "more than " + std::to_string(MAX_LINES) + " lines with includes and macros expanded");
      stop_ = true;
      return;
    }
    // Valid for parts that point into raw. For this reason the stripping, trimming and splitting
    // below work on views, not copies.
    auto offset = [&](std::string_view part) { return static_cast<int>(part.data() - raw.data()); };
    std::string_view s = trim(strip_comment(raw));
    std::vector<std::string_view> labels;
    s = skip_labels(s, &labels);
    for (std::string_view l : labels) {
      std::string name(l);
      if (register_number(name)) {
        error(st, "label " + name + " is a register name", offset(l));
        st.bad = true;
      } else {
        st.labels.push_back(name);
        st.label_pos.push_back(offset(l));
      }
    }
    if (s.empty()) {
      statements_.push_back(std::move(st));
      return;
    }
    st.pos = offset(s);
    size_t i = 0;
    if (s[0] == '.') i++;
    while (i < s.size() && is_ident_char(s[i])) i++;
    std::string word(s.substr(0, i));
    st.mnemonic = upper(word);
    if (st.mnemonic.empty() || st.mnemonic == ".") {
      error(st, "expected an operation, found '" + std::string(s) + "'");
      st.bad = true;
      statements_.push_back(std::move(st));
      return;
    }
    if (st.mnemonic[0] != '.' && i < s.size() && s[i] == '.') {
      size_t j = ++i;
      while (i < s.size() && is_ident_char(s[i])) i++;
      st.suffix = upper(s.substr(j, i - j));
      if (st.suffix.empty()) {
        error(st, "empty suffix after " + st.mnemonic, offset(s) + static_cast<int>(j));
        st.bad = true;
      }
    }
    // Requires a blank after the operation, so "LDW,R1" is an error at the comma and is not read
    // as LDW with operands.
    if (i < s.size() && !is_space(s[i])) {
      error(st, "unexpected '" + std::string(s.substr(i)) + "' after " + st.mnemonic,
            offset(s) + static_cast<int>(i));
      st.bad = true;
      statements_.push_back(std::move(st));
      return;
    }
    std::string_view rest = trim(s.substr(i));

    // What the front end does itself: macros and includes.
    if (st.mnemonic == ".MACRO") return begin_macro(st, rest, rec);
    if (st.mnemonic == ".ENDM") {
      error(st, ".endm without .macro");
      return;
    }
    // Macros are looked up as they stand at this line, so a macro must be defined above its use. A
    // name not found goes on to check_mnemonic.
    auto macro = macros_.find(st.mnemonic);
    if (st.mnemonic == ".INCLUDE" || macro != macros_.end()) {
      std::string mnemonic = std::move(st.mnemonic);
      // An empty mnemonic makes layout and encode give the line no words. Its labels still get the
      // address where the included or expanded text begins.
      st.mnemonic.clear();  // the line keeps its labels and encodes nothing itself
      if (!st.suffix.empty()) {
        error(st, "macro " + word + " takes no suffix");
        st.bad = true;
      }
      statements_.push_back(std::move(st));
      // An index is kept, not a reference, because the parsing that follows grows statements_ and
      // may move its elements.
      int at = static_cast<int>(statements_.size() - 1);
      if (statements_[static_cast<size_t>(at)].bad) return;
      if (mnemonic == ".INCLUDE") return include(ctx, at, rest);
      return expand(ctx, at, macro->second, rest);
    }

    if (!st.bad && !check_mnemonic(st)) st.bad = true;
    if (!rest.empty() && !st.bad) {
      std::string err;
      int err_pos = offset(rest);
      std::vector<std::string_view> parts = split_operands(rest, &err);
      for (std::string_view p : parts) {
        // One syntax error is reported for each line; operands after the first bad one are not
        // parsed.
        if (!err.empty()) break;
        Operand op;
        op.text = std::string(p);
        op.pos = offset(p);
        err_pos = op.pos;
        if (p.empty()) {
          err = "missing operand";
        } else if (p[0] == '"') {
          op.kind = Operand::Str;
          parse_string(p, &op.str, &err);
        } else if (std::optional<int> r = register_number(p)) {
          op.kind = Operand::Reg;
          op.reg = *r;
        } else {
          ExprParser parser(p, op.pos, nodes_);
          op.expr = parser.parse();
          if (op.expr < 0) {
            err = parser.error();
            err_pos = parser.error_pos();
          }
        }
        st.operands.push_back(std::move(op));
      }
      if (!err.empty()) {
        error(st, err, err_pos);
        st.bad = true;
      }
    }
    statements_.push_back(std::move(st));
  }

  static bool is_directive(const std::string& m) {
    return m == ".ORG" || m == ".ALIGN" || m == ".WORD" || m == ".SPACE" || m == ".ASCII" || m == ".ASCIZ" ||
           m == ".EQU";
  }

  // Called just before the statement is stored. An unknown word that does not start with a dot is
  // put aside under statements_.size(), the index the statement is about to take, so it must be
  // pushed next.
  bool check_mnemonic(const Statement& st) {
    const std::string& m = st.mnemonic;
    bool known = is_directive(m) || (m[0] != '.' && is_instruction(m));
    if (!known) {
      if (m[0] == '.')
        error(st, "unknown directive " + m);
      else
        unknown_.emplace_back(statements_.size(), m);  // a macro defined further down changes the message
      return false;
    }
    if (st.suffix.empty()) return true;
    if (!op_number(m)) {
      error(st, m + " takes no suffix");
      return false;
    }
    // These letters become the U and V bits, and their order does not matter. Whether a particular
    // operand allows them is decided in encode_statement.
    if (st.suffix != "U" && st.suffix != "V" && st.suffix != "UV" && st.suffix != "VU") {
      error(st, "unknown suffix ." + st.suffix + " (expected .U, .V or .UV)");
      return false;
    }
    return true;
  }

  // Runs after the whole program has been read, when macros_ is complete, and so can tell a
  // misspelt operation from a macro defined too late.
  void report_unknown_operations() {
    for (const auto& [stmt, name] : unknown_) {
      auto m = macros_.find(name);
      if (m == macros_.end())
        error(static_cast<int>(stmt), "unknown operation or macro " + name);
      else
        error(static_cast<int>(stmt), "macro " + m->second.name + " is used before its definition at " +
                                          files_[static_cast<size_t>(m->second.file)].path + ":" +
                                          std::to_string(m->second.line));
    }
  }

  // ---- macros ----

  // ".macro NAME P1, P2": the parameters separated by commas or blanks.
  void begin_macro(Statement& st, std::string_view rest, std::optional<Macro>* rec) {
    // An error marks the macro bad but still fills *rec, so that parse_file swallows the body up
    // to .endm. Otherwise each body line would be parsed as program text and bring errors of its
    // own.
    Macro m;
    m.file = st.file;
    m.line = st.line;
    if (!rec) {  // a definition can only come from a file's own lines
      error(st, ".macro inside a macro expansion: definitions do not nest");
      return;
    }
    if (!st.labels.empty()) {
      error(st, "a label cannot stand on a .macro line", st.label_pos[0]);
      m.bad = true;
    }
    std::vector<std::pair<std::string_view, int>> words;
    size_t i = 0;
    // Commas and blanks are equal separators, and runs of them count as one. The first word is the
    // macro's name and the rest are its parameters.
    while (i < rest.size()) {
      while (i < rest.size() && (is_space(rest[i]) || rest[i] == ',')) i++;
      size_t j = i;
      while (j < rest.size() && !is_space(rest[j]) && rest[j] != ',') j++;
      if (j > i)
        words.emplace_back(rest.substr(i, j - i), static_cast<int>(rest.data() + i - st.text.data()));
      i = j;
    }
    auto is_name = [](std::string_view w) {
      if (w.empty() || !is_ident_start(w[0])) return false;
      return std::all_of(w.begin(), w.end(), is_ident_char);
    };
    if (words.empty()) {
      error(st, ".macro needs a name");
      m.bad = true;
    } else {
      m.name = std::string(words[0].first);
      std::string key = upper(m.name);
      if (!is_name(m.name)) {
        error(st, "bad macro name " + m.name, words[0].second);
        m.bad = true;
      } else if (is_instruction(key) || register_number(key)) {
        error(st, "macro name " + m.name + " is an operation or a register", words[0].second);
        m.bad = true;
      } else if (auto old = macros_.find(key); old != macros_.end()) {
        error(st,
              "macro " + m.name + " is already defined at " +
                  files_[static_cast<size_t>(old->second.file)].path + ":" + std::to_string(old->second.line),
              words[0].second);
        m.bad = true;
      }
    }
    // Parameter names are compared as written, so "x" and "X" are two parameters.
    for (size_t k = 1; k < words.size(); k++) {
      std::string p(words[k].first);
      if (!is_name(p)) {
        error(st, "bad macro parameter " + p, words[k].second);
        m.bad = true;
      } else if (std::find(m.params.begin(), m.params.end(), p) != m.params.end()) {
        error(st, "macro parameter " + p + " given twice", words[k].second);
        m.bad = true;
      }
      m.params.push_back(std::move(p));
    }
    if (m.name.empty()) m.name = "?";
    *rec = std::move(m);
  }

  // A body line with the arguments, \@ and \() replaced; `cols` gets the
  // body's column of each byte written, with one more for the end.
  bool substitute(const Macro& m, const std::vector<std::string_view>& args, std::string_view body,
                  int serial, std::string* out, std::vector<int>* cols, std::string* err, int* err_pos) {
    // Quotes are tracked as the body itself has them. Quotes that arrive inside an argument are
    // copied and do not change the state.
    char quote = 0;
    // All the bytes of one replacement get the column of the backslash that produced it, so an
    // error inside an argument's text points at the parameter in the body.
    auto put = [&](std::string_view text, size_t at) {
      out->append(text);
      cols->insert(cols->end(), text.size(), static_cast<int>(at) + 1);
    };
    size_t i = 0;
    while (i < body.size()) {
      char c = body[i];
      // Comments are copied as they are, so a backslash word in one is not taken for an unknown
      // parameter.
      if (!quote && c == ';') {
        for (; i < body.size(); i++) put(body.substr(i, 1), i);
        break;
      }
      if (c == '\\' && i + 1 < body.size()) {
        char d = body[i + 1];
        // serial is the number of this expansion, so a body label such as loop\@ becomes loop0,
        // loop1 and so on, without clashing between invocations.
        if (d == '@') {
          put(std::to_string(serial), i);
          i += 2;
          continue;
        }
        // Writes nothing; it marks where a parameter name ends. With n given as A, "\n\()_end"
        // becomes A_end, while "\n_end" would ask for a parameter called n_end.
        if (d == '(' && i + 2 < body.size() && body[i + 2] == ')') {
          i += 3;
          continue;
        }
        // The longest name is tried as a parameter first, inside quotes as well. A parameter
        // called n therefore takes the place of the newline escape \n in that macro's strings.
        if (is_ident_start(d)) {
          size_t j = i + 1;
          while (j < body.size() && is_ident_char(body[j])) j++;
          std::string_view name = body.substr(i + 1, j - i - 1);
          auto p = std::find(m.params.begin(), m.params.end(), name);
          if (p != m.params.end()) {
            put(args[static_cast<size_t>(p - m.params.begin())], i);
            i = j;
            continue;
          }
          if (!quote) {  // in quotes it is an escape such as \n
            *err = "macro " + m.name + " has no parameter " + std::string(name);
            *err_pos = static_cast<int>(i);
            return false;
          }
        }
        // Copying both characters together keeps an escaped quote from ending the quoted state.
        if (quote) {
          put(body.substr(i, 2), i);
          i += 2;
          continue;
        }
      }
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      }
      put(body.substr(i, 1), i);
      i++;
    }
    cols->push_back(static_cast<int>(body.size()) + 1);
    return true;
  }

  // Parses the macro's body as if it stood here. Each line is substituted and handed to
  // parse_line, which may expand further macros or include files.
  void expand(const Context& ctx, int at, const Macro& m, std::string_view rest) {
    const Statement& call = statements_[static_cast<size_t>(at)];
    if (ctx.macro_depth >= MAX_MACRO_DEPTH) {
      error(call, "macros expanded more than " + std::to_string(MAX_MACRO_DEPTH) + " deep (does " + m.name +
                      " invoke itself?)");
      stop_ = true;  // a recursion that branches would report this at every leaf
      return;
    }
    std::vector<std::string_view> args;
    std::string err;
    // Splitting an empty text would give one empty part, so a call without arguments has to skip
    // it to count as zero.
    if (!rest.empty()) args = split_operands(rest, &err);
    if (!err.empty()) return error(call, err, static_cast<int>(rest.data() - call.text.data()));
    if (args.size() != m.params.size())
      return error(call, "macro " + m.name + " takes " + std::to_string(m.params.size()) + " argument" +
                             (m.params.size() == 1 ? "" : "s") + ", not " + std::to_string(args.size()));
    for (size_t k = 0; k < args.size(); k++)
      if (args[k].empty())
        return error(call, "argument " + std::to_string(k + 1) + " of macro " + m.name + " is empty",
                     static_cast<int>(args[k].data() - call.text.data()));
    // The index of the new entry serves three purposes: the number written for \@, the link from
    // each body line to its error notes, and the parent of expansions nested inside.
    int id = static_cast<int>(expansions_.size());
    expansions_.push_back(Expansion{m.name, where(call, call.pos), ctx.expansion});
    // The file becomes the one that defines the macro. Errors then name the body line, and a
    // relative .include in the body is resolved from the macro's file, not the caller's.
    Context inner{m.file, ctx.include_depth, ctx.macro_depth + 1, id};
    for (const auto& [line_no, body] : m.body) {
      if (stop_) return;
      std::string text;
      std::vector<int> cols;
      int err_pos = 0;
      if (!substitute(m, args, body, id, &text, &cols, &err, &err_pos)) {
        error(locator(inner, line_no, body, nullptr), err, err_pos);
        continue;
      }
      // Statements keep views and pointers into these two containers. Appending to a deque leaves
      // existing elements where they are; a vector would move them.
      texts_.push_back(std::move(text));
      colmaps_.push_back(std::move(cols));
      parse_line(inner, line_no, texts_.back(), &colmaps_.back(), nullptr);
    }
  }

  // ---- includes ----

  void include(const Context& ctx, int at, std::string_view rest) {
    const Statement& st = statements_[static_cast<size_t>(at)];
    std::string name, err;
    if (!parse_string(rest, &name, &err) || name.empty())
      return error(st, ".include needs a file name in double quotes");
    if (ctx.include_depth >= MAX_INCLUDE_DEPTH)
      return error(st, ".include nested more than " + std::to_string(MAX_INCLUDE_DEPTH) + " deep");
    namespace fs = std::filesystem;
    fs::path path(name);
    // A relative name is taken from the directory of the including file, not from the working
    // directory.
    if (path.is_relative()) path = fs::path(files_[static_cast<size_t>(ctx.file)].path).parent_path() / path;
    std::string shown = path.lexically_normal().string();
    std::error_code ec;
    // The canonical path makes different spellings of one file compare equal, for the cycle test
    // and for the cache of files already read. If it cannot be formed, a cleaned-up absolute path
    // stands in.
    std::string canonical = fs::weakly_canonical(path, ec).string();
    if (ec) canonical = fs::absolute(path, ec).lexically_normal().string();
    // Only files still open on the stack make a cycle. Including the same file twice in a row is
    // allowed and parses its lines again, so labels in it would then be reported as duplicates.
    for (size_t k = 0; k < include_stack_.size(); k++) {
      if (files_[static_cast<size_t>(include_stack_[k])].canonical != canonical) continue;
      std::string cycle;
      for (size_t j = k; j < include_stack_.size(); j++)
        cycle += files_[static_cast<size_t>(include_stack_[j])].path + " -> ";
      return error(st, "include cycle: " + cycle + shown);
    }
    int file;
    auto known = file_ids_.find(canonical);
    if (known != file_ids_.end()) {
      file = known->second;
    } else {
      SourceFile f;
      if (!read_source_file(path.string(), &f.text, &err))
        return error(st, "cannot read " + shown + ": " + err);
      // Counts each file once, when it is read; a repeated include reuses the stored text and
      // costs only against MAX_LINES.
      included_bytes_ += f.text.size();
      if (included_bytes_ > MAX_INCLUDED_BYTES)
        return error(st, "includes of more than " + std::to_string(MAX_INCLUDED_BYTES >> 20) + " MiB in all");
      f.path = shown;
      f.canonical = canonical;
      files_.push_back(std::move(f));
      // The view is taken after the move into files_, because moving a string may relocate its
      // characters. From then on the deque keeps it in place.
      files_.back().view = files_.back().text;
      file = static_cast<int>(files_.size() - 1);
      file_ids_[canonical] = file;
    }
    // Both depths are carried over, so includes and macros that call each other in turn are still
    // bounded. The expansion goes along too, for the notes on errors in the included file.
    parse_file(Context{file, ctx.include_depth + 1, ctx.macro_depth, ctx.expansion});
  }

  // ---- listing ----

  std::vector<SourceLine> source_lines() const {
    std::vector<SourceLine> lines;
    lines.reserve(statements_.size());
    for (const Statement& st : statements_) {
      SourceLine l;
      l.address = static_cast<uint32_t>(st.address);
      l.words = static_cast<uint32_t>(st.size / 4);
      // Marks lines whose words are padding, which listing shortens.
      l.fill = st.mnemonic == ".ORG" || st.mnemonic == ".ALIGN" || st.mnemonic == ".SPACE";
      l.labels = st.labels;
      l.file = files_[static_cast<size_t>(st.file)].path;
      l.line = st.line;
      l.text = std::string(trim(st.text));
      lines.push_back(std::move(l));
    }
    return lines;
  }

  // ---- symbols ----

  void collect_symbols() {
    for (size_t k = 0; k < statements_.size(); k++) {
      Statement& st = statements_[k];
      for (size_t i = 0; i < st.labels.size(); i++) {
        const std::string& name = st.labels[i];
        // all_labels_ holds names without addresses. In the layout pass this lets symbol tell a
        // label further down from a name that does not exist.
        if (all_labels_.count(name)) {
          error(st, "duplicate label " + name, st.label_pos[i]);
          st.bad = true;
        }
        all_labels_.insert(name);
      }
      if (st.bad || st.mnemonic != ".EQU") continue;
      // The name was parsed as an expression like any other operand, so it must have come out as a
      // lone symbol node.
      if (st.operands.size() != 2 || st.operands[0].kind != Operand::Expr ||
          nodes_[st.operands[0].expr].kind != Node::Sym || st.operands[1].kind != Operand::Expr) {
        error(st, ".equ needs a name and an expression");
        st.bad = true;
        continue;
      }
      const std::string& name = nodes_[st.operands[0].expr].name;
      if (equs_.count(name)) {
        error(st, "duplicate .equ " + name, st.operands[0].pos);
        st.bad = true;
        continue;
      }
      // Only records the definition. Evaluation waits for the first use, so an .equ may refer to
      // names defined below it.
      equs_[name] = Equ{static_cast<int>(k), st.operands[1].expr};
    }
    for (const auto& [name, eq] : equs_)
      if (all_labels_.count(name))
        error(eq.stmt, name + " is both a label and an .equ name",
              statements_[static_cast<size_t>(eq.stmt)].operands[0].pos);
  }

  // Evaluates node n. In the layout pass, labels further down are not yet
  // known and give an unknown value; in the encode pass every name must
  // resolve. Errors are reported on statement `stmt`, where the node stands,
  // and give an unknown value.
  Value eval(int n, int stmt, Pass pass, int64_t dot) {
    if (eval_depth_ >= 4000) {  // long .equ chains; the host stack is the limit
      error(stmt, "expressions nested too deeply", nodes_[static_cast<size_t>(n)].pos);
      return {};
    }
    eval_depth_++;
    Value v = eval_node(n, stmt, pass, dot);
    eval_depth_--;
    return v;
  }

  // Arithmetic is on unsigned 32-bit values and wraps: 0-1 gives 0xFFFFFFFF. Division and right
  // shift are unsigned as well, so -4/2 gives 0x7FFFFFFE.
  Value eval_node(int n, int stmt, Pass pass, int64_t dot) {
    const Node& node = nodes_[n];
    switch (node.kind) {
      case Node::Num:
        return {true, node.value};
      case Node::Dot:
        // -1 is what symbol passes for an .equ body. Its value is cached and shared by all users,
        // so it cannot depend on where one of them stands.
        if (dot < 0) {
          error(stmt, "'.' has no address inside .equ", node.pos);
          return {};
        }
        return {true, static_cast<uint32_t>(dot)};
      case Node::Sym:
        return symbol(node.name, stmt, node.pos, pass);
      case Node::Unary: {
        Value a = eval(node.lhs, stmt, pass, dot);
        if (!a.known) return a;
        if (node.op == '-') return {true, 0u - a.v};
        if (node.op == '~') return {true, ~a.v};
        return a;
      }
      case Node::Binary: {
        Value a = eval(node.lhs, stmt, pass, dot);
        Value b = eval(node.rhs, stmt, pass, dot);
        // Both sides have been evaluated by now, so errors in either one are reported in the same
        // run.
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
              error(stmt, "division by zero in expression", node.pos);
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
            // C++ leaves a 32-bit shift by 32 or more undefined, so such shifts are given the
            // result 0 here.
            return {true, y >= 32 ? 0 : x << y};
          case '>':
            return {true, y >= 32 ? 0 : x >> y};
        }
        return {};
      }
    }
    return {};
  }

  Value symbol(const std::string& name, int stmt, int pos, Pass pass) {
    // During layout labels_ holds just the labels placed so far, including those on the current
    // line. Labels are looked up before .equ names.
    auto l = labels_.find(name);
    if (l != labels_.end()) return {true, static_cast<uint32_t>(l->second)};
    auto e = equs_.find(name);
    if (e != equs_.end()) {
      Equ& eq = e->second;
      if (eq.done) return {true, eq.value};
      if (eq.busy) {
        error(stmt, ".equ " + name + " is defined in terms of itself", pos);
        return {};
      }
      eq.busy = true;
      // Errors are reported on the .equ's own statement, not on the one that uses it. For ".equ A,
      // B+1" and ".equ B, A", evaluating A enters B, which finds A still busy and reports it.
      Value v = eval(eq.expr, eq.stmt, pass, -1);
      eq.busy = false;
      // An unknown value is not cached: in the layout pass it may just mean a label further down,
      // and the encode pass will try again.
      if (v.known) {
        eq.done = true;
        eq.value = v.v;
      }
      return v;
    }
    if (pass == Pass::Layout && all_labels_.count(name)) return {};
    error(stmt, "undefined symbol " + name, pos);
    return {};
  }

  // A value the layout depends on: it must be known when its line is reached.
  Value layout_value(const Statement& st, const Operand& op) {
    if (op.kind != Operand::Expr) {
      error(st, st.mnemonic + " needs an expression", op.pos);
      return {};
    }
    // If eval added no error, the value is unknown merely because a label has no address yet, and
    // that has to be said here. .org, .align and .space cannot wait, as the addresses after them
    // depend on the value.
    size_t before = errors_.size();
    Value v = eval(op.expr, index_of(st), Pass::Layout, static_cast<int64_t>(st.address));
    if (!v.known && errors_.size() == before)
      error(st, st.mnemonic + " uses a label defined further down; its value must be known here", op.pos);
    return v;
  }

  // ---- layout ----

  void layout() {
    // Kept in 64 bits so that a sum past 0xFFFFFFFF is seen as such and does not wrap to a low
    // address.
    uint64_t addr = origin_;
    bool full = false;
    for (Statement& st : statements_) {
      st.address = addr;
      if (full) {
        st.bad = true;  // past the end nothing has an address to report against
        continue;
      }
      // Done before the size is worked out, so a line's own label can be used in its .space or
      // .align expression. A duplicate label keeps its first address.
      for (const std::string& name : st.labels)
        if (!labels_.count(name)) labels_[name] = addr;
      if (!st.bad && !st.mnemonic.empty()) st.size = statement_size(st);
      if (addr + st.size > (uint64_t{1} << 32)) {
        error(st, "program runs past address 0xFFFFFFFF");
        st.bad = full = true;
        st.size = 0;
        continue;
      }
      // The limit is on the distance from the origin, padding included, so a high origin alone
      // does not hit it. The size is cleared so that encode does not allocate the excess.
      if (addr + st.size - origin_ > MAX_BYTES) {
        error(st, "program larger than " + std::to_string(MAX_BYTES >> 20) + " MiB");
        st.bad = full = true;
        st.size = 0;
        continue;
      }
      addr += st.size;
    }
  }

  // Gives the bytes a statement occupies, a multiple of 4. It must agree with what
  // encode_statement emits, because encode cuts or pads each statement to this size. On error it
  // marks the statement bad and returns 0.
  uint64_t statement_size(Statement& st) {
    const std::string& m = st.mnemonic;
    if (m == "LI") return 8;
    if (m == ".EQU") return 0;
    if (m == ".WORD") return 4 * st.operands.size();
    if (m == ".ASCII" || m == ".ASCIZ") {
      if (st.operands.size() != 1 || st.operands[0].kind != Operand::Str) {
        error(st, m + " needs one string in double quotes");
        st.bad = true;
        return 0;
      }
      // .asciz counts its closing zero before rounding up: "ABC" takes 4 bytes, "ABCD" needs 5 and
      // takes 8, while .ascii "ABCD" takes 4.
      uint64_t n = st.operands[0].str.size() + (m == ".ASCIZ" ? 1 : 0);
      return (n + 3) / 4 * 4;
    }
    if (m == ".ORG" || m == ".ALIGN" || m == ".SPACE") {
      if (st.operands.size() != 1) {
        error(st, m + " needs one expression");
        st.bad = true;
        return 0;
      }
      Value v = layout_value(st, st.operands[0]);
      if (!v.known) {
        st.bad = true;
        return 0;
      }
      // Widened to 64 bits first, because adding 3 to a value near 0xFFFFFFFF would wrap in 32
      // bits and give a tiny size.
      if (m == ".SPACE") return (uint64_t{v.v} + 3) / 4 * 4;
      if (m == ".ORG") {
        if (v.v % 4 != 0) {
          error(st, ".org address " + hex8(v.v) + " is not a multiple of 4", st.operands[0].pos);
          st.bad = true;
          return 0;
        }
        if (v.v < st.address) {
          error(st,
                ".org " + hex8(v.v) + " lies before the current address " +
                    hex8(static_cast<uint32_t>(st.address)),
                st.operands[0].pos);
          st.bad = true;
          return 0;
        }
        return v.v - st.address;
      }
      // A power of two has a single bit set, so v & (v - 1) is 0: 8 & 7 is 0, but 12 & 11 is 8.
      // Zero would pass that test and needs its own.
      if (v.v == 0 || (v.v & (v.v - 1)) != 0) {
        error(st, ".align needs a power of two, not " + std::to_string(v.v), st.operands[0].pos);
        st.bad = true;
        return 0;
      }
      // Alignments of 1 and 2 are raised to 4 so that addresses stay on words. At 0x10C with
      // .align 16 the gap is (16 - 12) % 16 = 4; the outer % gives 0 for an address already
      // aligned.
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
    error(st, st.mnemonic + " needs " + std::to_string(n) + " operand" + (n == 1 ? "" : "s") + ", not " +
                  std::to_string(st.operands.size()));
    return false;
  }

  bool want_reg(const Statement& st, size_t i, int* r) {
    const Operand& op = st.operands[i];
    if (op.kind == Operand::Reg) {
      *r = op.reg;
      return true;
    }
    error(st, "bad register " + op.text, op.pos);
    return false;
  }

  // Evaluates in the encode pass, where a name that does not resolve is an error. An unknown
  // result stores 0 in *v and returns false; a wrong operand kind leaves *v as the caller set it.
  bool want_value(const Statement& st, size_t i, uint32_t* v) {
    const Operand& op = st.operands[i];
    if (op.kind != Operand::Expr) {
      error(st, "expected an expression, not " + op.text, op.pos);
      return false;
    }
    Value x = eval(op.expr, index_of(st), Pass::Encode, static_cast<int64_t>(st.address));
    *v = x.v;
    return x.known;
  }

  // The 16-bit immediate and v bit for an operand value.
  bool immediate(const Statement& st, const Operand& op, uint32_t value, bool force_v, uint32_t* bits) {
    // Values 0 to 0xFFFF go in as they are, with the v bit only if the suffix asked for it.
    if (value <= 0xFFFF) {
      *bits = value | (force_v ? VBIT : 0);
      return true;
    }
    // Small negative numbers have their upper half all ones, which the v bit stands for. So -5,
    // held as 0xFFFFFFFB, is stored as 0xFFFB with v set. What lies between the two ranges has no
    // 16-bit form.
    if (value >= 0xFFFF0000) {
      *bits = IR_IMM.put(value) | VBIT;
      return true;
    }
    error(st, "immediate " + hex(value) + " out of range (0 to 0xFFFF, or -0x10000 to -1)", op.pos);
    return false;
  }

  // Appends the words of one statement, or reports an error and appends nothing; encode then fills
  // the gap with zeros, so later addresses hold. Tries directives first, then NOP, LI, register
  // operations, memory access and branches.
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
      // LI always takes two words, even for small values, because layout has to know its size
      // before the value. For 0x12345678 the first word loads 0x1234 into the upper half and the
      // second ORs in 0x5678.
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
        // H and FLAGS are recognised in either case, and only when they are the whole operand. In
        // an expression such as H+0 the name is looked up as a symbol.
        std::string special = src.kind == Operand::Expr && nodes_[src.expr].kind == Node::Sym
                                  ? upper(nodes_[src.expr].name)
                                  : "";
        if (special == "H" || special == "FLAGS") {
          if (special == "H" && v) return error(st, "MOV from H takes no .V (MOV.UV reads FLAGS)");
          out.push_back(head | UBIT | (special == "FLAGS" ? VBIT : 0));
          return;
        }
        if (src.kind == Operand::Reg) {
          if (u) return error(st, "MOV.U takes an immediate, H or FLAGS, not a register", src.pos);
          out.push_back(head | uv | IR_C.put(static_cast<uint32_t>(src.reg)));
          return;
        }
        if (!want_value(st, 1, &x)) return;
        if (u) {
          if (x > 0xFFFF)
            return error(st, "MOV.U immediate " + hex(x) + " out of range (0 to 0xFFFF)", src.pos);
          out.push_back(head | QBIT | uv | x);
          return;
        }
        uint32_t im;
        if (immediate(st, src, x, v, &im)) out.push_back(head | QBIT | im);
        return;
      }
      if (!want_operands(st, 3) || !want_reg(st, 0, &a) || !want_reg(st, 1, &b)) return;
      uint32_t head = IR_A.put(static_cast<uint32_t>(a)) | IR_B.put(static_cast<uint32_t>(b)) | opf;
      if (st.operands[2].kind == Operand::Reg) {
        out.push_back(head | uv | IR_C.put(static_cast<uint32_t>(st.operands[2].reg)));
        return;
      }
      uint32_t im;
      if (want_value(st, 2, &x) && immediate(st, st.operands[2], x, v, &im))
        out.push_back(head | QBIT | (u ? UBIT : 0) | im);
      return;
    }
    for (size_t i = 0; i < mem_names.size(); i++) {
      if (m != mem_names[i]) continue;
      if (!want_operands(st, 3) || !want_reg(st, 0, &a) || !want_reg(st, 1, &b) || !want_value(st, 2, &x))
        return;
      // The offset is a signed 20-bit number held in 32 bits, so the invalid values are those in
      // the middle: -4 is 0xFFFFFFFC and passes, 0x80000 does not.
      if (x > 0x7FFFF && x < 0xFFF80000)
        return error(st, "offset " + hex(x) + " out of range (-0x80000 to 0x7FFFF)", st.operands[2].pos);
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
    if (x % 4 != 0)
      return error(st, "branch target " + hex8(x) + " is not a multiple of 4", st.operands[0].pos);
    // The displacement counts words from the instruction after the branch. From 0x100 to 0x108 it
    // is 66 - 64 - 1 = 1, and a branch to itself gives -1. The signed 64-bit type keeps backward
    // distances negative.
    int64_t off = static_cast<int64_t>(x / 4) - static_cast<int64_t>(st.address / 4) - 1;
    if (off < -0x800000 || off > 0x7FFFFF)
      return error(st,
                   "branch to " + hex8(x) + " out of range (" + std::to_string(off) + " words, at most 2^23)",
                   st.operands[0].pos);
    c = static_cast<int>(off);
    out.push_back(head | UBIT | IR_DISP.put(static_cast<uint32_t>(c)));
  }

  void encode_directive(const Statement& st, std::vector<uint32_t>& out) {
    const std::string& m = st.mnemonic;
    if (m == ".WORD") {
      if (st.operands.empty()) return error(st, ".word needs at least one expression");
      for (size_t i = 0; i < st.operands.size(); i++) {
        uint32_t x = 0;
        // The result is ignored on purpose: after an error x is 0 and is still pushed, so the
        // later words of the line keep their places.
        want_value(st, i, &x);
        out.push_back(x);
      }
    } else if (m == ".ASCII" || m == ".ASCIZ") {
      // layout has already made sure of the single string operand; a line without it is bad and
      // does not get here. Bytes fill each word from its low end, so "ABC" becomes 0x00434241.
      const std::string& s = st.operands[0].str;
      size_t base = out.size();
      out.resize(base + st.size / 4, 0);
      for (size_t i = 0; i < s.size(); i++)
        out[base + i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * (i % 4));
    } else if (m == ".EQU") {
      symbol(nodes_[st.operands[0].expr].name, index_of(st), st.operands[0].pos,
             Pass::Encode);  // reports its faults even when unused
    }
    // .org, .align and .space are zeros: the caller pads.
  }

  std::string_view source_;
  // 64 bits wide, so that address sums starting from it do not wrap.
  uint64_t origin_;
  std::string name_;
  std::deque<SourceFile> files_;  // file 0 is the source; a deque keeps references to them valid
  std::map<std::string, int> file_ids_;
  // Files being read at this moment, outermost first; parse_file pushes and pops.
  std::vector<int> include_stack_;
  std::map<std::string, Macro> macros_;  // by upper-case name
  std::vector<Expansion> expansions_;
  std::deque<std::string> texts_;  // expanded lines, which statements point into
  std::deque<std::vector<int>> colmaps_;
  // Words that matched neither an operation nor a macro when they were read, kept until
  // report_unknown_operations.
  std::vector<std::pair<size_t, std::string>> unknown_;  // statement, operation
  uint64_t lines_ = 0;
  uint64_t included_bytes_ = 0;
  bool stop_ = false;
  // The expression trees of all statements. It does not grow after parsing, so eval_node may hold
  // a reference to a node while it recurses.
  std::vector<Node> nodes_;
  std::vector<Statement> statements_;
  // Filled during layout, in program order; a label counts as known once it is in here.
  std::map<std::string, uint64_t> labels_;
  std::set<std::string> all_labels_;
  std::map<std::string, Equ> equs_;
  std::vector<std::pair<int64_t, std::string>> errors_;
  std::set<std::string> reported_;
  int eval_depth_ = 0;
};

}  // namespace

// Does not throw for errors in the source: they come back as text in the Result, which may hold
// words as well.
Result assemble(std::string_view source, uint32_t origin, std::string_view name) {
  return Assembler(source, origin, name).run();
}

std::vector<uint32_t> assemble_or_throw(std::string_view source, uint32_t origin, std::string_view name) {
  Result r = assemble(source, origin, name);
  if (!r.ok()) throw std::runtime_error(r.errors);
  return r.words;
}

// Reads the whole file into *text, or returns false with the reason in *error. After a failed read
// *text may be empty or hold part of the file.
bool read_source_file(const std::string& path, std::string* text, std::string* error) {
  auto fail = [&](const char* why) {
    *error = why;
    return false;
  };
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer, and O_NOCTTY keeps
  // a terminal from becoming the controlling one. The type test below then turns such files away.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(strerror(errno));
  struct stat st;
  const char* why = nullptr;
  // Asks about the open descriptor, not the path, so the test applies to the very file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0)
    why = strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = strerror(EISDIR);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  text->clear();
  char buf[65536];
  while (!why) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = strerror(errno);
    if (n <= 0) break;
    // Tested while reading, not from the size fstat gave, so a file that grows meanwhile is still
    // bounded. The message spells the limit out and has to change with MAX_SOURCE_BYTES.
    if (text->size() + static_cast<size_t>(n) > MAX_SOURCE_BYTES)
      why = "larger than 16 MiB";
    else
      text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return why ? fail(why) : true;
}

// Tells whether path names the source or one of its includes, and which, so that a caller can
// avoid writing output over its input. A path that does not exist yet gives an empty string.
std::string source_file_at(const std::string& path, const std::string& source, const Result& r) {
  struct stat out;
  if (stat(path.c_str(), &out) != 0) return "";
  // Device and inode are compared, not names, so symbolic links, hard links and other spellings of
  // the path are recognised.
  auto same = [&](const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
  };
  if (same(source)) return source;
  for (const std::string& file : r.includes)
    if (same(file)) return file;
  return "";
}

// Prints one row for each word: address, word, pending labels, disassembly and, on a line's first
// word, its source. Lines that hold no words add no rows, but their labels carry over to the next
// row.
std::string listing(const Result& r) {
  std::string out;
  std::vector<std::string> labels;  // labels on lines without words name the next word
  auto row = [&](uint32_t address, uint32_t word, const std::string& label, const std::string& source) {
    char head[32];
    snprintf(head, sizeof head, "%08X  %08X  ", address, word);
    std::string line = head + label;
    // Pads to column 36, or by one blank when the label is longer, so the disassembly stays in
    // line where it can. The source comment does the same at column 68.
    line.resize(std::max<size_t>(line.size() + 1, 36), ' ');
    line += disassemble(word, address);
    if (!source.empty()) {
      line.resize(std::max<size_t>(line.size() + 1, 68), ' ');
      line += "; " + source;
    }
    out += line + "\n";
  };
  for (const SourceLine& l : r.lines) {
    labels.insert(labels.end(), l.labels.begin(), l.labels.end());
    if (l.words == 0) continue;
    // Turns an address into an index in words: 0x108 with origin 0x100 gives 2.
    size_t first = (l.address - r.origin) / 4;
    if (first + l.words > r.words.size()) break;
    std::string label;
    for (const std::string& name : labels) label += (label.empty() ? "" : " ") + name + ":";
    labels.clear();
    std::string source = l.file + ":" + std::to_string(l.line) + ": " + l.text;
    for (uint32_t k = 0; k < l.words; k++) {
      uint32_t address = l.address + 4 * k;
      // Padding of more than two words shows its first word and then one summary row. For 10 words
      // that row says 9 more zero words; two words are printed in full, as a summary would save
      // nothing.
      if (l.fill && k == 1 && l.words > 2) {
        char gap[96];
        snprintf(gap, sizeof gap, "%08X  ...       %u more zero words\n", address, l.words - 1);
        out += gap;
        break;
      }
      row(address, r.words[first + k], k == 0 ? label : "", k == 0 ? source : "");
    }
  }
  return out;
}

// ---- disassembler: the machine's own ----------------------------------

std::string disassemble(uint32_t word, uint32_t address) { return risc_disassemble(word, address); }

// ---- boot images -------------------------------------------------------

std::vector<uint32_t> boot_program(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> p = words;
  // Guarantees that words 0 to 7 exist, so the assignment to word 4 stays in bounds.
  if (p.size() < 8) p.resize(8, 0);
  // Word 4 receives the program's length in bytes after padding: a program of 3 words is padded to
  // 8 and stores 32.
  p[4] = static_cast<uint32_t>(p.size() * 4);
  return p;
}

// Returns an empty string when the layout is fine. Words 3, 4 and 6 must be zero, because a value
// placed there would be overwritten; words beyond a short program are not looked at.
std::string check_boot_layout(const std::vector<uint32_t>& words) {
  for (size_t i : {3, 4, 6})
    if (i < words.size() && words[i] != 0)
      return "word " + std::to_string(i) + " (byte " + std::to_string(4 * i) + ") holds " + hex8(words[i]) +
             ", but the boot ROM and the image builder write there; start the program with a branch over "
             "words 1 to 7";
  return "";
}

// Builds the image for the Partition kind: the magic number at byte 0 and the program at
// PARTITION_PROGRAM_OFFSET. Another kind gives an empty vector; write_boot_image lays that one out
// itself.
std::vector<uint8_t> make_boot_image(const std::vector<uint32_t>& words, ImageKind kind) {
  if (kind != ImageKind::Partition) return {};
  std::vector<uint32_t> p = boot_program(words);
  uint64_t bytes = PARTITION_PROGRAM_OFFSET + p.size() * 4;
  // Rounds up to whole 512-byte blocks, with the rest zero: 520 bytes become 1024, and 512 stay
  // 512.
  std::vector<uint8_t> image((bytes + 511) / 512 * 512, 0);
  for (int i = 0; i < 4; i++) image[i] = static_cast<uint8_t>(PARTITION_MAGIC >> (8 * i));
  // Writes the low byte first by shifting, so the image is the same whatever the byte order of the
  // host.
  for (size_t k = 0; k < p.size(); k++)
    for (int i = 0; i < 4; i++)
      image[PARTITION_PROGRAM_OFFSET + 4 * k + i] = static_cast<uint8_t>(p[k] >> (8 * i));
  return image;
}

// Creates or overwrites the file at path and, if size is larger than the image, extends it to that
// size; a smaller size has no effect. error may be null.
bool write_boot_image(const std::string& path, const std::vector<uint32_t>& words, ImageKind kind,
                      uint64_t size, std::string* error) {
  auto fail = [&](const std::string& msg) {
    if (error) *error = msg;
    return false;
  };
  // Comes before the file is opened, since opening it truncates it: a program with a wrong layout
  // leaves an existing image untouched.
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
  // fclose is called whether or not the writing worked, hence its place on the left of &&. Its
  // result counts because buffered data may reach the disk only then.
  ok = (fclose(f) == 0) && ok;
  if (!ok) return fail("cannot write " + path + ": " + strerror(saved ? saved : errno));
  // Must follow the close, so that the buffered bytes are in the file before its length is changed
  // by path.
  if (size > at + bytes.size()) {
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    if (ec) return fail("cannot extend " + path + " to " + std::to_string(size) + " bytes: " + ec.message());
  }
  return true;
}

}  // namespace rasm
