/*
 * Checks TIEMarkerList, a list of payloads each tagged with a one-byte JPEG marker type. The tests
 * cover editing by index, that payloads are owned copies, the stream format and its failure on
 * damaged input, and Sort. Payload and Dump turn entries into strings so whole lists can be
 * compared at once.
 */
#include "io/markers.h"

#include <gtest/gtest.h>

#include <string>

namespace quire {
namespace {

// A null data pointer, which an empty payload gives, becomes an empty string. Otherwise
// GetMarkerLength bytes are copied.
std::string Payload(const TIEMarkerList& l, int i) {
  const auto* d = l.GetMarkerData(i);
  return d == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(d),
                                                    static_cast<std::size_t>(l.GetMarkerLength(i)));
}

// Each entry is shown as its decimal type, a colon and the first six payload bytes, joined by
// commas: 0xE1 with "one" gives 225:one.
std::string Dump(const TIEMarkerList& l) {
  std::string s;
  for (int i = 0; i < l.GetCount(); ++i) {
    if (!s.empty()) s += ",";
    s += std::to_string(l.GetMarkerType(i)) + ":" + Payload(l, i).substr(0, 6);
  }
  return s;
}

TEST(MarkerList, EditingOperations) {
  TIEMarkerList l;
  EXPECT_EQ(l.AddMarker(0xE1, "one", 3), 0);
  EXPECT_EQ(l.AddMarker(0xFE, "two", 3), 1);
  // InsertMarker takes index, data, length and type, unlike AddMarker (type, data, length) and
  // SetMarker (index, type, length, data).
  l.InsertMarker(1, "mid", 3, 0xED);
  l.InsertMarker(99, "end", 3, 0xE1);  // index clamped to the end
  EXPECT_EQ(Dump(l), "225:one,237:mid,254:two,225:end");
  EXPECT_EQ(l.IndexOf(0xE1), 0);
  EXPECT_EQ(l.IndexOf(0xE2), -1);
  l.SetMarker(1, 0xE2, 4, "icc!");
  l.SetMarker(7, 0xE2, 4, "nope");  // out of range: ignored
  EXPECT_EQ(Dump(l), "225:one,226:icc!,254:two,225:end");
  // Removes every 0xE1 entry, from both ends of the list.
  l.DeleteMarkerInstances(0xE1);
  EXPECT_EQ(Dump(l), "226:icc!,254:two");
  l.DeleteMarker(0);
  l.DeleteMarker(5);
  EXPECT_EQ(Dump(l), "254:two");
  l.AddMarker(0xE0, nullptr, 0);
  EXPECT_EQ(l.GetMarkerLength(1), 0);
  EXPECT_EQ(l.GetMarkerData(1), nullptr);
  EXPECT_EQ(l.GetMarkerType(9), 0);
  l.Clear();
  EXPECT_EQ(l.GetCount(), 0);
}

TEST(MarkerList, PayloadsAreCopiesAndEditableInPlace) {
  std::string src = "abc";
  TIEMarkerList l;
  l.AddMarker(0xED, src.data(), 3);
  src[0] = 'X';
  EXPECT_EQ(Payload(l, 0), "abc");
  // GetMarkerData gives a writable pointer into the list's own copy.
  l.GetMarkerData(0)[0] = 'Z';
  EXPECT_EQ(Payload(l, 0), "Zbc");
}

TEST(MarkerList, StreamRoundTripAndLayout) {
  TIEMarkerList l;
  l.AddMarker(0xE1, "Exif\0\0", 6);
  l.AddMarker(0xFE, nullptr, 0);
  l.AddMarker(0xED, "iptc", 4);
  TMemoryStream m;
  l.SaveToStream(m);
  // The layout is a zero byte and the count as a 32-bit little-endian integer. Each entry then has
  // its type byte, a 32-bit little-endian length and the payload, so an empty payload writes only
  // its five bytes.
  const std::vector<std::uint8_t> expected = {0, 3, 0, 0, 0,                         //
                                              0xE1, 6, 0, 0, 0, 'E', 'x', 'i', 'f', 0, 0,  //
                                              0xFE, 0, 0, 0, 0,                      //
                                              0xED, 4, 0, 0, 0, 'i', 'p', 't', 'c'};
  EXPECT_EQ(m.Data(), expected);
  m.SetPosition(0);
  TIEMarkerList back;
  // Loading replaces this entry instead of adding to it.
  back.AddMarker(0xE0, "old", 3);
  ASSERT_TRUE(back.LoadFromStream(m));
  ASSERT_EQ(back.GetCount(), 3);
  EXPECT_EQ(Payload(back, 0), std::string("Exif\0\0", 6));
  EXPECT_EQ(back.GetMarkerLength(1), 0);
  EXPECT_EQ(Payload(back, 2), "iptc");
}

TEST(MarkerList, DamagedStreamsFailWithoutHugeAllocations) {
  // Each damaged stream makes LoadFromStream return false and leaves the list empty, with its
  // earlier entry gone too. The huge count and length must not be allocated up front.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0, 1, 0},                                   // count cut
      {0, 0xFF, 0xFF, 0xFF, 0xFF},                 // count far beyond the stream
      {0, 1, 0, 0, 0, 0xE1, 0xFF, 0xFF, 0xFF, 0xFF},  // length beyond the stream
      {0, 2, 0, 0, 0, 0xE1, 1, 0, 0, 0, 'a', 0xFE, 5, 0, 0},  // second entry cut
  };
  for (const auto& c : cases) {
    TMemoryStream m(c);
    TIEMarkerList l;
    l.AddMarker(0xE0, "x", 1);
    EXPECT_FALSE(l.LoadFromStream(m));
    EXPECT_EQ(l.GetCount(), 0);
  }
}

// An APP2 ICC chunk: the 12-byte signature with its NUL, the chunk number at offset 12, the total
// at 13 and four data bytes, 18 in all.
std::string Icc(int chunk, int total) {
  std::string s("ICC_PROFILE\0", 12);
  s += static_cast<char>(chunk);
  s += static_cast<char>(total);
  s += "data";
  return s;
}

TEST(MarkerList, SortOrdersTypesIccChunksAndPutsExifFirst) {
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  const std::string exif("Exif\0\0II", 8);
  TIEMarkerList l;
  l.AddMarker(0xFE, "comment", 7);
  l.AddMarker(0xE2, Icc(3, 3).data(), 18);
  l.AddMarker(0xE1, xmp.data(), static_cast<std::int64_t>(xmp.size()));
  l.AddMarker(0xED, "Photoshop", 9);
  l.AddMarker(0xE2, Icc(1, 3).data(), 18);
  l.AddMarker(0xE1, exif.data(), static_cast<std::int64_t>(exif.size()));
  l.AddMarker(0xE2, Icc(2, 3).data(), 18);
  l.AddMarker(0xE0, "JFIF", 4);
  // Sort orders entries by type and puts the EXIF APP1 ahead of XMP. It also orders the ICC chunks
  // by their number, though they were added 3, 1, 2.
  l.Sort();
  ASSERT_EQ(l.GetCount(), 8);
  const std::uint8_t types[] = {0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xE2, 0xED, 0xFE};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(l.GetMarkerType(i), types[i]) << i;
  EXPECT_EQ(Payload(l, 1), exif);
  EXPECT_EQ(Payload(l, 2), xmp);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.GetMarkerData(3 + i)[12], i + 1);

  // Two EXIF-looking entries behind an XMP one: exactly one EXIF moves to the front.
  TIEMarkerList m;
  m.AddMarker(0xE1, xmp.data(), static_cast<std::int64_t>(xmp.size()));
  m.AddMarker(0xE1, exif.data(), static_cast<std::int64_t>(exif.size()));
  // This payload differs from exif only in its byte order letters, so Payload comparisons can tell
  // the two apart.
  m.AddMarker(0xE1, "Exif\0\0MM", 8);
  m.Sort();
  EXPECT_EQ(Payload(m, 0).substr(0, 5), std::string("Exif\0", 5));
  EXPECT_EQ(Payload(m, 0).size(), 8u);
  int exifs = 0;
  // rfind with position 0 tests for a prefix.
  for (int i = 0; i < 3; ++i) exifs += Payload(m, i).rfind("Exif", 0) == 0;
  EXPECT_EQ(exifs, 2);
  EXPECT_EQ(Payload(m, 0), exif);  // the first one found is the one moved
}

}  // namespace
}  // namespace quire
