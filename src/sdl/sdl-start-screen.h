// The start screen of a risc started with no image (--start-screen, as the
// desktop entry starts it): the demo guest, the images used lately, and a
// window to drop a disk image on, and an Open entry where the desktop has a
// file chooser (see file-chooser.h). Drawn by the host with the messages' font.
#pragma once

#include <SDL.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

struct StartChoice {
  std::string label;  // as listed
  std::string image;  // the image's path; empty for the demo
  bool demo = false;
  bool open = false;  // the Open entry: the desktop's file chooser
};

struct StartResult {
  bool demo = false;
  std::string image;
};

// The demo first when one is installed, then the recent images.
std::vector<StartChoice> start_choices(bool have_demo, const std::vector<std::string> &recent);

// Shows the screen until a choice is made (Return or a click on it), a file
// is dropped on the window or chosen in the file chooser, or the window is closed (Escape, the close
// button, or *quit set by a signal): none then. SDL's video must be up.
std::optional<StartResult> run_start_screen(const std::vector<StartChoice> &choices,
                                            volatile std::sig_atomic_t *quit);
