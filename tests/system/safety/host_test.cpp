// risc against what the host does to it: standard descriptors closed at
// start, standard output closed under it, its X server killed, clipboard
// texts too large for X, a guest that floods standard error, and a window
// larger than its display. Runs the real binary.
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>

#include "guest-spi.h"
#include "risc-process.h"
#include "writer-guest.h"
#include "xvfb.h"

namespace {

using namespace safety;

constexpr uint32_t READY = 0x42;

// Writes image sector 5 (words 0xC0DE0000 + j), shows the card's answer and
// then READY on the LEDs, and idles.
const std::string sector_writer = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R0, 1
        STW   R0, R12, -44
)" + guest::spi_command(0x58, 0x80002 + 5) +
                                  R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        LI    R8, 0xC0DE0000
        MOV   R4, 0
data:   ADD   R0, R8, R4
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   data
)" + guest::spi_block_end + R"(
        STW   R0, R12, -60
        MOV   R0, 0x42
        STW   R0, R12, -60
idle:   LDW   R0, R12, -64
        B     idle
)" + guest::spi_routine;

// The image as it must be after sector_writer: sector 5 written, nothing else changed.
std::string with_sector_5(std::string image) {
  if (image.size() < 6 * 512) image.resize(6 * 512, '\0');
  for (uint32_t j = 0; j < 128; j++) {
    uint32_t w = 0xC0DE0000 + j;
    for (int b = 0; b < 4; b++) image[5 * 512 + 4 * j + b] = static_cast<char>(w >> (8 * b));
  }
  return image;
}

std::string text_of(const std::vector<int> &fds) {
  std::string s;
  for (int fd : fds) s += (s.empty() ? "" : ",") + std::to_string(fd);
  return s;
}

// Started with standard output, standard error or all three closed, risc
// writes none of its own lines into the image, which would otherwise get the
// lowest free descriptor: the image holds the guest's sector and nothing else.
TEST(HostDescriptors, ClosedStandardDescriptorsLeaveTheImageAlone) {
  const std::vector<int> closings[] = {{1}, {2}, {0, 1, 2}};
  for (const std::vector<int> &closed : closings) {
    SCOPED_TRACE("closed: " + text_of(closed));
    TempDir dir;
    std::string img = dir.file("disk.img");
    make_image(img, sector_writer);
    const std::string want = with_sector_5(read_file(img));
    Risc::Options opt{dir.path};
    opt.closed = closed;
    // The serial warning comes after the image is open, and the LED lines after that.
    Risc risc({"--leds", "--serial-in", "missing", "disk.img"}, opt);
    ASSERT_EQ(risc.start_error(), "");
    bool written = false;
    for (int i = 0; i < 3000 && !(written = read_file(img) == want); i++) usleep(10000);
    EXPECT_TRUE(written) << "the guest's sector never arrived whole";
    if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
      EXPECT_TRUE(risc.wait_for_leds(READY));
    } else {
      risc.read_for(300);  // time for the LED lines that could have gone astray
    }
    risc.signal(SIGTERM);
    Exit e = risc.wait();
    EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
    EXPECT_EQ(read_file(img), want) << "something besides the guest wrote into the image";
  }
}

// Sets the LEDs to a new value each time the timer moves, for ever.
const std::string led_counter = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R6, 0
        LDW   R7, R12, -64
next:   LDW   R0, R12, -64
        SUB   R1, R0, R7
        BEQ   next
        MOV   R7, R0
        ADD   R6, R6, 1
        STW   R6, R12, -60
        B     next
)";

// risc --leds disk.img | head -1: the pipe closes under it; it says so once
// and goes on until it is told to quit.
TEST(HostOutput, AClosedPipeOnStandardOutputIsNotTheEnd) {
  TempDir dir;
  make_image(dir.file("disk.img"), led_counter);
  Risc risc({"--leds", "disk.img"}, {dir.path});
  ASSERT_TRUE(risc.wait_for_line([](const std::string &) { return true; })) << risc.err();
  risc.close_output();
  // The guest goes on setting its LEDs, and each line would now meet the closed pipe.
  usleep(1000000);
  ASSERT_TRUE(risc.running()) << risc.wait().describe() << "\n" << risc.err();
  risc.signal(SIGTERM);
  Exit e = risc.wait();
  EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
  EXPECT_EQ(risc.err(),
            "Standard output can't be written (Broken pipe): no more LED or ZURide lines are printed\n");
}

// The X server dies under a guest that writes its disk: risc ends at once
// with exit 1 and a line that says so, and every sector the guest was told
// is written is in the image.
TEST(HostDisplay, ALostDisplayEndsRiscWithItsDiskWhole) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb to kill";
  TempDir dir;
  std::string img = dir.file("disk.img");
  make_image(img, writer);
  Risc risc({"--leds", "disk.img"}, {dir.path, {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x.display()}});
  ASSERT_TRUE(risc.wait_for_leds(10)) << "the guest never wrote its sectors\n" << risc.err();
  x.kill_now();
  auto killed = std::chrono::steady_clock::now();
  Exit e = risc.wait(10);  // the watchdog only guards against a hang
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  ASSERT_FALSE(risc.hung()) << "risc hung on its dead display";
  EXPECT_TRUE(e.exited && e.code == 1) << e.describe();
  EXPECT_EQ(risc.err(), "The connection to the display was lost\n");
  std::vector<uint32_t> reported = guest_leds(risc.lines());
  ASSERT_FALSE(reported.empty());
  expect_written_up_to(img, static_cast<int>(reported.back()));
  RecordProperty("ms_to_end", std::to_string(took.count()));
}

// Runs a shell command with DISPLAY set; its standard output.
std::string x_command(const std::string &display, const std::string &command) {
  std::string out;
  FILE *p = popen(("DISPLAY=" + display + " " + command).c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Puts R5 bytes of the character in R6 on the clipboard.
const std::string clipboard_put = R"(
put:    STW   R5, R12, -24
pbyte:  STW   R6, R12, -20
        SUB   R5, R5, 1
        BNE   pbyte
        B     R15
)";

// Reads the clipboard's count twice and shows its low byte each time, then
// puts 8 MiB of 'b' (shows 0x51), then 16 MiB + 1 of 'c' (shows 0x52), then READY.
const std::string clipboard_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        LDW   R0, R12, -24
        STW   R0, R12, -60
        LDW   R0, R12, -24
        STW   R0, R12, -60
        LI    R5, 0x800000
        MOV   R6, 0x62
        BL    put
        MOV   R0, 0x51
        STW   R0, R12, -60
        LI    R5, 0x1000001
        MOV   R6, 0x63
        BL    put
        MOV   R0, 0x52
        STW   R0, R12, -60
        MOV   R0, 0x42
        STW   R0, R12, -60
idle:   LDW   R0, R12, -64
        B     idle
)" + clipboard_put;

// A host text SDL can't read (another program's 3 MB) reads as empty and is
// explained once; a guest put the X server could not take is refused, with
// the host's text kept, and risc lives on; one of 8 MiB reaches the host.
TEST(HostClipboard, TextsTooLargeForTheHostAreRefusedAndSaid) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb for a clipboard";
  TempDir dir;
  make_image(dir.file("disk.img"), clipboard_guest);
  write_file(dir.file("big.txt"), std::string(3 << 20, 'a'));
  ASSERT_EQ(system(("DISPLAY=" + x.display() + " xclip -selection clipboard -i " + dir.file("big.txt") +
                    " 2>/dev/null")
                       .c_str()),
            0);
  Risc risc({"--leds", "disk.img"}, {dir.path, {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x.display()}});
  ASSERT_TRUE(risc.wait_for_leds(READY)) << risc.err();
  EXPECT_EQ(guest_leds(risc.lines()), (std::vector<uint32_t>{0, 0, 0x51, 0x52, READY}));
  std::string host = x_command(x.display(), "xclip -selection clipboard -o");
  EXPECT_EQ(host.size(), size_t{8} << 20) << "the 8 MiB put should be the host's text";
  EXPECT_EQ(host.find_first_not_of('b'), std::string::npos) << "the refused put changed the host's text";
  ASSERT_TRUE(risc.running()) << risc.wait().describe();
  risc.signal(SIGTERM);
  Exit e = risc.wait();
  EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
  EXPECT_EQ(
      risc.err(),
      "Can't read the host clipboard (Selection timeout), as its text may be too large: the guest sees it "
      "empty\n"
      "The guest's clipboard text of 16777217 bytes is not put on the host clipboard, which takes 8388608 "
      "at most\n");
}

// Branches into the void as soon as it starts, so the boot ROM loads it again and again.
const std::string void_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV.U R1, 0x20
        B     R1
)";

// A guest that branches into the void all the time gets the message a few
// times a second and the count of the others, not a line each time.
TEST(HostMessages, AVoidFloodIsCountedNotPrinted) {
  TempDir dir;
  make_image(dir.file("disk.img"), void_guest);
  auto began = std::chrono::steady_clock::now();
  Risc risc({"disk.img"}, {dir.path});
  risc.read_for(2500);
  risc.signal(SIGTERM);
  Exit e = risc.wait();
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
  EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
  const std::string message = "Branched into the void (PC=0x00080000), resetting...";
  const std::regex count(R"(\.\.\. repeated [0-9]+ times?)");
  long messages = 0, counts = 0, left_out = 0;
  std::istringstream err(risc.err());
  for (std::string line; std::getline(err, line);) {
    if (line == message) {
      messages++;
    } else if (std::regex_match(line, count)) {
      counts++;
      left_out += std::stol(line.substr(13));
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_GE(messages, 5);
  EXPECT_LE(messages, 5 * (seconds + 1)) << "at most five a second";
  EXPECT_GE(counts, 1);
  EXPECT_GT(left_out, 100) << "the guest branched into the void far more often than that";
}

// A window asked larger than the display is made to fit its usable area, its
// aspect kept: here a 1280 x 1024 screen with no panels.
TEST(HostWindow, TheWindowFitsTheDisplay) {
  struct Case {
    std::vector<std::string> options;
    const char *size;
  };
  const Case cases[] = {
      {{"--size", "2048x2048", "--zoom", "8"}, "1024x1024"},
      {{"--zoom", "1.5"}, "1280x960"},
      {{"--zoom", "1e308"}, "1280x960"},
      {{"--zoom", "1.25"}, "1280x960"},
      {{}, "1024x768"},
  };
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb for a window";
  for (const Case &c : cases) {
    std::string options;
    for (const std::string &o : c.options) options += o + " ";
    SCOPED_TRACE(options);
    TempDir dir;
    make_image(dir.file("disk.img"), led_counter);
    std::vector<std::string> args = c.options;
    args.push_back("disk.img");
    Risc risc(args, {dir.path, {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x.display()}});
    EXPECT_EQ(window_size(x.display(), "Varnel - disk.img"), c.size);
    risc.signal(SIGTERM);
    Exit e = risc.wait();
    EXPECT_TRUE(e.exited && e.code == 0) << e.describe() << "\n" << risc.err();
  }
}

}  // namespace
