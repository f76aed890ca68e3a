/*
 * Keeps JPEG marker payloads as an ordered list of owned byte copies. Accessors that take an index
 * check it with Valid and do nothing, or return 0 or null, when it is out of range; InsertMarker
 * clamps its index instead. SaveToStream and LoadFromStream give the list a little-endian serial
 * form, and loading checks each count and length against the bytes left before allocating. Sort
 * groups entries by type, orders ICC profile chunks and moves an EXIF segment first among APP1
 * entries.
 */
#include "io/markers.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace quire {

namespace {

std::vector<std::uint8_t> CopyBytes(const void* data, std::int64_t length) {
  if (data == nullptr || length <= 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + length);
}

bool StartsWith(const std::vector<std::uint8_t>& data, const char* text, std::size_t n) {
  return data.size() >= n && std::memcmp(data.data(), text, n) == 0;
}

bool IsICCChunk(std::uint8_t type, const std::vector<std::uint8_t>& data) {
  // More than 13 bytes are required so that Sort can read the chunk number at data[12].
  return type == kJPEGMarkerAPP2 && data.size() > 13 && StartsWith(data, "ICC_PROFILE", 11);
}

bool IsEXIF(std::uint8_t type, const std::vector<std::uint8_t>& data) {
  // The 5 compared bytes include the zero byte after "Exif".
  return type == kJPEGMarkerAPP1 && StartsWith(data, "Exif\0", 5);
}

void PutLE32(TStream& s, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  s.Write(b, 4);
}

bool GetLE32(TStream& s, std::uint32_t& v) {
  std::uint8_t b[4];
  if (!s.ReadExact(b, 4)) return false;
  // b[3] is widened to 32 bits before the 24-bit shift, so the shift is not done in signed int.
  v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

}  // namespace

int TIEMarkerList::AddMarker(std::uint8_t type, const void* data, std::int64_t length) {
  // CopyBytes gives an empty payload for null data or a length of 0 or less.
  fItems.push_back(Item{type, CopyBytes(data, length)});
  return GetCount() - 1;
}

void TIEMarkerList::InsertMarker(int index, const void* data, std::int64_t length, std::uint8_t type) {
  index = std::clamp(index, 0, GetCount());
  fItems.insert(fItems.begin() + index, Item{type, CopyBytes(data, length)});
}

void TIEMarkerList::SetMarker(int index, std::uint8_t type, std::int64_t length, const void* data) {
  if (!Valid(index)) return;
  fItems[static_cast<std::size_t>(index)] = Item{type, CopyBytes(data, length)};
}

void TIEMarkerList::DeleteMarker(int index) {
  if (Valid(index)) fItems.erase(fItems.begin() + index);
}

void TIEMarkerList::DeleteMarkerInstances(std::uint8_t type) {
  std::erase_if(fItems, [type](const Item& it) { return it.type == type; });
}

int TIEMarkerList::IndexOf(std::uint8_t type) const {
  for (int i = 0; i < GetCount(); ++i)
    if (fItems[static_cast<std::size_t>(i)].type == type) return i;
  return -1;
}

std::uint8_t TIEMarkerList::GetMarkerType(int index) const {
  return Valid(index) ? fItems[static_cast<std::size_t>(index)].type : 0;
}

std::int64_t TIEMarkerList::GetMarkerLength(int index) const {
  return Valid(index) ? static_cast<std::int64_t>(fItems[static_cast<std::size_t>(index)].data.size()) : 0;
}

std::uint8_t* TIEMarkerList::GetMarkerData(int index) {
  if (!Valid(index)) return nullptr;
  auto& d = fItems[static_cast<std::size_t>(index)].data;
  // An empty payload gives null rather than a pointer into an empty vector.
  return d.empty() ? nullptr : d.data();
}

const std::uint8_t* TIEMarkerList::GetMarkerData(int index) const {
  if (!Valid(index)) return nullptr;
  const auto& d = fItems[static_cast<std::size_t>(index)].data;
  return d.empty() ? nullptr : d.data();
}

void TIEMarkerList::SaveToStream(TStream& stream) const {
  const std::uint8_t zero = 0;
  // LoadFromStream reads this lead byte but does not check its value.
  stream.Write(&zero, 1);
  PutLE32(stream, static_cast<std::uint32_t>(fItems.size()));
  for (const Item& it : fItems) {
    stream.Write(&it.type, 1);
    PutLE32(stream, static_cast<std::uint32_t>(it.data.size()));
    if (!it.data.empty()) stream.Write(it.data.data(), static_cast<std::int64_t>(it.data.size()));
  }
}

bool TIEMarkerList::LoadFromStream(TStream& stream) {
  fItems.clear();
  std::uint8_t lead;
  std::uint32_t count;
  if (!stream.ReadExact(&lead, 1) || !GetLE32(stream, count)) return false;
  // Each entry takes at least 5 bytes, which bounds the count by the stream.
  const std::int64_t left = stream.Size() - stream.Position();
  // A count of 1000 needs at least 5000 bytes left; a shorter stream is rejected before a
  // 1000-entry vector is allocated.
  if (static_cast<std::int64_t>(count) * 5 > left) return false;
  std::vector<Item> items(count);
  for (Item& it : items) {
    std::uint32_t len;
    if (!stream.ReadExact(&it.type, 1) || !GetLE32(stream, len)) return false;
    // Each length is checked against the bytes still left before the payload is resized.
    if (static_cast<std::int64_t>(len) > stream.Size() - stream.Position()) return false;
    it.data.resize(len);
    if (len > 0 && !stream.ReadExact(it.data.data(), len)) return false;
  }
  // Entries are built in a local vector, so on any failure the list stays as cleared above.
  fItems = std::move(items);
  return true;
}

void TIEMarkerList::Sort() {
  // Key: type, then (inside APP2) ICC chunks after other entries, by chunk number.
  auto key = [](const Item& it) {
    const bool icc = IsICCChunk(it.type, it.data);
    // Entries that are not ICC chunks get (type, 0, 0), so within APP2 they sort ahead of ICC
    // chunks, which follow by chunk number. stable_sort keeps the original order among equal keys.
    return std::make_tuple(it.type, icc ? 1 : 0, icc ? it.data[12] : 0);
  };
  std::stable_sort(fItems.begin(), fItems.end(),
                   [&key](const Item& a, const Item& b) { return key(a) < key(b); });
  const int first = IndexOf(kJPEGMarkerAPP1);
  // Nothing more to do when there is no APP1 or the first APP1 already holds EXIF.
  if (first < 0 || IsEXIF(kJPEGMarkerAPP1, fItems[static_cast<std::size_t>(first)].data)) return;
  for (std::size_t i = static_cast<std::size_t>(first) + 1; i < fItems.size(); ++i) {
    if (IsEXIF(fItems[i].type, fItems[i].data)) {
      // Only the first EXIF entry is swapped with the first APP1; the displaced entry takes its
      // old place, so the other APP1 entries can change order.
      std::swap(fItems[static_cast<std::size_t>(first)], fItems[i]);
      return;
    }
  }
}

}  // namespace quire
