/*
 * Keeps the lines of text shown over the picture, draws lines into a pixel buffer, and measures
 * how fast the guest runs. Held states and timed messages sit in two lists that lines joins;
 * update drops the expired ones and compares the outcome with what it last reported, so messages
 * go away only while it keeps being called. text_bitmap uses none of that state, just its
 * arguments and the built-in font.
 */
#include "messages.h"

#include <algorithm>
#include <cstdio>
#include <span>

#ifdef RISC_HOST_GLYPHS
extern const uint8_t host_glyph_rows[];
extern const unsigned host_glyph_bytes;
#endif

namespace {

constexpr int GLYPH_W = 8, GLYPH_H = 16, FIRST_CHAR = 32, GLYPHS = 96;
constexpr int PAD = 3;                  // around a line's text, in glyph pixels
constexpr uint32_t INK = 0xFFFFFFFF;    // opaque white
constexpr uint32_t PAPER = 0xC0202020;  // dark grey, three quarters opaque

// Empty means no font: none was built in, or its size is not the 96 x 16 = 1536 bytes that
// text_bitmap indexes.
std::span<const uint8_t> glyph_rows() {
#ifdef RISC_HOST_GLYPHS
  if (host_glyph_bytes == GLYPHS * GLYPH_H) return {host_glyph_rows, host_glyph_bytes};
#endif
  return {};
}

// Since the timer wraps, "until is past" is a signed difference.
bool past(uint32_t now, uint32_t until) { return static_cast<int32_t>(now - until) >= 0; }

}  // namespace

// The sum may wrap; past still orders it rightly while ms is below 2^31.
void Messages::say(std::string text, uint32_t now_ms, uint32_t ms) {
  said_.push_back({std::move(text), now_ms + ms});
}

void Messages::hold(const std::string &key, std::string text) {
  // A key already held keeps its place, so a new text does not reorder the lines.
  for (Held &h : held_) {
    if (h.key == key) {
      h.text = std::move(text);
      return;
    }
  }
  held_.push_back({key, std::move(text)});
}

void Messages::release(const std::string &key) {
  std::erase_if(held_, [&](const Held &h) { return h.key == key; });
}

bool Messages::update(uint32_t now_ms) {
  std::erase_if(said_, [&](const Said &s) { return past(now_ms, s.until); });
  std::vector<std::string> now = lines();
  if (now == shown_) return false;
  shown_ = std::move(now);
  return true;
}

std::vector<std::string> Messages::lines() const {
  std::vector<std::string> out;
  if (!enabled_) return out;
  for (const Held &h : held_) out.push_back(h.text);
  for (const Said &s : said_) out.push_back(s.text);
  return out;
}

// The lists are still kept while off, so states held meanwhile appear when it is turned on again.
void Messages::set_enabled(bool on) { enabled_ = on; }

bool have_message_font() { return !glyph_rows().empty(); }

// 40 x 16 is 640, so a height of 1080 gives 1 and 1440 gives 2.
int message_scale(int output_height) { return std::max(1, output_height / (40 * GLYPH_H)); }

TextBitmap text_bitmap(std::span<const std::string> lines, int scale) {
  TextBitmap bitmap;
  std::span<const uint8_t> font = glyph_rows();
  if (lines.empty() || font.empty() || scale < 1) return bitmap;
  size_t longest = 0;
  for (const std::string &line : lines) longest = std::max(longest, line.size());
  // A line is cut at 200 characters; no message is that long.
  longest = std::min<size_t>(longest, 200);
  const int line_h = GLYPH_H + 2 * PAD;
  // Ten characters at scale 2 make (80 + 6) x 2 = 172 pixels. Beside shorter lines the pixels stay
  // 0, fully clear.
  bitmap.width = (static_cast<int>(longest) * GLYPH_W + 2 * PAD) * scale;
  bitmap.height = static_cast<int>(lines.size()) * line_h * scale;
  bitmap.pixels.assign(static_cast<size_t>(bitmap.width) * bitmap.height, 0);
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string &line = lines[n];
    const int chars = static_cast<int>(std::min<size_t>(line.size(), 200));
    const int box_w = (chars * GLYPH_W + 2 * PAD) * scale;
    const int top = static_cast<int>(n) * line_h * scale;
    for (int y = 0; y < line_h * scale; y++) {
      std::fill_n(bitmap.pixels.begin() + static_cast<size_t>(top + y) * bitmap.width, box_w, PAPER);
    }
    for (int c = 0; c < chars; c++) {
      unsigned char ch = static_cast<unsigned char>(line[c]);
      // Codes 32 to 126 are glyphs 0 to 94, so "A" (65) is 33; any other byte gets the last glyph,
      // 95.
      const int glyph = ch >= FIRST_CHAR && ch < FIRST_CHAR + GLYPHS - 1 ? ch - FIRST_CHAR : GLYPHS - 1;
      for (int row = 0; row < GLYPH_H; row++) {
        const uint8_t bits = font[glyph * GLYPH_H + row];
        for (int col = 0; col < GLYPH_W; col++) {
          if (!(bits & (0x80 >> col))) continue;
          const int x0 = (PAD + c * GLYPH_W + col) * scale, y0 = top + (PAD + row) * scale;
          for (int dy = 0; dy < scale; dy++) {
            std::fill_n(bitmap.pixels.begin() + static_cast<size_t>(y0 + dy) * bitmap.width + x0, scale, INK);
          }
        }
      }
    }
  }
  return bitmap;
}

void SpeedMeter::add(uint32_t executed, uint32_t now_ms) {
  // The first call only starts the clock, since its instructions ran before since_.
  if (!started_) {
    started_ = true;
    since_ = now_ms;
    executed_ = 0;
    return;
  }
  executed_ += executed;
  const uint32_t elapsed = now_ms - since_;
  if (elapsed < 1000) return;
  // With 10000 instructions a frame of 10 ms, 3200000 in 1000 ms give 32000000 / 10000000 = 3.2.
  multiple_ = static_cast<double>(executed_) * frame_ms_ / (static_cast<double>(per_frame_) * elapsed);
  since_ = now_ms;
  executed_ = 0;
}

void SpeedMeter::reset() {
  started_ = false;
  multiple_ = 0;
}

std::string SpeedMeter::turbo_text() const {
  if (multiple_ <= 0) return "Turbo";
  char text[32];
  snprintf(text, sizeof text, "Turbo %.1fx", multiple_);
  return text;
}
