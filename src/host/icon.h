// The program's icon: a workstation whose screen shows a page of text and the
// pointer in the guest's two colours, drawn on a grid of 32 x 32 cells.
// docs/icon/risc.svg is the same drawing.
//
//     std::vector<uint32_t> pixels = icon_pixels(2);  // 64 x 64 ARGB, top row first
//     SDL_Surface *icon = SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), 64, 64, 32, 64 * 4,
//                                                            SDL_PIXELFORMAT_ARGB8888);
//     SDL_SetWindowIcon(window, icon);
//     SDL_FreeSurface(icon);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "screenshot.h"

inline constexpr int ICON_GRID = 32;

// '.' clear, '#' the case, 'b' and 'w' the screen's background and foreground.
inline constexpr std::array<std::string_view, ICON_GRID> ICON_ROWS = {
    "................................", "..############################..",
    ".##############################.", ".##wwwwwwwwwwwwwwwwwwwwwwwwww##.",
    ".##wbwbwbbwbbbbbwwwwwwwwwbbbw##.", ".##wwwwwwwwwwwwwwwwwwwwwwwwww##.",
    ".##bbbbbbbbbbbbbbbbbbbbbbbbbb##.", ".##bwwbwwwbwwbbbbbbbbbbbbbbbb##.",
    ".##bbbbbbbbbbbbbbbbbbbbbbbbbb##.", ".##bwwwbwwbwwwwbwwbbbbbbbbbbb##.",
    ".##bbbbbbbbbbbbbbbbbbbbbbbbbb##.", ".##bwwbwwwwbwwwbbbbbbbbbbbbbb##.",
    ".##bbbbbbbbbbbbbbbbbbbbbbbbbb##.", ".##bwwwwbwwbwwbbbbbbbbbbbbbbb##.",
    ".##bbbbbbbbbbbbbbbbbbbwbbbbbb##.", ".##bwwwbwwwbwbbbbbbbbbwwbbbbb##.",
    ".##bbbbbbbbbbbbbbbbbbbwwwbbbb##.", ".##bwwbwwbbbbbbbbbbbbbwwwwbbb##.",
    ".##bbbbbbbbbbbbbbbbbbbwwwwwbb##.", ".##bwwwwwbwbbbbbbbbbbbwwwbbbb##.",
    ".##bbbbbbbbbbbbbbbbbbbwbwwbbb##.", ".##bbbbbbbbbbbbbbbbbbbbbbwwbb##.",
    ".##############################.", ".#######################ww#####.",
    "..############################..", ".............######.............",
    ".............######.............", "............########............",
    "......####################......", ".....######################.....",
    "......####################......", "................................",
};

inline constexpr uint32_t ICON_CASE = 0xFF073642;

// The ARGB colour of a grid cell.
inline constexpr uint32_t icon_color(char cell) {
  switch (cell) {
    case '#':
      return ICON_CASE;
    case 'b':
      return 0xFF000000 | SCREEN_COLORS.background;
    case 'w':
      return 0xFF000000 | SCREEN_COLORS.foreground;
    default:
      return 0;
  }
}

// The icon at scale pixels a cell: (32 x scale) squared ARGB pixels, top row first.
inline std::vector<uint32_t> icon_pixels(int scale) {
  const int side = ICON_GRID * scale;
  std::vector<uint32_t> pixels(size_t(side) * side);
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) pixels[size_t(y) * side + x] = icon_color(ICON_ROWS[y / scale][x / scale]);
  return pixels;
}
