/*
 * Writes multi-page TIFF files through libtiff, one directory per page, asking the caller's
 * function for every sample, and counts the directories libtiff finds in a file. Each page sets
 * its tags, writes its rows one scanline at a time, then closes its directory before the next page
 * starts.
 */
#include "tests/support/libtiff_pages.h"

#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace qptest {

bool WriteTiffPages(const std::string& path, const TTiffPages& s, const char* mode) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  TIFF* t = TIFFOpen(path.c_str(), mode);
  if (t == nullptr) return false;
  const int spp = s.kind == TTiffKind::Rgb ? 3 : 1;
  bool ok = true;
  for (int p = 0; p < s.pages && ok; ++p) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.kind == TTiffKind::Bilevel ? 1 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 s.kind == TTiffKind::Rgb       ? PHOTOMETRIC_RGB
                 : s.kind == TTiffKind::Bilevel ? PHOTOMETRIC_MINISWHITE
                                                : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // 0 makes the whole page a single strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip != 0 ? s.rowsPerStrip : s.height);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    if (s.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (s.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, s.group3Options);
    if (s.pageTags) {
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(t, TIFFTAG_PAGENUMBER, p, s.pages);
    }
    // The scanline size comes from libtiff and depends on the tags above, so the buffer is sized
    // only after they are set.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(t)));
    for (std::uint32_t y = 0; y < s.height && ok; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (std::uint32_t x = 0; x < s.width; ++x) {
        if (s.kind == TTiffKind::Bilevel) {
          // Bilevel rows are packed most significant bit first into a buffer zeroed for each row:
          // x = 10 sets 0x20 in byte 1.
          if (s.sample(p, x, y, 0) != 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        } else {
          for (int c = 0; c < spp; ++c) row[static_cast<std::size_t>(x) * spp + c] = s.sample(p, x, y, c);
        }
      }
      // The first failing scanline or directory stops both loops, and the file is still closed.
      ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
    ok = ok && TIFFWriteDirectory(t) == 1;
  }
  TIFFClose(t);
  return ok;
}

int LibtiffPageCount(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return 0;
  int n = 0;
  // TIFFOpen has already read the first directory, so it is counted before each further
  // TIFFReadDirectory.
  do ++n;
  while (TIFFReadDirectory(t));
  TIFFClose(t);
  return n;
}

}  // namespace qptest
