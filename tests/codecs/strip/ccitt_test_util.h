// Helpers for the CCITT tests and benchmark: text-like bilevel pages built in code and
// whole-page coding through our row coders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codecs/strip/ccitt_decode.h"
#include "codecs/strip/ccitt_encode.h"
#include "io/stream.h"

namespace quire::ccitt_test {

enum TScheme { scMH, scG3_1D, scG3_2D, scG4 };

inline const char* SchemeName(TScheme s) {
  switch (s) {
    case scMH: return "MH";
    case scG3_1D: return "G3_1D";
    case scG3_2D: return "G3_2D";
    case scG4: return "G4";
  }
  return "?";
}

// A packed bilevel page, 1 bit per pixel, most significant bit first.
struct TPage {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Stride = 0;  // ((width + 31) / 32) * 4
  std::vector<std::uint8_t> Bits;

  TPage() = default;
  TPage(std::int32_t w, std::int32_t h, std::uint8_t fill = 0)
      : Width(w), Height(h), Stride(((w + 31) / 32) * 4),
        Bits(static_cast<std::size_t>(Stride) * static_cast<std::size_t>(h), fill) {}
  std::uint8_t* Row(std::int32_t y) { return Bits.data() + static_cast<std::size_t>(y) * Stride; }
  const std::uint8_t* Row(std::int32_t y) const { return Bits.data() + static_cast<std::size_t>(y) * Stride; }
  bool Get(std::int32_t x, std::int32_t y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
  void Set(std::int32_t x, std::int32_t y, bool v) {
    std::uint8_t& b = Row(y)[x >> 3];
    const std::uint8_t m = static_cast<std::uint8_t>(0x80u >> (x & 7));
    b = v ? static_cast<std::uint8_t>(b | m) : static_cast<std::uint8_t>(b & ~m);
  }
  // Clears (or sets) the bits beyond the width so pages compare by their pixels only.
  void CleanTail(bool value = false) {
    for (std::int32_t y = 0; y < Height; ++y)
      for (std::int32_t x = Width; x < Stride * 8; ++x) Set(x, y, value);
  }
  void Invert() {
    for (auto& b : Bits) b = static_cast<std::uint8_t>(~b);
  }
};

inline std::uint32_t NextRand(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// A text-like page with 1 = black: lines of scaled 5x7 glyphs with word gaps, a rule
// across the page, a solid block and a band of fine dither (short runs). The dither
// leaves pixel 0 white: libtiff 4.5's one-dimensional decoder has room for only `width`
// runs and rejects a fully alternating row that starts black when the width is a
// multiple of 32.
inline TPage MakeTextPage(std::int32_t width, std::int32_t height, std::uint32_t seed, int scale = 3) {
  TPage p(width, height, 0);
  std::uint32_t s = seed;
  const int gw = 5 * scale, gh = 7 * scale, adv = 6 * scale, lineH = 11 * scale;
  const int margin = width / 12;
  std::uint8_t glyphs[64][7];
  for (auto& g : glyphs)
    for (auto& r : g) r = static_cast<std::uint8_t>(NextRand(s) & 0x1F);
  for (int top = scale * 4; top + gh < height; top += lineH) {
    int x = margin + static_cast<int>(NextRand(s) % 8);
    while (x + gw < width - margin) {
      const int wordLen = 1 + static_cast<int>(NextRand(s) % 9);
      for (int k = 0; k < wordLen && x + gw < width - margin; ++k, x += adv) {
        const auto& g = glyphs[NextRand(s) % 64];
        for (int gy = 0; gy < gh; ++gy)
          for (int gx = 0; gx < gw; ++gx)
            if ((g[gy / scale] >> (4 - gx / scale)) & 1) p.Set(x + gx, top + gy, true);
      }
      x += adv;
    }
  }
  if (height > 40) {
    for (int x = 0; x < width; ++x) p.Set(x, height / 3, true);  // full-width rule
    for (int y = height / 2; y < height / 2 + 6 && y < height; ++y)
      for (int x = width / 4; x < width - 3; ++x) p.Set(x, y, true);  // solid block
    for (int y = height - 20; y < height - 12; ++y)
      for (int x = 1; x < width; ++x) p.Set(x, y, ((x + y) & 1) != 0);  // dither band
  }
  return p;
}

// Codes the page with our coders: one byte vector per strip.
inline std::vector<std::vector<std::uint8_t>> EncodeStrips(const TPage& page, TScheme scheme,
                                                           std::int32_t rowsPerStrip,
                                                           std::int32_t fillOrder, bool* aborting = nullptr) {
  std::vector<std::vector<std::uint8_t>> strips;
  bool localAbort = false;
  if (aborting == nullptr) aborting = &localAbort;
  TCCITTEncodeState st;
  for (std::int32_t y0 = 0; y0 < page.Height; y0 += rowsPerStrip) {
    TMemoryStream ms;
    const std::int32_t y1 = std::min(page.Height, y0 + rowsPerStrip);
    for (std::int32_t y = y0; y < y1; ++y) {
      switch (scheme) {
        case scMH: CCITTEncodeMHRow(page.Row(y), page.Width, ms, fillOrder, aborting, st); break;
        case scG3_1D: CCITTEncodeG3Row(page.Row(y), page.Width, ms, fillOrder, aborting, st); break;
        case scG3_2D: CCITTEncodeG3Row2D(page.Row(y), page.Width, ms, fillOrder, aborting, st); break;
        case scG4: CCITTEncodeG4Row(page.Row(y), page.Width, ms, fillOrder, aborting, st); break;
      }
    }
    switch (scheme) {
      case scMH: break;
      case scG3_1D: CCITTEncodeG3Row(nullptr, page.Width, ms, fillOrder, aborting, st); break;
      case scG3_2D: CCITTEncodeG3Row2D(nullptr, page.Width, ms, fillOrder, aborting, st); break;
      case scG4: CCITTEncodeG4Row(nullptr, page.Width, ms, fillOrder, aborting, st); break;
    }
    strips.push_back(ms.Data());
  }
  return strips;
}

// Decodes one strip's rows into the page (rows y0 .. y0 + rows - 1), our convention
// (1 = white). Group 4 is untagged.
inline void DecodeStrip(const std::uint8_t* data, std::int64_t count, TScheme scheme,
                        std::int32_t fillOrder, TPage& out, std::int32_t y0, std::int32_t rows) {
  TCCITTDecodeState st;
  st.StartStrip(out.Width);
  for (std::int32_t y = y0; y < y0 + rows; ++y) {
    std::uint8_t* row = out.Row(y);
    switch (scheme) {
      case scMH: CCITTDecodeMHRow(st, row, data, count, out.Width, fillOrder); break;
      case scG3_1D: CCITTDecodeG3Row(st, row, data, count, out.Width, fillOrder); break;
      case scG3_2D: CCITTDecodeG3Row2D(st, row, data, count, out.Width, fillOrder); break;
      case scG4: CCITTDecodeG4Row(st, row, data, count, out.Width, fillOrder); break;
    }
  }
}

// Decodes all strips into a page with 1 = white.
inline TPage DecodeStrips(const std::vector<std::vector<std::uint8_t>>& strips, TScheme scheme,
                          std::int32_t width, std::int32_t height, std::int32_t rowsPerStrip,
                          std::int32_t fillOrder) {
  TPage out(width, height, 0);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const std::int32_t y0 = static_cast<std::int32_t>(i) * rowsPerStrip;
    const std::int32_t rows = std::min(rowsPerStrip, height - y0);
    DecodeStrip(strips[i].data(), static_cast<std::int64_t>(strips[i].size()), scheme, fillOrder, out, y0, rows);
  }
  return out;
}

// Number of pixels that differ (bits beyond the width ignored).
inline std::int64_t PixelDiff(const TPage& a, const TPage& b) {
  std::int64_t d = 0;
  for (std::int32_t y = 0; y < a.Height; ++y)
    for (std::int32_t x = 0; x < a.Width; ++x) d += a.Get(x, y) != b.Get(x, y);
  return d;
}

}  // namespace quire::ccitt_test
