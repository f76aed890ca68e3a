#include "io/xmpext.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace quire {

namespace {

constexpr char kExtension[] = "http://ns.adobe.com/xmp/extension/";  // with its NUL: 35 bytes
constexpr std::size_t kHead = 35 + 32 + 4 + 4;                        // name, GUID, full length, offset

std::uint32_t GetBE32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The extension's text, its chunks put in place by their offsets; empty when none
// or when a chunk does not fit the length the chunks declare.
std::string Extension(const TIEMarkerList& list) {
  std::string text;
  bool any = false;
  for (int i = 0; i < list.GetCount(); ++i) {
    const std::int64_t len = list.GetMarkerLength(i);
    const std::uint8_t* d = list.GetMarkerData(i);
    if (list.GetMarkerType(i) != kJPEGMarkerAPP1 || len < static_cast<std::int64_t>(kHead) ||
        std::memcmp(d, kExtension, 35) != 0)
      continue;
    const std::uint32_t full = GetBE32(d + 67), offset = GetBE32(d + 71);
    const auto n = static_cast<std::size_t>(len) - kHead;
    if (full > (64u << 20) || offset > full || n > full - offset) return {};
    if (!any) text.assign(full, ' ');
    any = true;
    if (text.size() != full) return {};
    text.replace(offset, n, reinterpret_cast<const char*>(d + kHead), n);
  }
  return text;
}

}  // namespace

std::string XMPWithExtension(const std::string& xmp, const TIEMarkerList& list) {
  const std::string ext = Extension(list);
  if (ext.empty()) return xmp;
  const std::size_t open = ext.find("<rdf:RDF");
  const std::size_t body = open == std::string::npos ? open : ext.find('>', open);
  const std::size_t close = ext.rfind("</rdf:RDF>");
  const std::size_t into = xmp.rfind("</rdf:RDF>");
  if (body == std::string::npos || close == std::string::npos || close < body || into == std::string::npos) return xmp;
  return xmp.substr(0, into) + ext.substr(body + 1, close - body - 1) + xmp.substr(into);
}

}  // namespace quire
