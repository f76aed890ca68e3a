// Fixtures and plain reference versions of the resampling rules for the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "raster/bitmap.h"
#include "raster/simd.h"
#include "resample/resample.h"

namespace quire::test {

// Sets the worker count for one scope.
struct ThreadCountScope {
  // Passing 0 on destruction ends the setting; a nested scope does not restore an outer scope's
  // count.
  explicit ThreadCountScope(int n) { SetResampleThreadCount(n); }
  ~ThreadCountScope() { SetResampleThreadCount(0); }
};

// Bytes of a row that hold pixels, rounded up: a 13-pixel 1-bit row uses (13 + 7) / 8 = 2; the
// 64-bit product keeps wide rows from overflowing int.
inline std::int64_t UsedRowBytes(const TIEBitmap& b) {
  return (static_cast<std::int64_t>(b.Width()) * b.BitCount() + 7) / 8;
}

// A bitmap in memory filled with pseudo-random pixels (floats in 0..1 for ie32f).
inline TIEBitmap MakeRandom(int w, int h, TIEPixelFormat fmt, unsigned seed) {
  TIEBitmap b;
  b.SetLocation(ieMemory);
  b.Allocate(w, h, fmt);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = b.GetScanLine(y);
    if (fmt == ie32f) {
      for (int x = 0; x < w; ++x) {
        // Values are k / 1000 for k in 0..1000; memcpy stores the float without needing an aligned
        // float pointer.
        const float v = static_cast<float>(rng() % 1001) / 1000.0f;
        std::memcpy(row + 4 * x, &v, 4);
      }
    } else {
      // Every byte up to Rowlen is random, including padding and the unused trailing bits of 1-bit
      // rows, which is why Bytes masks them.
      for (std::int64_t i = 0; i < b.Rowlen(); ++i) row[i] = static_cast<std::uint8_t>(rng());
    }
  }
  if (fmt == ie8p)
    for (int i = 0; i < 256; ++i)
      b.SetPalette(i, CreateRGB(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                static_cast<std::uint8_t>(i * 7)));
  return b;
}

// The pixel bytes of every row (no padding), top row first.
inline std::vector<std::uint8_t> Bytes(const TIEBitmap& b) {
  std::vector<std::uint8_t> out;
  const std::int64_t n = UsedRowBytes(b);
  for (int y = 0; y < b.Height(); ++y) {
    const std::uint8_t* row = b.GetScanLine(y);
    // The last byte of a 1-bit row keeps only its used bits, most significant first: width 13
    // gives keep 5 and mask 0xF8.
    if (b.PixelFormat() == ie1g && b.Width() % 8 != 0) {
      out.insert(out.end(), row, row + n - 1);
      const int keep = b.Width() % 8;
      out.push_back(static_cast<std::uint8_t>(row[n - 1] & (0xFF << (8 - keep))));
    } else {
      out.insert(out.end(), row, row + n);
    }
  }
  return out;
}

// A plane of channel values, row-major, ch values per pixel.
struct Plane {
  int w = 0, h = 0, ch = 1;
  std::vector<int> v;
  int& at(int x, int y, int c = 0) { return v[(static_cast<std::size_t>(y) * w + x) * ch + c]; }
  int at(int x, int y, int c = 0) const { return v[(static_cast<std::size_t>(y) * w + x) * ch + c]; }
};

inline Plane PlaneOf(const TIEBitmap& b) {
  Plane p;
  p.w = b.Width();
  p.h = b.Height();
  const TIEPixelFormat f = b.PixelFormat();
  // Only ie24RGB and ie48RGB give three channels; every other format is read as one.
  p.ch = (f == ie24RGB || f == ie48RGB) ? 3 : 1;
  p.v.resize(static_cast<std::size_t>(p.w) * p.h * p.ch);
  for (int y = 0; y < p.h; ++y) {
    const std::uint8_t* row = b.GetScanLine(y);
    for (int x = 0; x < p.w; ++x)
      for (int c = 0; c < p.ch; ++c) {
        int v;
        // 1-bit pixels become 0 or 255, most significant bit first: x = 10 tests byte 1 with mask
        // 0x20.
        if (f == ie1g)
          v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        else if (f == ie16g || f == ie48RGB) {
          std::uint16_t w16;
          std::memcpy(&w16, row + 2 * (x * p.ch + c), 2);
          v = w16;
        } else
          v = row[x * p.ch + c];
        p.at(x, y, c) = v;
      }
  }
  return p;
}

// --- reference two-pass kernel engine, written straight from the rules ------

struct RefContrib {
  int pixel, weight;
};

inline std::vector<std::vector<RefContrib>> RefContribs(int src, int dst, TResampleFilter f) {
  const TResampleKernel k = ResampleKernels[f];
  // Maps end to end: 37 -> 13 gives scale 12 / 36, so destination 12 centres on source 36; a side
  // of 1 would divide by zero, so dst / src is used.
  const double scale = (src == 1 || dst == 1) ? double(dst) / src : double(dst - 1) / (src - 1);
  // Mirrors indices past an edge (-1 -> 1, src -> src - 1), then clamps what mirroring cannot
  // bring back: with src 2, -3 mirrors to 3 and clamps to 1.
  auto fold = [&](long j) {
    if (j < 0)
      j = -j;
    else if (j >= src)
      j = 2L * src - 1 - j;
    return static_cast<int>(std::min<long>(std::max<long>(j, 0), src - 1));
  };
  std::vector<std::vector<RefContrib>> lists(static_cast<std::size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    const double c = i / scale;
    auto& l = lists[static_cast<std::size_t>(i)];
    if (scale >= 1.0) {
      for (long j = long(std::floor(c - k.Support)); j <= long(std::ceil(c + k.Support)); ++j) {
        const int w = int(std::nearbyint(k.Func(c - double(j)) * 256.0));
        if (w != 0) l.push_back({fold(j), w});
      }
    } else {
      // On reduction the kernel is widened by 1 / scale and its weights multiplied by scale, so
      // they still sum to about 256; triangle at scale 1/3 reaches three source pixels each side.
      const double width = k.Support / scale;
      for (long j = long(std::floor(c - width)); j <= long(std::ceil(c + width)); ++j) {
        const int w = int(std::nearbyint(k.Func((c - double(j)) * scale) * 256.0 * scale));
        if (w != 0) l.push_back({fold(j), w});
      }
    }
    // When every rounded weight is 0, as in 3000 -> 3 with triangle (weights at most 256 * 2 /
    // 2999, about 0.17), the nearest pixel takes the full 256.
    if (l.empty()) l.push_back({std::min(std::max(int(std::nearbyint(c)), 0), src - 1), 256});
  }
  return lists;
}

inline int Clamp255(long v) { return v < 0 ? 0 : (v > 255 ? 255 : int(v)); }

// Division truncates toward zero and negative-lobe overshoot is clamped; with a zero weight sum
// the sum is read as unsigned and shifted, so -512 gives 0xFFFFFE and saturates to 255.
inline int VerticalRule(long sum, long wsum) {
  if (wsum != 0) return Clamp255(sum / wsum);
  const std::uint32_t u = static_cast<std::uint32_t>(sum) >> 8;
  return u > 255 ? 255 : int(u);
}

// 24-bit engine when ch == 3 (horizontal: weight sum 0 -> 256), one-channel
// engine when ch == 1 (both passes by the vertical rule).
inline Plane RefTwoPass(const Plane& s, int dw, int dh, TResampleFilter f) {
  // The horizontal pass covers every source row first, into a dw x s.h plane, so the vertical pass
  // reads values already rounded and clamped.
  const auto hc = RefContribs(s.w, dw, f);
  Plane work{dw, s.h, s.ch, std::vector<int>(static_cast<std::size_t>(dw) * s.h * s.ch)};
  for (int y = 0; y < s.h; ++y)
    for (int i = 0; i < dw; ++i)
      for (int c = 0; c < s.ch; ++c) {
        long sum = 0, ws = 0;
        for (const auto& k : hc[static_cast<std::size_t>(i)]) {
          sum += long(k.weight) * s.at(k.pixel, y, c);
          ws += k.weight;
        }
        // With three channels a zero weight sum divides by 256 instead; one channel applies
        // VerticalRule in both passes.
        if (s.ch == 3)
          work.at(i, y, c) = Clamp255(sum / (ws == 0 ? 256 : ws));
        else
          work.at(i, y, c) = VerticalRule(sum, ws);
      }
  const auto vc = RefContribs(s.h, dh, f);
  Plane out{dw, dh, s.ch, std::vector<int>(static_cast<std::size_t>(dw) * dh * s.ch)};
  for (int j = 0; j < dh; ++j)
    for (int i = 0; i < dw; ++i)
      for (int c = 0; c < s.ch; ++c) {
        long sum = 0, ws = 0;
        for (const auto& k : vc[static_cast<std::size_t>(j)]) {
          sum += long(k.weight) * work.at(i, k.pixel, c);
          ws += k.weight;
        }
        out.at(i, j, c) = VerticalRule(sum, ws);
      }
  return out;
}

}  // namespace quire::test
