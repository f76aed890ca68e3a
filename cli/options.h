// Command line of quirepage-batch. One table of options drives the parser, --help,
// the man page and the bash completion, so a new option is one line in options.cpp.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/settings.h"

namespace quire {

enum TCliOptionKind : std::uint8_t {
  okChoice,  // one word of Words
  okNumber,  // a whole number from Min to Max
  okText,    // any text (some are checked further, see CheckSettingText)
  okSwitch,  // on/off, with a --no-NAME form
  okAction,  // --help, --version
};

struct TCliOption {
  const char* Long;     // "compression" (used as --compression)
  char Short;           // 'c', or 0
  const char* Arg;      // "COMPRESSION", "N"; nullptr for switches and actions
  const char* Setting;  // designer name of the setting it sets, or nullptr for a run option
  TCliOptionKind Kind;
  const char* Help;     // one line, no trailing full stop
  std::vector<std::pair<std::string, std::string>> Words;  // choice word -> setting text
  int Min = 0, Max = 0;
  const char* RunDefault = nullptr;  // shown default of a run option
};

// Every option, in the order --help lists them.
const std::vector<TCliOption>& CliOptions();
const TCliOption* FindCliOption(const std::string& longName);
const TCliOption* OptionForSetting(const std::string& settingName);

enum TLogFormat : std::uint8_t { lfText, lfJson };

// A page selection of one input, 1-based and inclusive; Last 0 means "to the end".
struct TPageRange {
  int First = 1;
  int Last = 0;
  bool operator==(const TPageRange&) const = default;
};

struct TCliInput {
  std::string Path;
  std::vector<TPageRange> Pages;  // empty: every page
};

struct TCliOptions {
  std::vector<std::string> Inputs;  // as given, page selections included
  std::set<std::size_t> Lists;      // indexes of Inputs that name lists of inputs
  bool Recursive = false;
  bool DryRun = false;
  bool Quiet = false;
  bool Append = false;
  bool Help = false;
  bool Version = false;
  bool WindowSettings = false;  // --window-settings
  std::string SettingsFile;     // --settings FILE
  bool ToStdout = false;        // -o -
  TLogFormat Log = lfText;
  int Threads = 0;           // -j N; 0 = the engine's choice
  // Settings given on the command line: designer name -> option as spelled ("-o").
  std::map<std::string, std::string> Given;
};

// Raised for a usage or setting error; the message is one line.
class EUsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Applies argv to the settings (already holding the defaults or stored values) and
// returns the rest. Throws EUsageError naming the option and the accepted values.
TCliOptions ParseCommandLine(const std::vector<std::string>& args, TBatchSettings& s);

// Where the output goes, from the text of -o: "-" is standard output, a path ending
// in .tif or .tiff that is no folder names the merge target (folder and name), any
// other text is the output folder. Throws EUsageError where the output and the
// other options disagree.
void ResolveOutput(TBatchSettings& s, TCliOptions& o);

// Splits the contents of an input list: NUL-separated when it holds a NUL byte,
// otherwise one name per line; empty names are dropped.
std::vector<std::string> SplitInputList(const std::string& text);

// Checks a setting's text as its option would; returns "" when it is acceptable,
// otherwise what is accepted ("a whole number from 5 to 100").
std::string CheckSettingText(const TCliOption& option, const std::string& text);

// Values read from a settings store: stored key -> raw text, and the file they came from.
struct TStoredValues {
  std::string File;
  std::vector<std::pair<std::string, std::string>> Values;
};
// Loads the stored values into s as the window does: a value that is not accepted
// leaves its setting at the default. Returns one warning per such value.
std::vector<std::string> ApplyStored(const TStoredValues& stored, TBatchSettings& s);
// The warnings of the stored values the command line did not replace, one per key, in
// the words the window uses.
std::vector<std::string> StoredWarnings(const TStoredValues& stored, const TCliOptions& o);
// Option combinations that would silently do nothing (--width without --resize pixels...).
void CheckCombinations(const TBatchSettings& s, const TCliOptions& o);

// Where each setting's value came from: "default", "store FILE (KEY)" or "option --x".
std::string SettingSource(const std::string& settingName, const TStoredValues* stored,
                          const TCliOptions& o);
// The settings in effect: option, value as typed, source.
struct TSettingRow {
  std::string Option, Value, Source;
  std::string Plain;  // the value unquoted (Value is quoted for a shell where needed)
};
std::vector<TSettingRow> EffectiveSettings(const TBatchSettings& s, const TStoredValues* stored,
                                          const TCliOptions& o);
// The settings in effect, one "  --option value   source" line each.
std::string EffectiveSettingsText(const TBatchSettings& s, const TStoredValues* stored,
                                  const TCliOptions& o);

// Splits "book.tif:2-5,9" into the file and its pages. A path that exists as given, or
// whose suffix is no page list, is taken whole. Throws EUsageError on a bad list.
TCliInput SplitPageSelection(const std::string& arg);
// The 0-based page indexes a selection takes from a file of pageCount pages; throws
// EUsageError when a page lies beyond the end.
std::vector<int> SelectedPages(const TCliInput& in, int pageCount);

// --help text; storePath is the store that is (or would be) read, storeNote says how.
std::string UsageText(const std::string& storePath = "", const std::string& storeNote = "",
                      const TBatchSettings* stored = nullptr);
// Man page (troff) and bash completion script, made from the same table at build time.
std::string ManPage();
std::string BashCompletion();

const char* VersionText();

}  // namespace quire
