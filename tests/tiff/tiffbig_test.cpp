// Files past the classic limit: with the limit lowered to a few hundred KiB, pages
// that cross it turn the file into BigTIFF (converting the pages already there),
// which libtiff reads page for page; a file held to classic TIFF refuses the page
// instead; pages are appended to BigTIFF files written by libtiff.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/strip/lzw.h"
#include "tests/support/libtiff_pages.h"
#include "tests/tiff/tiffwrite_oracle.h"
#include "tiff/tiffchain.h"
#include "tiff/tiffdir_write.h"
#include "tiff/tiffwrite.h"

using namespace quire;
using namespace twtest;

namespace {

constexpr std::int64_t kLimit = 300 * 1024;

// The classic limit lowered for one test.
struct LoweredLimit {
  explicit LoweredLimit(std::int64_t n) { SetTIFFClassicLimit(n); }
  ~LoweredLimit() { SetTIFFClassicLimit(0); }
};

// A page identified by its width (120 + id), its pixels noise seeded by the id, so
// that no coder shrinks its 100 KB much.
std::unique_ptr<TIEBitmap> PageBitmap(int id) {
  auto b = std::make_unique<TIEBitmap>(120 + id, 280, ie24RGB);
  std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(id);
  const auto next = [&h] {
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h << 5;
    return static_cast<std::uint8_t>(h >> 7);
  };
  for (int y = 0; y < b->Height(); ++y)
    for (int x = 0; x < b->Width(); ++x) b->SetPixels_ie24RGB(x, y, TRGB{next(), next(), next()});
  return b;
}

struct Op {
  int result = 0;
  bool aborted = false;
  TIEError error;
};

// Writes page id as a new file (index < 0) or inserts it at index.
Op Put(TStream& s, int id, int index, TIOTIFFCompression c, bool exif = true, bool classicOnly = false,
       TTIFFLink* chainEnd = nullptr) {
  auto b = PageBitmap(id);
  TIOParamsVals p;
  p.SetDpi(300);
  p.TIFF_Compression = c;
  p.TIFF_ClassicOnly = classicOnly;
  p.TIFF_ImageIndex = std::max(index, 0);
  if (exif) {
    p.EXIF_HasEXIFData = true;
    p.EXIF_Copyright = "page " + std::to_string(id);
    p.EXIF_GPSVersionID = "2.2.0.0";
    p.EXIF_GPSLatitudeRef = "N";
  }
  Op op;
  TProgressRec prog;
  prog.Aborting = &op.aborted;
  prog.Error = &op.error;
  s.SetPosition(0);
  op.result = WriteTIFFPage(s, index >= 0, b.get(), prog, p, chainEnd);
  return op;
}

bool IsBig(const std::vector<std::uint8_t>& d) { return d.size() >= 4 && d[0] == 'I' && d[2] == 43; }

// Page ids in chain order as libtiff reads them; -100 - id for a page whose pixels
// differ from what was written.
std::vector<int> LibtiffPageIds(const std::string& path) {
  std::vector<int> ids;
  CaptureLibtiff();
  TiffFile f(path);
  if (f.tif == nullptr) return {-1};
  do {
    const int id = static_cast<int>(f.U32(TIFFTAG_IMAGEWIDTH)) - 120;
    const std::vector<std::uint32_t> px = f.RGBA();
    auto b = PageBitmap(id);
    bool same = px.size() == static_cast<std::size_t>(b->Width()) * b->Height();
    for (int y = 0; same && y < b->Height(); ++y)
      for (int x = 0; same && x < b->Width(); ++x) {
        const std::uint32_t v = px[static_cast<std::size_t>(y) * b->Width() + x];
        const TRGB e = b->Pixels_ie24RGB(x, y);
        same = TIFFGetR(v) == e.r && TIFFGetG(v) == e.g && TIFFGetB(v) == e.b;
      }
    ids.push_back(same ? id : -100 - id);
  } while (TIFFReadDirectory(f.tif));
  EXPECT_TRUE(LibtiffMessages().empty()) << LibtiffMessages().front();
  return ids;
}

// Every page's EXIF and GPS directories read (those of converted pages are
// BigTIFF directories too).
bool SubDirectoriesRead(const std::string& path, int pages) {
  CaptureLibtiff();
  TiffFile f(path);
  for (int i = 0; i < pages; ++i) {
    toff_t exif = 0;
    toff_t gps = 0;
    if (!f.Page(i) || TIFFGetField(f.tif, TIFFTAG_EXIFIFD, &exif) != 1 || TIFFGetField(f.tif, TIFFTAG_GPSIFD, &gps) != 1)
      return false;
    if (TIFFReadEXIFDirectory(f.tif, exif) != 1) return false;
    if (!f.Page(i) || TIFFReadGPSDirectory(f.tif, gps) != 1) return false;
  }
  return LibtiffMessages().empty();
}

// tiffcp copies every page: the coded data is readable end to end.
bool TiffcpCopies(const std::string& path) {
  const std::string out = path + ".cp.tif";
  const std::string msg = Run("tiffcp -8 '" + path + "' '" + out + "'");
  const bool ok = msg.empty() && qptest::LibtiffPageCount(out) == qptest::LibtiffPageCount(path);
  std::remove(out.c_str());
  return ok;
}

}  // namespace

TEST(TIFFBig, MergeAcrossTheLimitBecomesBigTIFF) {
  // Uncompressed pages are known to cross before they are written; LZW ones only
  // find out at the limit and are written again.
  struct Case {
    const char* name;
    TIOTIFFCompression c;
    bool exif;
    std::vector<int> inserts;  // index per page after the first
    std::vector<int> order;
  };
  const Case cases[] = {
      {"uncompressed_appends", ioTIFF_UNCOMPRESSED, true, {1, 2, 3, 4}, {0, 1, 2, 3, 4}},
      {"lzw_appends", ioTIFF_LZW, true, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
      {"packbits_front_and_middle", ioTIFF_PACKBITS, false, {0, 1, 9, 0}, {4, 1, 2, 0, 3}},
  };
  LoweredLimit limit(kLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s;
    TTIFFLink end;
    ASSERT_EQ(Put(s, 0, -1, c.c, c.exif, false, &end).result, 1);
    EXPECT_FALSE(IsBig(s.Data()));
    for (std::size_t i = 0; i < c.inserts.size(); ++i) {
      const Op op = Put(s, static_cast<int>(i) + 1, c.inserts[i], c.c, c.exif, false, &end);
      ASSERT_FALSE(op.aborted) << op.error.Message();
      EXPECT_EQ(op.result, static_cast<int>(i) + 2);
      EXPECT_EQ(end.Big, IsBig(s.Data()));
    }
    EXPECT_GT(s.Size(), kLimit);
    EXPECT_TRUE(IsBig(s.Data()));
    s.SetPosition(0);
    EXPECT_EQ(CountTIFFPages(s), static_cast<int>(c.order.size()));
    const std::string path = TmpPath(std::string("big_") + c.name);
    SaveBytes(path, s.Data());
    EXPECT_EQ(TiffinfoProblems(path), "");
    EXPECT_EQ(LibtiffPageIds(path), c.order);
    EXPECT_TRUE(TiffcpCopies(path));
    if (c.exif) {
      EXPECT_TRUE(SubDirectoriesRead(path, static_cast<int>(c.order.size())));
    }
  }
}

TEST(TIFFBig, SinglePageOverTheLimitIsBigTIFF) {
  LoweredLimit limit(50 * 1024);
  for (TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_LZW}) {
    SCOPED_TRACE(static_cast<int>(c));
    TMemoryStream s;
    const Op op = Put(s, 3, -1, c);
    ASSERT_FALSE(op.aborted) << op.error.Message();
    EXPECT_TRUE(IsBig(s.Data()));
    const std::string path = TmpPath("big_single");
    SaveBytes(path, s.Data());
    EXPECT_EQ(TiffinfoProblems(path), "");
    EXPECT_EQ(LibtiffPageIds(path), std::vector<int>{3});
  }
}

TEST(TIFFBig, ClassicOnlyRefusesThePageWithItsReason) {
  LoweredLimit limit(kLimit);
  for (TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_LZW}) {
    SCOPED_TRACE(static_cast<int>(c));
    TMemoryStream s;
    ASSERT_EQ(Put(s, 0, -1, c, true, true).result, 1);
    std::vector<std::uint8_t> before;
    Op op;
    int pages = 1;
    for (int id = 1; id < 10 && !op.aborted; ++id) {
      before = s.Data();
      op = Put(s, id, id, c, true, true);
      if (!op.aborted) pages = op.result;
    }
    ASSERT_TRUE(op.aborted);
    EXPECT_EQ(op.result, 0);
    EXPECT_EQ(op.error.Cause, ieeSizeLimit);
    EXPECT_NE(op.error.Message().find("4 GiB"), std::string::npos);
    // The pages before are as they were; what the refused page wrote links nowhere.
    EXPECT_FALSE(IsBig(s.Data()));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), s.Data().begin()));
    EXPECT_LE(s.Size(), kLimit + 1);
    const std::string path = TmpPath("classic_only");
    SaveBytes(path, s.Data());
    EXPECT_EQ(TiffinfoProblems(path), "");
    EXPECT_EQ(qptest::LibtiffPageCount(path), pages);
  }
}

TEST(TIFFBig, PagesJoinBigTIFFAndConvertedLibtiffFiles) {
  // libtiff's own files: BigTIFF with several strips per page, and classic ones whose
  // first strip sits right behind the 8-byte header (moved for the longer one).
  struct Case {
    const char* name;
    const char* mode;
    std::int64_t limit;
  };
  const Case cases[] = {{"bigtiff", "w8", 0}, {"classic_converted", "w", 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoweredLimit limit(c.limit);
    qptest::TTiffPages layout;
    layout.kind = qptest::TTiffKind::Rgb;
    layout.width = 40;
    layout.height = 30;
    layout.pages = 2;
    layout.rowsPerStrip = 8;
    layout.sample = [](int p, std::uint32_t x, std::uint32_t y, int ch) {
      return static_cast<std::uint8_t>(p * 50 + x * 3 + y * 5 + ch * 40);
    };
    const std::string path = TmpPath(std::string("join_") + c.name);
    ASSERT_TRUE(qptest::WriteTiffPages(path, layout, c.mode));
    TMemoryStream s(LoadBytes(path));
    ASSERT_EQ(Put(s, 5, 1, ioTIFF_LZW).result, 3);
    ASSERT_EQ(Put(s, 6, 9, ioTIFF_UNCOMPRESSED).result, 4);
    EXPECT_TRUE(IsBig(s.Data()));
    SaveBytes(path, s.Data());
    EXPECT_EQ(TiffinfoProblems(path), "");
    EXPECT_TRUE(TiffcpCopies(path));
    // libtiff's pages (40 wide) and ours, in chain order, each with its own pixels.
    CaptureLibtiff();
    TiffFile f(path);
    ASSERT_NE(f.tif, nullptr);
    std::vector<int> widths;
    int page = 0;
    do {
      const int w = static_cast<int>(f.U32(TIFFTAG_IMAGEWIDTH));
      widths.push_back(w);
      const std::vector<std::uint32_t> px = f.RGBA();
      ASSERT_FALSE(px.empty());
      if (w == 40) {
        const int p = page == 0 ? 0 : 1;
        const std::uint32_t v = px[static_cast<std::size_t>(7) * 40 + 9];
        EXPECT_EQ(TIFFGetR(v), layout.sample(p, 9, 7, 0));
        EXPECT_EQ(TIFFGetB(v), layout.sample(p, 9, 7, 2));
      }
      ++page;
    } while (TIFFReadDirectory(f.tif));
    EXPECT_EQ(widths, (std::vector<int>{40, 125, 40, 126}));
    EXPECT_TRUE(LibtiffMessages().empty());
  }
}

TEST(TIFFBig, BigEndianBigTIFFIsRefusedLikeAnyBigEndianFile) {
  qptest::TTiffPages layout;
  layout.sample = [](int, std::uint32_t x, std::uint32_t, int) { return static_cast<std::uint8_t>(x); };
  const std::string path = TmpPath("big_mm");
  ASSERT_TRUE(qptest::WriteTiffPages(path, layout, "w8b"));
  TMemoryStream s(LoadBytes(path));
  const std::vector<std::uint8_t> before = s.Data();
  const Op op = Put(s, 1, 1, ioTIFF_LZW);
  EXPECT_TRUE(op.aborted);
  EXPECT_EQ(op.error.Cause, ieeUnsupported);
  EXPECT_EQ(s.Data(), before);
}

TEST(TIFFBig, ConversionKeepsSubIFDChains) {
  // libtiff's classic file: page 0 with a chain of two reduced images in SubIFDs, then
  // page 1; turning it into BigTIFF writes every one of them again.
  const std::string path = TmpPath("big_subifd");
  {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const auto page = [&](std::uint32_t w, std::uint8_t value, bool reduced) {
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, 10u);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 10u);
      if (reduced) TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
      std::vector<std::uint8_t> row(w, value);
      for (std::uint32_t y = 0; y < 10; ++y) TIFFWriteScanline(t, row.data(), y, 0);
    };
    page(60, 11, false);
    std::uint64_t subs[2] = {0, 0};
    TIFFSetField(t, TIFFTAG_SUBIFD, 2, subs);
    ASSERT_TRUE(TIFFWriteDirectory(t));
    page(30, 22, true);
    ASSERT_TRUE(TIFFWriteDirectory(t));
    page(15, 33, true);
    ASSERT_TRUE(TIFFWriteDirectory(t));
    page(61, 44, false);
    ASSERT_TRUE(TIFFWriteDirectory(t));
    TIFFClose(t);
  }
  LoweredLimit limit(256);
  TMemoryStream s(LoadBytes(path));
  const Op op = Put(s, 2, 9, ioTIFF_LZW);
  ASSERT_FALSE(op.aborted) << op.error.Message();
  EXPECT_EQ(op.result, 3);
  ASSERT_TRUE(IsBig(s.Data()));
  SaveBytes(path, s.Data());
  EXPECT_EQ(TiffinfoProblems(path), "");
  CaptureLibtiff();
  TiffFile f(path);
  ASSERT_NE(f.tif, nullptr);
  EXPECT_EQ(f.Pages(), 3);
  ASSERT_TRUE(f.Page(0));
  std::uint16_t n = 0;
  toff_t* offsets = nullptr;
  ASSERT_EQ(TIFFGetField(f.tif, TIFFTAG_SUBIFD, &n, &offsets), 1);
  ASSERT_EQ(n, 2);
  const std::vector<toff_t> subs(offsets, offsets + n);
  const std::pair<std::uint32_t, std::uint8_t> expected[] = {{30, 22}, {15, 33}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TIFFSetSubDirectory(f.tif, subs[static_cast<std::size_t>(i)]));
    EXPECT_EQ(f.U32(TIFFTAG_IMAGEWIDTH), expected[i].first);
    const auto px = f.RGBA();
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(TIFFGetR(px[0]), expected[i].second);
  }
  ASSERT_TRUE(f.Page(1));
  EXPECT_EQ(f.U32(TIFFTAG_IMAGEWIDTH), 61u);
  EXPECT_EQ(TIFFGetR(f.RGBA()[5]), 44u);
  EXPECT_TRUE(LibtiffMessages().empty()) << LibtiffMessages().front();
}
