// Pixel-format conversion: colour formulas, row colour routine, the conversion
// matrix, one-bit reductions and orientation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "raster/bitmap.h"
#include "raster/convert.h"

namespace quire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Allocates the bitmap in memory and zeroes every row through GetScanLine, so bytes a test never
// writes read as 0. A failed Allocate is recorded by EXPECT_TRUE, but the bitmap is still
// returned.
std::unique_ptr<TIEBitmap> MakeBitmap(int w, int h, TIEPixelFormat f) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieMemory);
  EXPECT_TRUE(b->Allocate(w, h, f));
  // Zeroing row by row up to Rowlen covers the row padding too, so the test does not depend on how
  // rows are laid out in memory.
  for (int y = 0; y < h; ++y) std::memset(b->GetScanLine(y), 0, static_cast<std::size_t>(b->Rowlen()));
  return b;
}

// Copies exactly bytes.size() bytes into row y with no bounds check, so the caller must keep the
// data within the row length.
void SetRow(TIEBitmap& b, int y, const Bytes& bytes) { std::memcpy(b.GetScanLine(y), bytes.data(), bytes.size()); }

// Returns only the first n bytes of row y, so comparisons ignore the rest of the row and its
// padding.
Bytes GetRow(const TIEBitmap& b, int y, std::size_t n) {
  const std::uint8_t* p = b.GetScanLine(y);
  return Bytes(p, p + n);
}

// Packs the floats as their raw bytes in host order, four bytes each, so ie32f rows can be written
// with SetRow.
Bytes Floats(std::initializer_list<float> v) {
  Bytes out(v.size() * 4);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

// Packs 16-bit values as raw host-order bytes, two per value, for ie16g and ie48RGB rows and for
// the expected outputs.
Bytes Words(std::initializer_list<std::uint16_t> v) {
  Bytes out(v.size() * 2);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

// ---------------------------------------------------------------------------
// Colour formulas

TEST(ColorFormulas, GrayWeightsAndLuminance) {
  // The expected values fit integer weights of 21, 71 and 8 per hundred: white gives 255 * 100 /
  // 100 = 255 and red gives 5355 / 100 = 53.
  EXPECT_EQ(IEGray(255, 255, 255), 255);
  EXPECT_EQ(IEGray(255, 0, 0), 53);  // 5355 div 100
  // Worked weights: 10 * 21 + 20 * 71 + 30 * 8 = 1870, and 1870 / 100 = 18 after truncation.
  EXPECT_EQ(IEGray(CreateRGB(10, 20, 30)), (210 + 1420 + 240) / 100);
}

// One case holds the input colour, the expected CMYK bytes, and the colour expected after
// converting those bytes back, which may differ from the input by truncation.
struct CmykCase {
  TRGB rgb;
  TCMYK cmyk;
  TRGB back;
};

TEST(ColorFormulas, RGBToCMYKAndBack) {
  // In these cases the fourth byte holds the largest channel and the first three hold each channel
  // times 255 divided by it. For (100, 50, 25): 50 * 255 / 100 = 127 and 25 * 255 / 100 = 63;
  // back, 127 * 100 / 255 = 49, hence G 49. Black has a largest channel of 0 and is expected as
  // 255, 255, 255, 0.
  const CmykCase cases[] = {
      {CreateRGB(0, 0, 0), {255, 255, 255, 0}, CreateRGB(0, 0, 0)},
      {CreateRGB(255, 0, 0), {255, 0, 0, 255}, CreateRGB(255, 0, 0)},
      {CreateRGB(255, 255, 255), {255, 255, 255, 255}, CreateRGB(255, 255, 255)},
      {CreateRGB(100, 50, 25), {255, 127, 63, 100}, CreateRGB(100, 49, 24)},
  };
  for (const auto& c : cases) {
    // Streams the input channels so a failing case can be identified.
    EXPECT_EQ(RGB2CMYK(c.rgb), c.cmyk) << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b);
    EXPECT_EQ(CMYK2RGB(c.cmyk), c.back);
  }
}

struct LabCase {
  TRGB rgb;
  TCIELab lab;
};

TEST(ColorFormulas, RGBToCIELab) {
  // Reference: sRGB red is L 53.24, a 80.09, b 67.20; L is stored scaled by 2.55.
  const LabCase cases[] = {
      {CreateRGB(255, 0, 0), {135, 80, 67}},
      {CreateRGB(0, 255, 0), {223, -86, 83}},
      {CreateRGB(0, 0, 255), {82, 79, -107}},
      {CreateRGB(0, 0, 0), {0, 0, 0}},
      {CreateRGB(255, 255, 255), {255, 0, 0}},
      {CreateRGB(128, 128, 128), {136, 0, 0}},
  };
  for (const auto& c : cases) {
    // Each channel is checked separately, so a failure shows which of l, a and b is off.
    const TCIELab lab = RGB2CIELAB(c.rgb);
    EXPECT_EQ(lab.l, c.lab.l) << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b);
    EXPECT_EQ(lab.a, c.lab.a);
    EXPECT_EQ(lab.b, c.lab.b);
  }
}

TEST(ColorFormulas, CIELabToRGB) {
  // L is on the 0..255 scale here, so L 255 with a and b at 0 is white.
  EXPECT_EQ(CIELAB2RGB(TCIELab{255, 0, 0}), CreateRGB(255, 255, 255));
  EXPECT_EQ(CIELAB2RGB(TCIELab{0, 0, 0}), CreateRGB(0, 0, 0));
  // A gray of 128 encodes as L 136 but needs 137 to decode back to 128, so exact round trips are
  // not expected.
  EXPECT_EQ(CIELAB2RGB(TCIELab{137, 0, 0}), CreateRGB(128, 128, 128));
  // This is the encoding of pure green, but it comes back as (7, 255, 4), which shows the loss
  // from storing a and b as whole numbers.
  EXPECT_EQ(CIELAB2RGB(TCIELab{224, -86, 83}), CreateRGB(7, 255, 4));
  // Out-of-gamut values clamp instead of wrapping.
  const TRGB c = CIELAB2RGB(TCIELab{255, 127, -128});
  // Only the red and blue channels are checked for clamping at 255.
  EXPECT_EQ(c.r, 255);
  EXPECT_EQ(c.b, 255);
  // A round trip stays close on ordinary colours (dark saturated ones lose more
  // to the byte encoding of a and b).
  for (int r = 64; r < 256; r += 48)
    for (int g = 64; g < 256; g += 48)
      for (int b = 64; b < 256; b += 48) {
        // The loops visit 64, 112, 160 and 208 on each axis, 64 colours in all, each checked to
        // within 6 per channel.
        const TRGB back = CIELAB2RGB(RGB2CIELAB(CreateRGB(r, g, b)));
        EXPECT_NEAR(back.r, r, 6);
        EXPECT_NEAR(back.g, g, 6);
        EXPECT_NEAR(back.b, b, 6);
      }
}

TEST(ColorFormulas, YCbCrToRGB) {
  // One case holds the Y, Cb and Cr inputs and the colour expected after clamping to 0..255.
  struct Case {
    int y, cb, cr;
    TRGB rgb;
  };
  // The expected values fit the JPEG coefficients with truncation. For (100, 50, 200): R = 100 +
  // 1.402 * 72 = 200.9, stored as 200; G = 100 + 0.344 * 78 - 0.714 * 72 = 75.4, stored as 75; B =
  // 100 - 1.772 * 78 is negative, so it clamps to 0.
  const Case cases[] = {
      {128, 128, 128, CreateRGB(128, 128, 128)},
      {255, 128, 128, CreateRGB(255, 255, 255)},
      {0, 128, 255, CreateRGB(178, 0, 0)},     // R = 1.402 * 127; G negative clamps
      {76, 85, 255, CreateRGB(254, 0, 0)},     // JPEG red
      {255, 255, 255, CreateRGB(255, 120, 255)},  // clamped high
      {100, 50, 200, CreateRGB(200, 75, 0)},
  };
  // The full TRGB is compared, and the inputs are streamed to identify a failing case.
  for (const auto& c : cases) EXPECT_EQ(YCbCr2RGB(c.y, c.cb, c.cr), c.rgb) << c.y << "," << c.cb << "," << c.cr;
}

// ---------------------------------------------------------------------------
// Row colour routine

struct RowCase {
  // Label printed when a case fails.
  const char* name;
  TIEColorFormat in;
  Bytes input;
  TIEColorFormat out;
  Bytes want;
};

// Each case converts a whole row, with more than one pixel where the input allows, so the step
// between pixels is checked as well as the formula.
TEST(ConvertColorRow, EveryLayout) {
  const RowCase cases[] = {
      {"RGB->BGR", cfRGB, {1, 2, 3, 4, 5, 6}, cfBGR, {3, 2, 1, 6, 5, 4}},
      {"BGR->BGR", cfBGR, {1, 2, 3}, cfBGR, {1, 2, 3}},
      {"CMYK->BGR", cfCMYK, {255, 0, 0, 255, 255, 255, 255, 0}, cfBGR, {0, 0, 255, 0, 0, 0}},
      {"CMYK6->BGR", cfCMYK6, {0, 255, 255, 0, 9, 9, 0, 0, 0, 255, 1, 1}, cfBGR, {0, 0, 255, 0, 0, 0}},
      {"CIELab->BGR", cfCIELab, {255, 0, 0, 0, 0, 0}, cfBGR, {255, 255, 255, 0, 0, 0}},
      {"Gray8->BGR", cfGray8, {7, 200}, cfBGR, {7, 7, 7, 200, 200, 200}},
      {"RGB48->BGR", cfRGB48, {0x00, 0xFF, 0xFF, 0x00, 0x80, 0x80}, cfBGR, {0x80, 0x00, 0xFF}},
      {"RGB48BE->BGR", cfRGB48BigEndian, {0xFF, 0x00, 0x00, 0xFF, 0x80, 0x80}, cfBGR, {0x80, 0x00, 0xFF}},
      {"YCbCr->BGR", cfYCbCr, {128, 128, 128, 0, 128, 255}, cfBGR, {128, 128, 128, 0, 0, 178}},
      {"BGR->CMYK", cfBGR, {0, 0, 255, 0, 0, 0}, cfCMYK, {255, 0, 0, 255, 255, 255, 255, 0}},
      {"BGR->CIELab", cfBGR, {0, 0, 255}, cfCIELab, {135, 80, 67}},
      {"BGR->Gray8", cfBGR, {0, 0, 255, 255, 255, 255}, cfGray8, {53, 255}},
  };
  for (const auto& c : cases) {
    Bytes input = c.input;
    // Filled with 0xEE so a byte the routine fails to write stands out against the expected bytes.
    Bytes out(c.want.size(), 0xEE);
    // Bytes per input pixel, used only to derive the pixel count. The default of 3 covers RGB,
    // BGR, CIELab and YCbCr.
    const std::size_t inPixel = c.in == cfCMYK ? 4 : c.in == cfCMYK6 ? 6 : c.in == cfGray8 ? 1
                                : (c.in == cfRGB48 || c.in == cfRGB48BigEndian) ? 6 : 3;
    // For RGB48 the input words 0xFF00, 0x00FF and 0x8080 keep their high bytes as R, G and B.
    // Written as BGR that gives 0x80, 0x00, 0xFF, whichever byte order the words use.
    ConvertColorRow(input.data(), c.in, out.data(), nullptr, static_cast<std::int64_t>(input.size() / inPixel), c.out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(ConvertColorRow, CMYK6InvertsItsInputAndUnlistedPairsLeaveOutputAlone) {
  // The first four bytes come back as 255 minus each value, and the last two are untouched. The
  // inverted CMYK6 row then converts like CMYK, which is why {0, 255, 255, 0} in the layout test
  // becomes red.
  Bytes input = {10, 20, 30, 40, 1, 2};
  Bytes out(3);
  ConvertColorRow(input.data(), cfCMYK6, out.data(), nullptr, 1, cfBGR);
  EXPECT_EQ(input, (Bytes{245, 235, 225, 215, 1, 2}));

  Bytes rgb = {1, 2, 3};
  // Four bytes of 0xEE are enough for the largest output among these unlisted pairs. None of the
  // three calls may write to them.
  Bytes untouched(4, 0xEE);
  ConvertColorRow(rgb.data(), cfRGB, untouched.data(), nullptr, 1, cfCMYK);
  ConvertColorRow(rgb.data(), cfCMYK, untouched.data(), nullptr, 1, cfGray8);
  ConvertColorRow(rgb.data(), cfYCbCr, untouched.data(), nullptr, 1, cfCIELab);
  EXPECT_EQ(untouched, Bytes(4, 0xEE));
}

TEST(ConvertColorRow, WorksInPlace) {
  // Converting CMYK to BGR shrinks each pixel from 4 to 3 bytes, so the 6 bytes of output fit
  // inside the input.
  Bytes cmyk = {255, 0, 0, 255, 0, 255, 0, 255};  // red, green
  ConvertColorRow(cmyk.data(), cfCMYK, cmyk.data(), nullptr, 2, cfBGR);
  EXPECT_EQ(Bytes(cmyk.begin(), cmyk.begin() + 6), (Bytes{0, 0, 255, 0, 255, 0}));

  Bytes gray = {10, 20, 0, 0, 0, 0};
  // Gray8 to BGR grows each pixel from 1 to 3 bytes. Filling pixel 0 front to back would overwrite
  // the input byte 20 before it is read, so this case shows the routine copes with the overlap.
  ConvertColorRow(gray.data(), cfGray8, gray.data(), nullptr, 2, cfBGR);
  EXPECT_EQ(gray, (Bytes{10, 10, 10, 20, 20, 20}));

  Bytes bgr = {0, 0, 255, 0, 0, 0, 0, 0};
  // BGR to CMYK grows each pixel from 3 to 4 bytes, another overlapping case. The buffer is sized
  // to the 8 bytes of output.
  ConvertColorRow(bgr.data(), cfBGR, bgr.data(), nullptr, 2, cfCMYK);
  EXPECT_EQ(bgr, (Bytes{255, 0, 0, 255, 255, 255, 255, 0}));
}

// Set by the replacement routine so the test can tell that ConvertColorRow dispatched through
// IEConvertColorFunction.
bool gCustomCalled = false;
void CustomRoutine(void*, TIEColorFormat, void*, TIOParamsVals*, std::int64_t, TIEColorFormat) { gCustomCalled = true; }
bool gTransformCalled = false;
// Records that it was consulted and reports success, so any call to it would be visible.
bool FakeTransform(void*, TIEColorFormat, void*, TIOParamsVals*, std::int64_t, TIEColorFormat) {
  gTransformCalled = true;
  return true;
}

TEST(ConvertColorRow, ReplaceableRoutineAndColourManagementOffByDefault) {
  // Both defaults are checked before the test changes any process-wide state.
  EXPECT_FALSE(gIEColorManagement);
  EXPECT_EQ(IEConvertColorFunction, &IEDefaultConvertColorFunction);

  // With management off an installed transform is never consulted.
  gIEProfileTransform = &FakeTransform;
  Bytes in = {1, 2, 3}, out(3);
  int dummyParams = 0;
  // A non-null params pointer is passed so the transform would be reachable if management were on.
  // The BGR result shows the default routine ran instead.
  ConvertColorRow(in.data(), cfRGB, out.data(), reinterpret_cast<TIOParamsVals*>(&dummyParams), 1, cfBGR);
  EXPECT_FALSE(gTransformCalled);
  EXPECT_EQ(out, (Bytes{3, 2, 1}));
  gIEProfileTransform = nullptr;

  // The default routine is restored before the expectation, so later tests use it whatever this
  // test's outcome.
  IEConvertColorFunction = &CustomRoutine;
  ConvertColorRow(in.data(), cfRGB, out.data(), nullptr, 1, cfBGR);
  IEConvertColorFunction = &IEDefaultConvertColorFunction;
  EXPECT_TRUE(gCustomCalled);
}

// ---------------------------------------------------------------------------
// CopyAndConvertFormat matrix

struct MatrixCase {
  // One case holds the source format, the width in pixels, the bytes written to both rows, and the
  // destination format.
  TIEPixelFormat src;
  int width;
  Bytes srcRow;
  TIEPixelFormat dst;
  Bytes want;  // the first bytes of the converted row
};

// ie8p sources use the palette {0: (10, 20, 30) as R,G,B, 1: white, 2: red}.
void SetTestPalette(TIEBitmap& b) {
  // The indices used by the matrix cases are 0, 1 and 2 only.
  b.SetPalette(0, CreateRGB(10, 20, 30));
  b.SetPalette(1, CreateRGB(255, 255, 255));
  b.SetPalette(2, CreateRGB(255, 0, 0));
}

std::string Name(TIEPixelFormat f) {
  // Indexed by the enum value, so this relies on the formats running from ienull at 0 to ie32RGB
  // at 10 in this order.
  static const char* names[] = {"ienull", "ie1g",  "ie8p",   "ie8g",     "ie16g",  "ie24RGB",
                                "ie32f",  "ieCMYK", "ie48RGB", "ieCIELab", "ie32RGB"};
  return names[f];
}

TEST(CopyAndConvertFormat, Matrix) {
  // The floats 0, 0.5 and 1 are expected as bytes 0, 127 and 255: 0.5 * 255 = 127.5 truncates to
  // 127.
  const Bytes f = Floats({0.0f, 0.5f, 1.0f});
  // In ie1g, 0xA0 is 1010 0000: the leftmost pixel is the high bit, and a set bit is white.
  // Palette entry 0, R 10 G 20 B 30, is expected as bytes 30, 20, 10, so ie24RGB stores B, G, R.
  // Gray16 keeps its high byte (0x1234 gives 0x12), and byte to word uses times 257 (2 gives 514).
  // In the 48-bit to 16-bit gray case, the weights 212, 713 and 75 per thousand give (212000 +
  // 1426000 + 225000) / 1000 = 1863.
  const MatrixCase cases[] = {
      // -> ie24RGB
      {ie1g, 3, {0xA0}, ie24RGB, {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {ie8p, 3, {0, 1, 2}, ie24RGB, {30, 20, 10, 255, 255, 255, 0, 0, 255}},
      {ie8g, 2, {0, 77}, ie24RGB, {0, 0, 0, 77, 77, 77}},
      {ie16g, 1, Words({0x1234}), ie24RGB, {0x12, 0x12, 0x12}},
      {ie32f, 3, f, ie24RGB, {0, 0, 0, 127, 127, 127, 255, 255, 255}},
      {ieCMYK, 1, {255, 0, 0, 255}, ie24RGB, {0, 0, 255}},
      {ie48RGB, 1, Words({0xFF00, 0x00FF, 0x8080}), ie24RGB, {0x80, 0x00, 0xFF}},
      {ieCIELab, 1, {255, 0, 0}, ie24RGB, {255, 255, 255}},
      {ie32RGB, 1, {1, 2, 3, 4}, ie24RGB, {1, 2, 3}},
      // -> ie8g
      {ie1g, 2, {0x40}, ie8g, {0, 255}},
      {ie8p, 1, {2}, ie8g, {53}},
      {ie16g, 1, Words({0xAB12}), ie8g, {0xAB}},
      {ie24RGB, 1, {0, 0, 255}, ie8g, {53}},
      {ie32f, 3, f, ie8g, {0, 127, 255}},
      {ie48RGB, 1, Words({0xFF00, 0x0000, 0x0000}), ie8g, {53}},
      {ieCMYK, 1, {255, 0, 0, 255}, ie8g, {53}},
      {ie32RGB, 1, {255, 255, 255, 0}, ie8g, {255}},
      // -> ie16g (words, low byte first)
      {ie1g, 2, {0x40}, ie16g, Words({0, 65535})},
      {ie8p, 1, {1}, ie16g, Words({65535})},
      {ie8g, 1, {0x12}, ie16g, Words({0x1212})},
      {ie24RGB, 1, {0, 0, 255}, ie16g, Words({static_cast<std::uint16_t>(255 * 54484 / 1000)})},
      {ie32f, 2, Floats({0.5f, 1.0f}), ie16g, Words({32767, 65535})},
      {ie48RGB, 1, Words({1000, 2000, 3000}), ie16g, Words({(1000 * 212 + 2000 * 713 + 3000 * 75) / 1000})},
      {ieCIELab, 1, {255, 0, 0}, ie16g, Words({65535})},
      // -> ie32f
      {ie1g, 2, {0x40}, ie32f, Floats({0.0f, 1.0f})},
      {ie8g, 1, {51}, ie32f, Floats({0.2f})},
      {ie16g, 1, Words({65535}), ie32f, Floats({1.0f})},
      {ie24RGB, 1, {0, 255, 0}, ie32f, Floats({static_cast<float>(0.7152 * 255 / 255.0)})},
      // -> ie48RGB (words R, G, B)
      {ie1g, 2, {0x40}, ie48RGB, Words({0, 0, 0, 65535, 65535, 65535})},
      {ie8p, 1, {0}, ie48RGB, Words({10 * 257, 20 * 257, 30 * 257})},
      {ie8g, 1, {2}, ie48RGB, Words({514, 514, 514})},
      {ie16g, 1, Words({0x1234}), ie48RGB, Words({0x1234, 0x1234, 0x1234})},
      {ie24RGB, 1, {3, 2, 1}, ie48RGB, Words({257, 514, 771})},
      {ie32f, 1, Floats({1.0f}), ie48RGB, Words({65535, 65535, 65535})},
      {ieCMYK, 1, {255, 0, 0, 255}, ie48RGB, Words({65535, 0, 0})},
      // -> ie32RGB
      {ie1g, 2, {0x40}, ie32RGB, {0, 0, 0, 255, 255, 255, 255, 255}},
      {ie8p, 1, {0}, ie32RGB, {30, 20, 10, 255}},
      {ie16g, 1, Words({0x1234}), ie32RGB, {0x12, 0x12, 0x12, 255}},
      {ie24RGB, 1, {1, 2, 3}, ie32RGB, {1, 2, 3, 255}},
      {ie32f, 1, Floats({1.0f}), ie32RGB, {255, 255, 255, 255}},
      {ie48RGB, 1, Words({0x1100, 0x2200, 0x3300}), ie32RGB, {0x33, 0x22, 0x11, 255}},
      {ieCMYK, 1, {0, 255, 0, 255}, ie32RGB, {0, 255, 0, 255}},
      {ieCIELab, 1, {0, 0, 0}, ie32RGB, {0, 0, 0, 255}},
      // -> ieCMYK, ieCIELab
      {ie24RGB, 2, {0, 0, 255, 0, 0, 0}, ieCMYK, {255, 0, 0, 255, 255, 255, 255, 0}},
      {ie8g, 1, {0}, ieCMYK, {255, 255, 255, 0}},
      {ie1g, 1, {0x80}, ieCMYK, {255, 255, 255, 255}},
      {ie24RGB, 1, {0, 0, 255}, ieCIELab, {135, 80, 67}},
      {ieCMYK, 1, {255, 255, 255, 255}, ieCIELab, {255, 0, 0}},
      {ieCIELab, 1, {255, 0, 0}, ieCMYK, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    // Two rows with identical data show that every row is converted, not just the first.
    auto src = MakeBitmap(c.width, 2, c.src);
    if (c.src == ie8p) SetTestPalette(*src);
    SetRow(*src, 0, c.srcRow);
    SetRow(*src, 1, c.srcRow);
    auto dst = MakeBitmap(c.width, 2, c.dst);
    // The destination is allocated with its target format first. CopyAndConvertFormat fills it
    // from a source of the same size.
    dst->CopyAndConvertFormat(*src);
    const std::string what = Name(c.src) + " -> " + Name(c.dst);
    EXPECT_EQ(GetRow(*dst, 0, c.want.size()), c.want) << what;
    EXPECT_EQ(GetRow(*dst, 1, c.want.size()), c.want) << what << " (row 1)";
    // The source is read only, also where the conversion goes through ie24RGB.
    EXPECT_EQ(src->PixelFormat(), c.src) << what;
    EXPECT_EQ(GetRow(*src, 0, c.srcRow.size()), c.srcRow) << what;
  }
}

TEST(CopyAndConvertFormat, FileStorageGivesTheSameResult) {
  // Only the last fetched row of a file bitmap is valid: every target format is
  // converted with both bitmaps in memory and both in files, and must agree.
  const int w = 37, h = 23;
  const auto make = [&](bool file, TIEPixelFormat f) {
    auto b = std::make_unique<TIEBitmap>();
    // A minimum file size of 0 lets even this small bitmap take file storage, which the location
    // check below confirms.
    if (file) b->SetMinFileSize(0);
    b->SetLocation(file ? ieFile : ieMemory);
    EXPECT_TRUE(b->Allocate(w, h, f));
    EXPECT_EQ(b->Location(), file ? ieFile : ieMemory);
    return b;
  };
  // Loops over the formats by enum value, so this relies on ie1g through ie32RGB being contiguous.
  for (int f = ie1g; f <= ie32RGB; ++f) {
    const auto target = static_cast<TIEPixelFormat>(f);
    for (TIEDitherMethod dither : {ieThreshold, ieOrdered}) {
      // The ordered dither is tried only for one-bit output. ie24RGB is skipped because the source
      // is already ie24RGB, and a same-format call changes nothing.
      if ((dither == ieOrdered && target != ie1g) || target == ie24RGB) continue;
      std::unique_ptr<TIEBitmap> results[2];
      for (int file = 0; file < 2; ++file) {
        auto src = make(file == 1, ie24RGB);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) src->SetPixels_ie24RGB(x, y, CreateRGB(x * 7, y * 11, (x * y) % 256));
        results[file] = make(file == 1, target);
        results[file]->SetDefaultDitherMethod(dither);
        results[file]->CopyAndConvertFormat(*src);
      }
      // The number of bytes that hold pixels. For ie1g, (37 * 1 + 7) / 8 = 5.
      const auto used = static_cast<std::size_t>((std::int64_t(w) * results[0]->BitCount() + 7) / 8);
      for (int y = 0; y < h; ++y) {
        Bytes a = GetRow(*results[0], y, used), b = GetRow(*results[1], y, used);
        // 37 % 8 = 5, so only the 5 high bits of the last byte are pixels. 0xF8 clears the 3
        // padding bits.
        if (target == ie1g && w % 8) a.back() &= 0xF8, b.back() &= 0xF8;  // padding bits
        ASSERT_EQ(a, b) << Name(target) << " row " << y;
      }
      if (target == ie8p) {
        // For ie8p the quantizer must also produce the same palette whatever the storage.
        for (int i = 0; i < 256; ++i) ASSERT_EQ(results[0]->GetPalette(i), results[1]->GetPalette(i));
      }
    }
  }
}

TEST(CopyAndConvertFormat, To8pPalettes) {
  {  // ie1g: entry 0 black, entry 1 white, index = bit
    auto src = MakeBitmap(3, 1, ie1g);
    SetRow(*src, 0, {0x40});
    auto dst = MakeBitmap(3, 1, ie8p);
    dst->CopyAndConvertFormat(*src);
    EXPECT_EQ(GetRow(*dst, 0, 3), (Bytes{0, 1, 0}));
    EXPECT_EQ(dst->GetPalette(0), CreateRGB(0, 0, 0));
    EXPECT_EQ(dst->GetPalette(1), CreateRGB(255, 255, 255));
  }
  for (TIEPixelFormat f : {ie8g, ie16g}) {  // gray ramp, index = gray byte
    auto src = MakeBitmap(2, 1, f);
    // For ie16g the index is the high byte of each word: 0x0900 gives 9 and 0xC8FF gives 200.
    SetRow(*src, 0, f == ie8g ? Bytes{9, 200} : Words({0x0900, 0xC8FF}));
    auto dst = MakeBitmap(2, 1, ie8p);
    dst->CopyAndConvertFormat(*src);
    EXPECT_EQ(GetRow(*dst, 0, 2), (Bytes{9, 200})) << Name(f);
    for (int i : {0, 9, 128, 255}) EXPECT_EQ(dst->GetPalette(i), CreateRGB(i, i, i));
  }
  for (TIEPixelFormat f : {ie24RGB, ieCMYK}) {  // quantizer; CMYK goes through ie24RGB
    auto src = MakeBitmap(4, 1, f);
    if (f == ie24RGB)
      SetRow(*src, 0, {0, 0, 255, 0, 255, 0, 0, 0, 255, 255, 0, 0});
    else
      SetRow(*src, 0, {255, 0, 0, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255});
    auto dst = MakeBitmap(4, 1, ie8p);
    dst->CopyAndConvertFormat(*src);
    // For these four pixels the palette lists the colours in the order they first appear, and the
    // repeated red reuses index 0.
    EXPECT_EQ(GetRow(*dst, 0, 4), (Bytes{0, 1, 0, 2})) << Name(f);
    EXPECT_EQ(dst->GetPalette(0), CreateRGB(255, 0, 0));
    EXPECT_EQ(dst->GetPalette(1), CreateRGB(0, 255, 0));
    EXPECT_EQ(dst->GetPalette(2), CreateRGB(0, 0, 255));
  }
}

TEST(CopyAndConvertFormat, DoesNothingOnMismatch) {
  auto src = MakeBitmap(4, 4, ie24RGB);
  SetRow(*src, 0, Bytes(12, 200));
  auto other = MakeBitmap(5, 4, ie8g);
  SetRow(*other, 0, Bytes(5, 7));
  // The widths differ (4 against 5), so the destination row keeps its 7s.
  other->CopyAndConvertFormat(*src);  // different size
  EXPECT_EQ(GetRow(*other, 0, 5), Bytes(5, 7));

  auto same = MakeBitmap(4, 4, ie24RGB);
  same->CopyAndConvertFormat(*src);  // same format
  // Same format: nothing is copied, and the destination stays zeroed rather than taking the 200s.
  EXPECT_EQ(GetRow(*same, 0, 12), Bytes(12, 0));

  TIEBitmap empty;
  auto dst = MakeBitmap(4, 4, ie8g);
  dst->CopyAndConvertFormat(empty);
  // A default-constructed bitmap has no pixels, so the destination stays zeroed.
  EXPECT_EQ(GetRow(*dst, 0, 4), Bytes(4, 0));
}

TEST(CopyAndConvertFormat, GrayDisplayRangeStretch) {
  auto src = MakeBitmap(4, 1, ie8g);
  SetRow(*src, 0, {20, 50, 100, 200});
  auto dst = MakeBitmap(4, 1, ie24RGB);
  // Gray values are stretched from the black..white range to 0..255: (100 - 50) * 255 / 100 =
  // 127.5, stored as 127. Values at or below 50 give 0, and 200 clamps to 255.
  dst->SetBlackValue(50);
  dst->SetWhiteValue(150);
  dst->CopyAndConvertFormat(*src);
  EXPECT_EQ(GetRow(*dst, 0, 12), (Bytes{0, 0, 0, 0, 0, 0, 127, 127, 127, 255, 255, 255}));
  // After the conversion both range values read back as 0.
  EXPECT_EQ(dst->BlackValue(), 0);
  EXPECT_EQ(dst->WhiteValue(), 0);

  auto src16 = MakeBitmap(1, 1, ie16g);
  SetRow(*src16, 0, Words({1500}));
  auto dst16 = MakeBitmap(1, 1, ie24RGB);
  dst16->SetBlackValue(1000);
  dst16->SetWhiteValue(2000);
  dst16->CopyAndConvertFormat(*src16);
  // The same stretch applies to 16-bit values: (1500 - 1000) * 255 / 1000 = 127.5, stored as 127.
  EXPECT_EQ(GetRow(*dst16, 0, 3), (Bytes{127, 127, 127}));
}

TEST(CopyAndConvertFormat, PixelFormatSetterConverts) {
  auto b = MakeBitmap(2, 2, ie16g);
  SetRow(*b, 0, Words({0x1234, 0xFFFF}));
  // Setting a new pixel format converts the existing pixels rather than reallocating blank ones.
  b->SetPixelFormat(ie24RGB);
  ASSERT_EQ(b->PixelFormat(), ie24RGB);
  EXPECT_EQ(GetRow(*b, 0, 6), (Bytes{0x12, 0x12, 0x12, 0xFF, 0xFF, 0xFF}));
}

// ---------------------------------------------------------------------------
// Conversion to one bit

struct BWCase {
  const char* name;
  // The colour of every pixel, and whether the one-bit result must be white.
  TRGB colour;
  bool white;
};

TEST(ConvertToOneBit, UniformPagesKeepTheirColour) {
  // On a uniform page the split falls between grays 127 and 128. Yellow has gray 255 * 92 / 100 =
  // 234, so it is white.
  const BWCase cases[] = {
      {"black", CreateRGB(0, 0, 0), false},
      {"white", CreateRGB(255, 255, 255), true},
      {"dark red", CreateRGB(200, 0, 0), false},  // gray 42
      {"gray 127", CreateRGB(127, 127, 127), false},
      {"gray 128", CreateRGB(128, 128, 128), true},
      {"yellow", CreateRGB(255, 255, 0), true},
  };
  for (const auto& c : cases) {
    auto src = MakeBitmap(9, 3, ie24RGB);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) src->SetPixels_ie24RGB(x, y, c.colour);
    auto dst = MakeBitmap(9, 3, ie1g);
    dst->CopyAndConvertFormat(*src);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(dst->Pixels_ie1g(x, y), c.white) << c.name << " " << x << "," << y;
  }
}

TEST(ConvertToOneBit, MeanThreshold) {
  // Grays 10, 60, 90, 200: row mean colour gray (10+60+90+200)/4 = 90; below 90 is black.
  auto src = MakeBitmap(4, 2, ie8g);
  SetRow(*src, 0, {10, 60, 90, 200});
  SetRow(*src, 1, {10, 60, 90, 200});
  auto dst = MakeBitmap(4, 2, ie1g);
  dst->CopyAndConvertFormat(*src);
  // Pixels 90 and 200 are at or above the mean, so they set the low two of the four leading bits:
  // 0011, masked to 0x30.
  EXPECT_EQ(GetRow(*dst, 0, 1)[0] & 0xF0, 0x30);
  EXPECT_EQ(GetRow(*dst, 1, 1)[0] & 0xF0, 0x30);

  // The mean is a mean of row means (div by width, then by height).
  auto rgb = MakeBitmap(3, 2, ie24RGB);
  SetRow(*rgb, 0, {0, 0, 0, 0, 0, 0, 255, 255, 255});  // row mean 85
  SetRow(*rgb, 1, {100, 100, 100, 100, 100, 100, 100, 100, 100});  // row mean 100
  TIEBitmap bw;
  // The third argument -1 selects the mean threshold. Row 0 has grays 0, 0, 255, so only its third
  // pixel reaches 92 (bits 001, 0x20). Row 1 is all 100 (bits 111, 0xE0).
  ConvertToBW(*rgb, bw, -1);  // threshold (85 + 100) div 2 = 92
  ASSERT_EQ(bw.PixelFormat(), ie1g);
  EXPECT_EQ(bw.GetScanLine(0)[0] & 0xE0, 0x20);
  EXPECT_EQ(bw.GetScanLine(1)[0] & 0xE0, 0xE0);
}

TEST(ConvertToOneBit, ExplicitAndAutomaticThresholds) {
  auto src = MakeBitmap(8, 1, ie8g);
  SetRow(*src, 0, {0, 20, 40, 99, 100, 180, 230, 255});
  TIEBitmap bw;
  // With an explicit threshold of 100, the values from 100 up are white and 99 is black, giving
  // 0x0F. A threshold of 0 makes every pixel white.
  ConvertToBW(*src, bw, 100);
  EXPECT_EQ(bw.GetScanLine(0)[0], 0x0F);
  ConvertToBW(*src, bw, 0);
  EXPECT_EQ(bw.GetScanLine(0)[0], 0xFF);
  auto twoClusters = MakeBitmap(8, 1, ie8g);
  SetRow(*twoClusters, 0, {0, 20, 40, 60, 190, 210, 230, 255});
  // With -2 the threshold is found automatically. For two clusters it lands between 60 and 190, so
  // again 0x0F.
  ConvertToBW(*twoClusters, bw, -2);
  EXPECT_EQ(bw.GetScanLine(0)[0], 0x0F);

  // A one-bit source is copied as it is.
  auto one = MakeBitmap(8, 1, ie1g);
  SetRow(*one, 0, {0x5A});
  // A one-bit source ignores the threshold and keeps its bits.
  ConvertToBW(*one, bw, 200);
  EXPECT_EQ(bw.GetScanLine(0)[0], 0x5A);
}

TEST(ConvertToOneBit, OrderedDither) {
  // Uniform gray 128: white where the matrix entry is below 32, half of each block.
  auto src = MakeBitmap(16, 16, ie24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) src->SetPixels_ie24RGB(x, y, CreateRGB(128, 128, 128));
  auto dst = MakeBitmap(16, 16, ie1g);
  dst->SetDefaultDitherMethod(ieOrdered);
  dst->CopyAndConvertFormat(*src);
  int white = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool w = dst->Pixels_ie1g(x, y);
      white += w;
      // The matrix is indexed column first: x picks a block of 8 and y the entry within it. For
      // gray 128 a pixel is white where its entry is below 128 / 4 = 32.
      ASSERT_EQ(w, IEOrderedDitherMatrix[(x % 8) * 8 + (y % 8)] < 32) << x << "," << y;
    }
  EXPECT_EQ(white, 128);

  // Other sources use their own gray: 16-bit high byte, 48-bit words / 256.
  struct Case {
    TIEPixelFormat f;
    Bytes pixel;
  };
  // Each pixel reduces to gray 200: the high byte of 200 * 256 + 99, 200 << 8 shifted back, and
  // CMYK {255, 255, 255, 200}, which decodes to 200 on each channel. 200 / 4 gives the 50 compared
  // below.
  const Case cases[] = {{ie8g, {200}}, {ie16g, Words({200 * 256 + 99})}, {ie48RGB, Words({200 << 8, 200 << 8, 200 << 8})},
                        {ieCMYK, {255, 255, 255, 200}}};
  for (const auto& c : cases) {
    auto s = MakeBitmap(8, 8, c.f);
    for (int y = 0; y < 8; ++y) {
      Bytes row;
      for (int x = 0; x < 8; ++x) row.insert(row.end(), c.pixel.begin(), c.pixel.end());
      SetRow(*s, y, row);
    }
    auto d = MakeBitmap(8, 8, ie1g);
    d->SetDefaultDitherMethod(ieOrdered);
    d->CopyAndConvertFormat(*s);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(d->Pixels_ie1g(x, y), 50 > IEOrderedDitherMatrix[x * 8 + y]) << Name(c.f) << " " << x << "," << y;
  }
}

struct TwoColourCase {
  // A case gives the two colours laid out in a pattern, whether a result is expected, and which
  // colour should come back as darker and which as lighter.
  const char* name;
  TRGB first, second;
  bool expectResult;
  TRGB darker, lighter;
};

TEST(TwoColorTo1Bit, PicksTheDarkerColourAsBlack) {
  const TRGB red = CreateRGB(255, 0, 0), darkBlue = CreateRGB(0, 0, 128);
  // The grays are 100 and (2121 + 7100 + 800) / 100 = 100, so the two colours tie on luminance.
  const TRGB a = CreateRGB(100, 100, 100), b = CreateRGB(101, 100, 100);  // same rounded luminance
  const TwoColourCase cases[] = {
      {"red first", red, darkBlue, true, darkBlue, red},
      {"dark blue first", darkBlue, red, true, darkBlue, red},
      {"tie keeps first", b, a, true, b, a},
      {"one colour", red, red, false, {}, {}},
  };
  for (const auto& c : cases) {
    auto src = MakeBitmap(10, 3, ie24RGB);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 10; ++x) src->SetPixels_ie24RGB(x, y, (x + y) % 3 == 0 ? c.first : c.second);
    TRGB darker{}, lighter{};
    auto bw = TwoColorTo1Bit(*src, darker, lighter);
    ASSERT_EQ(bw != nullptr, c.expectResult) << c.name;
    if (!bw) continue;
    EXPECT_EQ(darker, c.darker) << c.name;
    EXPECT_EQ(lighter, c.lighter) << c.name;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 10; ++x)
        ASSERT_EQ(bw->Pixels_ie1g(x, y), !(src->Pixels_ie24RGB(x, y) == c.darker)) << c.name << " " << x << "," << y;
  }
}

TEST(TwoColorTo1Bit, ThreeColoursOrOtherFormats) {
  auto src = MakeBitmap(4, 4, ie24RGB);
  src->SetPixels_ie24RGB(3, 3, CreateRGB(1, 2, 3));
  src->SetPixels_ie24RGB(0, 3, CreateRGB(9, 9, 9));
  TRGB d{}, l{};
  // The zeroed page plus two set pixels holds three colours, so no result is returned.
  EXPECT_EQ(TwoColorTo1Bit(*src, d, l), nullptr);

  auto gray = MakeBitmap(3, 1, ie8g);
  SetRow(*gray, 0, {250, 5, 250});
  auto bw = TwoColorTo1Bit(*gray, d, l);
  ASSERT_NE(bw, nullptr);
  // For a gray source the bits come out 101 (0xA0), and the two colours are reported as RGB grays.
  EXPECT_EQ(bw->GetScanLine(0)[0] & 0xE0, 0xA0);
  EXPECT_EQ(d, CreateRGB(5, 5, 5));
  EXPECT_EQ(l, CreateRGB(250, 250, 250));
}

// ---------------------------------------------------------------------------
// Orientation

// Where stored pixel (x, y) of a W x H page appears once the page is upright.
void Upright(int o, int x, int y, int w, int h, int& ux, int& uy) {
  switch (o) {
    // The cases match the TIFF/Exif orientation values. Values other than 2 to 8 leave pixels
    // where they are.
    case 2: ux = w - 1 - x, uy = y; break;
    case 3: ux = w - 1 - x, uy = h - 1 - y; break;
    case 4: ux = x, uy = h - 1 - y; break;
    case 5: ux = y, uy = x; break;                  // transpose
    // With w 11 and h 3, stored (0, 0) goes to (2, 0). The upright page is 3 wide, so the stored
    // top-left corner lands at the top-right.
    case 6: ux = h - 1 - y, uy = x; break;          // quarter turn clockwise
    case 7: ux = h - 1 - y, uy = w - 1 - x; break;  // transverse
    case 8: ux = y, uy = w - 1 - x; break;          // quarter turn counter-clockwise
    default: ux = x, uy = y; break;
  }
}

TEST(AdjustOrientation, AllEightOrientations) {
  // 0 and 9 are outside 1 to 8, and the loop expects them to leave the page unchanged.
  const int w = 11, h = 3;  // odd sizes; 11 bits cross a byte
  for (TIEPixelFormat f : {ie24RGB, ie1g, ie8p, ie48RGB}) {
    for (bool fileStorage : {false, true}) {
      for (int o = 0; o <= 9; ++o) {
        TIEBitmap b;
        if (fileStorage) b.SetMinFileSize(0);
        b.SetLocation(fileStorage ? ieFile : ieMemory);
        ASSERT_TRUE(b.Allocate(w, h, f));
        // Gives every pixel a distinct value from 1 to 33, so any misplaced pixel is caught.
        const auto val = [&](int x, int y) { return static_cast<std::uint8_t>(y * w + x + 1); };
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // The one-bit page gets a mixed pattern from the same value, so that both bit states
            // are moved.
            if (f == ie1g) b.SetPixels_ie1g(x, y, (val(x, y) * 7) % 3 == 0);
            else if (f == ie8p) b.SetPixels_ie8(x, y, val(x, y));
            else if (f == ie24RGB) b.SetPixels_ie24RGB(x, y, CreateRGB(val(x, y), 0, 255 - val(x, y)));
            else b.SetPixels_ie48RGB(x, y, TRGB48{val(x, y), 7, static_cast<std::uint16_t>(val(x, y) * 3)});
          }
        if (f == ie8p) b.SetPalette(5, CreateRGB(1, 2, 3));
        // Only the alpha at stored (0, 0) is 17; its position after the turn shows whether the
        // alpha plane is moved along with the pixels.
        b.AlphaChannel()->SetPixels_ie8(0, 0, 17);  // marks stored (0, 0)
        // A full copy taken before the call is the reference every moved pixel is compared
        // against.
        auto before = std::make_unique<TIEBitmap>(b);

        AdjustOrientation(b, o);
        const bool turned = o >= 5 && o <= 8;
        const std::string what = Name(f) + (fileStorage ? " file" : " memory") + " orientation " + std::to_string(o);
        // For orientations 5 to 8 the width and height swap.
        ASSERT_EQ(b.Width(), turned ? h : w) << what;
        ASSERT_EQ(b.Height(), turned ? w : h) << what;
        ASSERT_EQ(b.PixelFormat(), f) << what;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            int ux, uy;
            Upright(o, x, y, w, h, ux, uy);
            // Compared as the generic colour plus the raw word for 48-bit pages.
            ASSERT_EQ(b.Pixels(ux, uy), before->Pixels(x, y)) << what;
            if (f == ie8p) {
              // For ie8p the raw index is checked as well as the colour through the palette.
              ASSERT_EQ(b.Pixels_ie8(ux, uy), before->Pixels_ie8(x, y)) << what;
            }
            if (f == ie48RGB) {
              ASSERT_EQ(b.Pixels_ie48RGB(ux, uy), before->Pixels_ie48RGB(x, y)) << what;
            }
            ASSERT_EQ(b.AlphaChannel()->Pixels_ie8(ux, uy), before->AlphaChannel()->Pixels_ie8(x, y)) << what;
          }
        if (f == ie8p) {
          // The palette must survive the reorientation unchanged.
          EXPECT_EQ(b.GetPalette(5), CreateRGB(1, 2, 3)) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quire
