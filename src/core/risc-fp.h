// The machine's floating-point unit and its long division.
//
// The number format is sign bit 31, exponent bits 30..23 (bias 127) and 23
// mantissa bits under a hidden 1. The arithmetic is bit-exact to the
// hardware: no infinities, NaNs or denormals, ties round away from zero.
#pragma once

#include <cstdint>

// u and v select the integer conversions: u reads x as a 24-bit integer,
// v delivers the sum as an integer.
uint32_t fp_add(uint32_t x, uint32_t y, bool u, bool v);
uint32_t fp_add_numbers(uint32_t x, uint32_t y);  // fp_add(x, y, false, false), for callers that know u and v
uint32_t fp_mul(uint32_t x, uint32_t y);
uint32_t fp_div(uint32_t x, uint32_t y);

// The same results, computed step by step as the hardware does; the fast
// forms above are checked against these.
uint32_t fp_add_reference(uint32_t x, uint32_t y, bool u, bool v);
uint32_t fp_mul_reference(uint32_t x, uint32_t y);
uint32_t fp_div_reference(uint32_t x, uint32_t y);

struct idiv {
  uint32_t quot;
  uint32_t rem;
};

// Restoring 32-step division, as the hardware does it for divisors that are
// zero or have bit 31 set.
struct idiv idiv(uint32_t x, uint32_t y, bool signed_div);
