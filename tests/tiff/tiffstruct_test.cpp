/*
 * Checks the TIFF directory reader and its tag accessors against files built byte by byte with
 * TiffBuilder. Env wraps a built buffer in a memory stream, reads the header for byte order and
 * first directory offset, and sets up a TTIFFEnv on that stream. Each test then loads a directory
 * with ReadTIFFDirectory and reads its tags through the Get accessors. Covered are chain counting
 * with loops, streams cut short, both byte orders, values placed outside the stream and bad
 * headers.
 */
#include "tiff/tiffstruct.h"

#include <gtest/gtest.h>

#include "tests/tiff/tiffbuild.h"

using namespace quire;
using tifftest::TiffBuilder;

namespace {

// The header is read from the same stream the env then reads; intel starts true and is overwritten
// with the byte order the header declares, and first keeps the header's offset of the first
// directory.
struct Env {
  TMemoryStream stream;
  TTIFFEnv env;
  explicit Env(const TiffBuilder& b) : stream(b.buf) {
    TTIFFHeader h;
    bool intel = true;
    EXPECT_TRUE(ReadTIFFHeader(stream, h, intel));
    env = TTIFFEnv(&stream, intel, 0);
    first = h.PosIFD;
  }
  std::uint32_t first = 0;
};

// A chain of n one-entry directories; next[i] is the index of the directory that
// directory i points to (-1 for the end).
TiffBuilder Chain(const std::vector<int>& next) {
  // Directories are laid out first and linked afterwards, because the offset of a later directory
  // is only known once it has been added; lastNextField is the buffer position of each directory's
  // next-directory field. Directory i carries tag 256 with value 100 + i, so a test can tell which
  // one was loaded. Example: next {1, 2, 0} links 0 to 1, 1 to 2 and 2 back to 0. next must not be
  // empty, as at[0] becomes the first directory.
  TiffBuilder b;
  std::vector<std::uint32_t> at;
  std::vector<std::size_t> fields;
  for (std::size_t i = 0; i < next.size(); ++i) {
    at.push_back(b.AddIFD({b.Long(256, {static_cast<std::uint32_t>(100 + i)})}));
    fields.push_back(b.lastNextField);
  }
  for (std::size_t i = 0; i < next.size(); ++i)
    b.Patch32(fields[i], next[i] < 0 ? 0 : at[static_cast<std::size_t>(next[i])]);
  b.SetFirstIFD(at[0]);
  return b;
}

}  // namespace

// Index -1 only counts: the call returns false and count holds the number of distinct directories,
// each counted once even when the chain loops. count starts at -5 so a call that leaves it
// untouched fails. The last counted index must load and show 100 + index, and one past it must
// fail. Example: {1, 2, 3, 1} loops from directory 3 back into 1, giving 4 and a loaded value of
// 103.
TEST(TIFFDirectoryChain, CountsAndLoopsEnd) {
  struct Case { const char* name; std::vector<int> next; int count; };
  const Case cases[] = {
      {"three", {1, 2, -1}, 3},
      {"self loop counts the directory", {1, 1}, 2},
      {"loop back to the first", {1, 2, 0}, 3},
      {"two-directory loop", {1, 0}, 2},
      {"loop into the middle", {1, 2, 3, 1}, 4},
  };
  for (const Case& c : cases) {
    Env e(Chain(c.next));
    int count = -5;
    EXPECT_FALSE(e.env.ReadTIFFDirectory(-1, e.first, count)) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    ASSERT_TRUE(e.env.ReadTIFFDirectory(c.count - 1, e.first, count)) << c.name;
    EXPECT_EQ(e.env.GetInteger(256, 0), 100 + c.count - 1) << c.name;
    EXPECT_FALSE(e.env.ReadTIFFDirectory(c.count, e.first, count)) << c.name;
  }
}

TEST(TIFFDirectoryChain, EmptyDirectoryAndEndOfStream) {
  TiffBuilder b;
  const auto d0 = b.AddIFD({b.Long(256, {7})});
  const auto f0 = b.lastNextField;
  const auto d1 = b.AddIFD({});
  b.Patch32(f0, d1);
  b.SetFirstIFD(d0);
  Env e(b);
  int count = 0;
  e.env.ReadTIFFDirectory(-1, e.first, count);
  EXPECT_EQ(count, 1);  // the 0-entry directory ends the chain uncounted

  // The last directory ends exactly at the end: not counted, still loadable.
  TiffBuilder c;
  // Cutting the buffer at lastNextField drops the 4-byte next-directory offset of the only
  // directory, so the stream ends right after its two entries.
  const auto c0 = c.AddIFD({c.Long(256, {9}), c.Short(257, {4})});
  c.SetFirstIFD(c0);
  c.buf.resize(c.lastNextField);
  Env f(c);
  EXPECT_TRUE(f.env.ReadTIFFDirectory(0, f.first, count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(f.env.GetInteger(256, 0), 9);
  EXPECT_EQ(f.env.GetInteger(257, 0), 4);

  // Entries cut off by the end of the stream are dropped, the whole ones kept.
  c.buf.resize(c0 + 2 + 12 + 5);
  // The buffer now keeps c0 + 2 + 12 + 5 bytes: the 2-byte entry count, the first 12-byte entry
  // whole and 5 bytes of the second, so only tag 256 survives and tag 257 reads as the default -1.
  Env g(c);
  EXPECT_TRUE(g.env.ReadTIFFDirectory(0, g.first, count));
  EXPECT_EQ(g.env.NumTags, 1);
  EXPECT_EQ(g.env.GetInteger(257, -1), -1);
}

// The same directory is built in Intel (II) and Motorola (MM) order and every accessor must give
// equal results; tag 273 holds one LONG inside its entry, while the three LONGs of 279 take 12
// bytes elsewhere, as GetRawValue's size shows.
TEST(TIFFAccessors, BigEndianTwinReadsTheSame) {
  for (bool le : {true, false}) {
    TiffBuilder b(le);
    const auto d = b.AddIFD({
        b.Short(258, {8}), b.Short(297, {3, 12}), b.Short(320, {10, 20, 30}),
        b.Long(273, {1000}), b.Long(279, {5, 6, 7}), b.Bytes(1, 1, {'N', 0}),
        b.Rational(282, {{300, 1}}), b.Rational(318, {{1, 2}, {3, 4}}),
        b.Ascii(305, "abc"), b.Ascii(270, "hello world"),
        b.Bytes(40091, 1, {'H', 0, 'i', 0, 0, 0}), b.Bytes(36864, 7, {'0', '2', '3', '0'}),
        b.Short(280, {0x1234, 0x5678}), b.Long(330, {77}, 13), b.Bytes(41729, 7, {1})});
    b.SetFirstIFD(d);
    Env e(b);
    int count = 0;
    ASSERT_TRUE(e.env.ReadTIFFDirectory(0, e.first, count));
    SCOPED_TRACE(le ? "II" : "MM");
    EXPECT_EQ(e.env.GetInteger(258, 0), 8);
    EXPECT_EQ(e.env.GetInteger(41729, 0), 1);  // UNDEFINED, one byte
    // An index past the entry's count gives the default: tag 297 has two SHORTs, so index 2
    // returns -1.
    EXPECT_EQ(e.env.GetIntegerAt(297, 0, -1), 3);
    EXPECT_EQ(e.env.GetIntegerAt(297, 1, -1), 12);
    EXPECT_EQ(e.env.GetIntegerAt(297, 2, -1), -1);
    EXPECT_EQ(e.env.GetIntegerAt(320, 2, -1), 30);
    EXPECT_EQ(e.env.GetIntegerAt(273, 0, -1), 1000);  // inline LONG
    EXPECT_EQ(e.env.GetIntegerAt(330, 0, -1), 77);    // IFD type
    // GetValueArray widens every integer type to 64-bit values, the SHORTs of tag 280 included.
    EXPECT_EQ(e.env.GetValueArray(279), (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_EQ(e.env.GetValueArray(273), (std::vector<std::uint64_t>{1000}));
    EXPECT_EQ(e.env.GetValueArray(280), (std::vector<std::uint64_t>{0x1234, 0x5678}));
    // The bytes {'N', 0} come back as "N", without the NUL.
    EXPECT_EQ(e.env.GetInlineBytes(1), "N");
    EXPECT_EQ(e.env.GetInlineBytes(36864), "0230");
    EXPECT_DOUBLE_EQ(e.env.GetRational(282, 0), 300.0);
    // Tag 318 holds 1/2 and 3/4, so index 1 gives 0.75 and index 2, beyond the count, the default.
    EXPECT_DOUBLE_EQ(e.env.GetRationalAt(318, 1, -1), 0.75);
    EXPECT_DOUBLE_EQ(e.env.GetRationalAt(318, 2, -1), -1);
    EXPECT_EQ(e.env.GetAscii(305), "abc");
    EXPECT_EQ(e.env.GetAscii(270), "hello world");
    // The UTF-16 bytes are the same in both byte orders and decode to "Hi" in both, ending at the
    // 0, 0 pair.
    EXPECT_EQ(e.env.GetUTF16(40091), "Hi");
    EXPECT_EQ(e.env.GetRawValue(279).size(), 12u);
  }
}

// Each Raw entry gives tag, type, count and offset directly, pointing its value past the end of a
// small stream or sizing it beyond the stream; every accessor must return its empty or default
// result. Offsets such as 0xFFFFFFFC and 0xFFFFFFFE are so close to 2^32 that adding the value's
// size wraps in 32-bit arithmetic.
TEST(TIFFAccessors, ValuesOutsideTheStreamAreRefused) {
  TiffBuilder b;
  const auto d = b.AddIFD({
      b.Raw(270, 2, 100, 0x7FFFFFF0),        // text beyond the end
      b.Raw(273, 4, 3, 0xFFFFFFF0),          // array beyond the end
      b.Raw(279, 4, 0x7FFFFFFF, 8),          // count larger than the stream
      b.Raw(282, 5, 1, 0xFFFFFFFC),          // rational beyond the end
      b.Raw(700, 1, 50, 0x7FFFFFFF),         // raw bytes beyond the end
      b.Raw(40091, 1, 0x10000, 16),          // UTF-16 beyond the end
      b.Raw(36864, 7, 9, 8),                 // inline bytes asked of a long value
      b.Raw(297, 3, 4, 0xFFFFFFFE)});        // SHORT array beyond the end
  b.SetFirstIFD(d);
  Env e(b);
  int count = 0;
  ASSERT_TRUE(e.env.ReadTIFFDirectory(0, e.first, count));
  EXPECT_EQ(e.env.GetAscii(270), "");
  EXPECT_TRUE(e.env.GetValueArray(273).empty());
  EXPECT_TRUE(e.env.GetValueArray(279).empty());
  EXPECT_DOUBLE_EQ(e.env.GetRational(282, 300.0), 300.0);
  EXPECT_TRUE(e.env.GetRawValue(700).empty());
  EXPECT_EQ(e.env.GetUTF16(40091), "");
  // Tag 36864 holds 9 bytes, more than the 4 an entry can hold itself, so GetInlineBytes returns
  // nothing even though offset 8 is small.
  EXPECT_EQ(e.env.GetInlineBytes(36864), "");
  EXPECT_EQ(e.env.GetIntegerAt(297, 3, -1), -1);
}

TEST(TIFFHeader, ByteOrderMark) {
  // The first case has an unknown order mark, the second only one byte: the length is 1 when
  // bad[1] is the terminating NUL of "I", otherwise all 8 bytes, NULs included.
  for (const char* bad : {"XX*\0\10\0\0\0", "I"}) {
    TMemoryStream s(std::vector<std::uint8_t>(bad, bad + (bad[1] == 0 ? 1 : 8)));
    TTIFFHeader h;
    bool intel;
    EXPECT_FALSE(ReadTIFFHeader(s, h, intel));
  }
  TiffBuilder mm(false);
  // The distinct bytes of 0x01020304 show the Motorola offset is assembled in the right order;
  // intel starts true, so reading false proves it was set.
  mm.SetFirstIFD(0x01020304);
  TMemoryStream s(mm.buf);
  TTIFFHeader h;
  bool intel = true;
  ASSERT_TRUE(ReadTIFFHeader(s, h, intel));
  EXPECT_FALSE(intel);
  EXPECT_EQ(h.PosIFD, 0x01020304u);
  EXPECT_EQ(h.Ver, 42);
}
