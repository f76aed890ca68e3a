// The resampler: scales a bitmap to a new size with one of the fourteen filters.
#pragma once

#include <cstdint>

#include "raster/bitmap.h"
#include "raster/status.h"

namespace quire {

enum TResampleFilter : std::uint8_t {
  rfNone = 0,
  rfTriangle = 1,
  rfHermite = 2,
  rfBell = 3,
  rfBSpline = 4,
  rfLanczos3 = 5,
  rfMitchell = 6,
  rfNearest = 7,
  rfLinear = 8,
  rfFastLinear = 9,
  rfBilinear = 10,
  rfBicubic = 11,
  rfProjectBW = 12,
  rfProjectWB = 13
};

// One row of the kernel table: the kernel and its support radius.
using TResampleKernelFunc = double (*)(double);
struct TResampleKernel {
  TResampleKernelFunc Func;  // null for the filters that are not kernels
  double Support;
};

// Indexed by the filter value; Func is null outside rfTriangle..rfLinear.
extern const TResampleKernel ResampleKernels[14];
bool IsKernelFilter(TResampleFilter f);

// Size rule: turns a requested size (−1 = from the other side, 0 = keep,
// other negatives = their absolute value) into the final one. The result may be
// below 1 (both sides negative, or an aspect fit that rounds to 0); callers treat
// that as "nothing to do".
void ResampleSizeRule(int& W, int& H, bool bMaintainAspectRatio, int sw, int sh);

// Pixel format that resampling a bitmap of format f with filter gives.
TIEPixelFormat ResampleResultFormat(TIEPixelFormat f, TResampleFilter filter);

// Worker threads of the kernel filters' two passes (one for a file-located
// source or target). 0 (the default) means one per core; any other value is used
// as it stands, capped by the rows there are. The result never depends on it.
void SetResampleThreadCount(int n);
int ResampleThreadCount();

// Runs the engine: Target must already be allocated at the new size in Source's
// pixel format; it may come back in another format (ResampleResultFormat).
// False when a bitmap is empty or a re-allocation of Target failed.
bool ResampleBitmap(TIEBitmap& Source, TIEBitmap& Target, TResampleFilter FilterType,
                    const TIEProgressEvent& OnProgress = {}, void* Sender = nullptr);

// Resamples bitmap in place (TIEImageProc::Resample on it).
bool ResampleImage(TIEBitmap& bitmap, int NewWidth, int NewHeight, TResampleFilter FilterType = rfNone,
                   bool bMaintainAspectRatio = false);

// The image processor attached to one bitmap (borrowed). It keeps no undo copy.
class TIEImageProc {
 public:
  explicit TIEImageProc(TIEBitmap* bitmap = nullptr) : fBitmap(bitmap) {}

  TIEBitmap* AttachedIEBitmap() const { return fBitmap; }
  void SetAttachedIEBitmap(TIEBitmap* bitmap) { fBitmap = bitmap; }

  // In place. Returns false when nothing was changed (no image, same size, a size
  // rule result below 1, or no storage for the result: the bitmap is kept as it was).
  bool Resample(int NewWidth, int NewHeight, TResampleFilter FilterType, bool bMaintainAspectRatio = false);
  // Leaves the attached bitmap alone and fills Target; false (Target untouched)
  // when there is no image or the size rule gives a side below 1; false with an
  // empty Target when Target could not be allocated.
  bool ResampleTo(TIEBitmap& Target, int TargetWidth, int TargetHeight, TResampleFilter FilterType,
                  bool bMaintainAspectRatio = false);

  TIEProgressEvent OnProgress;  // (Sender = this processor, percent)

 private:
  TIEBitmap* fBitmap;
};

}  // namespace quire
