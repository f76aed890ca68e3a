// The TIFF reader's link to the strip codecs that live outside this module.
// TIFFMakeCodecStripDecoder is the one place where LZW (standard and old-style),
// PackBits, CCITT, SGILog, ZSTD (libzstd), WebP (libwebp), LZMA and LERC are wired in;
// TIFFReadJPEGPage the one place for JPEG strips and tiles. A codec that is not
// wired in yields null / false, and the reader refuses the page.
#include <climits>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/jpeg/jpeg_tiff.h"
#include "raster/convert.h"

#include <webp/decode.h>
#include <zstd.h>

#include "codecs/strip/ccitt_decode.h"
#include "codecs/strip/lzw.h"
#include "codecs/strip/lzw_compat.h"
#include "codecs/strip/packbits.h"
#include "tiff/tiffread_internal.h"

namespace quire {

namespace {

using TWholeStripDecoder = TTIFFWholeStripDecoder;

// Old-style LZW strips (recognised by their first bytes).
class TLZWCompatDecoder : public TWholeStripDecoder {
public:
  using TWholeStripDecoder::TWholeStripDecoder;

protected:
  bool Decode(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) override {
    return TIFFLZWCompatDecode(data.data(), static_cast<std::int64_t>(data.size()), fMaxBytes, out);
  }
};

// Compression 50000 through libzstd.
class TZSTDDecoder : public TWholeStripDecoder {
public:
  using TWholeStripDecoder::TWholeStripDecoder;

protected:
  bool Decode(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) override {
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> z(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!z || ZSTD_isError(ZSTD_initDStream(z.get()))) return false;
    out.resize(static_cast<std::size_t>(fMaxBytes));
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (o.pos < o.size && in.pos < in.size) {
      const std::size_t r = ZSTD_decompressStream(z.get(), &o, &in);
      if (ZSTD_isError(r)) return false;
      if (r == 0) break;  // the frame is complete
    }
    out.resize(o.pos);
    return true;
  }
};

// Compression 50001 through libwebp: each strip or tile is one WebP picture of
// 8-bit RGB or RGBA.
class TWebPDecoder : public TWholeStripDecoder {
public:
  TWebPDecoder(std::int64_t rowBytes, std::int64_t maxBytes, int samples)
      : TWholeStripDecoder(rowBytes, maxBytes), fSamples(samples) {}

protected:
  bool Decode(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) override {
    int w = 0, h = 0;
    if (!WebPGetInfo(data.data(), data.size(), &w, &h)) return false;
    if (static_cast<std::int64_t>(w) * fSamples != fRowBytes || static_cast<std::int64_t>(h) * fRowBytes > fMaxBytes)
      return false;
    out.resize(static_cast<std::size_t>(h * fRowBytes));
    const int stride = static_cast<int>(fRowBytes);
    const std::uint8_t* r = fSamples == 4 ? WebPDecodeRGBAInto(data.data(), data.size(), out.data(), out.size(), stride)
                                          : WebPDecodeRGBInto(data.data(), data.size(), out.data(), out.size(), stride);
    return r != nullptr;
  }

private:
  int fSamples;
};

// Compression 34676 (SGILog): per row, the bytes of each sample word (high byte
// first) as runs and literal strings. LogL rows come out as 16-bit words, LogLuv
// rows as 32-bit words, little-endian.
class TSGILogDecoder : public TTIFFStripDecoder {
public:
  TSGILogDecoder(std::int64_t width, int wordBytes) : fWidth(width), fWordBytes(wordBytes) {}
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    fData = TIFFLoadSpan(env, offset, size);
    fPos = 0;
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    const auto size = static_cast<std::int64_t>(fData.size());
    if (fPos >= size) return trMissing;
    fWords.assign(static_cast<std::size_t>(fWidth), 0);
    for (int shift = 8 * (fWordBytes - 1); shift >= 0; shift -= 8) {
      std::int64_t i = 0;
      while (i < fWidth && fPos < size) {
        const int c = fData[static_cast<std::size_t>(fPos++)];
        if (c >= 128) {  // a run of c - 126 copies of the next byte
          if (fPos >= size) break;
          const std::uint32_t b = std::uint32_t{fData[static_cast<std::size_t>(fPos++)]} << shift;
          for (int k = c - 126; k > 0 && i < fWidth; --k) fWords[static_cast<std::size_t>(i++)] |= b;
        } else {  // c literal bytes
          for (int k = c; k > 0 && i < fWidth && fPos < size; --k)
            fWords[static_cast<std::size_t>(i++)] |= std::uint32_t{fData[static_cast<std::size_t>(fPos++)]} << shift;
        }
      }
      if (i != fWidth) return trFailed;
    }
    for (std::int64_t x = 0; x < fWidth; ++x)
      for (int k = 0; k < fWordBytes; ++k)
        row[x * fWordBytes + k] = static_cast<std::uint8_t>(fWords[static_cast<std::size_t>(x)] >> (8 * k));
    return trOK;
  }

private:
  std::int64_t fWidth;
  int fWordBytes;
  std::vector<std::uint8_t> fData;
  std::int64_t fPos = 0;
  std::vector<std::uint32_t> fWords;
};

// Compression 34677 (SGILog24): no coding, three bytes a pixel high byte first;
// rows come out as 32-bit words, little-endian.
class TSGILog24Decoder : public TTIFFStripDecoder {
public:
  explicit TSGILog24Decoder(std::int64_t width) : fWidth(width) {}
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    fData = TIFFLoadSpan(env, offset, size);
    fPos = 0;
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    const auto size = static_cast<std::int64_t>(fData.size());
    if (fPos >= size) return trMissing;
    if (size - fPos < 3 * fWidth) return trFailed;
    const std::uint8_t* p = fData.data() + fPos;
    for (std::int64_t x = 0; x < fWidth; ++x, p += 3) {
      row[4 * x] = p[2];
      row[4 * x + 1] = p[1];
      row[4 * x + 2] = p[0];
      row[4 * x + 3] = 0;
    }
    fPos += 3 * fWidth;
    return trOK;
  }

private:
  std::int64_t fWidth;
  std::vector<std::uint8_t> fData;
  std::int64_t fPos = 0;
};

// Compression 5 through the record's LZW decompressor (or the process default);
// old-style strips through the compat decoder.
class TLZWDecoder : public TTIFFStripDecoder {
public:
  TLZWDecoder(TTIFFLZWDecompFunc fn, std::int64_t rowBytes, int fillOrder, std::int64_t maxBytes)
      : fFn(fn), fRowBytes(rowBytes), fFillOrder(fillOrder), fMaxRows(maxBytes / rowBytes), fCompat(rowBytes, maxBytes) {}
  ~TLZWDecoder() override { End(); }
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    End();
    fRows = 0;
    fProblem.clear();
    fData = TIFFLoadSpan(env, offset, size);
    fIsCompat = TIFFLZWIsCompat(fData.data(), static_cast<std::int64_t>(fData.size()));
    if (fIsCompat) fCompat.Begin(env, offset, size);
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    if (fIsCompat) return fCompat.NextRow(row);
    if (fData.empty()) return trMissing;
    const std::uint8_t* p = fFn(fData.data(), static_cast<std::int64_t>(fData.size()),
                                static_cast<std::int32_t>(fRowBytes), &fId, fFillOrder);
    if (p == nullptr) return trFailed;
    // A row the strip's codes run out in is data the file does not hold.
    if (fFn == &TIFFLZWDecompress && TIFFLZWRowWasShort(fId)) return trMissing;
    std::memcpy(row, p, static_cast<std::size_t>(fRowBytes));
    ++fRows;
    return trOK;
  }
  // The codes after the block's rows end within a whole strip (the last strip of a
  // page may be coded whole) or in the row after it; codes running on further, or a corrupt one, show damage
  // that changed the strings but not where the rows end.
  TTIFFRowResult Finish() override {
    if (fIsCompat || fId == nullptr || fFn != &TIFFLZWDecompress) return trOK;
    for (std::int64_t r = fRows; r <= fMaxRows; ++r) {
      if (fFn(fData.data(), static_cast<std::int64_t>(fData.size()), static_cast<std::int32_t>(fRowBytes), &fId,
              fFillOrder) == nullptr)
        return trFailed;
      // Within a whole strip the codes may end anywhere; past it, less than a row may
      // come (some writers code a stray byte after the last row, and libtiff reads them).
      if (TIFFLZWRowWasShort(fId)) return trOK;
    }
    fProblem = "its codes run on past the " + std::to_string(fMaxRows) + " rows a strip holds";
    return trFailed;
  }
  std::string Problem() const override { return fProblem; }
  void End() override {
    if (fId != nullptr) fFn(nullptr, 0, 0, &fId, fFillOrder);
    fId = nullptr;
  }

private:
  TTIFFLZWDecompFunc fFn;
  std::int64_t fRowBytes;
  int fFillOrder;
  std::int64_t fMaxRows;  // rows a whole strip holds
  std::int64_t fRows = 0;  // rows delivered from this strip
  std::string fProblem;
  std::vector<std::uint8_t> fData;
  void* fId = nullptr;
  bool fIsCompat = false;
  TLZWCompatDecoder fCompat;
};

// Compression 32773: the strip is one byte sequence decoded row by row.
class TPackBitsDecoder : public TTIFFStripDecoder {
public:
  TPackBitsDecoder(std::int64_t rowBytes, int fillOrder) : fRowBytes(rowBytes), fFillOrder(fillOrder) {}
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    fData = TIFFLoadSpan(env, offset, size);
    fInput = fData.data();
    fConsumed = 0;
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    const auto size = static_cast<std::int64_t>(fData.size());
    if (fConsumed >= size) return trMissing;
    // A row the strip runs out in is not what the file held.
    return PackBitsDecodeRow(row, fRowBytes, fInput, fConsumed, size, fFillOrder) < fRowBytes ? trMissing : trOK;
  }

private:
  std::int64_t fRowBytes;
  int fFillOrder;
  std::vector<std::uint8_t> fData;
  const std::uint8_t* fInput = nullptr;
  std::int64_t fConsumed = 0;
};

// Compression 2, 3 and 4: one coded line per row; the decoders deliver 1 for white.
class TCCITTDecoder : public TTIFFStripDecoder {
public:
  TCCITTDecoder(const TTIFFVars& v, std::int64_t width)
      : fCompression(v.Compression), fTwoD((v.T4Options & t4TwoDimensional) != 0), fTagged((v.T4Options & t4FillBits) != 0),
        fWidth(static_cast<std::int32_t>(width)), fFillOrder(v.FillOrder),
        fRowsPerStrip(v.TileWidth > 0 && v.TileLength > 0 ? v.TileLength : v.RowsPerStrip) {}
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    fData = TIFFLoadSpan(env, offset, size);
    fState = TCCITTDecodeState{};
    fState.StartStrip(fWidth);
    fRow = 0;
    fProblem.clear();
  }
  // Rows whose codes do not add up to the width are damage, not pixels.
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    if (fData.empty()) return trMissing;
    Decode(row);
    ++fRow;
    if (fState.RowStatus == ccRowWhole) return trOK;
    if (fState.RowStatus == ccRowMissing) return trMissing;
    fProblem = "row " + std::to_string(fRow) + " codes " + std::to_string(fState.RowPixels) + " pixels of " +
               std::to_string(fWidth);
    return trFailed;
  }
  std::string Problem() const override { return fProblem; }
  // Only fill and EOL codes may follow the last row: other bits there mean some row
  // took other codes than the writer's, even if it still filled the width.
  TTIFFRowResult Finish() override {
    if (fData.empty() || fRow < fRowsPerStrip) return trOK;
    const bool tagged = fCompression == tcCCITTFax3 && fTwoD;
    if (CCITTRestIsFill(fState, fData.data(), static_cast<std::int64_t>(fData.size()), fFillOrder, tagged)) return trOK;
    fProblem = "codes follow its last row at bit " + std::to_string(fState.BitPos);
    return trFailed;
  }

private:
  void Decode(std::uint8_t* row) {
    const auto n = static_cast<std::int64_t>(fData.size());
    switch (fCompression) {
      case tcCCITTRLE: CCITTDecodeMHRow(fState, row, fData.data(), n, fWidth, fFillOrder); break;
      case tcCCITTFax3:
        if (fTwoD) {
          CCITTDecodeG3Row2D(fState, row, fData.data(), n, fWidth, fFillOrder);
        } else {
          CCITTDecodeG3Row(fState, row, fData.data(), n, fWidth, fFillOrder);
        }
        break;
      default: CCITTDecodeG4Row(fState, row, fData.data(), n, fWidth, fFillOrder, fTagged); break;
    }
  }

  int fCompression;
  bool fTwoD, fTagged;
  std::int32_t fWidth;
  int fFillOrder;
  std::int64_t fRowsPerStrip;  // rows a whole strip or tile holds
  std::vector<std::uint8_t> fData;
  TCCITTDecodeState fState;
  std::int64_t fRow = 0;
  std::string fProblem;
};

}  // namespace

std::unique_ptr<TTIFFStripDecoder> TIFFMakeCodecStripDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                             std::int64_t width) {
  // The decoded bytes a strip or tile holds at most.
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  const std::int64_t unit = TIFFRowsPerCodedRow(v);
  const std::int64_t rows = ((tiled ? v.TileLength : v.RowsPerStrip) + unit - 1) / unit;
  const std::int64_t maxBytes = std::max<std::int64_t>(rows, 1) * rowBytes;
  switch (v.Compression) {
    case tcLZW:
      if (v.LZWDecompFunc == nullptr) return nullptr;
      return std::make_unique<TLZWDecoder>(v.LZWDecompFunc, rowBytes, v.FillOrder, maxBytes);
    case tcZSTD:
      return std::make_unique<TZSTDDecoder>(rowBytes, maxBytes);
    case tcLZMA:
      return TIFFMakeLZMADecoder(rowBytes, maxBytes);
    case tcLERC:
      return TIFFMakeLERCDecoder(v, rowBytes, maxBytes);
    case tcSGILog:
      // Rows of 16-bit LogL or 32-bit LogLuv words (both fit the row of 16-bit samples).
      if (v.PhotometricInterpretation == tpLogL && v.SamplesPerPixel == 1) return std::make_unique<TSGILogDecoder>(width, 2);
      if (v.PhotometricInterpretation == tpLogLuv && v.SamplesPerPixel == 3) return std::make_unique<TSGILogDecoder>(width, 4);
      return nullptr;
    case tcSGILog24:
      if (v.PhotometricInterpretation == tpLogLuv && v.SamplesPerPixel == 3) return std::make_unique<TSGILog24Decoder>(width);
      return nullptr;
    case tcWebP:
      if (v.BitsPerSample != 8 || (v.SamplesPerPixel != 3 && v.SamplesPerPixel != 4) || v.PlanarConfiguration == 2)
        return nullptr;
      return std::make_unique<TWebPDecoder>(rowBytes, maxBytes, v.SamplesPerPixel);
    case tcPackBits:
      return std::make_unique<TPackBitsDecoder>(rowBytes, v.FillOrder);
    case tcCCITTRLE:
    case tcCCITTFax3:
    case tcCCITTFax4:
      // Coded lines are one bit per pixel of one sample.
      if (v.BitsPerSample != 1 || v.SamplesPerPixel != 1 || width > INT32_MAX) return nullptr;
      return std::make_unique<TCCITTDecoder>(v, width);
    default:
      return nullptr;
  }
}

namespace {

// Bytes of one strip or tile: size 0 (or a size running past the end) means up to
// the end of the stream.
std::vector<std::uint8_t> LoadClipped(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) {
  const std::int64_t end = env.StreamSize() - env.StreamBase;
  if (offset <= 0 || offset >= end) return {};
  if (size <= 0 || size > end - offset) size = end - offset;
  return TIFFLoadSpan(env, offset, size);
}

// Copies the decoded block into the page at (x0, y0), clipped to both.
void PlaceBlock(const TIEBitmap& block, TIEBitmap& page, int x0, int y0, int rows, int bytes = 3) {
  const int w = std::min(block.Width(), page.Width() - x0);
  const int h = std::min({block.Height(), page.Height() - y0, rows});
  if (w <= 0 || h <= 0) return;
  for (int y = 0; y < h; ++y)
    std::memcpy(page.GetScanLine(y0 + y) + bytes * std::int64_t(x0), block.GetScanLine(y), std::size_t(w) * bytes);
}

void ReportBlocks(TProgressRec& progress, std::int64_t done, std::int64_t total, int& last) {
  const int percent = static_cast<int>(done * 100 / std::max<std::int64_t>(total, 1));
  if (percent != last) {
    last = percent;
    progress.Report(percent);
  }
}

TJPEGStripOptions StripOptions(const TTIFFVars& v) {
  TJPEGStripOptions o;
  if (!v.JPEGTables.empty()) {
    o.Tables = v.JPEGTables.data();
    o.TablesSize = static_cast<std::int64_t>(v.JPEGTables.size());
  }
  o.RGBData = v.PhotometricInterpretation == tpRGB;
  return o;
}

// Refuses the page for a JPEG strip or tile that could not be decoded; name says
// which ("strip 3").
bool RefuseBlock(const TTIFFEnv& env, const std::string& name, std::int64_t offset, const TJPEGStripResult& r,
                 TProgressRec& progress) {
  if (offset >= env.StreamSize() - env.StreamBase) progress.Fail(ieeDamaged, name + " lies past the end of the file");
  progress.Fail(ieeCodec, name + ": " + (r.Message.empty() ? "the JPEG data cannot be decoded" : r.Message));
  return false;
}

std::string BlockName(bool tiled, std::int64_t i) { return (tiled ? "tile " : "strip ") + std::to_string(i); }

// Gray samples of a white-is-zero page, as libtiff's RGBA interface shows them.
void Invert(TIEBitmap& block, int bytes) {
  for (int y = 0; y < block.Height(); ++y) {
    std::uint8_t* row = block.GetScanLine(y);
    for (std::int64_t x = 0; x < std::int64_t(block.Width()) * bytes; ++x) row[x] = static_cast<std::uint8_t>(255 - row[x]);
  }
}

// Associated alpha: the colours of an RGB page were stored multiplied by it.
void DivideByAlpha(TIEBitmap& page, const TIEBitmap& alpha) {
  for (int y = 0; y < page.Height(); ++y) {
    std::uint8_t* row = page.GetScanLine(y);
    const std::uint8_t* a = alpha.GetScanLine(y);
    for (int x = 0; x < page.Width(); ++x) {
      const unsigned al = a[x];
      if (al == 0 || al == 255) continue;
      for (int k = 0; k < 3; ++k) {
        std::uint8_t& c = row[3 * std::int64_t(x) + k];
        c = static_cast<std::uint8_t>(std::min(255u, (c * 255u + al / 2) / al));
      }
    }
  }
}

// Compression 7: every strip or tile is a JPEG stream (abbreviated when the page
// has JPEGTables). A gray page (ie8g) takes gray rows; any other takes B, G, R.
bool ReadNewJPEG(const TTIFFEnv& env, const TTIFFVars& v, TIEBitmap& page, TIEBitmap* alpha, TProgressRec& progress) {
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  const auto& offsets = tiled && !v.TileOffsets.empty() ? v.TileOffsets : v.StripOffsets;
  const auto& counts = tiled && !v.TileOffsets.empty() ? v.TileByteCounts : v.StripByteCounts;
  if (offsets.empty()) {
    progress.Fail(ieeDamaged, tiled ? "the page has no tile offsets" : "the page has no strip offsets");
    return false;
  }
  const std::int64_t bw = tiled ? v.TileWidth : v.ImageWidth;
  const std::int64_t bh = tiled ? v.TileLength : v.RowsPerStrip;
  const std::int64_t across = (v.ImageWidth + bw - 1) / bw, down = (v.ImageHeight + bh - 1) / bh;
  const int getTile = v.RefParams != nullptr && tiled ? v.RefParams->TIFF_GetTile : -1;
  std::int64_t first = 0, last = across * down - 1;
  if (getTile >= 0) first = last = getTile;
  last = std::min<std::int64_t>(last, static_cast<std::int64_t>(offsets.size()) - 1);
  TJPEGStripOptions options = StripOptions(v);
  options.Gray = page.PixelFormat() == ie8g;
  const bool whiteIsZero = v.SamplesPerPixel == 1 && v.PhotometricInterpretation == tpWhiteIsZero;
  const int bytes = options.Gray ? 1 : 3;
  TIEBitmap blockAlpha;
  if (alpha != nullptr) options.Alpha = &blockAlpha;
  int lastPercent = -1;
  for (std::int64_t i = first; i <= last && !progress.IsAborting(); ++i) {
    const std::int64_t count = i < static_cast<std::int64_t>(counts.size()) ? counts[i] : 0;
    const std::vector<std::uint8_t> data = LoadClipped(env, offsets[i], count);
    TIEBitmap block;
    const TJPEGStripResult r =
        DecodeJPEGStrip(data.data(), static_cast<std::int64_t>(data.size()), options, block);
    if (!r.Ok) return RefuseBlock(env, BlockName(tiled, i), static_cast<std::int64_t>(offsets[static_cast<std::size_t>(i)]), r, progress);
    // A stream whose components contradict the page's tags still lands in its format.
    if (block.PixelFormat() != page.PixelFormat()) block.SetPixelFormat(page.PixelFormat());
    if (whiteIsZero) Invert(block, bytes);
    const int x0 = getTile >= 0 ? 0 : static_cast<int>((i % across) * bw);
    const int y0 = getTile >= 0 ? 0 : static_cast<int>((i / across) * bh);
    PlaceBlock(block, page, x0, y0, static_cast<int>(bh), bytes);
    if (alpha != nullptr && blockAlpha.Width() > 0) PlaceBlock(blockAlpha, *alpha, x0, y0, static_cast<int>(bh), 1);
    ReportBlocks(progress, i - first + 1, last - first + 1, lastPercent);
  }
  if (alpha != nullptr && page.PixelFormat() == ie24RGB && v.ExtraSamplesCount >= 1 && v.ExtraSamplesVal[0] == 1)
    DivideByAlpha(page, *alpha);
  return true;
}

// Decodes the one-component stream of every plane of block i into planes; false
// refuses the page.
bool DecodePlaneBlocks(const TTIFFEnv& env, const TTIFFVars& v, const TJPEGStripOptions& options, std::int64_t i,
                       std::int64_t perPlane, std::vector<TIEBitmap>& planes, TProgressRec& progress) {
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  const auto& offsets = tiled && !v.TileOffsets.empty() ? v.TileOffsets : v.StripOffsets;
  const auto& counts = tiled && !v.TileOffsets.empty() ? v.TileByteCounts : v.StripByteCounts;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const auto idx = static_cast<std::size_t>(static_cast<std::int64_t>(p) * perPlane + i);
    const std::int64_t count = idx < counts.size() ? static_cast<std::int64_t>(counts[idx]) : 0;
    const std::vector<std::uint8_t> data = LoadClipped(env, static_cast<std::int64_t>(offsets[idx]), count);
    const TJPEGStripResult r = DecodeJPEGStrip(data.data(), static_cast<std::int64_t>(data.size()), options, planes[p]);
    const std::string name = BlockName(tiled, static_cast<std::int64_t>(idx));
    if (!r.Ok) return RefuseBlock(env, name, static_cast<std::int64_t>(offsets[idx]), r, progress);
    if (planes[p].PixelFormat() != ie8g) {
      progress.Fail(ieeDamaged, name + " holds a colour JPEG stream where its plane needs one component");
      return false;
    }
  }
  return true;
}

// Compression 7 with one plane per sample: each strip or tile of a plane is a
// one-component JPEG stream; the planes meet in the row converter.
bool ReadPlanarJPEG(const TTIFFEnv& env, const TTIFFVars& v, TIEBitmap& page, TIEBitmap* alpha, TProgressRec& progress) {
  const TTIFFRowLayout layout = TIFFRowLayoutOf(v);
  if (layout != rlRGB8 && layout != rlCMYK8 && layout != rlGrayAlpha) {
    progress.Fail(ieeUnsupported, "JPEG pages with one plane per sample are read for 8-bit RGB, CMYK and gray only");
    return false;
  }
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  const std::int64_t entries =
      static_cast<std::int64_t>(tiled && !v.TileOffsets.empty() ? v.TileOffsets.size() : v.StripOffsets.size());
  const std::int64_t bw = tiled ? v.TileWidth : v.ImageWidth, bh = tiled ? v.TileLength : v.RowsPerStrip;
  const std::int64_t across = (v.ImageWidth + bw - 1) / bw, down = (v.ImageHeight + bh - 1) / bh;
  const int getTile = v.RefParams != nullptr && tiled ? v.RefParams->TIFF_GetTile : -1;
  const std::int64_t perPlane = getTile >= 0 ? entries / v.SamplesPerPixel : across * down;
  if (entries < perPlane * v.SamplesPerPixel || (getTile >= 0 && getTile >= perPlane)) {
    progress.Fail(ieeDamaged, "the page has " + std::to_string(entries) + (tiled ? " tile" : " strip") +
                                  " offsets, its planes need " + std::to_string(perPlane * v.SamplesPerPixel));
    return false;
  }
  TJPEGStripOptions options = StripOptions(v);
  options.RGBData = false;
  options.Gray = true;
  TTIFFRowConverter conv(v, layout, page, alpha, v.RefParams);
  std::vector<TIEBitmap> planes(static_cast<std::size_t>(v.SamplesPerPixel));
  std::vector<std::uint8_t*> rows(planes.size());
  const std::int64_t first = getTile >= 0 ? getTile : 0, last = getTile >= 0 ? getTile : across * down - 1;
  int lastPercent = -1;
  for (std::int64_t i = first; i <= last && !progress.IsAborting(); ++i) {
    if (!DecodePlaneBlocks(env, v, options, i, perPlane, planes, progress)) return false;
    const std::int64_t x0 = getTile >= 0 ? 0 : (i % across) * bw, y0 = getTile >= 0 ? 0 : (i / across) * bh;
    std::int64_t n = std::min<std::int64_t>(bw, page.Width() - x0), h = std::min<std::int64_t>(bh, page.Height() - y0);
    for (const TIEBitmap& b : planes) n = std::min<std::int64_t>(n, b.Width()), h = std::min<std::int64_t>(h, b.Height());
    for (std::int64_t r = 0; r < h; ++r) {
      for (std::size_t p = 0; p < planes.size(); ++p) rows[p] = planes[p].GetScanLine(static_cast<int>(r));
      conv.Put(rows.data(), planes[0].Width(), static_cast<int>(y0 + r), 1, static_cast<int>(x0), static_cast<int>(n));
    }
    ReportBlocks(progress, i - first + 1, last - first + 1, lastPercent);
  }
  return true;
}

// The first marker segment of strip 0 (its SOS in old-style files), repeated in
// front of every later strip.
std::vector<std::uint8_t> FirstSegment(const std::vector<std::uint8_t>& strip0) {
  if (strip0.size() < 4) return {};
  const std::size_t len = (std::size_t(strip0[2]) << 8) | strip0[3];
  if (len < 2 || len + 2 > strip0.size()) return {};
  return {strip0.begin(), strip0.begin() + static_cast<std::ptrdiff_t>(len + 2)};
}

// Appends a marker segment: FF, marker, 16-bit length, body.
void PutSegment(std::vector<std::uint8_t>& out, std::uint8_t marker, const std::vector<std::uint8_t>& body) {
  const std::size_t len = body.size() + 2;
  out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)});
  out.insert(out.end(), body.begin(), body.end());
}

// Huffman table at offset: 16 code counts, then as many values. Empty when damaged.
std::vector<std::uint8_t> ReadHuffman(const TTIFFEnv& env, std::int64_t offset) {
  std::vector<std::uint8_t> t = TIFFLoadSpan(env, offset, 16);
  if (t.size() != 16) return {};
  int n = 0;
  for (std::uint8_t c : t) n += c;
  if (n > 256) return {};
  const std::vector<std::uint8_t> values = TIFFLoadSpan(env, offset + 16, n);
  if (static_cast<int>(values.size()) != n) return {};
  t.insert(t.end(), values.begin(), values.end());
  return t;
}

// Old-style pages without an interchange stream keep their tables in
// JPEGQTables, JPEGDCTables and JPEGACTables; the stream's header is rebuilt from
// them (baseline, one table set per component). Empty when a table is missing.
std::vector<std::uint8_t> RebuildHeader(const TTIFFEnv& env, const TTIFFVars& v, std::int64_t w, std::int64_t h) {
  const int nc = std::clamp(v.SamplesPerPixel, 1, 4);
  std::vector<std::uint8_t> out{0xFF, kJPEGMarkerSOI};
  for (int i = 0; i < nc; ++i) {
    const auto k = static_cast<std::size_t>(i);
    std::vector<std::uint8_t> q = TIFFLoadSpan(env, v.JPEGQTables[k], 64);
    std::vector<std::uint8_t> dc = ReadHuffman(env, v.JPEGDCTables[k]), ac = ReadHuffman(env, v.JPEGACTables[k]);
    if (v.JPEGQTables[k] <= 0 || q.size() != 64 || dc.empty() || ac.empty()) return {};
    q.insert(q.begin(), static_cast<std::uint8_t>(i));
    PutSegment(out, kJPEGMarkerDQT, q);
    dc.insert(dc.begin(), static_cast<std::uint8_t>(i));
    PutSegment(out, kJPEGMarkerDHT, dc);
    ac.insert(ac.begin(), static_cast<std::uint8_t>(0x10 | i));
    PutSegment(out, kJPEGMarkerDHT, ac);
  }
  const bool ycc = v.PhotometricInterpretation == tpYCbCr && nc == 3;
  if (w <= 0 || h <= 0 || w > 0xFFFF || h > 0xFFFF) return {};
  std::vector<std::uint8_t> sof{8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h & 0xFF),
                                static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF),
                                static_cast<std::uint8_t>(nc)};
  std::vector<std::uint8_t> sos{static_cast<std::uint8_t>(nc)};
  for (int i = 0; i < nc; ++i) {
    const int sampling = ycc && i == 0 ? (v.YCbCrSubSampling[0] << 4) | v.YCbCrSubSampling[1] : 0x11;
    sof.insert(sof.end(), {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(sampling), static_cast<std::uint8_t>(i)});
    sos.insert(sos.end(), {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>((i << 4) | i)});
  }
  sos.insert(sos.end(), {0, 63, 0});
  PutSegment(out, kJPEGMarkerSOF0, sof);
  if (v.JPEGRestartInterval > 0)
    PutSegment(out, kJPEGMarkerDRI, {static_cast<std::uint8_t>(v.JPEGRestartInterval >> 8),
                           static_cast<std::uint8_t>(v.JPEGRestartInterval & 0xFF)});
  PutSegment(out, kJPEGMarkerSOS, sos);
  return out;
}

// Decodes one old-style stream into the page at row y0 (YCbCr through the page's
// own coefficients, as the format's readers do). allowShort: a stream cut short
// keeps its rows when more than half of them decoded. A refusal names the block
// and where its data starts.
struct TOldBlock {
  std::string name;
  std::int64_t offset = 0;
};

bool DecodeOldStream(const TTIFFEnv& env, const std::vector<std::uint8_t>& data, const TTIFFVars& v, TIEBitmap& page,
                     int y0, int rows, bool allowShort, const TOldBlock& where, TProgressRec& progress, int x0 = 0) {
  TJPEGStripOptions options;
  options.FancyUpsampling = false;
  options.RawYCbCr = v.PhotometricInterpretation == tpYCbCr;
  TIEBitmap block;
  const TJPEGStripResult r = DecodeJPEGStrip(data.data(), static_cast<std::int64_t>(data.size()), options, block);
  if (!r.Ok && !(allowShort && r.Height > 0 && r.Rows * 2 > r.Height))
    return RefuseBlock(env, where.name, where.offset, r, progress);
  if (options.RawYCbCr) {
    const TTIFFYCbCr ycc(v);
    for (int y = 0; y < block.Height(); ++y) ycc.ToBGR(block.GetScanLine(y), block.GetScanLine(y), block.Width());
  }
  PlaceBlock(block, page, x0, y0, rows);
  return true;
}

// Old-style tiles with rebuilt tables: each tile is a scan of its own.
bool ReadOldJPEGTiles(const TTIFFEnv& env, const TTIFFVars& v, TIEBitmap& page, TProgressRec& progress) {
  const std::vector<std::uint8_t> head = RebuildHeader(env, v, v.TileWidth, v.TileLength);
  if (head.empty()) {
    progress.Fail(ieeDamaged, "the JPEG tables of the page's table tags cannot be read");
    return false;
  }
  const std::int64_t across = (v.ImageWidth + v.TileWidth - 1) / v.TileWidth;
  const std::int64_t tiles = std::min<std::int64_t>(static_cast<std::int64_t>(v.TileOffsets.size()),
                                                    across * ((v.ImageHeight + v.TileLength - 1) / v.TileLength));
  int lastPercent = -1;
  for (std::int64_t i = 0; i < tiles && !progress.IsAborting(); ++i) {
    const auto k = static_cast<std::size_t>(i);
    const std::int64_t count = k < v.TileByteCounts.size() ? static_cast<std::int64_t>(v.TileByteCounts[k]) : 0;
    std::vector<std::uint8_t> data = head;
    const std::vector<std::uint8_t> tile = LoadClipped(env, static_cast<std::int64_t>(v.TileOffsets[k]), count);
    data.insert(data.end(), tile.begin(), tile.end());
    data.insert(data.end(), {0xFF, kJPEGMarkerEOI});
    if (!DecodeOldStream(env, data, v, page, static_cast<int>((i / across) * v.TileLength),
                         static_cast<int>(v.TileLength), true, {BlockName(true, i), static_cast<std::int64_t>(v.TileOffsets[k])}, progress,
                         static_cast<int>((i % across) * v.TileWidth)))
      return false;
    ReportBlocks(progress, i + 1, tiles, lastPercent);
  }
  return true;
}

// Compression 6 (and pages with JPEGInterchangeFormat): the interchange stream
// (or a header rebuilt from the table tags) carries the tables; strips follow it.
bool ReadOldJPEG(const TTIFFEnv& env, const TTIFFVars& v, TIEBitmap& page, TProgressRec& progress) {
  const std::vector<std::uint8_t> head =
      v.JPEGInterchangeFormat > 0 && v.JPEGInterchangeFormatLength > 0
          ? TIFFLoadSpan(env, v.JPEGInterchangeFormat, v.JPEGInterchangeFormatLength)
          : std::vector<std::uint8_t>{};
  if (head.empty() && v.JPEGQTables[0] > 0 && v.TileWidth > 0 && v.TileLength > 0 && !v.TileOffsets.empty())
    return ReadOldJPEGTiles(env, v, page, progress);
  if (head.empty() && v.JPEGQTables[0] > 0 && !v.StripOffsets.empty()) {
    // One scan over all strips, in their order.
    std::vector<std::uint8_t> data = RebuildHeader(env, v, v.ImageWidth, v.ImageHeight);
    if (data.empty()) {
      progress.Fail(ieeDamaged, "the JPEG tables of the page's table tags cannot be read");
      return false;
    }
    for (std::size_t i = 0; i < v.StripOffsets.size(); ++i) {
      const std::int64_t count = i < v.StripByteCounts.size() ? static_cast<std::int64_t>(v.StripByteCounts[i]) : 0;
      const std::vector<std::uint8_t> strip = LoadClipped(env, static_cast<std::int64_t>(v.StripOffsets[i]), count);
      data.insert(data.end(), strip.begin(), strip.end());
    }
    data.insert(data.end(), {0xFF, kJPEGMarkerEOI});
    return DecodeOldStream(env, data, v, page, 0, page.Height(), true, {"the page's JPEG scan", static_cast<std::int64_t>(v.StripOffsets[0])},
                           progress);
  }
  if (v.StripByteCounts.empty() || v.StripOffsets.empty()) {
    const std::int64_t start = v.JPEGInterchangeFormat > 0
                                   ? v.JPEGInterchangeFormat
                                   : (v.StripOffsets.empty() ? 0 : std::int64_t(v.StripOffsets[0]));
    return DecodeOldStream(env, LoadClipped(env, start, v.JPEGInterchangeFormatLength), v, page, 0, page.Height(),
                           false, {"the page's JPEG stream", start}, progress);
  }
  const std::int64_t strips = static_cast<std::int64_t>(v.StripOffsets.size());
  const std::vector<std::uint8_t> strip0 = LoadClipped(env, static_cast<std::int64_t>(v.StripOffsets[0]),
                                                       static_cast<std::int64_t>(v.StripByteCounts[0]));
  const std::vector<std::uint8_t> segment = FirstSegment(strip0);
  int lastPercent = -1;
  for (std::int64_t i = 0; i < strips && !progress.IsAborting(); ++i) {
    const std::int64_t y0 = i * v.RowsPerStrip;
    if (y0 >= v.ImageHeight) break;
    const std::int64_t count = i < static_cast<std::int64_t>(v.StripByteCounts.size())
                                   ? static_cast<std::int64_t>(v.StripByteCounts[static_cast<std::size_t>(i)])
                                   : 0;
    std::vector<std::uint8_t> data = head;
    if (i > 0) data.insert(data.end(), segment.begin(), segment.end());
    const std::vector<std::uint8_t> strip =
        i == 0 ? strip0 : LoadClipped(env, static_cast<std::int64_t>(v.StripOffsets[static_cast<std::size_t>(i)]), count);
    data.insert(data.end(), strip.begin(), strip.end());
    // Old encoders often cut the last scan short: more than half a strip is kept.
    if (!DecodeOldStream(env, data, v, page, static_cast<int>(y0), static_cast<int>(v.RowsPerStrip), true,
                         {BlockName(false, i), static_cast<std::int64_t>(v.StripOffsets[static_cast<std::size_t>(i)])}, progress))
      return false;
    ReportBlocks(progress, i + 1, strips, lastPercent);
  }
  return true;
}

}  // namespace

namespace {

// Position of the frame header (SOF0 to SOF15) in the markers of a JPEG stream that
// starts at s[0], or 0 when the markers before the scan hold none.
std::size_t FindFrameHeader(const std::vector<std::uint8_t>& s) {
  if (s.size() < 4 || s[0] != 0xFF || s[1] != kJPEGMarkerSOI) return 0;
  std::size_t at = 2;
  while (at + 4 <= s.size()) {
    if (s[at] != 0xFF) return 0;
    const std::uint8_t m = s[at + 1];
    if (m == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const std::size_t len = (static_cast<std::size_t>(s[at + 2]) << 8) | s[at + 3];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return at;
    if (m == kJPEGMarkerSOS || m == kJPEGMarkerEOI || len < 2) return 0;
    at += 2 + len;
  }
  return 0;
}

// Huffman coding spends at least one bit on every 8 x 8 block of a component, so n
// bytes cover at most 512 n pixels. Arithmetic coding can go much further.
constexpr std::int64_t kHuffmanPixelsPerByte = 512;
constexpr std::int64_t kArithmeticPixelsPerByte = 1 << 16;

// Bytes a block holds in the file: its count, or up to the end when the count is 0
// or runs past it (as LoadClipped reads it).
std::int64_t BlockBytes(const TTIFFEnv& env, std::uint64_t offset, std::uint64_t count) {
  const std::int64_t end = env.StreamSize() - env.StreamBase;
  if (offset == 0 || offset >= static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0))) return 0;
  const std::int64_t left = end - static_cast<std::int64_t>(offset);
  return count == 0 || count > static_cast<std::uint64_t>(left) ? left : static_cast<std::int64_t>(count);
}

std::int64_t PixelsPerByte(const TTIFFEnv& env, std::uint64_t offset, std::int64_t bytes) {
  const std::vector<std::uint8_t> head = TIFFLoadSpan(env, static_cast<std::int64_t>(offset), std::min<std::int64_t>(bytes, 1 << 16));
  const std::size_t sof = FindFrameHeader(head);
  const std::uint8_t m = sof > 0 ? head[sof + 1] : 0;
  return m >= 0xC9 && m <= 0xCF ? kArithmeticPixelsPerByte : kHuffmanPixelsPerByte;
}

// Every strip or tile of a Compression 7 page must hold enough bytes for the pixels
// it covers, checked before the page is allocated. False refuses the page.
bool JPEGBlocksPlausible(const TTIFFEnv& env, const TTIFFVars& v, TProgressRec& progress) {
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  const auto& offsets = tiled && !v.TileOffsets.empty() ? v.TileOffsets : v.StripOffsets;
  const auto& counts = tiled && !v.TileOffsets.empty() ? v.TileByteCounts : v.StripByteCounts;
  const std::int64_t bw = tiled ? v.TileWidth : v.ImageWidth, bh = tiled ? v.TileLength : v.RowsPerStrip;
  const std::int64_t across = (v.ImageWidth + bw - 1) / bw;
  const int getTile = v.RefParams != nullptr && tiled ? v.RefParams->TIFF_GetTile : -1;
  const std::int64_t first = std::max(getTile, 0);
  const std::int64_t last = getTile >= 0 ? getTile : across * ((v.ImageHeight + bh - 1) / bh) - 1;
  if (last >= static_cast<std::int64_t>(offsets.size())) {
    progress.Fail(ieeDamaged, "the page has " + std::to_string(offsets.size()) + (tiled ? " tile" : " strip") +
                                  " offsets for " + std::to_string(last + 1) + (tiled ? " tiles" : " strips"));
    return false;
  }
  const std::int64_t perByte = PixelsPerByte(env, offsets[0], BlockBytes(env, offsets[0], counts.empty() ? 0 : counts[0]));
  for (std::int64_t i = first; i <= last; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const std::int64_t bytes = BlockBytes(env, offsets[k], k < counts.size() ? counts[k] : 0);
    const std::int64_t w = getTile >= 0 ? bw : std::min(bw, v.ImageWidth - (i % across) * bw);
    const std::int64_t h = getTile >= 0 ? bh : std::min(bh, v.ImageHeight - (i / across) * bh);
    if (bytes == 0) {
      progress.Fail(ieeDamaged, BlockName(tiled, i) + (offsets[k] == 0 ? " has no offset" : " lies past the end of the file"));
      return false;
    }
    if (w * h > bytes * perByte) {
      progress.Fail(ieeDamaged, BlockName(tiled, i) + " holds " + std::to_string(bytes) + " bytes, too few for its " +
                                    std::to_string(w) + " x " + std::to_string(h) + " pixels");
      return false;
    }
  }
  return true;
}

}  // namespace

void TIFFSizeFromInterchangeFormat(const TTIFFEnv& env, TTIFFVars& v) {
  // Markers up to the frame header; the tables before it are small.
  constexpr std::int64_t kHeadLimit = 1 << 20;
  const std::int64_t length = std::min(v.JPEGInterchangeFormatLength > 0 ? v.JPEGInterchangeFormatLength : kHeadLimit,
                                       std::max<std::int64_t>(0, env.StreamSize() - env.StreamBase - v.JPEGInterchangeFormat));
  const std::vector<std::uint8_t> s = TIFFLoadSpan(env, v.JPEGInterchangeFormat, std::min(length, kHeadLimit));
  const std::size_t at = FindFrameHeader(s);
  if (at == 0) return;
  const std::size_t len = (static_cast<std::size_t>(s[at + 2]) << 8) | s[at + 3];
  if (len < 7 || at + 9 > s.size()) return;
  const std::int64_t h = (s[at + 5] << 8) | s[at + 6], w = (s[at + 7] << 8) | s[at + 8];
  if (w == 0 || h == 0) return;
  v.ImageWidth = w;
  v.ImageHeight = h;
}

bool TIFFReadJPEGPage(const TTIFFEnv& env, TTIFFVars& v, TIEBitmap& bitmap, TIEBitmap* alpha,
                      TProgressRec& progress) {
  const std::string size = std::to_string(v.ImageWidth) + " x " + std::to_string(v.ImageHeight);
  if (v.ImageWidth <= 0 || v.ImageHeight <= 0) {
    progress.Fail(ieeDamaged, "the page has no width or height");
    return false;
  }
  if (v.BitsPerSample == 12) {
    progress.Fail(ieeUnsupported, "12-bit JPEG strips are not supported: the system libjpeg is 8-bit");
    return false;
  }
  // The data bounds the page before it is allocated.
  const bool oldStyle = v.Compression != tcJPEG;
  const std::int64_t dataBytes = env.StreamSize() - env.StreamBase;
  if (oldStyle && v.ImageWidth * v.ImageHeight > dataBytes * kHuffmanPixelsPerByte) {
    progress.Fail(ieeDamaged, "the page's " + size + " pixels are far more than " + std::to_string(dataBytes) +
                                  " bytes of data can hold");
    return false;
  }
  if (!oldStyle && !JPEGBlocksPlausible(env, v, progress)) return false;
  const bool native = v.RefParams != nullptr && v.RefParams->IsNativePixelFormat;
  const bool planar = !oldStyle && v.PlanarConfiguration == 2 && v.SamplesPerPixel > 1;
  // Gray strips stay gray where the caller takes the native formats.
  const bool gray = !oldStyle && v.SamplesPerPixel == 1 && native &&
                    (v.PhotometricInterpretation == tpBlackIsZero || v.PhotometricInterpretation == tpWhiteIsZero);
  const TIEPixelFormat format = planar ? TIFFPagePixelFormat(v, native) : gray ? ie8g : ie24RGB;
  if (!bitmap.Allocate(static_cast<int>(v.ImageWidth), static_cast<int>(v.ImageHeight), format)) {
    progress.Fail(ieeOutOfMemory, "not enough memory for a page of " + size + " pixels");
    return false;
  }
  bitmap.Fill(0.0);
  const bool ok = oldStyle ? ReadOldJPEG(env, v, bitmap, progress)
                 : planar ? ReadPlanarJPEG(env, v, bitmap, alpha, progress)
                          : ReadNewJPEG(env, v, bitmap, alpha, progress);
  if (ok && v.RefParams != nullptr && v.RefParams->TIFF_EnableAdjustOrientation) {
    AdjustOrientation(bitmap, v.Orientation);
    if (alpha != nullptr) AdjustOrientation(*alpha, v.Orientation);
  }
  return ok;
}

}  // namespace quire
