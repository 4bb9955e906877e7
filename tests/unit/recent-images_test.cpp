// The list of recent images behind the start screen.
#include "recent-images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(RecentImages, NewestFirstOnceAndOnlyWhatIsStillThere) {
  const fs::path dir = fs::temp_directory_path() / ("recent-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "images");
  const std::string list = (dir / "state/risc/recent-images").string();
  EXPECT_EQ(recent_images(list), std::vector<std::string>{}) << "no list yet";
  std::vector<std::string> images;
  for (int i = 0; i < 12; i++) {
    images.push_back((dir / "images" / ("disk" + std::to_string(i) + ".img")).string());
    std::ofstream(images.back()) << "x";
  }
  std::string why;
  for (const std::string &image : images) ASSERT_TRUE(remember_image(list, image, &why)) << why;
  // Again, by a relative name: it moves to the front, not in twice.
  const fs::path before = fs::current_path();
  fs::current_path(dir / "images");
  ASSERT_TRUE(remember_image(list, "disk3.img", &why)) << why;
  fs::current_path(before);
  fs::remove(images[10]);

  std::vector<std::string> want = {images[3], images[11], images[9], images[8],
                                   images[7], images[6],  images[5], images[4]};
  EXPECT_EQ(recent_images(list), want) << "at most eight, a missing one left out";

  // An image that can't be found, or a list that can't be written, changes nothing.
  EXPECT_FALSE(remember_image(list, (dir / "none.img").string(), &why));
  const std::string blocked = (dir / "a-file/recent-images").string();
  std::ofstream(dir / "a-file") << "x";
  EXPECT_FALSE(remember_image(blocked, images[0], &why));
  EXPECT_EQ(recent_images(list), want);
  fs::remove_all(dir);
}
