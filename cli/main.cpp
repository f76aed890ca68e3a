// quirepage-batch: the headless front end over the batch engine.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/engine/batch.h"
#include "app/engine/filelist.h"
#include "app/engine/naming.h"
#include "app/store/settingsstore.h"
#include "cli/options.h"

namespace {

volatile std::sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

std::string JsonText(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') r += '\\', r += static_cast<char>(c);
    else if (c == '\n') r += "\\n";
    else if (c == '\t') r += "\\t";
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else r += static_cast<char>(c);
  }
  return r + "\"";
}

// Log lines in the order they happen (or one JSON object per page event), and a
// progress bar on a terminal's stderr. Failures and warnings go to stderr whatever
// --quiet says; --quiet silences the progress bar and the "Processing" lines.
class TConsoleHost : public quire::IEngineHost {
public:
  TConsoleHost(bool quiet, quire::TLogFormat log, quire::TBatchEngine*& engine)
      : fQuiet(quiet), fJson(log == quire::lfJson), fTty(isatty(STDERR_FILENO) != 0 && !quiet), fEngine(engine) {}
  void LogLine(const std::string& line) override {
    if (fJson || (fQuiet && line.rfind("Processing ", 0) == 0)) return;
    ClearBar();
    std::cout << line << '\n' << std::flush;
    DrawBar();
  }
  void LogProblem(const std::string& line) override {
    ClearBar();
    std::cout << std::flush;
    std::cerr << line << '\n' << std::flush;
    DrawBar();
  }
  // Text lines, or one JSON object per event; the run's end is its last event.
  void RunEvent(const quire::TRunEvent& e) override {
    using quire::TRunEvent;
    if (!fJson) {
      if (!e.Line.empty()) e.IsProblem() ? LogProblem(e.Line) : LogLine(e.Line);
      return;
    }
    if (e.EndsRun()) {
      Emit("{\"event\":\"summary\",\"pages\":" + std::to_string(e.Pages) + ",\"written\":" +
           std::to_string(e.Written) + ",\"failed\":" + std::to_string(e.Failed) +
           ",\"stopped\":" + (e.Kind == TRunEvent::reStopped ? "true" : "false") + "}");
      return;
    }
    static const char* const kinds[] = {"read", "written", "failed", "skipped", "damaged", "not-saved"};
    std::string o = "{\"event\":\"" + std::string(kinds[e.Kind]) + "\"";
    if (!e.Input.empty()) o += ",\"input\":" + JsonText(e.Input);
    if (e.Page > 0) o += ",\"page\":" + std::to_string(e.Page);
    if (e.Kind == TRunEvent::reRead || e.Kind == TRunEvent::reWritten)
      o += ",\"width\":" + std::to_string(e.Width) + ",\"height\":" + std::to_string(e.Height);
    if (e.Kind == TRunEvent::reWritten)
      o += ",\"output\":" + JsonText(e.Output) + ",\"bytes\":" + std::to_string(e.Bytes);
    if (e.Kind == TRunEvent::reNotSaved)
      o += ",\"output\":" + JsonText(e.Output) + ",\"pages\":" + std::to_string(e.Pages);
    if (!e.Reason.empty()) o += ",\"reason\":" + JsonText(e.Reason);
    Emit(o + "}");
  }
  void SetProgressMax(int max) override { fMax = max; DrawBar(); }
  void SetProgressPosition(int position) override { fPos = position; DrawBar(); }
  void ProcessMessages() override {
    if (gInterrupted && fEngine != nullptr && !fEngine->StopRequested()) {
      gInterrupted = 0;
      fEngine->Stop();
    }
  }
  void SetPageNumberText(const std::string&) override {}
  void SetPageList(int, int) override {}
  int PreviewWidth() override { return 0; }
  void ShowPreview(const quire::TIEBitmap&) override {}
  void ClearPreview() override {}
  void SaveSettings() override {}  // command-line values are for this run only
  void Finish() { ClearBar(); }

private:
  void Emit(const std::string& line) {
    ClearBar();
    std::cout << line << '\n' << std::flush;
    DrawBar();
  }
  void ClearBar() {
    if (fTty && fDrawn) std::fprintf(stderr, "\r%60s\r", "");
    fDrawn = false;
  }
  void DrawBar() {
    if (!fTty || fMax <= 0) return;
    const int width = 40;
    const int filled = static_cast<int>(static_cast<long long>(width) * fPos / fMax);
    std::fprintf(stderr, "\r[%.*s%*s] %d/%d", filled, "########################################",
                 width - filled, "", fPos, fMax);
    std::fflush(stderr);
    fDrawn = true;
  }
  bool fQuiet;
  bool fJson;
  bool fTty;
  bool fDrawn = false;
  int fMax = 0, fPos = 0;
  quire::TBatchEngine*& fEngine;
};

// The path with its folder resolved and its own name kept as it is.
std::string NamedPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  return quire::CanonicalPath(p.parent_path().string()) + "/" + p.filename().string();
}

int Usage(const std::string& message) {
  std::cerr << "quirepage-batch: " << message << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quire;
  namespace fs = std::filesystem;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // First pass: which store to read (and --help, --version), before the store's
  // values become the defaults of the second pass.
  TCliOptions opt;
  {
    TBatchSettings scratch;
    try {
      opt = ParseCommandLine(args, scratch);
    } catch (const EUsageError& e) {
      return Usage(e.what());
    }
  }
  if (opt.Version) {
    std::cout << VersionText() << '\n';
    return 0;
  }
  const TSettingsStore store = opt.SettingsFile.empty() ? TSettingsStore()
                                                        : TSettingsStore(QString::fromStdString(opt.SettingsFile));
  const std::string storePath = store.FileName().toStdString();
  std::error_code fec;
  if (!opt.SettingsFile.empty() && !opt.NoSettings && !fs::is_regular_file(opt.SettingsFile, fec))
    return Usage("--settings: no such file: " + opt.SettingsFile);
  std::optional<TStoredValues> stored;
  if (!opt.NoSettings && fs::exists(storePath, fec)) stored = TStoredValues{storePath, store.RawValues()};

  TBatchSettings settings;
  if (stored) ApplyStored(*stored, settings);
  if (opt.Help) {
    const std::string note = opt.NoSettings ? "not read: --no-settings"
                             : stored      ? "read"
                                           : "not present";
    std::cout << UsageText(storePath, note, stored ? &settings : nullptr);
    return 0;
  }
  try {
    opt = ParseCommandLine(args, settings);
    CheckCombinations(settings, opt);
  } catch (const EUsageError& e) {
    return Usage(e.what());
  }
  // A stored value that is not accepted does not stop the run: its default is used.
  if (stored)
    for (const std::string& w : StoredWarnings(*stored, opt)) std::cerr << w << '\n';
  CorrectSettings(settings);
  if (const auto problems = SettingProblems(settings); !problems.empty()) return Usage(problems.front());
  if (opt.Inputs.empty()) return Usage("no INPUT given (see --help)");
  if (TrimText(settings.savein).empty()) return Usage("no output folder: give --out DIR");
  std::vector<TCliInput> inputs;
  for (const auto& arg : opt.Inputs) {
    TCliInput in;
    try {
      in = SplitPageSelection(arg);
    } catch (const EUsageError& e) {
      return Usage(e.what());
    }
    std::error_code ec;
    if (fs::is_directory(in.Path, ec)) {
      if (!in.Pages.empty()) return Usage(arg + ": pages can be selected from files only");
    } else if (!fs::exists(in.Path, ec)) {
      return Usage("INPUT does not exist: " + in.Path);
    } else if (!fs::is_regular_file(in.Path, ec)) {
      return Usage("INPUT is not a regular file: " + in.Path);
    } else if (!IsListableImage(in.Path)) {
      return Usage("INPUT is not a .tif, .tiff, .jpg, .jpe, .jpeg or .png file: " + in.Path);
    }
    inputs.push_back(std::move(in));
  }

  TBatchEngine* enginePtr = nullptr;
  TConsoleHost host(opt.Quiet, opt.Log, enginePtr);
  TBatchEngine engine(host);
  enginePtr = &engine;
  engine.Settings() = settings;
  engine.SetAppend(opt.Append);
  for (const auto& in : inputs) {
    std::error_code ec;
    if (fs::is_directory(in.Path, ec)) {
      const std::size_t before = engine.Files().size();
      engine.AddFolder(in.Path, opt.Recursive);
      if (engine.Files().size() == before) host.LogProblem("No TIFF, JPEG or PNG file in " + in.Path);
      continue;
    }
    engine.AddFile(in.Path);
    if (in.Pages.empty()) continue;
    int count = 1;
    TryStrToInt(engine.Files().back().Col_NoOfPages, count);
    try {
      engine.Files().back().Pages = SelectedPages(in, count);
    } catch (const EUsageError& e) {
      return Usage(e.what());
    }
  }
  const TRunSettings run = ParseRunSettings(settings);
  if (run.Mode == omMerge) {
    // The previous run's own target, found again in the input folder, is left out.
    // Only the file of that name: an input the target links to stays, and the run
    // refuses it.
    const std::string target = NamedPath(MergeTarget(run));
    auto& files = engine.Files();
    for (std::size_t i = 0; i < files.size();) {
      if (NamedPath(files[i].FullPath()) != target) {
        ++i;
        continue;
      }
      TRunEvent e;
      e.Kind = TRunEvent::reSkipped;
      e.Input = files[i].FullPath();
      e.Reason = "it is the merge target";
      e.Line = "Leaving out " + files[i].col_filename + ": " + e.Reason;
      host.RunEvent(e);
      files.erase(files.begin() + static_cast<long>(i));
    }
  }

  try {
    const TBatchSettings& s = engine.Settings();
    if (opt.DryRun) {
      std::cout << EffectiveSettingsText(s, stored ? &*stored : nullptr, opt) << '\n';
      std::string current;
      for (const auto& p : engine.PlanRun()) {
        if (p.Input != current) {
          current = p.Input;
          int pages = 0;
          for (const auto& r : engine.Files())
            if (r.FullPath() == p.Input) pages = StrToInt(r.Col_NoOfPages);
          std::cout << p.Input << ": " << pages << (pages == 1 ? " page\n" : " pages\n");
        }
        std::cout << "  page " << p.Page << " -> " << (p.Output.empty() ? "(not written)" : p.Output)
                  << '\n';
      }
      for (const auto& r : engine.Files())
        if (StrToInt(r.Col_NoOfPages) <= 0) std::cout << r.FullPath() << ": 0 pages\n";
      return 0;
    }
    // Any of these ends the run as Stop does: the pages so far are saved, never over
    // a file that is there, and no temporary stays behind.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, OnInterrupt);
    engine.Start();
  } catch (const ERunRefused& e) {
    host.Finish();
    return Usage(e.what());
  } catch (const ESettingError& e) {
    host.Finish();
    return Usage(e.what());
  } catch (const std::exception& e) {
    host.Finish();
    std::cerr << "quirepage-batch: " << e.what() << '\n';
    return 1;
  }
  host.Finish();
  const TRunStats& st = engine.Stats();
  // 0 only when every page is in the output as it was in the input.
  return st.PagesFailed == 0 && st.PagesDamaged == 0 && !st.Stopped ? 0 : 1;
}
