#include "formats/jpeg_meta.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "raster/convert.h"
#include "tiff/exif_block.h"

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
      params.XMP_Info.assign(reinterpret_cast<const char*>(data) + 29, static_cast<std::size_t>(len - 29));
      xmp = true;
    }
  }
}

void PutBE16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutBE32(std::uint8_t* p, std::uint32_t v) {
  PutBE16(p, v >> 16);
  PutBE16(p + 2, v & 0xFFFF);
}
std::uint32_t GetBE32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Rewrites the resolution resource of a Photoshop APP13 block in place.
void RefreshAPP13Resolution(TIOParamsVals& p) {
  TIEMarkerList& list = p.JPEG_MarkerList;
  const int idx = list.IndexOf(kJPEGMarkerAPP13);
  if (idx < 0) return;
  std::uint8_t* data = list.GetMarkerData(idx);
  const std::int64_t len = list.GetMarkerLength(idx);
  if (data == nullptr) return;
  static const std::uint8_t sig[6] = {'8', 'B', 'I', 'M', 0x03, kJPEGMarkerAPP13};
  for (std::int64_t i = 0; i + 6 <= len; ++i) {
    if (std::memcmp(data + i, sig, 6) != 0) continue;
    std::int64_t q = i + 6;
    if (q + 2 > len) return;
    const std::int64_t c = (std::int64_t(data[q]) << 8) | data[q + 1];
    q += 2 + c;
    if (q + 4 > len) return;
    const std::uint32_t rlen = GetBE32(data + q);
    q += 4;
    if (rlen < 16 || q + 16 > len) return;
    PutBE32(data + q, static_cast<std::uint32_t>(p.DpiX()) * 65536u);
    PutBE16(data + q + 4, 1);
    PutBE16(data + q + 6, 1);
    PutBE32(data + q + 8, static_cast<std::uint32_t>(p.DpiY()) * 65536u);
    PutBE16(data + q + 12, 1);
    PutBE16(data + q + 14, 1);
    return;
  }
}

void StoreIPTC(TIOParamsVals& p) {
  TIEMarkerList& list = p.JPEG_MarkerList;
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
  list.AddMarker(kJPEGMarkerAPP1, block.data(), static_cast<std::int64_t>(block.size()));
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
}

void StoreJPEGMetadata(TIOParamsVals& p) {
  RefreshAPP13Resolution(p);
  StoreIPTC(p);
  StoreEXIF(p);  // EXIF APP1 from the record's EXIF fields
  StoreXMP(p);
}

}  // namespace quire
