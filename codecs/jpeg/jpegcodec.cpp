#include "codecs/jpeg/jpegcodec.h"

namespace quire {

bool JPEGCodecAvailable() { return false; }

void ReadJPEGStream(TStream&, TIEBitmap*, TIOParamsVals&, TProgressRec& progress, bool) {
  progress.Abort();
}

void WriteJPEGStream(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec& progress) { progress.Abort(); }

}  // namespace quire
