// Helpers shared by the strip codec tests: sample rows, whole-strip coding
// through the row-driven coders, and a bit writer for hand-made LZW streams.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "codecs/strip/lzw.h"
#include "io/stream.h"

namespace quire::striptest {

using Bytes = std::vector<std::uint8_t>;

// A smooth gradient with mild noise: compresses like a scanned photo.
inline Bytes PhotoLike(std::int64_t width, std::int64_t height, int samples, unsigned seed = 1) {
  Bytes b(static_cast<std::size_t>(width * height * samples));
  std::mt19937 rng(seed);
  std::size_t i = 0;
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      for (int s = 0; s < samples; ++s) {
        int v = static_cast<int>((x * (s + 1) + y * (3 - s)) / 8 % 256) + static_cast<int>(rng() % 5) - 2;
        b[i++] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return b;
}

inline Bytes RandomBytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// Codes rows of rowBytes from data as one LZW strip, through the row-driven coder.
inline Bytes LzwEncodeStrip(const std::uint8_t* data, std::int64_t rowBytes, std::int64_t rows) {
  TMemoryStream out;
  void* id = nullptr;
  bool aborting = false;
  for (std::int64_t r = 0; r < rows; ++r) {
    TIFFLZWCompress(data + r * rowBytes, static_cast<std::int32_t>(rowBytes), &out, &id, &aborting);
  }
  TIFFLZWCompress(nullptr, 0, &out, &id, &aborting);
  return out.Data();
}

inline Bytes LzwEncodeStrip(const Bytes& data, std::int64_t rowBytes) {
  return LzwEncodeStrip(data.data(), rowBytes, static_cast<std::int64_t>(data.size()) / rowBytes);
}

// Decodes rows of a strip held in a buffer of exactly its size (so an
// out-of-bounds read is caught by the sanitizer). nullopt when a row fails.
inline std::optional<Bytes> LzwDecodeStrip(const Bytes& comp, std::int32_t lineSize,
                                           std::int64_t rows, std::int32_t fillOrder = 1) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[comp.size() + (comp.empty() ? 1 : 0)]);
  if (!comp.empty()) std::memcpy(exact.get(), comp.data(), comp.size());
  Bytes result;
  void* id = nullptr;
  bool failed = false;
  for (std::int64_t r = 0; r < rows && !failed; ++r) {
    const std::uint8_t* row = TIFFLZWDecompress(exact.get(), static_cast<std::int64_t>(comp.size()),
                                                lineSize, &id, fillOrder);
    if (row == nullptr) {
      failed = true;
    } else {
      result.insert(result.end(), row, row + lineSize);
    }
  }
  TIFFLZWDecompress(nullptr, 0, lineSize, &id, fillOrder);
  if (id != nullptr || failed) return std::nullopt;
  return result;
}

// Packs codes most significant bit first, as an LZW strip stores them.
class TBitWriter {
public:
  void Put(int code, int width) {
    for (int b = width - 1; b >= 0; --b) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((code >> b) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  const Bytes& Data() const { return bytes_; }

private:
  Bytes bytes_;
  int bits_ = 0;
};

// Writes literal codes one after another at the widths a decoder expects after
// a Clear, so that each code past the first adds one table entry.
class TLiteralStream {
public:
  TBitWriter w;
  int nextFree = 258;
  bool first = true;
  int Width() const { return nextFree >= 2047 ? 12 : nextFree >= 1023 ? 11 : nextFree >= 511 ? 10 : 9; }
  void Clear() {
    w.Put(256, Width());
    nextFree = 258;
    first = true;
  }
  void Code(int code) {
    w.Put(code, Width());
    if (!first) ++nextFree;
    first = false;
  }
};

}  // namespace quire::striptest
