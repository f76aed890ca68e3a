// Helpers shared by the reader tests: one-strip pages built in memory and a
// ReadTIFFPage call with its outputs collected.
#pragma once

#include <zlib.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/tiff/tiffbuild.h"
#include "tiff/tiffread.h"

namespace tifftest {

// Describes a one-strip page for AddPage; the defaults give a 1x1 page of one 8-bit sample, with
// photometric and compression both 1.
struct PageLayout {
  int w = 1, h = 1, bps = 8, spp = 1, photometric = 1, compression = 1;
  std::vector<std::uint8_t> data;  // the strip's bytes as stored
  std::vector<Entry> extra;        // further tags, placed first: they override the generated ones
  bool photometricTag = true;
  int rowsPerStrip = 0;            // 0: no tag
};

// Appends the page's strip and directory; returns the directory's offset.
inline std::uint32_t AddPage(TiffBuilder& b, const PageLayout& s) {
  // The strip's bytes go into the buffer before the directory, and the offset Append returns
  // becomes the strip-offset entry below.
  const std::uint32_t strip = b.Append(s.data);
  std::vector<Entry> e = s.extra;
  // Generated entries: width, height, one bits-per-sample value per sample (spp copies of bps),
  // compression, strip offset, samples per pixel and the strip's byte count, taken from
  // data.size().
  const std::vector<Entry> generated = {b.Long(256, {static_cast<std::uint32_t>(s.w)}),
                          b.Long(257, {static_cast<std::uint32_t>(s.h)}),
                          b.Short(258, std::vector<std::uint32_t>(static_cast<std::size_t>(s.spp),
                                                                  static_cast<std::uint32_t>(s.bps))),
                          b.Short(259, {static_cast<std::uint32_t>(s.compression)}),
                          b.Long(273, {strip}),
                          b.Short(277, {static_cast<std::uint32_t>(s.spp)}),
                          b.Long(279, {static_cast<std::uint32_t>(s.data.size())})};
  e.insert(e.end(), generated.begin(), generated.end());
  // With photometricTag false the photometric entry is left out altogether; a zero rowsPerStrip
  // likewise leaves its entry out.
  if (s.photometricTag) e.push_back(b.Short(262, {static_cast<std::uint32_t>(s.photometric)}));
  if (s.rowsPerStrip != 0) e.push_back(b.Long(278, {static_cast<std::uint32_t>(s.rowsPerStrip)}));
  return b.AddIFD(e);
}

// Builds a whole single-page file, with the directory from AddPage set as the first one, and
// returns the builder's bytes; le is handed to the builder unchanged.
inline std::vector<std::uint8_t> OnePage(const PageLayout& s, bool le = true) {
  TiffBuilder b(le);
  b.SetFirstIFD(AddPage(b, s));
  return b.buf;
}

// Compresses raw with zlib in one call: the buffer starts at compressBound's worst case and is
// shrunk to the length compress writes back into n.
inline std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(n);
  compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(n);
  return out;
}

// Holds everything ReadTIFFPage is given to fill, so a test can inspect the results after the
// call.
struct ReadResult {
  quire::TIEBitmap bmp;
  quire::TIOParamsVals params{nullptr};
  std::unique_ptr<quire::TIEBitmap> alpha;
  bool aborting = false;
  quire::TIEError error;  // the reason of a refusal
  int pages = -1;
};

// Puts prefix filler bytes of 0xEE before the file and seeks the stream to the file's first byte,
// so with a positive prefix the reader starts at a nonzero stream position; setup may adjust
// params before the read.
inline std::unique_ptr<ReadResult> Read(const std::vector<std::uint8_t>& bytes,
                                        const std::function<void(quire::TIOParamsVals&)>& setup = {},
                                        bool paramsOnly = false, quire::TTIFFReadOptions options = {},
                                        std::int64_t prefix = 0) {
  auto r = std::make_unique<ReadResult>();
  r->bmp.SetLocation(quire::ieMemory);
  if (setup) setup(r->params);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(prefix), 0xEE);
  data.insert(data.end(), bytes.begin(), bytes.end());
  quire::TMemoryStream stream(data);
  stream.Seek(prefix, quire::soBeginning);
  quire::TProgressRec progress;
  progress.Aborting = &r->aborting;
  progress.Error = &r->error;
  quire::ReadTIFFPage(&r->bmp, stream, r->pages, &r->alpha, paramsOnly, progress, &r->params, options);
  return r;
}

}  // namespace tifftest
