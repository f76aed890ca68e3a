// The parameter record that travels with an image between files and the bitmap:
// readers fill it with what the file says about the page, writers take from it how
// the page is to be stored.
//
// Texts: "8-bit" fields hold Windows-1252 bytes (the system code page, see
// io/codepage.h); "wide" fields hold UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/carried.h"
#include "io/iptc.h"
#include "io/markers.h"
#include "io/stream.h"
#include "raster/budget.h"

namespace quire {

class TIEImageIO;
class TIEBitmap;
struct TRGB;

// ---------------------------------------------------------------------------
// Enumerations (one byte each, value = ordinal)

// File type codes shared by the format registry and the record's FileType. The
// ones without a codec here are told apart only while probing a file.
constexpr int ioUnknown = 0;
constexpr int ioTIFF = 1;
constexpr int ioGIF = 2;
constexpr int ioJPEG = 3;
constexpr int ioPCX = 4;
constexpr int ioBMP = 5;
constexpr int ioICO = 6;
constexpr int ioCUR = 7;
constexpr int ioPNG = 8;
constexpr int ioRAW = 20;  // camera raw
constexpr int ioHDP = 29;  // Microsoft HD Photo

enum TIOTIFFCompression : std::uint8_t {
  ioTIFF_UNCOMPRESSED = 0,
  ioTIFF_CCITT1D = 1,
  ioTIFF_G3FAX1D = 2,
  ioTIFF_G3FAX2D = 3,
  ioTIFF_G4FAX = 4,
  ioTIFF_LZW = 5,
  ioTIFF_OLDJPEG = 6,
  ioTIFF_JPEG = 7,
  ioTIFF_PACKBITS = 8,
  ioTIFF_ZIP = 9,
  ioTIFF_DEFLATE = 10,
  ioTIFF_UNKNOWN = 11
};

enum TIOTIFFPhotometInterpret : std::uint8_t {
  ioTIFF_WHITEISZERO = 0,
  ioTIFF_BLACKISZERO = 1,
  ioTIFF_RGB = 2,
  ioTIFF_RGBPALETTE = 3,
  ioTIFF_TRANSPMASK = 4,
  ioTIFF_CMYK = 5,
  ioTIFF_YCBCR = 6,
  ioTIFF_CIELAB = 7
};

enum TIOJPEGColorspace : std::uint8_t {
  ioJPEG_RGB = 0,
  ioJPEG_GRAYLEV = 1,
  ioJPEG_YCbCr = 2,
  ioJPEG_CMYK = 3,
  ioJPEG_YCbCrK = 4
};

enum TIOJPEGDctMethod : std::uint8_t { ioJPEG_ISLOW = 0, ioJPEG_IFAST = 1, ioJPEG_FLOAT = 2 };

enum TIOJPEGCromaSubsampling : std::uint8_t { ioJPEG_MEDIUM = 0, ioJPEG_HIGH = 1, ioJPEG_NONE = 2 };

enum TIOJPEGScale : std::uint8_t {
  ioJPEG_AUTOCALC = 0,
  ioJPEG_FULLSIZE = 1,
  ioJPEG_HALF = 2,
  ioJPEG_QUARTER = 3,
  ioJPEG_EIGHTH = 4
};

enum TIOPNGFilter : std::uint8_t {
  ioPNG_FILTER_NONE = 0,
  ioPNG_FILTER_SUB = 1,
  ioPNG_FILTER_PAETH = 2,
  ioPNG_FILTER_UP = 3,
  ioPNG_FILTER_AVG = 4,
  ioPNG_FILTER_ALL = 5
};

enum TIOByteOrder : std::uint8_t { ioBigEndian = 0, ioLittleEndian = 1 };

// ---------------------------------------------------------------------------
// LZW strip coders, reached through function pointers.

// Decodes the next row of an LZW strip. CompBuf/CompSize: the strip's compressed
// bytes (read on the first call of a strip only; CompSize bounds every read).
// LineSize: bytes per decoded row (> 0). Id: the strip's decoder state, null before
// the first call. FillOrder 2: input bits least significant first. Returns LineSize
// bytes valid until the next call, or null when the stream is corrupt. The final
// call (CompBuf null) frees *Id and returns null.
using TTIFFLZWDecompFunc = std::uint8_t* (*)(const std::uint8_t* CompBuf, std::int64_t CompSize,
                                             std::int32_t LineSize, void** Id, std::int32_t FillOrder);

// Compresses one row of an LZW strip into outstream (at its position). id: the
// strip's encoder state, null before the first call. indata null ends the strip
// (flushes and frees *id; the caller then sets its state back to null).
// aborting: the save's flag; a short write sets it (then the final call still
// frees the state but writes nothing more).
using TTIFFLZWCompFunc = void (*)(const std::uint8_t* indata, std::int32_t inputlen,
                                  TStream* outstream, void** id, bool* aborting);

// Resolution given to records that have an owner.
constexpr std::int32_t kDefaultDPI = 300;

// ---------------------------------------------------------------------------
// Carried metadata objects

// A colour profile kept as its raw bytes. Profiles are carried, never applied.
class TIEICC {
public:
  void LoadFromBuffer(const void* data, std::int64_t length);
  void Clear();
  const std::vector<std::uint8_t>& Raw() const { return fRaw; }
  // A plausible ICC profile: header present, its size field matching, "acsp" tag.
  bool IsValid() const;
  // True once the profile has been applied to the pixels (never, in this system).
  bool IsApplied() const { return fApplied; }
  void SetApplied(bool v) { fApplied = v; }

private:
  std::vector<std::uint8_t> fRaw;
  bool fApplied = false;
};

// Imaging annotations (TIFF tag 32932), carried as their standard buffer.
class TIEImagingAnnot {
public:
  void LoadFromStandardBuffer(const void* data, std::int64_t length);
  const std::vector<std::uint8_t>& SaveToStandardBuffer() const { return fRaw; }
  bool IsEmpty() const { return fRaw.empty(); }
  void Clear() { fRaw.clear(); }

private:
  std::vector<std::uint8_t> fRaw;
};

// Maker-note layout of one camera family.
enum TIEMakerNoteBase : std::uint8_t { iemnAbsolute = 0, iemnTIFFHeader = 1 };
enum TIEMakerNoteHeaderType : std::uint8_t { iemnNONE = 0, iemnTIFF = 1, iemnIFDOFFSET = 2 };
enum TIEMakerNoteByteOrder : std::uint8_t {
  ieboFromEXIF = 0,
  ieboFromTIFFHeader = 1,
  ieboLittleEndian = 2,
  ieboBigEndian = 3
};

struct TIEEXIFMakerNoteDeviceInfo {
  std::string signature;  // bytes that begin the maker note
  TIEMakerNoteBase base = iemnAbsolute;
  TIEMakerNoteHeaderType headerType = iemnNONE;
  std::array<std::uint8_t, 8> TIFFHeader{};  // raw 8-byte header (iemnTIFF)
  TIEMakerNoteByteOrder byteOrder = ieboFromEXIF;
};

// The EXIF maker note: raw bytes as read plus the parsed directory (16-bit entry
// count, entries in host order, then out-of-line values; each entry's value field
// is a position in fData). Parsing and writing live with the EXIF directory code.
class TIETagsHandler {
public:
  std::vector<std::uint8_t> fUnparsedData;  // its size is fUnparsedDataLength
  TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  TMemoryStream fData;
  // Where the note was read, so that it can be written back as it was: its position
  // in the TIFF structure that held it (-1: not read from a file), its directory's
  // offset inside it and the byte order it was read in.
  std::int64_t fSourceStart = -1;
  std::int64_t fSourceDirectory = 0;
  bool fBigEndian = false;

  std::int64_t fUnparsedDataLength() const { return static_cast<std::int64_t>(fUnparsedData.size()); }
  void Clear();
  void Assign(const TIETagsHandler& source);
};

// ---------------------------------------------------------------------------

// The presence-tracked fields of the EXIF sub-directory, one line each: type, name,
// tag, absent value. Each line gives a field, the getter EXIF_<name>(), a setter that
// keeps EXIF_Tags in step and the tag number EXIFTag_<name>.
#define QP_EXIF_TRACKED_FIELDS(X)                      \
  X(double, ExposureTime, 33434, -1)                   \
  X(double, FNumber, 33437, -1)                        \
  X(std::int32_t, ExposureProgram, 34850, -1)          \
  X(double, CompressedBitsPerPixel, 37122, 0)          \
  X(double, ShutterSpeedValue, 37377, -1)              \
  X(double, ApertureValue, 37378, -1)                  \
  X(double, BrightnessValue, 37379, -1000)             \
  X(double, ExposureBiasValue, 37380, -1000)           \
  X(double, MaxApertureValue, 37381, -1000)            \
  X(double, SubjectDistance, 37382, -1)                \
  X(std::int32_t, MeteringMode, 37383, -1)             \
  X(std::int32_t, LightSource, 37384, -1)              \
  X(std::int32_t, Flash, 37385, -1)                    \
  X(double, FocalLength, 37386, -1)                    \
  X(std::int32_t, ColorSpace, 40961, -1)               \
  X(std::int32_t, ExifImageWidth, 40962, -1)           \
  X(std::int32_t, ExifImageHeight, 40963, -1)          \
  X(double, FocalPlaneXResolution, 41486, -1)          \
  X(double, FocalPlaneYResolution, 41487, -1)          \
  X(std::int32_t, FocalPlaneResolutionUnit, 41488, -1) \
  X(double, ExposureIndex, 41493, -1)                  \
  X(std::int32_t, SensingMethod, 41495, -1)            \
  X(std::int32_t, FileSource, 41728, -1)               \
  X(std::int32_t, SceneType, 41729, -1)

// The EXIF values of the record, each starting at its absent value, so that a reset
// puts a fresh object in place and a copy is one assignment: a new field is one line.
class TIOEXIFValues {
public:
  // Page directory fields
  std::string EXIF_ImageDescription;  // 8-bit
  std::string EXIF_Make;              // 8-bit
  std::string EXIF_Model;             // 8-bit
  std::string EXIF_DateTime;          // 8-bit
  std::string EXIF_Software;          // 8-bit
  std::string EXIF_Artist;            // 8-bit
  std::string EXIF_Copyright;         // 8-bit
  std::int32_t EXIF_ResolutionUnit = 0;
  std::int32_t EXIF_XPRating = -1;
  std::string EXIF_XPTitle;     // wide
  std::string EXIF_XPComment;   // wide
  std::string EXIF_XPAuthor;    // wide
  std::string EXIF_XPKeywords;  // wide
  std::string EXIF_XPSubject;   // wide
  std::array<double, 2> EXIF_WhitePoint{-1, -1};
  std::int32_t EXIF_YCbCrPositioning = -1;
  std::array<double, 6> EXIF_PrimaryChromaticities{-1, -1, -1, -1, -1, -1};
  std::array<double, 3> EXIF_YCbCrCoefficients{-1, -1, -1};
  std::array<double, 6> EXIF_ReferenceBlackWhite{-1, -1, -1, -1, -1, -1};

  // EXIF sub-directory, plain fields
  std::array<std::int32_t, 2> EXIF_ISOSpeedRatings{0, 0};
  std::string EXIF_ExifVersion;          // 8-bit, 4 characters when present
  std::string EXIF_DateTimeOriginal;     // 8-bit
  std::string EXIF_DateTimeDigitized;    // 8-bit
  std::string EXIF_SubsecTime;           // 8-bit
  std::string EXIF_SubsecTimeOriginal;   // 8-bit
  std::string EXIF_SubsecTimeDigitized;  // 8-bit
  std::string EXIF_FlashPixVersion;      // 8-bit
  std::string EXIF_RelatedSoundFile;     // 8-bit
  std::string EXIF_ImageUniqueID;        // 8-bit
  std::int32_t EXIF_ExposureMode = -1;
  std::int32_t EXIF_WhiteBalance = -1;
  double EXIF_DigitalZoomRatio = -1;
  std::int32_t EXIF_FocalLengthIn35mmFilm = -1;
  std::int32_t EXIF_SceneCaptureType = -1;
  std::int32_t EXIF_GainControl = -1;
  std::int32_t EXIF_Contrast = -1;
  std::int32_t EXIF_Saturation = -1;
  std::int32_t EXIF_Sharpness = -1;
  std::int32_t EXIF_SubjectDistanceRange = -1;
  std::string EXIF_UserComment;      // wide
  std::string EXIF_UserCommentCode;  // 8 bytes when present ("UNICODE\0", "ASCII\0\0\0", ...)

  // GPS sub-directory (written when EXIF_GPSVersionID is not empty or EXIF_GPSTags names tags)
  std::string EXIF_GPSVersionID;  // dotted decimal, e.g. "2.2.0.0"
  std::string EXIF_GPSLatitudeRef;
  double EXIF_GPSLatitudeDegrees = 0;
  double EXIF_GPSLatitudeMinutes = 0;
  double EXIF_GPSLatitudeSeconds = 0;
  std::string EXIF_GPSLongitudeRef;
  double EXIF_GPSLongitudeDegrees = 0;
  double EXIF_GPSLongitudeMinutes = 0;
  double EXIF_GPSLongitudeSeconds = 0;
  std::string EXIF_GPSAltitudeRef;  // decimal text of the byte
  double EXIF_GPSAltitude = 0;
  double EXIF_GPSTimeStampHour = 0;
  double EXIF_GPSTimeStampMinute = 0;
  double EXIF_GPSTimeStampSecond = 0;
  std::string EXIF_GPSSatellites;
  std::string EXIF_GPSStatus;
  std::string EXIF_GPSMeasureMode;
  double EXIF_GPSDOP = 0;
  std::string EXIF_GPSSpeedRef;
  double EXIF_GPSSpeed = 0;
  std::string EXIF_GPSTrackRef;
  double EXIF_GPSTrack = 0;
  std::string EXIF_GPSImgDirectionRef;
  double EXIF_GPSImgDirection = 0;
  std::string EXIF_GPSMapDatum;
  std::string EXIF_GPSDestLatitudeRef;
  double EXIF_GPSDestLatitudeDegrees = 0;
  double EXIF_GPSDestLatitudeMinutes = 0;
  double EXIF_GPSDestLatitudeSeconds = 0;
  std::string EXIF_GPSDestLongitudeRef;
  double EXIF_GPSDestLongitudeDegrees = 0;
  double EXIF_GPSDestLongitudeMinutes = 0;
  double EXIF_GPSDestLongitudeSeconds = 0;
  std::string EXIF_GPSDestBearingRef;
  double EXIF_GPSDestBearing = 0;
  std::string EXIF_GPSDestDistanceRef;
  double EXIF_GPSDestDistance = 0;
  std::string EXIF_GPSDateStamp;
  // GPS tag numbers the source held: written back even when their value is the
  // absent one (an altitude of 0), while absent tags with absent values stay out.
  std::vector<std::int32_t> EXIF_GPSTags;

  // The directories as read, for writers that give them back tag for tag.
  TIOCarriedMeta EXIF_Carried;

protected:
  double fEXIF_XResolution = 0;
  double fEXIF_YResolution = 0;
  std::int32_t fEXIF_Orientation = 0;
#define QP_EXIF_FIELD(type, name, tag, absent) type fEXIF_##name = absent;
  QP_EXIF_TRACKED_FIELDS(QP_EXIF_FIELD)
#undef QP_EXIF_FIELD
};

class TIOParamsVals : public TIOEXIFValues {
public:
  // A record with an owner takes the default resolution (kDefaultDPI); one
  // without (scratch records of the codecs) starts with DpiX = DpiY = 0.
  explicit TIOParamsVals(TIEImageIO* owner = nullptr);
  ~TIOParamsVals();
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  TIEImageIO* Owner() const { return fOwner; }

  void SetDefaultParams();
  // Clears the descriptive metadata before a load; numeric fields keep their values.
  void ResetInfo();
  // Gives every EXIF field its absent value, empties EXIF_Tags, frees the thumbnail
  // and drops the first EXIF APP1 marker.
  void ResetEXIF();
  // Copies every EXIF field, the presence list and the maker note (not the
  // thumbnail, not EXIF_HasEXIFData).
  void AssignEXIF(const TIOParamsVals& source);

  // ----- General
  std::string FileName;  // wide
  std::int32_t FileType = 0;
  std::int32_t BitsPerSample = 8;
  std::int32_t SamplesPerPixel = 3;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t OriginalWidth = 0;
  std::int32_t OriginalHeight = 0;
  bool IsNativePixelFormat = false;
  // The largest page, in pixels, that a read of this record decodes (raster/budget.h).
  std::int64_t PixelBudget = kDefaultPixelBudget;

  std::int32_t JPEG_OriginalWidth() const { return OriginalWidth; }
  void SetJPEG_OriginalWidth(std::int32_t v) { OriginalWidth = v; }
  std::int32_t JPEG_OriginalHeight() const { return OriginalHeight; }
  void SetJPEG_OriginalHeight(std::int32_t v) { OriginalHeight = v; }

  // Resolution; the setters keep EXIF_XResolution / EXIF_YResolution in step.
  std::int32_t DpiX() const { return fDpiX; }
  void SetDpiX(std::int32_t v);
  std::int32_t DpiY() const { return fDpiY; }
  void SetDpiY(std::int32_t v);
  std::int32_t Dpi() const { return fDpiX; }
  void SetDpi(std::int32_t v);
  // The file gave the page a usable resolution (a unit, both values above 0), rather
  // than none, an aspect ratio or zero; set by every load, cleared by ResetInfo.
  bool DpiFromFile = false;

  // Page to read / insertion position; also sets TIFF_ImageIndex.
  std::int32_t ImageIndex() const { return fImageIndex; }
  void SetImageIndex(std::int32_t v);
  // Page count of the file last read; also sets TIFF_ImageCount.
  std::int32_t ImageCount() const { return fImageCount; }
  void SetImageCount(std::int32_t v);

  // Palette of the last palette page read.
  const TRGB* ColorMap() const;
  std::int32_t ColorMapCount() const { return fColorMapCount; }
  void SetColorMap(const TRGB* entries, std::int32_t count);
  void FreeColorMap();

  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool v);

  // Colour profiles, created on first use, owned.
  TIEICC& InputICCProfile();
  TIEICC& OutputICCProfile();
  TIEICC& DefaultICCProfile();
  bool HasInputICCProfile() const { return fInputICC != nullptr; }
  bool HasOutputICCProfile() const { return fOutputICC != nullptr; }
  bool HasDefaultICCProfile() const { return fDefaultICC != nullptr; }
  void FreeInputICCProfile() { fInputICC.reset(); }

  // Imaging annotations, created on first use, owned.
  TIEImagingAnnot& ImagingAnnot();
  bool HasImagingAnnot() const { return fImagingAnnot != nullptr; }

  // ----- TIFF
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  std::int32_t TIFF_ImageIndex = 0;
  std::int32_t TIFF_SubIndex = -1;
  std::int32_t TIFF_NewSubfileType = 0;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
  std::int32_t TIFF_PlanarConf = 1;
  double TIFF_XPos = 0;  // page position in inches
  double TIFF_YPos = 0;
  std::int32_t TIFF_GetTile = -1;
  std::string TIFF_DocumentName;      // 8-bit
  std::string TIFF_ImageDescription;  // 8-bit
  std::string TIFF_PageName;          // 8-bit
  std::int32_t TIFF_PageNumber = -1;
  std::int32_t TIFF_PageCount = -1;
  // Null: the library's own LZW coders.
  TTIFFLZWDecompFunc TIFF_LZWDecompFunc = nullptr;
  TTIFFLZWCompFunc TIFF_LZWCompFunc = nullptr;
  bool TIFF_EnableAdjustOrientation = false;
  std::int32_t TIFF_JPEGQuality = 80;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  std::int32_t TIFF_ZIPCompression = 1;
  std::int32_t TIFF_StripCount = 0;
  // Refuse a page that would take the file past 4 GiB rather than make it BigTIFF.
  bool TIFF_ClassicOnly = false;
  // Threads that code the strips of one page: 0 one per core; callers that already
  // work pages side by side give 1.
  std::int32_t TIFF_StripThreads = 0;
  std::int32_t TIFF_ImageCount = 0;
  std::int32_t TIFF_FillOrder = 1;
  TIOByteOrder TIFF_ByteOrder = ioLittleEndian;

  // Orientation; setting either sets both.
  std::int32_t TIFF_Orientation() const { return fTIFF_Orientation; }
  void SetTIFF_Orientation(std::int32_t v);

  // ----- JPEG
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  std::int32_t JPEG_Quality = 80;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  std::int32_t JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  std::int32_t JPEG_Scale_Used = 1;
  TIEMarkerList JPEG_MarkerList;
  std::int32_t JPEG_WarningTot = 0;
  std::int32_t JPEG_WarningCode = 0;
  bool JPEG_EnableAdjustOrientation = false;
  bool JPEG_GetExifThumbnail = false;

  // ----- PNG
  bool PNG_Interlaced = false;
  TRGB PNG_Background() const;
  void SetPNG_Background(const TRGB& v);
  // The source had a bKGD chunk (PNG_Background is its colour); set by the PNG reader.
  bool PNG_HasBackground = false;
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
  std::int32_t PNG_Compression = 5;
  std::vector<std::string> PNG_TextKeys;    // wide
  std::vector<std::string> PNG_TextValues;  // wide

  // ----- Other metadata
  TIEIPTCInfoList IPTC_Info;
  std::string XMP_Info;  // 8-bit (the packet's bytes)

  // ----- EXIF
  // Absent values (tag not written): empty text; -1 for integers and most reals;
  // 0 for the resolutions, ISO speeds, CompressedBitsPerPixel, ResolutionUnit,
  // Orientation and the GPS reals; -1000 for Brightness, ExposureBias and
  // MaxAperture values. The stored fields are those of TIOEXIFValues.
  bool EXIF_HasEXIFData = false;
  // Tag numbers set through the presence-tracking setters with a present value.
  std::vector<std::int32_t> EXIF_Tags;
  bool EXIF_HasTag(std::int32_t tag) const;
  std::unique_ptr<TIEBitmap> EXIF_Bitmap;  // thumbnail, owned
  TIETagsHandler EXIF_MakerNote;

  // Resolution; the setters set DpiX/DpiY to the value truncated, then keep the
  // exact real here.
  double EXIF_XResolution() const { return fEXIF_XResolution; }
  void SetEXIF_XResolution(double v);
  double EXIF_YResolution() const { return fEXIF_YResolution; }
  void SetEXIF_YResolution(double v);
  // Stores the exact resolutions without touching DpiX/DpiY (a reader that rounds
  // DpiX/DpiY itself keeps the file's unrounded values here).
  void StoreEXIF_Resolution(double x, double y) {
    fEXIF_XResolution = x;
    fEXIF_YResolution = y;
  }
  std::int32_t EXIF_Orientation() const { return fEXIF_Orientation; }
  void SetEXIF_Orientation(std::int32_t v);

  // EXIF sub-directory, presence-tracked fields
#define QP_EXIF_ACCESSORS(type, name, tag, absent)   \
  type EXIF_##name() const { return fEXIF_##name; }  \
  void SetEXIF_##name(type v);                       \
  static constexpr std::int32_t EXIFTag_##name = tag;
  QP_EXIF_TRACKED_FIELDS(QP_EXIF_ACCESSORS)
#undef QP_EXIF_ACCESSORS

private:
  void SetTracked(std::int32_t tag, bool present);
  void ResetEXIFFields();

  TIEImageIO* fOwner;
  std::int32_t fDpiX = 0;
  std::int32_t fDpiY = 0;
  std::int32_t fImageIndex = 0;
  std::int32_t fImageCount = 0;
  std::vector<TRGB> fColorMap;
  std::int32_t fColorMapCount = 0;
  bool fEnableAdjustOrientation = false;
  std::unique_ptr<TIEICC> fInputICC;
  std::unique_ptr<TIEICC> fOutputICC;
  std::unique_ptr<TIEICC> fDefaultICC;
  std::unique_ptr<TIEImagingAnnot> fImagingAnnot;
  std::int32_t fTIFF_Orientation = 1;
  std::array<std::uint8_t, 3> fPNG_Background{0, 0, 0};  // b, g, r
};

}  // namespace quire
