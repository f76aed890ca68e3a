// JPEG metadata markers: the EXIF, IPTC (APP13) and XMP segments a JPEG file keeps,
// turned into the parameter record's fields on load and rebuilt from them on save.
#pragma once

#include <cstdint>
#include <string>

#include "io/markers.h"
#include "io/params.h"
#include "raster/bitmap.h"

namespace quire {

// Fills the record's EXIF, IPTC and XMP fields from the markers a JPEG read kept.
// The EXIF resolution replaces a header without one (dpiFromEXIF); a decoded bitmap
// is turned upright when the record asks for it.
void TakeJPEGMetadata(TIOParamsVals& params, TIEBitmap* bitmap, bool decoded, bool dpiFromEXIF);

// Rebuilds the marker list from the record before a JPEG save: the Photoshop
// resolution, IPTC, the EXIF block and XMP.
void StoreJPEGMetadata(TIOParamsVals& params);

// The pictures a JPEG keeps in segments of their own beside its EXIF thumbnail (a
// JFXX thumbnail, FlashPix data), which no other format has a place for: their
// names ("a JFXX thumbnail and FlashPix data"), or empty.
std::string JPEGOnlyPictures(const TIOParamsVals& params);

}  // namespace quire
