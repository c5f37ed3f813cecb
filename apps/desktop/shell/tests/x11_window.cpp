/*
 * Looks up a process's top-level window over Xlib, then resizes it or reads its class and icons.
 * Each entry point opens its own display connection and closes it before returning, so no X state
 * survives a call. Both go through the same search of the root window's direct children, so a
 * window placed inside another window's frame is not found.
 */
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace shell_testing {

namespace {

// The mapped top-level window whose _NET_WM_PID is `pid`, or 0.
Window find_window(Display* d, pid_t pid) {
  // With True the atom is looked up but not created. None means no client has ever used the
  // property, so no window can match and the search is skipped.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Window root = 0, parent = 0, *children = nullptr, found = 0;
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
          XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &value) == Success &&
          value != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
        found = children[i];
        done = true;
      }
      // Xlib allocates the property for every window that has one, so it is freed on a mismatch as
      // well as on a match.
      if (value != nullptr) XFree(value);
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace

bool resize_x11_window(pid_t pid, int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  Window w = find_window(d, pid);
  if (w != 0) XResizeWindow(d, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Waits until the server has processed the resize request. The client may still have to handle
  // the resulting event and repaint.
  XSync(d, False);
  XCloseDisplay(d);
  return w != 0;
}

std::optional<X11Identity> x11_identity(pid_t pid) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  std::optional<X11Identity> out;
  if (Window w = find_window(d, pid); w != 0) {
    // A window that was found gives a value even if it has no class or icons; nullopt means no
    // display or no window.
    out.emplace();
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint) != 0) {
      if (hint.res_name != nullptr) out->instance = hint.res_name;
      if (hint.res_class != nullptr) out->klass = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    const Atom icon_atom = XInternAtom(d, "_NET_WM_ICON", False);
    // Format-32 items arrive as longs; the length asked for is in 32-bit units.
    if (XGetWindowProperty(d, w, icon_atom, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
            Success &&
        value != nullptr && format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(value);
      unsigned long i = 0;
      // The property is a run of images, each a width, a height and width * height pixels. With 6
      // items holding one 2x2 image, 4 pixels fit in 6 - 0 - 2, and i then moves to 6 and ends the
      // loop. The condition keeps items - i - 2 from wrapping below zero; a zero side or a
      // truncated image ends the parse and keeps the icons already read.
      while (i + 2 <= items) {
        const unsigned long width = v[i], height = v[i + 1];
        if (width == 0 || height == 0 || width * height > items - i - 2) break;
        X11Icon icon;
        icon.width = static_cast<int>(width);
        icon.height = static_cast<int>(height);
        for (unsigned long k = 0; k < width * height; ++k)
          icon.argb.push_back(static_cast<std::uint32_t>(v[i + 2 + k]));
        out->icons.push_back(std::move(icon));
        i += 2 + width * height;
      }
    }
    if (value != nullptr) XFree(value);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace shell_testing
