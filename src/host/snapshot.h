// Snapshots: the whole machine in one file, resumed later exactly where it
// stood.
//
//     SnapshotParts parts = {risc, disk, &zuride, SerialKind::ZURIDE, clipboard};
//     std::string error, note;
//     if (!snapshot_save(parts, "disk.img.state", &error)) fprintf(stderr, "%s\n", error.c_str());
//     ...
//     if (!snapshot_load(parts, "disk.img.state", SnapshotLoad{}, &error, &note)) {
//       fprintf(stderr, "%s\n", error.c_str());   // the machine and its devices are as they were
//     }
//     if (!note.empty()) printf("%s\n", note.c_str());   // e.g. a ZURide job that could not go on
//
// A snapshot holds the machine's state record, its RAM, the SD card's
// protocol state with the size and SHA-256 of the disk image it ran on, what
// the serial line is (with ZURide's job) and the clipboard's transfer. The
// file, every number little-endian:
//
//     "RISCSNAP", format version (u32), body length (u64), CRC-32 of the body (u32)
//     body: sections, each a four-letter tag, its length (u32) and its bytes:
//       MACH  the state record, field by field                          (required)
//       RAM.  the word count (u32), then the RAM's bytes compressed with zlib  (required)
//       DISK  whether a card is attached; its protocol state; the image's size and SHA-256
//       SERL  the serial line's kind; ZURide's job
//       CLIP  whether a clipboard is attached; its transfer
//       ZWAT  ZURide's two job files as last seen: waiting, the file, how long, left alone
//       RSER  whether a raw serial line is attached; its input and output positions
//       KEYQ  the key sequences a host (the headless runner's script) had queued
//
// The reader takes the sections in any order and skips a tag it does not
// know; a section other than MACH and RAM. that a file lacks leaves its part
// of Snapshot at the default (DISK: no card, SERL: no serial line, CLIP: no
// clipboard). So a new device's state is a new section, and files without
// it, older or not, still load, with no change of the format version:
//   1. a field in Snapshot whose default is what a file without the section means;
//   2. in snapshot.cpp, its write_ and read_ functions (the reader checks what
//      it can without the machine and ends with r.end()) and a row in
//      section_kinds, not required;
//   3. snapshot_capture fills the field and snapshot_restore puts it back
//      (refusing before anything changes, or undone with the others);
//   4. a row in the round trip of tests/unit/snapshot_test.cpp and, for each
//      refusal of its reader, a row in its table of bad files.
// The version changes only when a section's own bytes change meaning.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard.h"
#include "disk.h"
#include "output-file.h"
#include "raw-serial.h"
#include "risc-state.h"
#include "risc.h"
#include "snapshot-codec.h"
#include "zuride.h"

inline constexpr uint32_t SNAPSHOT_VERSION = 1;
// No snapshot file is larger: the largest machine's RAM, even where zlib can't
// shrink it, with room to spare for every other section.
inline constexpr uint64_t SNAPSHOT_MAX_BYTES = 64 << 20;

// What the guest's serial line is: raw serial keeps no state beyond its files.
enum class SerialKind : uint8_t { NONE = 0, ZURIDE = 1, RAW = 2 };

// The machine and the devices attached to it; any device may be none.
struct SnapshotParts {
  RISC *risc = nullptr;
  Disk *disk = nullptr;
  ZURide *zuride = nullptr;  // set when serial is ZURIDE
  SerialKind serial = SerialKind::NONE;
  ClipboardDevice *clipboard = nullptr;
  RawSerial *raw = nullptr;                               // set when serial is RAW
  std::deque<std::vector<uint8_t>> *host_keys = nullptr;  // a host's keys not yet given to the guest
};

// Where a raw serial line's files stood; -1 for one that has no place (a pipe).
struct RawSerialPosition {
  int64_t input = -1, output = -1;
  bool operator==(const RawSerialPosition &) const = default;
};

// The disk image a card ran on, as it stood when the snapshot was taken.
struct DiskIdentity {
  bool image = false;  // false: a blank card
  uint64_t size = 0;
  std::array<uint8_t, 32> sha256{};
  bool operator==(const DiskIdentity &) const = default;
};

struct SnapshotCard {
  DiskProtocol protocol;
  DiskIdentity identity;
  bool operator==(const SnapshotCard &) const = default;
};

// A snapshot as plain data.
struct Snapshot {
  RISC_State state;
  std::vector<uint32_t> ram;  // (mem_size + 3) / 4 words
  std::optional<SnapshotCard> card;
  SerialKind serial = SerialKind::NONE;
  ZURideJob job;  // idle unless serial is ZURIDE
  std::optional<ClipboardTransfer> clipboard;
  std::array<ZURideWatch, 2> zuride_watch{};      // with ZURide: its job files, seen and waited for
  std::optional<RawSerialPosition> raw_position;  // with a raw serial line
  std::vector<std::vector<uint8_t>> host_keys;    // key sequences a host had queued, each 1 to 16 bytes
  bool operator==(const Snapshot &) const = default;
};

using Sha256Digest = std::array<uint8_t, 32>;

// Reads the image's size and SHA-256 through the card (written sectors are
// flushed first); false with *error when the image can't be read. A host that
// hashed the image itself (the web page, whose hash is the browser's and
// answers later) passes its digest in hashed, and only the size is read.
bool disk_identity(Disk *disk, DiskIdentity *identity, std::string *error,
                   const Sha256Digest *hashed = nullptr);

// The machine and its devices as they are now; false only when the disk
// image can't be read. Without hash_image the card's identity has the
// image's size and a digest of zeros, which the host fills in.
bool snapshot_capture(const SnapshotParts &parts, Snapshot *snapshot, std::string *error,
                      bool hash_image = true);

// The RAM as the RAM section holds it before compression: its words, little-endian.
std::string snapshot_ram_bytes(const std::vector<uint32_t> &ram);
// packed_ram: the RAM section's zlib stream of snapshot_ram_bytes(snapshot.ram),
// where the host compressed it itself (the web page); none: compressed here.
std::string snapshot_encode(const Snapshot &snapshot,
                            std::optional<std::string_view> packed_ram = std::nullopt);
// How the RAM section's stream is unpacked: as codec_uncompress, which it is
// unless the host unpacked the stream itself (the web page).
using RamInflate = std::function<CodecInflated(std::string_view packed, char *out, size_t size)>;
// Checks the magic number, the version, the length, the checksum and every
// section's size and contents that do not depend on the machine; false with
// *error (one line, no file name) on the first fault found.
bool snapshot_decode(std::string_view bytes, Snapshot *snapshot, std::string *error,
                     const RamInflate &inflate = codec_uncompress);

struct SnapshotLoad {
  bool force = false;        // take it also when the disk image has changed since it was saved
  bool keep_layout = false;  // refuse another memory layout (a host whose window has the machine's size)
  // The card's image's SHA-256 as the host computed it just now (the web
  // page); none: the image is hashed here.
  std::optional<Sha256Digest> image_sha256;
};

// Puts a snapshot into the machine and its devices, all or nothing: on false
// (*error says why) nothing has changed. A card whose image is not the one the
// snapshot was taken on is refused unless forced. A ZURide job whose files
// are gone does not refuse the snapshot: it loads with the job ended and
// *note says so (*note is also set when force let a changed image through).
// The whole framebuffer counts as changed, since no host has drawn it yet.
bool snapshot_restore(const SnapshotParts &parts, const Snapshot &snapshot, const SnapshotLoad &how,
                      std::string *error, std::string *note);

// The whole file; the previous file of that name stays until the new one is
// complete. It is never the disk image nor one of kept (when given), and never
// a FIFO or a device (see output-file.h).
bool snapshot_save(const SnapshotParts &parts, const std::string &path, std::string *error,
                   const KeptFiles *kept = nullptr);
// What a snapshot, once written, asks of the devices (ZURide keeps the
// running job's partial file), for a host that encodes and writes it itself.
void snapshot_saved(const SnapshotParts &parts, const Snapshot &snapshot);
// Errors read: Can't load snapshot "PATH": REASON
bool snapshot_load(const SnapshotParts &parts, const std::string &path, const SnapshotLoad &how,
                   std::string *error, std::string *note);
