// PackBits run-length coding of TIFF strips (Compression 32773). The encoder
// codes each row on its own; the decoder reads a strip as one running byte
// sequence, row by row.
#pragma once

#include <cstdint>

#include "io/stream.h"

namespace quire {

// Codes one row of len bytes and writes it to stream at its position through
// CheckedWrite (one write per row): a short write sets *aborting.
void PackBitsEncodeRow(const std::uint8_t* row, std::int64_t len, TStream& stream, bool* aborting);

// Fills one row of len bytes from the strip. input points at the next unread
// byte and consumed counts the strip bytes used so far (0 at the strip start);
// both advance past the last packet used. No byte at or beyond stripBytes is
// read. A packet that crosses the row's end loses its surplus. Bytes of the row
// the strip cannot fill are zero. FillOrder 2 reverses the bits of every byte.
// Returns the bytes of the row the strip filled (len for a whole row).
std::int64_t PackBitsDecodeRow(std::uint8_t* row, std::int64_t len, const std::uint8_t*& input,
                       std::int64_t& consumed, std::int64_t stripBytes, std::int32_t fillOrder);

}  // namespace quire
