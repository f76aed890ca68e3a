/*
 * Defines the command line of quirepage-batch and everything derived from one option table.
 * CliOptions holds each option once, with ranges taken from the setting it sets. ParseCommandLine
 * writes option values into a TBatchSettings and records in Given which option spelling set each
 * setting; ResolveOutput, CheckCombinations, StoredWarnings and SettingSource all read that map.
 * ParseCommandLine runs over settings that already hold defaults or stored values, so options
 * given win over both. The same table also yields the help text, the man page, the bash completion
 * and the dry run's settings rows, and page selections and input lists are split here too.
 */
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#ifndef QP_VERSION
// Used only when the build defines no version of its own; VersionText and the man page header both
// print it.
#define QP_VERSION "2.02"
#endif

namespace quire {

namespace {

// Puts sep between elements, never before the first or after the last; an empty vector gives an
// empty string.
std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string r;
  for (std::size_t i = 0; i < v.size(); ++i) r += (i ? sep : "") + v[i];
  return r;
}

// Lower-cases byte by byte; the unsigned char cast keeps bytes above 127 a valid argument to
// std::tolower.
std::string Lower(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// The filter's command-line words are the setting's own choice texts, so --filter takes exactly
// the text a settings file stores.
std::vector<std::pair<std::string, std::string>> FilterWords() {
  std::vector<std::pair<std::string, std::string>> t;
  for (const auto& c : FindSettingItem("samplingmethod")->Choices) t.emplace_back(c, c);
  return t;
}

// The command-line words of a choice option, in table order, as shown in help, error messages and
// completion.
std::vector<std::string> WordsOf(const TCliOption& o) {
  std::vector<std::string> w;
  for (const auto& e : o.Words) w.push_back(e.first);
  return w;
}

// What an option accepts, for messages and --help.
std::string Accepted(const TCliOption& o) {
  switch (o.Kind) {
    case okChoice: return Join(WordsOf(o), ", ");
    case okNumber:
      return "a whole number from " + std::to_string(o.Min) + " to " + std::to_string(o.Max);
    case okSwitch: return "true or false";
    default: break;
  }
  // Text options have no word list; the two that CheckSettingText checks get their own
  // description, and every other text option accepts anything.
  if (std::string(o.Long) == "merge-name") return "a file name ending in .tif or .tiff";
  if (std::string(o.Long) == "out") return "a folder, a FILE.tif to merge into, or - for standard output";
  return "any text";
}

// Only text is lower-cased, so tail must be passed in lower case: "scan.TIF" matches ".tif", but a
// tail of ".TIF" would match nothing.
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && Lower(text.substr(text.size() - tail.size())) == tail;
}

// The command-line word for a setting's text ("" when it has none).
std::string WordFor(const TCliOption& o, const std::string& text) {
  for (const auto& [word, t] : o.Words)
    if (t == text) return word;
  return {};
}

// A non-empty value with no blank, quote, backslash, dollar or backquote stays as it is; anything
// else is wrapped in single quotes with each ' written as '\'', so it's a becomes 'it'\''s a'. An
// empty value prints as ''.
std::string QuoteIfNeeded(const std::string& v) {
  if (!v.empty() && v.find_first_of(" \t'\"\\$`") == std::string::npos) return v;
  std::string r = "'";
  for (char c : v) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// The value as it would be typed on the command line.
std::string DisplayValue(const TCliOption& o, const std::string& text) {
  // Any switch text other than "true" shows as off.
  if (o.Kind == okSwitch) return text == "true" ? "on" : "off";
  if (o.Kind == okChoice) {
    const std::string w = WordFor(o, text);
    // A choice text with no word, such as one a settings file holds, is shown quoted as it stands.
    return w.empty() ? QuoteIfNeeded(text) : w;
  }
  return QuoteIfNeeded(text);
}

// Gives the left column of help: "-q, --[no-]quiet" for an option with a short form, four spaces
// in its place otherwise, and the argument name after, as in "-o, --out OUT".
std::string Spelling(const TCliOption& o) {
  std::string r = o.Short != 0 ? std::string("-") + o.Short + ", " : std::string("    ");
  r += std::string("--") + (o.Kind == okSwitch ? "[no-]" : "") + o.Long;
  if (o.Arg != nullptr) r += std::string(" ") + o.Arg;
  return r;
}

// Options that set nothing show their RunDefault, or nothing at all, so actions such as --help get
// no bracket. Setting options show the command-line default in typed form, or "none" when it is
// empty.
std::string DefaultText(const TCliOption& o) {
  if (o.Setting == nullptr) return o.RunDefault != nullptr ? o.RunDefault : "";
  const TBatchSettings defaults = CommandLineDefaults();
  const std::string v = *defaults.Value(o.Setting);
  if (v.empty()) return "none";
  return DisplayValue(o, v);
}

// Appends text to out, wrapped at width with every continuation line indented.
void Wrap(std::string& out, const std::string& text, std::size_t column, std::size_t width,
          std::size_t indent) {
  // col counts the characters already on the current line, so wrapped text can start after a label
  // at column.
  std::size_t col = column;
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    const std::string word = text.substr(i, j - i);
    // The first word never moves to a new line, and a word longer than the room left is not split.
    // Example: at col 75 with width 79, the word "pages" needs 75+1+5 = 81 > 79, so it opens a new
    // line at indent.
    if (!first && col + 1 + word.size() > width) {
      out += '\n';
      out.append(indent, ' ');
      col = indent;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    first = false;
    // Splitting happens at each single space, so two spaces in a row give an empty word and thus
    // two blanks in the output.
    i = j + 1;
  }
  out += '\n';
}

// Turns a typed value into the setting's text, or throws a usage error that quotes the option as
// spelled and lists what it accepts. Choice words match case-insensitively, so -c G4 stores "CCITT
// G4"; numbers are range-checked and printed again from the parsed int.
std::string ConvertValue(const TCliOption& o, const std::string& spelled, const std::string& value) {
  auto refuse = [&] {
    return EUsageError(spelled + ": invalid value \"" + value + "\" (accepted: " + Accepted(o) + ")");
  };
  switch (o.Kind) {
    case okChoice:
      for (const auto& [word, text] : o.Words)
        if (Lower(value) == Lower(word)) return text;
      throw refuse();
    case okNumber: {
      int v = 0;
      if (!TryStrToInt(value, v) || v < o.Min || v > o.Max) throw refuse();
      return std::to_string(v);
    }
    default:
      // Text options go through the same check as stored values, so --out refuses an empty value
      // and --merge-name refuses a name without a .tif or .tiff ending.
      if (!CheckSettingText(o, value).empty()) throw refuse();
      return value;
  }
}

// Each help text below appears both in --help, wrapped by Wrap, and in the man page, escaped by
// Troff.
const char* const kPageHelp =
    "An INPUT may select pages: book.tif:2-5,9 takes pages 2 to 5 and 9 of book.tif, in "
    "that order; 3- takes page 3 to the last. Pages count from 1. A file whose name "
    "really ends in such a suffix is taken whole.";

const char* const kExitHelp =
    "0: every page is in the output as it was read, pixels and metadata. 1: a page failed, was "
    "written damaged (--keep-damaged), or the run was stopped; each such page has its line on "
    "standard error. 2: a usage or setting error; nothing was written.";

const char* const kInputHelp =
    "Inputs come from the command line, from --files-from FILE and from @FILE (one name per "
    "line, or NUL-separated; - is standard input), in the order given. A folder gives its "
    "TIFF, JPEG and PNG files in natural order (scan2 before scan10); its other files are "
    "counted in one line. A folder with no such file is an error. Messages name files as "
    "they were given.";

const char* const kSettingsHelp =
    "No settings file is read unless asked: every option not given has the default shown. "
    "--settings FILE takes the values of FILE, --window-settings those the window saved; "
    "options given still win, and unknown keys are warned about. quirepage-batch never "
    "writes a settings file.";

const char* const kPromise =
    "Exit status 0 means every page is in the output as it was read. Outputs are written to "
    "a temporary beside the target and renamed into place: no run half-writes a file or "
    "overwrites one it did not finish, and inputs are never written. A page that needs no "
    "change keeps its coded data. The output is the same byte for byte whatever --threads "
    "says.";

}  // namespace

namespace {

// Number options take their range from the setting they set.
std::vector<TCliOption> WithSettingRanges(std::vector<TCliOption> options) {
  // Only whole-number settings give a range; a number option whose setting is missing or of
  // another type keeps the Min and Max written in its table entry.
  for (TCliOption& o : options) {
    const TSettingItem* item = o.Setting != nullptr ? FindSettingItem(o.Setting) : nullptr;
    if (o.Kind == okNumber && item != nullptr && item->Type == stWhole) {
      o.Min = item->Minimum;
      o.Max = item->Maximum;
    }
  }
  return options;
}

}  // namespace

const std::vector<TCliOption>& CliOptions() {
  // Built once, on first use. The order of this table is the order of --help, the man page, the
  // completion script and the dry run's settings rows. Entries with a setting are stored through
  // TBatchSettings::Value; entries without one are handled by name in ParseCommandLine.
  static const std::vector<TCliOption> options = WithSettingRanges({
      {"mode", 'm', "MODE", "imageformat", okChoice,
       "merge every page into one multi-page TIFF, or extract every page into its own file",
       {{"merge", kMergeMode}, {"tiff", kExtractTIFF}, {"jpeg", kExtractJPEG}, {"png", kExtractPNG}}},
      {"out", 'o', "OUT", "savein", okText,
       "output folder; a path ending in .tif or .tiff that is no folder names the merged TIFF "
       "itself; - writes the merged TIFF, or the one extracted page, to standard output"},
      {"merge-name", 0, "NAME", "multitifffilename", okText, "file name of the merged TIFF in the output folder"},
      {"append", 'a', nullptr, nullptr, okSwitch,
       "add the pages to an existing merged TIFF instead of replacing it", {}, 0, 0, "off"},
      {"compression", 'c', "COMPRESSION", "tiffcompression", okChoice,
       "TIFF compression; g3 and g4 apply to black-and-white pages, other pages are then written "
       "with LZW; auto: each page keeps its own compression where the TIFF writer has it, "
       "otherwise g4 for black-and-white pages and lzw for the others",
       {{"none", "None"}, {"g3", "CCITT G3"}, {"g4", "CCITT G4"}, {"jpeg", "JPEG"},
        {"packbits", "Packbits"}, {"lzw", "LZW"}, {"auto", "Auto"}}},
      {"classic-tiff", 0, nullptr, "classictiff", okSwitch,
       "never write BigTIFF: a page that would take a TIFF past 4 GiB is refused instead"},
      {"resize", 0, "METHOD", "resizingmethod", okChoice,
       "downsize every page: into a pixel box, by a percentage or by a fixed fraction",
       {{"as-is", "As Is"}, {"pixels", "Downsize by Pixels"}, {"percent", "Downsize by Percentage"},
        {"3/4", "3/4x"}, {"1/2", "1/2x"}, {"1/3", "1/3x"}, {"1/4", "1/4x"}}},
      {"filter", 0, "FILTER", "samplingmethod", okChoice, "resampling filter", FilterWords()},
      {"width", 0, "N", "maxwidth", okNumber,
       "width of the pixel box of --resize pixels (0 with --keep-aspect: no limit)", {}, 0, 1 << 30},
      {"height", 0, "N", "maxheight", okNumber,
       "height of the pixel box of --resize pixels (0 with --keep-aspect: no limit)", {}, 0, 1 << 30},
      {"keep-aspect", 0, nullptr, "keepratioaspect", okSwitch,
       "keep the aspect ratio in the pixel box"},
      {"percent", 0, "N", "percentage", okNumber, "percentage of --resize percent", {}, 5, 100},
      {"shrink-on-load", 0, nullptr, "shrinkonload", okSwitch,
       "decode a JPEG that is downsized to a quarter or less at a reduced scale (1/2, 1/4, 1/8), "
       "the filter finishing the job; off: the filter's exact output, slower"},
      {"jpeg-quality", 0, "N", "jpegquality", okNumber,
       "JPEG quality; a tenth of it is the PNG compression level", {}, 10, 100},
      {"progressive", 0, nullptr, "progressivejpeg", okSwitch, "progressive JPEG"},
      {"keep-damaged", 0, nullptr, "keepdamaged", okSwitch,
       "write a damaged page as far as it reads, with a warning, instead of failing it"},
      {"pixel-budget", 0, "N", "pixelbudget", okNumber, "largest page read, in millions of pixels",
       {}, 1, 2000000},
      {"dpi", 0, "N", "dotsperinch", okNumber,
       "stamp this resolution on every page (implies --no-keep-dpi); with --keep-dpi, the resolution of pages "
       "that have none of their own (never stored)", {}, 1, 65535},
      {"keep-dpi", 0, nullptr, "keepsourcedpi", okSwitch,
       "keep each page's own resolution; --no-keep-dpi stamps the --dpi value (never stored)"},
      {"name-format", 0, "TEMPLATE", "singlepagetiffnameformat", okText,
       "names of the extracted pages of multi-page inputs; [Filename], [PageNo] and "
       "[TotalPages] are replaced"},
      {"zero-padding", 0, "N", "zeropadding", okNumber, "minimum digits of page numbers in names",
       {}, 0, 10},
      {"copyright", 0, "TEXT", "copyrighttag", okText,
       "copyright text stamped on every page (TIFF Copyright tag, EXIF and XMP); none: pages keep "
       "what they have"},
      {"recursive", 'r', nullptr, nullptr, okSwitch, "search folders with their sub-folders", {},
       0, 0, "off"},
      {"files-from", 'T', "FILE", nullptr, okText,
       "read more inputs from FILE, one per line, or NUL-separated (find -print0); - reads "
       "standard input; @FILE says the same"},
      {"settings", 0, "FILE", nullptr, okText,
       "take settings from FILE, an INI file in the form the window saves (section "
       "[quirepage2]); options given win"},
      {"window-settings", 0, nullptr, nullptr, okAction,
       "take settings from the window's store (see FILES); options given win"},
      {"no-settings", 0, nullptr, nullptr, okAction,
       "read no settings file (the default): every option not given has its default"},
      {"dry-run", 'n', nullptr, nullptr, okSwitch,
       "show the settings in effect with their source, the inputs and the output names; "
       "write nothing", {}, 0, 0, "off"},
      {"quiet", 'q', nullptr, nullptr, okSwitch,
       "print nothing but failures and warnings (on standard error)", {}, 0, 0, "off"},
      {"log", 0, "FORMAT", nullptr, okChoice,
       "text lines, or json: one JSON object per event (page read, written, failed; summary) "
       "on standard output",
       {{"text", "text"}, {"json", "json"}}, 0, 0, "text"},
      {"threads", 'j', "N", "threads", okNumber, "pages worked on at once; 0: one per core", {}, 0, 64},
      {"reencode", 0, nullptr, "reencode", okSwitch,
       "code every page afresh; otherwise a page needing no change keeps its coded strips (a "
       "baseline JPEG photo into TIFF-JPEG keeps its own data and quality)"},
      {"verify-copies", 0, nullptr, "verifycopies", okSwitch,
       "decode a page before its coded strips are kept (off: black-and-white pages are kept unread)"},
      {"help", 'h', nullptr, nullptr, okAction, "show this text"},
      {"version", 'V', nullptr, nullptr, okAction, "show the version"},
  });
  return options;
}

// Linear search by long name without the dashes; returns nullptr for an unknown name, which
// ParseCommandLine then retries without a no- prefix or refuses.
const TCliOption* FindCliOption(const std::string& longName) {
  for (const auto& o : CliOptions())
    if (longName == o.Long) return &o;
  return nullptr;
}

// The first option in table order that sets the named setting, or nullptr.
const TCliOption* OptionForSetting(const std::string& settingName) {
  for (const auto& o : CliOptions())
    if (o.Setting != nullptr && settingName == o.Setting) return &o;
  return nullptr;
}

const char* VersionText() { return "quirepage-batch " QP_VERSION; }

// Returns an empty string when text is accepted, else the description of what is. It checks the
// stored form, so a choice compares setting texts such as "CCITT G4", not words such as "g4". Only
// --merge-name and --out have a text rule, and a merge name is checked after TrimText.
std::string CheckSettingText(const TCliOption& o, const std::string& text) {
  bool ok = true;
  switch (o.Kind) {
    case okChoice:
      ok = std::any_of(o.Words.begin(), o.Words.end(), [&](const auto& w) { return w.second == text; });
      break;
    case okNumber: {
      int v = 0;
      ok = TryStrToInt(text, v) && v >= o.Min && v <= o.Max;
      break;
    }
    case okSwitch: ok = text == "true" || text == "false"; break;
    case okText:
      if (std::string(o.Long) == "merge-name") {
        const std::string t = TrimText(text);
        ok = EndsWithNoCase(t, ".tif") || EndsWithNoCase(t, ".tiff");
      } else if (std::string(o.Long) == "out") {
        ok = !text.empty();
      }
      break;
    case okAction: break;
  }
  return ok ? std::string() : Accepted(o);
}

// Reads args in one pass and writes each setting option straight into s, so s must already hold
// the values that options not given keep. Given maps each setting to the option spelling that set
// it; a repeated option overwrites both the value and the spelling, so the last one wins. Run
// options land in the returned TCliOptions.
TCliOptions ParseCommandLine(const std::vector<std::string>& args, TBatchSettings& s) {
  TCliOptions r;
  auto apply = [&](const TCliOption& o, const std::string& spelled, const std::string& value, bool on) {
    const std::string name = o.Long;
    if (o.Setting != nullptr) {
      *s.Value(o.Setting) = o.Kind == okSwitch ? (on ? "true" : "false") : ConvertValue(o, spelled, value);
      r.Given[o.Setting] = spelled;
    } else if (name == "append") {
      r.Append = on;
    } else if (name == "recursive") {
      r.Recursive = on;
    } else if (name == "dry-run") {
      r.DryRun = on;
    } else if (name == "quiet") {
      r.Quiet = on;
    } else if (name == "settings") {
      // --settings, --window-settings and --no-settings each undo the other two, so the last of
      // them given decides.
      if (value.empty()) throw EUsageError(spelled + ": a file name is missing");
      r.SettingsFile = value;
      r.WindowSettings = false;
    } else if (name == "window-settings") {
      r.WindowSettings = true;
      r.SettingsFile.clear();
    } else if (name == "no-settings") {
      r.WindowSettings = false;
      r.SettingsFile.clear();
    } else if (name == "files-from") {
      if (value.empty()) throw EUsageError(spelled + ": a file name is missing");
      // The entry's index in Inputs marks it as a list, so lists and plain names keep their order
      // relative to each other.
      r.Lists.insert(r.Inputs.size());
      r.Inputs.push_back(value);
    } else if (name == "log") {
      r.Log = ConvertValue(o, spelled, value) == "json" ? lfJson : lfText;
    } else if (name == "help") {
      r.Help = true;
    } else if (name == "version") {
      r.Version = true;
    }
  };
  bool onlyInputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A word not starting with a dash, a lone "-", and every word after "--" is an input; "@FILE"
    // names a list, except after "--".
    if (onlyInputs || a.size() < 2 || a[0] != '-') {
      if (!onlyInputs && a.size() > 1 && a[0] == '@') {
        r.Lists.insert(r.Inputs.size());
        r.Inputs.push_back(a.substr(1));
        continue;
      }
      r.Inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyInputs = true;
      continue;
    }
    if (a[1] != '-') {
      // Short options; flags may be grouped (-qn), a value may follow at once (-oDIR).
      for (std::size_t k = 1; k < a.size(); ++k) {
        const TCliOption* o = nullptr;
        for (const auto& c : CliOptions())
          if (c.Short == a[k]) o = &c;
        const std::string spelled = std::string("-") + a[k];
        if (o == nullptr) throw EUsageError("unknown option " + spelled + " (see --help)");
        if (o->Arg == nullptr) {
          apply(*o, spelled, {}, true);
          continue;
        }
        // Once an option that takes a value is met, the rest of the word is its value, or the next
        // word when nothing follows: -qoDIR and -qo DIR both set quiet and out DIR. The break ends
        // the group there.
        std::string value = a.substr(k + 1);
        if (value.empty()) {
          if (i + 1 >= args.size()) throw EUsageError(spelled + ": a value is missing");
          value = args[++i];
        }
        apply(*o, spelled, value, true);
        break;
      }
      continue;
    }
    // --name=value splits at the first '=', so the value may itself contain '=' signs.
    std::string name = a.substr(2), value;
    const std::size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const TCliOption* o = FindCliOption(name);
    bool on = true;
    // The no- prefix is tried only when the whole name is unknown, so --no-settings stays an
    // action of its own. On an option that is not a switch the prefix is refused, so --no-help is
    // an unknown option.
    if (o == nullptr && name.rfind("no-", 0) == 0) {
      o = FindCliOption(name.substr(3));
      if (o != nullptr && o->Kind != okSwitch) o = nullptr;
      on = false;
    }
    const std::string spelled = "--" + name;
    if (o == nullptr) throw EUsageError("unknown option " + spelled + " (see --help)");
    if (o->Arg == nullptr) {
      // Switches and actions take no value, so --quiet=yes is refused rather than read.
      if (inlineValue) throw EUsageError(spelled + " takes no value");
      apply(*o, spelled, {}, on);
      continue;
    }
    // A value is missing only after the last word; any next word is taken, even one starting with
    // a dash, so --out --quiet sets the output to "--quiet".
    if (!inlineValue) {
      if (i + 1 >= args.size()) throw EUsageError(spelled + ": a value is missing");
      value = args[++i];
    }
    apply(*o, spelled, value, on);
  }
  // A resolution asked for is stamped; keeping each page's own is the default. Given
  // with --keep-dpi, it is what a page without a resolution of its own takes.
  if (auto dpi = r.Given.find("dotsperinch"); dpi != r.Given.end()) {
    // Next to --dpi, only a --keep-dpi given on the command line keeps the pages' own resolution;
    // a true value read from a settings file is overridden. emplace keeps an existing spelling, so
    // with --dpi 300 --no-keep-dpi the source stays --no-keep-dpi, while --dpi 300 alone credits
    // --dpi.
    if (r.Given.count("keepsourcedpi") == 0 || s.keepsourcedpi != "true") {
      s.keepsourcedpi = "false";
      r.Given.emplace("keepsourcedpi", dpi->second);
    }
  }
  return r;
}

namespace {

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// Only an -o given on the command line is resolved; a stored output folder is used as it is. The
// value takes one of three forms: "-" for standard output; a .tif or .tiff name that is not an
// existing folder and has no trailing slash, which is the merge target; anything else, which is a
// folder.
void ResolveOutput(TBatchSettings& s, TCliOptions& o) {
  const auto out = o.Given.find("savein");
  if (out == o.Given.end()) return;
  const std::string spelled = out->second;
  const bool merge = s.imageformat == kMergeMode;
  if (s.savein == "-") {
    if (o.Append) throw EUsageError(spelled + " -: --append needs a file to add to");
    if (o.Given.count("multitifffilename") != 0)
      throw EUsageError(spelled + " -: --merge-name names a file, standard output has none");
    o.ToStdout = true;
    s.savein.clear();  // the run writes into a folder of its own, see main
    return;
  }
  const std::string t = s.savein;
  const bool tiffName = EndsWithNoCase(t, ".tif") || EndsWithNoCase(t, ".tiff");
  // t is never empty here: ResolveOutput runs only when -o was given, and ConvertValue refuses an
  // empty --out.
  if (!tiffName || IsFolder(t) || t.back() == '/') return;
  if (!merge)
    throw EUsageError(spelled + " " + t + ": a .tif name is a merge target; the extract modes "
                      "write into a folder (give one)");
  if (o.Given.count("multitifffilename") != 0)
    throw EUsageError(spelled + " " + t + " names the merged file already; drop " +
                      o.Given["multitifffilename"]);
  // Example: -o out/book.tif gives savein "out" and multitifffilename "book.tif", while -o
  // book.tif gives savein ".". Recording -o as the source of the merge name makes the dry run
  // credit it.
  const std::filesystem::path p(t);
  s.multitifffilename = p.filename().string();
  s.savein = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  o.Given["multitifffilename"] = spelled;
}

std::vector<std::string> SplitInputList(const std::string& text) {
  // A NUL anywhere makes the whole text NUL-separated, as find -print0 writes it, and newlines
  // then belong to names. Otherwise the text is read as lines, with one trailing CR dropped from
  // each. Empty entries are skipped, so a CR LF b LF LF gives a and b.
  const char sep = text.find('\0') != std::string::npos ? '\0' : '\n';
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(sep, i);
    if (j == std::string::npos) j = text.size();
    std::string name = text.substr(i, j - i);
    if (sep == '\n' && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    i = j + 1;
  }
  return names;
}

// ---- the settings store ------------------------------------------------------------

std::vector<std::string> ApplyStored(const TStoredValues& stored, TBatchSettings& s) {
  // Writes the settings file's values into s through ApplyStoredValues, which is given the file's
  // name along with them.
  return ApplyStoredValues(s, stored.Values, stored.File);
}

// Reports stored values only for settings that no option set, since an option's value replaces
// them anyway; keys that map to no known item are passed over here.
std::vector<std::string> StoredWarnings(const TStoredValues& stored, const TCliOptions& o) {
  std::vector<std::string> warnings;
  for (const auto& [key, raw] : stored.Values) {
    const TSettingItem* item = FindStoredItem(key);
    if (item == nullptr || o.Given.count(item->Name) != 0) continue;
    std::string w = StoredValueWarning(*item, key, raw, stored.File);
    if (!w.empty()) warnings.push_back(std::move(w));
  }
  return warnings;
}

// Refuses options that would have no effect. Only options on the command line count, since Given
// holds nothing else: --percent 50 with --resize pixels fails with "--percent has no effect
// without --resize percent", while a stored percentage is not checked.
void CheckCombinations(const TBatchSettings& s, const TCliOptions& o) {
  const struct {
    const char* setting;
    const char* method;
    const char* needs;
  } rules[] = {
      {"percentage", "Downsize by Percentage", "--resize percent"},
      {"maxwidth", "Downsize by Pixels", "--resize pixels"},
      {"maxheight", "Downsize by Pixels", "--resize pixels"},
  };
  for (const auto& rule : rules) {
    auto it = o.Given.find(rule.setting);
    if (it != o.Given.end() && s.resizingmethod != rule.method)
      throw EUsageError(it->second + " has no effect without " + rule.needs);
  }
  if (o.Append && s.imageformat != kMergeMode)
    throw EUsageError("--append has no effect without --mode merge");
}

std::string SettingSource(const std::string& settingName, const TStoredValues* stored,
                          const TCliOptions& o) {
  // The order matches how the values were applied: an option first, then the first stored key that
  // maps to this setting, then the default.
  if (auto it = o.Given.find(settingName); it != o.Given.end()) return "option " + it->second;
  if (stored != nullptr)
    for (const auto& [key, raw] : stored->Values)
      if (const TSettingItem* item = FindStoredItem(key); item != nullptr && settingName == item->Name)
        return "store " + stored->File + " (" + key + ")";
  return "default";
}

std::vector<TSettingRow> EffectiveSettings(const TBatchSettings& s, const TStoredValues* stored,
                                          const TCliOptions& o) {
  // Builds one row per option that sets a setting, in table order. With -o - the output row shows
  // "-", as savein is then empty or a temporary folder. The last field holds the raw setting text
  // for text and number options and the display form otherwise.
  std::vector<TSettingRow> rows;
  for (const auto& opt : CliOptions()) {
    if (opt.Setting == nullptr) continue;
    const std::string v = *s.Value(opt.Setting);
    if (opt.Setting == std::string("savein") && o.ToStdout) {
      rows.push_back({"--out", "-", SettingSource(opt.Setting, stored, o), "-"});
      continue;
    }
    const std::string shown = DisplayValue(opt, v);
    rows.push_back({std::string("--") + opt.Long, shown, SettingSource(opt.Setting, stored, o),
                    opt.Kind == okText || opt.Kind == okNumber ? v : shown});
  }
  return rows;
}

std::string EffectiveSettingsText(const TBatchSettings& s, const TStoredValues* stored,
                                  const TCliOptions& o) {
  std::string out = "Settings in effect:\n";
  for (const TSettingRow& row : EffectiveSettings(s, stored, o)) {
    const TCliOption* opt = FindCliOption(row.Option.substr(2));
    std::string line = "  " + row.Option + " " + row.Value;
    // A switch reads as the option that would give it, such as --progressive or --no-progressive,
    // instead of showing a value.
    if (opt != nullptr && opt->Kind == okSwitch)
      line = "  --" + std::string(row.Value == "on" ? "" : "no-") + opt->Long;
    // Pads lines to 34 columns so the sources line up; a longer line just gets the two spaces.
    if (line.size() < 34) line += std::string(34 - line.size(), ' ');
    out += line + "  " + row.Source + "\n";
  }
  return out;
}

// ---- page selections ------------------------------------------------------------------

TCliInput SplitPageSelection(const std::string& arg) {
  // Splits at the last colon, so a path may contain colons of its own. The argument stays whole
  // when it has no colon, begins with one, names an existing file exactly, or has anything but
  // digits, commas and dashes after the colon; only a suffix made of those characters that fails
  // to parse is an error.
  TCliInput in{arg, {}};
  std::error_code ec;
  const std::size_t colon = arg.rfind(':');
  if (colon == std::string::npos || colon == 0 || std::filesystem::exists(arg, ec)) return in;
  const std::string list = arg.substr(colon + 1);
  if (list.empty() || list.find_first_not_of("0123456789,-") != std::string::npos) return in;
  auto bad = [&] {
    return EUsageError(arg + ": invalid page list \"" + list +
                       "\" (accepted: pages counted from 1, like 2-5,9 or 3-)");
  };
  std::vector<TPageRange> ranges;
  std::size_t i = 0;
  // Each comma-separated item is N, N-M or N-, and <= reads an empty item after a trailing comma
  // so that it is refused. Example: 2-5,9 gives {2,5} and {9,9}, and 3- gives {3,0}, where 0 means
  // up to the last page.
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    const std::string item = list.substr(i, j - i);
    const std::size_t dash = item.find('-');
    TPageRange r;
    int a = 0, b = 0;
    if (dash == std::string::npos) {
      if (!TryStrToInt(item, a) || item.empty() || item[0] == '+') throw bad();
      r = {a, a};
    } else {
      const std::string first = item.substr(0, dash), last = item.substr(dash + 1);
      // An open start such as -5 is refused; only the end of a range may be left out.
      if (first.empty() || !TryStrToInt(first, a)) throw bad();
      if (!last.empty() && (!TryStrToInt(last, b) || b < a)) throw bad();
      r = {a, last.empty() ? 0 : b};
    }
    // Page 0 is refused here; the page count is not known yet, so SelectedPages checks the upper
    // bound.
    if (r.First < 1) throw bad();
    ranges.push_back(r);
    i = j + 1;
  }
  in.Path = arg.substr(0, colon);
  in.Pages = std::move(ranges);
  return in;
}

// Expands the ranges into zero-based page indices against the file's page count, in the order
// given and keeping repeats: 2-3,3- of a 4-page file gives 1,2,2,3. A page past the count throws
// and names the higher end of the range, so 2-9 of a 4-page file reports page 9.
std::vector<int> SelectedPages(const TCliInput& in, int pageCount) {
  std::vector<int> pages;
  for (const TPageRange& r : in.Pages) {
    const int last = r.Last == 0 ? pageCount : r.Last;
    if (r.First > pageCount || last > pageCount)
      throw EUsageError(in.Path + ": page " + std::to_string(std::max(r.First, last)) +
                        " selected, but the file has " + std::to_string(pageCount) +
                        (pageCount == 1 ? " page" : " pages"));
    for (int p = r.First; p <= last; ++p) pages.push_back(p - 1);
  }
  return pages;
}

// ---- documentation ---------------------------------------------------------------------

std::string UsageText(const std::string& storePath, const std::string& storeNote,
                      const TBatchSettings* stored) {
  // Options are laid out in two columns: the spelling from column 2, and the help wrapped from
  // column 36 up to 79.
  std::string out = "usage: quirepage-batch [options] INPUT[:PAGES]...\n";
  Wrap(out,
       "Merges every page of the inputs into one multi-page TIFF, or extracts every page into "
       "its own TIFF, JPEG or PNG file. An INPUT is a .tif, .tiff, .jpg, .jpe, .jpeg or .png "
       "file, or a folder searched for them (in natural order: scan2 before scan10).",
       0, 79, 0);
  out += "\n";
  Wrap(out, "Options (default in brackets):", 0, 79, 0);
  for (const auto& o : CliOptions()) {
    std::string line = "  " + Spelling(o);
    std::string help = o.Help;
    // --filter lists its words after a colon; other choice options list their words in
    // parentheses, and number options show their range.
    if (o.Kind == okChoice && std::string(o.Long) != "filter")
      help += " (" + Join(WordsOf(o), ", ") + ")";
    else if (o.Kind == okChoice)
      help += ": " + Join(WordsOf(o), ", ");
    else if (o.Kind == okNumber)
      help += " (" + std::to_string(o.Min) + "-" + std::to_string(o.Max) + ")";
    const std::string def = DefaultText(o);
    if (!def.empty()) help += " [" + def + "]";
    // When a settings file was read, a value that differs from the command-line default also
    // shows, in typed form, what the file gave.
    if (stored != nullptr && o.Setting != nullptr) {
      const TBatchSettings defaults = CommandLineDefaults();
      const std::string sv = *stored->Value(o.Setting);
      if (sv != *defaults.Value(o.Setting)) help += " [from the settings file: " + DisplayValue(o, sv) + "]";
    }
    const std::size_t column = 36;
    // A spelling of 35 characters or more would run into the help text, so the help then starts on
    // the next line at column 36.
    if (line.size() + 1 >= column) {
      out += line + "\n" + std::string(column, ' ');
    } else {
      out += line + std::string(column - line.size(), ' ');
    }
    Wrap(out, help, column, 79, column);
  }
  out += "\nInputs:\n  ";
  Wrap(out, kInputHelp, 2, 79, 2);
  out += "\nPage selection:\n  ";
  Wrap(out, kPageHelp, 2, 79, 2);
  out += "\nSettings files:\n  ";
  Wrap(out, kSettingsHelp, 2, 79, 2);
  // The path stays on one line so it can be copied.
  out += "  The window's store: " +
         (storePath.empty() ? std::string("~/.config/quirepage2/quirepage2.ini") : storePath) +
         (storeNote.empty() ? std::string() : " (" + storeNote + ")") + "\n";
  out += "\nWhat a run promises:\n  ";
  Wrap(out, kPromise, 2, 79, 2);
  out += "\nExit status:\n  ";
  Wrap(out, kExitHelp, 2, 79, 2);
  return out;
}

namespace {

// Escapes text for troff: backslashes, leading dots and quotes, and hyphens in options.
std::string Troff(const std::string& text) {
  // Only the first character is checked for a leading dot or quote, since troff reads a control
  // line only there; a \& in front makes it plain text.
  std::string r;
  for (char c : text) {
    if (c == '\\') r += "\\e";
    else if (c == '-') r += "\\-";
    else r += c;
  }
  if (!r.empty() && (r[0] == '.' || r[0] == '\'')) r = "\\&" + r;
  return r;
}

}  // namespace

std::string ManPage() {
  std::string m;
  // Repeats the option table in troff markup: each option is a .TP entry whose head gives the
  // short form with its argument, the long form with its argument and, for switches, the --no-
  // form.
  m += ".TH QUIREPAGE-BATCH 1 \"\" \"quirepage-batch " QP_VERSION "\" \"User Commands\"\n";
  m += ".SH NAME\nquirepage\\-batch \\- merge or split the pages of TIFF, JPEG and PNG files\n";
  m += ".SH SYNOPSIS\n.B quirepage\\-batch\n[\\fIoptions\\fR] \\fIINPUT\\fR[:\\fIPAGES\\fR]...\n";
  m += ".SH DESCRIPTION\n"
       "Merges every page of the inputs, in the order given, into one multi\\-page TIFF, or "
       "extracts every page into its own TIFF, JPEG or PNG file, downsizing and stamping each "
       "page on the way. An \\fIINPUT\\fR is a .tif, .tiff, .jpg, .jpe, .jpeg or .png file, or a "
       "folder searched for them; a folder's files are taken in natural order (scan2 before "
       "scan10, case ignored). It is the command\\-line companion of the \\fBquirepage\\fR "
       "window; it reads the window's settings only when asked.\n";
  m += ".SH OPTIONS\n";
  for (const auto& o : CliOptions()) {
    m += ".TP\n";
    std::string head;
    if (o.Short != 0) head += std::string("\\fB\\-") + o.Short + "\\fR";
    if (o.Short != 0 && o.Arg != nullptr) head += std::string(" \\fI") + o.Arg + "\\fR";
    if (!head.empty()) head += ", ";
    head += "\\fB\\-\\-" + Troff(o.Long) + "\\fR";
    if (o.Arg != nullptr) head += std::string(" \\fI") + o.Arg + "\\fR";
    if (o.Kind == okSwitch) head += ", \\fB\\-\\-no\\-" + Troff(o.Long) + "\\fR";
    m += head + "\n";
    std::string body = Troff(o.Help) + ".";
    // Help texts begin in lower case for --help; the man page raises the first letter so each body
    // reads as a sentence.
    body[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(body[0])));
    if (o.Kind == okChoice) body += " One of: " + Troff(Join(WordsOf(o), ", ")) + ".";
    if (o.Kind == okNumber)
      body += " A whole number from " + std::to_string(o.Min) + " to " + std::to_string(o.Max) + ".";
    const std::string def = DefaultText(o);
    if (!def.empty()) body += " Default: " + Troff(def) + ".";
    m += body + "\n";
  }
  m += ".SH INPUTS\n" + Troff(kInputHelp) + "\n";
  m += ".SH PAGE SELECTION\n" + Troff(kPageHelp) + "\n";
  m += ".SH OUTPUT\n"
       "\\fB\\-o\\fR \\fIDIR\\fR writes into the folder \\fIDIR\\fR (made when missing): the merged "
       "TIFF is \\fIDIR\\fR/merged.tif (\\fB\\-\\-merge\\-name\\fR), extracted pages are named by "
       "\\fB\\-\\-name\\-format\\fR. \\fB\\-o\\fR \\fIFILE\\fR.tif (a name ending in .tif or .tiff "
       "that is no folder) names the merged TIFF itself. \\fB\\-o \\-\\fR writes the merged TIFF, "
       "or the one page of an extract run, to standard output; the log then goes to standard "
       "error.\n";
  m += ".SH SETTINGS\n" + Troff(kSettingsHelp) + "\n";
  m += ".SH LOG\n"
       "Text lines go to standard output, failures and warnings to standard error. With "
       "\\fB\\-\\-log json\\fR every event is one JSON object on a line of its own (UTF\\-8; a "
       "file name that is not UTF\\-8 also comes as its bytes in base64), with a version field; "
       "the last line is the summary, whose counts agree with the exit status. Usage errors and "
       "\\fB\\-\\-dry\\-run\\fR are written as JSON too. The JSON Schema of the lines is "
       "installed as /usr/share/quirepage/quirepage\\-batch\\-log.schema.json.\n";
  m += ".SH WHAT A RUN PROMISES\n" + Troff(kPromise) + "\n";
  m += ".SH FILES\n.TP\n.I ~/.config/quirepage2/quirepage2.ini\n"
       "The settings the window saves (under \\fB$XDG_CONFIG_HOME\\fR when it is set), read only "
       "with \\fB\\-\\-window\\-settings\\fR. A stored value that is not accepted is reported with "
       "its key and file and reads as its default. \\fBquirepage\\-batch\\fR never writes it.\n";
  m += ".SH EXIT STATUS\n" + Troff(kExitHelp) + "\n";
  m += ".SH EXAMPLES\n"
       ".TP\n.B quirepage\\-batch \\-o book.tif scans/\nMerge a folder of scans into book.tif; "
       "every page keeps its compression and resolution.\n"
       ".TP\n.B quirepage\\-batch \\-m png \\-o pages book.tif:2\\-5\nWrite pages 2 to 5 of "
       "book.tif as PNG files.\n"
       ".TP\n.B find scans \\-name \\(aq*.tif\\(aq \\-print0 | quirepage\\-batch \\-T \\- \\-o \\- > all.tif\n"
       "Merge every TIFF found to standard output.\n"
       ".TP\n.B quirepage\\-batch \\-n \\-\\-window\\-settings \\-o out a.tif\nShow the settings the "
       "window saved, each with its source, and the file that would be written.\n";
  m += ".SH SEE ALSO\n.BR quirepage (1),\n.BR tiffcp (1)\n";
  return m;
}

// Builds the bash completion script from the option table. After an option that takes a value,
// choice options offer their words, --out offers folders, --settings and --files-from offer files,
// and other value options offer nothing. A word starting with a dash is completed from every
// option spelling; any other word from folders and image files matched by extension.
std::string BashCompletion() {
  std::string longs, shorts, cases;
  for (const auto& o : CliOptions()) {
    longs += std::string(" --") + o.Long;
    if (o.Kind == okSwitch) longs += std::string(" --no-") + o.Long;
    if (o.Short != 0) shorts += std::string(" -") + o.Short;
    std::string pattern = std::string("--") + o.Long;
    if (o.Short != 0) pattern += std::string("|-") + o.Short;
    if (o.Kind == okChoice)
      cases += "    " + pattern + ") COMPREPLY=($(compgen -W \"" + Join(WordsOf(o), " ") +
               "\" -- \"$cur\")); return ;;\n";
    else if (std::string(o.Long) == "out")
      cases += "    " + pattern + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
    else if (std::string(o.Long) == "settings" || std::string(o.Long) == "files-from")
      cases += "    " + pattern + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    else if (o.Arg != nullptr)
      cases += "    " + pattern + ") return ;;\n";
  }
  // longs starts with a space, which is dropped here; shorts keeps its leading space so it stays
  // apart from the last long option.
  return "# bash completion for quirepage-batch\n"
         "_quirepage_batch() {\n"
         "  local cur prev\n"
         "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  case \"$prev\" in\n" +
         cases +
         "  esac\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"" + longs.substr(1) + shorts + "\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  compopt -o filenames 2>/dev/null\n"
         "  COMPREPLY=($(compgen -d -- \"$cur\") "
         "$(compgen -f -X '!*.@(tif|tiff|jpg|jpe|jpeg|png|TIF|TIFF|JPG|JPE|JPEG|PNG)' -- \"$cur\"))\n"
         "}\n"
         "complete -F _quirepage_batch quirepage-batch\n";
}

}  // namespace quire
