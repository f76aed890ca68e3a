// The strip writer under the TIFF writer: per-page encoding settings and the code
// that turns a bitmap's rows into coded strips.
#pragma once

#include <cstdint>
#include <vector>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffdir_write.h"

namespace quire {

class TIEQuantizer;

// Per-page encoding settings handed to the strip writer.
struct TTIFFWriteVars {
  TTIFFLZWCompFunc LZWCompFunc = nullptr;
  std::int32_t Compression = 0;  // the Compression tag's value (TTIFFCompressionCode)
  std::int32_t Flag2D = 0;       // T4Options: t4TwoDimensional for Group 3 two-dimensional coding
  std::int32_t FillOrder = 0;    // passed to the CCITT coders
  TIOTIFFPhotometInterpret Photometric = ioTIFF_WHITEISZERO;  // the written one
  std::int32_t Predictor = 0;    // 2: horizontal differencing
  TIEQuantizer* Quantizer = nullptr;
  std::int32_t BitsPerSample = 0;
  std::int32_t JPEGQuality = 0;
  TIOJPEGColorspace JPEGColorSpace = ioJPEG_RGB;
  TIOParamsVals* Params = nullptr;
  // Decided before any tag is written (BitsPerSample depends on it): a fourth, alpha
  // sample from AlphaPlane is added to the RGB rows.
  bool Alpha = false;
  const TIEBitmap* AlphaPlane = nullptr;
  std::int32_t ZipLevel = -1;    // zlib level for Deflate strips
  std::int32_t StripThreads = 0;  // TIOParamsVals::TIFF_StripThreads
};

// Coded strips of a page held in memory, in order: RowsPerStrip rows each, the
// last one the remainder.
struct TTIFFCodedStrips {
  std::int64_t RowsPerStrip = 0;
  std::vector<std::vector<std::uint8_t>> Strips;
};

// Encodes every row of W and adds RowsPerStrip, StripOffsets and StripByteCounts.
// A page of several strips of a row-coded compression is coded on up to
// TIFFStripThreads(vars) threads, each strip into memory, and written in order: the file
// is byte for byte the one a single thread writes.
// With coded given, its strips are written as they are instead.
void WriteTIFFStrips(TStream& stream, TIEBitmap& W, TTIFFDirBuilder& entries, TProgressRec& progress,
                     TTIFFWriteVars& vars, const TTIFFCodedStrips* coded = nullptr);

// Codes every strip of W into memory: the very bytes WriteTIFFStrips would write.
// False, with the aborting flag set, when W cannot be coded (or for Compression 6).
bool EncodeTIFFStrips(TIEBitmap& W, TTIFFWriteVars& vars, TProgressRec& progress, TTIFFCodedStrips& out);

// Threads that code the strips of one page: vars.StripThreads, or one per core
// when it is 0.
int TIFFStripThreads(const TTIFFWriteVars& vars);

// Samples per pixel and bits per sample of the rows WriteTIFFStrips produces for W;
// samples 0 when W's format has no row layout.
struct TTIFFWriteRowLayout {
  int Samples = 0;
  int Bits = 0;
  std::int64_t RowBytes = 0;
};
TTIFFWriteRowLayout TIFFRowLayout(const TIEBitmap& W, const TTIFFWriteVars& vars);

}  // namespace quire
