// Fast paths: nearest copy, fixed-point linear / box, projections to 1 bit and
// the linear or box treatment of 1-bit pages.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "resample/resample_internal.h"
#include "resample/resample_simd.h"

namespace quire::resample_detail {

namespace {

constexpr double kFrac = 131072.0;  // 0x20000: 17-bit fractions of the linear paths

inline std::uint8_t* Row(TIEBitmap& b, int y) { return static_cast<std::uint8_t*>(b.GetScanLine(y)); }

// Pixels are packed most significant bit first: pixel 0 is bit 0x80 of byte 0, pixel 9 is bit 0x40
// of byte 1.
inline bool Bit(const std::uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

inline void PutBit(std::uint8_t* row, int x, bool v) {
  if (v)
    row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
  else
    row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] & ~(0x80 >> (x & 7)));
}

// col[k] = Trunc((sw / dw) * k), the quotient in double precision.
std::vector<int> NearestMap(int src, int dst) {
  // With src = 5 and dst = 2 the quotient is 2.5 and the map is 0, 2.
  std::vector<int> m(static_cast<std::size_t>(dst));
  const double q = static_cast<double>(src) / dst;
  for (int k = 0; k < dst; ++k) m[static_cast<std::size_t>(k)] = static_cast<int>(q * k);
  return m;
}

// Restores the Access sets of two bitmaps when a whole-image copy ends.
class TAccessGuard {
 public:
  // For the duration of the copy the source is set to read access only and the target to write
  // access only.
  TAccessGuard(TIEBitmap& s, TIEBitmap& t) : fS(s), fT(t), fSA(s.Access()), fTA(t.Access()) {
    s.SetAccess(TIEDataAccess{iedRead});
    t.SetAccess(TIEDataAccess{iedWrite});
  }
  ~TAccessGuard() {
    fS.SetAccess(fSA);
    fT.SetAccess(fTA);
  }
  TAccessGuard(const TAccessGuard&) = delete;
  TAccessGuard& operator=(const TAccessGuard&) = delete;

 private:
  TIEBitmap& fS;
  TIEBitmap& fT;
  TIEDataAccess fSA, fTA;
};

}  // namespace

// --- nearest copy --------------------------------------------------------------

void NearestCopy(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  const std::vector<int> col = NearestMap(sw, dw);
  const double yq = static_cast<double>(sh) / dh;
  const bool bits = S.PixelFormat() == ie1g;
  // For 1-bit images this is 0, but the bits branch below handles them before bpp is used.
  const int bpp = S.BitCount() / 8;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(S.Rowlen()));
  {
    TAccessGuard guard(S, T);
    for (int j = 0; j < dh; ++j) {
      // A file-located source and target share nothing, but keep the source row
      // in a buffer so that both pointers stay valid whatever the storage.
      std::memcpy(line.data(), Row(S, static_cast<int>(yq * j)), line.size());
      std::uint8_t* out = Row(T, j);
      if (bits) {
        for (int k = 0; k < dw; ++k) PutBit(out, k, Bit(line.data(), col[static_cast<std::size_t>(k)]));
      } else if (bpp == 3) {
        for (int k = 0; k < dw; ++k) std::memcpy(out + 3 * k, line.data() + 3 * col[static_cast<std::size_t>(k)], 3);
      } else if (bpp == 1) {
        for (int k = 0; k < dw; ++k) out[k] = line[static_cast<std::size_t>(col[static_cast<std::size_t>(k)])];
      } else {
        for (int k = 0; k < dw; ++k)
          std::memcpy(out + static_cast<std::ptrdiff_t>(bpp) * k,
                      line.data() + static_cast<std::ptrdiff_t>(bpp) * col[static_cast<std::size_t>(k)],
                      static_cast<std::size_t>(bpp));
      }
      // Dividing by dh + 0.5 keeps every report below 100.
      progress.Report(static_cast<int>(j * 100 / (dh + 0.5)));
    }
  }
  // Palette indices are copied as they are, so the target needs the same palette to show the same
  // colours.
  if (S.PixelFormat() == ie8p) S.CopyPaletteTo(T);
}

// --- fixed-point linear / box ---------------------------------------------------

namespace {

// Per target column: q is the first source column, frac the 17-bit position past q used when
// enlarging, r the last column of the box used when shrinking.
struct TLinearMap {
  std::vector<int> q, frac, r;
  std::vector<TDivisor> div;  // box length r - q + 1
};

// ax is dw / sw, so i / ax is the source position of target column i. With sw = 10, dw = 4 (ax =
// 0.4), column 1 sits at 2.5: q = 2, frac = 65536 and r = Trunc(2 / 0.4) = 5, a box of 2..5. A box
// ends on the column where the next one starts, and the last box is only q because its end comes
// from i itself.
TLinearMap LinearColumns(int sw, int dw, double ax) {
  TLinearMap m;
  m.q.resize(static_cast<std::size_t>(dw));
  m.frac.resize(static_cast<std::size_t>(dw));
  m.r.resize(static_cast<std::size_t>(dw));
  m.div.resize(static_cast<std::size_t>(dw));
  for (int i = 0; i < dw; ++i) {
    const double x = i / ax;
    const int q = std::min(static_cast<int>(x), sw - 1);
    m.q[static_cast<std::size_t>(i)] = q;
    m.frac[static_cast<std::size_t>(i)] = static_cast<int>((x - q) * kFrac);
    // 1e-10 lifts quotients that land a hair below a whole number; the clamp keeps each box
    // non-empty and inside the row.
    const int r = static_cast<int>(std::min(i + 1, dw - 1) / ax + 1e-10);
    m.r[static_cast<std::size_t>(i)] = std::clamp(r, q, sw - 1);
    m.div[static_cast<std::size_t>(i)] = MakeDivisor(m.r[static_cast<std::size_t>(i)] - q + 1);
  }
  return m;
}

// L + Floor((R - L) * f / 131072); the product fits easily in 32 bits.
inline std::uint8_t Lerp17(int L, int R, int f) { return static_cast<std::uint8_t>(L + (((R - L) * f) >> 17)); }

// Average of n values summing to sum (every value 0..255): sum div n.
inline std::uint8_t Average(std::int64_t sum, const TDivisor& dv) {
  // The fast path divides by the divisor's precomputed form; other lengths use plain integer
  // division.
  if (dv.fast) return DivClamp(static_cast<std::int32_t>(sum), dv);
  return static_cast<std::uint8_t>(sum / dv.d);
}

// Horizontal pass of one row with C interleaved channels.
template <int C>
void LinearRow(const std::uint8_t* src, std::uint8_t* dst, int sw, int dw, bool enlarge, const TLinearMap& m) {
  // Enlarging blends q with its right neighbour, clamped to the last column.
  if (enlarge) {
    for (int i = 0; i < dw; ++i) {
      const int q = m.q[static_cast<std::size_t>(i)];
      const int q1 = std::min(q + 1, sw - 1);
      const int f = m.frac[static_cast<std::size_t>(i)];
      for (int c = 0; c < C; ++c) dst[C * i + c] = Lerp17(src[C * q + c], src[C * q1 + c], f);
    }
    return;
  }
  // SSE2 support is looked up once per row rather than once per pixel.
  [[maybe_unused]] const bool sse2 = UseSse2();
  for (int i = 0; i < dw; ++i) {
    const int q = m.q[static_cast<std::size_t>(i)], r = m.r[static_cast<std::size_t>(i)];
#ifdef QP_SIMD_X86
    // A pixel's three bytes (and the next one's first) widened to 16-bit lanes and
    // added: up to 257 pixels stay within 16 bits. The last pixel of the row is
    // left to the plain loop, which does not read past it.
    const TDivisor& dv = m.div[static_cast<std::size_t>(i)];
    if (C == 3 && sse2 && dv.fast && r < sw - 1 && r - q < 257) {
      const __m128i z = _mm_setzero_si128();
      __m128i acc = z;
      for (int x = q; x <= r; ++x) {
        std::int32_t v;
        std::memcpy(&v, src + 3 * x, 4);
        acc = _mm_add_epi16(acc, _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z));
      }
      const __m128i q4 = DivClamp4(_mm_unpacklo_epi16(acc, z), dv);
      // Packs the four quotients to bytes; the fourth lane, from the next pixel's first byte, is
      // dropped by storing only three.
      const auto out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(q4, q4), q4)));
      std::memcpy(dst + 3 * i, &out, 3);
      continue;
    }
#endif
    // Plain path: one 64-bit sum per channel over the inclusive box q..r.
    std::int64_t sum[C] = {};
    for (int x = q; x <= r; ++x)
      for (int c = 0; c < C; ++c) sum[c] += src[C * x + c];
    for (int c = 0; c < C; ++c) dst[C * i + c] = Average(sum[c], m.div[static_cast<std::size_t>(i)]);
  }
}

// out[x] = average of rows r0..r1 of the work plane at byte x.
void AverageRows(TIEWorkBitmap& work, int r0, int r1, int bytes, std::uint8_t* out, std::vector<std::int64_t>& acc) {
  // Vertical box average used when shrinking along y. The SIMD loop takes whole 16-byte blocks
  // with four 32-bit accumulators each; the remaining bytes, or all of them without SSE2 or a fast
  // divisor, go through the scalar loop.
  const TDivisor dv = MakeDivisor(r1 - r0 + 1);
  int x = 0;
#ifdef QP_SIMD_X86
  if (UseSse2() && dv.fast) {  // sums stay below 2^20
    const __m128i z = _mm_setzero_si128();
    for (; x + 16 <= bytes; x += 16) {
      __m128i a0 = z, a1 = z, a2 = z, a3 = z;
      for (int r = r0; r <= r1; ++r) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(work.GetScanline(r) + x));
        const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
        a0 = _mm_add_epi32(a0, _mm_unpacklo_epi16(lo, z));
        a1 = _mm_add_epi32(a1, _mm_unpackhi_epi16(lo, z));
        a2 = _mm_add_epi32(a2, _mm_unpacklo_epi16(hi, z));
        a3 = _mm_add_epi32(a3, _mm_unpackhi_epi16(hi, z));
      }
      const __m128i p = _mm_packus_epi16(_mm_packs_epi32(DivClamp4(a0, dv), DivClamp4(a1, dv)),
                                         _mm_packs_epi32(DivClamp4(a2, dv), DivClamp4(a3, dv)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), p);
    }
  }
#endif
  if (x == bytes) return;
  // Only the tail of acc is cleared, since the bytes before x were already written by the vector
  // loop.
  std::fill(acc.begin() + x, acc.begin() + bytes, 0);
  for (int r = r0; r <= r1; ++r) {
    const std::uint8_t* w = work.GetScanline(r);
    for (int t = x; t < bytes; ++t) acc[static_cast<std::size_t>(t)] += w[t];
  }
  for (int t = x; t < bytes; ++t) out[t] = Average(acc[static_cast<std::size_t>(t)], dv);
}

template <int C>
void FastLinear(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  const double ax = static_cast<double>(dw) / sw, ay = static_cast<double>(dh) / sh;
  if (ax == 1.0 && ay == 1.0) {
    T.Assign(S);
    return;
  }
  const TLinearMap m = LinearColumns(sw, dw, ax);
  // Progress is shared over both passes: sh rows along x, then dh rows along y.
  const double per = 100.0 / (sh + dh + 0.5);
  TIEWorkBitmap work(dw, sh, 8 * C);
  const TIEBitmap& src = S;
  for (int y = 0; y < sh; ++y) {
    LinearRow<C>(src.GetScanLine(y), work.GetScanline(y), sw, dw, ax > 1.0, m);
    progress.Report(static_cast<int>(per * y));
  }
  const int bytes = dw * C;
  std::vector<std::int64_t> acc(static_cast<std::size_t>(bytes));
  std::vector<std::uint8_t> line(static_cast<std::size_t>(bytes));
  for (int j = 0; j < dh; ++j) {
    if (ay > 1.0) {
      const double y = j / ay;
      const int row = std::min(static_cast<int>(y), sh - 1);
      const int f = static_cast<int>((y - row) * kFrac);
      const std::uint8_t* U = work.GetScanline(row);
      // The bottom row has no row below it, so it blends with itself.
      const std::uint8_t* D = work.GetScanline(row + 1 < sh ? row + 1 : row);
      for (int x = 0; x < bytes; ++x) line[static_cast<std::size_t>(x)] = Lerp17(U[x], D[x], f);
    } else {
      // Rows are picked by the same box rule as LinearColumns, without its 1e-10 nudge.
      const int r0 = std::min(static_cast<int>(j / ay), sh - 1);
      const int r1 = std::clamp(static_cast<int>(std::min(j + 1, dh - 1) / ay), r0, sh - 1);
      AverageRows(work, r0, r1, bytes, line.data(), acc);
    }
    std::memcpy(Row(T, j), line.data(), line.size());
    progress.Report(static_cast<int>(per * (sh + j)));
  }
}

}  // namespace

void FastLinear24(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress) { FastLinear<3>(S, T, progress); }
void FastLinear8(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress) { FastLinear<1>(S, T, progress); }

// --- projections ------------------------------------------------------------------

void Project(TIEBitmap& S, TIEBitmap& T, bool blackPreserving, TProgressSink& progress) {
  // Each target pixel covers a block of source pixels; if any pixel of the block has the preserved
  // colour (black when blackPreserving, white otherwise) the target bit takes that colour, else
  // the opposite one. A source that is not 1-bit is read as 3 bytes per pixel.
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  // A target that cannot be reallocated to 1 bit is left as it is and nothing is written.
  if (T.PixelFormat() != ie1g && !T.Allocate(dw, dh, ie1g)) return;
  // Block k of n over a side of len pixels: [k*len/n, (k+1)*len/n - 1], the last block
  // running to the edge, so the blocks tile the whole source.
  const auto blockStart = [](int k, int n, int len) { return static_cast<int>(static_cast<std::int64_t>(k) * len / n); };
  // With len = 10 and n = 4 the blocks are 0..1, 2..4, 5..6 and 7..9. When n exceeds len,
  // neighbouring blocks repeat a pixel: len = 2, n = 4 gives 0, 0, 1, 1.
  const auto blockEnd = [&](int k, int n, int len) {
    return k == n - 1 ? len - 1 : std::max(blockStart(k, n, len), blockStart(k + 1, n, len) - 1);
  };
  const bool bits = S.PixelFormat() == ie1g;
  // marked[x]: some pixel of column x within the block's rows has the colour
  // that is being preserved; count[] are its running totals along the row.
  std::vector<std::uint8_t> marked(static_cast<std::size_t>(sw));
  std::vector<int> count(static_cast<std::size_t>(sw) + 1);
  const auto rowLen = static_cast<std::size_t>(T.Rowlen());
  for (int j = 0; j < dh; ++j) {
    const int r0 = std::min(blockStart(j, dh, sh), sh - 1);
    const int r1 = std::clamp(blockEnd(j, dh, sh), r0, sh - 1);
    std::fill(marked.begin(), marked.end(), 0);
    for (int y = r0; y <= r1; ++y) {
      const std::uint8_t* src = Row(S, y);
      if (bits) {
        // A clear bit is black, so with blackPreserving a pixel is marked when its bit is 0,
        // otherwise when it is 1.
        for (int x = 0; x < sw; ++x) marked[static_cast<std::size_t>(x)] |= Bit(src, x) != blackPreserving;
      } else if (blackPreserving) {
        for (int x = 0; x < sw; ++x, src += 3)
          marked[static_cast<std::size_t>(x)] |= src[0] < 128 && src[1] < 128 && src[2] < 128;
      } else {
        for (int x = 0; x < sw; ++x, src += 3)
          marked[static_cast<std::size_t>(x)] |= src[0] > 128 && src[1] > 128 && src[2] > 128;
      }
    }
    // count[c1 + 1] - count[c0] is the number of marked columns in c0..c1, so each target pixel is
    // tested with one subtraction; count[0] stays 0.
    for (int x = 0; x < sw; ++x)
      count[static_cast<std::size_t>(x) + 1] = count[static_cast<std::size_t>(x)] + marked[static_cast<std::size_t>(x)];
    std::uint8_t* out = Row(T, j);
    // The whole row, padding included, starts in the opposite colour; a set bit is white.
    std::memset(out, blackPreserving ? 0xFF : 0x00, rowLen);
    for (int k = 0; k < dw; ++k) {
      const int c0 = std::min(blockStart(k, dw, sw), sw - 1);
      const int c1 = std::clamp(blockEnd(k, dw, sw), c0, sw - 1);
      if (count[static_cast<std::size_t>(c1) + 1] - count[static_cast<std::size_t>(c0)] > 0)
        PutBit(out, k, !blackPreserving);
    }
    progress.Report(static_cast<int>(j * 100 / (dh + 0.5)));
  }
}

// --- 1-bit linear and box ----------------------------------------------------------

namespace {

// Bits become 0 or 255 and are blended along x into an 8-bit work plane dw wide and sh tall, then
// blended along y; the gray result goes to all three channels of the 24-bit target. Both axes
// blend even when one of them shrinks.
void OneBitLerp(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  const double ax = static_cast<double>(dw) / sw, ay = static_cast<double>(dh) / sh;
  const TLinearMap m = LinearColumns(sw, dw, ax);
  TIEWorkBitmap work(dw, sh, 8);
  for (int y = 0; y < sh; ++y) {
    const std::uint8_t* src = Row(S, y);
    std::uint8_t* dst = work.GetScanline(y);
    for (int i = 0; i < dw; ++i) {
      const int q = m.q[static_cast<std::size_t>(i)];
      const int L = Bit(src, q) ? 255 : 0;
      const int R = Bit(src, std::min(q + 1, sw - 1)) ? 255 : 0;
      dst[i] = Lerp17(L, R, m.frac[static_cast<std::size_t>(i)]);
    }
  }
  for (int j = 0; j < dh; ++j) {
    const double y = j / ay;
    const int row = std::min(static_cast<int>(y), sh - 1);
    const int f = static_cast<int>((y - row) * kFrac);
    const std::uint8_t* U = work.GetScanline(row);
    // The last row has nothing below it and blends with itself.
    const std::uint8_t* D = work.GetScanline(row + 1 < sh ? row + 1 : row);
    std::uint8_t* out = Row(T, j);
    for (int x = 0; x < dw; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = Lerp17(U[x], D[x], f);
    progress.Report(static_cast<int>(j * 100 / (dh + 0.5)));
  }
}

// Boxes centred on each target pixel; the value is the share of white in the box.
void OneBitBox(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  const double ex = static_cast<double>(sw) / dw, ey = static_cast<double>(sh) / dh;
  std::vector<int> c0(static_cast<std::size_t>(dw)), c1(static_cast<std::size_t>(dw));
  for (int j = 0; j < dw; ++j) {
    // Column box j spans ex * j - ex / 2 .. ex * j + ex / 2, truncated and clamped to the row.
    // With ex = 2.5, box 2 is 3..6, and box 0 starts at Trunc(-1.25) = -1, clamped to 0.
    c0[static_cast<std::size_t>(j)] = std::clamp(static_cast<int>(ex * j - ex / 2), 0, sw - 1);
    c1[static_cast<std::size_t>(j)] =
        std::clamp(static_cast<int>(ex / 2 + ex * j), c0[static_cast<std::size_t>(j)], sw - 1);
  }
  // The lower end of a row box uses half the truncated ratio instead: with ey = 2.5 that is 1.0,
  // so row 2 covers Trunc(3.75) = 3 .. Trunc(6.0) = 6.
  const double halfTruncEy = static_cast<int>(ey) / 2.0;
  std::vector<int> colSum(static_cast<std::size_t>(sw));
  std::vector<std::int64_t> prefix(static_cast<std::size_t>(sw) + 1);
  for (int i = 0; i < dh; ++i) {
    const int r0 = std::clamp(static_cast<int>(ey * i - ey / 2), 0, sh - 1);
    const int r1 = std::clamp(static_cast<int>(halfTruncEy + ey * i), r0, sh - 1);
    std::fill(colSum.begin(), colSum.end(), 0);
    // colSum counts white pixels per column over the box rows; prefix turns them into running
    // totals so each box is summed by one subtraction.
    for (int y = r0; y <= r1; ++y) {
      const std::uint8_t* src = Row(S, y);
      for (int x = 0; x < sw; ++x) colSum[static_cast<std::size_t>(x)] += Bit(src, x);
    }
    for (int x = 0; x < sw; ++x)
      prefix[static_cast<std::size_t>(x) + 1] =
          prefix[static_cast<std::size_t>(x)] + colSum[static_cast<std::size_t>(x)];
    const int rows = r1 - r0 + 1;
    std::uint8_t* out = Row(T, i);
    for (int j = 0; j < dw; ++j) {
      const int a = c0[static_cast<std::size_t>(j)], b = c1[static_cast<std::size_t>(j)];
      const std::int64_t set = prefix[static_cast<std::size_t>(b) + 1] - prefix[static_cast<std::size_t>(a)];
      // 255 times the white share of the box: 6 white pixels in a 3 x 4 box give 255 * 6 / 12 =
      // 127.
      const auto v = static_cast<std::uint8_t>(255 * set / (static_cast<std::int64_t>(b - a + 1) * rows));
      out[3 * j] = out[3 * j + 1] = out[3 * j + 2] = v;
    }
    progress.Report(static_cast<int>(i * 100 / (dh + 0.5)));
  }
}

}  // namespace

void OneBitLinear(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  if (dw == sw && dh == sh) {
    T.Assign(S);
    return;
  }
  // A box average is used only when both sides shrink; when either side grows or keeps its size,
  // both axes blend.
  if (dw >= sw || dh >= sh)
    OneBitLerp(S, T, progress);
  else
    OneBitBox(S, T, progress);
}

}  // namespace quire::resample_detail
