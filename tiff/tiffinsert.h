// Multi-page files: inserting a page into an existing little-endian TIFF by changing
// one 4-byte link of its directory chain, and counting the pages of a TIFF.
#pragma once

#include <cstdint>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"

namespace quire {

// Where a new directory is linked in: the 4-byte offset at Position (the header's
// first-directory offset or a directory's next-offset) currently holding Target.
struct TTIFFLink {
  std::int64_t Position = 0;
  std::uint32_t Target = 0;
  int PageCount = 0;  // directories in the chain before the insertion
};

// Walks the chain of the "II" TIFF that starts at the stream's current position
// (offsets are absolute stream positions) and finds the link for a page inserted at
// index; an index at or past the end appends. False for a file that is not "II", a
// negative index, or a chain that loops or points outside the stream.
bool FindTIFFInsertLink(TStream& stream, int index, TTIFFLink& link);

// Inserts bitmap as page params.TIFF_ImageIndex of the TIFF at the stream's current
// position (the stream must be readable and writable). Returns the page count after
// the insertion, or 0 with the aborting flag set when the file is refused or the page
// could not be written; the existing chain is then left as it was.
int InsertTIFFPage(TStream& stream, TIEBitmap* bitmap, TProgressRec& progress, TIOParamsVals& params);

// Number of pages of the TIFF that starts at the stream's current position: a walk of
// the directory chain that reads two bytes of entry count and a next-offset per page
// and no pixel data. 0 for data that is not TIFF.
int CountTIFFPages(TStream& stream);

}  // namespace quire
