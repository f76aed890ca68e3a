// Feeds arbitrary bytes to the PNG file reader. The first byte picks the mode
// (parameters only, native format); the rest is the file.
#include <cstdint>
#include <vector>

#include "codecs/png/pngcodec.h"

using namespace quire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const std::uint8_t opt = data[0];
  TMemoryStream stream(std::vector<std::uint8_t>(data + 1, data + size));
  TIEBitmap bitmap;
  bitmap.SetLocation(ieMemory);
  TIOParamsVals params;
  params.IsNativePixelFormat = (opt & 2) != 0;
  bool aborting = false;
  TIEError error;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Error = &error;
  ReadPNGStream(stream, &bitmap, params, progress, (opt & 1) != 0);
  if (!aborting && !bitmap.IsEmpty()) {
    volatile std::uint8_t sink = 0;
    for (int y = 0; y < bitmap.Height(); ++y) sink = sink ^ bitmap.GetScanLine(y)[bitmap.Rowlen() - 1];
    (void)sink;
  }
  return 0;
}
