/*
 * Builds the title text from a TitleState and hands it to SDL only when it differs from the last,
 * so the frame loop can call show every frame.
 */
#include "sdl-main-title.h"

std::string window_title(const TitleState &state) {
  std::string title = "Varnel";
  if (!state.image.empty()) title += " - " + state.image;
  std::string flags;
  auto flag = [&](bool on, const char *name) {
    if (!on) return;
    if (!flags.empty()) flags += ", ";
    flags += name;
  };
  flag(state.paused, "paused");
  flag(state.turbo, "turbo");
  flag(state.disk_paused, "disk paused");
  if (!flags.empty()) title += " (" + flags + ")";
  return title;
}

std::string title_image_name(const char *path) {
  if (path == nullptr) return "";
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.find_last_of('/');
  // "/a/b.img" gives "b.img"; a lone "/" is kept whole, as cutting after its slash would leave
  // nothing.
  return slash == std::string::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

void WindowTitle::show(SDL_Window *window, const TitleState &state) {
  std::string title = window_title(state);
  if (title == shown_) return;
  SDL_SetWindowTitle(window, title.c_str());
  shown_ = title;
}
