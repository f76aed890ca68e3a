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
inline void CopyBlocks(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) std::memcpy(dst + i, src + i, 16);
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
  std::int32_t fillOrder = 1;

  // String table: every string lives in one arena, reset by Clear, so adding an
  // entry never allocates per string. Entries 0..255 are the single bytes.
  std::uint32_t off[kTableSize];
  std::uint16_t len[kTableSize];
  std::vector<std::uint8_t> arena;
  std::size_t used = 256;
};

namespace {

bool CreateDecoder(TIFFLZWDecoderState& s, const std::uint8_t* buf, std::int64_t size,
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
  return true;
}

// The decoding loop keeps the hot state in locals: every byte store through the
// output pointer may alias the state, which would force reloads on each code.
class TLZWDecodeRun {
public:
  explicit TLZWDecodeRun(TIFFLZWDecoderState& s)
      : s_(s), data_(s.data), size_(s.size), bytePos_(s.bytePos), bitBuf_(s.bitBuf),
        bitCount_(s.bitCount), width_(s.width), nextFree_(s.nextFree), prev_(s.prev),
        used_(s.used) {}

  void Save() {
    s_.bytePos = bytePos_;
    s_.bitBuf = bitBuf_;
    s_.bitCount = bitCount_;
    s_.width = width_;
    s_.nextFree = nextFree_;
    s_.prev = prev_;
    s_.used = used_;
  }

  // Decodes until count reaches need; returns false on a corrupt stream.
  // Stops early (true) at End-of-Information, at the end of the data and at a
  // code beyond the table.
  bool Fill(std::int64_t& count, std::int64_t need) {
    std::uint8_t* out = s_.out.data();
    while (count < need) {
      int code = ReadCode();
      if (code == kClear) {
        do {
          ResetTable();
          code = ReadCode();
        } while (code == kClear);
        if (code == kEOI) return true;
        if (code >= kFirst) return false;  // only a single byte may follow Clear
        out[count++] = static_cast<std::uint8_t>(code);
        prev_ = code;
        continue;
      }
      if (code == kEOI) return true;
      if (prev_ < 0) {
        // A stream that skips the leading Clear: its first code must be a byte.
        if (code >= kFirst) return false;
        out[count++] = static_cast<std::uint8_t>(code);
        prev_ = code;
        continue;
      }
      if (code < nextFree_) {
        if (!Add(prev_, s_.arena[s_.off[code]])) return false;
      } else if (code == nextFree_) {
        if (!Add(prev_, s_.arena[s_.off[prev_]])) return false;
      } else {
        return true;  // beyond the table: end this row, keep reading later
      }
      count += Append(out + count, code);
      prev_ = code;
    }
    return true;
  }

private:
  int ReadCode() {
    if (bitCount_ < width_) {
      Refill();
      if (bitCount_ < width_) return kEOI;  // bits beyond the strip read as End-of-Information
    }
    int code = static_cast<int>(bitBuf_ >> (64 - width_));
    bitBuf_ <<= width_;
    bitCount_ -= width_;
    return code;
  }

  // Tops up bitBuf. Bits below bitCount may already hold the next byte's bits
  // (from an 8-byte load); OR-ing the same byte again leaves them unchanged.
  void Refill() {
    if (bytePos_ + 8 <= size_) {
      bitBuf_ |= LoadBE64(data_ + bytePos_) >> bitCount_;
      int take = (63 - bitCount_) >> 3;
      bytePos_ += take;
      bitCount_ += take * 8;
      return;
    }
    while (bitCount_ <= 56 && bytePos_ < size_) {
      bitBuf_ |= static_cast<std::uint64_t>(data_[bytePos_++]) << (56 - bitCount_);
      bitCount_ += 8;
    }
  }

  void ResetTable() {
    width_ = 9;
    nextFree_ = kFirst;
    used_ = 256;
  }

  bool Add(int prefix, std::uint8_t c) {
    if (nextFree_ >= kLastCode) {
      s_.error = true;  // the stream went on past code 4095 without a Clear
      return false;
    }
    std::size_t l = s_.len[prefix];
    if (used_ + l + 1 + kPad > s_.arena.size()) {
      s_.arena.resize(std::max(s_.arena.size() * 2, used_ + l + 1 + kPad));
    }
    std::uint8_t* a = s_.arena.data();
    CopyBlocks(a + used_, a + s_.off[prefix], l);
    a[used_ + l] = c;
    s_.off[nextFree_] = static_cast<std::uint32_t>(used_);
    s_.len[nextFree_] = static_cast<std::uint16_t>(l + 1);
    used_ += l + 1;
    ++nextFree_;
    if (nextFree_ == 511) {
      width_ = 10;
    } else if (nextFree_ == 1023) {
      width_ = 11;
    } else if (nextFree_ == 2047) {
      width_ = 12;
    }
    return true;
  }

  std::int64_t Append(std::uint8_t* dst, int code) {
    std::size_t l = s_.len[code];
    const std::uint8_t* src = s_.arena.data() + s_.off[code];
    if (l <= 3) {
      dst[0] = src[0];
      if (l > 1) dst[1] = src[1];
      if (l > 2) dst[2] = src[2];
    } else {
      CopyBlocks(dst, src, l);
    }
    return static_cast<std::int64_t>(l);
  }

  TIFFLZWDecoderState& s_;
  const std::uint8_t* data_;
  std::int64_t size_;
  std::int64_t bytePos_;
  std::uint64_t bitBuf_;
  int bitCount_;
  int width_;
  int nextFree_;
  int prev_;
  std::size_t used_;
};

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
  {
    TLZWDecodeRun run(*s);
    try {
      ok = run.Fill(count, s->lineSize);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    run.Save();
  }
  if (!ok) {
    s->error = true;
    return nullptr;
  }
  if (count < s->lineSize) {
    // The stream ended inside this row: the rest is zero, not what an earlier row left.
    std::memset(out + count, 0, static_cast<std::size_t>(s->lineSize - count));
    count = s->lineSize;
  }
  s->outCount = count;
  return out;
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;  // 8 minus the doublings that take 5003 past 65535
constexpr int kMaxAssign = 4094;  // codes up to 4093 are assigned, then Clear
constexpr std::size_t kOutBlock = 64 * 1024;

}  // namespace

struct TIFFLZWEncoderState {
  TStream* outstream = nullptr;
  bool* aborting = nullptr;
  bool failed = false;  // a write came up short: the strip is lost, write nothing more

  int width = 9;
  int maxcode = 511;
  int nextFree = kFirst;
  bool clearFlag = false;
  std::uint64_t acc = 0;  // pending bits, least significant aligned
  int accBits = 0;
  int prefix = -1;        // -1 until the strip's first byte arrives

  std::vector<std::uint8_t> buf;
  std::size_t bufLen = 0;

  std::int32_t htab[kHashSize];
  std::uint16_t codetab[kHashSize];

  void ClearHash() { std::fill(std::begin(htab), std::end(htab), -1); }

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

  void PutCode(int code) {
    if (bufLen + 4 > kOutBlock) Flush();
    acc = (acc << width) | static_cast<std::uint64_t>(code);
    accBits += width;
    std::uint8_t* b = buf.data();
    while (accBits >= 8) {
      accBits -= 8;
      b[bufLen++] = static_cast<std::uint8_t>(acc >> accBits);
    }
    if (nextFree > maxcode - 1 || clearFlag) {
      if (clearFlag) {
        width = 9;
        maxcode = 511;
        clearFlag = false;
      } else {
        ++width;
        maxcode = width == 12 ? 4095 : (1 << width) - 1;
      }
    }
    if (code == kEOI) {
      if (accBits > 0) b[bufLen++] = static_cast<std::uint8_t>(acc << (8 - accBits));
      accBits = 0;
      Flush();
    }
  }

  void Encode(const std::uint8_t* in, std::int64_t n) {
    std::int64_t i = 0;
    if (prefix < 0) {
      if (n == 0) return;
      prefix = in[i++];
    }
    int ent = prefix;
    for (; i < n; ++i) {
      const int c = in[i];
      const std::int32_t key = (c << 12) + ent;
      int slot = (c << kHashShift) ^ ent;
      if (htab[slot] == key) {
        ent = codetab[slot];
        continue;
      }
      if (htab[slot] >= 0) {
        const int step = slot == 0 ? 1 : kHashSize - slot;
        bool found = false;
        do {
          slot -= step;
          if (slot < 0) slot += kHashSize;
          if (htab[slot] == key) {
            found = true;
            break;
          }
        } while (htab[slot] >= 0);
        if (found) {
          ent = codetab[slot];
          continue;
        }
      }
      PutCode(ent);
      ent = c;
      if (nextFree < kMaxAssign) {
        htab[slot] = key;
        codetab[slot] = static_cast<std::uint16_t>(nextFree++);
      } else {
        ClearHash();
        nextFree = kFirst;
        clearFlag = true;
        PutCode(kClear);
      }
    }
    prefix = ent;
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
    s->PutCode(kClear);
    *id = s;
  }
  if (indata == nullptr) {
    if (!s->failed && !(aborting != nullptr && *aborting)) {
      if (s->prefix >= 0) s->PutCode(s->prefix);
      s->PutCode(kEOI);
    }
    delete s;
    *id = nullptr;
    return;
  }
  if (inputlen > 0 && !s->failed) s->Encode(indata, inputlen);
}

void IESetDefaultTIFFLZWCoders() {
  DefTIFF_LZWDECOMPFUNC = TIFFLZWDecompress;
  DefTIFF_LZWCOMPFUNC = TIFFLZWCompress;
}

namespace {
// Start-up sets the defaults whenever this module is part of the program.
[[maybe_unused]] const bool gLZWDefaultsSet = (IESetDefaultTIFFLZWCoders(), true);
}  // namespace

}  // namespace quire
