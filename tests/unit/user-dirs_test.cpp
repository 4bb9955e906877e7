// The user's directories and the demo image's copy, in a scratch directory
// that stands for both the install and the home.
#include "user-dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A file that can't be opened gives an empty string rather than an error, so a missing copy shows
// up as a mismatch with the expected text.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parents are made first because a stream doesn't create directories. Existing contents are
// truncated, and the temporary stream closes at the end of its statement, so the text can be read
// back on the next line. A failed open goes unreported.
void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class UserDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; removing the tree first
    // clears what an earlier run with the same id left.
    root = fs::temp_directory_path() / ("user-dirs-test-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // The environment belongs to the whole process and tests change it without restoring it, so
    // each setup resets all four variables. The home directory itself is not created here.
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

}  // namespace

TEST_F(UserDirs, XdgVariablesWinWhenAbsolute) {
  const std::string home = (root / "home").string();
  EXPECT_EQ(risc_data_dir(), home + "/.local/share/risc");
  EXPECT_EQ(risc_config_dir(), home + "/.config/risc");
  EXPECT_EQ(risc_state_dir(), home + "/.local/state/risc");
  setenv("XDG_DATA_HOME", "/data", 1);
  // A relative value counts as unset, so the result falls back to the directory under HOME.
  setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
  EXPECT_EQ(risc_data_dir(), "/data/risc");
  EXPECT_EQ(risc_config_dir(), home + "/.config/risc");
  // With XDG_STATE_HOME also unset there is no base left, and the answer is empty rather than a
  // path starting at the root.
  unsetenv("HOME");
  EXPECT_EQ(risc_state_dir(), "");
}

// The installed image is found from the program's place under any prefix,
// copied once, and the copy then keeps the guest's writes.
TEST_F(UserDirs, TheDemoIsCopiedOnceAndThenKept) {
  const fs::path program = root / "prefix/bin/risc";
  const fs::path installed = root / "prefix/share/risc/demo.img";
  write_file(program, "");
  write_file(installed, "installed demo");
  fs::permissions(installed, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The paths are compared as text, so the "bin/.." part must stay unresolved.
  EXPECT_EQ(installed_demo_image(program.string()), (root / "prefix/bin/../share/risc/demo.img").string());

  std::string error;
  std::optional<std::string> copy = user_demo_image(program.string(), &error);
  ASSERT_TRUE(copy) << error;
  EXPECT_EQ(*copy, (root / "home/.local/share/risc/demo.img").string());
  EXPECT_EQ(read_file(*copy), "installed demo");
  EXPECT_EQ(access(copy->c_str(), W_OK), 0) << "the user's copy is writable though the installed one is not";
  for (const fs::directory_entry &e : fs::directory_iterator(fs::path(*copy).parent_path())) {
    EXPECT_EQ(e.path().filename(), "demo.img") << "no temporary file left behind";
  }

  // Text that differs from the installed image makes a second copy visible: it would bring back
  // "installed demo".
  write_file(*copy, "the guest wrote this");
  ASSERT_TRUE(user_demo_image(program.string(), &error)) << error;
  EXPECT_EQ(read_file(*copy), "the guest wrote this");
  EXPECT_EQ(read_file(installed), "installed demo");

  // A build tree: the image beside the program.
  const fs::path built = root / "build/risc";
  write_file(built, "");
  write_file(root / "build/demo.img", "built");
  EXPECT_EQ(installed_demo_image(built.string()), (root / "build/demo.img").string());
}

TEST_F(UserDirs, DemoErrors) {
  const fs::path program = root / "prefix/bin/risc";
  write_file(program, "");
  std::string error;
  EXPECT_FALSE(user_demo_image(program.string(), &error));
  EXPECT_EQ(error, "risc: no demo image installed beside \"" + program.string() +
                       "\" (looked for ../share/risc/demo.img)");

  // A FIFO where the image is installed is refused, not waited on.
  fs::create_directories(root / "prefix/share/risc");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open here would
  // hang the test.
  ASSERT_EQ(mkfifo((root / "prefix/share/risc/demo.img").c_str(), 0644), 0);
  EXPECT_EQ(installed_demo_image(program.string()), "");
  std::string why;
  EXPECT_FALSE(
      copy_new_file((root / "prefix/share/risc/demo.img").string(), (root / "out").string(), 100, &why));
  EXPECT_NE(why.find("is not a regular file of at most 100 bytes"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(root / "out"));

  // Too large a file, and a data directory that is a file.
  write_file(root / "big", std::string(101, 'x'));
  // At 101 bytes the file is one over the limit of 100, and the refusal must leave no partial
  // output.
  EXPECT_FALSE(copy_new_file((root / "big").string(), (root / "out").string(), 100, &why));
  EXPECT_FALSE(fs::exists(root / "out"));
  // The FIFO has to go first, since opening it for writing would block with no reader.
  fs::remove(root / "prefix/share/risc/demo.img");
  write_file(root / "prefix/share/risc/demo.img", "demo");
  // A regular file stands where a parent directory is needed, so "risc" can't be made below it.
  // This relies on the earlier failed call not having created that directory.
  write_file(root / "home/.local/share", "a file");
  EXPECT_FALSE(user_demo_image(program.string(), &error));
  EXPECT_NE(error.find("Can't make the directory \"" + (root / "home/.local/share/risc").string() + "\""),
            std::string::npos)
      << error;

  // An existing file is never replaced.
  write_file(root / "kept", "kept");
  write_file(root / "new", "new");
  // An existing destination counts as success, so only the contents show that nothing was copied.
  EXPECT_TRUE(copy_new_file((root / "new").string(), (root / "kept").string(), 100, &why)) << why;
  EXPECT_EQ(read_file(root / "kept"), "kept");
}
