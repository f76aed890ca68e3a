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
  // A JPEG file taken as one strip of a TIFF-JPEG page (ReadJPEGCodedPage): its
  // luma sampling, {1, 1} for gray.
  bool FromJPEG = false;
  std::uint16_t Sampling[2] = {1, 1};
};

// Reads the directory of page index of the TIFF at the stream's start and the bytes
// of its strips. False when the page cannot be copied as it is: missing, tiled,
// strips outside the file, or 16-bit samples in "MM" byte order.
// chain (optional, in/out): the file's page chain, walked on first use and kept by a
// caller that reads many pages of one file, so that no read walks it again.
bool ReadTIFFCodedPage(TStream& stream, int index, TTIFFCodedPage& page, TTIFFChain* chain = nullptr);

// Reads a JPEG file at the stream's start as the single strip of a TIFF-JPEG page:
// SOI, its tables, SOF, the one scan and EOI, without APPn and COM segments (their
// metadata travels as tags). False unless it is a sequential (SOF0/SOF1) 8-bit
// Huffman stream of one interleaved scan, gray or YCbCr with the chroma at 1x1 and
// the luma at 1 or 2 each way, with no marker saying RGB or CMYK.
bool ReadJPEGCodedPage(TStream& stream, TTIFFCodedPage& page);

}  // namespace quire
