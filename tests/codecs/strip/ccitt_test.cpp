// CCITT coders: tables, exact code output, round trips and the decoder's handling of
// framing variants and damaged data.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cmath>
#include <string>
#include <thread>

#include "codecs/strip/ccitt_bits.h"
#include "codecs/strip/ccitt_decode.h"
#include "codecs/strip/ccitt_encode.h"
#include "codecs/strip/ccitt_tables.h"
#include "tests/codecs/strip/ccitt_test_util.h"

namespace quire {
namespace {

using namespace ccitt_test;
using ccitt::FindBit;

// The two-dimensional rule walked pixel by pixel: the plain reading of the coding
// rule, against which the encoder's change-list coding is checked.
bool PixelAt(const std::uint8_t* row, std::int32_t x) { return ((row[x >> 3] >> (7 - (x & 7))) & 1u) != 0; }

void PixelWalk2DLine(TCCITTBitWriter& w, const std::uint8_t* c, const std::uint8_t* r,
                      std::int32_t width) {
  if (width <= 0) return;
  std::int32_t a0 = 0;
  std::int32_t a1 = PixelAt(c, 0) ? 0 : FindBit(c, width, 0, true);
  std::int32_t b1 = PixelAt(r, 0) ? 0 : FindBit(r, width, 0, true);
  for (;;) {
    const bool b1Black = b1 < width && PixelAt(r, b1);
    const std::int32_t b2 = FindBit(r, width, b1, !b1Black);
    if (b2 < a1) {
      w.PutCode(CCITTCodePass.Code, CCITTCodePass.Length);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      const TCCITTCode& v = CCITTCodeVertical[a1 - b1 + 3];
      w.PutCode(v.Code, v.Length);
      a0 = a1;
    } else {
      const std::int32_t a2 = a1 < width ? FindBit(c, width, a1, !PixelAt(c, a1)) : width;
      const bool a0Black = (a0 == 0 && a1 == 0) ? false : PixelAt(c, a0);
      w.PutCode(CCITTCodeHorizontal.Code, CCITTCodeHorizontal.Length);
      w.PutRun(a0Black, a1 - a0);
      w.PutRun(!a0Black, a2 - a1);
      a0 = a2;
    }
    if (a0 >= width) break;
    const bool colour = PixelAt(c, a0);
    a1 = FindBit(c, width, a0, !colour);
    const std::int32_t t = FindBit(r, width, a0, colour);
    b1 = FindBit(r, width, t, !colour);
  }
}


// "0101 1..." (spaces ignored) -> bytes, most significant bit first, zero-padded.
std::vector<std::uint8_t> Bits(const std::string& s) {
  std::vector<std::uint8_t> out;
  int n = 0;
  for (char c : s) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80u >> (n % 8));
    ++n;
  }
  return out;
}

std::string CodeBits(const TCCITTCode& c) {
  std::string s;
  for (int b = c.Length - 1; b >= 0; --b) s += ((c.Code >> b) & 1u) ? '1' : '0';
  return s;
}

std::string RunBits(bool black, int run) {
  std::string s;
  const TCCITTCode* t = CCITTCodes(black);
  while (run > 63) {
    const int part = run <= 2560 ? run / 64 : 40;
    s += CodeBits(t[63 + part]);
    run -= part * 64;
  }
  return s + CodeBits(t[run]);
}

const std::string kEOL = "000000000001";

std::vector<std::uint8_t> Reversed(std::vector<std::uint8_t> v) {
  for (auto& b : v) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    b = r;
  }
  return v;
}

// Our decoder's rows: 1 = white, (width + 7) / 8 bytes.
std::vector<std::uint8_t> WhiteRow(int width) { return std::vector<std::uint8_t>((width + 7) / 8, 0xFF); }

std::string RowString(const std::uint8_t* row, int width) {
  std::string s;
  for (int x = 0; x < width; ++x) s += ((row[x >> 3] >> (7 - (x & 7))) & 1) ? '.' : '#';
  return s;
}

// ---------------------------------------------------------------------------
// Tables

TEST(CCITTTables, EachColourIsACompletePrefixCodeShortOf32Zeros) {
  CCITTInitDecodeTrees();
  for (bool black : {false, true}) {
    const TCCITTCode* t = CCITTCodes(black);
    long double kraft = 0;
    for (int i = 0; i < CCITTCodeCount; ++i) {
      kraft += std::ldexp(1.0L, -t[i].Length);
      // Each code walks to its own leaf: no code is a prefix of another.
      int len = 0;
      const std::uint32_t window = t[i].Code << (32 - t[i].Length);
      EXPECT_EQ(CCITTWalkTree(black, window, len), i) << "black=" << black << " entry " << i;
      EXPECT_EQ(len, t[i].Length);
    }
    EXPECT_EQ(kraft, 1.0L - std::ldexp(1.0L, -32)) << "black=" << black;
    int len = 0;
    EXPECT_EQ(CCITTWalkTree(black, 0, len), CCITTNoLeaf);
  }
}

TEST(CCITTTables, ThreadsDecodingAtOnceShareOneSetOfTrees) {
  // Each CTest run is a fresh process, so the threads race to build the trees here.
  const TPage page = MakeTextPage(250, 40, 9, 2);
  const auto strip = EncodeStrips(page, scG3_2D, 40, 1)[0];
  TPage want = page;
  want.Invert();
  std::vector<std::thread> threads;
  std::vector<std::int64_t> diffs(4, -1);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CCITTInitDecodeTrees();
      TPage got(250, 40);
      DecodeStrip(strip.data(), static_cast<std::int64_t>(strip.size()), scG3_2D, 1, got, 0, 40);
      diffs[t] = PixelDiff(got, want);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(diffs[t], 0) << "thread " << t;
}

TEST(CCITTTables, RunValuesAndSpecialEntries) {
  for (bool black : {false, true}) {
    const TCCITTCode* t = CCITTCodes(black);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(t[i].Run, i);
    for (int i = 64; i <= 103; ++i) EXPECT_EQ(t[i].Run, (i - 63) * 64);
    EXPECT_EQ(CodeBits(t[104]), kEOL);
    EXPECT_EQ(t[104].Run, CCITTRunEOL);
    EXPECT_EQ(CodeBits(t[105]), "000000001");
    EXPECT_EQ(t[107].Run, CCITTRunInvalid);
    EXPECT_EQ(t[127].Length, 32);
    EXPECT_EQ(t[127].Run, CCITTRunEOL);
  }
  // Spot checks against the printed tables.
  EXPECT_EQ(CodeBits(CCITTWhiteCodes[0]), "00110101");
  EXPECT_EQ(CodeBits(CCITTWhiteCodes[63 + 27]), "010011011");  // 1728
  EXPECT_EQ(CodeBits(CCITTBlackCodes[0]), "0000110111");
  EXPECT_EQ(CodeBits(CCITTBlackCodes[64]), "0000001111");
  EXPECT_EQ(CodeBits(CCITTBlackCodes[103]), "000000011111");  // 2560
}

TEST(CCITTTables, FastLookupMatchesTreeWalk) {
  CCITTInitDecodeTrees();
  std::uint32_t seed = 7;
  for (bool black : {false, true}) {
    for (std::uint32_t hi = 0; hi < (1u << 16); ++hi) {
      const std::uint32_t window = (hi << 16) | (NextRand(seed) & 0xFFFF);
      int l1 = 0, l2 = 0;
      ASSERT_EQ(CCITTTableRun(black, window, l1), CCITTWalkTree(black, window, l2)) << std::hex << window;
      ASSERT_EQ(l1, l2);
    }
    for (int k = 0; k < 32; ++k) {  // a single 1 after k zeros
      const std::uint32_t window = 0x80000000u >> k;
      int l1 = 0, l2 = 0;
      EXPECT_EQ(CCITTTableRun(black, window, l1), CCITTWalkTree(black, window, l2)) << k;
      EXPECT_EQ(l1, l2);
    }
  }
}

TEST(CCITTTables, ModeLookupTriesPatternsInOrder) {
  struct Case { const char* bits; int mode; int length; };
  const Case cases[] = {
      {"1", cmV0, 1},           {"011", cmVR1, 3},          {"010", cmVL1, 3},
      {"001", cmHorizontal, 3}, {"0001", cmPass, 4},        {"000011", cmVR2, 6},
      {"000010", cmVL2, 6},     {"0000011", cmVR3, 7},      {"0000010", cmVL3, 7},
      {"0000001111", cmExt2D, 10}, {"000000001111", cmExt1D, 12}, {"000000000001", cmEOL, 12},
      {"000000000000", cmZeros, 12}, {"0000001000", cmZeros, 12},  // no pattern: 12 zero bits
  };
  for (const Case& c : cases) {
    const auto data = Bits(std::string(c.bits) + "0000000000000000");
    int len = 0;
    EXPECT_EQ(CCITTLookupMode(data.data(), static_cast<std::int64_t>(data.size()), 0, 1, len), c.mode) << c.bits;
    EXPECT_EQ(len, c.length) << c.bits;
  }
}

// ---------------------------------------------------------------------------
// Encoder: exact output

TEST(CCITTEncode, ModifiedHuffmanRowsAreByteAlignedCodes) {
  struct Case { const char* name; int width; std::vector<int> blackPixels; std::string bits; };
  const Case cases[] = {
      {"all white 1728", 1728, {}, RunBits(false, 1728)},
      {"first pixel black", 8, {0}, RunBits(false, 0) + RunBits(true, 1) + RunBits(false, 7)},
      {"last pixel black", 9, {8}, RunBits(false, 8) + RunBits(true, 1)},
      {"white run 5000", 5001, {5000}, RunBits(false, 5000) + RunBits(true, 1)},
  };
  for (const Case& c : cases) {
    TPage p(c.width, 1);
    for (int x : c.blackPixels) p.Set(x, 0, true);
    for (int fill : {1, 2}) {
      TMemoryStream ms;
      bool abort = false;
      CCITTEncodeMHRow(p.Row(0), c.width, ms, fill, &abort);
      const auto want = fill == 1 ? Bits(c.bits) : Reversed(Bits(c.bits));
      EXPECT_EQ(ms.Data(), want) << c.name << " fill " << fill;
      EXPECT_FALSE(abort);
    }
  }
  // The tables the cases lean on.
  EXPECT_EQ(RunBits(false, 1728), "010011011" "00110101");
  EXPECT_EQ(RunBits(false, 5000), "000000011111" "000000011101" "10011");  // 2560 + 2432 + 8
}

TEST(CCITTEncode, TwoDimensionalRowEqualToReferenceIsAllV0) {
  TPage p(40, 1);
  for (int x : {0, 1, 2, 9, 20, 21, 39}) p.Set(x, 0, true);
  // Changes at 0, 3, 9, 10, 20, 22, 39: seven V0 codes plus the closing one at the width.
  std::vector<std::uint8_t> buf(64);
  TCCITTBitWriter w(buf.data(), 0, 0);
  PixelWalk2DLine(w, p.Row(0), p.Row(0), p.Width);
  std::int32_t count = 0;
  std::uint8_t bits = 0;
  EXPECT_EQ(w.Finish(count, bits), 1);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(count, 0);
}

// The row coders work from lists of colour changes; every row pair must code as the
// pixel-by-pixel walk of the two-dimensional rule does.
TEST(CCITTEncode, ChangeListCodingMatchesThePixelWalk) {
  for (std::int32_t width : {1, 7, 31, 64, 1728, 2481}) {
    for (std::uint32_t density : {2u, 9u, 60u}) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", one change in " << density);
      TPage page(width, 40);
      std::uint32_t seed = width * 31u + density;
      for (std::int32_t y = 0; y < page.Height; ++y) {
        bool black = y % 5 == 0;
        for (std::int32_t x = 0; x < width; ++x) {
          // Rows alike in pairs (vertical codes) and rows of their own (horizontal).
          if (NextRand(seed) % density == 0) black = !black;
          page.Set(x, y, y % 2 == 1 && y > 0 ? page.Get(x, y - 1) != (NextRand(seed) % 97 == 0) : black);
        }
      }
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(width) * 2 * page.Height + 64);
      TCCITTBitWriter w(buf.data(), 0, 0);
      const TPage white(width, 1);
      for (std::int32_t y = 0; y < page.Height; ++y) PixelWalk2DLine(w, page.Row(y), y ? page.Row(y - 1) : white.Row(0), width);
      for (int k = 0; k < 2; ++k) w.PutCode(1, 12);  // end of block: two EOLs
      w.PadToByte();
      std::int32_t count = 0;
      std::uint8_t bits = 0;
      buf.resize(static_cast<std::size_t>(w.Finish(count, bits)));
      const auto strips = EncodeStrips(page, scG4, page.Height, 1);
      ASSERT_EQ(strips.size(), 1u);
      EXPECT_EQ(strips[0], buf);
    }
  }
}

TEST(CCITTEncode, GroupThreeStripFraming) {
  // Two white rows of 8: EOL 1 <1-D row> EOL 0 V0 EOL, zero-completed.
  TPage p(8, 2);
  const std::string g3_2d = kEOL + "1" + RunBits(false, 8) + kEOL + "0" + "1" + kEOL;
  const std::string g3_1d = kEOL + RunBits(false, 8) + kEOL + RunBits(false, 8) + kEOL;
  const std::string g4 = "1" "1" + kEOL + kEOL;
  struct Case { TScheme scheme; std::string bits; };
  for (const Case& c : {Case{scG3_2D, g3_2d}, Case{scG3_1D, g3_1d}, Case{scG4, g4}}) {
    for (int fill : {1, 2}) {
      const auto strips = EncodeStrips(p, c.scheme, 2, fill);
      ASSERT_EQ(strips.size(), 1u);
      EXPECT_EQ(strips[0], fill == 1 ? Bits(c.bits) : Reversed(Bits(c.bits))) << SchemeName(c.scheme);
    }
  }
}

// Counts EOL patterns (11 zeros and a 1) in a strip coded with fill order 1.
int CountEOLs(const std::vector<std::uint8_t>& d) {
  int zeros = 0, eols = 0;
  for (std::size_t i = 0; i < d.size() * 8; ++i) {
    const bool bit = (d[i / 8] >> (7 - i % 8)) & 1;
    if (bit) {
      if (zeros >= 11) ++eols;
      zeros = 0;
    } else {
      ++zeros;
    }
  }
  return eols;
}

TEST(CCITTEncode, EolCountsPerStrip) {
  const TPage page = MakeTextPage(300, 90, 11);
  EXPECT_EQ(CountEOLs(EncodeStrips(page, scG3_2D, 90, 1)[0]), 91);
  EXPECT_EQ(CountEOLs(EncodeStrips(page, scG3_1D, 90, 1)[0]), 91);
  EXPECT_EQ(CountEOLs(EncodeStrips(page, scG4, 90, 1)[0]), 2);
}

TEST(CCITTEncode, FillOrderTwoReversesEveryByteAndStripsStartAfresh) {
  const TPage page = MakeTextPage(203, 70, 5);
  for (TScheme s : {scMH, scG3_1D, scG3_2D, scG4}) {
    const auto f1 = EncodeStrips(page, s, 16, 1);
    const auto f2 = EncodeStrips(page, s, 16, 2);
    ASSERT_EQ(f1.size(), 5u);
    for (std::size_t i = 0; i < f1.size(); ++i) EXPECT_EQ(f2[i], Reversed(f1[i])) << SchemeName(s) << " strip " << i;
    // Strip 2 alone equals rows 32..47 coded as a page of their own.
    TPage sub(page.Width, 16);
    std::copy(page.Row(32), page.Row(48), sub.Bits.begin());
    EXPECT_EQ(EncodeStrips(sub, s, 16, 1)[0], f1[2]) << SchemeName(s);
  }
}

TEST(CCITTEncode, ShortWriteSetsAbortingFlag) {
  const TPage page = MakeTextPage(500, 40, 3);
  for (TScheme s : {scMH, scG3_1D, scG3_2D, scG4}) {
    TMemoryStream ms;
    ms.SetWriteLimit(20);
    bool abort = false;
    TCCITTEncodeState st;
    for (int y = 0; y < page.Height; ++y) {
      switch (s) {
        case scMH: CCITTEncodeMHRow(page.Row(y), page.Width, ms, 1, &abort, st); break;
        case scG3_1D: CCITTEncodeG3Row(page.Row(y), page.Width, ms, 1, &abort, st); break;
        case scG3_2D: CCITTEncodeG3Row2D(page.Row(y), page.Width, ms, 1, &abort, st); break;
        case scG4: CCITTEncodeG4Row(page.Row(y), page.Width, ms, 1, &abort, st); break;
      }
    }
    EXPECT_TRUE(abort) << SchemeName(s);
  }
}

TEST(CCITTEncode, StateStartsAfreshWhenTheWidthChangesWithoutFlush) {
  const TPage narrow = MakeTextPage(40, 2, 1, 1);
  const TPage wide = MakeTextPage(300, 2, 2, 1);
  for (TScheme s : {scG3_2D, scG4}) {
    TMemoryStream ms;
    bool abort = false;
    TCCITTEncodeState st;
    auto code = [&](const TPage& p) {
      for (int y = 0; y < p.Height; ++y) {
        if (s == scG4) {
          CCITTEncodeG4Row(p.Row(y), p.Width, ms, 1, &abort, st);
        } else {
          CCITTEncodeG3Row2D(p.Row(y), p.Width, ms, 1, &abort, st);
        }
      }
    };
    code(narrow);
    code(wide);  // a shorter reference line must not be read past its end
    EXPECT_EQ(st.RefLine.size(), 40u);
    EXPECT_FALSE(abort);
  }
}

// ---------------------------------------------------------------------------
// Round trips through our own decoder

struct RoundTripCase { int width; int height; int rowsPerStrip; };

TEST(CCITTRoundTrip, AllSchemesWidthsAndFillOrders) {
  const RoundTripCase cases[] = {{1, 9, 4},    {7, 20, 7},     {8, 17, 17},  {9, 30, 8},
                                 {33, 25, 25}, {203, 80, 30},  {1728, 60, 25}, {2561, 45, 45},
                                 {5003, 50, 20}};
  for (const auto& c : cases) {
    TPage page = MakeTextPage(c.width, c.height, static_cast<std::uint32_t>(c.width), c.width > 100 ? 3 : 1);
    // Sprinkle noise so narrow pages have short runs as well.
    std::uint32_t s = 99;
    for (int i = 0; i < c.width * c.height / 20; ++i)
      page.Set(static_cast<int>(NextRand(s) % c.width), static_cast<int>(NextRand(s) % c.height), true);
    TPage want = page;
    want.Invert();
    for (TScheme sc : {scMH, scG3_1D, scG3_2D, scG4}) {
      for (int fill : {1, 2}) {
        const auto strips = EncodeStrips(page, sc, c.rowsPerStrip, fill);
        const TPage got = DecodeStrips(strips, sc, c.width, c.height, c.rowsPerStrip, fill);
        EXPECT_EQ(PixelDiff(got, want), 0) << SchemeName(sc) << " width " << c.width << " fill " << fill;
      }
    }
  }
}

TEST(CCITTRoundTrip, DecodedRowsKeepBitsBeyondWidthWhite) {
  TPage page(13, 3, 0xFF);  // all black, including the padding bits
  const auto strips = EncodeStrips(page, scG4, 3, 1);
  TPage got = DecodeStrips(strips, scG4, 13, 3, 3, 1);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(got.Row(y)[0], 0x00);
    EXPECT_EQ(got.Row(y)[1], 0x07);  // pixels 8..12 black, 13..15 stay 1
  }
}

// ---------------------------------------------------------------------------
// Decoder: framing variants

// The rows' one-dimensional codes, each preceded by `before`.
std::vector<std::uint8_t> Code1DRows(const TPage& page, const std::string& before) {
  std::string s;
  for (int y = 0; y < page.Height; ++y) {
    s += before;
    bool black = false;
    int x = 0;
    for (;;) {
      int end = x;
      while (end < page.Width && page.Get(end, y) == black) ++end;
      s += RunBits(black, end - x);
      x = end;
      if (x >= page.Width) break;
      black = !black;
    }
  }
  return Bits(s);
}

TEST(CCITTDecode, OneDimensionalWithAndWithoutEolsAndAnyFill) {
  const TPage page = MakeTextPage(157, 30, 21, 1);
  TPage want = page;
  want.Invert();
  const std::string variants[] = {"", kEOL, "0" + kEOL, std::string(7, '0') + kEOL, std::string(20, '0') + kEOL,
                                  std::string(21, '0') + kEOL, std::string(45, '0') + kEOL};
  for (const auto& before : variants) {
    const auto data = Code1DRows(page, before);
    for (int fill : {1, 2}) {
      const auto d = fill == 1 ? data : Reversed(data);
      TPage got(page.Width, page.Height);
      DecodeStrip(d.data(), static_cast<std::int64_t>(d.size()), scG3_1D, fill, got, 0, page.Height);
      EXPECT_EQ(PixelDiff(got, want), 0) << "leading zeros " << before.size() << " fill " << fill;
    }
  }
}

TEST(CCITTDecode, TaggedTwoDimensionalEolWithFill) {
  // Rows: 1-D row, then 2-D rows; every EOL preceded by f fill zeros.
  TPage page(24, 3);
  for (int x = 4; x < 10; ++x) page.Set(x, 0, true);
  for (int x = 5; x < 12; ++x) page.Set(x, 1, true);
  for (int x = 0; x < 3; ++x) page.Set(x, 2, true);
  for (int f : {0, 3, 7, 30}) {
    const std::string eol = std::string(f, '0') + kEOL;
    // Row 1 in 1-D; row 2 against row 1: VR1 (5 vs 4), VR2 (12 vs 10), V0 at the width;
    // row 3 in 1-D again.
    const std::string bits = eol + "1" + RunBits(false, 4) + RunBits(true, 6) + RunBits(false, 14) +
                             eol + "0" + "011" + "000011" + "1" +
                             eol + "1" + RunBits(false, 0) + RunBits(true, 3) + RunBits(false, 21) + eol;
    const auto data = Bits(bits);
    TPage got(24, 3);
    DecodeStrip(data.data(), static_cast<std::int64_t>(data.size()), scG3_2D, 1, got, 0, 3);
    TPage want = page;
    want.Invert();
    EXPECT_EQ(PixelDiff(got, want), 0) << "fill " << f << "\n" << RowString(got.Row(1), 24);
  }
}

TEST(CCITTDecode, EolInsideOneDimensionalRowEndsIt) {
  // Row 1: white 3, black 2, then an EOL: the rest stays white (the current colour after
  // the black terminating code). Row 2 follows right after the EOL.
  const std::string bits = RunBits(false, 3) + RunBits(true, 2) + kEOL + RunBits(false, 1) + RunBits(true, 9);
  const auto data = Bits(bits);
  auto row = WhiteRow(10);
  std::int64_t pos = CCITTDecode1DLine(row.data(), data.data(), static_cast<std::int64_t>(data.size()), 10, 0, 1);
  EXPECT_EQ(RowString(row.data(), 10), "...##.....");
  EXPECT_EQ(pos, static_cast<std::int64_t>(RunBits(false, 3).size() + RunBits(true, 2).size() + 12));
  pos = CCITTDecode1DLine(row.data(), data.data(), static_cast<std::int64_t>(data.size()), 10, pos, 1);
  EXPECT_EQ(RowString(row.data(), 10), ".#########");

  // Ending in black: the rest of the row takes the current colour.
  const auto data2 = Bits(RunBits(false, 3) + kEOL + RunBits(false, 10));
  CCITTDecode1DLine(row.data(), data2.data(), static_cast<std::int64_t>(data2.size()), 10, 0, 1);
  EXPECT_EQ(RowString(row.data(), 10), "...#######");
}

TEST(CCITTDecode, EolInsideTwoDimensionalRowIsLeftForNextRow) {
  // Group 4 style (untagged): row 1 = V0 against white (b1 = width), then nothing else.
  // Row 2 starts with H W2 B3, then an EOL, then its continuation as the next row.
  const std::string row2 = "001" + RunBits(false, 2) + RunBits(true, 3);
  const std::string bits = "1" + row2 + kEOL + "0" + "1";
  const auto data = Bits(bits);
  auto ref = WhiteRow(16);
  auto row = WhiteRow(16);
  const auto n = static_cast<std::int64_t>(data.size());
  std::int64_t pos = CCITTDecode2DLine(row.data(), data.data(), n, 16, ref.data(), 0, 1, false);
  EXPECT_EQ(pos, 1);
  pos = CCITTDecode2DLine(row.data(), data.data(), n, 16, ref.data(), pos, 1, false);
  EXPECT_EQ(RowString(row.data(), 16), "..###...........");  // colour white after H: rest white
  EXPECT_EQ(pos, static_cast<std::int64_t>(1 + row2.size()));  // back at the EOL
  // Next row: the EOL is at its start; tag 0, then V0 against the previous row.
  pos = CCITTDecode2DLine(row.data(), data.data(), n, 16, ref.data(), pos, 1, false);
  EXPECT_EQ(RowString(row.data(), 16), std::string(16, '.'));  // data ends after V0
}

TEST(CCITTDecode, ZeroLengthRunsOfPreviousRowCountAsChangingElements) {
  // Row 1: H W0 B0, H W5 B3, V0 (white to the end). Some writers (seen in the corpus'
  // testfax4.tiff) then code row 2 against the elements 0, 0, 5, 8: a pass from the
  // start stops at 0, so H W2 B1 paints pixel 2, and V0, V0 follow 5 and 8.
  const std::string bits = "001" + RunBits(false, 0) + RunBits(true, 0) + "001" + RunBits(false, 5) +
                           RunBits(true, 3) + "1" +  // row 1
                           "0001" + "001" + RunBits(false, 2) + RunBits(true, 1) + "1" + "1" + "1";  // row 2
  const auto data = Bits(bits);
  const auto n = static_cast<std::int64_t>(data.size());
  TCCITTDecodeState st;
  st.StartStrip(16);
  auto row = WhiteRow(16);
  CCITTDecodeG4Row(st, row.data(), data.data(), n, 16, 1);
  EXPECT_EQ(RowString(row.data(), 16), ".....###........");
  CCITTDecodeG4Row(st, row.data(), data.data(), n, 16, 1);
  EXPECT_EQ(RowString(row.data(), 16), "..#..###........");
  EXPECT_EQ(st.BitPos, static_cast<std::int64_t>(bits.size()));
  EXPECT_EQ(st.RefLine, row);
}

TEST(CCITTDecode, StateCallsAndLineCallsAgreeOnOrdinaryData) {
  const TPage page = MakeTextPage(431, 50, 77, 2);
  for (TScheme sc : {scG3_2D, scG4}) {
    const auto strip = EncodeStrips(page, sc, 50, 2)[0];
    const auto n = static_cast<std::int64_t>(strip.size());
    TCCITTDecodeState st;
    st.StartStrip(431);
    auto ref = WhiteRow(431);
    auto a = WhiteRow(431), b = WhiteRow(431);
    std::int64_t pos = 0;
    for (int y = 0; y < 50; ++y) {
      if (sc == scG4) {
        CCITTDecodeG4Row(st, a.data(), strip.data(), n, 431, 2);
      } else {
        CCITTDecodeG3Row2D(st, a.data(), strip.data(), n, 431, 2);
      }
      pos = CCITTDecode2DLine(b.data(), strip.data(), n, 431, ref.data(), pos, 2, sc == scG3_2D);
      ASSERT_EQ(a, b) << SchemeName(sc) << " row " << y;
      ASSERT_EQ(st.BitPos, pos);
    }
  }
}

TEST(CCITTDecode, StateCallsSayWhetherARowFillsTheWidthExactly) {
  struct Case {
    const char* name;
    bool g4;
    std::string bits;
    TCCITTRowStatus status;
    std::int64_t pixels;
  };
  const Case cases[] = {
      {"runs adding up to the width", false, RunBits(false, 3) + RunBits(true, 2) + RunBits(false, 11), ccRowWhole, 16},
      {"runs passing the width", false, RunBits(false, 3) + RunBits(true, 2) + RunBits(false, 12), ccRowDamaged, 17},
      {"an EOL inside the row", false, RunBits(false, 3) + kEOL + RunBits(false, 16), ccRowDamaged, 3},
      {"data ending inside the row", false, RunBits(false, 3) + RunBits(true, 2), ccRowMissing, 5},
      {"no data", false, "", ccRowMissing, 0},
      {"V0 to the end", true, "1", ccRowWhole, 16},
      {"horizontal runs to the end", true, "001" + RunBits(false, 10) + RunBits(true, 6), ccRowWhole, 16},
      {"horizontal runs passing the end", true, "001" + RunBits(false, 10) + RunBits(true, 7), ccRowDamaged, 17},
      {"VR1 past the end", true, "011", ccRowDamaged, 17},
      {"horizontal mode cut by the end of the data", true, "001" + RunBits(false, 5), ccRowMissing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = Bits(c.bits);
    TCCITTDecodeState st;
    st.StartStrip(16);
    auto row = WhiteRow(16);
    if (c.g4) {
      CCITTDecodeG4Row(st, row.data(), data.data(), static_cast<std::int64_t>(data.size()), 16, 1);
    } else {
      CCITTDecodeG3Row(st, row.data(), data.data(), static_cast<std::int64_t>(data.size()), 16, 1);
    }
    EXPECT_EQ(st.RowStatus, c.status);
    EXPECT_EQ(st.RowPixels, c.pixels);
  }
  // Every row of an ordinary strip is whole, in every scheme.
  const TPage page = MakeTextPage(203, 30, 5, 2);
  for (TScheme sc : {scMH, scG3_1D, scG3_2D, scG4}) {
    const auto strip = EncodeStrips(page, sc, 30, 1)[0];
    const auto n = static_cast<std::int64_t>(strip.size());
    TCCITTDecodeState st;
    st.StartStrip(203);
    auto row = WhiteRow(203);
    for (int y = 0; y < 30; ++y) {
      switch (sc) {
        case scMH: CCITTDecodeMHRow(st, row.data(), strip.data(), n, 203, 1); break;
        case scG3_1D: CCITTDecodeG3Row(st, row.data(), strip.data(), n, 203, 1); break;
        case scG3_2D: CCITTDecodeG3Row2D(st, row.data(), strip.data(), n, 203, 1); break;
        case scG4: CCITTDecodeG4Row(st, row.data(), strip.data(), n, 203, 1); break;
      }
      ASSERT_EQ(st.RowStatus, ccRowWhole) << SchemeName(sc) << " row " << y;
    }
    // Only fill and EOL codes (RTC, EOFB) follow the last row; a stray 1 bit does not.
    const bool tagged = sc == scG3_2D;
    EXPECT_TRUE(CCITTRestIsFill(st, strip.data(), n, 1, tagged)) << SchemeName(sc);
    auto junk = strip;
    junk.push_back(0x80);
    EXPECT_FALSE(CCITTRestIsFill(st, junk.data(), n + 1, 1, tagged)) << SchemeName(sc);
  }
}

TEST(CCITTDecode, RunsLongerThanWidthAreClipped) {
  const auto data = Bits(RunBits(false, 0) + RunBits(true, 2000) + RunBits(false, 0));
  auto row = WhiteRow(10);
  const std::int64_t used = CCITTDecodeMHRow(row.data(), data.data(), static_cast<std::int64_t>(data.size()), 10, 1);
  EXPECT_EQ(row[0], 0x00);
  EXPECT_EQ(row[1], 0x3F);  // pixels 8, 9 black; padding bits untouched
  EXPECT_LE(used, static_cast<std::int64_t>(data.size()));
}

TEST(CCITTDecode, UncompressedMode) {
  // Ext2D, then: "1" black; "01" white black; "000001" five whites; "0000001" exit + tag 0;
  // then V0 against an all-white reference closes the row in white.
  const auto data = Bits("0000001111" "1" "01" "000001" "0000001" "0" "1");
  auto ref = WhiteRow(16);
  auto row = WhiteRow(16);
  const std::int64_t pos = CCITTDecode2DLine(row.data(), data.data(), static_cast<std::int64_t>(data.size()), 16,
                                             ref.data(), 0, 1, false);
  EXPECT_EQ(RowString(row.data(), 16), "#.#.............");
  EXPECT_EQ(pos, 10 + 1 + 2 + 6 + 8 + 1);
  EXPECT_EQ(ref, row);
}

TEST(CCITTDecode, GroupFourEndOfBlockAndRowsBeyondData) {
  const TPage page = MakeTextPage(120, 40, 8, 1);
  const auto strips = EncodeStrips(page, scG4, 40, 1);
  // Decoding more rows than coded: the block end is never taken for pixels; extra rows white.
  TPage got(120, 60);
  DecodeStrip(strips[0].data(), static_cast<std::int64_t>(strips[0].size()), scG4, 1, got, 0, 60);
  TPage want(120, 60, 0xFF);
  TPage inv = page;
  inv.Invert();
  std::copy(inv.Bits.begin(), inv.Bits.end(), want.Bits.begin());
  EXPECT_EQ(PixelDiff(got, want), 0);
}

TEST(CCITTDecode, TruncatedStripKeepsDecodedRowsAndLeavesRestWhite) {
  const TPage page = MakeTextPage(200, 60, 4, 2);
  TPage inv = page;
  inv.Invert();
  for (TScheme s : {scG3_1D, scG3_2D, scG4, scMH}) {
    auto strip = EncodeStrips(page, s, 60, 1)[0];
    // Cut the strip in half: the rows before the cut decode exactly, the rows after it white.
    strip.resize(strip.size() / 2);
    TPage got(200, 60);
    DecodeStrip(strip.data(), static_cast<std::int64_t>(strip.size()), s, 1, got, 0, 60);
    int equalRows = 0;
    while (equalRows < 60 && std::equal(got.Row(equalRows), got.Row(equalRows) + 25, inv.Row(equalRows))) ++equalRows;
    EXPECT_GT(equalRows, 10) << SchemeName(s);
    EXPECT_LT(equalRows, 60) << SchemeName(s);
    for (int y = equalRows + 1; y < 60; ++y)
      for (int x = 0; x < 200; ++x) ASSERT_TRUE(got.Get(x, y)) << SchemeName(s) << " row " << y;
  }
}

// ---------------------------------------------------------------------------
// Decoder: damaged data stays inside the row and the data

TEST(CCITTDecodeDamage, VerticalPositionsStayInsideRow) {
  // Reference: pixel 10 black. V0 puts a0 at 10 (black); VL3 then aims at b1 - 3 = 8,
  // left of a0: a bad code, the row ends there.
  auto ref = WhiteRow(24);
  ref[1] &= static_cast<std::uint8_t>(~0x20);  // pixel 10
  auto row = WhiteRow(24);
  auto data = Bits("1" "0000010" "1");
  auto refCopy = ref;
  std::int64_t pos = CCITTDecode2DLine(row.data(), data.data(), static_cast<std::int64_t>(data.size()), 24,
                                       refCopy.data(), 0, 1, false);
  EXPECT_EQ(RowString(row.data(), 24), std::string(24, '.'));
  EXPECT_EQ(pos, 8);

  // Reference pixel 8 black, width 10: V0 to 8, then VR3 from b1 = 9 aims at 12: kept at
  // the width, so the padding bits of the last byte stay 1.
  auto ref2 = WhiteRow(10);
  ref2[1] = 0x7F;
  auto row2 = WhiteRow(10);
  data = Bits("1" "0000011");
  CCITTDecode2DLine(row2.data(), data.data(), static_cast<std::int64_t>(data.size()), 10, ref2.data(), 0, 1, false);
  EXPECT_EQ(row2[0], 0xFF);
  EXPECT_EQ(row2[1], 0x3F);

  // First code VL3 against a reference starting black: a1 = -3 must not paint before 0.
  auto ref3 = WhiteRow(16);
  ref3[0] = 0x0F;
  auto row3 = WhiteRow(16);
  data = Bits("0000010" "1" "1");
  CCITTDecode2DLine(row3.data(), data.data(), static_cast<std::int64_t>(data.size()), 16, ref3.data(), 0, 1, false);
  EXPECT_EQ(RowString(row3.data(), 16), std::string(16, '.'));
}

TEST(CCITTDecodeDamage, HugeMakeUpSequencesAndZeroFloods) {
  // 100000 make-up codes of 2560 on a row of 100 pixels: the sum is capped, not overflowed.
  std::string s;
  for (int i = 0; i < 100000; ++i) s += CodeBits(CCITTWhiteCodes[103]);
  s += RunBits(false, 5);
  const auto data = Bits(s);
  auto row = WhiteRow(100);
  EXPECT_EQ(CCITTDecode1DLine(row.data(), data.data(), static_cast<std::int64_t>(data.size()), 100, 0, 1),
            static_cast<std::int64_t>(s.size()));
  auto ref = WhiteRow(100);
  const auto h = Bits("001" + s + RunBits(true, 3));
  CCITTDecode2DLine(row.data(), h.data(), static_cast<std::int64_t>(h.size()), 100, ref.data(), 0, 1, false);
  EXPECT_EQ(RowString(row.data(), 100), std::string(100, '.'));

  // Eight megabytes of zero bits: every row of every scheme ends quickly and white.
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  const auto t0 = std::chrono::steady_clock::now();
  for (TScheme sc : {scMH, scG3_1D, scG3_2D, scG4}) {
    TPage got(64, 50);
    DecodeStrip(zeros.data(), static_cast<std::int64_t>(zeros.size()), sc, 1, got, 0, 50);
    for (int y = 0; y < 50; ++y) ASSERT_EQ(RowString(got.Row(y), 64), std::string(64, '.')) << SchemeName(sc);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(CCITTDecodeDamage, RandomAndMutatedStripsStayInBounds) {
  const TPage page = MakeTextPage(333, 48, 17, 2);
  std::uint32_t s = 12345;
  for (int iter = 0; iter < 300; ++iter) {
    const TScheme sc = static_cast<TScheme>(iter % 4);
    const int fill = 1 + (iter / 4) % 2;
    std::vector<std::uint8_t> strip;
    if (iter % 3 == 0) {
      strip.resize(NextRand(s) % 600);
      for (auto& b : strip) b = static_cast<std::uint8_t>(NextRand(s));
    } else {
      strip = EncodeStrips(page, sc, 48, fill)[0];
      for (int k = 0; k < 1 + iter % 9; ++k) strip[NextRand(s) % strip.size()] ^= static_cast<std::uint8_t>(1u << (NextRand(s) % 8));
      strip.resize(strip.size() - NextRand(s) % (strip.size() / 2));
    }
    // Exact-size heap copies so reads past the data are caught.
    const std::int32_t width = iter % 5 == 0 ? 1 + static_cast<std::int32_t>(NextRand(s) % 400) : 333;
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[strip.size() + 1]);
    std::copy(strip.begin(), strip.end(), data.get());
    const auto count = static_cast<std::int64_t>(strip.size());
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::unique_ptr<std::uint8_t[]> row(new std::uint8_t[rowBytes]);
    std::unique_ptr<std::uint8_t[]> ref(new std::uint8_t[rowBytes]);
    std::fill(ref.get(), ref.get() + rowBytes, 0xFF);
    std::int64_t pos = 0;
    const std::uint8_t* p = data.get();
    std::int64_t left = count;
    for (int y = 0; y < 60; ++y) {
      if (sc == scMH) {
        const std::int64_t used = CCITTDecodeMHRow(row.get(), p, left, width, fill);
        ASSERT_GE(used, 0);
        ASSERT_LE(used, left);
        p += used;
        left -= used;
      } else {
        const std::int64_t next = sc == scG3_1D
                                      ? CCITTDecode1DLine(row.get(), data.get(), count, width, pos, fill)
                                      : CCITTDecode2DLine(row.get(), data.get(), count, width, ref.get(), pos, fill,
                                                          sc == scG3_2D);
        ASSERT_GE(next, 0);
        ASSERT_LE(next, count * 8);
        pos = next;
      }
      if (width % 8 != 0) {
        ASSERT_EQ(row[rowBytes - 1] & (0xFFu >> (width % 8)), 0xFFu >> (width % 8));
      }
    }
  }
}

TEST(CCITTDecodeDamage, EmptyAndNullData) {
  auto row = WhiteRow(20);
  row[0] = 0;
  EXPECT_EQ(CCITTDecodeMHRow(row.data(), nullptr, 0, 20, 1), 0);
  EXPECT_EQ(RowString(row.data(), 20), std::string(20, '.'));
  auto ref = WhiteRow(20);
  EXPECT_EQ(CCITTDecode2DLine(row.data(), nullptr, 0, 20, ref.data(), 0, 1, true), 0);
  EXPECT_EQ(CCITTDecode1DLine(row.data(), nullptr, 0, 20, 0, 2), 0);
}

}  // namespace
}  // namespace quire
