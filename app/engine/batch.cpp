#include "app/engine/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/engine/extractsink.h"
#include "app/engine/naming.h"
#include "app/engine/pipeline.h"
#include "app/engine/resize.h"
#include "resample/resample.h"
#include "io/codepage.h"
#include "app/engine/xmprights.h"
#include "raster/budget.h"
#include "raster/convert.h"
#include "tiff/tiffcopy.h"
#include "tiff/tiffwrite.h"
#include "tiff/tiffwrite_strips.h"

namespace quire {

namespace fs = std::filesystem;

namespace {

// The pane shows a page resampled to twice its width, aspect kept.
void ReduceForPreview(TIEBitmap& bmp, int paneWidth) {
  const int W = bmp.Width(), H = bmp.Height();
  if (paneWidth <= 0 || W <= 0 || H <= 0) return;
  const int nw = 2 * paneWidth;
  const int nh = std::max(1, static_cast<int>(static_cast<long long>(H) * nw / W));
  ResampleImage(bmp, nw, nh, rfTriangle, true);
}

}  // namespace

TBatchEngine::TBatchEngine(IEngineHost& host) : fHost(host) {
  for (TImageHolder* h : {&fWorkpic, &fForpreview}) h->Bitmap.SetLocation(ieMemory);
}

// ---- run -------------------------------------------------------------------------

void TBatchEngine::Start() {
  fStopNow = false;
  fHost.SaveSettings();
  if (!fFiles.empty()) RunBatch();
}

void TBatchEngine::Stop() {
  fStopNow = true;
  fHost.ProcessMessages();
}

void TBatchEngine::Fail(const std::string& line, const std::string& reason, const std::string& output) {
  ++fStats.PagesFailed;
  Report(TRunEvent::reFailed, output, reason.empty() ? std::string("not written") : reason, -1, line);
}

void TBatchEngine::Report(TRunEvent::TKind kind, const std::string& output, const std::string& reason,
                          long long bytes, const std::string& line) {
  TRunEvent e;
  e.Kind = kind;
  e.Input = fEventInput;
  e.Page = fEventPage;
  e.Output = output;
  e.Width = fEventBitmap != nullptr ? fEventBitmap->Width() : 0;
  e.Height = fEventBitmap != nullptr ? fEventBitmap->Height() : 0;
  e.Bytes = std::max(bytes, 0LL);
  e.Reason = reason;
  e.Line = line;
  std::error_code ec;
  if (!output.empty() && bytes < 0 && kind == TRunEvent::reWritten) {
    const auto size = fs::file_size(output, ec);
    if (!ec) e.Bytes = static_cast<long long>(size);
  }
  fHost.RunEvent(e);
}

void TBatchEngine::ReportRunEnd(int positions, int done) {
  TRunEvent e;
  const bool stopped = fStats.Stopped;
  e.Kind = stopped ? TRunEvent::reStopped : TRunEvent::reFinished;
  e.Pages = positions;
  e.Written = fStats.PagesWritten;
  e.Failed = fStats.PagesFailed;
  e.Damaged = fStats.PagesDamaged;
  e.NotDone = stopped ? std::max(0, positions - done) : 0;
  if (stopped) e.Line = "Stopped.";
  else if (e.Failed == 0 && e.Damaged == 0) e.Line = "All Done.";
  else
    e.Line = "Done, with failures: " + std::to_string(e.Written) + " written, " + std::to_string(e.Failed) +
             " failed" + (e.Damaged > 0 ? ", " + std::to_string(e.Damaged) + " damaged" : std::string()) + ".";
  fHost.RunEvent(e);
}

std::string TBatchEngine::PageLabel(const std::string& name, int page, int last) const {
  return last != 0 ? name + " Page " + std::to_string(page + 1) : name;
}

int TBatchEngine::RunThreads(const TRunSettings& s) {
  int n = s.Threads;
  if (n <= 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    n = cores == 0 ? 1 : static_cast<int>(cores);
  }
  return std::clamp(n, 1, 64);
}

// What tells one state of a file from another: identity, size and modification time.
struct TFileStamp {
  std::uint64_t Device = 0, Inode = 0, Size = 0;
  std::int64_t ModifiedNs = 0;
  bool operator==(const TFileStamp&) const = default;
};

bool StampOf(const struct stat& st, TFileStamp& stamp) {
  stamp = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           static_cast<std::uint64_t>(st.st_size),
           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return true;
}

bool StampOfPath(const std::string& path, TFileStamp& stamp) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && StampOf(st, stamp);
}

bool StampOfFd(int fd, TFileStamp& stamp) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && StampOf(st, stamp);
}

// A reader with its record, lent to one page at a time.
struct TPageHolder {
  std::unique_ptr<TIEBitmap> Bitmap;
  TIEImageIO IO{nullptr};
  // The file as it was before the page was decoded: strips are copied only from it.
  TFileStamp Decoded;
  bool DecodedKnown = false;
  // The page chain of the file whose coded strips were read last, while it is unchanged.
  std::string CodedPath;
  TFileStamp CodedStamp;
  TTIFFChain CodedChain;
  TTIFFChain* ChainFor(const std::string& path, const TFileStamp& stamp) {
    if (CodedPath != path || !(CodedStamp == stamp)) {
      CodedPath = path;
      CodedStamp = stamp;
      CodedChain = TTIFFChain{};
    }
    return &CodedChain;
  }
};

// Readers kept across the pages of a run: each keeps the page chain of the file it
// read last, so the pages of a long file are found without walking its chain again.
// Every page gets a fresh bitmap and record, so nothing of another page reaches it
// and the output does not depend on which reader took the page.
class TBatchEngine::THolderPool {
public:
  std::unique_ptr<TPageHolder> Acquire() {
    std::unique_ptr<TPageHolder> h;
    {
      std::lock_guard lock(fMutex);
      if (!fFree.empty()) {
        h = std::move(fFree.back());
        fFree.pop_back();
      }
    }
    if (!h) h = std::make_unique<TPageHolder>();
    h->Bitmap = std::make_unique<TIEBitmap>();
    h->Bitmap->SetLocation(ieMemory);
    h->IO.AttachBitmap(h->Bitmap.get());
    h->IO.Params().SetDefaultParams();
    h->DecodedKnown = false;
    return h;
  }
  void Release(std::unique_ptr<TPageHolder> h) {
    if (!h) return;
    h->IO.AttachBitmap(nullptr);
    h->Bitmap.reset();
    std::lock_guard lock(fMutex);
    fFree.push_back(std::move(h));
  }

private:
  std::mutex fMutex;
  std::vector<std::unique_ptr<TPageHolder>> fFree;
};

struct TBatchEngine::TPageWork {
  TRunSettings Settings;           // as the page was made with them
  std::unique_ptr<TPageHolder> Holder;
  std::string FailLine;            // the page is not written: the line and its reason
  std::string FailReason;
  std::string DamageLine;          // read past damage, written as far as it reads
  std::string DamageReason;
  std::vector<std::string> Lines;  // log lines of the steps done (resize, automatic compression)
  int CopyrightWarningAt = -1;     // where among Lines the copyright warning goes, if due
  TIOTIFFCompression Asked = ioTIFF_LZW;  // the compression stamped, before the writer's choice
  // Declared after Holder: it refers to the holder's bitmap and goes first.
  TTIFFPreparedPagePtr Prepared;   // merge: the page coded ahead, or its source's strips
  std::unique_ptr<TMemoryStream> Encoded;  // extract: the whole output file
  std::string EncodeFailure;       // extract: why it could not be coded ("" = none)
  bool BigTIFF = false;            // extract: the page passed 4 GiB and was coded as BigTIFF
  std::unique_ptr<TIEBitmap> Preview;
  std::exception_ptr Error;        // an exception that ends the run at this page
};

void TBatchEngine::RefreshRunSettings() {
  std::lock_guard lock(fRunSettingsMutex);
  TakeLiveSettings(fRunSettings, fSettings);
}

TRunSettings TBatchEngine::RunSettings() {
  std::lock_guard lock(fRunSettingsMutex);
  return fRunSettings;
}

void TBatchEngine::RunBatch() {
  fStats = TRunStats{};
  // The settings are taken once, here; a text a run cannot take refuses the run before
  // anything is written.
  CorrectSettings(fSettings);
  const TRunSettings run = ParseRunSettings(fSettings);
  {
    std::lock_guard lock(fRunSettingsMutex);
    fRunSettings = run;
  }
  // Every page position of the list as it is now (the window keeps the list as it is
  // while a run goes on).
  TRunPlanner plan(fFiles, run);
  const std::vector<TPageJob>& jobs = plan.Jobs();
  const std::vector<std::size_t>& fileEnds = plan.RowEnds();
  struct RunningGuard {
    std::atomic<bool>& flag;
    explicit RunningGuard(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~RunningGuard() { flag = false; }
  } guard(fRunning);
  // A run ended by an exception leaves the old merge target as it was.
  struct MergeGuard {
    std::unique_ptr<TMergeSink>& merge;
    ~MergeGuard() { merge.reset(); }
  } mergeGuard{fMerge};

  fHost.SetProgressMax(TotalPages());
  fHost.SetProgressPosition(0);
  fPageCounter = 0;
  fCopyrightWarned = false;
  fMergeBroken = false;
  fMerge.reset();
  if (run.Mode == omMerge) {
    fMerge = std::make_unique<TMergeSink>(MergeTarget(run));
    // Appending: the run's pages go after those already in the target.
    if (fAppend) fPageCounter = fMerge->KeepPagesOfTarget();
  }
  const int threads = RunThreads(run);
  // Pages side by side use the cores already; cores no page takes code strips.
  const int sideBySide = std::max(1, std::min<int>(threads, static_cast<int>(jobs.size())));
  SetTIFFStripThreads(std::max(1, threads / sideBySide));
  struct StripThreadsGuard {
    ~StripThreadsGuard() { SetTIFFStripThreads(0); }
  } stripGuard;
  THolderPool pool;
  const int previewWidth = fHost.PreviewWidth();
  // A few pages ahead of the writer at most: memory stays flat in the page count.
  TOrderedWorkers<TPageWork> workers(static_cast<int>(jobs.size()), threads > 1 ? threads : 0, threads + 1,
                                     [&](int k) { return ProducePage(jobs[static_cast<std::size_t>(k)], previewWidth, pool); });
  int position = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < fileEnds.size(); ++i) {
    if (fStopNow || fMergeBroken) break;
    fHost.ProcessMessages();
    for (; k < fileEnds[i]; ++k) {
      const TPageJob& job = jobs[k];
      fEventInput = job.Path;
      fEventPage = job.Page + 1;
      fEventBitmap = nullptr;
      fHost.LogLine("Processing " + PageLabel(job.Name, job.Page, job.Last));
      if (fStopNow) {
        fHost.LogLine("Stopping Process Now");
        fStats.Stopped = true;
        break;
      }
      if (fMergeBroken) break;
      // Names are claimed at every page position, read or not, as PlanRun does.
      TOutputChoice output;
      if (run.Mode != omMerge) output = plan.ClaimExtractOutput(job);
      RefreshRunSettings();
      // The host's messages go on while a worker finishes the page.
      std::unique_ptr<TPageWork> work = workers.Take(static_cast<int>(k), [this] { fHost.ProcessMessages(); });
      if (!work) throw std::runtime_error("the page was not made");
      if (!(work->Settings == RunSettings())) {
        // A setting changed since the worker started the page: it applies from this
        // page on, so the page is made again with it.
        work->Prepared.reset();
        pool.Release(std::move(work->Holder));
        work = ProducePage(job, previewWidth, pool);
      }
      if (work->Error) std::rethrow_exception(work->Error);
      ConsumePage(job, output, *work);
      fEventBitmap = nullptr;
      work->Prepared.reset();
      pool.Release(std::move(work->Holder));
      work.reset();
      fHost.ProcessMessages();
      ++fPageCounter;
      fHost.SetProgressPosition(++position);
    }
    k = fileEnds[i];
    fHost.ProcessMessages();
  }
  workers.Stop();
  fEventInput.clear();
  fEventPage = 0;
  if (fStopNow) fStats.Stopped = true;
  const int positions = static_cast<int>(jobs.size());
  // Pages a broken merge never reached are not in its output either.
  if (fMergeBroken) fStats.PagesFailed += std::max(0, positions - position);
  if (fMerge && fMerge->Pages() > 0) fHost.LogLine("Merging and Saving " + run.MergeName);
  FinishMerge();
  ReportRunEnd(positions, fMergeBroken ? positions : position);
}

// ---- one page: made on any thread, written on the run's ------------------------------

namespace {

bool TIFFOutput(const TRunSettings& s) { return s.Mode == omMerge || s.Mode == omExtractTIFF; }

// Settings under which a page may keep its source's coded data: TIFF output, no
// resize, re-encoding not forced.
bool CopiesAllowed(const TRunSettings& s) { return TIFFOutput(s) && !s.Reencode && s.Resize == rmAsIs; }

// The page's record from its directory alone, no pixels; false when it cannot be read.
bool ReadPageRecord(TIEImageIO& io, const std::string& path, int page) {
  io.Params().SetImageIndex(page);
  try {
    io.ParamsFromFile(path);
  } catch (const std::exception&) {
    return false;
  }
  return !io.Aborting();
}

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

// Returns true when the copyright text loses characters in its EXIF form.
bool StampRecord(TIOParamsVals& p, const TRunSettings& s) {
  // A fax page of 204 x 98 dpi keeps its printed shape only with its own resolution.
  if (!s.KeepSourceDpi) {
    p.SetDpiX(s.Dpi);
    p.SetDpiY(s.Dpi);
  }
  const std::string copyright = WideToAnsi(s.Copyright);
  p.EXIF_Copyright = copyright;
  // The whole text, in any script, goes to XMP; the EXIF form may have lost some.
  bool lossy = false;
  if (!s.Copyright.empty()) {
    p.XMP_Info = XMPWithRights(p.XMP_Info, s.Copyright);
    lossy = CodePageLosesCharacters(s.Copyright);
  }
  const int quality = s.JPEGQuality;
  p.TIFF_JPEGQuality = quality;
  p.TIFF_ImageDescription = copyright;
  p.TIFF_Compression = AskedCompression(s);
  p.TIFF_ClassicOnly = s.ClassicTIFF;
  p.EXIF_HasEXIFData = true;
  p.JPEG_Quality = quality;
  p.JPEG_Progressive = s.ProgressiveJPEG;
  p.JPEG_OptimalHuffman = true;
  // PNG levels stop at 9; quality 100 would otherwise make every PNG save fail.
  p.PNG_Compression = std::clamp(quality / 10, 0, 9);
  return lossy;
}

// "Auto": G4 for a page that holds only black and white (made one-bit first, which
// loses nothing), LZW for any other; JPEG is never chosen, it would lose detail.
// Returns the log line.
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

// The source's coded strips as the page's own, when the writer would store them
// unchanged; null otherwise (the page is then coded afresh).
TTIFFPreparedPagePtr PrepareCopy(TPageHolder& holder, const std::string& path, int page) {
  TIEBitmap& bitmap = *holder.Bitmap;
  TIOParamsVals& params = holder.IO.Params();
  try {
    TIEWideFileStream file(path, fmOpenRead | fmShareDenyWrite);
    TFileStamp before, after;
    // Strips read from a file that changed since the decode would not be the ones it
    // verified: the page is then coded afresh from what was decoded.
    if (!holder.DecodedKnown || !StampOfFd(file.Handle(), before) || !(before == holder.Decoded)) return nullptr;
    TTIFFCodedPage coded;
    // A JPEG turned upright by the load no longer matches its coded data; one that
    // libjpeg warned about (corrupt data, a premature end) is never kept.
    const bool read = params.FileType == ioJPEG
                          ? !params.JPEG_EnableAdjustOrientation && params.JPEG_WarningTot == 0 &&
                                ReadJPEGCodedPage(file, coded)
                          : ReadTIFFCodedPage(file, page, coded, holder.ChainFor(path, before));
    if (!read) return nullptr;
    if (!StampOfFd(file.Handle(), after) || !(after == before)) return nullptr;
    return PrepareTIFFPageCopy(bitmap, params, coded);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<TBatchEngine::TPageWork> TBatchEngine::ProducePage(const TPageJob& job, int previewWidth,
                                                                   THolderPool& pool) {
  auto work = std::make_unique<TPageWork>();
  work->Settings = RunSettings();
  try {
    const TRunSettings& s = work->Settings;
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
    work->Holder = pool.Acquire();
    work->Holder->DecodedKnown = StampOfPath(job.Path, work->Holder->Decoded);
    bool unread = KeepUnread(*work, job, s);
    if (!unread && previewWidth <= 0) {
      pool.Release(std::move(work->Holder));
      work->Holder = pool.Acquire();
      work->Holder->DecodedKnown = StampOfPath(job.Path, work->Holder->Decoded);
      unread = KeepVerified(*work, job, s);
    }
    if (!unread) {
      pool.Release(std::move(work->Holder));
      work->Holder = pool.Acquire();
      work->Holder->DecodedKnown = StampOfPath(job.Path, work->Holder->Decoded);
      if (!LoadPage(*work, job, s)) return work;
    }
    TIEBitmap& bmp = *work->Holder->Bitmap;
    TIOParamsVals& p = work->Holder->IO.Params();
    if (unread) {
      // Nothing to show nor to change: the blank stand-in only carries the size.
      PreparePage(*work, job, s);
      return work;
    }
    if (s.Resize != rmAsIs) work->Lines.push_back(ResizeImage(bmp, s));
    if (StampRecord(p, s)) work->CopyrightWarningAt = static_cast<int>(work->Lines.size());
    if (s.Compression == ccAuto && TIFFOutput(s))
      work->Lines.push_back(ChooseAutoCompression(bmp, p, PageLabel(fs::path(job.Path).filename().string(), job.Page, job.Last)));
    work->Asked = p.TIFF_Compression;
    PreparePage(*work, job, s);
    if (previewWidth > 0 && bmp.Width() > 0 && bmp.Height() > 0) {
      work->Preview = std::make_unique<TIEBitmap>();
      work->Preview->Assign(bmp);
      ReduceForPreview(*work->Preview, previewWidth);
    }
  } catch (...) {
    work->Error = std::current_exception();
  }
  return work;
}

// "Verify Copied Pages" off: a black-and-white TIFF page that would be stored as it
// is keeps its coded strips on the strength of its directory alone, unread. A blank
// page of its size stands for the pixels.
bool TBatchEngine::KeepUnread(TPageWork& work, const TPageJob& job, const TRunSettings& s) {
  if (s.VerifyCopies || s.Compression == ccAuto || !CopiesAllowed(s)) return false;
  TIEImageIO& io = work.Holder->IO;
  TIOParamsVals& p = io.Params();
  if (!ReadPageRecord(io, job.Path, job.Page) || p.FileType != ioTIFF || p.BitsPerSample != 1 || p.SamplesPerPixel != 1 ||
      p.Width <= 0 || p.Height <= 0)
    return false;
  TIEBitmap& bmp = *work.Holder->Bitmap;
  bmp.Allocate(p.Width, p.Height, ie1g);
  // The record as it will be stamped decides whether the strips can be kept.
  if (StampRecord(p, s)) work.CopyrightWarningAt = 0;
  work.Asked = p.TIFF_Compression;
  work.Prepared = PrepareCopy(*work.Holder, job.Path, job.Page);
  return work.Prepared != nullptr;
}

// A page that would keep its coded strips, with no preview to show: its strips are
// decoded only to verify them, so its pixels never take memory. Anything short of a
// clean read and a copy the writer takes leaves the page to the whole decode.
bool TBatchEngine::KeepVerified(TPageWork& work, const TPageJob& job, const TRunSettings& s) {
  if (s.Compression == ccAuto || !CopiesAllowed(s)) return false;
  TIEImageIO& io = work.Holder->IO;
  TIOParamsVals& p = io.Params();
  if (!ReadPageRecord(io, job.Path, job.Page)) return false;
  // Pages bound to be coded afresh (another compression, JPEG, a palette) are not
  // decoded twice.
  const TIOTIFFCompression c = p.TIFF_Compression;
  if (p.FileType != ioTIFF || p.Width <= 0 || p.Height <= 0 || c != AskedCompression(s) || c == ioTIFF_JPEG ||
      c == ioTIFF_OLDJPEG || p.ColorMapCount() > 0)
    return false;
  // The record as a fresh holder has it, as for the whole decode.
  p.SetDefaultParams();
  if (!LoadPage(work, job, s, true) || !work.DamageLine.empty() || p.FileType != ioTIFF) {
    work.FailLine.clear();
    work.FailReason.clear();
    work.DamageLine.clear();
    return false;
  }
  // Only layouts the writer plans from the pixel format alone: the others look at
  // the pixels (gray test, two-colour pages) that were not kept.
  const TIEBitmap& bmp = *work.Holder->Bitmap;
  const TIEPixelFormat f = bmp.PixelFormat();
  const bool formatAlone = f == ie1g || f == ie8g || f == ie16g || f == ieCMYK ||
                           ((f == ie24RGB || f == ie48RGB) && p.SamplesPerPixel >= 3);
  if (!formatAlone || bmp.HasAlphaChannel()) return false;
  const bool lossy = StampRecord(p, s);
  work.Asked = p.TIFF_Compression;
  work.Prepared = PrepareCopy(*work.Holder, job.Path, job.Page);
  if (!work.Prepared) return false;
  if (lossy) work.CopyrightWarningAt = 0;
  return true;
}

bool TBatchEngine::LoadPage(TPageWork& work, const TPageJob& job, const TRunSettings& s, bool verifyOnly) {
  TIEImageIO& io = work.Holder->IO;
  TIEBitmap& bmp = *work.Holder->Bitmap;
  io.Params().SetImageIndex(job.Page);
  // Pages keep their own sample layout (gray, palette, CMYK, 16 bits) so lossless
  // outputs give back the pixels that came in.
  io.Params().IsNativePixelFormat = true;
  IESetPixelBudget(std::int64_t(s.PixelBudget) * 1000000);
  bool ok = true;
  std::string reason;
  io.VerifyOnly = verifyOnly;
  try {
    io.LoadFromFile(job.Path, -1);
    ok = !io.Aborting() && !bmp.IsEmpty();
  } catch (const std::exception& e) {
    ok = false;
    reason = e.what();
  }
  io.VerifyOnly = false;
  const TIEError& error = io.LastError();
  if (error) reason = error.Message();
  if (reason.empty()) reason = "the page cannot be read";
  const std::string label = PageLabel(fs::path(job.Path).filename().string(), job.Page, job.Last);
  const std::string why = reason.empty() ? std::string() : ": " + reason;
  if (ok && error) {
    // The reader went past damage: the page is not what the file holds.
    if (s.KeepDamaged) work.DamageLine = "Damaged " + label + why + " (written as far as it reads)";
    else ok = false;
  }
  if (ok && error) work.DamageReason = reason;
  if (!ok) {
    work.FailLine = "Cannot read " + label + why;
    work.FailReason = reason;
  }
  return ok;
}

// The costly half of the write, done on the worker: a TIFF page coded into memory
// (or given its source's strips), any other output coded whole into memory.
void TBatchEngine::PreparePage(TPageWork& work, const TPageJob& job, const TRunSettings& s) {
  TIEImageIO& io = work.Holder->IO;
  TIEBitmap& bmp = *work.Holder->Bitmap;
  TIOParamsVals& p = io.Params();
  // A page read whole and unchanged keeps its coded strips; they were just decoded,
  // so they are intact.
  const bool untouched = CopiesAllowed(s) &&
                         (p.FileType == ioTIFF || (p.FileType == ioJPEG && p.TIFF_Compression == ioTIFF_JPEG)) &&
                         work.DamageLine.empty();
  if (untouched && !work.Prepared) work.Prepared = PrepareCopy(*work.Holder, job.Path, job.Page);
  if (s.Mode == omMerge) {
    if (work.Prepared) return;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // A page the coder refuses is left to the write, which reports it as usual.
    work.Prepared = PrepareTIFFPage(bmp, p, progress);
    return;
  }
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

void TBatchEngine::ConsumePage(const TPageJob& job, const TOutputChoice& output, TPageWork& work) {
  if (!work.FailLine.empty()) {
    Fail(work.FailLine, work.FailReason);
    return;
  }
  fEventBitmap = work.Holder->Bitmap.get();
  Report(TRunEvent::reRead);
  if (!work.DamageLine.empty()) {
    ++fStats.PagesDamaged;
    Report(TRunEvent::reDamaged, {}, work.DamageReason, -1, work.DamageLine);
  }
  fHost.SetPageNumberText(std::to_string(job.Page + 1));
  fHost.ProcessMessages();
  for (std::size_t i = 0; i <= work.Lines.size(); ++i) {
    if (static_cast<int>(i) == work.CopyrightWarningAt && !fCopyrightWarned) {
      fHost.LogLine("Warning: the copyright text has characters the EXIF field cannot hold; "
                    "they are written as \"?\" there and whole in XMP");
      fCopyrightWarned = true;
    }
    if (i == work.Lines.size()) break;
    fHost.LogLine(work.Lines[i]);
    fHost.ProcessMessages();
  }
  EnsureOutputFolder(work.Settings);
  WritePage(output, work);
  NoteCompressionChange(work.Asked, work.Holder->IO.Params().TIFF_Compression,
                        PageLabel(fs::path(job.Path).filename().string(), job.Page, job.Last));
  ShowRunPreview(work);
}

// The TIFF writer falls back to LZW for a page the chosen coder cannot take; say so.
void TBatchEngine::NoteCompressionChange(TIOTIFFCompression asked, TIOTIFFCompression used,
                                         const std::string& label) {
  if (!TIFFOutput(RunSettings()) || used == asked || used != ioTIFF_LZW) return;
  const bool bilevelAsked = asked == ioTIFF_G3FAX2D || asked == ioTIFF_G4FAX;
  fHost.LogLine(label + (bilevelAsked ? " is not black-and-white" : " is a palette page") +
                ": written with LZW");
}

void TBatchEngine::EnsureOutputFolder(const TRunSettings& s) {
  if (s.OutputFolder.empty()) throw std::runtime_error("Unable to create directory");
  std::error_code ec;
  fs::create_directories(s.OutputFolder, ec);  // a failure shows at the save
}

void TBatchEngine::WritePage(const TOutputChoice& output, TPageWork& work) {
  if (work.Settings.Mode == omMerge) WriteMergePage(work);
  else WriteExtractPage(output, work);
}

void TBatchEngine::WriteMergePage(TPageWork& work) {
  const TMergeSink::TWrite w = fMerge->Write(work.Holder->IO, work.Prepared.get(), fPageCounter);
  if (!w.Written) {
    CannotWrite(fMerge->Target(), w.Reason);
    if (w.Broken) AbandonMerge();
    return;
  }
  if (w.MadeBig)
    fHost.LogLine("Note: " + fs::path(fMerge->Target()).filename().string() + " passes 4 GiB and is written as BigTIFF");
  ++fStats.PagesWritten;
  Report(TRunEvent::reWritten, fMerge->Target(), {}, w.Size);
}

void TBatchEngine::CannotWrite(const std::string& target, std::string reason) {
  if (reason.empty()) reason = "the writer refused the page";
  Fail("Cannot write " + fs::path(target).filename().string() + ": " + reason, reason, target);
}

// Pages reported written to an output that could not be saved are not on disk.
void TBatchEngine::MergeNotSaved(const std::string& target, const std::string& reason, int lost) {
  fStats.PagesWritten -= lost;
  fStats.PagesFailed += lost;
  if (lost == 0) return;
  TRunEvent e;
  e.Kind = TRunEvent::reNotSaved;
  e.Output = target;
  e.Reason = reason;
  e.Pages = lost;
  e.Line = "Not saved " + fs::path(target).filename().string() + ": " + reason + "; its " + std::to_string(lost) +
           (lost == 1 ? " page is" : " pages are") + " not written";
  fHost.RunEvent(e);
}

// The pages written so far are lost with the temporary; the old target stays.
void TBatchEngine::AbandonMerge() {
  fMergeBroken = true;
  MergeNotSaved(fMerge->Target(), "a page could not be written to it", fMerge->Abandon());
}

void TBatchEngine::FinishMerge() {
  if (!fMerge) return;
  const int pages = fMerge->Pages();
  const std::string problem = fMerge->Finish();
  if (!problem.empty()) MergeNotSaved(fMerge->Target(), problem, pages);
}

void TBatchEngine::WriteExtractPage(const TOutputChoice& choice, TPageWork& work) {
  if (choice.Path.empty()) {
    Fail(choice.Refusal, "it is one of the input files");
    return;
  }
  const std::string& target = choice.Path;
  const std::string ext = ExtractExtension(work.Settings.Mode);
  const std::string name = fs::path(target).filename().string();
  if (!work.EncodeFailure.empty()) {
    CannotWrite(target, work.EncodeFailure);
    return;
  }
  // Coded by the worker (only the bytes go to the file here), or coded now.
  const TExtractWrite w = WriteExtractFile(target, work.Encoded.get(), work.Holder->IO, ext);
  if (!w.Written) {
    // One output that cannot be made does not end the run.
    CannotWrite(target, w.Reason);
    return;
  }
  work.BigTIFF = work.BigTIFF || w.MadeBig;
  ++fStats.PagesWritten;
  Report(TRunEvent::reWritten, target, {}, -1,
         "Saving " + name + (work.BigTIFF ? " (as BigTIFF: it passes 4 GiB)" : ""));
}

void TBatchEngine::ShowRunPreview(TPageWork& work) {
  if (!work.Preview || fHost.PreviewWidth() <= 0) return;
  fHost.ProcessMessages();
  fHost.ShowPreview(*work.Preview);
  fHost.ProcessMessages();
}

std::vector<TBatchEngine::TPlannedPage> TBatchEngine::PlanRun() const {
  TBatchSettings texts = fSettings;
  CorrectSettings(texts);
  const TRunSettings s = ParseRunSettings(texts);
  return TRunPlanner(fFiles, s).DryRun();
}

// ---- preview ---------------------------------------------------------------------

void TBatchEngine::PreviewPage(const std::string& path, int pageIndex, int selectedRowPages) {
  std::error_code ec;
  int listCount = -1;  // keep the selector's items
  if (fs::exists(path, ec)) {
    fWorkpic.IO.Params().SetImageIndex(pageIndex);
    try {
      fWorkpic.IO.LoadFromFile(path, -1);
    } catch (const std::exception&) {
      // An unreadable file shows whatever the working image holds, like a failed decode.
    }
    TIEBitmap& bmp = fWorkpic.Bitmap;
    ReduceForPreview(bmp, fHost.PreviewWidth());
    fHost.ShowPreview(bmp);
    listCount = std::max(0, selectedRowPages);
  }
  fHost.SetPageList(listCount, pageIndex);
}

}  // namespace quire
