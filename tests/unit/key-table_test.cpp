// The host key table: chords written and read back, bindings the settings
// change, and the README and man page held to the table.
#include "key-table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that can't be opened gives an empty string and no error of its own. In the document test
// that shows up as missing rows or names.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of text from the one starting with first up to the one starting with last.
std::vector<std::string> lines_between(const std::string &text, const std::string &first,
                                       const std::string &last) {
  // Both border lines are left out: the one starting with first is skipped by the continue, the
  // one starting with last ends the loop. A line starting with last counts only once inside, so an
  // earlier ".PP" in the man page does no harm. If first never turns up the result is empty; if
  // last never does, it runs to the end of the text.
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside && line.starts_with(first)) {
      inside = true;
      continue;
    }
    if (inside && line.starts_with(last)) break;
    if (inside) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Round trip of chord_text and parse_chord over the usages from 1 up, so a name added to the table
// is covered without touching this test.
TEST(KeyTable, EveryKeyNameReadsBack) {
  std::set<std::string> seen;
  for (int usage = 1; usage < HID_USAGE_COUNT; usage++) {
    const char *name = key_name(static_cast<uint16_t>(usage));
    // Not every usage number has a key; those without a name can't be written as a chord.
    if (name == nullptr) continue;
    // Two usages sharing a name would be written alike, and parse_chord could return only one of
    // them.
    EXPECT_TRUE(seen.insert(name).second) << "two keys named " << name;
    // No modifier, two, and all four: enough to catch a modifier that is written but not read
    // back, or the other way round.
    for (uint8_t mods :
         {0, KEY_MOD_CTRL | KEY_MOD_SHIFT, KEY_MOD_CTRL | KEY_MOD_ALT | KEY_MOD_GUI | KEY_MOD_SHIFT}) {
      KeyChord chord{static_cast<uint16_t>(usage), mods};
      std::optional<KeyChord> back = parse_chord(chord_text(chord));
      ASSERT_TRUE(back) << chord_text(chord);
      EXPECT_EQ(back->usage, usage) << chord_text(chord);
      EXPECT_EQ(back->mods, mods) << chord_text(chord);
    }
  }
}

// The traps are in the separators and the modifiers. In "Ctrl+Keypad +" the last plus belongs to
// the key's name, and "Left Alt" is a key of its own while a bare "Ctrl" is only a modifier and is
// refused. Case and blanks around the parts don't matter.
TEST(KeyTable, ChordsAsTyped) {
  struct Case {
    const char *text;
    std::optional<KeyChord> chord;
  } cases[] = {
      {"ctrl+pause", KeyChord{HID_PAUSE, KEY_MOD_CTRL}},
      {" Shift + Print Screen ", KeyChord{HID_PRINTSCREEN, KEY_MOD_SHIFT}},
      {"GUI+Shift+F", KeyChord{HID_F, KEY_MOD_GUI | KEY_MOD_SHIFT}},
      {"Keypad +", KeyChord{HID_KP_PLUS, 0}},
      {"Ctrl+Keypad +", KeyChord{HID_KP_PLUS, KEY_MOD_CTRL}},
      {"Left Alt", KeyChord{HID_LALT, 0}},
      {"Hyper+F1", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Ctrl", std::nullopt},
      {"F99", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &c : cases) {
    std::optional<KeyChord> got = parse_chord(c.text);
    // Must be an ASSERT: once got is known to hold a chord, the lines below also dereference
    // c.chord, which is set only if the two agree.
    ASSERT_EQ(got.has_value(), c.chord.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->usage, c.chord->usage) << c.text;
    EXPECT_EQ(got->mods, c.chord->mods) << c.text;
  }
}

TEST(KeyTable, DefaultsAreOneActionPerChord) {
  std::set<std::pair<int, int>> seen;
  for (const HostKey &row : host_keys()) {
    for (const KeyChord &chord : row.chords) {
      // HID_UNKNOWN marks an unused place in a row's chords, so it may occur many times.
      if (chord.usage == HID_UNKNOWN) continue;
      EXPECT_TRUE(seen.insert({chord.usage, chord.mods}).second) << chord_text(chord) << " twice";
    }
  }
  // The catch-all row has to come last; it stands for the keys that no other row claims, and the
  // guest sees them all.
  EXPECT_EQ(host_keys().back().action, ACTION_VARNEL_INPUT);
  EXPECT_EQ(host_keys().back().guest, GuestSees::ALL);
}

// Extra modifiers don't stop a match, so several chords can fit one press. Shift+Alt+Pause has no
// chord of its own and falls back to Shift+Pause; Ctrl+Shift+Pause fits plain Pause and
// Shift+Pause too, but the chord bound here names more modifiers and wins. Left Alt comes with its
// own modifier bit set on the press and clear on the release, and both must give the same action.
TEST(KeyBindings, MatchPrefersTheChordWithMoreModifiers) {
  KeyBindings keys;
  std::string why;
  ASSERT_TRUE(keys.bind("mouse-left", "Ctrl+Shift+Pause", &why)) << why;
  struct Case {
    uint16_t usage;
    uint8_t mods;
    bool down;
    Action action;
  } cases[] = {
      {HID_PAUSE, 0, true, ACTION_PAUSE},
      {HID_PAUSE, KEY_MOD_SHIFT, true, ACTION_SAVE_STATE},
      {HID_PAUSE, KEY_MOD_SHIFT | KEY_MOD_ALT, true, ACTION_SAVE_STATE},
      {HID_PAUSE, KEY_MOD_CTRL | KEY_MOD_SHIFT, true, ACTION_FAKE_MOUSE1},
      // A held action lets go of its button whatever was let go first; other releases are the guest's.
      {HID_PAUSE, 0, false, ACTION_FAKE_MOUSE1},
      {HID_F4, KEY_MOD_ALT, false, ACTION_VARNEL_INPUT},
      {HID_LALT, KEY_MOD_ALT, true, ACTION_FAKE_MOUSE2},
      {HID_LALT, 0, false, ACTION_FAKE_MOUSE2},
      {HID_A, KEY_MOD_CTRL, true, ACTION_VARNEL_INPUT},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(keys.match(c.usage, c.mods, c.down), c.action)
        << chord_text({c.usage, c.mods}) << (c.down ? " down" : " up");
  }
}

TEST(KeyBindings, SettingsRebindAndUnbind) {
  KeyBindings keys;
  std::string why;
  // A bound chord leaves the action it had: Print Screen goes to the guest once nothing holds it.
  ASSERT_TRUE(keys.bind("screenshot", "Ctrl+F9, Scroll Lock", &why)) << why;
  // The new list replaces the old one as a whole. Ctrl+F9 is taken from ACTION_TOGGLE_TURBO, which
  // is left with no chord.
  EXPECT_EQ(keys.match(HID_F9, KEY_MOD_CTRL, true), ACTION_SCREENSHOT);
  EXPECT_EQ(keys.match(HID_SCROLLLOCK, 0, true), ACTION_SCREENSHOT);
  EXPECT_EQ(keys.match(HID_PRINTSCREEN, 0, true), ACTION_VARNEL_INPUT);
  EXPECT_TRUE(keys.chords(ACTION_TOGGLE_TURBO).empty());
  EXPECT_EQ(chords_text(keys.chords(ACTION_SCREENSHOT)), "Ctrl+F9, Scroll Lock");
  // "NONE" takes an action's keys away, so F12 falls through to the catch-all row.
  ASSERT_TRUE(keys.bind("reset", "NONE", &why)) << why;
  EXPECT_EQ(keys.match(HID_F12, 0, true), ACTION_VARNEL_INPUT);
  // --help lists the keys as bound and leaves out an action without one.
  std::vector<std::pair<std::string, std::string>> help = keys.help();
  bool screenshot_listed = false;
  for (const auto &[left, text] : help) {
    // find gives 0 only when the entry starts with F12, the chord just unbound.
    EXPECT_NE(left.find("F12"), 0u);
    EXPECT_NE(text, host_key(ACTION_TOGGLE_TURBO)->help);
    if (left == "Ctrl+F9, Scroll Lock") screenshot_listed = text == host_key(ACTION_SCREENSHOT)->help;
  }
  EXPECT_TRUE(screenshot_listed);

  // A key for a given slot.
  ASSERT_TRUE(keys.bind("load-state-3", "Ctrl+F3", &why)) << why;
  ASSERT_TRUE(keys.bind("save-state-12", "Shift+F3", &why)) << why;
  // match reports the slot through its last argument. Ctrl+Pause, which names no slot, must write
  // 0 over the 12 left by the call before.
  int slot = -1;
  EXPECT_EQ(keys.match(HID_F3, KEY_MOD_CTRL, true, &slot), ACTION_LOAD_SLOT);
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(keys.match(HID_F3, KEY_MOD_SHIFT, true, &slot), ACTION_SAVE_SLOT);
  EXPECT_EQ(slot, 12);
  EXPECT_EQ(keys.match(HID_PAUSE, KEY_MOD_CTRL, true, &slot), ACTION_LOAD_STATE);
  EXPECT_EQ(slot, 0);
  bool slot_listed = false;
  for (const auto &[left, text] : keys.help())
    slot_listed |= left == "Ctrl+F3" && text == "Load DISK-IMAGE.3.state";
  EXPECT_TRUE(slot_listed);

  // Slots run from 1 to 99, so 0 and 100 are unknown actions, not clamped ones. An empty item
  // between commas is refused as a key with an empty name.
  struct Bad {
    const char *name, *chords, *why;
  } bad[] = {
      {"load-state-0", "F1", "unknown host action \"load-state-0\""},
      {"load-state-100", "F1", "unknown host action \"load-state-100\""},
      {"load-state-N", "F1", "unknown host action \"load-state-N\""},
      {"screen-shot", "F9", "unknown host action \"screen-shot\""},
      {"quit", "Ctrl+F99", "unknown key \"Ctrl+F99\""},
      {"quit", "F1,,F2", "unknown key \"\""},
      {"quit", "Hyper+Q", "unknown key \"Hyper+Q\""},
  };
  for (const Bad &b : bad) {
    // Fresh default bindings for each bad line. With "F1,,F2" the first chord is good, yet it must
    // not be bound: a line is taken whole or not at all.
    KeyBindings before;
    EXPECT_FALSE(before.bind(b.name, b.chords, &why)) << b.chords;
    EXPECT_EQ(why, b.why);
    EXPECT_EQ(chords_text(before.chords(ACTION_QUIT)), "Alt+F4") << "a refused line changes nothing";
  }
}

// The README's key table and the man page's KEYS section list the table's
// rows with their default chords, in its order.
TEST(KeyTable, TheDocumentsListTheTable) {
  std::vector<std::string> readme, man;
  for (const HostKey &row : host_keys()) {
    std::vector<KeyChord> chords;
    for (const KeyChord &c : row.chords) {
      if (c.usage != HID_UNKNOWN) chords.push_back(c);
    }
    if (row.action == ACTION_VARNEL_INPUT) {
      readme.push_back("any other key");
      man.push_back("any other key");
      continue;
    }
    // An action without a default chord has no row in either document.
    if (chords.empty()) continue;
    readme.push_back(chords_text(chords));
    // In the man page each chord is set bold by itself, with the commas between them in plain
    // type.
    std::string m;
    for (const KeyChord &c : chords)
      m += (m.empty() ? "" : ", ") + std::string("\\fB") + chord_text(c) + "\\fR";
    man.push_back(m);
  }

  std::vector<std::string> readme_rows;
  for (const std::string &line :
       lines_between(read_file(RISC_SOURCE_DIR "/README.md"), "| Keys | Action |", "A modifier counts")) {
    if (line.starts_with("| ") && !line.starts_with("|---")) {
      // Cuts out the first cell: in "| Alt+F4 | Quit |" the first " |" is at 8, so 6 characters
      // from position 2 give "Alt+F4".
      readme_rows.push_back(line.substr(2, line.find(" |") - 2));
    }
  }
  EXPECT_EQ(readme_rows, readme);

  // The settings' names of the actions, in both.
  const std::string readme_text = read_file(RISC_SOURCE_DIR "/README.md");
  const std::string man_text = read_file(RISC_SOURCE_DIR "/docs/man/risc.1");
  for (const HostKey &row : host_keys()) {
    if (row.name == nullptr) continue;
    std::string name = row.name;
    // Only the N goes and the hyphen stays, so "load-state-N" is looked up as "load-state-". The
    // searches below match the start of a name, which leaves the documents free in how they write
    // the slot.
    if (name.ends_with("-N")) name.pop_back();
    EXPECT_NE(readme_text.find("`" + name), std::string::npos) << name << " in the README";
    std::string roff;
    // The man page writes a hyphen in a name as an escaped one, so the name is searched for in
    // that form.
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man_text.find("\\fB" + roff), std::string::npos) << name << " in the man page";
  }

  std::vector<std::string> man_rows;
  for (const std::string &line :
       lines_between(read_file(RISC_SOURCE_DIR "/docs/man/risc.1"), ".SH KEYS AND MOUSE", ".PP")) {
    if (!line.starts_with(".Row \"")) continue;
    // The prefix up to the opening quote is 6 characters long, and the first argument ends where a
    // quote, a blank and a quote meet.
    man_rows.push_back(line.substr(6, line.find("\" \"") - 6));
  }
  EXPECT_EQ(man_rows, man);
}
