#include "raster/rowkernels.h"

#include <cstring>

#include "raster/convert.h"
#include "raster/simd.h"

#ifdef QP_SIMD_X86
#include <immintrin.h>
#endif

namespace quire {

namespace {

TIESimdLevel Level() { return IESimdLevel(); }

// ---- scalar -----------------------------------------------------------------

void SwapScalar(const std::uint8_t* in, std::uint8_t* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i, in += 3, out += 3) {
    const std::uint8_t b = in[0], g = in[1], r = in[2];
    out[0] = r, out[1] = g, out[2] = b;
  }
}

void GrayScalar(const std::uint8_t* p, std::uint8_t* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i, p += 3) out[i] = static_cast<std::uint8_t>(IEGray(p[2], p[1], p[0]));
}

void ExpandScalar(const std::uint8_t* gray, std::uint8_t* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i, out += 3) out[0] = out[1] = out[2] = gray[i];
}

void Gray16Scalar(const std::uint8_t* words, std::uint8_t* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i, out += 3) out[0] = out[1] = out[2] = words[2 * i + 1];
}

void SumScalar(const std::uint8_t* p, std::int64_t n, std::int64_t sums[3]) {
  for (std::int64_t i = 0; i < n; ++i, p += 3) sums[0] += p[0], sums[1] += p[1], sums[2] += p[2];
}

void CMYKScalar(const std::uint8_t* p, std::uint8_t* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i, p += 4, out += 3) {
    const int c = p[0], m = p[1], y = p[2], k = p[3];
    out[0] = static_cast<std::uint8_t>(y * k / 255);
    out[1] = static_cast<std::uint8_t>(m * k / 255);
    out[2] = static_cast<std::uint8_t>(c * k / 255);
  }
}

void RGB48Scalar(const std::uint8_t* p, std::uint8_t* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i, p += 6, out += 3) out[0] = p[5], out[1] = p[3], out[2] = p[1];
}

void PackScalar(const std::uint8_t* gray, std::uint8_t* bits, std::int64_t n, int threshold) {
  std::uint8_t acc = 0;
  std::int64_t i = 0;
  for (; i < n; ++i) {
    acc = static_cast<std::uint8_t>(acc << 1 | (gray[i] >= threshold ? 1 : 0));
    if ((i & 7) == 7) {
      bits[i >> 3] = acc;
      acc = 0;
    }
  }
  if ((n & 7) != 0) bits[n >> 3] = static_cast<std::uint8_t>(acc << (8 - (n & 7)));
}

#ifdef QP_SIMD_X86
// ---- SSE2 -------------------------------------------------------------------

// Lane masks of a 48-byte block (three vectors): the byte of a pixel taken from
// two lanes up, kept, or taken from two lanes down.
struct TSwapMasks {
  __m128i up[3], keep[3], down[3];
  TSwapMasks() {
    for (int j = 0; j < 3; ++j) {
      alignas(16) std::uint8_t u[16], k[16], d[16];
      for (int l = 0; l < 16; ++l) {
        const int m = (16 * j + l) % 3;
        u[l] = m == 0 ? 0xFF : 0;
        k[l] = m == 1 ? 0xFF : 0;
        d[l] = m == 2 ? 0xFF : 0;
      }
      up[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(u));
      keep[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(k));
      down[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
    }
  }
};
const TSwapMasks kSwap;

// One vector v of the block with its neighbours (original bytes).
inline __m128i SwapVector(__m128i prev, __m128i v, __m128i next, int j) {
  const __m128i up = _mm_or_si128(_mm_srli_si128(v, 2), _mm_slli_si128(next, 14));
  const __m128i down = _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(prev, 14));
  return _mm_or_si128(_mm_and_si128(v, kSwap.keep[j]),
                      _mm_or_si128(_mm_and_si128(up, kSwap.up[j]), _mm_and_si128(down, kSwap.down[j])));
}

// Blocks of 16 pixels while a vector past the block can be read; every vector
// is loaded before any store can reach it, so the swap also works in place.
// Returns the pixels done.
std::int64_t SwapSSE2(const std::uint8_t* in, std::uint8_t* out, std::int64_t n) {
  const std::int64_t bytes = 3 * n;
  std::int64_t i = 0;
  if (bytes < 64) return 0;
  __m128i prev = _mm_setzero_si128();  // the first pixel never reads below the row
  __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  for (; i + 64 <= bytes; i += 48) {
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), SwapVector(prev, v0, v1, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), SwapVector(v0, v1, v2, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), SwapVector(v1, v2, v3, 2));
    prev = v2;
    v0 = v3;
  }
  return i / 3;
}

// Channel masks of a 48-byte block: byte lanes of B, G and R in each vector.
struct TChannelMasks {
  __m128i m[3][3];  // [vector][channel]
  TChannelMasks() {
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c) {
        alignas(16) std::uint8_t b[16];
        for (int l = 0; l < 16; ++l) b[l] = (16 * j + l) % 3 == c ? 0xFF : 0;
        m[j][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
      }
  }
};
const TChannelMasks kChannels;

// Sums of 16 pixels a step: each channel's bytes masked out and added up by
// sums of absolute differences against zero. Returns the pixels done.
std::int64_t SumSSE2(const std::uint8_t* p, std::int64_t n, std::int64_t sums[3]) {
  const __m128i z = _mm_setzero_si128();
  __m128i acc[3] = {z, z, z};
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 3; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i + 16 * j));
      for (int c = 0; c < 3; ++c)
        acc[c] = _mm_add_epi64(acc[c], _mm_sad_epu8(_mm_and_si128(v, kChannels.m[j][c]), z));
    }
  }
  for (int c = 0; c < 3; ++c) {
    alignas(16) std::int64_t two[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(two), acc[c]);
    sums[c] += two[0] + two[1];
  }
  return i;
}

// Two pixels B G R x in each 64-bit lane to B G R B G R in its low six bytes.
inline __m128i Drop4th(__m128i v) {
  const __m128i low3 = _mm_set1_epi64x(0xFFFFFF);
  return _mm_or_si128(_mm_and_si128(v, low3), _mm_andnot_si128(low3, _mm_srli_epi64(v, 8)));
}

// Four pixels a step. Each ink times K is at most 65025, and for such x
// x div 255 = (x + 1 + (x >> 8)) >> 8 (checked for every x by the tests), which
// stays within 16 bits. The stores reach two bytes past the four pixels, so the
// loop stops while two more pixels follow; in place, they never reach input not
// yet read. Returns the pixels done.
std::int64_t CMYKSSE2(const std::uint8_t* p, std::uint8_t* out, std::int64_t n) {
  const __m128i z = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const auto div255 = [&](__m128i x) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
  };
  std::int64_t i = 0;
  for (; i + 6 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
    __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);  // c m y k, two pixels each
    const __m128i klo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, 0xFF), 0xFF);
    const __m128i khi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, 0xFF), 0xFF);
    lo = div255(_mm_mullo_epi16(lo, klo));  // r g b x
    hi = div255(_mm_mullo_epi16(hi, khi));
    // r g b x -> b g r x in every pixel
    lo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, 0xC6), 0xC6);
    hi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, 0xC6), 0xC6);
    const __m128i bgr = Drop4th(_mm_packus_epi16(lo, hi));
    std::uint8_t* o = out + 3 * i;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bgr);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_srli_si128(bgr, 8));
  }
  return i;
}

// Eight pixels (48 bytes) a step to their high bytes in R, G, B order, left for
// the caller to swap. Returns the pixels done.
std::int64_t RGB48HighSSE2(const std::uint8_t* p, std::uint8_t* out, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint8_t* s = p + 6 * i;
    const __m128i a = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 8);
    const __m128i b = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), 8);
    const __m128i c = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_packus_epi16(a, b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * i + 16), _mm_packus_epi16(c, c));
  }
  return i;
}

// Threshold and packing of 16 pixels a step: the lanes of each half are
// reversed so that the sign-bit mask has the leftmost pixel in the high bit.
std::int64_t PackSSE2(const std::uint8_t* gray, std::uint8_t* bits, std::int64_t n, int threshold) {
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + i));
    __m128i white = _mm_cmpeq_epi8(_mm_max_epu8(g, t), g);
    white = _mm_shufflehi_epi16(_mm_shufflelo_epi16(white, 0x1B), 0x1B);
    white = _mm_or_si128(_mm_slli_epi16(white, 8), _mm_srli_epi16(white, 8));
    const auto m = static_cast<std::uint16_t>(_mm_movemask_epi8(white));
    std::memcpy(bits + (i >> 3), &m, 2);  // little-endian: pixels i..i+7 first
  }
  return i;
}

// ---- AVX2 -------------------------------------------------------------------

// The weights keep every product and sum within 16 bits.
static_assert(kIERedToGrayCoef + kIEGreenToGrayCoef + kIEBlueToGrayCoef <= 257);

// 16 pixels a step, as two groups of 8 (one per 128-bit lane). The channels are
// gathered into 16-bit lanes, weighted and summed, and the sum s < 65536 is
// divided by 100 as (s div 4) div 25 = ((s >> 2) * 5243) >> 17, exact for every
// s < 65536 (the tests compare all weighted sums with the plain division).
__attribute__((target("avx2"))) std::int64_t GrayAVX2(const std::uint8_t* p, std::uint8_t* out, std::int64_t n) {
  // From A = bytes 0..15 and B = bytes 8..23 of a group of 8 pixels.
  const __m256i bA = _mm256_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 12, -1, 15, -1, -1, -1, -1, -1, 0, -1, 3, -1, 6,
                                      -1, 9, -1, 12, -1, 15, -1, -1, -1, -1, -1);
  const __m256i bB = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, -1, 13, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1, 10, -1, 13, -1);
  const __m256i gA = _mm256_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1, 1, -1, 4, -1, 7,
                                      -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1);
  const __m256i gB = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, 8, -1, 11, -1, 14, -1);
  const __m256i rA = _mm256_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1, 2, -1, 5, -1, 8,
                                      -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1);
  const __m256i rB = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, -1, 12, -1, 15, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, 9, -1, 12, -1, 15, -1);
  const __m256i wr = _mm256_set1_epi16(kIERedToGrayCoef);
  const __m256i wg = _mm256_set1_epi16(kIEGreenToGrayCoef);
  const __m256i wb = _mm256_set1_epi16(kIEBlueToGrayCoef);
  const __m256i magic = _mm256_set1_epi16(5243);
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* s = p + 3 * i;
    const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 24),
                                          reinterpret_cast<const __m128i*>(s));
    const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 32),
                                          reinterpret_cast<const __m128i*>(s + 8));
    const __m256i bl = _mm256_or_si256(_mm256_shuffle_epi8(a, bA), _mm256_shuffle_epi8(b, bB));
    const __m256i gr = _mm256_or_si256(_mm256_shuffle_epi8(a, gA), _mm256_shuffle_epi8(b, gB));
    const __m256i rd = _mm256_or_si256(_mm256_shuffle_epi8(a, rA), _mm256_shuffle_epi8(b, rB));
    __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(rd, wr), _mm256_mullo_epi16(gr, wg));
    sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(bl, wb));
    const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_srli_epi16(sum, 2), magic), 1);
    // The low byte, as the plain loop's cast keeps it when the weights add up to more than 100.
    const __m256i low = _mm256_and_si256(q, _mm256_set1_epi16(0xFF));
    const __m256i packed = _mm256_packus_epi16(low, low);  // lane k: its 8 grays twice
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i + 8), _mm256_extracti128_si256(packed, 1));
  }
  return i;
}

// 16 grays (bytes, or the high bytes of words) to 48 bytes a step, each gray
// repeated three times by byte shuffles.
template <bool Words>
__attribute__((target("avx2"))) std::int64_t ExpandAVX2(const std::uint8_t* gray, std::uint8_t* out,
                                                         std::int64_t n) {
  const __m128i s0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i s1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i s2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i g;
    if constexpr (Words) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + 2 * i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + 2 * i + 16));
      g = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    } else {
      g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + i));
    }
    std::uint8_t* o = out + 3 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(g, s0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_shuffle_epi8(g, s1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm_shuffle_epi8(g, s2));
  }
  return i;
}
#endif

}  // namespace

void IESwapRB24(const std::uint8_t* in, std::uint8_t* out, std::int64_t n) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdSSE2) done = SwapSSE2(in, out, n);
#endif
  SwapScalar(in + 3 * done, out + 3 * done, n - done);
}

void IEGray8FromBGR24(const std::uint8_t* bgr, std::uint8_t* out, std::int64_t n) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdAVX2) done = GrayAVX2(bgr, out, n);
#endif
  GrayScalar(bgr + 3 * done, out + done, n - done);
}

void IEGray8ToBGR24(const std::uint8_t* gray, std::uint8_t* out, std::int64_t n) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdAVX2) done = ExpandAVX2<false>(gray, out, n);
#endif
  ExpandScalar(gray + done, out + 3 * done, n - done);
}

void IEGray16ToBGR24(const std::uint8_t* words, std::uint8_t* out, std::int64_t n) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdAVX2) done = ExpandAVX2<true>(words, out, n);
#endif
  Gray16Scalar(words + 2 * done, out + 3 * done, n - done);
}

void IECMYKToBGR24(const std::uint8_t* cmyk, std::uint8_t* out, std::int64_t n) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdSSE2) done = CMYKSSE2(cmyk, out, n);
#endif
  CMYKScalar(cmyk + 4 * done, out + 3 * done, n - done);
}

void IERGB48ToBGR24(const std::uint8_t* rgb48, std::uint8_t* out, std::int64_t n) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdSSE2) {
    done = RGB48HighSSE2(rgb48, out, n);
    IESwapRB24(out, out, done);
  }
#endif
  RGB48Scalar(rgb48 + 6 * done, out + 3 * done, n - done);
}

void IESumBGR24(const std::uint8_t* bgr, std::int64_t n, std::int64_t sums[3]) {
  sums[0] = sums[1] = sums[2] = 0;
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdSSE2) done = SumSSE2(bgr, n, sums);
#endif
  SumScalar(bgr + 3 * done, n - done, sums);
}

void IEPackThreshold(const std::uint8_t* gray, std::uint8_t* bits, std::int64_t n, int threshold) {
  std::int64_t done = 0;
#ifdef QP_SIMD_X86
  if (Level() >= simdSSE2 && threshold >= 1 && threshold <= 255) done = PackSSE2(gray, bits, n, threshold);
#endif
  PackScalar(gray + done, bits + done / 8, n - done, threshold);
}

}  // namespace quire
