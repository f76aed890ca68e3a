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
#include "app/engine/xmprights.h"
#include "formats/jpeg_meta.h"
#include "raster/budget.h"
#include "raster/convert.h"
#include "tiff/tiffcopy.h"
#include "tiff/tiffwrite.h"

namespace quire {

namespace fs = std::filesystem;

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

int TBatchEngine::RunThreads(const TRunSettings& s) {
  int n = s.Threads;
  if (n <= 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    n = cores == 0 ? 1 : static_cast<int>(cores);
  }
  return std::clamp(n, 1, 64);
}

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
  const int stripThreads = std::max(1, threads / sideBySide);
  const int previewWidth = fHost.PreviewWidth();
  // Each input is opened once; the pages in flight hold a few files at most.
  TPageSource source(threads + 4);
  TPageProducer producer(source, previewWidth, stripThreads);
  // A few pages ahead of the writer at most: memory stays flat in the page count.
  TOrderedWorkers<TPageWork> workers(static_cast<int>(jobs.size()), threads > 1 ? threads : 0, threads + 1,
                                     [&](int k) { return producer.Produce(jobs[static_cast<std::size_t>(k)], RunSettings()); });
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
        producer.Recycle(*work);
        work = producer.Produce(job, RunSettings());
      }
      if (work->Error) std::rethrow_exception(work->Error);
      ConsumePage(job, output, *work);
      fEventBitmap = nullptr;
      producer.Recycle(*work);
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
  // A run stopped before its last page keeps any target that is there.
  FinishMerge(position < positions);
  ReportRunEnd(positions, fMergeBroken ? positions : position);
}

// ---- one page: made on any thread, written on the run's ------------------------------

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
  for (const std::string& line : work.Lines) {
    fHost.LogLine(line);
    fHost.ProcessMessages();
  }
  EnsureOutputFolder(work.Settings);
  WritePage(output, work);
  const std::string label = PageLabel(fs::path(job.Path).filename().string(), job.Page, job.Last);
  NoteCompressionChange(work.Holder->IO.TIFFWriteReport(), label);
  // A maker note whose offsets could not be moved safely is left out, and said so.
  const std::string& dropped = work.Holder->IO.Params().EXIF_Carried.NoteDropped;
  if (!dropped.empty()) fHost.LogLine(label + ": the camera's maker note is left out: " + dropped);
  const std::string pictures = RunSettings().Mode == omExtractJPEG ? "" : JPEGOnlyPictures(work.Holder->IO.Params());
  if (!pictures.empty()) fHost.LogLine(label + ": " + pictures + " left out: only a JPEG file has a place for them");
  ShowRunPreview(work);
}

// The writer says when it wrote a page with another compression than the one asked,
// and why (a page the chosen coder cannot take).
void TBatchEngine::NoteCompressionChange(const TTIFFWriteReport& report, const std::string& label) {
  if (!TIFFOutput(RunSettings()) || report.Why.empty()) return;
  fHost.LogLine(label + " " + report.Why + ": written with " + CompressionText(report.Used));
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

void TBatchEngine::FinishMerge(bool cutShort) {
  if (!fMerge) return;
  const int pages = fMerge->Pages();
  std::string savedAs;
  const std::string problem = fMerge->Finish(cutShort, savedAs);
  if (!problem.empty()) MergeNotSaved(fMerge->Target(), problem, pages);
  else if (!savedAs.empty())
    fHost.LogLine("Stopped: " + fs::path(fMerge->Target()).filename().string() +
                  " is left as it was; the pages written are in " + fs::path(savedAs).filename().string());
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
  std::vector<TPlannedPage> plan = TRunPlanner(fFiles, s).DryRun();
  if (s.KeepSourceDpi)
    for (TPlannedPage& pp : plan) {
      TIEBitmap scratch;
      TIEImageIO io(&scratch);
      io.Params().SetImageIndex(pp.Page - 1);
      try {
        io.ParamsFromFile(pp.Input);
        pp.DpiFallback = !io.Aborting() && !io.Params().DpiFromFile;
      } catch (const std::exception&) {
        // An unreadable page is reported by the run itself.
      }
    }
  return plan;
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
