// The command lines of risc and risc-headless: the strict parser on tables of
// argument vectors, and the getopt options and usage texts made from the one
// option table.
#include "session-options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *name_of(Program program) { return program == Program::RISC ? "risc" : "risc-headless"; }

// Labels a failing case in the trace output. Arguments are joined by single spaces without quotes,
// so an empty argument shows up as two spaces in a row.
std::string joined(Program program, const std::vector<std::string> &args) {
  std::string s = name_of(program);
  for (const auto &a : args) s += " " + a;
  return s;
}

// Builds an argument vector the way main would receive it, with the program's name in front. A
// null why means that the caller does not want the reason for a rejection.
std::optional<Settings> parse(const std::vector<std::string> &args, Program program = Program::RISC,
                              std::string *why = nullptr) {
  // Being static, the strings outlive the call, so pointers to them in the returned Settings stay
  // good until the next parse() replaces them. A result therefore has to be examined before
  // parse() is called again.
  static std::vector<std::string> storage;  // getopt_long keeps pointers into argv
  storage = args;
  storage.insert(storage.begin(), name_of(program));
  std::vector<char *> argv;
  // The pointers are taken after the insert above, which moves the strings. A short string keeps
  // its characters inside the object, so a pointer taken earlier would no longer point at its
  // text.
  for (auto &a : storage) argv.push_back(a.data());
  // An argument vector ends with a null pointer that argc does not count, which is why the size
  // passed below is that of storage and not of argv.
  argv.push_back(nullptr);
  return parse_options(program, static_cast<int>(storage.size()), argv.data(), why);
}

// The defaults are what the bare command line "disk.img" must give, so a case names just the
// fields its options change. Designated initialisers have to follow the order of declaration, so
// moving a field here can stop cases in the table from compiling.
struct Expect {
  int w = 1024, h = 768;
  bool size_option = false;
  int mem = 0;
  // Zero stands for no zoom chosen: the values 0, -2, abc and nan are all expected to leave it so.
  double zoom = 0;
  bool fullscreen = false, leds = false, boot_from_serial = false;
  std::string serial_in = "", serial_out = "";
  std::string image = "disk.img";
  int frames = 600;
  // Kept apart from the number, so that asking for 600 frames outright can be told from getting
  // 600 by default.
  bool frames_option = false;
  int until_idle = 0;
  double timeout = 0;
  std::vector<std::string> exit_on_serial = {};
  std::vector<uint32_t> exit_on_leds = {};
  std::vector<std::string> fail_on_serial = {};
  // An optional rather than a special number, because 0 is a real date here: 1970-01-01T00:00:00
  // must parse to it.
  std::optional<int64_t> date = std::nullopt;
  bool realtime = false, overlay = false;
  std::string overlay_out = "";
  std::string screenshot = "", script = "", clipboard = "", clipboard_out = "";
  std::string load_state = "", save_state = "";
  bool force_state = false, save_state_on_quit = false, monitor = false;
  std::string filter = "";
  bool integer_scale = false;
  // Colours are RRGGBB in one number: "#1a2B3c" must come out as 0x1A2B3C, with the # optional and
  // the case of the digits ignored.
  uint32_t foreground = 0xFDF6E3, background = 0x657B83;
  bool help = false, version = false;
};

// A case without an Expect must be refused by the parser. The program defaults to RISC, so a
// headless case has to name its program, or it is silently tried against the other set of options.
struct OptionCase {
  std::vector<std::string> args;
  std::optional<Expect> expect;  // none: usage text
  Program program = Program::RISC;
};

// Sizes show the rounding: 1000 becomes 992, which is 31 words of 32 pixels, and 10 is raised to
// 32. "0x40" is read as width 0 and height 40, not as a hex number, and gives 32 by 40. Where an
// option is repeated, the last value wins, except for the exit and fail conditions, which pile up,
// and for a zoom that does not count: 3 followed by -1 stays 3. In "--frames disk.img" the option
// swallows the image name and then fails on it.
const std::vector<OptionCase> option_cases = {
    {{"disk.img"}, Expect{}},
    {{}, std::nullopt},
    {{"a.img", "b.img"}, std::nullopt},
    {{"--mem", "abc", "disk.img"}, std::nullopt},
    {{"--mem", "", "disk.img"}, std::nullopt},
    {{"--size", "12", "disk.img"}, std::nullopt},
    {{"--size", "12x", "disk.img"}, std::nullopt},
    {{"--size", "12*40", "disk.img"}, std::nullopt},
    {{"--bogus", "disk.img"}, std::nullopt},
    {{"disk.img", "--zoom"}, std::nullopt},
    {{"--boot-from-serial"}, Expect{.boot_from_serial = true, .image = ""}},
    {{"-S", "disk.img"}, Expect{.boot_from_serial = true}},
    {{"--boot-from-serial", "a.img", "b.img"}, std::nullopt},
    // Framebuffer sizes: width clamped and cut to whole words, height clamped.
    {{"--size", "1000x700", "disk.img"}, Expect{.w = 992, .h = 700, .size_option = true}},
    {{"--size", "10x5000", "disk.img"}, Expect{.w = 32, .h = 2048, .size_option = true}},
    {{"--size", "3000x3000", "disk.img"}, Expect{.w = 2048, .h = 2048, .size_option = true}},
    {{"--size", "99999999999x5", "disk.img"}, Expect{.w = 2048, .h = 32, .size_option = true}},
    {{"--size", "-99999999999x99999999999", "disk.img"}, Expect{.w = 32, .h = 2048, .size_option = true}},
    {{"--size=1024x 768", "disk.img"}, Expect{.w = 1024, .h = 768, .size_option = true}},
    {{"-s", "0x40", "disk.img"}, Expect{.w = 32, .h = 40, .size_option = true}},
    // Memory sizes are passed on as read; the machine clamps them.
    {{"--mem", "64", "disk.img"}, Expect{.mem = 64}},
    {{"--mem=0", "disk.img"}, Expect{.mem = 0}},
    {{"-m", "12abc", "disk.img"}, Expect{.mem = 12}},
    {{"-m-3", "disk.img"}, Expect{.mem = -3}},
    {{"--mem", "99999999999", "disk.img"}, Expect{.mem = INT_MAX}},
    {{"--mem", "-99999999999", "disk.img"}, Expect{.mem = INT_MIN}},
    {{"--mem", "2147483647", "disk.img"}, Expect{.mem = INT_MAX}},
    {{"--mem", "-2147483648", "disk.img"}, Expect{.mem = INT_MIN}},
    {{"--mem", "4", "--mem", "8", "disk.img"}, Expect{.mem = 8}},
    // Zoom: only positive numbers count, trailing text is ignored.
    {{"--zoom", "1.5", "disk.img"}, Expect{.zoom = 1.5}},
    {{"--zoom=2x", "disk.img"}, Expect{.zoom = 2}},
    {{"--zoom", "0", "disk.img"}, Expect{}},
    {{"--zoom", "-2", "disk.img"}, Expect{}},
    {{"--zoom", "abc", "disk.img"}, Expect{}},
    {{"--zoom", "nan", "disk.img"}, Expect{}},
    {{"--zoom", "inf", "disk.img"}, Expect{.zoom = INFINITY}},
    {{"-z", "1e308", "disk.img"}, Expect{.zoom = 1e308}},
    {{"--zoom", "3", "--zoom", "-1", "disk.img"}, Expect{.zoom = 3}},
    // Flags and files, options also after the image.
    {{"disk.img", "--fullscreen", "-L"}, Expect{.fullscreen = true, .leds = true}},
    {{"--serial-in", "in.fifo", "disk.img"}, Expect{.serial_in = "in.fifo"}},
    {{"-O", "out.txt", "disk.img"}, Expect{.serial_out = "out.txt"}},
    // The picture.
    {{"--filter", "nearest", "disk.img"}, Expect{.filter = "nearest"}},
    {{"--filter=linear", "--integer-scale", "disk.img"}, Expect{.filter = "linear", .integer_scale = true}},
    {{"--filter", "Nearest", "disk.img"}, std::nullopt},
    {{"--filter", "", "disk.img"}, std::nullopt},
    {{"--filter", "best", "disk.img"}, std::nullopt},
    {{"--colors", "000000,FFFFFF", "disk.img"}, Expect{.foreground = 0, .background = 0xFFFFFF}},
    {{"--colors=#1a2B3c,#FfEeDd", "disk.img"}, Expect{.foreground = 0x1A2B3C, .background = 0xFFEEDD}},
    {{"--colors", "FFFFFF", "disk.img"}, std::nullopt},
    {{"--colors", "FFFFFF,00000", "disk.img"}, std::nullopt},
    {{"--colors", "FFFFFF,0000000", "disk.img"}, std::nullopt},
    {{"--colors", "FFFFFF;000000", "disk.img"}, std::nullopt},
    {{"--colors", "GGGGGG,000000", "disk.img"}, std::nullopt},
    {{"--colors", "FFFFFF,000000,", "disk.img"}, std::nullopt},
    {{"--colors", " FFFFFF,000000", "disk.img"}, std::nullopt},
    {{"--colors", "0xFFFF,000000", "disk.img"}, std::nullopt},
    // Help and version need no image and take no notice of other arguments.
    {{"--help"}, Expect{.image = "", .help = true}},
    {{"-h", "a.img", "b.img"}, Expect{.image = "", .help = true}},
    {{"--version"}, Expect{.image = "", .version = true}},
    {{"disk.img", "--version", "--zoom", "2"}, Expect{.zoom = 2, .image = "", .version = true}},
    {{"--help", "--bogus"}, std::nullopt},
    {{"--help=x"}, std::nullopt},
    // The headless runner's options are not risc's.
    {{"--frames", "5", "disk.img"}, std::nullopt},
    {{"--clipboard-out", "c.txt", "disk.img"}, std::nullopt},

    // The headless runner: the shared options read as in risc.
    {{"disk.img"}, Expect{}, Program::HEADLESS},
    {{}, std::nullopt, Program::HEADLESS},
    {{"a.img", "b.img"}, std::nullopt, Program::HEADLESS},
    {{"--mem", "abc", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--mem", "12abc", "disk.img"}, Expect{.mem = 12}, Program::HEADLESS},
    {{"--mem", "99999999999", "disk.img"}, Expect{.mem = INT_MAX}, Program::HEADLESS},
    {{"--size", "12x", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"disk.img", "--size=1000x700"}, Expect{.w = 992, .h = 700, .size_option = true}, Program::HEADLESS},
    {{"--size", "10x5000", "--size", "64x64", "disk.img"},
     Expect{.w = 64, .h = 64, .size_option = true},
     Program::HEADLESS},
    // Its own options, every number strict.
    {{"--frames", "100", "disk.img"}, Expect{.frames = 100, .frames_option = true}, Program::HEADLESS},
    {{"--frames", "0", "disk.img"}, Expect{.frames = 0, .frames_option = true}, Program::HEADLESS},
    {{"--frames", "2147483647", "disk.img"},
     Expect{.frames = INT_MAX, .frames_option = true},
     Program::HEADLESS},
    {{"--frames=7x", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--frames", "abc", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--frames", "", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--frames", " 5", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--frames", "+5", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--frames", "-1", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--frames", "99999999999", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--frames", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--until-idle", "3", "disk.img"}, Expect{.until_idle = 3}, Program::HEADLESS},
    {{"--until-idle", "0", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--until-idle", "3s", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--timeout", "30", "disk.img"}, Expect{.timeout = 30}, Program::HEADLESS},
    {{"--timeout", "2.5", "disk.img"}, Expect{.timeout = 2.5}, Program::HEADLESS},
    {{"--timeout", "0", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--timeout", "-1", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--timeout", "1m", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--timeout", ".5", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--timeout", "inf", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--timeout", "1e3", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-serial", "PASS\\n", "disk.img"}, Expect{.exit_on_serial = {"PASS\\n"}}, Program::HEADLESS},
    {{"--exit-on-serial", "", "disk.img"}, std::nullopt, Program::HEADLESS},
    // Every exit and fail text is kept, in order; each escape is one of five.
    {{"--exit-on-serial", "Hello", "--fail-on-serial", "ERR", "--exit-on-serial", "\\x41\\\\\\r\\t",
      "--fail-on-serial", "panic", "disk.img"},
     Expect{.exit_on_serial = {"Hello", "\\x41\\\\\\r\\t"}, .fail_on_serial = {"ERR", "panic"}},
     Program::HEADLESS},
    {{"--exit-on-serial", "\\x", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-serial", "\\xZZ", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-serial", "\\x4", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-serial", "\\q", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-serial", "A\\", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--fail-on-serial", "A\\", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--fail-on-serial", "", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--fail-on-serial", "FAIL", "disk.img"}, std::nullopt, Program::RISC},
    {{"--exit-on-leds", "0", "disk.img"}, Expect{.exit_on_leds = {0}}, Program::HEADLESS},
    {{"--exit-on-leds", "255", "disk.img"}, Expect{.exit_on_leds = {255}}, Program::HEADLESS},
    {{"--exit-on-leds", "0x81", "disk.img"}, Expect{.exit_on_leds = {0x81}}, Program::HEADLESS},
    {{"--exit-on-leds", "0XfF", "--exit-on-leds", "7", "disk.img"},
     Expect{.exit_on_leds = {0xFF, 7}},
     Program::HEADLESS},
    {{"--exit-on-leds", "256", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-leds", "0x100", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-leds", "0x", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--exit-on-leds", "7------0", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--date", "2024-02-29T12:30:15", "disk.img"}, Expect{.date = 1709209815}, Program::HEADLESS},
    {{"--date", "1970-01-01T00:00:00", "disk.img"}, Expect{.date = 0}, Program::HEADLESS},
    {{"--date", "2023-02-29T00:00:00", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--date", "2024-01-01", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--date", "2024-01-01 00:00:00", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--realtime", "--overlay", "disk.img"}, Expect{.realtime = true, .overlay = true}, Program::HEADLESS},
    {{"--overlay-out", "o.img", "disk.img"},
     Expect{.overlay = true, .overlay_out = "o.img"},
     Program::HEADLESS},
    {{"--out", "s.pbm", "--script", "s.txt", "--clipboard", "a\\nb", "--clipboard-out", "c.txt", "disk.img"},
     Expect{.screenshot = "s.pbm", .script = "s.txt", .clipboard = "a\\nb", .clipboard_out = "c.txt"},
     Program::HEADLESS},
    {{"--screenshot", "a.png", "--out", "b.pbm", "disk.img"},
     Expect{.screenshot = "b.pbm"},
     Program::HEADLESS},
    {{"--clipboard", "x", "--clipboard", "y", "disk.img"}, Expect{.clipboard = "y"}, Program::HEADLESS},
    // Snapshots and the monitor: saving on quit is risc's, saving at the end the headless runner's.
    {{"--load-state", "s.state", "--force-state", "--monitor", "--save-state-on-quit", "disk.img"},
     Expect{.load_state = "s.state", .force_state = true, .save_state_on_quit = true, .monitor = true}},
    {{"--load-state=a.state", "--save-state", "b.state", "--monitor", "disk.img"},
     Expect{.load_state = "a.state", .save_state = "b.state", .monitor = true},
     Program::HEADLESS},
    {{"--save-state", "b.state", "disk.img"}, std::nullopt},
    {{"--save-state-on-quit", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--load-state", "disk.img"}, std::nullopt},
    // --help and --version need no image.
    {{"--help"}, Expect{.image = "", .help = true}, Program::HEADLESS},
    {{"--version", "disk.img"}, Expect{.image = "", .version = true}, Program::HEADLESS},
    // risc's window options are not the headless runner's; its machine and serial options are.
    {{"--zoom", "2", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"-f", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--boot-from-serial"}, Expect{.boot_from_serial = true, .image = ""}, Program::HEADLESS},
    {{"-S", "-L", "disk.img"}, Expect{.leds = true, .boot_from_serial = true}, Program::HEADLESS},
    {{"--serial-in", "in.fifo", "-O", "out.txt", "disk.img"},
     Expect{.serial_in = "in.fifo", .serial_out = "out.txt"},
     Program::HEADLESS},
    {{"--filter", "nearest", "disk.img"}, std::nullopt, Program::HEADLESS},
    {{"--colors", "000000,FFFFFF", "disk.img"}, std::nullopt, Program::HEADLESS},
    // And the headless runner's options are not risc's.
    {{"--overlay", "disk.img"}, std::nullopt},
    {{"--date", "2024-01-01T00:00:00", "disk.img"}, std::nullopt},
};

// Building a std::string from a null pointer is undefined, so null becomes "". As a result, these
// comparisons do not tell an option that was never given from one given an empty text.
std::string text(const char *s) { return s != nullptr ? s : ""; }

TEST(ParseOptions, TableOfCommandLines) {
  for (const OptionCase &c : option_cases) {
    // The trace names the command line in each failure below; without it, a mismatch would show
    // the field but not the case.
    SCOPED_TRACE(joined(c.program, c.args));
    std::optional<Settings> s = parse(c.args, c.program);
    // Fatal on purpose: the lines below dereference both optionals. A mismatch ends the whole
    // test, so later cases in the table are not tried until it is put right.
    ASSERT_EQ(s.has_value(), c.expect.has_value());
    // Both are empty at this point or neither is, so this check also covers the dereference of
    // c.expect.
    if (!s) continue;
    const Expect &e = *c.expect;
    EXPECT_EQ(s->width, e.w);
    EXPECT_EQ(s->height, e.h);
    EXPECT_EQ(s->size_option, e.size_option);
    EXPECT_EQ(s->mem_option, e.mem);
    // Exact comparison of doubles works because the expected values are written with the same
    // digits as the arguments. Infinity equals itself as well, and the nan case expects 0, so no
    // NaN is compared.
    EXPECT_EQ(s->zoom, e.zoom);
    EXPECT_EQ(s->fullscreen, e.fullscreen);
    EXPECT_EQ(s->leds, e.leds);
    EXPECT_EQ(s->boot_from_serial, e.boot_from_serial);
    EXPECT_EQ(text(s->serial_in), e.serial_in);
    EXPECT_EQ(text(s->serial_out), e.serial_out);
    // With --help or --version the expected image is empty even where the command line names one,
    // as in "disk.img --version --zoom 2".
    EXPECT_EQ(text(s->disk_image), e.image);
    EXPECT_EQ(s->frames, e.frames);
    EXPECT_EQ(s->frames_option, e.frames_option);
    EXPECT_EQ(s->until_idle, e.until_idle);
    EXPECT_EQ(s->timeout, e.timeout);
    // Copied into strings so that the texts are compared and not the stored element type. Escapes
    // are still as typed at this stage: the expected "PASS\\n" holds a backslash and an n, not a
    // line feed.
    EXPECT_EQ(std::vector<std::string>(s->exit_on_serial.begin(), s->exit_on_serial.end()), e.exit_on_serial);
    // Order counts: "0XfF" followed by "7" must give 255 and then 7.
    EXPECT_EQ(s->exit_on_leds, e.exit_on_leds);
    EXPECT_EQ(std::vector<std::string>(s->fail_on_serial.begin(), s->fail_on_serial.end()), e.fail_on_serial);
    EXPECT_EQ(s->date, e.date);
    EXPECT_EQ(s->realtime, e.realtime);
    EXPECT_EQ(s->overlay, e.overlay);
    // A case giving --overlay-out alone expects overlay to be true too, so the file option
    // switches the overlay on.
    EXPECT_EQ(text(s->overlay_out), e.overlay_out);
    EXPECT_EQ(s->help, e.help);
    EXPECT_EQ(s->version, e.version);
    EXPECT_EQ(text(s->screenshot), e.screenshot);
    EXPECT_EQ(text(s->script), e.script);
    EXPECT_EQ(text(s->clipboard), e.clipboard);
    EXPECT_EQ(text(s->clipboard_out), e.clipboard_out);
    EXPECT_EQ(text(s->load_state), e.load_state);
    EXPECT_EQ(text(s->save_state), e.save_state);
    EXPECT_EQ(s->force_state, e.force_state);
    EXPECT_EQ(s->save_state_on_quit, e.save_state_on_quit);
    EXPECT_EQ(s->monitor, e.monitor);
    EXPECT_EQ(text(s->filter), e.filter);
    EXPECT_EQ(s->integer_scale, e.integer_scale);
    EXPECT_EQ(s->colors.foreground, e.foreground);
    EXPECT_EQ(s->colors.background, e.background);
  }
}

// Every bad command line, once: the line printed before the usage text (""
// where getopt_long has said it already, or the usage text alone says it).
// The tests of the real programs run a few of these for the exit status and
// where the usage text goes.
TEST(ParseOptions, SaysWhyBeforeTheUsageText) {
  // The reason is compared whole, including the program's name in front and the argument quoted
  // exactly as typed, so a doubled backslash in these literals is a single one in both places. An
  // empty reason is a requirement of its own: the parser must refuse the line and still leave why
  // empty. An option that belongs to the other program falls in that group, as with --zoom for the
  // headless runner.
  struct Case {
    std::vector<std::string> args;
    Program program;
    std::string why;
  } cases[] = {
      {{}, Program::RISC, "risc: no disk image given"},
      {{"--zoom", "2", "--leds"}, Program::RISC, "risc: no disk image given"},
      {{}, Program::HEADLESS, "risc-headless: no disk image given"},
      {{"a.img", "b.img"}, Program::RISC, ""},
      {{"--demo", "a.img"}, Program::RISC, "risc: --demo takes no disk image"},
      {{"--demo", "disk.img"}, Program::HEADLESS, ""},
      {{"--boot-from-serial", "a.img", "b.img"}, Program::RISC, ""},
      {{"--mem", "abc", "disk.img"}, Program::RISC, ""},
      {{"--size", "12", "disk.img"}, Program::RISC, ""},
      {{"--bogus", "disk.img"}, Program::RISC, ""},
      {{"--filter", "sharp", "disk.img"},
       Program::RISC,
       "risc: bad --filter \"sharp\": expected nearest or linear"},
      {{"--colors", "red,blue", "disk.img"},
       Program::RISC,
       "risc: bad --colors \"red,blue\": expected two colours in hex, e.g. FDF6E3,657B83"},
      {{"--frames", "abc", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --frames \"abc\": expected a whole number of frames, 0 or more"},
      {{"--until-idle", "0", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --until-idle \"0\": expected a whole number of frames, 1 or more"},
      {{"--timeout", "soon", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --timeout \"soon\": expected seconds, e.g. 30 or 2.5"},
      {{"--exit-on-leds", "256", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-leds \"256\": expected 0 to 255, or 0x00 to 0xFF"},
      {{"--exit-on-serial", "", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-serial \"\": expected some text, with only the escapes \\n, \\r, \\t, "
       "\\\\ and \\xNN"},
      {{"--fail-on-serial", "\\x4", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --fail-on-serial \"\\x4\": expected some text, with only the escapes \\n, \\r, "
       "\\t, "
       "\\\\ and \\xNN"},
      {{"--date", "2024-13-01T00:00:00", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --date \"2024-13-01T00:00:00\": expected a date and time such as "
       "2024-02-29T12:30:00"},
      {{"--leds"}, Program::RISC, "risc: no disk image given"},
      {{"--size", "12x", "disk.img"}, Program::RISC, ""},
      {{"disk.img", "--zoom"}, Program::RISC, ""},  // getopt_long: the option requires an argument
      {{"--filter", "blur", "disk.img"},
       Program::RISC,
       "risc: bad --filter \"blur\": expected nearest or linear"},
      {{"--colors", "white,black", "disk.img"},
       Program::RISC,
       "risc: bad --colors \"white,black\": expected two colours in hex, e.g. FDF6E3,657B83"},
      {{"--frames", "-1", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --frames \"-1\": expected a whole number of frames, 0 or more"},
      {{"--frames", "5x", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --frames \"5x\": expected a whole number of frames, 0 or more"},
      {{"--frames", "99999999999", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --frames \"99999999999\": expected a whole number of frames, 0 or more"},
      {{"--timeout", "0", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --timeout \"0\": expected seconds, e.g. 30 or 2.5"},
      {{"--exit-on-leds", "0x1FF", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-leds \"0x1FF\": expected 0 to 255, or 0x00 to 0xFF"},
      {{"--exit-on-serial", "\\x", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-serial \"\\x\": expected some text, with only the escapes \\n, \\r, "
       "\\t, \\\\ and \\xNN"},
      {{"--exit-on-serial", "\\xZZ", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-serial \"\\xZZ\": expected some text, with only the escapes \\n, \\r, "
       "\\t, \\\\ and \\xNN"},
      {{"--exit-on-serial", "\\q", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-serial \"\\q\": expected some text, with only the escapes \\n, \\r, "
       "\\t, \\\\ and \\xNN"},
      {{"--exit-on-serial", "A\\", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-serial \"A\\\": expected some text, with only the escapes \\n, \\r, "
       "\\t, \\\\ and \\xNN"},
      {{"--exit-on-serial", "\\x4", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --exit-on-serial \"\\x4\": expected some text, with only the escapes \\n, \\r, "
       "\\t, \\\\ and \\xNN"},
      {{"--fail-on-serial", "", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --fail-on-serial \"\": expected some text, with only the escapes \\n, \\r, \\t, "
       "\\\\ and \\xNN"},
      {{"--date", "2023-02-29T00:00:00", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --date \"2023-02-29T00:00:00\": expected a date and time such as "
       "2024-02-29T12:30:00"},
      {{"--date", "yesterday", "disk.img"},
       Program::HEADLESS,
       "risc-headless: bad --date \"yesterday\": expected a date and time such as 2024-02-29T12:30:00"},
      {{"--mem", "abc", "disk.img"}, Program::HEADLESS, ""},
      {{"--size", "12x", "disk.img"}, Program::HEADLESS, ""},
      {{"--zoom", "2", "disk.img"}, Program::HEADLESS, ""},  // getopt_long: risc's option, not this one's
      {{"--monitor", "--serial-in", "-", "disk.img"},
       Program::HEADLESS,
       "risc-headless: --serial-in - and --monitor can't both read standard input"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(joined(c.program, c.args));
    // The filler proves that the parser writes why even when it has nothing to say; had it been
    // left alone, "stale" would differ from the expected "".
    std::string why = "stale";
    EXPECT_FALSE(parse(c.args, c.program, &why).has_value());
    EXPECT_EQ(why, c.why);
  }
  // Success has to clear the reason as well, so a caller that reuses one string does not print an
  // old message.
  std::string why = "stale";
  EXPECT_TRUE(parse({"disk.img"}, Program::RISC, &why).has_value());
  EXPECT_EQ(why, "");
}

// The texts the programs have always printed.
TEST(UsageText, StaysAsItWas) {
  // The whole text is compared, spacing included. Options marked help_only are kept out of it,
  // which is why --filter and --colors, though accepted by risc, do not appear. A new risc option
  // without that mark changes this text and fails here.
  EXPECT_EQ(usage_text(Program::RISC),
            "Usage: risc [OPTIONS...] DISK-IMAGE\n"
            "\n"
            "Options:\n"
            "  --fullscreen          Start the emulator in full screen mode\n"
            "  --zoom REAL           Scale the display in windowed mode\n"
            "  --leds                Log LED state on stdout\n"
            "  --mem MEGS            Set memory size\n"
            "  --size WIDTHxHEIGHT   Set framebuffer size\n"
            "  --boot-from-serial    Boot from serial line (disk image not required)\n"
            "  --serial-in FILE      Read serial input from FILE\n"
            "  --serial-out FILE     Write serial output to FILE\n"
            "\n");
}

// The headless runner's usage names every option it has, wrapped under its name.
TEST(UsageText, HeadlessListsEveryOption) {
  // Continuation lines are indented by 21 columns, the width of "Usage: risc-headless ", and an
  // option is never split from its argument. Entries marked help_only are left out here too, so
  // --fail-on-serial is accepted but not shown.
  EXPECT_EQ(usage_text(Program::HEADLESS),
            "Usage: risc-headless [--leds] [--frames N] [--until-idle N]\n"
            "                     [--timeout SECONDS] [--exit-on-serial TEXT]\n"
            "                     [--exit-on-leds VALUE] [--screenshot FILE.png]\n"
            "                     [--out SCREEN.pbm] [--script FILE]\n"
            "                     [--clipboard TEXT] [--clipboard-out FILE]\n"
            "                     [--date YYYY-MM-DDTHH:MM:SS] [--realtime]\n"
            "                     [--overlay] [--overlay-out FILE] [--mem MEGS]\n"
            "                     [--size WIDTHxHEIGHT] [--boot-from-serial]\n"
            "                     [--serial-in FILE] [--serial-out FILE] DISK-IMAGE\n");
}

// The headless runner's --help ends with its exit statuses, and fits 80 columns.
TEST(HelpText, HeadlessEndsWithTheExitStatuses) {
  std::string help = help_text(Program::HEADLESS);
  const std::string statuses =
      "\nExit status:\n"
      "  0    an exit condition was met, or with none given the run ended as asked\n"
      "  1    a usage or start-up error, or an output file that can't be written\n"
      "  2    the run ended before an exit condition was met or the script was done\n"
      "  3    --timeout ended the run\n"
      "  4    the guest's serial output held a --fail-on-serial text\n"
      "  5    a replay left its recording\n"
      "  130  SIGINT ended the run (its summary and output files written)\n"
      "  143  SIGTERM ended the run, likewise\n";
  // Has to be fatal: if help were the shorter text, the subtraction below would wrap around to a
  // huge position and substr would throw.
  ASSERT_GE(help.size(), statuses.size());
  // Compares the tail of the help, so nothing may follow the list of statuses, not even a blank
  // line.
  EXPECT_EQ(help.substr(help.size() - statuses.size()), statuses);
  std::istringstream lines(help);
  // Measures the complete help and not just the statuses, so a long help line in the option table
  // can fail here as well.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // The exit statuses belong to the headless runner; risc's help must not mention them.
  EXPECT_EQ(help_text(Program::RISC).find("Exit status:"), std::string::npos);
}

// An empty value means that the text must be refused.
struct NumberCase {
  const char *text;
  std::optional<int> value;
};

TEST(StrictNumbers, WholeIntsLedValuesAndDates) {
  // The limits passed below are -3 and 100, both inclusive: -3 and 100 are accepted, -4 and 101
  // refused. The whole text must be the number, without spaces, a plus sign or a hex prefix. The
  // twenty nines must be refused and not cut down to the limit, unlike the lenient --mem, where
  // 99999999999 becomes INT_MAX.
  const NumberCase ints[] = {{"0", 0},
                             {"17", 17},
                             {"-3", -3},
                             {"100", 100},
                             {"101", std::nullopt},
                             {"", std::nullopt},
                             {"-", std::nullopt},
                             {"5 ", std::nullopt},
                             {" 5", std::nullopt},
                             {"+5", std::nullopt},
                             {"0x10", std::nullopt},
                             {"-4", std::nullopt},
                             {"99999999999999999999", std::nullopt}};
  for (const NumberCase &c : ints) EXPECT_EQ(scan_whole_int(c.text, -3, 100), c.value) << c.text;
  // Decimal, or hex after 0x, from 0 to 255. It is the value that is limited and not the number of
  // digits: 0x00FF passes as 255, while 0x1FF fails. A bare prefix, a wrong digit and trailing
  // text are refused.
  const NumberCase leds[] = {{"0", 0},
                             {"7", 7},
                             {"0x0", 0},
                             {"0x00FF", 255},
                             {"0xa5", 0xA5},
                             {"256", std::nullopt},
                             {"-1", std::nullopt},
                             {"0x", std::nullopt},
                             {"0xg", std::nullopt},
                             {"0x1FF", std::nullopt},
                             {"x5", std::nullopt},
                             {"5h", std::nullopt}};
  for (const NumberCase &c : leds) {
    std::optional<uint32_t> want;
    // scan_led_value returns an unsigned number, so the expected int is converted before the
    // comparison; an empty value stays empty instead of turning into 0.
    if (c.value) want = static_cast<uint32_t>(*c.value);
    EXPECT_EQ(scan_led_value(c.text), want) << c.text;
  }
  // Seconds from the start of 1970 without any time zone shift. 64 bits are needed, as the year
  // 9999 is far beyond 32, and dates before 1970 are negative.
  struct DateCase {
    const char *text;
    std::optional<int64_t> seconds;
  };
  // The leap day rule is tested at both ends: 2000 has a 29 February, 1900 has none. The numbers
  // can be checked against each other: 951782400 - 946684800 is 5097600, or 59 days of 86400
  // seconds, the distance from 1 January to 29 February. Hour 24, minute 60 and second 60 are
  // refused, as are a month of one digit and a trailing Z.
  const DateCase dates[] = {
      {"2000-01-01T00:00:00", 946684800},    {"1970-01-01T00:00:00", 0},
      {"1969-12-31T23:59:59", -1},           {"2063-12-31T23:59:59", 2966371199},
      {"2000-02-29T00:00:00", 951782400},    {"9999-12-31T23:59:59", 253402300799},
      {"0000-01-01T00:00:00", -62167219200}, {"1900-02-29T00:00:00", std::nullopt},
      {"2001-04-31T00:00:00", std::nullopt}, {"2001-13-01T00:00:00", std::nullopt},
      {"2001-00-01T00:00:00", std::nullopt}, {"2001-01-00T00:00:00", std::nullopt},
      {"2001-01-01T24:00:00", std::nullopt}, {"2001-01-01T00:60:00", std::nullopt},
      {"2001-01-01T00:00:60", std::nullopt}, {"2001-01-01T00:00:00Z", std::nullopt},
      {"2001-1-01T00:00:00", std::nullopt},  {"", std::nullopt},
  };
  for (const DateCase &c : dates) EXPECT_EQ(scan_date(c.text), c.seconds) << c.text;
}

// --help lists every option of the program, its short letter and its help
// line, and the key lines it is given; --version names the program.
TEST(HelpText, ListsEveryOptionAndTheKeys) {
  // The second name is wider than the name column, which forces the layout where the description
  // moves to a line of its own.
  const HelpLine keys[] = {{"Pause", "Pause or resume"},
                           {"A key with a long name, longer than the column", "x"}};
  for (Program program : {Program::RISC, Program::HEADLESS}) {
    SCOPED_TRACE(name_of(program));
    std::string help = help_text(program, keys);
    // rfind with a start position of 0 can match at the very beginning and nowhere else, so this
    // tests that the help starts with the usage line, without searching the rest of it.
    EXPECT_EQ(help.rfind(std::string("Usage: ") + name_of(program) + " [OPTIONS...] DISK-IMAGE\n\n", 0), 0u)
        << help;
    for (const OptionSpec &entry : option_table()) {
      // Rebuilds the left column from the table entry, for example "--mem MEGS, -m". An entry
      // without an argument or without a letter leaves that part out.
      std::string left =
          std::string("--") + entry.name + (entry.argument ? std::string(" ") + entry.argument : "");
      if (entry.letter != 0) left += std::string(", -") + entry.letter;
      std::string line = "  " + left;
      // Descriptions start at column 28, after a gap of at least two spaces. "  --leds, -L" is 12
      // characters long and gets 16 spaces; an entry of more than 26 characters, indent included,
      // no longer fits in front of that column.
      line.resize(std::max(line.size() + 2, size_t{28}), ' ');
      // Either layout counts as listed: the description on the same line, or on the next one
      // behind 28 spaces when the name is too long.
      bool listed =
          help.find("\n" + line + entry.help + "\n") != std::string::npos ||
          help.find("\n  " + left + "\n" + std::string(28, ' ') + entry.help + "\n") != std::string::npos;
      // Checked in both directions: an option of this program must be listed, and an option of the
      // other must not be. The programs field is a set of bits, and each Program value is one of
      // them.
      EXPECT_EQ(listed, (entry.programs & static_cast<uint8_t>(program)) != 0) << entry.name;
    }
    EXPECT_NE(help.find("\nKeys:\n  Pause                     Pause or resume\n"
                        "  A key with a long name, longer than the column\n"
                        "                            x\n"),
              std::string::npos)
        << help;
    // Without key lines the heading has to go too, so the help never shows an empty section.
    EXPECT_EQ(help_text(program).find("Keys:"), std::string::npos);
  }
  EXPECT_EQ(version_text(Program::RISC), "risc " + std::string(RISC_TEST_VERSION) + "\n");
  EXPECT_EQ(version_text(Program::HEADLESS), "risc-headless " + std::string(RISC_TEST_VERSION) + "\n");
}

TEST(OptionTable, NamesAndLettersAreUnique) {
  std::set<std::string> names;
  // Kept apart from the names because letter 0 means that there is no short form. Several entries
  // may share it, so it must not count as a duplicate.
  std::set<char> letters;
  for (const OptionSpec &entry : option_table()) {
    SCOPED_TRACE(entry.name);
    // The second member of insert's result is false when the value was already there, which is how
    // a duplicate is noticed.
    EXPECT_TRUE(names.insert(entry.name).second);
    if (entry.letter != 0) {
      EXPECT_TRUE(letters.insert(entry.letter).second);
    }
    // getopt_long uses both characters itself: a colon in the short option string marks an
    // argument, and a question mark is what it returns for an option it does not accept.
    EXPECT_NE(entry.letter, ':');
    EXPECT_NE(entry.letter, '?');
    // An entry with neither program's bit set could not be reached from any command line.
    EXPECT_NE(entry.programs & IN_BOTH, 0);
    // Each entry has to bring its own function.
    EXPECT_NE(entry.apply, nullptr);
  }
}

// What getopt_long is given and what the usage text shows, for each program,
// is the table's entries of that program and nothing else.
TEST(OptionTable, GeneratedOptionsAndUsageFollowTheTable) {
  for (Program program : {Program::RISC, Program::HEADLESS}) {
    SCOPED_TRACE(name_of(program));
    // The three products are made from the same table for one program and then checked side by
    // side against it in the loop below.
    std::vector<option> longs = long_options(program);
    std::string shorts = short_options(program);
    std::string usage = usage_text(program);
    ASSERT_FALSE(longs.empty());
    // getopt_long finds the end of the list by an entry of zeros; without one it would read on
    // past the vector.
    EXPECT_EQ(longs.back().name, nullptr);
    EXPECT_EQ(longs.back().val, 0);
    std::set<int> values;
    // next walks through the long options in step with the table, and letters counts the short
    // ones; both are needed for the totals after the loop.
    size_t next = 0, letters = 0;
    for (const OptionSpec &entry : option_table()) {
      SCOPED_TRACE(entry.name);
      bool has = (entry.programs & static_cast<uint8_t>(program)) != 0;
      // The headless usage brackets its options, as in "[--mem MEGS", while risc's gives each a
      // line, as in "  --mem MEGS ". So for risc the bracket is cut off, and the indent and a
      // trailing space are added. That space keeps a name from matching inside a longer one that
      // goes on with a dash.
      std::string shown =
          std::string("[--") + entry.name + (entry.argument ? std::string(" ") + entry.argument : "");
      if (program == Program::RISC) shown = "  " + shown.substr(1) + " ";
      // An entry must appear exactly when it belongs to the program and is not marked help_only,
      // so an unwanted appearance fails just as a missing one does.
      EXPECT_EQ(usage.find(shown) != std::string::npos, has && !entry.help_only) << shown;
      // An entry without a letter is not searched for, since looking for character 0 would say
      // nothing about the options.
      size_t at = entry.letter != 0 ? shorts.find(entry.letter) : std::string::npos;
      if (!has) {
        // This relies on letters being unique over the whole table and not just within one
        // program; a letter used once by each would be found here through the other entry.
        EXPECT_EQ(at, std::string::npos);
        continue;
      }
      // The extra one keeps the closing entry of zeros out of reach, so a list that is too short
      // stops the test here and not by an index past its end.
      ASSERT_LT(next + 1, longs.size());
      const option &o = longs[next++];  // in the table's order
      EXPECT_STREQ(o.name, entry.name);
      EXPECT_EQ(o.has_arg, entry.argument != nullptr ? required_argument : no_argument);
      // With a null flag getopt_long returns val to its caller; otherwise it would store val
      // through the pointer and return 0.
      EXPECT_EQ(o.flag, nullptr);
      EXPECT_TRUE(values.insert(o.val).second) << "value " << o.val << " twice";
      if (entry.letter == 0) {
        // Options without a letter need values that no character can have, so that they cannot be
        // mistaken for a short option or for the question mark of an error.
        EXPECT_GE(o.val, 256);
        continue;
      }
      letters++;
      // The long and the short form return the same value, so whoever handles one handles the
      // other.
      EXPECT_EQ(o.val, entry.letter);
      ASSERT_NE(at, std::string::npos);
      // An argument is marked by a colon right after the letter, as with m in "m:". The length is
      // tested first because the letter may be the last character, like the h in the headless
      // string.
      EXPECT_EQ(entry.argument != nullptr, at + 1 < shorts.size() && shorts[at + 1] == ':');
    }
    // The table's entries and the closing one account for the whole list, so nothing extra can
    // hide behind the entries checked in the loop.
    EXPECT_EQ(next + 1, longs.size());
    // The same for the short options: "Lm:s:SI:O:h" is 11 characters, 7 letters and 4 colons. A
    // letter that is not in the table would make the string longer than that sum.
    EXPECT_EQ(shorts.size(), letters + std::count(shorts.begin(), shorts.end(), ':'));
  }
  // The checks above derive their expectations from the table; this literal pins the actual
  // letters and their order, so a letter changed in the table itself is noticed too.
  EXPECT_EQ(short_options(Program::HEADLESS), "Lm:s:SI:O:h");
}

}  // namespace
