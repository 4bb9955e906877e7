// Every sector the guest was told is written is in the image file, however
// risc ends: killed, hung up, terminated, interrupted or its window closed.
#include "risc-process.h"
#include "writer-guest.h"
#include "xvfb.h"

namespace {

using namespace safety;

constexpr int END_AFTER = 20;  // sectors reported before the test ends the run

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
    ASSERT_TRUE(close_window(x->display(), "Varnel - disk.img")) << "no window titled Varnel - disk.img";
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
  expect_written_up_to(img, last);
}

INSTANTIATE_TEST_SUITE_P(Endings, CrashSafety,
                         testing::Values(Ending{"SIGKILL", SIGKILL, false, true},
                                         Ending{"SIGHUP", SIGHUP, true, true},
                                         Ending{"SIGTERM", SIGTERM, true, false},
                                         Ending{"SIGINT", SIGINT, true, false},
                                         Ending{"WindowClose", 0, true, false}),
                         [](const testing::TestParamInfo<Ending> &i) { return std::string(i.param.name); });

}  // namespace
