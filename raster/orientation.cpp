// Turning and mirroring a bitmap upright for its TIFF/EXIF orientation value.
#include <algorithm>
#include <cstring>
#include <vector>

#include "raster/convert.h"

namespace quire {

namespace {

class ReadWriteScope {
public:
  explicit ReadWriteScope(TIEBitmap& b) : fBmp(b), fOld(b.Access()) { b.SetAccess(iedRead | iedWrite); }
  ~ReadWriteScope() { fBmp.SetAccess(fOld); }
  ReadWriteScope(const ReadWriteScope&) = delete;
  ReadWriteScope& operator=(const ReadWriteScope&) = delete;

private:
  TIEBitmap& fBmp;
  TIEDataAccess fOld;
};

bool GetBit(const std::uint8_t* row, std::int64_t x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

void SetBit(std::uint8_t* row, std::int64_t x, bool v) {
  const auto m = static_cast<std::uint8_t>(0x80 >> (x & 7));
  if (v)
    row[x >> 3] |= m;
  else
    row[x >> 3] &= static_cast<std::uint8_t>(~m);
}

std::int64_t UsedRowBytes(const TIEBitmap& b) { return (std::int64_t(b.Width()) * b.BitCount() + 7) / 8; }

void MirrorLeftRight(TIEBitmap& bmp) {
  ReadWriteScope rw(bmp);
  const int w = bmp.Width();
  const int bpp = bmp.BitCount() / 8;
  std::vector<std::uint8_t> tmp(static_cast<std::size_t>(UsedRowBytes(bmp)));
  for (int y = 0; y < bmp.Height(); ++y) {
    std::uint8_t* row = bmp.GetScanLine(y);
    if (row == nullptr) return;
    std::memcpy(tmp.data(), row, tmp.size());
    if (bmp.PixelFormat() == ie1g) {
      for (int x = 0; x < w; ++x) SetBit(row, x, GetBit(tmp.data(), w - 1 - x));
    } else {
      for (int x = 0; x < w; ++x)
        std::memcpy(row + std::int64_t(x) * bpp, tmp.data() + std::int64_t(w - 1 - x) * bpp,
                    static_cast<std::size_t>(bpp));
    }
  }
}

// Swaps rows through two private copies, so it also works where only the last
// fetched row of the bitmap stays valid.
void MirrorTopBottom(TIEBitmap& bmp) {
  ReadWriteScope rw(bmp);
  const auto n = static_cast<std::size_t>(UsedRowBytes(bmp));
  std::vector<std::uint8_t> top(n), bottom(n);
  for (int a = 0, b = bmp.Height() - 1; a < b; ++a, --b) {
    std::uint8_t* ra = bmp.GetScanLine(a);
    if (ra == nullptr) return;
    std::memcpy(top.data(), ra, n);
    std::uint8_t* rb = bmp.GetScanLine(b);
    if (rb == nullptr) return;
    std::memcpy(bottom.data(), rb, n);
    std::memcpy(rb, top.data(), n);
    ra = bmp.GetScanLine(a);
    if (ra == nullptr) return;
    std::memcpy(ra, bottom.data(), n);
  }
}

// Fills dst (src's height x src's width, same format) with src turned a quarter.
// Clockwise sends (x, y) to (H-1-y, x); counter-clockwise to (y, W-1-x).
void RotateInto(const TIEBitmap& src, TIEBitmap& dst, bool clockwise) {
  ReadWriteScope rw(dst);
  const int w = src.Width(), h = src.Height();
  const bool bits = src.PixelFormat() == ie1g;
  const int bpp = src.BitCount() / 8;
  const auto rowBytes = static_cast<std::size_t>(UsedRowBytes(dst));
  // Memory rows stay put, so every target row is written in place during one
  // pass over the source. Elsewhere only the last fetched row is valid: bands of
  // target rows are built in a private buffer and stored row by row.
  const bool direct = dst.Location() == ieMemory;
  const int band = direct ? w : std::min(w, 256);
  std::vector<std::uint8_t> buffer(direct ? 0 : rowBytes * static_cast<std::size_t>(band));
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(band));
  for (int r0 = 0; r0 < w; r0 += band) {
    const int r1 = std::min(w, r0 + band);
    for (int r = r0; r < r1; ++r) {
      std::uint8_t* d = direct ? dst.GetScanLine(r) : buffer.data() + rowBytes * static_cast<std::size_t>(r - r0);
      if (d == nullptr) return;
      if (bits) std::memset(d, 0, rowBytes);
      rows[static_cast<std::size_t>(r - r0)] = d;
    }
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* s = src.GetScanLine(y);
      if (s == nullptr) return;
      const std::int64_t col = clockwise ? h - 1 - y : y;
      for (int r = r0; r < r1; ++r) {
        const std::int64_t sx = clockwise ? r : w - 1 - r;
        std::uint8_t* d = rows[static_cast<std::size_t>(r - r0)];
        if (bits)
          SetBit(d, col, GetBit(s, sx));
        else
          std::memcpy(d + col * bpp, s + sx * bpp, static_cast<std::size_t>(bpp));
      }
    }
    if (!direct)
      for (int r = r0; r < r1; ++r) {
        std::uint8_t* d = dst.GetScanLine(r);
        if (d == nullptr) return;
        std::memcpy(d, rows[static_cast<std::size_t>(r - r0)], rowBytes);
      }
  }
}

void QuarterTurn(TIEBitmap& bmp, bool clockwise) {
  const int w = bmp.Width(), h = bmp.Height();
  const TIEPixelFormat fmt = bmp.PixelFormat();
  TIEBitmap src(bmp);
  if (src.IsEmpty()) return;  // no room for the copy: leave the page as it is
  if (!bmp.Allocate(h, w, fmt)) {
    src.SwitchTo(bmp);
    return;
  }
  RotateInto(src, bmp, clockwise);
  bmp.SetFull(src.Full());
  if (fmt == ie8p) src.CopyPaletteTo(bmp);
  if (const TIEBitmap* a = src.AlphaChannelOpt()) {
    TIEBitmap* da = bmp.AlphaChannel();
    RotateInto(*a, *da, clockwise);
    da->SetFull(a->Full());
  } else if (bmp.HasAlphaChannel()) {
    bmp.RemoveAlphaChannel();
  }
}

void ApplyOrientation(TIEBitmap& bmp, int orientation) {
  switch (orientation) {
    case 2:
      MirrorLeftRight(bmp);
      break;
    case 3:
      MirrorTopBottom(bmp);
      MirrorLeftRight(bmp);
      break;
    case 4:
      MirrorTopBottom(bmp);
      break;
    case 5:  // transpose: row 0 is the left side, column 0 the top
      QuarterTurn(bmp, true);
      MirrorLeftRight(bmp);
      break;
    case 6:
      QuarterTurn(bmp, true);
      break;
    case 7:  // transverse: row 0 is the right side, column 0 the bottom
      QuarterTurn(bmp, false);
      MirrorLeftRight(bmp);
      break;
    case 8:
      QuarterTurn(bmp, false);
      break;
    default:
      break;
  }
}

}  // namespace

void AdjustOrientation(TIEBitmap& bmp, int Orientation) {
  if (bmp.IsEmpty() || bmp.PixelFormat() == ienull) return;
  if (Orientation < 2 || Orientation > 8) return;
  const bool quarter = Orientation >= 5;
  // The deep alpha is turned on its own: a quarter turn re-allocates the page.
  std::unique_ptr<TIEBitmap> deep;
  if (TIEBitmap* d = bmp.DeepAlphaPlane()) {
    deep = std::make_unique<TIEBitmap>();
    d->SwitchTo(*deep);
    AdjustOrientation(*deep, Orientation);
  }
  // Quarter turns carry the alpha plane along themselves; mirrors do it here.
  if (!quarter)
    if (TIEBitmap* a = bmp.AlphaChannelOpt()) ApplyOrientation(*a, Orientation);
  ApplyOrientation(bmp, Orientation);
  if (quarter && (Orientation == 5 || Orientation == 7))
    if (TIEBitmap* a = bmp.AlphaChannelOpt()) MirrorLeftRight(*a);
  if (deep) bmp.SetDeepAlpha(std::move(deep));
}

}  // namespace quire
