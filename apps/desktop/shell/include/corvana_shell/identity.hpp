// The name the desktop knows the program by: GLib's program name, both
// halves of the window's WM_CLASS, the menu entry's file name (without
// ".desktop"), its StartupWMClass and its icon name. A desktop shell ties the
// window to its launcher only when these agree.
#pragma once

namespace corvana_shell {

inline constexpr const char* kApplicationId = "dev.ortavi.desktop";

}  // namespace corvana_shell
