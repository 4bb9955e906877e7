/*
 * Turns SDL events into calls on the machine or changes to FrameLoop. handle_event sorts them by
 * type; keys go through key_map, and a key that no binding claims is encoded as PS/2 bytes for the
 * guest. Save, pause and quit end as flags, which the frame loop acts on after it has drained the
 * event queue. Mouse positions are mapped through display_rect and display_scale, so scale_display
 * must have filled both before the first motion event.
 */
#include "sdl-main-input.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "sdl-main-display.h"
#include "sdl-ps2.h"

Action map_keyboard_event(const SDL_KeyboardEvent &event) {
  const int mod = event.keysym.mod;
  for (const KeyMapping &row : key_map) {
    // A mask such as KMOD_CTRL covers the left and right keys, and either one satisfies it. Extra
    // modifiers do not prevent a match, so the order of rows matters.
    if (row.state == event.state && row.sym == event.keysym.sym && (row.mod1 == 0 || (mod & row.mod1)) &&
        (row.mod2 == 0 || (mod & row.mod2))) {
      return row.action;
    }
  }
  return ACTION_VARNEL_INPUT;
}

int clamp(int x, int min, int max) {
  if (x < min) return min;
  if (x > max) return max;
  return x;
}

// Nearest int, halves away from zero; beyond any window size, or NaN from a
// zero scale, counts as far outside.
static int scaled(int e, int origin, double scale) {
  double v = (static_cast<double>(e) - origin) / scale;
  // lround has no defined result for NaN or values beyond long, so these are caught first; the 1e9
  // limit also keeps the cast within int.
  if (std::isnan(v) || v < -1e9) return -1000000000;
  if (v > 1e9) return 1000000000;
  return static_cast<int>(std::lround(v));
}

MousePosition map_mouse_position(int ex, int ey, const SDL_Rect &display_rect, double display_scale,
                                 const SDL_Rect &risc_rect) {
  int scaled_x = scaled(ex, display_rect.x, display_scale);
  int scaled_y = scaled(ey, display_rect.y, display_scale);
  int x = clamp(scaled_x, 0, risc_rect.w - 1);
  int y = clamp(scaled_y, 0, risc_rect.h - 1);
  // With display_rect at (100, 0), scale 2 and a 1024 x 768 guest, window point (300, 0) scales to
  // (100, 0) and becomes guest (100, 767). A position is offscreen when clamping changed either
  // coordinate.
  return MousePosition{x, risc_rect.h - 1 - y, scaled_x != x || scaled_y != y};
}

static void handle_key(FrameLoop &loop, const SDL_KeyboardEvent &key) {
  bool down = key.state == SDL_PRESSED;
  switch (map_keyboard_event(key)) {
    case ACTION_VARNEL_INPUT: {
      uint8_t ps2_bytes[8];
      int scancode;  // read as an int: a pushed event may hold any value, even outside the enum's range
      std::memcpy(&scancode, &key.keysym.scancode, sizeof scancode);
      const SDL_Keymod mod = SDL_GetModState();
      const Ps2Shift shift = {(mod & KMOD_LSHIFT) != 0, (mod & KMOD_RSHIFT) != 0};
      int len =
          scancode >= 0 && scancode < SDL_NUM_SCANCODES ? ps2_encode(scancode, down, shift, ps2_bytes) : 0;
      risc_keyboard_input(loop.risc, ps2_bytes, len);
      break;
    }
    case ACTION_QUIT: {
      // Queued rather than handled here, so the key takes the same SDL_QUIT path as the window's
      // close button.
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
      break;
    }
    case ACTION_RESET:
      risc_reset(loop.risc);
      break;
    case ACTION_TOGGLE_FULLSCREEN:
      SDL_SetWindowFullscreen(loop.window, loop.fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
      loop.fullscreen = !loop.fullscreen;
      loop.redraw = true;
      break;
    case ACTION_FAKE_MOUSE1:
      risc_mouse_button(loop.risc, 1, down);
      break;
    // key_map binds both the press and the release of left Alt to this action; without the release
    // row the guest would see the button held down.
    case ACTION_FAKE_MOUSE2:
      risc_mouse_button(loop.risc, 2, down);
      break;
    case ACTION_FAKE_MOUSE3:
      risc_mouse_button(loop.risc, 3, down);
      break;
    case ACTION_SAVE_STATE:
      loop.save_state = true;
      break;
    case ACTION_PAUSE:
      loop.pause = true;
      break;
  }
}

void handle_event(FrameLoop &loop, const SDL_Event &event) {
  switch (event.type) {
    case SDL_QUIT:
      loop.done = true;
      break;
    case SDL_WINDOWEVENT:
      // Exposed, shown, moved to another display: draw again whatever it was.
      loop.redraw = true;
      if (event.window.event == SDL_WINDOWEVENT_RESIZED) {
        loop.display_scale = scale_display(loop.window, loop.risc_rect, &loop.display_rect);
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      handle_key(loop, event.key);
      break;
    case SDL_MOUSEMOTION: {
      MousePosition pos = map_mouse_position(event.motion.x, event.motion.y, loop.display_rect,
                                             loop.display_scale, loop.risc_rect);
      // The host cursor is switched only when the pointer crosses the picture's edge, not on each
      // motion.
      if (pos.offscreen != loop.mouse_was_offscreen) SDL_ShowCursor(pos.offscreen ? SDL_ENABLE : SDL_DISABLE);
      risc_mouse_moved(loop.risc, pos.x, pos.y);
      loop.mouse_was_offscreen = pos.offscreen;
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      // SDL numbers left, middle and right as 1, 2 and 3, the same numbers the fake mouse actions
      // pass.
      risc_mouse_button(loop.risc, event.button.button, event.button.state == SDL_PRESSED);
      break;
  }
}
