// The real risc-headless binary on guests of our own: how a run ends and with
// what exit status, runs that repeat byte for byte, the overlay, and the
// command lines and scripts it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "asm.h"
#include "guest-spi.h"
#include "headless.h"
#include "session-options.h"
#include "test-support.h"

namespace {

using support::read_file;
using support::TempDir;
using support::write_file;

// The guest's start, with the I/O registers at small negative offsets from R12.
const std::string prologue = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
)";

// Idles on the timer for ever.
const std::string idle_loop = R"(
idle:   LDW   R0, R12, -64
        B     idle
)";

// Says nothing and idles.
const std::string silent = prologue + idle_loop;

// Never idles: a loop that touches no register.
const std::string hanging = prologue + "spin:   B     spin\n";

// Waits five frames, writes PASS and a line end to the serial line, shows
// 0x55 on the LEDs and idles.
const std::string says_pass = prologue + R"(
        MOV   R5, 5
        LDW   R7, R12, -64
wait:   LDW   R0, R12, -64
        SUB   R1, R0, R7
        BEQ   wait
        MOV   R7, R0
        SUB   R5, R5, 1
        BNE   wait
        MOV   R0, 'P'
        STW   R0, R12, -56
        MOV   R0, 'A'
        STW   R0, R12, -56
        MOV   R0, 'S'
        STW   R0, R12, -56
        STW   R0, R12, -56
        MOV   R0, 10
        STW   R0, R12, -56
        MOV   R0, 0x55
        STW   R0, R12, -60
)" + idle_loop;

// Writes "PA" on the serial line, waits three frames, writes "SS" one byte a
// frame, and idles: the text straddles writes and frames.
const std::string says_pass_slowly = prologue + R"(
        MOV   R0, 'P'
        STW   R0, R12, -56
        MOV   R0, 'A'
        STW   R0, R12, -56
        MOV   R5, 3
        BL    frames
        MOV   R0, 'S'
        STW   R0, R12, -56
        MOV   R5, 1
        BL    frames
        MOV   R0, 'S'
        STW   R0, R12, -56
)" + idle_loop + R"(
frames: LDW   R7, R12, -64
fwait:  LDW   R0, R12, -64
        SUB   R1, R0, R7
        BEQ   fwait
        MOV   R7, R0
        SUB   R5, R5, 1
        BNE   fwait
        B     LNK
)";

// Each time the timer moves, shows the timer / 16 (the frame) on the LEDs.
const std::string ticker = prologue + R"(
        MOV   R7, -1
tick:   LDW   R0, R12, -64
        SUB   R1, R0, R7
        BEQ   tick
        MOV   R7, R0
        ASR   R0, R0, 4
        STW   R0, R12, -60
        B     tick
)";

// Draws a fixed pattern on the bottom line, then, over and over without
// idling, puts the timer and the clock in the line's first two words and on
// the serial line as 'T', four bytes, 'C', four bytes, and counts the records
// on the LEDs.
const std::string clock_reporter = prologue + R"(
        .equ  INFO, 0xE7F00
        LI    R0, INFO
        LDW   R1, R0, 0
        LI    R2, 0x53697A67
        SUB   R1, R1, R2
        LI    R4, INFO
        BNE   pattern
        LDW   R4, R0, 12
pattern: LI   R7, 0xA5A55A5A
        MOV   R8, 8
fill:   ADD   R9, R4, R8
        STW   R7, R9, 0
        ADD   R8, R8, 4
        SUB   R1, R8, 128
        BNE   fill
        MOV   R6, 0
record: LDW   R5, R12, -64
        LDW   R3, R12, -16
        STW   R5, R4, 0
        STW   R3, R4, 4
        MOV   R0, 'T'
        STW   R0, R12, -56
        MOV   R1, R5
        BL    word
        MOV   R0, 'C'
        STW   R0, R12, -56
        MOV   R1, R3
        BL    word
        ADD   R6, R6, 1
        STW   R6, R12, -60
        LI    R2, 20000
busy:   SUB   R2, R2, 1
        BNE   busy
        B     record
word:   MOV   R2, 4
wbyte:  STW   R1, R12, -56
        ROR   R1, R1, 8
        SUB   R2, R2, 1
        BNE   wbyte
        B     R15
)";

// One SPI exchange: R0 out, the card's answer back in R0.
const std::string spi_routine = R"(
spi:    STW   R0, R12, -48
swait:  LDW   R1, R12, -44
        AND   R1, R1, 1
        BEQ   swait
        LDW   R0, R12, -48
        B     R15
)";

// The six values of a card command for the sector in R3, after its code in R0.
const std::string spi_command_tail = "        BL    spi\n" + guest::spi_sector_r3;

// Reads image sector 10 of a partition image into RAM at 0x10000, writes it
// back with word 0 one larger, reads it again and shows the new word 0 on
// the LEDs. Then it waits for a 'G' on the serial line (showing 0x99 once it
// comes), idling on the timer meanwhile.
const std::string disk_user = prologue + R"(
        .equ  SECTOR, 0x80002 + 10
        .equ  BUF, 0x10000
        MOV   R0, 1
        STW   R0, R12, -44
        LI    R9, BUF
        BL    read
        LDW   R0, R9, 0
        ADD   R0, R0, 1
        STW   R0, R9, 0
        MOV   R0, 0x58
        LI    R3, SECTOR
)" + spi_command_tail + R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        MOV   R4, 0
wdata:  ADD   R0, R9, R4
        LDW   R0, R0, 0
        BL    spi
        ADD   R4, R4, 4
        SUB   R1, R4, 512
        BNE   wdata
        MOV   R0, 255
        BL    spi
        MOV   R0, 255
        BL    spi
        MOV   R0, 255
        BL    spi
        MOV   R0, 0
        STW   R0, R9, 0
        BL    read
        LDW   R0, R9, 0
        STW   R0, R12, -60
        MOV   R0, 0
        STW   R0, R12, -44
serial: LDW   R0, R12, -52
        AND   R0, R0, 1
        BEQ   nothing
        LDW   R0, R12, -56
        SUB   R0, R0, 'G'
        BNE   serial
        MOV   R0, 0x99
        STW   R0, R12, -60
nothing: LDW  R0, R12, -64
        B     serial
read:   MOV   R10, R15
        MOV   R0, 0x51
        LI    R3, SECTOR
)" + spi_command_tail + R"(
rtok:   MOV   R0, 255
        BL    spi
        SUB   R1, R0, 0xFE
        BNE   rtok
        MOV   R4, 0
rdata:  MOV   R0, 255
        BL    spi
        ADD   R1, R9, R4
        STW   R0, R1, 0
        ADD   R4, R4, 4
        SUB   R1, R4, 512
        BNE   rdata
        MOV   R0, 255
        BL    spi
        B     R10
)" + spi_routine;

void make_image(const std::string &path, const std::string &source) {
  std::string error;
  ASSERT_TRUE(rasm::write_boot_image(path, rasm::assemble_or_throw(source, 0), rasm::ImageKind::Partition,
                                     16 * 512, &error))
      << error;
}

struct Outcome {
  int status = -1;  // the exit status, or -1 when the runner did not exit
  std::string out, err;
};

// The runner in dir with args, its output kept in files there.
class Runner {
 public:
  Runner(const TempDir &dir, const std::vector<std::string> &args,
         const std::vector<std::pair<std::string, std::string>> &env = {}, const std::string &tag = "",
         const char *binary = RISC_HEADLESS)
      : out_(dir.file("stdout" + tag)), err_(dir.file("stderr" + tag)) {
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(126);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      close(out);
      close(err);
      unsetenv("SOURCE_DATE_EPOCH");
      for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char *> argv = {const_cast<char *>(binary)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      alarm(60);  // a hang fails the case instead of the whole run
      execv(binary, argv.data());
      _exit(127);
    }
  }
  bool running() { return waitpid(pid_, &status_, WNOHANG) == 0; }
  void signal(int sig) { kill(pid_, sig); }
  Outcome wait() {
    if (pid_ > 0 && !done_) waitpid(pid_, &status_, 0);
    done_ = true;
    return {WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, read_file(out_), read_file(err_)};
  }
  ~Runner() { wait(); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// Waits up to 30 s for text to show up in a file the runner writes.
bool wait_for(const std::string &path, const std::string &text) {
  for (int i = 0; i < 3000; i++) {
    if (read_file(path).find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

Outcome run(const TempDir &dir, const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::string>> &env = {}) {
  return Runner(dir, args, env).wait();
}

// "risc-headless: N frames, ..." at the end of standard error.
int frames_of(const Outcome &o) {
  size_t at = o.err.rfind("risc-headless: ");
  if (at == std::string::npos) return -1;
  return std::atoi(o.err.c_str() + at + 15);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The LED lines after the boot ROM's last one, 0x84.
std::vector<std::string> guest_led_lines(const std::string &out) {
  std::vector<std::string> all = lines(out), guest;
  bool booted = false;
  for (const std::string &l : all) {
    if (booted) guest.push_back(l);
    if (l == "LEDs: 7----2--") booted = true;
  }
  return guest;
}

struct Case {
  const char *name;
  const std::string *guest;
  std::vector<std::string> args;
  std::string script;  // written to "script" and given with --script when not empty
  int status;
  std::vector<std::string> err_has;                                       // in standard error, in this order
  std::optional<int> frames = std::nullopt;                               // the summary's frame count
  std::function<void(const TempDir &, const Outcome &)> check = nullptr;  // more
};

const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {"the guest says PASS with ZURide on its serial line",
       &says_pass,
       {"--exit-on-serial", "PASS"},
       "",
       0,
       {"frames, ", " instructions: the guest's serial output held \"PASS\"\n"}},
      {"the guest says PASS into --serial-out",
       &says_pass,
       {"--serial-out", "serial.out", "--exit-on-serial", "SS\\n"},
       "",
       0,
       {"the guest's serial output held \"SS\\n\""},
       std::nullopt,
       [](const TempDir &d, const Outcome &) { EXPECT_EQ(read_file(d.file("serial.out")), "PASS\n"); }},
      {"the guest shows 85 on the LEDs",
       &says_pass,
       {"--exit-on-leds", "85"},
       "",
       0,
       {"set its LEDs to 85\n"}},
      {"the guest shows 0x55, with the LED lines",
       &says_pass,
       {"--exit-on-leds", "0x55", "--leds"},
       "",
       0,
       {"set its LEDs to 85\n"},
       std::nullopt,
       [](const TempDir &, const Outcome &o) {
         EXPECT_EQ(guest_led_lines(o.out), (std::vector<std::string>{"LEDs: -6-4-2-0"}));
       }},
      {"any of the exit texts ends the run",
       &says_pass,
       {"--exit-on-serial", "Hello", "--exit-on-serial", "PASS", "--exit-on-serial", "NEVER"},
       "",
       0,
       {"frames, ", " instructions: the guest's serial output held \"PASS\"\n"}},
      {"any of the LED values ends the run",
       &says_pass,
       {"--exit-on-leds", "0x54", "--exit-on-leds", "85"},
       "",
       0,
       {"set its LEDs to 85\n"}},
      {"an exit text split over writes and frames",
       &says_pass_slowly,
       {"--exit-on-serial", "PASS"},
       "",
       0,
       {"held \"PASS\"\n"}},
      {"a fail text that a write completes together with an exit text fails the run",
       &says_pass,
       {"--exit-on-serial", "PASS", "--fail-on-serial", "NEVER", "--fail-on-serial", "SS"},
       "",
       4,
       {"the guest's serial output held \"SS\", a --fail-on-serial text\n"}},
      {"a fail text split over frames",
       &says_pass_slowly,
       {"--fail-on-serial", "AS", "--until-idle", "10"},
       "",
       4,
       {"held \"AS\", a --fail-on-serial text\n"}},
      {"a fail text never seen",
       &says_pass,
       {"--exit-on-serial", "PASS", "--fail-on-serial", "FAIL"},
       "",
       0,
       {"held \"PASS\"\n"}},
      {"--serial-out creates its file",
       &says_pass,
       {"--serial-out", "made.log", "--exit-on-serial", "PASS"},
       "",
       0,
       {"held \"PASS\""},
       std::nullopt,
       [](const TempDir &d, const Outcome &) {
         EXPECT_EQ(read_file(d.file("made.log")), "PASS");
         struct stat st;
         ASSERT_EQ(stat(d.file("made.log").c_str(), &st), 0);
         mode_t mask = umask(0);
         umask(mask);
         EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
       }},
      {"a serial output file that can't be opened is an error, not a run",
       &says_pass,
       {"--serial-out", "missing/made.log", "--exit-on-serial", "PASS"},
       "",
       1,
       {"risc-headless: Failed to open serial output file: No such file or directory\n"},
       std::nullopt,
       [](const TempDir &, const Outcome &o) {
         EXPECT_EQ(o.err.find(" frames, "), std::string::npos) << "it ran";
       }},
      {"a serial input file that can't be opened",
       &says_pass,
       {"--serial-in", "missing.in"},
       "",
       1,
       {"risc-headless: Failed to open serial input file: No such file or directory\n"},
       std::nullopt,
       [](const TempDir &, const Outcome &o) {
         EXPECT_EQ(o.err.find(" frames, "), std::string::npos) << "it ran";
       }},
      {"the guest never says so: the frames run out",
       &silent,
       {"--exit-on-serial", "PASS", "--frames", "30"},
       "",
       2,
       {"risc-headless: 30 frames, ", ": the frames ran out before an exit condition was met\n"},
       30},
      {"the LEDs never show the value",
       &says_pass,
       {"--exit-on-leds", "0x56", "--frames", "40"},
       "",
       2,
       {},
       40},
      {"without --frames an exit condition gets 600 frames",
       &silent,
       {"--exit-on-leds", "1"},
       "",
       2,
       {"the frames ran out before an exit condition was met"},
       600},
      {"the guest idles before it says so",
       &silent,
       {"--exit-on-serial", "PASS", "--until-idle", "5"},
       "",
       2,
       {": the guest idled for 5 frames before an exit condition was met\n"},
       5},
      {"--until-idle alone", &silent, {"--until-idle", "5"}, "", 0, {": the guest idled for 5 frames\n"}, 5},
      {"--until-idle waits for the script",
       &silent,
       {"--until-idle", "3"},
       "20 mouse 1 1\n",
       0,
       {"the guest idled for 3 frames"},
       23},
      {"--frames runs every frame of an idle guest",
       &ticker,
       {"--frames", "50", "--leds"},
       "",
       0,
       {"risc-headless: 50 frames, ", ": the frames ran out\n"},
       50,
       [](const TempDir &, const Outcome &o) {
         std::vector<std::string> leds = guest_led_lines(o.out);
         ASSERT_EQ(leds.size(), 50u) << "frames 0 to 49";
         EXPECT_EQ(leds.back(), "LEDs: --54---0") << "frame 49";
       }},
      {"--frames 0", &silent, {"--frames", "0"}, "", 0, {"risc-headless: 0 frames, 0 instructions: "}, 0},
      {"by default the first idle frame ends the run", &silent, {}, "", 0, {": the guest idled\n"}, 1},
      {"a hanging guest without --timeout gets 600 frames",
       &hanging,
       {},
       "",
       0,
       {"the frames ran out\n"},
       600},
      {"--frames before --timeout", &hanging, {"--frames", "5", "--timeout", "30"}, "", 0, {}, 5},
      {"the script waits for the serial text and the LEDs, then takes a picture",
       &says_pass,
       {},
       "wait serial PASS\nwait leds 0x55\nshot shot.png\n",
       0,
       {": the guest idled\n"},
       std::nullopt,
       [](const TempDir &d, const Outcome &) {
         EXPECT_EQ(read_file(d.file("shot.png")).substr(1, 3), "PNG");
       }},
      {"the script still waits when the frames run out",
       &silent,
       {"--frames", "20"},
       "wait serial PASS\nshot shot.png\n",
       2,
       {": the frames ran out before the script was done\n"},
       20,
       [](const TempDir &d, const Outcome &) { EXPECT_FALSE(std::filesystem::exists(d.file("shot.png"))); }},
      {"a step beyond the last frame",
       &silent,
       {"--frames", "10"},
       "100 reset\n",
       2,
       {"script was done"},
       10},
      {"an exit condition met with the script unfinished",
       &says_pass,
       {"--exit-on-serial", "PASS"},
       "wait frames 1000\n",
       0,
       {"held \"PASS\""}},
      {"the last screen as PNG and as PBM",
       &silent,
       {"--screenshot", "end.png"},
       "shot begin.pbm\n",
       0,
       {},
       std::nullopt,
       [](const TempDir &d, const Outcome &) {
         EXPECT_EQ(read_file(d.file("end.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
         EXPECT_EQ(read_file(d.file("begin.pbm")).substr(0, 12), "P4\n1024 768\n");
       }},
      {"--out stays a PBM name",
       &silent,
       {"--out", "end.pbm", "--size", "64x32"},
       "",
       0,
       {},
       std::nullopt,
       [](const TempDir &d, const Outcome &) {
         EXPECT_EQ(read_file(d.file("end.pbm")).size(), std::string("P4\n64 32\n").size() + 8 * 32);
       }},
      {"a shot that can't be written ends the run",
       &silent,
       {"--frames", "5"},
       "2 shot missing/a.png\n",
       1,
       {"risc-headless: script:1: can't write missing/a.png: No such file or directory\n"}},
      {"a screenshot that can't be written at the end",
       &silent,
       {"--screenshot", "missing/a.png"},
       "",
       1,
       {": the guest idled\n", "risc-headless: can't write missing/a.png: No such file or directory\n"}},
      {"a bad script line",
       &silent,
       {},
       "reset\njump 5\n",
       1,
       {"risc-headless: script:2: unknown step \"jump\"\n"}},
      {"a step with control characters in its name is shown escaped",
       &silent,
       {},
       "jump\x1b[2J\x07\n",
       1,
       {"risc-headless: script:1: unknown step \"jump\\x1B[2J\\x07\"\n"}},
      {"a wait for a serial text with an escape it can't hold, which would never come",
       &says_pass,
       {},
       "wait serial PA\\qSS\n",
       1,
       {"risc-headless: script:1: wait serial: expected TEXT with only the escapes \\n, \\r, \\t, \\\\ and "
        "\\xNN: \"PA\\qSS\"\n"}},
      {"a write step outside the current directory is refused before the run",
       &silent,
       {},
       "write notes.txt fine\nwrite sub/../../x.txt out\n",
       1,
       {"risc-headless: script:2: write: sub/../../x.txt is outside the current directory\n"},
       std::nullopt,
       [](const TempDir &d, const Outcome &o) {
         EXPECT_EQ(o.err.find(" frames, "), std::string::npos) << "it ran";
         EXPECT_FALSE(std::filesystem::exists(d.file("notes.txt")));
       }},
      {"a write step to an absolute path",
       &silent,
       {},
       "write /tmp/x.txt out\n",
       1,
       {"risc-headless: script:1: write: /tmp/x.txt is outside the current directory\n"}},
      {"a write step through a symbolic link, or over the disk image",
       &says_pass,
       {},
       "write notes.txt one\\ntwo\nwrite img-link junk\n",
       1,
       {"risc-headless: script:2: can't write img-link: a symbolic link, not followed\n"},
       std::nullopt,
       [](const TempDir &d, const Outcome &) { EXPECT_EQ(read_file(d.file("notes.txt")), "one\ntwo"); }},
      {"a write step over the disk image",
       &says_pass,
       {},
       "write ./disk.img junk\n",
       1,
       {"risc-headless: script:1: can't write ./disk.img: it is the disk image\n"},
       std::nullopt,
       [](const TempDir &d, const Outcome &) { EXPECT_NE(read_file(d.file("disk.img")), "junk"); }},
      {"a missing script",
       &silent,
       {"--script", "nope"},
       "",
       1,
       {"risc-headless: can't read nope: No such file or directory\n"}},
      {"a directory as the script",
       &silent,
       {"--script", "."},
       "",
       1,
       {"risc-headless: can't read .: Is a directory\n"}},
      {"a device as the script",
       &silent,
       {"--script", "/dev/zero"},
       "",
       1,
       {"risc-headless: can't read /dev/zero: it is not a regular file\n"}},
      {"a script larger than any",
       &silent,
       {"--script", "huge"},
       "",
       1,
       {"risc-headless: can't read huge: it is 1073741824 bytes, larger than any script (16777216 bytes at "
        "most)\n"}},
      {"a FIFO as the script, with no writer",
       &silent,
       {"--script", "fifo"},
       "",
       1,
       {"risc-headless: can't read fifo: it is not a regular file\n"}},
      {"a bad SOURCE_DATE_EPOCH is refused", nullptr, {}, "", 1, {}},
  };
  return table;
}

TEST(HeadlessRun, EndsAndExitStatuses) {
  for (const Case &c : cases()) {
    if (c.guest == nullptr) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_image(dir.file("disk.img"), *c.guest);
    write_file(dir.file("serial.out"), "");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("disk.img", dir.file("img-link").c_str()), 0);
    write_file(dir.file("huge"), "");
    ASSERT_EQ(truncate(dir.file("huge").c_str(), off_t{1} << 30), 0);  // sparse
    std::vector<std::string> args = c.args;
    if (!c.script.empty()) {
      write_file(dir.file("script"), c.script);
      args.insert(args.begin(), {"--script", "script"});
    }
    args.push_back("disk.img");
    Outcome o = run(dir, args);
    EXPECT_EQ(o.status, c.status) << o.err;
    size_t at = 0;
    for (const std::string &part : c.err_has) {
      size_t found = o.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in: " << o.err;
      if (found != std::string::npos) at = found + part.size();
    }
    if (c.frames) {
      EXPECT_EQ(frames_of(o), *c.frames) << o.err;
    }
    if (c.check) c.check(dir, o);
  }
}

// A guest that never idles nor ends is ended by the wall clock.
TEST(HeadlessRun, TimeoutEndsAHangingGuest) {
  TempDir dir;
  make_image(dir.file("disk.img"), hanging);
  auto start = std::chrono::steady_clock::now();
  Outcome o = run(dir, {"--timeout", "1", "--exit-on-serial", "PASS", "disk.img"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_NE(o.err.find(" instructions: timed out after 1 s\n"), std::string::npos) << o.err;
  EXPECT_GE(seconds, 1.0);
  EXPECT_GT(frames_of(o), 0);
  Outcome idle = run(dir, {"--timeout", "0.5", "disk.img"});
  EXPECT_EQ(idle.status, 3) << "without --frames the timeout is the limit: " << idle.err;
  EXPECT_GT(frames_of(idle), 0);
}

// Without a monitor, SIGINT and SIGTERM end the run after the frame they come
// in, as any other end does: the summary, the screenshot and the snapshot are
// written and what the guest wrote is in the image.
TEST(HeadlessRun, SignalsEndTheRunCleanly) {
  struct Row {
    int sig;
    int status;
    const char *name;
  };
  for (const Row &r : {Row{SIGINT, 130, "SIGINT"}, Row{SIGTERM, 143, "SIGTERM"}}) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const std::string img = dir.file("disk.img");
    make_image(img, disk_user);
    {
      std::string bytes = read_file(img);
      bytes[10 * 512] = 0x41;  // word 0 of image sector 10
      write_file(img, bytes);
    }
    Runner runner(dir, {"--frames", "100000000", "--leds", "--screenshot", "end.png", "--save-state",
                        "end.state", "disk.img"});
    ASSERT_TRUE(wait_for(dir.file("stdout"), "LEDs: -6----1-")) << "the guest wrote its sector";
    runner.signal(r.sig);
    Outcome o = runner.wait();
    EXPECT_EQ(o.status, r.status) << o.err;
    EXPECT_NE(o.err.find(std::string(" instructions: ended by ") + r.name + "\n"), std::string::npos)
        << o.err;
    EXPECT_EQ(read_file(dir.file("end.png")).substr(1, 3), "PNG");
    EXPECT_EQ(read_file(img)[10 * 512], 0x42);
    Outcome resumed = run(dir, {"--load-state", "end.state", "--frames", "1", "disk.img"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
  }
}

// "-" is the runner's own standard input or output, used through the
// descriptor it was given: a guest booted from standard input says PASS into
// a log that the shell opened for appending, after what the log held.
TEST(HeadlessRun, SerialDashIsStandardInputAndOutput) {
  TempDir dir;
  std::string stream;
  auto put = [&](uint32_t w) {
    for (int b = 0; b < 4; b++) stream += static_cast<char>(w >> (8 * b));
  };
  const std::vector<uint32_t> words = rasm::assemble_or_throw(says_pass, 0);
  put(static_cast<uint32_t>(words.size() * 4));
  put(0);
  for (uint32_t w : words) put(w);
  put(0);
  write_file(dir.file("boot.in"), stream);
  write_file(dir.file("ci.log"), "CI log\n");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    int in = open("boot.in", O_RDONLY), out = open("ci.log", O_WRONLY | O_APPEND);
    int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    alarm(60);
    execl(RISC_HEADLESS, RISC_HEADLESS, "--boot-from-serial", "--serial-in", "-", "--serial-out", "-",
          "--exit-on-serial", "PASS", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir.file("stderr"));
  EXPECT_EQ(read_file(dir.file("ci.log")), "CI log\nPASS");
}

// A CI job's runs, one after another, each with its serial output on standard
// output appended to one log, two exit texts and a fail text: each ends with
// its own status, and the log holds what each run's guest sent, in order.
TEST(HeadlessRun, ACiJobKeepsOneLog) {
  struct Row {
    const char *exit_text, *fail_text;
    std::vector<const char *> more;
    int status;
    std::string summary, logged;
  };
  const Row rows[] = {
      {"PASS", "FAIL", {}, 0, "the guest's serial output held \"PASS\"\n", "PASS"},
      {"PASS", "AS", {}, 4, "the guest's serial output held \"AS\", a --fail-on-serial text\n", "PAS"},
      {"NOPE",
       "FAIL",
       {"--until-idle", "10"},
       2,
       "the guest idled for 10 frames before an exit condition was met\n",
       "PASS\n"},
  };
  TempDir dir;
  make_image(dir.file("disk.img"), says_pass);
  std::string log = "CI log\n";
  write_file(dir.file("ci.log"), log);
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.exit_text) + ", " + r.fail_text);
    std::vector<const char *> argv = {RISC_HEADLESS, "--serial-out",     "-",         "--exit-on-serial",
                                      "NEVER",       "--exit-on-serial", r.exit_text, "--fail-on-serial",
                                      r.fail_text};
    argv.insert(argv.end(), r.more.begin(), r.more.end());
    argv.push_back("disk.img");
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(126);
      int out = open("ci.log", O_WRONLY | O_APPEND);
      int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      alarm(60);
      execv(RISC_HEADLESS, const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = read_file(dir.file("stderr"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == r.status) << err;
    EXPECT_NE(err.find(" instructions: " + r.summary), std::string::npos) << err;
    log += r.logged;
    EXPECT_EQ(read_file(dir.file("ci.log")), log);
  }
}

// Standard output closed at the start, or a pipe whose reader has gone (a CI
// job's `| head`): the LED lines and the guest's serial bytes are lost, the
// image never takes a descriptor that the LED lines would then write into, and
// the run ends as it would have, with its summary and its screenshot.
TEST(HeadlessRun, StandardOutputClosedOrGoneLosesNothing) {
  struct Row {
    const char *name;
    bool closed;  // else a pipe whose read end is closed
    std::vector<const char *> args;
  };
  const Row rows[] = {
      {"standard output closed", true, {"--leds"}},
      {"standard output closed, the serial line on it", true, {"--leds", "--serial-out", "-"}},
      {"standard output a pipe with no reader", false, {"--leds", "--serial-out", "-"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    make_image(dir.file("disk.img"), says_pass);
    const std::string image = read_file(dir.file("disk.img"));
    std::vector<const char *> argv = {RISC_HEADLESS};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    for (const char *a : {"--exit-on-serial", "PASS", "--screenshot", "end.png", "disk.img"})
      argv.push_back(a);
    argv.push_back(nullptr);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(126);
      int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      close(err);
      if (r.closed) {
        close(1);
      } else {
        dup2(pipe_fds[1], 1);
      }
      close(pipe_fds[1]);
      alarm(60);
      execv(RISC_HEADLESS, const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    close(pipe_fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = read_file(dir.file("stderr"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : err);
    EXPECT_NE(err.find(" instructions: the guest's serial output held \"PASS\"\n"), std::string::npos) << err;
    EXPECT_EQ(read_file(dir.file("end.png")).rfind("\x89PNG", 0), 0u) << "no screenshot";
    EXPECT_TRUE(read_file(dir.file("disk.img")) == image) << "the image was written into";
  }
}

// The records of the clock guest: each 'T', the timer, 'C', the clock.
struct Record {
  uint32_t timer, clock;
};
std::vector<Record> records(const std::string &serial) {
  std::vector<Record> out;
  auto word = [&](size_t at) {
    uint32_t w = 0;
    for (int b = 0; b < 4; b++) w |= uint32_t(uint8_t(serial[at + b])) << (8 * b);
    return w;
  };
  for (size_t i = 0; i + 10 <= serial.size(); i += 10) {
    EXPECT_EQ(serial[i], 'T');
    EXPECT_EQ(serial[i + 5], 'C');
    out.push_back({word(i + 1), word(i + 6)});
  }
  return out;
}

struct ClockRun {
  Outcome outcome;
  std::string serial, screen_png, screen_pbm, shot;
};

ClockRun clock_run(const std::vector<std::string> &extra,
                   const std::vector<std::pair<std::string, std::string>> &env = {}) {
  TempDir dir;
  make_image(dir.file("disk.img"), clock_reporter);
  write_file(dir.file("serial.out"), "");
  write_file(dir.file("script"), "30 shot mid.pbm\nkey ctrl+c\n");
  std::vector<std::string> args = {"--frames", "70",     "--leds",       "--serial-out", "serial.out",
                                   "--script", "script", "--screenshot", "end.png"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("disk.img");
  ClockRun r;
  r.outcome = run(dir, args, env);
  EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
  r.serial = read_file(dir.file("serial.out"));
  r.screen_png = read_file(dir.file("end.png"));
  r.shot = read_file(dir.file("mid.pbm"));
  Outcome pbm = run(dir, {"--frames", "0", "--screenshot", "blank.pbm", "disk.img"});
  EXPECT_EQ(pbm.status, 0);
  return r;
}

// Two runs of one image and script give the same screens, serial output and
// LED lines; the clock starts at the date and moves with the frames.
TEST(HeadlessRun, RunsRepeatByteForByte) {
  ClockRun a = clock_run({});
  ClockRun b = clock_run({});
  EXPECT_EQ(a.outcome.out, b.outcome.out) << "the LED lines";
  EXPECT_EQ(a.outcome.err, b.outcome.err) << "the summary";
  EXPECT_EQ(a.serial, b.serial);
  EXPECT_EQ(a.screen_png, b.screen_png);
  EXPECT_EQ(a.shot, b.shot);
  EXPECT_GT(a.serial.size(), 0u);
  EXPECT_GT(guest_led_lines(a.outcome.out).size(), 70u);

  std::vector<Record> recs = records(a.serial);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front().timer, 0u);
  EXPECT_EQ(recs.back().timer, 69u * 16) << "the last frame's time";
  for (const Record &r : recs) {
    ASSERT_EQ(r.timer % 16, 0u);
    ASSERT_EQ(r.clock, clock_at(946684800 + r.timer / 1000)) << "2000-01-01T00:00:00 on, at " << r.timer;
  }

  // --date, or SOURCE_DATE_EPOCH when it is not given, moves the start; across midnight of a leap day.
  const int64_t leap_night = 1709251199;  // 2024-02-29T23:59:59
  std::string by_date = clock_run({"--date", "2024-02-29T23:59:59"}).serial;
  EXPECT_EQ(by_date, clock_run({}, {{"SOURCE_DATE_EPOCH", std::to_string(leap_night)}}).serial);
  EXPECT_EQ(by_date, clock_run({"--date", "2024-02-29T23:59:59"}, {{"SOURCE_DATE_EPOCH", "0"}}).serial);
  std::vector<Record> leap = records(by_date);
  ASSERT_FALSE(leap.empty());
  EXPECT_EQ(leap.front().clock >> 17 & 31, 29u);
  EXPECT_EQ(leap.back().clock, clock_at(leap_night + 1)) << "March 1st after 1008 ms";
  EXPECT_EQ(leap.back().clock >> 22 & 15, 3u);
}

// With --realtime only what depends on the time may differ: the timer and
// clock fields of the serial records and the two words that show them.
TEST(HeadlessRun, RealtimeDiffersOnlyInTheTime) {
  ClockRun fixed = clock_run({});
  ClockRun real = clock_run({"--realtime"});
  EXPECT_EQ(real.outcome.out, fixed.outcome.out) << "the LED lines count records, not time";
  ASSERT_EQ(real.serial.size(), fixed.serial.size());
  std::vector<Record> f = records(fixed.serial), r = records(real.serial);
  for (size_t i = 0; i < fixed.serial.size(); i++) {
    if (i % 10 == 0 || i % 10 == 5) {
      ASSERT_EQ(real.serial[i], fixed.serial[i]) << "byte " << i;
    }
  }
  // The bottom line, the picture's last row, shows the time in its first 64 pixels.
  ASSERT_EQ(real.shot.size(), fixed.shot.size());
  const size_t last_row = fixed.shot.size() - 1024 / 8;
  for (size_t i = 0; i < fixed.shot.size(); i++) {
    if (i < last_row || i >= last_row + 8) {
      ASSERT_EQ(real.shot[i], fixed.shot[i]) << "byte " << i;
    }
  }
  // The host's clock is not 2000-01-01.
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  EXPECT_EQ(r.front().clock >> 26, risc_clock_from_tm(local) >> 26) << "this year";
}

// The overlay: the guest reads back what it wrote, the image never changes,
// several runs share it, and --overlay-out keeps the result.
TEST(HeadlessRun, OverlayKeepsTheImageAsItWas) {
  TempDir dir;
  const std::string img = dir.file("disk.img");
  make_image(img, disk_user);
  {
    std::string bytes = read_file(img);
    bytes[10 * 512] = 0x41;  // word 0 of image sector 10
    write_file(img, bytes);
  }
  const std::string before = read_file(img);
  ASSERT_EQ(mkfifo(dir.file("go").c_str(), 0600), 0);

  // The first run holds the image until it is told to go on.
  Runner first(
      dir,
      {"--overlay", "--serial-in", "go", "--exit-on-leds", "0x99", "--timeout", "50", "--leds", "disk.img"},
      {}, "-first");
  ASSERT_TRUE(wait_for(dir.file("stdout-first"), "LEDs: -6----1-")) << "the first run's guest read its write";
  Outcome second = run(dir, {"--overlay", "--exit-on-leds", "0x42", "--overlay-out", "out.img", "disk.img"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("set its LEDs to 66"), std::string::npos)
      << "it read back its own write: " << second.err;
  Outcome writer = run(dir, {"--frames", "5", "disk.img"});
  EXPECT_EQ(writer.status, 1);
  EXPECT_EQ(writer.err, "Can't lock file \"disk.img\": in use by another process\n");
  Outcome emulator = Runner(dir, {"disk.img"}, {{"SDL_VIDEODRIVER", "dummy"}}, "-risc", RISC_BINARY).wait();
  EXPECT_EQ(emulator.status, 1);
  EXPECT_EQ(emulator.err, "Can't lock file \"disk.img\": in use by another process\n");
  EXPECT_TRUE(first.running()) << "the first run shared the image with the others";

  int go = open(dir.file("go").c_str(), O_WRONLY);
  ASSERT_GE(go, 0);
  ASSERT_EQ(write(go, "G", 1), 1);
  close(go);
  Outcome o = first.wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(guest_led_lines(o.out), (std::vector<std::string>{"LEDs: -6----1-", "LEDs: 7--43--0"}))
      << "0x42, then 0x99";

  EXPECT_EQ(read_file(img), before) << "no run changed the image";
  std::string out = read_file(dir.file("out.img"));
  ASSERT_EQ(out.size(), before.size());
  EXPECT_EQ(out[10 * 512], 0x42);
  EXPECT_EQ(out.substr(0, 10 * 512), before.substr(0, 10 * 512));
  EXPECT_EQ(out.substr(10 * 512 + 1), before.substr(10 * 512 + 1));

  // Without the overlay the guest writes the image itself, and holds it against overlays.
  Runner plain(dir, {"--serial-in", "go", "--exit-on-leds", "0x99", "--timeout", "50", "--leds", "disk.img"},
               {}, "-plain");
  ASSERT_TRUE(wait_for(dir.file("stdout-plain"), "LEDs: -6----1-"));
  Outcome late = run(dir, {"--overlay", "--frames", "5", "disk.img"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "Can't lock file \"disk.img\": in use by another process\n");
  go = open(dir.file("go").c_str(), O_WRONLY);
  ASSERT_GE(go, 0);
  ASSERT_EQ(write(go, "G", 1), 1);
  close(go);
  Outcome p = plain.wait();
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(read_file(img)[10 * 512], 0x42);
}

// No output file may be the disk image or a serial file, and none replaces a
// FIFO or a device or waits for a FIFO's reader: each is refused before the
// run, with exit status 1, and the file is as it was.
TEST(HeadlessRun, OutputsNeverTakeTheImageNorANode) {
  TempDir dir;
  make_image(dir.file("disk.img"), says_pass);
  const std::string image = read_file(dir.file("disk.img"));
  write_file(dir.file("serial.out"), "");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string is_image = "it is the disk image\n";
  const std::vector<Row> rows = {
      {{"--save-state", "disk.img"}, "can't write disk.img: " + is_image},
      {{"--screenshot", "disk.img"}, "can't write disk.img: " + is_image},
      {{"--out", "./disk.img"}, "can't write ./disk.img: " + is_image},
      {{"--clipboard-out", dir.file("disk.img")}, "can't write " + dir.file("disk.img") + ": " + is_image},
      {{"--overlay-out", "disk.img"}, "can't write disk.img: " + is_image},
      {{"--serial-out", "serial.out", "--screenshot", "serial.out"},
       "can't write serial.out: it is the serial output file\n"},
      {{"--save-state", "fifo"}, "can't write fifo: it is not a regular file\n"},
      {{"--overlay-out", "fifo"}, "can't write fifo: it is not a regular file\n"},
      {{"--save-state", "/dev/null"}, "can't write /dev/null: it is not a regular file\n"},
      {{"--frames", "3", "--screenshot", "fifo"}, "can't write fifo: no process reads the FIFO\n"},
      {{"--frames", "3", "--clipboard-out", "fifo"}, "can't write fifo: no process reads the FIFO\n"},
  };
  for (const Row &r : rows) {
    std::string line;
    for (const std::string &a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> args = r.args;
    args.push_back("disk.img");
    Outcome o = run(dir, args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("risc-headless: " + r.err), std::string::npos) << o.err;
    EXPECT_EQ(read_file(dir.file("disk.img")), image);
    EXPECT_EQ(read_file(dir.file("serial.out")), "");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

// Bad numbers and dates are usage errors, whatever the image.
TEST(HeadlessRun, BadNumbersAreRefused) {
  TempDir dir;
  make_image(dir.file("disk.img"), silent);
  const std::string usage = usage_text(Program::HEADLESS);
  // One of each kind; every bad command line is in the table of session-options_test.cpp.
  const std::vector<std::vector<std::string>> bad = {
      {"--frames", "abc"},                // a value the program refuses
      {"--monitor", "--serial-in", "-"},  // two options that can't go together
      {"--zoom", "2"},                    // an option of the other program, which getopt_long refuses
  };
  for (const std::vector<std::string> &args : bad) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> with_image = args;
    with_image.push_back("disk.img");
    Outcome o = run(dir, with_image);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(usage), std::string::npos) << o.err;
  }
  for (const char *value : {"abc", "-5", "1e9", "99999999999999999999"}) {
    Outcome o = run(dir, {"disk.img"}, {{"SOURCE_DATE_EPOCH", value}});
    EXPECT_EQ(o.status, 1) << value;
    EXPECT_EQ(o.err, std::string("risc-headless: SOURCE_DATE_EPOCH is not a number of seconds: \"") + value +
                         "\"\n");
  }
  Outcome control = run(dir, {"disk.img"}, {{"SOURCE_DATE_EPOCH", "1\x1b]0;x\x07"}});
  EXPECT_EQ(control.status, 1);
  EXPECT_EQ(control.err,
            "risc-headless: SOURCE_DATE_EPOCH is not a number of seconds: \"1\\x1B]0;x\\x07\"\n");
  Outcome empty = run(dir, {"disk.img"}, {{"SOURCE_DATE_EPOCH", ""}});
  EXPECT_EQ(empty.status, 0) << "an empty SOURCE_DATE_EPOCH is none: " << empty.err;
}

TEST(HeadlessRun, HelpAndVersion) {
  TempDir dir;
  Outcome help = run(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, help_text(Program::HEADLESS));
  EXPECT_EQ(help.err, "");
  Outcome version = run(dir, {"--version", "whatever.img"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version_text(Program::HEADLESS));
  Outcome missing = run(dir, {"missing.img"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Can't open file \"missing.img\": No such file or directory\n");
}

}  // namespace
