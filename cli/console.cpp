/*
 * TConsoleHost turns the batch engine's run events and the front end's own messages into either
 * plain text lines or one JSON object per line, as fConfig.Json chooses. Every line goes out
 * through Out or Err, which wipe the stderr progress bar before writing and draw it again after,
 * so text never lands inside the bar. In JSON mode RunEvent carries state from one event to the
 * next: a reRead stores the page size, a reDamaged stores the reason, and the reWritten or
 * reFailed that follows emits one page object and clears both. ReportSummary reports the end event
 * that RunEvent stored, or the engine's counts when none came. ProcessMessages turns the
 * Interrupted flag into a single Stop request on the engine.
 */
#include "cli/console.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "app/engine/batch.h"

namespace quire {

// A volatile sig_atomic_t is the type a signal handler may write. ProcessMessages polls it and
// clears it.
volatile std::sig_atomic_t TConsoleHost::Interrupted = 0;

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none (overlong forms,
// surrogates and code points past U+10FFFF are not valid).
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // lo and hi bound the second byte. They are narrowed for E0 (A0..BF, no overlong three-byte
  // forms), ED (80..9F, no surrogates), F0 (90..BF, no overlong four-byte forms) and F4 (80..8F,
  // nothing past U+10FFFF). Leads C0, C1 and F5..FF reach return 0.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid, so its bytes are then replaced
  // one at a time.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

const char* const kStatusWritten = "written";
const char* const kStatusDamaged = "damaged";
const char* const kStatusFailed = "failed";

}  // namespace

std::string JsonString(const std::string& text, bool* exact) {
  std::string r = "\"";
  // *exact stays true only if no byte had to be replaced, that is, only if the JSON string decodes
  // back to the same bytes.
  if (exact != nullptr) *exact = true;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) {
      r += "\\ufffd";
      if (exact != nullptr) *exact = false;
      ++i;
      continue;
    }
    if (n > 1) {
      r.append(text, i, n);
    } else if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\t') {
      r += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
    i += n;
  }
  return r + "\"";
}

// Standard base64 with '=' padding. Each full 3-byte group forms a 24-bit value that is emitted as
// four 6-bit digits, high bits first. A tail of one byte gives two digits and "==", two bytes give
// three digits and "=". For example "ab" is 0x616200, which gives "YWI=".
std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) r += kDigits[(v >> (6 * k)) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    r += kDigits[(v >> 18) & 63];
    r += kDigits[(v >> 12) & 63];
    r += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    r += '=';
  }
  return r;
}

TConsoleHost::TConsoleHost(const TConsoleConfig& config) : fConfig(config) {
  // Quiet always turns the progress bar off, whatever Progress was set to.
  if (fConfig.Quiet) fConfig.Progress = false;
}

// ---- the front end's own messages ------------------------------------------------------

void TConsoleHost::ReportUsageError(const std::string& message) { ReportError(message, 2); }

// Usage errors pass exit status 2. Text mode prefixes the program name, while JSON carries the
// status in the event.
void TConsoleHost::ReportError(const std::string& message, int exitStatus) {
  if (fConfig.Json) {
    Emit("\"event\":\"error\",\"message\":" + JsonString(message) + ",\"exit_status\":" + std::to_string(exitStatus));
    return;
  }
  Err("quirepage-batch: " + message);
}

void TConsoleHost::ReportWarning(const std::string& message) {
  if (fConfig.Json) {
    // The 9-character "Warning: " prefix is dropped in JSON because the event type already says
    // it. Text mode adds the prefix when it is missing, so every warning line has the same form.
    const bool prefixed = message.rfind("Warning: ", 0) == 0;
    return Emit("\"event\":\"warning\",\"message\":" + JsonString(prefixed ? message.substr(9) : message));
  }
  // The same form as the engine's warnings.
  Err(message.rfind("Warning: ", 0) == 0 ? message : "Warning: " + message);
}

// Settings are reported only as JSON events; text mode prints nothing for them.
void TConsoleHost::ReportSetting(const std::string& option, const std::string& value, const std::string& source) {
  if (fConfig.Json)
    Emit("\"event\":\"setting\",\"option\":" + JsonString(option) + ",\"value\":" + JsonString(value) +
         ",\"source\":" + JsonString(source));
}

void TConsoleHost::ReportPlannedInput(const std::string& input, int pages) {
  if (fConfig.Json) return Emit("\"event\":\"planned-input\"," + FileField("input", Given(input)) +
                                ",\"pages\":" + std::to_string(pages));
  Out(Given(input) + ": " + std::to_string(pages) + (pages == 1 ? " page" : " pages"));
}

// An empty output means the page will not be written: JSON shows null and text shows "(not
// written)". fallbackDpi is shown only when it is positive.
void TConsoleHost::ReportPlannedPage(const std::string& input, int page, const std::string& output, int fallbackDpi) {
  if (fConfig.Json) {
    Emit("\"event\":\"planned-page\"," + FileField("input", Given(input)) + ",\"page\":" + std::to_string(page) + "," +
         (output.empty() ? std::string("\"output\":null") : FileField("output", output)) +
         (fallbackDpi > 0 ? ",\"fallback_dpi\":" + std::to_string(fallbackDpi) : std::string()));
    return;
  }
  Out("  page " + std::to_string(page) + " -> " + (output.empty() ? "(not written)" : output) +
      (fallbackDpi > 0 ? " (no resolution of its own: " + std::to_string(fallbackDpi) + " dpi)" : ""));
}

void TConsoleHost::ReportPlanEnd(int pages) {
  if (fConfig.Json) Emit("\"event\":\"plan-end\",\"pages\":" + std::to_string(pages) + ",\"exit_status\":0");
}

void TConsoleHost::PrintText(const std::string& text) {
  if (!fConfig.Json) Out(text);
}

void TConsoleHost::ReportSummary(int exitStatus) {
  if (!fConfig.Json) return;
  TRunEvent end = fEnd;
  // fEnded is false when no event that ends the run reached RunEvent.
  if (!fEnded && fEngine != nullptr) {
    // The run ended by an error: the counts so far.
    const TRunStats& st = fEngine->Stats();
    end.Pages = fEngine->TotalPages();
    end.Written = st.PagesWritten;
    end.Failed = st.PagesFailed;
    end.Damaged = st.PagesDamaged;
    // Pages the error kept from the output count as failed.
    end.Failed = std::max(end.Failed, std::max(1, end.Pages - end.Written));
    end.NotDone = 0;
  }
  Emit("\"event\":\"summary\",\"pages\":" + std::to_string(end.Pages) + ",\"written\":" + std::to_string(end.Written) +
       ",\"damaged\":" + std::to_string(end.Damaged) + ",\"failed\":" + std::to_string(end.Failed) +
       ",\"not_done\":" + std::to_string(end.NotDone) +
       ",\"stopped\":" + (end.Kind == TRunEvent::reStopped && fEnded ? "true" : "false") +
       ",\"exit_status\":" + std::to_string(exitStatus));
}

// ---- run events --------------------------------------------------------------------------

void TConsoleHost::LogLine(const std::string& line) {
  // In JSON mode only lines that start with "Warning: " produce an event; all other lines are
  // dropped.
  if (fConfig.Json) {
    // The engine's own warnings (a copyright the EXIF field cannot hold) are no event.
    if (line.rfind("Warning: ", 0) == 0) Emit("\"event\":\"warning\",\"message\":" + JsonString(line.substr(9)));
    return;
  }
  // Quiet hides ordinary lines, but warnings still reach stderr.
  if (fConfig.Quiet && line.rfind("Warning: ", 0) != 0) return;
  if (line.rfind("Warning: ", 0) == 0) return Err(line);
  Out(line);
}

void TConsoleHost::LogProblem(const std::string& line) {
  if (fConfig.Json) return Emit("\"event\":\"warning\",\"message\":" + JsonString(line));
  Err(line);
}

// fGiven maps a path to the form the user typed; a path with no entry is shown unchanged.
std::string TConsoleHost::Given(const std::string& path) const {
  const auto it = fGiven.find(path);
  return it != fGiven.end() ? it->second : path;
}

std::string TConsoleHost::PageSuffix(const TRunEvent& e) const {
  return e.Page > 0 ? " page " + std::to_string(e.Page) : std::string();
}

// Only the cases below build their own wording. A reFailed not caused by reading, or a reDamaged
// without an input, falls back to the engine's e.Line. For reNotSaved with Pages 1 the text reads
// "its 1 page is not written".
std::string TConsoleHost::ProblemLine(const TRunEvent& e) const {
  switch (e.Kind) {
    case TRunEvent::reFailed:
      // A page that could not be read names its input as given; the engine's other
      // failures name the output.
      if (!e.Input.empty() && (e.Line.rfind("Cannot read ", 0) == 0 || e.Reason == "not found"))
        return "Cannot read " + Given(e.Input) + PageSuffix(e) + ": " + e.Reason;
      break;
    case TRunEvent::reDamaged:
      if (e.Input.empty()) break;
      return "Damaged " + Given(e.Input) + PageSuffix(e) + ": " + e.Reason + " (written as far as it reads)";
    case TRunEvent::reNotSaved:
      return "Not saved " + e.Output + ": " + e.Reason + "; its " + std::to_string(e.Pages) +
             (e.Pages == 1 ? " page is" : " pages are") + " not written";
    case TRunEvent::reSkipped:
      return "Leaving out " + Given(e.Input) + ": " + e.Reason;
    default: break;
  }
  return e.Line;
}

// The end event is stored before anything is printed, so ReportSummary sees it. fOutputs collects
// the written outputs in both modes. In text mode skipped inputs go through LogLine, so Quiet
// hides them.
void TConsoleHost::RunEvent(const TRunEvent& e) {
  if (e.EndsRun()) {
    fEnded = true;
    fEnd = e;
  }
  if (e.Kind == TRunEvent::reWritten) fOutputs.push_back(e.Output);
  if (!fConfig.Json) {
    if (e.IsProblem()) Err(ProblemLine(e));
    else if (e.Kind == TRunEvent::reSkipped) LogLine(ProblemLine(e));
    else if (!e.Line.empty()) LogLine(e.Line);
    return;
  }
  switch (e.Kind) {
    // A read only records the page and resets the damage state; the page object is emitted once
    // its outcome arrives.
    case TRunEvent::reRead:
      fRead = e;
      fHaveRead = true;
      fDamage.clear();
      break;
    // The reason is kept until the same page's reWritten arrives, which then reports the status
    // "damaged".
    case TRunEvent::reDamaged: fDamage = e.Reason; break;
    case TRunEvent::reWritten:
      EmitPage(fDamage.empty() ? kStatusWritten : kStatusDamaged, e, fDamage);
      break;
    case TRunEvent::reFailed: EmitPage(kStatusFailed, e, e.Reason); break;
    case TRunEvent::reSkipped:
      Emit("\"event\":\"skipped\"," + FileField("input", Given(e.Input)) + ",\"reason\":" + JsonString(e.Reason));
      break;
    case TRunEvent::reNotSaved:
      Emit("\"event\":\"not-saved\"," + FileField("output", e.Output) + ",\"pages\":" + std::to_string(e.Pages) +
           ",\"reason\":" + JsonString(e.Reason));
      break;
    default: break;  // the run's end: ReportSummary gives the counts with the exit status
  }
}

// When the path is not exact UTF-8, a second field named with "_base64" added (for example
// "input_base64") carries its raw bytes.
std::string TConsoleHost::FileField(const char* name, const std::string& path) const {
  bool exact = true;
  std::string r = "\"" + std::string(name) + "\":" + JsonString(path, &exact);
  if (!exact) r += ",\"" + std::string(name) + "_base64\":\"" + Base64(path) + "\"";
  return r;
}

// One object per page position, whatever became of it.
void TConsoleHost::EmitPage(const char* status, const TRunEvent& e, const std::string& reason) {
  // The size is added only when the stored read is for the same input and page. Clearing the state
  // afterwards keeps it from being attached to the next page.
  const bool read = fHaveRead && fRead.Input == e.Input && fRead.Page == e.Page;
  std::string o = "\"event\":\"page\",\"status\":\"" + std::string(status) + "\"," +
                  FileField("input", Given(e.Input)) + ",\"page\":" + std::to_string(e.Page);
  if (read) o += ",\"width\":" + std::to_string(fRead.Width) + ",\"height\":" + std::to_string(fRead.Height);
  if (!e.Output.empty()) o += "," + FileField("output", e.Output);
  if (e.Kind == TRunEvent::reWritten) o += ",\"bytes\":" + std::to_string(e.Bytes);
  if (!reason.empty()) o += ",\"reason\":" + JsonString(reason);
  Emit(o);
  fHaveRead = false;
  fDamage.clear();
}

// ---- output --------------------------------------------------------------------------

void TConsoleHost::Emit(const std::string& fields) {
  // fields must be comma-joined "key":value pairs with no braces. Every line starts with the
  // version.
  Out("{\"version\":" + std::to_string(kLogVersion) + "," + fields + "}");
}

void TConsoleHost::Out(const std::string& line) {
  ClearBar();
  // TextToStderr moves normal lines to stderr as well.
  if (fConfig.TextToStderr) {
    std::cerr << line << '\n' << std::flush;
  } else {
    std::cout << line << '\n' << std::flush;
  }
  DrawBar();
}

void TConsoleHost::Err(const std::string& line) {
  ClearBar();
  // stdout is flushed first, so lines keep their order when both streams go to the same terminal.
  std::cout << std::flush;
  std::cerr << line << '\n' << std::flush;
  DrawBar();
}

void TConsoleHost::SetProgressMax(int max) {
  fMax = max;
  DrawBar();
}

void TConsoleHost::SetProgressPosition(int position) {
  fPos = position;
  DrawBar();
}

void TConsoleHost::ProcessMessages() {
  // The flag is cleared only when Stop is actually called. If the engine already has a stop
  // request, the flag stays set.
  if (Interrupted && fEngine != nullptr && !fEngine->StopRequested()) {
    Interrupted = 0;
    fEngine->Stop();
  }
}

void TConsoleHost::Finish() { ClearBar(); }

void TConsoleHost::ClearBar() {
  // The carriage returns and 60 spaces wipe the bar, which is 42 columns plus the counts.
  if (fConfig.Progress && fDrawn) std::fprintf(stderr, "\r%60s\r", "");
  fDrawn = false;
}

void TConsoleHost::DrawBar() {
  if (!fConfig.Progress || fMax <= 0) return;
  const int width = 40;
  // The product is taken in long long so that 40 * fPos cannot overflow int. For example fPos 3
  // and fMax 8 give 15 filled cells.
  const int filled = static_cast<int>(static_cast<long long>(width) * fPos / fMax);
  // %.*s prints the first `filled` characters of the 40 '#' string, then %*s pads the rest with
  // spaces.
  std::fprintf(stderr, "\r[%.*s%*s] %d/%d", filled, "########################################", width - filled, "",
               fPos, fMax);
  std::fflush(stderr);
  fDrawn = true;
}

}  // namespace quire
