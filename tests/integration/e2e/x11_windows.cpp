/*
 * Finds, focuses and closes top-level windows on the shared test display through one Xlib
 * connection that the object opens in its constructor and closes in its destructor. find picks a
 * viewable child of the root window by its _NET_WM_PID and title. has_focus walks up from the
 * focused window to see whether it lies inside a given window. take_focus moves focus onto a small
 * window of this object's own. request_close asks a window to close the way a window manager's
 * close button does.
 */
#include "x11_windows.h"

#include "support/wait.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace orvel::test {
namespace {

// Returns an empty title when the window has no name or the request fails, so an unnamed window
// never matches a title.
std::string title_of(Display* display, Window window) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || !name) return {};
  std::string title = name;
  XFree(name);
  return title;
}

// Reads one item of the 32-bit CARDINAL _NET_WM_PID property. Xlib hands format-32 data back as an
// array of longs, hence the unsigned long read. Gives -1 when the property is missing or the
// request fails.
long pid_of(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, "_NET_WM_PID", False);
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success || !data) {
    return -1;
  }
  // Any count other than exactly one item also gives -1.
  const long pid = count == 1 ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : -1;
  XFree(data);
  return pid;
}

// Other tests share the display, so a window listed a moment ago may be gone when it is asked
// about; Xlib's default handler would end this process for that. A failed request reads as "no
// such window" where it is made.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// The handler is set for the whole process, not just this connection, so it covers every Xlib call
// the test makes.
X11Windows::X11Windows() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_errors); }

X11Windows::~X11Windows() {
  if (!display_) return;
  if (own_) XDestroyWindow(display_, own_);
  XCloseDisplay(display_);
}

// Only the root's direct children are scanned, and an unmapped or hidden window is skipped even
// when its pid and title match. Gives 0 when nothing matches; the loop stops at the first match.
unsigned long X11Windows::find(pid_t pid, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return 0;
  unsigned long found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (pid_of(display_, children[i]) == pid && title_of(display_, children[i]) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

bool X11Windows::has_focus(unsigned long window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // The focus may sit on a child of the top-level window.
  while (focus != None && focus != PointerRoot) {
    if (focus == window) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, focus, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    // Reaching a top-level window without meeting `window` means the focus lies elsewhere.
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

// The window is created and mapped once, then reused by later calls and destroyed in the
// destructor.
void X11Windows::take_focus() {
  if (!own_) {
    own_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 64, 64, 0, 0, 0);
    XMapRaised(display_, own_);
  }
  // Focus can only go to a viewable window.
  wait_until([&] {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, own_, &attributes);
    return attributes.map_state == IsViewable;
  });
  // The sync makes the server handle the focus change before this returns, so a check made right
  // after sees it.
  XSetInputFocus(display_, own_, RevertToParent, CurrentTime);
  XSync(display_, False);
}

// A WM_DELETE_WINDOW client message lets the program run its own close handling instead of having
// its window destroyed outright.
void X11Windows::request_close(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

}  // namespace orvel::test
