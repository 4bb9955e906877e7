// Assembles the demo guest from its source files, in the order given, and
// writes it as a partition boot image.
//
//     demo-image OUT.img demo.s font.s
#include <cstdio>
#include <string>

#include "asm.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: demo-image OUT.img SOURCE.s...\n");
    return 1;
  }
  // The files as includes of one source, so errors name the file and line.
  std::string source;
  for (int i = 2; i < argc; i++) {
    source += ".include \"";
    for (const char *c = argv[i]; *c; c++) {
      if (*c == '"' || *c == '\\') source += '\\';
      source += *c;
    }
    source += "\"\n";
  }
  rasm::Result r = rasm::assemble(source, 0, "demo-image");
  if (!r.ok()) {
    fputs(r.errors.c_str(), stderr);
    return 1;
  }
  std::string error;
  if (!rasm::write_boot_image(argv[1], r.words, rasm::ImageKind::Partition, 0, &error)) {
    fprintf(stderr, "demo-image: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
