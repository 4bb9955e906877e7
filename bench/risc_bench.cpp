// Guest instructions per second of the processor on fixed workloads.
//
//     risc_bench [benchmark options]          every workload on every engine, then a table
//     risc_bench --run WORKLOAD STEPS         runs STEPS instructions once, for callgrind
//                                             (also the loops fad_loop and empty_loop)
//     risc_bench --cache                      the translating engine's memory with a full cache
//
// With --run, RISC_ENGINE picks the engine, as for the emulator. Google
// Benchmark runs each workload as WORKLOAD/ENGINE for every engine, and the
// translating engine also on "translation": code it has not seen before, so
// that the time is what translating takes, per guest instruction translated.
//
// Each workload is an endless guest loop written with our assembler, so a
// call of risc_run always executes its whole budget: no I/O, no idle stop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asm.h"
#include "risc.h"

namespace {

struct Workload {
  const char *name;
  const char *source;
};

const Workload workloads[] = {
    {"integer_mix", R"(
        MOV   R1, 1
        LI    R2, 0x9E3779B9
        MOV   R3, 0
loop:   ADD   R1, R1, R2
        ADD   R2, R2, 0x51
        XOR   R3, R3, R1
        LSL   R4, R1, 3
        SUB   R5, R4, R3
        AND   R6, R5, 0xFF
        IOR   R7, R6, R1
        ASR   R8, R7, 2
        MOV   R9, R8
        ROR   R10, R9, 5
        SUB   R11, R10, 100
        ANN   R12, R11, R3
        MOV   R13, 0x7F
        MUL   R13, R12, R13
        XOR   R3, R3, R13
        B     loop
)"},
    // The integer mix with a division in it, which the translator does in line.
    {"mix_with_div", R"(
        MOV   R1, 1
        LI    R2, 0x9E3779B9
        MOV   R3, 0
loop:   ADD   R1, R1, R2
        ADD   R2, R2, 0x51
        XOR   R3, R3, R1
        LSL   R4, R1, 3
        SUB   R5, R4, R3
        AND   R6, R5, 0xFF
        IOR   R7, R6, R1
        DIV   R8, R7, 10
        MOV   R9, R8
        ROR   R10, R9, 5
        SUB   R11, R10, 100
        ANN   R12, R11, R3
        XOR   R3, R3, R12
        B     loop
)"},
    {"loads_stores", R"(
        .equ  BUF, 0x8000
        MOV   R1, BUF
        MOV   R4, 0
loop:   LDW   R3, R1, 0
        ADD   R4, R4, R3
        STW   R4, R1, 0x1000
        LDB   R5, R1, 1
        STB   R5, R1, 0x2003
        LDW   R6, R1, -4
        STW   R6, R1, 0x3000
        ADD   R1, R1, 4
        AND   R1, R1, 0xFFC
        IOR   R1, R1, BUF
        B     loop
)"},
    {"branches_calls", R"(
        MOV   R1, 0
        MOV   R3, 50
loop:   BL    step
        SUB   R0, R1, R3
        BLT   loop
        MOV   R1, 0
        B     loop
step:   ADD   R1, R1, 1
        AND   R2, R1, 3
        BEQ   even
        MOV   R11, R15             ; the return address, kept across the call
        BL    leaf
        B     R11
even:   B     R15
leaf:   MOV   R12, R15
        SUB   R0, R2, 2
        BNE   done
        ADD   R4, R4, 1
done:   B     R12
)"},
    {"floating_point", R"(
        MOV.U R1, 0x3F80           ; 1.0
        MOV.U R2, 0x3FC0           ; 1.5
        MOV.U R6, 0x4B00           ; 2^23, the conversion constant
        MOV   R7, 0
loop:   FAD   R3, R1, R2
        FML   R4, R3, R2
        FSB   R5, R4, R1
        FDV   R1, R5, R3
        ADD   R7, R7, 1
        FAD.U R8, R7, R6           ; integer to float
        FML   R9, R8, R2
        FAD.V R10, R9, R6          ; float to integer
        FDV   R11, R9, R2
        FSB   R2, R11, R8
        MOV.U R2, 0x3FC0
        B     loop
)"},
    {"framebuffer_stores", R"(
        .equ  FB, 0xE7F00
        .equ  FB_END, 0xE7F00 + 1024 * 768 / 8
        LI    R1, FB
        LI    R3, FB_END
        MOV   R2, 0
loop:   STW   R2, R1, 0
        XOR   R2, R2, R1
        ADD   R1, R1, 4
        SUB   R0, R1, R3
        BNE   loop
        LI    R1, FB
        B     loop
)"},
    // The loop above storing to plain RAM: what a framebuffer store should cost.
    {"ram_stores", R"(
        .equ  BUF, 0x40000
        .equ  BUF_END, 0x40000 + 1024 * 768 / 8
        LI    R1, BUF
        LI    R3, BUF_END
        MOV   R2, 0
loop:   STW   R2, R1, 0
        XOR   R2, R2, R1
        ADD   R1, R1, 4
        SUB   R0, R1, R3
        BNE   loop
        LI    R1, BUF
        B     loop
)"},
    // New code without end: a routine of 31 additions and a return, written
    // afresh into one of 64 places and called, again and again.
    {"fresh_routines", R"(
        .equ  CODE, 0x10000
        MOV   R9, 0
next:   AND   R8, R9, 63
        LSL   R8, R8, 7
        LI    R7, CODE
        ADD   R8, R8, R7
        LI    R2, 0x41180000           ; ADD R1, R1, imm
        AND   R3, R9, 0xFFF
        IOR   R2, R2, R3
        MOV   R4, 0
write:  ADD   R5, R8, R4
        STW   R2, R5, 0
        ADD   R4, R4, 4
        SUB   R0, R4, 124
        BLT   write
        LI    R2, 0xC700000F           ; B R15
        STW   R2, R8, 124
        BL    call
        ADD   R9, R9, 1
        B     next
call:   B     R8
)"},
};

// Loops for --run only, which bench/callgrind-fad compares: eight FADs (four
// with the larger operand first, four with it second) on few registers, so
// that none leaves its host register, and a branch; and the branch alone.
const Workload probes[] = {
    {"fad_loop", R"(
        MOV.U R1, 0x3F80           ; 1.0
        MOV.U R2, 0x3FC0           ; 1.5
loop:   FAD   R3, R1, R2
        FAD   R4, R2, R1
        FAD   R3, R1, R2
        FAD   R4, R2, R1
        FAD   R3, R1, R2
        FAD   R4, R2, R1
        FAD   R3, R1, R2
        FAD   R4, R2, R1
        B     loop
)"},
    {"empty_loop", R"(
loop:   B     loop
)"},
};

const Workload *find_workload(const char *name) {
  for (const auto &list : {std::span<const Workload>(workloads), std::span<const Workload>(probes)}) {
    for (const Workload &w : list) {
      if (std::strcmp(w.name, name) == 0) return &w;
    }
  }
  return nullptr;
}

RISC_Engine engine = RISC_Engine::THREADED;

RISC *machine_for(const Workload &w, RISC_Engine engine) {
  RISC *risc = risc_new();
  risc_set_engine(risc, engine);
  std::vector<uint32_t> words = rasm::assemble_or_throw(w.source, 0);
  uint32_t *ram = risc_get_ram(risc);
  for (size_t i = 0; i < words.size(); i++) ram[i] = words[i];
  RISC_CpuState s = risc_get_cpu_state(risc);
  s.PC = 0;
  risc_set_cpu_state(risc, s);
  return risc;
}

// One frame's budget, as the front end runs it.
constexpr int FRAME_STEPS = 416666;

void run_workload(benchmark::State &state, const Workload *w, RISC_Engine engine) {
  RISC *risc = machine_for(*w, engine);
  for (auto _ : state) {
    risc_run(risc, FRAME_STEPS);
  }
  benchmark::DoNotOptimize(risc_get_cpu_state(risc));
  state.SetItemsProcessed(state.iterations() * FRAME_STEPS);
  state.SetLabel("items = guest instructions");
  risc_free(risc);
}

// Straight code of BLOCKS blocks, each of 15 register operations and a jump
// to the next; the last jumps back to the first.
constexpr uint32_t BLOCKS = 2048, BLOCK_WORDS = 16;
std::vector<uint32_t> fresh_code(uint32_t variant) {
  std::string src;
  for (uint32_t b = 0; b < BLOCKS; b++) {
    for (uint32_t i = 0; i < BLOCK_WORDS - 1; i++) {
      const uint32_t r = 1 + (b + i) % 12;
      src += "        ADD   R" + std::to_string(r) + ", R" + std::to_string(1 + (r + variant) % 12) + ", " +
             std::to_string((b * 31 + i + variant) & 0xFFF) + "\n";
    }
    src += "        B     " + std::to_string(b + 1 < BLOCKS ? (b + 1) * BLOCK_WORDS * 4 : 0) + "\n";
  }
  return rasm::assemble_or_throw(src, 0);
}

// Each iteration starts with a new cache and runs the code once. (Dropping
// the translations by writing the code again would soon count as code that
// keeps changing, which the engine interprets instead.)
void run_translation(benchmark::State &state) {
  RISC *risc = risc_new();
  risc_set_engine(risc, RISC_Engine::JIT);
  const std::vector<uint32_t> words = fresh_code(0);
  std::copy(words.begin(), words.end(), risc_get_ram(risc));
  const int steps = static_cast<int>(words.size());
  for (auto _ : state) {
    risc_set_engine(risc, RISC_Engine::REFERENCE);
    risc_set_engine(risc, RISC_Engine::JIT);
    RISC_CpuState s = risc_get_cpu_state(risc);
    s.PC = 0;
    risc_set_cpu_state(risc, s);
    risc_run(risc, steps);
  }
  state.SetItemsProcessed(state.iterations() * steps);
  state.SetLabel("items = guest instructions translated and run once");
  risc_free(risc);
}

long resident_kib() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// New code again and again, until the cache has filled and been emptied
// several times. The rounds take turns over the places in 8 MiB of RAM, so
// that no word is written more than three times, which would count as code
// that keeps changing (and be interpreted); the code is assembled and the RAM
// touched first, so that neither is counted.
constexpr uint32_t ROUNDS = 120;
int cache_memory() {
  RISC *risc = risc_new();
  risc_set_engine(risc, RISC_Engine::JIT);
  if (!risc_configure_memory(risc, 8, 1024, 768)) return 1;
  uint32_t *ram = risc_get_ram(risc);
  std::vector<std::vector<uint32_t>> rounds;
  for (uint32_t variant = 0; variant < ROUNDS; variant++) rounds.push_back(fresh_code(variant));
  const uint32_t words = static_cast<uint32_t>(rounds[0].size());
  const uint32_t places = risc_get_display_start(risc) / 4 / words;
  std::fill(ram, ram + places * words, 0);
  const long before = resident_kib();
  long most = before;
  for (uint32_t variant = 0; variant < ROUNDS; variant++) {
    const uint32_t origin = variant % places * words;
    std::copy(rounds[variant].begin(), rounds[variant].end(), ram + origin);
    risc_ram_written(risc, origin * 4, words * 4);
    RISC_CpuState s = risc_get_cpu_state(risc);
    s.PC = origin;
    risc_set_cpu_state(risc, s);
    risc_run(risc, static_cast<int>(words));
    const long now = resident_kib();
    if (now > most) most = now;
  }
  std::printf(
      "translating engine: %u guest instructions translated in %d rounds; resident memory %ld KiB "
      "before, at most %ld KiB after (%ld KiB for the cache and its tables)\n",
      BLOCKS * BLOCK_WORDS * ROUNDS, ROUNDS, before, most, most - before);
  risc_free(risc);
  return 0;
}

// Guest instructions per second by workload and engine, and how the others compare with the threaded engine.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-20s %12s %12s %12s %10s\n", "M guest instr/s", "reference", "threaded", "jit",
                "jit/thr");
    for (const Workload &w : workloads) {
      double v[3] = {};
      const char *names[3] = {"reference", "threaded", "jit"};
      for (int i = 0; i < 3; i++) v[i] = rate_[std::string(w.name) + "/" + names[i]] / 1e6;
      std::printf("%-20s %12.1f %12.1f %12.1f %9.1fx\n", w.name, v[0], v[1], v[2],
                  v[1] > 0 ? v[2] / v[1] : 0.0);
    }
    if (rate_.count("translation/jit")) {
      std::printf("translation: %.0f ns per guest instruction translated and run once\n",
                  1e9 / rate_["translation/jit"]);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char **argv) {
  std::string error;
  std::optional<RISC_Engine> chosen = risc_engine_from_env(&error);
  if (!chosen) {
    std::fprintf(stderr, "risc_bench: %s\n", error.c_str());
    return 1;
  }
  engine = *chosen;
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) {
    const Workload *w = find_workload(argv[2]);
    long steps = std::strtol(argv[3], nullptr, 10);
    if (w == nullptr || steps <= 0) {
      std::fprintf(stderr, "usage: risc_bench --run WORKLOAD STEPS\n");
      return 1;
    }
    RISC *risc = machine_for(*w, engine);
    for (long done = 0; done < steps; done += FRAME_STEPS) {
      risc_run(risc, static_cast<int>(steps - done < FRAME_STEPS ? steps - done : FRAME_STEPS));
    }
    std::printf("%s: %ld guest instructions on the %s engine, PC 0x%08X\n", w->name, steps,
                risc_engine_name(engine), risc_get_cpu_state(risc).PC);
    risc_free(risc);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--cache") == 0) return cache_memory();
  for (const Workload &w : workloads) {
    for (RISC_Engine e : {RISC_Engine::REFERENCE, RISC_Engine::THREADED, RISC_Engine::JIT}) {
      const std::string name = std::string(w.name) + "/" + risc_engine_name(e);
      benchmark::RegisterBenchmark(name.c_str(), run_workload, &w, e)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("translation/jit", run_translation)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
