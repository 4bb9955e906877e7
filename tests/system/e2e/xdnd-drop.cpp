// xdnd-drop TITLE TYPE DATA: drops DATA of the given type ("text/uri-list"
// or "text/plain") on the top-level window of that title, as a file
// manager's drag and drop does: the XDND messages Enter, Position, Drop, the
// selection handed over on request, and the target's Finished. Exits 0 once
// the target has finished, 1 if it refused or did not answer in time, 2 on
// bad arguments.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/select.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "x-window.h"

namespace {

// The XDND version the window speaks, 0 when it takes no drops.
long xdnd_version(Display *d, Window w, Atom aware) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  long version = 0;
  // Asks for a single 32-bit item. Xlib hands format 32 data back as an array of long, even where
  // long has 64 bits, hence the cast below. A missing property or one of another shape leaves the
  // version at 0.
  if (XGetWindowProperty(d, w, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1 && format == 32) {
    version = *reinterpret_cast<long *>(data);
  }
  // The data is freed whether or not it had the right shape, since Xlib may allocate it in both
  // cases.
  if (data != nullptr) XFree(data);
  return version;
}

// Builds one XDND client message; in the messages sent here l0 is the source window. With an empty
// event mask the server delivers it to the client that created the target window. The flush
// matters because the caller goes on to wait for an answer.
void send(Display *d, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e = {};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}

// The next event within the time left, or false.
bool next_event(Display *d, XEvent *e, time_t deadline) {
  // XPending comes before select because events Xlib has already read into its queue no longer
  // make the socket readable. After select the loop tests again, so a timeout, a signal or a
  // partly received event just leads to another look at the clock.
  while (XPending(d) == 0) {
    long left = static_cast<long>(deadline - time(nullptr));
    if (left <= 0) return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    timeval tv = {left, 0};
    select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv);
  }
  XNextEvent(d, e);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: xdnd-drop TITLE TYPE DATA\n");
    return 2;
  }
  const char *title = argv[1];
  const std::string data = argv[3];
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    fprintf(stderr, "xdnd-drop: no display\n");
    return 2;
  }
  Atom aware = XInternAtom(d, "XdndAware", False);
  Atom enter = XInternAtom(d, "XdndEnter", False);
  Atom position = XInternAtom(d, "XdndPosition", False);
  Atom status = XInternAtom(d, "XdndStatus", False);
  Atom drop = XInternAtom(d, "XdndDrop", False);
  Atom finished = XInternAtom(d, "XdndFinished", False);
  Atom selection = XInternAtom(d, "XdndSelection", False);
  Atom copy = XInternAtom(d, "XdndActionCopy", False);
  // This atom serves twice: Enter offers it to the target, and a selection request must name it to
  // be given the data.
  Atom type = XInternAtom(d, argv[2], False);

  Window target = xtest::find_window(d, DefaultRootWindow(d), title);
  if (target == 0) {
    fprintf(stderr, "xdnd-drop: no window titled %s\n", title);
    return 1;
  }
  long version = xdnd_version(d, target, aware);
  // A window without a readable XdndAware property reports 0 and is turned away here too.
  if (version < 3) {
    fprintf(stderr, "xdnd-drop: the window takes no drops (XdndAware %ld)\n", version);
    return 1;
  }
  // Both sides speak the lower version: a window at 6 is addressed with 5, one at 4 with 4.
  if (version > 5) version = 5;
  // The window is never mapped. It gives the drag an identity: it owns the selection and is where
  // Status, Finished and selection requests are sent.
  Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Ownership comes before Enter, as a target may ask for the data as soon as it hears of the
  // drag.
  XSetSelectionOwner(d, selection, source, CurrentTime);

  // The middle of the target window, in root coordinates.
  XWindowAttributes attributes;
  XGetWindowAttributes(d, target, &attributes);
  int x = 0, y = 0;
  Window child;
  // For an 800x600 window whose corner is at 100,50 on the root, the middle 400,300 becomes
  // 500,350. The child window is required by the call and not used.
  XTranslateCoordinates(d, target, DefaultRootWindow(d), attributes.width / 2, attributes.height / 2, &x, &y,
                        &child);

  // The version sits in the top byte, so 5 is sent as 0x05000000. The clear lowest bit says the
  // types all fit in the three slots that follow, of which one is filled.
  send(d, target, enter, static_cast<long>(source), version << 24, static_cast<long>(type), None, None);
  // The point is packed with x in the high half: 500,350 becomes 0x01F4015E. The target's Status
  // answers this message and sets off the drop below.
  send(d, target, position, static_cast<long>(source), 0, static_cast<long>(x) << 16 | y, CurrentTime,
       static_cast<long>(copy));

  // One limit of about ten seconds covers the whole exchange; it is not renewed by each event.
  const time_t deadline = time(nullptr) + 10;
  bool dropped = false;
  for (XEvent e; next_event(d, &e, deadline);) {
    // Only the first Status leads to a Drop. A target may send more, and those fall through all
    // the branches unanswered.
    if (e.type == ClientMessage && e.xclient.message_type == status && !dropped) {
      // The lowest bit of l1 is the target's word on whether it would take the drop here.
      if ((e.xclient.data.l[1] & 1) == 0) {
        fprintf(stderr, "xdnd-drop: the window does not accept %s\n", argv[2]);
        return 1;
      }
      send(d, target, drop, static_cast<long>(source), 0, CurrentTime, 0, 0);
      dropped = true;
    } else if (e.type == SelectionRequest) {
      // Requests are served before or after the Drop, because a target may look at the data while
      // the drag is still over it.
      const XSelectionRequestEvent &r = e.xselectionrequest;
      XEvent reply = {};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor it was refused, and stands unless the type matches. A request for
      // TARGETS, for instance, gets this answer rather than silence, which would leave the
      // requestor waiting.
      reply.xselection.property = None;
      if (r.target == type) {
        // Format 8 makes the length a count of bytes; no terminating zero is sent.
        XChangeProperty(d, r.requestor, r.property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
      // Closing the connection destroys the source window and gives up the selection, so it waits
      // for the target's Finished.
      XCloseDisplay(d);
      return 0;
    }
  }
  fprintf(stderr, "xdnd-drop: no answer from the window\n");
  return 1;
}
