#include "codecs/strip/lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs/strip/bitrev.h"

namespace quire {

namespace {

constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirst = 258;
constexpr int kTableSize = 4097;  // codes 0..4096
constexpr int kLastCode = 4096;   // an add at this code means the table overflowed
// No string can be longer: a table holds 3838 added entries, each at most one
// byte longer than an earlier one.
constexpr std::int64_t kMaxString = 4096;
constexpr std::size_t kPad = 16;  // slack for the 16-byte block copies

// Copies n bytes in 16-byte blocks: may read up to 15 bytes past src + n and
// write up to 15 bytes past dst + n, so both buffers keep kPad bytes of slack.
// Within the arena a block's tail may overlap its destination (only bytes past
// the n wanted ones), hence memmove, which compiles to one load and one store.
inline void CopyBlocks(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) std::memmove(dst + i, src + i, 16);
}

inline std::uint64_t LoadBE64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoder

struct TIFFLZWDecoderState {
  std::int32_t lineSize = 0;
  std::vector<std::uint8_t> out;  // one row plus what the last string left over
  std::int64_t outCount = 0;      // decoded bytes held in out

  const std::uint8_t* data = nullptr;  // the strip (bit-reversed copy with FillOrder 2)
  std::int64_t size = 0;
  std::int64_t bytePos = 0;     // next byte not yet in bitBuf
  std::uint64_t bitBuf = 0;     // unread bits, most significant first
  int bitCount = 0;             // valid bits in bitBuf
  std::vector<std::uint8_t> reversed;

  int width = 9;
  int nextFree = kFirst;
  int prev = -1;
  bool error = false;
  bool shortRow = false;  // the last row returned ran past the end of the stream
  std::int32_t fillOrder = 1;

  // String table: every string lives in one arena, reset by Clear, so adding an
  // entry never allocates per string. Entries 0..255 are the single bytes.
  std::uint32_t off[kTableSize];
  std::uint16_t len[kTableSize];
  std::vector<std::uint8_t> arena;
  std::size_t used = 256;
};

namespace {

void CreateDecoder(TIFFLZWDecoderState& s, const std::uint8_t* buf, std::int64_t size,
                   std::int32_t lineSize, std::int32_t fillOrder) {
  s.lineSize = lineSize;
  s.out.assign(static_cast<std::size_t>(lineSize) + kMaxString + kPad, 0);
  s.fillOrder = fillOrder;
  if (fillOrder == 2) {
    s.reversed.resize(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) s.reversed[i] = kBitReverse[buf[i]];
    s.data = s.reversed.data();
  } else {
    s.data = buf;
  }
  s.size = size;
  s.arena.assign(64 * 1024, 0);
  for (int i = 0; i < 256; ++i) {
    s.arena[i] = static_cast<std::uint8_t>(i);
    s.off[i] = static_cast<std::uint32_t>(i);
    s.len[i] = 1;
  }
  s.off[kClear] = s.off[kEOI] = 0;
  s.len[kClear] = s.len[kEOI] = 0;
}

// Decodes codes into s.out from position count until it reaches need. Returns
// false on a corrupt stream; stops early (true) at End-of-Information, at the
// end of the data and at a code beyond the table. The hot state lives in locals:
// every store through the output pointer may alias the state's fields, which
// would otherwise force them to be reloaded on each code.
bool DecodeCodes(TIFFLZWDecoderState& s, std::int64_t& countIO, std::int64_t need) {
  std::uint8_t* const out = s.out.data();
  const std::uint8_t* const data = s.data;
  const std::int64_t size = s.size;
  std::int64_t bytePos = s.bytePos;
  std::uint64_t bitBuf = s.bitBuf;
  int bitCount = s.bitCount;
  int width = s.width;
  int nextFree = s.nextFree;
  int prev = s.prev;
  std::size_t used = s.used;
  std::uint8_t* arena = s.arena.data();
  std::size_t arenaSize = s.arena.size();
  std::uint32_t* const off = s.off;
  std::uint16_t* const len = s.len;
  std::int64_t count = countIO;
  bool ok = true;

  // Bits below bitCount may already hold the next byte's bits (from an 8-byte
  // load); OR-ing the same byte in again leaves them as they are.
  auto refill = [&] {
    if (bytePos + 8 <= size) {
      bitBuf |= LoadBE64(data + bytePos) >> bitCount;
      const int take = (63 - bitCount) >> 3;
      bytePos += take;
      bitCount += take * 8;
      return;
    }
    while (bitCount <= 56 && bytePos < size) {
      bitBuf |= static_cast<std::uint64_t>(data[bytePos++]) << (56 - bitCount);
      bitCount += 8;
    }
  };
  auto readCode = [&]() -> int {
    if (bitCount < width) {
      refill();
      if (bitCount < width) return kEOI;  // bits beyond the strip read as End-of-Information
    }
    const int code = static_cast<int>(bitBuf >> (64 - width));
    bitBuf <<= width;
    bitCount -= width;
    return code;
  };
  auto add = [&](int prefix, std::uint8_t c) -> bool {
    if (nextFree >= kLastCode) return false;  // went on past code 4095 without a Clear
    const std::size_t l = len[prefix];
    if (used + l + 1 + kPad > arenaSize) {
      s.arena.resize(std::max(arenaSize * 2, used + l + 1 + kPad));
      arena = s.arena.data();
      arenaSize = s.arena.size();
    }
    CopyBlocks(arena + used, arena + off[prefix], l);
    arena[used + l] = c;
    off[nextFree] = static_cast<std::uint32_t>(used);
    len[nextFree] = static_cast<std::uint16_t>(l + 1);
    used += l + 1;
    ++nextFree;
    if (nextFree == 511) {
      width = 10;
    } else if (nextFree == 1023) {
      width = 11;
    } else if (nextFree == 2047) {
      width = 12;
    }
    return true;
  };
  auto append = [&](int code) {
    const std::uint8_t* src = arena + off[code];
    const std::size_t l = len[code];
    std::memcpy(out + count, src, 16);
    if (l > 16) CopyBlocks(out + count + 16, src + 16, l - 16);
    count += static_cast<std::int64_t>(l);
  };

  while (count < need) {
    int code = readCode();
    if (code == kClear) {
      do {
        width = 9;
        nextFree = kFirst;
        used = 256;
        code = readCode();
      } while (code == kClear);
      if (code == kEOI) break;
      if (code >= kFirst) {  // only a single byte may follow Clear
        ok = false;
        break;
      }
      out[count++] = static_cast<std::uint8_t>(code);
      prev = code;
      continue;
    }
    if (code == kEOI) break;
    if (prev < 0) {
      // A stream that skips the leading Clear: its first code must be a byte.
      if (code >= kFirst) {
        ok = false;
        break;
      }
      out[count++] = static_cast<std::uint8_t>(code);
      prev = code;
      continue;
    }
    if (code > nextFree) {  // a code not yet in the table: the data is corrupt
      ok = false;
      break;
    }
    const int firstOf = code < nextFree ? code : prev;
    if (!add(prev, arena[off[firstOf]])) {
      ok = false;
      break;
    }
    append(code);
    prev = code;
  }

  s.bytePos = bytePos;
  s.bitBuf = bitBuf;
  s.bitCount = bitCount;
  s.width = width;
  s.nextFree = nextFree;
  s.prev = prev;
  s.used = used;
  countIO = count;
  return ok;
}

}  // namespace

std::uint8_t* TIFFLZWDecompress(const std::uint8_t* CompBuf, std::int64_t CompSize,
                                std::int32_t LineSize, void** Id, std::int32_t FillOrder) {
  if (Id == nullptr) return nullptr;
  auto* s = static_cast<TIFFLZWDecoderState*>(*Id);
  if (CompBuf == nullptr) {  // final call of the strip
    delete s;
    *Id = nullptr;
    return nullptr;
  }
  if (s == nullptr) {
    if (LineSize <= 0 || CompSize < 0) return nullptr;
    try {
      auto fresh = std::make_unique<TIFFLZWDecoderState>();
      CreateDecoder(*fresh, CompBuf, CompSize, LineSize, FillOrder);
      s = fresh.release();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    *Id = s;
  }
  if (s->error || LineSize != s->lineSize) return nullptr;

  std::uint8_t* out = s->out.data();
  if (s->outCount > s->lineSize) {
    std::memmove(out, out + s->lineSize, static_cast<std::size_t>(s->outCount - s->lineSize));
    s->outCount -= s->lineSize;
  } else {
    s->outCount = 0;
  }

  std::int64_t count = s->outCount;
  bool ok;
  try {
    ok = DecodeCodes(*s, count, s->lineSize);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    s->error = true;
    return nullptr;
  }
  s->shortRow = count < s->lineSize;
  if (s->shortRow) {
    // The stream ended inside this row: the rest is zero, not what an earlier row left.
    std::memset(out + count, 0, static_cast<std::size_t>(s->lineSize - count));
    count = s->lineSize;
  }
  s->outCount = count;
  return out;
}

bool TIFFLZWRowWasShort(const void* Id) {
  return Id != nullptr && static_cast<const TIFFLZWDecoderState*>(Id)->shortRow;
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

// The string table is a 32768-slot open-addressing hash of 16-bit codes (64 KiB,
// 0 = empty); each assigned code's key, prefix << 8 | byte, sits in a side array, so
// a hit is one slot load and one key compare. At most 3836 strings live in it (an
// eighth full): the first probe nearly always decides, which matters more than the
// table's size (16384 slots of 32-bit key-and-code words were slower, and so was a
// multiply-free hash). Clear empties only the slots that were assigned. The output
// does not depend on the table: only on which strings are in it.
constexpr int kHashBits = 15;
constexpr std::uint32_t kHashMask = (1u << kHashBits) - 1;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no string started yet
constexpr int kMaxAssign = 4094;  // codes up to 4093 are assigned, then Clear
constexpr std::size_t kOutBlock = 64 * 1024;

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace

struct TIFFLZWEncoderState {
  TStream* outstream = nullptr;
  bool* aborting = nullptr;
  bool failed = false;  // a write came up short: the strip is lost, write nothing more

  int width = 9;
  int maxcode = 511;
  int nextFree = kFirst;
  std::uint64_t acc = 0;  // pending bits, least significant aligned
  int accBits = 0;        // below 32 between codes: whole words go out at once
  std::uint32_t word = kNone;  // code of the current string

  std::vector<std::uint8_t> buf;
  std::size_t bufLen = 0;

  std::uint16_t htab[1u << kHashBits];  // codes; 0 marks an empty slot
  std::uint32_t keyOf[kMaxAssign];   // prefix << 8 | byte of each assigned code
  std::uint32_t slotOf[kMaxAssign];  // where each assigned code sits, so Clear empties only those

  void ClearHash() { std::fill(std::begin(htab), std::end(htab), std::uint16_t{0}); }
  void ClearAssigned() {
    for (int code = kFirst; code < nextFree; ++code) htab[slotOf[code]] = 0;
  }

  void Flush() {
    if (bufLen == 0) return;
    if (!failed) {
      bool shortWrite = outstream == nullptr;
      if (!shortWrite) CheckedWrite(*outstream, buf.data(), static_cast<std::int64_t>(bufLen), &shortWrite);
      if (shortWrite) {
        failed = true;
        if (aborting != nullptr) *aborting = true;
      }
    }
    bufLen = 0;
  }

  // Appends one code at the current width; the caller moves the width on.
  void PutCode(int code) {
    if (bufLen + 4 > kOutBlock) Flush();
    acc = (acc << width) | static_cast<std::uint64_t>(code);
    accBits += width;
    if (accBits >= 32) {
      accBits -= 32;
      StoreBE32(buf.data() + bufLen, static_cast<std::uint32_t>(acc >> accBits));
      bufLen += 4;
    }
  }

  void PutClearCode() {
    PutCode(kClear);
    width = 9;
    maxcode = 511;
  }

  void PutLastCodes(int code) {
    if (code >= 0) {
      PutCode(code);
      if (nextFree >= maxcode) ++width;  // the decoder's width moves on as for any code
    }
    PutCode(kEOI);
    if (bufLen + 4 > kOutBlock) Flush();  // up to four bytes of bits remain
    std::uint8_t* b = buf.data();
    while (accBits >= 8) {
      accBits -= 8;
      b[bufLen++] = static_cast<std::uint8_t>(acc >> accBits);
    }
    if (accBits > 0) b[bufLen++] = static_cast<std::uint8_t>(acc << (8 - accBits));
    accBits = 0;
    Flush();
  }

  void Encode(const std::uint8_t* in, std::int64_t n) {
    std::int64_t i = 0;
    if (word == kNone) {
      if (n == 0) return;
      word = in[i++];
    }
    std::uint16_t* const tab = htab;
    const std::uint32_t* const keys = keyOf;
    std::uint32_t w = word;
    for (; i < n; ++i) {
      const std::uint32_t c = in[i];
      const std::uint32_t key = (w << 8) | c;
      std::uint32_t slot = (key * 2654435761u) >> (32 - kHashBits);
      std::uint32_t e = tab[slot];
      while (e != 0 && keys[e] != key) {
        slot = (slot + 1) & kHashMask;
        e = tab[slot];
      }
      if (e != 0) {
        w = e;
        continue;
      }
      PutCode(static_cast<int>(w));
      if (nextFree >= maxcode) {
        ++width;
        maxcode = width == 12 ? 4095 : (1 << width) - 1;
      }
      w = c;
      if (nextFree < kMaxAssign) {
        slotOf[nextFree] = slot;
        keyOf[nextFree] = key;
        tab[slot] = static_cast<std::uint16_t>(nextFree++);
      } else {
        ClearAssigned();
        nextFree = kFirst;
        PutClearCode();
      }
    }
    word = w;
  }
};

void TIFFLZWCompress(const std::uint8_t* indata, std::int32_t inputlen, TStream* outstream,
                     void** id, bool* aborting) {
  if (id == nullptr) return;
  auto* s = static_cast<TIFFLZWEncoderState*>(*id);
  if (s == nullptr && indata == nullptr) return;  // no strip open: nothing to end
  if (s == nullptr) {
    try {
      auto fresh = std::make_unique<TIFFLZWEncoderState>();
      fresh->buf.resize(kOutBlock);
      s = fresh.release();
    } catch (const std::bad_alloc&) {
      if (aborting != nullptr) *aborting = true;
      return;
    }
    s->outstream = outstream;
    s->aborting = aborting;
    s->ClearHash();
    s->PutClearCode();
    *id = s;
  }
  if (indata == nullptr) {
    if (!s->failed && !(aborting != nullptr && *aborting)) {
      s->PutLastCodes(s->word == kNone ? -1 : static_cast<int>(s->word));
    }
    delete s;
    *id = nullptr;
    return;
  }
  if (inputlen > 0 && !s->failed) s->Encode(indata, inputlen);
}

}  // namespace quire
