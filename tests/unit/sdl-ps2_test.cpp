/*
 * Checks the PS/2 translation against three yardsticks: a reference table of make codes read from
 * disk, byte sequences spelled out by hand, and an earlier character table kept here as code. Most
 * byte checks go through encode(), which calls ps2_encode on a guarded buffer, and sequences are
 * compared as hex text so that a mismatch prints readably. A second group follows characters and
 * key names to their scancodes, with SDL's key names as the judge. SDL's video subsystem is
 * started once before the tests and shut down after them; the tests themselves hand nothing on to
 * each other.
 */
#include "sdl-ps2.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Googletest calls SetUp once before the first test and TearDown once after the last, so the tests
// share one SDL session. A failed SDL_Init is a fatal failure and prints SDL's own error text.
class SdlVideo : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override { SDL_Quit(); }
};
// The environment must be registered before RUN_ALL_TESTS, and a namespace-scope initialiser does
// that before main starts. Googletest takes ownership of the object, so it must not be deleted
// here.
const auto *const sdl_video = ::testing::AddGlobalTestEnvironment(new SdlVideo);

// Encodes into a buffer with a guard zone, with the Shift keys of mod as the
// front end passes them; fails if anything lands past the returned length.
Bytes encode(int scancode, bool make, SDL_Keymod mod = KMOD_NONE) {
  // The buffer is twice the eight bytes a sequence may take, so a small overrun lands in memory
  // the test owns and shows as a changed 0xAA.
  std::array<uint8_t, 16> buf;
  buf.fill(0xAA);
  const Ps2Shift shift = {(mod & KMOD_LSHIFT) != 0, (mod & KMOD_RSHIFT) != 0};
  const int n = ps2_encode(scancode, make, shift, buf.data());
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 8);
  // The checks above are non-fatal and carry on, so a bad length has to stop here: a negative n
  // would become a huge size_t below, and a large one would run past buf.
  if (n < 0 || n > 8) return {};
  for (size_t i = n; i < buf.size(); i++) {
    EXPECT_EQ(buf[i], 0xAA) << "scancode " << scancode << " wrote byte " << i << " beyond its length " << n;
  }
  return Bytes(buf.begin(), buf.begin() + n);
}

// Two digits, a space and the terminator fill tmp exactly. The last space is cut off, so {0xE0,
// 0x4A} gives "E0 4A"; an empty sequence gets a visible text of its own.
std::string hex(const Bytes &b) {
  std::string s;
  char tmp[4];
  for (uint8_t v : b) {
    std::snprintf(tmp, sizeof tmp, "%02X ", v);
    s += tmp;
  }
  return s.empty() ? "(nothing)" : s.substr(0, s.size() - 1);
}

TEST(Keymap, HoldsExactlyTheFilledKeysAndZerosElsewhere) {
  int filled = 0;
  for (size_t i = 0; i < keymap.size(); i++) {
    if (keymap[i].type == K_UNKNOWN) {
      EXPECT_EQ(keymap[i].code, 0) << "unfilled scancode " << i;
    } else {
      filled++;
    }
  }
  // Adding or removing a key in keymap changes this count, and the reference file needs the
  // matching row.
  EXPECT_EQ(filled, 101);
  EXPECT_EQ(keymap.size(), size_t{HID_USAGE_COUNT});
}

// Every filled key against an independent keycode database: the table entry and the
// bytes ps2_encode sends, built from the database's make code alone.
TEST(Keymap, EveryFilledKeyMatchesTheReferenceDatabase) {
  const std::string path = RISC_SOURCE_DIR "/tests/data/ps2set2.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path << " not found";

  // Indexed by the numeric value of k.type, so the order must follow the enum's.
  const std::array<std::string, 5> kind_names = {"K_UNKNOWN", "K_NORMAL", "K_EXTENDED", "K_NUMLOCK_HACK",
                                                 "K_SHIFT_HACK"};
  std::string line;
  std::getline(in, line);  // header
  std::set<int> seen;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Splitting on tabs this way yields no cell for an empty last column, so a row cut short fails
    // the size check below. The columns used are 0 (name), 1 (decimal scancode), 3 (code bytes in
    // hex) and 5 (kind).
    for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
    ASSERT_GE(f.size(), 6u) << line;
    const std::string &name = f[0];
    const int sc = std::stoi(f[1]);
    // Fatal, because sc indexes keymap further down.
    ASSERT_TRUE(sc >= 0 && sc < HID_USAGE_COUNT) << line;
    seen.insert(sc);

    Bytes db;
    std::stringstream codes(f[3]);
    for (std::string byte; codes >> byte;) db.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    ASSERT_FALSE(db.empty()) << line;
    // Two shapes are accepted, a lone code or E0 and a code; the expected sequences below rely on
    // the code being the last byte.
    const bool prefixed = db.size() == 2 && db[0] == 0xE0;
    ASSERT_TRUE(db.size() == 1 || prefixed) << line;

    const k_info k = keymap[sc];
    EXPECT_EQ(k.code, db.back()) << name;
    EXPECT_EQ(kind_names[k.type], f[5]) << name;
    EXPECT_EQ(k.type != K_NORMAL, prefixed) << name << ": E0 prefix and kind disagree";

    Bytes make = db;
    Bytes brk = db;
    // F0 goes directly before the code and after a prefix: 1C becomes F0 1C, and E0 75 becomes E0
    // F0 75.
    brk.insert(brk.end() - 1, 0xF0);
    // These keys are wrapped in a made-up left Shift. With E0 75 the press is E0 12 E0 75 and the
    // release E0 F0 75 E0 F0 12. K_SHIFT_HACK needs no branch, since encode() is called here
    // without modifiers.
    if (k.type == K_NUMLOCK_HACK) {
      make.insert(make.begin(), {0xE0, 0x12});
      brk.insert(brk.end(), {0xE0, 0xF0, 0x12});
    }
    EXPECT_EQ(hex(encode(sc, true)), hex(make)) << name << " press";
    EXPECT_EQ(hex(encode(sc, false)), hex(brk)) << name << " release";
  }
  // The loop above goes from the reference to the table; this one goes back, so a key added to
  // keymap alone is caught too.
  for (int i = 0; i < HID_USAGE_COUNT; i++) {
    if (keymap[i].type != K_UNKNOWN) {
      EXPECT_TRUE(seen.count(i)) << "scancode " << i << " is filled but not in the reference";
    }
  }
}

struct EncodeCase {
  const char *name;
  HidUsage sc;
  Bytes make, brk;
};

TEST(Ps2Encode, MakeAndBreakForEachKind) {
  // Several pairs share a code and differ in the prefix, such as Return (5A) and keypad Enter (E0
  // 5A). Backslash and non-US hash, in contrast, send identical bytes.
  const EncodeCase cases[] = {
      {"A", HID_A, {0x1C}, {0xF0, 0x1C}},
      {"left Ctrl", HID_LCTRL, {0x14}, {0xF0, 0x14}},
      {"right Ctrl", HID_RCTRL, {0xE0, 0x14}, {0xE0, 0xF0, 0x14}},
      {"Return", HID_RETURN, {0x5A}, {0xF0, 0x5A}},
      {"keypad Enter", HID_KP_ENTER, {0xE0, 0x5A}, {0xE0, 0xF0, 0x5A}},
      {"Up", HID_UP, {0xE0, 0x12, 0xE0, 0x75}, {0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12}},
      {"keypad 8", HID_KP_8, {0x75}, {0xF0, 0x75}},
      {"Insert", HID_INSERT, {0xE0, 0x12, 0xE0, 0x70}, {0xE0, 0xF0, 0x70, 0xE0, 0xF0, 0x12}},
      {"keypad 0", HID_KP_0, {0x70}, {0xF0, 0x70}},
      {"keypad divide", HID_KP_DIVIDE, {0xE0, 0x4A}, {0xE0, 0xF0, 0x4A}},
      {"slash", HID_SLASH, {0x4A}, {0xF0, 0x4A}},
      {"backslash", HID_BACKSLASH, {0x5D}, {0xF0, 0x5D}},
      {"non-US hash", HID_NONUSHASH, {0x5D}, {0xF0, 0x5D}},
      {"non-US backslash", HID_NONUSBACKSLASH, {0x61}, {0xF0, 0x61}},
      {"F7", HID_F7, {0x83}, {0xF0, 0x83}},
  };
  for (const EncodeCase &c : cases) {
    EXPECT_EQ(hex(encode(c.sc, true)), hex(c.make)) << c.name << " press";
    EXPECT_EQ(hex(encode(c.sc, false)), hex(c.brk)) << c.name << " release";
  }
}

// Press and release carry separate modifier states, so that a Shift key can change while the key
// is down.
struct ModCase {
  const char *name;
  HidUsage sc;
  SDL_Keymod at_press, at_release;
  Bytes make, brk;
};

// The modifier state is read at each call, so press and release may see different Shift keys.
TEST(Ps2Encode, ShiftHackCancelsHeldShiftKeys) {
  const SDL_Keymod both = static_cast<SDL_Keymod>(KMOD_LSHIFT | KMOD_RSHIFT);
  const SDL_Keymod others = static_cast<SDL_Keymod>(KMOD_CTRL | KMOD_ALT | KMOD_GUI | KMOD_NUM | KMOD_CAPS);
  // A press first releases the held Shift keys, left then right, and a release puts them back in
  // the opposite order. With both held, divide sends E0 F0 12, E0 F0 59, E0 4A, then E0 F0 4A, E0
  // 59, E0 12. Each half follows the modifiers of its own call: a Shift let go in between is not
  // pressed again.
  const ModCase cases[] = {
      {"divide, no Shift", HID_KP_DIVIDE, KMOD_NONE, KMOD_NONE, {0xE0, 0x4A}, {0xE0, 0xF0, 0x4A}},
      {"divide, left Shift",
       HID_KP_DIVIDE,
       KMOD_LSHIFT,
       KMOD_LSHIFT,
       {0xE0, 0xF0, 0x12, 0xE0, 0x4A},
       {0xE0, 0xF0, 0x4A, 0xE0, 0x12}},
      {"divide, right Shift",
       HID_KP_DIVIDE,
       KMOD_RSHIFT,
       KMOD_RSHIFT,
       {0xE0, 0xF0, 0x59, 0xE0, 0x4A},
       {0xE0, 0xF0, 0x4A, 0xE0, 0x59}},
      {"divide, both Shifts",
       HID_KP_DIVIDE,
       both,
       both,
       {0xE0, 0xF0, 0x12, 0xE0, 0xF0, 0x59, 0xE0, 0x4A},
       {0xE0, 0xF0, 0x4A, 0xE0, 0x59, 0xE0, 0x12}},
      {"divide, Shift let go before release",
       HID_KP_DIVIDE,
       KMOD_LSHIFT,
       KMOD_NONE,
       {0xE0, 0xF0, 0x12, 0xE0, 0x4A},
       {0xE0, 0xF0, 0x4A}},
      {"divide, Shift pressed before release",
       HID_KP_DIVIDE,
       KMOD_NONE,
       KMOD_RSHIFT,
       {0xE0, 0x4A},
       {0xE0, 0xF0, 0x4A, 0xE0, 0x59}},
      {"divide, other modifiers", HID_KP_DIVIDE, others, others, {0xE0, 0x4A}, {0xE0, 0xF0, 0x4A}},
      {"Up ignores Shift",
       HID_UP,
       both,
       both,
       {0xE0, 0x12, 0xE0, 0x75},
       {0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12}},
      {"A ignores Shift", HID_A, both, both, {0x1C}, {0xF0, 0x1C}},
      {"right Alt ignores Shift", HID_RALT, both, both, {0xE0, 0x11}, {0xE0, 0xF0, 0x11}},
  };
  for (const ModCase &c : cases) {
    EXPECT_EQ(hex(encode(c.sc, true, c.at_press)), hex(c.make)) << c.name << " press";
    EXPECT_EQ(hex(encode(c.sc, false, c.at_release)), hex(c.brk)) << c.name << " release";
  }
}

TEST(Ps2Encode, KeysWithoutCodeSendNothing) {
  const HidUsage named[] = {HID_CAPSLOCK,  HID_NUMLOCKCLEAR, HID_SCROLLLOCK, HID_PRINTSCREEN, HID_PAUSE,
                            HID_KP_EQUALS, HID_F13,          HID_MENU,       HID_UNKNOWN};
  for (HidUsage sc : named) {
    EXPECT_EQ(keymap[sc].type, K_UNKNOWN) << SDL_GetScancodeName(SDL_Scancode(sc));
  }
  const SDL_Keymod both = static_cast<SDL_Keymod>(KMOD_LSHIFT | KMOD_RSHIFT);
  for (int sc = 0; sc < HID_USAGE_COUNT; sc++) {
    if (keymap[sc].type != K_UNKNOWN) continue;
    // Trying both Shift keys as well makes sure that a key without a code does not send the Shift
    // bytes on their own.
    for (SDL_Keymod mod : {KMOD_NONE, both}) {
      EXPECT_EQ(hex(encode(sc, true, mod)), "(nothing)") << "scancode " << sc << " press";
      EXPECT_EQ(hex(encode(sc, false, mod)), "(nothing)") << "scancode " << sc << " release";
    }
  }
}

// The caller's buffer holds 8 bytes: no key in any Shift state may need more, and one needs all.
TEST(Ps2Encode, NoSequenceExceedsEightBytes) {
  const SDL_Keymod mods[] = {KMOD_NONE, KMOD_LSHIFT, KMOD_RSHIFT,
                             static_cast<SDL_Keymod>(KMOD_LSHIFT | KMOD_RSHIFT)};
  // An over-long result is reported inside encode(), which then returns an empty sequence. The
  // exact comparison at the end adds the other direction: it fails if no key reaches eight bytes
  // any more.
  size_t longest = 0;
  for (int sc = 0; sc < HID_USAGE_COUNT; sc++) {
    for (SDL_Keymod mod : mods) {
      for (bool make : {true, false}) {
        longest = std::max(longest, encode(sc, make, mod).size());
      }
    }
  }
  EXPECT_EQ(longest, 8u);
}

// The headless runner's own table of the keys it typed, as it was: make
// codes of a US keyboard by character, with the characters that need Shift.
int old_make_code(char c, bool &shift) {
  // The three tables run in parallel, so a character's position in either string picks its code:
  // '1' and '!' both stand at 26 and give 0x16. The space sits in both strings to keep them
  // aligned, and is found in plain first, hence without Shift.
  static const char *plain = "abcdefghijklmnopqrstuvwxyz1234567890 -=[]\\;',./`";
  static const char *shifted = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*() _+{}|:\"<>?~";
  static const uint8_t codes[] = {0x1C, 0x32, 0x21, 0x23, 0x24, 0x2B, 0x34, 0x33, 0x43, 0x3B, 0x42, 0x4B,
                                  0x3A, 0x31, 0x44, 0x4D, 0x15, 0x2D, 0x1B, 0x2C, 0x3C, 0x2A, 0x1D, 0x22,
                                  0x35, 0x1A, 0x16, 0x1E, 0x26, 0x25, 0x2E, 0x36, 0x3D, 0x3E, 0x46, 0x45,
                                  0x29, 0x4E, 0x55, 0x54, 0x5B, 0x5D, 0x4C, 0x52, 0x41, 0x49, 0x4A, 0x0E};
  if (c == '\n' || c == '\t') {
    shift = false;
    return c == '\n' ? 0x5A : 0x0D;
  }
  // strchr finds the terminator when asked for NUL, which would index one past the 48 codes, so
  // NUL is kept out and ends up as -1.
  if (const char *p = c ? std::strchr(plain, c) : nullptr) {
    shift = false;
    return codes[p - plain];
  }
  if (const char *p = c ? std::strchr(shifted, c) : nullptr) {
    shift = true;
    return codes[p - shifted];
  }
  return -1;
}

// Every character value types the bytes the headless runner's table gave it:
// make and break, inside 12 ... F0 12 when shifted; nothing for the rest.
TEST(Ps2Type, EveryCharacterTypesWhatTheOldTableSent) {
  for (int i = -128; i < 128; i++) {
    const char c = static_cast<char>(i);
    bool old_shift = false;
    const int code = old_make_code(c, old_shift);
    Bytes want;
    if (code >= 0) {
      const uint8_t m = static_cast<uint8_t>(code);
      // 'a' gives 1C F0 1C, and 'A' gives 12 1C F0 1C F0 12.
      want = old_shift ? Bytes{0x12, m, 0xF0, m, 0xF0, 0x12} : Bytes{m, 0xF0, m};
    }
    std::array<uint8_t, 16> buf;
    buf.fill(0xAA);
    const int n = ps2_type(c, buf.data());
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 8);
    EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + n)), hex(want)) << "character " << i;
    EXPECT_EQ(buf[n], 0xAA) << "character " << i << " wrote past its length";

    // The outputs are looked at just when the lookup is expected to succeed, since -1 would not be
    // a valid index into keymap.
    int scancode = -1;
    bool shift = false;
    EXPECT_EQ(ps2_us_key(c, &scancode, &shift), code >= 0) << "character " << i;
    if (code >= 0) {
      EXPECT_EQ(shift, old_shift) << "character " << i;
      EXPECT_EQ(keymap[scancode].code, code) << "character " << i;
      EXPECT_EQ(keymap[scancode].type, K_NORMAL) << "character " << i;
    }
  }
}

// The key of a character is the one that carries it on a US keyboard, named by SDL.
TEST(Ps2Type, CharactersSitOnTheirUsKeys) {
  struct Case {
    char c;
    HidUsage key;
    bool shift;
  };
  const Case cases[] = {
      {'a', HID_A, false},        {'Z', HID_Z, true},      {'0', HID_0, false},
      {')', HID_0, true},         {'~', HID_GRAVE, true},  {'"', HID_APOSTROPHE, true},
      {'|', HID_BACKSLASH, true}, {' ', HID_SPACE, false}, {'\n', HID_RETURN, false},
      {'\t', HID_TAB, false},
  };
  for (const Case &c : cases) {
    int scancode = -1;
    // Starting from the opposite value makes the check below fail if ps2_us_key leaves shift
    // unwritten.
    bool shift = !c.shift;
    ASSERT_TRUE(ps2_us_key(c.c, &scancode, &shift)) << c.c;
    EXPECT_EQ(scancode, c.key) << SDL_GetScancodeName(SDL_Scancode(c.key));
    EXPECT_EQ(shift, c.shift) << SDL_GetScancodeName(SDL_Scancode(c.key));
  }
}

// Every key name is a key with a code, once in the table; where SDL has a name
// for the key, it is the same key.
TEST(Ps2KeyNames, NameKeysWithCodes) {
  std::set<std::string> seen;
  for (const Ps2KeyName &k : ps2_key_names()) {
    SCOPED_TRACE(k.name);
    // Lookup is expected to ignore case, so uniqueness is judged on the folded name: two names
    // differing in case alone would count as a duplicate.
    std::string folded = k.name;
    // The cast to unsigned char matters, as std::tolower is undefined for negative values.
    for (char &c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen.insert(folded).second) << "named twice";
    EXPECT_NE(keymap[k.scancode].type, K_UNKNOWN);
    int scancode = -1;
    ASSERT_TRUE(ps2_key_named(k.name, &scancode));
    EXPECT_EQ(scancode, k.scancode);
    ASSERT_TRUE(ps2_key_named(folded, &scancode)) << "in lower case";
    EXPECT_EQ(scancode, k.scancode);
  }
  struct SdlName {
    const char *ours, *sdl;
  };
  const SdlName same[] = {
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Backspace", "Backspace"},
      {"Tab", "Tab"},
      {"Space", "Space"},
      {"Insert", "Insert"},
      {"Delete", "Delete"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "PageUp"},
      {"PageDown", "PageDown"},
      {"Left", "Left"},
      {"Right", "Right"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"Menu", "Application"},
      {"F1", "F1"},
      {"F7", "F7"},
      {"F12", "F12"},
      {"KP0", "Keypad 0"},
      {"KP9", "Keypad 9"},
      {"KP.", "Keypad ."},
      {"KP/", "Keypad /"},
      {"KP*", "Keypad *"},
      {"KP-", "Keypad -"},
      {"KP+", "Keypad +"},
      {"KPEnter", "Keypad Enter"},
      {"Shift", "Left Shift"},
      {"RShift", "Right Shift"},
      {"Ctrl", "Left Ctrl"},
      {"RCtrl", "Right Ctrl"},
      {"Alt", "Left Alt"},
      {"RAlt", "Right Alt"},
      {"Gui", "Left GUI"},
      {"RGui", "Right GUI"},
      {"a", "A"},
      {"Z", "Z"},
      {"7", "7"},
      {"-", "-"},
      {"=", "="},
      {"[", "["},
      {"]", "]"},
      {"\\", "\\"},
      {";", ";"},
      {"'", "'"},
      {"`", "`"},
      {",", ","},
      {".", "."},
      {"/", "/"},
  };
  // An SDL name that SDL does not know comes back as SDL_SCANCODE_UNKNOWN, so a typo in the right
  // column fails rather than passes. Some names differ on purpose: "Menu" here is SDL's
  // "Application" key.
  for (const SdlName &n : same) {
    SCOPED_TRACE(n.ours);
    int scancode = -1;
    ASSERT_TRUE(ps2_key_named(n.ours, &scancode));
    EXPECT_EQ(scancode, SDL_GetScancodeFromName(n.sdl)) << n.sdl;
  }
  // These are near misses: a character that needs Shift, trailing text, a prefix of real names, a
  // key without a code, a combination, white space and a multi-byte character.
  for (const char *bad : {"", "!", "A+", "Enterr", "F13", "KP", " ", "\t", "shift+a", "é"}) {
    int scancode = -1;
    EXPECT_FALSE(ps2_key_named(bad, &scancode)) << "\"" << bad << "\"";
  }
}

}  // namespace
