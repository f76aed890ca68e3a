// Row conversion of the TIFF reader: predictor, sample unpacking and the layout
// table that turns a decoded row into bitmap pixels.
#include <algorithm>
#include <cstring>

#include "raster/convert.h"
#include "tiff/tiffread_internal.h"

namespace quire {

namespace {

bool IsCCITT(int compression) { return compression >= 2 && compression <= 4; }

}  // namespace

TTIFFRowLayout TIFFRowLayoutOf(const TTIFFVars& v) {
  const int p = v.PhotometricInterpretation, s = v.SamplesPerPixel, b = v.BitsPerSample;
  if (s < 1 || s > 32) return rlNone;
  switch (p) {
    case 0:
    case 1:
      if (s == 1) {
        if (b == 1) return rlBilevel;
        if (b >= 2 && b <= 8) return rlGray8;
        if (b == 12) return rlGray12;
        if (b == 16) return rlGray16;
      } else if (b == 8) {
        return rlGrayAlpha;
      }
      break;
    case 2:
      if (s >= 3 && b == 8) return rlRGB8;
      if (s >= 3 && b == 16) return rlRGB16;
      if (s == 1 && b == 16) return rlRGB555;
      break;
    case 3:
      if (s == 1 && b == 1) return rlPalette1;
      if (s == 1 && b >= 2 && b <= 8) return rlPalette;
      if (s == 2 && b == 8) return rlPaletteAlpha;
      break;
    case 5:
      if (s >= 4 && b == 8) return rlCMYK8;
      if (s >= 4 && b == 16) return rlCMYK16;
      break;
    case 6:
      if (s == 3 && b == 8) {
        if (v.YCbCrSubSampling[0] == 1 && v.YCbCrSubSampling[1] == 1) return rlYCbCr11;
        if (v.YCbCrSubSampling[0] == 2 && v.YCbCrSubSampling[1] == 1) return rlYCbCr21;
      }
      break;
    case 8:
      if (s >= 3 && b == 8) return rlCIELab;
      break;
    default:
      break;
  }
  return rlNone;
}

TIEPixelFormat TIFFPagePixelFormat(const TTIFFVars& v, bool native) {
  const int p = v.PhotometricInterpretation, s = v.SamplesPerPixel, b = v.BitsPerSample;
  if (b == 1 && s == 1 && p != 3) return ie1g;
  if (native) {
    if (b == 8 && s == 1 && p == 3) return ie8p;
    if (b == 8 && s == 1 && (p == 0 || p == 1)) return ie8g;
    if ((b == 16 || b == 12) && s == 1 && (p == 0 || p == 1)) return ie16g;
    if (b == 8 && s > 3 && p == 5) return ieCMYK;
    if (b == 16 && s == 4 && p == 5) return ieCMYK;
    if (b == 16 && s == 3 && p == 2) return ie48RGB;
  }
  return ie24RGB;
}

std::int64_t TIFFRowBytes(const TTIFFVars& v, std::int64_t n, int samples) {
  if (TIFFRowLayoutOf(v) == rlYCbCr21 && v.PlanarConfiguration != 2) return (n + 1) / 2 * 4;
  return (n * samples * v.BitsPerSample + 7) / 8;
}

TTIFFRowConverter::TTIFFRowConverter(const TTIFFVars& v, TTIFFRowLayout layout, TIEBitmap& bitmap,
                                     TIEBitmap* alpha, TIOParamsVals* params)
    : fV(v), fLayout(layout), fBitmap(bitmap), fAlpha(alpha), fParams(params),
      fFormat(bitmap.PixelFormat()) {
  const int c = v.Compression;
  fPredictor = v.Predictor == 2 && (c == 5 || c == 8 || c == 32946) &&
               (v.BitsPerSample == 8 || v.BitsPerSample == 16) && layout != rlYCbCr21;
  // CCITT decoders deliver 1 for white; every other source delivers the file's bits.
  fInvertBits = IsCCITT(c) ? v.PhotometricInterpretation == 1 : v.PhotometricInterpretation == 0;
  fWhiteIsZero = v.PhotometricInterpretation == 0;
  fMolli = v.Software.rfind("Look@Molli v1.1", 0) == 0;
  if ((layout == rlGray8 || layout == rlPalette) && v.BitsPerSample < 8) fUnpackBits = v.BitsPerSample;
}

std::uint16_t TTIFFRowConverter::Word(const std::uint8_t* p) const {
  return fV.intel ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                  : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void TTIFFRowConverter::UndoPredictor(std::uint8_t* row, std::int64_t rowPixels) const {
  const std::int64_t spp = fV.SamplesPerPixel;
  const std::int64_t count = rowPixels * spp;
  if (fV.BitsPerSample == 8) {
    for (std::int64_t i = spp; i < count; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - spp]);
    return;
  }
  for (std::int64_t i = spp; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>(Word(row + 2 * i) + Word(row + 2 * (i - spp)));
    if (fV.intel) {
      row[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      row[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    } else {
      row[2 * i] = static_cast<std::uint8_t>(v >> 8);
      row[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
    }
  }
}

const std::uint8_t* TTIFFRowConverter::Unpack(const std::uint8_t* row, int n) {
  if (fUnpackBits == 0) return row;
  const int bits = fUnpackBits;
  const int max = (1 << bits) - 1;
  const bool scale = fLayout == rlGray8;
  fUnpacked.resize(static_cast<std::size_t>(n));
  std::int64_t bit = 0;
  for (int i = 0; i < n; ++i, bit += bits) {
    // A sample may straddle two bytes; read 16 bits around it.
    const std::int64_t byte = bit >> 3;
    const unsigned hi = row[byte];
    const unsigned lo = ((bit & 7) + bits > 8) ? row[byte + 1] : 0;
    const unsigned word = (hi << 8) | lo;
    const int value = static_cast<int>((word >> (16 - (bit & 7) - bits)) & static_cast<unsigned>(max));
    fUnpacked[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(scale ? value * 255 / max : value);
  }
  return fUnpacked.data();
}

void TTIFFRowConverter::Put(std::uint8_t* row, std::int64_t rowPixels, int y, int x0, int n) {
  if (n <= 0) return;
  if (fPredictor) UndoPredictor(row, rowPixels);
  const std::uint8_t* s = Unpack(row, n);
  std::uint8_t* d = fBitmap.GetScanLine(y);
  std::uint8_t* a = fAlpha != nullptr ? fAlpha->GetScanLine(y) : nullptr;
  Convert(s, d, a, x0, n);
}

namespace {

void CopyBits(const std::uint8_t* s, std::uint8_t* d, int x0, int n, bool invert) {
  const std::uint8_t flip = invert ? 0xFF : 0x00;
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
  for (int i = 0; i < n; ++i) {
    const bool bit = (((s[i >> 3] >> (7 - (i & 7))) & 1) != 0) != invert;
    const int x = x0 + i;
    const auto m = static_cast<std::uint8_t>(0x80 >> (x & 7));
    d[x >> 3] = bit ? static_cast<std::uint8_t>(d[x >> 3] | m) : static_cast<std::uint8_t>(d[x >> 3] & ~m);
  }
}

void PutRGB(std::uint8_t* d, TRGB c) {
  d[0] = c.b;
  d[1] = c.g;
  d[2] = c.r;
}

}  // namespace

void TTIFFRowConverter::Convert(const std::uint8_t* s, std::uint8_t* d, std::uint8_t* a, int x0, int n) {
  const int spp = fV.SamplesPerPixel;
  const std::size_t un = static_cast<std::size_t>(n);
  std::uint8_t* out = d + 3 * static_cast<std::int64_t>(x0);
  std::uint8_t* aout = a != nullptr ? a + x0 : nullptr;
  const std::vector<TRGB>& pal = fV.ColorMap;
  switch (fLayout) {
    case rlBilevel:
      CopyBits(s, d, x0, n, fInvertBits);
      break;
    case rlPalette1:
      for (int x = 0; x < n; ++x) PutRGB(out + 3 * x, pal[(s[x >> 3] >> (7 - (x & 7))) & 1]);
      break;
    case rlPalette:
      if (fFormat == ie8p) {
        std::memcpy(d + x0, s, un);
      } else {
        for (int x = 0; x < n; ++x) PutRGB(out + 3 * x, pal[s[x]]);
      }
      break;
    case rlPaletteAlpha:
      for (int x = 0; x < n; ++x) {
        PutRGB(out + 3 * x, pal[s[2 * x]]);
        if (aout != nullptr) aout[x] = static_cast<std::uint8_t>(255 - s[2 * x + 1]);
      }
      break;
    case rlGray8:
      for (int x = 0; x < n; ++x) {
        const auto g = static_cast<std::uint8_t>(fWhiteIsZero ? 255 - s[x] : s[x]);
        if (fFormat == ie8g) {
          d[x0 + x] = g;
        } else {
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
        }
      }
      break;
    case rlGrayAlpha:
      fScratch.resize(un);
      for (int x = 0; x < n; ++x) {
        const std::uint8_t g = s[x * spp];
        fScratch[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(fWhiteIsZero ? 255 - g : g);
        if (aout != nullptr) aout[x] = s[x * spp + 1];
      }
      ConvertColorRow(fScratch.data(), cfGray8, out, fParams, n, cfBGR);
      break;
    case rlGray12:
    case rlGray16:
      for (int x = 0; x < n; ++x) {
        unsigned v;
        unsigned max = 65535;
        if (fLayout == rlGray12) {
          const std::int64_t j = 12LL * x / 8;
          v = (x & 1) == 0 ? (s[j] << 4) | (s[j + 1] >> 4) : ((s[j] & 0x0F) << 8) | s[j + 1];
          max = 4095;
        } else {
          v = Word(s + 2 * x);
        }
        if (fWhiteIsZero) v = max - v;
        if (fFormat == ie16g) {
          const unsigned w = fLayout == rlGray12 ? v << 4 : v;
          d[2 * (x0 + x)] = static_cast<std::uint8_t>(w & 0xFF);
          d[2 * (x0 + x) + 1] = static_cast<std::uint8_t>(w >> 8);
        } else {
          const unsigned g = fLayout == rlGray12 ? v >> 4 : fMolli ? std::min(255u, v >> 4) : v >> 8;
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = static_cast<std::uint8_t>(g);
        }
      }
      break;
    case rlRGB8:
      if (spp == 3) {
        ConvertColorRow(const_cast<std::uint8_t*>(s), cfRGB, out, fParams, n, cfBGR);
      } else {
        for (int x = 0; x < n; ++x) {
          const std::uint8_t* p = s + static_cast<std::int64_t>(x) * spp;
          PutRGB(out + 3 * x, TRGB{p[2], p[1], p[0]});
          if (aout != nullptr) aout[x] = p[3];
        }
      }
      break;
    case rlRGB16:
      if (spp == 3 && fFormat == ie48RGB) {
        for (int x = 0; x < n; ++x) {
          const TRGB48 c{Word(s + 6 * x), Word(s + 6 * x + 2), Word(s + 6 * x + 4)};
          std::memcpy(d + 6 * (static_cast<std::int64_t>(x0) + x), &c, 6);
        }
      } else if (spp == 3) {
        ConvertColorRow(const_cast<std::uint8_t*>(s), fV.intel ? cfRGB48 : cfRGB48BigEndian, out, fParams, n,
                        cfBGR);
      } else {
        for (int x = 0; x < n; ++x) {
          const std::uint8_t* p = s + 2 * static_cast<std::int64_t>(x) * spp;
          PutRGB(out + 3 * x, TRGB{static_cast<std::uint8_t>(Word(p + 4) >> 8),
                                   static_cast<std::uint8_t>(Word(p + 2) >> 8),
                                   static_cast<std::uint8_t>(Word(p) >> 8)});
          if (aout != nullptr) aout[x] = static_cast<std::uint8_t>(Word(p + 6) >> 8);
        }
      }
      break;
    case rlRGB555:
      for (int x = 0; x < n; ++x) {
        const unsigned v = Word(s + 2 * x);
        PutRGB(out + 3 * x, TRGB{static_cast<std::uint8_t>((v & 31) * 8), static_cast<std::uint8_t>(((v >> 5) & 31) * 8),
                                 static_cast<std::uint8_t>(((v >> 10) & 31) * 8)});
      }
      break;
    case rlCMYK8:
    case rlCMYK16: {
      const bool wide = fLayout == rlCMYK16;
      std::uint8_t* cmyk = fFormat == ieCMYK ? d + 4 * static_cast<std::int64_t>(x0) : nullptr;
      if (cmyk == nullptr) {
        fScratch.resize(4 * un);
        cmyk = fScratch.data();
      }
      for (int x = 0; x < n; ++x) {
        const std::int64_t base = static_cast<std::int64_t>(x) * spp;
        for (int k = 0; k < 4; ++k) {
          const std::uint8_t v = wide ? static_cast<std::uint8_t>(Word(s + 2 * (base + k)) >> 8) : s[base + k];
          cmyk[4 * x + k] = static_cast<std::uint8_t>(255 - v);
        }
        if (aout != nullptr && spp > 4)
          aout[x] = wide ? static_cast<std::uint8_t>(Word(s + 2 * (base + 4)) >> 8) : s[base + 4];
      }
      if (fFormat != ieCMYK) ConvertColorRow(cmyk, cfCMYK, out, fParams, n, cfBGR);
      break;
    }
    case rlCIELab:
    case rlYCbCr11:
    case rlYCbCr21: {
      fScratch.resize(3 * un + 6);
      std::uint8_t* px = fScratch.data();
      for (int x = 0; x < n; ++x) {
        if (fLayout == rlYCbCr21) {
          const std::uint8_t* u = s + 4 * (x / 2);
          px[3 * x] = u[x & 1];
          px[3 * x + 1] = u[2];
          px[3 * x + 2] = u[3];
        } else {
          std::memcpy(px + 3 * x, s + static_cast<std::int64_t>(x) * spp, 3);
        }
      }
      ConvertColorRow(px, fLayout == rlCIELab ? cfCIELab : cfYCbCr, out, fParams, n, cfBGR);
      break;
    }
    case rlNone:
      break;
  }
}

}  // namespace quire
