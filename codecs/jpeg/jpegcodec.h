// JPEG file codec entry points used by the dispatcher.
#pragma once

#include <stdexcept>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"

namespace quire {

// A fatal libjpeg error while writing; the message is libjpeg's text with its
// parameters shown as "?".
class EIEJpegException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Whether this build decodes and encodes JPEG files.
bool JPEGCodecAvailable();
// Reads the JPEG at the stream's position into bitmap and params (paramsOnly: the
// record only). Failures set the progress record's aborting flag.
void ReadJPEGStream(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress,
                    bool paramsOnly);
// Writes bitmap (ie24RGB or ie1g) as a complete JPEG file with params' markers.
// Throws EIEJpegException on a fatal library error.
void WriteJPEGStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

}  // namespace quire
