#include "app/engine/resize.h"

#include <climits>
#include <cmath>

namespace quire {

namespace {
int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }
}  // namespace

std::pair<int, int> ResizeToBox(TIEBitmap& bmp, const TRunSettings& s) {
  const TResampleFilter filter = s.Filter;
  const int W = bmp.Width(), H = bmp.Height();
  const int mw = s.MaxWidth, mh = s.MaxHeight;
  if (!s.KeepAspect) {
    ResampleImage(bmp, mw, mh, filter, false);
    return {mw, mh};
  }
  // With the aspect kept, a 0 side of the box sets no limit on that side.
  const int bw = mw > 0 ? mw : INT_MAX, bh = mh > 0 ? mh : INT_MAX;
  int nw = W, nh = H, w = W;
  // Each round shrinks one side to the box; a page of 0 width has nothing to scale.
  for (int guard = 0; guard < 8 && w > 0; ++guard) {
    if (nw > bw) {
      nw = bw;
      nh = RoundHalfEven(bw * (static_cast<double>(H) / w));
    }
    if (nh > bh) {
      nh = bh;
      nw = RoundHalfEven(bh * (static_cast<double>(w) / H));
    }
    w = nw;
    if (nw <= bw && nh <= bh) break;
  }
  ResampleImage(bmp, nw, nh, filter, false);
  return {nw, nh};
}

std::string ResizeImage(TIEBitmap& bmp, const TRunSettings& s) {
  const TResampleFilter filter = s.Filter;
  const int W = bmp.Width(), H = bmp.Height();
  int NW = W, NH = H;
  auto fraction = [&](double num, double den) {
    NW = RoundHalfEven(W * num / den);
    NH = RoundHalfEven(H * num / den);
    ResampleImage(bmp, NW, NH, filter, true);
  };
  switch (s.Resize) {
    case rmPixels:
      std::tie(NW, NH) = ResizeToBox(bmp, s);
      break;
    case rmPercentage: {
      const long long p = s.Percentage;
      NW = static_cast<int>(W * p / 100);
      NH = static_cast<int>(H * p / 100);
      ResampleImage(bmp, NW, NH, filter, true);
      break;
    }
    case rm1of4: fraction(1, 4); break;
    case rm1of3: fraction(1, 3); break;
    case rm1of2: fraction(1, 2); break;
    case rm3of4: fraction(3, 4); break;
    case rmAsIs: break;
  }
  // The line reports the size written: the resampler may fit or keep what was asked.
  if (bmp.Width() > 0 && bmp.Height() > 0) {
    NW = bmp.Width();
    NH = bmp.Height();
  }
  return "Resizing from " + std::to_string(W) + " x " + std::to_string(H) + " to " +
         std::to_string(NW) + " x  " + std::to_string(NH);
}

}  // namespace quire
