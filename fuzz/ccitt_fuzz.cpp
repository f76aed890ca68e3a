// Feeds arbitrary strips to the CCITT decoders row by row (every coding, both fill
// orders, the per-strip state calls and the line calls), and checks that the encoder's
// coding of the same bytes, read as a bilevel page, decodes back to them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/strip/ccitt_decode.h"
#include "codecs/strip/ccitt_encode.h"
#include "io/stream.h"

using namespace quire;

namespace {

void CheckRow(const std::vector<std::uint8_t>& row, std::int32_t width) {
  // Bits beyond the width stay white.
  if (width % 8 != 0) {
    const unsigned mask = 0xFFu >> (width % 8);
    if ((row.back() & mask) != mask) std::abort();
  }
}

void DecodeRows(const std::uint8_t* strip, std::int64_t size, std::int32_t width, int rows, int scheme,
                std::int32_t fillOrder) {
  // Exact-size buffers, so any write or read past a row is caught.
  std::vector<std::uint8_t> row((static_cast<std::size_t>(width) + 7) / 8);
  std::vector<std::uint8_t> ref(row.size(), 0xFF);
  TCCITTDecodeState st;
  st.StartStrip(width);
  std::int64_t pos = 0;
  const std::uint8_t* p = strip;
  std::int64_t left = size;
  for (int r = 0; r < rows; ++r) {
    switch (scheme) {
      case 0: {
        const std::int64_t used = CCITTDecodeMHRow(row.data(), p, left, width, fillOrder);
        if (used < 0 || used > left) std::abort();
        p += used;
        left -= used;
        break;
      }
      case 1: CCITTDecodeG3Row(st, row.data(), strip, size, width, fillOrder); break;
      case 2: CCITTDecodeG3Row2D(st, row.data(), strip, size, width, fillOrder); break;
      case 3: CCITTDecodeG4Row(st, row.data(), strip, size, width, fillOrder, false); break;
      case 4: CCITTDecodeG4Row(st, row.data(), strip, size, width, fillOrder, true); break;
      case 5: CCITTDecodeMHRow(st, row.data(), strip, size, width, fillOrder); break;
      default:  // the line call with a bit reference row
        pos = CCITTDecode2DLine(row.data(), strip, size, width, ref.data(), pos, fillOrder, (scheme & 1) != 0);
        if (pos < 0 || pos > size * 8) std::abort();
        break;
    }
    if (st.BitPos < 0 || st.BitPos > size * 8) std::abort();
    CheckRow(row, width);
  }
}

void RoundTrip(const std::uint8_t* data, std::size_t size, std::int32_t width, int scheme, std::int32_t fillOrder) {
  const std::size_t stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  const int rows = static_cast<int>(size / stride);
  if (rows == 0) return;
  TMemoryStream out;
  bool aborting = false;
  TCCITTEncodeState est;
  const int kind = scheme % 4;
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* src = data + static_cast<std::size_t>(r) * stride;
    switch (kind) {
      case 0: CCITTEncodeMHRow(src, width, out, fillOrder, &aborting, est); break;
      case 1: CCITTEncodeG3Row(src, width, out, fillOrder, &aborting, est); break;
      case 2: CCITTEncodeG3Row2D(src, width, out, fillOrder, &aborting, est); break;
      default: CCITTEncodeG4Row(src, width, out, fillOrder, &aborting, est); break;
    }
  }
  if (kind == 1) CCITTEncodeG3Row(nullptr, width, out, fillOrder, &aborting, est);
  if (kind == 2) CCITTEncodeG3Row2D(nullptr, width, out, fillOrder, &aborting, est);
  if (kind == 3) CCITTEncodeG4Row(nullptr, width, out, fillOrder, &aborting, est);
  if (aborting) std::abort();

  const auto& comp = out.Data();
  const auto n = static_cast<std::int64_t>(comp.size());
  std::vector<std::uint8_t> row((static_cast<std::size_t>(width) + 7) / 8);
  TCCITTDecodeState st;
  st.StartStrip(width);
  const std::uint8_t* p = comp.data();
  std::int64_t left = n;
  for (int r = 0; r < rows; ++r) {
    switch (kind) {
      case 0: {
        const std::int64_t used = CCITTDecodeMHRow(row.data(), p, left, width, fillOrder);
        p += used;
        left -= used;
        break;
      }
      case 1: CCITTDecodeG3Row(st, row.data(), comp.data(), n, width, fillOrder); break;
      case 2: CCITTDecodeG3Row2D(st, row.data(), comp.data(), n, width, fillOrder); break;
      default: CCITTDecodeG4Row(st, row.data(), comp.data(), n, width, fillOrder); break;
    }
    const std::uint8_t* src = data + static_cast<std::size_t>(r) * stride;
    for (std::int32_t x = 0; x < width; ++x) {
      const bool black = (src[x >> 3] >> (7 - (x & 7))) & 1;
      const bool white = (row[static_cast<std::size_t>(x >> 3)] >> (7 - (x & 7))) & 1;
      if (black == white) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Header: width (1..4096), then row count (1..64) and fill order in bit 7, then the
  // coding (0 MH, 1 G3 1-D, 2 G3 2-D, 3 G4, 4 G4 tagged, 5 MH through the state,
  // 6 and 7 the two-dimensional line call untagged and tagged).
  const std::int32_t width = 1 + ((data[0] << 4 | data[1] >> 4) & 0x0FFF);
  const int scheme = data[1] & 0x07;
  const int rows = 1 + (data[2] & 0x3F);
  const std::int32_t fillOrder = (data[2] & 0x80) ? 2 : 1;
  DecodeRows(data + 3, static_cast<std::int64_t>(size - 3), width, rows, scheme, fillOrder);
  RoundTrip(data + 3, size - 3, width, scheme, fillOrder);
  return 0;
}
