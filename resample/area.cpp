// Area interpolation (rfBilinear, rfBicubic): every piece of the plane cut by
// both the source and the target grid adds its sampled value times its area to
// the target pixel it lies in.
#include <algorithm>
#include <cmath>
#include <vector>

#include "resample/resample_internal.h"

namespace quire::resample_detail {

namespace {

// One step of the walk along an axis.
struct TAxisStep {
  int src;      // source pixel the step lies in
  int tgt;      // target pixel the step lies in
  double len;   // its length (may be a hair below 0 where two boundaries nearly meet)
  double frac;  // where it ends inside the source pixel: target boundary - src, else 1.0
  bool endsTarget;
};

// Walks from 0, always stepping to the nearer of the next source boundary and
// the next target boundary; n + m steps in all.
std::vector<TAxisStep> Walk(int n, int m, double s) {
  std::vector<TAxisStep> steps;
  steps.reserve(static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
  double pos = 0.0, tb = s;
  int B = 0, k = 0;
  for (std::int64_t count = 0; count < static_cast<std::int64_t>(n) + m; ++count) {
    if (B + 1 + 0.0001 >= tb) {
      steps.push_back({B, k, tb - pos, tb - B, true});
      pos = tb;
      ++k;
      tb += s;
    } else {
      steps.push_back({B, k, (B + 1) - pos, 1.0, false});
      pos = B + 1;
      ++B;
    }
  }
  return steps;
}

// Cubic convolution kernel with a = -1.
inline double CubicK(double t) {
  const double a = std::fabs(t);
  if (a <= 1.0) return a * a * a - 2.0 * a * a + 1.0;
  if (a < 2.0) return -a * a * a + 5.0 * a * a - 8.0 * a + 4.0;
  return 0.0;
}

inline double Cubic(double vm1, double v0, double v1, double v2, double t, double maxv) {
  const double r = vm1 * CubicK(t + 1.0) + v0 * CubicK(t) + v1 * CubicK(t - 1.0) + v2 * CubicK(t - 2.0);
  return std::clamp(r, 0.0, maxv);
}

template <typename Sample, int C>
class TAreaInterpolator {
 public:
  TAreaInterpolator(TIEBitmap& S, TIEBitmap& T, bool cubic, TIEBitmap* alpha, TProgressSink& progress)
      : fS(S), fT(T), fCubic(cubic), fAlpha(alpha), fProgress(progress) {}

  void Run();

 private:
  static constexpr double kMax = sizeof(Sample) == 1 ? 255.0 : 65535.0;

  struct TRowSlot {
    int row = -1;
    std::vector<double> raw;  // channel values of the source row
    std::vector<double> x;    // per x step, the value after the x stage
    std::vector<std::uint8_t> alpha;
  };

  const TRowSlot& Fetch(int row);
  void XStage(TRowSlot& slot) const;
  template <bool AlongX>
  void AddStepT(const TAxisStep& ys);
  void AddAlphaAware(const TAxisStep& ys);
  void FinishRow(int ty);

  TIEBitmap& fS;
  TIEBitmap& fT;
  bool fCubic;
  TIEBitmap* fAlpha;
  TProgressSink& fProgress;
  int fSw = 0, fSh = 0, fDw = 0, fDh = 0;
  int fMode = 0;
  std::vector<TAxisStep> fXSteps;  // zero-length steps and those past the last column dropped
  TRowSlot fSlots[4];
  std::vector<double> fAcc;
};

template <typename Sample, int C>
const typename TAreaInterpolator<Sample, C>::TRowSlot& TAreaInterpolator<Sample, C>::Fetch(int row) {
  row = std::clamp(row, 0, fSh - 1);
  for (const TRowSlot& s : fSlots)
    if (s.row == row) return s;
  // One step needs at most the four rows H - 1 .. H + 2 and H never goes back,
  // so the slot with the lowest row is never one of them.
  TRowSlot* slotp = &fSlots[0];
  for (TRowSlot& s : fSlots)
    if (s.row < slotp->row) slotp = &s;
  TRowSlot& slot = *slotp;
  slot.row = row;
  slot.raw.resize(static_cast<std::size_t>(fSw) * C);
  const auto* src = reinterpret_cast<const Sample*>(static_cast<const TIEBitmap&>(fS).GetScanLine(row));
  for (std::size_t i = 0; i < slot.raw.size(); ++i) slot.raw[i] = src[i];
  if (fAlpha != nullptr) {
    const std::uint8_t* a = static_cast<const TIEBitmap&>(*fAlpha).GetScanLine(row);
    slot.alpha.assign(a, a + fSw);
  }
  XStage(slot);
  return slot;
}

// The part of the sampling that runs along x, per x step.
template <typename Sample, int C>
void TAreaInterpolator<Sample, C>::XStage(TRowSlot& slot) const {
  // Without interpolation along x the steps read the source row itself.
  if (fMode != 0 && fMode != 1) return;
  slot.x.resize(fXSteps.size() * C);
  const double* v = slot.raw.data();
  for (std::size_t s = 0; s < fXSteps.size(); ++s) {
    const int B = fXSteps[s].src;
    double* out = slot.x.data() + s * C;
    const double Z = fXSteps[s].frac;
    const int B1 = std::min(B + 1, fSw - 1);
    if (!fCubic) {
      for (int c = 0; c < C; ++c) out[c] = (1.0 - Z) * v[B * C + c] + Z * v[B1 * C + c];
      continue;
    }
    const int Bm = std::max(B - 1, 0);
    const int B2 = std::min(B + 2, fSw - 1);
    for (int c = 0; c < C; ++c) {
      const double r = Cubic(v[Bm * C + c], v[B * C + c], v[B1 * C + c], v[B2 * C + c], Z, kMax);
      // Both ways at once: the four row values are whole numbers before the y cubic.
      out[c] = fMode == 0 ? std::nearbyint(r) : r;
    }
  }
}

template <typename Sample, int C>
template <bool AlongX>
void TAreaInterpolator<Sample, C>::AddStepT(const TAxisStep& ys) {
  const int H = ys.src;
  const double P = ys.frac;
  const bool alongY = fMode == 0 || fMode == 2;
  const std::size_t n = fXSteps.size();
  const TAxisStep* xs = fXSteps.data();
  double* acc = fAcc.data();
  // Values of step s in a row slot: after the x stage, or the source pixel.
  auto at = [xs](const TRowSlot& r, std::size_t s) {
    if constexpr (AlongX)
      return r.x.data() + s * C;
    else
      return r.raw.data() + static_cast<std::size_t>(xs[s].src) * C;
  };
  if (!alongY) {
    const TRowSlot& r0 = Fetch(H);
    for (std::size_t s = 0; s < n; ++s) {
      const double w = xs[s].len * ys.len;
      const double* v = at(r0, s);
      double* a = acc + static_cast<std::size_t>(xs[s].tgt) * C;
      for (int c = 0; c < C; ++c) a[c] += v[c] * w;
    }
  } else if (!fCubic) {
    const TRowSlot& r0 = Fetch(H);
    const TRowSlot& r1 = Fetch(H + 1);
    for (std::size_t s = 0; s < n; ++s) {
      const double w = xs[s].len * ys.len;
      const double* v0 = at(r0, s);
      const double* v1 = at(r1, s);
      double* a = acc + static_cast<std::size_t>(xs[s].tgt) * C;
      for (int c = 0; c < C; ++c) a[c] += ((1.0 - P) * v0[c] + P * v1[c]) * w;
    }
  } else {
    const TRowSlot& rm = Fetch(H - 1);
    const TRowSlot& r0 = Fetch(H);
    const TRowSlot& r1 = Fetch(H + 1);
    const TRowSlot& r2 = Fetch(H + 2);
    for (std::size_t s = 0; s < n; ++s) {
      const double w = xs[s].len * ys.len;
      const double *vm = at(rm, s), *v0 = at(r0, s), *v1 = at(r1, s), *v2 = at(r2, s);
      double* a = acc + static_cast<std::size_t>(xs[s].tgt) * C;
      for (int c = 0; c < C; ++c) a[c] += Cubic(vm[c], v0[c], v1[c], v2[c], P, kMax) * w;
    }
  }
}

// Linear both ways with an alpha plane: where the four neighbours' alphas
// differ, the colour of the last neighbour that is more opaque than some other
// one stands for all four, so transparent colours do not bleed in.
template <typename Sample, int C>
void TAreaInterpolator<Sample, C>::AddAlphaAware(const TAxisStep& ys) {
  const int H = ys.src;
  const double P = ys.frac;
  const TRowSlot& r0 = Fetch(H);
  const TRowSlot& r1 = Fetch(H + 1);
  double* acc = fAcc.data();
  for (const TAxisStep& xs : fXSteps) {
    const int B = xs.src, B1 = std::min(B + 1, fSw - 1);
    const double Z = xs.frac;
    const double* p[4] = {&r0.raw[static_cast<std::size_t>(B) * C], &r0.raw[static_cast<std::size_t>(B1) * C],
                          &r1.raw[static_cast<std::size_t>(B) * C], &r1.raw[static_cast<std::size_t>(B1) * C]};
    const double al[4] = {r0.alpha[static_cast<std::size_t>(B)] / 255.0, r0.alpha[static_cast<std::size_t>(B1)] / 255.0,
                          r1.alpha[static_cast<std::size_t>(B)] / 255.0,
                          r1.alpha[static_cast<std::size_t>(B1)] / 255.0};
    const double lo = std::min(std::min(al[0], al[1]), std::min(al[2], al[3]));
    const double hi = std::max(std::max(al[0], al[1]), std::max(al[2], al[3]));
    if (lo != hi) {
      int pick = 0;
      for (int i = 0; i < 4; ++i)
        if (al[i] > lo) pick = i;
      p[0] = p[1] = p[2] = p[3] = p[pick];
    }
    const double w = xs.len * ys.len;
    double* a = acc + static_cast<std::size_t>(xs.tgt) * C;
    for (int c = 0; c < C; ++c)
      a[c] += ((1.0 - P) * ((1.0 - Z) * p[0][c] + Z * p[1][c]) + P * ((1.0 - Z) * p[2][c] + Z * p[3][c])) * w;
  }
}

template <typename Sample, int C>
void TAreaInterpolator<Sample, C>::FinishRow(int ty) {
  const double scale = 1.0 / ((static_cast<double>(fSw) / fDw) * (static_cast<double>(fSh) / fDh));
  auto* out = reinterpret_cast<Sample*>(fT.GetScanLine(ty));
  for (std::size_t i = 0; i < fAcc.size(); ++i) {
    const double v = std::clamp(std::nearbyint(fAcc[i] * scale), 0.0, kMax);
    out[i] = static_cast<Sample>(v);
    fAcc[i] = 0.0;
  }
  fProgress.Report(static_cast<int>(static_cast<double>(ty + 1) / fDh * 100.0));
}

template <typename Sample, int C>
void TAreaInterpolator<Sample, C>::Run() {
  fSw = fS.Width();
  fSh = fS.Height();
  fDw = fT.Width();
  fDh = fT.Height();
  if (fSw == 0 || fSh == 0 || fDw == 0 || fDh == 0) return;
  const double sx = static_cast<double>(fSw) / fDw, sy = static_cast<double>(fSh) / fDh;
  fMode = sx < 1.0 ? (sy < 1.0 ? 0 : 1) : (sy < 1.0 ? 2 : 3);

  // A step of length 0 adds nothing, and a step past the last target column
  // (only slivers at the very end) has no pixel to go to.
  for (const TAxisStep& s : Walk(fSw, fDw, sx))
    if (s.len != 0.0 && s.tgt < fDw) fXSteps.push_back(s);
  fAcc.assign(static_cast<std::size_t>(fDw) * C, 0.0);

  const bool alphaAware = fMode == 0 && !fCubic && C == 3 && fAlpha != nullptr;
  int done = 0;
  for (const TAxisStep& ys : Walk(fSh, fDh, sy)) {
    if (ys.tgt >= fDh) break;
    if (ys.len != 0.0) {
      if (alphaAware)
        AddAlphaAware(ys);
      else if (fMode == 0 || fMode == 1)
        AddStepT<true>(ys);
      else
        AddStepT<false>(ys);
    }
    if (ys.endsTarget) FinishRow(done++);
  }
  // Rounding of the accumulated boundaries never loses a row, but a target row
  // must never be left unwritten.
  while (done < fDh) FinishRow(done++);
}

}  // namespace

void AreaInterpolate(TIEBitmap& S, TIEBitmap& T, bool cubic, TIEBitmap* alpha, TProgressSink& progress) {
  if (alpha != nullptr && (alpha->Width() != S.Width() || alpha->Height() != S.Height())) alpha = nullptr;
  switch (S.PixelFormat()) {
    case ie24RGB:
      TAreaInterpolator<std::uint8_t, 3>(S, T, cubic, alpha, progress).Run();
      break;
    case ie8g:
      TAreaInterpolator<std::uint8_t, 1>(S, T, cubic, nullptr, progress).Run();
      break;
    case ie48RGB:
      TAreaInterpolator<std::uint16_t, 3>(S, T, cubic, nullptr, progress).Run();
      break;
    case ie16g:
      TAreaInterpolator<std::uint16_t, 1>(S, T, cubic, nullptr, progress).Run();
      break;
    default:
      break;
  }
}

}  // namespace quire::resample_detail
