// Counting the pages of a 1,000-page TIFF: our chain walk (through the dispatcher's
// 8 KiB read-ahead stream over a file) against libtiff's TIFFNumberOfDirectories.
// Also times building the file by 999 insertions. Prints medians of several runs.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "io/params.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffinsert.h"
#include "tiff/tiffwrite.h"

using namespace quire;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector is taken by value, so sorting leaves the caller's data alone. With an even count this
// returns the upper middle value (index 2 of 4). The callers always pass at least one value,
// because runs is at least 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The width cycles through 64..70 (index % 7) and the third channel holds the index, so pages
// differ. The stream is rewound to 0 before every call, and insert selects WriteTIFFPage's
// insertion mode.
int WritePage(TStream& s, bool insert, int index) {
  TIEBitmap b(64 + index % 7, 48, ie24RGB);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x * 3), std::uint8_t(y * 5), std::uint8_t(index)});
  TIOParamsVals p;
  p.SetDpi(300);
  p.TIFF_Compression = ioTIFF_LZW;
  p.TIFF_ImageIndex = index;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Copyright = "bench";
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  s.SetPosition(0);
  return WriteTIFFPage(s, insert, &b, prog, p);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = 1000;
  // atoi gives 0 for a non-number, which is raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string path = (std::filesystem::temp_directory_path() / "qp_tiffcount_bench.tif").string();

  // The build time includes opening the file and the destructor's close, because the scope ends
  // before the clock is read.
  const auto t0 = Clock::now();
  {
    TIEWideFileStream f(path, fmCreate);
    WritePage(f, false, 0);
    for (int i = 1; i < pages; ++i) WritePage(f, true, i);
  }
  const double buildMs = Ms(Clock::now() - t0);

  std::vector<double> ours, theirs;
  int ourCount = 0, theirCount = 0;
  for (int r = 0; r < runs; ++r) {
    auto a = Clock::now();
    {
      // Each side's time includes opening and closing the file, so the two figures cover the same
      // work.
      TIEWideFileStream f(path, fmOpenRead | fmShareDenyWrite);
      TIEBufferedReadStream s(&f, 8192);
      ourCount = CountTIFFPages(s);
    }
    ours.push_back(Ms(Clock::now() - a));
    a = Clock::now();
    {
      TIFF* tif = TIFFOpen(path.c_str(), "r");
      // A failed open counts as -1, which makes the exit status 1.
      theirCount = tif ? TIFFNumberOfDirectories(tif) : -1;
      if (tif) TIFFClose(tif);
    }
    theirs.push_back(Ms(Clock::now() - a));
  }
  // A ratio below 1 means our count was faster.
  const double o = Median(ours), t = Median(theirs);
  std::printf("build %d pages by insertion: %.1f ms (%.3f ms per page)\n", pages, buildMs, buildMs / pages);
  std::printf("count %d pages: quirepage %.3f ms (%d), libtiff %.3f ms (%d), ratio %.2f (median of %d)\n", pages,
              o, ourCount, t, theirCount, o / t, runs);
  std::filesystem::remove(path);
  // The exit status is 0 only when both counts equal the 1000 pages written.
  return ourCount == pages && theirCount == pages ? 0 : 1;
}
