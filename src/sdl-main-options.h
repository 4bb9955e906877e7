// The command line of risc: settings, the option table and its parser.
//
//     std::optional<Settings> settings = parse_options(argc, argv);
//     if (!settings) usage();                  // nothing has been exited or opened
//
// The parser only reads; the caller attaches devices and lays out memory.
#pragma once

#include <SDL.h>
#include <getopt.h>

#include <array>
#include <optional>

struct Settings {
  bool fullscreen = false;
  double zoom = 0;  // 0: chosen from the display's size
  SDL_Rect risc_rect = {0, 0, 1024, 768};
  bool size_option = false;
  int mem_option = 0;  // 0: not given
  const char *serial_in = nullptr;
  const char *serial_out = nullptr;
  bool boot_from_serial = false;
  bool leds = false;
  const char *disk_image = nullptr;  // none only with boot_from_serial
};

extern const std::array<option, 9> long_options;
inline constexpr const char *short_options = "z:fLm:s:I:O:S";

// Reads the options with getopt_long (which may permute argv and reports bad
// options on standard error); no result when the usage text is due.
std::optional<Settings> parse_options(int argc, char **argv);

// Reads a decimal int as "%d" does, saturating at the ends of int instead of
// overflowing; returns the end of the number, or none when there is none.
const char *scan_int(const char *text, int *value);
