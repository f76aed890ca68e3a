// Internals shared by the resampler's source files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "resample/resample.h"

namespace quire::resample_detail {

// Progress reporting: forwards a percentage only when it changed.
class TProgressSink {
 public:
  TProgressSink(const TIEProgressEvent& ev, void* sender) : fEvent(ev), fSender(sender) {}
  bool Active() const { return static_cast<bool>(fEvent); }
  void Report(int percent) {
    if (fEvent && percent != fLast) {
      fLast = percent;
      fEvent(fSender, percent);
    }
  }

 private:
  const TIEProgressEvent& fEvent;
  void* fSender;
  int fLast = -1;
};

// Plain intermediate plane: rows padded to 4 bytes, stored last row first,
// addressed with row 0 at the top. The buffer has kWorkSlack spare bytes at its
// end so that vector loads may run a little past a row; contents start undefined.
constexpr int kWorkSlack = 64;
class TIEWorkBitmap {
 public:
  TIEWorkBitmap(int BmpWidth, int BmpHeight, int BmpBitCount);
  std::uint8_t* GetScanline(int row) { return fBits.get() + static_cast<std::int64_t>(fHeight - 1 - row) * fRowLen; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }

 private:
  std::int32_t fWidth, fHeight, fBitCount;
  std::int64_t fRowLen;
  std::unique_ptr<std::uint8_t[]> fBits;
};

// Contributions of one target column (or row), folded into the image and merged
// into one run of consecutive source pixels: pixel First + k has Weights[k].
// Merging repeated pixels only adds their integer weights, so the sums are the
// ones a plain contributor list would give.
struct TContribRun {
  std::int32_t First = 0;
  std::int32_t Count = 0;
  std::int32_t Offset = 0;  // into TContribTable::Weights
  std::int32_t WeightSum = 0;
};
struct TContribTable {
  std::vector<TContribRun> Runs;  // one per target column (or row)
  // All runs back to back, each padded with zero weights to a multiple of
  // kWeightPad so that vector loops may run past Count.
  std::vector<std::int16_t> Weights;
  int MaxCount = 0;
};
constexpr int kWeightPad = 8;

// Builds the 1/256 fixed-point contributions for dst target pixels from src
// source pixels with a kernel filter.
TContribTable BuildContributions(int src, int dst, const TResampleKernel& k);

// Two-pass kernel engines.
void Resample24Kernel(TIEBitmap& S, TIEBitmap& T, const TResampleKernel& k, int threads, TProgressSink& progress);
// One channel: an 8-bit plane (S ie8g) or, with oneBit, an ie1g source written
// as gray into an ie24RGB target.
void Resample8Kernel(TIEBitmap& S, TIEBitmap& T, const TResampleKernel& k, int threads, bool oneBit,
                     TProgressSink& progress);

// Fast paths.
void NearestCopy(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress);
void FastLinear24(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress);
void FastLinear8(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress);
void Project(TIEBitmap& S, TIEBitmap& T, bool blackPreserving, TProgressSink& progress);
void OneBitLinear(TIEBitmap& S, TIEBitmap& T, TProgressSink& progress);
// Area interpolation; alpha may be null. wide: 16-bit channels (ie48RGB, ie16g).
void AreaInterpolate(TIEBitmap& S, TIEBitmap& T, bool cubic, TIEBitmap* alpha, TProgressSink& progress);

// Number of workers to use for a source (1 for file-located sources).
int WorkerCount(const TIEBitmap& S);

}  // namespace quire::resample_detail
