// The raw serial line on real files and pipes, and the boot ROM loading a
// program through it.
#include "raw-serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "asm.h"
#include "disk.h"
#include "risc.h"
#include "test-support.h"

namespace {

using support::FakeLED;
using support::read_file;
using support::TempDir;
using support::write_file;

// Drives RawSerial on /dev/null, FIFOs and regular files, then lets the boot ROM load and run a
// program through it. Line opens an input and an output path and passes calls on to the device; a
// failed open is recorded without ending the test, so each test asserts that the line exists
// before using it. Status bits tell what is ready, a read with nothing waiting gives zero, and a
// write to a full pipe is dropped. Tests that could block set an alarm, and leaks show as a
// changed number of open descriptors.
int open_descriptors() {
  int n = 0;
  // The count takes in the entries "." and ".." and the descriptor opendir itself holds, so only
  // the difference between two calls means anything.
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// Opens a line; a failure to open fails the test with its message.
struct Line {
  std::unique_ptr<RawSerial> line;
  Line(const std::string &in, const std::string &out) {
    std::string error;
    line = raw_serial_new(in.c_str(), out.c_str(), &error);
    // An ASSERT can't be used in a constructor, because it returns a value from the function; the
    // test has to check line itself.
    EXPECT_NE(line, nullptr) << error;
  }
  RawSerial *operator->() const { return line.get(); }
};

constexpr uint32_t CAN_READ = 1, CAN_WRITE = 2;

TEST(RawSerial, DevNullIsAlwaysReadyAndReadsZero) {
  Line s("/dev/null", "/dev/null");
  ASSERT_NE(s.line, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(s->read_status(), CAN_READ | CAN_WRITE);
    EXPECT_EQ(s->read_data(), 0u);
  }
}

TEST(RawSerial, PipeInputNeverWaits) {
  alarm(20);  // a read that blocks ends the program instead of hanging it
  TempDir dir;
  std::string fifo = dir.file("in");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  Line s(fifo, "/dev/null");
  ASSERT_NE(s.line, nullptr) << "a FIFO with no writer opens at once";
  EXPECT_EQ(s->read_data(), 0u) << "no writer yet";
  // Only the write bit is looked at: what the read bit shows before the first writer comes is left
  // open here.
  EXPECT_EQ(s->read_status() & CAN_WRITE, CAN_WRITE);

  // A non-blocking open for writing fails when nobody has the FIFO open for reading, so the line
  // must exist before this.
  int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(s->read_status(), CAN_WRITE) << "nothing waiting";
  EXPECT_EQ(s->read_data(), 0u) << "nothing waiting";
  ASSERT_EQ(write(writer, "Qr", 2), 2);
  EXPECT_EQ(s->read_status(), CAN_READ | CAN_WRITE);
  EXPECT_EQ(s->read_data(), uint32_t{'Q'});
  EXPECT_EQ(s->read_data(), uint32_t{'r'});
  EXPECT_EQ(s->read_status(), CAN_WRITE) << "drained";
  close(writer);
  EXPECT_EQ(s->read_status() & CAN_READ, CAN_READ) << "the writer left: end of file";
  EXPECT_EQ(s->read_data(), 0u);
  // The alarm belongs to the whole process; left running, it would end a later test.
  alarm(0);
}

TEST(RawSerial, RegularFileInputEndsInZerosAndStaysReady) {
  TempDir dir;
  std::string in = dir.file("in");
  write_file(in, "A\xC3");
  Line s(in, "/dev/null");
  ASSERT_NE(s.line, nullptr);
  EXPECT_EQ(s->read_data(), 0x41u);
  // A byte widened as a signed char would come back as 0xFFFFFFC3.
  EXPECT_EQ(s->read_data(), 0xC3u) << "zero-extended";
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(s->read_status() & CAN_READ, CAN_READ) << "at end of file";
    EXPECT_EQ(s->read_data(), 0u) << "at end of file";
  }
}

TEST(RawSerial, StoresWriteTheLowByteIntoTheExistingFile) {
  TempDir dir;
  std::string out = dir.file("out");
  write_file(out, "zzzz");
  Line s("/dev/null", out);
  ASSERT_NE(s.line, nullptr);
  // Of 0x141 the byte 0x41 is kept, and of 0xFFFFFF0A the byte 0x0A; they replace the first two of
  // the four z's.
  s->write_data(0x141);
  s->write_data(0xFFFFFF0A);
  EXPECT_EQ(read_file(out), "\x41\x0Azz") << "written from the start, not truncated";
}

TEST(RawSerial, AFullOutputPipeLosesBytesInsteadOfWaiting) {
  alarm(20);
  TempDir dir;
  std::string fifo = dir.file("out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Line s("/dev/null", fifo);
  ASSERT_NE(s.line, nullptr) << "a FIFO with no reader opens at once";
  EXPECT_EQ(s->read_status() & CAN_WRITE, CAN_WRITE);
  // The capacity is asked for because it differs between systems and settings.
  int capacity = fcntl(s->fd_out, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Nobody reads yet, so the last 100 of these single-byte writes find the pipe full and must
  // return all the same.
  for (int i = 0; i < capacity + 100; i++) s->write_data('a' + i % 26);
  EXPECT_EQ(s->read_status() & CAN_WRITE, 0u) << "full";
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::vector<char> got(capacity + 100);
  EXPECT_EQ(read(reader, got.data(), got.size()), capacity);
  // With a capacity of 65536, the last byte kept has index 65535, and 65535 % 26 is 15, a 'p'. So
  // it is the newest bytes that were lost, not the oldest.
  EXPECT_EQ(got[capacity - 1], 'a' + (capacity - 1) % 26);
  EXPECT_EQ(s->read_status() & CAN_WRITE, CAN_WRITE) << "drained";
  close(reader);
  alarm(0);
}

TEST(RawSerial, FilesThatCannotBeOpenedGiveAMessageAndNoLine) {
  TempDir dir;
  std::string missing = dir.file("missing");
  struct Case {
    const char *name;
    std::string in, out;
    std::string message;
  };
  const Case cases[] = {
      {"missing output", "/dev/null", missing,
       "Failed to open serial output file: No such file or directory"},
      {"missing input", missing, "/dev/null", "Failed to open serial input file: No such file or directory"},
      {"output a directory", "/dev/null", dir.path, "Failed to open serial output file: Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // In each case one of the two paths can be opened, so a line that opened it and then gave up
    // without closing it would raise the count.
    int before = open_descriptors();
    std::string error;
    testing::internal::CaptureStderr();
    std::unique_ptr<RawSerial> s = raw_serial_new(c.in.c_str(), c.out.c_str(), &error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller prints the message";
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
    EXPECT_FALSE(std::filesystem::exists(missing)) << "the missing file was created";
  }
}

TEST(RawSerial, DestroyingTheLineClosesBothFiles) {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out");
  write_file(in, "x");
  write_file(out, "");
  int before = open_descriptors();
  {
    Line s(in, out);
    ASSERT_NE(s.line, nullptr);
    EXPECT_EQ(open_descriptors(), before + 2);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Must match the value the program below stores to the LEDs. It differs from the 0x80, 0x81 and
// 0x84 seen during the boot, so its arrival marks the end of the program.
constexpr uint32_t DONE = 0xD0;

// Loaded over the serial line: echoes the bytes that follow the boot stream
// up to a zero byte, then sends '!' and shows DONE on the LEDs.
constexpr const char *echo_program = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R10, 0
wait:   LDW   R0, R10, -52      ; serial status
        AND   R0, R0, 1
        BEQ   wait
        LDW   R0, R10, -56      ; serial data
        SUB   R1, R0, 0
        BEQ   end
        STW   R0, R10, -56
        B     wait
end:    MOV   R0, '!'
        STW   R0, R10, -56
        MOV   R0, 0xD0
        STW   R0, R10, -60      ; LEDs
idle:   B     idle
)";

std::string le_word(uint32_t w) {
  std::string s;
  // Lowest byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
  for (int b = 0; b < 4; b++) s.push_back(static_cast<char>(w >> (8 * b)));
  return s;
}

TEST(RawSerialBoot, TheRomLoadsAProgramFromTheInputFileAndRunsIt) {
  TempDir dir;
  std::vector<uint32_t> words = rasm::assemble_or_throw(echo_program, 0);
  // Two blocks, the second one split off, to show the stream's block structure.
  size_t split = words.size() / 2;
  // A block is its length in bytes, its load address and its words. With 20 words, the first would
  // be 40 bytes at address 0 and the second 40 bytes at address 40.
  std::string stream = le_word(static_cast<uint32_t>(4 * split)) + le_word(0);
  for (size_t i = 0; i < split; i++) stream += le_word(words[i]);
  stream +=
      le_word(static_cast<uint32_t>(4 * (words.size() - split))) + le_word(static_cast<uint32_t>(4 * split));
  for (size_t i = split; i < words.size(); i++) stream += le_word(words[i]);
  // A length of zero ends the boot stream; what follows is left for the loaded program to read.
  stream += le_word(0) + "hi";
  stream.push_back('\0');
  std::string in = dir.file("boot.bin"), out = dir.file("out");
  write_file(in, stream);
  // The output file has to be there beforehand, as the line doesn't create one.
  write_file(out, "");

  RISC *risc = risc_new();
  FakeLED leds;
  Line line(in, out);
  ASSERT_NE(line.line, nullptr);
  risc_set_serial(risc, line.line.get());
  std::unique_ptr<Disk> card = disk_new(nullptr, nullptr);
  risc_set_spi(risc, 1, card.get());  // the ROM initialises the card even for a serial boot
  risc_set_leds(risc, &leds);
  risc_set_switches(risc, 1);
  // The limit of 1000 rounds makes a boot that hangs fail at the checks below instead of running
  // forever.
  for (int i = 0; i < 1000 && std::ranges::count(leds.written(), DONE) == 0; i++) risc_run(risc, 100000);
  EXPECT_EQ(leds.written(), (std::vector<uint32_t>{0x80, 0x81, 0x84, DONE}));
  EXPECT_EQ(read_file(out), "hi!");
  uint32_t *ram = risc_get_ram(risc);
  // Words 3 and 6 are among the seven zero words that the program's first branch jumps over, so
  // the ROM's values there don't disturb the code.
  for (size_t i = 0; i < words.size(); i++) {
    if (i != 3 && i != 6) {  // the ROM fills these in
      ASSERT_EQ(ram[i], words[i]) << "word " << i;
    }
  }
  risc_free(risc);
}

}  // namespace
