// Coder step of the TIFF strip writer: one object per page that takes the packed
// rows of each strip and writes their coded form. Uncompressed and zlib strips are
// coded here; the strip codecs (LZW, PackBits, CCITT) and JPEG are reached through
// the calls gathered in tiffwrite_coders.cpp.
#pragma once

#include <cstdint>
#include <memory>

#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffwrite_strips.h"

namespace quire {

class TTIFFStripEncoder {
public:
  // width: pixels per row (for the CCITT coders). aborting: the save's flag.
  TTIFFStripEncoder(TStream& stream, const TTIFFWriteVars& vars, std::int32_t width, bool* aborting);
  ~TTIFFStripEncoder();
  TTIFFStripEncoder(const TTIFFStripEncoder&) = delete;
  TTIFFStripEncoder& operator=(const TTIFFStripEncoder&) = delete;

  // Whether this build can code the TIFF compression value (with an LZW coder given).
  static bool Available(std::int32_t compression, TTIFFLZWCompFunc lzw);

  // Codes one row of the current strip (a strip begins with the first row after
  // construction or after EndStrip).
  void Row(const std::uint8_t* row, std::int64_t length);
  // Flushes the coder so that the strip is an independent code stream.
  void EndStrip();

private:
  struct State;
  TStream& fStream;
  const TTIFFWriteVars& fVars;
  std::int32_t fWidth;
  bool* fAborting;
  std::unique_ptr<State> fState;
};

// Writes W as one complete JPEG stream at the stream's position (Compression 7).
// Sets the aborting flag when this build has no JPEG coder for TIFF strips.
void TIFFWriteJPEGStrip(TStream& stream, TIEBitmap& W, const TTIFFWriteVars& vars, TProgressRec& progress);

// Writes W as old-style JPEG data and adds its tags (Compression 6, EXIF thumbnails).
// Sets the aborting flag when this build has no such coder.
void TIFFWriteOldJPEG(TStream& stream, TIEBitmap& W, TTIFFDirBuilder& entries, const TTIFFWriteVars& vars,
                      TProgressRec& progress);

}  // namespace quire
