// The translation of the floating-point operations.
#include "jit-translator.h"

#if RISC_JIT_X86_64

namespace risc_jit {

namespace {
constexpr uint32_t CONVERSION = 0x4B000000;  // 2^23, whose sum with an integer or a float converts it
}  // namespace

// The floating-point operations, in line on the host registers of the
// cache; helpers take the rare cases (zero operands, exponents at the ends
// of their range, operands far apart) with the guest registers kept in the
// host registers around the call.
const Xbyak::Reg32 &Translator::floating_point(uint32_t ir) {
  const uint32_t a = ir_a(ir), b = ir_b(ir), op = ir_op(ir), c = ir_c(ir);
  const bool q = ir_q(ir), u = ir_u(ir), v = ir_v(ir);
  const bool addition = op == FAD || op == FSB;
  const Xbyak::Reg32 x = cache_.read(b);
  Xbyak::Reg32 y;
  if (q) {
    y = cache_.scratch();
    g_.mov(y, ir_imm_value(ir));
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
    product(x, y, t, *slow);
  } else if (op == FDV) {
    helper = H_FP_DIV;
    quotient(x, y, t, *slow);
  } else if (u || v) {
    helper = u ? H_FP_ADD_U : H_FP_ADD_V;
    // The conversions take the constant 2^23 in a register as y (no
    // immediate is that word); then the sum is plain integer work or an
    // exact host conversion, and any other y goes out of line.
    if (!q) {
      Xbyak::Label *general = label();
      g_.cmp(y, CONVERSION ^ flip);
      g_.jne(*general, Xbyak::CodeGenerator::T_NEAR);
      if (u) {
        to_float(x, *general);
      } else {
        to_integer(x, *general);
      }
      cold_.push_back([this, u, x, y, flip, t, general, slow, zero, join] {
        g_.L(*general);
        if (u) {
          sum_of_integer(x, y, flip != 0, t, *slow, *zero, *join);
        } else {
          sum_as_integer(x, y, flip != 0, t, *slow);
        }
        g_.jmp(*join, Xbyak::CodeGenerator::T_NEAR);
      });
    } else if (v) {
      sum_as_integer(x, y, flip != 0, t, *slow);
    } else {
      sum_of_integer(x, y, flip != 0, t, *slow, *zero, *join);
    }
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
void Translator::pure_call(Helper h, const State &state, const Xbyak::Reg32 &x, const Xbyak::Reg32 &y,
                           uint32_t flip) {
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
void Translator::sum(const Xbyak::Reg32 &p, const Xbyak::Reg32 &s, bool flip_p, bool flip_s,
                     const Xbyak::Reg32 &t, const Xbyak::Reg32 &out, Xbyak::Label *swapped,
                     Xbyak::Label &slow, Xbyak::Label &zero) {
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
void Translator::normalise(const Xbyak::Reg32 &t) {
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

// eax = fp_add(x, CONVERSION, true, false): the integer of x's low 24 bits
// less 2^24 where x's bit 31 is set (-2^24 to 2^24 - 1, each a float
// exactly, so the host's conversion is exact under any rounding); only x =
// 0x80000000 gives 0 instead, and goes to general.
void Translator::to_float(const Xbyak::Reg32 &x, Xbyak::Label &general) {
  g_.cmp(x, 0x80000000);
  g_.je(general, Xbyak::CodeGenerator::T_NEAR);
  g_.mov(eax, x);
  g_.and_(eax, 0xFFFFFF);
  g_.mov(edx, x);
  g_.sar(edx, 7);
  g_.and_(edx, 0xFF000000);
  g_.or_(eax, edx);
  g_.cvtsi2ss(xmm0, eax);
  g_.movd(eax, xmm0);
}

// eax = fp_add(x, CONVERSION, false, true): x's mantissa with its hidden
// bit and x's sign, shifted right arithmetically by 150 - e, which is the
// floor of x for exponents e from 119 to 150; the others go to general.
void Translator::to_integer(const Xbyak::Reg32 &x, Xbyak::Label &general) {
  g_.lea(ecx, ptr[x.cvt64() + x.cvt64()]);
  g_.shr(ecx, 24);
  g_.sub(ecx, 119);
  g_.cmp(ecx, 31);
  g_.ja(general, Xbyak::CodeGenerator::T_NEAR);
  g_.xor_(ecx, 31);  // 150 - e
  g_.mov(eax, x);
  g_.shl(eax, 8);
  g_.bts(eax, 31);
  g_.shr(eax, 8);
  g_.mov(edx, x);
  g_.sar(edx, 31);
  g_.xor_(eax, edx);
  g_.sub(eax, edx);
  g_.sar(eax, cl);
}

// eax = fp_add(x, y', false, true), y' being y with its sign inverted by
// flip: the sum as an integer. Exponents more than 31 apart go to slow.
void Translator::sum_as_integer(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, bool flip,
                                const Xbyak::Reg32 &t, Xbyak::Label &slow) {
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
void Translator::sum_of_integer(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, bool flip,
                                const Xbyak::Reg32 &t, Xbyak::Label &slow, Xbyak::Label &zero,
                                Xbyak::Label &join) {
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

// Jumps to slow unless the exponent field of w lies within 64..190. With
// both operands' there, the exponent of a product or a quotient stays within
// 1..254, so that the signs and exponents can be summed as the words' top
// nine bits: the sign of the result lands in bit 8 by itself.
void Translator::exponent_inside(const Xbyak::Reg32 &w, Xbyak::Label &slow) {
  g_.lea(ecx, ptr[w.cvt64() + w.cvt64() - (64 << 24)]);
  g_.cmp(ecx, 127 << 24);
  g_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
}

// eax = fp_mul(x, y); zeros and exponents near the ends go to slow.
void Translator::product(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, const Xbyak::Reg32 &t,
                         Xbyak::Label &slow) {
  exponent_inside(x, slow);
  exponent_inside(y, slow);
  // The sum of the signs and exponents, less the bias of the exponent the
  // normalisation below adds to it.
  const int bias = jit_->lzcnt ? 126 : 127 + 38;
  g_.mov(t, x);
  g_.shr(t, 23);
  g_.mov(edx, y);
  g_.shr(edx, 23);
  g_.lea(t, ptr[t.cvt64() + rdx - bias]);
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
    // The top bit to bit 63, the rounding's 1 at bit 39, and the 23 bits
    // of the mantissa from bit 40; a carry out of bit 63 is dropped, as the
    // rounding drops it.
    g_.lzcnt(rcx, rax);  // 0 for a product of 48 bits, else 1
    g_.mov(rdx, uint64_t{1} << 39);
    g_.shl(rax, cl);
    g_.add(rax, rdx);
    g_.shr(rax, 40);
    g_.sub(t, ecx);
  } else {
    g_.bsr(rcx, rax);
    g_.sub(ecx, 24);  // 38, or 39 for a product of 48 bits
    g_.shr(rax, cl);
    g_.add(t, ecx);
    g_.inc(eax);
    g_.shr(eax, 1);
  }
  g_.and_(eax, 0x7FFFFF);  // a carry out of the rounding is dropped
  g_.shl(t, 23);
  g_.add(eax, t);
}

// eax = fp_div(x, y); zeros and exponents near the ends go to slow.
void Translator::quotient(const Xbyak::Reg32 &x, const Xbyak::Reg32 &y, const Xbyak::Reg32 &t,
                          Xbyak::Label &slow) {
  exponent_inside(x, slow);
  exponent_inside(y, slow);
  g_.mov(t, x);
  g_.shr(t, 23);
  g_.mov(ecx, y);
  g_.shr(ecx, 23);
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
  g_.inc(eax);
  g_.shr(eax, 1);
  g_.shl(t, 23);
  g_.or_(eax, t);  // a carry out of the rounding lands on the exponent's low bit
}

}  // namespace risc_jit

#endif
