// JPEG data inside TIFF pages: one strip or tile held in memory, optionally preceded
// by the page's JPEGTables (an abbreviated stream holding only tables).
#pragma once

#include <cstdint>
#include <string>

#include "raster/bitmap.h"

namespace quire {

struct TJPEGStripOptions {
  // The JPEGTables bytes, read first as a tables-only stream; null: none.
  const std::uint8_t* Tables = nullptr;
  std::int64_t TablesSize = 0;
  // The page says RGB (photometric 2): three components are taken as R, G, B
  // whatever libjpeg would guess from the markers.
  bool RGBData = false;
  // TIFF CMYK data counts 0 as no ink; inverted before the CMYK-to-BGR conversion.
  bool InvertCMYK = true;
  // Smooth chroma upsampling (libjpeg's default); off: chroma samples are
  // replicated, as old-style JPEG readers do.
  bool FancyUpsampling = true;
  // With RGBData, four components are R, G, B and alpha; the alpha goes to this
  // ie8g bitmap (allocated here at the stream's size) when it is not null.
  TIEBitmap* Alpha = nullptr;
  // Three-component YCbCr streams are delivered as Y, Cb, Cr bytes (the caller
  // converts them with the page's own coefficients).
  bool RawYCbCr = false;
  // A one-component stream is delivered as ie8g gray rather than as B, G, R.
  bool Gray = false;
};

struct TJPEGStripResult {
  int Rows = 0;        // rows delivered into the bitmap
  int Height = 0;      // rows the stream promised (0: the header was not read)
  bool Ok = false;     // every promised row decoded without a fatal error
  std::string Message; // why not Ok (libjpeg's own text where it gave up)
};

// Decodes one complete or abbreviated JPEG stream of size bytes into out, which is
// allocated here as ie24RGB (ie8g for a gray stream with options.Gray) at the
// stream's size. Never throws; a stream whose
// header promises far more pixels than its bytes could describe is refused.
TJPEGStripResult DecodeJPEGStrip(const std::uint8_t* data, std::int64_t size, const TJPEGStripOptions& options,
                                 TIEBitmap& out);

}  // namespace quire
