// Conversions at the edges between UTF-8 (the system's wide strings) and the 8-bit
// system code page (Windows-1252) stored in TIFF, EXIF and IPTC texts, and UTF-16LE
// as stored in the Windows XP and UserComment EXIF tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quire {

// UTF-8 -> Windows-1252; characters without a code-page byte (and malformed
// sequences) become "?".
std::string WideToAnsi(const std::string& utf8);
// Windows-1252 -> UTF-8; the five unassigned bytes become "?".
std::string AnsiToWide(const std::string& ansi);

// UTF-8 -> Latin-1 (ISO 8859-1). False, with latin1 left empty, when the text holds
// a character beyond U+00FF or a malformed sequence.
bool WideToLatin1(const std::string& utf8, std::string& latin1);
// Latin-1 -> UTF-8; every byte is a character.
std::string Latin1ToWide(const std::string& latin1);

// UTF-8 -> UTF-16 little-endian bytes (no terminator); malformed input gives U+FFFD.
std::vector<std::uint8_t> WideToUtf16LE(const std::string& utf8);
// UTF-16 little-endian bytes -> UTF-8; stops at the first NUL code unit; an odd
// trailing byte is ignored; unpaired surrogates give U+FFFD.
std::string Utf16LEToWide(const std::uint8_t* data, std::size_t length);

}  // namespace quire
