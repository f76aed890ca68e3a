// TIEBitmap: the in-memory raster image of the system. Rows are addressed with
// row 0 at the top whatever the storage order; pixels live in process memory
// (one aligned block or equal fragments) or in a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quire {

// ---------------------------------------------------------------------------
// Enumerations

enum TIEPixelFormat : std::uint8_t {
  ienull = 0,
  ie1g = 1,
  ie8p = 2,
  ie8g = 3,
  ie16g = 4,
  ie24RGB = 5,
  ie32f = 6,
  ieCMYK = 7,
  ie48RGB = 8,
  ieCIELab = 9,
  ie32RGB = 10
};

// Bits per pixel and channel count, indexed by the format value.
inline constexpr int IEPixelFormat2BitCount[11] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
inline constexpr int IEPixelFormat2ChannelCount[11] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

enum TIELocation : std::uint8_t { ieMemory = 0, ieFile = 1, ieTBitmap = 2 };

enum TIEBitmapOrigin : std::uint8_t { ieboBOTTOMLEFT = 0, ieboTOPLEFT = 1 };

enum TIEMemoryAllocator : std::uint8_t { iemaVCL = 0, iemaSystem = 1, iemaAuto = 2 };

enum TIEDitherMethod : std::uint8_t { ieOrdered = 0, ieThreshold = 1 };

enum TIEHAlign : std::uint8_t { iehLeft = 0, iehCenter = 1, iehRight = 2 };
enum TIEVAlign : std::uint8_t { ievTop = 0, ievCenter = 1, ievBottom = 2 };

// Data access flags; TIEDataAccess is a set of them (bitwise or).
enum TIEDataAccessFlag : std::uint8_t { iedRead = 1, iedWrite = 2 };
using TIEDataAccess = std::uint8_t;

// ---------------------------------------------------------------------------
// Pixel records (packed, fields in memory order)

#pragma pack(push, 1)
struct TRGB {
  std::uint8_t b, g, r;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
struct TRGBA {
  std::uint8_t b, g, r, a;
  friend bool operator==(const TRGBA&, const TRGBA&) = default;
};
struct TRGB48 {
  std::uint16_t r, g, b;
  friend bool operator==(const TRGB48&, const TRGB48&) = default;
};
struct TCMYK {
  std::uint8_t c, m, y, k;
  friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
struct TCIELab {
  std::uint8_t l;
  std::int8_t a, b;
  friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
#pragma pack(pop)

static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6);
static_assert(sizeof(TCMYK) == 4 && sizeof(TCIELab) == 3);

// Platform colour value 0x00BBGGRR.
using TColor = std::uint32_t;

inline TRGB TColor2TRGB(TColor c) {
  return TRGB{static_cast<std::uint8_t>((c >> 16) & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
              static_cast<std::uint8_t>(c & 0xFF)};
}
inline TColor TRGB2TColor(TRGB c) {
  return static_cast<TColor>(c.r) | (static_cast<TColor>(c.g) << 8) | (static_cast<TColor>(c.b) << 16);
}
inline TRGB CreateRGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return TRGB{b, g, r}; }

// Bytes per row for a width, bits per pixel and bit alignment (64-bit arithmetic).
std::int64_t IEBitmapRowLen(std::int64_t width, std::int64_t bitCount, std::int32_t bitAlignment);

// ---------------------------------------------------------------------------
// Process-wide storage settings, read by every bitmap.

struct TIEStorageSettings {
  std::int64_t DefaultMinFileSize = -1;  // -1: automatic (from the physical memory)
  bool MemoryFallbackToFile = true;      // a failed memory allocation may use a temporary file
  bool UseFragments = true;              // a failed single block may be split into fragments
  std::string TempFolder;                // empty: the user's temporary folder
};
TIEStorageSettings& IEStorageSettings();

// Total physical memory in bytes, 0 when unknown.
std::int64_t IEGetPhysicalMemory();

class TIEFileBuffer;  // temporary-file storage (raster/storage.h)

// ---------------------------------------------------------------------------

class TIEBaseBitmap {
public:
  TIEDataAccess Access() const { return fAccess; }
  void SetAccess(TIEDataAccess v) { fAccess = v; }

protected:
  TIEDataAccess fAccess = iedRead | iedWrite;
};

class TIEBitmap : public TIEBaseBitmap {
public:
  TIEBitmap();
  TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat);
  // Independent copy (Assign).
  TIEBitmap(const TIEBitmap& image);
  TIEBitmap& operator=(const TIEBitmap&) = delete;
  ~TIEBitmap();

  // Storage. Allocate returns false (leaving 0x0) when no storage could be had;
  // the contents of a fresh allocation are undefined.
  bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat);
  void FreeImage(bool freeAlpha);
  bool IsEmpty() const;

  // Geometry and format.
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  void SetWidth(int v);
  void SetHeight(int v);
  TIEPixelFormat PixelFormat() const { return fPixelFormat; }
  // Converts the pixels (CopyAndConvertFormat) when the value changes.
  void SetPixelFormat(TIEPixelFormat v);
  int BitCount() const { return fBitCount; }
  int ChannelCount() const { return fChannelCount; }
  std::int64_t Rowlen() const { return fRowLen; }
  TIELocation Location() const { return fLocation; }
  // Moves the pixels; ieTBitmap is not available and is taken as ieMemory.
  void SetLocation(TIELocation v);
  TIEBitmapOrigin Origin() const { return fOrigin; }
  int BitAlignment() const { return fBitAlignment; }
  // Accepts positive multiples of 8; re-lays the rows of an allocated image.
  void SetBitAlignment(int v);
  std::int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(std::int64_t v) { fMinFileSize = v; }
  TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TIEMemoryAllocator v) { fMemoryAllocator = v; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod v) { fDefaultDitherMethod = v; }
  int PaletteUsed() const { return fPaletteUsed; }
  void SetPaletteUsed(int v) { fPaletteUsed = v; }
  bool Full() const { return fFull; }
  void SetFull(bool v) { fFull = v; }
  bool IsAlpha() const { return fIsAlpha; }
  void SetIsAlpha(bool v) { fIsAlpha = v; }
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double v) { fBlackValue = v; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double v) { fWhiteValue = v; }
  bool EncapsulatedFromTBitmap() const { return fEncapsulatedFromTBitmap; }
  void SetEncapsulatedFromTBitmap(bool v) { fEncapsulatedFromTBitmap = v; }
  bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }
  void SetEncapsulatedFromMemory(bool v) { fEncapsulatedFromMemory = v; }
  bool FullReallocate() const { return fFullReallocate; }
  void SetFullReallocate(bool v) { fFullReallocate = v; }
  int FragmentsCount() const { return fFragmentsCount; }

  // Rows. For a memory bitmap GetScanLine is plain arithmetic and may be called
  // from several threads at once. For a file bitmap the pointer stays valid only
  // until the next GetScanLine on the same bitmap (the row is written back then).
  std::uint8_t* GetScanLine(int Row) {
    if (fMemory) return MemoryRow(Row);
    return GetScanLineOther(Row, fAccess);
  }
  // Read-only view; a file bitmap fetches the row without writing it back.
  const std::uint8_t* GetScanLine(int Row) const {
    if (fMemory) return MemoryRow(Row);
    return const_cast<TIEBitmap*>(this)->GetScanLineOther(Row, static_cast<TIEDataAccess>(fAccess & iedRead));
  }
  std::uint8_t* ScanLine(int Row) { return GetScanLine(Row); }
  // Like GetScanLine, but a file row stays fetched until FreeRow(Row) or FreeImage.
  std::uint8_t* GetRow(int Row);
  void FreeRow(int Row);
  // GetScanLine(Row) + (BitCount div 8) * Col (the row start for ie1g).
  std::uint8_t* GetSegment(int Row, int Col, int Width);

  // Typed pixel access (no range checks).
  bool Pixels_ie1g(int x, int y) const {
    return (GetScanLine(y)[x >> 3] & (0x80 >> (x & 7))) != 0;
  }
  void SetPixels_ie1g(int x, int y, bool v) {
    std::uint8_t* p = GetScanLine(y) + (x >> 3);
    const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (x & 7));
    *p = v ? static_cast<std::uint8_t>(*p | m) : static_cast<std::uint8_t>(*p & ~m);
  }
  std::uint8_t Pixels_ie8(int x, int y) const { return GetScanLine(y)[x]; }
  void SetPixels_ie8(int x, int y, std::uint8_t v) { GetScanLine(y)[x] = v; }
  std::uint16_t Pixels_ie16g(int x, int y) const { return Get<std::uint16_t>(x, y); }
  void SetPixels_ie16g(int x, int y, std::uint16_t v) { Put(x, y, v); }
  TRGB Pixels_ie24RGB(int x, int y) const { return Get<TRGB>(x, y); }
  void SetPixels_ie24RGB(int x, int y, TRGB v) { Put(x, y, v); }
  TRGBA Pixels_ie32RGB(int x, int y) const { return Get<TRGBA>(x, y); }
  void SetPixels_ie32RGB(int x, int y, TRGBA v) { Put(x, y, v); }
  TRGB48 Pixels_ie48RGB(int x, int y) const { return Get<TRGB48>(x, y); }
  void SetPixels_ie48RGB(int x, int y, TRGB48 v) { Put(x, y, v); }
  TCMYK Pixels_ieCMYK(int x, int y) const { return Get<TCMYK>(x, y); }
  void SetPixels_ieCMYK(int x, int y, TCMYK v) { Put(x, y, v); }
  TCIELab Pixels_ieCIELab(int x, int y) const { return Get<TCIELab>(x, y); }
  void SetPixels_ieCIELab(int x, int y, TCIELab v) { Put(x, y, v); }
  float Pixels_ie32f(int x, int y) const { return Get<float>(x, y); }
  void SetPixels_ie32f(int x, int y, float v) { Put(x, y, v); }
  TRGB* PPixels_ie24RGB(int x, int y) { return reinterpret_cast<TRGB*>(GetScanLine(y) + 3 * std::int64_t(x)); }
  TRGBA* PPixels_ie32RGB(int x, int y) { return reinterpret_cast<TRGBA*>(GetScanLine(y) + 4 * std::int64_t(x)); }
  TRGB48* PPixels_ie48RGB(int x, int y) { return reinterpret_cast<TRGB48*>(GetScanLine(y) + 6 * std::int64_t(x)); }
  // Any format as TRGB (see the per-format rules in Pixels()).
  TRGB Pixels(int x, int y) const;
  // Alpha plane value (creates the plane).
  std::uint8_t Alpha(int x, int y);
  void SetAlpha(int x, int y, std::uint8_t v);

  // Palette (indices outside 0..PaletteLength-1 are ignored).
  TRGB GetPalette(int index) const;
  void SetPalette(int index, TRGB Value);
  TRGB* PaletteBuffer() { return fRGBPalette.get(); }
  const TRGB* PaletteBuffer() const { return fRGBPalette.get(); }
  int PaletteLength() const { return fRGBPaletteLen; }
  void CopyPaletteTo(TIEBitmap& Dest) const;

  // Alpha plane: an ie8g bitmap of the same size, owned.
  // Creates it filled with 255 (Full true); an alpha plane has none (null).
  TIEBitmap* AlphaChannel();
  bool HasAlphaChannel() const { return fAlphaChannel != nullptr; }
  TIEBitmap* AlphaChannelOpt() { return fAlphaChannel.get(); }
  const TIEBitmap* AlphaChannelOpt() const { return fAlphaChannel.get(); }
  void RemoveAlphaChannel(bool Merge = false, TRGB BackgroundColor = TRGB{255, 255, 255});
  void SyncFull();
  // A deep page's alpha at 16 bits (ie16g), kept beside the 8-bit plane that every
  // other routine uses and that holds its high bytes. DeepAlpha gives it only while
  // it still matches that plane (same size, same high bytes): a routine that changed
  // the 8-bit plane alone leaves it unused rather than wrong.
  const TIEBitmap* DeepAlpha() const;
  TIEBitmap* DeepAlphaPlane() { return fDeepAlpha.get(); }  // as held, unchecked
  void SetDeepAlpha(std::unique_ptr<TIEBitmap> plane) { fDeepAlpha = std::move(plane); }

  // Whole-image operations.
  void Assign(const TIEBitmap& Source);
  void AssignImage(const TIEBitmap& Source);
  void SwitchTo(TIEBitmap& Target);
  // Uses the caller's buffer in place (never released by the bitmap).
  void EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat, bool DoFreeImage,
                         TIEBitmapOrigin Origin = ieboBOTTOMLEFT);
  void Fill(double Value);
  void FillRect(int x1, int y1, int x2, int y2, double Value);
  // Changes the canvas size; new area gets BackgroundValue (as in Fill) and
  // AlphaValue in the alpha plane (created when AlphaValue < 255).
  void Resize(int NewWidth, int NewHeight, double BackgroundValue = 0, double AlphaValue = 255,
              TIEHAlign HorizAlign = iehLeft, TIEVAlign VertAlign = ievTop);

  // Defined in raster/convert.cpp.
  void CopyAndConvertFormat(TIEBitmap& source);

private:
  std::uint8_t* MemoryRow(int Row) const {
    const std::int64_t r = (fOrigin == ieboBOTTOMLEFT) ? fHeight - 1 - std::int64_t(Row) : std::int64_t(Row);
    return fMemory + r * fRowLen;
  }
  std::uint8_t* GetScanLineOther(int Row, TIEDataAccess access);
  bool RowHeld(const std::uint8_t* buffer) const;
  void ReleaseWorkingRow();
  template <typename T> T Get(int x, int y) const {
    T v;
    std::memcpy(&v, GetScanLine(y) + sizeof(T) * std::int64_t(x), sizeof(T));
    return v;
  }
  template <typename T> void Put(int x, int y, const T& v) {
    std::memcpy(GetScanLine(y) + sizeof(T) * std::int64_t(x), &v, sizeof(T));
  }

  bool HasStorage() const;
  bool FailAllocate();
  void SetFormatFields(TIEPixelFormat pf);
  bool AllocateStorage(std::int64_t size);
  bool AllocateMemory(std::int64_t size);
  bool AllocateFragments();
  bool AllocateFile(std::int64_t size);
  void ReleaseStorage();
  void ResetStorageFields();
  // Row access for whole-image copies: reading never writes back, writing never reads.
  const std::uint8_t* ReadRowForCopy(int Row) const;
  std::uint8_t* WriteRowForCopy(int Row);
  void CopyRowsFrom(const TIEBitmap& src, std::int64_t bytes, int rows);
  void CopyPixelsFrom(const TIEBitmap& src);
  void TakeContentFrom(TIEBitmap& tmp);
  void PlaceFrom(const TIEBitmap& src, int dx, int dy);
  void ChangeSize(int w, int h);
  int MakePixelPattern(double Value, std::uint8_t* pat, bool& full) const;
  std::unique_ptr<TIEBitmap> NewAlphaPlane() const;

  std::unique_ptr<TIEFileBuffer> fmemmap;
  std::uint8_t* fWorkingMap = nullptr;
  std::unique_ptr<TRGB[]> fRGBPalette;
  int fRGBPaletteLen = 0;
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  std::unique_ptr<TIEBitmap> fDeepAlpha;
  std::uint8_t* fMemory = nullptr;    // one-block pixel buffer (aligned), else null
  void* fRealMemory = nullptr;        // the block as allocated
  std::size_t fRealMemorySize = 0;
  bool fRealMemoryFromSystem = false;  // released by munmap, else free
  std::vector<std::uint8_t*> fScanlinesToUnMapPtr;
  std::vector<int> fScanlinesToUnMapRow;
  TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
  int fWidth = 0;
  int fHeight = 0;
  int fBitCount = 0;
  int fChannelCount = 0;
  std::int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ienull;
  bool fIsAlpha = false;
  TIELocation fLocation = ieFile;
  bool fFull = false;
  bool fEncapsulatedFromTBitmap = false;
  bool fEncapsulatedFromMemory = false;
  std::int64_t fMinFileSize = 0;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  int fPaletteUsed = 256;
  double fBlackValue = 0;
  double fWhiteValue = 0;
  int fBitAlignment = 32;
  TIEMemoryAllocator fMemoryAllocator = iemaAuto;
  bool fFullReallocate = true;
  int fFragmentsCount = 0;
  int fRowsPerFragment = 0;
  std::vector<std::uint8_t*> fFragments;  // zero-filled system blocks
  std::size_t fFragmentSize = 0;
  int fWorkingRow = -1;
};

}  // namespace quire
