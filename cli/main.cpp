// quirepage-batch: the headless front end over the batch engine.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/engine/batch.h"
#include "app/engine/filelist.h"
#include "app/store/settingsstore.h"
#include "cli/options.h"

namespace {

volatile std::sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

// Log lines in the order they happen, a progress bar on a terminal's stderr.
class TConsoleHost : public quire::IEngineHost {
public:
  TConsoleHost(bool quiet, quire::TBatchEngine*& engine)
      : fQuiet(quiet), fTty(isatty(STDERR_FILENO) != 0), fEngine(engine) {}
  void LogLine(const std::string& line) override {
    if (fQuiet) return;
    ClearBar();
    std::cout << line << '\n' << std::flush;
    DrawBar();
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
  bool fTty;
  bool fDrawn = false;
  int fMax = 0, fPos = 0;
  quire::TBatchEngine*& fEngine;
};

int Usage(const std::string& message) {
  std::cerr << "quirepage-batch: " << message << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quire;
  namespace fs = std::filesystem;
  TBatchSettings settings;
  try {
    TSettingsStore().Load(settings);
  } catch (const std::exception&) {
    // An unreadable store leaves the defaults.
  }
  TCliOptions opt;
  try {
    opt = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), settings);
  } catch (const EUsageError& e) {
    return Usage(e.what());
  }
  if (opt.Help) {
    std::cout << UsageText();
    return 0;
  }
  if (opt.Inputs.empty()) return Usage("no INPUT given (see --help)");
  if (TrimText(settings.savein).empty())
    return Usage("no output folder: give --out DIR");
  for (const auto& in : opt.Inputs) {
    std::error_code ec;
    if (fs::is_directory(in, ec)) continue;
    if (!fs::exists(in, ec)) return Usage("INPUT does not exist: " + in);
    if (!IsListableImage(in))
      return Usage("INPUT is not a .tif, .tiff, .jpg, .jpe, .jpeg or .png file: " + in);
  }

  TBatchEngine* enginePtr = nullptr;
  TConsoleHost host(opt.Quiet, enginePtr);
  TBatchEngine engine(host);
  enginePtr = &engine;
  engine.Settings() = settings;
  for (const auto& in : opt.Inputs) {
    std::error_code ec;
    if (fs::is_directory(in, ec)) engine.AddFolder(in, opt.Recursive);
    else engine.AddFile(in);
  }

  try {
    // Settings that must be whole numbers are checked before anything is written.
    const TBatchSettings& s = engine.Settings();
    for (const std::string* v : {&s.dotsperinch, &s.jpegquality, &s.percentage}) StrToInt(*v);
    if (!TrimText(s.zeropadding).empty()) StrToInt(s.zeropadding);
    if (opt.DryRun) {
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
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    engine.Start();
  } catch (const ERunRefused& e) {
    host.Finish();
    return Usage(e.what());
  } catch (const EConvertError& e) {
    host.Finish();
    return Usage(e.what());
  } catch (const std::exception& e) {
    host.Finish();
    std::cerr << "quirepage-batch: " << e.what() << '\n';
    return 1;
  }
  host.Finish();
  const TRunStats& st = engine.Stats();
  return st.PagesFailed == 0 && !st.Stopped ? 0 : 1;
}
