// The page source and the page route: every input opened once and read about once
// whatever the route, the route chosen from the directory, and an input that changes
// while its pages are read noticed, also between the decode that verifies a page's
// strips and their copy. Inputs are written by libtiff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/engine/pageroute.h"
#include "app/engine/pagesource.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

std::vector<char> FileBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Rewrites the file in place with other bytes of the same size and a modification
// time one second later: only the stamp tells the two states apart.
void RewriteSameSize(const std::string& path, const std::vector<char>& other) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::uintmax_t>(before.st_size), other.size());
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(other.data(), static_cast<std::streamsize>(other.size()));
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PageSourceTest : public ::testing::Test {
protected:
  std::string Tiff(const std::string& name, qptest::TTiffKind kind, int pages, std::uint16_t compression,
                   std::uint32_t width = 150, std::uint32_t height = 97, int seed = 0, std::uint32_t rowsPerStrip = 16) {
    const std::string path = scratch.File(name);
    qptest::TTiffPages layout;
    layout.kind = kind;
    layout.width = width;
    layout.height = height;
    layout.pages = pages;
    layout.compression = compression;
    layout.rowsPerStrip = rowsPerStrip;
    layout.predictor = compression == COMPRESSION_LZW;  // as the writer codes LZW, so pages can be kept
    layout.sample = [seed](int p, std::uint32_t x, std::uint32_t y, int c) {
      return static_cast<std::uint8_t>((x * 3 + y * 5 + c * 70 + p * 40 + seed) % 251 < 120 ? x + y * 2 + c : 250 - x);
    };
    EXPECT_TRUE(qptest::WriteTiffPages(path, layout)) << path;
    return path;
  }

  static TRunSettings Settings(TCompressionChoice compression, bool reencode = false, bool verify = true) {
    TRunSettings s;
    s.Mode = omMerge;
    s.Compression = compression;
    s.Reencode = reencode;
    s.VerifyCopies = verify;
    s.Threads = 1;
    return s;
  }

  // Every page of path through one producer; the works in page order.
  std::vector<std::unique_ptr<TPageWork>> ProduceAll(TPageProducer& producer, const std::string& path, int pages,
                                                     const TRunSettings& s) {
    std::vector<std::unique_ptr<TPageWork>> works;
    for (int j = 0; j < pages; ++j) {
      const TPageJob job{0, j, pages - 1, path, fs::path(path).filename().string()};
      works.push_back(producer.Produce(job, s));
      EXPECT_FALSE(works.back()->Error);
    }
    return works;
  }

  qptest::ScratchDir scratch{"pagesource"};
};

// Each input is opened once however many pages it has, and read about once on every
// route: its size plus its directories, read again by the route's directory look.
// The strips are large enough to go past the source's block cache, so a second
// reading of them for the copy would show.
TEST_F(PageSourceTest, EachInputIsOpenedOnceAndReadOnceOnEveryRoute) {
  using qptest::TTiffKind;
  const std::string rgb = Tiff("rgb.tif", TTiffKind::Rgb, 3, COMPRESSION_NONE, 500, 400, 0, 100);
  const std::string lzw = Tiff("lzw.tif", TTiffKind::Rgb, 3, COMPRESSION_LZW, 500, 400, 0, 100);
  // One strip of several hundred kilobytes per page: only what the page kept spares a
  // second reading of it.
  const std::string big = Tiff("big.tif", TTiffKind::Rgb, 2, COMPRESSION_LZW, 1500, 1000, 0, 1000);
  struct TCase {
    const char* name;
    std::string path;
    TRunSettings settings;
    int preview;
    TPageRoute route;
    bool kept;
  };
  const TCase cases[] = {
      {"verified copy", rgb, Settings(ccNone), 0, prKeepVerified, true},
      {"verified copy with preview", rgb, Settings(ccNone), 40, prKeepVerified, true},
      {"re-encoded", rgb, Settings(ccNone, true), 0, prCodeAfresh, false},
      {"LZW into PackBits", lzw, Settings(ccPackbits), 0, prCodeAfresh, false},
      {"LZW kept", lzw, Settings(ccLZW), 0, prKeepVerified, true},
      {"LZW kept, large strips", big, Settings(ccLZW), 0, prKeepVerified, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPageSource source;
    TPageProducer producer(source, c.preview);
    const int pages = qptest::LibtiffPageCount(c.path);
    const auto works = ProduceAll(producer, c.path, pages, c.settings);
    for (const auto& w : works) {
      EXPECT_EQ(w->FailLine, "");
      EXPECT_EQ(w->Route, c.route);
      EXPECT_EQ(w->Kept, c.kept);
    }
    EXPECT_EQ(source.Opens(), 1);
    const auto size = static_cast<long long>(fs::file_size(c.path));
    EXPECT_GE(source.BytesRead(), size);
    // A directory read again costs at most the two blocks of 4 KiB it lies in.
    EXPECT_LE(source.BytesRead(), size + pages * 8192) << "file of " << size << " bytes";
  }
}

TEST_F(PageSourceTest, RouteIsChosenFromTheDirectoryAndTheSettings) {
  TRunSettings extractJPEG = Settings(ccLZW);
  extractJPEG.Mode = omExtractJPEG;
  TRunSettings resized = Settings(ccLZW);
  resized.Resize = rmPercentage;
  struct TCase {
    const char* name;
    int bits, samples;
    TIOTIFFCompression compression;
    TRunSettings settings;
    TPageRoute route;
  };
  const TCase cases[] = {
      {"LZW kept", 8, 3, ioTIFF_LZW, Settings(ccLZW), prKeepVerified},
      {"LZW into PackBits", 8, 3, ioTIFF_LZW, Settings(ccPackbits), prCodeAfresh},
      {"colour page under G4 stays LZW", 8, 3, ioTIFF_LZW, Settings(ccG4), prKeepVerified},
      {"G4 kept unread", 1, 1, ioTIFF_G4FAX, Settings(ccG4, false, false), prKeepUnread},
      {"G4 verified", 1, 1, ioTIFF_G4FAX, Settings(ccG4), prKeepVerified},
      {"G4 into G3", 1, 1, ioTIFF_G4FAX, Settings(ccG3), prCodeAfresh},
      {"Auto keeps G4 unread", 1, 1, ioTIFF_G4FAX, Settings(ccAuto, false, false), prKeepUnread},
      {"Auto keeps PackBits", 8, 3, ioTIFF_PACKBITS, Settings(ccAuto), prKeepVerified},
      {"Auto codes a JPEG page afresh", 8, 3, ioTIFF_JPEG, Settings(ccAuto), prCodeAfresh},
      {"Auto codes Adobe Deflate afresh", 8, 3, ioTIFF_DEFLATE, Settings(ccAuto), prCodeAfresh},
      {"Auto keeps Deflate", 8, 3, ioTIFF_ZIP, Settings(ccAuto), prKeepVerified},
      {"Auto codes an unknown compression afresh", 8, 3, ioTIFF_UNKNOWN, Settings(ccAuto), prCodeAfresh},
      {"Auto re-encoded", 8, 3, ioTIFF_LZW, Settings(ccAuto, true), prCodeAfresh},
      {"JPEG page", 8, 3, ioTIFF_JPEG, Settings(ccJPEG), prCodeAfresh},
      {"re-encoded", 8, 3, ioTIFF_LZW, Settings(ccLZW, true), prCodeAfresh},
      {"resized", 8, 3, ioTIFF_LZW, resized, prCodeAfresh},
      {"JPEG output", 8, 3, ioTIFF_LZW, extractJPEG, prCodeAfresh},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParamsVals d;
    d.FileType = ioTIFF;
    d.Width = 10;
    d.Height = 10;
    d.BitsPerSample = c.bits;
    d.SamplesPerPixel = c.samples;
    d.TIFF_Compression = c.compression;
    EXPECT_EQ(ChoosePageRoute(d, c.settings), c.route);
  }
  // A JPEG photo keeps its coded data under JPEG and Auto, as a TIFF-JPEG page.
  TIOParamsVals photo;
  photo.FileType = ioJPEG;
  photo.Width = photo.Height = 10;
  EXPECT_EQ(ChoosePageRoute(photo, Settings(ccAuto)), prKeepVerified);
  EXPECT_EQ(ChoosePageRoute(photo, Settings(ccJPEG)), prKeepVerified);
  EXPECT_EQ(ChoosePageRoute(photo, Settings(ccLZW)), prCodeAfresh);
}

// A page whose strips were verified, then the file rewritten in place (same size, a
// newer time) before the strips are taken: the page fails, it never takes them.
TEST_F(PageSourceTest, FileChangedBetweenTheVerifyingDecodeAndTheCopyFailsThePage) {
  const std::string path = scratch.File("rgb.tif");
  const std::string other = Tiff("other.tif", qptest::TTiffKind::Rgb, 2, COMPRESSION_NONE, 150, 97, 7);
  const std::vector<char> otherBytes = FileBytes(other);
  const std::string fresh = Tiff("fresh.tif", qptest::TTiffKind::Rgb, 2, COMPRESSION_NONE);
  ASSERT_EQ(otherBytes.size(), fs::file_size(fresh));
  for (const int preview : {0, 40}) {
    SCOPED_TRACE(preview);
    fs::copy_file(fresh, path, fs::copy_options::overwrite_existing);
    TPageSource source;
    bool changed = false;
    source.StepHook = [&](const std::string&, int page, TPageSource::TStep step) {
      if (page == 1 && step == TPageSource::psDecoded && !changed) {
        changed = true;
        RewriteSameSize(path, otherBytes);
      }
    };
    TPageProducer producer(source, preview);
    const auto works = ProduceAll(producer, path, 2, Settings(ccNone));
    EXPECT_EQ(works[0]->FailLine, "");
    EXPECT_TRUE(works[0]->Kept);
    EXPECT_TRUE(changed);
    EXPECT_EQ(works[1]->FailLine, "Cannot read rgb.tif Page 2: the file changed while it was being read");
    EXPECT_EQ(works[1]->Prepared, nullptr);
  }
}

// Between two pages, a rewrite with the same size and a newer time, and a new file
// renamed over the old name: the pages before stay, the pages after fail (the page
// chain and blocks read before are not taken for the new file's).
TEST_F(PageSourceTest, FileChangedBetweenPagesFailsTheFollowingPages) {
  const std::string path = scratch.File("pages.tif");
  const std::string other = Tiff("other.tif", qptest::TTiffKind::Gray, 3, COMPRESSION_NONE, 150, 97, 7);
  const std::vector<char> otherBytes = FileBytes(other);
  const std::string replacement = Tiff("replacement.tif", qptest::TTiffKind::Gray, 3, COMPRESSION_NONE, 150, 97, 9);
  const std::string fresh = Tiff("fresh.tif", qptest::TTiffKind::Gray, 3, COMPRESSION_NONE);
  struct TCase {
    const char* name;
    bool reencode;
    bool rename;
  };
  for (const TCase c : {TCase{"rewritten, kept pages", false, false}, TCase{"rewritten, coded afresh", true, false},
                        TCase{"renamed over", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::copy_file(fresh, path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(otherBytes.size(), fs::file_size(path));
    const std::string renamed = scratch.File("renamed.tif");
    fs::copy_file(replacement, renamed, fs::copy_options::overwrite_existing);
    TPageSource source;
    TPageProducer producer(source, 0);
    const TRunSettings s = Settings(ccNone, c.reencode);
    std::vector<std::unique_ptr<TPageWork>> works;
    for (int j = 0; j < 3; ++j) {
      if (j == 1) {
        if (c.rename) fs::rename(renamed, path);
        else RewriteSameSize(path, otherBytes);
      }
      works.push_back(producer.Produce(TPageJob{0, j, 2, path, "pages.tif"}, s));
    }
    EXPECT_EQ(works[0]->FailLine, "");
    EXPECT_EQ(works[1]->FailLine, "Cannot read pages.tif Page 2: the file changed while it was being read");
    EXPECT_EQ(works[2]->FailLine, "Cannot read pages.tif Page 3: the file changed while it was being read");
    EXPECT_EQ(source.Opens(), 1);
  }
}

}  // namespace
}  // namespace quire
