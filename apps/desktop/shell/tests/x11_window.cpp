#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace shell_testing {

bool resize_x11_window(pid_t pid, int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  bool done = false;
  if (pid_atom != None && XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && !done; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      XWindowAttributes attrs{};
      // GDK's client leader carries the pid too, but is never mapped.
      if (XGetWindowAttributes(d, children[i], &attrs) != 0 && attrs.map_state == IsViewable &&
          XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
              Success &&
          value != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
        XResizeWindow(d, children[i], static_cast<unsigned>(width), static_cast<unsigned>(height));
        done = true;
      }
      if (value != nullptr) XFree(value);
    }
    if (children != nullptr) XFree(children);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return done;
}

}  // namespace shell_testing
