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
  std::vector<int> Pages;     // 0-based pages a run takes, in order; empty: every page

  std::string FullPath() const { return col_filepath + col_filename; }
};

// Splits a path into the row's name and folder cells (the folder gets a trailing '/').
TFileRow MakeFileRow(const std::string& path);

// Lower-cased extension with its dot ("" when there is none).
std::string LowerExtension(const std::string& path);

// True for the extensions the list accepts: .tif .tiff .jpg .jpe .jpeg .png (any case).
bool IsListableImage(const std::string& path);

// Natural order of names: digit runs compare by value (scan2 before scan10), letters
// without regard to case (a.png before B.png); ties fall back to byte order.
bool NaturalLess(const std::string& a, const std::string& b);

// Searches folder for listable images: the folder's files in natural order, then, when
// recursive, each sub-folder in natural order. Unreadable folders are skipped.
// skipped, when given, hears of every other file that was passed over.
void SearchFolder(const std::string& folder, bool recursive,
                  const std::function<void(const std::string&)>& found,
                  const std::function<void(const std::string&)>& skipped = {});

// Text for the status bar's file count panel.
std::string FileCountText(std::size_t rows);

}  // namespace quire
