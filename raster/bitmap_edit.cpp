// TIEBitmap: pixel reads in any format, fills, canvas resize, and the setters
// that re-lay the pixels (size, bit alignment, location, pixel format).
#include "raster/bitmap.h"

#include "raster/convert.h"
#include "raster/storage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quire {

namespace {

// Trunc with a defined result for values outside the integer range.
std::int64_t TruncSafe(double v) {
  // NaN becomes 0, and values at or beyond about ±9.2e18 saturate to the int64 limits, so the cast
  // below is only reached with a value it can represent; converting an out-of-range double to an
  // integer is undefined behaviour in C++.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// MakePixelPattern uses this to decide whether a fill colour leaves the image Full.
bool IsWhite(TRGB c) { return c.r == 255 && c.g == 255 && c.b == 255; }

// Repeats one pixel of len bytes count times.
void FillPixels(std::uint8_t* dst, std::int64_t count, const std::uint8_t* pat, int len) {
  // The fill grows by doubling: one pixel is written, then each memcpy copies the filled prefix
  // onto the bytes right after it. For count 5 the copies are 1, 2 and 1 pixels, giving done 2, 4
  // and 5. Source and target never overlap, because n is never larger than done.
  if (count <= 0) return;
  std::memcpy(dst, pat, static_cast<std::size_t>(len));
  std::int64_t done = 1;
  while (done < count) {
    const std::int64_t n = std::min(done, count - done);
    std::memcpy(dst + done * len, dst, static_cast<std::size_t>(n * len));
    done += n;
  }
}

// Align 1 centres and 2 puts the old image at the right or bottom; any other value keeps it at 0.
// For example, new 10 and old 6 centred gives 2. Shrinking gives a negative offset: new 4 and old
// 10 centred gives -3, so the old image is cut on both sides.
int AlignOffset(int newSize, int oldSize, int align) {
  if (align == 1) return (newSize - oldSize) / 2;
  if (align == 2) return newSize - oldSize;
  return 0;
}

}  // namespace

// Each format becomes one TRGB. Sixteen-bit samples keep their high byte, so ie16g 0x1234 reads as
// gray 0x12. ie8p goes through the palette, and ienull gives black.
TRGB TIEBitmap::Pixels(int x, int y) const {
  switch (fPixelFormat) {
    case ie1g:
      return Pixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case ie8p:
      return GetPalette(Pixels_ie8(x, y));
    case ie8g: {
      const std::uint8_t v = Pixels_ie8(x, y);
      return TRGB{v, v, v};
    }
    case ie16g: {
      const auto v = static_cast<std::uint8_t>(Pixels_ie16g(x, y) >> 8);
      return TRGB{v, v, v};
    }
    case ie24RGB:
      return Pixels_ie24RGB(x, y);
    case ie32RGB: {
      const TRGBA c = Pixels_ie32RGB(x, y);
      // TRGBA has TRGB's byte order followed by alpha, so dropping alpha is a plain member copy.
      return TRGB{c.b, c.g, c.r};
    }
    case ie32f: {
      // Values outside 0..1 are clamped rather than wrapped into a byte.
      const std::int64_t t = TruncSafe(static_cast<double>(Pixels_ie32f(x, y)) * 255.0);
      const auto v = static_cast<std::uint8_t>(std::clamp<std::int64_t>(t, 0, 255));
      return TRGB{v, v, v};
    }
    case ie48RGB: {
      const TRGB48 c = Pixels_ie48RGB(x, y);
      // TRGB48 is declared r, g, b but TRGB's braces take b, g, r, so the members are listed in
      // reverse. A red word of 0xABCD gives red 0xAB.
      return TRGB{static_cast<std::uint8_t>(c.b >> 8), static_cast<std::uint8_t>(c.g >> 8),
                  static_cast<std::uint8_t>(c.r >> 8)};
    }
    case ieCMYK:
      return CMYK2RGB(Pixels_ieCMYK(x, y));
    case ieCIELab:
      return CIELAB2RGB(Pixels_ieCIELab(x, y));
    default:
      return TRGB{0, 0, 0};
  }
}

// One pixel of Value in the current format; returns its byte length (for ie1g
// one whole byte of eight pixels).
int TIEBitmap::MakePixelPattern(double Value, std::uint8_t* pat, bool& full) const {
  // Value is truncated and read as a TColor 0x00BBGGRR for the colour formats. For example,
  // 0xFF0000 is pure blue, because TColor2TRGB puts bits 16..23 into b. Full is set only when the
  // pattern is the format's maximum or white.
  const std::int64_t t = TruncSafe(Value);
  const TRGB rgb = TColor2TRGB(static_cast<TColor>(t & 0xFFFFFFFF));
  switch (fPixelFormat) {
    case ie1g:
      // Any nonzero Value sets all eight bits of the byte, so the byte covers eight pixels.
      pat[0] = (Value != 0) ? 255 : 0;
      full = Value != 0;
      return 1;
    case ie8p:
    case ie8g:
      // Only the low byte is kept. For ie8p it is a palette index, not a colour.
      pat[0] = static_cast<std::uint8_t>(t & 0xFF);
      full = t == 255;
      return 1;
    case ie16g: {
      // The low 16 bits are used, so Full needs exactly 0xFFFF.
      const auto w = static_cast<std::uint16_t>(t & 0xFFFF);
      std::memcpy(pat, &w, 2);
      full = w == 0xFFFF;
      return 2;
    }
    case ie24RGB:
      std::memcpy(pat, &rgb, 3);
      full = IsWhite(rgb);
      return 3;
    case ie32RGB: {
      // Alpha comes from bits 24..31 of Value, so 0xFFFFFFFF is opaque white and counts as Full.
      const TRGBA c{rgb.b, rgb.g, rgb.r, static_cast<std::uint8_t>((t >> 24) & 0xFF)};
      std::memcpy(pat, &c, 4);
      full = IsWhite(rgb) && c.a == 255;
      return 4;
    }
    case ie32f: {
      // The float is stored as given with no clamping. Full needs exactly 1.0.
      const auto f = static_cast<float>(Value);
      std::memcpy(pat, &f, 4);
      full = Value == 1.0;
      return 4;
    }
    case ie48RGB: {
      // Multiplying by 257 spreads a byte over a word: 255 becomes 65535 and 128 becomes 32896.
      const TRGB48 c{static_cast<std::uint16_t>(rgb.r * 257), static_cast<std::uint16_t>(rgb.g * 257),
                     static_cast<std::uint16_t>(rgb.b * 257)};
      std::memcpy(pat, &c, 6);
      full = IsWhite(rgb);
      return 6;
    }
    case ieCMYK: {
      // CMYK and CIELab patterns are converted from the RGB colour, so Full follows whether that
      // RGB colour is white.
      const TCMYK c = RGB2CMYK(rgb);
      std::memcpy(pat, &c, 4);
      full = IsWhite(rgb);
      return 4;
    }
    case ieCIELab: {
      const TCIELab c = RGB2CIELAB(rgb);
      std::memcpy(pat, &c, 3);
      full = IsWhite(rgb);
      return 3;
    }
    default:
      full = false;
      return 0;
  }
}

// The rows are requested with write access only, because every byte of each row is overwritten.
// The caller's access setting is restored afterwards.
void TIEBitmap::Fill(double Value) {
  if (IsEmpty() || !HasStorage()) return;
  std::uint8_t pat[8];
  bool full = false;
  const int len = MakePixelPattern(Value, pat, full);
  if (len == 0) return;
  const TIEDataAccess saved = fAccess;
  fAccess = iedWrite;
  for (int y = 0; y < fHeight; ++y) {
    std::uint8_t* row = GetScanLine(y);
    // Formats of up to 8 bits have a one-byte pattern, so the whole row, padding included, is set
    // with memset. Wider formats fill only fWidth pixels and leave the padding as it was.
    if (fBitCount <= 8)
      std::memset(row, pat[0], static_cast<std::size_t>(fRowLen));
    else
      FillPixels(row, fWidth, pat, len);
  }
  fAccess = saved;
  // A full fill decides Full both ways, unlike FillRect.
  fFull = full;
}

// Corners are inclusive. They are put in order and clipped to the image, so (-5,3)-(2,1) on a
// 10x10 image fills x 0..2 and y 1..3.
void TIEBitmap::FillRect(int x1, int y1, int x2, int y2, double Value) {
  if (IsEmpty() || !HasStorage()) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (x1 > x2 || y1 > y2) return;
  std::uint8_t pat[8];
  bool full = false;
  const int len = MakePixelPattern(Value, pat, full);
  if (len == 0) return;
  for (int y = y1; y <= y2; ++y) {
    std::uint8_t* row = GetScanLine(y);
    // ie1g is set bit by bit, so neighbouring pixels that share a byte keep their values.
    if (fPixelFormat == ie1g) {
      for (int x = x1; x <= x2; ++x) {
        const auto m = static_cast<std::uint8_t>(0x80 >> (x & 7));
        row[x >> 3] = pat[0] ? static_cast<std::uint8_t>(row[x >> 3] | m) : static_cast<std::uint8_t>(row[x >> 3] & ~m);
      }
    } else {
      FillPixels(row + std::int64_t(x1) * len, x2 - x1 + 1, pat, len);
    }
  }
  // A partial fill can only clear Full, never set it, because the rest of the image is not
  // checked.
  if (!full) fFull = false;
}

// Copies src into this bitmap with src's top-left corner at (dx, dy), clipped.
void TIEBitmap::PlaceFrom(const TIEBitmap& src, int dx, int dy) {
  // The target columns are [xs, xe) and the source column is x - dx. The sums are done in 64 bits
  // so that a large offset plus width cannot overflow. Example: dx -3, source width 10, target
  // width 6 gives xs 0, xe 6, and source columns 3..8.
  const int xs = std::max(0, dx);
  const int xe = static_cast<int>(std::min<std::int64_t>(fWidth, std::int64_t(dx) + src.fWidth));
  const int ys = std::max(0, dy);
  const int ye = static_cast<int>(std::min<std::int64_t>(fHeight, std::int64_t(dy) + src.fHeight));
  if (xs >= xe || ys >= ye) return;
  for (int y = ys; y < ye; ++y) {
    // Source rows are read without being written back. The source row is the target row minus dy.
    const std::uint8_t* s = src.ReadRowForCopy(y - dy);
    std::uint8_t* d = GetScanLine(y);
    // Whole-byte formats copy the span at once. ie1g is copied bit by bit, since source and target
    // bit positions can differ within a byte.
    if (fBitCount >= 8) {
      const std::int64_t bpp = fBitCount / 8;
      std::memcpy(d + xs * bpp, s + (std::int64_t(xs) - dx) * bpp, static_cast<std::size_t>((xe - xs) * bpp));
      continue;
    }
    for (int x = xs; x < xe; ++x) {
      const int sx = x - dx;
      const bool on = (s[sx >> 3] & (0x80 >> (sx & 7))) != 0;
      const auto m = static_cast<std::uint8_t>(0x80 >> (x & 7));
      d[x >> 3] = on ? static_cast<std::uint8_t>(d[x >> 3] | m) : static_cast<std::uint8_t>(d[x >> 3] & ~m);
    }
  }
}

void TIEBitmap::Resize(int NewWidth, int NewHeight, double BackgroundValue, double AlphaValue, TIEHAlign HorizAlign,
                       TIEVAlign VertAlign) {
  // ienull has no storage to allocate, and sizes of zero or less are ignored.
  if (NewWidth <= 0 || NewHeight <= 0 || fPixelFormat == ienull) return;
  // With no pixels there is nothing to place, so the whole new canvas is background. Alpha is
  // created only when it is below 255.
  if (IsEmpty() || !HasStorage()) {
    if (Allocate(NewWidth, NewHeight, fPixelFormat)) {
      Fill(BackgroundValue);
      if (AlphaValue < 255 && !fIsAlpha) AlphaChannel()->Fill(AlphaValue);
    }
    return;
  }
  // An unchanged size returns before any work, so the alpha plane is not touched either.
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  const int oldW = fWidth, oldH = fHeight;
  const int dx = AlignOffset(NewWidth, oldW, HorizAlign);
  const int dy = AlignOffset(NewHeight, oldH, VertAlign);
  // SwitchTo hands the current image to tmp, which then serves as the source. If the allocation
  // fails it is switched back, so the old image survives.
  TIEBitmap tmp;
  SwitchTo(tmp);
  if (!Allocate(NewWidth, NewHeight, tmp.fPixelFormat)) {
    tmp.SwitchTo(*this);
    return;
  }
  tmp.CopyPaletteTo(*this);
  Fill(BackgroundValue);
  PlaceFrom(tmp, dx, dy);
  // The new area is background, so the image is not taken as Full.
  fFull = false;
  // An alpha plane does not get a plane of its own.
  if (fIsAlpha) return;
  if (tmp.fAlphaChannel) {
    // The existing plane is resized with the same alignment, and its new area gets AlphaValue as
    // background. The 255 passed as its own AlphaValue keeps it from creating a nested plane.
    fAlphaChannel = std::move(tmp.fAlphaChannel);
    fAlphaChannel->Resize(NewWidth, NewHeight, AlphaValue, 255, HorizAlign, VertAlign);
  } else if (AlphaValue < 255) {
    // A new plane is AlphaValue everywhere except the old image's rectangle, which is made opaque.
    // For a 4x4 image centred in 8x8, dx = dy = 2, so the rectangle is 2..5.
    TIEBitmap* a = AlphaChannel();
    a->Fill(AlphaValue);
    a->FillRect(dx, dy, dx + oldW - 1, dy + oldH - 1, 255);
    // The plane now holds values below 255.
    a->fFull = false;
  }
}

// Unlike Resize, this copies the top-left overlap byte for byte: the shorter row length for the
// smaller row count. No background fill is done, so a newly exposed area keeps whatever the fresh
// allocation held.
void TIEBitmap::ChangeSize(int w, int h) {
  if (w == fWidth && h == fHeight) return;
  // With no pixels only the recorded size changes, and it is used by a later Allocate.
  if (IsEmpty() || !HasStorage()) {
    fWidth = w;
    fHeight = h;
    return;
  }
  TIEBitmap tmp;
  SwitchTo(tmp);
  if (!Allocate(w, h, tmp.fPixelFormat)) {
    tmp.SwitchTo(*this);  // nothing could be had: keep the old image
    return;
  }
  CopyRowsFrom(tmp, std::min(fRowLen, tmp.fRowLen), std::min(fHeight, tmp.fHeight));
  tmp.CopyPaletteTo(*this);
  // The alpha plane is cut or grown the same way.
  if (tmp.fAlphaChannel && !fIsAlpha) {
    fAlphaChannel = std::move(tmp.fAlphaChannel);
    fAlphaChannel->ChangeSize(w, h);
  }
  fFull = false;
}

// Setting the width or height keeps the pixels and does no fill. Resize is the call that fills the
// new area.
void TIEBitmap::SetWidth(int v) { ChangeSize(v, fHeight); }
void TIEBitmap::SetHeight(int v) { ChangeSize(fWidth, v); }

// After a re-layout into fresh storage: rows, palette, alpha plane and Full of the
// old storage held in tmp.
void TIEBitmap::TakeContentFrom(TIEBitmap& tmp) {
  // The size is unchanged but the row length may not be, for example after a new bit alignment, so
  // only the shorter row length is copied for every row.
  CopyRowsFrom(tmp, std::min(fRowLen, tmp.fRowLen), fHeight);
  tmp.CopyPaletteTo(*this);
  fAlphaChannel = std::move(tmp.fAlphaChannel);
  fFull = tmp.fFull;
  fFullReallocate = true;
}

// Only multiples of 8 from 8 upward are accepted: 24 is taken, while 12 and 4 are ignored.
void TIEBitmap::SetBitAlignment(int v) {
  if (v < 8 || v % 8 != 0 || v == fBitAlignment) return;
  fBitAlignment = v;
  fFullReallocate = true;
  // With no pixels only the value is stored, and it takes effect at the next Allocate.
  if (IsEmpty() || !HasStorage()) return;
  TIEBitmap tmp;
  SwitchTo(tmp);
  // Allocate lays out rows with the new fBitAlignment, which is why it was stored first.
  if (!Allocate(tmp.fWidth, tmp.fHeight, tmp.fPixelFormat)) {
    tmp.SwitchTo(*this);  // keeps the old alignment with the old rows
    return;
  }
  TakeContentFrom(tmp);
}

void TIEBitmap::SetLocation(TIELocation v) {
  if (v == ieTBitmap) v = ieMemory;  // there is no platform canvas
  if (v == fLocation) return;
  if (IsEmpty() || !HasStorage()) {
    fLocation = v;
    fFullReallocate = true;
    return;
  }
  TIEBitmap tmp;
  SwitchTo(tmp);
  // Set before Allocate so that the new storage is taken from the requested place.
  fLocation = v;
  // A memory request may fall back to a temporary file (MemoryFallbackToFile), which ends in the
  // same place as before. The move is then abandoned: the fresh storage is released and the old
  // image restored.
  if (!Allocate(tmp.fWidth, tmp.fHeight, tmp.fPixelFormat) || fLocation == tmp.fLocation) {
    FreeImage(true);
    tmp.SwitchTo(*this);
    fFullReallocate = true;
    return;
  }
  TakeContentFrom(tmp);
}

void TIEBitmap::SetPixelFormat(TIEPixelFormat v) {
  // Only values up to ie32RGB are formats. Anything larger is ignored.
  if (v == fPixelFormat || v > ie32RGB) return;
  if (IsEmpty() || !HasStorage()) {
    SetFormatFields(v);
    return;
  }
  // Converting to ienull means dropping the image, alpha plane included.
  if (v == ienull) {
    FreeImage(true);
    SetFormatFields(ienull);
    return;
  }
  TIEBitmap tmp;
  SwitchTo(tmp);
  if (!Allocate(tmp.fWidth, tmp.fHeight, v)) {
    tmp.SwitchTo(*this);
    return;
  }
  // tmp still holds the old format, so it is the conversion source for the new storage.
  CopyAndConvertFormat(tmp);
  // The alpha plane does not depend on the colour format: it stays.
  if (tmp.fAlphaChannel && !fIsAlpha) fAlphaChannel = std::move(tmp.fAlphaChannel);
}

}  // namespace quire
