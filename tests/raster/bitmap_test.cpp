/*
 * Tests TIEBitmap: row layout, allocation and its refusals, alpha planes including a 16-bit deep
 * plane, fills, reading pixels as RGB, palettes, resizing and copying. Most tests build small
 * bitmaps, change them through one method, then check the result through pixel and property
 * getters. PaintIndex gives each ie8g pixel a value made from its coordinates, so the resize tests
 * can work out where old content landed. DeepAlphaPage builds a page whose 16-bit alpha agrees
 * with its 8-bit plane; the deep-alpha tests then break that agreement in different ways.
 */
#include "raster/bitmap.h"
#include "raster/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <cstdint>
#include <vector>

namespace quire {
namespace {

// Writes value 10 * y + x into every pixel of an ie8g bitmap.
void PaintIndex(TIEBitmap& b) {
  // Width 4 and height 3 give values 0 to 23, each one different; larger sizes wrap in the 8-bit
  // cast.
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.SetPixels_ie8(x, y, static_cast<std::uint8_t>(10 * y + x));
}

// Row length is width times bits per pixel, rounded up to the alignment in bits. For example, 10
// ie24RGB pixels are 240 bits, rounded to 256 at 32-bit alignment, which is 32 bytes. 3 ie48RGB
// pixels are 144 bits, rounded to 160, which is 20 bytes. 33 ie1g pixels round up to 64 bits,
// which is 8 bytes.
TEST(BitmapGeometry, RowLengthByWidthFormatAndAlignment) {
  struct Case {
    int width;
    TIEPixelFormat pf;
    int align;
    std::int64_t rowlen;
  } cases[] = {
      {1, ie1g, 32, 4},     {33, ie1g, 32, 8},    {10, ie24RGB, 32, 32}, {3, ie48RGB, 32, 20},
      {10, ie1g, 8, 2},     {3, ie24RGB, 8, 9},   {3, ie24RGB, 16, 10},  {5, ie16g, 64, 16},
      {1, ie32f, 32, 4},    {7, ieCIELab, 8, 21}, {2, ieCMYK, 32, 8},    {2, ie32RGB, 32, 8},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    b.SetBitAlignment(c.align);
    ASSERT_TRUE(b.Allocate(c.width, 2, c.pf));
    EXPECT_EQ(b.Rowlen(), c.rowlen) << "width " << c.width << " format " << int(c.pf) << " align " << c.align;
    // BitCount and ChannelCount must agree with the per-format tables indexed by the pixel format.
    EXPECT_EQ(b.BitCount(), IEPixelFormat2BitCount[c.pf]);
    EXPECT_EQ(b.ChannelCount(), IEPixelFormat2ChannelCount[c.pf]);
  }
}

// Forced into memory, since a new bitmap defaults to ieFile. Row 0 sits at the highest address, so
// scanline 0 minus scanline 3 is three row lengths. The buffer starts with the last row, and that
// address is 64-byte aligned.
TEST(BitmapGeometry, BottomLeftBufferKeepsLastRowFirstAndIsAligned) {
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(5, 4, ie24RGB));
  EXPECT_EQ(b.Origin(), ieboBOTTOMLEFT);
  EXPECT_EQ(b.GetScanLine(0) - b.GetScanLine(3), 3 * b.Rowlen());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.GetScanLine(3)) % 64, 0u);
}

// Three rows of four bytes, where row i starts with i + 1. With top origin, row 2 begins with 3.
// With bottom origin the rows run the other way, so (0,0) reads 3 and (0,2) reads 1.
TEST(BitmapGeometry, EncapsulatedBufferFollowsItsOrigin) {
  std::vector<std::uint8_t> mem(3 * 4, 0);
  for (int i = 0; i < 3; ++i) mem[4 * i] = static_cast<std::uint8_t>(i + 1);
  TIEBitmap top;
  top.EncapsulateMemory(mem.data(), 4, 3, ie8g, true, ieboTOPLEFT);
  EXPECT_TRUE(top.EncapsulatedFromMemory());
  EXPECT_EQ(top.GetScanLine(0), mem.data());
  EXPECT_EQ(top.Pixels_ie8(0, 2), 3);
  TIEBitmap bottom;
  bottom.EncapsulateMemory(mem.data(), 4, 3, ie8g, true, ieboBOTTOMLEFT);
  EXPECT_EQ(bottom.Pixels_ie8(0, 0), 3);
  EXPECT_EQ(bottom.Pixels_ie8(0, 2), 1);
  bottom.FreeImage(true);  // must not release the caller's buffer
  EXPECT_FALSE(bottom.EncapsulatedFromMemory());
  EXPECT_EQ(mem[0], 1);

  // Wrapping memory in a paletted format still gives the bitmap a 256-entry palette of its own.
  TIEBitmap pal;
  pal.EncapsulateMemory(mem.data(), 4, 3, ie8p, true, ieboTOPLEFT);
  EXPECT_EQ(pal.PaletteLength(), 256);
}

// Each case starts from an allocated 4x4 bitmap. A refused Allocate must leave it fully empty,
// with zero size and a null scanline, and must not keep the old 4x4.
TEST(BitmapAllocate, RefusesEmptyAndAbsurdSizesCleanly) {
  struct Case {
    int w, h;
    TIEPixelFormat pf;
  } cases[] = {
      {0, 5, ie8g},
      {5, 0, ie8g},
      {-3, 5, ie24RGB},
      {5, 5, ienull},
      {5, 5, static_cast<TIEPixelFormat>(11)},
      {INT_MAX, INT_MAX, ie48RGB},  // overflows 64-bit arithmetic done naively
      {1 << 30, 1 << 30, ie24RGB},
      {1 << 25, 1 << 25, ie8g},  // 1 PiB: no memory, fragments or file can hold it
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 4, ie8g));
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.pf)) << c.w << "x" << c.h;
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.GetScanLine(0), nullptr);
    // The bitmap stays usable afterwards.
    ASSERT_TRUE(b.Allocate(3, 3, ie24RGB));
    b.Fill(0);
    EXPECT_EQ(b.Pixels(2, 2), (TRGB{0, 0, 0}));
  }
}

// Allocate with unchanged arguments keeps the buffer: same row pointer, pixel 77 kept, and
// FullReallocate false. Assign sets FullReallocate, so the next Allocate makes new storage and
// then clears the flag again. SetLocation sets it as well, even when the location does not change.
TEST(BitmapAllocate, SameArgumentsKeepPixelsUntilAssignOrLocationChange) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(8, 8, ie8g));
  b.SetPixels_ie8(3, 3, 77);
  std::uint8_t* row = b.GetScanLine(3);
  ASSERT_TRUE(b.Allocate(8, 8, ie8g));
  EXPECT_EQ(b.GetScanLine(3), row);
  EXPECT_EQ(b.Pixels_ie8(3, 3), 77);
  EXPECT_FALSE(b.FullReallocate());

  TIEBitmap other(8, 8, ie8g);
  other.Fill(5);
  b.Assign(other);
  EXPECT_TRUE(b.FullReallocate());
  EXPECT_EQ(b.Pixels_ie8(3, 3), 5);
  ASSERT_TRUE(b.Allocate(8, 8, ie8g));
  EXPECT_FALSE(b.FullReallocate());

  b.SetLocation(ieFile);  // too small for a file: stays in memory, but reallocates next time
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_TRUE(b.FullReallocate());
}

// FreeImage keeps the pixel format but drops the palette that allocating ie8p created.
TEST(BitmapAllocate, NewBitmapDefaults) {
  TIEBitmap b;
  EXPECT_EQ(b.PixelFormat(), ienull);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_EQ(b.MemoryAllocator(), iemaAuto);
  EXPECT_EQ(b.DefaultDitherMethod(), ieThreshold);
  EXPECT_EQ(b.PaletteUsed(), 256);
  EXPECT_EQ(b.BitAlignment(), 32);
  EXPECT_EQ(b.Access(), iedRead | iedWrite);
  EXPECT_TRUE(b.FullReallocate());
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.PaletteLength(), 0);
  EXPECT_GT(b.MinFileSize(), 0);

  ASSERT_TRUE(b.Allocate(2, 2, ie8p));
  EXPECT_EQ(b.PaletteLength(), 256);
  b.FreeImage(true);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.PaletteLength(), 0);
  EXPECT_TRUE(b.IsEmpty());
}

// AlphaChannelOpt only looks and returns null while no plane exists. AlphaChannel creates an ie8g
// plane of the same size filled with 255, marked as alpha and Full. SetAlpha writes straight into
// that plane's pixels.
TEST(BitmapAlpha, CreatedOnDemandAsOpaquePlane) {
  TIEBitmap b(5, 3, ie24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  TIEBitmap* a = b.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_TRUE(a->Full());
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->Width(), 5);
  EXPECT_EQ(a->Height(), 3);
  EXPECT_EQ(b.Alpha(4, 2), 255);
  EXPECT_EQ(a->AlphaChannel(), nullptr);  // a plane has no plane of its own
  b.SetAlpha(1, 1, 9);
  EXPECT_EQ(a->Pixels_ie8(1, 1), 9);
}

// Assign copies the palette, PaletteUsed, dither method and alpha plane, and later changes to src
// do not show in dst. AssignImage takes only the pixels: keep still has the alpha of 41 it copied
// from src.
TEST(BitmapAlpha, AssignCopiesOrRemovesThePlaneAndAssignImageKeepsIt) {
  TIEBitmap src(4, 4, ie8p);
  src.Fill(3);
  src.SetPalette(3, TRGB{1, 2, 3});
  src.SetPaletteUsed(16);
  src.SetDefaultDitherMethod(ieOrdered);
  src.SetAlpha(2, 2, 40);

  TIEBitmap dst;
  dst.Assign(src);
  ASSERT_TRUE(dst.HasAlphaChannel());
  EXPECT_EQ(dst.Alpha(2, 2), 40);
  EXPECT_TRUE(dst.AlphaChannelOpt()->IsAlpha());
  EXPECT_EQ(dst.Pixels(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(dst.PaletteUsed(), 16);
  EXPECT_EQ(dst.DefaultDitherMethod(), ieOrdered);
  // An independent copy.
  src.SetPixels_ie8(0, 0, 7);
  src.SetAlpha(2, 2, 41);
  EXPECT_EQ(dst.Pixels_ie8(0, 0), 3);
  EXPECT_EQ(dst.Alpha(2, 2), 40);

  TIEBitmap plain(4, 4, ie8g);
  plain.Fill(200);
  TIEBitmap keep;
  keep.Assign(src);
  keep.AssignImage(plain);
  ASSERT_TRUE(keep.HasAlphaChannel());
  EXPECT_EQ(keep.Alpha(2, 2), 41);
  EXPECT_EQ(keep.Pixels_ie8(1, 1), 200);
  EXPECT_FALSE(keep.Full());

  // Assigning a bitmap with no alpha or palette removes both, and PaletteUsed returns to 256.
  dst.Assign(plain);
  EXPECT_FALSE(dst.HasAlphaChannel());
  EXPECT_EQ(dst.PaletteLength(), 0);
  EXPECT_EQ(dst.PaletteUsed(), 256);
}

// The kept 2x2 plane grows to 6x5. The old value at (1,1) stays, and the new area is opaque.
TEST(BitmapAlpha, AssignImageOfAnotherSizeResizesTheKeptPlane) {
  TIEBitmap b(2, 2, ie8g);
  b.SetAlpha(1, 1, 10);
  TIEBitmap big(6, 5, ie8g);
  big.Fill(1);
  b.AssignImage(big);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 6);
  EXPECT_EQ(b.AlphaChannelOpt()->Height(), 5);
  EXPECT_EQ(b.Alpha(1, 1), 10);
  EXPECT_EQ(b.Alpha(5, 4), 255);
}

// A 3 x 2 ie48RGB page whose alpha is 1000 * (3 * y + x) + 7 at 16 bits, with the
// high bytes in its 8-bit plane.
TIEBitmap DeepAlphaPage() {
  TIEBitmap b(3, 2, ie48RGB);
  auto deep = std::make_unique<TIEBitmap>(3, 2, ie16g);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const auto a = static_cast<std::uint16_t>(1000 * (3 * y + x) + 7);
      deep->SetPixels_ie16g(x, y, a);
      b.SetAlpha(x, y, static_cast<std::uint8_t>(a >> 8));
    }
  b.SetDeepAlpha(std::move(deep));
  return TIEBitmap(b);
}

// DeepAlpha answers only while the 16-bit plane agrees with the 8-bit plane. SwitchTo moves it
// both ways intact. A changed alpha byte, a resize, or a removed plane makes it null. After
// removal, the stored deep plane itself is gone too.
TEST(BitmapAlpha, DeepAlphaServesOnlyWhileItMatchesThe8BitPlane) {
  TIEBitmap b = DeepAlphaPage();  // a copy: Assign carries the deep plane
  ASSERT_NE(b.DeepAlpha(), nullptr);
  EXPECT_EQ(b.DeepAlpha()->Pixels_ie16g(2, 1), 5007);
  {
    TIEBitmap moved;
    b.SwitchTo(moved);
    ASSERT_NE(moved.DeepAlpha(), nullptr);
    moved.SwitchTo(b);
  }
  // An 8-bit plane changed on its own, or resized, or gone: the deep plane is unused.
  b.SetAlpha(1, 0, 200);
  EXPECT_EQ(b.DeepAlpha(), nullptr);
  TIEBitmap grown = DeepAlphaPage();
  grown.Resize(4, 2);
  EXPECT_EQ(grown.DeepAlpha(), nullptr);
  TIEBitmap removed = DeepAlphaPage();
  removed.RemoveAlphaChannel();
  removed.AlphaChannel()->Fill(0);
  EXPECT_EQ(removed.DeepAlpha(), nullptr);
  EXPECT_EQ(removed.DeepAlphaPlane(), nullptr);
}

// Orientations 2 to 8 each move or turn the page. Mapping each deep value back with (v - 7) / 1000
// must give each index 0 to 5 exactly once, so no value is lost or duplicated.
TEST(BitmapAlpha, DeepAlphaTurnsWithThePage) {
  for (int orientation = 2; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    TIEBitmap b = DeepAlphaPage();
    AdjustOrientation(b, orientation);
    const TIEBitmap* deep = b.DeepAlpha();
    ASSERT_NE(deep, nullptr);
    ASSERT_EQ(deep->Width(), b.Width());
    // Every value is still there, each beside its own high byte.
    std::vector<int> seen;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) seen.push_back((deep->Pixels_ie16g(x, y) - 7) / 1000);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

// Green of pixel 0: 255 + floor((200 - 255) * 128 / 256) = 255 - 28 = 227. Pixel 1: red 100 +
// floor(-100 * 64 / 256) = 75, green 255 + floor(-255 * 64 / 256) = 191.
TEST(BitmapAlpha, RemoveWithMergeBlendsTowardsTheBackground) {
  TIEBitmap b(2, 1, ie24RGB);
  b.SetPixels_ie24RGB(0, 0, TRGB{200, 200, 200});
  b.SetPixels_ie24RGB(1, 0, TRGB{0, 0, 0});
  b.SetAlpha(0, 0, 128);
  b.SetAlpha(1, 0, 64);
  b.RemoveAlphaChannel(true, TRGB{100, 255, 100});
  EXPECT_FALSE(b.HasAlphaChannel());
  // bg + floor((c - bg) * alpha / 256)
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{150, 227, 150}));
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{75, 191, 75}));

  // Without merge, the plane is dropped and the colours stay as they were, even at alpha 0.
  TIEBitmap keep(1, 1, ie24RGB);
  keep.SetPixels_ie24RGB(0, 0, TRGB{9, 9, 9});
  keep.SetAlpha(0, 0, 0);
  keep.RemoveAlphaChannel(false, TRGB{0, 0, 0});
  EXPECT_FALSE(keep.HasAlphaChannel());
  EXPECT_EQ(keep.Pixels_ie24RGB(0, 0), (TRGB{9, 9, 9}));
}

// The value wraps or truncates to the format: 300 gives 44 in ie8g, and 7.9 gives index 7. ie16g
// stores 0x1234 low byte first. ie48RGB repeats each 8-bit component into both bytes, so 0x80
// becomes 0x8080. Full is set only when the fill is the format's white or maximum.
TEST(BitmapFill, EveryFormatGetsItsPixelAndFullFlag) {
  const TRGB white{255, 255, 255};
  struct Case {
    TIEPixelFormat pf;
    double value;
    std::vector<std::uint8_t> pixel;  // bytes of pixel (1,1); for ie1g the first byte of the row
    bool full;
  } cases[] = {
      {ie1g, 0, {0x00}, false},
      {ie1g, 1, {0xFF}, true},
      {ie8g, 255, {255}, true},
      {ie8g, 300, {44}, false},
      {ie8p, 7.9, {7}, false},
      {ie16g, 65535, {0xFF, 0xFF}, true},
      {ie16g, 0x1234, {0x34, 0x12}, false},
      {ie24RGB, 0x0000FF, {0, 0, 255}, false},
      {ie24RGB, 0xFFFFFF, {255, 255, 255}, true},
      {ie48RGB, 0x00FF80, {0x80, 0x80, 0xFF, 0xFF, 0, 0}, false},
      {ie48RGB, 0xFFFFFF, {255, 255, 255, 255, 255, 255}, true},
      {ie32RGB, 0x123456, {0x12, 0x34, 0x56, 0}, false},
  };
  for (const Case& c : cases) {
    TIEBitmap b(3, 2, c.pf);
    b.Fill(c.value);
    // Pixel (1,1) begins one pixel's bytes into row 1. In ie1g it shares the first byte with pixel
    // 0.
    const std::int64_t off = c.pf == ie1g ? 0 : IEPixelFormat2BitCount[c.pf] / 8;
    const std::uint8_t* p = b.GetScanLine(1) + off;
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + c.pixel.size()), c.pixel) << "format " << int(c.pf);
    EXPECT_EQ(b.Full(), c.full) << "format " << int(c.pf);
  }
  TIEBitmap f(2, 2, ie32f);
  f.Fill(1.0);
  EXPECT_EQ(f.Pixels_ie32f(1, 1), 1.0f);
  EXPECT_TRUE(f.Full());
  f.Fill(0.25);
  EXPECT_EQ(f.Pixels_ie32f(0, 1), 0.25f);
  EXPECT_FALSE(f.Full());

  TIEBitmap cmyk(2, 2, ieCMYK);
  cmyk.Fill(0xFFFFFF);
  EXPECT_EQ(cmyk.Pixels_ieCMYK(1, 1), RGB2CMYK(white));
  EXPECT_TRUE(cmyk.Full());
  TIEBitmap lab(2, 2, ieCIELab);
  lab.Fill(0x0000FF);
  EXPECT_EQ(lab.Pixels_ieCIELab(1, 0), RGB2CIELAB(TRGB{0, 0, 255}));
  EXPECT_FALSE(lab.Full());
}

// FillRect takes corner coordinates, both ends included, and clips them to the bitmap. From -5 to
// 2, columns 0 to 2 of row 1 are cleared. SyncFull works Full out again from the pixels, ignoring
// the padding bits after the tenth pixel.
TEST(BitmapFill, FillRectClipsAndSyncFullChecksUsedBytes) {
  TIEBitmap b(10, 3, ie1g);
  b.Fill(1);
  b.FillRect(-5, 1, 2, 1, 0);
  EXPECT_FALSE(b.Full());
  for (int x = 0; x < 10; ++x) EXPECT_EQ(b.Pixels_ie1g(x, 1), x > 2) << x;
  EXPECT_TRUE(b.Pixels_ie1g(0, 0));
  b.FillRect(0, 1, 2, 1, 1);
  b.SyncFull();
  EXPECT_TRUE(b.Full());
  TIEBitmap g(5, 3, ie8g);
  g.Fill(255);
  g.SetFull(false);
  g.SyncFull();
  EXPECT_TRUE(g.Full());
  // Clipped to the single pixel (4,2); one value below 255 is enough to clear Full.
  g.FillRect(4, 2, 100, 100, 254);
  g.SyncFull();
  EXPECT_FALSE(g.Full());
  EXPECT_EQ(g.Pixels_ie8(4, 2), 254);
  EXPECT_EQ(g.Pixels_ie8(3, 2), 255);
}

// 16-bit grey reads as its high byte. Float 0.5 gives 127, and 7.0 is clamped to 255. In ie1g,
// pixel 8 is the top bit of byte 1. ie32RGB drops its fourth byte.
TEST(BitmapPixels, ReadsAnyFormatAsRGB) {
  TIEBitmap p(1, 1, ie8p);
  p.SetPalette(5, TRGB{1, 2, 3});
  p.SetPixels_ie8(0, 0, 5);
  EXPECT_EQ(p.Pixels(0, 0), (TRGB{1, 2, 3}));
  TIEBitmap g16(1, 1, ie16g);
  g16.SetPixels_ie16g(0, 0, 0xAB12);
  EXPECT_EQ(g16.Pixels(0, 0), (TRGB{0xAB, 0xAB, 0xAB}));
  TIEBitmap f(2, 1, ie32f);
  f.SetPixels_ie32f(0, 0, 0.5f);
  f.SetPixels_ie32f(1, 0, 7.0f);
  EXPECT_EQ(f.Pixels(0, 0), (TRGB{127, 127, 127}));
  EXPECT_EQ(f.Pixels(1, 0), (TRGB{255, 255, 255}));
  TIEBitmap c48(1, 1, ie48RGB);
  c48.SetPixels_ie48RGB(0, 0, TRGB48{0x1100, 0x2200, 0x33FF});
  EXPECT_EQ(c48.Pixels(0, 0), (TRGB{0x33, 0x22, 0x11}));
  TIEBitmap c32(1, 1, ie32RGB);
  c32.SetPixels_ie32RGB(0, 0, TRGBA{1, 2, 3, 4});
  EXPECT_EQ(c32.Pixels(0, 0), (TRGB{1, 2, 3}));
  TIEBitmap bw(9, 1, ie1g);
  bw.Fill(0);
  bw.SetPixels_ie1g(8, 0, true);
  EXPECT_EQ(bw.GetScanLine(0)[1], 0x80);
  EXPECT_EQ(bw.Pixels(8, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(bw.Pixels(7, 0), (TRGB{0, 0, 0}));
  TIEBitmap cm(1, 1, ieCMYK);
  cm.SetPixels_ieCMYK(0, 0, TCMYK{10, 20, 30, 40});
  EXPECT_EQ(cm.Pixels(0, 0), CMYK2RGB(TCMYK{10, 20, 30, 40}));
  EXPECT_EQ(TColor2TRGB(0x123456), (TRGB{0x12, 0x34, 0x56}));
}

// Indexes 256 and -1 are ignored, and reading 256 returns black. CopyPaletteTo carries the length
// and PaletteUsed even into a grey bitmap. Copying from a bitmap without a palette clears the
// target's palette and resets used to 256.
TEST(BitmapPalette, OutOfRangeIgnoredAndCopyCarriesLengthAndUsed) {
  TIEBitmap p(2, 2, ie8p);
  p.SetPalette(256, TRGB{9, 9, 9});
  p.SetPalette(-1, TRGB{9, 9, 9});
  EXPECT_EQ(p.GetPalette(256), (TRGB{0, 0, 0}));
  p.SetPalette(255, TRGB{4, 5, 6});
  p.SetPaletteUsed(2);
  TIEBitmap g(2, 2, ie8g);
  p.CopyPaletteTo(g);
  EXPECT_EQ(g.PaletteLength(), 256);
  EXPECT_EQ(g.GetPalette(255), (TRGB{4, 5, 6}));
  EXPECT_EQ(g.PaletteUsed(), 2);
  TIEBitmap none(2, 2, ie24RGB);
  none.CopyPaletteTo(g);
  EXPECT_EQ(g.PaletteLength(), 0);
  EXPECT_EQ(g.PaletteBuffer(), nullptr);
  EXPECT_EQ(g.PaletteUsed(), 256);
}

// The offset is the size difference times the alignment: 0 for left or top, half for centre, all
// of it for right or bottom. Centring width 4 in 6 gives 1, and right-aligning it in 3 gives -1.
// Uncovered pixels take 99, and an alpha of 255 creates no plane.
TEST(BitmapResize, PlacesOldContentByAlignment) {
  struct Case {
    int w, h;
    TIEHAlign ha;
    TIEVAlign va;
    int dx, dy;  // where the old (0,0) lands
  } cases[] = {
      {6, 5, iehLeft, ievTop, 0, 0},      {6, 5, iehCenter, ievCenter, 1, 1}, {6, 5, iehRight, ievBottom, 2, 2},
      {2, 2, iehCenter, ievCenter, -1, 0}, {3, 1, iehRight, ievBottom, -1, -2},
  };
  for (const Case& c : cases) {
    TIEBitmap b(4, 3, ie8g);
    PaintIndex(b);
    b.Resize(c.w, c.h, 99, 255, c.ha, c.va);
    ASSERT_EQ(b.Width(), c.w);
    ASSERT_EQ(b.Height(), c.h);
    EXPECT_FALSE(b.HasAlphaChannel());
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const int sx = x - c.dx, sy = y - c.dy;
        const int want = (sx >= 0 && sx < 4 && sy >= 0 && sy < 3) ? 10 * sy + sx : 99;
        EXPECT_EQ(b.Pixels_ie8(x, y), want) << c.w << "x" << c.h << " at " << x << "," << y;
      }
  }
}

// Right-aligned, old column 0 lands at 12 - 3 = 9. An alpha of 0 creates a plane: old pixels are
// 255 and the new area is 0. When a plane already exists, old values are kept and only the new
// area takes the given alpha, here 7.
TEST(BitmapResize, OneBitContentShiftsAndAlphaFillsNewArea) {
  TIEBitmap b(3, 1, ie1g);
  b.Fill(0);
  b.SetPixels_ie1g(0, 0, true);
  b.Resize(12, 2, 0, 0, iehRight, ievTop);
  for (int x = 0; x < 12; ++x) EXPECT_EQ(b.Pixels_ie1g(x, 0), x == 9) << x;
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(9, 0), 255);
  EXPECT_EQ(b.Alpha(8, 0), 0);
  EXPECT_EQ(b.Alpha(11, 1), 0);

  TIEBitmap c(2, 2, ie24RGB);
  c.Fill(0);
  c.SetAlpha(1, 1, 50);
  c.Resize(3, 3, 0xFFFFFF, 7, iehLeft, ievTop);
  EXPECT_EQ(c.Alpha(1, 1), 50);
  EXPECT_EQ(c.Alpha(0, 0), 255);
  EXPECT_EQ(c.Alpha(2, 2), 7);
  EXPECT_EQ(c.Pixels(2, 2), (TRGB{255, 255, 255}));
}

// SetWidth and SetHeight keep the top-left part and clear Full, and the alpha plane follows the
// new size. On an empty bitmap, SetWidth only records the number.
TEST(BitmapSize, SetWidthAndHeightCopyTheCommonPart) {
  TIEBitmap b(4, 3, ie8g);
  PaintIndex(b);
  b.SetAlpha(1, 2, 33);
  b.SetFull(true);
  b.SetWidth(2);
  EXPECT_EQ(b.Width(), 2);
  EXPECT_FALSE(b.Full());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(b.Pixels_ie8(x, y), 10 * y + x);
  b.SetHeight(5);
  EXPECT_EQ(b.Height(), 5);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(b.Pixels_ie8(1, y), 10 * y + 1);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 2);
  EXPECT_EQ(b.AlphaChannelOpt()->Height(), 5);
  EXPECT_EQ(b.Alpha(1, 2), 33);

  TIEBitmap empty;
  empty.SetWidth(7);
  EXPECT_EQ(empty.Width(), 7);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.Allocate(7, 1, ie8g));  // a stored number is not storage
  EXPECT_NE(empty.GetScanLine(0), nullptr);
}

// At 8-bit alignment, a row of 3 ie24RGB pixels is 72 bits, which is 9 bytes. Pixels and alpha
// survive the change. 12 bits is not whole bytes, so the old alignment stays.
TEST(BitmapSize, BitAlignmentChangeReLaysRows) {
  TIEBitmap b(3, 4, ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) b.SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(x), std::uint8_t(y), 7});
  b.SetAlpha(2, 3, 1);
  b.SetBitAlignment(8);
  EXPECT_EQ(b.BitAlignment(), 8);
  EXPECT_EQ(b.Rowlen(), 9);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(b.Pixels_ie24RGB(x, y), (TRGB{std::uint8_t(x), std::uint8_t(y), 7}));
  EXPECT_EQ(b.Alpha(2, 3), 1);
  b.SetBitAlignment(12);  // not a whole number of bytes: refused
  EXPECT_EQ(b.BitAlignment(), 8);
}

// t's own 9x9 image is replaced. a is left empty with no palette or alpha, and can still be
// allocated again.
TEST(BitmapCopy, SwitchToMovesEverythingAndLeavesSourceEmpty) {
  TIEBitmap a(3, 3, ie8p);
  a.Fill(2);
  a.SetPalette(2, TRGB{5, 6, 7});
  a.SetAlpha(0, 0, 11);
  TIEBitmap t(9, 9, ie24RGB);
  a.SwitchTo(t);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.HasAlphaChannel());
  EXPECT_EQ(a.PaletteLength(), 0);
  EXPECT_EQ(t.Width(), 3);
  EXPECT_EQ(t.PixelFormat(), ie8p);
  EXPECT_EQ(t.Pixels(1, 1), (TRGB{5, 6, 7}));
  EXPECT_EQ(t.Alpha(0, 0), 11);
  EXPECT_TRUE(a.Allocate(3, 3, ie8p));
}

// In ie24RGB, x = 3 is 3 * 3 = 9 bytes into the row. For ie1g the pointer stays at the row start
// even for x = 9.
TEST(BitmapCopy, GetSegmentOffsetsWholeBytePixels) {
  TIEBitmap b(8, 2, ie24RGB);
  EXPECT_EQ(b.GetSegment(1, 3, 2), b.GetScanLine(1) + 9);
  TIEBitmap bw(16, 2, ie1g);
  EXPECT_EQ(bw.GetSegment(1, 9, 2), bw.GetScanLine(1));
}

}  // namespace
}  // namespace quire
