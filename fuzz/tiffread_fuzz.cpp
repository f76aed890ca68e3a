// Feeds arbitrary bytes to the TIFF reader. The first byte picks the reader's
// inputs (page, sub-page, tile, native formats, thumbnail and parameters-only
// modes, orientation); the rest is the TIFF stream.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tiff/tiffread.h"

using namespace quire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const std::uint8_t opt = data[0];
  TMemoryStream stream(std::vector<std::uint8_t>(data + 1, data + size));
  if (TIFFProbeStream(stream) != 0 && stream.Position() != 0) std::abort();
  TIFFReadPageCount(stream);
  stream.Seek(0, soBeginning);

  TIEBitmap bitmap;
  bitmap.SetLocation(ieMemory);
  TIOParamsVals params;
  params.SetImageIndex(opt & 3);
  params.IsNativePixelFormat = (opt & 4) != 0;
  params.TIFF_GetTile = (opt & 16) != 0 ? 1 : -1;
  params.TIFF_SubIndex = (opt & 32) != 0 ? 0 : -1;
  params.TIFF_EnableAdjustOrientation = (opt & 128) != 0;
  TTIFFReadOptions options;
  options.Thumbnail = (opt & 64) != 0;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEBitmap> alpha;
  int pages = 0;
  ReadTIFFPage(&bitmap, stream, pages, &alpha, (opt & 8) != 0, progress, &params, options);
  if (!aborting && !bitmap.IsEmpty()) {
    // Touch every row so that a bitmap left short of its size shows up.
    volatile std::uint8_t sink = 0;
    for (int y = 0; y < bitmap.Height(); ++y) sink = sink ^ bitmap.GetScanLine(y)[bitmap.Rowlen() - 1];
    (void)sink;
  }
  return 0;
}
