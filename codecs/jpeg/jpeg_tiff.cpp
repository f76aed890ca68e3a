// JPEG strips and tiles of TIFF pages, decoded from memory with libjpeg. The
// page's JPEGTables come first as an abbreviated tables-only stream; libjpeg keeps
// the tables for the image stream that follows.
#include "codecs/jpeg/jpeg_tiff.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "codecs/jpeg/jpeg_error.h"
// after jpeglib.h
#include <jerror.h>

#include "raster/convert.h"

namespace quire {

namespace {

using jpegcodec::JPEGErrorManager;

constexpr long kMaxLibMemory = 1L << 30;
// No scan codes fewer than ~1 bit per 64 pixels: a header promising more is refused
// before anything is allocated.
constexpr std::int64_t kMaxPixelsPerByte = 4096;
constexpr std::int64_t kPixelSlack = std::int64_t(1) << 20;

const JOCTET kEOI[2] = {0xFF, JPEG_EOI};

struct TMemorySource {
  jpeg_source_mgr pub;  // first
  const JOCTET* data = nullptr;
  std::size_t size = 0;
};

void InitSource(j_decompress_ptr) {}

// Past the end of the data an end-of-image marker is supplied, so a truncated
// strip finishes with what it has.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = kEOI;
  cinfo->src->bytes_in_buffer = 2;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long numBytes) {
  if (numBytes <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  if (static_cast<std::size_t>(numBytes) > src->bytes_in_buffer) {
    FillInputBuffer(cinfo);
    return;
  }
  src->next_input_byte += numBytes;
  src->bytes_in_buffer -= static_cast<std::size_t>(numBytes);
}

void TermSource(j_decompress_ptr) {}

void PointSource(TMemorySource& s, const std::uint8_t* data, std::int64_t size) {
  s.pub.init_source = InitSource;
  s.pub.fill_input_buffer = FillInputBuffer;
  s.pub.skip_input_data = SkipInputData;
  s.pub.resync_to_restart = jpeg_resync_to_restart;
  s.pub.term_source = TermSource;
  s.pub.next_input_byte = data;
  s.pub.bytes_in_buffer = static_cast<std::size_t>(size);
}

// Everything the protected calls touch; no destructors may be skipped by a longjmp.
struct StripState {
  jpeg_decompress_struct cinfo;
  JPEGErrorManager err;
  TMemorySource src;
  bool created = false;
  bool rgba = false;  // four components of R, G, B and alpha
};

bool ProtectedHeader(StripState& s, const std::uint8_t* data, std::int64_t size, const TJPEGStripOptions& o) {
  return JPEGGuarded(s.err, [&] {
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    s.cinfo.mem->max_memory_to_use = kMaxLibMemory;
    s.cinfo.src = &s.src.pub;
    if (o.Tables != nullptr && o.TablesSize > 0) {
      PointSource(s.src, o.Tables, o.TablesSize);
      jpeg_read_header(&s.cinfo, FALSE);  // tables only; they stay for the image
    }
    PointSource(s.src, data, size);
    jpeg_read_header(&s.cinfo, TRUE);
  });
}

// Colour spaces for the page: RGB pages are not colour converted; everything
// else goes out as B, G, R except CMYK, which is converted here.
void ChooseColour(StripState& s, const TJPEGStripOptions& o) {
  jpeg_decompress_struct& c = s.cinfo;
  c.do_fancy_upsampling = o.FancyUpsampling ? TRUE : FALSE;
  if (o.RGBData && c.num_components == 3) c.jpeg_color_space = JCS_RGB;
  if (o.RGBData && c.num_components == 4) {
    // R, G, B and alpha: no colour conversion (libjpeg copies four components
    // when both spaces are the same), split below.
    c.jpeg_color_space = JCS_CMYK;
    c.out_color_space = JCS_CMYK;
    s.rgba = true;
    return;
  }
  switch (c.jpeg_color_space) {
    case JCS_CMYK:
    case JCS_YCCK: c.out_color_space = JCS_CMYK; break;
    case JCS_YCbCr: c.out_color_space = o.RawYCbCr ? JCS_YCbCr : JCS_EXT_BGR; break;
    case JCS_GRAYSCALE: c.out_color_space = o.Gray ? JCS_GRAYSCALE : JCS_EXT_BGR; break;
    case JCS_RGB: c.out_color_space = JCS_EXT_BGR; break;
    default: c.out_color_space = JCS_UNKNOWN; break;  // refused below
  }
}

bool Plausible(const jpeg_decompress_struct& c, std::int64_t size) {
  const std::int64_t pixels = std::int64_t(c.image_width) * c.image_height;
  return pixels > 0 && pixels <= size * kMaxPixelsPerByte + kPixelSlack;
}

void DecodeRows(StripState& s, const TJPEGStripOptions& o, TIEBitmap& out, TJPEGStripResult& r) {
  const int w = static_cast<int>(s.cinfo.output_width);
  const bool rgba = s.rgba;
  const bool cmyk = s.cinfo.out_color_space == JCS_CMYK && !rgba;
  std::vector<std::uint8_t> scratch(cmyk || rgba ? static_cast<std::size_t>(w) * 4 : 0);
  while (r.Rows < r.Height) {
    std::uint8_t* row = out.GetScanLine(r.Rows);
    const int got = GuardedReadRow(s.cinfo, s.err, cmyk || rgba ? scratch.data() : row);
    if (got <= 0) return;
    if (rgba) {
      std::uint8_t* alpha = o.Alpha != nullptr ? o.Alpha->GetScanLine(r.Rows) : nullptr;
      for (int x = 0; x < w; ++x) {
        row[3 * x] = scratch[4 * x + 2];
        row[3 * x + 1] = scratch[4 * x + 1];
        row[3 * x + 2] = scratch[4 * x];
        if (alpha != nullptr) alpha[x] = scratch[4 * x + 3];
      }
    } else if (cmyk) {
      if (o.InvertCMYK)
        for (auto& b : scratch) b = static_cast<std::uint8_t>(255 - b);
      ConvertColorRow(scratch.data(), cfCMYK, row, nullptr, w, cfBGR);
    }
    ++r.Rows;
  }
}

}  // namespace

TJPEGStripResult DecodeJPEGStrip(const std::uint8_t* data, std::int64_t size, const TJPEGStripOptions& options,
                                 TIEBitmap& out) {
  TJPEGStripResult r;
  if (data == nullptr || size <= 0) {
    r.Message = "the JPEG data is empty";
    return r;
  }
  // The error manager wants one; failures are returned, and damage libjpeg decodes
  // past (a strip cut short, a corrupt scan) is a failure too: its rows are made up.
  TProgressRec progress;
  TIEError damage;
  progress.Error = &damage;
  auto s = std::make_unique<StripState>();
  s->cinfo.err = jpegcodec::InitErrorManager(s->err, progress, false);
  bool ok = ProtectedHeader(*s, data, size, options);
  if (ok && !Plausible(s->cinfo, size)) {
    ok = false;
    r.Message = "the JPEG header's " + std::to_string(s->cinfo.image_width) + " x " +
                std::to_string(s->cinfo.image_height) + " pixels are far more than its data can hold";
  }
  if (ok) {
    ChooseColour(*s, options);
    ok = s->cinfo.out_color_space != JCS_UNKNOWN && GuardedStartDecompress(s->cinfo, s->err);
    if (s->cinfo.out_color_space == JCS_UNKNOWN)
      r.Message = "unsupported JPEG colour space " + std::to_string(s->cinfo.jpeg_color_space);
  }
  if (ok) {
    r.Height = static_cast<int>(s->cinfo.output_height);
    const bool gray = s->cinfo.out_color_space == JCS_GRAYSCALE;
    ok = out.Allocate(static_cast<int>(s->cinfo.output_width), r.Height, gray ? ie8g : ie24RGB);
    if (ok && options.Alpha != nullptr) ok = options.Alpha->Allocate(static_cast<int>(s->cinfo.output_width), r.Height, ie8g);
    if (!ok) r.Message = "not enough memory for a JPEG strip";
  }
  if (ok) {
    out.Fill(0.0);
    DecodeRows(*s, options, out, r);
    r.Ok = r.Rows == r.Height && GuardedFinishDecompress(s->cinfo, s->err) && !damage.Recovered;
    if (damage.Recovered) r.Message = damage.Message();
    if (!r.Ok && s->err.message[0] == 0)
      r.Message = "the JPEG data ends after " + std::to_string(r.Rows) + " of " + std::to_string(r.Height) + " rows";
  }
  if (r.Message.empty() && s->err.message[0] != 0) r.Message = s->err.message;
  if (s->created) jpeg_destroy_decompress(&s->cinfo);
  return r;
}

}  // namespace quire
