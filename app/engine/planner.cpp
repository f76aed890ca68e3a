/*
 * Builds a run's plan from the file list: one job per selected page of each row, in list order,
 * with RowEnds marking where each row's jobs stop. The constructor records every input by
 * canonical path and by device and inode, and refuses a merge whose target is an input or a
 * folder, pipe or socket. Extract outputs are claimed one job at a time through the namer, so a
 * repeated name gets a numbered suffix and a name that is an input is refused; DryRun claims
 * through the same call.
 */
#include "app/engine/planner.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "app/engine/naming.h"

namespace quire {

namespace fs = std::filesystem;

std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest, so a target not yet created
  // still compares; on any error the path is returned as given.
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

std::vector<int> RowPages(const TFileRow& row) {
  if (!row.Pages.empty()) return row.Pages;
  int count = 0;
  // A page count that does not parse counts as one page.
  if (!TryStrToInt(row.Col_NoOfPages, count)) count = 1;
  std::vector<int> pages;
  for (int j = 0; j < count; ++j) pages.push_back(j);
  return pages;
}

std::string TOutputNamer::Claim(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot right after the slash starts a hidden name, not an extension; with "/out/a.tif" taken,
  // the next claims get "/out/a (2).tif", then "/out/a (3).tif".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = hasExt ? path.substr(0, dot) : path;
  const std::string ext = hasExt ? path.substr(dot) : std::string();
  std::string candidate = path;
  for (int n = 2;; ++n) {
    // Claims are compared canonically, so another spelling of a taken path is taken too.
    if (fTaken.insert(CanonicalPath(candidate)).second) return candidate;
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  }
}

namespace {

bool FileId(const std::string& path, std::pair<std::uint64_t, std::uint64_t>& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

}  // namespace

void TInputSet::Add(const std::string& path) {
  fPaths.insert(CanonicalPath(path));
  std::pair<std::uint64_t, std::uint64_t> id;
  // A path that cannot be examined, such as one not yet created, is known by name only.
  if (FileId(path, id)) fIds.insert(id);
}

void TInputSet::Clear() {
  fPaths.clear();
  fIds.clear();
}

bool TInputSet::Contains(const std::string& path) const {
  if (fPaths.count(CanonicalPath(path)) != 0) return true;
  std::pair<std::uint64_t, std::uint64_t> id;
  return FileId(path, id) && fIds.count(id) != 0;
}

TRunPlanner::TRunPlanner(const std::vector<TFileRow>& files, const TRunSettings& s) : fFiles(files), fSettings(s) {
  for (const auto& r : files) fInputs.Add(r.FullPath());
  if (s.Mode == omMerge && fInputs.Contains(MergeTarget(s)))
    throw ERunRefused("The merge target \"" + MergeTarget(s) +
                      "\" is one of the listed input files; choose another MultiTIFF Filename "
                      "or output folder.");
  // A TIFF is written out of order: a pipe cannot take it (a device that cannot seek
  // is refused when it is opened), nor can a folder be one.
  std::error_code ec;
  // The error-code form does not throw; a target that does not exist is none of these types and
  // passes.
  const fs::file_status st = fs::status(MergeTarget(s), ec);
  if (s.Mode == omMerge && (fs::is_directory(st) || fs::is_fifo(st) || fs::is_socket(st)))
    throw ERunRefused("The merge target \"" + MergeTarget(s) +
                      "\" is a folder, a pipe or a socket, which cannot take a TIFF; choose another "
                      "MultiTIFF Filename or output folder.");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TFileRow& row = files[i];
    int last = 0;
    // last is the row's page count less one: "5" gives 4 for every job of the row, whatever pages
    // are selected.
    if (!TryStrToInt(row.Col_NoOfPages, last)) last = 1;
    last -= 1;
    for (const int j : RowPages(row)) fJobs.push_back({static_cast<int>(i), j, last, row.FullPath(), row.col_filename});
    // Rows of 3 and 2 pages give ends 3 and 5.
    fRowEnds.push_back(fJobs.size());
  }
}

TOutputChoice TRunPlanner::ClaimExtractOutput(const TPageJob& job) {
  const TFileRow& r = fFiles[static_cast<std::size_t>(job.Row)];
  int total = 0;
  if (!TryStrToInt(r.Col_NoOfPages, total)) total = 1;
  // The page's 1-based number and the file's count go to the naming.
  const std::string wanted = OutputFolder(fSettings) + MakeOutputName(r.col_filename, ExtractExtension(fSettings.Mode),
                                                                      total, job.Page + 1, fSettings);
  TOutputChoice choice;
  choice.Path = fNamer.Claim(wanted);
  // The refused name stays claimed, so no later page takes it either.
  if (fInputs.Contains(choice.Path)) {
    choice.Refusal = "Not saving " + fs::path(choice.Path).filename().string() + ": it is one of the input files";
    choice.Path.clear();
  }
  return choice;
}

std::vector<TRunPlanner::TPlannedPage> TRunPlanner::DryRun() {
  std::vector<TPlannedPage> plan;
  for (const TPageJob& job : fJobs) {
    TPlannedPage pp{job.Path, job.Page + 1, {}};
    // Merge pages all go to the one target; only extraction claims names.
    pp.Output = fSettings.Mode == omMerge ? MergeTarget(fSettings) : ClaimExtractOutput(job).Path;
    plan.push_back(std::move(pp));
  }
  return plan;
}

}  // namespace quire
