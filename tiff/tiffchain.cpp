/*
 * Walks a TIFF's directory chain without reading any pixel data. Small little-endian readers seek
 * to an absolute position and fill one value, returning false on a short read. FindTIFFInsertLink
 * uses them to follow each next-offset from the header, checks every directory against the stream
 * size and a set of offsets already seen, and records the first link that matches the requested
 * index. CountTIFFPages reads the header through ReadTIFFStart and leaves the walk to
 * TTIFFEnv::ReadTIFFDirectory called with index -1, returning the count it reports.
 */
#include "tiff/tiffchain.h"

#include <cstdint>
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

bool ReadLE64(TStream& s, std::int64_t pos, std::uint64_t& v) {
  std::uint8_t b[8];
  s.Seek(pos, soBeginning);
  if (!s.ReadExact(b, 8)) return false;
  v = 0;
  // Builds the value from the last byte down, so b[0] ends lowest: bytes 01 00 00 00 00 00 00 00
  // give 1.
  for (int k = 7; k >= 0; --k) v = (v << 8) | b[k];
  return true;
}

bool ReadOffset(TStream& s, std::int64_t pos, bool big, std::uint64_t& v) {
  if (big) return ReadLE64(s, pos, v);
  std::uint32_t w = 0;
  if (!ReadLE32(s, pos, w)) return false;
  v = w;
  return true;
}

// A directory's entry count: 2 bytes classic, 8 BigTIFF.
bool ReadCount(TStream& s, std::int64_t pos, bool big, std::uint64_t& n) {
  if (big) return ReadLE64(s, pos, n);
  std::uint16_t w = 0;
  if (!ReadLE16(s, pos, w)) return false;
  n = w;
  return true;
}

}  // namespace

bool FindTIFFInsertLink(TStream& stream, int index, TTIFFLink& link) {
  const std::int64_t start = stream.Position();
  const std::int64_t size = stream.Size();
  std::uint8_t head[8];
  // The header is read at the stream's current position, and start is kept so that directory
  // offsets can be checked against it.
  if (index < 0 || !stream.ReadExact(head, 8) || head[0] != 0x49 || head[1] != 0x49) return false;
  // A BigTIFF header must declare 8-byte offsets and have zero reserved bytes.
  const bool big = head[2] == 43 && head[3] == 0;
  if (big && (head[4] != 8 || head[5] != 0 || head[6] != 0 || head[7] != 0)) return false;
  if (!big && (head[2] != 42 || head[3] != 0)) return false;
  const int offsetSize = big ? 8 : 4;
  const std::int64_t entrySize = big ? 20 : 12;
  std::unordered_set<std::uint64_t> visited;
  // The first-directory offset follows the version: bytes 4..7 classic, 8..15 BigTIFF.
  std::int64_t p = start + (big ? 8 : 4);
  int i = 0;
  bool found = false;
  for (;;) {
    std::uint64_t v = 0;
    if (p + offsetSize > size || !ReadOffset(stream, p, big, v)) return false;
    // index == i takes that exact link; v == 0 with index > i means the chain ended first, so the
    // last next-offset (Target 0) becomes the append link. With 2 pages and index 5, it is found
    // at i = 2.
    if (!found && (index == i || (v == 0 && index > i))) {
      link.Position = p;
      link.Target = v;
      found = true;
    }
    if (v == 0) break;
    // Every directory must lie wholly inside the stream and be met only once.
    std::uint64_t n = 0;
    const auto end = static_cast<std::uint64_t>(size);
    // The offset must lie past the header and leave room for the count, must not repeat (a loop),
    // and its n entries must fit in the bytes that remain.
    if (v < static_cast<std::uint64_t>(start) + (big ? 16 : 8) || v > end || end - v < static_cast<std::uint64_t>(offsetSize) ||
        !visited.insert(v).second || !ReadCount(stream, static_cast<std::int64_t>(v), big, n) ||
        n > (end - v) / static_cast<std::uint64_t>(entrySize)) {
      return false;
    }
    // The next-offset follows the count and the entries: v + 2 + 12n classic, v + 8 + 20n BigTIFF.
    p = static_cast<std::int64_t>(v) + (big ? 8 : 2) + entrySize * static_cast<std::int64_t>(n);
    ++i;
  }
  // The walk goes on to the chain's end after the link is found, so i is the length of the whole
  // chain.
  link.PageCount = i;
  link.Big = big;
  return found;
}

int CountTIFFPages(TStream& stream) {
  TTIFFHeader header{};
  bool intel = true;
  bool big = false;
  std::uint64_t first = 0;
  if (!ReadTIFFStart(stream, header, intel, big, first) || first == 0 || first > INT64_MAX / 2) return 0;
  // Offsets are stream positions, as this system writes them.
  TTIFFEnv env(&stream, intel, 0);
  env.Big = big;
  int count = 0;
  env.ReadTIFFDirectory(-1, static_cast<std::int64_t>(first), count);
  return count;
}

}  // namespace quire
