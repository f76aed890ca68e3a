#include "tiff/exif_carry.h"

#include <algorithm>
#include <array>

#include "tiff/makernote.h"

namespace quire {

namespace {

// Pointer tag of the Interop directory inside the EXIF directory. The tag is never copied as a
// plain value; its directory is read and rewritten on its own.
constexpr std::uint16_t kInteropIFD = 40965;

// Page tags the writer makes itself from the pixels and the record (layout, strips,
// tiles, the fields the record carries on its own), and pointers to sub-directories.
bool WrittenByTheWriter(std::uint16_t tag) {
  // Only page directories are filtered through this list. Adding a tag here stops it from being
  // carried on the page, so only the writer produces it.
  static const std::uint16_t kTags[] = {
      254,   255,   256,   257,   258,   259,   262,   263,   264,   265,   266,   269,   273,
      277,   278,   279,   280,   281,   284,   285,   286,   287,   288,   289,   292,   293,
      297,   317,   320,   322,   323,   324,   325,   327,   330,   338,   339,   340,   341,
      347,   512,   513,   514,   515,   517,   518,   519,   520,   521,   530,   700,   32932,
      32995, 32996, 32997, 32998, 33723, 34377, 34665, 34675, 34853, 40965};
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

// Copies each entry of env's directory into dir, skipping types with no known size and tags
// already in dir, so the first occurrence wins. Present is set before the loop, so a directory
// whose tags were all skipped is still rewritten, empty.
void CarryDirectory(const TTIFFEnv& env, TCarriedDir& dir, bool pageDirectory) {
  dir.Present = true;
  for (const TTIFFTAG& e : env.IFD) {
    if (pageDirectory && WrittenByTheWriter(e.IdTag)) continue;
    if (TIFFFieldTypeSize(e.DataType) == 0 || dir.Find(e.IdTag) != nullptr) continue;
    TCarriedTag t;
    t.Tag = e.IdTag;
    t.Type = e.DataType;
    t.Count = e.DataNum;
    t.Value = env.GetRawValue(e.IdTag);
    // Expected byte length, e.g. a count of 3 with an 8-byte type needs 24 bytes. A raw value of
    // any other length was not fully readable.
    const std::int64_t bytes = static_cast<std::int64_t>(TIFFFieldTypeSize(e.DataType)) * e.DataNum;
    // A value that is not in the file is not carried as if it were empty.
    if (static_cast<std::int64_t>(t.Value.size()) != bytes) continue;
    // Out-of-line values remember where they sat in the source; AddMakerNote hands this to
    // RelocateMakerNote so offsets inside the note can be moved.
    if (bytes > 4) t.SourcePos = env.ValuePos(e);
    dir.Tags.push_back(std::move(t));
  }
}

// The bytes of a carried value in little-endian order.
std::vector<std::uint8_t> LittleEndian(const TCarriedTag& t, bool big) {
  // A big-endian value is swapped element by element. A SHORT array swaps every 2 bytes, and a
  // RATIONAL swaps numerator and denominator as two separate 4-byte words. One-byte types come
  // back unchanged.
  std::vector<std::uint8_t> v = t.Value;
  if (!big) return v;
  int unit = TIFFFieldTypeSize(t.Type);
  if (t.Type == ftRATIONAL || t.Type == ftSRATIONAL) unit = 4;
  if (unit <= 1) return v;
  for (std::size_t i = 0; i + static_cast<std::size_t>(unit) <= v.size(); i += static_cast<std::size_t>(unit))
    std::reverse(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(i + unit));
  return v;
}

// The entry keeps its source type and count; only the byte order of its value changes.
void AddCarried(TTIFFDirBuilder& d, const TCarriedTag& t, bool big) {
  // A pointer into the source structure means nothing in the new one.
  if (t.Type == ftIFD || t.Type == ftIFD8) return;
  const std::vector<std::uint8_t> v = LittleEndian(t, big);
  d.AddRaw(t.Tag, t.Type, t.Count, v.data(), static_cast<std::int64_t>(v.size()));
}

bool ResolutionChanged(const TIOParamsVals& P) { return CarriedResolutionChanged(P); }

// These tests compare the record now with the Read snapshot, so they report nothing meaningful
// until NoteCarriedReadState has run.
bool OrientationChanged(const TIOParamsVals& P) { return P.TIFF_Orientation() != P.EXIF_Carried.Read.Orientation; }

bool CopyrightChanged(const TIOParamsVals& P) { return P.EXIF_Copyright != P.EXIF_Carried.Read.Copyright; }

double ResolutionValue(double exact, std::int32_t dpi) { return StampedResolution(exact, dpi); }

// Builds a child directory on the parent's stream: fill adds the entries, then the directory is
// written and the parent gets a pointer to its position. An aborted fill, or a negative position
// from WriteDirectory, leaves the parent without the pointer.
template <typename Fill>
void WriteSubDirectory(TTIFFDirBuilder& parent, std::uint16_t pointerTag, Fill fill) {
  TTIFFDirBuilder sub(parent.Stream(), parent.AbortingFlag(), parent.Big());
  fill(sub);
  if (sub.Aborted()) return;
  const std::int64_t pos = WriteDirectory(parent.Stream(), sub.Entries(), 0, parent.Big(), parent.AbortingFlag());
  if (pos >= 0) parent.AddIFDPointer(pointerTag, static_cast<std::uint64_t>(pos));
}

// The note's start is taken from the word-aligned stream position so RelocateMakerNote can rewrite
// its offsets for that place. The bytes are added raw in the note's own order, not through
// LittleEndian. An empty result drops the tag and leaves the reason in NoteDropped.
void AddMakerNote(TTIFFDirBuilder& d, const TCarriedTag& t, TIOCarriedMeta& c) {
  const std::int64_t start = AlignToWord(d.Stream(), d.AbortingFlag());
  std::string why;
  const std::vector<std::uint8_t> note = RelocateMakerNote(t.Value, t.SourcePos, start, why);
  if (note.empty()) {
    c.NoteDropped = why;
    return;
  }
  d.AddRaw(t.Tag, t.Type, static_cast<std::uint32_t>(note.size()), note.data(), static_cast<std::int64_t>(note.size()));
}

void AddPageTags(TTIFFDirBuilder& d, const TIOParamsVals& P) {
  const TIOCarriedMeta& c = P.EXIF_Carried;
  // TIFF needs a resolution: a page without one gets the record's.
  const bool resolution =
      ResolutionChanged(P) || c.Page.Find(tagXResolution) == nullptr || c.Page.Find(tagYResolution) == nullptr;
  const bool orientation = OrientationChanged(P);
  const bool copyright = CopyrightChanged(P);
  for (const TCarriedTag& t : c.Page.Tags) {
    // The three resolution tags are replaced together, so the unit 2 added below always matches
    // the new values.
    if (resolution && (t.Tag == tagXResolution || t.Tag == tagYResolution || t.Tag == tagResolutionUnit)) continue;
    if ((orientation && t.Tag == tagOrientation) || (copyright && t.Tag == tagCopyright)) continue;
    AddCarried(d, t, c.BigEndian);
  }
  if (resolution) {
    d.AddRational(tagXResolution, ResolutionValue(P.EXIF_XResolution(), P.DpiX()));
    d.AddRational(tagYResolution, ResolutionValue(P.EXIF_YResolution(), P.DpiY()));
    d.AddShort(tagResolutionUnit, 2);
  }
  const std::int32_t o = P.TIFF_Orientation();
  // Example: orientation changed from 1 to 6 skips the carried tag and adds SHORT 6. A changed
  // value of 0 or 9 leaves no Orientation tag at all, since the carried one was skipped above.
  if (orientation && o >= 1 && o <= 8) d.AddShort(tagOrientation, o);
  if (copyright) d.AddAscii(tagCopyright, P.EXIF_Copyright);
}

}  // namespace

void TIFFCarryPage(const TTIFFEnv& page, const TTIFFEnv* exif, const TTIFFEnv* gps, TIOCarriedMeta& c) {
  // A big-endian source is noted so that every carried value is swapped to little-endian when
  // written.
  c.BigEndian = !page.Intel;
  CarryDirectory(page, c.Page, true);
  c.Photoshop = page.GetRawValue(tagPhotoshop);
  c.IPTC = page.GetRawValue(tagIPTC);
  if (gps != nullptr) CarryDirectory(*gps, c.GPS, false);
  if (exif == nullptr) return;
  CarryDirectory(*exif, c.Exif, false);
  if (exif->FindTag(kInteropIFD) == nullptr) return;
  // The Interop directory is read through a fresh environment on the EXIF directory's stream, with
  // the same byte order, base and size flag, at the offset held in kInteropIFD. A failed read
  // leaves c.Interop not Present.
  TTIFFEnv interop(exif->Stream, exif->Intel, exif->StreamBase);
  interop.Big = exif->Big;
  int count = 0;
  if (interop.ReadTIFFDirectory(0, exif->GetInteger(kInteropIFD, 0), count)) CarryDirectory(interop, c.Interop, false);
}

void NoteCarriedReadState(TIOParamsVals& p) {
  TIOCarriedMeta& c = p.EXIF_Carried;
  // Known gates PatchedEXIFBlock. The snapshot must be taken before the run edits the record, or
  // no change will be seen.
  c.Known = true;
  c.Read = {p.EXIF_XResolution(), p.EXIF_YResolution(), p.DpiX(), p.DpiY(), p.TIFF_Orientation(),
            p.EXIF_Copyright, p.Width, p.Height};
}

void WriteCarriedDirectories(TTIFFDirBuilder& page, TIOParamsVals& params) {
  TIOCarriedMeta& c = params.EXIF_Carried;
  // Reset on every call, so NoteDropped only reports a maker note dropped by this write.
  c.NoteDropped.clear();
  AddPageTags(page, params);
  if (page.Aborted()) return;
  if (c.Exif.Present) {
    WriteSubDirectory(page, tagExifIFD, [&](TTIFFDirBuilder& d) {
      // Interop is written inside the EXIF fill, so its directory lands on the stream first and
      // the EXIF directory receives the new pointer. The carried kInteropIFD entry is skipped
      // below so the old offset never appears.
      if (c.Interop.Present)
        WriteSubDirectory(d, kInteropIFD, [&](TTIFFDirBuilder& i) {
          for (const TCarriedTag& t : c.Interop.Tags) AddCarried(i, t, c.BigEndian);
        });
      for (const TCarriedTag& t : c.Exif.Tags) {
        if (t.Tag == etMakerNote) AddMakerNote(d, t, c);
        else if (t.Tag != kInteropIFD) AddCarried(d, t, c.BigEndian);
      }
    });
  }
  // GPS is skipped once the page builder has aborted.
  if (c.GPS.Present && !page.Aborted()) {
    WriteSubDirectory(page, tagGPSIFD, [&](TTIFFDirBuilder& d) {
      for (const TCarriedTag& t : c.GPS.Tags) AddCarried(d, t, c.BigEndian);
    });
  }
}

bool CarriedHasContent(const TIOParamsVals& params) {
  const TIOCarriedMeta& c = params.EXIF_Carried;
  return !c.Page.Tags.empty() || c.Exif.Present || c.GPS.Present ||
         (CopyrightChanged(params) && !params.EXIF_Copyright.empty()) || OrientationChanged(params);
}

// ----- The block of a JPEG or PNG source, patched

namespace {

// Readers and writers in the source block's byte order; callers check bounds before use.
std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::size_t at, bool big) {
  return static_cast<std::uint16_t>(big ? (b[at] << 8) | b[at + 1] : b[at] | (b[at + 1] << 8));
}

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at, bool big) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[at + k]) << (big ? 24 - 8 * k : 8 * k);
  return v;
}

void Put16(std::uint8_t* p, std::uint16_t v, bool big) {
  p[0] = static_cast<std::uint8_t>(big ? v >> 8 : v);
  p[1] = static_cast<std::uint8_t>(big ? v : v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v, bool big) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (big ? 24 - 8 * k : 8 * k));
}

using TRawEntry = std::array<std::uint8_t, 12>;

// A new page directory: the kept entries, the changed ones with their values after it.
class TPatchedDirectory {
public:
  // Every entry and value is encoded in the byte order of the source block.
  explicit TPatchedDirectory(bool big) : fBig(big) {}

  void Keep(const TRawEntry& e) { fEntries.push_back(e); }
  // Values of up to 4 bytes go inline, left-justified in the offset field. Longer ones are queued,
  // and WriteTo fills in their offset.
  void Add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const std::vector<std::uint8_t>& value) {
    TRawEntry e{};
    Put16(e.data(), tag, fBig);
    Put16(e.data() + 2, type, fBig);
    Put32(e.data() + 4, count, fBig);
    if (value.size() <= 4) std::copy(value.begin(), value.end(), e.begin() + 8);
    else fOutOfLine.push_back({tag, value});
    fEntries.push_back(e);
  }
  // Appends the directory at an even position of b, its values behind it; returns
  // the directory's position.
  std::size_t WriteTo(std::vector<std::uint8_t>& b, std::uint32_t next) {
    // TIFF offsets must be even, so a pad byte comes first when b has odd length.
    if (b.size() & 1) b.push_back(0);
    const std::size_t at = b.size();
    // Directory entries must ascend by tag; kept and added entries arrive in any order.
    std::sort(fEntries.begin(), fEntries.end(), [this](const TRawEntry& x, const TRawEntry& y) { return Tag(x) < Tag(y); });
    // First free byte after the count, entries and next-directory offset. Example: at 3000 with 12
    // entries gives 3000+2+144+4 = 3150.
    std::size_t pos = at + 2 + 12 * fEntries.size() + 4;
    std::vector<std::uint8_t> values;
    for (const auto& [tag, value] : fOutOfLine) {
      if (pos & 1) {
        values.push_back(0);
        ++pos;
      }
      // Each queued value's entry gets its absolute position in b; offsets count from the block
      // start, where the TIFF header sits.
      for (TRawEntry& e : fEntries)
        if (Tag(e) == tag) Put32(e.data() + 8, static_cast<std::uint32_t>(pos), fBig);
      values.insert(values.end(), value.begin(), value.end());
      pos += value.size();
    }
    std::uint8_t word[4];
    Put16(word, static_cast<std::uint16_t>(fEntries.size()), fBig);
    b.insert(b.end(), word, word + 2);
    for (const TRawEntry& e : fEntries) b.insert(b.end(), e.begin(), e.end());
    // The source's next-directory offset is copied, so a thumbnail directory stays linked.
    Put32(word, next, fBig);
    b.insert(b.end(), word, word + 4);
    b.insert(b.end(), values.begin(), values.end());
    return at;
  }

private:
  std::uint16_t Tag(const TRawEntry& e) const {
    return static_cast<std::uint16_t>(fBig ? (e[0] << 8) | e[1] : e[0] | (e[1] << 8));
  }
  bool fBig;
  std::vector<TRawEntry> fEntries;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> fOutOfLine;
};

// Eight bytes, numerator then denominator, each written as an unsigned 32-bit word.
std::vector<std::uint8_t> RationalBytes(double x, bool big) {
  std::int32_t num = 0, den = 1;
  FloatToRational(x, num, den);
  std::vector<std::uint8_t> v(8);
  Put32(v.data(), static_cast<std::uint32_t>(num), big);
  Put32(v.data() + 4, static_cast<std::uint32_t>(den), big);
  return v;
}

std::vector<std::uint8_t> ShortBytes(std::uint16_t s, bool big) {
  std::vector<std::uint8_t> v(2);
  Put16(v.data(), s, big);
  return v;
}

}  // namespace

// The header is checked first: byte-order mark at 0, and the first directory at the offset in
// bytes 4..7 with its whole entry table inside the block. Unchanged records get the source bytes
// as they are. Otherwise the old directory stays in place, unreferenced. The kept entries are
// copied raw, so their out-of-line offsets still reach the old values. Example: a 3000-byte block
// with 9 kept and 3 new entries ends at 3150 plus two 8-byte rationals, 3166. If that exceeds
// maxSize, the result is false.
bool PatchedEXIFBlock(const TIOParamsVals& params, std::int64_t maxSize, std::vector<std::uint8_t>& out) {
  const TIOCarriedMeta& c = params.EXIF_Carried;
  const std::vector<std::uint8_t>& src = c.Block;
  if (!c.Known || src.size() < 8 || (src[0] != 'I' && src[0] != 'M')) return false;
  const bool big = src[0] == 'M';
  const std::size_t ifd = Get32(src, 4, big);
  if (ifd < 8 || ifd + 2 > src.size()) return false;
  const std::size_t n = Get16(src, ifd, big);
  if (ifd + 2 + 12 * n + 4 > src.size()) return false;
  const bool resolution = ResolutionChanged(params);
  const bool orientation = OrientationChanged(params);
  const bool copyright = CopyrightChanged(params);
  if (!resolution && !orientation && !copyright) {
    out = src;
    return static_cast<std::int64_t>(out.size()) <= maxSize;
  }
  std::vector<std::uint8_t> b = src;
  TPatchedDirectory dir(big);
  for (std::size_t i = 0; i < n; ++i) {
    TRawEntry e;
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(ifd + 2 + 12 * i), 12, e.begin());
    const std::uint16_t tag = Get16(src, ifd + 2 + 12 * i, big);
    if (resolution && (tag == tagXResolution || tag == tagYResolution || tag == tagResolutionUnit)) continue;
    if ((orientation && tag == tagOrientation) || (copyright && tag == tagCopyright)) continue;
    dir.Keep(e);
  }
  if (resolution) {
    dir.Add(tagXResolution, ftRATIONAL, 1, RationalBytes(ResolutionValue(params.EXIF_XResolution(), params.DpiX()), big));
    dir.Add(tagYResolution, ftRATIONAL, 1, RationalBytes(ResolutionValue(params.EXIF_YResolution(), params.DpiY()), big));
    dir.Add(tagResolutionUnit, ftSHORT, 1, ShortBytes(2, big));
  }
  const std::int32_t o = params.TIFF_Orientation();
  if (orientation && o >= 1 && o <= 8) dir.Add(tagOrientation, ftSHORT, 1, ShortBytes(static_cast<std::uint16_t>(o), big));
  if (copyright && !params.EXIF_Copyright.empty()) {
    std::vector<std::uint8_t> text(params.EXIF_Copyright.begin(), params.EXIF_Copyright.end());
    text.push_back(0);
    dir.Add(tagCopyright, ftASCII, static_cast<std::uint32_t>(text.size()), text);
  }
  const std::uint32_t next = Get32(src, ifd + 2 + 12 * n, big);
  const std::size_t at = dir.WriteTo(b, next);
  // The header now points to the new directory; the old one is left unreachable.
  Put32(b.data() + 4, static_cast<std::uint32_t>(at), big);
  if (static_cast<std::int64_t>(b.size()) > maxSize) return false;
  out = std::move(b);
  return true;
}

}  // namespace quire
