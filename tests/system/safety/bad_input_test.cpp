// risc given bad files and extreme options: each gets a clear message or
// works, and never crashes or hangs. Runs the real binary on the dummy driver.
#include <sys/file.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "guest-spi.h"
#include "risc-process.h"
#include "session-options.h"

namespace {

using namespace safety;

// 64 bits wide, so that 5 * GiB does not overflow.
constexpr uint64_t GiB = uint64_t{1} << 30;
// The LED value that tells the test a guest is running. It differs from the job counts the ZURide
// cases expect, which stay at 2 or below.
constexpr uint32_t READY = 0x42;
// The longest job name that is kept whole; one more character is cut off again.
const std::string name31(31, 'n');

using guest::spi_command;

// The probe guest: it sends the words at 12 and 24 and the display info block
// on the serial line, optionally writes card sector `write` (words
// 0xA5A5A500 + j) and shows the card's answer on the LEDs, optionally reads
// card sector `read` and shows the low bytes of words 0 and 127, shows READY,
// and then keeps reading the serial line whenever it has something.
std::string probe(std::optional<uint32_t> read = std::nullopt, std::optional<uint32_t> write = std::nullopt) {
  // R12 stays 0, so negative offsets from it address the devices: -60 the LEDs, -56 the serial
  // data, -52 its status. The branch and seven zero words take up the first 32 bytes, which keeps
  // the words at 12 and 24 clear of the code. Six words go out, 24 bytes in all, and layout()
  // depends on their order.
  std::string s = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R0, 12
        BL    word
        MOV   R0, 24
        BL    word
        LI    R5, 0xE7F00
        MOV   R0, R5
        BL    word
        ADD   R0, R5, 4
        BL    word
        ADD   R0, R5, 8
        BL    word
        ADD   R0, R5, 12
        BL    word
        MOV   R0, 1
        STW   R0, R12, -44
)";
  // The write comes before the read, so a probe given the same sector for both reads back what it
  // has just written. The loop sends 128 words, one sector of 512 bytes.
  if (write) {
    s += spi_command(0x58, *write);
    s += R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        LI    R8, 0xA5A5A500
        MOV   R4, 0
wdata:  ADD   R0, R8, R4
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   wdata
)" + guest::spi_block_end +
         R"(
        STW   R0, R12, -60
)";
  }
  // Waits without limit for the card's start token, so a card that does not deliver keeps the
  // guest from READY and the test fails there. All 128 words are fetched, though just the first
  // and last are shown; a sector full of 'x' shows 'x' twice.
  if (read) {
    s += spi_command(0x51, *read);
    s += R"(
rtok:   MOV   R0, 255
        BL    spi
        SUB   R1, R0, 0xFE
        BNE   rtok
        MOV   R4, 0
rdata:  MOV   R0, 255
        BL    spi
        SUB   R1, R4, 0
        BNE   rskip0
        STW   R0, R12, -60
rskip0: SUB   R1, R4, 127
        BNE   rskip1
        STW   R0, R12, -60
rskip1: ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   rdata
        MOV   R0, 255
        BL    spi
)";
  }
  // READY is shown after the card work, so a test that has seen it knows the write and read are
  // over. The word routine sends the lowest byte first by rotating the word 8 bits at a time, the
  // order word_at() expects.
  s += R"(
        MOV   R0, 0
        STW   R0, R12, -44
        MOV   R0, 0x42
        STW   R0, R12, -60
loop:   LDW   R0, R12, -52
        AND   R0, R0, 1
        BEQ   idle
        LDW   R0, R12, -56
        B     loop
idle:   LDW   R0, R12, -64
        B     loop
word:   LDW   R1, R0, 0
        MOV   R2, 4
wbyte:  STW   R1, R12, -56
        ROR   R1, R1, 8
        SUB   R2, R2, 1
        BNE   wbyte
        B     R15
)" + guest::spi_routine;
  return s;
}

// How the ZURide guest answers a sending job.
struct Sender {
  uint32_t first = 16;    // its first write; anything else aborts the job
  uint32_t count = 600;   // bytes it sends
  uint32_t delay_ms = 0;  // between its blocks
};

// The ZURide guest: shows READY, then takes every job the device offers. It
// reads a receiving job to its end, sends `count` bytes of guest_data for a
// sending one, and shows the number of jobs done on the LEDs after each.
std::string zuride_guest(const Sender &g = {}) {
  // A job opens with a command byte and a name ended by a zero; 0x22 means the guest is to send,
  // anything else to receive. Receiving, the guest answers 16 and then takes blocks, each a length
  // byte and that many bytes. A full block of 255 means more follow, and a shorter one, even an
  // empty one, ends the job.
  std::string s = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R11, 0
        MOV   R0, 0x42
        STW   R0, R12, -60
loop:   LDW   R0, R12, -52
        AND   R0, R0, 1
        BNE   job
        LDW   R0, R12, -64
        B     loop
job:    LDW   R5, R12, -56
name:   LDW   R0, R12, -56
        SUB   R0, R0, 0
        BNE   name
        SUB   R0, R5, 0x22
        BEQ   send
        MOV   R0, 16
        STW   R0, R12, -56
rblock: LDW   R4, R12, -56
        SUB   R0, R4, 0
        BEQ   done
        MOV   R3, R4
rdata:  LDW   R0, R12, -56
        SUB   R3, R3, 1
        BNE   rdata
        SUB   R0, R4, 255
        BEQ   rblock
        LDW   R0, R12, -56
        B     done
send:   MOV   R0, )" +
                  std::to_string(g.first) + R"(
        STW   R0, R12, -56
)";
  // Any other first answer skips the sending code, yet still goes through done. An aborted job
  // therefore raises the count on the LEDs as well.
  if (g.first != 16) s += "        B     done\n";
  // A count of 600 goes out as blocks of 255, 255 and 90, and the short one ends the job; 510
  // would need an empty third block. After each full block the guest waits delay_ms on the timer
  // at -64, so 600 bytes contain two waits. R7 starts at 3 and steps by 7, which guest_data() must
  // repeat exactly.
  s += "        LI    R6, " + std::to_string(g.count) + R"(
        MOV   R7, 3
sblock: MOV   R4, R6
        SUB   R0, R4, 255
        BLT   sshort
        MOV   R4, 255
sshort: STW   R4, R12, -56
        SUB   R6, R6, R4
        MOV   R3, R4
        SUB   R0, R3, 0
        BEQ   sdone
sdata:  STW   R7, R12, -56
        ADD   R7, R7, 7
        AND   R7, R7, 255
        SUB   R3, R3, 1
        BNE   sdata
        SUB   R0, R4, 255
        BNE   sdone
        LDW   R8, R12, -64
        ADD   R8, R8, )" +
       std::to_string(g.delay_ms) + R"(
wait:   LDW   R0, R12, -64
        SUB   R0, R0, R8
        BLT   wait
        B     sblock
sdone:  LDW   R0, R12, -56
done:   ADD   R11, R11, 1
        STW   R11, R12, -60
        B     loop
)";
  return s;
}

// The bytes the ZURide guest sends.
std::string guest_data(size_t n) {
  // Runs 3, 10, 17 and so on, and wraps at a byte: item 36 is 255 and item 37 is 6.
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>((3 + 7 * i) & 0xFF));
  return s;
}

// Sets the length without writing data, so files of several GiB take next to no room where the
// file system supports holes. An existing file is not emptied first, which lets a finished image
// be grown.
void make_sized(const std::string &path, uint64_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

// When the tests don't run as root they are unprivileged already, so the account matters to root
// alone.
bool unprivileged_user_exists() { return geteuid() != 0 || getpwnam("nobody") != nullptr; }

// What one bad input is given and what it gets.
struct Case {
  // The test puts --leds in front of these. Relative names are looked up from where risc runs,
  // which is the test's directory unless cwd says otherwise.
  std::vector<std::string> args;
  // Needed wherever a case turns on file permissions, because root is not held back by them.
  bool as_nobody = false;
  // When set, the test expects risc to end by itself and checks just this, fails_out and check;
  // the LEDs, the awaited lines and err play no part.
  std::optional<std::string> fails_with;  // standard error of an exit with code 1
  std::string fails_out;                  // and its standard output
  std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy"};
  std::string err;                        // standard error of a run that goes on
  // Compared as a whole list, so an extra value fails the case as much as a missing one. The
  // ZURide cases append their job counts after READY.
  std::vector<uint32_t> leds = {READY};   // what the guest shows, READY last
  bool window_may_fail = false;           // a window too large for the driver
  std::function<bool()> until;            // met before the run is ended
  std::optional<std::string> until_line;  // a line of standard output awaited before the end
  std::function<void(const std::vector<std::string> &)> check;  // on the lines other than the LEDs'
  std::string cwd;   // where risc runs, inside the test's directory
  std::string skip;  // why this case can't run here
  // Lines awaited in turn once the guest is ready, each with what the test then does.
  std::vector<std::pair<std::string, std::function<void()>>> on_line;
  // Released with the Case, after risc has been taken down and before the test's directory goes,
  // as the order of the locals in the test body sets it.
  std::shared_ptr<void> keep;  // what must live as long as the case, such as a mounted file system
};

const std::string not_an_image = "not a disk image (a regular file or a block device)\n";

std::string no_system(const std::string &image) {
  return "Warning: the boot ROM will find no system on \"" + image +
         "\" (not a partition image, and nothing in a whole card's boot sector)\n";
}

// A check that the file still holds what it holds now.
std::function<void(const std::vector<std::string> &)> unchanged(const std::string &path) {
  // The contents are read when this is called, not when the check runs, so a case must call it
  // after it has written the file.
  return [path, before = read_file(path)](const std::vector<std::string> &) {
    EXPECT_EQ(read_file(path), before) << path << " changed";
  };
}

// The table holds functions rather than finished cases, so no files are made until a test runs and
// each gets a directory of its own.
struct Row {
  const char *name;
  std::function<Case(const TempDir &)> make;
};

// Reads word i with the lowest byte first: the bytes 00 00 10 00 give 0x100000. The cast to
// uint8_t keeps a char of 0x80 or more from being sign-extended over the higher bits. The caller
// makes sure the string is long enough.
uint32_t word_at(const std::string &bytes, size_t i) {
  uint32_t w = 0;
  for (int b = 0; b < 4; b++) w |= uint32_t{static_cast<uint8_t>(bytes[4 * i + b])} << (8 * b);
  return w;
}

// lstat looks at the name itself, so a symbolic link that leads nowhere still counts as present.
bool gone(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0;
}

// Gives a file to the unprivileged user, who runs risc in the cases that drop privileges.
void give_to_nobody(const std::string &path) {
  // Does nothing unless root runs the tests. Otherwise the file already belongs to the user who
  // will run risc.
  passwd *pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (pw != nullptr) {
    EXPECT_EQ(chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
  }
}

// A receive job for `name`, run with the probe guest polling the serial line;
// standard output says `lines`, the last of which is awaited.
Case job(const TempDir &d, const std::string &name, std::vector<std::string> lines) {
  make_image(d.file("disk.img"), probe());
  // Open to all for writing, because risc opens its image for writing and some of these cases run
  // it as another user.
  chmod(d.file("disk.img").c_str(), 0666);
  write_file(d.file("ZURide.REC"), name + "\n");
  chmod(d.file("ZURide.REC").c_str(), 0666);
  Case c;
  c.args = {"disk.img"};
  // Takes the last line, so lines must not be empty here, unlike in zuride_job.
  c.until_line = lines.back();
  c.check = [lines](const std::vector<std::string> &out) { EXPECT_EQ(out, lines); };
  return c;
}

// The ZURide guest with a job file written before the start; standard output
// says `lines`, the last of which is awaited, and the guest shows `jobs` jobs done.
Case zuride_job(const TempDir &d, const Sender &g, const std::string &job, const std::string &content,
                std::vector<std::string> lines, uint32_t jobs) {
  make_image(d.file("disk.img"), zuride_guest(g));
  chmod(d.file("disk.img").c_str(), 0666);
  // The content is written as given, with no newline added, so that a case can leave a job file
  // unfinished.
  write_file(d.file(job), content);
  Case c;
  c.args = {"disk.img"};
  c.leds = {READY};
  // Two jobs give READY, 1, 2. The test waits for the last value before it ends risc, so the guest
  // has finished its jobs by then.
  for (uint32_t i = 1; i <= jobs; i++) c.leds.push_back(i);
  // With no lines there is nothing to await, and the check below would demand empty output. The
  // cases that pass none and do expect output put their own check in its place.
  if (!lines.empty()) c.until_line = lines.back();
  c.check = [lines](const std::vector<std::string> &out) { EXPECT_EQ(out, lines); };
  return c;
}

// Sending jobs' temporary files left in a directory.
std::vector<std::string> partial_files(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    // The marker in the name is what tells an unfinished transfer from the files a case made
    // itself.
    if (name.find(".zuride-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The framebuffer and memory a guest sees: display info block and the ROM's memory limit.
Case layout(const TempDir &d, std::vector<std::string> opts, uint32_t width, uint32_t height, uint32_t megs) {
  make_image(d.file("disk.img"), probe());
  Case c;
  c.args = opts;
  // An absolute path, so that the check reads the same file risc writes. It is created empty
  // first, so it can be read even if risc writes nothing.
  c.args.insert(c.args.end(), {"--serial-out", d.file("serial.out"), "disk.img"});
  std::string out = d.file("serial.out");
  write_file(out, "");
  c.check = [=](const std::vector<std::string> &) {
    std::string got = read_file(out);
    // Six words from the probe. Word 0 is the one at address 12, word 1 the one at 24, which is
    // not compared, and words 2 to 5 are the display info block. With megs at 1 the memory limit
    // is 1048560 and the framebuffer address 1048576.
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(word_at(got, 0), (megs << 20) - 16) << "memory limit";
    EXPECT_EQ(word_at(got, 2), 0x53697A67u);
    EXPECT_EQ(word_at(got, 3), width);
    EXPECT_EQ(word_at(got, 4), height);
    EXPECT_EQ(word_at(got, 5), megs << 20) << "framebuffer address";
  };
  return c;
}

// The names become test names, so each must be unique and made of letters and digits.
const Row rows[] = {
    {"DiskImageMissing",
     [](const TempDir &d) {
       Case c;
       c.args = {d.file("missing.img")};
       c.fails_with = "Can't open file \"" + d.file("missing.img") + "\": No such file or directory\n";
       return c;
     }},
    {"DiskImageIsADirectory",
     [](const TempDir &d) {
       Case c;
       c.args = {d.path};
       c.fails_with = "Can't open file \"" + d.path + "\": Is a directory\n";
       return c;
     }},
    {"DiskImageUnreadable",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       chmod(d.file("disk.img").c_str(), 0);
       Case c;
       c.args = {"disk.img"};
       c.as_nobody = true;
       c.fails_with = "Can't open file \"disk.img\": Permission denied\n";
       return c;
     }},
    {"DiskImageReadOnly",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       // The image can be read but not written, and that alone is enough for risc to refuse it.
       chmod(d.file("disk.img").c_str(), 0444);
       Case c;
       c.args = {"disk.img"};
       c.as_nobody = true;
       c.fails_with = "Can't open file \"disk.img\": Permission denied\n";
       return c;
     }},
    {"DiskImageAFifo",
     [](const TempDir &d) {
       // The pipe has no writer, so an open that waited for one would hang instead of giving the
       // message.
       mkfifo(d.file("disk.img").c_str(), 0644);
       Case c;
       c.args = {"disk.img"};
       c.fails_with = "Can't open file \"disk.img\": " + not_an_image;
       return c;
     }},
    {"DiskImageADeviceOfZeros",
     [](const TempDir &) {
       Case c;
       // This device can be read without end, so looking for its end would not finish either.
       c.args = {"/dev/zero"};
       c.fails_with = "Can't open file \"/dev/zero\": " + not_an_image;
       return c;
     }},
    {"DiskImageTheNullDevice",
     [](const TempDir &) {
       Case c;
       c.args = {"/dev/null"};
       c.fails_with = "Can't open file \"/dev/null\": " + not_an_image;
       return c;
     }},
    {"DiskImageNameWithControlCharacters",
     [](const TempDir &) {
       Case c;
       // The escape, the newline and the byte 0x9B must come out as visible \x codes, or the file
       // name could steer the terminal that shows the message. The printable "[31m" passes
       // unchanged.
       c.args = {"dis\x1B[31mk\n\x9B.img"};
       c.fails_with = "Can't open file \"dis\\x1B[31mk\\x0A\\x9B.img\": No such file or directory\n";
       return c;
     }},
    {"DiskImageEmptyReadsAsZeros",
     [](const TempDir &d) {
       write_file(d.file("disk.img"), "");
       // An empty image has nothing to boot, so the probe arrives over the serial line instead.
       // Card sector 0x80002 is where the first sector of a partition image appears, as the next
       // cases also use it.
       write_file(d.file("boot.bin"), serial_boot_stream(probe(0x80002, std::nullopt)));
       Case c;
       c.args = {"--boot-from-serial", "--serial-in", "boot.bin", "disk.img"};
       c.leds = {0x00, 0x00, READY};
       c.err = no_system("disk.img");
       return c;
     }},
    {"DiskImageWithNoBootLayout",
     [](const TempDir &d) {
       write_file(d.file("disk.img"), std::string(8192, 'x'));
       // This image is taken as a whole card, so card sector 0 is its own first sector and both
       // LEDs show its 'x'.
       write_file(d.file("boot.bin"), serial_boot_stream(probe(0, std::nullopt)));
       Case c;
       c.args = {"--boot-from-serial", "--serial-in", "boot.bin", "disk.img"};
       c.leds = {'x', 'x', READY};
       c.err = no_system("disk.img");
       return c;
     }},
    {"DiskImageNotAMultipleOf512",
     [](const TempDir &d) {
       std::string img = d.file("disk.img");
       // The probe reads image sector 4, the one just past the four whole sectors. The 100 bytes
       // appended below begin it, so word 0 shows 0xC3, while word 127, at byte 508, lies past the
       // end of the file.
       make_image(img, probe(0x80002 + 4), 4 * 512);
       int fd = open(img.c_str(), O_WRONLY | O_APPEND);
       std::string tail(100, '\xC3');
       EXPECT_EQ(write(fd, tail.data(), tail.size()), 100);
       close(fd);
       Case c;
       c.args = {"disk.img"};
       c.leds = {0xC3, 0x00, READY};  // the bytes past the end read as zero
       c.check = [img](const std::vector<std::string> &) {
         // Still 2148 bytes: reading the partial sector must not pad the file.
         EXPECT_EQ(std::filesystem::file_size(img), 4 * 512 + 100u);
       };
       return c;
     }},
    {"DiskImageLargerThan4GiB",
     [](const TempDir &d) {
       std::string img = d.file("disk.img");
       // Sector 8388609 times 512 is 4294967808, which cut to 32 bits leaves 512, the start of
       // image sector 1.
       const uint32_t sector = (1u << 23) + 1;  // 4 GiB + 512; 32-bit positions would put it at 512
       make_image(img, probe(0x80002 + sector, 0x80002 + sector));
       // Saved before the run, because a position cut to 32 bits would send the write to this very
       // sector.
       std::string sector1 = read_file(img).substr(512, 512);
       make_sized(img, 5 * GiB);
       Case c;
       c.args = {"disk.img"};
       // First the card's answer to the write, then the low bytes of 0xA5A5A500 and 0xA5A5A57F as
       // the guest reads them back.
       c.leds = {0x05, 0x00, 0x7F, READY};
       c.check = [img, sector, sector1](const std::vector<std::string> &) {
         EXPECT_EQ(std::filesystem::file_size(img), 5 * GiB);
         int fd = open(img.c_str(), O_RDONLY);
         uint8_t got[512], low[512];
         // Looks at the host file directly. The guest's own read could not show a wrong position,
         // since the same mistake in reading would bring back the same data.
         ASSERT_EQ(pread(fd, got, 512, static_cast<off_t>(uint64_t{sector} * 512)), 512);
         ASSERT_EQ(pread(fd, low, 512, 512), 512);
         close(fd);
         for (uint32_t j = 0; j < 128; j++) {
           uint32_t w = 0;
           for (int b = 0; b < 4; b++) w |= uint32_t{got[4 * j + b]} << (8 * b);
           ASSERT_EQ(w, 0xA5A5A500 + j) << "word " << j;
         }
         EXPECT_EQ(std::string(reinterpret_cast<char *>(low), 512), sector1)
             << "image sector 1 got the sector meant for 4 GiB";
       };
       return c;
     }},
    {"SerialInputAFifoWithNoWriter",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       // An open that waited for a writer would keep the guest from ever showing READY.
       mkfifo(d.file("in.fifo").c_str(), 0644);
       Case c;
       c.args = {"--serial-in", "in.fifo", "disk.img"};
       return c;
     }},
    {"SerialInputMissing",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       Case c;
       c.args = {"--serial-in", "missing", "disk.img"};
       // A serial file that can't be opened is not fatal, unlike a bad image: risc reports it and
       // the guest still runs.
       c.err = "Failed to open serial input file: No such file or directory\n";
       return c;
     }},
    {"SerialOutputReadOnly",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       // The image stays writable for the other user, so the output file is the one thing that can
       // fail.
       chmod(d.file("disk.img").c_str(), 0666);
       write_file(d.file("out"), "");
       chmod(d.file("out").c_str(), 0444);
       Case c;
       c.args = {"--serial-out", "out", "disk.img"};
       c.as_nobody = true;
       c.err = "Failed to open serial output file: Permission denied\n";
       return c;
     }},
    {"SerialInputADirectory",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       mkdir(d.file("in").c_str(), 0755);
       Case c;
       c.args = {"--serial-in", "in", "disk.img"};
       c.err = "Failed to open serial input file: Is a directory\n";
       return c;
     }},
    {"SerialOutputIsTheImage",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       Case c;
       c.args = {"--serial-out", "disk.img", "disk.img"};
       c.fails_with = "The serial output file \"disk.img\" is the disk image\n";
       c.check = unchanged(d.file("disk.img"));
       return c;
     }},
    {"SerialInputIsTheImageByAnotherName",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       // A hard link gives the image a second name, so comparing the names would not show that
       // they are one file.
       EXPECT_EQ(link(d.file("disk.img").c_str(), d.file("other.name").c_str()), 0);
       Case c;
       c.args = {"--serial-in", "other.name", "disk.img"};
       c.fails_with = "The serial input file \"other.name\" is the disk image\n";
       c.check = unchanged(d.file("disk.img"));
       return c;
     }},
    {"SerialOutputADirectory",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       mkdir(d.file("out").c_str(), 0755);
       Case c;
       c.args = {"--serial-out", "out", "disk.img"};
       c.err = "Failed to open serial output file: Is a directory\n";
       return c;
     }},
    {"JobNamesADirectory",
     [](const TempDir &d) {
       mkdir(d.file("sub").c_str(), 0755);
       return job(d, "sub", {"ZURide REC refused: sub: not a regular file"});
     }},
    {"JobNamesAFifo",
     [](const TempDir &d) {
       mkfifo(d.file("pipe").c_str(), 0644);
       return job(d, "pipe", {"ZURide REC refused: pipe: not a regular file"});
     }},
    {"JobNamesTheLargestFile",
     [](const TempDir &d) {
       // The largest size three bytes can hold, 16777215; the next case has one byte more and is
       // refused.
       make_sized(d.file("big"), 0xFFFFFF);
       return job(d, "big", {"ZURide REC Filename: big size 16777215"});
     }},
    {"JobNamesAFileOneByteTooLarge",
     [](const TempDir &d) {
       make_sized(d.file("big"), 0x1000000);
       return job(d, "big", {"ZURide REC refused: big: larger than 16777215 bytes"});
     }},
    {"JobNamesAnUnreadableFile",
     [](const TempDir &d) {
       write_file(d.file("secret"), "abc");
       chmod(d.file("secret").c_str(), 0);
       Case c = job(d, "secret", {"ZURide REC refused: secret: Permission denied"});
       // Comes after job() has written the file. Left with root it would be refused as another
       // user's, and the unreadable file it names would not be tried.
       give_to_nobody(d.file("ZURide.REC"));
       c.as_nobody = true;
       return c;
     }},
    {"JobNameOf31Characters",
     [](const TempDir &d) {
       write_file(d.file(name31), "abc");
       return job(d, name31,
                  {"ZURide REC Filename: " + name31 + " size 3", "ZURide REC done: " + name31 + " 3 bytes"});
     }},
    {"JobNameOf32CharactersIsCut",
     [](const TempDir &d) {
       write_file(d.file(name31), "abc");
       // The two files differ in size, so the 3 in the output shows that the shortened name was
       // opened and not the full one.
       write_file(d.file(name31 + "x"), "abcde");
       return job(d, name31 + "x",
                  {"ZURide REC Filename: " + name31 + " size 3", "ZURide REC done: " + name31 + " 3 bytes"});
     }},
    {"JobNamesAMissingFile",
     [](const TempDir &d) {
       return job(d, "missing", {"ZURide REC refused: missing: No such file or directory"});
     }},
    {"JobNameWithControlCharacters",
     [](const TempDir &d) {
       return job(d, "a\x1b[2Jb", {"ZURide REC refused: a\\x1B[2Jb: No such file or directory"});
     }},
    {"JobNamesAParentPath",
     [](const TempDir &d) {
       // For a directory /tmp/abc this is "../abc/secret", which leads back into the same
       // directory. It is refused all the same, by the way the path is written.
       return job(d, "../" + d.path.substr(d.path.rfind('/') + 1) + "/secret",
                  {"ZURide REC refused: ../" + d.path.substr(d.path.rfind('/') + 1) +
                   "/secret: outside the current directory"});
     }},
    {"JobSendsToAnAbsolutePath",
     [](const TempDir &d) {
       write_file(d.file("victim"), "keep");
       Case c =
           zuride_job(d, {}, "ZURide.SND", d.file("victim") + "\n",
                      {"ZURide SND refused: " + d.file("victim") + ": outside the current directory"}, 0);
       std::string victim = d.file("victim");
       // The check from zuride_job is copied into the new one before being replaced, so the output
       // is still compared. The cases below extend their checks in the same way.
       c.check = [victim, check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(victim), "keep");
       };
       return c;
     }},
    {"JobSendsThroughASymbolicLink",
     [](const TempDir &d) {
       mkdir(d.file("elsewhere").c_str(), 0755);
       write_file(d.file("elsewhere/victim"), "keep");
       // risc runs in this subdirectory, which leaves the link's target outside its current
       // directory. The image stays one level up, so its path has to be absolute.
       mkdir(d.file("run").c_str(), 0777);
       EXPECT_EQ(symlink(d.file("elsewhere/victim").c_str(), d.file("run/link").c_str()), 0);
       Case c = zuride_job(d, {}, "run/ZURide.SND", "link\n",
                           {"ZURide SND refused: link: a symbolic link, not followed"}, 0);
       c.args = {d.file("disk.img")};
       c.cwd = "run";
       c.check = [victim = d.file("elsewhere/victim"), link = d.file("run/link"),
                  check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(victim), "keep");
         EXPECT_TRUE(std::filesystem::is_symlink(link));
       };
       return c;
     }},
    {"JobFileOfAnotherUser",
     [](const TempDir &d) {
       write_file(d.file("in"), "abc");
       Case c = zuride_job(d, {}, "ZURide.REC", "in\n",
                           {"ZURide REC refused: ZURide.REC: owned by another user"}, 0);
       // The case depends on a real change of owner. The reason is set while the case is being
       // built, and the test reads it before starting risc.
       if (geteuid() != 0 || getpwnam("nobody") == nullptr)
         c.skip = "only root can give a job file to another user";
       give_to_nobody(d.file("ZURide.REC"));
       c.check = [rec = d.file("ZURide.REC"), check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_FALSE(gone(rec)) << "another user's job file is not ours to delete";
       };
       return c;
     }},
    {"JobSendsIntoTheDiskImage",
     [](const TempDir &d) {
       Case c = zuride_job(
           d, {}, "ZURide.SND", "disk.img\n",
           {"ZURide SND refused: disk.img: in use by the emulator (its disk image or a serial file)"}, 0);
       // Read once zuride_job has written the image and before risc starts.
       c.check = [img = d.file("disk.img"), before = read_file(d.file("disk.img")),
                  check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(img), before);
       };
       return c;
     }},
    {"JobSendsOverAFile",
     [](const TempDir &d) {
       write_file(d.file("out.bin"), "old");
       Case c = zuride_job(d, {}, "ZURide.SND", "out.bin\n",
                           {"ZURide SND Filename: out.bin", "ZURide SND done: out.bin 600 bytes"}, 1);
       c.check = [d = d.path, check = c.check](const std::vector<std::string> &out) {
         check(out);
         // The whole file must be the guest's bytes, with nothing of the old content and no
         // temporary file beside it.
         EXPECT_EQ(read_file(d + "/out.bin"), guest_data(600));
         EXPECT_EQ(partial_files(d), std::vector<std::string>{});
       };
       return c;
     }},
    {"JobSendsOverAFileAndIsAborted",
     [](const TempDir &d) {
       write_file(d.file("out.bin"), "old");
       // Sets just the first answer, to something other than 16. The guest counts the job as done,
       // hence the 1 at the end, while the old file must survive.
       Case c = zuride_job(d, {0x11}, "ZURide.SND", "out.bin\n",
                           {"ZURide SND Filename: out.bin", "ZURide SND aborted by the guest: out.bin"}, 1);
       c.check = [d = d.path, check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(d + "/out.bin"), "old");
         EXPECT_EQ(partial_files(d), std::vector<std::string>{});
       };
       return c;
     }},
    {"JobSendsOverAFileWhenRiscEnds",
     [](const TempDir &d) {
       write_file(d.file("out.bin"), "old");
       Case c =
           zuride_job(d, {16, 600, 5000}, "ZURide.SND", "out.bin\n", {"ZURide SND Filename: out.bin"}, 0);
       c.check = [d = d.path, check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(d + "/out.bin"), "old");
         EXPECT_EQ(partial_files(d), std::vector<std::string>{});
       };
       return c;
     }},
    {"JobSendsOntoAFullFileSystem",
     [](const TempDir &d) {
       // The 100000 bytes the guest sends can't fit in 64 KiB, so the write fails partway through
       // the job.
       auto small = std::make_shared<SmallFileSystem>(d.file("small"), 64 * 1024);
       write_file(d.file("small/out.bin"), "old");
       Case c = zuride_job(d, {16, 100000}, "ZURide.SND", "small/out.bin\n",
                           {"ZURide SND Filename: small/out.bin",
                            "ZURide SND failed: small/out.bin: No space left on device"},
                           1);
       // Holds a reason when the small file system could not be set up, and is empty otherwise.
       c.skip = small->skip;
       c.keep = small;
       c.check = [d = d.path, check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(d + "/small/out.bin"), "old");
         EXPECT_EQ(partial_files(d + "/small"), std::vector<std::string>{});
       };
       return c;
     }},
    {"JobFileWrittenWhileAJobRuns",
     [](const TempDir &d) {
       Case c = zuride_job(d, {16, 600, 300}, "ZURide.SND", "one\n",
                           {"ZURide SND Filename: one", "ZURide SND done: one 600 bytes",
                            "ZURide SND Filename: two", "ZURide SND done: two 600 bytes"},
                           2);
       // Writes the next job under the same file name as soon as the first has started. Two waits
       // of 300 ms keep the first job busy for more than half a second, so the new file turns up
       // while it runs.
       c.on_line = {{"ZURide SND Filename: one", [job = d.file("ZURide.SND")] { write_file(job, "two\n"); }}};
       c.check = [d = d.path, check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(d + "/one"), guest_data(600));
         EXPECT_EQ(read_file(d + "/two"), guest_data(600));
       };
       return c;
     }},
    {"JobFileNotYetComplete",
     [](const TempDir &d) {
       // Taken at the first status read, the job would write "ou".
       Case c = zuride_job(d, {}, "ZURide.SND", "ou",
                           {"ZURide SND Filename: out.bin", "ZURide SND done: out.bin 600 bytes"}, 1);
       // The empty line means there is nothing to wait for: the rest is appended once the guest is
       // ready. Neither part ends in a newline, so nothing in the file marks the name as complete.
       c.on_line = {{"", [job = d.file("ZURide.SND")] { std::ofstream(job, std::ios::app) << "t.bin"; }}};
       c.check = [d = d.path, check = c.check](const std::vector<std::string> &out) {
         check(out);
         EXPECT_EQ(read_file(d + "/out.bin"), guest_data(600));
         EXPECT_TRUE(gone(d + "/ou"));
       };
       return c;
     }},
    {"JobFileInAReadOnlyDirectory",
     [](const TempDir &d) {
       mkdir(d.file("ro").c_str(), 0755);
       write_file(d.file("ro/in"), "abc");
       Case c = zuride_job(d, {}, "ro/ZURide.REC", "in\n", {}, 1);
       // The job file must belong to the user risc runs as, or it would be refused before the
       // point of this case. Deleting it needs write permission on the directory, which the next
       // line takes away once all the files are in place.
       give_to_nobody(d.file("ro/ZURide.REC"));
       chmod(d.file("ro").c_str(), 0555);
       c.args = {d.file("disk.img")};
       c.cwd = "ro";
       c.as_nobody = true;
       const std::string cant_delete =
           "ZURide REC: can't delete ZURide.REC: Permission denied; it is left alone until it changes";
       // Once it has said so, the job must not run again.
       c.on_line = {{cant_delete, [] { usleep(500000); }}};
       c.check = [cant_delete](const std::vector<std::string> &out) {
         EXPECT_EQ(out, (std::vector<std::string>{"ZURide REC Filename: in size 3",
                                                  "ZURide REC done: in 3 bytes", cant_delete}));
       };
       // The pointer is null, but its deleter still runs when the case ends. It makes the
       // directory writable again, so that its files can be removed along with the test's
       // directory.
       c.keep = std::shared_ptr<void>(nullptr, [ro = d.file("ro")](void *) { chmod(ro.c_str(), 0755); });
       return c;
     }},
    {"JobHostFileShrinks",
     [](const TempDir &d) {
       make_sized(d.file("big"), 0xFFFFFF);
       Case c = zuride_job(d, {}, "ZURide.REC", "big\n", {}, 1);
       // The file is cut to 1000 bytes once its full size has been announced, so the transfer runs
       // out of data partway.
       c.on_line = {{"ZURide REC Filename: big size 16777215",
                     [big = d.file("big")] { truncate(big.c_str(), 1000); }}};
       c.check = [](const std::vector<std::string> &out) {
         ASSERT_EQ(out.size(), 2u);
         EXPECT_EQ(out[0], "ZURide REC Filename: big size 16777215");
         // How many bytes got through depends on timing, so the text before and after that number
         // is compared and the number is not.
         EXPECT_EQ(out[1].rfind("ZURide REC failed: big: the file became shorter: ", 0), 0u) << out[1];
         EXPECT_NE(out[1].find(" of 16777215 bytes sent"), std::string::npos) << out[1];
       };
       return c;
     }},
    {"SizeSmallest",
     [](const TempDir &d) {
       return layout(d, {"--size", "1x1"}, 32, 32, 1);
     }},
    {"SizeNegative",
     [](const TempDir &d) {
       // Too large for 32 bits as well as negative. It must end at the lower limit of 32 and not
       // wrap round to some other size.
       return layout(d, {"--size", "-99999999999x-5"}, 32, 32, 1);
     }},
    {"SizeBeyondInt",
     [](const TempDir &d) {
       return layout(d, {"--size", "99999999999x99999999999"}, 2048, 2048, 1);
     }},
    {"MemBeyondInt",
     [](const TempDir &d) {
       // Held to the upper limit of 32 megabytes, with the display at its default size.
       return layout(d, {"--mem", "99999999999"}, 1024, 768, 32);
     }},
    {"MemNegative",
     [](const TempDir &d) {
       return layout(d, {"--mem", "-99999999999"}, 1024, 768, 1);
     }},
    {"MemAndSizeLargest",
     [](const TempDir &d) {
       return layout(d, {"--mem", "32", "--size", "2048x2048"}, 2048, 2048, 32);
     }},
    {"ZoomHuge",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       Case c;
       // Close to the largest double, so multiplying it by the window's width gives infinity.
       // Either outcome is accepted: a window that opens, or a clean failure to create one.
       c.args = {"--zoom", "1e308", "disk.img"};
       c.window_may_fail = true;
       return c;
     }},
    {"ZoomInfinite",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       Case c;
       c.args = {"--zoom", "inf", "disk.img"};
       c.window_may_fail = true;
       return c;
     }},
    {"NoDisplay",
     [](const TempDir &d) {
       make_image(d.file("disk.img"), probe());
       Case c;
       c.args = {"disk.img"};
       // Replaces the default list, so the dummy driver is no longer chosen, and blanks the
       // variables through which a display could be found.
       c.env = {"SDL_VIDEODRIVER=", "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="};
       c.fails_with =
           "risc: no display to show the window on: set DISPLAY, or SDL_VIDEODRIVER (dummy runs without a "
           "window)\n";
       return c;
     }},
};

// Lets GoogleTest show a failing case by its name; without it the parameter would be printed as
// raw bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class BadInput : public testing::TestWithParam<Row> {};

TEST_P(BadInput, GetsAMessageOrWorks) {
  // Declared first so that it is destroyed last, after the risc process and the case, which may
  // still hold a mounted file system inside it.
  TempDir dir;
  Case c = GetParam().make(dir);
  if (!c.skip.empty()) GTEST_SKIP() << c.skip;
  if (c.as_nobody && !unprivileged_user_exists()) GTEST_SKIP() << "no unprivileged user to run as";
  // Makes risc print the LED values among its output lines, which is how the test follows the
  // guest.
  std::vector<std::string> args = {"--leds"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Risc risc(args, {c.cwd.empty() ? dir.path : dir.file(c.cwd), c.env, c.as_nobody, dir.path});
  ASSERT_EQ(risc.start_error(), "") << "risc did not start";
  if (c.fails_with) {
    Exit e = risc.wait();
    ASSERT_FALSE(risc.hung()) << "risc hung";
    EXPECT_TRUE(e.exited && e.code == 1) << e.describe();
    EXPECT_EQ(risc.err(), *c.fails_with);
    EXPECT_EQ(risc.out(), c.fails_out);
    // Passed no lines, as the output has been compared already. These checks look at files, for
    // instance that the image is unchanged.
    if (c.check) c.check({});
    return;
  }
  bool ready = risc.wait_for_leds(READY);
  // Only for the huge zooms: if the guest did not start, risc must have ended with code 1 and a
  // message about what it could not create.
  if (!ready && c.window_may_fail) {
    Exit e = risc.wait();
    EXPECT_TRUE(e.exited && e.code == 1) << e.describe();
    EXPECT_EQ(risc.err().rfind("Could not create ", 0), 0u) << risc.err();
    return;
  }
  ASSERT_TRUE(ready) << "the guest never got going\n" << risc.err();
  // Taken strictly in turn: each action runs before the next line is awaited.
  for (const auto &[line, act] : c.on_line) {
    if (!line.empty()) {
      EXPECT_TRUE(risc.wait_for_line([&](const std::string &l) { return l == line; })) << "no line " << line;
    }
    act();
  }
  if (c.until) {
    bool met = false;
    for (int i = 0; i < 3000 && !(met = c.until()); i++) usleep(10000);
    EXPECT_TRUE(met) << "the job file was never taken";
  }
  if (c.until_line) {
    EXPECT_TRUE(risc.wait_for_line([&](const std::string &l) { return l == *c.until_line; }))
        << "no line " << *c.until_line;
  }
  // The output line and the LED change reach the test separately, so seeing the last line does not
  // mean the guest has counted the job. Without this wait SIGTERM could cut off the last value.
  if (c.leds.back() != READY) {
    EXPECT_TRUE(risc.wait_for_leds(c.leds.back())) << "the guest never showed " << c.leds.back();
  }
  // A run that goes on is ended here, and must close down in order with code 0. The job cut short
  // by this relies on risc still removing its temporary file.
  risc.signal(SIGTERM);
  Exit e = risc.wait();
  ASSERT_FALSE(risc.hung()) << "risc did not end on SIGTERM";
  EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
  std::vector<std::string> rest;
  // Splits the output: LED values are compared as a sequence, and the remaining lines go to the
  // case's own check in their original order.
  for (const std::string &l : risc.lines())
    if (!led_value(l)) rest.push_back(l);
  std::vector<uint32_t> leds = guest_leds(risc.lines());
  EXPECT_EQ(leds, c.leds);
  EXPECT_EQ(risc.err(), c.err);
  if (c.check) c.check(rest);
}

// Names each test after its row, so one case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, BadInput, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

// A second risc on an image that a running one has open is refused and
// writes nothing; the first goes on.
TEST(BadInputLock, SecondRiscOnTheSameImage) {
  TempDir dir;
  std::string img = dir.file("disk.img");
  make_image(img, probe());
  // Read before either process starts, so the comparison at the end covers both of them.
  std::string before = read_file(img);
  Risc first({"--leds", "disk.img"}, {dir.path});
  // Once the guest is ready the first risc has its image open. Starting the second earlier would
  // leave it to chance which of them got the lock.
  ASSERT_TRUE(first.wait_for_leds(READY)) << first.err();
  Risc second({"--leds", "disk.img"}, {dir.path});
  Exit e2 = second.wait();
  EXPECT_TRUE(e2.exited && e2.code == 1) << e2.describe();
  EXPECT_EQ(second.err(), "Can't lock file \"disk.img\": in use by another process\n");
  EXPECT_EQ(second.out(), "");
  // The first must still be running normally after the refusal, which its exit with code 0 on this
  // signal shows.
  first.signal(SIGTERM);
  Exit e1 = first.wait();
  EXPECT_TRUE(e1.exited && e1.code == 0) << e1.describe();
  EXPECT_EQ(read_file(img), before);
}

}  // namespace
