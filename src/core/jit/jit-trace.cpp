/*
 * Decodes guest words ahead of translation and emits no host code. trace_at walks memory from a
 * start pc and fills pcs, words and followed in step, one entry per instruction. read_first
 * replays those entries in block order, so its answer holds along the followed path, while
 * flag_use judges a single word without any context.
 */
#include "jit-trace.h"

#if RISC_JIT_X86_64

#include <algorithm>

namespace risc_jit {

void flag_use(uint32_t ir, uint8_t *reads, uint8_t *writes) {
  *reads = 0;
  *writes = 0;
  if (!ir_p(ir)) {
    uint32_t op = ir_op(ir);
    *writes = FZ | FN;
    if (op == ADD || op == SUB) {
      *writes |= FC | FV;
      if (ir_u(ir)) *reads = FC;
    }
    if (op == MOV && ir_u(ir) && !ir_q(ir) && ir_v(ir)) *reads = FLAGS;
  } else if (!ir_q(ir)) {
    if (ir_u(ir)) {
      *reads = FLAGS;  // a store may end the block
    } else {
      *reads = FC | FV;  // a load may end the block after setting Z and N
      *writes = FZ | FN;
    }
  } else {
    *reads = FLAGS;
  }
}

Trace trace_at(const RISC_Jit *jit, const RISC *risc, uint32_t pc) {
  const bool in_ram = pc < jit->mem_words;
  const uint32_t lo = in_ram ? 0 : ROM_PC, hi = in_ram ? jit->mem_words : ROM_PC + ROM_WORDS;
  Trace t;
  bool link_known = false;
  uint32_t link = 0, at = pc;
  while (t.pcs.size() < MAX_BLOCK && at < hi) {
    const uint32_t w = in_ram ? risc->RAM[at] : risc->ROM[at - ROM_PC];
    t.pcs.push_back(at);
    t.words.push_back(w);
    t.followed.push_back(false);
    // A span grows only while words are adjacent: 10, 11, then a jump to 40 gives {10, 2} and {40,
    // 1}.
    if (t.spans.empty() || t.spans.back().first + t.spans.back().second != at) t.spans.push_back({at, 0});
    t.spans.back().second++;
    at++;
    if (!(ir_p(w) && ir_q(w))) {
      // Register operations and loads write register a.
      if (ir_a(w) == 15 && (!ir_p(w) || !ir_u(w))) link_known = false;
      continue;
    }
    if (ir_cond(w) != COND_ALWAYS) break;
    uint32_t target;
    if (ir_u(w)) {
      // at is already past the jump, so a displacement of -3 in word 100 leads to word 98.
      target = at + ir_disp(w);
    } else if (!ir_v(w) && ir_c(w) == 15 && link_known) {
      target = link / 4;
    } else {
      break;
    }
    // A jump back into the block ends the trace unfollowed, so a loop is not unrolled.
    if (target < lo || target >= hi || std::find(t.pcs.begin(), t.pcs.end(), target) != t.pcs.end()) break;
    if (ir_v(w)) {
      link_known = true;
      // The link is a byte address, hence the division by 4 on return.
      link = at * 4;
    }
    t.followed.back() = true;
    at = target;
  }
  t.next = at;
  return t;
}

std::vector<uint32_t> read_first(const Trace &t, std::vector<uint32_t> *written_only) {
  uint32_t written = 0, seen = 0;
  std::vector<uint32_t> regs;
  auto write = [&](uint32_t r) {
    if (((written | seen) >> r & 1) == 0) written_only->push_back(r);
    written |= 1u << r;
  };
  auto read = [&](uint32_t r) {
    if (((written | seen) >> r & 1) == 0) {
      seen |= 1u << r;
      regs.push_back(r);
    }
  };
  for (size_t i = 0; i < t.words.size(); i++) {
    const uint32_t w = t.words[i], a = ir_a(w), b = ir_b(w), c = ir_c(w);
    if (!ir_p(w)) {
      if (ir_op(w) != MOV) {
        // Sources come before the destination, so a register that is both counts as read first.
        read(b);
        if (!ir_q(w)) read(c);
      } else if (!ir_q(w) && !ir_u(w)) {
        read(c);
      }
      write(a);
    } else if (!ir_q(w)) {
      read(b);
      if (ir_u(w)) {
        read(a);
      } else {
        write(a);
      }
    } else if (t.followed[i] && ir_v(w)) {
      // A call that is not followed ends the block, so its write of R15 is not listed.
      write(15);
    }
  }
  return regs;
}

}  // namespace risc_jit

#endif
