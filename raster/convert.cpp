// Pixel-format conversion: colour formulas, the row colour routine, the
// whole-bitmap conversion matrix and the reductions to one bit.
#include "raster/convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "raster/quantizer.h"
#include "raster/rowkernels.h"

namespace quire {

// ---------------------------------------------------------------------------
// Process-wide values

// clang-format off
const std::uint8_t IEOrderedDitherMatrix[64] = {
   0, 32,  8, 40,  2, 34, 10, 42,
  48, 16, 56, 24, 50, 18, 58, 26,
  12, 44,  4, 36, 14, 46,  6, 38,
  60, 28, 52, 20, 62, 30, 54, 22,
   3, 35, 11, 43,  1, 33,  9, 41,
  51, 19, 59, 27, 49, 17, 57, 25,
  15, 47,  7, 39, 13, 45,  5, 37,
  63, 31, 55, 23, 61, 29, 53, 21};
// clang-format on

bool gIEColorManagement = false;
// A colour-managed conversion hook. When set and enabled, it gets the first try at each row
// conversion.
TIEProfileTransformFunction gIEProfileTransform = nullptr;
// The row conversion that callers go through. It can be replaced, and defaults to the formula
// routine below.
TIEConvertColorFunction IEConvertColorFunction = &IEDefaultConvertColorFunction;

namespace {

// Trunc(v * 255) for a float gray; values outside 0..1 (and NaN) are clamped.
std::uint8_t FloatToByte(float v) {
  // The test !(d > 0) also catches NaN. For example, 0.5 gives 127.5, which truncates to 127.
  const double d = static_cast<double>(v) * 255.0;
  if (!(d > 0.0)) return 0;
  if (d >= 255.0) return 255;
  return static_cast<std::uint8_t>(d);
}

// Same clamping as FloatToByte, on the 0..65535 scale; 0.5 gives 32767.
std::uint16_t FloatToWord(float v) {
  const double d = static_cast<double>(v) * 65535.0;
  if (!(d > 0.0)) return 0;
  if (d >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(d);
}

// The sRGB decoding curve, from an encoded 0..1 value to linear light. For example, 0.5 maps to
// about 0.214.
double SRGBToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Cube root above the small-value limit and a linear segment below it, so t = 1 gives 1.
double LabF(double t) { return t > 0.008856 ? std::pow(t, 1.0 / 3.0) : 7.787 * t + 16.0 / 116.0; }

double LabFInverse(double f) {
  const double f3 = f * f * f;
  return f3 > 0.008856 ? f3 : (f - 0.13793103448) / 7.787;
}

// Encodes linear light back to sRGB, rounds to the nearest byte and clamps. Negative values and
// NaN give 0.
std::uint8_t LinearToSRGBByte(double c) {
  c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.41666666667) - 0.055;
  const double v = std::nearbyint(c * 255.0);
  if (!(v > 0.0)) return 0;
  return v >= 255.0 ? 255 : static_cast<std::uint8_t>(v);
}

// Truncates toward zero into -128..127; NaN gives -128.
std::int8_t TruncSignedByte(double v) {
  if (!(v > -128.0)) return -128;
  if (v >= 127.0) return 127;
  return static_cast<std::int8_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Colour formulas

TCMYK RGB2CMYK(TRGB rgb) {
  // k is the largest channel, and c, m and y hold each channel scaled by 255/k. For example,
  // (100,50,0) gives k 100 and c,m,y 255,127,0. Black gives {255,255,255,0}.
  const int k = std::max({rgb.r, rgb.g, rgb.b});
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{static_cast<std::uint8_t>(rgb.r * 255 / k), static_cast<std::uint8_t>(rgb.g * 255 / k),
               static_cast<std::uint8_t>(rgb.b * 255 / k), static_cast<std::uint8_t>(k)};
}

// Each channel is multiplied by k/255. Decoding the example above gives 100, 49 and 0, since
// 127*100/255 truncates to 49.
TRGB CMYK2RGB(TCMYK cmyk) {
  return CreateRGB(static_cast<std::uint8_t>(cmyk.c * cmyk.k / 255), static_cast<std::uint8_t>(cmyk.m * cmyk.k / 255),
                   static_cast<std::uint8_t>(cmyk.y * cmyk.k / 255));
}

// RGB is linearised, taken to XYZ with x and z divided by the white point, then to Lab. L is
// stored as L*2.55 and a and b are truncated into signed bytes. White gives L 255 and a, b near 0.
TCIELab RGB2CIELAB(TRGB rgb) {
  const double r = SRGBToLinear(rgb.r / 255.0);
  const double g = SRGBToLinear(rgb.g / 255.0);
  const double b = SRGBToLinear(rgb.b / 255.0);
  const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
  const double y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  // At or below the limit, L is taken as linear in y.
  const double l = y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * y;
  // Extended precision keeps L = 100 (white) at byte 255 instead of 254.999...
  const long double lbyte = static_cast<long double>(l) * 2.55L;
  TCIELab out;
  out.l = lbyte <= 0 ? 0 : (lbyte >= 255 ? 255 : static_cast<std::uint8_t>(lbyte));
  out.a = TruncSignedByte(500.0 * (fx - fy));
  out.b = TruncSignedByte(200.0 * (fy - fz));
  return out;
}

TRGB CIELAB2RGB(TCIELab lab) {
  // Byte L returns to the 0..100 scale (255 gives 100), undoing the 2.55 factor in RGB2CIELAB.
  const double fy = (lab.l * 0.39215686275 + 16.0) / 116.0;
  const double fx = fy + lab.a / 500.0;
  const double fz = fy - lab.b / 200.0;
  const double x = LabFInverse(fx) * 0.95047;
  const double y = LabFInverse(fy);
  const double z = LabFInverse(fz) * 1.08883;
  // XYZ goes back to linear RGB. Out-of-range results are clamped by LinearToSRGBByte.
  const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
  const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
  const double b = 0.0557 * x - 0.204 * y + 1.057 * z;
  return CreateRGB(LinearToSRGBByte(r), LinearToSRGBByte(g), LinearToSRGBByte(b));
}

// Cb and Cr are centred on 128, so y 100 with cb and cr 128 gives gray 100. Each channel is
// truncated and clamped.
TRGB YCbCr2RGB(int y, int cb, int cr) {
  const auto trunc_clamp = [](double v) {
    if (!(v > 0.0)) return std::uint8_t{0};
    return v >= 255.0 ? std::uint8_t{255} : static_cast<std::uint8_t>(v);
  };
  return CreateRGB(trunc_clamp(y + 1.402 * (cr - 128)),
                   trunc_clamp(y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128)),
                   trunc_clamp(y + 1.772 * (cb - 128)));
}

// ---------------------------------------------------------------------------
// Row colour conversion

namespace {

// Each loop reads a whole input pixel before writing the output pixel, so the
// routine also works in place when the output pixel is not wider.
void ConvertRowFormulas(std::uint8_t* in, TIEColorFormat inFmt, std::uint8_t* out, std::int64_t n,
                        TIEColorFormat outFmt) {
  // Only conversions to cfBGR, or from cfBGR to CMYK, CIELab and Gray8, are done. Any other pair
  // leaves the output untouched.
  if (outFmt == cfBGR) {
    switch (inFmt) {
      case cfRGB:
        IESwapRB24(in, out, n);
        return;
      case cfBGR:
        // memmove, because input and output may be the same buffer.
        if (in != out) std::memmove(out, in, static_cast<std::size_t>(n) * 3);
        return;
      case cfCMYK:
        IECMYKToBGR24(in, out, n);
        return;
      case cfCMYK6:
        // Six bytes per pixel. The first four are inverted in the input buffer itself, so the
        // caller's input is changed, and then go through CMYK2RGB.
        for (std::int64_t i = 0; i < n; ++i, in += 6, out += 3) {
          for (int k = 0; k < 4; ++k) in[k] = static_cast<std::uint8_t>(255 - in[k]);
          const TRGB c = CMYK2RGB(TCMYK{in[0], in[1], in[2], in[3]});
          out[0] = c.b, out[1] = c.g, out[2] = c.r;
        }
        return;
      case cfCIELab:
        for (std::int64_t i = 0; i < n; ++i, in += 3, out += 3) {
          // The a and b bytes are read as signed values.
          const TRGB c = CIELAB2RGB(TCIELab{in[0], static_cast<std::int8_t>(in[1]), static_cast<std::int8_t>(in[2])});
          out[0] = c.b, out[1] = c.g, out[2] = c.r;
        }
        return;
      case cfGray8:
        // Backwards, so that the expansion also works in place.
        for (std::int64_t i = n - 1; i >= 0; --i) {
          const std::uint8_t v = in[i];
          out[3 * i] = v, out[3 * i + 1] = v, out[3 * i + 2] = v;
        }
        return;
      case cfRGB48:
        for (std::int64_t i = 0; i < n; ++i, in += 6, out += 3) {
          // Each word is stored low byte first, so bytes 1, 3 and 5 are the high bytes. The
          // big-endian case below takes bytes 0, 2 and 4.
          const std::uint8_t r = in[1], g = in[3], b = in[5];
          out[0] = b, out[1] = g, out[2] = r;
        }
        return;
      case cfRGB48BigEndian:
        for (std::int64_t i = 0; i < n; ++i, in += 6, out += 3) {
          const std::uint8_t r = in[0], g = in[2], b = in[4];
          out[0] = b, out[1] = g, out[2] = r;
        }
        return;
      case cfYCbCr:
        for (std::int64_t i = 0; i < n; ++i, in += 3, out += 3) {
          const TRGB c = YCbCr2RGB(in[0], in[1], in[2]);
          out[0] = c.b, out[1] = c.g, out[2] = c.r;
        }
        return;
    }
    return;
  }
  // Every other output needs BGR input.
  if (inFmt != cfBGR) return;
  switch (outFmt) {
    case cfCMYK:
      // Backwards: four output bytes per three input bytes.
      for (std::int64_t i = n - 1; i >= 0; --i) {
        const TCMYK c = RGB2CMYK(TRGB{in[3 * i], in[3 * i + 1], in[3 * i + 2]});
        out[4 * i] = c.c, out[4 * i + 1] = c.m, out[4 * i + 2] = c.y, out[4 * i + 3] = c.k;
      }
      return;
    case cfCIELab:
      for (std::int64_t i = 0; i < n; ++i, in += 3, out += 3) {
        const TCIELab c = RGB2CIELAB(TRGB{in[0], in[1], in[2]});
        out[0] = c.l, out[1] = static_cast<std::uint8_t>(c.a), out[2] = static_cast<std::uint8_t>(c.b);
      }
      return;
    case cfGray8:
      IEGray8FromBGR24(in, out, n);
      return;
    default:
      return;
  }
}

}  // namespace

void IEDefaultConvertColorFunction(void* InputBuffer, TIEColorFormat InputFormat, void* OutputBuffer,
                                   TIOParamsVals* IOParams, std::int64_t PixelCount, TIEColorFormat OutputFormat) {
  // Null buffers or a count of zero or less do nothing. The profile transform is tried only when
  // colour management is on, parameters are given and a transform is set. A false result falls
  // back to the formulas.
  if (InputBuffer == nullptr || OutputBuffer == nullptr || PixelCount <= 0) return;
  if (gIEColorManagement && IOParams != nullptr && gIEProfileTransform != nullptr &&
      gIEProfileTransform(InputBuffer, InputFormat, OutputBuffer, IOParams, PixelCount, OutputFormat))
    return;
  ConvertRowFormulas(static_cast<std::uint8_t*>(InputBuffer), InputFormat, static_cast<std::uint8_t*>(OutputBuffer),
                     PixelCount, OutputFormat);
}

// ---------------------------------------------------------------------------
// Row readers

namespace {

// The palette as a full 256-entry table (missing entries black).
std::array<TRGB, 256> LoadPalette(const TIEBitmap& b) {
  std::array<TRGB, 256> pal{};
  // At most 256 entries are copied, one for each possible byte index.
  const int n = std::min(b.PaletteLength(), 256);
  for (int i = 0; i < n; ++i) pal[i] = b.GetPalette(i);
  return pal;
}

// Display range stretch of ie8g/ie16g values into 0..255.
struct GrayStretch {
  bool on = false;
  double black = 0, white = 0;
  int lo = 0, hi = 0;

  GrayStretch() = default;
  // Stretching is on only when black and white differ. The clamp bounds are truncated to int.
  GrayStretch(double b, double w) : on(b != w), black(b), white(w) {
    lo = static_cast<int>(std::min(b, w));
    hi = static_cast<int>(std::max(b, w));
  }
  // Example: black 1000, white 3000 and v 2000 give 127.5, which truncates to 127; v 500 is
  // clamped to 1000 and gives 0. With black above white the ramp is inverted.
  std::uint8_t Map(int v) const {
    v = std::clamp(v, lo, hi);
    const double d = (v - black) / (white - black) * 255.0;
    if (!(d > 0.0)) return 0;
    return d >= 255.0 ? 255 : static_cast<std::uint8_t>(d);
  }
};

// memcpy reads a word that may sit at an odd address.
std::uint16_t Word(const std::uint8_t* p) {
  std::uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// Row of src as B, G, R (the ie24RGB rule of every format).
bool ReadRowBGR(const TIEBitmap& src, int row, TRGB* out, const GrayStretch& st) {
  // A row that cannot be had makes the read fail.
  const std::uint8_t* p = src.GetScanLine(row);
  if (p == nullptr) return false;
  const int w = src.Width();
  switch (src.PixelFormat()) {
    case ie1g:
      for (int x = 0; x < w; ++x) {
        const std::uint8_t v = (p[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        out[x] = TRGB{v, v, v};
      }
      return true;
    case ie8p: {
      // The palette is loaded once per row, so each pixel is one table lookup.
      const auto pal = LoadPalette(src);
      for (int x = 0; x < w; ++x) out[x] = pal[p[x]];
      return true;
    }
    case ie8g:
      if (!st.on) {
        // Without a stretch the plain gray kernel is used.
        IEGray8ToBGR24(p, reinterpret_cast<std::uint8_t*>(out), w);
        return true;
      }
      for (int x = 0; x < w; ++x) {
        const std::uint8_t v = st.Map(p[x]);
        out[x] = TRGB{v, v, v};
      }
      return true;
    case ie16g:
      if (!st.on) {
        IEGray16ToBGR24(p, reinterpret_cast<std::uint8_t*>(out), w);
        return true;
      }
      for (int x = 0; x < w; ++x) {
        const std::uint8_t v = st.Map(Word(p + 2 * std::int64_t(x)));
        out[x] = TRGB{v, v, v};
      }
      return true;
    case ie24RGB:
      // ie24RGB rows already have TRGB's layout.
      std::memcpy(out, p, static_cast<std::size_t>(w) * 3);
      return true;
    case ie32f:
      for (int x = 0; x < w; ++x) {
        float f;
        std::memcpy(&f, p + 4 * std::int64_t(x), 4);
        const std::uint8_t v = FloatToByte(f);
        out[x] = TRGB{v, v, v};
      }
      return true;
    case ieCMYK:
      IECMYKToBGR24(p, reinterpret_cast<std::uint8_t*>(out), w);
      return true;
    case ie48RGB:
      // Words R, G, B; the high byte of each.
      IERGB48ToBGR24(p, reinterpret_cast<std::uint8_t*>(out), w);
      return true;
    case ieCIELab:
      for (int x = 0; x < w; ++x, p += 3)
        out[x] = CIELAB2RGB(TCIELab{p[0], static_cast<std::int8_t>(p[1]), static_cast<std::int8_t>(p[2])});
      return true;
    case ie32RGB:
      // TRGBA bytes are b, g, r, a, and the alpha byte is skipped.
      for (int x = 0; x < w; ++x, p += 4) out[x] = TRGB{p[0], p[1], p[2]};
      return true;
    // ienull and unknown formats cannot be read.
    default:
      return false;
  }
}

// One-bit rows (most significant bit first) as 0 and 255 bytes, eight at a time:
// black-and-white pages reach the JPEG coder through here.
void ExpandBitsToGray(const std::uint8_t* bits, int w, std::uint8_t* out) {
  // Built once, on first use; C++ makes the initialisation of a function-local static thread-safe.
  // Each byte value maps to its eight pixels, so 0xA0 gives 255,0,255,0,0,0,0,0.
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (int v = 0; v < 256; ++v)
      for (int b = 0; b < 8; ++b) t[v][b] = (v & (0x80 >> b)) ? 255 : 0;
    return t;
  }();
  const int whole = w / 8;
  for (int i = 0; i < whole; ++i) std::memcpy(out + 8 * std::int64_t(i), table[bits[i]].data(), 8);
  // When the width is not a multiple of 8, the remaining pixels are taken bit by bit.
  for (int x = whole * 8; x < w; ++x) out[x] = (bits[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
}

}  // namespace

// No display stretch here; ToBGR24 is the one that applies it.
bool IEReadRowAsBGR(const TIEBitmap& src, int Row, TRGB* out) { return ReadRowBGR(src, Row, out, GrayStretch()); }

bool IEReadRowAsGray8(const TIEBitmap& src, int Row, std::uint8_t* out) {
  const int w = src.Width();
  switch (src.PixelFormat()) {
    case ie1g: {
      const std::uint8_t* p = src.GetScanLine(Row);
      if (p == nullptr) return false;
      ExpandBitsToGray(p, w, out);
      return true;
    }
    case ie8g: {
      const std::uint8_t* p = src.GetScanLine(Row);
      if (p == nullptr) return false;
      std::memcpy(out, p, static_cast<std::size_t>(w));
      return true;
    }
    case ie16g: {
      const std::uint8_t* p = src.GetScanLine(Row);
      if (p == nullptr) return false;
      // Byte 2x+1 is taken, which is the high byte when the word is stored low byte first.
      for (int x = 0; x < w; ++x) out[x] = p[2 * std::int64_t(x) + 1];
      return true;
    }
    case ie32f: {
      const std::uint8_t* p = src.GetScanLine(Row);
      if (p == nullptr) return false;
      for (int x = 0; x < w; ++x) {
        float f;
        std::memcpy(&f, p + 4 * std::int64_t(x), 4);
        out[x] = FloatToByte(f);
      }
      return true;
    }
    case ie8p: {
      const std::uint8_t* p = src.GetScanLine(Row);
      if (p == nullptr) return false;
      std::array<std::uint8_t, 256> lum{};
      const auto pal = LoadPalette(src);
      // The gray of each of the 256 entries is computed once per row, then looked up per pixel.
      for (int i = 0; i < 256; ++i) lum[i] = static_cast<std::uint8_t>(IEGray(pal[i]));
      for (int x = 0; x < w; ++x) out[x] = lum[p[x]];
      return true;
    }
    case ie24RGB: {
      const std::uint8_t* p = src.GetScanLine(Row);
      if (p == nullptr) return false;
      IEGray8FromBGR24(p, out, w);
      return true;
    }
    default: {
      // Other formats go through a B,G,R row and then IEGray.
      std::vector<TRGB> rgb(static_cast<std::size_t>(w));
      if (!IEReadRowAsBGR(src, Row, rgb.data())) return false;
      for (int x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(IEGray(rgb[x]));
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// Whole-bitmap conversion

namespace {

// Sets a bitmap's Access for the duration of a whole-image copy.
class AccessScope {
public:
  // Restores the old Access on every return path of the conversion.
  AccessScope(TIEBitmap& b, TIEDataAccess a) : fBmp(b), fOld(b.Access()) { b.SetAccess(a); }
  ~AccessScope() { fBmp.SetAccess(fOld); }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

private:
  TIEBitmap& fBmp;
  TIEDataAccess fOld;
};

// Packs one row of "white" flags into ie1g bytes (padding bits clear).
template <typename IsWhite>
void PackBits(std::uint8_t* dst, int w, IsWhite white) {
  // The row's bytes, padding bits included, are cleared before the set bits are placed. A width of
  // 10 clears 2 bytes.
  std::memset(dst, 0, static_cast<std::size_t>((std::int64_t(w) + 7) / 8));
  for (int x = 0; x < w; ++x)
    if (white(x)) dst[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
}

void ToBGR24(TIEBitmap& dst, const TIEBitmap& src) {
  // Only gray sources are stretched, using the target's Black and White values. Those are reset
  // afterwards because the stretch is now in the pixels.
  const GrayStretch st = (src.PixelFormat() == ie8g || src.PixelFormat() == ie16g)
                             ? GrayStretch(dst.BlackValue(), dst.WhiteValue())
                             : GrayStretch();
  for (int y = 0; y < dst.Height(); ++y) {
    std::uint8_t* d = dst.GetScanLine(y);
    // The row is read straight into the target, since ie24RGB has TRGB's layout. The first failure
    // stops the loop and leaves the later rows as allocated.
    if (d == nullptr || !ReadRowBGR(src, y, reinterpret_cast<TRGB*>(d), st)) return;
  }
  if (st.on) {
    dst.SetBlackValue(0);
    dst.SetWhiteValue(0);
  }
}

void ToOrdered1g(TIEBitmap& dst, const TIEBitmap& src) {
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(src.Width()));
  for (int y = 0; y < dst.Height(); ++y) {
    if (!IEReadRowAsGray8(src, y, gray.data())) return;
    std::uint8_t* d = dst.GetScanLine(y);
    if (d == nullptr) return;
    // The matrix entry for a pixel is index (x&7)*8 + (y&7). Gray is reduced to 0..63 and the
    // pixel is white when it is above the entry. Example: gray 128 gives 32, which is white at
    // (0,0) against 0 and black at (1,0) against 48.
    const std::uint8_t* m = IEOrderedDitherMatrix + (y & 7);
    PackBits(d, dst.Width(), [&](int x) { return (gray[x] >> 2) > m[(x & 7) * 8]; });
  }
}

void ToGray8(TIEBitmap& dst, const TIEBitmap& src) {
  for (int y = 0; y < dst.Height(); ++y) {
    std::uint8_t* d = dst.GetScanLine(y);
    if (d == nullptr || !IEReadRowAsGray8(src, y, d)) return;
  }
}

// Palette and indices from a quantizer built on an ie24RGB picture.
void QuantizeTo8p(TIEBitmap& dst, const TIEBitmap& rgb) {
  TRGB* pal = dst.PaletteBuffer();
  // Without a palette buffer no indices are written. The colour count is kept between 1 and
  // min(256, palette length), so a PaletteUsed of 0 becomes 1.
  if (pal == nullptr || dst.PaletteLength() <= 0) return;
  const int n = std::clamp(dst.PaletteUsed(), 1, std::min(256, dst.PaletteLength()));
  TIEQuantizer q(rgb, n, 255, pal);
  for (int y = 0; y < dst.Height(); ++y) {
    const TRGB* s = reinterpret_cast<const TRGB*>(rgb.GetScanLine(y));
    if (s == nullptr) return;
    // Copy the row first: on file storage the next GetScanLine may drop it.
    std::vector<TRGB> row(s, s + rgb.Width());
    std::uint8_t* d = dst.GetScanLine(y);
    if (d == nullptr) return;
    // A negative index from the quantizer is stored as 0.
    for (int x = 0; x < dst.Width(); ++x) d[x] = static_cast<std::uint8_t>(std::max(0, q.GetRGBIndex(row[x])));
  }
}

void To8p(TIEBitmap& dst, TIEBitmap& src) {
  switch (src.PixelFormat()) {
    case ie1g: {
      // Two entries, black and white, so a set bit becomes index 1.
      dst.SetPalette(0, TRGB{0, 0, 0});
      dst.SetPalette(1, TRGB{255, 255, 255});
      for (int y = 0; y < dst.Height(); ++y) {
        const std::uint8_t* s = src.GetScanLine(y);
        std::uint8_t* d = dst.GetScanLine(y);
        if (s == nullptr || d == nullptr) return;
        for (int x = 0; x < dst.Width(); ++x) d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0;
      }
      return;
    }
    case ie8g:
    case ie16g:
    case ie32f:
      // A gray ramp palette makes index equal to gray, so the gray rows can be copied as indices.
      for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        dst.SetPalette(i, TRGB{v, v, v});
      }
      ToGray8(dst, src);
      return;
    case ie24RGB:
      QuantizeTo8p(dst, src);
      return;
    default: {
      // The quantizer needs a whole ie24RGB picture, so other formats are converted into a
      // temporary one first.
      TIEBitmap rgb;
      if (!rgb.Allocate(src.Width(), src.Height(), ie24RGB)) return;
      rgb.CopyAndConvertFormat(src);
      QuantizeTo8p(dst, rgb);
      return;
    }
  }
}

void To16g(TIEBitmap& dst, const TIEBitmap& src) {
  const int w = dst.Width();
  std::vector<TRGB> rgb(static_cast<std::size_t>(w));
  std::vector<std::uint16_t> out(static_cast<std::size_t>(w));
  for (int y = 0; y < dst.Height(); ++y) {
    const std::uint8_t* s = src.GetScanLine(y);
    if (s == nullptr) return;
    switch (src.PixelFormat()) {
      case ie1g:
        // One bit becomes 0 or 65535, and a byte times 257 fills the word.
        for (int x = 0; x < w; ++x) out[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 65535 : 0;
        break;
      case ie8g:
        for (int x = 0; x < w; ++x) out[x] = static_cast<std::uint16_t>(s[x] * 257);
        break;
      case ie32f:
        for (int x = 0; x < w; ++x) {
          float f;
          std::memcpy(&f, s + 4 * std::int64_t(x), 4);
          out[x] = FloatToWord(f);
        }
        break;
      case ie48RGB:
        for (int x = 0; x < w; ++x) {
          const std::uint8_t* p = s + 6 * std::int64_t(x);
          // The weights are per thousand and sum to 1000, so white words of 65535 stay 65535.
          const std::int64_t v = (std::int64_t(Word(p)) * 212 + std::int64_t(Word(p + 2)) * 713 +
                                  std::int64_t(Word(p + 4)) * 75) / 1000;
          out[x] = static_cast<std::uint16_t>(v);
        }
        break;
      default:
        if (!IEReadRowAsBGR(src, y, rgb.data())) return;
        // These are the same 212/713/75 weights times 257, which also widens each byte to a word.
        // White gives 255*257000/1000 = 65535.
        for (int x = 0; x < w; ++x)
          out[x] = static_cast<std::uint16_t>(
              (std::int64_t(rgb[x].r) * 54484 + std::int64_t(rgb[x].g) * 183241 + std::int64_t(rgb[x].b) * 19275) /
              1000);
        break;
    }
    // The word row is built first and the target row fetched only afterwards, so the target
    // pointer is not held across the source reads.
    std::uint8_t* d = dst.GetScanLine(y);
    if (d == nullptr) return;
    std::memcpy(d, out.data(), static_cast<std::size_t>(w) * 2);
  }
}

// One bit gives 0 or 1, a byte is divided by 255 and a word by 65535. Other formats take a
// weighted gray, so white gives 1.0.
void To32f(TIEBitmap& dst, const TIEBitmap& src) {
  const int w = dst.Width();
  std::vector<TRGB> rgb(static_cast<std::size_t>(w));
  std::vector<float> out(static_cast<std::size_t>(w));
  for (int y = 0; y < dst.Height(); ++y) {
    const std::uint8_t* s = src.GetScanLine(y);
    if (s == nullptr) return;
    switch (src.PixelFormat()) {
      case ie1g:
        for (int x = 0; x < w; ++x) out[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 1.0f : 0.0f;
        break;
      case ie8g:
        for (int x = 0; x < w; ++x) out[x] = static_cast<float>(s[x] / 255.0);
        break;
      case ie16g:
        for (int x = 0; x < w; ++x) out[x] = static_cast<float>(Word(s + 2 * std::int64_t(x)) / 65535.0);
        break;
      default:
        // ie48RGB reads as its high bytes, which is the words divided by 256.
        if (!IEReadRowAsBGR(src, y, rgb.data())) return;
        for (int x = 0; x < w; ++x)
          out[x] = static_cast<float>((0.2126 * rgb[x].r + 0.7152 * rgb[x].g + 0.0722 * rgb[x].b) / 255.0);
        break;
    }
    std::uint8_t* d = dst.GetScanLine(y);
    if (d == nullptr) return;
    std::memcpy(d, out.data(), static_cast<std::size_t>(w) * 4);
  }
}

void To48RGB(TIEBitmap& dst, const TIEBitmap& src) {
  const int w = dst.Width();
  std::vector<TRGB> rgb(static_cast<std::size_t>(w));
  std::vector<TRGB48> out(static_cast<std::size_t>(w));
  for (int y = 0; y < dst.Height(); ++y) {
    const std::uint8_t* s = src.GetScanLine(y);
    if (s == nullptr) return;
    switch (src.PixelFormat()) {
      // A 16-bit gray is copied into all three words. The byte sources in the default branch are
      // widened by 257.
      case ie16g:
        for (int x = 0; x < w; ++x) {
          const std::uint16_t v = Word(s + 2 * std::int64_t(x));
          out[x] = TRGB48{v, v, v};
        }
        break;
      case ie32f:
        for (int x = 0; x < w; ++x) {
          float f;
          std::memcpy(&f, s + 4 * std::int64_t(x), 4);
          const std::uint16_t v = FloatToWord(f);
          out[x] = TRGB48{v, v, v};
        }
        break;
      default:
        if (!IEReadRowAsBGR(src, y, rgb.data())) return;
        for (int x = 0; x < w; ++x)
          out[x] = TRGB48{static_cast<std::uint16_t>(rgb[x].r * 257), static_cast<std::uint16_t>(rgb[x].g * 257),
                          static_cast<std::uint16_t>(rgb[x].b * 257)};
        break;
    }
    std::uint8_t* d = dst.GetScanLine(y);
    if (d == nullptr) return;
    std::memcpy(d, out.data(), static_cast<std::size_t>(w) * 6);
  }
}

// Targets filled pixel by pixel from the source's B, G, R row.
template <typename Pixel, typename Make>
void FromBGR(TIEBitmap& dst, const TIEBitmap& src, Make make) {
  // make turns one TRGB into the target's pixel type, and the pixel is written with memcpy at
  // sizeof(Pixel) times x.
  const int w = dst.Width();
  std::vector<TRGB> rgb(static_cast<std::size_t>(w));
  for (int y = 0; y < dst.Height(); ++y) {
    if (!IEReadRowAsBGR(src, y, rgb.data())) return;
    std::uint8_t* d = dst.GetScanLine(y);
    if (d == nullptr) return;
    for (int x = 0; x < w; ++x) {
      const Pixel px = make(rgb[x]);
      std::memcpy(d + sizeof(Pixel) * std::int64_t(x), &px, sizeof(Pixel));
    }
  }
}

}  // namespace

// Called on a target already allocated in the wanted format and the source's
// size. The source is read only: conversions that go through ie24RGB do so row by
// row, or through a private ie24RGB copy when a whole picture is needed.
void TIEBitmap::CopyAndConvertFormat(TIEBitmap& source) {
  // The target must already be allocated at the source's size in the wanted format. A mismatch,
  // the same format, ienull, an empty bitmap or self-conversion returns without change.
  if (&source == this) return;
  if (source.Width() != Width() || source.Height() != Height()) return;
  if (Location() == ieTBitmap || source.PixelFormat() == ienull || PixelFormat() == ienull) return;
  if (source.PixelFormat() == PixelFormat() || source.IsEmpty() || IsEmpty()) return;

  // The source is opened read-only so that its file rows are not written back. The target is
  // opened write-only because every row is replaced.
  AccessScope readOnly(source, iedRead);
  AccessScope writeOnly(*this, iedWrite);
  switch (PixelFormat()) {
    case ie24RGB:
      ToBGR24(*this, source);
      break;
    case ie1g:
      // Threshold -1 tells ConvertToBW to use the mean-gray threshold.
      if (DefaultDitherMethod() == ieOrdered)
        ToOrdered1g(*this, source);
      else
        ConvertToBW(source, *this, -1);
      break;
    case ie8g:
      ToGray8(*this, source);
      break;
    case ie8p:
      To8p(*this, source);
      break;
    case ie16g:
      To16g(*this, source);
      break;
    case ie32f:
      To32f(*this, source);
      break;
    case ie48RGB:
      To48RGB(*this, source);
      break;
    case ie32RGB:
      FromBGR<TRGBA>(*this, source, [](const TRGB& c) { return TRGBA{c.b, c.g, c.r, 255}; });
      break;
    case ieCMYK:
      FromBGR<TCMYK>(*this, source, [](const TRGB& c) { return RGB2CMYK(c); });
      break;
    case ieCIELab:
      FromBGR<TCIELab>(*this, source, [](const TRGB& c) { return RGB2CIELAB(c); });
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Threshold to black and white

namespace {

// Otsu's threshold over a gray histogram: the first gray of the upper class.
int OtsuThreshold(const std::array<std::int64_t, 256>& hist) {
  // Tries each split k from 0 to 254 and keeps the one with the largest between-class term. Grays
  // of k+1 and above form the upper class. Example: 100 pixels at 10 and 100 at 200 give the same
  // term for every k from 10 to 199, and the strict comparison keeps the first, so the result is
  // 11.
  double total = 0, sumAll = 0;
  for (int i = 0; i < 256; ++i) {
    total += static_cast<double>(hist[i]);
    sumAll += static_cast<double>(hist[i]) * i;
  }
  double w0 = 0, sum0 = 0, best = -1;
  // 128 is returned when no split has pixels on both sides, as for a single gray or an empty
  // histogram.
  int threshold = 128;
  for (int k = 0; k < 255; ++k) {
    w0 += static_cast<double>(hist[k]);
    sum0 += static_cast<double>(hist[k]) * k;
    const double w1 = total - w0;
    if (w0 <= 0 || w1 <= 0) continue;
    const double m0 = sum0 / w0, m1 = (sumAll - sum0) / w1;
    const double between = w0 * w1 * (m0 - m1) * (m0 - m1);
    if (between > best) {
      best = between;
      threshold = k + 1;
    }
  }
  return threshold;
}

struct GrayScan {
  bool ok = true;
  bool uniform = true;  // every pixel has the same gray
  int firstGray = -1;
  TRGB mean{128, 128, 128};
  std::array<std::int64_t, 256> hist{};
};

// The mean is taken row by row: each row's channel sum is divided by the width, and then by the
// height. Both divisions truncate. The grays are read only while the histogram or the uniformity
// test still needs them.
GrayScan ScanGrays(const TIEBitmap& src, bool wantMean, bool wantHist) {
  GrayScan s;
  const int w = src.Width(), h = src.Height();
  std::vector<TRGB> rgb(static_cast<std::size_t>(w));
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(w));
  std::int64_t sum[3] = {0, 0, 0};
  const bool direct = src.PixelFormat() == ie24RGB;
  for (int y = 0; y < h && s.ok; ++y) {
    if (wantMean) {
      // ie24RGB rows are summed in place; other formats are first read into rgb.
      const std::uint8_t* p = direct ? src.GetScanLine(y) : reinterpret_cast<const std::uint8_t*>(rgb.data());
      if (p == nullptr || (!direct && !IEReadRowAsBGR(src, y, rgb.data()))) {
        s.ok = false;
        break;
      }
      std::int64_t bgr[3];
      IESumBGR24(p, w, bgr);
      // bgr[2], the red sum, goes into sum[0] so that CreateRGB below receives r, g, b.
      sum[0] += bgr[2] / w, sum[1] += bgr[1] / w, sum[2] += bgr[0] / w;
    }
    // The grays serve the histogram, and the uniformity test until it fails.
    if (!wantHist && !s.uniform) continue;
    if (!IEReadRowAsGray8(src, y, gray.data())) {
      s.ok = false;
      break;
    }
    // The first gray of the first row read is the reference for the uniformity test.
    if (s.firstGray < 0) s.firstGray = gray[0];
    for (int x = 0; x < w; ++x) {
      if (gray[x] != s.firstGray) s.uniform = false;
      if (wantHist) ++s.hist[gray[x]];
    }
  }
  if (s.ok && wantMean)
    s.mean = CreateRGB(static_cast<std::uint8_t>(sum[0] / h), static_cast<std::uint8_t>(sum[1] / h),
                       static_cast<std::uint8_t>(sum[2] / h));
  // A failed read leaves a neutral mean of 128.
  if (!s.ok) s.mean = TRGB{128, 128, 128};
  return s;
}

}  // namespace

// Threshold -1 uses the gray of the mean colour, -2 uses Otsu's method, and any other value is
// used as given. An ie1g source is copied as it stands.
void ConvertToBW(const TIEBitmap& Source, TIEBitmap& Target, int Threshold) {
  if (&Source == &Target) return;
  if (Source.PixelFormat() == ie1g) {
    Target.AssignImage(Source);
    return;
  }
  if (Source.IsEmpty()) return;
  const int w = Source.Width(), h = Source.Height();
  // The target is allocated again only when it is not already an ie1g image of the source's size.
  if (Target.PixelFormat() != ie1g || Target.Width() != w || Target.Height() != h || Target.IsEmpty())
    if (!Target.Allocate(w, h, ie1g)) return;

  int threshold = Threshold;
  if (Threshold == -1 || Threshold == -2) {
    const GrayScan s = ScanGrays(Source, Threshold == -1, Threshold == -2);
    if (s.ok && s.uniform) {
      // A page of one gray keeps it: the mean would equal that gray and turn
      // even a black page white.
      threshold = 128;
    } else if (Threshold == -1) {
      // The threshold is the gray of the mean colour. For a page of two grays it falls between
      // them, weighted by their areas.
      threshold = IEGray(s.mean);
    } else {
      threshold = s.ok ? OtsuThreshold(s.hist) : 128;
    }
    // A dark page whose mean truncates to 0 would turn wholly white: black stays black.
    threshold = std::clamp(threshold, 1, 255);
  }

  std::vector<std::uint8_t> gray(static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    if (!IEReadRowAsGray8(Source, y, gray.data())) return;
    std::uint8_t* d = Target.GetScanLine(y);
    if (d == nullptr) return;
    // Each gray row is packed into the target's bits against the same threshold.
    IEPackThreshold(gray.data(), d, w, threshold);
  }
}

// ---------------------------------------------------------------------------
// Two-colour reduction

namespace {

bool BytesBlackOrWhite(const std::uint8_t* p, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (p[i] != 0 && p[i] != 255) return false;
  return true;
}

// 16-bit samples: both bytes 0 or both 255.
bool WordsBlackOrWhite(const std::uint8_t* p, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (p[2 * i] != p[2 * i + 1] || (p[2 * i] != 0 && p[2 * i] != 255)) return false;
  return BytesBlackOrWhite(p, 2 * n);
}

bool BGRBlackOrWhite(const TRGB* c, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const bool black = c[i].r == 0 && c[i].g == 0 && c[i].b == 0;
    const bool white = c[i].r == 255 && c[i].g == 255 && c[i].b == 255;
    if (!black && !white) return false;
  }
  return true;
}

}  // namespace

// ie1g is always black and white. Gray and ie48RGB rows are checked raw, and the other formats as
// B,G,R.
bool IsBlackAndWhite(const TIEBitmap& bmp) {
  const TIEPixelFormat f = bmp.PixelFormat();
  if (bmp.IsEmpty() || f == ienull) return false;
  if (f == ie1g) return true;
  const std::int64_t w = bmp.Width();
  std::vector<TRGB> rgb;
  // A colour buffer is needed only for the formats read as B,G,R.
  if (f != ie8g && f != ie16g && f != ie48RGB) rgb.resize(static_cast<std::size_t>(w));
  for (int y = 0; y < bmp.Height(); ++y) {
    bool ok = false;
    if (f == ie8g || f == ie16g || f == ie48RGB) {
      const std::uint8_t* p = bmp.GetScanLine(y);
      if (p == nullptr) return false;
      ok = f == ie8g ? BytesBlackOrWhite(p, w) : WordsBlackOrWhite(p, f == ie16g ? w : 3 * w);
      // Colour samples must also agree with each other.
      if (ok && f == ie48RGB)
        for (std::int64_t x = 0; x < w && ok; ++x) ok = p[6 * x] == p[6 * x + 2] && p[6 * x] == p[6 * x + 4];
    } else {
      ok = IEReadRowAsBGR(bmp, y, rgb.data()) && BGRBlackOrWhite(rgb.data(), w);
    }
    if (!ok) return false;
  }
  return true;
}

// Returns null when the image is empty, a row cannot be read or written, it has more than two
// colours, or it has only one. Pixels that differ from the first colour get set bits. If that
// colour is the darker one, the bits are inverted and the colours swapped, so set bits always mean
// Lighter.
std::unique_ptr<TIEBitmap> TwoColorTo1Bit(const TIEBitmap& bmp, TRGB& Darker, TRGB& Lighter) {
  if (bmp.IsEmpty()) return nullptr;
  const int w = bmp.Width(), h = bmp.Height();
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(w, h, ie1g)) return nullptr;

  std::vector<TRGB> rgb(static_cast<std::size_t>(w));
  TRGB a{}, b{};
  int seen = 0;
  for (int y = 0; y < h; ++y) {
    if (!IEReadRowAsBGR(bmp, y, rgb.data())) return nullptr;
    if (seen == 0) {
      a = rgb[0];
      seen = 1;
    }
    // Scanning stops once a third colour is seen.
    for (int x = 0; x < w && seen <= 2; ++x) {
      if (rgb[x] == a) continue;
      if (seen == 1) {
        b = rgb[x];
        seen = 2;
      } else if (!(rgb[x] == b)) {
        seen = 3;
      }
    }
    if (seen > 2) return nullptr;
    std::uint8_t* d = out->GetScanLine(y);
    if (d == nullptr) return nullptr;
    // The row is packed before later rows are checked, and the whole result is dropped if a third
    // colour appears afterwards.
    PackBits(d, w, [&](int x) { return !(rgb[x] == a); });
  }
  if (seen != 2) return nullptr;

  // The weights are percent and the result is rounded. For example, (r,g,b) = (0,0,50) gives 4,
  // darker than a gray of 200.
  const auto lum = [](const TRGB& c) { return std::nearbyint((c.r * 21 + c.g * 71 + c.b * 8) / 100.0); };
  if (lum(b) < lum(a)) {
    const std::int64_t bytes = (std::int64_t(w) + 7) / 8;
    for (int y = 0; y < h; ++y) {
      std::uint8_t* d = out->GetScanLine(y);
      if (d == nullptr) return nullptr;
      // Whole bytes are inverted, padding bits included.
      for (std::int64_t i = 0; i < bytes; ++i) d[i] = static_cast<std::uint8_t>(~d[i]);
    }
    std::swap(a, b);
  }
  Darker = a;
  Lighter = b;
  return out;
}

}  // namespace quire
