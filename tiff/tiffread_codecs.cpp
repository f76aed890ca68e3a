// The TIFF reader's link to the strip codecs that live outside this module.
// TIFFMakeCodecStripDecoder is the one place where LZW, PackBits and CCITT are
// wired in; TIFFReadJPEGPage the one place for JPEG strips and tiles. A codec that
// is not wired in yields null / false, and the reader refuses the page.
#include <climits>
#include <algorithm>
#include <cstring>

#include "codecs/jpeg/jpeg_tiff.h"
#include "raster/convert.h"

#include "codecs/strip/ccitt_decode.h"
#include "codecs/strip/packbits.h"
#include "tiff/tiffread_internal.h"

namespace quire {

namespace {

// Compression 5 through the record's LZW decompressor (or the process default).
class TLZWDecoder : public TTIFFStripDecoder {
public:
  TLZWDecoder(TTIFFLZWDecompFunc fn, std::int64_t rowBytes, int fillOrder)
      : fFn(fn), fRowBytes(rowBytes), fFillOrder(fillOrder) {}
  ~TLZWDecoder() override { End(); }
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    End();
    fData = TIFFLoadSpan(env, offset, size);
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    if (fData.empty()) return trMissing;
    const std::uint8_t* p = fFn(fData.data(), static_cast<std::int64_t>(fData.size()),
                                static_cast<std::int32_t>(fRowBytes), &fId, fFillOrder);
    if (p == nullptr) return trFailed;
    std::memcpy(row, p, static_cast<std::size_t>(fRowBytes));
    return trOK;
  }
  void End() override {
    if (fId != nullptr) fFn(nullptr, 0, 0, &fId, fFillOrder);
    fId = nullptr;
  }

private:
  TTIFFLZWDecompFunc fFn;
  std::int64_t fRowBytes;
  int fFillOrder;
  std::vector<std::uint8_t> fData;
  void* fId = nullptr;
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
    PackBitsDecodeRow(row, fRowBytes, fInput, fConsumed, size, fFillOrder);
    return trOK;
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
      : fCompression(v.Compression), fTwoD((v.T4Options & 1) != 0), fTagged((v.T4Options & 4) != 0),
        fWidth(static_cast<std::int32_t>(width)), fFillOrder(v.FillOrder) {}
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    fData = TIFFLoadSpan(env, offset, size);
    fState = TCCITTDecodeState{};
    fState.StartStrip(fWidth);
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    if (fData.empty()) return trMissing;
    const auto n = static_cast<std::int64_t>(fData.size());
    switch (fCompression) {
      case 2: CCITTDecodeMHRow(fState, row, fData.data(), n, fWidth, fFillOrder); break;
      case 3:
        if (fTwoD) {
          CCITTDecodeG3Row2D(fState, row, fData.data(), n, fWidth, fFillOrder);
        } else {
          CCITTDecodeG3Row(fState, row, fData.data(), n, fWidth, fFillOrder);
        }
        break;
      default: CCITTDecodeG4Row(fState, row, fData.data(), n, fWidth, fFillOrder, fTagged); break;
    }
    return trOK;
  }

private:
  int fCompression;
  bool fTwoD, fTagged;
  std::int32_t fWidth;
  int fFillOrder;
  std::vector<std::uint8_t> fData;
  TCCITTDecodeState fState;
};

}  // namespace

std::unique_ptr<TTIFFStripDecoder> TIFFMakeCodecStripDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                             std::int64_t width) {
  switch (v.Compression) {
    case 5:
      if (v.LZWDecompFunc == nullptr) return nullptr;
      return std::make_unique<TLZWDecoder>(v.LZWDecompFunc, rowBytes, v.FillOrder);
    case 32773:
      return std::make_unique<TPackBitsDecoder>(rowBytes, v.FillOrder);
    case 2:
    case 3:
    case 4:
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
void PlaceBlock(const TIEBitmap& block, TIEBitmap& page, int x0, int y0, int rows) {
  const int w = std::min(block.Width(), page.Width() - x0);
  const int h = std::min({block.Height(), page.Height() - y0, rows});
  if (w <= 0 || h <= 0) return;
  for (int y = 0; y < h; ++y)
    std::memcpy(page.GetScanLine(y0 + y) + 3 * std::int64_t(x0), block.GetScanLine(y), std::size_t(w) * 3);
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
  o.RGBData = v.PhotometricInterpretation == 2;
  return o;
}

// Compression 7: every strip or tile is a JPEG stream (abbreviated when the page
// has JPEGTables).
bool ReadNewJPEG(const TTIFFEnv& env, const TTIFFVars& v, TIEBitmap& page, TProgressRec& progress) {
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  const auto& offsets = tiled && !v.TileOffsets.empty() ? v.TileOffsets : v.StripOffsets;
  const auto& counts = tiled && !v.TileOffsets.empty() ? v.TileByteCounts : v.StripByteCounts;
  if (offsets.empty()) return false;
  const std::int64_t bw = tiled ? v.TileWidth : v.ImageWidth;
  const std::int64_t bh = tiled ? v.TileLength : v.RowsPerStrip;
  const std::int64_t across = (v.ImageWidth + bw - 1) / bw, down = (v.ImageHeight + bh - 1) / bh;
  const int getTile = v.RefParams != nullptr && tiled ? v.RefParams->TIFF_GetTile : -1;
  std::int64_t first = 0, last = across * down - 1;
  if (getTile >= 0) first = last = getTile;
  last = std::min<std::int64_t>(last, static_cast<std::int64_t>(offsets.size()) - 1);
  const TJPEGStripOptions options = StripOptions(v);
  int lastPercent = -1;
  for (std::int64_t i = first; i <= last && !progress.IsAborting(); ++i) {
    const std::int64_t count = i < static_cast<std::int64_t>(counts.size()) ? counts[i] : 0;
    const std::vector<std::uint8_t> data = LoadClipped(env, offsets[i], count);
    TIEBitmap block;
    const TJPEGStripResult r =
        DecodeJPEGStrip(data.data(), static_cast<std::int64_t>(data.size()), options, block);
    if (!r.Ok) return false;
    const int x0 = getTile >= 0 ? 0 : static_cast<int>((i % across) * bw);
    const int y0 = getTile >= 0 ? 0 : static_cast<int>((i / across) * bh);
    PlaceBlock(block, page, x0, y0, static_cast<int>(bh));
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

// Compression 6 (and pages with JPEGInterchangeFormat): the interchange stream
// carries the tables; strips follow it.
bool ReadOldJPEG(const TTIFFEnv& env, const TTIFFVars& v, TIEBitmap& page, TProgressRec& progress) {
  TJPEGStripOptions options;
  const std::vector<std::uint8_t> head =
      v.JPEGInterchangeFormat > 0 && v.JPEGInterchangeFormatLength > 0
          ? TIFFLoadSpan(env, v.JPEGInterchangeFormat, v.JPEGInterchangeFormatLength)
          : std::vector<std::uint8_t>{};
  if (v.StripByteCounts.empty() || v.StripOffsets.empty()) {
    const std::int64_t start = v.JPEGInterchangeFormat > 0
                                   ? v.JPEGInterchangeFormat
                                   : (v.StripOffsets.empty() ? 0 : std::int64_t(v.StripOffsets[0]));
    const std::vector<std::uint8_t> data = LoadClipped(env, start, v.JPEGInterchangeFormatLength);
    TIEBitmap block;
    const TJPEGStripResult r = DecodeJPEGStrip(data.data(), static_cast<std::int64_t>(data.size()), options, block);
    if (!r.Ok) return false;
    PlaceBlock(block, page, 0, 0, page.Height());
    return true;
  }
  const std::int64_t strips = static_cast<std::int64_t>(v.StripOffsets.size());
  const std::vector<std::uint8_t> strip0 = LoadClipped(env, v.StripOffsets[0], v.StripByteCounts[0]);
  const std::vector<std::uint8_t> segment = FirstSegment(strip0);
  int lastPercent = -1;
  for (std::int64_t i = 0; i < strips && !progress.IsAborting(); ++i) {
    const std::int64_t y0 = i * v.RowsPerStrip;
    if (y0 >= v.ImageHeight) break;
    const std::int64_t count = i < static_cast<std::int64_t>(v.StripByteCounts.size()) ? v.StripByteCounts[i] : 0;
    std::vector<std::uint8_t> data = head;
    if (i > 0) data.insert(data.end(), segment.begin(), segment.end());
    const std::vector<std::uint8_t> strip = i == 0 ? strip0 : LoadClipped(env, v.StripOffsets[i], count);
    data.insert(data.end(), strip.begin(), strip.end());
    TIEBitmap block;
    const TJPEGStripResult r = DecodeJPEGStrip(data.data(), static_cast<std::int64_t>(data.size()), options, block);
    // Old encoders often cut the last scan short: more than half a strip is kept.
    if (!r.Ok && !(r.Height > 0 && r.Rows * 2 > r.Height)) return false;
    PlaceBlock(block, page, 0, static_cast<int>(y0), static_cast<int>(v.RowsPerStrip));
    ReportBlocks(progress, i + 1, strips, lastPercent);
  }
  return true;
}

}  // namespace

bool TIFFReadJPEGPage(const TTIFFEnv& env, TTIFFVars& v, TIEBitmap& bitmap, TProgressRec& progress) {
  if (v.ImageWidth <= 0 || v.ImageHeight <= 0) return false;
  // The data bounds the page: no JPEG codes far fewer than a bit per 64 pixels.
  const std::int64_t dataBytes = env.StreamSize() - env.StreamBase;
  if (v.ImageWidth * v.ImageHeight > dataBytes * 4096 + (std::int64_t(1) << 20)) return false;
  if (!bitmap.Allocate(static_cast<int>(v.ImageWidth), static_cast<int>(v.ImageHeight), ie24RGB)) return false;
  bitmap.Fill(0.0);
  const bool oldStyle = v.Compression != 7;
  const bool ok = oldStyle ? ReadOldJPEG(env, v, bitmap, progress) : ReadNewJPEG(env, v, bitmap, progress);
  if (ok && v.RefParams != nullptr && v.RefParams->TIFF_EnableAdjustOrientation)
    AdjustOrientation(bitmap, v.Orientation);
  return ok;
}

}  // namespace quire
