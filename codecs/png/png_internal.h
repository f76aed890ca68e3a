// Pieces shared by the PNG reader and writer.
#pragma once

#include <cmath>
#include <cstdint>

#include "io/progress.h"

namespace quire::pngcodec {

// Round half to even (the default rounding mode).
inline std::int64_t RoundEven(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

// Advances the row counter and reports Trunc(val * per1) when it changed (or always).
inline void StepProgress(TProgressRec& progress, int& lastPercent, bool always) {
  ++progress.val;
  const int pc = static_cast<int>(progress.val * progress.per1);
  if (always || pc != lastPercent) {
    lastPercent = pc;
    progress.Report(pc);
  }
}

}  // namespace quire::pngcodec
