// Multi-page files: inserting a page into an existing little-endian TIFF by changing
// one 4-byte link of its directory chain (the chain itself: tiff/tiffchain.h).
#pragma once

#include <cstdint>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffchain.h"

namespace quire {

// Inserts bitmap as page params.TIFF_ImageIndex of the TIFF at the stream's current
// position (the stream must be readable and writable). Returns the page count after
// the insertion, or 0 with the aborting flag set when the file is refused or the page
// could not be written; the existing chain is then left as it was.
int InsertTIFFPage(TStream& stream, TIEBitmap* bitmap, TProgressRec& progress, TIOParamsVals& params);

}  // namespace quire
