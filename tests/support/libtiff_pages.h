// libtiff as an independent writer of input files: gray, bilevel or RGB pages whose
// samples a function gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qptest {

enum class TTiffKind { Gray, Bilevel, Rgb };

struct TTiffPages {
  TTiffKind kind = TTiffKind::Gray;
  std::uint32_t width = 16, height = 8;
  int pages = 1;
  std::uint16_t compression = 1;  // libtiff's COMPRESSION_* code
  std::uint32_t rowsPerStrip = 0;  // 0: one strip per page
  bool predictor = false;         // horizontal differencing
  std::uint32_t group3Options = 0;  // T4Options of a Group 3 page (1: two-dimensional)
  bool pageTags = false;          // NewSubfileType "page" and PageNumber p of n
  // Sample c of pixel (x, y) on page p; on bilevel pages nonzero is black.
  std::function<std::uint8_t(int page, std::uint32_t x, std::uint32_t y, int c)> sample;
};

// Writes the pages (creating the folder); mode is TIFFOpen's ("w", "w8" for BigTIFF,
// "wb" for big-endian). False when libtiff refused.
bool WriteTiffPages(const std::string& path, const TTiffPages& layout, const char* mode = "w");

// The number of directories libtiff finds; 0 when it cannot open the file.
int LibtiffPageCount(const std::string& path);

}  // namespace qptest
