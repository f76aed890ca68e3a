// LZW and PackBits strips checked against libtiff in both directions: strips we
// code are written raw into a TIFF and decoded by libtiff, and strips libtiff
// codes are read raw and decoded by us.
#ifdef QP_HAVE_LIBTIFF

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "codecs/strip/lzw.h"
#include "codecs/strip/packbits.h"
#include "codecs/strip/predictor.h"
#include "tests/codecs/strip/strip_test_util.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

using striptest::Bytes;

// One test image and how it is coded; the aggregate order of fields is the order Layouts() fills
// them in.
struct Layout {
  std::string name;
  std::uint32_t width, height, samples, bits;
  std::uint16_t compression;  // COMPRESSION_LZW or COMPRESSION_PACKBITS
  std::uint16_t predictor;    // 1 or 2
  std::uint32_t rowsPerStrip;
  std::uint16_t fillOrder = 1;
  bool bigEndian = false;
  // MakePage picks the generator from this value: gradient, random bytes or a constant.
  enum Content : std::uint8_t { kPhoto, kNoise, kFlat } content = kPhoto;

  // 333 pixels of 3 eight-bit samples give 999 bytes; bits is 8 or 16 in every layout, so the
  // division is exact.
  std::int64_t RowBytes() const { return std::int64_t{width} * samples * bits / 8; }
  // Ceiling division: 50 rows at 16 per strip give 4 strips.
  std::uint32_t Strips() const { return (height + rowsPerStrip - 1) / rowsPerStrip; }
  std::uint32_t RowsIn(std::uint32_t strip) const {
    // The last strip holds the remainder: strip 3 of 50 rows at 16 per strip has min(16, 50 - 48)
    // = 2 rows.
    return std::min(rowsPerStrip, height - strip * rowsPerStrip);
  }
};

// The page twice: as the file stores it, and in host order for libtiff's API.
struct Page {
  Bytes file;
  Bytes host;
};

Page MakePage(const Layout& l) {
  const auto count = static_cast<std::size_t>(std::int64_t{l.width} * l.height * l.samples);
  const std::size_t bytes = count * (l.bits / 8);
  // The photo generator gets samples times bytes per sample as its sample count, so each generated
  // byte fills one file byte.
  Bytes base = l.content == Layout::kNoise ? striptest::RandomBytes(bytes, 17)
               : l.content == Layout::kFlat
                   ? Bytes(bytes, 0x5A)
                   : striptest::PhotoLike(l.width, l.height, static_cast<int>(l.samples * (l.bits / 8)));
  Page p{base, base};
  // Only big-endian 16-bit pages differ between the two copies: file has each byte pair swapped.
  if (l.bits == 16) {
    for (std::size_t i = 0; i + 1 < base.size(); i += 2) {
      // base holds little-endian values; the file keeps them in its byte order
      if (l.bigEndian) std::swap(p.file[i], p.file[i + 1]);
    }
  }
  return p;
}

std::string TempPath(const std::string& tag) {
  // The current test's name goes into the path, so the two oracle tests never share a file for the
  // same layout.
  return qptest::TempPath(std::string("strip_") + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + tag);
}

void SetFields(TIFF* t, const Layout& l) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(l.samples));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(l.bits));
  // Three or more samples are tagged RGB, fewer grayscale; four samples also declare one
  // associated alpha sample below.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
  // The predictor tag is written only when it is 2, so other layouts keep libtiff's default.
  if (l.predictor == 2) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
  TIFFSetField(t, TIFFTAG_FILLORDER, l.fillOrder);
  if (l.samples == 4) {
    const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
}

const char* Mode(const Layout& l, bool write) {
  if (!write) return "r";
  // "wb" and "wl" set the file's byte order, matching the byte order in which MakePage stores
  // 16-bit samples.
  return l.bigEndian ? "wb" : "wl";
}

// --- our side --------------------------------------------------------------

std::vector<Bytes> OurEncode(const Layout& l, const Bytes& file) {
  std::vector<Bytes> strips;
  const std::int64_t rb = l.RowBytes();
  Bytes row(static_cast<std::size_t>(rb));
  for (std::uint32_t s = 0; s < l.Strips(); ++s) {
    TMemoryStream out;
    // id carries the LZW coder's state across the rows of one strip and starts null for each new
    // strip.
    void* id = nullptr;
    bool aborting = false;
    for (std::uint32_t r = 0; r < l.RowsIn(s); ++r) {
      const std::int64_t y = std::int64_t{s} * l.rowsPerStrip + r;
      std::copy_n(file.begin() + y * rb, rb, row.begin());
      // The predictor works on the copied row, so file stays intact for later rows and strips.
      if (l.predictor == 2 && l.bits == 8) PredictorEncodeRow8(row.data(), l.width, static_cast<std::int32_t>(l.samples));
      if (l.predictor == 2 && l.bits == 16) {
        PredictorEncodeRow16(row.data(), l.width, static_cast<std::int32_t>(l.samples), l.bigEndian);
      }
      if (l.compression == COMPRESSION_LZW) {
        TIFFLZWCompress(row.data(), static_cast<std::int32_t>(rb), &out, &id, &aborting);
      } else {
        PackBitsEncodeRow(row.data(), rb, out, &aborting);
      }
    }
    // The closing call with no data ends the LZW strip before its bytes are taken; PackBits needs
    // no such step.
    if (l.compression == COMPRESSION_LZW) TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
    EXPECT_FALSE(aborting);
    strips.push_back(out.Data());
  }
  return strips;
}

// Decodes every strip row by row as the TIFF reader does. A row the LZW decoder
// refuses ends its strip (the rest of the page stays zero).
Bytes OurDecode(const Layout& l, const std::vector<Bytes>& strips, bool* failed = nullptr) {
  const std::int64_t rb = l.RowBytes();
  // Zero-filled, so rows after a refused LZW row or a missing strip stay zero.
  Bytes page(static_cast<std::size_t>(rb * l.height), 0);
  for (std::uint32_t s = 0; s < l.Strips() && s < strips.size(); ++s) {
    const Bytes& st = strips[s];
    // One spare byte keeps the allocation non-empty for an empty strip; the decoders are given
    // st.size() as the limit.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[st.size() + 1]);
    std::copy(st.begin(), st.end(), exact.get());
    const auto size = static_cast<std::int64_t>(st.size());
    void* id = nullptr;
    const std::uint8_t* in = exact.get();
    std::int64_t consumed = 0;
    for (std::uint32_t r = 0; r < l.RowsIn(s); ++r) {
      std::uint8_t* row = page.data() + (std::int64_t{s} * l.rowsPerStrip + r) * rb;
      if (l.compression == COMPRESSION_LZW) {
        // The LZW decoder gets the whole strip on every call and keeps its place through id.
        // PackBits keeps its place through in and consumed instead.
        const std::uint8_t* dec = TIFFLZWDecompress(exact.get(), size, static_cast<std::int32_t>(rb), &id, l.fillOrder);
        if (dec == nullptr) {
          if (failed != nullptr) *failed = true;
          break;
        }
        std::copy_n(dec, rb, row);
      } else {
        PackBitsDecodeRow(row, rb, in, consumed, size, l.fillOrder);
      }
      // Differencing is undone after each row is decompressed, on the row's bytes in file order.
      if (l.predictor == 2 && l.bits == 8) PredictorDecodeRow8(row, l.width, static_cast<std::int32_t>(l.samples));
      if (l.predictor == 2 && l.bits == 16) {
        PredictorDecodeRow16(row, l.width, static_cast<std::int32_t>(l.samples), l.bigEndian);
      }
    }
    // A call with null input ends the strip's LZW state before the next strip starts with a fresh
    // id.
    if (l.compression == COMPRESSION_LZW) TIFFLZWDecompress(nullptr, 0, static_cast<std::int32_t>(rb), &id, l.fillOrder);
  }
  return page;
}

// --- libtiff's side -----------------------------------------------------------

void WriteRaw(const std::string& path, const Layout& l, const std::vector<Bytes>& strips) {
  // Our strips go in unchanged under tags from SetFields, so libtiff must decode them as its own
  // coded data.
  TIFF* t = TIFFOpen(path.c_str(), Mode(l, true));
  ASSERT_NE(t, nullptr);
  SetFields(t, l);
  for (std::uint32_t s = 0; s < strips.size(); ++s) {
    // The raw write must report the full strip size as written.
    ASSERT_EQ(TIFFWriteRawStrip(t, s, const_cast<std::uint8_t*>(strips[s].data()),
                                static_cast<tmsize_t>(strips[s].size())),
              static_cast<tmsize_t>(strips[s].size()));
  }
  TIFFClose(t);
}

Bytes ReadDecoded(const std::string& path, const Layout& l) {
  TIFF* t = TIFFOpen(path.c_str(), Mode(l, false));
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return {};
  Bytes page(static_cast<std::size_t>(l.RowBytes() * l.height));
  tmsize_t pos = 0;
  for (std::uint32_t s = 0; s < l.Strips(); ++s) {
    // -1 lets libtiff decode the whole strip; decoded strips are laid out one after another in
    // page.
    const tmsize_t n = TIFFReadEncodedStrip(t, s, page.data() + pos, -1);
    EXPECT_EQ(n, static_cast<tmsize_t>(l.RowsIn(s) * l.RowBytes())) << "strip " << s;
    if (n > 0) pos += n;
  }
  TIFFClose(t);
  return page;
}

// Strip s covers rows from s times rowsPerStrip, so its data starts at that row's byte offset in
// host.
void WriteEncoded(const std::string& path, const Layout& l, Bytes host) {
  TIFF* t = TIFFOpen(path.c_str(), Mode(l, true));
  ASSERT_NE(t, nullptr);
  SetFields(t, l);
  const std::int64_t rb = l.RowBytes();
  for (std::uint32_t s = 0; s < l.Strips(); ++s) {
    const std::int64_t off = std::int64_t{s} * l.rowsPerStrip * rb;
    ASSERT_GE(TIFFWriteEncodedStrip(t, s, host.data() + off, static_cast<tmsize_t>(l.RowsIn(s) * rb)), 0);
  }
  TIFFClose(t);
}

std::vector<Bytes> ReadRaw(const std::string& path, const Layout& l) {
  TIFF* t = TIFFOpen(path.c_str(), Mode(l, false));
  EXPECT_NE(t, nullptr);
  std::vector<Bytes> strips;
  if (t == nullptr) return strips;
  for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    toff_t* counts = nullptr;
    // The byte count array is read for each strip and sizes the buffer, so the raw read returns
    // exactly the coded strip.
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    Bytes st(static_cast<std::size_t>(counts[s]));
    EXPECT_EQ(TIFFReadRawStrip(t, s, st.data(), static_cast<tmsize_t>(st.size())), static_cast<tmsize_t>(st.size()));
    strips.push_back(st);
  }
  TIFFClose(t);
  return strips;
}

// Fields run width, height, samples, bits, compression, predictor, rowsPerStrip, then fillOrder,
// bigEndian and content. Some strip heights do not divide the image height (50/16, 30/7, 33/10),
// so short last strips are covered.
std::vector<Layout> Layouts() {
  const auto lzw = static_cast<std::uint16_t>(COMPRESSION_LZW);
  const auto pb = static_cast<std::uint16_t>(COMPRESSION_PACKBITS);
  return {
      {"lzw_rgb8_pred2_strips", 333, 50, 3, 8, lzw, 2, 16},
      {"lzw_gray8", 200, 40, 1, 8, lzw, 1, 40},
      {"lzw_gray8_noise", 1000, 200, 1, 8, lzw, 1, 64, 1, false, Layout::kNoise},
      {"lzw_rgba8_pred2", 120, 30, 4, 8, lzw, 2, 7},
      {"lzw_rgb16_pred2_le", 150, 33, 3, 16, lzw, 2, 10},
      {"lzw_gray16_pred2_be", 211, 20, 1, 16, lzw, 2, 8, 1, true},
      {"lzw_rgb16_be", 90, 12, 3, 16, lzw, 1, 12, 1, true},
      {"lzw_flat_single_strip", 3000, 1000, 3, 8, lzw, 1, 1000, 1, false, Layout::kFlat},
      {"packbits_rgb8_strips", 333, 50, 3, 8, pb, 1, 16},
      {"packbits_gray8_noise", 700, 30, 1, 8, pb, 1, 30, 1, false, Layout::kNoise},
  };
}

TEST(StripOracle, LibtiffDecodesOurStrips) {
  for (const auto& l : Layouts()) {
    SCOPED_TRACE(l.name);
    const Page p = MakePage(l);
    const std::string path = TempPath(l.name);
    WriteRaw(path, l, OurEncode(l, p.file));
    // libtiff hands back samples in host order, hence the host copy; comparing with == keeps
    // failure output short for large pages.
    EXPECT_TRUE(ReadDecoded(path, l) == p.host);
    std::remove(path.c_str());
  }
}

TEST(StripOracle, WeDecodeLibtiffStrips) {
  std::vector<Layout> layouts = Layouts();
  // FillOrder 2: libtiff stores every coded byte bit-reversed.
  layouts.push_back({"lzw_rgb8_pred2_fill2", 101, 21, 3, 8, COMPRESSION_LZW, 2, 8, 2});
  // FillOrder 2 layouts are added only here, where libtiff produces the strips.
  layouts.push_back({"packbits_gray8_fill2", 257, 9, 1, 8, COMPRESSION_PACKBITS, 1, 4, 2});
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const Page p = MakePage(l);
    const std::string path = TempPath(l.name);
    WriteEncoded(path, l, p.host);
    const auto strips = ReadRaw(path, l);
    EXPECT_EQ(strips.size(), l.Strips());
    bool failed = false;
    // Our decoders leave 16-bit samples in file byte order, so the result is compared with file.
    EXPECT_TRUE(OurDecode(l, strips, &failed) == p.file);
    EXPECT_FALSE(failed);
    std::remove(path.c_str());
  }
}

// Damaged strips from libtiff: cut short or with bytes overwritten. Decoding
// stays inside each strip (the sanitizer checks the exact-size buffers), ends,
// and whatever rows come back before the damage match the page.
TEST(StripOracle, DamagedStripsFailCleanly) {
  // 64 rows at 32 per strip give exactly two strips, which the assertion below relies on.
  const Layout layouts[] = {
      {"lzw", 400, 64, 3, 8, COMPRESSION_LZW, 2, 32},
      {"packbits", 400, 64, 3, 8, COMPRESSION_PACKBITS, 1, 32},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const Page p = MakePage(l);
    const std::string path = TempPath(l.name);
    WriteEncoded(path, l, p.host);
    const auto strips = ReadRaw(path, l);
    std::remove(path.c_str());
    ASSERT_EQ(strips.size(), 2u);
    const std::int64_t rb = l.RowBytes();

    // Cut: the second strip is kept whole, so the damage stays in the first.
    for (double keep : {0.0, 0.1, 0.5, 0.9}) {
      auto cut = strips;
      // keep 0.0 leaves the first strip empty.
      cut[0].resize(static_cast<std::size_t>(static_cast<double>(cut[0].size()) * keep));
      bool failed = false;
      const Bytes page = OurDecode(l, cut, &failed);
      EXPECT_FALSE(failed);  // a short strip is not corrupt, only incomplete
      // Rows from 32 on come from the untouched second strip and must match exactly.
      EXPECT_TRUE(std::equal(page.begin() + 32 * rb, page.end(), p.file.begin() + 32 * rb));
      // The first rows that survived decode exactly.
      const auto whole = static_cast<std::int64_t>(keep * 32 * 0.5) * rb;
      // A loose bound on the rows that decode whole: keep 0.5 gives 0.5 × 32 × 0.5 = 8 rows of
      // 1200 bytes.
      EXPECT_TRUE(std::equal(page.begin(), page.begin() + whole, p.file.begin()));
    }
    // Overwritten bytes: any result is fine as long as decoding ends cleanly.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
      auto bad = strips;
      // Between 1 and 8 bytes of the first strip are overwritten, cycling with the trial. The
      // output is ignored and failure is not checked; the decode only has to finish.
      for (int k = 0; k < 1 + trial % 8; ++k) {
        bad[0][rng() % bad[0].size()] = static_cast<std::uint8_t>(rng());
      }
      OurDecode(l, bad);
    }
  }
}

}  // namespace
}  // namespace quire

#endif  // QP_HAVE_LIBTIFF
