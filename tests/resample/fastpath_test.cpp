/*
 * Checks the copy and fixed-point routes of resampling against plain references. These are nearest
 * copy in every format, the 17-bit linear and shared-boundary box averaging of rfFastLinear on
 * ie24RGB and ie8g, the block projections to ie1g, and the 1-bit filters that produce ie24RGB
 * gray. Each reference returns the exact integers the routes must give, so results are compared
 * exactly. Hand cases pin down floors, ties and edges with worked numbers.
 */
#include <gtest/gtest.h>

#include "resample_test_util.h"

namespace quire {
namespace {

using test::Plane;

// --- nearest copy ------------------------------------------------------------

TEST(NearestCopy, CopiesRawPixelsInEveryFormat) {
  struct Case {
    int sw, sh, dw, dh;
  };
  for (const TIEPixelFormat fmt : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB})
    for (const Case c : {Case{4, 4, 2, 2}, Case{5, 3, 7, 8}, Case{17, 9, 6, 4}}) {
      SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " to " << c.dw << "x" << c.dh);
      const TIEBitmap src = test::MakeRandom(c.sw, c.sh, fmt, 3);
      TIEBitmap b(src);
      ASSERT_TRUE(ResampleImage(b, c.dw, c.dh, rfNone, false));
      ASSERT_EQ(b.PixelFormat(), fmt);
      const int bits = src.BitCount();
      for (int j = 0; j < c.dh; ++j)
        for (int k = 0; k < c.dw; ++k) {
          // The source index truncates k * sw / dw. For 17 to 6 columns, k = 5 gives int(14.17) =
          // 14.
          const int sx = int(double(c.sw) / c.dw * k), sy = int(double(c.sh) / c.dh * j);
          if (fmt == ie1g) {
            ASSERT_EQ(b.Pixels_ie1g(k, j), src.Pixels_ie1g(sx, sy));
          } else {
            const int n = bits / 8;
            ASSERT_EQ(0, std::memcmp(b.GetScanLine(j) + n * k, src.GetScanLine(sy) + n * sx, size_t(n)))
                << k << "," << j;
          }
        }
      if (fmt == ie8p) {
        // The ie8p palette comes through with all 256 entries.
        ASSERT_EQ(b.PaletteLength(), 256);
        for (int i = 0; i < 256; ++i) EXPECT_EQ(b.GetPalette(i), src.GetPalette(i));
      }
    }
}

// Target index 1 maps to int(2.0 * 1) = 2, so columns and rows 0 and 2 are taken.
TEST(NearestCopy, HalvingTakesColumnsAndRowsZeroAndTwo) {
  TIEBitmap b;
  b.Allocate(4, 4, ie8g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.SetPixels_ie8(x, y, std::uint8_t(10 * y + x));
  ASSERT_TRUE(ResampleImage(b, 2, 2, rfNone, false));
  EXPECT_EQ(b.Pixels_ie8(0, 0), 0);
  EXPECT_EQ(b.Pixels_ie8(1, 0), 2);
  EXPECT_EQ(b.Pixels_ie8(0, 1), 20);
  EXPECT_EQ(b.Pixels_ie8(1, 1), 22);
}

// --- fixed-point linear / box -----------------------------------------------

// The rules, plainly: lerp with 17-bit fractions when enlarging, else averages
// of column (row) runs that share their boundaries.
Plane RefFastLinear(const Plane& s, int dw, int dh) {
  // Above 1 the axis enlarges and uses the lerp; at 1 or below it uses the box average.
  const double ax = double(dw) / s.w, ay = double(dh) / s.h;
  Plane work{dw, s.h, s.ch, std::vector<int>(size_t(dw) * s.h * s.ch)};
  for (int y = 0; y < s.h; ++y)
    for (int i = 0; i < dw; ++i) {
      const double x = i / ax;
      const int q = int(x);
      // The fraction is kept in 17 bits (131072 = 2^17), truncated.
      const int frac = int((x - q) * 131072.0);
      // r is the first source column of the next target column, so neighbouring runs share that
      // column. The 1e-10 stops an exact integer from truncating one lower. The last target
      // column's run is only q. At ax = 1, column i averages i and i+1.
      const int r = int(std::min(i + 1, dw - 1) / ax + 1e-10);
      for (int c = 0; c < s.ch; ++c) {
        if (ax > 1) {
          const int L = s.at(q, y, c), R = s.at(std::min(q + 1, s.w - 1), y, c);
          // floor rounds toward minus infinity, so a falling pair rounds down as well: 21 +
          // floor(-5.5) = 15.
          work.at(i, y, c) = L + int(std::floor(double(R - L) * frac / 131072.0));
        } else {
          int sum = 0;
          for (int t = q; t <= r; ++t) sum += s.at(t, y, c);
          // Integer division truncates the run's mean.
          work.at(i, y, c) = sum / (r - q + 1);
        }
      }
    }
  Plane out{dw, dh, s.ch, std::vector<int>(size_t(dw) * dh * s.ch)};
  for (int j = 0; j < dh; ++j)
    for (int i = 0; i < dw; ++i)
      for (int c = 0; c < s.ch; ++c) {
        if (ay > 1) {
          const double y = j / ay;
          const int row = int(y);
          const int f = int((y - row) * 131072.0);
          // The last row is paired with itself.
          const int U = work.at(i, row, c), D = work.at(i, row + 1 < s.h ? row + 1 : row, c);
          out.at(i, j, c) = U + int(std::floor(double(D - U) * f / 131072.0));
        } else {
          // Rows use the same shared-boundary runs but without the 1e-10 term.
          const int r0 = int(j / ay), r1 = int(std::min(j + 1, dh - 1) / ay);
          int sum = 0;
          for (int t = r0; t <= r1; ++t) sum += work.at(i, t, c);
          out.at(i, j, c) = sum / (r1 - r0 + 1);
        }
      }
  return out;
}

TEST(FastLinear, MatchesTheRulesOn24BitAndGray) {
  struct Case {
    int sw, sh, dw, dh;
  };
  for (const TIEPixelFormat fmt : {ie24RGB, ie8g})
    for (const Case c : {Case{37, 29, 13, 11}, Case{11, 7, 31, 23}, Case{20, 9, 20, 4}, Case{9, 20, 30, 20},
                         Case{3, 2, 7, 1}, Case{64, 48, 63, 47}, Case{301, 5, 7, 3}}) {
      SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " " << c.sw << "x" << c.sh << " to " << c.dw << "x"
                                      << c.dh);
      TIEBitmap b = test::MakeRandom(c.sw, c.sh, fmt, 9);
      const Plane expect = RefFastLinear(test::PlaneOf(b), c.dw, c.dh);
      ASSERT_TRUE(ResampleImage(b, c.dw, c.dh, rfFastLinear, false));
      ASSERT_EQ(b.PixelFormat(), fmt);
      EXPECT_EQ(test::PlaneOf(b).v, expect.v);
    }
}

TEST(FastLinear, HandCases) {
  // Enlarging: the lerp floors, also going down.
  struct Row {
    std::uint8_t a, b;
    int expect[4];
  };
  // 10 and 21 at half step give 10 + floor(5.5) = 15; 21 and 10 give 21 + floor(-5.5) = 15.
  for (const Row r : {Row{10, 21, {10, 15, 21, 21}}, Row{21, 10, {21, 15, 10, 10}}}) {
    TIEBitmap g;
    g.Allocate(2, 1, ie8g);
    g.SetPixels_ie8(0, 0, r.a);
    g.SetPixels_ie8(1, 0, r.b);
    ASSERT_TRUE(ResampleImage(g, 4, 1, rfFastLinear, false));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(g.Pixels_ie8(x, 0), r.expect[x]) << x;
  }
  // Only the height changes: each column is still averaged with its right-hand
  // neighbour; target row 0 averages rows 0..2, row 1 is row 2.
  TIEBitmap b;
  b.Allocate(4, 4, ie8g);
  const int v[4][4] = {{0, 10, 20, 31}, {4, 4, 4, 4}, {100, 0, 51, 7}, {9, 9, 9, 9}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.SetPixels_ie8(x, y, std::uint8_t(v[y][x]));
  ASSERT_TRUE(ResampleImage(b, 4, 2, rfFastLinear, false));
  // h is the horizontal pass at scale 1: each column averages with its right neighbour, and the
  // last column is kept.
  auto h = [&](int y, int x) { return x < 3 ? (v[y][x] + v[y][x + 1]) / 2 : v[y][x]; };
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(b.Pixels_ie8(x, 0), (h(0, x) + h(1, x) + h(2, x)) / 3) << x;
    EXPECT_EQ(b.Pixels_ie8(x, 1), h(2, x)) << x;
  }
}

// --- projections -------------------------------------------------------------

// Reference: a target pixel keeps the preserved colour when any pixel of its
// source block has it.
std::vector<bool> RefProject(const TIEBitmap& s, int dw, int dh, bool bw) {
  const int sw = s.Width(), sh = s.Height();
  std::vector<bool> out(size_t(dw) * dh);
  // Blocks tile the source: block k of n covers [k*len/n, (k+1)*len/n) (at least one pixel).
  auto first = [](int k, int n, int len) { return int(std::int64_t(k) * len / n); };
  // When enlarging, the next block can start at the same pixel. max keeps one pixel: for 9 to 20,
  // block 1 spans 0..0.
  auto last = [&](int k, int n, int len) { return std::max(first(k, n, len), first(k + 1, n, len) - 1); };
  for (int j = 0; j < dh; ++j)
    for (int k = 0; k < dw; ++k) {
      bool hit = false;
      for (int y = first(j, dh, sh); y <= last(j, dh, sh); ++y)
        for (int x = first(k, dw, sw); x <= last(k, dw, sw); ++x) {
          if (s.PixelFormat() == ie1g) {
            // For ie1g a true bit is white. rfProjectBW looks for black bits and rfProjectWB for
            // white ones.
            hit |= s.Pixels_ie1g(x, y) != bw;
          } else {
            const TRGB p = s.Pixels_ie24RGB(x, y);
            // Both thresholds are strict, so a channel of exactly 128 counts as neither.
            hit |= bw ? (p.r < 128 && p.g < 128 && p.b < 128) : (p.r > 128 && p.g > 128 && p.b > 128);
          }
        }
      out[size_t(j) * dw + k] = bw ? !hit : hit;  // as the bit: true = white
    }
  return out;
}

TEST(Projection, MatchesTheBlockRule) {
  struct Case {
    int sw, sh, dw, dh;
  };
  for (const TIEPixelFormat fmt : {ie24RGB, ie1g})
    for (const bool bw : {true, false})
      for (const Case c : {Case{40, 30, 13, 11}, Case{9, 7, 20, 15}, Case{33, 10, 33, 4}}) {
        SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " bw " << bw << " to " << c.dw << "x" << c.dh);
        TIEBitmap b = test::MakeRandom(c.sw, c.sh, fmt, 21);
        // Mostly one colour so that blocks differ: keep a sparse set of the other.
        std::mt19937 rng(4);
        for (int y = 0; y < c.sh; ++y)
          for (int x = 0; x < c.sw; ++x) {
            // About one pixel in 23 gets the colour that the filter preserves.
            const bool rare = rng() % 23 == 0;
            const bool white = bw ? !rare : rare;
            if (fmt == ie1g)
              b.SetPixels_ie1g(x, y, white);
            else if (!white)
              b.SetPixels_ie24RGB(x, y, CreateRGB(120, 3, 127));
            else
              b.SetPixels_ie24RGB(x, y, CreateRGB(129, 250, 200));
          }
        const auto expect = RefProject(b, c.dw, c.dh, bw);
        ASSERT_TRUE(ResampleImage(b, c.dw, c.dh, bw ? rfProjectBW : rfProjectWB, false));
        ASSERT_EQ(b.PixelFormat(), ie1g);
        for (int j = 0; j < c.dh; ++j)
          for (int k = 0; k < c.dw; ++k) ASSERT_EQ(b.Pixels_ie1g(k, j), expect[size_t(j) * c.dw + k]) << k << "," << j;
      }
}

TEST(Projection, OneBlackPixelOnWhite) {
  for (const TIEPixelFormat fmt : {ie24RGB, ie1g}) {
    TIEBitmap page;
    page.Allocate(64, 64, fmt);
    page.Fill(fmt == ie1g ? 1 : 0xFFFFFF);
    if (fmt == ie1g)
      page.SetPixels_ie1g(21, 42, false);
    else
      page.SetPixels_ie24RGB(21, 42, CreateRGB(0, 0, 0));
    TIEBitmap wb(page);
    ASSERT_TRUE(ResampleImage(page, 8, 8, rfProjectBW, false));
    int black = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) black += !page.Pixels_ie1g(x, y);
    EXPECT_EQ(black, 1);
    EXPECT_FALSE(page.Pixels_ie1g(2, 5));  // the block of (21, 42) at 8:1 (columns 16..23, rows 40..47)
    ASSERT_TRUE(ResampleImage(wb, 8, 8, rfProjectWB, false));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_TRUE(wb.Pixels_ie1g(x, y));
  }
}

TEST(Projection, LinesAtTheLastColumnAndRowSurvive) {
  // A one-pixel black line on the right or bottom edge, halved (and reduced by 3 with
  // a remainder): the last target column or row must show it.
  struct Case {
    int sw, sh, dw, dh;
    bool column;
  };
  for (const TIEPixelFormat fmt : {ie24RGB, ie1g})
    for (const Case c : {Case{16, 10, 8, 5, true}, Case{16, 10, 8, 5, false}, Case{17, 11, 5, 3, true},
                         Case{17, 11, 5, 3, false}}) {
      SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " " << c.sw << "x" << c.sh << (c.column ? " column" : " row"));
      TIEBitmap page;
      page.Allocate(c.sw, c.sh, fmt);
      page.Fill(fmt == ie1g ? 1 : 0xFFFFFF);
      const int n = c.column ? c.sh : c.sw;
      for (int i = 0; i < n; ++i) {
        const int x = c.column ? c.sw - 1 : i, y = c.column ? i : c.sh - 1;
        if (fmt == ie1g)
          page.SetPixels_ie1g(x, y, false);
        else
          page.SetPixels_ie24RGB(x, y, CreateRGB(0, 0, 0));
      }
      ASSERT_TRUE(ResampleImage(page, c.dw, c.dh, rfProjectBW, false));
      for (int i = 0; i < (c.column ? c.dh : c.dw); ++i)
        EXPECT_FALSE(c.column ? page.Pixels_ie1g(c.dw - 1, i) : page.Pixels_ie1g(i, c.dh - 1)) << i;
    }
}

TEST(Projection, MidGrayIsNeitherBlackNorWhite) {
  for (const TResampleFilter f : {rfProjectBW, rfProjectWB}) {
    TIEBitmap b;
    b.Allocate(6, 6, ie24RGB);
    // Each channel is 128, which is neither below 128 nor above it.
    b.Fill(0x808080);
    ASSERT_TRUE(ResampleImage(b, 3, 3, f, false));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(b.Pixels_ie1g(x, y), f == rfProjectBW);
  }
}

// --- 1-bit linear and box ------------------------------------------------------

Plane RefOneBit(const TIEBitmap& s, int dw, int dh) {
  const int sw = s.Width(), sh = s.Height();
  Plane out{dw, dh, 1, std::vector<int>(size_t(dw) * dh)};
  auto bit = [&](int x, int y) { return s.Pixels_ie1g(x, y) ? 255 : 0; };
  // If either axis does not shrink, both axes take the 17-bit lerp on 0/255 values, even the
  // shrinking one. Only a reduction on both axes uses the box.
  if (dw >= sw || dh >= sh) {
    const double ax = double(dw) / sw, ay = double(dh) / sh;
    Plane work{dw, sh, 1, std::vector<int>(size_t(dw) * sh)};
    for (int y = 0; y < sh; ++y)
      for (int i = 0; i < dw; ++i) {
        const double x = i / ax;
        const int q = int(x), f = int((x - q) * 131072.0);
        const int L = bit(q, y), R = bit(std::min(q + 1, sw - 1), y);
        work.at(i, y) = L + int(std::floor(double(R - L) * f / 131072.0));
      }
    for (int j = 0; j < dh; ++j)
      for (int i = 0; i < dw; ++i) {
        const double y = j / ay;
        const int row = int(y), f = int((y - row) * 131072.0);
        const int U = work.at(i, row), D = work.at(i, row + 1 < sh ? row + 1 : row);
        out.at(i, j) = U + int(std::floor(double(D - U) * f / 131072.0));
      }
    return out;
  }
  // The box spans about ex (ey) source pixels centred on j * ex (i * ey), clamped to the bitmap.
  const double ex = double(sw) / dw, ey = double(sh) / dh;
  for (int i = 0; i < dh; ++i)
    for (int j = 0; j < dw; ++j) {
      const int y0 = std::clamp(int(ey * i - ey / 2), 0, sh - 1);
      // The row span's upper end adds half of the truncated ey, while the column span adds ex / 2
      // itself.
      const int y1 = std::clamp(int(int(ey) / 2.0 + ey * i), 0, sh - 1);
      const int x0 = std::clamp(int(ex * j - ex / 2), 0, sw - 1);
      const int x1 = std::clamp(int(ex / 2 + ex * j), 0, sw - 1);
      int set = 0, n = 0;
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x, ++n) set += s.Pixels_ie1g(x, y);
      // 255 times the share of set bits, with integer division truncating.
      out.at(j, i) = 255 * set / n;
    }
  return out;
}

TEST(OneBitLinear, MatchesTheRulesForEachFilter) {
  struct Case {
    int sw, sh, dw, dh;
  };
  for (const TResampleFilter f : {rfFastLinear, rfBilinear, rfBicubic})
    for (const Case c :
         {Case{40, 30, 20, 15}, Case{41, 33, 13, 10}, Case{9, 7, 20, 15}, Case{30, 9, 12, 20}, Case{25, 25, 25, 12}}) {
      SCOPED_TRACE(testing::Message() << "filter " << int(f) << " to " << c.dw << "x" << c.dh);
      TIEBitmap b = test::MakeRandom(c.sw, c.sh, ie1g, 8);
      const Plane expect = RefOneBit(b, c.dw, c.dh);
      ASSERT_TRUE(ResampleImage(b, c.dw, c.dh, f, false));
      // The 1-bit source comes out as ie24RGB with three equal channels.
      ASSERT_EQ(b.PixelFormat(), ie24RGB);
      const Plane got = test::PlaneOf(b);
      for (int y = 0; y < c.dh; ++y)
        for (int x = 0; x < c.dw; ++x)
          for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(got.at(x, y, ch), expect.at(x, y)) << x << "," << y;
    }
}

TEST(OneBitLinear, GrayIsTheShareOfWhite) {
  // Columns go white, white, black. At 3:1 the box of target column j spans
  // source columns 3j - 2 .. 3j + 1 (3 of 4 white); column 0 spans 0..1.
  TIEBitmap b;
  b.Allocate(60, 60, ie1g);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) b.SetPixels_ie1g(x, y, x % 3 != 2);
  ASSERT_TRUE(ResampleImage(b, 20, 20, rfFastLinear, false));
  for (int y = 0; y < 20; ++y) {
    // Column 0's box is clamped to columns 0..1, both white, giving 255.
    EXPECT_EQ(b.Pixels_ie24RGB(0, y).g, 255);
    // Three of four white gives 255 * 3 / 4 = 191.25, truncated to 191.
    for (int x = 1; x < 20; ++x) ASSERT_EQ(b.Pixels_ie24RGB(x, y), CreateRGB(191, 191, 191)) << x << "," << y;
  }
}

}  // namespace
}  // namespace quire
