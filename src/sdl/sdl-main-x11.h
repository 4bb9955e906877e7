// What SDL can't tell about an X11 window: whether a window manager runs; and
// X errors that must not end risc.
#pragma once

#include <SDL.h>

// True when the window is on an X display where no window manager says it
// runs (_NET_SUPPORTING_WM_CHECK on the root window): nothing then carries
// out a request for full screen, and the window must be moved and sized by
// hand. False on any other video driver, and in a build without Xlib.
bool x11_without_window_manager(SDL_Window *window);

// A window that asks for the clipboard and is gone before the answer reaches
// it makes the answer fail with BadWindow, which Xlib's own handler would end
// the process for (SDL hands errors on to it, and puts it back as it closes
// its connections at exit); from here on such an error is passed over and
// every other goes on to the handler that was set before. Call it before SDL
// starts its video. Nothing without Xlib.
void x11_pass_over_vanished_requestors();
