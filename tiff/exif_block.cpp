#include "tiff/exif_block.h"

#include <cstring>

#include "raster/convert.h"
#include "tiff/exif_carry.h"
#include "tiff/tiffinsert.h"
#include "tiff/tiffread.h"
#include "tiff/tiffwrite.h"

namespace quire {

namespace {

constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

std::vector<std::uint8_t> WithPrefix(const std::vector<std::uint8_t>& tiff, bool prefix) {
  std::vector<std::uint8_t> out;
  out.reserve(tiff.size() + 6);
  if (prefix) out.assign(kPrefix, kPrefix + 6);
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

// Appends the thumbnail as a second directory; false when it could not be written.
bool AddThumbnail(TMemoryStream& ms, TIEBitmap& thumbnail, const TIOParamsVals& params) {
  TIOParamsVals t;
  t.TIFF_ImageIndex = 1;
  t.TIFF_Compression = ioTIFF_OLDJPEG;
  t.TIFF_JPEGQuality = params.TIFF_JPEGQuality;
  // A reduced image at the resolution thumbnails are made for, not at none.
  t.TIFF_NewSubfileType = 1;
  t.SetDpiX(72);
  t.SetDpiY(72);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  ms.Seek(0, soBeginning);
  return InsertTIFFPage(ms, &thumbnail, progress, t) == 2 && !aborting;
}

}  // namespace

std::vector<std::uint8_t> BuildEXIFBlock(TIOParamsVals& params, bool withPrefix) {
  if (params.EXIF_Carried.Known) {
    // A block read from the source goes back as it came, with what the run changed.
    std::vector<std::uint8_t> patched;
    const std::int64_t limit = withPrefix ? kEXIFMaxPayload - 6 : std::int64_t(1) << 24;
    if (PatchedEXIFBlock(params, limit, patched)) return WithPrefix(patched, withPrefix);
    if (!CarriedHasContent(params)) return {};
  }
  TMemoryStream ms;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  WriteTIFFPage(ms, false, nullptr, progress, params);
  const std::vector<std::uint8_t> plain = ms.Data();
  if (!params.EXIF_Carried.Known && params.EXIF_Bitmap != nullptr && !params.EXIF_Bitmap->IsEmpty() && !aborting) {
    // The thumbnail is optional: when it cannot be added or does not fit in one
    // APP1 segment, the block goes without it.
    if (AddThumbnail(ms, *params.EXIF_Bitmap, params) &&
        static_cast<std::int64_t>(ms.Data().size()) + 6 <= kEXIFMaxPayload)
      return WithPrefix(ms.Data(), withPrefix);
  }
  return WithPrefix(plain, withPrefix);
}

bool ParseEXIFBlock(const std::uint8_t* payload, std::int64_t length, TIOParamsVals& params) {
  if (payload == nullptr || length < 4 || std::memcmp(payload, "Exif", 4) != 0) return false;
  if (length < 6 + 8) return false;
  TMemoryStream ms(std::vector<std::uint8_t>(payload + 6, payload + length));
  TIOParamsVals tmp;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TTIFFReadOptions options;
  options.IgnoreAlpha = true;
  int pages = 0;
  // The page directory has no image size: the read reports that, and it does not matter here.
  TTIFFChain chain;
  options.Chain = &chain;
  ReadTIFFPage(nullptr, ms, pages, nullptr, true, progress, &tmp, options);
  // A first directory that cannot be read still counts as a page, so that a reader of
  // the pages meets the damage; here it means there is no EXIF to take.
  if (chain.Count == 0) return false;
  params.AssignEXIF(tmp);
  params.EXIF_Carried.Block.assign(payload + 6, payload + length);
  params.EXIF_HasEXIFData = true;
  if (params.EXIF_Bitmap == nullptr) params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  TIEBitmap& thumb = *params.EXIF_Bitmap;
  thumb.FreeImage(true);
  TIOParamsVals second;
  second.TIFF_ImageIndex = 1;
  aborting = false;
  options.Thumbnail = true;
  ms.Seek(0, soBeginning);
  ReadTIFFPage(&thumb, ms, pages, nullptr, false, progress, &second, options);
  if (aborting) thumb.FreeImage(true);
  if (!thumb.IsEmpty()) AdjustOrientation(thumb, params.TIFF_Orientation());
  return true;
}

}  // namespace quire
