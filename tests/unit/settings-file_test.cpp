// The settings file: its options before the command line's, its [keys]
// section, and one error naming the file and line for a bad line.
#include "settings-file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "session-options.h"

namespace fs = std::filesystem;

namespace {

// Each test works in a directory of its own, made empty in SetUp and removed in TearDown. file()
// puts a settings text there and returns its path for read_settings_file, and parse() then hands
// the arguments read from it to parse_options beside a made-up command line, so a test can follow
// a setting from text to Settings.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("settings-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string &text, const std::string &name = "risc.conf") {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // its path is returned. Binary mode keeps the bytes as given, and a second call with the same
    // name replaces the content.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  fs::path dir;
};

// The settings point into the command line, as into main's argv, so each one is kept to the end.
std::optional<Settings> parse(const SettingsFile &file, std::vector<std::string> words) {
  // A list, since adding to it never moves earlier elements: a vector's growth could leave
  // pointers from earlier calls dangling.
  static std::list<std::vector<std::string>> kept;
  std::vector<std::string> &args = kept.emplace_back(std::move(words));
  // This must come before the pointers are taken, as inserting at the front shifts the strings.
  args.insert(args.begin(), "risc");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  // The closing null is as in main's argv and is not counted in the argc passed below.
  argv.push_back(nullptr);
  return parse_options(Program::RISC, static_cast<int>(args.size()), argv.data(), nullptr, file.args);
}

}  // namespace

TEST_F(SettingsFileTest, OptionsAndKeysTakeEffectTheCommandLineWins) {
  const std::string path = file(
      "# the window\n"
      "zoom = 1.5\n"
      "colors = FF0000,00FF00   ; red on green\n"
      "integer-scale = true\n"
      "fullscreen = false\n"
      "filter = linear\n"
      "\n"
      "[keys]\n"
      "screenshot = Ctrl+F9\n"
      "load-state-2 = Ctrl+F2\n");
  SettingsFile sf;
  std::string error;
  ASSERT_TRUE(read_settings_file(path, true, &sf, &error)) << error;
  // A true flag becomes a bare option, a false one adds nothing, and the [keys] lines leave no
  // argument.
  EXPECT_EQ(sf.args, (std::vector<std::string>{"--zoom=1.5", "--colors=FF0000,00FF00", "--integer-scale",
                                               "--filter=linear"}));
  EXPECT_EQ(sf.keys.match(HID_F9, KEY_MOD_CTRL, true), ACTION_SCREENSHOT);
  EXPECT_EQ(sf.keys.match(HID_PRINTSCREEN, 0, true), ACTION_VARNEL_INPUT);
  int slot = 0;
  // The slot comes from the action's name: load-state-2 gives 2.
  EXPECT_EQ(sf.keys.match(HID_F2, KEY_MOD_CTRL, true, &slot), ACTION_LOAD_SLOT);
  EXPECT_EQ(slot, 2);

  std::optional<Settings> s = parse(sf, {"disk.img"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->zoom, 1.5);
  EXPECT_EQ(s->colors.foreground, 0xFF0000u);
  EXPECT_TRUE(s->integer_scale);
  EXPECT_STREQ(s->disk_image, "disk.img");
  // Both spellings, "--zoom 3" and "--filter=nearest", must beat the file's 1.5 and linear.
  s = parse(sf, {"--zoom", "3", "--filter=nearest", "--colors", "FFFFFF,000000", "disk.img"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->zoom, 3);
  EXPECT_STREQ(s->filter, "nearest");
  EXPECT_EQ(s->colors.foreground, 0xFFFFFFu);
}

TEST_F(SettingsFileTest, ABadLineIsOneErrorWithItsLine) {
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"zoom = 2\nfilter = sharp\n", "2: bad filter \"sharp\": expected nearest or linear"},
      {"colors = red,blue\n", "1: bad colors \"red,blue\": expected two colours in hex, e.g. FDF6E3,657B83"},
      {"\n\nzoom-in = 2\n", "3: unknown setting \"zoom-in\""},
      {"frames = 10\n", "1: unknown setting \"frames\""},  // risc-headless's, not risc's
      {"help = true\n", "1: unknown setting \"help\""},
      {"fullscreen = maybe\n", "1: bad fullscreen \"maybe\": expected true or false"},
      {"[window]\nzoom = 2\n", "2: unknown section [window]"},
      {"[keys]\nscreenshot = Ctrl+F99\n", "2: unknown key \"Ctrl+F99\""},
      {"[keys]\nsnapshot = F9\n", "2: unknown host action \"snapshot\""},
      {"zoom = 2\njust words\nfilter = sharp\n",
       "2: not a line of the form key = value, [section] or a comment"},
      {"zoom = 2\nfilter = sharp\njust words\n", "2: bad filter \"sharp\": expected nearest or linear"},
  };
  for (const Case &c : cases) {
    const std::string path = file(c.text);
    SettingsFile sf;
    std::string error;
    // False lets a file be missing, but one that exists must still be valid.
    EXPECT_FALSE(read_settings_file(path, false, &sf, &error)) << c.text;
    EXPECT_EQ(error, "risc: " + path + ":" + c.error) << c.text;
  }
}

TEST_F(SettingsFileTest, FilesThatAreNotSettings) {
  SettingsFile sf;
  std::string error;
  const std::string missing = (dir / "none.conf").string();
  EXPECT_TRUE(read_settings_file(missing, false, &sf, &error)) << "no file in the default place is no error";
  EXPECT_TRUE(sf.args.empty());
  EXPECT_FALSE(read_settings_file(missing, true, &sf, &error));
  EXPECT_EQ(error, "risc: can't read the settings file \"" + missing + "\": No such file or directory");

  const std::string fifo = (dir / "fifo.conf").string();
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string not_regular = " is not a regular file of at most 1048576 bytes";
  for (const std::string &path :
       {fifo, dir.string(), file(std::string(SETTINGS_MAX_BYTES + 1, '#'), "big")}) {
    EXPECT_FALSE(read_settings_file(path, false, &sf, &error)) << path;
    EXPECT_EQ(error, "risc: the settings file \"" + path + "\"" + not_regular);
  }
  // The length is explicit because a string built from the literal alone would stop at the NUL: 9
  // bytes for "zoom = 2\n", then the NUL and a newline make 11.
  EXPECT_FALSE(read_settings_file(file(std::string("zoom = 2\n\0\n", 11)), false, &sf, &error));
  EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

TEST(SettingsPath, FromTheEnvironmentAndTheCommandLine) {
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(default_settings_path(), "/home/u/.config/risc/risc.conf");
  // HOME is still set here, so this shows that XDG_CONFIG_HOME goes first.
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(default_settings_path(), "/cfg/risc/risc.conf");

  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool no_config;
  } cases[] = {
      {{"disk.img"}, "", false},
      {{"--config", "a.conf", "disk.img"}, "a.conf", false},
      {{"--config=b.conf", "--no-config", "disk.img"}, "", true},
      {{"--no-config", "--config", "c.conf"}, "c.conf", false},
      {{"--", "--config", "d.conf"}, "", false},
  };
  // The later of --config and --no-config wins, and words after "--" are not taken as options.
  for (Case &c : cases) {
    std::vector<char *> argv = {const_cast<char *>("risc")};
    for (std::string &a : c.args) argv.push_back(a.data());
    std::string path;
    // Starting from true shows that the function itself writes false when neither option is given.
    bool no_config = true;
    find_config_options(static_cast<int>(argv.size()), argv.data(), &path, &no_config);
    EXPECT_EQ(no_config, c.no_config) << c.args[0];
    if (!c.no_config) {
      EXPECT_EQ(path, c.path) << c.args[0];
    }
  }
}
