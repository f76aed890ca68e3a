// Layouts beyond 8 and 16 bits, written by libtiff: odd integer depths, signed and
// floating-point samples (with the floating-point predictor), planar tiles and
// big-endian BigTIFF. Each must read to the samples it was written with, scaled
// to 16 bits (gray and RGB in their native 16-bit formats).
#include <tiffio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tiff/tiffread.h"

using namespace quire;

namespace {

constexpr std::uint32_t kW = 37, kH = 19, kTile = 16;

struct Fixture {
  const char* name;
  const char* mode;  // TIFFOpen's: "w", "wb" big-endian, "w8" BigTIFF, "w8b" both
  std::uint16_t photometric, spp, bps, sampleFormat, planar, compression, predictor;
  bool tiled;
  double smin = 0, smax = 0;  // SMin/SMaxSampleValue when smax > smin
};

const Fixture kFixtures[] = {
    {"gray12-strips", "w", 1, 1, 12, 1, 1, 1, 1, false},
    {"gray10-bigtiff-be-tiles", "w8b", 1, 1, 10, 1, 1, 8, 1, true},
    {"gray24-be", "wb", 1, 1, 24, 1, 1, 1, 1, false},
    {"gray32-predictor", "w", 1, 1, 32, 1, 1, 8, 2, false},
    {"gray16-signed", "w", 1, 1, 16, 2, 1, 1, 1, false},
    {"gray64-predictor", "w", 1, 1, 64, 1, 1, 8, 2, false},
    {"gray8-signed-be-predictor", "wb", 1, 1, 8, 2, 1, 8, 2, false},
    {"rgb16-planar-tiles-be", "wb", 2, 3, 16, 1, 2, 8, 2, true},
    {"rgb10-planar-tiles", "w", 2, 3, 10, 1, 2, 1, 1, true},
    {"rgb4-strips", "w", 2, 3, 4, 1, 1, 1, 1, false},
    {"rgb8-bigtiff-be-tiles", "w8b", 2, 3, 8, 1, 1, 8, 2, true},
    {"gray-float16-predictor", "w", 1, 1, 16, 3, 1, 8, 3, false},
    {"gray-float24-predictor", "w", 1, 1, 24, 3, 1, 8, 3, false},
    // libtiff 4.5 writes big-endian pages with the floating-point predictor byte
    // swapped (and reads them back so), hence little-endian here.
    {"rgb-float32-planar-tiles-predictor", "w", 2, 3, 32, 3, 2, 8, 3, true},
    {"gray-float32-be", "wb", 1, 1, 32, 3, 1, 8, 1, false},
    {"gray-float64-range", "w", 1, 1, 64, 3, 1, 1, 1, false, -10, 990},
};

bool IsFloat(const Fixture& f) { return f.sampleFormat == 3; }

// The sample as written: an integer of bps bits, or a float in [smin, smax].
std::uint64_t IntSample(const Fixture& f, std::uint32_t x, std::uint32_t y, int c) {
  const std::uint32_t h = (x * 131u + y * 71u + static_cast<std::uint32_t>(c) * 37u + 5u) * 2654435761u;
  if (f.bps == 64) return (static_cast<std::uint64_t>(h) << 32) | (h ^ 0x5A5A5A5Au);
  return f.bps == 32 ? h : h >> (32 - f.bps);
}

double FloatSample(const Fixture& f, std::uint32_t x, std::uint32_t y, int c) {
  const double t = ((x * 7 + y * 13 + static_cast<std::uint32_t>(c) * 3) % 101) / 100.0;
  return f.smax > f.smin ? f.smin + t * (f.smax - f.smin) : t;
}

// What the reader must make of it: the value offset to unsigned (signed samples)
// or mapped from the float range, on a 16-bit scale.
double ExpectedWord(const Fixture& f, std::uint32_t x, std::uint32_t y, int c) {
  if (IsFloat(f)) {
    const double lo = f.smax > f.smin ? f.smin : 0, hi = f.smax > f.smin ? f.smax : 1;
    return (FloatSample(f, x, y, c) - lo) / (hi - lo) * 65535;
  }
  std::uint64_t v = IntSample(f, x, y, c);
  if (f.sampleFormat == 2) v ^= 1ull << (f.bps - 1);
  const double max = std::ldexp(1.0, f.bps) - 1;
  return static_cast<double>(v) * 65535 / max;
}

// 24-bit float: sign, 7-bit exponent (bias 63), 16-bit mantissa.
std::uint32_t Float24(double v) {
  if (v == 0) return 0;
  int e = 0;
  const double m = std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
  const auto mant = static_cast<std::uint32_t>(std::lround((m * 2 - 1) * 65536)) & 0xFFFF;
  return (static_cast<std::uint32_t>(e - 1 + 63) << 16) | mant;
}

std::uint16_t Half(double v) {
  if (v == 0) return 0;
  int e = 0;
  const double m = std::frexp(v, &e);
  const auto mant = static_cast<std::uint32_t>(std::lround((m * 2 - 1) * 1024)) & 0x3FF;
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(e - 1 + 15) << 10) | mant);
}

// Appends sample value v of b bits, packed high bit first (bit-packed depths) or
// as a host-order word (whole bytes: libtiff swaps them for big-endian files).
void PutSample(std::vector<std::uint8_t>& buf, std::int64_t& bit, std::uint64_t v, int b) {
  if (b % 8 == 0) {
    for (int k = 0; k < b / 8; ++k) buf[static_cast<std::size_t>(bit / 8 + k)] = static_cast<std::uint8_t>(v >> (8 * k));
    bit += b;
    return;
  }
  for (int k = b - 1; k >= 0; --k, ++bit)
    if ((v >> k) & 1) buf[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
}

std::uint64_t Encoded(const Fixture& f, std::uint32_t x, std::uint32_t y, int c) {
  if (!IsFloat(f)) return IntSample(f, x, y, c);
  const double v = FloatSample(f, x, y, c);
  switch (f.bps) {
    case 16: return Half(v);
    case 24: return Float24(v);
    case 32: {
      const float g = static_cast<float>(v);
      std::uint32_t u;
      std::memcpy(&u, &g, 4);
      return u;
    }
    default: {
      std::uint64_t u;
      std::memcpy(&u, &v, 8);
      return u;
    }
  }
}

// One block (strip or tile) of one plane: w x h pixels at (x0, y0), rows padded to
// a byte.
std::vector<std::uint8_t> Block(const Fixture& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                                int plane) {
  const int samples = f.planar == 2 ? 1 : f.spp;
  const std::int64_t rowBytes = (static_cast<std::int64_t>(w) * samples * f.bps + 7) / 8;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(rowBytes * h), 0);
  for (std::uint32_t r = 0; r < h; ++r) {
    std::int64_t bit = r * rowBytes * 8;
    for (std::uint32_t x = 0; x < w; ++x)
      for (int s = 0; s < samples; ++s) {
        const int c = f.planar == 2 ? plane : s;
        const bool inside = x0 + x < kW && y0 + r < kH;
        PutSample(buf, bit, inside ? Encoded(f, x0 + x, y0 + r, c) : 0, f.bps);
      }
  }
  return buf;
}

bool WriteFixture(const Fixture& f, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), f.mode);
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, f.sampleFormat);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, f.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, f.compression);
  if (f.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, f.predictor);
  if (f.smax > f.smin) {
    TIFFSetField(t, TIFFTAG_SMINSAMPLEVALUE, f.smin);
    TIFFSetField(t, TIFFTAG_SMAXSAMPLEVALUE, f.smax);
  }
  const int planes = f.planar == 2 ? f.spp : 1;
  bool ok = true;
  if (f.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < kH; y += kTile)
        for (std::uint32_t x = 0; x < kW; x += kTile) {
          std::vector<std::uint8_t> b = Block(f, x, y, kTile, kTile, p);
          ok = ok && TIFFWriteEncodedTile(t, TIFFComputeTile(t, x, y, 0, static_cast<std::uint16_t>(p)), b.data(),
                                          static_cast<tmsize_t>(b.size())) >= 0;
        }
  } else {
    const std::uint32_t rps = 7;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < kH; y += rps) {
        std::vector<std::uint8_t> b = Block(f, 0, y, kW, std::min(rps, kH - y), p);
        ok = ok && TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y, static_cast<std::uint16_t>(p)), b.data(),
                                         static_cast<tmsize_t>(b.size())) >= 0;
      }
  }
  ok = ok && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

struct Ours {
  TIEBitmap bmp;
  TIOParamsVals params{nullptr};
  bool aborting = false;
  TIEError error;
};

std::unique_ptr<Ours> ReadNative(const std::string& path) {
  auto o = std::make_unique<Ours>();
  o->bmp.SetLocation(ieMemory);
  o->params.IsNativePixelFormat = true;
  TIEWideFileStream file(path, fmOpenRead);
  TProgressRec progress;
  progress.Aborting = &o->aborting;
  progress.Error = &o->error;
  int pages = 0;
  std::unique_ptr<TIEBitmap> alpha;
  ReadTIFFPage(&o->bmp, file, pages, &alpha, false, progress, &o->params);
  return o;
}

}  // namespace

TEST(TIFFReadDepths, LibtiffFixturesReadToTheirSamples) {
  TIFFSetWarningHandler(nullptr);
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::string path = qptest::TempPath(f.name);
    ASSERT_TRUE(WriteFixture(f, path));
    auto o = ReadNative(path);
    ASSERT_FALSE(o->aborting) << o->error.Message();
    ASSERT_EQ(o->bmp.Width(), static_cast<int>(kW));
    ASSERT_EQ(o->bmp.Height(), static_cast<int>(kH));
    const bool rgb8 = f.spp == 3 && f.bps == 8 && f.sampleFormat == 1;  // no deeper form to keep
    ASSERT_EQ(o->bmp.PixelFormat(), f.spp == 1 ? ie16g : rgb8 ? ie24RGB : ie48RGB);
    // Half and 24-bit floats keep 11 and 17 significant bits.
    const double tolerance = IsFloat(f) && f.bps <= 24 ? 40 : 1;
    double worst = 0;
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) {
        const int xi = static_cast<int>(x), yi = static_cast<int>(y);
        std::uint16_t got[3] = {0, 0, 0};
        if (f.spp == 1) {
          got[0] = o->bmp.Pixels_ie16g(xi, yi);
        } else if (rgb8) {
          const TRGB c = o->bmp.Pixels(xi, yi);
          got[0] = static_cast<std::uint16_t>(c.r * 257), got[1] = static_cast<std::uint16_t>(c.g * 257),
          got[2] = static_cast<std::uint16_t>(c.b * 257);
        } else {
          const TRGB48 c = o->bmp.Pixels_ie48RGB(xi, yi);
          got[0] = c.r, got[1] = c.g, got[2] = c.b;
        }
        for (int c = 0; c < f.spp; ++c) worst = std::max(worst, std::abs(got[c] - ExpectedWord(f, x, y, c)));
      }
    EXPECT_LE(worst, tolerance);
    std::remove(path.c_str());
  }
}

TEST(TIFFReadDepths, SixteenBitPalettesAndLayoutsLeftOutNameTheirReason) {
  // A 10-bit palette: 1024 entries.
  const std::string path = qptest::TempPath("palette10");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 40u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 10);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  std::vector<std::uint16_t> r(1024), g(1024), b(1024);
  for (int i = 0; i < 1024; ++i) {
    r[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i * 64);
    g[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(65535 - i * 64);
    b[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((i * 37 % 1024) * 64);
  }
  TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  std::vector<std::uint8_t> row(50, 0);
  std::int64_t bit = 0;
  for (int x = 0; x < 40; ++x) PutSample(row, bit, static_cast<std::uint64_t>(x * 25), 10);
  ASSERT_GE(TIFFWriteEncodedStrip(t, 0, row.data(), static_cast<tmsize_t>(row.size())), 0);
  TIFFWriteDirectory(t);
  TIFFClose(t);
  auto o = ReadNative(path);
  ASSERT_FALSE(o->aborting) << o->error.Message();
  for (int x = 0; x < 40; ++x) {
    const auto i = static_cast<std::size_t>(x * 25);
    EXPECT_EQ(o->bmp.Pixels(x, 0), (TRGB{static_cast<std::uint8_t>(b[i] >> 8), static_cast<std::uint8_t>(g[i] >> 8),
                                         static_cast<std::uint8_t>(r[i] >> 8)}))
        << x;
  }
  std::remove(path.c_str());

  // Layouts that stay refused say which part is not read.
  struct Refusal { Fixture f; const char* reason; };
  const Refusal refusals[] = {
      {{"float8", "w", 1, 1, 8, 3, 1, 1, 1, false}, "unsupported floating-point bits per sample: 8"},
      {{"predictor2-12bit", "w", 1, 1, 12, 1, 1, 8, 2, false}, "horizontal predictor with 12-bit samples"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.f.name);
    const std::string p = qptest::TempPath(c.f.name);
    // libtiff refuses to write some of these; a hand-made header is not needed
    // when it writes them, and the case is skipped when it does not.
    if (!WriteFixture(c.f, p)) continue;
    auto refused = ReadNative(p);
    EXPECT_TRUE(refused->aborting);
    EXPECT_NE(refused->error.Message().find(c.reason), std::string::npos) << refused->error.Message();
    std::remove(p.c_str());
  }
}
