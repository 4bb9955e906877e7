// Snapshots and the monitor through the real programs: a headless run split
// by --save-state and --load-state is the run that never stopped; bad
// snapshots end the programs with their message; risc saves on a quit and
// goes on from the file; a scripted monitor session on risc-headless and on
// risc breaks, steps, watches, traces and looks without touching.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asm.h"
#include "guest-spi.h"
#include "snapshot.h"
#include "test-support.h"

namespace {

using support::read_file;
using support::write_file;

// A program with its standard input and output on pipes and its standard error in a file.
class Program {
 public:
  Program(const char *binary, const std::vector<std::string> &args, const std::string &cwd,
          const std::vector<std::string> &env = {})
      : err_path_(cwd + "/.stderr-" + std::to_string(count()++)) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      std::vector<char *> argv = {const_cast<char *>(binary)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      finish();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  void send(const std::string &text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Standard output since the last call, up to and with `until`; none at its
  // end or after the watchdog, which only guards against a hang.
  std::optional<std::string> read_until(const std::string &until, int watchdog_s = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdog_s);
    for (;;) {
      size_t at = pending_.find(until);
      if (at != std::string::npos) {
        std::string got = pending_.substr(0, at + until.size());
        pending_.erase(0, at + until.size());
        return got;
      }
      if (eof_ || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      read_some(100);
    }
  }

  // Closes standard input, reads the rest of the output and waits: the exit code, or 128 + the signal.
  int finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(100);
    if (!status_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
  }

  void signal_it(int sig) { kill(pid_, sig); }
  std::string rest() const { return pending_; }
  std::string err() const { return read_file(err_path_); }

 private:
  static int &count() {
    static int n = 0;
    return n;
  }
  void read_some(int timeout_ms) {
    pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    }
  }

  std::string err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  bool eof_ = false;
  std::optional<int> status_;
};

// A program run to its end with no input.
struct Ran {
  int code;
  std::string out, err;
};

Ran run(const char *binary, const std::vector<std::string> &args, const std::string &cwd) {
  Program p(binary, args, cwd);
  int code = p.finish();
  return {code, p.rest(), p.err()};
}

rasm::Result make_image(const std::string &path, const std::string &source) {
  rasm::Result r = rasm::assemble(source, 0);
  EXPECT_TRUE(r.ok()) << r.errors;
  std::string error;
  EXPECT_TRUE(rasm::write_boot_image(path, r.words, rasm::ImageKind::Partition, 0, &error)) << error;
  return r;
}

// Never idle: it XORs a counter into the screen and once in 65536 turns puts the timer there too.
const std::string drawing_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        LI    R3, 0xE7F00
        MOV   R1, 0
loop:   ADD   R1, R1, 1
        AND   R2, R1, 0x7FFC
        ADD   R4, R3, R2
        LDW   R5, R4, 0
        XOR   R5, R5, R1
        STW   R5, R4, 0
        AND   R2, R1, 0xFFFF
        BNE   loop
        LDW   R5, R12, -64
        STW   R5, R3, 0
        B     loop
)";

TEST(HeadlessSnapshot, ASplitRunIsTheRunThatNeverStopped) {
  support::TempDir dir;
  make_image(dir.file("whole.img"), drawing_guest);
  std::filesystem::copy_file(dir.file("whole.img"), dir.file("split.img"));
  Ran whole =
      run(RISC_HEADLESS, {"--frames", "12", "--out", "whole.pbm", "--save-state", "whole.state", "whole.img"},
          dir.path);
  ASSERT_EQ(whole.code, 0) << whole.err;
  Ran first = run(RISC_HEADLESS, {"--frames", "5", "--save-state", "5.state", "split.img"}, dir.path);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "risc-headless: 5 frames, 2083330 instructions: the frames ran out\n");
  Ran second = run(RISC_HEADLESS,
                   {"--load-state", "5.state", "--frames", "7", "--out", "split.pbm", "--save-state",
                    "split.state", "split.img"},
                   dir.path);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "risc-headless: 7 frames, 2916662 instructions: the frames ran out\n");
  EXPECT_EQ(whole.err, "risc-headless: 12 frames, 4999992 instructions: the frames ran out\n");
  EXPECT_EQ(read_file(dir.file("split.pbm")), read_file(dir.file("whole.pbm")));
  // Everything, the timer and the disk image's identity included, byte for byte.
  EXPECT_EQ(read_file(dir.file("split.state")), read_file(dir.file("whole.state")));
  Ran shorter = run(RISC_HEADLESS, {"--frames", "11", "--out", "11.pbm", "split.img"}, dir.path);
  EXPECT_NE(read_file(dir.file("11.pbm")), read_file(dir.file("whole.pbm")))
      << "each frame changes the screen";
}

// Once a frame: takes every queued key and one serial byte, if there is one,
// and logs each with the timer at 0x10000 (the serial byte is echoed too).
const std::string listening_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        LI    R3, 0x10000
        LI    R6, 0x10000000
        LDW   R7, R12, -64
frame:  LDW   R0, R12, -64
        SUB   R1, R0, R7
        BEQ   frame
        MOV   R7, R0
keys:   LDW   R0, R12, -40
        AND   R1, R0, R6
        BEQ   serial
        LDW   R0, R12, -36
        BL    log
        B     keys
serial: LDW   R1, R12, -52
        AND   R1, R1, 1
        BEQ   frame
        LDW   R0, R12, -56
        STW   R0, R12, -56
        BL    log
        B     frame
log:    LSL   R1, R7, 8
        IOR   R0, R0, R1
        STW   R0, R3, 0
        ADD   R3, R3, 4
        B     LNK
)";

// A run split at a frame where the session holds something besides the
// machine, a job file being waited for, a raw serial line's place in its
// files or the runner's own queue of keys, is the run that never stopped.
TEST(HeadlessSnapshot, ASplitKeepsWhatTheSessionWaitsFor) {
  struct Case {
    const char *what;
    std::vector<std::string> options;  // of every run
    std::string script;                // of the whole run and the first part
    std::function<void(const support::TempDir &)> files;
    int split;
  };
  const Case cases[] = {
      {"a job file without its newline, seen at frame 1 and taken 100 ms later",
       {},
       "",
       [](const support::TempDir &d) {
         write_file(d.file("notes"), "hello");
         write_file(d.file("ZURide.REC"), "notes");
       },
       3},
      {"a raw serial line's input and output",
       {"--serial-in", "in.txt", "--serial-out", "out.txt"},
       "",
       [](const support::TempDir &d) { write_file(d.file("in.txt"), "0123456789ABCDEFGHIJ"); },
       5},
      {"keys the runner holds back until the guest has read its queue",
       {},
       "type the quick brown fox jumps over the lazy dog\n",
       [](const support::TempDir &) {},
       4},
  };
  constexpr int FRAMES = 14;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    support::TempDir whole_dir, split_dir;
    for (const support::TempDir *d : {&whole_dir, &split_dir}) {
      make_image(d->file("disk.img"), listening_guest);
      c.files(*d);
      if (!c.script.empty()) write_file(d->file("script"), c.script);
    }
    auto args = [&](std::vector<std::string> more, bool script) {
      std::vector<std::string> a = c.options;
      if (script && !c.script.empty()) a.insert(a.end(), {"--script", "script"});
      a.insert(a.end(), more.begin(), more.end());
      a.push_back("disk.img");
      return a;
    };
    Ran whole =
        run(RISC_HEADLESS, args({"--frames", std::to_string(FRAMES), "--save-state", "end.state"}, true),
            whole_dir.path);
    ASSERT_EQ(whole.code, 0) << whole.err;
    Ran first =
        run(RISC_HEADLESS, args({"--frames", std::to_string(c.split), "--save-state", "mid.state"}, true),
            split_dir.path);
    ASSERT_NE(first.code, 1) << first.err;
    Ran second = run(RISC_HEADLESS,
                     args({"--load-state", "mid.state", "--frames", std::to_string(FRAMES - c.split),
                           "--save-state", "end.state"},
                          false),
                     split_dir.path);
    ASSERT_EQ(second.code, 0) << second.err;
    Snapshot a, b;
    std::string why;
    ASSERT_TRUE(snapshot_decode(read_file(whole_dir.file("end.state")), &a, &why)) << why;
    ASSERT_TRUE(snapshot_decode(read_file(split_dir.file("end.state")), &b, &why)) << why;
    // The log of what the guest took, and when.
    std::vector<uint32_t> log(a.ram.begin() + 0x10000 / 4, a.ram.begin() + 0x10000 / 4 + 64);
    EXPECT_NE(log[0], 0u) << "the guest took nothing";
    EXPECT_EQ(std::vector<uint32_t>(b.ram.begin() + 0x10000 / 4, b.ram.begin() + 0x10000 / 4 + 64), log);
    EXPECT_TRUE(a.state == b.state);
    EXPECT_TRUE(a.ram == b.ram);
    // The files have other identities in the other directory; where the jobs stand does not.
    a.job.job_file = b.job.job_file = {};
    EXPECT_TRUE(a.job == b.job);
    EXPECT_EQ(a.raw_position, b.raw_position);
    EXPECT_EQ(a.host_keys, b.host_keys);
    EXPECT_EQ(read_file(split_dir.file("out.txt")), read_file(whole_dir.file("out.txt")));
  }
}

// A bad snapshot ends either program before it runs, with one line and exit 1.
TEST(BadSnapshot, EndsTheProgramWithItsMessage) {
  support::TempDir dir;
  make_image(dir.file("disk.img"), drawing_guest);
  make_image(dir.file("other.img"), drawing_guest + "        .word 1\n");
  ASSERT_EQ(run(RISC_HEADLESS, {"--frames", "2", "--save-state", "good.state", "disk.img"}, dir.path).code,
            0);
  std::string good = read_file(dir.file("good.state"));
  write_file(dir.file("empty.state"), "");
  write_file(dir.file("cut.state"), good.substr(0, good.size() / 2));
  std::string flipped = good;
  flipped[good.size() - 10] ^= 1;
  write_file(dir.file("flipped.state"), flipped);
  write_file(dir.file("v9.state"), good.substr(0, 8) + std::string("\11\0\0\0", 4) + good.substr(12));
  std::filesystem::create_directory(dir.file("dir.state"));
  ASSERT_EQ(mkfifo(dir.file("fifo.state").c_str(), 0644), 0);  // no writer: a read would wait forever
  // A framebuffer the machine takes but --size can't make, with a right checksum.
  Snapshot big;
  std::string why;
  ASSERT_TRUE(snapshot_decode(good, &big, &why)) << why;
  big.state.fb_width = 2080 / 32;
  big.state.fb_height = 2080;
  big.state.display_start = 0x100000;
  big.state.mem_size = 0x100000 + 2080 * 2080 / 8;
  big.state.rom_patch = {0x61000000 + ((0x100000 - 16) >> 16), 0x41160000 + ((0x100000 - 16) & 0xFFFF),
                         0x61000000 + (0x80000 >> 16)};
  big.ram.resize(big.state.mem_size / 4);
  big.state.damage = {0, big.state.fb_width - 1, 0, big.state.fb_height - 1};
  write_file(dir.file("big.state"), snapshot_encode(big));
  // Sparse: nothing is read before the size refuses it.
  write_file(dir.file("huge.state"), "");
  ASSERT_EQ(truncate(dir.file("huge.state").c_str(), off_t{1} << 30), 0);
  struct Case {
    const char *what;
    std::string file, image, why;
  } cases[] = {
      {"missing", "missing.state", "disk.img", "No such file or directory"},
      {"a directory", "dir.state", "disk.img", "Is a directory"},
      {"a FIFO", "fifo.state", "disk.img", "it is not a regular file"},
      {"a device without end", "/dev/zero", "disk.img", "it is not a regular file"},
      {"empty", "empty.state", "disk.img", "it is not a snapshot (no RISCSNAP at its start)"},
      {"cut in half", "cut.state", "disk.img",
       "it is truncated: " + std::to_string(good.size() / 2) + " bytes of " + std::to_string(good.size())},
      {"a bit flipped", "flipped.state", "disk.img", "it is damaged: its checksum does not match"},
      {"another version", "v9.state", "disk.img", "its format version is 9; this program reads version 1"},
      {"a framebuffer of 2080 x 2080", "big.state", "disk.img",
       "its memory layout (2080 pixels wide, 2080 lines, 1589376 bytes of memory) is none that --mem and "
       "--size "
       "make: 32x32 to 2048x2048 pixels, 1 to 32 MiB below"},
      {"1 GiB", "huge.state", "disk.img",
       "it is 1073741824 bytes, larger than any snapshot (67108864 bytes at most)"},
      {"another disk image", "good.state", "other.img",
       "the disk image has changed since the snapshot was saved (its content is not the same); --force-state "
       "loads "
       "it all the same"},
  };
  for (const Case &c : cases) {
    for (const char *binary : {RISC_HEADLESS, RISC_BINARY}) {
      SCOPED_TRACE(std::string(c.what) + ", " + binary);
      Ran r = run(binary, {"--load-state", c.file, c.image}, dir.path);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "Can't load snapshot \"" + c.file + "\": " + c.why + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // --mem and --size can't change a snapshot's layout: a line says which is used.
  Ran sized = run(RISC_HEADLESS,
                  {"--load-state", "good.state", "--mem", "4", "--size", "64x64", "--frames", "1",
                   "--screenshot", "s.pbm", "disk.img"},
                  dir.path);
  EXPECT_EQ(sized.code, 0) << sized.err;
  EXPECT_EQ(
      sized.err.substr(0, sized.err.find('\n') + 1),
      "risc-headless: --mem and --size are not used: the snapshot's layout is (1024x768 framebuffer, the "
      "default 1 MiB below it)\n");
  EXPECT_EQ(read_file(dir.file("s.pbm")).substr(0, 12), "P4\n1024 768\n");
  // Forced, the changed image is taken and a line says so.
  Ran forced = run(RISC_HEADLESS,
                   {"--load-state", "good.state", "--force-state", "--frames", "1", "other.img"}, dir.path);
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(
      forced.out,
      "the disk image has changed since the snapshot was saved (its content is not the same); loaded all the "
      "same (--force-state)\n");
}

// An overlay keeps the guest's writes beside the image, where a snapshot would lose them: no snapshot then.
TEST(HeadlessSnapshot, NotOfAnOverlayTheGuestWroteTo) {
  support::TempDir dir;
  make_image(dir.file("disk.img"), R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R0, 1
        STW   R0, R12, -44
)" + guest::spi_command(0x58, 0x80010) +
                                       R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        MOV   R4, 130
data:   MOV   R0, R4
        BL    spi
        SUB   R4, R4, 1
        BNE   data
        MOV   R0, 255
        BL    spi
idle:   LDW   R0, R12, -64
        B     idle
)" + guest::spi_routine);
  Ran r = run(RISC_HEADLESS, {"--overlay", "--frames", "3", "--save-state", "o.state", "disk.img"}, dir.path);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(
                "Can't save snapshot \"o.state\": the card's overlay holds 1 sector the guest wrote, which a "
                "snapshot does not keep\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.state")));
  // Before the guest writes, the overlay holds nothing and the snapshot is the image's.
  Ran early =
      run(RISC_HEADLESS, {"--overlay", "--frames", "0", "--save-state", "o.state", "disk.img"}, dir.path);
  EXPECT_EQ(early.code, 0) << early.err;
}

// Counts on the LEDs, one step a frame: how far it got tells where a run stood.
const std::string counting_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R1, 0
next:   ADD   R1, R1, 1
        STW   R1, R12, -60
        LDW   R2, R12, -64
        ADD   R2, R2, 16
tick:   LDW   R3, R12, -64
        SUB   R0, R3, R2
        BMI   tick
        B     next
)";

std::string led_line(int v) {
  std::string line = "LEDs: ";
  for (int i = 7; i >= 0; i--) line += (v >> i & 1) ? static_cast<char>('0' + i) : '-';
  return line + "\n";
}

std::vector<int> led_values(const std::string &out) {
  std::vector<int> values;
  size_t at = 0;
  while ((at = out.find("LEDs: ", at)) != std::string::npos && at + 14 <= out.size()) {
    int v = 0;
    for (int i = 0; i < 8; i++) {
      if (out[at + 6 + i] != '-') v |= 1 << (7 - i);
    }
    values.push_back(v);
    at += 14;
  }
  return values;
}

// A quit saves the machine beside the image; the next risc goes on from there.
TEST(RiscSnapshot, SavedOnQuitAndLoadedAgain) {
  support::TempDir dir;
  make_image(dir.file("disk.img"), counting_guest);
  Program a(RISC_BINARY, {"--leds", "--save-state-on-quit", "disk.img"}, dir.path, {"SDL_VIDEODRIVER=dummy"});
  ASSERT_TRUE(a.read_until(led_line(0x84))) << a.err();  // the boot ROM's last
  ASSERT_TRUE(a.read_until(led_line(10))) << a.err();
  a.signal_it(SIGTERM);
  EXPECT_EQ(a.finish(), 0) << a.err();
  std::string rest = a.rest();
  size_t saved = rest.find("Saved the machine to disk.img.state\n");
  ASSERT_NE(saved, std::string::npos) << rest;
  std::vector<int> before = led_values(rest.substr(0, saved));
  int last = before.empty() ? 10 : before.back();
  EXPECT_EQ(read_file(dir.file("disk.img.state")).substr(0, 8), "RISCSNAP");

  // --size can't change the snapshot's layout, and a line says so.
  Program b(RISC_BINARY, {"--leds", "--size", "64x64", "--load-state", "disk.img.state", "disk.img"},
            dir.path, {"SDL_VIDEODRIVER=dummy"});
  std::optional<std::string> first = b.read_until("\n");
  ASSERT_TRUE(first) << b.err();
  b.signal_it(SIGTERM);
  EXPECT_EQ(b.finish(), 0) << b.err();
  std::vector<int> after = led_values(*first + b.rest());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), (last + 1) & 0xFF) << "the count goes on where the quit left it";
  EXPECT_NE(
      b.err().find("risc: --size is not used: the snapshot's layout is (1024x768 framebuffer, the default 1 "
                   "MiB below it)\n"),
      std::string::npos)
      << b.err();
}

// ---------------------------------------------------------------------------
// The monitor

const std::string monitor_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R1, 0
        LI    R2, 0x1000
loop:   ADD   R1, R1, 1
        STW   R1, R2, 0
        BL    twice
after:  STW   R3, R2, 4
        LDW   R0, R12, -64
        B     loop
twice:  ADD   R3, R1, R1
        B     R15
)";

std::string hex8(uint32_t v) { return support::hex(v).substr(2); }

// One command and what it printed before the next prompt.
std::string ask(Program &p, const std::string &command) {
  p.send(command + "\n");
  std::optional<std::string> got = p.read_until("(risc) ", 30);
  EXPECT_TRUE(got) << command << ": no prompt; output so far: " << p.rest() << p.err();
  return got ? got->substr(0, got->size() - 7) : "";
}

void scripted_session(const char *binary, const std::vector<std::string> &env) {
  support::TempDir dir;
  rasm::Result guest = make_image(dir.file("disk.img"), monitor_guest);
  const uint32_t loop = guest.symbols.at("loop"), after = guest.symbols.at("after"),
                 twice = guest.symbols.at("twice");
  Program m(binary, {"--monitor", "disk.img"}, dir.path, env);
  std::optional<std::string> hello = m.read_until("(risc) ");
  ASSERT_TRUE(hello) << m.err();
  EXPECT_EQ(*hello,
            "The guest is stopped; cont runs it, help lists the commands.\n"
            "FFFFF800  E7000151  B 0xFFFFFD48\n(risc) ");

  EXPECT_EQ(ask(m, "break " + hex8(loop)), "breakpoint 1 at " + hex8(loop) + "\n");
  EXPECT_EQ(ask(m, "cont"),
            "stopped at breakpoint 1, " + hex8(loop) + "\n" + hex8(loop) + "  41180001  ADD R1, R1, 1\n");
  std::string regs = ask(m, "regs");
  EXPECT_NE(regs.find("PC  " + hex8(loop)), std::string::npos) << regs;
  EXPECT_NE(regs.find("R1  00000000   R2  00001000"), std::string::npos) << regs;

  // The trace holds every instruction the guest ran while it was on.
  EXPECT_EQ(ask(m, "trace on trace.txt"), "tracing to trace.txt\n");
  // A step shows the instruction and, from column 48, the registers it changed.
  auto stepped = [](std::string line, const std::string &changed) {
    if (!changed.empty()) line.resize(47, ' ');
    return line + changed + "\n";
  };
  const std::string add = hex8(loop) + "  41180001  ADD R1, R1, 1";
  const std::string store = hex8(loop + 4) + "  A1200000  STW R1, R2, 0";
  const std::string call = hex8(loop + 8) + "  F7000003  BL 0x" + hex8(twice);
  const std::string twice_add = hex8(twice) + "  03180001  ADD R3, R1, R1";
  EXPECT_EQ(ask(m, "step 3"),
            stepped(add, " R1=00000001") + stepped(store, "") + stepped(call, " R15=" + hex8(loop + 12)));
  EXPECT_EQ(ask(m, "next"), stepped(twice_add, " R3=00000002"));
  EXPECT_EQ(ask(m, "trace off"), "trace trace.txt closed\n");
  EXPECT_EQ(read_file(dir.file("trace.txt")), add + "\n" + store + "\n" + call + "\n" + twice_add + "\n");
  // Memory as words and their bytes as characters.
  std::string words = ask(m, "x 1000 2");
  EXPECT_EQ(words, "00001000  00000001 00000000" + std::string(20, ' ') + "........\n");

  // A watchpoint catches the store of the doubled count.
  EXPECT_EQ(ask(m, "delete 1"), "deleted 1\n");
  EXPECT_EQ(ask(m, "watch 1004"), "watchpoint 2 at 00001004, 00000004 bytes\n");
  EXPECT_EQ(ask(m, "cont"), "stopped by watchpoint 2: STW at " + hex8(after) +
                                " stored 00000002 to 00001004\n" + hex8(after + 4) +
                                "  80CFFFC0  LDW R0, R12, -64\n");
  EXPECT_EQ(ask(m, "info breaks"), "2   watch  00001004, 00000004 bytes     hits 1\n");

  // Looking changes nothing: the machine saved before and after io is the same to the byte.
  ask(m, "save before.state");
  std::string io = ask(m, "io");
  EXPECT_NE(io.find("FFFFFFC4  switches        00000000"), std::string::npos) << io;
  ask(m, "x FFFFFFC0 10");
  ask(m, "dis");
  ask(m, "save after.state");
  EXPECT_EQ(read_file(dir.file("after.state")), read_file(dir.file("before.state")));

  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0) << m.err();
}

// Never idle: a count, and nothing that polls.
const std::string busy_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R1, 0
        MOV   R14, 0x2000
        LI    R2, 0xC0DE
        STW   R2, R14, 4
spin:   ADD   R1, R1, 1
        B     spin
)";

// The summary line's instruction count.
unsigned long long instructions_in(const std::string &err) {
  size_t at = err.find(" frames, ");
  return at == std::string::npos ? 0 : std::stoull(err.substr(at + 9));
}

// A session with symbols in either program: a break at a label, [SP+4], a
// decimal step, and Ctrl+C at the running guest gives the prompt; a second
// Ctrl+C within a second ends the run.
void symbols_and_ctrl_c(const char *binary, const std::vector<std::string> &env, bool headless) {
  support::TempDir dir;
  rasm::Result guest = make_image(dir.file("disk.img"), busy_guest);
  std::string syms;
  for (const auto &[name, address] : guest.symbols) syms += hex8(address) + " T " + name + "\n";
  write_file(dir.file("busy.sym"), syms);
  const uint32_t spin = guest.symbols.at("spin");
  std::vector<std::string> args = {"--monitor", "--symbols", "busy.sym", "disk.img"};
  if (headless)
    args.insert(args.begin(), {"--timeout", "60"});  // no frame limit: the guest runs until stopped
  Program m(binary, args, dir.path, env);
  ASSERT_TRUE(m.read_until("(risc) ")) << m.err();
  EXPECT_EQ(ask(m, "break spin"), "breakpoint 1 at " + hex8(spin) + " <spin>\n");
  EXPECT_EQ(ask(m, "cont"), "stopped at breakpoint 1, " + hex8(spin) + " <spin>\n" + hex8(spin) +
                                "  41180001  ADD R1, R1, 1 <spin>\n");
  EXPECT_EQ(ask(m, "print [SP+4]"),
            "0000C0DE  #49374 <spin+" + support::hex(0xC0DE - spin).substr(6) + ">\n");
  EXPECT_EQ(ask(m, "delete 1"), "deleted 1\n");
  std::string steps = ask(m, "step #10");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), '\n'), 10) << steps;
  m.send("cont\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.signal_it(SIGINT);
  std::optional<std::string> stop = m.read_until("(risc) ", 30);
  ASSERT_TRUE(stop) << m.rest() << m.err();
  EXPECT_EQ(stop->rfind("stopped by Ctrl+C\n", 0), 0u) << *stop;
  EXPECT_NE(ask(m, "regs").find("PC  "), std::string::npos);
  // The run goes on; two Ctrl+C end it.
  m.send("cont\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.signal_it(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m.signal_it(SIGINT);
  EXPECT_EQ(m.finish(), 130) << m.err();
}

TEST(Monitor, SymbolsAndCtrlCOnTheHeadlessRunner) {
  symbols_and_ctrl_c(RISC_HEADLESS, {}, true);
  support::TempDir dir;
  make_image(dir.file("disk.img"), busy_guest);
  Program m(RISC_HEADLESS, {"--monitor", "--timeout", "60", "disk.img"}, dir.path);
  ASSERT_TRUE(m.read_until("(risc) "));
  m.send("cont\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.signal_it(SIGINT);
  ASSERT_TRUE(m.read_until("(risc) ", 30));
  m.signal_it(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m.signal_it(SIGINT);
  EXPECT_EQ(m.finish(), 130);
  EXPECT_NE(m.err().find("instructions: ended by SIGINT\n"), std::string::npos) << m.err();
  EXPECT_GT(instructions_in(m.err()), 1000u) << "the summary counts what ran: " << m.err();
}

TEST(Monitor, SymbolsAndCtrlCOnRisc) { symbols_and_ctrl_c(RISC_BINARY, {"SDL_VIDEODRIVER=dummy"}, false); }

// The guest idling or the frames running out stop the guest while commands
// can still come: the prompt says why and the commands queued behind cont
// run; the summary counts every instruction, also inside a frame.
TEST(Monitor, WaitsForCommandsAndCountsWhatRan) {
  support::TempDir dir;
  rasm::Result guest = make_image(dir.file("disk.img"), monitor_guest);
  make_image(dir.file("busy.img"), busy_guest);
  Program m(RISC_HEADLESS, {"--monitor", "disk.img"}, dir.path);
  m.send("cont\nregs\ncont\nquit\n");
  EXPECT_EQ(m.finish(), 0) << m.err();
  const std::string out = m.rest();
  size_t idled = out.find("stopped: the guest idled\n");
  ASSERT_NE(idled, std::string::npos) << out << m.err();
  EXPECT_NE(out.find("PC  ", idled), std::string::npos) << "the commands after cont were dropped: " << out;
  EXPECT_NE(out.find("stopped: the guest idled\n", idled + 1), std::string::npos) << out;
  EXPECT_NE(m.err().find("2 frames, "), std::string::npos) << m.err();
  EXPECT_NE(m.err().find("instructions: the monitor quit"), std::string::npos) << m.err();

  // A stop inside frame 0 has run instructions all the same.
  Program b(RISC_HEADLESS, {"--monitor", "disk.img"}, dir.path);
  b.send("break " + hex8(guest.symbols.at("start")) + "\ncont\nquit\n");
  EXPECT_EQ(b.finish(), 0) << b.err();
  EXPECT_NE(b.rest().find("stopped at breakpoint 1"), std::string::npos) << b.rest();
  EXPECT_NE(b.err().find("risc-headless: 0 frames, "), std::string::npos) << b.err();
  EXPECT_GT(instructions_in(b.err()), 0u) << b.err();
  // Steps count too, also when quit follows them at once.
  Program s(RISC_HEADLESS, {"--monitor", "--frames", "3", "busy.img"}, dir.path);
  s.send("step #1000\nquit\n");
  EXPECT_EQ(s.finish(), 0) << s.err();
  EXPECT_EQ(s.err(), "risc-headless: 0 frames, 1000 instructions: the monitor quit\n");

  // The frames running out stop the guest too, and cont runs as many again.
  Program c(RISC_HEADLESS, {"--monitor", "--frames", "3", "busy.img"}, dir.path);
  c.send("cont\ncont\nquit\n");
  EXPECT_EQ(c.finish(), 0) << c.err();
  const std::string ran_out = "stopped: the frames ran out\n";
  EXPECT_NE(c.rest().find(ran_out), c.rest().rfind(ran_out)) << c.rest();
  EXPECT_NE(c.err().find("risc-headless: 6 frames, "), std::string::npos) << c.err();
}

// --timeout holds while the monitor waits for input that never comes and
// while it steps without end; each ends the run at once with status 3.
TEST(Monitor, TheTimeoutHoldsInEveryState) {
  support::TempDir dir;
  make_image(dir.file("disk.img"), busy_guest);
  for (const char *what : {"", "step FFFFFFFF\n", "trace on /dev/null\ncont\n"}) {
    SCOPED_TRACE(what);
    const auto start = std::chrono::steady_clock::now();
    Program m(RISC_HEADLESS, {"--monitor", "--timeout", "1", "disk.img"}, dir.path);
    m.send(what);
    // Standard input stays open and silent; standard output is read all along.
    for (int i = 0; i < 10 && m.err().find("timed out") == std::string::npos; i++) m.read_until("\x01", 1);
    EXPECT_EQ(m.finish(), 3) << m.err();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4)) << m.err();
    EXPECT_NE(m.err().find("timed out after 1 s"), std::string::npos) << m.err();
  }
}

// Ctrl+C stops a step without end and a traced run at the prompt, in either
// program; the commands after it run.
TEST(Monitor, CtrlCStopsALongStepOrTrace) {
  support::TempDir dir;
  make_image(dir.file("disk.img"), busy_guest);
  const std::pair<const char *, std::vector<std::string>> programs[] = {
      {RISC_HEADLESS, {}}, {RISC_BINARY, {"SDL_VIDEODRIVER=dummy"}}};
  for (const auto &[binary, env] : programs) {
    for (const auto &[first, what] :
         {std::pair{"", "step FFFFFFFF"}, std::pair{"trace on /dev/null", "cont"}}) {
      SCOPED_TRACE(std::string(binary) + ": " + first + " " + what);
      Program m(binary, {"--monitor", "disk.img"}, dir.path, env);
      ASSERT_TRUE(m.read_until("(risc) ")) << m.err();
      if (*first != '\0') ask(m, first);
      m.send(std::string(what) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      m.signal_it(SIGINT);
      std::optional<std::string> stop = m.read_until("(risc) ", 30);
      ASSERT_TRUE(stop) << m.rest() << m.err();
      EXPECT_NE(stop->find("stopped by Ctrl+C\n"), std::string::npos)
          << stop->substr(stop->size() > 300 ? stop->size() - 300 : 0);
      EXPECT_NE(ask(m, "regs").find("PC  "), std::string::npos);
      m.send("quit\n");
      EXPECT_EQ(m.finish(), 0) << m.err();
    }
  }
}

// Standard input that never ends a line: the monitor drops it and says so
// once, holds its memory, and --timeout ends the run.
TEST(Monitor, EndlessInputStaysBounded) {
  support::TempDir dir;
  make_image(dir.file("disk.img"), monitor_guest);
  pid_t pid = fork();
  if (pid == 0) {
    int zero = open("/dev/zero", O_RDONLY);
    int out = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(zero, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    execl(RISC_HEADLESS, RISC_HEADLESS, "--monitor", "--timeout", "2", "disk.img", nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << read_file(dir.file("err.txt"));
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "KiB at most";
  const std::string out = read_file(dir.file("out.txt"));
  const std::string said = "a line longer than 4096 bytes: dropped";
  EXPECT_NE(out.find(said), std::string::npos) << out.substr(0, 300);
  EXPECT_EQ(out.find(said), out.rfind(said)) << "said once";
}

TEST(Monitor, ScriptedSessionOnTheHeadlessRunner) { scripted_session(RISC_HEADLESS, {}); }

TEST(Monitor, ScriptedSessionOnRisc) { scripted_session(RISC_BINARY, {"SDL_VIDEODRIVER=dummy"}); }

}  // namespace
