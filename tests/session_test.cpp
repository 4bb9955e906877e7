// The session: the machine and devices a command line sets up, its start-up
// errors, and frames that run the whole budget across a branch into the void.
#include "session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "asm.h"
#include "test-support.h"

namespace {

// RISC_ENGINE as a test sets it, put back afterwards.
class Engine {
 public:
  // A null value removes the variable for the guard's lifetime, so a test can ask for the default
  // engine even when the caller's environment names one.
  explicit Engine(const char *value) {
    // The old value is copied into a string before the variable changes, because the pointer
    // getenv returns need not survive the setenv or unsetenv below.
    if (const char *old = getenv("RISC_ENGINE")) old_ = old;
    if (value != nullptr) {
      setenv("RISC_ENGINE", value, 1);
    } else {
      unsetenv("RISC_ENGINE");
    }
  }
  ~Engine() {
    if (old_) {
      setenv("RISC_ENGINE", old_->c_str(), 1);
    } else {
      unsetenv("RISC_ENGINE");
    }
  }

 private:
  // Empty means the variable was not set at all, which the destructor restores by unsetting it; a
  // variable set to an empty string is put back as such.
  std::optional<std::string> old_;
};

// What one start gave. The session is null when the start failed, with the reason in error; a
// warning can come with a working session. The machine pointers the tests take from it are used
// only while this object holds the session.
struct Started {
  std::unique_ptr<Session> session;
  std::string error, warning;
};

// A test that passes no clipboard gets a fresh in-memory one, so no text carries over from one
// start to the next.
Started start(const Settings &settings, std::unique_ptr<ClipboardDevice> clipboard = nullptr) {
  if (!clipboard) clipboard = std::make_unique<MemoryClipboard>();
  Started s;
  s.session = Session::create(settings, std::move(clipboard), &s.error, &s.warning);
  return s;
}

// A machine with a blank card, as --boot-from-serial without an image gives.
Settings blank_card() {
  Settings s;
  s.boot_from_serial = true;
  return s;
}

// Puts the assembled words at the start of RAM and points PC at the first of them. The CPU state
// is read, changed and written back whole, so registers and flags keep their values.
void load(RISC *risc, const char *source) {
  std::vector<uint32_t> words = rasm::assemble_or_throw(source, 0);
  std::copy(words.begin(), words.end(), risc_get_ram(risc));
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  cpu.PC = 0;
  risc_set_cpu_state(risc, cpu);
}

TEST(SessionStart, ErrorsAndWarnings) {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  support::write_file(image, std::string(1024, '\0'));
  std::string missing = dir.file("missing.img");
  std::string out = dir.file("serial.out");
  support::write_file(out, "");
  struct Case {
    const char *what;
    const char *engine;
    Settings settings;
    std::string error, warning;
    uint32_t serial_status;  // 2: ZURide, idle; 3: a raw line on /dev/null; 0: no serial device
  } cases[] = {
      {"image", nullptr, {.disk_image = image.c_str()}, "", "", 2},
      {"no image, serial boot", nullptr, blank_card(), "", "", 2},
      {"missing image",
       nullptr,
       {.disk_image = missing.c_str()},
       "Can't open file \"" + missing + "\": No such file or directory",
       "",
       0},
      {"unknown engine",
       "fastest",
       {.disk_image = image.c_str()},
       "RISC_ENGINE: unknown engine \"fastest\" (reference, threaded)",
       "",
       0},
      {"engine named", "reference", {.disk_image = image.c_str()}, "", "", 2},
      {"serial output only", nullptr, {.serial_out = out.c_str(), .disk_image = image.c_str()}, "", "", 3},
      {"serial input missing",
       nullptr,
       {.serial_in = missing.c_str(), .disk_image = image.c_str()},
       "",
       "Failed to open serial input file: No such file or directory",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The variable must be set before start, which is where an unknown name is reported. The guard
    // lives for one row, so a row's engine does not leak into the next.
    Engine engine(c.engine);
    Started s = start(c.settings);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.warning, c.warning);
    // A session must exist exactly when the row expects no error, so the missing serial input, a
    // mere warning, still has to give one. The assertion ends the test on a mismatch.
    ASSERT_EQ(s.session != nullptr, c.error.empty());
    if (s.session) {
      EXPECT_EQ(risc_load_io(s.session->machine(), 0xFFFFFFCC), c.serial_status);
    }
  }
}

TEST(SessionStart, EngineFromTheEnvironment) {
  // Passing each engine's own name through the environment checks that the names the library
  // prints are also the names the session accepts.
  for (RISC_Engine e : {RISC_Engine::REFERENCE, RISC_Engine::THREADED}) {
    Engine engine(risc_engine_name(e));
    Started s = start(blank_card());
    ASSERT_TRUE(s.session) << s.error;
    EXPECT_EQ(risc_get_engine(s.session->machine()), e);
  }
}

TEST(SessionStart, MemoryLayoutFromTheOptions) {
  struct Case {
    const char *what;
    int mem;
    // Kept apart from the width and height because the option itself moves the display: without it
    // the display starts at 0xE7F00, with it and no memory option at 1 MiB.
    bool size_option;
    int w, h;
    uint32_t display_start;
  } cases[] = {
      {"default", 0, false, 1024, 768, 0xE7F00},
      {"--mem 0 alone changes nothing", 0, false, 1024, 768, 0xE7F00},
      {"--mem 4", 4, false, 1024, 768, 4u << 20},
      {"--mem 64 gets 32", 64, false, 1024, 768, 32u << 20},
      {"--size alone: 1 MiB below", 0, true, 992, 700, 1u << 20},
      {"--mem 2 --size 64x64", 2, true, 64, 64, 2u << 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings = blank_card();
    settings.mem_option = c.mem;
    settings.size_option = c.size_option;
    settings.width = c.w;
    settings.height = c.h;
    Started s = start(settings);
    ASSERT_TRUE(s.session) << s.error;
    RISC *risc = s.session->machine();
    EXPECT_EQ(s.session->width(), c.w);
    EXPECT_EQ(s.session->height(), c.h);
    EXPECT_EQ(risc_get_display_start(risc), c.display_start);
    // The framebuffer takes one bit per pixel and must fit between the display start and the end
    // of memory. For 1024x768 that is 128 * 768 = 98304 bytes.
    EXPECT_GE(risc_get_mem_size(risc) - risc_get_display_start(risc), static_cast<uint32_t>(c.w / 8 * c.h));
  }
}

TEST(SessionStart, LedsAndSerialBootSwitch) {
  for (bool leds : {false, true}) {
    for (bool serial_boot : {false, true}) {
      SCOPED_TRACE(std::string(leds ? "--leds " : "") + (serial_boot ? "--boot-from-serial" : ""));
      support::TempDir dir;
      std::string image = dir.file("disk.img");
      support::write_file(image, "");
      Settings settings = {.leds = leds, .boot_from_serial = serial_boot, .disk_image = image.c_str()};
      Started s = start(settings);
      ASSERT_TRUE(s.session) << s.error;
      RISC *risc = s.session->machine();
      // The same address serves two purposes: a load reads the switches, where serial boot shows
      // as bit 0, and a store sets the LEDs.
      EXPECT_EQ(risc_load_io(risc, 0xFFFFFFC4), serial_boot ? 1u : 0u);
      testing::internal::CaptureStdout();
      // 0x81 lights LEDs 7 and 0. The 0x100 stored next has only bit 8 set, beyond the eight LEDs,
      // so the second line shows them all dark.
      risc_store_io(risc, 0xFFFFFFC4, 0x81);
      risc_store_io(risc, 0xFFFFFFC4, 0x100);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), leds ? "LEDs: 7------0\nLEDs: --------\n" : "");
    }
  }
}

TEST(SessionStart, TheHostsClipboardIsTheGuests) {
  auto clipboard = std::make_unique<MemoryClipboard>();
  // Ownership moves into the session below, so this plain pointer is the test's only way to see
  // the host's side, and it is used only while the session lives.
  MemoryClipboard *host = clipboard.get();
  host->text = "ab\n";
  Started s = start(blank_card(), std::move(clipboard));
  ASSERT_TRUE(s.session) << s.error;
  RISC *risc = s.session->machine();
  // The control register reads as the length of the host's text, three bytes for "ab\n"; the data
  // register then hands out the first of them.
  EXPECT_EQ(risc_load_io(risc, 0xFFFFFFE8), 3u);
  EXPECT_EQ(risc_load_io(risc, 0xFFFFFFEC), uint32_t('a'));
  // The guest announces two bytes and then stores them. The host's text is checked after the
  // second, and the guest's carriage return must arrive there as a newline.
  risc_store_io(risc, 0xFFFFFFE8, 2);
  risc_store_io(risc, 0xFFFFFFEC, 'x');
  risc_store_io(risc, 0xFFFFFFEC, '\r');
  EXPECT_EQ(host->text, "x\n");
}

// The session owns the card: the image stays locked while it lives and is
// free for the next one when it is gone.
TEST(SessionStart, TheImageIsHeldForTheSessionsLife) {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  support::write_file(image, std::string(512, '\0'));
  Settings settings = {.disk_image = image.c_str()};
  Started first = start(settings);
  ASSERT_TRUE(first.session) << first.error;
  // Both sessions belong to this one process, so the lock has to conflict between two openings of
  // the same file and not merely between processes.
  Started second = start(settings);
  EXPECT_FALSE(second.session);
  EXPECT_EQ(second.error, "Can't lock file \"" + image + "\": in use by another process");
  first.session.reset();
  Started third = start(settings);
  EXPECT_TRUE(third.session) << third.error;
}

struct FrameCase {
  const char *what;
  const char *source;  // run from address 0
  RISC_RunResult expect;
};

TEST(SessionFrame, RunsTheBudgetOrUntilTheGuestIdles) {
  // In the idle program the first load is step 1 and the store step 2, then each turn of the loop
  // takes two steps. Timer read k, from the second on, is therefore step 2k - 1, and read 20 is
  // step 39.
  const FrameCase cases[] = {
      {"busy", "loop: B loop\n", {INSTRUCTIONS_PER_FRAME, RISC_Stop::BUDGET}},
      // The twentieth timer read is step 39.
      {"idle", "LDW R1, R0, -64\n STW R1, R0, 256\n loop: LDW R2, R0, -64\n B loop\n", {39, RISC_Stop::IDLE}},
      // A stop the host asked for between frames ends the next one at once.
      {"host stop", "loop: B loop\n", {0, RISC_Stop::REQUESTED}},
  };
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.what);
    Started s = start(blank_card());
    ASSERT_TRUE(s.session) << s.error;
    RISC *risc = s.session->machine();
    load(risc, c.source);
    // The expected reason doubles as the switch for the request, which has to be made before the
    // frame for the run to end with nothing executed.
    if (c.expect.reason == RISC_Stop::REQUESTED) risc_request_stop(risc);
    RISC_RunResult got = s.session->frame(123456);
    EXPECT_EQ(got.executed, c.expect.executed);
    EXPECT_EQ(got.reason, c.expect.reason);
    // Holds for every row, so the frame must set the timer even when it executes no instruction.
    EXPECT_EQ(risc_load_io(risc, 0xFFFFFFC0), 123456u) << "the frame's time";
  }
}

// After a branch into the void the frame goes on from the reset with what is
// left of its budget: the guest gets its whole frame.
TEST(SessionFrame, GoesOnAfterTheVoid) {
  Started s = start(blank_card());
  ASSERT_TRUE(s.session) << s.error;
  RISC *risc = s.session->machine();
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  // PC counts words, not bytes, so the memory size is divided by four; this lands 100 words past
  // the end of RAM.
  cpu.PC = risc_get_mem_size(risc) / 4 + 100;
  risc_set_cpu_state(risc, cpu);
  testing::internal::CaptureStderr();
  RISC_RunResult got = s.session->frame(0);
  std::string said = testing::internal::GetCapturedStderr();
  // The count covers the whole frame, on both sides of the reset, and the reason is the budget:
  // the caller does not see the void as a stop.
  EXPECT_EQ(got.executed, static_cast<uint32_t>(INSTRUCTIONS_PER_FRAME));
  EXPECT_EQ(got.reason, RISC_Stop::BUDGET);
  // Searching backwards from position 0 can match only at the start, so this tests the message's
  // beginning and leaves the rest open.
  EXPECT_EQ(said.rfind("Branched into the void (PC=", 0), 0u) << said;
}

// A pause stops the guest and its timer; after it the timer goes on from
// where it stood, whatever the host's clock did meanwhile, its wrap included.
TEST(SessionPause, StopsTheGuestAndItsTimer) {
  struct Step {
    const char *what;  // "frame", "pause" or "resume"
    uint32_t host_ms;
    // Only a frame that runs moves the timer, so after a pause or resume this is still the time of
    // the last such frame.
    uint32_t timer;  // what the guest's timer reads afterwards
    bool runs;       // whether the frame executed instructions
  };
  // The timer reads host time less all paused time, modulo 2^32. First case: paused 1010 to 6010,
  // so 6010 - 5000 = 1010. Second: 132 - 32 = 100 paused, so 148 reads 48. Third: 0x20 and 0x100
  // add up to 0x120, and 0x60 - 0x120 wraps to 0xFFFFFF40.
  const std::vector<std::vector<Step>> cases = {
      {{"frame", 1000, 1000, true},
       {"pause", 1010, 1000, false},
       {"frame", 1026, 1000, false},
       {"frame", 5000, 1000, false},
       {"resume", 6010, 1000, false},
       {"frame", 6010, 1010, true},
       {"frame", 6026, 1026, true}},
      // Pausing twice keeps the first start; resuming twice adds nothing more.
      {{"frame", 16, 16, true},
       {"pause", 32, 16, false},
       {"pause", 90, 16, false},
       {"resume", 132, 16, false},
       {"resume", 500, 16, false},
       {"frame", 148, 48, true}},
      // Two pauses add up; the host's clock wraps in the second.
      {{"frame", 0xFFFFFF00u, 0xFFFFFF00u, true},
       {"pause", 0xFFFFFF10u, 0xFFFFFF00u, false},
       {"resume", 0xFFFFFF30u, 0xFFFFFF00u, false},
       {"frame", 0xFFFFFF40u, 0xFFFFFF20u, true},
       {"pause", 0xFFFFFF50u, 0xFFFFFF20u, false},
       {"resume", 0x00000050u, 0xFFFFFF20u, false},
       {"frame", 0x00000060u, 0xFFFFFF40u, true}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    Started s = start(blank_card());
    ASSERT_TRUE(s.session) << s.error;
    RISC *risc = s.session->machine();
    // The loop never reads the timer, so it does not count as idle and a running frame uses its
    // full budget. R1 grows with each turn, which shows whether the guest moved.
    load(risc, "loop: ADD R1, R1, 1\n B loop\n");
    for (const Step &step : cases[i]) {
      SCOPED_TRACE("case " + std::to_string(i) + ": " + step.what + " at " + std::to_string(step.host_ms));
      std::string what = step.what;
      uint32_t count = risc_get_cpu_state(risc).R[1];
      // Pause and resume steps return no run result, so they keep this zero count and pass the
      // same check as a frame that ran nothing.
      RISC_RunResult run = {0, RISC_Stop::IDLE};
      if (what == "frame") run = s.session->frame(step.host_ms);
      if (what == "pause") s.session->pause(step.host_ms);
      if (what == "resume") s.session->resume(step.host_ms);
      // Paused is expected after a pause and after a frame that ran nothing; a resume must clear
      // it, also when nothing was paused.
      EXPECT_EQ(s.session->paused(), what == "pause" || (what == "frame" && !step.runs));
      EXPECT_EQ(run.executed, step.runs ? static_cast<uint32_t>(INSTRUCTIONS_PER_FRAME) : 0u);
      if (!step.runs) {
        EXPECT_EQ(risc_get_cpu_state(risc).R[1], count) << "no instruction ran";
      }
      EXPECT_EQ(risc_load_io(risc, 0xFFFFFFC0), step.timer);
    }
  }
}

}  // namespace
