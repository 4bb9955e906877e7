// A disk image that can't take the guest's writes: under a file-size limit
// (EFBIG) and on a full file system (ENOSPC) risc pauses the guest with a
// line on standard error, keeps its window alive, and lets the guest go on
// once the sector can be written; nothing the guest was told is written is
// missing from the image.
#include <sys/resource.h>

#include "risc-process.h"
#include "writer-guest.h"
#include "xvfb.h"

namespace {

using namespace safety;

// The writer's sectors up to this one fit under the file-size limit below.
constexpr int FITS = 19;
constexpr rlim_t LIMIT = (FIRST + FITS + 1) * 512;
const std::string first_refused = std::to_string(FIRST + FITS + 1);

std::string paused(const std::string &name, const char *reason) {
  return "Can't write sector " + first_refused + " of \"" + name + "\": " + reason +
         "; the guest is paused until it can be written\n";
}

int last_reported(const Risc &risc) {
  std::vector<uint32_t> leds = guest_leds(risc.lines());
  return leds.empty() ? 0 : static_cast<int>(leds.back());
}

bool lift_file_size_limit(pid_t pid) {
  rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
  return prlimit(pid, RLIMIT_FSIZE, &none, nullptr) == 0;
}

// The limit is lifted while the guest waits: it goes on and writes the rest.
TEST(DiskFull, AFileSizeLimitPausesTheGuestUntilItIsLifted) {
  TempDir dir;
  make_image(dir.file("disk.img"), writer);
  Risc::Options opt{dir.path};
  opt.file_size_limit = LIMIT;
  Risc risc({"--leds", "disk.img"}, opt);
  ASSERT_EQ(risc.start_error(), "");
  ASSERT_TRUE(risc.wait_for_err(paused("disk.img", "File too large"))) << risc.err();
  risc.read_for(1500);
  EXPECT_EQ(last_reported(risc), FITS) << "the guest went on while its sector was not written";
  ASSERT_TRUE(lift_file_size_limit(risc.pid())) << strerror(errno);
  ASSERT_TRUE(risc.wait_for_leds(COUNT)) << "the guest did not go on\n" << risc.err();
  risc.signal(SIGTERM);
  Exit e = risc.wait();
  EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
  EXPECT_EQ(risc.err(), paused("disk.img", "File too large") + "Sector " + first_refused +
                            " of \"disk.img\" written; the guest goes on\n");
  expect_written_up_to(dir.file("disk.img"), COUNT);
}

// Quitting while the guest waits says the sector was not written, and exits with 1.
TEST(DiskFull, QuittingWhilePausedSaysTheSectorIsLost) {
  TempDir dir;
  make_image(dir.file("disk.img"), writer);
  Risc::Options opt{dir.path};
  opt.file_size_limit = LIMIT;
  Risc risc({"--leds", "disk.img"}, opt);
  ASSERT_TRUE(risc.wait_for_err(paused("disk.img", "File too large"))) << risc.err();
  risc.signal(SIGTERM);
  Exit e = risc.wait();
  ASSERT_FALSE(risc.hung());
  EXPECT_TRUE(e.exited && e.code == 1) << e.describe();
  EXPECT_EQ(risc.err(), paused("disk.img", "File too large") + "Sector " + first_refused +
                            " of \"disk.img\" was not written: File too large\n");
  EXPECT_EQ(last_reported(risc), FITS);
  expect_written_up_to(dir.file("disk.img"), FITS);
}

// Space is freed on a full file system while the guest waits: it goes on.
TEST(DiskFull, AFullFileSystemPausesTheGuestUntilSpaceIsFreed) {
  TempDir dir;
  SmallFileSystem small(dir.file("small"), 64 * 1024);
  if (!small.skip.empty()) GTEST_SKIP() << small.skip;
  std::string img = dir.file("small/disk.img");
  make_image(img, writer);
  // Whatever room is left goes to a file the test deletes later.
  std::string filler = dir.file("small/filler");
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  close(fd);

  Risc risc({"--leds", img}, {dir.path});
  const std::string tail = "No space left on device; the guest is paused until it can be written\n";
  ASSERT_TRUE(risc.wait_for_err(tail)) << risc.err();
  risc.read_for(1500);
  const int before = last_reported(risc);
  EXPECT_LT(before, COUNT);
  std::string err = risc.err();
  EXPECT_EQ(err.rfind("Can't write sector ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line for the whole pause\n" << err;
  expect_written_up_to(img, before);
  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(risc.wait_for_leds(COUNT)) << "the guest did not go on\n" << risc.err();
  risc.signal(SIGTERM);
  Exit e = risc.wait();
  EXPECT_TRUE(e.exited && e.code == 0) << e.describe() << "\n" << risc.err();
  EXPECT_NE(risc.err().find("written; the guest goes on\n"), std::string::npos) << risc.err();
  expect_written_up_to(img, COUNT);
}

// The window says the disk is paused and still answers: its close button ends
// risc, which says the sector was not written.
TEST(DiskFull, ThePauseIsInTheWindowTitleAndTheWindowStillCloses) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb for a window";
  TempDir dir;
  make_image(dir.file("disk.img"), writer);
  Risc::Options opt{dir.path, {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x.display()}};
  opt.file_size_limit = LIMIT;
  Risc risc({"--leds", "disk.img"}, opt);
  ASSERT_TRUE(risc.wait_for_err(paused("disk.img", "File too large"))) << risc.err();
  ASSERT_TRUE(close_window(x.display(), "Varnel - disk.img (disk paused)"))
      << "no window titled \"Varnel - disk.img (disk paused)\"";
  Exit e = risc.wait();
  ASSERT_FALSE(risc.hung());
  EXPECT_TRUE(e.exited && e.code == 1) << e.describe();
  EXPECT_EQ(risc.err(), paused("disk.img", "File too large") + "Sector " + first_refused +
                            " of \"disk.img\" was not written: File too large\n");
  expect_written_up_to(dir.file("disk.img"), FITS);
}

}  // namespace
