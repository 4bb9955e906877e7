// PS/2 scan code set 2 encoding of host key transitions.
#pragma once

#include <cstdint>

// Writes the bytes for one key going down (make) or up to out, which holds
// at least 8 bytes, and returns their number (0 for keys with no code).
int ps2_encode(int sdl_scancode, bool make, uint8_t *out);
