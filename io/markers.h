// The ordered list of JPEG marker segments (APPn and COM) kept in the parameter
// record: filled by the JPEG reader, refreshed by the dispatcher, written by the
// JPEG writer.
#pragma once

#include <cstdint>
#include <vector>

#include "io/stream.h"

namespace quire {

// JPEG marker codes (the byte after 0xFF) looked for by number.
constexpr std::uint8_t kJPEGMarkerSOF0 = 0xC0;  // baseline frame
constexpr std::uint8_t kJPEGMarkerDHT = 0xC4;
constexpr std::uint8_t kJPEGMarkerSOI = 0xD8;
constexpr std::uint8_t kJPEGMarkerEOI = 0xD9;
constexpr std::uint8_t kJPEGMarkerSOS = 0xDA;
constexpr std::uint8_t kJPEGMarkerDQT = 0xDB;
constexpr std::uint8_t kJPEGMarkerDRI = 0xDD;
constexpr std::uint8_t kJPEGMarkerAPP0 = 0xE0;   // JFIF, JFXX
constexpr std::uint8_t kJPEGMarkerAPP1 = 0xE1;   // EXIF, XMP
constexpr std::uint8_t kJPEGMarkerAPP2 = 0xE2;   // ICC profile chunks
constexpr std::uint8_t kJPEGMarkerAPP13 = 0xED;  // Photoshop resources, IPTC
constexpr std::uint8_t kJPEGMarkerAPP14 = 0xEE;  // Adobe colour transform

class TIEMarkerList {
public:
  // Appends a copy of the payload (the segment without its marker and length
  // fields); returns its index. data may be null when length is 0. Payloads longer
  // than a segment can carry are kept; the JPEG writer reports them.
  int AddMarker(std::uint8_t type, const void* data, std::int64_t length);
  // Inserts at index (clamped to 0..count).
  void InsertMarker(int index, const void* data, std::int64_t length, std::uint8_t type);
  // Replaces type and payload of an entry; out-of-range indices are ignored.
  void SetMarker(int index, std::uint8_t type, std::int64_t length, const void* data);
  void DeleteMarker(int index);
  void DeleteMarkerInstances(std::uint8_t type);
  // First index of the type, or -1.
  int IndexOf(std::uint8_t type) const;
  void Clear() { fItems.clear(); }

  int GetCount() const { return static_cast<int>(fItems.size()); }
  std::uint8_t GetMarkerType(int index) const;
  std::int64_t GetMarkerLength(int index) const;
  // Payload bytes of an entry (may be modified in place); null for an empty payload
  // or an out-of-range index.
  std::uint8_t* GetMarkerData(int index);
  const std::uint8_t* GetMarkerData(int index) const;

  // Layout: byte 0, 32-bit entry count, then per entry type byte, 32-bit length,
  // payload (integers little-endian).
  void SaveToStream(TStream& stream) const;
  // Replaces the list; false (list left empty) on a truncated or implausible block.
  bool LoadFromStream(TStream& stream);

  // Orders entries by type; ICC_PROFILE APP2 chunks by chunk number; then brings an
  // EXIF APP1 to the front of the APP1 entries.
  void Sort();

private:
  struct Item {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;
  };
  bool Valid(int index) const { return index >= 0 && index < GetCount(); }
  std::vector<Item> fItems;
};

}  // namespace quire
