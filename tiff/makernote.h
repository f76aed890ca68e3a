// Moving a camera maker note to a new place in a TIFF structure, byte for byte.
//
// Notes are private structures: most hold a TIFF-style directory whose out-of-line
// values are found by offsets counted from the note itself, from a TIFF header of
// their own, or from the header of the structure around them. Only the last kind
// needs its offsets moved with the note; the others are copied as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quire {

struct TMakerNoteLayout {
  bool Parsed = false;     // a directory was found and checked
  std::int64_t Directory = 0;  // its position inside the note
  bool BigEndian = false;  // the byte order the note's directory is in
  // Offsets of the directory count from the enclosing structure's header (so they
  // move with the note); false: from the note or a header inside it.
  bool Absolute = false;
};

// The note's directory and offset base, found from the position the note had in
// the structure it was read from (sourcePos, counted from that structure's header).
TMakerNoteLayout FindMakerNoteLayout(const std::vector<std::uint8_t>& note, std::int64_t sourcePos);

// The note's bytes for stream position newPos of the structure being written.
// Empty, with why set, when the note points outside itself at values that would be
// lost, so that moving it would make its offsets wrong; the caller leaves it out.
std::vector<std::uint8_t> RelocateMakerNote(const std::vector<std::uint8_t>& note, std::int64_t sourcePos,
                                            std::int64_t newPos, std::string& why);

}  // namespace quire
