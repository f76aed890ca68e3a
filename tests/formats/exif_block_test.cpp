// The EXIF APP1 block of JPEG files: built on save (checked with exiftool), parsed
// on load (also from exiftool's own blocks), damaged blocks refused cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "formats/imageio.h"
#include "tests/tiff/tiffjpeg_helpers.h"
#include "tiff/exif_block.h"

namespace quire {
namespace {

using namespace tjtest;

int CountEXIFMarkers(const TIEMarkerList& list) {
  int n = 0;
  for (int i = 0; i < list.GetCount(); ++i)
    if (list.GetMarkerType(i) == 0xE1 && list.GetMarkerLength(i) >= 4 &&
        std::memcmp(list.GetMarkerData(i), "Exif", 4) == 0)
      ++n;
  return n;
}

// APP1 segments of a JPEG file that carry "Exif".
int CountEXIFSegments(const std::vector<std::uint8_t>& f) {
  int n = 0;
  std::size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xDA) {
    const std::size_t len = (std::size_t(f[i + 2]) << 8) | f[i + 3];
    if (f[i + 1] == 0xE1 && i + 8 <= f.size() && std::memcmp(&f[i + 4], "Exif", 4) == 0) ++n;
    i += 2 + len;
  }
  return n;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(EXIFSave, ExiftoolReadsCopyrightResolutionOrientation) {
  TIEBitmap b = Picture(80, 60);
  TIEImageIO io(&b);
  TIOParamsVals& p = io.Params();
  p.EXIF_HasEXIFData = true;
  p.EXIF_Copyright = "Quire Test 2024";
  p.SetDpiX(200);
  p.SetDpiY(150);
  p.SetTIFF_Orientation(6);
  const std::string path = Temp("exif", ".jpg");
  io.SaveToFileJpeg(path);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(Trim(twtest::Run("exiftool -s3 -EXIF:Copyright '" + path + "'")), "Quire Test 2024");
  EXPECT_EQ(Trim(twtest::Run("exiftool -s3 -n -EXIF:XResolution '" + path + "'")), "200");
  EXPECT_EQ(Trim(twtest::Run("exiftool -s3 -n -EXIF:YResolution '" + path + "'")), "150");
  EXPECT_EQ(Trim(twtest::Run("exiftool -s3 -n -EXIF:Orientation '" + path + "'")), "6");
  EXPECT_EQ(Trim(twtest::Run("exiftool -validate -warning -a '" + path + "'")).find("Error"), std::string::npos);

  // And our own reader gets them back.
  TIEBitmap back;
  TIEImageIO in(&back);
  in.LoadFromFileJpeg(path);
  ASSERT_FALSE(in.Aborting());
  EXPECT_TRUE(in.Params().EXIF_HasEXIFData);
  EXPECT_EQ(in.Params().EXIF_Copyright, "Quire Test 2024");
  EXPECT_EQ(in.Params().EXIF_Orientation(), 6);
  EXPECT_DOUBLE_EQ(in.Params().EXIF_XResolution(), 200);
}

TEST(EXIFSave, TwoSavesLeaveOneEXIFMarker) {
  TIEBitmap b = Picture(40, 30);
  TIEImageIO io(&b);
  io.Params().EXIF_HasEXIFData = true;
  io.Params().EXIF_Copyright = "one";
  const std::string path = Temp("twice", ".jpg");
  io.SaveToFileJpeg(path);
  io.Params().EXIF_Copyright = "two";
  io.SaveToFileJpeg(path);
  EXPECT_EQ(CountEXIFMarkers(io.Params().JPEG_MarkerList), 1);
  EXPECT_EQ(CountEXIFSegments(twtest::LoadBytes(path)), 1);
  EXPECT_EQ(Trim(twtest::Run("exiftool -s3 -EXIF:Copyright '" + path + "'")), "two");
}

// A block written by exiftool: text tags, orientation and the resolution (taken
// from EXIF when the file has no JFIF density).
TEST(EXIFLoad, ParsesExiftoolBlock) {
  TIEBitmap b = Picture(48, 32);
  TIEImageIO io(&b);
  io.Params().JPEG_ColorSpace = ioJPEG_RGB;  // no JFIF header, so no density
  const std::string path = Temp("etool", ".jpg");
  io.SaveToFileJpeg(path);
  const std::string out = twtest::Run(
      "exiftool -q -overwrite_original -EXIF:Copyright='(c) Someone' -EXIF:Artist=Painter "
      "-EXIF:XResolution=150 -EXIF:YResolution=150 -EXIF:ResolutionUnit=inches -EXIF:Orientation#=3 "
      "-EXIF:Make=Maker '" + path + "'");
  ASSERT_EQ(Trim(out), "");
  TIEBitmap back;
  TIEImageIO in(&back);
  in.LoadFromFileJpeg(path);
  ASSERT_FALSE(in.Aborting());
  const TIOParamsVals& p = in.Params();
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Copyright, "(c) Someone");
  EXPECT_EQ(p.EXIF_Artist, "Painter");
  EXPECT_EQ(p.EXIF_Make, "Maker");
  EXPECT_EQ(p.EXIF_Orientation(), 3);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.DpiY(), 150);
}

// The thumbnail travels as old-style JPEG in a second directory; exiftool finds
// it and our parser reads it back.
TEST(EXIFBlock, ThumbnailRoundTrip) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Copyright = "thumb";
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(Picture(64, 48));
  const std::vector<std::uint8_t> block = BuildEXIFBlock(p);
  ASSERT_GT(block.size(), 14u);
  EXPECT_EQ(std::memcmp(block.data(), "Exif\0\0II*\0", 10), 0);
  EXPECT_LE(static_cast<std::int64_t>(block.size()), kEXIFMaxPayload);

  TIOParamsVals q;
  ASSERT_TRUE(ParseEXIFBlock(block.data(), static_cast<std::int64_t>(block.size()), q));
  EXPECT_EQ(q.EXIF_Copyright, "thumb");
  ASSERT_NE(q.EXIF_Bitmap, nullptr);
  EXPECT_LT(MeanDiff(*p.EXIF_Bitmap, *q.EXIF_Bitmap), 4.0);

  // The same block in a JPEG file, as exiftool sees it.
  TIEBitmap b = Picture(100, 80);
  TIEImageIO io(&b);
  io.Params().EXIF_HasEXIFData = true;
  io.Params().EXIF_Bitmap = std::make_unique<TIEBitmap>(Picture(64, 48));
  const std::string path = Temp("thumb", ".jpg");
  io.SaveToFileJpeg(path);
  const std::string thumb = Temp("thumb_out", ".jpg");
  twtest::Run("exiftool -b -ThumbnailImage '" + path + "' > '" + thumb + "'");
  const std::vector<std::uint8_t> t = twtest::LoadBytes(thumb);
  ASSERT_GT(t.size(), 100u);
  EXPECT_EQ(t[0], 0xFF);
  EXPECT_EQ(t[1], 0xD8);
  EXPECT_EQ(Trim(twtest::Run("exiftool -s3 -n -IFD1:Compression -IFD1:ImageWidth '" + path + "'")), "6\n64");
}

TEST(EXIFBlock, NotEXIFIsNotRecognised) {
  TIOParamsVals p;
  const std::uint8_t xmp[] = "http://ns.adobe.com/xap/1.0/";
  EXPECT_FALSE(ParseEXIFBlock(xmp, sizeof xmp, p));
  EXPECT_FALSE(ParseEXIFBlock(nullptr, 0, p));
  EXPECT_FALSE(p.EXIF_HasEXIFData);
}

// Damaged blocks: refused with the record untouched, or parsed as far as they
// go, never read outside the payload (the sanitizers watch).
TEST(EXIFBlock, DamagedBlocksAreRefusedCleanly) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const auto le32 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                     std::uint8_t(v >> 24)};
  };
  std::vector<std::uint8_t> head = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
  std::vector<Case> cases;
  cases.push_back({"prefix only", {'E', 'x', 'i', 'f', 0, 0}});
  cases.push_back({"bad byte order", {'E', 'x', 'i', 'f', 0, 0, 'X', 'X', 42, 0, 8, 0, 0, 0}});
  {
    auto b = head;
    auto o = le32(0x7FFFFFF0);
    b.insert(b.end(), o.begin(), o.end());
    cases.push_back({"directory offset past the end", b});
  }
  {
    auto b = head;
    auto o = le32(8);
    b.insert(b.end(), o.begin(), o.end());
    b.push_back(0xFF);  // entry count 65535 with no entries
    b.push_back(0xFF);
    cases.push_back({"entry count past the end", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParamsVals p;
    EXPECT_FALSE(ParseEXIFBlock(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()), p));
    EXPECT_FALSE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  }

  // A good block with a thumbnail, cut short and with bytes changed.
  TIOParamsVals src;
  src.EXIF_HasEXIFData = true;
  src.EXIF_Copyright = "fuzz";
  src.EXIF_Artist = "someone with a long name";
  src.EXIF_GPSVersionID = "2.2.0.0";
  src.EXIF_Bitmap = std::make_unique<TIEBitmap>(Picture(40, 30));
  const std::vector<std::uint8_t> good = BuildEXIFBlock(src);
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bad = good;
    if (round % 3 == 0) bad.resize(6 + rng() % (good.size() - 6));
    for (int k = 0; k < 1 + round % 6; ++k) bad[6 + rng() % (bad.size() - 6)] = static_cast<std::uint8_t>(rng());
    TIOParamsVals p;
    ParseEXIFBlock(bad.data(), static_cast<std::int64_t>(bad.size()), p);
    if (p.EXIF_Bitmap != nullptr && !p.EXIF_Bitmap->IsEmpty()) {
      EXPECT_LE(p.EXIF_Bitmap->Width(), 400);
      EXPECT_LE(p.EXIF_Bitmap->Height(), 400);
    }
  }
}

}  // namespace
}  // namespace quire
