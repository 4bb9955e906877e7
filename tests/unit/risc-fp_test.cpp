// Floating-point unit and long division: exact results, conversions and a bit-by-bit
// reference for the fast normalisation of fp_add.
#include "risc-fp.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test-support.h"

namespace {

using support::hex;
using support::Rng;

// Reinterprets the word instead of converting the value, so comparisons are bit for bit and +0
// differs from -0.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// fp_add written out step by step, with signed mantissas and the shift-at-a-time loop.
uint32_t reference_fp_add(uint32_t x, uint32_t y, bool u, bool v) {
  // Signs come from bit 31 even in the integer form, where x0 below takes its own sign from bit
  // 23. The two meet again when the sum is formed.
  const bool xs = (x >> 31) != 0, ys = (y >> 31) != 0;
  uint32_t xe;
  int32_t x0;
  if (!u) {
    xe = (x >> 23) & 0xFF;
    // The fraction is shifted up by one to leave a guard bit at bit 0, which puts the hidden bit
    // at bit 24. The hidden bit is set even for exponent field 0, so zero words need the separate
    // tests near the end.
    int32_t mag = static_cast<int32_t>(((x & 0x7FFFFF) << 1) | 0x1000000);
    x0 = xs ? -mag : mag;
  } else {
    // 150 is 127 + 23, the exponent at which one unit of a 24-bit mantissa is worth 1, so the
    // integer can be used as a mantissa directly.
    xe = 150;
    int32_t i = static_cast<int32_t>(x & 0xFFFFFF);
    // Sign-extends from bit 23: 0xFFFFFF becomes -1. Doubling it afterwards leaves the same empty
    // guard bit as the float form has.
    if (i & 0x800000) i -= 0x1000000;
    x0 = i * 2;
  }
  const uint32_t ye = (y >> 23) & 0xFF;
  int32_t mag = static_cast<int32_t>((y & 0x7FFFFF) << 1);
  // Without its hidden bit the conversion scale 0x4B000000 has mantissa 0 and exponent 150. It
  // then adds nothing and merely sets the exponent that x is aligned to.
  if (!u && !v) mag |= 0x1000000;
  const int32_t y0 = ys ? -mag : mag;

  uint32_t e0;
  int32_t x3, y3;
  // The operand with the smaller exponent is shifted down to the larger one. The shift is
  // arithmetic, so negative mantissas round towards minus infinity.
  if (xe < ye) {
    uint32_t d = ye - xe;
    // A shift of 32 or more is undefined in C++. 31 already leaves just 0 or -1, which is what any
    // longer shift would give.
    x3 = x0 >> (d >= 32 ? 31 : d);
    y3 = y0;
    e0 = ye;
  } else {
    uint32_t d = xe - ye;
    y3 = y0 >> (d >= 32 ? 31 : d);
    x3 = x0;
    e0 = xe;
  }
  // Forms a 27-bit two's complement sum: 25 bits of each mantissa, with bits 25 and 26 filled from
  // the operand's bit 31. This is why 0x00FFFFFF in the integer form counts as 2^24 - 1: x0 is -2,
  // but with bit 31 clear its low bits stand as 0x1FFFFFE.
  const uint32_t sum = ((static_cast<uint32_t>(x3) & 0x1FFFFFF) | (xs ? 0x6000000u : 0)) +
                       ((static_cast<uint32_t>(y3) & 0x1FFFFFF) | (ys ? 0x6000000u : 0));
  // Takes the magnitude and adds 1 at the guard bit in one step, since 1 - sum is -sum + 1. Halves
  // are therefore rounded away from zero, and this happens before normalisation.
  const uint32_t s = (sum & 0x4000000) ? (1 - sum) & 0x7FFFFFF : (sum + 1) & 0x7FFFFFF;
  uint32_t t3 = s >> 1;
  uint32_t e1;
  // A set bit among bits 2 to 25 of s guarantees that t3 has a bit to bring up to bit 24, so the
  // loop ends after at most 23 shifts. For 1 + 2, s is 0x1800001, t3 is 0xC00000, and one shift
  // takes e1 from 129 to 128.
  if (s & 0x3FFFFFC) {
    e1 = e0 + 1;
    while (!(t3 & 0x1000000)) {
      t3 <<= 1;
      e1 -= 1;
    }
  } else {
    // With so small a sum, t3's low bit goes straight to bit 24. For 0x3F800000 + 0xBF7FFFFF the
    // sum is 1, s is 2, t3 is 1 and e1 is 127 - 23 = 104, giving 0x34000000.
    t3 <<= 24;
    e1 = e0 - 23;
  }
  // The integer is read from the raw sum, before the rounding increment, so dropping the guard bit
  // floors it. For -2.5 the aligned mantissa is -5, and halving gives -3. Returning here also
  // skips the zero tests, which is why 0x80000000 converts to -1.
  if (v) {
    uint32_t r = (sum >> 1) & 0x3FFFFFF;
    return (r & 0x2000000) ? r | 0xFC000000 : r;
  }
  // A zero x yields y, except in the integer form, where y is the scale and the answer is 0.
  // Testing x first also makes two zeros of any sign give +0.
  if ((x & 0x7FFFFFFF) == 0) return (u || (y & 0x7FFFFFFF) == 0) ? 0 : y;
  if ((y & 0x7FFFFFFF) == 0) return x;
  if ((t3 & 0x1FFFFFF) == 0) return 0;
  // Bit 8 catches both ends: 256 after a carry out of exponent 255, and a negative exponent, which
  // has wrapped to a large unsigned number with that bit set.
  if (e1 & 0x100) return 0;
  // Moves the sum's sign from bit 26 to bit 31 and drops the hidden bit. After the test above e1
  // lies in 0 to 255, so it cannot spill into the sign.
  return ((sum & 0x4000000) << 5) | (e1 << 23) | ((t3 >> 1) & 0x7FFFFF);
}

// u marks x as an integer to be converted, v asks for an integer result. Operands and result are
// raw words.
struct AddCase {
  uint32_t x, y;
  bool u, v;
  uint32_t want;
  const char* note;
};

// The table records the unit's own rules, which differ from IEEE 754 in places. In the tie case
// 0x33800000 is aligned by 24 places to 1, the sum is 0x1000001, and the increment carries it up
// to 0x3F800001, where ties-to-even would keep 0x3F800000.
constexpr std::array add_cases = {
    AddCase{0x3F800000, 0x40000000, 0, 0, 0x40400000, "1 + 2 = 3"},
    AddCase{0x3FC00000, 0x3FC00000, 0, 0, 0x40400000, "carry into the next exponent"},
    AddCase{0x40400000, 0xBF800000, 0, 0, 0x40000000, "3 - 1"},
    AddCase{0x3F800000, 0xBF800000, 0, 0, 0x00000000, "exact cancellation"},
    AddCase{0x80000000, 0x3F800000, 0, 0, 0x3F800000, "x zero: y unchanged"},
    AddCase{0x3F800000, 0x80000000, 0, 0, 0x3F800000, "y zero: x unchanged"},
    AddCase{0x00000000, 0x80000000, 0, 0, 0x00000000, "both zero"},
    AddCase{0x3F800000, 0x33800000, 0, 0, 0x3F800001, "tie rounds up, not to even"},
    AddCase{0x3F800001, 0x3F800002, 0, 0, 0x40000001, "carry: rounded at the guard bit, then truncated"},
    AddCase{0x40000000, 0xBF800001, 0, 0, 0x3F800000, "rounded before normalisation"},
    AddCase{0x3F800000, 0xBF7FFFFF, 0, 0, 0x34000000, "cancellation to 2^-24 gives 2^-23"},
    AddCase{0x7F7FFFFF, 0x7F7FFFFF, 0, 0, 0x7FFFFFFF, "exponent field 255 without overflow"},
    AddCase{0x7F800000, 0x7F800000, 0, 0, 0x00000000, "e1 = 256 overflows to 0"},
    AddCase{0x00800000, 0x80800001, 0, 0, 0x00000000, "underflow to 0"},
    AddCase{0x00800000, 0x80C00000, 0, 0, 0x80000000, "e1 = 0 kept as exponent field 0"},
    AddCase{0x00000001, 0x00000001, 0, 0, 0x00800001, "exponent field 0 has the hidden bit"},
    AddCase{0x00000005, 0x4B000000, 1, 0, 0x40A00000, "integer 5"},
    AddCase{0xFFFFFFFF, 0x4B000000, 1, 0, 0xBF800000, "integer -1"},
    AddCase{0x00FFFFFF, 0x4B000000, 1, 0, 0x4B7FFFFF, "integer 2^24 - 1"},
    AddCase{0xFF000000, 0x4B000000, 1, 0, 0xCB800000, "integer -2^24"},
    AddCase{0x01000000, 0x4B000000, 1, 0, 0x00000000, "only bits 23..0 and 31 count"},
    AddCase{0x7FFFFFFF, 0x4B000000, 1, 0, 0x4B7FFFFF, "bits 30..24 ignored"},
    AddCase{0x80000000, 0x4B000000, 1, 0, 0x00000000, "bits 30..0 zero in the integer form"},
    AddCase{0x00000005, 0xCB000000, 1, 0, 0xCB7FFFFB, "negated scale subtracts 2^24"},
    AddCase{0x40200000, 0x4B000000, 0, 1, 0x00000002, "2.5 to 2"},
    AddCase{0xC0200000, 0x4B000000, 0, 1, 0xFFFFFFFD, "-2.5 to -3"},
    AddCase{0xBF000000, 0x4B000000, 0, 1, 0xFFFFFFFF, "-0.5 to -1"},
    AddCase{0x00000000, 0x4B000000, 0, 1, 0x00000000, "0 to 0"},
    AddCase{0x80000000, 0x4B000000, 0, 1, 0xFFFFFFFF, "the word 0x80000000 to -1"},
    AddCase{0x4B7FFFFF, 0x4B000000, 0, 1, 0x00FFFFFF, "largest exact conversion"},
    AddCase{0x4B800000, 0x4B000000, 0, 1, 0x00800000, "exponent field above 150"},
};

// Holds both forms to absolute values. The comparison tests further down would miss an error that
// the two forms share.
TEST(FpAdd, ExactResults) {
  for (const AddCase& c : add_cases) {
    // The name travels with the function pointer so that a failure says which of the two forms
    // went wrong.
    for (auto [name, f] : {std::pair{"fp_add", &fp_add}, std::pair{"fp_add_reference", &fp_add_reference}}) {
      uint32_t got = f(c.x, c.y, c.u, c.v);
      EXPECT_EQ(got, c.want) << name << "(" << hex(c.x) << ", " << hex(c.y) << ", u=" << c.u << ", v=" << c.v
                             << ") expected " << hex(c.want) << " got " << hex(got) << " (" << c.note << ")";
    }
  }
}

// A random operand pair, biased towards close exponents and near-cancelling mantissas so that
// every normalisation shift count and the carry case occur.
void random_operands(Rng& rng, uint32_t& x, uint32_t& y) {
  x = rng.next();
  switch (rng.below(4)) {
    case 0:
      y = rng.next();
      break;
    case 1:  // same magnitude class, opposite sign, a few low bits apart
      // The shift of 8 to 31 leaves 24 down to 1 random low bits to flip. Fewer flipped bits mean
      // deeper cancellation and a longer normalisation shift; with 24 bits the lowest exponent bit
      // can change too.
      y = (x ^ 0x80000000) ^ (rng.next() >> (8 + rng.below(24)));
      break;
    case 2:  // exponents a little apart
      // Moves the exponent field by -2 to +2. The mask discards x's sign bit and wraps at the
      // ends, so field 0 can become 254.
      y = (rng.next() & 0x807FFFFF) | ((((x >> 23) + rng.below(5) - 2) & 0xFF) << 23);
      break;
    default: {  // special mantissas and zeros
      constexpr std::array<uint32_t, 6> mant = {0, 1, 0x7FFFFF, 0x400000, 0x7FFFFE, 0x000100};
      y = (rng.next() & 0xFF800000) | mant[rng.below(mant.size())];
      // Keeping just bit 31 makes a zero of either sign. The two draws are independent, so both
      // operands can be zero at once.
      if (rng.below(8) == 0) y &= 0x80000000;
      if (rng.below(8) == 0) x &= 0x80000000;
      break;
    }
  }
}

// Compares fp_add with the loop written out above, over random operands from a constant seed, and
// gives up after five mismatches to keep the output readable.
TEST(FpAdd, FastNormalisationMatchesLoop) {
  Rng rng{0x46414444};
  int failures = 0;
  for (int i = 0; i < 4000000 && failures < 5; i++) {
    uint32_t x, y;
    random_operands(rng, x, y);
    // The flags are drawn separately, so about one pair in sixteen has both set, a combination the
    // result table does not contain.
    bool u = rng.below(4) == 0, v = rng.below(4) == 0;
    uint32_t got = fp_add(x, y, u, v), want = reference_fp_add(x, y, u, v);
    if (got != want) {
      failures++;
      ADD_FAILURE() << "fp_add(" << hex(x) << ", " << hex(y) << ", u=" << u << ", v=" << v << ") expected "
                    << hex(want) << " got " << hex(got);
    }
  }
}

// Runs through all 2^25 integers the form accepts. Each fits a 24-bit significand, so the host's
// conversion is exact and can serve as the expected value. The upper end stops at 2^24 - 1 because
// 2^24 is 0x01000000, whose bits 23..0 and 31 are all clear.
TEST(FpAdd, IntegerToFloatIsExact) {
  const uint32_t scale = 0x4B000000;
  int failures = 0;
  for (int32_t i = -(1 << 24); i < (1 << 24) && failures < 5; i++) {
    uint32_t x = static_cast<uint32_t>(i);
    uint32_t got = fp_add(x, scale, true, false), want = bits(static_cast<float>(i));
    if (got != want) {
      failures++;
      ADD_FAILURE() << "integer " << i << " (" << hex(x) << ") expected " << hex(want) << " got " << hex(got);
    }
  }
}

// Checks v against a floor worked out in 64-bit integers, and for nonzero exponent fields against
// the host's std::floor as well.
TEST(FpAdd, FloatToIntegerFloors) {
  const uint32_t scale = 0x4B000000;
  Rng rng{0x464C4F4F};
  int failures = 0;
  for (int i = 0; i < 1000000 && failures < 5; i++) {
    // Half the draws fall in exponent fields 111 to 150, where the mantissa straddles the binary
    // point. Fields above 150 are left out because sh would go below zero.
    uint32_t e = rng.below(2) ? 150 - rng.below(40) : rng.below(151);
    uint32_t x = (rng.next() & 0x807FFFFF) | (e << 23);
    // floor((-1)^s * mag * 2^-sh) in integers, the magnitude rounded up for negatives
    int64_t mag = (x & 0x7FFFFF) | 0x800000;
    uint32_t sh = 150 - e;
    int64_t want;
    // The magnitude is below 2^24, so from 40 places on nothing of it remains but the floor of a
    // tiny value: 0 or -1. This also keeps the 64-bit shift in range, as sh can reach 150. For
    // -2.5 the other branch has mag 0xA00000 and sh 22, and rounds 2.5 up to 3 before negating.
    if (sh >= 40)
      want = (x >> 31) ? -1 : 0;
    else
      want = (x >> 31) ? -((mag + (int64_t{1} << sh) - 1) >> sh) : mag >> sh;
    uint32_t got = fp_add(x, scale, false, true);
    // Field 0 is kept from the host comparison because the unit gives it a hidden bit: 0x80000000
    // converts to -1, while the host sees -0 and floors it to 0.
    if (got != static_cast<uint32_t>(want) ||
        (e != 0 && got != static_cast<uint32_t>(static_cast<int32_t>(std::floor(std::bit_cast<float>(x)))))) {
      failures++;
      ADD_FAILURE() << "float " << hex(x) << " expected " << hex(static_cast<uint32_t>(want)) << " got "
                    << hex(got);
    }
  }
}

// Operand words built from the parts where the arithmetic has its edges: zero
// words of both signs, exponent fields 0, 1, 127, 150, 254 and 255, mantissas
// with one bit or all bits, and pairs whose exponents and mantissas nearly
// meet, beside fully random words.
struct Operands {
  // Held by value, so all draws of one Operands advance a single repeatable sequence.
  Rng rng;

  uint32_t part_word() {
    constexpr std::array<uint32_t, 12> exps = {0, 1, 2, 126, 127, 128, 149, 150, 151, 253, 254, 255};
    constexpr std::array<uint32_t, 8> mants = {0, 1, 2, 0x400000, 0x7FFFFF, 0x7FFFFE, 0x000100, 0x3FFFFF};
    // Exponent and mantissa are chosen independently, each from its edge list two times in three
    // and at random otherwise, so edges meet both other edges and ordinary values.
    uint32_t e = rng.below(3) == 0 ? rng.below(256) : exps[rng.below(exps.size())];
    uint32_t m = rng.below(3) == 0 ? rng.next() & 0x7FFFFF : mants[rng.below(mants.size())];
    return (rng.next() & 0x80000000) | (e << 23) | m;
  }

  // Builds y relative to x in some cases, since two independent words rarely have exponents close
  // enough to interact.
  void pair(uint32_t& x, uint32_t& y) {
    x = rng.below(2) == 0 ? rng.next() : part_word();
    switch (rng.below(6)) {
      case 0:
        y = rng.next();
        break;
      case 1:
        y = part_word();
        break;
      case 2:  // nearly cancelling: the other sign, a few low bits apart
        y = (x ^ 0x80000000) ^ (rng.next() >> (8 + rng.below(24)));
        break;
      case 3:  // exponents up to 40 apart, either way
        y = (rng.next() & 0x807FFFFF) | ((((x >> 23) + rng.below(81) - 40) & 0xFF) << 23);
        break;
      case 4:  // zeros of either sign, with or without mantissa bits
        y = rng.next() & (rng.below(2) ? 0x80000000 : 0x807FFFFF);
        break;
      default:  // the conversions' scale and its neighbours
        y = (0x4B000000 + rng.below(5) - 2) ^ (rng.next() & 0x80000000);
        break;
    }
    // Swapping puts the skewed operand on either side. That matters because division is not
    // symmetric and u treats x alone as an integer.
    if (rng.below(2)) std::swap(x, y);
  }
};

// The fast forms the processor calls against the plain step-by-step forms.
TEST(FpUnit, FastFormsMatchReference) {
  Operands ops{Rng{0x46415354}};
  int failures = 0;
  // uv packs the two flags, u in bit 1 and v in bit 0. Mismatches beyond the fifth are counted
  // without a message, and the run goes on to the end.
  auto check = [&](const char* op, uint32_t x, uint32_t y, int uv, uint32_t got, uint32_t want) {
    if (got != want && failures++ < 5)
      ADD_FAILURE() << op << "(" << hex(x) << ", " << hex(y) << ") u=" << (uv >> 1) << " v=" << (uv & 1)
                    << " expected " << hex(want) << " got " << hex(got);
  };
  for (int i = 0; i < 3000000; i++) {
    uint32_t x, y;
    ops.pair(x, y);
    for (int uv = 0; uv < 4; uv++) {
      bool u = uv >> 1, v = uv & 1;
      check("fp_add", x, y, uv, fp_add(x, y, u, v), fp_add_reference(x, y, u, v));
    }
    // fp_add_numbers takes no flags, so its reference is the addition with both of them false.
    check("fp_add_numbers", x, y, 0, fp_add_numbers(x, y), fp_add_reference(x, y, false, false));
    check("fp_mul", x, y, 0, fp_mul(x, y), fp_mul_reference(x, y));
    check("fp_div", x, y, 0, fp_div(x, y), fp_div_reference(x, y));
  }
}

// Every edge word against every other, in all four forms of the addition.
TEST(FpUnit, FastFormsMatchReferenceOnEdgeWords) {
  // The list comes to 2 * 22 * 9 = 396 float words plus 7 * 4 = 28 integer words, 424 in all. That
  // makes 179,776 ordered pairs, few enough to try exhaustively.
  std::vector<uint32_t> words;
  for (uint32_t s : {0u, 0x80000000u})
    for (uint32_t e : {0u,   1u,   2u,   22u,  23u,  24u,  25u,  26u,  103u, 126u, 127u,
                       128u, 149u, 150u, 151u, 152u, 175u, 176u, 229u, 253u, 254u, 255u})
      for (uint32_t m : {0u, 1u, 2u, 3u, 0x400000u, 0x400001u, 0x7FFFFFu, 0x7FFFFEu, 0x7FFFFDu})
        words.push_back(s | e << 23 | m);
  // With u, bits 23..0 are the integer: its own edges under both signs and junk in bits 30..24.
  for (uint32_t i : {0u, 1u, 0x7FFFFFu, 0x800000u, 0x800001u, 0xFFFFFFu, 0xFFFFFEu})
    for (uint32_t hi : {0u, 0x01000000u, 0x80000000u, 0xFF000000u}) words.push_back(hi | i);
  // One counter serves all three operations, so five messages is the limit for the whole test.
  int failures = 0;
  for (uint32_t x : words) {
    for (uint32_t y : words) {
      for (int uv = 0; uv < 4; uv++) {
        bool u = uv >> 1, v = uv & 1;
        uint32_t got = fp_add(x, y, u, v), want = fp_add_reference(x, y, u, v);
        if (got != want && failures++ < 5)
          ADD_FAILURE() << "fp_add(" << hex(x) << ", " << hex(y) << ", u=" << u << ", v=" << v
                        << ") expected " << hex(want) << " got " << hex(got);
      }
      uint32_t got = fp_mul(x, y), want = fp_mul_reference(x, y);
      if (got != want && failures++ < 5)
        ADD_FAILURE() << "fp_mul(" << hex(x) << ", " << hex(y) << ") expected " << hex(want) << " got "
                      << hex(got);
      // Reuses the multiplication's two variables; the comma joins two separate assignments.
      got = fp_div(x, y), want = fp_div_reference(x, y);
      if (got != want && failures++ < 5)
        ADD_FAILURE() << "fp_div(" << hex(x) << ", " << hex(y) << ") expected " << hex(want) << " got "
                      << hex(got);
    }
  }
}

// Shared by the multiplication and division tables. As in AddCase, the numbers are raw words.
struct BinCase {
  uint32_t x, y, want;
  const char* note;
};

// The e1 in the notes is the sum of the exponent fields less 127, plus 1 when the mantissa product
// reaches 2. For 0x7F400000 squared, 254 + 254 - 127 is 381, and 1.5 * 1.5 = 2.25 makes it 382;
// the fraction of 1.125 survives in 0x7F900000.
constexpr std::array mul_cases = {
    BinCase{0x3FC00000, 0x40000000, 0x40400000, "1.5 * 2 = 3"},
    BinCase{0xBFC00000, 0x40000000, 0xC0400000, "sign from the XOR"},
    BinCase{0x3F800000, 0xBF800000, 0xBF800000, "1 * -1"},
    BinCase{0x3F800001, 0x3F800001, 0x3F800002, "rounding below the fraction"},
    BinCase{0x3FFFFFFF, 0x3FFFFFFF, 0x407FFFFE, "product with bit 47 set"},
    BinCase{0x3FD2E6B4, 0x3F9B5F10, 0x3F800000, "rounding carry discarded: 1.0, not 2.0"},
    BinCase{0x00000000, 0x3F800000, 0x00000000, "zero operand"},
    BinCase{0x3F800000, 0x80000000, 0x00000000, "negative zero gives +0"},
    BinCase{0x00400000, 0x3F800000, 0x00000000, "exponent field 0 is zero whatever the mantissa"},
    BinCase{0x7F000000, 0x40000000, 0x7F800000, "e1 = 255 through the normal path"},
    BinCase{0x7F000000, 0x40800000, 0x7F800000, "e1 = 256 overflows"},
    BinCase{0x7F400000, 0x7F400000, 0x7F900000, "overflow keeps the mantissa"},
    BinCase{0xFF7FFFFF, 0x7F7FFFFF, 0xFFFFFFFE, "overflow with the sign set"},
    BinCase{0x7FFFFFFF, 0x7FFFFFFF, 0x00000000, "e1 = 384 gives 0"},
    BinCase{0x00800000, 0x00800000, 0x00000000, "underflow"},
    BinCase{0x20400000, 0x1F800000, 0x00400000, "e1 = 0 kept as exponent field 0"},
};

// Here e1 is the difference of the exponent fields plus 127, less 1 when the mantissa quotient is
// below 1. 0x7F000000 / 0x3E800000 gives 254 - 125 + 127 = 256, the first overflowing value.
constexpr std::array div_cases = {
    BinCase{0x40400000, 0x40000000, 0x3FC00000, "3 / 2 = 1.5"},
    BinCase{0x3F800000, 0x40400000, 0x3EAAAAAB, "1 / 3 rounded up"},
    BinCase{0xC0A00000, 0x40000000, 0xC0200000, "-5 / 2"},
    BinCase{0x40000000, 0x3FFFFFFF, 0x3F800001, "quotient just above 1"},
    BinCase{0x3F800000, 0x3FFFFFFF, 0x3F000001, "quotient just above 1/2"},
    BinCase{0x3F800000, 0x00000000, 0x7F800000, "division by zero"},
    BinCase{0xBF800000, 0x00000000, 0xFF800000, "division by zero, negative"},
    BinCase{0xBF800000, 0x80000000, 0x7F800000, "the sign of a zero divisor counts"},
    BinCase{0x3F800000, 0x00400000, 0x7F800000, "exponent field 0 divisor is zero"},
    BinCase{0x00000000, 0x00000000, 0x00000000, "zero dividend tested first"},
    BinCase{0x00000000, 0x3F800000, 0x00000000, "zero dividend"},
    BinCase{0x7F7FFFFF, 0x3F000000, 0x7FFFFFFF, "e1 = 255 through the normal path"},
    BinCase{0x7F000000, 0x3E800000, 0x7F800000, "e1 = 256 overflows"},
    BinCase{0x7F000000, 0x00C00000, 0x7FAAAAAA, "overflow without the rounding increment"},
    BinCase{0x00800000, 0x7F000000, 0x00000000, "underflow"},
};

// Both forms must meet the same table, as for the addition.
TEST(FpMul, ExactResults) {
  for (const BinCase& c : mul_cases) {
    for (auto [name, f] : {std::pair{"fp_mul", &fp_mul}, std::pair{"fp_mul_reference", &fp_mul_reference}}) {
      uint32_t got = f(c.x, c.y);
      EXPECT_EQ(got, c.want) << name << "(" << hex(c.x) << ", " << hex(c.y) << ") expected " << hex(c.want)
                             << " got " << hex(got) << " (" << c.note << ")";
    }
  }
}

// Includes the zero divisors, where the result is an infinity pattern signed by both operands,
// unless the dividend is zero as well.
TEST(FpDiv, ExactResults) {
  for (const BinCase& c : div_cases) {
    for (auto [name, f] : {std::pair{"fp_div", &fp_div}, std::pair{"fp_div_reference", &fp_div_reference}}) {
      uint32_t got = f(c.x, c.y);
      EXPECT_EQ(got, c.want) << name << "(" << hex(c.x) << ", " << hex(c.y) << ") expected " << hex(c.want)
                             << " got " << hex(got) << " (" << c.note << ")";
    }
  }
}

// Where the exact result is a small integer, the unit and the host's single precision agree.
TEST(FpUnit, SmallIntegersAgreeWithHostFloat) {
  Rng rng{0x484F5354};
  int failures = 0;
  // Compares words and not float values, so a zero of the wrong sign counts as a mismatch.
  auto check = [&](const char* op, uint32_t x, uint32_t y, uint32_t got, float want) {
    if (got != bits(want) && failures++ < 5)
      ADD_FAILURE() << op << "(" << hex(x) << ", " << hex(y) << ") expected " << hex(bits(want)) << " got "
                    << hex(got);
  };
  for (int i = 0; i < 300000; i++) {
    // Operands lie in -2048 to 2047, so products stay within 2^22 and sums within 2^12. All are
    // exact in single precision, and no rounding rule can make the two sides differ.
    int32_t a = static_cast<int32_t>(rng.below(4096)) - 2048;
    int32_t b = static_cast<int32_t>(rng.below(4096)) - 2048;
    // A quarter of the rounds take b from -4 to 4, which brings up zero and very small operands
    // far more often.
    if (i % 4 == 0) b = static_cast<int32_t>(rng.below(9)) - 4;
    float fa = static_cast<float>(a), fb = static_cast<float>(b);
    uint32_t x = bits(fa), y = bits(fb);
    check("fp_add", x, y, fp_add(x, y, false, false), fa + fb);
    // Flipping bit 31 of y turns the addition into a subtraction. With b = 0 it also feeds the
    // unit a negative zero.
    check("fp_add", x, y ^ 0x80000000, fp_add(x, y ^ 0x80000000, false, false), fa - fb);
    // The host makes 0 * -3 a negative zero where the unit gives +0. Skipping here also keeps b =
    // 0 out of the division below.
    if (a == 0 || b == 0) continue;  // the host's negative zeros
    check("fp_mul", x, y, fp_mul(x, y), fa * fb);
    // The dividend is the host's exact product a * b, so dividing by b must give a back without a
    // remainder.
    uint32_t p = bits(fa * fb);
    check("fp_div", p, y, fp_div(p, y), fa);
  }
}

// signed_div affects the dividend's interpretation; quot and rem are the raw result words.
struct DivCase {
  uint32_t x, y;
  bool signed_div;
  uint32_t quot, rem;
};

// -100 / 7 signed is floored: quotient -15 and remainder 5, as -15 * 7 + 5 = -100. Rows with
// divisor 0 or one above 0x80000000 record what the long division leaves behind, which is not the
// ordinary quotient.
constexpr std::array idiv_cases = {
    DivCase{100, 7, true, 14, 2},
    DivCase{0xFFFFFF9C, 7, true, 0xFFFFFFF1, 5},
    DivCase{0xFFFFFF9C, 7, false, 0x24924916, 2},
    DivCase{7, 0, true, 0xFFFFFFFF, 7},
    DivCase{0xFFFFFFF9, 0, true, 0, 0xFFFFFFF9},
    DivCase{0xFFFFFFF9, 0, false, 0xFFFFFFFE, 0xFFFFFFF9},
    DivCase{0, 0, true, 0xFFFFFFFF, 0},
    DivCase{0, 0, false, 0xFFFFFFFF, 0},
    DivCase{7, 0xFFFFFFFE, true, 0xFFFFFFFF, 5},
    DivCase{0xF0000000, 0x80000000, true, 0xFFFFFFFF, 0x70000000},
    DivCase{0x80000000, 0x80000000, true, 0xFFFFFFFF, 0},
    DivCase{0xF0000000, 0x80000000, false, 1, 0x70000000},
    DivCase{0x80000000, 0x80000000, false, 1, 0},
    DivCase{0xFFFFFFFF, 0xFFFFFFFF, false, 0xFFFFFFFC, 0xFFFFFFFB},
    DivCase{0x80000000, 1, true, 0x80000000, 0},
    DivCase{0x7FFFFFFF, 0x80000000, true, 0, 0x7FFFFFFF},
    DivCase{0xFFFFFFFF, 0x80000000, true, 0xFFFFFFFF, 0x7FFFFFFF},
};

TEST(Idiv, ExactResults) {
  for (const DivCase& c : idiv_cases) {
    // The struct keyword is needed because a function and a type are both called idiv, and the
    // plain name means the function.
    struct idiv got = idiv(c.x, c.y, c.signed_div);
    EXPECT_TRUE(got.quot == c.quot && got.rem == c.rem)
        << "idiv(" << hex(c.x) << ", " << hex(c.y) << ", " << (c.signed_div ? "signed" : "unsigned")
        << ") expected " << hex(c.quot) << " rem " << hex(c.rem) << " got " << hex(got.quot) << " rem "
        << hex(got.rem);
  }
}

// For divisors 1 to 0x80000000 the long division is ordinary division, floored when signed.
TEST(Idiv, OrdinaryDivisionForDivisorsUpTo2To31) {
  Rng rng{0x49444956};
  int failures = 0;
  for (int i = 0; i < 2000000 && failures < 5; i++) {
    // A quarter of the dividends are shifted down by 0 to 31 places, so small ones, including
    // those below the divisor, turn up too.
    uint32_t x = rng.next() >> (rng.below(4) == 0 ? rng.below(32) : 0);
    // The shift of at least 1 followed by the increment keeps y in 1 to 2^31, never zero.
    uint32_t y = (rng.next() >> (1 + rng.below(31))) + 1;
    if (i % 64 == 0) y = 0x80000000;
    bool signed_div = (i & 1) != 0;
    uint32_t quot, rem;
    if (signed_div) {
      // 64 bits hold both a negative dividend and a divisor of 2^31 taken as positive.
      int64_t n = static_cast<int32_t>(x), q = n / y, r = n % y;
      // C++ division truncates towards zero, so a negative remainder is moved up by one divisor.
      // -100 / 7 starts as -14 with remainder -2 and becomes -15 with remainder 5.
      if (r < 0) r += y, q -= 1;
      quot = static_cast<uint32_t>(q);
      rem = static_cast<uint32_t>(r);
    } else {
      quot = x / y;
      rem = x % y;
    }
    struct idiv got = idiv(x, y, signed_div);
    if (got.quot != quot || got.rem != rem) {
      failures++;
      ADD_FAILURE() << "idiv(" << hex(x) << ", " << hex(y) << ", " << (signed_div ? "signed" : "unsigned")
                    << ") expected " << hex(quot) << " rem " << hex(rem) << " got " << hex(got.quot)
                    << " rem " << hex(got.rem);
    }
  }
}

}  // namespace
