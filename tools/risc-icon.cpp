// risc-icon DIR: writes the icon as DIR/NxN/apps/risc.png for the sizes a
// desktop's icon theme looks up, each a whole multiple of the icon's grid.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "icon.h"
#include "screenshot.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: risc-icon DIR\n", stderr);
    return 1;
  }
  for (int scale : {1, 2, 4, 8}) {
    const int side = ICON_GRID * scale;
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / size / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      fprintf(stderr, "risc-icon: can't make %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    std::vector<uint32_t> pixels = icon_pixels(scale);
    std::string error;
    if (!png_write_argb((dir / "risc.png").string(), pixels.data(), side, side, &error)) {
      fprintf(stderr, "risc-icon: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
