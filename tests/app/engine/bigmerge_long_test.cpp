// A real merge past 4 GiB: three copies of a 1.4 GiB uncompressed page. The third
// page turns the target into BigTIFF; libtiff reads every page back. Needs about
// 6 GB of disk and minutes: labelled "long", and it runs only when QP_LONG_TESTS=1
// (QP_LONG_TESTS=1 ctest -L long), so that ordinary test runs pass over it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/engine/batch.h"
#include "tests/app/engine/engine_test_host.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

using TQuietHost = enginetest::TTestHost;

constexpr std::uint32_t kWidth = 20000;
constexpr std::uint32_t kHeight = 25000;  // 1.5e9 bytes of RGB

std::uint8_t Sample(std::uint32_t x, std::uint32_t y, int c) { return static_cast<std::uint8_t>(x + 3 * y + 85 * c); }

bool WriteInput(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w8");
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(kWidth) * 3);
  bool ok = true;
  for (std::uint32_t y = 0; y < kHeight && ok; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) row[static_cast<std::size_t>(x) * 3 + c] = Sample(x, y, c);
    ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t) == 1;
  TIFFClose(t);
  return ok;
}

TEST(BigMerge, ThreePagesOfOnePointFourGiBBecomeABigTIFFLibtiffReads) {
  if (std::getenv("QP_LONG_TESTS") == nullptr || std::string(std::getenv("QP_LONG_TESTS")) != "1")
    GTEST_SKIP() << "set QP_LONG_TESTS=1 to run";
  qptest::ScratchDir scratch{"bigmerge"};
  const fs::path dir = scratch.Path();
  const std::string input = (dir / "page.tif").string();
  ASSERT_TRUE(WriteInput(input));
  TQuietHost host;
  TBatchEngine engine{host};
  engine.Settings().savein = (dir / "out").string();
  engine.Settings().tiffcompression = "None";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.AddFile(input));
  engine.Start();
  EXPECT_EQ(engine.Stats().PagesWritten, 3);
  EXPECT_EQ(engine.Stats().PagesFailed, 0);
  EXPECT_EQ(std::count_if(host.Lines.begin(), host.Lines.end(),
                          [](const std::string& l) { return l.find("BigTIFF") != std::string::npos; }),
            1);
  fs::remove(input);
  const std::string merged = (dir / "out" / "merged.tif").string();
  ASSERT_GT(fs::file_size(merged), 4.2e9);
  // tiffinfo -D reads every strip of every page and reports any problem.
  std::string out;
  {
    FILE* p = popen(("tiffinfo -D '" + merged + "' 2>&1 | grep -ci -e warning -e error").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    pclose(p);
  }
  EXPECT_EQ(out, "0\n");
  TIFF* t = TIFFOpen(merged.c_str(), "r");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(TIFFIsBigTIFF(t));
  int pages = 0;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(kWidth) * 3);
  do {
    ++pages;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    for (std::uint32_t y : {0u, 12345u, kHeight - 1}) {
      ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
      for (std::uint32_t x : {0u, 777u, kWidth - 1})
        for (int c = 0; c < 3; ++c) ASSERT_EQ(row[static_cast<std::size_t>(x) * 3 + c], Sample(x, y, c));
    }
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  EXPECT_EQ(pages, 3);
}

}  // namespace
}  // namespace quire
