// Recordings: the file's format and its refusals, and sessions recorded and
// replayed on every engine, exactly or to the frame where a changed input
// leads them elsewhere.
#include "record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "asm.h"
#include "risc-state.h"
#include "session.h"
#include "snapshot-codec.h"
#include "test-support.h"

namespace {

// Reads every register that brings the outside in, and keeps a running sum
// of what it read in a ring of RAM words, so that any other answer shows.
const char *const GUEST = R"(
        MOV   R12, 0
        MOV   R8, 0
        MOV   R5, 0
loop:   LDW   R0, R12, -64
        LDW   R1, R12, -52
        LDW   R2, R12, -40
        LDW   R3, R12, -36
        LDW   R4, R12, -24
        LDW   R6, R12, -20
        LDW   R7, R12, -16
        ADD   R5, R5, R1
        ADD   R5, R5, R2
        ADD   R5, R5, R3
        ADD   R5, R5, R4
        ADD   R5, R5, R6
        ADD   R5, R5, R7
        STW   R5, R8, 8192
        ADD   R8, R8, 4
        AND   R8, R8, 4095
        B     loop
)";

// RISC_ENGINE as a test sets it, put back afterwards.
class Engine {
 public:
  // The old value is copied before setenv, which may make the string from getenv invalid. An unset
  // variable leaves old_ empty, and the destructor tells that apart from one set to an empty
  // string.
  explicit Engine(const char *value) {
    if (const char *old = getenv("RISC_ENGINE")) old_ = old;
    setenv("RISC_ENGINE", value, 1);
  }
  ~Engine() {
    if (old_) {
      setenv("RISC_ENGINE", old_->c_str(), 1);
    } else {
      unsetenv("RISC_ENGINE");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A temporary directory, a small disk image in it and the session that is open on the image.
// Members are destroyed in reverse order, so the session lets go of the image before dir is
// destroyed.
struct Rig {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  // Borrowed from the session, which owns the clipboard; the pointer is good only until the next
  // open().
  MemoryClipboard *clipboard = nullptr;
  std::unique_ptr<Session> session;

  Rig() {
    std::string bytes(4096, '\0');
    // The magic number fills the first four bytes of the image, low byte first; the other 4092
    // stay zero.
    for (int b = 0; b < 4; b++) bytes[b] = static_cast<char>(DISK_PARTITION_MAGIC >> (8 * b));
    support::write_file(image, bytes);
  }
  // Each call makes a new session, so a replay can't lean on RAM or registers left by the
  // recording. References to the earlier session and its machine are dead afterwards.
  Session &open() {
    session.reset();  // the image is locked while a session has it
    auto clip = std::make_unique<MemoryClipboard>();
    // Taken before the move below, which leaves clip empty.
    clipboard = clip.get();
    Settings settings;
    // The settings hold a bare pointer into image, which lives as long as the rig.
    settings.disk_image = image.c_str();
    std::string error, warning;
    session = Session::create(settings, std::move(clip), &error, &warning);
    EXPECT_NE(session, nullptr) << error;
    return *session;
  }
};

void load_guest(RISC *risc) {
  // Assembled for address 0, which is where the copy to the start of RAM and the zero PC put it.
  // The other registers keep their values; the guest clears the ones it relies on itself.
  std::vector<uint32_t> words = rasm::assemble_or_throw(GUEST, 0);
  std::copy(words.begin(), words.end(), risc_get_ram(risc));
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  cpu.PC = 0;
  risc_set_cpu_state(risc, cpu);
}

// Has to stay above 50, or the reset below never happens. Three of the frames fall into the pause,
// so a recording holds 57.
constexpr int FRAMES = 60;

// Records FRAMES frames of the guest with keys, mouse moves and buttons, a
// clipboard text, a pause, a turbo frame and a reset on the way; the
// recording in path, the state at its end returned.
StateCheck record_session(Rig &rig, const std::string &path) {
  Session &s = rig.open();
  load_guest(s.machine());
  std::string error;
  // Started once the guest is in RAM, so the program is part of the recording's start state. That
  // is why replay() never calls load_guest.
  EXPECT_TRUE(s.start_recording(&error)) << error;
  const uint8_t a[] = {0x1C, 0xF0, 0x1C};
  uint32_t now = 1000;
  for (int f = 0; f < FRAMES; f++) {
    RISC *risc = s.machine();
    if (f == 5) risc_keyboard_input(risc, a, sizeof a);
    if (f == 12) risc_mouse_moved(risc, 300, 200);
    if (f == 13) risc_mouse_button(risc, 1, true);
    if (f == 16) risc_mouse_button(risc, 1, false);
    if (f == 22) rig.clipboard->text = "pasted\ntext";
    // Frames 30 to 32 run while paused and record nothing. Frame 33 resumes first and so becomes
    // recorded frame 30, with a pause of 3 * FRAME_MS; from there on each recorded index is three
    // lower, and the reset at 50 is found at 47.
    if (f == 30) s.pause(now);
    if (f == 33) s.resume(now);
    // Turbo is on for frame 40 alone; the call in frame 41 turns it off again.
    s.set_turbo(f == 40);
    if (f == 50) risc_reset(risc);
    s.frame(now);
    now += FRAME_MS;
  }
  // Taken before the recording is stopped, while the machine stands right after its last frame; a
  // replay's end is compared with it.
  StateCheck end = state_check(s.machine(), s.disk());
  EXPECT_TRUE(s.stop_recording(path, &error)) << error;
  return end;
}

// What a replay came to. An empty divergence alone doesn't prove success, because a replay that
// failed to start has none either; its frame count of 0 gives it away.
struct Replayed {
  std::optional<ReplayDivergence> divergence;
  uint64_t frames = 0;
  StateCheck end;
};

Replayed replay(Rig &rig, const std::string &path) {
  Session &s = rig.open();
  std::string error, note;
  Replayed r;
  if (!s.start_replay(path, SnapshotLoad{}, &error, &note)) {
    // ADD_FAILURE and not an ASSERT, which can't be used in a function that returns a value.
    ADD_FAILURE() << error;
    return r;
  }
  // Time starts at 0 here but at 1000 in the recording, so a replay that took the host's time for
  // the recorded one would show. The loop also ends at a divergence, before the last recorded
  // frame.
  for (uint32_t now = 0; !s.replay_done(); now += FRAME_MS) s.frame(now);
  r.divergence = s.replayer()->divergence();
  r.frames = s.replayer()->frame();
  r.end = state_check(s.machine(), s.disk());
  return r;
}

Recording load_recording(const std::string &path) {
  Recording rec;
  std::string error;
  // A failed load fails the test but still returns an empty recording, so callers that index
  // frames should check the size first.
  EXPECT_TRUE(recording_load(path, &rec, &error)) << error;
  return rec;
}

TEST(Replay, EveryEngineFollowsTheRecordingToItsEnd) {
  Rig rig;
  const std::string path = rig.dir.file("session.rec");
  const StateCheck end = record_session(rig, path);
  Recording rec = load_recording(path);
  // An ASSERT, because the lines below index frames up to 47.
  ASSERT_EQ(rec.frames.size(), static_cast<size_t>(FRAMES - 3));  // none while paused
  // What the session should have written down.
  EXPECT_EQ(rec.frames[5].keys, (std::vector<uint8_t>{0x1C, 0xF0, 0x1C}));
  // The mouse word has x in its low 12 bits and button 1 at bit 26.
  EXPECT_EQ(rec.frames[12].mouse & 0xFFF, 300u);
  EXPECT_TRUE(rec.frames[13].mouse & (1u << 26));
  EXPECT_TRUE(rec.frames[0].clock.has_value());
  EXPECT_FALSE(rec.frames[0].serial.empty());
  EXPECT_EQ(rec.frames[30].paused_ms, 3 * FRAME_MS);
  // The guest reads the clipboard's control register over and over, and "pasted\ntext" is 6 + 1 +
  // 4 = 11 bytes long, so a control read of 11 shows that it saw the text.
  bool pasted = false;
  for (const RecordedFrame &f : rec.frames) {
    for (const RecordedRead &r : f.clipboard)
      pasted |= r.kind == RecordedRead::CLIPBOARD_CONTROL && r.value == 11;
  }
  EXPECT_TRUE(pasted);
  ASSERT_TRUE(rec.frames[47].cpu.has_value());  // the reset, three paused frames fewer
  // PC counts words, not bytes, hence the division by 4.
  EXPECT_EQ(rec.frames[47].cpu->PC, ROM_START / 4);

  for (const char *engine : {"reference", "threaded", "jit"}) {
    // Set before replay() opens its session, and put back at the end of each round.
    Engine use(engine);
    Replayed r = replay(rig, path);
    // The message is put together only when the check fails, and then divergence has a value to
    // read.
    EXPECT_FALSE(r.divergence) << engine << ": frame " << r.divergence->frame << ": " << r.divergence->what;
    EXPECT_EQ(r.frames, rec.frames.size()) << engine;
    EXPECT_EQ(r.end, end) << engine;
  }
}

// Changed keys or mouse moves show only through their effect on RAM, so those replays run on to
// the state check at frame 29. Changed device reads are noticed in the frame they belong to,
// without waiting for a check.
TEST(Replay, AChangedInputStopsAtTheFirstCheckAfterIt) {
  Rig rig;
  const std::string path = rig.dir.file("session.rec");
  record_session(rig, path);
  const Recording recorded = load_recording(path);
  struct Case {
    const char *what;
    std::function<void(Recording &)> change;
    uint64_t frame;     // where the replay must stop
    const char *names;  // in what it says
  } cases[] = {
      {"another key",
       [](Recording &r) {
         // As many bytes as before, so only their values differ: the guest's sum comes out
         // otherwise, and with it the RAM it stores the sum in.
         r.frames[5].keys = {0x32, 0xF0, 0x32};
       },
       29, "RAM 0x"},
      {"the mouse elsewhere", [](Recording &r) { r.frames[12].mouse += 1; }, 29, "RAM 0x"},
      {"a serial read fewer", [](Recording &r) { r.frames[24].serial.back().count++; }, 24, "serial line"},
      {"a clipboard text the guest never read",
       [](Recording &r) {
         // Added after the reads the guest really made in frame 3, as one more than it will make.
         r.frames[3].clipboard.push_back({5, RecordedRead::CLIPBOARD_DATA, false, 1});
       },
       3, "clipboard"},
      {"no reset: the guest reads on where the boot ROM read nothing",
       [](Recording &r) { r.frames[47].cpu.reset(); }, 47,
       "the guest read the clipboard where the recording has no read"},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so that the changes don't add up.
    Recording changed = recorded;
    c.change(changed);
    // The checksum is made right again: only the replay can tell.
    support::write_file(path, recording_encode(changed));
    Replayed r = replay(rig, path);
    ASSERT_TRUE(r.divergence) << c.what;
    EXPECT_EQ(r.divergence->frame, c.frame) << c.what << ": " << r.divergence->what;
    EXPECT_NE(r.divergence->what.find(c.names), std::string::npos) << c.what << ": " << r.divergence->what;
  }
}

// Ends a run before the instruction after the first n, as a breakpoint would.
struct StopAfter : RISC_StepHook {
  explicit StopAfter(uint32_t count) : n(count) {}
  // With n at 25, the first 25 calls return false and the 26th returns true, before its
  // instruction runs. After that n has wrapped round to 0xFFFFFFFF, so the hook doesn't fire again
  // for another 2^32 calls.
  bool before_step(uint32_t) override { return n-- == 0; }
  bool stored(uint32_t, uint32_t, uint32_t) override { return false; }
  bool after_step(uint32_t, bool) override { return false; }
  uint32_t n;
};

TEST(Replay, ARegisterSetInsideAFrameIsReplayed) {
  Rig rig;
  const std::string path = rig.dir.file("session.rec");
  Session &s = rig.open();
  load_guest(s.machine());
  std::string error;
  ASSERT_TRUE(s.start_recording(&error)) << error;
  for (uint32_t f = 0; f < 40; f++) {
    if (f != 8) {
      s.frame(f * FRAME_MS);
      continue;
    }
    StopAfter stop(25);
    risc_set_step_hook(s.machine(), &stop);
    // The hook ends this part early and the frame stays open; the second frame_part call below
    // finishes it with the same time.
    s.frame_part(f * FRAME_MS, false);
    // Taken out before the frame goes on, as the machine holds a bare pointer to stop, which is
    // gone at the end of this round.
    risc_set_step_hook(s.machine(), nullptr);
    ASSERT_TRUE(s.frame_open());
    RISC_CpuState cpu = risc_get_cpu_state(s.machine());
    // The exclusive or with a nonzero value is sure to change the register, and the guest stores
    // it to RAM, so a replay that missed the change would end in another state.
    cpu.R[5] ^= 0x5555;  // the sum the guest keeps in RAM
    risc_set_cpu_state(s.machine(), cpu);
    s.frame_part(f * FRAME_MS, false);
  }
  const StateCheck end = state_check(s.machine(), s.disk());
  ASSERT_TRUE(s.stop_recording(path, &error)) << error;
  EXPECT_EQ(load_recording(path).frames.size(), 41u);  // frame 8 in two
  // No hook is set here: both the split and the new register value have to come from the
  // recording.
  Replayed r = replay(rig, path);
  EXPECT_FALSE(r.divergence) << r.divergence->what;
  EXPECT_EQ(r.end, end);
}

// ---------------------------------------------------------------------------
// The file

Recording small_recording() {
  RISC *risc = risc_new();
  Snapshot s;
  std::string error;
  EXPECT_TRUE(snapshot_capture({risc, nullptr, nullptr, SerialKind::NONE, nullptr}, &s, &error)) << error;
  risc_free(risc);
  Recording rec;
  // The start state is kept twice, encoded and as a struct. Both come from s, because decoding the
  // file has to give the same start again.
  rec.snapshot = snapshot_encode(s);
  rec.start = s;
  RecordedFrame f;
  // Exactly one frame's time after the snapshot, the step that counts as no jump.
  f.timer = s.state.current_tick + FRAME_MS;
  f.instructions = 1000;
  rec.frames.push_back(f);  // nothing but the instructions
  f.timer += 500;           // a timer that jumps
  f.clock = 0x12345;
  // f still holds the first frame's values, and from here each kind of event is added to it.
  f.keys = {0x12, 0x1C, 0xF0, 0x1C, 0xF0, 0x12};
  f.mouse = 0x4123456;
  RISC_CpuState cpu{};
  cpu.PC = ROM_START / 4;
  cpu.R[3] = 0xFFFFFFFF;
  cpu.N = cpu.V = true;
  f.cpu = cpu;
  f.paused_ms = 70;
  // A count of 300 doesn't fit in one byte, so the longer form of a number is tried too.
  f.serial = {{2, RecordedRead::SERIAL_STATUS, false, 300}, {0x41, RecordedRead::SERIAL_DATA, true, 1}};
  f.clipboard = {{3, RecordedRead::CLIPBOARD_CONTROL, false, 1},
                 {'x', RecordedRead::CLIPBOARD_DATA, false, 3}};
  f.instructions = 416666 * 3;
  StateCheck check;
  check.registers = 1;
  check.ram[7] = 0xDEADBEEF;
  f.check = check;
  rec.frames.push_back(f);
  f = RecordedFrame{};
  // Starts from an empty frame so that no keys, reads or registers are repeated, while the timer
  // carries on from the frame before.
  f.timer = rec.frames.back().timer + FRAME_MS;
  f.clock = std::nullopt;  // the clock unset again
  // Carried over, as a new frame's own mouse value would look like another move.
  f.mouse = rec.frames.back().mouse;
  check.ram[8] = 5;  // one block changed since the last check, the rest as they were
  f.check = check;
  rec.frames.push_back(f);
  // The total has to agree with the frames, or the decoder refuses the file.
  for (const RecordedFrame &frame : rec.frames) rec.instructions += frame.instructions;
  return rec;
}

TEST(RecordingFile, EveryEventComesBackAsItWent) {
  const Recording rec = small_recording();
  Recording back;
  std::string error;
  ASSERT_TRUE(recording_decode(recording_encode(rec), &back, &error)) << error;
  // An ASSERT, because the loop below indexes both lists by the same number.
  ASSERT_EQ(back.frames.size(), rec.frames.size());
  for (size_t i = 0; i < rec.frames.size(); i++)
    EXPECT_TRUE(back.frames[i] == rec.frames[i]) << "frame " << i;
  EXPECT_EQ(back.start, rec.start);
  EXPECT_EQ(back.instructions, rec.instructions);
}

// The file with its body's length and checksum made right.
std::string resealed(std::string file) {
  // The header takes 24 bytes: 8 of magic, 4 of version, 8 of body length at offset 12 and 4 of
  // checksum at offset 20. The file must be at least that long, or this subtraction wraps round.
  const uint64_t len = file.size() - 24;
  for (int i = 0; i < 8; i++) file[12 + i] = static_cast<char>(len >> (8 * i));
  // Covers the body alone, so changing the length or the version doesn't affect it.
  const uint32_t crc = codec_crc32(std::string_view(file).substr(24));
  for (int i = 0; i < 4; i++) file[20 + i] = static_cast<char>(crc >> (8 * i));
  return file;
}

// A whole file around an event stream written by hand, as the format says.
std::string file_with_events(const Recording &rec, const std::string &events, uint64_t frames,
                             uint64_t instructions) {
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  // A section is a tag of four letters, the length of its body in four bytes, then the body. INFO
  // holds 8 + 4 + 8 = 20 bytes, so its length field is 14 00 00 00.
  auto section = [&](const char *tag, const std::string &body) { return tag + le(body.size(), 4) + body; };
  // The frame and instruction counts come from the caller and not from the events, so that a case
  // can make the two disagree.
  std::string body = section("SNAP", rec.snapshot) +
                     section("INFO", le(frames, 8) + le(RECORDING_CHECK_EVERY, 4) + le(instructions, 8)) +
                     section("EVTS", le(events.size(), 8) + codec_compress(events));
  // The 12 zero bytes hold the place of the length and the checksum, which resealed() fills in.
  return resealed(std::string("RISCREC\n") + le(RECORDING_VERSION, 4) + std::string(12, '\0') + body);
}

TEST(RecordingFile, DamageIsRefusedWithOneLine) {
  const Recording rec = small_recording();
  const std::string good = recording_encode(rec);
  // The explicit length of 2 keeps the leading zero byte, which would otherwise end the string at
  // once.
  const std::string end_frame("\0\x05", 2);  // END, 5 instructions
  struct Case {
    const char *what;
    std::string file;
    // A part of the expected message; empty for a file that must be accepted.
    std::string error;
  } cases[] = {
      {"not a recording", "RISCSNAP" + good.substr(8), "it is not a recording"},
      {"empty", "", "it is not a recording"},
      {"another version", good.substr(0, 8) + std::string("\x02\0\0\0", 4) + good.substr(12),
       "it is of format version 2; this program reads version 1"},
      {"cut short", good.substr(0, good.size() - 1), "bytes, not the"},
      {"a byte flipped",
       [&] {
         std::string f = good;
         // The file keeps its length, so only the checksum can notice this.
         f[f.size() / 2] ^= 0x10;
         return f;
       }(),
       "its checksum is wrong (the file is damaged)"},
      {"a section missing", resealed(good.substr(0, 24) + "INFO" + good.substr(28)),
       "its section SNAP is missing"},
      {"bytes after the sections", resealed(good + "x"), "it has bytes after its last section"},
      {"an unknown event", file_with_events(rec, "\x0A" + end_frame, 1, 5),
       "frame 0: the event stream holds an unknown event 10"},
      {"two key events in a frame",
       file_with_events(rec, std::string("\x03\x01\x1C\x03\x01\x1C", 6) + end_frame, 1, 5),
       "frame 0: a frame holds two events of one kind"},
      {"seventeen keys", file_with_events(rec, "\x03\x11" + std::string(17, 'k') + end_frame, 1, 5),
       "holds 17 bytes, not 1 to 16"},
      {"a frame cut short", file_with_events(rec, "\x01", 0, 0), "frame 0: a timer event ends early"},
      {"a serial read in the clipboard's list",
       file_with_events(rec, std::string("\x08\x01\x05\x00", 4) + end_frame, 1, 5),
       "a read belongs to another device"},
      {"frames miscounted", file_with_events(rec, end_frame + end_frame, 1, 10),
       "holds more than the 1 frames"},
      {"too few frames", file_with_events(rec, "\x01\x10" + end_frame, 2, 5), "holds 1 frames, not the 2"},
      {"more frames than a replay takes",
       file_with_events(rec, std::string(2 * (RECORDING_MAX_FRAMES + 1), '\0'), RECORDING_MAX_FRAMES + 1, 0),
       "it holds more frames than a replay takes, 2097152"},
      {"instructions miscounted", file_with_events(rec, end_frame, 1, 6), "do not add up"},
      {"the hand-made file itself", file_with_events(rec, end_frame, 1, 5), ""},
  };
  for (const Case &c : cases) {
    Recording out;
    std::string error;
    const bool taken = recording_decode(c.file, &out, &error);
    // The row without an error is a hand-made file that is accepted, which shows that the other
    // hand-made ones are refused for their damage and not for the way they are built.
    if (c.error.empty()) {
      EXPECT_TRUE(taken) << c.what << ": " << error;
      continue;
    }
    EXPECT_FALSE(taken) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
  }
}

TEST(RecordingFile, TheLoaderReadsOnlyARegularFileOfBoundedSize) {
  support::TempDir dir;
  const std::string fifo = dir.file("fifo");
  // Nobody writes to this FIFO, so a loader that opened it in the ordinary blocking way would hang
  // the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: it takes no room, and the loader must not read it to know it is too large.
  const std::string huge = dir.file("huge.rec");
  support::write_file(huge, "RISCREC\n");
  // One byte above the limit, the smallest size that has to be refused.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(RECORDING_MAX_BYTES + 1)), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {fifo, "Can't replay \"" + fifo + "\": it is not a regular file"},
      {dir.path, "Can't replay \"" + dir.path + "\": Is a directory"},
      {dir.file("none"), "Can't replay \"" + dir.file("none") + "\": No such file or directory"},
      {huge, "Can't replay \"" + huge + "\": it is larger than a recording can be"},
      {"/dev/zero", "Can't replay \"/dev/zero\": it is not a regular file"},
  };
  for (const Case &c : cases) {
    Recording rec;
    std::string error;
    EXPECT_FALSE(recording_load(c.path, &rec, &error));
    // The whole message is compared here, path included.
    EXPECT_EQ(error, c.error);
  }
}

TEST(Recorder, RefusesToWriteOverTheDiskImage) {
  Rig rig;
  Session &s = rig.open();
  std::string error;
  ASSERT_TRUE(s.start_recording(&error)) << error;
  s.frame(0);
  // The path is refused only now, when the recording is written; starting it named no file.
  EXPECT_FALSE(s.stop_recording(rig.image, &error));
  EXPECT_EQ(error, "Can't write recording \"" + rig.image + "\": it is the disk image");
  // The image still has its full size, so the refusal came before anything was truncated.
  EXPECT_EQ(support::read_file(rig.image).size(), 4096u);
}

}  // namespace
