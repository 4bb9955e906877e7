// The engines against each other on fuzzer input: a machine with the
// reference engine, one with the threaded engine and one with the translating
// engine get the same layout, code, registers and host events, and must agree
// after every run in everything the guest and the host can see. Fresh
// machines and recording devices for every input.
//
// Input, little-endian, zero past the end:
//   u8 megabytes (0: the default layout; 1, 3, 5, ... 1 MiB; 2, 4, ... 2 MiB), u16 width, u16 height
//   u32 device seed, u8 device stop rate (a stop on one call in this many; 0: never)
//   u32 R0..R15, u32 H, u8 flags (bit 0 Z, 1 N, 2 C, 3 V), u32 PC, u32 switches
//   u8 chunks, each: u32 byte address, u16 word count, the words
//   then host events, each a u8 kind (mod 9) and its operands:
//     0 run: u32 budget (mod 416667)     1 time: u32 tick
//     2 keys: u8 count, the bytes         3 mouse: i16 x, i16 y
//     4 button: u8 (number mod 6, bit 7 down)   5 switches: u32
//     6 reset   7 Z = N = 1   8 host stop request
//   and after each run, a damage read when the run's kind byte has bit 4 set.
#include <string>
#include <vector>

#include "engine-twins.h"
#include "fuzz-input.h"
#include "risc.h"

namespace {

constexpr uint64_t STEP_LIMIT = 100000;  // budget per input, summed over its runs
constexpr uint32_t MAX_BUDGET = 416666;

// The reference engine against each of the others, as two pairs of machines.
class Engines {
 public:
  Engines(uint64_t device_seed, uint32_t stop_one_in)
      : threaded_(RISC_Engine::REFERENCE, RISC_Engine::THREADED, device_seed, stop_one_in),
        translated_(RISC_Engine::REFERENCE, RISC_Engine::JIT, device_seed, stop_one_in) {}
  bool ok() const { return threaded_.ok() && translated_.ok(); }
  RISC *machine(size_t i) { return threaded_.machine(i); }
  template <class F>
  void each(F f) {
    threaded_.each(f);
    translated_.each(f);
  }
  std::string run(int cycles) {
    std::string d = threaded_.run(cycles);
    return d.empty() ? translated_.run(cycles) : d;
  }
  std::string read_damage() {
    std::string d = threaded_.read_damage();
    return d.empty() ? translated_.read_damage() : d;
  }

 private:
  support::Twins threaded_, translated_;
};

void check(const std::string &diff) {
  if (diff.empty()) return;
  fprintf(stderr, "engines disagree: %s\n", diff.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  uint8_t megabytes = in.u8();
  int width = in.u16(), height = in.u16();
  uint32_t device_seed = in.u32();
  uint8_t stop_one_in = in.u8();
  RISC_CpuState cpu{};
  for (uint32_t &r : cpu.R) r = in.u32();
  cpu.H = in.u32();
  uint8_t flags = in.u8();
  cpu.Z = flags & 1;
  cpu.N = flags & 2;
  cpu.C = flags & 4;
  cpu.V = flags & 8;
  cpu.PC = in.u32();
  uint32_t switches = in.u32();

  Engines twins(device_seed, stop_one_in);
  fuzz_check(twins.ok(), "the machines");
  if (megabytes != 0) {
    // Small layouts keep the comparison of all of RAM after every run cheap.
    int mib = 1 + (megabytes - 1) % 2;
    twins.each([&](RISC *r) { fuzz_check(risc_configure_memory(r, mib, width, height % 1024), "layout"); });
  }
  const uint32_t ram_words = (risc_get_mem_size(twins.machine(0)) + 3) / 4;
  for (uint8_t chunks = in.u8() % 8; chunks > 0; chunks--) {
    uint32_t at = in.u32() / 4;
    for (uint32_t n = in.u16(); n > 0 && !in.empty(); n--, at++) {
      uint32_t word = in.u32();
      if (at < ram_words) twins.each([&](RISC *r) { risc_get_ram(r)[at] = word; });
    }
  }
  twins.each([&](RISC *r) {
    risc_set_cpu_state(r, cpu);
    risc_set_switches(r, static_cast<int>(switches));
  });

  uint64_t steps = 0;
  while (!in.empty() && steps < STEP_LIMIT) {
    uint8_t kind = in.u8();
    switch (kind % 9) {
      case 0: {
        uint32_t budget = in.u32() % (MAX_BUDGET + 1);
        if (budget > STEP_LIMIT - steps) budget = static_cast<uint32_t>(STEP_LIMIT - steps);
        steps += budget + 1;  // a run of nothing costs a little too
        check(twins.run(static_cast<int>(budget)));
        if (kind & 0x10) check(twins.read_damage());
        break;
      }
      case 1: {
        uint32_t tick = in.u32();
        twins.each([&](RISC *r) { risc_set_time(r, tick); });
        break;
      }
      case 2: {
        std::vector<uint8_t> keys = in.bytes(in.u8() % 20);
        twins.each([&](RISC *r) { risc_keyboard_input(r, keys.data(), static_cast<uint32_t>(keys.size())); });
        break;
      }
      case 3: {
        int x = static_cast<int16_t>(in.u16()), y = static_cast<int16_t>(in.u16());
        twins.each([&](RISC *r) { risc_mouse_moved(r, x, y); });
        break;
      }
      case 4: {
        uint8_t b = in.u8();
        twins.each([&](RISC *r) { risc_mouse_button(r, b % 6, b & 0x80); });
        break;
      }
      case 5: {
        uint32_t v = in.u32();
        twins.each([&](RISC *r) { risc_set_switches(r, static_cast<int>(v)); });
        break;
      }
      case 6:
        twins.each([](RISC *r) { risc_reset(r); });
        break;
      case 7:
        twins.each([](RISC *r) {
          RISC_CpuState s = risc_get_cpu_state(r);
          s.Z = s.N = true;
          risc_set_cpu_state(r, s);
        });
        break;
      case 8:
        twins.each([](RISC *r) { risc_request_stop(r); });
        break;
    }
  }
  return 0;
}
