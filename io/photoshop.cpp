/*
 * Walks the "8BIM" resource list of a Photoshop block with one shared record iterator, and builds
 * readers and rewriters for the resolution and IPTC records on top of it. The resolution helpers
 * read or overwrite the first 16 data bytes of record 0x03ED in place, and the IPTC helpers copy,
 * drop or append record 0x0404. CarriedPhotoshop combines them for a writer: it starts from the
 * resources carried with the page, appends the page's IPTC as a new record when the list lacks
 * one, then restamps the resolution when the run changed it. RawProfileText and RawProfileBytes
 * convert any byte block to and from the hexadecimal text form used in PNG text chunks.
 */
#include "io/photoshop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quire {

namespace {

// Reads four bytes, most significant first; the caller must ensure four bytes are readable at p.
std::uint32_t GetBE32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void PutBE16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Writes the high half first through PutBE16, so 0x00480000 (72.0 in 16.16) lands as the bytes 00
// 48 00 00.
void PutBE32(std::uint8_t* p, std::uint32_t v) {
  PutBE16(p, v >> 16);
  PutBE16(p + 2, v & 0xFFFF);
}

// Calls visit(id, data position, data size) for each whole record; stops at the
// first one that does not fit or when visit returns true.
template <typename Visit>
void ForEachRecord(const std::uint8_t* data, std::int64_t size, Visit visit) {
  std::int64_t q = 0;
  // Each pass needs the signature, the two-byte id and the name's length byte (7 bytes) before it
  // reads any of them.
  while (q + 4 + 2 + 1 <= size && std::memcmp(data + q, "8BIM", 4) == 0) {
    const std::uint32_t id = (data[q + 4] << 8) | data[q + 5];
    // The name is a Pascal string (one length byte) padded to an even length.
    const std::int64_t name = 1 + data[q + 6];
    // An empty name (length byte 0) gives name 1 plus one pad byte, so the size field starts 8
    // bytes after the signature; a 3-character name gives 4 and no pad.
    q += 6 + name + (name & 1);
    if (q + 4 > size) return;
    const std::int64_t length = GetBE32(data + q);
    q += 4;
    if (length > size - q) return;
    if (visit(id, q, length)) return;
    // Data is padded to an even length too, so a 5-byte record moves q on by 6.
    q += length + (length & 1);
  }
}

std::uint32_t Fixed(double v) {
  // Converts to 16.16 fixed point, rounded and saturated: 72.0 gives 4718592 (0x00480000), and any
  // negative value gives 0.
  return static_cast<std::uint32_t>(std::clamp(std::nearbyint(v * 65536.0), 0.0, 4294967295.0));
}

}  // namespace

bool RestampPhotoshopResolution(std::uint8_t* data, std::int64_t size, double xdpi, double ydpi) {
  bool done = false;
  ForEachRecord(data, size, [&](std::uint32_t id, std::int64_t at, std::int64_t length) {
    // Records shorter than the 16-byte resolution layout are passed over, and the search
    // continues.
    if (id != 0x03ED || length < 16) return false;
    std::uint8_t* r = data + at;
    PutBE32(r, Fixed(xdpi));
    // Each axis value is followed by two 16-bit fields set to 1; the header declares these units
    // as inches.
    PutBE16(r + 4, 1);
    PutBE16(r + 6, 1);
    PutBE32(r + 8, Fixed(ydpi));
    PutBE16(r + 12, 1);
    PutBE16(r + 14, 1);
    done = true;
    return true;
  });
  return done;
}

bool PhotoshopResolution(const std::uint8_t* data, std::int64_t size, double& xdpi, double& ydpi) {
  bool found = false;
  ForEachRecord(data, size, [&](std::uint32_t id, std::int64_t at, std::int64_t length) {
    if (id != 0x03ED || length < 16) return false;
    const std::uint8_t* r = data + at;
    // Unit 2 is pixels per centimetre.
    const double fx = ((r[4] << 8) | r[5]) == 2 ? 2.54 : 1.0;
    const double fy = ((r[12] << 8) | r[13]) == 2 ? 2.54 : 1.0;
    xdpi = GetBE32(r) / 65536.0 * fx;
    ydpi = GetBE32(r + 8) / 65536.0 * fy;
    // The first resolution record ends the search even when its values are below 1, and in that
    // case found stays false.
    found = xdpi >= 1 && ydpi >= 1;
    return true;
  });
  return found;
}

std::vector<std::uint8_t> PhotoshopIPTC(const std::uint8_t* data, std::int64_t size) {
  std::vector<std::uint8_t> out;
  ForEachRecord(data, size, [&](std::uint32_t id, std::int64_t at, std::int64_t length) {
    if (id != 0x0404) return false;
    // Only the first IPTC record is copied; an empty record yields the same empty vector as no
    // record.
    out.assign(data + at, data + at + length);
    return true;
  });
  return out;
}

std::vector<std::uint8_t> PhotoshopWithout(const std::uint8_t* data, std::int64_t size, std::uint32_t id) {
  std::vector<std::uint8_t> out;
  std::int64_t kept = 0;  // end of the last record copied
  ForEachRecord(data, size, [&](std::uint32_t rid, std::int64_t at, std::int64_t length) {
    // end includes the pad byte but never passes size, because the last record's pad may be
    // missing.
    const std::int64_t end = std::min(size, at + length + (length & 1));
    // The record began where the previous one ended.
    if (rid != id) out.insert(out.end(), data + kept, data + end);
    kept = end;
    return false;
  });
  // Whatever follows the last whole record, such as a truncated one, is kept as it stands.
  out.insert(out.end(), data + kept, data + size);
  return out;
}

std::vector<std::uint8_t> PhotoshopWithIPTC(const std::vector<std::uint8_t>& iptc) {
  // Holds the signature, id 0x0404, an empty name (length byte and pad) and four bytes for the
  // data length, which is filled in next.
  std::vector<std::uint8_t> out = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 0};
  PutBE32(out.data() + 8, static_cast<std::uint32_t>(iptc.size()));
  out.insert(out.end(), iptc.begin(), iptc.end());
  // Odd-length data gets a pad byte, which keeps every record even-sized.
  if (iptc.size() & 1) out.push_back(0);
  return out;
}

bool CarriedResolutionChanged(const TIOParamsVals& P) {
  const TIOCarriedMeta& c = P.EXIF_Carried;
  const TCarriedReadState& r = c.Read;
  // A page without a known carried state counts as changed; otherwise the exact and dpi values are
  // compared with those captured when the page was read.
  return !c.Known || P.EXIF_XResolution() != r.XResolution || P.EXIF_YResolution() != r.YResolution ||
         P.DpiX() != r.DpiX || P.DpiY() != r.DpiY;
}

std::vector<std::uint8_t> CarriedPhotoshop(const TIOParamsVals& params, bool withIPTC) {
  const TIOCarriedMeta& c = params.EXIF_Carried;
  if (!c.Known) return {};
  std::vector<std::uint8_t> out = c.Photoshop;
  // IPTC is appended only when the carried resources hold no non-empty IPTC record, so it is not
  // added twice.
  if (withIPTC && !c.IPTC.empty() && PhotoshopIPTC(out.data(), static_cast<std::int64_t>(out.size())).empty()) {
    const std::vector<std::uint8_t> iptc = PhotoshopWithIPTC(c.IPTC);
    out.insert(out.end(), iptc.begin(), iptc.end());
  }
  // Restamping only overwrites an existing resolution record; when there is none, the list is
  // returned without one.
  if (!out.empty() && CarriedResolutionChanged(params))
    RestampPhotoshopResolution(out.data(), static_cast<std::int64_t>(out.size()),
                               StampedResolution(params.EXIF_XResolution(), params.DpiX()),
                               StampedResolution(params.EXIF_YResolution(), params.DpiY()));
  return out;
}

std::string RawProfileText(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  char length[16];
  // %8zu right-aligns the count in eight columns, so 5 bytes become seven spaces followed by a 5.
  std::snprintf(length, sizeof length, "%8zu", bytes.size());
  std::string out = "\n" + name + "\n" + length;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A newline before every 36th byte puts 72 hex digits on each line.
    if (i % 36 == 0) out += '\n';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out + "\n";
}

std::vector<std::uint8_t> RawProfileBytes(const std::string& text) {
  // "\n" name "\n" length, then the digits.
  std::size_t at = text.find('\n', 1);
  if (text.empty() || text[0] != '\n' || at == std::string::npos) return {};
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str() + at + 1, &end, 10);
  // The length must begin with digits and cannot exceed the text's own size, which also bounds the
  // reserve below.
  if (end == text.c_str() + at + 1 || n > text.size()) return {};
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n));
  int high = -1;
  for (std::size_t i = static_cast<std::size_t>(end - text.c_str()); i < text.size() && out.size() < n; ++i) {
    const char ch = text[i];
    const int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    // Newlines and any other non-hex characters between digits are skipped.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A text holding fewer bytes than its declared count yields an empty result rather than a
  // partial one.
  if (out.size() != n) out.clear();
  return out;
}

}  // namespace quire
