/*
 * Looks for a window manager over SDL's own X connection, and filters one kind of X error; without
 * RISC_WITH_X11 it answers false and changes nothing.
 */
#include "sdl-main-x11.h"

#ifdef RISC_WITH_X11
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#endif

bool x11_without_window_manager(SDL_Window *window) {
#ifdef RISC_WITH_X11
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display *display = info.info.x11.display;
  // True creates no atom: None means no client has named it, so no window manager has.
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return true;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data);
  if (data != nullptr) XFree(data);
  // A missing property still returns Success, with a count of 0.
  return status != Success || count == 0;
#else
  (void)window;
  return false;
#endif
}

#ifdef RISC_WITH_X11
static XErrorHandler next_x_error_handler = nullptr;

static int on_x_error(Display *display, XErrorEvent *error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return next_x_error_handler != nullptr ? next_x_error_handler(display, error) : 0;
}
#endif

void x11_pass_over_vanished_requestors() {
#ifdef RISC_WITH_X11
  XErrorHandler previous = XSetErrorHandler(on_x_error);
  // On a second call previous is on_x_error itself; storing it would make the handler call itself
  // without end.
  if (previous != on_x_error) next_x_error_handler = previous;
#endif
}
