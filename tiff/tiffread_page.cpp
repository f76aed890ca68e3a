// ReadTIFFPage: page selection, tag parsing into TTIFFVars, the record, the checks
// that gate decoding, and the bitmap set-up before the strips are decoded.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "codecs/strip/lzw.h"
#include "raster/budget.h"
#include "raster/convert.h"
#include "tiff/exif_carry.h"
#include "tiff/tiffread.h"
#include "tiff/tiffread_internal.h"

namespace quire {

namespace {

// Widths, heights and tile sides above this are zeroed or refused, so the product of any two of
// them fits in 64 bits and each passes the int casts that Allocate takes.
constexpr std::int64_t kMaxDimension = INT32_MAX;
// Decoded data a stream may plausibly hold: Deflate reaches about 1:1032, so
// 1100 bytes per stream byte, with a floor for small files.
constexpr std::int64_t kExpansion = 1100;
// A 64 MiB floor on the row bytes CanDecode allows, so a small file is not refused for rows that
// its pixels could plainly fill.
constexpr std::int64_t kMinRawAllowance = 64LL << 20;
// Pages of up to 2^24 (16,777,216) pixels are never refused as more than their coding can
// describe.
constexpr std::int64_t kMinPixelAllowance = 1LL << 24;

// The most pixels that dataBytes of the page's coding can describe: CCITT codes a
// blank row in one bit, the byte-oriented coders expand by a bounded factor.
std::int64_t PlausiblePixels(const TTIFFVars& v, std::int64_t dataBytes) {
  // At least 1, so the division at the end never divides by zero; for example, 8 bits times 3
  // samples gives 24.
  const std::int64_t bitsPerPixel = std::max<std::int64_t>(1, std::int64_t(v.BitsPerSample) * v.SamplesPerPixel);
  std::int64_t bytesPerByte = kExpansion;  // JPEG and the rest
  switch (v.Compression) {
    // Compressions 2 to 4 can spend one bit on a whole row, so rows = 8 * dataBytes and pixels =
    // width * rows, which saturates at INT64_MAX instead of overflowing; for example, 1000 bytes
    // at width 2000 give 8000 rows and 16,000,000 pixels.
    case 2: case 3: case 4: {
      const std::int64_t rows = 8 * dataBytes;
      return rows > 0 && v.ImageWidth > INT64_MAX / rows ? INT64_MAX : v.ImageWidth * rows;
    }
    case 5: bytesPerByte = 1500; break;     // LZW: one run of a byte reaches about 1:1360
    case 32773: bytesPerByte = 64; break;   // PackBits: 128 bytes from a 2-byte run
    case tcLZMA: bytesPerByte = 8000; break;  // xz: a long run costs a few bits per kilobyte
    case tcLERC: bytesPerByte = 1 << 16; break;  // a flat block is one value and a header
    default: break;
  }
  // Expansion times 8 bits per byte times the stream size, divided by bits per pixel; for example,
  // LZW over 10,000 bytes at 24 bits gives 1500 * 8 * 10000 / 24 = 5,000,000 pixels.
  return bytesPerByte * 8 * dataBytes / bitsPerPixel;
}

// A NaN is unequal to itself and becomes 0; any other value is clamped to the int32 range before
// the cast, because casting an out-of-range double to an int is undefined.
std::int32_t ClampInt32(double v) {
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

// Saturates instead of wrapping, so an oversized tag value stays at INT32_MAX and never turns
// negative.
std::int32_t ClampInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// BitsPerSample: several values only when they are all equal. False refuses.
bool ReadBitsPerSample(const TTIFFEnv& env, TTIFFVars& v, const TProgressRec& progress) {
  const TTIFFTAG* e = env.FindTag(tagBitsPerSample);
  // The first value defaults to 1 when the tag is absent; a tag with a single value needs no
  // further check.
  v.BitsPerSample = ClampInt32(env.GetIntegerAt(tagBitsPerSample, 0, 1));
  if (e == nullptr || e->DataNum <= 1) return true;
  // One value per sample; values past SamplesPerPixel describe no sample.
  const int n = static_cast<int>(std::min<std::int64_t>(e->DataNum, std::clamp(v.SamplesPerPixel, 1, 256)));
  bool mixed = false;
  std::string values = std::to_string(v.BitsPerSample);
  for (int i = 1; i < n; ++i) {
    // The -1 default matches no real depth, so a value that cannot be read counts as mixed.
    const std::int64_t b = env.GetIntegerAt(tagBitsPerSample, i, -1);
    mixed = mixed || b != v.BitsPerSample;
    values += ", " + std::to_string(b);
  }
  // The message lists each value read, for example "unsupported bits per sample: 8, 8, 16".
  if (mixed) progress.Fail(ieeUnsupported, "unsupported bits per sample: " + values);
  return !mixed;
}

// Only SHORT-typed tags are read, at most maxCount values; counts of two or fewer come from the
// entry through InlineShort, while longer arrays are read as 2n bytes at DataPos. A wrong type or
// a failed read gives an empty vector.
std::vector<std::uint16_t> ReadShorts(const TTIFFEnv& env, std::uint16_t tag, std::int64_t maxCount) {
  std::vector<std::uint16_t> out;
  const TTIFFTAG* e = env.FindTag(tag);
  if (e == nullptr || e->DataType != ftSHORT) return out;
  const std::int64_t n = std::min<std::int64_t>(e->DataNum, maxCount);
  if (n <= 2) {
    for (int i = 0; i < n; ++i) out.push_back(env.InlineShort(*e, i));
    return out;
  }
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(2 * n));
  if (!env.ReadAt(e->DataPos, raw.data(), 2 * n)) return out;
  out.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // Each word is built little-endian and then swapped when the file is not Intel order; for
    // example, the bytes 0x12 0x34 give 0x3412, which becomes 0x1234 in a big-endian file.
    const auto w = static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    out[static_cast<std::size_t>(i)] = env.Intel ? w : static_cast<std::uint16_t>((w >> 8) | (w << 8));
  }
  return out;
}

// Palette of 2^BitsPerSample entries; entries the tag does not hold stay black.
void ReadColorMap(const TTIFFEnv& env, TTIFFVars& v) {
  // A black 256-entry palette exists even when the tag is absent or the depth is out of range, so
  // the 256-entry palette loop in AllocatePage always has entries to read.
  v.ColorMap.assign(256, TRGB{0, 0, 0});
  if (env.FindTag(tagColorMap) == nullptr || v.BitsPerSample < 1 || v.BitsPerSample > 16) return;
  // n = 2^BitsPerSample (256 for 8 bits); the tag holds n reds, then n greens, then n blues, so 3n
  // values are asked for.
  const std::int64_t n = 1LL << v.BitsPerSample;
  const std::vector<std::uint16_t> vals = ReadShorts(env, tagColorMap, 3 * n);
  const std::uint16_t maxv = vals.empty() ? 0 : *std::max_element(vals.begin(), vals.end());
  // When every value fits in 8 bits they are used as they are; otherwise the high byte is taken,
  // so 65535 becomes 255.
  const int shift = maxv < 256 ? 0 : 8;
  auto at = [&](std::int64_t i) -> std::uint8_t {
    return i < static_cast<std::int64_t>(vals.size()) ? static_cast<std::uint8_t>(vals[static_cast<std::size_t>(i)] >> shift)
                                                       : 0;
  };
  // The palette is sized to at least 256 entries, so pages below 8 bits still satisfy the
  // 256-entry loop in AllocatePage.
  v.ColorMap.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 256)), TRGB{0, 0, 0});
  // Each TRGB is filled with the blue-plane value first, then the green, then the red.
  for (std::int64_t i = 0; i < n; ++i) v.ColorMap[static_cast<std::size_t>(i)] = TRGB{at(2 * n + i), at(n + i), at(i)};
  v.ColorMap_Num = static_cast<std::int32_t>(n);
  // Only palettes larger than 256 entries (9 to 16 bits) also keep full 16-bit entries in
  // ColorMap16.
  if (n <= 256) return;
  auto word = [&](std::int64_t i) -> std::uint16_t {
    const std::uint16_t w = i < static_cast<std::int64_t>(vals.size()) ? vals[static_cast<std::size_t>(i)] : 0;
    // 8-bit values are widened by 257, so 255 becomes 65535 and 128 becomes 32896.
    return shift == 0 ? static_cast<std::uint16_t>(w * 257) : w;
  };
  v.ColorMap16.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v.ColorMap16[static_cast<std::size_t>(i)] = TRGB48{word(i), word(n + i), word(2 * n + i)};
}

// SMin/SMaxSampleValue hold one value per sample (or one for all): the page's
// range runs from the lowest minimum to the highest maximum, so the samples keep
// their relations.
void ReadFloatRange(const TTIFFEnv& env, TTIFFVars& v) {
  // At most 32 samples are examined.
  const int n = std::clamp(v.SamplesPerPixel, 1, 32);
  const TTIFFTAG* lo = env.FindTag(tagSMinSampleValue);
  const TTIFFTAG* hi = env.FindTag(tagSMaxSampleValue);
  // Index 0 defaults to 0 and 1 respectively when a tag holds no value there.
  double mn = env.GetDoubleAt(tagSMinSampleValue, 0, 0), mx = env.GetDoubleAt(tagSMaxSampleValue, 0, 1);
  for (int i = 1; i < n; ++i) {
    // The minimum tag may be absent, but the maximum tag is present because ReadVars calls this
    // only when it exists. For example, minimums {0, -5} and maximums {1, 10} give a range of -5
    // to 10.
    if (lo != nullptr && static_cast<std::uint32_t>(i) < lo->DataNum) mn = std::min(mn, env.GetDoubleAt(tagSMinSampleValue, i, mn));
    if (static_cast<std::uint32_t>(i) < hi->DataNum) mx = std::max(mx, env.GetDoubleAt(tagSMaxSampleValue, i, mx));
  }
  v.SMinSampleValue = mn;
  v.SMaxSampleValue = mx;
}

// Copies the page's tags into v with their defaults; counts and codes pass through ClampInt32, so
// oversized values saturate instead of wrapping.
void ReadVars(const TTIFFEnv& env, TTIFFVars& v) {
  v.intel = env.Intel;
  v.ImageWidth = env.GetInteger(tagImageWidth, 0);
  v.ImageHeight = env.GetInteger(tagImageLength, 0);
  v.SamplesPerPixel = ClampInt32(env.GetInteger(tagSamplesPerPixel, 1));
  v.TileWidth = env.GetInteger(tagTileWidth, -1);
  v.TileLength = env.GetInteger(tagTileLength, -1);
  v.PhotometricInterpretation = ClampInt32(env.GetInteger(tagPhotometricInterpretation, tpRGB));
  // Any value other than 2 is taken as 1; FillOrder below follows the same rule.
  v.PlanarConfiguration = env.GetInteger(tagPlanarConfiguration, 1) == 2 ? 2 : 1;
  v.Orientation = ClampInt32(env.GetInteger(tagOrientation, 1));
  v.Compression = ClampInt32(env.GetInteger(tagCompression, tcNone));
  v.StripOffsets = env.GetValueArray(tagStripOffsets);
  v.StripByteCounts = env.GetValueArray(tagStripByteCounts);
  v.TileOffsets = env.GetValueArray(tagTileOffsets);
  v.TileByteCounts = env.GetValueArray(tagTileByteCounts);
  v.ResolutionUnit = ClampInt32(env.GetInteger(tagResolutionUnit, 2));
  v.XResolution = env.GetRational(tagXResolution, 300);
  v.YResolution = env.GetRational(tagYResolution, 300);
  v.Predictor = ClampInt32(env.GetInteger(tagPredictor, 1));
  v.JPEGTables = env.GetRawValue(tagJPEGTables);
  v.T4Options = env.GetInteger(tagT4Options, 0);
  v.T6Options = env.GetInteger(tagT6Options, 0);
  v.FillOrder = env.GetInteger(tagFillOrder, 1) == 2 ? 2 : 1;
  v.XPosition = env.GetRational(tagXPosition, 0);
  v.YPosition = env.GetRational(tagYPosition, 0);
  v.DocumentName = env.GetAscii(tagDocumentName);
  v.ImageDescription = env.GetAscii(tagImageDescription);
  v.PageName = env.GetAscii(tagPageName);
  v.Software = env.GetAscii(tagSoftware);
  v.Artist = env.GetAscii(tagArtist);
  // Absent stays absent (-1), so that a writer does not add a page number.
  const bool numbered = env.FindTag(tagPageNumber) != nullptr;
  v.PageNumber = numbered ? ClampInt32(env.GetIntegerAt(tagPageNumber, 0, 0)) : -1;
  v.PageCount = numbered ? ClampInt32(env.GetIntegerAt(tagPageNumber, 1, 0)) : -1;
  v.InkSet = ClampInt32(env.GetInteger(tagInkSet, 1));
  v.NumberOfInks = ClampInt32(env.GetInteger(tagNumberOfInks, 4));
  for (int i = 0; i < 8; ++i) v.DotRange[static_cast<std::size_t>(i)] = ClampInt32(env.GetIntegerAt(tagDotRange, i, 0));
  for (int i = 0; i < 2; ++i) {
    const std::int32_t s = ClampInt32(env.GetIntegerAt(tagYCbCrSubSampling, i, 0));
    // A subsampling of 0 (tag absent) becomes 2, so a page without the tag is read as 2 x 2.
    v.YCbCrSubSampling[static_cast<std::size_t>(i)] = s == 0 ? 2 : s;
  }
  // Each coefficient is passed its current value as the default, so values the tag lacks keep what
  // v already held.
  for (int i = 0; i < 3 && env.FindTag(tagYCbCrCoefficients) != nullptr; ++i)
    v.YCbCrCoefficients[static_cast<std::size_t>(i)] = env.GetRationalAt(tagYCbCrCoefficients, i, v.YCbCrCoefficients[static_cast<std::size_t>(i)]);
  // At least 6 values are needed; rationals are read as rationals, and any other type is read as
  // integers.
  if (const TTIFFTAG* e = env.FindTag(tagReferenceBlackWhite); e != nullptr && e->DataNum >= 6 && e->DataType == ftRATIONAL)
    for (int i = 0; i < 6; ++i) v.ReferenceBlackWhite[static_cast<std::size_t>(i)] = env.GetRationalAt(tagReferenceBlackWhite, i, 0);
  else if (e != nullptr && e->DataNum >= 6)
    for (int i = 0; i < 6; ++i) v.ReferenceBlackWhite[static_cast<std::size_t>(i)] = static_cast<double>(env.GetIntegerAt(tagReferenceBlackWhite, i, 0));
  v.JPEGProc = ClampInt32(env.GetInteger(tagJPEGProc, 0));
  v.HasJPEGInterchangeFormat = env.FindTag(tagJPEGInterchangeFormat) != nullptr;
  v.JPEGInterchangeFormat = env.GetInteger(tagJPEGInterchangeFormat, 0);
  v.JPEGInterchangeFormatLength = env.GetInteger(tagJPEGInterchangeFormatLength, 0);
  v.JPEGRestartInterval = ClampInt32(env.GetInteger(tagJPEGRestartInterval, 0));
  // The per-sample JPEG tables are read for at most 7 samples; a SamplesPerPixel of 0 or less
  // reads none.
  const int perSample = std::clamp(v.SamplesPerPixel, 0, 7);
  for (int i = 0; i < perSample; ++i) {
    const auto k = static_cast<std::size_t>(i);
    v.JPEGLosslessPredictors[k] = ClampInt32(env.GetIntegerAt(tagJPEGLosslessPredictors, i, 0));
    v.JPEGPointTransforms[k] = ClampInt32(env.GetIntegerAt(tagJPEGPointTransforms, i, 0));
    v.JPEGQTables[k] = ClampInt32(env.GetIntegerAt(tagJPEGQTables, i, 0));
    v.JPEGDCTables[k] = ClampInt32(env.GetIntegerAt(tagJPEGDCTables, i, 0));
    v.JPEGACTables[k] = ClampInt32(env.GetIntegerAt(tagJPEGACTables, i, 0));
  }
  if (const TTIFFTAG* e = env.FindTag(tagExtraSamples)) {
    // At most 10 entries are kept; WantsAlpha decides transparency from the first.
    v.ExtraSamplesCount = static_cast<std::int32_t>(std::min<std::uint32_t>(e->DataNum, 10));
    for (int i = 0; i < v.ExtraSamplesCount; ++i)
      v.ExtraSamplesVal[static_cast<std::size_t>(i)] = ClampInt32(env.GetIntegerAt(tagExtraSamples, i, 0));
    v.ExtraSamples = v.ExtraSamplesVal[0];
  }
  v.NewSubfileType = ClampInt32(env.GetInteger(tagNewSubfileType, 0));
  v.SampleFormat = ClampInt32(env.GetInteger(tagSampleFormat, 1));
  // The second LercParameters value, 0 when absent; the LERC decoder accepts 0 (a raw blob), 1
  // (Deflate) or 2 (ZSTD).
  v.LercAdditional = ClampInt32(env.GetIntegerAt(tagLercParameters, 1, 0));
  // Only float pages that carry SMaxSampleValue get a range read from the file.
  if (v.SampleFormat == 3 && env.FindTag(tagSMaxSampleValue) != nullptr) ReadFloatRange(env, v);
}

void ReadTransferFunction(const TTIFFEnv& env, TTIFFVars& v) {
  if (v.BitsPerSample < 1 || v.BitsPerSample > 16) return;
  // At most three curves of 2^BitsPerSample entries are read, for example 3 * 256 = 768 for 8
  // bits; the count stored is the number actually read.
  v.TransferFunction = ReadShorts(env, tagTransferFunction, 3LL << v.BitsPerSample);
  v.Transferfunction_Num = static_cast<std::int32_t>(v.TransferFunction.size());
}

// Codes without a mapping here, LZMA and LERC among them, are reported as unknown; Fax3 is split
// into 1D and 2D by the T4Options bit.
TIOTIFFCompression CompressionOf(const TTIFFVars& v) {
  switch (v.Compression) {
    case tcNone: return ioTIFF_UNCOMPRESSED;
    case tcCCITTRLE: return ioTIFF_CCITT1D;
    case tcCCITTFax3: return (v.T4Options & t4TwoDimensional) != 0 ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case tcCCITTFax4: return ioTIFF_G4FAX;
    case tcLZW: return ioTIFF_LZW;
    case tcOJPEG: return ioTIFF_OLDJPEG;
    case tcJPEG: return ioTIFF_JPEG;
    case tcAdobeDeflate: return ioTIFF_DEFLATE;
    case tcPackBits: return ioTIFF_PACKBITS;
    case tcDeflate: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

void FillRecord(const TTIFFEnv& env, const TTIFFEnv* exif, const TTIFFEnv* gps, const TTIFFVars& v, int pageCount,
                TIOParamsVals& p) {
  p.BitsPerSample = v.BitsPerSample;
  p.SamplesPerPixel = v.SamplesPerPixel;
  // The casts are in range because ReadTIFFPage zeroes widths and heights above INT32_MAX before
  // this runs.
  p.Width = p.OriginalWidth = static_cast<std::int32_t>(v.ImageWidth);
  p.Height = p.OriginalHeight = static_cast<std::int32_t>(v.ImageHeight);
  p.TIFF_ByteOrder = v.intel ? ioLittleEndian : ioBigEndian;
  p.SetImageCount(pageCount);
  p.SetTIFF_Orientation(v.Orientation);
  p.TIFF_Compression = CompressionOf(v);
  const int ph = v.PhotometricInterpretation;
  // Only codes from WhiteIsZero through YCbCr are copied directly; other codes leave the record's
  // value as it was, apart from the Lab forms handled next.
  if (ph >= tpWhiteIsZero && ph <= tpYCbCr) p.TIFF_PhotometInterpret = static_cast<TIOTIFFPhotometInterpret>(ph);
  // ICC and ITU Lab pages are read into the CIELab form.
  if (ph == tpCIELab || ph == tpICCLab || ph == tpITULab) p.TIFF_PhotometInterpret = ioTIFF_CIELAB;
  p.TIFF_PlanarConf = v.PlanarConfiguration;
  p.TIFF_DocumentName = v.DocumentName;
  p.TIFF_ImageDescription = v.ImageDescription;
  p.TIFF_PageName = v.PageName;
  p.TIFF_PageNumber = v.PageNumber;
  p.TIFF_PageCount = v.PageCount;
  p.TIFF_FillOrder = v.FillOrder;
  p.TIFF_NewSubfileType = v.NewSubfileType;
  TIFFReadPageEXIFTags(env, v, p);
  if (exif != nullptr) TIFFReadEXIFDirectory(*exif, p);
  if (gps != nullptr) TIFFReadGPSDirectory(*gps, p);
  if (v.ColorMap_Num > 0) p.SetColorMap(v.ColorMap.data(), v.ColorMap_Num);
  // Unit 3 is centimetres, so the value is scaled to inches; for example, 118 dots per cm * 2.54 =
  // 299.72, which rounds to 300 dpi.
  const double f = v.ResolutionUnit == 3 ? 2.54 : 1.0;
  std::int32_t dx = ClampInt32(std::nearbyint(v.XResolution * f));
  std::int32_t dy = ClampInt32(std::nearbyint(v.YResolution * f));
  // Counts as taken from the file only when both tags exist, the unit is not 1, and both rounded
  // values are positive.
  p.DpiFromFile = env.FindTag(tagXResolution) != nullptr && env.FindTag(tagYResolution) != nullptr &&
                  v.ResolutionUnit != 1 && dx > 0 && dy > 0;
  // A rounded value of 0 falls back to 300.
  p.SetDpiX(dx == 0 ? 300 : dx);
  p.SetDpiY(dy == 0 ? 300 : dy);
  p.StoreEXIF_Resolution(v.XResolution * f, v.YResolution * f);
  // Positions are lengths: centimetres become inches by division.
  p.TIFF_XPos = v.XPosition / f;
  p.TIFF_YPos = v.YPosition / f;
  const std::vector<std::uint8_t> iptc = env.GetRawValue(tagIPTC);
  if (!iptc.empty()) p.IPTC_Info.LoadFromStandardBuffer(iptc.data(), static_cast<std::int64_t>(iptc.size()));
  // XMP is taken only when the tag is typed BYTE or UNDEFINED.
  if (const TTIFFTAG* e = env.FindTag(tagXMP); e != nullptr && (e->DataType == ftBYTE || e->DataType == ftUNDEFINED)) {
    const std::vector<std::uint8_t> xmp = env.GetRawValue(tagXMP);
    p.XMP_Info.assign(xmp.begin(), xmp.end());
  }
  const std::vector<std::uint8_t> annot = env.GetRawValue(tagImagingAnnotations);
  if (!annot.empty()) p.ImagingAnnot().LoadFromStandardBuffer(annot.data(), static_cast<std::int64_t>(annot.size()));
  const std::vector<std::uint8_t> icc = env.GetRawValue(tagICCProfile);
  if (!icc.empty()) p.InputICCProfile().LoadFromBuffer(icc.data(), static_cast<std::int64_t>(icc.size()));
}

// One positive tile tag is enough to count as tiled; CanDecode then requires both tile sides to be
// valid.
bool IsTiled(const TTIFFVars& v) { return v.TileWidth > 0 || v.TileLength > 0; }

std::string Dimensions(std::int64_t w, std::int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// Why no strip decoder exists for the page.
std::string NoDecoderText(const TTIFFVars& v) {
  // The checks run in order and the first one that matches names the reason; anything unmatched
  // falls to the generic compression message.
  const int c = v.Compression;
  if (c == 5 && v.LZWDecompFunc == nullptr) return "no LZW decoder is installed";
  if (c >= 2 && c <= 4 && (v.BitsPerSample != 1 || v.SamplesPerPixel != 1))
    return "CCITT compression needs one 1-bit sample, the page has " + std::to_string(v.SamplesPerPixel) + " of " +
           std::to_string(v.BitsPerSample) + " bits";
  if (c == tcLERC)
    return "LERC with " + std::to_string(v.BitsPerSample) + "-bit " + (v.SampleFormat == 3 ? "float " : "") +
           "samples (additional coding " + std::to_string(v.LercAdditional) + ") is not supported";
  return "unsupported compression: " + std::to_string(c);
}

std::string NoMemoryText(std::int64_t w, std::int64_t h) {
  return "not enough memory for a page of " + Dimensions(w, h) + " pixels";
}

// An extra sample is transparency only when ExtraSamples says so (1 associated,
// 2 unassociated); one marked 0 is data of no stated meaning and the page stays
// opaque, as libtiff shows it. Without the tag, gray + 1 and RGB + 1 samples
// are taken as alpha, as older writers meant them.
bool WantsAlpha(const TTIFFVars& v) {
  // For example, with no ExtraSamples tag, gray + alpha at 8 bits and 4-sample RGB get alpha,
  // while 4-sample CMYK does not because its Photometric is not RGB.
  const int spp = v.SamplesPerPixel;
  if (spp < 2) return false;
  if (v.ExtraSamplesCount >= 1) return v.ExtraSamplesVal[0] == 1 || v.ExtraSamplesVal[0] == 2;
  return (spp == 2 && v.BitsPerSample == 8) || (spp == 4 && v.PhotometricInterpretation == tpRGB);
}

// Everything that must hold before the page's storage is allocated. False refuses
// (through progress, with the reason).
bool CanDecode(const TTIFFEnv& env, const TTIFFVars& v, TTIFFRowLayout layout, TProgressRec& progress) {
  if (layout == rlNone) {
    progress.Fail(ieeUnsupported, TIFFLayoutRefusal(v));
    return false;
  }
  std::string reason;
  if (!TIFFPredictorUsable(v, reason)) {
    progress.Fail(ieeUnsupported, reason);
    return false;
  }
  const int spp = v.SamplesPerPixel;
  const std::int64_t w = v.ImageWidth, h = v.ImageHeight;
  // The stream bytes after the TIFF origin, never below 0.
  const std::int64_t streamSize = std::max<std::int64_t>(0, env.StreamSize() - env.StreamBase);
  const std::int64_t plausible = PlausiblePixels(v, streamSize);
  // The row bytes that the plausible pixels could fill, with a 64 MiB floor; for example,
  // 5,000,000 pixels / 8 * 24 bits = 15,000,000 bytes, so the floor applies.
  const std::int64_t rawLimit =
      std::max(kMinRawAllowance, plausible / 8 * std::max<std::int64_t>(1, std::int64_t(v.BitsPerSample) * spp));
  auto refuse = [&](TIEErrorCause cause, std::string detail) {
    progress.Fail(cause, std::move(detail));
    return false;
  };
  const std::int64_t budget = v.RefParams != nullptr ? v.RefParams->PixelBudget : kDefaultPixelBudget;
  // Width and height are each at most INT32_MAX, so their product fits in 64 bits; the budget
  // itself is capped at INT32_MAX pixels.
  if (w * h > std::min<std::int64_t>(INT32_MAX, budget)) return refuse(ieeSizeLimit, IEOverBudgetText(w, h, budget));
  if (w * h > std::max(kMinPixelAllowance, plausible))
    return refuse(ieeSizeLimit, "the page's " + Dimensions(w, h) + " pixels are more than " +
                                    std::to_string(streamSize) + " bytes of its coding can describe");
  std::int64_t rowPixels = w, blocksAcross = 1;
  if (IsTiled(v)) {
    // Both sides must be positive and in range, even though IsTiled needs only one positive side.
    if (v.TileWidth <= 0 || v.TileLength <= 0 || v.TileWidth > kMaxDimension || v.TileLength > kMaxDimension)
      return refuse(ieeDamaged, "invalid tile size " + Dimensions(v.TileWidth, v.TileLength));
    // StripOffsets are accepted as the tile offsets when TileOffsets is absent.
    if (v.TileOffsets.empty() && v.StripOffsets.empty()) return refuse(ieeDamaged, "the page has no tile offsets");
    if (v.TileWidth > rawLimit)
      return refuse(ieeSizeLimit, "the tile width " + std::to_string(v.TileWidth) + " is too large for the file");
    rowPixels = v.TileWidth;
    // Ceiling division: a width of 1000 with 256-pixel tiles gives 4 tiles across.
    blocksAcross = (w + rowPixels - 1) / rowPixels;
  } else if (v.StripOffsets.empty()) {
    return refuse(ieeDamaged, "the page has no strip offsets");
  }
  const std::int64_t rowBytes = TIFFRowBytes(v, rowPixels, spp);
  // Dividing rawLimit by h avoids computing the full-page product; h is nonzero here because
  // DecodePixels refuses empty pages before calling this.
  if (rowBytes > INT32_MAX / 2 || rowBytes * blocksAcross > rawLimit / h)
    return refuse(ieeSizeLimit, "rows of " + std::to_string(rowBytes * blocksAcross) +
                                    " bytes are too large for the file's data");
  // A one-row probe whose existence is the only thing checked; it is released at once.
  if (TIFFMakeStripDecoder(v, 1, 1) == nullptr) return refuse(ieeUnsupported, NoDecoderText(v));
  return true;
}

// ok reports whether the allocation succeeded; store is false in verify-only reads, which skip the
// fill.
void AllocatePage(TIEBitmap& bitmap, const TTIFFVars& v, bool native, bool store, bool& ok) {
  const TIEPixelFormat pf = TIFFPagePixelFormat(v, native);
  ok = bitmap.Allocate(static_cast<int>(v.ImageWidth), static_cast<int>(v.ImageHeight), pf);
  if (!ok) return;
  // Rows the file does not deliver read as zero (white for bilevel pages), never
  // as what an earlier page left in the storage.
  if (store) bitmap.Fill(pf == ie1g ? 1.0 : 0.0);
  // Palette pages get 256 entries, which ReadColorMap always provides.
  if (pf == ie8p)
    for (int i = 0; i < 256; ++i) bitmap.SetPalette(i, v.ColorMap[static_cast<std::size_t>(i)]);
}

// The selected page and its EXIF and GPS directories; hasExif and hasGps are true only when that
// directory was read successfully.
struct TPageDirs {
  TTIFFEnv page, exif, gps;
  bool hasExif = false, hasGps = false;
};

// Loads the sub-page, EXIF and GPS directories of the selected page. False refuses.
bool LoadSubDirectories(TTIFFEnv& page, TPageDirs& d, const TIOParamsVals& p) {
  int count = 0;
  // A non-negative TIFF_SubIndex selects an entry of SubIFDs; an offset of 0 leaves the main page
  // in place. On success the page's tag tables are replaced, so every later tag read comes from
  // the sub-page, while the stream, byte order and origin stay the same.
  if (p.TIFF_SubIndex >= 0 && page.FindTag(tagSubIFDs) != nullptr) {
    const std::int64_t off = page.GetIntegerAt(tagSubIFDs, p.TIFF_SubIndex, 0);
    if (off > 0) {
      TTIFFEnv sub(page.Stream, page.Intel, page.StreamBase);
      sub.Big = page.Big;
      // A sub-page that cannot be read refuses the whole page, while EXIF and GPS directories that
      // cannot be read only leave their flags false.
      if (!sub.ReadTIFFDirectory(0, off, count)) return false;
      page.IFD = std::move(sub.IFD);
      page.BigPos = std::move(sub.BigPos);
      page.NumTags = sub.NumTags;
    }
  }
  d.exif = TTIFFEnv(page.Stream, page.Intel, page.StreamBase);
  d.gps = TTIFFEnv(page.Stream, page.Intel, page.StreamBase);
  // The EXIF and GPS directories use the page's offset width (BigTIFF or classic).
  d.exif.Big = d.gps.Big = page.Big;
  if (page.FindTag(tagExifIFD) != nullptr)
    d.hasExif = d.exif.ReadTIFFDirectory(0, page.GetInteger(tagExifIFD, 0), count);
  if (page.FindTag(tagGPSIFD) != nullptr) d.hasGps = d.gps.ReadTIFFDirectory(0, page.GetInteger(tagGPSIFD, 0), count);
  return true;
}

// The page asked for is not in the chain: not a failure of the read, but the
// reason the caller gets no page.
void NoteMissingPage(int index, int count, const TProgressRec& progress) {
  if (count == 0) return progress.Note(ieeDamaged, "the first page directory cannot be read");
  // The 0-based index is shown 1-based; for example, index 4 in a 3-page file gives "page 5 is not
  // in the file, which has 3 pages".
  progress.Note(ieeNoPage, "page " + std::to_string(index + 1) + " is not in the file, which has " +
                               std::to_string(count) + (count == 1 ? " page" : " pages"));
}

// A page kept at 16 bits a sample keeps its alpha at 16 bits too, beside the 8-bit
// mask; null for any other page, or when there is no room for it.
std::unique_ptr<TIEBitmap> DeepAlphaFor(const TTIFFVars& v, const TIEBitmap& bitmap) {
  const TIEPixelFormat f = bitmap.PixelFormat();
  const TTIFFRowLayout layout = TIFFRowLayoutOf(v);
  // Only 48-bit RGB with an alpha sample and 16-bit gray with alpha get the 16-bit plane.
  const bool deep = (f == ie48RGB && layout == rlRGBWide && v.SamplesPerPixel >= 4) ||
                    (f == ie16g && layout == rlGrayAlphaWide);
  if (!deep) return nullptr;
  auto plane = std::make_unique<TIEBitmap>();
  plane->SetLocation(bitmap.Location());
  if (!plane->Allocate(bitmap.Width(), bitmap.Height(), ie16g)) return nullptr;
  // Filled with full opacity, so pixels the decoder never writes stay opaque.
  plane->Fill(65535);
  return plane;
}

void DecodePixels(const TTIFFEnv& env, TTIFFVars& v, TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>* alphaMask,
                  TProgressRec& progress, TIOParamsVals& p, const TTIFFReadOptions& options) {
  // The 400 x 400 limit applies only to thumbnail reads, and it is checked before any other test.
  if (options.Thumbnail && (v.ImageWidth > 400 || v.ImageHeight > 400))
    return progress.Fail(ieeSizeLimit, "a thumbnail page may be at most 400 x 400 pixels, this one is " +
                                           Dimensions(v.ImageWidth, v.ImageHeight));
  // Old-style JPEG is compression OJPEG, or any non-LZW page with an interchange-format tag, in
  // either case only when JPEGProc is below 2.
  const bool oldJPEG =
      (v.Compression == tcOJPEG || (v.HasJPEGInterchangeFormat && v.Compression != tcLZW)) && v.JPEGProc < 2;
  if (oldJPEG || v.Compression == tcJPEG) {
    TIEBitmap* alpha = nullptr;
    // On the JPEG path an alpha mask is made only for 4-sample RGB pages, and only when the pixel
    // count fits the int that Allocate takes.
    if (alphaMask != nullptr && !options.IgnoreAlpha && v.SamplesPerPixel == 4 && v.PhotometricInterpretation == tpRGB &&
        WantsAlpha(v) && v.ImageWidth > 0 && v.ImageHeight > 0 && v.ImageWidth * v.ImageHeight <= INT32_MAX) {
      if (!*alphaMask) *alphaMask = std::make_unique<TIEBitmap>();
      alpha = alphaMask->get();
      if (!alpha->Allocate(static_cast<int>(v.ImageWidth), static_cast<int>(v.ImageHeight), ie8g))
        return progress.Fail(ieeOutOfMemory, NoMemoryText(v.ImageWidth, v.ImageHeight));
      alpha->Fill(255);
    }
    if (!TIFFReadJPEGPage(env, v, bitmap, alpha, progress)) progress.Fail(ieeDamaged, "the JPEG data cannot be decoded");
    return;
  }
  // Checked only after the JPEG branch, which takes its own course for pages of any size.
  if (v.ImageWidth == 0 || v.ImageHeight == 0) return progress.Fail(ieeDamaged, "the page has no width or height");
  // Catches 1-bit, 1-sample RGB pages outside the compressions that ReadTIFFPage already turned to
  // WhiteIsZero, and keeps the record in step with v.
  if (v.BitsPerSample == 1 && v.SamplesPerPixel == 1 && v.PhotometricInterpretation == tpRGB) {
    v.PhotometricInterpretation = tpBlackIsZero;
    p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  const TTIFFRowLayout layout = TIFFRowLayoutOf(v);
  // Every refusal happens before any storage is allocated.
  if (!CanDecode(env, v, layout, progress)) return;
  bool ok = false;
  AllocatePage(bitmap, v, p.IsNativePixelFormat, !options.VerifyOnly, ok);
  if (!ok) return progress.Fail(ieeOutOfMemory, NoMemoryText(v.ImageWidth, v.ImageHeight));
  TIEBitmap* alpha = nullptr;
  // A mask the caller already holds is reused and reallocated to the page size; a fill of 255
  // leaves pixels without alpha data opaque.
  if (alphaMask != nullptr && !options.IgnoreAlpha && WantsAlpha(v)) {
    if (!*alphaMask) *alphaMask = std::make_unique<TIEBitmap>();
    alpha = alphaMask->get();
    if (!alpha->Allocate(static_cast<int>(v.ImageWidth), static_cast<int>(v.ImageHeight), ie8g))
      return progress.Fail(ieeOutOfMemory, NoMemoryText(v.ImageWidth, v.ImageHeight));
    alpha->Fill(255);
  }
  // The 16-bit plane is made only when the 8-bit mask is too.
  std::unique_ptr<TIEBitmap> deep = alpha != nullptr ? DeepAlphaFor(v, bitmap) : nullptr;
  // The decoder sees the plane only while TIFFDecodePage runs; it is cleared afterwards so v holds
  // no pointer once the bitmap takes ownership.
  v.DeepAlpha = deep.get();
  // Strip rows are written whole; tiles write parts of rows and must read them.
  const TIEDataAccess access = bitmap.Access();
  if (!IsTiled(v)) bitmap.SetAccess(iedWrite);
  // The tile index is passed only for tiled pages, and -1 otherwise; the last argument is false in
  // verify-only reads.
  TIFFDecodePage(env, v, layout, bitmap, alpha, IsTiled(v) ? p.TIFF_GetTile : -1, progress, !options.VerifyOnly);
  bitmap.SetAccess(access);
  v.DeepAlpha = nullptr;
  if (deep) bitmap.SetDeepAlpha(std::move(deep));
  if (p.TIFF_EnableAdjustOrientation) {
    // The mask is turned the same way as the page, so the two stay aligned.
    AdjustOrientation(bitmap, v.Orientation);
    if (alpha != nullptr) AdjustOrientation(*alpha, v.Orientation);
  }
}

}  // namespace

void ReadTIFFPage(TIEBitmap* bitmap, TStream& stream, int& pageCount, std::unique_ptr<TIEBitmap>* alphaMask,
                  bool paramsOnly, TProgressRec& progress, TIOParamsVals* params, const TTIFFReadOptions& options) {
  // Set to 0 first, so every early return reports no pages.
  pageCount = 0;
  const std::int64_t entry = stream.Position();
  TTIFFHeader h{};
  bool intel = true;
  std::int64_t origin = 0;
  // The caller supplies the 8 header bytes apart from the stream; in relative mode the origin then
  // lies 8 bytes before the current position, where the header would have been.
  if (options.Header != nullptr) {
    TMemoryStream hs(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(options.Header),
                                               reinterpret_cast<const std::uint8_t*>(options.Header) + 8));
    if (!ReadTIFFHeader(hs, h, intel)) return progress.Fail(ieeNotImage, "no TIFF byte-order mark");
    origin = options.Relative ? entry - 8 : 0;
  } else {
    origin = options.Relative ? entry : 0;
    if (!ReadTIFFHeader(stream, h, intel)) {
      if (stream.Size() - entry < 8) return progress.Fail(ieeDamaged, "the file ends inside the TIFF header");
      return progress.Fail(ieeNotImage, "no TIFF byte-order mark");
    }
  }
  // BigTIFF (version 43): 8-byte offsets; its first offset follows the header.
  const bool big = h.Ver == 43;
  std::uint64_t first = h.PosIFD;
  // BigTIFF keeps its first directory offset in 8 bytes that follow the header.
  if (big && !ReadBigTIFFFirstOffset(stream, h, intel, first))
    return progress.Fail(ieeDamaged, "BigTIFF header is damaged");
  // A zero first offset in a real header means an empty file: a note, not a failure.
  if (first == 0 && options.Header == nullptr) return progress.Note(ieeNoPage, "the file holds no pages");
  // Refused before the offset is cast to a signed 64-bit value below.
  if (first > static_cast<std::uint64_t>(INT64_MAX / 2)) return progress.Fail(ieeDamaged, "first directory offset is out of range");
  TPageDirs d;
  d.page = TTIFFEnv(&stream, intel, origin);
  d.page.Big = big;
  int count = 0;
  const int index = params != nullptr ? params->TIFF_ImageIndex : -1;
  TTIFFChain walked;
  // A chain the caller passes in is walked only once and then reused; otherwise a local chain is
  // walked on each call.
  TTIFFChain& chain = options.Chain != nullptr ? *options.Chain : walked;
  if (!chain.Known) chain = d.page.WalkTIFFChain(static_cast<std::int64_t>(first));
  // A broken link counts as one more page, the one that cannot be read, so that a
  // caller going through the pages meets the damage instead of a short file.
  const bool broken = !chain.Damage.empty();
  // For example, three readable pages followed by a bad link give a pageCount of 4, and asking for
  // index 3 fails with the damage text.
  pageCount = chain.Count + (broken ? 1 : 0);
  if (broken && index == chain.Count)
    return progress.Fail(ieeDamaged, (chain.Count == 0 ? std::string("the first page directory is damaged")
                                                        : "page chain is damaged after page " + std::to_string(chain.Count)) +
                                         ": " + chain.Damage);
  const bool found = d.page.ReadTIFFDirectory(index, chain, count);
  // A missing page is noted only when the caller asked for one.
  if (!found && params != nullptr) NoteMissingPage(params->TIFF_ImageIndex, pageCount, progress);
  // Without params the caller gets only pageCount.
  if (!found || params == nullptr) return;
  TIOParamsVals& p = *params;
  if (!LoadSubDirectories(d.page, d, p))
    return progress.Fail(ieeDamaged, "sub-page " + std::to_string(p.TIFF_SubIndex) + " cannot be read");
  if (d.page.FindTag(tagExifIFD) != nullptr) p.EXIF_HasEXIFData = true;

  TTIFFVars v;
  v.RefParams = params;
  v.IgnoreAlpha = options.IgnoreAlpha;
  ReadVars(d.page, v);
  // Mixed depths stop the read here, before the palette and transfer function are read.
  if (!ReadBitsPerSample(d.page, v, progress)) return;
  ReadColorMap(d.page, v);
  ReadTransferFunction(d.page, v);
  // An LZW function from the caller takes precedence over the built-in one.
  v.LZWDecompFunc = p.TIFF_LZWDecompFunc != nullptr ? p.TIFF_LZWDecompFunc : TIFFLZWDecompress;
  // A single-tile read takes the tile's size as the page size.
  if (p.TIFF_GetTile != -1 && v.TileWidth > 0 && v.TileLength > 0) {
    v.ImageWidth = v.TileWidth;
    v.ImageHeight = v.TileLength;
  }
  // Out-of-range sizes become 0, which is refused later unless the JPEG interchange data supplies
  // a size.
  if (v.ImageWidth < 0 || v.ImageWidth > kMaxDimension) v.ImageWidth = 0;
  if (v.ImageHeight < 0 || v.ImageHeight > kMaxDimension) v.ImageHeight = 0;
  if ((v.ImageWidth == 0 || v.ImageHeight == 0) && v.HasJPEGInterchangeFormat) TIFFSizeFromInterchangeFormat(d.page, v);
  // A missing, non-positive or too-large RowsPerStrip makes the whole page one strip, never fewer
  // than 1 row; for example, a height of 100 with RowsPerStrip 0 gives 100.
  if (v.RowsPerStrip = d.page.GetInteger(tagRowsPerStrip, 0); v.RowsPerStrip <= 0 || v.RowsPerStrip > v.ImageHeight)
    v.RowsPerStrip = std::max<std::int64_t>(v.ImageHeight, 1);
  // Set before FillRecord, so the record reports WhiteIsZero for these bilevel pages.
  if (v.SamplesPerPixel == 1 && v.BitsPerSample == 1 && v.Compression >= tcNone && v.Compression <= tcCCITTFax4 &&
      v.PhotometricInterpretation == tpRGB)
    v.PhotometricInterpretation = tpWhiteIsZero;

  // The record is filled even for pages that later fail to decode, so the caller still sees their
  // metadata.
  FillRecord(d.page, d.hasExif ? &d.exif : nullptr, d.hasGps ? &d.gps : nullptr, v, pageCount, p);
  TIFFCarryPage(d.page, d.hasExif ? &d.exif : nullptr, d.hasGps ? &d.gps : nullptr, p.EXIF_Carried);

  // Thumbnail reads get past this check; DecodePixels still refuses empty pages that are not JPEG.
  if ((v.ImageWidth == 0 || v.ImageHeight == 0) && !options.Thumbnail)
    return progress.Fail(ieeDamaged, "the page has no width or height");
  if (v.Compression == tcLZW && v.LZWDecompFunc == nullptr) return progress.Fail(ieeUnsupported, NoDecoderText(v));
  // A parameters-only read, or one without a bitmap, ends once the record is filled.
  if (paramsOnly || bitmap == nullptr) return;
  DecodePixels(d.page, v, *bitmap, alphaMask, progress, p, options);
}

}  // namespace quire
