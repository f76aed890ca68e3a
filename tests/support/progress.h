// A progress record wired to a flag and a reason of its own, as the dispatcher
// hands one to the codecs.
#pragma once

#include "io/progress.h"
#include "raster/status.h"

namespace qptest {

struct TTestProgress {
  bool aborting = false;
  quire::TIEError error;
  quire::TProgressRec rec;

  TTestProgress() {
    rec.Aborting = &aborting;
    rec.Error = &error;
  }
  // The record points into this object.
  TTestProgress(const TTestProgress&) = delete;
  TTestProgress& operator=(const TTestProgress&) = delete;
};

}  // namespace qptest
