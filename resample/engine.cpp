// Size rule, dispatch by pixel format and filter, and the image processor.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>

#include "resample/resample_internal.h"

namespace quire {

using namespace resample_detail;

namespace {

// Thread count set by SetResampleThreadCount; 0 means no override, so ResampleThreadCount falls
// back to the number of cores.
std::atomic<int> gThreadCount{0};

// Worked out once on the first call; hardware_concurrency may report 0 when it cannot tell, and
// that is taken as one core.
int CoreCount() {
  static const int cores = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }();
  return cores;
}

bool IsProjection(TResampleFilter f) { return f == rfProjectBW || f == rfProjectWB; }
bool IsArea(TResampleFilter f) { return f == rfBilinear || f == rfBicubic; }

// The size rule works in 64 bits so that products such as h * sw cannot overflow; the result is
// then pinned to the int range.
int ClampToInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); }

// ---------------------------------------------------------------------------
// Dispatch

// Gray planes (ie8g pictures and alpha planes).
void Dispatch8(TIEBitmap& S, TIEBitmap& T, TResampleFilter f, TProgressSink& progress) {
  // Projections have no 1-bit form for gray planes and fall back to the fixed-point linear path;
  // the area filters run without an alpha plane.
  if (f == rfNone)
    NearestCopy(S, T, progress);
  else if (IsArea(f))
    AreaInterpolate(S, T, f == rfBicubic, nullptr, progress);
  else if (f == rfFastLinear || IsProjection(f))
    FastLinear8(S, T, progress);
  else
    Resample8Kernel(S, T, ResampleKernels[f], WorkerCount(S), false, progress);
}

// Projections keep a 1-bit result, every other filter gives 24-bit RGB. The target is reallocated
// only when its format differs, and a failed allocation returns false before anything is written.
bool Dispatch1(TIEBitmap& S, TIEBitmap& T, TResampleFilter f, TProgressSink& progress) {
  const int dw = T.Width(), dh = T.Height();
  if (IsProjection(f)) {
    if (T.PixelFormat() != ie1g && !T.Allocate(dw, dh, ie1g)) return false;
    Project(S, T, f == rfProjectBW, progress);
    return true;
  }
  if (T.PixelFormat() != ie24RGB && !T.Allocate(dw, dh, ie24RGB)) return false;
  if (f == rfFastLinear || IsArea(f))
    OneBitLinear(S, T, progress);
  else
    Resample8Kernel(S, T, ResampleKernels[f], WorkerCount(S), true, progress);
  return true;
}

// A one-pixel source: every target pixel becomes that pixel, in the format the
// filter would have produced.
bool FillFromPixel(TIEBitmap& S, TIEBitmap& T, TResampleFilter f, TProgressSink& progress) {
  const int dw = T.Width(), dh = T.Height();
  // The format ResampleResultFormat promises, so a one-pixel source yields the same format a
  // larger one would.
  const TIEPixelFormat fmt = ResampleResultFormat(S.PixelFormat(), f);
  if (fmt == S.PixelFormat()) {
    if (T.PixelFormat() != fmt && !T.Allocate(dw, dh, fmt)) return false;
    NearestCopy(S, T, progress);
    return true;
  }
  // Other formats go through a 1 x 1 RGB copy so that the thresholds and the nearest copy below
  // see plain 8-bit channels.
  TIEBitmap rgb(1, 1, ie24RGB);
  if (S.PixelFormat() == ie24RGB)
    rgb.AssignImage(S);
  else
    rgb.CopyAndConvertFormat(S);
  if (fmt == ie1g) {
    const TRGB p = rgb.Pixels_ie24RGB(0, 0);
    // Same thresholds as Project: black-preserving keeps black only when all three channels are
    // below 128, the other projection gives white only when all exceed 128; Fill(1.0) sets the
    // white bit.
    const bool white =
        f == rfProjectBW ? !(p.r < 128 && p.g < 128 && p.b < 128) : (p.r > 128 && p.g > 128 && p.b > 128);
    if (!T.Allocate(dw, dh, ie1g)) return false;
    T.Fill(white ? 1.0 : 0.0);
    return true;
  }
  if (T.PixelFormat() != ie24RGB && !T.Allocate(dw, dh, ie24RGB)) return false;
  NearestCopy(rgb, T, progress);
  return true;
}

bool DispatchGeneral(TIEBitmap& S, TIEBitmap& T, TResampleFilter f, TProgressSink& progress) {
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  const TIEPixelFormat F = S.PixelFormat();
  if (sw == 0 || sh == 0) return true;
  // Zero sides were ruled out just above, so this is exactly a one-pixel source.
  if (sw <= 1 && sh <= 1) return FillFromPixel(S, T, f, progress);
  // The area interpolator runs only for the four formats it handles and only when the target
  // already has the source format; the alpha plane is passed for 24-bit RGB alone. Every other
  // case falls back to rfTriangle.
  if (IsArea(f)) {
    if ((F == ie24RGB || F == ie8g) && T.PixelFormat() == F) {
      AreaInterpolate(S, T, f == rfBicubic, F == ie24RGB ? S.AlphaChannelOpt() : nullptr, progress);
      return true;
    }
    if ((F == ie48RGB || F == ie16g) && T.PixelFormat() == F) {
      AreaInterpolate(S, T, f == rfBicubic, nullptr, progress);
      return true;
    }
    f = rfTriangle;
  }
  if (F == ie8g && T.PixelFormat() == ie8g) {
    Dispatch8(S, T, f, progress);
    return true;
  }
  // Any other format is converted into a 24-bit RGB copy first; S itself is not changed.
  TIEBitmap converted;
  TIEBitmap* src = &S;
  if (F != ie24RGB) {
    if (!converted.Allocate(sw, sh, ie24RGB)) return false;
    converted.CopyAndConvertFormat(S);
    src = &converted;
  }
  if (IsProjection(f)) {
    if (T.PixelFormat() != ie1g && !T.Allocate(dw, dh, ie1g)) return false;
    Project(*src, T, f == rfProjectBW, progress);
    return true;
  }
  if (T.PixelFormat() != ie24RGB && !T.Allocate(dw, dh, ie24RGB)) return false;
  if (f == rfFastLinear)
    FastLinear24(*src, T, progress);
  else
    Resample24Kernel(*src, T, ResampleKernels[f], WorkerCount(*src), progress);
  return true;
}

// Runs the engine; false when a target could not be allocated (T is then empty).
bool Engine(TIEBitmap& S, TIEBitmap& T, TResampleFilter f, const TIEProgressEvent& ev, void* sender) {
  // The unsigned cast turns negative values into large ones too, so any value outside the filter
  // range becomes rfNone.
  if (static_cast<unsigned>(f) > rfProjectWB) f = rfNone;
  const int sw = S.Width(), sh = S.Height(), dw = T.Width(), dh = T.Height();
  if (S.IsEmpty() || T.IsEmpty()) return false;
  if (dw == sw && dh == sh) {
    T.Assign(S);
    return true;
  }
  TProgressSink progress(ev, sender);
  bool ok;
  if (f == rfNone) {
    NearestCopy(S, T, progress);
    ok = true;
  } else if (S.PixelFormat() == ie1g) {
    ok = Dispatch1(S, T, f, progress);
  } else {
    ok = DispatchGeneral(S, T, f, progress);
  }
  if (!ok) return false;

  // A separate alpha plane is resampled with the same filter into the target's plane; a bitmap
  // that is itself an alpha plane skips this.
  TIEBitmap* sa = S.AlphaChannelOpt();
  if (sa != nullptr && !S.IsAlpha()) {
    TIEBitmap* ta = T.AlphaChannel();
    if (ta->IsEmpty()) return false;
    TProgressSink alphaProgress(ev, sender);
    Dispatch8(*sa, *ta, f, alphaProgress);
    ta->SetFull(sa->Full());
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void SetResampleThreadCount(int n) { gThreadCount.store(std::max(0, n)); }

int ResampleThreadCount() {
  const int n = gThreadCount.load();
  return n > 0 ? n : CoreCount();
}

// W and H: -1 derives that side from the other with the source ratio, 0 keeps the source side, any
// other negative means its absolute value, and results below 1 become 1. For example sw = 400, sh
// = 300, W = -1, H = 150 gives 200 x 150.
void ResampleSizeRule(int& W, int& H, bool bMaintainAspectRatio, int sw, int sh) {
  if (W < 1 || H < 1) bMaintainAspectRatio = false;
  if (W < 0 && H < 0) return;
  std::int64_t w = W, h = H;
  if (w == -1)
    w = h * sw / sh;
  else if (w == 0)
    w = sw;
  else if (w < 0)
    w = -w;
  if (w < 1) w = 1;
  if (h == -1)
    h = w * sh / sw;
  else if (h == 0)
    h = sh;
  else if (h < 0)
    h = -h;
  if (h < 1) h = 1;
  // Fits the source inside the W x H box. With sw = 400, sh = 300 and a 200 x 200 box, 300 / 200 =
  // 1.5 is below 400 / 200 = 2, so s = 0.5 and the result is 200 x 150.
  if (bMaintainAspectRatio) {
    double s;
    if (static_cast<double>(sh) / h < static_cast<double>(sw) / w)
      s = static_cast<double>(w) / sw;
    else
      s = static_cast<double>(h) / sh;
    w = static_cast<std::int64_t>(std::nearbyint(sw * s));
    h = static_cast<std::int64_t>(std::nearbyint(sh * s));
  }
  W = ClampToInt(w);
  H = ClampToInt(h);
}

// Unchanged for rfNone and ienull, gray stays gray, projections give 1 bit, the area filters keep
// 16-bit formats, and everything else becomes 24-bit RGB; the dispatch above produces the same
// formats.
TIEPixelFormat ResampleResultFormat(TIEPixelFormat f, TResampleFilter filter) {
  if (f == ienull || filter == rfNone) return f;
  if (IsProjection(filter)) return f == ie8g ? ie8g : ie1g;
  if (f == ie8g) return ie8g;
  if (IsArea(filter) && (f == ie16g || f == ie48RGB)) return f;
  return ie24RGB;
}

bool ResampleBitmap(TIEBitmap& Source, TIEBitmap& Target, TResampleFilter FilterType,
                    const TIEProgressEvent& OnProgress, void* Sender) {
  return Engine(Source, Target, FilterType, OnProgress, Sender);
}

bool TIEImageProc::ResampleTo(TIEBitmap& Target, int TargetWidth, int TargetHeight, TResampleFilter FilterType,
                              bool bMaintainAspectRatio) {
  if (fBitmap == nullptr || fBitmap->Width() == 0 || fBitmap->Height() == 0) return false;
  // Target is reallocated before the source is read, so it cannot be the processor's own bitmap.
  if (&Target == fBitmap) return false;
  int w = TargetWidth, h = TargetHeight;
  ResampleSizeRule(w, h, bMaintainAspectRatio, fBitmap->Width(), fBitmap->Height());
  // A side below 1 would leave an empty image behind; keep what there is.
  if (w < 1 || h < 1) return false;
  // Allocated in the source format; the dispatch reallocates it when the filter produces another
  // format.
  if (!Target.Allocate(w, h, fBitmap->PixelFormat())) return false;
  if (!Engine(*fBitmap, Target, FilterType, OnProgress, this)) {
    Target.FreeImage(true);
    return false;
  }
  return true;
}

bool TIEImageProc::Resample(int NewWidth, int NewHeight, TResampleFilter FilterType, bool bMaintainAspectRatio) {
  if (fBitmap == nullptr || fBitmap->IsEmpty()) return false;
  // The test is on the requested sizes before the size rule, so -1 or 0 sides that resolve to the
  // current size still reach Engine, which then copies the image.
  if (NewWidth == fBitmap->Width() && NewHeight == fBitmap->Height()) return false;
  // The result is made aside so that a failure leaves the image alone; it takes
  // the bitmap's storage and layout settings, which Assign would otherwise reset.
  TIEBitmap result;
  result.SetMinFileSize(fBitmap->MinFileSize());
  result.SetMemoryAllocator(fBitmap->MemoryAllocator());
  result.SetLocation(fBitmap->Location());
  result.SetBitAlignment(fBitmap->BitAlignment());
  result.SetDefaultDitherMethod(fBitmap->DefaultDitherMethod());
  if (!ResampleTo(result, NewWidth, NewHeight, FilterType, bMaintainAspectRatio)) return false;
  fBitmap->Assign(result);
  return true;
}

bool ResampleImage(TIEBitmap& bitmap, int NewWidth, int NewHeight, TResampleFilter FilterType,
                   bool bMaintainAspectRatio) {
  // A temporary processor wraps the caller's bitmap, which Resample changes in place only on
  // success.
  TIEImageProc proc(&bitmap);
  return proc.Resample(NewWidth, NewHeight, FilterType, bMaintainAspectRatio);
}

}  // namespace quire
