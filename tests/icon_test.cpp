// The scalable icon and the pixel icon are the same drawing: the SVG's
// rectangles, painted in order on the grid, give ICON_ROWS cell for cell.
#include "icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <regex>
#include <string>

#include "test-support.h"

namespace {

// Takes "#" and six hex digits and makes the colour opaque: "#102030" gives 0xFF102030. Even black
// is then nonzero, which leaves 0 free to mean no colour.
uint32_t parse_fill(const std::string &hex) {
  return 0xFF000000 | uint32_t(std::stoul(hex.substr(1), nullptr, 16));
}

TEST(Icon, TheSvgPaintsTheGrid) {
  const std::string svg = support::read_file(std::string(RISC_SOURCE_DIR) + "/docs/icon/risc.svg");
  ASSERT_FALSE(svg.empty());
  EXPECT_NE(svg.find("viewBox=\"0 0 32 32\""), std::string::npos);

  // Cells that no rectangle covers stay 0 and are compared like the others.
  std::array<std::array<uint32_t, ICON_GRID>, ICON_GRID> painted{};
  // Group 1 is a group's fill, 2 to 5 are x, y, width and height, and 6 is a rectangle's own fill.
  // Attributes must come in this order.
  const std::regex element(
      R"re(<g fill="(#[0-9a-fA-F]{6})">|</g>|<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)"(?: fill="(#[0-9a-fA-F]{6})")?/>)re");
  uint32_t group_fill = 0;
  int rects = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it) {
    const std::smatch &m = *it;
    if (m[1].matched) {
      group_fill = parse_fill(m[1]);
    } else if (m[2].matched) {
      uint32_t fill = m[6].matched ? parse_fill(m[6]) : group_fill;
      ASSERT_NE(fill, 0u) << "a rectangle without a colour: " << m[0];
      int x = std::stoi(m[2]), y = std::stoi(m[3]), w = std::stoi(m[4]), h = std::stoi(m[5]);
      // Stops the test before the loop below could write outside the array.
      ASSERT_TRUE(x + w <= ICON_GRID && y + h <= ICON_GRID) << m[0];
      for (int yy = y; yy < y + h; yy++)
        for (int xx = x; xx < x + w; xx++) painted[yy][xx] = fill;
      rects++;
    } else {
      // A closing tag clears the fill and restores no outer one, so nested groups are not
      // followed.
      group_fill = 0;
    }
  }
  size_t written = 0;
  // The regex search skips what it cannot match, so a plain text count shows whether a rectangle
  // was missed.
  for (size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1)) written++;
  EXPECT_EQ(size_t(rects), written) << "a rectangle in a form this test does not read";

  for (int y = 0; y < ICON_GRID; y++)
    for (int x = 0; x < ICON_GRID; x++)
      EXPECT_EQ(painted[y][x], icon_color(ICON_ROWS[y][x]))
          << "cell (" << x << ", " << y << ") '" << ICON_ROWS[y][x] << "': the SVG paints "
          << support::hex(painted[y][x]);
}

}  // namespace
