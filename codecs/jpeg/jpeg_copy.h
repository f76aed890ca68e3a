// A JPEG file written again without decoding it: its tables, frame and scans go
// byte for byte (no loss), only its metadata segments are the record's.
#pragma once

#include <cstdint>
#include <vector>

#include "io/params.h"
#include "io/stream.h"

namespace quire {

// Writes the JPEG held in source to out: SOI, the source's JFIF header (with the
// record's resolution when stampResolution), the record's marker list (APPn and
// COM, Adobe APP14 excepted), then the source's other segments from its first
// table to EOI as they are, and what follows EOI (editors' metadata trailers),
// unless it is the further pictures of a multi-picture file. False, with nothing written, when source is not
// a whole JPEG stream.
bool CopyJPEGStream(const std::vector<std::uint8_t>& source, TStream& out, TIOParamsVals& params,
                    bool stampResolution);

}  // namespace quire
