// Pictures of the framebuffer as files: PNG in two colours, or PBM.
//
//     std::string name = screenshot_name(std::time(nullptr));  // "risc-2026-12-22-193012.png"
//     std::string error;
//     if (!screenshot_write(name, risc_get_framebuffer_ptr(risc), 1024, 768, SCREEN_COLORS, &error))
//       fprintf(stderr, "risc: %s\n", error.c_str());
//
// The framebuffer is as the guest sees it: width / 32 words per line, line 0
// first in memory and at the bottom of the picture, bit 0 of a word its
// leftmost pixel. The files hold the top row first.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// ARGB colours for framebuffer bits 0 and 1. The pictures are opaque: the
// alpha byte is not used.
struct ScreenColors {
  uint32_t background;  // bit 0
  uint32_t foreground;  // bit 1
};
// The window's colours.
inline constexpr ScreenColors SCREEN_COLORS = {0x00657B83, 0x00FDF6E3};

// Writes the framebuffer of width x height pixels (width a multiple of 32) to
// path: as PBM when the name ends in ".pbm" (a 1 bit is a black PBM pixel),
// else as PNG in the two colours. False with *error set when the size is bad
// or the file can't be written, leaving the file as it was. The file is put in
// place as output-file.h says, and is never one of kept (when given).
class KeptFiles;
bool screenshot_write(const std::string &path, const uint32_t *framebuffer, int width, int height,
                      const ScreenColors &colors, std::string *error, const KeptFiles *kept = nullptr);

// Writes width x height ARGB pixels, top row first, as a PNG with alpha.
bool png_write_argb(const std::string &path, const uint32_t *pixels, int width, int height,
                    std::string *error);

// "risc-YYYY-MM-DD-HHMMSS.png" in local time, in directory (none: the
// current one); "-2", "-3" ... before the extension while the name is taken.
std::string screenshot_name(std::time_t when, const std::string &directory = "");
