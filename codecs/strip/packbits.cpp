#include "codecs/strip/packbits.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/strip/bitrev.h"

namespace quire {

namespace {

// Worst case of a coded row: one header per 128 literal bytes.
std::int64_t MaxPackedSize(std::int64_t len) { return len + (len + 127) / 128; }

std::uint8_t* PutLiteral(std::uint8_t* o, const std::uint8_t* src, std::int64_t k) {
  *o++ = static_cast<std::uint8_t>(k - 1);
  std::memcpy(o, src, static_cast<std::size_t>(k));
  return o + k;
}

std::int64_t EncodeRow(const std::uint8_t* row, std::int64_t len, std::uint8_t* out) {
  std::uint8_t* o = out;
  std::int64_t pos = 0;
  std::int64_t lit = 0;
  while (pos < len) {
    const std::uint8_t v = row[pos];
    std::int64_t r = 1;
    while (pos + r < len && row[pos + r] == v && r < 128) ++r;
    if (r >= 4) {
      if (pos > lit) o = PutLiteral(o, row + lit, pos - lit);
      *o++ = static_cast<std::uint8_t>(1 - r);
      *o++ = v;
      pos += r;
      lit = pos;
    } else if (pos - lit == 128) {
      o = PutLiteral(o, row + lit, 128);
      lit = pos;
    } else {
      ++pos;
    }
  }
  if (pos > lit) o = PutLiteral(o, row + lit, pos - lit);
  return o - out;
}

}  // namespace

void PackBitsEncodeRow(const std::uint8_t* row, std::int64_t len, TStream& stream, bool* aborting) {
  if (len <= 0) return;
  thread_local std::vector<std::uint8_t> scratch;
  try {
    if (static_cast<std::int64_t>(scratch.size()) < MaxPackedSize(len)) {
      scratch.resize(static_cast<std::size_t>(MaxPackedSize(len)));
    }
  } catch (const std::bad_alloc&) {
    if (aborting != nullptr) *aborting = true;
    return;
  }
  const std::int64_t n = EncodeRow(row, len, scratch.data());
  CheckedWrite(stream, scratch.data(), n, aborting);
}

void PackBitsDecodeRow(std::uint8_t* row, std::int64_t len, const std::uint8_t*& input,
                       std::int64_t& consumed, std::int64_t stripBytes, std::int32_t fillOrder) {
  const bool reverse = fillOrder == 2;
  const std::uint8_t* in = input;
  std::int64_t left = stripBytes - consumed;  // strip bytes still readable
  std::int64_t written = 0;
  while (written < len && left > 0) {
    const std::uint8_t h = reverse ? kBitReverse[*in] : *in;
    ++in;
    --left;
    const auto n = static_cast<std::int8_t>(h);
    if (n == -128) continue;
    if (n < 0) {
      if (left <= 0) break;  // the run's byte would lie past the strip
      const std::uint8_t v = reverse ? kBitReverse[*in] : *in;
      ++in;
      --left;
      const std::int64_t k = std::min<std::int64_t>(1 - n, len - written);
      std::memset(row + written, v, static_cast<std::size_t>(k));
      written += k;
    } else {
      // Literal bytes past the strip end are not read; those past the row are skipped.
      const std::int64_t avail = std::min<std::int64_t>(n + 1, left);
      const std::int64_t k = std::min<std::int64_t>(avail, len - written);
      if (reverse) {
        for (std::int64_t i = 0; i < k; ++i) row[written + i] = kBitReverse[in[i]];
      } else {
        std::memcpy(row + written, in, static_cast<std::size_t>(k));
      }
      written += k;
      in += avail;
      left -= avail;
    }
  }
  if (written < len) {
    // The strip ran out: zero the rest rather than leave an earlier row's bytes.
    std::memset(row + written, 0, static_cast<std::size_t>(len - written));
  }
  consumed = stripBytes - left;
  input = in;
}

}  // namespace quire
