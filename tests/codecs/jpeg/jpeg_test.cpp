// JPEG reader and writer: decode against djpeg, round trips through every colour
// space, markers, resolution, ICC chunks, scaling, damaged input and writer errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/jpeg/jpegcodec.h"
#include "formats/jpeg_meta.h"
#include "raster/convert.h"
#include "io/params.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/pattern.h"
#include "tests/support/progress.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

using qptest::CorpusPath;
using qptest::FillPattern;
using qptest::LoadBytes;
using qptest::SaveBytes;
using qptest::TempPath;
using Progress = qptest::TTestProgress;

// Reads a JPEG held in memory, then runs TakeJPEGMetadata as the dispatcher does after every JPEG
// read. With paramsOnly set, both calls get a null bitmap, so only the fields in params are
// filled. The last argument is true when the file's resolution reads back as 1 by 1.
bool LoadJpegBytes(const std::vector<std::uint8_t>& data, TIEBitmap& bmp, TIOParamsVals& params,
                   bool paramsOnly = false) {
  Progress pr;
  TMemoryStream m(data);
  ReadJPEGStream(m, paramsOnly ? nullptr : &bmp, params, pr.rec, paramsOnly);
  // The dispatcher's step after every JPEG read: EXIF, IPTC and XMP from the markers.
  TakeJPEGMetadata(params, paramsOnly ? nullptr : &bmp, !pr.aborting && !paramsOnly,
                   params.DpiX() == 1 && params.DpiY() == 1);
  // The return values of both calls are ignored. A failed read shows only as the aborting flag on
  // the progress record, so that flag is the result.
  return !pr.aborting;
}

// Same steps as LoadJpegBytes, but the JPEG comes from a file read through a 64 KiB buffered
// stream, and the bitmap is always decoded.
bool LoadJpegFile(const std::string& path, TIEBitmap& bmp, TIOParamsVals& params) {
  Progress pr;
  TIEWideFileStream f(path, fmOpenRead);
  TIEBufferedReadStream stream(&f, 65536, true);
  ReadJPEGStream(stream, &bmp, params, pr.rec, false);
  TakeJPEGMetadata(params, &bmp, !pr.aborting, params.DpiX() == 1 && params.DpiY() == 1);
  return !pr.aborting;
}

// A failed write records a test failure but still returns whatever bytes reached the stream, so
// the caller gets a result either way.
std::vector<std::uint8_t> SaveJpeg(TIEBitmap& bmp, TIOParamsVals& params) {
  Progress pr;
  TMemoryStream m;
  WriteJPEGStream(m, bmp, params, pr.rec);
  EXPECT_FALSE(pr.aborting);
  return m.Data();
}

// djpeg's decode as P6 RGB (or P5 gray) pixels.
struct Pnm {
  // channels is 3 for a P6 (RGB) decode and 1 for a P5 (gray) one. px holds one byte per sample,
  // row by row.
  int w = 0, h = 0, channels = 0;
  std::vector<std::uint8_t> px;
};
// Returns false when djpeg exits nonzero or the header does not yield all four fields. %n stores
// how many header bytes were read, so the pixels are located without re-parsing. For example, a
// 16x16 P6 decode copies 16*16*3 = 768 bytes.
bool Djpeg(const std::string& jpegPath, Pnm& out) {
  const std::string pnm = TempPath("djpeg", ".pnm");
  if (std::system(("djpeg -pnm -outfile '" + pnm + "' '" + jpegPath + "' 2>/dev/null").c_str()) != 0) return false;
  std::vector<std::uint8_t> d = LoadBytes(pnm);
  std::filesystem::remove(pnm);
  int maxv = 0, consumed = 0;
  char magic[3] = {};
  if (std::sscanf(reinterpret_cast<const char*>(d.data()), "%2s %d %d %d%n", magic, &out.w, &out.h, &maxv,
                  &consumed) != 4)
    return false;
  out.channels = magic[1] == '6' ? 3 : 1;
  const std::size_t n = std::size_t(out.w) * out.h * out.channels;
  // The +1 skips the single whitespace byte that follows the maxval in a PNM header.
  out.px.assign(d.begin() + consumed + 1, d.begin() + consumed + 1 + static_cast<std::ptrdiff_t>(n));
  return true;
}

::testing::AssertionResult SameAsDjpeg(const TIEBitmap& bmp, const Pnm& ref) {
  // Exact comparison with no tolerance. A gray reference sample v is compared against (v,v,v), and
  // the failure names the first mismatching pixel.
  if (bmp.Width() != ref.w || bmp.Height() != ref.h) return ::testing::AssertionFailure() << "size";
  for (int y = 0; y < ref.h; ++y)
    for (int x = 0; x < ref.w; ++x) {
      const TRGB c = bmp.Pixels(x, y);
      const std::uint8_t* r = &ref.px[(std::size_t(y) * ref.w + x) * ref.channels];
      const TRGB want = ref.channels == 3 ? CreateRGB(r[0], r[1], r[2]) : CreateRGB(r[0], r[0], r[0]);
      if (!(c == want)) return ::testing::AssertionFailure() << "pixel " << x << "," << y;
    }
  return ::testing::AssertionSuccess();
}

// Loops over a's size, so b must be at least as large. For example, (10,20,30) against (14,18,30)
// gives 4.
int MaxDiff(const TIEBitmap& a, const TIEBitmap& b) {
  int m = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TRGB p = a.Pixels(x, y), q = b.Pixels(x, y);
      m = std::max({m, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  return m;
}

// Bytes 0-1 are the SOI marker and 2-3 must be an APP0 marker. Bytes 4-5 are its length, so the
// identifier starts at byte 6. The size check keeps those reads in range.
bool HasJFIF(const std::vector<std::uint8_t>& d) {
  return d.size() > 10 && d[2] == 0xFF && d[3] == 0xE0 && std::memcmp(&d[6], "JFIF", 4) == 0;
}

// A smooth picture that JPEG keeps close.
void SmoothPattern(TIEBitmap& b, int w, int h) {
  // Red ramps with x and green with y. Blue sits near 128, shifted by (x-y)/4 with truncation
  // toward zero. At w=16 and x=8, red is 8*255/16 = 127. At x=0, y=15, blue is 128-3 = 125.
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixels_ie24RGB(x, y, CreateRGB(static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h),
                                          static_cast<std::uint8_t>(128 + (x - y) / 4)));
}

// ---------------------------------------------------------------------------

TEST(JpegReader, CorpusFilesMatchDjpeg) {
  // Each reference decode comes from djpeg, and the reader must match it exactly.
  const char* files[] = {"libjpeg-turbo/testorig.jpg",
                         "jpeg-decoder/reftest/images/mozilla/jpg-progressive.jpg",
                         "jpeg-decoder/reftest/images/mozilla/jpg-gray.jpg",
                         "jpeg-decoder/reftest/images/rgb.jpg",
                         "jpeg-decoder/reftest/images/restarts.jpg",
                         "pillow/flower2.jpg",
                         "pillow/iptc.jpg"};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const std::string path = CorpusPath(f);
    // A corpus file that is absent is skipped rather than failed.
    if (!std::filesystem::exists(path)) continue;
    Pnm ref;
    ASSERT_TRUE(Djpeg(path, ref));
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_TRUE(LoadJpegFile(path, bmp, params));
    // Without IsNativePixelFormat, every colour space is delivered as 24-bit RGB.
    EXPECT_EQ(bmp.PixelFormat(), ie24RGB);
    EXPECT_TRUE(SameAsDjpeg(bmp, ref));
  }
}

// Each file is loaded twice: once in the default form and once in its native pixel format. The two
// results must agree through the RGB conversion.
TEST(JpegReader, ColourSpacesAndNativeFormats) {
  struct Case {
    const char* file;
    TIOJPEGColorspace cs;
    int spp;
    TIEPixelFormat native;
  } cases[] = {
      {"jpeg-decoder/reftest/images/mozilla/jpg-gray.jpg", ioJPEG_GRAYLEV, 1, ie8g},
      {"jpeg-decoder/reftest/images/rgb.jpg", ioJPEG_RGB, 3, ie24RGB},
      {"libjpeg-turbo/testorig.jpg", ioJPEG_YCbCr, 3, ie24RGB},
      {"jpeg-decoder/reftest/images/mozilla/jpg-cmyk-1.jpg", ioJPEG_CMYK, 4, ieCMYK},
      {"pillow/pil_sample_cmyk.jpg", ioJPEG_YCbCrK, 4, ieCMYK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = CorpusPath(c.file);
    TIEBitmap rgb, native;
    TIOParamsVals p1, p2;
    p2.IsNativePixelFormat = true;
    ASSERT_TRUE(LoadJpegFile(path, rgb, p1));
    ASSERT_TRUE(LoadJpegFile(path, native, p2));
    EXPECT_EQ(p1.JPEG_ColorSpace, c.cs);
    EXPECT_EQ(p1.SamplesPerPixel, c.spp);
    EXPECT_EQ(p1.BitsPerSample, 8);
    EXPECT_EQ(rgb.PixelFormat(), ie24RGB);
    EXPECT_EQ(native.PixelFormat(), c.native);
    // The 24-bit picture is the native one through the row conversion.
    for (int y = 0; y < rgb.Height(); y += 7)
      for (int x = 0; x < rgb.Width(); x += 5) {
        TRGB want = native.Pixels(x, y);
        // CMYK pixels go through CMYK2RGB before comparing. Only every 7th row and every 5th
        // column are checked.
        if (c.native == ieCMYK) want = CMYK2RGB(native.Pixels_ieCMYK(x, y));
        ASSERT_EQ(rgb.Pixels(x, y), want) << x << "," << y;
      }
  }
}

// Spaces are placed before a valid JPEG. With prefixes of up to 149 bytes the start marker is
// still found, and at 150 the read fails, which pins the size of the search window.
TEST(JpegReader, StartSearchWindow) {
  TIEBitmap src;
  SmoothPattern(src, 16, 16);
  TIOParamsVals wp;
  const std::vector<std::uint8_t> jpeg = SaveJpeg(src, wp);
  for (int prefix : {0, 100, 149, 150}) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(prefix), 0x20);
    data.insert(data.end(), jpeg.begin(), jpeg.end());
    TIEBitmap bmp;
    TIOParamsVals p;
    EXPECT_EQ(LoadJpegBytes(data, bmp, p), prefix < 150) << prefix;
  }
}

// Progressive output is cut every 37 bytes. Cuts under 200 bytes must fail. Longer cuts only have
// to finish without crashing.
TEST(JpegReader, TruncatedAndDamagedStreamsNeverCrash) {
  TIEBitmap src;
  FillPattern(src, 40, 30);
  TIOParamsVals wp;
  wp.JPEG_Progressive = true;
  const std::vector<std::uint8_t> good = SaveJpeg(src, wp);
  for (std::size_t cut = 0; cut < good.size(); cut += 37) {
    std::vector<std::uint8_t> bad(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    TIEBitmap bmp;
    TIOParamsVals p;
    const bool ok = LoadJpegBytes(bad, bmp, p);
    if (cut < 200) {
      EXPECT_FALSE(ok) << cut;  // cut inside the header
    }
  }
  // Corruption starts at byte 2 so the SOI marker stays intact and decoding goes past the first
  // check. The result is ignored; only surviving the call matters.
  for (std::size_t pos = 2; pos < good.size(); pos += 23) {
    std::vector<std::uint8_t> bad = good;
    bad[pos] ^= 0xA5;
    TIEBitmap bmp;
    TIOParamsVals p;
    LoadJpegBytes(bad, bmp, p);
  }
  TIEBitmap bmp;
  TIOParamsVals p;
  // An empty buffer must fail.
  EXPECT_FALSE(LoadJpegBytes({}, bmp, p));
  // A scan cut short decodes (libjpeg completes the picture) with warnings.
  TIOParamsVals bp;
  // This is a baseline coding with default parameters, and its last 100 bytes are dropped.
  const std::vector<std::uint8_t> baseline = SaveJpeg(src, bp);
  std::vector<std::uint8_t> tail(baseline.begin(), baseline.end() - 100);
  TIOParamsVals pt;
  EXPECT_TRUE(LoadJpegBytes(tail, bmp, pt));
  // The read succeeds, but the damage must show as a nonzero warning count.
  EXPECT_GT(pt.JPEG_WarningTot, 0);
}

// ---------------------------------------------------------------------------
// Writer round trips

TEST(JpegRoundTrip, ColourSpacesOptionsAndHeaders) {
  // jfif is whether the output must start with a JFIF APP0 segment. The RGB and YCbCrK cases
  // expect none.
  struct Case {
    TIOJPEGColorspace cs;
    bool progressive, optimal;
    bool jfif;
  } cases[] = {
      {ioJPEG_YCbCr, false, false, true}, {ioJPEG_YCbCr, true, true, true}, {ioJPEG_RGB, false, true, false},
      {ioJPEG_GRAYLEV, true, false, true}, {ioJPEG_CMYK, false, false, true}, {ioJPEG_YCbCrK, true, false, false},
  };
  TIEBitmap src;
  SmoothPattern(src, 61, 45);
  for (const Case& c : cases) {
    // The trace label adds 10 for progressive and 1 for optimal Huffman on top of the colour space
    // times 100.
    SCOPED_TRACE(int(c.cs) * 100 + c.progressive * 10 + c.optimal);
    TIOParamsVals wp;
    wp.JPEG_ColorSpace = c.cs;
    wp.JPEG_Progressive = c.progressive;
    wp.JPEG_OptimalHuffman = c.optimal;
    wp.JPEG_Quality = 95;
    wp.SetDpiX(72);
    wp.SetDpiY(96);
    const std::vector<std::uint8_t> data = SaveJpeg(src, wp);
    EXPECT_EQ(HasJFIF(data), c.jfif);
    const std::string path = TempPath("rt", ".jpg");
    SaveBytes(path, data);
    Pnm ref;
    ASSERT_TRUE(Djpeg(path, ref));
    TIEBitmap back;
    TIOParamsVals rp;
    ASSERT_TRUE(LoadJpegFile(path, back, rp));
    std::filesystem::remove(path);
    EXPECT_EQ(rp.JPEG_ColorSpace, c.cs);
    EXPECT_EQ(rp.JPEG_Progressive, c.progressive);
    // Only the three- and one-component cases are compared with djpeg pixel for pixel. The
    // four-component cases rely on the MaxDiff bound below.
    if (c.cs != ioJPEG_CMYK && c.cs != ioJPEG_YCbCrK) {
      EXPECT_TRUE(SameAsDjpeg(back, ref));
    }
    // A gray result expands to equal channels, so red must equal blue.
    if (c.cs == ioJPEG_GRAYLEV) {
      EXPECT_EQ(back.Pixels(30, 20).r, back.Pixels(30, 20).b);
    } else {
      // At quality 95 the smooth pattern stays within 12 levels per channel.
      EXPECT_LE(MaxDiff(src, back), 12);
    }
    // Resolution travels only inside the JFIF segment, so it is checked only when that segment is
    // expected.
    if (c.jfif) {
      EXPECT_EQ(rp.DpiX(), 72);
      EXPECT_EQ(rp.DpiY(), 96);
    } else {
      EXPECT_EQ(rp.DpiX(), 1);  // no JFIF: the dispatcher turns this into 300
    }
  }
}

TEST(JpegWriter, ResolutionDefaultsAndBilevelInput) {
  // A 20x10 bilevel page, all 0 except the first ten pixels of row 3.
  TIEBitmap bw(20, 10, ie1g);
  bw.Fill(0);
  for (int x = 0; x < 10; ++x) bw.SetPixels_ie1g(x, 3, true);
  TIOParamsVals wp;
  // A resolution of 0 is written so that it reads back as the 300 default.
  wp.SetDpiX(0);
  wp.SetDpiY(0);
  const std::vector<std::uint8_t> data = SaveJpeg(bw, wp);
  EXPECT_EQ(bw.PixelFormat(), ie1g);  // the caller's bitmap is unchanged
  TIEBitmap back;
  TIOParamsVals rp;
  ASSERT_TRUE(LoadJpegBytes(data, back, rp));
  EXPECT_EQ(rp.DpiX(), 300);
  EXPECT_EQ(rp.DpiY(), 300);
  // The set pixels come back bright and the untouched ones dark.
  EXPECT_GT(back.Pixels(5, 3).g, 200);
  EXPECT_LT(back.Pixels(15, 7).g, 50);
}

// The gray bytes a page stands for, as a binary PGM for cjpeg.
std::string GrayPgm(const TIEBitmap& b, const std::string& path) {
  // A binary PGM header followed by each row as 8-bit gray, so cjpeg codes the same bytes the
  // writer sees.
  std::string out = "P5\n" + std::to_string(b.Width()) + " " + std::to_string(b.Height()) + "\n255\n";
  std::vector<std::uint8_t> row(static_cast<std::size_t>(b.Width()));
  for (int y = 0; y < b.Height(); ++y) {
    EXPECT_TRUE(IEReadRowAsGray8(b, y, row.data()));
    out.append(row.begin(), row.end());
  }
  SaveBytes(path, std::vector<std::uint8_t>(out.begin(), out.end()));
  return path;
}

// Black-and-white and gray pages are coded as one gray component from their 8-bit
// gray rows: djpeg decodes them to the very pixels of cjpeg's coding of the same
// gray bytes at the same quality. A colour space other than YCbCr or gray, or a gray
// range to stretch, keeps the three-component route.
TEST(JpegWriter, GrayPagesAreOneGrayComponent) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    TIOJPEGColorspace cs;
    bool stretch;
    int components;
  } cases[] = {
      {"bilevel", ie1g, ioJPEG_YCbCr, false, 1},       {"gray8", ie8g, ioJPEG_YCbCr, false, 1},
      {"gray16", ie16g, ioJPEG_GRAYLEV, false, 1},     {"bilevel-rgb", ie1g, ioJPEG_RGB, false, 3},
      {"gray8-stretched", ie8g, ioJPEG_YCbCr, true, 3},
  };
  TIEBitmap colour;
  // Bilevel rows of 203 pixels end in a partly used byte.
  SmoothPattern(colour, 203, 77);  // a width that is no multiple of 8
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap page(colour);
    page.SetPixelFormat(c.format);
    ASSERT_EQ(page.PixelFormat(), c.format);
    // Setting black and white values (10 and 200) gives a range to stretch, which sends the page
    // down the three-component route.
    if (c.stretch) {
      page.SetBlackValue(10);
      page.SetWhiteValue(200);
    }
    TIOParamsVals wp;
    wp.JPEG_ColorSpace = c.cs;
    wp.JPEG_Quality = 90;
    const std::string ours = TempPath("gray_ours", ".jpg");
    SaveBytes(ours, SaveJpeg(page, wp));
    EXPECT_EQ(page.PixelFormat(), c.format);  // the caller's bitmap is unchanged
    Pnm got;
    ASSERT_TRUE(Djpeg(ours, got));
    EXPECT_EQ(got.channels, c.components);
    // For one-component pages, djpeg's decodes of our file and of cjpeg's file must match byte for
    // byte.
    if (c.components == 1) {
      const std::string pgm = GrayPgm(page, TempPath("gray_src", ".pgm"));
      const std::string theirs = TempPath("gray_cjpeg", ".jpg");
      ASSERT_EQ(std::system(("cjpeg -quality 90 -outfile '" + theirs + "' '" + pgm + "'").c_str()), 0);
      Pnm want;
      ASSERT_TRUE(Djpeg(theirs, want));
      EXPECT_EQ(got.px, want.px);
      TIEBitmap back;
      TIOParamsVals rp;
      ASSERT_TRUE(LoadJpegFile(ours, back, rp));
      EXPECT_EQ(rp.JPEG_ColorSpace, ioJPEG_GRAYLEV);
      EXPECT_EQ(rp.SamplesPerPixel, 1);
      std::filesystem::remove(pgm);
      std::filesystem::remove(theirs);
    }
    std::filesystem::remove(ours);
  }
}

// Markers are added out of type order and must read back in ascending order: E0, E1, FE.
TEST(JpegWriter, MarkersAreWrittenSortedAndReadBack) {
  TIEBitmap src;
  SmoothPattern(src, 16, 16);
  TIOParamsVals wp;
  // An XMP APP1 payload is its namespace, a NUL, then the packet. TakeJPEGMetadata puts the packet
  // into XMP_Info.
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>";
  wp.JPEG_MarkerList.AddMarker(0xFE, "hello", 5);
  wp.JPEG_MarkerList.AddMarker(0xE1, xmp.data(), static_cast<std::int64_t>(xmp.size()));
  wp.JPEG_MarkerList.AddMarker(0xEE, "Adobe-ignored", 13);
  wp.JPEG_MarkerList.AddMarker(0xE0, "JFXX-second", 11);
  const std::vector<std::uint8_t> data = SaveJpeg(src, wp);
  TIEBitmap back;
  TIOParamsVals rp;
  ASSERT_TRUE(LoadJpegBytes(data, back, rp));
  const TIEMarkerList& list = rp.JPEG_MarkerList;
  ASSERT_EQ(list.GetCount(), 3);  // the JFIF APP0 is dropped, the APP14 not written
  EXPECT_EQ(list.GetMarkerType(0), 0xE0);
  EXPECT_EQ(list.GetMarkerLength(0), 11);
  EXPECT_EQ(list.GetMarkerType(1), 0xE1);
  EXPECT_EQ(list.GetMarkerType(2), 0xFE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.GetMarkerData(2)), 5), "hello");
  EXPECT_EQ(rp.XMP_Info, "<x:xmpmeta/>");
}

TEST(JpegWriter, IccProfileIsChunkedAndReadBack) {
  // Bytes 0-3 carry the profile size and bytes 36-39 the signature, which is enough for IsValid.
  std::vector<std::uint8_t> icc(70000);
  for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<std::uint8_t>(i * 31 + 7);
  icc[0] = 0;
  icc[1] = 1;
  icc[2] = 0x11;
  icc[3] = 0x70;  // 70000 big-endian
  std::memcpy(&icc[36], "acsp", 4);
  TIEBitmap src;
  SmoothPattern(src, 16, 16);
  TIOParamsVals wp;
  wp.InputICCProfile().LoadFromBuffer(icc.data(), static_cast<std::int64_t>(icc.size()));
  ASSERT_TRUE(wp.InputICCProfile().IsValid());
  // A stale ICC marker that the writer must replace rather than keep.
  wp.JPEG_MarkerList.AddMarker(0xE2, "ICC_PROFILE\0\1\1old", 17);
  const std::vector<std::uint8_t> data = SaveJpeg(src, wp);
  // The writer rewrites the caller's marker list. 70000 bytes split into 32000 + 32000 + 6000,
  // each chunk with a 14-byte header: "ICC_PROFILE", a NUL, the sequence number and the total
  // count. That gives 32014 and 6014, the third chunk's sequence byte is 3, and the count of 3
  // shows the stale chunk is gone.
  ASSERT_EQ(wp.JPEG_MarkerList.GetCount(), 3);
  EXPECT_EQ(wp.JPEG_MarkerList.GetMarkerLength(0), 32014);
  EXPECT_EQ(wp.JPEG_MarkerList.GetMarkerLength(2), 6014);
  EXPECT_EQ(wp.JPEG_MarkerList.GetMarkerData(2)[12], 3);
  TIEBitmap back;
  TIOParamsVals rp;
  ASSERT_TRUE(LoadJpegBytes(data, back, rp));
  ASSERT_TRUE(rp.HasInputICCProfile());
  EXPECT_EQ(rp.InputICCProfile().Raw(), icc);
}

TEST(JpegWriter, FailuresAbortOrRaise) {
  TIEBitmap src;
  SmoothPattern(src, 64, 64);
  {
    TIOParamsVals wp;
    std::vector<std::uint8_t> big(70000, 1);
    // A 70000-byte payload cannot fit a JPEG segment's 16-bit length. The error is raised as an
    // exception and also sets aborting.
    wp.JPEG_MarkerList.AddMarker(0xE5, big.data(), static_cast<std::int64_t>(big.size()));
    Progress pr;
    TMemoryStream m;
    try {
      WriteJPEGStream(m, src, wp, pr.rec);
      FAIL() << "no exception";
    } catch (const EIEJpegException& e) {
      EXPECT_STREQ(e.what(), "Bogus marker length");
    }
    EXPECT_TRUE(pr.aborting);
  }
  {
    TIOParamsVals wp;
    wp.JPEG_Quality = 100;
    Progress pr;
    TMemoryStream m;
    // A stream that refuses bytes past 1000 makes the write fail without throwing, reported only
    // through aborting.
    m.SetWriteLimit(1000);
    EXPECT_NO_THROW(WriteJPEGStream(m, src, wp, pr.rec));
    EXPECT_TRUE(pr.aborting);
  }
  {
    TIEBitmap empty;
    TIOParamsVals wp;
    Progress pr;
    TMemoryStream m;
    // An empty bitmap writes nothing and sets aborting.
    WriteJPEGStream(m, empty, wp, pr.rec);
    EXPECT_TRUE(pr.aborting);
    EXPECT_EQ(m.Size(), 0);
  }
}

TEST(JpegWriter, APageWiderThanJPEGAllowsIsRefusedWithItsNumbers) {
  // One bit deep, so the refusal comes before the 24-bit copy the coder would take.
  TIEBitmap wide;
  // One pixel past the 65500 limit.
  ASSERT_TRUE(wide.Allocate(65501, 2, ie1g));
  wide.Fill(1.0);
  TIOParamsVals wp;
  Progress pr;
  TMemoryStream m;
  try {
    WriteJPEGStream(m, wide, wp, pr.rec);
    FAIL() << "no exception";
  } catch (const EIEJpegException& e) {
    EXPECT_STREQ(e.what(), "Maximum supported image dimension is 65500 pixels (the page is 65501 x 2)");
  }
  EXPECT_TRUE(pr.aborting);
  // The refusal happens before any byte reaches the stream.
  EXPECT_EQ(m.Size(), 0);
  // JPEGSizeProblem returns "" at the limit. Past it, the message gives width x height.
  EXPECT_EQ(JPEGSizeProblem(65500, 65500), "");
  EXPECT_EQ(JPEGSizeProblem(3, 70000), "Maximum supported image dimension is 65500 pixels (the page is 3 x 70000)");
}

// AUTOCALC uses the largest of 8, 4, 2 and 1 that keeps the picture at least 40x30. For 320x240,
// 1/8 gives 40x30. For 300x200, 1/8 gives 37 wide, which is too small, so 1/4 gives 75x50.
TEST(JpegReader, ScaleAndParametersOnly) {
  TIEBitmap src;
  SmoothPattern(src, 320, 240);
  TIOParamsVals wp;
  const std::vector<std::uint8_t> a = SaveJpeg(src, wp);
  SmoothPattern(src, 300, 200);
  const std::vector<std::uint8_t> b = SaveJpeg(src, wp);
  struct Case {
    const std::vector<std::uint8_t>* data;
    TIOJPEGScale scale;
    int w, h, used;
  } cases[] = {{&a, ioJPEG_AUTOCALC, 40, 40, 8}, {&b, ioJPEG_AUTOCALC, 75, 50, 4}, {&a, ioJPEG_HALF, 160, 120, 2},
               {&a, ioJPEG_FULLSIZE, 320, 240, 1}};
  for (const Case& c : cases) {
    TIEBitmap bmp;
    TIOParamsVals p;
    p.JPEG_Scale = c.scale;
    p.Width = 40;
    p.Height = 30;
    ASSERT_TRUE(LoadJpegBytes(*c.data, bmp, p));
    EXPECT_EQ(bmp.Width(), c.w);
    // The reader writes the decoded width back into params, replacing the requested 40.
    EXPECT_EQ(p.Width, c.w);
    EXPECT_EQ(p.JPEG_Scale_Used, c.used);
  }
  TIEBitmap none;
  TIOParamsVals p;
  // A parameters-only read fills the original dimensions and leaves the bitmap empty.
  ASSERT_TRUE(LoadJpegBytes(a, none, p, true));
  EXPECT_EQ(p.Width, 320);
  EXPECT_EQ(p.OriginalHeight, 240);
  EXPECT_TRUE(none.IsEmpty());
}

}  // namespace
}  // namespace quire
