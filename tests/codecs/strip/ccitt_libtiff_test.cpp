// CCITT coders against libtiff: our strips decoded by libtiff, libtiff's strips decoded
// by us, and every CCITT page of the conformance corpus.
#ifdef QP_HAVE_LIBTIFF

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <string>

#include "tests/codecs/strip/ccitt_test_util.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

using namespace ccitt_test;
namespace fs = std::filesystem;

// Builds a scratch path from the running test's name plus `tag`, so different tests never share a
// file. Within one test the same path is reused for each scheme, width and fill, which works
// because each loop removes its file before the next write.
std::string TempPath(const std::string& tag) {
  return qptest::TempPath(std::string("ccitt_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + tag);
}

// libtiff's messages are counted, not printed.
std::atomic<int> gTiffErrors{0};
// Ignores the module and message and only bumps the counter. Each test resets `gTiffErrors` to 0
// just before the libtiff call whose errors it judges.
void CountError(const char*, const char*, va_list) { ++gTiffErrors; }

// A scoped guard that routes libtiff errors to `CountError` and drops warnings (null handler),
// then restores both previous handlers when the test's scope ends.
struct QuietTiff {
  TIFFErrorHandler oldErr, oldWarn;
  QuietTiff() : oldErr(TIFFSetErrorHandler(CountError)), oldWarn(TIFFSetWarningHandler(nullptr)) {}
  ~QuietTiff() {
    TIFFSetErrorHandler(oldErr);
    TIFFSetWarningHandler(oldWarn);
  }
};

// Pairs one of our schemes with the TIFF Compression value and the option bits written for it.
struct TFormat {
  TScheme Scheme;
  std::uint16_t Compression;
  std::uint32_t T4Options;  // libtiff's Group3Options when encoding
};

// Tags a 1-bit, one-sample MinIsWhite page. A `fill` of 2 selects LSB2MSB and any other value
// MSB2LSB. Group3Options is written only for CCITTFAX3 and Group4Options (0) only for CCITTFAX4,
// so CCITTRLE pages carry neither.
void SetPageTags(TIFF* t, std::int32_t w, std::int32_t h, std::int32_t rps, const TFormat& f, int fill) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, f.Compression);
  TIFFSetField(t, TIFFTAG_FILLORDER, fill == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rps));
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0);  // libtiff's G3 2-D coder then uses K = 4
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
  if (f.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, f.T4Options);
  if (f.Compression == COMPRESSION_CCITTFAX4) TIFFSetField(t, TIFFTAG_GROUP4OPTIONS, 0u);
}

// libtiff's decode of every strip, packed (w + 7) / 8 bytes a row, 0 = white; false when
// libtiff reports an error.
bool LibtiffDecode(const std::string& path, TPage& out) {
  // On open failure this returns false before `out` is touched.
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return false;
  std::uint32_t w = 0, h = 0, rps = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
  out = TPage(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h));
  // Rows are copied at the packed width. For example, width 13 gives 2 bytes a row and width 203
  // gives 26.
  const std::size_t rowBytes = (w + 7) / 8;
  // `TIFFStripSize` is the decoded size of a full strip, so this one buffer serves every strip,
  // including a shorter last one.
  std::vector<std::uint8_t> buf(TIFFStripSize(t));
  bool ok = true;
  // Stops at the first strip libtiff fails on. Rows from earlier strips stay in `out`.
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t) && ok; ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(t, s, buf.data(), static_cast<tmsize_t>(buf.size()));
    if (n < 0) ok = false;
    // The `s * rps + r < h` bound trims the last strip. For case {203, 90, 32}, strips 0 and 1
    // give 32 rows each and strip 2 gives rows 64..89, that is 26 rows.
    for (std::uint32_t r = 0; ok && r < rps && s * rps + r < h; ++r)
      std::copy_n(buf.data() + r * rowBytes, rowBytes, out.Row(static_cast<std::int32_t>(s * rps + r)));
  }
  TIFFClose(t);
  return ok;
}

struct OracleCase {
  std::int32_t Width, Height, RowsPerStrip;
};
// Covers single-strip pages (rows per strip equal to height) and pages whose last strip is short.
// For example, 120 rows at 50 split as 50, 50, 20.
const OracleCase kOracleCases[] = {{13, 20, 20}, {203, 90, 32}, {1728, 120, 50}, {2481, 70, 70}};

// One entry per scheme. Only the 2-D Group 3 entry sets `GROUP3OPT_2DENCODING`, so libtiff expects
// 2-D coded rows there.
const TFormat kFormats[] = {
    {scMH, COMPRESSION_CCITTRLE, 0},
    {scG3_1D, COMPRESSION_CCITTFAX3, 0},
    {scG3_2D, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
    {scG4, COMPRESSION_CCITTFAX4, 0},
};

// Our encoder's strips are stored unchanged with `TIFFWriteRawStrip`, so libtiff's coder is used
// only for decoding. libtiff returns MinIsWhite rows as 1 = black, the same sense as `page`, so no
// inversion is needed before `PixelDiff`.
TEST(CCITTLibtiff, LibtiffDecodesOurStrips) {
  QuietTiff quiet;
  for (const auto& c : kOracleCases) {
    TPage page = MakeTextPage(c.Width, c.Height, static_cast<std::uint32_t>(c.Width * 7), c.Width > 100 ? 3 : 1);
    page.CleanTail();
    for (const TFormat& f : kFormats) {
      for (int fill : {1, 2}) {
        const auto strips = EncodeStrips(page, f.Scheme, c.RowsPerStrip, fill);
        const std::string path = TempPath(SchemeName(f.Scheme));
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        SetPageTags(t, c.Width, c.Height, c.RowsPerStrip, f, fill);
        // The `const_cast` is needed only because `TIFFWriteRawStrip` takes a non-const buffer
        // pointer.
        for (std::size_t s = 0; s < strips.size(); ++s)
          ASSERT_GE(TIFFWriteRawStrip(t, static_cast<tstrip_t>(s), const_cast<std::uint8_t*>(strips[s].data()),
                                      static_cast<tmsize_t>(strips[s].size())), 0);
        TIFFClose(t);
        // Reset after writing and closing, so only errors raised while decoding fail the check.
        gTiffErrors = 0;
        TPage got;
        const bool ok = LibtiffDecode(path, got);
        // The file is removed before the expectations, so a failing case leaves no file behind.
        fs::remove(path);
        EXPECT_TRUE(ok && gTiffErrors == 0) << SchemeName(f.Scheme) << " width " << c.Width << " fill " << fill;
        EXPECT_EQ(PixelDiff(got, page), 0) << SchemeName(f.Scheme) << " width " << c.Width << " fill " << fill;
      }
    }
  }
}

// The reverse direction: libtiff codes the page, and our `DecodeStrip` reads libtiff's raw strips.
// The `GROUP3OPT_FILLBITS` variants add libtiff's fill-bit framing on top of the plain 1-D and 2-D
// Group 3 cases.
TEST(CCITTLibtiff, WeDecodeLibtiffStrips) {
  QuietTiff quiet;
  const TFormat formats[] = {
      {scMH, COMPRESSION_CCITTRLE, 0},
      {scG3_1D, COMPRESSION_CCITTFAX3, 0},
      {scG3_1D, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS},
      {scG3_2D, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
      {scG3_2D, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
      {scG4, COMPRESSION_CCITTFAX4, 0},
  };
  for (const auto& c : kOracleCases) {
    TPage page = MakeTextPage(c.Width, c.Height, static_cast<std::uint32_t>(c.Width * 3 + 1), c.Width > 100 ? 3 : 1);
    page.CleanTail();
    const std::size_t rowBytes = (static_cast<std::size_t>(c.Width) + 7) / 8;
    for (const TFormat& f : formats) {
      for (int fill : {1, 2}) {
        const std::string path = TempPath(SchemeName(f.Scheme));
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        SetPageTags(t, c.Width, c.Height, c.RowsPerStrip, f, fill);
        // `s` counts strips alongside `y0`. `rows` shortens only the last strip, matching the
        // split the decode loop below recomputes from the strip index.
        for (std::int32_t y0 = 0, s = 0; y0 < c.Height; y0 += c.RowsPerStrip, ++s) {
          const std::int32_t rows = std::min(c.RowsPerStrip, c.Height - y0);
          std::vector<std::uint8_t> packed(rowBytes * rows);
          for (std::int32_t r = 0; r < rows; ++r) std::copy_n(page.Row(y0 + r), rowBytes, packed.data() + r * rowBytes);
          ASSERT_GE(TIFFWriteEncodedStrip(t, static_cast<tstrip_t>(s), packed.data(), static_cast<tmsize_t>(packed.size())), 0);
        }
        TIFFClose(t);
        t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        TPage got(c.Width, c.Height);
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
          // `TIFFRawStripSize` is the stored byte count of strip `s`, and the read must return
          // exactly that many bytes.
          std::vector<std::uint8_t> raw(static_cast<std::size_t>(TIFFRawStripSize(t, s)));
          ASSERT_EQ(TIFFReadRawStrip(t, s, raw.data(), static_cast<tmsize_t>(raw.size())), static_cast<tmsize_t>(raw.size()));
          const std::int32_t y0 = static_cast<std::int32_t>(s) * c.RowsPerStrip;
          DecodeStrip(raw.data(), static_cast<std::int64_t>(raw.size()), f.Scheme, fill, got, y0,
                      std::min(c.RowsPerStrip, c.Height - y0));
        }
        TIFFClose(t);
        fs::remove(path);
        // Our decoder writes 1 = white, the opposite of `page`'s sense, hence the inversion.
        got.Invert();
        EXPECT_EQ(PixelDiff(got, page), 0) << SchemeName(f.Scheme) << " opts " << f.T4Options << " width " << c.Width
                                           << " fill " << fill;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Corpus

struct TCorpusPage {
  // Compression defaults to 1, a value `ReadCorpusPage` rejects, so a page is only used after the
  // tag is actually read.
  std::uint32_t Width = 0, Height = 0, RowsPerStrip = 0;
  std::uint16_t Compression = 1, FillOrder = 1, Bps = 1, Spp = 1;
  std::uint32_t T4Options = 0;
  std::vector<std::vector<std::uint8_t>> Strips;
};

// The current directory's layout and raw strips; false when it is not a CCITT strip page.
bool ReadCorpusPage(TIFF* t, std::int64_t fileSize, TCorpusPage& p) {
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &p.Compression);
  // TIFF Compression 2, 3 and 4 are CCITT RLE, Group 3 and Group 4. Any other value, or a tiled
  // layout, means the directory is not a strip page for these coders.
  if (p.Compression < 2 || p.Compression > 4 || TIFFIsTiled(t)) return false;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.Width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.Height);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &p.RowsPerStrip);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &p.FillOrder);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.Bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.Spp);
  // Only Group 3 pages read options. Bit 0 selects 2-D coding in `OurDecode`.
  if (p.Compression == 3) TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &p.T4Options);
  // Implausible sizes are rejected before `OurDecode` allocates a `TPage` of that size.
  if (p.Width == 0 || p.Width > 100000 || p.Height == 0 || p.Height > 200000) return false;
  // A missing, zero or oversized rows-per-strip is treated as one strip covering the whole page.
  if (p.RowsPerStrip == 0 || p.RowsPerStrip > p.Height) p.RowsPerStrip = p.Height;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    const tmsize_t n = TIFFRawStripSize(t, s);
    // A strip size that is negative or larger than the whole file cannot be valid, so the page is
    // skipped rather than over-allocated.
    if (n < 0 || n > fileSize) return false;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(n));
    // A short read keeps an empty strip, which the decoder then sees as null data of length 0.
    if (n > 0 && TIFFReadRawStrip(t, s, raw.data(), n) != n) raw.clear();
    raw.shrink_to_fit();  // exact size: reads past the data are caught
    p.Strips.push_back(std::move(raw));
  }
  return true;
}

// Our decode of a corpus page, 1 = white, as the TIFF reader drives it.
TPage OurDecode(const TCorpusPage& p) {
  TPage out(static_cast<std::int32_t>(p.Width), static_cast<std::int32_t>(p.Height));
  // Mirrors the reader: Compression 2 maps to MH and 4 maps to G4. Group 3 maps to 2-D only when
  // option bit 0 is set.
  const TScheme scheme = p.Compression == 2   ? scMH
                         : p.Compression == 4 ? scG4
                         : (p.T4Options & 1)  ? scG3_2D
                                              : scG3_1D;
  // Any fill order other than 2 is decoded as 1.
  const int fill = p.FillOrder == 2 ? 2 : 1;
  for (std::size_t s = 0; s < p.Strips.size(); ++s) {
    // Computed in 64 bits so strip index times rows-per-strip cannot overflow. Strips starting at
    // or past the height are ignored.
    const std::int64_t y0 = static_cast<std::int64_t>(s) * p.RowsPerStrip;
    if (y0 >= p.Height) break;
    const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(p.RowsPerStrip, p.Height - y0));
    const auto& d = p.Strips[s];
    DecodeStrip(d.empty() ? nullptr : d.data(), static_cast<std::int64_t>(d.size()), scheme, fill, out,
                static_cast<std::int32_t>(y0), rows);
  }
  return out;
}

// Decodes the CCITT pages of a file with ours; when libtiff decodes a page cleanly, the
// pixels must agree. Returns the number of pages compared.
int CompareFile(const fs::path& file, int& decodedOnly) {
  int compared = 0;
  TIFF* t = TIFFOpen(file.c_str(), "r");
  if (t == nullptr) return 0;
  const auto fileSize = static_cast<std::int64_t>(fs::file_size(file));
  int dir = 0;
  do {
    TCorpusPage p;
    // `continue` in a do-while jumps to the loop condition, so `dir` still advances and the next
    // directory is still read.
    if (!ReadCorpusPage(t, fileSize, p)) continue;
    // Every CCITT page is decoded, even one that cannot be compared, so damaged corpus data also
    // exercises the decoder.
    const TPage ours = OurDecode(p);  // must never crash, whatever the data
    // Pages with more than one bit or sample per pixel have no 1-bit libtiff reference to compare
    // against.
    if (p.Bps != 1 || p.Spp != 1) {
      ++decodedOnly;
      continue;
    }
    gTiffErrors = 0;
    TPage ref(static_cast<std::int32_t>(p.Width), static_cast<std::int32_t>(p.Height));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(TIFFStripSize(t)));
    const std::size_t rowBytes = (p.Width + 7) / 8;
    bool ok = true;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t) && ok; ++s) {
      if (TIFFReadEncodedStrip(t, s, buf.data(), static_cast<tmsize_t>(buf.size())) < 0) ok = false;
      // Uses the clamped `RowsPerStrip` from `ReadCorpusPage`, so strip rows line up with
      // `OurDecode`'s split.
      for (std::uint32_t r = 0; ok && r < p.RowsPerStrip && s * p.RowsPerStrip + r < p.Height; ++r)
        std::copy_n(buf.data() + r * rowBytes, rowBytes, ref.Row(static_cast<std::int32_t>(s * p.RowsPerStrip + r)));
    }
    // When libtiff fails or reports any error, its output is not trusted as a reference, and the
    // page counts as decoded only.
    if (!ok || gTiffErrors != 0) {
      ++decodedOnly;
      continue;
    }
    // libtiff's MinIsWhite output is inverted to our 1 = white sense.
    ref.Invert();
    EXPECT_EQ(PixelDiff(ours, ref), 0) << file << " directory " << dir;
    ++compared;
  } while (++dir < 50 && TIFFReadDirectory(t));
  TIFFClose(t);
  return compared;
}

// Skips when the corpus is absent. When present, at least 30 pages must have been compared with
// libtiff.
TEST(CCITTLibtiff, CorpusPagesMatchLibtiff) {
  QuietTiff quiet;
  const fs::path root(QP_CORPUS_DIR);
  if (!fs::exists(root)) GTEST_SKIP() << "no corpus at " << root;
  int compared = 0, decodedOnly = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension().string();
    // The extension match is case-sensitive, so files ending in `.TIF` are not visited.
    if (!e.is_regular_file() || (ext != ".tif" && ext != ".tiff")) continue;
    compared += CompareFile(e.path(), decodedOnly);
  }
  std::printf("CCITT corpus: %d pages compared with libtiff, %d decoded only\n", compared, decodedOnly);
  EXPECT_GE(compared, 30);
}

// libtiff 4.5 fails on these two; the expected pixels are in libtiff's own reference files.
TEST(CCITTLibtiff, CorpusFilesLibtiffFailsOn) {
  // For these files the expected pixels come from libtiff's stored reference images rather than
  // from decoding the source with libtiff. `ReadCorpusPage` must accept each source page.
  QuietTiff quiet;
  const fs::path dir = fs::path(QP_CORPUS_DIR) / "libtiff";
  if (!fs::exists(dir)) GTEST_SKIP() << "no corpus";
  const std::pair<const char*, const char*> files[] = {
      {"images/testfax3_bug54_1dnoEOL.tif", "refs/o-testfax3_bug54_1dnoEOL.tiff"},
      {"images/testfax3_bug_513.tiff", "refs/o-testfax3_bug_513.tiff"}};
  for (const auto& [name, refName] : files) {
    const fs::path srcPath = dir / name;
    const fs::path refFile = dir / refName;
    TIFF* t = TIFFOpen(srcPath.c_str(), "r");
    ASSERT_NE(t, nullptr) << srcPath;
    TCorpusPage p;
    ASSERT_TRUE(ReadCorpusPage(t, static_cast<std::int64_t>(fs::file_size(srcPath)), p));
    TIFFClose(t);
    TPage ours = OurDecode(p);
    TPage ref;
    ASSERT_TRUE(LibtiffDecode(refFile.string(), ref)) << refFile;
    ref.Invert();  // MinIsWhite reference: 0 = white
    EXPECT_EQ(PixelDiff(ours, ref), 0) << name;
  }
}

}  // namespace
}  // namespace quire

#endif  // QP_HAVE_LIBTIFF
