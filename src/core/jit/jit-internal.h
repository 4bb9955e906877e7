// Inside the translator only: its constants, the cache record, and the host
// registers that translated code keeps the machine in.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && __has_include(<xbyak/xbyak.h>)
#define RISC_JIT_X86_64 1
#else
#define RISC_JIT_X86_64 0
#endif

#if RISC_JIT_X86_64

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "risc-jit.h"
#include "risc-machine.h"

#define XBYAK_NO_EXCEPTION
#include <xbyak/xbyak.h>

namespace risc_jit {

constexpr uint32_t MAX_BLOCK = 64;                // guest words per block
constexpr size_t MAX_BLOCK_CODE = 64 * 1024;      // host bytes one block can take, with room to spare
constexpr size_t BLOCK_CODE_PER_WORD = 256;       // host bytes most guest instructions stay within
constexpr uint32_t LINKS = 1 << 16;               // jump slots before the cache is emptied
constexpr uint64_t NO_TARGET = 0xFFFFFFFF;        // a register jump's cached target that matches no word
constexpr size_t RUNTIME_BYTES = 4096;            // the entry, exit and lookup code, and helper addresses
constexpr size_t DEFAULT_CACHE_BYTES = 16 << 20;  // code memory before the cache is emptied
constexpr uint32_t PAGE_SHIFT = 8;                // words per page of the block lists: 256
constexpr uint32_t ROM_PC = ROM_START / 4;
// Code that keeps changing costs more to translate than to interpret: a page
// whose translations were dropped by CHURN_CHANGES stores, each after a new
// translation there, is left to the reference engine for CHURN_INSTRUCTIONS
// of its instructions, taken INTERPRET_STRETCH at a time.
constexpr uint8_t CHURN_CHANGES = 4;
constexpr uint32_t CHURN_INSTRUCTIONS = 1 << 20;
constexpr uint32_t INTERPRET_STRETCH = 256;

// How translated code hands control back to the dispatcher.
enum Exit : uint32_t {
  EXIT_CONTINUE = 0,  // helpers only: go on with the block
  EXIT_LOOKUP = 1,    // PC holds the next instruction, which has no block at hand
  EXIT_STOP = 2,      // an access asked the run to end; PC holds the next instruction
  EXIT_LINK = 3,      // a direct jump to PC went through its slot for the first time
  EXIT_SHORT = 4,     // the budget left is shorter than the block at PC
};

enum Flag : uint8_t { FZ = 1, FN = 2, FC = 4, FV = 8, FLAGS = 15 };

// The marks of a RAM word. A store to a marked word takes the machine's own access.
enum Mark : uint8_t {
  CODE = 1,       // some block was translated from it
  UNDAMAGED = 2,  // a framebuffer word outside the damage rectangle
};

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

// How the code of a page of RAM words has been changing.
struct Churn {
  bool translated = false;  // a block was translated here since the last counted change
  uint8_t changes = 0;      // counted changes since the page was last left to the reference engine
  uint32_t interpret = 0;   // instructions here left to the reference engine; 0: translated
};

// Helper slots, called from translated code through the runtime's table.
enum Helper : int {
  H_LOAD_WORD,
  H_LOAD_BYTE,
  H_STORE_WORD,
  H_STORE_BYTE,
  H_DIV,  // the long divisions, signed and unsigned
  H_DIV_U,
  H_FP_ADD_U,  // the conversion forms of the addition
  H_FP_ADD_V,
  H_FP_ADD_UV,
  H_FP_ADD_NUMBERS,
  H_FP_MUL,
  H_FP_DIV,
  HELPERS
};

}  // namespace risc_jit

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
  size_t limit = risc_jit::DEFAULT_CACHE_BYTES;
  size_t used = risc_jit::RUNTIME_BYTES;
  uint32_t generation = 0;    // counts the times the cache was emptied
  uint64_t translations = 0;  // blocks translated since the cache was made
  bool lzcnt = false;         // the host counts leading zeros in one quick instruction

  uint32_t mem_words = 0;
  uint32_t *ram_entry = nullptr;  // per RAM word: entry offset of the block starting there, 0 if none
  uint8_t *covered = nullptr;     // per RAM word: its Marks
  Damage marked{};                // the damage rectangle that the UNDAMAGED marks leave out
  std::array<uint32_t, ROM_WORDS> rom_entry{};
  std::vector<std::vector<uint32_t>> page_blocks;  // per page of RAM words: the blocks that touch it
  std::vector<risc_jit::Churn> churn;              // per page of RAM words
  std::vector<risc_jit::Block> blocks;
  std::unordered_map<uint32_t, uint32_t> live_block;  // by first word
  bool dropped = false;                               // set when a store dropped a translation

  risc_jit::EnterFn enter = nullptr;
  const uint8_t *exit_common = nullptr;
  const uint8_t *lookup = nullptr;
  const void *const *helpers = nullptr;

  ~RISC_Jit() {
    if (code != nullptr) munmap(code, cap + risc_jit::LINKS * sizeof(uint64_t));
    free(ram_entry);
    free(covered);
  }
};

namespace risc_jit {

// Makes the code memory from start over bytes readable with prot, widened to whole pages.
bool protect(uint8_t *start, size_t bytes, int prot);

// The entry, the common exit and the register-jump lookup, at the start of the code memory.
bool emit_runtime(RISC_Jit *jit, RISC *risc);

// A new cache for the machine, with its runtime emitted; null when there is no memory for one.
RISC_Jit *jit_new(RISC *risc);
// Where the entry offset of the block at pc is kept; null for a pc outside RAM and ROM.
uint32_t *entry_slot(RISC_Jit *jit, uint32_t pc);
// The block that starts at pc, translated now if there is none; none for a pc outside RAM and ROM.
Block *block_at(RISC_Jit *jit, RISC *risc, uint32_t pc, uint32_t *id_out);
// Brings the UNDAMAGED marks up to the machine's damage rectangle.
void track_damage(RISC_Jit *jit, const RISC *risc);

using namespace Xbyak::util;

// Registers held across translated code, all callee-saved in the host's calling convention;
// r14 and r15 join the caller-saved ones that hold guest registers.
inline const Xbyak::Reg64 &MACHINE = rbx;  // the RISC record
inline const Xbyak::Reg64 &RAM = rbp;      // guest RAM, byte addressed
inline const Xbyak::Reg64 &COVERED = r12;  // the marks of the RAM words
inline const Xbyak::Reg64 &LEFT = r13;     // instructions left in the run

inline Xbyak::Address reg(uint32_t r) { return dword[MACHINE + static_cast<int>(offsetof(RISC, R) + 4 * r)]; }
inline Xbyak::Address flag(Flag f) {
  size_t off = f == FZ   ? offsetof(RISC, Z)
               : f == FN ? offsetof(RISC, N)
               : f == FC ? offsetof(RISC, C)
                         : offsetof(RISC, V);
  return byte[MACHINE + static_cast<int>(off)];
}
inline Xbyak::Address pc_field() { return dword[MACHINE + static_cast<int>(offsetof(RISC, PC))]; }
inline Xbyak::Address h_field() { return dword[MACHINE + static_cast<int>(offsetof(RISC, H))]; }

}  // namespace risc_jit

#endif
