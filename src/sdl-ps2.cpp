#include "sdl-ps2.h"

namespace {

struct UsKey {
  char plain, shifted;  // shifted 0: the key types nothing else with Shift
  SDL_Scancode scancode;
};

constexpr UsKey us_keys[] = {
    {'1', '!', SDL_SCANCODE_1},
    {'2', '@', SDL_SCANCODE_2},
    {'3', '#', SDL_SCANCODE_3},
    {'4', '$', SDL_SCANCODE_4},
    {'5', '%', SDL_SCANCODE_5},
    {'6', '^', SDL_SCANCODE_6},
    {'7', '&', SDL_SCANCODE_7},
    {'8', '*', SDL_SCANCODE_8},
    {'9', '(', SDL_SCANCODE_9},
    {'0', ')', SDL_SCANCODE_0},
    {' ', 0, SDL_SCANCODE_SPACE},
    {'-', '_', SDL_SCANCODE_MINUS},
    {'=', '+', SDL_SCANCODE_EQUALS},
    {'[', '{', SDL_SCANCODE_LEFTBRACKET},
    {']', '}', SDL_SCANCODE_RIGHTBRACKET},
    {'\\', '|', SDL_SCANCODE_BACKSLASH},
    {';', ':', SDL_SCANCODE_SEMICOLON},
    {'\'', '"', SDL_SCANCODE_APOSTROPHE},
    {',', '<', SDL_SCANCODE_COMMA},
    {'.', '>', SDL_SCANCODE_PERIOD},
    {'/', '?', SDL_SCANCODE_SLASH},
    {'`', '~', SDL_SCANCODE_GRAVE},
    {'\n', 0, SDL_SCANCODE_RETURN},
    {'\t', 0, SDL_SCANCODE_TAB},
};

}  // namespace

bool ps2_us_key(char c, int *scancode, bool *shift) {
  // The letters sit in alphabetical order among SDL's scancodes.
  if (c >= 'a' && c <= 'z') {
    *scancode = SDL_SCANCODE_A + (c - 'a');
    *shift = false;
    return true;
  }
  if (c >= 'A' && c <= 'Z') {
    *scancode = SDL_SCANCODE_A + (c - 'A');
    *shift = true;
    return true;
  }
  for (const UsKey &k : us_keys) {
    if (c == k.plain || (k.shifted != 0 && c == k.shifted)) {
      *scancode = k.scancode;
      *shift = c != k.plain;
      return true;
    }
  }
  return false;
}

int ps2_type(char c, uint8_t *out) {
  int scancode;
  bool shift;
  if (!ps2_us_key(c, &scancode, &shift)) {
    return 0;
  }
  int n = 0;
  if (shift) n += ps2_encode(SDL_SCANCODE_LSHIFT, true, {}, out + n);
  n += ps2_encode(scancode, true, {}, out + n);
  n += ps2_encode(scancode, false, {}, out + n);
  if (shift) n += ps2_encode(SDL_SCANCODE_LSHIFT, false, {}, out + n);
  return n;
}

int ps2_encode(int sdl_scancode, bool make, Ps2Shift shift, uint8_t *out) {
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
      if (make) {
        if (shift.left) {
          out[n++] = 0xE0;
          out[n++] = 0xF0;
          out[n++] = 0x12;
        }
        if (shift.right) {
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
        if (shift.right) {
          out[n++] = 0xE0;
          out[n++] = 0x59;
        }
        if (shift.left) {
          out[n++] = 0xE0;
          out[n++] = 0x12;
        }
      }
      break;
    }
  }
  return n;
}
