// PNG writer over libpng: chooses colour type and depth from the record, builds
// the palette with the quantizer where one is asked for, then feeds rows.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "codecs/png/png_internal.h"
#include "codecs/png/pngcodec.h"
#include "io/codepage.h"
#include "io/photoshop.h"
#include "io/xmpext.h"
#include "raster/convert.h"
#include "raster/quantizer.h"

namespace quire {

namespace {

using pngcodec::RoundEven;

constexpr const char* kCreateError = "Error on creating PNG";

struct WriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  TStream* stream = nullptr;
  const TProgressRec* progress = nullptr;
  int passes = 1;
};

// libpng's text becomes the reason; the caller still raises its own error.
[[noreturn]] void WriteErrorFn(png_structp png, png_const_charp message) {
  static_cast<WriteState*>(png_get_error_ptr(png))->progress->Fail(ieeCodec, message);
  png_longjmp(png, 1);
}
void WriteWarningFn(png_structp, png_const_charp) {}

// A short write only sets the flag; libpng goes on and the row loop stops.
void WriteFn(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    ok = s->stream->Write(data, static_cast<std::int64_t>(length)) == static_cast<std::int64_t>(length);
  } catch (...) {
    ok = false;
  }
  if (!ok) s->progress->Fail(ieeIO, StreamErrorText(*s->stream));
}
void FlushFn(png_structp) {}

enum TRowKind : std::uint8_t {
  rkGray1, rkGray8, rkGray16, rkPalette, rkPaletteAlpha, rkRGB, rkRGBA, rkRGB48,
  rkGrayAlpha16, rkRGBA64  // 16-bit gray or colour words and a 16-bit alpha word
};

// What goes into the file and how each row is made.
struct WritePlan {
  TIEBitmap* W = nullptr;  // the working bitmap (the caller's or copy)
  std::unique_ptr<TIEBitmap> copy;
  const TIEBitmap* mask = nullptr;  // null: no alpha
  const TIEBitmap* deep = nullptr;  // the mask at 16 bits as read, for 16-bit rows; null: widened
  TRowKind kind = rkRGB;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  std::unique_ptr<TIEQuantizer> quant;
  std::vector<png_color> plte;
  bool trns0 = false;  // index 0 fully transparent
  png_color_16 bkgd{};
  bool writeBkgd = true;
  std::vector<png_text> texts;
  std::vector<std::string> textStore;  // keeps the texts' bytes alive
  const std::vector<std::uint8_t>* exif = nullptr;
  const std::vector<std::uint8_t>* icc = nullptr;
};

// Header chunks, then the interlace passes.
bool ProtectedWriteHeader(WriteState& s, WritePlan& p, TIOParamsVals& params) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(p.W->Width()), static_cast<png_uint_32>(p.W->Height()),
               p.bitDepth, p.colorType, params.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!p.plte.empty()) png_set_PLTE(s.png, s.info, p.plte.data(), static_cast<int>(p.plte.size()));
  png_byte zero = 0;
  if (p.trns0) png_set_tRNS(s.png, s.info, &zero, 1, nullptr);
  if (p.writeBkgd) png_set_bKGD(s.png, s.info, &p.bkgd);
  png_set_pHYs(s.png, s.info, static_cast<png_uint_32>(std::max<std::int64_t>(0, RoundEven(params.DpiX() * 100 / 2.54))),
               static_cast<png_uint_32>(std::max<std::int64_t>(0, RoundEven(params.DpiY() * 100 / 2.54))),
               PNG_RESOLUTION_METER);
  int filters = PNG_ALL_FILTERS;
  switch (params.PNG_Filter) {
    case ioPNG_FILTER_NONE: filters = PNG_FILTER_NONE; break;
    case ioPNG_FILTER_SUB: filters = PNG_FILTER_SUB; break;
    case ioPNG_FILTER_PAETH: filters = PNG_FILTER_PAETH; break;
    case ioPNG_FILTER_UP: filters = PNG_FILTER_UP; break;
    case ioPNG_FILTER_AVG: filters = PNG_FILTER_AVG; break;
    default: break;
  }
  png_set_filter(s.png, PNG_FILTER_TYPE_BASE, filters);
  png_set_compression_level(s.png, params.PNG_Compression);
  if (!p.texts.empty()) png_set_text(s.png, s.info, p.texts.data(), static_cast<int>(p.texts.size()));
  // libpng checks a profile against the picture; a profile it finds fault with is
  // left out with a warning rather than failing the page.
  png_set_benign_errors(s.png, 1);
#ifdef PNG_SKIP_sRGB_CHECK_PROFILE
  png_set_option(s.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
#endif
  if (p.icc != nullptr)
    png_set_iCCP(s.png, s.info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, p.icc->data(),
                 static_cast<png_uint_32>(p.icc->size()));
  if (p.exif != nullptr && !p.exif->empty())
    png_set_eXIf_1(s.png, s.info, static_cast<png_uint_32>(p.exif->size()), const_cast<png_bytep>(p.exif->data()));
  png_write_info(s.png, s.info);
  // 24-bit rows are B, G, R; 48-bit rows are R, G, B already.
  if ((p.colorType == PNG_COLOR_TYPE_RGB || p.colorType == PNG_COLOR_TYPE_RGB_ALPHA) && p.kind != rkRGB48 &&
      p.kind != rkRGBA64)
    png_set_bgr(s.png);
  if (p.bitDepth == 16) png_set_swap(s.png);  // rows hold host (little-endian) words
  s.passes = png_set_interlace_handling(s.png);
  return true;
}

bool ProtectedWriteRow(WriteState& s, png_bytep row) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_write_row(s.png, row);
  return true;
}

bool ProtectedWriteEnd(WriteState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_write_end(s.png, nullptr);
  return true;
}

bool NeedsRGBCopy(const TIEBitmap& b, const TIOParamsVals& params) {
  if (b.PixelFormat() == ie1g) return true;
  if (params.SamplesPerPixel != 1) return false;  // RGB rows are read in any format
  const TIEPixelFormat f = b.PixelFormat();
  if (f == ie16g && params.BitsPerSample == 16) return false;
  return f != ie24RGB && f != ie8p && f != ie8g;
}

// Working bitmap: one bit, or a format the palette and row code understand.
void ChooseWorkingBitmap(TIEBitmap& bitmap, const TIOParamsVals& params, WritePlan& p) {
  p.W = &bitmap;
  if (params.BitsPerSample == 1) {
    if (bitmap.PixelFormat() == ie1g) return;
    TRGB darker{}, lighter{};
    p.copy = TwoColorTo1Bit(bitmap, darker, lighter);
    if (!p.copy) {
      p.copy = std::make_unique<TIEBitmap>(bitmap);
      p.copy->RemoveAlphaChannel();
      p.copy->SetPixelFormat(ie1g);
    }
  } else if (NeedsRGBCopy(bitmap, params)) {
    p.copy = std::make_unique<TIEBitmap>(bitmap);
    p.copy->RemoveAlphaChannel();
    p.copy->SetPixelFormat(ie24RGB);
  }
  if (p.copy) p.W = p.copy.get();
}

png_color ToPng(const TRGB& c) { return png_color{c.r, c.g, c.b}; }

void PreparePalette(const TIOParamsVals& params, WritePlan& p) {
  std::vector<TRGB> pal(256, TRGB{0, 0, 0});
  const TRGB bg = params.PNG_Background();
  if (p.mask != nullptr) {
    const int n = 1 << std::min(params.BitsPerSample, 16);
    const int ncol = std::min(n, 255);
    p.quant = std::make_unique<TIEQuantizer>(*p.W, ncol, 0, pal.data());
    p.bitDepth = 8;
    p.colorType = PNG_COLOR_TYPE_PALETTE;
    p.kind = rkPaletteAlpha;
    p.plte.push_back(ToPng(bg));
    for (int i = 0; i < std::min(n + 1, 256) - 1; ++i) p.plte.push_back(ToPng(pal[i]));
    p.trns0 = true;
    p.bkgd.index = 0;  // entry 0 is the background colour itself
    return;
  }
  p.quant = std::make_unique<TIEQuantizer>(*p.W, 256, 0, pal.data());
  const int idx = p.quant->GetRGBIndex(bg);
  if (p.quant->GrayScale()) {
    p.colorType = PNG_COLOR_TYPE_GRAY;
    p.kind = p.bitDepth == 16 ? rkGray16 : rkGray8;
    p.bkgd.gray = static_cast<png_uint_16>(std::clamp(idx, 0, 255) << (p.bitDepth == 16 ? 8 : 0));
    return;
  }
  p.kind = rkPalette;
  for (const TRGB& c : pal) p.plte.push_back(ToPng(c));
  p.bkgd.index = static_cast<png_byte>(std::clamp(idx, 0, 255));
}

// A text goes as tEXt when it fits Latin-1, the only encoding tEXt allows, and as
// iTXt (UTF-8) otherwise; keywords are Latin-1 in both.
void AddText(WritePlan& p, std::vector<int>& kinds, const std::string& key, const std::string& utf8) {
  std::string latinKey, latinText;
  if (!WideToLatin1(key, latinKey) || latinKey.empty()) return;
  const bool latin = WideToLatin1(utf8, latinText);
  p.textStore.push_back(latinKey);
  p.textStore.push_back(latin ? latinText : utf8);
  kinds.push_back(latin ? PNG_TEXT_COMPRESSION_NONE : PNG_ITXT_COMPRESSION_NONE);
}

// The record's texts and the XMP packet as the iTXt chunk readers look for.
void PlanTexts(const TIOParamsVals& params, WritePlan& p) {
  const std::size_t n = std::min(params.PNG_TextKeys.size(), params.PNG_TextValues.size());
  std::vector<int> kinds;  // compression of each text
  for (std::size_t i = 0; i < n; ++i) AddText(p, kinds, params.PNG_TextKeys[i], params.PNG_TextValues[i]);
  // Photoshop resources and IPTC in the form exiftool and ImageMagick read.
  const std::vector<std::uint8_t> photoshop = CarriedPhotoshop(params);
  if (!photoshop.empty()) {
    p.textStore.push_back("Raw profile type iptc");
    p.textStore.push_back(RawProfileText("IPTC profile", photoshop));
    kinds.push_back(PNG_TEXT_COMPRESSION_zTXt);
  }
  if (!params.XMP_Info.empty()) {
    p.textStore.push_back("XML:com.adobe.xmp");
    p.textStore.push_back(XMPWithExtension(params.XMP_Info, params.JPEG_MarkerList));
    kinds.push_back(PNG_ITXT_COMPRESSION_NONE);
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    png_text t{};
    t.compression = kinds[i];
    t.key = p.textStore[2 * i].data();
    t.text = p.textStore[2 * i + 1].data();
    if (kinds[i] == PNG_ITXT_COMPRESSION_NONE) t.itxt_length = p.textStore[2 * i + 1].size();
    else t.text_length = p.textStore[2 * i + 1].size();
    p.texts.push_back(t);
  }
}

// A one-bit palette page whose two colours are not black and white (yellow and blue)
// keeps them: one-bit palette rows from the two-colour reduction.
bool PlanTwoColourPalette(TIEBitmap& bitmap, const TIOParamsVals& params, WritePlan& p) {
  TRGB darker{}, lighter{};
  p.copy = TwoColorTo1Bit(bitmap, darker, lighter);
  if (!p.copy) return false;
  p.W = p.copy.get();
  p.colorType = PNG_COLOR_TYPE_PALETTE;
  p.bitDepth = 1;
  p.kind = rkGray1;
  p.plte = {ToPng(darker), ToPng(lighter)};
  const int bg = IEGray(params.PNG_Background());
  p.bkgd.index = std::abs(bg - IEGray(lighter)) < std::abs(bg - IEGray(darker)) ? 1 : 0;
  return true;
}

bool IsColouredTwoTone(const TIEBitmap& bitmap, const TIOParamsVals& params) {
  if (params.SamplesPerPixel != 1 || params.BitsPerSample != 1 || bitmap.PixelFormat() == ie1g) return false;
  const bool palette = bitmap.PixelFormat() == ie8p || params.ColorMapCount() > 0;
  return palette && !IsBlackAndWhite(bitmap);
}

bool IsGrayPicture(const TIEBitmap& bitmap) {
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) {
      const TRGB c = bitmap.Pixels(x, y);
      if (c.r != c.g || c.g != c.b) return false;
    }
  return true;
}

// True when the picture has at most 256 colours, each exact in 8 bits.
bool FitsEightBitPalette(const TIEBitmap& bitmap) {
  std::unordered_set<std::uint64_t> seen;
  const bool wide = bitmap.PixelFormat() == ie48RGB;
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) {
      std::uint64_t key = 0;
      if (wide) {
        const TRGB48 c = bitmap.Pixels_ie48RGB(x, y);
        if (c.r % 257 != 0 || c.g % 257 != 0 || c.b % 257 != 0) return false;
        key = (std::uint64_t{c.r} << 32) | (std::uint64_t{c.g} << 16) | c.b;
      } else {
        const TRGB c = bitmap.Pixels(x, y);
        key = (std::uint64_t{c.r} << 16) | (std::uint64_t{c.g} << 8) | c.b;
      }
      if (seen.insert(key).second && seen.size() > 256) return false;
    }
  return true;
}

// One sample of a depth PNG has no form for. Gray deeper than 8 bits stays 16-bit;
// a colour page of deep indices (a 16-bit palette) becomes an 8-bit palette when
// its colours fit one, else RGB, so that its colours are kept.
void NormaliseDepth(const TIEBitmap& bitmap, TIOParamsVals& params) {
  if (params.SamplesPerPixel != 1) return;
  const TIEPixelFormat f = bitmap.PixelFormat();
  const int bps = params.BitsPerSample;
  if (bps <= 8 || f == ie1g || f == ie8g || f == ie16g || (f != ie48RGB && IsGrayPicture(bitmap))) {
    if (bps != 1 && bps != 8 && bps != 16) params.BitsPerSample = f == ie16g && bps > 8 ? 16 : 8;
    return;
  }
  if (FitsEightBitPalette(bitmap)) params.BitsPerSample = 8;
  else params.SamplesPerPixel = 3;
}

// A 16-bit gray or colour page with transparency keeps its depth: gray + alpha or
// RGBA at 16 bits, the alpha as it was read when the page still holds it.
void PlanDeepAlpha(const TIEBitmap& bitmap, const TRGB& bg, WritePlan& p) {
  const bool gray = p.W->PixelFormat() == ie16g;
  p.colorType = gray ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
  p.bitDepth = 16;
  p.kind = gray ? rkGrayAlpha16 : rkRGBA64;
  p.bkgd.gray = static_cast<png_uint_16>(IEGray(bg) * 257);
  p.bkgd.red = static_cast<png_uint_16>(bg.r * 257);
  p.bkgd.green = static_cast<png_uint_16>(bg.g * 257);
  p.bkgd.blue = static_cast<png_uint_16>(bg.b * 257);
  if (p.mask == bitmap.AlphaChannelOpt()) p.deep = bitmap.DeepAlpha();
}

void MakePlan(TIEBitmap& bitmap, TIOParamsVals& params, const TIEBitmap* alphaMask, WritePlan& p) {
  // A gray TIFF page whose extra samples were no alpha was read into one sample a pixel.
  const TIEPixelFormat f = bitmap.PixelFormat();
  const bool grayPage = params.TIFF_PhotometInterpret == ioTIFF_BLACKISZERO ||
                        params.TIFF_PhotometInterpret == ioTIFF_WHITEISZERO;
  if ((f == ie8g || f == ie16g) && grayPage && params.SamplesPerPixel > 1 && (alphaMask == nullptr || alphaMask->Full()))
    params.SamplesPerPixel = 1;
  NormaliseDepth(bitmap, params);
  if (IsColouredTwoTone(bitmap, params)) {
    if (PlanTwoColourPalette(bitmap, params, p)) {
      PlanTexts(params, p);
      return;
    }
    params.BitsPerSample = 8;  // more than two colours now (a resized page): an 8-bit palette
  }
  ChooseWorkingBitmap(bitmap, params, p);
  if (alphaMask != nullptr && !alphaMask->Full() && alphaMask->Width() == bitmap.Width() &&
      alphaMask->Height() == bitmap.Height() && alphaMask->PixelFormat() == ie8g)
    p.mask = alphaMask;
  const TRGB bg = params.PNG_Background();
  if (p.mask != nullptr && (p.W->PixelFormat() == ie16g || p.W->PixelFormat() == ie48RGB)) {
    PlanDeepAlpha(bitmap, bg, p);
  } else if (params.SamplesPerPixel == 1 && p.W->PixelFormat() == ie1g) {
    p.colorType = PNG_COLOR_TYPE_GRAY;
    p.bitDepth = 1;
    p.kind = rkGray1;
    p.mask = nullptr;
    p.bkgd.gray = IEGray(bg) >= 128 ? 1 : 0;
  } else if (params.SamplesPerPixel == 1) {
    p.colorType = PNG_COLOR_TYPE_PALETTE;
    p.bitDepth = params.BitsPerSample;
    if (p.W->PixelFormat() == ie16g) {
      p.colorType = PNG_COLOR_TYPE_GRAY;
      p.kind = rkGray16;
      p.mask = nullptr;
      p.bkgd.gray = static_cast<png_uint_16>(IEGray(bg) * 257);
    } else {
      PreparePalette(params, p);
    }
  } else if (p.W->PixelFormat() == ie48RGB && p.mask == nullptr) {
    p.colorType = PNG_COLOR_TYPE_RGB;
    p.bitDepth = 16;
    p.kind = rkRGB48;
    p.bkgd.red = static_cast<png_uint_16>(bg.r * 257);
    p.bkgd.green = static_cast<png_uint_16>(bg.g * 257);
    p.bkgd.blue = static_cast<png_uint_16>(bg.b * 257);
  } else {
    p.colorType = p.mask != nullptr ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    p.bitDepth = 8;
    p.kind = p.mask != nullptr ? rkRGBA : rkRGB;
    // 8-bit samples: a 16-bit bKGD would not fit the depth and libpng would drop it.
    p.bkgd.red = bg.r;
    p.bkgd.green = bg.g;
    p.bkgd.blue = bg.b;
  }
  PlanTexts(params, p);
}

std::uint8_t PaletteIndex(const WritePlan& p, const TRGB* bgr, const std::uint8_t* own, int x) {
  if (own != nullptr) return own[x];
  return static_cast<std::uint8_t>(std::clamp(p.quant->GetRGBIndex(bgr[x]), 0, 255));
}

// Builds row y of the file into out; false when the bitmap row could not be read.
bool BuildRow(const WritePlan& p, int y, std::vector<std::uint8_t>& out, std::vector<TRGB>& bgr) {
  const TIEBitmap& W = *p.W;
  const int w = W.Width();
  const std::uint8_t* src = W.GetScanLine(y);
  if (src == nullptr) return false;
  // ie8g gray and ie8p palette rows carry the file's values already.
  const bool useOwn = (W.PixelFormat() == ie8g && (p.kind == rkGray8 || p.kind == rkGray16)) ||
                      (W.PixelFormat() == ie8p && p.kind == rkPalette);
  const std::uint8_t* own = useOwn ? src : nullptr;
  const TRGB* pix = reinterpret_cast<const TRGB*>(src);
  const bool direct16 = (p.kind == rkGray16 && W.PixelFormat() == ie16g) || p.kind == rkRGB48 ||
                        p.kind == rkGrayAlpha16 || p.kind == rkRGBA64;
  if (!useOwn && !direct16 && p.kind != rkGray1 && W.PixelFormat() != ie24RGB) {
    if (!IEReadRowAsBGR(W, y, bgr.data())) return false;
    pix = bgr.data();
  }
  const std::uint8_t* m = p.mask != nullptr ? p.mask->GetScanLine(y) : nullptr;
  switch (p.kind) {
    case rkGray1: std::memcpy(out.data(), src, static_cast<std::size_t>((w + 7) / 8)); break;
    case rkRGB: std::memcpy(out.data(), pix, static_cast<std::size_t>(w) * 3); break;
    case rkRGB48: std::memcpy(out.data(), src, static_cast<std::size_t>(w) * 6); break;
    case rkRGBA:
      for (int x = 0; x < w; ++x) {
        std::memcpy(&out[4 * std::size_t(x)], &pix[x], 3);
        out[4 * std::size_t(x) + 3] = m[x];
      }
      break;
    case rkGray8:
    case rkPalette:
      for (int x = 0; x < w; ++x) out[x] = PaletteIndex(p, pix, own, x);
      break;
    case rkPaletteAlpha:
      for (int x = 0; x < w; ++x)
        out[x] = m[x] < 255 ? 0 : static_cast<std::uint8_t>(std::min(PaletteIndex(p, pix, nullptr, x) + 1, 255));
      break;
    case rkGrayAlpha16:
    case rkRGBA64: {
      // Host words, as png_set_swap expects; the alpha as read, or the 8-bit one widened.
      const std::size_t colour = p.kind == rkRGBA64 ? 6 : 2;
      const std::uint8_t* deep = p.deep != nullptr ? p.deep->GetScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        std::uint8_t* o = &out[(colour + 2) * std::size_t(x)];
        std::memcpy(o, src + colour * std::size_t(x), colour);
        std::uint16_t a = static_cast<std::uint16_t>(m[x] * 257);
        if (deep != nullptr) std::memcpy(&a, deep + 2 * std::size_t(x), 2);
        std::memcpy(o + colour, &a, 2);
      }
      break;
    }
    case rkGray16:
      for (int x = 0; x < w; ++x) {
        std::uint16_t v = direct16 ? reinterpret_cast<const std::uint16_t*>(src)[x]
                                                   : static_cast<std::uint16_t>(PaletteIndex(p, pix, own, x) << 8);
        std::memcpy(&out[2 * std::size_t(x)], &v, 2);
      }
      break;
  }
  return true;
}

// False when libpng failed (the caller raises).
bool EncodePNG(WriteState& s, TIEBitmap& bitmap, TIOParamsVals& params, const TIEBitmap* alphaMask,
               TProgressRec& progress, const std::vector<std::uint8_t>* exif) {
  if (bitmap.IsEmpty()) {
    progress.Fail(ieeUnsupported, "an empty page cannot be written");
    return true;
  }
  WritePlan p;
  // A page read from a file gets a background only when its file had one.
  p.writeBkgd = !params.EXIF_Carried.Known || params.PNG_HasBackground;
  MakePlan(bitmap, params, alphaMask, p);
  p.exif = exif;
  if (params.HasInputICCProfile() && params.InputICCProfile().IsValid() && !params.InputICCProfile().IsApplied())
    p.icc = &params.InputICCProfile().Raw();
  if (p.W->IsEmpty()) {
    progress.Fail(ieeOutOfMemory, "not enough memory to prepare the page for PNG");
    return true;
  }
  if (!ProtectedWriteHeader(s, p, params)) return false;
  const int h = p.W->Height();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.W->Width()) * 8 + 8, 0);
  std::vector<TRGB> bgr(static_cast<std::size_t>(p.W->Width()));
  progress.tot = h * s.passes;
  progress.per1 = 100.0 / (double(h) * s.passes);
  int last = -1;
  for (int pass = 0; pass < s.passes && !progress.IsAborting(); ++pass) {
    for (int y = 0; y < h && !progress.IsAborting(); ++y) {
      if (!BuildRow(p, y, out, bgr)) {
        progress.Fail(ieeIO, "row " + std::to_string(y) + " of the page could not be read");
        break;
      }
      if (!ProtectedWriteRow(s, out.data())) return false;
      pngcodec::StepProgress(progress, last, true);
    }
  }
  if (progress.IsAborting()) return true;
  return ProtectedWriteEnd(s);
}

}  // namespace

void WritePNGStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEBitmap* alphaMask,
                    TProgressRec& progress, const std::vector<std::uint8_t>* exif) {
  WriteState s;
  s.stream = &stream;
  s.progress = &progress;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, WriteErrorFn, WriteWarningFn);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.png == nullptr || s.info == nullptr) {
    png_destroy_write_struct(s.png != nullptr ? &s.png : nullptr, nullptr);
    throw EInvalidGraphic(kCreateError);
  }
  png_set_write_fn(s.png, &s, WriteFn, FlushFn);
  bool ok = false;
  try {
    ok = EncodePNG(s, bitmap, params, alphaMask, progress, exif);
  } catch (...) {
    png_destroy_write_struct(&s.png, &s.info);
    throw;
  }
  png_destroy_write_struct(&s.png, &s.info);
  if (!ok) throw EInvalidGraphic(kCreateError);
}

}  // namespace quire
