#include "sdl-ps2.h"

#include <SDL_keyboard.h>

int ps2_encode(int sdl_scancode, bool make, uint8_t *out) {
  const k_info k = keymap[sdl_scancode];
  int n = 0;
  switch (k.type) {
    case K_UNKNOWN:
      break;
    case K_NORMAL:
      if (!make) out[n++] = 0xF0;
      out[n++] = k.code;
      break;
    case K_EXTENDED:
      out[n++] = 0xE0;
      if (!make) out[n++] = 0xF0;
      out[n++] = k.code;
      break;
    case K_NUMLOCK_HACK:
      if (make) {
        out[n++] = 0xE0;
        out[n++] = 0x12;
        out[n++] = 0xE0;
        out[n++] = k.code;
      } else {
        out[n++] = 0xE0;
        out[n++] = 0xF0;
        out[n++] = k.code;
        out[n++] = 0xE0;
        out[n++] = 0xF0;
        out[n++] = 0x12;
      }
      break;
    case K_SHIFT_HACK: {
      // A real keyboard lifts the held Shift keys around this key so that it reads as unshifted.
      const SDL_Keymod mod = SDL_GetModState();
      if (make) {
        if (mod & KMOD_LSHIFT) {
          out[n++] = 0xE0;
          out[n++] = 0xF0;
          out[n++] = 0x12;
        }
        if (mod & KMOD_RSHIFT) {
          out[n++] = 0xE0;
          out[n++] = 0xF0;
          out[n++] = 0x59;
        }
        out[n++] = 0xE0;
        out[n++] = k.code;
      } else {
        out[n++] = 0xE0;
        out[n++] = 0xF0;
        out[n++] = k.code;
        if (mod & KMOD_RSHIFT) {
          out[n++] = 0xE0;
          out[n++] = 0x59;
        }
        if (mod & KMOD_LSHIFT) {
          out[n++] = 0xE0;
          out[n++] = 0x12;
        }
      }
      break;
    }
  }
  return n;
}
