// The emulator's own keys: one row per action, with its name in the settings
// file, its default chords, its help line and what the guest sees of it.
// Keys are HID usages (positions), so every front end matches the same
// chords; modifiers are the KEY_MOD bits, either side of the keyboard.
//
//     KeyBindings keys;                                   // the defaults
//     std::string why;
//     if (!keys.bind("screenshot", "Ctrl+F9", &why)) ...  // a line of the settings file
//     Action a = keys.match(HID_F9, KEY_MOD_CTRL, true);  // ACTION_SCREENSHOT
//
// A new host key is one row of host_keys() in key-table.cpp and its case in
// the front end's dispatch; --help, the README and the man page follow the
// table (a test holds them to it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hid-usage.h"

enum Action : uint8_t {
  ACTION_VARNEL_INPUT,  // not the emulator's: the key goes to the guest
  ACTION_QUIT,
  ACTION_RESET,
  ACTION_TOGGLE_FULLSCREEN,
  ACTION_FAKE_MOUSE1,
  ACTION_FAKE_MOUSE2,
  ACTION_FAKE_MOUSE3,
  ACTION_PAUSE,         // stop or restart the guest; with --monitor, stop it for the monitor
  ACTION_SCREENSHOT,    // the framebuffer as a PNG in the current directory
  ACTION_TOGGLE_TURBO,  // the guest at the host's full speed, or at its normal pace
  ACTION_SAVE_STATE,    // a snapshot into the image's next free slot
  ACTION_LOAD_STATE,    // the image's newest slot
  ACTION_SAVE_SLOT,     // a snapshot into a given slot
  ACTION_LOAD_SLOT,     // a given slot
  ACTION_RECORD,        // start a recording into DISK-IMAGE-DATE.rec, or end it
};

// The slots the settings can bind a key to: "save-state-1" ... "save-state-99".
inline constexpr int MAX_BOUND_SLOT = 99;

// Modifier bits of a chord; left and right count alike.
inline constexpr uint8_t KEY_MOD_CTRL = 1, KEY_MOD_SHIFT = 2, KEY_MOD_ALT = 4, KEY_MOD_GUI = 8;

struct KeyChord {
  uint16_t usage = HID_UNKNOWN;  // HID_UNKNOWN: no chord
  uint8_t mods = 0;              // held with it; more may be held too
};

// What the guest gets of a bound key.
enum class GuestSees : uint8_t {
  RELEASE,  // the press is the emulator's, the release reaches the guest (it may have seen the key go down)
  NOTHING,  // press and release are the action's (the mouse buttons are held with the key)
  ALL,      // the guest's own keys
};

struct HostKey {
  Action action;
  const char *name;                // the key in the settings file's [keys] section
  std::array<KeyChord, 3> chords;  // the defaults, unused ones at the end
  const char *help;                // the --help line
  GuestSees guest;
};

// Every host action, the guest's own keys last, in the order --help lists them.
std::span<const HostKey> host_keys();
const HostKey *host_key(Action action);

// "Ctrl+Shift+Delete", "Left Alt", "Print Screen".
std::string chord_text(const KeyChord &chord);
// The chords joined by ", "; "any other key" for the guest's row.
std::string chords_text(std::span<const KeyChord> chords);
// A chord as chord_text writes it, any case, modifiers first ("ctrl+pause");
// none for an unknown key or modifier.
std::optional<KeyChord> parse_chord(const std::string &text);
// The name of a usage, or none for one the tables don't hold.
const char *key_name(uint16_t usage);

// The chords in force: the defaults until the settings bind an action anew.
class KeyBindings {
 public:
  KeyBindings();
  // Binds the action of that settings name ("screenshot", "load-state-3")
  // to the chords in text ("Ctrl+F9, Pause"; "none" unbinds it), in place of
  // its defaults; the chords leave any other action they had. False with a
  // one-line reason.
  bool bind(const std::string &name, const std::string &text, std::string *why);
  // The action of a key going down (or up) with the mods held, and its slot
  // for the slot actions; the chord with the most modifiers wins, then the
  // earlier binding. A release matches only actions that hold the key
  // (GuestSees::NOTHING), whatever the modifiers.
  Action match(uint16_t usage, uint8_t mods, bool down, int *slot = nullptr) const;
  std::vector<KeyChord> chords(Action action, int slot = 0) const;
  // The key lines of --help as bound.
  std::vector<std::pair<std::string, std::string>> help() const;

 private:
  struct Binding {
    Action action;
    int slot;  // the slot actions' slot, else 0
    KeyChord chord;
  };
  std::vector<Binding> bindings_;  // in the table's order, then as bound
};
