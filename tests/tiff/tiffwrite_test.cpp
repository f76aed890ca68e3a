// The TIFF writer against libtiff: every layout the writer produces, with and
// without EXIF data, uncompressed and coded, is read back by libtiff and
// tiffinfo -D without complaint and shows the pixels that were written.
#include "tiff/tiffwrite.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "raster/convert.h"
#include "codecs/strip/lzw.h"
#include "tests/tiff/tiffwrite_oracle.h"
#include "tiff/tiffinsert.h"
#include "tiff/tiffwrite_strips.h"

using namespace quire;
using namespace twtest;

namespace {

// Five colours in a pattern, so palette pages are mapped exactly.
TRGB Colour(int x, int y) {
  // Cells 3 pixels wide and 2 high cycle through the five colours: pixel (7, 5) takes c[(2 + 2) %
  // 5] = c[4].
  static const TRGB c[5] = {{10, 20, 200}, {250, 250, 250}, {0, 128, 0}, {40, 40, 40}, {200, 100, 50}};
  return c[(x / 3 + y / 2) % 5];
}
// Values are multiples of 17 from 0 to 255, sixteen levels that 4-bit samples hold exactly (17 n
// maps to n); pixel (3, 2) gives 17 * 7 = 119.
std::uint8_t Gray(int x, int y) { return static_cast<std::uint8_t>(17 * ((x + 2 * y) % 16)); }

// kColours is the five-colour grid, kGrays the gray ramp, kTwoColours two colours placed where (x
// + y) % 3 == 0 or not.
enum Content : std::uint8_t { kColours, kGrays, kTwoColours };

// The defaults 37 by 23 are the sizes later tests index rows and columns with. Only the colour
// formats use content: ie1g, ie8p, ie8g and ie16g get their own fixed patterns, and formats
// without a case are left as allocated.
std::unique_ptr<TIEBitmap> MakeBitmap(TIEPixelFormat f, Content content, int w = 37, int h = 23) {
  auto b = std::make_unique<TIEBitmap>(w, h, f);
  // Palette entry i is Colour(3i, 0) = c[i], and pixel indices use the same (x / 3 + y / 2) % 5,
  // so a palette pixel shows Colour(x, y).
  if (f == ie8p) {
    for (int i = 0; i < 5; ++i) b->SetPalette(i, Colour(3 * i, 0));
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      TRGB c = Colour(x, y);
      if (content == kGrays) c = TRGB{Gray(x, y), Gray(x, y), Gray(x, y)};
      if (content == kTwoColours) c = ((x + y) % 3 == 0) ? TRGB{90, 0, 0} : TRGB{0, 0, 200};
      switch (f) {
        case ie1g: b->SetPixels_ie1g(x, y, (x * 7 + y * 3) % 5 < 2); break;
        case ie8p: b->SetPixels_ie8(x, y, static_cast<std::uint8_t>((x / 3 + y / 2) % 5)); break;
        case ie8g: b->SetPixels_ie8(x, y, Gray(x, y)); break;
        // Gray times 257 spreads the ramp over 16 bits and x % 7 sets low bits, so any loss of the
        // low byte changes the samples.
        case ie16g: b->SetPixels_ie16g(x, y, static_cast<std::uint16_t>(Gray(x, y) * 257 + x % 7)); break;
        case ie24RGB: b->SetPixels_ie24RGB(x, y, c); break;
        case ieCMYK: b->SetPixels_ieCMYK(x, y, RGB2CMYK(c)); break;
        // Times 257 maps 8-bit channels to 16 bits, 255 to 65535.
        case ie48RGB: b->SetPixels_ie48RGB(x, y, TRGB48{std::uint16_t(c.r * 257), std::uint16_t(c.g * 257), std::uint16_t(c.b * 257)}); break;
        // TRGBA takes blue, green and red in that order here, then alpha 255.
        case ie32RGB: b->SetPixels_ie32RGB(x, y, TRGBA{c.b, c.g, c.r, 255}); break;
        case ie32f: b->SetPixels_ie32f(x, y, Gray(x, y) / 255.0f); break;
        case ieCIELab: b->SetPixels_ieCIELab(x, y, RGB2CIELAB(c)); break;
        default: break;
      }
    }
  }
  return b;
}

// Outcome of one WriteTIFFPage call: its return value, whether it raised the abort flag, and the
// bytes it put in the stream.
struct Page {
  int result = 0;
  bool aborted = false;
  std::vector<std::uint8_t> bytes;
};

// Writes b as the only page of a fresh memory stream (insert false). p is taken by reference
// because the writer records in it what it stored, as RecordReflectsWhatWasStored checks.
Page Write(TIEBitmap* b, TIOParamsVals& p) {
  TMemoryStream s;
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  Page out;
  out.result = WriteTIFFPage(s, false, b, prog, p);
  out.aborted = aborting;
  out.bytes = s.Data();
  return out;
}

// Sets the requested layout only; the writer may store something else, as the expected columns of
// kLayouts show. Every page gets 300 dpi.
void SetRecord(TIOParamsVals& p, int spp, int bps, TIOTIFFPhotometInterpret ph, TIOTIFFCompression c) {
  p.SamplesPerPixel = spp;
  p.BitsPerSample = bps;
  p.TIFF_PhotometInterpret = ph;
  p.TIFF_Compression = c;
  p.SetDpi(300);
}

// Marks the record as carrying EXIF data, with distinct X and Y resolutions and orientation 1.
void SetEXIF(TIOParamsVals& p) {
  p.EXIF_HasEXIFData = true;
  p.EXIF_Copyright = "(c) Quire Tests";
  p.SetDpiX(150);
  p.SetDpiY(200);
  p.SetTIFF_Orientation(1);
}

// kSame needs exact colours, kBilevel black or white by Expected's rule, kNear allows 2 per
// channel for the CMYK cases.
enum Expect : std::uint8_t { kSame, kBilevel, kNear };

// Source bitmap format and content, the request (spp, bps, ph, c), then what libtiff must read
// back: compression code, photometric code, samples per pixel, bits per sample and predictor, and
// how closely pixels must match.
struct LayoutCase {
  const char* name;
  TIEPixelFormat fmt;
  Content content;
  int spp, bps;
  TIOTIFFPhotometInterpret ph;
  TIOTIFFCompression c;
  int eComp, ePhoto, eSpp, eBps, ePred;
  Expect expect;
};

// Requests a page can't take come back changed: rgb_g4 asks CCITT on colour and expects LZW (5)
// with predictor 2; gray12_record asks 12 bits and gets 8; gray_two_samples asks 2 samples and
// gets RGB; a colour page with one 8-bit sample becomes a palette (photometric 3) with predictor 1
// even under LZW; palette8_jpeg is stored as LZW. 32946 is Deflate, 32773 PackBits, photometric 0
// and 1 WhiteIsZero and BlackIsZero, 5 separated (CMYK).
const LayoutCase kLayouts[] = {
    {"rgb", ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, 1, kSame},
    {"rgb_lzw", ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_LZW, 5, 2, 3, 8, 2, kSame},
    {"rgb_zip", ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_ZIP, 32946, 2, 3, 8, 1, kSame},
    {"rgb_deflate", ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_DEFLATE, 32946, 2, 3, 8, 1, kSame},
    {"rgb_packbits", ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_PACKBITS, 32773, 2, 3, 8, 1, kSame},
    {"rgb_g4", ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_G4FAX, 5, 2, 3, 8, 2, kSame},
    {"rgb_ycbcr_record", ie24RGB, kColours, 3, 8, ioTIFF_YCBCR, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, 1, kSame},
    {"gray8", ie24RGB, kGrays, 1, 8, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 8, 1, kSame},
    {"gray8_lzw", ie24RGB, kGrays, 1, 8, ioTIFF_BLACKISZERO, ioTIFF_LZW, 5, 1, 1, 8, 2, kSame},
    {"gray4", ie24RGB, kGrays, 1, 4, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 4, 1, kSame},
    {"gray16", ie24RGB, kGrays, 1, 16, ioTIFF_BLACKISZERO, ioTIFF_ZIP, 32946, 1, 1, 16, 1, kSame},
    {"gray12_record", ie24RGB, kGrays, 1, 12, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 8, 1, kSame},
    {"gray_g3", ie24RGB, kGrays, 1, 8, ioTIFF_BLACKISZERO, ioTIFF_G3FAX2D, 5, 1, 1, 8, 2, kSame},
    {"gray_two_samples", ie24RGB, kGrays, 2, 8, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, 1, kSame},
    {"palette8", ie24RGB, kColours, 1, 8, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 3, 1, 8, 1, kSame},
    {"palette4_lzw", ie24RGB, kColours, 1, 4, ioTIFF_RGB, ioTIFF_LZW, 5, 3, 1, 4, 1, kSame},
    {"palette8_g4", ie24RGB, kColours, 1, 8, ioTIFF_RGB, ioTIFF_G4FAX, 5, 3, 1, 8, 1, kSame},
    {"palette8_jpeg", ie24RGB, kColours, 1, 8, ioTIFF_RGB, ioTIFF_JPEG, 5, 3, 1, 8, 1, kSame},
    {"palette16_record", ie24RGB, kColours, 1, 16, ioTIFF_RGB, ioTIFF_PACKBITS, 32773, 3, 1, 8, 1, kSame},
    {"two_colours_bilevel", ie24RGB, kTwoColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 1, 1, kBilevel},
    {"bits", ie1g, kColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 1, 1, kSame},
    {"bits_whiteiszero", ie1g, kColours, 1, 1, ioTIFF_WHITEISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 1, 1, kSame},
    {"bits_rgb_record", ie1g, kColours, 1, 1, ioTIFF_RGB, ioTIFF_LZW, 5, 1, 1, 1, 1, kSame},
    {"bits_zip", ie1g, kColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_ZIP, 32946, 1, 1, 1, 1, kSame},
    {"bits_packbits", ie1g, kColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_PACKBITS, 32773, 1, 1, 1, 1, kSame},
    {"bits_g4", ie1g, kColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, 4, 0, 1, 1, 1, kSame},
    {"bits_g3_2d", ie1g, kColours, 1, 1, ioTIFF_WHITEISZERO, ioTIFF_G3FAX2D, 3, 0, 1, 1, 1, kSame},
    {"bits_g3_1d", ie1g, kColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX1D, 3, 0, 1, 1, 1, kSame},
    {"bits_mh", ie1g, kColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_CCITT1D, 2, 0, 1, 1, 1, kSame},
    {"two_colours_g4", ie24RGB, kTwoColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, 4, 0, 1, 1, 1, kBilevel},
    {"bits_palette_record", ie1g, kColours, 1, 1, ioTIFF_RGBPALETTE, ioTIFF_UNCOMPRESSED, 1, 1, 1, 1, 1, kSame},
    {"bits_default_record", ie1g, kColours, 3, 8, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, 1, kSame},
    {"native_gray8", ie8g, kGrays, 1, 8, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 8, 1, kSame},
    {"native_gray8_g4", ie8g, kGrays, 1, 8, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, 5, 1, 1, 8, 2, kSame},
    {"native_gray4", ie8g, kGrays, 1, 4, ioTIFF_BLACKISZERO, ioTIFF_LZW, 5, 1, 1, 4, 1, kSame},
    {"native_gray8_rgb_record", ie8g, kGrays, 3, 8, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, 1, kSame},
    {"native_gray16", ie16g, kGrays, 1, 16, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 16, 1, kSame},
    {"native_gray16_g4", ie16g, kGrays, 1, 16, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, 5, 1, 1, 16, 2, kSame},
    {"native_palette", ie8p, kColours, 1, 8, ioTIFF_RGBPALETTE, ioTIFF_UNCOMPRESSED, 1, 3, 1, 8, 1, kSame},
    {"native_palette_g4", ie8p, kColours, 1, 8, ioTIFF_RGBPALETTE, ioTIFF_G4FAX, 5, 3, 1, 8, 1, kSame},
    {"native_palette_zip", ie8p, kColours, 1, 8, ioTIFF_RGBPALETTE, ioTIFF_ZIP, 32946, 3, 1, 8, 1, kSame},
    {"native_cmyk", ieCMYK, kColours, 4, 8, ioTIFF_CMYK, ioTIFF_UNCOMPRESSED, 1, 5, 4, 8, 1, kNear},
    {"native_cmyk_g4", ieCMYK, kColours, 4, 8, ioTIFF_CMYK, ioTIFF_G4FAX, 5, 5, 4, 8, 2, kNear},
    {"cmyk_from_rgb", ie24RGB, kColours, 4, 8, ioTIFF_CMYK, ioTIFF_UNCOMPRESSED, 1, 5, 4, 8, 1, kNear},
    {"cmyk_from_rgb_lzw", ie24RGB, kColours, 4, 8, ioTIFF_CMYK, ioTIFF_LZW, 5, 5, 4, 8, 2, kNear},
    {"rgb48", ie48RGB, kColours, 3, 16, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 2, 3, 16, 1, kSame},
    {"rgb48_lzw", ie48RGB, kColours, 3, 16, ioTIFF_RGB, ioTIFF_LZW, 5, 2, 3, 16, 2, kSame},
    {"rgb48_g4", ie48RGB, kColours, 3, 16, ioTIFF_RGB, ioTIFF_G4FAX, 5, 2, 3, 16, 2, kSame},
    {"rgba32_bitmap", ie32RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, 1, kSame},
    {"float_bitmap", ie32f, kGrays, 3, 8, ioTIFF_RGB, ioTIFF_PACKBITS, 32773, 2, 3, 8, 1, kSame},
    {"lab_bitmap", ieCIELab, kColours, 3, 8, ioTIFF_RGB, ioTIFF_LZW, 5, 2, 3, 8, 2, kSame},
};

// Colour that the file must show for pixel (x, y) of the source bitmap.
TRGB Expected(const TIEBitmap& b, const LayoutCase& c, int x, int y) {
  // For kBilevel the pixels whose red is 200 must come out white and all others black; every other
  // case compares with the source pixel as the bitmap reports it in RGB.
  TRGB ref = b.Pixels(x, y);
  if (c.expect == kBilevel) {
    const bool red = ref.r == 200;  // the lighter of the two colours
    const std::uint8_t v = red ? 255 : 0;
    return TRGB{v, v, v};
  }
  return ref;
}

// Writes one layout, saves it and checks it three ways: tiffinfo -D reports nothing, libtiff reads
// the expected tags, and libtiff's RGBA pixels match Expected within the case's tolerance with no
// libtiff warning or error. A failed ASSERT returns from this function only, so the caller's loop
// goes on with the next case.
void CheckLayout(const LayoutCase& c, bool exif) {
  SCOPED_TRACE(std::string(c.name) + (exif ? " with EXIF" : ""));
  auto b = MakeBitmap(c.fmt, c.content);
  TIOParamsVals p;
  SetRecord(p, c.spp, c.bps, c.ph, c.c);
  if (exif) SetEXIF(p);
  const Page page = Write(b.get(), p);
  ASSERT_FALSE(page.aborted);
  ASSERT_EQ(page.result, 1);
  const std::string path = TmpPath(std::string(c.name) + (exif ? "_exif" : ""));
  SaveBytes(path, page.bytes);
  EXPECT_EQ(TiffinfoProblems(path), "");

  // Messages are cleared here, after tiffinfo has run as its own process, so they cover only the
  // libtiff reads below.
  CaptureLibtiff();
  TiffFile f(path);
  ASSERT_NE(f.tif, nullptr);
  EXPECT_EQ(f.U16(TIFFTAG_COMPRESSION), c.eComp);
  EXPECT_EQ(f.U16(TIFFTAG_PHOTOMETRIC), c.ePhoto);
  EXPECT_EQ(f.U16(TIFFTAG_SAMPLESPERPIXEL), c.eSpp);
  EXPECT_EQ(f.U16(TIFFTAG_BITSPERSAMPLE), c.eBps);
  // An absent Predictor tag reads as 1, the TIFF default of no prediction.
  EXPECT_EQ(f.U16(TIFFTAG_PREDICTOR, 1), c.ePred);
  const std::vector<std::uint32_t> px = f.RGBA();
  ASSERT_EQ(px.size(), static_cast<std::size_t>(b->Width()) * b->Height());
  int bad = 0;
  for (int y = 0; y < b->Height(); ++y) {
    for (int x = 0; x < b->Width(); ++x) {
      const TRGB e = Expected(*b, c, x, y);
      // RGBA rows come top row first, as TiffFile::RGBA asks, so a pixel sits at y * width + x.
      const std::uint32_t v = px[static_cast<std::size_t>(y) * b->Width() + x];
      const int dr = std::abs(int(TIFFGetR(v)) - e.r), dg = std::abs(int(TIFFGetG(v)) - e.g),
                db = std::abs(int(TIFFGetB(v)) - e.b);
      const int tol = c.expect == kNear ? 2 : 0;
      if (dr > tol || dg > tol || db > tol) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);
  // The streamed front() is evaluated only when the expectation fails, that is when the list holds
  // a message.
  EXPECT_TRUE(LibtiffMessages().empty()) << LibtiffMessages().front();
}

}  // namespace

TEST(TIFFWriterLayouts, LibtiffReadsEveryLayoutBack) {
  for (const LayoutCase& c : kLayouts) CheckLayout(c, false);
}

// The same table with EXIF data, which must not change anything libtiff reads from the page.
TEST(TIFFWriterLayouts, LibtiffReadsEveryLayoutBackWithEXIF) {
  for (const LayoutCase& c : kLayouts) CheckLayout(c, true);
}

// One 16-bit sample in RGB with G4 is stored as an 8-bit palette under LZW, and each of these
// choices is written back into p; a three-sample colour page asked for G4 also records LZW.
TEST(TIFFWriterLayouts, RecordReflectsWhatWasStored) {
  auto b = MakeBitmap(ie24RGB, kColours);
  TIOParamsVals p;
  SetRecord(p, 1, 16, ioTIFF_RGB, ioTIFF_G4FAX);
  ASSERT_EQ(Write(b.get(), p).result, 1);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGBPALETTE);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_LZW);  // a palette page cannot be CCITT

  TIOParamsVals q;
  SetRecord(q, 3, 8, ioTIFF_RGB, ioTIFF_G4FAX);
  ASSERT_EQ(Write(b.get(), q).result, 1);
  EXPECT_EQ(q.TIFF_Compression, ioTIFF_LZW);  // nor a colour page: the record tells what was used
}

// Bilevel requests, uncompressed and G4, make the writer reduce every format to one bit; the
// bitmap must keep its format and every row's Rowlen bytes must equal the copy taken before the
// write.
TEST(TIFFWriterLayouts, CallersBitmapIsNotModified) {
  for (TIEPixelFormat f : {ie24RGB, ie32RGB, ie1g, ieCIELab}) {
    for (TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_G4FAX}) {
      auto b = MakeBitmap(f, kTwoColours);
      auto before = std::make_unique<TIEBitmap>(*b);
      TIOParamsVals p;
      SetRecord(p, 1, 1, ioTIFF_BLACKISZERO, c);
      Write(b.get(), p);
      ASSERT_EQ(b->PixelFormat(), f);
      for (int y = 0; y < b->Height(); ++y) {
        ASSERT_EQ(std::memcmp(b->GetScanLine(y), before->GetScanLine(y), static_cast<std::size_t>(b->Rowlen())), 0);
      }
    }
  }
}

TEST(TIFFWriterRows, RawSamplesOfWideFormats) {
  // 16-bit gray, 48-bit colour and CIELab rows as libtiff decodes them.
  {
    auto b = MakeBitmap(ie16g, kGrays);
    TIOParamsVals p;
    SetRecord(p, 1, 16, ioTIFF_BLACKISZERO, ioTIFF_LZW);
    const std::string path = TmpPath("raw_gray16");
    SaveBytes(path, Write(b.get(), p).bytes);
    TiffFile f(path);
    const auto rows = f.Scanlines();
    ASSERT_EQ(rows.size(), 23u);
    // Each 16-bit sample is assembled from the decoded row low byte first and must equal the
    // bitmap's sample, x % 7 low bits included.
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x)
        ASSERT_EQ(rows[y][2 * x] | (rows[y][2 * x + 1] << 8), b->Pixels_ie16g(x, y));
  }
  {
    auto b = MakeBitmap(ie48RGB, kColours);
    TIOParamsVals p;
    SetRecord(p, 3, 16, ioTIFF_RGB, ioTIFF_ZIP);
    const std::string path = TmpPath("raw_rgb48");
    SaveBytes(path, Write(b.get(), p).bytes);
    TiffFile f(path);
    const auto rows = f.Scanlines();
    ASSERT_EQ(rows.size(), 23u);
    // Pixel (5, 7) starts at byte 5 * 6 = 30 of row 7, as each pixel has three 16-bit samples.
    const TRGB48 px = b->Pixels_ie48RGB(5, 7);
    EXPECT_EQ(rows[7][30] | (rows[7][31] << 8), px.r);
    EXPECT_EQ(rows[7][32] | (rows[7][33] << 8), px.g);
    EXPECT_EQ(rows[7][34] | (rows[7][35] << 8), px.b);
  }
  {
    auto b = MakeBitmap(ie24RGB, kColours);
    TIOParamsVals p;
    // An RGB source is converted for a CIELab request; photometric 8 is CIELab, and a and b are
    // signed bytes, hence the int8_t casts.
    SetRecord(p, 3, 8, ioTIFF_CIELAB, ioTIFF_LZW);
    const std::string path = TmpPath("raw_cielab");
    SaveBytes(path, Write(b.get(), p).bytes);
    EXPECT_EQ(TiffinfoProblems(path), "");
    TiffFile f(path);
    EXPECT_EQ(f.U16(TIFFTAG_PHOTOMETRIC), 8);
    // CIELab rows are stored as they are: no Predictor tag with LZW.
    EXPECT_NE(f.U16(TIFFTAG_PREDICTOR), 2);
    const auto rows = f.Scanlines();
    ASSERT_EQ(rows.size(), 23u);
    for (int x = 0; x < 37; ++x) {
      const TCIELab lab = RGB2CIELAB(b->Pixels_ie24RGB(x, 4));
      ASSERT_EQ(rows[4][3 * x], lab.l);
      ASSERT_EQ(static_cast<std::int8_t>(rows[4][3 * x + 1]), lab.a);
      ASSERT_EQ(static_cast<std::int8_t>(rows[4][3 * x + 2]), lab.b);
    }
  }
  for (int bps : {12, 32}) {
    // 16-bit gray kept from a 12-bit or float page is written at 16 bits, not 8.
    auto b = MakeBitmap(ie16g, kGrays);
    TIOParamsVals p;
    // Both requested depths, 12 and 32, must store 16 bits; the file name is shared, and each file
    // is read before the next write replaces it.
    SetRecord(p, 1, bps, ioTIFF_BLACKISZERO, ioTIFF_LZW);
    const std::string path = TmpPath("raw_gray_deep");
    SaveBytes(path, Write(b.get(), p).bytes);
    TiffFile f(path);
    EXPECT_EQ(f.U16(TIFFTAG_BITSPERSAMPLE), 16) << bps;
    const auto rows = f.Scanlines();
    ASSERT_EQ(rows.size(), 23u);
    for (int x = 0; x < 37; ++x) ASSERT_EQ(rows[9][2 * x] | (rows[9][2 * x + 1] << 8), b->Pixels_ie16g(x, 9)) << bps;
  }
  {
    // A Lab bitmap (a CIELab page read as it is) goes out with its own values,
    // negative a and b included.
    auto b = MakeBitmap(ieCIELab, kColours);
    // Row 6 gets values across the signed range: at x = 36, l = 252, a = -108 and b = 100 - 216 =
    // -116.
    for (int x = 0; x < 37; ++x) b->SetPixels_ieCIELab(x, 6, TCIELab{static_cast<std::uint8_t>(7 * x), static_cast<std::int8_t>(-3 * x), static_cast<std::int8_t>(100 - 6 * x)});
    TIOParamsVals p;
    SetRecord(p, 3, 8, ioTIFF_CIELAB, ioTIFF_LZW);
    const std::string path = TmpPath("raw_cielab_kept");
    SaveBytes(path, Write(b.get(), p).bytes);
    TiffFile f(path);
    EXPECT_EQ(f.U16(TIFFTAG_PHOTOMETRIC), 8);
    const auto rows = f.Scanlines();
    ASSERT_EQ(rows.size(), 23u);
    // Rows are compared byte for byte with the bitmap's own rows, 3 bytes per pixel in l, a, b
    // order.
    for (int y : {0, 6, 22})
      ASSERT_EQ(std::memcmp(rows[y].data(), b->GetScanLine(y), 3 * 37), 0) << y;
  }
}

TEST(TIFFWriterRows, AlphaSampleIsUnassociatedAndRoundTrips) {
  // Alpha x * 6 + y stays within a byte, at most 36 * 6 + 22 = 238, so row 9 at x = 36 expects
  // 225.
  for (TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_PACKBITS}) {
    auto b = MakeBitmap(ie24RGB, kColours);
    for (int y = 0; y < b->Height(); ++y)
      for (int x = 0; x < b->Width(); ++x) b->SetAlpha(x, y, static_cast<std::uint8_t>(x * 6 + y));
    // With the plane no longer Full, the writer must add a fourth sample tagged as unassociated
    // alpha, with predictor 1 even under LZW.
    b->AlphaChannel()->SetFull(false);
    TIOParamsVals p;
    SetRecord(p, 3, 8, ioTIFF_RGB, c);
    // std::to_string(c) gives each compression its own file.
    const std::string path = TmpPath("alpha_" + std::to_string(c));
    SaveBytes(path, Write(b.get(), p).bytes);
    EXPECT_EQ(TiffinfoProblems(path), "");
    CaptureLibtiff();
    TiffFile f(path);
    EXPECT_EQ(f.U16(TIFFTAG_SAMPLESPERPIXEL), 4);
    EXPECT_EQ(f.U16(TIFFTAG_PREDICTOR, 1), 1);
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    ASSERT_TRUE(TIFFGetField(f.tif, TIFFTAG_EXTRASAMPLES, &count, &kinds));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(kinds[0], EXTRASAMPLE_UNASSALPHA);
    const auto rows = f.Scanlines();
    ASSERT_EQ(rows.size(), 23u);
    for (int x = 0; x < 37; ++x) {
      const TRGB e = b->Pixels_ie24RGB(x, 9);
      ASSERT_EQ(rows[9][4 * x], e.r);
      ASSERT_EQ(rows[9][4 * x + 1], e.g);
      ASSERT_EQ(rows[9][4 * x + 2], e.b);
      ASSERT_EQ(rows[9][4 * x + 3], x * 6 + 9);
    }
    EXPECT_TRUE(LibtiffMessages().empty());
  }
  // A Full alpha plane adds no sample, but still switches the predictor off.
  auto b = MakeBitmap(ie24RGB, kColours);
  b->AlphaChannel();
  TIOParamsVals p;
  SetRecord(p, 3, 8, ioTIFF_RGB, ioTIFF_LZW);
  const std::string path = TmpPath("alpha_full");
  SaveBytes(path, Write(b.get(), p).bytes);
  TiffFile f(path);
  // Three samples, yet predictor 1 under LZW, where the rgb_lzw layout without alpha gets 2.
  EXPECT_EQ(f.U16(TIFFTAG_SAMPLESPERPIXEL), 3);
  EXPECT_EQ(f.U16(TIFFTAG_PREDICTOR, 1), 1);
}

// The table's numbers show the rule: with StripCount 0 the count is Rowlen * height divided by 524
// 288; rows per strip is height over the count, at least 1; strips are height over rows rounded
// up. So 9 rows asked as 4 strips give 9 / 4 = 2 rows per strip and then 5 strips.
TEST(TIFFWriterStrips, GeometryFollowsTheStripRules) {
  struct Case { int w, h; int stripCount; TIOTIFFCompression c; std::uint32_t rows; int strips; };
  const Case cases[] = {
      {1000, 1000, 0, ioTIFF_UNCOMPRESSED, 200, 5},   // Rowlen 3000: 3 000 000 div 524 288 = 5
      {1000, 1001, 0, ioTIFF_UNCOMPRESSED, 200, 6},   // the last strip holds one row
      {40, 7, 50, ioTIFF_LZW, 1, 7},                  // never more strips than rows
      {40, 9, 4, ioTIFF_PACKBITS, 2, 5},
      {1000, 1000, 0, ioTIFF_ZIP, 1000, 1},           // zlib pages are one strip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    auto b = MakeBitmap(ie24RGB, kColours, c.w, c.h);
    TIOParamsVals p;
    SetRecord(p, 3, 8, ioTIFF_RGB, c.c);
    p.TIFF_StripCount = c.stripCount;
    // Height and strip count in the name give each case its own file.
    const std::string path = TmpPath("strips_" + std::to_string(c.h) + "_" + std::to_string(c.stripCount));
    SaveBytes(path, Write(b.get(), p).bytes);
    EXPECT_EQ(TiffinfoProblems(path), "");
    TiffFile f(path);
    EXPECT_EQ(f.U32(TIFFTAG_ROWSPERSTRIP), c.rows);
    EXPECT_EQ(static_cast<int>(TIFFNumberOfStrips(f.tif)), c.strips);
    EXPECT_EQ(f.RGBA().size(), static_cast<std::size_t>(c.w) * c.h);
  }
}

// Strips coded on several threads land in the file exactly as one thread writes
// them, and a file that stops taking bytes still refuses the page.
TEST(TIFFWriterStrips, ThreadedStripsAreByteIdentical) {
  struct Case { TIEPixelFormat f; int spp, bps; TIOTIFFPhotometInterpret ph; TIOTIFFCompression c; int strips; };
  const Case cases[] = {
      {ie24RGB, 3, 8, ioTIFF_RGB, ioTIFF_LZW, 9},           {ie24RGB, 3, 8, ioTIFF_RGB, ioTIFF_PACKBITS, 5},
      {ie8g, 1, 8, ioTIFF_BLACKISZERO, ioTIFF_LZW, 7},      {ie48RGB, 3, 16, ioTIFF_RGB, ioTIFF_LZW, 4},
      {ie1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, 6},    {ie1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX2D, 3},
      {ie1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_CCITT1D, 11}, {ie24RGB, 3, 8, ioTIFF_RGB, ioTIFF_LZW, 0},
  };
  // Each case is written with 1 and with 4 coding threads and the two results must match; the
  // 301-pixel width is not a multiple of 8, so bilevel rows end in a partial byte, and StripCount
  // 0 leaves the count to the writer.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.f) + " compression " + std::to_string(c.c));
    auto b = MakeBitmap(c.f, kColours, 301, 97);
    std::vector<std::uint8_t> pages[2];
    for (int threads : {1, 4}) {
      TIOParamsVals p;
      SetRecord(p, c.spp, c.bps, c.ph, c.c);
      p.TIFF_StripCount = c.strips;
      p.TIFF_StripThreads = threads;
      const Page page = Write(b.get(), p);
      EXPECT_FALSE(page.aborted);
      pages[threads == 1 ? 0 : 1] = page.bytes;
    }
    EXPECT_EQ(pages[0], pages[1]);
    TIOParamsVals p;
    SetRecord(p, c.spp, c.bps, c.ph, c.c);
    p.TIFF_StripCount = c.strips;
    TMemoryStream cut;
    // The write limit is half the full file's size, so the page cannot fit; the writer must return
    // 0 and raise the abort flag.
    cut.SetWriteLimit(static_cast<std::int64_t>(pages[0].size() / 2));
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    EXPECT_EQ(WriteTIFFPage(cut, false, b.get(), prog, p), 0);
    EXPECT_TRUE(aborting);
  }
}

// A page coded ahead of the file (PrepareTIFFPage) and written later comes out
// exactly as a page written in one call, as a new file and as an inserted page.
TEST(TIFFWriterStrips, PreparedPageWritesTheSameBytes) {
  struct Case { TIEPixelFormat f; Content content; int spp, bps; TIOTIFFPhotometInterpret ph; TIOTIFFCompression c; };
  const Case cases[] = {
      {ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_LZW},         {ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_JPEG},
      {ie24RGB, kColours, 1, 8, ioTIFF_RGBPALETTE, ioTIFF_LZW},  {ie8g, kGrays, 1, 8, ioTIFF_BLACKISZERO, ioTIFF_PACKBITS},
      {ie1g, kColours, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX},  {ie24RGB, kColours, 3, 8, ioTIFF_RGB, ioTIFF_ZIP},
      {ie16g, kGrays, 1, 16, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.f) + " compression " + std::to_string(c.c));
    // For an RGB case, 301 * 3 = 903 bytes per row times 1900 rows is 1 715 700, which the
    // automatic rule divides into 3 strips.
    auto b = MakeBitmap(c.f, c.content, 301, 1900);
    for (bool insert : {false, true}) {
      std::vector<std::uint8_t> out[2];
      // way 0 writes in one call; way 1 codes the page first with PrepareTIFFPage and hands it to
      // WriteTIFFPage, which must produce the same bytes.
      for (int way = 0; way < 2; ++way) {
        TIOParamsVals p;
        SetRecord(p, c.spp, c.bps, c.ph, c.c);
        SetEXIF(p);
        TMemoryStream s;
        bool aborting = false;
        TProgressRec prog;
        prog.Aborting = &aborting;
        // A 10 by 10 page is written first and the stream rewound, so the page under test goes in
        // at image index 1 and the call is expected to return 2.
        if (insert) {
          TIOParamsVals first;
          SetRecord(first, 3, 8, ioTIFF_RGB, ioTIFF_LZW);
          auto small = MakeBitmap(ie24RGB, kColours, 10, 10);
          ASSERT_EQ(WriteTIFFPage(s, false, small.get(), prog, first), 1);
          s.SetPosition(0);
          p.SetImageIndex(1);
        }
        TTIFFPreparedPagePtr prepared;
        if (way == 1) {
          prepared = PrepareTIFFPage(*b, p, prog);
          ASSERT_NE(prepared, nullptr);
        }
        EXPECT_EQ(WriteTIFFPage(s, insert, b.get(), prog, p, nullptr, prepared.get()), insert ? 2 : 1);
        EXPECT_FALSE(aborting);
        out[way] = s.Data();
      }
      EXPECT_EQ(out[0], out[1]) << (insert ? "inserted" : "new file");
    }
  }
}

TEST(TIFFWriterCCITT, TagsFillOrderAndStrips) {
  // comp is the expected compression code (4 G4, 3 G3, 2 modified Huffman); t4 and t6 are the
  // expected Group3 and Group4 options, -1 meaning not checked.
  struct Case { TIOTIFFCompression c; int fillOrder; int strips; int comp; int t4; int t6; };
  const Case cases[] = {
      {ioTIFF_G4FAX, 1, 0, 4, -1, 0},       {ioTIFF_G4FAX, 2, 3, 4, -1, 0},
      {ioTIFF_G3FAX2D, 1, 4, 3, 1, -1},     {ioTIFF_G3FAX2D, 2, 0, 3, 1, -1},
      {ioTIFF_G3FAX1D, 2, 2, 3, 0, -1},     {ioTIFF_CCITT1D, 1, 5, 2, -1, -1},
      {ioTIFF_CCITT1D, 2, 0, 2, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.c) + " fill " + std::to_string(c.fillOrder));
    // 1733 is not a multiple of 8, so every row ends in a partial byte.
    auto b = MakeBitmap(ie1g, kColours, 1733, 41);
    TIOParamsVals p;
    SetRecord(p, 1, 1, ioTIFF_BLACKISZERO, c.c);
    // FillOrder 2 asks for each byte's bits stored lowest first; libtiff must read back the order
    // asked for.
    p.TIFF_FillOrder = c.fillOrder;
    p.TIFF_StripCount = c.strips;
    const std::string path = TmpPath("ccitt_" + std::to_string(c.c) + "_" + std::to_string(c.fillOrder));
    SaveBytes(path, Write(b.get(), p).bytes);
    EXPECT_EQ(TiffinfoProblems(path), "");
    CaptureLibtiff();
    TiffFile f(path);
    EXPECT_EQ(f.U16(TIFFTAG_COMPRESSION), c.comp);
    EXPECT_EQ(f.U16(TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(f.U16(TIFFTAG_FILLORDER), c.fillOrder);
    EXPECT_EQ(f.U16(TIFFTAG_PLANARCONFIG), 1);
    EXPECT_EQ(f.U16(TIFFTAG_CLEANFAXDATA), 0);
    if (c.t4 >= 0) {
      // 99 is the default no expected options value equals, so an absent tag fails.
      EXPECT_EQ(static_cast<int>(f.U32(TIFFTAG_GROUP3OPTIONS, 99)), c.t4);
    }
    if (c.t6 >= 0) {
      EXPECT_EQ(static_cast<int>(f.U32(TIFFTAG_GROUP4OPTIONS, 99)), c.t6);
    }
    const std::vector<std::uint32_t> px = f.RGBA();
    ASSERT_EQ(px.size(), 1733u * 41u);
    int bad = 0;
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 1733; ++x)
        bad += (TIFFGetR(px[static_cast<std::size_t>(y) * 1733 + x]) == 255) != b->Pixels_ie1g(x, y);
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(LibtiffMessages().empty()) << LibtiffMessages().front();
  }
}

TEST(TIFFWriterStrips, ZipLevelSelectorOutsideItsRangeUsesTheDefault) {
  auto b = MakeBitmap(ie24RGB, kColours);
  std::vector<std::size_t> sizes;
  // Selectors 7 and -3 must give a file the same size as selector 1; level + 3 keeps names
  // non-negative, so -3 writes ziplevel_0.
  for (int level : {0, 1, 2, 7, -3}) {
    TIOParamsVals p;
    SetRecord(p, 3, 8, ioTIFF_RGB, ioTIFF_ZIP);
    p.TIFF_ZIPCompression = level;
    const Page page = Write(b.get(), p);
    ASSERT_FALSE(page.aborted);
    const std::string path = TmpPath("ziplevel_" + std::to_string(level + 3));
    SaveBytes(path, page.bytes);
    TiffFile f(path);
    EXPECT_EQ(f.RGBA().size(), 37u * 23u);
    sizes.push_back(page.bytes.size());
  }
  EXPECT_EQ(sizes[3], sizes[1]);
  EXPECT_EQ(sizes[4], sizes[1]);
}

TEST(TIFFWriterTags, PlacementAndValues) {
  auto b = MakeBitmap(ie24RGB, kColours);
  TIOParamsVals p;
  SetRecord(p, 3, 8, ioTIFF_RGB, ioTIFF_UNCOMPRESSED);
  p.TIFF_ImageDescription = "abc";           // fits inline with its NUL
  p.TIFF_DocumentName = "document name";     // out of line with its NUL
  p.TIFF_PageName = "abcd";                  // 4 characters: out of line
  p.TIFF_PageNumber = 2;
  p.TIFF_PageCount = 9;
  p.TIFF_XPos = 3;
  p.TIFF_YPos = 0.5;  // fractions of an inch kept
  p.SetDpiX(72);
  const std::string path = TmpPath("tags");
  SaveBytes(path, Write(b.get(), p).bytes);
  EXPECT_EQ(TiffinfoProblems(path), "");
  CaptureLibtiff();
  TiffFile f(path);
  EXPECT_EQ(f.Text(TIFFTAG_IMAGEDESCRIPTION), "abc");
  EXPECT_EQ(f.Text(TIFFTAG_DOCUMENTNAME), "document name");
  EXPECT_EQ(f.Text(TIFFTAG_PAGENAME), "abcd");
  std::uint16_t pn = 0, pc = 0;
  ASSERT_TRUE(TIFFGetField(f.tif, TIFFTAG_PAGENUMBER, &pn, &pc));
  EXPECT_EQ(pn, 2);
  EXPECT_EQ(pc, 9);
  float xres = 0, xpos = 0, ypos = 0;
  ASSERT_TRUE(TIFFGetField(f.tif, TIFFTAG_XRESOLUTION, &xres));
  EXPECT_EQ(xres, 72.0f);
  ASSERT_TRUE(TIFFGetField(f.tif, TIFFTAG_XPOSITION, &xpos));
  EXPECT_EQ(xpos, 3.0f);
  ASSERT_TRUE(TIFFGetField(f.tif, TIFFTAG_YPOSITION, &ypos));
  EXPECT_EQ(ypos, 0.5f);
  EXPECT_EQ(f.U16(TIFFTAG_RESOLUTIONUNIT), RESUNIT_INCH);
  EXPECT_TRUE(LibtiffMessages().empty());

  // The raw directory: sorted, ASCII counts include the NUL, "abc" sits inline.
  const std::vector<std::uint8_t> bytes = LoadBytes(path);
  // The first-directory offset is read from bytes 4 to 7 low byte first, the Intel order this
  // writer uses; TIFF requires it on a word boundary, hence the even check.
  const std::uint32_t ifd = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (bytes[7] << 24);
  EXPECT_EQ(ifd % 2, 0u);
  const int n = bytes[ifd] | (bytes[ifd + 1] << 8);
  int prev = -1;
  for (int i = 0; i < n; ++i) {
    // Entries are 12 bytes after the 2-byte count: tag, type, count with its low byte at e[4],
    // then the value or its offset at e[8].
    const std::uint8_t* e = &bytes[ifd + 2 + 12 * i];
    const int tag = e[0] | (e[1] << 8);
    EXPECT_GT(tag, prev);
    prev = tag;
    if (tag == 270) {
      EXPECT_EQ(e[4], 4);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 8), 4), std::string("abc\0", 4));
    }
    // PageName "abcd" counts 5 with its NUL, one more than fits inside the entry.
    if (tag == 285) {
      EXPECT_EQ(e[4], 5);
    }
  }
}

// PageNumber and PageCount are both left unset, so tag 297 must be absent.
TEST(TIFFWriterTags, NoPageNumberWhenBothAreAbsent) {
  auto b = MakeBitmap(ie1g, kColours);
  TIOParamsVals p;
  SetRecord(p, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED);
  const std::string path = TmpPath("nopagenumber");
  SaveBytes(path, Write(b.get(), p).bytes);
  TiffFile f(path);
  std::uint16_t pn = 0, pc = 0;
  EXPECT_FALSE(TIFFGetField(f.tif, TIFFTAG_PAGENUMBER, &pn, &pc));
}

TEST(TIFFWriterEXIF, ExiftoolReadsCopyrightResolutionAndOrientation) {
  auto b = MakeBitmap(ie24RGB, kColours);
  TIOParamsVals p;
  SetRecord(p, 3, 8, ioTIFF_RGB, ioTIFF_LZW);
  SetEXIF(p);
  p.SetTIFF_Orientation(6);
  p.EXIF_ExifVersion = "0220";
  p.SetEXIF_ExposureTime(0.004);
  p.SetEXIF_ExposureBiasValue(-0.5);
  p.EXIF_ISOSpeedRatings = {100, 0};
  p.EXIF_UserComment = "Hi";
  // The user comment is prefixed by its 8-byte character code, ASCII padded with NULs.
  p.EXIF_UserCommentCode = std::string("ASCII\0\0\0", 8);
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 48;
  p.EXIF_GPSLatitudeMinutes = 30;
  p.SetEXIF_ExifImageWidth(37);  // copied from an input page; libtiff accepts only LONG here
  p.SetEXIF_ExifImageHeight(23);
  const Page page = Write(b.get(), p);
  ASSERT_FALSE(page.aborted);
  const std::string path = TmpPath("exiftool");
  SaveBytes(path, page.bytes);
  EXPECT_EQ(TiffinfoProblems(path), "");
  // -s prints tag names padded to a 32-character column, -n prints numbers unconverted and -a
  // keeps duplicate tags, so each expected line is matched as exact text; asking for -Warning and
  // -Error makes any complaint appear in the output.
  const std::string out = twtest::Run("exiftool -s -a -n -Copyright -XResolution -YResolution -ResolutionUnit "
                              "-Orientation -ExifVersion -ExposureTime -ExposureCompensation -ISO "
                              "-UserComment -GPSLatitudeRef -GPSLatitude -ExifImageWidth -Warning -Error '" + path + "'");
  EXPECT_NE(out.find("Copyright                       : (c) Quire Tests"), std::string::npos) << out;
  EXPECT_NE(out.find("XResolution                     : 150"), std::string::npos) << out;
  EXPECT_NE(out.find("YResolution                     : 200"), std::string::npos) << out;
  EXPECT_NE(out.find("ResolutionUnit                  : 2"), std::string::npos) << out;
  EXPECT_NE(out.find("Orientation                     : 6"), std::string::npos) << out;
  EXPECT_NE(out.find("ExifVersion                     : 0220"), std::string::npos) << out;
  EXPECT_NE(out.find("ExposureTime                    : 0.004"), std::string::npos) << out;
  EXPECT_NE(out.find("ExposureCompensation            : -0.5"), std::string::npos) << out;
  EXPECT_NE(out.find("ISO                             : 100"), std::string::npos) << out;
  EXPECT_NE(out.find("UserComment                     : Hi"), std::string::npos) << out;
  EXPECT_NE(out.find("GPSLatitudeRef                  : N"), std::string::npos) << out;
  // 48 degrees plus 30 / 60 of a degree reads as 48.5.
  EXPECT_NE(out.find("GPSLatitude                     : 48.5"), std::string::npos) << out;
  EXPECT_NE(out.find("ExifImageWidth                  : 37"), std::string::npos) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

TEST(TIFFWriterEXIF, RecordAfterResetWritesTheMinimalDirectories) {
  auto b = MakeBitmap(ie1g, kColours);
  TIOParamsVals p;
  SetRecord(p, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED);
  p.ResetEXIF();
  p.EXIF_HasEXIFData = true;
  p.EXIF_Copyright = "me";
  const std::string path = TmpPath("exif_minimal");
  SaveBytes(path, Write(b.get(), p).bytes);
  EXPECT_EQ(TiffinfoProblems(path), "");
  TiffFile f(path);
  EXPECT_EQ(f.Text(TIFFTAG_COPYRIGHT), "me");
  EXPECT_EQ(f.U16(TIFFTAG_ORIENTATION), 1);
  std::uint64_t exifOffset = 0;
  ASSERT_TRUE(TIFFGetField(f.tif, TIFFTAG_EXIFIFD, &exifOffset));
  std::uint64_t gps = 0;
  EXPECT_FALSE(TIFFGetField(f.tif, TIFFTAG_GPSIFD, &gps));
  // The EXIF sub-directory holds one entry: ExifVersion, which EXIF requires, as 0220.
  const std::vector<std::uint8_t> bytes = LoadBytes(path);
  // 18 bytes cover the 2-byte count, one 12-byte entry and the 4-byte next offset; the entry's
  // type is at +4, its count's low byte at +6 and its value at +10.
  ASSERT_LT(exifOffset + 18, bytes.size());
  EXPECT_EQ(bytes[exifOffset] | (bytes[exifOffset + 1] << 8), 1);
  EXPECT_EQ(bytes[exifOffset + 2] | (bytes[exifOffset + 3] << 8), 36864);
  EXPECT_EQ(bytes[exifOffset + 4], 7);  // UNDEFINED
  EXPECT_EQ(bytes[exifOffset + 6], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[exifOffset + 10]), 4), "0220");
  const std::string out = twtest::Run("exiftool -s -a -Warning -Error -Copyright '" + path + "'");
  EXPECT_EQ(out, "Copyright                       : me\n");
}

TEST(TIFFWriterRefusals, EmptyBitmapWritesNothing) {
  // In the insert case a one-page file is written first and rewound; an empty bitmap must then
  // return 0, set the abort flag and leave the stream's bytes as they were.
  for (bool insert : {false, true}) {
    TIEBitmap empty;
    TIOParamsVals p;
    TMemoryStream s;
    if (insert) {
      auto b = MakeBitmap(ie1g, kColours);
      bool ab = false;
      TProgressRec prog;
      prog.Aborting = &ab;
      WriteTIFFPage(s, false, b.get(), prog, p);
      s.SetPosition(0);
    }
    const std::vector<std::uint8_t> before = s.Data();
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    EXPECT_EQ(WriteTIFFPage(s, insert, &empty, prog, p), 0);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(s.Data(), before);
  }
}

TEST(TIFFWriterRefusals, JPEGStripsAreWrittenNowThatTheCoderIsLinked) {
  // qp_tiff links the JPEG coder, so a JPEG page is no longer refused.
  auto b = MakeBitmap(ie24RGB, kColours);
  TIOParamsVals p;
  SetRecord(p, 3, 8, ioTIFF_RGB, ioTIFF_JPEG);
  const Page page = Write(b.get(), p);
  EXPECT_FALSE(page.aborted);
  EXPECT_EQ(page.result, 1);
  EXPECT_FALSE(page.bytes.empty());
}

TEST(TIFFWriterRefusals, AJPEGPageWiderThanJPEGAllowsIsRefusedBeforeItIsConverted) {
  TIEBitmap wide;
  // 65520 exceeds the 65500 limit the error message names; the stream must stay empty, so the page
  // is refused before any byte is written.
  ASSERT_TRUE(wide.Allocate(65520, 3, ie1g));
  wide.Fill(1.0);
  TIOParamsVals p;
  SetRecord(p, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_JPEG);
  TIEError error;
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  prog.Error = &error;
  TMemoryStream s;
  EXPECT_EQ(WriteTIFFPage(s, false, &wide, prog, p), 0);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(error.Cause, ieeSizeLimit);
  EXPECT_EQ(error.Message(), "Maximum supported image dimension is 65500 pixels (the page is 65520 x 3)");
  EXPECT_EQ(s.Size(), 0);
}

TEST(TIFFWriterRefusals, ShortWriteSetsTheFlagAndWritesNoDirectory) {
  // A 200 by 100 RGB page needs 60 000 bytes of pixels, far beyond the 5000-byte limit; the stream
  // must still hold at least 8 bytes, all zero.
  auto b = MakeBitmap(ie24RGB, kColours, 200, 100);
  TIOParamsVals p;
  SetRecord(p, 3, 8, ioTIFF_RGB, ioTIFF_UNCOMPRESSED);
  TMemoryStream s;
  s.SetWriteLimit(5000);
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  EXPECT_EQ(WriteTIFFPage(s, false, b.get(), prog, p), 0);
  EXPECT_TRUE(aborting);
  ASSERT_GE(s.Data().size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.Data()[i], 0) << "the header stays unwritten";
}

TEST(TIFFWriterMetadataOnly, WithoutBitmapOnlyTheMetadataDirectoryIsWritten) {
  // With a null bitmap the writer still makes a file: Intel order mark, version 42 and one
  // directory, as CountTIFFPages confirms after rewinding. BitsPerSample 12 stays as set, while
  // the photometric field reads RGB afterwards.
  TIOParamsVals p;
  p.SetDpi(96);
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 12;  // left alone: there is no page to adjust it to
  p.EXIF_HasEXIFData = true;
  p.EXIF_Copyright = "x";
  TMemoryStream s;
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  EXPECT_EQ(WriteTIFFPage(s, false, nullptr, prog, p), 1);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(p.BitsPerSample, 12);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGB);
  const auto& d = s.Data();
  ASSERT_GT(d.size(), 8u);
  EXPECT_EQ(d[0], 'I');
  EXPECT_EQ(d[2], 42);
  s.SetPosition(0);
  EXPECT_EQ(CountTIFFPages(s), 1);
}
