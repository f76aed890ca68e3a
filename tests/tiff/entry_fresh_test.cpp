// The TIFF writer in a program that sets nothing up: no dispatcher is made, no
// start-up call runs, and nothing but the writer is used (a program that only
// writes links no reader), as a user of the library may do.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tiff/tiffwrite.h"

namespace quire {
namespace {

TRGB Colour(int x, int y) { return TRGB{std::uint8_t(x * 3), std::uint8_t(y * 7), std::uint8_t(x ^ y)}; }

TIEBitmap Picture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixels_ie24RGB(x, y, Colour(x, y));
  return b;
}

TEST(FreshProcess, WriteTIFFPageCodesTheCompressionItWasAskedFor) {
  for (const TIOTIFFCompression c : {ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_ZIP}) {
    SCOPED_TRACE(testing::Message() << "compression " << int{c});
    TIEBitmap b = Picture(61, 23);
    TIOParamsVals p;
    p.TIFF_Compression = c;
    TMemoryStream s;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    ASSERT_EQ(WriteTIFFPage(s, false, &b, progress, p), 1);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(p.TIFF_Compression, c) << "the record says what was written";
    const std::string path = qptest::TempPath("fresh_write_" + std::to_string(c));
    ASSERT_TRUE(qptest::SaveBytes(path, s.Data()));
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint16_t compression = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, c == ioTIFF_LZW ? COMPRESSION_LZW : c == ioTIFF_PACKBITS ? COMPRESSION_PACKBITS
                                                                                      : COMPRESSION_DEFLATE);
    std::vector<std::uint32_t> px(61 * 23);
    ASSERT_EQ(TIFFReadRGBAImageOriented(t, 61, 23, px.data(), ORIENTATION_TOPLEFT, 0), 1);
    TIFFClose(t);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 61; ++x) {
        const std::uint32_t v = px[static_cast<std::size_t>(y * 61 + x)];
        const TRGB want = Colour(x, y);
        ASSERT_EQ(TIFFGetR(v), want.r) << x << "," << y;
        ASSERT_EQ(TIFFGetG(v), want.g) << x << "," << y;
        ASSERT_EQ(TIFFGetB(v), want.b) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace quire
