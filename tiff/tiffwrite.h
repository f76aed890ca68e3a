// The TIFF writer: one bitmap and its parameter record become one TIFF page, either
// a complete single-page file or a page appended to an existing "II" file and linked
// into its chain (tiff/tiffchain.h). Without a bitmap it writes only the metadata
// directory (the TIFF inside a JPEG EXIF block).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffchain.h"

namespace quire {

// Writes one page at the stream's position (normal mode) or appends it to the "II"
// TIFF at the stream's position and links it in at params.TIFF_ImageIndex (insert).
// The record's BitsPerSample, SamplesPerPixel, TIFF_PhotometInterpret and possibly
// TIFF_Compression are adjusted to what was stored. Returns 1 (normal mode) or the
// page count after the insertion; 0 with the aborting flag set when the page was
// refused: an empty bitmap, a file that is not "II" or whose chain is broken, a
// compression whose coder is not available, data beyond 4 GiB with
// params.TIFF_ClassicOnly, or a short write. Without TIFF_ClassicOnly a page that
// would pass 4 GiB makes the file BigTIFF (the pages already in it are kept:
// tiff/tiffbig.h); a refused insertion leaves the file as it was.
// The caller's bitmap is never modified.
// chainEnd (optional, in/out) is the link after the file's last directory, kept by a
// caller that appends many pages: an append whose index is at or past its
// PageCount uses it instead of walking the chain, and every page written updates it
// (its MadeBig is set when this write made the file BigTIFF).
// prepared: the page as PrepareTIFFPage left it, for the same bitmap and record
// (both unchanged since); its coded strips are written instead of coding the rows,
// and the file is byte for byte the one the call without it writes.
// report (optional): what the writer did with the page.
struct TTIFFPreparedPage;
struct TTIFFWriteReport;
int WriteTIFFPage(TStream& stream, bool insert, TIEBitmap* bitmap, TProgressRec& progress,
                  TIOParamsVals& params, TTIFFLink* chainEnd = nullptr, TTIFFPreparedPage* prepared = nullptr,
                  TTIFFWriteReport* report = nullptr);

// What the writer did with a page: the compression the record asked for, the one the
// page was written with, and why they differ ("is not black-and-white" for a page the
// CCITT coders cannot take, "is a palette page"; empty when they do not).
struct TTIFFWriteReport {
  TIOTIFFCompression Asked = ioTIFF_UNCOMPRESSED;
  TIOTIFFCompression Used = ioTIFF_UNCOMPRESSED;
  std::string Why;
};

struct TTIFFPreparedPageDeleter {
  void operator()(TTIFFPreparedPage* p) const;
};
using TTIFFPreparedPagePtr = std::unique_ptr<TTIFFPreparedPage, TTIFFPreparedPageDeleter>;

// The costly half of a page write, done apart from the file (on another thread,
// ahead of the writer): adjusts the record as WriteTIFFPage does and codes every
// strip into memory. Null, with the aborting flag set, when the page is refused;
// null without it when the page is only written directly (old-style JPEG).
// The bitmap must outlive the result.
TTIFFPreparedPagePtr PrepareTIFFPage(TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// A page that needs no pixel change, prepared from its source's coded strips: when
// the directory this writer would write for bitmap and record describes exactly the
// source's layout (a lossless compression, the same samples, photometric, predictor
// and fill order, no palette, alpha or orientation to apply), the source's strips
// are taken (moved out of source) as the page's own. Null, and the record as it
// was, otherwise. The bitmap must hold the page's pixels as decoded from those
// strips; it must outlive the result.
// A source read by ReadJPEGCodedPage becomes a JPEG-compressed page (record asking
// for JPEG in YCbCr) of its own samples and sampling, gray or YCbCr, whatever
// quality was asked; the bitmap must be its decode, unturned and in its own format.
struct TTIFFCodedPage;
TTIFFPreparedPagePtr PrepareTIFFPageCopy(TIEBitmap& bitmap, TIOParamsVals& params, TTIFFCodedPage& source);

}  // namespace quire
