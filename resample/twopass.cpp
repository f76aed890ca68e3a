// The weighted two-pass engine of the kernel filters: a horizontal pass into a
// narrow work plane (split over worker threads), then a vertical pass.
//
// All sums are exact integers, so the vector loops below give the same bytes as
// the plain loops (which remain for targets without SSE2 and for odd weights).
#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "resample/resample_internal.h"
#include "resample/resample_simd.h"

namespace quire::resample_detail {

TIEWorkBitmap::TIEWorkBitmap(int BmpWidth, int BmpHeight, int BmpBitCount)
    : fWidth(BmpWidth), fHeight(BmpHeight), fBitCount(BmpBitCount) {
  fRowLen = ((static_cast<std::int64_t>(BmpWidth) * BmpBitCount + 31) >> 5) * 4;
  fBits.reset(new std::uint8_t[static_cast<std::size_t>(fRowLen * BmpHeight + kWorkSlack)]);
}

namespace {

inline const std::uint8_t* SrcRow(const TIEBitmap& S, int y) { return S.GetScanLine(y); }

std::vector<TDivisor> Divisors(const TContribTable& ct, bool zeroAs256) {
  std::vector<TDivisor> v;
  v.reserve(ct.Runs.size());
  for (const TContribRun& r : ct.Runs) v.push_back(MakeDivisor(r.WeightSum == 0 && zeroAs256 ? 256 : r.WeightSum));
  return v;
}

// --- horizontal passes -------------------------------------------------------

// One 24-bit row. Pixels are widened to four 16-bit lanes (b, g, r, 0) so that
// two neighbours interleave into one multiply-add per pair of weights.
void Horiz24Row(const std::uint8_t* src, std::uint8_t* dst, int sw, int dw, const TContribTable& ct,
                const std::vector<TDivisor>& div, std::vector<std::uint64_t>& wide) {
  for (int x = 0; x < sw; ++x, src += 3)
    wide[static_cast<std::size_t>(x)] = static_cast<std::uint64_t>(src[0]) | (static_cast<std::uint64_t>(src[1]) << 16) |
                                        (static_cast<std::uint64_t>(src[2]) << 32);
  std::fill(wide.begin() + sw, wide.end(), 0);
  const std::int16_t* weights = ct.Weights.data();
  for (int i = 0; i < dw; ++i, dst += 3) {
    const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
    const std::int16_t* w = weights + run.Offset;
    const std::uint64_t* p = wide.data() + run.First;
    const TDivisor& dv = div[static_cast<std::size_t>(i)];
#ifdef QP_RESAMPLE_SSE2
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < run.Count; k += 2) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k + 1));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), _mm_set1_epi32(LoadPair(w + k))));
    }
    if (dv.fast) {
      const __m128i q = DivClamp4(acc, dv);
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
      const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
      std::memcpy(dst, &v, i + 1 < dw ? 4 : 3);  // the fourth byte is overwritten next
      continue;
    }
    alignas(16) std::int32_t s[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), acc);
    dst[0] = DivClamp(s[0], dv);
    dst[1] = DivClamp(s[1], dv);
    dst[2] = DivClamp(s[2], dv);
#else
    std::int32_t s[3] = {0, 0, 0};
    for (int k = 0; k < run.Count; ++k)
      for (int c = 0; c < 3; ++c) s[c] += w[k] * static_cast<std::int32_t>((p[k] >> (16 * c)) & 0xFFFF);
    for (int c = 0; c < 3; ++c) dst[c] = DivClamp(s[c], dv);
#endif
  }
}

// Bytes of a 1-bit source row, 0 or 255 per pixel.
struct TBitTable {
  std::uint8_t v[256][8];
  TBitTable() {
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i) v[b][i] = (b & (0x80 >> i)) ? 255 : 0;
  }
};
const TBitTable kBits;

// One single-channel row (8-bit, or a 1-bit row read as 0/255).
void Horiz8Row(const std::uint8_t* src, std::uint8_t* dst, int sw, int dw, bool oneBit, const TContribTable& ct,
               const std::vector<TDivisor>& div, std::vector<std::int16_t>& wide) {
  if (oneBit) {
    for (int x = 0; x < sw; x += 8) {
      const std::uint8_t* b = kBits.v[src[x >> 3]];
      for (int i = 0; i < 8 && x + i < sw; ++i) wide[static_cast<std::size_t>(x + i)] = b[i];
    }
  } else {
    for (int x = 0; x < sw; ++x) wide[static_cast<std::size_t>(x)] = src[x];
  }
  std::fill(wide.begin() + sw, wide.end(), 0);
  const std::int16_t* weights = ct.Weights.data();
  for (int i = 0; i < dw; ++i) {
    const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
    const std::int16_t* w = weights + run.Offset;
    const std::int16_t* p = wide.data() + run.First;
#ifdef QP_RESAMPLE_SSE2
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < run.Count; k += 8)
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    const std::int32_t sum = _mm_cvtsi128_si32(acc);
#else
    std::int32_t sum = 0;
    for (int k = 0; k < run.Count; ++k) sum += w[k] * p[k];
#endif
    dst[i] = Normalise(sum, div[static_cast<std::size_t>(i)]);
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

// Splits the rows over the workers: each gets sh div N rows, the last one the
// rest. Worker 0 runs on the calling thread and alone reports progress.
// rows(worker, firstRow, count) must not throw (buffers are made beforehand).
template <typename RowsFn>
void RunHorizontal(int sh, int workers, RowsFn rows) {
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

// One target row of `bytes` channel values from the work plane.
void VertRow(TIEWorkBitmap& work, const TContribTable& ct, int i, int bytes, const TDivisor& dv,
             std::vector<const std::uint8_t*>& rows, std::vector<std::int32_t>& acc, std::uint8_t* out) {
  const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
  const std::int16_t* w = ct.Weights.data() + run.Offset;
  rows.clear();
  for (int k = 0; k < run.Count; ++k) rows.push_back(work.GetScanline(run.First + k));
  int x = 0;
#ifdef QP_RESAMPLE_SSE2
  if (run.Count % 2 != 0) rows.push_back(rows.front());  // paired with a zero weight
  const __m128i zero = _mm_setzero_si128();
  const int pairs = static_cast<int>(rows.size()) / 2;
  if (dv.fast || dv.d == 0) {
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
        a0 = DivClamp4(a0, dv);
        a1 = DivClamp4(a1, dv);
        a2 = DivClamp4(a2, dv);
        a3 = DivClamp4(a3, dv);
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

void VerticalPass(TIEWorkBitmap& work, TIEBitmap& T, const TContribTable& vc, int bytes, bool grayTo24,
                  int sh, double per1, TProgressSink& progress) {
  const std::vector<TDivisor> div = Divisors(vc, false);
  std::vector<const std::uint8_t*> rows;
  std::vector<std::int32_t> acc(static_cast<std::size_t>(bytes));
  std::vector<std::uint8_t> line(static_cast<std::size_t>(bytes));
  const int dh = T.Height();
  for (int i = 0; i < dh; ++i) {
    VertRow(work, vc, i, bytes, div[static_cast<std::size_t>(i)], rows, acc, line.data());
    std::uint8_t* out = T.GetScanLine(i);
    if (grayTo24) {
      for (int x = 0; x < bytes; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = line[static_cast<std::size_t>(x)];
    } else {
      std::memcpy(out, line.data(), line.size());
    }
    progress.Report(static_cast<int>((sh + i + 1) * per1));
  }
}

}  // namespace

int WorkerCount(const TIEBitmap& S) {
  if (S.Location() == ieFile) return 1;
  return ResampleThreadCount();
}

void Resample24Kernel(TIEBitmap& S, TIEBitmap& T, const TResampleKernel& k, int threads,
                      TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height();
  const int dw = T.Width(), dh = T.Height();
  const TContribTable hc = BuildContributions(sw, dw, k);
  const std::vector<TDivisor> hdiv = Divisors(hc, true);
  TIEWorkBitmap work(dw, sh, 24);
  const double per1 = 100.0 / (sh + dh + 0.5);
  const int workers = std::max(1, threads);
  const TIEBitmap& src = S;

  std::vector<std::vector<std::uint64_t>> wide(static_cast<std::size_t>(workers));
  for (auto& w : wide) w.resize(static_cast<std::size_t>(sw) + kWeightPad + 1);
  RunHorizontal(sh, workers, [&](int worker, int y0, int n) {
    for (int r = 0; r < n; ++r) {
      Horiz24Row(SrcRow(src, y0 + r), work.GetScanline(y0 + r), sw, dw, hc, hdiv,
                 wide[static_cast<std::size_t>(worker)]);
      if (worker == 0) progress.Report(static_cast<int>((static_cast<double>(r) * workers + 1) * per1));
    }
  });

  const TContribTable vc = BuildContributions(sh, dh, k);
  VerticalPass(work, T, vc, dw * 3, false, sh, per1, progress);
}

void Resample8Kernel(TIEBitmap& S, TIEBitmap& T, const TResampleKernel& k, int threads,
                     bool oneBit, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height();
  const int dw = T.Width(), dh = T.Height();
  const TContribTable hc = BuildContributions(sw, dw, k);
  const std::vector<TDivisor> hdiv = Divisors(hc, false);
  TIEWorkBitmap work(dw, sh, 8);
  const double per1 = 100.0 / (sh + dh + 0.5);
  const int workers = std::max(1, threads);
  const TIEBitmap& src = S;

  std::vector<std::vector<std::int16_t>> wide(static_cast<std::size_t>(workers));
  for (auto& w : wide) w.resize(static_cast<std::size_t>(sw) + kWeightPad + 8);
  RunHorizontal(sh, workers, [&](int worker, int y0, int n) {
    for (int r = 0; r < n; ++r) {
      Horiz8Row(SrcRow(src, y0 + r), work.GetScanline(y0 + r), sw, dw, oneBit, hc, hdiv,
                wide[static_cast<std::size_t>(worker)]);
      if (worker == 0) progress.Report(static_cast<int>((static_cast<double>(r) * workers + 1) * per1));
    }
  });

  const TContribTable vc = BuildContributions(sh, dh, k);
  VerticalPass(work, T, vc, dw, oneBit, sh, per1, progress);
}

}  // namespace quire::resample_detail
