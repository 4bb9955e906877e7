// What SDL can't tell about an X11 window: whether a window manager runs.
#pragma once

#include <SDL.h>

// True when the window is on an X display where no window manager says it
// runs (_NET_SUPPORTING_WM_CHECK on the root window): nothing then carries
// out a request for full screen, and the window must be moved and sized by
// hand. False on any other video driver, and in a build without Xlib.
bool x11_without_window_manager(SDL_Window *window);
