// The window's title: the system's name, the disk image's and the states a
// user should see, e.g. "Varnel - disk.img (paused)".
#pragma once

#include <SDL.h>

#include <string>

// What the title shows. A new state is a field here and a line in window_title.
struct TitleState {
  std::string image;         // the disk image's file name without its directory; empty: none
  bool paused = false;       // the guest is stopped by the pause key
  bool turbo = false;        // the guest runs as fast as it can
  bool disk_paused = false;  // the disk stopped after an error
};

// "Varnel", " - IMAGE" when there is one, then the states in brackets:
// "Varnel - disk.img (paused, disk paused)".
std::string window_title(const TitleState &state);

// The image's name as the title shows it: the path's last part.
std::string title_image_name(const char *path);

// Sets the window's title when it differs from the one last set here.
class WindowTitle {
 public:
  void show(SDL_Window *window, const TitleState &state);
  const std::string &text() const { return shown_; }

 private:
  std::string shown_;
};
