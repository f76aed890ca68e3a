/*
 * Builds file-list rows from paths and finds listable images in folders. Paths are split at their
 * last '/', and images are recognised only by their lower-cased extension. SearchFolder sorts each
 * folder's entries with NaturalLess, which falls back to byte order so that names equal by value
 * still sort in a fixed order.
 */
#include "app/engine/filelist.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace quire {

namespace fs = std::filesystem;

TFileRow MakeFileRow(const std::string& path) {
  TFileRow row;
  const std::size_t slash = path.rfind('/');
  // A bare name gets the folder "./", so FullPath of "a.tif" gives "./a.tif".
  if (slash == std::string::npos) {
    row.col_filename = path;
    row.col_filepath = "./";
  } else {
    row.col_filename = path.substr(slash + 1);
    row.col_filepath = path.substr(0, slash + 1);
  }
  row.Col_NoOfPages = "1";
  return row;
}

std::string LowerExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "dir.v2/scan" gives "".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool IsListableImage(const std::string& path) {
  static const char* const exts[] = {".tif", ".tiff", ".jpg", ".jpe", ".jpeg", ".png"};
  const std::string ext = LowerExtension(path);
  return std::any_of(std::begin(exts), std::end(exts), [&](const char* e) { return ext == e; });
}

namespace {

int CompareNatural(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Compare digit runs by value: skip leading zeros, then longer is larger.
      std::size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // For example, "scan002" against "scan10": the runs reduce to "2" and "10", lengths 1 and 2,
      // so the result is -1.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      if (const int c = a.compare(is, ie - is, b, js, je - js); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // When one name is a prefix of the other, the shorter sorts first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  const int c = CompareNatural(a, b);
  // "scan01" and "scan1" compare equal by value, so byte order puts "scan01" first and the order
  // stays strict for std::sort.
  return c != 0 ? c < 0 : a < b;
}

void SearchFolder(const std::string& folder, bool recursive,
                  const std::function<void(const std::string&)>& found,
                  const std::function<void(const std::string&)>& skipped) {
  std::vector<fs::path> files, dirs;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  // An iteration error ends the listing with the entries seen so far; an error in e2 only makes
  // that test false.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2)) {
      // Linked folders are not descended into, so a link loop cannot recurse forever.
      if (recursive && !it->is_symlink(e2)) dirs.push_back(it->path());
    } else if (IsListableImage(it->path().string()) &&
               (it->is_regular_file(e2) || (it->is_symlink(e2) && !it->exists(e2)))) {
      // A link whose file has gone is listed too: the run reports it instead of
      // leaving its pages out without a word.
      files.push_back(it->path());
    } else if (skipped) {
      skipped(it->path().string());
    }
  }
  auto byName = [](const fs::path& x, const fs::path& y) {
    return NaturalLess(x.filename().string(), y.filename().string());
  };
  std::sort(files.begin(), files.end(), byName);
  std::sort(dirs.begin(), dirs.end(), byName);
  for (const auto& f : files) found(f.string());
  for (const auto& d : dirs) SearchFolder(d.string(), true, found, skipped);
}

std::string FileCountText(std::size_t rows) {
  return rows == 0 ? std::string("The List is Empty") : std::to_string(rows) + " Files";
}

}  // namespace quire
