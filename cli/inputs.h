// The inputs of a command line: names given, read from lists (--files-from, @FILE),
// and the files of folders; checked before anything is written.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace quire {

struct TGatheredInput {
  std::string Given;      // as given (a list's line, a folder's path joined with a name)
  TCliInput In;           // path and page selection
};

struct TGathered {
  std::vector<TGatheredInput> Files;  // in order, folders replaced by their files
  std::vector<std::string> Warnings;  // one line per folder with files of other types
};

// Expands lists (reading "-" from in) and folders, and checks every name. Throws
// EUsageError naming the first input that cannot be taken: a list that cannot be
// read, a missing file, a file of another type, a folder with no image in it.
TGathered GatherInputs(const TCliOptions& o, std::istream& in);

}  // namespace quire
