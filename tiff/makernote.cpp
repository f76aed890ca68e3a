#include "tiff/makernote.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tiff/tiffstruct.h"

namespace quire {

namespace {

// What the offsets of a note's directory count from.
enum TNoteBase : std::uint8_t { nbNote, nbOwnHeader, nbEnclosing, nbGuess };

// Where the directory of a note that begins with a known signature lies, and its base.
struct TNoteHeader {
  const char* signature;
  std::size_t length;
  std::int64_t directory;  // -1: a TIFF header of the note's own follows; -2: a 4-byte offset at 8
  TNoteBase base;
};

const TNoteHeader kHeaders[] = {
    {"Nikon\0\x02", 7, -1, nbOwnHeader},        {"OLYMPUS\0", 8, 12, nbNote},
    {"OM SYSTEM\0", 10, 16, nbNote},             {"OLYMP\0", 6, 8, nbEnclosing},
    {"Nikon\0\x01", 7, 8, nbEnclosing},          {"SANYO\0", 6, 8, nbEnclosing},
    {"EPSON\0", 6, 8, nbEnclosing},              {"AGFA \0", 6, 8, nbEnclosing},
    {"QVC\0\0\0", 6, 6, nbEnclosing},            {"SONY DSC \0\0\0", 12, 12, nbEnclosing},
    {"SONY CAM \0\0\0", 12, 12, nbEnclosing},    {"SONY MOBILE\0", 12, 20, nbGuess},
    {"Panasonic\0\0\0", 12, 12, nbEnclosing},    {"AOC\0", 4, 6, nbGuess},
    {"PENTAX \0", 8, 10, nbNote},                {"Apple iOS\0", 10, 14, nbNote},
    {"RICOH\0", 6, 8, nbEnclosing},              {"Ricoh\0", 6, 8, nbEnclosing},
    {"LEICA\0", 6, 8, nbGuess},                  {"SIGMA\0\0\0", 8, 10, nbEnclosing},
    {"FOVEON\0\0", 8, 10, nbEnclosing},          {"SEMC MS\0", 8, 20, nbGuess},
    {"KYOCERA", 7, 22, nbGuess},                 {"FUJIFILM", 8, -2, nbNote},
    {"GENERALE", 8, -2, nbNote},
};

std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::int64_t at, bool big) {
  const auto i = static_cast<std::size_t>(at);
  return static_cast<std::uint16_t>(big ? (b[i] << 8) | b[i + 1] : b[i] | (b[i + 1] << 8));
}

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::int64_t at, bool big) {
  std::uint32_t v = 0;
  const auto i = static_cast<std::size_t>(at);
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[i + k]) << (big ? 24 - 8 * k : 8 * k);
  return v;
}

void Put32(std::vector<std::uint8_t>& b, std::int64_t at, std::uint32_t v, bool big) {
  const auto i = static_cast<std::size_t>(at);
  for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (big ? 24 - 8 * k : 8 * k));
}

// A directory that can be read at dir in this byte order: a sane count, every entry
// inside the note, every type a TIFF type.
bool Plausible(const std::vector<std::uint8_t>& b, std::int64_t dir, bool big) {
  const auto size = static_cast<std::int64_t>(b.size());
  if (dir < 0 || dir + 2 > size) return false;
  const int n = Get16(b, dir, big);
  if (n < 1 || n > 512 || dir + 2 + 12LL * n > size) return false;
  for (int i = 0; i < n; ++i) {
    const std::uint16_t type = Get16(b, dir + 2 + 12LL * i + 2, big);
    if (type < 1 || type > 13) return false;
  }
  return true;
}

struct TValueRef {
  std::int64_t field;  // where the entry's offset is stored in the note
  std::uint32_t offset;
  std::int64_t bytes;
};

// The out-of-line values of the directory at dir.
std::vector<TValueRef> OutOfLine(const std::vector<std::uint8_t>& b, std::int64_t dir, bool big) {
  std::vector<TValueRef> refs;
  const int n = Get16(b, dir, big);
  for (int i = 0; i < n; ++i) {
    const std::int64_t at = dir + 2 + 12LL * i;
    const std::int64_t bytes =
        static_cast<std::int64_t>(TIFFFieldTypeSize(Get16(b, at + 2, big))) * Get32(b, at + 4, big);
    if (bytes > 4) refs.push_back({at + 8, Get32(b, at + 8, big), bytes});
  }
  return refs;
}

// How far past the directory's end the first value lies when offsets count from
// base (a position in the note); -1 when a value would lie outside the note.
std::int64_t Fit(const std::vector<TValueRef>& refs, std::int64_t base, std::int64_t dirEnd, std::int64_t size) {
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  for (const TValueRef& r : refs) {
    const std::int64_t at = base + r.offset;
    if (at < 0 || at + r.bytes > size) return -1;
    first = std::min(first, at);
  }
  return first >= dirEnd - 4 ? first - dirEnd : std::numeric_limits<std::int64_t>::max() / 2;
}

bool FindDirectory(const std::vector<std::uint8_t>& b, std::int64_t& dir, bool& big, std::int64_t& header,
                   TNoteBase& base) {
  header = -1;
  base = nbGuess;
  std::vector<std::int64_t> candidates;
  for (const TNoteHeader& h : kHeaders) {
    if (b.size() < h.length || std::memcmp(b.data(), h.signature, h.length) != 0) continue;
    base = h.base;
    if (h.directory == -1 && b.size() >= h.length + 3 + 8) {
      header = static_cast<std::int64_t>(h.length) + 3;  // "Nikon\0\x02\x10\0\0" then the header
      const bool hb = b[static_cast<std::size_t>(header)] == 'M';
      candidates.push_back(header + Get32(b, header + 4, hb));
    } else if (h.directory == -2 && b.size() >= 12) {
      candidates.push_back(Get32(b, 8, false));
    } else if (h.directory >= 0) {
      candidates.push_back(h.directory);
    }
    break;
  }
  for (const std::int64_t c : {0, 6, 8, 10, 12, 14, 16, 18}) candidates.push_back(c);
  for (const std::int64_t c : candidates) {
    for (const bool order : {false, true}) {
      if (!Plausible(b, c, order)) continue;
      dir = c;
      big = order;
      return true;
    }
  }
  return false;
}

// Whether the offsets of the directory nested at dir count from the enclosing
// structure's header too (some makers count a sub-directory's from the note or
// from the sub-directory itself, which then stay as they are).
bool NestedAbsolute(const std::vector<std::uint8_t>& b, std::int64_t dir, bool big, std::int64_t sourcePos,
                    bool known) {
  const std::vector<TValueRef> refs = OutOfLine(b, dir, big);
  if (refs.empty()) return false;
  const auto size = static_cast<std::int64_t>(b.size());
  const std::int64_t dirEnd = dir + 2 + 12LL * Get16(b, dir, big);
  const std::int64_t outer = Fit(refs, -sourcePos, dirEnd, size);
  if (outer < 0) return false;
  // A maker whose note counts from the enclosing header does so in its
  // sub-directories too.
  if (known) return true;
  const std::int64_t own = Fit(refs, 0, dirEnd, size);
  const std::int64_t local = Fit(refs, dir, dirEnd, size);
  auto snug = [](std::int64_t f) { return f >= 0 && f <= 4; };
  return (own < 0 && local < 0) || (snug(outer) && !snug(own) && !snug(local));
}

// The length a preview start tag of the directory pairs with (Minolta, Olympus and
// Pentax notes store previews as start and length); 0 when tag is no such start.
std::uint32_t PreviewLength(const std::vector<std::uint8_t>& b, std::int64_t dir, bool big, std::uint16_t tag) {
  static const std::uint16_t kPairs[][2] = {{0x0088, 0x0089}, {0x0101, 0x0102}, {0x0004, 0x0003}};
  std::uint16_t lengthTag = 0;
  for (const auto& p : kPairs)
    if (p[0] == tag) lengthTag = p[1];
  if (lengthTag == 0) return 0;
  const int n = Get16(b, dir, big);
  for (int i = 0; i < n; ++i) {
    const std::int64_t at = dir + 2 + 12LL * i;
    if (Get16(b, at, big) == lengthTag && Get16(b, at + 2, big) == ftLONG && Get32(b, at + 4, big) == 1)
      return Get32(b, at + 8, big);
  }
  return 0;
}

// A directory kept inside a value of type UNDEFINED (old Olympus notes keep their
// sub-directories so, Ricoh after a text header), whose values lie in that same
// value when counted from the enclosing header: its position, or -1. Binary data
// that merely looks like a directory fails the last test.
std::int64_t DirectoryInBlock(const std::vector<std::uint8_t>& b, std::int64_t block, std::int64_t bytes, bool big,
                              std::int64_t sourcePos) {
  for (std::int64_t k = 0; k <= 32 && k + 2 < bytes; k += 2) {
    const std::int64_t d = block + k;
    if (!Plausible(b, d, big) || k + 2 + 12LL * Get16(b, d, big) > bytes) continue;
    const std::vector<TValueRef> refs = OutOfLine(b, d, big);
    const bool inside = !refs.empty() && std::all_of(refs.begin(), refs.end(), [&](const TValueRef& r) {
      const std::int64_t at = static_cast<std::int64_t>(r.offset) - sourcePos;
      return at >= d + 2 && at + r.bytes <= block + bytes;
    });
    if (inside) return d;
  }
  return -1;
}

// Moves every offset of the directory at dir (and of the directories it points to,
// found by entries of type IFD, or kept in values of type UNDEFINED) by delta.
void ShiftDirectory(std::vector<std::uint8_t>& b, std::int64_t dir, bool big, std::int64_t sourcePos,
                    std::int64_t delta, int depth, bool known) {
  const auto size = static_cast<std::int64_t>(b.size());
  const std::vector<TValueRef> refs = OutOfLine(b, dir, big);
  for (const TValueRef& r : refs) Put32(b, r.field, static_cast<std::uint32_t>(r.offset + delta), big);
  for (const TValueRef& r : refs) {
    if (depth >= 4 || Get16(b, r.field - 6, big) != ftUNDEFINED) continue;
    const std::int64_t block = static_cast<std::int64_t>(r.offset) - sourcePos;
    if (block < 0 || block + r.bytes > size) continue;
    const std::int64_t nested = DirectoryInBlock(b, block, r.bytes, big, sourcePos);
    if (nested >= 0) ShiftDirectory(b, nested, big, sourcePos, delta, depth + 1, known);
  }
  const int n = Get16(b, dir, big);
  for (int i = 0; i < n; ++i) {
    const std::int64_t at = dir + 2 + 12LL * i;
    const std::uint16_t type = Get16(b, at + 2, big);
    const std::uint32_t count = Get32(b, at + 4, big);
    if (count != 1 || (type != ftIFD && type != ftLONG)) continue;
    const std::int64_t value = Get32(b, at + 8, big);
    const std::int64_t inside = value - sourcePos;
    bool offset = false;
    if (type == ftIFD || (inside > dir && inside < size && Plausible(b, inside, big))) {
      // A directory nested in the note: its own values move too.
      if (inside > dir && inside < size && depth < 4 && Plausible(b, inside, big) &&
          NestedAbsolute(b, inside, big, sourcePos, known))
        ShiftDirectory(b, inside, big, sourcePos, delta, depth + 1, known);
      offset = inside >= 0 && inside < size;
    } else if (inside >= 0 && inside < size) {
      // A preview's start: an offset when its length entry says the picture ends
      // inside the note.
      const std::uint32_t length = PreviewLength(b, dir, big, Get16(b, at, big));
      offset = length > 0 && inside + length <= size;
    }
    if (offset) Put32(b, at + 8, static_cast<std::uint32_t>(value + delta), big);
  }
}

// Some notes end in a TIFF byte-order mark and the position the note was written
// at (Canon), by which readers check its offsets: it follows the note.
void UpdateFooter(std::vector<std::uint8_t>& b, std::int64_t sourcePos, std::int64_t newPos) {
  if (b.size() < 8) return;
  const std::int64_t at = static_cast<std::int64_t>(b.size()) - 8;
  const auto i = static_cast<std::size_t>(at);
  const bool ii = b[i] == 'I' && b[i + 1] == 'I' && b[i + 2] == 42 && b[i + 3] == 0;
  const bool mm = b[i] == 'M' && b[i + 1] == 'M' && b[i + 2] == 0 && b[i + 3] == 42;
  if ((ii || mm) && Get32(b, at + 4, mm) == static_cast<std::uint32_t>(sourcePos))
    Put32(b, at + 4, static_cast<std::uint32_t>(newPos), mm);
}

}  // namespace

TMakerNoteLayout FindMakerNoteLayout(const std::vector<std::uint8_t>& note, std::int64_t sourcePos) {
  TMakerNoteLayout l;
  std::int64_t header = -1;
  TNoteBase base = nbGuess;
  if (!FindDirectory(note, l.Directory, l.BigEndian, header, base)) return l;
  l.Parsed = true;
  const auto size = static_cast<std::int64_t>(note.size());
  const std::vector<TValueRef> refs = OutOfLine(note, l.Directory, l.BigEndian);
  if (refs.empty() || sourcePos < 0 || base == nbNote || base == nbOwnHeader) return l;
  const std::int64_t dirEnd = l.Directory + 2 + 12LL * Get16(note, l.Directory, l.BigEndian);
  const std::int64_t outer = Fit(refs, -sourcePos, dirEnd, size);
  if (base == nbEnclosing) {
    // Values outside the note cannot move with it.
    l.Absolute = outer >= 0;
    l.Parsed = l.Absolute;
    return l;
  }
  // No known maker: the base under which the values are inside the note and begin
  // right behind the directory (or its next-directory offset); the note's own
  // wins a tie, as it needs no change.
  const std::int64_t own = Fit(refs, 0, dirEnd, size);
  const std::int64_t inner = header >= 0 ? Fit(refs, header, dirEnd, size) : -1;
  auto snug = [](std::int64_t f) { return f >= 0 && f <= 4; };
  if (own < 0 && inner < 0 && outer < 0) l.Parsed = false;  // values outside the note
  else l.Absolute = outer >= 0 && ((own < 0 && inner < 0) || (snug(outer) && !snug(own) && !snug(inner)));
  return l;
}

std::vector<std::uint8_t> RelocateMakerNote(const std::vector<std::uint8_t>& note, std::int64_t sourcePos,
                                            std::int64_t newPos, std::string& why) {
  why.clear();
  std::int64_t dir = 0, header = -1;
  bool big = false;
  TNoteBase base = nbGuess;
  // A note without a directory is taken as plain data, which no offset points into.
  if (!FindDirectory(note, dir, big, header, base)) return note;
  const TMakerNoteLayout l = FindMakerNoteLayout(note, sourcePos);
  if (!l.Parsed) {
    why = "its values lie outside it";
    return {};
  }
  if (!l.Absolute || newPos == sourcePos) return note;
  if (newPos + static_cast<std::int64_t>(note.size()) > 0xFFFFFFFFLL) {
    why = "it would lie beyond the reach of its offsets";
    return {};
  }
  std::vector<std::uint8_t> out = note;
  ShiftDirectory(out, l.Directory, l.BigEndian, sourcePos, newPos - sourcePos, 0, base == nbEnclosing);
  UpdateFooter(out, sourcePos, newPos);
  return out;
}

}  // namespace quire
