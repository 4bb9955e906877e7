// The command lines of risc and risc-headless on random argument vectors: the
// parser, the integer reader against strtoll, the window size and the memory
// layout the settings lead to, none of which may exit, open a window or
// overflow.
#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz-input.h"
#include "risc.h"
#include "sdl-main-display.h"
#include "session-options.h"

namespace {

void check_scan_int(const char *text) {
  int got = 12345;
  const char *end = scan_int(text, &got);
  char *ref_end = nullptr;
  long long ref = strtoll(text, &ref_end, 10);
  if (ref_end == text) {
    fuzz_check(end == nullptr, "scan_int found a number where there is none");
    return;
  }
  fuzz_check(end == ref_end, "scan_int stopped elsewhere than strtoll");
  long long want = std::clamp(ref, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX));
  fuzz_check(got == want, "scan_int value is not the saturated number");
}

RISC *machine = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opterr = 0;  // getopt's own complaints would only fill the log
  machine = risc_new();
  return 0;
}

// Input: the arguments after the program name, each ended by a zero byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args = {"risc"};
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 24; i++) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty() && args.size() < 24) args.push_back(cur);
  for (size_t i = 1; i < args.size(); i++) check_scan_int(args[i].c_str());

  // Each parse gets its own argv: getopt_long permutes it, and the settings point into it.
  std::vector<std::vector<char>> storage;
  std::vector<char *> argv, headless_argv;
  for (const std::string &a : args) {
    storage.emplace_back(a.begin(), a.end());
    storage.back().push_back('\0');
  }
  for (auto &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::vector<char>> headless_storage = storage;
  for (auto &s : headless_storage) headless_argv.push_back(s.data());
  headless_argv.push_back(nullptr);

  std::optional<Settings> headless =
      parse_options(Program::HEADLESS, static_cast<int>(args.size()), headless_argv.data());
  if (headless && !headless->help && !headless->version) {
    fuzz_check(headless->disk_image != nullptr || headless->boot_from_serial, "the runner needs an image");
    fuzz_check(headless->zoom == 0 && !headless->fullscreen, "risc's options");
    fuzz_check(headless->frames >= 0 && (headless->timeout == 0 || headless->timeout > 0),
               "the runner's numbers");
    for (uint32_t v : headless->exit_on_leds) fuzz_check(v <= 255, "an LED value");
  }

  std::optional<Settings> settings = parse_options(Program::RISC, static_cast<int>(args.size()), argv.data());
  if (!settings) return 0;
  const Settings &s = *settings;
  const SDL_Rect risc_rect = {0, 0, s.width, s.height};
  fuzz_check(s.width >= 32 && s.width <= 2048 && s.width % 32 == 0, "framebuffer width");
  fuzz_check(s.height >= 32 && s.height <= 2048, "framebuffer height");
  fuzz_check(s.zoom == 0 || s.zoom > 0, "zoom");
  fuzz_check(s.disk_image != nullptr || s.boot_from_serial || s.help || s.version || s.demo || s.start_screen,
             "no image without a serial boot, --demo, --start-screen, help or version");
  fuzz_check(
      s.filter == nullptr || std::strcmp(s.filter, "nearest") == 0 || std::strcmp(s.filter, "linear") == 0,
      "filter");
  fuzz_check(s.frames == 600 && !s.frames_option && s.screenshot == nullptr && s.clipboard == nullptr &&
                 !s.overlay && !s.date,
             "the runner's options");

  double zoom = s.zoom;
  if (zoom == 0) {
    SDL_Rect bounds = {0, 0, static_cast<int>(size * 97 % 5000), static_cast<int>(size * 89 % 5000)};
    zoom = auto_zoom(size % 3 == 0 ? nullptr : &bounds, risc_rect);
  }
  for (int side : {s.width, s.height}) {
    int w = window_side(side, zoom);
    fuzz_check(w >= 1 && w <= 16384, "window side");
  }

  // The layout the front end would ask for, on one machine reused like the emulator's.
  if (s.mem_option != 0 || s.size_option) {
    risc_configure_memory(machine, s.mem_option, s.width, s.height);
    int megs = std::clamp(s.mem_option, 1, 32);
    fuzz_check(risc_get_display_start(machine) == static_cast<uint32_t>(megs) << 20,
               "memory below the framebuffer");
    fuzz_check(risc_get_mem_size(machine) - risc_get_display_start(machine) >=
                   static_cast<uint32_t>(s.width / 8 * s.height),
               "framebuffer fits in memory");
    uint32_t *fb = risc_get_framebuffer_ptr(machine);
    size_t last = static_cast<size_t>(s.width / 32) * s.height - 1;
    fb[last] = ~fb[last];
    Damage d = risc_get_framebuffer_damage(machine);
    fuzz_check(d.x1 <= d.x2 && d.y1 <= d.y2, "a fresh layout is damaged");
  }
  return 0;
}
