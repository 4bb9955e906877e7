// (placeholder: being written)
#include "sdl-clipboard.h"
