// The codecs behind the dispatcher: loads and saves by extension.
#include <gtest/gtest.h>

#include <filesystem>

#include "formats/imageio.h"
#include "tests/support/files.h"
#include "tests/support/pattern.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

// The one writer and its record serve both extensions, while each file is read by a fresh reader,
// so the width and the 200 dpi seen after the load must have come from the file and not from
// shared state.
TEST(JpegPngDispatch, SaveAndLoadThroughTheDispatcher) {
  TIEBitmap bmp;
  qptest::FillPattern(bmp, 33, 21);
  TIEImageIO io(&bmp);
  for (const char* ext : {".png", ".jpg"}) {
    SCOPED_TRACE(ext);
    const std::string path = qptest::TempPath("disp", ext);
    io.Params().SetDpiX(200);
    io.Params().SetDpiY(200);
    // The writer is chosen from the extension of the path, so the same bitmap goes out once as PNG
    // and once as JPEG.
    io.SaveToFile(path);
    EXPECT_FALSE(io.Aborting());
    TIEBitmap back;
    TIEImageIO in(&back);
    in.LoadFromFile(path);
    EXPECT_FALSE(in.Aborting());
    EXPECT_EQ(back.Width(), 33);
    EXPECT_EQ(in.Params().DpiX(), 200);
    std::filesystem::remove(path);
  }
  // A PNG under a JPEG name fails cleanly.
  TIEBitmap back;
  TIEImageIO in(&back);
  in.LoadFromFile(qptest::CorpusPath("pngsuite/basn2c08.png"), 3);
  EXPECT_TRUE(in.Aborting());
}

// Each case writes one format, gives the file another format's extension, and expects the reader
// to report the written format in FileType with the full 33 by 21 size.
TEST(JpegPngDispatch, TheContentDecidesTheFormatNotTheName) {
  TIEBitmap bmp;
  qptest::FillPattern(bmp, 33, 21);
  struct Case { const char* savedAs; const char* namedAs; int format; };
  const Case cases[] = {{".png", ".jpg", ioPNG}, {".tif", ".png", ioTIFF}, {".jpg", ".tif", ioJPEG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.savedAs) + " named " + c.namedAs);
    const std::string saved = qptest::TempPath("content", c.savedAs);
    const std::string named = qptest::TempPath("content", c.namedAs);
    TIEImageIO out(&bmp);
    out.SaveToFile(saved);
    ASSERT_FALSE(out.Aborting());
    // Only the name changes here; the bytes stay those the first writer produced.
    std::filesystem::rename(saved, named);
    TIEBitmap back;
    TIEImageIO in(&back);
    in.LoadFromFile(named);
    EXPECT_FALSE(in.Aborting());
    EXPECT_EQ(in.Params().FileType, c.format);
    EXPECT_EQ(back.Width(), 33);
    EXPECT_EQ(back.Height(), 21);
    std::filesystem::remove(named);
  }
}

}  // namespace
}  // namespace quire
