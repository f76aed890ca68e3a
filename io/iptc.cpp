/*
 * Reads and writes the IPTC dataset list in its standard buffer form. LoadFromStandardBuffer takes
 * either raw datasets or a block starting "Photoshop 3.0". In the latter, LocateIPTCResource finds
 * the 8BIM 0x0404 resource and limits the scan to that resource's stated length. Datasets are then
 * read one after another until one does not fit. SaveToStandardBuffer writes the datasets either
 * behind that Photoshop header, filling in its length afterwards, or behind a record-version
 * dataset. AddBufferItem and DeleteItem set the user-changed flag; Clear and
 * LoadFromStandardBuffer reset it.
 */
#include "io/iptc.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace quire {

namespace {

constexpr std::uint8_t kTag = 0x1C;
constexpr char kPhotoshop[] = "Photoshop 3.0";  // followed by a zero byte
constexpr std::uint8_t kIPTCResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};

// Reads n bytes most significant first; callers pass n of at most 4, so the value fits 32 bits.
std::uint32_t BigEndian(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void PutBE(std::vector<std::uint8_t>& out, std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Start and end of the IPTC data inside a Photoshop 3.0 resource block, or false
// when there is no complete IPTC resource header.
bool LocateIPTCResource(const std::uint8_t* buf, std::int64_t len, std::int64_t& pos, std::int64_t& end) {
  const std::uint8_t* hit =
      std::search(buf, buf + len, std::begin(kIPTCResource), std::end(kIPTCResource));
  if (hit == buf + len) return false;
  std::int64_t p = (hit - buf) + 6;
  // Pascal name, padded to an even size, then the 32-bit resource length. The
  // length is parsed rather than scanned over so that 0x1C bytes in it are not
  // taken for a dataset.
  if (p >= len) return false;
  // The name field is the length byte plus the name, rounded up to an even size: an empty name
  // takes 2 bytes, a 3-character name 4.
  std::int64_t nameField = 1 + buf[p];
  if (nameField % 2 != 0) ++nameField;
  p += nameField;
  if (p + 4 > len) return false;
  const std::int64_t resLen = BigEndian(buf + p, 4);
  p += 4;
  pos = p;
  // end is clamped to the buffer, so a stated resource length past the end cannot make the scan
  // overrun.
  end = std::min(len, p + resLen);
  return true;
}

}  // namespace

int TIEIPTCInfoList::AddBufferItem(int ARecordNumber, int ADataSet, const void* Buffer,
                                   std::int64_t BufferLength) {
  Item it;
  it.RecordNumber = static_cast<std::uint8_t>(ARecordNumber);
  it.DataSet = static_cast<std::uint8_t>(ADataSet);
  if (Buffer != nullptr && BufferLength > 0) {
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    it.Data.assign(p, p + BufferLength);
  }
  fItems.push_back(std::move(it));
  fUserChanged = true;
  return Count() - 1;
}

void TIEIPTCInfoList::Clear() {
  fItems.clear();
  fUserChanged = false;
}

int TIEIPTCInfoList::IndexOf(int ARecordNumber, int ADataSet) const {
  for (int i = 0; i < Count(); ++i) {
    const Item& it = fItems[static_cast<std::size_t>(i)];
    if (it.RecordNumber == ARecordNumber && it.DataSet == ADataSet) return i;
  }
  return -1;
}

std::string TIEIPTCInfoList::GetItemString(int index) const {
  const Item& it = GetItem(index);
  return std::string(it.Data.begin(), it.Data.end());
}

void TIEIPTCInfoList::DeleteItem(int index) {
  if (index < 0 || index >= Count()) return;
  fItems.erase(fItems.begin() + index);
  fUserChanged = true;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, std::int64_t BufferLength) {
  fItems.clear();
  fUserChanged = false;
  if (Buffer == nullptr || BufferLength <= 0) return false;
  const auto* buf = static_cast<const std::uint8_t*>(Buffer);
  std::int64_t pos = 0;
  std::int64_t end = BufferLength;
  const auto headLen = static_cast<std::int64_t>(std::strlen(kPhotoshop));
  if (end >= headLen && std::memcmp(buf, kPhotoshop, static_cast<std::size_t>(headLen)) == 0) {
    // A buffer with the Photoshop header but no complete IPTC resource gives false and an empty
    // list.
    if (!LocateIPTCResource(buf, BufferLength, pos, end)) return false;
  }
  while (pos < end && buf[pos] != kTag) ++pos;
  while (pos + 1 < end && buf[pos + 1] == kTag) ++pos;

  // A dataset needs at least 5 bytes: tag, record, dataset and a 16-bit length.
  while (pos + 5 <= end && buf[pos] == kTag) {
    const std::uint8_t record = buf[pos + 1];
    const std::uint8_t dataset = buf[pos + 2];
    const std::uint32_t len16 = BigEndian(buf + pos + 3, 2);
    std::int64_t head = 5;
    std::int64_t dataLen = len16;
    if ((len16 & 0x8000) != 0) {
      // Extended dataset: the low bits give the size of the length field.
      const int n = static_cast<int>(len16 & 0x7FFF);
      // A length field of 1 to 4 bytes fits BigEndian; anything else, or a field past end, stops
      // parsing and keeps the datasets read so far.
      if (n < 1 || n > 4 || pos + 5 + n > end) break;
      dataLen = BigEndian(buf + pos + 5, n);
      head = 5 + n;
    }
    // A dataset whose data runs past end also stops the scan, and earlier datasets are kept.
    if (pos + head + dataLen > end) break;
    Item it;
    it.RecordNumber = record;
    it.DataSet = dataset;
    it.Data.assign(buf + pos + head, buf + pos + head + dataLen);
    fItems.push_back(std::move(it));
    pos += head + dataLen;
  }
  return !fItems.empty();
}

void TIEIPTCInfoList::SaveToStandardBuffer(std::vector<std::uint8_t>& Buffer, bool WriteHeader) const {
  Buffer.clear();
  if (fItems.empty()) return;
  // 13 bytes of "Photoshop 3.0", its zero byte, the 6 resource-id bytes and the 2-byte empty name
  // put the resource length at offset 22.
  constexpr std::size_t kLengthAt = 22;
  if (WriteHeader) {
    Buffer.assign(kPhotoshop, kPhotoshop + std::strlen(kPhotoshop));
    Buffer.push_back(0);
    Buffer.insert(Buffer.end(), std::begin(kIPTCResource), std::end(kIPTCResource));
    Buffer.insert(Buffer.end(), {0, 0, 0, 0, 0, 0});  // empty name, length
  } else {
    // Dataset 2:0 with a 2-byte length and the value 2.
    Buffer.assign({kTag, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02});  // record version 2
  }
  const std::size_t start = Buffer.size();
  for (const Item& it : fItems) {
    // Stored 2:0 items and items with no data are never written.
    if ((it.RecordNumber == 2 && it.DataSet == 0) || it.Data.empty()) continue;
    if (it.Data.size() > std::numeric_limits<std::uint32_t>::max()) continue;
    Buffer.push_back(kTag);
    Buffer.push_back(it.RecordNumber);
    Buffer.push_back(it.DataSet);
    const auto n = static_cast<std::uint32_t>(it.Data.size());
    // Sizes up to 32767 fit the 16-bit length with its top bit clear; larger ones use 0x8004 and a
    // 4-byte length, so 40000 bytes give 80 04 00 00 9C 40.
    if (n < 32768) {
      PutBE(Buffer, n, 2);
    } else {
      Buffer.push_back(0x80);
      Buffer.push_back(0x04);
      PutBE(Buffer, n, 4);
    }
    Buffer.insert(Buffer.end(), it.Data.begin(), it.Data.end());
  }
  // itemsLen is taken before padding, so the resource length leaves out the pad byte.
  const std::size_t itemsLen = Buffer.size() - start;
  if (Buffer.size() % 2 != 0) Buffer.push_back(0);
  if (WriteHeader) {
    // Writes itemsLen big-endian into the 4 zero bytes reserved at offset 22.
    for (int i = 0; i < 4; ++i)
      Buffer[kLengthAt + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(itemsLen >> (8 * (3 - i)));
  }
}

}  // namespace quire
