// The front end's parts that need no running guest: the display fit, the
// texture upload, the key bindings and the event dispatch.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file-drop.h"
#include "risc.h"
#include "sdl-main-display.h"
#include "sdl-main-input.h"
#include "sdl-main-title.h"
#include "sdl-renderer.h"
#include "sdl-sharp.h"
#include "test-support.h"

namespace {

// Windows, renderers and the display query below need SDL's video part, so it is started once
// before the first test and stopped after the last.
class SdlVideo : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override { SDL_Quit(); }
};
// Registration happens during static initialisation, ahead of the test run. GoogleTest takes the
// object over and deletes it.
const auto *const sdl_video = ::testing::AddGlobalTestEnvironment(new SdlVideo);

TEST(WindowSize, ZoomedSidesStayWithinLimits) {
  // The product is cut to a whole number, so 1000 x 1.0009 = 1000.9 gives 1000, and is then held
  // between 1 and 16384. An infinite zoom, or a product that overflows such as 2048 x 1e308, lands
  // on the upper limit; NaN lands on the lower one.
  struct Case {
    int pixels;
    double zoom;
    int side;
  } cases[] = {
      {1024, 1.5, 1536}, {768, 1.5, 1152},  {1024, 2, 2048},         {1000, 1.0009, 1000},
      {1024, 16, 16384}, {1024, 17, 16384}, {1024, INFINITY, 16384}, {2048, 1e308, 16384},
      {32, 1e-300, 1},   {32, NAN, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(window_side(c.pixels, c.zoom), c.side) << c.pixels << " x " << c.zoom;
  }
}

TEST(WindowSize, AutomaticZoomNeedsTwiceTheFramebuffer) {
  const SDL_Rect fb = {0, 0, 1024, 768};
  // Both sides must hold twice the framebuffer, and an exact fit counts: 2048 x 1536 gives 2,
  // while 2047 x 1536 and 4000 x 1535 each miss by one pixel and give 1.
  struct Case {
    SDL_Rect bounds;
    double zoom;
  } cases[] = {
      {{0, 0, 2560, 1600}, 2}, {{0, 0, 1920, 1080}, 1}, {{0, 0, 2048, 1536}, 2},
      {{0, 0, 2047, 1536}, 1}, {{0, 0, 4000, 1535}, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(auto_zoom(&c.bounds, fb), c.zoom) << c.bounds.w << "x" << c.bounds.h;
  }
  // Unknown bounds fall back to a zoom of 1.
  EXPECT_EQ(auto_zoom(nullptr, fb), 1);
}

// A window is never larger than the usable area of its display; its aspect stays.
TEST(WindowSize, TheZoomFitsTheDisplay) {
  // The tighter side decides: in 1280 x 1024 a 1024 x 768 picture could grow by 1.25 in width and
  // 1.33 in height, so 1.25 is the limit. A requested zoom below the limit is kept, which means
  // the fit only ever reduces it.
  struct Case {
    SDL_Rect fb;
    double zoom;
    std::optional<SDL_Rect> usable;
    double want;
  } cases[] = {
      {{0, 0, 2048, 2048}, 8, SDL_Rect{0, 0, 1280, 1024}, 0.5},
      {{0, 0, 1024, 768}, 1.5, SDL_Rect{0, 0, 1280, 1024}, 1.25},
      {{0, 0, 1024, 768}, 1, SDL_Rect{0, 0, 1280, 1024}, 1},             // fits: unchanged
      {{0, 0, 1024, 768}, 2, SDL_Rect{0, 0, 2560, 1500}, 1500.0 / 768},  // a panel takes some height
      {{0, 0, 1024, 768}, INFINITY, SDL_Rect{0, 0, 1280, 1024}, 1.25},
      {{0, 0, 1024, 768}, 8, std::nullopt, 8},          // unknown display: unchanged
      {{0, 0, 1024, 768}, 8, SDL_Rect{0, 0, 0, 0}, 8},  // nor an empty one
  };
  for (const Case &c : cases) {
    // The pointer is null when the display is unknown; fitting_zoom then returns the requested
    // zoom.
    const SDL_Rect *usable = c.usable ? &*c.usable : nullptr;
    EXPECT_DOUBLE_EQ(fitting_zoom(c.zoom, c.fb, usable), c.want)
        << c.fb.w << "x" << c.fb.h << " x " << c.zoom
        << (usable ? " on " + std::to_string(usable->w) + "x" + std::to_string(usable->h) : "");
  }
}

// Displays for best_display_of; h 0 stands for a display whose bounds can't be read.
std::vector<SDL_Rect> displays;
// Passed as the callback of best_display_of, it has no parameter for the list and reads it from
// the variable above. at() throws on an index outside the list, so asking for a display beyond the
// given count fails the test.
bool display_bounds(int i, SDL_Rect *r) {
  *r = displays.at(i);
  return r->h != 0;
}

TEST(WindowSize, BestDisplayForFullScreen) {
  // An exact match of both sides wins wherever it stands. Failing that, the height must equal 768
  // and the width be at least 1024: of 1280, 1600 and 800 the second is the last to qualify. With
  // no candidate, or no display, the answer is 0.
  struct Case {
    std::vector<SDL_Rect> displays;
    int best;
  } cases[] = {
      {{{0, 0, 1920, 1080}, {0, 0, 1024, 768}}, 1},
      {{{0, 0, 1920, 1200}}, 0},
      {{{0, 0, 1280, 768}, {0, 0, 1024, 768}, {0, 0, 1024, 768}}, 1},  // first exact match wins
      {{{0, 0, 1280, 768}, {0, 0, 1600, 768}, {0, 0, 800, 768}}, 1},   // else the last wide enough
      {{{0, 0, 1920, 1080}, {0, 0, 1024, 0}}, 0},                      // unreadable bounds are skipped
      {{}, 0},
  };
  const SDL_Rect fb = {0, 0, 1024, 768};
  for (const Case &c : cases) {
    // The callback reads this list, so it has to be filled before the call.
    displays = c.displays;
    EXPECT_EQ(best_display_of(static_cast<int>(displays.size()), fb, display_bounds), c.best)
        << displays.size() << " displays";
  }
  EXPECT_EQ(best_display(fb), 0);  // the dummy driver has one display
}

TEST(FrameLoop, DelayFillsTheFrame) {
  // The delay is 16 minus the time spent, and it goes negative when the frame ran over: 30 ms
  // spent gives -14. The tick counter may wrap within a frame; from 0xFFFFFFF0 to 2 the unsigned
  // difference is still 18, hence -2.
  struct Case {
    uint32_t start, end;
    int32_t delay;
  } cases[] = {
      {1000, 1005, 11},
      {1000, 1016, 0},
      {1000, 1030, -14},
      {0xFFFFFFF0, 0x00000002, -2},
      {0xFFFFFFFA, 0xFFFFFFFB, 15},
  };
  for (const Case &c : cases)
    EXPECT_EQ(frame_delay(c.start, c.end, 16), c.delay) << c.start << " to " << c.end;
}

// ---------------------------------------------------------------------------
// Display fit

TEST(ScaleDisplay, FitsAndCentres) {
  // The scale is the smaller of the two side ratios. For 1920 x 1080 these are 1.875 and 1.40625,
  // so the picture is 1440 wide and starts at (1920 - 1440) / 2 = 240. In the 992 x 700 case the
  // odd rest is cut: (1000 - 707) / 2 = 146.5 gives 146. A window with an empty side gives scale 0
  // and an empty rectangle, still centred.
  struct Case {
    int fb_w, fb_h, win_w, win_h;
    double scale;
    SDL_Rect rect;
  } cases[] = {
      {1024, 768, 1920, 1080, 1.40625, {240, 0, 1440, 1080}},
      {1024, 768, 1024, 1024, 1.0, {0, 128, 1024, 768}},
      {1024, 768, 1280, 1024, 1.25, {0, 32, 1280, 960}},
      {1024, 768, 2048, 1536, 2.0, {0, 0, 2048, 1536}},
      {1024, 768, 1024, 768, 1.0, {0, 0, 1024, 768}},
      {992, 700, 1001, 1000, 1001.0 / 992, {0, 146, 1001, 707}},  // rounded up: 706.35 gives 707
      {1024, 768, 0, 0, 0.0, {0, 0, 0, 0}},
      {1024, 768, 500, 0, 0.0, {250, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.fb_w) + "x" + std::to_string(c.fb_h) + " in " + std::to_string(c.win_w) +
                 "x" + std::to_string(c.win_h));
    // None of the expected values is -1, so a field that the function leaves unset shows up.
    SDL_Rect got = {-1, -1, -1, -1};
    EXPECT_DOUBLE_EQ(fit_display(c.win_w, c.win_h, {0, 0, c.fb_w, c.fb_h}, &got), c.scale);
    EXPECT_EQ(got.x, c.rect.x);
    EXPECT_EQ(got.y, c.rect.y);
    EXPECT_EQ(got.w, c.rect.w);
    EXPECT_EQ(got.h, c.rect.h);
  }
}

TEST(ScaleDisplay, ReadsTheWindowSize) {
  SDL_Window *window = SDL_CreateWindow("t", 0, 0, 1280, 1024, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_Rect rect;
  // 1280 / 1024 = 1.25 is the smaller ratio; the picture is then 960 high and leaves (1024 - 960)
  // / 2 = 32 above it.
  EXPECT_EQ(scale_display(window, {0, 0, 1024, 768}, &rect), 1.25);
  EXPECT_EQ(rect.y, 32);
  EXPECT_EQ(rect.h, 960);
  SDL_DestroyWindow(window);
}

// Whole multiples only: the largest that fits, centred; the fitted scale
// when the output is smaller than the framebuffer.
TEST(ScaleDisplay, IntegerScaleTakesTheLargestWholeMultiple) {
  // With the flag set, the fitted scale is cut down to a whole number: 3839 x 2160 would allow
  // 2.8125, so 2 is used and x is (3839 - 2048) / 2 = 895, the half dropped. At 800 x 600 the
  // fitted scale is below 1, where cutting would leave nothing, so 0.78125 stays.
  struct Case {
    int fb_w, fb_h, out_w, out_h;
    bool integer;
    double scale;
    SDL_Rect rect;
  } cases[] = {
      {1024, 768, 1536, 1152, false, 1.5, {0, 0, 1536, 1152}},
      {1024, 768, 1536, 1152, true, 1.0, {256, 192, 1024, 768}},
      {1024, 768, 1920, 1080, true, 1.0, {448, 156, 1024, 768}},
      {1024, 768, 2048, 1536, true, 2.0, {0, 0, 2048, 1536}},
      {1024, 768, 3839, 2160, true, 2.0, {895, 312, 2048, 1536}},
      {1024, 768, 3840, 2400, true, 3.0, {384, 48, 3072, 2304}},
      {512, 512, 1000, 1600, true, 1.0, {244, 544, 512, 512}},
      {1024, 768, 800, 600, true, 0.78125, {0, 0, 800, 600}},
      {1024, 768, 0, 0, true, 0.0, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.fb_w) + "x" + std::to_string(c.fb_h) + " in " + std::to_string(c.out_w) +
                 "x" + std::to_string(c.out_h) + (c.integer ? " integer" : ""));
    SDL_Rect got = {-1, -1, -1, -1};
    EXPECT_DOUBLE_EQ(place_picture(c.out_w, c.out_h, {0, 0, c.fb_w, c.fb_h}, c.integer, &got), c.scale);
    EXPECT_EQ(got.x, c.rect.x);
    EXPECT_EQ(got.y, c.rect.y);
    EXPECT_EQ(got.w, c.rect.w);
    EXPECT_EQ(got.h, c.rect.h);
  }
}

// ---------------------------------------------------------------------------
// Texture upload, on the software renderer

class Texture : public ::testing::Test {
 protected:
  void make(int w, int h) {
    risc_rect = {0, 0, w, h};
    // 1024 x 768 is used as the machine comes from risc_new; another size has to be configured
    // first.
    if (w != 1024 || h != 768) risc_configure_memory(risc, 1, w, h);
    window = SDL_CreateWindow("t", 0, 0, w, h, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    ASSERT_NE(texture, nullptr) << SDL_GetError();
    // Read after the configuring, so that store() works with the address that belongs to the size
    // in use.
    fb_start = risc_get_display_start(risc);
  }
  void SetUp() override { risc = risc_new(); }
  void TearDown() override {
    // make() may have stopped half way, hence the null checks. The order is the reverse of
    // creation: destroying a renderer also frees its textures, so the texture has to go first.
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    risc_free(risc);
  }

  // Stores through the machine, so that the word is recorded as damage.
  void store(int line, int col, uint32_t value) {
    risc_store_word(risc, fb_start + 4 * (line * (risc_rect.w / 32) + col), value);
  }

  // The texture as drawn 1:1, top row first, without the alpha byte.
  std::vector<uint32_t> picture() {
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    std::vector<uint32_t> px(risc_rect.w * risc_rect.h);
    EXPECT_EQ(SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), risc_rect.w * 4),
              0)
        << SDL_GetError();
    // The alpha read back is the renderer's affair, while the converted colours have none;
    // clearing it lets pixels compare directly with WHITE and BLACK.
    for (uint32_t &p : px) p &= 0xFFFFFF;
    return px;
  }
  // Row 0 of the picture is the top, so framebuffer line n is found at y = height - 1 - n.
  uint32_t at(const std::vector<uint32_t> &px, int x, int y) { return px[y * risc_rect.w + x]; }

  RISC *risc = nullptr;
  SDL_Window *window = nullptr;
  SDL_Renderer *renderer = nullptr;
  SDL_Texture *texture = nullptr;
  SDL_Rect risc_rect;
  uint32_t fb_start = 0;
};

TEST_F(Texture, FirstUpdateFillsEverythingBlack) {
  make(1024, 768);
  SDL_Rect all = {0, 0, 1024, 768};
  // The texture is painted white beforehand, so a black pixel can only come from the update. It
  // also shows that a new machine reports its whole framebuffer as damaged, although nothing has
  // been stored yet.
  std::vector<uint32_t> white(1024 * 768, WHITE);
  SDL_UpdateTexture(texture, &all, white.data(), 1024 * 4);
  update_texture(risc, texture, risc_rect);
  std::vector<uint32_t> px = picture();
  for (size_t i = 0; i < px.size(); i++) ASSERT_EQ(px[i], BLACK) << "pixel " << i % 1024 << "," << i / 1024;
}

TEST_F(Texture, BitsLandFlippedWithBitZeroLeftmost) {
  make(1024, 768);
  // Uses up the damage a new machine starts with, leaving the second update to depend on the three
  // stores.
  update_texture(risc, texture, risc_rect);
  store(0, 0, 0x00000001);     // bottom row, leftmost pixel
  store(767, 31, 0x80000000);  // top row, rightmost pixel
  store(100, 3, 0x00010000);   // pixel 3 * 32 + 16 of the 101st row from the bottom
  update_texture(risc, texture, risc_rect);
  std::vector<uint32_t> px = picture();
  struct Pixel {
    int x, y;
    uint32_t colour;
  } expect[] = {
      {0, 767, WHITE},   {1, 767, BLACK},   {31, 767, BLACK},  {0, 766, BLACK},    {0, 0, BLACK},
      {1023, 0, WHITE},  {1022, 0, BLACK},  {1023, 1, BLACK},  {1023, 767, BLACK}, {112, 667, WHITE},
      {111, 667, BLACK}, {113, 667, BLACK}, {112, 100, BLACK},
  };
  for (const Pixel &p : expect) EXPECT_EQ(at(px, p.x, p.y), p.colour) << "at " << p.x << "," << p.y;
}

TEST_F(Texture, UploadsOnlyTheDamage) {
  make(1024, 768);
  update_texture(risc, texture, risc_rect);
  // Written behind the machine's back: no damage, so never shown.
  risc_get_framebuffer_ptr(risc)[5 * 32 + 7] = 0xFFFFFFFF;
  store(20, 1, 0xFFFFFFFF);
  update_texture(risc, texture, risc_rect);
  std::vector<uint32_t> px = picture();
  EXPECT_EQ(at(px, 7 * 32, 767 - 5), BLACK);
  EXPECT_EQ(at(px, 32, 767 - 20), WHITE);

  // Without damage the texture is left alone, whatever it holds.
  SDL_Rect all = {0, 0, 1024, 768};
  // The previous update took the damage with it, so the next one has nothing to upload. White at
  // 500,500, where the framebuffer holds zeros, proves that the texture was not touched.
  std::vector<uint32_t> white(1024 * 768, WHITE);
  SDL_UpdateTexture(texture, &all, white.data(), 1024 * 4);
  update_texture(risc, texture, risc_rect);
  px = picture();
  EXPECT_EQ(at(px, 500, 500), WHITE);
  EXPECT_EQ(at(px, 7 * 32, 767 - 5), WHITE);
}

TEST_F(Texture, DamageRectangleRowsAndPitch) {
  make(1024, 768);
  // Reading the damage also clears it. This call discards the initial full rectangle, so that the
  // next read covers just the two stores.
  risc_get_framebuffer_damage(risc);
  store(10, 2, 0x00000003);
  store(20, 5, 0xC0000000);
  Damage d = risc_get_framebuffer_damage(risc);
  std::vector<uint32_t> out(128 * 11 + 1, 0xDEADBEEF);
  SDL_Rect r = convert_damage(risc_get_framebuffer_ptr(risc), risc_rect, d, out.data());
  EXPECT_EQ(r.x, 64);
  EXPECT_EQ(r.y, 747);
  EXPECT_EQ(r.w, 128);
  EXPECT_EQ(r.h, 11);
  // First staging row is line 20: word 5 (its fourth word) ends in two white pixels.
  EXPECT_EQ(out[3 * 32 + 30], WHITE);
  EXPECT_EQ(out[3 * 32 + 29], BLACK);
  EXPECT_EQ(out[0], BLACK);
  // Last row is line 10: word 2 (its first word) starts with two white pixels.
  EXPECT_EQ(out[10 * 128 + 0], WHITE);
  EXPECT_EQ(out[10 * 128 + 1], WHITE);
  EXPECT_EQ(out[10 * 128 + 2], BLACK);
  EXPECT_EQ(out[128 * 11], 0xDEADBEEF) << "wrote past the rectangle";

  // The same through a texture: the rows land at the same place.
  update_texture(risc, texture, risc_rect);
  // Stored again because the damage of the first stores was already taken by the call above. The
  // pixels checked below lie inside this rectangle; the rest of the texture has not been filled in
  // this test.
  store(10, 2, 0x00000003);
  store(20, 5, 0xC0000000);
  update_texture(risc, texture, risc_rect);
  std::vector<uint32_t> px = picture();
  EXPECT_EQ(at(px, 5 * 32 + 31, 747), WHITE);
  EXPECT_EQ(at(px, 64, 757), WHITE);
  EXPECT_EQ(at(px, 65, 757), WHITE);
  EXPECT_EQ(at(px, 66, 757), BLACK);
}

TEST_F(Texture, NarrowFramebufferUsesItsOwnLineLength) {
  make(96, 40);
  update_texture(risc, texture, risc_rect);
  // A line of 96 pixels has three words, so this is word 39 * 3 + 2 = 119 of the framebuffer. Bit
  // 0 appears at x = 64 and bit 31 at x = 95; a fixed line of 32 words would put them elsewhere.
  store(39, 2, 0x80000001);  // top row, third word
  store(0, 1, 0xFFFFFFFF);   // bottom row, middle word
  update_texture(risc, texture, risc_rect);
  std::vector<uint32_t> px = picture();
  EXPECT_EQ(at(px, 64, 0), WHITE);
  EXPECT_EQ(at(px, 95, 0), WHITE);
  EXPECT_EQ(at(px, 65, 0), BLACK);
  EXPECT_EQ(at(px, 63, 0), BLACK);
  EXPECT_EQ(at(px, 31, 39), BLACK);
  EXPECT_EQ(at(px, 32, 39), WHITE);
  EXPECT_EQ(at(px, 63, 39), WHITE);
  EXPECT_EQ(at(px, 64, 39), BLACK);
}

// --colors: the conversion draws in the pair it was given, its alpha byte dropped.
TEST(TextureConversion, DrawsInTheChosenColours) {
  // Binary 101: pixels 0 and 2 are set and take the second colour of the pair, pixel 1 and the
  // rest take the first. The damage of four zeros stands for one word on one line, since its ends
  // are included.
  const uint32_t fb[1] = {0x00000005};
  uint32_t out[32];
  set_picture_colors(ScreenColors{0xFF112233, 0x00ABCDEF});
  convert_damage(fb, {0, 0, 32, 1}, {0, 0, 0, 0}, out);
  // The pair is kept between calls and shared with the other tests, so the usual one is put back
  // at once. The second conversion confirms that it is in force.
  set_picture_colors(SCREEN_COLORS);
  EXPECT_EQ(out[0], 0x00ABCDEFu);
  EXPECT_EQ(out[1], 0x00112233u);
  EXPECT_EQ(out[2], 0x00ABCDEFu);
  EXPECT_EQ(out[31], 0x00112233u);
  convert_damage(fb, {0, 0, 32, 1}, {0, 0, 0, 0}, out);
  EXPECT_EQ(out[0], WHITE);
  EXPECT_EQ(out[1], BLACK);
}

TEST(TextureConversion, LargestFramebufferFillsTheStagingBuffer) {
  // One bit a pixel makes 2048 * 2048 / 32 = 131072 words. The last word belongs to the top line
  // and its bit 31 ends the first output row, at index 2047; the first word belongs to the bottom
  // line and opens the last row, at 2047 * 2048. Together they show that the output is filled from
  // end to end and no further.
  std::vector<uint32_t> fb(2048 * 2048 / 32, 0);
  fb.back() = 0x80000000;  // top line in memory, rightmost pixel
  fb.front() = 1;          // first line, leftmost pixel
  std::vector<uint32_t> pixel_buf(2048 * 2048);
  // The damage names first and last word, then first and last line, ends included, so 0 to 63 and
  // 0 to 2047 cover the whole framebuffer.
  SDL_Rect r = convert_damage(fb.data(), {0, 0, 2048, 2048}, {0, 63, 0, 2047}, pixel_buf.data());
  EXPECT_EQ(r.w * r.h, static_cast<int>(pixel_buf.size()));
  EXPECT_EQ(pixel_buf[2047], WHITE);
  EXPECT_EQ(pixel_buf[2046], BLACK);
  EXPECT_EQ(pixel_buf[2047 * 2048], WHITE);
  EXPECT_EQ(pixel_buf.back(), BLACK);
}

// ---------------------------------------------------------------------------
// Key bindings

SDL_KeyboardEvent key(Uint8 state, SDL_Keycode sym, Uint16 mod,
                      SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN) {
  // Zeroed, so repeat is 0 and the event counts as a fresh press; tests of a held key set it
  // themselves.
  SDL_KeyboardEvent e{};
  e.type = state == SDL_PRESSED ? SDL_KEYDOWN : SDL_KEYUP;
  e.state = state;
  e.keysym.sym = sym;
  e.keysym.mod = mod;
  e.keysym.scancode = scancode;
  return e;
}

TEST(KeyBindings, LookupTable) {
  // Bindings go by scancode, since the table passes no key symbol. Modifiers that a binding does
  // not name may be held as well, such as Num Lock with F12. Where two could apply, Shift wins
  // over Ctrl: Ctrl+Shift+Pause saves and Ctrl+Pause loads. Releases map to plain guest input,
  // except for left Alt, whose release has to let the faked button go.
  struct Case {
    const char *what;
    Uint8 state;
    SDL_Scancode scancode;
    Uint16 mod;
    Action action;
  } cases[] = {
      {"Alt+F4", SDL_PRESSED, SDL_SCANCODE_F4, KMOD_LALT, ACTION_QUIT},
      {"AltGr+F4", SDL_PRESSED, SDL_SCANCODE_F4, KMOD_RALT, ACTION_QUIT},
      {"Shift+Alt+F4", SDL_PRESSED, SDL_SCANCODE_F4, KMOD_LSHIFT | KMOD_LALT, ACTION_QUIT},
      {"Alt+F4 up", SDL_RELEASED, SDL_SCANCODE_F4, KMOD_LALT, ACTION_VARNEL_INPUT},
      {"F4", SDL_PRESSED, SDL_SCANCODE_F4, KMOD_NONE, ACTION_VARNEL_INPUT},
      {"Ctrl+F4", SDL_PRESSED, SDL_SCANCODE_F4, KMOD_LCTRL, ACTION_VARNEL_INPUT},
      {"F12", SDL_PRESSED, SDL_SCANCODE_F12, KMOD_NONE, ACTION_RESET},
      {"Ctrl+Num+F12", SDL_PRESSED, SDL_SCANCODE_F12, KMOD_RCTRL | KMOD_NUM, ACTION_RESET},
      {"F12 up", SDL_RELEASED, SDL_SCANCODE_F12, KMOD_NONE, ACTION_VARNEL_INPUT},
      {"LCtrl+LShift+Delete", SDL_PRESSED, SDL_SCANCODE_DELETE, KMOD_LCTRL | KMOD_LSHIFT, ACTION_RESET},
      {"LCtrl+RShift+Delete", SDL_PRESSED, SDL_SCANCODE_DELETE, KMOD_LCTRL | KMOD_RSHIFT, ACTION_RESET},
      {"RCtrl+LShift+Delete", SDL_PRESSED, SDL_SCANCODE_DELETE, KMOD_RCTRL | KMOD_LSHIFT, ACTION_RESET},
      {"RCtrl+RShift+Delete", SDL_PRESSED, SDL_SCANCODE_DELETE, KMOD_RCTRL | KMOD_RSHIFT, ACTION_RESET},
      {"Ctrl+Delete", SDL_PRESSED, SDL_SCANCODE_DELETE, KMOD_LCTRL, ACTION_VARNEL_INPUT},
      {"Shift+Delete", SDL_PRESSED, SDL_SCANCODE_DELETE, KMOD_LSHIFT, ACTION_VARNEL_INPUT},
      {"F11", SDL_PRESSED, SDL_SCANCODE_F11, KMOD_NONE, ACTION_TOGGLE_FULLSCREEN},
      {"Alt+Return", SDL_PRESSED, SDL_SCANCODE_RETURN, KMOD_LALT, ACTION_TOGGLE_FULLSCREEN},
      {"Alt+Return up", SDL_RELEASED, SDL_SCANCODE_RETURN, KMOD_LALT, ACTION_VARNEL_INPUT},
      {"Return", SDL_PRESSED, SDL_SCANCODE_RETURN, KMOD_NONE, ACTION_VARNEL_INPUT},
      {"GUI+Shift+F", SDL_PRESSED, SDL_SCANCODE_F, KMOD_RGUI | KMOD_LSHIFT, ACTION_TOGGLE_FULLSCREEN},
      {"Shift+F", SDL_PRESSED, SDL_SCANCODE_F, KMOD_LSHIFT, ACTION_VARNEL_INPUT},
      {"GUI+F", SDL_PRESSED, SDL_SCANCODE_F, KMOD_LGUI, ACTION_VARNEL_INPUT},
      {"left Alt", SDL_PRESSED, SDL_SCANCODE_LALT, KMOD_LALT, ACTION_FAKE_MOUSE2},
      {"left Alt up", SDL_RELEASED, SDL_SCANCODE_LALT, KMOD_NONE, ACTION_FAKE_MOUSE2},
      {"right Alt", SDL_PRESSED, SDL_SCANCODE_RALT, KMOD_RALT, ACTION_VARNEL_INPUT},
      {"a", SDL_PRESSED, SDL_SCANCODE_A, KMOD_NONE, ACTION_VARNEL_INPUT},
      {"Pause", SDL_PRESSED, SDL_SCANCODE_PAUSE, KMOD_NONE, ACTION_PAUSE},
      {"Ctrl+Pause", SDL_PRESSED, SDL_SCANCODE_PAUSE, KMOD_LCTRL, ACTION_LOAD_STATE},
      {"Ctrl+Alt+Pause", SDL_PRESSED, SDL_SCANCODE_PAUSE, KMOD_LCTRL | KMOD_RALT, ACTION_LOAD_STATE},
      {"Shift+Pause", SDL_PRESSED, SDL_SCANCODE_PAUSE, KMOD_LSHIFT, ACTION_SAVE_STATE},
      {"Ctrl+RShift+Pause", SDL_PRESSED, SDL_SCANCODE_PAUSE, KMOD_LCTRL | KMOD_RSHIFT, ACTION_SAVE_STATE},
      {"Pause up", SDL_RELEASED, SDL_SCANCODE_PAUSE, KMOD_NONE, ACTION_VARNEL_INPUT},
      {"Print Screen", SDL_PRESSED, SDL_SCANCODE_PRINTSCREEN, KMOD_NONE, ACTION_SCREENSHOT},
      {"Print Screen up", SDL_RELEASED, SDL_SCANCODE_PRINTSCREEN, KMOD_NONE, ACTION_VARNEL_INPUT},
      {"Scroll Lock", SDL_PRESSED, SDL_SCANCODE_SCROLLLOCK, KMOD_NONE, ACTION_TOGGLE_TURBO},
      {"Ctrl+Scroll Lock", SDL_PRESSED, SDL_SCANCODE_SCROLLLOCK, KMOD_LCTRL, ACTION_TOGGLE_TURBO},
  };
  for (const Case &c : cases)
    EXPECT_EQ(map_keyboard_event(key(c.state, SDLK_UNKNOWN, c.mod, c.scancode)), c.action) << c.what;
}

// ---------------------------------------------------------------------------
// Mouse mapping

TEST(MouseMapping, WindowToGuestPositions) {
  const SDL_Rect fb = {0, 0, 1024, 768};
  const SDL_Rect wide = {240, 0, 1440, 1080};
  // The offset from the picture is divided by the scale, rounded, clamped to the framebuffer and
  // flipped in y: 500 / 1.40625 = 355.6 rounds to 356, and 767 - 356 = 411. Being outside is
  // decided after rounding and before clamping. With an empty picture the scale is 0: 5 / 0 is
  // infinite and clamps to the far edge, while 0 / 0 ends at 0; both count as outside.
  struct Case {
    int ex, ey;
    SDL_Rect display_rect;
    double scale;
    MousePosition pos;
  } cases[] = {
      {240, 0, wide, 1.40625, {0, 767, false}},
      {1679, 1079, wide, 1.40625, {1023, 0, false}},
      {100, 500, wide, 1.40625, {0, 411, true}},
      {1700, 500, wide, 1.40625, {1023, 411, true}},
      {960, -3, wide, 1.40625, {512, 767, true}},
      {960, 1085, wide, 1.40625, {512, 0, true}},
      {99, 0, {100, 0, 2048, 1536}, 2.0, {0, 767, true}},    // -0.5 rounds to -1: outside
      {99, 0, {100, 0, 4096, 3072}, 4.0, {0, 767, false}},   // -0.25 rounds to 0: inside
      {101, 3, {100, 0, 2048, 1536}, 2.0, {1, 765, false}},  // 0.5 and 1.5 round up
      {INT_MIN, INT_MAX, wide, 1.40625, {0, 0, true}},
      {5, 5, {0, 0, 0, 0}, 0.0, {1023, 0, true}},
      {0, 0, {0, 0, 0, 0}, 0.0, {0, 767, true}},
  };
  for (const Case &c : cases) {
    MousePosition p = map_mouse_position(c.ex, c.ey, c.display_rect, c.scale, fb);
    EXPECT_EQ(p.x, c.pos.x) << c.ex << "," << c.ey;
    EXPECT_EQ(p.y, c.pos.y) << c.ex << "," << c.ey;
    EXPECT_EQ(p.offscreen, c.pos.offscreen) << c.ex << "," << c.ey;
  }
  // Output pixels between window coordinates, as on a screen of two pixels a point.
  MousePosition p = map_mouse_position(99.5, 0.5, {100, 0, 2048, 1536}, 2.0, fb);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 767);
  EXPECT_FALSE(p.offscreen) << "-0.25 rounds to 0";
}

// ---------------------------------------------------------------------------
// Event dispatch on a machine

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    risc = risc_new();
    window = SDL_CreateWindow("t", 0, 0, 1440, 1080, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    // This is the placement for a 1920 x 1080 window, although the window here is 1440 x 1080. The
    // mouse tests count on the margin of 240 on the left, which lasts until something refits the
    // picture.
    loop = {risc, window, {0, 0, 1024, 768}, {240, 0, 1440, 1080}, 1.40625, false, false, false, false};
    // Creating the window may queue events, and the quit test expects its own event to be the
    // first one polled. Hiding the cursor likewise gives the cursor checks a known start.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_ShowCursor(SDL_DISABLE);
  }
  void TearDown() override {
    SDL_DestroyWindow(window);
    risc_free(risc);
  }

  void send(const SDL_KeyboardEvent &k) {
    SDL_Event e{};
    // The type field is shared by the members of the SDL_Event union, so copying the key event
    // also sets e.type.
    e.key = k;
    handle_event(loop, e);
  }
  std::vector<uint8_t> queued() {
    // Bit 28 of the status word says that a byte is waiting, and reading the data word takes it.
    // The queue is empty afterwards, so a later call returns only what was sent in between.
    std::vector<uint8_t> bytes;
    while (risc_load_io(risc, 0xFFFFFFD8) & 0x10000000) bytes.push_back(risc_load_io(risc, 0xFFFFFFDC));
    return bytes;
  }
  // Bit 28 belongs to the keyboard and is masked out. What remains is x in the low bits, y from
  // bit 12 up, and the buttons: right in bit 24, middle in 25, left in 26.
  uint32_t mouse() { return risc_load_io(risc, 0xFFFFFFD8) & 0x0FFFFFFF; }
  void motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    handle_event(loop, e);
  }

  RISC *risc = nullptr;
  SDL_Window *window = nullptr;
  FrameLoop loop;
};

TEST_F(Dispatch, KeysReachTheGuestAsPs2Bytes) {
  using Bytes = std::vector<uint8_t>;
  send(key(SDL_PRESSED, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
  send(key(SDL_RELEASED, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
  // The press sends the key's code and the release sends the same code behind 0xF0.
  EXPECT_EQ(queued(), (Bytes{0x1C, 0xF0, 0x1C}));
  // Caps Lock is dropped on its way to the guest, even though it is not one of the emulator's own
  // keys.
  send(key(SDL_PRESSED, SDLK_CAPSLOCK, KMOD_NONE, SDL_SCANCODE_CAPSLOCK));
  EXPECT_EQ(queued(), Bytes{});
  // The release of a bound press still reaches the guest.
  send(key(SDL_RELEASED, SDLK_RETURN, KMOD_LALT, SDL_SCANCODE_RETURN));
  EXPECT_EQ(queued(), (Bytes{0xF0, 0x5A}));
  // Right Alt is a key; a layout may put any symbol on any scancode.
  send(key(SDL_PRESSED, SDLK_RALT, KMOD_RALT, SDL_SCANCODE_RALT));
  EXPECT_EQ(queued(), (Bytes{0xE0, 0x11}));
  // A pushed event may carry a scancode beyond the table.
  for (int bad : {4000, static_cast<int>(SDL_NUM_SCANCODES), -1, INT_MIN}) {
    // The copy puts a number into the enum field that the enum cannot represent, which a cast
    // could not do without undefined behaviour. SDL_NUM_SCANCODES is the first index past a table
    // of scancodes, so it checks the upper bound exactly.
    SDL_KeyboardEvent k = key(SDL_PRESSED, SDLK_a, KMOD_NONE);
    std::memcpy(&k.keysym.scancode, &bad, sizeof bad);
    send(k);
  }
  EXPECT_EQ(queued(), Bytes{});
}

TEST_F(Dispatch, ResetKeepsTheMachineAndSendsTheRelease) {
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  // The PC is moved somewhere else first, so that the jump to 0x3FFFFE00 is visible, and R3 gets a
  // mark that must survive: a reset restarts execution without clearing the registers.
  cpu.PC = 0x100;
  cpu.R[3] = 77;
  risc_set_cpu_state(risc, cpu);
  send(key(SDL_PRESSED, SDLK_F12, KMOD_NONE, SDL_SCANCODE_F12));
  EXPECT_EQ(risc_get_cpu_state(risc).PC, 0x3FFFFE00u);
  EXPECT_EQ(risc_get_cpu_state(risc).R[3], 77u);
  EXPECT_EQ(queued(), std::vector<uint8_t>{});
  send(key(SDL_RELEASED, SDLK_F12, KMOD_NONE, SDL_SCANCODE_F12));
  // The guest gets the release of a press it was not shown, because only the press of F12 is
  // bound.
  EXPECT_EQ(queued(), (std::vector<uint8_t>{0xF0, 0x07}));
}

// Under --monitor Pause asks the frame loop to stop the guest for the monitor
// instead of pausing it; Shift+Pause asks it for a snapshot. The guest sees
// neither, nor their releases, and a held key asks once.
TEST_F(Dispatch, MonitorPauseAndSaveAskTheFrameLoop) {
  loop.monitor = true;
  SDL_KeyboardEvent pause = key(SDL_PRESSED, SDLK_PAUSE, KMOD_NONE, SDL_SCANCODE_PAUSE);
  send(pause);
  EXPECT_TRUE(loop.monitor_stop);
  EXPECT_FALSE(loop.paused);
  EXPECT_FALSE(loop.save_state);
  send(key(SDL_RELEASED, SDLK_PAUSE, KMOD_NONE, SDL_SCANCODE_PAUSE));
  // No frame loop runs here to act on the request, so the test clears it. Otherwise the repeated
  // press below could not be told from the first.
  loop.monitor_stop = false;
  pause.repeat = 1;
  send(pause);
  EXPECT_FALSE(loop.monitor_stop);
  // The snapshot request does not depend on the monitor setting, and in neither case does it pause
  // the guest or ask for a stop.
  for (bool monitor : {true, false}) {
    loop.monitor = monitor;
    loop.save_state = false;
    send(key(SDL_PRESSED, SDLK_PAUSE, KMOD_RSHIFT, SDL_SCANCODE_PAUSE));
    EXPECT_TRUE(loop.save_state);
    EXPECT_FALSE(loop.monitor_stop);
    EXPECT_FALSE(loop.paused);
    send(key(SDL_RELEASED, SDLK_PAUSE, KMOD_RSHIFT, SDL_SCANCODE_PAUSE));
  }
  EXPECT_EQ(queued(), std::vector<uint8_t>{});
}

TEST_F(Dispatch, LeftAltIsTheMiddleButton) {
  send(key(SDL_PRESSED, SDLK_LALT, KMOD_LALT, SDL_SCANCODE_LALT));
  EXPECT_EQ(mouse() & 0x07000000, 1u << 25);
  EXPECT_EQ(queued(), std::vector<uint8_t>{});
  // By the time of the release the Alt modifier is already gone, so the button can come up only if
  // the key is known by its scancode.
  send(key(SDL_RELEASED, SDLK_LALT, KMOD_NONE, SDL_SCANCODE_LALT));
  EXPECT_EQ(mouse() & 0x07000000, 0u);
  EXPECT_EQ(queued(), std::vector<uint8_t>{});
}

TEST_F(Dispatch, QuitKeyQueuesAQuitThatEndsTheFrame) {
  send(key(SDL_PRESSED, SDLK_F4, KMOD_LALT, SDL_SCANCODE_F4));
  // The key does not end the loop itself. It puts SDL_QUIT on SDL's queue, and handling that event
  // sets done, the same path as for a quit that comes from elsewhere.
  EXPECT_FALSE(loop.done);
  SDL_Event e;
  ASSERT_TRUE(SDL_PollEvent(&e));
  EXPECT_EQ(e.type, SDL_QUIT);
  handle_event(loop, e);
  EXPECT_TRUE(loop.done);
  EXPECT_EQ(queued(), std::vector<uint8_t>{});
}

TEST_F(Dispatch, FullScreenToggleFlipsTheSetting) {
  send(key(SDL_PRESSED, SDLK_F11, KMOD_NONE, SDL_SCANCODE_F11));
  EXPECT_TRUE(loop.fullscreen);
  EXPECT_TRUE(loop.redraw);
  // A different binding undoes what F11 did, as both flip the same setting.
  send(key(SDL_PRESSED, SDLK_f, KMOD_LGUI | KMOD_RSHIFT, SDL_SCANCODE_F));
  EXPECT_FALSE(loop.fullscreen);
  EXPECT_EQ(queued(), std::vector<uint8_t>{});
}

// Any window event, or a look once a frame, refits the picture when the size
// changed, whether or not SDL said it was resized (full screen without a
// window manager says only SIZE_CHANGED, or nothing).
TEST_F(Dispatch, ASizeChangeRefitsThePicture) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_EXPOSED;
  handle_event(loop, e);
  // The fixture placed the picture at x = 240; an exposed event alone is enough to replace that
  // with the window's real layout.
  EXPECT_EQ(loop.display_rect.x, 0) << "1440 x 1080 holds the picture at 1.40625 from x 0";
  EXPECT_EQ(loop.display_scale, 1.40625);
  EXPECT_TRUE(loop.redraw) << "any window event draws the picture again";

  // Here the width decides: the scale is 1 and (1024 - 768) / 2 = 128 is left above the picture.
  SDL_SetWindowSize(window, 1024, 1024);
  loop.redraw = false;
  e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  handle_event(loop, e);
  EXPECT_EQ(loop.display_rect.x, 0);
  EXPECT_EQ(loop.display_rect.y, 128);
  EXPECT_EQ(loop.display_scale, 1.0);
  EXPECT_TRUE(loop.redraw);

  SDL_SetWindowSize(window, 2048, 1600);
  loop.redraw = false;
  // refit() compares the size with the one it last used and returns whether it differed; redraw is
  // raised only then, which is why the second call leaves it false. For 2048 x 1600 the scale is 2
  // and y is (1600 - 1536) / 2 = 32.
  EXPECT_TRUE(refit(loop)) << "no event at all";
  EXPECT_EQ(loop.display_rect.y, 32);
  EXPECT_EQ(loop.display_scale, 2.0);
  EXPECT_TRUE(loop.redraw);
  loop.redraw = false;
  EXPECT_FALSE(refit(loop)) << "the same size again";
  EXPECT_FALSE(loop.redraw);

  // 2000 / 1024 = 1.95 is cut to 1, which centres the picture at (2000 - 1024) / 2 = 488 and (1600
  // - 768) / 2 = 416.
  loop.integer_scale = true;
  SDL_SetWindowSize(window, 2000, 1600);
  EXPECT_TRUE(refit(loop));
  EXPECT_EQ(loop.display_scale, 1.0);
  EXPECT_EQ(loop.display_rect.x, 488);
  EXPECT_EQ(loop.display_rect.y, 416);
  EXPECT_EQ(loop.pointer_scale_x, 1.0) << "without a renderer the window's size is the output's";
}

// With a renderer, its output size places the picture and mouse positions
// are scaled from window coordinates to output pixels.
TEST_F(Dispatch, TheRenderersOutputPlacesThePicture) {
  SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  loop.renderer = renderer;
  EXPECT_TRUE(refit(loop));
  int w, h;
  ASSERT_EQ(SDL_GetRendererOutputSize(renderer, &w, &h), 0);
  EXPECT_EQ(loop.output_w, w);
  EXPECT_EQ(loop.output_h, h);
  SDL_Rect want;
  EXPECT_EQ(loop.display_scale, place_picture(w, h, loop.risc_rect, false, &want));
  EXPECT_EQ(loop.display_rect.x, want.x);
  EXPECT_EQ(loop.display_rect.w, want.w);
  // TearDown knows only the window and the machine, so the renderer is destroyed here, before its
  // window, and the loop's pointer to it is cleared for the events that follow.
  SDL_DestroyRenderer(renderer);
  loop.renderer = nullptr;

  // Two output pixels a window coordinate: the picture's far corner is at half the output's.
  loop.display_rect = {0, 0, 2048, 1536};
  loop.display_scale = 2.0;
  // Window positions are multiplied by this factor before the picture's scale is taken out: 1023 *
  // 2 / 2 = 1023. The row 767 becomes 0 after the flip, so the whole word is just x.
  loop.pointer_scale_x = loop.pointer_scale_y = 2.0;
  motion(1023, 767);
  EXPECT_EQ(mouse(), 1023u);
  motion(256, 192);
  EXPECT_EQ(mouse(), 256u | (767u - 192u) << 12);
}

TEST_F(Dispatch, MouseMovesAndTheCursorShowsOnlyOutside) {
  motion(240, 0);
  EXPECT_EQ(mouse(), 767u << 12);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  // Left of the picture the guest still gets a position, clamped to x = 0 with y = 411, while the
  // host cursor comes back to show where the pointer really is.
  motion(100, 500);
  EXPECT_EQ(mouse(), 411u << 12);
  EXPECT_TRUE(loop.mouse_was_offscreen);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  motion(1679, 1079);
  EXPECT_EQ(mouse(), 1023u);
  EXPECT_FALSE(loop.mouse_was_offscreen);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
}

// Pause stops input to the guest and shows the host cursor; the emulator's
// own keys still work, and a held Pause acts once.
TEST_F(Dispatch, PauseHoldsBackTheGuestsInput) {
  using Bytes = std::vector<uint8_t>;
  SDL_KeyboardEvent pause = key(SDL_PRESSED, SDLK_PAUSE, KMOD_NONE, SDL_SCANCODE_PAUSE);
  send(pause);
  EXPECT_TRUE(loop.paused);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  send(key(SDL_PRESSED, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
  send(key(SDL_RELEASED, SDLK_PAUSE, KMOD_NONE, SDL_SCANCODE_PAUSE));
  // The faked middle button has to be held back like the keys and the real buttons; a mouse word
  // of 0 below shows that neither button nor motion arrived.
  send(key(SDL_PRESSED, SDLK_LALT, KMOD_LALT, SDL_SCANCODE_LALT));
  motion(700, 500);
  SDL_Event click{};
  click.type = SDL_MOUSEBUTTONDOWN;
  click.button.button = SDL_BUTTON_LEFT;
  click.button.state = SDL_PRESSED;
  handle_event(loop, click);
  EXPECT_EQ(queued(), Bytes{});
  EXPECT_EQ(mouse(), 0u);
  send(key(SDL_PRESSED, SDLK_F11, KMOD_NONE, SDL_SCANCODE_F11));
  EXPECT_TRUE(loop.fullscreen) << "the emulator's keys work while paused";

  SDL_KeyboardEvent held = pause;
  held.repeat = 1;
  send(held);
  EXPECT_TRUE(loop.paused) << "a repeated press is no new press";
  send(pause);
  EXPECT_FALSE(loop.paused);
  EXPECT_EQ(mouse() & 0x07000000, 0u) << "the buttons as they are now: up";
  // The cursor is not simply hidden on resume: it stays visible when the pointer is outside the
  // picture.
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), loop.mouse_was_offscreen ? SDL_ENABLE : SDL_DISABLE);
  send(key(SDL_PRESSED, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
  EXPECT_EQ(queued(), Bytes{0x1C});
}

// Scroll Lock switches turbo on and off; neither its press nor its release
// reaches the guest.
TEST_F(Dispatch, ScrollLockSwitchesTurboAndStaysTheEmulators) {
  // Releases of F12 and Alt+Return do reach the guest, so the release of this key is sent as well
  // to show that it is treated differently.
  SDL_KeyboardEvent scroll = key(SDL_PRESSED, SDLK_SCROLLLOCK, KMOD_NONE, SDL_SCANCODE_SCROLLLOCK);
  SDL_KeyboardEvent up = key(SDL_RELEASED, SDLK_SCROLLLOCK, KMOD_NONE, SDL_SCANCODE_SCROLLLOCK);
  send(scroll);
  send(up);
  EXPECT_TRUE(loop.turbo);
  send(scroll);
  send(up);
  EXPECT_FALSE(loop.turbo);
  EXPECT_EQ(queued(), std::vector<uint8_t>{});
}

// A key the guest saw go down and that came up during a pause is released on
// resume, or the guest would hold it for ever; a key it never saw stays unsent.
TEST_F(Dispatch, KeysReleasedDuringAPauseAreReleasedOnResume) {
  using Bytes = std::vector<uint8_t>;
  SDL_KeyboardEvent pause = key(SDL_PRESSED, SDLK_PAUSE, KMOD_NONE, SDL_SCANCODE_PAUSE);
  send(key(SDL_PRESSED, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
  send(key(SDL_PRESSED, SDLK_z, KMOD_NONE, SDL_SCANCODE_Z));
  EXPECT_EQ(queued(), (Bytes{0x1C, 0x1A}));
  send(pause);
  send(key(SDL_RELEASED, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
  send(key(SDL_RELEASED, SDLK_z, KMOD_NONE, SDL_SCANCODE_Z));
  // This press falls within the pause, so the guest does not know the key is down and must get
  // nothing for it on resume.
  send(key(SDL_PRESSED, SDLK_b, KMOD_NONE, SDL_SCANCODE_B));
  EXPECT_EQ(queued(), Bytes{});
  send(pause);
  // Both releases arrive on resume, a before z, each as 0xF0 and the key's code.
  EXPECT_EQ(queued(), (Bytes{0xF0, 0x1C, 0xF0, 0x1A}));
  // A second pause and resume with no key activity between them must not send the same releases
  // again.
  send(pause);
  send(pause);
  EXPECT_EQ(queued(), Bytes{}) << "released once";
}

// Print Screen: the framebuffer as a PNG in the current directory, in the
// window's colours, and its name on standard output.
TEST_F(Dispatch, PrintScreenSavesTheFramebuffer) {
  support::TempDir dir;
  char home[4096];
  ASSERT_NE(getcwd(home, sizeof home), nullptr);
  // The screenshot is written to the current directory, so the test moves into a temporary one.
  // That setting belongs to the whole process and has to be undone before the directory is
  // removed.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  risc_store_word(risc, risc_get_display_start(risc), 0x00000001);
  loop.colors = ScreenColors{0x00102030, 0x00A0B0C0};
  testing::internal::CaptureStdout();
  SDL_KeyboardEvent print = key(SDL_PRESSED, SDLK_PRINTSCREEN, KMOD_NONE, SDL_SCANCODE_PRINTSCREEN);
  send(print);
  // A held key must not write a picture for each repeat; the count of one file below covers this
  // and the release.
  print.repeat = 1;
  send(print);
  send(key(SDL_RELEASED, SDLK_PRINTSCREEN, KMOD_NONE, SDL_SCANCODE_PRINTSCREEN));
  std::string said = testing::internal::GetCapturedStdout();
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
    files.push_back(entry.path().filename().string());
  }
  // Going back comes before the checks on the files, because a failing ASSERT leaves the test at
  // once. The file is read later through its full path.
  ASSERT_EQ(chdir(home), 0);
  ASSERT_EQ(files.size(), 1u) << said;
  EXPECT_EQ(said, "Screenshot: " + files[0] + "\n");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(files[0].rfind("risc-", 0), 0u);
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".png");
  std::string png = support::read_file(dir.file(files[0]));
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(queued(), std::vector<uint8_t>{}) << "nothing reaches the guest";
}

// Dropped files go to the queue, dropped text is refused; the event's file
// name is freed either way.
TEST_F(Dispatch, DropsGoToTheQueue) {
  support::TempDir dir;
  support::write_file(dir.file("notes.txt"), "notes");
  char home[4096];
  ASSERT_NE(getcwd(home, sizeof home), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  FileDrops drops(true);
  loop.drops = &drops;
  testing::internal::CaptureStdout();
  for (const auto &[type, text] :
       {std::pair{SDL_DROPFILE, dir.file("notes.txt")}, std::pair{SDL_DROPFILE, dir.path},
        std::pair{SDL_DROPTEXT, std::string("some text")}}) {
    SDL_Event e{};
    e.type = type;
    // The handler frees the name, so it has to come from SDL's allocator rather than from the
    // string.
    e.drop.file = SDL_strdup(text.c_str());
    handle_event(loop, e);
  }
  // The start of a drop carries no file name; it must pass without a message and without an
  // attempt to use the null pointer.
  SDL_Event begin{};
  begin.type = SDL_DROPBEGIN;
  handle_event(loop, begin);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(drops.poll(), "");
  // Read by its relative name, so this has to happen before the return to the old directory. The
  // job lists notes.txt alone: the directory and the text appear in the messages but not in the
  // queue.
  std::string job = support::read_file("ZURide.REC");
  ASSERT_EQ(chdir(home), 0);
  EXPECT_EQ(said,
            "risc: notes.txt queued for the guest\n"
            "risc: not a regular file, not sent to the guest: " +
                dir.path +
                "\n"
                "risc: dropped text is not a file, not sent to the guest\n");
  EXPECT_EQ(job, "notes.txt\n");
}

TEST_F(Dispatch, MouseButtonsPassStraightThrough) {
  // The rows build on each other, as one machine keeps its buttons from row to row: left gives bit
  // 26, right adds bit 24, middle adds bit 25, and the releases take away one bit each. The X1
  // button changes nothing, so its row repeats the bits of the row before.
  struct Case {
    Uint8 button, state;
    uint32_t bits;
  } cases[] = {
      {SDL_BUTTON_LEFT, SDL_PRESSED, 1u << 26},          {SDL_BUTTON_RIGHT, SDL_PRESSED, 1u << 26 | 1u << 24},
      {SDL_BUTTON_X1, SDL_PRESSED, 1u << 26 | 1u << 24}, {SDL_BUTTON_MIDDLE, SDL_PRESSED, 7u << 24},
      {SDL_BUTTON_LEFT, SDL_RELEASED, 3u << 24},         {SDL_BUTTON_RIGHT, SDL_RELEASED, 1u << 25},
  };
  for (const Case &c : cases) {
    SDL_Event e{};
    e.type = c.state == SDL_PRESSED ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = c.button;
    e.button.state = c.state;
    // A button event must not move the guest's pointer; the comparison covers the position bits,
    // which stay 0.
    e.button.x = 5000;
    handle_event(loop, e);
    EXPECT_EQ(mouse(), c.bits) << "button " << int(c.button) << " state " << int(c.state);
  }
}

// ---------------------------------------------------------------------------
// The window's title

TitleState title_state(const char *image, bool paused = false, bool turbo = false, bool disk_paused = false) {
  TitleState state;
  state.image = image;
  state.paused = paused;
  state.turbo = turbo;
  state.disk_paused = disk_paused;
  return state;
}

TEST(WindowTitle, NameAndStates) {
  // The states are listed in a fixed order, paused, turbo, disk paused, and the brackets are left
  // out when there are none. Without an image the dash goes too.
  struct Case {
    TitleState state;
    const char *title;
  } cases[] = {
      {title_state(""), "Varnel"},
      {title_state("disk.img"), "Varnel - disk.img"},
      {title_state("disk.img", true), "Varnel - disk.img (paused)"},
      {title_state("", true), "Varnel (paused)"},
      {title_state("disk.img", false, true), "Varnel - disk.img (turbo)"},
      {title_state("disk.img", true, true, true), "Varnel - disk.img (paused, turbo, disk paused)"},
      {title_state("disk.img", false, false, true), "Varnel - disk.img (disk paused)"},
  };
  for (const Case &c : cases) EXPECT_EQ(window_title(c.state), c.title);
  // The name is the last part of the path. Slashes at the end are ignored, so "images/" gives
  // "images", but a path of just "/" keeps it, and a null path gives an empty name.
  struct Name {
    const char *path;
    std::string name;
  } names[] = {
      {nullptr, ""},
      {"disk.img", "disk.img"},
      {"/home/me/images/disk.img", "disk.img"},
      {"images/", "images"},
      {"/", "/"},
      {"a//b.img", "b.img"},
  };
  for (const Name &n : names) EXPECT_EQ(title_image_name(n.path), n.name) << (n.path ? n.path : "none");
}

TEST(WindowTitle, SetOnlyWhenItChanges) {
  SDL_Window *window = SDL_CreateWindow("t", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  WindowTitle title;
  title.show(window, title_state("disk.img", true));
  EXPECT_STREQ(SDL_GetWindowTitle(window), "Varnel - disk.img (paused)");
  // The window's text is changed behind the object's back as a marker. show() compares with the
  // text it set last, not with the window, so the marker survives until the state itself changes.
  SDL_SetWindowTitle(window, "changed elsewhere");
  title.show(window, title_state("disk.img", true));
  EXPECT_STREQ(SDL_GetWindowTitle(window), "changed elsewhere") << "the same text is not set again";
  title.show(window, title_state("disk.img"));
  EXPECT_STREQ(SDL_GetWindowTitle(window), "Varnel - disk.img");
  EXPECT_EQ(title.text(), "Varnel - disk.img");
  SDL_DestroyWindow(window);
}

}  // namespace

TEST(Renderer, SoftwareRasterizersByTheirOpenGLName) {
  // Looking for "LLVM" would not do: the AMD name contains it too, as part of a hardware driver's
  // description. An empty name counts as hardware.
  struct Case {
    const char *gl_renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer (swrast)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(software_gl(c.gl_renderer), c.software) << c.gl_renderer;
}

TEST(SharpCopy, TheWholeMultipleAboveTheScale) {
  // The scale is rounded up to a whole number and is at least 1: 1.40625 gives 2, and 3073 / 1024,
  // just above 3, gives 4. Shrunk and empty displays give 1.
  const SDL_Rect picture = {0, 0, 1024, 768};
  struct Case {
    SDL_Rect display;
    int multiple;
  } cases[] = {
      {{0, 0, 1024, 768}, 1}, {{0, 0, 2048, 1536}, 2}, {{0, 0, 1440, 1080}, 2},  // 1.40625
      {{0, 0, 512, 384}, 1},  {{0, 0, 3073, 2305}, 4}, {{0, 0, 0, 0}, 1},
  };
  for (const Case &c : cases) EXPECT_EQ(sharp_multiple(picture, c.display), c.multiple) << c.display.w;
}
