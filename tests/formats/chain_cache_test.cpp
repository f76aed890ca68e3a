// The dispatcher keeps the page chain of the TIFF file it read last while the file is
// unchanged: a file rewritten in place with the same size and a newer modification
// time is walked again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/imageio.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

// Gray pages of the given widths, one strip each: files of the same widths in
// another order have the same size and their directories elsewhere.
std::string PagesOfWidths(const std::string& path, const std::vector<std::uint32_t>& widths) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  for (const std::uint32_t w : widths) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 10u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 10u);
    std::vector<std::uint8_t> row(w, static_cast<std::uint8_t>(w));
    for (std::uint32_t y = 0; y < 10; ++y) TIFFWriteScanline(t, row.data(), y, 0);
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return path;
}

TEST(ChainCacheTest, FileRewrittenWithTheSameSizeAndANewerTimeIsWalkedAgain) {
  qptest::ScratchDir dir("chaincache");
  const std::string path = PagesOfWidths(dir.File("pages.tif"), {10, 20, 30});
  const std::string other = PagesOfWidths(dir.File("other.tif"), {30, 20, 10});
  ASSERT_EQ(fs::file_size(path), fs::file_size(other));
  TIEBitmap bmp;
  TIEImageIO io(&bmp);
  const auto width = [&](int page) {
    io.Params().SetImageIndex(page);
    io.LoadFromFile(path);
    return io.Aborting() ? -1 : bmp.Width();
  };
  EXPECT_EQ(width(2), 30);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::ifstream in(other, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(width(0), 30);
  EXPECT_EQ(width(1), 20);
  EXPECT_EQ(width(2), 10);
}

}  // namespace
}  // namespace quire
