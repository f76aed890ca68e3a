// Shared state and steps of the TIFF reader (not a public interface).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/params.h"
#include "io/progress.h"
#include "raster/bitmap.h"
#include "tiff/tiffstruct.h"

namespace quire {

// State of one page being read; field names as the system declares them.
struct TTIFFVars {
  std::int64_t ImageWidth = 0, ImageHeight = 0;
  std::int32_t SamplesPerPixel = 1, BitsPerSample = 1;
  std::int64_t RowsPerStrip = 0;
  std::int64_t TileWidth = -1, TileLength = -1;
  std::int32_t PhotometricInterpretation = tpRGB;
  std::int32_t PlanarConfiguration = 1;
  std::int32_t Orientation = 1;
  std::int32_t Compression = tcNone;
  std::vector<std::uint64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::int32_t SampleFormat = 1;                // 1 unsigned, 2 signed, 3 floating point
  double SMinSampleValue = 0, SMaxSampleValue = 1;  // float range mapped to black .. white
  std::vector<TRGB> ColorMap;  // always at least 256 entries, missing ones black
  std::vector<TRGB48> ColorMap16;  // palettes of more than 8 bits: the entries at 16 bits
  std::int32_t ColorMap_Num = 0;
  std::vector<std::uint16_t> TransferFunction;
  std::int32_t Transferfunction_Num = 0;
  std::int32_t ResolutionUnit = 2;
  double XResolution = 300, YResolution = 300;
  std::int32_t Predictor = 1;
  std::vector<std::uint8_t> JPEGTables;
  std::int64_t T4Options = 0, T6Options = 0;
  std::int32_t FillOrder = 1;
  double XPosition = 0, YPosition = 0;
  std::string DocumentName, ImageDescription, PageName, Software, Artist;
  std::int32_t PageNumber = 0, PageCount = 0;
  std::int32_t InkSet = 1, NumberOfInks = 4;
  std::array<std::int32_t, 8> DotRange{};
  std::array<std::int32_t, 2> YCbCrSubSampling{2, 2};
  std::array<double, 3> YCbCrCoefficients{0.299, 0.587, 0.114};
  std::array<double, 6> ReferenceBlackWhite{0, 255, 128, 255, 128, 255};
  std::int32_t JPEGProc = 0;
  std::int64_t JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
  std::int32_t JPEGRestartInterval = 0;
  std::array<std::int32_t, 7> JPEGLosslessPredictors{}, JPEGPointTransforms{}, JPEGQTables{},
      JPEGDCTables{}, JPEGACTables{};
  TTIFFLZWDecompFunc LZWDecompFunc = nullptr;
  bool intel = true;
  TIOParamsVals* RefParams = nullptr;
  TIEBitmap* AlphaChannel = nullptr;
  TIEBitmap* DeepAlpha = nullptr;  // ie16g: the alpha at 16 bits, beside the 8-bit mask
  bool IgnoreAlpha = false;
  std::int32_t ExtraSamples = 0, ExtraSamplesCount = 0;
  std::array<std::int32_t, 10> ExtraSamplesVal{};
  std::int32_t NewSubfileType = 0;
  bool HasJPEGInterchangeFormat = false;
  std::int32_t LercAdditional = 0;  // LercParameters: 0 raw, 1 inside Deflate, 2 inside ZSTD
};

// Row layouts the reader converts (photometric, samples, bits). Each names one
// routine of the converter's table; "wide" layouts reach it as 16-bit samples.
enum TTIFFRowLayout : std::uint8_t {
  rlNone = 0,        // outside the table: the page is refused
  rlBilevel,         // 0/1, 1, 1
  rlPalette1,        // 3, 1, 1
  rlPalette,         // 3, 1, 2..8 (unpacked to index bytes)
  rlPaletteAlpha,    // 3, 2, 8
  rlPalette16,       // 3, 1, 9..16 (wide, raw indices; 48-bit colour when native)
  rlGray8,           // 0/1, 1, 2..8 unsigned (unpacked and scaled)
  rlGrayAlpha,       // 0/1, >= 2, 8 unsigned
  rlGrayWide,        // 0/1, 1, any other depth or sample format (wide)
  rlGrayAlphaWide,   // 0/1, >= 2, any other (wide)
  rlRGB8,            // 2, >= 3, 8 unsigned
  rlRGBWide,         // 2, >= 3, any other (wide)
  rlRGB555,          // 2, 1, 16
  rlCMYK8,           // 5, >= 4, 8 unsigned
  rlCMYKWide,        // 5, >= 4, any other (wide)
  rlLab,             // 8/9/10, >= 3, 8 or 16 (wide, raw values); float CIELab
  rlYCbCr,           // 6, 3, 8 with subsampling 1, 2 or 4 each way
  rlLogL,            // 32844, 1, 8/16/32 with SGILog compression (decoded to 16-bit log values)
  rlLogLuv,          // 32845, 3, 8/16/32 with SGILog compression (decoded to 32-bit Luv words)
  rlLogLuv24         // 32845, 3, 8/16/32 with SGILog24 compression (24-bit Luv words in 32 bits)
};

TTIFFRowLayout TIFFRowLayoutOf(const TTIFFVars& v);
// Why a page has no layout, for the refusal ("unsupported bits per sample: 12").
std::string TIFFLayoutRefusal(const TTIFFVars& v);
// Pixel format of the bitmap for a page (native formats only when asked for).
TIEPixelFormat TIFFPagePixelFormat(const TTIFFVars& v, bool native);

// Bytes of one undecoded row of n pixels in one plane (planar 2: samples = 1). A
// subsampled YCbCr row is one row of sampling units (several bitmap rows).
std::int64_t TIFFRowBytes(const TTIFFVars& v, std::int64_t n, int samples);
// Bitmap rows one decoded row fills: the vertical YCbCr subsampling, else 1.
int TIFFRowsPerCodedRow(const TTIFFVars& v);
// True when the page's Predictor applies to its compression and is undone here;
// reason receives why a predictor cannot be undone.
bool TIFFPredictorUsable(const TTIFFVars& v, std::string& reason);

// Y, Cb, Cr to R, G, B with the page's YCbCrCoefficients and ReferenceBlackWhite.
class TTIFFYCbCr {
public:
  explicit TTIFFYCbCr(const TTIFFVars& v);
  // n pixels of Y, Cb, Cr bytes to B, G, R bytes (the two may be the same buffer).
  void ToBGR(const std::uint8_t* ycc, std::uint8_t* bgr, int n) const;

private:
  std::array<float, 256> fY{}, fCb{}, fCr{};
  float fCrR = 0, fCbB = 0, fCbG = 0, fCrG = 0;
};

// Turns decoded rows into bitmap rows. The routines (predictor, sample extraction,
// pixel conversion) are picked once per page from tables; not thread safe.
class TTIFFRowConverter {
public:
  TTIFFRowConverter(const TTIFFVars& v, TTIFFRowLayout layout, TIEBitmap& bitmap, TIEBitmap* alpha,
                    TIOParamsVals* params);
  // planes: the decoded rows of a block, one per plane (one for contiguous data),
  // each of rowPixels pixels, modified in place by the predictor. Writes pixels
  // 0..n-1 at column x0 of bitmap row y (and of the rows - 1 rows below it for
  // vertically subsampled YCbCr).
  void Put(std::uint8_t* const* planes, std::int64_t rowPixels, int y, int rows, int x0, int n);

  using TPutFn = void (TTIFFRowConverter::*)(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  using TExtractFn = void (*)(const std::uint8_t* src, std::int64_t count, std::uint16_t* dst, std::int64_t stride,
                              const TTIFFRowConverter& c);
  using TPredictFn = void (*)(std::uint8_t* row, std::int64_t samples, std::int64_t stride);

private:
  const std::uint8_t* Bytes(std::uint8_t* const* planes, std::int64_t rowPixels, int n);
  const std::uint16_t* Words(std::uint8_t* const* planes, int n);
  void PutYCbCr(const std::uint8_t* s, int y, int rows, int x0, int n);
  void BuildScale();
  std::uint16_t Word(const std::uint8_t* p) const;
  std::uint8_t* RGBOut(std::uint8_t* d, int x0) const { return d + 3 * static_cast<std::int64_t>(x0); }

  // The pixel routines of the table, one per layout.
  void PutBilevel(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutPalette1(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutPalette(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutPaletteAlpha(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutPalette16(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutGray8(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutGrayAlpha(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutGrayWide(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutRGB8(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutRGBWide(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutAlphaWords(const std::uint16_t* s, int spp, std::uint8_t* a, int x0, int n);
  void PutRGB555(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutCMYK8(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutCMYKWide(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutLab(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutLogL(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutLogLuv(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);
  void PutLogLuv24(const void* s, std::uint8_t* d, std::uint8_t* a, int x0, int n);

  struct TEntry;
  static const TEntry kTable[];

  const TTIFFVars& fV;
  TTIFFRowLayout fLayout;
  TIEBitmap& fBitmap;
  TIEBitmap* fAlpha;
  TIOParamsVals* fParams;
  TIEPixelFormat fFormat;
  TPutFn fPut = nullptr;
  TExtractFn fExtract = nullptr;  // wide layouts: file samples to 16-bit words
  TPredictFn fPredict = nullptr;
  bool fWide = false;
  bool fInvertBits = false;   // bilevel rows are inverted into the bitmap
  bool fWhiteIsZero = false;  // gray values are complemented
  bool fMolli = false;        // 16-bit gray shifted by 4
  bool fAssociated = false;   // colours are premultiplied by the alpha kept in fAlpha
  int fUnpackBits = 0;        // 2..7: samples unpacked to bytes
  int fSubH = 1, fSubV = 1;   // YCbCr sampling unit
  std::unique_ptr<TTIFFYCbCr> fYCbCr;

public:
  // Read by the extraction routines.
  int fBits = 8;
  bool fBig = false;                // multi-byte samples stored high byte first
  std::uint64_t fSignFlip = 0;      // signed samples: the sign bit, flipped to offset them
  int fShift = 0;                   // samples above 16 bits: the drop to 16
  std::vector<std::uint16_t> fScale;  // samples up to 16 bits: value to word
  double fFloatMin = 0, fFloatScale = 1;

private:
  std::vector<std::uint8_t> fUnpacked, fScratch, fInterleaved;
  std::vector<std::uint16_t> fWords;
  std::uint8_t* fDeepRow = nullptr;  // the row of v.DeepAlpha being put
};

// Result of decoding one row of a strip or tile.
enum TTIFFRowResult : std::uint8_t {
  trOK = 0,       // the row is filled (a short tail reads as zero)
  trMissing = 1,  // no data at all for the row: the bitmap keeps its cleared row
  trFailed = 2    // corrupt data the codec cannot get past: the page is refused
};

// Decoder of one strip or tile of one plane, row by row. Its data: size bytes at
// offset (relative to the page origin), already clipped to the stream.
class TTIFFStripDecoder {
public:
  virtual ~TTIFFStripDecoder() = default;
  virtual void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) = 0;
  virtual TTIFFRowResult NextRow(std::uint8_t* row) = 0;
  // After the rows of the block: trFailed when the rest of the data proves it damaged
  // (a checksum), trMissing when the data ends before its own end mark.
  virtual TTIFFRowResult Finish() { return trOK; }
  // What was wrong after a trFailed, with its numbers; may be empty.
  virtual std::string Problem() const { return {}; }
  virtual void End() {}
};

// A codec that decodes a whole strip at once; rows are then handed out of it.
// maxBytes bounds the output: the rows the strip or tile must hold.
class TTIFFWholeStripDecoder : public TTIFFStripDecoder {
public:
  TTIFFWholeStripDecoder(std::int64_t rowBytes, std::int64_t maxBytes) : fRowBytes(rowBytes), fMaxBytes(maxBytes) {}
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override;
  TTIFFRowResult NextRow(std::uint8_t* row) override;

protected:
  // Decodes the strip's data into out (at most fMaxBytes); false when it is damaged.
  virtual bool Decode(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) = 0;
  std::int64_t fRowBytes, fMaxBytes;

private:
  std::vector<std::uint8_t> fOut;
  std::int64_t fPos = 0;
  bool fFailed = false;
};

// Compression 34925 (xz streams through liblzma) and 34887 (LERC through liblerc,
// raw or inside Deflate or ZSTD); null when the page's samples do not suit LERC.
std::unique_ptr<TTIFFStripDecoder> TIFFMakeLZMADecoder(std::int64_t rowBytes, std::int64_t maxBytes);
std::unique_ptr<TTIFFStripDecoder> TIFFMakeLERCDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                       std::int64_t maxBytes);

// The decoder for the page's Compression, or null when it is not decoded here.
// rowBytes: bytes of one decoded row; width: pixels of a row (CCITT).
std::unique_ptr<TTIFFStripDecoder> TIFFMakeStripDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                        std::int64_t width);
// Codecs that live outside this module (LZW, PackBits, CCITT); null when the
// codec is not available. The one place where they are wired in.
std::unique_ptr<TTIFFStripDecoder> TIFFMakeCodecStripDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                             std::int64_t width);
// JPEG pages (Compression 6 and 7): decodes the page into bitmap; false when JPEG
// decoding is not available or fails (the caller refuses the page).
// alpha: the page's alpha mask (allocated and white) for RGB + alpha pages, or null.
bool TIFFReadJPEGPage(const TTIFFEnv& env, TTIFFVars& v, TIEBitmap& bitmap, TIEBitmap* alpha,
                      TProgressRec& progress);

// Decodes the strips or tiles of the page into the allocated bitmap (store false:
// decodes them only, leaving the bitmap's rows as they are).
void TIFFDecodePage(const TTIFFEnv& env, const TTIFFVars& v, TTIFFRowLayout layout, TIEBitmap& bitmap,
                    TIEBitmap* alpha, int getTile, TProgressRec& progress, bool store = true);

// A page whose directory lacks its size but points at a JPEG interchange stream
// (the EXIF thumbnail of most cameras) takes width and height from the stream's
// frame header. Leaves v as it is when the stream has none.
void TIFFSizeFromInterchangeFormat(const TTIFFEnv& env, TTIFFVars& v);

// Reads the strip's whole data into memory (bounded by the stream).
std::vector<std::uint8_t> TIFFLoadSpan(const TTIFFEnv& env, std::int64_t offset, std::int64_t size);
// Reverses the bit order of every byte.
void TIFFReverseBits(std::uint8_t* data, std::int64_t size);

// EXIF read side: the page directory's EXIF-related tags, the EXIF and the GPS
// sub-directories.
void TIFFReadPageEXIFTags(const TTIFFEnv& page, const TTIFFVars& v, TIOParamsVals& p);
void TIFFReadEXIFDirectory(const TTIFFEnv& exif, TIOParamsVals& p);
void TIFFReadGPSDirectory(const TTIFFEnv& gps, TIOParamsVals& p);

}  // namespace quire
