#include "tiff/tiffstruct.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "io/codepage.h"

namespace quire {

int TIFFFieldTypeSize(std::uint16_t type) {
  switch (type) {
    case ftBYTE: case ftASCII: case ftSBYTE: case ftUNDEFINED: return 1;
    case ftSHORT: case ftSSHORT: return 2;
    case ftLONG: case ftSLONG: case ftFLOAT: case ftIFD: return 4;
    case ftRATIONAL: case ftSRATIONAL: case ftDOUBLE: return 8;
    default: return 0;
  }
}

std::uint16_t TTIFFEnv::Swap16(std::uint16_t v) const {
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

bool TTIFFEnv::FitsInStream(std::int64_t offset, std::int64_t count) const {
  if (Stream == nullptr || offset < 0 || count < 0) return false;
  const std::int64_t pos = StreamBase + offset;
  return pos >= 0 && pos <= StreamSize() - count;
}

bool TTIFFEnv::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) const {
  if (!FitsInStream(offset, count)) return false;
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

bool TTIFFEnv::ReadTIFFDirectory(int index, std::int64_t offset, int& count) {
  count = 0;
  IFD.clear();
  NumTags = 0;
  bool loaded = false;
  std::unordered_set<std::int64_t> visited;
  std::int64_t current = offset;
  const std::int64_t size = StreamSize();
  while (current != 0) {
    if (!visited.insert(current).second) break;  // a loop through earlier directories
    std::uint16_t n = 0;
    if (!ReadU16At(current, n) || n == 0) break;
    const std::int64_t entries = current + 2;
    if (count == index) {
      // Entries cut off by the end of the stream are dropped.
      const std::int64_t avail = std::max<std::int64_t>(0, size - (StreamBase + entries));
      const std::int64_t take = std::min<std::int64_t>(n, avail / 12);
      IFD.resize(static_cast<std::size_t>(take));
      if (take > 0 && !ReadAt(entries, IFD.data(), take * 12)) IFD.clear();
      NumTags = static_cast<std::uint16_t>(IFD.size());
      loaded = true;
    }
    const std::int64_t nextPos = entries + 12 * static_cast<std::int64_t>(n);
    std::uint32_t next = 0;
    if (StreamBase + nextPos >= size || !ReadU32At(nextPos, next)) break;
    std::int64_t nx = next;
    if (nx == current || nx < 8 || StreamBase + nx >= size) nx = 0;
    ++count;
    current = nx;
  }
  if (!loaded) return false;
  if (!Intel) {
    for (TTIFFTAG& e : IFD) {
      e.IdTag = Swap16(e.IdTag);
      e.DataType = Swap16(e.DataType);
      e.DataNum = Swap32(e.DataNum);
      e.DataPos = Swap32(e.DataPos);
    }
  }
  return true;
}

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
  const int shift = Intel ? 16 * k : 16 - 16 * k;
  return static_cast<std::uint16_t>((e.DataPos >> shift) & 0xFFFF);
}

namespace {

bool IsLongType(std::uint16_t t) { return t == ftLONG || t == ftIFD; }

}  // namespace

std::int64_t TTIFFEnv::GetIntegerAt(std::uint16_t tag, int i, std::int64_t def) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= e->DataNum) return def;
  if (IsLongType(e->DataType)) {
    if (e->DataNum == 1) return e->DataPos;
    std::uint32_t v;
    return ReadU32At(static_cast<std::int64_t>(e->DataPos) + 4LL * i, v) ? v : def;
  }
  if (e->DataType == ftSHORT) {
    if (e->DataNum <= 2) return InlineShort(*e, i);
    std::uint16_t v;
    return ReadU16At(static_cast<std::int64_t>(e->DataPos) + 2LL * i, v) ? v : def;
  }
  if (e->DataType == ftBYTE) {
    if (e->DataNum <= 4) return InlineByte(*e, i);
    std::uint8_t v;
    return ReadAt(static_cast<std::int64_t>(e->DataPos) + i, &v, 1) ? v : def;
  }
  return def;
}

std::int64_t TTIFFEnv::GetInteger(std::uint16_t tag, std::int64_t def) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || e->DataNum == 0) return def;
  switch (e->DataType) {
    case ftBYTE: case ftSHORT: case ftLONG: case ftIFD:
      return GetIntegerAt(tag, 0, def);
    case ftUNDEFINED: return e->DataNum <= 4 ? InlineByte(*e, 0) : e->DataPos;
    case ftSBYTE: return static_cast<std::int8_t>(InlineByte(*e, 0));
    case ftSSHORT: return static_cast<std::int16_t>(InlineShort(*e, 0));
    case ftSLONG: return static_cast<std::int32_t>(e->DataPos);
    default: return e->DataPos;
  }
}

double TTIFFEnv::GetRationalAt(std::uint16_t tag, int i, double def) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= e->DataNum) return def;
  std::uint32_t num, den;
  const std::int64_t at = static_cast<std::int64_t>(e->DataPos) + 8LL * i;
  if (!ReadU32At(at, num) || !ReadU32At(at + 4, den)) return def;
  const auto n = static_cast<std::int32_t>(num);
  auto d = static_cast<std::int32_t>(den);
  if (d == 0) d = 1;
  return static_cast<double>(n) / static_cast<double>(d);
}

double TTIFFEnv::GetRational(std::uint16_t tag, double def) const {
  return GetRationalAt(tag, 0, def);
}

std::vector<std::uint32_t> TTIFFEnv::GetValueArray(std::uint16_t tag) const {
  std::vector<std::uint32_t> out;
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || e->DataNum == 0 || e->DataNum > StreamSize()) return out;
  const std::uint32_t n = e->DataNum;
  if (n == 1) {
    out.push_back(e->DataType == ftSHORT ? InlineShort(*e, 0) : e->DataPos);
    return out;
  }
  if (e->DataType == ftSHORT && n == 2) {
    out = {InlineShort(*e, 0), InlineShort(*e, 1)};
    return out;
  }
  const int size = e->DataType == ftSHORT ? 2 : IsLongType(e->DataType) ? 4 : 0;
  if (size == 0) return out;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(n) * size);
  if (!ReadAt(e->DataPos, raw.data(), static_cast<std::int64_t>(raw.size()))) return out;
  out.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (size == 2) {
      std::uint16_t v;
      std::memcpy(&v, &raw[2 * static_cast<std::size_t>(i)], 2);
      out[i] = Swap16(v);
    } else {
      std::uint32_t v;
      std::memcpy(&v, &raw[4 * static_cast<std::size_t>(i)], 4);
      out[i] = Swap32(v);
    }
  }
  return out;
}

namespace {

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
  if (e->DataNum > kTIFFMaxTextCount) return {};
  std::string s(e->DataNum, '\0');
  if (!ReadAt(e->DataPos, s.data(), e->DataNum)) return {};
  return CutAtNul(std::move(s), cutAtNul);
}

std::string TTIFFEnv::GetUTF16(std::uint16_t tag) const {
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || e->DataNum == 0) return {};
  if (e->DataNum <= 4) {
    const std::uint8_t b[2] = {InlineByte(*e, 0), e->DataNum > 1 ? InlineByte(*e, 1) : std::uint8_t{0}};
    if (b[0] == 0 && b[1] == 0) return {};
    return Utf16LEToWide(b, 2);
  }
  if (e->DataNum > kTIFFMaxTextCount) return {};
  const std::size_t units = (e->DataNum - 2) / 2;
  std::vector<std::uint8_t> raw(units * 2);
  if (!ReadAt(e->DataPos, raw.data(), static_cast<std::int64_t>(raw.size()))) return {};
  // Stops at an embedded terminator, as the writer's trailing zero unit does.
  return Utf16LEToWide(raw.data(), raw.size());
}

std::vector<std::uint8_t> TTIFFEnv::GetRawValue(std::uint16_t tag) const {
  std::vector<std::uint8_t> out;
  const TTIFFTAG* e = FindTag(tag);
  if (e == nullptr || e->DataNum == 0) return out;
  const std::int64_t unit = std::max(1, TIFFFieldTypeSize(e->DataType));
  const std::int64_t bytes = unit * e->DataNum;
  if (bytes <= 4) {
    for (std::int64_t k = 0; k < bytes; ++k) out.push_back(InlineByte(*e, static_cast<int>(k)));
    return out;
  }
  if (!FitsInStream(e->DataPos, bytes)) return out;
  out.resize(static_cast<std::size_t>(bytes));
  if (!ReadAt(e->DataPos, out.data(), bytes)) out.clear();
  return out;
}

bool ReadTIFFHeader(TStream& stream, TTIFFHeader& header, bool& intel) {
  if (!stream.ReadExact(&header, 8)) return false;
  if (header.Id == TIFF_II) {
    intel = true;
  } else if (header.Id == TIFF_MM) {
    intel = false;
    header.Ver = static_cast<std::uint16_t>((header.Ver >> 8) | (header.Ver << 8));
    const std::uint32_t v = header.PosIFD;
    header.PosIFD = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  } else {
    return false;
  }
  return true;
}

}  // namespace quire
