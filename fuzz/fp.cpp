// The floating-point unit's fast forms against its plain forms, on operand
// pairs from the input: every pair in all four forms of the addition, the
// multiplication and the division.
#include "fuzz-input.h"
#include "risc-fp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  while (in.left() >= 8) {
    const uint32_t x = in.u32(), y = in.u32();
    for (int uv = 0; uv < 4; uv++) {
      const bool u = uv & 2, v = uv & 1;
      fuzz_check(fp_add(x, y, u, v) == fp_add_reference(x, y, u, v), "fp_add equals its reference");
    }
    fuzz_check(fp_add_numbers(x, y) == fp_add_reference(x, y, false, false),
               "fp_add_numbers equals its reference");
    fuzz_check(fp_mul(x, y) == fp_mul_reference(x, y), "fp_mul equals its reference");
    fuzz_check(fp_div(x, y) == fp_div_reference(x, y), "fp_div equals its reference");
  }
  return 0;
}
