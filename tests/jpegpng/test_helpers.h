// Shared helpers of the JPEG and PNG codec tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"

namespace quire::testing_jpegpng {

// A progress record over its own flag.
struct Progress {
  bool aborting = false;
  TProgressRec rec;
  Progress() { rec.Aborting = &aborting; }
};

// A unique scratch file name (tests run in parallel).
inline std::string TempName(const std::string& stem, const std::string& ext) {
  static std::atomic<int> counter{0};
  return std::string(QP_TEST_TMP) + "/jpegpng_" + stem + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++) + ext;
}

inline std::string Corpus(const std::string& rel) { return std::string(QP_CORPUS_DIR) + "/" + rel; }

inline void SaveBytes(const std::string& path, const std::vector<std::uint8_t>& data) {
  TIEWideFileStream f(path, fmCreate);
  f.Write(data.data(), static_cast<std::int64_t>(data.size()));
}

inline std::vector<std::uint8_t> LoadBytes(const std::string& path) {
  TIEWideFileStream f(path, fmOpenRead);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(f.Size()));
  f.Read(data.data(), static_cast<std::int64_t>(data.size()));
  return data;
}

// A deterministic colourful ie24RGB picture.
inline void FillPattern(TIEBitmap& b, int w, int h, int seed = 0) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixels_ie24RGB(x, y,
                          CreateRGB(static_cast<std::uint8_t>(x * 7 + seed), static_cast<std::uint8_t>(y * 5 + x),
                                    static_cast<std::uint8_t>((x ^ y) * 3 + seed * 11)));
}

}  // namespace quire::testing_jpegpng
