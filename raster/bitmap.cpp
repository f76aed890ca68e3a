// TIEBitmap: construction, allocation and storage choice, row access, palette,
// alpha plane, and the whole-image copies (Assign, AssignImage, SwitchTo).
#include "raster/bitmap.h"

#include "raster/storage.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

namespace quire {

namespace {

// Added to every contiguous block and every fragment, so a write that runs slightly past the last
// row's end stays inside the allocation.
constexpr std::int64_t kSpareBytes = 128;  // codecs may run a little past a row end
// fMemory is moved forward to the next 64-byte boundary inside the block. That shift uses at most
// 63 of the spare bytes, so at least 65 remain past the last row.
constexpr std::uintptr_t kRowAlign = 64;
// Once more than four fragments are tried, a piece smaller than this (10 MiB) stops the search
// instead of splitting further.
constexpr std::int64_t kFragmentMinPiece = 0xA00000;
// No image is larger than this; it keeps every derived offset far from overflow.
constexpr std::int64_t kMaxImageBytes = std::int64_t{1} << 50;

// Accepts only values from ie1g through ie32RGB; SetFormatFields turns anything else into ienull.
bool ValidFormat(TIEPixelFormat pf) { return pf >= ie1g && pf <= ie32RGB; }

// The global setting wins unless it is -1. Otherwise the threshold is physical memory / 1.1: for
// example, 11,000 MiB gives 10,000 MiB. Unknown memory (0 or less) gives 0x2000000 bytes.
// AllocateStorage sends images larger than this threshold to file storage.
std::int64_t DefaultMinFileSize() {
  const std::int64_t g = IEStorageSettings().DefaultMinFileSize;
  if (g != -1) return g;
  const std::int64_t phys = IEGetPhysicalMemory();
  if (phys <= 0) return 0x2000000;
  return static_cast<std::int64_t>(static_cast<double>(phys) / 1.1);
}

}  // namespace

// Bytes per row, padded up to bitAlignment bits. For example, width 3 at 24 bits with 32-bit
// alignment gives 72 bits, (72+31)>>5 = 3 words, so 12 bytes. Width 3 at 1 bit with 8-bit
// alignment gives 1 byte. Non-positive sizes or an alignment below 8 give 0, which Allocate treats
// as failure.
std::int64_t IEBitmapRowLen(std::int64_t width, std::int64_t bitCount, std::int32_t bitAlignment) {
  if (width <= 0 || bitCount <= 0 || bitAlignment < 8) return 0;
  const std::int64_t bits = width * bitCount;
  if (bitAlignment == 32) return ((bits + 31) >> 5) * 4;
  return (bits + bitAlignment - 1) / bitAlignment * (bitAlignment / 8);
}

// ---------------------------------------------------------------------------

TIEBitmap::TIEBitmap() : fmemmap(std::make_unique<TIEFileBuffer>()), fMinFileSize(DefaultMinFileSize()) {}

// A failed Allocate throws nothing; it leaves the bitmap with zero dimensions.
TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat) : TIEBitmap() {
  Allocate(ImageWidth, ImageHeight, ImagePixelFormat);
}

// The delegated constructor first gives this bitmap its own file buffer, which Assign may then
// fill.
TIEBitmap::TIEBitmap(const TIEBitmap& image) : TIEBitmap() { Assign(image); }

TIEBitmap::~TIEBitmap() { FreeImage(true); }

// Only dimensions are checked. A bitmap can be non-empty yet own no storage, so callers that touch
// pixels test HasStorage as well.
bool TIEBitmap::IsEmpty() const { return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0; }

// Any of the three storage kinds counts: contiguous memory (owned or encapsulated), fragments, or
// an allocated file mapping.
bool TIEBitmap::HasStorage() const {
  return fMemory != nullptr || fFragmentsCount > 0 || (fmemmap && fmemmap->IsAllocated());
}

// The bit and channel counts are read from tables indexed by the stored format, so an invalid
// format reads the ienull entries.
void TIEBitmap::SetFormatFields(TIEPixelFormat pf) {
  fPixelFormat = ValidFormat(pf) ? pf : ienull;
  fBitCount = IEPixelFormat2BitCount[fPixelFormat];
  fChannelCount = IEPixelFormat2ChannelCount[fPixelFormat];
}

// Dimensions are zeroed, but the format fields set just before are kept. This always returns
// false, so callers can write return FailAllocate().
bool TIEBitmap::FailAllocate() {
  ReleaseStorage();
  fRGBPalette.reset();
  fRGBPaletteLen = 0;
  fWidth = 0;
  fHeight = 0;
  fRowLen = 0;
  return false;
}

// When the geometry, format and storage already match and fFullReallocate is clear, the existing
// storage and its pixels are kept as they are.
bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat) {
  if (!fFullReallocate && ImageWidth == fWidth && ImageHeight == fHeight && ImagePixelFormat == fPixelFormat &&
      HasStorage())
    return true;
  // FreeImage(true) drops the alpha planes too, so any real reallocation also loses alpha.
  FreeImage(true);
  SetFormatFields(ImagePixelFormat);
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  if (ImageWidth <= 0 || ImageHeight <= 0 || fPixelFormat == ienull) return FailAllocate();
  fRowLen = IEBitmapRowLen(ImageWidth, fBitCount, fBitAlignment);
  // Sizes are checked before anything is requested: an absurd size fails here.
  if (fRowLen <= 0 || fRowLen > kMaxImageBytes / ImageHeight) return FailAllocate();
  // The palette of an 8-bit paletted image starts as 256 value-initialized entries.
  if (fPixelFormat == ie8p) {
    fRGBPalette = std::make_unique<TRGB[]>(256);
    fRGBPaletteLen = 256;
  }
  // The product cannot overflow: the check above keeps it at or below 2^50 bytes.
  if (!AllocateStorage(fRowLen * ImageHeight)) return FailAllocate();
  // Clearing fFullReallocate lets the next Allocate with the same geometry reuse this storage.
  fFull = false;
  fFullReallocate = false;
  return true;
}

// ieTBitmap becomes ieMemory. The size then moves the choice either way across fMinFileSize: with
// a 32 MiB threshold, a 40 MiB image asks for a file and a 20 MiB one asks for memory. The order
// of attempts is file (when chosen), contiguous memory, fragments, then a file fallback. fLocation
// ends on the kind that succeeded; fragments leave it at ieMemory.
bool TIEBitmap::AllocateStorage(std::int64_t size) {
  if (fLocation == ieTBitmap) fLocation = ieMemory;  // no platform canvas here
  if (fLocation == ieFile && size <= fMinFileSize)
    fLocation = ieMemory;
  else if (fLocation == ieMemory && size > fMinFileSize)
    fLocation = ieFile;

  // Set when a file attempt has already failed, so the fallback does not try a file a second time.
  bool fileTried = false;
  if (fLocation == ieFile) {
    if (AllocateFile(size)) return true;
    fileTried = true;
    fLocation = ieMemory;
  }
  if (AllocateMemory(size)) return true;
  // AllocateFragments reads fRowLen and fHeight, which Allocate has already set.
  if (IEStorageSettings().UseFragments && AllocateFragments()) return true;
  if (!fileTried && IEStorageSettings().MemoryFallbackToFile) {
    fLocation = ieFile;
    if (AllocateFile(size)) return true;
    fLocation = ieMemory;
  }
  return false;
}

bool TIEBitmap::AllocateMemory(std::int64_t size) {
  // The block's real address, size and origin are all kept, because ReleaseStorage must hand back
  // exactly this block.
  TIEMemBlock b = IEAllocBlock(size + kSpareBytes, fMemoryAllocator);
  if (!b.ptr) return false;
  fRealMemory = b.ptr;
  fRealMemorySize = b.size;
  fRealMemoryFromSystem = b.system;
  const auto addr = reinterpret_cast<std::uintptr_t>(b.ptr);
  // For example, an address with remainder 10 moves forward 54 bytes. An aligned address has
  // remainder 0, and the outer % keeps the shift at 0 instead of 64.
  fMemory = static_cast<std::uint8_t*>(b.ptr) + ((kRowAlign - addr % kRowAlign) % kRowAlign);
  return true;
}

// Tries 4, 8, 16… pieces of whole rows. Every piece must be obtained, or all of them are freed and
// the next count is tried. For example, 1000 rows of 40,000 bytes gives 4 pieces of 250 rows
// (10,000,000 bytes, allowed at n = 4). If that fails, n = 8 gives 5,000,000-byte pieces, which
// fall below the minimum and end the search.
bool TIEBitmap::AllocateFragments() {
  // Fragments get round a scattered address space, not a lack of memory: many
  // mappings that each pass an overcommit check could still exceed it together.
  const std::int64_t phys = IEGetPhysicalMemory();
  // An image larger than known physical memory is refused outright.
  if (phys > 0 && fRowLen * fHeight > phys) return false;
  std::int64_t n = 4;
  for (;;) {
    const std::int64_t rowsPer = (fHeight + n - 1) / n;
    const std::int64_t piece = rowsPer * fRowLen;
    if (piece < kFragmentMinPiece && n > 4) return false;
    // Ceiling division can need fewer pieces than n: 10 rows with n = 8 gives 2 rows per piece and
    // only 5 pieces.
    const std::int64_t count = (fHeight + rowsPer - 1) / rowsPer;
    std::vector<TIEMemBlock> blocks;
    bool ok = true;
    for (std::int64_t i = 0; i < count && ok; ++i) {
      // Pieces come from the system allocator. ReleaseStorage frees them with system = true and
      // the size fFragmentSize.
      TIEMemBlock b = IESystemAllocBlock(piece + kSpareBytes);
      ok = b.ptr != nullptr;
      if (ok) blocks.push_back(b);
    }
    if (ok) {
      for (const TIEMemBlock& b : blocks) fFragments.push_back(static_cast<std::uint8_t*>(b.ptr));
      // The recorded size includes the spare bytes, so each free matches its allocation.
      fFragmentSize = static_cast<std::size_t>(piece + kSpareBytes);
      fFragmentsCount = static_cast<int>(count);
      fRowsPerFragment = static_cast<int>(rowsPer);
      return true;
    }
    for (TIEMemBlock& b : blocks) IEFreeBlock(b);
    n *= 2;
    // The search stops once the piece count reaches the row count.
    if (n >= fHeight) return false;
  }
}

// Any exception from the file buffer becomes false, so AllocateStorage can move on to the next
// storage kind.
bool TIEBitmap::AllocateFile(std::int64_t size) {
  try {
    fmemmap->AllocateFile(size, "IMG");
    return true;
  } catch (const std::exception&) {
    return false;  // the caller falls back to memory
  }
}

// The file mapping is deallocated first, which makes every working or held row pointer stale.
// Owned memory and fragments are freed next. Dimensions, format and palette are left untouched.
void TIEBitmap::ReleaseStorage() {
  if (fmemmap) fmemmap->DeAllocate();
  fWorkingMap = nullptr;
  fWorkingRow = -1;
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
  // Encapsulated memory belongs to the caller and is never freed here.
  if (fRealMemory && !fEncapsulatedFromMemory) {
    TIEMemBlock b{fRealMemory, fRealMemorySize, fRealMemoryFromSystem};
    IEFreeBlock(b);
  }
  for (std::uint8_t* f : fFragments) {
    TIEMemBlock b{f, fFragmentSize, true};
    IEFreeBlock(b);
  }
  ResetStorageFields();
}

// Only forgets the storage and frees nothing. SwitchTo relies on this after handing the storage to
// another bitmap.
void TIEBitmap::ResetStorageFields() {
  fMemory = nullptr;
  fRealMemory = nullptr;
  fRealMemorySize = 0;
  fRealMemoryFromSystem = false;
  fFragments.clear();
  fFragmentSize = 0;
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
  fWorkingMap = nullptr;
  fWorkingRow = -1;
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
}

// With freeAlpha false the alpha planes survive. The pixel format fields are kept in both cases.
void TIEBitmap::FreeImage(bool freeAlpha) {
  ReleaseStorage();
  fRGBPalette.reset();
  fRGBPaletteLen = 0;
  if (freeAlpha) {
    fAlphaChannel.reset();
    fDeepAlpha.reset();
  }
  fWidth = 0;
  fHeight = 0;
  fRowLen = 0;
  fEncapsulatedFromMemory = false;
  fEncapsulatedFromTBitmap = false;
}

// ---------------------------------------------------------------------------
// Rows

std::uint8_t* TIEBitmap::GetScanLineOther(int Row, TIEDataAccess access) {
  // Maps a caller row to a storage row. With a bottom-left origin they are equal; otherwise they
  // are flipped, so row 0 of a 100-row image is storage row 99.
  const std::int64_t r = (fOrigin == ieboBOTTOMLEFT) ? Row : std::int64_t(fHeight) - 1 - Row;
  // For example, storage row 250 with 100 rows per fragment is fragment 2, offset 50 * fRowLen.
  if (fFragmentsCount > 0)
    return fFragments[static_cast<std::size_t>(r / fRowsPerFragment)] + (r % fRowsPerFragment) * fRowLen;
  // No file mapping means no row. Callers must handle nullptr.
  if (!fmemmap || !fmemmap->IsAllocated()) return nullptr;
  // A file row has at most one buffer at a time (the working row, a held row,
  // or both sharing it): two copies of a row would overwrite each other's
  // changes when they are stored.
  if (fWorkingMap) {
    // The same row is reused only while its mapping still has a nonzero access count; the new
    // access is added to it.
    if (fWorkingRow == Row && fmemmap->MappedAccess(fWorkingMap) != 0) {
      fmemmap->AddMappedAccess(fWorkingMap, access);
      return fWorkingMap;
    }
    // Fetching a different row stores or unmaps the previous one. A pointer returned earlier is
    // therefore valid only until the next fetch of another row, unless GetRow holds it.
    ReleaseWorkingRow();
  }
  // A row that GetRow holds is shared rather than mapped a second time.
  for (std::size_t i = 0; i < fScanlinesToUnMapRow.size(); ++i)
    if (fScanlinesToUnMapRow[i] == Row) {
      fWorkingMap = fScanlinesToUnMapPtr[i];
      fWorkingRow = Row;
      fmemmap->AddMappedAccess(fWorkingMap, access);
      return fWorkingMap;
    }
  fWorkingMap = fmemmap->Map(r * fRowLen, fRowLen, access);
  fWorkingRow = Row;
  return fWorkingMap;
}

// A linear search over the held buffers; a buffer appears once per GetRow still outstanding.
bool TIEBitmap::RowHeld(const std::uint8_t* buffer) const {
  return std::find(fScanlinesToUnMapPtr.begin(), fScanlinesToUnMapPtr.end(), buffer) != fScanlinesToUnMapPtr.end();
}

// Stores the working row; a buffer that GetRow still holds stays mapped for its holder.
void TIEBitmap::ReleaseWorkingRow() {
  if (!fWorkingMap) return;
  if (RowHeld(fWorkingMap))
    fmemmap->Store(fWorkingMap);
  else
    fmemmap->UnMap(fWorkingMap);
  fWorkingMap = nullptr;
  fWorkingRow = -1;
}

// For file storage, each call records one more hold, even on a row already held, and each hold
// needs its own FreeRow. Memory and fragment storage go through GetScanLine and hold nothing.
std::uint8_t* TIEBitmap::GetRow(int Row) {
  if (!fMemory && fFragmentsCount == 0 && fmemmap->IsAllocated()) {
    std::uint8_t* p = nullptr;
    if (fWorkingMap && fWorkingRow == Row && fmemmap->MappedAccess(fWorkingMap) != 0) {
      p = fWorkingMap;
    } else {
      for (std::size_t i = 0; i < fScanlinesToUnMapRow.size() && !p; ++i)
        if (fScanlinesToUnMapRow[i] == Row) p = fScanlinesToUnMapPtr[i];
    }
    if (p) {
      // Held rows use the bitmap-wide access mode fAccess, not a per-call mode.
      fmemmap->AddMappedAccess(p, fAccess);
    } else {
      const std::int64_t r = (fOrigin == ieboBOTTOMLEFT) ? Row : std::int64_t(fHeight) - 1 - Row;
      p = fmemmap->Map(r * fRowLen, fRowLen, fAccess);
    }
    // A failed Map is not recorded and returns nullptr.
    if (p) {
      fScanlinesToUnMapPtr.push_back(p);
      fScanlinesToUnMapRow.push_back(Row);
    }
    return p;
  }
  return GetScanLine(Row);
}

// Removes one hold of Row. Rows that were never held, as with any memory bitmap, are ignored.
void TIEBitmap::FreeRow(int Row) {
  for (std::size_t i = 0; i < fScanlinesToUnMapRow.size(); ++i) {
    if (fScanlinesToUnMapRow[i] == Row) {
      std::uint8_t* p = fScanlinesToUnMapPtr[i];
      fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + static_cast<std::ptrdiff_t>(i));
      fScanlinesToUnMapRow.erase(fScanlinesToUnMapRow.begin() + static_cast<std::ptrdiff_t>(i));
      // For example, two GetRow calls on one row leave two entries. The first FreeRow removes one,
      // finds the buffer still held and returns; the second stores or unmaps it.
      if (RowHeld(p)) return;  // held again: the last FreeRow stores it
      // Shared with the working row: stored now, and kept for GetScanLine's pointer.
      if (p == fWorkingMap)
        fmemmap->Store(p);
      else
        fmemmap->UnMap(p);
      return;
    }
  }
}

// Width is ignored. Formats below 8 bits return the row start, since a column cannot be addressed
// by byte there. At 24 bits, Col 10 starts 30 bytes in.
std::uint8_t* TIEBitmap::GetSegment(int Row, int Col, int Width) {
  (void)Width;
  std::uint8_t* row = GetScanLine(Row);
  if (!row || fBitCount < 8) return row;
  return row + std::int64_t(fBitCount / 8) * Col;
}

// The const_cast exists because fetching a file row changes the working-row bookkeeping. The
// pointer lasts until another row is fetched.
const std::uint8_t* TIEBitmap::ReadRowForCopy(int Row) const {
  if (fMemory) return MemoryRow(Row);
  return const_cast<TIEBitmap*>(this)->GetScanLineOther(Row, iedRead);
}

std::uint8_t* TIEBitmap::WriteRowForCopy(int Row) {
  if (fMemory) return MemoryRow(Row);
  return GetScanLineOther(Row, iedWrite);
}

// ---------------------------------------------------------------------------
// Palette

TRGB TIEBitmap::GetPalette(int index) const {
  // An out-of-range index or a missing palette reads as black.
  if (index < 0 || index >= fRGBPaletteLen || !fRGBPalette) return TRGB{0, 0, 0};
  return fRGBPalette[static_cast<std::size_t>(index)];
}

void TIEBitmap::SetPalette(int index, TRGB Value) {
  // Writes outside the palette are dropped silently.
  if (index < 0 || index >= fRGBPaletteLen || !fRGBPalette) return;
  fRGBPalette[static_cast<std::size_t>(index)] = Value;
}

// Makes a deep copy. A source without a palette clears Dest's palette and sets its used count to
// 256.
void TIEBitmap::CopyPaletteTo(TIEBitmap& Dest) const {
  if (&Dest == this) return;
  if (fRGBPalette && fRGBPaletteLen > 0) {
    Dest.fRGBPalette = std::make_unique<TRGB[]>(static_cast<std::size_t>(fRGBPaletteLen));
    std::copy_n(fRGBPalette.get(), fRGBPaletteLen, Dest.fRGBPalette.get());
    Dest.fRGBPaletteLen = fRGBPaletteLen;
    Dest.fPaletteUsed = fPaletteUsed;
  } else {
    Dest.fRGBPalette.reset();
    Dest.fRGBPaletteLen = 0;
    Dest.fPaletteUsed = 256;
  }
}

// ---------------------------------------------------------------------------
// Alpha plane

std::unique_ptr<TIEBitmap> TIEBitmap::NewAlphaPlane() const {
  // Builds only the configuration, with no storage: the location choice, file threshold and
  // allocator are inherited, and the format is 8-bit gray.
  auto a = std::make_unique<TIEBitmap>();
  a->fIsAlpha = true;
  a->fLocation = (fLocation == ieTBitmap) ? ieMemory : fLocation;
  a->fMinFileSize = fMinFileSize;
  a->fMemoryAllocator = fMemoryAllocator;
  a->SetFormatFields(ie8g);
  return a;
}

TIEBitmap* TIEBitmap::AlphaChannel() {
  // An alpha plane has no alpha of its own.
  if (fIsAlpha) return nullptr;
  if (!fAlphaChannel) {
    fAlphaChannel = NewAlphaPlane();
    // Created on first use and filled with 255 when the image has dimensions. Even Alpha() reads
    // therefore allocate a whole plane.
    if (fWidth > 0 && fHeight > 0 && fAlphaChannel->Allocate(fWidth, fHeight, ie8g)) fAlphaChannel->Fill(255);
  }
  return fAlphaChannel.get();
}

std::uint8_t TIEBitmap::Alpha(int x, int y) {
  TIEBitmap* a = AlphaChannel();
  // The fixed 255 is returned only when this bitmap is itself an alpha plane.
  return a ? a->Pixels_ie8(x, y) : 255;
}

void TIEBitmap::SetAlpha(int x, int y, std::uint8_t v) {
  if (TIEBitmap* a = AlphaChannel()) a->SetPixels_ie8(x, y, v);
}

// Blending happens only for 24-bit RGB with a plane of matching size. In every case the plane is
// then dropped.
void TIEBitmap::RemoveAlphaChannel(bool Merge, TRGB BackgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  const TIEBitmap& a = *fAlphaChannel;
  if (Merge && fPixelFormat == ie24RGB && HasStorage() && a.fWidth == fWidth && a.fHeight == fHeight) {
    // The order b, g, r matches the byte order within a 24-bit pixel (c = 0 is blue).
    const int bg[3] = {BackgroundColor.b, BackgroundColor.g, BackgroundColor.r};
    for (int y = 0; y < fHeight; ++y) {
      std::uint8_t* row = GetScanLine(y);
      const std::uint8_t* arow = a.ReadRowForCopy(y);
      for (int x = 0; x < fWidth; ++x) {
        const int alpha = arow[x];
        for (int c = 0; c < 3; ++c) {
          std::uint8_t& v = row[3 * std::int64_t(x) + c];
          // v' = bg + floor((v - bg) * alpha / 256). For example, with bg 255, v 0 and alpha 128,
          // -32640 >> 8 = -128, so v' = 127. Full alpha may still lose one step: with bg 0 and v
          // 100, alpha 255 gives 99.
          v = static_cast<std::uint8_t>(bg[c] + (((v - bg[c]) * alpha) >> 8));  // floor division
        }
      }
    }
  }
  // The 16-bit plane goes too, since it only has meaning beside the 8-bit plane.
  fAlphaChannel.reset();
  fDeepAlpha.reset();
}

// The 16-bit plane is returned only while it agrees with the 8-bit plane: same size, ie16g and
// ie8g formats, and every deep sample's second byte equal to the 8-bit alpha. For example, bytes
// 0x34, 0x12 need alpha 0x12. Any edit to the 8-bit plane makes this return nullptr.
const TIEBitmap* TIEBitmap::DeepAlpha() const {
  const TIEBitmap* a = fAlphaChannel.get();
  const TIEBitmap* d = fDeepAlpha.get();
  if (a == nullptr || d == nullptr || d->fPixelFormat != ie16g || a->fPixelFormat != ie8g) return nullptr;
  if (d->fWidth != fWidth || d->fHeight != fHeight || a->fWidth != fWidth || a->fHeight != fHeight) return nullptr;
  for (int y = 0; y < fHeight; ++y) {
    const std::uint8_t* high = a->GetScanLine(y);
    const std::uint8_t* deep = d->GetScanLine(y);
    for (int x = 0; x < fWidth; ++x)
      if (deep[2 * std::int64_t(x) + 1] != high[x]) return nullptr;
  }
  return d;
}

void TIEBitmap::SyncFull() {
  if (IsEmpty() || !HasStorage()) {
    fFull = false;
    return;
  }
  // Only bytes holding pixels are tested, not row padding. For example, width 10 at 1 bit tests 2
  // bytes, including the 6 unused bits of the second.
  const std::int64_t used = (std::int64_t(fWidth) * fBitCount + 7) / 8;
  for (int y = 0; y < fHeight; ++y) {
    const std::uint8_t* row = ReadRowForCopy(y);
    if (std::any_of(row, row + used, [](std::uint8_t b) { return b != 255; })) {
      fFull = false;
      return;
    }
  }
  fFull = true;
}

// ---------------------------------------------------------------------------
// Whole-image copies

void TIEBitmap::CopyRowsFrom(const TIEBitmap& src, std::int64_t bytes, int rows) {
  // Rows where either side gives nullptr are skipped without any error.
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* s = src.ReadRowForCopy(y);
    std::uint8_t* d = WriteRowForCopy(y);
    if (s && d) std::memcpy(d, s, static_cast<std::size_t>(bytes));
  }
  // Store the last row now, so the file never lags behind a finished copy.
  ReleaseWorkingRow();
}

void TIEBitmap::CopyPixelsFrom(const TIEBitmap& src) {
  // The fast path needs both bitmaps in file storage with the same orientation, row length and
  // height; the whole buffer is then copied in one go.
  const bool bothFiles = !fMemory && fFragmentsCount == 0 && fmemmap->IsAllocated() && !src.fMemory &&
                         src.fFragmentsCount == 0 && src.fmemmap->IsAllocated();
  if (bothFiles && src.fOrigin == fOrigin && src.fRowLen == fRowLen && src.fHeight == fHeight) {
    src.fmemmap->Flush();  // rows still fetched on the source hold its newest pixels
    // The destination's mapped rows are discarded unstored, since they are about to be
    // overwritten. Its row bookkeeping is cleared, so rows held through GetRow become invalid.
    fmemmap->DiscardAll();
    fWorkingMap = nullptr;
    fWorkingRow = -1;
    fScanlinesToUnMapPtr.clear();
    fScanlinesToUnMapRow.clear();
    IECopyFileBuffer(*src.fmemmap, *fmemmap, fRowLen * fHeight);
    return;
  }
  // If the layouts differ, only the overlap is copied: the smaller row length over the smaller
  // height.
  CopyRowsFrom(src, std::min(fRowLen, src.fRowLen), std::min(fHeight, src.fHeight));
}

void TIEBitmap::Assign(const TIEBitmap& Source) {
  if (&Source == this) return;
  // Bit alignment must be copied before Allocate, which computes fRowLen from it.
  fBitAlignment = Source.fBitAlignment;
  // Forces Allocate to free and reallocate even for matching geometry, so no stale alpha or
  // palette remains.
  fFullReallocate = true;
  // A source without storage leaves this empty but with the source's format.
  if (Source.HasStorage() && !Source.IsEmpty()) {
    if (Allocate(Source.fWidth, Source.fHeight, Source.fPixelFormat)) CopyPixelsFrom(Source);
  } else {
    FreeImage(true);
    SetFormatFields(Source.fPixelFormat);
  }
  if (!fIsAlpha) {
    fAlphaChannel.reset();
    // The alpha plane is copied only when this bitmap obtained storage. The deep plane below
    // additionally needs that alpha plane.
    if (Source.fAlphaChannel && HasStorage()) {
      fAlphaChannel = NewAlphaPlane();
      fAlphaChannel->Assign(*Source.fAlphaChannel);
      fAlphaChannel->fIsAlpha = true;
    }
    fDeepAlpha.reset();
    if (Source.fDeepAlpha && fAlphaChannel) {
      fDeepAlpha = std::make_unique<TIEBitmap>();
      // The deep plane follows the alpha plane's storage location.
      fDeepAlpha->SetLocation(fAlphaChannel->Location());
      fDeepAlpha->Assign(*Source.fDeepAlpha);
    }
  }
  Source.CopyPaletteTo(*this);
  fFull = Source.fFull;
  fDefaultDitherMethod = Source.fDefaultDitherMethod;
  // Set again because Allocate cleared it; the next Allocate will reallocate.
  fFullReallocate = true;
}

// Copies pixels and palette only. The existing alpha plane is taken out before Allocate, which
// would free it, and put back afterwards.
void TIEBitmap::AssignImage(const TIEBitmap& Source) {
  if (&Source == this || Source.IsEmpty() || !Source.HasStorage()) return;
  std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
  if (Allocate(Source.fWidth, Source.fHeight, Source.fPixelFormat)) CopyPixelsFrom(Source);
  Source.CopyPaletteTo(*this);
  fFull = false;
  fAlphaChannel = std::move(alpha);
  // A kept plane must match the new size, or readers of it would run off its rows.
  if (fAlphaChannel && HasStorage() && (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight))
    fAlphaChannel->Resize(fWidth, fHeight, 255, 255);
}

// Moves all storage and settings into Target, whose previous contents are freed first. Pointers
// are copied and then forgotten here, so only Target frees them.
void TIEBitmap::SwitchTo(TIEBitmap& Target) {
  if (&Target == this) return;
  Target.FreeImage(true);
  // Swapping rather than moving leaves this bitmap with Target's now-deallocated file buffer, so
  // fmemmap never becomes null.
  std::swap(Target.fmemmap, fmemmap);
  Target.fWorkingMap = fWorkingMap;
  Target.fWorkingRow = fWorkingRow;
  Target.fScanlinesToUnMapPtr = std::move(fScanlinesToUnMapPtr);
  Target.fScanlinesToUnMapRow = std::move(fScanlinesToUnMapRow);
  Target.fRGBPalette = std::move(fRGBPalette);
  Target.fRGBPaletteLen = fRGBPaletteLen;
  Target.fAlphaChannel = std::move(fAlphaChannel);
  Target.fDeepAlpha = std::move(fDeepAlpha);
  Target.fMemory = fMemory;
  Target.fRealMemory = fRealMemory;
  Target.fRealMemorySize = fRealMemorySize;
  Target.fRealMemoryFromSystem = fRealMemoryFromSystem;
  Target.fFragments = std::move(fFragments);
  Target.fFragmentSize = fFragmentSize;
  Target.fFragmentsCount = fFragmentsCount;
  Target.fRowsPerFragment = fRowsPerFragment;
  Target.fOrigin = fOrigin;
  Target.fWidth = fWidth;
  Target.fHeight = fHeight;
  Target.fBitCount = fBitCount;
  Target.fChannelCount = fChannelCount;
  Target.fRowLen = fRowLen;
  Target.fPixelFormat = fPixelFormat;
  Target.fLocation = fLocation;
  Target.fFull = fFull;
  Target.fEncapsulatedFromMemory = fEncapsulatedFromMemory;
  Target.fEncapsulatedFromTBitmap = fEncapsulatedFromTBitmap;
  Target.fMinFileSize = fMinFileSize;
  Target.fDefaultDitherMethod = fDefaultDitherMethod;
  Target.fPaletteUsed = fPaletteUsed;
  Target.fBlackValue = fBlackValue;
  Target.fWhiteValue = fWhiteValue;
  Target.fBitAlignment = fBitAlignment;
  Target.fMemoryAllocator = fMemoryAllocator;
  Target.fFullReallocate = fFullReallocate;
  Target.fAccess = fAccess;

  // This bitmap keeps its settings but owns no storage any more.
  ResetStorageFields();
  // Format and settings stay, but zero dimensions make IsEmpty true.
  fRGBPaletteLen = 0;
  fWidth = 0;
  fHeight = 0;
  fRowLen = 0;
  fFull = false;
  fEncapsulatedFromMemory = false;
  fEncapsulatedFromTBitmap = false;
  fFullReallocate = true;
}

// Wraps the caller's buffer without copying, and the buffer is never freed here. It must hold
// bmpHeight rows of IEBitmapRowLen bytes each, laid out for the given Origin.
void TIEBitmap::EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                                  bool DoFreeImage, TIEBitmapOrigin Origin) {
  // With DoFreeImage false, the palette and alpha planes are kept.
  if (DoFreeImage)
    FreeImage(true);
  else
    ReleaseStorage();
  // Cleared before validation, so a rejected call leaves no bitmap marked encapsulated.
  fEncapsulatedFromMemory = false;
  if (!mem || bmpWidth <= 0 || bmpHeight <= 0 || !ValidFormat(bmpPixelFormat)) {
    // On rejection the format fields keep their previous values.
    fWidth = fHeight = 0;
    fRowLen = 0;
    return;
  }
  SetFormatFields(bmpPixelFormat);
  fWidth = bmpWidth;
  fHeight = bmpHeight;
  fRowLen = IEBitmapRowLen(bmpWidth, fBitCount, fBitAlignment);
  fOrigin = Origin;
  fLocation = ieMemory;
  fMemory = static_cast<std::uint8_t*>(mem);
  fEncapsulatedFromMemory = true;
  fFull = false;
  fFullReallocate = false;
  // An existing palette is kept, which matters when DoFreeImage is false.
  if (fPixelFormat == ie8p && !fRGBPalette) {
    fRGBPalette = std::make_unique<TRGB[]>(256);
    fRGBPaletteLen = 256;
  }
}

}  // namespace quire
