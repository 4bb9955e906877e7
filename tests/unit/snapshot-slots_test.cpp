// The numbered snapshots beside an image: which names count as slots, and
// which slot a save and a load take.
#include "snapshot-slots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(SnapshotSlots, SaveTakesTheSlotAfterTheHighestLoadTakesTheHighest) {
  const fs::path dir = fs::temp_directory_path() / ("slots-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string image = (dir / "disk.img").string();
  EXPECT_EQ(slot_path(image, 3), image + ".3.state");
  EXPECT_EQ(next_free_slot(image), 1);
  EXPECT_EQ(newest_slot(image), 0);

  for (const char *name : {"disk.img.1.state", "disk.img.2.state", "disk.img.10.state",
                           // not slots: another image's, no number, a leading zero, not a number, too long
                           "other.img.50.state", "disk.img.state", "disk.img.07.state", "disk.img.x.state",
                           "disk.img.1234567.state", "disk.img.20.state.tmp"}) {
    std::ofstream(dir / name) << "x";
  }
  fs::create_directory(dir / "disk.img.30.state");                  // a directory is no slot
  ASSERT_EQ(mkfifo((dir / "disk.img.40.state").c_str(), 0644), 0);  // nor is a FIFO
  EXPECT_EQ(existing_slots(image), (std::vector<int>{1, 2, 10}));
  EXPECT_EQ(next_free_slot(image), 11)
      << "a gap below the highest is not filled: the newest stays the highest";
  EXPECT_EQ(newest_slot(image), 10);

  std::ofstream(dir / "disk.img.999999.state") << "x";
  EXPECT_EQ(next_free_slot(image), 0) << "past the last slot nothing is free";

  // A relative name looks in the current directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  EXPECT_EQ(newest_slot("disk.img"), 999999);
  fs::current_path(before);
  fs::remove_all(dir);
}
