// Small in-memory TIFF builder for reader tests: any byte order, entries with inline
// or out-of-line values, chains patched by hand.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tifftest {

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;  // encoded values in file byte order
  bool rawField = false;           // data holds the 4 bytes of the value field itself
};

class TiffBuilder {
public:
  explicit TiffBuilder(bool littleEndian = true) : le(littleEndian) {
    buf = {static_cast<std::uint8_t>(le ? 'I' : 'M'), static_cast<std::uint8_t>(le ? 'I' : 'M')};
    Put16(42);
    Put32(0);
  }

  bool le;
  std::vector<std::uint8_t> buf;

  void Put16(std::uint32_t v) { Enc16(buf, v); }
  void Put32(std::uint32_t v) { Enc32(buf, v); }
  void Enc16(std::vector<std::uint8_t>& out, std::uint32_t v) const {
    if (le) { out.push_back(v & 0xFF); out.push_back((v >> 8) & 0xFF); }
    else { out.push_back((v >> 8) & 0xFF); out.push_back(v & 0xFF); }
  }
  void Enc32(std::vector<std::uint8_t>& out, std::uint32_t v) const {
    if (le) { for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF); }
    else { for (int i = 3; i >= 0; --i) out.push_back((v >> (8 * i)) & 0xFF); }
  }
  void Patch32(std::size_t at, std::uint32_t v) {
    std::vector<std::uint8_t> t;
    Enc32(t, v);
    for (int i = 0; i < 4; ++i) buf[at + i] = t[i];
  }
  void SetFirstIFD(std::uint32_t off) { Patch32(4, off); }

  Entry Short(std::uint16_t tag, std::vector<std::uint32_t> v) const {
    Entry e{tag, 3, static_cast<std::uint32_t>(v.size()), {}};
    for (auto x : v) Enc16(e.data, x);
    return e;
  }
  Entry Long(std::uint16_t tag, std::vector<std::uint32_t> v, std::uint16_t type = 4) const {
    Entry e{tag, type, static_cast<std::uint32_t>(v.size()), {}};
    for (auto x : v) Enc32(e.data, x);
    return e;
  }
  Entry Rational(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> v) const {
    Entry e{tag, 5, static_cast<std::uint32_t>(v.size()), {}};
    for (auto [n, d] : v) { Enc32(e.data, n); Enc32(e.data, d); }
    return e;
  }
  Entry Ascii(std::uint16_t tag, const std::string& s, bool nul = true) const {
    Entry e{tag, 2, 0, std::vector<std::uint8_t>(s.begin(), s.end())};
    if (nul) e.data.push_back(0);
    e.count = static_cast<std::uint32_t>(e.data.size());
    return e;
  }
  Entry Bytes(std::uint16_t tag, std::uint16_t type, std::vector<std::uint8_t> v) const {
    return Entry{tag, type, static_cast<std::uint32_t>(v.size()), std::move(v)};
  }
  // An entry whose count and value field are given as they stand (for damaged files).
  Entry Raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field) const {
    Entry e{tag, type, count, {}, true};
    Enc32(e.data, field);
    return e;
  }

  // Appends bytes at an even position; returns their offset.
  std::uint32_t Append(const std::vector<std::uint8_t>& data) {
    if (buf.size() & 1) buf.push_back(0);
    const auto at = static_cast<std::uint32_t>(buf.size());
    buf.insert(buf.end(), data.begin(), data.end());
    return at;
  }

  // Writes a directory (entries in the order given); returns its offset. The offset of
  // its next-directory field is stored in lastNextField.
  std::uint32_t AddIFD(const std::vector<Entry>& entries, std::uint32_t next = 0) {
    std::vector<std::uint32_t> fields;
    for (const Entry& e : entries) {
      if (e.rawField || e.data.size() <= 4) {
        fields.push_back(0);
      } else {
        fields.push_back(Append(e.data));
      }
    }
    if (buf.size() & 1) buf.push_back(0);
    const auto at = static_cast<std::uint32_t>(buf.size());
    Put16(static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      Put16(e.tag);
      Put16(e.type);
      Put32(e.count);
      if (e.rawField || e.data.size() <= 4) {
        std::vector<std::uint8_t> f = e.data;
        f.resize(4, 0);
        buf.insert(buf.end(), f.begin(), f.begin() + 4);
      } else {
        Put32(fields[i]);
      }
    }
    lastNextField = buf.size();
    Put32(next);
    return at;
  }

  std::size_t lastNextField = 0;
};

}  // namespace tifftest
