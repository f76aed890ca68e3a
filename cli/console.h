// What quirepage-batch prints: text lines, or one JSON object per line (--log json),
// and the progress bar on a terminal. The engine's run events come in through the
// host interface; the front end's own messages (usage errors, warnings, the dry run)
// through the Report* calls, so both forms say the same things.
#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "app/engine/host.h"
#include "cli/options.h"

namespace quire {

class TBatchEngine;

// Version of the JSON lines; raised when a field changes meaning or goes away.
constexpr int kLogVersion = 1;

// A JSON string for text that may hold any bytes: valid UTF-8 passes, every byte that
// is not part of a valid sequence becomes U+FFFD. Sets *exact to false when it did.
std::string JsonString(const std::string& text, bool* exact = nullptr);
std::string Base64(const std::string& bytes);

struct TConsoleConfig {
  bool Quiet = false;
  bool Json = false;
  bool TextToStderr = false;  // -o -: standard output carries the image
  bool Progress = false;      // a bar on standard error
};

class TConsoleHost : public IEngineHost {
public:
  explicit TConsoleHost(const TConsoleConfig& config);

  void SetEngine(TBatchEngine* engine) { fEngine = engine; }
  // The spelling of each input as given, by the path the engine has for it.
  void SetGivenNames(std::map<std::string, std::string> names) { fGiven = std::move(names); }
  // Set by the signal handler; the next page start asks the engine to stop.
  static volatile std::sig_atomic_t Interrupted;

  // The front end's own messages.
  void ReportUsageError(const std::string& message);      // exit status 2 follows
  void ReportError(const std::string& message, int exitStatus);
  void ReportWarning(const std::string& message);
  void ReportSetting(const std::string& option, const std::string& value, const std::string& source);
  void ReportPlannedInput(const std::string& input, int pages);
  // fallbackDpi: the DPI setting a page without a resolution of its own takes, or 0.
  void ReportPlannedPage(const std::string& input, int page, const std::string& output, int fallbackDpi);
  void ReportPlanEnd(int pages);
  // The text form of the dry run's settings table (JSON hosts ignore it).
  void PrintText(const std::string& text);
  // The last line of a run in JSON: counts and the exit status they make.
  void ReportSummary(int exitStatus);

  void LogLine(const std::string& line) override;
  void LogProblem(const std::string& line) override;
  void RunEvent(const TRunEvent& e) override;
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  void ProcessMessages() override;
  void SetPageNumberText(const std::string&) override {}
  void SetPageList(int, int) override {}
  int PreviewWidth() override { return 0; }
  void ShowPreview(const TIEBitmap&) override {}
  void ClearPreview() override {}
  void SaveSettings() override {}  // command-line values are for this run only
  void Finish();

  // The run's end as events told it.
  bool Ended() const { return fEnded; }
  const TRunEvent& End() const { return fEnd; }
  // Outputs reported written, in order (the one page of -o - is among them).
  const std::vector<std::string>& Outputs() const { return fOutputs; }

private:
  std::string Given(const std::string& path) const;
  std::string PageSuffix(const TRunEvent& e) const;
  std::string ProblemLine(const TRunEvent& e) const;
  // A JSON object of a file field: "input": text, plus "input_base64" when the
  // name is not UTF-8.
  std::string FileField(const char* name, const std::string& path) const;
  void EmitPage(const char* status, const TRunEvent& e, const std::string& reason);
  void Emit(const std::string& fields);
  void Out(const std::string& line);
  void Err(const std::string& line);
  void ClearBar();
  void DrawBar();

  TConsoleConfig fConfig;
  TBatchEngine* fEngine = nullptr;
  std::map<std::string, std::string> fGiven;
  // The page being reported: read, maybe damaged, then written or failed.
  TRunEvent fRead;
  bool fHaveRead = false;
  std::string fDamage;
  bool fEnded = false;
  TRunEvent fEnd;
  std::vector<std::string> fOutputs;
  bool fDrawn = false;
  int fMax = 0, fPos = 0;
};

}  // namespace quire
