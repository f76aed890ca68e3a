// Row loops of the colour conversions in vectors, at the level raster/simd.h
// gives (SSE2, AVX2 where the processor has it, or the plain loops). Every level
// gives the same bytes.
#pragma once

#include <cstdint>

namespace quire {

// n pixels of three bytes with the first and third byte swapped (RGB <-> BGR).
// in and out are the same buffer or do not overlap.
void IESwapRB24(const std::uint8_t* in, std::uint8_t* out, std::int64_t n);

// n B, G, R pixels to their luminance IEGray; out may be the input buffer.
void IEGray8FromBGR24(const std::uint8_t* bgr, std::uint8_t* out, std::int64_t n);

// n gray bytes to B, G, R pixels of that gray; out does not overlap gray.
void IEGray8ToBGR24(const std::uint8_t* gray, std::uint8_t* out, std::int64_t n);

// n C, M, Y, K pixels (255 = no ink, as ieCMYK) to B, G, R by CMYK2RGB; out may
// be the input buffer.
void IECMYKToBGR24(const std::uint8_t* cmyk, std::uint8_t* out, std::int64_t n);

// n R, G, B pixels of 16-bit little-endian words to B, G, R bytes (the high byte
// of each word); out does not overlap the input.
void IERGB48ToBGR24(const std::uint8_t* rgb48, std::uint8_t* out, std::int64_t n);

// n 16-bit little-endian grays to B, G, R pixels of their high byte; out does not
// overlap the input.
void IEGray16ToBGR24(const std::uint8_t* words, std::uint8_t* out, std::int64_t n);

// Sums of the B, G and R bytes of n pixels.
void IESumBGR24(const std::uint8_t* bgr, std::int64_t n, std::int64_t sums[3]);

// One ie1g row from n gray bytes: a pixel is white (bit set, leftmost pixel in
// the high bit) when its gray is at least threshold; padding bits are clear.
void IEPackThreshold(const std::uint8_t* gray, std::uint8_t* bits, std::int64_t n, int threshold);

}  // namespace quire
