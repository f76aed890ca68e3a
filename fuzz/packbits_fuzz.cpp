// Feeds arbitrary strips to the PackBits row decoder, and checks that rows
// coded by the encoder decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/strip/packbits.h"

using namespace quire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t len = 1 + ((data[0] << 8 | data[1]) & 0x0FFF);
  const int rows = 1 + (data[2] & 0x3F);
  const std::int32_t fillOrder = (data[2] & 0x80) ? 2 : 1;
  const std::uint8_t* strip = data + 3;
  const auto stripBytes = static_cast<std::int64_t>(size - 3);

  std::vector<std::uint8_t> row(static_cast<std::size_t>(len));
  const std::uint8_t* in = strip;
  std::int64_t consumed = 0;
  for (int r = 0; r < rows; ++r) {
    PackBitsDecodeRow(row.data(), len, in, consumed, stripBytes, fillOrder);
    if (consumed > stripBytes || in != strip + consumed) std::abort();
  }

  // Round trip: the strip bytes as rows of len.
  const int n = static_cast<int>(stripBytes / len);
  TMemoryStream out;
  bool aborting = false;
  for (int r = 0; r < n; ++r) PackBitsEncodeRow(strip + r * len, len, out, &aborting);
  const auto& coded = out.Data();
  const std::uint8_t* cin = coded.data();
  std::int64_t used = 0;
  for (int r = 0; r < n; ++r) {
    PackBitsDecodeRow(row.data(), len, cin, used, static_cast<std::int64_t>(coded.size()), 1);
    if (std::memcmp(row.data(), strip + r * len, static_cast<std::size_t>(len)) != 0) std::abort();
  }
  if (used != static_cast<std::int64_t>(coded.size())) std::abort();
  return 0;
}
