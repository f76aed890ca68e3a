// Runs on several threads against runs on one, and pages copied with their coded
// strips: outputs compared byte for byte, pages read back with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/engine/batch.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

class TLogHost : public IEngineHost {
public:
  std::vector<std::string> Lines;
  std::function<void()> OnYield;
  void LogLine(const std::string& line) override { Lines.push_back(line); }
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void ProcessMessages() override {
    if (OnYield) OnYield();
  }
  void SetPageNumberText(const std::string&) override {}
  void SetPageList(int, int) override {}
  int PreviewWidth() override { return 40; }
  void ShowPreview(const TIEBitmap&) override {}
  void ClearPreview() override {}
  void SaveSettings() override {}
};

std::vector<char> FileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct TPage {
  std::uint32_t w = 0, h = 0, rowsPerStrip = 0;
  std::vector<std::uint32_t> rgba;
  std::vector<std::vector<std::uint8_t>> strips;  // as stored
};

std::vector<TPage> ReadPages(const std::string& path) {
  std::vector<TPage> pages;
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return pages;
  do {
    TPage p;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip);
    p.rgba.resize(static_cast<std::size_t>(p.w) * p.h);
    if (!TIFFReadRGBAImageOriented(t, p.w, p.h, p.rgba.data(), ORIENTATION_TOPLEFT, 0)) p.rgba.clear();
    for (tstrip_t k = 0; k < TIFFNumberOfStrips(t); ++k) {
      std::vector<std::uint8_t> b(static_cast<std::size_t>(TIFFRawStripSize(t, k)));
      TIFFReadRawStrip(t, k, b.data(), static_cast<tmsize_t>(b.size()));
      p.strips.push_back(std::move(b));
    }
    pages.push_back(std::move(p));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return pages;
}

class PipelineTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / "in");
    engine.Settings().savein = (dir / "out").string();
  }

  std::string Tiff(const std::string& name, qptest::TTiffKind kind, int pages, std::uint16_t compression,
                   std::uint32_t rowsPerStrip = 0, bool predictor = false) {
    const std::string path = (dir / "in" / name).string();
    qptest::TTiffPages spec;
    spec.kind = kind;
    spec.width = 150;
    spec.height = 97;
    spec.pages = pages;
    spec.compression = compression;
    spec.rowsPerStrip = rowsPerStrip;
    spec.predictor = predictor;
    spec.sample = [](int p, std::uint32_t x, std::uint32_t y, int c) {
      return static_cast<std::uint8_t>((x * 3 + y * 5 + c * 70 + p * 40) % 251 < 120 ? x + y * 2 + c : 250 - x);
    };
    EXPECT_TRUE(qptest::WriteTiffPages(path, spec)) << path;
    return path;
  }

  // A photo-like page saved by our own JPEG or PNG writer.
  std::string Picture(const std::string& name) {
    TIEBitmap b(130, 90, ie24RGB);
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x)
        b.SetPixels_ie24RGB(x, y, TRGB{static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 3),
                                       static_cast<std::uint8_t>((x * y) & 0xFF)});
    TIEImageIO io(&b);
    const std::string path = (dir / "in" / name).string();
    io.SaveToFile(path, -1);
    return path;
  }

  // The run with the given thread count: its log and every output file's bytes.
  struct TRun {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::vector<char>>> files;
  };
  TRun Run(const std::string& threads) {
    fs::remove_all(dir / "out");
    host.Lines.clear();
    engine.Settings().threads = threads;
    engine.Start();
    TRun r{host.Lines, {}};
    std::vector<fs::path> outs;
    for (const auto& e : fs::directory_iterator(dir / "out")) outs.push_back(e.path());
    std::sort(outs.begin(), outs.end());
    for (const auto& p : outs) r.files.emplace_back(p.filename().string(), FileBytes(p));
    return r;
  }

  qptest::ScratchDir scratch{"pipeline"};
  fs::path dir = scratch.Path();
  TLogHost host;
  TBatchEngine engine{host};
};

TEST_F(PipelineTest, ThreadedRunsWriteWhatOneThreadWrites) {
  using qptest::TTiffKind;
  engine.AddFile(Tiff("bw.tif", TTiffKind::Bilevel, 3, COMPRESSION_CCITTFAX4, 20));
  engine.AddFile(Tiff("gray.tif", TTiffKind::Gray, 2, COMPRESSION_LZW));
  engine.AddFile(Tiff("rgb.tif", TTiffKind::Rgb, 2, COMPRESSION_LZW, 30, true));
  engine.AddFile(Picture("photo.jpg"));
  engine.AddFile(Picture("logo.png"));
  fs::copy_file(dir / "in" / "gray.tif", dir / "in" / "gone.tif");
  engine.AddFile((dir / "in" / "gone.tif").string());  // listed, then missing
  fs::remove(dir / "in" / "gone.tif");
  struct Case { const char* mode; const char* compression; const char* resize; };
  const Case cases[] = {
      {kMergeMode, "LZW", "As Is"},         {kMergeMode, "CCITT G4", "As Is"},
      {kMergeMode, "Packbits", "1/2x"},     {kMergeMode, "JPEG", "As Is"},
      {kMergeMode, "Auto", "3/4x"},         {kExtractTIFF, "LZW", "3/4x"},
      {kExtractTIFF, "CCITT G4", "As Is"},  {kExtractPNG, "LZW", "As Is"},
      {kExtractJPEG, "LZW", "1/2x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + c.compression + ", " + c.resize);
    engine.Settings().imageformat = c.mode;
    engine.Settings().tiffcompression = c.compression;
    engine.Settings().resizingmethod = c.resize;
    const TRun one = Run("1");
    ASSERT_FALSE(one.files.empty());
    for (const char* threads : {"2", "5"}) {
      const TRun many = Run(threads);
      EXPECT_EQ(many.lines, one.lines) << threads << " threads";
      EXPECT_TRUE(many.files == one.files) << threads << " threads";
    }
    EXPECT_EQ(engine.Stats().PagesFailed, 2);  // the two pages of the missing file
  }
}

// Stop during page 3 of 8: page 3 is finished, page 4 says so, and the target is a
// valid file of the first three pages, whatever the workers had started.
TEST_F(PipelineTest, StopKeepsTheLogAndLeavesAValidFile) {
  engine.AddFile(Tiff("a.tif", qptest::TTiffKind::Rgb, 8, COMPRESSION_LZW));
  bool asked = false;  // Stop yields once itself
  host.OnYield = [&] {
    if (!asked && !host.Lines.empty() && host.Lines.back() == "Processing a.tif Page 3") {
      asked = true;
      engine.Stop();
    }
  };
  const TRun one = Run("1");
  asked = false;
  const TRun many = Run("4");
  const std::vector<std::string> expected = {"Processing a.tif Page 1", "Processing a.tif Page 2",
                                             "Processing a.tif Page 3", "Processing a.tif Page 4",
                                             "Stopping Process Now", "Merging and Saving merged.tif", "All Done."};
  EXPECT_EQ(one.lines, expected);
  EXPECT_EQ(many.lines, expected);
  EXPECT_TRUE(many.files == one.files);
  const auto pages = ReadPages((dir / "out" / "merged.tif").string());
  ASSERT_EQ(pages.size(), 3u);
  const auto source = ReadPages((dir / "in" / "a.tif").string());
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].rgba, source[i].rgba) << i;
}

// A page needing no pixel change is stored with its source's coded strips (copied,
// with or without decoding it first); a forced re-encoding or another compression
// codes it afresh. Either way it reads back as the source.
TEST_F(PipelineTest, UntouchedPagesAreCopiedAndDecodeAsTheSource) {
  using qptest::TTiffKind;
  const std::string bw = Tiff("bw.tif", TTiffKind::Bilevel, 2, COMPRESSION_CCITTFAX4, 7);
  const std::string rgb = Tiff("rgb.tif", TTiffKind::Rgb, 1, COMPRESSION_LZW, 11, true);
  const auto source = ReadPages(bw);
  const auto sourceRgb = ReadPages(rgb);
  struct Case { const char* compression; const char* reencode; const char* verify; bool bwCopied, rgbCopied; };
  const Case cases[] = {
      // G4 cannot take the colour page: it goes to LZW with the predictor, as it came.
      {"CCITT G4", "false", "true", true, true},  {"CCITT G4", "false", "false", true, true},
      {"CCITT G4", "true", "true", false, false}, {"LZW", "false", "true", false, true},
      {"LZW", "false", "false", false, true},
  };
  engine.AddFile(bw);
  engine.AddFile(rgb);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.compression) + " reencode " + c.reencode + " verify " + c.verify);
    engine.Settings().tiffcompression = c.compression;
    engine.Settings().reencode = c.reencode;
    engine.Settings().verifycopies = c.verify;
    Run("2");
    const auto out = ReadPages((dir / "out" / "merged.tif").string());
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[static_cast<std::size_t>(i)].rgba, source[static_cast<std::size_t>(i)].rgba);
      EXPECT_EQ(out[static_cast<std::size_t>(i)].strips == source[static_cast<std::size_t>(i)].strips, c.bwCopied);
    }
    EXPECT_EQ(out[2].rgba, sourceRgb[0].rgba);
    EXPECT_EQ(out[2].strips == sourceRgb[0].strips, c.rgbCopied);
  }
}

// A candidate for copying whose strip is damaged is caught by the decode that comes
// first: the page fails with its reason and the pages around it are written.
TEST_F(PipelineTest, DamagedStripOfACopyCandidateIsDetected) {
  const std::string rgb = Tiff("rgb.tif", qptest::TTiffKind::Rgb, 3, COMPRESSION_LZW, 11, true);
  const auto source = ReadPages(rgb);
  toff_t at = 0;
  {
    TIFF* t = TIFFOpen(rgb.c_str(), "r");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(TIFFSetDirectory(t, 1));
    at = TIFFGetStrileOffset(t, 2);
    TIFFClose(t);
  }
  {
    // Clear, then a code of 300 right after it: no LZW stream may hold that.
    std::fstream f(rgb, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    const char bad[3] = {static_cast<char>(0x80), 0x4B, 0x00};
    f.write(bad, 3);
  }
  engine.AddFile(rgb);
  engine.Settings().verifycopies = "false";  // decoded all the same: not a bilevel page
  Run("2");
  ASSERT_EQ(host.Lines.size(), 6u);
  EXPECT_EQ(host.Lines[2].rfind("Cannot read rgb.tif Page 2: ", 0), 0u) << host.Lines[2];
  const auto out = ReadPages((dir / "out" / "merged.tif").string());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].strips == source[0].strips);
  EXPECT_TRUE(out[1].strips == source[2].strips);
  EXPECT_EQ(engine.Stats().PagesFailed, 1);
}

}  // namespace
}  // namespace quire
