#include "app/engine/pageroute.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/engine/naming.h"
#include "app/engine/resize.h"
#include "app/engine/xmprights.h"
#include "raster/budget.h"
#include "raster/convert.h"
#include "raster/status.h"
#include "resample/resample.h"
#include "tiff/tiffcopy.h"

namespace quire {

namespace fs = std::filesystem;

std::string PageLabel(const std::string& name, int page, int last) {
  return last != 0 ? name + " Page " + std::to_string(page + 1) : name;
}

bool TIFFOutput(const TRunSettings& s) { return s.Mode == omMerge || s.Mode == omExtractTIFF; }

TIOTIFFCompression AskedCompression(const TRunSettings& s) {
  switch (s.Compression) {
    case ccNone: return ioTIFF_UNCOMPRESSED;
    case ccG3: return ioTIFF_G3FAX2D;
    case ccG4: return ioTIFF_G4FAX;
    case ccJPEG: return ioTIFF_JPEG;
    case ccPackbits: return ioTIFF_PACKBITS;
    case ccLZW:
    case ccAuto: break;
  }
  return ioTIFF_LZW;
}

std::string CompressionText(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_UNCOMPRESSED: return "no compression";
    case ioTIFF_G3FAX2D: return "CCITT G3";
    case ioTIFF_G4FAX: return "CCITT G4";
    case ioTIFF_JPEG: return "JPEG";
    case ioTIFF_PACKBITS: return "Packbits";
    case ioTIFF_LZW: return "LZW";
    default: return "compression " + std::to_string(static_cast<int>(c));
  }
}

bool CopiesAllowed(const TRunSettings& s) { return TIFFOutput(s) && !s.Reencode && s.Resize == rmAsIs; }

// The pane shows a page resampled to twice its width, aspect kept.
void ReduceForPreview(TIEBitmap& bmp, int paneWidth) {
  const int W = bmp.Width(), H = bmp.Height();
  if (paneWidth <= 0 || W <= 0 || H <= 0) return;
  const int nw = 2 * paneWidth;
  const int nh = std::max(1, static_cast<int>(static_cast<long long>(H) * nw / W));
  ResampleImage(bmp, nw, nh, rfTriangle, true);
}

namespace {

// A given copyright replaces the page's own in every field that holds one, as UTF-8
// (the system's code page); an empty setting leaves the page's own as it is.
void StampCopyright(TIOParamsVals& p, const std::string& copyright) {
  if (copyright.empty()) return;
  p.EXIF_Copyright = copyright;
  p.TIFF_ImageDescription = copyright;
  p.XMP_Info = XMPWithRights(p.XMP_Info, copyright);
  bool replaced = false;
  for (std::size_t i = 0; i < p.PNG_TextKeys.size() && i < p.PNG_TextValues.size(); ++i) {
    if (p.PNG_TextKeys[i] != "Copyright") continue;
    p.PNG_TextValues[i] = copyright;
    replaced = true;
  }
  if (!replaced) {
    p.PNG_TextKeys.resize(std::min(p.PNG_TextKeys.size(), p.PNG_TextValues.size()));
    p.PNG_TextValues.resize(p.PNG_TextKeys.size());
    p.PNG_TextKeys.push_back("Copyright");
    p.PNG_TextValues.push_back(copyright);
  }
}

// Returns true when the page kept no resolution of its own: it had none to keep
// (no unit, an aspect ratio only, zero) and took the DPI setting instead.
bool StampRecord(TIOParamsVals& p, const TRunSettings& s) {
  // A fax page of 204 x 98 dpi keeps its printed shape only with its own resolution.
  const bool fallback = s.KeepSourceDpi && !p.DpiFromFile;
  if (!s.KeepSourceDpi || fallback) {
    p.SetDpiX(s.Dpi);
    p.SetDpiY(s.Dpi);
  }
  StampCopyright(p, s.Copyright);
  const int quality = s.JPEGQuality;
  p.TIFF_JPEGQuality = quality;
  p.TIFF_Compression = AskedCompression(s);
  p.TIFF_ClassicOnly = s.ClassicTIFF;
  p.EXIF_HasEXIFData = true;
  p.JPEG_Quality = quality;
  p.JPEG_Progressive = s.ProgressiveJPEG;
  p.JPEG_OptimalHuffman = true;
  // PNG levels stop at 9; quality 100 would otherwise make every PNG save fail.
  p.PNG_Compression = std::clamp(quality / 10, 0, 9);
  return fallback;
}

std::string DpiFallbackNote(const TRunSettings& s) {
  return ": no resolution of its own, written at " + std::to_string(s.Dpi) + " dpi";
}

// Whether the frame header of a JPEG file (the first SOFn segment) is progressive.
bool ProgressiveJPEG(const std::vector<std::uint8_t>& b) {
  std::size_t at = 2;
  while (at + 4 <= b.size() && b[at] == 0xFF) {
    const std::uint8_t m = b[at + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
      return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
    at += 2 + ((static_cast<std::size_t>(b[at + 2]) << 8) | b[at + 3]);
  }
  return false;
}

// A JPEG page that needs no change goes to JPEG output with its own coded data (no
// loss); the page's last look at its file fails it if the file changed meanwhile.
bool CopyJPEGPage(TIEImageIO& io, TStream& source, const TRunSettings& s, TStream& out) {
  const TIOParamsVals& p = io.Params();
  if (p.FileType != ioJPEG || s.Reencode || s.Resize != rmAsIs || p.JPEG_WarningTot != 0 ||
      p.JPEG_EnableAdjustOrientation)
    return false;
  try {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(0, source.Size())));
    source.Seek(0, soBeginning);
    if (!source.ReadExact(bytes.data(), static_cast<std::int64_t>(bytes.size()))) return false;
    // Progressive coding asked of a sequential file, or the other way, is a change.
    if (ProgressiveJPEG(bytes) != s.ProgressiveJPEG) return false;
    return io.SaveToStreamJpegCopy(out, bytes);
  } catch (const std::exception&) {
    return false;
  }
}

// The record stamped as above; "Auto" then takes the page's own compression, which
// is known only before the stamp replaces it.
bool StampKeepingOwn(TIOParamsVals& p, const TRunSettings& s) {
  const TIOTIFFCompression own = OwnCompression(p);
  const bool fallback = StampRecord(p, s);
  if (s.Compression == ccAuto && own != ioTIFF_UNKNOWN) p.TIFF_Compression = own;
  return fallback;
}

// "Auto" for a page with no compression of its own to keep: G4 for a page that holds
// only black and white (made one-bit first, which loses nothing), LZW for any other;
// JPEG is never chosen, it would lose detail. Returns the log line.
std::string ChooseAutoCompression(TIEBitmap& b, TIOParamsVals& p, const std::string& label) {
  const TIEBitmap* alpha = b.AlphaChannelOpt();
  const bool transparent = alpha != nullptr && !alpha->Full();
  if (!transparent && IsBlackAndWhite(b)) {
    if (b.PixelFormat() != ie1g) b.SetPixelFormat(ie1g);
    if (b.PixelFormat() == ie1g) {
      p.BitsPerSample = 1;
      p.SamplesPerPixel = 1;
      p.TIFF_PhotometInterpret = ioTIFF_WHITEISZERO;
      p.TIFF_Compression = ioTIFF_G4FAX;
      return label + ": written with CCITT G4";
    }
  }
  p.TIFF_Compression = ioTIFF_LZW;
  return label + ": written with LZW";
}


bool IsCCITT(TIOTIFFCompression c) {
  return c == ioTIFF_CCITT1D || c == ioTIFF_G3FAX1D || c == ioTIFF_G3FAX2D || c == ioTIFF_G4FAX;
}

// Formats the writer plans from the pixel format alone; for the others it looks at
// the pixels (gray test, two-colour pages), which a verifying decode does not keep.
bool PlannedFromFormat(const TIEBitmap& bmp, const TIOParamsVals& p) {
  const TIEPixelFormat f = bmp.PixelFormat();
  const bool formatAlone = f == ie1g || f == ie8g || f == ie16g || f == ieCMYK ||
                           ((f == ie24RGB || f == ie48RGB) && p.SamplesPerPixel >= 3);
  return formatAlone && !bmp.HasAlphaChannel();
}

// Shrink on load: a JPEG downsized far enough is decoded at a reduced DCT scale, which
// its header's size decides. The record is left fresh but for the scale asked.
void AskReducedJPEGDecode(TIEImageIO& io, TStream& stream, const std::string& path, const TRunSettings& s) {
  TIOParamsVals& p = io.Params();
  bool read = false;
  try {
    io.ParamsFromStream(stream, path, ioJPEG, nullptr);
    read = !io.Aborting();
  } catch (const std::exception&) {
    read = false;  // the whole decode reports it
  }
  const int W = p.Width, H = p.Height;
  p.SetDefaultParams();
  if (!read) return;
  const auto [tw, th] = ResizeTarget(W, H, s);
  switch (ShrinkOnLoadDivisor(W, H, tw, th)) {
    case 2: p.JPEG_Scale = ioJPEG_HALF; break;
    case 4: p.JPEG_Scale = ioJPEG_QUARTER; break;
    case 8: p.JPEG_Scale = ioJPEG_EIGHTH; break;
    default: break;
  }
}

constexpr const char* kChanged = "the file changed while it was being read";

void FailChanged(TPageWork& work, const std::string& label) {
  work.FailReason = kChanged;
  work.FailLine = "Cannot read " + label + ": " + kChanged;
}

}  // namespace

TIOTIFFCompression OwnCompression(const TIOParamsVals& source) {
  if (source.FileType == ioJPEG) return ioTIFF_JPEG;
  if (source.FileType != ioTIFF || source.TIFF_Compression == ioTIFF_OLDJPEG) return ioTIFF_UNKNOWN;
  return source.TIFF_Compression;
}

TPageRoute ChoosePageRoute(const TIOParamsVals& d, const TRunSettings& s) {
  if (!CopiesAllowed(s) || d.Width <= 0 || d.Height <= 0) return prCodeAfresh;
  const bool autoChosen = s.Compression == ccAuto;
  // A JPEG photo keeps its own data as the one strip of a TIFF-JPEG page.
  if (d.FileType == ioJPEG) return autoChosen || AskedCompression(s) == ioTIFF_JPEG ? prKeepVerified : prCodeAfresh;
  if (d.FileType != ioTIFF || d.ColorMapCount() > 0) return prCodeAfresh;
  const bool bilevel = d.BitsPerSample == 1 && d.SamplesPerPixel == 1;
  // The CCITT coders take only black-and-white pages; the writer gives others LZW.
  TIOTIFFCompression written = autoChosen ? OwnCompression(d) : AskedCompression(s);
  if (IsCCITT(written) && !bilevel) written = ioTIFF_LZW;
  // The writer keeps no JPEG strips of a TIFF page, and writes Deflate under its
  // older code only: such pages would be decoded twice for nothing.
  if (written == ioTIFF_UNKNOWN || written == ioTIFF_JPEG || written == ioTIFF_DEFLATE ||
      d.TIFF_Compression != written)
    return prCodeAfresh;
  return bilevel && !s.VerifyCopies ? prKeepUnread : prKeepVerified;
}

// What one page reads through: its input as the run opened it, and its stream.
struct TPageProducer::TPageRead {
  const TPageJob& Job;
  const TRunSettings& Settings;
  std::shared_ptr<TSourceFile> File;
  TSourceStream Stream;
  int Format = ioUnknown;
  std::string Label;
  TPageRead(const TPageJob& job, const TRunSettings& s, std::shared_ptr<TSourceFile> file)
      : Job(job), Settings(s), File(std::move(file)), Stream(*File),
        Label(PageLabel(fs::path(job.Path).filename().string(), job.Page, job.Last)) {
    Format = File->ContentFormat();
    if (Format != ioTIFF && Format != ioJPEG && Format != ioPNG) {
      const TIEFileFormatInfo* info = IEFileFormatByExtension(fs::path(job.Path).extension().string());
      Format = info != nullptr ? info->FileType : ioUnknown;
    }
  }
  // Runs read with the file's page chain (TIFF only).
  void WithChain(const std::function<void(TTIFFChain*)>& read) {
    if (Format == ioTIFF) File->WithChain(read);
    else read(nullptr);
  }
};

TPageProducer::TPageProducer(TPageSource& source, int previewWidth, int stripThreads)
    : fSource(source), fPreviewWidth(previewWidth), fStripThreads(stripThreads) {}

TPageProducer::~TPageProducer() = default;

std::unique_ptr<TPageHolder> TPageProducer::Acquire() {
  std::unique_ptr<TPageHolder> h;
  {
    std::lock_guard lock(fMutex);
    if (!fFree.empty()) {
      h = std::move(fFree.back());
      fFree.pop_back();
    }
  }
  if (!h) h = std::make_unique<TPageHolder>();
  Fresh(*h);
  return h;
}

void TPageProducer::Release(std::unique_ptr<TPageHolder> h) {
  if (!h) return;
  h->IO.AttachBitmap(nullptr);
  h->Bitmap.reset();
  std::lock_guard lock(fMutex);
  fFree.push_back(std::move(h));
}

void TPageProducer::Fresh(TPageHolder& h) {
  h.IO.AttachBitmap(nullptr);
  h.Bitmap = std::make_unique<TIEBitmap>();
  h.Bitmap->SetLocation(ieMemory);
  h.IO.AttachBitmap(h.Bitmap.get());
  h.IO.Params().SetDefaultParams();
}

void TPageProducer::Recycle(TPageWork& work) {
  work.Prepared.reset();
  Release(std::move(work.Holder));
}

std::unique_ptr<TPageWork> TPageProducer::Produce(const TPageJob& job, const TRunSettings& settings) {
  auto work = std::make_unique<TPageWork>();
  work->Settings = settings;
  try {
    std::error_code ec;
    const fs::file_status st = fs::status(job.Path, ec);
    if (!fs::exists(st)) {
      work->FailLine = job.Path + " Not Found";
      work->FailReason = "not found";
      return work;
    }
    if (!fs::is_regular_file(st)) {
      work->FailReason = "not a regular file";
      work->FailLine = "Cannot read " + PageLabel(job.Name, job.Page, job.Last) + ": " + work->FailReason;
      return work;
    }
    std::shared_ptr<TSourceFile> file;
    try {
      file = fSource.Open(job.Path);
    } catch (const EStreamError& e) {
      work->FailReason = e.Errno() != 0 ? IEErrnoText(e.Errno()) : std::string(e.what());
      work->FailLine = "Cannot read " + PageLabel(fs::path(job.Path).filename().string(), job.Page, job.Last) +
                       ": " + work->FailReason;
      return work;
    }
    TPageRead read(job, work->Settings, std::move(file));
    work->Holder = Acquire();
    ProduceFrom(read, *work);
  } catch (...) {
    work->Error = std::current_exception();
  }
  return work;
}

// Every read of the page happens between two looks at the file: a page read from a
// file that changed (in place, or replaced under its name) since the run opened it
// fails, so no page mixes two states of a file.
void TPageProducer::ProduceFrom(TPageRead& read, TPageWork& work) {
  if (!read.File->Unchanged()) {
    FailChanged(work, read.Label);
    return;
  }
  TIEImageIO& io = work.Holder->IO;
  TIOParamsVals& p = io.Params();
  work.Route = prCodeAfresh;
  if (CopiesAllowed(read.Settings)) {
    p.SetImageIndex(read.Job.Page);
    read.WithChain([&](TTIFFChain* chain) { io.ParamsFromStream(read.Stream, read.Job.Path, read.Format, chain); });
    if (!io.Aborting()) work.Route = ChoosePageRoute(p, read.Settings);
    fSource.Step(read.Job.Path, read.Job.Page, TPageSource::psDirectoryRead);
  }
  if (work.Route == prKeepUnread) work.Kept = KeepUnread(read, work);
  else if (work.Route == prKeepVerified) work.Kept = KeepVerified(read, work);
  if (work.Kept) PreparePage(work);
  else if (work.FailLine.empty()) CodeAfresh(read, work);
  read.Stream.DropRetained();
  // The last look: the file is still the one every read of the page came from.
  if (work.FailLine.empty() && !read.File->Unchanged()) {
    work.Prepared.reset();
    work.Encoded.reset();
    work.Preview.reset();
    work.Lines.clear();
    work.DamageLine.clear();
    work.DamageReason.clear();
    FailChanged(work, read.Label);
  }
}

// "Verify Copied Pages" off: a black-and-white TIFF page that would be stored as it
// is keeps its coded strips on the strength of its directory alone, unread. A blank
// page of its size stands for the pixels.
bool TPageProducer::KeepUnread(TPageRead& read, TPageWork& work) {
  TIOParamsVals& p = work.Holder->IO.Params();
  read.Stream.SetRetain(true);
  work.Holder->Bitmap->Allocate(p.Width, p.Height, ie1g);
  // The record as it will be stamped decides whether the strips can be kept.
  const bool fallback = StampKeepingOwn(p, read.Settings);
  if (!KeepCoded(read, work)) return false;
  if (fallback) work.Lines.push_back(read.Label + DpiFallbackNote(read.Settings));
  return true;
}

// A page whose coded strips the writer would keep: they are decoded to verify them,
// without keeping the pixels when no preview needs them.
// The bytes read are kept, so the strips taken afterwards are the ones verified and
// the file is read once.
bool TPageProducer::KeepVerified(TPageRead& read, TPageWork& work) {
  const TRunSettings& s = read.Settings;
  const bool pixels = fPreviewWidth > 0;
  read.Stream.SetRetain(true);
  // The record as a fresh holder has it, as for the whole decode.
  Fresh(*work.Holder);
  TIEBitmap& bmp = *work.Holder->Bitmap;
  TIOParamsVals& p = work.Holder->IO.Params();
  if (!LoadPage(read, work, !pixels) || !work.DamageLine.empty()) {
    // Not clean: the whole decode gives the failure, or the damaged page.
    work.FailLine.clear();
    work.FailReason.clear();
    work.DamageLine.clear();
    work.DamageReason.clear();
    return false;
  }
  fSource.Step(read.Job.Path, read.Job.Page, TPageSource::psDecoded);
  if (!pixels && !PlannedFromFormat(bmp, p)) return false;
  const bool fallback = StampKeepingOwn(p, s);
  if (!KeepCoded(read, work)) return false;
  if (fallback) work.Lines.push_back(read.Label + DpiFallbackNote(s));
  MakePreview(work);
  return true;
}

// The source's coded strips as the page's own, when the writer stores them unchanged.
bool TPageProducer::KeepCoded(TPageRead& read, TPageWork& work) {
  TIOParamsVals& p = work.Holder->IO.Params();
  TTIFFCodedPage coded;
  bool ok = false;
  try {
    // A JPEG turned upright by the load no longer matches its coded data; one that
    // libjpeg warned about (corrupt data, a premature end) is never kept.
    if (read.Format == ioJPEG)
      ok = !p.JPEG_EnableAdjustOrientation && p.JPEG_WarningTot == 0 && ReadJPEGCodedPage(read.Stream, coded);
    else if (read.Format == ioTIFF)
      read.WithChain([&](TTIFFChain* chain) { ok = ReadTIFFCodedPage(read.Stream, read.Job.Page, coded, chain); });
  } catch (const std::exception&) {
    ok = false;
  }
  fSource.Step(read.Job.Path, read.Job.Page, TPageSource::psStripsRead);
  // Strips of a file changed since the decode that verified them are never kept: the
  // page's last look at the file (ProduceFrom) fails it.
  if (ok) work.Prepared = PrepareTIFFPageCopy(*work.Holder->Bitmap, p, coded);
  return work.Prepared != nullptr;
}

// The page decoded whole, resized and stamped as the settings ask, and coded.
void TPageProducer::CodeAfresh(TPageRead& read, TPageWork& work) {
  const TRunSettings& s = read.Settings;
  work.Prepared.reset();
  work.Encoded.reset();
  work.Lines.clear();
  Fresh(*work.Holder);
  if (s.Resize != rmAsIs && s.ShrinkOnLoad && read.Format == ioJPEG)
    AskReducedJPEGDecode(work.Holder->IO, read.Stream, read.Job.Path, s);
  if (!LoadPage(read, work, false)) return;
  TIEBitmap& bmp = *work.Holder->Bitmap;
  TIOParamsVals& p = work.Holder->IO.Params();
  if (s.Resize != rmAsIs) {
    // A reduced decode is resampled to the size the whole page gets.
    const bool reduced = p.JPEG_Scale_Used > 1;
    work.Lines.push_back(reduced ? ResizeImage(bmp, s, p.OriginalWidth, p.OriginalHeight) : ResizeImage(bmp, s));
  }
  // Auto keeps a page's own compression here unless it is JPEG: coded afresh, a JPEG
  // page would not be the page that was read.
  const TIOTIFFCompression own = OwnCompression(p);
  if (StampRecord(p, s)) work.Lines.push_back(read.Label + DpiFallbackNote(s));
  if (s.Compression == ccAuto && TIFFOutput(s)) {
    if (own != ioTIFF_UNKNOWN && own != ioTIFF_JPEG) p.TIFF_Compression = own;
    else work.Lines.push_back(ChooseAutoCompression(bmp, p, read.Label));
  }
  if (s.Mode == omExtractJPEG && work.DamageLine.empty()) {
    auto copy = std::make_unique<TMemoryStream>();
    if (CopyJPEGPage(work.Holder->IO, read.Stream, s, *copy)) work.Encoded = std::move(copy);
  }
  PreparePage(work);
  MakePreview(work);
}

void TPageProducer::MakePreview(TPageWork& work) {
  const TIEBitmap& bmp = *work.Holder->Bitmap;
  if (fPreviewWidth <= 0 || bmp.Width() <= 0 || bmp.Height() <= 0) return;
  work.Preview = std::make_unique<TIEBitmap>();
  work.Preview->Assign(bmp);
  ReduceForPreview(*work.Preview, fPreviewWidth);
}

bool TPageProducer::LoadPage(TPageRead& read, TPageWork& work, bool verifyOnly) {
  const TRunSettings& s = read.Settings;
  TIEImageIO& io = work.Holder->IO;
  TIEBitmap& bmp = *work.Holder->Bitmap;
  io.Params().SetImageIndex(read.Job.Page);
  // Pages keep their own sample layout (gray, palette, CMYK, 16 bits) so lossless
  // outputs give back the pixels that came in.
  io.Params().IsNativePixelFormat = true;
  io.Params().PixelBudget = IEPixelBudgetOrDefault(std::int64_t(s.PixelBudget) * 1000000);
  io.Params().TIFF_StripThreads = fStripThreads;
  bool ok = true;
  std::string reason;
  io.VerifyOnly = verifyOnly;
  try {
    read.WithChain([&](TTIFFChain* chain) { io.LoadFromStream(read.Stream, read.Job.Path, read.Format, chain); });
    ok = !io.Aborting() && !bmp.IsEmpty();
  } catch (const std::exception& e) {
    ok = false;
    reason = e.what();
  }
  io.VerifyOnly = false;
  const TIEError& error = io.LastError();
  if (error) reason = error.Message();
  if (reason.empty()) reason = "the page cannot be read";
  const std::string why = ": " + reason;
  if (ok && error) {
    // The reader went past damage: the page is not what the file holds.
    if (s.KeepDamaged) work.DamageLine = "Damaged " + read.Label + why + " (written as far as it reads)";
    else ok = false;
  }
  if (ok && error) work.DamageReason = reason;
  if (!ok) {
    work.FailLine = "Cannot read " + read.Label + why;
    work.FailReason = reason;
  }
  return ok;
}

// The costly half of the write, done on the worker: a TIFF page coded into memory
// (or given its source's strips), any other output coded whole into memory.
void TPageProducer::PreparePage(TPageWork& work) {
  const TRunSettings& s = work.Settings;
  TIEImageIO& io = work.Holder->IO;
  TIEBitmap& bmp = *work.Holder->Bitmap;
  TIOParamsVals& p = io.Params();
  if (s.Mode == omMerge) {
    if (work.Prepared) return;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // A page the coder refuses is left to the write, which reports it as usual.
    work.Prepared = PrepareTIFFPage(bmp, p, progress);
    return;
  }
  // A JPEG page copied with its own coded data is already whole.
  if (work.Encoded) return;
  const std::string ext = ExtractExtension(s.Mode);
  work.Encoded = std::make_unique<TMemoryStream>();
  try {
    TTIFFLink file;
    if (ext == ".tif") io.SaveToStreamTIFF(*work.Encoded, &file, work.Prepared.get());
    else if (ext == ".jpg") io.SaveToStreamJpeg(*work.Encoded);
    else io.SaveToStreamPNG(*work.Encoded);
    if (io.Aborting()) work.EncodeFailure = io.LastError() ? io.LastError().Message() : std::string("not written");
    work.BigTIFF = file.MadeBig;
  } catch (const std::exception& e) {
    work.EncodeFailure = e.what();
  }
  work.Prepared.reset();
  if (!work.EncodeFailure.empty()) work.Encoded.reset();
}

}  // namespace quire
