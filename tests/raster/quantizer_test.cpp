// Colour quantizer: gray detection, exact colours, box split, NeuQuant, lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "raster/bitmap.h"
#include "raster/convert.h"
#include "raster/quantizer.h"

namespace quire {
namespace {

// Builds a zeroed bitmap held in memory. Every row is cleared across its full Rowlen, padding
// included, so any pixel a test does not set reads as black.
std::unique_ptr<TIEBitmap> MakeBitmap(int w, int h, TIEPixelFormat f) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieMemory);
  EXPECT_TRUE(b->Allocate(w, h, f));
  for (int y = 0; y < h; ++y) std::memset(b->GetScanLine(y), 0, static_cast<std::size_t>(b->Rowlen()));
  return b;
}

// A smooth colour field with thousands of distinct colours.
std::unique_ptr<TIEBitmap> Gradient(int w, int h) {
  // Red runs 0..255 across the width and green 0..255 down the height. Blue is (x + y) * 127 / (w
  // + h), so on 64 x 64 it peaks at 126 * 127 / 128 = 125. Every pixel gets its own colour, so no
  // 16- to 256-entry palette can be exact.
  auto b = MakeBitmap(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->SetPixels_ie24RGB(x, y, CreateRGB(x * 255 / (w - 1), y * 255 / (h - 1), (x + y) * 127 / (w + h)));
  return b;
}

// Sum of the three absolute channel differences, from 0 for equal colours up to 765 for black
// against white.
int Distance(const TRGB& a, const TRGB& b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// Mean city-block error of the page mapped through the palette.
double MeanError(const TIEBitmap& b, const TIEQuantizer& q, const std::vector<TRGB>& pal) {
  // Maps every pixel through GetRGBIndex and averages its distance to the chosen entry over Width
  // * Height pixels.
  double sum = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels_ie24RGB(x, y);
      const int i = q.GetRGBIndex(c);
      EXPECT_GE(i, 0);
      EXPECT_LT(i, static_cast<int>(pal.size()));
      // An index outside the palette returns 1e9 at once, so the caller's upper bound fails
      // instead of the palette being read out of range.
      if (i < 0 || i >= static_cast<int>(pal.size())) return 1e9;
      sum += Distance(c, pal[static_cast<std::size_t>(i)]);
    }
  return sum / (double(b.Width()) * b.Height());
}

// Pre-fills palettes so a test can tell which entries the quantizer wrote and which it left alone.
const TRGB kSentinel = CreateRGB(1, 2, 3);

// Three colours fit in 16 entries, so the palette is exact and ordered by first sight in row-major
// order: green at (0,0), red at (2,0), blue at (4,0). A colour not on the page gets -1.
TEST(Quantizer, ExactColoursInOrderOfFirstAppearance) {
  auto b = MakeBitmap(5, 2, ie24RGB);
  const TRGB red = CreateRGB(255, 0, 0), green = CreateRGB(0, 200, 0), blue = CreateRGB(0, 0, 90);
  const TRGB row0[] = {green, green, red, green, blue};
  for (int x = 0; x < 5; ++x) {
    b->SetPixels_ie24RGB(x, 0, row0[x]);
    b->SetPixels_ie24RGB(x, 1, blue);
  }
  std::vector<TRGB> pal(16, kSentinel);
  TIEQuantizer q(*b, 16, 255, pal.data());
  EXPECT_FALSE(q.GrayScale());
  EXPECT_TRUE(q.Exact());
  EXPECT_EQ(pal[0], green);
  EXPECT_EQ(pal[1], red);
  EXPECT_EQ(pal[2], blue);
  EXPECT_EQ(pal[3], kSentinel);  // entries not produced keep their contents
  EXPECT_EQ(q.GetRGBIndex(green), 0);
  EXPECT_EQ(q.GetRGBIndex(red), 1);
  EXPECT_EQ(q.GetRGBIndex(blue), 2);
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(9, 9, 8)), -1);
}

// With a single colour, only entry 0 is written and entry 1 keeps the sentinel.
TEST(Quantizer, OneColourPage) {
  auto b = MakeBitmap(7, 7, ie24RGB);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) b->SetPixels_ie24RGB(x, y, CreateRGB(10, 20, 30));
  std::vector<TRGB> pal(16, kSentinel);
  TIEQuantizer q(*b, 16, 255, pal.data());
  EXPECT_TRUE(q.Exact());
  EXPECT_EQ(pal[0], CreateRGB(10, 20, 30));
  EXPECT_EQ(pal[1], kSentinel);
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(10, 20, 30)), 0);
}

// A page of 40 colours (as a palette PNG is saved from) maps exactly, whether its
// rows come from memory or from a temporary file, and is left as it was.
TEST(Quantizer, FewColoursMapExactlyFromMemoryAndFileWithoutChangingThePage) {
  for (bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "file" : "memory");
    TIEBitmap b;
    // A minimum file size of 1 << 40 keeps the first bitmap in memory, and 16 sends the second to
    // a file. The pattern has 8 x 5 = 40 colours either way.
    b.SetMinFileSize(inFile ? 16 : std::int64_t{1} << 40);
    ASSERT_TRUE(b.Allocate(37, 23, ie24RGB));
    ASSERT_EQ(b.Location(), inFile ? ieFile : ieMemory);
    const auto colour = [](int x, int y) {
      return CreateRGB(static_cast<std::uint8_t>((x % 8) * 30), static_cast<std::uint8_t>((y % 5) * 50), 100);
    };
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) b.SetPixels_ie24RGB(x, y, colour(x, y));
    std::vector<TRGB> pal(256, kSentinel);
    TIEQuantizer q(b, 256, 0, pal.data());
    EXPECT_TRUE(q.Exact());
    // Exactly 40 entries are produced, indices 0..39, so entry 40 still holds the sentinel.
    EXPECT_EQ(pal[40], kSentinel);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) {
        // Re-reading each pixel checks that quantizing did not alter the page. Each colour's index
        // must then point at an entry equal to that colour.
        ASSERT_EQ(b.Pixels_ie24RGB(x, y), colour(x, y)) << x << "," << y;
        const int i = q.GetRGBIndex(colour(x, y));
        ASSERT_TRUE(i >= 0 && i < 40) << x << "," << y;
        ASSERT_EQ(pal[static_cast<std::size_t>(i)], colour(x, y)) << x << "," << y;
      }
  }
}

// All three pixels have equal channels, so the page counts as gray. The palette becomes an even
// ramp rather than the page's three levels, and Exact is false.
TEST(Quantizer, GrayPagesGetARamp) {
  auto b = MakeBitmap(3, 1, ie24RGB);
  for (int x = 0; x < 3; ++x) b->SetPixels_ie24RGB(x, 0, CreateRGB(x * 100, x * 100, x * 100));
  std::vector<TRGB> pal(16, kSentinel);
  TIEQuantizer q(*b, 16, 255, pal.data());
  EXPECT_TRUE(q.GrayScale());
  EXPECT_FALSE(q.Exact());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pal[static_cast<std::size_t>(i)], CreateRGB(16 * i, 16 * i, 16 * i));
  // Level 200 lies halfway between entry 12 (192) and entry 13 (208), and the lookup is expected
  // to give 12.
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(200, 200, 200)), 12);

  std::vector<TRGB> pal256(256);
  TIEQuantizer q256(*b, 256, 255, pal256.data());
  // With 256 entries the ramp step is 1, so level 77 sits at entry 77 and maps back to it.
  EXPECT_EQ(pal256[77], CreateRGB(77, 77, 77));
  EXPECT_EQ(q256.GetRGBIndex(CreateRGB(77, 77, 77)), 77);
}

TEST(Quantizer, GrayDetectionByFormat) {
  struct Case {
    TIEPixelFormat f;
    std::vector<std::uint8_t> pixel;
    bool gray;
  };
  // Each case writes one pixel at the start of row 1 of a zeroed 2 x 2 bitmap, so that pixel alone
  // decides. For ie48RGB each channel is two bytes, so {1,2,1,2,1,2} has three equal channels. For
  // ie32RGB the fourth byte is not compared with the other three.
  const Case cases[] = {
      {ie1g, {0x80}, true},
      {ie8g, {77}, true},
      {ie16g, {1, 2}, true},
      {ieCMYK, {1, 2, 3, 4}, true},  // formats without a colour test count as gray
      {ie24RGB, {5, 5, 5}, true},
      {ie24RGB, {5, 5, 6}, false},
      {ie32RGB, {9, 9, 9, 0}, true},
      {ie32RGB, {9, 8, 9, 255}, false},
      {ie48RGB, {1, 2, 1, 2, 1, 2}, true},
      {ie48RGB, {1, 2, 1, 2, 2, 2}, false},
  };
  for (const auto& c : cases) {
    auto b = MakeBitmap(2, 2, c.f);
    std::memcpy(b->GetScanLine(1), c.pixel.data(), c.pixel.size());
    std::vector<TRGB> pal(4);
    TIEQuantizer q(*b, 4, 255, pal.data());
    EXPECT_EQ(q.GrayScale(), c.gray) << int(c.f);
  }
}

TEST(Quantizer, PaletteSources) {
  // For a paletted page the colours come from the bitmap's own palette. The expectations match
  // bitmap entries 0, 1 and 3, the last being one of the black entries.
  auto b = MakeBitmap(2, 1, ie8p);
  for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(0, 0, 0));
  b->SetPalette(0, CreateRGB(50, 0, 0));
  b->SetPalette(1, CreateRGB(0, 60, 0));
  b->SetPalette(2, CreateRGB(50, 0, 0));  // a duplicate: the first index answers
  std::vector<TRGB> pal(4, kSentinel);
  TIEQuantizer q(*b, 4, 255, pal.data());
  EXPECT_FALSE(q.GrayScale());
  EXPECT_EQ(pal[0], CreateRGB(50, 0, 0));
  EXPECT_EQ(pal[1], CreateRGB(0, 60, 0));
  EXPECT_EQ(pal[3], CreateRGB(0, 0, 0));
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(50, 0, 0)), 0);
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(0, 60, 0)), 1);
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(0, 0, 0)), 3);
  // A colour missing from the palette returns PaletteLength() here, where exact mode returns -1.
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(7, 7, 7)), b->PaletteLength());

  // A palette of grays counts as gray: indices follow the gray level.
  for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(255 - i, 255 - i, 255 - i));
  // White now sits at bitmap index 0 yet maps to entry 15, the top of the 16-step ramp.
  std::vector<TRGB> pal16(16);
  TIEQuantizer g(*b, 16, 255, pal16.data());
  EXPECT_TRUE(g.GrayScale());
  EXPECT_EQ(g.GetRGBIndex(CreateRGB(255, 255, 255)), 15);
}

TEST(Quantizer, MethodChoice) {
  auto b = Gradient(64, 64);
  struct Case {
    int selector, ncol, method;
  };
  // Selector -1 lets the quantizer choose: 16 or 127 entries give method 1, and 128 or more give
  // method 0. Selectors 1 and 0 force that method whatever the entry count.
  const Case cases[] = {{-1, 16, 1}, {-1, 127, 1}, {-1, 128, 0}, {-1, 256, 0}, {1, 256, 1}, {0, 16, 0}};
  for (const auto& c : cases) {
    gIEQuantizerMethod = c.selector;
    std::vector<TRGB> pal(static_cast<std::size_t>(c.ncol));
    TIEQuantizer q(*b, c.ncol, 255, pal.data());
    // The global is read during construction. Putting it back to -1 straight away keeps later
    // cases and tests on the automatic choice.
    gIEQuantizerMethod = -1;
    EXPECT_FALSE(q.Exact());
    EXPECT_EQ(q.Method(), c.method) << c.selector << " " << c.ncol;
    // Either method keeps the page recognisable.
    EXPECT_LT(MeanError(*b, q, pal), c.ncol >= 128 ? 20.0 : 45.0) << c.selector << " " << c.ncol;
  }
}

TEST(Quantizer, BoxSplitSeparatesClusters) {
  // Four clusters of shades, far apart: four boxes, one per cluster.
  const TRGB centres[] = {CreateRGB(40, 40, 200), CreateRGB(220, 30, 30), CreateRGB(30, 220, 60), CreateRGB(240, 240, 240)};
  auto b = MakeBitmap(40, 40, ie24RGB);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const TRGB c = centres[(y / 20) * 2 + x / 20];
      // d runs -10..9 and is added to red and taken from green, while blue moves by -5..4.
      // Example: at x = 20, y = 0 the centre is (220, 30, 30), d = -10, and the pixel becomes
      // (210, 40, 25).
      const int d = (x % 20) - 10;
      b->SetPixels_ie24RGB(x, y, CreateRGB(c.r + d, c.g - d, c.b + (y % 10) - 5));
    }
  std::vector<TRGB> pal(4, kSentinel);
  TIEQuantizer q(*b, 4, 255, pal.data());
  ASSERT_EQ(q.Method(), 1);
  for (const TRGB& c : centres) {
    const int i = q.GetRGBIndex(c);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, 4);
    // Each centre's entry must lie within 24 of it, while a cluster spreads up to 19 on red and
    // green and 9 on blue.
    EXPECT_LT(Distance(pal[static_cast<std::size_t>(i)], c), 24) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // Every pixel of a cluster maps to the same entry as its centre.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      ASSERT_EQ(q.GetRGBIndex(b->Pixels_ie24RGB(x, y)), q.GetRGBIndex(centres[(y / 20) * 2 + x / 20])) << x << "," << y;
}

TEST(Quantizer, BoxSplitCountsPagesWiderThan65535) {
  // Dark reds up to x = 66000, bright greens beyond: a 16-bit width would never
  // see the greens.
  const int w = 70000;
  auto b = MakeBitmap(w, 1, ie24RGB);
  for (int x = 0; x < w; ++x) {
    // v cycles 0..39, so x below 66000 gives reds (100..139, 0..39, 0) and the last 4000 pixels
    // give greens (0, 200..239, 0..39).
    const int v = x % 40;
    b->SetPixels_ie24RGB(x, 0, x < 66000 ? CreateRGB(100 + v, v, 0) : CreateRGB(0, 200 + v, v));
  }
  std::vector<TRGB> pal(16, kSentinel);
  TIEQuantizer q(*b, 16, 255, pal.data());
  ASSERT_EQ(q.Method(), 1);
  // An entry within 40 of this green exists only if the last 4000 pixels were counted.
  const TRGB green = CreateRGB(0, 220, 20);
  const int i = q.GetRGBIndex(green);
  ASSERT_GE(i, 0);
  ASSERT_LT(i, 16);
  EXPECT_LT(Distance(pal[static_cast<std::size_t>(i)], green), 40);
}

TEST(Quantizer, NeuQuantFindsTightClusters) {
  // 150 well separated colours, each in three shades: 450 colours for 256
  // neurons. Every pixel is a learning sample (quality 100).
  std::vector<TRGB> colours;
  // Bases step by 45 or 55 and shades differ by 1 in blue. Pixel i takes colour i mod 450, so the
  // 90000 pixels repeat the set 200 times.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 5; ++g)
      for (int b = 0; b < 5; ++b)
        for (int shade = 0; shade < 3; ++shade) colours.push_back(CreateRGB(20 + r * 45, 10 + g * 55, 10 + b * 55 + shade));
  auto bmp = MakeBitmap(300, 300, ie24RGB);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) bmp->SetPixels_ie24RGB(x, y, colours[static_cast<std::size_t>((y * 300 + x) % 450)]);
  std::vector<TRGB> pal(256);
  gIENeuQuantQuality = 100;
  TIEQuantizer q(*bmp, 256, 255, pal.data());
  gIENeuQuantQuality = -1;
  ASSERT_EQ(q.Method(), 0);
  // A mean under 10 needs the 256 neurons to settle on the 150 clusters, whose shades lie within 2
  // of each other.
  EXPECT_LT(MeanError(*bmp, q, pal), 10.0);
}

TEST(Quantizer, NeuQuantOnPagesSmallerThanItsStep) {
  // Fewer pixels than the sampling step (499): sampling must wrap within the page.
  for (int n : {129, 200, 498, 499, 997}) {
    auto b = MakeBitmap(n, 1, ie24RGB);
    for (int x = 0; x < n; ++x) b->SetPixels_ie24RGB(x, 0, CreateRGB(x % 256, (x * 7) % 256, (x * 13) % 256));
    std::vector<TRGB> pal(128);
    TIEQuantizer q(*b, 128, 255, pal.data());
    ASSERT_EQ(q.Method(), 0) << n;
    EXPECT_LT(MeanError(*b, q, pal), 60.0) << n;
  }
}

TEST(Quantizer, NeuQuantQualitySetting) {
  auto b = Gradient(100, 100);
  for (int quality : {0, 50, 100}) {
    gIENeuQuantQuality = quality;
    std::vector<TRGB> pal(256);
    TIEQuantizer q(*b, 256, 255, pal.data());
    gIENeuQuantQuality = -1;
    EXPECT_EQ(q.Method(), 0);
    EXPECT_LT(MeanError(*b, q, pal), quality == 0 ? 35.0 : 25.0) << quality;
  }
}

TEST(Quantizer, ConversionToPaletteHonoursPaletteUsed) {
  // Converting into an 8-bit paletted bitmap with PaletteUsed 16 must use only 16 entries. Every
  // index stays below 16, and the mean error over the 2500 pixels stays under 45.
  auto src = Gradient(50, 50);
  auto dst = MakeBitmap(50, 50, ie8p);
  dst->SetPaletteUsed(16);
  dst->CopyAndConvertFormat(*src);
  double err = 0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x) {
      const int i = dst->Pixels_ie8(x, y);
      ASSERT_LT(i, 16);
      err += Distance(dst->GetPalette(i), src->Pixels_ie24RGB(x, y));
    }
  EXPECT_LT(err / 2500, 45.0);
}

}  // namespace
}  // namespace quire
