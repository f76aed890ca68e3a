// IPTC IIM dataset list of the parameter record, with its "standard buffer" form
// (optionally inside a Photoshop 3.0 resource block), as stored in JPEG APP13
// segments and the TIFF IPTC tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quire {

class TIEIPTCInfoList {
public:
  struct Item {
    std::uint8_t RecordNumber = 0;
    std::uint8_t DataSet = 0;
    std::vector<std::uint8_t> Data;
  };

  // Appends an item (a copy of the bytes); returns its index. Marks the list changed.
  int AddBufferItem(int ARecordNumber, int ADataSet, const void* Buffer, std::int64_t BufferLength);
  // Empties the list and forgets any user change.
  void Clear();
  int Count() const { return static_cast<int>(fItems.size()); }
  const Item& GetItem(int index) const { return fItems.at(static_cast<std::size_t>(index)); }
  // First index with this record and dataset, or -1.
  int IndexOf(int ARecordNumber, int ADataSet) const;
  // Text form of an item's bytes (system code page bytes as stored).
  std::string GetItemString(int index) const;
  void DeleteItem(int index);

  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool v) { fUserChanged = v; }

  // Replaces the list with the datasets of the buffer; true when at least one
  // dataset was read. Clears the user-changed flag.
  bool LoadFromStandardBuffer(const void* Buffer, std::int64_t BufferLength);
  // Encodes the list; an empty list gives an empty buffer. With WriteHeader the
  // datasets are wrapped in a "Photoshop 3.0" 8BIM 0x0404 resource.
  void SaveToStandardBuffer(std::vector<std::uint8_t>& Buffer, bool WriteHeader) const;

private:
  std::vector<Item> fItems;
  bool fUserChanged = false;
};

}  // namespace quire
