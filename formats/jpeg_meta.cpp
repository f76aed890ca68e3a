#include "formats/jpeg_meta.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "raster/convert.h"
#include "io/codepage.h"
#include "io/photoshop.h"
#include "tiff/exif_block.h"
#include "tiff/exif_carry.h"

namespace quire {

namespace {

// The first EXIF APP1 fills the EXIF fields; it gives the resolution when the
// header had none (1 x 1) and turns the picture upright when asked.
void TakeEXIF(TIOParamsVals& params, TIEBitmap* bitmap, bool decoded, bool dpiFromEXIF) {
  TIEMarkerList& list = params.JPEG_MarkerList;
  for (int i = 0; i < list.GetCount(); ++i) {
    const std::int64_t len = list.GetMarkerLength(i);
    const std::uint8_t* data = list.GetMarkerData(i);
    if (list.GetMarkerType(i) != kJPEGMarkerAPP1 || data == nullptr || len < 4 || std::memcmp(data, "Exif", 4) != 0)
      continue;
    if (!ParseEXIFBlock(data, len, params)) return;
    if (dpiFromEXIF) {
      const double f = params.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
      params.DpiFromFile = params.EXIF_ResolutionUnit != 1 && params.EXIF_XResolution() * f >= 1 &&
                           params.EXIF_YResolution() * f >= 1;
      params.SetDpiX(static_cast<std::int32_t>(std::clamp(params.EXIF_XResolution() * f, -2e9, 2e9)));
      params.SetDpiY(static_cast<std::int32_t>(std::clamp(params.EXIF_YResolution() * f, -2e9, 2e9)));
    }
    if (params.JPEG_EnableAdjustOrientation && decoded && bitmap != nullptr) {
      AdjustOrientation(*bitmap, params.EXIF_Orientation());
      params.SetEXIF_Orientation(1);
    } else {
      // The pixels stay as stored, so the page keeps the orientation that shows them
      // upright (the writers take it from the TIFF field).
      params.SetEXIF_Orientation(params.EXIF_Orientation());
    }
    return;
  }
}

// An XMP packet may come in UTF-16; the record keeps UTF-8, which every format's
// XMP holds and a copyright can be added to.
std::string XMPAsUTF8(const std::string& x) {
  if (x.size() < 4) return x;
  const auto u = [&x](std::size_t i) { return static_cast<unsigned char>(x[i]); };
  const bool bom = (u(0) == 0xFE && u(1) == 0xFF) || (u(0) == 0xFF && u(1) == 0xFE);
  const bool big = (u(0) == 0xFE && u(1) == 0xFF) || (u(0) == 0 && u(1) != 0);
  const bool little = (u(0) == 0xFF && u(1) == 0xFE) || (u(0) != 0 && u(1) == 0);
  if (!big && !little) return x;
  std::vector<std::uint8_t> b(x.begin() + (bom ? 2 : 0), x.end());
  if (big)
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
  return Utf16LEToWide(b.data(), b.size());
}

// IPTC and XMP from the kept markers.
void TakeMetadata(TIOParamsVals& params) {
  static const char ns[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
  TIEMarkerList& list = params.JPEG_MarkerList;
  bool iptc = false, xmp = false;
  for (int i = 0; i < list.GetCount(); ++i) {
    const std::uint8_t type = list.GetMarkerType(i);
    const std::int64_t len = list.GetMarkerLength(i);
    const std::uint8_t* data = list.GetMarkerData(i);
    if (data == nullptr) continue;
    if (type == kJPEGMarkerAPP13 && !iptc) iptc = params.IPTC_Info.LoadFromStandardBuffer(data, len);
    if (type == kJPEGMarkerAPP1 && !xmp && len >= 29 && std::memcmp(data, ns, 29) == 0) {
      params.XMP_Info = XMPAsUTF8(std::string(reinterpret_cast<const char*>(data) + 29, static_cast<std::size_t>(len - 29)));
      xmp = true;
    }
  }
}

bool IsPhotoshopAPP13(const TIEMarkerList& list, int i) {
  return list.GetMarkerType(i) == kJPEGMarkerAPP13 && list.GetMarkerLength(i) >= kPhotoshopAPP13Length &&
         std::memcmp(list.GetMarkerData(i), kPhotoshopAPP13, kPhotoshopAPP13Length) == 0;
}

// The Photoshop resources of the APP13 segments, in order, carried byte for byte,
// the IPTC records apart (a TIFF keeps them in a tag of their own). The resolution
// serves a page that has no other.
void TakePhotoshop(TIOParamsVals& params) {
  const TIEMarkerList& list = params.JPEG_MarkerList;
  TIOCarriedMeta& c = params.EXIF_Carried;
  std::vector<std::uint8_t> all;
  for (int i = 0; i < list.GetCount(); ++i) {
    if (!IsPhotoshopAPP13(list, i)) continue;
    const std::uint8_t* data = list.GetMarkerData(i);
    all.insert(all.end(), data + kPhotoshopAPP13Length, data + list.GetMarkerLength(i));
  }
  const auto size = static_cast<std::int64_t>(all.size());
  c.IPTC = PhotoshopIPTC(all.data(), size);
  c.Photoshop = PhotoshopWithout(all.data(), size, 0x0404);
  double x = 0, y = 0;
  if (!params.DpiFromFile && params.DpiX() < 2 && params.DpiY() < 2 &&
      PhotoshopResolution(c.Photoshop.data(), static_cast<std::int64_t>(c.Photoshop.size()), x, y)) {
    params.SetEXIF_XResolution(x);
    params.SetEXIF_YResolution(y);
    params.DpiFromFile = true;
  }
}

// Rewrites the resolution resource of the Photoshop APP13 segments in place when
// the run changed the page's resolution.
void RefreshAPP13Resolution(TIOParamsVals& p) {
  if (!CarriedResolutionChanged(p)) return;
  TIEMarkerList& list = p.JPEG_MarkerList;
  for (int i = 0; i < list.GetCount(); ++i) {
    if (!IsPhotoshopAPP13(list, i)) continue;
    RestampPhotoshopResolution(list.GetMarkerData(i) + kPhotoshopAPP13Length,
                               list.GetMarkerLength(i) - kPhotoshopAPP13Length,
                               StampedResolution(p.EXIF_XResolution(), p.DpiX()),
                               StampedResolution(p.EXIF_YResolution(), p.DpiY()));
  }
}

// A page read from a TIFF brings its Photoshop resources (or IPTC) along: they go
// into an APP13 segment when they fit one.
void AddCarriedAPP13(TIOParamsVals& p) {
  TIEMarkerList& list = p.JPEG_MarkerList;
  if (!p.EXIF_Carried.Known || p.IPTC_Info.UserChanged() || list.IndexOf(kJPEGMarkerAPP13) >= 0) return;
  const std::vector<std::uint8_t> resources = CarriedPhotoshop(p);
  if (resources.empty() || static_cast<std::int64_t>(resources.size()) + kPhotoshopAPP13Length > 65533) return;
  std::vector<std::uint8_t> payload(kPhotoshopAPP13, kPhotoshopAPP13 + kPhotoshopAPP13Length);
  payload.insert(payload.end(), resources.begin(), resources.end());
  list.AddMarker(kJPEGMarkerAPP13, payload.data(), static_cast<std::int64_t>(payload.size()));
}

void StoreIPTC(TIOParamsVals& p) {
  TIEMarkerList& list = p.JPEG_MarkerList;
  if (p.EXIF_Carried.Known && !p.IPTC_Info.UserChanged()) return;  // carried as it came
  if (!(p.IPTC_Info.UserChanged() || (p.IPTC_Info.Count() > 0 && list.GetCount() == 0))) return;
  std::vector<std::uint8_t> buf;
  p.IPTC_Info.SaveToStandardBuffer(buf, true);
  const int idx = list.IndexOf(kJPEGMarkerAPP13);
  if (buf.empty()) {
    if (idx >= 0) list.DeleteMarker(idx);
  } else if (idx >= 0) {
    list.SetMarker(idx, kJPEGMarkerAPP13, static_cast<std::int64_t>(buf.size()), buf.data());
  } else {
    list.AddMarker(kJPEGMarkerAPP13, buf.data(), static_cast<std::int64_t>(buf.size()));
  }
}

// The EXIF block rebuilt from the record replaces every EXIF APP1 (readers that take
// the first one would otherwise see a stale block) and goes last.
void StoreEXIF(TIOParamsVals& p) {
  if (!p.EXIF_HasEXIFData) return;
  const std::vector<std::uint8_t> block = BuildEXIFBlock(p);
  TIEMarkerList& list = p.JPEG_MarkerList;
  for (int i = list.GetCount() - 1; i >= 0; --i) {
    if (list.GetMarkerType(i) != kJPEGMarkerAPP1 || list.GetMarkerLength(i) < 4) continue;
    if (std::memcmp(list.GetMarkerData(i), "Exif", 4) == 0) list.DeleteMarker(i);
  }
  if (!block.empty()) list.AddMarker(kJPEGMarkerAPP1, block.data(), static_cast<std::int64_t>(block.size()));
}

void StoreXMP(TIOParamsVals& p) {
  static const char ns[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and its NUL
  TIEMarkerList& list = p.JPEG_MarkerList;
  for (int i = 0; i < list.GetCount(); ++i) {
    if (list.GetMarkerType(i) != kJPEGMarkerAPP1 || list.GetMarkerLength(i) < 30) continue;
    if (std::memcmp(list.GetMarkerData(i), ns, 28) == 0) {
      list.DeleteMarker(i);
      break;
    }
  }
  if (p.XMP_Info.empty()) return;
  std::vector<std::uint8_t> payload(ns, ns + sizeof ns);
  payload.insert(payload.end(), p.XMP_Info.begin(), p.XMP_Info.end());
  list.AddMarker(kJPEGMarkerAPP1, payload.data(), static_cast<std::int64_t>(payload.size()));
}

}  // namespace

void TakeJPEGMetadata(TIOParamsVals& params, TIEBitmap* bitmap, bool decoded, bool dpiFromEXIF) {
  TakeMetadata(params);
  TakeEXIF(params, bitmap, decoded, dpiFromEXIF);
  TakePhotoshop(params);
}

namespace {

// A multi-picture index describes pictures after this one's end, which no output
// keeps.
void DropMPF(TIOParamsVals& p) {
  TIEMarkerList& list = p.JPEG_MarkerList;
  for (int i = list.GetCount() - 1; i >= 0; --i) {
    if (list.GetMarkerType(i) == kJPEGMarkerAPP2 && list.GetMarkerLength(i) >= 4 &&
        std::memcmp(list.GetMarkerData(i), "MPF\0", 4) == 0)
      list.DeleteMarker(i);
  }
}

}  // namespace

void StoreJPEGMetadata(TIOParamsVals& p) {
  DropMPF(p);
  RefreshAPP13Resolution(p);
  AddCarriedAPP13(p);
  StoreIPTC(p);
  StoreEXIF(p);  // EXIF APP1 from the record's EXIF fields
  StoreXMP(p);
}

std::string JPEGOnlyPictures(const TIOParamsVals& params) {
  const TIEMarkerList& list = params.JPEG_MarkerList;
  bool jfxx = false, flashPix = false;
  for (int i = 0; i < list.GetCount(); ++i) {
    const std::uint8_t* data = list.GetMarkerData(i);
    if (data == nullptr || list.GetMarkerLength(i) < 5) continue;
    jfxx = jfxx || (list.GetMarkerType(i) == kJPEGMarkerAPP0 && std::memcmp(data, "JFXX\0", 5) == 0);
    flashPix = flashPix || (list.GetMarkerType(i) == kJPEGMarkerAPP2 && std::memcmp(data, "FPXR\0", 5) == 0);
  }
  if (jfxx && flashPix) return "a JFXX thumbnail and FlashPix data";
  return jfxx ? "a JFXX thumbnail" : flashPix ? "FlashPix data" : "";
}

}  // namespace quire
