#include "app/engine/resize.h"

#include <climits>
#include <cmath>

namespace quire {

TResampleFilter FilterFromName(const std::string& name) {
  static const struct {
    const char* name;
    TResampleFilter filter;
  } table[] = {
      {"None", rfNone},         {"Triangle", rfTriangle},     {"Hermite", rfHermite},
      {"Bell", rfBell},         {"BSpline", rfBSpline},       {"Lanczos3", rfLanczos3},
      {"Mitchell", rfMitchell}, {"Nearest", rfNearest},       {"Linear", rfLinear},
      {"FastLinear", rfFastLinear}, {"Bilinear", rfBilinear}, {"Bicubic", rfBicubic},
      {"ProjectBW", rfProjectBW},   {"ProjectWB", rfProjectWB},
  };
  for (const auto& e : table)
    if (name == e.name) return e.filter;
  return rfNone;
}

void CheckBoxSettings(TBatchSettings& s) {
  for (std::string* field : {&s.maxwidth, &s.maxheight}) {
    int v = 0;
    // A negative side would empty the page; it is refused like any other bad text.
    if (!TryStrToInt(*field, v) || v < 0) *field = "0";
  }
}

namespace {
int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }
}  // namespace

std::pair<int, int> ResizeToBox(TIEBitmap& bmp, TBatchSettings& s, TResampleFilter filter) {
  const int W = bmp.Width(), H = bmp.Height();
  const int mw = StrToInt(s.maxwidth), mh = StrToInt(s.maxheight);
  if (s.keepratioaspect != "true") {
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

std::string ResizeImage(TIEBitmap& bmp, TBatchSettings& s) {
  const TResampleFilter filter = FilterFromName(s.samplingmethod);
  const int W = bmp.Width(), H = bmp.Height();
  CheckBoxSettings(s);
  int NW = W, NH = H;
  const std::string& m = s.resizingmethod;
  auto fraction = [&](double num, double den) {
    NW = RoundHalfEven(W * num / den);
    NH = RoundHalfEven(H * num / den);
    ResampleImage(bmp, NW, NH, filter, true);
  };
  if (m == "Downsize by Pixels") {
    std::tie(NW, NH) = ResizeToBox(bmp, s, filter);
  } else if (m == "Downsize by Percentage") {
    const long long p = StrToInt(s.percentage);
    NW = static_cast<int>(W * p / 100);
    NH = static_cast<int>(H * p / 100);
    ResampleImage(bmp, NW, NH, filter, true);
  } else if (m == "1/4x") {
    fraction(1, 4);
  } else if (m == "1/3x") {
    fraction(1, 3);
  } else if (m == "1/2x") {
    fraction(1, 2);
  } else if (m == "2/3x") {
    NW = RoundHalfEven(static_cast<long double>(W) * 2 / 3);
    NH = RoundHalfEven(static_cast<long double>(H) * 2 / 3);
    ResampleImage(bmp, NW, NH, filter, true);
  } else if (m == "3/4x") {
    fraction(3, 4);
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
