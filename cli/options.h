// Command line of quirepage-batch.
#pragma once

#include <string>
#include <vector>

#include "app/engine/settings.h"

namespace quire {

struct TCliOptions {
  std::vector<std::string> Inputs;
  bool Recursive = false;
  bool DryRun = false;
  bool Quiet = false;
  bool Help = false;
};

// Raised for a usage or setting error; the message is one line.
class EUsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Applies argv to the settings (store values are the defaults) and returns the rest.
// Throws EUsageError naming the option and the accepted values.
TCliOptions ParseCommandLine(const std::vector<std::string>& args, TBatchSettings& s);

const char* UsageText();

}  // namespace quire
