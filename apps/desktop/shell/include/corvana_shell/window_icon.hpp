// The default window icon, compiled in: the product mark at 32 x 32, RGBA
// (not premultiplied), rows top to bottom. Generated from
// apps/desktop/icons/32x32.png at build time.
#pragma once

#include <cstddef>

namespace corvana_shell {

inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;
extern const unsigned char kWindowIcon[kWindowIconBytes];

}  // namespace corvana_shell
