/*
 * Implements the carried metadata objects (raw ICC profile, imaging annotations, maker-note
 * handler) and the parameter record's reset, copy and setter logic. Several values live twice:
 * DpiX/DpiY beside the EXIF resolutions, the image index and count beside their TIFF fields, and
 * TIFF beside EXIF orientation, so their setters write both copies. SetDefaultParams assigns every
 * field and then calls ResetEXIF, which overwrites the whole TIOEXIFValues base with a fresh
 * object; anything EXIF set before that call is lost. The presence-tracked EXIF setters are
 * generated from QP_EXIF_TRACKED_FIELDS and keep EXIF_Tags listing exactly the tags whose value
 * differs from its absent value.
 */
#include "io/params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "raster/bitmap.h"

namespace quire {

// ---------------------------------------------------------------------------
// Carried metadata objects

void TIEICC::LoadFromBuffer(const void* data, std::int64_t length) {
  // Cleared first, so a null buffer or a length of 0 or less leaves an empty, unapplied profile
  // rather than the previous one.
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
  // Big-endian decode: bytes 00 00 0C 48 give 3144, and the profile is valid only if that many
  // bytes are actually held.
  const std::uint32_t size = (static_cast<std::uint32_t>(fRaw[0]) << 24) | (fRaw[1] << 16) |
                             (fRaw[2] << 8) | fRaw[3];
  // 132 is the 128-byte header plus 4 bytes; a size field below it, or above the bytes held, fails
  // the check.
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
  // Both the bytes and the position are reset so the next writer or reader of fData starts at
  // offset 0.
  fData.Data().clear();
  fData.SetPosition(0);
  fSourceStart = -1;
  fSourceDirectory = 0;
  fBigEndian = false;
}

// Guards self-assignment; the position is reset to 0 rather than copied from source.
void TIETagsHandler::Assign(const TIETagsHandler& source) {
  if (&source == this) return;
  fUnparsedData = source.fUnparsedData;
  fEXIFMakerInfo = source.fEXIFMakerInfo;
  fData.Data() = source.fData.Data();
  fData.SetPosition(0);
  fSourceStart = source.fSourceStart;
  fSourceDirectory = source.fSourceDirectory;
  fBigEndian = source.fBigEndian;
}

// ---------------------------------------------------------------------------
// TIOParamsVals

TIOParamsVals::TIOParamsVals(TIEImageIO* owner) : fOwner(owner) { SetDefaultParams(); }

TIOParamsVals::~TIOParamsVals() = default;

void TIOParamsVals::SetDefaultParams() {
  // FreeColorMap also releases the vector's capacity, unlike SetColorMap's clear.
  FreeColorMap();
  FileName.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  IsNativePixelFormat = false;
  PixelBudget = kDefaultPixelBudget;
  // Scratch records without an owner carry no resolution of their own.
  SetDpiX(fOwner != nullptr ? kDefaultDPI : 0);
  SetDpiY(fOwner != nullptr ? kDefaultDPI : 0);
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
  TIFF_LZWDecompFunc = nullptr;
  TIFF_LZWCompFunc = nullptr;
  TIFF_JPEGQuality = 80;
  TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  TIFF_ZIPCompression = 1;
  TIFF_StripCount = 0;
  TIFF_ClassicOnly = false;
  TIFF_StripThreads = 0;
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
  // The owned objects are freed, not emptied; their accessors recreate them empty on next use, and
  // the Has* queries report false until then.
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();
  fImagingAnnot.reset();
}

// The output and default profiles and the numeric settings survive, so a load keeps the caller's
// save options.
void TIOParamsVals::ResetInfo() {
  IPTC_Info.Clear();
  fImagingAnnot.reset();
  JPEG_MarkerList.Clear();
  DpiFromFile = false;
  PNG_HasBackground = false;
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
  // Only the first APP1 marker whose data starts with "Exif" is deleted; the length check keeps
  // memcmp inside the marker, and the break stops the loop before indices shift.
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
  // Assigning a fresh base object resets every EXIF field at once, including EXIF_Carried,
  // EXIF_GPSTags and the protected resolution, orientation and tracked fields, but leaves
  // fDpiX/fDpiY and fTIFF_Orientation alone.
  static_cast<TIOEXIFValues&>(*this) = TIOEXIFValues{};
}

void TIOParamsVals::AssignEXIF(const TIOParamsVals& s) {
  if (&s == this) return;
  EXIF_Tags = s.EXIF_Tags;
  EXIF_MakerNote.Assign(s.EXIF_MakerNote);
  // Copies the TIOEXIFValues part only, so DpiX/DpiY and fTIFF_Orientation keep this record's
  // values.
  static_cast<TIOEXIFValues&>(*this) = s;
}

// ----- In-step setters

namespace {

// Trunc into the 32-bit range (NaN gives 0) so odd EXIF values cannot overflow.
std::int32_t TruncToInt32(double v) {
  if (std::isnan(v)) return 0;
  // Clamped before the cast because converting an out-of-range double to int32 is undefined: 299.7
  // gives 299, -1e12 gives -2147483648.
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
  // SetDpiX first writes the truncated value into fEXIF_XResolution, and the next line restores
  // the exact one: 72.5 leaves DpiX 72 and EXIF_XResolution 72.5.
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

// Routed through the TIFF setter so both orientation fields always hold the same value.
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
  // count is taken as the number of entries readable at entries; a null pointer or a count of 0 or
  // less leaves no map and ColorMap returns null.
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

// Linear search; a tag is pushed only when missing, so EXIF_Tags never holds duplicates.
void TIOParamsVals::SetTracked(std::int32_t tag, bool present) {
  const auto it = std::find(EXIF_Tags.begin(), EXIF_Tags.end(), tag);
  if (present && it == EXIF_Tags.end()) EXIF_Tags.push_back(tag);
  // Setting the absent value withdraws the tag, so no stale value is written.
  if (!present && it != EXIF_Tags.end()) EXIF_Tags.erase(it);
}

// For example SetEXIF_FNumber(2.8) stores 2.8 and adds 33437 once, while SetEXIF_FNumber(-1)
// stores -1 and removes it; BrightnessValue compares against -1000 instead.
#define QP_EXIF_SETTER(type, name, tag, absent) \
  void TIOParamsVals::SetEXIF_##name(type v) {    \
    fEXIF_##name = v;                             \
    SetTracked(EXIFTag_##name, v != (absent));    \
  }
QP_EXIF_TRACKED_FIELDS(QP_EXIF_SETTER)
#undef QP_EXIF_SETTER

}  // namespace quire
