// The SD card driven word by word, as the guest's SPI accesses reach it.
#include "disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "asm.h"
#include "risc.h"
#include "test-support.h"

namespace {

using Words = std::array<uint32_t, 128>;
// 64 bits wide, so that 4 * GiB is 2^32 and doesn't wrap to 0.
constexpr uint64_t GiB = uint64_t{1} << 30;

using support::FakeLED;
using support::read_file;
using support::write_file;

// Searchable by every user, since some cases open their image as an unprivileged one.
struct TempDir : support::TempDir {
  TempDir() : support::TempDir(0755) {}
};

// A sector whose words name their place, so a misplaced one shows where it came from.
Words tagged(uint32_t tag) {
  Words w;
  // The index is repeated in all four bytes of the word: word 5 of tagged(3) is 3 ^ 0x05050505 =
  // 0x05050506. Word 0 is the tag itself, so tagged(0) begins with a zero word.
  for (uint32_t i = 0; i < 128; i++) w[i] = tag ^ (i * 0x01010101);
  return w;
}

void put_bytes(const std::string &path, uint64_t pos, const void *data, size_t len) {
  // Opened without O_TRUNC, so the other bytes of an existing file stay. A write past the end
  // leaves a gap that reads as zeros, which is how the tests get images with far-apart sectors.
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, data, len, static_cast<off_t>(pos)), static_cast<ssize_t>(len));
  close(fd);
}

void put_sector(const std::string &path, uint64_t pos, const Words &w) {
  // The low byte of each word goes first, whatever the byte order of the host: 0x04030201 is
  // stored as 01 02 03 04.
  uint8_t bytes[512];
  for (int i = 0; i < 128; i++)
    for (int b = 0; b < 4; b++) bytes[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
  put_bytes(path, pos, bytes, sizeof bytes);
}

void set_size(const std::string &path, uint64_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  // Growing a file this way writes no data, so images of more than 4 GiB cost little space where
  // the file system keeps holes.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

std::optional<Words> get_sector(const std::string &path, uint64_t pos) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  uint8_t bytes[512] = {};
  ssize_t got = pread(fd, bytes, sizeof bytes, static_cast<off_t>(pos));
  close(fd);
  // A sector past the end, or cut short by it, gives no value rather than zeros. The tests depend
  // on the difference between a sector that holds zeros and one that isn't in the file.
  if (got != 512) return std::nullopt;
  Words w;
  for (int i = 0; i < 128; i++)
    w[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
           uint32_t{bytes[4 * i + 3]} << 24;
  return w;
}

uint64_t file_size(const std::string &path) { return std::filesystem::file_size(path); }

using DiskPtr = std::unique_ptr<Disk>;

DiskPtr open_disk(const std::string &path) {
  std::string error;
  DiskPtr d = disk_new(path.c_str(), &error);
  // A function that returns a value can't use ASSERT, so the failure is only noted here and
  // callers check the pointer before they use it.
  EXPECT_NE(d, nullptr) << error;
  return d;
}

// Gives a copy, so a record taken before an exchange can be compared with one taken after it.
DiskProtocol protocol(const Disk *d) { return d->get_protocol(); }

// One SPI exchange: shift a value out, pick up the answer.
uint32_t xfer(Disk *d, uint32_t v) {
  // Only the write moves the card on; the read picks up the current answer and can be repeated
  // without changing it. The write therefore has to come first.
  disk_write(d, v);
  return disk_read(d);
}

void command(Disk *d, uint32_t code, uint32_t arg) {
  // The code, the block number from its high byte down, and a check value: block 0x80004 goes out
  // as 00 08 00 04. While the card collects these six values it has nothing to say and answers
  // 0xFF.
  for (uint32_t v : {code, arg >> 24, (arg >> 16) & 0xFF, (arg >> 8) & 0xFF, arg & 0xFF, 0xFFu})
    EXPECT_EQ(xfer(d, v), 0xFFu);
}

Words read_block(Disk *d, uint32_t block) {
  command(d, 0x51, block);
  EXPECT_EQ(xfer(d, 0xFF), 0u) << "status";
  EXPECT_EQ(xfer(d, 0xFF), 0xFEu) << "start token";
  Words w;
  // Once the start token is out, each exchange carries a whole 32-bit word, so 128 of them make
  // the 512-byte sector.
  for (auto &x : w) x = xfer(d, 0xFFFFFFFF);
  // Status, token and 128 words make 130 queued values. One exchange more is needed to end the
  // read and bring the card back to waiting for a command.
  EXPECT_EQ(xfer(d, 0xFF), 0xFFu) << "after the block";
  EXPECT_EQ(protocol(d).state, diskCommand);
  return w;
}

// Returns the data response.
uint32_t write_block(Disk *d, uint32_t block, const Words &w) {
  // The order is fixed: six command values, one exchange for the status, the token 0xFE, 128 data
  // words, two check values, and only then the exchange that carries the data response. An
  // accepted block gives 5.
  command(d, 0x58, block);
  EXPECT_EQ(xfer(d, 0xFF), 0u) << "status";
  xfer(d, 0xFE);
  for (uint32_t x : w) EXPECT_EQ(xfer(d, x), 0xFFu);
  // These two stand for the check values. The card takes them without looking for a match, but it
  // counts them, and the response comes with the exchange after the second.
  xfer(d, 0xFF);
  xfer(d, 0xFF);
  uint32_t response = xfer(d, 0xFF);
  EXPECT_EQ(xfer(d, 0xFF), 0xFFu) << "after the data response";
  return response;
}

// status is the raw value from waitpid, so WIFEXITED has to be asked before WEXITSTATUS means
// anything.
struct ChildResult {
  int status;
  std::string err;
};

// Runs fn in a child process and collects its exit status and standard error.
ChildResult run_child(const std::function<void()> &fn) {
  int p[2];
  if (pipe(p) != 0) return {-1, "pipe failed"};
  // Flushed before the fork, since text still in the buffers would be inherited by the child and
  // could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 2);
    alarm(20);  // a hang fails the case instead of the whole run
    fn();
    // _exit skips the exit handlers and destructors copied from the parent, so the child doesn't
    // remove the test's temporary directory or report results of its own.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the file. The pipe is emptied before waitpid because a child blocked on a full pipe would
  // never exit.
  close(p[1]);
  std::string err;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, err};
}

// Runs fn in a child process that, once fn gives its one-character answer, stays
// alive until it is killed with SIGKILL: the emulator killed just after a write.
void answer_then_sigkill(const std::function<void(const std::function<void(char)> &)> &fn, char *answer) {
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(done[0]);
    fn([&](char c) {
      // The callback never returns once it has answered, so the objects in fn stay alive and no
      // destructor gets a chance to flush or close anything before the kill.
      if (write(done[1], &c, 1) != 1) _exit(2);
      for (;;) pause();
    });
    _exit(3);
  }
  close(done[1]);
  // Blocks until the child has answered. If the child ends without an answer, its end of the pipe
  // closes, read gives 0 and the assertion fails instead of hanging.
  ASSERT_EQ(read(done[0], answer, 1), 1);
  close(done[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Makes sure the child really died by the signal; one that had exited by itself would have
  // proved nothing about being killed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A whole-card image with tagged sectors at card sectors 0, 1, 3, 0xFF and 0x80004.
class WholeCard : public ::testing::Test {
 protected:
  // Has to stay above img, whose initializer uses it: members are set up in the order they are
  // declared.
  TempDir dir;
  std::string img = dir.file("card.img");
  void SetUp() override {
    // The sectors in between are never written, so sector 2 reads as zeros. The file ends right
    // after sector 0x80004, which puts 0x90000 and 0x100000 past its end.
    for (uint32_t s : {0u, 1u, 3u, 0xFFu, 0x80004u}) put_sector(img, uint64_t{s} * 512, tagged(s));
  }
};

struct Step {
  std::optional<uint32_t> write;  // none: read without writing
  uint32_t read;
};
using Script = std::vector<Step>;

// The values are passed on whole, unlike in command(), which cuts the argument into bytes. A case
// can thus send words with high bits set and show which bits the card looks at.
Script cmd_steps(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t crc) {
  Script s;
  for (uint32_t v : {code, a1, a2, a3, a4, crc}) s.push_back({v, 0xFF});
  return s;
}
Script operator+(Script a, const Script &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Checks the status, the token and the first two words, then leaves the read in the middle. It
// expects tagged(block), so it fits only the sectors the fixture has filled.
Script read_start(uint32_t block) {
  return cmd_steps(0x51, block >> 24, (block >> 16) & 0xFF, (block >> 8) & 0xFF, block & 0xFF, 0xFF) +
         Script{{0xFF, 0}, {0xFF, 0xFE}, {0xFF, tagged(block)[0]}, {0xFF, tagged(block)[1]}};
}

struct ScriptCase {
  const char *name;
  Script steps;
};

TEST_F(WholeCard, ExchangesAsTheGuestSeesThem) {
  constexpr uint32_t rot = 0x80004;  // sent four times rotated, as the boot ROM does
  // The rotated argument works because only the low byte of each value counts. For 0x80004 the
  // four words are 0x08000400, 0x00040008, 0x04000800 and 0x00080004, whose low bytes 00 08 00 04
  // are the block number again.
  const ScriptCase cases[] = {
      {"a fresh card reads 0xFF, again and again", {{std::nullopt, 0xFF}, {std::nullopt, 0xFF}}},
      {"idle 0xFF, all-ones and 0x1FF before a command are ignored",
       Script{{0xFF, 0xFF}, {0xFFFFFFFF, 0xFF}, {0x1FF, 0xFF}} + read_start(1)},
      {"0xFF as the sixth value completes a read of block 0",
       cmd_steps(0x51, 0, 0, 0, 0, 0xFF) + Script{{0xFF, 0}, {0xFF, 0xFE}, {0xFF, tagged(0)[0]}}},
      {"a 0xFF inside a command is part of it",
       cmd_steps(0x51, 0, 0, 0, 0xFF, 0x01) + Script{{0xFF, 0}, {0xFF, 0xFE}, {0xFF, tagged(0xFF)[0]}}},
      {"an argument sent rotated, as whole words",
       cmd_steps(0x51, rot >> 24 | rot << 8, rot >> 16 | rot << 16, rot >> 8 | rot << 24, rot, 0xFF) +
           Script{{0xFF, 0}, {0xFF, 0xFE}, {0xFF, tagged(rot)[0]}}},
      {"reads between writes repeat the same value",
       read_start(3) + Script{{std::nullopt, tagged(3)[1]}, {std::nullopt, tagged(3)[1]}}},
      {"the status of a command is not there before the next write",
       cmd_steps(0x51, 0, 0, 0, 1, 0xFF) + Script{{std::nullopt, 0xFF}, {0xFF, 0}}},
      {"reset gets status 0 and then 0xFF; the card takes the next command",
       cmd_steps(0x40, 0, 0, 0, 0, 0x95) + Script{{0xFF, 0}, {0xFF, 0xFF}, {0xFF, 0xFF}} + read_start(1)},
      {"read-OCR gets status 0, then 0xFF with the capacity bit set",
       cmd_steps(0x7A, 0, 0, 0, 0, 0xFF) + Script{{0xFF, 0}, {0xFFFFFFFF, 0xFF}} + read_start(3)},
      {"a write waits for exactly 0xFE",
       cmd_steps(0x58, 0, 0, 0, 9, 0xFF) +
           Script{{0xFF, 0}, {0xFF, 0xFF}, {0xFFFFFFFE, 0xFF}, {0x1FE, 0xFF}, {0x51, 0xFF}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh card, since many of them end in the middle of an exchange. The card
    // of the case before is gone by now, and with it its lock on the image.
    DiskPtr d = open_disk(img);
    ASSERT_TRUE(d);
    for (size_t i = 0; i < c.steps.size(); i++) {
      if (c.steps[i].write) disk_write(d.get(), *c.steps[i].write);
      ASSERT_EQ(disk_read(d.get()), c.steps[i].read) << "step " << i;
    }
  }
  // Repeats the last case because its answers alone can't tell: 0xFF comes back both from a card
  // that still waits and from one that is taking in data. Unlike a command value, the token is
  // compared in full, so 0x1FE doesn't count as 0xFE.
  DiskPtr d = open_disk(img);
  ASSERT_TRUE(d);
  command(d.get(), 0x58, 9);
  for (uint32_t v : {0xFFu, 0xFFu, 0xFFFFFFFEu, 0x1FEu}) xfer(d.get(), v);
  EXPECT_EQ(protocol(d.get()).state, diskWrite) << "still waiting for the data token";
}

TEST_F(WholeCard, ReadsWholeSectorsLittleEndian) {
  uint8_t bytes[512];
  // Neighbouring bytes differ, so a swapped byte order shows. The first four are 01 08 0F 16 and
  // must be read as 0x160F0801.
  for (int i = 0; i < 512; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  put_bytes(img, 5 * 512, bytes, sizeof bytes);
  DiskPtr d = open_disk(img);
  ASSERT_TRUE(d);
  Words w = read_block(d.get(), 5);
  for (int i = 0; i < 128; i++) {
    uint32_t want = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                    uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
    ASSERT_EQ(w[i], want) << "word " << i;
  }
  EXPECT_EQ(read_block(d.get(), 1), tagged(1)) << "a second read on the same card";
  // A sector the file doesn't reach reads as zeros and isn't treated as a failed read.
  EXPECT_EQ(read_block(d.get(), 0x100000), Words{}) << "past the end of the image";
}

TEST_F(WholeCard, WrittenSectorsLandInTheFile) {
  // Taken before any write, so that growth of the file can be told at the end.
  uint64_t size = file_size(img);
  {
    DiskPtr d = open_disk(img);
    ASSERT_TRUE(d);
    EXPECT_EQ(write_block(d.get(), 1, tagged(0x111)), 5u);
    EXPECT_EQ(write_block(d.get(), 2, tagged(0x222)), 5u);
    EXPECT_EQ(read_block(d.get(), 1), tagged(0x111)) << "read back through the card";
    // Past the end: the file grows to hold it.
    EXPECT_EQ(write_block(d.get(), 0x90000, tagged(0x333)), 5u);
    // write_block has clocked out the whole response, so the index stands at the end of the queue.
    EXPECT_EQ(protocol(d.get()).tx_idx, protocol(d.get()).tx_cnt);
    // get_sector reads through a descriptor of its own while the card is still open, so the data
    // can't be waiting in a buffer of the card.
    EXPECT_EQ(get_sector(img, 1 * 512), tagged(0x111)) << "in the file before the card is closed";
  }
  EXPECT_EQ(get_sector(img, 2 * 512), tagged(0x222));
  EXPECT_EQ(get_sector(img, uint64_t{0x90000} * 512), tagged(0x333));
  // Sector 0x90000 is the last one written, so the file ends one sector after its start.
  EXPECT_EQ(file_size(img), uint64_t{0x90001} * 512);
  EXPECT_EQ(get_sector(img, 0), tagged(0)) << "untouched";
  EXPECT_EQ(get_sector(img, 3 * 512), tagged(3)) << "untouched";
  EXPECT_GT(file_size(img), size);
}

// Every card sector has its own place in the image, also beyond 4 GiB; on a
// partition image the card sectors below its start are nowhere.
TEST(DiskPlaces, EachCardSectorHasItsOwnPlace) {
  struct Case {
    const char *name;
    bool partition;
    uint32_t card_sector;
    std::optional<uint64_t> pos;  // byte position in the image, none: not in it
  };
  // A whole-card sector lies at its number times 512, so 2^23 gives 2^32, which would be 0 in 32
  // bits. On a partition image 0x80002 is taken off first: 0x80003 becomes image sector 1, at byte
  // 512, and anything below 0x80002 has no place.
  const Case cases[] = {
      {"whole card, sector 0", false, 0, 0},
      {"whole card, 2^23 lies at 4 GiB, not on sector 0", false, 1u << 23, 4 * GiB},
      {"whole card, 2^23 + 1", false, (1u << 23) + 1, 4 * GiB + 512},
      {"partition, its first sector", true, 0x80002, 0},
      {"partition, the next one", true, 0x80003, 512},
      {"partition, the sector just below it", true, 0x80001, std::nullopt},
      {"partition, card sector 0", true, 0, std::nullopt},
  };
  // Where 32-bit positions used to put things, and the image's own first sectors.
  const uint64_t marks[] = {0, 512, 0xEFFFFC00, 0xFFFFFE00, 4 * GiB, 4 * GiB + 512};
  // The two high marks are the places that wrapped 32-bit arithmetic gives for sectors below the
  // partition: (0 - 0x80002) * 512 is 0xEFFFFC00, and (0x80001 - 0x80002) * 512 is 0xFFFFFE00. A
  // write that landed there would show up in the comparison at the end.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string img = dir.file("img");
    // Just large enough to hold card sector 2^23 + 1 as the last sector, so no case has a reason
    // to make the file grow.
    set_size(img, 4 * GiB + 1024);
    for (uint64_t m : marks) put_sector(img, m, tagged(static_cast<uint32_t>(m >> 9)));
    if (c.partition) {
      // The magic in the first word is what makes the card treat the file as a partition image. In
      // the other cases this word is 0, from tagged(0).
      Words first = tagged(0);
      first[0] = DISK_PARTITION_MAGIC;
      put_sector(img, 0, first);
    }
    // Kept from the file rather than worked out again, since sector 0 differs between the two
    // kinds of image.
    std::vector<Words> before;
    for (uint64_t m : marks) before.push_back(*get_sector(img, m));
    {
      DiskPtr d = open_disk(img);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->offset(), c.partition ? DISK_PARTITION_OFFSET : 0u);
      Words got = read_block(d.get(), c.card_sector);
      if (c.pos) {
        EXPECT_EQ(got, *get_sector(img, *c.pos));
      } else {
        EXPECT_EQ(got, Words{}) << "not in the image: zeros";
      }
      // The card accepts the block even when it has no place in the image. The guest sees 5 in
      // each case, and only the file tells whether something was stored.
      EXPECT_EQ(write_block(d.get(), c.card_sector, tagged(0xABCD0000)), 5u);
    }
    EXPECT_EQ(file_size(img), 4 * GiB + 1024) << "nothing written past the end";
    for (size_t i = 0; i < std::size(marks); i++) {
      // An empty pos equals none of the marks, so for a sector outside the image all of them must
      // be unchanged.
      Words want = c.pos == marks[i] ? tagged(0xABCD0000) : before[i];
      EXPECT_EQ(get_sector(img, marks[i]), want) << "at byte " << std::hex << marks[i];
    }
  }
}

TEST(DiskImages, ShortAndOddSizedImagesReadZerosPastTheirEnd) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t offset;
  };
  std::vector<uint8_t> odd(700);
  // Each byte is odd and so never 0, which sets the image's bytes apart from the zeros added after
  // them. 700 bytes fill sector 0 and the first 188 bytes of sector 1.
  for (size_t i = 0; i < odd.size(); i++) odd[i] = static_cast<uint8_t>(i | 1);
  const Case cases[] = {
      {"empty", {}, 0},
      {"700 bytes", odd, 0},
      {"the partition mark alone", {0x8D, 0xA3, 0x1E, 0x9B}, DISK_PARTITION_OFFSET},
      {"three bytes of the mark", {0x8D, 0xA3, 0x1E}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string img = dir.file("img");
    // Creates the file even for the empty case, which has no bytes to write.
    set_size(img, 0);
    if (!c.bytes.empty()) put_bytes(img, 0, c.bytes.data(), c.bytes.size());
    DiskPtr d = open_disk(img);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->offset(), c.offset);
    EXPECT_EQ(protocol(d.get()).tx_cnt, 0) << "nothing queued after opening";
    EXPECT_EQ(disk_read(d.get()), 0xFFu);
    for (uint32_t s = 0; s < 2; s++) {
      Words got = read_block(d.get(), c.offset + s);
      for (uint32_t i = 0; i < 128; i++) {
        // Built byte by byte because a file can end inside a word: the three bytes 8D A3 1E must
        // read as 0x001EA38D.
        uint32_t want = 0;
        for (uint32_t b = 0; b < 4; b++) {
          size_t at = s * 512 + i * 4 + b;
          if (at < c.bytes.size()) want |= uint32_t{c.bytes[at]} << (8 * b);
        }
        ASSERT_EQ(got[i], want) << "sector " << s << " word " << i;
      }
    }
    EXPECT_EQ(write_block(d.get(), c.offset + 1, tagged(1)), 5u);
    // Writing the second sector brings each of these files to two whole sectors, whether it held
    // 0, 3, 4 or 700 bytes before.
    EXPECT_EQ(file_size(img), 1024u);
    EXPECT_EQ(get_sector(img, 512), tagged(1));
  }
}

TEST(DiskImages, BlankCardReadsZerosAndAcceptsWrites) {
  // No path gives a card without an image. It follows the same protocol, reads as zeros, and
  // answers writes as accepted although nothing is kept.
  DiskPtr d = disk_new(nullptr, nullptr);
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->has_image());
  EXPECT_EQ(read_block(d.get(), 0x80004), Words{});
  EXPECT_EQ(write_block(d.get(), 0x80004, tagged(4)), 5u);
  EXPECT_EQ(read_block(d.get(), 0x80004), Words{}) << "writes are dropped";
}

// A guest that keeps clocking must not run a counter up: the index stops at
// the end of the queue, and the guest still reads 0xFF there.
TEST(DiskCounters, ResponseIndexStopsAtTheEndOfTheQueue) {
  DiskPtr d = disk_new(nullptr, nullptr);
  ASSERT_TRUE(d);
  // Far more clocking than any response is long, so an index that went up with each exchange would
  // be seen.
  for (int i = 0; i < 100000; i++) disk_write(d.get(), 0xFF);
  EXPECT_EQ(protocol(d.get()).tx_idx, protocol(d.get()).tx_cnt) << "idle card";
  command(d.get(), 0x7A, 0);
  EXPECT_EQ(xfer(d.get(), 0xFF), 0u);
  for (int i = 0; i < 100000; i++) ASSERT_EQ(xfer(d.get(), 0xFF), 0xFFu);
  // The status has been taken, and the index rests there however long the guest goes on clocking.
  EXPECT_EQ(protocol(d.get()).tx_idx, 1);
  command(d.get(), 0x58, 7);
  EXPECT_EQ(xfer(d.get(), 0xFF), 0u);
  for (int i = 0; i < 100000; i++) ASSERT_EQ(xfer(d.get(), 0xFF), 0xFFu) << "waiting for the token";
  EXPECT_EQ(protocol(d.get()).tx_idx, 1);
  // Nothing before the token counts as data, so the receive index has not moved during the wait.
  EXPECT_EQ(protocol(d.get()).rx_idx, 0);
  // Values the guest reads in every state are unchanged: a full write still completes.
  xfer(d.get(), 0xFE);
  // 128 data words and two check values. If the long wait had disturbed a counter, the response 5
  // would not come at exactly the next exchange.
  for (int i = 0; i < 130; i++) ASSERT_EQ(xfer(d.get(), 0), 0xFFu);
  EXPECT_EQ(xfer(d.get(), 0xFF), 5u);
  EXPECT_EQ(xfer(d.get(), 0xFF), 0xFFu);
}

// One SPI access of a protocol script: a write followed by a read, or a read alone.
struct Access {
  // None means a read without a write, which must repeat the last answer and leave the card where
  // it is.
  std::optional<uint32_t> write;
};

// The whole exchange of a read of image sector 3, then a write of sector 5
// (after the read has left the file elsewhere), then a read of sector 5 back;
// base is the card sector of image sector 0.
std::vector<Access> read_write_read(uint32_t base) {
  std::vector<Access> a;
  auto cmd = [&](uint32_t code, uint32_t arg) {
    for (uint32_t v : {code, arg >> 24, (arg >> 16) & 0xFF, (arg >> 8) & 0xFF, arg & 0xFF, 0x95u})
      a.push_back({v});
  };
  cmd(0x51, base + 3);
  // 131 exchanges see a read through: status, token, 128 words, and one more that ends it.
  for (int i = 0; i < 131; i++) {
    a.push_back({0xFF});
    // Lone reads are spread through the transfer so that some cuts fall between a write and a
    // repeated read. The restored card must then give an answer that was clocked out before the
    // cut.
    if (i % 7 == 3) a.push_back({std::nullopt});
  }
  cmd(0x58, base + 5);
  a.push_back({0xFF});
  a.push_back({0xFE});
  for (uint32_t i = 0; i < 128; i++) {
    // These words differ from each tagged sector, so the block read back can't be confused with
    // what the image held before.
    a.push_back({0x5A5A0000 + i});
    if (i % 31 == 0) a.push_back({std::nullopt});
  }
  // The two check values, the data response and one exchange after it, which leaves the card ready
  // for the next command.
  for (int i = 0; i < 4; i++) a.push_back({0xFF});
  cmd(0x51, base + 5);
  for (int i = 0; i < 131; i++) a.push_back({0xFF});
  return a;
}

uint32_t run_access(Disk *d, const Access &a) {
  if (a.write) disk_write(d, *a.write);
  return disk_read(d);
}

void copy_file(const std::string &from, const std::string &to) { write_file(to, read_file(from)); }

// A card taken apart at any access and put together again on a copy of its
// image at that moment goes on exactly as the card that was never stopped:
// the same values read, the same image at the end.
TEST(DiskProtocolRecord, RestoredCardContinuesAsTheUninterruptedOne) {
  for (bool partition : {false, true}) {
    SCOPED_TRACE(partition ? "partition image" : "whole-card image");
    TempDir dir;
    // Added to the block numbers of the script, so that image sectors 3 and 5 are meant in both
    // layouts.
    const uint32_t base = partition ? DISK_PARTITION_OFFSET : 0;
    std::string original = dir.file("original.img");
    for (uint32_t s = 0; s < 8; s++) put_sector(original, uint64_t{s} * 512, tagged(s));
    if (partition) {
      Words first = tagged(0);
      first[0] = DISK_PARTITION_MAGIC;
      put_sector(original, 0, first);
    }
    const std::vector<Access> steps = read_write_read(base);

    std::string whole = dir.file("whole.img");
    copy_file(original, whole);
    // The answers of a card that ran the whole script without a stop. Each restored run is
    // measured against them.
    std::vector<uint32_t> want;
    {
      DiskPtr d = open_disk(whole);
      ASSERT_TRUE(d);
      for (const Access &a : steps) want.push_back(run_access(d.get(), a));
    }
    // Checks the reference run itself; two runs that both failed to write would otherwise agree
    // with each other.
    ASSERT_EQ(get_sector(whole, 5 * 512), [] {
      Words w;
      for (uint32_t i = 0; i < 128; i++) w[i] = 0x5A5A0000 + i;
      return w;
    }()) << "the script writes block 5";

    // The script has 438 accesses, so this tries 439 cuts, from before the first access to after
    // the last.
    for (size_t cut = 0; cut <= steps.size(); cut++) {
      SCOPED_TRACE("taken apart after access " + std::to_string(cut));
      std::string before = dir.file("before.img"), after = dir.file("after.img");
      copy_file(original, before);
      std::vector<uint32_t> got;
      DiskPtr first = open_disk(before);
      ASSERT_TRUE(first);
      for (size_t i = 0; i < cut; i++) got.push_back(run_access(first.get(), steps[i]));
      DiskProtocol record = first->get_protocol();
      // Copied while the first card is still open, so the copy holds only what had reached the
      // file at the cut and nothing that closing the card might add.
      copy_file(before, after);
      first.reset();
      DiskPtr second = open_disk(after);
      ASSERT_TRUE(second);
      std::string error;
      ASSERT_TRUE(second->set_protocol(record, &error)) << error;
      // The record must come back unchanged from the second card, even in fields the remaining
      // accesses don't touch.
      ASSERT_EQ(second->get_protocol(), record);
      for (size_t i = cut; i < steps.size(); i++) got.push_back(run_access(second.get(), steps[i]));
      // Closed before the files are compared, so the comparison sees the image as the card leaves
      // it.
      second.reset();
      // The answers from before the cut are in the list too, so the first card is held to the
      // reference as well.
      ASSERT_EQ(got, want);
      ASSERT_EQ(read_file(after), read_file(whole));
    }
  }
}

// Records no card could be in are refused, and the card keeps its own.
TEST(DiskProtocolRecord, ImpossibleRecordsAreRefused) {
  TempDir dir;
  std::string img = dir.file("card.img"), part = dir.file("part.img");
  put_sector(img, 0, tagged(0));
  Words first = tagged(0);
  first[0] = DISK_PARTITION_MAGIC;
  put_sector(part, 0, first);

  DiskPtr blank = disk_new(nullptr, nullptr);
  DiskPtr whole = open_disk(img);
  DiskPtr partition = open_disk(part);
  ASSERT_TRUE(blank && whole && partition);
  // Each card is left in the middle of a read, so that "unchanged" means something.
  for (Disk *d : {blank.get(), whole.get(), partition.get()}) {
    // The six command values and two exchanges put the status and token behind each card. Block
    // 0x80002 is the first sector of the partition image, lies past the end of the whole-card one
    // and is nowhere on the blank card, yet all three queue a full response.
    command(d, 0x51, 0x80002);
    xfer(d, 0xFF);
    xfer(d, 0xFF);
  }

  // Taken from a live card rather than built by hand, so its queue holds a real response of 130
  // values.
  DiskProtocol reading = whole->get_protocol();
  ASSERT_EQ(reading.state, diskRead);
  // Count and index of 1 mean that the status was queued and has been clocked out. rx_idx counts
  // the words taken in after the token, here 64 of 128.
  DiskProtocol writing;  // a write with half its data in
  writing.state = diskWriting;
  writing.tx_cnt = 1;
  writing.tx_idx = 1;
  writing.rx_idx = 64;
  writing.write_sector = 9;
  DiskProtocol collecting;  // three values of a command
  collecting.rx_idx = 3;
  collecting.rx_buf[0] = 0x51;
  collecting.tx_cnt = 1;
  collecting.tx_idx = 1;
  // Nothing is queued and nothing has been clocked since the command, hence the count 0 and the
  // index -1. The token already has its place in the buffer, and unread_sector names what is still
  // to be read.
  DiskProtocol held_read;  // a read command whose sector could not be read yet
  held_read.state = diskRead;
  held_read.tx_cnt = 0;
  held_read.tx_idx = -1;
  held_read.tx_buf[1] = 0xFE;
  held_read.unread_sector = 3;
  // 130 means all 128 words and both check values have come in. Without the held flag this count
  // is impossible, because the write would have been answered.
  DiskProtocol held_write = writing;  // a whole block that is not in the image yet
  held_write.rx_idx = 130;
  held_write.unwritten = true;
  std::string ok;
  // The starting records must be accepted as they are, so that a refusal below is due to the
  // change made to them. The read goes in last, which leaves the card in the middle of a read
  // again.
  ASSERT_TRUE(whole->set_protocol(held_read, &ok)) << ok;
  ASSERT_TRUE(whole->set_protocol(held_write, &ok)) << ok;
  ASSERT_TRUE(whole->set_protocol(writing, &ok)) << ok;
  ASSERT_TRUE(whole->set_protocol(collecting, &ok)) << ok;
  ASSERT_TRUE(whole->set_protocol(reading, &ok)) << ok;

  // Takes the record by value, so the change is made to a copy and the starting record can serve
  // the next case.
  auto with = [](DiskProtocol p, const std::function<void(DiskProtocol &)> &change) {
    change(p);
    return p;
  };
  struct Case {
    const char *name;
    Disk *card;
    DiskProtocol record;
  };
  // Most cases spoil one thing in a record that was just accepted. The card matters too: a missing
  // write sector is refused on a whole-card image, where each card sector has a place, but is
  // taken by the blank card and the partition below.
  const Case cases[] = {
      {"unknown state", whole.get(), with(reading, [](auto &p) { p.state = static_cast<DiskState>(4); })},
      {"negative state", whole.get(), with(reading, [](auto &p) { p.state = static_cast<DiskState>(-1); })},
      {"a read with a one-value response", whole.get(), with(reading, [](auto &p) { p.tx_cnt = 1; })},
      {"a read with no response", whole.get(), with(reading, [](auto &p) { p.tx_cnt = 0; })},
      {"a command with a read's response", whole.get(), with(collecting, [](auto &p) { p.tx_cnt = 130; })},
      {"a write with no status", whole.get(),
       with(writing,
            [](auto &p) {
              // The index goes to 0 along with the count, so the record isn't refused merely for
              // an index past its queue.
              p.tx_cnt = 0;
              p.tx_idx = 0;
            })},
      {"response index past the response", whole.get(), with(collecting, [](auto &p) { p.tx_idx = 2; })},
      {"response index below -1", whole.get(), with(reading, [](auto &p) { p.tx_idx = -2; })},
      {"a read clocked out but not ended", whole.get(), with(reading, [](auto &p) { p.tx_idx = 130; })},
      {"a huge response index", whole.get(), with(reading, [](auto &p) { p.tx_idx = INT32_MAX; })},
      {"nothing queued, yet an index", whole.get(), with(collecting, [](auto &p) { p.tx_cnt = 0; })},
      {"a read without its token", whole.get(), with(reading, [](auto &p) { p.tx_buf[1] = 0xFF; })},
      {"a read with a bad status", whole.get(), with(reading, [](auto &p) { p.tx_buf[0] = 5; })},
      {"a response the card never sends", whole.get(), with(collecting, [](auto &p) { p.tx_buf[0] = 7; })},
      {"a write answered as accepted", whole.get(), with(writing, [](auto &p) { p.tx_buf[0] = 5; })},
      {"six command values kept", whole.get(), with(collecting, [](auto &p) { p.rx_idx = 6; })},
      {"negative receive index", whole.get(), with(collecting, [](auto &p) { p.rx_idx = -1; })},
      {"a read still receiving", whole.get(), with(reading, [](auto &p) { p.rx_idx = 1; })},
      {"a write past its check values", whole.get(), with(writing, [](auto &p) { p.rx_idx = 130; })},
      {"data before the token", whole.get(), with(writing, [](auto &p) { p.state = diskWrite; })},
      {"data with nothing clocked since the command", whole.get(),
       with(writing, [](auto &p) { p.tx_idx = -1; })},
      {"a command started right after a response", whole.get(),
       with(collecting, [](auto &p) { p.tx_idx = -1; })},
      {"a command that starts with idle clocking", whole.get(),
       with(collecting, [](auto &p) { p.rx_buf[0] = 0x1FF; })},
      {"a write sector outside a write", whole.get(), with(reading, [](auto &p) { p.write_sector = 1; })},
      {"a write sector on a blank card", blank.get(), with(writing, [](auto &p) { p.write_sector = 0; })},
      {"a write to nowhere on a whole-card image", whole.get(),
       with(writing, [](auto &p) { p.write_sector.reset(); })},
      {"a write sector beyond every card sector", whole.get(),
       with(writing, [](auto &p) { p.write_sector = uint64_t{1} << 32; })},
      {"a write sector beyond the card on a partition", partition.get(),
       with(writing, [](auto &p) { p.write_sector = UINT32_MAX - DISK_PARTITION_OFFSET + 1; })},
      {"a held write before its data is in", whole.get(), with(writing, [](auto &p) { p.unwritten = true; })},
      {"a held write that lands nowhere", partition.get(),
       with(writing,
            [](auto &p) {
              // All the data is in, as a held write needs, so what is left to refuse is that it
              // has no sector to go to.
              p.rx_idx = 128;
              p.unwritten = true;
              p.write_sector.reset();
            })},
      {"a held write outside a write", whole.get(),
       with(collecting,
            [](auto &p) {
              p.rx_idx = 0;
              p.unwritten = true;
            })},
      {"a held read with its response queued", whole.get(),
       with(reading, [](auto &p) { p.unread_sector = 2; })},
      {"a held read on a blank card", blank.get(), with(held_read, [](auto &) {})},
      {"a held read beyond every card sector", whole.get(),
       with(held_read, [](auto &p) { p.unread_sector = uint64_t{1} << 32; })},
      {"a held read that took a value", whole.get(), with(held_read, [](auto &p) { p.tx_idx = 0; })},
      {"a held read in a write", whole.get(), with(held_read, [](auto &p) { p.state = diskWrite; })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the cases are spread over three cards.
    const DiskProtocol before = c.card->get_protocol();
    std::string error;
    EXPECT_FALSE(c.card->set_protocol(c.record, &error));
    EXPECT_NE(error, "");
    EXPECT_EQ(c.card->get_protocol(), before) << "the card changed";
  }
  std::string error;
  // Card sector numbers have 32 bits, so the last image sector a partition can reach is 0xFFFFFFFF
  // - 0x80002 = 0xFFF7FFFD. The case above that goes one further is refused.
  DiskProtocol last = with(writing, [](auto &p) { p.write_sector = UINT32_MAX - DISK_PARTITION_OFFSET; });
  EXPECT_TRUE(partition->set_protocol(last, &error)) << "the last card sector of a partition: " << error;
  last.write_sector.reset();
  EXPECT_TRUE(blank->set_protocol(last, &error)) << "a write that lands nowhere: " << error;
  EXPECT_TRUE(partition->set_protocol(last, &error)) << "a write below the partition: " << error;
}

// The error text of opening path, from this process or from one that runs as
// an unprivileged user.
std::string open_error(const std::string &path, bool as_nobody, DiskWrites writes = DiskWrites::IMAGE) {
  // Root passes the permission checks that some cases are about, so only a root process needs the
  // child. Any other user can try the open directly.
  if (!as_nobody || geteuid() != 0) {
    std::string error;
    DiskPtr d = disk_new(path.c_str(), &error, writes);
    return d == nullptr ? error : "(opened)";
  }
  ChildResult r = run_child([&] {
    passwd *pw = getpwnam("nobody");
    // The group has to be changed first: once the user id is given up, the process no longer has
    // the right to change its group.
    if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(99);
    std::string error;
    DiskPtr d = disk_new(path.c_str(), &error, writes);
    // Standard error is the pipe that run_child reads, so this is how the text gets back to the
    // parent.
    fputs(d == nullptr ? error.c_str() : "(opened)", stderr);
    _exit(0);
  });
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 ? r.err : "(child failed)";
}

TEST(DiskOpen, ImagesThatCannotBeOpenedAreReported) {
  TempDir dir;
  std::string locked = dir.file("private.img");
  set_size(locked, 1024);
  // Leaves the owner without write permission and other users without any, so the open for writing
  // fails both for an ordinary user running the tests and for the one the child switches to.
  chmod(locked.c_str(), 0400);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const char *not_an_image = "not a disk image (a regular file or a block device)";
  struct Case {
    const char *name;
    std::string path;
    const char *text;
    bool as_nobody;
    // Control characters are printed as \x and two hex digits, so a newline in the name comes out
    // as the four characters \x0A and can't break up the message.
    std::string shown;  // the name as the message prints it; empty: the path itself
  };
  const Case cases[] = {
      {"missing", dir.file("missing.img"), "No such file or directory", false, ""},
      {"a directory", dir.path, "Is a directory", false, ""},
      {"no permission", locked, "Permission denied", true, ""},
      {"a FIFO, which can't hold sectors", fifo, not_an_image, false, ""},
      {"a device that reads as zeros", "/dev/zero", not_an_image, false, ""},
      {"a device that reads as nothing", "/dev/null", not_an_image, false, ""},
      {"a name with control characters", dir.file("a\nb\x1B[2Jc\x7F.img"), "No such file or directory", false,
       dir.file("a\\x0Ab\\x1B[2Jc\\x7F.img")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(c.path, c.as_nobody),
              "Can't open file \"" + (c.shown.empty() ? c.path : c.shown) + "\": " + c.text);
  }
}

// Whether the boot ROM can find a system: a partition image, or a whole card
// with something in its boot sector.
TEST(DiskOpen, ImagesWithoutABootLayoutAreNoted) {
  TempDir dir;
  Words magic = tagged(0);
  magic[0] = DISK_PARTITION_MAGIC;
  struct Case {
    const char *name;
    std::function<void(const std::string &)> make;
    bool bootable;
  };
  // Size alone doesn't make an image bootable: the second case reaches past the boot sector but
  // holds only zeros there. A first sector without the magic doesn't count either, since the file
  // is then taken as a whole card with no boot sector.
  const Case cases[] = {
      {"empty", [](const std::string &p) { write_file(p, ""); }, false},
      {"zeros up to the boot sector and past it",
       [](const std::string &p) { set_size(p, (uint64_t{DISK_BOOT_SECTOR} + 1) * 512); }, false},
      {"a first sector that is not the partition magic",
       [](const std::string &p) { put_sector(p, 0, tagged(1)); }, false},
      {"a partition image", [&](const std::string &p) { put_sector(p, 0, magic); }, true},
      {"a whole card with its boot sector",
       [](const std::string &p) { put_sector(p, uint64_t{DISK_BOOT_SECTOR} * 512, tagged(2)); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = dir.file(std::string(c.name) + ".img");
    c.make(img);
    DiskPtr d = open_disk(img);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bootable(), c.bootable);
    EXPECT_EQ(d->name(), img);
  }
}

// A write the image refuses is never answered as accepted: the card asks the
// run to stop at the access that failed, answers 0xFF to everything, and
// sends the data response only once a retry has put the sector in the file.
TEST(DiskFailures, AWriteThatFailsIsHeldUntilItIsInTheImage) {
  struct Case {
    const char *name;
    int values_before_retry;  // of the two check values and the clocking after them
  };
  const Case cases[] = {{"retried before the check values", 0},
                        {"retried between the check values", 1},
                        {"retried after the check values", 2},
                        {"retried after more clocking", 40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string img = dir.file("card.img");
    for (uint32_t s = 0; s < 4; s++) put_sector(img, uint64_t{s} * 512, tagged(s));
    DiskPtr d = open_disk(img);
    ASSERT_TRUE(d);
    // Clears any request left from opening, so that one seen later belongs to the write under
    // test.
    d->take_stop_request();
    const Words data = tagged(0xD00D);
    {
      // The limit equals the present size of the image. Its four sectors stay writable, while
      // sector 10 would have to make the file grow and fails with EFBIG.
      support::FileSizeLimit limit(4 * 512);
      command(d.get(), 0x58, 10);
      EXPECT_EQ(xfer(d.get(), 0xFF), 0u) << "status";
      xfer(d.get(), 0xFE);
      // One word short of a block. Nothing goes to the file until the last word is in, so there
      // can't be a failure yet.
      for (int i = 0; i < 127; i++) xfer(d.get(), data[i]);
      EXPECT_FALSE(d->take_stop_request());
      EXPECT_FALSE(d->failure());
      EXPECT_EQ(xfer(d.get(), data[127]), 0xFFu);
      EXPECT_TRUE(d->take_stop_request()) << "the failing access asks the run to stop";
      std::optional<DiskFailure> f = d->failure();
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->write);
      EXPECT_EQ(f->sector, 10u);
      EXPECT_EQ(f->error, EFBIG);
      for (int i = 0; i < c.values_before_retry; i++) EXPECT_EQ(xfer(d.get(), 0xFF), 0xFFu) << "value " << i;
      // A failed retry leaves the write held with its error, and it can be tried again.
      EXPECT_FALSE(d->retry()) << "still beyond the limit";
      EXPECT_EQ(d->failure()->error, EFBIG);
      // This exchange counts toward the two check values as well. With none sent before the retry
      // it is the first of them and one remains after the lift; in the other cases both are in by
      // now.
      EXPECT_EQ(xfer(d.get(), 0xFF), 0xFFu) << "no data response while held";
      limit.lift();
      // The retry itself writes the sector. The guest learns of it only through its own next
      // exchanges, which is why the data response is looked for after this.
      EXPECT_TRUE(d->retry());
      EXPECT_FALSE(d->failure());
    }
    // The check values still due, then the data response.
    for (int i = c.values_before_retry + 1; i < 2; i++) EXPECT_EQ(xfer(d.get(), 0xFF), 0xFFu);
    EXPECT_EQ(xfer(d.get(), 0xFF), 5u) << "data response";
    EXPECT_EQ(xfer(d.get(), 0xFF), 0xFFu);
    EXPECT_EQ(protocol(d.get()).state, diskCommand);
    EXPECT_EQ(get_sector(img, 10 * 512), data);
    EXPECT_EQ(read_block(d.get(), 10), data);
    // The sector is in the file but has not been forced to the disk; sync() does that, gives 0 on
    // success and clears the mark.
    EXPECT_TRUE(d->unsynced());
    EXPECT_EQ(d->sync(), 0);
    EXPECT_FALSE(d->unsynced());
  }
}

// A read the image refuses hands the guest nothing, not zeros: the card
// answers 0xFF and takes nothing until a retry has the sector, and then
// answers as right after the command.
TEST(DiskFailures, AReadThatFailsIsHeldUntilItHasTheSector) {
  TempDir dir;
  std::string img = dir.file("card.img");
  for (uint32_t s = 0; s < 4; s++) put_sector(img, uint64_t{s} * 512, tagged(s));
  std::string other = dir.file("write-only");
  write_file(other, "");
  DiskPtr d = open_disk(img);
  ASSERT_TRUE(d);
  int fd = support::descriptor_of(img);
  ASSERT_GE(fd, 0);
  // The image's descriptor swapped for a write-only one: its reads fail with EBADF.
  int write_only = open(other.c_str(), O_WRONLY);
  // A second descriptor on the image, kept so that the card's own can be pointed back at it later.
  int image = open(img.c_str(), O_RDWR);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(image, 0);
  // The card keeps using the same descriptor number, which now leads to the other file, so its
  // next read fails without any help from the card.
  ASSERT_EQ(dup2(write_only, fd), fd);
  d->take_stop_request();
  // The sector is read as soon as the sixth command value is in, so the failure is there before
  // the guest has asked for the status.
  command(d.get(), 0x51, 2);
  EXPECT_TRUE(d->take_stop_request());
  std::optional<DiskFailure> f = d->failure();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->write);
  EXPECT_EQ(f->sector, 2u);
  EXPECT_EQ(f->error, EBADF);
  // More exchanges than a full response has. None of them may use up a value, or the answer after
  // the retry would start in its middle.
  for (int i = 0; i < 300; i++) ASSERT_EQ(xfer(d.get(), 0xFF), 0xFFu) << "value " << i;
  EXPECT_FALSE(d->retry());
  EXPECT_EQ(protocol(d.get()).state, diskRead);
  // Makes the image readable again before the retry. The two spare descriptors can be closed
  // afterwards, since fd holds its own reference to the file.
  ASSERT_EQ(dup2(image, fd), fd);
  close(write_only);
  close(image);
  EXPECT_TRUE(d->retry());
  EXPECT_FALSE(d->failure());
  // The response starts from its first value, as if the held exchanges had not taken place.
  EXPECT_EQ(xfer(d.get(), 0xFF), 0u) << "status";
  EXPECT_EQ(xfer(d.get(), 0xFF), 0xFEu) << "start token";
  Words w;
  for (auto &x : w) x = xfer(d.get(), 0xFFFFFFFF);
  EXPECT_EQ(w, tagged(2));
  EXPECT_EQ(xfer(d.get(), 0xFF), 0xFFu);
  EXPECT_EQ(protocol(d.get()).state, diskCommand);
}

// A card that holds a write goes on from its record on another card, which
// then gets the sector through as the first would have.
TEST(DiskFailures, AHeldWriteSurvivesItsRecord) {
  TempDir dir;
  std::string img = dir.file("card.img"), copy = dir.file("copy.img");
  for (uint32_t s = 0; s < 4; s++) put_sector(img, uint64_t{s} * 512, tagged(s));
  const Words data = tagged(0xBEEF);
  DiskProtocol record;
  {
    DiskPtr d = open_disk(img);
    ASSERT_TRUE(d);
    support::FileSizeLimit limit(4 * 512);
    command(d.get(), 0x58, 7);
    xfer(d.get(), 0xFF);
    xfer(d.get(), 0xFE);
    for (uint32_t x : data) xfer(d.get(), x);
    // One check value is sent before the record is taken, so the restored card has to remember
    // that just one is still due.
    xfer(d.get(), 0xFF);
    ASSERT_TRUE(d->failure());
    record = d->get_protocol();
    EXPECT_TRUE(record.unwritten);
  }
  // The copy doesn't have sector 7 yet. Its data is carried by the record alone, so the retry
  // below can succeed only if the record holds the whole block.
  copy_file(img, copy);
  DiskPtr d = open_disk(copy);
  ASSERT_TRUE(d);
  std::string error;
  ASSERT_TRUE(d->set_protocol(record, &error)) << error;
  std::optional<DiskFailure> f = d->failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sector, 7u);
  EXPECT_EQ(f->error, 0) << "not tried on this card yet";
  EXPECT_TRUE(d->retry());
  EXPECT_EQ(xfer(d.get(), 0xFF), 0xFFu) << "the second check value";
  EXPECT_EQ(xfer(d.get(), 0xFF), 5u);
  EXPECT_EQ(get_sector(copy, 7 * 512), data);
}

TEST(DiskOpen, AnImageInUseIsRefusedUntilItsCardIsGone) {
  TempDir dir;
  std::string img = dir.file("card.img");
  put_sector(img, 0, tagged(0));
  const std::string in_use = "Can't lock file \"" + img + "\": in use by another process";
  std::string error;
  DiskPtr first = disk_new(img.c_str(), &error);
  ASSERT_TRUE(first) << error;
  // The lock belongs to the open card and not to the process, so a second card is refused here
  // just as one in another process would be.
  EXPECT_EQ(disk_new(img.c_str(), &error), nullptr);
  EXPECT_EQ(error, in_use) << "a second card in the same process";
  first.reset();
  DiskPtr again = disk_new(img.c_str(), &error);
  EXPECT_TRUE(again) << "the destroyed card released its lock: " << error;
}

TEST(DiskOpen, AnImageInUseByAnotherProcessIsRefused) {
  TempDir dir;
  std::string img = dir.file("card.img");
  put_sector(img, 0, tagged(0));
  // The child reports on ready whether it got the image. Nothing is ever written to release:
  // closing it is what tells the child to end.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  fflush(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    // The child has to drop its copy of this end, or its own read on release would never see the
    // end of the file.
    close(release[1]);
    DiskPtr d = disk_new(img.c_str(), nullptr);
    char c = d != nullptr ? 'L' : 'x';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) < 0) _exit(2);  // holds the lock until released
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  // Waits for the child's answer, so the open below can't come before the lock is taken.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L') << "the holder could not open the image";

  std::string error;
  EXPECT_EQ(disk_new(img.c_str(), &error), nullptr);
  EXPECT_EQ(error, "Can't lock file \"" + img + "\": in use by another process");

  close(release[1]);
  int status = 0;
  // The child leaves by _exit without destroying its card, so the lock goes only with the process.
  // Waiting for its end keeps the next open from coming too early.
  waitpid(holder, &status, 0);
  DiskPtr after = disk_new(img.c_str(), &error);
  EXPECT_TRUE(after) << "the lock ends with the process that held it: " << error;
  after.reset();
  EXPECT_EQ(get_sector(img, 0), tagged(0)) << "the refused card wrote nothing";
}

// A sector the guest was told is written survives the emulator being killed.
// An overlay card: the guest reads back what it wrote, the image file never
// changes, and save_image gives the image the guest now sees.
TEST_F(WholeCard, OverlayKeepsWritesInMemory) {
  struct stat before;
  ASSERT_EQ(stat(img.c_str(), &before), 0);
  // Compares the modification time as well as the contents, so a sector rewritten with the same
  // data would be noticed too.
  auto unchanged = [&] {
    struct stat now;
    EXPECT_EQ(stat(img.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, before.st_size);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    for (uint32_t s : {0u, 1u, 2u, 3u, 0xFFu, 0x80004u, 0x90000u}) {
      // Sector 0x90000 lies past the end and must stay out of the file, sector 2 was never written
      // and must read as zeros, and the others keep their tags.
      std::optional<Words> want = s == 0x90000 ? std::nullopt : std::optional(s == 2 ? Words{} : tagged(s));
      EXPECT_EQ(get_sector(img, uint64_t{s} * 512), want) << "sector " << s;
    }
  };
  const std::string saved = dir.file("saved.img");
  std::string error;
  {
    DiskPtr d = disk_new(img.c_str(), &error, DiskWrites::OVERLAY);
    ASSERT_TRUE(d) << error;
    EXPECT_TRUE(d->is_overlay());
    EXPECT_EQ(write_block(d.get(), 1, tagged(0x111)), 5u);
    EXPECT_EQ(write_block(d.get(), 2, tagged(0x222)), 5u);
    EXPECT_EQ(write_block(d.get(), 1, tagged(0x1111)), 5u) << "a sector written twice";
    EXPECT_EQ(write_block(d.get(), 0x90000, tagged(0x333)), 5u) << "past the end of the image";
    // Four writes but three sectors: the second write to sector 1 replaces the first.
    EXPECT_EQ(d->overlay_sectors(), 3u);
    EXPECT_EQ(read_block(d.get(), 1), tagged(0x1111));
    EXPECT_EQ(read_block(d.get(), 2), tagged(0x222));
    EXPECT_EQ(read_block(d.get(), 0x90000), tagged(0x333));
    EXPECT_EQ(read_block(d.get(), 3), tagged(3)) << "unwritten sectors come from the image";
    unchanged();  // while the card is open
    ASSERT_TRUE(d->save_image(saved, &error)) << error;
    EXPECT_EQ(d->overlay_lost(), 0u);
  }
  unchanged();  // and after it is closed
  // The saved file reaches to the end of the highest sector written, although the image itself is
  // shorter.
  EXPECT_EQ(file_size(saved), uint64_t{0x90001} * 512);
  EXPECT_EQ(get_sector(saved, 0), tagged(0));
  EXPECT_EQ(get_sector(saved, 1 * 512), tagged(0x1111));
  EXPECT_EQ(get_sector(saved, 2 * 512), tagged(0x222));
  EXPECT_EQ(get_sector(saved, 3 * 512), tagged(3));
  EXPECT_EQ(get_sector(saved, 0xFF * 512), tagged(0xFF));
  EXPECT_EQ(get_sector(saved, uint64_t{0x90000} * 512), tagged(0x333));
  EXPECT_EQ(get_sector(saved, 4 * 512), Words{}) << "between the image's sectors";
}

TEST(DiskOverlay, PartitionImageAndSparseImageAreSavedInPlace) {
  TempDir dir;
  std::string img = dir.file("part.img");
  Words first = tagged(0);
  first[0] = DISK_PARTITION_MAGIC;
  put_sector(img, 0, first);
  set_size(img, 5 * GiB);  // sparse: the sectors past the first are holes
  std::string error;
  DiskPtr d = disk_new(img.c_str(), &error, DiskWrites::OVERLAY);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->offset(), DISK_PARTITION_OFFSET);
  // 2^32 / 512 + 7 = 0x800007, an image sector whose byte position doesn't fit in 32 bits.
  const uint64_t far = 4 * GiB / 512 + 7;  // an image sector beyond 4 GiB
  EXPECT_EQ(write_block(d.get(), DISK_PARTITION_OFFSET + 2, tagged(2)), 5u);
  EXPECT_EQ(write_block(d.get(), static_cast<uint32_t>(DISK_PARTITION_OFFSET + far), tagged(far)), 5u);
  EXPECT_EQ(write_block(d.get(), 5, tagged(5)), 5u) << "below the partition: nowhere";
  // The write to card sector 5 was answered as accepted but has no place in the image, so it isn't
  // kept and doesn't count.
  EXPECT_EQ(d->overlay_sectors(), 2u);
  const std::string saved = dir.file("saved.img");
  ASSERT_TRUE(d->save_image(saved, &error)) << error;
  EXPECT_EQ(file_size(saved), 5 * GiB);
  EXPECT_EQ(get_sector(saved, 0), first);
  EXPECT_EQ(get_sector(saved, 2 * 512), tagged(2));
  EXPECT_EQ(get_sector(saved, far * 512), tagged(far));
  struct stat st;
  ASSERT_EQ(stat(saved.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so this is the space really in use. A plain copy would
  // take the full 5 GiB, far above the bound.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 64 * 1024 * 1024) << "the holes stay holes";
  EXPECT_EQ(file_size(img), 5 * GiB);
  EXPECT_EQ(get_sector(img, 2 * 512), Words{});

  EXPECT_FALSE(d->save_image(dir.file("missing/saved.img"), &error));
  EXPECT_EQ(error, "can't write " + dir.file("missing/saved.img") + ": No such file or directory");
}

// Overlay cards share an image with each other, never with a card that writes it.
TEST(DiskOverlay, LocksAgainstWritingCardsOnly) {
  TempDir dir;
  std::string img = dir.file("card.img");
  put_sector(img, 0, tagged(0));
  const std::string in_use = "Can't lock file \"" + img + "\": in use by another process";
  struct Case {
    const char *name;
    DiskWrites first, second;
    bool second_opens;
  };
  const Case cases[] = {
      {"two overlays", DiskWrites::OVERLAY, DiskWrites::OVERLAY, true},
      {"an overlay while the image is written", DiskWrites::IMAGE, DiskWrites::OVERLAY, false},
      {"a writer while an overlay reads it", DiskWrites::OVERLAY, DiskWrites::IMAGE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Both cards of a case are destroyed when its pass ends, so the next one starts with the image
    // unlocked.
    DiskPtr first = disk_new(img.c_str(), &error, c.first);
    ASSERT_TRUE(first) << error;
    DiskPtr second = disk_new(img.c_str(), &error, c.second);
    EXPECT_EQ(second != nullptr, c.second_opens);
    if (!c.second_opens) {
      EXPECT_EQ(error, in_use);
    }
  }
  // Each overlay holds its sectors in its own memory, so neither card can see what the other has
  // written.
  DiskPtr a = disk_new(img.c_str(), nullptr, DiskWrites::OVERLAY);
  DiskPtr b = disk_new(img.c_str(), nullptr, DiskWrites::OVERLAY);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(write_block(a.get(), 0, tagged(0xA)), 5u);
  EXPECT_EQ(read_block(b.get(), 0), tagged(0)) << "one card's writes are its own";
  EXPECT_EQ(read_block(a.get(), 0), tagged(0xA));
}

TEST(DiskOverlay, ReadOnlyImageOpensOnlyAsAnOverlay) {
  TempDir dir;
  std::string img = dir.file("ro.img");
  put_sector(img, 0, tagged(0));
  chmod(img.c_str(), 0444);
  // An overlay never writes to its file, so being allowed to read it is enough. The same file
  // opened for writing is refused below.
  EXPECT_EQ(open_error(img, true, DiskWrites::OVERLAY), "(opened)");
  if (geteuid() != 0 || getpwnam("nobody") != nullptr) {
    EXPECT_EQ(open_error(img, true), "Can't open file \"" + img + "\": Permission denied");
  }
  EXPECT_EQ(open_error(dir.file("missing.img"), false, DiskWrites::OVERLAY),
            "Can't open file \"" + dir.file("missing.img") + "\": No such file or directory");
}

TEST(DiskDurability, CompletedWriteSurvivesSigkill) {
  TempDir dir;
  std::string img = dir.file("card.img");
  put_sector(img, 0, tagged(0));
  char c = 0;
  ASSERT_NO_FATAL_FAILURE(answer_then_sigkill(
      [&](const std::function<void(char)> &answer) {
        DiskPtr d = disk_new(img.c_str(), nullptr);
        // Answers only after write_block has returned, so the guest had its 5 before the kill.
        // Data handed to the kernel outlives the process, but a sector still in the card's own
        // memory would be lost.
        answer(d != nullptr && write_block(d.get(), 6, tagged(6)) == 5 ? '5' : 'x');
      },
      &c));
  EXPECT_EQ(c, '5');
  EXPECT_EQ(get_sector(img, 6 * 512), tagged(6));
}

// The machine boots from a real card and its guest writes sectors.

constexpr uint32_t DONE = 0xD0;
constexpr uint32_t TAG_STEP =
    0x01000000;  // sector k of the table is filled with (k + 1) * TAG_STEP + word index

// Writes the card sectors listed at `table` (ended by a zero tag) the way a
// guest driver does: command, wait for the status, token, data, wait for the
// data response; then shows DONE on the LEDs.
std::string writer_program(const std::vector<uint32_t> &sectors) {
  // The table holds a pair for each sector: its card number and the tag its words start from. Tags
  // begin at (0 + 1) * TAG_STEP, so a zero tag can end the table while card sector 0 stays usable
  // as a target.
  std::string table;
  for (size_t k = 0; k < sectors.size(); k++)
    table += "        .word " + std::to_string(sectors[k]) + ", " + std::to_string((k + 1) * TAG_STEP) + "\n";
  // R10 holds 0, so negative offsets from it reach the device registers at the top of the address
  // space. spi overwrites LNK through BL, so wrsec keeps its own return address in R7. The status
  // loop goes on while the answer is 0x80 or more, and the accept loop until the low five bits are
  // 5. Neither gives up, so a write that is never accepted keeps DONE off the LEDs.
  return R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R10, 0
        MOV   R8, table
next:   LDW   R0, R8, 0
        LDW   R1, R8, 4
        SUB   R1, R1, 0
        BEQ   done
        BL    wrsec
        ADD   R8, R8, 8
        B     next
done:   MOV   R0, 0xD0
        STW   R0, R10, -60
idle:   B     idle

; one SPI exchange: R0 out, the answer back in R0
spi:    STW   R0, R10, -48
spiw:   LDW   R0, R10, -44
        AND   R0, R0, 1
        BEQ   spiw
        LDW   R0, R10, -48
        B     LNK

; write card sector R0 with words R1 + i
wrsec:  MOV   R7, LNK
        MOV   R5, R0
        MOV   R6, R1
        MOV   R0, 1
        STW   R0, R10, -44
        MOV   R0, 0xFF
        BL    spi
        MOV   R0, 0x58
        BL    spi
        ROR   R0, R5, 24
        AND   R0, R0, 0xFF
        BL    spi
        ROR   R0, R5, 16
        AND   R0, R0, 0xFF
        BL    spi
        ROR   R0, R5, 8
        AND   R0, R0, 0xFF
        BL    spi
        AND   R0, R5, 0xFF
        BL    spi
        MOV   R0, 0xFF
        BL    spi
status: MOV   R0, 0xFF
        BL    spi
        SUB   R0, R0, 0x80
        BGE   status
        MOV   R0, 0xFE
        BL    spi
        MOV   R4, 0
data:   ADD   R0, R6, R4
        BL    spi
        ADD   R4, R4, 1
        SUB   R0, R4, 128
        BNE   data
        MOV   R0, 0xFF
        BL    spi
        MOV   R0, 0xFF
        BL    spi
accept: MOV   R0, 0xFF
        BL    spi
        AND   R0, R0, 0x1F
        SUB   R0, R0, 5
        BNE   accept
        MOV   R0, 0
        STW   R0, R10, -44
        B     R7

table:
)" + table +
         "        .word 0, 0\n";
}

// Mirrors the data loop of the guest program: word 5 of the second sector is 2 * 0x01000000 + 5 =
// 0x02000005.
Words written_by_guest(size_t k) {
  Words w;
  for (uint32_t i = 0; i < 128; i++) w[i] = static_cast<uint32_t>(k + 1) * TAG_STEP + i;
  return w;
}

// Boots the machine through the ROM from the image and runs the guest until
// it shows DONE; then calls `then` while the card is still open.
::testing::AssertionResult boot_and_run(const std::string &img, const std::function<void(bool)> &then = {}) {
  RISC *risc = risc_new();
  DiskPtr card = open_disk(img);
  if (card == nullptr) return ::testing::AssertionFailure() << "no card";
  FakeLED leds;
  risc_set_spi(risc, 1, card.get());
  risc_set_leds(risc, &leds);
  // Bounded, so a guest that hangs fails the test instead of stopping the whole run. The empty
  // check has to come first, because back() needs at least one value.
  for (int i = 0; i < 2000 && (leds.written().empty() || leds.written().back() != DONE); i++)
    risc_run(risc, 100000);
  // The guest program writes only DONE, so the three values before it come from the boot ROM. A
  // different or an extra value means that the boot went another way.
  bool ok = leds.written() == std::vector<uint32_t>{0x80, 0x82, 0x84, DONE};
  // Called before the machine is freed and the card closed. The SIGKILL test gives its answer from
  // here and never comes back.
  if (then) then(ok);
  // The machine goes first; the card and the LEDs it points to are destroyed only when the
  // function returns.
  risc_free(risc);
  if (ok) return ::testing::AssertionSuccess();
  std::string seen;
  for (uint32_t v : leds.written()) {
    seen += ' ';
    seen += std::to_string(v);
  }
  return ::testing::AssertionFailure() << "LEDs showed" << seen;
}

void make_image(const std::string &img, const std::vector<uint32_t> &sectors, rasm::ImageKind kind,
                uint64_t size) {
  std::string error;
  ASSERT_TRUE(
      rasm::write_boot_image(img, rasm::assemble_or_throw(writer_program(sectors)), kind, size, &error))
      << error;
}

TEST(DiskBoot, PartitionImage) {
  TempDir dir;
  std::string img = dir.file("part.img");
  // Inside the image, past its end, and two card sectors below it that must go nowhere.
  const std::vector<uint32_t> sectors = {0x80009, 0x80010, 0x80001, 0};
  // The image has 12 sectors. Card sector 0x80009 is image sector 7, inside it; 0x80010 is image
  // sector 14, past its end; 0x80001 and 0 lie below the partition start 0x80002.
  make_image(img, sectors, rasm::ImageKind::Partition, 12 * 512);
  std::vector<std::optional<Words>> before;
  for (uint64_t s = 0; s < 12; s++) before.push_back(get_sector(img, s * 512));
  ASSERT_EQ(before[0].value()[0], DISK_PARTITION_MAGIC);

  ASSERT_TRUE(boot_and_run(img));
  EXPECT_EQ(get_sector(img, 7 * 512), written_by_guest(0)) << "card sector 0x80009";
  EXPECT_EQ(get_sector(img, 14 * 512), written_by_guest(1)) << "card sector 0x80010, past the end";
  // Image sector 14 becomes the last one, so the file ends after 15 sectors. The writes below the
  // partition must not add to that.
  EXPECT_EQ(file_size(img), 15u * 512) << "only the write past the end grew the image";
  for (uint64_t s = 0; s < 12; s++) {
    if (s != 7) {
      EXPECT_EQ(get_sector(img, s * 512), before[s]) << "image sector " << s;
    }
  }
}

TEST(DiskBoot, WholeCardSparseImage) {
  TempDir dir;
  std::string img = dir.file("card.img");
  // Inside, past the end, and at 4 GiB where 32-bit positions would hit sector 0.
  const std::vector<uint32_t> sectors = {5, 0x80100, 1u << 23};
  make_image(img, sectors, rasm::ImageKind::WholeCard, 0);
  const uint64_t boot = rasm::WHOLE_CARD_PROGRAM_OFFSET;
  // Ties the place where the image writer puts the program to the card sector this test is laid
  // out for.
  ASSERT_EQ(boot, uint64_t{0x80004} * 512);
  // Both are kept from before the run: sector 0 is where a 32-bit position for card sector 2^23
  // would land, and the boot sector must survive the guest's writes.
  std::optional<Words> first = get_sector(img, 0), boot_sector = get_sector(img, boot);
  ASSERT_TRUE(first && boot_sector);

  ASSERT_TRUE(boot_and_run(img));
  EXPECT_EQ(get_sector(img, 5 * 512), written_by_guest(0));
  EXPECT_EQ(get_sector(img, uint64_t{0x80100} * 512), written_by_guest(1));
  EXPECT_EQ(get_sector(img, 4 * GiB), written_by_guest(2)) << "card sector 2^23";
  // Card sector 2^23 starts at 2^23 * 512 = 4 GiB and is the highest one written, so the file ends
  // 512 bytes later.
  EXPECT_EQ(file_size(img), 4 * GiB + 512);
  EXPECT_EQ(get_sector(img, 0), first) << "image sector 0 overwritten";
  EXPECT_EQ(get_sector(img, boot), boot_sector);
}

// The emulator killed at once after the guest's write completed keeps the sector.
TEST(DiskBoot, GuestWriteSurvivesSigkill) {
  TempDir dir;
  std::string img = dir.file("part.img");
  make_image(img, {0x80005}, rasm::ImageKind::Partition, 0);
  char c = 0;
  // The assertions in the helper only leave the helper, so this is needed to stop the test when
  // one of them fails.
  ASSERT_NO_FATAL_FAILURE(answer_then_sigkill(
      [&](const std::function<void(char)> &answer) {
        // Answers from inside boot_and_run, with the machine and the card still alive in the
        // child, so the kill comes before either is cleaned up.
        boot_and_run(img, [&](bool ok) { answer(ok ? 'D' : 'x'); });
      },
      &c));
  EXPECT_EQ(c, 'D');
  // Card sector 0x80005 less the partition start 0x80002 is image sector 3.
  EXPECT_EQ(get_sector(img, 3 * 512), written_by_guest(0));
}

}  // namespace
