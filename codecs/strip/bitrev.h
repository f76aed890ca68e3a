// Bit reversal of bytes, for strips stored with FillOrder 2.
#pragma once

#include <array>
#include <cstdint>

namespace quire {

constexpr std::array<std::uint8_t, 256> MakeBitReverseTable() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b) {
      if (i & (1 << b)) r |= 0x80 >> b;
    }
    t[i] = static_cast<std::uint8_t>(r);
  }
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kBitReverse = MakeBitReverseTable();

}  // namespace quire
