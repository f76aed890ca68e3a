/*
 * Codes the rows of each TIFF strip into the stream, choosing the coder by the page's Compression
 * value. TTIFFStripEncoder takes packed rows through Row and sends them to a per-strip zlib stream
 * (TZipStrip), the supplied LZW function, PackBits, the CCITT coders, or a plain write. EndStrip
 * must follow the last row of each strip so that every strip is its own code stream. JPEG pages
 * skip the row path: each strip is a whole JPEG stream. Old-style JPEG is buffered in memory so
 * its scan offset can be found before the directory tags are added.
 */
#include "tiff/tiffwrite_coders.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "codecs/jpeg/jpegcodec.h"
#include "codecs/strip/ccitt_encode.h"
#include "codecs/strip/packbits.h"
#include "tiff/tiffstruct.h"

namespace quire {

namespace {

// A null flag pointer counts as not aborting, so every check here accepts a missing flag.
bool Aborted(const bool* aborting) { return aborting != nullptr && *aborting; }

// One zlib stream per strip; output leaves in blocks through CheckedWrite.
class TZipStrip {
public:
  // windowBits 15 gives a zlib-wrapped stream. A failed init sets the save's aborting flag, so the
  // page is refused instead of being written without data.
  TZipStrip(TStream& stream, int level, bool* aborting) : fStream(stream), fAborting(aborting), fOut(65536) {
    fOk = deflateInit2(&fZ, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!fOk && fAborting != nullptr) *fAborting = true;
  }
  ~TZipStrip() {
    if (fOk) deflateEnd(&fZ);
  }
  TZipStrip(const TZipStrip&) = delete;
  TZipStrip& operator=(const TZipStrip&) = delete;

  void Put(const std::uint8_t* data, std::int64_t length) {
    while (fOk && length > 0 && !Aborted(fAborting)) {
      // avail_in is a uInt, so input goes to zlib in pieces of at most 1 GiB; a 3 GiB row becomes
      // three calls.
      const auto chunk = static_cast<uInt>(std::min<std::int64_t>(length, 1 << 30));
      fZ.next_in = const_cast<Bytef*>(data);
      fZ.avail_in = chunk;
      Drain(Z_NO_FLUSH);
      data += chunk;
      length -= chunk;
    }
  }
  // Z_FINISH closes this strip's stream, and deflateReset lets the next strip start a fresh stream
  // on the same state. Nothing is written once the save is aborting.
  void Finish() {
    if (!fOk || Aborted(fAborting)) return;
    fZ.next_in = nullptr;
    fZ.avail_in = 0;
    Drain(Z_FINISH);
    deflateReset(&fZ);
  }

private:
  // Runs deflate over the fixed 64 KiB buffer, writing each filled part. With Z_NO_FLUSH it stops
  // once all input is taken and the buffer was not filled; a full buffer can mean more output is
  // pending.
  void Drain(int flush) {
    for (;;) {
      fZ.next_out = fOut.data();
      fZ.avail_out = static_cast<uInt>(fOut.size());
      const int rc = deflate(&fZ, flush);
      const std::int64_t have = static_cast<std::int64_t>(fOut.size()) - fZ.avail_out;
      if (have > 0) CheckedWrite(fStream, fOut.data(), have, fAborting);
      if (rc == Z_STREAM_ERROR || Aborted(fAborting)) return;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (fZ.avail_in == 0 && fZ.avail_out != 0)) return;
    }
  }

  TStream& fStream;
  bool* fAborting;
  z_stream fZ{};
  bool fOk = false;
  std::vector<std::uint8_t> fOut;
};

}  // namespace

// zip exists only for deflate pages; lzw and fax hold per-strip state that EndStrip clears.
struct TTIFFStripEncoder::State {
  std::unique_ptr<TZipStrip> zip;
  void* lzw = nullptr;     // LZW encoder state of the strip in progress
  TCCITTEncodeState fax;   // bit accumulator and reference line of the strip in progress
};

TTIFFStripEncoder::TTIFFStripEncoder(TStream& stream, const TTIFFWriteVars& vars, std::int32_t width,
                                     bool* aborting)
    : fStream(stream), fVars(vars), fWidth(width), fAborting(aborting), fState(std::make_unique<State>()) {
  // Row and EndStrip dereference zip only for tcDeflate, so it is created only then.
  if (vars.Compression == tcDeflate) fState->zip = std::make_unique<TZipStrip>(stream, vars.ZipLevel, aborting);
}

// The release call gets a null stream and a local flag, so leftover LZW state is freed without
// writing and without touching the save's flag.
TTIFFStripEncoder::~TTIFFStripEncoder() {
  // A strip cut short by a write failure still owns coder state.
  if (fState->lzw != nullptr && fVars.LZWCompFunc != nullptr) {
    bool ignored = true;
    fVars.LZWCompFunc(nullptr, 0, nullptr, &fState->lzw, &ignored);
  }
}

// ----- The seam: the codecs of other modules are reached only from the three
// functions below (availability, row, strip end) and the two JPEG writers.

bool TTIFFStripEncoder::Available(std::int32_t compression, TTIFFLZWCompFunc lzw) {
  // LZW depends on the supplied coder function, and both JPEG forms depend on the JPEG codec; any
  // other value is refused.
  switch (compression) {
    case tcNone:
    case tcCCITTRLE:
    case tcCCITTFax3:
    case tcCCITTFax4:
    case tcDeflate:
      return true;
    case tcLZW:
      return lzw != nullptr;
    case tcPackBits:
      return true;
    case tcOJPEG:
    case tcJPEG:
      return JPEGCodecAvailable();
    default:
      return false;
  }
}

// The CCITT coders take the pixel width instead of the byte length. Any value not listed, tcNone
// included, writes the row bytes unchanged.
void TTIFFStripEncoder::Row(const std::uint8_t* row, std::int64_t length) {
  switch (fVars.Compression) {
    case tcDeflate:
      fState->zip->Put(row, length);
      break;
    case tcLZW:
      fVars.LZWCompFunc(row, static_cast<std::int32_t>(length), &fStream, &fState->lzw, fAborting);
      break;
    case tcPackBits:
      PackBitsEncodeRow(row, length, fStream, fAborting);
      break;
    case tcCCITTRLE:
      CCITTEncodeMHRow(row, fWidth, fStream, fVars.FillOrder, fAborting, fState->fax);
      break;
    case tcCCITTFax3:
      if (fVars.Flag2D == 1) {
        CCITTEncodeG3Row2D(row, fWidth, fStream, fVars.FillOrder, fAborting, fState->fax);
      } else {
        CCITTEncodeG3Row(row, fWidth, fStream, fVars.FillOrder, fAborting, fState->fax);
      }
      break;
    case tcCCITTFax4:
      CCITTEncodeG4Row(row, fWidth, fStream, fVars.FillOrder, fAborting, fState->fax);
      break;
    default:
      CheckedWrite(fStream, row, length, fAborting);
      break;
  }
}

// The LZW pointer is set to null after the final call, so the destructor does not release it a
// second time.
void TTIFFStripEncoder::EndStrip() {
  switch (fVars.Compression) {
    case tcDeflate:
      fState->zip->Finish();
      break;
    case tcLZW:
      if (fState->lzw != nullptr) fVars.LZWCompFunc(nullptr, 0, &fStream, &fState->lzw, fAborting);
      fState->lzw = nullptr;
      break;
    case tcCCITTFax3:
    case tcCCITTFax4:
      Row(nullptr, 0);  // the final call: closing EOLs and the last partial byte
      // Clearing the reference line keeps the next strip's 2D coding from depending on this strip.
      fState->fax.Reset();
      break;
    default:
      break;
  }
}

namespace {

// The strip's own record: defaults except quality and colour space, so that none
// of the page's markers or options reach the strip.
void EncodeStrip(TStream& stream, TIEBitmap& W, const TTIFFWriteVars& vars, TProgressRec& progress) {
  TIOParamsVals strip;
  strip.JPEG_Quality = vars.JPEGQuality;
  strip.JPEG_ColorSpace = vars.JPEGColorSpace;
  WriteJPEGStream(stream, W, strip, progress);
}

// Offset of the first SOS marker of a complete JPEG stream, or -1.
std::int64_t FindSOS(const std::vector<std::uint8_t>& jpeg) {
  // Stops one byte early, so empty or one-byte input returns -1.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == kJPEGMarkerSOS) return static_cast<std::int64_t>(i);
  return -1;
}

}  // namespace

void TIFFWriteJPEGStrip(TStream& stream, TIEBitmap& W, const TTIFFWriteVars& vars, TProgressRec& progress) {
  EncodeStrip(stream, W, vars, progress);
}

void TIFFWriteOldJPEG(TStream& stream, TIEBitmap& W, TTIFFDirBuilder& entries, const TTIFFWriteVars& vars,
                      TProgressRec& progress) {
  // Coded into memory first, because the SOS offset and the total length must be known before
  // anything reaches the file.
  TMemoryStream buffer;
  EncodeStrip(buffer, W, vars, progress);
  if (progress.IsAborting()) return;
  const std::vector<std::uint8_t>& jpeg = buffer.Data();
  const std::int64_t sos = FindSOS(jpeg);
  const auto length = static_cast<std::int64_t>(jpeg.size());
  // The stream is refused when it has no scan or when its end offset cannot be reached by the
  // directory's offsets.
  const std::int64_t at = AlignToWord(stream, progress.Aborting);
  if (sos < 0 || !entries.Reachable(at + length)) {
    progress.Fail(sos < 0 ? ieeInternal : ieeSizeLimit, sos < 0 ? "the JPEG coder wrote no scan" : kTIFFPassesLimit);
    return;
  }
  CheckedWrite(stream, jpeg.data(), length, progress.Aborting);
  if (progress.IsAborting()) return;
  // JPEGInterchangeFormat covers the whole stream, and the single strip starts at its SOS. For
  // at=1000, length=5000, sos=600 the tags are 1000/5000 and the strip is 1600/4400.
  const std::uint64_t where[2] = {static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(length)};
  entries.AddOffsets(tagJPEGInterchangeFormat, std::span(where, 1));
  entries.AddOffsets(tagJPEGInterchangeFormatLength, std::span(where + 1, 1));
  // One strip holds every row of W.
  entries.AddLong(tagRowsPerStrip, static_cast<std::uint32_t>(W.Height()));
  const std::uint64_t strip[2] = {static_cast<std::uint64_t>(at + sos), static_cast<std::uint64_t>(length - sos)};
  entries.AddOffsets(tagStripOffsets, std::span(strip, 1));
  entries.AddOffsets(tagStripByteCounts, std::span(strip + 1, 1));
  // The directory states baseline process 1 and 2x2 YCbCr subsampling.
  entries.AddShort(tagJPEGProc, 1);
  const std::uint16_t subsampling[2] = {2, 2};
  entries.AddShorts(tagYCbCrSubSampling, subsampling);
}

}  // namespace quire
