// Floating-point unit and long division.
// (placeholder: being written)
#include "risc-fp.h"
