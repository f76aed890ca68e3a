// quirepage-batch: the headless front end over the batch engine.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "app/engine/batch.h"
#include "app/engine/filelist.h"
#include "app/engine/naming.h"
#include "app/store/settingsstore.h"
#include "cli/console.h"
#include "cli/inputs.h"
#include "cli/options.h"

namespace {

using namespace quire;
namespace fs = std::filesystem;

void OnInterrupt(int) { TConsoleHost::Interrupted = 1; }

// Raised to end main with an exit status after its message was reported.
struct TExit {
  int Status;
};

// The path with its folder resolved and its own name kept as it is.
std::string NamedPath(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  return CanonicalPath(p.parent_path().string()) + "/" + p.filename().string();
}

// --log json is looked for before the parse, so that a usage error is JSON too.
bool AsksForJson(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--log=json" || (args[i] == "--log" && i + 1 < args.size() && args[i + 1] == "json")) return true;
  }
  return false;
}

// The settings file asked for, if any, with what it holds.
std::optional<TStoredValues> ReadSettingsFile(const TCliOptions& opt, TConsoleHost& host) {
  std::string file;
  std::error_code ec;
  if (!opt.SettingsFile.empty()) {
    if (!fs::is_regular_file(opt.SettingsFile, ec)) {
      host.ReportUsageError("--settings: no such file: " + opt.SettingsFile);
      throw TExit{2};
    }
    file = opt.SettingsFile;
  } else if (opt.WindowSettings) {
    file = UserStorePath();
    if (!fs::exists(file, ec)) {
      host.ReportWarning("--window-settings: the window has saved no settings (" + file + "); defaults used");
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  const TSettingsStore store(file);
  for (const std::string& line : store.Unknown()) host.ReportWarning(line);
  return TStoredValues{file, store.RawValues()};
}

// A folder of our own for -o -: the run writes there, the result goes to standard output.
class TStdoutFolder {
public:
  TStdoutFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quirepage-batch.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) fPath = pattern;
  }
  ~TStdoutFolder() {
    std::error_code ec;
    if (!fPath.empty()) fs::remove_all(fPath, ec);
  }
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
};

bool CopyToStdout(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::cout << f.rdbuf();
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

class TBatchMain {
public:
  explicit TBatchMain(std::vector<std::string> args) : fArgs(std::move(args)) {}
  int Run();

private:
  void ParseAll();
  void CheckSettings();
  void ListInputs(TBatchEngine& engine);
  void LeaveOutMergeTarget(TBatchEngine& engine);
  int DryRun(TBatchEngine& engine);
  int RunEngine(TBatchEngine& engine);
  int ExitStatus(const TBatchEngine& engine) const;

  std::vector<std::string> fArgs;
  TConsoleConfig fConfig;
  std::unique_ptr<TConsoleHost> fHost;
  TCliOptions fOpt;
  std::optional<TStoredValues> fStored;
  TBatchSettings fSettings = CommandLineDefaults();
  std::unique_ptr<TStdoutFolder> fStdout;
};

void TBatchMain::ParseAll() {
  TBatchSettings scratch = CommandLineDefaults();
  // First pass: which settings file to read (and --help, --version), before its
  // values become the defaults of the second pass.
  fOpt = ParseCommandLine(fArgs, scratch);
  if (fOpt.Version) {
    std::cout << VersionText() << '\n';
    throw TExit{0};
  }
  fStored = ReadSettingsFile(fOpt, *fHost);
  // Its warnings are given once, below, for the values no option replaces.
  if (fStored) ApplyStored(*fStored, fSettings);
  if (fOpt.Help) {
    const std::string note = fStored && fOpt.WindowSettings ? "read" : "not read: give --window-settings";
    std::cout << UsageText(UserStorePath(), note, fStored ? &fSettings : nullptr);
    throw TExit{0};
  }
  fOpt = ParseCommandLine(fArgs, fSettings);
  CheckCombinations(fSettings, fOpt);
  ResolveOutput(fSettings, fOpt);
}

void TBatchMain::CheckSettings() {
  // A stored value that is not accepted does not stop the run: its default is used.
  if (fStored)
    for (const std::string& w : StoredWarnings(*fStored, fOpt)) fHost->ReportWarning(w);
  CorrectSettings(fSettings);
  if (const auto problems = SettingProblems(fSettings); !problems.empty()) throw EUsageError(problems.front());
  if (fOpt.Inputs.empty()) throw EUsageError("no INPUT given (see --help)");
  if (!fOpt.ToStdout && TrimText(fSettings.savein).empty()) throw EUsageError("no output: give -o DIR, -o FILE.tif or -o -");
}

void TBatchMain::ListInputs(TBatchEngine& engine) {
  const TGathered inputs = GatherInputs(fOpt, std::cin);
  for (const std::string& w : inputs.Warnings) fHost->ReportWarning(w);
  std::map<std::string, std::string> given;
  for (const TGatheredInput& in : inputs.Files) {
    if (!engine.AddFile(in.In.Path)) throw EUsageError("INPUT is not a regular file: " + in.Given);
    TFileRow& row = engine.Files().back();
    given[row.FullPath()] = in.Given;
    if (in.In.Pages.empty()) continue;
    int count = 1;
    TryStrToInt(row.Col_NoOfPages, count);
    row.Pages = SelectedPages(in.In, count);
  }
  fHost->SetGivenNames(std::move(given));
}

void TBatchMain::LeaveOutMergeTarget(TBatchEngine& engine) {
  const TRunSettings run = ParseRunSettings(engine.Settings());
  if (run.Mode != omMerge) return;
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
    fHost->RunEvent(e);
    files.erase(files.begin() + static_cast<long>(i));
  }
}

int TBatchMain::DryRun(TBatchEngine& engine) {
  const TStoredValues* stored = fStored ? &*fStored : nullptr;
  fHost->PrintText(EffectiveSettingsText(engine.Settings(), stored, fOpt));
  for (const TSettingRow& row : EffectiveSettings(engine.Settings(), stored, fOpt))
    fHost->ReportSetting(row.Option, row.Plain, row.Source);
  std::string current;
  int pages = 0;
  const int dpi = ParseRunSettings(engine.Settings()).Dpi;
  for (const auto& p : engine.PlanRun()) {
    if (p.Input != current) {
      current = p.Input;
      for (const auto& r : engine.Files())
        if (r.FullPath() == p.Input) fHost->ReportPlannedInput(p.Input, static_cast<int>(RowPages(r).size()));
    }
    fHost->ReportPlannedPage(p.Input, p.Page, fOpt.ToStdout && !p.Output.empty() ? "-" : p.Output,
                             p.DpiFallback ? dpi : 0);
    ++pages;
  }
  for (const auto& r : engine.Files())
    if (StrToInt(r.Col_NoOfPages) <= 0) fHost->ReportPlannedInput(r.FullPath(), 0);
  fHost->ReportPlanEnd(pages);
  return 0;
}

int TBatchMain::ExitStatus(const TBatchEngine& engine) const {
  const TRunStats& st = engine.Stats();
  // 0 only when every page is in the output as it was in the input.
  return st.PagesFailed == 0 && st.PagesDamaged == 0 && !st.Stopped ? 0 : 1;
}

int TBatchMain::RunEngine(TBatchEngine& engine) {
  if (fOpt.ToStdout && engine.Settings().imageformat != kMergeMode) {
    const std::size_t planned = engine.PlanRun().size();
    if (planned != 1)
      throw EUsageError("-o - writes one extracted page to standard output; the inputs have " +
                        std::to_string(planned) + " (give a folder, or select a page: FILE:N)");
  }
  // Any of these ends the run as Stop does: the pages so far are saved, never over
  // a file that is there, and no temporary stays behind.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, OnInterrupt);
  engine.Start();
  fHost->Finish();
  int status = ExitStatus(engine);
  if (fOpt.ToStdout) {
    // What reached its output goes out, as a file would stay: the exit status tells
    // whether it is whole.
    const std::string result = engine.Settings().imageformat == kMergeMode
                                   ? MergeTarget(ParseRunSettings(engine.Settings()))
                                   : (fHost->Outputs().empty() ? std::string() : fHost->Outputs().back());
    std::error_code ec;
    if (!result.empty() && fs::is_regular_file(result, ec) && !CopyToStdout(result)) {
      fHost->ReportError("cannot write to standard output", 1);
      status = 1;
    }
  }
  fHost->ReportSummary(status);
  return status;
}

int TBatchMain::Run() {
  fConfig.Json = AsksForJson(fArgs);
  fHost = std::make_unique<TConsoleHost>(fConfig);
  try {
    ParseAll();
    fConfig.Quiet = fOpt.Quiet;
    fConfig.Json = fOpt.Log == lfJson;
    fConfig.TextToStderr = fOpt.ToStdout;
    fConfig.Progress = isatty(STDERR_FILENO) != 0 && !fOpt.DryRun;
    fHost = std::make_unique<TConsoleHost>(fConfig);
    CheckSettings();
    if (fOpt.ToStdout) {
      fStdout = std::make_unique<TStdoutFolder>();
      if (fStdout->Path().empty()) throw EUsageError("-o -: cannot make a temporary folder");
      fSettings.savein = fStdout->Path();
    }
    TBatchEngine engine(*fHost);
    fHost->SetEngine(&engine);
    engine.Settings() = fSettings;
    engine.SetAppend(fOpt.Append);
    ListInputs(engine);
    LeaveOutMergeTarget(engine);
    try {
      return fOpt.DryRun ? DryRun(engine) : RunEngine(engine);
    } catch (const ERunRefused& e) {
      fHost->Finish();
      throw EUsageError(e.what());
    } catch (const ESettingError& e) {
      fHost->Finish();
      throw EUsageError(e.what());
    } catch (const EUsageError&) {
      throw;
    } catch (const std::exception& e) {
      fHost->Finish();
      fHost->ReportError(e.what(), 1);
      fHost->ReportSummary(1);
      return 1;
    }
  } catch (const TExit& e) {
    return e.Status;
  } catch (const EUsageError& e) {
    fHost->ReportUsageError(e.what());
    return 2;
  } catch (const ESettingError& e) {
    fHost->ReportUsageError(e.what());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) { return TBatchMain(std::vector<std::string>(argv + 1, argv + argc)).Run(); }
