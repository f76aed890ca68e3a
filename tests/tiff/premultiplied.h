// Associated (premultiplied) alpha as the reader undoes it, for comparing our pages
// with libtiff's RGBA image, which hands premultiplied colours back as stored.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tifftest {

// A colour divided back by its alpha with rounding; clear and opaque pixels unchanged.
inline unsigned Unpremultiply(unsigned c, unsigned a, unsigned max = 255) {
  if (a == 0 || a == max) return c;
  return static_cast<unsigned>(std::min<std::uint64_t>(max, (std::uint64_t{c} * max + a / 2) / a));
}

// 8-bit samples divide alike. libtiff rounds 16-bit samples to 8 bits before we can
// divide its colours, and dividing by an 8-bit alpha a magnifies that rounding to
// about 255 / a levels (an alpha that rounds to 0 leaves nothing to compare).
inline int UnpremultiplyTolerance(int bps, unsigned a8) {
  if (bps <= 8) return 0;
  if (a8 == 0) return 255;
  return static_cast<int>((255 + a8 - 1) / a8) + 1;
}

}  // namespace tifftest
