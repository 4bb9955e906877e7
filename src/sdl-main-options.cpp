/*
 * Turns the command line into a Settings value, or into no value when the usage text is due.
 * getopt_long hands parse_options one option at a time, scan_int and scan_size read the numbers,
 * and the argument left over names the disk image. The string settings point into argv and own
 * nothing.
 */
#include "sdl-main-options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

// With a null flag field getopt_long returns the letter, so long and short forms share one case;
// the zero entry ends the table.
const std::array<option, 9> long_options = {{
    {"zoom", required_argument, nullptr, 'z'},
    {"fullscreen", no_argument, nullptr, 'f'},
    {"leds", no_argument, nullptr, 'L'},
    {"mem", required_argument, nullptr, 'm'},
    {"size", required_argument, nullptr, 's'},
    {"serial-in", required_argument, nullptr, 'I'},
    {"serial-out", required_argument, nullptr, 'O'},
    {"boot-from-serial", no_argument, nullptr, 'S'},
    {nullptr, 0, nullptr, 0},
}};

const char *scan_int(const char *text, int *value) {
  const char *p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  // Accumulate as a negative number so that INT_MIN itself fits.
  long long n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); p++) {
    // Stops one below INT_MIN, so further digits can't overflow n: 99999999999 stays at
    // -2147483649, is negated and then clamped to INT_MAX.
    n = std::max(n * 10 - (*p - '0'), static_cast<long long>(INT_MIN) - 1);
  }
  if (!negative) n = -n;
  *value = static_cast<int>(std::clamp(n, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
  return p;
}

// "%dx%d": two numbers joined by an x, as scanf reads them.
static bool scan_size(const char *text, int *width, int *height) {
  const char *p = scan_int(text, width);
  if (p == nullptr || *p != 'x') return false;
  // Text after the height is ignored: "800x600abc" reads as 800 by 600.
  return scan_int(p + 1, height) != nullptr;
}

std::optional<Settings> parse_options(int argc, char **argv) {
  Settings settings;
  optind = 0;  // start afresh, also when called more than once in a process
  int opt;
  while ((opt = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1) {
    switch (opt) {
      case 'z': {
        double x = std::strtod(optarg, nullptr);
        // strtod gives 0 for text without a number, so such a zoom leaves the default in place.
        if (x > 0) settings.zoom = x;
        break;
      }
      case 'f':
        settings.fullscreen = true;
        break;
      case 'L':
        settings.leds = true;
        break;
      case 'm':
        if (scan_int(optarg, &settings.mem_option) == nullptr) return std::nullopt;
        break;
      case 's': {
        int w, h;
        if (!scan_size(optarg, &w, &h)) return std::nullopt;
        // Clearing the low five bits rounds down to a multiple of 32, 1000 to 992; clamping first
        // keeps at least 32.
        settings.risc_rect.w = std::clamp(w, 32, 2048) & ~31;
        settings.risc_rect.h = std::clamp(h, 32, 2048);
        settings.size_option = true;
        break;
      }
      case 'I':
        settings.serial_in = optarg;
        break;
      case 'O':
        settings.serial_out = optarg;
        break;
      case 'S':
        settings.boot_from_serial = true;
        break;
      default:
        return std::nullopt;
    }
  }
  if (argc - optind == 1) {
    settings.disk_image = argv[optind];
  } else if (argc - optind != 0 || !settings.boot_from_serial) {
    return std::nullopt;
  }
  return settings;
}
