// Snapshot files: the sections and their readers. How to add a section is at
// the top of snapshot.h; its row goes in section_kinds below.
#include "snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "snapshot-codec.h"

namespace {

constexpr char MAGIC[8] = {'R', 'I', 'S', 'C', 'S', 'N', 'A', 'P'};
// Magic, version, body length and the body's CRC-32: 24 bytes, after which the sections start.
constexpr size_t HEADER_BYTES = 8 + 4 + 8 + 4;

// The largest RAM a layout has: 32 MiB below a framebuffer of 4096 x 4096.
constexpr uint32_t MAX_MEM_SIZE = 32 * 0x100000 + 4096 * 4096 / 8;

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// A null pointer drops the text, so the undo steps in snapshot_restore can pass nullptr, and so
// can callers that want no note.
void set_error(std::string *error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// ---------------------------------------------------------------------------
// Little-endian writing and checked reading

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  // Shifting the value instead of copying its memory gives the same file on a host of either byte
  // order: 0x11223344 is written as 44 33 22 11.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void bytes(const void *p, size_t n) { out_.append(static_cast<const char *>(p), n); }
  // The length goes first, so text may hold any byte, including NUL; Reader::text takes it back
  // the same way.
  void text(const std::string &s) {
    u32(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  // A section: its tag, then its length once the body is written.
  template <typename Body>
  void section(std::string_view tag, Body body) {
    // Exactly four bytes are taken from the tag, so a tag in the table must have that length.
    bytes(tag.data(), 4);
    size_t at = out_.size();
    // A placeholder keeps the length's place until the body has been written. With the tag at
    // offset 0, at is 4; a body of 5 bytes makes the string 13 long, and 13 - 4 - 4 = 5 is patched
    // in.
    u32(0);
    body();
    uint32_t len = static_cast<uint32_t>(out_.size() - at - 4);
    for (int i = 0; i < 4; i++) out_[at + i] = static_cast<char>(len >> (8 * i));
  }
  std::string &str() { return out_; }

 private:
  std::string out_;
};

// Reads from a span of bytes; the first fault sticks and every later read gives zeros.
class Reader {
 public:
  // The reader keeps a view and not a copy, so the bytes must outlive it. what names the part
  // being read in the error messages.
  Reader(std::string_view in, std::string what) : in_(in), what_(std::move(what)) {}

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  // Only the first reason is kept, since later ones may merely follow from it. An empty error_
  // means no fault, so a reason must not be empty.
  void fail(const std::string &why) {
    if (ok()) error_ = why;
  }
  size_t left() const { return in_.size() - pos_; }

  std::string_view take(size_t n) {
    if (!ok()) return {};
    // Comparing with what is left, rather than adding n to pos_, can't wrap for a huge length read
    // from the file. A refused take leaves pos_ where it was.
    if (n > left()) {
      fail("the " + what_ + " ends early");
      return {};
    }
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Low byte first: 34 12 gives 0x1234. After a fault take returns an empty view, the loop does
  // not run and the result is 0, which is what lets the section readers go on field by field and
  // check once at the end.
  uint64_t le(int n) {
    std::string_view s = take(static_cast<size_t>(n));
    uint64_t v = 0;
    for (size_t i = 0; i < s.size(); i++) v |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  bool flag(const char *name) {
    uint8_t v = u8();
    // Refusing other values keeps one encoding for each flag, so a shifted or damaged record is
    // more likely to show here than to pass as true.
    if (v > 1) fail(std::string(name) + " is " + std::to_string(v) + ", neither 0 nor 1");
    return v == 1;
  }
  template <size_t N>
  void bytes(std::array<char, N> &a) {
    std::string_view s = take(N);
    // After a fault s is empty, and copying N bytes from it would read past its end; the array
    // then keeps what it held.
    if (ok()) memcpy(a.data(), s.data(), N);
  }
  template <size_t N>
  void bytes(std::array<uint8_t, N> &a) {
    std::string_view s = take(N);
    if (ok()) memcpy(a.data(), s.data(), N);
  }
  std::string text() {
    uint32_t n = u32();
    // take checks n against the bytes left before the string is made, so a false length can't
    // cause a large allocation.
    return std::string(take(n));
  }
  // Everything read: a section that is longer than its contents is as bad as a short one.
  void end() {
    if (ok() && left() != 0) fail("the " + what_ + " has " + bytes_text(left()) + " too many");
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string what_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// Sections

// The state record's fields, in the order risc_visit_state gives them.
void put(Writer &w, uint32_t v) { w.u32(v); }
// The overloads fix each field type's form in the file: four bytes for an integer, one for a bool,
// and no count for a fixed array. A change to one needs the same change in its get below, or the
// fields after it are read from the wrong place.
void put(Writer &w, int32_t v) { w.i32(v); }
void put(Writer &w, bool v) { w.flag(v); }
void put(Writer &w, const Damage &d) {
  for (int32_t v : {d.x1, d.x2, d.y1, d.y2}) w.i32(v);
}
template <size_t N>
void put(Writer &w, const std::array<uint32_t, N> &a) {
  for (uint32_t v : a) w.u32(v);
}
template <size_t N>
void put(Writer &w, const std::array<uint8_t, N> &a) {
  w.bytes(a.data(), a.size());
}

// The field's name is passed to every overload so that the visitor can call them alike; only the
// bool one uses it, for its error.
void get(Reader &r, const char *, uint32_t &v) { v = r.u32(); }
void get(Reader &r, const char *, int32_t &v) { v = r.i32(); }
void get(Reader &r, const char *name, bool &v) { v = r.flag(name); }
void get(Reader &r, const char *, Damage &d) {
  for (int32_t *v : {&d.x1, &d.x2, &d.y1, &d.y2}) *v = r.i32();
}
template <size_t N>
void get(Reader &r, const char *, std::array<uint32_t, N> &a) {
  for (uint32_t &v : a) v = r.u32();
}
template <size_t N>
void get(Reader &r, const char *, std::array<uint8_t, N> &a) {
  r.bytes(a);
}

void write_state(Writer &w, const RISC_State &s) {
  // The same visitor drives writing and reading, so the two can't disagree on the fields' order.
  // Reordering fields in risc_visit_state changes the file format.
  risc_visit_state([&](const char *, const auto &field) { put(w, field); }, s);
}

// The default layout, or one --mem and --size make: 1 to 32 MiB below a
// framebuffer of 32 to 2048 pixels a side, its width in whole words. The
// machine itself takes larger ones, which no host draws.
bool command_line_layout(const RISC_State &s) {
  constexpr uint32_t DEFAULT_DISPLAY_START = 0xE7F00;
  // The default layout needs its own case because it breaks both rules below: 0xE7F00 is no
  // multiple of 1 MiB, and the 98304 bytes of framebuffer after it end at 0xFFF00, 256 bytes short
  // of mem_size.
  if (s.mem_size == 0x100000 && s.display_start == DEFAULT_DISPLAY_START && s.fb_width == 1024 / 32 &&
      s.fb_height == 768) {
    return true;
  }
  if (s.display_start % 0x100000 != 0 || s.display_start < 0x100000 || s.display_start > 32 * 0x100000) {
    return false;
  }
  // These bounds come before the product below, which is then at most 2048 * 2048 / 8 = 524288 and
  // can't overflow an int.
  if (s.fb_width < 1 || s.fb_width > 2048 / 32 || s.fb_height < 32 || s.fb_height > 2048) return false;
  // The framebuffer has one bit a pixel and ends the memory. For 1024x768 above 1 MiB: 1048576 +
  // 1024 * 768 / 8 = 1146880 bytes.
  return s.mem_size == s.display_start + static_cast<uint32_t>(s.fb_width * 32 * s.fb_height / 8);
}

void read_state(Reader &r, RISC_State &s) {
  risc_visit_state([&](const char *name, auto &field) { get(r, name, field); }, s);
  // The length is checked before the values, so a record of the wrong size is reported as such and
  // not as a strange layout.
  r.end();
  if (!r.ok()) return;
  if (!command_line_layout(s)) {
    // The width is widened to 64 bits before it is multiplied, since a refused fb_width can be any
    // 32-bit number.
    r.fail(
        "its memory layout (" + std::to_string(int64_t{s.fb_width} * 32) + " pixels wide, " +
        std::to_string(s.fb_height) + " lines, " + std::to_string(s.mem_size) +
        " bytes of memory) is none that --mem and --size make: 32x32 to 2048x2048 pixels, 1 to 32 MiB below");
    return;
  }
  // The machine checks the rest of the record; these words it takes as they come.
  if (s.rom_patch != risc_rom_patch(s.mem_size, s.display_start)) {
    r.fail("the ROM's patched words do not belong to the memory layout");
  }
}

void write_ram(Writer &w, const std::vector<uint32_t> &ram, std::string_view packed) {
  // The word count goes in plain, ahead of the stream, to be checked against the machine section.
  // The stream needs no length of its own: it runs to the section's end.
  w.u32(static_cast<uint32_t>(ram.size()));
  w.bytes(packed.data(), packed.size());
}

// Depends on the machine section having been read into s already, which snapshot_decode enforces.
// The sizes are settled before anything is allocated or unpacked.
void read_ram(Reader &r, const RISC_State &s, std::vector<uint32_t> &ram, const RamInflate &inflate) {
  uint32_t words = r.u32();
  if (!r.ok()) return;
  // This bounds the allocation below and also keeps mem_size + 3 from wrapping: 0xFFFFFFFF would
  // give 2, and so 0 words.
  if (s.mem_size > MAX_MEM_SIZE) {
    return r.fail("the memory size " + std::to_string(s.mem_size) + " is larger than any machine's");
  }
  // Rounded up to whole words, as snapshot_capture does: 1146880 bytes make 286720 words.
  if (words != (s.mem_size + 3) / 4) {
    return r.fail(std::to_string(words) + " words of RAM for a memory size of " + std::to_string(s.mem_size));
  }
  std::string_view packed = r.take(r.left());
  std::string raw(size_t{words} * 4, '\0');
  CodecInflated z = inflate(packed, raw.data(), raw.size());
  // All three must hold: the stream ended properly, it filled the memory exactly, and nothing
  // follows it in the section. A stream that is whole but too short, or that has bytes after it,
  // is DONE and gets the second message.
  if (z.status != CodecInflate::DONE || z.got != raw.size() || z.used != packed.size()) {
    return r.fail(z.status == CodecInflate::FULL   ? "the RAM holds more than the memory size"
                  : z.status == CodecInflate::DONE ? "the RAM's data does not fill the memory"
                                                   : "the RAM's compressed data is damaged");
  }
  ram.resize(words);
  // The file's words are little-endian, so such a host can copy them as they are; another builds
  // each word from its four bytes.
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(ram.data(), raw.data(), raw.size());
  } else {
    for (size_t i = 0; i < words; i++) {
      ram[i] = 0;
      for (int b = 0; b < 4; b++) ram[i] |= uint32_t{static_cast<uint8_t>(raw[4 * i + b])} << (8 * b);
    }
  }
}

void write_card(Writer &w, const std::optional<SnapshotCard> &card) {
  // Without a card the section is this one byte. It is still written, and reads back the same as a
  // missing section.
  w.flag(card.has_value());
  if (!card) return;
  const DiskProtocol &p = card->protocol;
  w.u32(static_cast<uint32_t>(p.state));
  for (uint32_t v : p.rx_buf) w.u32(v);
  w.i32(p.rx_idx);
  for (uint32_t v : p.tx_buf) w.u32(v);
  w.i32(p.tx_cnt);
  w.i32(p.tx_idx);
  // An optional sector is a flag and a number, with 0 in place of a missing one, so the record
  // keeps its length. The flag alone tells sector 0 from none.
  w.flag(p.write_sector.has_value());
  w.u64(p.write_sector.value_or(0));
  w.flag(p.unwritten);
  w.flag(p.unread_sector.has_value());
  w.u64(p.unread_sector.value_or(0));
  const DiskIdentity &id = card->identity;
  w.flag(id.image);
  w.u64(id.size);
  w.bytes(id.sha256.data(), id.sha256.size());
}

void read_card(Reader &r, std::optional<SnapshotCard> &card) {
  card.reset();
  // With no card, end() still runs, so that bytes after the flag are refused.
  if (!r.flag("whether a card is attached")) return r.end();
  SnapshotCard c;
  DiskProtocol &p = c.protocol;
  uint32_t state = r.u32();
  if (state > diskWriting) r.fail("the SD card's state " + std::to_string(state) + " is none the card has");
  // The mask keeps the cast to two bits even when the check above has failed, since reading goes
  // on to the end of the record.
  p.state = static_cast<DiskState>(state & 3);
  for (uint32_t &v : p.rx_buf) v = r.u32();
  p.rx_idx = r.i32();
  for (uint32_t &v : p.tx_buf) v = r.u32();
  p.tx_cnt = r.i32();
  p.tx_idx = r.i32();
  bool writing = r.flag("whether a write is pending");
  uint64_t sector = r.u64();
  // The number is read whether or not it counts, to keep the fields after it in step; the optional
  // is set only when its flag was.
  if (writing) p.write_sector = sector;
  p.unwritten = r.flag("whether a written sector is held");
  bool unread = r.flag("whether a read is held");
  uint64_t unread_sector = r.u64();
  if (unread) p.unread_sector = unread_sector;
  DiskIdentity &id = c.identity;
  id.image = r.flag("whether the card has an image");
  id.size = r.u64();
  r.bytes(id.sha256);
  // A card without an image must have a blank identity, as disk_identity gives it. Otherwise the
  // comparison in snapshot_restore would find a change where there is none.
  if (r.ok() && !id.image && (id.size != 0 || id.sha256 != decltype(id.sha256){})) {
    r.fail("a blank card with an image's size or hash");
  }
  r.end();
  // After a fault the card is set all the same; snapshot_decode then throws its whole Snapshot
  // away, so callers must look at the reader before using it.
  card = c;
}

void write_serial(Writer &w, SerialKind kind, const ZURideJob &j) {
  w.u8(static_cast<uint8_t>(kind));
  // Only ZURide has a job to keep. The other kinds end after one byte, and read_serial expects
  // nothing more from them.
  if (kind != SerialKind::ZURIDE) return;
  w.u32(j.version);
  w.u8(j.mode);
  w.u32(j.txcount);
  w.u32(j.rxcount);
  w.i32(j.fnlen);
  w.i32(j.flen);
  w.bytes(j.szFilename.data(), j.szFilename.size());
  w.bytes(j.buf.data(), j.buf.size());
  w.u64(j.job_file.dev);
  w.u64(j.job_file.ino);
  w.i64(j.job_file.mtime_sec);
  w.i64(j.job_file.mtime_nsec);
  w.i64(j.job_file.size);
  w.u32(j.size);
  w.u64(j.position);
  w.bytes(j.partial.data(), j.partial.size());
}

void read_serial(Reader &r, SerialKind &kind, ZURideJob &j) {
  uint8_t k = r.u8();
  if (k > static_cast<uint8_t>(SerialKind::RAW)) r.fail("the serial line's kind " + std::to_string(k));
  kind = static_cast<SerialKind>(k);
  // Cleared first, so a raw or absent line leaves a default job and not one from an earlier read.
  j = ZURideJob{};
  // An unknown kind has already failed by now, so the job's fields are not read for it.
  if (r.ok() && kind == SerialKind::ZURIDE) {
    // ZURide checks the job itself when it takes it.
    j.version = r.u32();
    j.mode = r.u8();
    j.txcount = r.u32();
    j.rxcount = r.u32();
    j.fnlen = r.i32();
    j.flen = r.i32();
    r.bytes(j.szFilename);
    r.bytes(j.buf);
    j.job_file.dev = r.u64();
    j.job_file.ino = r.u64();
    j.job_file.mtime_sec = r.i64();
    j.job_file.mtime_nsec = r.i64();
    j.job_file.size = r.i64();
    j.size = r.u32();
    j.position = r.u64();
    r.bytes(j.partial);
  }
  r.end();
}

void write_clipboard(Writer &w, const std::optional<ClipboardTransfer> &t) {
  w.flag(t.has_value());
  if (!t) return;
  w.u8(static_cast<uint8_t>(t->state));
  // The two texts carry their lengths, so this section varies in size, unlike the card's; the
  // numbers between them must stay in this order for read_clipboard.
  w.text(t->get_text);
  w.u32(t->get_pos);
  w.u32(t->put_len);
  w.text(t->put_data);
}

void read_clipboard(Reader &r, std::optional<ClipboardTransfer> &t) {
  t.reset();
  if (!r.flag("whether a clipboard is attached")) return r.end();
  ClipboardTransfer c;
  uint8_t state = r.u8();
  if (state > static_cast<uint8_t>(ClipboardState::PUT)) {
    r.fail("the clipboard's state " + std::to_string(state) + " is none the clipboard has");
  }
  // The cast may hold a value outside the enum after a failed check, but the fault sticks in r and
  // the decoded snapshot is then not handed out.
  c.state = static_cast<ClipboardState>(state);
  c.get_text = r.text();
  c.get_pos = r.u32();
  c.put_len = r.u32();
  c.put_data = r.text();
  r.end();
  t = std::move(c);
}

// ---------------------------------------------------------------------------
// Files

std::string describe_errno(int err) { return strerror(err); }

bool write_whole(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal before anything was written is no failure: the same bytes are tried again. Other
      // errors return with errno still set, which snapshot_save puts in its message.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop goes on from what is done: 3000 of 10000
    // leaves 7000 for the next turn.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// A card with an overlay keeps the guest's writes beside its image, where no snapshot holds them.
bool overlay_empty(const Disk *disk, std::string *error) {
  // Both saving and loading ask this. A DiskIdentity covers the image file alone, so it could not
  // show that the guest's disk differs through its overlay.
  if (disk->overlay_sectors() == 0) return true;
  const size_t n = disk->overlay_sectors();
  set_error(error, "the card's overlay holds " + std::to_string(n) + (n == 1 ? " sector" : " sectors") +
                       " the guest wrote, which a snapshot does not keep");
  return false;
}

}  // namespace

// Identifies the image by size and SHA-256. With hashed given, the digest is taken from the caller
// and only the size is looked up, which spares reading the whole file. A null disk is not allowed;
// callers test for it.
bool disk_identity(Disk *disk, DiskIdentity *identity, std::string *error, const Sha256Digest *hashed) {
  *identity = DiskIdentity{};
  int fd = disk->image_fd();
  // A card without an image succeeds with the blank identity set above: image false, size 0.
  if (fd < 0) return true;
  if (hashed != nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      set_error(error, "the disk image can't be read: " + describe_errno(errno));
      return false;
    }
    identity->sha256 = *hashed;
    identity->image = true;
    identity->size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  std::unique_ptr<CodecSha256> hash = codec_sha256();
  if (hash == nullptr) {
    set_error(error, "the disk image's hash can't be computed");
    return false;
  }
  std::vector<char> buf(64 * 1024);
  uint64_t size = 0;
  for (;;) {
    // pread leaves the file offset alone, which matters because the descriptor belongs to the
    // disk. size is both the bytes hashed so far and the next offset.
    ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      set_error(error, "the disk image can't be read: " + describe_errno(errno));
      return false;
    }
    if (n == 0) break;
    hash->update(buf.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  identity->sha256 = hash->finish();
  identity->image = true;
  // The size is what was actually hashed, not what fstat says, so the size and digest describe the
  // same bytes.
  identity->size = size;
  return true;
}

// Fills *s from the machine and the devices that are present, resetting the parts that are not, so
// one Snapshot can be used again and again. After false it may be half filled and must not be
// used. The machine must not run meanwhile, or the registers and RAM would come from different
// moments.
bool snapshot_capture(const SnapshotParts &parts, Snapshot *s, std::string *error, bool hash_image) {
  RISC *risc = parts.risc;
  s->state = risc_get_state(risc);
  const uint32_t *ram = risc_read_ram(risc);
  // mem_size counts bytes and the vector words, so it is rounded up; snapshot_restore demands the
  // same count.
  s->ram.assign(ram, ram + (s->state.mem_size + 3) / 4);
  s->card.reset();
  if (parts.disk != nullptr) {
    if (!overlay_empty(parts.disk, error)) return false;
    SnapshotCard card;
    card.protocol = parts.disk->get_protocol();
    // With hash_image false this digest stands in, and the image is not read: the identity has its
    // size but no real hash. Comparing it with a hashed one reports a change.
    const Sha256Digest later{};
    if (!disk_identity(parts.disk, &card.identity, error, hash_image ? nullptr : &later)) return false;
    s->card = card;
  }
  s->serial = parts.serial;
  // A job is kept only when ZURide is the line in use; a ZURide object beside a raw line gives an
  // empty one.
  s->job =
      parts.serial == SerialKind::ZURIDE && parts.zuride != nullptr ? parts.zuride->get_job() : ZURideJob{};
  s->clipboard.reset();
  if (parts.clipboard != nullptr) s->clipboard = parts.clipboard->get_transfer();
  s->zuride_watch = {};
  if (parts.serial == SerialKind::ZURIDE && parts.zuride != nullptr)
    s->zuride_watch = parts.zuride->get_watches();
  // Stays empty for other lines, and then restoring moves no files.
  s->raw_position.reset();
  if (parts.serial == SerialKind::RAW && parts.raw != nullptr) {
    s->raw_position = RawSerialPosition{parts.raw->input_position(), parts.raw->output_position()};
  }
  s->host_keys.clear();
  // The queue is copied, so the host may go on taking keys from its own.
  if (parts.host_keys != nullptr) s->host_keys.assign(parts.host_keys->begin(), parts.host_keys->end());
  return true;
}

namespace {

// The sections, in the order they are written. A section may read what the
// required ones above it read (RAM's size is the machine's), so those come
// first in a file. A file needs the required ones; any other that it lacks
// leaves its part of Snapshot at the default, and a tag not in the table is
// skipped.
void write_watches(Writer &w, const std::array<ZURideWatch, 2> &watches) {
  // The array's size is fixed, so no count is written; another number of watches would change the
  // format.
  for (const ZURideWatch &z : watches) {
    w.flag(z.waiting);
    w.u64(z.seen.dev);
    w.u64(z.seen.ino);
    w.i64(z.seen.mtime_sec);
    w.i64(z.seen.mtime_nsec);
    w.i64(z.seen.size);
    w.u64(z.waited_ms);
    w.flag(z.left_alone);
    w.i64(z.ctime_sec);
    w.i64(z.ctime_nsec);
  }
}

void read_watches(Reader &r, std::array<ZURideWatch, 2> &watches) {
  for (ZURideWatch &z : watches) {
    z.waiting = r.flag("whether a job file is waited for");
    z.seen.dev = r.u64();
    z.seen.ino = r.u64();
    z.seen.mtime_sec = r.i64();
    z.seen.mtime_nsec = r.i64();
    z.seen.size = r.i64();
    z.waited_ms = r.u64();
    z.left_alone = r.flag("whether a job file is left alone");
    z.ctime_sec = r.i64();
    z.ctime_nsec = r.i64();
  }
  // Without a count in the file, the section's length is the only check that two whole watches
  // were there.
  r.end();
}

void write_raw_position(Writer &w, const std::optional<RawSerialPosition> &p) {
  w.flag(p.has_value());
  if (!p) return;
  w.i64(p->input);
  w.i64(p->output);
}

void read_raw_position(Reader &r, std::optional<RawSerialPosition> &p) {
  p.reset();
  if (!r.flag("whether a raw serial line is attached")) return r.end();
  RawSerialPosition got;
  got.input = r.i64();
  got.output = r.i64();
  r.end();
  // Checked after end(), so a short or long section is reported first. -1 itself is accepted.
  if (r.ok() && (got.input < -1 || got.output < -1)) r.fail("a raw serial position below -1");
  p = got;
}

// No script queues more: a million sequences is a 16 MiB script's worth of keys.
constexpr uint32_t MAX_HOST_KEYS = 1 << 20;

void write_host_keys(Writer &w, const std::vector<std::vector<uint8_t>> &keys) {
  w.u32(static_cast<uint32_t>(keys.size()));
  for (const std::vector<uint8_t> &k : keys) {
    // One byte holds the length, and read_host_keys takes only 1 to 16, so the host's sequences
    // must stay within that for the file to load.
    w.u8(static_cast<uint8_t>(k.size()));
    w.bytes(k.data(), k.size());
  }
}

void read_host_keys(Reader &r, std::vector<std::vector<uint8_t>> &keys) {
  keys.clear();
  uint32_t n = r.u32();
  // Each sequence takes two bytes at least, so the count can't promise more than the section holds.
  if (r.ok() && (n > MAX_HOST_KEYS || n > r.left() / 2)) {
    // For example, 5 sequences with 8 bytes left are refused, since 8 / 2 = 4 is the most that can
    // fit. The check comes before the loop, so the count can't drive it on.
    return r.fail("a key queue of " + std::to_string(n) + " sequences");
  }
  for (uint32_t i = 0; i < n && r.ok(); i++) {
    uint8_t len = r.u8();
    // An empty sequence is refused too: the count check above relies on two bytes each.
    if (r.ok() && (len == 0 || len > 16))
      return r.fail("a key sequence of " + std::to_string(len) + " bytes");
    std::string_view bytes = r.take(len);
    if (r.ok()) keys.emplace_back(bytes.begin(), bytes.end());
  }
  r.end();
}

// One row ties a section's tag to its writer and reader. They are plain function pointers, so the
// lambdas in the table can't capture anything and get all they need as arguments.
struct SectionKind {
  std::string_view tag;  // four letters
  const char *what;      // "machine section", for the errors
  bool required;
  // The RAM section's stream and its inflater come from snapshot_encode and snapshot_decode.
  void (*write)(Writer &w, const Snapshot &s, std::string_view packed_ram);
  void (*read)(Reader &r, Snapshot &s, const RamInflate &inflate);
};

// The order here is both the order in the file and the order required on reading: a section is
// refused if a required one above it has not been read yet. A new optional section can go at the
// end without disturbing older files.
constexpr std::array<SectionKind, 8> section_kinds = {{
    {"MACH", "machine section", true,
     [](Writer &w, const Snapshot &s, std::string_view) { write_state(w, s.state); },
     [](Reader &r, Snapshot &s, const RamInflate &) { read_state(r, s.state); }},
    {"RAM.", "RAM section", true,
     [](Writer &w, const Snapshot &s, std::string_view packed) { write_ram(w, s.ram, packed); },
     [](Reader &r, Snapshot &s, const RamInflate &inflate) { read_ram(r, s.state, s.ram, inflate); }},
    // Without it: no card.
    {"DISK", "SD card section", false,
     [](Writer &w, const Snapshot &s, std::string_view) { write_card(w, s.card); },
     [](Reader &r, Snapshot &s, const RamInflate &) { read_card(r, s.card); }},
    // Without it: no serial line.
    {"SERL", "serial line section", false,
     [](Writer &w, const Snapshot &s, std::string_view) { write_serial(w, s.serial, s.job); },
     [](Reader &r, Snapshot &s, const RamInflate &) { read_serial(r, s.serial, s.job); }},
    // Without it: no clipboard.
    {"CLIP", "clipboard section", false,
     [](Writer &w, const Snapshot &s, std::string_view) { write_clipboard(w, s.clipboard); },
     [](Reader &r, Snapshot &s, const RamInflate &) { read_clipboard(r, s.clipboard); }},
    // Without it: no job file waited for, none left alone.
    {"ZWAT", "ZURide job file section", false,
     [](Writer &w, const Snapshot &s, std::string_view) { write_watches(w, s.zuride_watch); },
     [](Reader &r, Snapshot &s, const RamInflate &) { read_watches(r, s.zuride_watch); }},
    // Without it: a raw serial line's files stay where they were opened.
    {"RSER", "raw serial section", false,
     [](Writer &w, const Snapshot &s, std::string_view) { write_raw_position(w, s.raw_position); },
     [](Reader &r, Snapshot &s, const RamInflate &) { read_raw_position(r, s.raw_position); }},
    // Without it: no keys waiting.
    {"KEYQ", "key queue section", false,
     [](Writer &w, const Snapshot &s, std::string_view) { write_host_keys(w, s.host_keys); },
     [](Reader &r, Snapshot &s, const RamInflate &) { read_host_keys(r, s.host_keys); }},
}};

}  // namespace

// Gives the RAM as the file's little-endian bytes, the form read_ram expects once the stream is
// unpacked. Whoever supplies packed_ram to snapshot_encode must compress exactly these bytes.
std::string snapshot_ram_bytes(const std::vector<uint32_t> &ram) {
  std::string raw(ram.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(raw.data(), ram.data(), raw.size());
  } else {
    for (size_t i = 0; i < ram.size(); i++) {
      for (int b = 0; b < 4; b++) raw[4 * i + b] = static_cast<char>(ram[i] >> (8 * b));
    }
  }
  return raw;
}

std::string snapshot_encode(const Snapshot &s, std::optional<std::string_view> packed_ram) {
  // Declared outside the if because packed_ram becomes a view of it and is used until the last
  // section is written. With packed_ram given, only the size of s.ram is used here.
  std::string packed;
  if (!packed_ram) {
    packed = codec_compress(snapshot_ram_bytes(s.ram));
    packed_ram = packed;
  }
  // The body is built apart from the header, which needs its length and checksum first.
  Writer body;
  for (const SectionKind &k : section_kinds) {
    body.section(k.tag, [&] { k.write(body, s, *packed_ram); });
  }
  Writer file;
  file.bytes(MAGIC, sizeof MAGIC);
  file.u32(SNAPSHOT_VERSION);
  file.u64(body.str().size());
  // The checksum covers the body only. The header's own fields are tested one by one in
  // snapshot_decode.
  file.u32(codec_crc32(body.str()));
  return file.str() + body.str();
}

// Checks from the outside in: magic, header, version, length, checksum, then the sections. *out is
// written only at the very end, so a refused file leaves the caller's snapshot as it was.
bool snapshot_decode(std::string_view bytes, Snapshot *out, std::string *error, const RamInflate &inflate) {
  if (bytes.size() < sizeof MAGIC || memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
    set_error(error, "it is not a snapshot (no RISCSNAP at its start)");
    return false;
  }
  // The view is cut to what there is, so that a file shorter than 24 bytes makes the reader fail
  // instead of going past the end.
  Reader header(bytes.substr(0, std::min(bytes.size(), HEADER_BYTES)), "header");
  header.take(sizeof MAGIC);
  uint32_t version = header.u32();
  uint64_t length = header.u64();
  uint32_t crc = header.u32();
  if (!header.ok()) {
    set_error(error, "it is truncated: " + bytes_text(bytes.size()) + ", less than its header");
    return false;
  }
  // Comes before the length and checksum, so a file of another version is named as that and not as
  // truncated or damaged.
  if (version != SNAPSHOT_VERSION) {
    set_error(error, "its format version is " + std::to_string(version) + "; this program reads version " +
                         std::to_string(SNAPSHOT_VERSION));
    return false;
  }
  std::string_view body = bytes.substr(HEADER_BYTES);
  if (body.size() < length) {
    set_error(error, "it is truncated: " + bytes_text(bytes.size()) + " of " +
                         (length > UINT64_MAX - HEADER_BYTES ? "more than there can be"
                                                             : std::to_string(HEADER_BYTES + length)));
    return false;
  }
  // Together with the check above this makes the length exact, so the checksum below runs over the
  // whole body.
  if (body.size() > length) {
    set_error(error, "it has " + bytes_text(body.size() - length) + " after its end");
    return false;
  }
  if (codec_crc32(body) != crc) {
    set_error(error, "it is damaged: its checksum does not match");
    return false;
  }

  // Each section is read where the file has it, so that a fault shows in the section that has it.
  Snapshot s;
  // Marks the table rows already met, by index; it serves the checks for duplicates, order and
  // missing sections.
  std::array<bool, section_kinds.size()> found{};
  Reader sections(body, "snapshot");
  while (sections.ok() && sections.left() > 0) {
    std::string_view tag = sections.take(4);
    uint32_t len = sections.u32();
    // The section is taken whole before its tag is looked up, so an unknown tag is stepped over
    // and the next one is found where it should be.
    std::string_view bytes = sections.take(len);
    if (!sections.ok()) break;
    for (size_t i = 0; i < section_kinds.size(); i++) {
      const SectionKind &k = section_kinds[i];
      if (tag != k.tag) continue;
      if (found[i]) {
        sections.fail(std::string("it has two ") + k.what + "s");
        break;
      }
      // For "DISK", row 2, rows 0 and 1 must have been read. For "RAM." that is "MACH", whose
      // memory size its reader relies on.
      for (size_t j = 0; j < i; j++) {
        if (section_kinds[j].required && !found[j]) {
          sections.fail(std::string("its ") + k.what + " comes before its " + section_kinds[j].what);
        }
      }
      if (!sections.ok()) break;
      found[i] = true;
      // A section gets a reader over its own bytes, so a false length inside it can't run into the
      // next section.
      Reader r(bytes, k.what);
      k.read(r, s, inflate);
      // Handing the fault to the outer reader ends the while loop and carries the section's
      // message to the caller.
      if (!r.ok()) sections.fail(r.error());
    }
  }
  // Runs only if no fault was found, so a missing section does not hide an earlier error. An empty
  // body with a right checksum is caught here.
  for (size_t i = 0; i < section_kinds.size() && sections.ok(); i++) {
    const SectionKind &k = section_kinds[i];
    if (k.required && !found[i]) {
      sections.fail(std::string("it has no ") + k.what + " (" + std::string(k.tag) + ")");
    }
  }
  if (!sections.ok()) {
    set_error(error, sections.error());
    return false;
  }
  *out = std::move(s);
  return true;
}

namespace {

// Expects two identities that differ and names the first difference. When both have an image of
// the same size, only the hash is left.
std::string identity_change(const DiskIdentity &was, const DiskIdentity &now) {
  if (was.image && !now.image) return " (it was saved with a disk image; this machine has none)";
  if (!was.image && now.image) return " (it was saved without a disk image)";
  if (was.size != now.size) {
    return " (it was " + std::to_string(was.size) + " bytes, now " + std::to_string(now.size) + ")";
  }
  return " (its content is not the same)";
}

// "1024x768 framebuffer, 1 MiB below it"
std::string layout_text(const RISC_State &s) {
  // fb_width counts 32-pixel words: 32 * 32 gives 1024.
  std::string text = std::to_string(s.fb_width * 32) + "x" + std::to_string(s.fb_height) + " framebuffer, ";
  // command_line_layout lets only the default layout have a start off a 1 MiB boundary, so this
  // test is enough to recognize it.
  if (s.display_start % 0x100000 != 0) return text + "the default 1 MiB";
  return text + std::to_string(s.display_start / 0x100000) + " MiB below it";
}

const char *serial_name(SerialKind kind) {
  switch (kind) {
    case SerialKind::NONE:
      return "no serial line";
    case SerialKind::ZURIDE:
      return "ZURide on the serial line";
    case SerialKind::RAW:
      return "a raw serial line";
  }
  return "?";
}

}  // namespace

// Puts a snapshot into the machine in three steps: checks that change nothing, then the card,
// clipboard and processor state, each undone if a later one refuses, then the RAM and what can't
// refuse. False therefore leaves the machine as it was. The machine must have the same kinds of
// devices as the one saved.
bool snapshot_restore(const SnapshotParts &parts, const Snapshot &s, const SnapshotLoad &how,
                      std::string *error, std::string *note) {
  // Cleared at once, so a note from an earlier load is not printed again.
  set_error(note, "");
  // Everything that can refuse without touching the machine comes first.
  if (s.card.has_value() != (parts.disk != nullptr)) {
    set_error(error, s.card ? "it was saved with an SD card; this machine has none"
                            : "it was saved without an SD card; this machine has one");
    return false;
  }
  if (s.clipboard.has_value() != (parts.clipboard != nullptr)) {
    set_error(error, s.clipboard ? "it was saved with a clipboard; this machine has none"
                                 : "it was saved without a clipboard; this machine has one");
    return false;
  }
  if (s.serial != parts.serial) {
    set_error(error, std::string("it was saved with ") + serial_name(s.serial) + "; this machine has " +
                         serial_name(parts.serial));
    return false;
  }
  // snapshot_decode guarantees this, but a Snapshot can also come from elsewhere, and the copy
  // into the machine's RAM below relies on it.
  if (s.ram.size() != (s.state.mem_size + 3) / 4) {
    set_error(error, "its RAM does not match its memory size");
    return false;
  }
  // For a host whose window or buffers are tied to the present framebuffer: the size must match
  // exactly, not just fit.
  if (how.keep_layout) {
    RISC_State now = risc_get_state(parts.risc);
    if (now.mem_size != s.state.mem_size || now.display_start != s.state.display_start ||
        now.fb_width != s.state.fb_width || now.fb_height != s.state.fb_height) {
      set_error(error, "its memory layout (" + layout_text(s.state) + ") is not this machine's (" +
                           layout_text(now) + "); start the program with --load-state to take it");
      return false;
    }
  }
  if (s.card) {
    if (!overlay_empty(parts.disk, error)) return false;
    DiskIdentity now;
    // The digest comes from the caller if it has one; otherwise the whole image is hashed here,
    // which is why the cheap checks go first.
    if (!disk_identity(parts.disk, &now, error, how.image_sha256 ? &*how.image_sha256 : nullptr))
      return false;
    if (now != s.card->identity) {
      std::string change =
          "the disk image has changed since the snapshot was saved" + identity_change(s.card->identity, now);
      // A changed image is refused because the saved guest may hold parts of the old one in
      // memory. With force it loads, and the difference goes into the note.
      if (!how.force) {
        set_error(error, change + "; --force-state loads it all the same");
        return false;
      }
      set_error(note, change + "; loaded all the same (--force-state)");
    }
  }

  // Then the parts that check themselves as they take their state, undone if a later one refuses.
  std::optional<DiskProtocol> old_protocol;
  if (s.card) {
    // Taken before the card is changed, since undo needs it. If the card itself refuses, nothing
    // else has changed yet, so there is nothing to undo.
    old_protocol = parts.disk->get_protocol();
    if (!parts.disk->set_protocol(s.card->protocol, error)) return false;
  }
  std::optional<ClipboardTransfer> old_transfer;
  auto undo = [&] {
    // Errors are dropped here: the old states were just read from these same devices, and the
    // caller is to see the reason for the refusal.
    if (old_protocol) parts.disk->set_protocol(*old_protocol, nullptr);
    if (old_transfer) parts.clipboard->set_transfer(*old_transfer, nullptr);
  };
  if (s.clipboard) {
    ClipboardTransfer before = parts.clipboard->get_transfer();
    if (!parts.clipboard->set_transfer(*s.clipboard, error)) {
      undo();
      return false;
    }
    // Set only after the clipboard accepted the new state, so undo puts back the card alone when
    // the clipboard is what refused.
    old_transfer = std::move(before);
  }
  // Must precede the RAM copy: it gives the machine the snapshot's memory layout, and the buffer
  // is asked for only afterwards. It is the last step that can refuse.
  if (!risc_set_state(parts.risc, s.state, error)) {
    undo();
    return false;
  }
  memcpy(risc_get_ram(parts.risc), s.ram.data(), s.ram.size() * 4);
  // The host has shown none of the snapshot's screen yet: all of it is to be drawn.
  RISC_State loaded = s.state;
  // The bounds are inclusive, and x counts words: 1024x768 gives 0 to 31 and 0 to 767.
  loaded.damage = {0, loaded.fb_width - 1, 0, loaded.fb_height - 1};
  // A second call, so that the first could check the record as it was saved, with its own damage.
  // Only the damage differs now.
  risc_set_state(parts.risc, loaded, nullptr);

  // Last, since it can't refuse the snapshot: a job whose files are gone ends.
  if (s.serial == SerialKind::ZURIDE && parts.zuride != nullptr) {
    std::string why;
    if (!parts.zuride->set_job(s.job, &why)) {
      // An empty job takes the refused one's place, so the line starts idle instead of keeping the
      // job the machine had before loading.
      parts.zuride->set_job(ZURideJob{}, nullptr);
      constexpr std::string_view prefix = "ZURide job: ";
      // The line below already begins with these words.
      if (why.starts_with(prefix)) why.erase(0, prefix.size());
      std::string line = "ZURide job ended on loading the snapshot: " + why;
      // Added after any note on a changed disk image, on a line of its own.
      set_error(note, note != nullptr && !note->empty() ? *note + "\n" + line : line);
    }
    parts.zuride->set_watches(s.zuride_watch);
  }
  // The files are where the run that saved it had read and written them to.
  if (s.serial == SerialKind::RAW && parts.raw != nullptr && s.raw_position) {
    parts.raw->seek(s.raw_position->input, s.raw_position->output);
  }
  // An empty saved queue empties the host's too, so keys queued before loading are not typed into
  // the restored guest.
  if (parts.host_keys != nullptr) {
    parts.host_keys->assign(s.host_keys.begin(), s.host_keys.end());
  } else if (!s.host_keys.empty()) {
    std::string line =
        std::to_string(s.host_keys.size()) +
        " key sequences the headless runner had queued are not typed: this program has no queue";
    set_error(note, note != nullptr && !note->empty() ? *note + "\n" + line : line);
  }
  return true;
}

bool snapshot_save(const SnapshotParts &parts, const std::string &path, std::string *error,
                   const KeptFiles *kept) {
  auto refuse = [&](const std::string &why) {
    set_error(error, "Can't save snapshot \"" + path + "\": " + why);
    return false;
  };
  // Without a list from the caller, the disk image at least is protected, so a save to its path is
  // refused. It lives in this scope because kept points to it.
  KeptFiles image;
  if (kept == nullptr && parts.disk != nullptr && parts.disk->has_image()) {
    image.add_fd(parts.disk->image_fd(), "the disk image");
    kept = &image;
  }
  // Refused before the image is hashed, which can take a while.
  OutputFile out;
  std::string why;
  if (!out.open(path, kept, OutputUse::SEEKING, &why)) return refuse(why);
  Snapshot s;
  // After this the snapshot is a copy in memory, and the machine is not read again for the file's
  // contents.
  if (!snapshot_capture(parts, &s, &why)) return refuse(why);
  std::string bytes;
  try {
    bytes = snapshot_encode(s);
  } catch (const std::bad_alloc &) {
    return refuse("not enough memory");
  }
  if (!write_whole(out.fd(), bytes)) return refuse(describe_errno(errno));
  // Reached only with every byte written; the earlier returns leave out uncommitted.
  if (!out.commit(&why, true)) return refuse(why);
  // Comes after the commit, so that a failed save does not make ZURide keep a temporary file that
  // no snapshot names.
  snapshot_saved(parts, s);
  return true;
}

void snapshot_saved(const SnapshotParts &parts, const Snapshot &s) {
  // The job's temporary file must outlive this process for the snapshot to resume it.
  if (s.serial == SerialKind::ZURIDE && s.job.partial[0] != '\0' && parts.zuride != nullptr) {
    parts.zuride->keep_partial();
  }
}

// Reads the file whole and decodes it into a local Snapshot before the machine is touched, so a
// damaged file can't leave it half loaded.
bool snapshot_load(const SnapshotParts &parts, const std::string &path, const SnapshotLoad &how,
                   std::string *error, std::string *note) {
  auto refuse = [&](const std::string &why) {
    set_error(error, "Can't load snapshot \"" + path + "\": " + why);
    return false;
  };
  // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer;
  // the file type check below then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(describe_errno(errno));
  std::string bytes;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno is kept first because close may change it.
    int err = errno;
    close(fd);
    return refuse(describe_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return refuse(S_ISDIR(st.st_mode) ? describe_errno(EISDIR) : "it is not a regular file");
  }
  // Tested before the buffer is made, so the file's size can't ask for more memory than a snapshot
  // may take.
  if (static_cast<uint64_t>(st.st_size) > SNAPSHOT_MAX_BYTES) {
    close(fd);
    return refuse("it is " + bytes_text(static_cast<uint64_t>(st.st_size)) + ", larger than any snapshot (" +
                  bytes_text(SNAPSHOT_MAX_BYTES) + " at most)");
  }
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::exception &) {
    close(fd);
    return refuse("not enough memory for " + std::to_string(st.st_size) + " bytes");
  }
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    // An interrupted read is tried again. An end of file or another error leaves the loop with got
    // short of the size, which is refused below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int err = errno;
  close(fd);
  if (got != bytes.size())
    return refuse(got < bytes.size() && err != 0 ? describe_errno(err) : "it changed while read");
  Snapshot s;
  std::string why;
  // Unpacking the RAM and copying the sections allocate memory. Running out is reported like any
  // other refusal, and the machine is still untouched.
  try {
    if (!snapshot_decode(bytes, &s, &why)) return refuse(why);
  } catch (const std::bad_alloc &) {
    return refuse("not enough memory");
  }
  if (!snapshot_restore(parts, s, how, &why, note)) return refuse(why);
  return true;
}
