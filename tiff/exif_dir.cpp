/*
 * Builds the page, EXIF and GPS directories from the record's individual EXIF fields.
 * WriteEXIFDirectories adds the page tags to the caller's builder, then writes the EXIF
 * sub-directory (exposure, image, user comment and maker note). It writes the GPS sub-directory
 * only when a GPS version or source GPS tags exist, with each sub-directory pointed to from the
 * page. Many fields use -1, and some 0, for absent. Several adders receive EXIF_Tags as a filter,
 * and GPS tags consult EXIF_GPSTags, the tags the source held. The maker note is copied from its
 * source bytes with offsets moved, or rebuilt from its parsed entries.
 */
#include "tiff/exif_dir.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "io/codepage.h"
#include "tiff/tiffstruct.h"

namespace quire {

namespace {

// -1 marks an absent element; one set element is enough for the whole array to be written.
bool AnyPresent(std::span<const double> values) {
  for (double v : values)
    if (v != -1) return true;
  return false;
}

// -1 marks an unset field, so 0 is still written.
void AddShortIfSet(TTIFFDirBuilder& d, std::uint16_t tag, std::int32_t v) {
  if (v != -1) d.AddShort(tag, v);
}

// ----- The page directory

void AddPageTags(TTIFFDirBuilder& d, const TIOParamsVals& P) {
  d.AddAscii(tagImageDescription, P.EXIF_ImageDescription);
  // A zero resolution leaves its tag out.
  if (P.EXIF_XResolution() != 0) d.AddRational(tagXResolution, P.EXIF_XResolution());
  if (P.EXIF_YResolution() != 0) d.AddRational(tagYResolution, P.EXIF_YResolution());
  // Values outside 1..8 are not orientations; readers reject them.
  const std::int32_t orientation = P.TIFF_Orientation();
  d.AddShort(tagOrientation, orientation >= 1 && orientation <= 8 ? orientation : 1);
  // The unit is always 2, so the resolutions above are written as per-inch values.
  d.AddShort(tagResolutionUnit, 2);
  d.AddAscii(tagSoftware, P.EXIF_Software);
  // A rating of 0 is written; only negative ratings mean none.
  if (P.EXIF_XPRating >= 0) d.AddShort(tagRating, P.EXIF_XPRating);
  const std::pair<std::uint16_t, const std::string*> xp[] = {
      {tagXPTitle, &P.EXIF_XPTitle},     {tagXPComment, &P.EXIF_XPComment}, {tagXPAuthor, &P.EXIF_XPAuthor},
      {tagXPKeywords, &P.EXIF_XPKeywords}, {tagXPSubject, &P.EXIF_XPSubject}};
  // The XP texts are written as UTF-16, and only when non-empty.
  for (const auto& [tag, text] : xp)
    if (!text->empty()) d.AddUTF16(tag, *text);
  d.AddAscii(tagArtist, P.EXIF_Artist);
  d.AddAscii(tagMake, P.EXIF_Make);
  d.AddAscii(tagModel, P.EXIF_Model);
  d.AddAscii(tagDateTime, P.EXIF_DateTime);
  if (AnyPresent(P.EXIF_WhitePoint)) d.AddRationals(tagWhitePoint, P.EXIF_WhitePoint);
  // For positioning, both 0 and -1 mean unset.
  if (P.EXIF_YCbCrPositioning != 0 && P.EXIF_YCbCrPositioning != -1)
    d.AddShort(tagYCbCrPositioning, P.EXIF_YCbCrPositioning);
  if (AnyPresent(P.EXIF_PrimaryChromaticities))
    d.AddRationals(tagPrimaryChromaticities, P.EXIF_PrimaryChromaticities);
  if (AnyPresent(P.EXIF_YCbCrCoefficients)) d.AddRationals(tagYCbCrCoefficients, P.EXIF_YCbCrCoefficients);
  if (AnyPresent(P.EXIF_ReferenceBlackWhite))
    d.AddRationals(tagReferenceBlackWhite, P.EXIF_ReferenceBlackWhite);
  d.AddAscii(tagCopyright, P.EXIF_Copyright);
}

// ----- The EXIF sub-directory

void AddExposureTags(TTIFFDirBuilder& d, const TIOParamsVals& P) {
  const TTIFFTagFilter* f = &P.EXIF_Tags;
  d.AddRational(etExposureTime, P.EXIF_ExposureTime(), f);
  d.AddRational(etFNumber, P.EXIF_FNumber(), f);
  d.AddShort(etExposureProgram, P.EXIF_ExposureProgram(), f);
  // Example: {100, 200} gives a SHORT pair, {100, 0} a single SHORT 100, and {0, 0} no tag.
  if (P.EXIF_ISOSpeedRatings[1] != 0) {
    const std::uint16_t iso[2] = {static_cast<std::uint16_t>(P.EXIF_ISOSpeedRatings[0]),
                                  static_cast<std::uint16_t>(P.EXIF_ISOSpeedRatings[1])};
    d.AddShorts(etISOSpeedRatings, iso);
  } else if (P.EXIF_ISOSpeedRatings[0] != 0) {
    d.AddShort(etISOSpeedRatings, P.EXIF_ISOSpeedRatings[0]);
  }
  // ExifVersion is mandatory and four bytes long; a record without one gets 2.2,
  // the version whose tags this writer produces.
  d.AddUndefinedString(etExifVersion, P.EXIF_ExifVersion.size() == 4 ? P.EXIF_ExifVersion : "0220");
  d.AddAscii(etDateTimeOriginal, P.EXIF_DateTimeOriginal);
  d.AddAscii(etDateTimeDigitized, P.EXIF_DateTimeDigitized);
  d.AddRational(etCompressedBitsPerPixel, P.EXIF_CompressedBitsPerPixel(), f);
  // APEX values can be negative: they are signed rationals.
  d.AddSRational(etShutterSpeedValue, P.EXIF_ShutterSpeedValue(), f);
  d.AddRational(etApertureValue, P.EXIF_ApertureValue(), f);
  d.AddSRational(etBrightnessValue, P.EXIF_BrightnessValue(), f);
  d.AddSRational(etExposureBiasValue, P.EXIF_ExposureBiasValue(), f);
  d.AddRational(etMaxApertureValue, P.EXIF_MaxApertureValue(), f);
  d.AddRational(etSubjectDistance, P.EXIF_SubjectDistance(), f);
  d.AddShort(etMeteringMode, P.EXIF_MeteringMode(), f);
  d.AddShort(etLightSource, P.EXIF_LightSource(), f);
  d.AddShort(etFlash, P.EXIF_Flash(), f);
  d.AddRational(etFocalLength, P.EXIF_FocalLength(), f);
  d.AddAscii(etSubsecTime, P.EXIF_SubsecTime);
  d.AddAscii(etSubsecTimeOriginal, P.EXIF_SubsecTimeOriginal);
  d.AddAscii(etSubsecTimeDigitized, P.EXIF_SubsecTimeDigitized);
}

// EXIF allows SHORT or LONG for the pixel dimensions; LONG holds every size, and
// libtiff ignores (with a warning) the SHORT form.
void AddSize(TTIFFDirBuilder& d, std::uint16_t tag, std::int32_t v, const TTIFFTagFilter* f) {
  // Written only when the tag is listed in EXIF_Tags and the value is not negative, so a listed
  // width of 0 still goes out.
  if (v >= 0 && std::find(f->begin(), f->end(), tag) != f->end()) d.AddLong(tag, static_cast<std::uint32_t>(v));
}

void AddImageTags(TTIFFDirBuilder& d, const TIOParamsVals& P) {
  const TTIFFTagFilter* f = &P.EXIF_Tags;
  if (!P.EXIF_FlashPixVersion.empty()) d.AddUndefinedString(etFlashPixVersion, P.EXIF_FlashPixVersion);
  d.AddShort(etColorSpace, P.EXIF_ColorSpace(), f);
  AddSize(d, etExifImageWidth, P.EXIF_ExifImageWidth(), f);
  AddSize(d, etExifImageHeight, P.EXIF_ExifImageHeight(), f);
  d.AddAscii(etRelatedSoundFile, P.EXIF_RelatedSoundFile);
  d.AddRational(etFocalPlaneXResolution, P.EXIF_FocalPlaneXResolution(), f);
  d.AddRational(etFocalPlaneYResolution, P.EXIF_FocalPlaneYResolution(), f);
  d.AddShort(etFocalPlaneResolutionUnit, P.EXIF_FocalPlaneResolutionUnit(), f);
  d.AddRational(etExposureIndex, P.EXIF_ExposureIndex(), f);
  d.AddShort(etSensingMethod, P.EXIF_SensingMethod(), f);
  // FileSource and SceneType are single UNDEFINED bytes, so values above 255 keep only their low
  // byte.
  d.AddUndefined(etFileSource, static_cast<std::uint8_t>(P.EXIF_FileSource()), f);
  d.AddUndefined(etSceneType, static_cast<std::uint8_t>(P.EXIF_SceneType()), f);
  AddShortIfSet(d, etExposureMode, P.EXIF_ExposureMode);
  AddShortIfSet(d, etWhiteBalance, P.EXIF_WhiteBalance);
  // -1 means unset; a ratio of 0 is written.
  if (P.EXIF_DigitalZoomRatio != -1) d.AddRational(etDigitalZoomRatio, P.EXIF_DigitalZoomRatio);
  AddShortIfSet(d, etFocalLengthIn35mmFilm, P.EXIF_FocalLengthIn35mmFilm);
  AddShortIfSet(d, etSceneCaptureType, P.EXIF_SceneCaptureType);
  AddShortIfSet(d, etGainControl, P.EXIF_GainControl);
  AddShortIfSet(d, etContrast, P.EXIF_Contrast);
  AddShortIfSet(d, etSaturation, P.EXIF_Saturation);
  AddShortIfSet(d, etSharpness, P.EXIF_Sharpness);
  AddShortIfSet(d, etSubjectDistanceRange, P.EXIF_SubjectDistanceRange);
  d.AddAscii(etImageUniqueID, P.EXIF_ImageUniqueID);
}

void AddNotes(TTIFFDirBuilder& d, const TIOParamsVals& P) {
  const std::vector<std::uint8_t> comment = EXIFUserCommentBytes(P.EXIF_UserComment, P.EXIF_UserCommentCode);
  if (!comment.empty()) {
    d.AddRaw(etUserComment, ftUNDEFINED, static_cast<std::uint32_t>(comment.size()), comment.data(),
             static_cast<std::int64_t>(comment.size()));
  }
  // EXIFMakerNoteBytes builds the note's absolute offsets from this word-aligned stream position.
  const std::int64_t start = AlignToWord(d.Stream(), d.AbortingFlag());
  const std::vector<std::uint8_t> note = EXIFMakerNoteBytes(P.EXIF_MakerNote, start);
  if (!note.empty()) {
    d.AddRaw(etMakerNote, ftUNDEFINED, static_cast<std::uint32_t>(note.size()), note.data(),
             static_cast<std::int64_t>(note.size()));
  }
}

// ----- The GPS sub-directory

// A reference letter without a value is left out: readers reject an empty entry.
void AddGPSRef(TTIFFDirBuilder& d, std::uint16_t tag, const std::string& ref) {
  if (!ref.empty()) d.AddAsciiInline(tag, ref);
}

// A GPS tag is written when the source held it or its field holds a value: the
// zeros of absent fields are not a position at the equator at midnight.
bool GPSWanted(const TIOParamsVals& P, std::uint16_t tag, bool valued) {
  return valued || std::find(P.EXIF_GPSTags.begin(), P.EXIF_GPSTags.end(), tag) != P.EXIF_GPSTags.end();
}

void AddGPSReal(TTIFFDirBuilder& d, const TIOParamsVals& P, std::uint16_t tag, double v) {
  if (GPSWanted(P, tag, v != 0)) d.AddRational(tag, v);
}

void AddGPSPoint(TTIFFDirBuilder& d, const TIOParamsVals& P, std::uint16_t tag, double a, double b, double c) {
  if (!GPSWanted(P, tag, a != 0 || b != 0 || c != 0)) return;
  const double v[3] = {a, b, c};
  d.AddRationals(tag, v);
}

// The ref must parse as a whole decimal integer. "1" gives 1, while "1m", "abc" or an out-of-range
// number give 0. The result is then cut to a byte, so "257" writes 1 and "-1" writes 255.
void AddGPSAltitudeRef(TTIFFDirBuilder& d, const TIOParamsVals& P) {
  if (!GPSWanted(P, gtAltitudeRef, !P.EXIF_GPSAltitudeRef.empty())) return;
  int altitudeRef = 0;
  try {
    std::size_t used = 0;
    altitudeRef = std::stoi(P.EXIF_GPSAltitudeRef, &used);
    if (used != P.EXIF_GPSAltitudeRef.size()) altitudeRef = 0;
  } catch (...) {
    altitudeRef = 0;
  }
  d.AddByte(gtAltitudeRef, static_cast<std::uint8_t>(altitudeRef));
}

void AddGPSTags(TTIFFDirBuilder& d, const TIOParamsVals& P) {
  // The dotted version becomes one byte per field through GPSVersionBytes.
  if (GPSWanted(P, gtVersionID, !P.EXIF_GPSVersionID.empty()))
    d.AddByteString(gtVersionID, GPSVersionBytes(P.EXIF_GPSVersionID));
  AddGPSRef(d, gtLatitudeRef, P.EXIF_GPSLatitudeRef);
  AddGPSPoint(d, P, gtLatitude, P.EXIF_GPSLatitudeDegrees, P.EXIF_GPSLatitudeMinutes, P.EXIF_GPSLatitudeSeconds);
  AddGPSRef(d, gtLongitudeRef, P.EXIF_GPSLongitudeRef);
  AddGPSPoint(d, P, gtLongitude, P.EXIF_GPSLongitudeDegrees, P.EXIF_GPSLongitudeMinutes,
              P.EXIF_GPSLongitudeSeconds);
  AddGPSAltitudeRef(d, P);
  AddGPSReal(d, P, gtAltitude, P.EXIF_GPSAltitude);
  AddGPSPoint(d, P, gtTimeStamp, P.EXIF_GPSTimeStampHour, P.EXIF_GPSTimeStampMinute, P.EXIF_GPSTimeStampSecond);
  // Satellites, MapDatum and DateStamp go straight to AddAscii, with no GPSWanted check.
  d.AddAscii(gtSatellites, P.EXIF_GPSSatellites);
  AddGPSRef(d, gtStatus, P.EXIF_GPSStatus);
  AddGPSRef(d, gtMeasureMode, P.EXIF_GPSMeasureMode);
  AddGPSReal(d, P, gtDOP, P.EXIF_GPSDOP);
  AddGPSRef(d, gtSpeedRef, P.EXIF_GPSSpeedRef);
  AddGPSReal(d, P, gtSpeed, P.EXIF_GPSSpeed);
  AddGPSRef(d, gtTrackRef, P.EXIF_GPSTrackRef);
  AddGPSReal(d, P, gtTrack, P.EXIF_GPSTrack);
  AddGPSRef(d, gtImgDirectionRef, P.EXIF_GPSImgDirectionRef);
  AddGPSReal(d, P, gtImgDirection, P.EXIF_GPSImgDirection);
  d.AddAscii(gtMapDatum, P.EXIF_GPSMapDatum);
  AddGPSRef(d, gtDestLatitudeRef, P.EXIF_GPSDestLatitudeRef);
  AddGPSPoint(d, P, gtDestLatitude, P.EXIF_GPSDestLatitudeDegrees, P.EXIF_GPSDestLatitudeMinutes,
              P.EXIF_GPSDestLatitudeSeconds);
  AddGPSRef(d, gtDestLongitudeRef, P.EXIF_GPSDestLongitudeRef);
  AddGPSPoint(d, P, gtDestLongitude, P.EXIF_GPSDestLongitudeDegrees, P.EXIF_GPSDestLongitudeMinutes,
              P.EXIF_GPSDestLongitudeSeconds);
  AddGPSRef(d, gtDestBearingRef, P.EXIF_GPSDestBearingRef);
  AddGPSReal(d, P, gtDestBearing, P.EXIF_GPSDestBearing);
  AddGPSRef(d, gtDestDistanceRef, P.EXIF_GPSDestDistanceRef);
  AddGPSReal(d, P, gtDestDistance, P.EXIF_GPSDestDistance);
  d.AddAscii(gtDateStamp, P.EXIF_GPSDateStamp);
}

// Writes a sub-directory built by fill and adds its pointer tag to the page.
template <typename Fill>
void WriteSubDirectory(TTIFFDirBuilder& page, std::uint16_t pointerTag, Fill fill) {
  TTIFFDirBuilder sub(page.Stream(), page.AbortingFlag(), page.Big());
  fill(sub);
  if (sub.Aborted()) return;
  const std::int64_t pos = WriteDirectory(page.Stream(), sub.Entries(), 0, page.Big(), page.AbortingFlag());
  if (pos >= 0) page.AddIFDPointer(pointerTag, static_cast<std::uint64_t>(pos));
}

// ----- Maker note helpers

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v, bool big) {
  out[at] = static_cast<std::uint8_t>(big ? v >> 8 : v);
  out[at + 1] = static_cast<std::uint8_t>(big ? v : v >> 8);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, bool big) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (big ? 24 - 8 * k : 8 * k));
}

// Byte order for a rebuilt note comes from the first that applies: the device info's fixed order,
// or its own TIFF header ("MM" means big-endian). Otherwise it follows the order the note was read
// in when it came from a file, and little-endian if not.
bool MakerNoteBigEndian(const TIETagsHandler& handler) {
  const TIEEXIFMakerNoteDeviceInfo& info = handler.fEXIFMakerInfo;
  switch (info.byteOrder) {
    case ieboBigEndian: return true;
    case ieboFromTIFFHeader: return info.TIFFHeader[0] == 0x4D && info.TIFFHeader[1] == 0x4D;
    case ieboLittleEndian: return false;
    default: return handler.fSourceStart >= 0 && handler.fBigEndian;  // the order it was read in
  }
}

std::uint32_t Get32(const std::vector<std::uint8_t>& in, std::size_t at, bool big) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(in[at + k]) << (big ? 24 - 8 * k : 8 * k);
  return v;
}

std::uint16_t Get16(const std::vector<std::uint8_t>& in, std::size_t at, bool big) {
  return static_cast<std::uint16_t>(big ? (in[at] << 8) | in[at + 1] : in[at] | (in[at + 1] << 8));
}

// A note read from a file goes back byte for byte, in its own byte order (camera
// software reads its notes as it wrote them). Only the offsets of its directory that
// count from the enclosing TIFF structure move with the note (directories nested in
// it are not followed); values outside it are dropped as the read dropped them.
// Empty when the note's directory is not where the read found it.
std::vector<std::uint8_t> CopiedMakerNote(const TIETagsHandler& handler, std::int64_t start) {
  std::vector<std::uint8_t> out = handler.fUnparsedData;
  const bool big = handler.fBigEndian;
  const auto size = static_cast<std::int64_t>(out.size());
  const std::int64_t dir = handler.fSourceDirectory;
  // The directory and its whole entry table must lie inside the note. An empty return makes
  // EXIFMakerNoteBytes rebuild the note instead.
  if (dir < 0 || dir + 2 > size) return {};
  const int n = Get16(out, static_cast<std::size_t>(dir), big);
  if (dir + 2 + 12LL * n > size) return {};
  // Only notes whose offsets count from the enclosing structure need rewriting; any other base
  // goes out as read.
  if (handler.fEXIFMakerInfo.base != iemnAbsolute) return out;
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(dir + 2 + 12 * i);
    // An unknown type counts 1 byte per element, so a count of 4 or less stays inline and is left
    // alone.
    const std::int64_t bytes = static_cast<std::int64_t>(std::max(1, TIFFFieldTypeSize(Get16(out, at + 2, big)))) *
                               Get32(out, at + 4, big);
    if (bytes <= 4) continue;
    // Example: source start 1000 and offset 1040 put the value 40 bytes inside the note. With a
    // new start of 5000 the entry becomes 5040. A value outside the note, or past a 32-bit offset,
    // gets count and offset 0.
    const std::int64_t inside = static_cast<std::int64_t>(Get32(out, at + 8, big)) - handler.fSourceStart;
    const bool kept = inside >= 0 && inside <= size - bytes && start + inside <= UINT32_MAX;
    if (!kept) Put32(out, at + 4, 0, big);
    Put32(out, at + 8, kept ? static_cast<std::uint32_t>(start + inside) : 0, big);
  }
  return out;
}

}  // namespace

void WriteEXIFDirectories(TTIFFDirBuilder& page, const TIOParamsVals& params) {
  AddPageTags(page, params);
  if (page.Aborted()) return;
  WriteSubDirectory(page, tagExifIFD, [&](TTIFFDirBuilder& d) {
    AddExposureTags(d, params);
    AddImageTags(d, params);
    AddNotes(d, params);
  });
  // The EXIF sub-directory is always written. GPS is written only with a version or source GPS
  // tags, and not after an abort.
  if ((params.EXIF_GPSVersionID.empty() && params.EXIF_GPSTags.empty()) || page.Aborted()) return;
  WriteSubDirectory(page, tagGPSIFD, [&](TTIFFDirBuilder& d) { AddGPSTags(d, params); });
}

// The text follows an 8-byte character code; no code means the UNICODE one. The ASCII code gives
// WideToAnsi text plus a NUL, and UNICODE gives UTF-16LE plus two zero bytes. Any other 8-byte
// code gets UTF-16LE with no terminator. An empty comment, or a code of another length, yields
// nothing.
std::vector<std::uint8_t> EXIFUserCommentBytes(const std::string& comment, const std::string& code) {
  if (comment.empty()) return {};
  static const std::string kUnicode("UNICODE\0", 8);
  static const std::string kAscii("ASCII\0\0\0", 8);
  const std::string c = code.empty() ? kUnicode : code;
  if (c.size() != 8) return {};
  std::vector<std::uint8_t> out(c.begin(), c.end());
  if (c == kAscii) {
    const std::string ansi = WideToAnsi(comment);
    out.insert(out.end(), ansi.begin(), ansi.end());
    out.push_back(0);
    return out;
  }
  const std::vector<std::uint8_t> utf16 = WideToUtf16LE(comment);
  out.insert(out.end(), utf16.begin(), utf16.end());
  if (c == kUnicode) out.insert(out.end(), {0, 0});
  return out;
}

std::vector<std::uint8_t> EXIFMakerNoteBytes(const TIETagsHandler& handler, std::int64_t start) {
  const std::vector<std::uint8_t>& data = handler.fData.Data();
  if (data.size() < 2) return {};
  std::uint16_t n = 0;
  // The parsed table is a count followed by 12-byte entries whose DataPos are offsets into data,
  // all in host layout.
  std::memcpy(&n, data.data(), 2);  // host order
  if (n == 0 || data.size() < 2 + 12 * static_cast<std::size_t>(n)) return {};
  // A note read from a file is copied first; only when the copy fails is it rebuilt from entries.
  if (handler.fSourceStart >= 0) {
    std::vector<std::uint8_t> copied = CopiedMakerNote(handler, start);
    // A copy of 65001 bytes or more drops the note rather than falling back to rebuilding it.
    if (!copied.empty()) return copied.size() < 65001 ? copied : std::vector<std::uint8_t>{};
  }
  const TIEEXIFMakerNoteDeviceInfo& info = handler.fEXIFMakerInfo;
  const bool big = MakerNoteBigEndian(handler);
  std::vector<std::uint8_t> out(info.signature.begin(), info.signature.end());
  // headerPos is where the note's TIFF header lands in the stream, or the note's start when it has
  // none. Relative offsets count from here.
  const std::int64_t headerPos = start + (info.headerType == iemnTIFF ? static_cast<std::int64_t>(out.size()) : 0);
  if (info.headerType == iemnTIFF) {
    const std::size_t at = out.size();
    out.insert(out.end(), info.TIFFHeader.begin(), info.TIFFHeader.end());
    const bool headerBig = info.TIFFHeader[0] == 0x4D;
    // The first-directory offset is absolute for absolute-based notes. Otherwise it is 8, right
    // after the 8-byte header, counted from that header.
    const std::int64_t dir = info.base == iemnAbsolute ? start + static_cast<std::int64_t>(out.size()) : 8;
    Put32(out, at + 4, static_cast<std::uint32_t>(dir), headerBig);
  } else if (info.headerType == iemnIFDOFFSET) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    // The IFDOFFSET header holds the offset, from the note's start, of the directory that follows
    // it.
    Put32(out, at, static_cast<std::uint32_t>(at + 4), big);
  }
  const std::size_t dirAt = out.size();
  // The trailing 4 zero bytes end the chain with no next directory.
  out.resize(dirAt + 2 + 12 * static_cast<std::size_t>(n) + 4, 0);
  Put16(out, dirAt, n, big);
  for (std::size_t i = 0; i < n; ++i) {
    TTIFFTAG e;
    std::memcpy(&e, data.data() + 2 + 12 * i, 12);
    const std::int64_t size = static_cast<std::int64_t>(e.DataNum) * TIFFFieldTypeSize(e.DataType);
    if (size > 4) {
      // A value that extends past data is written as an empty entry with count and offset 0.
      if (e.DataPos + static_cast<std::uint64_t>(size) <= data.size()) {
        if (out.size() % 2 != 0) out.push_back(0);
        const std::size_t valueAt = out.size();
        out.insert(out.end(), data.begin() + e.DataPos, data.begin() + e.DataPos + size);
        const std::int64_t abs = start + static_cast<std::int64_t>(valueAt);
        // Example: start 4000, a value at byte 60 of the note, and a 6-byte signature before a
        // TIFF header. The absolute offset is 4060, and the header-relative offset is 4060 - 4006
        // = 54.
        e.DataPos = static_cast<std::uint32_t>(info.base == iemnAbsolute ? abs : abs - headerPos);
      } else {
        e.DataNum = 0;
        e.DataPos = 0;
      }
    }
    const std::size_t at = dirAt + 2 + 12 * i;
    Put16(out, at, e.IdTag, big);
    Put16(out, at + 2, e.DataType, big);
    Put32(out, at + 4, e.DataNum, big);
    Put32(out, at + 8, e.DataPos, big);
  }
  if (out.size() >= 65001) return {};
  return out;
}

std::string GPSVersionBytes(const std::string& dotted) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= dotted.size()) {
    std::size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos) dot = dotted.size();
    int v = 0;
    bool digits = dot > pos;
    for (std::size_t i = pos; i < dot && digits; ++i) {
      if (dotted[i] < '0' || dotted[i] > '9') {
        digits = false;
      } else {
        v = std::min(v * 10 + (dotted[i] - '0'), 255);
      }
    }
    out.push_back(static_cast<char>(digits ? v : 0));
    pos = dot + 1;
  }
  return out;
}

}  // namespace quire
