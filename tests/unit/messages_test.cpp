// On-screen messages: how long each stays, the states that last, the turbo
// speed, and the text drawn with the built-in font.
#include "messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Lines = std::vector<std::string>;

TEST(Messages, SaidMessagesGoAfterTheirTimeStatesStay) {
  Messages m;
  EXPECT_FALSE(m.update(0)) << "nothing to show, nothing changed";
  m.say("Screenshot saved a.png", 1000);
  m.hold("paused", "Paused");
  EXPECT_TRUE(m.update(1000));
  EXPECT_EQ(m.lines(), (Lines{"Paused", "Screenshot saved a.png"}));
  EXPECT_FALSE(m.update(2999));
  EXPECT_TRUE(m.update(3000)) << "gone after two seconds";
  EXPECT_EQ(m.lines(), Lines{"Paused"});
  m.hold("turbo", "Turbo");
  m.hold("paused", "Paused (monitor)");
  EXPECT_TRUE(m.update(3016));
  EXPECT_EQ(m.lines(), (Lines{"Paused (monitor)", "Turbo"}))
      << "a state keeps its place when its text changes";
  m.release("paused");
  m.release("no such state");
  EXPECT_TRUE(m.update(3032));
  EXPECT_EQ(m.lines(), Lines{"Turbo"});
}

TEST(Messages, TimesAcrossTheWrapOfTheClock) {
  Messages m;
  m.say("Snapshot saved disk.img.1.state", 0xFFFFFF00u);
  EXPECT_TRUE(m.update(0xFFFFFF00u));
  EXPECT_FALSE(m.update(0x00000100u)) << "512 ms later, past the wrap";
  EXPECT_TRUE(m.update(0x00000800u));
  EXPECT_EQ(m.lines(), Lines{});
}

TEST(Messages, TurnedOffShowsNothing) {
  Messages m;
  m.hold("paused", "Paused");
  EXPECT_TRUE(m.update(0));
  m.set_enabled(false);
  m.say("Screenshot saved a.png", 0);
  EXPECT_TRUE(m.update(0)) << "the lines shown before are taken away";
  EXPECT_EQ(m.lines(), Lines{});
  EXPECT_FALSE(m.update(16));
}

TEST(SpeedMeter, TheMultipleOfTheNormalPace) {
  SpeedMeter speed(1000, 16);
  EXPECT_EQ(speed.turbo_text(), "Turbo");
  uint32_t now = 0;
  speed.add(0, now);  // the first frame only starts the count
  for (int i = 0; i < 62; i++) speed.add(3000, now += 16);
  EXPECT_EQ(speed.turbo_text(), "Turbo") << "not a second yet";
  speed.add(3000, now += 16);  // 1008 ms: 63 frames of three budgets each
  EXPECT_DOUBLE_EQ(speed.multiple(), 3.0);
  EXPECT_EQ(speed.turbo_text(), "Turbo 3.0x");
  speed.reset();
  EXPECT_EQ(speed.turbo_text(), "Turbo");
}

// Glyphs from the built-in console font, each 8 x 16 at scale 1, white on
// a translucent box that is as wide as its own line.
TEST(TextBitmap, LinesOfGlyphsOnTheirBoxes) {
  if (!have_message_font()) GTEST_SKIP() << "built without the console font";
  EXPECT_EQ(text_bitmap(Lines{}, 1).width, 0);
  const Lines lines = {"Paused", "Screenshot saved a.png"};
  TextBitmap one = text_bitmap(lines, 1);
  TextBitmap two = text_bitmap(lines, 2);
  EXPECT_EQ(two.width, 2 * one.width);
  EXPECT_EQ(two.height, 2 * one.height);
  ASSERT_EQ(one.pixels.size(), static_cast<size_t>(one.width) * one.height);
  const int line_h = one.height / 2;
  EXPECT_GE(one.width, 22 * 8);
  EXPECT_GE(line_h, 16);
  auto at = [&](const TextBitmap &b, int x, int y) { return b.pixels[static_cast<size_t>(y) * b.width + x]; };
  int ink = 0, clear = 0;
  for (int y = 0; y < one.height; y++) {
    for (int x = 0; x < one.width; x++) {
      const uint32_t p = at(one, x, y);
      EXPECT_TRUE(p == 0 || p == 0xFFFFFFFFu || (p >> 24) > 0x80) << x << "," << y;
      ink += p == 0xFFFFFFFFu;
      clear += p == 0;
      EXPECT_EQ(at(two, 2 * x + 1, 2 * y + 1), p) << "scale 2 doubles each pixel";
    }
  }
  EXPECT_GT(ink, 100);
  EXPECT_GT(clear, 0) << "the short line's box ends where its text does";
  EXPECT_EQ(at(one, one.width - 1, 0), 0u);
  EXPECT_NE(at(one, one.width - 1, line_h), 0u);
  // A character the font has no glyph for gets the replacement glyph, not nothing.
  TextBitmap odd = text_bitmap(Lines{"\x01"}, 1), space = text_bitmap(Lines{" "}, 1);
  EXPECT_NE(odd.pixels, space.pixels);
  EXPECT_EQ(message_scale(768), 1);
  EXPECT_EQ(message_scale(1536), 2);
  EXPECT_EQ(message_scale(0), 1);
}
