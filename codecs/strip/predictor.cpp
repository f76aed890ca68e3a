#include "codecs/strip/predictor.h"

#include <algorithm>
#include <bit>

#include "raster/simd.h"

#ifdef QP_SIMD_X86
#include <immintrin.h>
#endif

namespace quire {

namespace {

#ifdef QP_SIMD_X86
// Differencing from the end in whole vectors: each block and its left neighbour
// block are loaded before the block is stored, and every byte below the block is
// still the original, so any sample count works. Returns where the scalar tail
// (bytes samples .. i-1) ends.
// n and s count bytes; Words: little-endian 16-bit samples (n and s even).
template <bool Words>
__attribute__((target("avx2"))) std::int64_t DiffBlocksAVX2(std::uint8_t* row, std::int64_t n, std::int32_t s) {
  std::int64_t i = n;
  while (i - 32 >= s) {
    i -= 32;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), Words ? _mm256_sub_epi16(a, b) : _mm256_sub_epi8(a, b));
  }
  return i;
}

template <bool Words>
std::int64_t DiffBlocksSSE2(std::uint8_t* row, std::int64_t n, std::int32_t s) {
  std::int64_t i = n;
  while (i - 16 >= s) {
    i -= 16;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), Words ? _mm_sub_epi16(a, b) : _mm_sub_epi8(a, b));
  }
  return i;
}

// The bytes (from the row's start) that the vector loops leave to the plain loop.
template <bool Words>
std::int64_t DiffBlocks(std::uint8_t* row, std::int64_t n, std::int32_t s) {
  const TIESimdLevel level = IESimdLevel();
  if (level >= simdAVX2) return DiffBlocksAVX2<Words>(row, n, s);
  if (level >= simdSSE2) return DiffBlocksSSE2<Words>(row, n, s);
  return n;
}

// Running sums in whole vectors of L = S * (16 / S) bytes. Within a vector the
// sums are formed by shifted adds; the sums of the pixels before it arrive as a
// carry vector (the last pixel's sums repeated). The next carry is the carry
// plus the block's own last-pixel sums repeated, which does not wait for the
// block's result, so blocks only chain through one add. Returns the bytes done.
template <int S>
std::int64_t UndiffBlocksSSE2(std::uint8_t* row, std::int64_t n) {
  constexpr int L = S * (16 / S);
  // Byte lanes of the last pixel of a block, and lanes below L.
  alignas(16) std::uint8_t lastMask[16] = {}, keepMask[16] = {};
  for (int k = 0; k < 16; ++k) {
    lastMask[k] = (k >= L - S && k < L) ? 0xFF : 0;
    keepMask[k] = k < L ? 0xFF : 0;
  }
  const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(lastMask));
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(keepMask));
  __m128i carry = _mm_setzero_si128();
  std::int64_t i = 0;
  // The next block is loaded before this one is stored: its first bytes overlap
  // the store when L < 16, and a load waiting on a partly overlapping store stalls.
  __m128i next = n >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row)) : _mm_setzero_si128();
  for (; i + 16 <= n; i += L) {
    const __m128i raw = next;
    if (i + L + 16 <= n) next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + L));
    __m128i x = raw;
    if constexpr (S < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, S));
    if constexpr (2 * S < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * S));
    if constexpr (4 * S < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 4 * S));
    if constexpr (8 * S < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 8 * S));
    __m128i sum = _mm_add_epi8(x, carry);
    // Lanes past L keep their input for the bytes after the last block.
    if constexpr (L < 16) sum = _mm_or_si128(_mm_and_si128(sum, keep), _mm_andnot_si128(keep, raw));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), sum);
    // The last pixel's own sums, repeated over every pixel of the vector.
    __m128i t = _mm_srli_si128(_mm_and_si128(x, last), L - S);
    if constexpr (S < 16) t = _mm_or_si128(t, _mm_slli_si128(t, S));
    if constexpr (2 * S < 16) t = _mm_or_si128(t, _mm_slli_si128(t, 2 * S));
    if constexpr (4 * S < 16) t = _mm_or_si128(t, _mm_slli_si128(t, 4 * S));
    if constexpr (8 * S < 16) t = _mm_or_si128(t, _mm_slli_si128(t, 8 * S));
    carry = _mm_add_epi8(carry, t);
  }
  return i;
}

// The same on 16-bit samples, eight to a vector (L = S * (8 / S) of them a block).
// Big-endian rows are swapped to host order on the way in and back on the way out.
// n and the result count samples.
template <int S, bool Swap>
std::int64_t Undiff16BlocksSSE2(std::uint8_t* row, std::int64_t n) {
  constexpr int L = S * (8 / S);
  const auto swap = [](__m128i v) { return Swap ? _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)) : v; };
  alignas(16) std::uint16_t lastMask[8] = {}, keepMask[8] = {};
  for (int k = 0; k < 8; ++k) {
    lastMask[k] = (k >= L - S && k < L) ? 0xFFFF : 0;
    keepMask[k] = k < L ? 0xFFFF : 0;
  }
  const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(lastMask));
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(keepMask));
  __m128i carry = _mm_setzero_si128();
  std::int64_t i = 0;
  __m128i next = n >= 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row)) : _mm_setzero_si128();
  for (; i + 8 <= n; i += L) {
    const __m128i raw = next;
    if (i + L + 8 <= n) next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * (i + L)));
    __m128i x = swap(raw);
    if constexpr (S < 8) x = _mm_add_epi16(x, _mm_slli_si128(x, 2 * S));
    if constexpr (2 * S < 8) x = _mm_add_epi16(x, _mm_slli_si128(x, 4 * S));
    if constexpr (4 * S < 8) x = _mm_add_epi16(x, _mm_slli_si128(x, 8 * S));
    __m128i sum = swap(_mm_add_epi16(x, carry));
    if constexpr (L < 8) sum = _mm_or_si128(_mm_and_si128(sum, keep), _mm_andnot_si128(keep, raw));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * i), sum);
    __m128i t = _mm_srli_si128(_mm_and_si128(x, last), 2 * (L - S));
    if constexpr (S < 8) t = _mm_or_si128(t, _mm_slli_si128(t, 2 * S));
    if constexpr (2 * S < 8) t = _mm_or_si128(t, _mm_slli_si128(t, 4 * S));
    if constexpr (4 * S < 8) t = _mm_or_si128(t, _mm_slli_si128(t, 8 * S));
    carry = _mm_add_epi16(carry, t);
  }
  return i;
}
#endif

// Running sums per sample kept in registers: storing a byte and loading it back
// one pixel later would chain every sample through memory.
template <int S>
void Undiff8Fixed(std::uint8_t* row, std::int64_t width) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (IESimdLevel() >= simdSSE2) done = UndiffBlocksSSE2<S>(row, width * S);  // a whole number of pixels
#endif
  if (done == 0) done = S;  // the first pixel stays as it is
  std::uint8_t acc[S];
  for (int k = 0; k < S; ++k) acc[k] = row[done - S + k];
  std::uint8_t* p = row + done;
  for (std::int64_t x = done / S; x < width; ++x, p += S) {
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
#ifdef QP_SIMD_X86
  const std::int64_t n = DiffBlocks<false>(row, width * samples, samples);
#else
  const std::int64_t n = width * samples;
#endif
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
  std::int64_t n = width * samples;
#ifdef QP_SIMD_X86
  if (std::endian::native == std::endian::little && !bigEndian && samples <= INT32_MAX / 2)
    n = DiffBlocks<true>(row, 2 * n, 2 * samples) / 2;
#endif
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
  std::int64_t i = samples;
#ifdef QP_SIMD_X86
  if (std::endian::native == std::endian::little && IESimdLevel() >= simdSSE2) {
    std::int64_t done = 0;
    switch (samples * (bigEndian ? -1 : 1)) {
      case 1: done = Undiff16BlocksSSE2<1, false>(row, n); break;
      case 2: done = Undiff16BlocksSSE2<2, false>(row, n); break;
      case 3: done = Undiff16BlocksSSE2<3, false>(row, n); break;
      case 4: done = Undiff16BlocksSSE2<4, false>(row, n); break;
      case -1: done = Undiff16BlocksSSE2<1, true>(row, n); break;
      case -2: done = Undiff16BlocksSSE2<2, true>(row, n); break;
      case -3: done = Undiff16BlocksSSE2<3, true>(row, n); break;
      case -4: done = Undiff16BlocksSSE2<4, true>(row, n); break;
      default: break;
    }
    i = std::max<std::int64_t>(i, done);  // a whole number of pixels
  }
#endif
  for (; i < n; ++i) {
    const std::uint16_t v = Load16(row + 2 * i, bigEndian);
    const std::uint16_t l = Load16(row + 2 * (i - samples), bigEndian);
    Store16(row + 2 * i, static_cast<std::uint16_t>(v + l), bigEndian);
  }
}

}  // namespace quire
