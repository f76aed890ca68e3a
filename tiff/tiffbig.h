// Turning a classic little-endian TIFF into BigTIFF in place, for a file that is
// about to pass 4 GiB: the pixel data and out-of-line values stay where they are,
// every directory (the page chain and its EXIF, GPS and SubIFD directories) is
// written again in BigTIFF form at the end, and the 16-byte header replaces the
// 8-byte one last, so that an interrupted conversion leaves the classic file whole.
#pragma once

#include <cstdint>

#include "io/progress.h"
#include "io/stream.h"

namespace quire {

// Converts the "II" classic TIFF at start (offsets are absolute stream positions).
// Whatever lay in the 8 bytes the longer header takes (a value or a strip) is
// copied to the end first. False, with the aborting flag set and a reason, when the
// file is not a classic "II" TIFF, its chain is damaged, or a write fails; the
// header is then not touched.
bool ConvertTIFFToBig(TStream& stream, std::int64_t start, TProgressRec& progress);

}  // namespace quire
