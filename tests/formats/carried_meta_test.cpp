// Metadata read from a file and written back: the Photoshop block restamped in
// every format, the source's EXIF block within the APP1 limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "formats/imageio.h"
#include "io/photoshop.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tiff/exif_block.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  std::size_t n;
  while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f != nullptr) pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// An APP13 segment: a resource with a three-letter Pascal name ahead of the
// resolution resource (72 x 72 dpi), so a walker that misreads the name misses it.
std::vector<std::uint8_t> PhotoshopSegment() {
  std::vector<std::uint8_t> p(kPhotoshopAPP13, kPhotoshopAPP13 + kPhotoshopAPP13Length);
  const std::uint8_t named[] = {'8', 'B', 'I', 'M', 0x04, 0x25, 3, 'a', 'b', 'c'};
  p.insert(p.end(), named, named + sizeof named);
  Put32(p, 4);
  p.insert(p.end(), {1, 2, 3, 4});
  const std::uint8_t res[] = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0};
  p.insert(p.end(), res, res + sizeof res);
  Put32(p, 16);
  for (int axis = 0; axis < 2; ++axis) {
    Put32(p, 72u << 16);
    p.insert(p.end(), {0, 1, 0, 1});
  }
  std::vector<std::uint8_t> seg = {0xFF, 0xED, static_cast<std::uint8_t>((p.size() + 2) >> 8),
                                   static_cast<std::uint8_t>(p.size() + 2)};
  seg.insert(seg.end(), p.begin(), p.end());
  return seg;
}

TEST(CarriedMetadata, AStampedResolutionReachesThePhotoshopBlockOfEveryFormatAxisByAxis) {
  qptest::ScratchDir scratch("carried-photoshop");
  const fs::path dir = scratch.Path();
  const std::string plain = (dir / "plain.jpg").string();
  ASSERT_EQ(std::system(("convert -size 16x16 xc:gray ppm:- | cjpeg > '" + plain + "'").c_str()), 0);
  std::vector<std::uint8_t> jpeg = qptest::LoadBytes(plain);
  const std::vector<std::uint8_t> app13 = PhotoshopSegment();
  jpeg.insert(jpeg.begin() + 2, app13.begin(), app13.end());
  const std::string input = (dir / "in.jpg").string();
  ASSERT_TRUE(qptest::SaveBytes(input, jpeg));
  for (const char* ext : {".jpg", ".tif", ".png"}) {
    SCOPED_TRACE(ext);
    TIEBitmap bitmap;
    TIEImageIO io(&bitmap);
    io.LoadFromFile(input, -1);
    ASSERT_FALSE(io.Aborting());
    io.Params().SetDpiX(204);
    io.Params().SetDpiY(98);
    const std::string out = (dir / (std::string("out") + ext)).string();
    TMemoryStream ms;
    if (std::string(ext) == ".jpg") io.SaveToStreamJpeg(ms);
    else if (std::string(ext) == ".png") io.SaveToStreamPNG(ms);
    else io.SaveToStreamTIFF(ms);
    ASSERT_TRUE(qptest::SaveBytes(out, ms.Data()));
    EXPECT_EQ(Shell("exiftool -s3 -n -Photoshop:XResolution '" + out + "'"), "204");
    EXPECT_EQ(Shell("exiftool -s3 -n -Photoshop:YResolution '" + out + "'"), "98");
  }
}

// A carried EXIF block of n bytes that parses: a header and an empty directory.
std::vector<std::uint8_t> Block(std::size_t n) {
  std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  b.resize(n, 0);
  return b;
}

TEST(CarriedMetadata, TheSourcesEXIFBlockGoesBackWhenItFitsOneAPP1WithItsPrefix) {
  for (const std::size_t n : {std::size_t(65527), std::size_t(65528)}) {
    SCOPED_TRACE(n);
    TIOParamsVals p;
    p.EXIF_Carried.Known = true;
    p.EXIF_Carried.Block = Block(n);
    const std::vector<std::uint8_t> payload = BuildEXIFBlock(p);
    if (n + 6 <= 65533) {
      ASSERT_EQ(payload.size(), n + 6);
      EXPECT_EQ(std::memcmp(payload.data(), "Exif\0\0", 6), 0);
    } else {
      EXPECT_LE(payload.size(), 65533u);  // not the block: it would pass the segment's limit
    }
  }
}

}  // namespace
}  // namespace quire
