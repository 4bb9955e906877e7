// The host clipboard, through SDL.
#pragma once

#include "risc-io.h"

// (placeholder: the SDLClipboard class and its instance `sdl_clipboard` are being written)
