// The resize policy: turns the resize settings into one resample of the page.
#pragma once

#include <string>
#include <utility>

#include "app/engine/settings.h"
#include "raster/bitmap.h"
#include "resample/resample.h"

namespace quire {

// The pixel-box method; returns the size passed to the resampler.
std::pair<int, int> ResizeToBox(TIEBitmap& bmp, const TRunSettings& s);

// Resizes bmp in place by the resizing method and returns the log line
// "Resizing from W x H to NW x  NH".
std::string ResizeImage(TIEBitmap& bmp, const TRunSettings& s);

}  // namespace quire
