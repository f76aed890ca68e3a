// Feeds arbitrary bytes to the EXIF block parser as an APP1 payload, then builds
// a block from what was read, as a JPEG re-save would.
#include <cstdint>
#include <cstdlib>

#include "tiff/exif_block.h"

using namespace quire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  TIOParamsVals params;
  if (!ParseEXIFBlock(data, static_cast<std::int64_t>(size), params)) return 0;
  const auto block = BuildEXIFBlock(params);
  if (static_cast<std::int64_t>(block.size()) > kEXIFMaxPayload) std::abort();
  return 0;
}
