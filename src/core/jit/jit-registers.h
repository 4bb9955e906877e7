#pragma once

#include "jit-internal.h"

#if RISC_JIT_X86_64

#include <algorithm>

namespace risc_jit {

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
  int held() const {
    return static_cast<int>(std::count_if(e_.begin(), e_.end(), [](const Entry &e) { return e.guest >= 0; }));
  }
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
  // Back to a state taken earlier in the same instruction, before a flush on a way out.
  void restore(const State &s) { e_ = s; }
  // Every register held counts as changed.
  void mark_dirty() {
    for (Entry &e : e_) e.dirty = e.guest >= 0;
  }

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

}  // namespace risc_jit

#endif
