// Directory builder of the TIFF writer: collects entries in memory while their
// out-of-line values go to the stream at once, then writes the sorted directory,
// classic (12-byte entries, 4-byte offsets) or BigTIFF (20-byte entries, 8-byte
// offsets). Everything is written little-endian ("II").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/stream.h"
#include "tiff/tiffstruct.h"

namespace quire {

// Largest stream position a classic TIFF can address; a write that would end past it
// is refused (the aborting flag is set and nothing is written).
constexpr std::int64_t kTIFFMaxOffset = 0xFFFFFFFFLL;

// The limit the classic writer actually applies: kTIFFMaxOffset, unless lowered
// (n > 0) so that tests reach it with small files; 0 restores it. Process-wide.
std::int64_t TIFFClassicLimit();
void SetTIFFClassicLimit(std::int64_t n);

// The refusal of a classic file that would pass its limit.
inline constexpr const char* kTIFFPassesLimit = "the file would pass 4 GiB, the most a classic TIFF can address";

// One entry being written. Field holds the value's bytes in file order read as a
// little-endian number when they fit inline (4 bytes classic, 8 BigTIFF), else the
// offset of the values.
struct TTIFFOutEntry {
  std::uint16_t Tag = 0;
  std::uint16_t Type = 0;
  std::uint64_t Count = 0;
  std::uint64_t Field = 0;
};
using TTIFFOutDir = std::vector<TTIFFOutEntry>;

// Tag numbers an operation is restricted to (the EXIF presence list). A null filter
// lets every tag through.
using TTIFFTagFilter = std::vector<int>;

// Writes one zero byte when the stream position is odd; returns the even position.
std::int64_t AlignToWord(TStream& stream, bool* aborting);

// Aligns, writes the entry count, the entries sorted by tag (a repeated tag keeps its
// first entry) and the next offset, in BigTIFF form when big; empties entries. Returns
// the directory's offset, or -1 (aborting set, nothing written) when a classic one
// would end past TIFFClassicLimit().
std::int64_t WriteDirectory(TStream& stream, TTIFFOutDir& entries, std::uint64_t next, bool big, bool* aborting);

// The entries in the reader's classic form (values of up to 4 bytes inline).
TIFD ClassicEntries(const TTIFFOutDir& entries);

// Nearest fraction within 5e-9 by continued fractions; 300 -> 300/1, 72.5 -> 145/2.
void FloatToRational(double x, std::int32_t& numerator, std::int32_t& denominator);

// Little-endian encoding of a host value into a byte buffer.
void PutLE16(std::uint8_t* p, std::uint16_t v);
void PutLE32(std::uint8_t* p, std::uint32_t v);
void PutLE64(std::uint8_t* p, std::uint64_t v);

class TTIFFDirBuilder {
public:
  // big: the directory goes into a BigTIFF file (values of up to 8 bytes inline).
  TTIFFDirBuilder(TStream& stream, bool* aborting, bool big = false)
      : fStream(stream), fAborting(aborting), fBig(big) {}

  TStream& Stream() { return fStream; }
  bool* AbortingFlag() { return fAborting; }
  TTIFFOutDir& Entries() { return fEntries; }
  bool Big() const { return fBig; }
  bool Aborted() const { return fAborting != nullptr && *fAborting; }
  // Whether a value ending at stream position end can be addressed in this file.
  bool Reachable(std::int64_t end) const { return fBig || end - 1 <= TIFFClassicLimit(); }

  void AddLong(std::uint16_t tag, std::uint32_t v);
  // Out of line even for one value.
  void AddLongs(std::uint16_t tag, std::span<const std::uint32_t> values);
  // Stream positions or sizes (strip offsets and byte counts): LONG in a classic
  // file, LONG8 in BigTIFF; one value inline.
  void AddOffsets(std::uint16_t tag, std::span<const std::uint64_t> values);
  // The position of a sub-directory: LONG classic, IFD8 BigTIFF.
  void AddIFDPointer(std::uint16_t tag, std::uint64_t pos);
  void AddShort(std::uint16_t tag, std::int64_t v, const TTIFFTagFilter* filter = nullptr);
  // Inline when they fit in the entry (two values classic, four BigTIFF).
  void AddShorts(std::uint16_t tag, std::span<const std::uint16_t> values);
  void AddByte(std::uint16_t tag, std::uint8_t v);
  void AddUndefined(std::uint16_t tag, std::uint8_t v, const TTIFFTagFilter* filter = nullptr);
  // Text plus its NUL; inline when both fit in the entry. Empty text adds nothing.
  void AddAscii(std::uint16_t tag, std::string_view text);
  // Fixed codes and reference letters: a text of up to 3 bytes is stored inline with its
  // NUL, a 4-byte code (a version number) inline without one, a longer text as
  // AddAscii does. An empty text still gives an entry, of count 0.
  void AddAsciiInline(std::uint16_t tag, std::string_view text);
  // BYTE entry of the bytes, inline when they fit, else out of line (count = length).
  void AddByteString(std::uint16_t tag, std::string_view bytes);
  // The same as UNDEFINED (version codes such as ExifVersion "0220"); an empty text
  // still gives an entry, of count 0.
  void AddUndefinedString(std::uint16_t tag, std::string_view bytes);
  void AddRational(std::uint16_t tag, double x, const TTIFFTagFilter* filter = nullptr);
  // Signed quantities (SRATIONAL), so that readers see negative values as such.
  void AddSRational(std::uint16_t tag, double x, const TTIFFTagFilter* filter = nullptr);
  void AddRationals(std::uint16_t tag, std::span<const double> values, std::uint16_t type = ftRATIONAL);
  // BYTE entry of the text as UTF-16LE code units and a zero unit (Windows XP tags);
  // the text is UTF-8.
  void AddUTF16(std::uint16_t tag, const std::string& text);
  // Entry of any type whose count values occupy the given bytes, inline when they fit.
  void AddRaw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
              const void* data, std::int64_t size);

private:
  static bool Passes(std::uint16_t tag, const TTIFFTagFilter* filter);
  void Inline(std::uint16_t tag, std::uint16_t type, std::uint64_t count, const std::uint8_t* bytes,
              int n);
  int InlineBytes() const { return fBig ? 8 : 4; }
  // Aligns and writes size bytes; returns their offset, or -1 when refused.
  std::int64_t OutOfLine(const void* data, std::int64_t size);

  TStream& fStream;
  bool* fAborting;
  bool fBig;
  TTIFFOutDir fEntries;
};

}  // namespace quire
