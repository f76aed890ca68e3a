// Output file names of a run.
#pragma once

#include <string>

#include "app/engine/settings.h"

namespace quire {

// The zeros to put in front of the decimal form of n (ZeroPadding digits at least).
std::string ZeroPad(int n, const TRunSettings& s);

// File name (no folder) for page `page` (1-based) of an input with `total` pages.
// One-page inputs keep their own name with the new extension; others follow the
// template. Tokens are replaced in the UTF-8 text, so the name keeps every character.
std::string MakeOutputName(const std::string& inputName, const std::string& ext, int total,
                           int page, const TRunSettings& s);

// Case-insensitive (ASCII) replacement of every occurrence of token, scanning left to
// right and continuing after each inserted text.
std::string ReplaceTokenNoCase(const std::string& text, const std::string& token,
                               const std::string& by);

// The output folder with a trailing separator.
std::string OutputFolder(const TRunSettings& s);
// The merge target: the output folder and the merge name.
std::string MergeTarget(const TRunSettings& s);
// The file extension of an extract mode (".tif", ".jpg", ".png"; "" when merging).
std::string ExtractExtension(TOutputMode mode);

}  // namespace quire
