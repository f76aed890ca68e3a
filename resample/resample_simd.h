// Exact division helpers shared by the resampler's row loops. The vector forms
// are taken at the level raster/simd.h gives; the plain ones are always built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "raster/simd.h"

#ifdef QP_SIMD_X86
#include <emmintrin.h>
#endif

namespace quire::resample_detail {

inline bool UseSse2() { return IESimdLevel() >= simdSSE2; }
inline bool UseAvx2() { return IESimdLevel() >= simdAVX2; }

inline std::uint8_t Clamp255(std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Division by a pass's weight sum d, truncated toward zero and clamped to
// 0..255. Sums at or beyond 256 * d give 255 and negative ones 0 whatever the
// exact quotient, so for 1 <= d <= kFastDivMax the quotient of the clamped sum
// is taken in single precision: with the bias the error stays below 1 / d
// (checked exhaustively for every d up to kFastDivMax and every sum).
constexpr std::int32_t kFastDivMax = 4096;
constexpr float kDivBias = 1.0f / 8192.0f;

struct TDivisor {
  std::int32_t d = 1;
  bool fast = false;
  float rcp = 1.0f;
  float lim = 256.0f;
};

inline TDivisor MakeDivisor(std::int32_t d) {
  TDivisor v;
  v.d = d;
  v.fast = d >= 1 && d <= kFastDivMax;
  v.rcp = v.fast ? 1.0f / static_cast<float>(d) : 0.0f;
  v.lim = 256.0f * static_cast<float>(d);
  return v;
}

inline std::uint8_t DivClamp(std::int32_t sum, const TDivisor& dv) {
  if (dv.fast) {
    const float n = std::min(std::max(static_cast<float>(sum), 0.0f), dv.lim);
    const int q = static_cast<int>(n * dv.rcp + kDivBias);
    return static_cast<std::uint8_t>(q > 255 ? 255 : q);
  }
  return Clamp255(sum / dv.d);
}

// Channel value of a pass: the weighted sum over the weight sum, or, where the
// weights cancel out, the sum shifted right by 8 as an unsigned number.
inline std::uint8_t Normalise(std::int32_t sum, const TDivisor& dv) {
  if (dv.d != 0) return DivClamp(sum, dv);
  const std::uint32_t u = static_cast<std::uint32_t>(sum) >> 8;
  return static_cast<std::uint8_t>(u > 255 ? 255 : u);
}

#ifdef QP_SIMD_X86
// A fast divisor spread over four lanes.
struct TDivisor4 {
  __m128 rcp, lim;
};
inline TDivisor4 MakeDivisor4(const TDivisor& dv) { return {_mm_set1_ps(dv.rcp), _mm_set1_ps(dv.lim)}; }

// Four lanes of sums divided as DivClamp does (the divisor must be fast); the
// results are 0..256, to be packed with saturation.
inline __m128i DivClamp4(__m128i sum, const TDivisor4& dv) {
  __m128 n = _mm_cvtepi32_ps(sum);
  n = _mm_min_ps(_mm_max_ps(n, _mm_setzero_ps()), dv.lim);
  n = _mm_add_ps(_mm_mul_ps(n, dv.rcp), _mm_set1_ps(kDivBias));
  return _mm_cvttps_epi32(n);
}
inline __m128i DivClamp4(__m128i sum, const TDivisor& dv) { return DivClamp4(sum, MakeDivisor4(dv)); }
inline std::int32_t LoadPair(const std::int16_t* w) {
  std::int32_t v;
  std::memcpy(&v, w, 4);
  return v;
}
#endif

}  // namespace quire::resample_detail
