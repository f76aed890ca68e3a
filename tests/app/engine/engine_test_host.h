// The window's side of a run, for engine tests: records what the run tells it.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/engine/batch.h"

namespace quire::enginetest {

class TTestHost : public IEngineHost {
public:
  std::vector<std::string> Lines;  // oldest first
  std::vector<TRunEvent> Events;   // oldest first
  int Max = -1, Position = -1, Yields = 0, Saves = 0, Previews = 0;
  std::function<void()> OnYield;
  int Width = 0;  // preview width asked of the run; 0: no preview
  void LogLine(const std::string& line) override { Lines.push_back(line); }
  void SetProgressMax(int m) override { Max = m; }
  void SetProgressPosition(int p) override { Position = p; }
  void ProcessMessages() override {
    ++Yields;
    if (OnYield) OnYield();
  }
  void SetPageNumberText(const std::string&) override {}
  void SetPageList(int, int) override {}
  int PreviewWidth() override { return Width; }
  void ShowPreview(const TIEBitmap&) override { ++Previews; }
  void ClearPreview() override {}
  void SaveSettings() override { ++Saves; }
  void RunEvent(const TRunEvent& e) override {
    Events.push_back(e);
    IEngineHost::RunEvent(e);
  }
  const TRunEvent* LastOf(TRunEvent::TKind kind) const {
    for (auto it = Events.rbegin(); it != Events.rend(); ++it)
      if (it->Kind == kind) return &*it;
    return nullptr;
  }
  bool Logged(const std::string& line) const { return std::find(Lines.begin(), Lines.end(), line) != Lines.end(); }
};

}  // namespace quire::enginetest
