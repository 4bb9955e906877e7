#include "sdl-main-input.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "sdl-main-display.h"
#include "sdl-main-x11.h"
#include "sdl-ps2.h"

// The PS/2 table is keyed by HID usage; SDL's scancodes are those numbers.
#define RISC_SAME_AS_SDL(name, value) static_assert(SDL_SCANCODE_##name == (value), #name);
RISC_HID_USAGES(RISC_SAME_AS_SDL)
#undef RISC_SAME_AS_SDL
static_assert(SDL_NUM_SCANCODES == HID_USAGE_COUNT);

uint8_t key_mods(uint16_t sdl_mod) {
  uint8_t mods = 0;
  if (sdl_mod & KMOD_CTRL) mods |= KEY_MOD_CTRL;
  if (sdl_mod & KMOD_SHIFT) mods |= KEY_MOD_SHIFT;
  if (sdl_mod & KMOD_ALT) mods |= KEY_MOD_ALT;
  if (sdl_mod & KMOD_GUI) mods |= KEY_MOD_GUI;
  return mods;
}

Action map_keyboard_event(const SDL_KeyboardEvent &event, const KeyBindings *keys, int *slot) {
  static const KeyBindings defaults;
  int scancode;  // read as an int: a pushed event may hold any value, even outside the enum's range
  std::memcpy(&scancode, &event.keysym.scancode, sizeof scancode);
  if (slot != nullptr) *slot = 0;
  if (scancode <= 0 || scancode >= HID_USAGE_COUNT) return ACTION_VARNEL_INPUT;
  return (keys != nullptr ? *keys : defaults)
      .match(static_cast<uint16_t>(scancode), key_mods(event.keysym.mod), event.state == SDL_PRESSED, slot);
}

int clamp(int x, int min, int max) {
  if (x < min) return min;
  if (x > max) return max;
  return x;
}

// Nearest int, halves away from zero; beyond any window size, or NaN from a
// zero scale, counts as far outside.
static int scaled(double e, int origin, double scale) {
  double v = (e - origin) / scale;
  if (std::isnan(v) || v < -1e9) return -1000000000;
  if (v > 1e9) return 1000000000;
  return static_cast<int>(std::lround(v));
}

MousePosition map_mouse_position(double ex, double ey, const SDL_Rect &display_rect, double display_scale,
                                 const SDL_Rect &risc_rect) {
  int scaled_x = scaled(ex, display_rect.x, display_scale);
  int scaled_y = scaled(ey, display_rect.y, display_scale);
  int x = clamp(scaled_x, 0, risc_rect.w - 1);
  int y = clamp(scaled_y, 0, risc_rect.h - 1);
  return MousePosition{x, risc_rect.h - 1 - y, scaled_x != x || scaled_y != y};
}

// A pointer at window coordinates (x, y): the guest's mouse, and the host
// cursor shown only outside the picture.
static void move_pointer(FrameLoop &loop, int x, int y) {
  MousePosition pos = map_mouse_position(x * loop.pointer_scale_x, y * loop.pointer_scale_y,
                                         loop.display_rect, loop.display_scale, loop.risc_rect);
  if (pos.offscreen != loop.mouse_was_offscreen) SDL_ShowCursor(pos.offscreen ? SDL_ENABLE : SDL_DISABLE);
  risc_mouse_moved(loop.risc, pos.x, pos.y);
  loop.mouse_was_offscreen = pos.offscreen;
}

// A key as the guest gets it, remembered while it is down.
static void send_key(FrameLoop &loop, int scancode, bool down) {
  uint8_t ps2_bytes[8];
  const SDL_Keymod mod = SDL_GetModState();
  const Ps2Shift shift = {(mod & KMOD_LSHIFT) != 0, (mod & KMOD_RSHIFT) != 0};
  int len = ps2_encode(scancode, down, shift, ps2_bytes);
  if (len > 0) loop.guest_keys_down[scancode] = down;
  risc_keyboard_input(loop.risc, ps2_bytes, len);
}

// While paused the host cursor shows everywhere; on resume the guest gets the
// mouse as it is now, as moves and clicks during the pause did not reach it,
// and the release of every key it saw pressed that is up now, so no key
// stays held in the guest.
static void toggle_pause(FrameLoop &loop) {
  loop.paused = !loop.paused;
  if (loop.paused) {
    SDL_ShowCursor(SDL_ENABLE);
    return;
  }
  const Uint8 *keys = SDL_GetKeyboardState(nullptr);
  for (int scancode = 0; scancode < SDL_NUM_SCANCODES; scancode++) {
    if (loop.guest_keys_down[scancode] && !keys[scancode]) send_key(loop, scancode, false);
  }
  int x, y;
  uint32_t buttons = SDL_GetMouseState(&x, &y);
  for (int button = 1; button <= 3; button++)
    risc_mouse_button(loop.risc, button, buttons & SDL_BUTTON(button));
  if (SDL_GetMouseFocus() == loop.window) move_pointer(loop, x, y);
  SDL_ShowCursor(loop.mouse_was_offscreen ? SDL_ENABLE : SDL_DISABLE);
}

// Where no window manager carries out SDL's request, the window is moved over
// the whole display and back by hand; SDL would otherwise take the display's
// size for the window's while the window kept its own.
void toggle_fullscreen(FrameLoop &loop) {
  if (loop.fullscreen_by_hand) {
    SDL_SetWindowSize(loop.window, loop.windowed.w, loop.windowed.h);
    SDL_SetWindowPosition(loop.window, loop.windowed.x, loop.windowed.y);
    loop.fullscreen_by_hand = false;
  } else if (!loop.fullscreen && x11_without_window_manager(loop.window)) {
    SDL_Rect bounds;
    int display = SDL_GetWindowDisplayIndex(loop.window);
    if (display >= 0 && SDL_GetDisplayBounds(display, &bounds) == 0) {
      SDL_GetWindowPosition(loop.window, &loop.windowed.x, &loop.windowed.y);
      SDL_GetWindowSize(loop.window, &loop.windowed.w, &loop.windowed.h);
      SDL_SetWindowPosition(loop.window, bounds.x, bounds.y);
      SDL_SetWindowSize(loop.window, bounds.w, bounds.h);
      loop.fullscreen_by_hand = true;
    }
  } else {
    SDL_SetWindowFullscreen(loop.window, loop.fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
  }
  loop.fullscreen = !loop.fullscreen;
  loop.redraw = true;
}

static void save_screenshot(const FrameLoop &loop) {
  std::string name = screenshot_name(std::time(nullptr));
  std::string error;
  if (screenshot_write(name, risc_get_framebuffer_ptr(loop.risc), loop.risc_rect.w, loop.risc_rect.h,
                       loop.colors, &error)) {
    printf("Screenshot: %s\n", name.c_str());
    if (loop.messages != nullptr) loop.messages->say("Screenshot saved " + name, SDL_GetTicks());
  } else {
    fprintf(stderr, "risc: %s\n", error.c_str());
    if (loop.messages != nullptr) loop.messages->say(error, SDL_GetTicks());
  }
}

// During a replay nothing the host's user does reaches the guest; the first try says so.
static bool ignored_in_replay(FrameLoop &loop) {
  if (!loop.replaying) return false;
  if (!loop.told_replaying)
    printf("risc: a recording plays; keys, the mouse and drops do not reach the guest\n");
  loop.told_replaying = true;
  return true;
}

static void handle_key(FrameLoop &loop, const SDL_KeyboardEvent &key) {
  bool down = key.state == SDL_PRESSED;
  int slot = 0;
  Action action = map_keyboard_event(key, loop.keys, &slot);
  if ((action == ACTION_VARNEL_INPUT || action == ACTION_FAKE_MOUSE1 || action == ACTION_FAKE_MOUSE2 ||
       action == ACTION_FAKE_MOUSE3 || action == ACTION_RESET) &&
      ignored_in_replay(loop)) {
    return;
  }
  // Nothing reaches the guest while it is paused, but the emulator's own keys still work.
  if (loop.paused && (action == ACTION_VARNEL_INPUT || action == ACTION_FAKE_MOUSE1 ||
                      action == ACTION_FAKE_MOUSE2 || action == ACTION_FAKE_MOUSE3)) {
    return;
  }
  switch (action) {
    case ACTION_VARNEL_INPUT: {
      int scancode;  // read as an int: a pushed event may hold any value, even outside the enum's range
      std::memcpy(&scancode, &key.keysym.scancode, sizeof scancode);
      if (scancode >= 0 && scancode < SDL_NUM_SCANCODES) send_key(loop, scancode, down);
      break;
    }
    case ACTION_QUIT: {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
      break;
    }
    case ACTION_RESET:
      risc_reset(loop.risc);
      break;
    case ACTION_TOGGLE_FULLSCREEN:
      toggle_fullscreen(loop);
      break;
    case ACTION_FAKE_MOUSE1:
      risc_mouse_button(loop.risc, 1, down);
      break;
    case ACTION_FAKE_MOUSE2:
      risc_mouse_button(loop.risc, 2, down);
      break;
    case ACTION_FAKE_MOUSE3:
      risc_mouse_button(loop.risc, 3, down);
      break;
    // A held key repeats its press; these act once.
    case ACTION_PAUSE:
      if (key.repeat != 0) break;
      if (loop.monitor) {
        loop.monitor_stop = true;
      } else {
        toggle_pause(loop);
      }
      break;
    case ACTION_SCREENSHOT:
      if (key.repeat == 0) save_screenshot(loop);
      break;
    case ACTION_TOGGLE_TURBO:
      if (key.repeat == 0) loop.turbo = !loop.turbo;
      break;
    case ACTION_SAVE_STATE:
    case ACTION_SAVE_SLOT:
      if (key.repeat != 0) break;
      loop.save_state = true;
      loop.slot = slot;
      break;
    case ACTION_LOAD_STATE:
    case ACTION_LOAD_SLOT:
      if (key.repeat != 0) break;
      loop.load_state = true;
      loop.slot = slot;
      break;
    case ACTION_RECORD:
      if (key.repeat == 0) loop.record = true;
      break;
  }
}

bool refit(FrameLoop &loop) {
  int win_w = 0, win_h = 0;
  SDL_GetWindowSize(loop.window, &win_w, &win_h);
  int out_w = win_w, out_h = win_h;
  if (loop.renderer != nullptr && SDL_GetRendererOutputSize(loop.renderer, &out_w, &out_h) != 0) {
    out_w = win_w;
    out_h = win_h;
  }
  if (out_w == loop.output_w && out_h == loop.output_h && win_w == loop.window_w && win_h == loop.window_h) {
    return false;
  }
  loop.output_w = out_w;
  loop.output_h = out_h;
  loop.window_w = win_w;
  loop.window_h = win_h;
  loop.display_scale = place_picture(out_w, out_h, loop.risc_rect, loop.integer_scale, &loop.display_rect);
  loop.pointer_scale_x = win_w > 0 ? static_cast<double>(out_w) / win_w : 1;
  loop.pointer_scale_y = win_h > 0 ? static_cast<double>(out_h) / win_h : 1;
  loop.redraw = true;
  return true;
}

static void handle_drop(FrameLoop &loop, const SDL_DropEvent &drop) {
  if (loop.drops != nullptr && drop.type == SDL_DROPFILE && drop.file != nullptr) {
    std::string line = loop.drops->add(drop.file);
    if (!line.empty()) printf("%s\n", line.c_str());
  } else if (loop.drops != nullptr && drop.type == SDL_DROPTEXT) {
    printf("risc: dropped text is not a file, not sent to the guest\n");
  }
  SDL_free(drop.file);  // the event's receiver owns it
}

void handle_event(FrameLoop &loop, const SDL_Event &event) {
  switch (event.type) {
    case SDL_QUIT:
      loop.done = true;
      break;
    case SDL_WINDOWEVENT:
      // Exposed, shown, resized, moved to another display: draw again, refitted when the size changed.
      loop.redraw = true;
      refit(loop);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      handle_key(loop, event.key);
      break;
    case SDL_MOUSEMOTION:
      if (loop.replaying) break;  // a move is no try to reach the guest: no line for it
      if (!loop.paused) move_pointer(loop, event.motion.x, event.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (ignored_in_replay(loop)) break;
      if (!loop.paused) risc_mouse_button(loop.risc, event.button.button, event.button.state == SDL_PRESSED);
      break;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
      if (ignored_in_replay(loop)) {
        SDL_free(event.drop.file);
        break;
      }
      handle_drop(loop, event.drop);
      break;
  }
}
