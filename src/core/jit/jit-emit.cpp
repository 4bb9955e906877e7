// The translation of a block: its entry and exits, the integer operations,
// loads and stores, jumps and branches.
#include "jit-translator.h"

#if RISC_JIT_X86_64

#include <bit>
#include <type_traits>

namespace risc_jit {

bool Translator::emit(const Trace &t) {
  const uint32_t n = static_cast<uint32_t>(t.pcs.size()), pc = t.pcs[0];
  const uint32_t *ir = t.words.data();
  n_ = n;
  std::vector<uint8_t> live_after(n);
  uint8_t live = FLAGS;
  for (uint32_t i = n; i-- > 0;) {
    live_after[i] = live;
    uint8_t reads = 0, writes = 0;
    if (t.followed[i]) {
      if (ir_v(ir[i])) writes = FZ | FN;  // the link
    } else {
      flag_use(ir[i], &reads, &writes);
    }
    live = static_cast<uint8_t>((live & ~writes) | reads);
  }

  short_exit_ = label();
  g_.sub(LEFT, n);
  g_.jb(*short_exit_, Xbyak::CodeGenerator::T_NEAR);
  // A block that ends in a branch back to its start, taken or not taken,
  // keeps the registers it reads first in host registers from one pass to the next.
  const uint32_t last = ir[n - 1], last_cond = ir_cond(last);
  const bool back_taken = ir_u(last) && last_cond != COND_NV && t.pcs[n - 1] + 1 + ir_disp(last) == pc;
  const bool back_untaken = last_cond != COND_ALWAYS && t.pcs[n - 1] + 1 == pc;
  pc0_ = pc;
  if (ir_p(last) && ir_q(last) && ir_u(last) && !ir_v(last) && !t.followed[n - 1] &&
      (back_taken || back_untaken)) {
    std::vector<uint32_t> written_only;
    const std::vector<uint32_t> first = read_first(t, &written_only);
    for (uint32_t r : first) {
      if (RegisterCache::in(cache_.state(), r) < 0 && !cache_.full()) cache_.read(r);
    }
    // Where all its registers fit, those it only writes are loaded too
    // (while two host registers stay free for scratch values) and the top
    // takes them all as changed: the loop keeps them in host registers
    // across the back edge, and every way out writes them back. Else they
    // go back to the record at the back edge, and are loaded again.
    kept_ = first.size() + written_only.size() <= 8;
    if (kept_) {
      for (uint32_t r : written_only) {
        if (RegisterCache::in(cache_.state(), r) < 0 && cache_.held() < 6) cache_.read(r);
      }
      cache_.mark_dirty();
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
    if (!ir_p(w)) {
      register_op(w, live_after[i]);
    } else if (!ir_q(w)) {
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

Xbyak::Label *Translator::label() {
  labels_.emplace_back(std::make_unique<Xbyak::Label>());
  return labels_.back().get();
}

// Z and N into the record, and the host's ZF and SF left as they say; false if the record has them already.
bool Translator::settle_zn() {
  if (zn_from_ < 0) return false;
  const Xbyak::Reg32 &r = cache_.read(static_cast<uint32_t>(zn_from_));
  g_.test(r, r);
  g_.setz(flag(FZ));
  g_.sets(flag(FN));
  zn_from_ = -1;
  return true;
}

// The same out of line, with the registers back in the record.
void Translator::settle_zn_from_record(Xbyak::CodeGenerator &g, int from) {
  if (from < 0) return;
  g.cmp(reg(static_cast<uint32_t>(from)), 0);
  g.setz(flag(FZ));
  g.sets(flag(FN));
}

// Out of line: leaves the block after the current instruction with the Exit
// in eax; the registers are already back in the record.
Xbyak::Label *Translator::exit_after() {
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
void Translator::chain(uint32_t target) {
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

void Translator::unlink_all() {
  for (const auto &[k, at] : links_) {
    jit_->unlinked[k] = reinterpret_cast<uint64_t>(at->getAddress());
    jit_->links[k] = jit_->unlinked[k];
  }
}

// The operations on b and c that x86 does in place: dst = b, then dst OP= c.
template <typename Fn>
void Translator::in_place(uint32_t ir, const Xbyak::Reg32 *&dst, Fn fn) {
  const uint32_t a = ir_a(ir), b = ir_b(ir), c = ir_c(ir);
  if (ir_q(ir)) {
    const Xbyak::Reg32 &rb = cache_.read(b);
    dst = &cache_.write(a);
    if (dst->getIdx() != rb.getIdx()) g_.mov(*dst, rb);
    fn(*dst, ir_imm_value(ir));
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

void Translator::register_op(uint32_t ir, uint8_t live) {
  const uint32_t a = ir_a(ir), b = ir_b(ir), op = ir_op(ir), c = ir_c(ir);
  const bool q = ir_q(ir), u = ir_u(ir), v = ir_v(ir);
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
          g_.mov(*dst, ir_imm_value(ir));
        } else {
          result(cache_.read(c));
        }
      } else if (q) {
        dst = &cache_.write(a);
        g_.mov(*dst, ir_imm_value(ir) << 16);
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
        host_flags_ = static_cast<int>(index_);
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
            g_.adc(eax, ir_imm_value(ir));
          } else {
            g_.adc(eax, cache_.read(c));
          }
        } else {
          if (q) {
            g_.sbb(eax, ir_imm_value(ir));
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
        g_.mov(ecx, ir_imm_value(ir));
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
    case DIV: {
      // The host divides a positive divisor in line, as risc_divide does;
      // any other goes to the long division, the registers kept around the call.
      const Xbyak::Reg32 &rb = cache_.read(b);
      const bool positive = q && static_cast<int32_t>(ir_imm_value(ir)) > 0;
      if (q) {
        g_.mov(ecx, ir_imm_value(ir));
      } else {
        g_.mov(ecx, cache_.read(c));
      }
      const State state = cache_.state();
      Xbyak::Label *slow = label(), *join = label();
      if (!q) {
        g_.test(ecx, ecx);
        g_.jle(*slow, Xbyak::CodeGenerator::T_NEAR);
      } else if (!positive) {
        g_.jmp(*slow, Xbyak::CodeGenerator::T_NEAR);
      }
      g_.mov(eax, rb);
      if (u) {
        g_.xor_(edx, edx);
        g_.div(ecx);
      } else {
        // Rounded toward minus infinity: a negative remainder moves up by the divisor.
        Xbyak::Label *rounded = label();
        g_.cdq();
        g_.idiv(ecx);
        g_.test(edx, edx);
        g_.jns(*rounded);
        g_.add(edx, ecx);
        g_.dec(eax);
        g_.L(*rounded);
      }
      g_.L(*join);
      g_.mov(h_field(), edx);
      cold_.push_back([this, u, state, x = rb, slow, join] {
        g_.L(*slow);
        pure_call(u ? H_DIV_U : H_DIV, state, x, ecx, 0);
        g_.mov(rdx, rax);
        g_.shr(rdx, 32);
        g_.jmp(*join, Xbyak::CodeGenerator::T_NEAR);
      });
      result(eax);
      break;
    }
    case FAD:
    case FSB:
    case FML:
    case FDV:
      dst = &floating_point(ir);
      break;
  }
  set_zn(a);
}

void Translator::memory_op(uint32_t ir) {
  const uint32_t a = ir_a(ir), b = ir_b(ir);
  const uint32_t off = ir_offset(ir);
  const bool store = ir_u(ir), byte_access = ir_v(ir);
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
    // Plain RAM or the framebuffer, in a word without marks: no block was
    // translated from it, and a framebuffer word lies inside the damage.
    const Xbyak::Reg32 &rb = cache_.read(b);
    const Xbyak::Reg32 &ra = cache_.read(a);
    const State state = cache_.state();
    g_.lea(ecx, ptr[rb.cvt64() + static_cast<int32_t>(off)]);
    g_.cmp(ecx, risc_->mem_size);
    g_.jae(*slow, Xbyak::CodeGenerator::T_NEAR);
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
    // I/O, a translated word or the framebuffer outside the damage: the machine's access.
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
void Translator::followed_jump(uint32_t ir) {
  if (!ir_v(ir)) return;
  g_.mov(cache_.write(15), pc_next_ * 4);
  set_zn(15);
}

// Jumps to taken when the branch condition (cond and invert bit) holds;
// with host_zn, the host's ZF and SF hold Z and N.
void Translator::condition(uint32_t cond, Xbyak::Label &taken, bool host_zn) {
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

void Translator::branch(uint32_t ir) {
  const uint32_t cond = ir_cond(ir);
  // Right after an addition or subtraction the host's flags are the guest's four.
  const bool fused = host_flags_ >= 0 && static_cast<uint32_t>(host_flags_) + 1 == index_ && zn_from_ >= 0;
  bool host_zn;
  if (fused) {
    g_.setz(flag(FZ));
    g_.sets(flag(FN));
    zn_from_ = -1;
    host_zn = true;
  } else {
    host_zn = settle_zn();
  }
  if (cond == COND_NV) {
    cache_.flush();
    chain(pc_next_);
    return;
  }
  const bool last = top_ != nullptr && index_ == n_ - 1 && !ir_v(ir);
  const uint32_t target = pc_next_ + ir_disp(ir);
  if (last && ir_u(ir) && target == pc0_ && cond != COND_NV) {
    // The jump back to the top of a block that loops on itself: registers
    // go back to the record only on the way out.
    const State at_branch = cache_.state();
    if (cond != COND_ALWAYS) {
      Xbyak::Label *back = label();
      jump_if(cond, *back, fused, host_zn);
      cache_.flush();
      chain(pc_next_);
      cache_.restore(at_branch);
      g_.L(*back);
    }
    loop_back();
    return;
  }
  if (last && cond != COND_ALWAYS && pc_next_ == pc0_) {
    // The same for a block that goes back to its top when the branch is not taken.
    const State at_branch = cache_.state();
    Xbyak::Label *out = label();
    if (cond != COND_NV) jump_if(cond, *out, fused, host_zn);
    loop_back();
    cache_.restore(at_branch);
    g_.L(*out);
    cache_.flush();
    jump_to(ir);
    return;
  }
  if (cond == COND_NV) {
    cache_.flush();
    chain(pc_next_);
    return;
  }
  cache_.flush();  // moves only: the host's flags stay
  Xbyak::Label *taken = label();
  if (cond != COND_ALWAYS) {
    jump_if(cond, *taken, fused, host_zn);
    chain(pc_next_);
  }
  g_.L(*taken);
  jump_to(ir);
}

// The taken way of a branch, with the registers in the record.
void Translator::jump_to(uint32_t ir) {
  if (ir_v(ir)) {
    // The link is a register write: Z and N follow the return address.
    const uint32_t link = pc_next_ * 4;
    g_.mov(reg(15), link);
    g_.mov(flag(FZ), link == 0 ? 1 : 0);
    g_.mov(flag(FN), link >> 31);
  }
  if (ir_u(ir)) {
    chain(pc_next_ + ir_disp(ir));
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
    g_.mov(eax, reg(ir_c(ir)));
    g_.shr(eax, 2);
    g_.lea(r8, g_.ptr[rip + static_cast<const void *>(&jit_->links[k])]);
    g_.cmp(eax, dword[r8]);
    g_.jne(static_cast<const void *>(jit_->lookup));
    g_.jmp(qword[r8 + 8]);
  }
}

// Jumps to taken when the branch condition holds: on the host's flags when
// they are the guest's (fused), else as condition() reads them.
void Translator::jump_if(uint32_t cond, Xbyak::Label &taken, bool fused, bool host_zn) {
  if (!fused) {
    condition(cond, taken, host_zn);
    return;
  }
  constexpr auto T = Xbyak::CodeGenerator::T_NEAR;
  const bool invert = cond & 8;
  switch (cond & 7) {
    case 0:
      invert ? g_.jns(taken, T) : g_.js(taken, T);
      break;
    case 1:
      invert ? g_.jnz(taken, T) : g_.jz(taken, T);
      break;
    case 2:
      invert ? g_.jnc(taken, T) : g_.jc(taken, T);
      break;
    case 3:
      invert ? g_.jno(taken, T) : g_.jo(taken, T);
      break;
    case 4:
      invert ? g_.ja(taken, T) : g_.jbe(taken, T);
      break;
    case 5:
      invert ? g_.jge(taken, T) : g_.jl(taken, T);
      break;
    case 6:
      invert ? g_.jg(taken, T) : g_.jle(taken, T);
      break;
  }
}

// The jump back to the top of a block that loops on itself, with the budget
// as on entry. Where every register of the top is still in its host
// register, those stay there (the top takes them as changed) and only the
// others go back to the record; else everything goes back and the registers
// of the top are loaded again.
void Translator::loop_back() {
  const State now = cache_.state();
  bool stable = true;
  for (int i = 0; i < 8; i++) stable &= top_state_[i].guest < 0 || now[i].guest == top_state_[i].guest;
  if (!stable || !kept_) {
    cache_.flush();
    g_.sub(LEFT, n_);
    g_.jb(*short_exit_, Xbyak::CodeGenerator::T_NEAR);
    for (int i = 0; i < 8; i++) {
      const int r = top_state_[i].guest;
      if (r >= 0 && now[i].guest != r) g_.mov(RegisterCache::host(i), reg(static_cast<uint32_t>(r)));
    }
    g_.jmp(*top_, Xbyak::CodeGenerator::T_NEAR);
    return;
  }
  for (int i = 0; i < 8; i++) {
    if (now[i].guest >= 0 && now[i].dirty && top_state_[i].guest < 0) {
      g_.mov(reg(static_cast<uint32_t>(now[i].guest)), RegisterCache::host(i));
    }
  }
  Xbyak::Label *out = label();
  g_.sub(LEFT, n_);
  g_.jae(*top_, Xbyak::CodeGenerator::T_NEAR);
  g_.L(*out);
  RegisterCache::spill(g_, now, -1);
  g_.jmp(*short_exit_, Xbyak::CodeGenerator::T_NEAR);
}

}  // namespace risc_jit

#endif
