#include "sdl-clipboard.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

SDLClipboard sdl_clipboard;

void SDLClipboard::reset() {
  // Only a get holds SDL's text; every other buffer came from malloc.
  if (state == GET) {
    SDL_free(data);
  } else {
    std::free(data);
  }
  state = IDLE;
  data = nullptr;
  data_len = 0;
  data_ptr = 0;
}

uint32_t SDLClipboard::read_control() {
  reset();
  char *text = SDL_GetClipboardText();
  if (text == nullptr) {
    return 0;
  }
  size_t len = std::strlen(text);
  if (len == 0 || len > UINT32_MAX) {
    SDL_free(text);
    return 0;
  }
  state = GET;
  data = text;
  data_len = len;
  size_t crlf = 0;
  for (size_t i = 0; i + 1 < len; i++) {
    if (text[i] == '\r' && text[i + 1] == '\n') {
      crlf++;
    }
  }
  return static_cast<uint32_t>(len - crlf);
}

uint32_t SDLClipboard::read_data() {
  if (state != GET) {
    return 0;
  }
  uint8_t c = static_cast<uint8_t>(data[data_ptr++]);
  // The terminating zero makes the look-ahead safe at the last byte.
  if (c == '\r' && data[data_ptr] == '\n') {
    data_ptr++;
  } else if (c == '\n') {
    c = '\r';
  }
  if (data_ptr == data_len) {
    reset();
  }
  return c;
}

void SDLClipboard::write_control(uint32_t len) {
  reset();
  if (len == UINT32_MAX) {
    return;
  }
  // The guest chooses the size, so a failed allocation just leaves the device idle.
  char *buf = static_cast<char *>(std::malloc(size_t{len} + 1));
  if (buf == nullptr) {
    return;
  }
  state = PUT;
  data = buf;
  data_len = len;
}

void SDLClipboard::write_data(uint32_t c) {
  if (state != PUT) {
    return;
  }
  // A put of length 0 has no room: drop the byte and end the put unchanged.
  if (data_ptr >= data_len) {
    reset();
    return;
  }
  uint8_t b = static_cast<uint8_t>(c);
  data[data_ptr++] = static_cast<char>(b == '\r' ? '\n' : b);
  if (data_ptr == data_len) {
    data[data_len] = '\0';
    SDL_SetClipboardText(data);
    reset();
  }
}
