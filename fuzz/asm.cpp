// The assembler on random sources: the input is split at its first NUL into
// a program and a file it may include as "inc.s" (the program itself is
// "main.s", so it may include itself). Whatever the text, it reports each
// error in the form FILE:LINE:COLUMN: error: MESSAGE, lays out no more words
// than its limit, and lists what it laid out.
#include "asm.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "fuzz-input.h"

namespace {

std::string dir;

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = scratch_dir("fuzz-asm");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string main = all.substr(0, nul);
  std::string inc = nul == std::string::npos ? "" : all.substr(nul + 1);
  write(dir + "/main.s", main);
  write(dir + "/inc.s", inc);
  rasm::Result r = rasm::assemble(main, 0, dir + "/main.s");
  static const std::regex line("^(.+:[0-9]+:[0-9]+: (error|note): .*|.+: error: .*)$");
  size_t pos = 0;
  while (pos < r.errors.size()) {
    size_t end = r.errors.find('\n', pos);
    fuzz_check(end != std::string::npos, "an error without its newline");
    std::string one = r.errors.substr(pos, end - pos);
    fuzz_check(std::regex_match(one, line), "an error line not in the FILE:LINE:COLUMN form");
    pos = end + 1;
  }
  fuzz_check(r.words.size() <= (64u << 20) / 4, "more words than the program may hold");
  if (r.ok()) rasm::listing(r);
  return 0;
}
