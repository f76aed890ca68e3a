/*
 * Turns the command line's INPUT entries into one ordered list of image files. GatherInputs walks
 * the entries in order; an entry whose index is in Lists is read as a list, from the given stream
 * when it is "-", and each of its names goes through AddInput like a name typed directly. AddInput
 * splits off a page selection, then expands a folder through SearchFolder or checks a single file.
 * The first problem throws EUsageError.
 */
#include "cli/inputs.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/engine/filelist.h"

namespace quire {

namespace {

namespace fs = std::filesystem;

// Read in binary so NUL separators and carriage returns reach SplitInputList unchanged.
std::vector<std::string> ReadList(const std::string& name, std::istream& in) {
  std::stringstream text;
  if (name == "-") {
    text << in.rdbuf();
  } else {
    std::ifstream f(name, std::ios::binary);
    if (!f) throw EUsageError("cannot read the input list " + name + ": " + std::strerror(errno));
    text << f.rdbuf();
  }
  return SplitInputList(text.str());
}

// Each image found is added with its path as both given name and input, with no page selection.
// Other files are only counted: a folder with no image is an error that names that count, as in
// "(1 file of another type)"; otherwise they give one warning, such as "3 files of another type
// skipped".
void AddFolder(const std::string& folder, bool recursive, TGathered& out) {
  std::size_t found = 0, skipped = 0;
  SearchFolder(
      folder, recursive,
      [&](const std::string& p) {
        out.Files.push_back({p, {p, {}}});
        ++found;
      },
      [&](const std::string&) { ++skipped; });
  const std::string others = std::to_string(skipped) + (skipped == 1 ? " file" : " files") +
                             " of another type";
  if (found == 0)
    throw EUsageError(folder + ": no .tif, .tiff, .jpg, .jpe, .jpeg or .png file in this folder" +
                      (recursive ? std::string(" or below") : std::string()) +
                      (skipped > 0 ? " (" + others + ")" : std::string()));
  if (skipped > 0) out.Warnings.push_back(folder + ": " + others + " skipped");
}

void AddInput(const std::string& arg, bool recursive, TGathered& out) {
  TCliInput in = SplitPageSelection(arg);
  std::error_code ec;
  // The folder test comes first so that a page selection on a folder is refused; with the
  // error_code forms, a filesystem error reads as false.
  if (fs::is_directory(in.Path, ec)) {
    if (!in.Pages.empty()) throw EUsageError(arg + ": pages can be selected from files only");
    AddFolder(in.Path, recursive, out);
    return;
  }
  if (!fs::exists(in.Path, ec)) throw EUsageError("INPUT does not exist: " + in.Path);
  if (!fs::is_regular_file(in.Path, ec)) throw EUsageError("INPUT is not a regular file: " + in.Path);
  if (!IsListableImage(in.Path))
    throw EUsageError("INPUT is not a .tif, .tiff, .jpg, .jpe, .jpeg or .png file: " + in.Path);
  out.Files.push_back({in.Path, std::move(in)});
}

}  // namespace

TGathered GatherInputs(const TCliOptions& o, std::istream& in) {
  TGathered out;
  for (std::size_t i = 0; i < o.Inputs.size(); ++i) {
    if (o.Lists.count(i) == 0) {
      AddInput(o.Inputs[i], o.Recursive, out);
      continue;
    }
    for (const std::string& name : ReadList(o.Inputs[i], in)) AddInput(name, o.Recursive, out);
  }
  return out;
}

}  // namespace quire
