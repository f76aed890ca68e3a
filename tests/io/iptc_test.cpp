/*
 * Checks that TIEIPTCInfoList turns its items into IPTC datasets and back. Items are added with
 * AddBufferItem and encoded by SaveToStandardBuffer, with or without the Photoshop resource head.
 * The result is either compared byte for byte with vectors built by B and Append, or decoded again
 * by LoadFromStandardBuffer. The cases cover the record version dataset, even-length padding, the
 * extended length form, a resource block full of stray 0x1C bytes, damaged input and the
 * UserChanged flag.
 */
#include "io/iptc.h"

#include <gtest/gtest.h>

#include <string>

namespace quire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies every byte of s, so strings built with an explicit length keep their embedded NULs here.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Two record 2 items, dataset 5 with 5 bytes and dataset 120 with 3, shared by the encode and
// round-trip tests.
TIEIPTCInfoList TwoItems() {
  TIEIPTCInfoList l;
  l.AddBufferItem(2, 5, "Title", 5);
  l.AddBufferItem(2, 120, "Cap", 3);
  return l;
}

TEST(IPTC, EncodeWithoutHeaderExactBytes) {
  Bytes buf;
  TwoItems().SaveToStandardBuffer(buf, false);
  // A dataset is 0x1C, the record, the dataset number and a big-endian two-byte length, then the
  // data. The encoder adds this dataset 0 of length 2 itself.
  Bytes expected = {0x1C, 2, 0, 0, 2, 0, 2};  // record version dataset
  Append(expected, {0x1C, 2, 5, 0, 5});
  Append(expected, B("Title"));
  Append(expected, {0x1C, 2, 120, 0, 3});
  Append(expected, B("Cap"));
  // 7 + 10 + 8 = 25 bytes, so one zero byte is added.
  expected.push_back(0);  // 25 bytes padded to even
  EXPECT_EQ(buf, expected);
}

TEST(IPTC, EncodeWithHeaderExactBytes) {
  Bytes buf;
  TwoItems().SaveToStandardBuffer(buf, true);
  // The 14-byte signature with its NUL, then 8BIM, resource 0x0404 and an empty name padded to two
  // bytes make 22 bytes. A four-byte length follows, so the datasets start at offset 26.
  Bytes expected = B(std::string("Photoshop 3.0\0" "8BIM\x04\x04\0\0", 22));
  Append(expected, {0, 0, 0, 18});  // 10 + 8 bytes of datasets, without the pad
  // With the head no record version dataset is written, and the first item's dataset follows the
  // length at once.
  Append(expected, {0x1C, 2, 5, 0, 5});
  Append(expected, B("Title"));
  Append(expected, {0x1C, 2, 120, 0, 3});
  Append(expected, B("Cap"));
  EXPECT_EQ(buf, expected);  // 26 + 18 is even: no pad

  TIEIPTCInfoList odd;
  odd.AddBufferItem(2, 25, "kk", 2);
  odd.SaveToStandardBuffer(buf, true);
  // One dataset of 5 + 2 bytes after the 26-byte head gives 33, which is odd, so a pad byte makes
  // 34. buf still held the earlier output, so the save replaces it rather than appending.
  ASSERT_EQ(buf.size(), 26u + 7u + 1u);
  // buf[25] is the low byte of the big-endian length field.
  EXPECT_EQ(buf[25], 7);  // length field excludes the pad byte
  EXPECT_EQ(buf.back(), 0);
}

TEST(IPTC, SkipsVersionAndEmptyItemsAndEncodesEmptyListAsNothing) {
  TIEIPTCInfoList l;
  // Three stale bytes show that saving replaces buf. An empty list gives no bytes at all, even
  // when a head was asked for.
  Bytes buf{1, 2, 3};
  l.SaveToStandardBuffer(buf, true);
  EXPECT_TRUE(buf.empty());
  // A caller's own dataset 0 is dropped: the output below carries the encoder's value 0, 2, not 0,
  // 4.
  l.AddBufferItem(2, 0, "\x00\x04", 2);
  // A zero-length item is dropped too.
  l.AddBufferItem(2, 10, nullptr, 0);
  l.AddBufferItem(2, 15, "Z", 1);
  l.SaveToStandardBuffer(buf, false);
  // 7 + 6 = 13 bytes, padded to 14.
  EXPECT_EQ(buf, (Bytes{0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 15, 0, 1, 'Z', 0}));
}

TEST(IPTC, RoundTripWithAndWithoutHeader) {
  for (bool header : {false, true}) {
    TIEIPTCInfoList src = TwoItems();
    // A record 1 item shows that record numbers other than 2 are kept.
    src.AddBufferItem(1, 90, "\x1B%G", 3);
    Bytes buf;
    src.SaveToStandardBuffer(buf, header);
    TIEIPTCInfoList dst;
    ASSERT_TRUE(dst.LoadFromStandardBuffer(buf.data(), static_cast<std::int64_t>(buf.size())));
    // Without the head the record version dataset is decoded as an item too.
    const int first = header ? 0 : 1;
    ASSERT_EQ(dst.Count(), 3 + first);
    if (!header) {
      EXPECT_EQ(dst.GetItem(0).DataSet, 0);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(dst.GetItem(first + i).RecordNumber, src.GetItem(i).RecordNumber);
      EXPECT_EQ(dst.GetItem(first + i).DataSet, src.GetItem(i).DataSet);
      EXPECT_EQ(dst.GetItem(first + i).Data, src.GetItem(i).Data);
    }
    EXPECT_EQ(dst.GetItemString(first), "Title");
    // Re-encoding gives the same bytes.
    Bytes again;
    dst.SaveToStandardBuffer(again, header);
    // dst's decoded dataset 0 is dropped on save, as in the test above, so no second version
    // dataset appears.
    EXPECT_EQ(again, buf);
  }
}

TEST(IPTC, LongItemsUseTheExtendedLength) {
  struct Case {
    std::size_t size;
    Bytes head;
  };
  // Up to 32767 the two-byte length serves. From 32768 the field reads 0x8004, meaning four
  // big-endian length bytes follow: 70001 = 0x00011171.
  const Case cases[] = {
      {32767, {0x1C, 2, 202, 0x7F, 0xFF}},
      {32768, {0x1C, 2, 202, 0x80, 0x04, 0, 0, 0x80, 0x00}},
      {70001, {0x1C, 2, 202, 0x80, 0x04, 0, 1, 0x11, 0x71}},
  };
  for (const Case& c : cases) {
    Bytes data(c.size);
    // This pattern does not line up with 256-byte steps, so data that is shifted or cut shows up
    // in the comparison.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    TIEIPTCInfoList l;
    l.AddBufferItem(2, 202, data.data(), static_cast<std::int64_t>(data.size()));
    for (bool header : {false, true}) {
      Bytes buf;
      l.SaveToStandardBuffer(buf, header);
      // The first dataset starts past the 26-byte head, or past the 7-byte version dataset when
      // there is no head.
      const std::size_t at = header ? 26 : 7;
      ASSERT_GE(buf.size(), at + c.head.size());
      EXPECT_EQ(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(at),
                      buf.begin() + static_cast<std::ptrdiff_t>(at + c.head.size())),
                c.head)
          << c.size;
      TIEIPTCInfoList back;
      ASSERT_TRUE(back.LoadFromStandardBuffer(buf.data(), static_cast<std::int64_t>(buf.size())));
      const int idx = back.IndexOf(2, 202);
      ASSERT_GE(idx, 0);
      EXPECT_EQ(back.GetItem(idx).Data, data) << c.size;
    }
  }
}

// A Photoshop APP13 payload as cameras and editors write it: another resource
// first, then the IPTC resource, then another. The IPTC resource's name and length
// hold 0x1C bytes, which must not be taken for datasets.
TEST(IPTC, DecodesAPhotoshopResourceBlock) {
  Bytes buf = B(std::string("Photoshop 3.0\0", 14));
  // Resolution resource 0x03ED, empty name, 16 bytes of data.
  Append(buf, B(std::string("8BIM\x03\xED\0\0", 8)));
  Append(buf, {0, 0, 0, 16});
  Append(buf, Bytes(16, 0x1C));  // data that looks like dataset markers
  // IPTC resource with a two-byte name (1 + 2 bytes, padded to 4).
  Append(buf, B(std::string("8BIM\x04\x04\x02\x1C\x05\0", 10)));
  // The version dataset, Headline at 5 + 9 and the caption at 5 + 2 come to 7 + 14 + 7 = 28 bytes,
  // so the resize below pads nothing.
  Bytes iptc = {0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 5, 0, 9};
  Append(iptc, B("Headline!"));
  Append(iptc, {0x1C, 2, 120, 0, 2, 'o', 'k'});
  iptc.resize(28, 0);  // resource length 28 = 0x1C
  // The length's low byte 0x1C is one more value that looks like a dataset marker.
  Append(buf, {0, 0, 0, 0x1C});
  Append(buf, iptc);
  // A following resource must not be read as datasets.
  Append(buf, B(std::string("8BIM\x04\x0C\0\0\0\0\0\x06", 12)));
  // Resource 0x040C's six data bytes form a whole dataset 2:25, which must not show up after
  // loading.
  Append(buf, {0x1C, 2, 25, 0, 1, 'X'});

  TIEIPTCInfoList l;
  // A stale item shows that loading replaces the list and leaves UserChanged false.
  l.AddBufferItem(9, 9, "old", 3);
  ASSERT_TRUE(l.LoadFromStandardBuffer(buf.data(), static_cast<std::int64_t>(buf.size())));
  EXPECT_FALSE(l.UserChanged());
  ASSERT_EQ(l.Count(), 3);  // the old item is gone
  // The decoded version dataset counts as an item, which is why there are three.
  EXPECT_EQ(l.GetItem(0).DataSet, 0);
  EXPECT_EQ(l.GetItemString(1), "Headline!");
  EXPECT_EQ(l.GetItemString(2), "ok");
  EXPECT_EQ(l.IndexOf(2, 25), -1);
}

TEST(IPTC, DamagedBuffersFailCleanly) {
  const Bytes good = {0x1C, 2, 5, 0, 3, 'a', 'b', 'c'};
  struct Case {
    const char* what;
    Bytes buf;
    int items;
  };
  // Load returns true only when at least one item was decoded. A huge extended length must fail
  // instead of allocating.
  const Case cases[] = {
      {"empty", {}, 0},
      {"no dataset marker", {1, 2, 3, 4, 5, 6}, 0},
      {"length past the end", {0x1C, 2, 5, 0, 9, 'a'}, 0},
      {"header cut", {0x1C, 2, 5}, 0},
      {"extended length cut", {0x1C, 2, 5, 0x80, 0x04, 0, 0}, 0},
      {"bad length-of-length", {0x1C, 2, 5, 0x80, 0x09, 0, 0, 0, 1, 'a'}, 0},
      {"huge extended length", {0x1C, 2, 5, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 0},
      {"Photoshop head without IPTC resource", B(std::string("Photoshop 3.0\0" "8BIM\x03\xED", 20)), 0},
      {"IPTC resource cut in its name", B(std::string("Photoshop 3.0\0" "8BIM\x04\x04\x09" "ab", 23)), 0},
      {"garbage before, good, then truncated", [&] {
         // The two junk bytes are skipped up to the first marker. The last dataset claims 50 bytes
         // with only 1 there, so only the good dataset is kept.
         Bytes b = {7, 7};
         Append(b, good);
         Append(b, {0x1C, 2, 6, 0, 50, 'x'});
         return b;
       }(), 1},
  };
  for (const Case& c : cases) {
    TIEIPTCInfoList l;
    EXPECT_EQ(l.LoadFromStandardBuffer(c.buf.data(), static_cast<std::int64_t>(c.buf.size())),
              c.items > 0)
        << c.what;
    EXPECT_EQ(l.Count(), c.items) << c.what;
  }
  TIEIPTCInfoList l;
  // A null buffer fails even with a nonzero length.
  EXPECT_FALSE(l.LoadFromStandardBuffer(nullptr, 10));
}

TEST(IPTC, UserChangedFlag) {
  // Adding and deleting set the flag, while loading and Clear reset it.
  TIEIPTCInfoList l;
  EXPECT_FALSE(l.UserChanged());
  l.AddBufferItem(2, 5, "a", 1);
  EXPECT_TRUE(l.UserChanged());
  Bytes buf;
  l.SaveToStandardBuffer(buf, true);
  l.LoadFromStandardBuffer(buf.data(), static_cast<std::int64_t>(buf.size()));
  EXPECT_FALSE(l.UserChanged());
  l.DeleteItem(0);
  EXPECT_TRUE(l.UserChanged());
  l.Clear();
  EXPECT_FALSE(l.UserChanged());
}

}  // namespace
}  // namespace quire
