/*
 * Sets the dc:rights text of an XMP packet by plain string search rather than XML parsing. The
 * text is escaped and wrapped in an rdf:Alt with one x-default item. That element is spliced over
 * an existing dc:rights element, or added as a new rdf:Description just before </rdf:RDF>, or,
 * when neither is found, put into a freshly built packet.
 */
#include "app/engine/xmprights.h"


namespace quire {

namespace {

// Apostrophes pass through unchanged, since the escaped text is only placed in element content.
std::string EscapeXML(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RightsElement(const std::string& utf8) {
  return "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">" + EscapeXML(utf8) +
         "</rdf:li></rdf:Alt></dc:rights>";
}

std::string RightsDescription(const std::string& utf8) {
  return "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
         RightsElement(utf8) + "</rdf:Description>";
}

}  // namespace

std::string XMPWithRights(const std::string& xmp, const std::string& utf8) {
  const std::size_t open = xmp.find("<dc:rights");
  const std::size_t close = xmp.find("</dc:rights>");
  // The 12 skipped after close is the length of "</dc:rights>", so everything after the old
  // element is kept. For example, open 10 and close 40 keep xmp[0,10) and xmp from 52 on.
  if (open != std::string::npos && close != std::string::npos && close > open)
    return xmp.substr(0, open) + RightsElement(utf8) + xmp.substr(close + 12);
  const std::size_t end = xmp.find("</rdf:RDF>");
  if (end != std::string::npos) return xmp.substr(0, end) + RightsDescription(utf8) + xmp.substr(end);
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         RightsDescription(utf8) + "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

}  // namespace quire
