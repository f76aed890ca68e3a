// The TIFF writer: one bitmap and its parameter record become one TIFF page, either
// a complete single-page file or a page appended to an existing "II" file and linked
// into its chain (tiff/tiffchain.h). Without a bitmap it writes only the metadata
// directory (the TIFF inside a JPEG EXIF block).
#pragma once

#include <cstdint>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffchain.h"

namespace quire {

// Writes one page at the stream's position (normal mode) or appends it to the "II"
// TIFF at the stream's position and links it in at params.TIFF_ImageIndex (insert).
// The record's BitsPerSample, SamplesPerPixel, TIFF_PhotometInterpret and possibly
// TIFF_Compression are adjusted to what was stored. Returns 1 (normal mode) or the
// page count after the insertion; 0 with the aborting flag set when the page was
// refused: an empty bitmap, a file that is not "II" or whose chain is broken, a
// compression whose coder is not available, data beyond 4 GiB, or a short write.
// The caller's bitmap is never modified.
// chainEnd (optional, in/out) is the link after the file's last directory, kept by a
// caller that appends many pages: an append whose index is at or past its
// PageCount uses it instead of walking the chain, and every page written updates it.
int WriteTIFFPage(TStream& stream, bool insert, TIEBitmap* bitmap, TProgressRec& progress,
                  TIOParamsVals& params, TTIFFLink* chainEnd = nullptr);

}  // namespace quire
