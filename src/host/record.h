// Recordings: everything that reaches the guest from outside, frame by
// frame, from a snapshot taken when the recording starts; played back, the
// machine does again exactly what it did.
//
//     Recorder recorder;                                     // the session owns one of each
//     recorder.start(session.parts(), &error);               // the snapshot of now
//     ...                                                    // each frame, the session calls:
//     recorder.begin_frame(risc);                            //   the host's input as it entered the machine
//     recorder.serial_read(RecordedRead::SERIAL_STATUS, v, stop);   // each answer a device gave the guest
//     recorder.end_frame(risc, disk);                        //   the frame's instructions, now and then a
//     check recorder.save("session.rec", session.disk(), &error);
//
//     Recording rec;
//     if (!recording_load("session.rec", &rec, &error)) ...  // one line: Can't replay "session.rec": ...
//
// What a frame holds, in the order the host gave it: the timer's value
// (when it is not 16 ms more than the frame before's), the clock register's
// (when it changed), the PS/2 bytes that went into the keyboard queue, the
// mouse register (when it changed: the position and the buttons), the
// processor's registers when the host set them (a reset, the monitor), the
// host's milliseconds spent paused before it, the answers the serial line
// (ZURide or a raw line: status, data bytes and so the bytes of every file
// the guest receives) and the clipboard (the texts the guest reads) gave the
// guest while it ran, and the instructions it ran (more than 416666 in turbo).
// Every few frames it also holds hashes of the machine's state: the
// processor's registers, the rest of the machine's record, the SD card's
// protocol and RAM in 64 blocks.
//
// The file, every number little-endian:
//
//     "RISCREC\n", format version (u32), body length (u64), CRC-32 of the body (u32)
//     body: sections, each a four-letter tag, its length (u32) and its bytes:
//       SNAP  the snapshot the recording starts from, a snapshot file whole
//             (with its own checks, and the disk image's size and SHA-256)
//       INFO  frames (u64), frames between checks (u32), instructions run (u64)
//       EVTS  the event stream's length (u64), then the stream compressed with zlib
//
// The event stream is a sequence of frames, each a list of events that ends
// with its instruction count; numbers in it are unsigned LEB128:
//
//     1 TIMER t        2 CLOCK c        3 KEYS n bytes      4 MOUSE m
//     5 CPU PC R0..R15 H flags          6 PAUSED ms
//     7 SERIAL n runs  8 CLIPBOARD n runs, a run being: value, (count - 1) * 8 + kind * 2 + stop
//     9 CHECK registers machine card ram-mask (u64) and the ram hashes that changed
//     0 END instructions
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard.h"
#include "output-file.h"
#include "risc-io.h"
#include "risc.h"
#include "snapshot.h"

inline constexpr uint32_t RECORDING_VERSION = 1;
inline constexpr uint32_t RECORDING_CHECK_EVERY =
    30;  // frames between hashes of the state, about half a second
inline constexpr uint32_t RECORDING_RAM_BLOCKS = 64;
// The most a recording's file or its event stream may hold.
inline constexpr uint64_t RECORDING_MAX_BYTES = uint64_t{1} << 30;
// The most frames a recording holds (some nine hours of the guest's time):
// in memory a frame takes some 460 bytes, so a replay's stays under 1 GiB.
inline constexpr uint64_t RECORDING_MAX_FRAMES = uint64_t{1} << 21;

// The answers a device gave the guest, in runs of equal ones.
struct RecordedRead {
  enum Kind : uint8_t { SERIAL_STATUS = 0, SERIAL_DATA = 1, CLIPBOARD_CONTROL = 2, CLIPBOARD_DATA = 3 };
  uint32_t value = 0;
  uint8_t kind = SERIAL_STATUS;  // within the serial runs 0 or 1, within the clipboard's 2 or 3
  bool stop = false;             // the device asked the run to end after each of these reads
  uint32_t count = 1;
  bool operator==(const RecordedRead &) const = default;
};

// Hashes of the machine's state at the end of a frame.
struct StateCheck {
  uint32_t registers = 0;  // PC, R0..R15, H and the flags
  uint32_t machine = 0;    // layout, timer, switches, LEDs, mouse, keyboard queue, SPI selection
  uint32_t card = 0;       // the SD card's protocol state
  std::array<uint32_t, RECORDING_RAM_BLOCKS> ram{};
  bool operator==(const StateCheck &) const = default;
};

struct RecordedFrame {
  uint32_t timer = 0;
  std::optional<uint32_t> clock;  // none: no clock was set (the host's time at every read)
  std::vector<uint8_t> keys;
  uint32_t mouse = 0;
  std::optional<RISC_CpuState> cpu;  // the host set the processor's registers before the frame
  uint32_t paused_ms = 0;            // the host held the guest this long before the frame
  std::vector<RecordedRead> serial, clipboard;
  uint32_t instructions = 0;
  std::optional<StateCheck> check;
  bool operator==(const RecordedFrame &) const;
};

struct Recording {
  std::string snapshot;  // a snapshot file's bytes
  Snapshot start;        // the same, decoded
  uint32_t check_every = RECORDING_CHECK_EVERY;
  std::vector<RecordedFrame> frames;
  uint64_t instructions = 0;  // the sum of the frames'
  // A recording kept in memory drops the frames it no longer needs: the
  // first one kept is frame first_frame, first_instruction instructions in.
  uint64_t first_frame = 0;
  uint64_t first_instruction = 0;
};

std::string recording_encode(const Recording &rec);
// Checks the magic number, the version, the length, the checksum, the
// snapshot and every event; false with *error (one line, no file name) on
// the first fault found. The frames' own values are the guest's and go
// unchecked: a replay tells where they lead somewhere else.
bool recording_decode(std::string_view bytes, Recording *rec, std::string *error);
// Errors read: Can't replay "PATH": REASON
bool recording_load(const std::string &path, Recording *rec, std::string *error);

// The hashes of the machine's state now.
StateCheck state_check(const RISC *risc, const Disk *disk);
// The parts of two checks that differ, for a person: "the processor's
// registers", "RAM 0x00010000-0x00013FFF", ... joined with ", ".
std::string check_difference(const StateCheck &recorded, const StateCheck &now, uint32_t mem_size);

// The recording being made: the session hands it what crosses into the machine.
class Recorder {
 public:
  bool active() const { return active_; }
  // Takes the snapshot the recording starts from; false with *error (as
  // snapshot_capture gives it) when the machine can't be captured.
  bool start(const SnapshotParts &parts, std::string *error);
  // The same for a recording kept in memory to run forward again on this
  // machine: no snapshot and no checks.
  void start_in_memory(RISC *risc);
  // The machine's input registers and instruction count as they are now are
  // the next frame's starting point (after the machine was run elsewhere to here).
  void resync(RISC *risc);
  // A frame in two where the host changed the registers inside it: the part
  // run so far ends, and the rest begins with the registers set (cpu_before:
  // as the guest had left them).
  void split_end(RISC *risc, const Disk *disk) { end_frame(risc, disk); }
  void split_begin(RISC *risc, const RISC_CpuState &cpu_before);
  // The host's input as it stands in the machine now, before the frame runs.
  void begin_frame(RISC *risc, uint32_t paused_ms);
  void read(uint8_t kind, uint32_t value, bool stop);
  void end_frame(RISC *risc, const Disk *disk);
  uint64_t frames() const { return rec_.first_frame + rec_.frames.size(); }  // also those dropped
  // A recording to a file that holds RECORDING_MAX_FRAMES takes no more frames.
  bool full() const { return rec_.check_every != 0 && rec_.frames.size() >= RECORDING_MAX_FRAMES; }
  const Recording &recording() const { return rec_; }
  // Drops the frames before this one (a recording kept in memory only).
  void drop_before(uint64_t frame);
  // The bytes its frames take in memory.
  size_t bytes() const;
  // Ends the recording and writes it to path as any output file is written
  // (kept: the files it may not be, such as the disk image). Errors read:
  // Can't write recording "PATH": REASON
  bool save(const std::string &path, const KeptFiles *kept, std::string *error);

 private:
  bool active_ = false;
  bool in_frame_ = false;
  Recording rec_;
  RecordedFrame frame_;
  // The machine's input registers as the last frame left them.
  RISC_CpuState cpu_{};
  uint32_t key_cnt_ = 0;
  uint64_t instructions_at_ = 0;
};

// Where a replay leaves the recorded path.
struct ReplayDivergence {
  uint64_t frame = 0;
  std::string what;  // "the processor's registers, RAM 0x...", or what the guest did otherwise
};

// A recording played back: the session takes each frame's input from it.
class Replayer {
 public:
  explicit Replayer(Recording rec) : rec_(std::move(rec)) {}
  const Recording &recording() const { return rec_; }
  bool done() const { return next_ >= rec_.frames.size() || divergence_.has_value(); }
  uint64_t frame() const { return rec_.first_frame + next_; }  // the next frame to play
  // Puts the next frame's input into the machine; the frame must run the instructions it returns.
  uint32_t begin_frame(RISC *risc);
  // The next frame to play is this one; a divergence is forgotten.
  void seek(uint64_t frame);
  // The next answer of that device, as recorded; a read beyond them leaves the path.
  uint32_t read(uint8_t kind, bool *stop);
  // The frame's instructions are done: the reads must all be taken and the state must match the check.
  void end_frame(RISC *risc, const Disk *disk);
  const std::optional<ReplayDivergence> &divergence() const { return divergence_; }

 private:
  void diverge(const std::string &what);

  Recording rec_;
  size_t next_ = 0;
  const RecordedFrame *current_ = nullptr;
  size_t serial_run_ = 0, clipboard_run_ = 0;
  uint32_t serial_used_ = 0, clipboard_used_ = 0;  // reads taken of the current run
  std::optional<ReplayDivergence> divergence_;
};

// Sits between the machine and its serial line: every answer the guest reads
// goes to the recorder, or comes from the replay in place of the line.
class SerialTap final : public RISC_Serial {
 public:
  uint32_t read_status() override { return read(RecordedRead::SERIAL_STATUS); }
  uint32_t read_data() override { return read(RecordedRead::SERIAL_DATA); }
  void write_data(uint32_t value) override;

  RISC_Serial *line = nullptr;  // none: the machine has no serial line
  Recorder *recorder = nullptr;
  Recorder *history = nullptr;  // the frames kept in memory for the way back
  Replayer *replayer = nullptr;
  bool writes_in_replay = false;  // a replay's writes still reach the line (a raw line's output file)

 private:
  uint32_t read(uint8_t kind);
};

// The same between the machine and the clipboard: the guest's puts reach the
// clipboard also in a replay.
class ClipboardTap final : public RISC_Clipboard {
 public:
  void write_control(uint32_t value) override;
  uint32_t read_control() override { return read(RecordedRead::CLIPBOARD_CONTROL); }
  void write_data(uint32_t value) override;
  uint32_t read_data() override { return read(RecordedRead::CLIPBOARD_DATA); }

  ClipboardDevice *clipboard = nullptr;
  Recorder *recorder = nullptr;
  Recorder *history = nullptr;
  Replayer *replayer = nullptr;

 private:
  uint32_t read(uint8_t kind);
};
