// The browser's KeyboardEvent.code for each key the PS/2 table knows, so the
// page sends its keys through the same table as the desktop.
#pragma once

#include <string_view>

#include "hid-usage.h"

// One row of the lookup below. Several codes may share a usage, as "MetaLeft" and "OSLeft" both
// give HID_LGUI, so a row can be found by its code but a usage does not lead back to a single
// code.
struct WebKeyCode {
  // Names the key by its place on the keyboard, not the character it types, so the page's layout
  // does not alter it. The view points at a string literal, which lives as long as the program.
  std::string_view code;
  // What web_key hands to ps2_encode and web_key_action to the key bindings; the two shift usages
  // also update the page's shift state.
  HidUsage usage;
};

// clang-format off
inline constexpr WebKeyCode WEB_KEY_CODES[] = {
    {"KeyA", HID_A}, {"KeyB", HID_B}, {"KeyC", HID_C}, {"KeyD", HID_D}, {"KeyE", HID_E}, {"KeyF", HID_F},
    {"KeyG", HID_G}, {"KeyH", HID_H}, {"KeyI", HID_I}, {"KeyJ", HID_J}, {"KeyK", HID_K}, {"KeyL", HID_L},
    {"KeyM", HID_M}, {"KeyN", HID_N}, {"KeyO", HID_O}, {"KeyP", HID_P}, {"KeyQ", HID_Q}, {"KeyR", HID_R},
    {"KeyS", HID_S}, {"KeyT", HID_T}, {"KeyU", HID_U}, {"KeyV", HID_V}, {"KeyW", HID_W}, {"KeyX", HID_X},
    {"KeyY", HID_Y}, {"KeyZ", HID_Z},
    {"Digit1", HID_1}, {"Digit2", HID_2}, {"Digit3", HID_3}, {"Digit4", HID_4}, {"Digit5", HID_5},
    {"Digit6", HID_6}, {"Digit7", HID_7}, {"Digit8", HID_8}, {"Digit9", HID_9}, {"Digit0", HID_0},
    {"Enter", HID_RETURN}, {"Escape", HID_ESCAPE}, {"Backspace", HID_BACKSPACE}, {"Tab", HID_TAB},
    {"Space", HID_SPACE}, {"Minus", HID_MINUS}, {"Equal", HID_EQUALS}, {"BracketLeft", HID_LEFTBRACKET},
    {"BracketRight", HID_RIGHTBRACKET}, {"Backslash", HID_BACKSLASH}, {"Semicolon", HID_SEMICOLON},
    {"Quote", HID_APOSTROPHE}, {"Backquote", HID_GRAVE}, {"Comma", HID_COMMA}, {"Period", HID_PERIOD},
    {"Slash", HID_SLASH}, {"CapsLock", HID_CAPSLOCK},
    {"F1", HID_F1}, {"F2", HID_F2}, {"F3", HID_F3}, {"F4", HID_F4}, {"F5", HID_F5}, {"F6", HID_F6},
    {"F7", HID_F7}, {"F8", HID_F8}, {"F9", HID_F9}, {"F10", HID_F10}, {"F11", HID_F11}, {"F12", HID_F12},
    {"F13", HID_F13},
    {"PrintScreen", HID_PRINTSCREEN}, {"ScrollLock", HID_SCROLLLOCK}, {"Pause", HID_PAUSE},
    {"Insert", HID_INSERT}, {"Home", HID_HOME}, {"PageUp", HID_PAGEUP}, {"Delete", HID_DELETE},
    {"End", HID_END}, {"PageDown", HID_PAGEDOWN}, {"ArrowRight", HID_RIGHT}, {"ArrowLeft", HID_LEFT},
    {"ArrowDown", HID_DOWN}, {"ArrowUp", HID_UP},
    {"NumLock", HID_NUMLOCKCLEAR}, {"NumpadDivide", HID_KP_DIVIDE}, {"NumpadMultiply", HID_KP_MULTIPLY},
    {"NumpadSubtract", HID_KP_MINUS}, {"NumpadAdd", HID_KP_PLUS}, {"NumpadEnter", HID_KP_ENTER},
    {"Numpad1", HID_KP_1}, {"Numpad2", HID_KP_2}, {"Numpad3", HID_KP_3}, {"Numpad4", HID_KP_4},
    {"Numpad5", HID_KP_5}, {"Numpad6", HID_KP_6}, {"Numpad7", HID_KP_7}, {"Numpad8", HID_KP_8},
    {"Numpad9", HID_KP_9}, {"Numpad0", HID_KP_0}, {"NumpadDecimal", HID_KP_PERIOD},
    {"NumpadEqual", HID_KP_EQUALS}, {"IntlBackslash", HID_NONUSBACKSLASH}, {"ContextMenu", HID_APPLICATION},
    {"Props", HID_MENU},
    {"ControlLeft", HID_LCTRL}, {"ShiftLeft", HID_LSHIFT}, {"AltLeft", HID_LALT}, {"MetaLeft", HID_LGUI},
    {"ControlRight", HID_RCTRL}, {"ShiftRight", HID_RSHIFT}, {"AltRight", HID_RALT}, {"MetaRight", HID_RGUI},
    // Older names of the same keys.
    {"OSLeft", HID_LGUI}, {"OSRight", HID_RGUI},
};
// clang-format on

// HID_UNKNOWN for a code no key here has.
constexpr HidUsage web_key_usage(std::string_view code) {
  // A plain scan from the top, which needs no order in the table, so a new row can go anywhere.
  for (const WebKeyCode &k : WEB_KEY_CODES) {
    // The whole code must match, case included: "Digit1" and "Numpad1" stay separate keys. The
    // first match wins, so a second row with the same code would never be reached.
    if (k.code == code) return k.usage;
  }
  // Callers test for this value before using the result: web_key then returns 0 and web_key_action
  // an empty name.
  return HID_UNKNOWN;
}
