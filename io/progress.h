// The progress-and-abort record handed to every codec.
#pragma once

#include <cstdint>
#include <string>

#include "raster/status.h"

namespace quire {

struct TProgressRec {
  TIEProgressEvent fOnProgress;  // may be empty
  void* Sender = nullptr;
  std::int32_t val = 0;          // codec's running count
  std::int32_t tot = 0;          // codec's total
  double per1 = 0.0;             // 100 / tot
  double per2 = 0.0;             // second scale for two-pass codecs
  bool* Aborting = nullptr;      // the dispatcher's flag; codecs set it to report failure
  TIEError* Error = nullptr;     // the dispatcher's reason, next to the flag; may be null

  bool IsAborting() const { return Aborting != nullptr && *Aborting; }
  void Abort() const { if (Aborting != nullptr) *Aborting = true; }
  // Sets the flag and, when nothing was reported before, the reason.
  void Fail(TIEErrorCause cause, std::string detail = {}) const {
    Abort();
    if (Error != nullptr) Error->Set(cause, std::move(detail));
  }
  // Records damage the codec went past without failing: the flag stays down, the
  // result holds what could be read, and the caller decides what to make of it.
  void Note(TIEErrorCause cause, std::string detail) const {
    if (Error != nullptr) Error->Note(cause, std::move(detail));
  }
  void Report(int percent) const { if (fOnProgress) fOnProgress(Sender, percent); }
};

}  // namespace quire
