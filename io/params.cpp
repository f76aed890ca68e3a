#include "io/params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "raster/bitmap.h"

namespace quire {

TTIFFLZWDecompFunc DefTIFF_LZWDECOMPFUNC = nullptr;
TTIFFLZWCompFunc DefTIFF_LZWCOMPFUNC = nullptr;
std::int32_t gDefaultDPIX = 300;
std::int32_t gDefaultDPIY = 300;

// ---------------------------------------------------------------------------
// Carried metadata objects

void TIEICC::LoadFromBuffer(const void* data, std::int64_t length) {
  fRaw.clear();
  fApplied = false;
  if (data == nullptr || length <= 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  fRaw.assign(p, p + length);
}

void TIEICC::Clear() {
  fRaw.clear();
  fApplied = false;
}

bool TIEICC::IsValid() const {
  // 128-byte header: big-endian profile size at 0, signature "acsp" at 36.
  if (fRaw.size() < 132) return false;
  const std::uint32_t size = (static_cast<std::uint32_t>(fRaw[0]) << 24) | (fRaw[1] << 16) |
                             (fRaw[2] << 8) | fRaw[3];
  return size <= fRaw.size() && size >= 132 && std::memcmp(fRaw.data() + 36, "acsp", 4) == 0;
}

void TIEImagingAnnot::LoadFromStandardBuffer(const void* data, std::int64_t length) {
  fRaw.clear();
  if (data == nullptr || length <= 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  fRaw.assign(p, p + length);
}

void TIETagsHandler::Clear() {
  fUnparsedData.clear();
  fEXIFMakerInfo = TIEEXIFMakerNoteDeviceInfo{};
  fData.Data().clear();
  fData.SetPosition(0);
}

void TIETagsHandler::Assign(const TIETagsHandler& source) {
  if (&source == this) return;
  fUnparsedData = source.fUnparsedData;
  fEXIFMakerInfo = source.fEXIFMakerInfo;
  fData.Data() = source.fData.Data();
  fData.SetPosition(0);
}

// ---------------------------------------------------------------------------
// TIOParamsVals

TIOParamsVals::TIOParamsVals(TIEImageIO* owner) : fOwner(owner) { SetDefaultParams(); }

TIOParamsVals::~TIOParamsVals() = default;

void TIOParamsVals::SetDefaultParams() {
  FreeColorMap();
  FileName.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  IsNativePixelFormat = false;
  // Scratch records without an owner carry no resolution of their own.
  SetDpiX(fOwner != nullptr ? gDefaultDPIX : 0);
  SetDpiY(fOwner != nullptr ? gDefaultDPIY : 0);
  Width = 0;
  Height = 0;
  OriginalWidth = 0;
  OriginalHeight = 0;
  SetImageIndex(0);
  SetImageCount(0);
  SetEnableAdjustOrientation(false);

  TIFF_Compression = ioTIFF_UNCOMPRESSED;
  TIFF_SubIndex = -1;
  TIFF_NewSubfileType = 0;
  TIFF_PhotometInterpret = ioTIFF_RGB;
  TIFF_PlanarConf = 1;
  TIFF_XPos = 0;
  TIFF_YPos = 0;
  TIFF_GetTile = -1;
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  TIFF_PageNumber = -1;
  TIFF_PageCount = -1;
  SetTIFF_Orientation(1);
  TIFF_LZWDecompFunc = DefTIFF_LZWDECOMPFUNC;
  TIFF_LZWCompFunc = DefTIFF_LZWCOMPFUNC;
  TIFF_JPEGQuality = 80;
  TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  TIFF_ZIPCompression = 1;
  TIFF_StripCount = 0;
  TIFF_FillOrder = 1;
  TIFF_ByteOrder = ioLittleEndian;

  JPEG_ColorSpace = ioJPEG_YCbCr;
  JPEG_Quality = 80;
  JPEG_DCTMethod = ioJPEG_ISLOW;
  JPEG_CromaSubsampling = ioJPEG_HIGH;
  JPEG_OptimalHuffman = false;
  JPEG_Smooth = 0;
  JPEG_Progressive = false;
  JPEG_Scale = ioJPEG_FULLSIZE;
  JPEG_Scale_Used = 1;
  JPEG_MarkerList.Clear();
  JPEG_WarningTot = 0;
  JPEG_WarningCode = 0;
  JPEG_GetExifThumbnail = false;

  PNG_Interlaced = false;
  fPNG_Background = {0, 0, 0};
  PNG_Filter = ioPNG_FILTER_NONE;
  PNG_Compression = 5;
  PNG_TextKeys.clear();
  PNG_TextValues.clear();

  IPTC_Info.Clear();
  XMP_Info.clear();

  // Last but one: this zeroes the EXIF resolution and orientation set above.
  ResetEXIF();
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();
  fImagingAnnot.reset();
}

void TIOParamsVals::ResetInfo() {
  IPTC_Info.Clear();
  fImagingAnnot.reset();
  JPEG_MarkerList.Clear();
  ResetEXIF();
  PNG_TextKeys.clear();
  PNG_TextValues.clear();
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  XMP_Info.clear();
  fInputICC.reset();
}

void TIOParamsVals::ResetEXIF() {
  EXIF_Tags.clear();
  EXIF_HasEXIFData = false;
  EXIF_Bitmap.reset();
  ResetEXIFFields();
  for (int i = 0; i < JPEG_MarkerList.GetCount(); ++i) {
    if (JPEG_MarkerList.GetMarkerType(i) != kJPEGMarkerAPP1) continue;
    const std::uint8_t* d = JPEG_MarkerList.GetMarkerData(i);
    if (JPEG_MarkerList.GetMarkerLength(i) >= 4 && std::memcmp(d, "Exif", 4) == 0) {
      JPEG_MarkerList.DeleteMarker(i);
      break;
    }
  }
}

void TIOParamsVals::ResetEXIFFields() {
  EXIF_MakerNote.Clear();
  EXIF_ImageDescription.clear();
  EXIF_Make.clear();
  EXIF_Model.clear();
  EXIF_DateTime.clear();
  EXIF_Software.clear();
  EXIF_Artist.clear();
  EXIF_Copyright.clear();
  fEXIF_XResolution = 0;
  fEXIF_YResolution = 0;
  EXIF_ResolutionUnit = 0;
  fEXIF_Orientation = 0;
  EXIF_XPRating = -1;
  EXIF_XPTitle.clear();
  EXIF_XPComment.clear();
  EXIF_XPAuthor.clear();
  EXIF_XPKeywords.clear();
  EXIF_XPSubject.clear();
  EXIF_WhitePoint.fill(-1);
  EXIF_YCbCrPositioning = -1;
  EXIF_PrimaryChromaticities.fill(-1);
  EXIF_YCbCrCoefficients.fill(-1);
  EXIF_ReferenceBlackWhite.fill(-1);

  fEXIF_ExposureTime = -1;
  fEXIF_FNumber = -1;
  fEXIF_ExposureProgram = -1;
  fEXIF_CompressedBitsPerPixel = 0;
  fEXIF_ShutterSpeedValue = -1;
  fEXIF_ApertureValue = -1;
  fEXIF_BrightnessValue = -1000;
  fEXIF_ExposureBiasValue = -1000;
  fEXIF_MaxApertureValue = -1000;
  fEXIF_SubjectDistance = -1;
  fEXIF_MeteringMode = -1;
  fEXIF_LightSource = -1;
  fEXIF_Flash = -1;
  fEXIF_FocalLength = -1;
  fEXIF_ColorSpace = -1;
  fEXIF_ExifImageWidth = -1;
  fEXIF_ExifImageHeight = -1;
  fEXIF_FocalPlaneXResolution = -1;
  fEXIF_FocalPlaneYResolution = -1;
  fEXIF_FocalPlaneResolutionUnit = -1;
  fEXIF_ExposureIndex = -1;
  fEXIF_SensingMethod = -1;
  fEXIF_FileSource = -1;
  fEXIF_SceneType = -1;

  EXIF_ISOSpeedRatings = {0, 0};
  EXIF_ExifVersion.clear();
  EXIF_DateTimeOriginal.clear();
  EXIF_DateTimeDigitized.clear();
  EXIF_SubsecTime.clear();
  EXIF_SubsecTimeOriginal.clear();
  EXIF_SubsecTimeDigitized.clear();
  EXIF_FlashPixVersion.clear();
  EXIF_RelatedSoundFile.clear();
  EXIF_ImageUniqueID.clear();
  EXIF_ExposureMode = -1;
  EXIF_WhiteBalance = -1;
  EXIF_DigitalZoomRatio = -1;
  EXIF_FocalLengthIn35mmFilm = -1;
  EXIF_SceneCaptureType = -1;
  EXIF_GainControl = -1;
  EXIF_Contrast = -1;
  EXIF_Saturation = -1;
  EXIF_Sharpness = -1;
  EXIF_SubjectDistanceRange = -1;
  EXIF_UserComment.clear();
  EXIF_UserCommentCode.clear();

  for (std::string* s : {&EXIF_GPSVersionID, &EXIF_GPSLatitudeRef, &EXIF_GPSLongitudeRef,
                         &EXIF_GPSAltitudeRef, &EXIF_GPSSatellites, &EXIF_GPSStatus,
                         &EXIF_GPSMeasureMode, &EXIF_GPSSpeedRef, &EXIF_GPSTrackRef,
                         &EXIF_GPSImgDirectionRef, &EXIF_GPSMapDatum, &EXIF_GPSDestLatitudeRef,
                         &EXIF_GPSDestLongitudeRef, &EXIF_GPSDestBearingRef,
                         &EXIF_GPSDestDistanceRef, &EXIF_GPSDateStamp})
    s->clear();
  for (double* d : {&EXIF_GPSLatitudeDegrees, &EXIF_GPSLatitudeMinutes, &EXIF_GPSLatitudeSeconds,
                    &EXIF_GPSLongitudeDegrees, &EXIF_GPSLongitudeMinutes,
                    &EXIF_GPSLongitudeSeconds, &EXIF_GPSAltitude, &EXIF_GPSTimeStampHour,
                    &EXIF_GPSTimeStampMinute, &EXIF_GPSTimeStampSecond, &EXIF_GPSDOP,
                    &EXIF_GPSSpeed, &EXIF_GPSTrack, &EXIF_GPSImgDirection,
                    &EXIF_GPSDestLatitudeDegrees, &EXIF_GPSDestLatitudeMinutes,
                    &EXIF_GPSDestLatitudeSeconds, &EXIF_GPSDestLongitudeDegrees,
                    &EXIF_GPSDestLongitudeMinutes, &EXIF_GPSDestLongitudeSeconds,
                    &EXIF_GPSDestBearing, &EXIF_GPSDestDistance})
    *d = 0;
}

void TIOParamsVals::AssignEXIF(const TIOParamsVals& s) {
  if (&s == this) return;
  EXIF_Tags = s.EXIF_Tags;
  EXIF_MakerNote.Assign(s.EXIF_MakerNote);
  EXIF_ImageDescription = s.EXIF_ImageDescription;
  EXIF_Make = s.EXIF_Make;
  EXIF_Model = s.EXIF_Model;
  EXIF_DateTime = s.EXIF_DateTime;
  EXIF_Software = s.EXIF_Software;
  EXIF_Artist = s.EXIF_Artist;
  EXIF_Copyright = s.EXIF_Copyright;
  fEXIF_XResolution = s.fEXIF_XResolution;
  fEXIF_YResolution = s.fEXIF_YResolution;
  EXIF_ResolutionUnit = s.EXIF_ResolutionUnit;
  fEXIF_Orientation = s.fEXIF_Orientation;
  EXIF_XPRating = s.EXIF_XPRating;
  EXIF_XPTitle = s.EXIF_XPTitle;
  EXIF_XPComment = s.EXIF_XPComment;
  EXIF_XPAuthor = s.EXIF_XPAuthor;
  EXIF_XPKeywords = s.EXIF_XPKeywords;
  EXIF_XPSubject = s.EXIF_XPSubject;
  EXIF_WhitePoint = s.EXIF_WhitePoint;
  EXIF_YCbCrPositioning = s.EXIF_YCbCrPositioning;
  EXIF_PrimaryChromaticities = s.EXIF_PrimaryChromaticities;
  EXIF_YCbCrCoefficients = s.EXIF_YCbCrCoefficients;
  EXIF_ReferenceBlackWhite = s.EXIF_ReferenceBlackWhite;

  fEXIF_ExposureTime = s.fEXIF_ExposureTime;
  fEXIF_FNumber = s.fEXIF_FNumber;
  fEXIF_ExposureProgram = s.fEXIF_ExposureProgram;
  fEXIF_CompressedBitsPerPixel = s.fEXIF_CompressedBitsPerPixel;
  fEXIF_ShutterSpeedValue = s.fEXIF_ShutterSpeedValue;
  fEXIF_ApertureValue = s.fEXIF_ApertureValue;
  fEXIF_BrightnessValue = s.fEXIF_BrightnessValue;
  fEXIF_ExposureBiasValue = s.fEXIF_ExposureBiasValue;
  fEXIF_MaxApertureValue = s.fEXIF_MaxApertureValue;
  fEXIF_SubjectDistance = s.fEXIF_SubjectDistance;
  fEXIF_MeteringMode = s.fEXIF_MeteringMode;
  fEXIF_LightSource = s.fEXIF_LightSource;
  fEXIF_Flash = s.fEXIF_Flash;
  fEXIF_FocalLength = s.fEXIF_FocalLength;
  fEXIF_ColorSpace = s.fEXIF_ColorSpace;
  fEXIF_ExifImageWidth = s.fEXIF_ExifImageWidth;
  fEXIF_ExifImageHeight = s.fEXIF_ExifImageHeight;
  fEXIF_FocalPlaneXResolution = s.fEXIF_FocalPlaneXResolution;
  fEXIF_FocalPlaneYResolution = s.fEXIF_FocalPlaneYResolution;
  fEXIF_FocalPlaneResolutionUnit = s.fEXIF_FocalPlaneResolutionUnit;
  fEXIF_ExposureIndex = s.fEXIF_ExposureIndex;
  fEXIF_SensingMethod = s.fEXIF_SensingMethod;
  fEXIF_FileSource = s.fEXIF_FileSource;
  fEXIF_SceneType = s.fEXIF_SceneType;

  EXIF_ISOSpeedRatings = s.EXIF_ISOSpeedRatings;
  EXIF_ExifVersion = s.EXIF_ExifVersion;
  EXIF_DateTimeOriginal = s.EXIF_DateTimeOriginal;
  EXIF_DateTimeDigitized = s.EXIF_DateTimeDigitized;
  EXIF_SubsecTime = s.EXIF_SubsecTime;
  EXIF_SubsecTimeOriginal = s.EXIF_SubsecTimeOriginal;
  EXIF_SubsecTimeDigitized = s.EXIF_SubsecTimeDigitized;
  EXIF_FlashPixVersion = s.EXIF_FlashPixVersion;
  EXIF_RelatedSoundFile = s.EXIF_RelatedSoundFile;
  EXIF_ImageUniqueID = s.EXIF_ImageUniqueID;
  EXIF_ExposureMode = s.EXIF_ExposureMode;
  EXIF_WhiteBalance = s.EXIF_WhiteBalance;
  EXIF_DigitalZoomRatio = s.EXIF_DigitalZoomRatio;
  EXIF_FocalLengthIn35mmFilm = s.EXIF_FocalLengthIn35mmFilm;
  EXIF_SceneCaptureType = s.EXIF_SceneCaptureType;
  EXIF_GainControl = s.EXIF_GainControl;
  EXIF_Contrast = s.EXIF_Contrast;
  EXIF_Saturation = s.EXIF_Saturation;
  EXIF_Sharpness = s.EXIF_Sharpness;
  EXIF_SubjectDistanceRange = s.EXIF_SubjectDistanceRange;
  EXIF_UserComment = s.EXIF_UserComment;
  EXIF_UserCommentCode = s.EXIF_UserCommentCode;

  EXIF_GPSVersionID = s.EXIF_GPSVersionID;
  EXIF_GPSLatitudeRef = s.EXIF_GPSLatitudeRef;
  EXIF_GPSLatitudeDegrees = s.EXIF_GPSLatitudeDegrees;
  EXIF_GPSLatitudeMinutes = s.EXIF_GPSLatitudeMinutes;
  EXIF_GPSLatitudeSeconds = s.EXIF_GPSLatitudeSeconds;
  EXIF_GPSLongitudeRef = s.EXIF_GPSLongitudeRef;
  EXIF_GPSLongitudeDegrees = s.EXIF_GPSLongitudeDegrees;
  EXIF_GPSLongitudeMinutes = s.EXIF_GPSLongitudeMinutes;
  EXIF_GPSLongitudeSeconds = s.EXIF_GPSLongitudeSeconds;
  EXIF_GPSAltitudeRef = s.EXIF_GPSAltitudeRef;
  EXIF_GPSAltitude = s.EXIF_GPSAltitude;
  EXIF_GPSTimeStampHour = s.EXIF_GPSTimeStampHour;
  EXIF_GPSTimeStampMinute = s.EXIF_GPSTimeStampMinute;
  EXIF_GPSTimeStampSecond = s.EXIF_GPSTimeStampSecond;
  EXIF_GPSSatellites = s.EXIF_GPSSatellites;
  EXIF_GPSStatus = s.EXIF_GPSStatus;
  EXIF_GPSMeasureMode = s.EXIF_GPSMeasureMode;
  EXIF_GPSDOP = s.EXIF_GPSDOP;
  EXIF_GPSSpeedRef = s.EXIF_GPSSpeedRef;
  EXIF_GPSSpeed = s.EXIF_GPSSpeed;
  EXIF_GPSTrackRef = s.EXIF_GPSTrackRef;
  EXIF_GPSTrack = s.EXIF_GPSTrack;
  EXIF_GPSImgDirectionRef = s.EXIF_GPSImgDirectionRef;
  EXIF_GPSImgDirection = s.EXIF_GPSImgDirection;
  EXIF_GPSMapDatum = s.EXIF_GPSMapDatum;
  EXIF_GPSDestLatitudeRef = s.EXIF_GPSDestLatitudeRef;
  EXIF_GPSDestLatitudeDegrees = s.EXIF_GPSDestLatitudeDegrees;
  EXIF_GPSDestLatitudeMinutes = s.EXIF_GPSDestLatitudeMinutes;
  EXIF_GPSDestLatitudeSeconds = s.EXIF_GPSDestLatitudeSeconds;
  EXIF_GPSDestLongitudeRef = s.EXIF_GPSDestLongitudeRef;
  EXIF_GPSDestLongitudeDegrees = s.EXIF_GPSDestLongitudeDegrees;
  EXIF_GPSDestLongitudeMinutes = s.EXIF_GPSDestLongitudeMinutes;
  EXIF_GPSDestLongitudeSeconds = s.EXIF_GPSDestLongitudeSeconds;
  EXIF_GPSDestBearingRef = s.EXIF_GPSDestBearingRef;
  EXIF_GPSDestBearing = s.EXIF_GPSDestBearing;
  EXIF_GPSDestDistanceRef = s.EXIF_GPSDestDistanceRef;
  EXIF_GPSDestDistance = s.EXIF_GPSDestDistance;
  EXIF_GPSDateStamp = s.EXIF_GPSDateStamp;
}

// ----- In-step setters

namespace {

// Trunc into the 32-bit range (NaN gives 0) so odd EXIF values cannot overflow.
std::int32_t TruncToInt32(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(std::trunc(v), -2147483648.0, 2147483647.0);
  return static_cast<std::int32_t>(v);
}

}  // namespace

void TIOParamsVals::SetDpiX(std::int32_t v) {
  fDpiX = v;
  fEXIF_XResolution = v;
}

void TIOParamsVals::SetDpiY(std::int32_t v) {
  fDpiY = v;
  fEXIF_YResolution = v;
}

void TIOParamsVals::SetDpi(std::int32_t v) {
  SetDpiX(v);
  SetDpiY(v);
}

void TIOParamsVals::SetEXIF_XResolution(double v) {
  SetDpiX(TruncToInt32(v));
  fEXIF_XResolution = v;
}

void TIOParamsVals::SetEXIF_YResolution(double v) {
  SetDpiY(TruncToInt32(v));
  fEXIF_YResolution = v;
}

void TIOParamsVals::SetImageIndex(std::int32_t v) {
  fImageIndex = v;
  TIFF_ImageIndex = v;
}

void TIOParamsVals::SetImageCount(std::int32_t v) {
  fImageCount = v;
  TIFF_ImageCount = v;
}

void TIOParamsVals::SetTIFF_Orientation(std::int32_t v) {
  fTIFF_Orientation = v;
  fEXIF_Orientation = v;
}

void TIOParamsVals::SetEXIF_Orientation(std::int32_t v) { SetTIFF_Orientation(v); }

void TIOParamsVals::SetEnableAdjustOrientation(bool v) {
  fEnableAdjustOrientation = v;
  TIFF_EnableAdjustOrientation = v;
  JPEG_EnableAdjustOrientation = v;
}

// ----- Palette, background, owned objects

const TRGB* TIOParamsVals::ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }

void TIOParamsVals::SetColorMap(const TRGB* entries, std::int32_t count) {
  fColorMap.clear();
  fColorMapCount = 0;
  if (entries == nullptr || count <= 0) return;
  fColorMap.assign(entries, entries + count);
  fColorMapCount = count;
}

void TIOParamsVals::FreeColorMap() {
  fColorMap.clear();
  fColorMap.shrink_to_fit();
  fColorMapCount = 0;
}

TRGB TIOParamsVals::PNG_Background() const {
  return TRGB{fPNG_Background[0], fPNG_Background[1], fPNG_Background[2]};
}

void TIOParamsVals::SetPNG_Background(const TRGB& v) { fPNG_Background = {v.b, v.g, v.r}; }

TIEICC& TIOParamsVals::InputICCProfile() {
  if (!fInputICC) fInputICC = std::make_unique<TIEICC>();
  return *fInputICC;
}

TIEICC& TIOParamsVals::OutputICCProfile() {
  if (!fOutputICC) fOutputICC = std::make_unique<TIEICC>();
  return *fOutputICC;
}

TIEICC& TIOParamsVals::DefaultICCProfile() {
  if (!fDefaultICC) fDefaultICC = std::make_unique<TIEICC>();
  return *fDefaultICC;
}

TIEImagingAnnot& TIOParamsVals::ImagingAnnot() {
  if (!fImagingAnnot) fImagingAnnot = std::make_unique<TIEImagingAnnot>();
  return *fImagingAnnot;
}

// ----- EXIF presence tracking

bool TIOParamsVals::EXIF_HasTag(std::int32_t tag) const {
  return std::find(EXIF_Tags.begin(), EXIF_Tags.end(), tag) != EXIF_Tags.end();
}

void TIOParamsVals::SetTracked(std::int32_t tag, bool present) {
  const auto it = std::find(EXIF_Tags.begin(), EXIF_Tags.end(), tag);
  if (present && it == EXIF_Tags.end()) EXIF_Tags.push_back(tag);
  // Setting the absent value withdraws the tag, so no stale value is written.
  if (!present && it != EXIF_Tags.end()) EXIF_Tags.erase(it);
}

#define QP_EXIF_SETTER(type, name, absent)          \
  void TIOParamsVals::SetEXIF_##name(type v) {      \
    fEXIF_##name = v;                               \
    SetTracked(EXIFTag_##name, v != (absent));      \
  }
QP_EXIF_SETTER(double, ExposureTime, -1)
QP_EXIF_SETTER(double, FNumber, -1)
QP_EXIF_SETTER(std::int32_t, ExposureProgram, -1)
QP_EXIF_SETTER(double, CompressedBitsPerPixel, 0)
QP_EXIF_SETTER(double, ShutterSpeedValue, -1)
QP_EXIF_SETTER(double, ApertureValue, -1)
QP_EXIF_SETTER(double, BrightnessValue, -1000)
QP_EXIF_SETTER(double, ExposureBiasValue, -1000)
QP_EXIF_SETTER(double, MaxApertureValue, -1000)
QP_EXIF_SETTER(double, SubjectDistance, -1)
QP_EXIF_SETTER(std::int32_t, MeteringMode, -1)
QP_EXIF_SETTER(std::int32_t, LightSource, -1)
QP_EXIF_SETTER(std::int32_t, Flash, -1)
QP_EXIF_SETTER(double, FocalLength, -1)
QP_EXIF_SETTER(std::int32_t, ColorSpace, -1)
QP_EXIF_SETTER(std::int32_t, ExifImageWidth, -1)
QP_EXIF_SETTER(std::int32_t, ExifImageHeight, -1)
QP_EXIF_SETTER(double, FocalPlaneXResolution, -1)
QP_EXIF_SETTER(double, FocalPlaneYResolution, -1)
QP_EXIF_SETTER(std::int32_t, FocalPlaneResolutionUnit, -1)
QP_EXIF_SETTER(double, ExposureIndex, -1)
QP_EXIF_SETTER(std::int32_t, SensingMethod, -1)
QP_EXIF_SETTER(std::int32_t, FileSource, -1)
QP_EXIF_SETTER(std::int32_t, SceneType, -1)
#undef QP_EXIF_SETTER

}  // namespace quire
