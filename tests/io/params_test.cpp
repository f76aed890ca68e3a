/*
 * Checks TIOParamsVals, the record of per-image load and save parameters. Tests read the defaults
 * after construction and after SetDefaultParams. They then drive the setters that keep paired
 * fields in step: image index and count with their TIFF copies, resolution with the EXIF
 * resolution, TIFF and EXIF orientation, and the adjust-orientation flags. Others check that
 * EXIF_Tags lists the tags present, what ResetInfo and ResetEXIF clear or keep, what AssignEXIF
 * copies, and the color map and ICC profile checks.
 */
#include "io/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "raster/bitmap.h"

namespace quire {
namespace {

// The record only stores its owner; any non-null address stands in for one.
TIEImageIO* FakeOwner() {
  // A static char gives the same address on every call, so Owner() can be compared with a second
  // call.
  static char owner;
  return reinterpret_cast<TIEImageIO*>(&owner);
}

TEST(ParamsDefaults, AfterCreationWithOwner) {
  TIOParamsVals p(FakeOwner());
  EXPECT_EQ(p.Owner(), FakeOwner());
  // With an owner the resolution starts at 300 on both axes; without one it is 0, as the next test
  // shows.
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.Dpi(), 300);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.FileType, 0);
  EXPECT_TRUE(p.FileName.empty());
  EXPECT_EQ(p.ImageIndex(), 0);
  EXPECT_EQ(p.ImageCount(), 0);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.TIFF_JPEGQuality, 80);
  EXPECT_EQ(p.PNG_Compression, 5);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGB);
  EXPECT_EQ(p.TIFF_PageNumber, -1);
  EXPECT_EQ(p.TIFF_PageCount, -1);
  EXPECT_EQ(p.TIFF_SubIndex, -1);
  EXPECT_EQ(p.TIFF_GetTile, -1);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_EQ(p.TIFF_FillOrder, 1);
  EXPECT_EQ(p.TIFF_PlanarConf, 1);
  EXPECT_EQ(p.TIFF_ZIPCompression, 1);
  EXPECT_EQ(p.TIFF_ByteOrder, ioLittleEndian);
  EXPECT_EQ(p.TIFF_JPEGColorSpace, ioJPEG_YCbCr);
  EXPECT_EQ(p.JPEG_ColorSpace, ioJPEG_YCbCr);
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_ISLOW);
  EXPECT_EQ(p.JPEG_CromaSubsampling, ioJPEG_HIGH);
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_EQ(p.JPEG_Scale_Used, 1);
  EXPECT_EQ(p.PNG_Filter, ioPNG_FILTER_NONE);
  EXPECT_EQ(p.PNG_Background(), (TRGB{0, 0, 0}));
  // SetDefaultParams ends with ResetEXIF, which zeroes what the setters put there.
  EXPECT_EQ(p.EXIF_XResolution(), 0.0);
  EXPECT_EQ(p.EXIF_YResolution(), 0.0);
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_FALSE(p.HasInputICCProfile());
}

TEST(ParamsDefaults, RecordWithoutOwnerHasNoResolution) {
  // The default constructor gives no owner, so the resolution is 0, yet other defaults such as
  // JPEG quality are still set.
  TIOParamsVals p;
  EXPECT_EQ(p.DpiX(), 0);
  EXPECT_EQ(p.DpiY(), 0);
  EXPECT_EQ(p.JPEG_Quality, 80);
}

TEST(ParamsDefaults, SetDefaultParamsUndoesEverything) {
  TIOParamsVals p(FakeOwner());
  const TRGB pal[2] = {{1, 2, 3}, {4, 5, 6}};
  p.SetColorMap(pal, 2);
  p.FileName = "x.tif";
  p.FileType = 1;
  p.SetDpi(72);
  p.SetImageIndex(3);
  p.SetImageCount(9);
  p.JPEG_Quality = 12;
  p.TIFF_Compression = ioTIFF_LZW;
  p.PNG_TextKeys.push_back("k");
  p.IPTC_Info.AddBufferItem(2, 5, "t", 1);
  p.JPEG_MarkerList.AddMarker(0xFE, "c", 1);
  // Only the accessor is called here, and SetDefaultParams must still leave HasInputICCProfile
  // false.
  p.InputICCProfile();
  p.EXIF_Copyright = "(c)";
  p.SetEXIF_FNumber(2.8);
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(4, 4, ie24RGB);
  p.SetPNG_Background(TRGB{9, 9, 9});

  // Every field changed above returns to its default, the containers and the EXIF thumbnail bitmap
  // included.
  p.SetDefaultParams();
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_TRUE(p.FileName.empty());
  EXPECT_EQ(p.FileType, 0);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.ImageIndex(), 0);
  EXPECT_EQ(p.TIFF_ImageIndex, 0);
  EXPECT_EQ(p.TIFF_ImageCount, 0);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_UNCOMPRESSED);
  EXPECT_TRUE(p.PNG_TextKeys.empty());
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_EQ(p.JPEG_MarkerList.GetCount(), 0);
  EXPECT_FALSE(p.HasInputICCProfile());
  EXPECT_TRUE(p.EXIF_Copyright.empty());
  // -1 is FNumber's absent value.
  EXPECT_EQ(p.EXIF_FNumber(), -1);
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_EQ(p.PNG_Background(), (TRGB{0, 0, 0}));
}

TEST(ParamsSetters, PageIndexAndCountKeepTIFFFieldsInStep) {
  TIOParamsVals p(FakeOwner());
  // SetImageIndex and SetImageCount copy into TIFF_ImageIndex and TIFF_ImageCount.
  p.SetImageIndex(4);
  EXPECT_EQ(p.ImageIndex(), 4);
  EXPECT_EQ(p.TIFF_ImageIndex, 4);
  p.SetImageCount(5);
  EXPECT_EQ(p.ImageCount(), 5);
  EXPECT_EQ(p.TIFF_ImageCount, 5);
}

TEST(ParamsSetters, ResolutionSettersKeepEXIFInStep) {
  TIOParamsVals p(FakeOwner());
  // 299.7 truncates to 299 for DpiX, while EXIF keeps the fraction.
  p.SetEXIF_XResolution(299.7);
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 299.7);
  // Going the other way, SetDpiX stores 72.0 as the EXIF value.
  p.SetDpiX(72);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 72.0);
  EXPECT_EQ(p.DpiY(), 300);  // the other axis is untouched

  p.SetEXIF_YResolution(-0.9);  // truncation goes toward zero
  EXPECT_EQ(p.DpiY(), 0);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), -0.9);

  // SetDpi sets both axes and both EXIF values.
  p.SetDpi(150);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.DpiY(), 150);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 150.0);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 150.0);

  // Setters do not validate, but values from a file cannot overflow the integer.
  p.SetDpiX(-5);
  EXPECT_EQ(p.DpiX(), -5);
  // 1e300 clamps to the int32 maximum, and NaN gives 0.
  p.SetEXIF_XResolution(1e300);
  EXPECT_EQ(p.DpiX(), std::numeric_limits<std::int32_t>::max());
  p.SetEXIF_XResolution(std::nan(""));
  EXPECT_EQ(p.DpiX(), 0);
}

TEST(ParamsSetters, OrientationAndAdjustFlagsMoveTogether) {
  TIOParamsVals p(FakeOwner());
  // Orientation is shared both ways between the TIFF and EXIF setters.
  p.SetTIFF_Orientation(6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  p.SetEXIF_Orientation(3);
  EXPECT_EQ(p.TIFF_Orientation(), 3);
  // One setter turns on the record's flag and the TIFF and JPEG ones.
  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.EnableAdjustOrientation());
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);
}

TEST(ParamsSetters, PresenceTrackingAddsOnceAndWithdrawsOnAbsent) {
  TIOParamsVals p(FakeOwner());
  // The second set does not add 33434 again. Tags are listed in the order first set: exposure
  // time, flash, brightness.
  p.SetEXIF_ExposureTime(0.01);
  p.SetEXIF_ExposureTime(0.02);
  p.SetEXIF_Flash(0);  // 0 is a real value for Flash
  p.SetEXIF_BrightnessValue(-1);  // absent only at -1000
  EXPECT_EQ(p.EXIF_Tags, (std::vector<std::int32_t>{33434, 37385, 37379}));
  // Each setter withdraws its tag on its own absent value: -1000 for brightness, 0 for compressed
  // bits per pixel (which was never present), and -1 for exposure time.
  p.SetEXIF_BrightnessValue(-1000);
  p.SetEXIF_CompressedBitsPerPixel(0);
  p.SetEXIF_ExposureTime(-1);
  EXPECT_EQ(p.EXIF_Tags, (std::vector<std::int32_t>{37385}));
  EXPECT_TRUE(p.EXIF_HasTag(37385));
  EXPECT_FALSE(p.EXIF_HasTag(33434));
  // The getter reads back the absent value that was stored.
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), -1);
}

TEST(ParamsReset, ResetInfoClearsDescriptionsButKeepsNumbers) {
  TIOParamsVals p(FakeOwner());
  // ResetInfo keeps the counts, index, resolution, compression, quality and size. It clears the
  // descriptions, text chunks, IPTC, markers, ICC, annotations and EXIF.
  p.SetImageCount(5);
  p.SetImageIndex(2);
  p.SetDpi(72);
  p.TIFF_Compression = ioTIFF_G4FAX;
  p.JPEG_Quality = 55;
  p.Width = 10;
  p.TIFF_ImageDescription = "desc";
  p.TIFF_DocumentName = "doc";
  p.TIFF_PageName = "page";
  p.XMP_Info = "<x/>";
  p.PNG_TextKeys = {"a"};
  p.PNG_TextValues = {"b"};
  p.IPTC_Info.AddBufferItem(2, 120, "cap", 3);
  p.JPEG_MarkerList.AddMarker(0xE0, "JFIF", 4);
  // The profile and the annotation are loaded so the reset has both to clear.
  p.InputICCProfile().LoadFromBuffer("abc", 3);
  p.ImagingAnnot().LoadFromStandardBuffer("z", 1);
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Cam";

  p.ResetInfo();
  EXPECT_EQ(p.ImageCount(), 5);
  EXPECT_EQ(p.TIFF_ImageCount, 5);
  EXPECT_EQ(p.ImageIndex(), 2);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_G4FAX);
  EXPECT_EQ(p.JPEG_Quality, 55);
  EXPECT_EQ(p.Width, 10);
  EXPECT_TRUE(p.TIFF_ImageDescription.empty());
  EXPECT_TRUE(p.TIFF_DocumentName.empty());
  EXPECT_TRUE(p.TIFF_PageName.empty());
  EXPECT_TRUE(p.XMP_Info.empty());
  EXPECT_TRUE(p.PNG_TextKeys.empty());
  EXPECT_TRUE(p.PNG_TextValues.empty());
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_EQ(p.JPEG_MarkerList.GetCount(), 0);
  EXPECT_FALSE(p.HasInputICCProfile());
  EXPECT_FALSE(p.HasImagingAnnot());
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_TRUE(p.EXIF_Make.empty());
}

TEST(ParamsReset, ResetEXIFGivesAbsentValuesAndDropsFirstExifMarker) {
  TIOParamsVals p(FakeOwner());
  p.SetDpi(200);
  p.EXIF_HasEXIFData = true;
  p.EXIF_Copyright = "(c) me";
  p.EXIF_XPTitle = "t";
  p.EXIF_XPRating = 3;
  p.EXIF_WhitePoint = {0.3, 0.3};
  p.EXIF_ISOSpeedRatings = {100, 0};
  p.EXIF_UserComment = "hi";
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeDegrees = 45;
  p.SetEXIF_MaxApertureValue(2);
  p.SetEXIF_CompressedBitsPerPixel(4);
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(2, 2, ie24RGB);
  p.EXIF_MakerNote.fUnparsedData = {1, 2, 3};
  // sizeof counts the final NUL: 11 bytes here and 29 for xmp, which lets the lengths below tell
  // the entries apart.
  const char exif1[] = "Exif\0\0II*\0";
  const char xmp[] = "http://ns.adobe.com/xap/1.0/";
  // XMP comes first, then two EXIF APP1 entries; only the first EXIF one is removed.
  p.JPEG_MarkerList.AddMarker(0xE1, xmp, sizeof xmp);
  p.JPEG_MarkerList.AddMarker(0xE1, exif1, sizeof exif1);
  p.JPEG_MarkerList.AddMarker(0xE1, exif1, sizeof exif1);

  p.ResetEXIF();
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_TRUE(p.EXIF_Copyright.empty());
  EXPECT_TRUE(p.EXIF_XPTitle.empty());
  EXPECT_EQ(p.EXIF_XPRating, -1);
  EXPECT_EQ(p.EXIF_WhitePoint[0], -1);
  // The ISO ratings reset to 0, not -1.
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 0);
  EXPECT_TRUE(p.EXIF_UserComment.empty());
  EXPECT_TRUE(p.EXIF_GPSVersionID.empty());
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 0);
  // Absent values differ by field: -1000 for aperture and brightness, 0 for compressed bits per
  // pixel, and -1 for FNumber, YCbCrPositioning and DigitalZoomRatio.
  EXPECT_EQ(p.EXIF_MaxApertureValue(), -1000);
  EXPECT_EQ(p.EXIF_BrightnessValue(), -1000);
  EXPECT_EQ(p.EXIF_CompressedBitsPerPixel(), 0);
  EXPECT_EQ(p.EXIF_FNumber(), -1);
  EXPECT_EQ(p.EXIF_YCbCrPositioning, -1);
  EXPECT_EQ(p.EXIF_DigitalZoomRatio, -1);
  EXPECT_EQ(p.EXIF_XResolution(), 0);
  EXPECT_EQ(p.DpiX(), 200);  // the record's own resolution stays
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  // ResetEXIF also drops the thumbnail bitmap and the maker note's unparsed bytes.
  EXPECT_EQ(p.EXIF_MakerNote.fUnparsedDataLength(), 0);
  // Only the first EXIF APP1 goes; the XMP one stays.
  ASSERT_EQ(p.JPEG_MarkerList.GetCount(), 2);
  EXPECT_EQ(p.JPEG_MarkerList.GetMarkerLength(0), static_cast<std::int64_t>(sizeof xmp));
  EXPECT_EQ(p.JPEG_MarkerList.GetMarkerLength(1), static_cast<std::int64_t>(sizeof exif1));
}

TEST(ParamsEXIF, AssignEXIFCopiesFieldsTagsAndMakerNote) {
  TIOParamsVals src;
  src.EXIF_Make = "Cam";
  src.SetEXIF_ExposureTime(0.5);
  src.SetEXIF_XResolution(96.5);
  src.EXIF_GPSDestLongitudeRef = "E";
  src.EXIF_MakerNote.fUnparsedData = {7, 8};
  src.EXIF_MakerNote.fData.Write("ab", 2);
  src.EXIF_MakerNote.fSourceStart = 640;
  src.EXIF_MakerNote.fBigEndian = true;
  src.EXIF_GPSTags = {6};
  // AssignEXIF copies the EXIF fields, the tag lists and the whole maker note, but leaves DpiX
  // alone.
  TIOParamsVals dst(FakeOwner());
  dst.AssignEXIF(src);
  EXPECT_EQ(dst.EXIF_Make, "Cam");
  EXPECT_DOUBLE_EQ(dst.EXIF_ExposureTime(), 0.5);
  EXPECT_TRUE(dst.EXIF_HasTag(33434));
  EXPECT_DOUBLE_EQ(dst.EXIF_XResolution(), 96.5);
  EXPECT_EQ(dst.DpiX(), 300);  // copying EXIF fields does not touch the resolution
  EXPECT_EQ(dst.EXIF_GPSDestLongitudeRef, "E");
  EXPECT_EQ(dst.EXIF_MakerNote.fUnparsedData, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(dst.EXIF_MakerNote.fData.Data(), (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(dst.EXIF_MakerNote.fSourceStart, 640);  // where and how it was read: written back alike
  EXPECT_TRUE(dst.EXIF_MakerNote.fBigEndian);
  EXPECT_EQ(dst.EXIF_GPSTags, std::vector<std::int32_t>{6});
}

TEST(ParamsMisc, ColorMapAndICCValidity) {
  TIOParamsVals p(FakeOwner());
  const TRGB pal[3] = {{0, 0, 0}, {10, 20, 30}, {255, 255, 255}};
  p.SetColorMap(pal, 3);
  ASSERT_EQ(p.ColorMapCount(), 3);
  EXPECT_EQ(p.ColorMap()[1], (TRGB{10, 20, 30}));

  // A minimal ICC header has the big-endian profile size in bytes 0 to 3 and the acsp signature at
  // offset 36. IsValid needs both, with a size that fits within the buffer.
  std::vector<std::uint8_t> icc(200, 0);
  icc[2] = 0;
  icc[3] = 200;  // size field = 200
  icc[36] = 'a';
  icc[37] = 'c';
  icc[38] = 's';
  icc[39] = 'p';
  p.InputICCProfile().LoadFromBuffer(icc.data(), static_cast<std::int64_t>(icc.size()));
  EXPECT_TRUE(p.InputICCProfile().IsValid());
  // Loading does not mark the profile as applied.
  EXPECT_FALSE(p.InputICCProfile().IsApplied());
  icc[3] = 201;  // claims more bytes than there are
  p.InputICCProfile().LoadFromBuffer(icc.data(), static_cast<std::int64_t>(icc.size()));
  EXPECT_FALSE(p.InputICCProfile().IsValid());
  // Five bytes are too few for the header.
  p.InputICCProfile().LoadFromBuffer("short", 5);
  EXPECT_FALSE(p.InputICCProfile().IsValid());
}

}  // namespace
}  // namespace quire
