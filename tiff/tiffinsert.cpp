/*
 * Inserts a page through WriteTIFFPage, passing true as its second argument.
 */
#include "tiff/tiffinsert.h"

#include "tiff/tiffwrite.h"

namespace quire {

int InsertTIFFPage(TStream& stream, TIEBitmap* bitmap, TProgressRec& progress, TIOParamsVals& params) {
  return WriteTIFFPage(stream, true, bitmap, progress, params);
}

}  // namespace quire
