/*
 * Turns characters and key names into SDL scancodes, and scancodes into the bytes a PS/2 keyboard
 * sends. ps2_encode writes the bytes from a key's keymap entry; ps2_type finds a character's key
 * through ps2_us_key and then joins several ps2_encode calls. ps2_key_named searches key_names
 * before it falls back on ps2_us_key. No state is kept between calls, so the caller passes in the
 * Shift keys held.
 */
#include "sdl-ps2.h"

#include <algorithm>

namespace {

struct UsKey {
  char plain, shifted;  // shifted 0: the key types nothing else with Shift
  SDL_Scancode scancode;
};

// Letters are absent because ps2_us_key computes their scancodes.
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

// Several names may share a scancode, as Enter and Return do; a search by name takes the first
// match.
constexpr Ps2KeyName key_names[] = {
    {"Enter", SDL_SCANCODE_RETURN},
    {"Return", SDL_SCANCODE_RETURN},
    {"Escape", SDL_SCANCODE_ESCAPE},
    {"Esc", SDL_SCANCODE_ESCAPE},
    {"Backspace", SDL_SCANCODE_BACKSPACE},
    {"Tab", SDL_SCANCODE_TAB},
    {"Space", SDL_SCANCODE_SPACE},
    {"Insert", SDL_SCANCODE_INSERT},
    {"Delete", SDL_SCANCODE_DELETE},
    {"Home", SDL_SCANCODE_HOME},
    {"End", SDL_SCANCODE_END},
    {"PageUp", SDL_SCANCODE_PAGEUP},
    {"PageDown", SDL_SCANCODE_PAGEDOWN},
    {"Left", SDL_SCANCODE_LEFT},
    {"Right", SDL_SCANCODE_RIGHT},
    {"Up", SDL_SCANCODE_UP},
    {"Down", SDL_SCANCODE_DOWN},
    {"Menu", SDL_SCANCODE_APPLICATION},
    {"F1", SDL_SCANCODE_F1},
    {"F2", SDL_SCANCODE_F2},
    {"F3", SDL_SCANCODE_F3},
    {"F4", SDL_SCANCODE_F4},
    {"F5", SDL_SCANCODE_F5},
    {"F6", SDL_SCANCODE_F6},
    {"F7", SDL_SCANCODE_F7},
    {"F8", SDL_SCANCODE_F8},
    {"F9", SDL_SCANCODE_F9},
    {"F10", SDL_SCANCODE_F10},
    {"F11", SDL_SCANCODE_F11},
    {"F12", SDL_SCANCODE_F12},
    {"KP0", SDL_SCANCODE_KP_0},
    {"KP1", SDL_SCANCODE_KP_1},
    {"KP2", SDL_SCANCODE_KP_2},
    {"KP3", SDL_SCANCODE_KP_3},
    {"KP4", SDL_SCANCODE_KP_4},
    {"KP5", SDL_SCANCODE_KP_5},
    {"KP6", SDL_SCANCODE_KP_6},
    {"KP7", SDL_SCANCODE_KP_7},
    {"KP8", SDL_SCANCODE_KP_8},
    {"KP9", SDL_SCANCODE_KP_9},
    {"KP.", SDL_SCANCODE_KP_PERIOD},
    {"KP/", SDL_SCANCODE_KP_DIVIDE},
    {"KP*", SDL_SCANCODE_KP_MULTIPLY},
    {"KP-", SDL_SCANCODE_KP_MINUS},
    {"KP+", SDL_SCANCODE_KP_PLUS},
    {"KPEnter", SDL_SCANCODE_KP_ENTER},
    {"Shift", SDL_SCANCODE_LSHIFT},
    {"LShift", SDL_SCANCODE_LSHIFT},
    {"RShift", SDL_SCANCODE_RSHIFT},
    {"Ctrl", SDL_SCANCODE_LCTRL},
    {"LCtrl", SDL_SCANCODE_LCTRL},
    {"RCtrl", SDL_SCANCODE_RCTRL},
    {"Alt", SDL_SCANCODE_LALT},
    {"LAlt", SDL_SCANCODE_LALT},
    {"RAlt", SDL_SCANCODE_RALT},
    {"Gui", SDL_SCANCODE_LGUI},
    {"LGui", SDL_SCANCODE_LGUI},
    {"RGui", SDL_SCANCODE_RGUI},
};

// ASCII only, so the result doesn't depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::span<const Ps2KeyName> ps2_key_names() { return key_names; }

bool ps2_key_named(std::string_view name, int *scancode) {
  for (const Ps2KeyName &k : key_names) {
    std::string_view known = k.name;
    // The sizes are compared first because std::equal reads as many characters from name as known
    // has.
    if (known.size() == name.size() && std::equal(known.begin(), known.end(), name.begin(),
                                                  [](char a, char b) { return lower(a) == lower(b); })) {
      *scancode = k.scancode;
      return true;
    }
  }
  bool shift = false;
  // Space and control characters are left to their names. A character that needs Shift fails: "!"
  // returns false, though *scancode has by then been set to the 1 key.
  return name.size() == 1 && name[0] > ' ' && name[0] < 127 && ps2_us_key(lower(name[0]), scancode, &shift) &&
         !shift;
}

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
    // Without the test for 0, a NUL character would match the space bar's empty shifted entry.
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
  // Shift encloses the key, so '!' becomes 12 16 F0 16 F0 12, six bytes.
  if (shift) n += ps2_encode(SDL_SCANCODE_LSHIFT, true, {}, out + n);
  n += ps2_encode(scancode, true, {}, out + n);
  n += ps2_encode(scancode, false, {}, out + n);
  if (shift) n += ps2_encode(SDL_SCANCODE_LSHIFT, false, {}, out + n);
  return n;
}

int ps2_encode(int sdl_scancode, bool make, Ps2Shift shift, uint8_t *out) {
  // The index isn't checked here; the caller keeps it in range.
  const k_info k = keymap[sdl_scancode];
  int n = 0;
  switch (k.type) {
    case K_UNKNOWN:
      break;
    case K_NORMAL:
      // F0 marks a release: A sends 1C going down and F0 1C coming up.
      if (!make) out[n++] = 0xF0;
      out[n++] = k.code;
      break;
    case K_EXTENDED:
      out[n++] = 0xE0;
      // The release mark goes between E0 and the code: right Ctrl comes up as E0 F0 14.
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
        // The release undoes the press in reverse order, key first and then the fake Shift: Up
        // gives E0 F0 75 E0 F0 12.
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
        // With both Shift keys held the press is E0 F0 12 E0 F0 59 E0 4A, the longest sequence
        // here, and it fills the 8 bytes out must hold.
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
        // Shift keys are pressed again in the reverse of the order they were lifted. This goes by
        // the state passed for the release, so a Shift let go in the meantime isn't pressed again.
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
