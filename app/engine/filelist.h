// The rows of the file list: file name, page count (as text) and folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quire {

struct TFileRow {
  std::string col_filename;   // file name without folder
  std::string Col_NoOfPages;  // decimal page count
  std::string col_filepath;   // folder, always ending with '/'

  std::string FullPath() const { return col_filepath + col_filename; }
};

// Splits a path into the row's name and folder cells (the folder gets a trailing '/').
TFileRow MakeFileRow(const std::string& path);

// Lower-cased extension with its dot ("" when there is none).
std::string LowerExtension(const std::string& path);

// True for the extensions the list accepts: .tif .tiff .jpg .jpe .jpeg .png (any case).
bool IsListableImage(const std::string& path);

// Searches folder for listable images: the folder's files sorted by name, then, when
// recursive, each sub-folder in name order. Unreadable folders are skipped.
void SearchFolder(const std::string& folder, bool recursive,
                  const std::function<void(const std::string&)>& found);

// Text for the status bar's file count panel.
std::string FileCountText(std::size_t rows);

}  // namespace quire
