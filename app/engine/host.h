// What the batch engine needs from its surroundings. The window, the command line
// and the tests each supply one.
#pragma once

#include <string>

namespace quire {

class TIEBitmap;

// One event of a run for hosts that report pages rather than log lines.
struct TPageEvent {
  enum TKind { peRead, peWritten, peFailed, peSkipped } Kind;
  std::string Input;   // full path of the input
  int Page = 0;        // 1-based
  std::string Output;  // written file (peWritten)
  int Width = 0, Height = 0;  // of the page as read or as written
  long long Bytes = 0;        // size of the written file afterwards
  std::string Reason;         // peFailed, peSkipped
};

class IEngineHost {
public:
  virtual ~IEngineHost() = default;
  // Inserts one line at the top of the status log (the newest line is the first).
  virtual void LogLine(const std::string& line) = 0;
  // A failure or a warning: a page not read or not written, an input refused. Shown
  // with the other lines unless the host reports problems apart.
  virtual void LogProblem(const std::string& line) { LogLine(line); }
  virtual void SetProgressMax(int max) = 0;
  virtual void SetProgressPosition(int position) = 0;
  // Runs pending window messages (clicks on Stop, repaints) and returns.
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
  // A page was read, written, failed or left out; hosts that show only lines ignore it.
  virtual void PageEvent(const TPageEvent& /*event*/) {}
};

}  // namespace quire
