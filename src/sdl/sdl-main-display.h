// The picture: the framebuffer turned into texture pixels, its place in the
// window, and the window's display and size at start-up.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>

#include "risc.h"
#include "screenshot.h"

// ARGB8888 pixels for framebuffer bits 0 and 1, unless --colors says otherwise.
inline constexpr uint32_t BLACK = 0x00657B83;
inline constexpr uint32_t WHITE = 0x00FDF6E3;

// The two colours every later conversion draws in.
void set_picture_colors(const ScreenColors &colors);

// Staging buffer for uploads: at least `pixels` long, grown from the
// framebuffer's own size, never from a fixed largest one.
uint32_t *pixel_buffer(size_t pixels);

// Converts the damaged words into rows of pixels in out, top row first, and
// returns the texture rectangle they cover. The damage must not be empty.
SDL_Rect convert_damage(const uint32_t *framebuffer, const SDL_Rect &risc_rect, const Damage &damage,
                        uint32_t *out);

// Uploads what the guest changed since the last call and clears the damage;
// false when nothing had changed.
bool update_texture(RISC *risc, SDL_Texture *texture, const SDL_Rect &risc_rect);

// Fits the framebuffer into the window, centred with its aspect kept; writes
// display_rect and returns window pixels per framebuffer pixel.
double scale_display(SDL_Window *window, const SDL_Rect &risc_rect, SDL_Rect *display_rect);
double fit_display(int win_w, int win_h, const SDL_Rect &risc_rect, SDL_Rect *display_rect);
// The same into out_w x out_h output pixels; with integer_scale at the
// largest whole multiple that fits, centred (the fitted scale when not even
// one fits).
double place_picture(int out_w, int out_h, const SDL_Rect &risc_rect, bool integer_scale,
                     SDL_Rect *display_rect);

// The display for full-screen mode: the first of exactly the framebuffer's
// size, else the last of its height and at least its width, else 0.
int best_display(const SDL_Rect &risc_rect);
// The same over count displays whose bounds come from get_bounds(i, &rect),
// which returns false for a display it can't measure.
int best_display_of(int count, const SDL_Rect &risc_rect, bool (*get_bounds)(int, SDL_Rect *));

// Zoom 2 when the display (none if unknown) holds twice the framebuffer, else 1.
double auto_zoom(const SDL_Rect *display_bounds, const SDL_Rect &risc_rect);

// The zoom, made smaller where needed so that the window fits the display's
// usable area (none if unknown).
double fitting_zoom(double zoom, const SDL_Rect &risc_rect, const SDL_Rect *usable_bounds);

// A window side of pixels x zoom, truncated, kept to 1 ... 16384 whatever the zoom.
int window_side(int pixels, double zoom);
