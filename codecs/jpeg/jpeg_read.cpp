// JPEG reader over libjpeg: finds the start of image, collects the ICC profile,
// reads the header into the record, decodes rows into the bitmap and keeps the
// file's APPn and COM markers.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "codecs/jpeg/jpeg_error.h"
// after jpeglib.h
#include <jerror.h>

#include "codecs/jpeg/jpegcodec.h"
#include "raster/convert.h"

namespace quire {

namespace {

using jpegcodec::JPEGErrorManager;

// The stream is read in blocks of this size, and libjpeg may hold up to this many bytes not yet
// consumed.
constexpr std::int64_t kSourceBuffer = 65536;
constexpr int kStartSearch = 150;  // positions searched for FF D8 FF
// libjpeg's working memory cap (progressive images keep all coefficients).
constexpr long kMaxLibMemory = 1L << 30;
// A header promising far more pixels than the data could describe is refused
// before the bitmap is allocated (no scan codes fewer than ~1 bit per 64 pixels).
constexpr std::int64_t kMaxPixelsPerByte = 4096;
// A fixed allowance on top of the ratio, so small files with modest headers always pass.
constexpr std::int64_t kPixelSlack = std::int64_t(1) << 20;

struct JPEGStreamSource {
  jpeg_source_mgr pub;  // first
  TStream* stream = nullptr;
  JOCTET* buffer = nullptr;  // kSourceBuffer bytes, owned by the caller
  // Set only until the first refill, so that an empty stream is told apart from one that ends
  // early.
  bool startOfFile = true;
  const TProgressRec* progress = nullptr;
};

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JPEGStreamSource*>(cinfo->src);
  std::int64_t n = 0;
  try {
    n = src->stream->Read(src->buffer, kSourceBuffer);
  } catch (...) {
    n = 0;
  }
  // When the stream is exhausted or throws, two bytes FF D9 are supplied; each later refill
  // supplies them again. WARNMS goes through EmitMessage, so the warning is counted.
  if (n <= 0) {
    // A truncated stream ends with an end-of-image marker so libjpeg finishes cleanly.
    if (src->startOfFile) src->progress->Fail(ieeDamaged, "the JPEG data is empty");
    src->progress->Note(ieeDamaged, "JPEG data ends early");
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->startOfFile = false;
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long numBytes) {
  auto* src = reinterpret_cast<JPEGStreamSource*>(cinfo->src);
  if (numBytes <= 0) return;
  // A skip may cross several buffers; each refill replaces the whole buffer, so the remainder is
  // counted down buffer by buffer.
  while (numBytes > static_cast<long>(src->pub.bytes_in_buffer)) {
    numBytes -= static_cast<long>(src->pub.bytes_in_buffer);
    FillInputBuffer(cinfo);
  }
  src->pub.next_input_byte += numBytes;
  src->pub.bytes_in_buffer -= static_cast<std::size_t>(numBytes);
}

void TermSource(j_decompress_ptr) {}

// Everything the protected calls touch; no destructors may be skipped by a longjmp.
struct ReadState {
  jpeg_decompress_struct cinfo;
  JPEGErrorManager err;
  JPEGStreamSource src;
  bool created = false;
};

// jpeg_create_decompress runs inside the guard because it can fail; created tells the caller that
// jpeg_destroy_decompress is due.
bool ProtectedReadHeader(ReadState& s) {
  return JPEGGuarded(s.err, [&] {
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    s.cinfo.mem->max_memory_to_use = kMaxLibMemory;
    s.src.pub.init_source = InitSource;
    s.src.pub.fill_input_buffer = FillInputBuffer;
    s.src.pub.skip_input_data = SkipInputData;
    s.src.pub.resync_to_restart = jpeg_resync_to_restart;
    s.src.pub.term_source = TermSource;
    s.src.pub.bytes_in_buffer = 0;
    s.src.pub.next_input_byte = nullptr;
    s.cinfo.src = &s.src.pub;
    // Marker saving must be requested before jpeg_read_header. 0xFFFF keeps whole segments of COM
    // and APP0 to APP15, which KeepMarkers copies into the record.
    jpeg_save_markers(&s.cinfo, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&s.cinfo, JPEG_APP0 + m, 0xFFFF);
    jpeg_read_header(&s.cinfo, TRUE);
  });
}

// Positions the stream at FF D8 FF within the first 150 positions.
bool FindStart(TStream& stream) {
  // Reads up to 152 bytes; the bound min(150, n - 2) keeps buf[i + 2] inside the bytes read, so a
  // stream shorter than 3 bytes never matches.
  const std::int64_t start = stream.Position();
  std::uint8_t buf[kStartSearch + 2];
  const std::int64_t n = stream.Read(buf, sizeof buf);
  for (std::int64_t i = 0; i < std::min<std::int64_t>(kStartSearch, n - 2); ++i)
    if (buf[i] == 0xFF && buf[i + 1] == kJPEGMarkerSOI && buf[i + 2] == 0xFF) {
      // Seeks back to the match, so the decoder and ReadICC both begin at FF D8.
      stream.Seek(start + i, soBeginning);
      return true;
    }
  return false;
}

// Walks the marker segments from SOI for ICC_PROFILE APP2 chunks; the stream
// position is restored.
void ReadICC(TStream& stream, TIOParamsVals& params) {
  // A second, independent walk over the stream with plain reads. It ends with a seek back to
  // start, so libjpeg later sees the same bytes from SOI.
  const std::int64_t start = stream.Position();
  std::map<int, std::vector<std::uint8_t>> chunks;
  int expected = -1;
  std::uint8_t b[4];
  if (stream.Read(b, 2) == 2) {
    for (;;) {
      if (stream.Read(b, 1) != 1) break;
      if (b[0] != 0xFF) continue;
      std::uint8_t m = 0xFF;
      // Skips FF fill bytes; end of data leaves m at 0xFF, which ends the walk just below.
      while (m == 0xFF)
        if (stream.Read(&m, 1) != 1) break;
      if (m == 0xFF) break;
      // Standalone markers (TEM, RSTn and the stuffed 00) carry no length and are passed over.
      if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no segment
      // The walk stops at EOI, SOS or a frame header (C0 to CF, less DHT C4, JPG C8 and DAC CC),
      // so only segments before the frame are searched.
      if (m == kJPEGMarkerEOI || m == kJPEGMarkerSOS || (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)) break;
      if (stream.Read(b, 2) != 2) break;
      const int len = (b[0] << 8) | b[1];
      if (len < 2) break;
      // 14 bytes are the 12-byte signature plus the chunk's sequence number and total count.
      if (m == kJPEGMarkerAPP2 && len - 2 >= 14) {
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(len - 2));
        if (stream.Read(payload.data(), len - 2) != len - 2) break;
        if (std::memcmp(payload.data(), "ICC_PROFILE\0", 12) == 0) {
          // Keyed by sequence number, so the map concatenates chunks in ascending order whatever
          // order they came in; a repeated number overwrites the earlier chunk.
          chunks[payload[12]].assign(payload.begin() + 14, payload.end());
          expected = payload[13];
          // Ends early once there are as many distinct chunks as the last count read; with count
          // 3, that happens after chunks 1, 2 and 3 have been seen.
          if (static_cast<int>(chunks.size()) >= expected) break;
        }
      } else {
        // Any other segment, and an APP2 too short to hold the signature, is skipped by its
        // length.
        stream.Seek(len - 2, soCurrent);
      }
    }
  }
  stream.Seek(start, soBeginning);
  if (chunks.empty()) return;
  std::vector<std::uint8_t> profile;
  for (const auto& [number, data] : chunks) profile.insert(profile.end(), data.begin(), data.end());
  params.InputICCProfile().LoadFromBuffer(profile.data(), static_cast<std::int64_t>(profile.size()));
}

void FillRecordFromHeader(ReadState& s, TIOParamsVals& params) {
  jpeg_decompress_struct& c = s.cinfo;
  params.SetImageCount(1);
  params.BitsPerSample = 8;
  switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE: params.JPEG_ColorSpace = ioJPEG_GRAYLEV; params.SamplesPerPixel = 1; break;
    case JCS_RGB: params.JPEG_ColorSpace = ioJPEG_RGB; params.SamplesPerPixel = 3; break;
    case JCS_CMYK: params.JPEG_ColorSpace = ioJPEG_CMYK; params.SamplesPerPixel = 4; break;
    case JCS_YCCK: params.JPEG_ColorSpace = ioJPEG_YCbCrK; params.SamplesPerPixel = 4; break;
    default: params.JPEG_ColorSpace = ioJPEG_YCbCr; params.SamplesPerPixel = 3; break;
  }
  // A page coded afresh keeps the chroma sampling it came with.
  if (c.jpeg_color_space == JCS_YCbCr && c.num_components == 3) {
    const int h = c.comp_info[0].h_samp_factor, v = c.comp_info[0].v_samp_factor;
    // Luma sampling factors decide the setting: 1x1 maps to NONE, 2x1 to MEDIUM, and anything else
    // (2x2, 1x2, ...) to HIGH.
    params.JPEG_CromaSubsampling = h == 1 && v == 1 ? ioJPEG_NONE : h == 2 && v == 1 ? ioJPEG_MEDIUM : ioJPEG_HIGH;
  }
  switch (params.JPEG_DCTMethod) {
    case ioJPEG_IFAST: c.dct_method = JDCT_IFAST; break;
    case ioJPEG_FLOAT: c.dct_method = JDCT_FLOAT; break;
    default: c.dct_method = JDCT_ISLOW; break;
  }
  // Unit 0 (aspect ratio only) still copies the raw numbers as DPI, but is not flagged as coming
  // from the file.
  params.DpiFromFile = (c.density_unit == 1 || c.density_unit == 2) && c.X_density > 0 && c.Y_density > 0;
  if (c.density_unit == 0 || c.density_unit == 1) {
    params.SetDpiX(c.X_density);
    params.SetDpiY(c.Y_density);
  } else if (c.density_unit == 2) {
    // Dots per centimetre become inches with truncation: 118 per cm becomes 299.72 and is stored
    // as 299.
    params.SetDpiX(static_cast<std::int32_t>(c.X_density * 2.54));
    params.SetDpiY(static_cast<std::int32_t>(c.Y_density * 2.54));
  }
  params.FreeColorMap();
  params.JPEG_Progressive = c.progressive_mode != 0;
  params.OriginalWidth = static_cast<std::int32_t>(c.image_width);
  params.OriginalHeight = static_cast<std::int32_t>(c.image_height);
}

// AUTOCALC tries divisors 8, 4, 2 and 1, and picks the largest that keeps both sides at least the
// requested size. For 4000x3000 with 800x600 requested, 8 gives 500x375 (too small) and 4 gives
// 1000x750, so 4 is returned.
int ScaleDivisor(const TIOParamsVals& params, std::int64_t w, std::int64_t h) {
  switch (params.JPEG_Scale) {
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    case ioJPEG_AUTOCALC:
      if (params.Width > 0 && params.Height > 0) {
        for (int n = 3; n >= 0; --n)
          if (w / (1 << n) >= params.Width && h / (1 << n) >= params.Height) return 1 << n;
      }
      return 1;
    default: return 1;
  }
}

// Output colour space and bitmap format for the stream's colour space.
TIEPixelFormat ChooseOutput(ReadState& s, bool native) {
  jpeg_decompress_struct& c = s.cinfo;
  switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE:
      c.out_color_space = native ? JCS_GRAYSCALE : JCS_EXT_BGR;
      return native ? ie8g : ie24RGB;
    case JCS_CMYK:
    case JCS_YCCK:
      c.out_color_space = JCS_CMYK;
      return native ? ieCMYK : ie24RGB;
    default:
      // RGB and YCbCr are always delivered as 24-bit, whatever native asks for.
      c.out_color_space = JCS_EXT_BGR;  // libjpeg delivers B, G, R for RGB and YCbCr streams
      return ie24RGB;
  }
}

// Decodes every row; false on a fatal error or when rows are missing.
bool DecodeRows(ReadState& s, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  // These are the scaled sizes, set by jpeg_start_decompress from scale_denom.
  const int h = static_cast<int>(s.cinfo.output_height);
  const int w = static_cast<int>(s.cinfo.output_width);
  // CMYK and YCCK decoded for a 24-bit bitmap land in a 4-byte-per-pixel scratch row, which is
  // converted to B, G, R.
  const bool cmykToRGB = s.cinfo.out_color_space == JCS_CMYK && bitmap.PixelFormat() == ie24RGB;
  std::vector<std::uint8_t> scratch(cmykToRGB ? static_cast<std::size_t>(w) * 4 : 0);
  progress.tot = h;
  progress.per1 = 100.0 / h;
  int last = -1, done = 0;
  while (done < h && !progress.IsAborting()) {
    std::uint8_t* row = bitmap.GetScanLine(done);
    const int got = GuardedReadRow(s.cinfo, s.err, cmykToRGB ? scratch.data() : row);
    if (got < 0) return false;  // the error manager has the reason
    // No row came back without a fatal error; the loop ends, and the shortfall is reported below.
    if (got == 0) break;
    if (cmykToRGB) ConvertColorRow(scratch.data(), cfCMYK, row, &params, w, cfBGR);
    ++done;
    ++progress.val;
    const int pc = static_cast<int>(progress.val * progress.per1);
    if (pc != last) {
      last = pc;
      progress.Report(pc);
    }
  }
  // An abort is not reported as damage; only rows that the data failed to supply are.
  if (done < h && !progress.IsAborting())
    progress.Fail(ieeDamaged, "the JPEG data ends after " + std::to_string(done) + " of " + std::to_string(h) + " rows");
  return done >= h;
}

// Copies the kept markers in stream order, less the first APP0 (the JFIF header).
void KeepMarkers(ReadState& s, TIOParamsVals& params) {
  // The list is cleared even on failure. If creation never ran, it stays empty.
  params.JPEG_MarkerList.Clear();
  if (!s.created) return;
  bool firstApp0 = true;
  for (jpeg_saved_marker_ptr m = s.cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 && firstApp0) {
      firstApp0 = false;
      continue;
    }
    params.JPEG_MarkerList.AddMarker(m->marker, m->data, m->data_length);
  }
}

bool PlausibleSize(const ReadState& s, std::int64_t bytesLeft) {
  const std::int64_t pixels = std::int64_t(s.cinfo.image_width) * s.cinfo.image_height;
  // Example: 5000 bytes left allow 5000 * 4096 + 1048576 = 21528576 pixels, so a 10000 x 10000
  // header is refused.
  return pixels <= bytesLeft * kMaxPixelsPerByte + kPixelSlack;
}

// Header, record and rows; false on any failure.
bool Decode(ReadState& s, TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress,
            bool paramsOnly) {
  if (!ProtectedReadHeader(s)) return false;
  FillRecordFromHeader(s, params);
  const TIEPixelFormat fmt = ChooseOutput(s, params.IsNativePixelFormat);
  // The divisor is chosen from the unscaled size and applied through scale_denom before
  // decompression starts. JPEG_Scale_Used records the divisor used.
  const int div = ScaleDivisor(params, s.cinfo.image_width, s.cinfo.image_height);
  s.cinfo.scale_num = 1;
  s.cinfo.scale_denom = static_cast<unsigned>(div);
  params.JPEG_Scale_Used = div;
  // Without a bitmap the record reports the unscaled size, since jpeg_start_decompress never runs
  // to compute a scaled one.
  if (paramsOnly || bitmap == nullptr) {
    params.Width = static_cast<std::int32_t>(s.cinfo.image_width);
    params.Height = static_cast<std::int32_t>(s.cinfo.image_height);
    return true;
  }
  std::int64_t bytesLeft = 0;
  try {
    bytesLeft = stream.Size() - stream.Position();
  } catch (...) {
    return false;
  }
  // libjpeg has already pulled up to 64 KiB past the header out of the stream, so bytes still
  // buffered are counted with the bytes after Position.
  if (!PlausibleSize(s, bytesLeft + static_cast<std::int64_t>(s.src.pub.bytes_in_buffer))) {
    progress.Fail(ieeSizeLimit, "the JPEG header's " + std::to_string(s.cinfo.image_width) + " x " +
                                    std::to_string(s.cinfo.image_height) + " pixels are far more than " +
                                    std::to_string(bytesLeft) + " bytes of data can hold");
    return false;
  }
  if (!GuardedStartDecompress(s.cinfo, s.err)) return false;
  params.Width = static_cast<std::int32_t>(s.cinfo.output_width);
  params.Height = static_cast<std::int32_t>(s.cinfo.output_height);
  if (!bitmap->Allocate(params.Width, params.Height, fmt)) {
    progress.Fail(ieeOutOfMemory, "not enough memory for a page of " + std::to_string(params.Width) + " x " +
                                      std::to_string(params.Height) + " pixels");
    return false;
  }
  if (!DecodeRows(s, *bitmap, params, progress)) return false;
  return true;
}

}  // namespace

// Only after FindStart and ReadICC succeed is libjpeg set up. The source buffer is declared before
// s and so outlives every libjpeg call made through s.
void ReadJPEGStream(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress,
                    bool paramsOnly) {
  params.JPEG_WarningTot = 0;
  params.JPEG_WarningCode = 0;
  try {
    if (!FindStart(stream)) {
      progress.Fail(ieeNotImage, "no JPEG start-of-image marker");
      return;
    }
    ReadICC(stream, params);
  } catch (...) {
    progress.Fail(ieeIO, StreamErrorText(stream));
    return;
  }
  std::vector<JOCTET> buffer(static_cast<std::size_t>(kSourceBuffer));
  auto s = std::make_unique<ReadState>();
  s->src.stream = &stream;
  s->src.buffer = buffer.data();
  s->src.progress = &progress;
  s->cinfo.err = jpegcodec::InitErrorManager(s->err, progress, false);
  bool ok = false;
  try {
    ok = Decode(*s, stream, bitmap, params, progress, paramsOnly);
  } catch (...) {
    ok = false;
  }
  if (!ok) progress.Fail(ieeDamaged, "the JPEG data cannot be decoded");  // when nothing more precise was said
  // Runs before jpeg_destroy_decompress because the saved markers live in libjpeg's memory, which
  // destroy frees; this also keeps the markers of a page that failed after its header.
  KeepMarkers(*s, params);
  // jpeg_finish_decompress is called only after a full, successful decode; a fatal error there
  // aborts the progress record.
  if (ok && !paramsOnly && bitmap != nullptr && !progress.IsAborting() && !GuardedFinishDecompress(s->cinfo, s->err))
    progress.Abort();
  if (s->created) jpeg_destroy_decompress(&s->cinfo);
  // The warning fields keep their zeroes from the top unless libjpeg warned at least once.
  if (s->err.warnings > 0) {
    params.JPEG_WarningTot = s->err.warnings;
    params.JPEG_WarningCode = s->err.lastWarningCode;
  }
}

}  // namespace quire
