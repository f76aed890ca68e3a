// The progress-and-abort record handed to every codec.
#pragma once

#include <cstdint>
#include <functional>

namespace quire {

// Progress callback: (sender, percent).
using TIEProgressEvent = std::function<void(void* sender, int percent)>;

struct TProgressRec {
  TIEProgressEvent fOnProgress;  // may be empty
  void* Sender = nullptr;
  std::int32_t val = 0;          // codec's running count
  std::int32_t tot = 0;          // codec's total
  double per1 = 0.0;             // 100 / tot
  double per2 = 0.0;             // second scale for two-pass codecs
  bool* Aborting = nullptr;      // the dispatcher's flag; codecs set it to report failure

  bool IsAborting() const { return Aborting != nullptr && *Aborting; }
  void Abort() const { if (Aborting != nullptr) *Aborting = true; }
  void Report(int percent) const { if (fOnProgress) fOnProgress(Sender, percent); }
};

}  // namespace quire
