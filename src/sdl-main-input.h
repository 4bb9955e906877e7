// Host events to the machine: key bindings, PS/2 keys, mouse and window.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>

#include "risc.h"

enum Action {
  ACTION_VARNEL_INPUT,
  ACTION_QUIT,
  ACTION_RESET,
  ACTION_TOGGLE_FULLSCREEN,
  ACTION_FAKE_MOUSE1,
  ACTION_FAKE_MOUSE2,
  ACTION_FAKE_MOUSE3,
  ACTION_SAVE_STATE,  // a snapshot beside the disk image
  ACTION_PAUSE,       // the monitor stops the guest
};

// A binding: a key going down or up with one of mod1 and one of mod2 held
// (0 for either means no condition).
struct KeyMapping {
  int state;
  SDL_Keycode sym;
  SDL_Keymod mod1, mod2;
  Action action;
};

inline constexpr std::array<KeyMapping, 10> key_map = {{
    {SDL_PRESSED, SDLK_F4, KMOD_ALT, KMOD_NONE, ACTION_QUIT},
    {SDL_PRESSED, SDLK_F12, KMOD_NONE, KMOD_NONE, ACTION_RESET},
    {SDL_PRESSED, SDLK_DELETE, KMOD_CTRL, KMOD_SHIFT, ACTION_RESET},
    {SDL_PRESSED, SDLK_F11, KMOD_NONE, KMOD_NONE, ACTION_TOGGLE_FULLSCREEN},
    {SDL_PRESSED, SDLK_RETURN, KMOD_ALT, KMOD_NONE, ACTION_TOGGLE_FULLSCREEN},
    {SDL_PRESSED, SDLK_f, KMOD_GUI, KMOD_SHIFT, ACTION_TOGGLE_FULLSCREEN},
    {SDL_PRESSED, SDLK_LALT, KMOD_NONE, KMOD_NONE, ACTION_FAKE_MOUSE2},
    {SDL_RELEASED, SDLK_LALT, KMOD_NONE, KMOD_NONE, ACTION_FAKE_MOUSE2},
    // Shift+Pause before Pause, which matches whatever else is held.
    {SDL_PRESSED, SDLK_PAUSE, KMOD_SHIFT, KMOD_NONE, ACTION_SAVE_STATE},
    {SDL_PRESSED, SDLK_PAUSE, KMOD_NONE, KMOD_NONE, ACTION_PAUSE},
}};

// The first binding that matches, else ACTION_VARNEL_INPUT.
Action map_keyboard_event(const SDL_KeyboardEvent &event);

int clamp(int x, int min, int max);

// A window position as the guest sees it: x from the left, y from the bottom,
// stuck to the nearest edge when outside the picture.
struct MousePosition {
  int x, y;
  bool offscreen;
};
MousePosition map_mouse_position(int ex, int ey, const SDL_Rect &display_rect, double display_scale,
                                 const SDL_Rect &risc_rect);

// What the frame loop keeps between frames and the dispatch reads or changes.
struct FrameLoop {
  RISC *risc;
  SDL_Window *window;
  SDL_Rect risc_rect;
  SDL_Rect display_rect;
  double display_scale;
  bool fullscreen;
  bool mouse_was_offscreen;
  bool done;
  bool redraw;  // the window needs the picture again though the guest changed nothing
  // Asked for by a key, done by the frame loop.
  bool save_state = false;
  bool pause = false;
};

void handle_event(FrameLoop &loop, const SDL_Event &event);

// Milliseconds left of a frame of period ms, negative when it overran; right
// also across the wrap of the millisecond counter.
inline int32_t frame_delay(uint32_t frame_start, uint32_t frame_end, uint32_t period) {
  return static_cast<int32_t>(frame_start + period - frame_end);
}
