// CCITT Group 4 and Group 3 two-dimensional coding of a 2480 x 3508 text-like bilevel
// page (A4 at 300 dpi), ours against libtiff in one run. Both sides code from and to
// memory (libtiff through a memory client); both decoders read the strips we coded.
// Prints the median of several runs.
//
//   ccitt_bench [runs]

#include <tiffio.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/strip/ccitt_decode.h"
#include "codecs/strip/ccitt_encode.h"
#include "bench/libtiff_memfile.h"
#include "io/stream.h"
#include "tests/codecs/strip/ccitt_test_util.h"

using namespace quire;
using namespace quire::ccitt_test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each row packs into kRowBytes = (2480 + 7) / 8 = 310 bytes with no spare bits, since 2480 is a
// multiple of 8.
constexpr std::int32_t kWidth = 2480;
constexpr std::int32_t kHeight = 3508;
constexpr std::int32_t kRowsPerStrip = 1754;  // about 512 KiB of pixels a strip
constexpr std::size_t kRowBytes = (kWidth + 7) / 8;

// Gives the rows in strip s, capped at kRowsPerStrip, so the last strip gets what remains. Here
// both strips get 1754 rows; with a height of 2754 the second would get 1000.
std::int32_t RowsIn(std::size_t strip) {
  return std::min<std::int32_t>(kRowsPerStrip, kHeight - static_cast<std::int32_t>(strip) * kRowsPerStrip);
}
// Rounds up so a partial last strip is counted: (3508 + 1753) / 1754 = 2.
std::size_t StripCount() { return (kHeight + kRowsPerStrip - 1) / kRowsPerStrip; }

// --- ours -------------------------------------------------------------------

std::vector<Bytes> OurEncode(const TPage& page, bool g4) {
  std::vector<Bytes> strips;
  // One encoder state is kept across all strips of the page. The aborting flag is passed to every
  // call and is never set here.
  TCCITTEncodeState st;
  bool aborting = false;
  for (std::size_t s = 0; s < StripCount(); ++s) {
    TMemoryStream out;
    const std::int32_t y0 = static_cast<std::int32_t>(s) * kRowsPerStrip;
    for (std::int32_t y = y0; y < y0 + RowsIn(s); ++y) {
      if (g4) {
        CCITTEncodeG4Row(page.Row(y), kWidth, out, 1, &aborting, st);
      } else {
        CCITTEncodeG3Row2D(page.Row(y), kWidth, out, 1, &aborting, st);
      }
    }
    // After a strip's rows, one more call with a null row is made before the strip's bytes are
    // collected.
    if (g4) {
      CCITTEncodeG4Row(nullptr, kWidth, out, 1, &aborting, st);
    } else {
      CCITTEncodeG3Row2D(nullptr, kWidth, out, 1, &aborting, st);
    }
    strips.push_back(std::move(out.Data()));
  }
  return strips;
}

// Rows of kRowBytes, 1 = white.
void OurDecode(const std::vector<Bytes>& strips, bool g4, Bytes& page) {
  TCCITTDecodeState st;
  for (std::size_t s = 0; s < strips.size(); ++s) {
    // One decode state object serves the whole page but is restarted at every strip.
    st.StartStrip(kWidth);
    const Bytes& d = strips[s];
    const auto n = static_cast<std::int64_t>(d.size());
    for (std::int32_t r = 0; r < RowsIn(s); ++r) {
      // Row r of strip s lands at page row s * 1754 + r; strip 1 row 0 starts at byte 1754 * 310 =
      // 543740. page must hold kHeight * kRowBytes bytes.
      std::uint8_t* row = page.data() + (s * kRowsPerStrip + static_cast<std::size_t>(r)) * kRowBytes;
      if (g4) {
        // Each call gets the whole strip buffer d and its length n; the state tracks the position.
        CCITTDecodeG4Row(st, row, d.data(), n, kWidth, 1);
      } else {
        CCITTDecodeG3Row2D(st, row, d.data(), n, kWidth, 1);
      }
    }
  }
}

// --- libtiff over memory ------------------------------------------------------

using quire::bench::MemFile;
using quire::bench::MemOpen;

// packed: rows of kRowBytes, 1 = black.
void LibtiffEncode(const Bytes& packed, bool g4, MemFile& file) {
  file.data.clear();
  // "w" creates the file and "l" asks libtiff for little-endian byte order.
  TIFF* t = MemOpen(file, "wl");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(kWidth));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(kHeight));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  // MinIsWhite makes a set bit black, which matches the polarity of packed.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, g4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
  // Without this option Group 3 would code one-dimensionally; both sides code 2-D here.
  if (!g4) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(kRowsPerStrip));
  for (std::size_t s = 0; s < StripCount(); ++s) {
    const std::size_t off = s * kRowsPerStrip * kRowBytes;
    // Each call gets exactly strip s's rows: RowsIn(s) * 310 bytes, starting s * 1754 * 310 bytes
    // in.
    const auto n = static_cast<tmsize_t>(static_cast<std::size_t>(RowsIn(s)) * kRowBytes);
    // libtiff takes a non-const buffer, hence the cast. A negative result ends the benchmark.
    if (TIFFWriteEncodedStrip(t, static_cast<tstrip_t>(s), const_cast<std::uint8_t*>(packed.data() + off), n) < 0)
      std::abort();
  }
  TIFFClose(t);
}

// A TIFF holding our strips as they are, so both decoders read the same bytes.
void WrapRawStrips(const std::vector<Bytes>& strips, bool g4, MemFile& file) {
  file.data.clear();
  TIFF* t = MemOpen(file, "wl");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(kWidth));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(kHeight));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, g4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
  if (!g4) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(kRowsPerStrip));
  for (std::size_t s = 0; s < strips.size(); ++s) {
    // Raw strips are stored without recoding, so libtiff's decoder later reads exactly the bytes
    // our encoder made.
    if (TIFFWriteRawStrip(t, static_cast<tstrip_t>(s), const_cast<std::uint8_t*>(strips[s].data()),
                          static_cast<tmsize_t>(strips[s].size())) < 0)
      std::abort();
  }
  TIFFClose(t);
}

void LibtiffDecode(MemFile& file, Bytes& page) {
  // MemOpen rewinds the MemFile, so each timed run reads from the start.
  TIFF* t = MemOpen(file, "r");
  tmsize_t pos = 0;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    // A size of -1 lets libtiff decode the whole strip. Strips are appended one after another into
    // page, which must hold the full image.
    const tmsize_t n = TIFFReadEncodedStrip(t, s, page.data() + pos, -1);
    if (n < 0) std::abort();
    pos += n;
  }
  TIFFClose(t);
}

// --- timing -------------------------------------------------------------------

// CPU time of this thread: the machines here are shared, and wall time swings with load.
double Ms(const std::function<void()>& fn) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  fn();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  // Seconds and nanoseconds are differenced separately, and a negative nanosecond part is offset
  // by the seconds: 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

double Median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  // Takes the upper middle for even counts; with 9 runs it is the fifth smallest. main keeps runs
  // at least 1, so t is never empty.
  return t[t.size() / 2];
}

// Runs the two sides alternately, so load from other processes hits both alike.
std::pair<double, double> MedianPair(int runs, const std::function<void()>& ours,
                                     const std::function<void()>& theirs) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(Ms(ours));
    b.push_back(Ms(theirs));
  }
  return {Median(a), Median(b)};
}

std::size_t Total(const std::vector<Bytes>& strips) {
  std::size_t n = 0;
  for (const auto& s : strips) n += s.size();
  return n;
}

void Row(const char* what, double ours, double theirs) {
  // The ratio is ours over libtiff: below 1 means our side used less CPU time.
  std::printf("%-22s %10.2f %10.2f %8.2f\n", what, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  // Default is 9 runs. A zero, negative or non-numeric argument becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // A null handler silences libtiff warnings so they do not break up the table.
  TIFFSetWarningHandler(nullptr);
  const TPage page = MakeTextPage(kWidth, kHeight, 2024, 4);
  Bytes packed(kRowBytes * kHeight);  // libtiff's row layout, 1 = black
  for (std::int32_t y = 0; y < kHeight; ++y) std::memcpy(packed.data() + y * kRowBytes, page.Row(y), kRowBytes);
  Bytes whiteIsOne(packed.size());
  // Our decoder writes 1 = white, so its output is checked against the bitwise inverse of packed.
  for (std::size_t i = 0; i < packed.size(); ++i) whiteIsOne[i] = static_cast<std::uint8_t>(~packed[i]);
  // Masks the meaningful bits of a row's last byte. For 2480, 2480 % 8 == 0 gives 0xFF00 >> 8 =
  // 0xFF, so all bits count; a width of 2481 would give 0xFF00 >> 1 cut to 8 bits, 0x80, keeping
  // only the top bit.
  const std::uint8_t tailMask = static_cast<std::uint8_t>(0xFF00u >> (kWidth % 8 == 0 ? 8 : kWidth % 8));

  std::printf("page %dx%d bilevel text, %zu strips of %d rows, median of %d runs\n", kWidth, kHeight,
              StripCount(), kRowsPerStrip, runs);
  std::printf("%-22s %10s %10s %8s   (thread CPU time)\n", "", "ours ms", "libtiff ms", "ratio");
  for (bool g4 : {true, false}) {
    const std::string name = g4 ? "G4" : "G3 2-D";
    std::vector<Bytes> strips;
    MemFile file;
    const auto [encOurs, encLib] = MedianPair(
        runs, [&] { strips = OurEncode(page, g4); }, [&] { LibtiffEncode(packed, g4, file); });
    MemFile ourFile;  // both decoders read our strips
    // Wrapping happens once, outside the timing, so libtiff's decode time covers only reading.
    WrapRawStrips(strips, g4, ourFile);
    Bytes back(packed.size());
    Bytes backLib(packed.size());
    const auto [decOurs, decLib] = MedianPair(
        runs, [&] { OurDecode(strips, g4, back); }, [&] { LibtiffDecode(ourFile, backLib); });
    bool same = true;
    for (std::size_t i = 0; i < back.size(); ++i) {
      // The last byte of each row goes through tailMask, so bits past the width never count as a
      // difference.
      const std::uint8_t m = (i % kRowBytes == kRowBytes - 1) ? tailMask : 0xFF;
      if ((back[i] & m) != (whiteIsOne[i] & m)) same = false;
    }
    if (!same) std::printf("!! our decode differs\n");
    for (std::size_t i = 0; i < backLib.size(); ++i) {
      const std::uint8_t m = (i % kRowBytes == kRowBytes - 1) ? tailMask : 0xFF;
      // libtiff's output keeps 1 = black, so it is compared with packed directly.
      if ((backLib[i] & m) != (packed[i] & m)) same = false;
    }
    if (!same) std::printf("!! libtiff decode differs\n");
    Row((name + " encode").c_str(), encOurs, encLib);
    Row((name + " decode").c_str(), decOurs, decLib);
    // Our figure sums the strips alone; libtiff's is the whole file, header and directory
    // included.
    std::printf("%-22s %10zu %10zu bytes\n", (name + " size").c_str(), Total(strips), file.data.size());
  }
  return 0;
}
