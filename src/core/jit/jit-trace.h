// Block discovery: which guest words a block holds, which flags each of them
// reads and writes, and which registers it reads before writing them.
#pragma once

#include "jit-internal.h"

#if RISC_JIT_X86_64

namespace risc_jit {

// The instructions of a block: a straight run up to a branch, followed on
// through unconditional jumps whose target is known when it is translated (a
// direct jump or call, or a return through R15 to a call earlier in the
// block, R15 unchanged since) while the target stays in the same memory and
// is no word the block already has.
struct Trace {
  std::vector<uint32_t> pcs, words;
  std::vector<bool> followed;  // per instruction: a jump the block goes on through
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  uint32_t next = 0;  // where a block that ends in no branch goes on
};

Trace trace_at(const RISC_Jit *jit, const RISC *risc, uint32_t pc);

// The flags an instruction reads (where an exit can also see them) and writes.
void flag_use(uint32_t ir, uint8_t *reads, uint8_t *writes);

// The guest registers that a block reads before it writes them, in the order it first reads them;
// in written_only those it writes before any read, in the order it first writes them.
std::vector<uint32_t> read_first(const Trace &t, std::vector<uint32_t> *written_only);

}  // namespace risc_jit

#endif
