// Feeds arbitrary bytes to the IPTC buffer reader; every dataset it reads that the
// writer keeps (not the record version, not empty) must read back unchanged from
// the encoded buffer, with and without the Photoshop header. Only lists of IIM
// records (1 to 9) are checked: the reader skips a run of tag bytes before the
// first dataset, which a record number of 0x1C would look like.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "io/iptc.h"

using namespace quire;

namespace {

std::vector<TIEIPTCInfoList::Item> Kept(const TIEIPTCInfoList& list) {
  std::vector<TIEIPTCInfoList::Item> out;
  for (int i = 0; i < list.Count(); ++i) {
    const auto& it = list.GetItem(i);
    if ((it.RecordNumber == 2 && it.DataSet == 0) || it.Data.empty()) continue;
    out.push_back(it);
  }
  return out;
}

bool Same(const std::vector<TIEIPTCInfoList::Item>& a, const std::vector<TIEIPTCInfoList::Item>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].RecordNumber != b[i].RecordNumber || a[i].DataSet != b[i].DataSet || a[i].Data != b[i].Data)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  TIEIPTCInfoList list;
  if (!list.LoadFromStandardBuffer(data, static_cast<std::int64_t>(size))) return 0;
  for (int i = 0; i < list.Count(); ++i) {
    (void)list.GetItemString(i);
    if (list.GetItem(i).RecordNumber < 1 || list.GetItem(i).RecordNumber > 9) return 0;
  }
  for (const bool header : {false, true}) {
    std::vector<std::uint8_t> buffer;
    list.SaveToStandardBuffer(buffer, header);
    TIEIPTCInfoList again;
    again.LoadFromStandardBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (!Same(Kept(list), Kept(again))) std::abort();
  }
  return 0;
}
