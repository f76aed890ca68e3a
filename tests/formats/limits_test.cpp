// Size limits of the readers: a page is refused for being larger than the pixel
// budget or than its coded data can describe, never for compressing well.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "formats/imageio.h"
#include "raster/budget.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

TEST(ReadLimits, BlankA4At600DpiInG4ReadsAndTheBudgetRefusesWhatIsAboveIt) {
  qptest::ScratchDir scratch("limits");
  const struct {
    const char* name;
    std::uint16_t compression;
  } cases[] = {{"g4.tif", COMPRESSION_CCITTFAX4}, {"g3.tif", COMPRESSION_CCITTFAX3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank rows: libtiff codes each in a few bits, as scanners do.
    const std::string path = scratch.File(c.name);
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4960);  // A4 at 600 dpi
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 7016);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    if (c.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7016);
    std::vector<std::uint8_t> row(620, 0);
    for (std::uint32_t y = 0; y < 7016; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    TIFFClose(t);
    ASSERT_LT(std::filesystem::file_size(path), 32000u);  // far below one byte per 8800 pixels

    TIEBitmap bmp;
    TIEImageIO io(&bmp);
    io.LoadFromFile(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(bmp.Width(), 4960);
    EXPECT_EQ(bmp.Height(), 7016);

    // The page written back (our own blank G4 output) reads too.
    io.Params().TIFF_Compression = ioTIFF_G4FAX;
    const std::string again = scratch.File(std::string("again-") + c.name);
    io.SaveToFileTIFF(again);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap back;
    TIEImageIO io2(&back);
    io2.LoadFromFile(again);
    EXPECT_FALSE(io2.Aborting());
    EXPECT_EQ(back.Height(), 7016);

    io2.Params().PixelBudget = 4960LL * 7016 - 1;
    io2.LoadFromFile(again);
    EXPECT_TRUE(io2.Aborting()) << "one pixel over the budget";
    EXPECT_NE(io2.LastError().Message().find("pixel budget of 34799359"), std::string::npos)
        << io2.LastError().Message();
    TIEBitmap other;
    TIEImageIO io3(&other);
    io3.LoadFromFile(again);
    EXPECT_FALSE(io3.Aborting()) << "the budget is the reading record's own";
  }
}

}  // namespace
}  // namespace quire
