// EXIF metadata written into a TIFF page: the EXIF-related tags of the page
// directory, the EXIF sub-directory (pointer tag 34665) and the GPS sub-directory
// (pointer tag 34853), all from the EXIF fields of the parameter record.
#pragma once

#include <cstdint>
#include <vector>

#include "io/params.h"
#include "tiff/tiffdir_write.h"

namespace quire {

// Adds the page tags to page (writing their out-of-line values to its stream),
// writes the EXIF sub-directory and, when EXIF_GPSVersionID is not empty or the
// source had GPS tags, the GPS sub-directory, and adds their pointer tags. Short writes set page's aborting flag.
void WriteEXIFDirectories(TTIFFDirBuilder& page, const TIOParamsVals& params);

// The bytes of the UserComment tag (8-byte code, then the text), or empty when
// nothing is to be written (no comment, or a code that is not 8 bytes long).
std::vector<std::uint8_t> EXIFUserCommentBytes(const std::string& comment, const std::string& code);

// The maker note laid out for the stream position start (which must be even): its
// signature and header, the directory and its out-of-line values, offsets rewritten
// by the layout's base rule. Empty when the handler holds no parsed entry or the
// result would be 65 001 bytes or longer.
std::vector<std::uint8_t> EXIFMakerNoteBytes(const TIETagsHandler& handler, std::int64_t start);

// "2.2.0.0" -> bytes 2, 2, 0, 0 (each part read as a decimal number, 0 when it is not one).
std::string GPSVersionBytes(const std::string& dotted);

}  // namespace quire
