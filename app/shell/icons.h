// The shell's artwork, linked into the executable: the 32 x 32 window icon and
// the 64 x 64 tray glyph (black on transparent, shown as a symbolic icon).
#pragma once

#include <cstddef>

namespace qv::shell {

extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;

}  // namespace qv::shell
