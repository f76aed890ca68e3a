// The dispatcher: routing by extension and content, the finish step, the record
// reset rules, insertion results and the file errors.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "formats/imageio.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder and a single reader bound to one bitmap, so successive
// loads in a test share the same record and error state.
class DispatchTest : public ::testing::Test {
protected:
  // Paths are built inside the scratch folder.
  std::string P(const std::string& name) const { return scratch.File(name); }

  // RGB TIFF written by libtiff, page p filled with (p, 2p, 3p).
  static void WriteTiff(const std::string& path, int pages, const char* mode = "w") {
    qptest::TTiffPages layout;
    layout.kind = qptest::TTiffKind::Rgb;
    layout.width = 5;
    layout.height = 4;
    layout.pages = pages;
    // The sample for channel c of page p is (c + 1) * p, so page 2 reads as r = 2, g = 4, b = 6 at
    // every pixel, which is what the page checks below look for.
    layout.sample = [](int p, std::uint32_t, std::uint32_t, int c) { return static_cast<std::uint8_t>((c + 1) * p); };
    ASSERT_TRUE(qptest::WriteTiffPages(path, layout, mode)) << path;
  }

  static int LibtiffPages(const std::string& path) { return qptest::LibtiffPageCount(path); }

  // Members are built in declaration order, so bmp exists before io takes its address.
  qptest::ScratchDir scratch{"dispatch"};
  TIEBitmap bmp;
  TIEImageIO io{&bmp};
};

TEST_F(DispatchTest, ExtensionChoosesTheReaderIgnoringCase) {
  // Upper-case, mixed-case and the .xif spelling all reach the TIFF reader.
  for (const char* name : {"scan.TIF", "scan.xif", "scan.Tiff"}) {
    WriteTiff(P(name), 3);
    io.Params().SetImageIndex(2);
    io.LoadFromFile(P(name), -1);
    EXPECT_FALSE(io.Aborting()) << name;
    EXPECT_EQ(io.Params().FileType, ioTIFF) << name;
    ASSERT_EQ(bmp.Width(), 5) << name;
    // A red value of 2 proves the third page was decoded and not the first, whose samples are all
    // 0.
    EXPECT_EQ(bmp.Pixels(0, 0).r, 2) << name;  // page index 2
    EXPECT_EQ(bmp.Pixels(0, 0).b, 6) << name;
  }
  // The lookup takes the extension with or without its dot and in any case, and gives nullptr for
  // one it does not know.
  EXPECT_EQ(IEFileFormatByExtension(".JPE")->FileType, ioJPEG);
  EXPECT_EQ(IEFileFormatByExtension("png")->FileType, ioPNG);
  EXPECT_EQ(IEFileFormatByExtension(".txt"), nullptr);
  EXPECT_EQ(IEFileFormats().front().FullName, "TIFF Bitmap");
}

// Both failures happen before any reading, so the 3 by 3 bitmap filled with 7 must come through
// unchanged.
TEST_F(DispatchTest, EmptyNameAndUnknownExtensionAbortWithoutTouchingTheBitmap) {
  bmp.Allocate(3, 3, ie8g);
  bmp.Fill(7);
  int finished = 0;
  io.OnFinishWork = [&] { ++finished; };
  io.LoadFromFile("", -1);
  EXPECT_TRUE(io.Aborting());
  io.LoadFromFile(P("notes.txt"), -1);
  EXPECT_TRUE(io.Aborting());
  // The finish callback runs for each aborted load as well, once per call.
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(bmp.Pixels_ie8(1, 1), 7);
}

TEST_F(DispatchTest, ContentProbeAndExtensionCheck) {
  // A PNG signature behind a .jpg name: the load goes to the JPEG reader by name and
  // fails; the verified probe refuses the mismatch.
  {
    std::ofstream f(P("photo.jpg"), std::ios::binary);
    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    f.write(reinterpret_cast<const char*>(png), sizeof png);
  }
  io.LoadFromFile(P("photo.jpg"), -1);
  EXPECT_TRUE(io.Aborting());
  // With the check on, a .jpg name over PNG content gives 0; without it, the content alone answers
  // ioPNG.
  EXPECT_EQ(io.ProbeFileFormat(P("photo.jpg"), true), 0);
  EXPECT_EQ(io.ProbeFileFormat(P("photo.jpg"), false), ioPNG);
  // A missing file makes the probe return 0 rather than throw.
  EXPECT_EQ(io.ProbeFileFormat(P("missing.tif"), true), 0);

  WriteTiff(P("real.tif"), 1);
  EXPECT_EQ(io.ProbeFileFormat(P("real.tif"), true), ioTIFF);

  // A first directory without ImageLength is not taken for TIFF.
  TMemoryStream s;
  // The header points at offset 8, where a single entry sets ImageWidth to 5 and the
  // next-directory link is 0.
  const unsigned char noLength[] = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header
                                    1, 0,                            // one entry
                                    0, 1, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0,  // ImageWidth = 5
                                    0, 0, 0, 0};
  s.Write(noLength, sizeof noLength);
  s.SetPosition(0);
  EXPECT_EQ(TIEImageIO::ProbeStreamFormat(s), 0);
  // The probe leaves the stream where it found it.
  EXPECT_EQ(s.Position(), 0);

  TMemoryStream jpeg;
  // The JPEG signature begins at offset 40, after junk bytes, and the probe still names JPEG.
  std::vector<std::uint8_t> junkThenJpeg(40, 0x11);
  junkThenJpeg.insert(junkThenJpeg.end(), {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0});
  jpeg.Write(junkThenJpeg.data(), static_cast<std::int64_t>(junkThenJpeg.size()));
  jpeg.SetPosition(0);
  EXPECT_EQ(TIEImageIO::ProbeStreamFormat(jpeg), ioJPEG);
}

TEST_F(DispatchTest, ParamsFromFileCountsPagesAndSurvivesErrors) {
  WriteTiff(P("five.tif"), 5);
  io.Params().SetImageIndex(0);
  io.ParamsFromFile(P("five.tif"));
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  EXPECT_EQ(io.Params().TIFF_ImageCount, 5);
  // Only the header is read: the page count is filled in while the bitmap stays empty.
  EXPECT_TRUE(bmp.IsEmpty());  // no pixels decoded
  io.ParamsFromFile(P("nothing-here.tif"));
  // A missing file clears the format to 0 without raising.
  EXPECT_EQ(io.Params().FileType, 0);
}

TEST_F(DispatchTest, LoadsResetFieldsOfTheOtherFormats) {
  WriteTiff(P("a.tif"), 1);
  io.Params().JPEG_ColorSpace = ioJPEG_CMYK;
  io.LoadFromFile(P("a.tif"), -1);
  // A JPEG field left over from earlier use goes back to its default on a TIFF load.
  EXPECT_EQ(io.Params().JPEG_ColorSpace, ioJPEG_YCbCr);
  EXPECT_EQ(io.Params().DpiX(), 300);  // no resolution in the file: 300
}

TEST_F(DispatchTest, SaveInsertAndAppendBeyondTheEnd) {
  WriteTiff(P("three.tif"), 3);
  bmp.Allocate(7, 6, ie24RGB);
  bmp.Fill(0x0000FF);
  io.Params().TIFF_Compression = ioTIFF_UNCOMPRESSED;
  io.Params().SetImageIndex(99);
  // Index 99 is past the three pages, so the page is appended; the value returned matches the page
  // count libtiff then reports, here 4.
  EXPECT_EQ(io.InsertToFileTIFF(P("three.tif")), 4);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(LibtiffPages(P("three.tif")), 4);

  io.Params().SetImageIndex(0);
  // Index 0 inserts at the front, and the count grows to 5.
  EXPECT_EQ(io.InsertToFileTIFF(P("three.tif")), 5);
  EXPECT_EQ(LibtiffPages(P("three.tif")), 5);

  io.SaveToFile(P("out.tiff"), -1);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  // A plain save to a new file gives a single page.
  EXPECT_EQ(LibtiffPages(P("out.tiff")), 1);

  // A big-endian target refuses insertions and is left as it was.
  WriteTiff(P("big.tif"), 2, "wb");
  const auto before = fs::file_size(P("big.tif"));
  EXPECT_EQ(io.InsertToFileTIFF(P("big.tif")), 0);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(fs::file_size(P("big.tif")), before);
}

TEST_F(DispatchTest, FileErrorsAreRaisedWithTheSystemMessages) {
  try {
    io.LoadFromFile(P("absent.tif"), -1);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // rfind with position 0 tests that the message starts with this text; the system's own message
    // follows the period and space.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + P("absent.tif") + "\". ", 0), 0u) << e.what();
  }
  bmp.Allocate(2, 2, ie8g);
  try {
    io.SaveToFileTIFF(P("no/such/folder/x.tif"));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"", 0), 0u) << e.what();
  }
}

// The cases run in order on one reader, so each must replace the error left by the one before, and
// the last shows that a successful load clears it.
TEST_F(DispatchTest, LastErrorNamesTheCauseOfEachFailure) {
  WriteTiff(P("two.tif"), 2);
  {  // a transparency mask, which is no page to show
    TIFF* t = TIFFOpen(P("mask.tif").c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MASK);
    std::uint8_t row[2] = {};
    TIFFWriteScanline(t, row, 0, 0);
    TIFFClose(t);
  }
  std::ofstream(P("text.jpg")) << "plain text, no JPEG marker anywhere";
  WriteTiff(P("big.tif"), 1, "wb");
  struct Case {
    const char* name;
    std::function<void()> run;
    bool aborting;
    TIEErrorCause cause;
    std::string detail;
  };
  const Case cases[] = {
      {"missing file", [&] { EXPECT_ANY_THROW(io.LoadFromFile(P("absent.tif"))); }, true, ieeIO,
       std::strerror(ENOENT)},
      {"mask page", [&] { io.LoadFromFile(P("mask.tif")); }, true, ieeUnsupported,
       "unsupported photometric interpretation: 4"},
      {"page past the chain",
       [&] {
         // Index 4 counts from zero, hence "page 5" in the detail; this failure leaves Aborting
         // false.
         io.Params().SetImageIndex(4);
         io.LoadFromFile(P("two.tif"));
       },
       false, ieeNoPage, "page 5 is not in the file, which has 2 pages"},
      {"no JPEG marker", [&] { io.LoadFromFile(P("text.jpg")); }, true, ieeNotImage, "no JPEG start-of-image marker"},
      {"full disk",
       [&] {
         // The index goes back to 0 so the load succeeds and there is a bitmap to write; /dev/full
         // then refuses the write with ENOSPC.
         io.Params().SetImageIndex(0);
         io.LoadFromFile(P("two.tif"));
         io.SaveToFileTIFF("/dev/full");
       },
       true, ieeIO, std::strerror(ENOSPC)},
      {"big-endian insert", [&] { io.InsertToFileTIFF(P("big.tif")); }, true, ieeUnsupported,
       "pages can only be added to little-endian TIFF files"},
      {"unknown writer", [&] { io.SaveToFile(P("x.bmp")); }, true, ieeUnsupported,
       "no writer for the file type \".bmp\""},
      {"success clears it", [&] { io.LoadFromFile(P("two.tif")); }, false, ieeNone, ""},
  };
  for (const Case& c : cases) {
    // Where /dev/full cannot be opened for writing, the full-disk case is skipped.
    if (std::string(c.name) == "full disk" && access("/dev/full", W_OK) != 0) continue;
    c.run();
    EXPECT_EQ(io.Aborting(), c.aborting) << c.name;
    EXPECT_EQ(io.LastError().Cause, c.cause) << c.name << ": " << io.LastError().Message();
    EXPECT_EQ(io.LastError().Detail, c.detail) << c.name;
  }
}

}  // namespace
}  // namespace quire
