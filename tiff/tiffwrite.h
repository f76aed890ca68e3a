// The TIFF writer: one bitmap and its parameter record become one TIFF page, either
// a complete single-page file or a page appended to an existing "II" file and linked
// into its chain (tiff/tiffinsert.h). Without a bitmap it writes only the metadata
// directory (the TIFF inside a JPEG EXIF block).
#pragma once

#include <cstdint>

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
  std::int32_t Compression = 0;  // TIFF Compression value: 1, 2, 3, 4, 5, 6, 7, 32773, 32946
  std::int32_t Flag2D = 0;       // 1: Group 3 two-dimensional coding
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
  std::int32_t ZipLevel = -1;    // zlib level for Compression 32946
};

// Writes one page at the stream's position (normal mode) or appends it to the "II"
// TIFF at the stream's position and links it in at params.TIFF_ImageIndex (insert).
// The record's BitsPerSample, SamplesPerPixel, TIFF_PhotometInterpret and possibly
// TIFF_Compression are adjusted to what was stored. Returns 1 (normal mode) or the
// page count after the insertion; 0 with the aborting flag set when the page was
// refused: an empty bitmap, a file that is not "II" or whose chain is broken, a
// compression whose coder is not available, data beyond 4 GiB, or a short write.
// The caller's bitmap is never modified.
int WriteTIFFPage(TStream& stream, bool insert, TIEBitmap* bitmap, TProgressRec& progress,
                  TIOParamsVals& params);

// Encodes every row of W and adds RowsPerStrip, StripOffsets and StripByteCounts.
void WriteTIFFStrips(TStream& stream, TIEBitmap& W, TTIFFDirBuilder& entries, TProgressRec& progress,
                     TTIFFWriteVars& vars);

// Samples per pixel and bits per sample of the rows WriteTIFFStrips produces for W;
// samples 0 when W's format has no row layout.
struct TTIFFRowLayout {
  int Samples = 0;
  int Bits = 0;
  std::int64_t RowBytes = 0;
};
TTIFFRowLayout TIFFRowLayout(const TIEBitmap& W, const TTIFFWriteVars& vars);

}  // namespace quire
