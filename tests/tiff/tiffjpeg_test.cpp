// JPEG-compressed TIFF pages: what we write is checked with libtiff, what libtiff
// (tiffcp) and other encoders wrote is decoded by us and compared with libtiff.
#include <gtest/gtest.h>

#include <random>

#include "tests/tiff/tiffjpeg_helpers.h"
#include "tiff/tiffread.h"
#include "tiff/tiffwrite.h"

namespace quire {
namespace {

using namespace tjtest;
using twtest::TiffFile;

struct ReadBack {
  TIEBitmap bitmap;
  TIOParamsVals params;
  bool aborting = false;
};

std::unique_ptr<ReadBack> ReadOurs(const std::string& path, int page = 0) {
  auto r = std::make_unique<ReadBack>();
  TIEWideFileStream f(path, fmOpenRead);
  TProgressRec pr;
  pr.Aborting = &r->aborting;
  r->params.TIFF_ImageIndex = page;
  int count = 0;
  ReadTIFFPage(&r->bitmap, f, count, nullptr, false, pr, &r->params);
  return r;
}

void WriteOurs(const std::string& path, TIEBitmap& b, TIOParamsVals& p, bool& aborting) {
  TIEWideFileStream f(path, fmCreate);
  TProgressRec pr;
  pr.Aborting = &aborting;
  WriteTIFFPage(f, false, &b, pr, p);
}

struct WriteCase {
  const char* name;
  TIOJPEGColorspace space;
  bool gray;
  int photometric;
  int samples;
};

class JPEGWriteTest : public ::testing::TestWithParam<WriteCase> {};

// Pages we write with Compression 7 are clean for tiffinfo, decode with libtiff
// close to the original, and read back with our reader.
TEST_P(JPEGWriteTest, LibtiffReadsWhatWeWrite) {
  const WriteCase& c = GetParam();
  TIEBitmap b = Picture(150, 101, c.gray);
  TIOParamsVals p;
  p.TIFF_Compression = ioTIFF_JPEG;
  p.TIFF_JPEGColorSpace = c.space;
  p.TIFF_JPEGQuality = 90;
  const std::string path = Temp(c.name);
  bool aborting = false;
  WriteOurs(path, b, p, aborting);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(twtest::TiffinfoProblems(path), "");
  twtest::CaptureLibtiff();
  {
    TiffFile t(path);
    ASSERT_NE(t.tif, nullptr);
    EXPECT_EQ(t.U16(TIFFTAG_COMPRESSION), 7);
    EXPECT_EQ(t.U16(TIFFTAG_PHOTOMETRIC), c.photometric);
    EXPECT_EQ(t.U16(TIFFTAG_SAMPLESPERPIXEL), c.samples);
    EXPECT_LT(MeanDiffRGBA(b, t.RGBA()), 3.0);
  }
  EXPECT_TRUE(twtest::LibtiffMessages().empty()) << twtest::LibtiffMessages().front();
  auto r = ReadOurs(path);
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->params.TIFF_Compression, ioTIFF_JPEG);
  EXPECT_LT(MeanDiff(b, r->bitmap), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Spaces, JPEGWriteTest,
                         ::testing::Values(WriteCase{"ycbcr", ioJPEG_YCbCr, false, 6, 3},
                                           WriteCase{"rgb", ioJPEG_RGB, false, 2, 3},
                                           WriteCase{"gray", ioJPEG_GRAYLEV, true, 1, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// The gray bytes a page stands for, one row after another.
std::vector<std::uint8_t> GrayBytes(const TIEBitmap& b) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(b.Width()) * b.Height());
  for (int y = 0; y < b.Height(); ++y) EXPECT_TRUE(IEReadRowAsGray8(b, y, &out[std::size_t(y) * b.Width()]));
  return out;
}

// What djpeg makes of cjpeg's coding of these gray bytes at the given quality.
std::vector<std::uint8_t> CjpegGray(const std::vector<std::uint8_t>& gray, int w, int h, int quality) {
  const std::string pgm = Temp("cjpeg_src", ".pgm"), jpg = Temp("cjpeg", ".jpg"), out = Temp("cjpeg_out", ".pgm");
  std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<std::uint8_t> file(head.begin(), head.end());
  file.insert(file.end(), gray.begin(), gray.end());
  twtest::SaveBytes(pgm, file);
  twtest::Run("cjpeg -quality " + std::to_string(quality) + " -outfile '" + jpg + "' '" + pgm + "'");
  twtest::Run("djpeg -pnm -outfile '" + out + "' '" + jpg + "'");
  std::vector<std::uint8_t> d = twtest::LoadBytes(out);
  const std::size_t n = gray.size();
  return d.size() >= n ? std::vector<std::uint8_t>(d.end() - static_cast<std::ptrdiff_t>(n), d.end())
                       : std::vector<std::uint8_t>{};
}

// Black-and-white and gray pages asked for JPEG (colour space YCbCr, the default) get
// one-component strips coded from their 8-bit gray rows, Photometric MinIsBlack:
// libtiff decodes them to the very pixels of cjpeg's coding of the same gray bytes,
// and tiffcp and Pillow read them as gray.
TEST(JPEGWrite, GrayPagesGetOneComponentStrips) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    int bps;
  } cases[] = {{"bilevel", ie1g, 1}, {"gray8", ie8g, 8}, {"graypalette", ie8p, 8}, {"grayrgb", ie24RGB, 8}};
  const TIEBitmap src = Picture(150, 101, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b(src);
    b.SetPixelFormat(c.format);
    ASSERT_EQ(b.PixelFormat(), c.format);
    TIOParamsVals p;
    p.BitsPerSample = c.bps;
    p.SamplesPerPixel = 1;
    p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    p.TIFF_Compression = ioTIFF_JPEG;
    p.TIFF_JPEGQuality = 90;
    const std::string path = Temp(std::string("gray_") + c.name);
    bool aborting = false;
    WriteOurs(path, b, p, aborting);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(b.PixelFormat(), c.format);  // the caller's page is unchanged
    EXPECT_EQ(twtest::TiffinfoProblems(path), "");
    const std::vector<std::uint8_t> want = CjpegGray(GrayBytes(b), b.Width(), b.Height(), 90);
    ASSERT_EQ(want.size(), 150u * 101u);
    {
      TiffFile t(path);
      ASSERT_NE(t.tif, nullptr);
      EXPECT_EQ(t.U16(TIFFTAG_COMPRESSION), 7);
      EXPECT_EQ(t.U16(TIFFTAG_PHOTOMETRIC), 1);
      EXPECT_EQ(t.U16(TIFFTAG_SAMPLESPERPIXEL), 1);
      EXPECT_EQ(t.U16(TIFFTAG_BITSPERSAMPLE), 8);
      std::vector<std::uint8_t> got;
      for (const auto& row : t.Scanlines()) got.insert(got.end(), row.begin(), row.end());
      EXPECT_TRUE(got == want);
    }
    const std::string plain = Temp(std::string("gray_plain_") + c.name);
    twtest::Run("tiffcp -c none '" + path + "' '" + plain + "'");
    {
      TiffFile t(plain);
      ASSERT_NE(t.tif, nullptr);
      EXPECT_EQ(t.U16(TIFFTAG_PHOTOMETRIC), 1);
      std::vector<std::uint8_t> got;
      for (const auto& row : t.Scanlines()) got.insert(got.end(), row.begin(), row.end());
      EXPECT_TRUE(got == want);
    }
    const std::string raw = Temp(std::string("gray_pil_") + c.name, ".raw");
    EXPECT_EQ(twtest::Run("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + path +
                          "'); print(im.mode); open('" + raw + "', 'wb').write(im.tobytes())\""),
              "L\n");
    EXPECT_TRUE(twtest::LoadBytes(raw) == want);
    auto r = ReadOurs(path);
    EXPECT_FALSE(r->aborting);
    EXPECT_EQ(r->params.SamplesPerPixel, 1);
  }
}

struct TiffcpCase {
  const char* name;
  const char* options;
  bool gray;
};

class TiffcpJPEGTest : public ::testing::TestWithParam<TiffcpCase> {};

// Pages libtiff compresses (tables in JPEGTables, YCbCr subsampling, raw RGB,
// many strips, tiles) decode with our reader as libtiff decodes them.
TEST_P(TiffcpJPEGTest, WeReadWhatLibtiffWrites) {
  const TiffcpCase& c = GetParam();
  TIEBitmap b = Picture(157, 96, c.gray);  // one strip: a multiple of 16 rows for libtiff
  TIOParamsVals p;
  p.TIFF_Compression = ioTIFF_UNCOMPRESSED;
  if (c.gray) {
    p.SamplesPerPixel = 1;
    p.BitsPerSample = 8;
    p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  const std::string src = Temp(std::string(c.name) + "_src");
  const std::string dst = Temp(c.name);
  bool aborting = false;
  WriteOurs(src, b, p, aborting);
  ASSERT_FALSE(aborting);
  twtest::Run(std::string("tiffcp ") + c.options + " '" + src + "' '" + dst + "'");
  TiffFile t(dst);
  ASSERT_NE(t.tif, nullptr);
  ASSERT_EQ(t.U16(TIFFTAG_COMPRESSION), 7);
  const auto px = t.RGBA();
  ASSERT_FALSE(px.empty());
  auto r = ReadOurs(dst);
  EXPECT_FALSE(r->aborting);
  EXPECT_LT(MeanDiffRGBA(r->bitmap, px), 1.5);
  EXPECT_LT(MeanDiff(r->bitmap, b), 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Tiffcp, TiffcpJPEGTest,
    ::testing::Values(TiffcpCase{"ycbcr", "-c jpeg -r 48", false}, TiffcpCase{"raw_rgb", "-c jpeg:r -r 32", false},
                      TiffcpCase{"strips16", "-c jpeg -r 16", false},
                      TiffcpCase{"tiles", "-c jpeg -t -w 64 -l 32", false},
                      TiffcpCase{"gray", "-c jpeg -r 24", true}),
    [](const auto& i) { return std::string(i.param.name); });

// A gray JPEG page written by libtiff, strips or tiles, black- or white-is-zero.
std::string LibtiffGrayJPEG(const std::string& name, int photometric, bool tiled) {
  const std::string path = Temp(name);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  const std::uint32_t w = 77, h = 50;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(t, TIFFTAG_JPEGQUALITY, 85);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) px[y * w + x] = static_cast<std::uint8_t>((x * 3 + y * 5) ^ (x * y / 7));
  if (tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 32);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    std::vector<std::uint8_t> tile(32 * 16);
    for (std::uint32_t ty = 0; ty < h; ty += 16)
      for (std::uint32_t tx = 0; tx < w; tx += 32) {
        for (std::uint32_t y = 0; y < 16; ++y)
          for (std::uint32_t x = 0; x < 32; ++x)
            tile[y * 32 + x] = ty + y < h && tx + x < w ? px[(ty + y) * w + tx + x] : 0;
        TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, px.data() + y * w, y, 0);
  }
  TIFFClose(t);
  return path;
}

// Gray JPEG strips and tiles decode to 8-bit gray where the caller takes native
// formats (B, G, R otherwise), sample for sample as libtiff's RGBA interface
// decodes them, and a gray page read so is written back gray.
TEST(JPEGGray, GrayPagesReadAsGrayLikeLibtiff) {
  struct Case {
    const char* name;
    int photometric;
    bool tiled;
  };
  const Case cases[] = {{"gray_strips", PHOTOMETRIC_MINISBLACK, false},
                        {"gray_tiles", PHOTOMETRIC_MINISBLACK, true},
                        {"gray_whiteiszero", PHOTOMETRIC_MINISWHITE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = LibtiffGrayJPEG(c.name, c.photometric, c.tiled);
    twtest::CaptureLibtiff();
    TiffFile t(path);
    ASSERT_NE(t.tif, nullptr);
    const auto px = t.RGBA();
    ASSERT_EQ(px.size(), 77u * 50u);
    for (const bool native : {true, false}) {
      SCOPED_TRACE(native);
      ReadBack r;
      {
        TIEWideFileStream f(path, fmOpenRead);
        TProgressRec pr;
        pr.Aborting = &r.aborting;
        r.params.IsNativePixelFormat = native;
        int count = 0;
        ReadTIFFPage(&r.bitmap, f, count, nullptr, false, pr, &r.params);
      }
      ASSERT_FALSE(r.aborting);
      ASSERT_EQ(r.bitmap.PixelFormat(), native ? ie8g : ie24RGB);
      int worst = 0;
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 77; ++x) {
          const int ours = native ? r.bitmap.GetScanLine(y)[x] : r.bitmap.GetScanLine(y)[3 * x + 1];
          worst = std::max(worst, std::abs(ours - static_cast<int>(TIFFGetR(px[y * 77 + x]))));
        }
      EXPECT_EQ(worst, 0);
      if (!native) continue;
      const std::string out = Temp(std::string(c.name) + "_out");
      r.params.TIFF_Compression = ioTIFF_LZW;
      bool aborting = false;
      WriteOurs(out, r.bitmap, r.params, aborting);
      ASSERT_FALSE(aborting);
      TiffFile o(out);
      EXPECT_EQ(o.U16(TIFFTAG_SAMPLESPERPIXEL), 1);
      EXPECT_EQ(o.U16(TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_MINISBLACK);
      EXPECT_EQ(o.RGBA(), px);
    }
    EXPECT_TRUE(twtest::LibtiffMessages().empty());
  }
}

TEST(TiffcpJPEG, SubsampledPageHasItsTag) {
  TIEBitmap b = Picture(64, 64);
  TIOParamsVals p;
  p.TIFF_Compression = ioTIFF_UNCOMPRESSED;
  const std::string src = Temp("sub_src"), dst = Temp("sub");
  bool aborting = false;
  WriteOurs(src, b, p, aborting);
  twtest::Run("tiffcp -c jpeg '" + src + "' '" + dst + "'");
  TiffFile t(dst);
  std::uint16_t h = 0, v = 0;
  ASSERT_TRUE(TIFFGetFieldDefaulted(t.tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v));
  EXPECT_EQ(h, 2);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(t.U16(TIFFTAG_PHOTOMETRIC), 6);
}

// JPEG-in-TIFF pages of the conformance corpus: decoded close to libtiff.
TEST(JPEGCorpus, NewStyleMatchesLibtiff) {
  const char* files[] = {
      "libtiffpic/quad-jpeg.tif",
      "libtiff/images/quad-tile.jpg.tiff",
      "commons-imaging/tiff/14/TestJpegCMYK.tiff",
      "commons-imaging/tiff/14/TestJpegProgressive.tiff",
      "commons-imaging/tiff/14/TestJpegRgb127x127.tiff",
      "commons-imaging/tiff/14/TestJpegStrips.tiff",
      "commons-imaging/tiff/14/TestJpegStrips264x264.tiff",
      "commons-imaging/tiff/14/TestJpegStrips264x264BigEndian.tiff",
      "commons-imaging/tiff/14/TestJpegStripsRgb.tiff",
      "commons-imaging/tiff/14/TestJpegTiles.tiff",
      "commons-imaging/tiff/14/TestJpegTiles264x264.tiff",
      "commons-imaging/tiff/14/TestJpegTiles264x264BigEndian.tiff",
      "commons-imaging/tiff/14/TestJpegTilesRgb.tiff",
      "image-tiff/tiled-jpeg-rgb-u8.tif",
      "image-tiff/tiled-jpeg-ycbcr.tif",
      "pillow/hopper_jpg.tif",
  };
  twtest::CaptureLibtiff();
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const std::string path = CorpusPath(f);
    TiffFile t(path);
    ASSERT_NE(t.tif, nullptr);
    const auto px = t.RGBA();
    ASSERT_FALSE(px.empty());
    auto r = ReadOurs(path);
    EXPECT_FALSE(r->aborting);
    EXPECT_LT(MeanDiffRGBA(r->bitmap, px), 2.0);
  }
}

// Every other JPEG-compressed page of the corpus (CMYK, alpha, old-style, damaged)
// is read without a crash; one that is refused sets the aborting flag and no more.
TEST(JPEGCorpus, OtherPagesReadSafely) {
  const char* files[] = {
      "commons-imaging/tiff/14/TestJpegArgb.tiff",
      "pillow/tiff_strip_cmyk_jpeg.tif",
      "pillow/tiff_tiled_cmyk_jpeg.tif",
      "pillow/tiff_strip_cmyk_16l_jpeg.tif",
      "pillow/pil168.tif",
      "libtiffpic/smallliz.tif",
      "libtiffpic/zackthecat.tif",
      "pillow/old-style-jpeg-compression.tif",
      "pillow/old-style-jpeg-compression-no-samplesperpixel.tif",
      "libtiff/images/ojpeg_single_strip_no_rowsperstrip.tiff",
  };
  for (const char* f : files) {
    SCOPED_TRACE(f);
    auto r = ReadOurs(CorpusPath(f));
    if (!r->aborting) {
      EXPECT_FALSE(r->bitmap.IsEmpty());
    }
  }
}

// A valid libtiff JPEG page whose bytes are damaged: refused or decoded, never a
// crash (the sanitizers watch the reads).
TEST(JPEGDamaged, DamagedPagesFailCleanly) {
  TIEBitmap b = Picture(96, 64);
  TIOParamsVals p;
  p.TIFF_Compression = ioTIFF_UNCOMPRESSED;
  const std::string src = Temp("dmg_src"), dst = Temp("dmg");
  bool aborting = false;
  WriteOurs(src, b, p, aborting);
  twtest::Run("tiffcp -c jpeg -r 16 '" + src + "' '" + dst + "'");
  const std::vector<std::uint8_t> good = twtest::LoadBytes(dst);
  ASSERT_GT(good.size(), 200u);
  std::uint32_t firstStrip = 0;
  {
    TiffFile t(dst);
    std::uint64_t* offs = nullptr;
    ASSERT_TRUE(TIFFGetField(t.tif, TIFFTAG_STRIPOFFSETS, &offs));
    firstStrip = static_cast<std::uint32_t>(offs[0]);
  }
  // Strip 0 without its start-of-image: refused.
  std::vector<std::uint8_t> bad = good;
  bad[firstStrip] = 0;
  bad[firstStrip + 1] = 0;
  const std::string path = Temp("dmg_soi");
  twtest::SaveBytes(path, bad);
  EXPECT_TRUE(ReadOurs(path)->aborting);

  std::mt19937 rng(7);
  for (int round = 0; round < 150; ++round) {
    bad = good;
    const int flips = 1 + round % 8;
    for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    if (round % 5 == 0) bad.resize(bad.size() * (round % 10 + 1) / 12);
    const std::string fuzz = Temp("dmg_fuzz");
    twtest::SaveBytes(fuzz, bad);
    // A damaged chain may also hide the page: then nothing is read and nothing raised.
    ReadOurs(fuzz);
    std::remove(fuzz.c_str());
  }
}

// A tiny file whose page promises a huge JPEG image is refused before anything
// that size is allocated.
TEST(JPEGDamaged, HugeDimensionsAreRefused) {
  TIEBitmap b = Picture(16, 16);
  TIOParamsVals p;
  p.TIFF_Compression = ioTIFF_JPEG;
  const std::string path = Temp("huge");
  bool aborting = false;
  WriteOurs(path, b, p, aborting);
  std::vector<std::uint8_t> bytes = twtest::LoadBytes(path);
  // The SOF0 frame header of the strip: height and width become 60000.
  for (std::size_t i = 0; i + 9 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = 0xEA, bytes[i + 6] = 0x60, bytes[i + 7] = 0xEA, bytes[i + 8] = 0x60;
      break;
    }
  twtest::SaveBytes(path, bytes);
  auto r = ReadOurs(path);
  EXPECT_TRUE(r->aborting);
}

}  // namespace
}  // namespace quire
