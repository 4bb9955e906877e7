// Screenshots: the PNG decoded again matches the framebuffer pixel for pixel,
// the PBM holds the bytes the headless runner has always written, and bad
// sizes and unwritable files are reported.
#include "screenshot.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test-support.h"

namespace {

using support::hex;

// What decode_png read back. If ok is false, message holds libpng's reason, and the pixels must
// not be used.
struct Decoded {
  bool ok = false;
  std::string message;
  int width = 0, height = 0;
  uint32_t entries = 0;  // palette entries in the file
  bool alpha = false;    // the file has an alpha channel
  // One 0xAARRGGBB word per pixel, row by row with the top row first, so pixel x of row r is at r
  // * width + x.
  std::vector<uint32_t> argb;
};

// Uses libpng's simplified API in two steps: begin reads the header and finish reads the pixels.
// Both release libpng's own state when they fail, so the early returns need no png_image_free.
Decoded decode_png(const std::string &path) {
  Decoded d;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    d.message = image.message;
    return d;
  }
  d.width = int(image.width);
  d.height = int(image.height);
  d.entries = image.colormap_entries;
  // Must be read before format is overwritten below. Until then format describes the file;
  // afterwards it is the layout requested from libpng, which has alpha whatever the file holds.
  d.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    d.message = image.message;
    return d;
  }
  // Packs bytes R, G, B, A into one word: 11 22 33 FF becomes 0xFF112233.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    d.argb.push_back(uint32_t(rgba[i + 3]) << 24 | uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8 |
                     rgba[i + 2]);
  d.ok = true;
  return d;
}

struct Frame {
  int width, height;  // pixels, lines
  std::vector<uint32_t> words;
  // At width 96, pixel (33, 1) is in word 1 * 3 + 1 = 4, bit 1.
  bool pixel(int x, int line) const { return words[size_t(line) * (width / 32) + x / 32] >> (x % 32) & 1; }
};

using Pattern = std::function<uint32_t(int index, int line, support::Rng &)>;

// Calls the pattern once per word in storage order, so the same seed gives the same random frame
// on each run.
Frame make_frame(int width, int height, const Pattern &pattern, uint64_t seed) {
  Frame f{width, height, {}};
  support::Rng rng{seed};
  for (int line = 0; line < height; line++)
    for (int x = 0; x < width / 32; x++) f.words.push_back(pattern(x, line, rng));
  return f;
}

struct PatternCase {
  const char *name;
  Pattern pattern;
};

const PatternCase PATTERNS[] = {
    {"all zero", [](int, int, support::Rng &) { return 0u; }},
    {"all one", [](int, int, support::Rng &) { return 0xFFFFFFFFu; }},
    {"bit 0 of line 0 only", [](int x, int line, support::Rng &) { return x == 0 && line == 0 ? 1u : 0u; }},
    {"last bit of the last word of each line", [](int, int, support::Rng &) { return 0x80000000u; }},
    {"stripes by line", [](int, int line, support::Rng &) { return line % 2 ? 0xFFFFFFFFu : 0u; }},
    {"random", [](int, int, support::Rng &rng) { return rng.next(); }},
};

struct SizeCase {
  int width, height;
};
// One word per line, several words with an odd number of lines, a single line, and a large screen.
// All widths are multiples of 32, as Frame needs.
const SizeCase SIZES[] = {{32, 32}, {96, 7}, {160, 1}, {1024, 768}};

TEST(ScreenshotPng, DecodesToTheFramebufferTopRowFirst) {
  support::TempDir dir;
  // The second pair has a colour with a zero alpha byte: 0x00FF8001 must still come out as the
  // opaque 0xFFFF8001.
  const ScreenColors colors_cases[] = {SCREEN_COLORS, {0xFF000000, 0x00FF8001}};
  for (const SizeCase &size : SIZES)
    for (const PatternCase &p : PATTERNS)
      for (const ScreenColors &colors : colors_cases) {
        std::string what = std::string(p.name) + " at " + std::to_string(size.width) + "x" +
                           std::to_string(size.height) + " in " + hex(colors.background) + "/" +
                           hex(colors.foreground);
        Frame f = make_frame(size.width, size.height, p.pattern, 7);
        std::string path = dir.file("shot.png"), error;
        ASSERT_TRUE(screenshot_write(path, f.words.data(), f.width, f.height, colors, &error))
            << what << ": " << error;
        Decoded d = decode_png(path);
        ASSERT_TRUE(d.ok) << what << ": " << d.message;
        // The size checks are fatal because the loop below indexes d.argb by the frame's size.
        ASSERT_EQ(d.width, f.width) << what;
        ASSERT_EQ(d.height, f.height) << what;
        // Holds for the one-colour patterns too: the palette has both colours even if the picture
        // uses one.
        EXPECT_EQ(d.entries, 2u) << what << ": a two-colour palette";
        EXPECT_FALSE(d.alpha) << what << ": opaque";
        int wrong = 0;
        for (int row = 0; row < f.height; row++)
          for (int x = 0; x < f.width; x++) {
            uint32_t want =
                0xFF000000 |
                ((f.pixel(x, f.height - 1 - row) ? colors.foreground : colors.background) & 0xFFFFFF);
            uint32_t got = d.argb[size_t(row) * f.width + x];
            // The count goes up for each wrong pixel, but only the first five are printed, so a
            // flipped picture doesn't flood the log.
            if (got != want && wrong++ < 5)
              ADD_FAILURE() << what << ": pixel " << x << " of row " << row << " is " << hex(got) << ", want "
                            << hex(want);
          }
        EXPECT_EQ(wrong, 0) << what;
      }
}

// Here the buffer is compared in its own order, with no vertical flip, and the width of 48 shows
// that multiples of 32 are not required. Random words give varied alpha values, and colours must
// survive under low alpha as well.
TEST(ScreenshotPng, ArgbPicturesKeepTheirAlpha) {
  support::TempDir dir;
  std::vector<uint32_t> pixels;
  support::Rng rng{3};
  for (int i = 0; i < 48 * 5; i++) pixels.push_back(rng.next());
  std::string path = dir.file("icon.png"), error;
  ASSERT_TRUE(png_write_argb(path, pixels.data(), 48, 5, &error)) << error;
  Decoded d = decode_png(path);
  ASSERT_TRUE(d.ok) << d.message;
  EXPECT_EQ(d.width, 48);
  EXPECT_EQ(d.height, 5);
  EXPECT_EQ(d.argb, pixels);
}

// The headless runner's PBM writer as it stood, byte for byte.
std::string headless_pbm(const Frame &f) {
  std::string out = "P4\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
  int words = f.width / 32;
  std::vector<uint8_t> row(size_t(f.width / 8));
  // PBM stores the top row first, so lines are taken from the highest down to 0.
  for (int y = f.height - 1; y >= 0; y--) {
    for (int x = 0; x < f.width; x++) {
      // The row buffer is reused, so each byte is cleared on reaching its first pixel; otherwise
      // bits of the row above would stay set.
      if (x % 8 == 0) row[size_t(x / 8)] = 0;
      // PBM puts the leftmost pixel in the high bit, the framebuffer in the low bit. Pixel 9 is
      // bit 9 of its word and becomes 0x80 >> 1 = 0x40 in byte 1.
      if (f.words[size_t(y) * words + x / 32] >> (x % 32) & 1) row[size_t(x / 8)] |= 0x80 >> (x % 8);
    }
    out.append(row.begin(), row.end());
  }
  return out;
}

TEST(ScreenshotPbm, HoldsTheHeadlessRunnersBytes) {
  support::TempDir dir;
  std::string error;
  // Line 1 (the top row) has its rightmost pixel set, line 0 its leftmost.
  Frame tiny{32, 2, {0x00000001, 0x80000000}};
  ASSERT_TRUE(screenshot_write(dir.file("tiny.pbm"), tiny.words.data(), 32, 2, SCREEN_COLORS, &error));
  // The length is given because the data contains zero bytes, which would end a C string early: 8
  // header bytes plus two rows of 4.
  EXPECT_EQ(support::read_file(dir.file("tiny.pbm")), std::string("P4\n32 2\n\0\0\0\x01\x80\0\0\0", 16));

  for (const SizeCase &size : SIZES)
    for (const PatternCase &p : PATTERNS) {
      Frame f = make_frame(size.width, size.height, p.pattern, 11);
      std::string path = dir.file("screen.pbm");
      ASSERT_TRUE(screenshot_write(path, f.words.data(), f.width, f.height, SCREEN_COLORS, &error)) << error;
      EXPECT_EQ(support::read_file(path), headless_pbm(f))
          << p.name << " at " << size.width << "x" << size.height;
    }
}

TEST(ScreenshotErrors, AreReported) {
  support::TempDir dir;
  std::vector<uint32_t> words(64 * 64, 0x12345678);
  // /dev/full opens normally but fails writes with ENOSPC. The link gives it a .pbm name, so the
  // PBM path is tested as well as the PNG one.
  std::filesystem::create_symlink("/dev/full", dir.file("full.pbm"));
  struct Case {
    const char *what;
    std::string path;
    int width, height;
    std::string reason;
  };
  const Case cases[] = {
      {"missing directory", dir.file("no/shot.png"), 64, 64, "No such file or directory"},
      {"a directory", dir.path, 64, 64, "Is a directory"},
      {"width not a multiple of 32", dir.file("a.png"), 33, 2, "bad picture size 33x2"},
      {"zero height", dir.file("b.pbm"), 32, 0, "bad picture size 32x0"},
      {"negative width", dir.file("c.png"), -32, 5, "bad picture size -32x5"},
      {"a full device as PNG", "/dev/full", 64, 64, "No space left on device"},
      {"a full device as PBM", dir.file("full.pbm"), 64, 64, "No space left on device"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(screenshot_write(c.path, words.data(), c.width, c.height, SCREEN_COLORS, &error)) << c.what;
    EXPECT_EQ(error, "can't write " + c.path + ": " + c.reason) << c.what;
  }
  for (const char *name : {"a.png", "b.pbm", "c.png"})
    EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name << " made for a bad size";
  EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "a device is never removed";
  // Tests the link itself, which must survive the failed write, as exists() would follow it to the
  // device.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("full.pbm")));
}

// A file that can't be written to its end is removed rather than left half
// written; the child process runs under a file size limit.
TEST(ScreenshotErrors, HalfWrittenFileIsRemoved) {
  support::TempDir dir;
  support::Rng rng{5};
  // 1024 x 768 pixels, 98304 bytes of bits. Random data hardly compresses, so the PNG also goes
  // well past the 1000-byte limit.
  std::vector<uint32_t> words(32 * 768);
  for (uint32_t &w : words) w = rng.next();
  for (const char *name : {"big.png", "big.pbm"}) {
    std::string path = dir.file(name);
    // The limit and the ignored signal apply to a whole process, so they are set in a child and
    // leave the other tests alone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit limit = {1000, 1000};
      // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write fail with
      // EFBIG, which the writer can report.
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &limit);
      std::string error;
      bool ok = screenshot_write(path, words.data(), 1024, 768, SCREEN_COLORS, &error);
      // _exit skips destructors and exit handlers, so the child doesn't run the parent's cleanup;
      // its result travels in the exit status.
      _exit(!ok && error == "can't write " + path + ": File too large" ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": not refused with EFBIG";
    EXPECT_FALSE(std::filesystem::exists(path)) << name << " left behind";
  }
}

TEST(ScreenshotName, StampsLocalTimeAndSkipsTakenNames) {
  const char *old_tz = getenv("TZ");
  // Copied because setenv below may invalidate the pointer from getenv. After that old_tz only
  // tells whether TZ was set.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  support::TempDir dir;
  const std::time_t when = 1797967812;  // 2026-12-22 19:30:12 UTC
  std::string first = dir.file("risc-2026-12-22-193012.png");
  EXPECT_EQ(screenshot_name(when, dir.path), first);
  // Only the file's existence matters: it makes the name taken, so the next call adds -2, and then
  // -3.
  support::write_file(first, "x");
  EXPECT_EQ(screenshot_name(when, dir.path), dir.file("risc-2026-12-22-193012-2.png"));
  support::write_file(dir.file("risc-2026-12-22-193012-2.png"), "x");
  EXPECT_EQ(screenshot_name(when, dir.path), dir.file("risc-2026-12-22-193012-3.png"));
  EXPECT_EQ(screenshot_name(when + 1, dir.path), dir.file("risc-2026-12-22-193013.png"));
  EXPECT_EQ(screenshot_name(when + 1), "risc-2026-12-22-193013.png");
  // An unset TZ is removed again rather than set to an empty string, which would mean UTC instead
  // of the system's zone.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
