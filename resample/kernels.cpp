// Kernel table and the 1/256 fixed-point contribution lists.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "resample/resample_internal.h"

namespace quire {

namespace {

double TriangleKernel(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? 1.0 - a : 0.0;
}

double HermiteKernel(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? a * a * (2.0 * a - 3.0) + 1.0 : 0.0;
}

double BellKernel(double x) {
  const double a = std::fabs(x);
  if (a < 0.5) return 0.75 - a * a;
  if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
  return 0.0;
}

double BSplineKernel(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return a * a * a / 2.0 - a * a + 2.0 / 3.0;
  if (a < 2.0) return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
  return 0.0;
}

double Sinc(double t) {
  if (t == 0.0) return 1.0;
  const double pt = std::numbers::pi * t;
  return std::sin(pt) / pt;
}

double Lanczos3Kernel(double x) { return std::fabs(x) < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0; }

double MitchellKernel(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return (7.0 * a * a * a - 12.0 * a * a + 16.0 / 3.0) / 6.0;
  if (a < 2.0) return (-(7.0 / 3.0) * a * a * a + 12.0 * a * a - 20.0 * a + 32.0 / 3.0) / 6.0;
  return 0.0;
}

// Open on the left, closed on the right, so a centre half way between two pixels
// picks exactly one of them.
double NearestKernel(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

double LinearKernel(double x) { return (x >= -1.0 && x < 1.0) ? 1.0 - std::fabs(x) : 0.0; }

}  // namespace

const TResampleKernel ResampleKernels[14] = {
    {nullptr, 0.0},         // rfNone
    {TriangleKernel, 1.0},  // rfTriangle
    {HermiteKernel, 1.0},   // rfHermite
    {BellKernel, 1.5},      // rfBell
    {BSplineKernel, 2.0},   // rfBSpline
    {Lanczos3Kernel, 3.0},  // rfLanczos3
    {MitchellKernel, 2.0},  // rfMitchell
    {NearestKernel, 1.0},   // rfNearest
    {LinearKernel, 1.0},    // rfLinear
    {nullptr, 0.0},         // rfFastLinear
    {nullptr, 0.0},         // rfBilinear
    {nullptr, 0.0},         // rfBicubic
    {nullptr, 0.0},         // rfProjectBW
    {nullptr, 0.0},         // rfProjectWB
};

bool IsKernelFilter(TResampleFilter f) { return static_cast<unsigned>(f) < 14 && ResampleKernels[f].Func != nullptr; }

namespace resample_detail {

namespace {

// Mirrors an index that falls outside 0..n-1 back into the image.
int FoldIndex(std::int64_t j, int n) {
  if (j < 0)
    j = -j;
  else if (j >= n)
    j = 2 * static_cast<std::int64_t>(n) - 1 - j;
  return static_cast<int>(std::clamp<std::int64_t>(j, 0, n - 1));
}

struct TRawContributor {
  int pixel;
  int weight;
};

// One plain contributor list, as the kernel and the scale give it.
void ListFor(int i, double scale, int src, const TResampleKernel& k, std::vector<TRawContributor>& out) {
  out.clear();
  const double c = i / scale;
  if (scale >= 1.0) {
    const auto lo = static_cast<std::int64_t>(std::floor(c - k.Support));
    const auto hi = static_cast<std::int64_t>(std::ceil(c + k.Support));
    for (std::int64_t j = lo; j <= hi; ++j) {
      const int w = static_cast<int>(std::nearbyint(k.Func(c - static_cast<double>(j)) * 256.0));
      if (w != 0) out.push_back({FoldIndex(j, src), w});
    }
  } else {
    const double width = k.Support / scale;
    const auto lo = static_cast<std::int64_t>(std::floor(c - width));
    const auto hi = static_cast<std::int64_t>(std::ceil(c + width));
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double x = (c - static_cast<double>(j)) * scale;
      const int w = static_cast<int>(std::nearbyint(k.Func(x) * 256.0 * scale));
      if (w != 0) out.push_back({FoldIndex(j, src), w});
    }
  }
  // A reduction by more than about 512 rounds every weight to 0; such a list
  // would turn the pixel black, so it takes the nearest source pixel instead.
  if (out.empty()) {
    const auto nearest = static_cast<std::int64_t>(std::nearbyint(c));
    out.push_back({static_cast<int>(std::clamp<std::int64_t>(nearest, 0, src - 1)), 256});
  }
}

TContribTable Contributions(int src, int dst, const TResampleKernel& k) {
  double scale;
  if (src == 1 || dst == 1)
    scale = static_cast<double>(dst) / src;
  else
    scale = static_cast<double>(dst - 1) / (src - 1);

  TContribTable t;
  t.Runs.resize(static_cast<std::size_t>(dst));
  std::vector<TRawContributor> list;
  std::vector<std::int32_t> merged;
  for (int i = 0; i < dst; ++i) {
    ListFor(i, scale, src, k, list);
    int lo = list[0].pixel, hi = list[0].pixel;
    for (const auto& c : list) {
      lo = std::min(lo, c.pixel);
      hi = std::max(hi, c.pixel);
    }
    merged.assign(static_cast<std::size_t>(hi - lo + 1), 0);
    std::int32_t sum = 0;
    for (const auto& c : list) {
      merged[static_cast<std::size_t>(c.pixel - lo)] += c.weight;
      sum += c.weight;
    }
    TContribRun& run = t.Runs[static_cast<std::size_t>(i)];
    run.First = lo;
    run.Count = hi - lo + 1;
    run.Offset = static_cast<std::int32_t>(t.Weights.size());
    run.WeightSum = sum;
    for (std::int32_t w : merged) {
      // Weights are at most 256 each and a list holds a few dozen at most.
      if (w < INT16_MIN || w > INT16_MAX) throw std::logic_error("resample weight out of range");
      t.Weights.push_back(static_cast<std::int16_t>(w));
    }
    while ((t.Weights.size() - static_cast<std::size_t>(run.Offset)) % kWeightPad != 0) t.Weights.push_back(0);
    t.MaxCount = std::max(t.MaxCount, run.Count);
  }
  return t;
}

// The tables of the last few sizes seen on this thread. A batch resizes page
// after page of the same size, and evaluating a kernel such as Lanczos3 (two
// sines per weight) costs more than the horizontal pass of a small page. Only
// tables up to kCacheWeights weights are kept, so the cache stays small.
constexpr std::size_t kCacheEntries = 4;
constexpr std::size_t kCacheWeights = std::size_t{1} << 18;
struct TCachedTable {
  int src = 0, dst = 0;
  TResampleKernel kernel{nullptr, 0.0};
  TContribTable table;
};

}  // namespace

TContribTable BuildContributions(int src, int dst, const TResampleKernel& k) {
  thread_local std::vector<TCachedTable> cache;  // most recent first
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const TCachedTable& c = cache[i];
    if (c.src == src && c.dst == dst && c.kernel.Func == k.Func && c.kernel.Support == k.Support) {
      const auto hit = cache.begin() + static_cast<std::ptrdiff_t>(i);
      std::rotate(cache.begin(), hit, hit + 1);
      return cache.front().table;
    }
  }
  TContribTable t = Contributions(src, dst, k);
  if (t.Weights.size() <= kCacheWeights) {
    if (cache.size() == kCacheEntries) cache.pop_back();
    cache.insert(cache.begin(), TCachedTable{src, dst, k, t});
  }
  return t;
}

}  // namespace resample_detail
}  // namespace quire
