// libtiff over an in-memory file, for benchmarks that time libtiff's codecs
// without disk I/O.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quire::bench {

// The whole file lives in data. pos is the single cursor that read, write and seek all move.
struct MemFile {
  std::vector<std::uint8_t> data;
  toff_t pos = 0;
};

inline tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  // If pos lies past the end, avail is negative and the read returns 0 bytes.
  const auto avail = static_cast<tmsize_t>(f->data.size()) - static_cast<tmsize_t>(f->pos);
  n = std::max<tmsize_t>(0, std::min(n, avail));
  std::memcpy(buf, f->data.data() + f->pos, static_cast<std::size_t>(n));
  f->pos += static_cast<toff_t>(n);
  return n;
}

inline tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  // A write past the end grows data, zero-filling any gap that an earlier seek left.
  if (f->pos + static_cast<toff_t>(n) > f->data.size()) f->data.resize(f->pos + static_cast<toff_t>(n));
  std::memcpy(f->data.data() + f->pos, buf, static_cast<std::size_t>(n));
  f->pos += static_cast<toff_t>(n);
  return n;
}

inline toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  if (whence == SEEK_SET) f->pos = off;
  if (whence == SEEK_CUR) f->pos += off;
  if (whence == SEEK_END) f->pos = f->data.size() + off;
  return f->pos;
}

inline int MemClose(thandle_t) { return 0; }
inline toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 declines mapping, so libtiff reads through MemRead.
inline int MemMap(thandle_t, void**, toff_t*) { return 0; }
inline void MemUnmap(thandle_t, void*, toff_t) {}

inline TIFF* MemOpen(MemFile& f, const char* mode) {
  // Rewinding lets one MemFile be reopened for every run. data is kept, so a writer that wants a
  // fresh file clears it first.
  f.pos = 0;
  return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

}  // namespace quire::bench
