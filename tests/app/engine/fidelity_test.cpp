// Runs that must give back what came in: sample layouts, colours and the log of a
// compression the page cannot take. Inputs are written and outputs read by libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/engine/batch.h"
#include "tests/app/engine/engine_test_host.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

using TLogHost = enginetest::TTestHost;

// A page layout as libtiff stores it.
struct TLayout {
  // Builds the input's file name (name plus ".tif") and the scoped trace, so two entries of one
  // table with the same name would write to the same input path.
  const char* name;
  // Passed straight to TIFFSetField as BitsPerSample, SamplesPerPixel and a libtiff PHOTOMETRIC_
  // value, and used by Pattern to size each row.
  int bps, spp, photometric;
  int extra = 0;  // ExtraSamples value of the last sample, 0 for none
};

// Raw page contents and tags, as libtiff decodes them.
struct TRawPage {
  // photometric starts at -1 because 0 is itself a valid value (MinIsWhite), so -1 marks a page
  // without the tag. predictor stays 1 unless the page is LZW and carries the tag. If the file
  // cannot be opened, every field keeps these defaults.
  int bps = 0, spp = 0, photometric = -1, compression = 0, predictor = 1;
  // Left at 0 when the page has no resolution tags, since TIFFGetField does not write to its
  // argument when the tag is absent.
  float xres = 0, yres = 0;
  std::uint32_t w = 0, h = 0;
  // Every decoded scanline back to back, TIFFScanlineSize bytes each. This is the same packing
  // Pattern produces, so the two compare with ==.
  std::vector<std::uint8_t> rows;
  std::vector<std::uint16_t> colormap;  // r, g, b blocks of 2^bps entries
};

// Builds h rows of packed samples for a layout, each row rounded up to whole bytes. Each byte
// depends on its column and row within the packed row, not on pixel boundaries, so sub-byte and
// 16-bit layouts get varied samples too.
std::vector<std::uint8_t> Pattern(const TLayout& l, std::uint32_t w, std::uint32_t h) {
  // Bits per row rounded up to bytes. For gray4 at w=37 that is 37*1*4 = 148 bits, so (148+7)/8 =
  // 19 bytes. For palette1 it is 37 bits, so 5 bytes.
  const std::size_t rowBytes = (static_cast<std::size_t>(w) * l.spp * l.bps + 7) / 8;
  std::vector<std::uint8_t> data(rowBytes * h);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t y = i / rowBytes, x = i % rowBytes;
    // The cast wraps the sum modulo 256. The (x*y)%7 term keeps rows from being plain shifted
    // copies of one another.
    data[i] = static_cast<std::uint8_t>(x * 37 + y * 11 + (x * y) % 7);
  }
  // Bits past the last pixel of a row are padding: zero, as every writer leaves them.
  const std::size_t used = static_cast<std::size_t>(w) * l.spp * l.bps % 8;
  // used counts the pixel bits in a row's last byte; 0 means the row ends on a byte boundary and
  // needs no mask. For gray4 at w=37, 148%8 = 4, and 0xFF00>>4 truncates to 0xF0. For palette1,
  // 37%8 = 5, giving 0xF8. The mask keeps the high bits and clears the rest, so the decoded output
  // can equal the pattern byte for byte.
  if (used != 0)
    for (std::size_t y = 0; y < h; ++y) data[(y + 1) * rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> used);
  return data;
}

// Two colours that are not black and white for a 1-bit palette; a spread of
// colours for larger ones.
std::vector<std::uint16_t> Colormap(int bps) {
  // Palette size per channel: 2 entries at 1 bit, 256 at 8 bits. This is also the count ReadTiff
  // copies from each colormap array.
  const std::size_t n = std::size_t{1} << bps;
  // Three consecutive blocks of n entries (red, then green, then blue). This is the layout
  // WriteTiff splits into the three pointers TIFFSetField takes.
  std::vector<std::uint16_t> map(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each channel is a value in 0..255 scaled by 257 into 16 bits, so 255 becomes 65535. For the
    // 1-bit map, entry 0 is (200, 180, 10) and entry 1 is (253, 21, 39) before scaling, neither of
    // them black or white.
    map[i] = static_cast<std::uint16_t>((i * 53 + 200) % 256 * 257);
    map[n + i] = static_cast<std::uint16_t>((i * 97 + 180) % 256 * 257);
    map[2 * n + i] = static_cast<std::uint16_t>((i * 29 + 10) % 256 * 257);
  }
  return map;
}

// Writes one uncompressed, contiguous page whose rows are data split into h equal slices. The
// ASSERT_NE returns from this void helper on failure, and the calling test then fails.
void WriteTiff(const std::string& path, const TLayout& l, std::uint32_t w, std::uint32_t h,
               const std::vector<std::uint8_t>& data) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // A single strip holding the whole page.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  // CMYK pages get an explicit InkSet so the four samples read as cyan, magenta, yellow and black.
  if (l.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  // Only one extra sample is ever declared, so extra describes the last sample, e.g. alpha as the
  // fourth of an RGBA page or the fifth of a CMYK one.
  if (l.extra != 0) {
    const auto extra = static_cast<std::uint16_t>(l.extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<std::uint16_t> map;
  // Palette pages must carry a colormap. Colormap is deterministic, so tests can rebuild the
  // expected map with the same call.
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    map = Colormap(l.bps);
    const std::size_t n = map.size() / 3;
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  // Row size is inferred from the buffer. The 3x1 rgba8 input of 12 bytes gives 12 bytes per row,
  // so data.size() must be an exact multiple of h.
  const std::size_t rowBytes = data.size() / h;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Each row is copied into its own vector because TIFFWriteScanline takes a non-const buffer
    // while data is const.
    std::vector<std::uint8_t> row(data.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                                  data.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    // The return value is not checked. A failed write shows up later as a failed open or
    // mismatched samples in ReadTiff.
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
}

// Reads only the first directory. Sample data is kept as libtiff decodes it, so compressed and
// uncompressed outputs of one page compare equal.
TRawPage ReadTiff(const std::string& path) {
  TRawPage p;
  // A null handler silences libtiff warnings for the rest of the process, not just for this read.
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return p;
  std::uint16_t v = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h);
  // The Defaulted calls supply libtiff's default when a tag is absent, e.g. one sample or no
  // compression. Photometric has no such default and is read with plain TIFFGetField.
  if (TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &v)) p.bps = v;
  if (TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &v)) p.spp = v;
  if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &v)) p.photometric = v;
  if (TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &v)) p.compression = v;
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &p.xres);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, &p.yres);
  // The predictor is looked up only for LZW pages. For None, Packbits and the others it stays 1,
  // which the layout test expects.
  if (p.compression == COMPRESSION_LZW && TIFFGetField(t, TIFFTAG_PREDICTOR, &v)) p.predictor = v;
  const tmsize_t rowBytes = TIFFScanlineSize(t);
  p.rows.resize(static_cast<std::size_t>(rowBytes) * p.h);
  for (std::uint32_t y = 0; y < p.h; ++y)
    if (TIFFReadScanline(t, p.rows.data() + y * rowBytes, y, 0) < 0) p.rows.clear();
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (p.photometric == PHOTOMETRIC_PALETTE && TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) {
    // Each colormap array holds 2^bps entries, the same n that Colormap writes, so the vectors
    // compare element by element.
    const std::size_t n = std::size_t{1} << p.bps;
    p.colormap.assign(r, r + n);
    p.colormap.insert(p.colormap.end(), g, g + n);
    p.colormap.insert(p.colormap.end(), b, b + n);
  }
  TIFFClose(t);
  return p;
}

// Pixels that differ between two files as ImageMagick reads them (alpha included),
// -1 when it cannot compare them.
long DifferingPixels(const std::string& a, const std::string& b, const std::string& fuzz = "0") {
  // -metric AE prints the count of differing pixels, and 2>&1 brings that count into the pipe.
  // fuzz makes near values count as equal, e.g. "0.5%" for the 16-bit gray page that is written at
  // 8 bits.
  const std::string cmd = "compare -metric AE -fuzz " + fuzz + " '" + a + "' '" + b + "' null: 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[256] = {};
  // At most 255 bytes are read, leaving room for the terminator written below.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  const int rc = pclose(f);
  buf[n] = 0;
  char* end = nullptr;
  const long v = std::strtol(buf, &end, 10);
  // pclose returns a wait status: 0 is exit code 0 (alike) and 256 is exit code 1 (different). Any
  // other status, or output that does not begin with a number, gives -1.
  return end == buf || (rc != 0 && rc != 256) ? -1 : v;
}

// Returns the command's whole standard output, or an empty string if popen fails. The exit status
// is ignored, and stderr is included only when the command line redirects it.
std::string Shell(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Each test gets a fresh scratch directory, host and engine. Inputs go under in/, and every
// extract writes under out/.
class FidelityTest : public ::testing::Test {
protected:
  // Creates in/ and points the engine's output at out/. Extract later removes out/ wholesale, so
  // nothing a test keeps may live there.
  void SetUp() override {
    fs::create_directories(dir / "in");
    engine.Settings().savein = (dir / "out").string();
    engine.Settings().imageformat = kExtractTIFF;
  }

  // Runs one input through an extract (".tif" or ".png") and returns the output path.
  std::string Extract(const std::string& input, const std::string& ext, const std::string& compression = "LZW") {
    // Clearing the list and deleting out/ first means the returned path can only hold this run's
    // output. When the engine writes nothing, the path does not exist.
    engine.ClearList();
    fs::remove_all(dir / "out");
    engine.Settings().tiffcompression = compression;
    // ".png" and ".jpg" pick their formats; any other extension means TIFF.
    engine.Settings().imageformat = ext == ".png" ? kExtractPNG : ext == ".jpg" ? kExtractJPEG : kExtractTIFF;
    engine.AddFile(input);
    engine.Start();
    // The path the output is expected at: the input's stem plus ext under out/, e.g. in/gray4.tif
    // extracted to ".tif" gives out/gray4.tif.
    return (dir / "out" / (fs::path(input).stem().string() + ext)).string();
  }
  // Extracts to TIFF with the given compression and decodes the first page of the result.
  TRawPage RunOne(const std::string& input, const std::string& compression) {
    return ReadTiff(Extract(input, ".tif", compression));
  }

  // Members are initialised in declaration order. scratch must come before dir, which reads its
  // path, and host before engine, which is given host.
  qptest::ScratchDir scratch{"fidelity"};
  fs::path dir = scratch.Path();
  TLogHost host;
  TBatchEngine engine{host};
};

TEST_F(FidelityTest, LosslessCompressionsGiveBackEveryLayoutSampleForSample) {
  // Eight layouts, each run through three lossless codings: 24 extracts in all.
  const TLayout layouts[] = {
      {"gray8", 8, 1, PHOTOMETRIC_MINISBLACK},  {"gray4", 4, 1, PHOTOMETRIC_MINISBLACK},
      {"gray16", 16, 1, PHOTOMETRIC_MINISBLACK}, {"rgb8", 8, 3, PHOTOMETRIC_RGB},
      {"rgb16", 16, 3, PHOTOMETRIC_RGB},         {"cmyk8", 8, 4, PHOTOMETRIC_SEPARATED},
      {"palette8", 8, 1, PHOTOMETRIC_PALETTE},   {"palette1", 1, 1, PHOTOMETRIC_PALETTE},
  };
  for (const TLayout& l : layouts) {
    // An odd width makes the sub-byte rows end mid-byte: 148 bits for gray4, 37 for palette1. This
    // exercises the padding bits Pattern zeroes.
    const std::uint32_t w = 37, h = 9;
    const std::vector<std::uint8_t> data = Pattern(l, w, h);
    const std::string input = (dir / "in" / (std::string(l.name) + ".tif")).string();
    WriteTiff(input, l, w, h, data);
    // The same input is re-extracted for each coding. Extract wipes out/ every time, so each check
    // reads that coding's own output.
    for (const char* c : {"None", "LZW", "Packbits"}) {
      SCOPED_TRACE(std::string(l.name) + " " + c);
      const TRawPage out = RunOne(input, c);
      EXPECT_EQ(out.bps, l.bps);
      EXPECT_EQ(out.spp, l.spp);
      EXPECT_EQ(out.photometric, l.photometric);
      // Compares whole rows, padding bits included.
      EXPECT_TRUE(out.rows == data) << "samples differ";
      if (l.photometric == PHOTOMETRIC_PALETTE) {
        EXPECT_EQ(out.colormap, Colormap(l.bps));
      }
      // Horizontal differencing wherever the samples are continuous tones.
      const bool tones = l.photometric != PHOTOMETRIC_PALETTE && (l.bps == 8 || l.bps == 16);
      // For example, rgb8 and gray16 under LZW expect 2; gray4, palette8 and palette1 under LZW
      // expect 1; and every layout under None or Packbits expects 1.
      EXPECT_EQ(out.predictor, std::string(c) == "LZW" && tones ? 2 : 1);
    }
  }
}

// Each case asks for a coder the page cannot take. The output must be LZW with samples and
// photometric unchanged, and the log must say why.
TEST_F(FidelityTest, BilevelCodingOnAPageThatIsNotBlackAndWhiteFallsBackToLZWAndSaysSo) {
  const struct {
    TLayout layout;
    const char* compression;
    const char* why;
  } cases[] = {
      {{"gray", 8, 1, PHOTOMETRIC_MINISBLACK}, "CCITT G4", "is not black-and-white"},
      {{"rgb", 8, 3, PHOTOMETRIC_RGB}, "CCITT G3", "is not black-and-white"},
      {{"palette", 8, 1, PHOTOMETRIC_PALETTE}, "CCITT G4", "is not black-and-white"},
      {{"palette_jpeg", 8, 1, PHOTOMETRIC_PALETTE}, "JPEG", "is a palette page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.name);
    // A 20x6 page, small enough for a quick run.
    const std::vector<std::uint8_t> data = Pattern(c.layout, 20, 6);
    const std::string input = (dir / "in" / (std::string(c.layout.name) + ".tif")).string();
    WriteTiff(input, c.layout, 20, 6, data);
    const TRawPage out = RunOne(input, c.compression);
    EXPECT_EQ(out.compression, COMPRESSION_LZW);
    EXPECT_EQ(out.photometric, c.layout.photometric);
    EXPECT_TRUE(out.rows == data);
    EXPECT_TRUE(host.Logged(std::string(c.layout.name) + ".tif " + c.why + ": written with LZW"));
  }
  // A black-and-white page takes the coder it was given, without a note.
  host.Lines.clear();
  // A 1-bit MinIsWhite page is black-and-white, so G4 is accepted as asked.
  const TLayout bw{"bw", 1, 1, PHOTOMETRIC_MINISWHITE};
  const std::string input = (dir / "in" / "bw.tif").string();
  WriteTiff(input, bw, 20, 6, Pattern(bw, 20, 6));
  EXPECT_EQ(RunOne(input, "CCITT G4").compression, COMPRESSION_CCITTFAX4);
  // Checks every logged line, so any fallback note for the bilevel page fails.
  for (const auto& l : host.Lines) EXPECT_EQ(l.find("written with"), std::string::npos) << l;
}

// Each case copies a PngSuite file into in/, extracts it, checks the pixels against the source
// with ImageMagick, then looks for one line in tiffinfo or identify output.
TEST_F(FidelityTest, PngPagesKeepColoursTransparencyAndDepth) {
  const struct {
    const char* file;
    const char* ext;
    const char* check;  // a fact of the output, as identify or tiffinfo prints it
    const char* fuzz = "0";
  } cases[] = {
      {"basn3p01.png", ".tif", "Photometric Interpretation: palette color"},  // yellow and blue
      {"basn3p01.png", ".png", "Type: Palette"},
      {"tbbn3p08.png", ".tif", "Extra Samples: 1<unassoc-alpha>"},  // palette with tRNS
      // 16-bit gray with tRNS: its alpha sample is 8 bits, so the gray is too
      {"tbwn0g16.png", ".tif", "Extra Samples: 1<unassoc-alpha>", "0.5%"},
      {"basn0g16.png", ".png", "Depth: 16-bit"},
      {"basn2c16.png", ".png", "Depth: 16-bit"},
      {"basn0g16.png", ".tif", "Bits/Sample: 16"},
      {"basn2c16.png", ".tif", "Bits/Sample: 16"},
      // 16-bit transparency, colour and gray (interlaced too), kept at 16 bits
      {"basn6a16.png", ".png", "Depth: 16-bit"},
      {"basi4a16.png", ".png", "Depth: 16-bit"},
      {"basn6a16.png", ".tif", "Bits/Sample: 16"},
      {"basn4a16.png", ".tif", "Extra Samples: 1<unassoc-alpha>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " to " + c.ext);
    const std::string input = (dir / "in" / c.file).string();
    // Copied rather than read from the corpus so the output lands at out/<stem><ext>, where
    // Extract expects it.
    fs::copy_file(qptest::CorpusPath(std::string("pngsuite/") + c.file), input, fs::copy_options::overwrite_existing);
    const std::string out = Extract(input, c.ext);
    ASSERT_TRUE(fs::exists(out));
    // fuzz is "0" except for the 16-bit gray with tRNS case, whose gray comes out at 8 bits.
    EXPECT_EQ(DifferingPixels(input, out, c.fuzz), 0);
    // tiffinfo describes TIFF outputs; identify -verbose describes PNG outputs.
    const std::string facts = std::string(c.ext) == ".tif" ? Shell("tiffinfo '" + out + "' 2>&1")
                                                           : Shell("identify -verbose '" + out + "' 2>&1");
    EXPECT_NE(facts.find(c.check), std::string::npos) << facts;
  }
}

// Halving with Lanczos3 averages neighbourhoods. The check is that a lone white pixel does not
// brighten the page and that the result stays bilevel in both TIFF and PNG.
TEST_F(FidelityTest, DarkBilevelPageStaysDarkWhenHalvedWithAKernel) {
  // Black with one white speck: after Lanczos3 its mean gray is below 1.
  const TLayout bw{"dark", 1, 1, PHOTOMETRIC_MINISWHITE};
  const std::uint32_t w = 64, h = 64;
  // 64/8 = 8 bytes per row. 0xFF sets all eight bits, and in MinIsWhite a set bit is black.
  std::vector<std::uint8_t> data(w / 8 * h, 0xFF);  // MinIsWhite: 1 is black
  // Row 20 starts at byte 160, and byte 3 of that row covers x = 24..31. 0x7F clears only its
  // highest bit, the first of those eight pixels.
  data[20 * (w / 8) + 3] = 0x7F;                        // the speck at (24, 20)
  const std::string input = (dir / "in" / "dark.tif").string();
  WriteTiff(input, bw, w, h, data);
  // Settings persist across both extracts in the loop below.
  engine.Settings().resizingmethod = "1/2x";
  engine.Settings().samplingmethod = "Lanczos3";
  for (const char* ext : {".tif", ".png"}) {
    SCOPED_TRACE(ext);
    // CCITT G4 applies only to the TIFF output; the PNG ignores it.
    const std::string out = Extract(input, ext, "CCITT G4");
    // Nearly every pixel black (ImageMagick's mean brightness of the page).
    const std::string mean = Shell("convert '" + out + "' -format '%[fx:mean]' info: 2>&1");
    // fx:mean lies in 0..1, so below 0.05 means the page stayed almost entirely black.
    EXPECT_LT(std::strtod(mean.c_str(), nullptr), 0.05) << mean;
    const std::string facts = Shell("identify -verbose '" + out + "' 2>&1");
    EXPECT_NE(facts.find("Type: Bilevel"), std::string::npos) << facts;
    if (std::string(ext) == ".tif") {
      EXPECT_EQ(ReadTiff(out).compression, COMPRESSION_CCITTFAX4);
    }
  }
}

// A page with no compression of its own to keep (a PNG, made here by ImageMagick).
TEST_F(FidelityTest, AutoCompressionTakesG4ForBlackAndWhitePagesAndLZWForOthers) {
  // Each case is written as TIFF, converted to PNG so the input has no compression of its own, and
  // extracted under Auto.
  const std::uint32_t w = 40, h = 12;
  const struct {
    TLayout layout;
    bool blackAndWhite;  // samples only 0 and the maximum
    int compression;
    const char* choice;
  } cases[] = {
      {{"gray_bw", 8, 1, PHOTOMETRIC_MINISBLACK}, true, COMPRESSION_CCITTFAX4, "CCITT G4"},
      {{"rgb_bw", 8, 3, PHOTOMETRIC_RGB}, true, COMPRESSION_CCITTFAX4, "CCITT G4"},
      {{"photo", 8, 3, PHOTOMETRIC_RGB}, false, COMPRESSION_LZW, "LZW"},
      {{"gray", 8, 1, PHOTOMETRIC_MINISBLACK}, false, COMPRESSION_LZW, "LZW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.name);
    std::vector<std::uint8_t> data = Pattern(c.layout, w, h);
    if (c.blackAndWhite)
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i / c.layout.spp) % 3 == 0 ? 255 : 0;
    const std::string tiff = (dir / (std::string(c.layout.name) + ".tif")).string();
    const std::string input = (dir / "in" / (std::string(c.layout.name) + ".png")).string();
    WriteTiff(tiff, c.layout, w, h, data);
    // ImageMagick makes the PNG, and a non-zero exit stops the case.
    ASSERT_EQ(std::system(("convert '" + tiff + "' '" + input + "'").c_str()), 0);
    host.Lines.clear();
    const std::string out = Extract(input, ".tif", "Auto");
    EXPECT_EQ(ReadTiff(out).compression, c.compression);
    // Compared with the TIFF the PNG came from, so G4 must carry the page without loss.
    EXPECT_EQ(DifferingPixels(tiff, out), 0);
    EXPECT_TRUE(host.Logged(std::string(c.layout.name) + ".png: written with " + c.choice));
  }
}

// Black-and-white and gray pages extracted to JPEG, or to TIFF with JPEG strips, are
// one-component gray JPEGs: djpeg, exiftool and ImageMagick see one gray component and
// the pixels are djpeg's decode of cjpeg's coding of the same gray bytes.
TEST_F(FidelityTest, BlackAndWhiteAndGrayPagesGoToJPEGAsGray) {
  // 45x19: a width that is not a multiple of 8, so the 1-bit rows end mid-byte.
  const std::uint32_t w = 45, h = 19;
  const TLayout layouts[] = {{"bw", 1, 1, PHOTOMETRIC_MINISWHITE}, {"gray", 8, 1, PHOTOMETRIC_MINISBLACK}};
  engine.Settings().jpegquality = "85";
  for (const TLayout& l : layouts) {
    SCOPED_TRACE(l.name);
    const std::vector<std::uint8_t> data = Pattern(l, w, h);
    const std::string input = (dir / "in" / (std::string(l.name) + ".tif")).string();
    WriteTiff(input, l, w, h, data);
    // The gray bytes the page stands for (1 is black in a MinIsWhite page).
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    const std::size_t rowBytes = data.size() / h;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        pgm += l.bps == 8 ? static_cast<char>(data[y * rowBytes + x])
                          : ((data[y * rowBytes + x / 8] >> (7 - x % 8)) & 1) ? '\0' : '\xff';
    const fs::path ref = dir / (std::string(l.name) + "_ref");
    qptest::SaveBytes(ref.string() + ".pgm", std::vector<std::uint8_t>(pgm.begin(), pgm.end()));
    // cjpeg runs at quality 85, the same as jpegquality. Decoding both files with one djpeg must
    // then give identical bytes.
    Shell("cjpeg -quality 85 -outfile '" + ref.string() + ".jpg' '" + ref.string() + ".pgm'");
    const std::string want = Shell("djpeg -pnm '" + ref.string() + ".jpg'");
    const std::string out = Extract(input, ".jpg");
    ASSERT_TRUE(fs::exists(out));
    // want includes djpeg's PNM header, so a P6 (three-component) decode would not match.
    EXPECT_EQ(Shell("djpeg -pnm '" + out + "'"), want);  // P5: one gray component
    EXPECT_EQ(Shell("exiftool -s3 -ColorComponents '" + out + "'"), "1\n");
    EXPECT_EQ(Shell("identify -format '%[colorspace] %[channels]' '" + out + "'"), "Gray gray");
    // The same page again as a TIFF with JPEG strips, decoded by libtiff.
    const TRawPage tiff = ReadTiff(Extract(input, ".tif", "JPEG"));
    EXPECT_EQ(tiff.compression, COMPRESSION_JPEG);
    EXPECT_EQ(tiff.photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(tiff.spp, 1);
    EXPECT_EQ(tiff.bps, 8);
    // The last w*h bytes of want are its pixels (45*19 = 855), skipping the PNM header.
    EXPECT_EQ(std::string(tiff.rows.begin(), tiff.rows.end()), want.substr(want.size() - std::size_t(w) * h));
  }
}

// A TIFF page keeps its own compression (as tiffcp gave it), a JPEG photo its JPEG data.
TEST_F(FidelityTest, AutoCompressionKeepsEachPagesOwn) {
  const std::uint32_t w = 40, h = 12;
  const TLayout gray{"gray", 8, 1, PHOTOMETRIC_MINISBLACK}, bits{"bits", 1, 1, PHOTOMETRIC_MINISWHITE};
  const struct {
    const TLayout* layout;
    const char* tiffcp;  // -c argument
    int compression;
  } cases[] = {
      {&gray, "none", COMPRESSION_NONE},      {&gray, "lzw", COMPRESSION_LZW},
      {&gray, "packbits", COMPRESSION_PACKBITS}, {&gray, "zip", COMPRESSION_ADOBE_DEFLATE},
      {&bits, "g4", COMPRESSION_CCITTFAX4},   {&bits, "g3:2d", COMPRESSION_CCITTFAX3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tiffcp);
    const std::string plain = (dir / (std::string(c.layout->name) + ".tif")).string();
    WriteTiff(plain, *c.layout, w, h, Pattern(*c.layout, w, h));
    const std::string input = (dir / "in" / (std::string(c.layout->name) + "-own.tif")).string();
    // tiffcp re-codes the plain page with the given -c value, so the input carries that
    // compression of its own.
    ASSERT_EQ(std::system(("tiffcp -c " + std::string(c.tiffcp) + " '" + plain + "' '" + input + "'").c_str()), 0);
    const std::string out = Extract(input, ".tif", "Auto");
    // Deflate is written under its older code, which libtiff reads alike.
    const int got = ReadTiff(out).compression;
    // COMPRESSION_DEFLATE is folded into ADOBE_DEFLATE before comparing, so either code passes the
    // zip case.
    EXPECT_EQ(got == COMPRESSION_DEFLATE ? COMPRESSION_ADOBE_DEFLATE : got, c.compression);
    EXPECT_EQ(DifferingPixels(plain, out), 0);
  }
  const std::string photo = (dir / "in" / "photo.jpg").string();
  // An ImageMagick gradient saved as JPEG at quality 90.
  ASSERT_EQ(std::system(("convert -size 48x32 gradient:red-blue -quality 90 '" + photo + "'").c_str()), 0);
  const std::string out = Extract(photo, ".tif", "Auto");
  EXPECT_EQ(ReadTiff(out).compression, COMPRESSION_JPEG);
  // Zero differing pixels against the JPEG source means its coded data decodes the same, not a
  // re-coding.
  EXPECT_EQ(DifferingPixels(photo, out), 0);
  // Resized, its JPEG data cannot be kept; it is not coded lossily afresh.
  engine.Settings().resizingmethod = "1/2x";
  // After halving, the pixels are new, and Auto gives LZW rather than JPEG.
  EXPECT_EQ(ReadTiff(Extract(photo, ".tif", "Auto")).compression, COMPRESSION_LZW);
  engine.Settings().resizingmethod = "As Is";
}

TEST_F(FidelityTest, KeepSourceDpiKeepsAFaxPageItsOwnResolution) {
  const TLayout fax{"fax", 1, 1, PHOTOMETRIC_MINISWHITE};
  const std::string input = (dir / "in" / "fax.tif").string();
  WriteTiff(input, fax, 64, 16, Pattern(fax, 64, 16));
  {
    // Reopened for update to add resolution tags WriteTiff does not set. TIFFRewriteDirectory
    // stores the changed directory.
    TIFF* t = TIFFOpen(input.c_str(), "r+");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 98.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFRewriteDirectory(t);
    TIFFClose(t);
  }
  for (const char* keep : {"false", "true"}) {
    SCOPED_TRACE(keep);
    engine.Settings().keepsourcedpi = keep;
    const TRawPage out = RunOne(input, "CCITT G4");
    const bool kept = std::string(keep) == "true";
    // 150 is written when keepsourcedpi is false, since this test sets no dotsperinch.
    EXPECT_FLOAT_EQ(out.xres, kept ? 204.0f : 150.0f);
    EXPECT_FLOAT_EQ(out.yres, kept ? 98.0f : 150.0f);
  }
}

// One metadata field as exiftool reports it ("-G1 -n" names, e.g. "IFD0:Orientation").
std::string ExifTool(const std::string& path, const std::string& tag) {
  // -s3 prints only the value and -n prints it as a number. The trailing newline is stripped, so a
  // missing tag gives an empty string.
  std::string v = Shell("exiftool -s3 -n -" + tag + " '" + path + "' 2>/dev/null");
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

TEST_F(FidelityTest, KeepSourceDpiFallsBackToTheSettingForAPageWithoutAResolution) {
  const TLayout gray{"gray", 8, 1, PHOTOMETRIC_MINISBLACK};
  // A TIFF with the given resolution tags (unit 0: none written).
  auto tiff = [&](const std::string& name, float x, float y, int unit) {
    const std::string path = (dir / "in" / name).string();
    WriteTiff(path, gray, 8, 8, Pattern(gray, 8, 8));
    TIFF* t = TIFFOpen(path.c_str(), "r+");
    TIFFSetField(t, TIFFTAG_XRESOLUTION, x);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, y);
    // A unit of 0 writes no ResolutionUnit tag.
    if (unit != 0) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
    TIFFRewriteDirectory(t);
    TIFFClose(t);
    return path;
  };
  // Made by independent writers: ImageMagick writes no pHYs, cjpeg a 1:1 aspect.
  const std::string png = (dir / "in" / "nophys.png").string();
  const std::string jpg = (dir / "in" / "aspect.jpg").string();
  ASSERT_EQ(std::system(("convert -size 8x8 xc:gray '" + png + "'").c_str()), 0);
  ASSERT_EQ(std::system(("convert -size 8x8 xc:gray ppm:- | cjpeg > '" + jpg + "'").c_str()), 0);
  const struct {
    std::string input;
    float x, y;  // the output's resolution
    bool fallback;
  } cases[] = {
      {png, 72, 72, true},
      {jpg, 72, 72, true},
      {tiff("nounit.tif", 1, 1, RESUNIT_NONE), 72, 72, true},
      {tiff("zero.tif", 0, 0, RESUNIT_INCH), 72, 72, true},
      {tiff("fax.tif", 204, 98, RESUNIT_INCH), 204, 98, false},
      // Kept as it came, in its own unit.
      {tiff("cm.tif", 118.11f, 118.11f, RESUNIT_CENTIMETER), 118.11f, 118.11f, false},
  };
  engine.Settings().keepsourcedpi = "true";
  engine.Settings().dotsperinch = "72";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    host.Lines.clear();
    engine.ClearList();
    engine.AddFile(c.input);
    // PlanRun reports the fallback before anything is written. Extract then clears the list and
    // adds the file again for the real run.
    const auto plan = engine.PlanRun();
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].DpiFallback, c.fallback);
    const TRawPage out = RunOne(c.input, "LZW");
    // A tolerance of 0.01, since 118.11 is stored as a rational and read back as a float.
    EXPECT_NEAR(out.xres, c.x, 0.01);
    EXPECT_NEAR(out.yres, c.y, 0.01);
    EXPECT_EQ(host.Logged(fs::path(c.input).filename().string() + ": no resolution of its own, written at 72 dpi"),
              c.fallback);
  }
}

TEST_F(FidelityTest, MetadataSurvivesToEveryOutputFormat) {
  // Characters outside Latin-1, so each format's text field must carry UTF-8 or an equivalent.
  engine.Settings().copyrighttag = "\u00A9 \u0418\u0432\u0430\u043D Quire";  // "© Иван Quire"
  const struct {
    const char* source;  // corpus file
    const char* ext;
    const char* tag;
    const char* value;
  } cases[] = {
      {"pillow/hopper_orientation_6.jpg", ".tif", "IFD0:Orientation", "6"},
      {"pillow/hopper_orientation_6.jpg", ".jpg", "IFD0:Orientation", "6"},
      {"pillow/hopper_orientation_6.jpg", ".png", "IFD0:Orientation", "6"},
      // Beyond Latin-1: UTF-8 in the TIFF and EXIF fields, iTXt in PNG.
      {"pillow/hopper_orientation_6.jpg", ".png", "PNG:Copyright", "\u00A9 \u0418\u0432\u0430\u043D Quire"},
      {"pillow/hopper_orientation_6.jpg", ".tif", "IFD0:Copyright", "\u00A9 \u0418\u0432\u0430\u043D Quire"},
      {"pillow/hopper_orientation_6.jpg", ".jpg", "IFD0:Copyright", "\u00A9 \u0418\u0432\u0430\u043D Quire"},
      {"pillow/hopper_orientation_6.jpg", ".png", "IFD0:Copyright", "\u00A9 \u0418\u0432\u0430\u043D Quire"},
      {"pillow/hopper_orientation_6.jpg", ".tif", "XMP-dc:Rights", "\u00A9 \u0418\u0432\u0430\u043D Quire"},
      {"pillow/hopper_orientation_6.jpg", ".jpg", "XMP-dc:Rights", "\u00A9 \u0418\u0432\u0430\u043D Quire"},
      {"pillow/hopper_orientation_6.jpg", ".png", "XMP-dc:Rights", "\u00A9 \u0418\u0432\u0430\u043D Quire"},
      {"pillow/hopper.iccprofile.tif", ".png", "ICC_Profile:ProfileDescription", "sRGB IEC61966-2.1"},
      // A camera thumbnail whose directory has no size: kept as it came, JPEG layout.
      {"pillow/flower.jpg", ".jpg", "IFD1:ThumbnailLength", "5448"},
      {"pillow/flower.jpg", ".png", "IFD1:Compression", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.ext + " " + c.tag);
    const std::string input = (dir / "in" / fs::path(c.source).filename()).string();
    // Overwritten each case, because several cases share one source file name.
    fs::copy_file(qptest::CorpusPath(c.source), input, fs::copy_options::overwrite_existing);
    host.Lines.clear();
    const std::string out = Extract(input, c.ext);
    EXPECT_EQ(ExifTool(out, c.tag), c.value);
  }
  // A profile read from a PNG goes on to the next output.
  const std::string png = (dir / "profile.png").string();
  // Copied out of out/ because the next Extract deletes that directory.
  fs::copy_file(Extract((dir / "in" / "hopper.iccprofile.tif").string(), ".png"), png);
  // The profile must survive two hops, TIFF to PNG to TIFF.
  EXPECT_EQ(ExifTool(Extract(png, ".tif"), "ICC_Profile:ProfileDescription"), "sRGB IEC61966-2.1");
}

TEST_F(FidelityTest, AnEmptyCopyrightSettingLeavesThePagesOwn) {
  engine.Settings().copyrighttag = "";
  const std::string input = (dir / "in" / "ExifTool.jpg").string();
  fs::copy_file(qptest::CorpusPath("exiftool/ExifTool.jpg"), input, fs::copy_options::overwrite_existing);
  const std::string rights = ExifTool(input, "XMP-dc:Rights");
  // Guards the premise: the source must have its own Rights for the equality below to mean
  // anything.
  ASSERT_FALSE(rights.empty());
  for (const char* ext : {".tif", ".jpg", ".png"}) {
    SCOPED_TRACE(ext);
    const std::string out = Extract(input, ext);
    EXPECT_EQ(ExifTool(out, "IFD0:Copyright"), "Copyright 2004 Phil Harvey");
    EXPECT_EQ(ExifTool(out, "XMP-dc:Rights"), rights);
    // Nothing the source did not have: no PNG text of its own.
    EXPECT_EQ(ExifTool(out, "PNG:Copyright"), "");
  }
}

TEST_F(FidelityTest, EveryOrientationGoesIntoEachFormatAndBack) {
  const std::string src = qptest::CorpusPath("pillow/hopper.jpg");
  // Writes each Orientation value 1..8 into a copy of one JPEG. Each copy then goes through the
  // three formats and back to JPEG.
  for (int o = 1; o <= 8; ++o) {
    const std::string input = (dir / "in" / ("turned" + std::to_string(o) + ".jpg")).string();
    fs::copy_file(src, input, fs::copy_options::overwrite_existing);
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original -n -IFD0:Orientation=" + std::to_string(o) + " '" +
                           input + "'").c_str()),
              0);
    for (const char* ext : {".tif", ".jpg", ".png"}) {
      SCOPED_TRACE(std::to_string(o) + " into " + ext);
      const std::string out = (dir / ("o" + std::to_string(o) + ext)).string();
      // Copied to dir/o<n><ext> before the next Extract wipes out/. That copy is the input of the
      // round trip back to JPEG.
      fs::copy_file(Extract(input, ext), out, fs::copy_options::overwrite_existing);
      EXPECT_EQ(ExifTool(out, "IFD0:Orientation"), std::to_string(o));
      // And back into a JPEG from there.
      EXPECT_EQ(ExifTool(Extract(out, ".jpg"), "IFD0:Orientation"), std::to_string(o));
    }
  }
}

TEST_F(FidelityTest, EveryStaleEXIFSegmentOfAJPEGIsReplaced) {
  // A second EXIF APP1 (an empty directory) right after SOI, ahead of the real one.
  std::vector<std::uint8_t> jpeg = qptest::LoadBytes(qptest::CorpusPath("pillow/hopper_orientation_6.jpg"));
  ASSERT_GT(jpeg.size(), 2u);
  const std::uint8_t stale[] = {0xFF, 0xE1, 0, 22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                0,    0,    0, 0,  0,   0};
  // Inserted after the first two bytes, so the stale segment comes before every segment of the
  // original.
  jpeg.insert(jpeg.begin() + 2, stale, stale + sizeof stale);
  const std::string input = (dir / "in" / "two.jpg").string();
  ASSERT_TRUE(qptest::SaveBytes(input, jpeg));
  engine.Settings().copyrighttag = "Quire";
  const std::string out = Extract(input, ".jpg");
  const std::vector<std::uint8_t> bytes = qptest::LoadBytes(out);
  const std::string text(bytes.begin(), bytes.end());
  int segments = 0;
  // Counts every occurrence of the EXIF identifier in the whole output. Searching from at + 1
  // moves past each match.
  for (std::size_t at = text.find(std::string("Exif\0\0", 6)); at != std::string::npos;
       at = text.find(std::string("Exif\0\0", 6), at + 1))
    ++segments;
  EXPECT_EQ(segments, 1);
  EXPECT_EQ(ExifTool(out, "IFD0:Copyright"), "Quire");
}

// 16-bit samples as the bytes of a little-endian file.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> w) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t v : w) {
    // Low byte first, then high byte: 258 becomes {2, 1}.
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

TEST_F(FidelityTest, AssociatedAlphaIsUndoneOnLoad) {
  // Half-transparent colours stored premultiplied, an opaque and a clear pixel; the
  // output holds them divided back, with unassociated alpha.
  const struct {
    TLayout layout;
    std::vector<std::uint8_t> in, out;
    int outSpp;
  } cases[] = {
      {{"rgba8", 8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA},
       {64, 32, 128, 128, 10, 20, 30, 255, 0, 0, 0, 0},
       {128, 64, 255, 128, 10, 20, 30, 255, 0, 0, 0, 0},
       4},
      {{"gray-alpha8", 8, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA},
       {30, 60, 90, 255, 0, 0},
       {128, 128, 128, 60, 90, 90, 90, 255, 0, 0, 0, 0},
       4},
      // 16-bit pages keep 16-bit samples, the alpha as it was read
      {{"rgba16", 16, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA},
       Words({16384, 8192, 32768, 32768, 1000, 2000, 3000, 65535, 0, 0, 0, 0}),
       Words({32768, 16384, 65535, 32768, 1000, 2000, 3000, 65535, 0, 0, 0, 0}),
       4},
      {{"gray-alpha16", 16, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA},
       Words({16384, 32768, 1000, 65535, 0, 0}),
       Words({32768, 32768, 1000, 65535, 0, 0}),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.name);
    const std::string input = (dir / "in" / (std::string(c.layout.name) + ".tif")).string();
    WriteTiff(input, c.layout, 3, 1, c.in);
    const TRawPage out = RunOne(input, "None");
    ASSERT_EQ(out.spp, c.outSpp);
    // A whole-row comparison, so an unmatched sample count or rounding fails it.
    EXPECT_EQ(out.rows, c.out);
  }
}

// A CMYK page with transparency keeps its fifth sample through every lossless coding,
// associated alpha divided back (read by libtiff).
TEST_F(FidelityTest, CMYKPagesKeepTheirAlpha) {
  const struct {
    TLayout layout;
    // In the associated case, pixel 0 has alpha 128: 64 gives 128, 32 gives 64, 16 gives 32 and 8
    // gives 16. The opaque and clear pixels are unchanged.
    std::vector<std::uint8_t> in, out;
  } cases[] = {
      {{"cmyk-alpha", 8, 5, PHOTOMETRIC_SEPARATED, EXTRASAMPLE_UNASSALPHA},
       {10, 20, 30, 40, 128, 200, 100, 50, 0, 255, 1, 2, 3, 4, 0},
       {10, 20, 30, 40, 128, 200, 100, 50, 0, 255, 1, 2, 3, 4, 0}},
      {{"cmyk-associated", 8, 5, PHOTOMETRIC_SEPARATED, EXTRASAMPLE_ASSOCALPHA},
       {64, 32, 16, 8, 128, 200, 100, 50, 0, 255, 0, 0, 0, 0, 0},
       {128, 64, 32, 16, 128, 200, 100, 50, 0, 255, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.name);
    const std::string input = (dir / "in" / (std::string(c.layout.name) + ".tif")).string();
    WriteTiff(input, c.layout, 3, 1, c.in);
    const std::string zipped = (dir / "in" / (std::string(c.layout.name) + "-zip.tif")).string();
    // A Deflate copy whose compression Auto keeps.
    Shell("tiffcp -c zip '" + input + "' '" + zipped + "'");
    // Three runs: the plain page under LZW and under None, and the Deflate copy under Auto.
    const std::pair<std::string, const char*> runs[] = {{input, "LZW"}, {input, "None"}, {zipped, "Auto"}};
    for (const auto& [from, compression] : runs) {
      SCOPED_TRACE(compression);
      const std::string tif = Extract(from, ".tif", compression);
      const TRawPage out = ReadTiff(tif);
      EXPECT_EQ(out.spp, 5);
      EXPECT_EQ(out.photometric, PHOTOMETRIC_SEPARATED);
      EXPECT_EQ(out.rows, c.out);
      // Both inputs must come out marked unassociated, the associated one after division.
      EXPECT_NE(Shell("tiffinfo '" + tif + "' 2>&1").find("Extra Samples: 1<unassoc-alpha>"), std::string::npos);
    }
  }
}

// A page coded afresh keeps 16-bit transparency at 16 bits, alpha values that no
// 8-bit alpha can hold included, in TIFF (read by libtiff) and PNG (by ImageMagick).
TEST_F(FidelityTest, SixteenBitAlphaKeepsItsDepth) {
  const struct {
    TLayout layout;
    std::vector<std::uint8_t> in;
    const char* colorType;  // the PNG's IHDR colour type, as ImageMagick prints it
    std::vector<std::uint8_t> pngRGBA;  // its pixels as 16-bit R, G, B, A
  } cases[] = {
      {{"rgba16", 16, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
       Words({1, 258, 65534, 40000, 1000, 2000, 3000, 65535, 7, 8, 9, 0, 300, 301, 302, 1234}),
       "6 (RGBA)",
       Words({1, 258, 65534, 40000, 1000, 2000, 3000, 65535, 7, 8, 9, 0, 300, 301, 302, 1234})},
      {{"gray-alpha16", 16, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
       Words({258, 40000, 3000, 65535, 9, 0, 65534, 1234}),
       "4 (GrayAlpha)",
       Words({258, 258, 258, 40000, 3000, 3000, 3000, 65535, 9, 9, 9, 0, 65534, 65534, 65534, 1234})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.name);
    const std::string input = (dir / "in" / (std::string(c.layout.name) + ".tif")).string();
    WriteTiff(input, c.layout, 4, 1, c.in);
    for (const char* compression : {"LZW", "None"}) {
      SCOPED_TRACE(compression);
      const std::string tif = Extract(input, ".tif", compression);
      const TRawPage out = ReadTiff(tif);
      EXPECT_EQ(out.bps, 16);
      EXPECT_EQ(out.spp, c.layout.spp);
      EXPECT_EQ(out.photometric, c.layout.photometric);
      EXPECT_EQ(out.rows, c.in);
      EXPECT_NE(Shell("tiffinfo '" + tif + "' 2>&1").find("Extra Samples: 1<unassoc-alpha>"), std::string::npos);
    }
    // A Deflate page under Auto keeps its compression, and its alpha with it.
    const std::string zipped = (dir / "in" / (std::string(c.layout.name) + "-zip.tif")).string();
    Shell("tiffcp -c zip '" + input + "' '" + zipped + "'");
    const TRawPage deflated = ReadTiff(Extract(zipped, ".tif", "Auto"));
    // Either Deflate code is accepted.
    EXPECT_TRUE(deflated.compression == COMPRESSION_ADOBE_DEFLATE || deflated.compression == COMPRESSION_DEFLATE);
    EXPECT_EQ(deflated.spp, c.layout.spp);
    EXPECT_EQ(deflated.rows, c.in);
    const std::string png = Extract(input, ".png");
    const std::string facts = Shell("identify -verbose '" + png + "' 2>&1");
    EXPECT_NE(facts.find(std::string("png:IHDR.color_type: ") + c.colorType), std::string::npos) << facts;
    EXPECT_NE(facts.find("png:IHDR.bit_depth: 16"), std::string::npos) << facts;
    // Raw 16-bit little-endian RGBA, comparable byte for byte with the Words vectors.
    const std::string raw = Shell("convert '" + png + "' -depth 16 -endian LSB rgba:- 2>/dev/null");
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), c.pngRGBA);
  }
}

TEST_F(FidelityTest, PagePositionsKeepTheirFractions) {
  const std::string input = (dir / "in" / "positioned.tif").string();
  {
    // Written by hand because WriteTiff sets no position tags. No RowsPerStrip is set, so libtiff
    // picks the strip size.
    TIFF* t = TIFFOpen(input.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // 0.5 and 1.25 are exact in binary floating point, so EXPECT_EQ below can compare them
    // exactly.
    TIFFSetField(t, TIFFTAG_XPOSITION, 0.5f);
    TIFFSetField(t, TIFFTAG_YPOSITION, 1.25f);
    const std::uint8_t row[4] = {1, 2, 3, 4};
    // const_cast because TIFFWriteScanline takes a non-const buffer.
    TIFFWriteScanline(t, const_cast<std::uint8_t*>(row), 0, 0);
    TIFFClose(t);
  }
  for (const char* c : {"None", "LZW"}) {
    SCOPED_TRACE(c);
    TIFF* t = TIFFOpen(Extract(input, ".tif", c).c_str(), "r");
    ASSERT_NE(t, nullptr);
    float x = 0, y = 0;
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_XPOSITION, &x));
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_YPOSITION, &y));
    TIFFClose(t);
    EXPECT_EQ(x, 0.5f);
    EXPECT_EQ(y, 1.25f);
  }
}

}  // namespace
}  // namespace quire
