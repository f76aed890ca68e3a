// Colour quantizer: gray detection, exact colour table, box split and NeuQuant.
#include "raster/quantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace quire {

// Read only by the quantizer's constructor: 0 or 1 forces that method, and any other value picks
// box split below 128 colours and NeuQuant from 128 up.
int gIEQuantizerMethod = -1;
// Read by SamplingFactor. Values above 100 count as 100, and any negative value falls back to the
// rule based on pixel count.
int gIENeuQuantQuality = -1;

// Colours in order of first addition, with a hash index so that lookups stay
// constant-time (the writers ask once per pixel).
class TIEColorTable {
public:
  // A slot of -1 is empty. Capacity is at most kMaxCapacity (512) against 1024 slots, so at least
  // half the slots stay empty, every probe run ends, and each colour index fits in an int16.
  explicit TIEColorTable(int capacity) : fCapacity(capacity) { fSlots.fill(-1); }

  int Count() const { return static_cast<int>(fColors.size()); }
  const TRGB& At(int i) const { return fColors[static_cast<std::size_t>(i)]; }

  // Linear probing from the hashed slot. Entries are never removed, so reaching an empty slot
  // proves the colour is absent.
  int Find(const TRGB& c) const {
    for (std::uint32_t s = Hash(c);; s = (s + 1) & kMask) {
      const int i = fSlots[s];
      if (i < 0) return -1;
      if (fColors[static_cast<std::size_t>(i)] == c) return i;
    }
  }
  // Adds a colour known to be absent; false when the table is full.
  bool Add(const TRGB& c) {
    // Adding a colour that is already present gives it a second slot, and Find would keep
    // returning the first one.
    if (Count() >= fCapacity) return false;
    std::uint32_t s = Hash(c);
    while (fSlots[s] >= 0) s = (s + 1) & kMask;
    fSlots[s] = static_cast<std::int16_t>(fColors.size());
    fColors.push_back(c);
    return true;
  }

  static constexpr int kMaxCapacity = 512;

private:
  static constexpr std::uint32_t kMask = 1023;
  static std::uint32_t Hash(const TRGB& c) {
    const std::uint32_t key = (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b;
    // The 24-bit key is multiplied modulo 2^32, and the top ten bits of the product give a slot in
    // 0..1023, matching kMask.
    return (key * 2654435761u) >> 22;
  }

  int fCapacity;
  std::vector<TRGB> fColors;
  std::array<std::int16_t, 1024> fSlots;
};

namespace {

// nearbyint follows the current rounding mode. In the default mode, halves go to even: 2.5 gives 2
// and 3.5 gives 4.
int RoundInt(double v) { return static_cast<int>(std::nearbyint(v)); }

// ---------------------------------------------------------------------------
// Gray detection

bool IsGrayPicture(const TIEBitmap& b) {
  const int w = b.Width(), h = b.Height();
  switch (b.PixelFormat()) {
    case ie8p:
      // Every palette entry is checked, whether or not pixels use it.
      for (int i = 0; i < b.PaletteLength(); ++i) {
        const TRGB c = b.GetPalette(i);
        if (c.r != c.g || c.g != c.b) return false;
      }
      return true;
    case ie24RGB:
    case ie32RGB: {
      const int step = b.PixelFormat() == ie24RGB ? 3 : 4;
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = b.GetScanLine(y);
        // A row that cannot be fetched makes the picture count as not gray.
        if (p == nullptr) return false;
        for (int x = 0; x < w; ++x, p += step)
          if (p[0] != p[1] || p[1] != p[2]) return false;
      }
      return true;
    }
    case ie48RGB:
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = b.GetScanLine(y);
        if (p == nullptr) return false;
        for (int x = 0; x < w; ++x, p += 6)
          if (std::memcmp(p, p + 2, 2) != 0 || std::memcmp(p + 2, p + 4, 2) != 0) return false;
      }
      return true;
    default:
      // Formats not listed here, and pictures with no pixels, are reported as gray.
      return true;
  }
}

// Distinct colours of an ie24RGB picture in order of first appearance, or
// nothing when there are more than n.
std::unique_ptr<TIEColorTable> CollectExactColors(const TIEBitmap& b, int n) {
  auto table = std::make_unique<TIEColorTable>(n);
  TRGB last{};
  bool haveLast = false;
  for (int y = 0; y < b.Height(); ++y) {
    const auto* p = reinterpret_cast<const TRGB*>(b.GetScanLine(y));
    if (p == nullptr) return nullptr;
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = p[x];
      // Runs of one colour cost a single lookup. The previous colour carries across row ends.
      if (haveLast && c == last) continue;
      last = c;
      haveLast = true;
      // The first colour beyond n distinct ones fails Add and abandons the table. With n = 2 and
      // colours A, B, C, the result is null at C.
      if (table->Find(c) < 0 && !table->Add(c)) return nullptr;
    }
  }
  return table;
}

// ---------------------------------------------------------------------------
// Box split on a 32x32x32 histogram of 5-bit channels (axis 0 red, 1 green,
// 2 blue). Counts are 64-bit and sizes 32-bit: pages of any width are counted.

constexpr int kBins = 32;

// Packs three 5-bit channels into 0..32767, so red varies slowest.
int Cell(int r5, int g5, int b5) { return r5 * 1024 + g5 * 32 + b5; }

struct Box {
  // The box's summed squared deviation divided by the page's pixel count, so boxes compare by
  // their share of the whole error.
  double var = 0;
  double mean[3] = {0, 0, 0};
  std::int64_t count = 0;
  // Per-axis marginal counts, indexed by absolute bin. Only bins inside lo..hi are filled.
  std::int64_t m[3][kBins] = {};
  int lo[3] = {0, 0, 0};
  // Half-open bin ranges per axis.
  int hi[3] = {kBins, kBins, kBins};
};

class BoxSplit final : public TIEQuantReduction {
public:
  BoxSplit(const TIEBitmap& src, int ncol, TRGB* palette);
  // Colours are truncated to 5 bits per channel. Cells covered by no final box read 0.
  int Index(const TRGB& c) const override { return fLut[static_cast<std::size_t>(Cell(c.r >> 3, c.g >> 3, c.b >> 3))]; }

private:
  void Marginals(Box& b) const;
  void Stats(Box& b) const;
  bool TrySplit(const Box& b, int axis, Box& low, Box& high) const;
  void Finish(Box& b) const;

  std::vector<std::int64_t> fHist = std::vector<std::int64_t>(kBins * kBins * kBins, 0);
  std::vector<std::uint8_t> fLut = std::vector<std::uint8_t>(kBins * kBins * kBins, 0);
  double fTotal = 0;
};

void BoxSplit::Marginals(Box& b) const {
  // Recounts from the histogram, so a box copied from its parent gets marginals for its own ranges
  // only.
  std::memset(b.m, 0, sizeof(b.m));
  b.count = 0;
  for (int r = b.lo[0]; r < b.hi[0]; ++r)
    for (int g = b.lo[1]; g < b.hi[1]; ++g)
      for (int bl = b.lo[2]; bl < b.hi[2]; ++bl) {
        const std::int64_t v = fHist[static_cast<std::size_t>(Cell(r, g, bl))];
        if (v == 0) continue;
        b.m[0][r] += v;
        b.m[1][g] += v;
        b.m[2][bl] += v;
        b.count += v;
      }
}

void BoxSplit::Stats(Box& b) const {
  b.var = 0;
  if (b.count == 0) return;
  double ssd = 0;
  const double n = static_cast<double>(b.count);
  for (int c = 0; c < 3; ++c) {
    double s1 = 0, s2 = 0;
    for (int j = b.lo[c]; j < b.hi[c]; ++j) {
      const double h = static_cast<double>(b.m[c][j]);
      s1 += j * h;
      s2 += double(j) * j * h;
    }
    b.mean[c] = s1 / n;
    // Sum of j²·h minus n·mean² is the squared deviation about the mean. For 2 pixels in bin 0 and
    // 2 in bin 2, this is 8 − 4 = 4.
    ssd += s2 - b.mean[c] * b.mean[c] * n;
  }
  b.var = ssd / fTotal;
}

// Marginals from the histogram over the box's ranges, bounds shrunk to the
// non-empty bins, statistics.
void BoxSplit::Finish(Box& b) const {
  Marginals(b);
  // An empty box keeps its ranges, because there is no bin to shrink to.
  if (b.count > 0) {
    for (int c = 0; c < 3; ++c) {
      int first = b.lo[c], last = b.hi[c] - 1;
      while (first < last && b.m[c][first] == 0) ++first;
      while (last > first && b.m[c][last] == 0) --last;
      b.lo[c] = first;
      b.hi[c] = last + 1;
    }
  }
  Stats(b);
}

bool BoxSplit::TrySplit(const Box& b, int axis, Box& low, Box& high) const {
  const int lo = b.lo[axis], hi = b.hi[axis];
  // A range of one bin cannot be divided.
  if (hi <= lo + 1) return false;
  const std::int64_t n = b.count;
  const double c = b.mean[axis];
  const std::int64_t* h = b.m[axis];
  // Candidate cut points run from halfway between lo and the mean to halfway between the mean and
  // hi. For lo = 0, hi = 32 and mean 10, that is bins 5 to 21.
  const int s = std::clamp(RoundInt((lo + c) / 2), lo, hi - 1);
  const int e1 = std::min(RoundInt((c + hi) / 2), hi - 1);

  std::int64_t sum = 0;
  // Bins below the first candidate already belong to the low part.
  for (int j = lo; j < s; ++j) sum += h[j];
  int split = s;
  std::int64_t lowCount = n;
  double t = 0, best = -1;
  for (int e = s; e <= e1; ++e) {
    sum += h[e];
    // Once every pixel is in the low part, n − sum would be zero in the score's divisor.
    if (sum == n) break;
    t += static_cast<double>(h[e]) * e / static_cast<double>(n);
    // The count ratio of the low part to the high part, weighted by the squared gap between the
    // box mean and t. The largest score wins.
    const double score = static_cast<double>(sum) / static_cast<double>(n - sum) * (c - t) * (c - t);
    if (score > best) {
      best = score;
      split = e;
      lowCount = sum;
    }
  }
  // Rejects cuts that leave either side empty, including the case where no candidate was scored.
  if (lowCount == 0 || lowCount == n) return false;

  low = b;
  high = b;
  // The low part keeps bins lo..split and the high part takes split+1..hi, so the two never share
  // a bin.
  low.hi[axis] = split + 1;
  high.lo[axis] = split + 1;
  Finish(low);
  Finish(high);
  return low.count > 0 && high.count > 0;
}

BoxSplit::BoxSplit(const TIEBitmap& src, int ncol, TRGB* palette) {
  Box first;
  for (int y = 0; y < src.Height(); ++y) {
    const auto* p = reinterpret_cast<const TRGB*>(src.GetScanLine(y));
    // A missing row stops the count, but fTotal below still counts every pixel.
    if (p == nullptr) break;
    for (int x = 0; x < src.Width(); ++x) ++fHist[static_cast<std::size_t>(Cell(p[x].r >> 3, p[x].g >> 3, p[x].b >> 3))];
  }
  fTotal = static_cast<double>(std::int64_t(src.Width()) * src.Height());
  Marginals(first);
  Stats(first);

  std::vector<Box> boxes;
  boxes.reserve(static_cast<std::size_t>(ncol));
  boxes.push_back(first);
  while (static_cast<int>(boxes.size()) < ncol) {
    int pick = -1;
    double bestVar = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].var > bestVar) {
        bestVar = boxes[i].var;
        pick = static_cast<int>(i);
      }
    // Every remaining box has zero variance, so the palette ends with fewer than ncol colours.
    if (pick < 0) break;
    Box bestLow, bestHigh;
    double bestScore = std::numeric_limits<double>::infinity();
    bool found = false;
    for (int axis = 0; axis < 3; ++axis) {
      Box low, high;
      if (!TrySplit(boxes[static_cast<std::size_t>(pick)], axis, low, high)) continue;
      const double score = low.var + high.var;
      // Among the axes that split, the one leaving the least total variance is used.
      if (!found || score < bestScore) {
        bestScore = score;
        bestLow = low;
        bestHigh = high;
        found = true;
      }
    }
    if (!found) {
      // A box that no axis can split is never picked again.
      boxes[static_cast<std::size_t>(pick)].var = 0;
      continue;
    }
    // The low part replaces its parent and the high part is appended, so palette positions follow
    // box order.
    boxes[static_cast<std::size_t>(pick)] = bestLow;
    boxes.push_back(bestHigh);
  }

  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    // The mean is in 5-bit bin units, so times 8 gives the low edge of the bin. A mean of 31.4
    // rounds to 31 and gives 248.
    palette[i] = CreateRGB(static_cast<std::uint8_t>(RoundInt(b.mean[0]) * 8),
                           static_cast<std::uint8_t>(RoundInt(b.mean[1]) * 8),
                           static_cast<std::uint8_t>(RoundInt(b.mean[2]) * 8));
    // Box ranges never overlap, since each split divides one range and shrinking stays inside it.
    // Each cell is therefore written by at most one box.
    for (int r = b.lo[0]; r < b.hi[0]; ++r)
      for (int g = b.lo[1]; g < b.hi[1]; ++g)
        for (int bl = b.lo[2]; bl < b.hi[2]; ++bl) fLut[static_cast<std::size_t>(Cell(r, g, bl))] = static_cast<std::uint8_t>(i);
  }
}

// ---------------------------------------------------------------------------
// NeuQuant (Anthony Dekker's neural-network quantizer) with a network of N
// neurons instead of 256.

constexpr int kCycles = 100;
// Neuron channels carry 4 fraction bits, so 255 is held as 4080.
constexpr int kNetBiasShift = 4;
constexpr int kIntBiasShift = 16;
// Frequencies and biases are fixed-point with 16 fraction bits.
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
// 64 in that scale, which is 1/1024.
constexpr int kBeta = kIntBias >> kBetaShift;
// Gamma (1024) times beta, which equals 65536.
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kRadiusBiasShift = 6;
// The radius carries 6 fraction bits.
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
constexpr int kRadiusDec = 30;
constexpr int kAlphaBiasShift = 10;
// A learning rate of 1024 stands for 1.0. AlterSingle divides by it.
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
// The divisor for a neighbour weight, which is alpha scaled by the 256-based radius factor.
constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);
// The step through the pixels is the first of these primes that does not divide 3·pixels, or else
// the last one.
constexpr std::int64_t kPrimes[4] = {499, 491, 487, 503};

class NeuQuant final : public TIEQuantReduction {
public:
  NeuQuant(const TIEBitmap& src, int ncol, TRGB* palette);
  int Index(const TRGB& c) const override;

private:
  struct Neuron {
    int b, g, r, index;
  };
  void Learn(const TIEBitmap& src, int sampleFac);
  int Contest(int b, int g, int r);
  void AlterSingle(int alpha, int i, int b, int g, int r);
  void AlterNeighbours(int rad, int i, int b, int g, int r);
  void BuildIndex();

  int fN;
  std::vector<Neuron> fNet;
  std::vector<int> fBias, fFreq, fRadPower;
  // For each green value, the network position where the Index search starts.
  std::array<int, 256> fNetIndex{};
};

int SamplingFactor(std::int64_t pixels) {
  if (gIENeuQuantQuality >= 0) {
    const int q = std::min(gIENeuQuantQuality, 100);
    // Quality 100 samples every pixel, 0 every 30th, and 50 every 15th.
    return static_cast<int>((100 - q) / 100.0 * 29) + 1;
  }
  if (pixels < 2000) return 1;
  // Automatic: 100,000 pixels gives 10.6 + 2 … precisely (1,300,000 − 26,000)/148,000 + 2 = 10.6,
  // which rounds to a factor of 11. Large pages clamp at 30.
  const double f = std::nearbyint((static_cast<double>(pixels) * 13 - 26000) / 148000 + 2);
  return static_cast<int>(std::clamp(f, 1.0, 30.0));
}

NeuQuant::NeuQuant(const TIEBitmap& src, int ncol, TRGB* palette) : fN(ncol) {
  fNet.resize(static_cast<std::size_t>(fN));
  fBias.assign(static_cast<std::size_t>(fN), 0);
  // Every neuron starts with an equal share of the win frequency.
  fFreq.assign(static_cast<std::size_t>(fN), kIntBias / fN);
  // Sized for the starting radius of N/8 neurons. The radius only shrinks, so fillRadPower stays
  // within it.
  fRadPower.assign(static_cast<std::size_t>(std::max(1, fN >> 3)), 0);
  for (int i = 0; i < fN; ++i) {
    // Starts as a gray ramp: for N = 256, neuron 255 gets 255·4096/256 = 4080.
    const int v = (i << (kNetBiasShift + 8)) / fN;
    fNet[static_cast<std::size_t>(i)] = Neuron{v, v, v, i};
  }
  const std::int64_t pixels = std::int64_t(src.Width()) * src.Height();
  Learn(src, SamplingFactor(pixels));
  for (int i = 0; i < fN; ++i) {
    Neuron& n = fNet[static_cast<std::size_t>(i)];
    // Removes the fraction bits with rounding, then clamps to 0..255.
    const auto unbias = [](int v) { return std::clamp((v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255); };
    n.b = unbias(n.b);
    n.g = unbias(n.g);
    n.r = unbias(n.r);
    // Records the palette position before BuildIndex reorders the network.
    n.index = i;
    palette[i] = TRGB{static_cast<std::uint8_t>(n.b), static_cast<std::uint8_t>(n.g), static_cast<std::uint8_t>(n.r)};
  }
  BuildIndex();
}

void NeuQuant::Learn(const TIEBitmap& src, int sampleFac) {
  const std::int64_t w = src.Width();
  const std::int64_t pixels = w * src.Height();
  // A picture with no pixels leaves the initial ramp as the palette.
  if (pixels <= 0) return;
  // Sparser sampling decays the rate more slowly: a factor of 1 gives 30 and a factor of 30 gives
  // 39.
  const int alphaDec = 30 + (sampleFac - 1) / 3;
  const std::int64_t samplePixels = pixels / sampleFac;
  // The rate and radius shrink about 100 times over the whole run.
  const std::int64_t delta = std::max<std::int64_t>(1, samplePixels / kCycles);
  int alpha = kInitAlpha;
  int radius = (fN >> 3) * kRadiusBias;
  int rad = radius >> kRadiusBiasShift;
  // A radius of one neuron or less updates no neighbours.
  if (rad <= 1) rad = 0;
  const auto fillRadPower = [&]() {
    for (int i = 0; i < rad; ++i)
      fRadPower[static_cast<std::size_t>(i)] =
          static_cast<int>(std::int64_t(alpha) * (((rad * rad - i * i) * kRadBias) / (rad * rad)));
  };
  fillRadPower();

  std::int64_t step = kPrimes[3];
  for (int k = 0; k < 3; ++k)
    if ((3 * pixels) % kPrimes[k] != 0) {
      step = kPrimes[k];
      break;
    }
  // A picture smaller than the step still wraps within bounds.
  step %= pixels;  // pictures smaller than the step still wrap within bounds

  std::int64_t pos = 0;
  int cachedRow = -1;
  const TRGB* row = nullptr;
  for (std::int64_t i = 0; i < samplePixels;) {
    const int y = static_cast<int>(pos / w);
    // A row is fetched again only when the sample position leaves the cached row.
    if (y != cachedRow) {
      row = reinterpret_cast<const TRGB*>(src.GetScanLine(y));
      cachedRow = y;
      if (row == nullptr) return;
    }
    const TRGB& p = row[pos % w];
    const int b = p.b << kNetBiasShift, g = p.g << kNetBiasShift, r = p.r << kNetBiasShift;
    const int j = Contest(b, g, r);
    AlterSingle(alpha, j, b, g, r);
    if (rad > 0) AlterNeighbours(rad, j, b, g, r);
    // Stepping by the prime and wrapping spreads the samples over the whole picture, not row by
    // row.
    pos += step;
    if (pos >= pixels) pos -= pixels;
    ++i;
    if (i % delta == 0) {
      alpha -= alpha / alphaDec;
      radius -= radius / kRadiusDec;
      rad = radius >> kRadiusBiasShift;
      if (rad <= 1) rad = 0;
      fillRadPower();
    }
  }
}

// The neuron that wins the sample (with the bias towards rarely chosen neurons),
// updating the frequencies and biases on the way.
int NeuQuant::Contest(int b, int g, int r) {
  int bestD = std::numeric_limits<int>::max(), bestBiasD = bestD;
  int bestPos = 0, bestBiasPos = 0;
  for (int i = 0; i < fN; ++i) {
    const Neuron& n = fNet[static_cast<std::size_t>(i)];
    // L1 distance in the 4-fraction-bit scale.
    const int dist = std::abs(n.b - b) + std::abs(n.g - g) + std::abs(n.r - r);
    if (dist < bestD) {
      bestD = dist;
      bestPos = i;
    }
    // Subtracting the bias favours neurons that win rarely.
    const int biasDist = dist - (fBias[static_cast<std::size_t>(i)] >> (kIntBiasShift - kNetBiasShift));
    if (biasDist < bestBiasD) {
      bestBiasD = biasDist;
      bestBiasPos = i;
    }
    const int betaFreq = fFreq[static_cast<std::size_t>(i)] >> kBetaShift;
    // Every neuron's frequency decays by 1/1024, and its bias rises in step.
    fFreq[static_cast<std::size_t>(i)] -= betaFreq;
    fBias[static_cast<std::size_t>(i)] += betaFreq << kGammaShift;
  }
  // Only the plain nearest neuron is rewarded and penalised, but the biased winner is the one
  // returned.
  fFreq[static_cast<std::size_t>(bestPos)] += kBeta;
  fBias[static_cast<std::size_t>(bestPos)] -= kBetaGamma;
  return bestBiasPos;
}

void NeuQuant::AlterSingle(int alpha, int i, int b, int g, int r) {
  Neuron& n = fNet[static_cast<std::size_t>(i)];
  // Moves each channel toward the sample by alpha/1024. With alpha 1024 the neuron lands exactly
  // on the sample.
  n.b -= static_cast<int>(std::int64_t(alpha) * (n.b - b) / kInitAlpha);
  n.g -= static_cast<int>(std::int64_t(alpha) * (n.g - g) / kInitAlpha);
  n.r -= static_cast<int>(std::int64_t(alpha) * (n.r - r) / kInitAlpha);
}

void NeuQuant::AlterNeighbours(int rad, int i, int b, int g, int r) {
  // lo and hi are exclusive bounds clipped to the network.
  const int lo = std::max(i - rad, -1);
  const int hi = std::min(i + rad, fN);
  int j = i + 1, k = i - 1, m = 1;
  while (j < hi || k > lo) {
    // Neurons m positions away on both sides share the weight fRadPower[m], which falls with
    // distance. Index 0 is not used here.
    const std::int64_t a = fRadPower[static_cast<std::size_t>(m++)];
    const auto move = [&](Neuron& n) {
      n.b -= static_cast<int>(a * (n.b - b) / kAlphaRadBias);
      n.g -= static_cast<int>(a * (n.g - g) / kAlphaRadBias);
      n.r -= static_cast<int>(a * (n.r - r) / kAlphaRadBias);
    };
    if (j < hi) move(fNet[static_cast<std::size_t>(j++)]);
    if (k > lo) move(fNet[static_cast<std::size_t>(k--)]);
  }
}

// Sorts the network on green and indexes the first neuron of each green value.
void NeuQuant::BuildIndex() {
  int previous = 0, start = 0;
  for (int i = 0; i < fN; ++i) {
    // Selection sort on green, at O(N²), which is 65,536 comparisons for N = 256.
    int smallPos = i, smallVal = fNet[static_cast<std::size_t>(i)].g;
    for (int j = i + 1; j < fN; ++j)
      if (fNet[static_cast<std::size_t>(j)].g < smallVal) {
        smallPos = j;
        smallVal = fNet[static_cast<std::size_t>(j)].g;
      }
    if (smallPos != i) std::swap(fNet[static_cast<std::size_t>(i)], fNet[static_cast<std::size_t>(smallPos)]);
    if (smallVal != previous) {
      // The finished green value starts its search from the middle of its run. Absent greens below
      // the new value point to the new run's first neuron.
      fNetIndex[static_cast<std::size_t>(previous)] = (start + i) >> 1;
      for (int j = previous + 1; j < smallVal; ++j) fNetIndex[static_cast<std::size_t>(j)] = i;
      previous = smallVal;
      start = i;
    }
  }
  const int maxPos = fN - 1;
  fNetIndex[static_cast<std::size_t>(previous)] = (start + maxPos) >> 1;
  // Greens above the highest present value point to the last neuron.
  for (int j = previous + 1; j < 256; ++j) fNetIndex[static_cast<std::size_t>(j)] = maxPos;
}

int NeuQuant::Index(const TRGB& c) const {
  const int b = c.b, g = c.g, r = c.r;
  // 1000 is above the largest possible L1 distance of 765, so the first neuron reached is always
  // accepted and the result is never -1 when N ≥ 1.
  int bestD = 1000, best = -1;
  int i = fNetIndex[static_cast<std::size_t>(g)], j = i - 1;
  const auto consider = [&](const Neuron& n, int dist) {
    dist += std::abs(n.b - b);
    if (dist < bestD) {
      dist += std::abs(n.r - r);
      // Red is added only if green plus blue still beats the best, saving work on far neurons.
      if (dist < bestD) {
        bestD = dist;
        best = n.index;
      }
    }
  };
  while (i < fN || j >= 0) {
    if (i < fN) {
      const Neuron& n = fNet[static_cast<std::size_t>(i)];
      const int dist = n.g - g;
      // The neurons are sorted on green, so once the green gap alone reaches the best distance,
      // nothing further on this side can win.
      if (dist >= bestD) {
        i = fN;
      } else {
        ++i;
        consider(n, std::abs(dist));
      }
    }
    if (j >= 0) {
      const Neuron& n = fNet[static_cast<std::size_t>(j)];
      const int dist = g - n.g;
      if (dist >= bestD) {
        j = -1;
      } else {
        --j;
        consider(n, std::abs(dist));
      }
    }
  }
  // The neuron's original palette position, not its sorted place.
  return best;
}

}  // namespace

std::unique_ptr<TIEQuantReduction> IEBuildBoxSplit(const TIEBitmap& src, int NCol, TRGB* Palette) {
  // Any rejected input gives null, and Palette is left untouched.
  if (src.PixelFormat() != ie24RGB || src.IsEmpty() || NCol < 1 || NCol > 256 || Palette == nullptr) return nullptr;
  return std::make_unique<BoxSplit>(src, NCol, Palette);
}

std::unique_ptr<TIEQuantReduction> IEBuildNeuQuant(const TIEBitmap& src, int NCol, TRGB* Palette) {
  if (src.PixelFormat() != ie24RGB || src.IsEmpty() || NCol < 1 || NCol > 256 || Palette == nullptr) return nullptr;
  return std::make_unique<NeuQuant>(src, NCol, Palette);
}

// ---------------------------------------------------------------------------
// TIEQuantizer

TIEQuantizer::TIEQuantizer(const TIEBitmap& SrcBmp, int NCol, int /*Unused*/, TRGB* Palette)
    : fNCol(std::clamp(NCol, 0, 256)), fSrcBmp(&SrcBmp) {
  // Computed before the early return, so GrayScale() is valid even with no palette.
  fGrayScale = IsGrayPicture(SrcBmp);
  // With no colours or no palette nothing is filled. GetRGBIndex then still answers by the rules
  // below, which gives 0 for gray.
  if (fNCol == 0 || Palette == nullptr) return;

  if (!fGrayScale && SrcBmp.PixelFormat() == ie24RGB && !SrcBmp.IsEmpty()) {
    fSQ = CollectExactColors(SrcBmp, fNCol);
    if (fSQ) {
      // Entries past the distinct colour count keep their contents.
      for (int i = 0; i < fSQ->Count(); ++i) Palette[i] = fSQ->At(i);
      return;
    }
    fMethod = gIEQuantizerMethod == 0 || gIEQuantizerMethod == 1 ? gIEQuantizerMethod : (fNCol < 128 ? 1 : 0);
    // Each builder fills Palette and keeps the lookup structure for GetRGBIndex.
    fQT = fMethod == 1 ? IEBuildBoxSplit(SrcBmp, fNCol, Palette) : IEBuildNeuQuant(SrcBmp, fNCol, Palette);
    return;
  }

  if (SrcBmp.PixelFormat() == ie8p) {
    // Gray ie8p sources copy their palette but get no index table. GetRGBIndex answers them by
    // gray scaling.
    const int n = std::min(fNCol, SrcBmp.PaletteLength());
    for (int i = 0; i < n; ++i) Palette[i] = SrcBmp.GetPalette(i);
    if (!fGrayScale) {
      fPaletteIndex = std::make_unique<TIEColorTable>(TIEColorTable::kMaxCapacity);
      for (int i = 0; i < SrcBmp.PaletteLength(); ++i) {
        const TRGB c = SrcBmp.GetPalette(i);
        // Duplicate palette colours map to their first index.
        if (fPaletteIndex->Find(c) >= 0) continue;  // the first equal entry wins
        // After 512 distinct colours the table is full. Later entries are left to the linear
        // search in GetRGBIndex.
        if (!fPaletteIndex->Add(c)) break;
        fPaletteFirst.push_back(i);
      }
    }
  } else if (fGrayScale) {
    for (int i = 0; i < fNCol; ++i) {
      // An even ramp: N = 4 gives 0, 64, 128 and 192. Colour pictures in other formats get no
      // palette here.
      const auto v = static_cast<std::uint8_t>(static_cast<int>(256.0 / fNCol * i));
      Palette[i] = TRGB{v, v, v};
    }
  }
}

TIEQuantizer::~TIEQuantizer() = default;

int TIEQuantizer::GetRGBIndex(const TRGB& cl) const {
  // The exact table takes precedence over every other rule.
  if (fSQ) return fSQ->Find(cl);
  // Only red is read. For N = 4, r = 200 gives 800/256 = 3, which is the 192 entry of the ramp.
  if (fGrayScale) return cl.r * fNCol / 256;
  if (fQT) return fQT->Index(cl);
  if (fSrcBmp->PixelFormat() == ie8p) {
    const int k = fPaletteIndex ? fPaletteIndex->Find(cl) : -1;
    if (k >= 0) return fPaletteFirst[static_cast<std::size_t>(k)];
    // Only palettes with more distinct colours than the table holds get here.
    const int from = fPaletteFirst.empty() ? 0 : fPaletteFirst.back() + 1;
    for (int i = from; i < fSrcBmp->PaletteLength(); ++i)
      if (fSrcBmp->GetPalette(i) == cl) return i;
    // A colour absent from the palette gives one past its last index.
    return fSrcBmp->PaletteLength();
  }
  // Non-gray sources other than ie24RGB and ie8p get index 0.
  return 0;
}

}  // namespace quire
