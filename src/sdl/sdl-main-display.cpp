/*
 * Turns damaged framebuffer words into texture pixels by table lookup, and works out the picture's
 * scale and place, the display and the window size. update_texture takes the damage, has
 * convert_damage fill the shared staging buffer, and uploads just that rectangle. The lookup table
 * is also shared: set_picture_colors rebuilds it, which affects later conversions but not pixels
 * already in the texture. fit_display does the scaling arithmetic for both scale_display and
 * place_picture.
 */
#include "sdl-main-display.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

uint32_t *pixel_buffer(size_t pixels) {
  static std::vector<uint32_t> buffer;
  // Growing may move the storage, so a pointer from an earlier call must not be kept across a
  // later one.
  if (buffer.size() < pixels) buffer.resize(pixels);
  return buffer.data();
}

// The eight pixels of every byte value, bit 0 first.
using BytePixels = std::array<std::array<uint32_t, 8>, 256>;
static BytePixels pixels_of_bytes(uint32_t off, uint32_t on) {
  BytePixels table{};
  for (int b = 0; b < 256; b++) {
    for (int bit = 0; bit < 8; bit++) table[b][bit] = (b >> bit) & 1 ? on : off;
  }
  return table;
}
static BytePixels byte_pixels = pixels_of_bytes(BLACK, WHITE);

void set_picture_colors(const ScreenColors &colors) {
  byte_pixels = pixels_of_bytes(colors.background & 0xFFFFFF, colors.foreground & 0xFFFFFF);
}

SDL_Rect convert_damage(const uint32_t *framebuffer, const SDL_Rect &risc_rect, const Damage &damage,
                        uint32_t *out) {
  const int words_per_line = risc_rect.w / 32;
  const int n = damage.x2 - damage.x1 + 1;
  for (int line = damage.y2; line >= damage.y1; line--) {
    const uint32_t *word = framebuffer + line * words_per_line + damage.x1;
    for (int col = 0; col < n; col++) {
      uint32_t w = word[col];
      for (int byte = 0; byte < 4; byte++, out += 8) {
        std::memcpy(out, byte_pixels[(w >> (8 * byte)) & 0xFF].data(), 32);
      }
    }
  }
  // With a height of 768, damage x 1 to 2 and y 0 to 9 gives x 32, y 758, width 64, height 10.
  return SDL_Rect{damage.x1 * 32, risc_rect.h - 1 - damage.y2, n * 32, damage.y2 - damage.y1 + 1};
}

bool update_texture(RISC *risc, SDL_Texture *texture, const SDL_Rect &risc_rect) {
  Damage damage = risc_get_framebuffer_damage(risc);
  if (damage.y1 > damage.y2) return false;
  uint32_t *pixels = pixel_buffer(size_t(risc_rect.w) * size_t(risc_rect.h));
  SDL_Rect rect = convert_damage(risc_get_framebuffer_ptr(risc), risc_rect, damage, pixels);
  SDL_UpdateTexture(texture, &rect, pixels, rect.w * 4);
  return true;
}

double fit_display(int win_w, int win_h, const SDL_Rect &risc_rect, SDL_Rect *display_rect) {
  double varnel_aspect = static_cast<double>(risc_rect.w) / risc_rect.h;
  double window_aspect = static_cast<double>(win_w) / win_h;
  // The tighter side sets the scale: 1024x768 in a 1920x1080 window gives 1080 / 768 = 1.40625, so
  // a 1440x1080 picture at x 240, y 0.
  double scale = varnel_aspect > window_aspect ? static_cast<double>(win_w) / risc_rect.w
                                               : static_cast<double>(win_h) / risc_rect.h;
  // Keeps the picture's size within int whatever size the window reports.
  if (!(scale >= 0 && scale <= 65536)) scale = 0;
  display_rect->w = static_cast<int>(std::ceil(risc_rect.w * scale));
  display_rect->h = static_cast<int>(std::ceil(risc_rect.h * scale));
  display_rect->x = (win_w - display_rect->w) / 2;
  display_rect->y = (win_h - display_rect->h) / 2;
  return scale;
}

double place_picture(int out_w, int out_h, const SDL_Rect &risc_rect, bool integer_scale,
                     SDL_Rect *display_rect) {
  double scale = fit_display(out_w, out_h, risc_rect, display_rect);
  if (!integer_scale || scale < 1) return scale;
  // In that 1920x1080 example 1.40625 drops to 1, and the picture is centred again at 448, 156.
  scale = std::floor(scale);
  display_rect->w = static_cast<int>(risc_rect.w * scale);
  display_rect->h = static_cast<int>(risc_rect.h * scale);
  display_rect->x = (out_w - display_rect->w) / 2;
  display_rect->y = (out_h - display_rect->h) / 2;
  return scale;
}

double scale_display(SDL_Window *window, const SDL_Rect &risc_rect, SDL_Rect *display_rect) {
  int win_w, win_h;
  SDL_GetWindowSize(window, &win_w, &win_h);
  return fit_display(win_w, win_h, risc_rect, display_rect);
}

int best_display_of(int count, const SDL_Rect &risc_rect, bool (*get_bounds)(int, SDL_Rect *)) {
  int best = 0;
  for (int i = 0; i < count; i++) {
    SDL_Rect bounds;
    if (get_bounds(i, &bounds) && bounds.h == risc_rect.h && bounds.w >= risc_rect.w) {
      best = i;
      // An exact match ends the search; a wider display is only a candidate that a later one may
      // replace.
      if (bounds.w == risc_rect.w) break;
    }
  }
  return best;
}

int best_display(const SDL_Rect &risc_rect) {
  return best_display_of(SDL_GetNumVideoDisplays(), risc_rect,
                         [](int i, SDL_Rect *bounds) { return SDL_GetDisplayBounds(i, bounds) == 0; });
}

double auto_zoom(const SDL_Rect *display_bounds, const SDL_Rect &risc_rect) {
  if (display_bounds != nullptr && display_bounds->h >= 2 * risc_rect.h &&
      display_bounds->w >= 2 * risc_rect.w) {
    return 2;
  }
  return 1;
}

double fitting_zoom(double zoom, const SDL_Rect &risc_rect, const SDL_Rect *usable_bounds) {
  if (usable_bounds == nullptr || usable_bounds->w <= 0 || usable_bounds->h <= 0) return zoom;
  double fit = std::min(static_cast<double>(usable_bounds->w) / risc_rect.w,
                        static_cast<double>(usable_bounds->h) / risc_rect.h);
  return zoom > fit ? fit : zoom;
}

int window_side(int pixels, double zoom) {
  double side = pixels * zoom;
  if (!(side >= 1)) return 1;  // also NaN
  // The limit is tested while the value is still a double, since converting one too large for int
  // is undefined.
  return side >= 16384 ? 16384 : static_cast<int>(side);
}
