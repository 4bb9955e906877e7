// (placeholder: being written)
#include "sdl-ps2.h"
