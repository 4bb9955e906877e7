// risc-mkimage: assembles a boot program at origin 0 and writes an SD-card image.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "asm.h"

namespace {

int usage() {
  fputs("usage: risc-mkimage [--whole-card] [--size BYTES] SOURCE.s OUT.img\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  rasm::ImageKind kind = rasm::ImageKind::Partition;
  uint64_t size = 0;
  std::string source, out;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--whole-card") {
      kind = rasm::ImageKind::WholeCard;
    } else if (arg == "--size" && i + 1 < argc) {
      const char* s = argv[++i];
      char* end = nullptr;
      errno = 0;
      unsigned long long v = strtoull(s, &end, 0);
      if (errno || end == s || *end || s[0] == '-') {
        fprintf(stderr, "risc-mkimage: bad size %s\n", s);
        return 1;
      }
      size = v;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage();
    } else if (source.empty()) {
      source = arg;
    } else if (out.empty()) {
      out = arg;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    fprintf(stderr, "risc-mkimage: cannot read %s: %s\n", source.c_str(), strerror(errno));
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  rasm::Result r = rasm::assemble(text.str(), 0);
  if (!r.ok()) {
    size_t pos = 0;
    while (pos < r.errors.size()) {
      size_t end = r.errors.find('\n', pos);
      if (end == std::string::npos) end = r.errors.size();
      fprintf(stderr, "%s: %s\n", source.c_str(), r.errors.substr(pos, end - pos).c_str());
      pos = end + 1;
    }
    return 1;
  }
  std::string error;
  if (!rasm::write_boot_image(out, r.words, kind, size, &error)) {
    fprintf(stderr, "risc-mkimage: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
