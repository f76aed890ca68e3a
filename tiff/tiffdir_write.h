// Directory builder of the TIFF writer: collects 12-byte entries in memory while
// their out-of-line values go to the stream at once, then writes the sorted
// directory. Everything is written little-endian ("II").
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

// Tag numbers an operation is restricted to (the EXIF presence list). A null filter
// lets every tag through.
using TTIFFTagFilter = std::vector<int>;

// Writes one zero byte when the stream position is odd; returns the even position.
std::int64_t AlignToWord(TStream& stream, bool* aborting);

// Aligns, writes the entry count, the entries sorted by tag (a repeated tag keeps its
// first entry) and the next offset; empties entries. Returns the directory's offset,
// or -1 (aborting set, nothing written) when it would end past kTIFFMaxOffset.
std::int64_t WriteDirectory(TStream& stream, TIFD& entries, std::uint32_t next, bool* aborting);

// Nearest fraction within 5e-9 by continued fractions; 300 -> 300/1, 72.5 -> 145/2.
void FloatToRational(double x, std::int32_t& numerator, std::int32_t& denominator);

// Little-endian encoding of a host value into a byte buffer.
void PutLE16(std::uint8_t* p, std::uint16_t v);
void PutLE32(std::uint8_t* p, std::uint32_t v);

class TTIFFDirBuilder {
public:
  TTIFFDirBuilder(TStream& stream, bool* aborting) : fStream(stream), fAborting(aborting) {}

  TStream& Stream() { return fStream; }
  bool* AbortingFlag() { return fAborting; }
  TIFD& Entries() { return fEntries; }
  bool Aborted() const { return fAborting != nullptr && *fAborting; }

  void AddLong(std::uint16_t tag, std::uint32_t v);
  // Out of line even for one value.
  void AddLongs(std::uint16_t tag, std::span<const std::uint32_t> values);
  void AddShort(std::uint16_t tag, std::int64_t v, const TTIFFTagFilter* filter = nullptr);
  // One or two values inline, three or more out of line.
  void AddShorts(std::uint16_t tag, std::span<const std::uint16_t> values);
  void AddByte(std::uint16_t tag, std::uint8_t v);
  void AddUndefined(std::uint16_t tag, std::uint8_t v, const TTIFFTagFilter* filter = nullptr);
  // Text plus its NUL; inline when both fit in 4 bytes. Empty text adds nothing.
  void AddAscii(std::uint16_t tag, std::string_view text);
  // Fixed codes and reference letters: a text of up to 3 bytes is stored inline with its
  // NUL, a 4-byte code (a version number) inline without one, a longer text as
  // AddAscii does. An empty text still gives an entry, of count 0.
  void AddAsciiInline(std::uint16_t tag, std::string_view text);
  // BYTE entry of the bytes, inline when at most 4, else out of line (count = length).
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
  void Inline(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const std::uint8_t* bytes,
              int n);
  // Aligns and writes size bytes; returns their offset, or -1 when refused.
  std::int64_t OutOfLine(const void* data, std::int64_t size);

  TStream& fStream;
  bool* fAborting;
  TIFD fEntries;
};

}  // namespace quire
