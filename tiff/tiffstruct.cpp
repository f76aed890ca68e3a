/*
 * Parses classic TIFF and BigTIFF structure from a stream and reads tag values out of one image
 * file directory at a time. ReadTIFFStart reads the header first; it gives the byte order (Intel),
 * the BigTIFF flag (Big) and the first directory offset. WalkTIFFChain follows the next-directory
 * pointers and returns the offsets plus a damage note. ReadTIFFDirectory loads one directory into
 * IFD, and for BigTIFF also into BigPos. The Get* accessors look up a tag in that loaded IFD and
 * read either its inline value field or the bytes at ValuePos. All file offsets are relative to
 * StreamBase.
 */
#include "tiff/tiffstruct.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "io/codepage.h"

namespace quire {

// Bytes per value of a field type. Unknown types give 0, so callers that multiply by this size
// clamp it to at least 1.
int TIFFFieldTypeSize(std::uint16_t type) {
  switch (type) {
    case ftBYTE: case ftASCII: case ftSBYTE: case ftUNDEFINED: return 1;
    case ftSHORT: case ftSSHORT: return 2;
    case ftLONG: case ftSLONG: case ftFLOAT: case ftIFD: return 4;
    case ftRATIONAL: case ftSRATIONAL: case ftDOUBLE: case ftLONG8: case ftSLONG8: case ftIFD8: return 8;
    default: return 0;
  }
}

std::uint16_t TTIFFEnv::Swap16(std::uint16_t v) const {
  // Raw bytes are copied into the integer in host order and reversed only for big-endian
  // (non-Intel) files.
  return Intel ? v : static_cast<std::uint16_t>((v >> 8) | (v << 8));
}

std::uint32_t TTIFFEnv::Swap32(std::uint32_t v) const {
  if (Intel) return v;
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

std::int64_t TTIFFEnv::StreamSize() const {
  // Not cached: the insertion path reads directories of a stream it also appends to.
  return Stream != nullptr ? Stream->Size() : 0;
}

// Offsets are relative to StreamBase. Comparing pos against StreamSize() - count avoids computing
// pos + count. Example: size 100, offset 96, count 4 gives 96 <= 96, so the read fits.
bool TTIFFEnv::FitsInStream(std::int64_t offset, std::int64_t count) const {
  if (Stream == nullptr || offset < 0 || count < 0) return false;
  const std::int64_t pos = StreamBase + offset;
  return pos >= 0 && pos <= StreamSize() - count;
}

bool TTIFFEnv::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) const {
  if (!FitsInStream(offset, count)) return false;
  // A zero-length read that passes the range check succeeds without seeking.
  if (count == 0) return true;
  Stream->Seek(StreamBase + offset, soBeginning);
  return Stream->ReadExact(buffer, count);
}

bool TTIFFEnv::ReadU16At(std::int64_t offset, std::uint16_t& v) const {
  std::uint16_t raw;
  if (!ReadAt(offset, &raw, 2)) return false;
  v = Swap16(raw);
  return true;
}

bool TTIFFEnv::ReadU32At(std::int64_t offset, std::uint32_t& v) const {
  std::uint32_t raw;
  if (!ReadAt(offset, &raw, 4)) return false;
  v = Swap32(raw);
  return true;
}

bool TTIFFEnv::ReadU64At(std::int64_t offset, std::uint64_t& v) const {
  std::uint8_t b[8];
  if (!ReadAt(offset, b, 8)) return false;
  v = 0;
  // The value is assembled byte by byte, so it does not depend on host order. For Intel files the
  // last byte is the most significant.
  for (int k = 0; k < 8; ++k) v = (v << 8) | b[Intel ? 7 - k : k];
  return true;
}

// Directory offsets are 8 bytes wide in BigTIFF and 4 bytes in classic files.
bool TTIFFEnv::ReadOffsetAt(std::int64_t pos, std::uint64_t& v) const {
  if (Big) return ReadU64At(pos, v);
  std::uint32_t w = 0;
  if (!ReadU32At(pos, w)) return false;
  v = w;
  return true;
}

// For BigTIFF, the true value position is found only for an entry that lies inside IFD, found by
// its address, so callers must pass the IFD element itself and not a copy. A copy falls back to
// DataPos. The result is capped at INT64_MAX / 2 so that callers can add an element offset without
// overflow. For classic files DataPos already holds the offset.
std::int64_t TTIFFEnv::ValuePos(const TTIFFTAG& e) const {
  if (!Big || IFD.empty() || &e < IFD.data() || &e >= IFD.data() + IFD.size()) return e.DataPos;
  const auto i = static_cast<std::size_t>(&e - IFD.data());
  return i < BigPos.size() ? static_cast<std::int64_t>(std::min<std::uint64_t>(BigPos[i], INT64_MAX / 2)) : 0;
}

namespace {

// One 20-byte BigTIFF entry in the classic form; pos: where its value lies.
TTIFFTAG BigEntry(const TTIFFEnv& env, const std::uint8_t* b, std::int64_t fieldPos, std::uint64_t& pos) {
  // Entry layout: tag at 0, type at 2, 8-byte count at 4, 8-byte value field at 12.
  auto u16 = [&](int at) { return static_cast<std::uint16_t>(env.Intel ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1]); };
  auto u64 = [&](int at) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | b[at + (env.Intel ? 7 - k : k)];
    return v;
  };
  TTIFFTAG e{};
  e.IdTag = u16(0);
  e.DataType = u16(2);
  const std::uint64_t count = u64(4);
  // The count is clamped to UINT32_MAX to fit the classic DataNum field.
  e.DataNum = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
  // The first 4 bytes of the value field as the classic reader keeps them.
  std::uint32_t first;
  std::memcpy(&first, b + 12, 4);
  // Keeping these 4 bytes swapped as one word lets InlineByte and InlineShort treat BigTIFF
  // entries exactly like classic ones.
  e.DataPos = env.Swap32(first);
  const std::uint64_t bytes = count * static_cast<std::uint64_t>(std::max(1, TIFFFieldTypeSize(e.DataType)));
  // Values of up to 8 bytes sit in the entry's own value field. Example: SHORT with count 3 is 6
  // bytes, so pos is fieldPos. Larger values take the stored offset. Unknown types count as 1 byte
  // per value.
  pos = bytes <= 8 ? static_cast<std::uint64_t>(fieldPos) : u64(12);
  return e;
}

}  // namespace

// Offsets may end up holding one more entry than Count: a directory whose next pointer cannot be
// read is listed but not counted.
TTIFFChain TTIFFEnv::WalkTIFFChain(std::int64_t offset) const {
  TTIFFChain chain;
  chain.Known = true;
  std::unordered_set<std::int64_t> visited;
  std::int64_t current = offset;
  const std::int64_t size = StreamSize();
  while (current != 0) {
    // A loop through earlier directories loses no page: the chain just ends.
    if (!visited.insert(current).second) break;
    std::uint64_t n = 0;
    // An unreadable first directory yields an empty chain with no damage text. Only later failures
    // are reported.
    if (!ReadEntryCount(current, n)) {
      if (!chain.Offsets.empty())
        chain.Damage = "the directory at offset " + std::to_string(current) + " cannot be read";
      break;
    }
    chain.Offsets.push_back(current);
    const std::int64_t entries = current + (Big ? 8 : 2);
    // Example: a classic directory at 8 with 10 entries has its entries at 10 and its next pointer
    // at 10 + 120 = 130.
    const std::int64_t nextPos = entries + (Big ? 20 : 12) * static_cast<std::int64_t>(n);
    std::uint64_t next = 0;
    if (StreamBase + nextPos >= size || !ReadOffsetAt(nextPos, next)) {
      chain.Damage = "the directory at offset " + std::to_string(current) + " is cut off by the end of the file";
      break;
    }
    ++chain.Count;
    // A directory that points to itself ends the chain without damage, as a zero pointer does.
    if (next == 0 || next == static_cast<std::uint64_t>(current)) break;
    chain.Damage = NextOffsetDamage(next, size);
    if (!chain.Damage.empty()) break;
    current = static_cast<std::int64_t>(next);
  }
  return chain;
}

std::string TTIFFEnv::NextOffsetDamage(std::uint64_t next, std::int64_t size) const {
  const std::string what = "the next directory offset " + std::to_string(next);
  // An offset below the 8-byte classic or 16-byte BigTIFF header cannot start a directory.
  if (next < (Big ? 16u : 8u)) return what + " lies inside the file header";
  const std::uint64_t end = static_cast<std::uint64_t>(std::max<std::int64_t>(0, size - StreamBase));
  // end is the stream length past StreamBase. An offset equal to it leaves no bytes for a
  // directory. An empty return means the offset is plausible.
  if (next == end) return what + " lies at the end of the file";
  if (next > end) return what + " lies past the end of the file (" + std::to_string(end) + " bytes)";
  return {};
}

// A zero count counts as a failure, which makes WalkTIFFChain stop at that directory.
bool TTIFFEnv::ReadEntryCount(std::int64_t pos, std::uint64_t& n) const {
  if (Big) {
    // More entries than the 16-bit count of classic files are never needed.
    return ReadU64At(pos, n) && n != 0 && n <= 0xFFFF;
  }
  std::uint16_t n16 = 0;
  if (!ReadU16At(pos, n16) || n16 == 0) return false;
  n = n16;
  return true;
}

bool TTIFFEnv::ReadTIFFDirectory(int index, std::int64_t offset, int& count) {
  // Walks the whole chain again on every call. Passing a saved chain to the other overload avoids
  // that.
  return ReadTIFFDirectory(index, WalkTIFFChain(offset), count);
}

bool TTIFFEnv::ReadTIFFDirectory(int index, const TTIFFChain& chain, int& count) {
  // count is set and the loaded directory is cleared even when the call then fails, so a failed
  // call leaves no stale tags behind.
  count = chain.Count;
  IFD.clear();
  BigPos.clear();
  NumTags = 0;
  if (index < 0 || index >= static_cast<int>(chain.Offsets.size())) return false;
  const std::int64_t current = chain.Offsets[static_cast<std::size_t>(index)];
  std::uint64_t n = 0;
  if (!ReadEntryCount(current, n)) return false;
  const std::int64_t entrySize = Big ? 20 : 12;
  const std::int64_t entries = current + (Big ? 8 : 2);
  // Entries cut off by the end of the stream are dropped.
  const std::int64_t avail = std::max<std::int64_t>(0, StreamSize() - (StreamBase + entries));
  // Example: classic, n = 10, 50 bytes available gives 50 / 12 = 4 entries. NumTags fits 16 bits,
  // because both entry counts are capped at 0xFFFF.
  const std::int64_t take = std::min<std::int64_t>(static_cast<std::int64_t>(n), avail / entrySize);
  if (Big) {
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(take * 20));
    // If this read fails, IFD stays empty but the call still returns true.
    if (take > 0 && ReadAt(entries, raw.data(), take * 20)) {
      IFD.resize(static_cast<std::size_t>(take));
      BigPos.resize(static_cast<std::size_t>(take));
      for (std::int64_t i = 0; i < take; ++i)
        IFD[static_cast<std::size_t>(i)] =
            BigEntry(*this, raw.data() + 20 * i, entries + 20 * i + 12, BigPos[static_cast<std::size_t>(i)]);
    }
  } else {
    IFD.resize(static_cast<std::size_t>(take));
    // Classic entries are read straight into TTIFFTAG, so its layout must match the 12-byte entry
    // (tag, type, count, value).
    if (take > 0 && !ReadAt(entries, IFD.data(), take * 12)) IFD.clear();
  }
  NumTags = static_cast<std::uint16_t>(IFD.size());
  // BigTIFF entries were already decoded by BigEntry, so only classic big-endian entries need
  // swapping here.
  if (!Intel && !Big) {
    for (TTIFFTAG& e : IFD) {
      e.IdTag = Swap16(e.IdTag);
      e.DataType = Swap16(e.DataType);
      e.DataNum = Swap32(e.DataNum);
      e.DataPos = Swap32(e.DataPos);
    }
  }
  return true;
}

// Linear search. With duplicate tags, the first one wins.
int TTIFFEnv::LookupTag(std::uint16_t tag) const {
  for (std::size_t i = 0; i < IFD.size(); ++i)
    if (IFD[i].IdTag == tag) return static_cast<int>(i);
  return -1;
}

const TTIFFTAG* TTIFFEnv::FindTag(std::uint16_t tag) const {
  const int i = LookupTag(tag);
  return i < 0 ? nullptr : &IFD[static_cast<std::size_t>(i)];
}

std::uint8_t TTIFFEnv::InlineByte(const TTIFFTAG& e, int k) const {
  // A big-endian value field was swapped as one 32-bit word: its first byte is on top.
  const int shift = Intel ? 8 * k : 24 - 8 * k;
  return static_cast<std::uint8_t>((e.DataPos >> shift) & 0xFF);
}

std::uint16_t TTIFFEnv::InlineShort(const TTIFFTAG& e, int k) const {
  // k is 0 or 1. In big-endian files the first short is the high half: k = 0 shifts by 16 and k =
  // 1 by 0.
  const int shift = Intel ? 16 * k : 16 - 16 * k;
  return static_cast<std::uint16_t>((e.DataPos >> shift) & 0xFFFF);
}

namespace {

bool IsLongType(std::uint16_t t) { return t == ftLONG || t == ftIFD; }
bool IsLong8Type(std::uint16_t t) { return t == ftLONG8 || t == ftIFD8 || t == ftSLONG8; }

}  // namespace

std::int64_t TTIFFEnv::GetIntegerAt(std::uint16_t tag, int i, std::int64_t def) const {
  const TTIFFTAG* e = FindTag(tag);
  // The index must lie below the entry's value count. Otherwise def is returned.
  if (e == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= e->DataNum) return def;
  if (IsLongType(e->DataType)) {
    // A single LONG always fits the value field, whose first 4 bytes DataPos holds in both
    // formats.
    if (e->DataNum == 1) return e->DataPos;
    std::uint32_t v;
    return ReadU32At(ValuePos(*e) + 4LL * i, v) ? v : def;
  }
  if (IsLong8Type(e->DataType)) {
    std::uint64_t v;
    // Values above INT64_MAX cannot be returned as signed and give def.
    return ReadU64At(ValuePos(*e) + 8LL * i, v) && v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v)
                                                                                             : def;
  }
  if (e->DataType == ftSHORT) {
    // Up to two SHORTs and four BYTEs fit the classic 4-byte field. Larger BigTIFF inline values
    // are read from ValuePos, which then points into the entry.
    if (e->DataNum <= 2) return InlineShort(*e, i);
    std::uint16_t v;
    return ReadU16At(ValuePos(*e) + 2LL * i, v) ? v : def;
  }
  if (e->DataType == ftBYTE) {
    if (e->DataNum <= 4) return InlineByte(*e, i);
    std::uint8_t v;
    return ReadAt(ValuePos(*e) + i, &v, 1) ? v : def;
  }
  // Other types, the signed ones included, give def here.
  return def;
}

std::int64_t TTIFFEnv::GetInteger(std::uint16_t tag, std::int64_t def) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || e->DataNum == 0) return def;
  switch (e->DataType) {
    case ftBYTE: case ftSHORT: case ftLONG: case ftIFD: case ftLONG8: case ftIFD8: case ftSLONG8:
      return GetIntegerAt(tag, 0, def);
    // Up to 4 UNDEFINED bytes give the first byte. For longer values, DataPos holds the offset and
    // is returned as is.
    case ftUNDEFINED: return e->DataNum <= 4 ? InlineByte(*e, 0) : e->DataPos;
    // Signed types are sign-extended from the first inline value.
    case ftSBYTE: return static_cast<std::int8_t>(InlineByte(*e, 0));
    case ftSSHORT: return static_cast<std::int16_t>(InlineShort(*e, 0));
    case ftSLONG: return static_cast<std::int32_t>(e->DataPos);
    // For other types, such as RATIONAL, the raw value field is returned, which for classic files
    // is the value's offset.
    default: return e->DataPos;
  }
}

double TTIFFEnv::GetRationalAt(std::uint16_t tag, int i, double def) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= e->DataNum) return def;
  std::uint32_t num, den;
  const std::int64_t at = ValuePos(*e) + 8LL * i;
  // The entry type is not checked: 8 bytes per element are read at ValuePos as numerator and
  // denominator.
  if (!ReadU32At(at, num) || !ReadU32At(at + 4, den)) return def;
  const auto n = static_cast<std::int32_t>(num);
  auto d = static_cast<std::int32_t>(den);
  // A zero denominator is treated as 1, so 72/0 reads as 72.0.
  if (d == 0) d = 1;
  return static_cast<double>(n) / static_cast<double>(d);
}

double TTIFFEnv::GetRational(std::uint16_t tag, double def) const {
  return GetRationalAt(tag, 0, def);
}

double TTIFFEnv::GetDouble(std::uint16_t tag, double def) const { return GetDoubleAt(tag, 0, def); }

double TTIFFEnv::GetDoubleAt(std::uint16_t tag, int i, double def) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= e->DataNum) return def;
  // Values that fit the classic value field lie in it; the rest at ValuePos.
  const bool inField = !Big && static_cast<std::int64_t>(e->DataNum) * TIFFFieldTypeSize(e->DataType) <= 4;
  switch (e->DataType) {
    case ftRATIONAL: case ftSRATIONAL: return GetRationalAt(tag, i, def);
    case ftFLOAT: {
      std::uint32_t u = e->DataPos;
      if (!inField && !ReadU32At(ValuePos(*e) + 4LL * i, u)) return def;
      float f;
      // Reinterprets the stored 32-bit pattern as an IEEE float.
      std::memcpy(&f, &u, 4);
      return f;
    }
    case ftDOUBLE: {
      std::uint64_t v;
      // A DOUBLE is 8 bytes and never fits the classic field, so it is always read at ValuePos.
      if (!ReadU64At(ValuePos(*e) + 8LL * i, v)) return def;
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    case ftSBYTE: {
      std::uint8_t b = 0;
      if (inField) b = InlineByte(*e, i);
      else if (!ReadAt(ValuePos(*e) + i, &b, 1)) return def;
      return static_cast<std::int8_t>(b);
    }
    case ftSSHORT: {
      std::uint16_t w = 0;
      if (inField) w = InlineShort(*e, i);
      else if (!ReadU16At(ValuePos(*e) + 2LL * i, w)) return def;
      return static_cast<std::int16_t>(w);
    }
    case ftSLONG: {
      std::uint32_t u = e->DataPos;
      if (!inField && !ReadU32At(ValuePos(*e) + 4LL * i, u)) return def;
      return static_cast<std::int32_t>(u);
    }
    // Unsigned integer types go through GetIntegerAt. def is truncated to an integer for that
    // call.
    default: return static_cast<double>(GetIntegerAt(tag, i, static_cast<std::int64_t>(def)));
  }
}

std::vector<std::uint64_t> TTIFFEnv::GetValueArray(std::uint16_t tag) const {
  std::vector<std::uint64_t> out;
  const TTIFFTAG* e = FindTag(tag);
  // A count larger than the stream's byte size cannot be real and is rejected before any
  // allocation.
  if (e == nullptr || e->DataNum == 0 || e->DataNum > StreamSize()) return out;
  const std::uint32_t n = e->DataNum;
  const int size = e->DataType == ftSHORT ? 2 : IsLongType(e->DataType) ? 4 : IsLong8Type(e->DataType) ? 8 : 0;
  if (size == 0) return out;
  // At most 4 bytes means up to two SHORTs or one LONG, all taken from the value field.
  if (static_cast<std::int64_t>(n) * size <= 4) {
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(size == 2 ? InlineShort(*e, static_cast<int>(i)) : e->DataPos);
    return out;
  }
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(n) * size);
  // Reads all elements in one pass, then assembles each one per byte order, as ReadU64At does.
  if (!ReadAt(ValuePos(*e), raw.data(), static_cast<std::int64_t>(raw.size()))) return out;
  out.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &raw[static_cast<std::size_t>(i) * size];
    std::uint64_t v = 0;
    for (int k = 0; k < size; ++k) v = (v << 8) | p[Intel ? size - 1 - k : k];
    out[i] = v;
  }
  return out;
}

namespace {

// cut = false keeps embedded NULs and any trailing ones.
std::string CutAtNul(std::string s, bool cut) {
  if (cut) {
    const auto p = s.find('\0');
    if (p != std::string::npos) s.resize(p);
  }
  return s;
}

}  // namespace

std::string TTIFFEnv::GetInlineBytes(std::uint16_t tag, bool cutAtNul) const {
  const TTIFFTAG* e = FindTag(tag);
  // Only 1 to 4 values can sit inline. Each value is taken as one byte, whatever the type.
  if (e == nullptr || e->DataNum == 0 || e->DataNum > 4) return {};
  std::string s;
  for (std::uint32_t k = 0; k < e->DataNum; ++k)
    s.push_back(static_cast<char>(InlineByte(*e, static_cast<int>(k))));
  return CutAtNul(std::move(s), cutAtNul);
}

std::string TTIFFEnv::GetAscii(std::uint16_t tag, bool cutAtNul) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr) return {};
  if (e->DataNum <= 4) return GetInlineBytes(tag, cutAtNul);
  // A count above kTIFFMaxTextCount gives an empty string instead of a large read.
  if (e->DataNum > kTIFFMaxTextCount) return {};
  std::string s(e->DataNum, '\0');
  if (!ReadAt(ValuePos(*e), s.data(), e->DataNum)) return {};
  return CutAtNul(std::move(s), cutAtNul);
}

std::string TTIFFEnv::GetUTF16(std::uint16_t tag) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || e->DataNum == 0) return {};
  if (e->DataNum <= 4) {
    // An inline value yields at most one 16-bit unit, from its first two bytes.
    const std::uint8_t b[2] = {InlineByte(*e, 0), e->DataNum > 1 ? InlineByte(*e, 1) : std::uint8_t{0}};
    if (b[0] == 0 && b[1] == 0) return {};
    return Utf16LEToWide(b, 2);
  }
  if (e->DataNum > kTIFFMaxTextCount) return {};
  // Drops the final 2 bytes, which hold the terminator, and any odd byte. Example: 10 bytes give 4
  // units (8 bytes), and 11 give (11 - 2) / 2 = 4.
  const std::size_t units = (e->DataNum - 2) / 2;
  std::vector<std::uint8_t> raw(units * 2);
  if (!ReadAt(ValuePos(*e), raw.data(), static_cast<std::int64_t>(raw.size()))) return {};
  // Stops at an embedded terminator, as the writer's trailing zero unit does.
  return Utf16LEToWide(raw.data(), raw.size());
}

std::vector<std::uint8_t> TTIFFEnv::GetRawValue(std::uint16_t tag) const {
  std::vector<std::uint8_t> out;
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || e->DataNum == 0) return out;
  // Unknown types count 1 byte per value.
  const std::int64_t unit = std::max(1, TIFFFieldTypeSize(e->DataType));
  const std::int64_t bytes = unit * e->DataNum;
  // Values of up to 4 bytes are copied from the value field in file order.
  if (bytes <= 4) {
    for (std::int64_t k = 0; k < bytes; ++k) out.push_back(InlineByte(*e, static_cast<int>(k)));
    return out;
  }
  // Checked before resizing, so a bogus count cannot cause a huge allocation.
  if (!FitsInStream(ValuePos(*e), bytes)) return out;
  out.resize(static_cast<std::size_t>(bytes));
  if (!ReadAt(ValuePos(*e), out.data(), bytes)) out.clear();
  return out;
}

bool ReadTIFFHeader(TStream& stream, TTIFFHeader& header, bool& intel) {
  // Reads the 8-byte header: byte-order mark, version, and the first IFD offset (for classic
  // files).
  if (!stream.ReadExact(&header, 8)) return false;
  if (header.Id == TIFF_II) {
    intel = true;
  } else if (header.Id == TIFF_MM) {
    intel = false;
    // Only big-endian files need their version and offset swapped. Id is compared as stored.
    header.Ver = static_cast<std::uint16_t>((header.Ver >> 8) | (header.Ver << 8));
    const std::uint32_t v = header.PosIFD;
    header.PosIFD = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  } else {
    return false;
  }
  return true;
}

bool ReadBigTIFFFirstOffset(TStream& stream, const TTIFFHeader& header, bool intel, std::uint64_t& offset) {
  // Version 43 marks BigTIFF. Classic files use a different version and fail here.
  if (header.Ver != 43) return false;
  // PosIFD holds the offset size (8) and a reserved 0, read as one word.
  const std::uint32_t sizeAndZero = header.PosIFD;
  // The bytes 08 00 00 00 read as 8 in Intel order. In big-endian order the bytes are 00 08 00 00,
  // which ReadTIFFHeader swapped as one word into 0x00080000.
  const std::uint32_t expected = intel ? 8u : 0x00080000u;
  if (sizeAndZero != expected) return false;
  std::uint8_t b[8];
  // The 8-byte first offset follows the header directly, so the stream must still be right after
  // those 8 bytes.
  if (!stream.ReadExact(b, 8)) return false;
  offset = 0;
  for (int k = 0; k < 8; ++k) offset = (offset << 8) | b[intel ? 7 - k : k];
  return true;
}

// The stream must be positioned at the start of the TIFF data. The header read and the BigTIFF
// offset read are sequential.
bool ReadTIFFStart(TStream& stream, TTIFFHeader& header, bool& intel, bool& big, std::uint64_t& first) {
  if (!ReadTIFFHeader(stream, header, intel)) return false;
  big = header.Ver == 43;
  if (big) return ReadBigTIFFFirstOffset(stream, header, intel, first);
  first = header.PosIFD;
  return true;
}

}  // namespace quire
