// Guest instructions per second of the processor on fixed workloads.
//
//     risc_bench [benchmark options]          Google Benchmark over every workload
//     risc_bench --run WORKLOAD STEPS         runs STEPS instructions once, for callgrind
//
// RISC_ENGINE picks the engine, as for the emulator; both forms name it.
//
// Each workload is an endless guest loop written with our assembler, so a
// call of risc_run always executes its whole budget: no I/O, no idle stop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
        BL    leaf
        B     R15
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
};

const Workload *find_workload(const char *name) {
  for (const Workload &w : workloads) {
    if (std::strcmp(w.name, name) == 0) return &w;
  }
  return nullptr;
}

RISC_Engine engine = RISC_Engine::THREADED;

RISC *machine_for(const Workload &w) {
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

void run_workload(benchmark::State &state, const Workload *w) {
  RISC *risc = machine_for(*w);
  for (auto _ : state) {
    risc_run(risc, FRAME_STEPS);
  }
  benchmark::DoNotOptimize(risc_get_cpu_state(risc));
  state.SetItemsProcessed(state.iterations() * FRAME_STEPS);
  state.SetLabel("items = guest instructions");
  risc_free(risc);
}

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
    RISC *risc = machine_for(*w);
    for (long done = 0; done < steps; done += FRAME_STEPS) {
      risc_run(risc, static_cast<int>(steps - done < FRAME_STEPS ? steps - done : FRAME_STEPS));
    }
    std::printf("%s: %ld guest instructions on the %s engine, PC 0x%08X\n", w->name, steps,
                risc_engine_name(engine), risc_get_cpu_state(risc).PC);
    risc_free(risc);
    return 0;
  }
  for (const Workload &w : workloads) {
    benchmark::RegisterBenchmark(w.name, run_workload, &w)->Unit(benchmark::kMillisecond);
  }
  benchmark::AddCustomContext("engine", risc_engine_name(engine));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
