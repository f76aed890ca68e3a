// Strip and tile decoding of the TIFF reader: the built-in row decoders
// (uncompressed, Deflate) and the loops over strips, tiles and planes.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "tiff/tiffread_internal.h"

namespace quire {

std::vector<std::uint8_t> TIFFLoadSpan(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) {
  std::vector<std::uint8_t> data;
  if (size <= 0 || !env.FitsInStream(offset, size)) return data;
  data.resize(static_cast<std::size_t>(size));
  if (!env.ReadAt(offset, data.data(), size)) data.clear();
  return data;
}

void TIFFReverseBits(std::uint8_t* data, std::int64_t size) {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 0x80 >> b;
      t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r);
    }
    return t;
  }();
  for (std::int64_t i = 0; i < size; ++i) data[i] = table[data[i]];
}

namespace {

// Compression 1: rows are read straight from the stream, one at a time.
class TRawDecoder : public TTIFFStripDecoder {
public:
  TRawDecoder(std::int64_t rowBytes, bool reverse) : fRowBytes(rowBytes), fReverse(reverse) {}
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    fEnv = &env;
    fPos = offset;
    fEnd = offset + size;
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    const std::int64_t take = std::min(fRowBytes, fEnd - fPos);
    if (take <= 0 || !fEnv->ReadAt(fPos, row, take)) return trMissing;
    std::memset(row + take, 0, static_cast<std::size_t>(fRowBytes - take));
    if (fReverse) TIFFReverseBits(row, take);
    fPos += fRowBytes;
    return trOK;
  }

private:
  std::int64_t fRowBytes;
  bool fReverse;
  const TTIFFEnv* fEnv = nullptr;
  std::int64_t fPos = 0, fEnd = 0;
};

// Compression 8 and 32946: the strip is inflated row by row; output beyond the
// rows the strip needs is never produced, output short of them reads as zero.
class TDeflateDecoder : public TTIFFStripDecoder {
public:
  // maxBytes: the bytes the strip's rows hold; rows are inflated in chunks of up to
  // about 256 KiB (zlib's fast path needs room), never past that.
  TDeflateDecoder(std::int64_t rowBytes, bool reverse, std::int64_t maxBytes)
      : fRowBytes(rowBytes), fReverse(reverse), fMaxBytes(maxBytes),
        fChunkBytes(std::min(maxBytes, std::max<std::int64_t>(1, (256 << 10) / rowBytes) * rowBytes)) {}
  ~TDeflateDecoder() override { End(); }
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    End();
    fData = TIFFLoadSpan(env, offset, size);
    if (fReverse) TIFFReverseBits(fData.data(), static_cast<std::int64_t>(fData.size()));
    fZ = z_stream{};
    fCut = false;
    fState = fData.empty() ? sDone : sRunning;
    if (fState == sRunning) {
      if (inflateInit(&fZ) != Z_OK) {
        fState = sFailed;
        return;
      }
      fOpen = true;
      fZ.next_in = fData.data();
      fFed = 0;
      Feed();
    }
    fPos = fHave = 0;
    if (fState == sRunning) WholeStrip();
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    if (fPos >= fHave) Refill();
    if (fPos >= fHave) return fState == sFailed ? trFailed : trMissing;
    const std::int64_t take = std::min(fRowBytes, fHave - fPos);
    std::memcpy(row, fChunk.data() + fPos, static_cast<std::size_t>(take));
    std::memset(row + take, 0, static_cast<std::size_t>(fRowBytes - take));
    fPos += fRowBytes;
    return take < fRowBytes ? trMissing : trOK;  // a row the data ends in is not whole
  }
  // The rows may be filled before the stream ends: its checksum comes last and is
  // checked here, so a flipped bit never passes as other pixels.
  TTIFFRowResult Finish() override {
    if (fState == sRunning) Drain();
    if (fState == sFailed) return trFailed;
    return fCut ? trMissing : trOK;
  }
  void End() override {
    if (fOpen) inflateEnd(&fZ);
    fOpen = false;
  }

private:
  // Inflates what follows the rows into scratch, up to the stream's end.
  void Drain() {
    std::vector<std::uint8_t> scratch(64 << 10);
    for (;;) {
      fZ.next_out = scratch.data();
      fZ.avail_out = static_cast<uInt>(scratch.size());
      if (!Step()) return;
    }
  }

  // One inflate call; false once the stream has ended, failed or run out.
  bool Step() {
    Feed();
    const int ret = inflate(&fZ, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      fState = sDone;
    } else if (ret == Z_BUF_ERROR && fZ.avail_in == 0) {
      fState = sDone;  // the data ends before the stream does
      fCut = true;
    } else if (ret != Z_OK) {
      fState = sFailed;
    }
    return fState == sRunning;
  }

  // Strips of up to 64 MiB go through libdeflate in one call (about twice zlib's
  // speed); a stream it cannot take whole (damaged, cut short, longer than the
  // strip) is left to zlib, row chunk by row chunk.
  void WholeStrip() {
    if (fMaxBytes > (64 << 20)) return;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) return;
    fChunk.resize(static_cast<std::size_t>(fMaxBytes));
    std::size_t got = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress(d, fData.data(), fData.size(), fChunk.data(), fChunk.size(), &got);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS) return;
    fHave = static_cast<std::int64_t>(got);
    fState = sDone;
  }

  // Inflates the next chunk of rows; a stream that ends early leaves fewer bytes.
  void Refill() {
    fPos = fHave = 0;
    if (fState != sRunning) return;
    fChunk.resize(static_cast<std::size_t>(std::max(fChunkBytes, fRowBytes)));
    fZ.next_out = fChunk.data();
    fZ.avail_out = static_cast<uInt>(fChunk.size());
    // A stream that ends early leaves the rest of the rows missing.
    while (fZ.avail_out > 0 && Step()) {
    }
    fHave = static_cast<std::int64_t>(fChunk.size() - fZ.avail_out);
  }

  // zlib counts in 32 bits: hand the strip over in pieces.
  void Feed() {
    if (fZ.avail_in > 0) return;
    const std::uint64_t left = fData.size() - fFed;
    const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, 1u << 30));
    fZ.next_in = fData.data() + fFed;
    fZ.avail_in = piece;
    fFed += piece;
  }

  enum { sRunning, sDone, sFailed };
  std::int64_t fRowBytes;
  bool fReverse;
  std::int64_t fMaxBytes;
  std::int64_t fChunkBytes;
  std::vector<std::uint8_t> fChunk;
  std::int64_t fPos = 0, fHave = 0;
  std::vector<std::uint8_t> fData;
  std::uint64_t fFed = 0;
  z_stream fZ{};
  bool fOpen = false;
  int fState = sDone;
  bool fCut = false;  // the data ended before the stream's end and checksum
};

}  // namespace

std::unique_ptr<TTIFFStripDecoder> TIFFMakeStripDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                        std::int64_t width) {
  const bool reverse = v.FillOrder == 2;
  switch (v.Compression) {
    case tcNone: return std::make_unique<TRawDecoder>(rowBytes, reverse);
    case tcAdobeDeflate:
    case tcDeflate: {
      const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
      const std::int64_t unit = TIFFRowsPerCodedRow(v);
      const std::int64_t rows = ((tiled ? v.TileLength : v.RowsPerStrip) + unit - 1) / unit;
      return std::make_unique<TDeflateDecoder>(rowBytes, reverse, std::max<std::int64_t>(rows, 1) * rowBytes);
    }
    default: return TIFFMakeCodecStripDecoder(v, rowBytes, width);
  }
}

namespace {

// One strip or tile position, all planes.
struct TBlock {
  std::int64_t index;        // index within a plane
  std::int64_t perPlane;     // strips or tiles per plane
  int y0, x0, rows, n;       // where its rows go in the bitmap
  std::int64_t blockPixels;  // pixels per decoded row
};

using TOffsets = std::vector<std::uint64_t>;

class TPageDecoder {
public:
  TPageDecoder(const TTIFFEnv& env, const TTIFFVars& v, TTIFFRowLayout layout, TIEBitmap& bitmap,
               TIEBitmap* alpha, TProgressRec& progress, bool store)
      : fEnv(env), fV(v), fConv(v, layout, bitmap, alpha, v.RefParams), fProgress(progress), fStore(store) {
    fPlanes = v.PlanarConfiguration == 2 ? v.SamplesPerPixel : 1;
    fUnitRows = TIFFRowsPerCodedRow(v);
  }

  // Sets up row buffers and decoders for blocks whose rows hold rowPixels pixels.
  bool Setup(std::int64_t rowPixels) {
    const int samples = fPlanes > 1 ? 1 : fV.SamplesPerPixel;
    fPlaneRowBytes = TIFFRowBytes(fV, rowPixels, samples);
    // 8 bytes of slack: sample extraction reads whole words past the last sample.
    fPlaneRows.assign(static_cast<std::size_t>(fPlanes), std::vector<std::uint8_t>(fPlaneRowBytes + 8));
    for (auto& r : fPlaneRows) fRowPtrs.push_back(r.data());
    for (int p = 0; p < fPlanes; ++p) {
      auto d = TIFFMakeStripDecoder(fV, fPlaneRowBytes, rowPixels);
      if (!d) return false;
      fDecoders.push_back(std::move(d));
    }
    return true;
  }

  // Decodes one block; false when the page must be refused (the reason is set).
  // Data that is missing or ends early leaves blank rows and is noted.
  bool Decode(const TBlock& b, const TOffsets& offsets, const TOffsets& counts, std::int64_t declaredRows) {
    bool anyData = false;
    for (int p = 0; p < fPlanes; ++p) {
      const std::int64_t idx = p * b.perPlane + b.index;
      std::int64_t off = 0, size = 0;
      Span(offsets, counts, idx, (declaredRows + fUnitRows - 1) / fUnitRows, off, size);
      fDecoders[static_cast<std::size_t>(p)]->Begin(fEnv, off, size);
      anyData = anyData || size > 0;
    }
    bool ok = true;
    // A block with no data at all is missing whole, without a call per row.
    int missing = anyData ? 0 : b.rows;
    for (int r = 0; r < b.rows && anyData && ok && !fProgress.IsAborting(); r += fUnitRows) {
      const TTIFFRowResult res = NextRow();
      if (res == trFailed) {
        ok = false;
      } else if (res == trOK) {
        if (fStore) fConv.Put(fRowPtrs.data(), b.blockPixels, b.y0 + r, std::min(fUnitRows, b.rows - r), b.x0, b.n);
      } else {
        missing += std::min(fUnitRows, b.rows - r);
      }
    }
    bool cut = false;
    for (auto& d : fDecoders) {
      const TTIFFRowResult end = ok && !fProgress.IsAborting() ? d->Finish() : trOK;
      ok = ok && end != trFailed;
      cut = cut || end == trMissing;
      d->End();
    }
    const std::string name = BlockName(b.index);
    if (!ok) {
      std::string problem;
      for (auto& d : fDecoders)
        if (problem.empty()) problem = d->Problem();
      fProgress.Fail(ieeDamaged, "the " + CompressionName() + "data of " + name + " is damaged" +
                                     (problem.empty() ? "" : ": " + problem));
    }
    if (missing > 0)
      fProgress.Note(ieeDamaged, name + " ends after " + std::to_string(b.rows - missing) + " of " +
                                     std::to_string(b.rows) + " rows");
    if (cut) fProgress.Note(ieeDamaged, "the " + CompressionName() + "data of " + name + " is cut short");
    return ok;
  }

  void Report(std::int64_t done, std::int64_t total) {
    if (total <= 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent != fLastPercent) {
      fLastPercent = percent;
      fProgress.Report(percent);
    }
  }

private:
  // "strip 5" or "tile 5": the index into the page's offset array.
  std::string BlockName(std::int64_t idx) const {
    return (fV.TileWidth > 0 && fV.TileLength > 0 ? "tile " : "strip ") + std::to_string(idx);
  }
  std::string CompressionName() const {
    switch (fV.Compression) {
      case 2: case 3: case 4: return "CCITT ";
      case 5: return "LZW ";
      case 8: case 32946: return "Deflate ";
      case 32773: return "PackBits ";
      case 50000: return "ZSTD ";
      case tcLZMA: return "LZMA ";
      case tcLERC: return "LERC ";
      case 50001: return "WebP ";
      default: return "";
    }
  }

  // Where a block's data lies; size 0 when it is missing. What is missing or cut
  // off is noted.
  void Span(const TOffsets& offsets, const TOffsets& counts, std::int64_t idx, std::int64_t declaredRows,
            std::int64_t& off, std::int64_t& size) const {
    off = 0;
    size = 0;
    if (idx >= static_cast<std::int64_t>(offsets.size()) || offsets[static_cast<std::size_t>(idx)] == 0)
      return fProgress.Note(ieeDamaged, BlockName(idx) + " has no offset");
    if (offsets[static_cast<std::size_t>(idx)] > static_cast<std::uint64_t>(INT64_MAX / 2))
      return fProgress.Note(ieeDamaged, BlockName(idx) + " lies past the end of the file");
    off = static_cast<std::int64_t>(offsets[static_cast<std::size_t>(idx)]);
    const std::int64_t avail = fEnv.StreamSize() - (fEnv.StreamBase + off);
    if (avail <= 0) return fProgress.Note(ieeDamaged, BlockName(idx) + " lies past the end of the file");
    std::int64_t count = idx < static_cast<std::int64_t>(counts.size())
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(counts[static_cast<std::size_t>(idx)], INT64_MAX / 2))
                             : 0;
    if (fV.Compression == tcNone) {
      const std::int64_t computed = declaredRows * fPlaneRowBytes;
      // A lone uncompressed strip whose count runs past the end holds what the
      // page's size says, as libtiff reads it (writers that got the count wrong).
      const bool lone = fPlanes == 1 && offsets.size() == 1 && !(fV.TileWidth > 0 && fV.TileLength > 0);
      count = lone && count > avail ? computed : std::max(count, computed);
    }
    if (count == 0) count = avail;
    if (count > avail) fProgress.Note(ieeDamaged, BlockName(idx) + " is cut short by the end of the file");
    size = std::min(count, avail);
  }

  TTIFFRowResult NextRow() {
    if (fPlanes == 1) return fDecoders[0]->NextRow(fRowPtrs[0]);
    bool any = false;
    for (int p = 0; p < fPlanes; ++p) {
      auto& buf = fPlaneRows[static_cast<std::size_t>(p)];
      const TTIFFRowResult r = fDecoders[static_cast<std::size_t>(p)]->NextRow(buf.data());
      if (r == trFailed) return trFailed;
      if (r == trMissing) std::fill(buf.begin(), buf.end(), 0);
      any = any || r == trOK;
    }
    return any ? trOK : trMissing;
  }

  const TTIFFEnv& fEnv;
  const TTIFFVars& fV;
  TTIFFRowConverter fConv;
  TProgressRec& fProgress;
  bool fStore = true;
  int fPlanes = 1;
  int fUnitRows = 1;
  std::int64_t fPlaneRowBytes = 0;
  std::vector<std::vector<std::uint8_t>> fPlaneRows;
  std::vector<std::uint8_t*> fRowPtrs;
  std::vector<std::unique_ptr<TTIFFStripDecoder>> fDecoders;
  int fLastPercent = -1;
};

void DecodeStrips(const TTIFFEnv& env, const TTIFFVars& v, TPageDecoder& dec, TProgressRec& progress) {
  const std::int64_t w = v.ImageWidth, h = v.ImageHeight, rps = v.RowsPerStrip;
  if (!dec.Setup(w)) {
    progress.Fail(ieeUnsupported, "unsupported compression: " + std::to_string(v.Compression));
    return;
  }
  const std::int64_t strips = (h + rps - 1) / rps;
  for (std::int64_t s = 0; s < strips && !progress.IsAborting(); ++s) {
    TBlock b{};
    b.index = s;
    b.perPlane = strips;
    b.y0 = static_cast<int>(s * rps);
    b.rows = static_cast<int>(std::min(rps, h - s * rps));
    b.n = static_cast<int>(w);
    b.blockPixels = w;
    if (!dec.Decode(b, v.StripOffsets, v.StripByteCounts, b.rows)) progress.Abort();  // reason set by Decode
    dec.Report(b.y0 + b.rows, h);
  }
  (void)env;
}

void DecodeTiles(const TTIFFEnv& env, const TTIFFVars& v, TPageDecoder& dec, int getTile, TProgressRec& progress) {
  const std::int64_t w = v.ImageWidth, h = v.ImageHeight, tw = v.TileWidth, th = v.TileLength;
  if (!dec.Setup(tw)) {
    progress.Fail(ieeUnsupported, "unsupported compression: " + std::to_string(v.Compression));
    return;
  }
  const bool haveTiles = !v.TileOffsets.empty();
  const auto& offsets = haveTiles ? v.TileOffsets : v.StripOffsets;
  const auto& counts = haveTiles ? v.TileByteCounts : v.StripByteCounts;
  const std::int64_t across = (w + tw - 1) / tw, down = (h + th - 1) / th;
  std::int64_t perPlane = across * down;
  std::int64_t first = 0, last = perPlane - 1;
  if (getTile >= 0) {
    // Only that tile, into a bitmap of the tile's size. Its plane stride comes
    // from the arrays: one entry per tile and plane.
    first = last = getTile;
    const std::int64_t entries = static_cast<std::int64_t>(offsets.size());
    perPlane = v.PlanarConfiguration == 2 ? entries / std::max(1, v.SamplesPerPixel) : entries;
  }
  for (std::int64_t t = first; t <= last && !progress.IsAborting(); ++t) {
    TBlock b{};
    b.index = t;
    b.perPlane = perPlane;
    if (getTile < 0) {
      b.x0 = static_cast<int>((t % across) * tw);
      b.y0 = static_cast<int>((t / across) * th);
    }
    b.rows = static_cast<int>(std::min(th, h - b.y0));
    b.n = static_cast<int>(std::min(tw, w - b.x0));
    b.blockPixels = tw;
    if (!dec.Decode(b, offsets, counts, th)) progress.Abort();  // reason set by Decode
    dec.Report(t - first + 1, last - first + 1);
  }
  (void)env;
}

}  // namespace

void TIFFDecodePage(const TTIFFEnv& env, const TTIFFVars& v, TTIFFRowLayout layout, TIEBitmap& bitmap,
                    TIEBitmap* alpha, int getTile, TProgressRec& progress, bool store) {
  TPageDecoder dec(env, v, layout, bitmap, alpha, progress, store);
  if (v.TileWidth > 0 && v.TileLength > 0) {
    DecodeTiles(env, v, dec, getTile, progress);
  } else {
    DecodeStrips(env, v, dec, progress);
  }
}

}  // namespace quire
