// The session: the machine and devices a command line sets up, its start-up
// errors, and frames that run the whole budget across a branch into the void.
#include "session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "asm.h"
#include "guest-spi.h"
#include "test-support.h"

namespace {

// RISC_ENGINE as a test sets it, put back afterwards.
class Engine {
 public:
  // Sets the variable for the life of the object; a null value unsets it, so a test can also run
  // as if the user had named no engine.
  explicit Engine(const char *value) {
    // The old value is copied into a string because the pointer from getenv may no longer hold
    // after the setenv or unsetenv below.
    if (const char *old = getenv("RISC_ENGINE")) old_ = old;
    if (value != nullptr) {
      setenv("RISC_ENGINE", value, 1);
    } else {
      unsetenv("RISC_ENGINE");
    }
  }
  // Runs at scope exit, so the variable is restored even when a failed ASSERT returns from the
  // test early.
  ~Engine() {
    if (old_) {
      setenv("RISC_ENGINE", old_->c_str(), 1);
    } else {
      unsetenv("RISC_ENGINE");
    }
  }

 private:
  // Empty means the variable was unset before, which is kept apart from a variable set to an empty
  // string: the first is restored by unsetenv, the second by setenv.
  std::optional<std::string> old_;
};

// What start() hands back. Session::create fills the two strings; in the cases below the session
// is null exactly when error is non-empty, while a warning can come with a working session.
struct Started {
  std::unique_ptr<Session> session;
  std::string error, warning;
};

// Creates a session from the settings. Without a clipboard from the caller it gets a fresh
// in-memory one, so the tests do not touch the host's real clipboard.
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

// Puts an assembled program at the bottom of RAM and points the CPU at it, bypassing the boot ROM.
// The other registers keep their values; the programs below use R0 as a zero base without setting
// it, so they count on a machine that has not run yet.
void load(RISC *risc, const char *source) {
  std::vector<uint32_t> words = rasm::assemble_or_throw(source, 0);
  std::copy(words.begin(), words.end(), risc_get_ram(risc));
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  cpu.PC = 0;
  risc_set_cpu_state(risc, cpu);
}

// A partition image: the magic word, then zeros.
void write_partition_image(const std::string &path, size_t size) {
  std::string bytes(size, '\0');
  // Stores the magic low byte first, the order in which the guest reads it back as a word. The
  // size must be at least 4, since the first four bytes are written without a check.
  for (int b = 0; b < 4; b++) bytes[b] = static_cast<char>(DISK_PARTITION_MAGIC >> (8 * b));
  support::write_file(path, bytes);
}

TEST(SessionStart, ErrorsAndWarnings) {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  write_partition_image(image, 1024);
  std::string unbootable = dir.file("zeros.img");
  support::write_file(unbootable, std::string(1024, '\0'));
  std::string link = dir.file("link.img");
  // A hard link gives the same file a second name, so comparing path strings would not find that
  // the serial input and the image are one file.
  ASSERT_EQ(::link(image.c_str(), link.c_str()), 0);
  std::string missing = dir.file("missing.img");
  std::string out = dir.file("serial.out");
  support::write_file(out, "");
  const std::string no_system = "Warning: the boot ROM will find no system on \"" + unbootable +
                                "\" (not a partition image, and nothing in a whole card's boot sector)";
  // The settings hold bare c_str() pointers, so the path strings above must outlive this table and
  // must not be changed once it is built.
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
       "RISC_ENGINE: unknown engine \"fastest\" (reference, threaded, jit)",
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
      {"serial input a directory",
       nullptr,
       {.serial_in = dir.path.c_str(), .disk_image = image.c_str()},
       "",
       "Failed to open serial input file: Is a directory",
       0},
      {"image with no boot layout", nullptr, {.disk_image = unbootable.c_str()}, "", no_system, 2},
      {"both warnings",
       nullptr,
       {.serial_in = missing.c_str(), .disk_image = unbootable.c_str()},
       "",
       no_system + "\nFailed to open serial input file: No such file or directory",
       0},
      {"serial output is the image",
       nullptr,
       {.serial_out = image.c_str(), .disk_image = image.c_str()},
       "The serial output file \"" + image + "\" is the disk image",
       "",
       0},
      {"serial input is the image by another name",
       nullptr,
       {.serial_in = link.c_str(), .disk_image = image.c_str()},
       "The serial input file \"" + link + "\" is the disk image",
       "",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before start(), because the engine is chosen from the environment while the
    // session is created. Being local to the loop body, it restores the variable before the next
    // case.
    Engine engine(c.engine);
    Started s = start(c.settings);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.warning, c.warning);
    // A session must exist exactly when no error is expected; warnings alone must not stop it.
    // ASSERT guards the register read below.
    ASSERT_EQ(s.session != nullptr, c.error.empty());
    if (s.session) {
      EXPECT_EQ(risc_load_io(s.session->machine(), 0xFFFFFFCC), c.serial_status);
    }
  }
}

// Turns each engine into its name and back through the environment, so the names that
// risc_engine_name gives must be ones that session start-up accepts.
TEST(SessionStart, EngineFromTheEnvironment) {
  for (RISC_Engine e : {RISC_Engine::REFERENCE, RISC_Engine::THREADED}) {
    Engine engine(risc_engine_name(e));
    Started s = start(blank_card());
    ASSERT_TRUE(s.session) << s.error;
    EXPECT_EQ(risc_get_engine(s.session->machine()), e);
  }
}

// Checks where the framebuffer lands for each mix of options. The display starts where the guest's
// ordinary memory ends: --mem 4 puts it at 4 MiB, 64 is cut to 32, and a size without --mem gives
// 1 MiB. With neither option the display stays inside the first MiB: 0xE7F00 plus 0x18000 bytes of
// pixels ends at 0xFFF00.
TEST(SessionStart, MemoryLayoutFromTheOptions) {
  struct Case {
    const char *what;
    int mem;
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
    // At one bit per pixel a row takes w / 8 bytes, so 1024x768 needs 128 * 768 = 98304 bytes. The
    // memory from the display start to the end must hold at least that, or the picture would run
    // past RAM.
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
      // Reading this address gives the switches, where bit 0 is the serial boot switch; writing
      // the same address sets the LEDs, as the stores below do.
      EXPECT_EQ(risc_load_io(risc, 0xFFFFFFC4), serial_boot ? 1u : 0u);
      testing::internal::CaptureStdout();
      // 0x81 has bits 7 and 0 set, so those two digits show and the rest are dashes. The next
      // value, 0x100, has none of the low eight bits set and must print as all dashes.
      risc_store_io(risc, 0xFFFFFFC4, 0x81);
      risc_store_io(risc, 0xFFFFFFC4, 0x100);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), leds ? "LEDs: 7------0\nLEDs: --------\n" : "");
    }
  }
}

TEST(SessionStart, TheHostsClipboardIsTheGuests) {
  auto clipboard = std::make_unique<MemoryClipboard>();
  // Taken before the unique_ptr is moved away. The session then owns the clipboard, so this
  // pointer is good only while the session lives, here to the end of the test.
  MemoryClipboard *host = clipboard.get();
  host->text = "ab\n";
  Started s = start(blank_card(), std::move(clipboard));
  ASSERT_TRUE(s.session) << s.error;
  RISC *risc = s.session->machine();
  // The register at 0xFFFFFFE8 gives the length of the text, 3 for "ab\n", and the one at
  // 0xFFFFFFEC hands out its characters from the first on.
  EXPECT_EQ(risc_load_io(risc, 0xFFFFFFE8), 3u);
  EXPECT_EQ(risc_load_io(risc, 0xFFFFFFEC), uint32_t('a'));
  // The guest announces two characters and then sends them. The host's text is checked after the
  // second one, and the guest's line end '\r' must have become '\n'.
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
  // Both sessions are in this one process, so the lock has to keep out a second opening of the
  // file by the same process too, whatever the wording of the message says.
  Started second = start(settings);
  EXPECT_FALSE(second.session);
  EXPECT_EQ(second.error, "Can't lock file \"" + image + "\": in use by another process");
  // Destroying the session must release the lock; otherwise the third start would fail just as the
  // second did.
  first.session.reset();
  Started third = start(settings);
  EXPECT_TRUE(third.session) << third.error;
}

struct FrameCase {
  const char *what;
  const char *source;  // run from address 0
  RISC_RunResult expect;
};

// Address -64 is 0xFFFFFFC0, the millisecond timer. In the idle program the first read is step 1,
// the store step 2, and from then on each turn of the loop takes two steps, so read n falls on
// step 2n - 1: read 20 on step 39, where the frame gives up as idle.
TEST(SessionFrame, RunsTheBudgetOrUntilTheGuestIdles) {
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
    if (c.expect.reason == RISC_Stop::REQUESTED) risc_request_stop(risc);
    RISC_RunResult got = s.session->frame(123456);
    EXPECT_EQ(got.executed, c.expect.executed);
    EXPECT_EQ(got.reason, c.expect.reason);
    // The timer must take the frame's time even when the frame ran no instruction, as in the host
    // stop case.
    EXPECT_EQ(risc_load_io(risc, 0xFFFFFFC0), 123456u) << "the frame's time";
  }
}

// In turbo a busy guest runs budget after budget until the frame's turbo time
// is used; an idle guest still ends the frame at once, and the timer still
// reads the frame's time.
TEST(SessionFrame, TurboRunsTheFramesTime) {
  // The busy case's count of 0 is not compared: how many budgets fit depends on the host's speed,
  // so only a lower bound and a multiple are checked. The idle count is exact.
  for (const FrameCase &c : {FrameCase{"busy", "loop: B loop\n", {0, RISC_Stop::BUDGET}},
                             FrameCase{"idle",
                                       "LDW R1, R0, -64\n STW R1, R0, 256\n loop: LDW R2, R0, -64\n B loop\n",
                                       {39, RISC_Stop::IDLE}}}) {
    SCOPED_TRACE(c.what);
    Started s = start(blank_card());
    ASSERT_TRUE(s.session) << s.error;
    RISC *risc = s.session->machine();
    load(risc, c.source);
    s.session->set_turbo(true);
    const auto begin = std::chrono::steady_clock::now();
    RISC_RunResult got = s.session->frame(777);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(got.reason, c.expect.reason);
    if (c.expect.reason == RISC_Stop::BUDGET) {
      // The frame must not return before its turbo time is used up, and since it stops only
      // between budgets the count is a whole multiple of INSTRUCTIONS_PER_FRAME.
      EXPECT_GE(took, std::chrono::milliseconds(TURBO_RUN_MS));
      EXPECT_GE(got.executed, static_cast<uint32_t>(INSTRUCTIONS_PER_FRAME));
      EXPECT_EQ(got.executed % INSTRUCTIONS_PER_FRAME, 0u);
    } else {
      EXPECT_EQ(got.executed, c.expect.executed);
    }
    EXPECT_EQ(risc_load_io(risc, 0xFFFFFFC0), 777u) << "the frame's time";
    // Switching turbo off must take effect with the next frame: a busy guest is back to exactly
    // one budget.
    s.session->set_turbo(false);
    RISC_RunResult normal = s.session->frame(800);
    EXPECT_EQ(normal.reason, c.expect.reason);
    if (c.expect.reason == RISC_Stop::BUDGET) {
      EXPECT_EQ(normal.executed, static_cast<uint32_t>(INSTRUCTIONS_PER_FRAME));
    }
  }
}

// After a branch into the void the frame goes on from the reset with what is
// left of its budget: the guest gets its whole frame.
TEST(SessionFrame, GoesOnAfterTheVoid) {
  Started s = start(blank_card());
  ASSERT_TRUE(s.session) << s.error;
  RISC *risc = s.session->machine();
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  // PC counts words, not bytes, so the memory size divided by 4 is the first word past RAM and
  // this lies 100 words further.
  cpu.PC = risc_get_mem_size(risc) / 4 + 100;
  risc_set_cpu_state(risc, cpu);
  testing::internal::CaptureStderr();
  RISC_RunResult got = s.session->frame(0);
  std::string said = testing::internal::GetCapturedStderr();
  // The count covers the whole frame, with the reset in the middle. Had the frame ended at the bad
  // branch, it would be far below the budget.
  EXPECT_EQ(got.executed, static_cast<uint32_t>(INSTRUCTIONS_PER_FRAME));
  EXPECT_EQ(got.reason, RISC_Stop::BUDGET);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(said.rfind("Branched into the void (PC=", 0), 0u) << said;
}

// Writes card sector 0x80002 + 10, image sector 10 of a partition image, and
// keeps the card's data response at address 0x4000.
const std::string guest_write = R"(
        MOV   R12, 0
        MOV   R0, 1
        STW   R0, R12, -44
)" + guest::spi_command(0x58, 0x80002 + 10) +
                                R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        MOV   R4, 0
data:   MOV   R0, R4
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   data
)" + guest::spi_block_end + R"(
        STW   R0, R12, 0x4000
)";

// Reads image sector 0 and keeps its first word at 0x4004; then idles.
const std::string guest_read = R"(
        MOV   R12, 0
        MOV   R0, 1
        STW   R0, R12, -44
)" + guest::spi_command(0x51, 0x80002) +
                               R"(
token:  MOV   R0, 255
        BL    spi
        SUB   R1, R0, 0xFE
        BNE   token
        MOV   R0, 255
        BL    spi
        STW   R0, R12, 0x4004
idle:   LDW   R0, R12, -64
        B     idle
)" + guest::spi_routine;

// The order of the members matters: dir must exist before image asks it for a path, and because
// destruction runs backwards the session closes its card before the directory goes. risc belongs
// to the session and is good only as long as it is.
struct Held {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  Started s;
  RISC *risc = nullptr;
  // Takes a byte address, as the guest's STW does, and turns it into an index into RAM's words:
  // 0x4004 is word 0x1001.
  uint32_t word(uint32_t address) { return risc_get_ram(risc)[address / 4]; }
};

// Starts a session on a two-sector partition image, then puts the program in RAM and sets PC to 0,
// so the guest runs it without booting from the card.
void start_held(Held &h, const std::string &source) {
  write_partition_image(h.image, 1024);
  h.s = start({.disk_image = h.image.c_str()});
  ASSERT_TRUE(h.s.session) << h.s.error;
  h.risc = h.s.session->machine();
  std::vector<uint32_t> words = rasm::assemble_or_throw(source, 0);
  std::copy(words.begin(), words.end(), risc_get_ram(h.risc));
  RISC_CpuState cpu = risc_get_cpu_state(h.risc);
  cpu.PC = 0;
  risc_set_cpu_state(h.risc, cpu);
}

// Runs one frame and replaces *said with what that frame alone wrote to stderr, so an empty string
// afterwards means this frame was silent.
RISC_RunResult frame_saying(Session &s, uint32_t now, std::string *said) {
  testing::internal::CaptureStderr();
  RISC_RunResult r = s.frame(now);
  *said = testing::internal::GetCapturedStderr();
  return r;
}

// A write the image refuses holds the guest: a line says so, the frames run
// nothing, the card retries about once a second of the frames' clock, and once
// the sector is in the image the guest gets its data response and goes on.
TEST(SessionDisk, AFailedWriteHoldsTheGuestUntilItGoesThrough) {
  Held h;
  // guest_write has no spi routine of its own and does not stop at its end: it falls through into
  // guest_read, which brings the routine and then idles. The read can therefore start only once
  // the write has been answered.
  start_held(h, guest_write + guest_read);
  Session &s = *h.s.session;
  std::string said;
  {
    // The limit equals the image's present size. Sector 10 starts at byte 5120, so writing it
    // would have to grow the file and fails, while sectors 0 and 1 stay within the limit.
    support::FileSizeLimit limit(1024);
    RISC_RunResult r = frame_saying(s, 1000, &said);
    EXPECT_EQ(r.reason, RISC_Stop::REQUESTED);
    EXPECT_EQ(said, "Can't write sector 10 of \"" + h.image +
                        "\": File too large; the guest is paused until it can be written\n");
    EXPECT_TRUE(s.disk_paused());
    const RISC_CpuState at = risc_get_cpu_state(h.risc);
    // The first failure was at 1000. The frames at 1016 and 1500 come too early for a retry, the
    // one at 2000 makes one that fails without a new message, and 2999 is one millisecond short of
    // the next. The PC must stand still throughout.
    for (uint32_t now : {1016u, 1500u, 2000u, 2999u}) {
      SCOPED_TRACE(now);
      r = frame_saying(s, now, &said);
      EXPECT_EQ(r.executed, 0u);
      EXPECT_EQ(r.reason, RISC_Stop::REQUESTED);
      EXPECT_EQ(said, "") << "one line for the whole pause";
      EXPECT_EQ(risc_get_cpu_state(h.risc).PC, at.PC);
    }
    std::string lost;
    // While the sector is still held in memory, finish reports it as lost. It does not end the
    // session, and it does not move the retry clock either: the last timed try remains the one at
    // 2000.
    EXPECT_FALSE(s.finish(&lost));
    EXPECT_EQ(lost, "Sector 10 of \"" + h.image + "\" was not written: File too large");
    // With the limit gone a write would succeed, so the frame at 2999 staying paused shows that
    // the retry waits for the clock.
    limit.lift();
    // The last try was at 2000: the next one is due at 3000.
    r = frame_saying(s, 2999, &said);
    EXPECT_EQ(r.executed, 0u);
    EXPECT_TRUE(s.disk_paused());
  }
  // The retry succeeds and the same frame carries on with the guest, which takes its data
  // response, reads sector 0 and reaches its idle loop.
  RISC_RunResult r = frame_saying(s, 3000, &said);
  EXPECT_EQ(said, "Sector 10 of \"" + h.image + "\" written; the guest goes on\n");
  EXPECT_FALSE(s.disk_paused());
  EXPECT_EQ(r.reason, RISC_Stop::IDLE);
  // 5 is the SD card's data response for a block it accepted. The guest gets it only after the
  // sector is really in the image.
  EXPECT_EQ(h.word(0x4000), 5u) << "data response";
  EXPECT_EQ(h.word(0x4004), DISK_PARTITION_MAGIC);
  std::string error;
  EXPECT_TRUE(s.finish(&error)) << error;
  std::string bytes = support::read_file(h.image);
  // The write extended the image from 2 sectors to 11, sectors 0 to 10.
  ASSERT_EQ(bytes.size(), 11u * 512);
  // The guest sent the words 0 to 127, so word 1 holds 1 and its low byte is at offset 4 of the
  // sector.
  EXPECT_EQ(static_cast<uint8_t>(bytes[10 * 512 + 4]), 1u) << "word 1 of the sector";
}

// A read the image refuses holds the guest in the same way; it never sees zeros.
TEST(SessionDisk, AFailedReadHoldsTheGuestUntilItGoesThrough) {
  Held h;
  start_held(h, guest_read);
  Session &s = *h.s.session;
  // This is the descriptor the session itself reads through. Replacing what stands behind that
  // number changes the session's file without its knowledge.
  int fd = support::descriptor_of(h.image);
  ASSERT_GE(fd, 0);
  std::string other = h.dir.file("write-only");
  support::write_file(other, "");
  int write_only = open(other.c_str(), O_WRONLY);
  // Opened before the swap, so that a readable descriptor of the image is at hand to put back
  // later.
  int image = open(h.image.c_str(), O_RDWR);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(image, 0);
  // The image's descriptor turned write-only: its reads fail.
  std::string said;
  ASSERT_EQ(dup2(write_only, fd), fd);
  RISC_RunResult r = frame_saying(s, 0, &said);
  EXPECT_EQ(r.reason, RISC_Stop::REQUESTED);
  EXPECT_TRUE(s.disk_paused());
  EXPECT_EQ(said, "Can't read sector 0 of \"" + h.image +
                      "\": Bad file descriptor; the guest is paused until it can be read\n");
  // A second has passed, so this frame tries again; the try fails too, but the pause has already
  // been announced.
  r = frame_saying(s, 1000, &said);
  EXPECT_EQ(r.executed, 0u);
  EXPECT_EQ(said, "");
  std::string error;
  // Unlike a held write, a held read leaves no data unsaved, so finish succeeds even during the
  // pause.
  EXPECT_TRUE(s.finish(&error)) << "nothing the guest wrote is missing: " << error;
  // Once dup2 has made the session's number refer to the image again, both helper descriptors can
  // be closed without affecting it.
  ASSERT_EQ(dup2(image, fd), fd);
  close(write_only);
  close(image);
  r = frame_saying(s, 2000, &said);
  EXPECT_EQ(said, "Sector 0 of \"" + h.image + "\" read; the guest goes on\n");
  EXPECT_EQ(r.reason, RISC_Stop::IDLE);
  EXPECT_EQ(h.word(0x4004), DISK_PARTITION_MAGIC);
}

// A pause stops the guest and its timer; after it the timer goes on from
// where it stood, whatever the host's clock did meanwhile, its wrap included.
TEST(SessionPause, StopsTheGuestAndItsTimer) {
  // The timer reads the host's time less all the time spent paused, and it moves only when a frame
  // runs. In the first case the pause lasts from 1010 to 6010, so a frame at 6010 reads 6010 -
  // 5000 = 1010. In the second it lasts 132 - 32 = 100, so 148 reads 48. In the third the pauses
  // are 0x20 and 0x100 long, and 0x60 - 0x120 wraps to 0xFFFFFF40.
  struct Step {
    const char *what;  // "frame", "pause" or "resume"
    uint32_t host_ms;
    uint32_t timer;  // what the guest's timer reads afterwards
    bool runs;       // whether the frame executed instructions
  };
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
    // Each case needs a new session, because paused time adds up over a session's life and would
    // shift the next case's timer.
    Started s = start(blank_card());
    ASSERT_TRUE(s.session) << s.error;
    RISC *risc = s.session->machine();
    // The loop does not read the timer, so it is not taken for idle and uses its full budget, and
    // R1 grows with every turn, which shows whether the guest ran.
    load(risc, "loop: ADD R1, R1, 1\n B loop\n");
    for (const Step &step : cases[i]) {
      SCOPED_TRACE("case " + std::to_string(i) + ": " + step.what + " at " + std::to_string(step.host_ms));
      std::string what = step.what;
      uint32_t count = risc_get_cpu_state(risc).R[1];
      // Pause and resume steps run no frame, so this default supplies the 0 executed instructions
      // that the check below expects of them.
      RISC_RunResult run = {0, RISC_Stop::IDLE};
      if (what == "frame") run = s.session->frame(step.host_ms);
      if (what == "pause") s.session->pause(step.host_ms);
      if (what == "resume") s.session->resume(step.host_ms);
      // A frame that ran nothing must have met a paused session; after a resume, a repeated one
      // included, the session is not paused.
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
