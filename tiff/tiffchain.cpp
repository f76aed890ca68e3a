#include "tiff/tiffchain.h"

#include <unordered_set>

#include "tiff/tiffstruct.h"

namespace quire {

namespace {

bool ReadLE16(TStream& s, std::int64_t pos, std::uint16_t& v) {
  std::uint8_t b[2];
  s.Seek(pos, soBeginning);
  if (!s.ReadExact(b, 2)) return false;
  v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool ReadLE32(TStream& s, std::int64_t pos, std::uint32_t& v) {
  std::uint8_t b[4];
  s.Seek(pos, soBeginning);
  if (!s.ReadExact(b, 4)) return false;
  v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
      (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

}  // namespace

bool FindTIFFInsertLink(TStream& stream, int index, TTIFFLink& link) {
  const std::int64_t start = stream.Position();
  const std::int64_t size = stream.Size();
  std::uint8_t head[4];
  if (index < 0 || !stream.ReadExact(head, 4) || head[0] != 0x49 || head[1] != 0x49) return false;
  std::unordered_set<std::uint32_t> visited;
  std::int64_t p = start + 4;
  int i = 0;
  bool found = false;
  for (;;) {
    std::uint32_t v = 0;
    if (p + 4 > size || !ReadLE32(stream, p, v)) return false;
    if (!found && (index == i || (v == 0 && index > i))) {
      link.Position = p;
      link.Target = v;
      found = true;
    }
    if (v == 0) break;
    // Every directory must lie wholly inside the stream and be met only once.
    std::uint16_t n = 0;
    if (v < start + 8 || v + 2 > size || !visited.insert(v).second || !ReadLE16(stream, v, n)) {
      return false;
    }
    p = static_cast<std::int64_t>(v) + 2 + 12 * static_cast<std::int64_t>(n);
    ++i;
  }
  link.PageCount = i;
  return found;
}

int CountTIFFPages(TStream& stream) {
  TTIFFHeader header{};
  bool intel = true;
  if (!ReadTIFFHeader(stream, header, intel) || header.PosIFD == 0) return 0;
  // Offsets are stream positions, as this system writes them.
  TTIFFEnv env(&stream, intel, 0);
  int count = 0;
  env.ReadTIFFDirectory(-1, header.PosIFD, count);
  return count;
}

}  // namespace quire
