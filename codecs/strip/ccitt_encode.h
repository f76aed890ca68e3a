// CCITT row coders for TIFF strips: Modified Huffman (Compression 2), Group 3 one- and
// two-dimensional (Compression 3) and Group 4 (Compression 4).
//
// Input rows: 1 bit per pixel, leftmost pixel in the most significant bit, 0 = white,
// 1 = black; (width + 7) / 8 bytes are read and bits beyond the width are ignored.
// Fill order 2 stores the bits of every byte least significant first; any other value
// means fill order 1.
//
// Usage for one strip of a Group 3 / Group 4 page:
//   TCCITTEncodeState st;                    // fresh state = start of a strip
//   for each row: CCITTEncodeG4Row(row, width, stream, fillOrder, &aborting, st);
//   CCITTEncodeG4Row(nullptr, width, stream, fillOrder, &aborting, st);  // flush the strip
// After the flush the state is ready for the next strip. Modified Huffman rows are
// byte-aligned and need no state or flush.
#pragma once

#include <cstdint>
#include <vector>

#include "io/stream.h"

namespace quire {

// Widest row the coders accept; wider rows set the aborting flag.
constexpr std::int32_t CCITTMaxWidth = 1 << 30;

// Per-strip state of the Group 3 and Group 4 coders, owned by the caller.
struct TCCITTEncodeState {
  std::int32_t BitCount = 0;            // carried bits (0..7) of the last, incomplete byte
  std::uint8_t Bits = 0;                // the carried bits, leading first from bit 7
  bool HasRefLine = false;              // false at the start of a strip
  std::vector<std::uint8_t> RefLine;    // previous row, ((width + 31) / 32) * 4 bytes
  std::vector<std::uint8_t> Scratch;    // code buffer reused from row to row
  // Where the reference line changes colour (its first change is to black), then
  // width as end marks; the coding line's list is built in Changes and swapped in.
  std::vector<std::int32_t> RefChanges;
  std::vector<std::int32_t> Changes;

  // Forgets the strip in progress without writing anything.
  void Reset() {
    BitCount = 0;
    Bits = 0;
    HasRefLine = false;
  }
};

// Codes one row completely (byte-aligned, no EOL, last byte zero-completed).
void CCITTEncodeMHRow(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting);
// The same, reusing the state's scratch buffer (the bit state is not used).
void CCITTEncodeMHRow(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state);

// Group 3 one-dimensional: EOL and the row's code, rows not byte-aligned. A null row
// writes the final EOL and zero-completes the last byte.
void CCITTEncodeG3Row(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state);

// Group 3 two-dimensional: EOL, tag bit 1 and the one-dimensional code for the first row
// of a strip, EOL, tag bit 0 and the two-dimensional code for every later row. A null
// row writes the final EOL, zero-completes the last byte and drops the reference line.
void CCITTEncodeG3Row2D(const std::uint8_t* row, std::int32_t width, TStream& stream,
                        std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state);

// Group 4: every row two-dimensional against the previous one (an all-white line for the
// first row of a strip). A null row writes the end-of-facsimile-block (two EOLs),
// zero-completes the last byte and drops the reference line.
void CCITTEncodeG4Row(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state);

// Low-level steps, exposed for tests: a bit sink and the two row codings.
class TCCITTBitWriter {
public:
  // Starts writing into out (which must have room for everything put) after the
  // carried bits.
  TCCITTBitWriter(std::uint8_t* out, std::int32_t carriedCount, std::uint8_t carriedBits);
  // Appends the low `length` bits of code (1 <= length <= 32), most significant first.
  void PutCode(std::uint32_t code, int length) {
    fAcc |= static_cast<std::uint64_t>(code) << (64 - fCount - length);
    fCount += length;
    if (fCount >= 32) {
      fOut[0] = static_cast<std::uint8_t>(fAcc >> 56);
      fOut[1] = static_cast<std::uint8_t>(fAcc >> 48);
      fOut[2] = static_cast<std::uint8_t>(fAcc >> 40);
      fOut[3] = static_cast<std::uint8_t>(fAcc >> 32);
      fOut += 4;
      fAcc <<= 32;
      fCount -= 32;
    }
  }
  // Appends one run of one colour: make-up codes, then the terminating code.
  void PutRun(bool black, std::int32_t run);
  // Moves whole bytes to the buffer; returns the number of complete bytes and hands the
  // remaining 0..7 bits back.
  std::int64_t Finish(std::int32_t& carriedCount, std::uint8_t& carriedBits);
  // Pads with zero bits up to the next byte boundary.
  void PadToByte();

private:
  std::uint8_t* fStart;
  std::uint8_t* fOut;
  std::uint64_t fAcc = 0;  // pending bits, leading bit at bit 63
  int fCount = 0;          // pending bits in fAcc (< 32 between calls)
};

// Codes one row one-dimensionally (colours alternate from white).
void CCITTCode1DLine(TCCITTBitWriter& w, const std::uint8_t* row, std::int32_t width);

}  // namespace quire
