/*
 * Turns a little-endian classic TIFF that begins at stream position start into BigTIFF in place.
 * It appends a rewritten copy of every directory at the end of the stream and only then overwrites
 * the 8-byte header with the 16-byte BigTIFF one. TBigConverter walks the page chain and, through
 * sub-directory entries, any nested chains, writing each chain last directory first so that each
 * new directory can carry the new position of the one after it. Values of up to 8 bytes move
 * inline, offsets and lengths widen to 8-byte types, and data lying where the longer header will
 * go is first copied to the end.
 */
#include "tiff/tiffbig.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tiff/tiffdir_write.h"
#include "tiff/tiffstruct.h"

namespace quire {

namespace {

// A sub-directory chain is converted at depth + 1, so ConvertChain gives up once nesting goes more
// than 8 levels below the page chain.
constexpr int kMaxDepth = 8;  // sub-directories inside sub-directories

// One 12-byte entry of a classic directory as read; Field keeps the 4 raw value bytes, which are
// the value itself when it fits and its offset otherwise.
struct TClassicEntry {
  std::uint16_t Tag = 0;
  std::uint16_t Type = 0;
  std::uint32_t Count = 0;
  std::uint8_t Field[4] = {};
  // Field read as a little-endian 32-bit offset, e.g. bytes 10 00 01 00 give 0x00010010.
  std::uint32_t Offset() const {
    return static_cast<std::uint32_t>(Field[0] | (Field[1] << 8) | (Field[2] << 16)) |
           (static_cast<std::uint32_t>(Field[3]) << 24);
  }
};

// Builds the value from the last byte down, so bytes 34 12 give 0x1234; n may be up to 8.
std::uint64_t LE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// Tags whose values are directory positions, plus any entry of type IFD whatever its tag; their
// targets are converted rather than copied.
bool IsSubDirectoryTag(const TClassicEntry& e) {
  return e.Tag == tagSubIFDs || e.Tag == tagExifIFD || e.Tag == tagGPSIFD || e.Tag == 40965 ||
         e.Type == ftIFD;
}

class TBigConverter {
public:
  TBigConverter(TStream& stream, std::int64_t start, TProgressRec& progress)
      : fStream(stream), fStart(start), fProgress(progress) {}

  // Only 'II' with 42 passes, so a big-endian or already-BigTIFF file fails as damaged before
  // anything is written.
  bool Run() {
    std::uint8_t head[8];
    fSize = fStream.Size();
    if (!ReadAt(fStart, head, 8) || head[0] != 'I' || head[1] != 'I' || head[2] != 42 || head[3] != 0)
      return Damaged("the file to turn into BigTIFF is not a little-endian classic TIFF");
    const std::int64_t first = ConvertChain(LE(head + 4, 4), true, 0);
    if (first < 0) return false;
    // 'II', 43, then 8 (the byte size of an offset) and a zero short, then the 8-byte position of
    // the first new directory at bytes 8 to 15.
    std::uint8_t big[16] = {'I', 'I', 43, 0, 8, 0, 0, 0};
    PutLE64(big + 8, static_cast<std::uint64_t>(first));
    // Everything the new header points at is written; only now does the file change form.
    if (!fStream.Flush()) return Failed();
    fStream.Seek(fStart, soBeginning);
    CheckedWrite(fStream, big, 16, fProgress);
    fStream.Seek(0, soEnd);
    if (fProgress.IsAborting() || !fStream.Flush()) return Failed();
    return true;
  }

private:
  bool Damaged(const std::string& why) {
    fProgress.Fail(ieeDamaged, why);
    return false;
  }
  bool Failed() {
    ReportStreamFailure(fStream, fProgress);
    fProgress.Fail(ieeIO, "the file could not be turned into BigTIFF");
    return false;
  }

  // Bounds are checked against the size taken when Run began, so offsets read from the old file
  // cannot reach bytes appended since; fSize - pos < n avoids overflowing pos + n.
  bool ReadAt(std::int64_t pos, void* buffer, std::int64_t n) {
    if (pos < 0 || n < 0 || pos > fSize || fSize - pos < n) return false;
    fStream.Seek(pos, soBeginning);
    return fStream.ReadExact(buffer, n);
  }

  // The bytes the longer header takes over.
  bool InHeaderZone(std::uint64_t off, std::uint64_t len) const {
    // The zone is bytes fStart+8 to fStart+15. A zero length counts as one byte, so data starting
    // inside the zone still overlaps; e.g. off = fStart+12 with len 4 gives 12 < 16 and 16 > 8, a
    // hit.
    const auto zone = static_cast<std::uint64_t>(fStart) + 8;
    return off < zone + 8 && off + std::max<std::uint64_t>(len, 1) > zone;
  }

  // Appends bytes at the (word-aligned) end; -1 on a failed write.
  std::int64_t Append(const void* data, std::int64_t n) {
    fStream.Seek(0, soEnd);
    // The position is taken after alignment, so it is where the first copied byte lands.
    const std::int64_t pos = AlignToWord(fStream, fProgress.Aborting);
    CheckedWrite(fStream, data, n, fProgress);
    return fProgress.IsAborting() ? -1 : pos;
  }

  // Copies len bytes at off to the end of the file; the copy's position, or -1.
  std::int64_t CopyToEnd(std::uint64_t off, std::uint64_t len) {
    fStream.Seek(0, soEnd);
    const std::int64_t pos = AlignToWord(fStream, fProgress.Aborting);
    // Chunks of at most 1 MiB. Each chunk seeks back to the copy after reading, since ReadAt moves
    // the stream position.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 20)));
    for (std::uint64_t done = 0; done < len;) {
      const std::int64_t n = static_cast<std::int64_t>(std::min<std::uint64_t>(len - done, buf.size()));
      if (!ReadAt(static_cast<std::int64_t>(off + done), buf.data(), n)) return -1;
      fStream.Seek(pos + static_cast<std::int64_t>(done), soBeginning);
      CheckedWrite(fStream, buf.data(), n, fProgress);
      if (fProgress.IsAborting()) return -1;
      done += static_cast<std::uint64_t>(n);
    }
    return pos;
  }

  bool ReadDirectory(std::uint64_t pos, std::vector<TClassicEntry>& entries, std::uint32_t& next) {
    std::uint8_t b[12];
    // A directory placed before fStart+8 would be overwritten by the new header, so it is refused.
    // After the 2-byte count come n*12 + 4 bytes: the entries and the next-directory offset.
    if (pos < static_cast<std::uint64_t>(fStart) + 8 || !ReadAt(static_cast<std::int64_t>(pos), b, 2)) return false;
    const auto n = static_cast<std::size_t>(LE(b, 2));
    std::vector<std::uint8_t> raw(n * 12 + 4);
    if (!ReadAt(static_cast<std::int64_t>(pos) + 2, raw.data(), static_cast<std::int64_t>(raw.size()))) return false;
    entries.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = raw.data() + 12 * i;
      TClassicEntry& e = entries[i];
      e.Tag = static_cast<std::uint16_t>(LE(p, 2));
      e.Type = static_cast<std::uint16_t>(LE(p + 2, 2));
      e.Count = static_cast<std::uint32_t>(LE(p + 4, 4));
      std::memcpy(e.Field, p + 8, 4);
    }
    next = static_cast<std::uint32_t>(LE(raw.data() + 12 * n, 4));
    return true;
  }

  // The value bytes of an entry, inline or out of line; false when they lie outside.
  bool ValueBytes(const TClassicEntry& e, std::vector<std::uint8_t>& out) {
    // Count times type size in 64 bits cannot wrap, and a size larger than the whole file is
    // refused before the buffer is allocated.
    const std::uint64_t bytes = static_cast<std::uint64_t>(e.Count) * static_cast<std::uint64_t>(TIFFFieldTypeSize(e.Type));
    if (bytes > static_cast<std::uint64_t>(fSize)) return false;
    out.resize(static_cast<std::size_t>(bytes));
    if (bytes <= 4) {
      std::memcpy(out.data(), e.Field, static_cast<std::size_t>(bytes));
      return true;
    }
    return ReadAt(e.Offset(), out.data(), static_cast<std::int64_t>(bytes));
  }

  // Unsigned values of a SHORT, LONG or IFD entry; empty for other types.
  std::vector<std::uint64_t> Values(const TClassicEntry& e) {
    std::vector<std::uint64_t> v;
    const int size = TIFFFieldTypeSize(e.Type);
    std::vector<std::uint8_t> bytes;
    // E.g. a SHORT entry of count 3 gives 6 bytes read from its offset, split into three 2-byte
    // values.
    if ((e.Type != ftSHORT && e.Type != ftLONG && e.Type != ftIFD) || !ValueBytes(e, bytes)) return v;
    v.reserve(e.Count);
    for (std::uint32_t i = 0; i < e.Count; ++i) v.push_back(LE(bytes.data() + static_cast<std::size_t>(i) * size, size));
    return v;
  }

  // An entry of 8-byte values: inline when one, else written at the end.
  bool Add64(TTIFFOutDir& out, std::uint16_t tag, std::uint16_t type, const std::vector<std::uint64_t>& values) {
    // A BigTIFF entry holds 8 value bytes, so one value stays inline; e.g. 3 strip offsets take 24
    // bytes written at the end, and the entry carries their position.
    if (values.size() == 1) {
      out.push_back(TTIFFOutEntry{tag, type, 1, values[0]});
      return true;
    }
    std::vector<std::uint8_t> buf(values.size() * 8);
    for (std::size_t i = 0; i < values.size(); ++i) PutLE64(buf.data() + 8 * i, values[i]);
    const std::int64_t pos = Append(buf.data(), static_cast<std::int64_t>(buf.size()));
    if (pos < 0) return false;
    out.push_back(TTIFFOutEntry{tag, type, values.size(), static_cast<std::uint64_t>(pos)});
    return true;
  }

  // Offsets (strips, tiles, an old-style JPEG stream) with their lengths: data in the
  // header's way moves to the end.
  bool AddDataOffsets(TTIFFOutDir& out, const std::vector<TClassicEntry>& entries, std::uint16_t offTag,
                      std::uint16_t lenTag) {
    const auto find = [&](std::uint16_t tag) -> const TClassicEntry* {
      for (const TClassicEntry& e : entries)
        if (e.Tag == tag) return &e;
      return nullptr;
    };
    const TClassicEntry* offE = find(offTag);
    const TClassicEntry* lenE = find(lenTag);
    if (offE == nullptr) {
      // A length entry without its offsets is still widened to LONG8.
      if (lenE != nullptr) return Add64(out, lenTag, ftLONG8, Values(*lenE));
      return true;
    }
    std::vector<std::uint64_t> offsets = Values(*offE);
    const std::vector<std::uint64_t> lengths = lenE != nullptr ? Values(*lenE) : std::vector<std::uint64_t>{};
    if (offsets.empty()) return Damaged("the offsets of tag " + std::to_string(offTag) + " cannot be read");
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // Offsets without a matching length count as length 0, which InHeaderZone still treats as
      // one byte.
      const std::uint64_t len = i < lengths.size() ? lengths[i] : 0;
      if (!InHeaderZone(offsets[i], len)) continue;
      if (offsets[i] + len > static_cast<std::uint64_t>(fSize)) return Damaged("data in the file's header area runs past its end");
      const std::int64_t moved = CopyToEnd(offsets[i], len);
      if (moved < 0) return Failed();
      offsets[i] = static_cast<std::uint64_t>(moved);
    }
    // Every offset and length is widened to LONG8, even when it would fit in LONG.
    if (!Add64(out, offTag, ftLONG8, offsets)) return Failed();
    if (lenE != nullptr && !Add64(out, lenTag, ftLONG8, lengths)) return Failed();
    return true;
  }

  // Writes the chain at pos again (only its first directory unless follow); the new
  // position of its first directory, 0 for none, or -1.
  std::int64_t ConvertChain(std::uint64_t pos, bool follow, int depth) {
    if (depth > kMaxDepth) {
      Damaged("the file's directories nest too deeply");
      return -1;
    }
    // A sub-directory two pages share is written once and shared again.
    if (!follow) {
      // Only directories converted alone are cached. A page chain reached a second time falls
      // through to fVisited and is refused.
      const auto done = fSingles.find(pos);
      if (done != fSingles.end()) return done->second;
    }
    std::vector<std::uint64_t> chain;
    for (std::uint64_t p = pos; p != 0;) {
      std::vector<TClassicEntry> entries;
      std::uint32_t next = 0;
      // Any directory position read twice in the walk, from a looping chain or from two pointers
      // into one chain, counts as damage.
      if (!fVisited.insert(p).second || !ReadDirectory(p, entries, next)) {
        Damaged("the file's directory chain is damaged");
        return -1;
      }
      chain.push_back(p);
      if (!follow) break;
      p = next;
    }
    // The last directory first: each one links to the new form of the one after it.
    std::int64_t next = 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // The last directory gets 0 as its link; each earlier one gets the new position just
      // returned.
      next = ConvertDirectory(*it, static_cast<std::uint64_t>(next), depth);
      if (next < 0) return -1;
    }
    if (!follow) fSingles[pos] = next;
    return next;
  }

  std::int64_t ConvertDirectory(std::uint64_t pos, std::uint64_t next, int depth) {
    std::vector<TClassicEntry> entries;
    std::uint32_t oldNext = 0;
    if (!ReadDirectory(pos, entries, oldNext)) {
      Damaged("the file's directory chain is damaged");
      return -1;
    }
    TTIFFOutDir out;
    const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{tagStripOffsets, tagStripByteCounts},
                                                             {tagTileOffsets, tagTileByteCounts},
                                                             {tagJPEGInterchangeFormat, tagJPEGInterchangeFormatLength}};
    // The paired tags are written first, so the loop below skips them.
    for (const auto& [off, len] : pairs)
      if (!AddDataOffsets(out, entries, off, len)) return -1;
    for (const TClassicEntry& e : entries) {
      const bool paired = std::any_of(std::begin(pairs), std::end(pairs),
                                      [&](const auto& pr) { return e.Tag == pr.first || e.Tag == pr.second; });
      const int size = TIFFFieldTypeSize(e.Type);
      if (paired || size == 0) continue;  // a type no reader knows is dropped, as readers do
      if (IsSubDirectoryTag(e)) {
        std::vector<std::uint64_t> subs = Values(e);
        if (subs.empty()) continue;
        // One SubIFD may head a chain; several are each listed (and not followed, so
        // that a writer that also chains them does not have them met twice).
        const bool follow = e.Tag == tagSubIFDs && subs.size() == 1;
        for (std::uint64_t& s : subs) {
          // A zero pointer stays zero and converts nothing.
          const std::int64_t moved = s == 0 ? 0 : ConvertChain(s, follow, depth + 1);
          if (moved < 0) return -1;
          s = static_cast<std::uint64_t>(moved);
        }
        if (!Add64(out, e.Tag, ftIFD8, subs)) {
          Failed();
          return -1;
        }
        continue;
      }
      const std::uint64_t bytes = static_cast<std::uint64_t>(e.Count) * static_cast<std::uint64_t>(size);
      // Up to 8 bytes now fit in the entry. LE packs them in file order, so ASCII "abc" with its
      // terminator becomes field bytes 61 62 63 00.
      if (bytes <= 8) {
        std::vector<std::uint8_t> v;
        if (!ValueBytes(e, v)) continue;  // a value outside the file reads as nothing anyway
        out.push_back(TTIFFOutEntry{e.Tag, e.Type, e.Count, LE(v.data(), static_cast<int>(v.size()))});
        continue;
      }
      // Larger values keep their old offset, because the old bytes stay in place, unless the new
      // header will overwrite them.
      std::uint64_t off = e.Offset();
      // A value running past the end of the old file is dropped.
      if (off + bytes > static_cast<std::uint64_t>(fSize)) continue;
      if (InHeaderZone(off, bytes)) {
        const std::int64_t moved = CopyToEnd(off, bytes);
        if (moved < 0) {
          Failed();
          return -1;
        }
        off = static_cast<std::uint64_t>(moved);
      }
      out.push_back(TTIFFOutEntry{e.Tag, e.Type, e.Count, off});
    }
    fStream.Seek(0, soEnd);
    // The new directory goes at the end with next as its link. Its position is returned so that
    // the caller can link it from the previous directory or from a pointer entry.
    const std::int64_t dir = WriteDirectory(fStream, out, next, true, fProgress.Aborting);
    if (dir < 0 || fProgress.IsAborting()) {
      Failed();
      return -1;
    }
    return dir;
  }

  TStream& fStream;
  std::int64_t fStart;
  TProgressRec& fProgress;
  // Stream size when Run began; every old offset must lie within it.
  std::int64_t fSize = 0;
  // Old directory positions read during the walk; shared by all chains and sub-directories of one
  // conversion.
  std::unordered_set<std::uint64_t> fVisited;
  std::unordered_map<std::uint64_t, std::int64_t> fSingles;  // converted alone: old position -> new
};

}  // namespace

// On failure the appended bytes are left in the stream. The classic header stays unless the
// failure comes at or after the header write.
bool ConvertTIFFToBig(TStream& stream, std::int64_t start, TProgressRec& progress) {
  TBigConverter converter(stream, start, progress);
  return converter.Run();
}

}  // namespace quire
