/*
 * Defines the JPEG availability check, which always answers yes.
 */
#include "codecs/jpeg/jpegcodec.h"

namespace quire {

bool JPEGCodecAvailable() { return true; }

}  // namespace quire
