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
// running sum per sample (8 and 16 bits).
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

      // The same row as 16-bit samples in either byte order: running sums mod 65536.
      const Bytes orig16 = striptest::RandomBytes(2 * orig.size(), 11);
      for (bool bigEndian : {false, true}) {
        const auto word = [&](const Bytes& b, std::size_t i) {
          return bigEndian ? b[2 * i] << 8 | b[2 * i + 1] : b[2 * i + 1] << 8 | b[2 * i];
        };
        Bytes sums16 = orig16;
        for (std::size_t i = s; i < orig.size(); ++i) {
          const auto v = static_cast<std::uint16_t>(word(sums16, i) + word(sums16, i - s));
          sums16[2 * i + (bigEndian ? 0 : 1)] = static_cast<std::uint8_t>(v >> 8);
          sums16[2 * i + (bigEndian ? 1 : 0)] = static_cast<std::uint8_t>(v);
        }
        Bytes got16 = orig16;
        PredictorDecodeRow16(got16.data(), width, samples, bigEndian);
        EXPECT_EQ(got16, sums16) << (bigEndian ? "big" : "little") << "-endian";
        PredictorEncodeRow16(got16.data(), width, samples, bigEndian);
        EXPECT_EQ(got16, orig16) << (bigEndian ? "big" : "little") << "-endian, differenced back";
      }
    }
  }
}

}  // namespace
}  // namespace quire
