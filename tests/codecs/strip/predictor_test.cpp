#include "codecs/strip/predictor.h"

#include <gtest/gtest.h>

#include "tests/codecs/strip/strip_test_util.h"

namespace quire {
namespace {

using striptest::Bytes;

TEST(Predictor, DifferencesPerSample) {
  // Two RGB pixels: the second holds its difference from the first, mod 256.
  Bytes row = {10, 200, 5, 12, 100, 255};
  PredictorEncodeRow8(row.data(), 2, 3);
  EXPECT_EQ(row, (Bytes{10, 200, 5, 2, 156, 250}));
  PredictorDecodeRow8(row.data(), 2, 3);
  EXPECT_EQ(row, (Bytes{10, 200, 5, 12, 100, 255}));

  // 16-bit, one sample: 0x0102 then 0x0001 -> difference 0xFEFF (mod 65536).
  Bytes le = {0x02, 0x01, 0x01, 0x00};
  PredictorEncodeRow16(le.data(), 2, 1, false);
  EXPECT_EQ(le, (Bytes{0x02, 0x01, 0xFF, 0xFE}));
  Bytes be = {0x01, 0x02, 0x00, 0x01};
  PredictorEncodeRow16(be.data(), 2, 1, true);
  EXPECT_EQ(be, (Bytes{0x01, 0x02, 0xFE, 0xFF}));
}

TEST(Predictor, RoundTripsEverySampleCount) {
  for (int samples = 1; samples <= 6; ++samples) {
    for (std::int64_t width : {1, 2, 37}) {
      SCOPED_TRACE(testing::Message() << samples << " samples, width " << width);
      const Bytes orig = striptest::RandomBytes(static_cast<std::size_t>(width * samples * 2), 3);
      Bytes r8 = orig;
      PredictorEncodeRow8(r8.data(), width * 2, samples);
      EXPECT_NE(r8, orig);
      PredictorDecodeRow8(r8.data(), width * 2, samples);
      EXPECT_EQ(r8, orig);
      for (bool bigEndian : {false, true}) {
        Bytes r16 = orig;
        PredictorEncodeRow16(r16.data(), width, samples, bigEndian);
        PredictorDecodeRow16(r16.data(), width, samples, bigEndian);
        EXPECT_EQ(r16, orig);
      }
    }
  }
}

// Long rows go through whole-vector blocks with a byte tail: every width and sample
// count must give the plain left-neighbour difference, and decoding the plain
// running sum per sample.
TEST(Predictor, LongRowsMatchTheByteRule) {
  for (int samples = 1; samples <= 6; ++samples) {
    for (std::int64_t width : {1, 5, 6, 11, 16, 17, 33, 100, 1001}) {
      SCOPED_TRACE(testing::Message() << samples << " samples, width " << width);
      const Bytes orig = striptest::RandomBytes(static_cast<std::size_t>(width * samples), 7);
      const auto s = static_cast<std::size_t>(samples);
      Bytes want = orig;
      for (std::size_t i = s; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(orig[i] - orig[i - s]);
      Bytes got = orig;
      PredictorEncodeRow8(got.data(), width, samples);
      EXPECT_EQ(got, want);

      Bytes sums = orig;
      for (std::size_t i = s; i < sums.size(); ++i) sums[i] = static_cast<std::uint8_t>(sums[i] + sums[i - s]);
      got = orig;
      PredictorDecodeRow8(got.data(), width, samples);
      EXPECT_EQ(got, sums);
    }
  }
}

}  // namespace
}  // namespace quire
