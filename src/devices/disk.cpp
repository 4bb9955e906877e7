#include "disk.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "host-output.h"

// A host that can't seek to data (the web build) reads every chunk: the seek
// fails, and the loop reads on from where it stood.
#ifndef SEEK_DATA
#define SEEK_DATA (-1)
#endif

namespace {

constexpr uint32_t CMD_READ_BLOCK = 0x51;
constexpr uint32_t CMD_WRITE_BLOCK = 0x58;
constexpr uint32_t START_TOKEN = 0xFE;
constexpr uint32_t DATA_ACCEPTED = 0x05;
constexpr int SECTOR_WORDS = 128;
constexpr int SECTOR_BYTES = 512;

using Sector = std::span<uint32_t, SECTOR_WORDS>;

off_t sector_position(uint64_t secnum) {
  // At most 2^32 - 1 sectors of 512 bytes: the position fits off_t with room to spare.
  return static_cast<off_t>(secnum * SECTOR_BYTES);
}

// Bytes past the end of the image, or of a sector that isn't in it, read as
// zero. Returns 0, or the errno of a read that failed.
int read_sector(FILE *f, uint64_t secnum, Sector buf) {
  uint8_t bytes[SECTOR_BYTES] = {};
  if (f != nullptr) {
    size_t got = 0;
    while (got < SECTOR_BYTES) {
      ssize_t n = pread(fileno(f), bytes + got, SECTOR_BYTES - got, sector_position(secnum) + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
  }
  for (int i = 0; i < SECTOR_WORDS; i++) {
    buf[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
             uint32_t{bytes[4 * i + 3]} << 24;
  }
  return 0;
}

// Returns 0 once the whole sector is in the file (beyond its end it grows),
// or the errno of a write that failed; a failed write may leave part of it.
int write_sector(FILE *f, uint64_t secnum, std::span<const uint32_t, SECTOR_WORDS> buf) {
  if (f == nullptr) {
    return 0;
  }
  uint8_t bytes[SECTOR_BYTES];
  for (int i = 0; i < SECTOR_WORDS; i++) {
    bytes[4 * i] = static_cast<uint8_t>(buf[i]);
    bytes[4 * i + 1] = static_cast<uint8_t>(buf[i] >> 8);
    bytes[4 * i + 2] = static_cast<uint8_t>(buf[i] >> 16);
    bytes[4 * i + 3] = static_cast<uint8_t>(buf[i] >> 24);
  }
  // Straight to the file, not through the stream's buffer: the guest is told
  // the sector is written once this returns, and it must survive the emulator being killed.
  size_t put = 0;
  while (put < SECTOR_BYTES) {
    ssize_t n = pwrite(fileno(f), bytes + put, SECTOR_BYTES - put, sector_position(secnum) + put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    put += static_cast<size_t>(n);
  }
  return 0;
}

std::string open_error(const char *filename, int err) {
  return "Can't open file \"" + printable_name(filename) + "\": " + strerror(err);
}

std::string not_an_image(const char *filename) {
  return "Can't open file \"" + printable_name(filename) +
         "\": not a disk image (a regular file or a block device)";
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
    Sector data = std::span(p_.tx_buf).subspan<2, SECTOR_WORDS>();
    int err = secnum && read_overlay(*secnum, data)
                  ? 0
                  : read_sector(secnum ? file_ : nullptr, secnum.value_or(0), data);
    p_.tx_cnt = 2 + SECTOR_WORDS;
    if (err != 0) hold_read(*secnum, err);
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

void Disk::accept_write() {
  p_.tx_buf[0] = DATA_ACCEPTED;
  p_.tx_cnt = 1;
  p_.tx_idx = -1;
  p_.rx_idx = 0;
  p_.state = diskCommand;
  p_.write_sector.reset();
}

// The guest must not be told of a sector that is not in the image, nor be
// given one that could not be read: it waits at this access until retry().
void Disk::hold_write(int err) {
  p_.unwritten = true;
  error_ = err;
  request_stop();
}

void Disk::hold_read(uint64_t secnum, int err) {
  p_.unread_sector = secnum;
  p_.tx_cnt = 0;
  error_ = err;
  request_stop();
}

std::optional<DiskFailure> Disk::failure() const {
  if (p_.unwritten) return DiskFailure{true, *p_.write_sector, error_};
  if (p_.unread_sector) return DiskFailure{false, *p_.unread_sector, error_};
  return std::nullopt;
}

bool Disk::retry() {
  if (p_.unwritten) {
    int err = write_sector(file_, *p_.write_sector, p_.rx_buf);
    if (err != 0) {
      error_ = err;
      return false;
    }
    p_.unwritten = false;
    unsynced_ = true;
    if (p_.rx_idx == SECTOR_WORDS + 2) accept_write();
  } else if (p_.unread_sector) {
    int err = read_sector(file_, *p_.unread_sector, std::span(p_.tx_buf).subspan<2, SECTOR_WORDS>());
    if (err != 0) {
      error_ = err;
      return false;
    }
    p_.unread_sector.reset();
    p_.tx_cnt = 2 + SECTOR_WORDS;
  }
  error_ = 0;
  return true;
}

int Disk::sync() {
  if (!unsynced_) return 0;
  if (fdatasync(fileno(file_)) != 0) return errno;
  unsynced_ = false;
  return 0;
}

bool Disk::get_sector(uint64_t sector, std::array<uint32_t, SECTOR_WORDS> *words) {
  if (file_ == nullptr) return false;
  if (read_overlay(sector, *words)) return true;
  return read_sector(file_, sector, *words) == 0;
}

bool Disk::put_sector(uint64_t sector, const std::array<uint32_t, SECTOR_WORDS> &words) {
  if (file_ == nullptr) return false;
  if (overlay_) {
    write_overlay(sector, words);
    return true;
  }
  if (write_sector(file_, sector, words) != 0) return false;
  unsynced_ = true;
  return true;
}

bool Disk::read_overlay(uint64_t secnum, std::span<uint32_t, SECTOR_WORDS> buf) const {
  if (!overlay_) return false;
  auto it = overlay_->find(secnum);
  if (it == overlay_->end()) return false;
  std::copy(it->second.begin(), it->second.end(), buf.begin());
  return true;
}

void Disk::write_overlay(uint64_t secnum, const std::array<uint32_t, SECTOR_WORDS> &buf) {
  auto it = overlay_->find(secnum);
  if (it != overlay_->end()) {
    it->second = buf;
    return;
  }
  // A full overlay loses the write, as a full card would.
  if (overlay_->size() >= DISK_OVERLAY_MAX_SECTORS) {
    overlay_lost_++;
    return;
  }
  try {
    overlay_->emplace(secnum, buf);
  } catch (const std::bad_alloc &) {
    overlay_lost_++;
  }
}

int Disk::write_image(int out) const {
  // 0, or why the bytes did not all reach the file.
  auto put = [&](const void *data, size_t len, uint64_t pos) {
    ssize_t done = pwrite(out, data, len, static_cast<off_t>(pos));
    return done == static_cast<ssize_t>(len) ? 0 : done < 0 ? errno : ENOSPC;
  };
  uint64_t size = 0;
  if (file_ != nullptr) {
    int in = fileno(file_);
    off_t end = lseek(in, 0, SEEK_END);
    if (end < 0) return errno;
    size = static_cast<uint64_t>(end);
    // The image's holes stay holes, and so do runs of zeros.
    std::vector<char> chunk(1 << 16);
    for (uint64_t pos = 0; pos < size;) {
      off_t data = lseek(in, static_cast<off_t>(pos), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
      if (data >= 0) pos = static_cast<uint64_t>(data);
      if (pos >= size) break;
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - pos));
      ssize_t got = pread(in, chunk.data(), want, static_cast<off_t>(pos));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      size_t n = static_cast<size_t>(got);
      bool zeros = std::all_of(chunk.begin(), chunk.begin() + got, [](char c) { return c == 0; });
      int err = zeros ? 0 : put(chunk.data(), n, pos);
      if (err != 0) return err;
      pos += n;
    }
  }
  if (overlay_) {
    for (const auto &[secnum, words] : *overlay_) {
      uint8_t bytes[SECTOR_BYTES];
      for (int i = 0; i < SECTOR_WORDS; i++) {
        for (int b = 0; b < 4; b++) bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
      }
      int err = put(bytes, sizeof bytes, secnum * SECTOR_BYTES);
      if (err != 0) return err;
      size = std::max(size, (secnum + 1) * SECTOR_BYTES);
    }
  }
  return ftruncate(out, static_cast<off_t>(size)) != 0 ? errno : 0;
}

bool Disk::save_image(const std::string &path, std::string *error) const {
  std::vector<char> temp(path.begin(), path.end());
  for (char c : std::string(".XXXXXX")) temp.push_back(c);
  temp.push_back('\0');
  int out = mkstemp(temp.data());
  if (out < 0) {
    set_error(error, "can't write " + path + ": " + strerror(errno));
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  int err = write_image(out);
  if (err == 0 && fchmod(out, 0666 & ~mask) != 0) err = errno;
  if (close(out) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.data(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.data());
    set_error(error, "can't write " + path + ": " + strerror(err));
    return false;
  }
  return true;
}

bool Disk::is_image(const struct stat &st) const {
  return file_ != nullptr && st.st_dev == dev_ && st.st_ino == ino_;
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
  // A card that has not got its sector yet answers nothing and takes nothing.
  if (p.unread_sector) {
    return;
  }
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
          if (p.write_sector && disk->observer_) disk->observer_(*p.write_sector);
          if (p.write_sector && disk->overlay_) {
            disk->write_overlay(*p.write_sector, p.rx_buf);
          } else if (p.write_sector) {
            int err = write_sector(disk->file_, *p.write_sector, p.rx_buf);
            if (err != 0) {
              disk->hold_write(err);
            } else {
              disk->unsynced_ = true;
            }
          }
        }
      } else if (p.rx_idx < SECTOR_WORDS + 2) {
        p.rx_idx++;  // the two check values after the data
      }
      if (p.rx_idx == SECTOR_WORDS + 2 && !p.unwritten) disk->accept_write();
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
  if (q.unread_sector) {
    // A held read is right after its command, with nothing queued or taken since.
    if (q.state != diskRead || q.tx_cnt != 0 || q.tx_idx != -1 || q.rx_idx != 0 || q.unwritten ||
        q.write_sector) {
      return refuse("a held read outside a read command");
    }
    if (file_ == nullptr || *q.unread_sector > uint64_t{UINT32_MAX} - offset_) {
      return refuse("read sector outside the image");
    }
    p_ = q;
    error_ = 0;
    return true;
  }
  if (q.unwritten && (q.state != diskWriting || q.rx_idx < SECTOR_WORDS || !q.write_sector)) {
    return refuse("a held write outside a block's data");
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
  // A held write keeps its two check values until it is through.
  int rx_max = q.state == diskCommand ? 5 : q.state == diskWriting ? SECTOR_WORDS + (q.unwritten ? 2 : 1) : 0;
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
  error_ = 0;
  return true;
}

std::unique_ptr<Disk> disk_new(const char *filename, std::string *error, DiskWrites writes) {
  const bool overlay = writes == DiskWrites::OVERLAY;
  FILE *file = nullptr;
  struct stat st = {};
  if (filename != nullptr) {
    // Devices and FIFOs are not opened at all: opening some has effects of its own.
    if (stat(filename, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode)) {
      set_error(error, not_an_image(filename));
      return nullptr;
    }
    file = fopen(filename, overlay ? "rb" : "rb+");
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
    if (fstat(fd, &st) != 0) {
      return fail(open_error(filename, errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      return fail(not_an_image(filename));
    }
    // Two emulators writing one image would corrupt its file system; where the
    // file system has no locks, go on without one. Overlay cards only read it.
    if (flock(fd, (overlay ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return fail("Can't lock file \"" + printable_name(filename) + "\": in use by another process");
    }
  }
  uint32_t offset = 0;
  bool bootable = true;
  if (file != nullptr) {
    std::array<uint32_t, SECTOR_WORDS> first, boot;
    read_sector(file, 0, first);
    offset = first[0] == DISK_PARTITION_MAGIC ? DISK_PARTITION_OFFSET : 0;
    // A whole card's boot sector past the end of the image, or unreadable, counts as empty.
    if (offset == 0) {
      bootable = read_sector(file, DISK_BOOT_SECTOR, boot) == 0 &&
                 std::any_of(boot.begin(), boot.end(), [](uint32_t w) { return w != 0; });
    }
  }
  std::unique_ptr<Disk> disk(new (std::nothrow) Disk(file, offset, overlay && file != nullptr));
  if (disk == nullptr) {
    if (file != nullptr) fclose(file);
    set_error(error, "Out of memory for the SD card");
    return disk;
  }
  if (filename != nullptr) disk->name_ = filename;
  disk->dev_ = st.st_dev;
  disk->ino_ = st.st_ino;
  disk->bootable_ = bootable;
  return disk;
}
