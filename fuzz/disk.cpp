// The SD card's SPI protocol against a real image file. A model of the
// protocol says what every read must give and which sectors a completed write
// has put where; after every input each byte of the image must agree with it.
#include "disk.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "fuzz-input.h"

namespace {

using SectorBytes = std::array<uint8_t, 512>;

std::string image_path;

// Predicts the card one word at a time. Command collects six words; a read command then leads to
// Reading, a write command to Waiting for the start token and on to Receiving, and both paths end
// back in Command.
struct Model {
  enum { Command, Reading, Waiting, Receiving } state = Command;
  std::vector<uint8_t> original;
  // Being ordered, its last key is the farthest written sector, from which check_image works out
  // the file size.
  std::map<uint64_t, SectorBytes> written;  // by byte position
  uint32_t offset = 0;
  std::array<uint32_t, 6> cmd{};
  int cmd_len = 0;
  std::vector<uint32_t> response;
  uint64_t writes_since_response = 0;
  std::array<uint32_t, 128> data{};
  int data_len = 0;
  bool target_in_image = false;
  uint64_t target = 0;

  // A completed write wins over the original bytes, and whatever lies past the end reads as zero.
  // With a 700-byte image, position 512 gives 188 image bytes and 324 zeros.
  SectorBytes sector(uint64_t pos) const {
    auto w = written.find(pos);
    if (w != written.end()) return w->second;
    SectorBytes s{};
    for (uint64_t i = 0; i < 512 && pos + i < original.size(); i++) s[i] = original[pos + i];
    return s;
  }

  // A new response is not visible at once: with k = 0 the result is 0xFF, and the next word
  // written brings up response[0]. Reading doesn't advance anything; only writes do.
  uint32_t read() const {
    uint64_t k = writes_since_response;
    return k >= 1 && k - 1 < response.size() ? response[k - 1] : 0xFF;
  }

  void write(uint32_t v) {
    writes_since_response++;
    switch (state) {
      case Command: {
        // Idle filler is skipped only between commands. Once a command has begun, 0xFF counts as
        // one of its six words.
        if ((v & 0xFF) == 0xFF && cmd_len == 0) break;
        cmd[cmd_len++] = v;
        if (cmd_len < 6) break;
        cmd_len = 0;
        // The words are not masked, so high bits carry into the sector number: cmd[2] = 0x100 adds
        // 1 << 24.
        uint32_t arg = cmd[1] << 24 | cmd[2] << 16 | cmd[3] << 8 | cmd[4];
        bool in_image = arg >= offset;
        // Computed in 64 bits because a large sector number times 512 overflows 32. Below offset
        // the subtraction wraps, so pos may be used only when in_image holds.
        uint64_t pos = (uint64_t{arg} - offset) * 512;
        // Every command gets this zero, and an unknown one gets nothing more and stays in Command.
        response = {0};
        writes_since_response = 0;
        if (cmd[0] == 0x51) {
          state = Reading;
          response.push_back(0xFE);
          SectorBytes s = in_image ? sector(pos) : SectorBytes{};
          for (int i = 0; i < 128; i++) {
            response.push_back(uint32_t{s[4 * i]} | uint32_t{s[4 * i + 1]} << 8 |
                               uint32_t{s[4 * i + 2]} << 16 | uint32_t{s[4 * i + 3]} << 24);
          }
        } else if (cmd[0] == 0x58) {
          state = Waiting;
          target_in_image = in_image;
          target = pos;
        }
        break;
      }
      case Reading:
        // A read response has 130 entries: the zero, the token and 128 data words. The 131st write
        // ends it, and words written until then are not taken as commands.
        if (writes_since_response == response.size() + 1) {
          state = Command;
          response.clear();
        }
        break;
      case Waiting:
        if (v == 0xFE) {
          state = Receiving;
          data_len = 0;
        }
        break;
      case Receiving:
        if (data_len < 128) {
          data[data_len] = v;
          // The sector counts as written at its 128th word, before the two check values arrive. A
          // target below offset is received in the same way but stored nowhere.
          if (++data_len == 128 && target_in_image) {
            SectorBytes s;
            for (int i = 0; i < 128; i++) {
              for (int b = 0; b < 4; b++) s[4 * i + b] = static_cast<uint8_t>(data[i] >> (8 * b));
            }
            written[target] = s;
          }
        } else {
          data_len++;
        }
        if (data_len == 130) {
          response = {5};
          writes_since_response = 0;
          state = Command;
        }
        break;
    }
  }
};

// The image at path holds the model's sectors.
void check_image(const Model &m, const std::string &path) {
  struct stat st;
  fuzz_check(stat(path.c_str(), &st) == 0, "image is gone");
  uint64_t want_size = m.original.size();
  // A write past the end extends the file to the end of that sector, while one inside leaves the
  // size alone. For 700 bytes, writing position 512 gives 1024, but writing position 0 keeps 700.
  if (!m.written.empty()) want_size = std::max(want_size, m.written.rbegin()->first + 512);
  fuzz_check(static_cast<uint64_t>(st.st_size) == want_size, "image size");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fuzz_check(fd >= 0, "image unreadable");
  auto check_sector = [&](uint64_t pos) {
    // Starts as zeros so that a short read at the end of the file matches the model's padding.
    SectorBytes got{};
    ssize_t n = pread(fd, got.data(), got.size(), static_cast<off_t>(pos));
    fuzz_check(n >= 0, "image read");
    SectorBytes want = m.sector(pos);
    fuzz_check(memcmp(got.data(), want.data(), 512) == 0,
               "a byte of the image changed that no completed write named");
  };
  for (uint64_t pos = 0; pos < m.original.size(); pos += 512) check_sector(pos);
  for (const auto &w : m.written) check_sector(w.first);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  image_path = scratch_dir("fuzz-disk") + "/card.img";
  return 0;
}

// Input: flags (bit 0: partition image, bit 1: an overlay card), sector
// count, tail bytes, content seed; then operations: 0 write a word, 1 read,
// 2 write a byte, 3 a whole command (with data block for writes). An overlay
// card answers as the model says and leaves the file as it was; the image it
// saves holds the model's sectors.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  uint8_t flags = in.u8();
  size_t image_size = (in.u8() % 16) * 512 + in.u16() % 512;
  // Setting the low bit keeps the seed from being zero, a value the shifts below would never
  // leave.
  uint32_t seed = in.u32() | 1;

  Model m;
  m.original.resize(image_size);
  for (uint8_t &b : m.original) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<uint8_t>(seed);
  }
  if ((flags & 1) && image_size >= 4) {
    for (int i = 0; i < 4; i++) m.original[i] = static_cast<uint8_t>(DISK_PARTITION_MAGIC >> (8 * i));
  }
  if (image_size >= 4) {
    // Taken from the bytes themselves and not from the flag, since generated content could also
    // begin with the magic number.
    uint32_t first = 0;
    for (int i = 0; i < 4; i++) first |= uint32_t{m.original[i]} << (8 * i);
    m.offset = first == DISK_PARTITION_MAGIC ? DISK_PARTITION_OFFSET : 0;
  }
  write_file(image_path, m.original);

  std::string error;
  const bool overlay = (flags & 2) != 0;
  std::unique_ptr<Disk> disk =
      disk_new(image_path.c_str(), &error, overlay ? DiskWrites::OVERLAY : DiskWrites::IMAGE);
  fuzz_check(disk != nullptr, error.c_str());
  // Feeds card and model the same word and compares their answers at once, so a mismatch shows up
  // at the word that caused it.
  auto put = [&](uint32_t v) {
    disk->write_data(v);
    m.write(v);
    fuzz_check(disk->read_data() == m.read(), "response value");
    // Every state the card gets into is one its own check takes back.
    fuzz_check(disk->set_protocol(disk->get_protocol(), &error), error.c_str());
  };
  while (!in.empty()) {
    switch (in.u8() % 4) {
      case 0:
        put(in.u32());
        break;
      case 1:
        fuzz_check(disk->read_data() == m.read(), "read without a write");
        break;
      case 2:
        put(in.u8());
        break;
      case 3: {
        uint8_t kind = in.u8();
        uint32_t code = kind % 3 == 0 ? 0x51 : kind % 3 == 1 ? 0x58 : in.u8();
        // Bit 2 of kind allows any 32-bit sector; otherwise it is one of 256 near the start, moved
        // up by the partition offset if bit 3 is set.
        uint32_t sector = kind & 4 ? in.u32() : (kind & 8 ? DISK_PARTITION_OFFSET : 0) + in.u8();
        put(code);
        for (int shift = 24; shift >= 0; shift -= 8) put(sector >> shift & 0xFF);
        put(0x95);
        // Bit 4 leaves out the rest of the transfer, so the operations that follow meet the card
        // in the middle of it.
        if (code == 0x58 && !(kind & 16)) {
          put(0xFF);
          put(0xFE);
          uint32_t fill = in.u32();
          // Multiplying by i + 1 makes the words differ for most fills, which exposes data stored
          // in the wrong place.
          for (uint32_t i = 0; i < 128; i++) put(fill * (i + 1));
          put(0xFF);
          put(0xFF);
        } else if (code == 0x51 && !(kind & 16)) {
          // Steps through all 130 response entries, plus the one write that returns the card to
          // Command.
          for (int i = 0; i < 131; i++) put(0xFF);
        }
        break;
      }
    }
  }
  if (overlay) {
    // With no written sectors, this model demands the original size and bytes, whatever the guest
    // wrote to the overlay.
    Model untouched;
    untouched.original = m.original;
    check_image(untouched, image_path);
    const std::string saved = image_path + ".saved";
    fuzz_check(disk->save_image(saved, &error), error.c_str());
    check_image(m, saved);
    // Destroying the card must not carry the overlay into the file, hence the second check.
    disk.reset();
    check_image(untouched, image_path);
    return 0;
  }
  // Completed writes must already show in the file while the card is open, and closing it must
  // change nothing.
  check_image(m, image_path);
  disk.reset();
  check_image(m, image_path);
  return 0;
}
