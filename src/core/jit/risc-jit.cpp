// The translating engine: guest code becomes x86-64 code one block at a
// time, on its first execution, and runs from a cache.
//
// A block is a straight run of guest instructions up to and including the
// first branch, followed on through jumps and calls whose target is known and
// through the returns of those calls, at most MAX_BLOCK words, inside RAM or
// inside the ROM. Its code settles the instruction budget once on entry (a
// budget shorter than the block goes back to the reference engine for the
// rest), keeps guest registers in host registers until the block ends (a
// block that jumps back to its start keeps those it reads first from one pass
// to the next), computes C and V only where a later instruction or a way out
// of the block can see them and Z and N only where they are read, and ends in
// jumps to the blocks that follow through slots that the dispatcher fills
// when a jump is first taken. A register jump goes straight to the target it
// took last time, and looks any other up in the table of block entries.
//
// Every RAM word that some block was translated from is marked; a store to a
// marked word drops the blocks that cover it and ends the running block after
// the store, so changed code is translated afresh. A page whose code keeps
// changing is left to the reference engine for a while instead. Framebuffer
// words outside the damage rectangle are marked too, so that a store to RAM
// or to the framebuffer is the same few instructions and only a store that
// widens the damage takes the machine's access. Loads and stores to I/O call
// the machine's own access functions and end the block when the access
// asked for the run to stop.
// Code memory is writable while a block is emitted and executable after,
// never both.
#include "jit-internal.h"
#include "risc-engine.h"

#if RISC_JIT_X86_64

#include <sys/mman.h>

#include <algorithm>

using namespace risc_jit;

bool risc_jit_available() {
  static const int available = [] {
    void *mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 0;
    const bool ok = mprotect(mem, 4096, PROT_READ | PROT_EXEC) == 0;
    munmap(mem, 4096);
    return ok ? 1 : 0;
  }();
  return available != 0;
}

void risc_jit_free(RISC *risc) {
  delete risc->jit;
  risc->jit = nullptr;
}

void risc_jit_set_cache_bytes(RISC *risc, size_t bytes) {
  risc_jit_free(risc);
  risc->jit_cache_bytes = bytes;
}

uint64_t risc_jit_translations(const RISC *risc) {
  return risc->jit != nullptr ? risc->jit->translations : 0;
}

namespace {

// The page of pc when its code is left to the reference engine for now, else null.
Churn *interpreted(RISC_Jit *jit, uint32_t pc) {
  if (pc >= jit->mem_words) return nullptr;
  Churn &c = jit->churn[pc >> PAGE_SHIFT];
  return c.interpret != 0 ? &c : nullptr;
}

}  // namespace

RISC_RunResult risc_run_jit(RISC *risc, uint32_t budget) {
  RISC_Jit *jit = risc->jit;
  if (jit == nullptr) {
    if (risc->jit_failed || (jit = jit_new(risc)) == nullptr) {
      risc->jit_failed = true;
      return risc_run_threaded(risc, budget);
    }
    if (risc->jit_cache_bytes != 0) {
      jit->limit = std::clamp(risc->jit_cache_bytes, RUNTIME_BYTES + MAX_BLOCK_CODE, jit->cap);
    }
    risc->jit = jit;
  }
  track_damage(jit, risc);
  jit->dropped = false;  // a drop since the last run (the host's, or the reference engine's) ends no block
  uint64_t left = budget;
  for (;;) {
    if (left == 0) return {budget, RISC_Stop::BUDGET};
    if (Churn *churn = interpreted(jit, risc->PC)) {
      const uint32_t stretch =
          static_cast<uint32_t>(std::min<uint64_t>({left, INTERPRET_STRETCH, churn->interpret}));
      RISC_RunResult r = risc_run_reference(risc, stretch);
      left -= r.executed;
      churn->interpret -= std::min(r.executed, churn->interpret);
      jit->dropped = false;
      if (r.reason != RISC_Stop::BUDGET) return {static_cast<uint32_t>(budget - left), r.reason};
      continue;
    }
    uint32_t id;
    Block *b = block_at(jit, risc, risc->PC, &id);
    if (b == nullptr) {
      if (entry_slot(jit, risc->PC) != nullptr) {
        // No code memory for it: this step in the reference engine.
        RISC_RunResult r = risc_run_reference(risc, 1);
        left -= r.executed;
        if (r.reason != RISC_Stop::BUDGET) return {static_cast<uint32_t>(budget - left), r.reason};
        continue;
      }
      risc_branch_into_void(risc, risc->PC);
      left--;
      return {static_cast<uint32_t>(budget - left), RISC_Stop::VOID};
    }
    const ExitInfo exit = jit->enter(risc, jit->code + b->entry, &left);
    switch (exit.reason) {
      case EXIT_LOOKUP:
        break;
      case EXIT_LINK: {
        const uint32_t generation = jit->generation;
        const uint32_t k = static_cast<uint32_t>(exit.link);
        uint32_t target_id;
        if (interpreted(jit, risc->PC) != nullptr) break;  // linked once it is translated again
        Block *target = block_at(jit, risc, risc->PC, &target_id);
        if (target != nullptr && generation == jit->generation) {
          jit->links[k] = reinterpret_cast<uint64_t>(jit->code + target->entry);
          target->incoming.push_back(k);
        }
        break;
      }
      case EXIT_SHORT: {
        RISC_RunResult r = risc_run_reference(risc, static_cast<uint32_t>(left));
        left -= r.executed;
        return {static_cast<uint32_t>(budget - left), r.reason};
      }
      default:
        return {static_cast<uint32_t>(budget - left), risc_stop_reason(risc)};
    }
  }
}

#else  // no translation on this host: the threaded engine runs

bool risc_jit_available() { return false; }
void risc_jit_free(RISC *) {}
void risc_jit_set_cache_bytes(RISC *, size_t) {}
uint64_t risc_jit_translations(const RISC *) { return 0; }
bool risc_jit_written(RISC *, uint32_t, uint32_t) { return false; }
RISC_RunResult risc_run_jit(RISC *risc, uint32_t budget) { return risc_run_threaded(risc, budget); }

#endif
