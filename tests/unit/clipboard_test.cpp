// The clipboard protocol on a host clipboard kept in memory, and its
// transfer record.
#include "clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Written to the control word it abandons a get or a put in progress. As the announced length of a
// put it can't occur, so a transfer with this put_len is refused.
constexpr uint32_t CANCEL = 0xFFFFFFFF;

// One guest access: a control or data read with the value it must give, or a
// control or data write; or the host's text changing in between.
struct Op {
  // run() compares the answer for the two read kinds only; the other kinds succeed as soon as they
  // are carried out.
  enum Kind { READ_CONTROL, READ_DATA, WRITE_CONTROL, WRITE_DATA, HOST } kind;
  uint32_t value = 0;  // expected for reads, written for writes
  std::string host;    // HOST: the new text
};
Op rc(uint32_t want) { return {Op::READ_CONTROL, want, {}}; }
Op rd(uint32_t want) { return {Op::READ_DATA, want, {}}; }
Op wc(uint32_t len) { return {Op::WRITE_CONTROL, len, {}}; }
Op wd(uint32_t c) { return {Op::WRITE_DATA, c, {}}; }
Op host(const std::string &text) { return {Op::HOST, 0, text}; }
// The length is not taken from bytes, so a case can announce more or less than it sends: put(5,
// "ab") leaves three bytes due, and put(0, "cde") sends three that were never announced.
std::vector<Op> put(uint32_t len, const std::string &bytes) {
  std::vector<Op> ops = {wc(len)};
  // The cast keeps a byte from 0x80 up from being sign-extended where char is signed: 0xC3 would
  // otherwise go out as 0xFFFFFFC3.
  for (char c : bytes) ops.push_back(wd(static_cast<uint8_t>(c)));
  return ops;
}
std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs op on the device; false (with a message) when a read gives something else.
::testing::AssertionResult run(MemoryClipboard &clip, const Op &op) {
  uint32_t got = 0;
  switch (op.kind) {
    case Op::READ_CONTROL:
      got = clip.read_control();
      break;
    case Op::READ_DATA:
      got = clip.read_data();
      break;
    case Op::WRITE_CONTROL:
      clip.write_control(op.value);
      return ::testing::AssertionSuccess();
    case Op::WRITE_DATA:
      clip.write_data(op.value);
      return ::testing::AssertionSuccess();
    case Op::HOST:
      // Changes the host text without any guest access, as another program would. A get that has
      // begun must go on with the text it took at its control read.
      clip.text = op.host;
      return ::testing::AssertionSuccess();
  }
  if (got == op.value) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "read " << got << ", want " << op.value;
}

// Both the protocol test and the restore test run these cases, so a new one is also checked with a
// cut at each of its accesses.
struct Case {
  const char *name;
  std::string start;  // the host text
  std::vector<Op> ops;
  std::string end;  // the host text after the last access
};

const std::vector<Case> &cases() {
  // The count a control read gives is in characters the guest will get, not in host bytes:
  // "a\r\nb" has four bytes but counts 3, since CR LF becomes one CR, while "x\n\n\r" counts 4.
  // After the last character a data read gives 0.
  static const std::vector<Case> table = {
      {"CR LF reaches the guest as one CR", "a\r\nb", {rc(3), rd('a'), rd('\r'), rd('b'), rd(0)}, "a\r\nb"},
      {"LF LF and a lone CR", "x\n\n\r", {rc(4), rd('x'), rd('\r'), rd('\r'), rd('\r'), rd(0)}, "x\n\n\r"},
      {"UTF-8 bytes come through unsigned", "\xC3\xA9", {rc(2), rd(0xC3), rd(0xA9), rd(0)}, "\xC3\xA9"},
      {"an empty host text gives nothing", "", {rc(0), rd(0), rd(0)}, ""},
      {"the guest sees the host text up to a zero byte",
       std::string("ab\0cd", 5),
       {rc(2), rd('a'), rd('b'), rd(0)},
       std::string("ab\0cd", 5)},
      {"a zero byte first: nothing", std::string("\0z", 2), {rc(0), rd(0)}, std::string("\0z", 2)},
      {"the text is taken at the control read",
       "old",
       {rc(3), rd('o'), host("NEW"), rd('l'), rd('d'), rd(0), rc(3), rd('N')},
       "NEW"},
      {"a put turns CR into LF", "before", put(3, "h\ri"), "h\ni"},
      {"the host changes only after the last byte", "keep",
       put(5, "ab") + std::vector<Op>{rc(4), rd('k')} + put(0, "cde"), "keep"},
      {"only the low 8 bits of a data word count, CR included",
       "keep",
       {wc(3), wd(0x141), wd(0xFFFFFF0D), wd(0x10D)},
       "A\n\n"},
      {"the host sees a put up to its zero byte", "keep", {wc(4), wd('a'), wd('b'), wd(0), wd('c')}, "ab"},
      {"all ones cancels a get and a put",
       "abc",
       {rc(3), rd('a'), wc(CANCEL), rd(0), wc(2), wd('x'), wc(CANCEL), wd('y'), wd('z')},
       "abc"},
      {"a put of length 0 takes nothing", "keep", put(0, "xyz") + put(1, "z"), "z"},
      {"a new control write restarts the put", "keep", put(5, "xyz") + put(2, "ok"), "ok"},
  };
  return table;
}

TEST(MemoryClipboard, GuestSeesTheProtocolOfTheHostClipboard) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    MemoryClipboard clip;
    clip.text = c.start;
    // Stops at the first wrong answer, because the accesses after it build on the state the device
    // should have had.
    for (size_t i = 0; i < c.ops.size(); i++) ASSERT_TRUE(run(clip, c.ops[i])) << "access " << i;
    EXPECT_EQ(clip.text, c.end);
  }
}

// A device taken apart at any access and its transfer put into a fresh one
// goes on exactly as the device that was never stopped.
TEST(ClipboardTransferRecord, RestoredDeviceContinuesAsTheUninterruptedOne) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Runs up to and including the size, so both an untouched device and one that has finished its
    // script are recorded: five accesses give six cuts.
    for (size_t cut = 0; cut <= c.ops.size(); cut++) {
      SCOPED_TRACE("taken apart after access " + std::to_string(cut));
      MemoryClipboard first;
      first.text = c.start;
      for (size_t i = 0; i < cut; i++) ASSERT_TRUE(run(first, c.ops[i]));
      ClipboardTransfer t = first.get_transfer();
      MemoryClipboard second;
      // The transfer holds the state of the protocol and not the host's text, so the text is
      // carried over separately, as it stands at the cut and with any host change made before it.
      second.text = first.text;
      std::string error;
      ASSERT_TRUE(second.set_transfer(t, &error)) << error;
      // Catches a field lost on the way in even when none of the remaining accesses would show it.
      ASSERT_EQ(second.get_transfer(), t);
      for (size_t i = cut; i < c.ops.size(); i++) ASSERT_TRUE(run(second, c.ops[i])) << "access " << i;
      EXPECT_EQ(second.text, c.end);
    }
  }
}

// pos counts bytes in the host's form of the text, with CR LF still two bytes. In "a\r\nb" a get
// can stand at 1, on the pair, or at 3, on the b, but not at 2, because the pair is passed in one
// read.
ClipboardTransfer getting(const std::string &text, uint32_t pos) {
  ClipboardTransfer t;
  t.state = ClipboardState::GET;
  t.get_text = text;
  t.get_pos = pos;
  return t;
}
// data is what the device has stored so far, with CR already turned into LF. That is why "a\r" is
// refused below, while a zero byte among the data is taken.
ClipboardTransfer putting(uint32_t len, const std::string &data) {
  ClipboardTransfer t;
  t.state = ClipboardState::PUT;
  t.put_len = len;
  t.put_data = data;
  return t;
}

TEST(ClipboardTransferRecord, ImpossibleTransfersAreRefused) {
  ClipboardTransfer idle_with_text;
  idle_with_text.get_text = "x";
  ClipboardTransfer idle_with_put;
  idle_with_put.put_len = 3;
  ClipboardTransfer get_with_put = getting("abc", 1);
  get_with_put.put_len = 2;
  ClipboardTransfer put_with_get = putting(4, "ab");
  put_with_get.get_pos = 1;
  ClipboardTransfer unknown = getting("abc", 1);
  // The rest of the record is a valid get, so the state is the only reason to refuse it.
  unknown.state = static_cast<ClipboardState>(3);
  struct Bad {
    const char *name;
    ClipboardTransfer t;
  };
  const Bad cases[] = {
      {"idle, holding a text", idle_with_text},
      {"idle, holding a put", idle_with_put},
      {"an unknown state", unknown},
      {"a get of nothing", getting("", 0)},
      {"a get at the end of its text", getting("abc", 3)},
      {"a get past its text", getting("abc", 4000000000u)},
      {"a get between the CR and LF of a pair", getting("a\r\nb", 2)},
      {"a get of a text with a zero byte", getting(std::string("a\0b", 3), 0)},
      {"a get holding a put", get_with_put},
      {"a put with all it announced already in", putting(2, "ok")},
      {"a put with more than it announced", putting(1, "ok")},
      {"a put of nothing, holding a byte", putting(0, "x")},
      {"a put announced as all ones", putting(CANCEL, "")},
      {"a put holding a CR", putting(4, "a\r")},
      {"a put holding a get", put_with_get},
  };
  // The device is left in the middle of a get, so that "unchanged" means something.
  MemoryClipboard clip;
  clip.text = "hello";
  ASSERT_EQ(clip.read_control(), 5u);
  ASSERT_EQ(clip.read_data(), uint32_t{'h'});
  const ClipboardTransfer before = clip.get_transfer();
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a text found in it comes from this refusal and not from an earlier
    // one.
    std::string error;
    EXPECT_FALSE(clip.set_transfer(c.t, &error));
    EXPECT_NE(error, "");
    EXPECT_EQ(clip.get_transfer(), before) << "the device changed";
  }
  EXPECT_EQ(clip.read_data(), uint32_t{'e'}) << "the get goes on";

  // Their nearest neighbours that a device can be in are taken.
  const ClipboardTransfer good[] = {
      ClipboardTransfer{},
      getting("a\r\nb", 3),
      getting("a\r\nb", 1),
      getting("\n", 0),
      putting(0, ""),
      putting(2, "o"),
      putting(4, std::string("a\0\n", 3)),
  };
  // Each record replaces the one before it with no reset in between, so taking a transfer must not
  // depend on the state the device is in. A put of length 0 with no data is a state it can rest
  // in, unlike a put of length 2 that already holds two bytes.
  for (const ClipboardTransfer &t : good) {
    std::string error;
    EXPECT_TRUE(clip.set_transfer(t, &error)) << error;
    EXPECT_EQ(clip.get_transfer(), t);
  }
}

}  // namespace
