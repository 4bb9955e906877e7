// (placeholder: being written)
#include "asm.h"
