// The headless runner's parts: the script's lines, the order its steps run
// in against a machine, the watches on the serial line and the LEDs, and the
// guest's clock from a date.
#include "headless.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test-support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Sequences = std::vector<Bytes>;

// Parses text that must hold exactly one step. When parsing fails, the reason is left in *error.
// When the count is not one, a test failure is recorded here with the line, and the empty result
// lets the caller stop before it reads a step.
std::optional<ScriptStep> one_step(const std::string &line, std::string *error) {
  std::optional<std::vector<ScriptStep>> steps = parse_script(line, error);
  if (!steps) return std::nullopt;
  EXPECT_EQ(steps->size(), 1u) << line;
  if (steps->size() != 1) return std::nullopt;
  return steps->front();
}

// The rows fill this by position, so the order of the fields matters: a mouse row passes two empty
// strings to reach x and y. The test compares every field, so a field left out of a row also
// checks that the parser leaves it at the default given here.
struct GoodLine {
  const char *line;
  StepKind kind;
  std::optional<int> frame;
  Sequences keys = {};
  std::string text = "", name = "";
  int x = 0, y = 0, button = 0;
  bool down = false;
  uint32_t value = 0;
};

// Press and release codes of the two modifier keys. A release is the press code with F0 before it.
const Bytes CTRL = {0x14}, CTRL_UP = {0xF0, 0x14}, SHIFT = {0x12}, SHIFT_UP = {0xF0, 0x12};

// How the bytes are grouped matters as much as their values, because a sequence enters the guest's
// queue whole. A key step gives one sequence for each press or release, so ctrl+v makes four. A
// type step gives one for each character: "B" is a single six-byte sequence with its Shift press
// and release inside.
TEST(ParseScript, EveryStepAndItsArguments) {
  const GoodLine cases[] = {
      {"10 keys 1C F0 1C", StepKind::KEYS, 10, {{0x1C, 0xF0, 0x1C}}},
      {"keys 1c f0 1c", StepKind::KEYS, std::nullopt, {{0x1C, 0xF0, 0x1C}}},
      {"keys 0 5 E0 F0 12 0 0 0 0 0 0 0 0 0 0 0",
       StepKind::KEYS,
       std::nullopt,
       {{0, 5, 0xE0, 0xF0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"key Enter", StepKind::KEY, std::nullopt, {{0x5A}, {0xF0, 0x5A}}},
      {"key ctrl+v", StepKind::KEY, std::nullopt, {CTRL, {0x2A}, {0xF0, 0x2A}, CTRL_UP}},
      {"key CTRL+V a",
       StepKind::KEY,
       std::nullopt,
       {CTRL, {0x2A}, {0xF0, 0x2A}, CTRL_UP, {0x1C}, {0xF0, 0x1C}}},
      {"key shift+Up",
       StepKind::KEY,
       std::nullopt,
       {SHIFT, {0xE0, 0x12, 0xE0, 0x75}, {0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12}, SHIFT_UP}},
      {"key KP/", StepKind::KEY, std::nullopt, {{0xE0, 0x4A}, {0xE0, 0xF0, 0x4A}}},
      // The keypad's divide key lifts the held Shift around itself, as a keyboard does.
      {"key shift+KP/",
       StepKind::KEY,
       std::nullopt,
       {SHIFT, {0xE0, 0xF0, 0x12, 0xE0, 0x4A}, {0xE0, 0xF0, 0x4A, 0xE0, 0x12}, SHIFT_UP}},
      {"key ctrl+KP+", StepKind::KEY, std::nullopt, {CTRL, {0x79}, {0xF0, 0x79}, CTRL_UP}},
      {"key ctrl+alt+Delete",
       StepKind::KEY,
       std::nullopt,
       {CTRL, {0x11}, {0xE0, 0x12, 0xE0, 0x71}, {0xE0, 0xF0, 0x71, 0xE0, 0xF0, 0x12}, {0xF0, 0x11}, CTRL_UP}},
      {"key Shift", StepKind::KEY, std::nullopt, {SHIFT, SHIFT_UP}},
      {"type aB\\n",
       StepKind::TYPE,
       std::nullopt,
       {{0x1C, 0xF0, 0x1C}, {0x12, 0x32, 0xF0, 0x32, 0xF0, 0x12}, {0x5A, 0xF0, 0x5A}}},
      {"type", StepKind::TYPE, std::nullopt},
      {"3 mouse 100 200", StepKind::MOUSE, 3, {}, "", "", 100, 200},
      {"mouse 4095 0", StepKind::MOUSE, std::nullopt, {}, "", "", 4095, 0},
      {"button 3 down", StepKind::BUTTON, std::nullopt, {}, "", "", 0, 0, 3, true},
      {"button 1 up", StepKind::BUTTON, std::nullopt, {}, "", "", 0, 0, 1, false},
      {"clipboard a\\nb\\x41\\\\", StepKind::CLIPBOARD, std::nullopt, {}, "a\nbA\\"},
      {"clipboard", StepKind::CLIPBOARD, std::nullopt, {}, ""},
      {"write ZURide.REC notes.txt", StepKind::WRITE, std::nullopt, {}, "notes.txt", "ZURide.REC"},
      {"write empty", StepKind::WRITE, std::nullopt, {}, "", "empty"},
      {"0 reset", StepKind::RESET, 0},
      {"shot out dir/screen 1.png", StepKind::SHOT, std::nullopt, {}, "", "out dir/screen 1.png"},
      {"wait serial login: ", StepKind::WAIT_SERIAL, std::nullopt, {}, "login: "},
      {"wait serial \\x00ok\\r\\n", StepKind::WAIT_SERIAL, std::nullopt, {}, std::string("\0ok\r\n", 5)},
      {"wait leds 0x81", StepKind::WAIT_LEDS, std::nullopt, {}, "", "", 0, 0, 0, false, 0x81},
      {"wait leds 7", StepKind::WAIT_LEDS, std::nullopt, {}, "", "", 0, 0, 0, false, 7},
      {"12 wait frames 30", StepKind::WAIT_FRAMES, 12, {}, "", "", 0, 0, 0, false, 30},
      {"  \t5\tkeys 1C\r", StepKind::KEYS, 5, {{0x1C}}},
  };
  // Each row is parsed as a script of its own, which is why the step's line number is 1 every
  // time. The ASSERT leaves the whole test at the first line that does not parse, since the checks
  // after it read the step.
  for (const GoodLine &c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    std::optional<ScriptStep> s = one_step(c.line, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->frame, c.frame);
    EXPECT_EQ(s->keys, c.keys);
    EXPECT_EQ(s->text, c.text);
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->x, c.x);
    EXPECT_EQ(s->y, c.y);
    EXPECT_EQ(s->button, c.button);
    EXPECT_EQ(s->down, c.down);
    EXPECT_EQ(s->value, c.value);
    EXPECT_EQ(s->line, 1);
  }
}

// The texts are compared whole, so a change to the wording of a message has to be made here too.
TEST(ParseScript, BadLinesNameTheirLineAndFault) {
  struct Case {
    const char *line, *error;
  };
  const Case cases[] = {
      {"bogus", "unknown step \"bogus\""},
      {"10", "expected a step after the frame"},
      {"10 10 reset", "unknown step \"10\""},
      {"99999999999 reset", "\"99999999999\" is not a frame number"},
      {"5x reset", "\"5x\" is not a frame number"},
      {"keys", "keys: one sequence of 1 to 16 bytes"},
      {"keys 1FF", "keys: \"1FF\" is not a hex byte"},
      {"keys zz", "keys: \"zz\" is not a hex byte"},
      {"keys 0 1 2 3 4 5 6 7 8 9 A B C D E F 10", "keys: one sequence of 1 to 16 bytes"},
      {"key", "key: expected a key name, e.g. Enter or ctrl+v"},
      {"key Hyper", "key: unknown key \"Hyper\""},
      {"key ctrl+", "key: unknown key \"ctrl+\""},
      {"key meta+a", "key: unknown key \"meta+a\""},
      {"key !", "key: unknown key \"!\""},
      {"type caf\\xe9", "type: no key types \"\\xe9\""},
      {"type a\\rb", "type: no key types \"\\x0d\""},
      {"mouse 1", "mouse: expected X Y, each 0 to 4095"},
      {"mouse -1 5", "mouse: expected X Y, each 0 to 4095"},
      {"mouse 4096 0", "mouse: expected X Y, each 0 to 4095"},
      {"mouse 1 2 3", "mouse: expected X Y, each 0 to 4095"},
      {"button 4 down", "button: expected N down or N up, N 1 to 3"},
      {"button 1 sideways", "button: expected N down or N up, N 1 to 3"},
      {"button 1", "button: expected N down or N up, N 1 to 3"},
      {"write", "write: expected NAME TEXT"},
      {"reset now", "reset: takes nothing after it"},
      {"shot", "shot: expected FILE"},
      {"wait", "wait: expected serial TEXT, leds VALUE or frames N"},
      {"wait seconds 5", "wait: expected serial TEXT, leds VALUE or frames N"},
      {"wait serial", "wait serial: expected TEXT"},
      // A text with another escape would be waited for in vain.
      {"wait serial A\\q",
       "wait serial: expected TEXT with only the escapes \\n, \\r, \\t, \\\\ and \\xNN: \"A\\q\""},
      {"wait serial \\x4",
       "wait serial: expected TEXT with only the escapes \\n, \\r, \\t, \\\\ and \\xNN: \"\\x4\""},
      {"wait serial ok\\",
       "wait serial: expected TEXT with only the escapes \\n, \\r, \\t, \\\\ and \\xNN: \"ok\\\""},
      {"wait leds 300", "wait leds: expected a VALUE of 0 to 255, or 0x00 to 0xFF"},
      {"wait leds", "wait leds: expected a VALUE of 0 to 255, or 0x00 to 0xFF"},
      {"wait frames x", "wait frames: expected a number N"},
      {"wait frames -1", "wait frames: expected a number N"},
  };
  // The bad line comes after a comment, an empty line and a line of spaces, so its message must
  // start with 4: skipped lines still count. The good step after it checks that one bad line fails
  // the whole script.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    EXPECT_FALSE(parse_script(std::string("# a comment\n\n   \n") + c.line + "\nreset\n", &error));
    EXPECT_EQ(error, std::string("4: ") + c.error);
  }
  std::string error;
  std::optional<std::vector<ScriptStep>> steps = parse_script("reset\n# 1\n\n2 reset\r\nreset", &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[0].line, 1);
  EXPECT_EQ((*steps)[1].line, 4);
  EXPECT_EQ((*steps)[2].line, 5);
}

// The count says how many texts were found in turn, and each search starts after the last byte of
// the match before it. With "aa" twice and the stream "aaa", the first match takes two bytes and
// the one left is too short for the second, so the count is 1. For "aab" in "aaab", the third "a"
// must not throw away the two letters already matched.
TEST(TextSequence, FindsEachTextAfterTheMatchBeforeIt) {
  struct Case {
    const char *name;
    std::vector<std::string> texts;
    std::string stream;
    size_t matched;
  };
  const Case cases[] = {
      {"one text", {"PASS"}, "xxPASSyy", 1},
      {"a prefix that starts over", {"aab"}, "aaab", 1},
      {"not yet", {"PASS"}, "PAS", 0},
      {"in turn", {"login:", "$ "}, "login: root\n$ ", 2},
      {"the same text twice needs it twice", {"ok", "ok"}, "ok", 1},
      {"twice", {"ok", "ok"}, "okok", 2},
      {"no overlap with the match before", {"aa", "aa"}, "aaa", 1},
      {"a later text seen before the earlier one does not count", {"A", "B"}, "BA", 1},
      {"binary", {std::string("\0\xff", 2)}, std::string("x\0\xff", 3), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TextSequence seq(c.texts);
    // A plain char may be signed, so the cast makes \xff the byte 255 and not a negative number.
    for (char ch : c.stream) seq.add(static_cast<uint8_t>(ch));
    EXPECT_EQ(seq.matched(), c.matched);
  }
}

TEST(SerialWatch, PassesEverythingOnAndStopsTheRunAtTheExitText) {
  // A serial line that records what reaches it and asks for a stop once.
  support::FakeSerial line;
  // The status and the data read get different answers, so a watch that mixed up the two calls
  // would show.
  line.answer = [](uint8_t op) { return op == support::SERIAL_STATUS ? 2u : 0x41u; };
  bool stop_next = false;
  // The exchange clears the flag as it reads it, so one data read asks for the stop and later ones
  // do not. Other operations leave the flag alone, because the test of the operation comes first.
  line.stop_when = [&](const support::DeviceCall &c) {
    return c.op == support::SERIAL_READ && std::exchange(stop_next, false);
  };
  // One exit text, no fail texts, and two waits to be met in turn. The same two bytes complete the
  // exit text and both waits, which shows that the searches do not take bytes from each other.
  SerialWatch watch(&line, {"OK"}, {}, {"O", "K"});
  EXPECT_EQ(watch.read_status(), 2u);
  stop_next = true;
  EXPECT_EQ(watch.read_data(), 0x41u);
  EXPECT_TRUE(watch.take_stop_request()) << "the line's own stop request";
  for (uint32_t v : {0x14Fu, 0x4Bu}) watch.write_data(v);  // "O" in its low byte, then "K"
  EXPECT_EQ(line.values(support::SERIAL_WRITE), (std::vector<uint32_t>{0x14F, 0x4B})) << "the whole values";
  // This is the index of the exit text that was met, so 0 means the first one; an empty result
  // means none was.
  EXPECT_EQ(watch.exit_met(), 0u);
  EXPECT_EQ(watch.waits_met(), 2u);
  EXPECT_TRUE(watch.take_stop_request());
  // The exit text comes a second time and must not ask for another stop, as the request was
  // already taken.
  watch.write_data('O');
  watch.write_data('K');
  EXPECT_FALSE(watch.take_stop_request()) << "only once";

  // With no line behind it, the watch still searches what is written, so its one wait is met.
  SerialWatch lineless(nullptr, {}, {}, {"x"});
  EXPECT_EQ(lineless.read_status(), 0u) << "no serial line reads 0, as the machine's does";
  EXPECT_EQ(lineless.read_data(), 0u);
  lineless.write_data('x');
  EXPECT_FALSE(lineless.exit_met()) << "no exit text";
  EXPECT_FALSE(lineless.take_stop_request());
  EXPECT_EQ(lineless.waits_met(), 1u);
}

// Each text is looked for on its own in all of the output: any exit text ends
// the run, a fail text wins over an exit text that the same byte completes,
// and the first text seen is the one named.
TEST(SerialWatch, AnyExitOrFailTextEndsTheRun) {
  // The two results are indexes into the lists of exit and fail texts, and are empty when no such
  // text was met.
  struct Row {
    const char *output;
    std::optional<size_t> exit, fail;
  };
  // "OR" is the tail of "ERROR", so the last byte of "ERROR" completes a text in both lists and
  // the fail text has to win. In "OR ERROR" the exit text is complete at the second byte, and the
  // later fail text must leave the result as it is.
  const std::vector<std::string> exits = {"PASS", "aab", "OR"}, fails = {"ERROR", "panic"};
  const Row rows[] = {
      {"boot... PASS", 0, std::nullopt},
      {"aaab", 1, std::nullopt},  // a match that starts inside a false start
      {"xpanic PASS", std::nullopt, 1},
      {"ERROR", std::nullopt, 0},  // "OR" ends with the same byte
      {"OR ERROR", 2, std::nullopt},
      {"PAS", std::nullopt, std::nullopt},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.output);
    SerialWatch watch(nullptr, exits, fails, {});
    int stops = 0;
    // The request is taken after every byte and summed, so a watch that asked again at a later
    // byte would give a count above 1.
    for (const char *p = r.output; *p != '\0'; p++) {
      watch.write_data(static_cast<uint8_t>(*p));
      stops += watch.take_stop_request();
    }
    EXPECT_EQ(watch.exit_met(), r.exit);
    EXPECT_EQ(watch.fail_met(), r.fail);
    EXPECT_EQ(stops, r.exit || r.fail ? 1 : 0);
  }
}

TEST(LedWatch, LowEightBitsStopTheRunAtTheExitValue) {
  // The first list holds the exit values and the second the waits. 0x105 has the low byte 5, which
  // meets the first wait but is no exit value; 0x81 is in both lists, so it meets the second wait
  // and ends the run.
  LedWatch watch(false, {0x90, 0x81}, {5, 0x81});
  watch.write(0x105);  // shows 5
  EXPECT_FALSE(watch.exit_met());
  EXPECT_EQ(watch.waits_met(), 1u);
  EXPECT_FALSE(watch.take_stop_request());
  watch.write(0x81);
  // Unlike the serial watch, this gives the value that was met and not its index.
  EXPECT_EQ(watch.exit_met(), 0x81u) << "any one of the values";
  EXPECT_EQ(watch.waits_met(), 2u);
  EXPECT_TRUE(watch.take_stop_request());
  watch.write(0x81);
  EXPECT_FALSE(watch.take_stop_request()) << "only once";
}

// The order steps run in, on a machine whose keyboard queue the test reads
// as the guest would.
class Runner : public ::testing::Test {
 protected:
  // Each test gets a new machine, so no queued key, mouse position or register carries over from
  // another.
  void SetUp() override {
    risc = risc_new();
    ASSERT_NE(risc, nullptr);
  }
  void TearDown() override { risc_free(risc); }

  // The runner, and the watches made for it as the runner program makes them.
  ScriptRunner make(const std::string &text) {
    std::string error;
    std::optional<std::vector<ScriptStep>> steps = parse_script(text, &error);
    EXPECT_TRUE(steps) << error;
    // A script that does not parse is reported above and then run as an empty one, so the test
    // goes on without reading an empty optional.
    ScriptRunner runner(steps.value_or(std::vector<ScriptStep>{}));
    // The watches need the waits of the parsed script, so they can be built only here. Calling
    // make again replaces both, and a runner made earlier in the same test would then lose the
    // progress of its waits.
    serial.emplace(nullptr, std::vector<std::string>{}, std::vector<std::string>{}, runner.serial_waits());
    leds.emplace(false, std::vector<uint32_t>{}, runner.led_waits());
    return runner;
  }
  ScriptTarget target() {
    // Points at the fixture's own watches, so make must run first. The screenshot callback notes
    // the path and reports success without writing a file.
    return {risc, &clipboard, &*serial, &*leds, [this](const std::string &path, std::string *) {
              shots.push_back(path);
              return true;
            }};
  }
  // What the guest finds in its keyboard queue, read to the end.
  Bytes drain() {
    Bytes got;
    // Loading this register takes a byte off the queue, which is what ends the loop.
    while (risc_keyboard_queued(risc) > 0)
      got.push_back(static_cast<uint8_t>(risc_load_io(risc, 0xFFFFFFDC)));
    return got;
  }
  // As the tests here read it, the low 12 bits are x, the next 12 are y, and the buttons start at
  // bit 24.
  uint32_t mouse() { return risc_load_io(risc, 0xFFFFFFD8); }

  RISC *risc = nullptr;
  MemoryClipboard clipboard;
  std::optional<SerialWatch> serial;
  std::optional<LedWatch> leds;
  std::vector<std::string> shots;
};

TEST_F(Runner, KeysFillTheQueueWholeAndOtherStepsWaitForThem) {
  // The six letters make 18 bytes, two more than the queue takes. Frame 0 sends five of them, 15
  // bytes, and frame 1 sends "f" with the lone 12. The mouse and clipboard steps run in frame 2,
  // once the queue has been emptied.
  ScriptRunner s = make("type abcdef\nkeys 12\nmouse 7 9\nclipboard after\n");
  std::string error;
  ASSERT_TRUE(s.before_frame(0, target(), &error)) << error;
  // Sixteen bytes at most, whole sequences only: five letters of three bytes.
  EXPECT_EQ(drain(), (Bytes{0x1C, 0xF0, 0x1C, 0x32, 0xF0, 0x32, 0x21, 0xF0, 0x21, 0x23, 0xF0, 0x23, 0x24,
                            0xF0, 0x24}));
  EXPECT_EQ(mouse() & 0xFFF, 0u) << "the mouse waits for the keys before it";
  EXPECT_FALSE(s.done());
  ASSERT_TRUE(s.before_frame(1, target(), &error));
  EXPECT_EQ(drain(), (Bytes{0x2B, 0xF0, 0x2B, 0x12}));
  EXPECT_EQ(mouse() & 0xFFF, 0u) << "the last keys went in only after the steps ran";
  EXPECT_TRUE(clipboard.text.empty());
  ASSERT_TRUE(s.before_frame(2, target(), &error));
  // The mask keeps x and y and drops the buttons: 7 in the low 12 bits and 9 in the 12 above them.
  EXPECT_EQ(mouse() & 0xFFFFFF, 7u | 9u << 12);
  EXPECT_EQ(clipboard.text, "after");
  EXPECT_TRUE(s.done());
}

TEST_F(Runner, KeysWaitWhileTheGuestHasNotReadTheQueue) {
  ScriptRunner s = make("keys 1C\nkeys 32\n");
  std::string error;
  // This byte goes in past the script, as input the guest has yet to read. There is room for both
  // script keys beside it, yet they must wait until the queue is empty. The temporary vector lives
  // until the call returns, so its pointer holds that long.
  risc_keyboard_input(risc, Bytes{0x99}.data(), 1);
  ASSERT_TRUE(s.before_frame(0, target(), &error));
  EXPECT_EQ(drain(), Bytes{0x99});
  ASSERT_TRUE(s.before_frame(1, target(), &error));
  EXPECT_EQ(drain(), (Bytes{0x1C, 0x32}));
}

TEST_F(Runner, FramesAndWaitsHoldBackTheStepsAfterThem) {
  // The wait starts in frame 2, so "mouse 2 0" runs in frame 5. "1 mouse 3 0" follows in the same
  // call, because its frame is past, so x goes from 1 to 3 and the 2 is never seen.
  ScriptRunner s = make(
      "2 mouse 1 0\n"    // not before frame 2
      "wait frames 3\n"  // frames 2, 3, 4 pass
      "mouse 2 0\n"
      "1 mouse 3 0\n"  // a frame already past: at once
      "wait serial DONE\n"
      "wait leds 3\n"
      "shot a.png\n"
      "wait serial READY\n"
      "shot b.png\n");
  std::string error;
  std::vector<int> x_by_frame;
  for (int frame = 0; frame < 8; frame++) {
    ASSERT_TRUE(s.before_frame(frame, target(), &error)) << error;
    x_by_frame.push_back(static_cast<int>(mouse() & 0xFFF));
  }
  EXPECT_EQ(x_by_frame, (std::vector<int>{0, 0, 1, 1, 1, 3, 3, 3}));
  EXPECT_TRUE(shots.empty());
  auto say = [&](const std::string &text) {
    for (char c : text) serial->write_data(static_cast<uint8_t>(c));
  };
  // The script's serial waits form one sequence, DONE and then READY. This READY comes while DONE
  // is still looked for, so it is lost and has to be sent again for the second shot.
  say("READY");
  ASSERT_TRUE(s.before_frame(8, target(), &error));
  EXPECT_TRUE(shots.empty()) << "the first serial wait is for DONE";
  say("DONE");
  ASSERT_TRUE(s.before_frame(9, target(), &error));
  EXPECT_TRUE(shots.empty()) << "waiting for the LEDs";
  leds->write(3);
  ASSERT_TRUE(s.before_frame(10, target(), &error));
  EXPECT_EQ(shots, (std::vector<std::string>{"a.png"}))
      << "READY before DONE does not count for the wait after it";
  EXPECT_FALSE(s.done());
  say("READY");
  ASSERT_TRUE(s.before_frame(11, target(), &error));
  EXPECT_EQ(shots, (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_TRUE(s.done());
}

TEST_F(Runner, ResetButtonsAndFilesReachTheMachineAndTheDirectory) {
  support::TempDir dir;
  std::string file = dir.file("job");
  // The files are written in the current directory.
  const std::filesystem::path was = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back right after the steps
  // run. The check between is an EXPECT, because an ASSERT that failed would leave the test before
  // the directory was restored.
  std::filesystem::current_path(dir.path);
  // The last write fails because the directory "none" does not exist. The steps before it have
  // taken effect all the same, and the error starts with the number of the line that failed.
  ScriptRunner s = make("button 1 down\nbutton 3 down\nbutton 1 up\nwrite job a\\x00b\\n\nwrite none/x y\n");
  std::string error;
  EXPECT_FALSE(s.before_frame(0, target(), &error));
  std::filesystem::current_path(was);
  // Button 3 is the lowest of the three bits, so 1 means that it is down and button 1 was
  // released.
  EXPECT_EQ(mouse() >> 24 & 7, 1u) << "button 3 alone is down";
  // The length is given because the text holds a zero byte, which would otherwise end it after
  // "a".
  EXPECT_EQ(support::read_file(file), std::string("a\0b\n", 4));
  EXPECT_EQ(error, "5: can't write none/x: No such file or directory");

  ScriptRunner reset = make("reset\n");
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  // Any change from this value shows that the reset reached the processor.
  cpu.PC = 5;
  risc_set_cpu_state(risc, cpu);
  ASSERT_TRUE(reset.before_frame(0, target(), &error));
  EXPECT_NE(risc_get_cpu_state(risc).PC, 5u);
}

// The clock register of a time, against the C library's own calendar.
TEST(ClockAt, AgreesWithTheCalendar) {
  // Splits the register from the top: 6 bits of years since 2000, 4 of month, 5 of day, 5 of hour,
  // 6 of minute and 6 of second, 32 in all. Six bits of years reach from 2000 to 2063, the two
  // ends checked below.
  auto fields = [](uint32_t c) {
    return std::vector<uint32_t>{c >> 26, c >> 22 & 15, c >> 17 & 31, c >> 12 & 31, c >> 6 & 63, c & 63};
  };
  EXPECT_EQ(fields(clock_at(946684800)), (std::vector<uint32_t>{0, 1, 1, 0, 0, 0})) << "2000-01-01 00:00:00";
  EXPECT_EQ(fields(clock_at(2966371199)), (std::vector<uint32_t>{63, 12, 31, 23, 59, 59})) << "2063-12-31";
  // The first number is midnight on 29 February 2000, and 3661 seconds add one hour, one minute
  // and one second.
  EXPECT_EQ(fields(clock_at(951782400 + 3661)), (std::vector<uint32_t>{0, 2, 29, 1, 1, 1})) << "a leap day";
  support::Rng rng{11};
  for (int i = 0; i < 2000; i++) {
    // Widening before the multiplication keeps the product from wrapping at 32 bits, and the
    // subtraction brings in times before 1970, which are negative.
    int64_t t = static_cast<int64_t>(rng.next()) * 64 - (int64_t{1} << 36);  // about 1970 +- 2000 years
    time_t when = static_cast<time_t>(t);
    struct tm utc {};
    ASSERT_NE(gmtime_r(&when, &utc), nullptr);
    // Both sides work in UTC, so the local time zone plays no part. For a year that does not fit
    // in the six bits, the two must still give the same register.
    ASSERT_EQ(clock_at(t), risc_clock_from_tm(utc)) << t;
  }
}

TEST(Unescape, EscapesAndPlainText) {
  // Unknown escapes are let through here, while the script parser refuses them in a serial wait.
  // "\q" loses its backslash, "\x4g" becomes "x4g" because it lacks a second hex digit, and a lone
  // backslash at the end stays.
  EXPECT_EQ(unescape("a\\nb\\tc\\rd\\\\e\\x41\\x4g\\q\\"), "a\nb\tc\rd\\eAx4gq\\");
  EXPECT_EQ(unescape("\\x00"), std::string("\0", 1));
}

}  // namespace
