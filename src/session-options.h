// The command lines of risc and risc-headless: one table of options, from
// which getopt_long's options, the short-option string and each program's
// usage text are made, and the strict parser both programs share.
//
//     std::optional<Settings> settings = parse_options(Program::RISC, argc, argv);
//     if (!settings) {                         // nothing has been exited or opened
//       fputs(usage_text(Program::RISC).c_str(), stdout);
//       exit(1);
//     }
//
// A new option is one line of option_table in session-options.cpp, with the
// field of Settings it sets.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class Program : uint8_t { RISC = 1, HEADLESS = 2 };

// Which programs have an option.
inline constexpr uint8_t IN_RISC = static_cast<uint8_t>(Program::RISC);
inline constexpr uint8_t IN_HEADLESS = static_cast<uint8_t>(Program::HEADLESS);
inline constexpr uint8_t IN_BOTH = IN_RISC | IN_HEADLESS;

struct Settings {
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
  double zoom = 0;  // 0: chosen from the display's size
  // The run, in risc-headless.
  int frames = 600;
  const char *out = nullptr;        // PBM of the last screen
  const char *script = nullptr;     // script of input events
  const char *clipboard = nullptr;  // the host clipboard's text at start, with escapes
  const char *clipboard_out = nullptr;
  // Snapshots and the monitor.
  const char *load_state = nullptr;  // the snapshot to start from
  bool force_state = false;          // also when the disk image has changed since it was saved
  bool save_state_on_quit = false;   // risc: to DISK-IMAGE.state
  const char *save_state = nullptr;  // risc-headless: at the end of the run
  bool monitor = false;              // commands on standard input
};

struct OptionSpec {
  const char *name;      // the long option, without its dashes
  char letter;           // the short option, 0 for none
  const char *argument;  // the argument's name in the usage text; none for an option without one
  const char *help;      // its line in a usage text that lists the options, as risc's does
  uint8_t programs;      // IN_RISC, IN_HEADLESS or IN_BOTH
  bool (*apply)(Settings &settings, const char *argument);  // false: the usage text is due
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

// Reads the options with getopt_long (which may permute argv and reports bad
// options on standard error), then the disk image: one argument, or none with
// --boot-from-serial. No result when the usage text is due. Later options
// override earlier ones; the result points into argv.
std::optional<Settings> parse_options(Program program, int argc, char **argv);

// Reads a decimal int as "%d" does, saturating at the ends of int instead of
// overflowing; returns the end of the number, or none when there is none.
const char *scan_int(const char *text, int *value);
