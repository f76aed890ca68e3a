// Code tables of the facsimile codings (ITU-T T.4 / T.6) shared by the CCITT
// encoder and decoder, and the process-wide decoding trees built from them.
#pragma once

#include <array>
#include <cstdint>

namespace quire {

// One run-length code: the code's bits right-aligned in Code, most significant first.
struct TCCITTCode {
  std::uint8_t Length;  // bits
  std::uint32_t Code;
  std::int32_t Run;     // pixels; CCITTRunEOL or CCITTRunInvalid for the special entries
};

constexpr std::int32_t CCITTRunEOL = -3;
constexpr std::int32_t CCITTRunInvalid = -1;

// Entry layout of each colour's 128-entry table:
//   0..63 terminating codes, 64..90 make-up 64..1728, 91..103 extended make-up 1792..2560,
//   104 EOL, 105..107 invalid (8..10 zeros and a 1), 108..127 EOL after 1..20 extra zeros.
// Together the entries form a complete prefix code short of 32 zero bits.
constexpr int CCITTCodeCount = 128;
constexpr int CCITTFirstMakeUp = 64;
constexpr int CCITTEntryEOL = 104;
constexpr int CCITTEntryLastEOL = 127;
constexpr int CCITTNoLeaf = 128;  // 32 zero bits lead to no entry

extern const std::array<TCCITTCode, CCITTCodeCount> CCITTWhiteCodes;
extern const std::array<TCCITTCode, CCITTCodeCount> CCITTBlackCodes;

inline const TCCITTCode* CCITTCodes(bool black) {
  return black ? CCITTBlackCodes.data() : CCITTWhiteCodes.data();
}

// Two-dimensional mode codes.
constexpr TCCITTCode CCITTCodePass = {4, 0x1, 0};      // 0001
constexpr TCCITTCode CCITTCodeHorizontal = {3, 0x1, 0};  // 001
// Vertical codes for a1 - b1 = -3 .. +3 (index offset + 3).
extern const TCCITTCode CCITTCodeVertical[7];
constexpr TCCITTCode CCITTCodeEOL = {12, 0x001, CCITTRunEOL};

// Two-dimensional modes in the order the decoder tries them.
enum TCCITTMode : std::uint8_t {
  cmZeros = 0,   // 12 zero bits (also the answer when nothing matches)
  cmPass = 1,
  cmHorizontal = 2,
  cmVL3 = 3,
  cmVL2 = 4,
  cmVL1 = 5,
  cmV0 = 6,
  cmVR1 = 7,
  cmVR2 = 8,
  cmVR3 = 9,
  cmExt2D = 10,  // 0000001111: uncompressed mode entrance
  cmExt1D = 11,  // 000000001111
  cmEOL = 12
};
constexpr int CCITTModeCount = 13;
extern const TCCITTCode CCITTModeCodes[CCITTModeCount];

// Builds the decoding trees and lookup tables once per process; safe to call from any
// thread, any number of times. The decoders call it themselves.
void CCITTInitDecodeTrees();

// A node of a colour's decoding tree: Child[0] follows a 0 bit, Child[1] a 1 bit
// (-1 = none); Value is the entry index at a leaf, CCITTNoLeaf at an inner node.
struct TCCITTTreeNode {
  std::int16_t Child[2];
  std::uint8_t Value;
};

// Root is node 0. Valid after CCITTInitDecodeTrees.
const TCCITTTreeNode* CCITTDecodeTree(bool black);

// Walks a colour's tree over the leading bits of a 32-bit window (most significant
// first); returns the entry index and its length, or CCITTNoLeaf for 32 zero bits.
int CCITTWalkTree(bool black, std::uint32_t window, int& length);

// Fast equivalents used by the decoder, derived from the trees (valid after
// CCITTInitDecodeTrees).
struct TCCITTLookupTables {
  // Run lookup on the leading 13 bits when they do not start with 8 zeros: entry index
  // in the low byte, code length above it.
  std::uint16_t Run[2][1 << 13];
  // Mode lookup on the leading 12 bits: mode in the low byte, length above it.
  std::uint16_t Mode[1 << 12];
};
extern TCCITTLookupTables CCITTLookup;

// Run code from a 32-bit window: entry index (or CCITTNoLeaf) and its length.
inline int CCITTTableRun(bool black, std::uint32_t window, int& length) {
  if ((window >> 24) != 0) {
    const std::uint16_t e = CCITTLookup.Run[black ? 1 : 0][window >> 19];
    length = e >> 8;
    return e & 0xFF;
  }
  if (window == 0) {
    length = 32;
    return CCITTNoLeaf;
  }
  const int zeros = __builtin_clz(window);  // 8..31
  length = zeros + 1;
  if (zeros <= 10) return 105 + (zeros - 8);  // invalid codes
  if (zeros == 11) return CCITTEntryEOL;
  return 108 + (zeros - 12);                  // EOL after extra zeros
}

// Mode from the leading 12 bits of a window: the first matching pattern of the mode
// list, or cmZeros.
inline TCCITTMode CCITTTableMode(std::uint32_t window, int& length) {
  const std::uint16_t e = CCITTLookup.Mode[window >> 20];
  length = e >> 8;
  return static_cast<TCCITTMode>(e & 0xFF);
}

}  // namespace quire
