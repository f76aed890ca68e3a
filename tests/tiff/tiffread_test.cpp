// ReadTIFFPage on small pages built in memory: page selection, the record, the row
// layouts, and damaged input.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tiff/tiffread_helpers.h"

using namespace quire;
using namespace tifftest;

namespace {

// Truncates each int to a byte.
std::vector<std::uint8_t> Row(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Builds n one-row gray pages, page i of width 2 + i filled with 10i. Each directory's next-offset
// field is patched to point at the following page; the last one's field is left as written.
std::vector<std::uint8_t> Pages(int n) {
  TiffBuilder b;
  std::vector<std::size_t> nextFields;
  std::vector<std::uint32_t> at;
  for (int i = 0; i < n; ++i) {
    PageLayout s;
    s.w = 2 + i;
    s.h = 1;
    s.data.assign(static_cast<std::size_t>(s.w), static_cast<std::uint8_t>(10 * i));
    at.push_back(AddPage(b, s));
    // Taken right after AddPage, so it is the field of the directory just added.
    nextFields.push_back(b.lastNextField);
  }
  for (int i = 0; i + 1 < n; ++i) b.Patch32(nextFields[static_cast<std::size_t>(i)], at[static_cast<std::size_t>(i) + 1]);
  b.SetFirstIFD(at[0]);
  return b.buf;
}

}  // namespace

TEST(TIFFReadPage, SelectsThePageAndCountsTheChain) {
  const auto file = Pages(3);
  // Index 2 is the third page: 4 pixels of gray 20.
  auto r = Read(file, [](TIOParamsVals& p) { p.SetImageIndex(2); });
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->pages, 3);
  EXPECT_EQ(r->params.ImageCount(), 3);
  EXPECT_EQ(r->params.TIFF_ImageCount, 3);
  EXPECT_EQ(r->bmp.Width(), 4);
  EXPECT_EQ(r->bmp.Pixels(0, 0), (TRGB{20, 20, 20}));

  // Beyond the chain: the count comes back, nothing else is touched.
  r = Read(file, [](TIOParamsVals& p) {
    p.SetImageIndex(5);
    p.Width = 77;
    p.TIFF_Compression = ioTIFF_JPEG;
  });
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->pages, 3);
  EXPECT_EQ(r->params.Width, 77);
  EXPECT_EQ(r->params.TIFF_Compression, ioTIFF_JPEG);
  // pages still reports the chain's length of 3, even though ImageCount is 0.
  EXPECT_EQ(r->params.ImageCount(), 0);
  EXPECT_TRUE(r->bmp.IsEmpty());

  // First-directory offset 0: nothing happens.
  TiffBuilder empty;
  r = Read(empty.buf);
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->pages, 0);

  // A bad byte-order mark is a failure.
  auto bad = file;
  // The first byte no longer matches either byte-order mark.
  bad[0] = 'X';
  EXPECT_TRUE(Read(bad)->aborting);
}

TEST(TIFFReadPage, FillsTheRecord) {
  PageLayout s;
  s.w = 3;
  s.h = 2;
  s.data.assign(6, 0);
  // false gives a big-endian file, checked below as ioBigEndian.
  TiffBuilder b(false);
  // 282 and 283 are X and Y resolution, and 296 with 3 means centimetres. 286 and 287 are X and Y
  // position, 297 is PageNumber 2 of 9, 274 is Orientation and 254 is NewSubfileType.
  s.extra = {b.Rational(282, {{11811, 100}}), b.Rational(283, {{150, 1}}), b.Short(296, {3}),
             b.Ascii(269, "doc"), b.Ascii(270, "a description"), b.Ascii(285, "pg"),
             b.Short(297, {2, 9}), b.Short(274, {6}), b.Rational(286, {{10, 1}}), b.Rational(287, {{1, 2}}), b.Long(254, {2}),
             b.Ascii(271, "Make"), b.Ascii(305, "Soft"), b.Ascii(33432, "(c) me")};
  b.SetFirstIFD(AddPage(b, s));
  // The third argument reads the parameters only.
  auto r = Read(b.buf, {}, true);
  ASSERT_FALSE(r->aborting);
  const TIOParamsVals& p = r->params;
  EXPECT_TRUE(r->bmp.IsEmpty());  // parameters only
  EXPECT_EQ(p.Width, 3);
  EXPECT_EQ(p.OriginalHeight, 2);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  EXPECT_EQ(p.TIFF_ByteOrder, ioBigEndian);
  EXPECT_EQ(p.DpiX(), 300);  // 118.11 per cm
  // 150 per cm × 2.54 = 381 dpi.
  EXPECT_EQ(p.DpiY(), 381);
  // The EXIF resolution keeps the unrounded 118.11 × 2.54 = 299.9994.
  EXPECT_NEAR(p.EXIF_XResolution(), 299.9994, 1e-6);
  EXPECT_DOUBLE_EQ(p.TIFF_XPos, 10 / 2.54);  // centimetres to inches, fractions kept
  EXPECT_DOUBLE_EQ(p.TIFF_YPos, 0.5 / 2.54);
  EXPECT_EQ(p.TIFF_DocumentName, "doc");
  EXPECT_EQ(p.TIFF_ImageDescription, "a description");
  EXPECT_EQ(p.EXIF_ImageDescription, "a description");
  EXPECT_EQ(p.TIFF_PageName, "pg");
  EXPECT_EQ(p.TIFF_PageNumber, 2);
  EXPECT_EQ(p.TIFF_PageCount, 9);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  EXPECT_EQ(p.TIFF_NewSubfileType, 2);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_BLACKISZERO);
  EXPECT_EQ(p.EXIF_Make, "Make");
  EXPECT_EQ(p.EXIF_Software, "Soft");
  EXPECT_EQ(p.EXIF_Copyright, "(c) me");

  // Defaults: no resolution gives 300; no PageNumber stays absent (-1), so that a
  // written copy does not gain one.
  PageLayout plain;
  plain.data = {0};
  r = Read(OnePage(plain), {}, true);
  EXPECT_EQ(r->params.DpiX(), 300);
  EXPECT_EQ(r->params.TIFF_PageNumber, -1);
  EXPECT_EQ(r->params.TIFF_PageCount, -1);
}

TEST(TIFFReadPage, BilevelInversionRules) {
  struct Case {
    // stored is the page's only byte; bitmap is the first byte of the ie1g row expected back.
    const char* name; int photometric; bool tag; int compression; std::uint8_t stored; std::uint8_t bitmap;
    int fillOrder = 1;
  };
  // The third case writes photometric 2 but leaves the tag out, so the page reads as WhiteIsZero;
  // the fourth keeps the tag and uses Deflate. FillOrder 2 reverses 0xE0 to 0x07.
  const Case cases[] = {
      {"WhiteIsZero uncompressed is inverted", 0, true, 1, 0xF0, 0x0F},
      {"BlackIsZero uncompressed is copied", 1, true, 1, 0xF0, 0xF0},
      {"no photometric tag counts as WhiteIsZero", 2, false, 1, 0xF0, 0x0F},
      {"photometric RGB on a bilevel page is BlackIsZero", 2, true, 8, 0xF0, 0xF0},
      {"FillOrder 2 reverses the bits", 1, true, 1, 0xE0, 0x07, 2},
      {"FillOrder 2 applies to the stored Deflate bytes", 0, true, 8, 0xE0, 0x1F, 2},
  };
  for (const Case& c : cases) {
    PageLayout s;
    TiffBuilder fb;
    // Tag 266, FillOrder, is written only when it is not 1.
    if (c.fillOrder != 1) s.extra = {fb.Short(266, {static_cast<std::uint32_t>(c.fillOrder)})};
    s.w = 8;
    s.bps = 1;
    s.photometric = c.photometric;
    s.photometricTag = c.tag;
    s.compression = c.compression;
    s.data = {c.stored};
    if (c.compression == 8) {
      s.data = Deflate(s.data);
      // With FillOrder 2 the compressed bytes are bit-reversed, so the reader must reverse them
      // before inflating. The inflated 0xE0 is then only inverted for WhiteIsZero, giving 0x1F.
      if (c.fillOrder == 2)
        for (auto& x : s.data) {
          std::uint8_t r = 0;
          // Bit k moves to bit 7 - k.
          for (int k = 0; k < 8; ++k)
            if (x & (1 << k)) r = static_cast<std::uint8_t>(r | (0x80 >> k));
          x = r;
        }
    }
    auto r = Read(OnePage(s));
    ASSERT_FALSE(r->aborting) << c.name;
    ASSERT_EQ(r->bmp.PixelFormat(), ie1g) << c.name;
    EXPECT_EQ(r->bmp.GetScanLine(0)[0], c.bitmap) << c.name;
  }
}

TEST(TIFFReadPage, GraySamplesAreScaledToFullRange) {
  struct Case { int bps; int photometric; std::vector<std::uint8_t> stored; std::vector<int> gray; };
  // 4-bit values are multiplied by 17 and 2-bit by 85. The 3-, 5- and 6-bit rows fit v × 255 / max
  // rounded down, so 5-bit 16 gives 131. The last two rows are WhiteIsZero, so 200 becomes 55.
  const Case cases[] = {
      {4, 1, Row({0x01, 0x2F}), {0, 17, 34, 255}},
      {2, 1, Row({0x1B}), {0, 85, 170, 255}},
      {3, 1, Row({0x05, 0x39, 0x77}), {0, 36, 72, 109, 145, 182, 218, 255}},
      {5, 1, Row({0x00, 0x20, 0xFF}), {0, 0, 131, 123}},
      {6, 1, Row({0x00, 0x0F, 0xFF}), {0, 0, 255, 255}},
      {7, 1, Row({0xFE, 0x00}), {255, 0}},
      {4, 0, Row({0x0F}), {255, 0}},
      {8, 0, Row({0, 200}), {255, 55}},
  };
  for (const Case& c : cases) {
    PageLayout s;
    s.w = static_cast<int>(c.gray.size());
    s.bps = c.bps;
    s.photometric = c.photometric;
    s.data = c.stored;
    auto r = Read(OnePage(s));
    ASSERT_FALSE(r->aborting) << c.bps;
    for (int x = 0; x < s.w; ++x)
      EXPECT_EQ(r->bmp.Pixels(x, 0).g, c.gray[static_cast<std::size_t>(x)]) << "bits " << c.bps << " x " << x;
  }
}

TEST(TIFFReadPage, Sixteen_BitGrayAndTheLookAtMolliShift) {
  for (bool molli : {false, true}) {
    PageLayout s;
    s.w = 2;
    s.bps = 16;
    s.data = {0x30, 0x0F, 0x00, 0xFF};  // little-endian 0x0F30, 0xFF00
    TiffBuilder b;
    // Tag 305 is Software.
    if (molli) s.extra = {b.Ascii(305, "Look@Molli v1.1 beta")};
    b.SetFirstIFD(AddPage(b, s));
    auto r = Read(b.buf);
    ASSERT_FALSE(r->aborting);
    // Normally the high byte is taken (0x0F). With this Software string 0x0F30 reads as 0xF3,
    // while 0xFF00 reads as 0xFF either way.
    EXPECT_EQ(r->bmp.Pixels(0, 0).r, molli ? 0xF3 : 0x0F);
    EXPECT_EQ(r->bmp.Pixels(1, 0).r, molli ? 0xFF : 0xFF);
  }
}

TEST(TIFFReadPage, DeflatePredictorIsUndoneForBothDeflateCodes) {
  // 8 and 32946 are the two Deflate compression codes.
  for (int code : {8, 32946}) {
    PageLayout s;
    s.w = 4;
    s.bps = 8;
    s.compression = code;
    s.data = Deflate(Row({10, 5, 5, 5}));
    TiffBuilder b;
    // Tag 317 with 2 is the horizontal predictor.
    s.extra = {b.Short(317, {2})};
    b.SetFirstIFD(AddPage(b, s));
    auto r = Read(b.buf);
    ASSERT_FALSE(r->aborting) << code;
    // The differences 10, 5, 5, 5 add up to 10, 15, 20, 25.
    EXPECT_EQ(r->bmp.Pixels(3, 0).g, 25) << code;
  }
}

TEST(TIFFReadPage, MixedBitsPerSampleAndUndecodablePagesAreRefusedWithTheirReason) {
  TiffBuilder b;
  PageLayout rgb;
  rgb.spp = 3;
  rgb.photometric = 2;
  rgb.data = {1, 2, 3, 4};
  // Each case edits a copy of the RGB page and names the expected cause and the exact message.
  struct Case { const char* name; std::function<void(PageLayout&)> edit; TIEErrorCause cause; const char* reason; };
  const Case cases[] = {
      {"BitsPerSample 8,8,16", [&](PageLayout& s) { s.extra = {b.Short(258, {8, 8, 16})}; }, ieeUnsupported,
       "unsupported bits per sample: 8, 8, 16"},
      {"unknown compression", [](PageLayout& s) { s.compression = 99; }, ieeUnsupported, "unsupported compression: 99"},
      {"transparency-mask photometric", [](PageLayout& s) { s.photometric = 4; s.spp = 1; }, ieeUnsupported,
       "unsupported photometric interpretation: 4"},
      {"48-bit integer samples", [](PageLayout& s) { s.bps = 48; }, ieeUnsupported, "unsupported bits per sample: 48"},
      {"tile width without tile length", [&](PageLayout& s) { s.extra = {b.Long(322, {16})}; }, ieeDamaged,
       "invalid tile size 16 x -1"},
      {"tile length 0", [&](PageLayout& s) { s.extra = {b.Long(322, {16}), b.Long(323, {0})}; }, ieeDamaged,
       "invalid tile size 16 x 0"},
      {"huge size for the data", [](PageLayout& s) { s.w = 200000; s.h = 200000; }, ieeSizeLimit,
       "the page's 200000 x 200000 = 40000000000 pixels are more than the pixel budget of 1000000000"},
      {"65535 samples", [](PageLayout& s) { s.spp = 65535; }, ieeUnsupported, "unsupported samples per pixel: 65535"},
      {"3x3 subsampled YCbCr", [&](PageLayout& s) { s.photometric = 6; s.extra = {b.Short(530, {3, 3})}; },
       ieeUnsupported, "unsupported YCbCr subsampling: 3x3"},
      {"no strip offsets", [&](PageLayout& s) { s.extra = {b.Raw(273, 4, 0, 0)}; }, ieeDamaged,
       "the page has no strip offsets"},
  };
  for (const Case& c : cases) {
    PageLayout s = rgb;
    c.edit(s);
    auto r = Read(OnePage(s));
    EXPECT_TRUE(r->aborting) << c.name;
    EXPECT_FALSE(r->error.Recovered) << c.name;
    EXPECT_EQ(r->error.Cause, c.cause) << c.name;
    EXPECT_EQ(r->error.Message(), c.reason) << c.name;
  }
}

TEST(TIFFReadPage, RefusedLayoutsNameWhatIsNotRead) {
  TiffBuilder b;
  PageLayout gray;
  gray.data = {1, 2, 3, 4};
  struct Case { const char* reason; std::function<void(PageLayout&)> edit; };
  // Each message only has to contain the given text.
  const Case cases[] = {
      {"12-bit JPEG strips are not supported: the system libjpeg is 8-bit",
       [](PageLayout& s) { s.compression = 7; s.bps = 12; }},
      {"this one has compression 5", [](PageLayout& s) { s.photometric = 32845; s.spp = 3; s.bps = 16; s.compression = 5; }},
      {"unsupported bits per sample: 48", [](PageLayout& s) { s.bps = 48; }},
      {"unsupported floating-point bits per sample: 8", [&](PageLayout& s) { s.extra = {b.Short(339, {3})}; }},
      {"unsupported YCbCr subsampling: 3x3",
       [&](PageLayout& s) { s.photometric = 6; s.spp = 3; s.extra = {b.Short(530, {3, 3})}; }},
      {"horizontal predictor with 12-bit samples",
       [&](PageLayout& s) { s.bps = 12; s.compression = 8; s.extra = {b.Short(317, {2})}; }},
      {"unsupported compression: 32809", [](PageLayout& s) { s.compression = 32809; }},
  };
  for (const Case& c : cases) {
    PageLayout s = gray;
    c.edit(s);
    auto r = Read(OnePage(s));
    EXPECT_TRUE(r->aborting) << c.reason;
    EXPECT_NE(r->error.Message().find(c.reason), std::string::npos) << r->error.Message();
  }
}

TEST(TIFFReadPage, DamageThatIsReadPastIsNotedWithoutFailing) {
  // Four one-row strips of a 2 x 4 gray page, each damaged in its own way.
  struct Case { const char* name; std::function<void(TiffBuilder&, std::vector<std::uint32_t>&, std::vector<std::uint32_t>&)> damage; const char* note; };
  const Case cases[] = {
      {"offset past the end", [](TiffBuilder&, auto& off, auto&) { off[2] = 0x7FFF0000; },
       "strip 2 lies past the end of the file"},
      {"no offset", [](TiffBuilder&, auto& off, auto&) { off[1] = 0; }, "strip 1 has no offset"},
      {"fewer offsets than strips", [](TiffBuilder&, auto& off, auto&) { off.resize(3); }, "strip 3 has no offset"},
      {"Deflate data that stops early", [](TiffBuilder& b, auto& off, auto& cnt) {
         const auto z = Deflate({1, 2});  // one row of the two the strip holds
         off[0] = b.Append(z);
         cnt[0] = static_cast<std::uint32_t>(z.size());
       }, "strip 0 ends after 1 of 2 rows"},
      // LZW codes Clear, 1, 2, End-of-Information: one row of the two.
      {"LZW data that stops early", [](TiffBuilder& b, auto& off, auto& cnt) {
         off[0] = b.Append({0x80, 0x00, 0x40, 0x50, 0x10});
         cnt[0] = 5;
       }, "strip 0 ends after 1 of 2 rows"},
  };
  // Clear, 5, 5, 5, 5, End-of-Information.
  const std::vector<std::uint8_t> lzwStrip = {0x80, 0x01, 0x40, 0xA0, 0x50, 0x2C, 0x04};
  for (const Case& c : cases) {
    TiffBuilder b;
    std::vector<std::uint32_t> off, cnt;
    const std::string name = c.name;
    // The case's kind comes from its name prefix.
    const bool deflate = name.rfind("Deflate", 0) == 0;
    const bool lzw = name.rfind("LZW", 0) == 0;
    const bool coded = deflate || lzw;
    for (int s = 0; s < 4; ++s) {
      const std::vector<std::uint8_t> strip =
          deflate ? Deflate({5, 5, 5, 5}) : lzw ? lzwStrip : std::vector<std::uint8_t>{5, 5};
      off.push_back(b.Append(strip));
      cnt.push_back(static_cast<std::uint32_t>(strip.size()));
    }
    c.damage(b, off, cnt);
    // Four strips either way: 8 rows of 2-row coded strips, or 4 rows of 1-row plain strips.
    b.SetFirstIFD(b.AddIFD({b.Long(256, {2}), b.Long(257, {coded ? 8u : 4u}), b.Short(258, {8}),
                            b.Short(259, {deflate ? 8u : lzw ? 5u : 1u}), b.Short(262, {1}), b.Long(273, off),
                            b.Short(277, {1}), b.Long(278, {coded ? 2u : 1u}), b.Long(279, cnt)}));
    auto r = Read(b.buf);
    EXPECT_FALSE(r->aborting) << c.name;
    // The read completes, and the damage is reported as recovered.
    EXPECT_TRUE(r->error.Recovered) << c.name;
    EXPECT_EQ(r->error.Cause, ieeDamaged) << c.name;
    EXPECT_EQ(r->error.Message(), c.note) << c.name;
  }
  // A page asked for beyond the chain is noted as missing, not failed.
  auto r = Read(OnePage(PageLayout{}), [](TIOParamsVals& p) { p.SetImageIndex(3); });
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->error.Cause, ieeNoPage);
  EXPECT_EQ(r->error.Message(), "page 4 is not in the file, which has 1 page");
}

TEST(TIFFReadPage, MissingDataReadsAsZeroNotAsAnEarlierPage) {
  // Two 4x4 gray pages; the second one's strip holds one row and ends the file.
  TiffBuilder c;
  PageLayout full;
  full.w = 4;
  full.h = 4;
  full.data.assign(16, 0xAA);
  const auto q0 = AddPage(c, full);
  // The first page's next-offset field, patched below to chain in the second page.
  const auto g0 = c.lastNextField;
  PageLayout cut = full;
  cut.data.clear();
  // A one-value StripOffsets entry holding 0, filled in once the data is appended.
  cut.extra = {c.Raw(273, 4, 1, 0)};
  const auto q1 = AddPage(c, cut);
  c.Patch32(g0, q1);
  c.SetFirstIFD(q0);
  // q1 + 2 + 8 is the value field of the second directory's first 12-byte entry. It gets the
  // offset of 4 bytes of 0x11, one row of the 4 the page needs.
  c.Patch32(q1 + 2 + 8, c.Append({0x11, 0x11, 0x11, 0x11}));

  // One ReadResult serves both reads, so page 1 lands in the bitmap that held page 0's 0xAA rows.
  ReadResult r;
  r.bmp.SetLocation(ieMemory);
  TMemoryStream stream(c.buf);
  TProgressRec progress;
  progress.Aborting = &r.aborting;
  for (int page : {0, 1}) {
    r.params.SetImageIndex(page);
    // Each read starts from the stream's beginning.
    stream.Seek(0, soBeginning);
    ReadTIFFPage(&r.bmp, stream, r.pages, &r.alpha, false, progress, &r.params);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.bmp.Pixels(0, 0).r, page == 0 ? 0xAA : 0x11);
  }
  // Rows 1 to 3 of page 1 have no data and must read as 0, not as page 0's 0xAA.
  for (int y = 1; y < 4; ++y) EXPECT_EQ(r.bmp.Pixels(3, y).r, 0) << y;

  // Rows of a bilevel page without data are white.
  PageLayout bi;
  bi.w = 8;
  bi.h = 3;
  bi.bps = 1;
  bi.photometric = 1;
  bi.data = {0x00};
  bi.compression = 8;
  // The compressed data covers one row of 8 black pixels; rows 1 and 2 have none.
  bi.data = Deflate({0x00});
  auto rb = Read(OnePage(bi));
  ASSERT_FALSE(rb->aborting);
  EXPECT_EQ(rb->bmp.GetScanLine(0)[0], 0x00);
  EXPECT_EQ(rb->bmp.GetScanLine(2)[0], 0xFF);
}

TEST(TIFFReadPage, DamagedTablesAndArraysStayInBounds) {
  TiffBuilder b;
  PageLayout pal;
  pal.w = 4;
  pal.bps = 8;
  pal.photometric = 3;
  pal.data = {0, 1, 200, 255};
  pal.extra = {b.Short(320, {65535, 0, 65535})};  // 3 of 768 values
  PageLayout gray = pal;
  gray.photometric = 1;
  struct Case { const char* name; PageLayout page; bool aborts; };
  auto with = [](PageLayout s, std::vector<Entry> e) {
    s.extra = std::move(e);
    return s;
  };
  // Only strip offsets past the stream abort. Short tables, bad RowsPerStrip values, oversized
  // counts and an overlong Deflate strip are all read past.
  const Case cases[] = {
      {"short ColorMap", pal, false},
      {"RowsPerStrip 0", with(gray, {b.Long(278, {0})}), false},
      {"RowsPerStrip -1", with(gray, {b.Long(278, {0xFFFFFFFF})}), false},
      {"short TransferFunction", with(gray, {b.Short(301, {1, 2, 3})}), false},
      {"strip offsets beyond the stream", with(gray, {b.Raw(273, 4, 3, 0x7FFFFFF0)}), true},
      {"byte counts larger than the stream", with(gray, {b.Raw(279, 4, 0xFFFFFFF0, 8)}), false},
      {"Deflate strip too long", with(gray, {b.Short(259, {8})}), false},
  };
  for (const Case& c : cases) {
    PageLayout s = c.page;
    // 400 bytes inflate to far more than the 4 × 1 page holds.
    if (std::string(c.name) == "Deflate strip too long") s.data = Deflate(std::vector<std::uint8_t>(400, 7));
    auto r = Read(OnePage(s));
    EXPECT_EQ(r->aborting, c.aborts) << c.name;
  }
  auto r = Read(OnePage(pal));
  // TRGB lists blue first (see AlphaMaskFromAnRGBASample), so {0, 0, 255} is red; index 0 takes
  // the map's first value.
  EXPECT_EQ(r->bmp.Pixels(0, 0), (TRGB{0, 0, 255}));  // red 65535 -> high byte
  // Index 1 hits the map's 0. Pixel 3's index 255 lies past the three values and reads as black.
  EXPECT_EQ(r->bmp.Pixels(1, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(r->bmp.Pixels(3, 0), (TRGB{0, 0, 0}));
}

TEST(TIFFReadPage, AlphaMaskFromAnRGBASample) {
  PageLayout s;
  s.w = 2;
  s.spp = 4;
  s.photometric = 2;
  s.data = {10, 20, 30, 40, 50, 60, 70, 80};
  TiffBuilder b;
  // ExtraSamples 2 marks the fourth sample as unassociated alpha.
  s.extra = {b.Short(338, {2})};
  b.SetFirstIFD(AddPage(b, s));
  auto r = Read(b.buf);
  ASSERT_FALSE(r->aborting);
  ASSERT_TRUE(r->alpha);
  // Stored red 50, green 60, blue 70 comes back as TRGB{70, 60, 50}, blue first.
  EXPECT_EQ(r->bmp.Pixels(1, 0), (TRGB{70, 60, 50}));
  EXPECT_EQ(r->alpha->Pixels_ie8(0, 0), 40);
  EXPECT_EQ(r->alpha->Pixels_ie8(1, 0), 80);
  TTIFFReadOptions ignore;
  ignore.IgnoreAlpha = true;
  // With IgnoreAlpha, no mask is made.
  EXPECT_FALSE(Read(b.buf, {}, false, ignore)->alpha);
}

TEST(TIFFReadPage, EXIFAndGPSDirectoriesCountFromThePageOrigin) {
  for (bool le : {true, false}) {
    TiffBuilder b(le);
    // 33434 is ExposureTime 1/250 and 34855 holds the ISO values. 36864 (ExifVersion) and 37510
    // (UserComment) are type 7 bytes, and 36867 is DateTimeOriginal.
    const auto exif = b.AddIFD({b.Rational(33434, {{1, 250}}), b.Short(34855, {100, 200}),
                                b.Bytes(36864, 7, {'0', '2', '3', '0'}), b.Ascii(36867, "2020:01:02 03:04:05"),
                                b.Bytes(37510, 7, {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'H', 'i', 0})});
    const auto gps = b.AddIFD({b.Bytes(0, 1, {2, 2, 0, 0}), b.Ascii(1, "N"),
                               b.Rational(2, {{10, 1}, {20, 1}, {3000, 100}}), b.Ascii(19, "N"), b.Ascii(21, "E"),
                               b.Bytes(5, 1, {1})});
    PageLayout s;
    s.data = {0};
    s.extra = {b.Long(34665, {exif}), b.Long(34853, {gps})};
    b.SetFirstIFD(AddPage(b, s));
    TTIFFReadOptions rel;
    rel.Relative = true;
    // With Relative set, the EXIF and GPS offsets are counted from the TIFF header placed after
    // the prefix, not from the stream's start.
    auto r = Read(b.buf, {}, true, rel, 12);  // behind a 12-byte prefix
    ASSERT_FALSE(r->aborting);
    const TIOParamsVals& p = r->params;
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 0.004);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 100);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[1], 200);
    EXPECT_EQ(p.EXIF_ExifVersion, "0230");
    EXPECT_EQ(p.EXIF_DateTimeOriginal, "2020:01:02 03:04:05");
    EXPECT_EQ(p.EXIF_UserComment, "Hi");
    EXPECT_EQ(p.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
    EXPECT_EQ(p.EXIF_GPSVersionID, "2.2.0.0");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeSeconds, 30.0);
    EXPECT_EQ(p.EXIF_GPSDestLatitudeRef, "N");
    EXPECT_EQ(p.EXIF_GPSDestLongitudeRef, "E");
    EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");
    EXPECT_TRUE(p.EXIF_HasTag(33434));
  }
}

TEST(TIFFReadPage, UserCommentOutsideTheStreamIsRefused) {
  TiffBuilder b;
  // A 100-byte UserComment at an offset far past the stream, and a 0x10000-byte entry 37500 at
  // offset 8 that is larger than the whole stream.
  const auto exif = b.AddIFD({b.Raw(37510, 7, 100, 0x7FFFFF00), b.Raw(37500, 7, 0x10000, 8)});
  PageLayout s;
  s.data = {0};
  s.extra = {b.Long(34665, {exif})};
  b.SetFirstIFD(AddPage(b, s));
  auto r = Read(b.buf, {}, true);
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.EXIF_UserComment, "");
  EXPECT_TRUE(r->params.EXIF_MakerNote.fUnparsedData.empty());
}

TEST(TIFFProbe, TIFFCameraRawAndOthers) {
  PageLayout s;
  s.data = {0};
  // A plain TIFF scores 1 in both byte orders.
  EXPECT_EQ(TIFFProbeStream(*std::make_unique<TMemoryStream>(OnePage(s, true))), 1);
  EXPECT_EQ(TIFFProbeStream(*std::make_unique<TMemoryStream>(OnePage(s, false))), 1);
  TiffBuilder raw;
  s.extra = {raw.Bytes(50706, 1, {1, 4, 0, 0})};
  raw.SetFirstIFD(AddPage(raw, s));
  // Tag 50706 on the page raises the score to 20.
  EXPECT_EQ(TIFFProbeStream(*std::make_unique<TMemoryStream>(raw.buf)), 20);
  TiffBuilder noLength;
  // A directory without ImageLength scores 0.
  noLength.SetFirstIFD(noLength.AddIFD({noLength.Long(256, {4}), noLength.Short(259, {1})}));
  EXPECT_EQ(TIFFProbeStream(*std::make_unique<TMemoryStream>(noLength.buf)), 0);
  TMemoryStream png(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0});
  // The probe must leave the stream where it found it, here at position 3.
  png.Seek(3, soBeginning);
  EXPECT_EQ(TIFFProbeStream(png), 0);
  EXPECT_EQ(png.Position(), 3);
  TMemoryStream three(Pages(3));
  EXPECT_EQ(TIFFReadPageCount(three), 3);
}

TEST(TIFFReadPage, SubPageTileThumbnailAndGivenHeader) {
  // A 2x1 page whose SubIFDs tag points to a 3x1 sub-page.
  TiffBuilder b;
  PageLayout sub;
  sub.w = 3;
  sub.data = {7, 8, 9};
  const auto subAt = AddPage(b, sub);
  PageLayout main;
  main.w = 2;
  main.data = {1, 2};
  // Tag 330 (SubIFDs), as type 13, points to the 3-pixel page.
  main.extra = {b.Long(330, {subAt}, 13)};
  b.SetFirstIFD(AddPage(b, main));
  // TIFF_SubIndex 0 reads the first sub-page instead of the main page, and pages still counts 1.
  auto r = Read(b.buf, [](TIOParamsVals& p) { p.TIFF_SubIndex = 0; });
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->bmp.Width(), 3);
  EXPECT_EQ(r->bmp.Pixels(2, 0).g, 9);
  EXPECT_EQ(r->pages, 1);
  r = Read(b.buf);
  EXPECT_EQ(r->bmp.Width(), 2);

  // A 32x16 page of two 16x16 tiles; tile 1 alone gives a 16x16 bitmap.
  TiffBuilder t;
  std::vector<std::uint8_t> t0(256, 10), t1(256, 20);
  const auto o0 = t.Append(t0), o1 = t.Append(t1);
  // Tags 322 and 323 set 16-pixel tiles, 324 holds the tile offsets and 325 the byte counts; x =
  // 20 lies in tile 1.
  t.SetFirstIFD(t.AddIFD({t.Long(256, {32}), t.Long(257, {16}), t.Short(258, {8}), t.Short(262, {1}),
                          t.Long(322, {16}), t.Long(323, {16}), t.Long(324, {o0, o1}), t.Long(325, {256, 256})}));
  r = Read(t.buf);
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->bmp.Pixels(5, 5).g, 10);
  EXPECT_EQ(r->bmp.Pixels(20, 5).g, 20);
  // TIFF_GetTile 1 reads that tile alone.
  r = Read(t.buf, [](TIOParamsVals& p) { p.TIFF_GetTile = 1; });
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->bmp.Width(), 16);
  EXPECT_EQ(r->bmp.Pixels(5, 5).g, 20);

  // Thumbnail mode refuses pages above 400 x 400.
  TTIFFReadOptions thumb;
  thumb.Thumbnail = true;
  PageLayout big;
  // Width 401 is one past the thumbnail limit; 400 passes.
  big.w = 401;
  big.data.assign(401, 0);
  EXPECT_TRUE(Read(OnePage(big), {}, false, thumb)->aborting);
  big.w = 400;
  EXPECT_FALSE(Read(OnePage(big), {}, false, thumb)->aborting);

  // Header bytes already read by the caller.
  const auto file = OnePage(sub);
  TTIFFHeader h;
  // The first 8 bytes are handed over as the header, and the stream is left just after them, as a
  // caller that already read them would leave it.
  std::memcpy(&h, file.data(), 8);
  ReadResult rr;
  TMemoryStream s(file);
  s.Seek(8, soBeginning);
  TProgressRec progress;
  progress.Aborting = &rr.aborting;
  TTIFFReadOptions given;
  given.Header = &h;
  ReadTIFFPage(&rr.bmp, s, rr.pages, &rr.alpha, false, progress, &rr.params, given);
  ASSERT_FALSE(rr.aborting);
  EXPECT_EQ(rr.bmp.Width(), 3);
}
