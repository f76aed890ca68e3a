// The EXIF block of JPEG files: the APP1 payload "Exif", two zero bytes and a
// little-endian TIFF structure (page directory with the EXIF and GPS
// sub-directories, and optionally a second directory holding the thumbnail as
// old-style JPEG).
#pragma once

#include <cstdint>
#include <vector>

#include "io/params.h"

namespace quire {

// Largest APP1 payload libjpeg writes (65535 minus the length field and one byte).
constexpr std::int64_t kEXIFMaxPayload = 65533;

// The payload built from the record's EXIF fields and EXIF_Bitmap; withPrefix false
// leaves out the 6 bytes "Exif\0\0". A thumbnail that would make the payload too
// large for one APP1 segment is left out. A record whose metadata was read from a
// file carries it instead: the source's block with what the run changed, or one
// built from the carried directories; empty when there is nothing to write.
std::vector<std::uint8_t> BuildEXIFBlock(TIOParamsVals& params, bool withPrefix = true);

// Fills the record's EXIF fields and EXIF_Bitmap from an APP1 payload. False (the
// record untouched) when the payload does not begin with "Exif" or holds no
// readable TIFF directory.
bool ParseEXIFBlock(const std::uint8_t* payload, std::int64_t length, TIOParamsVals& params);

}  // namespace quire
