// The command lines of risc and risc-headless: one table of options, from
// which getopt_long's options, the short-option string, each program's usage
// text and its --help are made, and the strict parser both programs share.
//
//     std::string why;
//     std::optional<Settings> settings = parse_options(Program::RISC, argc, argv, &why);
//     if (!settings) {                         // nothing has been exited or opened
//       if (!why.empty()) fprintf(stderr, "%s\n", why.c_str());
//       fputs(usage_text(Program::RISC).c_str(), stdout);
//       exit(1);
//     }
//     if (settings->help) { fputs(help_text(Program::RISC).c_str(), stdout); exit(0); }
//     if (settings->version) { fputs(version_text(Program::RISC).c_str(), stdout); exit(0); }
//
// A new option is one line of option_table in session-options.cpp, with the
// field of Settings it sets; --help lists it with its help line.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "screenshot.h"

enum class Program : uint8_t { RISC = 1, HEADLESS = 2 };

inline constexpr uint32_t HISTORY_SNAPSHOTS_DEFAULT = 30, HISTORY_EVERY_DEFAULT = 60;

// Which programs have an option.
inline constexpr uint8_t IN_RISC = static_cast<uint8_t>(Program::RISC);
inline constexpr uint8_t IN_HEADLESS = static_cast<uint8_t>(Program::HEADLESS);
inline constexpr uint8_t IN_BOTH = IN_RISC | IN_HEADLESS;

struct Settings {
  Program program = Program::RISC;  // the program whose command line this is
  // The machine, in both programs.
  int width = 1024, height = 768;  // framebuffer pixels
  bool size_option = false;
  int mem_option = 0;  // 0: not given
  bool leds = false;
  bool boot_from_serial = false;
  const char *serial_in = nullptr;
  const char *serial_out = nullptr;
  const char *disk_image = nullptr;  // none only with boot_from_serial
  // The window, in risc.
  bool fullscreen = false;
  double zoom = 0;               // 0: chosen from the display's size
  const char *filter = nullptr;  // "nearest" or "linear"; none: sharp at any scale
  bool integer_scale = false;
  ScreenColors colors = SCREEN_COLORS;
  bool turbo = false;              // start at the host's full speed
  bool messages = true;            // drawn over the picture
  const char *renderer = nullptr;  // "accelerated" or "software"; none: chosen for the machine
  bool demo = false;               // the user's copy of the demo image in place of DISK-IMAGE
  bool start_screen = false;       // without DISK-IMAGE: the start screen, not the usage text
  // The run, in risc-headless.
  int frames = 600;                               // the frame limit
  bool frames_option = false;                     // --frames given: exactly that many frames
  int until_idle = 0;                             // idle frames in a row that end the run; 0: not given
  double timeout = 0;                             // wall-clock seconds; 0: none
  std::vector<const char *> exit_on_serial = {};  // with escapes; any one ends the run
  std::vector<uint32_t> exit_on_leds = {};        // 0 to 255; any one ends the run
  std::vector<const char *> fail_on_serial = {};  // with escapes; any one fails the run
  std::optional<int64_t> date = std::nullopt;     // the clock's start, seconds since 1970-01-01T00:00:00
  bool realtime = false;                          // the host's clock and timer
  bool overlay = false;                           // the guest's disk writes kept in memory
  const char *overlay_out = nullptr;              // the resulting image, written at the end
  const char *screenshot = nullptr;               // PNG, or PBM by its name, of the last screen
  const char *script = nullptr;                   // script of input steps
  const char *clipboard = nullptr;                // the host clipboard's text at start, with escapes
  const char *clipboard_out = nullptr;
  // Snapshots and the monitor.
  const char *load_state = nullptr;        // the snapshot to start from
  bool force_state = false;                // also when the disk image has changed since it was saved
  bool save_state_on_quit = false;         // risc: to DISK-IMAGE.state
  const char *save_state = nullptr;        // risc-headless: at the end of the run
  bool monitor = false;                    // commands on standard input
  std::vector<const char *> symbols = {};  // symbol files for the monitor, in order
  // The way back: snapshots kept in memory and the frames between them.
  uint32_t history_keep = HISTORY_SNAPSHOTS_DEFAULT, history_every = HISTORY_EVERY_DEFAULT;
  // Recordings.
  const char *record = nullptr;  // everything that reaches the guest, from the start
  const char *replay = nullptr;  // a recording to play in place of the host's input
  // Both programs: print the help or the version and exit; no image is needed.
  bool help = false;
  bool version = false;
};

struct OptionSpec {
  const char *name;      // the long option, without its dashes
  char letter;           // the short option, 0 for none
  const char *argument;  // the argument's name in the usage text; none for an option without one
  const char *help;      // its line in a usage text that lists the options, as risc's does, and in --help
  uint8_t programs;      // IN_RISC, IN_HEADLESS or IN_BOTH
  bool (*apply)(Settings &settings, const char *argument);  // false: the usage text is due
  // Listed by --help only: the usage text a usage error prints stays as it always was.
  bool help_only = false;
  // What a good argument looks like, said in one line before the usage text
  // when apply refuses one; none: the usage text alone.
  const char *expected = nullptr;
};

// A line of --help beyond the options, e.g. a key and what it does.
struct HelpLine {
  const char *left;
  const char *help;
};

// Every option of both programs, in the order of the usage texts.
std::span<const OptionSpec> option_table();

// getopt_long's view of a program's options. A long option returns its short
// letter, or 256 + its index in option_table when it has none; the vector
// ends with the all-zero entry.
std::vector<option> long_options(Program program);
std::string short_options(Program program);

// The text the program prints before it exits with code 1 on a usage error:
// risc on standard output, risc-headless on standard error.
std::string usage_text(Program program);

// What --help prints on standard output: the usage line, what the program
// does, every option of the program with its short letter and help line,
// under the heading "Keys:" the given lines (risc's key bindings), and the
// headless runner's exit statuses.
std::string help_text(Program program, std::span<const HelpLine> keys = {});
// What --version prints: "risc 0.1.0\n".
std::string version_text(Program program);
// Help lines in two columns: each left part indented by two spaces, its help
// from the 29th column, or on a line of its own below a longer left part.
std::string help_columns(std::span<const HelpLine> lines);

// Reads the options with getopt_long (which may permute argv and reports bad
// options on standard error), then the disk image: one argument, or none with
// --boot-from-serial, --help or --version. No result when the usage text is
// due; then *why, when given, holds the line to print before it, or is empty
// when getopt_long has already spoken or there is nothing to add ("risc: no
// disk image given"). Later options override earlier ones; the result points
// into argv and first. The options in first (a settings file's) come before
// argv's, so the command line wins.
std::optional<Settings> parse_options(Program program, int argc, char **argv, std::string *why = nullptr,
                                      const std::vector<std::string> &first = {});

// Reads "RRGGBB,RRGGBB" (each with an optional "#"): the foreground, for
// framebuffer bit 1, then the background. False, with colors unchanged, for
// anything else.
bool parse_colors(const char *text, ScreenColors *colors);

// Reads a decimal int as "%d" does, saturating at the ends of int instead of
// overflowing; returns the end of the number, or none when there is none.
const char *scan_int(const char *text, int *value);

// Strict readers: the whole text is the value, or there is none.
// A decimal number from min to max, digits only.
std::optional<int> scan_whole_int(const char *text, int min, int max);
// Some text whose every backslash starts \n, \r, \t, \\ or \xNN, as the
// serial texts an exit or a wait looks for hold (another escape would never match).
bool serial_text(std::string_view text);
// An LED value, 0 to 255: decimal, or hexadecimal after 0x.
std::optional<uint32_t> scan_led_value(const char *text);
// YYYY-MM-DDTHH:MM:SS, a real date and time of day (years 0000 to 9999), as
// seconds since 1970-01-01T00:00:00 in the same time zone.
std::optional<int64_t> scan_date(const char *text);
