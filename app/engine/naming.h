// Output file names of a run.
#pragma once

#include <string>

#include "app/engine/settings.h"

namespace quire {

// The zeros to put in front of the decimal form of n (zeropadding digits at least).
std::string ZeroPad(int n, const TBatchSettings& s);

// File name (no folder) for page `page` (1-based) of an input with `total` pages.
// One-page inputs keep their own name with the new extension; others follow the
// template (the default template when it is blank). Tokens are replaced in the UTF-8 text, so the name keeps every character.
std::string MakeOutputName(const std::string& inputName, const std::string& ext, int total,
                           int page, const TBatchSettings& s);

// Why the name template cannot name files inside the output folder (a path separator
// or ".." in it), or empty when it can.
std::string NameTemplateProblem(const TBatchSettings& s);

// Case-insensitive (ASCII) replacement of every occurrence of token, scanning left to
// right and continuing after each inserted text.
std::string ReplaceTokenNoCase(const std::string& text, const std::string& token,
                               const std::string& by);

// The output folder with a trailing separator.
std::string OutputFolder(const TBatchSettings& s);
// The merge target: folder + trimmed multitifffilename, or "merged.tif" when blank.
std::string MergeTarget(const TBatchSettings& s);

}  // namespace quire
