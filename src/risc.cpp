// Machine state, memory, processor and I/O dispatch.
// (placeholder: being written)
#include "risc.h"
