// risc-mkimage --check on a table of images, run as the real binary; the
// machine booting the images whose verdict depends on what the boot ROM does;
// and the command line that risc-asm and risc-mkimage share: errors, symbol
// files, listings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "asm.h"
#include "disk.h"
#include "risc.h"
#include "symbols.h"
#include "test-support.h"

namespace {

using support::read_file;
using support::TempDir;
using support::write_file;

// What one run of a tool left behind: its exit code, or -1 if the shell didn't exit normally, and
// the full text of both streams.
struct Outcome {
  int status;
  std::string out, err;
};

// The command goes through the shell with each argument in single quotes, so an argument must not
// contain one itself. Both output files are overwritten by the next run in the same directory; the
// returned strings are copies and stay good.
Outcome run_check(const TempDir &dir, const std::vector<std::string> &args) {
  std::string cmd = RISC_MKIMAGE;
  for (const std::string &a : args) cmd += " '" + a + "'";
  cmd += " >" + dir.file("stdout") + " 2>" + dir.file("stderr");
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.file("stdout")),
          read_file(dir.file("stderr"))};
}

// A boot program of exactly `length` bytes whose last instructions show 0x55
// on the LEDs, so it runs only when the ROM loaded all of it.
std::vector<uint32_t> program_of_length(uint32_t length) {
  // The branch at 0 jumps over seven zero words, so start is at byte 32. Word 4, at byte 16, is
  // among those zeros and gets the program's length when the image is made. The tail is four
  // instructions, hence length - 16: for 64 bytes it sits at 48. The length must be a multiple of
  // 4 and at least 52, or the tail would run into the branch at start.
  return rasm::assemble_or_throw(R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  B     tail
        .org  )" + std::to_string(length - 16) +
                                 R"(
tail:   MOV   R0, 0x55
        MOV   R1, 0
        STW   R0, R1, -60
        B     .
)");
}

// The image as a string, so that cases can cut it with substr and patch it with put_word before it
// is written.
std::string partition_bytes(const std::vector<uint32_t> &words) {
  std::vector<uint8_t> image = rasm::make_boot_image(words);
  return std::string(image.begin(), image.end());
}

// Low byte first, as the machine's words lie in an image: 0x80000000 becomes 00 00 00 80. The four
// bytes must already exist, as the string isn't grown.
void put_word(std::string *bytes, size_t at, uint32_t w) {
  for (int i = 0; i < 4; i++) (*bytes)[at + i] = char(w >> (8 * i));
}

// The ASSERT leaves only this function, not the test that called it; the test goes on and checks
// whatever is at path.
void write_image(const std::string &path, const std::vector<uint32_t> &words, rasm::ImageKind kind) {
  std::string error;
  ASSERT_TRUE(rasm::write_boot_image(path, words, kind, 0, &error)) << error;
}

const uint64_t PART = rasm::PARTITION_PROGRAM_OFFSET;
const std::string MAGIC_LINE = ": partition image (first word 0x9B1EA38D), boot area at byte 1024\n";

// One image and the verdict on it. The expected text leaves out the path, which depends on the
// temporary directory; make is called with a path where no file exists.
struct Case {
  const char *name;
  std::function<void(const std::string &path)> make;
  int status;
  std::string out;  // after the image's name
};

// Shared by two tests, the second of which picks cases by name, so a renamed case has to be
// renamed there too. Sizes sit on the edges of the sector count: 1636 bytes are 3 sectors and 100
// bytes, so 4 are loaded. 0x7FE00 is exactly 1023 sectors of 512 bytes; one word more would need a
// 1024th, which would fill memory right up to 0x80000.
const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {"partition image, one sector",
       [](const std::string &p) { write_image(p, program_of_length(64), rasm::ImageKind::Partition); }, 0,
       MAGIC_LINE + "boot program: 64 bytes; the boot ROM loads 1 sector and starts it at address 0\n"},
      {"partition image, four sectors",
       [](const std::string &p) { write_image(p, program_of_length(1636), rasm::ImageKind::Partition); }, 0,
       MAGIC_LINE + "boot program: 1636 bytes; the boot ROM loads 4 sectors and starts it at address 0\n"},
      {"whole card",
       [](const std::string &p) { write_image(p, program_of_length(600), rasm::ImageKind::WholeCard); }, 0,
       ": whole-card image, boot area at byte 0x10000800\n"
       "boot program: 600 bytes; the boot ROM loads 2 sectors and starts it at address 0\n"},
      {"partition image not padded to a sector",
       [](const std::string &p) {
         // The file ends with the program's last byte, in the middle of a sector. That still
         // counts as bootable, because no byte of the program itself is missing.
         write_file(p, partition_bytes(program_of_length(64)).substr(0, PART + 64));
       },
       0, MAGIC_LINE + "boot program: 64 bytes; the boot ROM loads 1 sector and starts it at address 0\n"},
      {"the longest program the ROM loads",
       [](const std::string &p) { write_image(p, program_of_length(0x7FE00), rasm::ImageKind::Partition); },
       0,
       MAGIC_LINE +
           "boot program: 523776 bytes; the boot ROM loads 1023 sectors and starts it at address 0\n"},
      {"a program one word too long",
       [](const std::string &p) { write_image(p, program_of_length(0x7FE04), rasm::ImageKind::Partition); },
       1,
       MAGIC_LINE + "boot program too long: 523780 bytes (word 4); the boot ROM can load 523776, as a longer "
                    "one overwrites the ROM's stack below 0x80000 before the ROM has finished\n"},
      {"empty file", [](const std::string &p) { write_file(p, ""); }, 1,
       ": neither layout: not a partition image (shorter than one word), and at 0 bytes too short for a "
       "whole card, whose boot area is at byte 0x10000800\nno boot program\n"},
      {"zeros", [](const std::string &p) { write_file(p, std::string(4096, '\0')); }, 1,
       ": neither layout: not a partition image (first word 0x00000000, not 0x9B1EA38D), and at 4096 "
       "bytes too short for a whole card, whose boot area is at byte 0x10000800\nno boot program\n"},
      {"whole card of zeros",
       [](const std::string &p) {
         // resize_file needs an existing file. It then extends it with zeros past the whole card's
         // boot area, over 256 MB, without this test having to build them in memory.
         write_file(p, "");
         std::filesystem::resize_file(p, rasm::WHOLE_CARD_PROGRAM_OFFSET + 4096);
       },
       1, ": whole-card image, boot area at byte 0x10000800\nno boot program: the boot area is all zeros\n"},
      {"partition image with a boot area of zeros",
       [](const std::string &p) {
         std::string b(8192, '\0');
         // The first word alone makes this a partition image; everything after it, the boot area
         // included, stays zero.
         put_word(&b, 0, rasm::PARTITION_MAGIC);
         write_file(p, b);
       },
       1, MAGIC_LINE + "no boot program: the boot area is all zeros\n"},
      {"partition image that ends where the boot area starts",
       [](const std::string &p) { write_file(p, partition_bytes(program_of_length(64)).substr(0, PART)); }, 1,
       MAGIC_LINE + "no boot program: the image ends before its boot area\n"},
      {"truncated in the middle of the program",
       [](const std::string &p) {
         // Keeps 1000 of the program's 1636 bytes, so the length word is intact but promises more
         // than the file has.
         write_file(p, partition_bytes(program_of_length(1636)).substr(0, PART + 1000));
       },
       1,
       MAGIC_LINE + "truncated boot program: 1636 bytes long, but the image holds only 1000 of them (the "
                    "rest would load as zeros)\n"},
      {"a program whose length word is 0",
       [](const std::string &p) {
         std::string b = partition_bytes(program_of_length(64));
         // Only the length is cleared. The instructions around it remain, so this must not be
         // reported as a boot area of all zeros.
         put_word(&b, PART + 16, 0);
         write_file(p, b);
       },
       1,
       MAGIC_LINE + "no boot program: its length (word 4) is 0; the boot ROM would still load one sector and "
                    "jump into it\n"},
      {"a program whose length word is negative",
       [](const std::string &p) {
         std::string b = partition_bytes(program_of_length(64));
         // The length is read as a signed number: the top bit makes it -2147483648, which belongs
         // with the zero length and not with the programs that are too long.
         put_word(&b, PART + 16, 0x80000000);
         write_file(p, b);
       },
       1,
       MAGIC_LINE + "no boot program: its length (word 4) is -2147483648; the boot ROM would still load one "
                    "sector and jump into it\n"},
  };
  return table;
}

TEST(MkimageCheck, TellsTheLayoutAndTheBootProgram) {
  TempDir dir;
  for (const Case &c : cases()) {
    std::string path = dir.file("disk.img");
    // Each case starts without a file, so neither the size nor the bytes of the image before,
    // perhaps a whole card, can carry over.
    std::filesystem::remove(path);
    c.make(path);
    Outcome r = run_check(dir, {"--check", path});
    EXPECT_EQ(r.status, c.status) << c.name;
    // A verdict goes to standard output even when it is a bad one with status 1; standard error is
    // kept for images that can't be read and for wrong usage.
    EXPECT_EQ(r.out, path + c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// The verdicts that rest on how far the ROM loads agree with the machine: the
// ROM finishes (LEDs 0x84) and then the program's last instructions run
// exactly when the check says it boots.
TEST(MkimageCheck, AgreesWithTheMachine) {
  TempDir dir;
  for (const char *name : {"partition image, four sectors", "whole card", "the longest program the ROM loads",
                           "a program one word too long", "truncated in the middle of the program"}) {
    const Case *c = nullptr;
    // c points into the static table, so it stays good after the loop. A name that isn't in the
    // table fails the ASSERT below instead of being skipped.
    for (const Case &k : cases())
      if (std::string(k.name) == name) c = &k;
    ASSERT_NE(c, nullptr) << name;
    std::string path = dir.file("boot.img");
    std::filesystem::remove(path);
    c->make(path);

    std::string error;
    RISC *risc = risc_new(&error);
    ASSERT_NE(risc, nullptr) << error;
    std::unique_ptr<Disk> disk = disk_new(path.c_str(), &error);
    ASSERT_NE(disk, nullptr) << error;
    support::FakeLED leds;
    risc_set_spi(risc, 1, disk.get());
    risc_set_leds(risc, &leds);
    bool ran = false;
    // At most 60 frames with the clock moving 16 ms each, ending early once the program has shown
    // itself. A program that doesn't boot uses up all of them.
    for (uint32_t frame = 0; frame < 60 && !ran; frame++) {
      risc_set_time(risc, frame * 16);
      risc_run(risc, 416666);
      // Looks for 0x55 directly after 0x84, so a 0x55 at any other point doesn't count as the
      // program's. Starting at 1 keeps i - 1 in range, also while nothing has been written.
      for (size_t i = 1; i < leds.written().size(); i++)
        ran = ran || (leds.written()[i - 1] == 0x84 && leds.written()[i] == 0x55);
    }
    // The machine holds a bare pointer to the disk, so it is freed here, before the unique_ptr
    // lets the disk go at the end of the round.
    risc_free(risc);
    // Holds both ways: an image the check accepts must run to its tail, and one it refuses must
    // not.
    EXPECT_EQ(ran, c->status == 0) << name;
  }
}

TEST(MkimageCheck, UnreadableImagesAndBadArguments) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  // Nobody ever writes to this FIFO. A check that simply opened it for reading would wait for a
  // writer and hang the test, so the tool has to look at the kind of file first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // The whole usage text is compared, so a new option in the tool has to be added here as well.
  const std::string usage =
      "usage: risc-mkimage [--whole-card] [--size BYTES] [--symbols FILE] SOURCE.s OUT.img\n"
      "       risc-mkimage --check IMAGE\n";
  const Bad bad[] = {
      {{"--check", dir.file("missing.img")},
       "risc-mkimage: cannot read " + dir.file("missing.img") + ": No such file or directory\n"},
      {{"--check", dir.path}, "risc-mkimage: cannot read " + dir.path + ": Is a directory\n"},
      {{"--check", fifo}, "risc-mkimage: cannot read " + fifo + ": not a file or a block device\n"},
      {{"--check"}, usage},
      {{"--check", "a.img", "b.img"}, usage},
      {{"--whole-card", "--check", "a.img"}, usage},
  };
  for (const Bad &b : bad) {
    Outcome r = run_check(dir, b.args);
    // Labels a failure with the argument that tells the cases apart; the lone "--check" has no
    // second one.
    std::string what = b.args.size() > 1 ? b.args[1] : b.args[0];
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, b.err) << what;
  }
}

}  // namespace

// ---- the assembler's command line, in risc-asm and risc-mkimage ---------------

namespace {

// Runs inside dir, unlike run_check, so that sources can be given by relative names and messages
// show them that way. The tool's own path is looked up after the cd and therefore has to be
// absolute.
Outcome run_tool(const char *tool, const TempDir &dir, const std::vector<std::string> &args) {
  std::string cmd = "cd '" + dir.path + "' && " + tool;
  for (const std::string &a : args) cmd += " '" + a + "'";
  cmd += " >" + dir.file("stdout") + " 2>" + dir.file("stderr");
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.file("stdout")),
          read_file(dir.file("stderr"))};
}

// A boot program with a macro from an include and the labels a symbol file lists.
void write_program(const TempDir &dir) {
  // The directory has to be there before lib/io.s can be written into it.
  std::filesystem::create_directory(dir.file("lib"));
  write_file(dir.file("lib/io.s"), R"(        .equ  LEDS, -60
        .macro SHOW value
        MOV   R0, \value
        STW   R0, R12, LEDS
        .endm
)");
  // SHOW stores relative to R12, so the program clears R12 before using it. The branch and seven
  // words take 32 bytes, which puts start at 0x20; the two instructions of SHOW follow at 0x24 and
  // 0x28, and done is at 0x2c.
  write_file(dir.file("prog.s"), R"(        .include "lib/io.s"
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        SHOW  0x55
done:   B     done
)");
}

}  // namespace

// One run must report all the errors, in source order, and not stop at the first. An error inside
// a macro points into the macro's file and is followed by a note at the line that used it, which
// is why the list has eight entries for seven errors.
TEST(AssemblerCommandLine, ErrorsInTheFormEditorsParse) {
  TempDir dir;
  write_program(dir);
  // 0x80000 is one more than the largest offset, 0x7FFFF.
  write_file(dir.file("lib/bad.s"), "        NOP\n        LDW   R1, R2, 0x80000\n");
  write_file(dir.file("bad.s"), R"(        .include "lib/io.s"
        FROB  R1
        ADD   R1, Rx, 1
        B     nowhere
        SHOW  0x12345
        .include "lib/bad.s"
        .include "lib/none.s"
        SHOW  1, 2
)");
  // Where each error must point: the file, the text found at the line and
  // column, and the message.
  struct Expected {
    // Positions are given as the text found there, not as numbers, so the sources above can be
    // edited without counting lines and columns again.
    std::string file, at, kind, message;
  };
  const std::vector<Expected> expected = {
      {"bad.s", "FROB", "error", "unknown operation or macro FROB"},
      {"bad.s", "Rx", "error", "bad register Rx"},
      {"bad.s", "nowhere", "error", "undefined symbol nowhere"},
      {"lib/io.s", "\\value", "error", "immediate 0x12345 out of range (0 to 0xFFFF, or -0x10000 to -1)"},
      {"bad.s", "SHOW  0x12345", "note", "in expansion of macro SHOW"},
      {"lib/bad.s", "0x80000", "error", "offset 0x80000 out of range (-0x80000 to 0x7FFFF)"},
      {"bad.s", ".include \"lib/none.s\"", "error", "cannot read lib/none.s: No such file or directory"},
      {"bad.s", "SHOW  1, 2", "error", "macro SHOW takes 1 argument, not 2"},
  };
  const std::regex form("^([^:\n]+):([0-9]+):([0-9]+): (error|note): (.+)$");
  for (const char *tool : {RISC_ASM, RISC_MKIMAGE}) {
    std::vector<std::string> args = {"bad.s"};
    if (std::string(tool) == RISC_MKIMAGE) args.push_back("bad.img");
    Outcome r = run_tool(tool, dir, args);
    EXPECT_EQ(r.status, 1) << tool;
    EXPECT_EQ(r.out, "") << tool;
    // A source with errors must leave no output file, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.bin")) ||
                 std::filesystem::exists(dir.file("bad.img")));
    std::istringstream lines(r.err);
    size_t n = 0;
    for (std::string line; std::getline(lines, line); n++) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << tool << ": " << line;
      // Guards expected[n] below against a tool that prints more lines than listed; the count
      // after the loop catches one that prints fewer.
      ASSERT_LT(n, expected.size()) << tool << ": " << line;
      const Expected &e = expected[n];
      EXPECT_EQ(m[1], e.file) << line;
      EXPECT_EQ(m[4], e.kind) << line;
      EXPECT_EQ(m[5], e.message) << line;
      std::istringstream file(read_file(dir.file(m[1])));
      std::string text;
      // Lines count from 1, so reading m[2] of them leaves the wanted one in text.
      for (int k = std::stoi(m[2]); k > 0; k--) std::getline(file, text);
      // Columns count from 1 as well. Rx on the third line of bad.s is at column 19, so substr(18,
      // 2) must give "Rx".
      EXPECT_EQ(text.substr(std::stoul(m[3]) - 1, e.at.size()), e.at) << line;
    }
    EXPECT_EQ(n, expected.size()) << tool << ":\n" << r.err;
  }
}

TEST(AssemblerCommandLine, SymbolFileAndListing) {
  TempDir dir;
  write_program(dir);
  const std::string symbols = "00000020 start\n0000002c done\n";
  Outcome r = run_tool(RISC_ASM, dir, {"--symbols", "prog.sym", "--list", "-o", "prog.bin", "prog.s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("prog.sym")), symbols);
  // Twelve words: the branch, seven zeros, the MOV, the two from SHOW and the last branch.
  EXPECT_EQ(read_file(dir.file("prog.bin")).size(), 0x30u);
  EXPECT_NE(r.out.find("00000020  4C000000  start:          MOV R12, 0                      ; prog.s:4: "
                       "start:  MOV   R12, 0\n"
                       "00000024  40000055                  MOV R0, 85                      ; lib/io.s:3: "
                       "MOV   R0, 0x55\n"),
            std::string::npos)
      << r.out;
  // What the monitor loads is what was written.
  std::vector<Symbol> loaded;
  std::string error;
  ASSERT_TRUE(read_symbol_file(dir.file("prog.sym"), &loaded, &error)) << error;
  // Reading the file and formatting it again must give the same text, so nothing is lost between
  // writer and reader.
  EXPECT_EQ(format_symbols(loaded), symbols);

  r = run_tool(RISC_MKIMAGE, dir, {"--symbols", "image.sym", "prog.s", "prog.img"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same addresses as from risc-asm: symbols count from where the program is loaded, not from
  // its place in the image.
  EXPECT_EQ(read_file(dir.file("image.sym")), symbols);
  EXPECT_EQ(run_tool(RISC_MKIMAGE, dir, {"--check", "prog.img"}).status, 0);
}

TEST(AssemblerCommandLine, RefusesOutputsOverItsSourcesAndWhatIsNoFile) {
  TempDir dir;
  write_program(dir);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Kept from before the runs, to show that a refused command left both sources byte for byte as
  // they were.
  const std::string prog = read_file(dir.file("prog.s")), io = read_file(dir.file("lib/io.s"));
  struct Case {
    const char *tool;
    std::vector<std::string> args;
    std::string err;
  };
  // Sources are protected as files, not as spellings: "./lib/../lib/io.s" is recognised as
  // lib/io.s, although that one comes in only through the include. The rule covers the program,
  // the image and the symbol file alike.
  const Case cases[] = {
      {RISC_ASM,
       {"-o", "prog.s", "prog.s"},
       "risc-asm: refusing to write prog.s over the source file prog.s\n"},
      {RISC_ASM,
       {"--symbols", "./lib/../lib/io.s", "prog.s"},
       "risc-asm: refusing to write ./lib/../lib/io.s over the source file lib/io.s\n"},
      {RISC_MKIMAGE,
       {"prog.s", "lib/io.s"},
       "risc-mkimage: refusing to write lib/io.s over the source file lib/io.s\n"},
      {RISC_MKIMAGE,
       {"--symbols", "prog.s", "prog.s", "x.img"},
       "risc-mkimage: refusing to write prog.s over the source file prog.s\n"},
      // The image is written in place and seeks: a FIFO will not do, even with a reader.
      {RISC_MKIMAGE, {"prog.s", "fifo"}, "risc-mkimage: cannot write fifo: it is not a regular file\n"},
      {RISC_MKIMAGE,
       {"--symbols", "lib", "prog.s", "x.img"},
       "risc-mkimage: cannot write lib: Is a directory\n"},
      {RISC_ASM, {"-o", "lib", "prog.s"}, "risc-asm: cannot write lib: Is a directory\n"},
  };
  for (const Case &c : cases) {
    Outcome r = run_tool(c.tool, dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    // Checked after each case, because they share one directory and a damaged source would spoil
    // the runs that follow.
    EXPECT_EQ(read_file(dir.file("prog.s")), prog);
    EXPECT_EQ(read_file(dir.file("lib/io.s")), io);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("prog.bin")));
  // Two cases name x.img as a good output beside a bad symbol file. The refusal must come before
  // the image is written, so that no half of the result is left.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.img")));
}
