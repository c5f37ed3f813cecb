// The shell's window as another X client sees it (apart from the tests'
// headers: Xlib's macros clash with them).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell_testing {

// Resizes the top-level window of process `pid` on the display of $DISPLAY,
// as a window manager would (there is none under Xvfb). Touches nothing else;
// false when no such window is found.
bool resize_x11_window(pid_t pid, int width, int height);

struct X11Icon {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // rows top to bottom
};

// What a desktop shell reads off the mapped top-level window of `pid`:
// WM_CLASS (instance, class) and every image of _NET_WM_ICON.
struct X11Identity {
  std::string instance, klass;
  std::vector<X11Icon> icons;
};
std::optional<X11Identity> x11_identity(pid_t pid);

}  // namespace shell_testing
