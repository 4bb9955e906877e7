/*
 * Turns a run of the emulated machine into frames and back: what the host put in, what device
 * reads returned and how many instructions ran. Recorder brackets a frame with begin_frame and
 * end_frame, and the taps report the reads in between. recording_encode packs the frames behind a
 * snapshot, each as its difference from the one before. Replayer uses the same bracket to feed
 * recorded input to the machine and recorded values to the taps, and keeps the first point where
 * the guest strays. Encoder and decoder share their predictions, so they must change together.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "output-file.h"
#include "risc-state.h"
#include "session.h"
#include "snapshot-codec.h"

namespace {

// Has no terminating NUL, so it is compared and written with sizeof MAGIC as its length.
constexpr char MAGIC[8] = {'R', 'I', 'S', 'C', 'R', 'E', 'C', '\n'};
// Magic, version, body length and the body's CRC-32: 24 bytes that the length and the CRC
// themselves leave out.
constexpr size_t HEADER_BYTES = 8 + 4 + 8 + 4;

// These numbers are stored in the file, so renumbering makes existing recordings unreadable.
// get_frame takes anything above CHECK for unknown and keeps one bit per value, so a new event has
// to extend that bound.
enum Op : uint8_t {
  END = 0,
  TIMER = 1,
  CLOCK = 2,
  KEYS = 3,
  MOUSE = 4,
  CPU = 5,
  PAUSED = 6,
  SERIAL = 7,
  CLIPBOARD = 8,
  CHECK = 9
};

void set_error(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text;
}

// ---------------------------------------------------------------------------
// Numbers

void put_le(std::string &out, uint64_t v, int bytes) {
  // Low byte first whatever the host's own order: 0x1234 in 4 bytes becomes 34 12 00 00.
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_var(std::string &out, uint64_t v) {
  // Seven bits a byte, lowest first, with the top bit set while more follow. 300 becomes AC 02:
  // its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads from a span of bytes; the first fault sticks and every later read gives zeros.
class In {
 public:
  explicit In(std::string_view in) : in_(in) {}
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  void fail(const std::string &why) {
    // Only the first reason is kept; later ones would merely be consequences of it.
    if (ok()) error_ = why;
  }
  bool at_end() const { return pos_ == in_.size(); }
  size_t left() const { return in_.size() - pos_; }
  std::string_view take(size_t n, const char *what) {
    if (!ok()) return {};
    if (n > left()) {
      fail(std::string(what) + " ends early");
      return {};
    }
    // The result points into the input, which must outlive it.
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  uint64_t le(int n, const char *what) {
    std::string_view s = take(static_cast<size_t>(n), what);
    uint64_t v = 0;
    for (size_t i = 0; i < s.size(); i++) v |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
    return v;
  }
  uint64_t var(const char *what) {
    uint64_t v = 0;
    for (int shift = 0; ok(); shift += 7) {
      if (pos_ == in_.size()) {
        fail(std::string(what) + " ends early");
        break;
      }
      uint8_t b = static_cast<uint8_t>(in_[pos_++]);
      // The tenth byte has room for bit 63 alone. Refusing anything above 1 also refuses another
      // continuation bit, so the loop ends after ten bytes and never shifts by more than 63.
      if (shift == 63 && b > 1) {
        fail(std::string(what) + " holds a number too large");
        break;
      }
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return ok() ? v : 0;
  }
  uint32_t var32(const char *what) {
    uint64_t v = var(what);
    if (v > UINT32_MAX) fail(std::string(what) + " holds a number too large");
    return ok() ? static_cast<uint32_t>(v) : 0;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------------------
// Hashes of the state

// The state's words in a row, for its CRC-32.
class Hash {
 public:
  void u32(uint32_t v) { put_le(bytes_, v, 4); }
  void bytes(const void *p, size_t n) { bytes_.append(static_cast<const char *>(p), n); }
  uint32_t value() const { return codec_crc32(bytes_); }

 private:
  std::string bytes_;
};

// The bit order is part of the file format: get_frame takes the flags apart with the same 1, 2, 4
// and 8.
uint32_t flags_of(const RISC_CpuState &c) {
  return (c.Z ? 1u : 0u) | (c.N ? 2u : 0u) | (c.C ? 4u : 0u) | (c.V ? 8u : 0u);
}

bool same_cpu(const RISC_CpuState &a, const RISC_CpuState &b) {
  return a.PC == b.PC && a.R == b.R && a.H == b.H && flags_of(a) == flags_of(b);
}

// RAM's block i of `blocks`: whole words, the last block taking what is left.
std::pair<uint32_t, uint32_t> ram_block(uint32_t mem_size, uint32_t i) {
  uint32_t words = mem_size / 4;
  // Rounded up, so that the blocks cover all of RAM. With 100 words and 64 blocks, say, each takes
  // 2 words, block 49 ends at word 100, and the blocks after it are empty because both bounds are
  // capped at the word count.
  uint32_t per = (words + RECORDING_RAM_BLOCKS - 1) / RECORDING_RAM_BLOCKS;
  uint32_t first = std::min(words, i * per);
  return {first, std::min(words, first + per)};
}

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// ---------------------------------------------------------------------------
// The event stream

void put_runs(std::string &out, Op op, const std::vector<RecordedRead> &runs) {
  // No event at all stands for no reads; get_runs refuses a list of length 0.
  if (runs.empty()) return;
  out.push_back(static_cast<char>(op));
  put_var(out, runs.size());
  for (const RecordedRead &r : runs) {
    put_var(out, r.value);
    // One number holds three fields: stop in bit 0, the kind in bits 1 and 2, the count less one
    // above them. Five reads of kind 1 with stop give 4 * 8 + 2 + 1 = 35. The count must be at
    // least 1, or the subtraction wraps.
    put_var(out, (uint64_t{r.count} - 1) * 8 + (r.kind & 3u) * 2 + (r.stop ? 1 : 0));
  }
}

// Writes only what get_frame can't predict: the timer is expected to advance by FRAME_MS, the
// clock and the mouse to stay as they were. Keys, registers, pauses, reads and checks have no
// prediction and appear only when the frame has them. `last` is the latest check already written,
// or none.
void put_frame(std::string &out, const RecordedFrame &f, const RecordedFrame &before,
               const StateCheck *last) {
  if (f.paused_ms != 0) {
    out.push_back(PAUSED);
    put_var(out, f.paused_ms);
  }
  if (f.timer != before.timer + FRAME_MS) {
    out.push_back(TIMER);
    put_var(out, f.timer);
  }
  if (f.clock != before.clock) {
    out.push_back(CLOCK);
    // 0 is no clock set; any value is one more than the clock's
    put_var(out, f.clock ? uint64_t{*f.clock} + 1 : 0);
  }
  if (!f.keys.empty()) {
    out.push_back(KEYS);
    put_var(out, f.keys.size());
    out.append(reinterpret_cast<const char *>(f.keys.data()), f.keys.size());
  }
  if (f.mouse != before.mouse) {
    out.push_back(MOUSE);
    put_var(out, f.mouse);
  }
  if (f.cpu) {
    out.push_back(CPU);
    put_var(out, f.cpu->PC);
    for (uint32_t r : f.cpu->R) put_var(out, r);
    put_var(out, f.cpu->H);
    put_var(out, flags_of(*f.cpu));
  }
  put_runs(out, SERIAL, f.serial);
  put_runs(out, CLIPBOARD, f.clipboard);
  if (f.check) {
    out.push_back(CHECK);
    put_le(out, f.check->registers, 4);
    put_le(out, f.check->machine, 4);
    put_le(out, f.check->card, 4);
    // Bit i says that RAM block i's checksum follows. Blocks equal to those of the last check are
    // left out, so a check of a machine that changed little stays small; the first check has
    // nothing to compare with and lists all blocks.
    uint64_t mask = 0;
    for (uint32_t i = 0; i < RECORDING_RAM_BLOCKS; i++) {
      if (last == nullptr || last->ram[i] != f.check->ram[i]) mask |= uint64_t{1} << i;
    }
    put_le(out, mask, 8);
    for (uint32_t i = 0; i < RECORDING_RAM_BLOCKS; i++) {
      if ((mask >> i) & 1) put_le(out, f.check->ram[i], 4);
    }
  }
  // END closes the frame, so the instruction count behind it has to be written last.
  out.push_back(END);
  put_var(out, f.instructions);
}

void get_runs(In &in, std::vector<RecordedRead> &runs, bool clipboard) {
  if (!runs.empty()) in.fail("a frame has two lists of reads of one device");
  uint64_t n = in.var("a list of reads");
  // Every read takes at least one byte, so a length beyond the bytes left is false. The test comes
  // before the resize, which would otherwise allocate whatever the file asks for.
  if (n == 0 || n > in.left()) {
    in.fail("a list of reads has a bad length");
    return;
  }
  runs.resize(n);
  for (RecordedRead &r : runs) {
    r.value = in.var32("a read");
    uint64_t packed = in.var("a read");
    // The count is stored less one, so UINT32_MAX here would wrap to 0 when one is added below.
    if (packed / 8 >= UINT32_MAX) in.fail("a read's count is too large");
    r.count = static_cast<uint32_t>(packed / 8 + 1);
    r.kind = static_cast<uint8_t>((packed >> 1) & 3);
    r.stop = (packed & 1) != 0;
    // Kinds from CLIPBOARD_CONTROL up belong to the clipboard, those below to the serial line, the
    // same split Recorder::read and Replayer::read make.
    if ((r.kind >= RecordedRead::CLIPBOARD_CONTROL) != clipboard) in.fail("a read belongs to another device");
  }
}

// Fills in the predicted values first, then lets events replace them until END. Events may come in
// any order, but each kind once. `last` carries the checksums of the latest check from frame to
// frame, since a check names only the blocks that changed.
bool get_frame(In &in, RecordedFrame &f, const RecordedFrame &before, StateCheck &last) {
  f = RecordedFrame{};
  f.timer = before.timer + FRAME_MS;
  f.clock = before.clock;
  f.mouse = before.mouse;
  uint32_t seen = 0;  // the events this frame has had, one bit each
  for (;;) {
    uint64_t op = in.le(1, "the event stream");
    // Tested before op is used: a failed read gives 0, which would pass for END.
    if (!in.ok()) return false;
    if (op > CHECK) {
      in.fail("the event stream holds an unknown event " + std::to_string(op));
      return false;
    }
    if (op != END && (seen >> op) & 1) {
      in.fail("a frame holds two events of one kind");
      return false;
    }
    seen |= 1u << op;
    switch (op) {
      case END:
        f.instructions = in.var32("a frame's instructions");
        return in.ok();
      case TIMER:
        f.timer = in.var32("a timer event");
        break;
      case CLOCK: {
        uint64_t c = in.var("a clock event");
        // The stored value is the clock plus one, so it can reach 2^32: 0 means no clock, 1 means
        // a clock of 0, and 2^32 means a clock of UINT32_MAX.
        if (c > uint64_t{UINT32_MAX} + 1) in.fail("a clock event holds a number too large");
        f.clock = c == 0 ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(c - 1));
        break;
      }
      case KEYS: {
        uint64_t n = in.var("a keys event");
        if (n == 0 || n > 16) in.fail("a keys event holds " + std::to_string(n) + " bytes, not 1 to 16");
        // After a bad length nothing is taken, so the fault already noted stays the one reported.
        std::string_view b = in.take(in.ok() ? n : 0, "a keys event");
        f.keys.assign(b.begin(), b.end());
        break;
      }
      case MOUSE:
        f.mouse = in.var32("a mouse event");
        break;
      case CPU: {
        RISC_CpuState c{};
        c.PC = in.var32("a registers event");
        for (uint32_t &r : c.R) r = in.var32("a registers event");
        c.H = in.var32("a registers event");
        uint32_t flags = in.var32("a registers event");
        if (flags > 15) in.fail("a registers event holds bad flags");
        c.Z = flags & 1;
        c.N = flags & 2;
        c.C = flags & 4;
        c.V = flags & 8;
        f.cpu = c;
        break;
      }
      case PAUSED:
        f.paused_ms = in.var32("a pause event");
        break;
      case SERIAL:
        get_runs(in, f.serial, false);
        break;
      case CLIPBOARD:
        get_runs(in, f.clipboard, true);
        break;
      case CHECK: {
        // Starts from the last check, so blocks whose mask bit is clear keep their earlier
        // checksums.
        StateCheck c = last;
        c.registers = static_cast<uint32_t>(in.le(4, "a check"));
        c.machine = static_cast<uint32_t>(in.le(4, "a check"));
        c.card = static_cast<uint32_t>(in.le(4, "a check"));
        uint64_t mask = in.le(8, "a check");
        for (uint32_t i = 0; i < RECORDING_RAM_BLOCKS; i++) {
          if ((mask >> i) & 1) c.ram[i] = static_cast<uint32_t>(in.le(4, "a check"));
        }
        f.check = c;
        last = c;
        break;
      }
    }
    // One test after the switch serves all events: reads after a fault give zeros, so a half-read
    // event does no harm before the frame is refused here.
    if (!in.ok()) return false;
  }
}

// The stream inflated to exactly `size` bytes; false with *error otherwise.
bool inflate_exact(std::string_view in, uint64_t size, std::string *out, std::string *error) {
  // Allocates the full size in advance, so the caller must have bounded it.
  out->resize(size);
  CodecInflated r = codec_uncompress(in, out->data(), size);
  // Besides the right size, all the input must be used: bytes left behind the compressed stream
  // are a fault too.
  const bool whole = r.status == CodecInflate::DONE && r.got == size && r.used == in.size();
  if (!whole) set_error(error, "the event stream is not what its compressed form says");
  return whole;
}

std::string section(const char (&tag)[5], const std::string &body) {
  // Four letters without the NUL that makes the tag an array of five, then the body's length in 4
  // bytes.
  std::string out(tag, 4);
  put_le(out, body.size(), 4);
  return out + body;
}

}  // namespace

bool RecordedFrame::operator==(const RecordedFrame &o) const {
  auto same = [](const std::optional<RISC_CpuState> &a, const std::optional<RISC_CpuState> &b) {
    // Two absent register sets are equal, an absent and a present one are not; same_cpu is reached
    // only with both present.
    return a.has_value() == b.has_value() && (!a || same_cpu(*a, *b));
  };
  return timer == o.timer && clock == o.clock && keys == o.keys && mouse == o.mouse && same(cpu, o.cpu) &&
         paused_ms == o.paused_ms && serial == o.serial && clipboard == o.clipboard &&
         instructions == o.instructions && check == o.check;
}

// ---------------------------------------------------------------------------
// Encoding and decoding

std::string recording_encode(const Recording &rec) {
  std::string events;
  // The frame before the first is made up from the snapshot's timer and mouse. recording_decode
  // sets up the same one; if the two differed, the first frame would decode to other values.
  RecordedFrame before;
  before.timer = rec.start.state.current_tick;
  before.mouse = rec.start.state.mouse;
  const StateCheck *last = nullptr;
  for (const RecordedFrame &f : rec.frames) {
    put_frame(events, f, before, last);
    // Points into rec.frames, which doesn't change during the loop.
    if (f.check) last = &*f.check;
    before = f;
  }
  std::string packed = codec_compress(events);
  std::string info;
  put_le(info, rec.frames.size(), 8);
  put_le(info, rec.check_every, 4);
  put_le(info, rec.instructions, 8);
  std::string evts;
  put_le(evts, events.size(), 8);
  evts += packed;
  std::string body = section("SNAP", rec.snapshot) + section("INFO", info) + section("EVTS", evts);
  std::string out(MAGIC, sizeof MAGIC);
  put_le(out, RECORDING_VERSION, 4);
  put_le(out, body.size(), 8);
  put_le(out, codec_crc32(body), 4);
  return out + body;
}

// Checks from the outside in: magic, version, length, checksum, sections, snapshot, then the
// frames. What a later step relies on has been tested by an earlier one. On failure *rec may be
// partly filled and must not be used.
bool recording_decode(std::string_view bytes, Recording *rec, std::string *error) {
  *rec = Recording{};
  In head(bytes);
  std::string_view magic = head.take(sizeof MAGIC, "the file");
  if (!head.ok() || magic != std::string_view(MAGIC, sizeof MAGIC)) {
    set_error(error, "it is not a recording");
    return false;
  }
  uint32_t version = static_cast<uint32_t>(head.le(4, "the header"));
  uint64_t length = head.le(8, "the header");
  uint32_t crc = static_cast<uint32_t>(head.le(4, "the header"));
  if (!head.ok()) {
    set_error(error, head.error());
    return false;
  }
  // Tested before length and checksum, so that a file of another version is reported as such and
  // not as damaged.
  if (version != RECORDING_VERSION) {
    set_error(error, "it is of format version " + std::to_string(version) + "; this program reads version " +
                         std::to_string(RECORDING_VERSION));
    return false;
  }
  // The subtraction can't wrap: the header was read in full, so there are at least HEADER_BYTES
  // bytes.
  if (length != bytes.size() - HEADER_BYTES) {
    set_error(error, "its body is " + std::to_string(bytes.size() - HEADER_BYTES) + " bytes, not the " +
                         std::to_string(length) + " its header says");
    return false;
  }
  std::string_view body = bytes.substr(HEADER_BYTES);
  if (codec_crc32(body) != crc) {
    set_error(error, "its checksum is wrong (the file is damaged)");
    return false;
  }
  In in(body);
  std::string_view sections[3];
  const char *tags[3] = {"SNAP", "INFO", "EVTS"};
  // The three sections are required in this order. After a fault the rest of the loop reads zeros
  // and takes nothing, so one test behind it is enough.
  for (int i = 0; i < 3; i++) {
    std::string_view tag = in.take(4, "the body");
    uint32_t len = static_cast<uint32_t>(in.le(4, "the body"));
    if (in.ok() && tag != tags[i]) in.fail(std::string("its section ") + tags[i] + " is missing");
    sections[i] = in.take(len, "a section");
  }
  if (in.ok() && !in.at_end()) in.fail("it has bytes after its last section");
  if (!in.ok()) {
    set_error(error, in.error());
    return false;
  }
  std::string why;
  rec->snapshot = std::string(sections[0]);
  if (!snapshot_decode(rec->snapshot, &rec->start, &why)) {
    set_error(error, "its snapshot is bad: " + why);
    return false;
  }
  In info(sections[1]);
  uint64_t frames = info.le(8, "the section INFO");
  rec->check_every = static_cast<uint32_t>(info.le(4, "the section INFO"));
  uint64_t instructions = info.le(8, "the section INFO");
  if (info.ok() && !info.at_end()) info.fail("the section INFO is too long");
  // Recorder::end_frame takes 0 to mean no checks, as in a recording kept in memory; a file must
  // have an interval.
  if (info.ok() && rec->check_every == 0) info.fail("it checks its state every 0 frames");
  In evts(sections[2]);
  uint64_t size = evts.le(8, "the section EVTS");
  // Has to come before the bounds below, which subtract the 8 bytes of the size field from the
  // section's length.
  if (!info.ok() || !evts.ok()) {
    set_error(error, !info.ok() ? info.error() : evts.error());
    return false;
  }
  // Every frame takes at least two bytes of the stream, and zlib packs at most about 1032 bytes into one.
  if (size > RECORDING_MAX_BYTES || size > (sections[2].size() - 8) * 1032 + 64 || frames > size / 2) {
    set_error(error, "its event stream's size or frame count is out of bounds");
    return false;
  }
  if (frames > RECORDING_MAX_FRAMES) {
    set_error(error, "it holds more frames than a replay takes, " + std::to_string(RECORDING_MAX_FRAMES));
    return false;
  }
  std::string events;
  if (!inflate_exact(sections[2].substr(8), size, &events, error)) return false;
  In stream(events);
  // Bounded by the tests above, so a false count can't reserve an excessive amount.
  rec->frames.reserve(frames);
  RecordedFrame before;
  before.timer = rec->start.state.current_tick;
  before.mouse = rec->start.state.mouse;
  // Shared by all frames, because a check may refer to blocks of any earlier one.
  StateCheck last;
  uint64_t sum = 0;
  while (!stream.at_end()) {
    RecordedFrame f;
    if (!get_frame(stream, f, before, last)) break;
    // No more frames in memory than it says, whatever the stream holds.
    if (rec->frames.size() == frames) {
      stream.fail("it holds more than the " + std::to_string(frames) + " frames it says");
      break;
    }
    sum += f.instructions;
    rec->frames.push_back(std::move(f));
    // Copied from the list, since f was moved away.
    before = rec->frames.back();
  }
  if (stream.ok() && rec->frames.size() != frames) {
    stream.fail("it holds " + std::to_string(rec->frames.size()) + " frames, not the " +
                std::to_string(frames) + " it says");
  }
  // The total is stored apart from the frames, so it serves as a cross-check on them.
  if (stream.ok() && sum != instructions) stream.fail("its frames' instructions do not add up to its count");
  if (!stream.ok()) {
    // The number of frames read so far is also the index, from 0, of the one that failed.
    set_error(error, "frame " + std::to_string(rec->frames.size()) + ": " + stream.error());
    return false;
  }
  rec->instructions = instructions;
  return true;
}

bool recording_load(const std::string &path, Recording *rec, std::string *error) {
  auto refuse = [&](const std::string &why) {
    set_error(error, "Can't replay \"" + path + "\": " + why);
    return false;
  };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the kind of file
  // can be tested only afterwards.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved because close may change errno.
    int err = errno;
    close(fd);
    return refuse(strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return refuse(S_ISDIR(st.st_mode) ? strerror(EISDIR) : "it is not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > RECORDING_MAX_BYTES) {
    close(fd);
    return refuse("it is larger than a recording can be");
  }
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::exception &) {
    close(fd);
    return refuse("not enough memory");
  }
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file or an error leaves got short, and the comparison after the loop refuses the
    // file. Bytes added since fstat are not read.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) return refuse("it changed while read");
  std::string why;
  // Decoding allocates by sizes found in the file, so running out of memory is an answer about
  // this file and not the end of the program.
  try {
    if (!recording_decode(bytes, rec, &why)) return refuse(why);
  } catch (const std::bad_alloc &) {
    return refuse("not enough memory");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Checks

StateCheck state_check(const RISC *risc, const Disk *disk) {
  StateCheck c;
  RISC_State s = risc_get_state(risc);
  Hash regs;
  regs.u32(s.PC);
  for (uint32_t r : s.R) regs.u32(r);
  regs.u32(s.H);
  // The same bits as flags_of, which takes an RISC_CpuState and not the full state.
  regs.u32((s.Z ? 1u : 0u) | (s.N ? 2u : 0u) | (s.C ? 4u : 0u) | (s.V ? 8u : 0u));
  c.registers = regs.value();
  // Not the idle budget, the stop request or the damage: how the host splits
  // its runs and when it draws is no part of the guest's path.
  Hash m;
  for (uint32_t v :
       {s.mem_size, s.display_start, static_cast<uint32_t>(s.fb_width), static_cast<uint32_t>(s.fb_height),
        s.current_tick, s.switches, s.leds, s.mouse, s.key_cnt, s.spi_selected}) {
    m.u32(v);
  }
  // Only the bytes queued count; what lies behind them in the buffer may differ without any effect
  // on the check. The count itself is hashed above.
  m.bytes(s.key_buf.data(), std::min<size_t>(s.key_cnt, s.key_buf.size()));
  c.machine = m.value();
  Hash card;
  // Without a disk nothing is hashed, so two runs without one agree.
  if (disk != nullptr) {
    DiskProtocol p = disk->get_protocol();
    card.u32(static_cast<uint32_t>(p.state));
    for (uint32_t v : p.rx_buf) card.u32(v);
    card.u32(static_cast<uint32_t>(p.rx_idx));
    for (uint32_t v : p.tx_buf) card.u32(v);
    card.u32(static_cast<uint32_t>(p.tx_cnt));
    card.u32(static_cast<uint32_t>(p.tx_idx));
  }
  c.card = card.value();
  const uint32_t *ram = risc_read_ram(risc);
  for (uint32_t i = 0; i < RECORDING_RAM_BLOCKS; i++) {
    auto [first, end] = ram_block(s.mem_size, i);
    c.ram[i] = codec_crc32(std::string_view(reinterpret_cast<const char *>(ram + first), (end - first) * 4));
  }
  return c;
}

// Names the parts that differ, joined by commas, or gives an empty string when all agree. The
// memory size must be that of the checked machine, as it decides which addresses a block covers.
std::string check_difference(const StateCheck &recorded, const StateCheck &now, uint32_t mem_size) {
  std::string parts;
  auto add = [&](const std::string &part) { parts += (parts.empty() ? "" : ", ") + part; };
  if (recorded.registers != now.registers) add("the processor's registers");
  if (recorded.machine != now.machine) add("the machine's timer, keyboard, mouse, LEDs or SPI selection");
  if (recorded.card != now.card) add("the SD card's protocol state");
  for (uint32_t i = 0; i < RECORDING_RAM_BLOCKS; i++) {
    if (recorded.ram[i] == now.ram[i]) continue;
    // Neighbouring blocks that differ make one range.
    uint32_t j = i;
    while (j + 1 < RECORDING_RAM_BLOCKS && recorded.ram[j + 1] != now.ram[j + 1]) j++;
    auto [first, unused] = ram_block(mem_size, i);
    auto [unused2, end] = ram_block(mem_size, j);
    (void)unused;
    (void)unused2;
    // Block bounds are word indices with the end excluded, printed as byte addresses with the end
    // included: words 0x400 to 0x800 become 0x00001000-0x00001FFF.
    add("RAM " + hex(first * 4) + "-" + hex(end * 4 - 1));
    // Continues behind the range just reported; the loop's own step moves past its last block.
    i = j;
  }
  return parts;
}

// ---------------------------------------------------------------------------
// Recording

bool Recorder::start(const SnapshotParts &parts, std::string *error) {
  Snapshot s;
  // Captured into a local first, so that a failure leaves the recording held so far as it was.
  if (!snapshot_capture(parts, &s, error)) return false;
  rec_ = Recording{};
  rec_.snapshot = snapshot_encode(s);
  rec_.start = std::move(s);
  // The registers, the length of the keyboard queue and the instruction count as they stand now.
  // begin_frame and end_frame work out differences from these three.
  cpu_ = risc_get_cpu_state(parts.risc);
  key_cnt_ = risc_keyboard_queued(parts.risc);
  instructions_at_ = risc_instructions(parts.risc);
  frame_ = RecordedFrame{};
  frame_.timer = rec_.start.state.current_tick;
  frame_.mouse = rec_.start.state.mouse;
  frame_.clock = risc_get_clock(parts.risc);
  active_ = true;
  in_frame_ = false;
  return true;
}

void Recorder::start_in_memory(RISC *risc) {
  rec_ = Recording{};
  // Turns end_frame's checks off, so frames cost no hashing of RAM. There is no snapshot either,
  // and recording_decode refuses an interval of 0, so such a recording is for use in memory.
  rec_.check_every = 0;
  frame_ = RecordedFrame{};
  frame_.timer = risc_get_state(risc).current_tick;
  resync(risc);
  active_ = true;
  in_frame_ = false;
}

// Takes the machine's present state as the new baseline. Changes made to registers or the keyboard
// queue before this call are not recorded as input, and instructions run before it are not
// counted.
void Recorder::resync(RISC *risc) {
  cpu_ = risc_get_cpu_state(risc);
  key_cnt_ = risc_keyboard_queued(risc);
  instructions_at_ = risc_instructions(risc);
}

// Opens a frame with the registers as they were before a change, so that begin_frame finds the
// difference and records the new ones. No pause is recorded with it.
void Recorder::split_begin(RISC *risc, const RISC_CpuState &cpu_before) {
  if (!active_) return;
  cpu_ = cpu_before;
  begin_frame(risc, 0);
}

void Recorder::begin_frame(RISC *risc, uint32_t paused_ms) {
  // When the recording is full no frame is opened, so read and end_frame then do nothing.
  if (!active_ || full()) return;
  RISC_State s = risc_get_state(risc);
  RecordedFrame f;
  f.timer = s.current_tick;
  f.clock = risc_get_clock(risc);
  f.mouse = s.mouse;
  f.paused_ms = paused_ms;
  // Between frames only the host fills the keyboard queue: what is new came in since the last frame.
  if (s.key_cnt > key_cnt_) f.keys.assign(s.key_buf.begin() + key_cnt_, s.key_buf.begin() + s.key_cnt);
  // end_frame left the registers as the guest had them, so a difference now was made from outside.
  // The replay can't arrive at it by running and has to be given the registers.
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  if (!same_cpu(cpu, cpu_)) f.cpu = cpu;
  frame_ = std::move(f);
  in_frame_ = true;
}

// Adds one device read to the open frame. Equal reads in a row become one run with a count, which
// keeps a guest that polls a status register from filling the list: values 1, 1, 1, 3 of one kind
// give two runs, with counts 3 and 1.
void Recorder::read(uint8_t kind, uint32_t value, bool stop) {
  if (!active_ || !in_frame_) return;
  std::vector<RecordedRead> &runs =
      kind >= RecordedRead::CLIPBOARD_CONTROL ? frame_.clipboard : frame_.serial;
  if (!runs.empty()) {
    RecordedRead &last = runs.back();
    // The stop flag has to match as well, because Replayer::read hands a run's flag out with each
    // of its reads. The limit keeps the count from wrapping.
    if (last.value == value && last.kind == kind && last.stop == stop && last.count < UINT32_MAX - 1) {
      last.count++;
      return;
    }
  }
  runs.push_back({value, kind, stop, 1});
}

void Recorder::end_frame(RISC *risc, const Disk *disk) {
  if (!active_ || !in_frame_) return;
  // Reads reported between frames are ignored from here on.
  in_frame_ = false;
  const uint64_t now = risc_instructions(risc);
  frame_.instructions = static_cast<uint32_t>(now - instructions_at_);
  instructions_at_ = now;
  rec_.instructions += frame_.instructions;
  // Counts the frame being closed: with an interval of 60 in a fresh recording, the frames at
  // positions 59, 119 and so on carry a check.
  if (rec_.check_every != 0 && (rec_.frames.size() + 1) % rec_.check_every == 0) {
    frame_.check = state_check(risc, disk);
  }
  // Taken after the guest has run, so its own changes are not mistaken for host input by the next
  // begin_frame.
  cpu_ = risc_get_cpu_state(risc);
  key_cnt_ = risc_keyboard_queued(risc);
  rec_.frames.push_back(std::move(frame_));
  frame_ = RecordedFrame{};
}

// Forgets the frames before the given number, which counts from the start of recording and not
// from the list's front. With frames 100 to 149 held, 120 drops twenty and leaves first_frame at
// 120; 200 drops all fifty and leaves it at 150.
void Recorder::drop_before(uint64_t frame) {
  if (frame <= rec_.first_frame) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(frame - rec_.first_frame, rec_.frames.size()));
  uint64_t dropped = 0;
  for (size_t i = 0; i < n; i++) dropped += rec_.frames[i].instructions;
  rec_.frames.erase(rec_.frames.begin(), rec_.frames.begin() + static_cast<std::ptrdiff_t>(n));
  rec_.first_frame += n;
  // What leaves the total is added to the start, so the instruction at which the recording ends
  // stays the same.
  rec_.first_instruction += dropped;
  rec_.instructions -= dropped;
}

// Counts capacity, not size, since that is what the vectors occupy. The snapshot is not included.
size_t Recorder::bytes() const {
  size_t sum = rec_.frames.capacity() * sizeof(RecordedFrame);
  for (const RecordedFrame &f : rec_.frames) {
    sum += f.keys.capacity() + (f.serial.capacity() + f.clipboard.capacity()) * sizeof(RecordedRead);
  }
  return sum;
}

bool Recorder::save(const std::string &path, const KeptFiles *kept, std::string *error) {
  // Recording ends here even when the save fails.
  active_ = false;
  auto refuse = [&](const std::string &why) {
    set_error(error, "Can't write recording \"" + path + "\": " + why);
    return false;
  };
  std::string bytes;
  try {
    bytes = recording_encode(rec_);
  } catch (const std::bad_alloc &) {
    return refuse("not enough memory");
  }
  OutputFile out;
  std::string why;
  if (!out.open(path, kept, OutputUse::WHOLE, &why)) return refuse(why);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(out.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Returning early drops `out` without a commit, which leaves the target as it was.
    if (n <= 0) return refuse(strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (!out.commit(&why, true)) return refuse(why);
  return true;
}

// ---------------------------------------------------------------------------
// Replaying

void Replayer::diverge(const std::string &what) {
  // Only the first divergence is kept, as later ones usually follow from it. next_ is already past
  // the current frame: with first_frame 100 and next_ 5 the frame named is 104.
  if (!divergence_) divergence_ = ReplayDivergence{rec_.first_frame + (next_ == 0 ? 0 : next_ - 1), what};
}

// Moves the position only; the caller has to bring the machine to the matching state. Numbers
// before the first frame or past the last are brought into range, and an earlier divergence is
// forgotten.
void Replayer::seek(uint64_t frame) {
  frame = std::max(frame, rec_.first_frame) - rec_.first_frame;
  next_ = static_cast<size_t>(std::min<uint64_t>(frame, rec_.frames.size()));
  current_ = nullptr;
  divergence_.reset();
}

// Puts the recorded input into the machine and returns how many instructions the caller must run
// before end_frame. A frame may hold 0 instructions itself, so done() and not the result tells the
// end.
uint32_t Replayer::begin_frame(RISC *risc) {
  if (done()) return 0;
  const RecordedFrame &f = rec_.frames[next_++];
  // Points into the list of frames, which must not change before end_frame.
  current_ = &f;
  serial_run_ = clipboard_run_ = 0;
  serial_used_ = clipboard_used_ = 0;
  if (f.cpu) risc_set_cpu_state(risc, *f.cpu);
  risc_set_time(risc, f.timer);
  risc_set_clock(risc, f.clock);
  if (!f.keys.empty()) {
    // A queue no longer than before means that the keys were not taken. The guest would then lack
    // input it had in the recording, so this counts as a divergence.
    const uint32_t before = risc_keyboard_queued(risc);
    risc_keyboard_input(risc, f.keys.data(), static_cast<uint32_t>(f.keys.size()));
    if (risc_keyboard_queued(risc) == before) diverge("the keyboard queue has no room for the recorded keys");
  }
  risc_mouse_moved(risc, static_cast<int>(f.mouse & 0xFFF), static_cast<int>((f.mouse >> 12) & 0xFFF));
  // x is in bits 0 to 11 and y in bits 12 to 23 of the mouse word; button 1 is bit 26, button 2
  // bit 25 and button 3 bit 24.
  for (int button = 1; button <= 3; button++) risc_mouse_button(risc, button, (f.mouse >> (27 - button)) & 1);
  return f.instructions;
}

// Answers a device read from the current frame. Serial line and clipboard each have their own
// place in their own list, so the order between the two devices is not checked, only the order
// within each.
uint32_t Replayer::read(uint8_t kind, bool *stop) {
  *stop = false;
  if (current_ == nullptr) return 0;
  const bool clip = kind >= RecordedRead::CLIPBOARD_CONTROL;
  const std::vector<RecordedRead> &runs = clip ? current_->clipboard : current_->serial;
  size_t &run = clip ? clipboard_run_ : serial_run_;
  uint32_t &used = clip ? clipboard_used_ : serial_used_;
  // The guest asked for something the recording doesn't have next. It gets 0 and no stop, and the
  // place in the list stays where it is.
  if (run >= runs.size() || runs[run].kind != kind) {
    diverge(std::string("the guest read the ") + (clip ? "clipboard" : "serial line") +
            " where the recording has " + (run >= runs.size() ? "no read" : "another register's read"));
    return 0;
  }
  const RecordedRead &r = runs[run];
  *stop = r.stop;
  // A run is left once all its reads are used, so a run read only in part still counts as unread
  // in end_frame.
  if (++used == r.count) {
    run++;
    used = 0;
  }
  return r.value;
}

void Replayer::end_frame(RISC *risc, const Disk *disk) {
  if (current_ == nullptr) return;
  const RecordedFrame &f = *current_;
  // Cleared before any return, so reads outside a frame give 0 without a divergence.
  current_ = nullptr;
  // After a divergence the state can't be expected to match, so the costly check is skipped.
  if (divergence_) return;
  if (serial_run_ < f.serial.size() || clipboard_run_ < f.clipboard.size()) {
    diverge(std::string("the guest read the ") +
            (serial_run_ < f.serial.size() ? "serial line" : "clipboard") +
            " fewer times than in the recording");
    return;
  }
  if (f.check) {
    StateCheck now = state_check(risc, disk);
    if (now != *f.check) diverge(check_difference(*f.check, now, risc_get_mem_size(risc)) + " differ");
  }
}

// ---------------------------------------------------------------------------
// Taps

uint32_t SerialTap::read(uint8_t kind) {
  bool stop = false;
  uint32_t value = 0;
  if (replayer != nullptr) {
    // In a replay the real line is not read, so no input is taken from it.
    value = replayer->read(kind, &stop);
  } else if (line != nullptr) {
    value = kind == RecordedRead::SERIAL_STATUS ? line->read_status() : line->read_data();
    stop = line->take_stop_request();
  }
  // Only live reads are passed on, so a replay doesn't record itself. The recorder and the history
  // get the same value and stop flag.
  if (replayer == nullptr && recorder != nullptr) recorder->read(kind, value, stop);
  if (replayer == nullptr && history != nullptr) history->read(kind, value, stop);
  if (stop) request_stop();
  return value;
}

void SerialTap::write_data(uint32_t value) {
  if (line == nullptr || (replayer != nullptr && !writes_in_replay)) return;
  line->write_data(value);
  // The request is taken first and the replayer tested second: a replay must clear it as well,
  // though it doesn't act on it. Swapping the two would leave it pending for a later read or
  // write.
  if (line->take_stop_request() && replayer == nullptr) request_stop();
}

uint32_t ClipboardTap::read(uint8_t kind) {
  bool stop = false;
  uint32_t value = 0;
  if (replayer != nullptr) {
    value = replayer->read(kind, &stop);
  } else if (clipboard != nullptr) {
    value = kind == RecordedRead::CLIPBOARD_CONTROL ? clipboard->read_control() : clipboard->read_data();
    stop = clipboard->take_stop_request();
  }
  if (replayer == nullptr && recorder != nullptr) recorder->read(kind, value, stop);
  if (replayer == nullptr && history != nullptr) history->read(kind, value, stop);
  // Also reached in a replay, where the flag comes from the recorded read.
  if (stop) request_stop();
  return value;
}

void ClipboardTap::write_control(uint32_t value) {
  // Unlike the serial line's, clipboard writes go through in a replay without a switch to allow
  // them.
  if (clipboard == nullptr) return;
  clipboard->write_control(value);
  if (clipboard->take_stop_request() && replayer == nullptr) request_stop();
}

void ClipboardTap::write_data(uint32_t value) {
  if (clipboard == nullptr) return;
  clipboard->write_data(value);
  // As in write_control, the request is cleared in a replay but not acted on.
  if (clipboard->take_stop_request() && replayer == nullptr) request_stop();
}
