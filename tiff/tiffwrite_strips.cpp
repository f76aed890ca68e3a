// The strip writer: strip geometry, the packed row of every layout, and the strip
// arrays. Rows are built one at a time in a single buffer.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/strip/predictor.h"
#include "raster/convert.h"
#include "raster/quantizer.h"
#include "raster/rowkernels.h"
#include "tiff/tiffstruct.h"
#include "tiff/tiffwrite_strips.h"
#include "tiff/tiffwrite_coders.h"

namespace quire {

namespace {

// Target size of uncompressed bitmap data per strip. StripGeometry divides the page's bytes by it
// when no strip count is asked for.
constexpr std::int64_t kStripTarget = 524288;  // bitmap bytes per strip, about 512 KiB

// How a row of W is turned into file samples; chosen once per page.
enum TRowKind : std::uint8_t {
  rkNone,
  rkBits,          // ie1g as stored
  rkIndex8,        // ie8p indices
  rkGray8,         // ie8g values
  rkPaletteGray,   // ie8p on a gray page: the entry's gray
  rkGray16,        // ie16g words
  rkQuantized,     // ie24RGB through the quantizer
  rkRGB,           // ie24RGB as R, G, B (and alpha)
  rkCMYKFromRGB,   // ie24RGB converted to inverted CMYK
  rkLabFromRGB,    // ie24RGB converted to CIELab
  rkLab,           // ieCIELab as it is
  rkCMYK,          // ieCMYK complemented
  rkRGB48          // ie48RGB words
};

// Pixel formats and photometric pairs with no entry here give rkNone. TIFFRowLayout then gives
// them zero samples, so TRowPacker::Valid is false and the page is refused.
TRowKind ChooseRowKind(const TIEBitmap& W, const TTIFFWriteVars& vars) {
  const TIOTIFFPhotometInterpret ph = vars.Photometric;
  switch (W.PixelFormat()) {
    case ie1g: return rkBits;
    case ie8p: return ph == ioTIFF_RGBPALETTE ? rkIndex8 : rkPaletteGray;
    case ie8g: return rkGray8;
    case ie16g: return rkGray16;
    case ie24RGB:
      if (ph == ioTIFF_CMYK) return rkCMYKFromRGB;
      if (ph == ioTIFF_CIELAB) return rkLabFromRGB;
      if (ph == ioTIFF_RGBPALETTE || ph == ioTIFF_BLACKISZERO) return rkQuantized;
      return rkRGB;
    case ieCMYK: return rkCMYK;
    case ieCIELab: return ph == ioTIFF_CIELAB ? rkLab : rkNone;
    case ie48RGB: return rkRGB48;
    default: return rkNone;
  }
}

// One sample of `bits` bits (1..8 or 16) per pixel from values scaled to 16 bits.
void PackSamples(const std::uint16_t* v, std::int64_t n, int bits, std::uint8_t* out) {
  if (bits == 16) {
    for (std::int64_t i = 0; i < n; ++i) {
      out[2 * i] = static_cast<std::uint8_t>(v[i]);
      out[2 * i + 1] = static_cast<std::uint8_t>(v[i] >> 8);
    }
    return;
  }
  if (bits == 8) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    return;
  }
  // Partial bytes are OR-ed into, so the packed span is cleared first. The last byte's unused low
  // bits stay zero.
  std::memset(out, 0, static_cast<std::size_t>((n * bits + 7) / 8));
  std::int64_t bit = 0;
  const unsigned mask = (1u << bits) - 1;
  for (std::int64_t i = 0; i < n; ++i, bit += bits) {
    const unsigned s = v[i] & mask;
    for (int k = bits - 1; k >= 0; --k) {
      const std::int64_t b = bit + (bits - 1 - k);
      if ((s >> k) & 1u) out[b >> 3] |= static_cast<std::uint8_t>(0x80 >> (b & 7));
    }
  }
}

// A gray level of 8 or 16 bits brought to `bits` bits (the high bits).
inline std::uint16_t ScaleGray8(unsigned g, int bits) {
  // Multiplying by 257 fills both bytes, so 0xFF becomes 0xFFFF. Below 8 bits the top bits are
  // kept: 200 at 4 bits is 200 >> 4 = 12.
  if (bits == 16) return static_cast<std::uint16_t>(g * 257);
  return static_cast<std::uint16_t>(g >> (8 - bits));
}
inline std::uint16_t ScaleGray16(unsigned g, int bits) {
  return static_cast<std::uint16_t>(bits == 16 ? g : g >> (16 - bits));
}

// Builds one file-ready row at a time into its own buffer and returns a pointer to it. Each Build
// overwrites the previous row, so the caller must hand the row to the encoder before building the
// next. Parallel coding therefore gives each worker its own packer.
class TRowPacker {
public:
  TRowPacker(const TIEBitmap& W, const TTIFFWriteVars& vars)
      : fW(W), fVars(vars), fKind(ChooseRowKind(W, vars)), fLayout(TIFFRowLayout(W, vars)) {
    const std::int64_t width = W.Width();
    // CCITT coders read whole 32-bit words of the row.
    fRow.assign(static_cast<std::size_t>(std::max<std::int64_t>(fLayout.RowBytes, (width + 31) / 32 * 4) + 4), 0);
    // Only kinds that go through PackSamples or scaling need the 16-bit staging array. The four
    // slots per pixel leave room for any of those kinds.
    if (fKind != rkBits && fKind != rkRGB && fKind != rkCMYK && fKind != rkRGB48 && fKind != rkLab)
      fValues.resize(static_cast<std::size_t>(width * 4));
  }

  // Rows can be built on several threads at once: pixels in memory and no shared
  // lookup state (the quantizer and the colour conversions keep their own).
  bool ThreadSafe() const {
    const bool memory = fW.Location() == ieMemory &&
                        (!fVars.Alpha || fVars.AlphaPlane->Location() == ieMemory);
    // The quantizer and the colour conversions are excluded even when pixels are in memory. A
    // single instance of them would otherwise be reached from several threads.
    return memory && fKind != rkQuantized && fKind != rkCMYKFromRGB && fKind != rkLabFromRGB;
  }

  bool Valid() const {
    // The rkQuantized kind also needs a quantizer, because BuildQuantized calls it for every
    // pixel.
    return fKind != rkNone && fLayout.Samples > 0 && (fKind != rkQuantized || fVars.Quantizer != nullptr);
  }
  std::int64_t RowBytes() const { return fLayout.RowBytes; }

  const std::uint8_t* Build(int y) {
    const std::uint8_t* src = fW.GetScanLine(y);
    const std::int64_t n = fW.Width();
    std::uint8_t* out = fRow.data();
    // Each case writes exactly fLayout.RowBytes bytes of samples, in the layout TIFFRowLayout
    // reports for the same kind.
    switch (fKind) {
      case rkBits:
        std::memcpy(out, src, static_cast<std::size_t>(fLayout.RowBytes));
        break;
      case rkIndex8:
        for (std::int64_t i = 0; i < n; ++i) fValues[i] = src[i];
        PackSamples(fValues.data(), n, fLayout.Bits, out);
        break;
      case rkGray8:
        if (fLayout.Bits == 8) {
          std::memcpy(out, src, static_cast<std::size_t>(n));
          break;
        }
        for (std::int64_t i = 0; i < n; ++i) fValues[i] = ScaleGray8(src[i], fLayout.Bits);
        PackSamples(fValues.data(), n, fLayout.Bits, out);
        break;
      case rkPaletteGray:
        for (std::int64_t i = 0; i < n; ++i) fValues[i] = ScaleGray8(IEGray(fW.GetPalette(src[i])), fLayout.Bits);
        PackSamples(fValues.data(), n, fLayout.Bits, out);
        break;
      case rkGray16:
        if (fVars.Alpha) {
          BuildWithAlpha16(src, 1, y, n, out);
          break;
        }
        for (std::int64_t i = 0; i < n; ++i) {
          // Source words are read low byte first and then reduced to the high `bits` bits.
          fValues[i] = ScaleGray16(static_cast<unsigned>(src[2 * i] | (src[2 * i + 1] << 8)), fLayout.Bits);
        }
        PackSamples(fValues.data(), n, fLayout.Bits, out);
        break;
      case rkQuantized: BuildQuantized(src, n, out); break;
      case rkRGB: BuildRGB(src, y, n, out); break;
      case rkCMYKFromRGB:
        // The source is read as BGR. The CMYK result is then complemented in place.
        ConvertColorRow(const_cast<std::uint8_t*>(src), cfBGR, out, fVars.Params, n, cfCMYK);
        for (std::int64_t i = 0; i < 4 * n; ++i) out[i] = static_cast<std::uint8_t>(255 - out[i]);
        break;
      case rkLabFromRGB:
        ConvertColorRow(const_cast<std::uint8_t*>(src), cfBGR, out, fVars.Params, n, cfCIELab);
        break;
      case rkLab: std::memcpy(out, src, static_cast<std::size_t>(3 * n)); break;
      case rkCMYK:
        if (fVars.Alpha) {
          BuildCMYKWithAlpha(src, y, n, out);
          break;
        }
        for (std::int64_t i = 0; i < 4 * n; ++i) out[i] = static_cast<std::uint8_t>(255 - src[i]);
        break;
      case rkRGB48:
        if (fVars.Alpha) {
          BuildWithAlpha16(src, 3, y, n, out);
          break;
        }
        for (std::int64_t i = 0; i < 3 * n; ++i) {
          std::uint16_t v;
          std::memcpy(&v, src + 2 * i, 2);
          out[2 * i] = static_cast<std::uint8_t>(v);
          out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        break;
      case rkNone: break;
    }
    // Horizontal differencing runs on the finished row, after any alpha is appended, over
    // fLayout.Samples interleaved samples. Only 8-bit and 16-bit rows are differenced. Rows of
    // other bit depths pass unchanged even when Predictor is 2.
    if (fVars.Predictor == 2 && fLayout.Bits == 8) PredictorEncodeRow8(out, n, fLayout.Samples);
    if (fVars.Predictor == 2 && fLayout.Bits == 16) PredictorEncodeRow16(out, n, fLayout.Samples, false);
    return out;
  }

private:
  void BuildQuantized(const std::uint8_t* src, std::int64_t n, std::uint8_t* out) {
    for (std::int64_t i = 0; i < n; ++i) {
      TRGB c{src[3 * i], src[3 * i + 1], src[3 * i + 2]};
      // The quantizer's index is clamped to 0..255 and widened by 257 for 16-bit samples, so index
      // 3 becomes 771.
      const int idx = std::clamp(fVars.Quantizer->GetRGBIndex(c), 0, 255);
      fValues[i] = static_cast<std::uint16_t>(fLayout.Bits == 16 ? idx * 257 : idx);
    }
    PackSamples(fValues.data(), n, fLayout.Bits, out);
  }

  // colours 16-bit words a pixel (gray or R, G, B), then the alpha word: the deep
  // plane's as it is, an 8-bit plane's widened.
  void BuildWithAlpha16(const std::uint8_t* src, int colours, int y, std::int64_t n, std::uint8_t* out) {
    // Output per pixel is `colours` words as they sit in memory, then one alpha word. An 8-bit
    // alpha of 128 becomes 128 * 257 = 32896; a 16-bit plane's word is read low byte first.
    const std::uint8_t* alpha = fVars.AlphaPlane->GetScanLine(y);
    const bool deep = fVars.AlphaPlane->PixelFormat() == ie16g;
    const std::size_t colourBytes = 2 * static_cast<std::size_t>(colours);
    for (std::int64_t i = 0; i < n; ++i) {
      std::memcpy(out, src, colourBytes);  // host words, as the rows are written
      src += colourBytes;
      out += colourBytes;
      const std::uint16_t a = deep ? static_cast<std::uint16_t>(alpha[2 * i] | (alpha[2 * i + 1] << 8))
                                   : static_cast<std::uint16_t>(alpha[i] * 257);
      out[0] = static_cast<std::uint8_t>(a);
      out[1] = static_cast<std::uint8_t>(a >> 8);
      out += 2;
    }
  }

  // C, M, Y, K and the alpha the page was read with (CMYK pages hold their inks inverted).
  void BuildCMYKWithAlpha(const std::uint8_t* src, int y, std::int64_t n, std::uint8_t* out) {
    // Five bytes per pixel: the four complemented inks, then the alpha byte unchanged.
    const std::uint8_t* alpha = fVars.AlphaPlane->GetScanLine(y);
    for (std::int64_t i = 0; i < n; ++i, src += 4, out += 5) {
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(255 - src[c]);
      out[4] = alpha[i];
    }
  }

  void BuildRGB(const std::uint8_t* src, int y, std::int64_t n, std::uint8_t* out) {
    // Without alpha the row is converted with one call that swaps the first and third bytes of
    // each pixel. With alpha the same swap is done per pixel, and the alpha byte is appended to
    // give four bytes.
    const std::uint8_t* alpha = fVars.Alpha ? fVars.AlphaPlane->GetScanLine(y) : nullptr;
    if (alpha == nullptr) {
      IESwapRB24(src, out, n);
      return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      out[0] = src[2];
      out[1] = src[1];
      out[2] = src[0];
      src += 3;
      if (alpha != nullptr) {
        out[3] = alpha[i];
        out += 4;
      } else {
        out += 3;
      }
    }
  }

  const TIEBitmap& fW;
  const TTIFFWriteVars& fVars;
  TRowKind fKind;
  TTIFFWriteRowLayout fLayout;
  std::vector<std::uint8_t> fRow;
  std::vector<std::uint16_t> fValues;
};

// Strips and rows per strip for the page.
void StripGeometry(const TIEBitmap& W, const TTIFFWriteVars& vars, std::int64_t& strips, std::int64_t& rows) {
  const std::int64_t h = W.Height();
  strips = 1;
  if (vars.Compression != tcDeflate) {
    const std::int32_t asked = vars.Params != nullptr ? vars.Params->TIFF_StripCount : 0;
    strips = asked > 0 ? asked : std::max<std::int64_t>(1, h * W.Rowlen() / kStripTarget);
  }
  strips = std::clamp<std::int64_t>(strips, 1, h);
  rows = h / strips;
}

// RowsPerStrip is stored as a 32-bit LONG, and the two arrays are stored through the builder's
// offset writer.
void AddStripTags(TTIFFDirBuilder& entries, std::int64_t rows, const std::vector<std::uint64_t>& offsets,
                  const std::vector<std::uint64_t>& counts) {
  entries.AddLong(tagRowsPerStrip, static_cast<std::uint32_t>(rows));
  entries.AddOffsets(tagStripOffsets, offsets);
  entries.AddOffsets(tagStripByteCounts, counts);
}

// Whether data ending at position end can be addressed; refuses the page when not.
bool FitsOffset(const TTIFFDirBuilder& entries, std::int64_t end, TProgressRec& progress) {
  // On failure the page is marked failed with a size-limit error, so callers only need to return.
  if (entries.Reachable(end)) return true;
  progress.Fail(ieeSizeLimit, kTIFFPassesLimit);
  return false;
}

// Only these compression codes take the parallel path. Each strip is coded independently by its
// own encoder.
bool RowCoded(std::int32_t compression) {
  return compression == 2 || compression == 3 || compression == 4 || compression == 5 ||
         compression == 32773;
}

// Strips coded on worker threads into memory and handed to the file in order by the
// calling thread. Workers run at most a few strips ahead of the writer, so the
// memory held is a few strips, not the page.
class TParallelStrips {
public:
  TParallelStrips(const TIEBitmap& W, const TTIFFWriteVars& vars, std::int64_t rowsPerStrip, int threads)
      : fW(W), fVars(vars), fRows(rowsPerStrip), fThreads(threads) {
    // Strip count is rounded up, so a short last strip holds the remainder. fStrips holds a
    // strip's bytes from the time a worker finishes it until Run takes them; fReady marks which
    // slots are filled.
    fCount = static_cast<int>((W.Height() + rowsPerStrip - 1) / rowsPerStrip);
    fStrips.resize(static_cast<std::size_t>(fCount));
    fReady.assign(static_cast<std::size_t>(fCount), 0);
  }

  // Hands strip k to take(k, bytes) in order on the calling thread; take returns
  // false to give up. False when a strip could not be coded or was refused.
  bool Run(const std::function<bool(int, std::vector<std::uint8_t>&)>& take) {
    std::vector<std::thread> workers;
    for (int t = 0; t < fThreads; ++t) workers.emplace_back([this] { Work(); });
    // Strips are consumed strictly in index order. Strip k is taken only once its worker has set
    // fReady, so output order never depends on thread timing.
    for (int k = 0; k < fCount; ++k) {
      std::vector<std::uint8_t> data;
      {
        std::unique_lock lock(fMutex);
        fChanged.wait(lock, [&] { return fReady[static_cast<std::size_t>(k)] != 0 || fFailed; });
        if (fFailed) break;
        // The bytes are swapped out so the slot's memory is released once take is done with it.
        data.swap(fStrips[static_cast<std::size_t>(k)]);
      }
      if (!take(k, data)) break;
      std::lock_guard lock(fMutex);
      // Advancing fWritten is what lets waiting workers start further strips.
      fWritten = k + 1;
      fChanged.notify_all();
    }
    {
      std::lock_guard lock(fMutex);
      // Setting fFailed wakes every waiting worker and makes it return. The join below then cannot
      // block on a worker waiting for room.
      if (fWritten < fCount) fFailed = true;  // stops the workers
      fChanged.notify_all();
    }
    for (auto& t : workers) t.join();
    return fWritten == fCount;
  }

private:
  void Work() {
    // Each worker has a private packer because Build reuses one row buffer.
    TRowPacker packer(fW, fVars);
    for (;;) {
      int k;
      {
        std::unique_lock lock(fMutex);
        // A worker starts strip k only while k < fWritten + 2 * fThreads. With 4 threads and 3
        // strips written, strips up to 10 may be under way.
        fChanged.wait(lock, [&] { return fFailed || fNext >= fCount || fNext < fWritten + 2 * fThreads; });
        if (fFailed || fNext >= fCount) return;
        k = fNext++;
      }
      TMemoryStream out;
      bool aborting = false;
      {
        // The abort flag is local to this strip. A failure is turned into fFailed below so that
        // Run and the other workers stop.
        TTIFFStripEncoder encoder(out, fVars, fW.Width(), &aborting);
        const std::int64_t y0 = k * fRows;
        const std::int64_t y1 = std::min<std::int64_t>(y0 + fRows, fW.Height());
        for (std::int64_t y = y0; y < y1 && !aborting; ++y)
          encoder.Row(packer.Build(static_cast<int>(y)), packer.RowBytes());
        if (!aborting) encoder.EndStrip();
      }
      std::lock_guard lock(fMutex);
      if (aborting) fFailed = true;
      fStrips[static_cast<std::size_t>(k)].swap(out.Data());
      // The slot is marked ready even after a failure. Run then wakes and sees fFailed instead of
      // waiting forever.
      fReady[static_cast<std::size_t>(k)] = 1;
      fChanged.notify_all();
    }
  }

  const TIEBitmap& fW;
  const TTIFFWriteVars& fVars;
  std::int64_t fRows;
  int fThreads;
  int fCount = 0;
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::vector<std::vector<std::uint8_t>> fStrips;
  std::vector<char> fReady;
  int fNext = 0;
  int fWritten = 0;
  bool fFailed = false;
};

}  // namespace

int TIFFStripThreads(const TTIFFWriteVars& vars) {
  if (vars.StripThreads > 0) return vars.StripThreads;
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the core count is unknown, and one thread is then used.
  return cores == 0 ? 1 : static_cast<int>(cores);
}

TTIFFWriteRowLayout TIFFRowLayout(const TIEBitmap& W, const TTIFFWriteVars& vars) {
  TTIFFWriteRowLayout l;
  const std::int64_t width = W.Width();
  const int bps = vars.BitsPerSample;
  // Gray and indexed pages accept 1 to 8 or 16 bits per sample. Any other value leaves Samples at
  // 0, which makes the layout invalid.
  const bool validBits = (bps >= 1 && bps <= 8) || bps == 16;
  switch (ChooseRowKind(W, vars)) {
    case rkBits: l = {1, 1, 0}; break;
    case rkGray16:
      // 16-bit gray with alpha is always two 16-bit samples, whatever BitsPerSample asks.
      if (vars.Alpha) l = {2, 16, 0};
      else if (validBits) l = {1, bps, 0};
      break;
    case rkIndex8: case rkGray8: case rkPaletteGray: case rkQuantized:
      if (validBits) l = {1, bps, 0};
      break;
    case rkRGB: l = {vars.Alpha ? 4 : 3, 8, 0}; break;
    case rkCMYKFromRGB: l = {4, 8, 0}; break;
    case rkCMYK: l = {vars.Alpha ? 5 : 4, 8, 0}; break;
    case rkLabFromRGB: case rkLab: l = {3, 8, 0}; break;
    case rkRGB48: l = {vars.Alpha ? 4 : 3, 16, 0}; break;
    case rkNone: break;
  }
  // Rows are padded to whole bytes. Width 5 at 4 bits gives (20 + 7) / 8 = 3 bytes; width 100 with
  // 3 samples of 16 bits gives 600.
  l.RowBytes = (width * l.Samples * l.Bits + 7) / 8;
  return l;
}

namespace {

// Writes coded strips in order and notes where each went.
class TStripSink {
public:
  // Offsets and Counts grow by one entry for each strip Put accepts, in the order the strips are
  // written.
  TStripSink(TStream& stream, const TTIFFDirBuilder& entries, TProgressRec& progress)
      : fStream(stream), fEntries(entries), fProgress(progress) {}
  bool Put(const std::vector<std::uint8_t>& data) {
    const std::int64_t start = fStream.Position();
    // Checked before the write: past the limit nothing more is worth writing.
    if (!FitsOffset(fEntries, start + std::max<std::int64_t>(1, static_cast<std::int64_t>(data.size())), fProgress))
      return false;
    CheckedWrite(fStream, data.data(), static_cast<std::int64_t>(data.size()), fProgress.Aborting);
    const std::int64_t end = fStream.Position();
    if (fProgress.IsAborting()) return false;
    // The offset and count are recorded only after a successful write. The arrays never list a
    // strip the file does not hold.
    Offsets.push_back(static_cast<std::uint64_t>(start));
    Counts.push_back(static_cast<std::uint64_t>(end - start));
    return true;
  }
  std::vector<std::uint64_t> Offsets;
  std::vector<std::uint64_t> Counts;

private:
  TStream& fStream;
  const TTIFFDirBuilder& fEntries;
  TProgressRec& fProgress;
};

bool ParallelEligible(const TIEBitmap& W, const TTIFFWriteVars& vars, const TRowPacker& packer,
                      std::int64_t rowsPerStrip) {
  // One strip, a single thread, or a compression coded as a whole stream gains nothing from, or
  // cannot use, strip-by-strip coding.
  return TIFFStripThreads(vars) > 1 && rowsPerStrip < W.Height() && RowCoded(vars.Compression) &&
         packer.ThreadSafe();
}

}  // namespace

bool EncodeTIFFStrips(TIEBitmap& W, TTIFFWriteVars& vars, TProgressRec& progress, TTIFFCodedStrips& out) {
  // Any earlier content of out is discarded, so out only ever holds this page's strips.
  out = TTIFFCodedStrips{};
  const int h = W.Height();
  // JPEG pages become one strip covering every row.
  if (vars.Compression == tcJPEG) {
    TMemoryStream m;
    TIFFWriteJPEGStrip(m, W, vars, progress);
    if (progress.IsAborting()) return false;
    out.RowsPerStrip = h;
    out.Strips.push_back(std::move(m.Data()));
    return true;
  }
  TRowPacker packer(W, vars);
  // Old-style JPEG and unrepresentable layouts set the abort flag and code nothing.
  if (!packer.Valid() || vars.Compression == tcOJPEG) {
    progress.Abort();
    return false;
  }
  std::int64_t strips = 1;
  StripGeometry(W, vars, strips, out.RowsPerStrip);
  if (ParallelEligible(W, vars, packer, out.RowsPerStrip)) {
    TParallelStrips parallel(W, vars, out.RowsPerStrip, TIFFStripThreads(vars));
    // The parallel path's take callback only moves each strip into out, in order, and never
    // refuses one.
    const bool ok = parallel.Run([&](int, std::vector<std::uint8_t>& data) {
      out.Strips.push_back(std::move(data));
      return true;
    });
    if (!ok) progress.Abort();
    return ok;
  }
  // Each serial strip gets a fresh encoder and memory stream. The encoder's block ends before the
  // bytes are moved out.
  for (std::int64_t y0 = 0; y0 < h; y0 += out.RowsPerStrip) {
    TMemoryStream m;
    {
      TTIFFStripEncoder encoder(m, vars, W.Width(), progress.Aborting);
      const std::int64_t y1 = std::min<std::int64_t>(y0 + out.RowsPerStrip, h);
      for (std::int64_t y = y0; y < y1 && !progress.IsAborting(); ++y)
        encoder.Row(packer.Build(static_cast<int>(y)), packer.RowBytes());
      if (!progress.IsAborting()) encoder.EndStrip();
    }
    if (progress.IsAborting()) return false;
    out.Strips.push_back(std::move(m.Data()));
  }
  return true;
}

void WriteTIFFStrips(TStream& stream, TIEBitmap& W, TTIFFDirBuilder& entries, TProgressRec& progress,
                     TTIFFWriteVars& vars, const TTIFFCodedStrips* coded) {
  const int h = W.Height();
  TStripSink sink(stream, entries, progress);
  if (coded != nullptr) {
    // Progress is the first row of the strip about to be written, as a percentage. With height
    // 1000 and 200 rows per strip, strip 2 reports 2 * 200 * 0.1 = 40.
    const double per = 100.0 / h;
    for (std::size_t k = 0; k < coded->Strips.size(); ++k) {
      if (progress.fOnProgress) progress.Report(static_cast<int>(static_cast<double>(k) * coded->RowsPerStrip * per));
      // A refused write stops here without adding strip tags. The sink has already marked the page
      // failed.
      if (!sink.Put(coded->Strips[k])) return;
    }
    AddStripTags(entries, coded->RowsPerStrip, sink.Offsets, sink.Counts);
    return;
  }
  if (vars.Compression == tcJPEG) {
    const std::int64_t start = stream.Position();
    TIFFWriteJPEGStrip(stream, W, vars, progress);
    const std::int64_t end = stream.Position();
    // An empty JPEG result is checked as one byte, like an empty strip in TStripSink::Put.
    if (progress.IsAborting() || !FitsOffset(entries, std::max(end, start + 1), progress)) return;
    AddStripTags(entries, h, {static_cast<std::uint64_t>(start)}, {static_cast<std::uint64_t>(end - start)});
    return;
  }
  TRowPacker packer(W, vars);
  if (!packer.Valid()) {
    // The message is built only on this path. EncodeTIFFStrips refuses the same layouts without
    // one.
    progress.Fail(ieeUnsupported, "unsupported layout for writing: " + std::to_string(vars.BitsPerSample) +
                                      " bits per sample");
    return;
  }
  std::int64_t strips = 1;
  std::int64_t rowsPerStrip = h;
  StripGeometry(W, vars, strips, rowsPerStrip);
  if (ParallelEligible(W, vars, packer, rowsPerStrip)) {
    TParallelStrips parallel(W, vars, rowsPerStrip, TIFFStripThreads(vars));
    const double per = 100.0 / h;
    const bool ok = parallel.Run([&](int k, std::vector<std::uint8_t>& data) {
      if (progress.fOnProgress) progress.Report(static_cast<int>(static_cast<double>(k) * rowsPerStrip * per));
      return sink.Put(data);
    });
    if (!ok) progress.Abort();
    else AddStripTags(entries, rowsPerStrip, sink.Offsets, sink.Counts);
    return;
  }
  // The serial path writes straight into the stream with one encoder for the whole page. It fills
  // the sink's arrays directly instead of calling Put.
  std::vector<std::uint64_t>& offsets = sink.Offsets;
  std::vector<std::uint64_t>& counts = sink.Counts;
  TTIFFStripEncoder encoder(stream, vars, W.Width(), progress.Aborting);
  std::int64_t stripStart = stream.Position();
  std::int64_t inStrip = 0;
  const double per = 100.0 / h;
  for (int y = 0; y < h; ++y) {
    if (progress.fOnProgress) progress.Report(static_cast<int>(y * per));
    encoder.Row(packer.Build(y), packer.RowBytes());
    // Checking after every row stops the page as soon as the coded data passes the addressable
    // limit, without waiting for the strip to end.
    if (progress.IsAborting() || !FitsOffset(entries, stream.Position(), progress)) return;
    // A strip closes after rowsPerStrip rows, or at the last row for the short remainder strip.
    if (++inStrip == rowsPerStrip || y == h - 1) {
      encoder.EndStrip();
      const std::int64_t end = stream.Position();
      if (progress.IsAborting() || !FitsOffset(entries, std::max(end, stripStart + 1), progress)) return;
      offsets.push_back(static_cast<std::uint64_t>(stripStart));
      counts.push_back(static_cast<std::uint64_t>(end - stripStart));
      // The next strip starts exactly where this one's coded bytes ended, so strips lie back to
      // back in the stream.
      stripStart = end;
      inStrip = 0;
    }
  }
  AddStripTags(entries, rowsPerStrip, offsets, counts);
}

}  // namespace quire
