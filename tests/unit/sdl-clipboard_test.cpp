/*
 * Drives a clipboard device as a guest would and checks it against the host clipboard that SDL
 * holds. A get begins with read_control, which returns the character count, and read_data then
 * hands out one character a call; a put begins with write_control giving the byte count, followed
 * by that many write_data calls. The control access comes first in both directions, and a new one
 * ends whatever was running. Most tests call the device directly, while the last ones use a child
 * process short of address space and the memory-mapped words of a RISC machine.
 */
#include "sdl-clipboard.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "risc.h"

namespace {

constexpr uint32_t CLIP_CONTROL = 0xFFFFFFE8;
constexpr uint32_t CLIP_DATA = 0xFFFFFFEC;
// As a count this would be the largest 32-bit value, so the longest put that can be announced is
// 0xFFFFFFFE bytes.
constexpr uint32_t CANCEL = 0xFFFFFFFF;

class SdlVideo : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override { SDL_Quit(); }
};
// The initialiser registers the environment before main runs the tests. GoogleTest owns the object
// from then on and deletes it.
const auto *const sdl_video = ::testing::AddGlobalTestEnvironment(new SdlVideo);

void set_host(const std::string &text) { ASSERT_EQ(SDL_SetClipboardText(text.c_str()), 0) << SDL_GetError(); }

std::string host() {
  char *t = SDL_GetClipboardText();
  std::string s = t ? t : "";
  SDL_free(t);
  return s;
}

void put(SDLClipboard &cb, const std::string &bytes) {
  // Plain char may be signed; without the cast 0xC3 could reach the device as 0xFFFFFFC3.
  for (char c : bytes) cb.write_data(static_cast<uint8_t>(c));
}

// The dummy video driver keeps a clipboard of its own; everything below relies on it.
TEST(HostClipboard, DummyDriverRoundTrips) {
  set_host("a\r\n\xC3\xA9");
  EXPECT_EQ(host(), "a\r\n\xC3\xA9");
}

struct GetCase {
  const char *name;
  std::string host;
  std::vector<uint32_t> guest;  // the characters read, as many as the count announces
};

TEST(ClipboardGet, ConvertsLineEndsAndCountsCharacters) {
  // The count is taken after conversion: "a\r\nb" is four host bytes but three guest characters.
  // In "\r\r\n" the first CR has no LF behind it and stands alone, and the pair gives one more CR,
  // hence two.
  const GetCase cases[] = {
      {"CR LF pair", "a\r\nb", {'a', '\r', 'b'}},
      {"lone CR at the end", "ab\r", {'a', 'b', '\r'}},
      {"LF LF", "x\n\n", {'x', '\r', '\r'}},
      {"CR before CR LF", "\r\r\n", {'\r', '\r'}},
      {"LF then lone CR", "\n\r", {'\r', '\r'}},
      {"CR LF at the start", "\r\nz", {'\r', 'z'}},
      {"UTF-8 bytes unsigned", "\xC3\xA9", {0xC3, 0xA9}},
      {"single byte", "q", {'q'}},
  };
  for (const GetCase &c : cases) {
    SCOPED_TRACE(c.name);
    SDLClipboard cb;
    set_host(c.host);
    ASSERT_EQ(cb.read_control(), c.guest.size());
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.guest.size(); i++) got.push_back(cb.read_data());
    EXPECT_EQ(got, c.guest);
    EXPECT_EQ(cb.read_data(), 0u) << "read past the last character";
  }
}

TEST(ClipboardGet, EmptyHostGivesNothing) {
  SDLClipboard cb;
  set_host("");
  EXPECT_EQ(cb.read_control(), 0u);
  EXPECT_EQ(cb.read_data(), 0u);
  EXPECT_EQ(cb.read_data(), 0u);
}

TEST(ClipboardGet, TextIsTakenAtTheControlRead) {
  SDLClipboard cb;
  set_host("old");
  ASSERT_EQ(cb.read_control(), 3u);
  set_host("NEW");
  EXPECT_EQ(cb.read_data(), uint32_t{'o'});
  // A second control read starts over with the current host text.
  ASSERT_EQ(cb.read_control(), 3u);
  EXPECT_EQ(cb.read_data(), uint32_t{'N'});
}

struct PutCase {
  const char *name;
  std::vector<uint32_t> guest;
  std::string host;
};

TEST(ClipboardPut, ConvertsCrAndSetsHostAfterLastByte) {
  // The value is cut to 8 bits before the CR test: 0xFFFFFF0D becomes 0x0D and then LF. A zero
  // byte still counts towards the length, so the put of 'a', 'b', 0, 'c' ends only with the fourth
  // byte.
  const PutCase cases[] = {
      {"CR becomes LF", {'h', '\r', 'i'}, "h\ni"},
      {"LF passes unchanged", {'\r', '\n'}, "\n\n"},
      {"high bytes unchanged", {0xC3, 0xA9}, "\xC3\xA9"},
      {"only the low 8 bits count", {0x141, 0xFFFFFF0D, 0x7A}, "A\nz"},
      {"host sees text up to a zero byte", {'a', 'b', 0, 'c'}, "ab"},
  };
  for (const PutCase &c : cases) {
    SCOPED_TRACE(c.name);
    SDLClipboard cb;
    set_host("before");
    cb.write_control(static_cast<uint32_t>(c.guest.size()));
    for (size_t i = 0; i < c.guest.size(); i++) {
      EXPECT_EQ(host(), "before") << "host changed after " << i << " of " << c.guest.size() << " bytes";
      cb.write_data(c.guest[i]);
    }
    EXPECT_EQ(host(), c.host);
    cb.write_data('!');  // the put is over: ignored
    EXPECT_EQ(host(), c.host);
  }
}

TEST(ClipboardPut, UnfinishedPutLeavesHostAndControlReadCancelsIt) {
  SDLClipboard cb;
  set_host("keep");
  cb.write_control(5);
  put(cb, "ab");
  EXPECT_EQ(host(), "keep");
  ASSERT_EQ(cb.read_control(), 4u);  // now a get of the unchanged host text
  put(cb, "cde");                    // the remaining bytes of the cancelled put go nowhere
  EXPECT_EQ(host(), "keep");
  EXPECT_EQ(cb.read_data(), uint32_t{'k'});
}

TEST(ClipboardPut, NewControlWriteRestartsThePut) {
  SDLClipboard cb;
  set_host("keep");
  cb.write_control(5);
  put(cb, "xyz");
  // Three of five bytes are buffered here. They must be dropped, or "ok" would complete the old
  // put as "xyzok".
  cb.write_control(2);
  put(cb, "ok");
  EXPECT_EQ(host(), "ok");
}

TEST(ClipboardCancel, AllOnesEndsGetAndPut) {
  SDLClipboard cb;
  set_host("abc");
  ASSERT_EQ(cb.read_control(), 3u);
  EXPECT_EQ(cb.read_data(), uint32_t{'a'});
  cb.write_control(CANCEL);
  EXPECT_EQ(cb.read_data(), 0u);
  EXPECT_EQ(cb.read_data(), 0u);

  cb.write_control(2);
  cb.write_data('x');
  cb.write_control(CANCEL);
  put(cb, "yz");  // would complete a 2-byte put that survived the cancel
  EXPECT_EQ(host(), "abc");
}

TEST(ClipboardPut, ZeroLengthPutIgnoresDataWrites) {
  SDLClipboard cb;
  set_host("keep");
  // A put of no bytes has no last byte to finish it, so the host text is kept rather than emptied.
  cb.write_control(0);
  put(cb, "xyz");
  EXPECT_EQ(host(), "keep");
  EXPECT_EQ(cb.read_data(), 0u);
  cb.write_control(1);
  put(cb, "z");
  EXPECT_EQ(host(), "z");
}

// Whether the allocation succeeds or not, the guest cannot crash the emulator and the
// device takes the next put normally.
TEST(ClipboardPut, HugeLengthIsSurvived) {
  SDLClipboard cb;
  set_host("keep");
  cb.write_control(0xFFFFFFFE);
  put(cb, "abc");
  EXPECT_EQ(host(), "keep");
  cb.write_control(2);
  put(cb, "ok");
  EXPECT_EQ(host(), "ok");
}

// Runs in a child: caps the address space so that a 4 GiB buffer cannot be had, then
// checks that the device stays idle and takes the next put.
[[noreturn]] void put_huge_under_address_cap() {
  long pages = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // The present size in pages plus 256 MiB leaves room for SDL and the small put, but not for a
  // buffer of nearly 4 GiB.
  const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
  // The hard limit is lowered too, which an ordinary process cannot undo, so this belongs in a
  // child that ends right after. Exit codes 2 and 3 mean the setup failed, 1 that the device did.
  const rlimit lim{cap, cap};
  if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
  void *probe = std::malloc(0xFFFFFFFFu);
  if (probe != nullptr) std::_Exit(3);  // the cap did not take
  SDLClipboard cb;
  set_host("keep");
  cb.write_control(0xFFFFFFFE);
  put(cb, "abc");
  const bool idle = cb.read_data() == 0 && host() == "keep";
  cb.write_control(1);
  put(cb, "z");
  std::_Exit(idle && host() == "z" ? 0 : 1);
}

TEST(ClipboardPut, FailedAllocationLeavesDeviceIdle) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space cap";
#endif
  EXPECT_EXIT(put_huge_under_address_cap(), ::testing::ExitedWithCode(0), "");
}

struct Machine {
  RISC *risc = risc_new();
  ~Machine() { risc_free(risc); }
};

// A byte store zero-extends, so 0xFF announces 255 bytes instead of cancelling.
TEST(ClipboardOnMachine, ByteStoreOfFFAnnouncesA255BytePut) {
  // Declared before the machine, so it is destroyed after it and the machine's pointer stays valid
  // throughout.
  SDLClipboard cb;
  Machine m;
  risc_set_clipboard(m.risc, &cb);
  set_host("keep");
  risc_store_byte(m.risc, CLIP_CONTROL, 0xFF);
  std::string expected;
  for (int i = 0; i < 255; i++) {
    EXPECT_EQ(host(), "keep") << "host changed after " << i << " bytes";
    // Every tenth byte is a CR: i = 9 gives CR, i = 10 gives 'k'. The conversion is thus checked
    // along the whole length.
    const uint8_t b = i % 10 == 9 ? '\r' : 'a' + i % 26;
    risc_store_word(m.risc, CLIP_DATA, b);
    expected += b == '\r' ? '\n' : static_cast<char>(b);
  }
  EXPECT_EQ(host(), expected);

  set_host("x\r\ny");
  EXPECT_EQ(risc_load_word(m.risc, CLIP_CONTROL), 3u);
  EXPECT_EQ(risc_load_byte(m.risc, CLIP_DATA), 'x');
  EXPECT_EQ(risc_load_word(m.risc, CLIP_DATA), uint32_t{'\r'});
  risc_store_word(m.risc, CLIP_CONTROL, CANCEL);
  EXPECT_EQ(risc_load_word(m.risc, CLIP_DATA), 0u);
}

}  // namespace
