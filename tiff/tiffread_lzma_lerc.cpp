// Whole-strip decoders of the TIFF reader over system libraries: LZMA (xz streams,
// liblzma) and LERC (liblerc, its blob raw or inside Deflate or ZSTD), and the
// row hand-out they share with the other whole-strip codecs.
#include <Lerc_c_api.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tiff/tiffread_internal.h"

namespace quire {

void TTIFFWholeStripDecoder::Begin(const TTIFFEnv& env, std::int64_t offset, std::int64_t size) {
  const std::vector<std::uint8_t> data = TIFFLoadSpan(env, offset, size);
  fOut.clear();
  fPos = 0;
  fFailed = !data.empty() && !Decode(data, fOut);
}

TTIFFRowResult TTIFFWholeStripDecoder::NextRow(std::uint8_t* row) {
  const auto have = static_cast<std::int64_t>(fOut.size()) - fPos;
  if (have <= 0) return fFailed ? trFailed : trMissing;
  const std::int64_t take = std::min(have, fRowBytes);
  std::memcpy(row, fOut.data() + fPos, static_cast<std::size_t>(take));
  std::memset(row + take, 0, static_cast<std::size_t>(fRowBytes - take));
  fPos += fRowBytes;
  return take < fRowBytes ? trMissing : trOK;  // a row the data ends in is not whole
}

namespace {

// Compression 34925: each strip is one xz stream.
class TLZMADecoder : public TTIFFWholeStripDecoder {
public:
  using TTIFFWholeStripDecoder::TTIFFWholeStripDecoder;

protected:
  bool Decode(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) override {
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&z, UINT64_MAX, 0) != LZMA_OK) return false;
    out.resize(static_cast<std::size_t>(fMaxBytes));
    z.next_in = data.data();
    z.avail_in = data.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK && z.avail_out > 0 && z.avail_in > 0) r = lzma_code(&z, LZMA_RUN);
    // Input that ends before the stream does leaves the rows it gave.
    if (r == LZMA_OK && z.avail_in == 0 && z.avail_out > 0) r = lzma_code(&z, LZMA_FINISH);
    out.resize(out.size() - z.avail_out);
    lzma_end(&z);
    return r == LZMA_OK || r == LZMA_STREAM_END || r == LZMA_BUF_ERROR;
  }
};

// liblerc's data type of the page's samples; -1 when LERC cannot carry them.
int LercDataType(const TTIFFVars& v) {
  const int b = v.BitsPerSample, f = v.SampleFormat;
  if (f == 3) return b == 32 ? 6 : b == 64 ? 7 : -1;
  const bool s = f == 2;
  switch (b) {
    case 8: return s ? 0 : 1;
    case 16: return s ? 2 : 3;
    case 32: return s ? 4 : 5;
    default: return -1;
  }
}

// Compression 34887: a LERC blob per strip or tile, each pixel's samples together
// (one plane per blob in planar pages). Writers code the samples as they lie in
// the file, so the blob's words, laid out on this (little-endian) host, are the
// rows in the file's byte order, as every other codec gives them.
class TLERCDecoder : public TTIFFWholeStripDecoder {
public:
  TLERCDecoder(const TTIFFVars& v, std::int64_t rowBytes, std::int64_t maxBytes)
      : TTIFFWholeStripDecoder(rowBytes, maxBytes), fType(LercDataType(v)), fBytes(v.BitsPerSample / 8),
        fDepth(v.PlanarConfiguration == 2 ? 1 : v.SamplesPerPixel), fAdditional(v.LercAdditional),
        fBigEndianFile(!v.intel), fFloat(v.SampleFormat == 3) {}

protected:
  bool Decode(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) override {
    std::vector<std::uint8_t> unpacked;
    const std::vector<std::uint8_t>* blob = &data;
    if (fAdditional != 0) {
      if (!Unpack(data, unpacked)) return false;
      blob = &unpacked;
    }
    std::array<unsigned, 11> info{};
    std::array<double, 3> range{};
    const auto size = static_cast<unsigned>(std::min<std::size_t>(blob->size(), UINT32_MAX));
    if (lerc_getBlobInfo(blob->data(), size, info.data(), range.data(), static_cast<int>(info.size()),
                         static_cast<int>(range.size())) != 0)
      return false;
    const std::int64_t cols = info[3], rows = info[4], bands = info[5], masks = info[8];
    if (static_cast<int>(info[1]) != fType || static_cast<int>(info[2]) != fDepth || bands != 1 ||
        cols * fDepth * fBytes != fRowBytes || rows * fRowBytes > fMaxBytes)
      return false;
    out.resize(static_cast<std::size_t>(rows * fRowBytes));
    std::vector<std::uint8_t> valid(masks > 0 ? static_cast<std::size_t>(cols * rows) : 0);
    if (lerc_decode(blob->data(), size, masks > 0 ? 1 : 0, masks > 0 ? valid.data() : nullptr, fDepth,
                    static_cast<int>(cols), static_cast<int>(rows), 1, static_cast<unsigned>(fType), out.data()) != 0)
      return false;
    if (masks > 0) ClearInvalid(valid, out);
    return true;
  }

private:
  // The blob inside its additional coding; bounded by twice what the rows hold
  // (a blob of noise stores its values raw, with masks and headers besides).
  bool Unpack(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& blob) const {
    blob.resize(static_cast<std::size_t>(2 * fMaxBytes + 4096));
    std::size_t got = 0;
    if (fAdditional == 1) {
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      if (d == nullptr) return false;
      const libdeflate_result r = libdeflate_zlib_decompress(d, data.data(), data.size(), blob.data(), blob.size(), &got);
      libdeflate_free_decompressor(d);
      if (r != LIBDEFLATE_SUCCESS) return false;
    } else if (fAdditional == 2) {
      got = ZSTD_decompress(blob.data(), blob.size(), data.data(), data.size());
      if (ZSTD_isError(got)) return false;
    } else {
      return false;
    }
    blob.resize(got);
    return true;
  }

  // Pixels the blob marks invalid (no data) read as NaN in float pages, else 0.
  void ClearInvalid(const std::vector<std::uint8_t>& valid, std::vector<std::uint8_t>& out) const {
    const std::int64_t pixelBytes = static_cast<std::int64_t>(fDepth) * fBytes;
    for (std::size_t i = 0; i < valid.size(); ++i) {
      if (valid[i] != 0) continue;
      std::uint8_t* p = out.data() + static_cast<std::int64_t>(i) * pixelBytes;
      for (int k = 0; k < fDepth; ++k, p += fBytes) {
        if (!fFloat) {
          std::memset(p, 0, static_cast<std::size_t>(fBytes));
        } else if (fBytes == 4) {
          const float nan = std::numeric_limits<float>::quiet_NaN();
          std::memcpy(p, &nan, 4);
        } else {
          const double nan = std::numeric_limits<double>::quiet_NaN();
          std::memcpy(p, &nan, 8);
        }
        if (fFloat && fBigEndianFile) std::reverse(p, p + fBytes);
      }
    }
  }

  int fType, fBytes, fDepth, fAdditional;
  bool fBigEndianFile, fFloat;
};

}  // namespace

std::unique_ptr<TTIFFStripDecoder> TIFFMakeLZMADecoder(std::int64_t rowBytes, std::int64_t maxBytes) {
  return std::make_unique<TLZMADecoder>(rowBytes, maxBytes);
}

std::unique_ptr<TTIFFStripDecoder> TIFFMakeLERCDecoder(const TTIFFVars& v, std::int64_t rowBytes,
                                                       std::int64_t maxBytes) {
  if (LercDataType(v) < 0 || v.LercAdditional < 0 || v.LercAdditional > 2) return nullptr;
  return std::make_unique<TLERCDecoder>(v, rowBytes, maxBytes);
}

}  // namespace quire
