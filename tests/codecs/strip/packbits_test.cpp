/*
 * Tests the PackBits row coder against hand-built packets, then decodes strips whose packets cross
 * row ends or stop early. It also checks bit-reversed FillOrder 2 input, row-by-row round trips,
 * and a short write that must set the aborting flag. Encode codes one row into a fresh memory
 * stream. DecodeRows calls PackBitsDecodeRow once per row with a shared input pointer and consumed
 * count, as a strip reader does, so each row starts where the previous one stopped.
 */
#include "codecs/strip/packbits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codecs/strip/bitrev.h"
#include "tests/codecs/strip/strip_test_util.h"

namespace quire {
namespace {

using striptest::Bytes;

// Each call gets its own stream, so the result holds exactly this row's packets, and the encoder
// must not report aborting.
Bytes Encode(const Bytes& row) {
  TMemoryStream out;
  bool aborting = false;
  PackBitsEncodeRow(row.data(), static_cast<std::int64_t>(row.size()), out, &aborting);
  EXPECT_FALSE(aborting);
  return out.Data();
}

// Values wrap mod 256, so Seq(300) is 0..255 then 0..43, and Seq(44, 256) starts again at 0.
Bytes Seq(std::size_t n, int start = 0) {  // no two neighbours equal
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// A literal packet's header is its length minus one, so 3 bytes get header 0x02; this only fits
// lengths 1 to 128.
Bytes Literal(const Bytes& b) { return Cat({Bytes{static_cast<std::uint8_t>(b.size() - 1)}, b}); }

TEST(PackBits, EncodesRowsAsExpected) {
  struct Case {
    std::string name;
    Bytes row;
    Bytes coded;
  };
  const Bytes lit128 = Seq(128);
  // Run headers are negative counts: 0x81 is -127 for 128 copies, 0xFD is -3 for 4 copies. 129
  // equal bytes become a 128-run plus a one-byte literal (0x00). Three equal bytes or pairs stay
  // inside a literal; four equal bytes replicate.
  const Case cases[] = {
      {"128 equal bytes", Bytes(128, 9), {0x81, 9}},
      {"129 equal bytes", Bytes(129, 9), {0x81, 9, 0x00, 9}},
      {"three equal bytes stay literal", {5, 5, 5}, {0x02, 5, 5, 5}},
      {"four equal bytes replicate", {5, 5, 5, 5}, {0xFD, 5}},
      {"300 distinct bytes", Seq(300),
       Cat({Literal(Seq(128)), Literal(Seq(128, 128)), Literal(Seq(44, 256))})},
      {"run after 128 pending literals", Cat({lit128, Bytes(6, 0xEE)}),
       Cat({Literal(lit128), Bytes{0xFB, 0xEE}})},
      {"literal, run, literal", {1, 2, 7, 7, 7, 7, 7, 3}, {0x01, 1, 2, 0xFC, 7, 0x00, 3}},
      {"pairs stay inside literals", {1, 1, 2, 2, 3}, {0x04, 1, 1, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.row), c.coded);
  }
}

// Decodes rows of len from a strip held in a buffer of exactly its size.
Bytes DecodeRows(const Bytes& strip, std::int64_t len, int rows, int fillOrder = 1,
                 std::int64_t* consumedOut = nullptr) {
  // The buffer holds one spare byte so an empty strip still gets an allocation; the decoder's
  // limit is strip.size(), so the spare byte lies outside what it may read.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[strip.size() + 1]);
  std::copy(strip.begin(), strip.end(), exact.get());
  const std::uint8_t* in = exact.get();
  std::int64_t consumed = 0;
  Bytes out;
  Bytes row(static_cast<std::size_t>(len), 0xCC);  // stale bytes from an "earlier row"
  for (int r = 0; r < rows; ++r) {
    PackBitsDecodeRow(row.data(), len, in, consumed, static_cast<std::int64_t>(strip.size()), fillOrder);
    // The decoder advances the pointer and the consumed count together, and both carry over to the
    // next row.
    EXPECT_EQ(in - exact.get(), consumed);
    out.insert(out.end(), row.begin(), row.end());
  }
  if (consumedOut != nullptr) *consumedOut = consumed;
  return out;
}

TEST(PackBits, DecodesPacketsAcrossRows) {
  struct Case {
    std::string name;
    Bytes strip;
    std::int64_t len;
    int rows;
    Bytes expect;
  };
  // 0xFE is -2, giving 3 copies of 9; 0x80 is a no-op header. In the crossing run, 0xFB gives 6
  // sevens, the 4-byte row keeps 4, and the next row starts at the 0x01 literal.
  const Case cases[] = {
      {"literal and run", {0x01, 1, 2, 0xFE, 9}, 5, 1, {1, 2, 9, 9, 9}},
      {"-128 is skipped", {0x80, 0x00, 4, 0x80, 0xFF, 6}, 3, 1, {4, 6, 6}},
      // A packet longer than the row loses its surplus; the next row starts
      // with the packet after it.
      {"run crosses the row end", {0xFB, 7, 0x01, 1, 2}, 4, 2, {7, 7, 7, 7, 1, 2, 0, 0}},
      {"literal crosses the row end", {0x04, 1, 2, 3, 4, 5, 0x00, 8}, 3, 2, {1, 2, 3, 8, 0, 0}},
      // The strip ends: the unfilled part is zero, never the stale row.
      {"strip ends mid row", {0x01, 1, 2}, 4, 2, {1, 2, 0, 0, 0, 0, 0, 0}},
      {"run header is the last byte", {0x00, 3, 0xFD}, 3, 1, {3, 0, 0}},
      {"literal cut by the strip end", {0x05, 1, 2}, 6, 1, {1, 2, 0, 0, 0, 0}},
      {"empty strip", {}, 2, 2, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t consumed = 0;
    EXPECT_EQ(DecodeRows(c.strip, c.len, c.rows, 1, &consumed), c.expect);
    // Even a truncated packet must not push consumed past the strip's end.
    EXPECT_LE(consumed, static_cast<std::int64_t>(c.strip.size()));
  }
}

TEST(PackBits, FillOrder2ReversesEveryByte) {
  // 40 + 70 + 3 + 201 = 314 bytes, split into two rows of 157 that are coded separately.
  const Bytes rowsData = Cat({Bytes(40, 3), Seq(70), Bytes{9, 9, 1}, Bytes(201, 0x80)});
  Bytes strip = Cat({Encode(Bytes(rowsData.begin(), rowsData.begin() + 157)),
                     Encode(Bytes(rowsData.begin() + 157, rowsData.end()))});
  // Reversal covers headers as well as data, so fillOrder 2 must undo it before any packet is
  // parsed.
  for (auto& b : strip) b = kBitReverse[b];
  EXPECT_EQ(DecodeRows(strip, 157, 2, 2), rowsData);
}

TEST(PackBits, RoundTripsRowByRow) {
  const Bytes photo = striptest::PhotoLike(500, 30, 3);
  Bytes mixed = striptest::RandomBytes(1500 * 30, 9);
  // Zero runs of 40 bytes every 97 bytes, inside random data, make the rows mix replicate and
  // literal packets.
  for (std::size_t i = 0; i < mixed.size(); i += 97) std::fill_n(mixed.begin() + static_cast<std::ptrdiff_t>(i), 40, 0);
  for (const Bytes* data : {&photo, static_cast<const Bytes*>(&mixed)}) {
    Bytes strip;
    for (int r = 0; r < 30; ++r) {
      // Photo rows are 500 pixels of 3 samples, so both inputs have 30 rows of 1500 bytes.
      const Bytes row(data->begin() + r * 1500, data->begin() + (r + 1) * 1500);
      const Bytes c = Encode(row);
      strip.insert(strip.end(), c.begin(), c.end());
    }
    std::int64_t consumed = 0;
    EXPECT_EQ(DecodeRows(strip, 1500, 30, 1, &consumed), *data);
    // Rows coded one by one end on packet boundaries, so decoding 30 rows uses up every coded
    // byte.
    EXPECT_EQ(consumed, static_cast<std::int64_t>(strip.size()));
  }
}

TEST(PackBits, ShortWriteSetsAborting) {
  const Bytes row = Seq(1000);
  TMemoryStream out;
  // Seq(1000) has no runs and codes to 1000 bytes plus 8 literal headers, well past the 500-byte
  // limit.
  out.SetWriteLimit(500);
  bool aborting = false;
  PackBitsEncodeRow(row.data(), 1000, out, &aborting);
  EXPECT_TRUE(aborting);
}

}  // namespace
}  // namespace quire
