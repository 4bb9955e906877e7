/*
 * Maps key presses to the emulator's own actions and turns key chords into text and back. One
 * constant table holds the default chords, the help text and what the guest sees of each action;
 * another names the HID usages, and parse_chord and chord_text both work from it. KeyBindings
 * copies the defaults into its own list when built, bind edits that list from settings text, and
 * match, chords and help read the list rather than the defaults. From the table match still takes
 * whether the guest gets a key's release, and help the order and wording of its lines.
 */
#include "key-table.h"

#include <algorithm>
#include <cctype>

namespace {

// Lets a row leave out the modifiers: key(HID_F12) has mods 0, a chord that match accepts whatever
// else is held.
constexpr KeyChord key(uint16_t usage, uint8_t mods = 0) { return KeyChord{usage, mods}; }

// The defaults: Pause, Print Screen and Scroll Lock never reach the guest;
// the others are the ones the system's users have always had.
constexpr HostKey table[] = {
    {ACTION_QUIT, "quit", {key(HID_F4, KEY_MOD_ALT)}, "Quit", GuestSees::RELEASE},
    {ACTION_RESET,
     "reset",
     {key(HID_F12), key(HID_DELETE, KEY_MOD_CTRL | KEY_MOD_SHIFT)},
     "Reset the processor; memory, disk and devices are kept",
     GuestSees::RELEASE},
    {ACTION_TOGGLE_FULLSCREEN,
     "fullscreen",
     {key(HID_F11), key(HID_RETURN, KEY_MOD_ALT), key(HID_F, KEY_MOD_GUI | KEY_MOD_SHIFT)},
     "Switch between window and full screen",
     GuestSees::RELEASE},
    {ACTION_FAKE_MOUSE1, "mouse-left", {}, "Left mouse button", GuestSees::NOTHING},
    {ACTION_FAKE_MOUSE2, "mouse-middle", {key(HID_LALT)}, "Middle mouse button", GuestSees::NOTHING},
    {ACTION_FAKE_MOUSE3, "mouse-right", {}, "Right mouse button", GuestSees::NOTHING},
    {ACTION_PAUSE,
     "pause",
     {key(HID_PAUSE)},
     "Pause or resume the guest; --monitor: stop and prompt",
     GuestSees::RELEASE},
    {ACTION_SAVE_STATE,
     "save-state",
     {key(HID_PAUSE, KEY_MOD_SHIFT)},
     "Save a snapshot to the next free slot, DISK-IMAGE.N.state",
     GuestSees::RELEASE},
    {ACTION_LOAD_STATE,
     "load-state",
     {key(HID_PAUSE, KEY_MOD_CTRL)},
     "Load the newest slot of the image",
     GuestSees::RELEASE},
    {ACTION_SCREENSHOT,
     "screenshot",
     {key(HID_PRINTSCREEN)},
     "Save the screen as risc-DATE-TIME.png in the current directory",
     GuestSees::RELEASE},
    {ACTION_TOGGLE_TURBO,
     "turbo",
     {key(HID_SCROLLLOCK)},
     "Turbo: run the guest as fast as the host allows, or at its normal pace",
     GuestSees::RELEASE},
    {ACTION_SAVE_SLOT, "save-state-N", {}, "Save a snapshot to DISK-IMAGE.N.state", GuestSees::RELEASE},
    {ACTION_LOAD_SLOT, "load-state-N", {}, "Load DISK-IMAGE.N.state", GuestSees::RELEASE},
    {ACTION_RECORD,
     "record",
     {key(HID_PRINTSCREEN, KEY_MOD_CTRL)},
     "Start recording into DISK-IMAGE-DATE.rec, or end the recording",
     GuestSees::RELEASE},
    {ACTION_VARNEL_INPUT, nullptr, {}, "Sent to the guest", GuestSees::ALL},
};

struct KeyName {
  uint16_t usage;
  const char *name;
};

// parse_chord ignores case and takes the first match, so two names must not differ by case alone,
// or the second could not be reached.
constexpr KeyName names[] = {
    {HID_A, "A"},
    {HID_B, "B"},
    {HID_C, "C"},
    {HID_D, "D"},
    {HID_E, "E"},
    {HID_F, "F"},
    {HID_G, "G"},
    {HID_H, "H"},
    {HID_I, "I"},
    {HID_J, "J"},
    {HID_K, "K"},
    {HID_L, "L"},
    {HID_M, "M"},
    {HID_N, "N"},
    {HID_O, "O"},
    {HID_P, "P"},
    {HID_Q, "Q"},
    {HID_R, "R"},
    {HID_S, "S"},
    {HID_T, "T"},
    {HID_U, "U"},
    {HID_V, "V"},
    {HID_W, "W"},
    {HID_X, "X"},
    {HID_Y, "Y"},
    {HID_Z, "Z"},
    {HID_1, "1"},
    {HID_2, "2"},
    {HID_3, "3"},
    {HID_4, "4"},
    {HID_5, "5"},
    {HID_6, "6"},
    {HID_7, "7"},
    {HID_8, "8"},
    {HID_9, "9"},
    {HID_0, "0"},
    {HID_RETURN, "Return"},
    {HID_ESCAPE, "Escape"},
    {HID_BACKSPACE, "Backspace"},
    {HID_TAB, "Tab"},
    {HID_SPACE, "Space"},
    {HID_MINUS, "Minus"},
    {HID_EQUALS, "Equals"},
    {HID_LEFTBRACKET, "Left Bracket"},
    {HID_RIGHTBRACKET, "Right Bracket"},
    {HID_BACKSLASH, "Backslash"},
    {HID_SEMICOLON, "Semicolon"},
    {HID_APOSTROPHE, "Apostrophe"},
    {HID_GRAVE, "Grave"},
    {HID_COMMA, "Comma"},
    {HID_PERIOD, "Period"},
    {HID_SLASH, "Slash"},
    {HID_CAPSLOCK, "Caps Lock"},
    {HID_F1, "F1"},
    {HID_F2, "F2"},
    {HID_F3, "F3"},
    {HID_F4, "F4"},
    {HID_F5, "F5"},
    {HID_F6, "F6"},
    {HID_F7, "F7"},
    {HID_F8, "F8"},
    {HID_F9, "F9"},
    {HID_F10, "F10"},
    {HID_F11, "F11"},
    {HID_F12, "F12"},
    {HID_PRINTSCREEN, "Print Screen"},
    {HID_SCROLLLOCK, "Scroll Lock"},
    {HID_PAUSE, "Pause"},
    {HID_INSERT, "Insert"},
    {HID_HOME, "Home"},
    {HID_PAGEUP, "Page Up"},
    {HID_DELETE, "Delete"},
    {HID_END, "End"},
    {HID_PAGEDOWN, "Page Down"},
    {HID_RIGHT, "Right"},
    {HID_LEFT, "Left"},
    {HID_DOWN, "Down"},
    {HID_UP, "Up"},
    {HID_NUMLOCKCLEAR, "Num Lock"},
    {HID_KP_DIVIDE, "Keypad /"},
    {HID_KP_MULTIPLY, "Keypad *"},
    {HID_KP_MINUS, "Keypad -"},
    {HID_KP_PLUS, "Keypad +"},
    {HID_KP_ENTER, "Keypad Enter"},
    {HID_KP_1, "Keypad 1"},
    {HID_KP_2, "Keypad 2"},
    {HID_KP_3, "Keypad 3"},
    {HID_KP_4, "Keypad 4"},
    {HID_KP_5, "Keypad 5"},
    {HID_KP_6, "Keypad 6"},
    {HID_KP_7, "Keypad 7"},
    {HID_KP_8, "Keypad 8"},
    {HID_KP_9, "Keypad 9"},
    {HID_KP_0, "Keypad 0"},
    {HID_KP_PERIOD, "Keypad ."},
    {HID_APPLICATION, "Application"},
    {HID_F13, "F13"},
    {HID_MENU, "Menu"},
    {HID_LCTRL, "Left Ctrl"},
    {HID_LSHIFT, "Left Shift"},
    {HID_LALT, "Left Alt"},
    {HID_LGUI, "Left GUI"},
    {HID_RCTRL, "Right Ctrl"},
    {HID_RSHIFT, "Right Shift"},
    {HID_RALT, "Right Alt"},
    {HID_RGUI, "Right GUI"},
};

// chord_text writes the modifiers in this order, so Ctrl, Shift and Delete give
// "Ctrl+Shift+Delete" whichever way round the settings had them.
constexpr KeyName modifiers[] = {
    {KEY_MOD_CTRL, "Ctrl"}, {KEY_MOD_ALT, "Alt"}, {KEY_MOD_GUI, "GUI"}, {KEY_MOD_SHIFT, "Shift"}};

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep a negative char out of tolower, where it would be undefined.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's text, not a copy, so that text must outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int popcount(uint8_t mods) {
  int n = 0;
  // Each pass clears the lowest bit set: 5 (Ctrl and Alt) goes to 4, then to 0, and n is 2.
  for (; mods != 0; mods &= static_cast<uint8_t>(mods - 1)) n++;
  return n;
}

}  // namespace

std::span<const HostKey> host_keys() { return table; }

// match dereferences the result, which holds because bindings are made only from rows of the
// table.
const HostKey *host_key(Action action) {
  for (const HostKey &row : table) {
    if (row.action == action) return &row;
  }
  return nullptr;
}

const char *key_name(uint16_t usage) {
  for (const KeyName &k : names) {
    if (k.usage == usage) return k.name;
  }
  return nullptr;
}

std::string chord_text(const KeyChord &chord) {
  std::string text;
  for (const KeyName &m : modifiers) {
    if (chord.mods & m.usage) text += std::string(m.name) + "+";
  }
  const char *name = key_name(chord.usage);
  // A usage absent from names shows as "?", which parse_chord does not read back.
  return text + (name != nullptr ? name : "?");
}

std::string chords_text(std::span<const KeyChord> chords) {
  std::string text;
  for (const KeyChord &chord : chords) {
    // A row has three places for chords and the unused ones hold HID_UNKNOWN, so a row's whole
    // array can be passed in.
    if (chord.usage == HID_UNKNOWN) continue;
    if (!text.empty()) text += ", ";
    text += chord_text(chord);
  }
  return text;
}

std::optional<KeyChord> parse_chord(const std::string &text) {
  KeyChord chord;
  std::string_view rest = trimmed(text);
  // A key's own name may hold a "+" ("Keypad +"): modifiers are only the parts before the last "+"
  // that name one.
  for (;;) {
    size_t plus = rest.find('+');
    // A "+" at the very end belongs to a key's name. Of "Ctrl+Keypad +" the first pass takes Ctrl;
    // the second finds the "+" of "Keypad +" in last place and stops with that name whole.
    if (plus == std::string_view::npos || plus + 1 >= rest.size()) break;
    std::string_view part = trimmed(rest.substr(0, plus));
    const KeyName *mod = nullptr;
    for (const KeyName &m : modifiers) {
      if (same_text(part, m.name)) mod = &m;
    }
    // The whole rest is then tried as a key name, so "Foo+F9" matches nothing and gives none.
    if (mod == nullptr) break;
    chord.mods |= static_cast<uint8_t>(mod->usage);
    rest = trimmed(rest.substr(plus + 1));
  }
  for (const KeyName &k : names) {
    if (same_text(rest, k.name)) {
      chord.usage = k.usage;
      return chord;
    }
  }
  return std::nullopt;
}

// The defaults go in with slot 0 and in the table's order, which settles ties in match. The two
// slot rows have no defaults, so nothing triggers them until bind gives them a chord.
KeyBindings::KeyBindings() {
  for (const HostKey &row : table) {
    for (const KeyChord &chord : row.chords) {
      if (chord.usage != HID_UNKNOWN) bindings_.push_back({row.action, 0, chord});
    }
  }
}

namespace {

// "save-state-12" for the row "save-state-N": the slot, else 0.
int slot_of(const std::string &name, const char *row) {
  std::string_view pattern = row;
  // A row without "-N" has to match exactly and gives 0. No match is -1, so that bind can tell it
  // from slot 0 by the sign.
  if (!pattern.ends_with("-N")) return name == pattern ? 0 : -1;
  // Only the N goes and the hyphen stays, so plain "save-state" does not match the row
  // "save-state-N".
  pattern.remove_suffix(1);
  if (!std::string_view(name).starts_with(pattern)) return -1;
  std::string digits = name.substr(pattern.size());
  // One or two digits without a leading zero keep the slot between 1 and 99: stoi cannot overflow,
  // and 0 stays free for the actions without a slot.
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return -1;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  }
  return std::stoi(digits);
}

}  // namespace

// The row and all the chords are worked out before bindings_ is touched, so a false return leaves
// the bindings as they were. The reason is written through why, which must not be null.
bool KeyBindings::bind(const std::string &name, const std::string &text, std::string *why) {
  const HostKey *row = nullptr;
  int slot = 0;
  for (const HostKey &r : table) {
    // The guest's row has no name, and slot_of would build a string_view from the null pointer.
    if (r.name == nullptr) continue;
    int n = slot_of(name, r.name);
    if (n >= 0) {
      row = &r;
      slot = n;
    }
  }
  if (row == nullptr) {
    *why = "unknown host action \"" + name + "\"";
    return false;
  }
  std::vector<KeyChord> chords;
  // With "none" the list stays empty, so the action loses its chords and gets no others. Empty
  // text is not the same: it is parsed as a key and fails.
  if (!same_text(trimmed(text), "none")) {
    std::string_view rest = text;
    for (;;) {
      size_t comma = rest.find(',');
      // At the last part comma is npos and substr takes all that is left. An empty part, as after
      // a trailing comma, is an unknown key and fails the whole call.
      std::string part(trimmed(rest.substr(0, comma)));
      std::optional<KeyChord> chord = parse_chord(part);
      if (!chord) {
        *why = "unknown key \"" + part + "\"";
        return false;
      }
      chords.push_back(*chord);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Bindings of this action and slot go, and so do those of any action that has exactly one of the
  // new chords. Binding screenshot to "Pause" takes Pause from the pause action but leaves
  // Shift+Pause with save-state, as the modifiers differ; rebinding save-state-3 leaves
  // save-state-4 alone.
  std::erase_if(bindings_, [&](const Binding &b) {
    if (b.action == row->action && b.slot == slot) return true;
    for (const KeyChord &chord : chords) {
      if (b.chord.usage == chord.usage && b.chord.mods == chord.mods) return true;
    }
    return false;
  });
  for (const KeyChord &chord : chords) bindings_.push_back({row->action, slot, chord});
  return true;
}

Action KeyBindings::match(uint16_t usage, uint8_t mods, bool down, int *slot) const {
  const Binding *best = nullptr;
  for (const Binding &b : bindings_) {
    if (b.chord.usage != usage) continue;
    // A release gets past the modifier test below as well, so a mouse button held with a key comes
    // up even if the modifiers changed in between.
    if (!down && host_key(b.action)->guest != GuestSees::NOTHING) continue;
    // Extra modifiers do not matter: with Ctrl and Alt held, the Pause key matches both "Pause"
    // and "Ctrl+Pause".
    if (down && (b.chord.mods & mods) != b.chord.mods) continue;
    // Strictly more, so at a tie the earlier binding stays. In that example "Ctrl+Pause" has one
    // modifier against none, and load-state wins over pause.
    if (best == nullptr || popcount(b.chord.mods) > popcount(best->chord.mods)) best = &b;
  }
  // Written without a match too, so the caller does not go on with the slot of an earlier key.
  if (slot != nullptr) *slot = best != nullptr ? best->slot : 0;
  return best != nullptr ? best->action : ACTION_VARNEL_INPUT;
}

std::vector<KeyChord> KeyBindings::chords(Action action, int slot) const {
  std::vector<KeyChord> out;
  for (const Binding &b : bindings_) {
    if (b.action == action && b.slot == slot) out.push_back(b.chord);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> KeyBindings::help() const {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const HostKey &row : table) {
    if (row.action == ACTION_VARNEL_INPUT) {
      lines.emplace_back("any other key", row.help);
      continue;
    }
    // Bindings stand in the order they were made, and a slot recurs for each of its chords;
    // collecting and sorting the slots gives one line a slot in rising order. An action with no
    // binding has no slot here and so no line.
    std::vector<int> slots;
    for (const Binding &b : bindings_) {
      if (b.action == row.action && std::find(slots.begin(), slots.end(), b.slot) == slots.end()) {
        slots.push_back(b.slot);
      }
    }
    std::sort(slots.begin(), slots.end());
    for (int slot : slots) {
      std::string help = row.help;
      // Slot 12 turns "DISK-IMAGE.N.state" into "DISK-IMAGE.12.state": n is the first dot, so n +
      // 1 is the N alone. Slot 0 keeps the N, as that action finds its slot when it runs.
      if (size_t n = help.find(".N."); slot > 0 && n != std::string::npos)
        help.replace(n + 1, 1, std::to_string(slot));
      lines.emplace_back(chords_text(chords(row.action, slot)), help);
    }
  }
  return lines;
}
