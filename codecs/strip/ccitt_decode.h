// CCITT row decoders for TIFF strips: Modified Huffman (Compression 2), Group 3 one-
// and two-dimensional (Compression 3) and Group 4 (Compression 4).
//
// Output rows: 1 bit per pixel, leftmost pixel in the most significant bit, 1 = white,
// 0 = black; (width + 7) / 8 bytes are written, bits beyond the width stay 1.
// `data`/`count` are the strip's bytes (never read beyond count); FillOrder 2 takes the
// bits of every byte least significant first, any other value means FillOrder 1.
// Damaged data never fails: bad codes are skipped or end the row, and rows past the end
// of the data come out white. The state calls say which rows were whole (RowStatus).
//
// Usage for one strip (the caller keeps the state):
//   TCCITTDecodeState st;  st.StartStrip(width);
//   per row, by coding:
//     Group 3 1-D:  CCITTDecodeG3Row(st, row, data, count, width, fillOrder);
//     Group 3 2-D:  CCITTDecodeG3Row2D(st, row, data, count, width, fillOrder);
//     Group 4:      CCITTDecodeG4Row(st, row, data, count, width, fillOrder, tagged);
//                   (tagged = bit 2 of T4Options, normally false)
//     Modified Huffman: CCITTDecodeMHRow(st, row, data, count, width, fillOrder);
//                   (or used = CCITTDecodeMHRow(row, data, count, width, fillOrder);
//                    data += used; count -= used;)
// The two-dimensional state calls keep the previous row's changing elements exactly as
// coded, which some writers rely on (see CCITTDecode2DLine).
#pragma once

#include <cstdint>
#include <vector>

namespace quire {

// How the last row of a state call came out. A coded row must add up to the width
// exactly; anything else is damage, though the row is still painted as far as it goes.
enum TCCITTRowStatus : std::uint8_t {
  ccRowWhole = 0,    // the codes fill the width exactly
  ccRowDamaged = 1,  // runs past or short of the width, a bad code, an EOL inside the row
  ccRowMissing = 2   // the data ends before or inside the row
};

// Per-strip state of the Group 3 and Group 4 decoders, owned by the caller.
struct TCCITTDecodeState {
  std::int64_t BitPos = 0;                 // from the strip's first bit
  std::vector<std::uint8_t> RefLine;       // previous row, (width + 7) / 8 bytes, 1 = white
  std::vector<std::int32_t> RefChanges;    // previous row's changing elements (internal)
  std::vector<std::int32_t> Changes;       // scratch for the current row (internal)
  std::int32_t RefWidth = -1;              // width the reference was started for
  TCCITTRowStatus RowStatus = ccRowWhole;  // verdict on the last row decoded
  std::int64_t RowPixels = 0;              // pixels its codes reached (may pass the width)

  // Starts a strip: bit 0, reference line all white.
  void StartStrip(std::int32_t width);
};

// Per-strip row calls: decode the next row and advance the state.
// Modified Huffman through the state: rows start at byte BitPos / 8 of the strip.
void CCITTDecodeMHRow(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data,
                      std::int64_t count, std::int32_t width, std::int32_t fillOrder);
void CCITTDecodeG3Row(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data,
                      std::int64_t count, std::int32_t width, std::int32_t fillOrder);
void CCITTDecodeG3Row2D(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data,
                        std::int64_t count, std::int32_t width, std::int32_t fillOrder);
void CCITTDecodeG4Row(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data,
                      std::int64_t count, std::int32_t width, std::int32_t fillOrder,
                      bool tagged = false);

// After a strip's last row: true when the bits from st.BitPos to the end of the data
// are only fill zeros and EOL codes (RTC, EOFB), each EOL followed by its tag bit when
// tagged (Group 3 two-dimensional). Anything else means the rows took other codes
// than the writer's.
bool CCITTRestIsFill(const TCCITTDecodeState& st, const std::uint8_t* data, std::int64_t count,
                     std::int32_t fillOrder, bool tagged);

// One Modified Huffman row from the data's first bit; returns the bytes used (a partly
// used byte counts), at most count.
std::int64_t CCITTDecodeMHRow(std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                              std::int32_t width, std::int32_t fillOrder);

// One one-dimensional row from bitPos, skipping a leading EOL (with any fill); returns
// the bit position after the row, at most count * 8.
std::int64_t CCITTDecode1DLine(std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                               std::int32_t width, std::int64_t bitPos, std::int32_t fillOrder);

// One two-dimensional row against refLine ((width + 7) / 8 bytes, 1 = white), which then
// receives a copy of the row; returns the bit position after the row, at most count * 8.
// The reference's changing elements are taken from its pixels, so a previous row coded
// with zero-length runs ("white 0, black 0") is not seen as such; the state calls above
// keep them and decode such files as libtiff does.
// tagged: rows are led by EOL and a tag bit (Group 3 two-dimensional), so an EOL at the
// row start with tag 1 switches to one-dimensional decoding for that row.
std::int64_t CCITTDecode2DLine(std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                               std::int32_t width, std::uint8_t* refLine, std::int64_t bitPos,
                               std::int32_t fillOrder, bool tagged);

// Internal steps, exposed for tests.
// The run code of one colour at bitPos: entry index 0..127 (127 past the data), or
// CCITTNoLeaf for 32 zero bits; length receives the code length.
int CCITTLookupRun(bool black, const std::uint8_t* data, std::int64_t count, std::int64_t bitPos,
                   std::int32_t fillOrder, int& length);
// The two-dimensional mode at bitPos (a TCCITTMode) and its length.
int CCITTLookupMode(const std::uint8_t* data, std::int64_t count, std::int64_t bitPos,
                    std::int32_t fillOrder, int& length);

}  // namespace quire
