// Cheap looks at a TIFF stream: the dispatcher's content probe and the page count.
#include <climits>

#include "tiff/tiffread.h"

namespace quire {

int TIFFReadPageCount(TStream& stream, bool relative) {
  // Relative mode measures every offset from the stream's current position; otherwise offsets
  // count from byte 0.
  const std::int64_t origin = relative ? stream.Position() : 0;
  TTIFFHeader h;
  bool intel = true, big = false;
  std::uint64_t first = 0;
  // A first-directory offset of 0 means there is no page, and offsets above INT64_MAX / 2 are
  // refused before the signed cast below.
  if (!ReadTIFFStart(stream, h, intel, big, first) || first == 0 || first > INT64_MAX / 2) return 0;
  TTIFFEnv env(&stream, intel, origin);
  env.Big = big;
  int count = 0;
  // The page count comes back through the walk's out argument.
  env.ReadTIFFDirectory(-1, static_cast<std::int64_t>(first), count);
  return count;
}

namespace {

// Width, height, pixel format, image offset and byte count of an HD Photo directory.
constexpr std::uint16_t kHDPhotoTags[] = {48256, 48257, 48129, 48320, 48321};

// Counts as camera raw when the directory has a 4-byte DNGVersion, a single CFA or LinearRaw
// photometric value, or SubIFDs with a TIFF/EP ID and an image of at most 199 x 199.
bool IsCameraRaw(const TTIFFEnv& env) {
  const TTIFFTAG* dng = env.FindTag(tagDNGVersion);
  if (dng != nullptr && dng->DataType == ftBYTE && dng->DataNum == 4) return true;
  const TTIFFTAG* ph = env.FindTag(tagPhotometricInterpretation);
  if (ph != nullptr && ph->DataType == ftSHORT && ph->DataNum == 1) {
    const std::int64_t v = env.GetInteger(tagPhotometricInterpretation, 0);
    if (v == tpCFA || v == tpLinearRaw) return true;
  }
  return env.FindTag(tagSubIFDs) != nullptr && env.FindTag(tagTIFFEPStandardID) != nullptr &&
         env.GetInteger(tagImageWidth, 0) <= 199 && env.GetInteger(tagImageLength, 0) <= 199;
}

int Probe(TStream& stream, std::int64_t origin) {
  // A stream no longer than the 8-byte header is refused.
  if (stream.Size() - origin <= 8) return ioUnknown;
  std::uint8_t raw[9] = {};
  TTIFFHeader h;
  bool intel = true, big = false;
  std::uint64_t first = 0;
  if (!ReadTIFFStart(stream, h, intel, big, first) || first > INT64_MAX / 2) return ioUnknown;
  TTIFFEnv env(&stream, intel, origin);
  env.Big = big;
  const auto firstPos = static_cast<std::int64_t>(first);
  if (!env.FitsInStream(firstPos, 1)) return ioUnknown;
  // Only the first directory is looked at: the rest of the chain is not walked.
  TTIFFChain head;
  head.Known = true;
  head.Offsets.push_back(firstPos);
  head.Count = 1;
  int count = 0;
  // With a first offset of 0 nothing is loaded, so the probe ends in ioUnknown.
  const bool loaded = first != 0 && env.ReadTIFFDirectory(0, head, count);
  if (intel && loaded) {
    bool hdPhoto = true;
    // HD Photo needs all five tags, and only little-endian streams are checked for it.
    for (std::uint16_t t : kHDPhotoTags) hdPhoto = hdPhoto && env.FindTag(t) != nullptr;
    if (hdPhoto) return ioHDP;
  }
  // A big-endian stream is also refused when its first 9 bytes cannot be read or its ninth byte
  // equals the tested value.
  if (!intel && (!env.ReadAt(0, raw, 9) || raw[8] == 0xBA)) return ioUnknown;
  if (!loaded || env.FindTag(tagImageWidth) == nullptr || env.FindTag(tagImageLength) == nullptr) return ioUnknown;
  return IsCameraRaw(env) ? ioRAW : ioTIFF;
}

}  // namespace

int TIFFProbeStream(TStream& stream) {
  const std::int64_t pos = stream.Position();
  int result = 0;
  // An exception while probing yields 0 instead of propagating, and the entry position is restored
  // either way.
  try {
    result = Probe(stream, pos);
  } catch (...) {
    result = 0;
  }
  stream.Seek(pos, soBeginning);
  return result;
}

}  // namespace quire
