/*
 * Carries text between the guest's clipboard device and the desktop, freeing SDL's buffer once a
 * string holds its contents.
 */
#include "sdl-clipboard.h"

#include <SDL.h>

SDLClipboard sdl_clipboard;

std::optional<std::string> SDLClipboard::get_host_text() {
  char *text = SDL_GetClipboardText();
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string s(text);
  SDL_free(text);
  return s;
}

void SDLClipboard::set_host_text(const char *text) { SDL_SetClipboardText(text); }
