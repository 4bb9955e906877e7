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
// the store, so changed code is translated afresh. Loads and stores that
// leave plain RAM (the framebuffer, I/O) call the machine's own access
// functions and end the block when the access asked for the run to stop.
// Code memory is writable while a block is emitted and executable after,
// never both.
#include "risc-jit.h"

#include "risc-engine.h"
#include "risc-fp.h"
#include "risc-machine.h"

#if defined(__x86_64__) && defined(__linux__) && __has_include(<xbyak/xbyak.h>)
#define RISC_JIT_X86_64 1
#else
#define RISC_JIT_X86_64 0
#endif

#if RISC_JIT_X86_64

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#define XBYAK_NO_EXCEPTION
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

namespace {

constexpr uint32_t MAX_BLOCK = 64;                // guest words per block
constexpr size_t MAX_BLOCK_CODE = 64 * 1024;      // host bytes one block can take, with room to spare
constexpr size_t BLOCK_CODE_PER_WORD = 256;       // host bytes most guest instructions stay within
constexpr uint32_t LINKS = 1 << 16;               // jump slots before the cache is emptied
constexpr uint64_t NO_TARGET = 0xFFFFFFFF;        // a register jump's cached target that matches no word
constexpr size_t RUNTIME_BYTES = 4096;            // the entry, exit and lookup code, and helper addresses
constexpr size_t DEFAULT_CACHE_BYTES = 16 << 20;  // code memory before the cache is emptied
constexpr uint32_t PAGE_SHIFT = 8;                // words per page of the block lists: 256
constexpr uint32_t ROM_PC = ROM_START / 4;
constexpr uint32_t Q = 0x40000000, U = 0x20000000, V = 0x10000000;

// How translated code hands control back to the dispatcher.
enum Exit : uint32_t {
  EXIT_CONTINUE = 0,  // helpers only: go on with the block
  EXIT_LOOKUP = 1,    // PC holds the next instruction, which has no block at hand
  EXIT_STOP = 2,      // an access asked the run to end; PC holds the next instruction
  EXIT_LINK = 3,      // a direct jump to PC went through its slot for the first time
  EXIT_SHORT = 4,     // the budget left is shorter than the block at PC
};

enum Flag : uint8_t { FZ = 1, FN = 2, FC = 4, FV = 8, FLAGS = 15 };

struct ExitInfo {
  uint64_t reason;
  uint64_t link;  // EXIT_LINK: the slot to fill
};
using EnterFn = ExitInfo (*)(RISC *risc, const uint8_t *code, uint64_t *left);

struct Block {
  uint32_t pc;
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // the runs of words it was translated from: first, count
  uint32_t entry;                                    // offset in the code memory
  std::vector<uint32_t> incoming;                    // the slots linked to this block
  bool live;
};

// Helper slots, called from translated code through the runtime's table.
enum Helper : int {
  H_LOAD_WORD,
  H_LOAD_BYTE,
  H_STORE_WORD,
  H_STORE_BYTE,
  H_DIV,
  H_FP_ADD_U,  // the conversion forms of the addition
  H_FP_ADD_V,
  H_FP_ADD_UV,
  H_FP_ADD_NUMBERS,
  H_FP_MUL,
  H_FP_DIV,
  HELPERS
};

}  // namespace

struct RISC_Jit {
  uint8_t *code = nullptr;  // RUNTIME_BYTES of runtime, then blocks
  size_t cap = 0;           // bytes of code memory
  // Where each direct jump between blocks goes: its target's entry once
  // linked, else the exit behind the jump. Plain data beside the code, so
  // linking and unlinking change no code.
  uint64_t *links = nullptr;
  std::vector<uint64_t> unlinked;  // per slot: the exit behind its jump
  uint32_t links_used = 0;
  std::vector<uint32_t> jump_caches;  // the first slot of each register jump's cache
  size_t limit = DEFAULT_CACHE_BYTES;
  size_t used = RUNTIME_BYTES;
  uint32_t generation = 0;  // counts the times the cache was emptied
  bool lzcnt = false;       // the host counts leading zeros in one quick instruction

  uint32_t mem_words = 0;
  uint32_t *ram_entry = nullptr;  // per RAM word: entry offset of the block starting there, 0 if none
  uint8_t *covered = nullptr;     // per RAM word: nonzero when a block was translated from it
  std::array<uint32_t, ROM_WORDS> rom_entry{};
  std::vector<std::vector<uint32_t>> page_blocks;  // per page of RAM words: the blocks that touch it
  std::vector<Block> blocks;
  std::unordered_map<uint32_t, uint32_t> live_block;  // by first word
  bool dropped = false;                               // set when a store dropped a translation

  EnterFn enter = nullptr;
  const uint8_t *exit_common = nullptr;
  const uint8_t *lookup = nullptr;
  const void *const *helpers = nullptr;

  ~RISC_Jit() {
    if (code != nullptr) munmap(code, cap + LINKS * sizeof(uint64_t));
    free(ram_entry);
    free(covered);
  }
};

namespace {

bool protect(uint8_t *start, size_t bytes, int prot) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t lo = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(start) + bytes + page - 1) & ~(page - 1);
  return mprotect(reinterpret_cast<void *>(lo), hi - lo, prot) == 0;
}

// ---------------------------------------------------------------------------
// Slow paths, called from translated code. Each returns an Exit: whether the
// block may go on after the access.

Exit after_access(RISC *risc) {
  RISC_Jit *jit = risc->jit;
  if (risc_io_ends_run(risc)) return EXIT_STOP;
  if (jit->dropped) {
    jit->dropped = false;
    return EXIT_LOOKUP;
  }
  return EXIT_CONTINUE;
}

// The loaded value in the low half, the Exit in the high half.
uint64_t load_word_slow(RISC *risc, uint32_t address) {
  uint32_t value = risc_load_word(risc, address);
  return value | uint64_t{after_access(risc)} << 32;
}

uint64_t load_byte_slow(RISC *risc, uint32_t address) {
  uint32_t value = risc_load_byte(risc, address);
  return value | uint64_t{after_access(risc)} << 32;
}

uint32_t store_word_slow(RISC *risc, uint32_t address, uint32_t value) {
  risc_store_word(risc, address, value);
  return after_access(risc);
}

uint32_t store_byte_slow(RISC *risc, uint32_t address, uint32_t value) {
  risc_store_byte(risc, address, static_cast<uint8_t>(value));
  return after_access(risc);
}

uint32_t divide(RISC *risc, uint32_t b_val, uint32_t c_val, uint32_t u) {
  return risc_divide(risc, b_val, c_val, u != 0);
}

// The conversion forms of the addition, as helpers of two words.
uint32_t fp_add_u(uint32_t x, uint32_t y) { return fp_add(x, y, true, false); }
uint32_t fp_add_v(uint32_t x, uint32_t y) { return fp_add(x, y, false, true); }
uint32_t fp_add_uv(uint32_t x, uint32_t y) { return fp_add(x, y, true, true); }

// ---------------------------------------------------------------------------
// Code generation

using namespace Xbyak::util;

// Registers held across translated code, all callee-saved in the host's calling convention;
// r14 and r15 join the caller-saved ones that hold guest registers.
const Xbyak::Reg64 &MACHINE = rbx;  // the RISC record
const Xbyak::Reg64 &RAM = rbp;      // guest RAM, byte addressed
const Xbyak::Reg64 &COVERED = r12;  // the covered-word marks
const Xbyak::Reg64 &LEFT = r13;     // instructions left in the run

Xbyak::Address reg(uint32_t r) { return dword[MACHINE + static_cast<int>(offsetof(RISC, R) + 4 * r)]; }
Xbyak::Address flag(Flag f) {
  size_t off = f == FZ   ? offsetof(RISC, Z)
               : f == FN ? offsetof(RISC, N)
               : f == FC ? offsetof(RISC, C)
                         : offsetof(RISC, V);
  return byte[MACHINE + static_cast<int>(off)];
}
Xbyak::Address pc_field() { return dword[MACHINE + static_cast<int>(offsetof(RISC, PC))]; }
Xbyak::Address h_field() { return dword[MACHINE + static_cast<int>(offsetof(RISC, H))]; }

// The entry, the common exit and the register-jump lookup, at the start of the code memory.
bool emit_runtime(RISC_Jit *jit, RISC *risc) {
  Xbyak::CodeGenerator g(RUNTIME_BYTES, jit->code);
  // Helper addresses first, read by calls from translated code.
  const void *helpers[HELPERS] = {};
  helpers[H_LOAD_WORD] = reinterpret_cast<const void *>(&load_word_slow);
  helpers[H_LOAD_BYTE] = reinterpret_cast<const void *>(&load_byte_slow);
  helpers[H_STORE_WORD] = reinterpret_cast<const void *>(&store_word_slow);
  helpers[H_STORE_BYTE] = reinterpret_cast<const void *>(&store_byte_slow);
  helpers[H_DIV] = reinterpret_cast<const void *>(&divide);
  helpers[H_FP_ADD_U] = reinterpret_cast<const void *>(&fp_add_u);
  helpers[H_FP_ADD_V] = reinterpret_cast<const void *>(&fp_add_v);
  helpers[H_FP_ADD_UV] = reinterpret_cast<const void *>(&fp_add_uv);
  helpers[H_FP_ADD_NUMBERS] = reinterpret_cast<const void *>(&fp_add_numbers);
  helpers[H_FP_MUL] = reinterpret_cast<const void *>(&fp_mul);
  helpers[H_FP_DIV] = reinterpret_cast<const void *>(&fp_div);
  for (const void *h : helpers) g.dq(reinterpret_cast<uint64_t>(h));
  jit->helpers = reinterpret_cast<const void *const *>(jit->code);
  g.align(16);

  // ExitInfo enter(RISC *risc, const uint8_t *code, uint64_t *left)
  jit->enter = reinterpret_cast<EnterFn>(const_cast<uint8_t *>(g.getCurr()));
  g.push(rbx);
  g.push(rbp);
  g.push(r12);
  g.push(r13);
  g.push(r14);
  g.push(r15);
  g.push(rdx);  // where the budget goes back; also keeps calls aligned to 16 bytes
  g.mov(MACHINE, rdi);
  g.mov(RAM, reinterpret_cast<uint64_t>(risc->RAM));
  g.mov(COVERED, reinterpret_cast<uint64_t>(jit->covered));
  g.mov(LEFT, qword[rdx]);
  g.jmp(rsi);

  // eax: the Exit, rdx: the slot of a link.
  g.align(16);
  jit->exit_common = g.getCurr();
  g.pop(rcx);
  g.mov(qword[rcx], LEFT);
  g.pop(r15);
  g.pop(r14);
  g.pop(r13);
  g.pop(r12);
  g.pop(rbp);
  g.pop(rbx);
  g.ret();

  // eax: the word index to jump to; r8: the jump's cache of its last target
  // (word index, entry), filled in here when the target has a block.
  g.align(16);
  jit->lookup = g.getCurr();
  Xbyak::Label rom, miss;
  g.cmp(eax, jit->mem_words);
  g.jae(rom);
  g.mov(rdx, reinterpret_cast<uint64_t>(jit->ram_entry));
  g.mov(ecx, dword[rdx + rax * 4]);
  g.test(ecx, ecx);
  g.jz(miss);
  g.mov(rdx, reinterpret_cast<uint64_t>(jit->code));
  g.add(rcx, rdx);
  g.mov(dword[r8], eax);
  g.mov(qword[r8 + 8], rcx);
  g.jmp(rcx);
  g.L(rom);
  g.lea(ecx, dword[eax - static_cast<int32_t>(ROM_PC)]);
  g.cmp(ecx, ROM_WORDS);
  g.jae(miss);
  g.mov(rdx, reinterpret_cast<uint64_t>(jit->rom_entry.data()));
  g.mov(ecx, dword[rdx + rcx * 4]);
  g.test(ecx, ecx);
  g.jz(miss);
  g.mov(rdx, reinterpret_cast<uint64_t>(jit->code));
  g.add(rcx, rdx);
  g.jmp(rcx);
  g.L(miss);
  g.mov(pc_field(), eax);
  g.mov(eax, EXIT_LOOKUP);
  g.xor_(edx, edx);
  g.jmp(jit->exit_common);
  g.ready();
  return Xbyak::GetError() == 0;
}

// The flags an instruction reads (where an exit can also see them) and writes.
void flag_use(uint32_t ir, uint8_t *reads, uint8_t *writes) {
  *reads = 0;
  *writes = 0;
  if ((ir & 0x80000000) == 0) {
    uint32_t op = (ir >> 16) & 15;
    *writes = FZ | FN;
    if (op == ADD || op == SUB) {
      *writes |= FC | FV;
      if (ir & U) *reads = FC;
    }
    if (op == MOV && (ir & U) && !(ir & Q) && (ir & V)) *reads = FLAGS;
  } else if ((ir & Q) == 0) {
    if (ir & U) {
      *reads = FLAGS;  // a store may end the block
    } else {
      *reads = FC | FV;  // a load may end the block after setting Z and N
      *writes = FZ | FN;
    }
  } else {
    *reads = FLAGS;
  }
}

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
    if (t.spans.empty() || t.spans.back().first + t.spans.back().second != at) t.spans.push_back({at, 0});
    t.spans.back().second++;
    at++;
    if ((w & 0xC0000000) != 0xC0000000) {
      // Register operations and loads write register a.
      if (((w >> 24) & 15) == 15 && ((w & 0x80000000) == 0 || (w & U) == 0)) link_known = false;
      continue;
    }
    if (((w >> 24) & 15) != ::COND_ALWAYS) break;
    uint32_t target;
    if (w & U) {
      target = at + static_cast<uint32_t>(static_cast<int32_t>(w << 8) >> 8);
    } else if (!(w & V) && (w & 15) == 15 && link_known) {
      target = link / 4;
    } else {
      break;
    }
    if (target < lo || target >= hi || std::find(t.pcs.begin(), t.pcs.end(), target) != t.pcs.end()) break;
    if (w & V) {
      link_known = true;
      link = at * 4;
    }
    t.followed.back() = true;
    at = target;
  }
  t.next = at;
  return t;
}

// Guest registers kept in host registers within a block. Every block starts
// and ends with all of them in the machine record; in between, a guest
// register is loaded on first use and written back when its host register is
// needed for another, before a call, and before every way out of the block.
class RegisterCache {
 public:
  struct Entry {
    int8_t guest = -1;
    bool dirty = false;
    uint32_t used = 0;
  };
  using State = std::array<Entry, 8>;
  static const Xbyak::Reg32 &host(int i) {
    static const Xbyak::Reg32 pool[8] = {r8d, r9d, r10d, r11d, esi, edi, r14d, r15d};
    return pool[i];
  }
  static bool caller_saved(int i) { return i < 6; }

  explicit RegisterCache(Xbyak::CodeGenerator &g) : g_(g) {}

  void next_instruction() { pinned_ = 0; }

  const Xbyak::Reg32 &read(uint32_t r) {
    int i = find(r);
    if (i < 0) {
      i = take();
      g_.mov(host(i), reg(r));
      e_[i].guest = static_cast<int8_t>(r);
      e_[i].dirty = false;
    }
    use(i);
    return host(i);
  }

  // The host register that will hold the new value of guest register r.
  const Xbyak::Reg32 &write(uint32_t r) {
    int i = find(r);
    if (i < 0) {
      i = take();
      e_[i].guest = static_cast<int8_t>(r);
    }
    e_[i].dirty = true;
    use(i);
    return host(i);
  }

  bool cached(uint32_t r) const { return find(r) >= 0; }
  bool full() const {
    return std::all_of(e_.begin(), e_.end(), [](const Entry &e) { return e.guest >= 0; });
  }

  // A host register for the current instruction's own use, holding no guest register.
  const Xbyak::Reg32 &scratch() {
    const int i = take();
    use(i);
    return host(i);
  }

  // Writes every changed register back; they stay in their host registers.
  void flush() {
    for (int i = 0; i < 8; i++) {
      if (e_[i].guest >= 0 && e_[i].dirty) {
        g_.mov(reg(static_cast<uint32_t>(e_[i].guest)), host(i));
        e_[i].dirty = false;
      }
    }
  }

  // After a call: the caller-saved host registers hold nothing any more.
  void forget_caller_saved() {
    for (int i = 0; i < 6; i++) e_[i] = Entry{};
  }

  State state() const { return e_; }

  // Out of line, for a state taken earlier: write back what had changed,
  // except register skip, whose host register does not hold its value yet.
  static void spill(Xbyak::CodeGenerator &g, const State &s, int skip) {
    for (int i = 0; i < 8; i++) {
      if (s[i].guest >= 0 && s[i].dirty && s[i].guest != skip) {
        g.mov(reg(static_cast<uint32_t>(s[i].guest)), host(i));
      }
    }
  }
  // Out of line, after a call: load the caller-saved host registers of a state again.
  static void reload(Xbyak::CodeGenerator &g, const State &s, int skip) {
    for (int i = 0; i < 6; i++) {
      if (s[i].guest >= 0 && s[i].guest != skip) g.mov(host(i), reg(static_cast<uint32_t>(s[i].guest)));
    }
  }
  // The host register of guest register r in a state, or -1.
  static int in(const State &s, uint32_t r) {
    for (int i = 0; i < 8; i++) {
      if (s[i].guest == static_cast<int>(r)) return i;
    }
    return -1;
  }

 private:
  int find(uint32_t r) const {
    for (int i = 0; i < 8; i++) {
      if (e_[i].guest == static_cast<int>(r)) return i;
    }
    return -1;
  }
  void use(int i) {
    e_[i].used = ++clock_;
    pinned_ |= 1u << i;
  }
  // A free host register, or the one used longest ago that this instruction does not use.
  int take() {
    int best = -1;
    for (int i = 0; i < 8; i++) {
      if (pinned_ & (1u << i)) continue;
      if (e_[i].guest < 0) return i;
      if (best < 0 || e_[i].used < e_[best].used) best = i;
    }
    if (e_[best].dirty) g_.mov(reg(static_cast<uint32_t>(e_[best].guest)), host(best));
    e_[best] = Entry{};
    return best;
  }

  Xbyak::CodeGenerator &g_;
  State e_{};
  uint32_t clock_ = 0, pinned_ = 0;
};

// The guest registers that a block reads before it writes them, in the order it first reads them.
std::vector<uint32_t> read_first(const Trace &t) {
  uint32_t written = 0, seen = 0;
  std::vector<uint32_t> regs;
  auto read = [&](uint32_t r) {
    if (((written | seen) >> r & 1) == 0) {
      seen |= 1u << r;
      regs.push_back(r);
    }
  };
  for (size_t i = 0; i < t.words.size(); i++) {
    const uint32_t w = t.words[i], a = (w >> 24) & 15, b = (w >> 20) & 15, c = w & 15;
    if ((w & 0x80000000) == 0) {
      if (((w >> 16) & 15) != MOV) {
        read(b);
        if (!(w & Q)) read(c);
      } else if (!(w & Q) && !(w & U)) {
        read(c);
      }
      written |= 1u << a;
    } else if ((w & Q) == 0) {
      read(b);
      if (w & U) {
        read(a);
      } else {
        written |= 1u << a;
      }
    } else if (t.followed[i] && (w & V)) {
      written |= 1u << 15;
    }
  }
  return regs;
}

class Translator {
 public:
  Translator(RISC_Jit *jit, RISC *risc, uint8_t *at, size_t room)
      : jit_(jit), risc_(risc), g_(room, at), cache_(g_) {}

  // Emits the block of the instructions of t.
  bool emit(const Trace &t) {
    const uint32_t n = static_cast<uint32_t>(t.pcs.size()), pc = t.pcs[0];
    const uint32_t *ir = t.words.data();
    n_ = n;
    std::vector<uint8_t> live_after(n);
    uint8_t live = FLAGS;
    for (uint32_t i = n; i-- > 0;) {
      live_after[i] = live;
      uint8_t reads = 0, writes = 0;
      if (t.followed[i]) {
        if (ir[i] & V) writes = FZ | FN;  // the link
      } else {
        flag_use(ir[i], &reads, &writes);
      }
      live = static_cast<uint8_t>((live & ~writes) | reads);
    }

    short_exit_ = label();
    g_.sub(LEFT, n);
    g_.jb(*short_exit_, Xbyak::CodeGenerator::T_NEAR);
    // A block that ends in a jump back to its start keeps the registers it
    // reads first in host registers from one pass to the next.
    const uint32_t last = ir[n - 1];
    if ((last & 0xE0000000) == 0xE0000000 && !(last & V) && ((last >> 24) & 15) != COND_NEVER &&
        !t.followed[n - 1] &&
        t.pcs[n - 1] + 1 + static_cast<uint32_t>(static_cast<int32_t>(last << 8) >> 8) == pc) {
      for (uint32_t r : read_first(t)) {
        if (RegisterCache::in(cache_.state(), r) < 0 && !cache_.full()) cache_.read(r);
      }
      cache_.next_instruction();
      top_ = label();
      g_.L(*top_);
      top_state_ = cache_.state();
    }
    bool ended = false;
    for (uint32_t i = 0; i < n; i++) {
      index_ = i;
      pc_next_ = t.pcs[i] + 1;
      cache_.next_instruction();
      const uint32_t w = ir[i];
      if ((w & 0x80000000) == 0) {
        register_op(w, live_after[i]);
      } else if ((w & Q) == 0) {
        memory_op(w);
      } else if (t.followed[i]) {
        followed_jump(w);
      } else {
        branch(w);
        ended = true;
      }
    }
    if (!ended) {
      settle_zn();
      cache_.flush();
      chain(t.next);
    }

    g_.L(*short_exit_);
    g_.add(LEFT, n);
    g_.mov(pc_field(), pc);
    g_.mov(eax, EXIT_SHORT);
    g_.jmp(jit_->exit_common, Xbyak::CodeGenerator::T_NEAR);
    for (size_t i = 0; i < cold_.size(); i++) cold_[i]();
    g_.ready();
    return Xbyak::GetError() == 0 && !out_of_links_;
  }

  size_t size() const { return g_.getSize(); }

 private:
  using State = RegisterCache::State;

  Xbyak::Label *label() {
    labels_.emplace_back(std::make_unique<Xbyak::Label>());
    return labels_.back().get();
  }

  void call(Helper h) { g_.call(g_.ptr[rip + static_cast<const void *>(&jit_->helpers[h])]); }

  // Z and N follow the value of the last instruction that set them, which
  // stays in its guest register until the next one sets them again; they
  // reach the record only where something can see them: a branch, a read of
  // the flags, the end of the block, and a store that may leave it.
  void set_zn(uint32_t a) { zn_from_ = static_cast<int>(a); }

  // Z and N into the record, and the host's ZF and SF left as they say; false if the record has them already.
  bool settle_zn() {
    if (zn_from_ < 0) return false;
    const Xbyak::Reg32 &r = cache_.read(static_cast<uint32_t>(zn_from_));
    g_.test(r, r);
    g_.setz(flag(FZ));
    g_.sets(flag(FN));
    zn_from_ = -1;
    return true;
  }

  // The same out of line, with the registers back in the record.
  static void settle_zn_from_record(Xbyak::CodeGenerator &g, int from) {
    if (from < 0) return;
    g.cmp(reg(static_cast<uint32_t>(from)), 0);
    g.setz(flag(FZ));
    g.sets(flag(FN));
  }

  // Out of line: leaves the block after the current instruction with the Exit
  // in eax; the registers are already back in the record.
  Xbyak::Label *exit_after() {
    Xbyak::Label *at = label();
    const uint32_t unused = n_ - 1 - index_, next = pc_next_;
    cold_.push_back([this, at, unused, next] {
      g_.L(*at);
      if (unused != 0) g_.add(LEFT, unused);
      g_.mov(pc_field(), next);
      g_.xor_(edx, edx);
      g_.jmp(jit_->exit_common, Xbyak::CodeGenerator::T_NEAR);
    });
    return at;
  }

  // A jump to the block at target through a slot, which the dispatcher fills on its first use.
  void chain(uint32_t target) {
    if (jit_->links_used == LINKS) {
      out_of_links_ = true;
      return;
    }
    const uint32_t k = jit_->links_used++;
    Xbyak::Label *unlinked = label();
    g_.jmp(g_.ptr[rip + static_cast<const void *>(&jit_->links[k])]);
    g_.L(*unlinked);
    g_.mov(pc_field(), target);
    g_.mov(edx, k);
    g_.mov(eax, EXIT_LINK);
    g_.jmp(jit_->exit_common, Xbyak::CodeGenerator::T_NEAR);
    links_.push_back({k, unlinked});
  }

 public:
  // Points the slots of the block's jumps at the exits behind them.
  void unlink_all() {
    for (const auto &[k, at] : links_) {
      jit_->unlinked[k] = reinterpret_cast<uint64_t>(at->getAddress());
      jit_->links[k] = jit_->unlinked[k];
    }
  }

 private:
  static uint32_t immediate(uint32_t ir) { return (ir & V) ? (ir & 0xFFFF) | 0xFFFF0000 : ir & 0xFFFF; }

  // The operations on b and c that x86 does in place: dst = b, then dst OP= c.
  template <typename Fn>
  void in_place(uint32_t ir, const Xbyak::Reg32 *&dst, Fn fn) {
    const uint32_t a = (ir >> 24) & 15, b = (ir >> 20) & 15, c = ir & 15;
    if (ir & Q) {
      const Xbyak::Reg32 &rb = cache_.read(b);
      dst = &cache_.write(a);
      if (dst->getIdx() != rb.getIdx()) g_.mov(*dst, rb);
      fn(*dst, immediate(ir));
      return;
    }
    const Xbyak::Reg32 &rb = cache_.read(b);
    const Xbyak::Reg32 &rc = cache_.read(c);
    if (a == c && a != b) {
      g_.mov(eax, rb);
      fn(eax, rc);
      dst = &cache_.write(a);
      g_.mov(*dst, eax);
      return;
    }
    dst = &cache_.write(a);
    if (dst->getIdx() != rb.getIdx()) g_.mov(*dst, rb);
    fn(*dst, rc);
  }

  // Arguments for a call come from the record, so the cache is written back first.
  void c_from_record(const Xbyak::Reg32 &r, uint32_t ir) {
    if (ir & Q) {
      g_.mov(r, immediate(ir));
    } else {
      g_.mov(r, reg(ir & 15));
    }
  }

  void register_op(uint32_t ir, uint8_t live) {
    const uint32_t a = (ir >> 24) & 15, b = (ir >> 20) & 15, op = (ir >> 16) & 15, c = ir & 15;
    const bool q = ir & Q, u = ir & U, v = ir & V;
    const Xbyak::Reg32 *dst = nullptr;
    auto result = [&](const Xbyak::Reg32 &from) {
      dst = &cache_.write(a);
      if (dst->getIdx() != from.getIdx()) g_.mov(*dst, from);
    };
    switch (op) {
      case MOV:
        if (!u) {
          if (q) {
            dst = &cache_.write(a);
            g_.mov(*dst, immediate(ir));
          } else {
            result(cache_.read(c));
          }
        } else if (q) {
          dst = &cache_.write(a);
          g_.mov(*dst, immediate(ir) << 16);
        } else if (!v) {
          dst = &cache_.write(a);
          g_.mov(*dst, h_field());
        } else {
          settle_zn();
          g_.movzx(eax, flag(FN));
          for (Flag f : {FZ, FC, FV}) {
            g_.movzx(ecx, flag(f));
            g_.add(eax, eax);
            g_.or_(eax, ecx);
          }
          g_.shl(eax, 28);
          g_.or_(eax, 0xD0);
          result(eax);
        }
        break;
      case LSL:
      case ASR:
      case ROR: {
        auto shift = [&](const Xbyak::Reg32 &r, auto count) {
          if (op == LSL) g_.shl(r, count);
          if (op == ASR) g_.sar(r, count);
          if (op == ROR) g_.ror(r, count);
        };
        if (q) {
          in_place(ir, dst, [&](const Xbyak::Reg32 &r, auto imm) {
            if constexpr (std::is_integral_v<decltype(imm)>) shift(r, static_cast<int>(imm & 31));
          });
        } else {
          g_.mov(ecx, cache_.read(c));
          g_.mov(eax, cache_.read(b));
          shift(eax, cl);
          result(eax);
        }
        break;
      }
      case AND:
        in_place(ir, dst, [&](const Xbyak::Reg32 &r, auto x) { g_.and_(r, x); });
        break;
      case ANN:
        if (q) {
          in_place(ir, dst, [&](const Xbyak::Reg32 &r, auto imm) {
            if constexpr (std::is_integral_v<decltype(imm)>) g_.and_(r, ~imm);
          });
        } else {
          g_.mov(ecx, cache_.read(c));
          g_.not_(ecx);
          g_.and_(ecx, cache_.read(b));
          result(ecx);
        }
        break;
      case IOR:
        in_place(ir, dst, [&](const Xbyak::Reg32 &r, auto x) { g_.or_(r, x); });
        break;
      case XOR:
        in_place(ir, dst, [&](const Xbyak::Reg32 &r, auto x) { g_.xor_(r, x); });
        break;
      case ADD:
      case SUB:
        if (!u) {
          if (op == ADD) {
            in_place(ir, dst, [&](const Xbyak::Reg32 &r, auto x) { g_.add(r, x); });
          } else {
            in_place(ir, dst, [&](const Xbyak::Reg32 &r, auto x) { g_.sub(r, x); });
          }
          if (live & (FC | FV)) {
            g_.setc(flag(FC));
            g_.seto(flag(FV));
          }
        } else {
          // The carry comes in through the host's; the one going out is the
          // unsigned comparison with b, also when a carry came in.
          const Xbyak::Reg32 &rb = cache_.read(b);
          g_.mov(edx, rb);
          g_.mov(eax, rb);
          g_.movzx(ecx, flag(FC));
          g_.shr(ecx, 1);
          if (op == ADD) {
            if (q) {
              g_.adc(eax, immediate(ir));
            } else {
              g_.adc(eax, cache_.read(c));
            }
          } else {
            if (q) {
              g_.sbb(eax, immediate(ir));
            } else {
              g_.sbb(eax, cache_.read(c));
            }
          }
          g_.seto(flag(FV));
          g_.cmp(edx, eax);
          if (op == ADD) {
            g_.seta(flag(FC));
          } else {
            g_.setb(flag(FC));
          }
          result(eax);
        }
        break;
      case MUL:
        g_.mov(eax, cache_.read(b));
        if (q) {
          g_.mov(ecx, immediate(ir));
        } else {
          g_.mov(ecx, cache_.read(c));
        }
        if (u) {
          g_.mul(ecx);
        } else {
          g_.imul(ecx);
        }
        g_.mov(h_field(), edx);
        result(eax);
        break;
      case DIV:
        cache_.flush();
        g_.mov(rdi, MACHINE);
        g_.mov(esi, reg(b));
        c_from_record(edx, ir);
        g_.mov(ecx, u ? 1 : 0);
        call(H_DIV);
        cache_.forget_caller_saved();
        cache_.next_instruction();
        result(eax);
        break;
      case FAD:
      case FSB:
      case FML:
      case FDV:
        dst = &floating_point(ir);
        break;
    }
    set_zn(a);
  }

  // The floating-point operations, in line on the host registers of the
  // cache; helpers take the rare cases (zero operands, exponents at the ends
  // of their range, operands far apart) with the guest registers kept in the
  // host registers around the call.
  const Xbyak::Reg32 &floating_point(uint32_t ir) {
    const uint32_t a = (ir >> 24) & 15, b = (ir >> 20) & 15, op = (ir >> 16) & 15, c = ir & 15;
    const bool q = ir & Q, u = ir & U, v = ir & V;
    const bool addition = op == FAD || op == FSB;
    const Xbyak::Reg32 x = cache_.read(b);
    Xbyak::Reg32 y;
    if (q) {
      y = cache_.scratch();
      g_.mov(y, immediate(ir));
    } else {
      y = cache_.read(c);
    }
    const uint32_t flip = op == FSB ? 0x80000000 : 0;
    if (addition && u && v) {
      pure_call(H_FP_ADD_UV, cache_.state(), x, y, flip);
      const Xbyak::Reg32 &dst = cache_.write(a);
      g_.mov(dst, eax);
      return dst;
    }
    const Xbyak::Reg32 &dst = cache_.write(a);
    // The destination's old value is dead unless it is an operand.
    const Xbyak::Reg32 t = a == b || (!q && a == c) ? cache_.scratch() : dst;
    const State state = cache_.state();
    Xbyak::Label *join = label(), *zero = label(), *slow = label();
    Helper helper;
    if (op == FML) {
      helper = H_FP_MUL;
      product(x, y, t, *slow, *zero);
    } else if (op == FDV) {
      helper = H_FP_DIV;
      quotient(x, y, t, *slow, *zero);
    } else if (v) {
      helper = H_FP_ADD_V;
      sum_as_integer(x, y, flip != 0, t, *slow);
    } else if (u) {
      helper = H_FP_ADD_U;
      sum_of_integer(x, y, flip != 0, t, *slow, *zero, *join);
    } else {
      // The sum goes straight to dst, and so do the rare cases.
      Xbyak::Label *swapped = label(), *done = label();
      sum(x, y, false, flip != 0, t, dst, swapped, *slow, *zero);
      g_.L(*done);
      // |x| < |y|: the same with the operands' roles exchanged.
      cold_.push_back([this, x, y, flip, t, &dst, swapped, slow, zero, done, state] {
        g_.L(*swapped);
        g_.xchg(eax, edx);
        sum(y, x, flip != 0, false, t, dst, nullptr, *slow, *zero);
        g_.jmp(*done, Xbyak::CodeGenerator::T_NEAR);
        g_.L(*zero);
        g_.xor_(dst, dst);
        g_.jmp(*done, Xbyak::CodeGenerator::T_NEAR);
        g_.L(*slow);
        pure_call(H_FP_ADD_NUMBERS, state, x, y, flip);
        g_.mov(dst, eax);
        g_.jmp(*done, Xbyak::CodeGenerator::T_NEAR);
      });
      return dst;
    }
    g_.L(*join);
    g_.mov(dst, eax);
    cold_.push_back([this, helper, state, x, y, flip, join, zero, slow] {
      g_.L(*zero);
      g_.xor_(eax, eax);
      g_.jmp(*join, Xbyak::CodeGenerator::T_NEAR);
      g_.L(*slow);
      pure_call(helper, state, x, y, flip);
      g_.jmp(*join, Xbyak::CodeGenerator::T_NEAR);
    });
    return dst;
  }

  // eax = helper(x, y ^ flip) for a helper that reads nothing but its two
  // words. The caller-saved host registers holding guest registers in state
  // stay on the stack meanwhile; nothing goes back to the record.
  void pure_call(Helper h, const State &state, const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, uint32_t flip) {
    std::vector<Xbyak::Reg64> saved;
    for (int i = 0; i < 8; i++) {
      if (RegisterCache::caller_saved(i) && state[i].guest >= 0)
        saved.push_back(RegisterCache::host(i).cvt64());
    }
    for (const Xbyak::Reg64 &r : saved) g_.push(r);
    const bool pad = saved.size() % 2 != 0;  // calls keep the stack aligned to 16 bytes
    if (pad) g_.sub(rsp, 8);
    g_.mov(eax, x);
    g_.mov(esi, y);
    g_.mov(edi, eax);
    if (flip != 0) g_.xor_(esi, flip);
    call(h);
    if (pad) g_.add(rsp, 8);
    for (size_t i = saved.size(); i-- > 0;) g_.pop(saved[i]);
  }

  // out = fp_add_numbers(p', s') where p' and s' are p and s with their
  // signs inverted by flip_p and flip_s, for |p'| >= |s'|. With a swapped
  // label that is checked first and |p'| < |s'| goes there, with eax = 2p and
  // edx = 2s; without, those are already in eax and edx. A p' with an
  // exponent outside 32..254 and exponents more than 31 apart (an s' with
  // exponent field 0 among them) go to slow: inside those the result's
  // exponent stays within 9..255, where nothing is left to check.
  //
  // The sum has the sign of p', so its magnitude is mx + q where q is the
  // aligned, floored y0 >> d taken relative to that sign; for y0 = -my the
  // floor is ~((my - 1) >> d), so q = ((my - ysb) >> d) ^ r + xsb with ysb
  // and xsb the sign bits and r all ones when the signs differ.
  void sum(const Xbyak::Reg32 &p, const Xbyak::Reg32 &s, bool flip_p, bool flip_s, const Xbyak::Reg32 &t,
           const Xbyak::Reg32 &out, Xbyak::Label *swapped, Xbyak::Label &slow, Xbyak::Label &zero) {
    if (swapped != nullptr) {
      g_.lea(eax, ptr[p.cvt64() + p.cvt64()]);  // exponent and mantissa without the sign
      g_.lea(edx, ptr[s.cvt64() + s.cvt64()]);
      g_.cmp(eax, edx);
      g_.jb(*swapped, Xbyak::CodeGenerator::T_NEAR);
    }
    g_.lea(ecx, ptr[rax - (32 << 24)]);
    g_.cmp(ecx, (254 - 32 + 1) << 24);
    g_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
    g_.mov(ecx, edx);
    g_.shr(ecx, 24);
    // The sign and exponent of p', which the result starts from; the
    // distance of the exponents comes from their low bytes.
    g_.mov(t, p);
    g_.shr(t, 23);
    if (flip_p) g_.xor_(t, 0x100);
    g_.sub(cl, t.cvt8());
    g_.neg(cl);
    g_.cmp(cl, 31);
    g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
    // Mantissas with the hidden bit at bit 24 and a guard bit at bit 0; the
    // rounding's 1 rides along with p's hidden bit.
    g_.and_(eax, 0xFFFFFF);
    g_.or_(eax, 0x1000001);
    g_.and_(edx, 0xFFFFFF);
    g_.bt(s, 31);
    if (flip_s) {
      g_.adc(edx, 0xFFFFFF);  // + 2^24 - ysb, with CF the sign bit before inverting
    } else {
      g_.sbb(edx, 0xFF000000);  // + 2^24 - ysb
    }
    g_.shr(edx, cl);
    g_.mov(ecx, p);
    g_.xor_(ecx, s);
    g_.sar(ecx, 31);
    if (flip_p != flip_s) g_.not_(ecx);
    g_.xor_(edx, ecx);
    g_.bt(p, 31);
    if (flip_p) g_.cmc();
    g_.adc(eax, edx);  // |sum| + 1
    g_.shr(eax, 1);    // rounded at the guard bit
    g_.jz(zero, Xbyak::CodeGenerator::T_NEAR);
    // The top bit to bit 31, then to bit 23, where the hidden bit adds one to
    // the exponent, which is t + 8 - lz; the sign rides in bit 8 of t.
    if (jit_->lzcnt) {
      g_.lzcnt(ecx, eax);
    } else {
      g_.bsr(ecx, eax);
      g_.xor_(ecx, 31);
    }
    g_.shl(eax, cl);
    g_.shr(eax, 8);
    g_.sub(t, ecx);
    g_.shl(t, 23);
    g_.lea(out, ptr[rax + t.cvt64() + (7 << 23)]);
  }

  // eax = the exponent and mantissa of the nonzero magnitude eax < 2^25
  // with the exponent t (bits 7..0), the result exponent being t + p - 23 for
  // p the top bit, and bit 8 of that sum of t lands in bit 31. For exponents
  // from 1 to 255 the result's lies within -22 and 256, where a change of
  // bit 8 tells those outside 0..255.
  void normalise(const Xbyak::Reg32 &t) {
    // The top bit goes to bit 23 by a rotation of 23 - p to the left (mod
    // 32); the bits it brings round are masked off with it.
    if (jit_->lzcnt) {
      g_.lzcnt(ecx, eax);  // 31 - p
      g_.sub(ecx, 8);
      g_.rol(eax, cl);
      g_.and_(eax, 0x7FFFFF);
      g_.sub(t, ecx);
    } else {
      g_.bsr(ecx, eax);
      g_.add(ecx, 9);
      g_.ror(eax, cl);
      g_.and_(eax, 0x7FFFFF);
      g_.lea(t, ptr[t.cvt64() + rcx - 32]);
    }
    g_.shl(t, 23);
    g_.add(eax, t);
  }

  // eax = fp_add(x, y', false, true), y' being y with its sign inverted by
  // flip: the sum as an integer. Exponents more than 31 apart go to slow.
  void sum_as_integer(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, bool flip, const Xbyak::Reg32 &t,
                      Xbyak::Label &slow) {
    Xbyak::Label *x_smaller = label(), *aligned = label();
    g_.lea(t, ptr[x.cvt64() + x.cvt64()]);
    g_.shr(t, 24);
    g_.lea(ecx, ptr[y.cvt64() + y.cvt64()]);
    g_.shr(ecx, 24);
    // x with its hidden bit and y without, each with a guard bit, signed.
    g_.mov(eax, x);
    g_.shl(eax, 8);
    g_.bts(eax, 31);
    g_.shr(eax, 7);
    g_.mov(edx, x);
    g_.sar(edx, 31);
    g_.xor_(eax, edx);
    g_.sub(eax, edx);
    g_.mov(edx, y);
    g_.and_(edx, 0x7FFFFF);
    g_.add(edx, edx);
    auto signed_y = [this, y, flip, t] {
      g_.mov(t, y);
      g_.sar(t, 31);
      if (flip) g_.not_(t);
      g_.xor_(edx, t);
      g_.sub(edx, t);
    };
    g_.sub(ecx, t);
    g_.jg(*x_smaller, Xbyak::CodeGenerator::T_NEAR);
    g_.neg(ecx);
    g_.cmp(ecx, 31);
    g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
    signed_y();
    g_.sar(edx, cl);
    g_.L(*aligned);
    // A 27-bit sum. x's part, never 0 before the shift, keeps x's sign in its
    // bits 26 and 25; y's take y's sign even where the part is 0.
    g_.and_(t, 0x6000000);
    g_.or_(edx, t);
    g_.add(eax, edx);
    g_.shl(eax, 5);
    g_.sar(eax, 6);
    cold_.push_back([this, x_smaller, aligned, &slow, signed_y] {
      g_.L(*x_smaller);
      g_.cmp(ecx, 31);
      g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
      g_.sar(eax, cl);
      signed_y();
      g_.jmp(*aligned, Xbyak::CodeGenerator::T_NEAR);
    });
  }

  // eax = fp_add(x, y', true, false), y' being y with its sign inverted by
  // flip: x's low 24 bits as a signed integer plus y. Exponents more than 31
  // apart go to slow.
  void sum_of_integer(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, bool flip, const Xbyak::Reg32 &t,
                      Xbyak::Label &slow, Xbyak::Label &zero, Xbyak::Label &join) {
    Xbyak::Label *unequal = label(), *aligned = label(), *y_zero = label();
    g_.test(x, 0x7FFFFFFF);
    g_.jz(zero, Xbyak::CodeGenerator::T_NEAR);
    g_.lea(ecx, ptr[y.cvt64() + y.cvt64()]);
    g_.shr(ecx, 24);
    // The integer's bits with a guard bit, as its part of the sum takes them
    // when it needs no shift, and y without its hidden bit, signed.
    g_.mov(eax, x);
    g_.shl(eax, 8);
    g_.shr(eax, 7);
    g_.mov(edx, y);
    g_.and_(edx, 0x7FFFFF);
    g_.add(edx, edx);
    g_.mov(t, y);
    g_.sar(t, 31);
    if (flip) g_.not_(t);
    g_.xor_(edx, t);
    g_.sub(edx, t);
    g_.sub(ecx, 150);  // the integer's exponent, which the conversion constant has too
    g_.jnz(*unequal, Xbyak::CodeGenerator::T_NEAR);
    g_.mov(t, 150);
    g_.L(*aligned);
    // A 27-bit sum whose parts take bits 26 and 25 from the words' bit 31.
    g_.and_(edx, 0x1FFFFFF);
    g_.add(eax, edx);
    g_.bt(x, 31);
    g_.sbb(ecx, ecx);
    g_.bt(y, 31);
    if (flip) {
      g_.adc(ecx, -1);
    } else {
      g_.sbb(ecx, 0);
    }
    g_.shl(ecx, 25);
    g_.add(eax, ecx);
    // Its magnitude, rounded at the guard bit, normalised; the sign follows the sum.
    g_.shl(eax, 5);
    g_.sar(eax, 5);
    g_.cdq();
    g_.xor_(eax, edx);
    g_.sub(eax, edx);
    g_.inc(eax);
    g_.shr(eax, 1);
    g_.test(eax, 0x1FFFFFF);  // a magnitude of 2^26 gives 0 as well
    g_.jz(zero, Xbyak::CodeGenerator::T_NEAR);
    normalise(t);
    g_.js(zero, Xbyak::CodeGenerator::T_NEAR);
    g_.and_(edx, 0x80000000);
    g_.or_(eax, edx);
    cold_.push_back([this, x, y, t, unequal, aligned, y_zero, &slow, &join] {
      Xbyak::Label *y_larger = label();
      g_.L(*unequal);
      g_.test(y, 0x7FFFFFFF);  // a zero y has exponent field 0
      g_.jz(*y_zero, Xbyak::CodeGenerator::T_NEAR);
      g_.test(ecx, ecx);
      g_.jg(*y_larger, Xbyak::CodeGenerator::T_NEAR);
      g_.neg(ecx);
      g_.cmp(ecx, 31);
      g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
      g_.sar(edx, cl);
      g_.mov(t, 150);
      g_.jmp(*aligned, Xbyak::CodeGenerator::T_NEAR);
      g_.L(*y_larger);
      g_.cmp(ecx, 31);
      g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
      g_.mov(eax, x);
      g_.shl(eax, 8);
      g_.sar(eax, 7);
      g_.sar(eax, cl);
      g_.and_(eax, 0x1FFFFFF);
      g_.lea(t, ptr[rcx + 150]);
      g_.jmp(*aligned, Xbyak::CodeGenerator::T_NEAR);
      g_.L(*y_zero);
      g_.mov(eax, x);
      g_.jmp(join, Xbyak::CodeGenerator::T_NEAR);
    });
  }

  // eax = fp_mul(x, y); an exponent out of range goes to slow.
  void product(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, const Xbyak::Reg32 &t, Xbyak::Label &slow,
               Xbyak::Label &zero) {
    g_.lea(ecx, ptr[x.cvt64() + x.cvt64()]);
    g_.shr(ecx, 24);
    g_.jz(zero, Xbyak::CodeGenerator::T_NEAR);
    g_.lea(edx, ptr[y.cvt64() + y.cvt64()]);
    g_.shr(edx, 24);
    g_.jz(zero, Xbyak::CodeGenerator::T_NEAR);
    g_.lea(t, ptr[rcx + rdx - (jit_->lzcnt ? 126 : 127 + 38)]);
    // Both mantissas with the hidden bit at bit 31: the product is m << 16,
    // with bit 47 of m at bit 63.
    g_.mov(eax, x);
    g_.shl(eax, 8);
    g_.bts(eax, 31);
    g_.mov(edx, y);
    g_.shl(edx, 8);
    g_.bts(edx, 31);
    g_.imul(rax, rdx);
    if (jit_->lzcnt) {
      g_.lzcnt(rcx, rax);  // 0 for a product of 48 bits, else 1
      g_.shl(rax, cl);
      g_.shr(rax, 39);
      g_.sub(t, ecx);
    } else {
      g_.bsr(rcx, rax);
      g_.sub(ecx, 24);  // 38, or 39 for a product of 48 bits
      g_.shr(rax, cl);
      g_.add(t, ecx);
    }
    g_.inc(eax);
    g_.shr(eax, 1);
    g_.and_(eax, 0x7FFFFF);  // a carry out of the rounding is dropped
    g_.cmp(t, 255);
    g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
    g_.shl(t, 23);
    g_.or_(eax, t);
    sign_of_product(x, y);
  }

  // eax = fp_div(x, y); a zero divisor and an exponent out of range go to slow.
  void quotient(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, const Xbyak::Reg32 &t, Xbyak::Label &slow,
                Xbyak::Label &zero) {
    g_.lea(t, ptr[x.cvt64() + x.cvt64()]);
    g_.shr(t, 24);
    g_.jz(zero, Xbyak::CodeGenerator::T_NEAR);
    g_.lea(ecx, ptr[y.cvt64() + y.cvt64()]);
    g_.shr(ecx, 24);
    g_.jz(slow, Xbyak::CodeGenerator::T_NEAR);
    g_.sub(t, ecx);
    // edx:eax = the dividend's mantissa << 25; the quotient has 25 or 26 bits.
    g_.mov(eax, x);
    g_.shl(eax, 8);
    g_.bts(eax, 31);
    g_.mov(edx, eax);
    g_.shr(edx, 15);
    g_.shl(eax, 17);
    g_.mov(ecx, y);
    g_.and_(ecx, 0x7FFFFF);
    g_.or_(ecx, 0x800000);
    g_.div(ecx);
    g_.mov(ecx, eax);
    g_.shr(ecx, 25);
    g_.shr(eax, cl);
    g_.lea(t, ptr[t.cvt64() + rcx + 126]);
    g_.and_(eax, 0xFFFFFF);
    g_.cmp(t, 255);
    g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
    g_.inc(eax);
    g_.shr(eax, 1);
    g_.shl(t, 23);
    g_.or_(eax, t);  // a carry out of the rounding lands on the exponent's low bit
    sign_of_product(x, y);
  }

  void sign_of_product(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y) {
    g_.mov(edx, x);
    g_.xor_(edx, y);
    g_.and_(edx, 0x80000000);
    g_.or_(eax, edx);
  }

  void memory_op(uint32_t ir) {
    const uint32_t a = (ir >> 24) & 15, b = (ir >> 20) & 15;
    const uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(ir << 12) >> 12);
    const bool store = ir & U, byte_access = ir & V;
    Xbyak::Label *slow = label(), *done = label(), *leave = exit_after();
    // In the slow paths the address comes from the record, after the cache is written back.
    auto address_from_record = [this, b, off] {
      g_.mov(esi, reg(b));
      if (off != 0) g_.add(esi, off);
    };
    if (!store) {
      const Xbyak::Reg32 &rb = cache_.read(b);
      const bool fresh = !cache_.cached(a);
      const Xbyak::Reg32 &ra = cache_.write(a);
      const State state = cache_.state();
      g_.lea(eax, ptr[rb.cvt64() + static_cast<int32_t>(off)]);
      g_.cmp(eax, risc_->mem_size);
      g_.jae(*slow, Xbyak::CodeGenerator::T_NEAR);
      if (byte_access) {
        g_.movzx(ra, byte[RAM + rax]);
      } else {
        g_.and_(eax, ~3u);
        g_.mov(ra, dword[RAM + rax]);
      }
      set_zn(a);
      g_.L(*done);
      // I/O: the machine's access; Z and N always, since the block may end here.
      const int skip = fresh ? static_cast<int>(a) : -1;
      const int ra_index = RegisterCache::in(state, a);
      cold_.push_back([this, a, byte_access, slow, done, leave, state, skip, ra_index, address_from_record] {
        g_.L(*slow);
        RegisterCache::spill(g_, state, skip);
        g_.mov(rdi, MACHINE);
        address_from_record();
        call(byte_access ? H_LOAD_BYTE : H_LOAD_WORD);
        g_.mov(reg(a), eax);
        g_.test(eax, eax);
        g_.setz(flag(FZ));
        g_.sets(flag(FN));
        g_.shr(rax, 32);
        g_.jnz(*leave, Xbyak::CodeGenerator::T_NEAR);
        RegisterCache::reload(g_, state, -1);
        if (!RegisterCache::caller_saved(ra_index)) g_.mov(RegisterCache::host(ra_index), reg(a));
        g_.jmp(*done, Xbyak::CodeGenerator::T_NEAR);
      });
    } else {
      // Plain RAM below the framebuffer, in a word no block was translated from.
      const Xbyak::Reg32 &rb = cache_.read(b);
      const Xbyak::Reg32 &ra = cache_.read(a);
      const State state = cache_.state();
      const uint32_t width = static_cast<uint32_t>(risc_->fb_width);
      const bool framebuffer_path = !byte_access && (width & (width - 1)) == 0;
      Xbyak::Label *framebuffer = framebuffer_path ? label() : slow;
      g_.lea(ecx, ptr[rb.cvt64() + static_cast<int32_t>(off)]);
      g_.cmp(ecx, risc_->display_start);
      g_.jae(*framebuffer, Xbyak::CodeGenerator::T_NEAR);
      if (byte_access) g_.mov(eax, ecx);
      g_.shr(ecx, 2);
      g_.cmp(byte[COVERED + rcx], 0);
      g_.jne(*slow, Xbyak::CodeGenerator::T_NEAR);
      if (byte_access) {
        g_.mov(byte[RAM + rax], ra.cvt8());
      } else {
        g_.mov(dword[RAM + rcx * 4], ra);
      }
      g_.L(*done);
      if (framebuffer_path) {
        // A word of the framebuffer: the store and its damage, for a width of
        // a power of two words, where line and column are shifts.
        cold_.push_back([this, &ra, slow, done, framebuffer, width] {
          g_.L(*framebuffer);
          g_.cmp(ecx, risc_->mem_size);
          g_.jae(*slow, Xbyak::CodeGenerator::T_NEAR);
          g_.shr(ecx, 2);
          g_.cmp(byte[COVERED + rcx], 0);
          g_.jne(*slow, Xbyak::CodeGenerator::T_NEAR);
          g_.mov(dword[RAM + rcx * 4], ra);
          g_.sub(ecx, risc_->display_start / 4);
          g_.mov(eax, ecx);
          g_.shr(eax, std::countr_zero(width));
          g_.and_(ecx, width - 1);
          g_.cmp(eax, static_cast<uint32_t>(risc_->fb_height));
          g_.jae(*done, Xbyak::CodeGenerator::T_NEAR);  // the RAM above the last line
          auto widen = [this](const Xbyak::Reg32 &v, size_t field, bool low) {
            Xbyak::Label *inside = label();
            const Xbyak::Address bound = dword[MACHINE + static_cast<int>(offsetof(RISC, damage) + field)];
            g_.cmp(v, bound);
            if (low) {
              g_.jge(*inside);
            } else {
              g_.jle(*inside);
            }
            g_.mov(bound, v);
            g_.L(*inside);
          };
          widen(ecx, offsetof(Damage, x1), true);
          widen(ecx, offsetof(Damage, x2), false);
          widen(eax, offsetof(Damage, y1), true);
          widen(eax, offsetof(Damage, y2), false);
          g_.jmp(*done, Xbyak::CodeGenerator::T_NEAR);
        });
      }
      // The framebuffer, I/O or a translated word: the machine's access.
      cold_.push_back([this, a, byte_access, slow, done, leave, state, address_from_record, zn = zn_from_] {
        g_.L(*slow);
        RegisterCache::spill(g_, state, -1);
        settle_zn_from_record(g_, zn);
        g_.mov(rdi, MACHINE);
        address_from_record();
        g_.mov(edx, reg(a));
        call(byte_access ? H_STORE_BYTE : H_STORE_WORD);
        g_.test(eax, eax);
        g_.jnz(*leave, Xbyak::CodeGenerator::T_NEAR);
        RegisterCache::reload(g_, state, -1);
        g_.jmp(*done, Xbyak::CodeGenerator::T_NEAR);
      });
    }
  }

  // A jump the block goes on through: of a call only the link is left.
  void followed_jump(uint32_t ir) {
    if (!(ir & V)) return;
    g_.mov(cache_.write(15), pc_next_ * 4);
    set_zn(15);
  }

  // Jumps to taken when the branch condition (cond and invert bit) holds;
  // with host_zn, the host's ZF and SF hold Z and N.
  void condition(uint32_t cond, Xbyak::Label &taken, bool host_zn) {
    const bool invert = cond & 8;
    if (host_zn && (cond & 7) <= 1) {
      if ((cond & 7) == 0) {
        invert ? g_.jns(taken, Xbyak::CodeGenerator::T_NEAR) : g_.js(taken, Xbyak::CodeGenerator::T_NEAR);
      } else {
        invert ? g_.jnz(taken, Xbyak::CodeGenerator::T_NEAR) : g_.jz(taken, Xbyak::CodeGenerator::T_NEAR);
      }
      return;
    }
    switch (cond & 7) {
      case 0:
        g_.cmp(flag(FN), 0);
        break;
      case 1:
        g_.cmp(flag(FZ), 0);
        break;
      case 2:
        g_.cmp(flag(FC), 0);
        break;
      case 3:
        g_.cmp(flag(FV), 0);
        break;
      case 4:
        g_.movzx(eax, flag(FC));
        g_.or_(al, flag(FZ));
        break;
      case 5:
        g_.movzx(eax, flag(FN));
        g_.xor_(al, flag(FV));
        break;
      case 6:
        g_.movzx(eax, flag(FN));
        g_.xor_(al, flag(FV));
        g_.or_(al, flag(FZ));
        break;
    }
    if (invert) {
      g_.jz(taken, Xbyak::CodeGenerator::T_NEAR);
    } else {
      g_.jnz(taken, Xbyak::CodeGenerator::T_NEAR);
    }
  }

  void branch(uint32_t ir) {
    const uint32_t cond = (ir >> 24) & 15;
    const bool host_zn = settle_zn();
    cache_.flush();  // moves only: the host's flags stay
    if (cond == COND_NEVER) {
      chain(pc_next_);
      return;
    }
    Xbyak::Label *taken = label();
    if (cond != COND_ALWAYS) {
      condition(cond, *taken, host_zn);
      chain(pc_next_);
    }
    g_.L(*taken);
    if (ir & V) {
      // The link is a register write: Z and N follow the return address.
      const uint32_t link = pc_next_ * 4;
      g_.mov(reg(15), link);
      g_.mov(flag(FZ), link == 0 ? 1 : 0);
      g_.mov(flag(FN), link >> 31);
    }
    if (ir & U) {
      const uint32_t target = pc_next_ + static_cast<uint32_t>(static_cast<int32_t>(ir << 8) >> 8);
      if (top_ != nullptr && index_ == n_ - 1) {
        loop_back();
      } else {
        chain(target);
      }
    } else {
      // The target the jump took last time goes straight on; any other is looked up.
      if (jit_->links_used + 2 > LINKS) {
        out_of_links_ = true;
        return;
      }
      const uint32_t k = jit_->links_used;
      jit_->links_used += 2;
      jit_->links[k] = NO_TARGET;
      jit_->links[k + 1] = 0;
      jit_->jump_caches.push_back(k);
      g_.mov(eax, reg(ir & 15));
      g_.shr(eax, 2);
      g_.lea(r8, g_.ptr[rip + static_cast<const void *>(&jit_->links[k])]);
      g_.cmp(eax, dword[r8]);
      g_.jne(static_cast<const void *>(jit_->lookup));
      g_.jmp(qword[r8 + 8]);
    }
  }

  // The jump back to the top of a block that loops on itself: the budget as
  // on entry, and the registers of the top loaded again where the block moved
  // them (everything is back in the record here).
  void loop_back() {
    g_.sub(LEFT, n_);
    g_.jb(*short_exit_, Xbyak::CodeGenerator::T_NEAR);
    const State now = cache_.state();
    for (int i = 0; i < 8; i++) {
      const int r = top_state_[i].guest;
      if (r >= 0 && now[i].guest != r) g_.mov(RegisterCache::host(i), reg(static_cast<uint32_t>(r)));
    }
    g_.jmp(*top_, Xbyak::CodeGenerator::T_NEAR);
  }

  static constexpr uint32_t COND_ALWAYS = 7, COND_NEVER = 15;

  RISC_Jit *jit_;
  RISC *risc_;
  Xbyak::CodeGenerator g_;
  RegisterCache cache_;
  uint32_t n_ = 0, index_ = 0, pc_next_ = 0;
  int zn_from_ = -1;
  Xbyak::Label *short_exit_ = nullptr,
               *top_ = nullptr;  // top_: where a block that loops on itself goes back to
  State top_state_{};
  std::vector<std::function<void()>> cold_;
  std::vector<std::unique_ptr<Xbyak::Label>> labels_;
  std::vector<std::pair<uint32_t, Xbyak::Label *>> links_;
  bool out_of_links_ = false;
};

// ---------------------------------------------------------------------------
// The cache

// Sets the covered marks of the RAM words a block was translated from.
void mark(RISC_Jit *jit, const Block &b, uint8_t value) {
  for (const auto &[first, count] : b.spans) memset(jit->covered + first, value, count);
}

// Empties the cache: every block and every mark goes.
void reset(RISC_Jit *jit) {
  for (const Block &b : jit->blocks) {
    if (b.pc < jit->mem_words) {
      jit->ram_entry[b.pc] = 0;
      mark(jit, b, 0);
    } else {
      jit->rom_entry[b.pc - ROM_PC] = 0;
    }
  }
  for (auto &p : jit->page_blocks) p.clear();
  jit->blocks.clear();
  jit->live_block.clear();
  jit->links_used = 0;
  jit->jump_caches.clear();
  jit->used = RUNTIME_BYTES;
  jit->generation++;
}

uint32_t *entry_slot(RISC_Jit *jit, uint32_t pc) {
  if (pc < jit->mem_words) return &jit->ram_entry[pc];
  if (pc - ROM_PC < ROM_WORDS) return &jit->rom_entry[pc - ROM_PC];
  return nullptr;
}

// The block that starts at pc, translated now if there is none; none for a pc outside RAM and ROM.
Block *block_at(RISC_Jit *jit, RISC *risc, uint32_t pc, uint32_t *id_out) {
  uint32_t *slot = entry_slot(jit, pc);
  if (slot == nullptr) return nullptr;
  if (*slot != 0) {
    const uint32_t id = jit->live_block.at(pc);
    *id_out = id;
    return &jit->blocks[id];
  }
  const bool in_ram = pc < jit->mem_words;
  const Trace trace = trace_at(jit, risc, pc);
  const size_t n = trace.pcs.size();
  for (int attempt = 0; attempt < 3; attempt++) {
    if (jit->used + MAX_BLOCK_CODE > jit->limit) reset(jit);
    uint8_t *at = jit->code + jit->used;
    // Room for the usual block first, so that few pages change protection; then for any block.
    const size_t room =
        std::min(attempt == 0 ? n * BLOCK_CODE_PER_WORD + 1024 : MAX_BLOCK_CODE, jit->cap - jit->used);
    if (!protect(at, room, PROT_READ | PROT_WRITE)) return nullptr;
    Xbyak::ClearError();
    Translator t(jit, risc, at, room);
    const bool ok = t.emit(trace);
    const size_t size = t.size();
    protect(at, room, PROT_READ | PROT_EXEC);
    if (!ok) {
      Xbyak::ClearError();
      if (attempt == 1 || jit->links_used == LINKS) reset(jit);
      continue;
    }
    t.unlink_all();
    const uint32_t entry = static_cast<uint32_t>(jit->used);
    jit->used = (jit->used + size + 15) & ~size_t{15};
    const uint32_t id = static_cast<uint32_t>(jit->blocks.size());
    jit->blocks.push_back(Block{pc, trace.spans, entry, {}, true});
    jit->live_block[pc] = id;
    *slot = entry;
    if (in_ram) {
      mark(jit, jit->blocks.back(), 1);
      for (const auto &[first, count] : trace.spans) {
        for (uint32_t page = first >> PAGE_SHIFT; page <= (first + count - 1) >> PAGE_SHIFT; page++) {
          auto &list = jit->page_blocks[page];
          if (list.empty() || list.back() != id) list.push_back(id);
        }
      }
    }
    *id_out = id;
    return &jit->blocks.back();
  }
  return nullptr;
}

void drop(RISC_Jit *jit, Block &b) {
  b.live = false;
  uint32_t *slot = entry_slot(jit, b.pc);
  if (slot != nullptr && *slot == b.entry) {
    *slot = 0;
    jit->live_block.erase(b.pc);
  }
  for (uint32_t k : b.incoming) jit->links[k] = jit->unlinked[k];
  b.incoming.clear();
}

RISC_Jit *jit_new(RISC *risc) {
  auto *jit = new (std::nothrow) RISC_Jit;
  if (jit == nullptr) return nullptr;
  jit->mem_words = risc->mem_size / 4;
  jit->cap = DEFAULT_CACHE_BYTES;
  void *mem = mmap(nullptr, jit->cap + LINKS * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  jit->ram_entry = static_cast<uint32_t *>(calloc(jit->mem_words + 1, sizeof(uint32_t)));
  jit->covered = static_cast<uint8_t *>(calloc(jit->mem_words + 1, 1));
  if (mem == MAP_FAILED || jit->ram_entry == nullptr || jit->covered == nullptr) {
    if (mem != MAP_FAILED) munmap(mem, jit->cap + LINKS * sizeof(uint64_t));
    jit->code = nullptr;
    delete jit;
    return nullptr;
  }
  jit->code = static_cast<uint8_t *>(mem);
  jit->links = reinterpret_cast<uint64_t *>(jit->code + jit->cap);
  jit->unlinked.resize(LINKS);
  jit->page_blocks.resize((jit->mem_words >> PAGE_SHIFT) + 1);
  // RISC_JIT_NO_LZCNT makes the translator emit the other form, for the tests on hosts that have it.
  jit->lzcnt = Xbyak::util::Cpu().has(Xbyak::util::Cpu::tLZCNT) && getenv("RISC_JIT_NO_LZCNT") == nullptr;
  Xbyak::ClearError();
  const bool ok = emit_runtime(jit, risc);
  Xbyak::ClearError();
  if (!ok || !protect(jit->code, jit->cap, PROT_READ | PROT_EXEC)) {
    delete jit;
    return nullptr;
  }
  return jit;
}

}  // namespace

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

bool risc_jit_written(RISC *risc, uint32_t first_word, uint32_t words) {
  RISC_Jit *jit = risc->jit;
  if (jit == nullptr || first_word >= jit->mem_words) return false;
  const uint32_t last = std::min(jit->mem_words - 1, first_word + std::max(words, 1u) - 1);
  bool any = false;
  for (uint32_t w = first_word; w <= last; w++) any |= jit->covered[w] != 0;
  if (!any) return false;
  // Drop every live block that overlaps the words, then mark again what the survivors cover.
  std::vector<uint32_t> pages;
  for (uint32_t page = first_word >> PAGE_SHIFT; page <= last >> PAGE_SHIFT; page++) {
    for (uint32_t id : jit->page_blocks[page]) {
      Block &b = jit->blocks[id];
      if (!b.live || std::none_of(b.spans.begin(), b.spans.end(), [&](const auto &span) {
            return span.first <= last && span.first + span.second > first_word;
          })) {
        continue;
      }
      drop(jit, b);
      mark(jit, b, 0);
      for (const auto &[first, count] : b.spans) {
        for (uint32_t p = first >> PAGE_SHIFT; p <= (first + count - 1) >> PAGE_SHIFT; p++)
          pages.push_back(p);
      }
    }
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  for (uint32_t page : pages) {
    auto &list = jit->page_blocks[page];
    list.erase(std::remove_if(list.begin(), list.end(), [&](uint32_t id) { return !jit->blocks[id].live; }),
               list.end());
    for (uint32_t id : list) mark(jit, jit->blocks[id], 1);
  }
  // A register jump may have cached a dropped block.
  for (uint32_t k : jit->jump_caches) jit->links[k] = NO_TARGET;
  jit->dropped = true;
  return true;
}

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
  jit->dropped = false;  // a drop since the last run (the host's, or the reference engine's) ends no block
  uint64_t left = budget;
  for (;;) {
    if (left == 0) return {budget, RISC_Stop::BUDGET};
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
bool risc_jit_written(RISC *, uint32_t, uint32_t) { return false; }
RISC_RunResult risc_run_jit(RISC *risc, uint32_t budget) { return risc_run_threaded(risc, budget); }

#endif
