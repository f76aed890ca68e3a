// The weighted two-pass engine of the kernel filters: a horizontal pass into a
// narrow work plane (split over worker threads), then a vertical pass.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "resample/resample_internal.h"

namespace quire::resample_detail {

TIEWorkBitmap::TIEWorkBitmap(int BmpWidth, int BmpHeight, int BmpBitCount)
    : fWidth(BmpWidth), fHeight(BmpHeight), fBitCount(BmpBitCount) {
  fRowLen = ((static_cast<std::int64_t>(BmpWidth) * BmpBitCount + 31) >> 5) * 4;
  fBits = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(fRowLen * BmpHeight));
}

namespace {

inline std::uint8_t Clamp255(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Channel value of a pass: the weighted sum over the weight sum (truncated
// toward zero), or, where the weights cancel out, the sum shifted right by 8
// as an unsigned number.
inline std::uint8_t Normalise(std::int32_t sum, std::int32_t wsum) {
  if (wsum != 0) return Clamp255(sum / wsum);
  const std::uint32_t u = static_cast<std::uint32_t>(sum) >> 8;
  return static_cast<std::uint8_t>(u > 255 ? 255 : u);
}

inline const std::uint8_t* SrcRow(TIEBitmap& S, int y) {
  return static_cast<const std::uint8_t*>(S.GetScanLine(y));
}

// --- horizontal passes -------------------------------------------------------

// Rows [y0, y0 + n) of a 24-bit source into the 24-bit work plane.
void Horiz24Rows(TIEBitmap& S, TIEWorkBitmap& work, const TContribTable& ct, int y0, int n,
                 TProgressSink* progress, int workers, double per1) {
  const int dw = work.Width();
  for (int r = 0; r < n; ++r) {
    const std::uint8_t* src = SrcRow(S, y0 + r);
    std::uint8_t* dst = work.GetScanline(y0 + r);
    for (int i = 0; i < dw; ++i) {
      const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
      const std::int16_t* w = ct.Weights.data() + run.Offset;
      const std::uint8_t* p = src + static_cast<std::ptrdiff_t>(run.First) * 3;
      std::int32_t b = 0, g = 0, rr = 0;
      for (int k = 0; k < run.Count; ++k, p += 3) {
        b += w[k] * p[0];
        g += w[k] * p[1];
        rr += w[k] * p[2];
      }
      const std::int32_t d = run.WeightSum != 0 ? run.WeightSum : 256;
      dst[0] = Clamp255(b / d);
      dst[1] = Clamp255(g / d);
      dst[2] = Clamp255(rr / d);
      dst += 3;
    }
    if (progress != nullptr)
      progress->Report(static_cast<int>((static_cast<double>(r) * workers + 1) * per1));
  }
}

// Rows [y0, y0 + n) of a one-channel source (8-bit gray, or 1-bit read as 0/255)
// into the 8-bit work plane.
void Horiz8Rows(TIEBitmap& S, TIEWorkBitmap& work, const TContribTable& ct, bool oneBit,
                int y0, int n, TProgressSink* progress, int workers, double per1) {
  const int dw = work.Width();
  const int sw = S.Width();
  std::vector<std::uint8_t> unpacked(oneBit ? static_cast<std::size_t>(sw) : 0);
  for (int r = 0; r < n; ++r) {
    const std::uint8_t* src = SrcRow(S, y0 + r);
    if (oneBit) {
      for (int x = 0; x < sw; ++x)
        unpacked[static_cast<std::size_t>(x)] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      src = unpacked.data();
    }
    std::uint8_t* dst = work.GetScanline(y0 + r);
    for (int i = 0; i < dw; ++i) {
      const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
      const std::int16_t* w = ct.Weights.data() + run.Offset;
      const std::uint8_t* p = src + run.First;
      std::int32_t sum = 0;
      for (int k = 0; k < run.Count; ++k) sum += w[k] * p[k];
      dst[i] = Normalise(sum, run.WeightSum);
    }
    if (progress != nullptr)
      progress->Report(static_cast<int>((static_cast<double>(r) * workers + 1) * per1));
  }
}

// Splits the rows over the workers: each gets sh div N rows, the last one the
// rest. Worker 0 runs on the calling thread and alone reports progress.
template <typename RowsFn>
void RunHorizontal(int sh, int workers, RowsFn rows) {
  const int t = sh / workers;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  for (int k = 1; k < workers; ++k) {
    const int start = k * t;
    const int count = (k == workers - 1) ? sh - (workers - 1) * t : t;
    if (count > 0) pool.emplace_back([=] { rows(start, count, false); });
  }
  const int count0 = (workers == 1) ? sh : t;
  try {
    if (count0 > 0) rows(0, count0, true);
  } catch (...) {
    for (auto& th : pool) th.join();
    throw;
  }
  for (auto& th : pool) th.join();
}

// --- vertical pass -----------------------------------------------------------

// One target row of `bytes` channel values from the work plane.
void VertRow(TIEWorkBitmap& work, const TContribTable& ct, int i, int bytes,
             std::vector<std::int32_t>& acc, std::uint8_t* out) {
  const TContribRun& run = ct.Runs[static_cast<std::size_t>(i)];
  const std::int16_t* w = ct.Weights.data() + run.Offset;
  std::int32_t* a = acc.data();
  std::fill(acc.begin(), acc.end(), 0);
  for (int k = 0; k < run.Count; ++k) {
    const std::int32_t wk = w[k];
    if (wk == 0) continue;
    const std::uint8_t* row = work.GetScanline(run.First + k);
    for (int x = 0; x < bytes; ++x) a[x] += wk * row[x];
  }
  for (int x = 0; x < bytes; ++x) out[x] = Normalise(a[x], run.WeightSum);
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
  TIEWorkBitmap work(dw, sh, 24);
  const double per1 = 100.0 / (sh + dh + 0.5);
  const int workers = std::max(1, threads);

  RunHorizontal(sh, workers, [&](int y0, int n, bool reports) {
    Horiz24Rows(S, work, hc, y0, n, reports && progress.Active() ? &progress : nullptr,
                workers, per1);
  });

  const TContribTable vc = BuildContributions(sh, dh, k);
  const int bytes = dw * 3;
  std::vector<std::int32_t> acc(static_cast<std::size_t>(bytes));
  for (int i = 0; i < dh; ++i) {
    VertRow(work, vc, i, bytes, acc, static_cast<std::uint8_t*>(T.GetScanLine(i)));
    progress.Report(static_cast<int>((sh + i + 1) * per1));
  }
}

void Resample8Kernel(TIEBitmap& S, TIEBitmap& T, const TResampleKernel& k, int threads,
                     bool oneBit, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height();
  const int dw = T.Width(), dh = T.Height();
  const TContribTable hc = BuildContributions(sw, dw, k);
  TIEWorkBitmap work(dw, sh, 8);
  const double per1 = 100.0 / (sh + dh + 0.5);
  const int workers = std::max(1, threads);

  RunHorizontal(sh, workers, [&](int y0, int n, bool reports) {
    Horiz8Rows(S, work, hc, oneBit, y0, n, reports && progress.Active() ? &progress : nullptr,
               workers, per1);
  });

  const TContribTable vc = BuildContributions(sh, dh, k);
  std::vector<std::int32_t> acc(static_cast<std::size_t>(dw));
  std::vector<std::uint8_t> gray(oneBit ? static_cast<std::size_t>(dw) : 0);
  for (int i = 0; i < dh; ++i) {
    auto* out = static_cast<std::uint8_t*>(T.GetScanLine(i));
    if (!oneBit) {
      VertRow(work, vc, i, dw, acc, out);
    } else {
      VertRow(work, vc, i, dw, acc, gray.data());
      for (int x = 0; x < dw; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = gray[static_cast<std::size_t>(x)];
    }
    progress.Report(static_cast<int>((sh + i + 1) * per1));
  }
}

}  // namespace quire::resample_detail
