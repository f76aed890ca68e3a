// Feeds arbitrary strips to the LZW decoder row by row, and checks that the
// encoder's output of the same bytes decodes back to them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/strip/lzw.h"

using namespace quire;

namespace {

void DecodeRows(const std::uint8_t* strip, std::int64_t size, std::int32_t lineSize, int rows,
                std::int32_t fillOrder) {
  // id carries the decoder's state between calls; it starts null so that the first call begins a
  // new decode of the strip.
  void* id = nullptr;
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = TIFFLZWDecompress(strip, size, lineSize, &id, fillOrder);
    // A null row stops the row loop early, but the closing call below still runs.
    if (row == nullptr) break;
    // Reading the first and last byte makes a returned row shorter than lineSize show up as an
    // out-of-bounds read.
    volatile std::uint8_t sink = row[0] ^ row[lineSize - 1];
    (void)sink;
  }
  TIFFLZWDecompress(nullptr, 0, lineSize, &id, fillOrder);
  // After the closing call with a null strip, a non-null id would mean the decoder kept state
  // alive, so the run aborts.
  if (id != nullptr) std::abort();
}

void RoundTrip(const std::uint8_t* data, std::size_t size, std::int32_t lineSize) {
  // For example, 10 bytes with lineSize 4 give 2 rows; the last 2 bytes are not encoded.
  const int rows = static_cast<int>(size / static_cast<std::size_t>(lineSize));
  if (rows == 0) return;
  TMemoryStream out;
  void* id = nullptr;
  bool aborting = false;
  for (int r = 0; r < rows; ++r) TIFFLZWCompress(data + r * lineSize, lineSize, &out, &id, &aborting);
  TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
  const auto& comp = out.Data();
  void* did = nullptr;
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = TIFFLZWDecompress(comp.data(), static_cast<std::int64_t>(comp.size()),
                                                lineSize, &did, 1);
    if (row == nullptr || std::memcmp(row, data + r * lineSize, static_cast<std::size_t>(lineSize)) != 0) {
      std::abort();
    }
  }
  TIFFLZWDecompress(nullptr, 0, lineSize, &did, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Header: row size (1..4096), row count (1..64) with the fill order in bit 7.
  const std::int32_t lineSize = 1 + ((data[0] << 8 | data[1]) & 0x0FFF);
  const int rows = 1 + (data[2] & 0x3F);
  const std::int32_t fillOrder = (data[2] & 0x80) ? 2 : 1;
  DecodeRows(data + 3, static_cast<std::int64_t>(size - 3), lineSize, rows, fillOrder);
  RoundTrip(data + 3, size - 3, lineSize);
  return 0;
}
