// SD card on the SPI bus, backed by a disk image file.
//
//     std::string error;
//     std::unique_ptr<Disk> card = disk_new("disk.img", &error);
//     if (!card) { fprintf(stderr, "%s\n", error.c_str()); exit(1); }
//     risc_set_spi(risc, 1, card.get());   // guest SPI data accesses reach the card
//
// The card speaks the SPI mode of an SD card in block addressing: single
// block reads (command byte 0x51) and writes (0x58); every other command is
// answered with status 0. A sector is 128 little-endian words, 512 bytes.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "risc-io.h"

// How many sectors an overlay holds: 1 GiB of the guest's writes.
inline constexpr uint64_t DISK_OVERLAY_MAX_SECTORS = uint64_t{1} << 21;

// Where the guest's writes go.
enum class DiskWrites : uint8_t {
  IMAGE,    // into the image file, opened read-write and locked against every other user
  OVERLAY,  // into memory: the image is opened read-only with a shared lock and never changes
};

// First word of a partition image, whose sector 0 is card sector 0x80002.
inline constexpr uint32_t DISK_PARTITION_MAGIC = 0x9B1EA38D;
inline constexpr uint32_t DISK_PARTITION_OFFSET = 0x80002;
// Card sector of the boot area, where the boot ROM looks for a system.
inline constexpr uint32_t DISK_BOOT_SECTOR = 0x80004;

enum DiskState : int { diskCommand = 0, diskRead = 1, diskWrite = 2, diskWriting = 3 };

// Everything the card remembers between two SPI accesses.
struct DiskProtocol {
  DiskState state = diskCommand;
  std::array<uint32_t, 128> rx_buf{};  // the command values, or the data words of a write
  int32_t rx_idx = 0;                  // in diskWriting it also counts the two check values
  std::array<uint32_t, 130> tx_buf{};  // status, data token, 128 data words
  int32_t tx_cnt = 0;
  int32_t tx_idx = 0;  // -1 right after a command; never passes tx_cnt
  // The image sector of the write in progress (diskWrite, diskWriting); none
  // when its card sector is not in the image, and outside a write.
  std::optional<uint64_t> write_sector;
  // A transfer the image refused, held until it goes through: the data of a
  // write that is not in the image yet (diskWriting, rx_idx 128 to 130, no
  // data response until it is), or the image sector of a read whose response
  // is not queued yet (diskRead, nothing queued, nothing taken).
  bool unwritten = false;
  std::optional<uint64_t> unread_sector;

  bool operator==(const DiskProtocol &) const = default;
};

// A sector the image refused to take or give.
struct DiskFailure {
  bool write;
  uint64_t sector;  // image sector
  int error;        // errno of the last try; 0 when not tried since a set_protocol
};

class Disk final : public RISC_SPI {
 public:
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;
  ~Disk() override;  // closes the image, which releases its lock

  uint32_t read_data() override;             // disk_read
  void write_data(uint32_t value) override;  // disk_write

  DiskProtocol get_protocol() const { return p_; }
  // Takes a state this card could be in: every state, index and count
  // consistent, and a pending write's sector inside this card's image.
  // Otherwise false with *error, the card unchanged.
  bool set_protocol(const DiskProtocol &protocol, std::string *error);

  bool has_image() const { return file_ != nullptr; }
  // The image's descriptor once every written sector has reached it, for
  // reading the image as it stands (with pread); -1 for a blank card.
  int image_fd();
  uint32_t offset() const { return offset_; }  // card sector of image sector 0: 0 or DISK_PARTITION_OFFSET
  const std::string &name() const { return name_; }  // the image's file name as given
  bool is_image(const struct stat &st) const;        // the same file (device and inode) as the image
  // A partition image, or a whole card with something in its boot sector.
  bool bootable() const { return bootable_; }

  // When a write or read of the image fails, the card asks the run to stop
  // after that access and holds the transfer: the guest gets no data response
  // (or no data) until retry() gets it through. The host must not run the
  // guest meanwhile, but nothing is lost if it does: the card just answers 0xFF.
  std::optional<DiskFailure> failure() const;
  bool retry();  // true once nothing is held

  // The sectors written since the last sync reach the storage (fdatasync);
  // 0, or the errno of a sync that failed.
  bool unsynced() const { return unsynced_; }
  int sync();

  // Called with an image sector's number just before the guest's data
  // replaces it, for a host that keeps what it held (to undo the write).
  void set_write_observer(std::function<void(uint64_t sector)> observer) { observer_ = std::move(observer); }
  // An image sector as the guest would read it now, and one put back in its
  // place, overlay or image (written sectors reach the image as the guest's
  // do); false when the image can't give or take it.
  bool get_sector(uint64_t sector, std::array<uint32_t, 128> *words);
  bool put_sector(uint64_t sector, const std::array<uint32_t, 128> &words);

  // With an overlay: the image sectors the guest has written, and the writes of
  // further sectors lost once DISK_OVERLAY_MAX_SECTORS were held.
  bool is_overlay() const { return overlay_.has_value(); }
  size_t overlay_sectors() const { return overlay_ ? overlay_->size() : 0; }
  uint64_t overlay_lost() const { return overlay_lost_; }
  // Writes the image as the guest sees it, the file with the overlay's sectors
  // in their places, to path: a new file that replaces path once it is whole.
  // False with *error = "can't write PATH: REASON" (path is then unchanged).
  bool save_image(const std::string &path, std::string *error) const;
  // The same into a regular file open for writing, truncated to the image's
  // size; 0, or the errno of what failed.
  int write_image(int fd) const;

 private:
  Disk(FILE *file, uint32_t offset, bool overlay) : file_(file), offset_(offset) {
    if (overlay) overlay_.emplace();
  }
  void run_command();
  bool read_overlay(uint64_t secnum, std::span<uint32_t, 128> buf) const;  // false: not written
  void write_overlay(uint64_t secnum, const std::array<uint32_t, 128> &buf);
  void accept_write();
  void hold_write(int err);
  void hold_read(uint64_t secnum, int err);

  friend std::unique_ptr<Disk> disk_new(const char *filename, std::string *error, DiskWrites writes);
  friend uint32_t disk_read(const Disk *disk);
  friend void disk_write(Disk *disk, uint32_t value);

  FILE *file_;  // none for a blank card; read and written at positions, never through its buffer
  uint32_t offset_;
  DiskProtocol p_;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool bootable_ = true;
  int error_ = 0;  // of the held transfer
  bool unsynced_ = false;
  std::optional<std::unordered_map<uint64_t, std::array<uint32_t, 128>>> overlay_;  // by image sector
  uint64_t overlay_lost_ = 0;
  std::function<void(uint64_t)> observer_;
};

// Opens the image read-write (it must exist) and locks it against a second
// emulator; with no file name, a blank card. With DiskWrites::OVERLAY the
// image is opened read-only and shares its lock with other overlay cards only,
// so it can't be in use by a card that writes it. Returns none when the image
// can't be opened or is in use, with *error (if given) set to
//     Can't open file "NAME": REASON
//     Can't lock file "NAME": in use by another process
std::unique_ptr<Disk> disk_new(const char *filename, std::string *error,
                               DiskWrites writes = DiskWrites::IMAGE);

// The two halves of one SPI exchange: a write shifts a value in and moves
// the response on, a read picks up the value that came back.
uint32_t disk_read(const Disk *disk);
void disk_write(Disk *disk, uint32_t value);
