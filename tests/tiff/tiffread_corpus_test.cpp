// Every TIFF of the public conformance corpus: each page reads without a crash or a
// hang; pages whose data we decode (uncompressed, Deflate, LZW, PackBits, CCITT)
// decode like libtiff decodes them; damaged files end with the aborting flag.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "codecs/strip/lzw.h"
#include "tiff/tiffread.h"

using namespace quire;
namespace fs = std::filesystem;

namespace {

struct LibtiffPage {
  bool rgbaOK = false;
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
  TIFFClose(t);
  return true;
}

// Layouts whose libtiff RGBA image equals our bitmap (after stated tolerance).
int Tolerance(const LibtiffPage& p) {
  if (p.photometric == 6 || p.photometric == 8) return 4;  // different colour formulas
  if (p.bps == 16 && p.photometric == 2) return 1;          // libtiff rounds 16 to 8 bits
  return 0;
}

bool OurLayout(const LibtiffPage& p) {
  const int ph = p.photometric, s = p.spp, b = p.bps;
  if (p.sampleFormat == 3) return false;  // floating point
  if (ph == 0 || ph == 1) return (s == 1 && (b <= 8 || b == 12 || b == 16)) || (s >= 2 && b == 8);
  if (ph == 2) return (s >= 3 && (b == 8 || b == 16)) || (s == 1 && b == 16);
  if (ph == 3) return (s == 1 && b <= 8) || (s == 2 && b == 8);
  if (ph == 5) return s >= 4 && (b == 8 || b == 16);
  if (ph == 6) return s == 3 && b == 8 && p.subV == 1 && (p.subH == 1 || p.subH == 2);
  if (ph == 8) return s >= 3 && b == 8;
  return false;
}

struct Ours {
  TIEBitmap bmp;
  std::unique_ptr<TIEBitmap> alpha;
  TIOParamsVals params{nullptr};
  bool aborting = false;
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

TEST(TIFFReadCorpus, DecodesLikeLibtiffAndFailsCleanly) {
  SilenceLibtiff();
  IESetDefaultTIFFLZWCoders();
  const auto files = CorpusTIFFs();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << QP_CORPUS_DIR;
  std::ostringstream mismatches, refused;
  int compared = 0;
  for (const std::string& path : files) {
    auto first = OurRead(path, 0, true);
    const int pages = std::min(first->pages, 8);
    for (int page = 0; page < std::max(pages, 1); ++page) {
      auto ours = OurRead(path, page);
      LibtiffPage lib;
      // libtiff itself runs out of memory on this one (65535 samples per pixel);
      // the fuzzed crash files only have to read without harm.
      if (Rel(path) == "pillow/libtiff_segfault.tif" || Rel(path).find("/crash-") != std::string::npos) continue;
      if (!LibtiffRead(path, page, lib) || !lib.rgbaOK) continue;
      const int codec = lib.compression;
      const bool ourCodec = codec == 1 || codec == 8 || codec == 32946 || codec == 5 || codec == 32773 ||
                            (codec >= 2 && codec <= 4);
      // libtiff 4.5's RGBA image of CIELab pages is wrong (the layout test checks
      // ours against the formula instead).
      if (!ourCodec || !OurLayout(lib) || lib.photometric == 8 || IsBigTIFF(path)) continue;
      if (ours->aborting) {
        // Old-style ("compat") LZW is not decoded by the LZW strip codec.
        if (Rel(path) == "libtiff/images/quad-lzw-compat.tiff" || Rel(path) == "libtiffpic/quad-lzw.tif") continue;
        refused << "  " << Rel(path) << " page " << page << "\n";
        continue;
      }
      if (ours->bmp.Width() != static_cast<int>(lib.w) || ours->bmp.Height() != static_cast<int>(lib.h)) {
        mismatches << "  " << Rel(path) << " page " << page << ": size\n";
        continue;
      }
      const bool unassociated = lib.extraCount > 0 && lib.extra0 == 2;
      int worst = 0, wx = 0, wy = 0;
      for (std::uint32_t y = 0; y < lib.h; ++y)
        for (std::uint32_t x = 0; x < lib.w; ++x) {
          const std::uint32_t c = lib.rgba[y * lib.w + x];
          if (unassociated && TIFFGetA(c) != 255) continue;  // libtiff premultiplies those
          const TRGB o = ours->bmp.Pixels(static_cast<int>(x), static_cast<int>(y));
          const int d = std::max({std::abs(o.r - static_cast<int>(TIFFGetR(c))), std::abs(o.g - static_cast<int>(TIFFGetG(c))),
                                  std::abs(o.b - static_cast<int>(TIFFGetB(c)))});
          if (d > worst) {
            worst = d;
            wx = static_cast<int>(x);
            wy = static_cast<int>(y);
          }
        }
      if (worst > Tolerance(lib))
        mismatches << "  " << Rel(path) << " page " << page << ": off by " << worst << " at " << wx << "," << wy
                   << " (photometric " << lib.photometric << ", " << lib.spp << "x" << lib.bps << ")\n";
      ++compared;
    }
  }
  EXPECT_EQ(mismatches.str(), "") << "pages decoded differently from libtiff:\n" << mismatches.str();
  EXPECT_EQ(refused.str(), "") << "pages libtiff decodes that we refused:\n" << refused.str();
  EXPECT_GT(compared, 60);
}

TEST(TIFFReadCorpus, DamagedFilesEndWithTheAbortingFlag) {
  int bigTIFF = 0;
  for (const std::string& path : CorpusTIFFs()) {
    if (!IsBigTIFF(path)) continue;
    EXPECT_TRUE(OurRead(path, 0)->aborting) << Rel(path);  // 8-byte offsets are not read as classic ones
    ++bigTIFF;
  }
  EXPECT_GT(bigTIFF, 5);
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
