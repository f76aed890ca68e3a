// Shared helpers of the JPEG-in-TIFF and EXIF block tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/strip/ccitt_tables.h"
#include "codecs/strip/lzw.h"
#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "raster/convert.h"
#include "tests/support/files.h"
#include "tests/support/progress.h"
#include "tests/support/scratch.h"
#include "tests/tiff/tiffwrite_oracle.h"

namespace quire::tjtest {

using Progress = qptest::TTestProgress;

inline std::string Temp(const std::string& stem, const std::string& ext = ".tif") {
  // Every path is prefixed with "tiffjpeg_" and gets ".tif" unless another extension is given.
  return qptest::TempPath("tiffjpeg_" + stem, ext);
}

using qptest::CorpusPath;

// A smooth colour picture (JPEG keeps it close); gray: equal channels.
inline TIEBitmap Picture(int w, int h, bool gray = false) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = b.GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      // std::max(1, w - 1) keeps a 1-pixel-wide picture from dividing by zero; red runs from 40 to
      // 210 across and green from 30 to 210 down.
      const int r = 40 + 170 * x / std::max(1, w - 1);
      const int g = 30 + 180 * y / std::max(1, h - 1);
      const int bl = 128 + static_cast<int>(60 * std::sin((x + y) / 23.0));
      // Bytes are stored blue, green, red; a gray picture puts green into all three.
      row[3 * x + 0] = static_cast<std::uint8_t>(gray ? g : bl);
      row[3 * x + 1] = static_cast<std::uint8_t>(g);
      row[3 * x + 2] = static_cast<std::uint8_t>(gray ? g : r);
    }
  }
  return b;
}

inline double MeanDiff(const TIEBitmap& a, const TIEBitmap& b) {
  // Mismatched or empty bitmaps give 1e9, so any threshold check fails.
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Width() == 0) return 1e9;
  double sum = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const std::uint8_t* p = a.GetScanLine(y);
    const std::uint8_t* q = b.GetScanLine(y);
    for (int i = 0; i < 3 * a.Width(); ++i) sum += std::abs(int(p[i]) - int(q[i]));
  }
  // Mean absolute difference per channel byte over 3 * width * height samples.
  return sum / (3.0 * a.Width() * a.Height());
}

// Against libtiff's RGBA pixels (0xAABBGGRR, row 0 at the top).
inline double MeanDiffRGBA(const TIEBitmap& a, const std::vector<std::uint32_t>& px) {
  // A wrong pixel count or an empty buffer gives 1e9, as in MeanDiff.
  if (px.size() != static_cast<std::size_t>(a.Width()) * a.Height() || px.empty()) return 1e9;
  double sum = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const std::uint8_t* p = a.GetScanLine(y);
    for (int x = 0; x < a.Width(); ++x) {
      const std::uint32_t v = px[static_cast<std::size_t>(y) * a.Width() + x];
      // Stored byte 2 (red) is compared with the low byte, byte 1 with bits 8 to 15, and byte 0
      // with bits 16 to 23.
      sum += std::abs(int(p[3 * x + 2]) - int(v & 0xFF)) + std::abs(int(p[3 * x + 1]) - int((v >> 8) & 0xFF)) +
             std::abs(int(p[3 * x]) - int((v >> 16) & 0xFF));
    }
  }
  return sum / (3.0 * a.Width() * a.Height());
}

}  // namespace quire::tjtest
