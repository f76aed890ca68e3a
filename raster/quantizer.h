// TIEQuantizer: a palette of at most N colours for a page, and the palette index
// of any of the page's colours. Pages with few colours are mapped exactly; others
// are reduced by a variance-driven box split (N < 128) or NeuQuant (N >= 128).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "raster/bitmap.h"

namespace quire {

// Process-wide choices, -1 (automatic) at start and left so by this system.
// Method: -1 automatic, 0 NeuQuant, 1 box split. Quality: -1 automatic, else 0..100.
extern int gIEQuantizerMethod;
extern int gIENeuQuantQuality;

// Reduction structure of one method (box split or NeuQuant).
class TIEQuantReduction {
public:
  virtual ~TIEQuantReduction() = default;
  virtual int Index(const TRGB& cl) const = 0;
};

class TIEColorTable;

class TIEQuantizer {
public:
  // Fills Palette (NCol entries; entries not produced keep their contents). The
  // third argument is accepted for the callers' sake and not used. NCol is taken
  // within 0..256.
  TIEQuantizer(const TIEBitmap& SrcBmp, int NCol, int Unused, TRGB* Palette);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // Palette index of a colour of the page: its exact-table position (-1 when
  // absent), the gray level scaled to N, the reduction's answer, the first equal
  // palette entry of an ie8p source (PaletteLength when none), or 0.
  int GetRGBIndex(const TRGB& cl) const;

  bool GrayScale() const { return fGrayScale; }
  // 0 NeuQuant, 1 box split; -1 when no reduction was built.
  int Method() const { return fQT ? fMethod : -1; }
  // Whether the page's colours were few enough to be mapped exactly.
  bool Exact() const { return fSQ != nullptr; }
  int NCol() const { return fNCol; }

private:
  int fMethod = -1;
  std::unique_ptr<TIEQuantReduction> fQT;
  bool fGrayScale = false;
  std::unique_ptr<TIEColorTable> fSQ;
  int fNCol = 0;
  const TIEBitmap* fSrcBmp = nullptr;
  // ie8p sources: the distinct palette colours and the first index of each.
  std::unique_ptr<TIEColorTable> fPaletteIndex;
  std::vector<int> fPaletteFirst;
};

// The reductions, exposed for tests and for callers that quantize raw pixels.
// Both read an ie24RGB bitmap and fill Palette with at most NCol entries.
std::unique_ptr<TIEQuantReduction> IEBuildBoxSplit(const TIEBitmap& src, int NCol, TRGB* Palette);
std::unique_ptr<TIEQuantReduction> IEBuildNeuQuant(const TIEBitmap& src, int NCol, TRGB* Palette);

}  // namespace quire
