/*
 * Finds the HID usage for a character or a key name and turns usages into the PS/2 bytes of a key
 * going down or up. ps2_type joins the two halves: ps2_us_key gives the usage and whether Shift is
 * needed, and ps2_encode appends the bytes for each press and release. The form of those bytes
 * comes from the key's type in keymap. Nothing is kept between calls, so the state of the Shift
 * keys is passed in by the caller.
 */
#include "sdl-ps2.h"

#include <algorithm>

namespace {

struct UsKey {
  char plain, shifted;  // shifted 0: the key types nothing else with Shift
  HidUsage scancode;
};

// The letters are missing because ps2_us_key computes them.
constexpr UsKey us_keys[] = {
    {'1', '!', HID_1},          {'2', '@', HID_2},           {'3', '#', HID_3},
    {'4', '$', HID_4},          {'5', '%', HID_5},           {'6', '^', HID_6},
    {'7', '&', HID_7},          {'8', '*', HID_8},           {'9', '(', HID_9},
    {'0', ')', HID_0},          {' ', 0, HID_SPACE},         {'-', '_', HID_MINUS},
    {'=', '+', HID_EQUALS},     {'[', '{', HID_LEFTBRACKET}, {']', '}', HID_RIGHTBRACKET},
    {'\\', '|', HID_BACKSLASH}, {';', ':', HID_SEMICOLON},   {'\'', '"', HID_APOSTROPHE},
    {',', '<', HID_COMMA},      {'.', '>', HID_PERIOD},      {'/', '?', HID_SLASH},
    {'`', '~', HID_GRAVE},      {'\n', 0, HID_RETURN},       {'\t', 0, HID_TAB},
};

// Several names may share a usage, and a modifier named without a side means the left key: "Ctrl"
// and "LCtrl" are both HID_LCTRL.
constexpr Ps2KeyName key_names[] = {
    {"Enter", HID_RETURN},
    {"Return", HID_RETURN},
    {"Escape", HID_ESCAPE},
    {"Esc", HID_ESCAPE},
    {"Backspace", HID_BACKSPACE},
    {"Tab", HID_TAB},
    {"Space", HID_SPACE},
    {"Insert", HID_INSERT},
    {"Delete", HID_DELETE},
    {"Home", HID_HOME},
    {"End", HID_END},
    {"PageUp", HID_PAGEUP},
    {"PageDown", HID_PAGEDOWN},
    {"Left", HID_LEFT},
    {"Right", HID_RIGHT},
    {"Up", HID_UP},
    {"Down", HID_DOWN},
    {"Menu", HID_APPLICATION},
    {"F1", HID_F1},
    {"F2", HID_F2},
    {"F3", HID_F3},
    {"F4", HID_F4},
    {"F5", HID_F5},
    {"F6", HID_F6},
    {"F7", HID_F7},
    {"F8", HID_F8},
    {"F9", HID_F9},
    {"F10", HID_F10},
    {"F11", HID_F11},
    {"F12", HID_F12},
    {"KP0", HID_KP_0},
    {"KP1", HID_KP_1},
    {"KP2", HID_KP_2},
    {"KP3", HID_KP_3},
    {"KP4", HID_KP_4},
    {"KP5", HID_KP_5},
    {"KP6", HID_KP_6},
    {"KP7", HID_KP_7},
    {"KP8", HID_KP_8},
    {"KP9", HID_KP_9},
    {"KP.", HID_KP_PERIOD},
    {"KP/", HID_KP_DIVIDE},
    {"KP*", HID_KP_MULTIPLY},
    {"KP-", HID_KP_MINUS},
    {"KP+", HID_KP_PLUS},
    {"KPEnter", HID_KP_ENTER},
    {"Shift", HID_LSHIFT},
    {"LShift", HID_LSHIFT},
    {"RShift", HID_RSHIFT},
    {"Ctrl", HID_LCTRL},
    {"LCtrl", HID_LCTRL},
    {"RCtrl", HID_RCTRL},
    {"Alt", HID_LALT},
    {"LAlt", HID_LALT},
    {"RAlt", HID_RALT},
    {"Gui", HID_LGUI},
    {"LGui", HID_LGUI},
    {"RGui", HID_RGUI},
};

// Changes ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::span<const Ps2KeyName> ps2_key_names() { return key_names; }

// Tries the table first, ignoring case, then takes a single printable character as the key that
// types it. *scancode means something only when the result is true: for "!" it is set to HID_1
// before the name is refused for needing Shift.
bool ps2_key_named(std::string_view name, int *scancode) {
  for (const Ps2KeyName &k : key_names) {
    std::string_view known = k.name;
    // The sizes must match first, as std::equal is given no end for the second range.
    if (known.size() == name.size() && std::equal(known.begin(), known.end(), name.begin(),
                                                  [](char a, char b) { return lower(a) == lower(b); })) {
      *scancode = k.scancode;
      return true;
    }
  }
  bool shift = false;
  // Lowering the letter makes "A" and "a" the same key, with no Shift asked for. A space is
  // refused here; its name is "Space".
  return name.size() == 1 && name[0] > ' ' && name[0] < 127 && ps2_us_key(lower(name[0]), scancode, &shift) &&
         !shift;
}

bool ps2_us_key(char c, int *scancode, bool *shift) {
  // The letters sit in alphabetical order among the HID usages.
  if (c >= 'a' && c <= 'z') {
    *scancode = HID_A + (c - 'a');
    *shift = false;
    return true;
  }
  if (c >= 'A' && c <= 'Z') {
    *scancode = HID_A + (c - 'A');
    *shift = true;
    return true;
  }
  for (const UsKey &k : us_keys) {
    // Without the test for 0, a NUL character would match the first key that has no shifted
    // character, the space bar.
    if (c == k.plain || (k.shifted != 0 && c == k.shifted)) {
      *scancode = k.scancode;
      *shift = c != k.plain;
      return true;
    }
  }
  return false;
}

// Writes a whole keystroke to out and returns its length, 0 for a character the US layout can't
// type.
int ps2_type(char c, uint8_t *out) {
  int scancode;
  bool shift;
  if (!ps2_us_key(c, &scancode, &shift)) {
    return 0;
  }
  int n = 0;
  // Shift goes down before the key and comes up after it, so the guest sees it held for the whole
  // stroke.
  if (shift) n += ps2_encode(HID_LSHIFT, true, {}, out + n);
  n += ps2_encode(scancode, true, {}, out + n);
  n += ps2_encode(scancode, false, {}, out + n);
  if (shift) n += ps2_encode(HID_LSHIFT, false, {}, out + n);
  return n;
}

// Returns the number of bytes written, at most 8: a K_SHIFT_HACK press with both Shift keys held.
// usage indexes keymap directly and must lie within it.
int ps2_encode(int usage, bool make, Ps2Shift shift, uint8_t *out) {
  constexpr uint8_t LEFT_SHIFT = 0x12, RIGHT_SHIFT = 0x59;
  const k_info k = keymap[usage];
  int n = 0;
  auto extended_make = [&](uint8_t code) {
    out[n++] = 0xE0;
    out[n++] = code;
  };
  auto extended_break = [&](uint8_t code) {
    out[n++] = 0xE0;
    out[n++] = 0xF0;
    out[n++] = code;
  };
  switch (k.type) {
    // Nothing is written and the result is 0, so a caller adding up lengths simply skips the key.
    case K_UNKNOWN:
      break;
    case K_NORMAL:
      if (!make) out[n++] = 0xF0;
      out[n++] = k.code;
      break;
    case K_EXTENDED:
      make ? extended_make(k.code) : extended_break(k.code);
      break;
    // The key is wrapped in an extended left Shift, undone in reverse order. For code 0x70 the
    // press is E0 12 E0 70 and the release E0 F0 70 E0 F0 12.
    case K_NUMLOCK_HACK:
      if (make) {
        extended_make(LEFT_SHIFT);
        extended_make(k.code);
      } else {
        extended_break(k.code);
        extended_break(LEFT_SHIFT);
      }
      break;
    case K_SHIFT_HACK:
      // A real keyboard lifts the held Shift keys around this key so that it reads as unshifted.
      if (make) {
        if (shift.left) extended_break(LEFT_SHIFT);
        if (shift.right) extended_break(RIGHT_SHIFT);
        extended_make(k.code);
      } else {
        // The key comes up before the Shift keys are put back, in the reverse of the order they
        // were lifted. With left Shift held and code 0x71, the press is E0 F0 12 E0 71 and the
        // release E0 F0 71 E0 12.
        extended_break(k.code);
        if (shift.right) extended_make(RIGHT_SHIFT);
        if (shift.left) extended_make(LEFT_SHIFT);
      }
      break;
  }
  return n;
}
