// LZW (with horizontal differencing) and PackBits on a 2480 x 3508 RGB page,
// ours against libtiff in one run. Strips follow the writer's rule (about 512 KiB
// of rows each). Both sides code from and to memory: libtiff through a memory
// client, so no file I/O is timed. Prints the median thread CPU time of several runs.
//
//   strip_bench [runs]

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/strip/lzw.h"
#include "codecs/strip/packbits.h"
#include "codecs/strip/predictor.h"
#include "bench/libtiff_memfile.h"
#include "io/stream.h"

using namespace quire;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kWidth = 2480;
constexpr std::uint32_t kHeight = 3508;
constexpr std::int64_t kRowBytes = std::int64_t{kWidth} * 3;

// Smooth shading, a few hard-edged shapes and sensor-like noise.
Bytes MakePhoto() {
  Bytes b(static_cast<std::size_t>(kRowBytes * kHeight));
  std::uint32_t seed = 2463534242u;
  auto noise = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<int>(seed % 7) - 3;
  };
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool inBox = (x / 400 + y / 500) % 3 == 0;
      const double base = 110 + 60 * std::sin(x / 173.0) * std::cos(y / 229.0) + (inBox ? 50 : 0);
      const int c[3] = {static_cast<int>(base + 30 * std::sin(y / 97.0)),
                        static_cast<int>(base * 0.9 + 20 * std::cos(x / 61.0)),
                        static_cast<int>(base * 0.7 + 40)};
      for (int k = 0; k < 3; ++k) b[i++] = static_cast<std::uint8_t>(std::clamp(c[k] + noise(), 0, 255));
    }
  }
  return b;
}

std::uint32_t RowsPerStrip() {
  const std::int64_t strips = std::max<std::int64_t>(1, kHeight * kRowBytes / 524288);
  return static_cast<std::uint32_t>(kHeight / strips);
}

std::uint32_t RowsIn(std::uint32_t strip) {
  return std::min(RowsPerStrip(), kHeight - strip * RowsPerStrip());
}

std::uint32_t StripCount() { return (kHeight + RowsPerStrip() - 1) / RowsPerStrip(); }

// --- ours -------------------------------------------------------------------

std::vector<Bytes> OurEncode(const Bytes& page, bool lzw) {
  std::vector<Bytes> strips;
  Bytes row(static_cast<std::size_t>(kRowBytes));
  for (std::uint32_t s = 0; s < StripCount(); ++s) {
    TMemoryStream out;
    void* id = nullptr;
    bool aborting = false;
    for (std::uint32_t r = 0; r < RowsIn(s); ++r) {
      const std::uint8_t* src = page.data() + (std::int64_t{s} * RowsPerStrip() + r) * kRowBytes;
      if (lzw) {
        std::memcpy(row.data(), src, row.size());
        PredictorEncodeRow8(row.data(), kWidth, 3);
        TIFFLZWCompress(row.data(), static_cast<std::int32_t>(kRowBytes), &out, &id, &aborting);
      } else {
        PackBitsEncodeRow(src, kRowBytes, out, &aborting);
      }
    }
    if (lzw) TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
    strips.push_back(std::move(out.Data()));
  }
  return strips;
}

// As the TIFF reader does: each strip is read from the file stream into one
// buffer, then decoded row by row from there.
void OurDecode(TMemoryStream& file, const std::vector<std::int64_t>& offsets, bool lzw, Bytes& page) {
  Bytes st;
  for (std::uint32_t s = 0; s + 1 < offsets.size(); ++s) {
    st.resize(static_cast<std::size_t>(offsets[s + 1] - offsets[s]));
    file.SetPosition(offsets[s]);
    if (!file.ReadExact(st.data(), static_cast<std::int64_t>(st.size()))) std::abort();
    void* id = nullptr;
    const std::uint8_t* in = st.data();
    std::int64_t consumed = 0;
    for (std::uint32_t r = 0; r < RowsIn(s); ++r) {
      std::uint8_t* row = page.data() + (std::int64_t{s} * RowsPerStrip() + r) * kRowBytes;
      if (lzw) {
        const std::uint8_t* dec = TIFFLZWDecompress(st.data(), static_cast<std::int64_t>(st.size()),
                                                    static_cast<std::int32_t>(kRowBytes), &id, 1);
        if (dec == nullptr) std::abort();
        std::memcpy(row, dec, static_cast<std::size_t>(kRowBytes));
        PredictorDecodeRow8(row, kWidth, 3);
      } else {
        PackBitsDecodeRow(row, kRowBytes, in, consumed, static_cast<std::int64_t>(st.size()), 1);
      }
    }
    if (lzw) TIFFLZWDecompress(nullptr, 0, static_cast<std::int32_t>(kRowBytes), &id, 1);
  }
}

// --- libtiff over memory ------------------------------------------------------

using quire::bench::MemFile;
using quire::bench::MemOpen;

void LibtiffEncode(const Bytes& page, bool lzw, MemFile& file) {
  file.data.clear();
  TIFF* t = MemOpen(file, "wl");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, lzw ? COMPRESSION_LZW : COMPRESSION_PACKBITS);
  if (lzw) TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, RowsPerStrip());
  // libtiff differences in place, so each strip goes through a scratch copy
  // (ours copies row by row for the same reason).
  Bytes scratch(static_cast<std::size_t>(kRowBytes * RowsPerStrip()));
  for (std::uint32_t s = 0; s < StripCount(); ++s) {
    const auto n = static_cast<std::size_t>(RowsIn(s) * kRowBytes);
    std::memcpy(scratch.data(), page.data() + std::int64_t{s} * RowsPerStrip() * kRowBytes, n);
    if (TIFFWriteEncodedStrip(t, s, scratch.data(), static_cast<tmsize_t>(n)) < 0) std::abort();
  }
  TIFFClose(t);
}

void LibtiffDecode(MemFile& file, Bytes& page) {
  TIFF* t = MemOpen(file, "r");
  tmsize_t pos = 0;
  for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(t, s, page.data() + pos, -1);
    if (n < 0) std::abort();
    pos += n;
  }
  TIFFClose(t);
}

// --- timing -------------------------------------------------------------------

// Runs a and b alternately, so both see the same share of a noisy machine, and
// returns the median time of each.
std::pair<double, double> MedianMs(int runs, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> ta;
  std::vector<double> tb;
  // Thread CPU time: a busy shared machine takes the core away now and then,
  // which wall time would count against whichever side was running.
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  auto time = [&now](const std::function<void()>& fn) {
    const double t0 = now();
    fn();
    return now() - t0;
  };
  for (int i = 0; i < runs; ++i) {
    ta.push_back(time(a));
    tb.push_back(time(b));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

std::size_t Total(const std::vector<Bytes>& strips) {
  std::size_t n = 0;
  for (const auto& s : strips) n += s.size();
  return n;
}

void Row(const char* what, double ours, double theirs) {
  std::printf("%-30s %10.1f %10.1f %8.2f\n", what, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  TIFFSetWarningHandler(nullptr);
  const Bytes page = MakePhoto();
  Bytes back(page.size());
  std::printf("page %ux%u RGB, %u strips of %u rows, median thread CPU time of %d runs\n", kWidth, kHeight,
              StripCount(), RowsPerStrip(), runs);
  std::printf("%-30s %10s %10s %8s\n", "", "ours ms", "libtiff ms", "ratio");

  for (bool lzw : {true, false}) {
    const std::string name = lzw ? "LZW + predictor 2" : "PackBits";
    std::vector<Bytes> strips;
    MemFile file;
    const auto [encOurs, encLib] =
        MedianMs(runs, [&] { strips = OurEncode(page, lzw); }, [&] { LibtiffEncode(page, lzw, file); });
    // Our strips laid out one after another, as in a file.
    TMemoryStream ourFile;
    std::vector<std::int64_t> offsets{0};
    for (const auto& st : strips) {
      ourFile.Write(st.data(), static_cast<std::int64_t>(st.size()));
      offsets.push_back(ourFile.Position());
    }
    Bytes theirs(page.size());
    const auto [decOurs, decLib] = MedianMs(
        runs, [&] { OurDecode(ourFile, offsets, lzw, back); }, [&] { LibtiffDecode(file, theirs); });
    if (back != page) std::printf("!! our decode differs\n");
    if (theirs != page) std::printf("!! libtiff decode differs\n");
    Row((name + " encode").c_str(), encOurs, encLib);
    Row((name + " decode").c_str(), decOurs, decLib);
    std::printf("%-30s %10zu %10zu bytes (page %zu)\n", (name + " size").c_str(), Total(strips),
                file.data.size(), page.size());
  }
  return 0;
}
