// The batch engine: the file list, the run, the preview logic. It owns the working
// and scratch pages and reaches its surroundings only through IEngineHost.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/engine/filelist.h"
#include "app/engine/host.h"
#include "app/engine/mergesink.h"
#include "app/engine/pageroute.h"
#include "app/engine/planner.h"
#include "app/engine/settings.h"
#include "formats/imageio.h"
#include "io/outfile.h"
#include "raster/bitmap.h"

namespace quire {

// An image holder: a bitmap with its dispatcher.
struct TImageHolder {
  TIEBitmap Bitmap;
  TIEImageIO IO{&Bitmap};
};

// Counts of one run, for callers that report an exit status.
struct TRunStats {
  int PagesWritten = 0;
  int PagesFailed = 0;  // not found, unreadable, not written or skipped
  int PagesDamaged = 0;  // written as far as they read (Keep Damaged Pages)
  bool Stopped = false;
};

class TBatchEngine {
public:
  explicit TBatchEngine(IEngineHost& host);

  TBatchSettings& Settings() { return fSettings; }
  std::vector<TFileRow>& Files() { return fFiles; }
  const std::vector<TFileRow>& Files() const { return fFiles; }
  TImageHolder& WorkPic() { return fWorkpic; }

  // File list. A path that exists but is no regular file (a FIFO, a device) is
  // refused with a log line and false.
  bool AddFile(const std::string& path);
  void AddFolder(const std::string& folder, bool recursive);
  // Adds the dropped paths with a listable extension; others are skipped silently.
  void DropFiles(const std::vector<std::string>& paths);
  void RemoveRow(int row);
  void ClearList();

  // Start: clears the stop flag, saves the settings and runs when the list has rows.
  void Start();
  // A host that runs RunBatch on a thread of its own clears the flag before it starts
  // the thread, so that a Stop asked meanwhile is kept.
  void ClearStop() { fStopNow = false; }
  void Stop();
  bool StopRequested() const { return fStopNow; }
  bool Running() const { return fRunning; }
  void RunBatch();
  // A merge run adds its pages after those of an existing target instead of replacing it.
  void SetAppend(bool on) { fAppend = on; }
  int TotalPages() const;
  const TRunStats& Stats() const { return fStats; }

  // What a run would write, one entry per page position: (input path, page, output path).
  using TPlannedPage = TRunPlanner::TPlannedPage;
  // Throws ERunRefused or ESettingError where the run would refuse to start.
  std::vector<TPlannedPage> PlanRun() const;

  // Shows page pageIndex (0-based) of path in the preview pane; selectedRowPages is the
  // page count of the list's selected row (the page selector's length).
  void PreviewPage(const std::string& path, int pageIndex, int selectedRowPages);

  // Pages worked on at once by a run: the "threads" setting, 0 meaning one per core.
  static int RunThreads(const TRunSettings& s);

private:
  void ConsumePage(const TPageJob& job, const TOutputChoice& output, TPageWork& work);
  // The settings the next page is made with: the run's fixed ones, and the live ones
  // as they are now.
  void RefreshRunSettings();
  TRunSettings RunSettings();
  static void EnsureOutputFolder(const TRunSettings& s);
  void WritePage(const TOutputChoice& output, TPageWork& work);
  void NoteCompressionChange(const TTIFFWriteReport& report, const std::string& label);
  void WriteMergePage(TPageWork& work);
  // cutShort: the run stopped before its last page.
  void FinishMerge(bool cutShort);
  void AbandonMerge();
  void WriteExtractPage(const TOutputChoice& output, TPageWork& work);
  void ShowRunPreview(TPageWork& work);
  // A page not in its output: line names the file and the reason.
  void Fail(const std::string& line, const std::string& reason, const std::string& output = {});
  void CannotWrite(const std::string& target, std::string reason);
  void MergeNotSaved(const std::string& target, const std::string& reason, int lost);
  // An event of the page at hand. bytes: the output's size when the file at output is
  // not (yet) the one written.
  void Report(TRunEvent::TKind kind, const std::string& output = {}, const std::string& reason = {},
              long long bytes = -1, const std::string& line = {});
  void ReportRunEnd(int positions, int done);

  IEngineHost& fHost;
  TBatchSettings fSettings;
  std::vector<TFileRow> fFiles;
  TImageHolder fWorkpic;
  TImageHolder fForpreview;
  // The settings of the run: fixed at its start, the live ones as of the page started
  // last (worker threads read them).
  std::mutex fRunSettingsMutex;
  TRunSettings fRunSettings;
  std::atomic<bool> fStopNow{false};  // set by Stop, from any thread
  std::atomic<bool> fRunning{false};
  TRunStats fStats;
  // Run-local state.
  int fPageCounter = 0;
  bool fAppend = false;
  std::string fEventInput;  // the page being processed, for page events
  int fEventPage = 0;
  const TIEBitmap* fEventBitmap = nullptr;  // the page of the events, when one was read
  std::unique_ptr<TMergeSink> fMerge;  // the merge target being written
  bool fMergeBroken = false;  // the target could not be written: the run ends
};

}  // namespace quire
