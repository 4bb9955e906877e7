// Assembles the demo guest from its source files, in the order given, and
// writes it as a partition boot image.
//
//     demo-image OUT.img demo.s font.s
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "asm.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: demo-image OUT.img SOURCE.s...\n");
    return 1;
  }
  std::string source;
  std::vector<std::pair<int, const char *>> starts;  // first line of each file in `source`
  int lines = 0;
  for (int i = 2; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      fprintf(stderr, "demo-image: can't read %s\n", argv[i]);
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string file = text.str();
    starts.emplace_back(lines + 1, argv[i]);
    source += file;
    source += '\n';
    lines += int(std::count(file.begin(), file.end(), '\n')) + 1;
  }
  rasm::Result r = rasm::assemble(source, 0);
  if (!r.ok()) {
    // "line N: message" becomes "FILE:M: message", counted within each file.
    std::istringstream errors(r.errors);
    for (std::string e; std::getline(errors, e);) {
      int n = 0, used = 0;
      if (sscanf(e.c_str(), "line %d:%n", &n, &used) == 1 && used > 0) {
        auto file = starts.front();
        for (auto &s : starts)
          if (s.first <= n) file = s;
        fprintf(stderr, "%s:%d:%s\n", file.second, n - file.first + 1, e.c_str() + used);
      } else {
        fprintf(stderr, "%s\n", e.c_str());
      }
    }
    return 1;
  }
  std::string error;
  if (!rasm::write_boot_image(argv[1], r.words, rasm::ImageKind::Partition, 0, &error)) {
    fprintf(stderr, "demo-image: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
