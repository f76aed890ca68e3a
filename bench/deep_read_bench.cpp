// Reading deep pages: 16-bit RGB, 16-bit gray and 32-bit float gray pages of
// 2480 x 3508 (Deflate with the matching predictor, and uncompressed), read by
// ReadTIFFPage into the bitmap's native 16-bit formats, against libtiff doing what
// `tiffcp -c none` does with the same page (decode every strip, write it out
// uncompressed). Both sides work from memory. Prints median thread CPU times.
//
//   deep_read_bench [runs]

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include "bench/libtiff_memfile.h"
#include "io/stream.h"
#include "tiff/tiffread.h"

using namespace quire;
using quire::bench::MemFile;

namespace {

constexpr std::uint32_t kWidth = 2480;
constexpr std::uint32_t kHeight = 3508;
// With 32-row strips the page has 110 strips; the last holds 3508 - 109 * 32 = 20 rows.
constexpr std::uint32_t kRowsPerStrip = 32;

// Describes one page kind: samples per pixel, bits per sample, and the TIFF SampleFormat,
// Compression and Predictor values, where a predictor of 1 means none.
struct Case {
  const char* name;
  std::uint16_t spp, bps, sampleFormat, compression, predictor;
};

// A smooth page with some noise, as scanners and cameras give.
double Shade(std::uint32_t x, std::uint32_t y, int c, std::uint32_t& seed) {
  // An xorshift32 step (13, 17, 5). The seed carries across calls, so every sample gets new noise,
  // while each page build starts from the same seed in MakePage.
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  // The wave of amplitude 0.3 around 0.45 spans 0.15 to 0.75, and the noise moves it by at most
  // 0.005, so the clamp seldom acts. Adding c shifts the wave for each channel.
  const double base = 0.45 + 0.3 * std::sin(x / 173.0 + c) * std::cos(y / 229.0) + ((seed % 64) / 64.0 - 0.5) * 0.01;
  return std::clamp(base, 0.0, 1.0);
}

MemFile MakePage(const Case& c) {
  MemFile f;
  TIFF* t = quire::bench::MemOpen(f, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.sampleFormat);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  // The predictor tag is written only for the cases that use one.
  if (c.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  // For rgb16 a row is 2480 * 3 * 16 / 8 = 14880 bytes; for float32 gray it is 2480 * 4 = 9920
  // bytes.
  const std::size_t rowBytes = std::size_t{kWidth} * c.spp * c.bps / 8;
  std::vector<std::uint8_t> row(rowBytes);
  std::uint32_t seed = 2463534242u;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x)
      for (int k = 0; k < c.spp; ++k) {
        const double v = Shade(x, y, k, seed);
        // Byte offset of sample k of pixel x: for rgb16, x = 10 and k = 2 give (30 + 2) * 2 = 64.
        const std::size_t i = (std::size_t{x} * c.spp + k) * (c.bps / 8);
        if (c.sampleFormat == SAMPLEFORMAT_IEEEFP) {
          const float g = static_cast<float>(v);
          std::memcpy(&row[i], &g, 4);
        } else {
          // Truncates, so 1.0 maps to 65535. Samples go into row in host byte order, as
          // TIFFWriteScanline takes them.
          const auto w = static_cast<std::uint16_t>(v * 65535);
          std::memcpy(&row[i], &w, 2);
        }
      }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFWriteDirectory(t);
  TIFFClose(t);
  return f;
}

void OursRead(TMemoryStream& stream) {
  // The stream is reused across runs, so each read starts by rewinding it.
  stream.Seek(0, soBeginning);
  TIEBitmap bmp;
  bmp.SetLocation(ieMemory);
  TIOParamsVals params(nullptr);
  params.IsNativePixelFormat = true;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  int pages = 0;
  ReadTIFFPage(&bmp, stream, pages, nullptr, false, progress, &params);
  // A refused page or a wrong width stops the whole benchmark with status 1.
  if (aborting || bmp.Width() != static_cast<int>(kWidth)) {
    std::fprintf(stderr, "our reader refused the page\n");
    std::exit(1);
  }
}

// tiffcp -c none: every strip decoded and written out uncompressed.
void LibtiffCopy(MemFile& in) {
  TIFF* t = quire::bench::MemOpen(in, "r");
  MemFile out;
  TIFF* o = quire::bench::MemOpen(out, "w");
  // The defaulted getters cover files without these tags. If the photometric tag is absent,
  // TIFFGetField leaves it at 1.
  std::uint16_t spp = 1, bps = 8, fmt = 1, photometric = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fmt);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFSetField(o, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(o, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(o, TIFFTAG_SAMPLEFORMAT, fmt);
  TIFFSetField(o, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(o, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // TIFFStripSize is the decoded size of a full strip, so any strip fits in buf.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(TIFFStripSize(t)));
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    // n is the decoded byte count: 32 rows' worth for most strips and 20 rows' worth for the last.
    const tmsize_t n = TIFFReadEncodedStrip(t, s, buf.data(), static_cast<tmsize_t>(buf.size()));
    // The copy lands in a local MemFile that is dropped at return, so the write cost is timed but
    // its bytes are not kept.
    TIFFWriteEncodedStrip(o, s, buf.data(), n);
  }
  TIFFWriteDirectory(o);
  TIFFClose(o);
  TIFFClose(t);
}

std::pair<double, double> MedianMs(int runs, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> ta, tb;
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  for (int i = 0; i < runs; ++i) {
    double t0 = now();
    a();
    ta.push_back(now() - t0);
    t0 = now();
    b();
    tb.push_back(now() - t0);
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  // Takes the upper middle of each sorted list; main keeps runs at least 1, so neither list is
  // empty.
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  // Default is 5 runs. A zero, negative or non-numeric argument becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TIFFSetWarningHandler(nullptr);
  const Case cases[] = {
      {"rgb16 deflate+pred2", 3, 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
      {"rgb16 none", 3, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, PREDICTOR_NONE},
      {"gray16 deflate+pred2", 1, 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
      {"gray float32 deflate+pred3", 1, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_FLOATINGPOINT},
      {"gray float32 none", 1, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, PREDICTOR_NONE},
  };
  std::printf("%-30s %10s %10s %8s\n", "page (2480 x 3508)", "ours ms", "libtiff ms", "ratio");
  for (const Case& c : cases) {
    MemFile page = MakePage(c);
    // Each page is built once per case, outside the timing.
    TMemoryStream stream(page.data);
    const auto [ours, theirs] = MedianMs(runs, [&] { OursRead(stream); }, [&] { LibtiffCopy(page); });
    std::printf("%-30s %10.1f %10.1f %8.2f\n", c.name, ours, theirs, ours / theirs);
  }
  return 0;
}
