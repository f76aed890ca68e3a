/*
 * Checks how ResampleImage and TIEImageProc route each pixel format and filter. It covers the
 * result format, routes that convert to ie24RGB, one-pixel sources, alpha planes, same-size
 * copies, copying versus working in place, progress reports and file-located bitmaps. TableFormat
 * states the expected format and is checked against both ResampleResultFormat and the real output.
 * Bitmaps come from test::MakeRandom with fixed seeds, so paired runs see the same pixels and are
 * compared byte for byte.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "resample_test_util.h"

namespace quire {
namespace {

constexpr TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
// One filter per family; SinglePixelFillsTheTarget walks every value from rfNone to rfProjectWB
// instead.
constexpr TResampleFilter kFamilies[] = {rfNone,     rfLanczos3, rfTriangle,  rfFastLinear,
                                         rfBilinear, rfBicubic,  rfProjectBW, rfProjectWB};

// rfNone keeps the format and ie8g always stays ie8g. Otherwise projections give ie1g, area
// filters keep ie16g and ie48RGB, and everything else becomes ie24RGB.
TIEPixelFormat TableFormat(TIEPixelFormat f, TResampleFilter r) {
  const bool project = r == rfProjectBW || r == rfProjectWB;
  const bool area = r == rfBilinear || r == rfBicubic;
  if (r == rfNone) return f;
  switch (f) {
    case ie1g:
      return project ? ie1g : ie24RGB;
    case ie8g:
      // This holds under projections too, because a gray plane projects as rfFastLinear.
      return ie8g;
    case ie16g:
    case ie48RGB:
      return project ? ie1g : (area ? f : ie24RGB);
    default:
      return project ? ie1g : ie24RGB;
  }
}

TEST(Dispatch, ResultingPixelFormats) {
  for (const TIEPixelFormat fmt : kFormats)
    for (const TResampleFilter f : kFamilies) {
      SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " filter " << int(f));
      EXPECT_EQ(ResampleResultFormat(fmt, f), TableFormat(fmt, f));
      for (const bool enlarge : {false, true}) {
        // Each case runs both a reduction (12x10 to 7x5) and an enlargement (to 19x13).
        TIEBitmap b = test::MakeRandom(12, 10, fmt, 2);
        ASSERT_TRUE(ResampleImage(b, enlarge ? 19 : 7, enlarge ? 13 : 5, f, false));
        EXPECT_EQ(b.PixelFormat(), TableFormat(fmt, f));
        EXPECT_EQ(b.Width(), enlarge ? 19 : 7);
        EXPECT_EQ(b.Height(), enlarge ? 13 : 5);
      }
    }
}

// Formats without a route of their own go through ie24RGB; area filters on
// them run as rfTriangle, and gray planes project as rfFastLinear.
TEST(Dispatch, ConvertedRoutesEqualTheirEquivalents) {
  struct Route {
    TIEPixelFormat fmt;
    TResampleFilter asked, runs;
    bool via24;
  };
  for (const Route r : {Route{ie8p, rfBicubic, rfTriangle, true}, Route{ie32RGB, rfBilinear, rfTriangle, true},
                        Route{ie16g, rfLanczos3, rfLanczos3, true}, Route{ie48RGB, rfProjectBW, rfProjectBW, true},
                        Route{ieCMYK, rfFastLinear, rfFastLinear, true}, Route{ie8g, rfProjectWB, rfFastLinear, false},
                        Route{ie8g, rfProjectBW, rfFastLinear, false}}) {
    SCOPED_TRACE(testing::Message() << "fmt " << int(r.fmt) << " filter " << int(r.asked));
    TIEBitmap a = test::MakeRandom(23, 17, r.fmt, 6);
    TIEBitmap b;
    // via24 converts first, matching the route the format takes internally. ie8g has its own route
    // and is only copied.
    if (r.via24) {
      b.Allocate(23, 17, ie24RGB);
      b.CopyAndConvertFormat(a);
    } else {
      b.Assign(a);
    }
    ASSERT_TRUE(ResampleImage(a, 11, 9, r.asked, false));
    ASSERT_TRUE(ResampleImage(b, 11, 9, r.runs, false));
    EXPECT_EQ(a.PixelFormat(), b.PixelFormat());
    EXPECT_EQ(test::Bytes(a), test::Bytes(b));
  }
}

// A one-pixel source fills the whole target with that pixel.
TEST(Dispatch, SinglePixelFillsTheTarget) {
  for (const TIEPixelFormat fmt : kFormats)
    for (int f = rfNone; f <= rfProjectWB; ++f) {
      SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " filter " << f);
      TIEBitmap b = test::MakeRandom(1, 1, fmt, 12);
      ASSERT_TRUE(ResampleImage(b, 5, 3, TResampleFilter(f), false));
      ASSERT_EQ(b.PixelFormat(), ResampleResultFormat(fmt, TResampleFilter(f)));
      if (b.PixelFormat() == ie1g) {
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 5; ++x) ASSERT_EQ(b.Pixels_ie1g(x, y), b.Pixels_ie1g(0, 0));
        continue;
      }
      // n is bytes per pixel, and every pixel is compared with the first pixel of row 0.
      const int n = b.BitCount() / 8;
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) ASSERT_EQ(0, std::memcmp(b.GetScanLine(y) + n * x, b.GetScanLine(0), size_t(n)));
    }
  struct Px {
    TResampleFilter f;
    TRGB colour;
    bool white;
  };
  // rfProjectBW gives white unless all channels are below 128, and rfProjectWB gives white only if
  // all are above 128. That is why (10,20,127) goes black and (128,255,255) fails the white test.
  for (const Px p :
       {Px{rfProjectBW, CreateRGB(10, 20, 127), false}, Px{rfProjectBW, CreateRGB(128, 128, 128), true},
        Px{rfProjectWB, CreateRGB(129, 200, 255), true}, Px{rfProjectWB, CreateRGB(128, 255, 255), false}}) {
    TIEBitmap b;
    b.Allocate(1, 1, ie24RGB);
    b.SetPixels_ie24RGB(0, 0, p.colour);
    ASSERT_TRUE(ResampleImage(b, 4, 4, p.f, false));
    EXPECT_EQ(b.Pixels_ie1g(3, 3), p.white);
  }
  // A palette pixel comes out as ie24RGB carrying its palette colour.
  TIEBitmap pal = test::MakeRandom(1, 1, ie8p, 1);
  const TRGB colour = pal.GetPalette(pal.Pixels_ie8(0, 0));
  ASSERT_TRUE(ResampleImage(pal, 3, 2, rfLanczos3, false));
  EXPECT_EQ(pal.Pixels_ie24RGB(2, 1), colour);
  TIEBitmap rgb = test::MakeRandom(1, 1, ie24RGB, 1);
  const TRGB c = rgb.Pixels_ie24RGB(0, 0);
  ASSERT_TRUE(ResampleImage(rgb, 6, 6, rfBicubic, false));
  EXPECT_EQ(rgb.Pixels_ie24RGB(5, 5), c);
}

// The alpha plane follows the picture: by nearest pixel for rfNone, else the
// plane is resampled as a gray plane with the same filter; Full is carried over.
TEST(Dispatch, AlphaPlanes) {
  // The alpha plane is reduced in width (21 to 9) and enlarged in height (15 to 31) in the same
  // run.
  for (const TIEPixelFormat fmt : {ie24RGB, ie1g, ie8g, ie48RGB})
    for (const TResampleFilter f : kFamilies)
      for (const bool full : {false, true}) {
        SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " filter " << int(f));
        TIEBitmap b = test::MakeRandom(21, 15, fmt, 4);
        TIEBitmap plane = test::MakeRandom(21, 15, ie8g, 5);
        b.AlphaChannel()->AssignImage(plane);
        b.AlphaChannelOpt()->SetFull(full);
        ASSERT_TRUE(ResampleImage(b, 9, 31, f, false));
        ASSERT_TRUE(b.HasAlphaChannel());
        const TIEBitmap* a = b.AlphaChannelOpt();
        EXPECT_EQ(a->Width(), 9);
        EXPECT_EQ(a->Height(), 31);
        EXPECT_EQ(a->PixelFormat(), ie8g);
        EXPECT_EQ(a->Full(), full);
        // Resampling the same plane on its own with the same filter gives the expected alpha
        // bytes.
        ASSERT_TRUE(ResampleImage(plane, 9, 31, f, false));
        EXPECT_EQ(test::Bytes(*a), test::Bytes(plane));
      }
}

TEST(Dispatch, SameSizeIsAnExactCopyWithAlpha) {
  TIEBitmap src = test::MakeRandom(13, 7, ie24RGB, 3);
  src.AlphaChannel()->AssignImage(test::MakeRandom(13, 7, ie8g, 4));
  TIEImageProc proc(&src);
  TIEBitmap target;
  // Same-size ResampleTo still succeeds and copies the pixels and alpha unchanged.
  ASSERT_TRUE(proc.ResampleTo(target, 13, 7, rfLanczos3, false));
  EXPECT_EQ(test::Bytes(target), test::Bytes(src));
  ASSERT_TRUE(target.HasAlphaChannel());
  EXPECT_EQ(test::Bytes(*target.AlphaChannelOpt()), test::Bytes(*src.AlphaChannelOpt()));
}

TEST(Processor, ResampleToLeavesTheSourceAndResampleWorksInPlace) {
  TIEBitmap src = test::MakeRandom(40, 30, ie24RGB, 8);
  const auto before = test::Bytes(src);
  TIEImageProc proc(&src);
  TIEBitmap target;
  // Height -1 follows the proportions: 30 * 100 / 40 = 75.
  ASSERT_TRUE(proc.ResampleTo(target, 100, -1, rfMitchell, true));
  EXPECT_EQ(target.Width(), 100);
  EXPECT_EQ(target.Height(), 75);
  EXPECT_EQ(test::Bytes(src), before);

  ASSERT_TRUE(proc.Resample(100, -1, rfMitchell, true));
  // Resample replaces the pixels but keeps the same attached bitmap object.
  EXPECT_EQ(proc.AttachedIEBitmap(), &src);
  EXPECT_EQ(test::Bytes(src), test::Bytes(target));
  // Nothing to do: no bitmap, or the same size.
  EXPECT_FALSE(proc.Resample(100, 75, rfMitchell, true));
  TIEImageProc none;
  EXPECT_FALSE(none.Resample(10, 10, rfTriangle, false));
  TIEBitmap empty;
  // An empty bitmap gives false and is left empty.
  EXPECT_FALSE(ResampleImage(empty, 10, 10, rfTriangle, false));
  EXPECT_TRUE(empty.IsEmpty());
}

// Resampling in place keeps the bitmap's row layout and dither setting; byte
// rows give the same pixels as rows padded to 4 bytes.
TEST(Processor, InPlaceKeepsTheBitmapSettings) {
  for (const TResampleFilter f : {rfLanczos3, rfNone, rfFastLinear, rfBicubic, rfProjectBW}) {
    SCOPED_TRACE(int(f));
    const TIEBitmap src = test::MakeRandom(37, 23, ie24RGB, 2);
    TIEBitmap packed(src);
    // 8-bit alignment makes rows 111 bytes, which is not a multiple of 4, while padded keeps the
    // default layout.
    packed.SetBitAlignment(8);
    packed.SetDefaultDitherMethod(ieOrdered);
    ASSERT_EQ(packed.Rowlen(), 37 * 3);
    TIEBitmap padded(src);
    ASSERT_TRUE(ResampleImage(packed, 19, 41, f, false));
    ASSERT_TRUE(ResampleImage(padded, 19, 41, f, false));
    EXPECT_EQ(packed.BitAlignment(), 8);
    EXPECT_EQ(packed.DefaultDitherMethod(), ieOrdered);
    EXPECT_EQ(test::Bytes(packed), test::Bytes(padded));
  }
}

TEST(Processor, ReportsProgress) {
  for (const TResampleFilter f : {rfLanczos3, rfNone, rfFastLinear, rfBicubic, rfProjectBW}) {
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "filter " << int(f) << " threads " << threads);
      // ThreadCountScope sets the worker count while it lives. With 2 threads the callback may run
      // on a worker, so it locks m.
      test::ThreadCountScope scope(threads);
      TIEBitmap src = test::MakeRandom(120, 90, ie24RGB, 8);
      TIEImageProc proc(&src);
      std::mutex m;
      std::vector<int> seen;
      void* sender = nullptr;
      proc.OnProgress = [&](void* s, int percent) {
        std::lock_guard<std::mutex> lock(m);
        sender = s;
        seen.push_back(percent);
      };
      ASSERT_TRUE(proc.Resample(50, 40, f, false));
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(sender, &proc);
      // Percentages must rise strictly, with no repeats.
      for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
      EXPECT_GE(seen.front(), 0);
      EXPECT_LE(seen.back(), 100);
      // The last report is at least 90, not necessarily exactly 100.
      EXPECT_GE(seen.back(), 90);
    }
  }
}

// A file-located source or target is read or written by one worker, row by
// row; the result is the same as in memory.
TEST(Dispatch, FileLocatedBitmapsGiveTheSameResult) {
  for (const TIEPixelFormat fmt : {ie24RGB, ie1g, ie8g})
    for (const TResampleFilter f : {rfLanczos3, rfNone, rfFastLinear, rfBicubic, rfProjectWB})
      for (const bool targetInFile : {false, true}) {
        SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " filter " << int(f) << " target in file "
                                        << targetInFile);
        const TIEBitmap mem = test::MakeRandom(47, 33, fmt, 10);
        TIEBitmap file;
        // A minimum file size of 1 with location ieFile makes Allocate place the bitmap in a file.
        // The asserts confirm that AssignImage keeps it there.
        file.SetMinFileSize(1);
        file.SetLocation(ieFile);
        file.Allocate(47, 33, fmt);
        ASSERT_EQ(file.Location(), ieFile);
        file.AssignImage(mem);
        ASSERT_EQ(file.Location(), ieFile);
        // Four threads, so the file route's single worker runs beside an in-memory run with
        // several workers.
        test::ThreadCountScope scope(4);
        TIEBitmap a(mem);
        ASSERT_TRUE(ResampleImage(a, 20, 51, f, false));
        TIEImageProc proc(&file);
        TIEBitmap b;
        if (targetInFile) {
          b.SetMinFileSize(1);
          b.SetLocation(ieFile);
        }
        ASSERT_TRUE(proc.ResampleTo(b, 20, 51, f, false));
        if (targetInFile) {
          EXPECT_EQ(b.Location(), ieFile);
        }
        EXPECT_EQ(test::Bytes(a), test::Bytes(b));
      }
}

}  // namespace
}  // namespace quire
