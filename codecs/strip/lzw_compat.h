// The old-style ("compat") LZW of early TIFF writers: codes packed least
// significant bit first, and the code width grows one code later than in
// standard TIFF LZW. Such a strip starts with the bytes 0x00 0x01 (Clear).
#pragma once

#include <cstdint>
#include <vector>

namespace quire {

// True when the strip's first bytes are an old-style Clear code.
bool TIFFLZWIsCompat(const std::uint8_t* data, std::int64_t size);

// Decodes the strip into out, at most maxBytes bytes (the rows the strip must
// hold). Stops at End-of-Information or the end of the data. False when the code
// stream is corrupt (out keeps what was decoded before).
bool TIFFLZWCompatDecode(const std::uint8_t* data, std::int64_t size, std::int64_t maxBytes,
                         std::vector<std::uint8_t>& out);

}  // namespace quire
