// Host events to the machine: key bindings, PS/2 keys, mouse and window.
#pragma once

#include <SDL.h>

#include <array>
#include <bitset>
#include <cstdint>

#include "file-drop.h"
#include "risc.h"
#include "screenshot.h"
#include "sdl-main-title.h"
#include "session-options.h"

enum Action {
  ACTION_VARNEL_INPUT,
  ACTION_QUIT,
  ACTION_RESET,
  ACTION_TOGGLE_FULLSCREEN,
  ACTION_FAKE_MOUSE1,
  ACTION_FAKE_MOUSE2,
  ACTION_FAKE_MOUSE3,
  ACTION_PAUSE,         // stop or restart the guest; with --monitor, stop it for the monitor
  ACTION_SCREENSHOT,    // the framebuffer as a PNG in the current directory
  ACTION_TOGGLE_TURBO,  // the guest at the host's full speed, or at its normal pace
  ACTION_SAVE_STATE,    // a snapshot beside the disk image
};

// A binding: a key going down or up with one of mod1 and one of mod2 held
// (0 for either means no condition). Extra modifiers don't stop a row from
// matching, so a key's rows with modifiers come before its plain row.
struct KeyMapping {
  int state;
  SDL_Keycode sym;
  SDL_Keymod mod1, mod2;
  Action action;
};

inline constexpr std::array<KeyMapping, 12> key_map = {{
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
    {SDL_PRESSED, SDLK_PRINTSCREEN, KMOD_NONE, KMOD_NONE, ACTION_SCREENSHOT},
    {SDL_PRESSED, SDLK_SCROLLLOCK, KMOD_NONE, KMOD_NONE, ACTION_TOGGLE_TURBO},
}};

// The keys as --help lists them.
inline constexpr HelpLine key_help[] = {
    {"Alt+F4", "Quit"},
    {"F12, Ctrl+Shift+Delete", "Reset the processor; memory, disk and devices are kept"},
    {"F11, Alt+Return, GUI+Shift+F", "Switch between window and full screen"},
    {"Left Alt", "Middle mouse button"},
    {"Pause", "Pause or resume the guest; --monitor: stop and prompt"},
    {"Shift+Pause", "Save a snapshot to DISK-IMAGE.state and print its name"},
    {"Print Screen", "Save the screen as risc-DATE-TIME.png in the current directory"},
    {"Scroll Lock", "Turbo: run the guest as fast as the host allows, or at its normal pace"},
    {"any other key", "Sent to the guest"},
};

// The first binding that matches, else ACTION_VARNEL_INPUT.
Action map_keyboard_event(const SDL_KeyboardEvent &event);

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
