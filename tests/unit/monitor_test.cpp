// The monitor: frames run through it give what the session's frames give, in
// its fast mode and one instruction at a time, also when a breakpoint stops
// the guest and it goes on; its commands on a small guest; and looking at
// memory or I/O never changes the machine.
#include "monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asm.h"
#include "guest-spi.h"
#include "session.h"
#include "test-support.h"

namespace {

using support::hex;

std::unique_ptr<Session> start(const Settings &settings) {
  std::string error, warning;
  std::unique_ptr<Session> s =
      Session::create(settings, std::make_unique<MemoryClipboard>(), &error, &warning);
  EXPECT_TRUE(s) << error;
  return s;
}

rasm::Result load_guest(RISC *risc, const std::string &source) {
  rasm::Result r = rasm::assemble(source, 0);
  EXPECT_TRUE(r.ok()) << r.errors;
  std::copy(r.words.begin(), r.words.end(), risc_get_ram(risc));
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  cpu.PC = 0;
  risc_set_cpu_state(risc, cpu);
  return r;
}

std::vector<uint32_t> ram_of(RISC *risc) {
  const uint32_t *ram = risc_get_ram(risc);
  return std::vector<uint32_t>(ram, ram + risc_get_mem_size(risc) / 4);
}

// A monitor on a session, its output kept.
struct Rig {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  std::unique_ptr<Session> session;
  std::string said;
  std::unique_ptr<Monitor> monitor;
  explicit Rig(const std::string &image_content = std::string(64 * 512, '\0')) {
    support::write_file(image, image_content);
    session = start({.disk_image = image.c_str()});
    monitor = std::make_unique<Monitor>(*session, [this](std::string_view text) { said += text; });
  }
  RISC *risc() const { return session->machine(); }
  // A command's output, without the prompt that follows it.
  std::string ask(const std::string &line) {
    said.clear();
    monitor->command(line);
    std::string out = said;
    if (out.size() >= 7 && out.compare(out.size() - 7, 7, "(risc) ") == 0) out.resize(out.size() - 7);
    return out;
  }
};

// Busy with the card and the timer, idle now and then, and off into the void
// after 100 turns: from there the boot ROM starts afresh and finds no system.
const std::string mixed_guest = R"(
        MOV   R12, 0
        MOV   R0, 1
        STW   R0, R12, -44
loop:   ADD   R5, R5, 1
        AND   R3, R5, 31
        MOV   R0, 0x51
        BL    spi
)" + guest::spi_sector_r3 + R"(
token:  MOV   R0, 255
        BL    spi
        SUB   R1, R0, 0xFE
        BNE   token
        MOV   R6, 130
rd:     MOV   R0, 255
        BL    spi
        ADD   R11, R11, R0
        SUB   R6, R6, 1
        BNE   rd
        LDW   R0, R12, -40
        ADD   R11, R11, R0
        AND   R1, R5, 7
        BNE   nokey
        LDW   R0, R12, -36
        ADD   R11, R11, R0
nokey:  AND   R1, R5, 63
        BNE   notime
        LDW   R0, R12, -64
        ADD   R11, R11, R0
notime: SUB   R1, R5, 100
        BNE   loop
        LI    R0, 0x3000000
        B     R0
)" + guest::spi_routine;

// Frames as the host sees them: the run result, the machine's state and its RAM.
struct Seen {
  RISC_RunResult result;
  RISC_State state;
  std::vector<uint32_t> ram;
};

bool same(const Seen &a, const Seen &b) {
  return a.result.executed == b.result.executed && a.result.reason == b.result.reason && a.state == b.state &&
         a.ram == b.ram;
}

const uint8_t keys[] = {0x1C, 0xF0, 0x1C};

// Before frame k: keys now and then, a stop the host asks for once.
void host_input(RISC *risc, int k) {
  if (k % 5 == 2) risc_keyboard_input(risc, keys, 3);
  if (k == 3) risc_request_stop(risc);
}

std::vector<Seen> session_frames(int frames, std::string *said) {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  support::write_file(image, std::string(64 * 512, 'x'));
  std::unique_ptr<Session> s = start({.disk_image = image.c_str()});
  load_guest(s->machine(), mixed_guest);
  std::vector<Seen> seen;
  testing::internal::CaptureStderr();
  for (int k = 0; k < frames; k++) {
    host_input(s->machine(), k);
    RISC_RunResult r = s->frame(static_cast<uint32_t>(k) * FRAME_MS);
    seen.push_back({r, risc_get_state(s->machine()), ram_of(s->machine())});
  }
  *said = testing::internal::GetCapturedStderr();
  return seen;
}

// The same frames through the monitor; `setup` gives it its commands first,
// and each stop is answered with `cont`.
std::vector<Seen> monitor_frames(int frames, const std::vector<std::string> &setup, int *stops) {
  Rig rig(std::string(64 * 512, 'x'));
  load_guest(rig.risc(), mixed_guest);
  for (const std::string &c : setup) rig.ask(c);
  rig.ask("cont");
  std::vector<Seen> seen;
  *stops = 0;
  testing::internal::CaptureStderr();
  for (int k = 0; k < frames;) {
    host_input(rig.risc(), k);
    MonitorFrame f = rig.monitor->frame(static_cast<uint32_t>(k) * FRAME_MS);
    while (f.stopped) {
      ++*stops;
      rig.ask("cont");
      MonitorFrame rest = rig.monitor->frame(static_cast<uint32_t>(k) * FRAME_MS);
      rest.frames_done += f.frames_done;
      f = rest;
    }
    EXPECT_EQ(f.frames_done, 1u);
    seen.push_back({f.last, risc_get_state(rig.risc()), ram_of(rig.risc())});
    k++;
  }
  testing::internal::GetCapturedStderr();
  return seen;
}

TEST(MonitorFrames, AreTheSessionsFrames) {
  const int frames = 10;
  std::string said;
  std::vector<Seen> plain = session_frames(frames, &said);
  bool idle = false, budget = false, requested = false;
  for (const Seen &s : plain) {
    idle |= s.result.reason == RISC_Stop::IDLE;
    budget |= s.result.reason == RISC_Stop::BUDGET;
    requested |= s.result.reason == RISC_Stop::REQUESTED;
  }
  EXPECT_TRUE(idle && budget && requested) << "the frames do not end in every way";
  EXPECT_NE(said.find("Branched into the void"), std::string::npos) << "the guest does not go into the void";
  const uint32_t token = rasm::assemble(mixed_guest, 0).symbols.at("token");
  struct Case {
    const char *what;
    std::vector<std::string> setup;
    bool stops;
  } cases[] = {
      {"nothing set: the machine's engine", {}, false},
      {"a catchpoint: still whole runs", {"catch void"}, true},
      {"a watchpoint nothing touches: one instruction at a time", {"watch 200000"}, false},
      {"a trace", {"trace on /dev/null"}, false},
      {"steps, then the machine's engine for the rest of the frame", {"step 5"}, false},
      {"a breakpoint that stops it again and again", {"break " + hex(token)}, true},
      {"a watchpoint on the store that selects the card", {"watch FFFFFFD4"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int stops = 0;
    std::vector<Seen> through = monitor_frames(frames, c.setup, &stops);
    ASSERT_EQ(through.size(), plain.size());
    for (size_t k = 0; k < plain.size(); k++) {
      EXPECT_TRUE(same(through[k], plain[k]))
          << "frame " << k << ": " << through[k].result.executed << " instructions, "
          << plain[k].result.executed << " in the session's frame";
    }
    EXPECT_EQ(stops > 0, c.stops) << stops << " stops";
  }
}

// A host that holds the session while the monitor is stopped (as risc does):
// a frame stepped meanwhile reads the time the next frame would have read, and
// after the stop the timer goes on as if there had been none.
TEST(MonitorFrames, TheTimerStandsStillWhileHeld) {
  Rig rig;
  load_guest(rig.risc(), "MOV R12, 0\nloop: LDW R0, R12, -64\n B loop\n");
  rig.ask("cont");
  for (uint32_t now : {0u, 16u, 32u}) rig.monitor->frame(now);
  rig.monitor->pause();
  rig.session->pause(48);
  rig.monitor->frame(1000);
  rig.ask("step");
  EXPECT_EQ(risc_peek_io(rig.risc(), 0xFFFFFFC0), 48u);
  rig.ask("cont");
  rig.session->resume(1016);
  rig.monitor->frame(1016);
  EXPECT_EQ(risc_peek_io(rig.risc(), 0xFFFFFFC0), 48u) << "the stepped frame goes on";
  rig.monitor->frame(1032);
  EXPECT_EQ(risc_peek_io(rig.risc(), 0xFFFFFFC0), 64u);
}

// Reading an I/O register from the monitor is the load without its effects.
TEST(MonitorPeek, IsTheLoadWithoutItsEffects) {
  RISC *risc = risc_new();
  risc_set_time(risc, 1234);
  risc_set_switches(risc, 5);
  risc_mouse_moved(risc, 10, 20);
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "keys queued" : "no keys");
    if (queued) risc_keyboard_input(risc, keys, 3);
    for (uint32_t a = 0xFFFFFFC0; a != 0; a += 1) {
      if (a == 0xFFFFFFF0) continue;  // the host's clock moves on its own
      RISC_State before = risc_get_state(risc);
      std::optional<uint32_t> peeked = risc_peek_io(risc, a);
      ASSERT_TRUE(peeked) << hex(a) << ": no device is attached";
      EXPECT_TRUE(risc_get_state(risc) == before) << hex(a);
      EXPECT_EQ(*peeked, risc_load_io(risc, a)) << hex(a);
      risc_set_state(risc, before, nullptr);
    }
  }
  // A register a device answers is the device's to read.
  MemoryClipboard clipboard;
  risc_set_clipboard(risc, &clipboard);
  EXPECT_FALSE(risc_peek_io(risc, 0xFFFFFFE8));
  EXPECT_FALSE(risc_peek_io(risc, 0xFFFFFFEC));
  EXPECT_EQ(risc_peek_io(risc, 0xFFFFFFD0), 0xFFu) << "no card in the selected slot";
  risc_free(risc);
}

const std::string small_guest = R"(
        MOV   R12, 0
        MOV   R1, 0
        LI    R2, 0x1000
loop:   ADD   R1, R1, 1
        STW   R1, R2, 0
        STB   R1, R2, 9
        BL    twice
after:  LDW   R0, R12, -64
        B     loop
twice:  ADD   R3, R1, R1
        B     R15
)";

TEST(MonitorCommands, AnswerOrSayWhatIsWrong) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  struct Case {
    const char *line;
    std::string said;
  } cases[] = {
      {"", ""},
      {"frobnicate", "unknown command \"frobnicate\"; help lists the commands\n"},
      {"fro\x1B[2Jb\x07", "unknown command \"fro\\x1B[2Jb\\x07\"; help lists the commands\n"},
      {"set R16 1", "no register R16 (R0 to R15, PC, H, Z, N, C, V)\n"},
      {"set R1", "set REG VALUE, e.g. set R1 1F\n"},
      {"set R1 xyz", "no register, symbol or hexadecimal number \"xyz\"\n"},
      {"set R1 123456789", "no register, symbol or hexadecimal number \"123456789\"\n"},
      {"set R1 #4294967296", "a number above 32 bits\n"},
      {"set R1 (1+2", "a \"(\" without its \")\"\n"},
      {"set R1 [FFFFFFE8]", "no word to read at FFFFFFE8 (a device answers there)\n"},
      {"set R1 4/(R0-R0)", "division by zero\n"},
      {"set R1 1+", "an expression ends too soon\n"},
      {"set R1 #", "# needs decimal digits after it\n"},
      {"set R1 1+\x1B", "unexpected \"\\x1B\"\n"},
      {"delete \x07", "no breakpoint, watchpoint or catchpoint \\x07\n"},
      {"set Z 2", "a flag is 0 or 1\n"},
      {"set PC 6", "the PC holds a word address: 00000006 is not a multiple of 4\n"},
      {"set r7 0xABC", "r7 = 00000ABC\n"},
      {"step 0", "step N: N is a count above 0\n"},
      {"break", "break ADDR, a byte address\n"},
      {"break 6", "instructions are words: 00000006 is not a multiple of 4\n"},
      {"watch 100 0", "watch ADDR [LEN], a byte address and length\n"},
      {"catch fire", "catch void is the one catchpoint\n"},
      {"delete 9", "no breakpoint, watchpoint or catchpoint 9\n"},
      {"info", "info breaks lists the breakpoints, watchpoints and catchpoints\n"},
      {"info breaks", "no breakpoints, watchpoints or catchpoints\n"},
      {"x", "x ADDR [WORDS], an address and count\n"},
      {"dis 0 0", "dis [ADDR [N]], an address and count\n"},
      {"trace", "trace on FILE [regs], or trace off\n"},
      {"trace on f colours", "trace on FILE [regs], or trace off\n"},
      {"print", "print EXPR\n"},
      {"symbols", "symbols FILE\n"},
      {"symbols /no/such", "cannot read symbol file /no/such: No such file or directory\n"},
      {"symbols /dev/null", "cannot read symbol file /dev/null: not a regular file\n"},
      {"trace off", "no trace is running\n"},
      {"trace on /no/such/dir/t", "can't write /no/such/dir/t: No such file or directory\n"},
      {"save", "save FILE\n"},
      {"load a b", "load FILE [force]\n"},
      {"cont now", "cont takes no arguments\n"},
      {"next 2", "next takes no arguments\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(rig.ask(c.line), c.said) << c.line;
  EXPECT_EQ(risc_get_cpu_state(rig.risc()).R[7], 0xABCu);
  // help names every command.
  std::string help = rig.ask("help");
  for (const char *name :
       {"help",  "regs",    "set", "step", "next", "cont",  "break", "watch", "catch", "delete", "info",
        "print", "symbols", "x",   "dis",  "io",   "trace", "save",  "load",  "reset", "quit"}) {
    EXPECT_NE(help.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  // Each command's usage stands apart from what it does.
  for (size_t at = help.find("\n  "); at != std::string::npos; at = help.find("\n  ", at + 1)) {
    const std::string line = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("  ", 2), std::string::npos) << line;
  }
}

TEST(MonitorCommands, BreakStepNextWatchOnASmallGuest) {
  Rig rig;
  rasm::Result g = load_guest(rig.risc(), small_guest);
  const uint32_t loop = g.symbols.at("loop"), twice = g.symbols.at("twice"), after = g.symbols.at("after");
  rig.ask("break " + hex(loop));
  rig.ask("break " + hex(twice));
  EXPECT_EQ(rig.ask("cont"), "");
  EXPECT_FALSE(rig.monitor->stopped());
  rig.said.clear();
  MonitorFrame f = rig.monitor->frame(0);
  EXPECT_TRUE(f.stopped);
  EXPECT_EQ(f.frames_done, 0u) << "stopped inside the frame";
  EXPECT_EQ(rig.said, "stopped at breakpoint 1, " + hex(loop).substr(2) + "\n" + hex(loop).substr(2) +
                          "  41180001  ADD R1, R1, 1\n(risc) ");
  // next runs the call through, but a breakpoint inside it stops it there.
  rig.ask("step 3");
  EXPECT_EQ(risc_get_cpu_state(rig.risc()).PC * 4, loop + 12);
  rig.ask("next");
  rig.said.clear();
  rig.monitor->frame(0);
  EXPECT_EQ(rig.said.rfind("stopped at breakpoint 2, " + hex(twice).substr(2), 0), 0u) << rig.said;
  rig.ask("delete 2");
  rig.ask("step");
  rig.ask("step");
  EXPECT_EQ(risc_get_cpu_state(rig.risc()).PC * 4, after);
  rig.ask("set PC " + hex(loop + 12));
  rig.ask("next");
  rig.said.clear();
  rig.monitor->frame(0);
  EXPECT_EQ(rig.said,
            "stopped after the call\n" + hex(after).substr(2) + "  80CFFFC0  LDW R0, R12, -64\n(risc) ");
  EXPECT_EQ(risc_get_cpu_state(rig.risc()).R[3], 2u);
  // A byte store beside a watched range is not caught; one inside it is.
  rig.ask("delete");
  EXPECT_EQ(rig.ask("watch 100A 2"), "watchpoint 3 at 0000100A, 00000002 bytes\n");
  rig.ask("cont");
  rig.monitor->frame(16);
  EXPECT_FALSE(rig.monitor->stopped());
  rig.ask("delete");
  rig.monitor->pause();
  EXPECT_EQ(rig.ask("watch 1009"), "watchpoint 4 at 00001009, 00000004 bytes\n");
  rig.said.clear();
  rig.ask("cont");
  rig.monitor->frame(32);
  uint32_t r1 = risc_get_cpu_state(rig.risc()).R[1];
  EXPECT_EQ(rig.said.rfind("stopped by watchpoint 4: STB at " + hex(loop + 8).substr(2) + " stored " +
                               hex(r1).substr(8) + " to 00001009",
                           0),
            0u)
      << rig.said;
  EXPECT_EQ(rig.ask("info breaks"), "4   watch  00001009, 00000004 bytes     hits 1\n");
}

// Steps go on past the end of a frame: the next one starts 16 ms later, and the host hears of the frame done.
TEST(MonitorCommands, StepsCrossFrames) {
  Rig rig;
  load_guest(rig.risc(), "MOV R12, 0\nloop: LDW R0, R12, -64\n B loop\n");
  rig.monitor->frame(160);
  rig.ask("step 28");  // 40 steps: the twentieth timer read ends the frame
  EXPECT_EQ(risc_peek_io(rig.risc(), 0xFFFFFFC0), 160u);
  rig.ask("step");
  EXPECT_EQ(risc_peek_io(rig.risc(), 0xFFFFFFC0), 176u);
  MonitorFrame f = rig.monitor->frame(176);
  EXPECT_EQ(f.frames_done, 1u);
  EXPECT_EQ(f.last.executed, 40u);
  EXPECT_EQ(f.last.reason, RISC_Stop::IDLE);
}

// x, dis and io look at the machine and its devices without changing either.
TEST(MonitorCommands, LookingChangesNothing) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  RISC *risc = rig.risc();
  risc_keyboard_input(risc, keys, 3);
  risc_store_io(risc, 0xFFFFFFD4, 1);  // the card selected, in the middle of a command
  for (uint32_t v : {0x51u, 0u, 0u}) risc_store_io(risc, 0xFFFFFFD0, v);
  risc_load_io(risc, 0xFFFFFFE8);  // a clipboard get of nothing
  Snapshot before;
  std::string error;
  ASSERT_TRUE(snapshot_capture(rig.session->parts(), &before, &error));
  std::string io = rig.ask("io");
  std::string regs = rig.ask("x FFFFFFC0 10");
  rig.ask("x 0 400");
  rig.ask("dis FFFFF800 200");
  rig.ask("dis FFFFFFF0 10");  // past the end of the address space
  Snapshot after;
  ASSERT_TRUE(snapshot_capture(rig.session->parts(), &after, &error));
  EXPECT_TRUE(after == before);
  EXPECT_NE(io.find("FFFFFFD0  SPI data        000000FF  slot 1, SD card waiting for a command"),
            std::string::npos)
      << io;
  EXPECT_NE(io.find("FFFFFFDC  keyboard data   0000001C  3 queued 1C F0 1C"), std::string::npos) << io;
  EXPECT_NE(io.find("FFFFFFC8  serial data     --------  ZURide, no job"), std::string::npos) << io;
  EXPECT_EQ(regs.substr(0, 46), "FFFFFFC0  00000000 00000000 -------- -------- ") << regs;
}

// load takes only a snapshot of this machine's layout, and resets the frame.
TEST(MonitorCommands, SaveAndLoad) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  std::string path = rig.dir.file("m.state");
  EXPECT_EQ(rig.ask("save " + path), "saved " + path + "\n");
  rig.ask("step 5");
  EXPECT_EQ(rig.ask("load " + path), "loaded " + path + "\n00000000  4C000000  MOV R12, 0\n");
  EXPECT_EQ(risc_get_cpu_state(rig.risc()).PC, 0u);
  EXPECT_EQ(rig.ask("load " + rig.dir.file("none")),
            "Can't load snapshot \"" + rig.dir.file("none") + "\": No such file or directory\n");
  EXPECT_EQ(rig.ask("reset"), "FFFFF800  E7000151  B 0xFFFFFD48\n");
}

// A line longer than the cap is dropped whole, said once, and what is held stays bounded.
TEST(MonitorInput, ALineTooLongIsDroppedAndSaidOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LineReader input(fds[0]);
  const std::string chunk(4000, 'x');
  for (int i = 0; i < 40; i++) {  // 160 000 bytes without a line end
    ASSERT_EQ(write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    input.fill(0);
    EXPECT_EQ(input.next(), std::nullopt);
    EXPECT_EQ(input.take_overflow(), i == 1) << "said once, when the cap is passed: " << i;
  }
  ASSERT_EQ(write(fds[1], "tail\nregs\n", 10), 10);
  input.fill(0);
  EXPECT_EQ(input.next(), "regs") << "the rest of the long line is dropped up to its line end";
  EXPECT_EQ(input.next(), std::nullopt);
  const std::string longest(LineReader::MAX_LINE, 'y');
  ASSERT_EQ(write(fds[1], (longest + "\n").data(), longest.size() + 1),
            static_cast<ssize_t>(longest.size() + 1));
  input.fill(0);
  input.fill(0);
  EXPECT_EQ(input.next(), longest) << "a line of exactly the cap is taken";
  EXPECT_FALSE(input.take_overflow());
  close(fds[1]);
  close(fds[0]);
}

// Through the monitor: the message once, then the next command runs.
TEST(MonitorInput, TheMonitorSaysALineWasDropped) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string line = std::string(9000, 'z') + "\nregs\n";
  ASSERT_EQ(write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fds[1]);
  LineReader input(fds[0]);
  rig.monitor->serve(input, true);
  EXPECT_EQ(rig.said.find("a line longer than 4096 bytes: dropped\n"),
            rig.said.rfind("a line longer than 4096 bytes: dropped\n"));
  EXPECT_NE(rig.said.find("a line longer than 4096 bytes: dropped\n(risc) "), std::string::npos) << rig.said;
  EXPECT_NE(rig.said.find("PC  00000000"), std::string::npos);
  EXPECT_EQ(rig.said.find("unknown command"), std::string::npos);
  close(fds[0]);
}

// The files save and trace write: never the disk image, never a FIFO nobody
// reads (the open does not wait), and a trace that can't be written says so
// when it happens and stops.
TEST(MonitorCommands, OutputFilesRefusedOrReported) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  const std::string image_before = support::read_file(rig.image);
  EXPECT_NE(rig.ask("save " + rig.image).find("it is the disk image"), std::string::npos);
  EXPECT_NE(rig.ask("trace on " + rig.image).find("it is the disk image"), std::string::npos);
  EXPECT_EQ(support::read_file(rig.image), image_before) << "the image was written";
  const std::string fifo = rig.dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(rig.ask("trace on " + fifo), "can't write " + fifo + ": no process reads the FIFO\n");
  EXPECT_EQ(rig.ask("trace on /dev/full"), "tracing to /dev/full\n");
  std::string stepped = rig.ask("step 20");
  EXPECT_NE(stepped.find("can't write the trace to /dev/full: No space left on device; the trace is off\n"),
            std::string::npos)
      << stepped;
  EXPECT_EQ(rig.ask("trace off"), "no trace is running\n");
}

TEST(MonitorInput, LinesAndTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LineReader input(fds[0]);
  ASSERT_EQ(write(fds[1], "regs\r\nst", 8), 8);
  input.fill(0);
  EXPECT_EQ(input.next(), "regs");
  EXPECT_EQ(input.next(), std::nullopt) << "half a line waits";
  ASSERT_EQ(write(fds[1], "ep\nquit", 7), 7);
  close(fds[1]);
  input.fill(0);
  input.fill(0);
  EXPECT_EQ(input.next(), "step");
  EXPECT_EQ(input.next(), "quit") << "the last line needs no line end";
  EXPECT_TRUE(input.at_end());
  close(fds[0]);
}

TEST(MonitorInput, TheEndOfInputQuitsAStoppedMonitor) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "regs\n", 5), 5);
  close(fds[1]);
  LineReader input(fds[0]);
  rig.monitor->serve(input, true);
  EXPECT_TRUE(rig.monitor->quit_requested());
  EXPECT_NE(rig.said.find("PC  00000000"), std::string::npos);
  close(fds[0]);
}

}  // namespace

namespace {

// Expressions wherever a number goes: each row is what print says of it, on
// a guest stopped with known registers, symbols and memory.
TEST(MonitorExpressions, EvaluateAsWritten) {
  Rig rig;
  rasm::Result g = load_guest(rig.risc(), small_guest);
  RISC_CpuState cpu = risc_get_cpu_state(rig.risc());
  cpu.PC = 2;
  cpu.R[3] = 0x10;
  cpu.R[14] = 0x2000;  // SP
  cpu.R[15] = 0x2C;    // LNK
  cpu.H = 7;
  risc_set_cpu_state(rig.risc(), cpu);
  risc_get_ram(rig.risc())[0x2004 / 4] = 0xCAFE;
  std::string syms = rig.dir.file("g.sym");
  support::write_file(syms, "00000000 start\n" + hex(g.symbols.at("loop")).substr(2) + " loop\n" +
                                hex(g.symbols.at("twice")).substr(2) + " T twice\n00000FAD fade\n");
  EXPECT_EQ(rig.ask("symbols " + syms), "read 4 new symbols from " + syms + "\n");
  const uint32_t loop = g.symbols.at("loop");
  struct Case {
    const char *expr;
    std::string said;
  } cases[] = {
      {"10", "00000010  #16 <loop>"},
      {"0x10", "00000010  #16 <loop>"},
      {"#20", "00000014  #20 <loop+4>"},
      {"PC", "00000008  #8 <start+8>"},
      {"R3 + SP", "00002010  #8208 <fade+1063>"},
      {"LNK-4", "00000028  #40 <twice>"},
      {"H*(2+1)", "00000015  #21 <loop+5>"},
      {"-1", "FFFFFFFF  #4294967295  #-1"},
      {"E7F00+80*12C+10", "000F1510  #988432"},
      {"[SP+4]", "0000CAFE  #51966 <fade+BB51>"},
      {"[[SP+4]/CAFE*2004]", "0000CAFE  #51966 <fade+BB51>"},
      {"loop+4", "00000014  #20 <loop+4>"},
      {"fade", "00000FAD  #4013 <fade>"},  // a symbol before the hexadecimal number
      {"0xfade", "0000FADE  #64222 <fade+EB31>"},
      {"twice - loop", "00000018  #24 <loop+8>"},
      {"r16", "no register, symbol or hexadecimal number \"r16\""},
      {"loop )", "unexpected \")\""},
  };
  for (const Case &c : cases) EXPECT_EQ(rig.ask(std::string("print ") + c.expr), c.said + "\n") << c.expr;
  EXPECT_EQ(rig.ask("break loop"), "breakpoint 1 at " + hex(loop).substr(2) + " <loop>\n");
  EXPECT_EQ(rig.ask("x SP+4 1").substr(0, 18), "00002004  0000CAFE");
  EXPECT_EQ(rig.ask("dis loop 1"), "  * " + hex(loop).substr(2) + "  41180001  ADD R1, R1, 1 <loop>\n");
  rig.ask("delete 1");
  rig.ask("set PC start");
  // A decimal count: #20 is twenty steps, not thirty-two.
  std::string steps = rig.ask("step #20");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), '\n'), 20) << steps;
  EXPECT_NE(steps.find("<twice>"), std::string::npos) << steps;
}

// Symbol files: both forms of line; a bad line is refused with its number and adds nothing.
TEST(MonitorExpressions, SymbolFiles) {
  support::TempDir dir;
  struct Case {
    const char *what, *content;
    std::string error;  // empty: loads
  } cases[] = {
      {"two fields", "00000010 a\n\n# made by hand\n0x20 b\r\n", ""},
      {"nm's three", "00000010 T a\n00000020 t b\n", ""},
      {"a word too many", "00000010 a\n00000020 T b c\n", ":2: expected ADDRESS NAME, found more after b"},
      {"no address", "xyz 00000010\n", ":1: bad address xyz (8 hex digits)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("s.sym");
    support::write_file(path, c.content);
    Symbols symbols;
    std::string error;
    EXPECT_EQ(symbols.load(path, &error), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(symbols.find("a"), 0x10u);
      EXPECT_EQ(symbols.name_of(0x24), "b+4");
      EXPECT_EQ(symbols.name_of(0xC), "");
    } else {
      EXPECT_EQ(error, path + c.error);
      EXPECT_TRUE(symbols.empty());
    }
  }
  Symbols far;
  far.add("low", 0);
  EXPECT_EQ(far.name_of(0xFFFF), "low+FFFF");
  EXPECT_EQ(far.name_of(0x10000), "") << "too far from any label";
}

// Breakpoints are numbered in decimal and deleted by that number.
TEST(MonitorCommands, BreakpointNumbersReadAsPrinted) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  for (int i = 0; i < 17; i++) rig.ask("break " + hex(0x100 + 4 * static_cast<uint32_t>(i)));
  EXPECT_EQ(rig.ask("delete 10"), "deleted 10\n");
  std::string left = rig.ask("info breaks");
  EXPECT_EQ(left.find("\n10  "), std::string::npos) << left;
  EXPECT_NE(left.find("\n16  break  0000013C"), std::string::npos) << "breakpoint 16 (not 10) was deleted";
  EXPECT_EQ(rig.ask("delete 0x10"), "no breakpoint, watchpoint or catchpoint 0x10\n");
  EXPECT_EQ(rig.ask("delete #16"), "deleted #16\n");
}

// trace on FILE regs: each line with the registers its instruction changed.
TEST(MonitorCommands, TraceWithRegisters) {
  Rig rig;
  load_guest(rig.risc(), small_guest);
  std::string path = rig.dir.file("t.txt");
  EXPECT_EQ(rig.ask("trace on " + path + " regs"), "tracing to " + path + "\n");
  rig.ask("step 5");
  rig.ask("trace off");
  EXPECT_EQ(support::read_file(path),
            "00000000  4C000000  MOV R12, 0                  Z=1\n"
            "00000004  41000000  MOV R1, 0\n"
            "00000008  62000000  MOV.U R2, 0\n"
            "0000000C  42261000  IOR R2, R2, 0x1000          R2=00001000 Z=0\n"
            "00000010  41180001  ADD R1, R1, 1               R1=00000001\n");
}

}  // namespace
