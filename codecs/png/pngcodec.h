// PNG file codec entry points used by the dispatcher.
#pragma once

#include <cstdint>
#include <vector>

#include <stdexcept>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"

namespace quire {

// Raised by the PNG writer when libpng refuses the settings or cannot be set up.
class EInvalidGraphic : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

bool PNGCodecAvailable();
// Reads the PNG at the stream's position into bitmap and params (paramsOnly: the
// record only). Failures set the progress record's aborting flag.
void ReadPNGStream(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly);
// Writes bitmap as a complete PNG file; alphaMask (ie8g) or null. Throws
// "Error on creating PNG" when the library refuses the settings.
// exif: a TIFF-structured EXIF block (no "Exif" prefix) written as an eXIf chunk.
void WritePNGStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEBitmap* alphaMask,
                    TProgressRec& progress, const std::vector<std::uint8_t>* exif = nullptr);

}  // namespace quire
