#include "codecs/png/pngcodec.h"

namespace quire {

bool PNGCodecAvailable() { return false; }

void ReadPNGStream(TStream&, TIEBitmap*, TIOParamsVals&, TProgressRec& progress, bool) { progress.Abort(); }

void WritePNGStream(TStream&, TIEBitmap&, TIOParamsVals&, const TIEBitmap*, TProgressRec& progress) {
  progress.Abort();
}

}  // namespace quire
