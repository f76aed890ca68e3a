// The EXIF APP1 block of JPEG files: built on save (checked with exiftool), parsed
// on load (also from exiftool's own blocks), damaged blocks refused cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "formats/imageio.h"
#include "tests/tiff/tiffbuild.h"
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

// A block built for a page with no EXIF of its own names its orientation, each of the
// eight (a turned page shown upright only through this tag).
TEST(EXIFBlock, EveryOrientationIsWrittenAsItIs) {
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    TIOParamsVals p;
    p.EXIF_HasEXIFData = true;
    p.SetTIFF_Orientation(o);
    const std::vector<std::uint8_t> payload = BuildEXIFBlock(p);
    TIOParamsVals back;
    ASSERT_TRUE(ParseEXIFBlock(payload.data(), static_cast<std::int64_t>(payload.size()), back));
    EXPECT_EQ(back.EXIF_Orientation(), o);
  }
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
  EXPECT_EQ(Trim(twtest::Run("exiftool -s3 -n -IFD1:Compression -IFD1:ImageWidth -IFD1:XResolution -IFD1:SubfileType '" +
                             path + "'")),
            "6\n64\n72\n1");
}

// A GPS directory the source wrote without a version keeps its position, and still
// no version: only tags that were there come back.
TEST(EXIFBlock, GPSWithoutAVersionIsKeptAsItWas) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_GPSLatitudeRef = "S";
  p.EXIF_GPSLatitudeDegrees = 33;
  p.EXIF_GPSTags = {1, 2};
  const std::vector<std::uint8_t> block = BuildEXIFBlock(p);
  TIOParamsVals q;
  ASSERT_TRUE(ParseEXIFBlock(block.data(), static_cast<std::int64_t>(block.size()), q));
  EXPECT_EQ(q.EXIF_GPSLatitudeRef, "S");
  EXPECT_EQ(q.EXIF_GPSLatitudeDegrees, 33);
  EXPECT_EQ(q.EXIF_GPSTags, (std::vector<std::int32_t>{1, 2}));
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
    if (round % 3 == 0) bad.resize(7 + rng() % (good.size() - 7));  // at least one byte past the prefix
    for (int k = 0; k < 1 + round % 6; ++k) bad[6 + rng() % (bad.size() - 6)] = static_cast<std::uint8_t>(rng());
    TIOParamsVals p;
    ParseEXIFBlock(bad.data(), static_cast<std::int64_t>(bad.size()), p);
    if (p.EXIF_Bitmap != nullptr && !p.EXIF_Bitmap->IsEmpty()) {
      EXPECT_LE(p.EXIF_Bitmap->Width(), 400);
      EXPECT_LE(p.EXIF_Bitmap->Height(), 400);
    }
  }
}

// ----- A camera's EXIF, built in code: a maker note, a GPS directory with some of
// its tags, and a thumbnail whose directory has no size (as most cameras write it).

enum TMakerKind { mkNikon, mkUnknown };

// The note's directory: inline values (SHORT, LONG, 4 UNDEFINED bytes) and
// out-of-line ones (a SHORT array, a text), in the builder's byte order. Offsets
// count from base.
std::vector<std::uint8_t> MakerDirectory(const tifftest::TiffBuilder& b, std::uint32_t dirAt, std::uint32_t base) {
  using tifftest::Entry;
  const std::vector<Entry> entries = {b.Bytes(1, 7, {'0', '2', '1', '0'}), b.Short(2, {0x1234}),
                                      b.Short(3, {1, 2, 300}), b.Ascii(4, "FINE   "), b.Long(5, {0x01020304})};
  std::vector<std::uint8_t> dir, values;
  const std::uint32_t valuesAt = dirAt + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  b.Enc16(dir, static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    b.Enc16(dir, e.tag);
    b.Enc16(dir, e.type);
    b.Enc32(dir, e.count);
    if (e.data.size() <= 4) {
      std::vector<std::uint8_t> f = e.data;
      f.resize(4, 0);
      dir.insert(dir.end(), f.begin(), f.end());
    } else {
      if (values.size() & 1) values.push_back(0);
      b.Enc32(dir, valuesAt + static_cast<std::uint32_t>(values.size()) - base);
      values.insert(values.end(), e.data.begin(), e.data.end());
    }
  }
  b.Enc32(dir, 0);
  dir.insert(dir.end(), values.begin(), values.end());
  return dir;
}

// A Nikon note carries its own big-endian TIFF header, offsets counting from it;
// a note without a signature takes the EXIF byte order and absolute offsets.
std::vector<std::uint8_t> MakerNote(const tifftest::TiffBuilder& b, TMakerKind kind, std::uint32_t noteAt) {
  if (kind == mkUnknown) return MakerDirectory(b, noteAt, 0);
  const tifftest::TiffBuilder own(false);
  std::vector<std::uint8_t> note = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
  const std::vector<std::uint8_t> dir = MakerDirectory(own, 8, 0);
  note.insert(note.end(), dir.begin(), dir.end());
  return note;
}

// The APP1 payload of a camera JPEG.
std::vector<std::uint8_t> CameraEXIF(bool littleEndian, TMakerKind kind, const std::vector<std::uint8_t>& thumbnail) {
  tifftest::TiffBuilder b(littleEndian);
  const std::uint32_t thumbAt = b.Append(thumbnail);
  const std::uint32_t ifd1 = b.AddIFD({b.Short(259, {6}), b.Long(513, {thumbAt}),
                                       b.Long(514, {static_cast<std::uint32_t>(thumbnail.size())})});
  if (b.buf.size() & 1) b.buf.push_back(0);
  const auto noteAt = static_cast<std::uint32_t>(b.buf.size());
  const std::vector<std::uint8_t> note = MakerNote(b, kind, noteAt);
  b.Append(note);
  const std::uint32_t exif = b.AddIFD({b.Bytes(36864, 7, {'0', '2', '3', '0'}),
                                       b.Raw(37500, 7, static_cast<std::uint32_t>(note.size()), 0)});
  // The maker note's value field: its offset, in the file's byte order.
  b.Patch32(exif + 2 + 12 + 8, noteAt);
  // GPS: a latitude and an altitude of 0 (sea level); no longitude, no time stamp.
  const std::uint32_t gps = b.AddIFD({b.Bytes(0, 1, {2, 3, 0, 0}), b.Ascii(1, "N"),
                                      b.Rational(2, {{48, 1}, {51, 1}, {2403, 100}}), b.Bytes(5, 1, {0}),
                                      b.Rational(6, {{0, 1}})});
  const std::uint32_t ifd0 = b.AddIFD({b.Ascii(271, kind == mkNikon ? "NIKON CORPORATION" : "Quire Camera Works"),
                                       b.Ascii(272, "Q1"), b.Long(34665, {exif}), b.Long(34853, {gps})},
                                      ifd1);
  b.SetFirstIFD(ifd0);
  std::vector<std::uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), b.buf.begin(), b.buf.end());
  return payload;
}

std::vector<std::uint8_t> JpegBytes(TIEBitmap picture) {
  TIEImageIO io(&picture);
  const std::string path = Temp("plain", ".jpg");
  io.SaveToFileJpeg(path);
  return twtest::LoadBytes(path);
}

// A JPEG file with the payload as an APP1 segment right after SOI.
std::vector<std::uint8_t> WithAPP1(std::vector<std::uint8_t> jpeg, const std::vector<std::uint8_t>& payload) {
  const std::size_t len = payload.size() + 2;
  std::vector<std::uint8_t> seg = {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  seg.insert(seg.end(), payload.begin(), payload.end());
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  return jpeg;
}

bool Contains(const std::vector<std::uint8_t>& hay, const std::vector<std::uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A camera JPEG loaded and saved again keeps its maker note, exactly the GPS tags it
// had, and its thumbnail, byte for byte.
TEST(EXIFCamera, MakerNoteGPSAndThumbnailSurviveALoadAndSave) {
  const std::vector<std::uint8_t> thumbnail = JpegBytes(Picture(40, 30));
  const struct {
    const char* name;
    bool littleEndian;
    TMakerKind kind;
  } cases[] = {{"nikon-MM", false, mkNikon}, {"unknown-MM", false, mkUnknown}, {"unknown-II", true, mkUnknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> payload = CameraEXIF(c.littleEndian, c.kind, thumbnail);
    const std::string in = Temp(std::string("camera_") + c.name, ".jpg");
    ASSERT_TRUE(twtest::SaveBytes(in, WithAPP1(JpegBytes(Picture(120, 90)), payload)));
    TIEBitmap b;
    TIEImageIO io(&b);
    io.LoadFromFileJpeg(in);
    ASSERT_FALSE(io.Aborting());
    ASSERT_NE(io.Params().EXIF_Bitmap, nullptr);
    EXPECT_EQ(io.Params().EXIF_Bitmap->Width(), 40);  // the size from the thumbnail's own frame header
    EXPECT_EQ(io.Params().EXIF_Bitmap->Height(), 30);
    const std::string out = Temp(std::string("camera_out_") + c.name, ".jpg");
    io.SaveToFileJpeg(out);
    ASSERT_FALSE(io.Aborting());

    const std::string tags = "exiftool -a -u -G1 -n -s -MakerNotes:all -GPS:all '";
    const std::string before = twtest::Run(tags + in + "'"), after = twtest::Run(tags + out + "'");
    EXPECT_NE(before.find("GPSAltitude "), std::string::npos) << before;
    EXPECT_EQ(before, after);
    EXPECT_EQ(after.find("GPSLongitude"), std::string::npos);
    EXPECT_EQ(after.find("GPSTimeStamp"), std::string::npos);
    // The thumbnail goes back as it came, in the JPEG layout.
    EXPECT_EQ(twtest::Run("exiftool -b -ThumbnailImage '" + out + "'"), std::string(thumbnail.begin(), thumbnail.end()));

    // The note as stored, and as our reader parses it back: the same entries and values.
    const std::size_t noteSize = c.kind == mkNikon ? 18 + 2 + 5 * 12 + 4 + 6 + 8 : 2 + 5 * 12 + 4 + 6 + 8;
    TIEBitmap back;
    TIEImageIO check(&back);
    check.LoadFromFileJpeg(out);
    ASSERT_FALSE(check.Aborting());
    const TIETagsHandler& was = io.Params().EXIF_MakerNote;
    const TIETagsHandler& now = check.Params().EXIF_MakerNote;
    EXPECT_EQ(now.fBigEndian, !c.littleEndian);
    EXPECT_EQ(now.fData.Data(), was.fData.Data());
    EXPECT_EQ(now.fUnparsedData.size(), noteSize);
    if (c.kind == mkNikon) {
      EXPECT_TRUE(Contains(twtest::LoadBytes(out), was.fUnparsedData));
    }
  }
}

}  // namespace
}  // namespace quire
