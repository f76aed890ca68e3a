#include "codecs/strip/packbits.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/strip/bitrev.h"

namespace quire {

namespace {

// Packets carry at most 128 bytes. For such short copies the compiler would
// inline memcpy/memset as "rep movs"/"rep stos", which start slowly; fixed-size
// 16-, 8- and 4-byte moves (the last one overlapping) are several times faster.
inline void CopyShort(std::uint8_t* dst, const std::uint8_t* src, std::int64_t k) {
  if (k >= 16) {
    for (std::int64_t i = 0; i + 16 <= k; i += 16) std::memcpy(dst + i, src + i, 16);
    std::memcpy(dst + k - 16, src + k - 16, 16);
  } else if (k >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + k - 8, src + k - 8, 8);
  } else if (k >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + k - 4, src + k - 4, 4);
  } else {
    for (std::int64_t i = 0; i < k; ++i) dst[i] = src[i];
  }
}

inline void FillShort(std::uint8_t* dst, std::uint8_t v, std::int64_t k) {
  std::uint8_t pattern[16];
  std::memset(pattern, v, 16);
  if (k >= 16) {
    for (std::int64_t i = 0; i + 16 <= k; i += 16) std::memcpy(dst + i, pattern, 16);
    std::memcpy(dst + k - 16, pattern, 16);
  } else {
    CopyShort(dst, pattern, k);
  }
}

// Worst case of a coded row: one header per 128 literal bytes.
std::int64_t MaxPackedSize(std::int64_t len) { return len + (len + 127) / 128; }

std::uint8_t* PutLiteral(std::uint8_t* o, const std::uint8_t* src, std::int64_t k) {
  *o++ = static_cast<std::uint8_t>(k - 1);
  CopyShort(o, src, k);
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

namespace {

template <bool Reverse>
inline std::uint8_t Get(const std::uint8_t* p) {
  return Reverse ? kBitReverse[*p] : *p;
}

// Decodes packets into row[written..len) from in, which holds left bytes.
template <bool Reverse>
std::int64_t DecodePackets(std::uint8_t* row, std::int64_t len, const std::uint8_t*& inOut,
                           std::int64_t& leftOut) {
  // Locals, not the references: stores into row could otherwise alias them.
  const std::uint8_t* in = inOut;
  std::int64_t left = leftOut;
  std::int64_t written = 0;
  while (written < len && left > 0) {
    const auto n = static_cast<std::int8_t>(Get<Reverse>(in));
    ++in;
    --left;
    if (n >= 0) {
      // Literal bytes past the strip end are not read; those past the row are skipped.
      const std::int64_t count = std::int64_t{n} + 1;
      const std::int64_t avail = count <= left ? count : left;
      const std::int64_t k = std::min(avail, len - written);
      if (Reverse) {
        for (std::int64_t i = 0; i < k; ++i) row[written + i] = kBitReverse[in[i]];
      } else {
        CopyShort(row + written, in, k);
      }
      written += k;
      in += avail;
      left -= avail;
    } else if (n != -128) {
      if (left <= 0) break;  // the run's byte would lie past the strip
      const std::uint8_t v = Get<Reverse>(in);
      ++in;
      --left;
      const std::int64_t k = std::min<std::int64_t>(1 - n, len - written);
      FillShort(row + written, v, k);
      written += k;
    }
  }
  inOut = in;
  leftOut = left;
  return written;
}

}  // namespace

std::int64_t PackBitsDecodeRow(std::uint8_t* row, std::int64_t len, const std::uint8_t*& input,
                               std::int64_t& consumed, std::int64_t stripBytes, std::int32_t fillOrder) {
  std::int64_t left = stripBytes - consumed;  // strip bytes still readable
  const std::int64_t written = fillOrder == 2 ? DecodePackets<true>(row, len, input, left)
                                              : DecodePackets<false>(row, len, input, left);
  if (written < len) {
    // The strip ran out: zero the rest rather than leave an earlier row's bytes.
    std::memset(row + written, 0, static_cast<std::size_t>(len - written));
  }
  consumed = stripBytes - left;
  return written;
}

}  // namespace quire
