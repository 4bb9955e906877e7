// The session's way back: a live run whose guest takes keys and reads and
// writes its disk, put back at earlier frames, must show the registers, RAM,
// card and disk sector it had there, and run on from there to the same end.
#include "history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asm.h"
#include "guest-spi.h"
#include "record.h"
#include "session.h"
#include "test-support.h"

namespace {

// For each key: reads image sector 10, adds its first word and the key to a
// sum, and writes the sector back filled from the sum. So what it reads
// depends on every write before it.
const std::string GUEST = R"(
        MOV   R12, 0
        MOV   R5, 0
        MOV   R0, 1
        STW   R0, R12, -44
loop:   LDW   R0, R12, -64
        LDW   R3, R12, -36
        SUB   R3, R3, 0
        BEQ   loop
        ADD   R5, R5, R3
)" + guest::spi_command(0x51, 0x80002 + 10) +
                          R"(
token:  MOV   R0, 255
        BL    spi
        SUB   R1, R0, 0xFE
        BNE   token
        MOV   R0, 255
        BL    spi
        ADD   R5, R5, R0
        MOV   R4, 130
drain:  MOV   R0, 255
        BL    spi
        SUB   R4, R4, 1
        BNE   drain
)" + guest::spi_command(0x58, 0x80002 + 10) +
                          R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        MOV   R4, 0
data:   ADD   R0, R4, R5
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   data
)" + guest::spi_block_end +
                          R"(
        STW   R5, R12, 0x4000
        B     loop
)" + guest::spi_routine;

struct Seen {
  uint64_t position;
  uint32_t registers;
  std::array<uint32_t, RECORDING_RAM_BLOCKS> ram;
  uint32_t card;
  std::array<uint32_t, 128> sector;
  bool operator==(const Seen &) const = default;
};

Seen seen(Session &s) {
  StateCheck c = state_check(s.machine(), s.disk());
  Seen v{s.position(), c.registers, c.ram, c.card, {}};
  EXPECT_TRUE(s.disk()->get_sector(10, &v.sector));
  return v;
}

TEST(History, EarlierFramesComeBackWithTheirDiskAndRunOnToTheSameEnd) {
  for (bool overlay : {false, true}) {
    support::TempDir dir;
    const std::string image = dir.file("disk.img");
    std::string bytes(64 * 512, '\0');
    for (int b = 0; b < 4; b++) bytes[b] = static_cast<char>(DISK_PARTITION_MAGIC >> (8 * b));
    support::write_file(image, bytes);
    Settings settings;
    settings.disk_image = image.c_str();
    settings.overlay = overlay;
    std::string error, warning;
    std::unique_ptr<Session> s =
        Session::create(settings, std::make_unique<MemoryClipboard>(), &error, &warning);
    ASSERT_NE(s, nullptr) << error;
    std::vector<uint32_t> words = rasm::assemble_or_throw(GUEST, 0);
    std::copy(words.begin(), words.end(), risc_get_ram(s->machine()));
    RISC_CpuState cpu = risc_get_cpu_state(s->machine());
    cpu.PC = 0;
    risc_set_cpu_state(s->machine(), cpu);
    s->enable_history(50, 3);

    constexpr int FRAMES = 24;
    std::vector<Seen> before;  // each frame's, as it was to begin (its keys not queued yet)
    uint32_t now = 0;
    for (int f = 0; f < FRAMES; f++) {
      before.push_back(seen(*s));
      if (f % 4 == 1) {
        const uint8_t key[] = {static_cast<uint8_t>(0x15 + f)};
        risc_keyboard_input(s->machine(), key, 1);
      }
      s->frame(now += FRAME_MS);
    }
    const Seen end = seen(*s);
    ASSERT_NE(end.sector, before[0].sector) << "the guest wrote nothing";

    // Back to frames before and after writes, newest first and oldest first.
    for (int f : {21, 14, 2, 0, 9, 18}) {
      ASSERT_TRUE(s->travel_to(before[f].position, &error)) << error;
      EXPECT_EQ(s->timeline_frame(), static_cast<uint64_t>(f)) << "overlay " << overlay;
      EXPECT_TRUE(seen(*s) == before[f]) << "frame " << f << ", overlay " << overlay;
    }
    // On from frame 18 to the present, the run's own input and no other.
    while (s->catching_up() || s->frame_open()) s->frame(now);
    EXPECT_TRUE(seen(*s) == end) << "overlay " << overlay;

    EXPECT_FALSE(s->travel_to(end.position + 1, &error));
    EXPECT_EQ(error, "instruction " + std::to_string(end.position + 1) + " is ahead of the present, " +
                         std::to_string(end.position));
  }
}

// Ends a run before the instruction after the first n.
struct StopAfter : RISC_StepHook {
  explicit StopAfter(uint32_t count) : n(count) {}
  bool before_step(uint32_t) override { return n-- == 0; }
  bool stored(uint32_t, uint32_t, uint32_t) override { return false; }
  bool after_step(uint32_t, bool) override { return false; }
  uint32_t n;
};

TEST(History, RegistersSetInsideAFrameAreKeptForTheWayBack) {
  support::TempDir dir;
  const std::string image = dir.file("disk.img");
  std::string bytes(64 * 512, '\0');
  for (int b = 0; b < 4; b++) bytes[b] = static_cast<char>(DISK_PARTITION_MAGIC >> (8 * b));
  support::write_file(image, bytes);
  Settings settings;
  settings.disk_image = image.c_str();
  std::string error, warning;
  std::unique_ptr<Session> s =
      Session::create(settings, std::make_unique<MemoryClipboard>(), &error, &warning);
  ASSERT_NE(s, nullptr) << error;
  std::vector<uint32_t> words = rasm::assemble_or_throw(GUEST, 0);
  std::copy(words.begin(), words.end(), risc_get_ram(s->machine()));
  RISC_CpuState cpu = risc_get_cpu_state(s->machine());
  cpu.PC = 0;
  risc_set_cpu_state(s->machine(), cpu);
  s->enable_history(50, 4);
  uint32_t now = 0;
  for (int f = 0; f < 12; f++) {
    const uint8_t key[] = {static_cast<uint8_t>(0x21 + f)};
    risc_keyboard_input(s->machine(), key, 1);
    if (f == 5) {
      // Stopped inside the frame, as at a breakpoint, and a register set, as the monitor's set does.
      StopAfter stop(40);
      risc_set_step_hook(s->machine(), &stop);
      s->frame_part(now += FRAME_MS, false);
      risc_set_step_hook(s->machine(), nullptr);
      ASSERT_TRUE(s->frame_open());
      cpu = risc_get_cpu_state(s->machine());
      cpu.R[5] += 1000;
      risc_set_cpu_state(s->machine(), cpu);
      s->frame_part(now, false);
    } else {
      s->frame(now += FRAME_MS);
    }
  }
  const Seen end = seen(*s);
  ASSERT_TRUE(s->travel_to(0, &error)) << error;
  while (s->catching_up() || s->frame_open()) s->frame(now);
  EXPECT_TRUE(seen(*s) == end);
}

TEST(History, KeepsOnlyItsSnapshotsWorth) {
  support::TempDir dir;
  Settings settings;
  settings.boot_from_serial = true;
  std::string error, warning;
  std::unique_ptr<Session> s =
      Session::create(settings, std::make_unique<MemoryClipboard>(), &error, &warning);
  ASSERT_NE(s, nullptr) << error;
  s->enable_history(3, 2);
  std::vector<uint64_t> starts;
  for (int f = 0; f < 12; f++) {
    starts.push_back(s->position());
    s->frame(f * FRAME_MS);
  }
  // Three snapshots two frames apart: frames 8, 10 and 12 are the oldest reachable.
  EXPECT_EQ(s->history()->snapshots(), 3u);
  EXPECT_EQ(s->oldest_position(), starts[8]);
  EXPECT_FALSE(s->travel_to(starts[7], &error));
  EXPECT_EQ(error, "instruction " + std::to_string(starts[7]) +
                       " is before the oldest snapshot kept, at instruction " + std::to_string(starts[8]));
  EXPECT_TRUE(s->travel_to(starts[9] + 5, &error)) << error;
  EXPECT_EQ(s->position(), starts[9] + 5);
}

// A long run keeps only the frames its snapshots reach: what the way back
// holds stops growing, the frames older than the oldest snapshot are gone,
// and what is kept still comes back exactly and runs on to the same end.
TEST(History, ForgetsTheFramesBeforeItsOldestSnapshot) {
  support::TempDir dir;
  const std::string image = dir.file("disk.img");
  std::string bytes(64 * 512, '\0');
  for (int b = 0; b < 4; b++) bytes[b] = static_cast<char>(DISK_PARTITION_MAGIC >> (8 * b));
  support::write_file(image, bytes);
  Settings settings;
  settings.disk_image = image.c_str();
  std::string error, warning;
  std::unique_ptr<Session> s =
      Session::create(settings, std::make_unique<MemoryClipboard>(), &error, &warning);
  ASSERT_NE(s, nullptr) << error;
  std::vector<uint32_t> words = rasm::assemble_or_throw(GUEST, 0);
  std::copy(words.begin(), words.end(), risc_get_ram(s->machine()));
  RISC_CpuState cpu = risc_get_cpu_state(s->machine());
  cpu.PC = 0;
  risc_set_cpu_state(s->machine(), cpu);
  constexpr uint32_t KEEP = 3, EVERY = 8;
  s->enable_history(KEEP, EVERY);

  constexpr int FRAMES = 4000;
  std::vector<Seen> before;
  std::vector<size_t> held;  // what the way back holds, at each multiple of 1000 frames
  uint32_t now = 0;
  for (int f = 0; f < FRAMES; f++) {
    before.push_back(seen(*s));
    if (f % 1000 == 0) held.push_back(s->history_bytes());
    if (f % 5 == 1) {
      const uint8_t key[] = {static_cast<uint8_t>(0x15 + f % 64)};
      risc_keyboard_input(s->machine(), key, 1);
    }
    s->frame(now += FRAME_MS);
    ASSERT_LE(s->live_frames() - s->oldest_frame(), KEEP * EVERY) << "frame " << f;
  }
  const Seen end = seen(*s);
  EXPECT_EQ(s->live_frames(), static_cast<uint64_t>(FRAMES));
  EXPECT_EQ(s->oldest_frame(), FRAMES - (KEEP - 1) * EVERY);
  // Past the first thousand frames the snapshots, the sectors' old contents and the frames stay the same
  // size.
  ASSERT_EQ(held.size(), 4u);
  EXPECT_GT(held[1], held[0]);
  EXPECT_EQ(held[2], held[1]);
  EXPECT_EQ(held[3], held[1]);

  for (uint64_t f : {s->oldest_frame() + 11, s->oldest_frame(), s->oldest_frame() + 15}) {
    ASSERT_TRUE(s->travel_to(before[f].position, &error)) << error;
    EXPECT_EQ(s->timeline_frame(), f);
    EXPECT_TRUE(seen(*s) == before[f]) << "frame " << f;
  }
  const uint64_t dropped = s->oldest_frame() - 1;
  EXPECT_FALSE(s->frame_position(dropped).has_value());
  EXPECT_FALSE(s->travel_to(before[dropped].position, &error));
  EXPECT_EQ(error, "instruction " + std::to_string(before[dropped].position) +
                       " is before the oldest snapshot kept, at instruction " +
                       std::to_string(before[s->oldest_frame()].position));
  while (s->catching_up() || s->frame_open()) s->frame(now);
  EXPECT_TRUE(seen(*s) == end);
}

}  // namespace
