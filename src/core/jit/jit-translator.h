// The translation of one block into host code, emitted into the code memory
// at a given place: jit-emit.cpp has the block's frame and the integer,
// memory and branch instructions, jit-emit-fp.cpp the floating-point ones.
#pragma once

#include "jit-internal.h"

#if RISC_JIT_X86_64

#include <functional>
#include <memory>
#include <vector>

#include "jit-registers.h"
#include "jit-trace.h"

namespace risc_jit {

class Translator {
 public:
  Translator(RISC_Jit *jit, RISC *risc, uint8_t *at, size_t room)
      : jit_(jit), risc_(risc), g_(room, at), cache_(g_) {}

  // Emits the block of the instructions of t.
  bool emit(const Trace &t);
  size_t size() const { return g_.getSize(); }
  // Points the slots of the block's jumps at the exits behind them.
  void unlink_all();

 private:
  using State = RegisterCache::State;

  // The block's frame: labels, calls, lazy Z and N, exits and links.
  Xbyak::Label *label();
  void call(Helper h) { g_.call(g_.ptr[rip + static_cast<const void *>(&jit_->helpers[h])]); }
  void set_zn(uint32_t a) { zn_from_ = static_cast<int>(a); }
  bool settle_zn();
  static void settle_zn_from_record(Xbyak::CodeGenerator &g, int from);
  Xbyak::Label *exit_after();
  void chain(uint32_t target);

  // Integer operations.
  template <typename Fn>
  void in_place(uint32_t ir, const Xbyak::Reg32 *&dst, Fn fn);
  void register_op(uint32_t ir, uint8_t live);

  // Floating-point operations.
  const Xbyak::Reg32 &floating_point(uint32_t ir);
  void pure_call(Helper h, const State &state, const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, uint32_t flip);
  void sum(const Xbyak::Reg32 &p, const Xbyak::Reg32 &s, bool flip_p, bool flip_s, const Xbyak::Reg32 &t,
           const Xbyak::Reg32 &out, Xbyak::Label *swapped, Xbyak::Label &slow, Xbyak::Label &zero);
  void normalise(const Xbyak::Reg32 &t);
  void to_float(const Xbyak::Reg32 &x, Xbyak::Label &general);
  void to_integer(const Xbyak::Reg32 &x, Xbyak::Label &general);
  void sum_as_integer(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, bool flip, const Xbyak::Reg32 &t,
                      Xbyak::Label &slow);
  void sum_of_integer(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, bool flip, const Xbyak::Reg32 &t,
                      Xbyak::Label &slow, Xbyak::Label &zero, Xbyak::Label &join);
  void exponent_inside(const Xbyak::Reg32 &w, Xbyak::Label &slow);
  void product(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, const Xbyak::Reg32 &t, Xbyak::Label &slow);
  void quotient(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, const Xbyak::Reg32 &t, Xbyak::Label &slow);

  // Loads and stores, jumps and branches.
  void memory_op(uint32_t ir);
  void followed_jump(uint32_t ir);
  void condition(uint32_t cond, Xbyak::Label &taken, bool host_zn);
  void jump_if(uint32_t cond, Xbyak::Label &taken, bool fused, bool host_zn);
  void jump_to(uint32_t ir);
  void branch(uint32_t ir);
  void loop_back();

  RISC_Jit *jit_;
  RISC *risc_;
  Xbyak::CodeGenerator g_;
  RegisterCache cache_;
  uint32_t n_ = 0, index_ = 0, pc_next_ = 0, pc0_ = 0;
  int zn_from_ = -1;
  int host_flags_ = -1;  // the addition or subtraction that left the host's flags as the guest's
  Xbyak::Label *short_exit_ = nullptr,
               *top_ = nullptr;  // top_: where a block that loops on itself goes back to
  State top_state_{};
  bool kept_ = false;  // the registers of the top stay in host registers across the back edge
  std::vector<std::function<void()>> cold_;
  std::vector<std::unique_ptr<Xbyak::Label>> labels_;
  std::vector<std::pair<uint32_t, Xbyak::Label *>> links_;
  bool out_of_links_ = false;
};

}  // namespace risc_jit

#endif
