// Per-pixel colour conversions between the bitmap's colour records.
#pragma once

#include "raster/bitmap.h"

namespace quire {

TRGB CMYK2RGB(TCMYK cmyk);
TCMYK RGB2CMYK(TRGB rgb);
TRGB CIELAB2RGB(TCIELab lab);
TCIELab RGB2CIELAB(TRGB rgb);

}  // namespace quire
