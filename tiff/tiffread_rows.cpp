// Row conversion of the TIFF reader: the layout table, the predictors, sample
// extraction to 16-bit words and the pixel routines. Every routine is picked once
// per page; the per-row work is a call through a pointer.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "codecs/strip/predictor.h"
#include "raster/convert.h"
#include "tiff/tiffread_internal.h"

namespace quire {

namespace {

// The CCITT check is a range test, so it relies on every CCITT compression constant lying between
// tcCCITTRLE and tcCCITTFax4. The constructor uses it to decide which bit value means black.
bool IsCCITT(int compression) { return compression >= tcCCITTRLE && compression <= tcCCITTFax4; }

// YCbCr subsampling factors other than 1, 2 or 4 in either direction make TIFFRowLayoutOf return
// rlNone.
bool ValidSubsampling(int s) { return s == 1 || s == 2 || s == 4; }

// BitsPerSample of an SGILog page names the form its readers deliver (8-bit,
// 16-bit log or 32-bit float); the coded data is the same for all three.
bool SGILogDepth(int bits) { return bits == 8 || bits == 16 || bits == 32; }

// Subsampled means either factor differs from 1. Such pages are decoded in sampling units (see
// PutYCbCr), and PickPredictor disables prediction for them.
bool SubsampledYCbCr(const TTIFFVars& v) {
  return v.PhotometricInterpretation == tpYCbCr && (v.YCbCrSubSampling[0] != 1 || v.YCbCrSubSampling[1] != 1);
}

}  // namespace

// Maps a page's tags to one row layout. Each layout selects an entry in kTable and fixes the byte
// counts in TIFFRowBytes. rlNone means the page cannot be read, and TIFFLayoutRefusal then
// explains why.
TTIFFRowLayout TIFFRowLayoutOf(const TTIFFVars& v) {
  const int p = v.PhotometricInterpretation, s = v.SamplesPerPixel, b = v.BitsPerSample;
  // Pages with zero samples, more than 32 samples, or zero bits per sample are refused before the
  // photometric switch.
  if (s < 1 || s > 32 || b < 1) return rlNone;
  const bool isFloat = v.SampleFormat == 3;
  // Float samples must be 16, 24, 32 or 64 bits. Integer samples may be 1 to 32 bits or exactly
  // 64, so 40 bits is refused while 24 is accepted.
  if (isFloat ? (b != 16 && b != 24 && b != 32 && b != 64) : b > 32 && b != 64) return rlNone;
  // A SampleFormat of 2 (signed) or 3 (float) clears this flag. Any other value, including 0 or 1,
  // counts as unsigned.
  const bool unsignedInt = v.SampleFormat != 2 && !isFloat;
  const bool plain8 = b == 8 && unsignedInt;
  // The 8-bit unsigned cases get byte layouts that read the row directly. Every other depth or
  // format gets a wide layout that goes through 16-bit words.
  switch (p) {
    case tpWhiteIsZero:
    case tpBlackIsZero:
      if (s == 1) {
        if (b == 1 && unsignedInt) return rlBilevel;
        if (b <= 8 && unsignedInt) return rlGray8;
        return rlGrayWide;
      }
      // Gray with more than one sample carries extra samples, such as alpha, after the gray value.
      return plain8 ? rlGrayAlpha : rlGrayAlphaWide;
    case tpRGB:
      if (s >= 3) return plain8 ? rlRGB8 : rlRGBWide;
      // A single 16-bit RGB sample is taken as a packed 5-5-5 word.
      if (s == 1 && b == 16 && unsignedInt) return rlRGB555;
      break;
    case tpPalette:
      if (!unsignedInt) break;
      if (s == 1 && b == 1) return rlPalette1;
      if (s == 1 && b <= 8) return rlPalette;
      if (s == 1 && b <= 16) return rlPalette16;
      if (s == 2 && b == 8) return rlPaletteAlpha;
      break;
    case tpSeparated:
      if (s >= 4) return plain8 ? rlCMYK8 : rlCMYKWide;
      break;
    case tpYCbCr:
      // Planar YCbCr is accepted only without subsampling, because the sampling units that
      // PutYCbCr expects exist only in chunky rows.
      if (s == 3 && plain8 && ValidSubsampling(v.YCbCrSubSampling[0]) && ValidSubsampling(v.YCbCrSubSampling[1]) &&
          (v.PlanarConfiguration != 2 || !SubsampledYCbCr(v)))
        return rlYCbCr;
      break;
    case tpCIELab:
    case tpICCLab:
    case tpITULab:
      // Float data is accepted for CIELab only. The ICC and ITU Lab forms need 8 or 16 bits, and
      // every Lab form needs at least three samples.
      if (s >= 3 && (isFloat ? p == tpCIELab : b == 8 || b == 16)) return rlLab;
      break;
    case tpLogL:
      // LogL and LogLuv are accepted only with SGILog compression. The depth tag only names the
      // reader's output form, as the comment above SGILogDepth says.
      if (s == 1 && v.Compression == tcSGILog && SGILogDepth(b)) return rlLogL;
      break;
    case tpLogLuv:
      // Planar LogLuv is refused, and so is LogLuv with other than three samples.
      if (s != 3 || v.PlanarConfiguration == 2 || !SGILogDepth(b)) break;
      if (v.Compression == tcSGILog) return rlLogLuv;
      if (v.Compression == tcSGILog24) return rlLogLuv24;
      break;
    default:
      break;
  }
  return rlNone;
}

// Builds the message for a page that TIFFRowLayoutOf refuses. It repeats that function's tests in
// order: samples, float depth, integer depth, SGILog depth, then the photometric cases. The first
// test that fails supplies the text.
std::string TIFFLayoutRefusal(const TTIFFVars& v) {
  const int p = v.PhotometricInterpretation, s = v.SamplesPerPixel, b = v.BitsPerSample;
  if (s < 1 || s > 32) return "unsupported samples per pixel: " + std::to_string(s);
  if (v.SampleFormat == 3 && b != 16 && b != 24 && b != 32 && b != 64)
    return "unsupported floating-point bits per sample: " + std::to_string(b);
  if (b < 1 || (b > 32 && b != 64)) return "unsupported bits per sample: " + std::to_string(b);
  if ((p == tpLogL || p == tpLogLuv) && !SGILogDepth(b))
    return "LogL/LogLuv pages with " + std::to_string(b) + "-bit samples are not supported";
  // A LogL or LogLuv page whose depth passed the check above gets a message about compression,
  // because compression is the only other way TIFFRowLayoutOf can refuse such a page.
  if (p == tpLogL || p == tpLogLuv)
    return "LogL/LogLuv pages are read with SGILog compression (34676, or 34677 for LogLuv) only; this one has "
           "compression " +
           std::to_string(v.Compression);
  // Eight-bit three-sample YCbCr is refused only for its subsampling or planar combination, so the
  // message shows both factors, for example "3x2", and marks planar pages.
  if (p == tpYCbCr && b == 8 && s == 3)
    return "unsupported YCbCr subsampling: " + std::to_string(v.YCbCrSubSampling[0]) + "x" +
           std::to_string(v.YCbCrSubSampling[1]) + (v.PlanarConfiguration == 2 ? " (planar)" : "");
  // The list of known photometric values matches the switch in TIFFRowLayoutOf minus the LogL and
  // LogLuv cases, which are answered above.
  const bool known = p == tpWhiteIsZero || p == tpBlackIsZero || p == tpRGB || p == tpPalette || p == tpSeparated ||
                     p == tpYCbCr || p == tpCIELab || p == tpICCLab || p == tpITULab;
  if (!known) return "unsupported photometric interpretation: " + std::to_string(p);
  return "unsupported layout: photometric " + std::to_string(p) + " with " + std::to_string(s) + " samples of " +
         std::to_string(b) + " bits" + (v.SampleFormat == 2 ? " (signed)" : v.SampleFormat == 3 ? " (float)" : "");
}

// Picks the bitmap format for a page. Bilevel pages always stay 1-bit. When native is false, every
// other layout becomes 24-bit RGB.
TIEPixelFormat TIFFPagePixelFormat(const TTIFFVars& v, bool native) {
  const TTIFFRowLayout l = TIFFRowLayoutOf(v);
  if (l == rlBilevel) return ie1g;
  // In native mode, palette and gray pages keep 8 bits only at exactly 8 bits per sample. A 4-bit
  // gray page, for example, falls through to ie24RGB.
  if (native) {
    const int b = v.BitsPerSample;
    switch (l) {
      case rlPalette: if (b == 8) return ie8p; break;
      case rlGray8: if (b == 8) return ie8g; break;
      // Gray with extra samples: an alpha among them goes to the alpha plane.
      case rlGrayAlpha: return ie8g;
      case rlGrayWide:
      case rlGrayAlphaWide: return ie16g;
      // Wide RGB and 16-bit palette pages keep 16 bits per channel as 48-bit RGB.
      case rlRGBWide:
      case rlPalette16: return ie48RGB;
      case rlCMYK8:
      case rlCMYKWide: return ieCMYK;
      case rlLab: return ieCIELab;
      default: break;
    }
  }
  return ie24RGB;
}

// Returns the bytes of one coded row of n pixels with the given samples per pixel. The general
// case rounds bits up to whole bytes: 10 pixels × 3 samples × 5 bits = 150 bits, which gives 19
// bytes.
std::int64_t TIFFRowBytes(const TTIFFVars& v, std::int64_t n, int samples) {
  const TTIFFRowLayout layout = TIFFRowLayoutOf(v);
  // SGILog rows decode to 16-bit (LogL) or 32-bit (LogLuv) words, whatever the tag says.
  if (layout == rlLogL) return 2 * n;
  if (layout == rlLogLuv || layout == rlLogLuv24) return 4 * n;
  // Chunky YCbCr rows are counted in sampling units of h×v luma bytes plus Cb and Cr. For n = 10,
  // h = 2, v = 2 that is (11 / 2) = 5 units of 6 bytes, 30 bytes covering two image rows.
  if (layout == rlYCbCr && v.PlanarConfiguration != 2) {
    const std::int64_t h = v.YCbCrSubSampling[0], vv = v.YCbCrSubSampling[1];
    return (n + h - 1) / h * (h * vv + 2);
  }
  return (n * samples * v.BitsPerSample + 7) / 8;
}

// One coded chunky YCbCr row holds YCbCrSubSampling[1] image rows. Every other layout has one
// image row per coded row.
int TIFFRowsPerCodedRow(const TTIFFVars& v) {
  return TIFFRowLayoutOf(v) == rlYCbCr && v.PlanarConfiguration != 2 ? v.YCbCrSubSampling[1] : 1;
}

namespace {

// Only these compressions have their Predictor tag honoured. With any other compression,
// PickPredictor returns no predictor.
bool PredictedCompression(int c) {
  return c == tcLZW || c == tcAdobeDeflate || c == tcDeflate || c == tcZSTD || c == tcLZMA;
}

// Unsigned words of B bytes in either byte order.
constexpr bool kHostBig = std::endian::native == std::endian::big;
// Maps a byte width to an unsigned integer type of that width and its byte-swap builtin. Only
// widths 2, 4 and 8 are defined, because widths 1 and 3 are handled byte by byte in Load and
// Store.
template <int B> struct TWord;
template <> struct TWord<2> { using T = std::uint16_t; static T Swap(T v) { return __builtin_bswap16(v); } };
template <> struct TWord<4> { using T = std::uint32_t; static T Swap(T v) { return __builtin_bswap32(v); } };
template <> struct TWord<8> { using T = std::uint64_t; static T Swap(T v) { return __builtin_bswap64(v); } };

// Reads an unsigned B-byte value stored in the order Big names and returns it widened to 64 bits.
template <int B, bool Big>
inline std::uint64_t Load(const std::uint8_t* p) {
  if constexpr (B == 1) {
    return p[0];
  } else if constexpr (B == 3) {
    // Three-byte values are assembled from single bytes, since no three-byte integer type exists.
    return Big ? (std::uint64_t{p[0]} << 16) | (p[1] << 8) | p[2] : (std::uint64_t{p[2]} << 16) | (p[1] << 8) | p[0];
  } else {
    typename TWord<B>::T v;
    std::memcpy(&v, p, B);
    // memcpy reads the word without any alignment requirement. It is swapped only when the file
    // order differs from the host order.
    return Big != kHostBig ? TWord<B>::Swap(v) : v;
  }
}

// Writes the low B bytes of v in the order Big names. Higher bits are dropped, so sums made in 64
// bits wrap modulo 2^(8B).
template <int B, bool Big>
inline void Store(std::uint8_t* p, std::uint64_t v) {
  if constexpr (B == 1 || B == 3) {
    // For B = 3 and Big set, byte 0 gets bits 16..23. For B = 1, the order makes no difference.
    for (int k = 0; k < B; ++k) p[Big ? B - 1 - k : k] = static_cast<std::uint8_t>(v >> (8 * k));
  } else {
    auto w = static_cast<typename TWord<B>::T>(v);
    if (Big != kHostBig) w = TWord<B>::Swap(w);
    std::memcpy(p, &w, B);
  }
}

// Predictor 2: each sample is stored as the difference to the one stride before.
template <int B, bool Big>
void HorizontalAcc(std::uint8_t* row, std::int64_t samples, std::int64_t stride) {
  // samples counts all samples in the row and stride is the sample distance to the predecessor,
  // which is samples per pixel for chunky rows and 1 for a plane.
  if constexpr (B == 1) {
    // The library row routines take a pixel count, so they are used only when the row is a whole
    // number of strides. For example, 30 samples with stride 3 is passed as 10 pixels.
    if (stride <= INT32_MAX && samples % stride == 0) {
      PredictorDecodeRow8(row, samples / stride, static_cast<std::int32_t>(stride));
      return;
    }
    // Each sample adds the sample one stride back, which was already restored, so the loop must
    // run from left to right. The byte cast wraps the sum.
    for (std::int64_t i = stride; i < samples; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - stride]);
  } else if constexpr (B == 2) {
    if (stride <= INT32_MAX && samples % stride == 0) {
      PredictorDecodeRow16(row, samples / stride, static_cast<std::int32_t>(stride), Big);
      return;
    }
    // The 16-bit fallback is used when samples is not a multiple of stride. It adds words in the
    // file's byte order and wraps them through Store.
    for (std::int64_t i = stride; i < samples; ++i)
      Store<B, Big>(row + B * i, Load<B, Big>(row + B * i) + Load<B, Big>(row + B * (i - stride)));
  } else {
    for (std::int64_t i = stride; i < samples; ++i)
      Store<B, Big>(row + B * i, Load<B, Big>(row + B * i) + Load<B, Big>(row + B * (i - stride)));
  }
}

// Predictor 3: byte-wise differences over the row, whose bytes are grouped by
// significance (all high bytes first). Leaves the samples high byte first.
template <int B>
void FloatAcc(std::uint8_t* row, std::int64_t samples, std::int64_t stride) {
  // Undoes the byte differences over the whole row first. The stride is counted in bytes here, so
  // each byte adds the byte stride positions back within its significance group.
  const std::int64_t bytes = samples * B;
  for (std::int64_t i = stride; i < bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - stride]);
  // The scratch copy is thread_local, so a thread reuses its buffer across rows instead of
  // reallocating it for each one.
  thread_local std::vector<std::uint8_t> tmp;
  tmp.assign(row, row + bytes);
  // Regroups the bytes: byte k of sample i comes from group k. With B = 4 and 2 samples, sample 0
  // takes tmp[0], tmp[2], tmp[4] and tmp[6].
  for (std::int64_t i = 0; i < samples; ++i)
    for (int k = 0; k < B; ++k) row[B * i + k] = tmp[static_cast<std::size_t>(k * samples + i)];
}

// Selects the in-place predictor for a page, or nullptr when none applies. big is an output
// parameter, so the caller must read fBig only after this call.
TTIFFRowConverter::TPredictFn PickPredictor(const TTIFFVars& v, bool& big) {
  std::string reason;
  // A predictor that TIFFPredictorUsable rejects is skipped here as well. The rejection reason is
  // dropped because that function reports it on its own.
  if (!TIFFPredictorUsable(v, reason) || !PredictedCompression(v.Compression) || SubsampledYCbCr(v)) return nullptr;
  const bool fileBig = !v.intel;
  if (v.Predictor == 3) {
    // FloatAcc leaves every sample high byte first whatever the file order, so extraction
    // afterwards has to read big-endian.
    big = true;
    switch (v.BitsPerSample) {
      case 16: return FloatAcc<2>;
      case 24: return FloatAcc<3>;
      case 32: return FloatAcc<4>;
      case 64: return FloatAcc<8>;
      default: return nullptr;
    }
  }
  if (v.Predictor != 2) return nullptr;
  // Horizontal prediction works on whole 8, 16, 32 or 64-bit words. Other depths return nullptr,
  // matching the depths TIFFPredictorUsable allows.
  switch (v.BitsPerSample) {
    // Single bytes have no byte order, so one instance serves both file orders.
    case 8: return HorizontalAcc<1, false>;
    case 16: return fileBig ? HorizontalAcc<2, true> : HorizontalAcc<2, false>;
    case 32: return fileBig ? HorizontalAcc<4, true> : HorizontalAcc<4, false>;
    case 64: return fileBig ? HorizontalAcc<8, true> : HorizontalAcc<8, false>;
    default: return nullptr;
  }
}

// ---- Sample extraction: file samples to 16-bit words (scaled, or raw indices).

template <int B, bool Big>
void ExtractInt(const std::uint8_t* src, std::int64_t count, std::uint16_t* dst, std::int64_t stride,
                const TTIFFRowConverter& c) {
  // Signed samples have their sign bit flipped, which maps two's complement onto an unsigned
  // scale. For 8 bits, −128 (0x80) becomes 0 and 0 becomes 128.
  const std::uint64_t flip = c.fSignFlip;
  // When BuildScale made a table it holds one word for every possible value, so a flipped B-byte
  // value can index it directly.
  if (!c.fScale.empty()) {
    const std::uint16_t* t = c.fScale.data();
    for (std::int64_t i = 0; i < count; ++i) dst[i * stride] = t[Load<B, Big>(src + B * i) ^ flip];
  } else {
    // Without a table, the value is shifted right so that its top 16 bits remain. A 32-bit sample,
    // for example, is shifted by 16.
    const int sh = c.fShift;
    for (std::int64_t i = 0; i < count; ++i)
      dst[i * stride] = static_cast<std::uint16_t>((Load<B, Big>(src + B * i) ^ flip) >> sh);
  }
}

// Any depth up to 32 bits, packed high bit first. The row has 8 bytes of slack.
void ExtractBits(const std::uint8_t* src, std::int64_t count, std::uint16_t* dst, std::int64_t stride,
                 const TTIFFRowConverter& c) {
  // Handles depths that PickExtract does not send to ExtractInt, such as 4 or 12 bits. It tracks a
  // running bit offset through the row.
  const int b = c.fBits;
  const std::uint64_t flip = c.fSignFlip;
  const std::uint16_t* t = c.fScale.empty() ? nullptr : c.fScale.data();
  std::int64_t bit = 0;
  for (std::int64_t i = 0; i < count; ++i, bit += b) {
    // Loads the 8 big-endian bytes that begin at the sample's first byte. That is why the row
    // needs slack at its end.
    const std::uint64_t w = Load<8, true>(src + (bit >> 3));
    // Shifting left by the offset within the byte drops earlier bits, and shifting right by 64 − b
    // keeps the b-bit sample. The offset is at most 7 and b at most 32, so the sample always fits
    // inside the 64 bits loaded.
    const std::uint64_t v = ((w << (bit & 7)) >> (64 - b)) ^ flip;
    dst[i * stride] = t != nullptr ? t[v] : static_cast<std::uint16_t>(v >> c.fShift);
  }
}

// Decodes an IEEE-style float with the given exponent and mantissa widths. For a half (5, 10),
// 0x3C00 has e = 15 and bias 15, so r = ldexp(1024 + 0, 15 − 15 − 10) = 1.0.
double MiniFloat(std::uint64_t v, int expBits, int mantBits) {
  // The bias is 2^(expBits−1) − 1, which is 15 for halves and 63 for the 24-bit form.
  const int bias = (1 << (expBits - 1)) - 1;
  const bool neg = ((v >> (expBits + mantBits)) & 1) != 0;
  const int e = static_cast<int>((v >> mantBits) & ((1u << expBits) - 1));
  const double m = static_cast<double>(v & ((1ull << mantBits) - 1));
  double r;
  // A zero exponent marks a subnormal: there is no implicit leading 1, and the exponent is fixed
  // at 1 − bias.
  if (e == 0) {
    r = std::ldexp(m, 1 - bias - mantBits);
  } else if (e == (1 << expBits) - 1) {
    r = m != 0 ? std::nan("") : HUGE_VAL;
  } else {
    // Normal numbers add the implicit 1, worth 2^mantBits, before the mantissa is scaled.
    r = std::ldexp(m + std::ldexp(1.0, mantBits), e - bias - mantBits);
  }
  return neg ? -r : r;
}

// Turns the raw bits of a B-byte float into a double: 16 and 24 bits through MiniFloat, 32 and 64
// bits by reinterpreting the bytes.
template <int B>
double FloatValue(std::uint64_t v) {
  if constexpr (B == 2) return MiniFloat(v, 5, 10);
  if constexpr (B == 3) return MiniFloat(v, 7, 16);
  if constexpr (B == 4) {
    const auto u = static_cast<std::uint32_t>(v);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// Maps f linearly so that min goes to 0 and min + 1/scale to 65535, clamping outside. With min =
// −128 and scale = 1/256, f = 0 gives 32768.
inline std::uint16_t FloatWord(double f, double min, double scale) {
  const double t = (f - min) * scale;
  // The negated comparison also sends NaN to 0, because every comparison with NaN is false.
  if (!(t > 0)) return 0;
  if (t >= 1) return 65535;
  // Adding 0.5 before truncating rounds to the nearest word.
  return static_cast<std::uint16_t>(t * 65535 + 0.5);
}

// Converts float samples that are not 16-bit to words through FloatWord, using the range that
// BuildScale stored.
template <int B, bool Big>
void ExtractFloat(const std::uint8_t* src, std::int64_t count, std::uint16_t* dst, std::int64_t stride,
                  const TTIFFRowConverter& c) {
  const double min = c.fFloatMin, scale = c.fFloatScale;
  for (std::int64_t i = 0; i < count; ++i)
    dst[i * stride] = FloatWord(FloatValue<B>(Load<B, Big>(src + B * i)), min, scale);
}

// Picks the extraction routine for a depth and byte order. The integer depths 8, 16, 24, 32 and 64
// load whole bytes, and every other depth unpacks bits.
template <bool Big>
TTIFFRowConverter::TExtractFn PickExtract(int bits, bool isFloat) {
  if (isFloat) {
    switch (bits) {
      case 16: return ExtractInt<2, Big>;  // through a table of every half value
      case 24: return ExtractFloat<3, Big>;
      case 32: return ExtractFloat<4, Big>;
      // TIFFRowLayoutOf admits only 16, 24, 32 and 64-bit floats, so the default case is the
      // 64-bit one.
      default: return ExtractFloat<8, Big>;
    }
  }
  switch (bits) {
    case 8: return ExtractInt<1, Big>;
    case 16: return ExtractInt<2, Big>;
    case 24: return ExtractInt<3, Big>;
    case 32: return ExtractInt<4, Big>;
    case 64: return ExtractInt<8, Big>;
    default: return ExtractBits;
  }
}

// Copies n bits starting at source bit 0 into d starting at bit x0, inverting them when asked.
void CopyBits(const std::uint8_t* s, std::uint8_t* d, int x0, int n, bool invert) {
  const std::uint8_t flip = invert ? 0xFF : 0x00;
  // When x0 is byte-aligned, whole bytes are copied. For n = 13 that is one byte plus the top 5
  // bits of the next, under mask 0xF8, and the other 3 destination bits are kept.
  if ((x0 & 7) == 0) {
    std::uint8_t* out = d + (x0 >> 3);
    const int whole = n >> 3;
    for (int i = 0; i < whole; ++i) out[i] = s[i] ^ flip;
    const int rest = n & 7;
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF00 >> rest);
      out[whole] = static_cast<std::uint8_t>((out[whole] & ~mask) | ((s[whole] ^ flip) & mask));
    }
    return;
  }
  // An unaligned destination is written bit by bit, setting or clearing each target bit with its
  // mask.
  for (int i = 0; i < n; ++i) {
    const bool bit = (((s[i >> 3] >> (7 - (i & 7))) & 1) != 0) != invert;
    const int x = x0 + i;
    const auto m = static_cast<std::uint8_t>(0x80 >> (x & 7));
    d[x >> 3] = bit ? static_cast<std::uint8_t>(d[x >> 3] | m) : static_cast<std::uint8_t>(d[x >> 3] & ~m);
  }
}

// Writes the colour in the bitmap's B, G, R byte order.
inline void PutRGB(std::uint8_t* d, TRGB c) {
  d[0] = c.b;
  d[1] = c.g;
  d[2] = c.r;
}

// Keeps the top byte of a word, so 0x1234 becomes 0x12.
inline std::uint8_t High(std::uint16_t w) { return static_cast<std::uint8_t>(w >> 8); }

// Associated alpha: a colour stored premultiplied by its alpha, divided back with
// rounding. Clear pixels keep what they hold; colours above their alpha (invalid
// premultiplied data) saturate.
inline std::uint8_t Unpremultiply8(unsigned c, unsigned a) {
  // Leaves c unchanged for clear or opaque alpha. Otherwise, for example, c = 64 and a = 128 gives
  // (16320 + 64) / 128 = 128.
  if (a == 0 || a == 255) return static_cast<std::uint8_t>(c);
  return static_cast<std::uint8_t>(std::min(255u, (c * 255u + a / 2) / a));
}

// The same rule for 16-bit words. The 32-bit product c × 65535 cannot overflow for word inputs.
inline std::uint16_t Unpremultiply16(std::uint32_t c, std::uint32_t a) {
  if (a == 0 || a == 65535) return static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(65535u, (c * 65535u + a / 2) / a));
}

}  // namespace

// Builds lookup tables from the 8-bit codes to Y, Cb and Cr, plus four conversion factors, so that
// ToBGR needs only table reads and multiply-adds per pixel.
TTIFFYCbCr::TTIFFYCbCr(const TTIFFVars& v) {
  double kr = v.YCbCrCoefficients[0], kg = v.YCbCrCoefficients[1], kb = v.YCbCrCoefficients[2];
  // Falls back to the 0.299, 0.587, 0.114 weights when any coefficient is invalid. The negated
  // tests also catch NaN, and kg must be positive because the green factors divide by it.
  if (!(kg > 0) || !(kr >= 0) || !(kb >= 0)) kr = 0.299, kg = 0.587, kb = 0.114;
  const auto& rb = v.ReferenceBlackWhite;
  // A code between the reference black and white spread over range.
  auto code = [](double c, double black, double white, double range) {
    const double d = white - black;
    return static_cast<float>((c - black) * range / (d != 0 ? d : 1));
  };
  // Y spans black to white over 255. Cb and Cr are centred on 128 and span 127 on each side, so
  // with the reference values 0, 255, 128, 255, 128, 255, code 255 gives Y 255 and Cb 127.
  for (int i = 0; i < 256; ++i) {
    const auto k = static_cast<std::size_t>(i);
    fY[k] = code(i, rb[0], rb[1], 255);
    fCb[k] = code(i - 128, rb[2] - 128, rb[3] - 128, 127);
    fCr[k] = code(i - 128, rb[4] - 128, rb[5] - 128, 127);
  }
  // With the default weights, these factors are R = Y + 1.402 Cr, B = Y + 1.772 Cb and G = Y −
  // 0.344 Cb − 0.714 Cr.
  fCrR = static_cast<float>(2 - 2 * kr);
  fCbB = static_cast<float>(2 - 2 * kb);
  fCbG = static_cast<float>(-kb * (2 - 2 * kb) / kg);
  fCrG = static_cast<float>(-kr * (2 - 2 * kr) / kg);
}

// Converts n packed Y, Cb, Cr triples to B, G, R bytes.
void TTIFFYCbCr::ToBGR(const std::uint8_t* ycc, std::uint8_t* bgr, int n) const {
  // Rounds to the nearest value and clamps to 0..255, so out-of-gamut results saturate instead of
  // wrapping.
  auto clamp = [](float v) { return static_cast<std::uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v + 0.5f)); };
  for (int x = 0; x < n; ++x) {
    const float y = fY[ycc[3 * x]], cb = fCb[ycc[3 * x + 1]], cr = fCr[ycc[3 * x + 2]];
    const std::uint8_t r = clamp(y + fCrR * cr), g = clamp(y + fCbG * cb + fCrG * cr), b = clamp(y + fCbB * cb);
    bgr[3 * x] = b;
    bgr[3 * x + 1] = g;
    bgr[3 * x + 2] = r;
  }
}

// Returns false with a reason when the page's predictor cannot be undone for its depth or format.
// Pages without a predicted compression always pass.
bool TIFFPredictorUsable(const TTIFFVars& v, std::string& reason) {
  if (!PredictedCompression(v.Compression)) return true;
  const int b = v.BitsPerSample;
  if (v.Predictor == 2 && b != 8 && b != 16 && b != 32 && b != 64) {
    reason = "horizontal predictor with " + std::to_string(b) + "-bit samples is not supported";
    return false;
  }
  // The floating-point predictor requires float samples that are whole bytes, as FloatAcc regroups
  // bytes.
  if (v.Predictor == 3 && (v.SampleFormat != 3 || b % 8 != 0)) {
    reason = "floating-point predictor on " + std::to_string(b) + "-bit " +
             (v.SampleFormat == 3 ? "float" : "integer") + " samples is not supported";
    return false;
  }
  return true;
}

// One table entry per layout: its pixel routine and whether it takes 16-bit words
// (wide) or the row's bytes.
struct TTIFFRowConverter::TEntry {
  // The layout this entry serves. The constructor finds its entry by a linear search.
  TTIFFRowLayout layout;
  TPutFn put;
  bool wide;
};

// The constructor scans the whole table and keeps the last entry that matches its layout.
// rlGrayAlphaWide shares PutGrayWide, and rlYCbCr has no routine because Put sends it to PutYCbCr.
const TTIFFRowConverter::TEntry TTIFFRowConverter::kTable[] = {
    {rlBilevel, &TTIFFRowConverter::PutBilevel, false},
    {rlPalette1, &TTIFFRowConverter::PutPalette1, false},
    {rlPalette, &TTIFFRowConverter::PutPalette, false},
    {rlPaletteAlpha, &TTIFFRowConverter::PutPaletteAlpha, false},
    {rlPalette16, &TTIFFRowConverter::PutPalette16, true},
    {rlGray8, &TTIFFRowConverter::PutGray8, false},
    {rlGrayAlpha, &TTIFFRowConverter::PutGrayAlpha, false},
    {rlGrayWide, &TTIFFRowConverter::PutGrayWide, true},
    {rlGrayAlphaWide, &TTIFFRowConverter::PutGrayWide, true},
    {rlRGB8, &TTIFFRowConverter::PutRGB8, false},
    {rlRGBWide, &TTIFFRowConverter::PutRGBWide, true},
    {rlRGB555, &TTIFFRowConverter::PutRGB555, false},
    {rlCMYK8, &TTIFFRowConverter::PutCMYK8, false},
    {rlCMYKWide, &TTIFFRowConverter::PutCMYKWide, true},
    {rlLab, &TTIFFRowConverter::PutLab, true},
    {rlYCbCr, nullptr, false},  // sampling units: PutYCbCr
    {rlLogL, &TTIFFRowConverter::PutLogL, false},
    {rlLogLuv, &TTIFFRowConverter::PutLogLuv, false},
    {rlLogLuv24, &TTIFFRowConverter::PutLogLuv24, false},
};

// Prepares the per-page state: the pixel routine, byte order, predictor, bit inversion, associated
// alpha, bit unpacking, YCbCr tables and word scaling. Later rows only call Put.
TTIFFRowConverter::TTIFFRowConverter(const TTIFFVars& v, TTIFFRowLayout layout, TIEBitmap& bitmap,
                                     TIEBitmap* alpha, TIOParamsVals* params)
    : fV(v), fLayout(layout), fBitmap(bitmap), fAlpha(alpha), fParams(params), fFormat(bitmap.PixelFormat()) {
  for (const TEntry& e : kTable) {
    if (e.layout != layout) continue;
    fPut = e.put;
    fWide = e.wide;
  }
  fBits = v.BitsPerSample;
  // The file's byte order is set first, because PickPredictor may override it to big-endian for
  // the float predictor.
  fBig = !v.intel;
  fPredict = PickPredictor(v, fBig);
  // CCITT decoders deliver 1 for white; every other source delivers the file's bits.
  fInvertBits = IsCCITT(v.Compression) ? v.PhotometricInterpretation == tpBlackIsZero
                                      : v.PhotometricInterpretation == tpWhiteIsZero;
  // Gray routines complement samples when this is set, so 0 comes out white.
  fWhiteIsZero = v.PhotometricInterpretation == tpWhiteIsZero;
  // Set for pages whose Software tag begins with that exact string and that have 16-bit samples.
  // PutGrayWide then takes bits 4..11 of the word instead of its high byte.
  fMolli = v.Software.rfind("Look@Molli v1.1", 0) == 0 && fBits == 16;
  // Only undone when the alpha is kept: without it, the premultiplied colour is the
  // page over black, the best flat rendering. White-is-zero has no black to scale to.
  fAssociated = alpha != nullptr && !fWhiteIsZero && v.ExtraSamplesCount >= 1 && v.ExtraSamplesVal[0] == 1 &&
                (layout == rlRGB8 || layout == rlRGBWide || layout == rlGrayAlpha || layout == rlGrayAlphaWide ||
                 layout == rlCMYK8 || layout == rlCMYKWide);
  // Gray and palette pages below 8 bits are unpacked to one byte per pixel in Bytes.
  if ((layout == rlGray8 || layout == rlPalette) && fBits < 8) fUnpackBits = fBits;
  // Subsampling factors are kept only for chunky YCbCr, matching TIFFRowBytes and
  // TIFFRowsPerCodedRow.
  if (layout == rlYCbCr && v.PlanarConfiguration != 2) {
    fSubH = v.YCbCrSubSampling[0];
    fSubV = v.YCbCrSubSampling[1];
  }
  if (layout == rlYCbCr) fYCbCr = std::make_unique<TTIFFYCbCr>(v);
  // The alpha that colours are divided by is a sample of its own after them.
  const int colours = layout == rlRGB8 || layout == rlRGBWide     ? 3
                      : layout == rlCMYK8 || layout == rlCMYKWide ? 4
                                                                  : 1;
  // Associated alpha needs a sample after the colours. For example, an RGB page with only 3
  // samples has none, so the flag is cleared.
  if (v.SamplesPerPixel <= colours) fAssociated = false;
  // Only wide layouts extract words, so only they need an extractor and a scale.
  if (fWide) BuildScale();
}

// Sets how file samples become 16-bit words: a float range or half table, a sign flip, a shift, or
// a full table. Palette16 and Lab keep raw values.
void TTIFFRowConverter::BuildScale() {
  const bool isFloat = fV.SampleFormat == 3;
  const bool raw = fLayout == rlPalette16 || fLayout == rlLab;
  // fBig already reflects the float predictor, so extraction reads high byte first after FloatAcc.
  fExtract = fBig ? PickExtract<true>(fBits, isFloat) : PickExtract<false>(fBits, isFloat);
  if (isFloat) {
    // Float CIELab (L 0..100, a and b about -128..127) is carried as words over -128..128.
    const double lo = fLayout == rlLab ? -128 : fV.SMinSampleValue, hi = fLayout == rlLab ? 128 : fV.SMaxSampleValue;
    // An empty or inverted range falls back to 0..1.
    fFloatMin = hi > lo ? lo : 0;
    fFloatScale = hi > lo ? 1 / (hi - lo) : 1;
    // Half floats are converted once into 65536 words, and ExtractInt<2> then indexes this table.
    if (fBits == 16) {
      fScale.resize(65536);
      for (std::uint32_t i = 0; i < 65536; ++i) fScale[i] = FloatWord(MiniFloat(i, 5, 10), fFloatMin, fFloatScale);
    }
    return;
  }
  // Signed samples get the flip of their top bit, as described in ExtractInt.
  if (!raw && fV.SampleFormat == 2) fSignFlip = 1ull << (fBits - 1);
  // Depths above 16 bits are shifted down to 16 instead of being tabled. A 24-bit sample is
  // shifted by 8.
  if (raw || fBits > 16) {
    fShift = raw ? 0 : fBits - 16;
    return;
  }
  // Depths up to 16 bits get a table that scales them to the full word range. For 4 bits, max is
  // 15, code 1 gives (65535 + 7) / 15 = 4369 and code 15 gives 65535.
  const std::uint64_t max = (1ull << fBits) - 1;
  fScale.resize(static_cast<std::size_t>(max + 1));
  for (std::uint64_t i = 0; i <= max; ++i) fScale[i] = static_cast<std::uint16_t>((i * 65535 + max / 2) / max);
}

// Reads a 16-bit word in the file's byte order.
std::uint16_t TTIFFRowConverter::Word(const std::uint8_t* p) const {
  return fV.intel ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Returns a byte row for the byte routines. It interleaves planar samples and unpacks depths below
// 8 bits, using member buffers that stay valid until the next call.
const std::uint8_t* TTIFFRowConverter::Bytes(std::uint8_t* const* planes, std::int64_t rowPixels, int n) {
  const std::uint8_t* row = planes[0];
  const int spp = fV.SamplesPerPixel;
  // Only the first n pixels are interleaved, although the buffer is sized for the whole row.
  if (fV.PlanarConfiguration == 2 && spp > 1) {
    // Planes of byte samples to one contiguous row.
    fInterleaved.resize(static_cast<std::size_t>(rowPixels * spp));
    for (int p = 0; p < spp; ++p)
      for (std::int64_t x = 0; x < n; ++x) fInterleaved[static_cast<std::size_t>(x * spp + p)] = planes[p][x];
    row = fInterleaved.data();
  }
  // At 8 bits or in byte layouts other than gray and palette, the row is passed through as it is.
  if (fUnpackBits == 0) return row;
  const int bits = fUnpackBits;
  const int max = (1 << bits) - 1;
  // Unpacked gray values are stretched to 0..255, for example 4-bit 7 becomes 7 × 255 / 15 = 119.
  // Palette values stay as indices.
  const bool scale = fLayout == rlGray8;
  fUnpacked.resize(static_cast<std::size_t>(n));
  std::int64_t bit = 0;
  for (int i = 0; i < n; ++i, bit += bits) {
    // A sample may straddle two bytes; read 16 bits around it.
    const std::int64_t byte = bit >> 3;
    const unsigned hi = row[byte];
    // The next byte is read only when the sample crosses a byte boundary, so the read never passes
    // the row's last needed byte.
    const unsigned lo = ((bit & 7) + bits > 8) ? row[byte + 1] : 0;
    const unsigned word = (hi << 8) | lo;
    // Shifts the sample to the bottom of the 16 bits read. For 3-bit samples at bit 6, that is a
    // shift of 16 − 6 − 3 = 7, then the mask 7.
    const int value = static_cast<int>((word >> (16 - (bit & 7) - bits)) & static_cast<unsigned>(max));
    fUnpacked[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(scale ? value * 255 / max : value);
  }
  return fUnpacked.data();
}

// Extracts the first n pixels of the row as words, interleaved spp per pixel, into a member
// buffer. Planar rows write each plane with stride spp, starting at that plane's offset.
const std::uint16_t* TTIFFRowConverter::Words(std::uint8_t* const* planes, int n) {
  const int spp = fV.SamplesPerPixel;
  fWords.resize(static_cast<std::size_t>(n) * spp);
  if (fV.PlanarConfiguration == 2 && spp > 1) {
    for (int p = 0; p < spp; ++p) fExtract(planes[p], n, fWords.data() + p, spp, *this);
  } else {
    fExtract(planes[0], static_cast<std::int64_t>(n) * spp, fWords.data(), 1, *this);
  }
  // Divides the colour words by their alpha here, so the wide pixel routines receive straight
  // colours.
  if (fAssociated) {
    // The alpha follows the colours: sample 1 of gray, 3 of RGB and 4 of CMYK pages.
    const int colours = fLayout == rlRGBWide ? 3 : fLayout == rlCMYKWide ? 4 : 1;
    for (int x = 0; x < n; ++x) {
      std::uint16_t* p = fWords.data() + static_cast<std::int64_t>(x) * spp;
      for (int k = 0; k < colours; ++k) p[k] = Unpremultiply16(p[k], p[colours]);
    }
  }
  return fWords.data();
}

// Converts one decoded row into image row y. For chunky YCbCr it converts the rows image rows that
// the coded row holds. x0 and n select the pixels to write.
void TTIFFRowConverter::Put(std::uint8_t* const* planes, std::int64_t rowPixels, int y, int rows, int x0, int n) {
  if (n <= 0) return;
  // The predictor runs in place over the whole coded row, not just the n pixels, because each
  // sample depends on those before it. It must run before any extraction reads the row.
  if (fPredict != nullptr) {
    const bool planar = fV.PlanarConfiguration == 2 && fV.SamplesPerPixel > 1;
    // Chunky rows difference across pixels with stride spp. Each plane of a planar row is its own
    // run with stride 1.
    const std::int64_t stride = planar ? 1 : fV.SamplesPerPixel;
    for (int p = 0; p < (planar ? fV.SamplesPerPixel : 1); ++p) fPredict(planes[p], rowPixels * stride, stride);
  }
  if (fLayout == rlYCbCr) return PutYCbCr(Bytes(planes, rowPixels, n), y, rows, x0, n);
  // Layouts without a table entry are silently skipped.
  if (fPut == nullptr) return;
  const void* s = fWide ? static_cast<const void*>(Words(planes, n)) : Bytes(planes, rowPixels, n);
  // The alpha row is fetched only when the caller passed an alpha bitmap. The deep alpha row is
  // used only together with it.
  std::uint8_t* a = fAlpha != nullptr ? fAlpha->GetScanLine(y) : nullptr;
  fDeepRow = a != nullptr && fV.DeepAlpha != nullptr ? fV.DeepAlpha->GetScanLine(y) : nullptr;
  (this->*fPut)(s, fBitmap.GetScanLine(y), a, x0, n);
}

// Expands chunky YCbCr sampling units: each pixel takes its luma from its unit and shares the
// unit's Cb and Cr.
void TTIFFRowConverter::PutYCbCr(const std::uint8_t* s, int y, int rows, int x0, int n) {
  const int h = fSubH, unit = fSubH * fSubV + 2;
  fScratch.resize(3 * static_cast<std::size_t>(n));
  std::uint8_t* px = fScratch.data();
  for (int r = 0; r < rows; ++r) {
    for (int x = 0; x < n; ++x) {
      // With h = 2, v = 2 and a 6-byte unit, pixel 3 of subrow 1 uses unit 1. Its luma is byte 1 ×
      // 2 + 1 = 3 of the unit, and its chroma is bytes 4 and 5.
      const std::uint8_t* u = s + static_cast<std::int64_t>(x / h) * unit;
      px[3 * x] = u[r * h + x % h];
      px[3 * x + 1] = u[unit - 2];
      px[3 * x + 2] = u[unit - 1];
    }
    // Each subrow goes to image row y + r, so the caller must leave rows room below y.
    fYCbCr->ToBGR(px, RGBOut(fBitmap.GetScanLine(y + r), x0), n);
  }
}

// fInvertBits, set in the constructor, makes the copy match the bitmap's bit meaning.
void TTIFFRowConverter::PutBilevel(const void* s, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  CopyBits(static_cast<const std::uint8_t*>(s), d, x0, n, fInvertBits);
}

// Each source bit, read high bit first, picks colour-map entry 0 or 1.
void TTIFFRowConverter::PutPalette1(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  std::uint8_t* out = RGBOut(d, x0);
  for (int x = 0; x < n; ++x) PutRGB(out + 3 * x, fV.ColorMap[(s[x >> 3] >> (7 - (x & 7))) & 1]);
}

void TTIFFRowConverter::PutPalette(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  // A native 8-bit palette bitmap takes the indices unchanged.
  if (fFormat == ie8p) {
    std::memcpy(d + x0, s, static_cast<std::size_t>(n));
    return;
  }
  std::uint8_t* out = RGBOut(d, x0);
  // Indices past the palette (a page without a ColorMap has 256 black entries) are black.
  const std::size_t entries = fV.ColorMap.size();
  for (int x = 0; x < n; ++x) PutRGB(out + 3 * x, s[x] < entries ? fV.ColorMap[s[x]] : TRGB{0, 0, 0});
}

// The first byte of each pair indexes the colour map, and the alpha mask stores 255 minus the
// second byte.
void TTIFFRowConverter::PutPaletteAlpha(const void* sv, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  std::uint8_t* out = RGBOut(d, x0);
  for (int x = 0; x < n; ++x) {
    PutRGB(out + 3 * x, fV.ColorMap[s[2 * x]]);
    if (a != nullptr) a[x0 + x] = static_cast<std::uint8_t>(255 - s[2 * x + 1]);
  }
}

// Palette words are raw indices, since BuildScale skips scaling for rlPalette16.
void TTIFFRowConverter::PutPalette16(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  const auto* s = static_cast<const std::uint16_t*>(sv);
  // With 48-bit RGB output, the 16-bit colour map entry is copied whole, and indices past its end
  // give black.
  if (fFormat == ie48RGB) {
    const std::size_t entries = fV.ColorMap16.size();
    for (int x = 0; x < n; ++x) {
      const TRGB48 c = s[x] < entries ? fV.ColorMap16[s[x]] : TRGB48{0, 0, 0};
      std::memcpy(d + 6 * (static_cast<std::int64_t>(x0) + x), &c, 6);
    }
    return;
  }
  std::uint8_t* out = RGBOut(d, x0);
  // Indices past the palette (a page without a ColorMap has 256 black entries) are black.
  const std::size_t entries = fV.ColorMap.size();
  for (int x = 0; x < n; ++x) PutRGB(out + 3 * x, s[x] < entries ? fV.ColorMap[s[x]] : TRGB{0, 0, 0});
}

// Eight-bit gray, either unpacked by Bytes or native, with white-is-zero complemented by the XOR.
void TTIFFRowConverter::PutGray8(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  const std::uint8_t flip = fWhiteIsZero ? 255 : 0;
  if (fFormat == ie8g) {
    for (int x = 0; x < n; ++x) d[x0 + x] = s[x] ^ flip;
    return;
  }
  std::uint8_t* out = RGBOut(d, x0);
  for (int x = 0; x < n; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = s[x] ^ flip;
}

// The gray value is sample 0 of each pixel and alpha is sample 1. Any further extra samples are
// skipped.
void TTIFFRowConverter::PutGrayAlpha(const void* sv, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  const int spp = fV.SamplesPerPixel;
  const std::uint8_t flip = fWhiteIsZero ? 255 : 0;
  const bool gray = fFormat == ie8g;
  std::uint8_t* out = gray ? d + x0 : RGBOut(d, x0);
  for (int x = 0; x < n; ++x) {
    const std::uint8_t g = s[x * spp] ^ flip, al = s[x * spp + 1];
    // Associated alpha is divided out only after the white-is-zero flip. The constructor already
    // excludes white-is-zero pages from associated alpha.
    const std::uint8_t v = fAssociated ? Unpremultiply8(g, al) : g;
    if (gray) out[x] = v;
    else out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
    if (a != nullptr) a[x0 + x] = al;
  }
}

// Serves both one-sample and gray-with-extras wide layouts by reading every spp-th word.
void TTIFFRowConverter::PutGrayWide(const void* sv, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const auto* s = static_cast<const std::uint16_t*>(sv);
  const int spp = fV.SamplesPerPixel;
  const std::uint16_t flip = fWhiteIsZero ? 0xFFFF : 0;
  // A 16-bit gray bitmap receives the word in low byte first order.
  if (fFormat == ie16g) {
    for (int x = 0; x < n; ++x) {
      const std::uint16_t w = s[x * spp] ^ flip;
      d[2 * (x0 + x)] = static_cast<std::uint8_t>(w & 0xFF);
      d[2 * (x0 + x) + 1] = static_cast<std::uint8_t>(w >> 8);
    }
  } else {
    std::uint8_t* out = RGBOut(d, x0);
    for (int x = 0; x < n; ++x) {
      const std::uint16_t w = s[x * spp] ^ flip;
      // Without the Software flag, the high byte of the word is used.
      out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = fMolli ? static_cast<std::uint8_t>(std::min(255, w >> 4)) : High(w);
    }
  }
  // Sample 1 is taken as the alpha when there are at least two samples.
  if (a != nullptr && spp >= 2) PutAlphaWords(s + 1, spp, a, x0, n);
}

void TTIFFRowConverter::PutRGB8(const void* sv, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  const int spp = fV.SamplesPerPixel;
  std::uint8_t* out = RGBOut(d, x0);
  // With exactly three samples, the row goes through ConvertColorRow, which receives fParams, and
  // no alpha is read.
  if (spp == 3) {
    ConvertColorRow(const_cast<std::uint8_t*>(s), cfRGB, out, fParams, n, cfBGR);
    return;
  }
  // Pixels with extra samples are copied one at a time, with alpha in sample 3.
  for (int x = 0; x < n; ++x) {
    const std::uint8_t* p = s + static_cast<std::int64_t>(x) * spp;
    if (fAssociated)
      PutRGB(out + 3 * x, TRGB{Unpremultiply8(p[2], p[3]), Unpremultiply8(p[1], p[3]), Unpremultiply8(p[0], p[3])});
    else
      PutRGB(out + 3 * x, TRGB{p[2], p[1], p[0]});
    if (a != nullptr) a[x0 + x] = p[3];
  }
}

// Colour words from Words, already unpremultiplied when associated alpha is set.
void TTIFFRowConverter::PutRGBWide(const void* sv, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const auto* s = static_cast<const std::uint16_t*>(sv);
  const int spp = fV.SamplesPerPixel;
  // For 48-bit output the three words are copied as a TRGB48 in R, G, B sample order.
  if (fFormat == ie48RGB) {
    for (int x = 0; x < n; ++x) {
      const std::uint16_t* p = s + static_cast<std::int64_t>(x) * spp;
      const TRGB48 c{p[0], p[1], p[2]};
      std::memcpy(d + 6 * (static_cast<std::int64_t>(x0) + x), &c, 6);
    }
  } else {
    std::uint8_t* out = RGBOut(d, x0);
    for (int x = 0; x < n; ++x) {
      const std::uint16_t* p = s + static_cast<std::int64_t>(x) * spp;
      PutRGB(out + 3 * x, TRGB{High(p[2]), High(p[1]), High(p[0])});
    }
  }
  // The alpha word follows the three colours, and only a fourth sample is read as alpha.
  if (a != nullptr && spp >= 4) PutAlphaWords(s + 3, spp, a, x0, n);
}

// Alpha words (one every spp) to the 8-bit mask, and whole to the deep plane.
void TTIFFRowConverter::PutAlphaWords(const std::uint16_t* s, int spp, std::uint8_t* a, int x0, int n) {
  // The 8-bit mask receives each alpha's high byte. The deep plane, when present, receives the
  // whole word low byte first.
  for (int x = 0; x < n; ++x) a[x0 + x] = High(s[static_cast<std::int64_t>(x) * spp]);
  if (fDeepRow == nullptr) return;
  for (int x = 0; x < n; ++x) {
    const std::uint16_t w = s[static_cast<std::int64_t>(x) * spp];
    fDeepRow[2 * (x0 + x)] = static_cast<std::uint8_t>(w & 0xFF);
    fDeepRow[2 * (x0 + x) + 1] = static_cast<std::uint8_t>(w >> 8);
  }
}

// Each 5-bit field is multiplied by 8, so 31 becomes 248. The field in bits 0..4 goes to the TRGB
// member filled first, and bit 15 is ignored.
void TTIFFRowConverter::PutRGB555(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  std::uint8_t* out = RGBOut(d, x0);
  for (int x = 0; x < n; ++x) {
    const unsigned v = Word(s + 2 * x);
    PutRGB(out + 3 * x, TRGB{static_cast<std::uint8_t>((v & 31) * 8), static_cast<std::uint8_t>(((v >> 5) & 31) * 8),
                             static_cast<std::uint8_t>(((v >> 10) & 31) * 8)});
  }
}

// Inks go straight into a CMYK bitmap, or into scratch and then through ConvertColorRow to B, G,
// R.
void TTIFFRowConverter::PutCMYK8(const void* sv, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  const int spp = fV.SamplesPerPixel;
  // A CMYK bitmap receives the inks in place, at four bytes per pixel from x0.
  std::uint8_t* cmyk = fFormat == ieCMYK ? d + 4 * static_cast<std::int64_t>(x0) : nullptr;
  if (cmyk == nullptr) {
    fScratch.resize(4 * static_cast<std::size_t>(n));
    cmyk = fScratch.data();
  }
  // Each ink is stored complemented, so ink 0 becomes 255. Sample 4, when present, is the alpha.
  for (int x = 0; x < n; ++x) {
    const std::uint8_t* p = s + static_cast<std::int64_t>(x) * spp;
    // Associated alpha scales the inks; they are divided back before the complement.
    for (int k = 0; k < 4; ++k)
      cmyk[4 * x + k] = static_cast<std::uint8_t>(255 - (fAssociated ? Unpremultiply8(p[k], p[4]) : p[k]));
    if (a != nullptr && spp > 4) a[x0 + x] = p[4];
  }
  if (fFormat != ieCMYK) ConvertColorRow(cmyk, cfCMYK, RGBOut(d, x0), fParams, n, cfBGR);
}

// The wide form keeps the high byte of each ink word. Associated alpha was already divided out in
// Words.
void TTIFFRowConverter::PutCMYKWide(const void* sv, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const auto* s = static_cast<const std::uint16_t*>(sv);
  const int spp = fV.SamplesPerPixel;
  std::uint8_t* cmyk = fFormat == ieCMYK ? d + 4 * static_cast<std::int64_t>(x0) : nullptr;
  if (cmyk == nullptr) {
    fScratch.resize(4 * static_cast<std::size_t>(n));
    cmyk = fScratch.data();
  }
  for (int x = 0; x < n; ++x) {
    const std::uint16_t* p = s + static_cast<std::int64_t>(x) * spp;
    for (int k = 0; k < 4; ++k) cmyk[4 * x + k] = static_cast<std::uint8_t>(255 - High(p[k]));
    if (a != nullptr && spp > 4) a[x0 + x] = High(p[4]);
  }
  if (fFormat != ieCMYK) ConvertColorRow(cmyk, cfCMYK, RGBOut(d, x0), fParams, n, cfBGR);
}

// CIELab (8: a and b signed), ICCLab (9: a and b offset by half the range) and
// ITULab (10: L 0..100, a -85..85, b -75..125 spread over the full range), 8 or
// 16 bits or float CIELab, to the bitmap's 8-bit Lab form (and on to RGB unless
// the bitmap keeps Lab).
void TTIFFRowConverter::PutLab(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  // Reads Lab words, raw for integer data or scaled over −128..128 for float, and builds 8-bit L,
  // signed a and signed b per pixel.
  const auto* s = static_cast<const std::uint16_t*>(sv);
  const int spp = fV.SamplesPerPixel, ph = fV.PhotometricInterpretation;
  // Sixteen-bit integer samples take the high byte or a division by 256. Eight-bit samples arrive
  // as their plain values.
  const bool isFloat = fV.SampleFormat == 3, wide = fBits == 16 && !isFloat;
  const double max = wide ? 65535.0 : 255.0;
  const bool keep = fFormat == ieCIELab;
  if (!keep) fScratch.resize(3 * static_cast<std::size_t>(n));
  std::uint8_t* px = keep ? d + 3 * static_cast<std::int64_t>(x0) : fScratch.data();
  // Rounds, clamps to −128..127 and stores the value as its two's-complement byte.
  auto signedByte = [](double v) { return static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(std::nearbyint(v), -128.0, 127.0))); };
  // Undoes the float range from BuildScale: word 0 is −128 and 65535 is 128.
  auto floatOf = [](std::uint16_t w) { return w / 65535.0 * 256 - 128; };
  for (int x = 0; x < n; ++x) {
    const std::uint16_t* p = s + static_cast<std::int64_t>(x) * spp;
    std::uint8_t* o = px + 3 * x;
    if (isFloat) {
      // Float L* runs from 0 to 100 and is multiplied by 2.55 to reach 0..255.
      o[0] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(floatOf(p[0]) * 2.55), 0.0, 255.0));
      o[1] = signedByte(floatOf(p[1]));
      o[2] = signedByte(floatOf(p[2]));
      continue;
    }
    o[0] = wide ? High(p[0]) : static_cast<std::uint8_t>(p[0]);
    if (ph == tpCIELab) {
      // Sixteen-bit CIELab a and b are signed words, so −256 becomes −1.
      o[1] = wide ? signedByte(static_cast<std::int16_t>(p[1]) / 256.0) : static_cast<std::uint8_t>(p[1]);
      o[2] = wide ? signedByte(static_cast<std::int16_t>(p[2]) / 256.0) : static_cast<std::uint8_t>(p[2]);
    } else if (ph == tpICCLab) {
      // ICCLab stores a and b offset by 128, for example 8-bit 128 is 0.
      o[1] = signedByte((wide ? p[1] / 256.0 : p[1]) - 128);
      o[2] = signedByte((wide ? p[2] / 256.0 : p[2]) - 128);
    } else {
      // ITULab spreads −85..85 and −75..125 over the sample range, so at 8 bits code 255 of a
      // gives 85.
      o[1] = signedByte(-85 + p[1] * 170 / max);
      o[2] = signedByte(-75 + p[2] * 200 / max);
    }
  }
  // Without a Lab bitmap, the scratch Lab row is converted to B, G, R in the output row.
  if (!keep) ConvertColorRow(px, cfCIELab, RGBOut(d, x0), fParams, n, cfBGR);
}

namespace {

// SGILog luminance: a 15-bit log of Y (1/256 stops from 2^-64), sign on top.
double LogL16ToY(int p16) {
  // Zero log luminance is black. Otherwise the value is 2^((le + 0.5) / 256 − 64), so le = 16384
  // gives about 1.0014.
  const int le = p16 & 0x7FFF;
  if (le == 0) return 0;
  // The half-step offset of 0.5 places each code at the centre of its interval.
  const double y = std::exp(M_LN2 / 256. * (le + .5) - M_LN2 * 64.);
  return (p16 & 0x8000) != 0 ? -y : y;
}

// Linear light to 8 bits with the gamma of 2 that the format's readers apply.
std::uint8_t Gamma2(double v) { return static_cast<std::uint8_t>(v <= 0 ? 0 : v >= 1 ? 255 : static_cast<int>(256. * std::sqrt(v))); }

}  // namespace

// Each decoded pixel is a 16-bit log word, read low byte first, shown as gray.
void TTIFFRowConverter::PutLogL(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  const auto* s = static_cast<const std::uint8_t*>(sv);
  std::uint8_t* out = RGBOut(d, x0);
  for (int x = 0; x < n; ++x) {
    // The cast to a signed word keeps the sign bit in bit 15, where LogL16ToY tests it.
    const auto p16 = static_cast<std::int16_t>(s[2 * x] | (s[2 * x + 1] << 8));
    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = Gamma2(LogL16ToY(p16));
  }
}

namespace {

// CIE XYZ to 8-bit B, G, R with CCIR-709 primaries and the format's gamma of 2.
TRGB XYZToBGR(double lum, double u, double v) {
  // Non-positive luminance leaves X, Y and Z at zero, which gives black.
  double xyz[3] = {0, 0, 0};
  if (lum > 0) {
    // Converts u', v' to the chromaticity coordinates x and y. At the neutral point 4/19, 9/19
    // both come out as 1/3.
    const double t = 1. / (6. * u - 16. * v + 12.);
    const double cx = 9. * u * t, cy = 4. * v * t;
    // X and Z follow from x, y and the luminance Y. The values are rounded to float precision.
    xyz[0] = static_cast<float>(cx / cy * lum);
    xyz[1] = static_cast<float>(lum);
    xyz[2] = static_cast<float>((1. - cx - cy) / cy * lum);
  }
  // The linear XYZ to RGB matrix. Its results are clamped to 0..1 by Gamma2.
  const double r = 2.690 * xyz[0] - 1.276 * xyz[1] - 0.414 * xyz[2];
  const double g = -1.022 * xyz[0] + 1.978 * xyz[1] + 0.044 * xyz[2];
  const double b = 0.061 * xyz[0] - 0.224 * xyz[1] + 1.163 * xyz[2];
  return TRGB{Gamma2(b), Gamma2(g), Gamma2(r)};
}

// The 14-bit (u', v') code of 24-bit LogLuv: cells of kUVCell square in rows of v'
// from kUVStart; each row starts at its own u' and holds its own number of cells,
// numbered on from the rows before.
struct TUVRow {
  float UStart;
  short Cells;
  short First;
};
// Cell width and first-row offset of the u', v' grid.
constexpr float kUVCell = 0.0035f;
constexpr float kUVStart = 0.01694f;
// The code count equals the last row's First plus its Cells, 16268 + 21.
constexpr int kUVCodes = 16289;
constexpr TUVRow kUVRows[] = {
    {0.247663, 4, 0}, {0.243779, 6, 4}, {0.241684, 7, 10}, {0.237874, 9, 17},
    {0.235906, 10, 26}, {0.232153, 12, 36}, {0.228352, 14, 48}, {0.226259, 15, 62},
    {0.222371, 17, 77}, {0.220410, 18, 94}, {0.214710, 21, 112}, {0.212714, 22, 133},
    {0.210721, 23, 155}, {0.204976, 26, 178}, {0.202986, 27, 204}, {0.199245, 29, 231},
    {0.195525, 31, 260}, {0.193560, 32, 291}, {0.189878, 34, 323}, {0.186216, 36, 357},
    {0.186216, 36, 393}, {0.182592, 38, 429}, {0.179003, 40, 467}, {0.175466, 42, 507},
    {0.172001, 44, 549}, {0.172001, 44, 593}, {0.168612, 46, 637}, {0.168612, 46, 683},
    {0.163575, 49, 729}, {0.158642, 52, 778}, {0.158642, 52, 830}, {0.158642, 52, 882},
    {0.153815, 55, 934}, {0.153815, 55, 989}, {0.149097, 58, 1044}, {0.149097, 58, 1102},
    {0.142746, 62, 1160}, {0.142746, 62, 1222}, {0.142746, 62, 1284}, {0.138270, 65, 1346},
    {0.138270, 65, 1411}, {0.138270, 65, 1476}, {0.132166, 69, 1541}, {0.132166, 69, 1610},
    {0.126204, 73, 1679}, {0.126204, 73, 1752}, {0.126204, 73, 1825}, {0.120381, 77, 1898},
    {0.120381, 77, 1975}, {0.120381, 77, 2052}, {0.120381, 77, 2129}, {0.112962, 82, 2206},
    {0.112962, 82, 2288}, {0.112962, 82, 2370}, {0.107450, 86, 2452}, {0.107450, 86, 2538},
    {0.107450, 86, 2624}, {0.107450, 86, 2710}, {0.100343, 91, 2796}, {0.100343, 91, 2887},
    {0.100343, 91, 2978}, {0.095126, 95, 3069}, {0.095126, 95, 3164}, {0.095126, 95, 3259},
    {0.095126, 95, 3354}, {0.088276, 100, 3449}, {0.088276, 100, 3549}, {0.088276, 100, 3649},
    {0.088276, 100, 3749}, {0.081523, 105, 3849}, {0.081523, 105, 3954}, {0.081523, 105, 4059},
    {0.081523, 105, 4164}, {0.074861, 110, 4269}, {0.074861, 110, 4379}, {0.074861, 110, 4489},
    {0.074861, 110, 4599}, {0.068290, 115, 4709}, {0.068290, 115, 4824}, {0.068290, 115, 4939},
    {0.068290, 115, 5054}, {0.063573, 119, 5169}, {0.063573, 119, 5288}, {0.063573, 119, 5407},
    {0.063573, 119, 5526}, {0.057219, 124, 5645}, {0.057219, 124, 5769}, {0.057219, 124, 5893},
    {0.057219, 124, 6017}, {0.050985, 129, 6141}, {0.050985, 129, 6270}, {0.050985, 129, 6399},
    {0.050985, 129, 6528}, {0.050985, 129, 6657}, {0.044859, 134, 6786}, {0.044859, 134, 6920},
    {0.044859, 134, 7054}, {0.044859, 134, 7188}, {0.040571, 138, 7322}, {0.040571, 138, 7460},
    {0.040571, 138, 7598}, {0.040571, 138, 7736}, {0.036339, 142, 7874}, {0.036339, 142, 8016},
    {0.036339, 142, 8158}, {0.036339, 142, 8300}, {0.032139, 146, 8442}, {0.032139, 146, 8588},
    {0.032139, 146, 8734}, {0.032139, 146, 8880}, {0.027947, 150, 9026}, {0.027947, 150, 9176},
    {0.027947, 150, 9326}, {0.023739, 154, 9476}, {0.023739, 154, 9630}, {0.023739, 154, 9784},
    {0.023739, 154, 9938}, {0.019504, 158, 10092}, {0.019504, 158, 10250}, {0.019504, 158, 10408},
    {0.016976, 161, 10566}, {0.016976, 161, 10727}, {0.016976, 161, 10888}, {0.016976, 161, 11049},
    {0.012639, 165, 11210}, {0.012639, 165, 11375}, {0.012639, 165, 11540}, {0.009991, 168, 11705},
    {0.009991, 168, 11873}, {0.009991, 168, 12041}, {0.009016, 170, 12209}, {0.009016, 170, 12379},
    {0.009016, 170, 12549}, {0.006217, 173, 12719}, {0.006217, 173, 12892}, {0.005097, 175, 13065},
    {0.005097, 175, 13240}, {0.005097, 175, 13415}, {0.003909, 177, 13590}, {0.003909, 177, 13767},
    {0.002340, 177, 13944}, {0.002389, 170, 14121}, {0.001068, 164, 14291}, {0.001653, 157, 14455},
    {0.000717, 150, 14612}, {0.001614, 143, 14762}, {0.000270, 136, 14905}, {0.000484, 129, 15041},
    {0.001103, 123, 15170}, {0.001242, 115, 15293}, {0.001188, 109, 15408}, {0.001011, 103, 15517},
    {0.000709, 97, 15620}, {0.000301, 89, 15717}, {0.002416, 82, 15806}, {0.003251, 76, 15888},
    {0.003246, 69, 15964}, {0.004141, 62, 16033}, {0.005963, 55, 16095}, {0.008839, 47, 16150},
    {0.010490, 40, 16197}, {0.016994, 31, 16237}, {0.023659, 21, 16268},
};

// u' and v' of a code; codes past the grid are the neutral point.
void DecodeUV(int code, double& u, double& v) {
  // Codes outside 0..kUVCodes−1 decode to the neutral point u' = 4/19 and v' = 9/19.
  if (code < 0 || code >= kUVCodes) {
    u = 4. / 19;
    v = 9. / 19;
    return;
  }
  // upper_bound finds the first row that starts after the code, and the row before it holds the
  // code. A code of 5 in a row whose First is 4 is that row's cell 1.
  const auto* row = std::upper_bound(std::begin(kUVRows), std::end(kUVRows), code,
                                     [](int c, const TUVRow& r) { return c < r.First; }) - 1;
  // u' is the row's start plus the centre of the cell, and v' is the centre of the row's band.
  u = row->UStart + (code - row->First + .5) * kUVCell;
  v = kUVStart + (row - std::begin(kUVRows) + .5) * kUVCell;
}

}  // namespace

// 32-bit LogLuv: 16-bit log luminance, 8-bit u' and v' (scaled by 410).
void TTIFFRowConverter::PutLogLuv(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  // Each 32-bit pixel is read in host order: log luminance in bits 16..31, u' in bits 8..15 and v'
  // in bits 0..7.
  const auto* s = static_cast<const std::uint8_t*>(sv);
  std::uint8_t* out = RGBOut(d, x0);
  for (int x = 0; x < n; ++x) {
    std::uint32_t p;
    std::memcpy(&p, s + 4 * x, 4);
    const double lum = LogL16ToY(static_cast<std::int16_t>(p >> 16));
    // u' and v' are taken at the centre of their code, so code 100 gives 100.5 / 410, about 0.245.
    const double u = 1. / 410 * (((p >> 8) & 0xFF) + .5), v = 1. / 410 * ((p & 0xFF) + .5);
    PutRGB(out + 3 * x, XYZToBGR(lum, u, v));
  }
}

// 24-bit LogLuv: 10-bit log luminance (1/64 stops from 2^-12) and the 14-bit (u', v') code.
void TTIFFRowConverter::PutLogLuv24(const void* sv, std::uint8_t* d, std::uint8_t*, int x0, int n) {
  // Each 4-byte word, read in host order, holds luminance in bits 14..23 and the (u', v') code in
  // bits 0..13.
  const auto* s = static_cast<const std::uint8_t*>(sv);
  std::uint8_t* out = RGBOut(d, x0);
  for (int x = 0; x < n; ++x) {
    std::uint32_t p;
    std::memcpy(&p, s + 4 * x, 4);
    const int le = static_cast<int>((p >> 14) & 0x3FF);
    // Zero is black. Otherwise the value is 2^((le + 0.5) / 64 − 12), so le = 768 gives about
    // 1.005.
    const double lum = le == 0 ? 0 : std::exp(M_LN2 / 64. * (le + .5) - M_LN2 * 12.);
    double u = 0, v = 0;
    DecodeUV(static_cast<int>(p & 0x3FFF), u, v);
    PutRGB(out + 3 * x, XYZToBGR(lum, u, v));
  }
}

}  // namespace quire
