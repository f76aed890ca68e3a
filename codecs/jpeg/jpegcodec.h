// JPEG file codec entry points used by the dispatcher.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"

namespace quire {

// A fatal libjpeg error while writing; the message is libjpeg's text with its
// parameters filled in ("Maximum supported image dimension is 65500 pixels").
class EIEJpegException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Why libjpeg cannot code a page of w x h pixels, with the numbers; empty when it can.
// Asked before a page is converted for the coder, so an oversized page costs nothing.
std::string JPEGSizeProblem(std::int64_t w, std::int64_t h);

// Whether this build decodes and encodes JPEG files.
bool JPEGCodecAvailable();
// Reads the JPEG at the stream's position into bitmap and params (paramsOnly: the
// record only). Failures set the progress record's aborting flag.
void ReadJPEGStream(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress,
                    bool paramsOnly);
// Writes bitmap as a complete JPEG file with params' markers. A gray page (ie1g, ie8g,
// ie16g) asked for YCbCr or gray is coded as one gray component from 8-bit rows; any
// other format goes through a 24-bit copy (the caller's bitmap is never changed).
// Throws EIEJpegException on a fatal library error.
void WriteJPEGStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

}  // namespace quire
