// The directory chain of a TIFF file: finding where a new page is linked in, and
// counting pages without reading any pixel data.
#pragma once

#include <cstdint>

#include "io/stream.h"

namespace quire {

// Where a new directory is linked in: the offset at Position (the header's
// first-directory offset or a directory's next-offset; 8 bytes in BigTIFF, else 4)
// currently holding Target.
struct TTIFFLink {
  std::int64_t Position = 0;
  std::uint64_t Target = 0;
  int PageCount = 0;  // directories in the chain before the insertion
  bool Big = false;   // the file is BigTIFF
  bool MadeBig = false;  // set by the write that made the file BigTIFF (a caller's note)
};

// Walks the chain of the "II" TIFF (classic or BigTIFF) that starts at the stream's
// current position (offsets are absolute stream positions) and finds the link for a
// page inserted at index; an index at or past the end appends. False for a file that
// is not "II", a negative index, or a chain that loops or points outside the stream.
bool FindTIFFInsertLink(TStream& stream, int index, TTIFFLink& link);

// Number of pages of the TIFF that starts at the stream's current position: a walk of
// the directory chain that reads two bytes of entry count and a next-offset per page
// and no pixel data. 0 for data that is not TIFF.
int CountTIFFPages(TStream& stream);

}  // namespace quire
