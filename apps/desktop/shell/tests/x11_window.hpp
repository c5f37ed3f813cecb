// The shell's window as another X client sees it (apart from the tests'
// headers: Xlib's macros clash with them).
#pragma once

#include <sys/types.h>

namespace shell_testing {

// Resizes the top-level window of process `pid` on the display of $DISPLAY,
// as a window manager would (there is none under Xvfb). Touches nothing else;
// false when no such window is found.
bool resize_x11_window(pid_t pid, int width, int height);

}  // namespace shell_testing
