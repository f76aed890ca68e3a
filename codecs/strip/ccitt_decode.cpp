#include "codecs/strip/ccitt_decode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/strip/ccitt_bits.h"
#include "codecs/strip/ccitt_encode.h"
#include "codecs/strip/ccitt_tables.h"

namespace quire {
namespace {

using ccitt::ClearBits;
using ccitt::FindBit;

// Reads bits from the strip by absolute bit position; bits past the data read as 0.
// LsbFirst: FillOrder 2. Small enough to be passed by value and kept in registers.
template <bool LsbFirst>
class TBitReader {
public:
  TBitReader(const std::uint8_t* data, std::int64_t count)
      : fData(data), fCount(count > 0 && data != nullptr ? count : 0), fLimit(fCount * 8) {}

  std::int64_t Limit() const { return fLimit; }

  // At least 57 bits starting at pos, the first in bit 63.
  std::uint64_t Peek64(std::int64_t pos) const {
    const std::int64_t byte = pos >> 3;
    std::uint64_t w;
    if (byte + 8 <= fCount) {
      w = ccitt::LoadBE64(fData + byte);
    } else {
      w = 0;
      for (std::int64_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < fCount ? fData[byte + i] : 0u);
    }
    if constexpr (LsbFirst) w = ccitt::ReverseBitsInBytes(w);
    return w << (pos & 7);
  }

  std::uint32_t Peek32(std::int64_t pos) const { return static_cast<std::uint32_t>(Peek64(pos) >> 32); }

  bool Bit(std::int64_t pos) const { return (Peek32(pos) >> 31) != 0; }

  // Position of the next 1 bit at or after pos, or the limit when there is none.
  std::int64_t NextOne(std::int64_t pos) const {
    while (pos < fLimit) {
      const std::uint32_t w = Peek32(pos);
      if (w != 0) return pos + std::countl_zero(w);
      pos += 32;
    }
    return fLimit;
  }

  int LookupRun(bool black, std::int64_t pos, int& length) const {
    if (pos >= fLimit) {
      length = CCITTWhiteCodes[CCITTEntryLastEOL].Length;
      return CCITTEntryLastEOL;
    }
    return CCITTTableRun(black, Peek32(pos), length);
  }

  // Where single-bit steps over an all-zero 32-bit window would stop: the first position
  // whose window holds a 1, or the limit.
  std::int64_t SkipZeroWindow(std::int64_t pos) const {
    const std::int64_t one = NextOne(pos);
    if (one >= fLimit) return fLimit;
    return std::max(pos + 1, one - 31);
  }

private:
  const std::uint8_t* fData;
  std::int64_t fCount;
  std::int64_t fLimit;
};

// Sequential reading with the next bits held in a register.
template <class R>
class TBitCursor {
public:
  TBitCursor(const R& br, std::int64_t pos) : fBr(br), fPos(pos) {}
  // The next 32 bits, the first in bit 31.
  std::uint32_t Peek() {
    if (fAvail < 32) {
      fAcc = fBr.Peek64(fPos);
      fAvail = 57;
    }
    return static_cast<std::uint32_t>(fAcc >> 32);
  }
  // Consumes n <= 32 bits after a Peek.
  void Skip(int n) {
    fAcc <<= n;
    fAvail -= n;
    fPos += n;
  }
  std::int64_t Pos() const { return fPos; }
  void Seek(std::int64_t pos) {
    fPos = pos;
    fAvail = 0;
  }

private:
  const R& fBr;
  std::uint64_t fAcc = 0;
  int fAvail = 0;
  std::int64_t fPos;
};

// Calls f with the bit reader for the fill order.
template <class F>
auto WithReader(const std::uint8_t* data, std::int64_t count, std::int32_t fillOrder, F&& f) {
  if (fillOrder == 2) return f(TBitReader<true>(data, count));
  return f(TBitReader<false>(data, count));
}

std::int64_t RowBytes(std::int32_t width) { return (static_cast<std::int64_t>(width) + 7) / 8; }

bool UsableWidth(std::int32_t width) { return width > 0 && width <= CCITTMaxWidth; }

// Paints [from, to) black when the colour is black; the row starts white.
inline void Paint(std::uint8_t* row, std::int32_t width, std::int64_t from, std::int64_t to, bool black) {
  if (!black) return;
  from = std::max<std::int64_t>(from, 0);
  to = std::min<std::int64_t>(to, width);
  if (from < to) ClearBits(row, static_cast<std::int32_t>(from), static_cast<std::int32_t>(to));
}

// Changing elements of one row: the positions where the colour switches, white to black
// at even indexes. Zero-length runs are kept (a row coded as "white 0, black 0, ..."
// gives two elements at 0), because some writers code the next row against exactly
// that list, as libtiff reads it. Bounded so damaged data cannot grow it without end.
class TChanges {
public:
  static constexpr std::size_t kSentinels = 4;

  // Room for every element a row can hold plus the sentinels; the vector is never
  // shrunk, so rows after the first reuse it without clearing.
  static std::int32_t* Prepare(std::vector<std::int32_t>& v, std::int32_t width, std::size_t& limit) {
    limit = 2 * static_cast<std::size_t>(width) + 16;
    if (v.size() < limit + kSentinels) v.resize(limit + kSentinels);
    return v.data();
  }

  TChanges(std::vector<std::int32_t>* out, std::int32_t width) {
    if (out == nullptr) return;
    std::size_t limit = 0;
    fPos = Prepare(*out, width, limit);
    fEnd = fPos + limit;
  }
  void Add(std::int32_t x) {
    if (fPos < fEnd) {
      *fPos++ = x;
    } else {
      fExact = false;
    }
  }
  void SetInexact() { fExact = false; }
  bool Exact() const { return fExact; }
  // Ends the list with sentinels at the width.
  void Close(std::int32_t width) {
    if (fPos == nullptr) return;
    for (std::size_t i = 0; i < kSentinels; ++i) *fPos++ = width;
  }

private:
  std::int32_t* fPos = nullptr;
  std::int32_t* fEnd = nullptr;
  bool fExact = true;
};

// Rebuilds the list from a decoded row (1 = white) and closes it with sentinels.
void ChangesFromRow(const std::uint8_t* row, std::int32_t width, std::vector<std::int32_t>& out) {
  std::size_t limit = 0;
  std::int32_t* p = TChanges::Prepare(out, width, limit);
  std::int32_t x = 0;
  bool black = false;
  for (;;) {
    x = FindBit(row, width, x, black);  // the next pixel of the other colour
    if (x >= width) break;
    *p++ = x;  // at most width elements
    black = !black;
  }
  for (std::size_t i = 0; i < TChanges::kSentinels; ++i) *p++ = width;
}

// What the codes of one row came to, for the state calls' verdict.
struct TRowCheck {
  bool bad = false;        // a code a whole row cannot hold
  bool cut = false;        // the data ran out inside the row
  bool coded = false;      // some code of the row was read
  std::int64_t reach = 0;  // pixels the codes reached, not clipped at the width

  TCCITTRowStatus Status(std::int32_t width) const {
    if (!coded || cut) return ccRowMissing;
    return bad || reach != width ? ccRowDamaged : ccRowWhole;
  }
};

template <class R>
std::int64_t Decode1D(const R& br, std::uint8_t* row, std::int32_t width, std::int64_t bitPos,
                      std::vector<std::int32_t>* changesOut, TRowCheck& check) {
  std::memset(row, 0xFF, static_cast<std::size_t>(RowBytes(width)));
  TChanges changes(changesOut, width);
  const TCCITTCode* codes[2] = {CCITTWhiteCodes.data(), CCITTBlackCodes.data()};
  bool black = false;
  bool makeUpPending = false;
  std::int32_t pos = 0;
  TBitCursor<R> cur(br, bitPos);
  std::int64_t lineStart = bitPos;
  while (pos < width || makeUpPending) {
    int len = 0;
    const std::int64_t codeStart = cur.Pos();
    int idx;
    if (codeStart < br.Limit()) {
      idx = CCITTTableRun(black, cur.Peek(), len);
    } else {
      idx = br.LookupRun(black, codeStart, len);  // past the data: an EOL
    }
    if (idx == CCITTNoLeaf) {  // long run of zeros: resynchronise on the next EOL
      const std::int64_t next = br.SkipZeroWindow(codeStart);
      if (codeStart == lineStart) {
        lineStart = next;  // fill ahead of the row's EOL
      } else {
        check.bad = true;
      }
      cur.Seek(next);
      continue;
    }
    if (len > 32) len = 32;  // cannot happen: codes are at most 32 bits
    cur.Skip(len);
    const std::int32_t run = codes[black][idx].Run;
    if (run == CCITTRunEOL) {
      if (codeStart == lineStart) continue;  // leading EOL of the row
      check.cut = codeStart >= br.Limit();
      check.bad = true;  // the row ends short of the width
      Paint(row, width, pos, width, black);
      break;
    }
    check.coded = true;
    if (run == CCITTRunInvalid) {
      check.bad = true;
      makeUpPending = true;
      continue;
    }
    check.reach += run;
    const std::int32_t end = run >= width - pos ? width : pos + run;
    Paint(row, width, pos, end, black);
    pos = end;
    if (idx >= CCITTFirstMakeUp) {
      makeUpPending = true;
    } else {
      makeUpPending = false;
      black = !black;
      changes.Add(pos);
    }
  }
  if (changesOut != nullptr) {
    if (changes.Exact()) {
      changes.Close(width);
    } else {
      ChangesFromRow(row, width, *changesOut);
    }
  }
  return std::min(cur.Pos(), br.Limit());
}

// Walks the reference row's changing elements (closed by sentinels at the width) as a0
// moves right: b1 is the first element after a0 that switches to the colour opposite
// to a0's, b2 the element after it.
class TRefCursor {
public:
  explicit TRefCursor(const std::int32_t* ref) : fRef(ref) {}
  // Index of b1; callers keep a0 < width, so the sentinels stop the walk.
  std::size_t B1(std::int32_t a0, bool black) {
    while (fRef[fNext] <= a0) ++fNext;
    return ((fNext & 1) != 0) == black ? fNext : fNext + 1;
  }
  std::int32_t At(std::size_t i) const { return fRef[i]; }

private:
  const std::int32_t* fRef;
  std::size_t fNext = 0;  // first element > a0; a0 never moves left
};

// One horizontal-mode run: the sum of the codes up to the first terminating code, capped
// one past the width (so a run too long still shows). False when the data ends first or
// the sum is negative.
template <class R>
inline bool ReadRun(const R& br, TBitCursor<R>& cur, bool black, std::int32_t width, std::int32_t& run) {
  const TCCITTCode* codes = CCITTCodes(black);
  std::int64_t sum = 0;
  for (;;) {
    if (cur.Pos() >= br.Limit()) return false;
    int len = 0;
    const int idx = CCITTTableRun(black, cur.Peek(), len);
    if (idx == CCITTNoLeaf) {
      cur.Seek(br.SkipZeroWindow(cur.Pos()));
      continue;
    }
    cur.Skip(len);
    sum += codes[idx].Run;
    if (idx < CCITTFirstMakeUp) break;
  }
  if (sum < 0) return false;
  run = static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::int64_t{width} + 1));
  return true;
}

// Uncompressed mode (T.4): pixels coded one by one until the exit code.
template <class R>
void Uncompressed(const R& br, std::uint8_t* row, std::int32_t width, std::int64_t& bp,
                  std::int32_t& a0, bool& black) {
  a0 = std::max(a0, 0);
  while (bp < br.Limit() && a0 < width) {
    const std::uint32_t w = br.Peek32(bp);
    const int zeros = w == 0 ? 32 : std::countl_zero(w);
    if (zeros >= 11) break;  // not a code of this mode; left for the mode decoder
    const int n = zeros + 1;
    bp += n;
    if (n <= 5) {  // n - 1 white pixels and a black one
      a0 = std::min(a0 + n - 1, width);
      if (a0 < width) {
        ClearBits(row, a0, a0 + 1);
        ++a0;
      }
    } else if (n == 6) {
      a0 = std::min(a0 + 5, width);
    } else {  // exit after n - 7 white pixels; the tag bit gives the next colour
      a0 = std::min(a0 + n - 7, width);
      black = br.Bit(bp);
      ++bp;
      break;
    }
  }
}

// refChanges: the previous row's changing elements closed by sentinels.
template <class R>
std::int64_t Decode2D(const R& br, std::uint8_t* row, std::int32_t width, const std::int32_t* refChanges,
                      std::int64_t bitPos, bool tagged, std::vector<std::int32_t>& changesOut, TRowCheck& check) {
  const std::size_t nbytes = static_cast<std::size_t>(RowBytes(width));
  std::memset(row, 0xFF, nbytes);
  TChanges changes(&changesOut, width);
  TRefCursor ref(refChanges);
  std::int32_t a0 = -1;
  bool black = false;
  const std::int64_t lineStart = bitPos;
  TBitCursor<R> cur(br, bitPos);
  bool done = false;
  bool oneDimensional = false;
  while (!done && a0 < width && cur.Pos() < br.Limit()) {
    const std::int64_t modeStart = cur.Pos();
    int len = 0;
    TCCITTMode mode = CCITTTableMode(cur.Peek(), len);
    cur.Skip(len);
    if (tagged && mode == cmZeros) {  // EOL with any number of fill zeros
      const std::int64_t one = br.NextOne(cur.Pos());
      cur.Seek(one < br.Limit() ? one + 1 : one);
      mode = cmEOL;
    }
    check.coded = check.coded || (mode != cmZeros && mode != cmEOL);
    switch (mode) {
      case cmPass: {
        const std::size_t i = ref.B1(a0, black);
        const std::int32_t b2 = ref.At(i + 1);
        Paint(row, width, a0, b2, black);
        a0 = std::max(a0, b2);
        break;
      }
      case cmHorizontal: {
        std::int32_t r1 = 0;
        std::int32_t r2 = 0;
        const bool ok1 = ReadRun(br, cur, black, width, r1);
        const bool ok2 = ok1 && ReadRun(br, cur, !black, width, r2);
        if (!ok1 || !ok2) {
          check.bad = true;
          break;
        }
        a0 = std::max(a0, 0);
        check.reach = std::max(check.reach, std::int64_t{a0} + r1 + r2);
        const std::int32_t e1 = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{a0} + r1, width));
        Paint(row, width, a0, e1, black);
        const std::int32_t e2 = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{e1} + r2, width));
        Paint(row, width, e1, e2, !black);
        changes.Add(e1);
        changes.Add(e2);
        a0 = e2;
        break;
      }
      case cmVL3: case cmVL2: case cmVL1: case cmV0: case cmVR1: case cmVR2: case cmVR3: {
        std::int32_t a1 = ref.At(ref.B1(a0, black)) + CCITTModeCodes[mode].Run;
        if (a1 < a0) {  // left of a0: a bad code ends the row
          check.bad = true;
          done = true;
          break;
        }
        check.reach = std::max<std::int64_t>(check.reach, a1);
        a1 = std::clamp(a1, std::max(a0, 0), width);
        Paint(row, width, a0, a1, black);
        changes.Add(a1);
        a0 = a1;
        black = !black;
        break;
      }
      case cmEOL:
        if (modeStart == lineStart) {
          oneDimensional = (cur.Peek() >> 31) != 0;
          cur.Skip(1);
          if (oneDimensional) {
            cur.Seek(Decode1D(br, row, width, cur.Pos(), &changesOut, check));
            done = true;
          }
        } else {  // an EOL inside the row ends it and leads the next row
          check.bad = true;
          Paint(row, width, a0, width, black);
          a0 = width;
          cur.Seek(modeStart);
          done = true;
        }
        break;
      case cmExt2D:
      case cmExt1D: {
        std::int64_t bp = cur.Pos();
        Uncompressed(br, row, width, bp, a0, black);
        cur.Seek(bp);
        changes.SetInexact();
        break;
      }
      case cmZeros:
        break;  // 12 zero bits skipped
    }
  }
  if (!oneDimensional) {
    check.reach = std::max<std::int64_t>(check.reach, std::max(a0, 0));
    check.cut = check.cut || (!done && a0 < width && cur.Pos() >= br.Limit());
    // A row cut short leaves its rest white whatever the colour was.
    if (!changes.Exact() || (black && a0 < width)) {
      ChangesFromRow(row, width, changesOut);
    } else {
      changes.Close(width);
    }
  }
  return std::min(cur.Pos(), br.Limit());
}

thread_local std::vector<std::int32_t> tRefChanges;
thread_local std::vector<std::int32_t> tRowChanges;

}  // namespace

int CCITTLookupRun(bool black, const std::uint8_t* data, std::int64_t count, std::int64_t bitPos,
                   std::int32_t fillOrder, int& length) {
  CCITTInitDecodeTrees();
  bitPos = std::max<std::int64_t>(bitPos, 0);
  return WithReader(data, count, fillOrder, [&](auto br) { return br.LookupRun(black, bitPos, length); });
}

int CCITTLookupMode(const std::uint8_t* data, std::int64_t count, std::int64_t bitPos,
                    std::int32_t fillOrder, int& length) {
  CCITTInitDecodeTrees();
  bitPos = std::max<std::int64_t>(bitPos, 0);
  return WithReader(data, count, fillOrder, [&](auto br) { return static_cast<int>(CCITTTableMode(br.Peek32(bitPos), length)); });
}

namespace {

std::int64_t Decode1DLine(std::uint8_t* row, const std::uint8_t* data, std::int64_t count, std::int32_t width,
                          std::int64_t bitPos, std::int32_t fillOrder, TRowCheck& check) {
  bitPos = std::max<std::int64_t>(bitPos, 0);
  if (!UsableWidth(width)) return bitPos;
  CCITTInitDecodeTrees();
  return WithReader(data, count, fillOrder, [&](auto br) { return Decode1D(br, row, width, bitPos, nullptr, check); });
}

std::int64_t DecodeMHRow(std::uint8_t* row, const std::uint8_t* data, std::int64_t count, std::int32_t width,
                         std::int32_t fillOrder, TRowCheck& check) {
  const std::int64_t bits = Decode1DLine(row, data, count, width, 0, fillOrder, check);
  return std::min((bits + 7) / 8, std::max<std::int64_t>(count, 0));
}

void SetVerdict(TCCITTDecodeState& st, const TRowCheck& check, std::int32_t width) {
  st.RowStatus = UsableWidth(width) ? check.Status(width) : ccRowDamaged;
  st.RowPixels = check.reach;
}

}  // namespace

std::int64_t CCITTDecode1DLine(std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                               std::int32_t width, std::int64_t bitPos, std::int32_t fillOrder) {
  TRowCheck check;
  return Decode1DLine(row, data, count, width, bitPos, fillOrder, check);
}

std::int64_t CCITTDecodeMHRow(std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                              std::int32_t width, std::int32_t fillOrder) {
  TRowCheck check;
  return DecodeMHRow(row, data, count, width, fillOrder, check);
}

std::int64_t CCITTDecode2DLine(std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                               std::int32_t width, std::uint8_t* refLine, std::int64_t bitPos,
                               std::int32_t fillOrder, bool tagged) {
  bitPos = std::max<std::int64_t>(bitPos, 0);
  if (!UsableWidth(width)) return bitPos;
  CCITTInitDecodeTrees();
  ChangesFromRow(refLine, width, tRefChanges);
  TRowCheck check;
  const std::int64_t next = WithReader(data, count, fillOrder, [&](auto br) {
    return Decode2D(br, row, width, tRefChanges.data(), bitPos, tagged, tRowChanges, check);
  });
  std::memcpy(refLine, row, static_cast<std::size_t>(RowBytes(width)));
  return next;
}

bool CCITTRestIsFill(const TCCITTDecodeState& st, const std::uint8_t* data, std::int64_t count,
                     std::int32_t fillOrder, bool tagged) {
  return WithReader(data, count, fillOrder, [&](auto br) {
    std::int64_t pos = std::max<std::int64_t>(st.BitPos, 0);
    while (pos < br.Limit()) {
      const std::int64_t one = br.NextOne(pos);
      if (one >= br.Limit()) return true;
      if (one - pos < 11) return false;  // a 1 that ends no EOL
      pos = one + 1 + (tagged ? 1 : 0);
    }
    return true;
  });
}

void TCCITTDecodeState::StartStrip(std::int32_t width) {
  BitPos = 0;
  const std::int32_t w = std::max(width, 0);
  RefLine.assign((static_cast<std::size_t>(w) + 7) / 8, 0xFF);
  RefChanges.assign(TChanges::kSentinels, w);
  RefWidth = w;
}

void CCITTDecodeMHRow(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                      std::int32_t width, std::int32_t fillOrder) {
  const std::int64_t total = std::max<std::int64_t>(count, 0);
  const std::int64_t start = std::clamp<std::int64_t>((st.BitPos + 7) / 8, 0, total);
  TRowCheck check;
  const std::int64_t used =
      DecodeMHRow(row, data == nullptr ? nullptr : data + start, total - start, width, fillOrder, check);
  st.BitPos = (start + used) * 8;
  SetVerdict(st, check, width);
}

void CCITTDecodeG3Row(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                      std::int32_t width, std::int32_t fillOrder) {
  TRowCheck check;
  st.BitPos = Decode1DLine(row, data, count, width, st.BitPos, fillOrder, check);
  SetVerdict(st, check, width);
}

void CCITTDecodeG4Row(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                      std::int32_t width, std::int32_t fillOrder, bool tagged) {
  st.BitPos = std::max<std::int64_t>(st.BitPos, 0);
  TRowCheck check;
  SetVerdict(st, check, width);
  if (!UsableWidth(width)) return;
  CCITTInitDecodeTrees();
  const std::size_t nbytes = static_cast<std::size_t>(RowBytes(width));
  if (st.RefLine.size() != nbytes || st.RefWidth != width) {
    st.StartStrip(width);  // a state that does not fit this width starts afresh
  }
  st.BitPos = WithReader(data, count, fillOrder, [&](auto br) {
    return Decode2D(br, row, width, st.RefChanges.data(), st.BitPos, tagged, st.Changes, check);
  });
  SetVerdict(st, check, width);
  st.RefChanges.swap(st.Changes);
  std::memcpy(st.RefLine.data(), row, nbytes);
}

void CCITTDecodeG3Row2D(TCCITTDecodeState& st, std::uint8_t* row, const std::uint8_t* data, std::int64_t count,
                        std::int32_t width, std::int32_t fillOrder) {
  CCITTDecodeG4Row(st, row, data, count, width, fillOrder, true);
}

}  // namespace quire
