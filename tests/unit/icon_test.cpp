// The scalable icon and the pixel icon are the same drawing: the SVG's
// rectangles, painted in order on the grid, give ICON_ROWS cell for cell.
#include "icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "test-support.h"

namespace {

uint32_t parse_fill(const std::string &hex) {
  return 0xFF000000 | uint32_t(std::stoul(hex.substr(1), nullptr, 16));
}

TEST(Icon, TheSvgPaintsTheGrid) {
  const std::string svg = support::read_file(std::string(RISC_SOURCE_DIR) + "/docs/icon/risc.svg");
  ASSERT_FALSE(svg.empty());
  EXPECT_NE(svg.find("viewBox=\"0 0 32 32\""), std::string::npos);

  std::array<std::array<uint32_t, ICON_GRID>, ICON_GRID> painted{};
  // The SVG is written in three forms only: <g fill="#RRGGBB">, </g> and
  // <rect x= y= width= height= [fill=]/>; every other tag is passed over.
  auto attribute = [](const std::string &tag, const char *name) -> std::string {
    const std::string key = std::string(" ") + name + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return tag.substr(at, tag.find('"', at) - at);
  };
  uint32_t group_fill = 0;
  int rects = 0;
  for (size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
    const std::string tag = svg.substr(at, svg.find('>', at) + 1 - at);
    if (tag.rfind("<g ", 0) == 0) {
      group_fill = parse_fill(attribute(tag, "fill"));
    } else if (tag == "</g>") {
      group_fill = 0;
    } else if (tag.rfind("<rect ", 0) == 0) {
      const std::string own = attribute(tag, "fill");
      uint32_t fill = own.empty() ? group_fill : parse_fill(own);
      ASSERT_NE(fill, 0u) << "a rectangle without a colour: " << tag;
      int x = std::stoi(attribute(tag, "x")), y = std::stoi(attribute(tag, "y"));
      int w = std::stoi(attribute(tag, "width")), h = std::stoi(attribute(tag, "height"));
      ASSERT_TRUE(x >= 0 && y >= 0 && x + w <= ICON_GRID && y + h <= ICON_GRID) << tag;
      for (int yy = y; yy < y + h; yy++)
        for (int xx = x; xx < x + w; xx++) painted[yy][xx] = fill;
      rects++;
    }
  }
  size_t written = 0;
  for (size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1)) written++;
  EXPECT_EQ(size_t(rects), written) << "a rectangle in a form this test does not read";

  for (int y = 0; y < ICON_GRID; y++)
    for (int x = 0; x < ICON_GRID; x++)
      EXPECT_EQ(painted[y][x], icon_color(ICON_ROWS[y][x]))
          << "cell (" << x << ", " << y << ") '" << ICON_ROWS[y][x] << "': the SVG paints "
          << support::hex(painted[y][x]);
}

}  // namespace
