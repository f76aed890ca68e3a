// Test pictures built in memory.
#pragma once

#include <cstdint>

#include "raster/bitmap.h"

namespace qptest {

// A deterministic colourful ie24RGB picture.
inline void FillPattern(quire::TIEBitmap& b, int w, int h, int seed = 0) {
  b.Allocate(w, h, quire::ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixels_ie24RGB(x, y,
                          quire::CreateRGB(static_cast<std::uint8_t>(x * 7 + seed), static_cast<std::uint8_t>(y * 5 + x),
                                           static_cast<std::uint8_t>((x ^ y) * 3 + seed * 11)));
}

}  // namespace qptest
