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

// The size the resizing method gives a page of W x H, the resampler's size rule
// applied; {W, H} when the page is kept as it is.
std::pair<int, int> ResizeTarget(int W, int H, const TRunSettings& s);

// The divisor of the reduced scale (1/2, 1/4, 1/8) a W x H JPEG is decoded at on its
// way to tw x th: the largest whose decode still holds at least twice the target on
// each side, so the filter has the last say; 1 (full size) when none does.
int ShrinkOnLoadDivisor(int W, int H, int tw, int th);

// Resizes bmp in place by the resizing method and returns the log line
// "Resizing from W x H to NW x  NH".
std::string ResizeImage(TIEBitmap& bmp, const TRunSettings& s);
// The same for a bitmap that is a reduced decode of a W x H page: it is resampled
// straight to the size the whole page would get, and the line names W x H.
std::string ResizeImage(TIEBitmap& bmp, const TRunSettings& s, int W, int H);

}  // namespace quire
