/*
 * Defines the availability check for the PNG codec, which always reports true.
 */
#include "codecs/png/pngcodec.h"

namespace quire {

bool PNGCodecAvailable() { return true; }

}  // namespace quire
