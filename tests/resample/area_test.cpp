/*
 * Checks bilinear and bicubic area resampling of 8- and 16-bit gray and RGB bitmaps against a
 * plain reference. RefWalk cuts each axis into pieces, each lying in one source pixel and one
 * target pixel. RefArea crosses the row pieces with the column pieces and samples each piece by
 * whether each axis enlarges. It weights the sample by the piece's area and writes a target row
 * when that row's last piece is added. The tests compare whole planes, integer block averages,
 * sampling at step ends and the alpha-aware choice of colour.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "resample_test_util.h"

namespace quire {
namespace {

using test::Plane;

// --- reference: the walk and the sampling rules, one piece at a time ---------

struct Step {
  // src is the source pixel and tgt the target pixel the piece lies in.
  int src, tgt;
  // len is the piece's length in source units. frac is where the piece ends inside pixel src (1.0
  // for pieces that end at a source boundary), and it is used as the sampling offset.
  double len, frac;
  // True when the piece closes target pixel tgt; RefArea writes a finished row on these.
  bool endsTarget;
};

// Walks n source and m target pixels, where s is source pixels per target pixel. For n=2, m=4,
// s=0.5 the steps end at 0.5, 1, 1 (a zero-length source end), 1.5 and 2, with a last zero-length
// piece that has tgt 4. Making n+m steps passes every boundary, and the steps beyond target m are
// skipped by the caller.
std::vector<Step> RefWalk(int n, int m, double s) {
  std::vector<Step> out;
  double pos = 0, tb = s;
  int B = 0, k = 0;
  for (int i = 0; i < n + m; ++i) {
    // The 0.0001 slack lets a target boundary that sits on the source boundary close first. The
    // source boundary then follows as a zero-length piece.
    if (B + 1 + 0.0001 >= tb) {
      out.push_back({B, k, tb - pos, tb - B, true});
      pos = tb;
      ++k;
      tb += s;
    } else {
      out.push_back({B, k, B + 1 - pos, 1.0, false});
      pos = B + 1;
      ++B;
    }
  }
  return out;
}

// The cubic convolution kernel with a = -1: weight 1 at 0, 0 at 1 and 2, and negative lobes
// between 1 and 2, such as K(1.5) = -0.125.
double K(double t) {
  const double a = std::fabs(t);
  if (a <= 1) return a * a * a - 2 * a * a + 1;
  if (a < 2) return -a * a * a + 5 * a * a - 8 * a + 4;
  return 0;
}
// Interpolates between b and c at offset t from b, with a and d as the outer taps, then clamps the
// overshoot to 0..mx.
double Cub(double a, double b, double c, double d, double t, double mx) {
  return std::clamp(a * K(t + 1) + b * K(t) + c * K(t - 1) + d * K(t - 2), 0.0, mx);
}

Plane RefArea(const Plane& s, int dw, int dh, bool cubic, const Plane* alpha, double mx) {
  const double sx = double(s.w) / dw, sy = double(s.h) / dh;
  // Mode 0 enlarges both axes, 1 only x, 2 only y, 3 neither. A scale of exactly 1 counts as not
  // enlarging, so 64x3 to 7x3 runs mode 3.
  const int mode = sx < 1 ? (sy < 1 ? 0 : 1) : (sy < 1 ? 2 : 3);
  // Coordinates are clamped, so taps past the border repeat the edge pixel.
  auto v = [&](int x, int y, int c) { return double(s.at(std::clamp(x, 0, s.w - 1), std::clamp(y, 0, s.h - 1), c)); };
  auto cx = [&](int B, int y, int c, double Z) {
    return Cub(v(B - 1, y, c), v(B, y, c), v(B + 1, y, c), v(B + 2, y, c), Z, mx);
  };
  Plane out{dw, dh, s.ch, std::vector<int>(size_t(dw) * dh * s.ch)};
  // Holds one target row's area-weighted sums; it is cleared after each row is written.
  std::vector<double> acc(size_t(dw) * s.ch);
  const auto xs = RefWalk(s.w, dw, sx);
  int row = 0;
  for (const Step& ys : RefWalk(s.h, dh, sy)) {
    if (ys.tgt >= dh) break;
    const int H = ys.src;
    const double P = ys.frac;
    for (const Step& st : xs) {
      // Skips zero-length pieces and the trailing pieces past the last target column.
      if (st.tgt >= dw || st.len == 0 || ys.len == 0) continue;
      const int B = st.src;
      const double Z = st.frac;
      int pick = -1;
      // Applies only when both axes enlarge, with the linear filter, three channels and an alpha
      // plane. If the four corner alphas differ, pick becomes the last corner (top-left,
      // top-right, bottom-left, bottom-right) above the minimum. All four samples then take that
      // corner's colour, so a lowest-alpha pixel's colour stays out of the mix.
      if (mode == 0 && !cubic && s.ch == 3 && alpha) {
        const int a[4] = {alpha->at(B, H), alpha->at(std::min(B + 1, s.w - 1), H),
                          alpha->at(B, std::min(H + 1, s.h - 1)),
                          alpha->at(std::min(B + 1, s.w - 1), std::min(H + 1, s.h - 1))};
        const int lo = *std::min_element(a, a + 4), hi = *std::max_element(a, a + 4);
        if (lo != hi)
          for (int i = 0; i < 4; ++i)
            if (a[i] > lo) pick = i;
      }
      for (int c = 0; c < s.ch; ++c) {
        double val;
        // Mode 3 takes the source pixel itself, so the result is a plain area average.
        if (mode == 3) {
          val = v(B, H, c);
        } else if (mode == 1) {
          val = cubic ? cx(B, H, c, Z) : (1 - Z) * v(B, H, c) + Z * v(B + 1, H, c);
        } else if (mode == 2) {
          val = cubic ? Cub(v(B, H - 1, c), v(B, H, c), v(B, H + 1, c), v(B, H + 2, c), P, mx)
                      : (1 - P) * v(B, H, c) + P * v(B, H + 1, c);
        } else if (cubic) {
          // The four horizontal cubics are rounded to integers before the vertical cubic combines
          // them.
          val = Cub(std::nearbyint(cx(B, H - 1, c, Z)), std::nearbyint(cx(B, H, c, Z)),
                    std::nearbyint(cx(B, H + 1, c, Z)), std::nearbyint(cx(B, H + 2, c, Z)), P, mx);
        } else {
          double p[4] = {v(B, H, c), v(B + 1, H, c), v(B, H + 1, c), v(B + 1, H + 1, c)};
          if (pick >= 0) {
            const int px[4] = {B, B + 1, B, B + 1}, py[4] = {H, H, H + 1, H + 1};
            p[0] = p[1] = p[2] = p[3] = v(px[pick], py[pick], c);
          }
          val = (1 - P) * ((1 - Z) * p[0] + Z * p[1]) + P * ((1 - Z) * p[2] + Z * p[3]);
        }
        acc[size_t(st.tgt) * s.ch + c] += val * (st.len * ys.len);
      }
    }
    if (ys.endsTarget) {
      for (int i = 0; i < dw * s.ch; ++i) {
        out.v[size_t(row) * dw * s.ch + i] =
            int(std::clamp(std::nearbyint(acc[size_t(i)] * (1.0 / (sx * sy))), 0.0, mx));
        acc[size_t(i)] = 0;
      }
      ++row;
    }
  }
  return out;
}

struct Case {
  int sw, sh, dw, dh;
};
// The last case keeps the height, so y runs with scale 1 as a reduction.
constexpr Case kCases[] = {{40, 30, 20, 15}, {37, 29, 13, 11}, {11, 7, 31, 23},  // reduce, reduce, enlarge
                           {30, 9, 12, 20},  {9, 30, 20, 12},                    // mixed both ways
                           {5, 4, 17, 9},    {64, 3, 7, 3}};

TEST(AreaInterpolation, MatchesTheRulesInEveryMode) {
  for (const TIEPixelFormat fmt : {ie24RGB, ie8g, ie48RGB, ie16g})
    for (const TResampleFilter f : {rfBilinear, rfBicubic})
      for (const Case c : kCases) {
        SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " filter " << int(f) << " " << c.sw << "x" << c.sh
                                        << " to " << c.dw << "x" << c.dh);
        TIEBitmap b = test::MakeRandom(c.sw, c.sh, fmt, 13);
        // 16-bit formats clamp to 65535, the 8-bit ones to 255.
        const double mx = (fmt == ie48RGB || fmt == ie16g) ? 65535 : 255;
        const Plane expect = RefArea(test::PlaneOf(b), c.dw, c.dh, f == rfBicubic, nullptr, mx);
        ASSERT_TRUE(ResampleImage(b, c.dw, c.dh, f, false));
        // Area filters keep these four formats.
        ASSERT_EQ(b.PixelFormat(), fmt);
        EXPECT_EQ(test::PlaneOf(b).v, expect.v);
      }
}

// Integer reductions give the exact block averages, halves going to even.
TEST(AreaInterpolation, IntegerReductionGivesBlockAverages) {
  struct Factor {
    int fx, fy;
  };
  for (const TIEPixelFormat fmt : {ie24RGB, ie8g, ie48RGB, ie16g})
    for (const TResampleFilter f : {rfBilinear, rfBicubic})
      for (const Factor k : {Factor{2, 2}, Factor{3, 3}, Factor{2, 3}, Factor{4, 1}}) {
        SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " filter " << int(f) << " " << k.fx << "x" << k.fy);
        const int dw = 7, dh = 5;
        // The sizes are exact multiples, so each target pixel covers one whole block.
        TIEBitmap b = test::MakeRandom(dw * k.fx, dh * k.fy, fmt, 17);
        const Plane s = test::PlaneOf(b);
        ASSERT_TRUE(ResampleImage(b, dw, dh, f, false));
        const Plane got = test::PlaneOf(b);
        for (int y = 0; y < dh; ++y)
          for (int x = 0; x < dw; ++x)
            for (int c = 0; c < s.ch; ++c) {
              long sum = 0;
              for (int j = 0; j < k.fy; ++j)
                for (int i = 0; i < k.fx; ++i) sum += s.at(x * k.fx + i, y * k.fy + j, c);
              const double avg = double(sum) / (k.fx * k.fy);
              ASSERT_EQ(got.at(x, y, c), int(std::nearbyint(avg))) << x << "," << y << " avg " << avg;
            }
      }
  // Ties: 2x2 blocks averaging 0.5 and 1.5 give 0 and 2.
  TIEBitmap t;
  t.Allocate(4, 2, ie8g);
  const std::uint8_t px[2][4] = {{0, 0, 1, 1}, {1, 1, 2, 2}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) t.SetPixels_ie8(x, y, px[y][x]);
  ASSERT_TRUE(ResampleImage(t, 2, 1, rfBilinear, false));
  EXPECT_EQ(t.Pixels_ie8(0, 0), 0);
  EXPECT_EQ(t.Pixels_ie8(1, 0), 2);
}

TEST(AreaInterpolation, EnlargingSamplesAtTheStepEnds) {
  for (const TResampleFilter f : {rfBilinear, rfBicubic}) {
    TIEBitmap b;
    b.Allocate(2, 1, ie8g);
    b.SetPixels_ie8(0, 0, 10);
    b.SetPixels_ie8(1, 0, 20);
    // 2 to 4 is mode 1 with sx 0.5, and each target pixel is one half-pixel piece, so it equals
    // its sample: 15 is the midpoint of 10 and 20.
    ASSERT_TRUE(ResampleImage(b, 4, 1, f, false));
    // Step ends at 0.5, 1, 1.5, 2; the cubic at 1.5 overshoots (10, 20, 20, 20 -> 21.25).
    const int linear[4] = {15, 20, 20, 20}, cubic[4] = {15, 20, 21, 20};
    const int* expect = f == rfBicubic ? cubic : linear;
    for (int x = 0; x < 4; ++x) EXPECT_EQ(b.Pixels_ie8(x, 0), expect[x]) << int(f) << " x " << x;
  }
}

// A transparent pixel's colour does not bleed into its opaque neighbours.
TEST(AreaInterpolation, AlphaAwareColour) {
  for (const bool withAlpha : {true, false}) {
    TIEBitmap b;
    b.Allocate(2, 2, ie24RGB);
    b.Fill(0xFFFFFF);
    b.SetPixels_ie24RGB(0, 0, CreateRGB(255, 0, 0));
    // Alpha 0 makes the red pixel the lowest-alpha corner of every window that contains it.
    if (withAlpha) b.SetAlpha(0, 0, 0);
    const Plane alpha = withAlpha ? test::PlaneOf(*b.AlphaChannelOpt()) : Plane{};
    const Plane expect = RefArea(test::PlaneOf(b), 5, 5, false, withAlpha ? &alpha : nullptr, 255);
    ASSERT_TRUE(ResampleImage(b, 5, 5, rfBilinear, false));
    EXPECT_EQ(test::PlaneOf(b).v, expect.v);
    // With alpha, each window touching (0,0) takes a higher-alpha white corner, so no red appears;
    // without alpha, red mixes into the top-left pixels.
    bool allWhite = true;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) allWhite &= b.Pixels_ie24RGB(x, y) == CreateRGB(255, 255, 255);
    EXPECT_EQ(allWhite, withAlpha);
    if (withAlpha) {
      ASSERT_TRUE(b.HasAlphaChannel());
      EXPECT_EQ(b.AlphaChannelOpt()->Width(), 5);
      EXPECT_LT(b.Alpha(0, 0), 255);  // the plane itself is interpolated
    }
  }
}

}  // namespace
}  // namespace quire
