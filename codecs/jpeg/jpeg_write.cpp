// JPEG writer over libjpeg: coding choices from the record, the record's marker
// list after the header markers, rows fed one at a time.
#include <algorithm>
#include <memory>
#include <vector>

#include "codecs/jpeg/jpeg_error.h"
#include "codecs/jpeg/jpegcodec.h"
#include "raster/convert.h"

namespace quire {

namespace {

using jpegcodec::JPEGErrorManager;

// Bytes are gathered in libjpeg's output buffer and written to the stream in blocks of this size.
constexpr std::int64_t kDestBuffer = 65536;
// 32000 profile bytes plus the 14-byte header fit well inside one marker's 65533-byte limit.
constexpr std::int64_t kICCChunk = 32000;

struct JPEGStreamDestination {
  jpeg_destination_mgr pub;  // first
  TStream* stream = nullptr;
  JOCTET* buffer = nullptr;  // kDestBuffer bytes, owned by the caller
  const TProgressRec* progress = nullptr;
};

// A failed or short write is reported to the record; libjpeg is not stopped and keeps compressing.
void PutBytes(JPEGStreamDestination* d, std::int64_t n) {
  bool ok = false;
  try {
    ok = d->stream->Write(d->buffer, n) == n;
  } catch (...) {
    ok = false;
  }
  if (!ok) d->progress->Fail(ieeIO, StreamErrorText(*d->stream));
}

// Also called after each flush, to hand libjpeg the whole buffer again.
void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JPEGStreamDestination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = static_cast<std::size_t>(kDestBuffer);
}

// A short write sets the flag; the buffer counts as free again either way.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JPEGStreamDestination*>(cinfo->dest);
  PutBytes(d, kDestBuffer);
  InitDestination(cinfo);
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JPEGStreamDestination*>(cinfo->dest);
  // Only the filled part is written: with 1000 bytes free, 65536 - 1000 = 64536 bytes go out.
  const std::int64_t n = kDestBuffer - static_cast<std::int64_t>(d->pub.free_in_buffer);
  if (n > 0) PutBytes(d, n);
}

struct WriteState {
  jpeg_compress_struct cinfo;
  JPEGErrorManager err;
  JPEGStreamDestination dest;
  bool created = false;
};

// jpeg_create_compress runs inside the guard; created tells the caller that jpeg_destroy_compress
// is due.
bool ProtectedCreate(WriteState& s) {
  return JPEGGuarded(s.err, [&] {
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    s.dest.pub.init_destination = InitDestination;
    s.dest.pub.empty_output_buffer = EmptyOutputBuffer;
    s.dest.pub.term_destination = TermDestination;
    s.cinfo.dest = &s.dest.pub;
  });
}

bool IsCMYKSpace(TIOJPEGColorspace cs) { return cs == ioJPEG_CMYK || cs == ioJPEG_YCbCrK; }

// Gray pages (1, 8 and 16 bits) asked for YCbCr or gray go out as one gray component
// coded from 8-bit gray rows: a third of the coding work, and what readers expect.
// A gray range to stretch (BlackValue/WhiteValue) takes the colour route that applies it.
bool CodesAsGray(const TIEBitmap& bmp, TIOJPEGColorspace cs) {
  const TIEPixelFormat f = bmp.PixelFormat();
  // BlackValue equal to WhiteValue means there is no range to stretch; 1-bit pages always count as
  // gray rows.
  const bool grayRows = f == ie1g || ((f == ie8g || f == ie16g) && bmp.BlackValue() == bmp.WhiteValue());
  return grayRows && (cs == ioJPEG_YCbCr || cs == ioJPEG_GRAYLEV);
}

J_COLOR_SPACE TargetSpace(TIOJPEGColorspace cs) {
  switch (cs) {
    case ioJPEG_GRAYLEV: return JCS_GRAYSCALE;
    case ioJPEG_YCbCr: return JCS_YCbCr;
    case ioJPEG_CMYK: return JCS_CMYK;
    case ioJPEG_YCbCrK: return JCS_YCCK;
    default: return JCS_RGB;
  }
}

// 0 maps to 300; negative values clamp to 1 and values over 65535 clamp to 65535.
std::uint16_t Density(std::int32_t dpi) {
  if (dpi == 0) return 300;
  return static_cast<std::uint16_t>(std::clamp(dpi, 1, 65535));
}

// Size, colour spaces, tables and the header markers written by libjpeg.
bool ProtectedSetup(WriteState& s, const TIEBitmap& bmp, const TIOParamsVals& params) {
  return JPEGGuarded(s.err, [&] {
    jpeg_compress_struct& c = s.cinfo;
    const bool gray = CodesAsGray(bmp, params.JPEG_ColorSpace);
    const TIOJPEGColorspace cs = gray ? ioJPEG_GRAYLEV : params.JPEG_ColorSpace;
    c.image_width = static_cast<JDIMENSION>(bmp.Width());
    c.image_height = static_cast<JDIMENSION>(bmp.Height());
    c.input_components = gray ? 1 : IsCMYKSpace(cs) ? 4 : 3;
    // Rows go in as stored (blue, green, red) or as 8-bit gray.
    c.in_color_space = gray ? JCS_GRAYSCALE : IsCMYKSpace(cs) ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    // This must follow jpeg_set_defaults, which picks a space from in_color_space. It also
    // rebuilds the component table, so the sampling factors are set after it.
    jpeg_set_colorspace(&c, TargetSpace(cs));
    c.density_unit = 1;
    c.X_density = Density(params.DpiX());
    c.Y_density = Density(params.DpiY());
    switch (params.JPEG_DCTMethod) {
      case ioJPEG_IFAST: c.dct_method = JDCT_IFAST; break;
      case ioJPEG_FLOAT: c.dct_method = JDCT_FLOAT; break;
      default: c.dct_method = JDCT_ISLOW; break;
    }
    c.optimize_coding = params.JPEG_OptimalHuffman ? TRUE : FALSE;
    c.smoothing_factor = std::clamp(params.JPEG_Smooth, 0, 100);
    // TRUE forces baseline, limiting quantization values to 8 bits.
    jpeg_set_quality(&c, params.JPEG_Quality, TRUE);
    if (cs == ioJPEG_YCbCr) {
      // NONE gives 1x1, HIGH gives 2x2, and any other setting gives 2x1; both chroma components
      // stay at 1x1.
      const int h = params.JPEG_CromaSubsampling == ioJPEG_NONE ? 1 : 2;
      const int v = params.JPEG_CromaSubsampling == ioJPEG_HIGH ? 2 : 1;
      c.comp_info[0].h_samp_factor = h;
      c.comp_info[0].v_samp_factor = v;
      for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    if (cs == ioJPEG_CMYK) c.write_JFIF_header = TRUE;  // so that the resolution is stored
    // Set after the colour space, because the progressive script depends on the component count.
    if (params.JPEG_Progressive) jpeg_simple_progression(&c);
    // Writes SOI and libjpeg's own header markers; jpeg_write_marker is allowed only after this
    // and before the first scanline.
    jpeg_start_compress(&c, TRUE);
  });
}

// Replaces the APP2 entries by the record's input profile in 32000-byte chunks.
void StoreICC(TIOParamsVals& params) {
  // APP2 is rewritten only for a valid profile not already applied to the pixels.
  if (!params.HasInputICCProfile()) return;
  const TIEICC& icc = params.InputICCProfile();
  if (!icc.IsValid() || icc.IsApplied()) return;
  const std::vector<std::uint8_t>& raw = icc.Raw();
  TIEMarkerList& list = params.JPEG_MarkerList;
  list.DeleteMarkerInstances(kJPEGMarkerAPP2);
  const std::int64_t size = static_cast<std::int64_t>(raw.size());
  // Rounds up: a 70000-byte profile gives 3 chunks of 32000, 32000 and 6000 bytes, numbered 1 to 3
  // with a count of 3.
  const std::int64_t n = (size + kICCChunk - 1) / kICCChunk;
  if (n > 255) return;  // a chunk number is one byte
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t len = std::min(kICCChunk, size - i * kICCChunk);
    std::vector<std::uint8_t> payload = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    payload.push_back(static_cast<std::uint8_t>(i + 1));
    payload.push_back(static_cast<std::uint8_t>(n));
    payload.insert(payload.end(), raw.begin() + i * kICCChunk, raw.begin() + i * kICCChunk + len);
    list.AddMarker(kJPEGMarkerAPP2, payload.data(), static_cast<std::int64_t>(payload.size()));
  }
}

// False on a fatal library error (the caller raises).
bool WriteMarkers(WriteState& s, TIOParamsVals& params) {
  TIEMarkerList& list = params.JPEG_MarkerList;
  list.Sort();
  for (int i = 0; i < list.GetCount(); ++i) {
    if (list.GetMarkerType(i) == kJPEGMarkerAPP14) continue;  // the Adobe marker is libjpeg's own
    // Lengths above 65533 are refused by libjpeg with its own error.
    const auto len = static_cast<unsigned int>(std::min<std::int64_t>(list.GetMarkerLength(i), 65534));
    if (!JPEGGuarded(s.err, [&] { jpeg_write_marker(&s.cinfo, list.GetMarkerType(i), list.GetMarkerData(i), len); }))
      return false;
  }
  return true;
}

bool WriteRows(WriteState& s, const TIEBitmap& bmp, const TIOParamsVals& params, TProgressRec& progress) {
  const int w = bmp.Width(), h = bmp.Height();
  const bool gray = CodesAsGray(bmp, params.JPEG_ColorSpace);
  const bool cmyk = !gray && IsCMYKSpace(params.JPEG_ColorSpace);
  // Four bytes per pixel is enough for the gray, CMYK and three-byte paths alike.
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(w) * 4);
  progress.tot = h;
  progress.per1 = 100.0 / h;
  int last = -1;
  for (int y = 0; y < h && !progress.IsAborting(); ++y) {
    const std::uint8_t* src = bmp.GetScanLine(y);
    if (gray) {
      if (!IEReadRowAsGray8(bmp, y, scratch.data())) {
        progress.Fail(ieeInternal, "a row of the page cannot be read");
        return true;
      }
    } else if (cmyk) {
      // By now the page is ie24RGB, so each pixel is read as TRGB and converted to C, M, Y, K
      // bytes.
      const TRGB* pix = reinterpret_cast<const TRGB*>(src);
      for (int x = 0; x < w; ++x) {
        const TCMYK k = RGB2CMYK(pix[x]);
        std::uint8_t* d = &scratch[4 * std::size_t(x)];
        d[0] = k.c;
        d[1] = k.m;
        d[2] = k.y;
        d[3] = k.k;
      }
    } else {
      // Stored B, G, R bytes are passed unchanged, matching the JCS_EXT_BGR input space.
      std::copy(src, src + 3 * std::size_t(w), scratch.begin());
    }
    JSAMPROW row = scratch.data();
    if (!JPEGGuarded(s.err, [&] { jpeg_write_scanlines(&s.cinfo, &row, 1); })) return false;
    ++progress.val;
    const int pc = static_cast<int>(progress.val * progress.per1);
    if (pc != last) {
      last = pc;
      progress.Report(pc);
    }
  }
  return true;
}

// False on a fatal library error.
bool Encode(WriteState& s, const TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& progress) {
  if (!ProtectedCreate(s)) return false;
  // An abort at this point writes nothing and is not treated as a library error.
  if (progress.IsAborting()) return true;
  if (!ProtectedSetup(s, bmp, params)) return false;
  StoreICC(params);
  if (!WriteMarkers(s, params)) return false;
  if (!WriteRows(s, bmp, params, progress)) return false;
  // When aborting, jpeg_finish_compress is skipped, so the stream is left unfinished.
  if (!progress.IsAborting() && !JPEGGuarded(s.err, [&] { jpeg_finish_compress(&s.cinfo); })) return false;
  return true;
}

}  // namespace

// An empty string means both sides are within libjpeg's limit.
std::string JPEGSizeProblem(std::int64_t w, std::int64_t h) {
  if (w <= JPEG_MAX_DIMENSION && h <= JPEG_MAX_DIMENSION) return {};
  return "Maximum supported image dimension is " + std::to_string(JPEG_MAX_DIMENSION) + " pixels (the page is " +
         std::to_string(w) + " x " + std::to_string(h) + ")";
}

void WriteJPEGStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  const std::string tooBig = JPEGSizeProblem(bitmap.Width(), bitmap.Height());
  if (!tooBig.empty()) {
    progress.Abort();
    throw EIEJpegException(tooBig);
  }
  std::unique_ptr<TIEBitmap> copy;
  const TIEBitmap* bmp = &bitmap;
  // Pages of other formats are converted on a copy without alpha, unless they are coded as gray;
  // the caller's bitmap is left untouched.
  if (bitmap.PixelFormat() != ie24RGB && !bitmap.IsEmpty() && !CodesAsGray(bitmap, params.JPEG_ColorSpace)) {
    copy = std::make_unique<TIEBitmap>(bitmap);
    copy->RemoveAlphaChannel();
    copy->SetPixelFormat(ie24RGB);
    bmp = copy.get();
  }
  // The emptiness check runs on the page that will actually be coded, after any conversion.
  if (bmp->Width() == 0 || bmp->Height() == 0 || bmp->IsEmpty()) {
    progress.Fail(ieeUnsupported, "an empty page cannot be written");
    return;
  }
  std::vector<JOCTET> buffer(static_cast<std::size_t>(kDestBuffer));
  auto s = std::make_unique<WriteState>();
  s->dest.stream = &stream;
  s->dest.buffer = buffer.data();
  s->dest.progress = &progress;
  s->cinfo.err = jpegcodec::InitErrorManager(s->err, progress, true);
  bool ok = false;
  try {
    ok = Encode(*s, *bmp, params, progress);
  } catch (...) {
    // libjpeg's memory is not released by any destructor, so it is freed before the exception is
    // rethrown.
    if (s->created) jpeg_destroy_compress(&s->cinfo);
    throw;
  }
  if (s->created) jpeg_destroy_compress(&s->cinfo);
  // The message formatted by ErrorExit is used when present. Otherwise the text is rebuilt from
  // fatalCode, and its initial -1 gives "Corrupted".
  if (!ok)
    throw EIEJpegException(s->err.message[0] != 0 ? std::string(s->err.message)
                                                  : jpegcodec::JPEGMessageText(s->err, s->err.fatalCode));
}

}  // namespace quire
