// Floating-point unit and long division.
#include "risc-fp.h"

#include <bit>
#include <utility>

namespace {

// Arithmetic right shift of a two's-complement word, for shifts 0 to 31.
constexpr uint32_t asr(uint32_t a, uint32_t s) {
  uint32_t fill = 0u - (a >> 31);
  return ((a ^ fill) >> s) ^ fill;
}

// Sign extension of the low bits of a word, given the value of its top bit.
constexpr uint32_t sext(uint32_t a, uint32_t top) { return (a ^ top) - top; }

// All ones when bit 31 of a is set, else zero.
constexpr uint32_t sign_mask(uint32_t a) { return static_cast<uint32_t>(static_cast<int32_t>(a) >> 31); }

// The rounded and normalised magnitude of a 27-bit sum and the exponent e0,
// packed with the sum's sign; the caller has already dealt with zero operands.
inline uint32_t round_and_pack(uint32_t sum, uint32_t e0) {
  const uint32_t neg = 0u - ((sum >> 26) & 1);
  // (|sum| + 1) / 2 in 27-bit two's complement: the guard bit rounds halves away from zero.
  // Only the sum -2^26 or 2^26 - 1 reaches bit 25 here, and like 0 it gives 0.
  const uint32_t t3 = ((((sum ^ neg) - neg) + 1) & 0x7FFFFFF) >> 1;
  if ((t3 & 0x1FFFFFF) == 0) return 0;
  const int lz = std::countl_zero(t3);
  const uint32_t e1 = e0 + 8 - static_cast<uint32_t>(lz);
  if (e1 > 255) return 0;
  // The mantissa with its hidden bit at bit 23 adds that bit into the exponent, hence e1 - 1.
  return (neg & 0x80000000) | (((e1 - 1) << 23) + ((t3 << lz) >> 8));
}

// fp_add with u = v = 0: both operands are numbers with their hidden bits.
inline uint32_t add_numbers(uint32_t x, uint32_t y) {
  uint32_t ax = x << 1, ay = y << 1;  // exponent and mantissa without the sign
  if (ax < ay) {
    std::swap(x, y);
    std::swap(ax, ay);
  }
  // A zero operand leaves the other one unchanged, and two zeros give +0.
  if (ay == 0) return ax != 0 ? x : 0;
  const uint32_t xe = ax >> 24, d = xe - (ay >> 24);
  const uint32_t xs = sign_mask(x), ys = sign_mask(y);
  // Signed mantissas with the hidden bit at bit 24 and a guard bit at bit 0.
  const int32_t x0 = static_cast<int32_t>(((((x << 8) | 0x80000000) >> 7) ^ xs) - xs);
  const int32_t y0 = static_cast<int32_t>(((((y << 8) | 0x80000000) >> 7) ^ ys) - ys);
  // Both lie within 2^25, so the sum is exact and its sign is the 27-bit sum's bit 26.
  const int32_t sum = x0 + (y0 >> (d < 31 ? d : 31));
  if (sum == 0) return 0;
  const uint32_t neg = sign_mask(static_cast<uint32_t>(sum));
  const uint32_t t3 = (((static_cast<uint32_t>(sum) ^ neg) - neg) + 1) >> 1;
  const int lz = std::countl_zero(t3);
  const uint32_t e1 = xe + 8 - static_cast<uint32_t>(lz);
  if (e1 > 255) return 0;
  return (neg & 0x80000000) | (((e1 - 1) << 23) + ((t3 << lz) >> 8));
}

// The 27-bit sum of the conversion forms (u or v set), where y has no hidden
// bit and, with u, x is a 24-bit integer whose sign is still taken from bit 31.
inline uint32_t conversion_sum(uint32_t x, uint32_t y, bool u, uint32_t *e0) {
  const uint32_t xs = sign_mask(x), ys = sign_mask(y);
  uint32_t xe, x0;
  if (u) {
    xe = 150;
    x0 = sext(x & 0xFFFFFF, 0x800000) << 1;
  } else {
    xe = (x >> 23) & 0xFF;
    x0 = ((((x << 8) | 0x80000000) >> 7) ^ xs) - xs;
  }
  const uint32_t ye = (y >> 23) & 0xFF;
  const uint32_t y0 = (((y & 0x7FFFFF) << 1) ^ ys) - ys;
  uint32_t x3 = x0, y3 = y0;
  if (xe < ye) {
    const uint32_t d = ye - xe;
    x3 = asr(x0, d < 31 ? d : 31);
    *e0 = ye;
  } else {
    const uint32_t d = xe - ye;
    y3 = asr(y0, d < 31 ? d : 31);
    *e0 = xe;
  }
  return ((x3 & 0x1FFFFFF) | (xs & 0x6000000)) + ((y3 & 0x1FFFFFF) | (ys & 0x6000000));
}

}  // namespace

uint32_t fp_add_numbers(uint32_t x, uint32_t y) { return add_numbers(x, y); }

uint32_t fp_add(uint32_t x, uint32_t y, bool u, bool v) {
  if (!u && !v) [[likely]]
    return add_numbers(x, y);
  uint32_t e0;
  const uint32_t sum = conversion_sum(x, y, u, &e0);
  if (v) return sext((sum >> 1) & 0x3FFFFFF, 0x2000000);
  if ((x & 0x7FFFFFFF) == 0) return 0;
  if ((y & 0x7FFFFFFF) == 0) return x;
  return round_and_pack(sum, e0);
}

uint32_t fp_mul(uint32_t x, uint32_t y) {
  const uint32_t xe = (x >> 23) & 0xFF;
  const uint32_t ye = (y >> 23) & 0xFF;
  if (xe == 0 || ye == 0) return 0;
  const uint32_t sign = (x ^ y) & 0x80000000;
  const uint64_t m = static_cast<uint64_t>((x & 0x7FFFFF) | 0x800000) * ((y & 0x7FFFFF) | 0x800000);
  // A product of 48 bits takes one more exponent and one more shift.
  const uint32_t top = static_cast<uint32_t>(m >> 47);
  const uint32_t e1 = xe + ye - 127 + top;
  const uint32_t z0 = (static_cast<uint32_t>(m >> (22 + top)) + 1) & 0xFFFFFF;
  if (e1 < 256) return sign | (e1 << 23) | (z0 >> 1);
  if (!(e1 & 0x80)) return sign | 0x7F800000 | (z0 >> 1);
  return 0;
}

uint32_t fp_div(uint32_t x, uint32_t y) {
  const uint32_t sign = (x ^ y) & 0x80000000;
  const uint32_t xe = (x >> 23) & 0xFF;
  const uint32_t ye = (y >> 23) & 0xFF;
  if (xe == 0) return 0;
  if (ye == 0) return sign | 0x7F800000;
  const uint64_t xm = (x & 0x7FFFFF) | 0x800000;
  const uint32_t ym = (y & 0x7FFFFF) | 0x800000;
  const uint32_t q1 = static_cast<uint32_t>((xm << 25) / ym);
  // A quotient of 26 bits takes one more exponent and one more shift.
  const uint32_t top = q1 >> 25;
  const uint32_t e1 = xe - ye + 126 + top;
  const uint32_t q2 = (q1 >> top) & 0xFFFFFF;
  if (e1 < 256) return sign | (e1 << 23) | ((q2 + 1) >> 1);
  if (!(e1 & 0x80)) return sign | 0x7F800000 | (q2 >> 1);
  return 0;
}

// The plain forms: each step as the hardware takes it.

uint32_t fp_add_reference(uint32_t x, uint32_t y, bool u, bool v) {
  const bool xs = (x & 0x80000000) != 0;
  const bool ys = (y & 0x80000000) != 0;

  uint32_t xe, x0;
  if (!u) {
    xe = (x >> 23) & 0xFF;
    x0 = ((x & 0x7FFFFF) << 1) | 0x1000000;
    if (xs) x0 = 0u - x0;
  } else {
    xe = 150;
    x0 = sext(x & 0xFFFFFF, 0x800000) << 1;
  }

  const uint32_t ye = (y >> 23) & 0xFF;
  uint32_t y0 = (y & 0x7FFFFF) << 1;
  if (!u && !v) y0 |= 0x1000000;
  if (ys) y0 = 0u - y0;

  uint32_t e0, x3, y3;
  if (xe < ye) {
    uint32_t d = ye - xe;
    x3 = asr(x0, d < 31 ? d : 31);
    y3 = y0;
    e0 = ye;
  } else {
    uint32_t d = xe - ye;
    y3 = asr(y0, d < 31 ? d : 31);
    x3 = x0;
    e0 = xe;
  }

  // Signs come from bit 31 of the words, so in the integer form bits 31 and 23..0 make 25 bits.
  const uint32_t sum = ((x3 & 0x1FFFFFF) | (xs ? 0x6000000 : 0)) + ((y3 & 0x1FFFFFF) | (ys ? 0x6000000 : 0));

  if (v) return sext((sum >> 1) & 0x3FFFFFF, 0x2000000);

  // Rounding at the guard bit, before normalisation: the same for both signs.
  const uint32_t s = ((sum & 0x4000000) ? 1 - sum : sum + 1) & 0x7FFFFFF;
  uint32_t t3 = s >> 1;
  uint32_t e1;
  if (s & 0x3FFFFFC) {
    // Some bit in 1..24 of t3 is set here, so this is the shift count of a bit-by-bit loop.
    uint32_t n = static_cast<uint32_t>(std::countl_zero(t3 & 0x1FFFFFF)) - 7;
    t3 <<= n;
    e1 = e0 + 1 - n;
  } else {
    t3 <<= 24;
    e1 = e0 - 23;
  }

  if ((x & 0x7FFFFFFF) == 0) return (u || (y & 0x7FFFFFFF) == 0) ? 0 : y;
  if ((y & 0x7FFFFFFF) == 0) return x;
  if ((t3 & 0x1FFFFFF) == 0) return 0;
  // Overflow (256) and underflow (wrapped below 0) both show in bit 8.
  if (e1 & 0x100) return 0;
  return ((sum & 0x4000000) << 5) | (e1 << 23) | ((t3 >> 1) & 0x7FFFFF);
}

uint32_t fp_mul_reference(uint32_t x, uint32_t y) {
  const uint32_t sign = (x ^ y) & 0x80000000;
  const uint32_t xe = (x >> 23) & 0xFF;
  const uint32_t ye = (y >> 23) & 0xFF;
  if (xe == 0 || ye == 0) return 0;

  const uint64_t m = static_cast<uint64_t>((x & 0x7FFFFF) | 0x800000) * ((y & 0x7FFFFF) | 0x800000);
  uint32_t e1, z0;
  // The mask drops a carry out of the rounding without raising the exponent.
  if (m & (uint64_t{1} << 47)) {
    e1 = xe + ye - 126;
    z0 = (static_cast<uint32_t>(m >> 23) + 1) & 0xFFFFFF;
  } else {
    e1 = xe + ye - 127;
    z0 = (static_cast<uint32_t>(m >> 22) + 1) & 0xFFFFFF;
  }

  if (!(e1 & 0x100)) return sign | ((e1 & 0xFF) << 23) | (z0 >> 1);
  // Overflow keeps the mantissa; e1 = 384 and negative exponents have bit 7 set and give 0.
  if (!(e1 & 0x80)) return sign | 0x7F800000 | (z0 >> 1);
  return 0;
}

uint32_t fp_div_reference(uint32_t x, uint32_t y) {
  const uint32_t sign = (x ^ y) & 0x80000000;
  const uint32_t xe = (x >> 23) & 0xFF;
  const uint32_t ye = (y >> 23) & 0xFF;
  if (xe == 0) return 0;
  if (ye == 0) return sign | 0x7F800000;

  const uint64_t xm = (x & 0x7FFFFF) | 0x800000;
  const uint32_t ym = (y & 0x7FFFFF) | 0x800000;
  const uint32_t q1 = static_cast<uint32_t>((xm << 25) / ym);
  uint32_t e1, q2;
  if (q1 & 0x2000000) {
    e1 = xe - ye + 127;
    q2 = (q1 >> 1) & 0xFFFFFF;
  } else {
    e1 = xe - ye + 126;
    q2 = q1 & 0xFFFFFF;
  }

  if (!(e1 & 0x100)) return sign | ((e1 & 0xFF) << 23) | ((q2 + 1) >> 1);
  // The overflow value leaves out the rounding increment.
  if (!(e1 & 0x80)) return sign | 0x7F800000 | (q2 >> 1);
  return 0;
}

struct idiv idiv(uint32_t x, uint32_t y, bool signed_div) {
  const bool sign = signed_div && (x & 0x80000000);
  uint32_t rem = 0;
  uint32_t quot = sign ? 0u - x : x;
  for (int i = 0; i < 32; i++) {
    uint32_t w0 = (rem << 1) | (quot >> 31);
    uint32_t w1 = w0 - y;
    quot <<= 1;
    // A sign test, not a borrow: divisors 0 and above 0x80000000 give their own results.
    if (w1 & 0x80000000) {
      rem = w0;
    } else {
      rem = w1;
      quot |= 1;
    }
  }
  if (sign) {
    if (rem != 0) {
      quot = ~quot;
      rem = y - rem;
    } else {
      quot = 0u - quot;
    }
  }
  return {quot, rem};
}
