// Every sector the guest was told is written is in the image file, however
// risc ends: killed, hung up, terminated, interrupted or its window closed.
#include <array>
#include <cstring>

#include "guest-spi.h"
#include "risc-process.h"

namespace {

using namespace safety;

constexpr int COUNT = 64;      // sectors the guest writes, one per frame
constexpr int FIRST = 100;     // image sector before the first one written
constexpr int END_AFTER = 20;  // sectors reported before the test ends the run

// Writes image sectors FIRST + 1 ... FIRST + COUNT, one each time the timer
// moves, and shows the number written so far on the LEDs once the card has
// accepted the data. Word j of sector i is 0x5EC00000 + i * 256 + j.
const std::string writer = R"(
        .equ  COUNT, )" + std::to_string(COUNT) +
                           R"(
        .equ  FIRST, 0x80002 + )" +
                           std::to_string(FIRST) + R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R6, 1
        LDW   R7, R12, -64
next:   LDW   R0, R12, -64
        SUB   R1, R0, R7
        BEQ   next
        MOV   R7, R0
        MOV   R0, 1
        STW   R0, R12, -44
        MOV   R0, 0x58
        BL    spi
        LI    R3, FIRST
        ADD   R3, R3, R6
)" + guest::spi_sector_r3 + R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        LI    R8, 0x5EC00000
        LSL   R1, R6, 8
        ADD   R8, R8, R1
        MOV   R4, 0
data:   ADD   R0, R8, R4
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   data
)" + guest::spi_block_end + R"(
        SUB   R1, R0, 5
        BNE   halt
        MOV   R0, 0
        STW   R0, R12, -44
        STW   R6, R12, -60
        ADD   R6, R6, 1
        SUB   R1, R6, COUNT + 1
        BNE   next
halt:   LDW   R0, R12, -64
        B     halt
)" + guest::spi_routine;

std::array<uint8_t, 512> written_sector(int i) {
  std::array<uint8_t, 512> s;
  for (uint32_t j = 0; j < 128; j++) {
    uint32_t w = 0x5EC00000 + static_cast<uint32_t>(i) * 256 + j;
    for (int b = 0; b < 4; b++) s[4 * j + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  return s;
}

// An X server of our own, for the window's close button.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n > 0) display_ = ":" + std::string(buf, strcspn(buf, "\n"));
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool close_window(const std::string &display) {
  for (int tries = 0; tries < 50; tries++) {
    std::string cmd = "DISPLAY=" + display + " " CLOSE_WINDOW " 'Varnel - disk.img'";
    if (system(cmd.c_str()) == 0) return true;
    usleep(100000);
  }
  return false;
}

struct Ending {
  const char *name;
  int signal;       // 0: the window's close button
  bool may_exit_0;  // a quit the program handles
  bool may_die;     // the signal's default action
};

void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }

class CrashSafety : public testing::TestWithParam<Ending> {};

TEST_P(CrashSafety, EveryReportedSectorIsInTheImage) {
  const Ending &e = GetParam();
  TempDir dir;
  std::string img = dir.file("disk.img");
  make_image(img, writer);

  Risc::Options opt{dir.path};
  std::optional<Xvfb> x;
  if (e.signal == 0) {
    x.emplace();
    if (x->display().empty()) GTEST_SKIP() << "no Xvfb to give the window a close button";
    opt.env = {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x->display()};
  }
  Risc risc({"--leds", img}, opt);
  ASSERT_TRUE(risc.wait_for_leds(END_AFTER)) << "the guest never reported its sectors\n" << risc.err();
  if (e.signal != 0) {
    risc.signal(e.signal);
  } else {
    ASSERT_TRUE(close_window(x->display())) << "no window titled Varnel - disk.img";
  }
  Exit end = risc.wait();
  ASSERT_FALSE(risc.hung()) << "risc did not end";
  if (end.exited) {
    EXPECT_TRUE(e.may_exit_0 && end.code == 0) << end.describe() << "\n" << risc.err();
  } else {
    EXPECT_TRUE(e.may_die && end.signal == e.signal) << end.describe();
  }

  std::vector<uint32_t> reported = guest_leds(risc.lines());
  ASSERT_FALSE(reported.empty());
  int last = static_cast<int>(reported.back());
  ASSERT_GE(last, END_AFTER);
  std::string image = read_file(img);
  for (int i = 1; i <= COUNT; i++) {
    uint64_t pos = uint64_t{FIRST + static_cast<uint64_t>(i)} * 512;
    std::array<uint8_t, 512> got{};
    if (pos < image.size()) memcpy(got.data(), image.data() + pos, std::min<size_t>(512, image.size() - pos));
    if (i <= last) {
      EXPECT_EQ(got, written_sector(i)) << "sector " << i << " was reported written but is not in the image";
    } else {
      EXPECT_TRUE((got == written_sector(i) || got == std::array<uint8_t, 512>{}))
          << "sector " << i << " is neither untouched nor whole";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, CrashSafety,
                         testing::Values(Ending{"SIGKILL", SIGKILL, false, true},
                                         Ending{"SIGHUP", SIGHUP, true, true},
                                         Ending{"SIGTERM", SIGTERM, true, false},
                                         Ending{"SIGINT", SIGINT, true, false},
                                         Ending{"WindowClose", 0, true, false}),
                         [](const testing::TestParamInfo<Ending> &i) { return std::string(i.param.name); });

}  // namespace
