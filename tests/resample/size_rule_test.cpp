#include <gtest/gtest.h>

#include <string>

#include "resample_test_util.h"

namespace quire {
namespace {

struct SizeCase {
  int W, H;
  bool aspect;
  int sw, sh;
  int expectW, expectH;
};

// "w100_hm1_aspect_in400x300": the request and the source, stable from run to run.
std::string SizeCaseName(const SizeCase& c) {
  const auto side = [](int v) { return v < 0 ? "m" + std::to_string(-v) : std::to_string(v); };
  return "w" + side(c.W) + "_h" + side(c.H) + (c.aspect ? "_aspect" : "") + "_in" + std::to_string(c.sw) + "x" +
         std::to_string(c.sh);
}

class SizeRuleTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeRuleTest, GivesFinalSize) {
  const SizeCase c = GetParam();
  int w = c.W, h = c.H;
  ResampleSizeRule(w, h, c.aspect, c.sw, c.sh);
  EXPECT_EQ(w, c.expectW);
  EXPECT_EQ(h, c.expectH);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeRuleTest,
    ::testing::Values(SizeCase{100, -1, true, 400, 300, 100, 75},  // -1: from the other side
                      SizeCase{-1, 150, true, 400, 300, 200, 150},
                      SizeCase{0, 0, true, 400, 300, 400, 300},      // 0 keeps the side
                      SizeCase{200, 200, true, 400, 300, 200, 150},  // fit into a box
                      SizeCase{200, 200, true, 300, 400, 150, 200},
                      SizeCase{800, 800, true, 400, 300, 800, 600},  // a larger box enlarges
                      SizeCase{-5, 10, false, 400, 300, 5, 10},      // other negatives: absolute value
                      SizeCase{-5, 10, true, 400, 300, 5, 10},       // aspect ignored below 1
                      SizeCase{-1, 0, false, 400, 300, 1, 300},      // H * sw div sh with H = 0, then at least 1
                      SizeCase{7, -1, false, 400, 300, 7, 5},        // 7 * 300 div 400 = 5 (truncated)
                      SizeCase{-3, -4, true, 400, 300, -3, -4},      // both negative: left as given
                      SizeCase{101, 101, true, 202, 101, 101, 50},   // Round(50.5) = 50 (ties to even)
                      SizeCase{103, 103, true, 206, 103, 103, 52},   // Round(51.5) = 52
                      SizeCase{10, 10, true, 1000, 2, 10, 0}),       // an aspect fit may round to 0
    [](const ::testing::TestParamInfo<SizeCase>& i) { return SizeCaseName(i.param); });

// A size rule result below 1 leaves the bitmap as it was instead of emptying it.
TEST(ResampleMend, SideBelowOneKeepsTheImage) {
  struct Req {
    int w, h;
    bool aspect;
    int sw, sh;
  };
  for (const Req r : {Req{-3, -3, false, 40, 30}, Req{-1, -2, true, 40, 30}, Req{10, 10, true, 1000, 2}}) {
    TIEBitmap b = test::MakeRandom(r.sw, r.sh, ie24RGB, 7);
    const auto before = test::Bytes(b);
    EXPECT_FALSE(ResampleImage(b, r.w, r.h, rfTriangle, r.aspect));
    EXPECT_EQ(b.Width(), r.sw);
    EXPECT_EQ(b.Height(), r.sh);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(test::Bytes(b), before);

    TIEImageProc proc(&b);
    TIEBitmap target = test::MakeRandom(3, 2, ie8g, 1);
    EXPECT_FALSE(proc.ResampleTo(target, r.w, r.h, rfLanczos3, r.aspect));
    EXPECT_EQ(target.Width(), 3);  // untouched
    EXPECT_EQ(target.PixelFormat(), ie8g);
  }
}

// A result that cannot be allocated also leaves the bitmap as it was; a target
// of ResampleTo is then left empty.
TEST(ResampleMend, FailedAllocationKeepsTheImage) {
  TIEBitmap b = test::MakeRandom(40, 30, ie24RGB, 7);
  b.AlphaChannel()->Fill(7);
  const auto before = test::Bytes(b);
  EXPECT_FALSE(ResampleImage(b, INT32_MAX, INT32_MAX, rfLanczos3, false));
  EXPECT_EQ(b.Width(), 40);
  EXPECT_EQ(b.Height(), 30);
  EXPECT_EQ(test::Bytes(b), before);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(3, 3), 7);

  TIEImageProc proc(&b);
  TIEBitmap target = test::MakeRandom(3, 2, ie8g, 1);
  EXPECT_FALSE(proc.ResampleTo(target, INT32_MAX, INT32_MAX, rfLanczos3, false));
  EXPECT_TRUE(target.IsEmpty());
}

TEST(ResampleSize, SameSizeDoesNothingAndZeroZeroCopies) {
  TIEBitmap b = test::MakeRandom(40, 30, ie24RGB, 3);
  const auto before = test::Bytes(b);
  EXPECT_FALSE(ResampleImage(b, 40, 30, rfLanczos3, false));
  EXPECT_EQ(test::Bytes(b), before);
  // (0, 0) is not "the same size" before the rule; after it, it is: a plain copy.
  EXPECT_TRUE(ResampleImage(b, 0, 0, rfLanczos3, true));
  EXPECT_EQ(b.Width(), 40);
  EXPECT_EQ(test::Bytes(b), before);
}

TEST(ResampleKernels, TableValues) {
  struct K {
    TResampleFilter f;
    double support, x, value;
  };
  for (const K k : {K{rfTriangle, 1.0, 0.25, 0.75}, K{rfHermite, 1.0, 0.5, 0.5}, K{rfBell, 1.5, 0.5, 0.5},
                    K{rfBell, 1.5, 1.0, 0.125}, K{rfBSpline, 2.0, 0.0, 2.0 / 3.0}, K{rfBSpline, 2.0, 1.0, 1.0 / 6.0},
                    K{rfLanczos3, 3.0, 0.0, 1.0}, K{rfLanczos3, 3.0, 1.0, 0.0}, K{rfMitchell, 2.0, 0.0, 16.0 / 18.0},
                    K{rfMitchell, 2.0, 1.0, 1.0 / 18.0}, K{rfNearest, 1.0, 0.5, 1.0}, K{rfNearest, 1.0, -0.5, 0.0},
                    K{rfLinear, 1.0, -1.0, 0.0}, K{rfLinear, 1.0, -0.5, 0.5}}) {
    SCOPED_TRACE(int(k.f));
    ASSERT_TRUE(IsKernelFilter(k.f));
    EXPECT_DOUBLE_EQ(ResampleKernels[k.f].Support, k.support);
    EXPECT_NEAR(ResampleKernels[k.f].Func(k.x), k.value, 1e-12);
  }
  EXPECT_LT(ResampleKernels[rfLanczos3].Func(1.5), 0.0);  // a negative lobe
  for (TResampleFilter f : {rfNone, rfFastLinear, rfBilinear, rfBicubic, rfProjectBW, rfProjectWB})
    EXPECT_FALSE(IsKernelFilter(f));
}

}  // namespace
}  // namespace quire
