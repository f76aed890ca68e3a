// The TIFF reader's link to the strip codecs that live outside this module.
// TIFFMakeCodecStripDecoder is the one place where LZW, PackBits and CCITT are
// wired in; TIFFReadJPEGPage the one place for JPEG strips and tiles. A codec that
// is not wired in yields null / false, and the reader refuses the page.
#include <cstring>

#include "tiff/tiffread_internal.h"

namespace quire {

namespace {

// Compression 5 through the record's LZW decompressor (or the process default).
class TLZWDecoder : public TTIFFStripDecoder {
public:
  TLZWDecoder(TTIFFLZWDecompFunc fn, std::int64_t rowBytes, int fillOrder)
      : fFn(fn), fRowBytes(rowBytes), fFillOrder(fillOrder) {}
  ~TLZWDecoder() override { End(); }
  void Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) override {
    End();
    fData = TIFFLoadSpan(env, offset, size);
  }
  TTIFFRowResult NextRow(std::uint8_t* row) override {
    if (fData.empty()) return trMissing;
    const std::uint8_t* p = fFn(fData.data(), static_cast<std::int64_t>(fData.size()),
                                static_cast<std::int32_t>(fRowBytes), &fId, fFillOrder);
    if (p == nullptr) return trFailed;
    std::memcpy(row, p, static_cast<std::size_t>(fRowBytes));
    return trOK;
  }
  void End() override {
    if (fId != nullptr) fFn(nullptr, 0, 0, &fId, fFillOrder);
    fId = nullptr;
  }

private:
  TTIFFLZWDecompFunc fFn;
  std::int64_t fRowBytes;
  int fFillOrder;
  std::vector<std::uint8_t> fData;
  void* fId = nullptr;
};

}  // namespace

std::unique_ptr<TTIFFStripDecoder> TIFFMakeCodecStripDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                             std::int64_t width) {
  (void)width;
  switch (v.Compression) {
    case 5:
      if (v.LZWDecompFunc == nullptr) return nullptr;
      return std::make_unique<TLZWDecoder>(v.LZWDecompFunc, rowBytes, v.FillOrder);
    // 2, 3, 4 (CCITT) and 32773 (PackBits) are wired here once their row decoders exist.
    default:
      return nullptr;
  }
}

bool TIFFReadJPEGPage(const TTIFFEnv& env, TTIFFVars& v, TIEBitmap& bitmap, TProgressRec& progress) {
  (void)env;
  (void)v;
  (void)bitmap;
  (void)progress;
  return false;
}

}  // namespace quire
