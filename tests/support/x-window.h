// The test X clients' search for a top-level window by its title.
#pragma once

#include <X11/Xlib.h>

#include <cstring>

namespace xtest {

// The first window under w (w itself included) whose name is title, or 0.
inline Window find_window(Display *d, Window w, const char *title) {
  char *name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && found == 0; i++) found = find_window(d, children[i], title);
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace xtest
