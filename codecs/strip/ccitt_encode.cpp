/*
 * Turns bilevel rows into CCITT codes and writes them to a stream, one row per call.
 * TCCITTBitWriter packs codes, most significant bit first, into a 64-bit accumulator and writes
 * four bytes at a time into the state's scratch buffer. Finish hands the whole bytes to WriteBytes
 * and passes the last 0..7 bits back into TCCITTEncodeState, so the next row's writer carries on
 * mid-byte. EncodeRow picks the coding for the row kind, builds change lists for two-dimensional
 * rows, and keeps each row and its list as the next row's reference. A null row ends the strip
 * with padding, so no bits are carried into the next one.
 */
#include "codecs/strip/ccitt_encode.h"

#include <algorithm>
#include <cstring>

#include "codecs/strip/ccitt_bits.h"
#include "codecs/strip/ccitt_tables.h"

namespace quire {

using ccitt::FindBit;

TCCITTBitWriter::TCCITTBitWriter(std::uint8_t* out, std::int32_t carriedCount,
                                 std::uint8_t carriedBits)
    : fStart(out), fOut(out) {
  // Only the top carriedCount & 7 bits of carriedBits are kept, moved up to bit 63; with count 3
  // the mask is 0xFF00 >> 3, which keeps the byte's bits 0xE0.
  fCount = carriedCount & 7;
  fAcc = fCount == 0 ? 0 : static_cast<std::uint64_t>(carriedBits & (0xFF00u >> fCount)) << 56;
}

void TCCITTBitWriter::PutRun(bool black, std::int32_t run) {
  const TCCITTCode* codes = CCITTCodes(black);
  while (run > 63) {
    // Make-up codes sit at index 63 + run / 64, capped at 40 (2560). A run of 3000 puts 2560, then
    // 384, then the terminating code for 56. A multiple of 64 still ends with the terminating code
    // for 0.
    const std::int32_t part = run <= 2560 ? run / 64 : 40;  // 40 * 64 = 2560
    const TCCITTCode& c = codes[63 + part];
    PutCode(c.Code, c.Length);
    run -= part * 64;
  }
  PutCode(codes[run].Code, codes[run].Length);
}

// Only advances the count. Every caller in this file follows it with Finish, which writes the
// padded bytes.
void TCCITTBitWriter::PadToByte() {
  if ((fCount & 7) != 0) fCount += 8 - (fCount & 7);  // the accumulator's low bits are 0
}

std::int64_t TCCITTBitWriter::Finish(std::int32_t& carriedCount, std::uint8_t& carriedBits) {
  // Moves only whole bytes out. The 0..7 bits left over return top-aligned in carriedBits, and the
  // writer is emptied.
  while (fCount >= 8) {
    *fOut++ = static_cast<std::uint8_t>(fAcc >> 56);
    fAcc <<= 8;
    fCount -= 8;
  }
  carriedCount = fCount;
  carriedBits = fCount == 0 ? 0 : static_cast<std::uint8_t>(fAcc >> 56);
  fAcc = 0;
  fCount = 0;
  return fOut - fStart;
}

void CCITTCode1DLine(TCCITTBitWriter& w, const std::uint8_t* row, std::int32_t width) {
  std::int32_t pos = 0;
  bool black = false;
  for (;;) {
    // Colours alternate from white, so a row that begins black first codes a white run of 0. Each
    // run ends where FindBit reports the other colour.
    const std::int32_t next = FindBit(row, width, pos, !black);
    w.PutRun(black, next - pos);
    pos = next;
    if (pos >= width) break;
    black = !black;
  }
}

namespace {

// Copies of width after each change list let Code2DChanges read cl[ai + 1] and rl[bi + 1], and
// step bi for parity, past the last real change.
constexpr std::size_t kEndMarks = 4;

// The positions where row changes colour (white before position 0), followed by
// kEndMarks copies of width.
void ChangesOf(const std::uint8_t* row, std::int32_t width, std::vector<std::int32_t>& out) {
  out.clear();
  std::int32_t pos = 0;
  bool black = false;
  for (;;) {
    pos = FindBit(row, width, pos, !black);
    if (pos >= width) break;
    out.push_back(pos);
    black = !black;
  }
  out.insert(out.end(), kEndMarks, width);
}

// Two-dimensional coding over the change lists of the coding line (cl) and the
// reference line (rl): the same codes as the pixel walk below, without searching
// either line again. A change at index k turns the line black when k is even.
void Code2DChanges(TCCITTBitWriter& w, const std::int32_t* cl, const std::int32_t* rl, std::int32_t width) {
  std::int32_t a0 = 0;
  std::size_t ai = 0;  // cl[ai] is a1
  std::size_t bi = 0;  // rl[bi] is b1
  std::int32_t a1 = cl[0];
  for (;;) {
    const std::int32_t b1 = rl[bi];
    const std::int32_t b2 = rl[bi + 1];
    // Pass mode applies when b2 lies before a1: a0 moves to b2 and a1 stays. Vertical mode applies
    // when a1 is within 3 of b1; a1 = 10 and b1 = 12 give entry 1. Anything else is horizontal,
    // coding the runs a0..a1 and a1..a2.
    if (b2 < a1) {
      w.PutCode(CCITTCodePass.Code, CCITTCodePass.Length);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      const TCCITTCode& v = CCITTCodeVertical[a1 - b1 + 3];
      w.PutCode(v.Code, v.Length);
      a0 = a1;
    } else {
      // When a1 has already reached the width, the second run is empty.
      const std::int32_t a2 = a1 < width ? cl[ai + 1] : width;
      const bool a0Black = (ai & 1u) != 0;  // changes at or before a0, counted
      w.PutCode(CCITTCodeHorizontal.Code, CCITTCodeHorizontal.Length);
      w.PutRun(a0Black, a1 - a0);
      w.PutRun(!a0Black, a2 - a1);
      a0 = a2;
    }
    if (a0 >= width) break;
    while (cl[ai] <= a0) ++ai;
    a1 = cl[ai];
    // b1: the first change past a0 to the colour opposite a0's, i.e. of ai's parity.
    while (bi > 0 && rl[bi - 1] > a0) --bi;
    while (rl[bi] <= a0) ++bi;
    if ((bi & 1u) != (ai & 1u)) ++bi;
  }
}

}  // namespace


namespace {

enum TRowKind { rkG3, rkG3_2D, rkG4 };

// Whole 32-bit words, in bytes. Width 100 gives 16, though only 13 bytes are copied from the row.
std::int64_t RowBytes(std::int32_t width) { return ((static_cast<std::int64_t>(width) + 31) / 32) * 4; }

// Worst case is well under 12 bits per pixel; the rest covers EOLs, tag, block end and
// carried bits.
std::uint8_t* ScratchFor(TCCITTEncodeState& st, std::int32_t width) {
  // Two bytes per pixel plus 64, so width 0 still gets 64 bytes.
  const std::size_t need = static_cast<std::size_t>(width) * 2 + 64;
  if (st.Scratch.size() < need) st.Scratch.resize(need);
  return st.Scratch.data();
}

// Writes the buffer's complete bytes, reversing their bits for fill order 2.
void WriteBytes(TStream& stream, std::uint8_t* buf, std::int64_t n, std::int32_t fillOrder,
                bool* aborting) {
  if (n <= 0) return;
  if (fillOrder == 2) {
    for (std::int64_t i = 0; i < n; ++i) buf[i] = ccitt::ReverseBits(buf[i]);
  }
  CheckedWrite(stream, buf, n, aborting);
}

bool BadWidth(std::int32_t width, bool* aborting) {
  // Widths outside 0..CCITTMaxWidth code nothing and set *aborting when a flag is given.
  if (width >= 0 && width <= CCITTMaxWidth) return false;
  if (aborting != nullptr) *aborting = true;
  return true;
}

void PutEOL(TCCITTBitWriter& w) { w.PutCode(CCITTCodeEOL.Code, CCITTCodeEOL.Length); }

void EncodeRow(TRowKind kind, const std::uint8_t* row, std::int32_t width, TStream& stream,
               std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& st) {
  if (BadWidth(width, aborting)) return;
  TCCITTBitWriter w(ScratchFor(st, width), st.BitCount, st.Bits);
  const std::size_t refBytes = static_cast<std::size_t>(RowBytes(width));
  // A null row ends the strip. It writes one EOL, or two for Group 4, pads to a byte, and drops
  // the reference line.
  if (row == nullptr) {
    PutEOL(w);
    if (kind == rkG4) PutEOL(w);
    w.PadToByte();
    st.HasRefLine = false;
    st.RefLine.clear();
  } else if (kind == rkG3) {
    PutEOL(w);
    CCITTCode1DLine(w, row, width);
  } else {
    if (st.HasRefLine && st.RefLine.size() != refBytes) st.HasRefLine = false;  // width changed: start afresh
    if (!st.HasRefLine) st.RefChanges.clear();
    // Group 4 codes its first row against an all-white reference (0 = white in input rows). Group
    // 3 two-dimensional codes that row one-dimensionally instead, with tag bit 1.
    if (kind == rkG4 && !st.HasRefLine) {
      st.RefLine.assign(refBytes, 0);
      st.HasRefLine = true;
    }
    if (kind == rkG3_2D) {
      PutEOL(w);
      w.PutCode(st.HasRefLine ? 0 : 1, 1);
    }
    ChangesOf(row, width, st.Changes);
    // A width of 0 is coded one-dimensionally as a single white run of 0.
    if (st.HasRefLine && width > 0) {
      // The list swapped in after the previous row is reused. It is rebuilt from RefLine only when
      // it is too short or ends at another width, as it does after the clear at a strip's start.
      if (st.RefChanges.size() < kEndMarks || st.RefChanges.back() != width) ChangesOf(st.RefLine.data(), width, st.RefChanges);
      Code2DChanges(w, st.Changes.data(), st.RefChanges.data(), width);
    } else {
      CCITTCode1DLine(w, row, width);
    }
    st.RefLine.resize(refBytes);
    std::memcpy(st.RefLine.data(), row, static_cast<std::size_t>((width + 7) / 8));
    st.HasRefLine = true;
    // The current list becomes the next row's reference, and the old list is reused as scratch.
    st.RefChanges.swap(st.Changes);
  }
  // Leftover bits wait in the state, so Group 3 and Group 4 rows follow each other without byte
  // alignment.
  const std::int64_t n = w.Finish(st.BitCount, st.Bits);
  WriteBytes(stream, st.Scratch.data(), n, fillOrder, aborting);
}

}  // namespace

void CCITTEncodeMHRow(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state) {
  // A null row writes nothing. The writer starts with no carried bits and pads at the end, so
  // every row is byte-aligned and the state's bit fields stay untouched.
  if (row == nullptr || BadWidth(width, aborting)) return;
  TCCITTBitWriter w(ScratchFor(state, width), 0, 0);
  CCITTCode1DLine(w, row, width);
  w.PadToByte();
  std::int32_t count = 0;
  std::uint8_t bits = 0;
  const std::int64_t n = w.Finish(count, bits);
  WriteBytes(stream, state.Scratch.data(), n, fillOrder, aborting);
}

void CCITTEncodeMHRow(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting) {
  // The state is fresh on every call, so its scratch buffer is allocated each time.
  TCCITTEncodeState state;
  CCITTEncodeMHRow(row, width, stream, fillOrder, aborting, state);
}

void CCITTEncodeG3Row(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state) {
  EncodeRow(rkG3, row, width, stream, fillOrder, aborting, state);
}

void CCITTEncodeG3Row2D(const std::uint8_t* row, std::int32_t width, TStream& stream,
                        std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state) {
  EncodeRow(rkG3_2D, row, width, stream, fillOrder, aborting, state);
}

void CCITTEncodeG4Row(const std::uint8_t* row, std::int32_t width, TStream& stream,
                      std::int32_t fillOrder, bool* aborting, TCCITTEncodeState& state) {
  EncodeRow(rkG4, row, width, stream, fillOrder, aborting, state);
}

}  // namespace quire
