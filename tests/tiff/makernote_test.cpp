#include "tiff/makernote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quire {
namespace {

// A maker note built entry by entry: a signature, a directory, then its values.
class TNote {
public:
  TNote(bool big, std::string signature, std::int64_t base) : fBig(big), fBase(base) {
    fBytes.assign(signature.begin(), signature.end());
  }
  // An entry whose value field is v as it stands.
  void Inline(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v) {
    fEntries.push_back({tag, type, count, v, -1});
  }
  // An entry whose values lie at position at of the note; its field is at + base.
  void OutOfLine(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::int64_t at) {
    fEntries.push_back({tag, type, count, static_cast<std::uint32_t>(at + fBase), at});
  }
  std::int64_t DirectoryAt() const { return static_cast<std::int64_t>(fBytes.size()); }
  // The directory followed by filler up to size bytes (the values area).
  std::vector<std::uint8_t> Bytes(std::size_t size) {
    std::vector<std::uint8_t> b = fBytes;
    Put16(b, static_cast<std::uint16_t>(fEntries.size()));
    for (const auto& e : fEntries) {
      Put16(b, e.tag);
      Put16(b, e.type);
      Put32(b, e.count);
      Put32(b, e.field);
    }
    Put32(b, 0);
    for (std::uint8_t v = 0; b.size() < size; ++v) b.push_back(v);
    return b;
  }
  std::uint32_t FieldOf(const std::vector<std::uint8_t>& b, std::size_t entry) const {
    const std::size_t at = fBytes.size() + 2 + 12 * entry + 8;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[at + k]) << (fBig ? 24 - 8 * k : 8 * k);
    return v;
  }

private:
  struct TEntry {
    std::uint16_t tag, type;
    std::uint32_t count, field;
    std::int64_t at;
  };
  void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) const {
    b.push_back(static_cast<std::uint8_t>(fBig ? v >> 8 : v));
    b.push_back(static_cast<std::uint8_t>(fBig ? v : v >> 8));
  }
  void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) const {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (fBig ? 24 - 8 * k : 8 * k)));
  }
  bool fBig;
  std::int64_t fBase;
  std::vector<std::uint8_t> fBytes;
  std::vector<TEntry> fEntries;
};

constexpr std::int64_t kSource = 600;  // where the note lay in the source's TIFF structure
constexpr std::int64_t kTarget = 5000;

TEST(MakerNote, OffsetsCountedFromTheEnclosingHeaderMoveWithTheNoteInItsOwnByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    TNote n(big, "", kSource);  // Canon-like: no signature, offsets from the EXIF header
    n.OutOfLine(1, 3, 4, 44);       // four SHORTs
    n.Inline(2, 4, 1, 7);           // a LONG that is not an offset
    n.OutOfLine(3, 2, 12, 52);      // text
    const std::vector<std::uint8_t> note = n.Bytes(80);
    const TMakerNoteLayout l = FindMakerNoteLayout(note, kSource);
    EXPECT_TRUE(l.Parsed);
    EXPECT_TRUE(l.Absolute);
    EXPECT_EQ(l.BigEndian, big);
    std::string why;
    const std::vector<std::uint8_t> moved = RelocateMakerNote(note, kSource, kTarget, why);
    ASSERT_EQ(moved.size(), note.size()) << why;
    EXPECT_EQ(n.FieldOf(moved, 0), kTarget + 44);
    EXPECT_EQ(n.FieldOf(moved, 1), 7u);
    EXPECT_EQ(n.FieldOf(moved, 2), kTarget + 52);
    // Nothing but the two offsets changed.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < note.size(); ++i) changed += note[i] != moved[i];
    EXPECT_LE(changed, 8u);
  }
}

TEST(MakerNote, NotesWithTheirOwnBaseAreCopiedByteForByte) {
  struct Case {
    const char* name;
    std::string signature;
    bool big;
    std::int64_t base;  // what the offsets count from, as a position in the note
  };
  const Case cases[] = {
      {"Olympus, from the note", std::string("OLYMPUS\0II\x03\0", 12), false, 0},
      {"Nikon, from its own header", std::string("Nikon\0\x02\x10\0\0MM\0\x2A\0\0\0\x08", 18), true, 10},
      {"Fujifilm, from the note", std::string("FUJIFILM\x0C\0\0\0", 12), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNote n(c.big, c.signature, c.base);
    n.OutOfLine(1, 2, 10, 60);
    n.Inline(2, 3, 1, 5);
    const std::vector<std::uint8_t> note = n.Bytes(90);
    // Relative offsets: the fields hold at - base, which Bytes wrote as at + base.
    std::vector<std::uint8_t> fixed = note;
    const std::size_t field = c.signature.size() + 2 + 8;
    const std::uint32_t v = static_cast<std::uint32_t>(60 - c.base);
    for (int k = 0; k < 4; ++k) fixed[field + k] = static_cast<std::uint8_t>(v >> (c.big ? 24 - 8 * k : 8 * k));
    std::string why;
    EXPECT_EQ(RelocateMakerNote(fixed, kSource, kTarget, why), fixed) << why;
  }
}

TEST(MakerNote, AStartAndLengthPairInsideTheNoteMovesToo) {
  TNote n(false, "", kSource);
  n.OutOfLine(0x10, 2, 8, 40);
  n.Inline(0x88, 4, 1, static_cast<std::uint32_t>(kSource + 48));  // preview start
  n.Inline(0x89, 4, 1, 16);                                         // preview length
  const std::vector<std::uint8_t> note = n.Bytes(64);
  std::string why;
  const std::vector<std::uint8_t> moved = RelocateMakerNote(note, kSource, kTarget, why);
  ASSERT_FALSE(moved.empty()) << why;
  EXPECT_EQ(n.FieldOf(moved, 1), kTarget + 48);
  EXPECT_EQ(n.FieldOf(moved, 2), 16u);
}

std::uint32_t Read32(const std::vector<std::uint8_t>& b, std::size_t at, bool big) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[at + k]) << (big ? 24 - 8 * k : 8 * k);
  return v;
}

// Old Olympus notes keep their sub-directories in values of type UNDEFINED, Ricoh
// behind a text header; their offsets count from the enclosing header as the
// note's own do, so they move with it. A binary value that only resembles a
// directory stays as it is.
TEST(MakerNote, DirectoriesKeptInUndefinedValuesMoveWithTheNote) {
  struct Case {
    const char* name;
    std::string signature;
    bool big;
    std::string blockHeader;  // before the sub-directory inside its value
  };
  const Case cases[] = {
      {"Olympus", std::string("OLYMP\0\x01\0", 8), false, ""},
      {"Olympus, big-endian", std::string("OLYMP\0\x01\0", 8), true, ""},
      {"Ricoh", std::string("Ricoh\xcf\0\0", 8), true, std::string("[Ricoh Camera Info]\xff", 20)},
  };
  constexpr std::int64_t kBlock = 60, kBlockBytes = 80, kText = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNote n(c.big, c.signature, kSource);
    n.OutOfLine(0x0207, 2, 6, kText);
    n.OutOfLine(0x2010, 7, kBlockBytes, kBlock);
    n.OutOfLine(0x2020, 7, 16, kText + 8);  // binary data: no directory in it
    std::vector<std::uint8_t> note = n.Bytes(160);
    // The sub-directory: a text at the block's end, a LONG kept in its field.
    const std::int64_t dir = kBlock + static_cast<std::int64_t>(c.blockHeader.size());
    const std::int64_t value = kBlock + kBlockBytes - 8;
    TNote sub(c.big, c.blockHeader, kSource);
    sub.OutOfLine(0x0100, 2, 8, value);
    sub.Inline(0x0104, 4, 1, 0x1300);
    const std::vector<std::uint8_t> block = sub.Bytes(static_cast<std::size_t>(kBlockBytes));
    std::copy(block.begin(), block.end(), note.begin() + kBlock);
    const std::vector<std::uint8_t> binary = {0, 1, 0, 2, 0, 3, 0, 4, 9, 9, 9, 9, 9, 9, 9, 9};
    std::copy(binary.begin(), binary.end(), note.begin() + kText + 8);
    std::string why;
    const std::vector<std::uint8_t> moved = RelocateMakerNote(note, kSource, kTarget, why);
    ASSERT_EQ(moved.size(), note.size()) << why;
    EXPECT_EQ(n.FieldOf(moved, 1), kTarget + kBlock);
    const auto field = static_cast<std::size_t>(dir + 2 + 8);
    EXPECT_EQ(Read32(moved, field, c.big), kTarget + value);
    EXPECT_EQ(Read32(moved, field + 12, c.big), 0x1300u);
    EXPECT_TRUE(std::equal(binary.begin(), binary.end(), moved.begin() + kText + 8));
  }
}

TEST(MakerNote, ANoteThatPointsOutsideItselfIsRefusedWithAReason) {
  TNote n(false, "", kSource);
  n.OutOfLine(1, 2, 10, 40);
  n.Inline(2, 4, 4, static_cast<std::uint32_t>(kSource - 200));  // values before the note
  std::vector<std::uint8_t> note = n.Bytes(60);
  // Make entry 2 an out-of-line LONG array pointing before the note.
  std::string why;
  EXPECT_TRUE(RelocateMakerNote(note, kSource, kTarget, why).empty());
  EXPECT_FALSE(why.empty());
  // A note that is plain data (no directory) has no offsets to move.
  const std::vector<std::uint8_t> data = {'R', 'e', 'c', 'o', 'n', 'y', 'x', 0, 9, 9};
  EXPECT_EQ(RelocateMakerNote(data, kSource, kTarget, why), data);
}

}  // namespace
}  // namespace quire
