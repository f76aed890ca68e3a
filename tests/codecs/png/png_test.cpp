// PNG reader and writer: PngSuite against libpng's own decode, round trips
// through our writer and reader (checked by pngcheck), record fields, damaged
// input and writer failures.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/png/pngcodec.h"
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

// ---------------------------------------------------------------------------
// Reference decode with libpng's high-level reader: RGBA 8-bit per pixel.

struct RefImage {
  // Size and horizontal resolution come from libpng's info after the transforms; the stored depth
  // and colour type are filled in separately by RefDecode from the raw header bytes.
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  std::uint32_t xppm = 0;
  int bitDepth = 0, colorType = 0;
};

// libpng reports errors by longjmp to this setjmp point, so any decode error returns false here,
// and out may be left partly filled.
bool RefDecodeImpl(FILE* f, RefImage& out, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // EXPAND turns palette, low-depth gray and tRNS into 8-bit samples plus alpha, STRIP_16 keeps
  // the high byte of 16-bit samples, and GRAY_TO_RGB widens gray, so every row ends up as 8-bit
  // RGB or RGBA.
  png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_GRAY_TO_RGB, nullptr);
  out.w = static_cast<int>(png_get_image_width(png, info));
  out.h = static_cast<int>(png_get_image_height(png, info));
  out.xppm = png_get_x_pixels_per_meter(png, info);
  const int ch = png_get_channels(png, info);
  png_bytepp rows = png_get_rows(png, info);
  // Prefilled with 255 so that, when the rows carry only three channels, the fourth byte of each
  // pixel reads as opaque alpha.
  out.rgba.assign(static_cast<std::size_t>(out.w) * out.h * 4, 255);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < ch; ++c) out.rgba[(std::size_t(y) * out.w + x) * 4 + c] = rows[y][x * ch + c];
  return true;
}

bool RefDecode(const std::string& path, RefImage& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool ok = RefDecodeImpl(f, out, png, info);
  // The header as stored (the info reports the transformed layout).
  std::uint8_t ihdr[26] = {};
  std::fseek(f, 0, SEEK_SET);
  // The IHDR data starts at offset 16 (8 signature bytes, 4 length bytes, 4 type bytes), so offset
  // 24 is the bit depth and 25 the colour type; this runs even when the decode failed.
  if (std::fread(ihdr, 1, 26, f) == 26) {
    out.bitDepth = ihdr[24];
    out.colorType = ihdr[25];
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

// Loads a file through our reader as the dispatcher does (file stream).
bool OurLoad(const std::string& path, TIEBitmap& bmp, TIOParamsVals& params, bool paramsOnly = false) {
  // The reader signals failure through the progress record's aborting flag rather than a return
  // value, so the result here is that flag, negated.
  Progress pr;
  TIEWideFileStream f(path, fmOpenRead);
  // With paramsOnly a null bitmap is passed, so only the record is filled and bmp is left
  // untouched.
  ReadPNGStream(f, paramsOnly ? nullptr : &bmp, params, pr.rec, paramsOnly);
  return !pr.aborting;
}

bool OurLoadMem(const std::vector<std::uint8_t>& data, TIEBitmap& bmp, TIOParamsVals& params) {
  Progress pr;
  // The same reader fed from memory, for tests that build or damage the bytes themselves.
  TMemoryStream m(data);
  ReadPNGStream(m, &bmp, params, pr.rec, false);
  return !pr.aborting;
}

// Writes to a file; returns its path.
std::string OurSave(TIEBitmap& bmp, TIOParamsVals& params, const TIEBitmap* mask = nullptr) {
  const std::string path = TempPath("w", ".png");
  Progress pr;
  {
    TIEWideFileStream f(path, fmCreate);
    WritePNGStream(f, bmp, params, mask, pr.rec);
  }
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function and this one
  // returns the path.
  EXPECT_FALSE(pr.aborting);
  return path;
}

bool PngCheckOk(const std::string& path) {
  // Passes only when pngcheck runs and exits with status 0; a missing pngcheck makes the shell
  // return non-zero, so it also fails then.
  return std::system(("pngcheck -q '" + path + "' > /dev/null 2>&1").c_str()) == 0;
}

// Compares our bitmap (+ alpha plane) with the reference decode.
::testing::AssertionResult SameAsRef(const TIEBitmap& bmp, const RefImage& ref) {
  if (bmp.Width() != ref.w || bmp.Height() != ref.h)
    return ::testing::AssertionFailure() << "size " << bmp.Width() << "x" << bmp.Height();
  // A bitmap without an alpha plane counts as opaque, which matches the 255 that RefDecodeImpl
  // puts in the reference's fourth byte.
  const TIEBitmap* alpha = bmp.AlphaChannelOpt();
  for (int y = 0; y < ref.h; ++y)
    for (int x = 0; x < ref.w; ++x) {
      const std::uint8_t* r = &ref.rgba[(std::size_t(y) * ref.w + x) * 4];
      const TRGB c = bmp.Pixels(x, y);
      const int a = alpha != nullptr ? alpha->Pixels_ie8(x, y) : 255;
      // Only the first differing pixel is reported, with both sides' RGBA, so one bad file does
      // not flood the log.
      if (c.r != r[0] || c.g != r[1] || c.b != r[2] || a != r[3])
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << " ours " << int(c.r) << "," << int(c.g) << "," << int(c.b) << ","
               << a << " ref " << int(r[0]) << "," << int(r[1]) << "," << int(r[2]) << "," << int(r[3]);
    }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(CorpusPath("pngsuite")))
    if (e.path().extension() == ".png") files.push_back(e.path().string());
  // directory_iterator gives no defined order, so sorting keeps the runs and the failure traces in
  // the same order each time.
  std::sort(files.begin(), files.end());
  return files;
}

// ---------------------------------------------------------------------------

TEST(PngSuite, EveryValidFileDecodesLikeLibpngAndCorruptOnesAbort) {
  int decoded = 0, rejected = 0;
  for (const std::string& path : SuiteFiles()) {
    SCOPED_TRACE(path);
    // In the corpus a file name starting with 'x' marks a deliberately broken file, which our
    // reader must abort on and which is never compared.
    const bool corrupt = std::filesystem::path(path).filename().string()[0] == 'x';
    TIEBitmap bmp;
    TIOParamsVals params;
    const bool ok = OurLoad(path, bmp, params);
    if (corrupt) {
      EXPECT_FALSE(ok);
      ++rejected;
      continue;
    }
    RefImage ref;
    // The reference decode runs before ok is checked, so a file libpng itself rejects is reported
    // as that rather than as a fault in our reader.
    ASSERT_TRUE(RefDecode(path, ref));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(SameAsRef(bmp, ref));
    EXPECT_EQ(params.Width, ref.w);
    EXPECT_EQ(params.BitsPerSample, ref.bitDepth);
    // With default settings only 1-bit gray files keep a format of their own (ie1g); every other
    // layout is expanded to 24-bit RGB.
    const bool gray1 = ref.bitDepth == 1 && ref.colorType == PNG_COLOR_TYPE_GRAY;
    EXPECT_EQ(bmp.PixelFormat(), gray1 ? ie1g : ie24RGB);
    ++decoded;
  }
  // These counts hold the corpus to its known size, so a missing or added file shows up even when
  // every file that was loaded passed.
  EXPECT_EQ(decoded, 161);
  EXPECT_EQ(rejected, 14);
}

TEST(PngSuite, NativeLayoutKeepsPaletteGrayAnd16Bit) {
  struct Case {
    const char* file;
    TIEPixelFormat fmt;
  } cases[] = {{"basn3p08.png", ie8p}, {"basn0g08.png", ie8g}, {"basn0g16.png", ie16g},
               {"basi0g16.png", ie16g}, {"basn3p04.png", ie24RGB}, {"basn2c08.png", ie24RGB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = CorpusPath(std::string("pngsuite/") + c.file);
    TIEBitmap bmp;
    TIOParamsVals params;
    params.IsNativePixelFormat = true;
    ASSERT_TRUE(OurLoad(path, bmp, params));
    EXPECT_EQ(bmp.PixelFormat(), c.fmt);
    RefImage ref;
    ASSERT_TRUE(RefDecode(path, ref));
    // The reference strips 16-bit samples to their high byte and copies gray into all three
    // channels, so its first byte is compared with the top 8 bits of our sample.
    if (c.fmt == ie16g) {
      // High bytes equal the 8-bit reference.
      for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x)
          ASSERT_EQ(bmp.Pixels_ie16g(x, y) >> 8, ref.rgba[(std::size_t(y) * ref.w + x) * 4]);
    } else {
      EXPECT_TRUE(SameAsRef(bmp, ref));
    }
  }
}

TEST(PngSuite, NativePaletteWithTrnsGetsAlphaPlane) {
  const std::string path = CorpusPath("pngsuite/tbbn3p08.png");
  RefImage ref;
  ASSERT_TRUE(RefDecode(path, ref));
  // The same file is checked in both modes: native keeps the indices, default expands to RGB, and
  // in both the tRNS entries must become a partial alpha plane.
  for (bool native : {false, true}) {
    TIEBitmap bmp;
    TIOParamsVals params;
    params.IsNativePixelFormat = native;
    ASSERT_TRUE(OurLoad(path, bmp, params));
    EXPECT_EQ(bmp.PixelFormat(), native ? ie8p : ie24RGB);
    ASSERT_TRUE(bmp.HasAlphaChannel());
    EXPECT_FALSE(bmp.AlphaChannelOpt()->Full());
    EXPECT_TRUE(SameAsRef(bmp, ref));
    EXPECT_GT(params.ColorMapCount(), 0);
  }
}

TEST(PngSuite, RecordFields) {
  TIEBitmap bmp;
  {
    TIOParamsVals p;
    // Each block loads only the record (paramsOnly), so the shared bmp is never filled and can be
    // reused.
    ASSERT_TRUE(OurLoad(CorpusPath("pngsuite/basn2c16.png"), bmp, p, true));
    EXPECT_EQ(p.BitsPerSample, 16);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.DpiX(), 300);  // no pHYs
    EXPECT_EQ(p.ImageCount(), 1);
    EXPECT_FALSE(p.PNG_Interlaced);
  }
  {
    TIOParamsVals p;
    ASSERT_TRUE(OurLoad(CorpusPath("pngsuite/basi6a08.png"), bmp, p, true));
    EXPECT_EQ(p.SamplesPerPixel, 4);
    EXPECT_TRUE(p.PNG_Interlaced);
  }
  {
    TIOParamsVals p;
    ASSERT_TRUE(OurLoad(CorpusPath("pngsuite/basn3p04.png"), bmp, p, true));
    EXPECT_EQ(p.SamplesPerPixel, 1);
    // A 4-bit palette could hold 16 entries; the record must report the 15 actually stored in the
    // file's PLTE.
    EXPECT_EQ(p.ColorMapCount(), 15);
  }
  {
    TIOParamsVals p;  // ctzn0g04: tEXt and zTXt chunks
    ASSERT_TRUE(OurLoad(CorpusPath("pngsuite/ctzn0g04.png"), bmp, p, true));
    ASSERT_FALSE(p.PNG_TextKeys.empty());
    EXPECT_EQ(p.PNG_TextKeys.size(), p.PNG_TextValues.size());
    EXPECT_EQ(p.PNG_TextKeys[0], "Title");
  }
  {
    TIOParamsVals p;  // bgwn6a08: 8-bit white background
    // A background is set before loading, so that the check below proves the file's bKGD replaced
    // it rather than a default having stayed.
    p.SetPNG_Background(CreateRGB(1, 2, 3));
    ASSERT_TRUE(OurLoad(CorpusPath("pngsuite/bgwn6a08.png"), bmp, p, true));
    EXPECT_EQ(p.PNG_Background(), CreateRGB(255, 255, 255));
  }
  {
    TIOParamsVals p;  // bgyn6a16: 16-bit yellow background
    ASSERT_TRUE(OurLoad(CorpusPath("pngsuite/bgyn6a16.png"), bmp, p, true));
    // The file's 16-bit background must come back scaled to 8-bit components.
    EXPECT_EQ(p.PNG_Background(), CreateRGB(255, 255, 0));
  }
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
  // Each case gives the source format and the record's SamplesPerPixel and BitsPerSample, plus the
  // colour type and depth that libpng must find in the written IHDR.
  const char* name;
  TIEPixelFormat fmt;
  int spp, bps;
  bool alpha, interlaced;
  int expectColorType, expectDepth;
};

void MakeSource(const RoundTripCase& c, TIEBitmap& bmp) {
  // FillPattern sets the 37x23 size first; the branches below then change the format or overwrite
  // the pixels at that same size.
  FillPattern(bmp, 37, 23);
  if (c.fmt == ie8g || c.fmt == ie1g) {
    bmp.SetPixelFormat(c.fmt);
  } else if (c.fmt == ie8p) {
    // Only indices 0 to 49 are used, e.g. (36*3 + 22) % 50 = 30, so the 256-entry palette is far
    // from full.
    bmp.Allocate(37, 23, ie8p);
    for (int i = 0; i < 256; ++i) bmp.SetPalette(i, CreateRGB(i, 255 - i, (i * 7) & 255));
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) bmp.SetPixels_ie8(x, y, static_cast<std::uint8_t>((x * 3 + y) % 50));
  } else if (c.fmt == ie24RGB && c.spp == 1) {  // few colours: an exact palette
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x)
        bmp.SetPixels_ie24RGB(x, y, CreateRGB(static_cast<std::uint8_t>((x % 8) * 30), static_cast<std::uint8_t>((y % 5) * 50), 100));
  } else if (c.fmt == ie48RGB) {
    bmp.SetPixelFormat(ie48RGB);
  }
  // Alpha comes in three vertical bands: x 0 to 9 fully transparent, 10 to 19 at 128, the rest
  // opaque.
  if (c.alpha) {
    TIEBitmap* a = bmp.AlphaChannel();
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) a->SetPixels_ie8(x, y, static_cast<std::uint8_t>(x < 10 ? 0 : x < 20 ? 128 : 255));
    // The Full flag is cleared once the plane holds values below 255, matching what the reader
    // reports for a plane with transparency.
    a->SetFull(false);
  }
}

TEST(PngRoundTrip, FormatsAndLayouts) {
  const RoundTripCase cases[] = {
      {"rgb", ie24RGB, 3, 8, false, false, PNG_COLOR_TYPE_RGB, 8},
      {"rgb-interlaced", ie24RGB, 3, 8, false, true, PNG_COLOR_TYPE_RGB, 8},
      {"rgba", ie24RGB, 3, 8, true, false, PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"rgba-interlaced", ie24RGB, 3, 8, true, true, PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"bilevel", ie1g, 1, 1, false, false, PNG_COLOR_TYPE_GRAY, 1},
      {"bilevel-interlaced", ie1g, 1, 1, false, true, PNG_COLOR_TYPE_GRAY, 1},
      {"gray8", ie8g, 1, 8, false, false, PNG_COLOR_TYPE_GRAY, 8},
      {"gray16", ie8g, 1, 16, false, false, PNG_COLOR_TYPE_GRAY, 16},
      {"palette-from-rgb", ie24RGB, 1, 8, false, false, PNG_COLOR_TYPE_PALETTE, 8},
      {"palette-ie8p", ie8p, 1, 8, false, true, PNG_COLOR_TYPE_PALETTE, 8},
      {"palette-alpha", ie24RGB, 1, 8, true, false, PNG_COLOR_TYPE_PALETTE, 8},
      {"rgb48", ie48RGB, 3, 8, false, false, PNG_COLOR_TYPE_RGB, 16},  // 16-bit colour stays 16-bit
      {"gray-as-rgb", ie8g, 3, 8, false, false, PNG_COLOR_TYPE_RGB, 8},
      {"bilevel-as-rgb", ie1g, 3, 8, false, false, PNG_COLOR_TYPE_RGB, 8},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src;
    MakeSource(c, src);
    TIOParamsVals params;
    params.SamplesPerPixel = c.spp;
    params.BitsPerSample = c.bps;
    params.PNG_Interlaced = c.interlaced;
    params.SetDpiX(150);
    params.SetDpiY(75);
    // The bitmap's own alpha plane, or null, is passed as the mask, so the cases without alpha
    // write no alpha data.
    const std::string path = OurSave(src, params, src.AlphaChannelOpt());
    EXPECT_TRUE(PngCheckOk(path));
    RefImage ref;
    ASSERT_TRUE(RefDecode(path, ref));
    EXPECT_EQ(ref.colorType, c.expectColorType);
    EXPECT_EQ(ref.bitDepth, c.expectDepth);
    TIEBitmap back;
    TIOParamsVals rp;
    ASSERT_TRUE(OurLoad(path, back, rp));
    EXPECT_TRUE(SameAsRef(back, ref));
    EXPECT_EQ(rp.DpiX(), 150);
    EXPECT_EQ(rp.DpiY(), 75);
    EXPECT_EQ(rp.PNG_Interlaced, c.interlaced);
    // Pixels survive (palette cases have few colours, so they map exactly).
    for (int y = 0; y < src.Height(); ++y)
      for (int x = 0; x < src.Width(); ++x) {
        // In the palette cases with alpha, any alpha below 255 must come back as 0 (e.g. x = 15,
        // stored at 128, reads back as 0), and the colour of such pixels is not compared.
        const bool transparent = c.alpha && src.AlphaChannelOpt()->Pixels_ie8(x, y) < 255;
        if (c.alpha && c.spp == 1) {
          ASSERT_EQ(back.AlphaChannelOpt()->Pixels_ie8(x, y), transparent ? 0 : 255);
          if (transparent) continue;
        } else if (c.alpha) {
          ASSERT_EQ(back.AlphaChannelOpt()->Pixels_ie8(x, y), src.AlphaChannelOpt()->Pixels_ie8(x, y));
        }
        // Pixels() yields 8-bit RGB for every format, so gray, bilevel, palette and 48-bit sources
        // are all compared as the colours they show.
        ASSERT_EQ(back.Pixels(x, y), src.Pixels(x, y)) << x << "," << y;
      }
    std::filesystem::remove(path);
  }
}

TEST(PngWriter, ColourfulPaletteAndRecordNormalisation) {
  TIEBitmap src;
  FillPattern(src, 64, 64);  // many colours: quantized to 256 entries
  TIOParamsVals params;
  params.SamplesPerPixel = 1;
  // A 4-bit palette is asked for, but 64x64 pattern pixels need the full 256 entries, so the
  // writer must raise BitsPerSample in the caller's record to 8.
  params.BitsPerSample = 4;
  const std::string path = OurSave(src, params);
  EXPECT_EQ(params.BitsPerSample, 8);
  RefImage ref;
  ASSERT_TRUE(RefDecode(path, ref));
  EXPECT_EQ(ref.colorType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(ref.bitDepth, 8);
  EXPECT_TRUE(PngCheckOk(path));
  std::filesystem::remove(path);
}

// Pages of one sample deeper than 8 bits: gray stays 16-bit; a 16-bit palette page
// (48-bit colour) becomes an 8-bit palette when its colours fit one, else 16-bit
// RGB; either way the colours come back as they were.
TEST(PngWriter, DeepOneSamplePagesKeepTheirValues) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    // bps goes into the record as given; the test expects 12-bit and 32-bit gray alike to be
    // written as 16-bit gray.
    int bps, colours;  // distinct colours (48-bit: multiples of 257 when below 256)
    int colorType, bitDepth;
  };
  const Case cases[] = {
      {"12-bit gray", ie16g, 12, 0, PNG_COLOR_TYPE_GRAY, 16},
      {"float gray", ie16g, 32, 0, PNG_COLOR_TYPE_GRAY, 16},
      {"16-bit palette, many colours", ie48RGB, 16, 600, PNG_COLOR_TYPE_RGB, 16},
      {"16-bit palette, few colours", ie48RGB, 16, 5, PNG_COLOR_TYPE_PALETTE, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src;
    ASSERT_TRUE(src.Allocate(40, 30, c.format));
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const int i = y * 40 + x;
        if (c.format == ie16g) {
          // The largest index is 1199, and 1199 * 53 = 63547 still fits 16 bits, so no value
          // wraps.
          src.SetPixels_ie16g(x, y, static_cast<std::uint16_t>(i * 53));
        } else if (c.colours > 256) {
          const auto k = static_cast<std::uint16_t>(i % c.colours);
          src.SetPixels_ie48RGB(x, y, TRGB48{static_cast<std::uint16_t>(k * 97), static_cast<std::uint16_t>(65535 - k * 31),
                                             static_cast<std::uint16_t>(k * 7 + 1)});
        } else {
          // Precedence gives (i % colours) * 40, so k is 0, 40, 80, 120 or 160; multiplying by 257
          // copies the byte into both halves (k = 40 gives red 10280 and green 215 * 257 = 55255),
          // so an 8-bit palette can still restore the exact 16-bit values.
          const auto k = static_cast<std::uint16_t>(i % c.colours * 40);
          src.SetPixels_ie48RGB(x, y, TRGB48{static_cast<std::uint16_t>(k * 257), static_cast<std::uint16_t>((255 - k) * 257), 0});
        }
      }
    TIOParamsVals params;
    params.SamplesPerPixel = 1;
    params.BitsPerSample = c.bps;
    const std::string path = OurSave(src, params);
    RefImage ref;
    ASSERT_TRUE(RefDecode(path, ref));
    EXPECT_EQ(ref.colorType, c.colorType);
    EXPECT_EQ(ref.bitDepth, c.bitDepth);
    TIEBitmap back;
    TIOParamsVals q;
    // Native mode keeps 16-bit gray as ie16g and a 16-bit RGB file as ie48RGB, so exact 16-bit
    // values can be compared; a palette file is compared as 8-bit RGB.
    q.IsNativePixelFormat = true;
    ASSERT_TRUE(OurLoad(path, back, q));
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        if (c.format == ie16g) {
          ASSERT_EQ(back.Pixels_ie16g(x, y), src.Pixels_ie16g(x, y)) << x << "," << y;
        } else if (back.PixelFormat() == ie48RGB) {
          ASSERT_EQ(back.Pixels_ie48RGB(x, y), src.Pixels_ie48RGB(x, y)) << x << "," << y;
        } else {
          ASSERT_EQ(back.Pixels(x, y), src.Pixels(x, y)) << x << "," << y;
        }
      }
    std::filesystem::remove(path);
  }
}

// Reads the pHYs and bKGD chunks of a file with libpng.
struct ChunkInfo {
  // Pixels per metre, as stored in pHYs.
  std::uint32_t xppm = 0, yppm = 0;
  bool hasBkgd = false;
  png_color_16 bkgd{};
};
bool ReadChunksImpl(FILE* f, ChunkInfo& out, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // png_read_info stops at the first image data chunk; PNG puts pHYs and bKGD before it, so both
  // are seen without decoding pixels.
  png_read_info(png, info);
  out.xppm = png_get_x_pixels_per_meter(png, info);
  out.yppm = png_get_y_pixels_per_meter(png, info);
  png_color_16p bg = nullptr;
  out.hasBkgd = png_get_bKGD(png, info, &bg) != 0;
  // The chunk is copied by value, because bg points into info, which is freed before the result is
  // returned.
  if (out.hasBkgd) out.bkgd = *bg;
  return true;
}
ChunkInfo ReadChunks(const std::string& path) {
  ChunkInfo out;
  FILE* f = std::fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  EXPECT_TRUE(ReadChunksImpl(f, out, png, info));
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

TEST(PngWriter, ResolutionBackgroundAndTexts) {
  TIEBitmap src;
  FillPattern(src, 8, 8);
  TIOParamsVals params;
  params.SetDpiX(72);
  params.SetDpiY(300);
  params.SetPNG_Background(CreateRGB(10, 20, 30));
  params.PNG_TextKeys = {"Title", "Author", "Orphan"};
  // One value short of the keys, so the key without a value ("Orphan") must be left out, and the
  // two complete pairs come back in their order.
  params.PNG_TextValues = {"Caf\xC3\xA9", "Me"};
  const std::string path = OurSave(src, params);
  const ChunkInfo ci = ReadChunks(path);
  // One inch is 0.0254 m, so 72 dpi is 72 / 0.0254 = 2834.6, rounded to 2835, and 300 dpi is
  // 11811.02, rounded to 11811.
  EXPECT_EQ(ci.xppm, 2835u);
  EXPECT_EQ(ci.yppm, 11811u);
  ASSERT_TRUE(ci.hasBkgd);  // 8-bit samples fit the depth
  EXPECT_EQ(ci.bkgd.red, 10);
  EXPECT_EQ(ci.bkgd.blue, 30);
  TIEBitmap back;
  TIOParamsVals rp;
  ASSERT_TRUE(OurLoad(path, back, rp));
  EXPECT_EQ(rp.DpiX(), 72);
  EXPECT_EQ(rp.DpiY(), 300);
  EXPECT_EQ(rp.PNG_Background(), CreateRGB(10, 20, 30));
  ASSERT_EQ(rp.PNG_TextKeys.size(), 2u);
  EXPECT_EQ(rp.PNG_TextKeys[1], "Author");
  EXPECT_EQ(rp.PNG_TextValues[0], "Caf\xC3\xA9");
  std::filesystem::remove(path);
}

TEST(PngWriter, FiltersAndCompressionLevelsGiveValidFiles) {
  TIEBitmap src;
  FillPattern(src, 50, 30);
  // Every filter setting from NONE to ALL is crossed with compression levels 0, 5 and 9.
  for (int f = ioPNG_FILTER_NONE; f <= ioPNG_FILTER_ALL; ++f)
    for (int level : {0, 5, 9}) {
      // The trace label joins both settings, e.g. filter 2 at level 5 shows as 25.
      SCOPED_TRACE(f * 10 + level);
      TIOParamsVals params;
      params.PNG_Filter = static_cast<TIOPNGFilter>(f);
      params.PNG_Compression = level;
      const std::string path = OurSave(src, params);
      EXPECT_TRUE(PngCheckOk(path));
      TIEBitmap back;
      TIOParamsVals rp;
      ASSERT_TRUE(OurLoad(path, back, rp));
      // The bottom-right pixel is the last one filtered and compressed, so a wrong filter or a
      // short stream would show there first.
      EXPECT_EQ(back.Pixels(49, 29), src.Pixels(49, 29));
      std::filesystem::remove(path);
    }
}

TEST(PngWriter, LibraryRefusalRaisesAndShortWriteAborts) {
  TIEBitmap src;
  FillPattern(src, 40, 40);
  {
    TIOParamsVals params;
    params.PNG_Compression = 12;  // outside zlib's range
    Progress pr;
    TMemoryStream m;
    try {
      WritePNGStream(m, src, params, nullptr, pr.rec);
      FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
      // A library refusal of the settings must surface as this exception, unlike a stream failure,
      // which only sets the abort flag.
      EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
  }
  {
    TIOParamsVals params;
    // Level 0 stores the 40x40 RGB pixels (4800 bytes) uncompressed, so the 1000-byte limit is
    // sure to be hit during the write.
    params.PNG_Compression = 0;
    Progress pr;
    TMemoryStream m;
    m.SetWriteLimit(1000);
    EXPECT_NO_THROW(WritePNGStream(m, src, params, nullptr, pr.rec));
    EXPECT_TRUE(pr.aborting);
  }
  {
    TIEBitmap empty;
    TIOParamsVals params;
    Progress pr;
    TMemoryStream m;
    // An empty bitmap must abort before anything is written, leaving the stream empty.
    WritePNGStream(m, empty, params, nullptr, pr.rec);
    EXPECT_TRUE(pr.aborting);
    EXPECT_EQ(m.Size(), 0);
  }
}

// ---------------------------------------------------------------------------
// Damaged input

// libpng leaves the bits past the width in a row's last byte as it found them:
// they must not carry what the bitmap's storage held before (an earlier page).
TEST(PngReader, OneBitRowsCarryNoBitsPastTheWidth) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    TIEBitmap src;
    // 13 pixels take 2 bytes per row, so the low 3 bits of each row's second byte lie past the
    // width.
    ASSERT_TRUE(src.Allocate(13, 5, ie1g));
    src.Fill(0);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x)
        if ((x + 2 * y) % 3 != 0) src.GetScanLine(y)[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    TIOParamsVals p;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    p.PNG_Interlaced = interlaced;
    const std::string path = OurSave(src, p);
    // The destination's storage is prefilled with clear, set and mixed bits, and the whole second
    // byte is compared, so padding bits left over from that storage fail the test.
    for (std::uint8_t before : {0x00, 0xFF, 0x5A}) {
      TIEBitmap dst;
      ASSERT_TRUE(dst.Allocate(13, 5, ie1g));  // the same size: the storage is kept
      for (int y = 0; y < 5; ++y) std::memset(dst.GetScanLine(y), before, static_cast<std::size_t>(dst.Rowlen()));
      TIOParamsVals q;
      ASSERT_TRUE(OurLoad(path, dst, q));
      for (int y = 0; y < 5; ++y) {
        EXPECT_EQ(dst.GetScanLine(y)[0], src.GetScanLine(y)[0]) << y;
        EXPECT_EQ(dst.GetScanLine(y)[1], src.GetScanLine(y)[1]) << "row " << y << " over " << int(before);
      }
    }
    std::remove(path.c_str());
  }
}

TEST(PngReader, TruncatedAndDamagedStreamsAbortCleanly) {
  TIEBitmap src;
  FillPattern(src, 30, 20);
  // Alpha 7 everywhere makes the written file carry a real alpha channel; interlacing and level 0
  // make it large, so the cuts below fall on many different parts of it.
  src.AlphaChannel()->Fill(7);
  src.AlphaChannelOpt()->SetFull(false);
  TIOParamsVals params;
  params.PNG_Interlaced = true;
  params.PNG_Compression = 0;
  const std::string path = OurSave(src, params, src.AlphaChannelOpt());
  const std::vector<std::uint8_t> good = LoadBytes(path);
  std::filesystem::remove(path);
  // Cuts start at 0, the empty stream, and step by 97 bytes, and every one of them must be
  // reported as a failure.
  for (std::size_t cut = 0; cut + 12 < good.size(); cut += 97) {
    std::vector<std::uint8_t> bad(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    TIEBitmap bmp;
    TIOParamsVals p;
    EXPECT_FALSE(OurLoadMem(bad, bmp, p)) << cut;
  }
  // Corruption starts past the 8-byte signature, so each damaged byte lies in a chunk's length,
  // type, data or CRC; the result is ignored because not every change makes a file unreadable.
  for (std::size_t pos = 8; pos < good.size(); pos += 53) {  // CRC errors everywhere
    std::vector<std::uint8_t> bad = good;
    bad[pos] ^= 0x5A;
    TIEBitmap bmp;
    TIOParamsVals p;
    OurLoadMem(bad, bmp, p);  // must not crash; most fail
  }
  {
    std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    TIEBitmap bmp;
    TIOParamsVals p;
    // Nine bytes of text fail the signature check and must abort.
    EXPECT_FALSE(OurLoadMem(text, bmp, p));
  }
}

// A header promising a huge picture over a tiny file is refused before allocating.
TEST(PngReader, ImplausibleDimensionsRefused) {
  TIEBitmap src;
  FillPattern(src, 4, 4);
  TIOParamsVals params;
  const std::string path = OurSave(src, params);
  std::vector<std::uint8_t> data = LoadBytes(path);
  std::filesystem::remove(path);
  // IHDR at offset 16: width, height; fix the CRC with libpng's zlib crc32.
  auto put32 = [&](std::size_t o, std::uint32_t v) {
    data[o] = v >> 24;
    data[o + 1] = (v >> 16) & 255;
    data[o + 2] = (v >> 8) & 255;
    data[o + 3] = v & 255;
  };
  put32(16, 900000);
  put32(20, 900000);
  // The IHDR CRC covers the 4 type bytes plus 13 data bytes from offset 12, and sits right after
  // them at offset 29; recomputing it makes the size itself the only thing to refuse.
  put32(29, static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), &data[12], 17)));
  TIEBitmap bmp;
  TIOParamsVals p;
  EXPECT_FALSE(OurLoadMem(data, bmp, p));
  // 900000 x 900000 pixels at 3 bytes each is about 2.4e12 bytes; the record keeps the header's
  // width, but the bitmap must stay unallocated.
  EXPECT_EQ(p.Width, 900000);  // the record keeps what was read
  EXPECT_TRUE(bmp.IsEmpty());
}

// Peak memory growth of fn in KiB, measured in a child process: the parent's
// peak may already lie above anything fn needs.
long PeakGrowthKiB(const std::function<void()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Measured inside the child, fn's peak starts from the child's own current peak, so growth
    // shows even when the parent had been larger before.
    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    fn();
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // On Linux ru_maxrss is in KiB; the difference is sent as whole MiB, capped at 250, since an
    // exit status holds only 8 bits, so growth under 1 MiB reads as 0.
    const long grown = after.ru_maxrss - before.ru_maxrss;
    _exit(static_cast<int>(std::min<long>(grown / 1024, 250)));  // in MiB
  }
  int status = 0;
  // -1 means the fork failed or the child did not exit normally, e.g. it crashed.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  // Scaled back to KiB, so 99 MiB from the _exit below reads as 101376 KiB.
  return 1024L * WEXITSTATUS(status);
}

// A chunk's declared length is not an allocation order: a tiny file claiming a
// huge text chunk fails without taking (and clearing) that memory, whether the
// claim is beyond any allocation the reader allows or within it.
TEST(PngReader, HugeDeclaredChunkTakesNoMemory) {
  auto chunk = [](std::vector<std::uint8_t>& out, const char* type, std::uint32_t length,
                  const std::vector<std::uint8_t>& body) {
    // Length is written big-endian, then the CRC is taken over the type and body only, as PNG
    // defines it.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, &out[start], static_cast<uInt>(out.size() - start)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  };
  // Claims run from near PNG's largest chunk length down to 4 MiB, so the test covers lengths
  // beyond any limit the reader enforces and lengths within it.
  for (const std::uint32_t claim : {0x7FFFFFF0u, 60u << 20, 16u << 20, 4u << 20}) {
    std::vector<std::uint8_t> data = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // A valid 1x1, 8-bit gray header, so the reader gets past IHDR and reaches the bogus chunk.
    chunk(data, "IHDR", 13, {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
    // The body holds only 3 bytes, so the stream ends long before the declared length and the load
    // must fail.
    chunk(data, "tEXt", claim, {'k', 0, 'v'});
    const long grown = PeakGrowthKiB([&] {
      TIEBitmap bmp;
      TIOParamsVals p;
      if (OurLoadMem(data, bmp, p)) _exit(99);  // must fail: reads as 99 MiB
    });
    EXPECT_GE(grown, 0) << "claim " << claim << ": the child failed or loaded the file";
    // Below 4 MiB of peak growth shows that the declared length was not allocated and cleared
    // before the short body was noticed.
    EXPECT_LT(grown, 4 * 1024) << "claim " << claim << ": KiB more at the peak";
  }
}

}  // namespace
}  // namespace quire
