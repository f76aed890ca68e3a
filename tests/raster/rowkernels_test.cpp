// The row loops against the plain rules, at the level in use (the test run also
// runs this program at each lower level through QP_SIMD): widths around the vector
// and block sizes, in place and apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "raster/convert.h"
#include "raster/rowkernels.h"
#include "raster/simd.h"

namespace quire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Zero, the widths on each side of 8, 16, 32, 48 and 64 pixels, and two longer rows, so both the
// vector body and every tail length are exercised.
const std::int64_t kWidths[] = {0, 1, 2, 5, 7, 8, 15, 16, 17, 21, 22, 31, 32, 33, 47, 48, 63, 64, 65, 100, 1001};

// Seeded generator bytes, so each width gets the same data on every run and at every level.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(RowKernels, EveryRowLoopMatchesThePlainRule) {
  for (std::int64_t n : kWidths) {
    SCOPED_TRACE(testing::Message() << "level " << int{IESimdLevel()} << ", " << n << " pixels");
    const auto un = static_cast<std::size_t>(n);
    const Bytes px = Random(3 * un + 1, static_cast<unsigned>(n));

    Bytes swapped(3 * un), gray(un);
    for (std::size_t i = 0; i < un; ++i) {
      // Pixels are stored B, G, R. The reference swap therefore reverses each triple, and IEGray
      // receives the bytes as red, green, blue.
      swapped[3 * i] = px[3 * i + 2], swapped[3 * i + 1] = px[3 * i + 1], swapped[3 * i + 2] = px[3 * i];
      gray[i] = static_cast<std::uint8_t>(IEGray(px[3 * i + 2], px[3 * i + 1], px[3 * i]));
    }
    // The output is one byte longer and filled with 0xAA. That last byte must stay 0xAA, proving
    // the kernel writes exactly its output length and no more.
    Bytes out(3 * un + 1, 0xAA);
    IESwapRB24(px.data(), out.data(), n);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), swapped);
    EXPECT_EQ(out.back(), 0xAA);
    Bytes in = px;
    IESwapRB24(in.data(), in.data(), n);
    EXPECT_EQ(Bytes(in.begin(), in.end() - 1), swapped);

    out.assign(un + 1, 0xAA);
    IEGray8FromBGR24(px.data(), out.data(), n);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), gray);
    EXPECT_EQ(out.back(), 0xAA);
    in = px;
    // In place, the n gray bytes land at the front of the 3n-byte buffer, so only those are
    // compared.
    IEGray8FromBGR24(in.data(), in.data(), n);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + n), gray);

    Bytes expanded(3 * un);
    std::int64_t channelSums[3] = {0, 0, 0};
    for (std::size_t i = 0; i < un; ++i) {
      // The first n bytes of px serve as a gray row for expansion, while all 3n bytes are summed
      // per channel in B, G, R order.
      expanded[3 * i] = expanded[3 * i + 1] = expanded[3 * i + 2] = px[i];
      for (std::size_t c = 0; c < 3; ++c) channelSums[c] += px[3 * i + c];
    }
    out.assign(3 * un + 1, 0xAA);
    IEGray8ToBGR24(px.data(), out.data(), n);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), expanded);
    EXPECT_EQ(out.back(), 0xAA);
    // Preset to -1, so the test fails if IESumBGR24 added to the array instead of storing the
    // totals.
    std::int64_t sums[3] = {-1, -1, -1};
    IESumBGR24(px.data(), n, sums);
    EXPECT_EQ(std::vector<std::int64_t>(sums, sums + 3), std::vector<std::int64_t>(channelSums, channelSums + 3));

    // CMYK, RGB48 and 16-bit gray pixels, apart and (CMYK) in place.
    const Bytes cmyk = Random(4 * un, static_cast<unsigned>(n) + 100);
    const Bytes rgb48 = Random(6 * un, static_cast<unsigned>(n) + 200);
    Bytes fromCmyk(3 * un), from48(3 * un);
    for (std::size_t i = 0; i < un; ++i) {
      const TRGB c = CMYK2RGB(TCMYK{cmyk[4 * i], cmyk[4 * i + 1], cmyk[4 * i + 2], cmyk[4 * i + 3]});
      fromCmyk[3 * i] = c.b, fromCmyk[3 * i + 1] = c.g, fromCmyk[3 * i + 2] = c.r;
      // Each RGB48 pixel holds 16-bit R, G, B with the low byte first. The reference keeps the
      // high bytes 1, 3 and 5 and writes them out as B, G, R.
      from48[3 * i] = rgb48[6 * i + 5], from48[3 * i + 1] = rgb48[6 * i + 3], from48[3 * i + 2] = rgb48[6 * i + 1];
    }
    out.assign(3 * un + 1, 0xAA);
    IECMYKToBGR24(cmyk.data(), out.data(), n);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), fromCmyk);
    EXPECT_EQ(out.back(), 0xAA);
    in = cmyk;
    IECMYKToBGR24(in.data(), in.data(), n);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 3 * n), fromCmyk);
    out.assign(3 * un + 1, 0xAA);
    IERGB48ToBGR24(rgb48.data(), out.data(), n);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), from48);
    EXPECT_EQ(out.back(), 0xAA);
    Bytes from16(3 * un);
    // The same random bytes, read as n 16-bit gray pixels: each pixel's high byte is repeated into
    // all three channels.
    for (std::size_t i = 0; i < un; ++i) from16[3 * i] = from16[3 * i + 1] = from16[3 * i + 2] = rgb48[2 * i + 1];
    out.assign(3 * un + 1, 0xAA);
    IEGray16ToBGR24(rgb48.data(), out.data(), n);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), from16);
    EXPECT_EQ(out.back(), 0xAA);

    // Thresholds outside 0..255 check the ends: -5 and 0 set every bit, and 256 sets none.
    for (int threshold : {-5, 0, 1, 2, 128, 200, 255, 256}) {
      const std::size_t nb = (un + 7) / 8;
      Bytes want(nb, 0);
      // Bits pack most significant first: pixel i sets 0x80 >> (i % 8) in byte i / 8. So 21 pixels
      // fill 3 bytes, and the low three bits of the last byte stay zero.
      for (std::size_t i = 0; i < un; ++i)
        if (px[i] >= threshold) want[i / 8] = static_cast<std::uint8_t>(want[i / 8] | (0x80 >> (i % 8)));
      Bytes bits(nb + 1, 0xAA);
      IEPackThreshold(px.data(), bits.data(), n, threshold);
      EXPECT_EQ(Bytes(bits.begin(), bits.end() - 1), want) << "threshold " << threshold;
      EXPECT_EQ(bits.back(), 0xAA);
    }
  }
}

// Every product of an ink and K, so the vector division by 255 is checked for
// every value it can meet.
TEST(RowKernels, CMYKEveryInkAndBlack) {
  Bytes cmyk;
  for (int k = 0; k < 256; ++k)
    for (int c = 0; c < 256; ++c)
      cmyk.insert(cmyk.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(255 - c),
                               static_cast<std::uint8_t>(c ^ 0x5A), static_cast<std::uint8_t>(k)});
  // 256 * 256 = 65536 pixels, one for each pairing of ink value and K.
  const std::int64_t n = static_cast<std::int64_t>(cmyk.size() / 4);
  Bytes want(3 * static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const TRGB c = CMYK2RGB(TCMYK{cmyk[4 * i], cmyk[4 * i + 1], cmyk[4 * i + 2], cmyk[4 * i + 3]});
    want[3 * i] = c.b, want[3 * i + 1] = c.g, want[3 * i + 2] = c.r;
  }
  Bytes got(want.size());
  IECMYKToBGR24(cmyk.data(), got.data(), n);
  EXPECT_EQ(got, want) << "level " << int{IESimdLevel()};
}

TEST(RowKernels, GrayEveryWeightedSum) {
  Bytes px;
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; b += 3) px.insert(px.end(), {static_cast<std::uint8_t>(b),
                                                            static_cast<std::uint8_t>(g),
                                                            static_cast<std::uint8_t>(r)});
  // Blue steps by 3, which keeps the row to 256 * 256 * 86 = 5,636,096 pixels.
  const std::int64_t n = static_cast<std::int64_t>(px.size() / 3);
  Bytes want(static_cast<std::size_t>(n));
  // The weights 21, 71 and 8 sum to 100. White gives 25500 / 100 = 255, and pure red gives 5355 /
  // 100 = 53 after truncation.
  for (std::size_t i = 0; i < want.size(); ++i)
    want[i] = static_cast<std::uint8_t>((px[3 * i + 2] * 21 + px[3 * i + 1] * 71 + px[3 * i] * 8) / 100);
  Bytes got(want.size());
  IEGray8FromBGR24(px.data(), got.data(), n);
  EXPECT_EQ(got, want) << "level " << int{IESimdLevel()};
}

// The level in use is the processor's, lowered by QP_SIMD: the runs of this
// program at the lower levels take the paths they name.
TEST(SimdDispatch, LevelIsTheProcessorsLoweredByTheEnvironment) {
  const char* asked = std::getenv("QP_SIMD");
  TIESimdLevel want = IECpuSimdLevel();
  // QP_SIMD=scalar forces the scalar path. sse2 only lowers the level, so a processor at SSE2 or
  // below keeps its own. Any other value leaves the processor's level.
  if (asked != nullptr && std::string(asked) == "scalar") want = simdScalar;
  if (asked != nullptr && std::string(asked) == "sse2" && want > simdSSE2) want = simdSSE2;
  EXPECT_EQ(IESimdLevel(), want) << "QP_SIMD=" << (asked != nullptr ? asked : "");
}

}  // namespace
}  // namespace quire
