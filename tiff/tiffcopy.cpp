#include "tiff/tiffcopy.h"

#include <algorithm>

namespace quire {

namespace {

constexpr std::uint16_t kSampleFormat = 339;
constexpr std::uint16_t kOrientation = 274;

// Every value of a tag, or {def} when it is absent; equal values fold into one.
std::vector<std::int64_t> Values(const TTIFFEnv& env, std::uint16_t tag, std::int64_t def) {
  const TTIFFTAG* e = env.FindTag(tag);
  if (e == nullptr) return {def};
  std::vector<std::int64_t> v;
  const int n = static_cast<int>(std::min<std::uint32_t>(e->DataNum, 16));
  for (int i = 0; i < n; ++i) v.push_back(env.GetIntegerAt(tag, i, def));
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
  l[tagColorMap] = {env.FindTag(tagColorMap) != nullptr ? 1 : 0};
  l[kSampleFormat] = Values(env, kSampleFormat, 1);
  return l;
}

bool ReadTIFFCodedPage(TStream& stream, int index, TTIFFCodedPage& page, TTIFFChain* chain) {
  page = TTIFFCodedPage{};
  stream.SetPosition(0);
  TTIFFHeader header{};
  bool intel = true;
  bool big = false;
  std::uint64_t first = 0;
  if (index < 0 || !ReadTIFFStart(stream, header, intel, big, first) || first == 0) return false;
  TTIFFEnv env(&stream, intel, 0);
  env.Big = big;
  int count = 0;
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
  if (!intel && std::any_of(bits.begin(), bits.end(), [](std::int64_t b) { return b > 8; })) return false;
  const std::vector<std::uint64_t> offsets = env.GetValueArray(tagStripOffsets);
  const std::vector<std::uint64_t> counts = env.GetValueArray(tagStripByteCounts);
  const std::int64_t rows = std::clamp<std::int64_t>(env.GetInteger(tagRowsPerStrip, page.Height), 1, page.Height);
  const std::int64_t strips = (page.Height + rows - 1) / rows;
  if (offsets.size() != static_cast<std::size_t>(strips) || counts.size() != offsets.size()) return false;
  page.Strips.RowsPerStrip = rows;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    if (counts[k] == 0 || !env.FitsInStream(static_cast<std::int64_t>(offsets[k]), static_cast<std::int64_t>(counts[k])))
      return false;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(counts[k]));
    if (!env.ReadAt(static_cast<std::int64_t>(offsets[k]), data.data(), static_cast<std::int64_t>(counts[k]))) return false;
    page.Strips.Strips.push_back(std::move(data));
  }
  return true;
}

}  // namespace quire
