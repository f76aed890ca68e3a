#include <gtest/gtest.h>

#include "resample_test_util.h"

namespace quire {
namespace {

using test::Plane;

constexpr TResampleFilter kKernels[] = {rfTriangle, rfHermite,  rfBell,    rfBSpline,
                                        rfLanczos3, rfMitchell, rfNearest, rfLinear};

struct Sizes {
  int sw, sh, dw, dh;
};
// Reductions, enlargements, one way each, tiny sources, single rows and columns.
constexpr Sizes kSizes[] = {{37, 29, 13, 11}, {11, 7, 31, 23}, {40, 9, 17, 20},  {2, 3, 9, 7},
                            {1, 6, 5, 2},     {23, 1, 7, 4},   {64, 48, 31, 48}, {5, 5, 4, 6},
                            {97, 23, 45, 19}};

Plane Gray3(const Plane& p) {
  Plane out{p.w, p.h, 3, {}};
  for (int v : p.v) out.v.insert(out.v.end(), {v, v, v});
  return out;
}

// Every kernel filter, on 24-bit, gray and 1-bit sources, gives exactly what the
// plain two-pass rules give, whatever the number of worker threads (the runs after
// the first take their contribution tables from the cache), at the vector level in
// use (the test run also runs this program at the lower levels through QP_SIMD).
TEST(KernelEngine, MatchesReferenceOnEveryFormatAndThreadCount) {
  for (const TIEPixelFormat fmt : {ie24RGB, ie8g, ie1g})
    for (const Sizes s : kSizes)
      for (const TResampleFilter f : kKernels) {
        SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " filter " << int(f) << " " << s.sw << "x" << s.sh
                                        << " -> " << s.dw << "x" << s.dh);
        const TIEBitmap src = test::MakeRandom(s.sw, s.sh, fmt, 11u * s.sw + s.dh);
        Plane expect = test::RefTwoPass(test::PlaneOf(src), s.dw, s.dh, f);
        if (fmt == ie1g) expect = Gray3(expect);
        for (const int threads : {1, 2, 8}) {
          test::ThreadCountScope scope(threads);
          TIEBitmap work(src);
          ASSERT_TRUE(ResampleImage(work, s.dw, s.dh, f, false));
          ASSERT_EQ(work.PixelFormat(), fmt == ie8g ? ie8g : ie24RGB);
          ASSERT_EQ(work.Width(), s.dw);
          ASSERT_EQ(work.Height(), s.dh);
          const Plane got = test::PlaneOf(work);
          ASSERT_EQ(got.v, expect.v) << threads << " threads, level " << int{IESimdLevel()};
        }
      }
}

// Same bytes with 1, 2 and 8 workers on a page large enough to split, and on a
// source with fewer rows than workers (all rows go to the last one).
TEST(KernelEngine, ResultDoesNotDependOnThreadCount) {
  for (const Sizes s : {Sizes{301, 203, 127, 89}, Sizes{120, 3, 50, 7}, Sizes{90, 70, 211, 163}}) {
    const TIEBitmap src = test::MakeRandom(s.sw, s.sh, ie24RGB, 5);
    std::vector<std::uint8_t> first;
    for (const int threads : {1, 2, 8}) {
      test::ThreadCountScope scope(threads);
      TIEBitmap work(src);
      ASSERT_TRUE(ResampleImage(work, s.dw, s.dh, rfLanczos3, false));
      if (first.empty())
        first = test::Bytes(work);
      else
        EXPECT_EQ(test::Bytes(work), first) << threads << " threads";
    }
  }
}

// Negative lobes overshoot at a hard edge. The overshoot is clamped, not
// wrapped: away from the edge each side keeps its level, and both ends of the
// range are reached.
TEST(KernelEngine, NegativeLobesAreClamped) {
  for (const TResampleFilter f : {rfLanczos3, rfMitchell})
    for (const Sizes s : {Sizes{16, 4, 61, 5}, Sizes{64, 8, 21, 3}}) {
      SCOPED_TRACE(testing::Message() << "filter " << int(f) << " to " << s.dw);
      TIEBitmap b;
      b.Allocate(s.sw, s.sh, ie24RGB);
      for (int y = 0; y < s.sh; ++y)
        for (int x = 0; x < s.sw; ++x) {
          const std::uint8_t v = x < s.sw / 2 ? 1 : 254;
          b.SetPixels_ie24RGB(x, y, CreateRGB(v, v, v));
        }
      ASSERT_TRUE(ResampleImage(b, s.dw, s.dh, f, false));
      const double scale = double(s.dw - 1) / (s.sw - 1);
      const double zone = ResampleKernels[f].Support / std::min(scale, 1.0);
      int lo = 255, hi = 0;
      for (int y = 0; y < s.dh; ++y)
        for (int x = 0; x < s.dw; ++x) {
          const int v = b.Pixels_ie24RGB(x, y).g;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
          const double c = x / scale;  // centre in source pixels
          if (c <= s.sw / 2 - 1 - zone) {
            EXPECT_LE(v, 60) << "x " << x;
          }
          if (c >= s.sw / 2 + zone) {
            EXPECT_GE(v, 195) << "x " << x;
          }
        }
      EXPECT_EQ(lo, 0);
      EXPECT_EQ(hi, 255);
    }
}

// A reduction so strong that every 1/256 weight rounds to 0 takes the nearest
// pixel instead of turning the page black.
TEST(KernelEngine, ExtremeReductionKeepsTheColour) {
  TIEBitmap b;
  b.Allocate(3000, 2, ie24RGB);
  b.Fill(0xFFFFFF);
  ASSERT_TRUE(ResampleImage(b, 3, 2, rfTriangle, false));
  for (int x = 0; x < 3; ++x) EXPECT_EQ(b.Pixels_ie24RGB(x, 0), CreateRGB(255, 255, 255));
}

}  // namespace
}  // namespace quire
