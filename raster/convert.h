// Pixel-format conversion: the whole-bitmap matrix (TIEBitmap::CopyAndConvertFormat),
// the reductions to one bit, the row-level colour conversion used by the TIFF
// reader and writer, the per-pixel colour formulas, and orientation adjustment.
#pragma once

#include <cstdint>
#include <memory>

#include "raster/bitmap.h"

namespace quire {

class TIOParamsVals;

// ---------------------------------------------------------------------------
// Gray weights (out of 100).

constexpr int kIERedToGrayCoef = 21;
constexpr int kIEGreenToGrayCoef = 71;
constexpr int kIEBlueToGrayCoef = 8;

// Luminance L(R, G, B) = (R*21 + G*71 + B*8) div 100.
constexpr int IEGray(int r, int g, int b) {
  return (r * kIERedToGrayCoef + g * kIEGreenToGrayCoef + b * kIEBlueToGrayCoef) / 100;
}
inline int IEGray(const TRGB& c) { return IEGray(c.r, c.g, c.b); }

// Ordered-dither threshold matrix, indexed by (x mod 8) * 8 + (y mod 8).
extern const std::uint8_t IEOrderedDitherMatrix[64];

// ---------------------------------------------------------------------------
// Per-pixel colour formulas.

// K = max(R, G, B); C, M, Y = R, G, B scaled by 255 / K; all 255 for black.
TCMYK RGB2CMYK(TRGB rgb);
// R = C*K div 255, G = M*K div 255, B = Y*K div 255.
TRGB CMYK2RGB(TCMYK cmyk);
// sRGB (D65) to CIELab: L scaled to 0..255, a and b truncated to signed bytes.
TCIELab RGB2CIELAB(TRGB rgb);
TRGB CIELAB2RGB(TCIELab lab);
// Y, Cb, Cr bytes to RGB (JPEG/TIFF full-range coefficients), clamped.
TRGB YCbCr2RGB(int y, int cb, int cr);

// ---------------------------------------------------------------------------
// Row colour conversion.

enum TIEColorFormat : std::uint8_t {
  cfRGB = 0,             // R, G, B bytes
  cfBGR = 1,             // B, G, R bytes (the ie24RGB layout)
  cfCMYK = 2,            // C, M, Y, K bytes as in ieCMYK (255 = no ink)
  cfCMYK6 = 3,           // 4 ink bytes (0 = no ink) and 2 skipped bytes
  cfCIELab = 4,          // L unsigned, a and b signed
  cfGray8 = 5,           // one gray byte
  cfRGB48 = 6,           // R, G, B 16-bit words, low byte first
  cfRGB48BigEndian = 7,  // R, G, B 16-bit words, high byte first
  cfYCbCr = 8            // Y, Cb, Cr bytes
};

// Converts PixelCount pixels of one row. Combinations without a rule leave the
// output untouched. cfCMYK6 input is inverted in place (the buffer is modified).
// Input and output may be the same buffer when the output pixel is not wider
// than the input pixel.
using TIEConvertColorFunction = void (*)(void* InputBuffer, TIEColorFormat InputFormat, void* OutputBuffer,
                                         TIOParamsVals* IOParams, std::int64_t PixelCount,
                                         TIEColorFormat OutputFormat);

// The plain formulas (with the colour-managed path when it is switched on).
void IEDefaultConvertColorFunction(void* InputBuffer, TIEColorFormat InputFormat, void* OutputBuffer,
                                   TIOParamsVals* IOParams, std::int64_t PixelCount, TIEColorFormat OutputFormat);

// The replaceable process-wide routine; IEDefaultConvertColorFunction at start.
extern TIEConvertColorFunction IEConvertColorFunction;

inline void ConvertColorRow(void* InputBuffer, TIEColorFormat InputFormat, void* OutputBuffer,
                            TIOParamsVals* IOParams, std::int64_t PixelCount, TIEColorFormat OutputFormat) {
  IEConvertColorFunction(InputBuffer, InputFormat, OutputBuffer, IOParams, PixelCount, OutputFormat);
}

// Colour management. Off at start and nothing in this system turns it on. When
// it is on, the default routine first offers the row to the profile transform
// (installed by whoever owns the profiles); a false result falls back to the
// formulas.
using TIEProfileTransformFunction = bool (*)(void* InputBuffer, TIEColorFormat InputFormat, void* OutputBuffer,
                                             TIOParamsVals* IOParams, std::int64_t PixelCount,
                                             TIEColorFormat OutputFormat);
extern bool gIEColorManagement;
extern TIEProfileTransformFunction gIEProfileTransform;

// ---------------------------------------------------------------------------
// Reductions to one bit.

// Returns a new ie1g bitmap when the picture has exactly two colours (bit 0 the
// darker one, the first met on a tie), else nothing. Darker and Lighter receive
// the two colours.
std::unique_ptr<TIEBitmap> TwoColorTo1Bit(const TIEBitmap& bmp, TRGB& Darker, TRGB& Lighter);

// Thresholds Source into Target (allocated as ie1g of Source's size when it is
// not already). Threshold -1: the gray of the mean colour; -2: automatic (Otsu);
// anything else as given. Pixels below the threshold become black.
void ConvertToBW(const TIEBitmap& Source, TIEBitmap& Target, int Threshold);

// True when every pixel is pure black or pure white (any format; ie1g always), so
// the page goes to one bit without loss. 16-bit samples must be 0 or 65535.
bool IsBlackAndWhite(const TIEBitmap& bmp);

// Turns or mirrors the bitmap (and its alpha plane) so that a picture stored with
// the TIFF/EXIF orientation value Orientation (1..8) reads upright.
void AdjustOrientation(TIEBitmap& bmp, int Orientation);

// ---------------------------------------------------------------------------
// Row helpers shared by the conversions and the quantizer.

// Row Row of src as B, G, R triples (the ie24RGB rule for every format); Width
// entries. Returns false when the row could not be read.
bool IEReadRowAsBGR(const TIEBitmap& src, int Row, TRGB* out);
// Row Row of src as gray bytes (the byte for ie8g, the high byte for ie16g,
// Trunc(v*255) for ie32f, L of the colour otherwise).
bool IEReadRowAsGray8(const TIEBitmap& src, int Row, std::uint8_t* out);

}  // namespace quire
