/*
 * Writes TIFF directories in little-endian form. TTIFFDirBuilder collects entries in fEntries. A
 * value that fits the entry field (4 bytes classic, 8 BigTIFF) is packed into Field; a longer one
 * is written to the stream at once at a word-aligned position, and its offset is recorded.
 * WriteDirectory then sorts the entries, removes repeats and writes them after those values.
 * Failures go through the shared aborting flag: a classic write that would end past
 * TIFFClassicLimit is skipped, and its entry is dropped. The limit is a process-wide atomic.
 * FloatToRational turns doubles into RATIONAL pairs.
 */
#include "tiff/tiffdir_write.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "io/codepage.h"

namespace quire {

namespace {

void Abort(bool* aborting) {
  if (aborting != nullptr) *aborting = true;
}

// 0 means not lowered, so TIFFClassicLimit falls back to kTIFFMaxOffset.
std::atomic<std::int64_t> gClassicLimit{0};

}  // namespace

std::int64_t TIFFClassicLimit() {
  const std::int64_t n = gClassicLimit;
  return n > 0 ? n : kTIFFMaxOffset;
}

// Clamped to [0, kTIFFMaxOffset], so a negative n also restores the default.
void SetTIFFClassicLimit(std::int64_t n) { gClassicLimit = std::max<std::int64_t>(0, std::min(n, kTIFFMaxOffset)); }

void PutLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLE32(std::uint8_t* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

void PutLE64(std::uint8_t* p, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

std::int64_t AlignToWord(TStream& stream, bool* aborting) {
  std::int64_t pos = stream.Position();
  // TIFF offsets must be even, so an odd position gets one zero byte of padding first.
  if ((pos & 1) != 0) {
    const std::uint8_t zero = 0;
    CheckedWrite(stream, &zero, 1, aborting);
    pos = stream.Position();
  }
  return pos;
}

std::int64_t WriteDirectory(TStream& stream, TTIFFOutDir& entries, std::uint64_t next, bool big, bool* aborting) {
  // The sort is stable, so entries of one tag keep their insertion order and unique below keeps
  // the earliest.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TTIFFOutEntry& a, const TTIFFOutEntry& b) { return a.Tag < b.Tag; });
  // A tag listed twice makes readers complain; the first entry made is the one meant.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const TTIFFOutEntry& a, const TTIFFOutEntry& b) { return a.Tag == b.Tag; }),
                entries.end());
  const std::int64_t pos = AlignToWord(stream, aborting);
  const std::int64_t n = static_cast<std::int64_t>(entries.size());
  // Classic 2 + 12n + 4, BigTIFF 8 + 20n + 8: ten entries take 126 or 216 bytes.
  const std::int64_t size = big ? 8 + 20 * n + 8 : 2 + 12 * n + 4;
  // A classic count is 16 bits, and the directory's last byte, pos + size - 1, must not pass the
  // limit. Entries are cleared on refusal too.
  if (!big && (n > 0xFFFF || pos + size - 1 > TIFFClassicLimit())) {
    Abort(aborting);
    entries.clear();
    return -1;
  }
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
  std::uint8_t* p = buf.data();
  if (big) {
    PutLE64(p, static_cast<std::uint64_t>(n));
    p += 8;
  } else {
    PutLE16(p, static_cast<std::uint16_t>(n));
    p += 2;
  }
  for (const TTIFFOutEntry& e : entries) {
    PutLE16(p, e.Tag);
    PutLE16(p + 2, e.Type);
    // Field already holds the value's bytes in file order, or the offset.
    if (big) {
      PutLE64(p + 4, e.Count);
      PutLE64(p + 12, e.Field);
      p += 20;
    } else {
      PutLE32(p + 4, static_cast<std::uint32_t>(e.Count));
      // Classic entries keep the low 32 bits of Count and Field, where Inline put the first 4
      // value bytes.
      PutLE32(p + 8, static_cast<std::uint32_t>(e.Field));
      p += 12;
    }
  }
  if (big) PutLE64(p, next);
  else PutLE32(p, static_cast<std::uint32_t>(next));
  CheckedWrite(stream, buf.data(), size, aborting);
  // Emptying the entries lets the same builder collect the next directory.
  entries.clear();
  return pos;
}

TIFD ClassicEntries(const TTIFFOutDir& entries) {
  TIFD out;
  out.reserve(entries.size());
  for (const TTIFFOutEntry& e : entries)
    out.push_back(TTIFFTAG{e.Tag, e.Type, static_cast<std::uint32_t>(e.Count), static_cast<std::uint32_t>(e.Field)});
  return out;
}

void FloatToRational(double x, std::int32_t& numerator, std::int32_t& denominator) {
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  numerator = 0;
  denominator = 1;
  if (std::isnan(x)) return;
  const int sign = x >= 0 ? 1 : -1;
  const double a = std::fabs(x);
  // Whole numbers (and infinity) become n/1, clamped to INT32_MAX.
  if (a == std::trunc(a)) {
    numerator = static_cast<std::int32_t>(sign * std::min(a, kMax));
    return;
  }
  if (a < 1e-19) {
    numerator = sign;
    denominator = 999999999;
    return;
  }
  if (a > 1e19) {
    numerator = sign * 999999999;
    return;
  }
  double z = a;
  double prevDen = 0;
  double den = 1;
  // Continued fractions start from the rounded value over 1. For 72.5: num 73, den 1; then z =
  // 1/0.5 = 2, den = 2, num = 145, the error is 0, so the result is 145/2.
  double num = std::trunc(a + 0.5);
  // Bounded: the convergents' denominators grow at least like Fibonacci numbers.
  for (int iter = 0; iter < 64; ++iter) {
    const double old = den;
    // z becomes the reciprocal of its fractional part, and the denominator follows q = a*q1 + q2;
    // each numerator is a*den rounded.
    z = 1.0 / (z - std::trunc(z));
    const double newDen = den * std::trunc(z) + prevDen;
    const double newNum = std::trunc(a * newDen + 0.5);
    if (!(newDen <= kMax) || !(newNum <= kMax)) break;  // keep the last one that fits
    den = newDen;
    num = newNum;
    // Stops once within 5e-9 or when z is a whole number, which ends the expansion.
    if (std::fabs(a - num / den) < 5e-9 || z == std::trunc(z)) break;
    prevDen = old;
  }
  numerator = static_cast<std::int32_t>(sign * std::min(num, kMax));
  // The sign is carried by the numerator only.
  denominator = static_cast<std::int32_t>(den);
}

bool TTIFFDirBuilder::Passes(std::uint16_t tag, const TTIFFTagFilter* filter) {
  return filter == nullptr || std::find(filter->begin(), filter->end(), tag) != filter->end();
}

void TTIFFDirBuilder::Inline(std::uint16_t tag, std::uint16_t type, std::uint64_t count,
                             const std::uint8_t* bytes, int n) {
  std::uint8_t field[8] = {};
  // Bytes past InlineBytes are ignored and short values are zero-padded. SHORT 0x0102 gives bytes
  // 02 01 00 00, Field 0x0102, which PutLE32 writes back as 02 01 00 00.
  if (n > 0) std::memcpy(field, bytes, static_cast<std::size_t>(std::min(n, InlineBytes())));
  // Field holds the field bytes read as a little-endian number, which is how
  // WriteDirectory puts them back.
  std::uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | field[k];
  fEntries.push_back(TTIFFOutEntry{tag, type, count, v});
}

std::int64_t TTIFFDirBuilder::OutOfLine(const void* data, std::int64_t size) {
  const std::int64_t pos = AlignToWord(fStream, fAborting);
  // On refusal nothing is written, and callers add no entry for -1.
  if (!Reachable(pos + size)) {
    Abort(fAborting);
    return -1;
  }
  CheckedWrite(fStream, data, size, fAborting);
  return pos;
}

void TTIFFDirBuilder::AddRaw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                             const void* data, std::int64_t size) {
  // A value of at most 4 bytes classic or 8 BigTIFF goes inline; anything larger goes out of line
  // at the current stream position.
  if (size <= InlineBytes()) {
    Inline(tag, type, count, static_cast<const std::uint8_t*>(data), static_cast<int>(size));
    return;
  }
  const std::int64_t pos = OutOfLine(data, size);
  if (pos >= 0) fEntries.push_back(TTIFFOutEntry{tag, type, count, static_cast<std::uint64_t>(pos)});
}

void TTIFFDirBuilder::AddLong(std::uint16_t tag, std::uint32_t v) {
  std::uint8_t b[4];
  PutLE32(b, v);
  Inline(tag, ftLONG, 1, b, 4);
}

void TTIFFDirBuilder::AddLongs(std::uint16_t tag, std::span<const std::uint32_t> values) {
  std::vector<std::uint8_t> buf(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) PutLE32(buf.data() + 4 * i, values[i]);
  // A BigTIFF entry holds up to two inline: its readers look for them there.
  if (fBig) {
    AddRaw(tag, ftLONG, static_cast<std::uint32_t>(values.size()), buf.data(), static_cast<std::int64_t>(buf.size()));
    return;
  }
  // In a classic file even a single LONG goes out of line here.
  const std::int64_t pos = OutOfLine(buf.data(), static_cast<std::int64_t>(buf.size()));
  if (pos >= 0) fEntries.push_back(TTIFFOutEntry{tag, ftLONG, values.size(), static_cast<std::uint64_t>(pos)});
}

void TTIFFDirBuilder::AddOffsets(std::uint16_t tag, std::span<const std::uint64_t> values) {
  // Offsets take 4 bytes classic and 8 BigTIFF, so one value fits inline in either form.
  const int size = fBig ? 8 : 4;
  std::vector<std::uint8_t> buf(values.size() * static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (fBig) PutLE64(buf.data() + 8 * i, values[i]);
    else PutLE32(buf.data() + 4 * i, static_cast<std::uint32_t>(values[i]));
  }
  AddRaw(tag, fBig ? ftLONG8 : ftLONG, static_cast<std::uint32_t>(values.size()), buf.data(),
         static_cast<std::int64_t>(buf.size()));
}

void TTIFFDirBuilder::AddIFDPointer(std::uint16_t tag, std::uint64_t pos) {
  std::uint8_t b[8];
  PutLE64(b, pos);
  // Inline copies only 4 bytes classic, so the pointer keeps its low 32 bits there.
  if (fBig) Inline(tag, ftIFD8, 1, b, 8);
  else Inline(tag, ftLONG, 1, b, 4);
}

void TTIFFDirBuilder::AddShort(std::uint16_t tag, std::int64_t v, const TTIFFTagFilter* filter) {
  if (!Passes(tag, filter)) return;
  std::uint8_t b[2];
  // The value is cut to its low 16 bits.
  PutLE16(b, static_cast<std::uint16_t>(v));
  Inline(tag, ftSHORT, 1, b, 2);
}

void TTIFFDirBuilder::AddShorts(std::uint16_t tag, std::span<const std::uint16_t> values) {
  std::vector<std::uint8_t> buf(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) PutLE16(buf.data() + 2 * i, values[i]);
  AddRaw(tag, ftSHORT, static_cast<std::uint32_t>(values.size()), buf.data(),
         static_cast<std::int64_t>(buf.size()));
}

void TTIFFDirBuilder::AddByte(std::uint16_t tag, std::uint8_t v) { Inline(tag, ftBYTE, 1, &v, 1); }

void TTIFFDirBuilder::AddUndefined(std::uint16_t tag, std::uint8_t v, const TTIFFTagFilter* filter) {
  if (Passes(tag, filter)) Inline(tag, ftUNDEFINED, 1, &v, 1);
}

void TTIFFDirBuilder::AddAscii(std::uint16_t tag, std::string_view text) {
  if (text.empty()) return;
  std::string z(text);
  z.push_back('\0');
  AddRaw(tag, ftASCII, static_cast<std::uint32_t>(z.size()), z.data(),
         static_cast<std::int64_t>(z.size()));
}

void TTIFFDirBuilder::AddAsciiInline(std::uint16_t tag, std::string_view text) {
  if (text.size() > 4) {
    AddAscii(tag, text);
    return;
  }
  // Texts of 1 to 3 bytes count their NUL, which comes from the zeroed field, so "R" has count 2.
  // A 4-byte code gets none, and empty text gives count 0.
  const bool withNul = !text.empty() && text.size() < 4;
  const auto count = static_cast<std::uint32_t>(text.size() + (withNul ? 1 : 0));
  Inline(tag, ftASCII, count, reinterpret_cast<const std::uint8_t*>(text.data()),
         static_cast<int>(text.size()));
}

void TTIFFDirBuilder::AddByteString(std::uint16_t tag, std::string_view bytes) {
  AddRaw(tag, ftBYTE, static_cast<std::uint32_t>(bytes.size()), bytes.data(),
         static_cast<std::int64_t>(bytes.size()));
}

void TTIFFDirBuilder::AddUndefinedString(std::uint16_t tag, std::string_view bytes) {
  AddRaw(tag, ftUNDEFINED, static_cast<std::uint32_t>(bytes.size()), bytes.data(),
         static_cast<std::int64_t>(bytes.size()));
}

void TTIFFDirBuilder::AddRational(std::uint16_t tag, double x, const TTIFFTagFilter* filter) {
  if (!Passes(tag, filter)) return;
  AddRationals(tag, std::span<const double>(&x, 1));
}

void TTIFFDirBuilder::AddSRational(std::uint16_t tag, double x, const TTIFFTagFilter* filter) {
  if (!Passes(tag, filter)) return;
  AddRationals(tag, std::span<const double>(&x, 1), ftSRATIONAL);
}

void TTIFFDirBuilder::AddRationals(std::uint16_t tag, std::span<const double> values, std::uint16_t type) {
  std::vector<std::uint8_t> buf(values.size() * 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::int32_t num = 0;
    std::int32_t den = 1;
    FloatToRational(values[i], num, den);
    // Each rational takes 8 bytes, numerator then denominator. One value is inline in BigTIFF but
    // out of line classic.
    PutLE32(buf.data() + 8 * i, static_cast<std::uint32_t>(num));
    PutLE32(buf.data() + 8 * i + 4, static_cast<std::uint32_t>(den));
  }
  AddRaw(tag, type, static_cast<std::uint32_t>(values.size()), buf.data(), static_cast<std::int64_t>(buf.size()));
}

void TTIFFDirBuilder::AddUTF16(std::uint16_t tag, const std::string& text) {
  std::vector<std::uint8_t> buf = WideToUtf16LE(text);
  // Two zero bytes make the terminating UTF-16 unit.
  buf.push_back(0);
  buf.push_back(0);
  AddRaw(tag, ftBYTE, static_cast<std::uint32_t>(buf.size()), buf.data(),
         static_cast<std::int64_t>(buf.size()));
}

}  // namespace quire
