/*
 * Builds the white and black run-length code tables and the two-dimensional mode codes from
 * bit-string literals, then builds the decoding state on the first CCITTInitDecodeTrees call. That
 * call builds one binary decoding tree per colour from the run tables. From the trees it derives
 * the 13-bit run and 12-bit mode lookups in CCITTLookup. The trees and CCITTLookup are
 * process-wide and filled once under std::call_once, so CCITTDecodeTree, CCITTWalkTree and the
 * header's inline lookups rely on that call having run first.
 */
#include "codecs/strip/ccitt_tables.h"

#include <mutex>
#include <vector>

namespace quire {
namespace {

// Codes are written as bit strings so they can be read against the printed tables.
constexpr TCCITTCode C(const char* bits, std::int32_t run) {
  // Each character becomes one bit, appended below the earlier ones, so Length counts the
  // characters: "0111" gives Length 4, Code 7.
  std::uint8_t len = 0;
  std::uint32_t code = 0;
  for (; bits[len] != '\0'; ++len) code = (code << 1) | static_cast<std::uint32_t>(bits[len] - '0');
  return TCCITTCode{len, code, run};
}

// Indexed by run length: entry i is the terminating code for a run of i pixels.
constexpr const char* kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

// Make-up codes 64..1728.
constexpr const char* kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};

constexpr const char* kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",
    "0011",         "0010",         "00011",        "000101",       "000100",
    "0000100",      "0000101",      "0000111",      "00000100",     "00000111",
    "000011000",    "0000010111",   "0000011000",   "0000001000",   "00001100111",
    "00001101000",  "00001101100",  "00000110111",  "00000101000",  "00000010111",
    "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010",
    "000011010011", "000011010100", "000011010101", "000011010110", "000011010111",
    "000001101100", "000001101101", "000011011010", "000011011011", "000001010100",
    "000001010101", "000001010110", "000001010111", "000001100100", "000001100101",
    "000001010010", "000001010011", "000000100100", "000000110111", "000000111000",
    "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

constexpr const char* kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};

// Extended make-up codes 1792..2560, common to both colours.
constexpr const char* kExtMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

// Fills the 128 entries in the layout the header describes; only the terminating and make-up
// strings differ between colours.
constexpr std::array<TCCITTCode, CCITTCodeCount> BuildTable(const char* const* term,
                                                            const char* const* makeUp) {
  std::array<TCCITTCode, CCITTCodeCount> t{};
  for (int i = 0; i < 64; ++i) t[i] = C(term[i], i);
  // Make-up entry i stands for (i + 1) * 64 pixels: i = 0 gives 64, i = 26 gives 1728.
  for (int i = 0; i < 27; ++i) t[64 + i] = C(makeUp[i], (i + 1) * 64);
  // Entry i stands for 1792 + i * 64 pixels, so i = 12 gives 2560.
  for (int i = 0; i < 13; ++i) t[91 + i] = C(kExtMakeUp[i], 1792 + i * 64);
  t[CCITTEntryEOL] = C("000000000001", CCITTRunEOL);
  t[105] = C("000000001", CCITTRunInvalid);
  t[106] = C("0000000001", CCITTRunInvalid);
  t[107] = C("00000000001", CCITTRunInvalid);
  // Entry 107 + extra gets 12 + extra bits with value 1: extra = 1 is 12 zeros and a 1 (13 bits),
  // and extra = 20 fills entry 127 with 31 zeros and a 1 (32 bits).
  for (int extra = 1; extra <= 20; ++extra) {
    // EOL after `extra` further zeros: 11 + extra zeros and a 1.
    t[107 + extra] = TCCITTCode{static_cast<std::uint8_t>(12 + extra), 1, CCITTRunEOL};
  }
  return t;
}

}  // namespace

const std::array<TCCITTCode, CCITTCodeCount> CCITTWhiteCodes = BuildTable(kWhiteTerm, kWhiteMakeUp);
const std::array<TCCITTCode, CCITTCodeCount> CCITTBlackCodes = BuildTable(kBlackTerm, kBlackMakeUp);

// Indexed by a1 - b1 + 3, so index 3 is V0.
const TCCITTCode CCITTCodeVertical[7] = {
    C("0000010", 0),  // VL3
    C("000010", 0),   // VL2
    C("010", 0),      // VL1
    C("1", 0),        // V0
    C("011", 0),      // VR1
    C("000011", 0),   // VR2
    C("0000011", 0),  // VR3
};

// Run holds the vertical offset a1 - b1 of the vertical modes.
const TCCITTCode CCITTModeCodes[CCITTModeCount] = {
    C("000000000000", 0), C("0001", 0),         C("001", 0),          C("0000010", -3),
    C("000010", -2),      C("010", -1),         C("1", 0),            C("011", 1),
    C("000011", 2),       C("0000011", 3),      C("0000001111", 0),   C("000000001111", 0),
    C("000000000001", 0)};

TCCITTLookupTables CCITTLookup;

namespace {

// Index 0 is the white tree, 1 the black tree, matching the colour index of CCITTLookup.Run.
std::vector<TCCITTTreeNode> gTrees[2];
std::once_flag gTablesOnce;

// Follows the code's bits from the root, most significant first, adding empty inner nodes where a
// branch is missing; the node reached last stores the entry index, which fits the byte because it
// is below 128.
void InsertCode(std::vector<TCCITTTreeNode>& tree, const TCCITTCode& code, int index) {
  int node = 0;
  for (int b = code.Length - 1; b >= 0; --b) {
    const int bit = static_cast<int>((code.Code >> b) & 1u);
    if (tree[node].Child[bit] < 0) {
      tree[node].Child[bit] = static_cast<std::int16_t>(tree.size());
      tree.push_back(TCCITTTreeNode{{-1, -1}, CCITTNoLeaf});
    }
    // The node is looked up again by index, not kept as a reference, because push_back may have
    // moved the vector's storage.
    node = tree[node].Child[bit];
  }
  tree[node].Value = static_cast<std::uint8_t>(index);
}

std::vector<TCCITTTreeNode> BuildTree(const TCCITTCode* codes) {
  std::vector<TCCITTTreeNode> tree;
  tree.reserve(512);
  tree.push_back(TCCITTTreeNode{{-1, -1}, CCITTNoLeaf});
  for (int i = 0; i < CCITTCodeCount; ++i) InsertCode(tree, codes[i], i);
  return tree;
}

// Takes window bits from bit 31 downwards and stops at the first leaf: a white window starting
// 0111 reaches entry 2 with length 4.
int WalkTree(const std::vector<TCCITTTreeNode>& tree, std::uint32_t window, int& length) {
  int node = 0;
  for (int n = 0; n < 32; ++n) {
    const int bit = static_cast<int>((window >> (31 - n)) & 1u);
    node = tree[node].Child[bit];
    if (node < 0) break;  // cannot happen: every colour's code set is complete
    if (tree[node].Value != CCITTNoLeaf) {
      length = n + 1;
      return tree[node].Value;
    }
  }
  // Reached only when 32 bits gave no leaf, which for these tables means an all-zero window.
  length = 32;
  return CCITTNoLeaf;
}

void BuildTables() {
  gTrees[0] = BuildTree(CCITTWhiteCodes.data());
  gTrees[1] = BuildTree(CCITTBlackCodes.data());
  for (int colour = 0; colour < 2; ++colour) {
    for (std::uint32_t v = 0; v < (1u << 13); ++v) {
      // Here the top 8 of the 13 bits are zero; CCITTTableRun counts leading zeros for such
      // windows instead of reading this entry.
      if ((v >> 5) == 0) {  // leading 8 zeros: resolved by counting zeros
        CCITTLookup.Run[colour][v] = 0xFFFF;
        continue;
      }
      int len = 0;
      // Codes that do not start with 8 zeros are at most 13 bits long, so the zero padding below
      // bit 19 is never consumed. The index and length are packed together: entry 2 with length 4
      // is stored as 0x0402.
      const int idx = WalkTree(gTrees[colour], v << 19, len);
      CCITTLookup.Run[colour][v] = static_cast<std::uint16_t>(idx | (len << 8));
    }
  }
  for (std::uint32_t v = 0; v < (1u << 12); ++v) {
    // If no pattern matches, cmZeros is stored with its length of 12. For example, 000000000010
    // matches none of the patterns.
    int found = cmZeros;
    for (int m = 0; m < CCITTModeCount; ++m) {
      const TCCITTCode& c = CCITTModeCodes[m];
      // Compares the top Length bits of v with the code: for pass (0001, Length 4), v >> 8 must
      // equal 1.
      if ((v >> (12 - c.Length)) == c.Code) {
        found = m;
        break;
      }
    }
    CCITTLookup.Mode[v] = static_cast<std::uint16_t>(found | (CCITTModeCodes[found].Length << 8));
  }
}

}  // namespace

// Concurrent first callers wait until the building is finished, and later calls return at once.
void CCITTInitDecodeTrees() { std::call_once(gTablesOnce, BuildTables); }

const TCCITTTreeNode* CCITTDecodeTree(bool black) { return gTrees[black ? 1 : 0].data(); }

int CCITTWalkTree(bool black, std::uint32_t window, int& length) {
  return WalkTree(gTrees[black ? 1 : 0], window, length);
}

}  // namespace quire
