#include "app/engine/resize.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace quire {

namespace {

int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// What the resize settings ask of the resampler for a page of W x H: a size and
// whether the resampler fits it keeping the page's aspect.
struct TResizeAsk {
  int w = 0, h = 0;
  bool aspect = false;
};

// The pixel box: with the aspect kept each round shrinks one side into the box.
TResizeAsk BoxAsk(int W, int H, const TRunSettings& s) {
  const int mw = s.MaxWidth, mh = s.MaxHeight;
  if (!s.KeepAspect) return {mw, mh, false};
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
  return {nw, nh, false};
}

TResizeAsk AskOf(int W, int H, const TRunSettings& s) {
  auto fraction = [&](double num, double den) {
    return TResizeAsk{RoundHalfEven(W * num / den), RoundHalfEven(H * num / den), true};
  };
  switch (s.Resize) {
    case rmPixels: return BoxAsk(W, H, s);
    case rmPercentage: {
      const long long p = s.Percentage;
      return {static_cast<int>(W * p / 100), static_cast<int>(H * p / 100), true};
    }
    case rm1of4: return fraction(1, 4);
    case rm1of3: return fraction(1, 3);
    case rm1of2: return fraction(1, 2);
    case rm3of4: return fraction(3, 4);
    case rmAsIs: break;
  }
  return {W, H, false};
}

}  // namespace

std::pair<int, int> ResizeToBox(TIEBitmap& bmp, const TRunSettings& s) {
  const TResizeAsk a = BoxAsk(bmp.Width(), bmp.Height(), s);
  ResampleImage(bmp, a.w, a.h, s.Filter, a.aspect);
  return {a.w, a.h};
}

std::pair<int, int> ResizeTarget(int W, int H, const TRunSettings& s) {
  const TResizeAsk a = AskOf(W, H, s);
  int w = a.w, h = a.h;
  if (W <= 0 || H <= 0 || (w == W && h == H)) return {W, H};
  ResampleSizeRule(w, h, a.aspect, W, H);
  // The resampler keeps a page it would take below one pixel.
  if (w < 1 || h < 1) return {W, H};
  return {w, h};
}

int ShrinkOnLoadDivisor(int W, int H, int tw, int th) {
  if (tw < 1 || th < 1) return 1;
  // libjpeg's reduced sides round up.
  auto side = [](std::int64_t full, int d) { return (full + d - 1) / d; };
  for (int d = 8; d >= 2; d /= 2)
    if (side(W, d) >= 2 * std::int64_t(tw) && side(H, d) >= 2 * std::int64_t(th)) return d;
  return 1;
}

std::string ResizeImage(TIEBitmap& bmp, const TRunSettings& s) { return ResizeImage(bmp, s, bmp.Width(), bmp.Height()); }

std::string ResizeImage(TIEBitmap& bmp, const TRunSettings& s, int W, int H) {
  int NW = W, NH = H;
  if (bmp.Width() == W && bmp.Height() == H) {
    const TResizeAsk a = AskOf(W, H, s);
    if (s.Resize != rmAsIs) ResampleImage(bmp, a.w, a.h, s.Filter, a.aspect);
  } else {
    // A reduced decode of a W x H page: the filter takes it to the size the whole page gets.
    std::tie(NW, NH) = ResizeTarget(W, H, s);
    ResampleImage(bmp, NW, NH, s.Filter, false);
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
