// Pages other readers take as they are: planar JPEG, float ranges stored per
// sample, extra samples of no stated meaning, SGILog pages whatever depth their
// tag names, a lone strip with a wrong byte count, CIELab kept as Lab, LZMA and
// LERC. Fixtures are written by libtiff or built in code.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/tiff/tiffread_helpers.h"
#include "tiff/tiffread.h"

using namespace quire;
using namespace tifftest;

namespace {

// Neither size is a multiple of the 16-pixel tiles or 8-row strips used below. The last column of
// tiles is therefore 5 pixels wide (37 = 2 × 16 + 5), and the last strip holds 7 rows (23 = 8 + 8
// + 7), so partial blocks are exercised.
constexpr std::uint32_t kW = 37, kH = 23;

// Read takes this as its parameter hook. With it, the tests expect CMYK, 48-bit and Lab bitmaps;
// CIELabPagesKeepTheirValues shows that without it a Lab page comes back as 24-bit RGB.
void Native(TIOParamsVals& p) { p.IsNativePixelFormat = true; }

// Reads the whole file in 64 KiB chunks. A path that cannot be opened gives an empty vector, not
// an error.
std::vector<std::uint8_t> Slurp(const std::string& path) {
  std::vector<std::uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

// Sample c of pixel (x, y): planes that differ strongly, so that one plane shown
// for another is plain.
std::uint8_t PlaneSample(std::uint32_t x, std::uint32_t y, int c) {
  // Each plane follows its own rule: at (3, 2) the samples are 18, 235, 20 and 6. Within 37 × 23
  // the first three stay inside a byte (at most 216, at least 35, at most 232), and % 200 keeps
  // the product below 200.
  switch (c) {
    case 0: return static_cast<std::uint8_t>(x * 6);
    case 1: return static_cast<std::uint8_t>(255 - y * 10);
    case 2: return static_cast<std::uint8_t>((x + y) * 4);
    default: return static_cast<std::uint8_t>(x * y % 200);
  }
}

// tiled selects 16 × 16 tiles; otherwise the page uses full-width strips of 8 rows.
struct PlanarCase {
  const char* name;
  std::uint16_t photometric, spp;
  bool tiled;
};

// Writes a planar JPEG page with libtiff and returns each plane as libtiff
// decodes it (planes[c][y * kW + x]).
std::vector<std::vector<std::uint8_t>> WritePlanarJPEG(const std::string& path, const PlanarCase& c) {
  // JPEG changes the samples, so the expected planes come from libtiff decoding what it just
  // wrote, not from PlaneSample. The test then checks that the reader agrees with libtiff sample
  // for sample.
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
  const std::uint32_t bw = c.tiled ? 16 : kW, bh = c.tiled ? 16 : 8;
  if (c.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, bw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, bh);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, bh);
  }
  std::vector<std::uint8_t> block(bw * bh);
  // Planes are the outer loop, so every block of plane 0 is written before any block of plane 1.
  // The sample argument of TIFFWriteTile and TIFFComputeStrip puts each block in its own plane.
  for (int s = 0; s < c.spp; ++s)
    for (std::uint32_t y0 = 0; y0 < kH; y0 += bh)
      for (std::uint32_t x0 = 0; x0 < kW; x0 += bw) {
        for (std::uint32_t y = 0; y < bh; ++y)
          for (std::uint32_t x = 0; x < bw; ++x)
            block[y * bw + x] = PlaneSample(std::min(x0 + x, kW - 1), std::min(y0 + y, kH - 1), s);
        if (c.tiled) {
          TIFFWriteTile(t, block.data(), x0, y0, 0, static_cast<std::uint16_t>(s));
        } else {
          // Strips only: the last one, at y0 = 16, has 7 rows, so only kW × 7 bytes are encoded.
          // Tiles are always written full.
          const std::uint32_t rows = std::min(bh, kH - y0);
          TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, static_cast<std::uint16_t>(s)), block.data(), kW * rows);
        }
      }
  TIFFClose(t);
  std::vector<std::vector<std::uint8_t>> planes(c.spp, std::vector<std::uint8_t>(kW * kH));
  t = TIFFOpen(path.c_str(), "r");
  for (int s = 0; s < c.spp; ++s)
    for (std::uint32_t y0 = 0; y0 < kH; y0 += bh)
      for (std::uint32_t x0 = 0; x0 < kW; x0 += bw) {
        // Zeroing first means a block libtiff fails to read shows as zeros, not as the previous
        // block's data.
        std::fill(block.begin(), block.end(), 0);
        if (c.tiled)
          TIFFReadTile(t, block.data(), x0, y0, 0, static_cast<std::uint16_t>(s));
        else
          TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y0, static_cast<std::uint16_t>(s)), block.data(), -1);
        // Only the in-image part of each block is copied; the clamped padding is dropped.
        for (std::uint32_t y = y0; y < std::min(kH, y0 + bh); ++y)
          for (std::uint32_t x = x0; x < std::min(kW, x0 + bw); ++x)
            planes[s][y * kW + x] = block[(y - y0) * bw + (x - x0)];
      }
  TIFFClose(t);
  return planes;
}

}  // namespace

TEST(TIFFReadPeers, PlanarJPEGPagesTakeEachSampleFromItsOwnPlane) {
  const PlanarCase cases[] = {
      {"rgb-strips", PHOTOMETRIC_RGB, 3, false},
      {"rgb-tiles", PHOTOMETRIC_RGB, 3, true},
      {"cmyk-strips", PHOTOMETRIC_SEPARATED, 4, false},
      {"cmyk-tiles", PHOTOMETRIC_SEPARATED, 4, true},
  };
  for (const PlanarCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = qptest::TempPath(std::string("planar-jpeg-") + c.name);
    const auto planes = WritePlanarJPEG(path, c);
    // Native keeps the four-sample page as CMYK instead of converting it.
    auto r = Read(Slurp(path), Native);
    ASSERT_FALSE(r->aborting) << r->error.Message();
    ASSERT_EQ(r->bmp.PixelFormat(), c.spp == 4 ? ieCMYK : ie24RGB);
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) {
        const std::size_t i = y * kW + x;
        const int xi = static_cast<int>(x), yi = static_cast<int>(y);
        // Each ink is compared to its libtiff plane after 255 - value. Because PlaneSample makes
        // the planes differ strongly, a plane shown in place of another fails at once.
        if (c.spp == 4) {
          const TCMYK k = r->bmp.Pixels_ieCMYK(xi, yi);  // 255 = no ink
          ASSERT_EQ(255 - k.c, planes[0][i]) << x << "," << y;
          ASSERT_EQ(255 - k.m, planes[1][i]) << x << "," << y;
          ASSERT_EQ(255 - k.y, planes[2][i]) << x << "," << y;
          ASSERT_EQ(255 - k.k, planes[3][i]) << x << "," << y;
        } else {
          const TRGB p = r->bmp.Pixels_ie24RGB(xi, yi);
          ASSERT_EQ(p.r, planes[0][i]) << x << "," << y;
          ASSERT_EQ(p.g, planes[1][i]) << x << "," << y;
          ASSERT_EQ(p.b, planes[2][i]) << x << "," << y;
        }
      }
    // Reached only when every pixel matched, since a failed ASSERT returns from the test first.
    std::remove(path.c_str());
  }
}

namespace {

// Serialises each float's IEEE bits in the chosen byte order: 1.0f, bits 0x3F800000, becomes 00 00
// 80 3F little-endian and 3F 80 00 00 big-endian.
std::vector<std::uint8_t> FloatBytes(const std::vector<float>& v, bool le) {
  std::vector<std::uint8_t> out;
  for (float f : v) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(u >> (le ? 8 * k : 24 - 8 * k)));
  }
  return out;
}

}  // namespace

// ImageMagick stores the range as one FLOAT per sample, outside the entry.
TEST(TIFFReadPeers, FloatRangesOfOneValuePerSampleMapTheSamples) {
  // The reader must map every sample through one range, from the lowest minimum to the highest
  // maximum. In the per-sample case the minima 0, -1, 0 and maxima 1, 1, 3 give -1..3.
  struct Case {
    const char* name;
    std::vector<float> lo, hi;
    double min, max;  // the page's range
  };
  const Case cases[] = {
      {"same", {0, 0, 0}, {2, 2, 2}, 0, 2},
      {"per-sample", {0, -1, 0}, {1, 1, 3}, -1, 3},
  };
  // The values fall at, inside and beyond both ranges, so clamping is exercised: in the "same"
  // case -1.0 maps to 0 and 3.0 to 65535.
  const std::vector<float> px = {0.5f, 1.0f, 2.0f, -1.0f, 0.0f, 3.0f};  // two RGB pixels
  for (bool le : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (le ? " II" : " MM"));
      TiffBuilder b(le);
      PageLayout s;
      // photometric 2 is RGB; the three 32-bit samples are marked as floats by the SampleFormat
      // entry below.
      s.w = 2, s.bps = 32, s.spp = 3, s.photometric = 2;
      s.data = FloatBytes(px, le);
      // Tags 340 and 341 carry the per-sample minima and maxima as TIFF type 11, FLOAT.
      Entry lo = b.Bytes(340, 11, FloatBytes(c.lo, le)), hi = b.Bytes(341, 11, FloatBytes(c.hi, le));
      lo.count = hi.count = 3;  // FLOAT values, 12 bytes each: outside the entry
      // Tag 339 with 3 for each sample marks all three as SAMPLEFORMAT_IEEEFP.
      s.extra = {b.Short(339, {3, 3, 3}), lo, hi};
      b.SetFirstIFD(AddPage(b, s));
      auto r = Read(b.buf, Native);
      ASSERT_FALSE(r->aborting) << r->error.Message();
      ASSERT_EQ(r->bmp.PixelFormat(), ie48RGB);
      for (int x = 0; x < 2; ++x) {
        const TRGB48 p = r->bmp.Pixels_ie48RGB(x, 0);
        const std::uint16_t got[3] = {p.r, p.g, p.b};
        for (int k = 0; k < 3; ++k) {
          // Expected values are a linear map onto 16 bits with clamping. For example, 0.5 in the
          // per-sample case is (0.5 + 1) / 4 = 0.375, about 24575.6; the tolerance of 1 absorbs
          // rounding.
          const double want = std::clamp((px[3 * x + k] - c.min) / (c.max - c.min), 0.0, 1.0) * 65535;
          EXPECT_NEAR(got[k], want, 1) << "pixel " << x << " sample " << k;
        }
      }
    }
  }
}

TEST(TIFFReadPeers, ExtraSamplesOfNoStatedMeaningLeaveThePageOpaque) {
  struct Case {
    const char* name;
    int spp, photometric;
    std::vector<std::uint32_t> extra;  // ExtraSamples values; empty: no tag
    bool alpha;
  };
  // Photometric 1, 2 and 5 are gray, RGB and separated. ExtraSamples 0 means unspecified and 2
  // unassociated alpha. The last case expects a second gray sample with no tag to be taken as
  // alpha.
  const Case cases[] = {
      {"gray+unspecified", 2, 1, {0}, false},
      {"rgb+2 unspecified", 5, 2, {0, 0}, false},
      {"cmyk+unspecified", 5, 5, {0}, false},
      {"gray+alpha", 2, 1, {2}, true},
      {"rgb+alpha", 4, 2, {2}, true},
      {"gray+1 without the tag", 2, 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    PageLayout s;
    s.w = 3, s.spp = c.spp, s.photometric = c.photometric;
    for (int x = 0; x < s.w; ++x)
      for (int k = 0; k < c.spp; ++k) s.data.push_back(static_cast<std::uint8_t>(40 * x + 10 * k));
    // Tag 338 is ExtraSamples; an empty list leaves the tag out.
    if (!c.extra.empty()) s.extra = {b.Short(338, c.extra)};
    b.SetFirstIFD(AddPage(b, s));
    auto r = Read(b.buf, Native);
    ASSERT_FALSE(r->aborting) << r->error.Message();
    // With no alpha mask the page counts as opaque; with a mask, one pixel below 255 makes it
    // transparent.
    bool transparent = false;
    if (r->alpha)
      for (int x = 0; x < s.w; ++x) transparent = transparent || r->alpha->Pixels_ie8(x, 0) != 255;
    EXPECT_EQ(transparent, c.alpha);
  }
}

namespace {

// One SGILog row: each byte plane of the words (high byte first) as one literal run.
std::vector<std::uint8_t> SGILogRow(const std::vector<std::uint32_t>& words, int bytes) {
  // Each byte plane, most significant first, becomes a count byte equal to the number of words,
  // followed by that byte of every word. With 100 words of 2 bytes, a row is 2 × 101 = 202 bytes.
  std::vector<std::uint8_t> out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(words.size()));
    for (std::uint32_t w : words) out.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return out;
}

}  // namespace

// BitsPerSample of an SGILog page names the form a reader delivers; the coded
// rows are the same. A depth the format has no form for is refused.
TEST(TIFFReadPeers, SGILogPagesDecodeAlikeWhateverDepthTheTagNames) {
  const int w = 100;  // rows far longer than the tag's depth would give
  struct Case {
    const char* name;
    int photometric, spp, bytes;
  };
  // 32844 and 32845 are the LogL and LogLuv photometric codes; bytes is the width of one coded
  // pixel word.
  for (const Case& c : {Case{"LogL", 32844, 1, 2}, Case{"LogLuv", 32845, 3, 4}}) {
    std::vector<std::uint32_t> words;
    for (int x = 0; x < w; ++x)
      words.push_back(c.bytes == 2 ? 0x3C00u + 40u * x : ((0x3C00u + 40u * x) << 16) | ((80u + x % 20) << 8) | (180u + x % 30));
    std::vector<std::uint8_t> strip = SGILogRow(words, c.bytes);
    // A copy is appended rather than the strip's own range, because inserting a vector's own
    // elements into it is undefined. The strip then holds two identical rows.
    const std::vector<std::uint8_t> row2 = strip;
    strip.insert(strip.end(), row2.begin(), row2.end());
    // Builds and reads a 2-row page with compression 34676 whose BitsPerSample is bps; only that
    // tag differs between calls.
    auto page = [&](int bps) {
      PageLayout s;
      s.w = w, s.h = 2, s.bps = bps, s.spp = c.spp, s.photometric = c.photometric, s.compression = 34676;
      s.data = strip;
      return Read(OnePage(s), Native);
    };
    // BitsPerSample 16 is the reference that every other depth must match.
    auto reference = page(16);
    ASSERT_FALSE(reference->aborting) << c.name << ": " << reference->error.Message();
    for (int bps : {8, 32}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bps));
      auto r = page(bps);
      ASSERT_FALSE(r->aborting) << r->error.Message();
      for (int y = 0; y < 2; ++y)
        ASSERT_EQ(std::memcmp(r->bmp.GetScanLine(y), reference->bmp.GetScanLine(y), 3 * w), 0);
    }
    // A depth of 1 has no SGILog form, so the read must abort with a message naming it.
    auto one = page(1);
    EXPECT_TRUE(one->aborting);
    EXPECT_NE(one->error.Message().find("1-bit"), std::string::npos) << one->error.Message();
  }
}

// Pillow's tiff_wrong_bits_per_sample.tiff: the count is absurd, the page's own
// size fits the file. A count that runs past the end while the rows do too is damage.
TEST(TIFFReadPeers, LoneUncompressedStripTakesThePageSizeOverAnAbsurdCount) {
  PageLayout s;
  // photometric 2 is RGB; 5 × 3 pixels of 3 samples take 45 bytes.
  s.w = 5, s.h = 3, s.spp = 3, s.photometric = 2;
  for (int i = 0; i < 45; ++i) s.data.push_back(static_cast<std::uint8_t>(i * 5));
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    TiffBuilder b;
    PageLayout page = s;
    // Tag 279, StripByteCounts, is set far beyond the file size; the whole page expects the reader
    // to use the page's 45 bytes instead.
    page.extra = {b.Long(279, {35711440})};
    // The cut case keeps 40 of the 45 bytes.
    if (cut) page.data.resize(40);
    b.SetFirstIFD(AddPage(b, page));
    std::vector<std::uint8_t> file = b.buf;
    if (cut) {
      // The directory before the strip, so that the end of the file cuts the strip.
      TiffBuilder c;
      // 8 header bytes, a 2-byte entry count, eight 12-byte entries and a 4-byte next offset sum
      // to 110. That is where the strip lands if the directory sits right after the header and the
      // data is appended after it.
      const std::uint32_t at = 8 + 2 + 12 * 8 + 4;
      std::vector<Entry> e = {c.Long(256, {5}), c.Long(257, {3}), c.Short(258, {8}), c.Short(259, {1}),
                              c.Short(262, {2}), c.Long(273, {at}), c.Short(277, {3}), c.Long(279, {35711440})};
      c.SetFirstIFD(c.AddIFD(e));
      // The strip is the last thing in the file, so the file ends 5 bytes short of the 3 rows.
      c.buf.insert(c.buf.end(), page.data.begin(), page.data.end());
      file = c.buf;
    }
    auto r = Read(file, Native);
    if (cut) {
      // Only a reported error is required here; whether the read aborts or recovers is left open.
      EXPECT_TRUE(r->error) << "a strip cut by the end of the file is damage";
      continue;
    }
    ASSERT_FALSE(r->aborting) << r->error.Message();
    EXPECT_FALSE(r->error) << r->error.Message();
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const TRGB p = r->bmp.Pixels_ie24RGB(x, y);
        const int i = 3 * (5 * y + x);
        // Red and blue are both checked, so a swapped sample order fails.
        ASSERT_EQ(p.r, s.data[i]);
        ASSERT_EQ(p.b, s.data[i + 2]);
      }
  }
}

namespace {

// format is the SampleFormat value and predictor 1 means none. lercExtra is the LERC additional
// compression, and bigEndian makes libtiff write an MM file.
struct CodecCase {
  const char* name;
  std::uint16_t compression, photometric, spp, bps, format, predictor, lercExtra;
  bool tiled, bigEndian;
};

// The sample as written: an integer of the page's depth or a float in 0..1.
double CodecSample(const CodecCase& c, std::uint32_t x, std::uint32_t y, int s) {
  // Mixes x, y and s by multiplying in 32-bit wrap-around arithmetic to give varied samples; (0,
  // 0, 0) always gives 0.
  const std::uint32_t h = (x * 131u + y * 71u + static_cast<std::uint32_t>(s) * 37u) * 2654435761u;
  // Floats come out in steps of 0.001 from 0 to 1. Returning here keeps the shift below from
  // seeing bps 32, where 1u << 32 would be undefined.
  if (c.format == SAMPLEFORMAT_IEEEFP) return (h >> 8) % 1001 / 1000.0;
  // bps 8 masks to 0..255 and bps 16 to 0..65535.
  return static_cast<double>((h >> 8) & ((1u << c.bps) - 1));
}

// Stores samples in host byte order, the order libtiff's write calls take buffers in.
void PutCodecSample(const CodecCase& c, std::uint8_t* p, double v) {
  if (c.format == SAMPLEFORMAT_IEEEFP) {
    const float f = static_cast<float>(v);
    std::memcpy(p, &f, 4);
  } else if (c.bps == 16) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
  } else {
    *p = static_cast<std::uint8_t>(v);
  }
}

// Writes the page with libtiff; false when this libtiff lacks the codec.
bool WriteCodecPage(const std::string& path, const CodecCase& c) {
  // If libtiff was built without the codec, returning false makes the caller skip the case.
  if (!TIFFIsCODECConfigured(c.compression)) return false;
  // The "b" in the mode asks libtiff for a big-endian file.
  TIFF* t = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
  // Only LERC pages carry the additional compression field.
  if (c.compression == COMPRESSION_LERC) TIFFSetField(t, TIFFTAG_LERC_ADD_COMPRESSION, c.lercExtra);
  const std::uint32_t bw = c.tiled ? 16 : kW, bh = c.tiled ? 16 : 8;
  if (c.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, bw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, bh);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, bh);
  }
  // Bytes per pixel: 6 for 16-bit RGB, 4 for float gray, 1 for 8-bit gray.
  const std::size_t px = static_cast<std::size_t>(c.spp) * c.bps / 8;
  std::vector<std::uint8_t> block(bw * bh * px);
  for (std::uint32_t y0 = 0; y0 < kH; y0 += bh)
    for (std::uint32_t x0 = 0; x0 < kW; x0 += bw) {
      // Tiles are always full; strips are cut to the 7 rows left at y0 = 16.
      const std::uint32_t rows = c.tiled ? bh : std::min(bh, kH - y0);
      for (std::uint32_t y = 0; y < rows; ++y)
        for (std::uint32_t x = 0; x < bw; ++x)
          for (int s = 0; s < c.spp; ++s)
            PutCodecSample(c, &block[((y * bw + x) * c.spp + s) * (c.bps / 8)],
                           CodecSample(c, std::min(x0 + x, kW - 1), std::min(y0 + y, kH - 1), s));
      if (c.tiled)
        TIFFWriteTile(t, block.data(), x0, y0, 0, 0);
      else
        TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, 0), block.data(), static_cast<tmsize_t>(kW * rows * px));
    }
  TIFFClose(t);
  return true;
}

}  // namespace

TEST(TIFFReadPeers, LZMAAndLERCPagesReadToTheirSamples) {
  const CodecCase cases[] = {
      {"lzma-gray8", COMPRESSION_LZMA, 1, 1, 8, 1, 1, 0, false, false},
      {"lzma-rgb16-predictor-be", COMPRESSION_LZMA, 2, 3, 16, 1, 2, 0, false, true},
      {"lzma-rgb8-tiles", COMPRESSION_LZMA, 2, 3, 8, 1, 2, 0, true, false},
      {"lerc-gray8", COMPRESSION_LERC, 1, 1, 8, 1, 1, LERC_ADD_COMPRESSION_NONE, false, false},
      {"lerc-deflate-rgb8-tiles", COMPRESSION_LERC, 2, 3, 8, 1, 1, LERC_ADD_COMPRESSION_DEFLATE, true, false},
      {"lerc-zstd-gray16", COMPRESSION_LERC, 1, 1, 16, 1, 1, LERC_ADD_COMPRESSION_ZSTD, false, false},
      {"lerc-rgb16-be", COMPRESSION_LERC, 2, 3, 16, 1, 1, LERC_ADD_COMPRESSION_NONE, false, true},
      {"lerc-float32-gray", COMPRESSION_LERC, 1, 1, 32, 3, 1, LERC_ADD_COMPRESSION_DEFLATE, false, false},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = qptest::TempPath(std::string("codec-") + c.name);
    // A codec missing from this libtiff skips the case, so the test passes without checking it.
    if (!WriteCodecPage(path, c)) continue;
    auto r = Read(Slurp(path), Native);
    std::remove(path.c_str());
    ASSERT_FALSE(r->aborting) << r->error.Message();
    // The page must read without even a recovered error.
    ASSERT_FALSE(r->error) << r->error.Message();
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) {
        const int xi = static_cast<int>(x), yi = static_cast<int>(y);
        if (c.spp == 3) {
          const bool wide = c.bps == 16;
          // Only the accessor that matches the depth is called; the other value stays default and
          // is never read.
          const TRGB48 w = wide ? r->bmp.Pixels_ie48RGB(xi, yi) : TRGB48{};
          const TRGB p = wide ? TRGB{} : r->bmp.Pixels_ie24RGB(xi, yi);
          const double got[3] = {wide ? w.r : p.r + 0.0, wide ? w.g : p.g + 0.0, wide ? w.b : p.b + 0.0};
          // Integer samples must match exactly.
          for (int s = 0; s < 3; ++s) ASSERT_EQ(got[s], CodecSample(c, x, y, s)) << x << "," << y;
        } else if (c.bps == 8) {
          ASSERT_EQ(r->bmp.Pixels_ie8(xi, yi), CodecSample(c, x, y, 0)) << x << "," << y;
        } else {
          // 16-bit and float gray, on the 16-bit scale.
          const double want = c.format == SAMPLEFORMAT_IEEEFP ? CodecSample(c, x, y, 0) * 65535 : CodecSample(c, x, y, 0);
          ASSERT_NEAR(r->bmp.Pixels_ie16g(xi, yi), want, 0.5) << x << "," << y;
        }
      }
  }
}

namespace {

// An 8-bit CIELab page of these L, a, b values (a and b signed).
std::vector<std::uint8_t> LabPage(const std::vector<int>& lab, int compression = 1) {
  PageLayout s;
  // photometric 8 is CIELab.
  s.w = static_cast<int>(lab.size() / 3), s.spp = 3, s.photometric = 8, s.compression = compression;
  for (int v : lab) s.data.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(v < 128 ? v : v - 256)));
  return OnePage(s);
}

}  // namespace

// Lab pages stay Lab: the values come back as they were, negative a and b too.
TEST(TIFFReadPeers, CIELabPagesKeepTheirValues) {
  // L values above 127 (128, 200, 255) check that L is read unsigned. a and b values from -128 to
  // 127 check that they are read signed.
  const std::vector<int> lab = {128, -100, 0, 200, 50, -60, 30, -128, 127, 255, 0, 0};
  auto r = Read(LabPage(lab), Native);
  ASSERT_FALSE(r->aborting) << r->error.Message();
  ASSERT_EQ(r->bmp.PixelFormat(), ieCIELab);
  for (int x = 0; x < 4; ++x) {
    const TCIELab p = r->bmp.Pixels_ieCIELab(x, 0);
    EXPECT_EQ(p.l, lab[3 * x]);
    EXPECT_EQ(p.a, lab[3 * x + 1]);
    EXPECT_EQ(p.b, lab[3 * x + 2]);
  }
  // Without native formats the page is shown as RGB.
  auto rgb = Read(LabPage(lab));
  EXPECT_EQ(rgb->bmp.PixelFormat(), ie24RGB);
}

// libvips writes Lab as floats: L 0..100, a and b in their own units.
TEST(TIFFReadPeers, FloatCIELabPagesReadToLab) {
  const std::vector<float> lab = {60.0f, -20.0f, 30.0f, 100.0f, 0.0f, 0.0f, 10.2f, 90.7f, -127.0f};
  TiffBuilder b;
  PageLayout s;
  s.w = 3, s.bps = 32, s.spp = 3, s.photometric = 8;
  s.data = FloatBytes(lab, true);
  s.extra = {b.Short(339, {3, 3, 3})};
  b.SetFirstIFD(AddPage(b, s));
  auto r = Read(b.buf, Native);
  ASSERT_FALSE(r->aborting) << r->error.Message();
  ASSERT_EQ(r->bmp.PixelFormat(), ieCIELab);
  // Expected L is L × 2.55 rounded: 60 gives 153, 100 gives 255 and 10.2 gives 26. a and b are
  // rounded to integers, so 90.7 gives 91.
  const TCIELab want[] = {{153, -20, 30}, {255, 0, 0}, {26, 91, -127}};
  for (int x = 0; x < 3; ++x) {
    const TCIELab p = r->bmp.Pixels_ieCIELab(x, 0);
    EXPECT_EQ(p.l, want[x].l) << x;
    EXPECT_EQ(p.a, want[x].a) << x;
    EXPECT_EQ(p.b, want[x].b) << x;
  }
}

// A palette of more than 8 bits keeps its 16-bit colours (as 48-bit pixels).
TEST(TIFFReadPeers, DeepPalettesKeepTheirSixteenBitColours) {
  TiffBuilder b;
  PageLayout s;
  s.w = 4, s.bps = 16, s.photometric = 3;
  // Indices past 255, up to the last index 65535, need the full 65536-entry map.
  const std::uint16_t index[4] = {0, 1, 300, 65535};
  // Each 16-bit index is stored low byte first.
  for (std::uint16_t i : index) s.data.insert(s.data.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  std::vector<std::uint32_t> map(3 * 65536);
  // Red rises with the index, green falls, and blue is i × 7 wrapped to 16 bits. Index 300 gives
  // 300, 65235, 2100; index 65535 gives 65535, 0, 65529.
  for (std::uint32_t i = 0; i < 65536; ++i) map[i] = i, map[65536 + i] = 65535 - i, map[131072 + i] = (i * 7) & 0xFFFF;
  // Tag 320, ColorMap, holds all reds, then all greens, then all blues.
  s.extra = {b.Short(320, map)};
  b.SetFirstIFD(AddPage(b, s));
  auto r = Read(b.buf, Native);
  ASSERT_FALSE(r->aborting) << r->error.Message();
  ASSERT_EQ(r->bmp.PixelFormat(), ie48RGB);
  for (int x = 0; x < 4; ++x) {
    const std::uint32_t i = index[x];
    EXPECT_EQ(r->bmp.Pixels_ie48RGB(x, 0),
              (TRGB48{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(65535 - i), static_cast<std::uint16_t>((i * 7) & 0xFFFF)}))
        << x;
  }
}

namespace {

// Undoes premultiplication with rounding and a cap at 255; alpha 0 and 255 leave the colour as
// stored. Ink 20 at alpha 128 gives (5100 + 64) / 128 = 40.
std::uint8_t Divided(unsigned c, unsigned a) {
  return a == 0 || a == 255 ? static_cast<std::uint8_t>(c) : static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
}

}  // namespace

// Colours stored multiplied by their alpha come back divided, CMYK inks and JPEG
// coded pages as RGB ones do.
TEST(TIFFReadPeers, AssociatedAlphaIsDividedBackForCMYKAndJPEGPages) {
  {
    SCOPED_TRACE("cmyk");
    TiffBuilder b;
    PageLayout s;
    s.w = 4, s.spp = 5, s.photometric = 5;
    const std::uint8_t alpha[4] = {255, 128, 51, 0};
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 4; ++k) s.data.push_back(static_cast<std::uint8_t>((40 + 50 * k) * alpha[x] / 255));
    // Inserting in rising x works because each earlier insertion has already widened the earlier
    // pixels to 5 bytes. Pixel 1's alpha goes to index 9, after its inks at 5..8.
    for (int x = 0; x < 4; ++x) s.data.insert(s.data.begin() + 5 * x + 4, alpha[x]);
    // ExtraSamples 1 marks the fifth sample as associated alpha.
    s.extra = {b.Short(338, {1})};
    b.SetFirstIFD(AddPage(b, s));
    auto r = Read(b.buf, Native);
    ASSERT_FALSE(r->aborting) << r->error.Message();
    ASSERT_EQ(r->bmp.PixelFormat(), ieCMYK);
    for (int x = 0; x < 4; ++x) {
      // Raw row bytes, 4 inks per pixel, stored inverted.
      const std::uint8_t* p = r->bmp.GetScanLine(0) + 4 * x;
      // At alpha 0, Divided returns the stored inks unchanged, which are 0 here.
      for (int k = 0; k < 4; ++k) EXPECT_EQ(255 - p[k], Divided(s.data[5 * x + k], alpha[x])) << x << " ink " << k;
      ASSERT_TRUE(r->alpha);
      EXPECT_EQ(r->alpha->Pixels_ie8(x, 0), alpha[x]);
    }
  }
  {
    SCOPED_TRACE("jpeg rgba");
    const std::string path = qptest::TempPath("jpeg-associated");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH);
    std::vector<std::uint8_t> px(kW * kH * 4);
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
      // Alpha rises by 5 across each row, from 60 at column 0 to 240 at column 36.
      const unsigned a = 60 + (i % kW) * 5;
      // Colours are premultiplied before JPEG coding.
      for (int k = 0; k < 3; ++k) px[4 * i + k] = static_cast<std::uint8_t>(PlaneSample(i % kW, i / kW, k) * a / 255);
      px[4 * i + 3] = static_cast<std::uint8_t>(a);
    }
    ASSERT_GE(TIFFWriteEncodedStrip(t, 0, px.data(), static_cast<tmsize_t>(px.size())), 0);
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    // px is overwritten with libtiff's decoding, since JPEG changes the samples; the expectations
    // below use these decoded values.
    ASSERT_GE(TIFFReadEncodedStrip(t, 0, px.data(), static_cast<tmsize_t>(px.size())), 0);  // as libtiff decodes it
    TIFFClose(t);
    auto r = Read(Slurp(path), Native);
    std::remove(path.c_str());
    ASSERT_FALSE(r->aborting) << r->error.Message();
    ASSERT_TRUE(r->alpha);
    int worst = 0;
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
      const int x = static_cast<int>(i % kW), y = static_cast<int>(i / kW);
      const unsigned a = r->alpha->Pixels_ie8(x, y);
      // Alpha must equal libtiff's decoded alpha exactly.
      ASSERT_EQ(a, px[4 * i + 3]);
      const TRGB c = r->bmp.Pixels_ie24RGB(x, y);
      worst = std::max({worst, std::abs(c.r - Divided(px[4 * i], a)), std::abs(c.g - Divided(px[4 * i + 1], a)),
                        std::abs(c.b - Divided(px[4 * i + 2], a))});
    }
    // Colours may differ from the divided libtiff values by one step of rounding.
    EXPECT_LE(worst, 1);
  }
}

// 16-bit CMYK inks stored multiplied by their alpha (written by libtiff, Deflate)
// come back divided.
TEST(TIFFReadPeers, AssociatedAlphaOf16BitCMYKIsDividedBack) {
  const std::string path = qptest::TempPath("cmyk16-associated");
  const std::uint16_t alpha[4] = {65535, 40000, 1234, 0};
  std::vector<std::uint16_t> px;
  for (int x = 0; x < 4; ++x) {
    // Inks 9000, 21000, 33000 and 45000 are scaled by alpha in 32-bit unsigned arithmetic. The
    // largest product, 45000 × 65535, is about 2.95e9, below 2^32.
    for (int k = 0; k < 4; ++k) px.push_back(static_cast<std::uint16_t>((9000u + 12000u * k) * alpha[x] / 65535u));
    px.push_back(alpha[x]);
  }
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 5);
  const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  ASSERT_GE(TIFFWriteEncodedStrip(t, 0, px.data(), static_cast<tmsize_t>(px.size() * 2)), 0);
  TIFFClose(t);
  auto r = Read(Slurp(path), Native);
  std::remove(path.c_str());
  ASSERT_FALSE(r->aborting) << r->error.Message();
  ASSERT_EQ(r->bmp.PixelFormat(), ieCMYK);
  ASSERT_TRUE(r->alpha);
  for (int x = 0; x < 4; ++x) {
    const unsigned a = alpha[x];
    // The expected alpha is the high byte, so 40000 gives 156.
    EXPECT_EQ(r->alpha->Pixels_ie8(x, 0), a >> 8) << x;
    for (int k = 0; k < 4; ++k) {
      const unsigned c = px[5 * static_cast<std::size_t>(x) + k];
      // Division happens on the 16-bit scale, then the high byte is compared. Ink 0 at alpha 40000
      // is stored as 5493, divides back to 9000, and is expected as 35.
      const unsigned divided = a == 0 || a == 65535 ? c : std::min(65535u, (c * 65535u + a / 2) / a);
      EXPECT_EQ(255 - r->bmp.GetScanLine(0)[4 * x + k], divided >> 8) << x << " ink " << k;
    }
  }
}
