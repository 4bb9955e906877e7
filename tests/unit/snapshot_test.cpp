// Snapshots: the file keeps everything; a run saved at a frame and resumed is
// the run that never stopped, also in the middle of an SD card transfer or a
// ZURide job; bad files are refused with a clear message and change nothing.
#include "snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asm.h"
#include "guest-spi.h"
#include "session.h"
#include "test-support.h"

namespace {

using support::read_file;
using support::write_file;

// The working directory for ZURide's job files, put back at the end.
class InDir {
 public:
  explicit InDir(const std::string &dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

std::string random_bytes(size_t n, uint64_t seed) {
  support::Rng rng{seed};
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng.next());
  return s;
}

void load_guest(RISC *risc, const std::string &source) {
  std::vector<uint32_t> words = rasm::assemble_or_throw(source, 0);
  std::copy(words.begin(), words.end(), risc_get_ram(risc));
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  cpu.PC = 0;
  risc_set_cpu_state(risc, cpu);
}

std::unique_ptr<Session> start(const Settings &settings, const std::string &clipboard_text = "") {
  auto clipboard = std::make_unique<MemoryClipboard>();
  clipboard->text = clipboard_text;
  std::string error, warning;
  std::unique_ptr<Session> s = Session::create(settings, std::move(clipboard), &error, &warning);
  EXPECT_TRUE(s) << error;  // the images hold no system: a warning says so, and the guests are loaded by hand
  return s;
}

Snapshot capture(Session &s) {
  Snapshot snap;
  std::string error;
  EXPECT_TRUE(snapshot_capture(s.parts(), &snap, &error)) << error;
  return snap;
}

// The file's length and checksum made right again after a test changed its body.
std::string sealed(std::string file) {
  uint64_t len = file.size() - 24;
  for (int i = 0; i < 8; i++) file[12 + i] = static_cast<char>(len >> (8 * i));
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef *>(file.data() + 24), len));
  for (int i = 0; i < 4; i++) file[20 + i] = static_cast<char>(crc >> (8 * i));
  return file;
}

// Where a section's contents start in an encoded snapshot.
size_t section_at(const std::string &file, const char *tag) {
  size_t at = 24;
  while (at + 8 <= file.size()) {
    uint32_t len = 0;
    for (int i = 0; i < 4; i++) len |= uint32_t{static_cast<uint8_t>(file[at + 4 + i])} << (8 * i);
    if (file.compare(at, 4, tag) == 0) return at + 8;
    at += 8 + len;
  }
  ADD_FAILURE() << "no section " << tag;
  return 0;
}

// A file's sections, whole (tag, length and contents), in its order.
std::vector<std::string> sections_of(const std::string &file) {
  std::vector<std::string> out;
  for (size_t at = 24; at + 8 <= file.size();) {
    uint32_t len = 0;
    for (int i = 0; i < 4; i++) len |= uint32_t{static_cast<uint8_t>(file[at + 4 + i])} << (8 * i);
    out.push_back(file.substr(at, 8 + len));
    at += 8 + len;
  }
  return out;
}

// A file of these sections, with the header of `file`.
std::string file_of(const std::string &file, const std::vector<std::string> &sections) {
  std::string f = file.substr(0, 24);
  for (const std::string &section : sections) f += section;
  return sealed(f);
}

// The SPI card driven from the guest: a read of R3's sector into 0x8000, a write
// of it to sector R3 + 64, one iteration in 64 reading the timer between
// words. R11 sums up everything read, so a word read wrong once shows for
// good: in the sectors written, the serial bytes and the words on the screen.
// LEDs every 8 iterations, a delay loop that makes each run of 256
// iterations last another time, and after each run a wait of 40 ms on the
// timer.
const std::string busy_guest = R"(
        MOV   R12, 0
        MOV   R5, 0
        MOV   R0, 1
        STW   R0, R12, -44
loop:   AND   R3, R5, 63
        MOV   R0, 0x51
        BL    spi
)" + guest::spi_sector_r3 + R"(
token:  MOV   R0, 255
        BL    spi
        SUB   R1, R0, 0xFE
        BNE   token
        MOV   R6, 0
rd:     MOV   R0, 255
        BL    spi
        LSL   R7, R6, 2
        STW   R0, R7, 0x8000
        ADD   R11, R11, R0
        ROR   R11, R11, 3
        AND   R1, R5, 63
        BNE   notime
        AND   R1, R6, 31
        BNE   notime
        LDW   R8, R12, -64
        STW   R8, R7, 0x9000
        ADD   R11, R11, R8
notime: ADD   R6, R6, 1
        SUB   R1, R6, 128
        BNE   rd
        MOV   R0, 255
        BL    spi
        ADD   R3, R3, 64
        MOV   R0, 0x58
        BL    spi
)" + guest::spi_sector_r3 + R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        MOV   R6, 0
wr:     LSL   R7, R6, 2
        LDW   R0, R7, 0x8000
        XOR   R0, R0, R11
        BL    spi
        ADD   R6, R6, 1
        SUB   R1, R6, 128
        BNE   wr
)" + guest::spi_block_end + R"(
        AND   R1, R5, 7
        BNE   noled
        STW   R5, R12, -60
noled:  STW   R11, R12, -56
        LSL   R7, R5, 2
        AND   R7, R7, 0x7FFC
        LI    R9, 0xE7F00
        ADD   R7, R7, R9
        STW   R11, R7, 0
        ASR   R1, R5, 8
        MUL   R1, R1, 29
        ADD   R1, R1, R5
        AND   R1, R1, 63
delay:  SUB   R1, R1, 1
        BPL   delay
        AND   R1, R5, 255
        BNE   next
        LDW   R8, R12, -64
        ADD   R8, R8, 40
hold:   LDW   R9, R12, -64
        SUB   R1, R9, R8
        BMI   hold
next:   ADD   R5, R5, 1
        B     loop
)" + guest::spi_routine;

// ZURide from the guest: waits (idling) for a job; receives a file into
// 0x10000 and onto the screen, or sends 600 bytes; one timer read per byte
// spreads a job over many frames. The LEDs show the mode and then the count.
const std::string zuride_guest = R"(
        MOV   R12, 0
idle:   LDW   R0, R12, -52
        SUB   R1, R0, 3
        BEQ   job
        LDW   R0, R12, -64
        B     idle
job:    LDW   R10, R12, -56
        STW   R10, R12, -60
name:   LDW   R0, R12, -56
        SUB   R0, R0, 0
        BNE   name
        MOV   R0, 16
        STW   R0, R12, -56
        MOV   R4, 0
        SUB   R1, R10, 0x22
        BEQ   send
block:  LDW   R6, R12, -56
        SUB   R6, R6, 0
        BEQ   done
data:   LDW   R0, R12, -56
        STB   R0, R4, 0x10000
        LI    R9, 0xE7F00
        ADD   R9, R9, R4
        STB   R0, R9, 0
        ADD   R4, R4, 1
        LDW   R8, R12, -64
        SUB   R6, R6, 1
        BNE   data
        B     block
send:   MOV   R6, 600
        SUB   R6, R6, R4
        SUB   R1, R6, 255
        BLT   short
        MOV   R6, 255
short:  STW   R6, R12, -56
        MOV   R7, R6
sdata:  SUB   R7, R7, 0
        BEQ   sdone
        MUL   R0, R4, 7
        STW   R0, R12, -56
        ADD   R4, R4, 1
        SUB   R7, R7, 1
        LDW   R8, R12, -64
        B     sdata
sdone:  SUB   R1, R6, 255
        BEQ   send
        LDW   R0, R12, -56
done:   STW   R4, R12, -60
        B     idle
)";

// ---------------------------------------------------------------------------
// Runs, uninterrupted and split at a frame

struct FrameSeen {
  RISC_RunResult result;
  DiskProtocol card;
  ZURideJob job;
};

// A guest's world: its disk image, its serial file or ZURide's files, in a directory of its own.
struct Scenario {
  const char *what;
  const std::string *guest;
  bool raw_serial;                                         // the serial line on a file, else ZURide
  std::vector<std::pair<std::string, std::string>> files;  // in the directory before the run
  int frames;
};

const std::string image_content = random_bytes(128 * 512, 7);

struct World {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  std::string serial = dir.file("serial.out");
  Settings settings;
  explicit World(const Scenario &sc) {
    write_file(image, image_content);
    write_file(serial, "");
    for (const auto &[name, content] : sc.files) write_file(dir.file(name), content);
    settings.leds = true;
    settings.disk_image = image.c_str();
    if (sc.raw_serial) settings.serial_out = serial.c_str();
  }
};

struct Outcome {
  std::vector<FrameSeen> frames;
  std::string out;  // LED and ZURide lines
};

Outcome run_frames(Session &s, int first, int last) {
  Outcome o;
  testing::internal::CaptureStdout();
  for (int k = first; k < last; k++) {
    RISC_RunResult r = s.frame(static_cast<uint32_t>(k) * FRAME_MS);
    SnapshotParts p = s.parts();
    o.frames.push_back({r, p.disk->get_protocol(), p.zuride != nullptr ? p.zuride->get_job() : ZURideJob{}});
  }
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

std::vector<uint32_t> ram_of(Session &s) {
  const uint32_t *ram = risc_get_ram(s.machine());
  return std::vector<uint32_t>(ram, ram + risc_get_mem_size(s.machine()) / 4);
}

// Every file of the directory but those named, with its content.
std::map<std::string, std::string> files_of(const std::string &dir, const std::vector<std::string> &skip) {
  std::map<std::string, std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (std::find(skip.begin(), skip.end(), name) == skip.end()) files[name] = read_file(e.path());
  }
  return files;
}

std::string describe(const RISC_RunResult &r) {
  return std::to_string(r.executed) + " " + risc_stop_name(r.reason);
}

// The uninterrupted run, then for each moment N a run saved after frame N,
// ended, loaded by a new session and run on to the end: frames, lines,
// serial output, RAM, the machine's state, the image and the files match.
void check_moments(const Scenario &sc, const std::function<std::vector<int>(const Outcome &)> &moments) {
  World whole(sc);
  Outcome full;
  std::vector<uint32_t> full_ram;
  RISC_State full_state;
  {
    InDir in(whole.dir.path);
    std::unique_ptr<Session> s = start(whole.settings);
    ASSERT_TRUE(s);
    load_guest(s->machine(), *sc.guest);
    full = run_frames(*s, 0, sc.frames);
    full_ram = ram_of(*s);
    full_state = risc_get_state(s->machine());
  }
  std::vector<int> at = moments(full);
  ASSERT_FALSE(at.empty());
  for (int n : at) {
    SCOPED_TRACE(std::string(sc.what) + ", saved after frame " + std::to_string(n));
    ASSERT_GT(n, 0);
    ASSERT_LT(n, sc.frames);
    World split(sc);
    InDir in(split.dir.path);
    std::string state = split.dir.file("run.state");
    Outcome first, second;
    {
      std::unique_ptr<Session> a = start(split.settings);
      ASSERT_TRUE(a);
      load_guest(a->machine(), *sc.guest);
      first = run_frames(*a, 0, n);
      std::string error;
      ASSERT_TRUE(a->save_state(state, &error)) << error;
    }
    // The raw line writes from the file's start: the second half gets a file of its own.
    std::filesystem::rename(split.serial, split.dir.file("serial.first"));
    write_file(split.serial, "");
    std::unique_ptr<Session> b = start(split.settings);
    ASSERT_TRUE(b);
    std::string error, note;
    ASSERT_TRUE(b->load_state(state, SnapshotLoad{}, &error, &note)) << error;
    EXPECT_EQ(note, "");
    second = run_frames(*b, n, sc.frames);

    ASSERT_EQ(first.frames.size() + second.frames.size(), full.frames.size());
    for (size_t k = 0; k < full.frames.size(); k++) {
      const FrameSeen &seen =
          k < first.frames.size() ? first.frames[k] : second.frames[k - first.frames.size()];
      EXPECT_EQ(describe(seen.result), describe(full.frames[k].result)) << "frame " << k;
    }
    EXPECT_EQ(first.out + second.out, full.out);
    EXPECT_EQ(read_file(split.dir.file("serial.first")) + read_file(split.serial), read_file(whole.serial));
    EXPECT_TRUE(ram_of(*b) == full_ram);
    EXPECT_TRUE(risc_get_state(b->machine()) == full_state);
    b.reset();  // the card's last sectors and ZURide's files are where they end up
    EXPECT_EQ(read_file(split.image), read_file(whole.image));
    EXPECT_EQ(files_of(split.dir.path, {"run.state", "serial.first", "serial.out", "disk.img"}),
              files_of(whole.dir.path, {"serial.out", "disk.img"}));
  }
}

// The first frame after which the card (or ZURide) is in the given state.
std::optional<int> first_after(const Outcome &o, const std::function<bool(const FrameSeen &)> &want,
                               int from = 1) {
  for (size_t k = static_cast<size_t>(from); k + 1 < o.frames.size(); k++) {
    if (want(o.frames[k - 1])) return static_cast<int>(k);
  }
  return std::nullopt;
}

TEST(SnapshotMoments, SdCardSerialLineLedsAndScreen) {
  Scenario sc = {"SD card", &busy_guest, true, {}, 40};
  check_moments(sc, [](const Outcome &o) {
    std::vector<int> at = {1, 33};
    for (auto want : std::vector<std::function<bool(const FrameSeen &)>>{
             [](const FrameSeen &f) { return f.card.state == diskRead; },
             [](const FrameSeen &f) { return f.card.state == diskWriting; },
             [](const FrameSeen &f) { return f.result.reason == RISC_Stop::IDLE; },
             [](const FrameSeen &f) { return f.result.reason == RISC_Stop::BUDGET; },
         }) {
      std::optional<int> n = first_after(o, want, 2);
      EXPECT_TRUE(n) << "no frame ends in one of the states looked for";
      if (n) at.push_back(*n);
    }
    return at;
  });
}

TEST(SnapshotMoments, ZURideJobs) {
  std::string notes = random_bytes(300, 11);
  Scenario receive = {
      "receiving", &zuride_guest, false, {{"notes.txt", notes}, {"ZURide.REC", "notes.txt\n"}}, 25};
  Scenario send = {"sending", &zuride_guest, false, {{"ZURide.SND", "sent.txt\n"}}, 40};
  for (const Scenario &sc : {receive, send}) {
    check_moments(sc, [&](const Outcome &o) {
      std::vector<int> at;
      // Early, in the middle and late in the job, and after it.
      for (size_t k = 1; k + 1 < o.frames.size(); k++) {
        if (o.frames[k - 1].job.mode != 0 && (at.empty() || k >= static_cast<size_t>(at.back()) + 6)) {
          at.push_back(static_cast<int>(k));
        }
      }
      EXPECT_GE(at.size(), 2u) << "the job does not span frames";
      std::optional<int> after = first_after(
          o, [](const FrameSeen &f) { return f.job.mode == 0; }, at.back());
      if (after) at.push_back(*after);
      return at;
    });
  }
}

// A job whose host file is gone can't go on: the snapshot loads, the job has ended, and the note says so.
TEST(SnapshotZURide, AJobWhoseFileIsGoneEnds) {
  support::TempDir dir;
  InDir in(dir.path);
  std::string image = dir.file("disk.img");
  write_file(image, image_content);
  write_file(dir.file("notes.txt"), random_bytes(300, 11));
  write_file(dir.file("ZURide.REC"), "notes.txt\n");
  Settings settings = {.disk_image = image.c_str()};
  std::string state = dir.file("run.state");
  {
    std::unique_ptr<Session> a = start(settings);
    ASSERT_TRUE(a);
    load_guest(a->machine(), zuride_guest);
    Outcome o = run_frames(*a, 0, 4);
    ASSERT_EQ(o.frames.back().job.mode, 0x21);
    std::string error;
    ASSERT_TRUE(a->save_state(state, &error)) << error;
  }
  std::filesystem::remove(dir.file("notes.txt"));
  std::unique_ptr<Session> b = start(settings);
  std::string error, note;
  ASSERT_TRUE(b->load_state(state, SnapshotLoad{}, &error, &note)) << error;
  EXPECT_EQ(note, "ZURide job ended on loading the snapshot: notes.txt: No such file or directory");
  EXPECT_EQ(b->parts().zuride->get_job().mode, 0);
  Snapshot snap;
  ASSERT_TRUE(snapshot_decode(read_file(state), &snap, &error)) << error;
  EXPECT_EQ(risc_get_cpu_state(b->machine()).PC, snap.state.PC);  // the rest of the machine is the snapshot's
}

// ---------------------------------------------------------------------------
// The file

// A machine with something in every part a snapshot holds: a card in the
// middle of a read, a clipboard get under way, keys queued, the mouse, RAM.
struct Donor {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  std::unique_ptr<Session> session;
  Donor() {
    write_file(image, image_content);
    Settings settings = {.disk_image = image.c_str()};
    session = start(settings, "clip\nboard");
    load_guest(session->machine(), busy_guest);
    RISC *risc = session->machine();
    for (int k = 0; k < 40 && session->parts().disk->get_protocol().state != diskRead; k++)
      risc_run(risc, 997);
    EXPECT_EQ(session->parts().disk->get_protocol().state, diskRead);
    risc_load_io(risc, 0xFFFFFFE8);
    risc_load_io(risc, 0xFFFFFFEC);
    const uint8_t keys[] = {0x1C, 0xF0, 0x1C};
    risc_keyboard_input(risc, keys, 3);
    risc_mouse_moved(risc, 300, 200);
    risc_mouse_button(risc, 1, true);
    std::string noise = random_bytes(4096, 3);
    memcpy(risc_get_ram(risc) + 0x20000 / 4, noise.data(), noise.size());
  }
};

TEST(SnapshotFile, EncodesAndDecodesEveryPart) {
  Donor donor;
  Snapshot snap = capture(*donor.session);
  EXPECT_EQ(snap.clipboard->state, ClipboardState::GET);
  EXPECT_EQ(snap.state.key_cnt, 3u);
  ASSERT_TRUE(snap.card);
  EXPECT_TRUE(snap.card->identity.image);
  EXPECT_EQ(snap.card->identity.size, image_content.size());
  // What the session keeps beside the machine: a job file waited for, a raw line's places, queued keys.
  snap.zuride_watch[1] = {true, {1, 2, 3, 4, 5}, 48, false, 0, 0};
  snap.zuride_watch[0] = {false, {6, 7, 8, 9, 10}, 0, true, 11, 12};
  snap.raw_position = RawSerialPosition{100, -1};
  snap.host_keys = {{0x1C}, {0xF0, 0x1C}, std::vector<uint8_t>(16, 0x12)};
  std::string bytes = snapshot_encode(snap);
  EXPECT_LT(bytes.size(), 64u * 1024) << "the RAM is compressed";
  Snapshot back;
  std::string error;
  ASSERT_TRUE(snapshot_decode(bytes, &back, &error)) << error;
  EXPECT_TRUE(back == snap);
  // A transfer the image refused is held in the card's state, and in the file.
  snap.card->protocol.unwritten = true;
  snap.card->protocol.unread_sector = 0x123456789;
  ASSERT_TRUE(snapshot_decode(snapshot_encode(snap), &back, &error)) << error;
  EXPECT_TRUE(back == snap);
}

// The reader skips sections it does not know, takes the others in any order
// after the machine and RAM, and gives a part whose section is missing its default.
TEST(SnapshotFile, SectionsAddedLaterAndOnesLeftOut) {
  Donor donor;
  const Snapshot good = capture(*donor.session);
  const std::string file = snapshot_encode(good);
  const std::vector<std::string> parts = sections_of(file);
  ASSERT_EQ(parts.size(), 8u);
  const std::string unknown = std::string("NEW.\3\0\0\0abc", 11);
  const std::string empty_unknown = std::string("ZZZZ\0\0\0\0", 8);
  Snapshot got;
  std::string error;

  ASSERT_TRUE(snapshot_decode(file_of(file, {parts[0], unknown, parts[1], parts[4], parts[7], empty_unknown,
                                             parts[3], parts[6], parts[2], parts[5], unknown}),
                              &got, &error))
      << error;
  EXPECT_TRUE(got == good);

  ASSERT_TRUE(snapshot_decode(file_of(file, {parts[0], parts[1], unknown}), &got, &error)) << error;
  Snapshot defaults = good;
  defaults.card.reset();
  defaults.serial = SerialKind::NONE;
  defaults.job = ZURideJob{};
  defaults.clipboard.reset();
  EXPECT_TRUE(got == defaults);

  // A machine with the devices refuses what the file leaves out, as it would the file of a machine without
  // them.
  write_file(donor.dir.file("bare.state"), file_of(file, {parts[0], parts[1]}));
  std::string note;
  EXPECT_FALSE(donor.session->load_state(donor.dir.file("bare.state"), SnapshotLoad{}, &error, &note));
  EXPECT_EQ(error, "Can't load snapshot \"" + donor.dir.file("bare.state") +
                       "\": it was saved without an SD card; this machine has one");
}

// A file saved by the first program that wrote snapshots (tests/data/saved-guest.s
// on saved-guest.img, three frames of risc-headless) loads and runs on.
TEST(SnapshotFile, AFileOfTheFirstFormatLoads) {
  support::TempDir dir;
  const std::string image = dir.file("saved-guest.img");
  write_file(image, read_file(RISC_SOURCE_DIR "/tests/data/saved-guest.img"));
  const std::string path = RISC_SOURCE_DIR "/tests/data/saved-by-version-1.state";
  std::unique_ptr<Session> session = start({.disk_image = image.c_str()});
  std::string error, note;
  ASSERT_TRUE(session->load_state(path, SnapshotLoad{}, &error, &note)) << error;
  EXPECT_EQ(note, "");

  RISC *risc = session->machine();
  const RISC_State state = risc_get_state(risc);
  EXPECT_EQ(state.leds, 0x5Au);
  EXPECT_EQ(state.R[2], 0x12345678u);
  EXPECT_EQ(state.R[3], 0xFFFFFFFEu);
  EXPECT_EQ(state.R[7], 0u) << "the line is drawn";
  EXPECT_EQ(state.mem_size, 0x100000u);
  EXPECT_EQ(state.fb_width, 32);
  const uint32_t *ram = risc_read_ram(risc);
  EXPECT_EQ(ram[0x8000 / 4], 0x12345678u);
  EXPECT_EQ(ram[0x8004 / 4], 0xFFFFFFFEu);
  const uint32_t *top = ram + (0xE7F00 + 767 * 128) / 4;
  EXPECT_TRUE(std::all_of(top, top + 32, [](uint32_t w) { return w == 0xFFFFFFFF; }));
  EXPECT_EQ(top[-1], 0u);

  // The guest polls the timer for good: the next frame idles in its loop and changes nothing it drew.
  const uint32_t pc = state.PC;
  EXPECT_EQ(session->frame(1000).reason, RISC_Stop::IDLE);
  EXPECT_LE(risc_get_state(risc).PC - pc + 1, 2u);
  EXPECT_EQ(risc_get_state(risc).leds, 0x5Au);
  EXPECT_EQ(risc_read_ram(risc)[0x8000 / 4], 0x12345678u);
}

// A machine of another layout takes the snapshot's; the session's size follows.
TEST(SnapshotFile, TheLayoutIsTheSnapshots) {
  support::TempDir dir;
  std::string image = dir.file("disk.img");
  write_file(image, image_content);
  std::string state = dir.file("s.state");
  Settings small = {
      .width = 256, .height = 128, .size_option = true, .mem_option = 2, .disk_image = image.c_str()};
  Snapshot saved;
  {
    std::unique_ptr<Session> a = start(small);
    load_guest(a->machine(), busy_guest);
    a->frame(0);
    saved = capture(*a);
    std::string error;
    ASSERT_TRUE(a->save_state(state, &error)) << error;
  }
  std::unique_ptr<Session> b = start({.disk_image = image.c_str()});
  std::string error, note;
  SnapshotLoad keep;
  keep.keep_layout = true;
  EXPECT_FALSE(b->load_state(state, keep, &error, &note));
  EXPECT_EQ(error,
            "Can't load snapshot \"" + state +
                "\": its memory layout (256x128 framebuffer, 2 MiB below it) is not this machine's "
                "(1024x768 framebuffer, the default 1 MiB); start the program with --load-state to take it");
  ASSERT_TRUE(b->load_state(state, SnapshotLoad{}, &error, &note)) << error;
  EXPECT_EQ(b->width(), 256);
  EXPECT_EQ(b->height(), 128);
  EXPECT_TRUE(capture(*b) == saved);
}

// A host that loads a snapshot has drawn none of its screen: all of it counts as changed.
TEST(SnapshotFile, TheLoadedScreenIsAllToBeDrawn) {
  Donor donor;
  RISC *risc = donor.session->machine();
  risc_get_framebuffer_damage(risc);
  std::string state = donor.dir.file("s.state");
  std::string error, note;
  ASSERT_TRUE(donor.session->save_state(state, &error)) << error;
  Damage shown = risc_get_framebuffer_damage(risc);
  EXPECT_GT(shown.y1, shown.y2) << "nothing changed since the host drew it";
  ASSERT_TRUE(donor.session->load_state(state, SnapshotLoad{}, &error, &note)) << error;
  EXPECT_TRUE(risc_get_framebuffer_damage(risc) == (Damage{0, 31, 0, 767}));
}

// The image's identity: a changed image is refused, unless forced, which says so.
TEST(SnapshotFile, AChangedDiskImage) {
  Donor donor;
  std::string state = donor.dir.file("s.state");
  std::string error, note;
  ASSERT_TRUE(donor.session->save_state(state, &error)) << error;
  Snapshot saved = capture(*donor.session);
  donor.session.reset();
  struct Case {
    const char *what;
    std::string image;
    std::string change;
  } cases[] = {
      {"one byte", image_content.substr(0, 100) + "x" + image_content.substr(101),
       "its content is not the same"},
      {"longer", image_content + std::string(512, '\0'), "it was 65536 bytes, now 66048"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(donor.image, c.image);
    std::unique_ptr<Session> s = start({.disk_image = donor.image.c_str()});
    Snapshot before = capture(*s);
    EXPECT_FALSE(s->load_state(state, SnapshotLoad{}, &error, &note));
    EXPECT_EQ(error, "Can't load snapshot \"" + state +
                         "\": the disk image has changed since the snapshot was saved (" + c.change +
                         "); --force-state loads it all the same");
    EXPECT_TRUE(capture(*s) == before);
    SnapshotLoad force;
    force.force = true;
    ASSERT_TRUE(s->load_state(state, force, &error, &note)) << error;
    EXPECT_EQ(note, "the disk image has changed since the snapshot was saved (" + c.change +
                        "); loaded all the same (--force-state)");
    Snapshot now = capture(*s);
    EXPECT_TRUE(now.ram == saved.ram);
    EXPECT_TRUE(now.state == saved.state);
  }
}

// A host that compresses, unpacks and hashes itself (the web page) hands its
// results in, and gets the file and the refusals the codec's own would give.
TEST(SnapshotFile, AHostsOwnCodecResults) {
  Donor donor;
  Snapshot hashed = capture(*donor.session);
  Snapshot later;
  std::string error, note;
  ASSERT_TRUE(snapshot_capture(donor.session->parts(), &later, &error, false)) << error;
  ASSERT_TRUE(later.card && hashed.card);
  EXPECT_EQ(later.card->identity.size, hashed.card->identity.size);
  EXPECT_EQ(later.card->identity.sha256, Sha256Digest{});
  later.card->identity.sha256 = hashed.card->identity.sha256;
  EXPECT_TRUE(later == hashed);

  const std::string file = snapshot_encode(hashed);
  const std::string packed = codec_compress(snapshot_ram_bytes(hashed.ram));
  EXPECT_EQ(snapshot_encode(hashed, packed), file);

  struct Case {
    CodecInflate status;
    int got_less;  // bytes short of the room
    const char *error;
  } cases[] = {
      {CodecInflate::DONE, 0, ""},
      {CodecInflate::DONE, 4, "the RAM's data does not fill the memory"},
      {CodecInflate::FULL, 0, "the RAM holds more than the memory size"},
      {CodecInflate::DAMAGED, 100, "the RAM's compressed data is damaged"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    std::string_view seen;
    RamInflate host = [&](std::string_view stream, char *out, size_t size) {
      seen = stream;
      std::string raw = snapshot_ram_bytes(hashed.ram);
      EXPECT_EQ(size, raw.size());
      const size_t got = size - c.got_less;
      memcpy(out, raw.data(), got);
      return CodecInflated{c.status, got, c.status == CodecInflate::DONE ? stream.size() : 0};
    };
    Snapshot decoded;
    error.clear();
    EXPECT_EQ(snapshot_decode(file, &decoded, &error, host), c.error[0] == '\0');
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(seen, packed);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(decoded == hashed);
    }
  }

  // The image's digest as the host has it, right or wrong.
  donor.session.reset();
  std::unique_ptr<Session> s = start({.disk_image = donor.image.c_str()});
  SnapshotLoad wrong;
  wrong.image_sha256 = hashed.card->identity.sha256;
  (*wrong.image_sha256)[0] ^= 1;
  EXPECT_FALSE(s->restore_state(hashed, wrong, &error, &note));
  EXPECT_EQ(error,
            "the disk image has changed since the snapshot was saved (its content is not the same); "
            "--force-state loads it all the same");
  SnapshotLoad right;
  right.image_sha256 = hashed.card->identity.sha256;
  ASSERT_TRUE(s->restore_state(hashed, right, &error, &note)) << error;
  Snapshot now = capture(*s);
  EXPECT_TRUE(now.ram == hashed.ram);
  EXPECT_TRUE(now.state == hashed.state);
}

// Truncated, damaged, of another version or made up: each gets its message
// and leaves the machine and every device as they were.
TEST(SnapshotFile, BadFilesAreRefusedAndChangeNothing) {
  Donor donor;
  const Snapshot good = capture(*donor.session);
  const std::string file = snapshot_encode(good);
  std::string image = donor.dir.file("victim.img");
  write_file(image, read_file(donor.image));
  donor.session.reset();

  auto with = [&](const std::function<void(Snapshot &)> &change) {
    Snapshot s = good;
    change(s);
    return snapshot_encode(s);
  };
  auto patched = [&](const char *section, ptrdiff_t offset, const std::string &bytes) {
    std::string f = file;
    f.replace(static_cast<size_t>(static_cast<ptrdiff_t>(section_at(f, section)) + offset), bytes.size(),
              bytes);
    return sealed(f);
  };
  auto version_2 = file.substr(0, 8) + std::string("\2\0\0\0", 4) + file.substr(12);
  std::string flipped = file;
  flipped[flipped.size() / 2] ^= 0x40;
  std::string ram_damaged = file;
  ram_damaged[section_at(file, "RAM.") + 40] ^= 0x55;
  std::string mach_longer = file;
  mach_longer[section_at(file, "MACH") - 4]++;
  std::string mach_shorter = file;
  mach_shorter[section_at(file, "MACH") - 4] -= 4;
  const std::array<uint32_t, 3> rom_of_1mib = {0x6100000F, 0x4116FFF0, 0x61000008};

  struct Case {
    const char *what;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"empty", "", "it is not a snapshot (no RISCSNAP at its start)"},
      {"some text", "hello, world\n", "it is not a snapshot (no RISCSNAP at its start)"},
      {"cut in its header", file.substr(0, 20), "it is truncated: 20 bytes, less than its header"},
      {"cut in its body", file.substr(0, file.size() - 100),
       "it is truncated: " + std::to_string(file.size() - 100) + " bytes of " + std::to_string(file.size())},
      {"a byte too many", file + "x", "it has 1 byte after its end"},
      {"format version 2", version_2, "its format version is 2; this program reads version 1"},
      {"a byte flipped", flipped, "it is damaged: its checksum does not match"},
      {"a section's tag", patched("MACH", -8, "MACX"), "its RAM section comes before its machine section"},
      {"the RAM's tag", patched("RAM.", -8, "RAMX"), "its SD card section comes before its RAM section"},
      {"nothing but the machine", file_of(file, {sections_of(file)[0]}), "it has no RAM section (RAM.)"},
      {"no machine section at all", file_of(file, {sections_of(file)[1], sections_of(file)[2]}),
       "its RAM section comes before its machine section"},
      {"a section twice",
       file_of(file,
               [&] {
                 std::vector<std::string> twice = sections_of(file);
                 twice.push_back(twice[2]);
                 return twice;
               }()),
       "it has two SD card sections"},
      {"a section cut by the body's end", file_of(file, {sections_of(file)[0], sections_of(file)[1], "CLIP"}),
       "the snapshot ends early"},
      {"a section longer than its contents", sealed(mach_longer), "the machine section has 1 byte too many"},
      {"a section shorter than its contents", sealed(mach_shorter), "the machine section ends early"},
      {"a flag of 2", patched("MACH", 76, "\2"), "flag Z is 2, neither 0 nor 1"},
      {"the RAM's compressed data", sealed(ram_damaged), "the RAM's compressed data is damaged"},
      {"the card's state", patched("DISK", 1, "\7"), "the SD card's state 7 is none the card has"},
      {"the serial line's kind", patched("SERL", 0, "\11"), "the serial line's kind 9"},
      {"the clipboard's state", patched("CLIP", 1, "\11"),
       "the clipboard's state 9 is none the clipboard has"},
      {"a job file watch's flag", patched("ZWAT", 0, "\2"),
       "whether a job file is waited for is 2, neither 0 nor 1"},
      {"a raw serial position", with([](Snapshot &s) {
         s.raw_position = RawSerialPosition{-2, 0};
       }),
       "a raw serial position below -1"},
      {"a key sequence of no bytes", with([](Snapshot &s) {
         s.host_keys = {{0x1C, 0xF0}, {}};
       }),
       "a key sequence of 0 bytes"},
      {"a key sequence of 17 bytes",
       with([](Snapshot &s) { s.host_keys = {std::vector<uint8_t>(17, 0x1C)}; }),
       "a key sequence of 17 bytes"},
      {"a key queue longer than its section", patched("KEYQ", 0, std::string("\xFF\xFF\xFF\x00", 4)),
       "a key queue of 16777215 sequences"},
      {"the ROM's words", with([](Snapshot &s) { s.state.rom_patch[1] ^= 1; }),
       "the ROM's patched words do not belong to the memory layout"},
      {"RAM a word short", with([](Snapshot &s) { s.ram.pop_back(); }),
       "262143 words of RAM for a memory size of 1048576"},
      {"a memory size no machine has", with([&](Snapshot &s) {
         s.state.mem_size = 0x7FFFFFFC;
         s.state.display_start = 0x100000;
         s.state.rom_patch = rom_of_1mib;
         s.ram.clear();
       }),
       "its memory layout (1024 pixels wide, 768 lines, 2147483644 bytes of memory) is none that --mem and "
       "--size "
       "make: 32x32 to 2048x2048 pixels, 1 to 32 MiB below"},
      {"a layout no machine has", with([&](Snapshot &s) {
         s.state.mem_size = 0x100000 + 0x18004;
         s.state.display_start = 0x100000;
         s.state.rom_patch = rom_of_1mib;
         s.ram.resize(s.state.mem_size / 4);
       }),
       "its memory layout (1024 pixels wide, 768 lines, 1146884 bytes of memory) is none that --mem and "
       "--size "
       "make: 32x32 to 2048x2048 pixels, 1 to 32 MiB below"},
      // The machine takes these; a window's staging buffer and the command line stop at 2048.
      {"a framebuffer of 2080 x 2080", with([&](Snapshot &s) {
         s.state.fb_width = 2080 / 32;
         s.state.fb_height = 2080;
         s.state.display_start = 0x100000;
         s.state.mem_size = 0x100000 + 2080 * 2080 / 8;
         s.state.rom_patch = rom_of_1mib;
         s.ram.resize(s.state.mem_size / 4);
       }),
       "its memory layout (2080 pixels wide, 2080 lines, 1589376 bytes of memory) is none that --mem and "
       "--size "
       "make: 32x32 to 2048x2048 pixels, 1 to 32 MiB below"},
      {"a framebuffer width whose pixels overflow an int",
       with([&](Snapshot &s) { s.state.fb_width = 1482184792; }),
       "its memory layout (47429913344 pixels wide, 768 lines, 1048576 bytes of memory) is none that --mem "
       "and "
       "--size make: 32x32 to 2048x2048 pixels, 1 to 32 MiB below"},
      {"a framebuffer of 4096 x 4096", with([&](Snapshot &s) {
         s.state.fb_width = 4096 / 32;
         s.state.fb_height = 4096;
         s.state.display_start = 0x100000;
         s.state.mem_size = 0x100000 + 4096 * 4096 / 8;
         s.state.rom_patch = rom_of_1mib;
         s.ram.resize(s.state.mem_size / 4);
       }),
       "its memory layout (4096 pixels wide, 4096 lines, 3145728 bytes of memory) is none that --mem and "
       "--size "
       "make: 32x32 to 2048x2048 pixels, 1 to 32 MiB below"},
      {"17 keys queued", with([](Snapshot &s) { s.state.key_cnt = 17; }),
       "machine state: key_cnt 17 is above 16"},
      {"SPI slot 4", with([](Snapshot &s) { s.state.spi_selected = 4; }),
       "machine state: spi_selected 4 is not 0 to 3"},
      {"the state record's version", with([](Snapshot &s) { s.state.version = 2; }),
       "machine state: version 2 is not 1"},
      {"damage outside the framebuffer", with([](Snapshot &s) {
         s.state.damage = {0, 32, 0, 767};
       }),
       "machine state: damage {0, 32, 0, 767} is neither inside the framebuffer nor empty"},
      {"the card's response index", with([](Snapshot &s) { s.card->protocol.tx_idx = 500; }),
       "SD card state refused: response index out of range"},
      {"the clipboard's position", with([](Snapshot &s) { s.clipboard->get_pos = 99; }),
       "Clipboard transfer refused: position outside the text"},
      {"a raw serial line", with([](Snapshot &s) { s.serial = SerialKind::RAW; }),
       "it was saved with a raw serial line; this machine has ZURide on the serial line"},
      {"no card", with([](Snapshot &s) { s.card.reset(); }),
       "it was saved without an SD card; this machine has one"},
      {"no clipboard", with([](Snapshot &s) { s.clipboard.reset(); }),
       "it was saved without a clipboard; this machine has one"},
      {"another image's hash", with([](Snapshot &s) { s.card->identity.sha256[0] ^= 1; }),
       "the disk image has changed since the snapshot was saved (its content is not the same); --force-state "
       "loads "
       "it all the same"},
      {"a blank card's", with([](Snapshot &s) { s.card->identity = DiskIdentity{}; }),
       "the disk image has changed since the snapshot was saved (it was saved without a disk image); "
       "--force-state loads it all the same"},
  };
  std::unique_ptr<Session> victim = start({.disk_image = image.c_str()});
  load_guest(victim->machine(), zuride_guest);
  risc_mouse_moved(victim->machine(), 7, 9);
  const Snapshot before = capture(*victim);
  support::TempDir dir;
  std::string path = dir.file("bad.state");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.bytes);
    std::string error, note;
    EXPECT_FALSE(snapshot_load(victim->parts(), path, SnapshotLoad{}, &error, &note));
    EXPECT_EQ(error, "Can't load snapshot \"" + path + "\": " + c.why);
    EXPECT_TRUE(capture(*victim) == before);
  }
  std::string error, note;
  EXPECT_FALSE(snapshot_load(victim->parts(), dir.file("missing"), SnapshotLoad{}, &error, &note));
  EXPECT_EQ(error, "Can't load snapshot \"" + dir.file("missing") + "\": No such file or directory");
  EXPECT_FALSE(snapshot_load(victim->parts(), dir.path, SnapshotLoad{}, &error, &note));
  EXPECT_EQ(error, "Can't load snapshot \"" + dir.path + "\": Is a directory");
  EXPECT_TRUE(capture(*victim) == before);
  // And the good file loads.
  write_file(path, file);
  ASSERT_TRUE(snapshot_load(victim->parts(), path, SnapshotLoad{}, &error, &note)) << error;
  EXPECT_TRUE(capture(*victim) == good);
}

// A job record ZURide refuses is a job that ends, not a refused snapshot.
TEST(SnapshotFile, AJobZURideRefusesEnds) {
  Donor donor;
  Snapshot snap = capture(*donor.session);
  snap.job.version = 9;
  std::string path = donor.dir.file("job.state");
  write_file(path, snapshot_encode(snap));
  std::string error, note;
  ASSERT_TRUE(snapshot_load(donor.session->parts(), path, SnapshotLoad{}, &error, &note)) << error;
  EXPECT_EQ(note, "ZURide job ended on loading the snapshot: version 9, not 1");
}

TEST(SnapshotFile, SavingReplacesTheFileWhole) {
  Donor donor;
  std::string path = donor.dir.file("s.state");
  std::string error;
  write_file(path, "old");
  ASSERT_TRUE(donor.session->save_state(path, &error)) << error;
  Snapshot back;
  ASSERT_TRUE(snapshot_decode(read_file(path), &back, &error)) << error;
  EXPECT_TRUE(back == capture(*donor.session));
  EXPECT_EQ(files_of(donor.dir.path, {}).size(), 2u) << "no temporary file left beside it";
  std::string nowhere = donor.dir.file("no/such/dir.state");
  EXPECT_FALSE(donor.session->save_state(nowhere, &error));
  EXPECT_EQ(error, "Can't save snapshot \"" + nowhere + "\": No such file or directory");
}

}  // namespace
