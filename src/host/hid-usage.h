// Keys by their USB HID usage on the keyboard page: the key's position, not
// what the layout prints on it. SDL's scancodes and the browser's
// KeyboardEvent.code both name these same positions, so one PS/2 table serves
// every front end.
#pragma once

#include <cstdint>

// Each usage the key tables name, with its number; a front end checks its own
// key codes against this list.
// clang-format off
#define RISC_HID_USAGES(ENTRY) \
  ENTRY(UNKNOWN, 0) \
  ENTRY(A, 4) \
  ENTRY(B, 5) \
  ENTRY(C, 6) \
  ENTRY(D, 7) \
  ENTRY(E, 8) \
  ENTRY(F, 9) \
  ENTRY(G, 10) \
  ENTRY(H, 11) \
  ENTRY(I, 12) \
  ENTRY(J, 13) \
  ENTRY(K, 14) \
  ENTRY(L, 15) \
  ENTRY(M, 16) \
  ENTRY(N, 17) \
  ENTRY(O, 18) \
  ENTRY(P, 19) \
  ENTRY(Q, 20) \
  ENTRY(R, 21) \
  ENTRY(S, 22) \
  ENTRY(T, 23) \
  ENTRY(U, 24) \
  ENTRY(V, 25) \
  ENTRY(W, 26) \
  ENTRY(X, 27) \
  ENTRY(Y, 28) \
  ENTRY(Z, 29) \
  ENTRY(1, 30) \
  ENTRY(2, 31) \
  ENTRY(3, 32) \
  ENTRY(4, 33) \
  ENTRY(5, 34) \
  ENTRY(6, 35) \
  ENTRY(7, 36) \
  ENTRY(8, 37) \
  ENTRY(9, 38) \
  ENTRY(0, 39) \
  ENTRY(RETURN, 40) \
  ENTRY(ESCAPE, 41) \
  ENTRY(BACKSPACE, 42) \
  ENTRY(TAB, 43) \
  ENTRY(SPACE, 44) \
  ENTRY(MINUS, 45) \
  ENTRY(EQUALS, 46) \
  ENTRY(LEFTBRACKET, 47) \
  ENTRY(RIGHTBRACKET, 48) \
  ENTRY(BACKSLASH, 49) \
  ENTRY(NONUSHASH, 50) \
  ENTRY(SEMICOLON, 51) \
  ENTRY(APOSTROPHE, 52) \
  ENTRY(GRAVE, 53) \
  ENTRY(COMMA, 54) \
  ENTRY(PERIOD, 55) \
  ENTRY(SLASH, 56) \
  ENTRY(CAPSLOCK, 57) \
  ENTRY(F1, 58) \
  ENTRY(F2, 59) \
  ENTRY(F3, 60) \
  ENTRY(F4, 61) \
  ENTRY(F5, 62) \
  ENTRY(F6, 63) \
  ENTRY(F7, 64) \
  ENTRY(F8, 65) \
  ENTRY(F9, 66) \
  ENTRY(F10, 67) \
  ENTRY(F11, 68) \
  ENTRY(F12, 69) \
  ENTRY(PRINTSCREEN, 70) \
  ENTRY(SCROLLLOCK, 71) \
  ENTRY(PAUSE, 72) \
  ENTRY(INSERT, 73) \
  ENTRY(HOME, 74) \
  ENTRY(PAGEUP, 75) \
  ENTRY(DELETE, 76) \
  ENTRY(END, 77) \
  ENTRY(PAGEDOWN, 78) \
  ENTRY(RIGHT, 79) \
  ENTRY(LEFT, 80) \
  ENTRY(DOWN, 81) \
  ENTRY(UP, 82) \
  ENTRY(NUMLOCKCLEAR, 83) \
  ENTRY(KP_DIVIDE, 84) \
  ENTRY(KP_MULTIPLY, 85) \
  ENTRY(KP_MINUS, 86) \
  ENTRY(KP_PLUS, 87) \
  ENTRY(KP_ENTER, 88) \
  ENTRY(KP_1, 89) \
  ENTRY(KP_2, 90) \
  ENTRY(KP_3, 91) \
  ENTRY(KP_4, 92) \
  ENTRY(KP_5, 93) \
  ENTRY(KP_6, 94) \
  ENTRY(KP_7, 95) \
  ENTRY(KP_8, 96) \
  ENTRY(KP_9, 97) \
  ENTRY(KP_0, 98) \
  ENTRY(KP_PERIOD, 99) \
  ENTRY(NONUSBACKSLASH, 100) \
  ENTRY(APPLICATION, 101) \
  ENTRY(KP_EQUALS, 103) \
  ENTRY(F13, 104) \
  ENTRY(MENU, 118) \
  ENTRY(LCTRL, 224) \
  ENTRY(LSHIFT, 225) \
  ENTRY(LALT, 226) \
  ENTRY(LGUI, 227) \
  ENTRY(RCTRL, 228) \
  ENTRY(RSHIFT, 229) \
  ENTRY(RALT, 230) \
  ENTRY(RGUI, 231)
// clang-format on

enum HidUsage : uint16_t {
#define RISC_HID_ENUM(name, value) HID_##name = value,
  RISC_HID_USAGES(RISC_HID_ENUM)
#undef RISC_HID_ENUM
};

// One past the largest usage a key table holds.
inline constexpr int HID_USAGE_COUNT = 512;
