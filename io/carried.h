// A page's metadata directories as its file held them, kept tag for tag so that a
// writer can give them back whole and rewrite only what the run changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quire {

// One entry: its values as the bytes the source stored, in the source's byte order.
struct TCarriedTag {
  std::uint16_t Tag = 0;
  std::uint16_t Type = 0;
  std::uint32_t Count = 0;
  std::vector<std::uint8_t> Value;  // Count x size of Type bytes
  // Where the values lay in the source structure when they were out of line, else -1.
  std::int64_t SourcePos = -1;
};

struct TCarriedDir {
  bool Present = false;
  std::vector<TCarriedTag> Tags;

  const TCarriedTag* Find(std::uint16_t tag) const;
  TCarriedTag* Find(std::uint16_t tag);
  void Remove(std::uint16_t tag);
};

// What the record said right after the load, so that a writer tells the values the
// run set apart from the ones it found.
struct TCarriedReadState {
  double XResolution = 0, YResolution = 0;  // EXIF_XResolution / EXIF_YResolution
  std::int32_t DpiX = 0, DpiY = 0;
  std::int32_t Orientation = 1;
  std::string Copyright;
  std::int32_t Width = 0, Height = 0;
};

class TIOCarriedMeta {
public:
  // Set by a load: the page's metadata is what these directories hold (an empty set
  // when the file had none), and writers carry it instead of building it from fields.
  bool Known = false;
  bool BigEndian = false;  // byte order of every carried value
  TCarriedDir Page;        // page-directory tags that do not describe the pixel layout
  TCarriedDir Exif, GPS, Interop;
  TCarriedDir Thumb;                    // the EXIF block's second directory (thumbnail)
  std::vector<std::uint8_t> ThumbJPEG;  // its JPEG data (JPEGInterchangeFormat)
  // The self-contained TIFF structure the EXIF came in (JPEG APP1, PNG eXIf), byte
  // for byte; empty for a TIFF page, whose structure is the file.
  std::vector<std::uint8_t> Block;
  // Photoshop image resources (the 8BIM records, without the APP13 header) and the
  // IPTC records, as the source stored them.
  std::vector<std::uint8_t> Photoshop;
  std::vector<std::uint8_t> IPTC;
  TCarriedReadState Read;
  // Why the maker note was left out of the last write, or empty (for the log).
  std::string NoteDropped;

  void Clear() { *this = TIOCarriedMeta(); }
};

}  // namespace quire
