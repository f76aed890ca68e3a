// The engine's file list: rows added from files, folders and drops, with their page
// counts read from each TIFF's directory chain when it is added.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/engine/batch.h"

namespace quire {

namespace fs = std::filesystem;

bool TBatchEngine::AddFile(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Reading a FIFO or a device would wait forever or never end; a missing file is
  // listed and reported by the run.
  if (fs::exists(st) && !fs::is_regular_file(st)) {
    fHost.LogProblem("Not listed " + path + ": not a regular file");
    return false;
  }
  TFileRow row = MakeFileRow(path);
  const std::string ext = LowerExtension(path);
  if (ext == ".tif" || ext == ".tiff") {
    TIOParamsVals& p = fWorkpic.IO.Params();
    p.SetImageIndex(0);
    fWorkpic.IO.ParamsFromFile(path);
    // A file the reader does not take for a TIFF is listed as one page, so the run
    // tries it and reports it, instead of inheriting an earlier file's count.
    // So is a TIFF without a readable page: listed as one page, it fails with its reason
    // instead of leaving the run unseen.
    row.Col_NoOfPages = p.FileType == 1 && p.TIFF_ImageCount > 0 ? std::to_string(p.TIFF_ImageCount) : "1";
    if (!fWorkpic.Bitmap.IsEmpty()) fWorkpic.Bitmap.Fill(0xFFFFFF);
  }
  fFiles.push_back(std::move(row));
  return true;
}

void TBatchEngine::AddFolder(const std::string& folder, bool recursive) {
  SearchFolder(folder, recursive, [this](const std::string& p) { AddFile(p); });
}

void TBatchEngine::DropFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (IsListableImage(p)) AddFile(p);
}

void TBatchEngine::RemoveRow(int row) {
  if (row < 0 || row >= static_cast<int>(fFiles.size())) return;
  fFiles.erase(fFiles.begin() + row);
  fHost.ClearPreview();
}

void TBatchEngine::ClearList() {
  fFiles.clear();
  fHost.ClearPreview();
  fHost.SetPageList(0, -1);
  fHost.SetPageNumberText("1");
  fHost.SetProgressPosition(0);
}

int TBatchEngine::TotalPages() const {
  int total = 0;
  for (const auto& r : fFiles)
    total += r.Pages.empty() ? std::max(0, StrToInt(r.Col_NoOfPages)) : static_cast<int>(r.Pages.size());
  return total;
}

}  // namespace quire
