// The window icons, compiled in: the product mark at every size the menu
// entry ships (apps/desktop/icons/hicolor), RGBA (not premultiplied), rows
// top to bottom, smallest first. Generated at build time.
#pragma once

#include <cstddef>
#include <iterator>

namespace corvana_shell {

struct WindowIcon {
  int size;                   // width and height
  const unsigned char* rgba;  // size * size * 4 bytes
};

// Not 512: GDK leaves out of _NET_WM_ICON what passes the X server's
// largest request, and 512 x 512 does with the rest.
inline constexpr int kWindowIconSizes[] = {16, 32, 48, 64, 128, 256};
inline constexpr std::size_t kWindowIconCount = std::size(kWindowIconSizes);
extern const WindowIcon kWindowIcons[kWindowIconCount];

}  // namespace corvana_shell
