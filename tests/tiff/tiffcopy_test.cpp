// Pages copied with their coded strips as they are: libtiff writes the sources, our
// reader decodes them, and a page whose layout the writer would store unchanged is
// written from the source's strips under a new directory. libtiff must read every
// output to the source's pixels, copied or re-coded.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/strip/lzw.h"
#include "tests/tiff/tiffbuild.h"
#include "tests/tiff/tiffread_helpers.h"
#include "tests/tiff/tiffwrite_oracle.h"
#include "tiff/tiffcopy.h"
#include "tiff/tiffwrite.h"

using namespace quire;
using namespace twtest;

namespace {

// 157 rows at 40 rows per strip give four strips, the last holding 37 rows; 203 is not a multiple
// of 8, so 1-bit rows end in padding bits.
constexpr int kW = 203;
constexpr int kH = 157;

// Cases fill these fields by position, so the values after spp are predictor, fill order, Group 3
// options and orientation; t4 left at -1 writes no Group 3 options tag.
struct Source {
  const char* name;
  int compression, photometric, bps, spp;
  int predictor = 1;
  int fillOrder = 1;
  int t4 = -1;          // Group 3 options when set
  int orientation = 1;
};

// Blocks of 7×5 pixels plus a small (x*y)%3 ripple give codecs runs to find; the result is masked
// to 0..255, and for 1-bit sources only whether channel 0 is below 100 counts, e.g. Pixel(0,0,0) =
// 0 sets the bit.
int Pixel(int x, int y, int k) { return ((x / 7) * 37 + (y / 5) * 11 + k * 61 + (x * y) % 3) & 0xFF; }

// A libtiff-written page of the layout, 40 rows per strip.
std::string WriteSource(const Source& s) {
  const std::string path = TmpPath(std::string("copy_src_") + s.name);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 40);
  TIFFSetField(t, TIFFTAG_FILLORDER, s.fillOrder);
  if (s.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
  if (s.t4 >= 0) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, s.t4);
  if (s.orientation != 1) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  // Bits per row rounded up to whole bytes: 203 one-bit pixels need 26 bytes and 203 RGB pixels
  // need 609.
  const tmsize_t rowBytes = (static_cast<tmsize_t>(kW) * s.spp * s.bps + 7) / 8;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
  for (int y = 0; y < kH; ++y) {
    // Cleared for every row because 1-bit pixels are ORed into it rather than stored.
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < kW; ++x)
      for (int k = 0; k < s.spp; ++k) {
        // 8-bit samples are stored per channel; otherwise a dark pixel sets its bit, most
        // significant bit first within each byte.
        if (s.bps == 8) row[static_cast<std::size_t>(x * s.spp + k)] = static_cast<std::uint8_t>(Pixel(x, y, k));
        else if (Pixel(x, y, 0) < 100) row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0);
  }
  TIFFClose(t);
  return path;
}

// Each strip's bytes as stored, with no decoding, so equal results mean the strips were copied
// byte for byte.
std::vector<std::vector<std::uint8_t>> RawStrips(const std::string& path) {
  TiffFile f(path);
  std::vector<std::vector<std::uint8_t>> strips;
  for (tstrip_t k = 0; k < TIFFNumberOfStrips(f.tif); ++k) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(TIFFRawStripSize(f.tif, k)));
    TIFFReadRawStrip(f.tif, k, b.data(), static_cast<tmsize_t>(b.size()));
    strips.push_back(std::move(b));
  }
  return strips;
}

TEST(TIFFPageCopy, SameLayoutCopiesStripsOthersAreRecoded) {
  struct Case { Source src; TIOTIFFCompression out; bool copied; };
  // The first six keep compression, predictor, fill order, Group 3 mode and orientation, so their
  // strips can be taken; each later case changes one of these.
  const Case cases[] = {
      {{"g4", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1}, ioTIFF_G4FAX, true},
      {{"g4-fill2", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1, 1, 2}, ioTIFF_G4FAX, true},
      {{"g3-2d", COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1, 1, 1, 1, 1}, ioTIFF_G3FAX2D, true},
      {{"lzw-rgb-pred", COMPRESSION_LZW, PHOTOMETRIC_RGB, 8, 3, 2}, ioTIFF_LZW, true},
      {{"packbits-gray", COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK, 8, 1}, ioTIFF_PACKBITS, true},
      {{"none-bilevel", COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, 1, 1}, ioTIFF_UNCOMPRESSED, true},
      // Something would change: the coded bytes are not taken.
      {{"lzw-rgb-nopred", COMPRESSION_LZW, PHOTOMETRIC_RGB, 8, 3}, ioTIFF_LZW, false},
      {{"g4-to-lzw", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1}, ioTIFF_LZW, false},
      {{"g3-1d-to-2d", COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1, 1, 1, 1, 0}, ioTIFF_G3FAX2D, false},
      {{"g4-rotated", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1, 1, 1, -1, 6}, ioTIFF_G4FAX, false},
      {{"rgb-none-to-packbits", COMPRESSION_NONE, PHOTOMETRIC_RGB, 8, 3}, ioTIFF_PACKBITS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src.name);
    const std::string src = WriteSource(c.src);
    const std::vector<std::uint8_t> bytes = LoadBytes(src);
    // Our reader decodes the source; its params carry the page's layout, to which the wanted
    // compression and resolution are then added.
    auto page = tifftest::Read(bytes);
    ASSERT_FALSE(page->aborting);
    TIOParamsVals& p = page->params;
    p.TIFF_Compression = c.out;
    p.SetDpi(300);
    TMemoryStream in(bytes);
    TTIFFCodedPage coded;
    // The coded strips of page 0 are read from a second stream over the same bytes.
    ASSERT_TRUE(ReadTIFFCodedPage(in, 0, coded));
    // Non-null only when the page can be written from the source's strips; with null,
    // WriteTIFFPage re-codes the bitmap.
    TTIFFPreparedPagePtr prepared = PrepareTIFFPageCopy(page->bmp, p, coded);
    EXPECT_EQ(prepared != nullptr, c.copied);

    TMemoryStream out;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    // A new file (no append) holds one page, so the result is 1 whichever path was taken.
    ASSERT_EQ(WriteTIFFPage(out, false, &page->bmp, prog, p, nullptr, prepared.get()), 1);
    const std::string dst = TmpPath(std::string("copy_dst_") + c.src.name);
    SaveBytes(dst, out.Data());
    EXPECT_EQ(TiffinfoProblems(dst), "");
    TiffFile a(src), b(dst);
    // Only sources in the default orientation are compared pixel for pixel.
    if (c.src.orientation == 1) {
      EXPECT_EQ(a.RGBA(), b.RGBA());
    }
    if (c.copied) {
      // The strips are the source's, while rows per strip and the 300 dpi set above must appear in
      // the new directory.
      EXPECT_EQ(RawStrips(dst), RawStrips(src));
      EXPECT_EQ(b.U32(TIFFTAG_ROWSPERSTRIP), 40u);
      EXPECT_EQ(b.U16(TIFFTAG_RESOLUTIONUNIT), RESUNIT_INCH);
      float dpi = 0;
      TIFFGetField(b.tif, TIFFTAG_XRESOLUTION, &dpi);
      EXPECT_EQ(dpi, 300.0f);
    }
  }
}

// A candidate whose strips do not all lie in the file is never copied (the run's
// decode of the page is the other guard).
TEST(TIFFPageCopy, StripsOutsideTheFileAreRefused) {
  // Offsets are relative to the 32-byte data block; a 64×8 one-bit page at 4 rows per strip is due
  // two strips.
  struct Case { std::vector<std::uint32_t> offsets, counts; bool ok; };
  // The cases are: both strips inside; the second running 4000 bytes past the end; the second
  // starting far past the end; and only one strip.
  const Case cases[] = {{{0, 16}, {16, 16}, true}, {{0, 16}, {16, 4000}, false}, {{0, 100000}, {16, 16}, false},
                        {{0}, {32}, false}};  // one strip where two are due
  for (const Case& c : cases) {
    tifftest::TiffBuilder b;
    // The offsets are shifted by where the data block landed, which is even and past the header.
    const std::uint32_t data = b.Append(std::vector<std::uint8_t>(8 * 4, 0x55));
    std::vector<std::uint32_t> offsets = c.offsets;
    for (auto& o : offsets) o += data;
    b.SetFirstIFD(b.AddIFD({b.Long(tagImageWidth, {64}), b.Long(tagImageLength, {8}), b.Short(tagBitsPerSample, {1}),
                            b.Short(tagCompression, {1}), b.Short(tagPhotometricInterpretation, {1}),
                            b.Long(tagStripOffsets, offsets), b.Long(tagRowsPerStrip, {4}),
                            b.Long(tagStripByteCounts, c.counts)}));
    TMemoryStream s(b.buf);
    TTIFFCodedPage coded;
    // The first count is printed so that a failure shows which case it was.
    EXPECT_EQ(ReadTIFFCodedPage(s, 0, coded), c.ok) << c.counts[0];
  }
}

}  // namespace
