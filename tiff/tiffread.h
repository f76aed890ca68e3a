// Reading TIFF pages: ReadTIFFPage fills a bitmap and the page's parameter record,
// plus the cheap helpers the dispatcher and the page counter use (probe, count).
#pragma once

#include <cstdint>
#include <memory>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffstruct.h"

namespace quire {

// Inputs of ReadTIFFPage that most callers leave at their defaults.
struct TTIFFReadOptions {
  // The 8 header bytes when the caller has already read them (the stream then
  // stands just behind them); null: they are read from the stream.
  const TTIFFHeader* Header = nullptr;
  // True: the origin of every offset is the stream position at entry (minus 8 when
  // Header is given); false: 0. The EXIF, GPS and sub-page directories use the
  // same origin as the page.
  bool Relative = false;
  // Thumbnail mode: pages above 400 x 400 are refused; the bitmap starts as zeros.
  bool Thumbnail = false;
  // No alpha mask is produced.
  bool IgnoreAlpha = false;
  // In/out: the main chain's walk, kept by a caller that reads many pages of one
  // unchanged file; walked and recorded here when not yet Known.
  TTIFFChain* Chain = nullptr;
  // The strips are decoded to check them (same verdicts, reasons and notes) but no
  // pixel is stored: the bitmap gets the page's size and format with undefined
  // contents, and its memory is never touched. For a caller that keeps the coded
  // strips and needs the pixels only to know they decode.
  bool VerifyOnly = false;
};

// Reads page params->TIFF_ImageIndex (page 0 without a record) of the TIFF in stream.
//   bitmap      destination; may be null for a parameters-only read or a count.
//   pageCount   set to the number of pages of the chain.
//   alphaMask   in/out: an ie8g mask sized to the page, created when the page has an
//               alpha sample and none was given; null: alpha samples are ignored.
//   paramsOnly  fill the record only, decode nothing.
//   progress    progress event and aborting flag; failures set the flag and return.
//   params      the record to fill, or null (page counting).
// A page index beyond the chain and a first-directory offset of 0 return without
// touching the bitmap or the record and without raising the aborting flag.
void ReadTIFFPage(TIEBitmap* bitmap, TStream& stream, int& pageCount,
                  std::unique_ptr<TIEBitmap>* alphaMask, bool paramsOnly, TProgressRec& progress,
                  TIOParamsVals* params, const TTIFFReadOptions& options = {});

// Reads the maker note (EXIF tag 37500) of an EXIF directory into h: the raw bytes,
// the layout picked by its signature, and, when its directory can be parsed (at most
// 256 entries, all inside the note), the parsed form in h.fData: the 16-bit entry
// count, the entries in host order (a value field of at most 4 bytes holds the file's
// 4 bytes as one 32-bit word in the note's byte order, as TTIFFEnv keeps them), then
// each longer value's bytes as stored in the note, at an even position that the
// entry's value field gives. Values outside the note get count and value 0.
// Returns false (fData empty) when the note is absent or cannot be parsed.
bool TIFFReadMakerNote(TIETagsHandler& h, const TTIFFEnv& exif);

// Number of directories in the main chain of the TIFF at the stream's position
// (origin 0 unless relative); 0 when it is not TIFF. The position is not restored.
int TIFFReadPageCount(TStream& stream, bool relative = false);

// Format code for the dispatcher's content probe, from the stream's current
// position (restored afterwards): ioHDP, ioTIFF (first directory holding
// ImageWidth and ImageLength), ioRAW for a camera-raw TIFF, ioUnknown for anything else.
int TIFFProbeStream(TStream& stream);

}  // namespace quire
