// Inside the machine module only: the engines behind risc_run. Each runs
// 1 to UINT32_MAX steps (risc_run has already set the idle budget and
// handled an empty budget and a pending stop request) and reports how the
// run ended; both give the same result for every machine and program.
#pragma once

#include <cstdint>

#include "risc.h"

// One instruction at a time: fetch, decode, one switch.
RISC_RunResult risc_run_reference(RISC *risc, uint32_t budget);
// The same, calling the machine's step hook around each step and after each store.
RISC_RunResult risc_run_hooked(RISC *risc, uint32_t budget);
// Threaded dispatch on whole instruction bytes, steps counted by fetch distance.
RISC_RunResult risc_run_threaded(RISC *risc, uint32_t budget);
// Blocks translated to host code; where that is impossible, the threaded engine.
RISC_RunResult risc_run_jit(RISC *risc, uint32_t budget);
