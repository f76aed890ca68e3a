#include "codecs/strip/predictor.h"

#include <immintrin.h>

namespace quire {

namespace {

// Differencing from the end in whole vectors: each block and its left neighbour
// block are loaded before the block is stored, and every byte below the block is
// still the original, so any sample count works. Returns where the scalar tail
// (bytes samples .. i-1) ends.
__attribute__((target("avx2"))) std::int64_t DiffBlocksAVX2(std::uint8_t* row, std::int64_t n, std::int32_t s) {
  std::int64_t i = n;
  while (i - 32 >= s) {
    i -= 32;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), _mm256_sub_epi8(a, b));
  }
  return i;
}

std::int64_t DiffBlocksSSE2(std::uint8_t* row, std::int64_t n, std::int32_t s) {
  std::int64_t i = n;
  while (i - 16 >= s) {
    i -= 16;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_sub_epi8(a, b));
  }
  return i;
}

using TDiffBlocks = std::int64_t (*)(std::uint8_t*, std::int64_t, std::int32_t);
const TDiffBlocks gDiffBlocks = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? DiffBlocksAVX2 : DiffBlocksSSE2;
}();

// Running sums per sample kept in registers: storing a byte and loading it back
// one pixel later would chain every sample through memory.
template <int S>
void Undiff8Fixed(std::uint8_t* row, std::int64_t width) {
  std::uint8_t acc[S];
  for (int k = 0; k < S; ++k) acc[k] = row[k];
  std::uint8_t* p = row + S;
  for (std::int64_t x = 1; x < width; ++x, p += S) {
    for (int k = 0; k < S; ++k) {
      acc[k] = static_cast<std::uint8_t>(acc[k] + p[k]);
      p[k] = acc[k];
    }
  }
}

inline std::uint16_t Load16(const std::uint8_t* p, bool be) {
  return be ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
            : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

inline void Store16(std::uint8_t* p, std::uint16_t v, bool be) {
  const auto hi = static_cast<std::uint8_t>(v >> 8);
  const auto lo = static_cast<std::uint8_t>(v);
  p[0] = be ? hi : lo;
  p[1] = be ? lo : hi;
}

}  // namespace

void PredictorEncodeRow8(std::uint8_t* row, std::int64_t width, std::int32_t samples) {
  if (width < 2 || samples < 1) return;
  const std::int64_t n = gDiffBlocks(row, width * samples, samples);
  // Backwards, so every difference is taken from the original left neighbour.
  for (std::int64_t i = n - 1; i >= samples; --i) {
    row[i] = static_cast<std::uint8_t>(row[i] - row[i - samples]);
  }
}

void PredictorDecodeRow8(std::uint8_t* row, std::int64_t width, std::int32_t samples) {
  if (width < 2 || samples < 1) return;
  switch (samples) {
    case 1: Undiff8Fixed<1>(row, width); return;
    case 2: Undiff8Fixed<2>(row, width); return;
    case 3: Undiff8Fixed<3>(row, width); return;
    case 4: Undiff8Fixed<4>(row, width); return;
    default: break;
  }
  const std::int64_t n = width * samples;
  for (std::int64_t i = samples; i < n; ++i) {
    row[i] = static_cast<std::uint8_t>(row[i] + row[i - samples]);
  }
}

void PredictorEncodeRow16(std::uint8_t* row, std::int64_t width, std::int32_t samples,
                          bool bigEndian) {
  if (width < 2 || samples < 1) return;
  const std::int64_t n = width * samples;
  for (std::int64_t i = n - 1; i >= samples; --i) {
    const std::uint16_t v = Load16(row + 2 * i, bigEndian);
    const std::uint16_t l = Load16(row + 2 * (i - samples), bigEndian);
    Store16(row + 2 * i, static_cast<std::uint16_t>(v - l), bigEndian);
  }
}

void PredictorDecodeRow16(std::uint8_t* row, std::int64_t width, std::int32_t samples,
                          bool bigEndian) {
  if (width < 2 || samples < 1) return;
  const std::int64_t n = width * samples;
  for (std::int64_t i = samples; i < n; ++i) {
    const std::uint16_t v = Load16(row + 2 * i, bigEndian);
    const std::uint16_t l = Load16(row + 2 * (i - samples), bigEndian);
    Store16(row + 2 * i, static_cast<std::uint16_t>(v + l), bigEndian);
  }
}

}  // namespace quire
