// The translating engine against the reference engine on a guest shaped from
// the input, with recording devices: after every run, and every host event
// between runs, both machines must agree in everything they show.
#include "engine-check.h"
#include "fuzz-input.h"
#include "risc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  engine_check::Rig ref(RISC_Engine::REFERENCE), jit(RISC_Engine::JIT);
  const uint32_t n = 1 + in.u8() % 128;
  const uint32_t where = in.u8() % 4;
  const uint32_t mem_words = risc_get_mem_size(ref.risc) / 4;
  const uint32_t display = risc_get_display_start(ref.risc) / 4;
  const uint32_t origin = where == 0   ? 0
                          : where == 1 ? mem_words - n
                          : where == 2 ? display
                                       : 0x100 + in.u8();
  const std::vector<uint32_t> words = engine_check::guest([&] { return in.u32(); }, n, origin);
  // Taken once: later writes through these tell the machine with risc_ram_written.
  uint32_t *const ram[2] = {risc_get_ram(ref.risc), risc_get_ram(jit.risc)};
  for (engine_check::Rig *r : {&ref, &jit}) {
    for (uint32_t i = 0; i < n; i++) ram[r == &jit][origin + i] = words[i];
    RISC_CpuState s = risc_get_cpu_state(r->risc);
    s.PC = origin;
    risc_set_cpu_state(r->risc, s);
  }
  for (int event = 0; event < 64 && !in.empty(); event++) {
    const uint8_t kind = in.u8();
    if (kind < 200) {
      // A run; most budgets are short, so that runs end inside blocks.
      const int budget = kind < 100 ? kind % 24 : kind < 180 ? in.u8() : in.u16() % 8192;
      RISC_RunResult a = risc_run(ref.risc, budget), b = risc_run(jit.risc, budget);
      fuzz_check(a.executed == b.executed && a.reason == b.reason,
                 "both engines run as far for the same reason");
    } else if (kind < 220) {
      const uint8_t key = in.u8();
      risc_keyboard_input(ref.risc, &key, 1);
      risc_keyboard_input(jit.risc, &key, 1);
    } else if (kind < 235) {
      const uint32_t tick = in.u32();
      risc_set_time(ref.risc, tick);
      risc_set_time(jit.risc, tick);
    } else if (kind < 250) {
      // The host changes a guest word in place and says so.
      const uint32_t at = origin + in.u8() % n, value = in.u32();
      for (engine_check::Rig *r : {&ref, &jit}) {
        ram[r == &jit][at] = value;
        risc_ram_written(r->risc, at * 4, 4);
      }
    } else if (kind < 253) {
      risc_request_stop(ref.risc);
      risc_request_stop(jit.risc);
    } else {
      // The host puts a word of its choosing in a register: operands the
      // guest would take many instructions to build, such as the
      // floating-point unit's edge words.
      const uint8_t r = in.u8() % 16;
      const uint32_t value = in.u32();
      for (engine_check::Rig *m : {&ref, &jit}) {
        RISC_CpuState s = risc_get_cpu_state(m->risc);
        s.R[r] = value;
        risc_set_cpu_state(m->risc, s);
      }
    }
    const std::string d = engine_check::difference(ref, jit);
    if (!d.empty()) {
      fprintf(stderr, "after event %d: %s\n", event, d.c_str());
      fuzz_fail("the translating engine differs from the reference engine");
    }
  }
  return 0;
}
