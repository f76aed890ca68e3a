// A source page's coded strips read as they are, so that a page needing no pixel
// change can be written without decoding and re-coding its data: the writer checks
// that the directory it would write describes the same layout (tiffwrite.h,
// PrepareTIFFPageCopy) and then stores these bytes under a new directory.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "io/stream.h"
#include "tiff/tiffstruct.h"
#include "tiff/tiffwrite_strips.h"

namespace quire {

// The tags that decide how strip bytes decode, with their defaults filled in (a
// per-sample list of equal values is kept as one value).
using TTIFFLayout = std::map<std::uint16_t, std::vector<std::int64_t>>;
TTIFFLayout TIFFLayoutOf(const TTIFFEnv& env);

struct TTIFFCodedPage {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t Orientation = 1;
  TTIFFLayout Layout;
  TTIFFCodedStrips Strips;
};

// Reads the directory of page index of the TIFF at the stream's start and the bytes
// of its strips. False when the page cannot be copied as it is: missing, tiled,
// strips outside the file, or 16-bit samples in "MM" byte order.
// chain (optional, in/out): the file's page chain, walked on first use and kept by a
// caller that reads many pages of one file, so that no read walks it again.
bool ReadTIFFCodedPage(TStream& stream, int index, TTIFFCodedPage& page, TTIFFChain* chain = nullptr);

}  // namespace quire
