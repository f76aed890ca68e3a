// The copyright text in XMP (dc:rights), where it keeps every script; the EXIF field
// beside it holds only what the 8-bit code page can.
#pragma once

#include <string>

namespace quire {

// The packet with dc:rights set to the UTF-8 text: an existing dc:rights is replaced,
// otherwise a description carrying it is added; an empty packet becomes a new one.
std::string XMPWithRights(const std::string& xmp, const std::string& utf8);

// True when the code-page form of the text had to replace characters ("?").
bool CodePageLosesCharacters(const std::string& utf8);

}  // namespace quire
