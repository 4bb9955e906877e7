// risc-asm: assembles a guest program into little-endian words or a listing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "asm.h"
#include "session-options.h"
#include "version.h"

namespace {

// Returns the exit status 1, so a caller can print the text and leave main in one statement.
int usage() {
  fputs("usage: risc-asm [-o OUT] [--origin ADDR] [--list] SOURCE\n", stderr);
  return 1;
}

constexpr HelpLine option_help[] = {
    {"-o OUT", "Write the words to OUT"},
    {"--origin ADDR", "The byte address of the first word (default 0; 0x for hex)"},
    {"--list", "Print each word's address, value and disassembly"},
    {"--help, -h", "Show this help and exit"},
    {"--version", "Show the version and exit"},
};

void help() {
  printf(
      "Usage: risc-asm [-o OUT] [--origin ADDR] [--list] SOURCE\n"
      "\n"
      "Assembles the guest program SOURCE into little-endian words, written to\n"
      "OUT (by default SOURCE with its extension replaced by .bin).\n"
      "\n"
      "Options:\n"
      "%s",
      help_columns(option_help).c_str());
}

// An empty file counts as read: inserting its empty buffer sets the fail bit on s only, while the
// result depends on in, and the text becomes an empty string.
bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return !in.bad();
}

// Base 0 takes decimal, 0x hex and, with a leading 0, octal, so "010" is 8. errno is cleared first
// because strtoull sets it on overflow but doesn't reset it on success. The end checks refuse an
// empty string and trailing text such as "12k"; *out changes only on success.
bool parse_address(const char* s, uint32_t* out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 0);
  if (errno || end == s || *end || v > 0xFFFFFFFFull || s[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Prefixes each "line N: ..." error with the file name.
void print_errors(const std::string& path, const std::string& errors) {
  size_t pos = 0;
  while (pos < errors.size()) {
    size_t end = errors.find('\n', pos);
    if (end == std::string::npos) end = errors.size();
    fprintf(stderr, "%s: %s\n", path.c_str(), errors.substr(pos, end - pos).c_str());
    pos = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Looks for help and version before parsing anything, so they win even when another argument is
  // wrong.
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
  std::string out, source;
  uint32_t origin = 0;
  bool list = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // An option that lacks its value as the last argument fails this test and falls through to the
    // usage branch.
    if (arg == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--origin" && i + 1 < argc) {
      if (!parse_address(argv[++i], &origin)) {
        fprintf(stderr, "risc-asm: bad origin %s\n", argv[i]);
        return 1;
      }
    } else if (arg == "--list") {
      list = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage();
    } else if (source.empty()) {
      source = arg;
    } else {
      return usage();
    }
  }
  if (source.empty()) return usage();
  std::string text;
  if (!read_file(source, &text)) {
    fprintf(stderr, "risc-asm: cannot read %s: %s\n", source.c_str(), strerror(errno));
    return 1;
  }
  rasm::Result r = rasm::assemble(text, origin);
  if (!r.ok()) {
    print_errors(source, r.errors);
    return 1;
  }
  if (list) {
    // The address wraps at 32 bits, and disassemble needs it to print branch targets as absolute
    // addresses.
    for (size_t i = 0; i < r.words.size(); i++) {
      uint32_t address = origin + static_cast<uint32_t>(4 * i);
      printf("%08X  %08X  %s\n", address, r.words[i], rasm::disassemble(r.words[i], address).c_str());
    }
    // With --list, the binary is written only when -o was given too.
    if (out.empty()) return 0;
  }
  if (out.empty()) {
    // A dot counts as an extension only after the last slash: "a/b.s" gives "a/b.bin", but
    // "v1.2/prog" gives "v1.2/prog.bin".
    size_t slash = source.find_last_of('/');
    size_t dot = source.find_last_of('.');
    out = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? source.substr(0, dot)
                                                                                   : source) +
          ".bin";
  }
  std::string bytes;
  bytes.reserve(r.words.size() * 4);
  // Shifting out the low byte first fixes the byte order whatever the host: 0x12345678 becomes 78
  // 56 34 12.
  for (uint32_t w : r.words)
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<char>(w >> (8 * i)));
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a late write error shows up in f, as does a
  // failed open.
  f.close();
  if (!f) {
    fprintf(stderr, "risc-asm: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
