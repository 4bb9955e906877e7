/*
 * Builds the option list, usage and help texts of two programs from one table, and turns a command
 * line into a Settings value. parse_options hands getopt_long the long and short forms made from
 * the table, finds the entry for each code that comes back and lets its apply function check the
 * argument and store it. A refusal abandons the whole Settings, so an apply function may leave it
 * half changed. Text options are kept as pointers to the caller's strings, which must outlive the
 * result. The scan functions do the number, date and escape checking for the apply functions.
 */
#include "session-options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "host-output.h"
#include "version.h"

namespace {

// The field is a template argument, so each flag option gets a plain function that fits
// OptionSpec::apply. The option takes no argument, and the second parameter is ignored.
template <bool Settings::*field>
bool flag(Settings &settings, const char *) {
  settings.*field = true;
  return true;
}

// Stores the pointer and copies nothing, so the argument's characters must live as long as the
// Settings. A repeated option replaces the earlier pointer.
template <const char *Settings::*field>
bool text(Settings &settings, const char *argument) {
  settings.*field = argument;
  return true;
}

// Only a positive number counts; anything else leaves the zoom alone, without a message.
bool add_symbols(Settings &settings, const char *argument) {
  // Appending keeps the files in the order given, where text<> would keep just the last one.
  settings.symbols.push_back(argument);
  return true;
}

// strtod reads a leading number and ignores what follows: "1.5x" gives 1.5, while "abc" gives 0
// and leaves the field as it was. The result is true either way, so no usage text follows.
bool set_zoom(Settings &settings, const char *argument) {
  double x = std::strtod(argument, nullptr);
  if (x > 0) settings.zoom = x;
  return true;
}

// Text after the number is ignored, so "8MB" stores 8. Without a number at the front scan_int
// writes nothing and the option is refused.
bool set_mem(Settings &settings, const char *argument) {
  return scan_int(argument, &settings.mem_option) != nullptr;
}

// "%dx%d": two numbers joined by an x, as scanf reads them. The width is cut
// to whole framebuffer words.
bool set_size(Settings &settings, const char *argument) {
  int w, h;
  const char *p = scan_int(argument, &w);
  // In "1024x768" the first scan stops at the x and the second starts just after it. Both numbers
  // are read before any field changes; text after the height is ignored.
  if (p == nullptr || *p != 'x' || scan_int(p + 1, &h) == nullptr) return false;
  // Clearing the low five bits rounds down to a multiple of 32: 1000 becomes 992. Clamping to 32
  // first means the width can't become 0, even for a negative number.
  settings.width = std::clamp(w, 32, 2048) & ~31;
  settings.height = std::clamp(h, 32, 2048);
  settings.size_option = true;
  return true;
}

// "N,M": how many snapshots the way back keeps and how many frames apart; "0" alone keeps none.
bool set_history(Settings &settings, const char *argument) {
  // This form leaves history_every alone; the pair form below requires at least one snapshot, so
  // "0,60" is refused.
  if (std::strcmp(argument, "0") == 0) {
    settings.history_keep = 0;
    return true;
  }
  const char *comma = std::strchr(argument, ',');
  if (comma == nullptr) return false;
  // The part before the comma is copied because scan_whole_int needs the number to end at a
  // terminator. A second comma fails in the other half: "30,60,5" leaves "60,5", which isn't a
  // whole number.
  std::optional<int> keep = scan_whole_int(std::string(argument, comma).c_str(), 1, 100000);
  std::optional<int> every = scan_whole_int(comma + 1, 1, 1000000);
  if (!keep || !every) return false;
  settings.history_keep = static_cast<uint32_t>(*keep);
  settings.history_every = static_cast<uint32_t>(*every);
  return true;
}

// frames_option records that a count was given, so an explicit 600 can be told from the default
// 600. Zero is a valid count.
bool set_frames(Settings &settings, const char *argument) {
  std::optional<int> n = scan_whole_int(argument, 0, INT_MAX);
  if (n) {
    settings.frames = *n;
    settings.frames_option = true;
  }
  return n.has_value();
}

// The minimum is 1 because 0 in the field means that the option wasn't given.
bool set_until_idle(Settings &settings, const char *argument) {
  std::optional<int> n = scan_whole_int(argument, 1, INT_MAX);
  if (n) settings.until_idle = *n;
  return n.has_value();
}

// Seconds, a fraction allowed: "30", "2.5".
bool set_timeout(Settings &settings, const char *argument) {
  // The shape is checked by hand because strtod alone would also take "1e3", "inf", hexadecimal
  // and leading spaces.
  const char *p = argument;
  while (std::isdigit(static_cast<unsigned char>(*p))) p++;
  if (*p == '.') p++;
  while (std::isdigit(static_cast<unsigned char>(*p))) p++;
  // The first character must be a digit, so ".5" is refused while "5." passes.
  if (p == argument || *p != '\0' || !std::isdigit(static_cast<unsigned char>(argument[0]))) return false;
  double seconds = std::strtod(argument, nullptr);
  // Zero is refused here because a timeout of 0 stands for none.
  if (!(seconds > 0) || seconds > 1e9) return false;
  settings.timeout = seconds;
  return true;
}

// The text is stored with its escapes still unexpanded, before it is checked. Storing a bad one
// does no harm, since false makes parse_options drop the Settings.
bool set_exit_on_serial(Settings &settings, const char *argument) {
  settings.exit_on_serial.push_back(argument);
  return serial_text(argument);
}

bool set_fail_on_serial(Settings &settings, const char *argument) {
  settings.fail_on_serial.push_back(argument);
  return serial_text(argument);
}

// Values collect over repeated options, and a refused one isn't added.
bool set_exit_on_leds(Settings &settings, const char *argument) {
  std::optional<uint32_t> value = scan_led_value(argument);
  if (value) settings.exit_on_leds.push_back(*value);
  return value.has_value();
}

bool set_date(Settings &settings, const char *argument) {
  settings.date = scan_date(argument);
  return settings.date.has_value();
}

// Asking for the resulting image switches the overlay on as well, so --overlay needn't be given
// too.
bool set_overlay_out(Settings &settings, const char *argument) {
  settings.overlay_out = argument;
  settings.overlay = true;
  return true;
}

bool set_filter(Settings &settings, const char *argument) {
  for (const char *filter : {"nearest", "linear"}) {
    if (std::strcmp(argument, filter) == 0) {
      // Keeps the literal and not the argument, so this pointer stays valid whatever happens to
      // the caller's strings.
      settings.filter = filter;
      return true;
    }
  }
  return false;
}

bool no_messages(Settings &settings, const char *) {
  settings.messages = false;
  return true;
}

bool set_renderer(Settings &settings, const char *argument) {
  for (const char *renderer : {"accelerated", "software"}) {
    if (std::strcmp(argument, renderer) == 0) {
      settings.renderer = renderer;
      return true;
    }
  }
  // "auto" puts the null default back, which lets a later option undo an earlier choice, such as
  // one from the settings file.
  if (std::strcmp(argument, "auto") == 0) {
    settings.renderer = nullptr;
    return true;
  }
  return false;
}

bool set_colors(Settings &settings, const char *argument) { return parse_colors(argument, &settings.colors); }

constexpr const char *serial_text_expected = "some text, with only the escapes \\n, \\r, \\t, \\\\ and \\xNN";

// An entry's position matters twice: it sets the order in the texts, and for an option without a
// letter it is part of the code getopt_long returns. Letters must be unique within a program, or
// two options would share a code. Entries with an expected text also take an argument, which the
// error message in parse_options quotes. --config and --no-config are accepted here without
// changing Settings.
constexpr OptionSpec table[] = {
    {"fullscreen", 'f', nullptr, "Start the emulator in full screen mode", IN_RISC,
     flag<&Settings::fullscreen>},
    {"zoom", 'z', "REAL", "Scale the display in windowed mode", IN_RISC, set_zoom},
    {"leds", 'L', nullptr, "Log LED state on stdout", IN_BOTH, flag<&Settings::leds>},
    {"frames", 0, "N", "Run exactly N frames, or fewer at an exit condition", IN_HEADLESS, set_frames, false,
     "a whole number of frames, 0 or more"},
    {"until-idle", 0, "N", "End after N idle frames in a row, the script done", IN_HEADLESS, set_until_idle,
     false, "a whole number of frames, 1 or more"},
    {"timeout", 0, "SECONDS", "End after SECONDS of wall-clock time (exit status 3)", IN_HEADLESS,
     set_timeout, false, "seconds, e.g. 30 or 2.5"},
    {"exit-on-serial", 0, "TEXT", "End when the serial output holds TEXT; repeatable", IN_HEADLESS,
     set_exit_on_serial, false, serial_text_expected},
    {"exit-on-leds", 0, "VALUE", "End when the LEDs show VALUE (0-255); repeatable", IN_HEADLESS,
     set_exit_on_leds, false, "0 to 255, or 0x00 to 0xFF"},
    {"fail-on-serial", 0, "TEXT", "Fail (status 4) at TEXT in serial output; repeatable", IN_HEADLESS,
     set_fail_on_serial, true, serial_text_expected},
    {"screenshot", 0, "FILE.png", "Write the last screen as PNG (PBM if named .pbm)", IN_HEADLESS,
     text<&Settings::screenshot>},
    {"out", 0, "SCREEN.pbm", "Write the last screen to SCREEN.pbm", IN_HEADLESS, text<&Settings::screenshot>},
    {"script", 0, "FILE", "Run the steps in FILE: input, waits, screenshots", IN_HEADLESS,
     text<&Settings::script>},
    {"clipboard", 0, "TEXT", "Start with TEXT in the host clipboard", IN_HEADLESS,
     text<&Settings::clipboard>},
    {"clipboard-out", 0, "FILE", "Write the host clipboard to FILE at the end", IN_HEADLESS,
     text<&Settings::clipboard_out>},
    {"date", 0, "YYYY-MM-DDTHH:MM:SS", "Start the guest's clock at that date and time", IN_HEADLESS, set_date,
     false, "a date and time such as 2024-02-29T12:30:00"},
    {"realtime", 0, nullptr, "Use the host's clock and timer instead", IN_HEADLESS,
     flag<&Settings::realtime>},
    {"overlay", 0, nullptr, "Keep disk writes in memory; the image is only read", IN_HEADLESS,
     flag<&Settings::overlay>},
    {"overlay-out", 0, "FILE", "Write the image with the overlay's writes to FILE", IN_HEADLESS,
     set_overlay_out},
    {"mem", 'm', "MEGS", "Set memory size", IN_BOTH, set_mem},
    {"size", 's', "WIDTHxHEIGHT", "Set framebuffer size", IN_BOTH, set_size},
    {"boot-from-serial", 'S', nullptr, "Boot from serial line (disk image not required)", IN_BOTH,
     flag<&Settings::boot_from_serial>},
    {"serial-in", 'I', "FILE", "Read serial input from FILE", IN_BOTH, text<&Settings::serial_in>},
    {"serial-out", 'O', "FILE", "Write serial output to FILE", IN_BOTH, text<&Settings::serial_out>},
    {"load-state", 0, "FILE", "Start from the snapshot in FILE", IN_BOTH, text<&Settings::load_state>, true},
    {"force-state", 0, nullptr, "Load a snapshot on a changed disk image (dangerous)", IN_BOTH,
     flag<&Settings::force_state>, true},
    {"save-state-on-quit", 0, nullptr, "Save a snapshot to DISK-IMAGE.state on quitting", IN_RISC,
     flag<&Settings::save_state_on_quit>, true},
    {"save-state", 0, "FILE", "Save a snapshot to FILE at the end", IN_HEADLESS, text<&Settings::save_state>,
     true},
    {"monitor", 0, nullptr, "Read monitor commands from standard input", IN_BOTH, flag<&Settings::monitor>,
     true},
    {"history", 0, "SNAPSHOTS,FRAMES", "The way back: SNAPSHOTS kept FRAMES apart (30,60)", IN_BOTH,
     set_history, true, "two numbers, e.g. 30,60"},
    {"record", 0, "FILE", "Record everything that reaches the guest into FILE", IN_BOTH,
     text<&Settings::record>, true},
    {"replay", 0, "FILE", "Replay the recording in FILE (no input is taken)", IN_BOTH,
     text<&Settings::replay>, true},
    {"symbols", 0, "FILE", "Read monitor labels from FILE (repeatable)", IN_BOTH, add_symbols, true},
    {"filter", 0, "nearest|linear", "Scale the picture with this filter (default: sharp at any scale)",
     IN_RISC, set_filter, true, "nearest or linear"},
    {"integer-scale", 0, nullptr, "Scale the picture by whole multiples only, centred", IN_RISC,
     flag<&Settings::integer_scale>, true},
    {"colors", 0, "FG,BG", "Draw lit pixels in FG, the others in BG (hex; FDF6E3,657B83)", IN_RISC,
     set_colors, true, "two colours in hex, e.g. FDF6E3,657B83"},
    {"turbo", 0, nullptr, "Run the guest as fast as the host allows (Scroll Lock switches)", IN_RISC,
     flag<&Settings::turbo>, true},
    {"renderer", 0, "auto|accelerated|software",
     "Draw with SDL's accelerated or software renderer (auto: software on software OpenGL)", IN_RISC,
     set_renderer, true, "auto, accelerated or software"},
    {"config", 0, "FILE", "Read the settings from FILE instead of ~/.config/risc/risc.conf", IN_RISC,
     [](Settings &, const char *) { return true; }, true},
    {"no-config", 0, nullptr, "Read no settings file", IN_RISC, [](Settings &, const char *) { return true; },
     true},
    {"no-messages", 0, nullptr, "Show no messages over the picture (Paused, Screenshot saved, ...)", IN_RISC,
     no_messages, true},
    {"demo", 0, nullptr, "Boot your own copy of the demo guest, made the first time", IN_RISC,
     flag<&Settings::demo>, true},
    {"start-screen", 0, nullptr, "Without DISK-IMAGE, show the start screen: the demo, recent images, drops",
     IN_RISC, flag<&Settings::start_screen>, true},
    {"help", 'h', nullptr, "Show this help and exit", IN_BOTH, flag<&Settings::help>, true},
    {"version", 0, nullptr, "Show the version and exit", IN_BOTH, flag<&Settings::version>, true},
};

// The Program values are 1 and 2, one bit each, so an entry for both programs holds 3 and matches
// either.
bool in(const OptionSpec &entry, Program program) {
  return (entry.programs & static_cast<uint8_t>(program)) != 0;
}

// Starting at 256 keeps the codes of options without a letter clear of the character codes: zoom
// returns 'z', while frames, at index 3, returns 259.
int value_of(size_t index) {
  return table[index].letter != 0 ? table[index].letter : 256 + static_cast<int>(index);
}

// "--size WIDTHxHEIGHT"
std::string synopsis(const OptionSpec &entry) {
  std::string s = std::string("--") + entry.name;
  if (entry.argument != nullptr) s += std::string(" ") + entry.argument;
  return s;
}

// Each option on a line of its own, its description from the 25th column.
std::string listed_usage(const char *program, const char *arguments, Program which) {
  std::string text = std::string("Usage: ") + program + " " + arguments + "\n\nOptions:\n";
  for (const OptionSpec &entry : table) {
    if (!in(entry, which) || entry.help_only) continue;
    std::string line = "  ";
    line += synopsis(entry);
    // Pads to 24 characters, but adds at least one space, so a longer synopsis still stands apart
    // from its help.
    line.resize(std::max(line.size() + 1, size_t{24}), ' ');
    text += line + entry.help + "\n";
  }
  return text + "\n";
}

// The options in brackets after the program's name, wrapped at 72 columns.
std::string bracketed_usage(const char *program, const char *arguments, Program which) {
  constexpr size_t width = 72;
  std::string head = std::string("Usage: ") + program;
  std::string text, line = head;
  // Adds one item with the space before it, or starts a new line when that would pass the width.
  // The new line is indented to put its first item under the first one above: 21 spaces after the
  // 20 characters of "Usage: risc-headless". An item is never split, so a very long one can
  // overrun the width.
  auto add = [&](const std::string &item) {
    if (line.size() + 1 + item.size() > width) {
      text += line + "\n";
      line = std::string(head.size() + 1, ' ');
    } else {
      line += " ";
    }
    line += item;
  };
  for (const OptionSpec &entry : table) {
    if (in(entry, which) && !entry.help_only) add('[' + synopsis(entry) + ']');
  }
  // The disk image wraps like any option. The last line is still in line, not in text, and is
  // added on return.
  add(arguments);
  return text + line + "\n";
}

const char *name_of(Program program) { return program == Program::RISC ? "risc" : "risc-headless"; }

std::string columns(const std::vector<std::pair<std::string, std::string>> &lines) {
  constexpr size_t column = 28;
  std::string text;
  for (const auto &[left, help] : lines) {
    std::string line = "  " + left;
    // At least two spaces must separate the columns. With the indent of two, a left part of 24
    // characters just fits; one of 25 gets its own line, and its help follows below 28 spaces.
    if (line.size() + 2 > column) {
      text += line + "\n";
      line.clear();
    }
    line.resize(column, ' ');
    text += line + help + "\n";
  }
  return text;
}

}  // namespace

// Some text whose every backslash starts \n, \r, \t, \\ or \xNN.
bool serial_text(std::string_view text) {
  // Empty text is refused.
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') continue;
    // Steps onto the character after the backslash, so an escaped backslash can't start another
    // escape. A backslash at the very end yields the terminator, which matches no escape and is
    // refused.
    const char n = ++i < text.size() ? text[i] : '\0';
    if (n == 'x') {
      // Here i is at the x, and both digits must lie inside the text: "\x41" passes, "\x4" fails
      // on length before anything past the end is read.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      // Leaves i on the second digit; the loop's own increment then moves past it.
      i += 2;
    } else if (n != 'n' && n != 'r' && n != 't' && n != '\\') {
      return false;
    }
  }
  return true;
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const OptionSpec> option_table() { return table; }

std::vector<option> long_options(Program program) {
  std::vector<option> options;
  for (size_t i = 0; i < std::size(table); i++) {
    if (!in(table[i], program)) continue;
    int has_arg = table[i].argument != nullptr ? required_argument : no_argument;
    // With a null flag pointer getopt_long returns the last member, which parse_options matches
    // against value_of.
    options.push_back({table[i].name, has_arg, nullptr, value_of(i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// A colon after a letter tells getopt that it takes an argument. For risc-headless the result is
// "Lm:s:SI:O:h".
std::string short_options(Program program) {
  std::string letters;
  for (const OptionSpec &entry : table) {
    if (!in(entry, program) || entry.letter == 0) continue;
    letters += entry.letter;
    if (entry.argument != nullptr) letters += ':';
  }
  return letters;
}

// The two programs use different layouts: risc lists a described option per line, risc-headless
// packs the bare options in brackets.
std::string usage_text(Program program) {
  switch (program) {
    case Program::RISC:
      return listed_usage("risc", "[OPTIONS...] DISK-IMAGE", program);
    case Program::HEADLESS:
      return bracketed_usage("risc-headless", "DISK-IMAGE", program);
  }
  return {};
}

std::string help_columns(std::span<const HelpLine> lines) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const HelpLine &line : lines) rows.emplace_back(line.left, line.help);
  return columns(rows);
}

std::string help_text(Program program, std::span<const HelpLine> keys) {
  std::string text;
  switch (program) {
    case Program::RISC:
      text =
          "Usage: risc [OPTIONS...] DISK-IMAGE\n"
          "\n"
          "Runs the Varnel system from DISK-IMAGE, the guest's SD card, in a window.\n"
          "The guest reads and writes the image in place.\n";
      break;
    case Program::HEADLESS:
      text =
          "Usage: risc-headless [OPTIONS...] DISK-IMAGE\n"
          "\n"
          "Boots DISK-IMAGE without a window and runs it as fast as the host allows, on\n"
          "the frames' own time (16 ms a frame) and a fixed date (--date, else\n"
          "SOURCE_DATE_EPOCH, else 2000-01-01T00:00:00), so that two runs give the same\n"
          "results. It ends at the first idle frame once the script is done (at most 600\n"
          "frames), or as the options below say. The script's steps are in\n"
          "risc-headless(1).\n";
      break;
  }
  std::vector<std::pair<std::string, std::string>> options;
  for (const OptionSpec &entry : table) {
    // Entries marked help_only are included here, unlike in the usage texts.
    if (!in(entry, program)) continue;
    std::string left = synopsis(entry);
    if (entry.letter != 0) left += std::string(", -") + entry.letter;
    options.emplace_back(left, entry.help);
  }
  text += "\nOptions:\n" + columns(options);
  if (program == Program::RISC) {
    text +=
        "\nSettings:\n"
        "  $XDG_CONFIG_HOME/risc/risc.conf (~/.config/risc/risc.conf), or --config FILE:\n"
        "  each long option as \"name = value\" (a flag: true or false), and the host\n"
        "  keys under [keys] (\"screenshot = Ctrl+F9\"); the command line wins.\n";
  }
  if (!keys.empty()) text += "\nKeys:\n" + help_columns(keys);
  if (program == Program::HEADLESS) {
    text +=
        "\nExit status:\n"
        "  0    an exit condition was met, or with none given the run ended as asked\n"
        "  1    a usage or start-up error, or an output file that can't be written\n"
        "  2    the run ended before an exit condition was met or the script was done\n"
        "  3    --timeout ended the run\n"
        "  4    the guest's serial output held a --fail-on-serial text\n"
        "  5    a replay left its recording\n"
        "  130  SIGINT ended the run (its summary and output files written)\n"
        "  143  SIGTERM ended the run, likewise\n";
  }
  return text;
}

std::string version_text(Program program) {
  return std::string(name_of(program)) + " " + risc_version() + "\n";
}

bool parse_colors(const char *text, ScreenColors *colors) {
  uint32_t pair[2];
  const char *p = text;
  for (int i = 0; i < 2; i++) {
    // Before the second colour a comma is required and stepped over.
    if (i == 1 && *p++ != ',') return false;
    if (*p == '#') p++;
    pair[i] = 0;
    // Exactly six digits are taken. Text that is too short stops at its terminator, which isn't a
    // hex digit, and a seventh digit fails where the comma or the end is due.
    for (int digit = 0; digit < 6; digit++, p++) {
      if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      pair[i] = pair[i] << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
  }
  // The output is written only once the whole text has been accepted. The second colour read goes
  // first in the initialiser.
  if (*p != '\0') return false;
  *colors = ScreenColors{pair[1], pair[0]};
  return true;
}

// Skips white space, takes an optional sign and reads digits up to the first other character,
// which it returns a pointer to, so set_size can go on from there. Without a digit it leaves the
// value untouched.
const char *scan_int(const char *text, int *value) {
  const char *p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  // Accumulate as a negative number so that INT_MIN itself fits.
  long long n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); p++) {
    // Stopping one below INT_MIN keeps the product far inside long long however many digits come,
    // and still marks the number as out of range. For "99999999999" the sum stops at -2147483649,
    // is negated to 2147483649 and is then clamped to INT_MAX.
    n = std::max(n * 10 - (*p - '0'), static_cast<long long>(INT_MIN) - 1);
  }
  if (!negative) n = -n;
  *value = static_cast<int>(std::clamp(n, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
  return p;
}

std::optional<Settings> parse_options(Program program, int argc, char **argv, std::string *why,
                                      const std::vector<std::string> &first) {
  // Puts the program name, the extra options and then the caller's arguments into one list and
  // parses that. The nested call has an empty first, so this happens once. getopt_long reorders
  // the temporary list and not argv, and the Settings point at the strings themselves, so the list
  // may go away but the strings in first may not.
  if (!first.empty()) {
    std::vector<char *> args = {argv[0]};
    for (const std::string &arg : first) args.push_back(const_cast<char *>(arg.c_str()));
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    // The count leaves out the closing null pointer, as argc does.
    return parse_options(program, static_cast<int>(args.size()) - 1, args.data(), why);
  }
  std::string ignored;
  // A local string stands in when the caller wants no message, so the code below can write through
  // why without checking.
  if (why == nullptr) why = &ignored;
  why->clear();
  const std::vector<option> options = long_options(program);
  const std::string letters = short_options(program);
  Settings settings;
  settings.program = program;
  optind = 0;  // start afresh, also when called more than once in a process
  for (int opt; (opt = getopt_long(argc, argv, letters.c_str(), options.data(), nullptr)) != -1;) {
    const OptionSpec *entry = nullptr;
    // Only this program's entries are compared.
    for (size_t i = 0; i < std::size(table); i++) {
      if (value_of(i) == opt && in(table[i], program)) entry = &table[i];
    }
    // getopt_long returns '?' for an unknown option or a missing argument, which no entry has as
    // its code. It has already printed its own message, so why stays empty.
    if (entry == nullptr) return std::nullopt;
    if (!entry->apply(settings, optarg)) {
      // For example, --filter cubic ends in "expected nearest or linear". Options without an
      // expected text leave why empty, and the caller prints the usage text alone.
      if (entry->expected != nullptr) {
        *why = std::string(name_of(program)) + ": bad --" + entry->name + " \"" + printable_name(optarg) +
               "\": expected " + entry->expected;
      }
      return std::nullopt;
    }
  }
  // Help and version need no disk image, so they return before those checks, but after the loop: a
  // bad option anywhere on the line still fails.
  if (settings.help || settings.version) return settings;
  if (settings.monitor && settings.serial_in != nullptr && std::strcmp(settings.serial_in, "-") == 0) {
    *why = std::string(name_of(program)) + ": --serial-in - and --monitor can't both read standard input";
    return std::nullopt;
  }
  // After the loop optind is at the first argument that isn't an option, so the difference counts
  // those left over.
  if (settings.demo && argc - optind != 0) {
    *why = std::string(name_of(program)) + ": --demo takes no disk image";
    return std::nullopt;
  }
  // Here disk_image stays null although boot_from_serial may be off, so callers must look at demo
  // and start_screen first.
  if (settings.demo || (settings.start_screen && argc - optind == 0)) return settings;
  // One image is accepted with or without --boot-from-serial, and none only with it. Two or more
  // fail without a message of their own.
  if (argc - optind == 1) {
    settings.disk_image = argv[optind];
  } else if (argc - optind == 0 && !settings.boot_from_serial) {
    *why = std::string(name_of(program)) + ": no disk image given";
    return std::nullopt;
  } else if (argc - optind != 0) {
    return std::nullopt;
  }
  // A replay takes its input from the recording alone, and starts from the recording's snapshot.
  const std::pair<bool, const char *> apart[] = {{settings.record != nullptr, "--record"},
                                                 {settings.script != nullptr, "--script"},
                                                 {settings.load_state != nullptr, "--load-state"},
                                                 {settings.realtime, "--realtime"}};
  // The first conflict in the list is the one reported: with both --record and --script given, the
  // message names --record.
  for (const auto &[given, name] : apart) {
    if (settings.replay != nullptr && given) {
      *why = std::string(name_of(program)) + ": --replay and " + name + " can't be used together";
      return std::nullopt;
    }
  }
  return settings;
}

// Takes an optional minus but no plus or spaces. The minus is left to the range check, so "-5"
// fails against a minimum of 0 while "-0" passes as 0.
std::optional<int> scan_whole_int(const char *text, int min, int max) {
  bool negative = *text == '-';
  const char *p = negative ? text + 1 : text;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
  long long n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); p++) {
    // The cap is INT_MAX + 2 so that an oversized number stays out of range with either sign.
    // Negated it is INT_MIN - 1, whereas INT_MAX + 1 would turn into INT_MIN, a valid int.
    n = std::min(n * 10 + (*p - '0'), static_cast<long long>(INT_MAX) + 2);
  }
  if (*p != '\0') return std::nullopt;
  if (negative) n = -n;
  if (n < min || n > max) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<uint32_t> scan_led_value(const char *text) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char *p = text + 2;
    uint32_t n = 0;
    // Stopping once n passes 0xFF keeps a long run of digits from wrapping round to a small value.
    // Leading zeros are fine: "0x001" is 1.
    for (; std::isxdigit(static_cast<unsigned char>(*p)) && n <= 0xFF; p++) {
      n = n * 16 + static_cast<uint32_t>(
                       std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::tolower(*p) - 'a' + 10);
    }
    // The first test catches a bare "0x" with no digits.
    if (p == text + 2 || *p != '\0' || n > 0xFF) return std::nullopt;
    return n;
  }
  // A leading zero doesn't mean octal: "010" is ten.
  std::optional<int> n = scan_whole_int(text, 0, 255);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that the leap day comes last and doesn't shift the months before
  // it. January and February belong to the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down. January of year
  // 0 becomes year -1, which gives era -1 and year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months run from 0 for March to 11 for February, and the fraction gives the days before each: 0
  // for March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date the era is 4, the year 369 and the day 306, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> scan_date(const char *text) {
  // The digits' places in "YYYY-MM-DDTHH:MM:SS"; every other place is its separator.
  static const char shape[] = "dddd-dd-ddTdd:dd:dd";
  // The terminator matches neither a digit nor a separator, so a short text ends the loop before
  // anything past its end is read.
  for (size_t i = 0; i < sizeof shape - 1; i++) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
    if (!ok) return std::nullopt;
  }
  if (text[sizeof shape - 1] != '\0') return std::nullopt;
  // Relies on the shape check above: these places are known to hold digits.
  auto number = [&](int at, int digits) {
    int n = 0;
    for (int i = 0; i < digits; i++) n = n * 10 + (text[at + i] - '0');
    return n;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // February has 29 here, and the leap year test below removes the 29th in other years. The month
  // is checked first in the condition, before it is used as an index.
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return std::nullopt;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  // A leap second, written as 60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // days_from_civil returns 64 bits, so the product is computed in 64 bits too.
  // 1970-01-02T00:00:01 gives 86401, and dates before 1970 give negative numbers.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}
