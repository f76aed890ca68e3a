// Bit-level helpers shared by the CCITT coders: searching a packed row for the next
// pixel of a value, clearing runs, and byte bit reversal for FillOrder 2.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quire::ccitt {

inline std::uint64_t LoadBE64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Reverses the bit order inside each byte of a 64-bit word.
inline std::uint64_t ReverseBitsInBytes(std::uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
  return v;
}

inline std::uint8_t ReverseBits(std::uint8_t b) {
  return static_cast<std::uint8_t>(ReverseBitsInBytes(b));
}

// First position >= pos whose bit equals `one`, or width when there is none. Reads only
// the (width + 7) / 8 bytes of the row; bits beyond the width never count.
inline std::int32_t FindBit(const std::uint8_t* row, std::int32_t width, std::int32_t pos, bool one) {
  if (pos < 0) pos = 0;
  if (pos >= width) return width;
  const std::int32_t nbytes = (width + 7) >> 3;
  const std::uint8_t flip = one ? 0x00 : 0xFF;
  std::int32_t byte = pos >> 3;
  std::uint8_t x = static_cast<std::uint8_t>((row[byte] ^ flip) & (0xFFu >> (pos & 7)));
  if (x != 0) return std::min(byte * 8 + std::countl_zero(x), width);
  ++byte;
  const std::uint64_t flip64 = one ? 0 : ~0ull;
  while (byte + 8 <= nbytes) {
    const std::uint64_t w = LoadBE64(row + byte) ^ flip64;
    if (w != 0) return std::min(byte * 8 + std::countl_zero(w), width);
    byte += 8;
  }
  while (byte < nbytes) {
    x = static_cast<std::uint8_t>(row[byte] ^ flip);
    if (x != 0) return std::min(byte * 8 + std::countl_zero(x), width);
    ++byte;
  }
  return width;
}

// Clears bits [from, to) of a row; callers guarantee 0 <= from and to <= the row's width.
inline void ClearBits(std::uint8_t* row, std::int32_t from, std::int32_t to) {
  if (from >= to) return;
  const std::int32_t fb = from >> 3;
  const std::int32_t lb = (to - 1) >> 3;
  const std::uint8_t fm = static_cast<std::uint8_t>(0xFFu >> (from & 7));
  const std::uint8_t lm = static_cast<std::uint8_t>(0xFFu << (7 - ((to - 1) & 7)));
  if (fb == lb) {
    row[fb] &= static_cast<std::uint8_t>(~(fm & lm));
    return;
  }
  row[fb] &= static_cast<std::uint8_t>(~fm);
  if (lb - fb > 1) std::memset(row + fb + 1, 0, static_cast<std::size_t>(lb - fb - 1));
  row[lb] &= static_cast<std::uint8_t>(~lm);
}

}  // namespace quire::ccitt
