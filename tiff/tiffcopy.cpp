/*
 * Reads pages as their coded bytes so they can be copied without decoding. TIFFLayoutOf gathers
 * the tags that govern decoding into a map, with defaults for absent ones. ReadTIFFCodedPage finds
 * a page's directory through TTIFFEnv, optionally through a chain the caller keeps, then rejects
 * tiled pages and inconsistent strip tables and reads each strip's bytes. ReadJPEGCodedPage parses
 * a whole JPEG file segment by segment. It keeps the tables, the SOF and the one scan, drops APPn
 * and COM, and checks the sampling and colour markers, so the result can stand as one TIFF-JPEG
 * strip.
 */
#include "tiff/tiffcopy.h"

#include <algorithm>
#include <cstring>

#include "io/markers.h"

namespace quire {

namespace {

constexpr std::uint16_t kSampleFormat = 339;
constexpr std::uint16_t kOrientation = 274;

// Every value of a tag, or {def} when it is absent; equal values fold into one.
std::vector<std::int64_t> Values(const TTIFFEnv& env, std::uint16_t tag, std::int64_t def) {
  const TTIFFTAG* e = env.FindTag(tag);
  if (e == nullptr) return {def};
  std::vector<std::int64_t> v;
  // At most 16 values are read. BitsPerSample 8,8,8 folds to {8}; 8,8,16 stays three values.
  const int n = static_cast<int>(std::min<std::uint32_t>(e->DataNum, 16));
  for (int i = 0; i < n; ++i) v.push_back(env.GetIntegerAt(tag, i, def));
  // A present tag with DataNum 0 also yields {def}.
  if (v.empty()) v.push_back(def);
  if (std::all_of(v.begin(), v.end(), [&](std::int64_t x) { return x == v[0]; })) v.resize(1);
  return v;
}

}  // namespace

TTIFFLayout TIFFLayoutOf(const TTIFFEnv& env) {
  TTIFFLayout l;
  l[tagBitsPerSample] = Values(env, tagBitsPerSample, 1);
  l[tagCompression] = Values(env, tagCompression, 1);
  l[tagPhotometricInterpretation] = Values(env, tagPhotometricInterpretation, -1);
  l[tagFillOrder] = Values(env, tagFillOrder, 1);
  l[tagSamplesPerPixel] = Values(env, tagSamplesPerPixel, 1);
  l[tagPlanarConfiguration] = Values(env, tagPlanarConfiguration, 1);
  l[tagT4Options] = Values(env, tagT4Options, 0);
  l[tagT6Options] = Values(env, tagT6Options, 0);
  l[tagPredictor] = Values(env, tagPredictor, 1);
  l[tagExtraSamples] = Values(env, tagExtraSamples, -1);
  // ColorMap is recorded only as present (1) or absent (0), not its values.
  l[tagColorMap] = {env.FindTag(tagColorMap) != nullptr ? 1 : 0};
  l[kSampleFormat] = Values(env, kSampleFormat, 1);
  return l;
}

bool ReadTIFFCodedPage(TStream& stream, int index, TTIFFCodedPage& page, TTIFFChain* chain) {
  page = TTIFFCodedPage{};
  // The TIFF is always taken from the stream's start, whatever its position was.
  stream.SetPosition(0);
  TTIFFHeader header{};
  bool intel = true;
  bool big = false;
  std::uint64_t first = 0;
  if (index < 0 || !ReadTIFFStart(stream, header, intel, big, first) || first == 0) return false;
  TTIFFEnv env(&stream, intel, 0);
  env.Big = big;
  int count = 0;
  // The chain is walked only while the caller's copy is not yet Known; later calls with the same
  // chain reuse it.
  if (chain != nullptr && !chain->Known) *chain = env.WalkTIFFChain(static_cast<std::int64_t>(first));
  const bool found = chain != nullptr ? env.ReadTIFFDirectory(index, *chain, count)
                                      : env.ReadTIFFDirectory(index, static_cast<std::int64_t>(first), count);
  if (!found) return false;
  if (env.FindTag(tagTileOffsets) != nullptr || env.FindTag(tagTileWidth) != nullptr) return false;
  page.Width = env.GetInteger(tagImageWidth, 0);
  page.Height = env.GetInteger(tagImageLength, 0);
  page.Orientation = env.GetInteger(kOrientation, 1);
  page.Layout = TIFFLayoutOf(env);
  if (page.Width <= 0 || page.Height <= 0) return false;
  const auto& bits = page.Layout[tagBitsPerSample];
  // Strip bytes are copied unchanged, so samples wider than a byte in an "MM" file would keep
  // their big-endian order.
  if (!intel && std::any_of(bits.begin(), bits.end(), [](std::int64_t b) { return b > 8; })) return false;
  const std::vector<std::uint64_t> offsets = env.GetValueArray(tagStripOffsets);
  const std::vector<std::uint64_t> counts = env.GetValueArray(tagStripByteCounts);
  // RowsPerStrip defaults to Height and is clamped to [1, Height]. With Height 100 and 16 rows,
  // strips = 7, and both tables must then hold exactly 7 entries.
  const std::int64_t rows = std::clamp<std::int64_t>(env.GetInteger(tagRowsPerStrip, page.Height), 1, page.Height);
  const std::int64_t strips = (page.Height + rows - 1) / rows;
  if (offsets.size() != static_cast<std::size_t>(strips) || counts.size() != offsets.size()) return false;
  page.Strips.RowsPerStrip = rows;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    // A zero-length strip, or one that does not fit inside the stream, rejects the whole page.
    if (counts[k] == 0 || !env.FitsInStream(static_cast<std::int64_t>(offsets[k]), static_cast<std::int64_t>(counts[k])))
      return false;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(counts[k]));
    if (!env.ReadAt(static_cast<std::int64_t>(offsets[k]), data.data(), static_cast<std::int64_t>(counts[k]))) return false;
    page.Strips.Strips.push_back(std::move(data));
  }
  return true;
}

namespace {

// JPEG segment lengths and SOF dimensions are big-endian.
std::uint16_t BE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Where the entropy data starting at pos ends: the offset of its EOI marker, or -1
// when another marker (a further scan, tables) or the file's end comes first.
std::int64_t ScanEnd(const std::vector<std::uint8_t>& b, std::size_t pos) {
  for (std::size_t i = pos; i + 1 < b.size(); ++i) {
    if (b[i] != 0xFF) continue;
    std::size_t j = i + 1;
    while (j < b.size() && b[j] == 0xFF) ++j;  // fill bytes
    if (j >= b.size()) return -1;
    const std::uint8_t m = b[j];
    // FF 00 is a stuffed data byte and RST0..RST7 sit inside a scan, so both are stepped over.
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {  // stuffed byte or restart marker
      i = j;
      continue;
    }
    // Any other marker ends the scan, and only EOI is accepted there.
    return m == kJPEGMarkerEOI ? static_cast<std::int64_t>(i) : -1;
  }
  return -1;
}

}  // namespace

bool ReadJPEGCodedPage(TStream& stream, TTIFFCodedPage& page) {
  page = TTIFFCodedPage{};
  stream.SetPosition(0);
  const std::int64_t size = stream.Size();
  // The whole file is read into memory, so its size is bounded at 4 GiB.
  if (size < 4 || size > (std::int64_t(1) << 32)) return false;
  std::vector<std::uint8_t> b(static_cast<std::size_t>(size));
  if (!stream.ReadExact(b.data(), size) || b[0] != 0xFF || b[1] != kJPEGMarkerSOI) return false;
  std::vector<std::uint8_t> out = {0xFF, kJPEGMarkerSOI};
  bool jfif = false, adobe = false, sof = false;
  int transform = -1, components = 0;
  std::uint8_t ids[3] = {};
  std::size_t pos = 2;
  while (true) {
    // Each segment must start with FF and leave room for its marker and 2-byte length.
    if (pos + 4 > b.size() || b[pos] != 0xFF) return false;
    while (pos + 1 < b.size() && b[pos + 1] == 0xFF) ++pos;  // fill bytes
    if (pos + 4 > b.size()) return false;
    const std::uint8_t m = b[pos + 1];
    // The length counts its own two bytes, so the payload n is len - 2. A length below 2 is
    // rejected.
    const std::size_t len = BE16(&b[pos + 2]);
    if (len < 2 || pos + 2 + len > b.size()) return false;
    const std::uint8_t* seg = &b[pos + 4];
    const std::size_t n = len - 2;
    if (m == 0xE0 && n >= 5 && std::memcmp(seg, "JFIF\0", 5) == 0) jfif = true;
    // The comma operator sets both flags; the Adobe transform byte lies at payload offset 11.
    if (m == kJPEGMarkerAPP14 && n >= 12 && std::memcmp(seg, "Adobe", 5) == 0) adobe = true, transform = seg[11];
    // Only DQT, DHT, DRI, SOF0, SOF1 and SOS are copied. APPn and COM are dropped, and any other
    // marker rejects the file.
    const bool keep = m == kJPEGMarkerDQT || m == kJPEGMarkerDHT || m == kJPEGMarkerDRI || m == kJPEGMarkerSOF0 ||
                      m == kJPEGMarkerSOF0 + 1 || m == kJPEGMarkerSOS;
    const bool drop = (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
    if (!keep && !drop) return false;  // progressive, lossless, arithmetic, DNL, ...
    if (m == kJPEGMarkerSOF0 || m == kJPEGMarkerSOF0 + 1) {  // baseline or extended sequential
      // A second SOF is rejected. The payload holds precision, height (2 bytes), width (2 bytes),
      // component count, then 3 bytes per component, so three components need n == 15.
      if (sof || n < 6) return false;
      sof = true;
      components = seg[5];
      if (seg[0] != 8 || BE16(seg + 1) == 0 || BE16(seg + 3) == 0 || (components != 1 && components != 3) ||
          n != 6 + 3 * static_cast<std::size_t>(components))
        return false;
      page.Height = BE16(seg + 1);
      page.Width = BE16(seg + 3);
      for (int c = 0; c < components; ++c) ids[c] = seg[6 + 3 * c];
      if (components == 3) {
        // The first component's sampling byte holds horizontal in the high nibble: 0x21 gives h =
        // 2, v = 1. Both chroma components must be 0x11.
        const int h = seg[7] >> 4, v = seg[7] & 15;
        if (h < 1 || h > 2 || v < 1 || v > 2 || seg[10] != 0x11 || seg[13] != 0x11) return false;
        page.Sampling[0] = static_cast<std::uint16_t>(h);
        page.Sampling[1] = static_cast<std::uint16_t>(v);
      }
    }
    // A kept segment is copied whole, from its FF marker through its payload.
    if (keep) out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
                         b.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len));
    pos += 2 + len;
    if (m != kJPEGMarkerSOS) continue;
    // One scan holding every component, then EOI.
    if (!sof || n < 1 || seg[0] != components) return false;
    const std::int64_t eoi = ScanEnd(b, pos);
    if (eoi < 0) return false;
    // The entropy data up to EOI is copied and a fresh EOI appended, so any bytes after EOI are
    // left out.
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + eoi);
    out.push_back(0xFF);
    out.push_back(kJPEGMarkerEOI);
    break;
  }
  if (components == 3) {
    // What libjpeg would take for RGB (or a TIFF reader would not convert) stays out.
    if (adobe && transform != 1) return false;
    if (!jfif && !adobe && ids[0] == 'R' && ids[1] == 'G' && ids[2] == 'B') return false;
  }
  page.FromJPEG = true;
  // Compression 7 is TIFF's JPEG compression; the whole image is one strip of Height rows.
  page.Layout[tagCompression] = {7};
  page.Layout[tagSamplesPerPixel] = {components};
  page.Strips.RowsPerStrip = page.Height;
  page.Strips.Strips.push_back(std::move(out));
  return true;
}

}  // namespace quire
