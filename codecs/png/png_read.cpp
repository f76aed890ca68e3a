// PNG reader over libpng: header and record first, then rows straight into the
// bitmap (or through an RGBA scratch when the picture has alpha).
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codecs/png/png_internal.h"
#include "codecs/png/pngcodec.h"
#include "io/codepage.h"
#include "io/photoshop.h"
#include "raster/budget.h"

namespace quire {

namespace {

using pngcodec::RoundEven;

// Deflate expands at most about 1032:1; a header promising more pixel data than
// the rest of the file could hold is refused before anything is allocated.
constexpr std::int64_t kMaxInflateRatio = 1100;
constexpr std::int64_t kInflateSlack = std::int64_t(1) << 20;

// libpng allocates a chunk's declared length before reading it: a few bytes could
// otherwise claim gigabytes. Texts, profiles and the like are far below these.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t(8) << 20;
constexpr png_uint_32 kMaxAncillaryChunks = 1000;
constexpr png_uint_32 kMaxSide = 1u << 20;
// libpng goes on after a too-large chunk with only a warning and allocates it all
// the same (and clears it); its own buffers (rows of at most kMaxSide pixels, zlib
// state, chunks) stay far below this, so a larger request is refused outright.
// Below it a request is also refused when the rest of the file could not justify
// it, as a picture is (kMaxInflateRatio): a few bytes declaring a 60 MB text chunk
// would otherwise cost that much memory and its clearing.
constexpr png_alloc_size_t kMaxLibpngAllocation = png_alloc_size_t(64) << 20;

// Everything the protected calls touch; plain data only (no destructors may be
// skipped by a longjmp out of libpng).
struct ReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  TStream* stream = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bd = 0;
  int ct = 0;
  int interlace = 0;
  int passes = 1;
  int channels = 0;
  png_size_t rowbytes = 0;
  // Largest allocation libpng may make for this file, rows aside.
  png_alloc_size_t allocCap = kMaxLibpngAllocation;
  // Why the read gave up: libpng's own text, or ours for a short read.
  TIEErrorCause cause = ieeCodec;
  char message[256] = {};
};

png_voidp LimitedMalloc(png_structp png, png_alloc_size_t size) {
  const auto* s = static_cast<const ReadState*>(png_get_mem_ptr(png));
  png_alloc_size_t cap = kMaxLibpngAllocation;
  if (s != nullptr) {
    // Row buffers follow the width (at most 8 bytes a pixel), whatever the file size.
    const png_alloc_size_t rows = s->info != nullptr ? png_alloc_size_t{png_get_image_width(png, s->info)} * 8 : 0;
    cap = std::min(cap, std::max(s->allocCap, rows + 4096));
  }
  return size > cap ? nullptr : std::malloc(size);
}
void LimitedFree(png_structp, png_voidp p) { std::free(p); }

// Keeps the first message: later ones are consequences.
void SetReadFailure(ReadState& s, TIEErrorCause cause, const char* text) {
  if (s.message[0] != 0) return;
  s.cause = cause;
  std::snprintf(s.message, sizeof s.message, "%s", text);
}

[[noreturn]] void ReadErrorFn(png_structp png, png_const_charp message) {
  SetReadFailure(*static_cast<ReadState*>(png_get_error_ptr(png)), ieeCodec, message);
  png_longjmp(png, 1);
}
void ReadWarningFn(png_structp, png_const_charp) {}

void ReadFn(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    ok = s->stream->Read(data, static_cast<std::int64_t>(length)) == static_cast<std::int64_t>(length);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    const int err = s->stream->ErrorCode();
    if (err != 0) SetReadFailure(*s, ieeIO, IEErrnoText(err).c_str());
    else SetReadFailure(*s, ieeDamaged, "PNG data ends early");
    png_error(png, "short read");
  }
}

bool ProtectedReadInfo(ReadState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_read_info(s.png, s.info);
  png_get_IHDR(s.png, s.info, &s.width, &s.height, &s.bd, &s.ct, &s.interlace, nullptr, nullptr);
  return true;
}

// Transformations of the usual (non-native) layout: everything but 1-bit gray
// ends as 8-bit B, G, R with an optional alpha byte.
void SetUsualTransforms(ReadState& s) {
  if (s.bd == 1 && s.ct == PNG_COLOR_TYPE_GRAY) return;  // stays packed, 1 = white
  if (s.ct == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (s.ct == PNG_COLOR_TYPE_GRAY && s.bd < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (s.bd == 16) png_set_strip_16(s.png);
  if (s.bd < 8) png_set_packing(s.png);
  if (s.ct == PNG_COLOR_TYPE_GRAY || s.ct == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s.png);
  png_set_bgr(s.png);
  if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.png);
}

bool ProtectedSetup(ReadState& s, bool native) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  if (native) {
    if (s.bd == 16) png_set_swap(s.png);
  } else {
    SetUsualTransforms(s);
  }
  s.passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  s.channels = png_get_channels(s.png, s.info);
  s.rowbytes = png_get_rowbytes(s.png, s.info);
  return true;
}

bool ProtectedReadRow(ReadState& s, png_bytep row) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_read_row(s.png, row, nullptr);
  return true;
}

bool ProtectedReadEnd(ReadState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_read_end(s.png, s.info);  // texts after the image data join the others
  return true;
}

int FileChannels(int ct) {
  switch (ct) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Photoshop resources (or bare IPTC records) in the text form ImageMagick and
// exiftool write: kept as the APP13 segment a JPEG would carry, so the dispatcher
// reads both sources alike.
void TakeRawPhotoshop(const std::string& text, TIOParamsVals& params) {
  std::vector<std::uint8_t> bytes = RawProfileBytes(text);
  if (bytes.empty() || params.JPEG_MarkerList.IndexOf(0xED) >= 0) return;
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "8BIM", 4) != 0) bytes = PhotoshopWithIPTC(bytes);
  std::vector<std::uint8_t> app13(kPhotoshopAPP13, kPhotoshopAPP13 + kPhotoshopAPP13Length);
  app13.insert(app13.end(), bytes.begin(), bytes.end());
  params.JPEG_MarkerList.AddMarker(0xED, app13.data(), static_cast<std::int64_t>(app13.size()));
}

// tEXt and zTXt hold Latin-1, iTXt UTF-8; the XMP packet travels in its own field.
void ReadTexts(const ReadState& s, TIOParamsVals& params) {
  params.PNG_TextKeys.clear();
  params.PNG_TextValues.clear();
  png_textp text = nullptr;
  int count = 0;
  png_get_text(s.png, s.info, &text, &count);
  for (int i = 0; i < count; ++i) {
    const std::string key = Latin1ToWide(text[i].key != nullptr ? text[i].key : "");
    const bool international = text[i].compression == PNG_ITXT_COMPRESSION_NONE ||
                               text[i].compression == PNG_ITXT_COMPRESSION_zTXt;
    const std::string value(text[i].text != nullptr ? text[i].text : "",
                            international ? text[i].itxt_length : text[i].text_length);
    if (international && key == "XML:com.adobe.xmp") {
      params.XMP_Info = value;
      continue;
    }
    if (key == "Raw profile type iptc" || key == "Raw profile type 8bim") {
      TakeRawPhotoshop(value, params);
      continue;
    }
    params.PNG_TextKeys.push_back(key);
    params.PNG_TextValues.push_back(international ? value : Latin1ToWide(value));
  }
}

// The bKGD samples scaled to 8 bits by the file's bit depth (palette files give
// the palette colour, which libpng fills in).
void ReadBackground(const ReadState& s, TIOParamsVals& params) {
  png_color_16p bg = nullptr;
  if (!png_get_bKGD(s.png, s.info, &bg) || bg == nullptr) return;
  auto scale = [&](png_uint_16 v) -> std::uint8_t {
    if (s.ct == PNG_COLOR_TYPE_PALETTE || s.bd == 8) return static_cast<std::uint8_t>(v & 0xFF);
    if (s.bd == 16) return static_cast<std::uint8_t>(v >> 8);
    const int maxv = (1 << s.bd) - 1;
    return static_cast<std::uint8_t>((v & maxv) * 255 / maxv);
  };
  params.PNG_HasBackground = true;
  params.SetPNG_Background(CreateRGB(scale(bg->red), scale(bg->green), scale(bg->blue)));
}

std::int32_t PpmToDpi(png_uint_32 ppm) {
  const std::int64_t dpi = RoundEven(static_cast<double>(ppm) / 100.0 * 2.54);
  return dpi == 0 ? 300 : static_cast<std::int32_t>(dpi);
}

void FillRecord(const ReadState& s, TIOParamsVals& params) {
  params.SetImageCount(1);
  params.Width = params.OriginalWidth = static_cast<std::int32_t>(s.width);
  params.Height = params.OriginalHeight = static_cast<std::int32_t>(s.height);
  params.BitsPerSample = s.bd;
  params.SamplesPerPixel = FileChannels(s.ct);
  params.DpiFromFile = png_get_x_pixels_per_meter(s.png, s.info) > 0 && png_get_y_pixels_per_meter(s.png, s.info) > 0;
  params.SetDpiX(PpmToDpi(png_get_x_pixels_per_meter(s.png, s.info)));
  params.SetDpiY(PpmToDpi(png_get_y_pixels_per_meter(s.png, s.info)));
  params.FreeColorMap();
  png_colorp palette = nullptr;
  int count = 0;
  if (s.ct == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(s.png, s.info, &palette, &count) && count > 0) {
    std::vector<TRGB> map(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) map[i] = CreateRGB(palette[i].red, palette[i].green, palette[i].blue);
    params.SetColorMap(map.data(), count);
  }
  params.PNG_Interlaced = s.interlace != PNG_INTERLACE_NONE;
}

// Gray and colour pictures with a transparent colour (tRNS) take the usual path,
// which turns that colour into an alpha plane.
// The colour profile goes to the record; the EXIF block is kept as the EXIF APP1
// segment a JPEG would carry, so the dispatcher reads both sources alike.
void ReadProfileAndEXIF(const ReadState& s, TIOParamsVals& params) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(s.png, s.info, &name, &compression, &profile, &length) != 0 && profile != nullptr && length > 0)
    params.InputICCProfile().LoadFromBuffer(profile, length);
  png_bytep exif = nullptr;
  png_uint_32 n = 0;
  if (png_get_eXIf_1(s.png, s.info, &n, &exif) != 0 && exif != nullptr && n >= 8) {
    std::vector<std::uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), exif, exif + n);
    params.JPEG_MarkerList.AddMarker(0xE1, app1.data(), static_cast<std::int64_t>(app1.size()));
  }
}

bool IsNativeLayout(const ReadState& s, const TIOParamsVals& params) {
  if (!params.IsNativePixelFormat) return false;
  const bool trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
  if (s.ct == PNG_COLOR_TYPE_PALETTE) return s.bd == 8;
  if (s.ct == PNG_COLOR_TYPE_GRAY) return (s.bd == 8 || s.bd == 16) && !trns;
  // 16-bit transparency keeps its depth: 16-bit gray or colour with a deep alpha.
  if (s.ct == PNG_COLOR_TYPE_GRAY_ALPHA || s.ct == PNG_COLOR_TYPE_RGB_ALPHA) return s.bd == 16;
  return s.ct == PNG_COLOR_TYPE_RGB && s.bd == 16 && !trns;
}

TIEPixelFormat TargetFormat(const ReadState& s, bool native) {
  if (s.bd == 1 && s.ct == PNG_COLOR_TYPE_GRAY) return ie1g;
  if (native && s.ct == PNG_COLOR_TYPE_PALETTE) return ie8p;
  if (native && (s.ct == PNG_COLOR_TYPE_RGB || s.ct == PNG_COLOR_TYPE_RGB_ALPHA)) return ie48RGB;
  if (native) return s.bd == 8 ? ie8g : ie16g;
  return ie24RGB;
}

bool PlausibleSize(const ReadState& s, std::int64_t bytesLeft) {
  const std::int64_t raw =
      std::int64_t(s.height) * ((std::int64_t(s.width) * FileChannels(s.ct) * s.bd + 7) / 8 + 1);
  return raw <= bytesLeft * kMaxInflateRatio + kInflateSlack;
}

// The rows as set up carry alpha: 8-bit B, G, R, A, or 16-bit gray or colour words
// and an alpha word (native).
bool HasAlphaSample(const ReadState& s) { return s.channels == 4 || s.channels == 2; }

std::int64_t ScratchRowBytes(const ReadState& s, TIEPixelFormat fmt) {
  const bool deep = fmt == ie48RGB || fmt == ie16g;
  return std::int64_t(s.width) * s.channels * (deep ? 2 : 1);
}

bool AllocateTarget(const ReadState& s, TIEBitmap& bitmap, TIEPixelFormat fmt) {
  if (!bitmap.Allocate(static_cast<int>(s.width), static_cast<int>(s.height), fmt)) return false;
  // libpng keeps the bits past the width in a row's last byte as they were; they
  // must not carry what the storage held before into the outputs.
  if (fmt == ie1g) bitmap.Fill(0);
  if (fmt == ie8p) {
    png_colorp palette = nullptr;
    int count = 0;
    png_get_PLTE(s.png, s.info, &palette, &count);
    for (int i = 0; i < 256; ++i)
      bitmap.SetPalette(i, i < count ? CreateRGB(palette[i].red, palette[i].green, palette[i].blue) : TRGB{0, 0, 0});
  }
  // Every row must fit the bitmap's row (or the scratch of rows with alpha).
  const std::int64_t need = HasAlphaSample(s) ? ScratchRowBytes(s, fmt) : bitmap.Rowlen();
  return static_cast<std::int64_t>(s.rowbytes) <= need;
}

// Colour words to the bitmap row; each alpha word whole to the deep plane and its
// high byte to the 8-bit plane.
void SplitDeep(const std::uint8_t* row, int channels, std::uint8_t* colour, std::uint8_t* alpha,
               std::uint8_t* deep, std::int64_t width) {
  const std::size_t colourBytes = 2 * static_cast<std::size_t>(channels - 1);
  for (std::int64_t x = 0; x < width; ++x) {
    const std::uint8_t* p = row + x * (colourBytes + 2);
    std::memcpy(colour + x * std::int64_t(colourBytes), p, colourBytes);
    std::uint16_t a = 0;
    std::memcpy(&a, p + colourBytes, 2);
    std::memcpy(deep + 2 * x, &a, 2);
    alpha[x] = static_cast<std::uint8_t>(a >> 8);
  }
}

void SplitRGBA(const std::uint8_t* rgba, std::uint8_t* bgr, std::uint8_t* alpha, std::int64_t width) {
  for (std::int64_t x = 0; x < width; ++x) {
    bgr[3 * x] = rgba[4 * x];
    bgr[3 * x + 1] = rgba[4 * x + 1];
    bgr[3 * x + 2] = rgba[4 * x + 2];
    alpha[x] = rgba[4 * x + 3];
  }
}

// Reads every pass and row; false when libpng failed.
bool ReadRows(ReadState& s, TIEBitmap& bitmap, TProgressRec& progress) {
  const std::int64_t w = s.width;
  const bool hasAlpha = HasAlphaSample(s);
  const std::int64_t rowBytes = ScratchRowBytes(s, bitmap.PixelFormat());
  std::vector<std::uint8_t> scratch;
  TIEBitmap* alpha = nullptr;
  std::unique_ptr<TIEBitmap> deep;
  if (hasAlpha) {
    const std::int64_t rows = s.passes > 1 ? std::int64_t(s.height) : 1;
    scratch.assign(static_cast<std::size_t>(rowBytes * rows), 0);
    alpha = bitmap.AlphaChannel();
    alpha->SetFull(false);
    if (bitmap.PixelFormat() == ie48RGB || bitmap.PixelFormat() == ie16g) {
      deep = std::make_unique<TIEBitmap>();
      deep->SetLocation(bitmap.Location());
      if (!deep->Allocate(bitmap.Width(), bitmap.Height(), ie16g)) {
        SetReadFailure(s, ieeOutOfMemory, "not enough memory for the page's alpha");
        return false;
      }
    }
  }
  progress.tot = static_cast<std::int32_t>(std::int64_t(s.height) * s.passes);
  progress.per1 = 100.0 / (double(s.height) * s.passes);
  int last = -1;
  for (int pass = 0; pass < s.passes; ++pass) {
    for (int y = 0; y < static_cast<int>(s.height); ++y) {
      if (progress.IsAborting()) return true;
      std::uint8_t* row = hasAlpha ? scratch.data() + (s.passes > 1 ? y * rowBytes : 0) : bitmap.GetScanLine(y);
      if (!ProtectedReadRow(s, row)) return false;
      if (deep) SplitDeep(row, s.channels, bitmap.GetScanLine(y), alpha->GetScanLine(y), deep->GetScanLine(y), w);
      else if (hasAlpha) SplitRGBA(row, bitmap.GetScanLine(y), alpha->GetScanLine(y), w);
      pngcodec::StepProgress(progress, last, false);
    }
  }
  if (deep) bitmap.SetDeepAlpha(std::move(deep));
  return true;
}

// A native palette picture takes its tRNS table as the alpha plane.
void ApplyPaletteTransparency(const ReadState& s, TIEBitmap& bitmap) {
  png_bytep trans = nullptr;
  int count = 0;
  if (!png_get_tRNS(s.png, s.info, &trans, &count, nullptr) || trans == nullptr) return;
  TIEBitmap* alpha = bitmap.AlphaChannel();
  alpha->SetFull(false);
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* src = bitmap.GetScanLine(y);
    std::uint8_t* dst = alpha->GetScanLine(y);
    for (int x = 0; x < bitmap.Width(); ++x) dst[x] = src[x] < count ? trans[src[x]] : 255;
  }
}

// Returns false on any failure (the caller sets the flag).
bool DecodePNG(ReadState& s, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly) {
  std::int64_t bytesLeft = 0;
  try {
    bytesLeft = s.stream->Size() - s.stream->Position();
  } catch (...) {
    return false;
  }
  if (!ProtectedReadInfo(s)) return false;
  ReadTexts(s, params);
  ReadBackground(s, params);
  ReadProfileAndEXIF(s, params);
  const bool native = IsNativeLayout(s, params);
  if (!ProtectedSetup(s, native)) return false;
  FillRecord(s, params);
  if (paramsOnly || bitmap == nullptr) return true;
  if (std::int64_t(s.width) * s.height > params.PixelBudget) {
    SetReadFailure(s, ieeSizeLimit, IEOverBudgetText(s.width, s.height, params.PixelBudget).c_str());
    return false;
  }
  if (!PlausibleSize(s, bytesLeft)) {
    const std::string text = "the PNG header's " + std::to_string(s.width) + " x " + std::to_string(s.height) +
                             " pixels are far more than " + std::to_string(bytesLeft) + " bytes of data can hold";
    SetReadFailure(s, ieeSizeLimit, text.c_str());
    return false;
  }
  const TIEPixelFormat fmt = TargetFormat(s, native);
  if (!AllocateTarget(s, *bitmap, fmt)) {
    const std::string text =
        "not enough memory for a page of " + std::to_string(s.width) + " x " + std::to_string(s.height) + " pixels";
    SetReadFailure(s, ieeOutOfMemory, text.c_str());
    return false;
  }
  if (!ReadRows(s, *bitmap, progress)) return false;
  if (progress.IsAborting()) return true;
  if (!ProtectedReadEnd(s)) return false;
  ReadTexts(s, params);
  if (fmt == ie8p) ApplyPaletteTransparency(s, *bitmap);
  return true;
}

}  // namespace

void ReadPNGStream(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly) {
  ReadState s;
  s.stream = &stream;
  try {
    const std::int64_t left = std::max<std::int64_t>(0, stream.Size() - stream.Position());
    if (left < std::int64_t(kMaxLibpngAllocation / kMaxInflateRatio))
      s.allocCap =
          std::min(kMaxLibpngAllocation, static_cast<png_alloc_size_t>(left * kMaxInflateRatio + kInflateSlack));
  } catch (...) {  // the read fails on its own below
  }
  s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, ReadErrorFn, ReadWarningFn, &s, LimitedMalloc,
                                   LimitedFree);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.png == nullptr || s.info == nullptr) {
    png_destroy_read_struct(s.png != nullptr ? &s.png : nullptr, nullptr, nullptr);
    progress.Fail(ieeOutOfMemory, "libpng could not set up a reader");
    return;
  }
  png_set_read_fn(s.png, &s, ReadFn);
  png_set_chunk_malloc_max(s.png, kMaxChunkBytes);
  png_set_chunk_cache_max(s.png, kMaxAncillaryChunks);
  png_set_user_limits(s.png, kMaxSide, kMaxSide);
  bool ok = false;
  try {
    ok = DecodePNG(s, bitmap, params, progress, paramsOnly);
  } catch (...) {  // allocation failures and the like end the load like bad data
    SetReadFailure(s, ieeOutOfMemory, "out of memory");
    ok = false;
  }
  png_destroy_read_struct(&s.png, &s.info, nullptr);
  if (!ok) progress.Fail(s.cause, s.message[0] != 0 ? s.message : "the PNG data cannot be decoded");
}

}  // namespace quire
