#include "codecs/strip/lzw_compat.h"

#include <algorithm>

namespace quire {

namespace {

constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirst = 258;
constexpr int kMaxCodes = 4096;
// Old encoders may assign past code 4095 before their Clear; those entries are
// never referenced, so the table only needs room for them.
constexpr int kTableSize = kMaxCodes + 1024;

}  // namespace

bool TIFFLZWIsCompat(const std::uint8_t* data, std::int64_t size) {
  return size >= 2 && data[0] == 0 && (data[1] & 1) != 0;
}

bool TIFFLZWCompatDecode(const std::uint8_t* data, std::int64_t size, std::int64_t maxBytes,
                         std::vector<std::uint8_t>& out) {
  out.clear();
  if (maxBytes <= 0) return true;
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(maxBytes, 1 << 26)));
  // Each entry: its prefix code, its last byte, its first byte and its length.
  std::vector<std::int32_t> prefix(kTableSize);
  std::vector<std::uint8_t> last(kTableSize), first(kTableSize);
  std::vector<std::uint16_t> length(kTableSize);
  for (int i = 0; i < 256; ++i) {
    prefix[i] = -1;
    last[i] = first[i] = static_cast<std::uint8_t>(i);
    length[i] = 1;
  }
  std::vector<std::uint8_t> stack(kMaxCodes + 1);
  std::uint64_t bits = 0;
  int nbits = 0, width = 9, next = kFirst, prev = -1;
  std::int64_t pos = 0;
  auto emit = [&](int code) {
    const int n = length[code];
    int c = code;
    for (int k = n - 1; k >= 0; --k, c = prefix[c]) stack[k] = last[c];
    const std::int64_t take = std::min<std::int64_t>(n, maxBytes - static_cast<std::int64_t>(out.size()));
    out.insert(out.end(), stack.begin(), stack.begin() + take);
  };
  while (static_cast<std::int64_t>(out.size()) < maxBytes) {
    while (nbits < width && pos < size) {
      bits |= static_cast<std::uint64_t>(data[pos++]) << nbits;
      nbits += 8;
    }
    if (nbits < width) break;
    const int code = static_cast<int>(bits & ((1u << width) - 1));
    bits >>= width;
    nbits -= width;
    if (code == kEOI) break;
    if (code == kClear) {
      width = 9;
      next = kFirst;
      prev = -1;
      continue;
    }
    if (prev < 0) {
      if (code >= 256) return false;
      emit(code);
      prev = code;
      continue;
    }
    if (code > next || (code == next && next >= kTableSize)) return false;
    if (next < kTableSize) {
      // The new entry: the previous string plus the first byte of this one (of
      // the previous one when the code is the entry being made).
      prefix[next] = prev;
      last[next] = code < next ? first[code] : first[prev];
      first[next] = first[prev];
      length[next] = static_cast<std::uint16_t>(std::min(length[prev] + 1, kMaxCodes));
      ++next;
    }
    emit(code);
    prev = code;
    if (next > (1 << width) - 1 && width < 12) ++width;
  }
  return true;
}

}  // namespace quire
