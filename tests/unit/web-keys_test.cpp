// The page's key names: every key the PS/2 table sends has the browser's
// KeyboardEvent.code, no name is given twice, and the names whose keys are
// easy to confuse land on the right usage. (Names of keys with no PS/2 code,
// such as Caps Lock, are there too and send nothing.)
#include "web-keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sdl-ps2.h"

namespace {

TEST(WebKeys, EveryKeyWithACodeHasABrowserName) {
  std::set<int> named;
  for (const WebKeyCode &k : WEB_KEY_CODES) named.insert(k.usage);
  constexpr HidUsage usages[] = {
#define RISC_HID_LIST(name, value) HID_##name,
      RISC_HID_USAGES(RISC_HID_LIST)
#undef RISC_HID_LIST
  };
  for (HidUsage u : usages) {
    // Browsers give the non-US # key the name of the US backslash, which sits in its place.
    if (u == HID_UNKNOWN || u == HID_NONUSHASH || keymap[u].type == K_UNKNOWN) continue;
    EXPECT_TRUE(named.count(u)) << "usage " << u << " has no KeyboardEvent.code";
  }
}

TEST(WebKeys, EachNameOnce) {
  std::set<std::string_view> seen;
  for (const WebKeyCode &k : WEB_KEY_CODES) {
    EXPECT_TRUE(seen.insert(k.code).second) << k.code << " is named twice";
    EXPECT_NE(k.usage, HID_UNKNOWN) << k.code;
  }
  EXPECT_EQ(web_key_usage("NoSuchKey"), HID_UNKNOWN);
  EXPECT_EQ(web_key_usage(""), HID_UNKNOWN);
}

TEST(WebKeys, NamesThatDoNotSayTheirKey) {
  const struct {
    const char *code;
    HidUsage usage;
  } cases[] = {
      {"Quote", HID_APOSTROPHE},
      {"Backquote", HID_GRAVE},
      {"Equal", HID_EQUALS},
      {"IntlBackslash", HID_NONUSBACKSLASH},
      {"ContextMenu", HID_APPLICATION},
      {"NumpadDecimal", HID_KP_PERIOD},
      {"NumpadSubtract", HID_KP_MINUS},
      {"MetaLeft", HID_LGUI},
      {"OSRight", HID_RGUI},
      {"AltRight", HID_RALT},
      {"Enter", HID_RETURN},
      {"NumLock", HID_NUMLOCKCLEAR},
  };
  for (const auto &c : cases) EXPECT_EQ(web_key_usage(c.code), c.usage) << c.code;
}

}  // namespace
