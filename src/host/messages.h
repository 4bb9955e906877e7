// What the emulator tells its user over the picture: short messages that go
// after a while, and states that stay while they last. Drawn by the front
// end above the guest's picture, never into its framebuffer or screenshots.
//
//     Messages messages;
//     messages.say("Screenshot saved risc-2025-06-01-142233.png", now_ms);  // about two seconds
//     messages.hold("paused", "Paused");                                    // until released
//     messages.release("paused");
//     if (messages.update(now_ms)) redraw(text_bitmap(messages.lines(), scale));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t MESSAGE_MS = 2000;

class Messages {
 public:
  // A message for ms milliseconds from now_ms; the newest is the last line.
  void say(std::string text, uint32_t now_ms, uint32_t ms = MESSAGE_MS);
  // A state shown until released; holding a key again changes its text.
  void hold(const std::string &key, std::string text);
  void release(const std::string &key);
  // Drops the messages whose time is up; true when the lines changed since
  // the last call (then the front end draws them again).
  bool update(uint32_t now_ms);
  // The states in the order they were first held, then the messages.
  std::vector<std::string> lines() const;
  // Off: nothing is shown, and update reports a change once.
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }

 private:
  struct Held {
    std::string key, text;
  };
  struct Said {
    std::string text;
    uint32_t until;
  };
  std::vector<Held> held_;
  std::vector<Said> said_;
  std::vector<std::string> shown_;
  bool enabled_ = true;
};

// The guest's speed as a multiple of its normal pace (instructions_per_frame
// every frame_ms), measured over about a second of frames.
class SpeedMeter {
 public:
  SpeedMeter(uint32_t instructions_per_frame, uint32_t frame_ms)
      : per_frame_(instructions_per_frame), frame_ms_(frame_ms) {}
  void add(uint32_t executed, uint32_t now_ms);
  // None until a second has been measured; start again with reset.
  double multiple() const { return multiple_; }
  void reset();
  // "Turbo", then "Turbo 3.2x" once measured.
  std::string turbo_text() const;

 private:
  uint32_t per_frame_, frame_ms_;
  uint64_t executed_ = 0;
  uint32_t since_ = 0;
  bool started_ = false;
  double multiple_ = 0;  // 0: not measured yet
};

// Lines of text as pixels: each glyph 8 x 16 times scale, light on a dark
// translucent box per line, in ARGB8888 with the box's alpha; width and
// height 0 for no lines.
struct TextBitmap {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // row by row, top first
};
TextBitmap text_bitmap(std::span<const std::string> lines, int scale);
// Whether the build has the font; without it nothing can be drawn.
bool have_message_font();
// The scale that keeps the text legible on an output of that height:
// glyphs about 1/40 of it, at least 1.
int message_scale(int output_height);
