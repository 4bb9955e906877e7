// SD card on the SPI bus, backed by a disk image file.
//
//     RISC_SPI *card = disk_new("disk.img");   // exits with a message if it can't be opened
//     risc_set_spi(risc, 1, card);             // guest SPI data accesses reach the card
//
// The card speaks the SPI mode of an SD card in block addressing: single
// block reads (command byte 0x51) and writes (0x58); every other command is
// answered with status 0. A sector is 128 little-endian words, 512 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "risc-io.h"

// First word of a partition image, whose sector 0 is card sector 0x80002.
inline constexpr uint32_t DISK_PARTITION_MAGIC = 0x9B1EA38D;
inline constexpr uint32_t DISK_PARTITION_OFFSET = 0x80002;

enum DiskState : int { diskCommand = 0, diskRead = 1, diskWrite = 2, diskWriting = 3 };

class Disk final : public RISC_SPI {
 public:
  uint32_t read_data() override;             // disk_read
  void write_data(uint32_t value) override;  // disk_write

  DiskState state = diskCommand;
  FILE *file = nullptr;         // none for a blank card
  uint32_t offset = 0;          // card sector of image sector 0: 0 or DISK_PARTITION_OFFSET
  bool write_in_image = false;  // the sector of the pending write lies in the image
  std::array<uint32_t, 128> rx_buf{};
  int rx_idx = 0;
  std::array<uint32_t, 130> tx_buf{};  // status, data token, 128 data words
  int tx_cnt = 0;
  int tx_idx = 0;  // -1 right after a command; never passes tx_cnt
};

// Opens the image read-write (it must exist) and locks it against a second
// emulator; with no file name, a blank card. An image that can't be opened or
// is in use is fatal: a message on standard error and exit 1.
RISC_SPI *disk_new(const char *filename);

// The two halves of one SPI exchange: a write shifts a value in and moves
// the response on, a read picks up the value that came back.
uint32_t disk_read(const Disk *disk);
void disk_write(Disk *disk, uint32_t value);
