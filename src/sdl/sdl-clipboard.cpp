/*
 * Bridges the guest's clipboard device to the desktop clipboard, one call in each direction, with
 * a flag per failure so that its message is printed once per instance.
 */
#include "sdl-clipboard.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

SDLClipboard sdl_clipboard;

std::optional<std::string> SDLClipboard::get_host_text() {
  // SDL keeps its last error until cleared, so an old one would make a truly empty clipboard look
  // unreadable in the check below.
  SDL_ClearError();
  char *text = SDL_GetClipboardText();
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string s(text);
  SDL_free(text);
  // An empty text with an error is one SDL could not get from its owner.
  if (s.empty() && *SDL_GetError() != '\0') {
    if (!said_unreadable_) {
      fprintf(stderr,
              "Can't read the host clipboard (%s), as its text may be too large: the guest sees it empty\n",
              SDL_GetError());
      said_unreadable_ = true;
    }
    return std::nullopt;
  }
  return s;
}

void SDLClipboard::set_host_text(const char *text) {
  size_t len = strlen(text);
  if (len > SDL_CLIPBOARD_MAX) {
    if (!said_too_long_) {
      fprintf(stderr,
              "The guest's clipboard text of %zu bytes is not put on the host clipboard, which takes %zu at "
              "most\n",
              len, SDL_CLIPBOARD_MAX);
      said_too_long_ = true;
    }
    return;
  }
  SDL_SetClipboardText(text);
}
