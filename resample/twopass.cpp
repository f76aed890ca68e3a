// The weighted two-pass engine of the kernel filters: a horizontal pass into a
// narrow work plane, then a vertical pass, each split over worker threads that
// write disjoint rows. Every row is computed on its own, so the result does not
// depend on the number of workers.
//
// All sums are exact integers, so the vector loops below give the same bytes as
// the plain loops (taken at the scalar level, on targets without SSE2 and for odd
// weights).
#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "raster/rowkernels.h"
#include "raster/simd.h"
#include "resample/resample_internal.h"
#include "resample/resample_simd.h"

#ifdef QP_SIMD_X86
#include <immintrin.h>
#endif

namespace quire::resample_detail {

TIEWorkBitmap::TIEWorkBitmap(int BmpWidth, int BmpHeight, int BmpBitCount)
    : fWidth(BmpWidth), fHeight(BmpHeight), fBitCount(BmpBitCount) {
  fRowLen = ((static_cast<std::int64_t>(BmpWidth) * BmpBitCount + 31) >> 5) * 4;
  fBits.reset(new std::uint8_t[static_cast<std::size_t>(fRowLen * BmpHeight + kWorkSlack)]);
}

namespace {

inline const std::uint8_t* SrcRow(const TIEBitmap& S, int y) { return S.GetScanLine(y); }

// The divisors of a pass, one per target column (or row), with their vector
// forms made once.
struct TDivisorTable {
  std::vector<TDivisor> d;
  std::vector<float> rcp, lim;  // of every divisor, for loads across targets
  std::vector<bool> allFast;    // per group of four targets
#ifdef QP_SIMD_X86
  std::vector<TDivisor4> v;
#endif
};

TDivisorTable Divisors(const TContribTable& ct, bool zeroAs256) {
  TDivisorTable t;
  t.d.reserve(ct.Runs.size());
  for (const TContribRun& r : ct.Runs) {
    t.d.push_back(MakeDivisor(r.WeightSum == 0 && zeroAs256 ? 256 : r.WeightSum));
    t.rcp.push_back(t.d.back().rcp);
    t.lim.push_back(t.d.back().lim);
#ifdef QP_SIMD_X86
    t.v.push_back(MakeDivisor4(t.d.back()));
#endif
  }
  for (std::size_t i = 0; i + 4 <= t.d.size(); i += 4)
    t.allFast.push_back(t.d[i].fast && t.d[i + 1].fast && t.d[i + 2].fast && t.d[i + 3].fast);
  return t;
}

// --- horizontal passes -------------------------------------------------------

// Widens a 24-bit row to four 16-bit lanes per pixel (b, g, r, 0), pixel x at
// wide[x * stride] (stride 2 interleaves two rows). rowBytes is how far the row
// may be read (its Rowlen), so groups of four pixels are loaded 16 bytes at a
// time while that stays inside the row.
void Widen24(const std::uint8_t* src, int sw, [[maybe_unused]] std::int64_t rowBytes, std::uint64_t* wide, int stride) {
  int x = 0;
#ifdef QP_SIMD_X86
  const __m128i z = _mm_setzero_si128();
  const __m128i low48 = _mm_set_epi32(0xFFFF, -1, 0xFFFF, -1);
  const bool sse2 = UseSse2();
  for (; sse2 && x + 4 <= sw && 3 * static_cast<std::int64_t>(x) + 16 <= rowBytes; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    const __m128i lo = _mm_unpacklo_epi8(v, z);                     // b0 g0 r0 b1 g1 r1 b2 g2
    const __m128i hi = _mm_unpacklo_epi8(_mm_srli_si128(v, 6), z);  // b2 g2 r2 b3 g3 r3 b4 g4
    const __m128i p01 = _mm_and_si128(_mm_unpacklo_epi64(lo, _mm_srli_si128(lo, 6)), low48);
    const __m128i p23 = _mm_and_si128(_mm_unpacklo_epi64(hi, _mm_srli_si128(hi, 6)), low48);
    std::uint64_t* out = wide + static_cast<std::ptrdiff_t>(x) * stride;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), p01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + stride), _mm_srli_si128(p01, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * stride), p23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * stride), _mm_srli_si128(p23, 8));
  }
#endif
  for (; x < sw; ++x) {
    const std::uint8_t* p = src + 3 * x;
    wide[static_cast<std::ptrdiff_t>(x) * stride] = static_cast<std::uint64_t>(p[0]) |
                                                    (static_cast<std::uint64_t>(p[1]) << 16) |
                                                    (static_cast<std::uint64_t>(p[2]) << 32);
  }
}

// Stores one 24-bit result. Every pixel but the last writes four bytes, the
// fourth being overwritten by the next pixel.
inline void Put24(std::uint8_t* dst, std::uint32_t v, bool last) {
  if (!last)
    std::memcpy(dst, &v, 4);
  else
    std::memcpy(dst, &v, 3);
}

#ifdef QP_SIMD_X86
// One target pixel of a 24-bit row: neighbouring widened pixels interleave into one
// multiply-add per pair of weights.
void Horiz24PixelSSE2(const std::uint64_t* p, const std::int16_t* w, int count, const TDivisor& dv,
                      const TDivisor4& dv4, std::uint8_t* dst, bool last) {
  __m128i acc = _mm_setzero_si128();
  for (int k = 0; k < count; k += 2) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k + 1));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), _mm_set1_epi32(LoadPair(w + k))));
  }
  if (dv.fast) {
    const __m128i q = DivClamp4(acc, dv4);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
    Put24(dst, static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed)), last);
    return;
  }
  alignas(16) std::int32_t s[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(s), acc);
  dst[0] = DivClamp(s[0], dv);
  dst[1] = DivClamp(s[1], dv);
  dst[2] = DivClamp(s[2], dv);
}
#endif

// One 24-bit row.
void Horiz24Row(TIEBitmap const& S, int y, std::uint8_t* dst, int dw, const TContribTable& ct, const TDivisorTable& div,
                std::vector<std::uint64_t>& wide) {
  const int sw = S.Width();
  Widen24(S.GetScanLine(y), sw, S.Rowlen(), wide.data(), 1);
  std::fill(wide.begin() + sw, wide.end(), 0);
  const std::int16_t* weights = ct.Weights.data();
  [[maybe_unused]] const bool sse2 = UseSse2();
  for (int i = 0; i < dw; ++i, dst += 3) {
    const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
    const std::int16_t* w = weights + run.Offset;
    const std::uint64_t* p = wide.data() + run.First;
    const TDivisor& dv = div.d[static_cast<std::size_t>(i)];
#ifdef QP_SIMD_X86
    if (sse2) {
      Horiz24PixelSSE2(p, w, run.Count, dv, div.v[static_cast<std::size_t>(i)], dst, i + 1 == dw);
      continue;
    }
#endif
    std::int32_t s[3] = {0, 0, 0};
    for (int k = 0; k < run.Count; ++k)
      for (int c = 0; c < 3; ++c) s[c] += w[k] * static_cast<std::int32_t>((p[k] >> (16 * c)) & 0xFFFF);
    for (int c = 0; c < 3; ++c) dst[c] = DivClamp(s[c], dv);
  }
}

#ifdef QP_SIMD_X86
// Two 24-bit rows at once: the rows are interleaved pixel by pixel, so each
// pair of weights, the run and the divisor are fetched once for both.
void Horiz24Rows2(TIEBitmap const& S, int y, std::uint8_t* dstA, std::uint8_t* dstB, int dw, const TContribTable& ct,
                  const TDivisorTable& div, std::vector<std::uint64_t>& wide2) {
  const int sw = S.Width();
  Widen24(S.GetScanLine(y), sw, S.Rowlen(), wide2.data(), 2);
  Widen24(S.GetScanLine(y + 1), sw, S.Rowlen(), wide2.data() + 1, 2);
  std::fill(wide2.begin() + 2 * static_cast<std::ptrdiff_t>(sw), wide2.end(), 0);
  const std::int16_t* weights = ct.Weights.data();
  for (int i = 0; i < dw; ++i, dstA += 3, dstB += 3) {
    const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
    const std::int16_t* w = weights + run.Offset;
    const std::uint64_t* p = wide2.data() + 2 * static_cast<std::ptrdiff_t>(run.First);
    __m128i accA = _mm_setzero_si128(), accB = _mm_setzero_si128();
    for (int k = 0; k < run.Count; k += 2) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * k));      // A_k, B_k
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * k + 2));  // A_k+1, B_k+1
      const __m128i wp = _mm_set1_epi32(LoadPair(w + k));
      accA = _mm_add_epi32(accA, _mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), wp));
      accB = _mm_add_epi32(accB, _mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), wp));
    }
    const TDivisor& dv = div.d[static_cast<std::size_t>(i)];
    if (dv.fast) {
      const TDivisor4& d4 = div.v[static_cast<std::size_t>(i)];
      const __m128i ab = _mm_packs_epi32(DivClamp4(accA, d4), DivClamp4(accB, d4));
      const __m128i packed = _mm_packus_epi16(ab, ab);
      Put24(dstA, static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed)), i + 1 == dw);
      Put24(dstB, static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4))), i + 1 == dw);
      continue;
    }
    alignas(16) std::int32_t s[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), accA);
    _mm_store_si128(reinterpret_cast<__m128i*>(s + 4), accB);
    for (int c = 0; c < 3; ++c) {
      dstA[c] = DivClamp(s[c], dv);
      dstB[c] = DivClamp(s[4 + c], dv);
    }
  }
}
#endif

#ifdef QP_SIMD_X86
// DivClamp4 on eight lanes: the same single-precision steps, so the same bytes.
__attribute__((target("avx2"))) inline __m256i DivClamp8(__m256i sum, const float* rcp, const float* lim) {
  __m256 n = _mm256_cvtepi32_ps(sum);
  n = _mm256_min_ps(_mm256_max_ps(n, _mm256_setzero_ps()), _mm256_broadcast_ss(lim));
  n = _mm256_add_ps(_mm256_mul_ps(n, _mm256_broadcast_ss(rcp)), _mm256_set1_ps(kDivBias));
  return _mm256_cvttps_epi32(n);
}

// Four 24-bit rows at once, interleaved pixel by pixel as Horiz24Rows2 does two:
// one 256-bit multiply-add covers a pair of weights for two rows.
__attribute__((target("avx2"))) void Horiz24Rows4(TIEBitmap const& S, int y, std::uint8_t* const* dst, int dw,
                                                  const TContribTable& ct, const TDivisorTable& div,
                                                  std::vector<std::uint64_t>& wide4) {
  const int sw = S.Width();
  for (int r = 0; r < 4; ++r) Widen24(S.GetScanLine(y + r), sw, S.Rowlen(), wide4.data() + r, 4);
  std::fill(wide4.begin() + 4 * static_cast<std::ptrdiff_t>(sw), wide4.end(), 0);
  const std::int16_t* weights = ct.Weights.data();
  for (int i = 0; i < dw; ++i) {
    const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
    const std::int16_t* w = weights + run.Offset;
    const std::uint64_t* p = wide4.data() + 4 * static_cast<std::ptrdiff_t>(run.First);
    __m256i accAC = _mm256_setzero_si256(), accBD = _mm256_setzero_si256();
    for (int k = 0; k < run.Count; k += 2) {
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * k));      // A B | C D at k
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * k + 4));  // at k + 1
      const __m256i wp = _mm256_set1_epi32(LoadPair(w + k));
      accAC = _mm256_add_epi32(accAC, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), wp));
      accBD = _mm256_add_epi32(accBD, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), wp));
    }
    const std::size_t ix = static_cast<std::size_t>(i);
    const TDivisor& dv = div.d[ix];
    const bool last = i + 1 == dw;
    const std::ptrdiff_t at = 3 * static_cast<std::ptrdiff_t>(i);
    if (dv.fast) {
      const __m256i q = _mm256_packs_epi32(DivClamp8(accAC, &div.rcp[ix], &div.lim[ix]),
                                           DivClamp8(accBD, &div.rcp[ix], &div.lim[ix]));
      const __m256i packed = _mm256_packus_epi16(q, q);  // lanes: A B A B .. | C D C D ..
      const __m128i ab = _mm256_castsi256_si128(packed), cd = _mm256_extracti128_si256(packed, 1);
      Put24(dst[0] + at, static_cast<std::uint32_t>(_mm_cvtsi128_si32(ab)), last);
      Put24(dst[1] + at, static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(ab, 4))), last);
      Put24(dst[2] + at, static_cast<std::uint32_t>(_mm_cvtsi128_si32(cd)), last);
      Put24(dst[3] + at, static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(cd, 4))), last);
      continue;
    }
    alignas(32) std::int32_t s[16];  // A, C, B, D
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), accAC);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s + 8), accBD);
    for (int c = 0; c < 3; ++c) {
      dst[0][at + c] = DivClamp(s[c], dv);
      dst[1][at + c] = DivClamp(s[8 + c], dv);
      dst[2][at + c] = DivClamp(s[4 + c], dv);
      dst[3][at + c] = DivClamp(s[12 + c], dv);
    }
  }
}
#endif

// Each byte of a 1-bit row as eight 16-bit values, 0 or 255 per pixel.
struct TBitTable {
  alignas(16) std::int16_t v[256][8];
  TBitTable() {
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i) v[b][i] = (b & (0x80 >> i)) ? 255 : 0;
  }
};
const TBitTable kBits;

// Widens a single-channel row (8-bit, or 1-bit read as 0/255) to 16 bits.
// wide must hold at least sw + 8 values.
void Widen8(const std::uint8_t* src, int sw, [[maybe_unused]] std::int64_t rowBytes, bool oneBit, std::int16_t* wide) {
  if (oneBit) {
    for (int x = 0; x < sw; x += 8) std::memcpy(wide + x, kBits.v[src[x >> 3]], 16);
    return;
  }
  int x = 0;
#ifdef QP_SIMD_X86
  const __m128i z = _mm_setzero_si128();
  const bool sse2 = UseSse2();
  for (; sse2 && x + 16 <= sw && x + 16 <= rowBytes; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + x), _mm_unpacklo_epi8(v, z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + x + 8), _mm_unpackhi_epi8(v, z));
  }
#endif
  for (; x < sw; ++x) wide[x] = src[x];
}

#ifdef QP_SIMD_X86
// The weighted sum of one single-channel target pixel, spread over four lanes.
inline __m128i Sum8(const std::int16_t* p, const std::int16_t* w, int count) {
  __m128i acc = _mm_setzero_si128();
  for (int k = 0; k < count; k += 8)
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
  return acc;
}
#endif

// One single-channel row. Four target pixels are summed, divided and stored
// together where their divisors allow.
void Horiz8Row(const std::uint8_t* src, std::int64_t rowBytes, std::uint8_t* dst, int sw, int dw, bool oneBit,
               const TContribTable& ct, const TDivisorTable& div, std::vector<std::int16_t>& wide) {
  Widen8(src, sw, rowBytes, oneBit, wide.data());
  std::fill(wide.begin() + sw, wide.end(), 0);
  const std::int16_t* weights = ct.Weights.data();
  const std::int16_t* px = wide.data();
  int i = 0;
#ifdef QP_SIMD_X86
  const bool sse2 = UseSse2();
  for (; sse2 && i + 4 <= dw; i += 4) {
    const TContribRun* run = ct.Runs.data() + i;
    const __m128i a0 = Sum8(px + run[0].First, weights + run[0].Offset, run[0].Count);
    const __m128i a1 = Sum8(px + run[1].First, weights + run[1].Offset, run[1].Count);
    const __m128i a2 = Sum8(px + run[2].First, weights + run[2].Offset, run[2].Count);
    const __m128i a3 = Sum8(px + run[3].First, weights + run[3].Offset, run[3].Count);
    // Transpose and add: lane j becomes the sum of a_j.
    const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
    if (div.allFast[static_cast<std::size_t>(i) / 4]) {
      const TDivisor4 d4{_mm_loadu_ps(div.rcp.data() + i), _mm_loadu_ps(div.lim.data() + i)};
      const __m128i q = DivClamp4(sums, d4);
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
      const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
      std::memcpy(dst + i, &v, 4);
      continue;
    }
    alignas(16) std::int32_t s[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sums);
    for (int j = 0; j < 4; ++j) dst[i + j] = Normalise(s[j], div.d[static_cast<std::size_t>(i + j)]);
  }
#endif
  for (; i < dw; ++i) {
    const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
    const std::int16_t* w = weights + run.Offset;
    const std::int16_t* p = px + run.First;
    std::int32_t sum = 0;
    for (int k = 0; k < run.Count; ++k) sum += w[k] * p[k];
    dst[i] = Normalise(sum, div.d[static_cast<std::size_t>(i)]);
  }
}

// The worker threads of one pass; they are all joined before it returns, also
// when an exception passes.
class TIEThreadPool {
 public:
  TIEThreadPool() = default;
  TIEThreadPool(const TIEThreadPool&) = delete;
  TIEThreadPool& operator=(const TIEThreadPool&) = delete;
  ~TIEThreadPool() { Join(); }
  template <typename Fn>
  void Add(Fn&& fn) {
    fThreads.emplace_back(std::forward<Fn>(fn));
  }
  // Waits for each thread in order, then empties the list.
  void Join() {
    for (auto& t : fThreads)
      if (t.joinable()) t.join();
    fThreads.clear();
  }

 private:
  std::vector<std::thread> fThreads;
};

// Splits n rows over the workers: each gets n div N rows, the last one the
// rest. Worker 0 runs on the calling thread and alone reports progress.
// rows(worker, firstRow, count) must not throw (buffers are made beforehand).
template <typename RowsFn>
void RunSplit(int sh, int workers, RowsFn rows) {
  const int t = sh / workers;
  TIEThreadPool pool;
  for (int k = 1; k < workers; ++k) {
    const int start = k * t;
    const int count = (k == workers - 1) ? sh - (workers - 1) * t : t;
    if (count > 0) pool.Add([=] { rows(k, start, count); });
  }
  const int count0 = (workers == 1) ? sh : t;
  if (count0 > 0) rows(0, 0, count0);
  pool.Join();
}

// --- vertical pass -----------------------------------------------------------

#ifdef QP_SIMD_X86
// The vector loop of VertRow on 32 bytes at a time; returns the bytes done.
__attribute__((target("avx2"))) int VertBlocksAVX2(const std::vector<const std::uint8_t*>& rows, const std::int16_t* w,
                                                   int bytes, const TDivisor& dv, const float* rcp, const float* lim,
                                                   std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const int pairs = static_cast<int>(rows.size()) / 2;
  int x = 0;
  for (; x + 32 <= bytes; x += 32) {
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (int j = 0; j < pairs; ++j) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * j] + x));
      const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * j + 1] + x));
      const __m256i wp = _mm256_set1_epi32(LoadPair(w + 2 * j));
      const __m256i l0 = _mm256_unpacklo_epi8(r0, zero), l1 = _mm256_unpacklo_epi8(r1, zero);
      const __m256i h0 = _mm256_unpackhi_epi8(r0, zero), h1 = _mm256_unpackhi_epi8(r1, zero);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi16(l0, l1), wp));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi16(l0, l1), wp));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi16(h0, h1), wp));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi16(h0, h1), wp));
    }
    if (dv.fast) {
      a0 = DivClamp8(a0, rcp, lim);
      a1 = DivClamp8(a1, rcp, lim);
      a2 = DivClamp8(a2, rcp, lim);
      a3 = DivClamp8(a3, rcp, lim);
    } else {  // unsigned shift; packing saturates to 255
      a0 = _mm256_srli_epi32(a0, 8);
      a1 = _mm256_srli_epi32(a1, 8);
      a2 = _mm256_srli_epi32(a2, 8);
      a3 = _mm256_srli_epi32(a3, 8);
    }
    // Every step stays within its 128-bit lane, so the bytes come out in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_packus_epi16(_mm256_packs_epi32(a0, a1), _mm256_packs_epi32(a2, a3)));
  }
  return x;
}
#endif

// One target row of `bytes` channel values from the work plane.
void VertRow(TIEWorkBitmap& work, const TContribTable& ct, int i, int bytes, const TDivisorTable& div,
             std::vector<const std::uint8_t*>& rows, std::vector<std::int32_t>& acc, std::uint8_t* out) {
  const TDivisor& dv = div.d[static_cast<std::size_t>(i)];
  const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
  const std::int16_t* w = ct.Weights.data() + run.Offset;
  rows.clear();
  for (int k = 0; k < run.Count; ++k) rows.push_back(work.GetScanline(run.First + k));
  int x = 0;
#ifdef QP_SIMD_X86
  if (UseSse2() && (dv.fast || dv.d == 0)) {
    if (run.Count % 2 != 0) rows.push_back(rows.front());  // paired with a zero weight
    const __m128i zero = _mm_setzero_si128();
    const int pairs = static_cast<int>(rows.size()) / 2;
    if (UseAvx2())
      x = VertBlocksAVX2(rows, w, bytes, dv, &div.rcp[static_cast<std::size_t>(i)],
                         &div.lim[static_cast<std::size_t>(i)], out);
    for (; x + 16 <= bytes; x += 16) {
      __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
      for (int j = 0; j < pairs; ++j) {
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j] + x));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j + 1] + x));
        const __m128i wp = _mm_set1_epi32(LoadPair(w + 2 * j));
        const __m128i l0 = _mm_unpacklo_epi8(r0, zero), l1 = _mm_unpacklo_epi8(r1, zero);
        const __m128i h0 = _mm_unpackhi_epi8(r0, zero), h1 = _mm_unpackhi_epi8(r1, zero);
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(l0, l1), wp));
        a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(l0, l1), wp));
        a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(h0, h1), wp));
        a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(h0, h1), wp));
      }
      if (dv.fast) {
        const TDivisor4& d4 = div.v[static_cast<std::size_t>(i)];
        a0 = DivClamp4(a0, d4);
        a1 = DivClamp4(a1, d4);
        a2 = DivClamp4(a2, d4);
        a3 = DivClamp4(a3, d4);
      } else {  // unsigned shift; packing saturates to 255
        a0 = _mm_srli_epi32(a0, 8);
        a1 = _mm_srli_epi32(a1, 8);
        a2 = _mm_srli_epi32(a2, 8);
        a3 = _mm_srli_epi32(a3, 8);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3)));
    }
  }
#endif
  if (x == bytes) return;
  std::int32_t* a = acc.data();
  std::fill(acc.begin() + x, acc.begin() + bytes, 0);
  for (int k = 0; k < run.Count; ++k) {
    const std::int32_t wk = w[k];
    const std::uint8_t* row = rows[static_cast<std::size_t>(k)];
    for (int t = x; t < bytes; ++t) a[t] += wk * row[t];
  }
  for (int t = x; t < bytes; ++t) out[t] = Normalise(a[t], dv);
}

// The vertical pass, its target rows split over the workers like the source
// rows of the horizontal pass (one worker for a file-located target, whose
// rows cannot be fetched from several threads).
void VerticalPass(TIEWorkBitmap& work, TIEBitmap& T, const TContribTable& vc, int bytes, bool grayTo24, int sh,
                  double per1, int workers, TProgressSink& progress) {
  const TDivisorTable div = Divisors(vc, false);
  const int dh = T.Height();
  if (T.Location() == ieFile) workers = 1;
  struct TBuffers {
    std::vector<const std::uint8_t*> rows;
    std::vector<std::int32_t> acc;
    std::vector<std::uint8_t> line;
  };
  std::vector<TBuffers> bufs(static_cast<std::size_t>(workers));
  for (TBuffers& b : bufs) {
    b.rows.reserve(static_cast<std::size_t>(vc.MaxCount) + 1);
    b.acc.resize(static_cast<std::size_t>(bytes));
    b.line.resize(static_cast<std::size_t>(bytes));
  }
  RunSplit(dh, workers, [&](int worker, int i0, int n) {
    TBuffers& b = bufs[static_cast<std::size_t>(worker)];
    for (int r = 0; r < n; ++r) {
      const int i = i0 + r;
      VertRow(work, vc, i, bytes, div, b.rows, b.acc, b.line.data());
      std::uint8_t* out = T.GetScanLine(i);
      if (grayTo24) {
        IEGray8ToBGR24(b.line.data(), out, bytes);
      } else {
        std::memcpy(out, b.line.data(), b.line.size());
      }
      if (worker == 0) progress.Report(static_cast<int>((sh + static_cast<double>(r) * workers + 1) * per1));
    }
  });
}

}  // namespace

int WorkerCount(const TIEBitmap& S) {
  if (S.Location() == ieFile) return 1;
  return ResampleThreadCount();
}

void Resample24Kernel(TIEBitmap& S, TIEBitmap& T, const TResampleKernel& k, int threads, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height();
  const int dw = T.Width(), dh = T.Height();
  const TContribTable hc = BuildContributions(sw, dw, k);
  const TDivisorTable hdiv = Divisors(hc, true);
  TIEWorkBitmap work(dw, sh, 24);
  const double per1 = 100.0 / (sh + dh + 0.5);
  const int workers = std::clamp(threads, 1, std::max(1, sh));
  const TIEBitmap& src = S;

  // Row pairs need two source rows at a time, which a file-located source
  // cannot give.
  const bool pairs = UseSse2() && S.Location() != ieFile;
  const bool quads = pairs && UseAvx2();
  std::vector<std::vector<std::uint64_t>> wide(static_cast<std::size_t>(workers));
  for (auto& w : wide) w.resize((quads ? 4 : 2) * (static_cast<std::size_t>(sw) + kWeightPad + 1));
  RunSplit(sh, workers, [&](int worker, int y0, int n) {
    auto& buf = wide[static_cast<std::size_t>(worker)];
    for (int r = 0; r < n;) {
      const int y = y0 + r;
#ifdef QP_SIMD_X86
      if (quads && r + 3 < n) {
        std::uint8_t* const dst[4] = {work.GetScanline(y), work.GetScanline(y + 1), work.GetScanline(y + 2),
                                      work.GetScanline(y + 3)};
        Horiz24Rows4(src, y, dst, dw, hc, hdiv, buf);
        if (worker == 0) progress.Report(static_cast<int>((static_cast<double>(r + 3) * workers + 1) * per1));
        r += 4;
        continue;
      }
      if (pairs && r + 1 < n) {
        Horiz24Rows2(src, y, work.GetScanline(y), work.GetScanline(y + 1), dw, hc, hdiv, buf);
        if (worker == 0) progress.Report(static_cast<int>((static_cast<double>(r) * workers + 1) * per1));
        ++r;
      } else
#endif
      {
        Horiz24Row(src, y, work.GetScanline(y), dw, hc, hdiv, buf);
      }
      if (worker == 0) progress.Report(static_cast<int>((static_cast<double>(r) * workers + 1) * per1));
      ++r;
    }
  });

  const TContribTable vc = BuildContributions(sh, dh, k);
  VerticalPass(work, T, vc, dw * 3, false, sh, per1, workers, progress);
}

void Resample8Kernel(TIEBitmap& S, TIEBitmap& T, const TResampleKernel& k, int threads, bool oneBit,
                     TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height();
  const int dw = T.Width(), dh = T.Height();
  const TContribTable hc = BuildContributions(sw, dw, k);
  const TDivisorTable hdiv = Divisors(hc, false);
  TIEWorkBitmap work(dw, sh, 8);
  const double per1 = 100.0 / (sh + dh + 0.5);
  const int workers = std::clamp(threads, 1, std::max(1, sh));
  const TIEBitmap& src = S;

  std::vector<std::vector<std::int16_t>> wide(static_cast<std::size_t>(workers));
  for (auto& w : wide) w.resize(static_cast<std::size_t>(sw) + kWeightPad + 16);
  RunSplit(sh, workers, [&](int worker, int y0, int n) {
    for (int r = 0; r < n; ++r) {
      Horiz8Row(SrcRow(src, y0 + r), src.Rowlen(), work.GetScanline(y0 + r), sw, dw, oneBit, hc, hdiv,
                wide[static_cast<std::size_t>(worker)]);
      if (worker == 0) progress.Report(static_cast<int>((static_cast<double>(r) * workers + 1) * per1));
    }
  });

  const TContribTable vc = BuildContributions(sh, dh, k);
  VerticalPass(work, T, vc, dw, oneBit, sh, per1, workers, progress);
}

}  // namespace quire::resample_detail
