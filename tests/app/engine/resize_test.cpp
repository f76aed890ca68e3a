// Shrink on load: a JPEG downsized far enough is decoded at a reduced DCT scale and the
// filter finishes the job. Off, a run gives exactly what the whole decode and the
// filter give; on, the same size and nearly the same pixels.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/engine/batch.h"
#include "app/engine/resize.h"
#include "formats/imageio.h"
#include "tests/app/engine/engine_test_host.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

TEST(ShrinkOnLoad, DivisorIsTheLargestThatLeavesTwiceTheTarget) {
  const struct {
    int W, H, tw, th, divisor;
  } cases[] = {
      {4000, 3000, 2000, 1500, 1},  // a halving: the decode would hold the target only once
      {4000, 3000, 1000, 750, 2},   {4000, 3000, 1001, 750, 1},  {4000, 3000, 1000, 751, 1},
      {4000, 3000, 500, 375, 4},    {4000, 3000, 501, 375, 2},   {4000, 3000, 250, 187, 8},
      {4000, 3000, 250, 188, 4},    {4000, 3000, 1, 1, 8},
      // libjpeg rounds the reduced sides up: 7999 / 8 gives 1000 columns.
      {7999, 7999, 500, 500, 8},    {7999, 7999, 501, 500, 4},   {4001, 3001, 1000, 750, 2},
      {4000, 3000, 0, 750, 1},      {4000, 3000, 4000, 3000, 1}, {1, 1, 1, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShrinkOnLoadDivisor(c.W, c.H, c.tw, c.th), c.divisor) << c.W << "x" << c.H << " to " << c.tw << "x"
                                                                    << c.th;
}

// Rows of an uncompressed RGB TIFF as libtiff reads them.
struct TRgbPage {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rows;
};
TRgbPage ReadRgb(const std::string& path) {
  TRgbPage p;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return p;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h);
  const tmsize_t n = TIFFScanlineSize(t);
  p.rows.resize(static_cast<std::size_t>(n) * p.h);
  for (std::uint32_t y = 0; y < p.h; ++y)
    if (TIFFReadScanline(t, p.rows.data() + y * n, y, 0) < 0) p.rows.clear();
  TIFFClose(t);
  return p;
}

// A photo-like page with fine detail: smooth shading, thin lines and a noisy patch, so a
// reduced decode shows if it is not followed by the filter the settings name.
void MakeJpeg(const std::string& path, int w, int h) {
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  unsigned seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      int r = 40 + 170 * x / w, g = 30 + 200 * y / h;
      int b = 128 + static_cast<int>(60 * std::sin((x + 2 * y) / 30.0));
      if (x % 80 < 8 && y < h / 2) r = g = b = 20;                          // dark bars
      if (x > w / 2 && y > h / 2) g += static_cast<int>(seed >> 28) - 8;  // fine noise
      ppm += static_cast<char>(r);
      ppm += static_cast<char>(g);
      ppm += static_cast<char>(b);
    }
  const std::string src = path + ".ppm";
  qptest::SaveBytes(src, std::vector<std::uint8_t>(ppm.begin(), ppm.end()));
  ASSERT_EQ(std::system(("cjpeg -quality 92 -outfile '" + path + "' '" + src + "'").c_str()), 0);
  fs::remove(src);
}

class ShrinkOnLoadRun : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / "in");
    input = (dir / "in" / "photo.jpg").string();
    MakeJpeg(input, 1203, 901);
    engine.Settings().imageformat = kExtractTIFF;
    engine.Settings().tiffcompression = "None";
    engine.Settings().samplingmethod = "Lanczos3";
  }
  // Extracts the photo with the run's settings and shrink on load as given.
  TRgbPage Run(bool shrink) {
    engine.ClearList();
    host.Lines.clear();
    const fs::path out = dir / (shrink ? "on" : "off");
    fs::remove_all(out);
    engine.Settings().savein = out.string();
    engine.Settings().shrinkonload = shrink ? "true" : "false";
    engine.AddFile(input);
    engine.Start();
    return ReadRgb((out / "photo.tif").string());
  }
  std::string ResizeLine() const {
    for (const auto& l : host.Lines)
      if (l.rfind("Resizing from", 0) == 0) return l;
    return "";
  }

  qptest::ScratchDir scratch{"shrinkonload"};
  fs::path dir = scratch.Path();
  std::string input;
  enginetest::TTestHost host;
  TBatchEngine engine{host};
};

TEST_F(ShrinkOnLoadRun, OffIsTheExactFilterOutputOnIsTheSameSizeAndClose) {
  const struct {
    const char* method;
    const char* percent;
    const char* box;  // width x height of the pixel box, aspect kept
    int divisor;
  } cases[] = {
      {"1/2x", "100", "0", 1}, {"1/4x", "100", "0", 2}, {"Downsize by Percentage", "10", "0", 4},
      {"Downsize by Pixels", "100", "100", 4}, {"Downsize by Pixels", "100", "70", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.percent + " " + c.box);
    engine.Settings().resizingmethod = c.method;
    engine.Settings().percentage = c.percent;
    engine.Settings().maxwidth = c.box;
    engine.Settings().maxheight = c.box;
    engine.Settings().keepratioaspect = "true";
    const TRgbPage off = Run(false);
    const std::string offLine = ResizeLine();
    const TRgbPage on = Run(true);
    ASSERT_FALSE(off.rows.empty());
    ASSERT_FALSE(on.rows.empty());
    EXPECT_EQ(ResizeLine(), offLine);
    EXPECT_EQ(offLine.rfind("Resizing from 1203 x 901 to ", 0), 0u) << offLine;

    // Off: the whole decode and the filter, as a run without the switch gave.
    TIEBitmap whole;
    TIEImageIO io(&whole);
    io.Params().IsNativePixelFormat = true;
    io.LoadFromFile(input);
    const TRunSettings rs = ParseRunSettings(engine.Settings());
    ResizeImage(whole, rs);
    ASSERT_EQ(off.w, static_cast<std::uint32_t>(whole.Width()));
    ASSERT_EQ(off.h, static_cast<std::uint32_t>(whole.Height()));
    const auto [tw, th] = ResizeTarget(1203, 901, rs);
    EXPECT_EQ(tw, whole.Width());
    EXPECT_EQ(th, whole.Height());
    EXPECT_EQ(ShrinkOnLoadDivisor(1203, 901, tw, th), c.divisor);
    bool same = true;
    for (int y = 0; y < whole.Height() && same; ++y) {
      const std::uint8_t* bgr = whole.GetScanLine(y);
      for (int x = 0; x < whole.Width() && same; ++x)
        for (int k = 0; k < 3; ++k) same = same && off.rows[(std::size_t(y) * off.w + x) * 3 + k] == bgr[3 * x + 2 - k];
    }
    EXPECT_TRUE(same) << "the switch off is not the whole decode and the filter";

    // On: the size exactly, the pixels close; a halving decodes whole as before.
    EXPECT_EQ(on.w, off.w);
    EXPECT_EQ(on.h, off.h);
    ASSERT_EQ(on.rows.size(), off.rows.size());
    double sum = 0;
    int worst = 0;
    for (std::size_t i = 0; i < on.rows.size(); ++i) {
      const int d = std::abs(int(on.rows[i]) - int(off.rows[i]));
      sum += d;
      worst = std::max(worst, d);
    }
    const double mean = sum / static_cast<double>(on.rows.size());
    // Smooth shading alone differs by under half a level on average; the bars' edges
    // and the noise by 1.5 (1/2 scale) to 4.4 (1/8 scale) levels.
    if (c.divisor == 1) {
      EXPECT_EQ(worst, 0);
    } else {
      EXPECT_GT(worst, 0) << "no reduced decode";
      EXPECT_LT(mean, 6.0);
    }
  }
}

}  // namespace
}  // namespace quire
