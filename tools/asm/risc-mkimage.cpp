// risc-mkimage: assembles a boot program at origin 0 and writes an SD-card
// image, or tells whether an image holds a boot program the boot ROM can load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asm.h"
#include "output-file.h"
#include "session-options.h"
#include "symbols.h"
#include "version.h"
#include "write-output.h"

namespace {

int usage() {
  fputs(
      "usage: risc-mkimage [--whole-card] [--size BYTES] [--symbols FILE] SOURCE.s OUT.img\n"
      "       risc-mkimage --check IMAGE\n",
      stderr);
  return 1;
}

constexpr HelpLine option_help[] = {
    {"--whole-card", "Make an image of a whole SD card instead of a partition"},
    {"--size BYTES", "Make the image at least BYTES long"},
    {"--symbols FILE", "Write each label's address and name to FILE"},
    {"--check IMAGE", "Say which layout IMAGE has and whether it holds a boot program"},
    {"--help, -h", "Show this help and exit"},
    {"--version", "Show the version and exit"},
};

void help() {
  printf(
      "Usage: risc-mkimage [--whole-card] [--size BYTES] [--symbols FILE] SOURCE.s OUT.img\n"
      "       risc-mkimage --check IMAGE\n"
      "\n"
      "Assembles SOURCE.s as a boot program at address 0 and writes a disk image\n"
      "the boot ROM loads it from; or checks an existing image (exit 0 only when\n"
      "it holds a boot program).\n"
      "\n"
      "Options:\n"
      "%s",
      help_columns(option_help).c_str());
}

constexpr uint64_t SECTOR = 512;
// The boot ROM keeps its stack frames just below 0x80000 while it loads; the
// last sector it loads must end below them, so the length word may ask for
// at most this many bytes.
constexpr uint32_t MAX_BOOT_LENGTH = 0x7FE00;

// An image opened for reading, with reads past its end giving zeros as the
// SD card gives them.
struct Image {
  // -1 means nothing is open, and the destructor then has nothing to close.
  int fd = -1;
  // Set by check_image once the file is open; read() relies on it to know where the zeros begin.
  uint64_t size = 0;
  std::string error;  // why the last read failed
  // Closes the descriptor on each of check_image's many early returns.
  ~Image() {
    if (fd >= 0) close(fd);
  }
  // Fills *out with n zeros and then overlays what the image holds. With size 1000, a read of 512
  // bytes at 512 fetches 488 bytes and leaves the last 24 zero. Returns false only when pread
  // fails, with the reason in error.
  bool read(uint64_t at, size_t n, std::vector<uint8_t>* out) {
    out->assign(n, 0);
    size_t done = 0;
    while (done < n && at + done < size) {
      ssize_t got =
          pread(fd, out->data() + done, std::min<uint64_t>(n - done, size - at - done), off_t(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = strerror(errno);
        return false;
      }
      // The file ended before the size measured earlier; the remaining bytes stay zero, and
      // stopping here keeps the loop from spinning.
      if (got == 0) break;
      done += size_t(got);
    }
    return true;
  }
};

// Little-endian word at byte index i, not word index; bytes i to i + 3 must exist. Widening to
// uint32_t before the shift keeps a top byte of 0x80 or more out of an int's sign bit.
uint32_t word_at(const std::vector<uint8_t>& bytes, size_t i) {
  return uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
         uint32_t(bytes[i + 3]) << 24;
}

// Prints the image's layout and its boot program on standard output; 0 when
// the boot ROM finds a program to start.
int check_image(const char* path) {
  // Returns the exit status 1, so each failure below can report and leave in one statement.
  auto cannot_read = [&](const std::string& reason) {
    fprintf(stderr, "risc-mkimage: cannot read %s: %s\n", path, reason.c_str());
    return 1;
  };
  Image image;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then turns the FIFO away.
  image.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (image.fd < 0) return cannot_read(strerror(errno));
  struct stat st;
  if (fstat(image.fd, &st) != 0) return cannot_read(strerror(errno));
  // Opening a directory read-only succeeds, so it has to be caught here to get its usual message.
  if (S_ISDIR(st.st_mode)) return cannot_read(strerror(EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return cannot_read("not a file or a block device");
  // Seeking to the end also gives the size of a block device, for which st_size is no guide. The
  // moved file offset does no harm, since pread takes its own.
  off_t end = lseek(image.fd, 0, SEEK_END);
  if (end < 0) return cannot_read(strerror(errno));
  image.size = uint64_t(end);

  std::vector<uint8_t> bytes;
  if (!image.read(0, 4, &bytes)) return cannot_read(image.error);
  uint64_t area;
  // The magic is tested before the size, so a partition image larger than 256 MiB is not mistaken
  // for a whole card. The size test comes first because read() pads a shorter file with zeros.
  if (image.size >= 4 && word_at(bytes, 0) == rasm::PARTITION_MAGIC) {
    area = rasm::PARTITION_PROGRAM_OFFSET;
    printf("%s: partition image (first word 0x%08X), boot area at byte %" PRIu64 "\n", path,
           rasm::PARTITION_MAGIC, area);
  } else if (image.size > rasm::WHOLE_CARD_PROGRAM_OFFSET) {
    area = rasm::WHOLE_CARD_PROGRAM_OFFSET;
    printf("%s: whole-card image, boot area at byte 0x%" PRIX64 "\n", path, area);
  } else {
    char first[64] = "shorter than one word";
    if (image.size >= 4)
      snprintf(first, sizeof first, "first word 0x%08X, not 0x%08X", word_at(bytes, 0),
               rasm::PARTITION_MAGIC);
    printf("%s: neither layout: not a partition image (%s), and at %" PRIu64
           " bytes too short for a whole card, whose boot area is at byte 0x%" PRIX64 "\n",
           path, first, image.size, rasm::WHOLE_CARD_PROGRAM_OFFSET);
    puts("no boot program");
    return 1;
  }
  // Only a partition image can end here, as the whole-card branch already required a larger size.
  // A partition image of exactly 1024 bytes has its header but no program byte.
  if (image.size <= area) {
    puts("no boot program: the image ends before its boot area");
    return 1;
  }

  // The ROM loads the first sector, then further sectors while their address
  // is below the length in word 4 (a signed comparison), and jumps to 0.
  if (!image.read(area, SECTOR, &bytes)) return cannot_read(image.error);
  // Word 4 is at byte 16 of the boot area. Kept signed to match the ROM's comparison: 0x80000000
  // reads as negative and is reported as no program.
  const int32_t length = int32_t(word_at(bytes, 16));
  // Both cases fail the check; an empty boot area only gets a plainer message than a program with
  // a bad length word.
  if (length <= 0) {
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
      puts("no boot program: the boot area is all zeros");
    else
      printf("no boot program: its length (word 4) is %" PRId32
             "; the boot ROM would still load one sector and jump into it\n",
             length);
    return 1;
  }
  // The length is positive by now, so the cast can't change its value.
  if (uint32_t(length) > MAX_BOOT_LENGTH) {
    printf("boot program too long: %" PRId32 " bytes (word 4); the boot ROM can load %" PRIu32
           ", as a longer one overwrites the ROM's stack below 0x80000 before the ROM has finished\n",
           length, MAX_BOOT_LENGTH);
    return 1;
  }
  // Rounds up to whole sectors: 512 bytes take 1 sector, 513 take 2.
  const uint64_t sectors = std::max<uint64_t>(1, (uint64_t(length) + SECTOR - 1) / SECTOR);
  // Can't wrap below zero, because the image was shown above to end after area.
  const uint64_t held = image.size - area;
  // Compares bytes, not sectors, so an image that ends right after the program's last byte passes
  // even when its last sector is incomplete.
  if (held < uint64_t(length)) {
    printf("truncated boot program: %" PRId32 " bytes long, but the image holds only %" PRIu64
           " of them (the rest would load as zeros)\n",
           length, held);
    return 1;
  }
  printf("boot program: %" PRId32 " bytes; the boot ROM loads %" PRIu64
         " sector%s and starts it at address 0\n",
         length, sectors, sectors == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help();
      return 0;
    }
    if (arg == "--version") {
      printf("risc-mkimage %s\n", risc_version());
      return 0;
    }
  }
  // --check counts only as the first argument and takes exactly one image. Anywhere else it
  // reaches the option loop, which answers with the usage.
  if (argc > 1 && std::string(argv[1]) == "--check") return argc == 3 ? check_image(argv[2]) : usage();
  rasm::ImageKind kind = rasm::ImageKind::Partition;
  // 0 asks for no minimum length.
  uint64_t size = 0;
  std::string source, out, symbols;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--whole-card") {
      kind = rasm::ImageKind::WholeCard;
    } else if (arg == "--size" && i + 1 < argc) {
      const char* s = argv[++i];
      char* end = nullptr;
      errno = 0;
      unsigned long long v = strtoull(s, &end, 0);
      if (errno || end == s || *end || s[0] == '-') {
        fprintf(stderr, "risc-mkimage: bad size %s\n", s);
        return 1;
      }
      size = v;
    } else if (arg == "--symbols" && i + 1 < argc) {
      symbols = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage();
    } else if (source.empty()) {
      source = arg;
    } else if (out.empty()) {
      out = arg;
    } else {
      return usage();
    }
  }
  // The first plain argument fills source and the second fills out, so an empty out covers a
  // missing source as well.
  if (out.empty()) return usage();
  std::string text, error;
  if (!rasm::read_source_file(source, &text, &error)) {
    fprintf(stderr, "risc-mkimage: cannot read %s: %s\n", source.c_str(), error.c_str());
    return 1;
  }
  // Origin 0 because the ROM jumps to address 0; labels and absolute targets must be worked out
  // for that place.
  rasm::Result r = rasm::assemble(text, 0, source);
  if (!r.ok()) {
    fputs(r.errors.c_str(), stderr);
    return 1;
  }
  // An empty symbols means that --symbols was not given, and is skipped here and in the next loop.
  for (const std::string& path : {out, symbols}) {
    std::string used = path.empty() ? "" : rasm::source_file_at(path, source, r);
    if (!used.empty()) {
      fprintf(stderr, "risc-mkimage: refusing to write %s over the source file %s\n", path.c_str(),
              used.c_str());
      return 1;
    }
  }
  // The image is written in place and seeks, so it must be a regular file
  // or a new name.
  for (const auto& [path, use] : {std::pair{out, OutputUse::SEEKING}, std::pair{symbols, OutputUse::WHOLE}}) {
    // Both paths are tested before the image is written, so a symbol path that is refused here
    // doesn't leave a new image behind.
    if (!path.empty() && !output_allowed(path, nullptr, use, &error)) {
      fprintf(stderr, "risc-mkimage: cannot write %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
  }
  // This also fails for a program that uses words the builder or the ROM fills in, so the message
  // is printed without "cannot write".
  if (!rasm::write_boot_image(out, r.words, kind, size, &error)) {
    fprintf(stderr, "risc-mkimage: %s\n", error.c_str());
    return 1;
  }
  // Comes after the image: if this write fails the exit status is 1, but the finished image stays.
  if (!symbols.empty()) {
    std::vector<Symbol> labels;
    for (const auto& [name, address] : r.labels) labels.push_back({address, name});
    if (!write_output(symbols, format_symbols(std::move(labels)), &error)) {
      fprintf(stderr, "risc-mkimage: cannot write %s: %s\n", symbols.c_str(), error.c_str());
      return 1;
    }
  }
  return 0;
}
