// The resize policy: turns the resize settings into one resample of the page.
#pragma once

#include <string>
#include <utility>

#include "app/engine/settings.h"
#include "raster/bitmap.h"
#include "resample/resample.h"

namespace quire {

// "Lanczos3" -> rfLanczos3 and so on; any other text (exact, case-sensitive) -> rfNone.
TResampleFilter FilterFromName(const std::string& name);

// Replaces a Width/Height text that is not a whole number, or is negative, by "0".
void CheckBoxSettings(TBatchSettings& s);

// The pixel-box method; returns the size passed to the resampler.
std::pair<int, int> ResizeToBox(TIEBitmap& bmp, TBatchSettings& s, TResampleFilter filter);

// Resizes bmp in place by the resizing method and returns the log line
// "Resizing from W x H to NW x  NH".
std::string ResizeImage(TIEBitmap& bmp, TBatchSettings& s);

}  // namespace quire
