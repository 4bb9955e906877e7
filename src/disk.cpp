#include "disk.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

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

void disk_run_command(Disk *disk) {
  uint32_t cmd = disk->rx_buf[0];
  uint32_t arg = disk->rx_buf[1] << 24 | disk->rx_buf[2] << 16 | disk->rx_buf[3] << 8 | disk->rx_buf[4];
  // On a partition image the card sectors below its first one are nowhere.
  bool in_image = disk->file != nullptr && arg >= disk->offset;
  uint64_t secnum = uint64_t{arg} - disk->offset;
  disk->tx_buf[0] = 0;
  disk->tx_cnt = 1;
  if (cmd == CMD_READ_BLOCK) {
    disk->state = diskRead;
    disk->tx_buf[1] = START_TOKEN;
    if (in_image) {
      seek_sector(disk->file, secnum);
    }
    read_sector(in_image ? disk->file : nullptr, std::span(disk->tx_buf).subspan<2, SECTOR_WORDS>());
    disk->tx_cnt = 2 + SECTOR_WORDS;
  } else if (cmd == CMD_WRITE_BLOCK) {
    disk->state = diskWrite;
    disk->write_in_image = in_image;
    if (in_image) {
      seek_sector(disk->file, secnum);
    }
  }
  disk->rx_idx = 0;
  disk->tx_idx = -1;
}

[[noreturn]] void open_failed(const char *filename, int err) {
  fprintf(stderr, "Can't open file \"%s\": %s\n", filename, strerror(err));
  exit(1);
}

}  // namespace

uint32_t Disk::read_data() { return disk_read(this); }
void Disk::write_data(uint32_t value) { disk_write(this, value); }

uint32_t disk_read(const Disk *disk) {
  if (disk->tx_idx >= 0 && disk->tx_idx < disk->tx_cnt) {
    return disk->tx_buf[disk->tx_idx];
  }
  return 0xFF;
}

void disk_write(Disk *disk, uint32_t value) {
  // Past the end of the queue every read gives 0xFF, so counting on is pointless.
  if (disk->tx_idx < disk->tx_cnt) {
    disk->tx_idx++;
  }
  switch (disk->state) {
    case diskCommand:
      // Idle clocking between commands.
      if ((value & 0xFF) == 0xFF && disk->rx_idx == 0) {
        return;
      }
      disk->rx_buf[disk->rx_idx++] = value;
      if (disk->rx_idx == 6) {
        disk_run_command(disk);
      }
      break;
    case diskRead:
      if (disk->tx_idx == disk->tx_cnt) {
        disk->state = diskCommand;
        disk->tx_cnt = 0;
        disk->tx_idx = 0;
      }
      break;
    case diskWrite:
      if (value == START_TOKEN) {
        disk->state = diskWriting;
      }
      break;
    case diskWriting:
      if (disk->rx_idx < SECTOR_WORDS) {
        disk->rx_buf[disk->rx_idx++] = value;
        if (disk->rx_idx == SECTOR_WORDS) {
          write_sector(disk->write_in_image ? disk->file : nullptr, disk->rx_buf);
        }
      } else {
        disk->rx_idx++;  // the two check values after the data
      }
      if (disk->rx_idx == SECTOR_WORDS + 2) {
        disk->tx_buf[0] = DATA_ACCEPTED;
        disk->tx_cnt = 1;
        disk->tx_idx = -1;
        disk->rx_idx = 0;
        disk->state = diskCommand;
      }
      break;
  }
}

RISC_SPI *disk_new(const char *filename) {
  FILE *file = nullptr;
  if (filename != nullptr) {
    file = fopen(filename, "rb+");
    if (file == nullptr) {
      open_failed(filename, errno);
    }
    int fd = fileno(file);
    // Reading a FIFO or a terminal would stall the machine; a card needs seekable storage.
    struct stat st;
    if (fstat(fd, &st) != 0) {
      open_failed(filename, errno);
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      open_failed(filename, ESPIPE);
    }
    // Two emulators writing one image would corrupt its file system; where the
    // file system has no locks, go on without one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      fprintf(stderr, "Can't lock file \"%s\": in use by another process\n", filename);
      exit(1);
    }
  }
  Disk *disk = new (std::nothrow) Disk;
  if (disk == nullptr) {
    fprintf(stderr, "Out of memory for the SD card\n");
    exit(1);
  }
  disk->file = file;
  if (file != nullptr) {
    seek_sector(file, 0);
    read_sector(file, std::span(disk->tx_buf).first<SECTOR_WORDS>());
    disk->offset = disk->tx_buf[0] == DISK_PARTITION_MAGIC ? DISK_PARTITION_OFFSET : 0;
  }
  return disk;
}
