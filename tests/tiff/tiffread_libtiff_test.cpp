// The reader against libtiff: files that libtiff writes for every layout of the
// layout table (both byte orders, strips and tiles, planar 1 and 2, uncompressed and
// both Deflate codes with Predictor 2) must decode to the pixels libtiff decodes.
#include <tiffio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "codecs/strip/lzw.h"
#include "tiff/tiffread.h"
#include "tests/support/scratch.h"
#include "tests/tiff/premultiplied.h"

using namespace quire;

namespace {

// One pixel layout: the photometric value, samples per pixel and bits per sample that Write puts
// in the file, plus how the reader's result is checked against libtiff's RGBA image.
struct Layout {
  const char* name;
  int photometric, spp, bps;
  int extra = 0;     // 0 none, 1 associated alpha, 2 unassociated alpha
  bool rgbaExact = false;  // libtiff's RGBA image equals our bitmap bit for bit
  int tolerance = 0;       // otherwise compared with libtiff's RGBA image within this
                           // (associated alpha: after dividing libtiff's colours back)
};

// Tests address some rows by position (kLayouts[5] is palette8, [9] gray8, [19] rgb16, [22] cmyk8,
// [0] and [1] the bilevel pages), so inserting or reordering rows changes what those tests use.
// Rows with neither rgbaExact nor a tolerance skip libtiff's RGBA image and are checked against
// Expected only.
const Layout kLayouts[] = {
    {"bilevel-black", 1, 1, 1, 0, true},
    {"bilevel-white", 0, 1, 1, 0, true},
    {"palette1", 3, 1, 1, 0, true},
    {"palette2", 3, 1, 2, 0, true},
    {"palette4", 3, 1, 4, 0, true},
    {"palette8", 3, 1, 8, 0, true},
    {"gray2", 1, 1, 2, 0, true},
    {"gray4", 1, 1, 4, 0, true},
    {"gray4-white", 0, 1, 4, 0, true},
    {"gray8", 1, 1, 8, 0, true},
    {"gray8-white", 0, 1, 8, 0, true},
    {"gray12", 1, 1, 12},
    {"gray12-white", 0, 1, 12},
    {"gray16", 1, 1, 16},  // libtiff's RGBA image misplaces 16-bit edge tiles
    {"gray16-white", 0, 1, 16},
    {"gray-alpha", 1, 2, 8, 2},
    {"rgb8", 2, 3, 8, 0, true},
    {"rgba8", 2, 4, 8, 2},
    {"rgba8-associated", 2, 4, 8, 1, true},
    {"rgb16", 2, 3, 16, 0, false, 1},
    {"rgba16", 2, 4, 16, 2},
    {"rgb555", 2, 1, 16},
    {"cmyk8", 5, 4, 8, 0, true},
    {"cmyk16", 5, 4, 16},
    {"cmyk8-alpha", 5, 5, 8, 2},
    {"cielab", 8, 3, 8},  // libtiff 4.5's RGBA image of CIELab is off; compared with the formula
    {"ycbcr21", 6, 3, 8, 0, false, 3},
    {"gray-alpha-associated", 1, 2, 8, 1},  // libtiff's RGBA image misplaces gray-alpha edge tiles
    {"rgba16-associated", 2, 4, 16, 1, false, 1},
};

// How Write lays out the pixels: strips or 16x16 tiles, with planar 1 (samples interleaved) or 2
// (one plane per sample).
struct Storage {
  const char* name;
  bool tiled;
  int planar;
};
// The main test skips the planar 2 entries for single-sample, sub-byte and YCbCr layouts, leaving
// those layouts two storages.
const Storage kStorages[] = {{"strips", false, 1}, {"strips-planar", false, 2}, {"tiles", true, 1}, {"tiles-planar", true, 2}};

// predictor asks Write for Predictor 2, which Write only sets for 8- and 16-bit samples outside
// YCbCr.
struct Codec {
  const char* name;
  int compression;
  bool predictor;
};
const Codec kCodecs[] = {{"none", COMPRESSION_NONE, false}, {"adobe-deflate", COMPRESSION_ADOBE_DEFLATE, true},
                         {"deflate", COMPRESSION_DEFLATE, true}};

// 37x23 is a multiple of neither the 16-pixel tile nor the 5-row strip: tiles start at x 0, 16, 32
// and y 0, 16, so the last tile column holds 5 pixels and the last tile row 7 lines, and the last
// strip has 3 rows; the odd width also leaves a half-filled YCbCr pair.
constexpr int kW = 37, kH = 23, kTile = 16, kRowsPerStrip = 5;

std::string TempName(const std::string& tag) { return qptest::TempPath("tiffread_" + tag); }

// One image's source samples as contiguous rows padded to whole bytes, the layout Write reads from
// and LibtiffRows must give back.
struct Image {
  Layout l;
  std::int64_t rowBytes = 0;           // contiguous row, 16-bit samples in host order
  std::vector<std::uint8_t> rows;      // kH rows
  std::vector<std::uint16_t> cmap;     // 3 * 2^bps
};

// Linear congruential step; the low bits of such a generator repeat soonest, so only the top 24 of
// the 32 bits are returned.
std::uint32_t Lcg(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// Associated alpha: every colour sample at most its pixel's alpha (the last sample),
// as premultiplied pixels are. 8- and 16-bit samples in host order.
void MakePremultiplied(Image& im) {
  // bs is bytes per sample (1 or 2); the pixel count is the buffer size over bs and spp, e.g. 37 *
  // 23 = 851 pixels for any layout.
  const int spp = im.l.spp, bs = im.l.bps / 8;
  auto at = [&](std::size_t i) {
    unsigned v = 0;
    std::memcpy(&v, &im.rows[i * bs], static_cast<std::size_t>(bs));
    return v;
  };
  for (std::size_t px = 0; px < im.rows.size() / bs / spp; ++px) {
    const unsigned a = at(px * spp + spp - 1);
    for (int k = 0; k + 1 < spp; ++k) {
      // A colour sample above its pixel's alpha is lowered to it; the alpha sample itself is left
      // as drawn.
      const unsigned c = std::min(at(px * spp + k), a);
      std::memcpy(&im.rows[(px * spp + k) * bs], &c, static_cast<std::size_t>(bs));
    }
  }
}

// Draws every byte from the generator, then adjusts them per layout; seed is a copy, so the
// caller's seed does not advance and each call needs its own.
Image MakeImage(const Layout& l, std::uint32_t seed) {
  Image im;
  im.l = l;
  if (l.photometric == 6) {
    // YCbCr with 2x1 subsampling stores each pair of pixels as four bytes (two luma, then Cb and
    // Cr): (37 + 1) / 2 * 4 = 76 bytes a row.
    im.rowBytes = (kW + 1) / 2 * 4;
  } else {
    // Other layouts round the row up to whole bytes: 37 12-bit samples are 444 bits, so (444 + 7)
    // / 8 = 56 bytes.
    im.rowBytes = (static_cast<std::int64_t>(kW) * l.spp * l.bps + 7) / 8;
  }
  im.rows.resize(static_cast<std::size_t>(im.rowBytes * kH));
  for (auto& b : im.rows) b = static_cast<std::uint8_t>(Lcg(seed));
  // With three 8-bit samples and 111-byte rows, i % 3 is the sample within its pixel in every row;
  // the a and b bytes (i % 3 of 1 and 2) are read as signed and divided by 4, giving -32 to 31.
  if (l.photometric == 8) {
    // Keep a and b moderate so that both conversions stay inside the gamut mostly.
    for (std::size_t i = 0; i < im.rows.size(); ++i)
      if (i % 3 != 0) im.rows[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(im.rows[i]) / 4);
  }
  // Premultiplying happens only for associated alpha, after the random fill.
  if (l.extra == 1) MakePremultiplied(im);
  if (l.photometric == 3) {
    // Three tables of 2^bps 16-bit entries, in the red, green, blue order Write passes to libtiff;
    // each entry keeps the low 16 bits of a draw.
    im.cmap.resize(3u << l.bps);
    for (auto& v : im.cmap) v = static_cast<std::uint16_t>(Lcg(seed));
  }
  return im;
}

// Samples of one plane of a contiguous row (8- and 16-bit samples only).
std::vector<std::uint8_t> Plane(const Image& im, const std::uint8_t* row, int p, int pixels) {
  // Copies sample p of each of the first pixels pixels into a packed plane, for planar 2 files;
  // callers use it only for 8- and 16-bit samples.
  const int bs = im.l.bps / 8;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(pixels * bs));
  for (int x = 0; x < pixels; ++x)
    std::memcpy(&out[static_cast<std::size_t>(x * bs)], row + (x * im.l.spp + p) * bs, static_cast<std::size_t>(bs));
  return out;
}

bool Write(const std::string& path, const Image& im, const Storage& st, const Codec& c, bool le) {
  const Layout& l = im.l;
  TIFF* t = TIFFOpen(path.c_str(), le ? "wl" : "wb");
  if (t == nullptr) return false;
  // A single-sample image is written with planar 1 whatever the storage asks.
  const int planar = l.spp > 1 ? st.planar : 1;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.predictor && (l.bps == 8 || l.bps == 16) && l.photometric != 6) TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
  if (l.extra != 0) {
    // One extra sample, whose kind (1 associated, 2 unassociated) comes straight from the layout.
    std::vector<std::uint16_t> ex(static_cast<std::size_t>(1), static_cast<std::uint16_t>(l.extra));
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, ex.data());
  }
  // libtiff takes the colour map as three separate red, green and blue arrays of 2^bps entries
  // each.
  if (l.photometric == 3)
    TIFFSetField(t, TIFFTAG_COLORMAP, im.cmap.data(), im.cmap.data() + (1u << l.bps),
                 im.cmap.data() + (2u << l.bps));
  if (l.photometric == 6) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 1);
  bool ok = true;
  if (!st.tiled) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    // Strips go out one scanline at a time; for planar 2 each plane's rows are written in full
    // before the next plane, keeping the scanline writes in order, and a failed write ends the
    // inner loop.
    for (int p = 0; p < (planar == 2 ? l.spp : 1); ++p)
      for (int y = 0; y < kH && ok; ++y) {
        const std::uint8_t* row = im.rows.data() + y * im.rowBytes;
        std::vector<std::uint8_t> buf = planar == 2 ? Plane(im, row, p, kW) : std::vector<std::uint8_t>(row, row + im.rowBytes);
        ok = TIFFWriteScanline(t, buf.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(p)) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
    // Bytes per tile row: 16 / 2 * 4 = 32 for YCbCr, otherwise 16 pixels of one sample (planar 2)
    // or of all samples, e.g. 16 * 3 * 16 bits = 96 bytes for contiguous rgb16.
    const std::int64_t tileRow = l.photometric == 6 ? kTile / 2 * 4
                                                    : (static_cast<std::int64_t>(kTile) * (planar == 2 ? 1 : l.spp) * l.bps + 7) / 8;
    for (int p = 0; p < (planar == 2 ? l.spp : 1); ++p)
      for (int ty = 0; ty < kH; ty += kTile)
        for (int tx = 0; tx < kW; tx += kTile) {
          // A fresh zero-filled tile each time, so the parts of edge tiles beyond the image are
          // zeros.
          std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileRow * kTile), 0);
          for (int r = 0; r < kTile && ty + r < kH; ++r) {
            const std::uint8_t* row = im.rows.data() + (ty + r) * im.rowBytes;
            const int n = std::min(kTile, kW - tx);
            std::vector<std::uint8_t> src;
            std::int64_t from = 0, bytes = 0;
            // Choose the source row and the byte range of this tile's n pixels: a packed plane for
            // planar 2, whole pairs for YCbCr, interleaved samples otherwise.
            if (planar == 2) {
              src = Plane(im, row, p, kW);
              from = tx * (l.bps / 8);
              bytes = n * (l.bps / 8);
            } else if (l.photometric == 6) {
              src.assign(row, row + im.rowBytes);
              // tx is always a multiple of 16 and so even; the edge rounds up to whole pairs, (5 +
              // 1) / 2 * 4 = 12 bytes at tx = 32.
              from = tx / 2 * 4;
              bytes = (n + 1) / 2 * 4;
            } else {
              src.assign(row, row + im.rowBytes);
              // Since tx is 0, 16 or 32 the start is an exact byte; only the length rounds up,
              // e.g. five bilevel pixels at tx = 32 take one byte from byte 4.
              from = static_cast<std::int64_t>(tx) * l.spp * l.bps / 8;
              bytes = (static_cast<std::int64_t>(n) * l.spp * l.bps + 7) / 8;
            }
            std::memcpy(&tile[static_cast<std::size_t>(r * tileRow)], &src[static_cast<std::size_t>(from)],
                        static_cast<std::size_t>(bytes));
          }
          // The depth coordinate is 0 and the last argument chooses the plane; ok is tested first,
          // so no tile is written after a failure.
          ok = ok && TIFFWriteTile(t, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                                   static_cast<std::uint16_t>(p)) >= 0;
        }
  }
  // The directory is written only if every pixel write succeeded; TIFFClose runs either way.
  ok = ok && TIFFWriteDirectory(t) != 0;
  TIFFClose(t);
  return ok;
}

// libtiff's own decode: contiguous rows with 16-bit samples in host order.
bool LibtiffRows(const std::string& path, const Image& im, std::vector<std::uint8_t>& out) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return false;
  const Layout& l = im.l;
  std::uint16_t planar = 1;
  // Read with its default, so a file without the tag counts as planar 1.
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  out.assign(im.rows.size(), 0);
  bool ok = true;
  const int planes = planar == 2 ? l.spp : 1;
  const int bs = l.bps / 8;
  // put moves one decoded run of n pixels starting at x0 into the contiguous layout: planar 1
  // copies the bytes, clipped to the end of the row, and planar 2 scatters each sample into its
  // interleaved slot for plane p.
  auto put = [&](int p, int y, int x0, const std::uint8_t* src, int n) {
    std::uint8_t* row = out.data() + y * im.rowBytes;
    if (planes == 1) {
      const std::int64_t from = l.photometric == 6 ? x0 / 2 * 4 : static_cast<std::int64_t>(x0) * l.spp * l.bps / 8;
      const std::int64_t bytes = l.photometric == 6 ? (n + 1) / 2 * 4 : (static_cast<std::int64_t>(n) * l.spp * l.bps + 7) / 8;
      std::memcpy(row + from, src, static_cast<std::size_t>(std::min(bytes, im.rowBytes - from)));
    } else {
      for (int x = 0; x < n; ++x)
        std::memcpy(row + ((x0 + x) * l.spp + p) * bs, src + x * bs, static_cast<std::size_t>(bs));
    }
  };
  if (TIFFIsTiled(t)) {
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(t)));
    // For YCbCr the tile row is the 32 bytes Write used rather than libtiff's tile row size.
    const std::int64_t tileRow = l.photometric == 6 ? kTile / 2 * 4 : TIFFTileRowSize(t);
    for (int p = 0; p < planes && ok; ++p)
      for (int ty = 0; ty < kH && ok; ty += kTile)
        for (int tx = 0; tx < kW && ok; tx += kTile) {
          ok = TIFFReadTile(t, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                            static_cast<std::uint16_t>(p)) >= 0;
          // Only tile rows and pixels inside the image are copied; the padding is dropped.
          for (int r = 0; r < kTile && ty + r < kH; ++r)
            put(p, ty + r, tx, tile.data() + r * tileRow, std::min(kTile, kW - tx));
        }
  } else {
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
    for (int p = 0; p < planes && ok; ++p)
      for (int y = 0; y < kH && ok; ++y) {
        ok = TIFFReadScanline(t, line.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(p)) >= 0;
        // A scanline holds one plane's whole row, so it is put at x0 = 0 with all 37 pixels.
        put(p, y, 0, line.data(), kW);
      }
  }
  TIFFClose(t);
  return ok;
}

bool LibtiffRGBA(const std::string& path, std::vector<std::uint32_t>& rgba) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return false;
  rgba.assign(static_cast<std::size_t>(kW * kH), 0);
  // Top-left orientation makes rgba[y * 37 + x] the pixel at x, y; the final 0 lets libtiff go on
  // past errors, and only its overall result decides ok.
  const int ok = TIFFReadRGBAImageOriented(t, kW, kH, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  return ok != 0;
}

// Value of sample k of pixel x in a contiguous row.
unsigned Sample(const Image& im, const std::uint8_t* row, int x, int k) {
  const Layout& l = im.l;
  // i counts samples of all pixels in the row, so pixel x's sample k is x * spp + k.
  const std::int64_t i = static_cast<std::int64_t>(x) * l.spp + k;
  if (l.bps == 8) return row[i];
  if (l.bps == 16) {
    std::uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    return v;
  }
  if (l.bps == 12) {
    // Two 12-bit samples share three bytes: an even i starts on a byte (i = 2: byte 3 and the top
    // half of byte 4), an odd i in the middle of one (i = 3: the low half of byte 4, then byte 5).
    const std::int64_t j = 12 * i / 8;
    return (i & 1) == 0 ? (row[j] << 4) | (row[j + 1] >> 4) : ((row[j] & 15) << 8) | row[j + 1];
  }
  // Depths 1, 2 and 4 are read bit by bit from the most significant bit of each byte; a 2-bit
  // sample at i = 5 is bits 2 and 3, counted from the top, of byte 1.
  const std::int64_t bit = i * l.bps;
  unsigned v = 0;
  for (int b = 0; b < l.bps; ++b) v = (v << 1) | ((row[(bit + b) >> 3] >> (7 - ((bit + b) & 7))) & 1);
  return v;
}

// What our bitmap must hold, from libtiff's samples: blue, green, red and alpha.
TRGBA Expected(const Image& im, const std::uint8_t* row, int x) {
  const Layout& l = im.l;
  auto s = [&](int k) { return Sample(im, row, x, k); };
  auto gray = [](unsigned g) { return TRGBA{static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(g), 255}; };
  // max is the largest sample value, e.g. 15 for 4 bits.
  const unsigned max = (1u << l.bps) - 1;
  switch (l.photometric) {
    case 0:
    case 1: {
      unsigned v = s(0);
      // WhiteIsZero flips the value before anything else.
      if (l.photometric == 0) v = max - v;
      // Associated alpha is undone on the full-depth value with the alpha sample, before scaling
      // to 8 bits.
      if (l.extra == 1) v = tifftest::Unpremultiply(v, s(1), max);
      // To 8 bits: 16- and 12-bit values keep their top eight bits and smaller depths scale, e.g.
      // 4-bit 9 gives 9 * 255 / 15 = 153 and bilevel 1 gives 255.
      TRGBA c = gray(l.bps == 16 ? v >> 8 : l.bps == 12 ? v >> 4 : v * 255 / max);
      // The alpha sample is taken as is; only 8-bit gray-alpha layouts reach here with two
      // samples.
      if (l.spp > 1) c.a = static_cast<std::uint8_t>(s(1));
      return c;
    }
    case 3: {
      // Map entries are 16 bits, so each colour keeps the top byte; red is at i, green at n + i
      // and blue at 2n + i.
      const unsigned i = s(0), n = 1u << l.bps;
      return TRGBA{static_cast<std::uint8_t>(im.cmap[2 * n + i] >> 8), static_cast<std::uint8_t>(im.cmap[n + i] >> 8),
                   static_cast<std::uint8_t>(im.cmap[i] >> 8), 255};
    }
    case 2: {
      // The single-sample 16-bit RGB layout: five bits each, blue from bits 0-4, green 5-9 and red
      // 10-14, each times 8, so 31 becomes 248.
      if (l.spp == 1) {
        const unsigned v = s(0);
        return TRGBA{static_cast<std::uint8_t>((v & 31) * 8), static_cast<std::uint8_t>(((v >> 5) & 31) * 8),
                     static_cast<std::uint8_t>(((v >> 10) & 31) * 8), 255};
      }
      // 16-bit samples keep their top byte; ch undoes associated alpha on the full-depth sample
      // before shifting.
      const int sh = l.bps == 16 ? 8 : 0;
      auto ch = [&](int k) {
        return static_cast<std::uint8_t>((l.extra == 1 ? tifftest::Unpremultiply(s(k), s(3), max) : s(k)) >> sh);
      };
      return TRGBA{ch(2), ch(1), ch(0), static_cast<std::uint8_t>(l.spp > 3 ? s(3) >> sh : 255)};
    }
    case 5: {
      const int sh = l.bps == 16 ? 8 : 0;
      // Each channel is (255 - C) * (255 - K) / 255, so C = 0 and K = 0 give 255 and K = 255 gives
      // 0; a fifth sample is alpha.
      const unsigned k = 255 - (s(3) >> sh);
      auto ch = [&](int i) { return static_cast<std::uint8_t>((255 - (s(i) >> sh)) * k / 255); };
      return TRGBA{ch(2), ch(1), ch(0), static_cast<std::uint8_t>(l.spp > 4 ? s(4) >> sh : 255)};
    }
    case 8: {
      // CIELab (D65) to sRGB.
      const double fy = (s(0) * 100.0 / 255 + 16) / 116;
      // L is scaled from 0..255 to 0..100, and a and b are read as signed bytes offsetting fy.
      const double fx = fy + static_cast<std::int8_t>(s(1)) / 500.0, fz = fy - static_cast<std::int8_t>(s(2)) / 200.0;
      // f inverts the Lab cube root, with the linear segment below 0.008856.
      auto f = [](double t) { return t * t * t > 0.008856 ? t * t * t : (t - 16.0 / 116) / 7.787; };
      // X and Z are scaled by the D65 white point; Y's white is 1.
      const double X = f(fx) * 0.95047, Y = f(fy), Z = f(fz) * 1.08883;
      // g applies the sRGB transfer curve, then rounds and clamps to 0..255.
      auto g = [](double c) {
        c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
        return static_cast<std::uint8_t>(std::clamp(std::nearbyint(c * 255), 0.0, 255.0));
      };
      // The matrix rows come in blue, green, red order to match TRGBA's fields.
      return TRGBA{g(0.0557 * X - 0.204 * Y + 1.057 * Z), g(-0.9689 * X + 1.8758 * Y + 0.0415 * Z),
                   g(3.2406 * X - 1.5372 * Y - 0.4986 * Z), 255};
    }
    // YCbCr lands here; the main test does not call Expected for it.
    default:
      return TRGBA{0, 0, 0, 255};
  }
}

// What OurRead keeps after the read: the bitmap, alpha and params, while the stream and file stay
// local to OurRead.
struct Decoded {
  TIEBitmap bmp;
  std::unique_ptr<TIEBitmap> alpha;
  TIOParamsVals params{nullptr};
  bool aborting = false;
};

// Reads one page through an 8192-byte buffered stream over the file; native sets
// IsNativePixelFormat and index is passed to SetImageIndex.
std::unique_ptr<Decoded> OurRead(const std::string& path, bool native = false, int index = 0) {
  auto d = std::make_unique<Decoded>();
  d->bmp.SetLocation(ieMemory);
  d->params.IsNativePixelFormat = native;
  d->params.SetImageIndex(index);
  TIEWideFileStream file(path, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream stream(&file, 8192);
  TProgressRec progress;
  progress.Aborting = &d->aborting;
  int pages = 0;
  ReadTIFFPage(&d->bmp, stream, pages, &d->alpha, false, progress, &d->params);
  return d;
}

// Largest per-channel difference between our pixel and a packed libtiff RGBA value.
int MaxDiff(TRGB a, std::uint32_t rgba) {
  return std::max({std::abs(a.r - static_cast<int>(TIFFGetR(rgba))), std::abs(a.g - static_cast<int>(TIFFGetG(rgba))),
                   std::abs(a.b - static_cast<int>(TIFFGetB(rgba)))});
}

// libtiff's RGBA colour with associated alpha undone, as our reader undoes it.
std::uint32_t Unpremultiplied(std::uint32_t rgba) {
  // Repacks with red in the low byte and alpha in the top, the layout TIFFGetR and TIFFGetA read.
  const unsigned a = TIFFGetA(rgba);
  return tifftest::Unpremultiply(TIFFGetR(rgba), a) | tifftest::Unpremultiply(TIFFGetG(rgba), a) << 8 |
         tifftest::Unpremultiply(TIFFGetB(rgba), a) << 16 | a << 24;
}

}  // namespace

TEST(TIFFReadAgainstLibtiff, EveryLayoutStorageCodecAndByteOrder) {
  // Silences libtiff's warnings for the whole run.
  TIFFSetWarningHandler(nullptr);
  std::filesystem::create_directories(QP_TEST_TMP);
  int files = 0;
  std::uint32_t seed = 1;
  for (const Layout& l : kLayouts)
    for (const Storage& st : kStorages) {
      // 17 of the 29 layouts keep two storages and 12 keep four, 82 pairs, which with 3 codecs and
      // 2 byte orders make 492 files, above the 400 the final check demands.
      if (st.planar == 2 && (l.spp == 1 || l.bps % 8 != 0 || l.photometric == 6)) continue;
      for (const Codec& c : kCodecs)
        for (bool le : {true, false}) {
          const std::string what = std::string(l.name) + "/" + st.name + "/" + c.name + (le ? "/II" : "/MM");
          SCOPED_TRACE(what);
          // Each file gets the next seed, so files differ in their samples.
          const Image im = MakeImage(l, seed++);
          const std::string path = TempName(l.name);
          ASSERT_TRUE(Write(path, im, st, c, le));
          std::vector<std::uint8_t> lib;
          ASSERT_TRUE(LibtiffRows(path, im, lib));
          // libtiff's reread must match the written samples first, so any later mismatch lies with
          // our reader.
          ASSERT_EQ(lib, im.rows);  // libtiff reads its own file back
          auto d = OurRead(path);
          ASSERT_FALSE(d->aborting);
          ASSERT_EQ(d->bmp.Width(), kW);
          ASSERT_EQ(d->bmp.Height(), kH);
          std::vector<std::uint32_t> rgba;
          // libtiff's RGBA image is read only for layouts that compare with it, and reading it
          // must then succeed.
          const bool haveRGBA = (l.rgbaExact || l.tolerance > 0) && LibtiffRGBA(path, rgba);
          ASSERT_TRUE(haveRGBA || (!l.rgbaExact && l.tolerance == 0));
          int bad = 0;
          for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
              const TRGB ours = d->bmp.Pixels(x, y);
              if (haveRGBA) {
                std::uint32_t lib8 = rgba[static_cast<std::size_t>(y * kW + x)];
                int tolerance = l.tolerance;
                // For associated alpha libtiff's colours are divided back, and the allowed
                // difference depends on bit depth and that pixel's alpha.
                if (l.extra == 1) {
                  tolerance = tifftest::UnpremultiplyTolerance(l.bps, TIFFGetA(lib8));
                  lib8 = Unpremultiplied(lib8);
                }
                const int diff = MaxDiff(ours, lib8);
                // bad counts every mismatch but only the first three are reported; the ASSERT
                // after the loops fails the file if there was any.
                if (diff > tolerance && bad++ < 3)
                  ADD_FAILURE() << "RGBA differs at " << x << "," << y << " by " << diff;
              }
              // YCbCr is checked only against libtiff's RGBA image.
              if (l.photometric == 6) continue;
              const TRGBA e = Expected(im, lib.data() + y * im.rowBytes, x);
              // CIELab allows a difference of 1 for the formula's rounding.
              const int slack = l.photometric == 8 ? 1 : 0;
              const int diff = std::max({std::abs(ours.r - e.r), std::abs(ours.g - e.g), std::abs(ours.b - e.b)});
              if (diff > slack && bad++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": ours " << int(ours.r) << "," << int(ours.g) << ","
                              << int(ours.b) << " expected " << int(e.r) << "," << int(e.g) << "," << int(e.b);
              // For layouts with an extra sample the alpha bitmap must exist and hold Expected's
              // alpha at every pixel.
              if (l.extra != 0 || (l.spp == 2 && l.bps == 8)) {
                ASSERT_TRUE(d->alpha);
                if (d->alpha->Pixels_ie8(x, y) != e.a && bad++ < 3)
                  ADD_FAILURE() << "alpha at " << x << "," << y;
              }
            }
          ASSERT_EQ(bad, 0);
          std::filesystem::remove(path);
          ++files;
        }
    }
  EXPECT_GT(files, 400);
}

TEST(TIFFReadAgainstLibtiff, NativePixelFormatsKeepTheSamples) {
  // Each case pairs a layout, taken from kLayouts by position, with the pixel format the reader
  // must choose when IsNativePixelFormat is set.
  struct Case { Layout l; TIEPixelFormat pf; };
  const Case cases[] = {{kLayouts[5], ie8p}, {kLayouts[9], ie8g}, {kLayouts[10], ie8g}, {kLayouts[11], ie16g},
                        {kLayouts[13], ie16g}, {kLayouts[14], ie16g}, {kLayouts[19], ie48RGB}, {kLayouts[22], ieCMYK},
                        {kLayouts[23], ieCMYK}};
  std::uint32_t seed = 99;
  for (const Case& c : cases)
    for (bool le : {true, false}) {
      SCOPED_TRACE(std::string(c.l.name) + (le ? " II" : " MM"));
      const Image im = MakeImage(c.l, seed++);
      const std::string path = TempName(c.l.name);
      // Contiguous strips with Adobe Deflate and Predictor 2 only.
      ASSERT_TRUE(Write(path, im, kStorages[0], kCodecs[1], le));
      auto d = OurRead(path, true);
      ASSERT_FALSE(d->aborting);
      ASSERT_EQ(d->bmp.PixelFormat(), c.pf);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const std::uint8_t* row = im.rows.data() + y * im.rowBytes;
          const unsigned s0 = Sample(im, row, x, 0);
          switch (c.pf) {
            case ie8p:
              // Palette keeps the stored index, and the pixel colour still comes from the map.
              ASSERT_EQ(d->bmp.Pixels_ie8(x, y), s0);
              ASSERT_EQ(d->bmp.Pixels(x, y), (TRGB{Expected(im, row, x).b, Expected(im, row, x).g, Expected(im, row, x).r}));
              break;
            case ie8g:
              // 8-bit gray keeps the sample, inverted for WhiteIsZero.
              ASSERT_EQ(d->bmp.Pixels_ie8(x, y), c.l.photometric == 0 ? 255 - s0 : s0);
              break;
            case ie16g: {
              // E.g. 12-bit 2048 gives (2048 * 65535 + 2047) / 4095 = 32776, while 16-bit values
              // pass unchanged; v * 65535 plus the rounding term stays below 2^32.
              const unsigned max = (1u << c.l.bps) - 1;
              const unsigned v = c.l.photometric == 0 ? max - s0 : s0;
              ASSERT_EQ(d->bmp.Pixels_ie16g(x, y), (v * 65535 + max / 2) / max);  // scaled to the full range
              break;
            }
            case ie48RGB:
              // 16-bit RGB keeps the three samples unchanged, in R, G, B order.
              ASSERT_EQ(d->bmp.Pixels_ie48RGB(x, y),
                        (TRGB48{static_cast<std::uint16_t>(s0), static_cast<std::uint16_t>(Sample(im, row, x, 1)),
                                static_cast<std::uint16_t>(Sample(im, row, x, 2))}));
              break;
            case ieCMYK: {
              // CMYK is expected as 255 minus each sample's top byte.
              const int sh = c.l.bps == 16 ? 8 : 0;
              auto k = [&](int i) { return static_cast<std::uint8_t>(255 - (Sample(im, row, x, i) >> sh)); };
              ASSERT_EQ(d->bmp.Pixels_ieCMYK(x, y), (TCMYK{k(0), k(1), k(2), k(3)}));
              break;
            }
            default:
              FAIL();
          }
        }
      std::filesystem::remove(path);
    }
}

// Coded bilevel pages (Modified Huffman, Group 3 1-D and 2-D, Group 4, PackBits,
// LZW) in both photometrics and fill orders: the same pixels as libtiff, so Modified
// Huffman pages follow the BlackIsZero rule of Group 3 and 4.
TEST(TIFFReadAgainstLibtiff, CodedBilevelPages) {
  TIFFSetWarningHandler(nullptr);
  // t4 is written as the Group 3 options; 1 asks for 2-D coding.
  struct Codec2 { const char* name; int compression; std::uint32_t t4; };
  const Codec2 codecs[] = {{"MH", COMPRESSION_CCITTRLE, 0}, {"G3 1-D", COMPRESSION_CCITTFAX3, 0},
                           {"G3 2-D", COMPRESSION_CCITTFAX3, 1}, {"G4", COMPRESSION_CCITTFAX4, 0},
                           {"PackBits", COMPRESSION_PACKBITS, 0}, {"LZW", COMPRESSION_LZW, 0}};
  const Layout layouts[] = {kLayouts[0], kLayouts[1]};
  std::uint32_t seed = 7;
  for (const Codec2& c : codecs)
    for (const Layout& l : layouts)
      for (int fill : {1, 2}) {
        SCOPED_TRACE(std::string(c.name) + " " + l.name + " fill " + std::to_string(fill));
        Image im = MakeImage(l, seed++);
        // Runs rather than noise, as scanned pages have.
        for (std::size_t i = 0; i < im.rows.size(); ++i) im.rows[i] = (i / 3) % 2 == 0 ? 0x0F : 0xFC;
        const std::string path = TempName("coded");
        // Written here directly rather than through Write, with one strip and the chosen fill
        // order.
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
        TIFFSetField(t, TIFFTAG_FILLORDER, fill);
        if (c.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.t4);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH);
        for (int y = 0; y < kH; ++y) ASSERT_GE(TIFFWriteScanline(t, im.rows.data() + y * im.rowBytes, y, 0), 0);
        TIFFClose(t);
        std::vector<std::uint32_t> rgba;
        // libtiff's RGBA image is the reference, and every pixel must match it exactly.
        ASSERT_TRUE(LibtiffRGBA(path, rgba));
        auto d = OurRead(path);
        ASSERT_FALSE(d->aborting);
        // Every coded bilevel page must come out as a 1-bit bitmap.
        ASSERT_EQ(d->bmp.PixelFormat(), ie1g);
        int bad = 0;
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x)
            if (MaxDiff(d->bmp.Pixels(x, y), rgba[static_cast<std::size_t>(y * kW + x)]) != 0) ++bad;
        EXPECT_EQ(bad, 0);
        std::filesystem::remove(path);
      }
}
