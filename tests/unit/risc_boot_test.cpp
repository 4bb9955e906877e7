// The boot ROM run on the machine against a recording SD card, serial line and LEDs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "asm.h"
#include "risc.h"
#include "test-support.h"

namespace {

using support::FakeLED;
using support::hex;
using Block = std::array<uint32_t, 128>;

std::string hex_list(const std::vector<uint32_t> &values) {
  std::string s = "{";
  for (uint32_t v : values) {
    // The opening brace is already in s, so a length above 1 means a value has been written and a
    // separator is due.
    if (s.size() > 1) s += " ";
    s += hex(v);
  }
  return s + "}";
}

// An SD card in SPI mode as the emulated disk answers: status 0 to every command, the token 0xFE
// and 128 words after a block read, 0xFF on every other transfer. It records each command.
// The SD card's side of the protocol, answering through a recording SPI fake.
class TestCard {
 public:
  // Both callbacks capture this: a write drives the card's state and the answer reads from it.
  // Copying is deleted below because a copy's callbacks would still point at the first object.
  TestCard() {
    spi.answer = [this](uint8_t) { return read_data(); };
    spi.on_write = [this](uint8_t, uint32_t value) { write_data(value); };
  }
  TestCard(const TestCard &) = delete;
  TestCard &operator=(const TestCard &) = delete;

  // Equality lets whole command sequences be compared in one expectation, and the stream operator
  // makes a mismatch readable in the test output.
  struct Command {
    int index;          // start byte minus 0x40
    uint32_t argument;  // the four argument bytes, most significant first
    uint32_t check;
    bool operator==(const Command &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const Command &c) {
      return os << "CMD" << c.index << "(" << hex(c.argument) << ") check " << hex(c.check);
    }
  };

  // In order of arrival. A test that wants just the traffic after a reset clears it first.
  std::vector<Command> commands;
  std::map<uint32_t, Block> blocks;  // by the argument of the read command; others read as zeros
  uint32_t ocr_first_byte = 0xFF;    // what follows the status of READ_OCR; bit 6 = block addressing
  int busy_op_conds = 0;             // SD_SEND_OP_COND commands answered "still initialising"
  support::FakeSPI spi;              // what the machine is attached to, with every transfer in its log

 private:
  uint32_t read_data() {
    // Outside the queued reply the line reads 0xFF. That covers the time before the first step,
    // when tx_idx is -1, and everything after the last entry.
    return tx_idx >= 0 && tx_idx < static_cast<int>(tx.size()) ? tx[static_cast<size_t>(tx_idx)] : 0xFF;
  }

  void write_data(uint32_t value) {
    // Each write moves the reply on by one entry, whatever value was written.
    tx_idx++;
    // While a block is going out, written values are clocking and must not be collected as command
    // bytes. The block ends when the index steps past its 130 entries: status, token and 128
    // words.
    if (sending_block) {
      if (tx_idx == static_cast<int>(tx.size())) {
        sending_block = false;
        tx.clear();
        tx_idx = 0;
      }
      return;
    }
    // 0xFF is skipped just between commands. Inside one it has to be kept, since argument and
    // check bytes may be 0xFF.
    if (rx.empty() && (value & 0xFF) == 0xFF) return;  // idle clocking between commands
    rx.push_back(value);
    if (rx.size() == 6) run_command();
  }

  void run_command() {
    // The bytes 0x51, 0x00, 0x08, 0x00, 0x04, 0xFF become index 17, argument 0x80004 and check
    // 0xFF.
    Command c{static_cast<int>(rx[0] & 0xFF) - 0x40,
              (rx[1] & 0xFF) << 24 | (rx[2] & 0xFF) << 16 | (rx[3] & 0xFF) << 8 | (rx[4] & 0xFF),
              rx[5] & 0xFF};
    commands.push_back(c);
    rx.clear();
    // Starting one before the reply means the next write brings up the status at tx[0].
    tx_idx = -1;
    tx = {0};
    if (c.index == 17) {
      // The data follows the token as whole words, one per transfer, not as 512 separate bytes.
      tx.push_back(0xFE);
      auto it = blocks.find(c.argument);
      Block data = it != blocks.end() ? it->second : Block{};
      tx.insert(tx.end(), data.begin(), data.end());
      sending_block = true;
    } else if (c.index == 58) {
      // Just the first OCR byte is queued; reads after it fall through to 0xFF.
      tx.push_back(ocr_first_byte);
    } else if (c.index == 41 && busy_op_conds > 0) {
      // Status 1 replaces the 0 queued above, once for each busy answer still owed.
      busy_op_conds--;
      tx = {1};
    }
  }

  std::vector<uint32_t> rx;
  std::vector<uint32_t> tx;
  int tx_idx = 0;
  bool sending_block = false;
};

// Used directly as the read argument on block-addressed cards, and shifted left by 9 on
// byte-addressed ones.
constexpr uint32_t BOOT_BLOCK = 0x80004;
constexpr uint32_t MARKER = 0x600DB007;
constexpr uint32_t ENTRY_REGS = 0x4000;  // where the program keeps R12, R13, R14 as it found them

// Records the registers it was started with, leaves a marker and spins.
const std::vector<uint32_t> &boot_program() {
  // Assembled on first use and then shared. The branch and seven data words put start at byte 32,
  // so the words at bytes 12, 16 and 24 can be changed without touching an instruction.
  static const std::vector<uint32_t> words = rasm::assemble_or_throw(R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0   ; 12: memory limit, 16: load limit, 24: stack origin
start:  STW   R12, R0, 0x4000
        STW   R13, R0, 0x4004
        STW   R14, R0, 0x4008
        LI    R1, 0x600DB007
        STW   R1, R0, 0x400C
halt:   B     halt
)",
                                                                     0);
  return words;
}

// Block k of a boot area: the program in block 0 with `limit` at byte 16, numbered words after it.
Block boot_area_block(uint32_t k, uint32_t limit) {
  // Zero-filled first, so the rest of block 0 behind the short program reads as 0.
  Block b{};
  if (k == 0) {
    std::copy(boot_program().begin(), boot_program().end(), b.begin());
    b[4] = limit;
  } else {
    // Block number and word index are part of the value, so a misplaced load shows: word 5 of
    // block 2 is 0xB0020005.
    for (uint32_t i = 0; i < 128; i++) b[i] = 0xB0000000 | k << 16 | i;
  }
  return b;
}

void fill_boot_area(TestCard &card, uint32_t limit, uint32_t blocks, bool byte_addressed = false) {
  // The map key has to match the argument the ROM will send. A wrong form of address finds no
  // entry and reads zeros.
  for (uint32_t k = 0; k < blocks; k++)
    card.blocks[byte_addressed ? (BOOT_BLOCK + k) << 9 : BOOT_BLOCK + k] = boot_area_block(k, limit);
}

// RAM is an array of words, so the byte address must be a multiple of 4.
uint32_t ram_word(RISC *risc, uint32_t address) { return risc_get_ram(risc)[address / 4]; }

uint32_t pc_byte(RISC *risc) { return risc_get_cpu_state(risc).PC * 4; }

// Steps the machine one instruction at a time until `done` holds, for at most `max_steps`.
bool run_until(RISC *risc, const std::function<bool()> &done, long max_steps = 5'000'000) {
  // The condition is tested before the first step, so one that already holds runs nothing, and
  // once more after the last step.
  for (long i = 0; i < max_steps; i++) {
    if (done()) return true;
    risc_run(risc, 1);
  }
  return done();
}

// The start-up sequence of a card that is ready at the first attempt; 0x200 sets a block length of
// 512 bytes.
const std::vector<TestCard::Command> init_commands = {
    {0, 0, 0x95}, {8, 0x1AA, 0x87}, {55, 0, 0xFF}, {41, 0x40000000, 0xFF}, {16, 0x200, 0xFF}};

std::vector<TestCard::Command> block_commands(uint32_t first, uint32_t count, bool byte_addressed = false) {
  std::vector<TestCard::Command> cmds;
  for (uint32_t b = first; b < first + count; b++) {
    // The ROM asks for the OCR again before each block, so one block costs two commands.
    cmds.push_back({58, 0, 0xFF});
    cmds.push_back({17, byte_addressed ? b << 9 : b, 0xFF});
  }
  return cmds;
}

std::vector<TestCard::Command> concat(std::vector<TestCard::Command> a,
                                      const std::vector<TestCard::Command> &b) {
  // a is a copy, which leaves the shared init_commands unchanged.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A machine with the card in slot 1, the LEDs and the serial line attached.
struct Rig {
  RISC *risc = risc_new();
  TestCard card;
  FakeLED leds;
  support::FakeSerial serial;  // what the guest sends
  support::SerialInput input;  // what it receives

  Rig() {
    input.feed(serial);
    risc_set_spi(risc, 1, &card.spi);
    risc_set_leds(risc, &leds);
    risc_set_serial(risc, &serial);
  }
  // The destructor body runs before the members are destroyed, so the card, LEDs and serial fakes
  // are still there while the machine is freed.
  ~Rig() { risc_free(risc); }

  // Runs the ROM until it jumps to byte address 0; the registers it handed over are checked by callers.
  ::testing::AssertionResult boot_to_zero() {
    // Stops before the instruction at address 0 has run, so callers see the registers and memory
    // exactly as the ROM left them.
    if (run_until(risc, [&] { return pc_byte(risc) == 0; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the ROM never jumped to byte address 0; PC byte " << hex(pc_byte(risc)) << ", LEDs "
           << hex_list(leds.written()) << ", " << card.commands.size() << " SD commands";
  }

  ::testing::AssertionResult program_ran() {
    // Call this after boot_to_zero. A short limit is enough because the program stores its marker
    // within a few instructions.
    if (run_until(
            risc, [&] { return ram_word(risc, ENTRY_REGS + 12) == MARKER; }, 1000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the loaded program never wrote its marker; PC byte " << hex(pc_byte(risc));
  }
};

TEST(BootRom, ColdStartFromTheCardLoadsTheBootAreaAndStartsIt) {
  Rig rig;
  // 1536 is 3 * 512, so blocks 0 to 2 fill the area up to the limit exactly.
  fill_boot_area(rig.card, 1536, 4);  // a fourth block exists but lies past the load limit

  ASSERT_TRUE(rig.boot_to_zero());
  RISC_CpuState cpu = risc_get_cpu_state(rig.risc);
  EXPECT_EQ(cpu.R[12], 0x20u);
  EXPECT_EQ(cpu.R[13], 0u);
  EXPECT_EQ(cpu.R[14], 0x80000u);
  // The card path shows 0x80, 0x82, 0x84; a cold start from the serial line has 0x81 in the
  // middle.
  EXPECT_EQ(rig.leds.written(), (std::vector<uint32_t>{0x80, 0x82, 0x84}));
  EXPECT_EQ(rig.card.commands, concat(init_commands, block_commands(BOOT_BLOCK, 3)));

  for (uint32_t k = 0; k < 3; k++) {
    // RAM must equal the card's contents except for the two words in block 0 that the ROM
    // overwrites.
    Block expected = boot_area_block(k, 1536);
    if (k == 0) {
      expected[3] = 0x000E7EF0;  // memory limit
      expected[6] = 0x00080000;  // stack origin
    }
    // ASSERT stops at the first wrong word; a shifted load would otherwise report hundreds.
    for (uint32_t i = 0; i < 128; i++)
      ASSERT_EQ(ram_word(rig.risc, 512 * k + 4 * i), expected[i]) << "block " << k << " word " << i;
  }
  EXPECT_EQ(ram_word(rig.risc, 1536), 0u) << "a block past the load limit was loaded";
  EXPECT_TRUE(rig.serial.values(support::SERIAL_WRITE).empty());

  // Runs after the memory comparison. The stored copies then confirm that the program itself saw
  // the three register values.
  ASSERT_TRUE(rig.program_ran());
  EXPECT_EQ(ram_word(rig.risc, ENTRY_REGS + 0), 0x20u);
  EXPECT_EQ(ram_word(rig.risc, ENTRY_REGS + 4), 0u);
  EXPECT_EQ(ram_word(rig.risc, ENTRY_REGS + 8), 0x80000u);
}

TEST(BootRom, TheWordAtByte16LimitsTheLoad) {
  struct Case {
    uint32_t limit;
    uint32_t blocks;
  };
  // At least one block is read whatever the limit, and loading goes on while the loaded size is
  // below it: 513 needs a second block, 1636 a fourth. 0x80000000 is negative as a signed number,
  // so it stops after one.
  const Case cases[] = {
      {0, 1}, {512, 1}, {513, 2}, {1636, 4}, {2048, 4}, {0x80000000, 1},  // negative: compared signed
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    Rig rig;
    fill_boot_area(rig.card, c.limit, 6);
    ASSERT_TRUE(rig.boot_to_zero());
    EXPECT_EQ(rig.card.commands, concat(init_commands, block_commands(BOOT_BLOCK, c.blocks)));
    // Checks word 127 of the last block loaded, 0xB003007F for four blocks. In block 0 that word
    // lies behind the program and is 0.
    EXPECT_EQ(ram_word(rig.risc, 512 * (c.blocks - 1) + 508),
              c.blocks == 1 ? 0u : 0xB0000000 | (c.blocks - 1) << 16 | 127);
    // The card holds six blocks, so one block too many would leave a nonzero number here.
    EXPECT_EQ(ram_word(rig.risc, 512 * c.blocks), 0u);
    EXPECT_TRUE(rig.program_ran());
  }
}

TEST(BootRom, MemoryLimitAndStackOriginFollowTheLayout) {
  struct Case {
    const char *name;
    int megabytes, width, height;  // megabytes 0: the default layout, never configured
    uint32_t mem_lim, stack_org;
  };
  // In the configured rows the memory limit is the RAM size less 16 and the stack origin is half
  // the size: 2 MiB gives 0x1FFFF0 and 0x100000. The default layout has a lower limit.
  const Case cases[] = {
      {"default", 0, 0, 0, 0x000E7EF0, 0x00080000},
      {"1 MiB 1024x768", 1, 1024, 768, 0x000FFFF0, 0x00080000},
      {"2 MiB 1920x1080", 2, 1920, 1080, 0x001FFFF0, 0x00100000},
      {"32 MiB 2048x2048", 32, 2048, 2048, 0x01FFFFF0, 0x01000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Has to come before the boot, because the ROM writes the two words on its way to address 0.
    if (c.megabytes != 0) risc_configure_memory(rig.risc, c.megabytes, c.width, c.height);
    fill_boot_area(rig.card, 0, 1);
    ASSERT_TRUE(rig.boot_to_zero());
    EXPECT_EQ(ram_word(rig.risc, 12), c.mem_lim);
    EXPECT_EQ(ram_word(rig.risc, 24), c.stack_org);
    EXPECT_EQ(risc_get_cpu_state(rig.risc).R[14], 0x80000u) << "the ROM's own stack is fixed";
    EXPECT_TRUE(rig.program_ran());
  }
}

TEST(BootRom, CardAddressingFollowsTheCapacityBitOfTheOcr) {
  struct Case {
    uint32_t ocr_first_byte;
    bool byte_addressed;
  };
  // Bit 6 is set in 0xFF and 0x40 and clear in 0xBF and 0x00, so each answer is tried with the
  // other bits both set and clear.
  const Case cases[] = {{0xFF, false}, {0x40, false}, {0xBF, true}, {0x00, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE("OCR byte " + hex(c.ocr_first_byte));
    Rig rig;
    rig.card.ocr_first_byte = c.ocr_first_byte;
    fill_boot_area(rig.card, 1024, 2, c.byte_addressed);
    ASSERT_TRUE(rig.boot_to_zero());
    EXPECT_EQ(rig.card.commands, concat(init_commands, block_commands(BOOT_BLOCK, 2, c.byte_addressed)));
    // Block 1 arrives with its number in place just when the address form was right.
    EXPECT_EQ(ram_word(rig.risc, 512), 0xB0010000u);
    EXPECT_TRUE(rig.program_ran());
  }
}

TEST(BootRom, RepeatsTheOperatingConditionUntilTheCardIsReady) {
  Rig rig;
  // Two busy answers mean three attempts in total, and the prefix command 55 has to be sent again
  // before each 41.
  rig.card.busy_op_conds = 2;
  fill_boot_area(rig.card, 0, 1);
  ASSERT_TRUE(rig.boot_to_zero());
  const std::vector<TestCard::Command> expected = {
      {0, 0, 0x95},           {8, 0x1AA, 0x87}, {55, 0, 0xFF},          {41, 0x40000000, 0xFF}, {55, 0, 0xFF},
      {41, 0x40000000, 0xFF}, {55, 0, 0xFF},    {41, 0x40000000, 0xFF}, {16, 0x200, 0xFF}};
  EXPECT_EQ(rig.card.commands, concat(expected, block_commands(BOOT_BLOCK, 1)));
}

TEST(BootRom, ColdStartFromTheSerialLineStillInitialisesTheCard) {
  struct Case {
    const char *name;
    std::vector<uint32_t> stream;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // byte address, value
  };
  // A stream is a run of records: byte count, address, then the data words. A count of zero or
  // below ends it, with no address after it.
  const std::vector<Case> cases = {
      {"two blocks",
       {8, 0x100, 0x11111111, 0x22222222, 4, 0x200, 0x33333333, 0},
       {{0x100, 0x11111111}, {0x104, 0x22222222}, {0x200, 0x33333333}, {0x204, 0}}},
      {"ended by a negative count", {4, 0x300, 0x44444444, 0xFFFFFFFF}, {{0x300, 0x44444444}}},
      {"nothing to load", {0}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A bootable block is on the card on purpose, so that the checks below can show it was left
    // alone.
    fill_boot_area(rig.card, 0, 1);
    risc_set_switches(rig.risc, 1);
    rig.input.send_words(c.stream);

    ASSERT_TRUE(rig.boot_to_zero());
    RISC_CpuState cpu = risc_get_cpu_state(rig.risc);
    EXPECT_EQ(cpu.R[12], 0x20u);
    EXPECT_EQ(cpu.R[13], 0u);
    EXPECT_EQ(cpu.R[14], 0x80000u);
    EXPECT_EQ(rig.leds.written(), (std::vector<uint32_t>{0x80, 0x81, 0x84}));
    EXPECT_EQ(rig.card.commands, init_commands) << "no block is read";
    EXPECT_TRUE(rig.input.bytes.empty()) << rig.input.bytes.size() << " bytes left unread";
    for (auto [address, value] : c.words)
      EXPECT_EQ(ram_word(rig.risc, address), value) << "at " << hex(address);
    // The card's block 0 begins with a branch instruction, so a zero here means it was not loaded.
    // The words at 12 and 24 are written all the same.
    EXPECT_EQ(ram_word(rig.risc, 0), 0u);
    EXPECT_EQ(ram_word(rig.risc, 12), 0x000E7EF0u);
    EXPECT_EQ(ram_word(rig.risc, 24), 0x00080000u);
  }
}

TEST(BootRom, ResetDecidesBetweenWarmAndColdStartByR15) {
  struct Case {
    const char *name;
    uint32_t r15;
    int switches;
    std::vector<uint32_t> leds;
    bool card_traffic;
    bool serial_load;
  };
  // A nonzero R15 at reset means a warm start, which omits 0x80 and the card. Switch 1 adds a
  // serial load even then.
  const Case cases[] = {
      {"warm start keeps the system", 0x1234, 0, {0x84}, false, false},
      {"warm start from the serial line", 0x1234, 1, {0x81, 0x84}, false, true},
      {"R15 cleared: cold start", 0, 0, {0x80, 0x82, 0x84}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    fill_boot_area(rig.card, 0, 1);
    ASSERT_TRUE(rig.boot_to_zero());
    ASSERT_TRUE(rig.program_ran());

    // The guest has run: it has spoilt the handed-over words and its marker, and left R15.
    risc_get_ram(rig.risc)[12 / 4] = 0xDEAD0012;
    risc_get_ram(rig.risc)[24 / 4] = 0xDEAD0024;
    // With the old marker erased, the last check can succeed just if the program runs again.
    risc_get_ram(rig.risc)[(ENTRY_REGS + 12) / 4] = 0;
    // The whole state is read and written back so that R15 alone changes.
    RISC_CpuState cpu = risc_get_cpu_state(rig.risc);
    cpu.R[15] = c.r15;
    risc_set_cpu_state(rig.risc, cpu);
    // The logs still hold the first boot; emptying them leaves what happens after the reset.
    rig.leds.log().calls.clear();
    rig.card.commands.clear();
    rig.card.spi.log().calls.clear();
    risc_set_switches(rig.risc, c.switches);
    if (c.serial_load) rig.input.send_words({4, 0x300, 0x55555555, 0});

    risc_reset(rig.risc);
    ASSERT_TRUE(rig.boot_to_zero());
    EXPECT_EQ(rig.leds.written(), c.leds);
    if (c.card_traffic) {
      EXPECT_EQ(rig.card.commands, concat(init_commands, block_commands(BOOT_BLOCK, 1)));
    } else {
      // Looks at raw transfers, not commands, so even idle clocking would be noticed.
      EXPECT_EQ(rig.card.spi.calls().size(), 0u) << "SPI traffic on a warm start";
    }
    // The boot block ends at 0x200, so a value at 0x300 can come from the serial load alone.
    EXPECT_EQ(ram_word(rig.risc, 0x300), c.serial_load ? 0x55555555u : 0u);
    EXPECT_TRUE(rig.input.bytes.empty());
    // Both words were overwritten above, so the right values here show that a warm start writes
    // them anew.
    EXPECT_EQ(ram_word(rig.risc, 12), 0x000E7EF0u);
    EXPECT_EQ(ram_word(rig.risc, 24), 0x00080000u);
    EXPECT_TRUE(rig.program_ran()) << "the system in RAM is started again";
  }
}

}  // namespace
