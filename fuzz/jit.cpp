// The translating engine against the reference engine on a guest shaped from
// the input, with recording devices: after every run, and every host event
// between runs, both machines must agree in everything they show.
#include <functional>
#include <string>
#include <vector>

#include "engine-twins.h"
#include "fuzz-input.h"
#include "risc.h"

namespace {

// An instruction that writes register a, moved off R0 and R12, the guest's bases.
uint32_t away_from_bases(uint32_t w) {
  const uint32_t a = ir_a(w);
  return a == 0 || a == 12 ? w ^ IR_A.put(5) : w;
}

// A guest of n words at word origin, shaped from the input's numbers: plain
// words, stores and loads near the guest's own code (R0 holds 0) or to the
// I/O registers (R12 holds 0 too), short branches within the guest, and
// register operations.
std::vector<uint32_t> guest(const std::function<uint32_t()> &next, uint32_t n, uint32_t origin) {
  std::vector<uint32_t> words(n);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t w = next(), shape = next() % 8;
    const uint32_t here = (origin + i) * 4;
    const uint32_t mem_a_kind = w & (IR_MEM.put(3) | IR_A.put(15));  // load or store, which register
    switch (shape) {
      case 0:  // any word
        words[i] = w;
        break;
      case 1:
      case 2: {  // a load or store of the guest's own words, or just beyond them, from R0
        const uint32_t off = here + ((w & 0x3F) * 4 + (w >> 8 & 3)) - 0x80;
        words[i] = away_from_bases(RISC_PBIT | mem_a_kind | IR_OFFSET.put(off));
        break;
      }
      case 3: {  // an I/O register, through R12
        const uint32_t reg = RISC_IO_TIMER + (w & 0x3C);
        words[i] = away_from_bases(RISC_PBIT | mem_a_kind | IR_B.put(12) | IR_OFFSET.put(reg));
        break;
      }
      case 4:
      case 5: {  // a short branch, any condition, maybe with link
        const uint32_t off = (w & 0x1F) - 16;
        words[i] = RISC_PBIT | RISC_QBIT | RISC_UBIT | (w & (RISC_VBIT | IR_COND.put(15))) | IR_DISP.put(off);
        break;
      }
      default:  // a register operation
        words[i] = away_from_bases(w & ~RISC_PBIT);
        break;
    }
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  // Device answers, and a stop asked for on one call in 64, from a fixed seed:
  // the input shapes the code and the host's events.
  support::Twins twins(RISC_Engine::REFERENCE, RISC_Engine::JIT, 1, 64);
  fuzz_check(twins.ok(), "two machines");
  RISC *const machines[2] = {twins.machine(0), twins.machine(1)};
  const uint32_t n = 1 + in.u8() % 128;
  const uint32_t where = in.u8() % 4;
  const uint32_t mem_words = risc_get_mem_size(machines[0]) / 4;
  const uint32_t display = risc_get_display_start(machines[0]) / 4;
  const uint32_t origin = where == 0   ? 0
                          : where == 1 ? mem_words - n
                          : where == 2 ? display
                                       : 0x100 + in.u8();
  const std::vector<uint32_t> words = guest([&] { return in.u32(); }, n, origin);
  // Taken once: later writes through these tell the machine with risc_ram_written.
  uint32_t *const ram[2] = {risc_get_ram(machines[0]), risc_get_ram(machines[1])};
  for (size_t m = 0; m < 2; m++) {
    for (uint32_t i = 0; i < n; i++) ram[m][origin + i] = words[i];
    RISC_CpuState s = risc_get_cpu_state(machines[m]);
    s.PC = origin;
    risc_set_cpu_state(machines[m], s);
  }
  for (int event = 0; event < 64 && !in.empty(); event++) {
    const uint8_t kind = in.u8();
    if (kind < 200) {
      // A run; most budgets are short, so that runs end inside blocks.
      const int budget = kind < 100 ? kind % 24 : kind < 180 ? in.u8() : in.u16() % 8192;
      const std::string d = twins.run(budget);
      if (!d.empty()) {
        fprintf(stderr, "after event %d: %s\n", event, d.c_str());
        fuzz_fail("the translating engine differs from the reference engine");
      }
    } else if (kind < 220) {
      const uint8_t key = in.u8();
      twins.each([&](RISC *r) { risc_keyboard_input(r, &key, 1); });
    } else if (kind < 235) {
      const uint32_t tick = in.u32();
      twins.each([&](RISC *r) { risc_set_time(r, tick); });
    } else if (kind < 250) {
      // The host changes a guest word in place and says so.
      const uint32_t at = origin + in.u8() % n, value = in.u32();
      for (size_t m = 0; m < 2; m++) {
        ram[m][at] = value;
        risc_ram_written(machines[m], at * 4, 4);
      }
    } else if (kind < 253) {
      twins.each([](RISC *r) { risc_request_stop(r); });
    } else {
      // The host puts a word of its choosing in a register: operands the
      // guest would take many instructions to build, such as the
      // floating-point unit's edge words.
      const uint8_t r = in.u8() % 16;
      const uint32_t value = in.u32();
      twins.each([&](RISC *m) {
        RISC_CpuState s = risc_get_cpu_state(m);
        s.R[r] = value;
        risc_set_cpu_state(m, s);
      });
    }
    std::string d = twins.compare();
    if (d.empty()) d = twins.read_damage();
    if (!d.empty()) {
      fprintf(stderr, "after event %d: %s\n", event, d.c_str());
      fuzz_fail("the translating engine differs from the reference engine");
    }
  }
  return 0;
}
