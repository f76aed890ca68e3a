// The plan of a run: every page position of the list in order, and where each page
// goes. Names are claimed in list order, so within one run no page replaces the output
// of another, and no output replaces an input. The run and the dry run use the same plan.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/filelist.h"
#include "app/engine/settings.h"

namespace quire {

// A run that cannot start (for example a merge target that is one of its inputs).
class ERunRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A run that ends with an error before any page is read (for example a target to
// append to that is no whole TIFF).
class ERunFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Canonical form used to compare paths (absolute, symlinks resolved where they exist).
std::string CanonicalPath(const std::string& path);

// The 0-based pages a run takes from a row: its selection, or every page of its count.
std::vector<int> RowPages(const TFileRow& row);

// Picks output paths so that, within one run, no page replaces the output of another
// page (of the same input or another): a path already taken gets " (2)", " (3)"...
class TOutputNamer {
public:
  std::string Claim(const std::string& path);
  void Reset() { fTaken.clear(); }

private:
  std::set<std::string> fTaken;
};

// The listed inputs of a run, recognised by path and by file identity (device and
// inode), so that a hard link, a bind mount or another spelling of an input is
// still that input.
class TInputSet {
public:
  void Add(const std::string& path);
  void Clear();
  bool Contains(const std::string& path) const;

private:
  std::set<std::string> fPaths;  // canonical
  std::set<std::pair<std::uint64_t, std::uint64_t>> fIds;
};

// One page position of a run.
struct TPageJob {
  int Row = 0;
  int Page = 0;  // 0-based
  int Last = 0;  // the row's page count less one
  std::string Path;
  std::string Name;  // the list's file name
};

// Where a page goes: a path, or empty with the reason it must not be written.
struct TOutputChoice {
  std::string Path;
  std::string Refusal;
};

class TRunPlanner {
public:
  // Throws ERunRefused when the run must not start.
  TRunPlanner(const std::vector<TFileRow>& files, const TRunSettings& s);
  const std::vector<TPageJob>& Jobs() const { return fJobs; }
  // The index in Jobs() after the last page of each row.
  const std::vector<std::size_t>& RowEnds() const { return fRowEnds; }
  // The output of an extracted page, claimed: call once per page position, in order.
  TOutputChoice ClaimExtractOutput(const TPageJob& job);
  // Every page position with its output ("" when nothing would be written).
  struct TPlannedPage {
    std::string Input;
    int Page;  // 1-based
    std::string Output;
    // Keep Source DPI on, and the page has no resolution of its own: it takes the DPI setting.
    bool DpiFallback = false;
  };
  std::vector<TPlannedPage> DryRun();

private:
  const std::vector<TFileRow>& fFiles;
  const TRunSettings& fSettings;
  TInputSet fInputs;
  TOutputNamer fNamer;
  std::vector<TPageJob> fJobs;
  std::vector<std::size_t> fRowEnds;
};

}  // namespace quire
