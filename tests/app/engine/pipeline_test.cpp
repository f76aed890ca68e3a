// Runs on several threads against runs on one, and pages copied with their coded
// strips: outputs compared byte for byte, pages read back with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/engine/batch.h"
#include "app/engine/pipeline.h"
#include "tests/app/engine/engine_test_host.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

// Runs here show a preview unless a case turns it off.
struct TLogHost : enginetest::TTestHost {
  TLogHost() { Width = 40; }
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
    qptest::TTiffPages layout;
    layout.kind = kind;
    layout.width = 150;
    layout.height = 97;
    layout.pages = pages;
    layout.compression = compression;
    layout.rowsPerStrip = rowsPerStrip;
    layout.predictor = predictor;
    layout.sample = [](int p, std::uint32_t x, std::uint32_t y, int c) {
      return static_cast<std::uint8_t>((x * 3 + y * 5 + c * 70 + p * 40) % 251 < 120 ? x + y * 2 + c : 250 - x);
    };
    EXPECT_TRUE(qptest::WriteTiffPages(path, layout)) << path;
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

  void RunDamagedCopy();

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
                                             "Stopping Process Now", "Merging and Saving merged.tif", "Stopped."};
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
// first: the page fails with its reason and the pages around it are written. With no
// preview the strips are decoded only to verify them, and must still be decoded.
TEST_F(PipelineTest, DamagedStripOfACopyCandidateIsDetected) {
  struct TCase {
    int preview;
    const char* verify;
  };
  for (const TCase c : {TCase{40, "false"}, TCase{0, "true"}, TCase{0, "false"}}) {
    SCOPED_TRACE(std::to_string(c.preview) + " " + c.verify);
    host.Width = c.preview;
    engine.Settings().verifycopies = c.verify;  // "false": decoded all the same, not a bilevel page
    RunDamagedCopy();
  }
}

void PipelineTest::RunDamagedCopy() {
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
  engine.ClearList();
  engine.AddFile(rgb);
  Run("2");
  ASSERT_EQ(host.Lines.size(), 6u);
  EXPECT_EQ(host.Lines[2], "Cannot read rgb.tif Page 2: the LZW data of strip 2 is damaged");
  const auto out = ReadPages((dir / "out" / "merged.tif").string());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].strips == source[0].strips);
  EXPECT_TRUE(out[1].strips == source[2].strips);
  EXPECT_EQ(out[1].rgba, source[2].rgba);
  EXPECT_EQ(engine.Stats().PagesFailed, 1);
}


// A JPEG file made with libjpeg: components 1, 3 (YCbCr, or RGB as the Adobe segment
// says) or 4 (CMYK), the luma sampled h x v, a comment and JFIF segment that the copy
// leaves out.
std::vector<std::uint8_t> MakeJPEG(int w, int h, int components, int hs, int vs, bool progressive, bool rgb) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  if (rgb) jpeg_set_colorspace(&c, JCS_RGB);
  if (components == 3) {
    c.comp_info[0].h_samp_factor = hs;
    c.comp_info[0].v_samp_factor = vs;
  }
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const char note[] = "made for a test";
  jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(note), sizeof note);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(w * components));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < components; ++k)
        row[static_cast<std::size_t>(x * components + k)] =
            static_cast<JSAMPLE>((x * (3 + k) + y * (5 - k) + ((x / 7 + y / 5) % 2) * 90) & 0xFF);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> out(mem, mem + size);
  std::free(mem);
  return out;
}

// What libjpeg decodes from a stream, as libtiff's RGBA words (gray spread to R, G, B).
std::vector<std::uint32_t> DecodeJPEG(const std::vector<std::uint8_t>& data) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  const int n = d.output_components;
  std::vector<JSAMPLE> row(static_cast<std::size_t>(d.output_width) * static_cast<std::size_t>(n));
  std::vector<std::uint32_t> rgba;
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
    for (std::size_t x = 0; x < d.output_width; ++x) {
      const std::uint32_t R = row[x * n], G = row[x * n + (n > 1 ? 1 : 0)], B = row[x * n + (n > 1 ? 2 : 0)];
      rgba.push_back(R | G << 8 | B << 16 | 0xFF000000u);
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return rgba;
}

// The bytes from the first SOS marker on: the same only when the coded data was kept.
std::vector<std::uint8_t> FromScan(const std::vector<std::uint8_t>& b) {
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) return {b.begin() + static_cast<std::ptrdiff_t>(i), b.end()};
  return {};
}

// JPEG photos into a TIFF-JPEG merge keep their coded data as the page's one strip:
// libtiff decodes the page to what libjpeg decodes from the file. Progressive, CMYK
// and RGB-coded files and a forced re-encoding code the page afresh.
TEST_F(PipelineTest, JPEGPagesKeepTheirCodedData) {
  struct Case { const char* name; int w, h, components, hs, vs; bool progressive, rgb; std::uint16_t photometric; bool kept; };
  const Case cases[] = {
      {"gray", 64, 48, 1, 1, 1, false, false, PHOTOMETRIC_MINISBLACK, true},
      {"420", 67, 45, 3, 2, 2, false, false, PHOTOMETRIC_YCBCR, true},
      {"422", 33, 17, 3, 2, 1, false, false, PHOTOMETRIC_YCBCR, true},
      {"444", 50, 31, 3, 1, 1, false, false, PHOTOMETRIC_YCBCR, true},
      {"progressive", 40, 30, 3, 2, 2, true, false, PHOTOMETRIC_YCBCR, false},
      {"cmyk", 40, 30, 4, 1, 1, false, false, PHOTOMETRIC_YCBCR, false},
      {"rgb", 40, 30, 3, 1, 1, false, true, PHOTOMETRIC_YCBCR, false},
  };
  std::vector<std::vector<std::uint8_t>> sources;
  for (const Case& c : cases) {
    sources.push_back(MakeJPEG(c.w, c.h, c.components, c.hs, c.vs, c.progressive, c.rgb));
    const fs::path path = dir / "in" / (std::string(c.name) + ".jpg");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sources.back().data()), static_cast<std::streamsize>(sources.back().size()));
    engine.AddFile(path.string());
  }
  engine.Settings().tiffcompression = "JPEG";
  for (const char* reencode : {"false", "true"}) {
    SCOPED_TRACE(std::string("reencode ") + reencode);
    engine.Settings().reencode = reencode;
    Run("2");
    const std::string merged = (dir / "out" / "merged.tif").string();
    const auto out = ReadPages(merged);
    ASSERT_EQ(out.size(), std::size(cases));
    TIFF* t = TIFFOpen(merged.c_str(), "r");
    ASSERT_NE(t, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i, TIFFReadDirectory(t)) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const bool kept = c.kept && std::string(reencode) == "false";
      std::uint16_t compression = 0, photometric = 0, hs = 0, vs = 0;
      TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
      TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
      TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
      EXPECT_EQ(compression, COMPRESSION_JPEG);
      EXPECT_EQ(out[i].w, static_cast<std::uint32_t>(c.w));
      ASSERT_EQ(out[i].strips.size(), 1u);
      ASSERT_FALSE(out[i].rgba.empty());
      EXPECT_EQ(FromScan(out[i].strips[0]) == FromScan(sources[i]), kept);
      if (!kept) continue;
      EXPECT_EQ(photometric, c.photometric);
      if (c.components == 3) {
        EXPECT_EQ(hs * 10 + vs, c.hs * 10 + c.vs);
      }
      EXPECT_TRUE(out[i].rgba == DecodeJPEG(sources[i]));
      // The comment and JFIF segments stay behind.
      EXPECT_LT(out[i].strips[0].size(), sources[i].size());
    }
    TIFFClose(t);
  }
}

// The workers never start an item a window or more ahead of the one the caller waits
// for, however slowly the caller takes them: memory stays a few pages.
TEST(OrderedWorkersTest, WorkersStayWithinTheirWindow) {
  for (const int window : {1, 2, 3}) {
    SCOPED_TRACE(window);
    std::atomic<int> waitingFor{0};
    std::atomic<int> furthest{-100};
    const int count = 40;
    TOrderedWorkers<int> workers(count, 3, window, [&](int k) {
      const int ahead = k - waitingFor.load();
      int seen = furthest.load();
      while (ahead > seen && !furthest.compare_exchange_weak(seen, ahead)) {
      }
      return std::make_unique<int>(k);
    });
    for (int k = 0; k < count; ++k) {
      waitingFor = k;
      const auto item = workers.Take(k);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(*item, k);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(furthest.load(), window);
    EXPECT_EQ(furthest.load(), window - 1);  // and they do work ahead
  }
}

}  // namespace
}  // namespace quire
