// Every TIFF of the public conformance corpus: each page reads without a crash or a
// hang; pages whose data we decode (uncompressed, Deflate, LZW, PackBits, CCITT)
// decode like libtiff decodes them; damaged files end with the aborting flag.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <iostream>
#include <sstream>
#include <string>

#include "codecs/strip/lzw.h"
#include "tiff/tiffread.h"
#include "tests/tiff/premultiplied.h"

using namespace quire;
namespace fs = std::filesystem;

namespace {

struct LibtiffPage {
  bool rgbaOK = false;
  bool dataOK = false;  // every strip or tile decodes (what tiffcp needs to copy the page)
  std::vector<std::uint32_t> rgba;
  std::uint32_t w = 0, h = 0;
  std::uint16_t compression = 1, photometric = 0, spp = 1, bps = 1, planar = 1, sampleFormat = 1;
  std::uint16_t extraCount = 0, extra0 = 0;
  std::uint16_t subH = 2, subV = 2;
  std::uint16_t orientation = 1;
};

void SilenceLibtiff() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

bool LibtiffRead(const std::string& path, int page, LibtiffPage& out) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return false;
  if (!TIFFSetDirectory(t, static_cast<tdir_t>(page))) {
    TIFFClose(t);
    return false;
  }
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.h);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &out.compression);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &out.photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &out.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &out.bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &out.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &out.sampleFormat);
  std::uint16_t* ex = nullptr;
  if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &out.extraCount, &ex) && out.extraCount > 0) out.extra0 = ex[0];
  TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &out.subH, &out.subV);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &out.orientation);
  char msg[1024];
  // Asked for in the file's own orientation, libtiff leaves the rows as stored, as
  // our reader does; it cannot keep 5 to 8 (transposed) as stored.
  if (out.w > 0 && out.h > 0 && static_cast<std::uint64_t>(out.w) * out.h < (1u << 26) && out.orientation <= 4 &&
      TIFFRGBAImageOK(t, msg)) {
    out.rgba.assign(static_cast<std::size_t>(out.w) * out.h, 0);
    out.rgbaOK = TIFFReadRGBAImageOriented(t, out.w, out.h, out.rgba.data(), out.orientation, 1) != 0;
  }
  const bool tiled = TIFFIsTiled(t) != 0;
  const tmsize_t blockSize = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  out.dataOK = out.w > 0 && out.h > 0 && blockSize > 0 && blockSize < (1 << 28) && blocks > 0;
  if (out.dataOK) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(blockSize));
    for (std::uint32_t b = 0; b < blocks && out.dataOK; ++b)
      out.dataOK = (tiled ? TIFFReadEncodedTile(t, b, buf.data(), blockSize)
                          : TIFFReadEncodedStrip(t, b, buf.data(), blockSize)) >= 0;
  }
  TIFFClose(t);
  return true;
}

// Largest difference to libtiff's RGBA image we accept per layout.
int Tolerance(const LibtiffPage& p) {
  // Different colour formulas (libtiff applies ReferenceBlackWhite and the
  // YCbCr coefficients, JPEG's own upsampling differs at edges).
  if (p.photometric == 6 || p.compression == 6 || p.compression == 7) return 4;
  if (p.bps == 16) return 1;  // libtiff rounds 16 to 8 bits; we keep the high byte
  return 0;
}

// Our colour for a libtiff colour where we differ from it on purpose: signed
// samples are offset to unsigned, which libtiff does not do.
std::uint32_t Expected(const LibtiffPage& p, std::uint32_t c) {
  if (p.sampleFormat != 2 || p.photometric == 32844 || p.photometric == 32845) return c;  // Log pages are signed by nature
  return c ^ 0x00808080u;
}

struct Ours {
  TIEBitmap bmp;
  std::unique_ptr<TIEBitmap> alpha;
  TIOParamsVals params{nullptr};
  bool aborting = false;
  TIEError error;
  int pages = 0;
};

std::unique_ptr<Ours> OurRead(const std::string& path, int page, bool paramsOnly = false) {
  auto o = std::make_unique<Ours>();
  o->bmp.SetLocation(ieMemory);
  o->params.SetImageIndex(page);
  TIEWideFileStream file(path, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream stream(&file, 8192);
  TProgressRec progress;
  progress.Aborting = &o->aborting;
  progress.Error = &o->error;
  ReadTIFFPage(&o->bmp, stream, o->pages, &o->alpha, paramsOnly, progress, &o->params);
  return o;
}

std::vector<std::string> CorpusTIFFs() {
  std::vector<std::string> out;
  const fs::path root(QP_CORPUS_DIR);
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".tif" || ext == ".tiff") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsBigTIFF(const std::string& path) {
  TIEWideFileStream f(path, fmOpenRead);
  std::uint8_t h[4] = {};
  f.Read(h, 4);
  return (h[0] == 'I' && h[2] == 43) || (h[0] == 'M' && h[3] == 43);
}

std::string Rel(const std::string& path) { return fs::relative(path, QP_CORPUS_DIR).string(); }

}  // namespace

// Worst channel difference between our page and libtiff's RGBA image; -1 when
// the sizes differ.
int Compare(const Ours& ours, const LibtiffPage& lib, int& wx, int& wy) {
  if (ours.bmp.Width() != static_cast<int>(lib.w) || ours.bmp.Height() != static_cast<int>(lib.h)) return -1;
  const bool unassociated = lib.extraCount > 0 && lib.extra0 == 2;
  // We divide associated colours back by their alpha; libtiff hands them as stored.
  const bool associated = lib.extraCount > 0 && lib.extra0 == 1 && (lib.photometric == 1 || lib.photometric == 2);
  int worst = 0;
  for (std::uint32_t y = 0; y < lib.h; ++y)
    for (std::uint32_t x = 0; x < lib.w; ++x) {
      const std::uint32_t raw = lib.rgba[y * lib.w + x];
      if (unassociated && TIFFGetA(raw) != 255) continue;  // libtiff premultiplies those
      const std::uint32_t c = Expected(lib, raw);
      const unsigned a = TIFFGetA(c);
      auto channel = [&](unsigned v) { return static_cast<int>(associated ? tifftest::Unpremultiply(v, a) : v); };
      const TRGB o = ours.bmp.Pixels(static_cast<int>(x), static_cast<int>(y));
      int d = std::max({std::abs(o.r - channel(TIFFGetR(c))), std::abs(o.g - channel(TIFFGetG(c))),
                        std::abs(o.b - channel(TIFFGetB(c)))});
      // The division's own slack comes off, leaving the layout's Tolerance() to apply.
      if (associated) d = std::max(0, d - tifftest::UnpremultiplyTolerance(lib.bps, a) + (lib.bps > 8 ? 1 : 0));
      if (d > worst) {
        worst = d;
        wx = static_cast<int>(x);
        wy = static_cast<int>(y);
      }
    }
  return worst;
}

// Pages where libtiff's own RGBA image is known to be wrong or where we differ on
// purpose; each is checked another way (the layout tests) or not at all.
bool KnownDifferent(const std::string& rel, const LibtiffPage& lib) {
  if (lib.photometric == 8) return true;  // libtiff 4.5's CIELab to RGB is off
  if (lib.sampleFormat == 2 && lib.photometric == 5) return true;  // offset inks are not libtiff's inks
  return rel == "pillow/libtiff_segfault.tif" || rel.find("/crash-") != std::string::npos;
}

TEST(TIFFReadCorpus, DecodesLikeLibtiffAndFailsCleanly) {
  SilenceLibtiff();
  const auto files = CorpusTIFFs();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << QP_CORPUS_DIR;
  std::ostringstream mismatches, refused, silent;
  int compared = 0, fullyRead = 0, libtiffRead = 0, libtiffCopied = 0, oursOfCopied = 0;
  std::ostringstream beyondRGBA;  // pages libtiff decodes but cannot turn into RGBA, refused by us
  for (const std::string& path : files) {
    const std::string rel = Rel(path);
    if (rel == "pillow/libtiff_segfault.tif") continue;  // libtiff itself runs out of memory
    auto first = OurRead(path, 0, true);
    const int pages = std::min(first->pages, 8);
    bool libtiffAll = true, oursAll = true, copiedAll = true, oursCopied = true;
    for (int page = 0; page < std::max(pages, 1); ++page) {
      auto ours = OurRead(path, page);
      // The fuzzed crash files need only read without harm.
      if (ours->aborting && !ours->error && rel.find("/crash-") == std::string::npos)
        silent << "  " << rel << " page " << page << "\n";
      LibtiffPage lib;
      const bool opened = LibtiffRead(path, page, lib);
      copiedAll = copiedAll && opened && lib.dataOK;
      oursCopied = oursCopied && !ours->aborting;
      if (opened && lib.dataOK && !lib.rgbaOK && ours->aborting)
        beyondRGBA << "  " << rel << " page " << page << ": " << ours->error.Message() << "\n";
      if (!opened || !lib.rgbaOK) {
        libtiffAll = false;
        continue;
      }
      if (KnownDifferent(rel, lib)) continue;
      if (ours->aborting) {
        oursAll = false;
        refused << "  " << rel << " page " << page << ": " << ours->error.Message() << "\n";
        continue;
      }
      int wx = 0, wy = 0;
      const int worst = Compare(*ours, lib, wx, wy);
      if (worst < 0 || worst > Tolerance(lib)) {
        oursAll = false;
        mismatches << "  " << rel << " page " << page << ": off by " << worst << " at " << wx << "," << wy
                   << " (photometric " << lib.photometric << ", " << lib.spp << "x" << lib.bps << ", compression "
                   << lib.compression << ")\n";
      }
      ++compared;
    }
    if (libtiffAll) ++libtiffRead;
    if (libtiffAll && oursAll) ++fullyRead;
    if (copiedAll) ++libtiffCopied;
    if (copiedAll && oursCopied && (!libtiffAll || oursAll)) ++oursOfCopied;
  }
  std::cout << "corpus: " << files.size() << " TIFFs, " << libtiffRead << " decoded whole by libtiff, " << fullyRead
            << " of them read whole and alike by us; " << compared << " pages compared; " << libtiffCopied
            << " whose every strip libtiff decodes, " << oursOfCopied << " of them read whole by us\n"
            << "refused by us, decoded by libtiff but not to RGBA:\n"
            << beyondRGBA.str();
  EXPECT_EQ(mismatches.str(), "") << "pages decoded differently from libtiff:\n" << mismatches.str();
  EXPECT_EQ(refused.str(), "") << "pages libtiff decodes that we refused:\n" << refused.str();
  EXPECT_EQ(silent.str(), "") << "pages refused without a reason:\n" << silent.str();
  EXPECT_GT(compared, 270);
}

TEST(TIFFReadCorpus, BigTIFFFilesReadLikeTheirClassicTwin) {
  const std::string dir = std::string(QP_CORPUS_DIR) + "/commons-imaging/tiff/13/";
  if (!fs::exists(dir + "Classic.tif")) GTEST_SKIP() << "no BigTIFF samples";
  auto classic = OurRead(dir + "Classic.tif", 0);
  ASSERT_FALSE(classic->aborting);
  int bigTIFF = 0;
  for (const std::string& path : CorpusTIFFs()) {
    if (!IsBigTIFF(path) || Rel(path) == "pillow/seek_too_large.tif") continue;  // that one is damaged
    ++bigTIFF;
    auto big = OurRead(path, 0);
    ASSERT_FALSE(big->aborting) << Rel(path) << ": " << big->error.Message();
    if (path.rfind(dir, 0) != 0) continue;
    ASSERT_EQ(big->bmp.Width(), classic->bmp.Width()) << Rel(path);
    ASSERT_EQ(big->bmp.Height(), classic->bmp.Height()) << Rel(path);
    for (int y = 0; y < big->bmp.Height(); ++y)
      for (int x = 0; x < big->bmp.Width(); ++x)
        ASSERT_EQ(big->bmp.Pixels(x, y), classic->bmp.Pixels(x, y)) << Rel(path) << " at " << x << "," << y;
  }
  EXPECT_GT(bigTIFF, 5);
}

TEST(TIFFReadCorpus, DamagedFilesEndWithTheAbortingFlag) {
  for (const char* f : {"pillow/libtiff_segfault.tif", "pillow/oom-225817ca0f8c663be7ab4b9e717b02c661e66834.tif",
                        "pillow/seek_too_large.tif"}) {
    const std::string path = std::string(QP_CORPUS_DIR) + "/" + f;
    if (!fs::exists(path)) continue;
    EXPECT_TRUE(OurRead(path, 0)->aborting) << f;
  }
  // Counts and offsets past the end of the file are refused one by one; the strip
  // itself is intact, so the page reads.
  const std::string bad = std::string(QP_CORPUS_DIR) + "/commons-imaging/tiff/2/bad-offsets-lengths.tiff";
  if (fs::exists(bad)) {
    auto r = OurRead(bad, 0);
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->params.EXIF_Make, "");
    EXPECT_EQ(r->params.EXIF_DateTime, "");
    EXPECT_EQ(r->bmp.GetScanLine(0)[0] & 0xC0, 0x80);
    EXPECT_EQ(r->bmp.GetScanLine(1)[0] & 0xC0, 0x40);
  }
}

TEST(TIFFReadCorpus, DirectoryLoopsEnd) {
  for (const char* f : {"libtiff/images/test_ifd_loop_to_self.tif", "libtiff/images/test_ifd_loop_to_first.tif",
                        "libtiff/images/test_ifd_loop_subifd.tif", "pillow/multipage_single_frame_loop.tiff",
                        "pillow/multipage_multiple_frame_loop.tiff"}) {
    const std::string path = std::string(QP_CORPUS_DIR) + "/" + f;
    if (!fs::exists(path)) continue;
    TIEWideFileStream file(path, fmOpenRead);
    const int n = TIFFReadPageCount(file);
    EXPECT_GT(n, 0) << f;
    EXPECT_LT(n, 10) << f;
  }
}
