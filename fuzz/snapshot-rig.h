// The machine the snapshot target and its seeds share: the default layout,
// the SD card on a fixed image, ZURide and a clipboard, all in the current
// directory. A seed saved on it has the image the target's machine has.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clipboard.h"
#include "disk.h"
#include "risc.h"
#include "snapshot-codec.h"
#include "snapshot.h"
#include "zuride.h"

inline constexpr const char *RIG_IMAGE = "disk.img";
inline constexpr const char *RIG_HOST_FILE = "notes.txt";  // what a seed's receiving job reads

// Eight sectors of a fixed pattern, and the host file a receiving job reads.
inline void rig_files() {
  std::string image(8 * 512, '\0');
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + i / 512);
  std::string notes(700, '\0');
  for (size_t i = 0; i < notes.size(); i++) notes[i] = static_cast<char>('a' + i % 26);
  for (auto [name, content] : {std::pair{RIG_IMAGE, image}, std::pair{RIG_HOST_FILE, notes}}) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    ssize_t n = write(fd, content.data(), content.size());
    (void)n;
    close(fd);
  }
}

struct SnapshotRig {
  ZURide zuride;
  MemoryClipboard clipboard;
  std::unique_ptr<Disk> disk;
  RISC *risc = nullptr;

  SnapshotRig() {
    rig_files();
    risc = risc_new();
    disk = disk_new(RIG_IMAGE, nullptr);
    risc_set_spi(risc, 1, disk.get());
    risc_set_serial(risc, &zuride);
    risc_set_clipboard(risc, &clipboard);
  }
  ~SnapshotRig() { risc_free(risc); }
  SnapshotRig(const SnapshotRig &) = delete;
  SnapshotRig &operator=(const SnapshotRig &) = delete;

  SnapshotParts parts() { return {risc, disk.get(), &zuride, SerialKind::ZURIDE, &clipboard}; }
};

// A snapshot and a recording open with the same 24-byte header: the length of
// what follows at byte 12, its CRC-32 at byte 20. An input is tried as it is
// and with those two made right, so that the fuzzer's changes reach the
// sections behind the header.
inline constexpr size_t FILE_HEADER = 24;

inline void reseal(std::string &file) {
  uint64_t len = file.size() - FILE_HEADER;
  for (int i = 0; i < 8; i++) file[12 + i] = static_cast<char>(len >> (8 * i));
  uint32_t crc = codec_crc32(std::string_view(file).substr(FILE_HEADER));
  for (int i = 0; i < 4; i++) file[20 + i] = static_cast<char>(crc >> (8 * i));
}

inline void try_as_is_and_resealed(const uint8_t *data, size_t size, void (*try_file)(const std::string &)) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  try_file(bytes);
  if (bytes.size() >= FILE_HEADER) {
    reseal(bytes);
    try_file(bytes);
  }
}
