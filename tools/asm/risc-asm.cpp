// risc-asm: assembles a guest program into little-endian words, a listing
// and a symbol file.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "asm.h"
#include "session-options.h"
#include "symbols.h"
#include "version.h"
#include "write-output.h"

namespace {

// The value is the failing exit status, so main can end with "return usage()". The text goes to
// standard error, while help() prints to standard output and main then returns 0.
int usage() {
  fputs("usage: risc-asm [-o OUT] [--origin ADDR] [--list] [--symbols FILE] SOURCE\n", stderr);
  return 1;
}

constexpr HelpLine option_help[] = {
    {"-o OUT", "Write the words to OUT"},
    {"--origin ADDR", "The byte address of the first word (default 0; 0x for hex)"},
    {"--list", "Print each word's address, value, label, disassembly and source line"},
    {"--symbols FILE", "Write each label's address and name to FILE"},
    {"--help, -h", "Show this help and exit"},
    {"--version", "Show the version and exit"},
};

void help() {
  printf(
      "Usage: risc-asm [-o OUT] [--origin ADDR] [--list] [--symbols FILE] SOURCE\n"
      "\n"
      "Assembles the guest program SOURCE into little-endian words, written to\n"
      "OUT (by default SOURCE with its extension replaced by .bin). Errors go to\n"
      "standard error as FILE:LINE:COLUMN: error: MESSAGE.\n"
      "\n"
      "Options:\n"
      "%s",
      help_columns(option_help).c_str());
}

// Takes the whole of s as one number, in the base its prefix gives: "0x10" is 16, "16" is 16 and
// "010" is octal 8. On failure *out keeps its old value.
bool parse_address(const char* s, uint32_t* out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 0);
  // errno catches values too big for 64 bits, end == s a text without digits, and *end trailing
  // characters as in "12k". strtoull accepts a minus sign and negates the value, hence the test of
  // the first character.
  if (errno || end == s || *end || v > 0xFFFFFFFFull || s[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A pass of its own, so that help and version are answered before any other argument is judged
  // or any file is touched.
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help();
      return 0;
    }
    if (arg == "--version") {
      printf("risc-asm %s\n", risc_version());
      return 0;
    }
  }
  std::string out, source, symbols;
  uint32_t origin = 0;
  bool list = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // An option that needs a value but stands last fails the i + 1 test and falls through to the
    // '-' branch below, which prints the usage.
    if (arg == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--origin" && i + 1 < argc) {
      if (!parse_address(argv[++i], &origin)) {
        fprintf(stderr, "risc-asm: bad origin %s\n", argv[i]);
        return 1;
      }
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--symbols" && i + 1 < argc) {
      symbols = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage();
    } else if (source.empty()) {
      source = arg;
    } else {
      return usage();
    }
  }
  if (source.empty()) return usage();
  std::string text, error;
  if (!rasm::read_source_file(source, &text, &error)) {
    fprintf(stderr, "risc-asm: cannot read %s: %s\n", source.c_str(), error.c_str());
    return 1;
  }
  rasm::Result r = rasm::assemble(text, origin, source);
  if (!r.ok()) {
    fputs(r.errors.c_str(), stderr);
    return 1;
  }
  if (list) fputs(rasm::listing(r).c_str(), stdout);
  // With --list alone nothing is written by default. The dot must come after the last slash to
  // count as an extension: "dir/prog.s" gives "dir/prog.bin", but "a.b/prog" gives "a.b/prog.bin".
  if (out.empty() && !list) {
    size_t slash = source.find_last_of('/');
    size_t dot = source.find_last_of('.');
    out = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? source.substr(0, dot)
                                                                                   : source) +
          ".bin";
  }
  // Outputs are built in memory first, so both paths are checked against the sources before either
  // is written.
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  if (!out.empty()) {
    std::string bytes;
    bytes.reserve(r.words.size() * 4);
    // Low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
    for (uint32_t w : r.words)
      for (int i = 0; i < 4; i++) bytes.push_back(static_cast<char>(w >> (8 * i)));
    files.emplace_back(out, std::move(bytes));
  }
  if (!symbols.empty()) {
    std::vector<Symbol> list_of;
    // r.labels rather than r.symbols, which would bring in .equ names that are not addresses.
    for (const auto& [name, address] : r.labels) list_of.push_back({address, name});
    files.emplace_back(symbols, format_symbols(std::move(list_of)));
  }
  for (const auto& [path, bytes] : files) {
    std::string used = rasm::source_file_at(path, source, r);
    if (!used.empty()) {
      fprintf(stderr, "risc-asm: refusing to write %s over the source file %s\n", path.c_str(), used.c_str());
      return 1;
    }
  }
  // Files are written in order, so when the symbol file fails the words have already been written.
  for (const auto& [path, bytes] : files) {
    if (!write_output(path, bytes, &error)) {
      fprintf(stderr, "risc-asm: cannot write %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
  }
  return 0;
}
