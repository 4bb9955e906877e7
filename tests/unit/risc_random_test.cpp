// Random RAM, registers and devices on every memory layout: the machine must stay inside its
// RAM and ROM whatever it runs. Meant to be run under AddressSanitizer and UBSan as well.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "asm.h"
#include "risc.h"
#include "test-support.h"

namespace {

using support::Rng;

// A value a guest register might plausibly hold: addresses near every edge of the map more often
// than plain chance would give them.
uint32_t interesting(Rng &rng, uint32_t mem_size) {
  switch (rng.below(8)) {
    case 0:
      return rng.below(mem_size);
    case 1:
      return mem_size - 8 + rng.below(16);
    case 2:
      return 0xFFFFFFC0 + rng.below(64);  // the I/O registers, misaligned ones too
    case 3:
      return ROM_START + rng.below(ROM_WORDS * 4 + 8) - 4;
    case 4:
      return rng.below(256);
    case 5: {
      constexpr std::array<uint32_t, 6> edges = {0,          0xFFFFFFFF, 0x80000000,
                                                 0x7FFFFFFF, 0x3FFFFE00, 0x3FFFFFFF};
      return edges[rng.below(edges.size())];
    }
    default:
      return rng.next();
  }
}

// Memory instructions with small offsets, so that random code reaches the edges its base
// registers point at, and the I/O registers from base 0.
uint32_t random_word(Rng &rng) {
  uint32_t w = rng.next();
  switch (rng.below(8)) {
    case 0:  // load or store at Rb - 64 .. Rb - 1
      return (w & 0xBFF00000) | 0x80000000 | ((0x100000 - 64 + rng.below(64)) & 0xFFFFF);
    case 1:  // load or store at Rb - 16 .. Rb + 15
      return (w & 0xBFF00000) | 0x80000000 | ((0x100000 - 16 + rng.below(32)) & 0xFFFFF);
    case 2:  // branch through a register
      return (w & 0xDF0000FF) | 0xC0000000;
    default:
      return w;
  }
}

// What a random SD card answers: often a token the ROM waits for.
uint32_t random_spi_answer(Rng &rng) {
  constexpr std::array<uint32_t, 3> tokens = {0, 0xFE, 0xFF};
  return rng.one_in(2) ? tokens[rng.below(tokens.size())] : rng.next();
}

// Random code branches into the void all the time and the machine says so each time; that text
// goes to /dev/null while file descriptor 2 stays with the sanitizers' reports.
class QuietStderr {
 public:
  QuietStderr() : saved_(stderr), null_(std::fopen("/dev/null", "w")) {
    if (null_ != nullptr) stderr = null_;
  }
  ~QuietStderr() {
    stderr = saved_;
    if (null_ != nullptr) std::fclose(null_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  FILE *saved_;
  FILE *null_;
};

struct Layout {
  const char *name;
  int megabytes, width, height;  // megabytes 0: the default layout, never configured
  int fb_width, fb_height;       // as the machine keeps them: words and lines
};

// Also sizes the front end never passes, which the machine must still hold safely.
const Layout layouts[] = {
    {"default", 0, 0, 0, 32, 768},
    {"1 MiB 1024x768", 1, 1024, 768, 32, 768},
    {"3 MiB 1920x1080", 3, 1920, 1080, 60, 1080},
    {"32 MiB 2048x2048", 32, 2048, 2048, 64, 2048},
    {"1 MiB 32x1", 1, 32, 1, 1, 1},
    {"1 MiB 1000x3, width not a multiple of 32", 1, 1000, 3, 31, 3},
    {"-5 MiB 0x0, clamped", -5, 0, 0, 1, 1},
    {"100 MiB 9000x9000, clamped", 100, 9000, 9000, 128, 4096},
};

void randomize_registers(Rng &rng, RISC *risc) {
  RISC_CpuState cpu = risc_get_cpu_state(risc);
  for (uint32_t &r : cpu.R) r = interesting(rng, risc_get_mem_size(risc));
  risc_set_cpu_state(risc, cpu);
}

void randomize_cpu(Rng &rng, RISC *risc) {
  const uint32_t mem_size = risc_get_mem_size(risc);
  RISC_CpuState cpu{};
  for (uint32_t &r : cpu.R) r = interesting(rng, mem_size);
  cpu.H = rng.next();
  cpu.Z = rng.one_in(2);
  cpu.N = rng.one_in(2);
  cpu.C = rng.one_in(2);
  cpu.V = rng.one_in(2);
  switch (rng.below(3)) {
    case 0:
      cpu.PC = rng.below(mem_size / 4);
      break;
    case 1:
      cpu.PC = ROM_START / 4 + rng.below(ROM_WORDS);
      break;
    default:
      cpu.PC = rng.next();
      break;
  }
  risc_set_cpu_state(risc, cpu);
}

// Host-side inputs between runs, with values outside every range the front end keeps to.
void poke_host_side(Rng &rng, RISC *risc) {
  risc_set_time(risc, rng.next());
  if (rng.one_in(4)) risc_set_switches(risc, static_cast<int>(rng.next()));
  if (rng.one_in(3)) {
    std::array<uint8_t, 20> bytes{};
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng.next());
    risc_keyboard_input(risc, bytes.data(), rng.below(bytes.size() + 1));
  }
  if (rng.one_in(3))
    risc_mouse_moved(risc, static_cast<int>(rng.next() % 10000) - 5000, static_cast<int>(rng.next()));
  if (rng.one_in(3)) risc_mouse_button(risc, static_cast<int>(rng.below(7)) - 1, rng.one_in(2));
  if (rng.one_in(3)) randomize_registers(rng, risc);
  if (rng.one_in(20)) risc_reset(risc);
  if (rng.one_in(50)) randomize_cpu(rng, risc);
}

// The PC is in RAM or the ROM, or a run ended just after a branch into the void and the next
// step resets it.
::testing::AssertionResult pc_stays_inside(RISC *risc) {
  const uint32_t pc = risc_get_cpu_state(risc).PC;
  if (pc < risc_get_mem_size(risc) / 4 || pc - ROM_START / 4 < ROM_WORDS)
    return ::testing::AssertionSuccess();
  risc_run(risc, 1);
  const uint32_t next = risc_get_cpu_state(risc).PC;
  if (next == ROM_START / 4) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "PC " << pc << " outside memory went on to " << next;
}

TEST(RandomMachine, NothingEscapesTheMachine) {
  constexpr int machines_per_layout = 6;
  constexpr long steps_per_machine = 200'000;
  QuietStderr quiet;

  for (const Layout &layout : layouts) {
    for (int m = 0; m < machines_per_layout; m++) {
      const uint64_t seed =
          0x5EED0000u + static_cast<uint64_t>(m) * 0x101 + static_cast<uint64_t>(&layout - layouts) * 0x10000;
      SCOPED_TRACE(std::string(layout.name) + ", seed " + std::to_string(seed));
      Rng rng{seed};

      RISC *risc = risc_new();
      if (layout.megabytes != 0) risc_configure_memory(risc, layout.megabytes, layout.width, layout.height);
      const uint32_t mem_size = risc_get_mem_size(risc);
      const uint32_t display_start = risc_get_display_start(risc);
      std::array<uint32_t, ROM_WORDS> rom;
      std::copy(risc_get_rom(risc), risc_get_rom(risc) + ROM_WORDS, rom.begin());

      uint32_t *ram = risc_get_ram(risc);
      for (uint32_t i = 0; i < mem_size / 4; i++) ram[i] = random_word(rng);
      randomize_cpu(rng, risc);

      support::FakeSPI card1, card2;
      support::FakeSerial serial;
      support::FakeClipboard clipboard;
      support::FakeLED leds;
      Rng rng1{rng.next()}, rng2{rng.next()}, rng_serial{rng.next()}, rng_clipboard{rng.next()};
      card1.answer = [&](uint8_t) { return random_spi_answer(rng1); };
      card2.answer = [&](uint8_t) { return random_spi_answer(rng2); };
      serial.answer = [&](uint8_t) { return rng_serial.next(); };
      clipboard.answer = [&](uint8_t) { return rng_clipboard.next(); };
      if (!rng.one_in(4)) risc_set_spi(risc, 1, &card1);
      if (rng.one_in(2)) risc_set_spi(risc, 2, &card2);
      risc_set_spi(risc, static_cast<int>(rng.below(6)) - 1, &card2);  // slots 0 and 3 refuse it
      if (!rng.one_in(4)) risc_set_serial(risc, &serial);
      if (!rng.one_in(4)) risc_set_clipboard(risc, &clipboard);
      if (rng.one_in(2)) risc_set_leds(risc, &leds);

      for (long steps = 0; steps < steps_per_machine;) {
        const int cycles = static_cast<int>(rng.below(5'000)) - 10;  // a few empty and negative runs
        risc_run(risc, cycles);
        steps += cycles > 0 ? cycles : 1;

        ASSERT_TRUE(pc_stays_inside(risc));
        ASSERT_EQ(risc_get_mem_size(risc), mem_size);
        ASSERT_EQ(risc_get_display_start(risc), display_start);
        ASSERT_TRUE(std::equal(rom.begin(), rom.end(), risc_get_rom(risc))) << "the ROM was written";

        const Damage d = risc_get_framebuffer_damage(risc);
        if (d.y1 <= d.y2) {
          ASSERT_TRUE(0 <= d.x1 && d.x1 <= d.x2 && d.x2 < layout.fb_width && 0 <= d.y1 &&
                      d.y2 < layout.fb_height)
              << "damage {" << d.x1 << ", " << d.x2 << ", " << d.y1 << ", " << d.y2 << "}";
        }
        poke_host_side(rng, risc);
      }
      risc_free(risc);
    }
  }
}

// Every lane of every access, and a fetch, at and around each edge of the map of each layout.
TEST(RandomMachine, AccessesAtTheEdgesOfTheMapStayInside) {
  constexpr uint32_t origin = 0x2000;
  const std::vector<uint32_t> program = rasm::assemble_or_throw(R"(
        LDW  R1, R2, 0
        LDB  R1, R2, 0
        STW  R3, R2, 0
        STB  R3, R2, 0
        BL   R2
)",
                                                                origin);
  QuietStderr quiet;
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.name);
    RISC *risc = risc_new();
    if (layout.megabytes != 0) risc_configure_memory(risc, layout.megabytes, layout.width, layout.height);
    const uint32_t mem_size = risc_get_mem_size(risc);
    std::array<uint32_t, ROM_WORDS> rom;
    std::copy(risc_get_rom(risc), risc_get_rom(risc) + ROM_WORDS, rom.begin());

    const uint32_t edges[] = {
        0, risc_get_display_start(risc), mem_size, 0xE7F00, 0x100000, ROM_START, 0xFFFFFFC0, 0xFFFFFFFC};
    for (uint32_t edge : edges) {
      for (uint32_t address = edge - 8; address != edge + 8; address++) {
        std::copy(program.begin(), program.end(), risc_get_ram(risc) + origin / 4);
        RISC_CpuState cpu = risc_get_cpu_state(risc);
        cpu.PC = origin / 4;
        cpu.R[2] = address;
        cpu.R[3] = 0xA5A5A5A5;
        risc_set_cpu_state(risc, cpu);
        risc_run(risc, static_cast<int>(program.size()) + 1);  // the last step fetches at the address
        EXPECT_TRUE(pc_stays_inside(risc)) << "address " << address;
      }
    }
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), risc_get_rom(risc))) << "the ROM was written";
    risc_free(risc);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define RISC_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RISC_UNDER_ASAN 1
#endif
#endif

#ifndef RISC_UNDER_ASAN
// The host's address space so far, in bytes.
rlim_t address_space_in_use() {
  unsigned long pages = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Leaves room for the machine as it is, not for the 34 MiB of the largest layout.
// Ends the process as the programs do: the error line and exit code 1, or 0
// when the machine did not refuse or lost its old layout.
void configure_beyond_the_address_space_limit() {
  RISC *risc = risc_new();
  const uint32_t mem_size = risc_get_mem_size(risc);
  const rlim_t limit = address_space_in_use() + 16 * 1024 * 1024;
  const struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_AS, &rl);
  std::string error;
  if (risc_configure_memory(risc, 32, 2048, 2048, &error) || risc_get_mem_size(risc) != mem_size) _exit(0);
  fprintf(stderr, "%s\n", error.c_str());
  _exit(1);
}
#endif

TEST(RandomMachineDeathTest, RamThatCannotBeAllocatedIsRefusedWithOneLine) {
#ifdef RISC_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit would leave";
#else
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(configure_beyond_the_address_space_limit(), ::testing::ExitedWithCode(1),
              "^risc: cannot allocate 34078720 bytes of guest RAM\n$");
#endif
}

}  // namespace
