// What the batch engine needs from its surroundings. The window, the command line
// and the tests each supply one.
#pragma once

#include <cstdint>
#include <string>

namespace quire {

class TIEBitmap;

// One thing that happened in a run. Hosts count, colour and report from the fields;
// Line is the log line the event stands for, the same in every front end.
//
// Order within a run: for each page position reRead (the page was read), then either
// reDamaged (read past damage, written as far as it reads) and reWritten, or reWritten,
// or reFailed. reNotSaved may come once, when the output that pages were reported
// written to could not be saved: those pages are not on disk after all. The last event
// of a run that was not ended by an exception is reFinished or reStopped.
struct TRunEvent {
  enum TKind : std::uint8_t {
    reRead,      // Input, Page, Width, Height; no line
    reWritten,   // Output (the target, also of a merge), Bytes (its size so far); the
                 // line "Saving NAME" of an extracted page, none for a merged one
    reFailed,    // the page is not in the output: Input, Page, Reason, Output when known;
                 // the line names the file and the reason
    reSkipped,   // an input left out before the run: Input, Reason
    reDamaged,   // the page is written as far as it reads: Input, Page, Reason
    reNotSaved,  // the output could not be saved: Output, Reason, Pages (reported written
                 // before, now not written)
    reFinished,  // the run went through the list: counts; line "All Done." when every
                 // page was written, else a line with the counts
    reStopped,   // the run was stopped: counts; line "Stopped."
  };
  TKind Kind = reRead;
  std::string Input;  // full path of the input
  int Page = 0;       // 1-based; 0 when the event is not about one page
  std::string Output;
  int Width = 0, Height = 0;  // of the page as read or as written
  long long Bytes = 0;        // size of the written file afterwards
  std::string Reason;         // why a page failed, is damaged, or an output not saved
  int Pages = 0;              // reNotSaved: pages no longer written; run end: pages listed
  // Run end: pages in their output, not in it, written damaged, not reached (stopped).
  int Written = 0, Failed = 0, Damaged = 0, NotDone = 0;
  std::string Line;  // the log line ("" when the event has none)

  // Failures and warnings: hosts that keep problems apart (standard error) use it.
  bool IsProblem() const {
    return Kind == reFailed || Kind == reDamaged || Kind == reNotSaved || Kind == reStopped ||
           (Kind == reFinished && (Failed > 0 || Damaged > 0));
  }
  bool EndsRun() const { return Kind == reFinished || Kind == reStopped; }
};

class IEngineHost {
public:
  virtual ~IEngineHost() = default;
  // Inserts one line at the top of the status log (the newest line is the first).
  virtual void LogLine(const std::string& line) = 0;
  // A warning that is no run event (an input refused from the list). Shown with the
  // other lines unless the host reports problems apart.
  virtual void LogProblem(const std::string& line) { LogLine(line); }
  virtual void SetProgressMax(int max) = 0;
  virtual void SetProgressPosition(int position) = 0;
  // Runs pending window messages (clicks on Stop, repaints) and returns. A run calls
  // it at the start of each page, and takes the live settings after it.
  virtual void ProcessMessages() = 0;
  // Text of the page selector under the preview.
  virtual void SetPageNumberText(const std::string& text) = 0;
  // Replaces the page selector's items by "1".."count" (none for count <= 0), then
  // selects index (no selection when there is no such item) and enables it.
  virtual void SetPageList(int count, int selectedIndex) = 0;
  // Client width of the preview pane; 0 when there is no pane (no preview work).
  virtual int PreviewWidth() = 0;
  // Shows a copy of the reduced page in the pane.
  virtual void ShowPreview(const TIEBitmap& page) = 0;
  // Clears the preview pane.
  virtual void ClearPreview() = 0;
  // Writes the settings to the per-user store.
  virtual void SaveSettings() = 0;
  // A run event. By default its line goes to the log (problems through LogProblem).
  virtual void RunEvent(const TRunEvent& event) {
    if (event.Line.empty()) return;
    if (event.IsProblem()) LogProblem(event.Line);
    else LogLine(event.Line);
  }
};

}  // namespace quire
