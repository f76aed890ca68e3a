// TIFF byte layout shared by the reader, the writer, page insertion and the EXIF
// directory: header and entry records, field types, tag numbers, and the directory
// reader context TTIFFEnv with its typed accessors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/stream.h"

namespace quire {

// 8-byte header at the origin of the TIFF data.
#pragma pack(push, 1)
struct TTIFFHeader {
  std::uint16_t Id;      // 0x4949 "II" or 0x4D4D "MM"
  std::uint16_t Ver;     // 42
  std::uint32_t PosIFD;  // offset of the first directory
};

// One 12-byte directory entry. In TTIFFEnv::IFD the fields are in host order.
struct TTIFFTAG {
  std::uint16_t IdTag;
  std::uint16_t DataType;
  std::uint32_t DataNum;  // number of values, not bytes
  std::uint32_t DataPos;  // the value itself (<= 4 bytes) or the offset of the values
};
#pragma pack(pop)
static_assert(sizeof(TTIFFHeader) == 8);
static_assert(sizeof(TTIFFTAG) == 12);

using TIFD = std::vector<TTIFFTAG>;

constexpr std::uint16_t TIFF_II = 0x4949;
constexpr std::uint16_t TIFF_MM = 0x4D4D;

// Field types.
enum TTIFFFieldType : std::uint16_t {
  ftBYTE = 1,
  ftASCII = 2,
  ftSHORT = 3,
  ftLONG = 4,
  ftRATIONAL = 5,
  ftSBYTE = 6,
  ftUNDEFINED = 7,
  ftSSHORT = 8,
  ftSLONG = 9,
  ftSRATIONAL = 10,
  ftFLOAT = 11,
  ftDOUBLE = 12,
  ftIFD = 13,
  ftLONG8 = 16,   // BigTIFF
  ftSLONG8 = 17,
  ftIFD8 = 18
};

// Size in bytes of one value of a field type; 0 for an unknown type.
int TIFFFieldTypeSize(std::uint16_t type);

// Values of the Compression tag.
enum TTIFFCompressionCode : std::int32_t {
  tcNone = 1,
  tcCCITTRLE = 2,       // Modified Huffman
  tcCCITTFax3 = 3,      // Group 3
  tcCCITTFax4 = 4,      // Group 4
  tcLZW = 5,
  tcOJPEG = 6,          // old-style JPEG
  tcJPEG = 7,
  tcAdobeDeflate = 8,
  tcPackBits = 32773,
  tcSGILog = 34676,    // LogL and LogLuv
  tcSGILog24 = 34677,  // LogLuv packed in 24 bits a pixel
  tcDeflate = 32946,
  tcLERC = 34887,
  tcLZMA = 34925,
  tcZSTD = 50000,
  tcWebP = 50001
};

// Values of the PhotometricInterpretation tag.
enum TTIFFPhotometric : std::int32_t {
  tpWhiteIsZero = 0,
  tpBlackIsZero = 1,
  tpRGB = 2,
  tpPalette = 3,
  tpTransparencyMask = 4,
  tpSeparated = 5,      // CMYK
  tpYCbCr = 6,
  tpCIELab = 8,
  tpICCLab = 9,
  tpITULab = 10,
  tpLogL = 32844,
  tpLogLuv = 32845,
  // camera raw sensor data
  tpCFA = 32803,
  tpLinearRaw = 34892
};

// Bits of the T4Options tag.
enum TTIFFT4Option : std::int32_t { t4TwoDimensional = 1, t4Uncompressed = 2, t4FillBits = 4 };

// Tag numbers the system reads or writes (page directory).
enum TTIFFTagNumber : std::uint16_t {
  tagNewSubfileType = 254,
  tagImageWidth = 256,
  tagImageLength = 257,
  tagBitsPerSample = 258,
  tagCompression = 259,
  tagPhotometricInterpretation = 262,
  tagFillOrder = 266,
  tagDocumentName = 269,
  tagImageDescription = 270,
  tagMake = 271,
  tagModel = 272,
  tagStripOffsets = 273,
  tagOrientation = 274,
  tagSamplesPerPixel = 277,
  tagRowsPerStrip = 278,
  tagStripByteCounts = 279,
  tagXResolution = 282,
  tagYResolution = 283,
  tagPlanarConfiguration = 284,
  tagPageName = 285,
  tagXPosition = 286,
  tagYPosition = 287,
  tagT4Options = 292,
  tagT6Options = 293,
  tagResolutionUnit = 296,
  tagPageNumber = 297,
  tagTransferFunction = 301,
  tagSoftware = 305,
  tagDateTime = 306,
  tagArtist = 315,
  tagPredictor = 317,
  tagWhitePoint = 318,
  tagPrimaryChromaticities = 319,
  tagColorMap = 320,
  tagTileWidth = 322,
  tagTileLength = 323,
  tagTileOffsets = 324,
  tagTileByteCounts = 325,
  tagCleanFaxData = 327,
  tagSubIFDs = 330,
  tagInkSet = 332,
  tagNumberOfInks = 334,
  tagDotRange = 336,
  tagExtraSamples = 338,
  tagSampleFormat = 339,
  tagSMinSampleValue = 340,
  tagSMaxSampleValue = 341,
  tagLercParameters = 50674,
  tagJPEGTables = 347,
  tagJPEGProc = 512,
  tagJPEGInterchangeFormat = 513,
  tagJPEGInterchangeFormatLength = 514,
  tagJPEGRestartInterval = 515,
  tagJPEGLosslessPredictors = 517,
  tagJPEGPointTransforms = 518,
  tagJPEGQTables = 519,
  tagJPEGDCTables = 520,
  tagJPEGACTables = 521,
  tagYCbCrCoefficients = 529,
  tagYCbCrSubSampling = 530,
  tagYCbCrPositioning = 531,
  tagReferenceBlackWhite = 532,
  tagXMP = 700,
  tagRating = 18246,
  tagImagingAnnotations = 32932,
  tagCopyright = 33432,
  tagIPTC = 33723,
  tagPhotoshop = 34377,
  tagExifIFD = 34665,
  tagICCProfile = 34675,
  tagGPSIFD = 34853,
  tagXPTitle = 40091,
  tagXPComment = 40092,
  tagXPAuthor = 40093,
  tagXPKeywords = 40094,
  tagXPSubject = 40095,
  // only looked at when probing for camera-raw files
  tagTIFFEPStandardID = 37398,
  tagDNGVersion = 50706
};

// Tags of the EXIF sub-directory.
enum TEXIFTagNumber : std::uint16_t {
  etExposureTime = 33434,
  etFNumber = 33437,
  etExposureProgram = 34850,
  etISOSpeedRatings = 34855,
  etExifVersion = 36864,
  etDateTimeOriginal = 36867,
  etDateTimeDigitized = 36868,
  etCompressedBitsPerPixel = 37122,
  etShutterSpeedValue = 37377,
  etApertureValue = 37378,
  etBrightnessValue = 37379,
  etExposureBiasValue = 37380,
  etMaxApertureValue = 37381,
  etSubjectDistance = 37382,
  etMeteringMode = 37383,
  etLightSource = 37384,
  etFlash = 37385,
  etFocalLength = 37386,
  etMakerNote = 37500,
  etUserComment = 37510,
  etSubsecTime = 37520,
  etSubsecTimeOriginal = 37521,
  etSubsecTimeDigitized = 37522,
  etFlashPixVersion = 40960,
  etColorSpace = 40961,
  etExifImageWidth = 40962,
  etExifImageHeight = 40963,
  etRelatedSoundFile = 40964,
  etFocalPlaneXResolution = 41486,
  etFocalPlaneYResolution = 41487,
  etFocalPlaneResolutionUnit = 41488,
  etExposureIndex = 41493,
  etSensingMethod = 41495,
  etFileSource = 41728,
  etSceneType = 41729,
  etExposureMode = 41986,
  etWhiteBalance = 41987,
  etDigitalZoomRatio = 41988,
  etFocalLengthIn35mmFilm = 41989,
  etSceneCaptureType = 41990,
  etGainControl = 41991,
  etContrast = 41992,
  etSaturation = 41993,
  etSharpness = 41994,
  etSubjectDistanceRange = 41996,
  etImageUniqueID = 42016
};

// Tags of the GPS sub-directory.
enum TGPSTagNumber : std::uint16_t {
  gtVersionID = 0,
  gtLatitudeRef = 1,
  gtLatitude = 2,
  gtLongitudeRef = 3,
  gtLongitude = 4,
  gtAltitudeRef = 5,
  gtAltitude = 6,
  gtTimeStamp = 7,
  gtSatellites = 8,
  gtStatus = 9,
  gtMeasureMode = 10,
  gtDOP = 11,
  gtSpeedRef = 12,
  gtSpeed = 13,
  gtTrackRef = 14,
  gtTrack = 15,
  gtImgDirectionRef = 16,
  gtImgDirection = 17,
  gtMapDatum = 18,
  gtDestLatitudeRef = 19,
  gtDestLatitude = 20,
  gtDestLongitudeRef = 21,
  gtDestLongitude = 22,
  gtDestBearingRef = 23,
  gtDestBearing = 24,
  gtDestDistanceRef = 25,
  gtDestDistance = 26,
  gtDateStamp = 29
};

// Longest text (ASCII or UTF-16 bytes) the accessors read; longer values read as empty.
constexpr std::uint32_t kTIFFMaxTextCount = 0xFFFFF;

// The directories of a main chain as one walk found them, so that a reader of many
// pages of one file walks its chain once.
struct TTIFFChain {
  bool Known = false;                 // false: not walked yet
  std::vector<std::int64_t> Offsets;  // each directory reached, in chain order
  int Count = 0;                      // directories counted (a last one whose next
                                      // offset is cut off is reached but not counted)
  // Why the chain ends other than by a next offset of 0, a directory pointing to itself
  // or a loop (which lose no page): "the next directory offset 9000 lies past the end
  // of the file (4096 bytes)". Empty for a sound chain.
  std::string Damage;
};

// Reader context of one directory. Every offset is relative to StreamBase; every
// value read is checked against the end of the stream.
class TTIFFEnv {
public:
  bool Intel = true;              // "II" data; false: values are byte-swapped
  TStream* Stream = nullptr;      // not owned
  TIFD IFD;                       // loaded entries, host byte order
  std::uint16_t NumTags = 0;
  std::int64_t StreamBase = 0;    // origin added to every offset
  // BigTIFF: 20-byte entries with 8-byte counts and offsets. IFD then holds each
  // entry in the classic form (a value of up to 4 bytes inline in DataPos) and
  // BigPos the 64-bit position of every longer value (inside the entry when it
  // has at most 8 bytes).
  bool Big = false;
  std::vector<std::uint64_t> BigPos;

  TTIFFEnv() = default;
  TTIFFEnv(TStream* stream, bool intel, std::int64_t streamBase)
      : Intel(intel), Stream(stream), StreamBase(streamBase) {}

  // Walks the chain that starts at offset and records it (ReadTIFFDirectory's walk).
  TTIFFChain WalkTIFFChain(std::int64_t offset) const;
  // Why a next-directory offset cannot lead to a directory (empty when it can).
  std::string NextOffsetDamage(std::uint64_t next, std::int64_t size) const;
  // ReadTIFFDirectory over a recorded walk: no directory but the one loaded is read.
  bool ReadTIFFDirectory(int index, const TTIFFChain& chain, int& count);

  // Walks the chain that starts at offset and loads the directory at position index
  // (0 = first; -1 never matches, making the call a pure count). count receives the
  // number of directories walked. A directory is never visited twice, so a loop of
  // any length ends the walk. Returns false when no directory was loaded.
  bool ReadTIFFDirectory(int index, std::int64_t offset, int& count);

  // Position of the values of an entry of IFD that do not fit inline.
  std::int64_t ValuePos(const TTIFFTAG& e) const;
  // Offset of the next directory stored at pos (4 or 8 bytes); false when unreadable.
  bool ReadOffsetAt(std::int64_t pos, std::uint64_t& v) const;

  // Position of the first entry with the tag, or -1.
  int LookupTag(std::uint16_t tag) const;
  const TTIFFTAG* FindTag(std::uint16_t tag) const;

  // Single BYTE, SHORT or LONG value (the first one when there are several).
  std::int64_t GetInteger(std::uint16_t tag, std::int64_t def) const;
  // Value i of a BYTE, SHORT, LONG or IFD array; inline when it fits in 4 bytes.
  std::int64_t GetIntegerAt(std::uint16_t tag, int i, std::int64_t def) const;
  // Rational (numerator / denominator as signed 32-bit; denominator 0 counts as 1).
  double GetRational(std::uint16_t tag, double def) const;
  double GetRationalAt(std::uint16_t tag, int i, double def) const;
  // A number of any integer, rational or floating-point type (SMaxSampleValue).
  double GetDouble(std::uint16_t tag, double def) const;
  double GetDoubleAt(std::uint16_t tag, int i, double def) const;
  // Unsigned SHORT/LONG/IFD/LONG8 array (strip and tile offsets and counts). Empty
  // when the tag is absent or the values do not lie inside the stream.
  std::vector<std::uint64_t> GetValueArray(std::uint16_t tag) const;
  // ASCII text, cut at the first NUL when asked.
  std::string GetAscii(std::uint16_t tag, bool cutAtNul = true) const;
  // The inline bytes (count 1 to 4) in file order; empty for larger counts.
  std::string GetInlineBytes(std::uint16_t tag, bool cutAtNul = true) const;
  // UTF-16LE text of the Windows XP tags, returned as UTF-8.
  std::string GetUTF16(std::uint16_t tag) const;
  // count x type-size bytes of the value (inline when they fit in 4 bytes). Empty when
  // the tag is absent or the value does not lie inside the stream.
  std::vector<std::uint8_t> GetRawValue(std::uint16_t tag) const;

  // Byte k (0..3) of an entry's value field in file order.
  std::uint8_t InlineByte(const TTIFFTAG& e, int k) const;
  // 16-bit value k (0..1) of an entry's inline field.
  std::uint16_t InlineShort(const TTIFFTAG& e, int k) const;

  // Reads count bytes at origin + offset; false when they do not all lie inside.
  bool ReadAt(std::int64_t offset, void* buffer, std::int64_t count) const;
  bool ReadU16At(std::int64_t offset, std::uint16_t& v) const;
  bool ReadU32At(std::int64_t offset, std::uint32_t& v) const;
  bool ReadU64At(std::int64_t offset, std::uint64_t& v) const;
  // A directory's entry count (2 bytes, 8 in BigTIFF); false when it is 0 or unreadable.
  bool ReadEntryCount(std::int64_t pos, std::uint64_t& n) const;
  std::uint16_t Swap16(std::uint16_t v) const;
  std::uint32_t Swap32(std::uint32_t v) const;
  // Size of the stream in the same coordinates as StreamBase + offset.
  std::int64_t StreamSize() const;
  // True when count bytes at origin + offset lie inside the stream.
  bool FitsInStream(std::int64_t offset, std::int64_t count) const;
};

// Reads and checks the 8-byte header at the stream's current position. False when
// fewer than 8 bytes are there or the byte-order mark is neither "II" nor "MM".
// PosIFD is returned in host order.
bool ReadTIFFHeader(TStream& stream, TTIFFHeader& header, bool& intel);

// BigTIFF (version 43): the first directory's 8-byte offset, read from the stream
// standing just behind the 8-byte header. False when it is not a valid BigTIFF
// header (offset size 8, reserved 0).
bool ReadBigTIFFFirstOffset(TStream& stream, const TTIFFHeader& header, bool intel, std::uint64_t& offset);

// The header at the stream's position and the first directory's offset, classic
// (version 42) or BigTIFF (43). False for anything else.
bool ReadTIFFStart(TStream& stream, TTIFFHeader& header, bool& intel, bool& big, std::uint64_t& first);

}  // namespace quire
