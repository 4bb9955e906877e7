// The translator's runtime: the entry into translated code, the common exit,
// the register-jump lookup, and the slow paths that translated code calls.
#include "jit-internal.h"

#if RISC_JIT_X86_64

#include <sys/mman.h>
#include <unistd.h>

#include "risc-engine.h"
#include "risc-fp.h"

namespace risc_jit {

bool protect(uint8_t *start, size_t bytes, int prot) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t lo = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(start) + bytes + page - 1) & ~(page - 1);
  return mprotect(reinterpret_cast<void *>(lo), hi - lo, prot) == 0;
}

namespace {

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
  track_damage(risc->jit, risc);
  return after_access(risc);
}

uint32_t store_byte_slow(RISC *risc, uint32_t address, uint32_t value) {
  risc_store_byte(risc, address, static_cast<uint8_t>(value));
  track_damage(risc->jit, risc);
  return after_access(risc);
}

// The long division, for the divisors the host's divide can't take: the
// quotient in the low half, the remainder in the high half.
uint64_t divide_signed(uint32_t b_val, uint32_t c_val) {
  const struct idiv d = idiv(b_val, c_val, true);
  return d.quot | uint64_t{d.rem} << 32;
}

uint64_t divide_unsigned(uint32_t b_val, uint32_t c_val) {
  const struct idiv d = idiv(b_val, c_val, false);
  return d.quot | uint64_t{d.rem} << 32;
}

// The conversion forms of the addition, as helpers of two words.
uint32_t fp_add_u(uint32_t x, uint32_t y) { return fp_add(x, y, true, false); }
uint32_t fp_add_v(uint32_t x, uint32_t y) { return fp_add(x, y, false, true); }
uint32_t fp_add_uv(uint32_t x, uint32_t y) { return fp_add(x, y, true, true); }

}  // namespace

// The entry, the common exit and the register-jump lookup, at the start of the code memory.
bool emit_runtime(RISC_Jit *jit, RISC *risc) {
  Xbyak::CodeGenerator g(RUNTIME_BYTES, jit->code);
  // Helper addresses first, read by calls from translated code.
  const void *helpers[HELPERS] = {};
  helpers[H_LOAD_WORD] = reinterpret_cast<const void *>(&load_word_slow);
  helpers[H_LOAD_BYTE] = reinterpret_cast<const void *>(&load_byte_slow);
  helpers[H_STORE_WORD] = reinterpret_cast<const void *>(&store_word_slow);
  helpers[H_STORE_BYTE] = reinterpret_cast<const void *>(&store_byte_slow);
  helpers[H_DIV] = reinterpret_cast<const void *>(&divide_signed);
  helpers[H_DIV_U] = reinterpret_cast<const void *>(&divide_unsigned);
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

}  // namespace risc_jit

#endif
