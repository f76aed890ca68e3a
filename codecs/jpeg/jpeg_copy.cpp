#include "codecs/jpeg/jpeg_copy.h"

#include <algorithm>
#include <cstring>

#include "io/markers.h"

namespace quire {

namespace {

bool IsRestart(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }
bool IsMetadata(std::uint8_t m) { return (m >= 0xE0 && m <= 0xEF && m != kJPEGMarkerAPP14) || m == 0xFE; }

// The end of the entropy-coded data that starts at at: the position of the next
// marker (0xFF followed by neither 0x00, a restart nor fill).
std::size_t EndOfScan(const std::vector<std::uint8_t>& b, std::size_t at) {
  while (at + 1 < b.size()) {
    if (b[at] != 0xFF || b[at + 1] == 0x00 || IsRestart(b[at + 1]) || b[at + 1] == 0xFF) {
      ++at;
      continue;
    }
    return at;
  }
  return b.size();
}

std::size_t SegmentLength(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 4 <= b.size() ? static_cast<std::size_t>((b[at + 2] << 8) | b[at + 3]) : 0;
}

struct TCodedParts {
  std::vector<std::uint8_t> jfif;   // the JFIF APP0 payload, when the source had one
  std::vector<std::uint8_t> coded;  // tables, frame, scans and EOI
  std::vector<std::uint8_t> trailer;  // what follows EOI (editors' metadata trailers)
  bool multiPicture = false;          // an MPF index: the trailer is further pictures
};

// Splits a JPEG stream into its JFIF header and the segments that describe and
// hold the coded data; false when it is not a whole stream ending in EOI.
bool Split(const std::vector<std::uint8_t>& b, TCodedParts& parts) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != kJPEGMarkerSOI) return false;
  std::size_t at = 2;
  while (at + 1 < b.size()) {
    if (b[at] != 0xFF) return false;
    const std::uint8_t m = b[at + 1];
    if (m == 0xFF) {
      ++at;
      continue;
    }
    if (m == kJPEGMarkerEOI) {
      parts.coded.insert(parts.coded.end(), b.begin() + at, b.begin() + at + 2);
      parts.trailer.assign(b.begin() + at + 2, b.end());
      return true;
    }
    const std::size_t len = SegmentLength(b, at);
    if (len < 2 || at + 2 + len > b.size()) return false;
    std::size_t end = at + 2 + len;
    if (m == kJPEGMarkerSOS) end = EndOfScan(b, end);
    const bool jfif = m == 0xE0 && len >= 7 && std::memcmp(&b[at + 4], "JFIF\0", 5) == 0;
    if (m == kJPEGMarkerAPP2 && len >= 6 && std::memcmp(&b[at + 4], "MPF\0", 4) == 0) parts.multiPicture = true;
    if (jfif && parts.jfif.empty()) parts.jfif.assign(b.begin() + at + 4, b.begin() + at + 2 + len);
    else if (!IsMetadata(m)) parts.coded.insert(parts.coded.end(), b.begin() + at, b.begin() + end);
    at = end;
  }
  return false;
}

void PutSegment(std::vector<std::uint8_t>& out, std::uint8_t marker, const std::uint8_t* data, std::size_t n) {
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<std::uint8_t>((n + 2) >> 8));
  out.push_back(static_cast<std::uint8_t>(n + 2));
  out.insert(out.end(), data, data + n);
}

std::uint16_t Density(std::int32_t dpi) { return static_cast<std::uint16_t>(std::clamp(dpi, 1, 65535)); }

}  // namespace

bool CopyJPEGStream(const std::vector<std::uint8_t>& source, TStream& out, TIOParamsVals& params,
                    bool stampResolution) {
  TCodedParts parts;
  if (!Split(source, parts)) return false;
  std::vector<std::uint8_t> b = {0xFF, kJPEGMarkerSOI};
  if (!parts.jfif.empty()) {
    if (stampResolution && parts.jfif.size() >= 12) {
      parts.jfif[7] = 1;  // dots per inch
      const std::uint16_t x = Density(params.DpiX()), y = Density(params.DpiY());
      parts.jfif[8] = static_cast<std::uint8_t>(x >> 8);
      parts.jfif[9] = static_cast<std::uint8_t>(x);
      parts.jfif[10] = static_cast<std::uint8_t>(y >> 8);
      parts.jfif[11] = static_cast<std::uint8_t>(y);
    }
    PutSegment(b, 0xE0, parts.jfif.data(), parts.jfif.size());
  }
  TIEMarkerList& list = params.JPEG_MarkerList;
  list.Sort();
  for (int i = 0; i < list.GetCount(); ++i) {
    const std::int64_t len = list.GetMarkerLength(i);
    if (list.GetMarkerType(i) == kJPEGMarkerAPP14 || len > 65533) continue;
    PutSegment(b, list.GetMarkerType(i), list.GetMarkerData(i), static_cast<std::size_t>(len));
  }
  b.insert(b.end(), parts.coded.begin(), parts.coded.end());
  if (!parts.multiPicture) b.insert(b.end(), parts.trailer.begin(), parts.trailer.end());
  return out.Write(b.data(), static_cast<std::int64_t>(b.size())) == static_cast<std::int64_t>(b.size());
}

}  // namespace quire
