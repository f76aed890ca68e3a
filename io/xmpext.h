// Extended XMP: a JPEG holds a packet too large for one APP1 segment as a main
// packet plus further APP1 segments ("http://ns.adobe.com/xmp/extension/").
#pragma once

#include <string>

#include "io/markers.h"

namespace quire {

// The packet with the extension the marker list carries merged in (its
// descriptions ahead of the packet's closing rdf:RDF), for formats that hold one
// packet whole; the packet as it is when there is no extension.
std::string XMPWithExtension(const std::string& xmp, const TIEMarkerList& list);

}  // namespace quire
