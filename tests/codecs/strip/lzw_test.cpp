#include "codecs/strip/lzw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codecs/strip/bitrev.h"
#include "io/params.h"
#include "tests/codecs/strip/strip_test_util.h"

namespace quire {
namespace {

using striptest::Bytes;
using striptest::LzwDecodeStrip;
using striptest::LzwEncodeStrip;

TEST(TIFFLZW, SingleRowStripHasKnownCodes) {
  // Clear, 7, 258 (7 7), End-of-Information, all 9 bits, then zero bits to a byte.
  const Bytes row = {7, 7, 7};
  EXPECT_EQ(LzwEncodeStrip(row, 3), (Bytes{0x80, 0x01, 0xE0, 0x50, 0x10}));
  EXPECT_EQ(LzwDecodeStrip(Bytes{0x80, 0x01, 0xE0, 0x50, 0x10}, 3, 1), row);
}

struct RoundTripCase {
  std::string name;
  Bytes data;
  std::int32_t rowBytes;
};

std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> c;
  c.push_back({"one_byte", Bytes{42}, 1});
  c.push_back({"photo_rgb", striptest::PhotoLike(301, 40, 3), 903});
  // Random bytes add a code for nearly every byte: many Clear cycles per strip.
  c.push_back({"random", striptest::RandomBytes(600 * 1000, 7), 1000});
  // A long run fills the table with ever longer strings (up to ~3800 bytes each),
  // which then span many rows.
  c.push_back({"long_run", Bytes(997 * 8500, 0xAB), 997});
  Bytes mixed = striptest::RandomBytes(200000, 3);
  for (std::size_t i = 0; i < mixed.size(); i += 7919) {
    std::fill(mixed.begin() + static_cast<std::ptrdiff_t>(i),
              mixed.begin() + static_cast<std::ptrdiff_t>(std::min(mixed.size(), i + 3000)), 0);
  }
  c.push_back({"runs_and_noise", mixed, 500});
  return c;
}

TEST(TIFFLZW, RoundTripsThroughTheRowCoders) {
  for (const auto& tc : RoundTripCases()) {
    SCOPED_TRACE(tc.name);
    const Bytes comp = LzwEncodeStrip(tc.data, tc.rowBytes);
    const auto rows = static_cast<std::int64_t>(tc.data.size()) / tc.rowBytes;
    const auto back = LzwDecodeStrip(comp, tc.rowBytes, rows);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == tc.data);
  }
}

TEST(TIFFLZW, FillOrder2ReadsBitReversedBytes) {
  const Bytes data = striptest::PhotoLike(64, 20, 3);
  Bytes comp = LzwEncodeStrip(data, 192);
  for (auto& b : comp) b = kBitReverse[b];
  EXPECT_EQ(LzwDecodeStrip(comp, 192, 20, 2), data);
  EXPECT_NE(LzwDecodeStrip(comp, 192, 20, 1), std::optional<Bytes>(data));
}

TEST(TIFFLZW, DecodesHandMadeStreams) {
  using striptest::TLiteralStream;
  // Without a leading Clear the first code is only output, it adds no entry:
  // 65, 66, then 258 = "AB".
  {
    striptest::TBitWriter w;
    for (int c : {65, 66, 258, 257}) w.Put(c, 9);
    EXPECT_EQ(LzwDecodeStrip(w.Data(), 4, 1), (Bytes{65, 66, 65, 66}));
  }
  // A code equal to the next free code: a string followed by its own first byte.
  {
    striptest::TBitWriter w;
    for (int c : {256, 65, 258, 257}) w.Put(c, 9);
    EXPECT_EQ(LzwDecodeStrip(w.Data(), 3, 1), (Bytes{65, 65, 65}));
  }
  // Consecutive Clear codes are one reset.
  {
    striptest::TBitWriter w;
    for (int c : {256, 256, 256, 9, 257}) w.Put(c, 9);
    EXPECT_EQ(LzwDecodeStrip(w.Data(), 1, 1), (Bytes{9}));
  }
  // The width grows to 10 bits once next free code reaches 511, to 11 at 1023
  // and 12 at 2047, and drops back to 9 after a Clear.
  {
    TLiteralStream s;
    s.Clear();
    Bytes expect;
    for (int i = 0; i < 2100; ++i) {
      s.Code(i % 251);
      expect.push_back(static_cast<std::uint8_t>(i % 251));
    }
    s.Clear();
    s.Code(5);
    expect.push_back(5);
    s.w.Put(257, 9);
    EXPECT_EQ(LzwDecodeStrip(s.w.Data(), static_cast<std::int32_t>(expect.size()), 1), expect);
  }
}

TEST(TIFFLZW, CorruptStreamsReturnNull) {
  struct Case {
    const char* name;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {"first code is a string with no previous code", {258, 65, 257}},
      {"first code far beyond the table", {400, 65, 257}},
      {"string code right after Clear", {256, 258, 257}},
      {"string code after Clear in the middle", {256, 65, 66, 256, 259, 257}},
      {"code not yet in the table", {256, 1, 2, 300, 3, 257}},
      // After Clear, 1, 2 the next free entry is 259 (taken by the code's own rule);
      // 260 is the first code with no meaning.
      {"code one past the next free entry", {256, 1, 2, 260, 257}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    striptest::TBitWriter w;
    for (int code : c.codes) w.Put(code, 9);
    EXPECT_FALSE(LzwDecodeStrip(w.Data(), 8, 1).has_value());
  }
  // A stream that keeps adding strings after code 4095 without a Clear.
  striptest::TLiteralStream s;
  s.Clear();
  for (int i = 0; i < 3839; ++i) s.Code(i & 0x7F);
  EXPECT_EQ(s.nextFree, 4096);
  EXPECT_TRUE(LzwDecodeStrip(s.w.Data(), 3839, 1).has_value());  // entries up to 4095 fit
  s.Code(1);
  EXPECT_FALSE(LzwDecodeStrip(s.w.Data(), 5000, 1).has_value());
}

TEST(TIFFLZW, UnfilledRowsAreZero) {
  const Bytes data = striptest::RandomBytes(4000, 11);
  const Bytes comp = LzwEncodeStrip(data, 400);
  // Truncated at several places: the rows keep what the data carried, the rest
  // is zero (never the previous row's bytes), and every call returns a row.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, comp.size() / 3,
                          comp.size() / 2, comp.size() - 1}) {
    SCOPED_TRACE(cut);
    const Bytes part(comp.begin(), comp.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto back = LzwDecodeStrip(part, 400, 10);
    ASSERT_TRUE(back.has_value());
    auto firstDiff = std::mismatch(back->begin(), back->end(), data.begin()).first;
    EXPECT_TRUE(std::all_of(firstDiff, back->end(), [](std::uint8_t v) { return v == 0; }));
  }
  // End-of-Information halfway through a row: the row is zero-filled and the
  // next call continues after it.
  striptest::TBitWriter w;
  for (int c : {256, 1, 2, 257, 3, 4, 257}) w.Put(c, 9);
  EXPECT_EQ(LzwDecodeStrip(w.Data(), 4, 3), (Bytes{1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0}));
  // Each row cut short says so; full rows do not.
  void* id = nullptr;
  const std::vector<std::uint8_t>& bytes = w.Data();
  ASSERT_NE(TIFFLZWDecompress(bytes.data(), static_cast<std::int64_t>(bytes.size()), 2, &id, 1), nullptr);
  EXPECT_FALSE(TIFFLZWRowWasShort(id));
  ASSERT_NE(TIFFLZWDecompress(bytes.data(), static_cast<std::int64_t>(bytes.size()), 2, &id, 1), nullptr);
  EXPECT_TRUE(TIFFLZWRowWasShort(id));
  TIFFLZWDecompress(nullptr, 0, 2, &id, 1);
}

TEST(TIFFLZW, FinalCallFreesStateEvenAfterFailure) {
  striptest::TBitWriter w;
  for (int c : {258, 257}) w.Put(c, 9);
  void* id = nullptr;
  EXPECT_EQ(TIFFLZWDecompress(w.Data().data(), 3, 4, &id, 1), nullptr);
  EXPECT_NE(id, nullptr);
  EXPECT_EQ(TIFFLZWDecompress(w.Data().data(), 3, 4, &id, 1), nullptr);  // stays corrupt
  EXPECT_EQ(TIFFLZWDecompress(nullptr, 0, 4, &id, 1), nullptr);
  EXPECT_EQ(id, nullptr);
}

TEST(TIFFLZW, ShortWriteSetsAborting) {
  const Bytes data = striptest::RandomBytes(300000, 5);
  const Bytes full = LzwEncodeStrip(data, 1000);
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{10}, static_cast<std::int64_t>(full.size()) - 1}) {
    SCOPED_TRACE(limit);
    TMemoryStream out;
    out.SetWriteLimit(limit);
    void* id = nullptr;
    bool aborting = false;
    for (int r = 0; r < 300; ++r) TIFFLZWCompress(data.data() + r * 1000, 1000, &out, &id, &aborting);
    TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(id, nullptr);
    EXPECT_LE(out.Size(), limit);
  }
  // With room for everything nothing is reported.
  TMemoryStream out;
  out.SetWriteLimit(static_cast<std::int64_t>(full.size()));
  void* id = nullptr;
  bool aborting = false;
  TIFFLZWCompress(data.data(), 300000, &out, &id, &aborting);
  TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(out.Data(), full);
}

TEST(TIFFLZW, FinalCallAfterAbortWritesNothing) {
  TMemoryStream out;
  void* id = nullptr;
  bool aborting = false;
  const Bytes row(100, 1);
  TIFFLZWCompress(row.data(), 100, &out, &id, &aborting);
  aborting = true;  // raised elsewhere during the row: the strip is not flushed
  TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(out.Size(), 0);
}

TEST(TIFFLZW, EmptyStripCodesClearAndEnd) {
  TMemoryStream out;
  void* id = nullptr;
  bool aborting = false;
  const std::uint8_t none = 0;
  TIFFLZWCompress(&none, 0, &out, &id, &aborting);
  TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
  EXPECT_EQ(out.Data(), (Bytes{0x80, 0x40, 0x40}));  // 256, 257 in 9 bits
  TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);  // no strip open: nothing to end
  EXPECT_EQ(out.Size(), 3);
}

}  // namespace
}  // namespace quire
