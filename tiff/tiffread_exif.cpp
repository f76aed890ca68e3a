// Read side of the EXIF directory: the page directory's EXIF-related tags, the
// EXIF and GPS sub-directories and the maker note, into the parameter record.
#include <cstring>

#include "io/codepage.h"
#include "tiff/tiffread.h"
#include "tiff/tiffread_internal.h"

namespace quire {

namespace {

std::string DottedBytes(const std::string& bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += '.';
    s += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return s;
}

// The user comment is an 8-byte character code followed by the text. When the tag is absent, both
// fields are left as they were. When the value is under 9 bytes, the code is set to the UNICODE
// marker and the comment is cleared.
void ReadUserComment(const TTIFFEnv& exif, TIOParamsVals& p) {
  if (exif.FindTag(etUserComment) == nullptr) return;
  const std::vector<std::uint8_t> raw = exif.GetRawValue(etUserComment);
  static const char kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
  if (raw.size() < 9) {
    p.EXIF_UserCommentCode.assign(kUnicode, 8);
    p.EXIF_UserComment.clear();
    return;
  }
  p.EXIF_UserCommentCode.assign(reinterpret_cast<const char*>(raw.data()), 8);
  // With the UNICODE code, the bytes after the code are read as UTF-16LE. Any other code,
  // including an all-zero one, is read as ANSI.
  if (std::memcmp(raw.data(), kUnicode, 8) == 0) {
    p.EXIF_UserComment = Utf16LEToWide(raw.data() + 8, raw.size() - 8);
  } else {
    std::string ansi(reinterpret_cast<const char*>(raw.data()) + 8, raw.size() - 8);
    // The ANSI text ends at its first NUL, so padding after it is dropped.
    if (const auto z = ansi.find('\0'); z != std::string::npos) ansi.resize(z);
    p.EXIF_UserComment = AnsiToWide(ansi);
  }
}

// Fills out[0..n-1] with the tag's i-th rational, or def where the tag has fewer values or is
// absent. out must hold n doubles.
void Rationals(const TTIFFEnv& env, std::uint16_t tag, double* out, int n, double def) {
  for (int i = 0; i < n; ++i) out[i] = env.GetRationalAt(tag, i, def);
}

}  // namespace

// Fields the page reader has already parsed come from v. The rest are read straight from the page
// directory, with -1 marking an absent integer or rational.
void TIFFReadPageEXIFTags(const TTIFFEnv& page, const TTIFFVars& v, TIOParamsVals& p) {
  p.EXIF_ImageDescription = v.ImageDescription;
  p.EXIF_Make = page.GetAscii(tagMake);
  p.EXIF_Model = page.GetAscii(tagModel);
  p.EXIF_DateTime = page.GetAscii(tagDateTime);
  p.SetEXIF_Orientation(v.Orientation);
  p.EXIF_ResolutionUnit = v.ResolutionUnit;
  p.EXIF_Software = v.Software;
  p.EXIF_XPRating = static_cast<std::int32_t>(page.GetInteger(tagRating, -1));
  p.EXIF_XPTitle = page.GetUTF16(tagXPTitle);
  p.EXIF_XPComment = page.GetUTF16(tagXPComment);
  p.EXIF_XPAuthor = page.GetUTF16(tagXPAuthor);
  p.EXIF_XPKeywords = page.GetUTF16(tagXPKeywords);
  p.EXIF_XPSubject = page.GetUTF16(tagXPSubject);
  p.EXIF_Artist = v.Artist;
  Rationals(page, tagWhitePoint, p.EXIF_WhitePoint.data(), 2, -1);
  p.EXIF_YCbCrPositioning = static_cast<std::int32_t>(page.GetInteger(tagYCbCrPositioning, -1));
  Rationals(page, tagPrimaryChromaticities, p.EXIF_PrimaryChromaticities.data(), 6, -1);
  Rationals(page, tagYCbCrCoefficients, p.EXIF_YCbCrCoefficients.data(), 3, -1);
  Rationals(page, tagReferenceBlackWhite, p.EXIF_ReferenceBlackWhite.data(), 6, -1);
  p.EXIF_Copyright = page.GetAscii(tagCopyright);
}

// Most fields take -1 when their tag is absent. The exceptions are CompressedBitsPerPixel, which
// takes 0, and BrightnessValue, ExposureBiasValue and MaxApertureValue, which take -1000.
void TIFFReadEXIFDirectory(const TTIFFEnv& e, TIOParamsVals& p) {
  auto i32 = [&e](std::uint16_t tag, std::int32_t def) { return static_cast<std::int32_t>(e.GetInteger(tag, def)); };
  p.SetEXIF_ExposureTime(e.GetRational(etExposureTime, -1));
  p.SetEXIF_FNumber(e.GetRational(etFNumber, -1));
  p.SetEXIF_ExposureProgram(i32(etExposureProgram, -1));
  // Only the first two ISO values are kept, each 0 when missing.
  p.EXIF_ISOSpeedRatings[0] = static_cast<std::int32_t>(e.GetIntegerAt(etISOSpeedRatings, 0, 0));
  p.EXIF_ISOSpeedRatings[1] = static_cast<std::int32_t>(e.GetIntegerAt(etISOSpeedRatings, 1, 0));
  p.EXIF_ExifVersion = e.GetInlineBytes(etExifVersion);
  p.EXIF_DateTimeOriginal = e.GetAscii(etDateTimeOriginal);
  p.EXIF_DateTimeDigitized = e.GetAscii(etDateTimeDigitized);
  p.SetEXIF_CompressedBitsPerPixel(e.GetRational(etCompressedBitsPerPixel, 0));
  p.SetEXIF_ShutterSpeedValue(e.GetRational(etShutterSpeedValue, -1));
  p.SetEXIF_ApertureValue(e.GetRational(etApertureValue, -1));
  p.SetEXIF_BrightnessValue(e.GetRational(etBrightnessValue, -1000));
  p.SetEXIF_ExposureBiasValue(e.GetRational(etExposureBiasValue, -1000));
  p.SetEXIF_MaxApertureValue(e.GetRational(etMaxApertureValue, -1000));
  p.SetEXIF_SubjectDistance(e.GetRational(etSubjectDistance, -1));
  p.SetEXIF_MeteringMode(i32(etMeteringMode, -1));
  p.SetEXIF_LightSource(i32(etLightSource, -1));
  p.SetEXIF_Flash(i32(etFlash, -1));
  p.SetEXIF_FocalLength(e.GetRational(etFocalLength, -1));
  p.EXIF_SubsecTime = e.GetAscii(etSubsecTime);
  p.EXIF_SubsecTimeOriginal = e.GetAscii(etSubsecTimeOriginal);
  p.EXIF_SubsecTimeDigitized = e.GetAscii(etSubsecTimeDigitized);
  p.EXIF_FlashPixVersion = e.GetInlineBytes(etFlashPixVersion);
  p.SetEXIF_ColorSpace(i32(etColorSpace, -1));
  p.SetEXIF_ExifImageWidth(i32(etExifImageWidth, -1));
  p.SetEXIF_ExifImageHeight(i32(etExifImageHeight, -1));
  p.EXIF_RelatedSoundFile = e.GetAscii(etRelatedSoundFile);
  p.SetEXIF_FocalPlaneXResolution(e.GetRational(etFocalPlaneXResolution, -1));
  p.SetEXIF_FocalPlaneYResolution(e.GetRational(etFocalPlaneYResolution, -1));
  p.SetEXIF_FocalPlaneResolutionUnit(i32(etFocalPlaneResolutionUnit, -1));
  p.SetEXIF_ExposureIndex(e.GetRational(etExposureIndex, -1));
  p.SetEXIF_SensingMethod(i32(etSensingMethod, -1));
  p.SetEXIF_FileSource(i32(etFileSource, -1));
  p.SetEXIF_SceneType(i32(etSceneType, -1));
  p.EXIF_ExposureMode = i32(etExposureMode, -1);
  p.EXIF_WhiteBalance = i32(etWhiteBalance, -1);
  p.EXIF_DigitalZoomRatio = e.GetRational(etDigitalZoomRatio, -1);
  p.EXIF_FocalLengthIn35mmFilm = i32(etFocalLengthIn35mmFilm, -1);
  p.EXIF_SceneCaptureType = i32(etSceneCaptureType, -1);
  p.EXIF_GainControl = i32(etGainControl, -1);
  p.EXIF_Contrast = i32(etContrast, -1);
  p.EXIF_Saturation = i32(etSaturation, -1);
  p.EXIF_Sharpness = i32(etSharpness, -1);
  p.EXIF_SubjectDistanceRange = i32(etSubjectDistanceRange, -1);
  p.EXIF_ImageUniqueID = e.GetAscii(etImageUniqueID);
  // The maker note is parsed after the other tags, and its result is not checked.
  // TIFFReadMakerNote clears the handler first, so a directory without a note leaves it empty.
  ReadUserComment(e, p);
  TIFFReadMakerNote(p.EXIF_MakerNote, e);
}

// Rationals default to 0 here, so an absent coordinate reads as 0. Ref tags are their inline
// bytes.
void TIFFReadGPSDirectory(const TTIFFEnv& g, TIOParamsVals& p) {
  const std::vector<std::uint8_t> version = g.GetRawValue(gtVersionID);
  p.EXIF_GPSVersionID = DottedBytes(std::string(version.begin(), version.end()));
  auto ref = [&g](std::uint16_t tag) { return g.GetInlineBytes(tag); };
  auto rat = [&g](std::uint16_t tag, int i) { return g.GetRationalAt(tag, i, 0); };
  p.EXIF_GPSLatitudeRef = ref(gtLatitudeRef);
  p.EXIF_GPSLatitudeDegrees = rat(gtLatitude, 0);
  p.EXIF_GPSLatitudeMinutes = rat(gtLatitude, 1);
  p.EXIF_GPSLatitudeSeconds = rat(gtLatitude, 2);
  p.EXIF_GPSLongitudeRef = ref(gtLongitudeRef);
  p.EXIF_GPSLongitudeDegrees = rat(gtLongitude, 0);
  p.EXIF_GPSLongitudeMinutes = rat(gtLongitude, 1);
  p.EXIF_GPSLongitudeSeconds = rat(gtLongitude, 2);
  // AltitudeRef is stored as a decimal string, and as empty only when the tag is missing.
  p.EXIF_GPSAltitudeRef = g.FindTag(gtAltitudeRef) != nullptr ? std::to_string(g.GetInteger(gtAltitudeRef, 0)) : "";
  p.EXIF_GPSAltitude = rat(gtAltitude, 0);
  p.EXIF_GPSTimeStampHour = rat(gtTimeStamp, 0);
  p.EXIF_GPSTimeStampMinute = rat(gtTimeStamp, 1);
  p.EXIF_GPSTimeStampSecond = rat(gtTimeStamp, 2);
  p.EXIF_GPSSatellites = g.GetAscii(gtSatellites);
  p.EXIF_GPSStatus = ref(gtStatus);
  p.EXIF_GPSMeasureMode = ref(gtMeasureMode);
  p.EXIF_GPSDOP = rat(gtDOP, 0);
  p.EXIF_GPSSpeedRef = ref(gtSpeedRef);
  p.EXIF_GPSSpeed = rat(gtSpeed, 0);
  p.EXIF_GPSTrackRef = ref(gtTrackRef);
  p.EXIF_GPSTrack = rat(gtTrack, 0);
  p.EXIF_GPSImgDirectionRef = ref(gtImgDirectionRef);
  p.EXIF_GPSImgDirection = rat(gtImgDirection, 0);
  p.EXIF_GPSMapDatum = g.GetAscii(gtMapDatum);
  p.EXIF_GPSDestLatitudeRef = ref(gtDestLatitudeRef);
  p.EXIF_GPSDestLatitudeDegrees = rat(gtDestLatitude, 0);
  p.EXIF_GPSDestLatitudeMinutes = rat(gtDestLatitude, 1);
  p.EXIF_GPSDestLatitudeSeconds = rat(gtDestLatitude, 2);
  p.EXIF_GPSDestLongitudeRef = ref(gtDestLongitudeRef);
  p.EXIF_GPSDestLongitudeDegrees = rat(gtDestLongitude, 0);
  p.EXIF_GPSDestLongitudeMinutes = rat(gtDestLongitude, 1);
  p.EXIF_GPSDestLongitudeSeconds = rat(gtDestLongitude, 2);
  p.EXIF_GPSDestBearingRef = ref(gtDestBearingRef);
  p.EXIF_GPSDestBearing = rat(gtDestBearing, 0);
  p.EXIF_GPSDestDistanceRef = ref(gtDestDistanceRef);
  p.EXIF_GPSDestDistance = rat(gtDestDistance, 0);
  p.EXIF_GPSDateStamp = g.GetAscii(gtDateStamp);
  // Cleared first so that repeated reads do not accumulate. It then lists every tag id of the GPS
  // directory in directory order.
  p.EXIF_GPSTags.clear();
  for (const TTIFFTAG& e : g.IFD) p.EXIF_GPSTags.push_back(e.IdTag);
}

// ---------------------------------------------------------------------------
// Maker note

namespace {

// One known maker-note layout. The signature is compared over length bytes and may hold zero
// bytes. base says whether value offsets count from the enclosing TIFF or from the note's own
// header. header says what follows the signature. order says how the note's byte order is chosen.
struct TMakerLayout {
  const char* signature;
  std::size_t length;
  TIEMakerNoteBase base;
  TIEMakerNoteHeaderType header;
  TIEMakerNoteByteOrder order;
};

// Tried top to bottom, and the first signature that matches wins.
const TMakerLayout kMakerLayouts[] = {
    {"SONY CAM \0\0\0", 12, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"SONY DSC \0\0\0", 12, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Nikon\0\x02\x10\0\0", 10, iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader},
    {"QVC\0\0\0", 6, iemnAbsolute, iemnNONE, ieboBigEndian},
    {"EPSON\0\x01\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Nikon\0\x01\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Panasonic\0\0\0", 12, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"FUJIFILM", 8, iemnTIFFHeader, iemnIFDOFFSET, ieboLittleEndian},
    {"LEICA\0\0\0", 8, iemnTIFFHeader, iemnNONE, ieboFromEXIF},
};

// Reads 4 bytes; the caller must ensure they lie inside the buffer. For the bytes 01 02 03 04, le
// gives 0x04030201 and big-endian gives 0x01020304.
std::uint32_t Get32(const std::uint8_t* p, bool le) {
  return le ? p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24)
            : (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// 16-bit form of Get32, with the same bounds rule for the caller.
std::uint16_t Get16(const std::uint8_t* p, bool le) {
  return static_cast<std::uint16_t>(le ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]);
}

}  // namespace

bool TIFFReadMakerNote(TIETagsHandler& h, const TTIFFEnv& exif) {
  // Cleared before any early return, so a missing or unreadable note never leaves an earlier
  // note's data behind.
  h.Clear();
  const TTIFFTAG* tag = exif.FindTag(etMakerNote);
  if (tag == nullptr) return false;
  // The raw bytes are kept even when the parsing below gives up.
  h.fUnparsedData = exif.GetRawValue(etMakerNote);
  const std::vector<std::uint8_t>& m = h.fUnparsedData;
  const auto size = static_cast<std::int64_t>(m.size());
  if (size == 0) return false;
  // Absolute offsets inside the note are relative to this position.
  const std::int64_t noteStart = exif.ValuePos(*tag);  // position in the enclosing TIFF

  TIEEXIFMakerNoteDeviceInfo& info = h.fEXIFMakerInfo;
  // Resetting info leaves the signature empty when no layout matches. In that case the directory
  // is taken to start at the note's first byte.
  info = TIEEXIFMakerNoteDeviceInfo{};
  for (const TMakerLayout& l : kMakerLayouts) {
    if (static_cast<std::size_t>(size) >= l.length && std::memcmp(m.data(), l.signature, l.length) == 0) {
      info.signature.assign(l.signature, l.length);
      info.base = l.base;
      info.headerType = l.header;
      info.byteOrder = l.order;
      break;
    }
  }
  const auto sig = static_cast<std::int64_t>(info.signature.size());
  // The note starts in the EXIF byte order. Its layout's byteOrder may override this below.
  bool le = exif.Intel;
  std::int64_t dir = sig;
  std::int64_t headerPos = 0;  // where offsets of an iemnTIFFHeader note count from
  // A note with its own TIFF header keeps those 8 bytes. Its directory follows them, and its
  // offsets count from the header's start.
  if (info.headerType == iemnTIFF) {
    if (size < sig + 8) return false;
    std::memcpy(info.TIFFHeader.data(), m.data() + sig, 8);
    headerPos = sig;
    dir = sig + 8;
  }
  switch (info.byteOrder) {
    // The header's first byte 'I' means little-endian; anything else is read as big-endian.
    case ieboFromTIFFHeader: le = info.TIFFHeader[0] == 'I'; break;
    case ieboLittleEndian: le = true; break;
    case ieboBigEndian: le = false; break;
    case ieboFromEXIF: break;
  }
  // Here the 4 bytes after the signature hold the directory's offset within the note, read in the
  // byte order just chosen.
  if (info.headerType == iemnIFDOFFSET) {
    if (size < sig + 4) return false;
    dir = Get32(m.data() + sig, le);
  }
  // The directory's 2-byte count must lie inside the note.
  if (dir < 0 || dir + 2 > size) return false;
  // Notes are written back in their own byte order, which may differ from the EXIF
  // data around them: a count that does not fit the note is tried the other way.
  auto fits = [&](int count) { return count > 0 && count <= 256 && dir + 2 + 12LL * count <= size; };
  // Example: the count 3 stored as 03 00 but read big-endian gives 768, which does not fit; read
  // little-endian it gives 3, which fits, so le flips. It flips only when the other order fits and
  // the current one does not.
  if (info.byteOrder == ieboFromEXIF && !fits(Get16(m.data() + dir, le)) && fits(Get16(m.data() + dir, !le))) le = !le;
  const int n = Get16(m.data() + dir, le);
  // A count of 0 passes this check and yields a parsed form holding only the count.
  if (n > 256 || dir + 2 + 12LL * n > size) return false;

  // Parsed form: count, entries in host order, then the out-of-line values.
  std::vector<std::uint8_t> out(2 + 12 * static_cast<std::size_t>(n));
  const auto count16 = static_cast<std::uint16_t>(n);
  std::memcpy(out.data(), &count16, 2);
  // Each entry is 12 bytes: tag, type, count, then a value or offset. They are converted to host
  // order.
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* src = m.data() + dir + 2 + 12 * i;
    TTIFFTAG e{Get16(src, le), Get16(src + 2, le), Get32(src + 4, le), Get32(src + 8, le)};
    // Unknown types count as 1 byte per value. Values of up to 4 bytes sit inside the entry itself
    // and are copied unchanged.
    const std::int64_t bytes = static_cast<std::int64_t>(std::max(1, TIFFFieldTypeSize(e.DataType))) * e.DataNum;
    if (bytes > 4) {
      // Example: a note at 1000 with an absolute DataPos of 1040 gives at = 40. Header-based
      // offsets have headerPos added instead.
      const std::int64_t at = info.base == iemnAbsolute ? e.DataPos - noteStart : e.DataPos + headerPos;
      // The whole value must lie inside the note.
      if (at >= 0 && at <= size - bytes) {
        // Each out-of-line value starts at an even offset in the parsed form.
        if (out.size() & 1) out.push_back(0);
        // From here on, DataPos is an offset into the parsed buffer, not into the file.
        e.DataPos = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), m.begin() + at, m.begin() + at + bytes);
      } else {
        // A value pointing outside the note is dropped: the entry stays, but with no data.
        e.DataNum = 0;
        e.DataPos = 0;
      }
    }
    std::memcpy(out.data() + 2 + 12 * i, &e, 12);
  }
  h.fData.Data() = std::move(out);
  // Rewound so that readers of the parsed form start at its count.
  h.fData.Seek(0, soBeginning);
  h.fSourceStart = noteStart;
  h.fSourceDirectory = dir;
  // The byte order actually used, after any flip, so the note can be written back the same way.
  h.fBigEndian = !le;
  return true;
}

}  // namespace quire
