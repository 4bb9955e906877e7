// Host events to the machine: key bindings, PS/2 keys, mouse and window.
#pragma once

#include <SDL.h>

#include <array>
#include <bitset>
#include <cstdint>

#include "file-drop.h"
#include "key-table.h"
#include "messages.h"
#include "risc.h"
#include "screenshot.h"
#include "sdl-main-title.h"
#include "session-options.h"

// SDL's modifier state as the key table's KEY_MOD bits.
uint8_t key_mods(uint16_t sdl_mod);
// The action the bindings (the defaults when none) give a key event, by the key's position.
// With slot, also the slot of a slot action.
Action map_keyboard_event(const SDL_KeyboardEvent &event, const KeyBindings *keys = nullptr,
                          int *slot = nullptr);

int clamp(int x, int min, int max);

// A window position as the guest sees it: x from the left, y from the bottom,
// stuck to the nearest edge when outside the picture.
struct MousePosition {
  int x, y;
  bool offscreen;
};
// ex and ey are output pixels, which display_rect is in.
MousePosition map_mouse_position(double ex, double ey, const SDL_Rect &display_rect, double display_scale,
                                 const SDL_Rect &risc_rect);

// What the frame loop keeps between frames and the dispatch reads or changes.
struct FrameLoop {
  RISC *risc;
  SDL_Window *window;
  SDL_Rect risc_rect;
  SDL_Rect display_rect;  // in output pixels
  double display_scale;
  bool fullscreen;
  bool mouse_was_offscreen;
  bool done;
  bool redraw;                       // the window needs the picture again though the guest changed nothing
  SDL_Renderer *renderer = nullptr;  // its output size places the picture; none: the window's size
  bool integer_scale = false;
  ScreenColors colors = SCREEN_COLORS;               // of the screenshots
  bool paused = false;                               // the guest stands still; its input is not queued
  std::bitset<SDL_NUM_SCANCODES> guest_keys_down{};  // the keys the guest was last told are down
  FileDrops *drops = nullptr;                        // where dropped files go; none: drops are ignored
  TitleState title = {};
  // The sizes the picture was last placed for, and output pixels per window
  // coordinate, which mouse positions come in.
  int output_w = 0, output_h = 0, window_w = 0, window_h = 0;
  double pointer_scale_x = 1, pointer_scale_y = 1;
  // Full screen made by hand, where no window manager makes it: the window's place before.
  bool fullscreen_by_hand = false;
  SDL_Rect windowed = {0, 0, 0, 0};
  bool turbo = false;  // the guest runs as fast as the host allows
  // --monitor: Pause stops the guest for the monitor. Asked for by a key, done by the frame loop:
  bool monitor = false;
  bool monitor_stop = false;
  bool save_state = false;
  bool load_state = false;
  int slot = 0;                       // of the snapshot to save or load; 0: the next free one, or the newest
  const KeyBindings *keys = nullptr;  // none: the defaults
  Messages *messages = nullptr;       // what the window tells the user; none: only standard output
  bool record = false;                // the record key was pressed: the frame loop starts or ends a recording
  bool replaying = false;             // the guest's input comes from a recording; the host's is ignored
  bool told_replaying = false;        // the line saying so has been printed
};

void handle_event(FrameLoop &loop, const SDL_Event &event);

// Switches between window and full screen, the latter made by hand where no
// window manager would carry out SDL's request.
void toggle_fullscreen(FrameLoop &loop);

// Places the picture again when the renderer's output size or the window's
// size changed since it was last placed; true when it did. Called for every
// window event and once a frame, as not every change comes with an event
// (full screen without a window manager).
bool refit(FrameLoop &loop);

// Milliseconds left of a frame of period ms, negative when it overran; right
// also across the wrap of the millisecond counter.
inline int32_t frame_delay(uint32_t frame_start, uint32_t frame_end, uint32_t period) {
  return static_cast<int32_t>(frame_start + period - frame_end);
}
