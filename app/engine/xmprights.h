// The copyright text in XMP (dc:rights), beside the EXIF and TIFF Copyright fields.
#pragma once

#include <string>

namespace quire {

// The packet with dc:rights set to the UTF-8 text: an existing dc:rights is replaced,
// otherwise a description carrying it is added; an empty packet becomes a new one.
std::string XMPWithRights(const std::string& xmp, const std::string& utf8);

}  // namespace quire
