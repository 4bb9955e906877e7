// PS/2 scan code set 2 encoding of host key transitions.
//
//     uint8_t buf[8];
//     int n = ps2_encode(HID_UP, true, Ps2Shift{}, buf);  // E0 12 E0 75
//     risc_keyboard_input(risc, buf, n);
//
// Keys are looked up by USB HID usage, the key's position, so the guest gets
// the same codes whatever layout the host keyboard uses. SDL's scancodes and
// the browser's key codes name the same usages, so this needs no front end.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hid-usage.h"

enum k_type : uint8_t {
  K_UNKNOWN = 0,       // no PS/2 code; nothing is sent
  K_NORMAL = 1,        // one-byte make code
  K_EXTENDED = 2,      // make code after E0
  K_NUMLOCK_HACK = 3,  // extended key wrapped in a fake left Shift, as with Num Lock on
  K_SHIFT_HACK = 4,    // extended key that lifts the held Shift keys around itself
};

struct k_info {
  uint8_t code;  // make code without prefixes
  k_type type;
};

namespace ps2_detail {

struct key_entry {
  HidUsage scancode;
  uint8_t code;
  k_type type;
};

inline constexpr key_entry filled_keys[] = {
    {HID_A, 0x1C, K_NORMAL},
    {HID_B, 0x32, K_NORMAL},
    {HID_C, 0x21, K_NORMAL},
    {HID_D, 0x23, K_NORMAL},
    {HID_E, 0x24, K_NORMAL},
    {HID_F, 0x2B, K_NORMAL},
    {HID_G, 0x34, K_NORMAL},
    {HID_H, 0x33, K_NORMAL},
    {HID_I, 0x43, K_NORMAL},
    {HID_J, 0x3B, K_NORMAL},
    {HID_K, 0x42, K_NORMAL},
    {HID_L, 0x4B, K_NORMAL},
    {HID_M, 0x3A, K_NORMAL},
    {HID_N, 0x31, K_NORMAL},
    {HID_O, 0x44, K_NORMAL},
    {HID_P, 0x4D, K_NORMAL},
    {HID_Q, 0x15, K_NORMAL},
    {HID_R, 0x2D, K_NORMAL},
    {HID_S, 0x1B, K_NORMAL},
    {HID_T, 0x2C, K_NORMAL},
    {HID_U, 0x3C, K_NORMAL},
    {HID_V, 0x2A, K_NORMAL},
    {HID_W, 0x1D, K_NORMAL},
    {HID_X, 0x22, K_NORMAL},
    {HID_Y, 0x35, K_NORMAL},
    {HID_Z, 0x1A, K_NORMAL},

    {HID_1, 0x16, K_NORMAL},
    {HID_2, 0x1E, K_NORMAL},
    {HID_3, 0x26, K_NORMAL},
    {HID_4, 0x25, K_NORMAL},
    {HID_5, 0x2E, K_NORMAL},
    {HID_6, 0x36, K_NORMAL},
    {HID_7, 0x3D, K_NORMAL},
    {HID_8, 0x3E, K_NORMAL},
    {HID_9, 0x46, K_NORMAL},
    {HID_0, 0x45, K_NORMAL},

    {HID_RETURN, 0x5A, K_NORMAL},
    {HID_ESCAPE, 0x76, K_NORMAL},
    {HID_BACKSPACE, 0x66, K_NORMAL},
    {HID_TAB, 0x0D, K_NORMAL},
    {HID_SPACE, 0x29, K_NORMAL},
    {HID_MINUS, 0x4E, K_NORMAL},
    {HID_EQUALS, 0x55, K_NORMAL},
    {HID_LEFTBRACKET, 0x54, K_NORMAL},
    {HID_RIGHTBRACKET, 0x5B, K_NORMAL},
    {HID_BACKSLASH, 0x5D, K_NORMAL},
    {HID_NONUSHASH, 0x5D, K_NORMAL},  // an ISO keyboard's key in the backslash position
    {HID_SEMICOLON, 0x4C, K_NORMAL},
    {HID_APOSTROPHE, 0x52, K_NORMAL},
    {HID_GRAVE, 0x0E, K_NORMAL},
    {HID_COMMA, 0x41, K_NORMAL},
    {HID_PERIOD, 0x49, K_NORMAL},
    {HID_SLASH, 0x4A, K_NORMAL},
    {HID_NONUSBACKSLASH, 0x61, K_NORMAL},

    {HID_F1, 0x05, K_NORMAL},
    {HID_F2, 0x06, K_NORMAL},
    {HID_F3, 0x04, K_NORMAL},
    {HID_F4, 0x0C, K_NORMAL},
    {HID_F5, 0x03, K_NORMAL},
    {HID_F6, 0x0B, K_NORMAL},
    {HID_F7, 0x83, K_NORMAL},  // the one make code above 0x7F
    {HID_F8, 0x0A, K_NORMAL},
    {HID_F9, 0x01, K_NORMAL},
    {HID_F10, 0x09, K_NORMAL},
    {HID_F11, 0x78, K_NORMAL},
    {HID_F12, 0x07, K_NORMAL},

    // The keypad digits and period share their codes with the navigation keys but have no prefix.
    {HID_KP_MULTIPLY, 0x7C, K_NORMAL},
    {HID_KP_MINUS, 0x7B, K_NORMAL},
    {HID_KP_PLUS, 0x79, K_NORMAL},
    {HID_KP_1, 0x69, K_NORMAL},
    {HID_KP_2, 0x72, K_NORMAL},
    {HID_KP_3, 0x7A, K_NORMAL},
    {HID_KP_4, 0x6B, K_NORMAL},
    {HID_KP_5, 0x73, K_NORMAL},
    {HID_KP_6, 0x74, K_NORMAL},
    {HID_KP_7, 0x6C, K_NORMAL},
    {HID_KP_8, 0x75, K_NORMAL},
    {HID_KP_9, 0x7D, K_NORMAL},
    {HID_KP_0, 0x70, K_NORMAL},
    {HID_KP_PERIOD, 0x71, K_NORMAL},

    {HID_LCTRL, 0x14, K_NORMAL},
    {HID_LSHIFT, 0x12, K_NORMAL},
    {HID_LALT, 0x11, K_NORMAL},
    {HID_RSHIFT, 0x59, K_NORMAL},

    {HID_KP_ENTER, 0x5A, K_EXTENDED},
    {HID_APPLICATION, 0x2F, K_EXTENDED},
    {HID_LGUI, 0x1F, K_EXTENDED},
    {HID_RCTRL, 0x14, K_EXTENDED},
    {HID_RALT, 0x11, K_EXTENDED},
    {HID_RGUI, 0x27, K_EXTENDED},

    {HID_INSERT, 0x70, K_NUMLOCK_HACK},
    {HID_HOME, 0x6C, K_NUMLOCK_HACK},
    {HID_PAGEUP, 0x7D, K_NUMLOCK_HACK},
    {HID_DELETE, 0x71, K_NUMLOCK_HACK},
    {HID_END, 0x69, K_NUMLOCK_HACK},
    {HID_PAGEDOWN, 0x7A, K_NUMLOCK_HACK},
    {HID_RIGHT, 0x74, K_NUMLOCK_HACK},
    {HID_LEFT, 0x6B, K_NUMLOCK_HACK},
    {HID_DOWN, 0x72, K_NUMLOCK_HACK},
    {HID_UP, 0x75, K_NUMLOCK_HACK},

    {HID_KP_DIVIDE, 0x4A, K_SHIFT_HACK},
};

constexpr std::array<k_info, HID_USAGE_COUNT> make_keymap() {
  std::array<k_info, HID_USAGE_COUNT> map{};
  for (const key_entry &k : filled_keys) {
    map[k.scancode] = {k.code, k.type};
  }
  return map;
}

}  // namespace ps2_detail

// One entry per HID usage; keys not listed are {0, K_UNKNOWN}.
inline constexpr std::array<k_info, HID_USAGE_COUNT> keymap = ps2_detail::make_keymap();

// The host's Shift keys held at the moment of a key transition.
struct Ps2Shift {
  bool left = false;
  bool right = false;
};

// Writes the bytes for one key going down (make) or up to out, which holds
// at least 8 bytes, and returns their number (0 for keys with no code).
// usage must lie in 0 ... HID_USAGE_COUNT - 1, as SDL's scancodes do. Only the keypad
// divide key looks at shift.
int ps2_encode(int usage, bool make, Ps2Shift shift, uint8_t *out);

// The key that types c on a US keyboard, and whether it needs Shift: the
// printable ASCII characters, Enter for '\n' and Tab for '\t'. False for any
// other character.
bool ps2_us_key(char c, int *scancode, bool *shift);

// The bytes of typing c on a US keyboard into out (at least 8 bytes): the
// key's make and break, inside a left Shift press and release when c needs
// it. Returns their number, 0 for a character no key types.
int ps2_type(char c, uint8_t *out);

// Keys by name, for scripts: the names of the keys that are not characters.
struct Ps2KeyName {
  const char *name;
  HidUsage scancode;
};
std::span<const Ps2KeyName> ps2_key_names();

// The key of a name, without regard to case: a name of ps2_key_names (Enter,
// Up, F5, KP7, LShift ...), or a character its US key types without Shift
// ("a", "7", "/"; "A" is the same key as "a"). False for any other name.
bool ps2_key_named(std::string_view name, int *scancode);
