#include "disk.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace {

constexpr uint32_t CMD_READ_BLOCK = 0x51;
constexpr uint32_t CMD_WRITE_BLOCK = 0x58;
constexpr uint32_t START_TOKEN = 0xFE;
constexpr uint32_t DATA_ACCEPTED = 0x05;
constexpr int SECTOR_WORDS = 128;
constexpr int SECTOR_BYTES = 512;

using Sector = std::span<uint32_t, SECTOR_WORDS>;

void seek_sector(FILE *f, uint64_t secnum) {
  // At most 2^32 - 1 sectors of 512 bytes: the position fits off_t with room to spare.
  fseeko(f, static_cast<off_t>(secnum * SECTOR_BYTES), SEEK_SET);
}

// Bytes past the end of the image, or of a sector that isn't in it, read as zero.
void read_sector(FILE *f, Sector buf) {
  uint8_t bytes[SECTOR_BYTES] = {};
  if (f != nullptr) {
    size_t got = fread(bytes, 1, SECTOR_BYTES, f);
    (void)got;
    clearerr(f);
  }
  for (int i = 0; i < SECTOR_WORDS; i++) {
    buf[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
             uint32_t{bytes[4 * i + 3]} << 24;
  }
}

void write_sector(FILE *f, std::span<const uint32_t, SECTOR_WORDS> buf) {
  if (f == nullptr) {
    return;
  }
  uint8_t bytes[SECTOR_BYTES];
  for (int i = 0; i < SECTOR_WORDS; i++) {
    bytes[4 * i] = static_cast<uint8_t>(buf[i]);
    bytes[4 * i + 1] = static_cast<uint8_t>(buf[i] >> 8);
    bytes[4 * i + 2] = static_cast<uint8_t>(buf[i] >> 16);
    bytes[4 * i + 3] = static_cast<uint8_t>(buf[i] >> 24);
  }
  size_t put = fwrite(bytes, 1, SECTOR_BYTES, f);
  (void)put;
  // The guest is told the sector is written once this returns: it must
  // survive the emulator being killed.
  fflush(f);
  clearerr(f);
}

std::string open_error(const char *filename, int err) {
  return std::string("Can't open file \"") + filename + "\": " + strerror(err);
}

void set_error(std::string *error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

Disk::~Disk() {
  if (file_ != nullptr) fclose(file_);
}

void Disk::run_command() {
  uint32_t cmd = p_.rx_buf[0];
  uint32_t arg = p_.rx_buf[1] << 24 | p_.rx_buf[2] << 16 | p_.rx_buf[3] << 8 | p_.rx_buf[4];
  // On a partition image the card sectors below its first one are nowhere.
  std::optional<uint64_t> secnum;
  if (file_ != nullptr && arg >= offset_) secnum = uint64_t{arg} - offset_;
  p_.tx_buf[0] = 0;
  p_.tx_cnt = 1;
  if (cmd == CMD_READ_BLOCK) {
    p_.state = diskRead;
    p_.tx_buf[1] = START_TOKEN;
    if (secnum) seek_sector(file_, *secnum);
    read_sector(secnum ? file_ : nullptr, std::span(p_.tx_buf).subspan<2, SECTOR_WORDS>());
    p_.tx_cnt = 2 + SECTOR_WORDS;
  } else if (cmd == CMD_WRITE_BLOCK) {
    p_.state = diskWrite;
    p_.write_sector = secnum;
  }
  p_.rx_idx = 0;
  p_.tx_idx = -1;
}

int Disk::image_fd() {
  if (file_ == nullptr) return -1;
  fflush(file_);
  return fileno(file_);
}

uint32_t Disk::read_data() { return disk_read(this); }
void Disk::write_data(uint32_t value) { disk_write(this, value); }

uint32_t disk_read(const Disk *disk) {
  const DiskProtocol &p = disk->p_;
  if (p.tx_idx >= 0 && p.tx_idx < p.tx_cnt) {
    return p.tx_buf[p.tx_idx];
  }
  return 0xFF;
}

void disk_write(Disk *disk, uint32_t value) {
  DiskProtocol &p = disk->p_;
  // Past the end of the queue every read gives 0xFF, so counting on is pointless.
  if (p.tx_idx < p.tx_cnt) {
    p.tx_idx++;
  }
  switch (p.state) {
    case diskCommand:
      // Idle clocking between commands.
      if ((value & 0xFF) == 0xFF && p.rx_idx == 0) {
        return;
      }
      p.rx_buf[p.rx_idx++] = value;
      if (p.rx_idx == 6) {
        disk->run_command();
      }
      break;
    case diskRead:
      if (p.tx_idx == p.tx_cnt) {
        p.state = diskCommand;
        p.tx_cnt = 0;
        p.tx_idx = 0;
      }
      break;
    case diskWrite:
      if (value == START_TOKEN) {
        p.state = diskWriting;
      }
      break;
    case diskWriting:
      if (p.rx_idx < SECTOR_WORDS) {
        p.rx_buf[p.rx_idx++] = value;
        if (p.rx_idx == SECTOR_WORDS) {
          // The command's argument decides the place, whatever the file position is by now.
          if (p.write_sector) {
            seek_sector(disk->file_, *p.write_sector);
            write_sector(disk->file_, p.rx_buf);
          }
        }
      } else {
        p.rx_idx++;  // the two check values after the data
      }
      if (p.rx_idx == SECTOR_WORDS + 2) {
        p.tx_buf[0] = DATA_ACCEPTED;
        p.tx_cnt = 1;
        p.tx_idx = -1;
        p.rx_idx = 0;
        p.state = diskCommand;
        p.write_sector.reset();
      }
      break;
  }
}

bool Disk::set_protocol(const DiskProtocol &q, std::string *error) {
  auto refuse = [&](const char *why) {
    set_error(error, std::string("SD card state refused: ") + why);
    return false;
  };
  if (q.state != diskCommand && q.state != diskRead && q.state != diskWrite && q.state != diskWriting) {
    return refuse("unknown state");
  }
  // A read's response is the status, the token and a sector; every other one is a single value,
  // none once a read has been clocked out.
  int tx_len = q.state == diskRead ? 2 + SECTOR_WORDS : 1;
  if (q.tx_cnt != tx_len && !(q.state == diskCommand && q.tx_cnt == 0)) {
    return refuse("response length does not fit the state");
  }
  if (q.tx_idx < -1 || q.tx_idx > q.tx_cnt || (q.state == diskRead && q.tx_idx == q.tx_cnt)) {
    return refuse("response index out of range");
  }
  if (q.tx_cnt == 0 && q.tx_idx != 0) {
    return refuse("response index out of range");
  }
  if (q.state == diskRead && (q.tx_buf[0] != 0 || q.tx_buf[1] != START_TOKEN)) {
    return refuse("a read's response does not start with status and token");
  }
  if (q.tx_cnt == 1 && q.tx_buf[0] != 0 && !(q.state == diskCommand && q.tx_buf[0] == DATA_ACCEPTED)) {
    return refuse("response value the card never sends");
  }
  int rx_max = q.state == diskCommand ? 5 : q.state == diskWriting ? SECTOR_WORDS + 1 : 0;
  if (q.rx_idx < 0 || q.rx_idx > rx_max) {
    return refuse("receive index out of range");
  }
  // Right after a command or a data response nothing has been received yet.
  if (q.tx_idx == -1 && (q.state == diskWriting || (q.state == diskCommand && q.rx_idx != 0))) {
    return refuse("receive index out of range");
  }
  if (q.state == diskCommand && q.rx_idx > 0 && (q.rx_buf[0] & 0xFF) == 0xFF) {
    return refuse("a command that starts with idle clocking");
  }
  if (q.write_sector) {
    if (q.state != diskWrite && q.state != diskWriting) {
      return refuse("a write sector outside a write");
    }
    if (file_ == nullptr || *q.write_sector > uint64_t{UINT32_MAX} - offset_) {
      return refuse("write sector outside the image");
    }
  } else if ((q.state == diskWrite || q.state == diskWriting) && file_ != nullptr && offset_ == 0) {
    // Every card sector of a whole-card image is in it.
    return refuse("a write that lands nowhere on a whole-card image");
  }
  p_ = q;
  return true;
}

std::unique_ptr<Disk> disk_new(const char *filename, std::string *error) {
  FILE *file = nullptr;
  if (filename != nullptr) {
    file = fopen(filename, "rb+");
    if (file == nullptr) {
      set_error(error, open_error(filename, errno));
      return nullptr;
    }
    auto fail = [&](std::string text) {
      fclose(file);
      set_error(error, std::move(text));
      return nullptr;
    };
    int fd = fileno(file);
    // Reading a FIFO or a terminal would stall the machine; a card needs seekable storage.
    struct stat st;
    if (fstat(fd, &st) != 0) {
      return fail(open_error(filename, errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      return fail(open_error(filename, ESPIPE));
    }
    // Two emulators writing one image would corrupt its file system; where the
    // file system has no locks, go on without one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return fail(std::string("Can't lock file \"") + filename + "\": in use by another process");
    }
  }
  uint32_t offset = 0;
  if (file != nullptr) {
    std::array<uint32_t, SECTOR_WORDS> first;
    seek_sector(file, 0);
    read_sector(file, first);
    offset = first[0] == DISK_PARTITION_MAGIC ? DISK_PARTITION_OFFSET : 0;
  }
  std::unique_ptr<Disk> disk(new (std::nothrow) Disk(file, offset));
  if (disk == nullptr) {
    if (file != nullptr) fclose(file);
    set_error(error, "Out of memory for the SD card");
  }
  return disk;
}
