// Carrying a page's metadata directories whole: read tag for tag into the record's
// EXIF_Carried, written back tag for tag with only what the run changed rewritten
// (resolution, orientation, copyright).
#pragma once

#include <cstdint>
#include <vector>

#include "io/params.h"
#include "io/photoshop.h"
#include "tiff/tiffdir_write.h"
#include "tiff/tiffstruct.h"

namespace quire {

// Fills c's page, EXIF, GPS and Interop directories from a page read in the TIFF
// structure of env (exif, gps: its sub-directories, or null).
void TIFFCarryPage(const TTIFFEnv& page, const TTIFFEnv* exif, const TTIFFEnv* gps, TIOCarriedMeta& c);

// The second directory of an EXIF block (the thumbnail) and its JPEG data.
void TIFFCarryThumbnail(const TTIFFEnv& thumb, TIOCarriedMeta& c);

// Notes what the record holds right after a load, so that writers know what changed.
void NoteCarriedReadState(TIOParamsVals& p);

// Writes the carried metadata into a page directory being built: the page tags (with
// the resolution, orientation and copyright of the record where the run changed
// them; the resolution always, as TIFF needs it), and the EXIF (with Interop and
// maker note) and GPS sub-directories. Values go little-endian.
void WriteCarriedDirectories(TTIFFDirBuilder& page, TIOParamsVals& params);

// Whether anything would go into an EXIF block: carried tags, or a change of the run.
bool CarriedHasContent(const TIOParamsVals& params);

// The carried EXIF block of a JPEG or PNG source with only the changed page tags
// rewritten (a new page directory at its end; everything else where it was, so that
// maker notes and thumbnails keep their offsets). False when there is no such block
// or the result would not fit in maxSize bytes.
bool PatchedEXIFBlock(const TIOParamsVals& params, std::int64_t maxSize, std::vector<std::uint8_t>& out);

}  // namespace quire
