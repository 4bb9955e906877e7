// close-window TITLE: asks the top-level window of that title to close, as a
// window manager's close button does (WM_DELETE_WINDOW). Exits 1 if there is none.
// close-window --find TITLE: prints the window's size as WIDTHxHEIGHT and leaves it open.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

#include "x-window.h"

int main(int argc, char **argv) {
  bool find_only = argc == 3 && strcmp(argv[1], "--find") == 0;
  if (argc != 2 && !find_only) {
    fprintf(stderr, "usage: close-window [--find] TITLE\n");
    return 2;
  }
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    fprintf(stderr, "close-window: no display\n");
    return 2;
  }
  Window w = xtest::find_window(d, DefaultRootWindow(d), argv[argc - 1]);
  if (w == 0) return 1;
  if (find_only) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) == 0) return 1;
    printf("%dx%d\n", a.width, a.height);
    XCloseDisplay(d);
    return 0;
  }
  XEvent e = {};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
