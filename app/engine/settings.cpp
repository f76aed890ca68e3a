/*
 * Holds the single table of settings and converts their values between three forms: the texts the
 * editors and store keep (TBatchSettings), the typed values a run uses (TRunSettings), and the
 * stored form, in which a drop-down with an ".ItemIndex" key is kept as its choice index.
 * TBatchSettings::Value links each table item to its string field by designer name, and every pass
 * walks SettingItems() in table order. SettingAccepts checks a text, and SettingProblem and the
 * stored-value warnings build their messages from it. SetTyped checks a text before its setter
 * runs, so a rejected text never reaches a typed field. ParseRunSettings and TakeLiveSettings
 * differ only in which items they take and whether a rejected text throws.
 */
#include "app/engine/settings.h"

#include <cctype>
#include <climits>
#include <algorithm>
#include <cstdint>
#include <functional>

namespace quire {

// The imageformat choices; the setter casts the choice index to TOutputMode, so their order here
// must match omMerge, omExtractTIFF, omExtractJPEG, omExtractPNG.
const char* const kMergeMode = "Merge to a Single Multipages TIFF";
const char* const kExtractTIFF = "Extract to Multiple Single Page TIFF";
const char* const kExtractJPEG = "Extract to Multiple Single Page JPEG";
const char* const kExtractPNG = "Extract to Multiple Single Page PNG";

// Leading spaces and tabs are skipped, but a trailing blank fails the parse; value is written only
// on success, so a failed parse leaves the caller's value unchanged.
bool TryStrToInt(const std::string& text, int& value) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  // At most one sign; "+" alone then fails at the empty-digits check below.
  if (i < n && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  int base = 10;
  // "$" or "0x"/"0X" selects hex; "0x" with no digits after it fails, while "0" alone stays
  // decimal.
  if (i < n && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= n) return false;
  std::int64_t v = 0;
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int d;
    if (std::isdigit(c)) d = c - '0';
    else if (base == 16 && std::isxdigit(c)) d = std::tolower(c) - 'a' + 10;
    else return false;
    v = v * base + d;
    // The limit is INT_MAX + 1 so that "-2147483648" (or "-$80000000") survives until the sign is
    // applied; bounding v on every digit also keeps v * 16 + 15 well inside int64.
    if (v > static_cast<std::int64_t>(INT_MAX) + 1) return false;
  }
  if (neg) v = -v;
  // Catches the unsigned magnitude 2147483648 without a minus sign, e.g. "$80000000" is refused.
  if (v > INT_MAX || v < INT_MIN) return false;
  value = static_cast<int>(v);
  return true;
}

int StrToInt(const std::string& text) {
  int v = 0;
  if (!TryStrToInt(text, v)) throw EConvertError("''" + text + "'' is not a valid integer value");
  return v;
}

// Every byte at or below ' ' is stripped from both ends, control characters included; bytes from
// 0x80 up are kept because of the unsigned cast; an all-blank text becomes "".
std::string TrimText(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

// Built once on first call and never changed, so the pointers that the Find functions return stay
// valid for the program's life. The order here is display order and also the order in which
// validation, parsing and problem messages run. Items without a StoreKey (dotsperinch,
// keepsourcedpi) are never read from or written to the store.
const std::vector<TSettingItem>& SettingItems() {
  // clang-format off
  static const std::vector<TSettingItem> items = {
      {.Name = "imagesettings", .Caption = "Image Settings", .Kind = skHeader, .Type = stNone, .Default = ""},
      {.Name = "imageformat", .Caption = "Image Format", .Kind = skDropDown, .Type = stChoice,
       .Choices = {kMergeMode, kExtractTIFF, kExtractJPEG, kExtractPNG}, .Default = kMergeMode,
       .StoreKey = "imageformat.ItemIndex", .Live = false},
      {.Name = "tiffcompression", .Caption = "TIFF Compression", .Kind = skDropDown, .Type = stChoice,
       .Choices = {"None", "CCITT G3", "CCITT G4", "JPEG", "Packbits", "LZW", "Auto"}, .Default = "LZW",
       .StoreKey = "tiffcompression.ItemIndex", .CommandLineDefault = "Auto"},
      {.Name = "classictiff", .Caption = "Classic TIFF Only (No BigTIFF)", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "false", .Indent = 1, .StoreKey = "classictiff.State"},
      {.Name = "resizingmethod", .Caption = "Resizing Method", .Kind = skDropDown, .Type = stChoice,
       .Choices = {"As Is", "Downsize by Pixels", "Downsize by Percentage", "3/4x", "1/2x", "1/3x", "1/4x"},
       .Default = "As Is", .StoreKey = "resizingmethod.ItemIndex"},
      {.Name = "samplingmethod", .Caption = "Resampling Method", .Kind = skDropDown, .Type = stChoice,
       .Choices = {"None", "Lanczos3", "Bell", "Triangle", "Hermite", "BSpline", "Mitchell", "Nearest",
                   "Bilinear", "Bicubic", "Linear", "FastLinear", "ProjectWB", "ProjectBW"},
       .Default = "Lanczos3", .Indent = 1, .StoreKey = "samplingmethod.ItemIndex"},
      {.Name = "maxwidth", .Caption = "Width", .Kind = skText, .Type = stWhole, .Default = "0", .Indent = 1,
       .Minimum = 0, .Maximum = 1 << 30, .StoreKey = "maxwidth.Value", .EmptyReads = "0", .Corrected = true},
      {.Name = "maxheight", .Caption = "Height", .Kind = skText, .Type = stWhole, .Default = "0", .Indent = 1,
       .Minimum = 0, .Maximum = 1 << 30, .StoreKey = "maxheight.Value", .EmptyReads = "0", .Corrected = true},
      {.Name = "keepratioaspect", .Caption = "Keep Ratio Aspect", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "false", .Indent = 1, .StoreKey = "keepratioaspect.State"},
      {.Name = "percentage", .Caption = "Percentage (%)", .Kind = skTrackBar, .Type = stWhole, .Default = "100",
       .Indent = 1, .Minimum = 5, .Maximum = 100, .StoreKey = "percentage.Value"},
      {.Name = "shrinkonload", .Caption = "Fast JPEG Downsizing", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "true", .Indent = 1, .StoreKey = "shrinkonload.State"},
      {.Name = "jpegquality", .Caption = "JPEG Quality (%)", .Kind = skTrackBar, .Type = stWhole, .Default = "75",
       .Minimum = 10, .Maximum = 100, .StoreKey = "jpegquality.Value"},
      {.Name = "progressivejpeg", .Caption = "Progressive JPEG", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "false", .StoreKey = "progressivejpeg.State"},
      {.Name = "dotsperinch", .Caption = "Dots Per Inch", .Kind = skDropDown, .Type = stWhole,
       .Choices = {"72", "96", "100", "150", "200", "300", "400", "800", "1200"}, .Default = "150",
       .Minimum = 1, .Maximum = 65535},
      {.Name = "keepsourcedpi", .Caption = "Keep Source DPI", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "false", .Indent = 1, .CommandLineDefault = "true"},
      {.Name = "singlepagetiffnameformat", .Caption = "Single Page File Name Format", .Kind = skText,
       .Type = stTemplate, .Default = "[Filename] Page [PageNo]", .StoreKey = "singlepagetiffnameformat.Value",
       .Live = false, .EmptyReads = "[Filename] Page [PageNo]"},
      {.Name = "zeropadding", .Caption = "Zero Padding", .Kind = skDropDown, .Type = stWhole,
       .Choices = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, .Default = "4", .Indent = 1,
       .Minimum = 0, .Maximum = 10, .StoreKey = "zeropadding.Value", .Live = false, .EmptyReads = "4"},
      {.Name = "multitifffilename", .Caption = "MultiTIFF Filename", .Kind = skText, .Type = stFileName,
       .Default = "merged.tif", .StoreKey = "multitifffilename.Value", .Live = false, .EmptyReads = "merged.tif"},
      {.Name = "copyrighttag", .Caption = "Copyright Tag", .Kind = skText, .Type = stText, .Default = "",
       .StoreKey = "copyrighttag.Value"},
      {.Name = "keepdamaged", .Caption = "Keep Damaged Pages", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "false", .StoreKey = "keepdamaged.State"},
      {.Name = "pixelbudget", .Caption = "Pixel Budget (Megapixels)", .Kind = skText, .Type = stWhole,
       .Default = "1000", .Minimum = 1, .Maximum = 2000000, .StoreKey = "pixelbudget.Value", .EmptyReads = "1000"},
      {.Name = "threads", .Caption = "Worker Threads (0 = One per Core)", .Kind = skText, .Type = stWhole,
       .Default = "0", .Minimum = 0, .Maximum = 64, .StoreKey = "threads.Value", .Live = false, .EmptyReads = "0"},
      {.Name = "reencode", .Caption = "Re-encode Every Page", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "false", .StoreKey = "reencode.State"},
      {.Name = "verifycopies", .Caption = "Verify Copied Pages", .Kind = skCheckBox, .Type = stSwitch,
       .Default = "true", .Indent = 1, .StoreKey = "verifycopies.State"},
      {.Name = "savein", .Caption = "Save In Folder", .Kind = skHidden, .Type = stFolder, .Default = "",
       .StoreKey = "savein.Text", .Live = false},
  };
  // clang-format on
  return items;
}

// Linear search by designer name; nullptr for an unknown name.
const TSettingItem* FindSettingItem(const std::string& name) {
  for (const auto& it : SettingItems())
    if (name == it.Name) return &it;
  return nullptr;
}

// Starts from the struct's own defaults; the two items with a command-line default,
// tiffcompression and keepsourcedpi, both have a field, so the dereference finds a string.
TBatchSettings CommandLineDefaults() {
  TBatchSettings s;
  for (const auto& it : SettingItems())
    if (it.CommandLineDefault != nullptr) *s.Value(it.Name) = it.CommandLineDefault;
  return s;
}

// Items without a StoreKey can never match.
const TSettingItem* FindStoredItem(const std::string& key) {
  for (const auto& it : SettingItems())
    if (it.StoreKey != nullptr && key == it.StoreKey) return &it;
  return nullptr;
}

bool StoredByIndex(const TSettingItem& item) {
  const std::string key = item.StoreKey != nullptr ? item.StoreKey : "";
  // ".ItemIndex" is 10 characters, so a key must have something before it: "imageformat.ItemIndex"
  // is true, "maxwidth.Value" is false, and an unstored item reads as "" and is false.
  return key.size() > 10 && key.compare(key.size() - 10, 10, ".ItemIndex") == 0;
}

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string JoinChoices(const std::vector<std::string>& choices) {
  std::string r;
  // Each choice is quoted and the quotes are comma-joined, e.g. {"None", "LZW"} gives "\"None\",
  // \"LZW\"".
  for (std::size_t i = 0; i < choices.size(); ++i) r += (i ? ", " : "") + Quoted(choices[i]);
  return r;
}

// The text is trimmed first, so " 42 " is accepted; an empty text with EmptyReads parses that text
// and skips the range check, while one without it (percentage, jpegquality, dotsperinch) fails.
// For example, percentage "3" parses but falls below its Minimum of 5.
bool ParseWhole(const TSettingItem& item, const std::string& text, int& value) {
  const std::string t = TrimText(text);
  if (t.empty() && item.EmptyReads != nullptr) return TryStrToInt(item.EmptyReads, value);
  return TryStrToInt(t, value) && value >= item.Minimum && value <= item.Maximum;
}

// The text a run takes: an empty text reads as the item says, others are trimmed
// where the item is a name.
std::string Effective(const TSettingItem& item, const std::string& text) {
  // Only names are trimmed; a blank multitifffilename reads as "merged.tif", so a run's name
  // fields are never blank.
  const std::string t = item.Type == stFileName || item.Type == stTemplate ? TrimText(text) : text;
  return t.empty() && item.EmptyReads != nullptr ? std::string(item.EmptyReads) : t;
}

}  // namespace

std::string SettingAccepts(const TSettingItem& item, const std::string& text) {
  switch (item.Type) {
    // Exact, case-sensitive match with no trimming: "lzw" is refused.
    case stChoice:
      for (const auto& c : item.Choices)
        if (c == text) return {};
      return "one of " + JoinChoices(item.Choices);
    case stWhole: {
      int v = 0;
      if (ParseWhole(item, text, v)) return {};
      return "a whole number from " + std::to_string(item.Minimum) + " to " + std::to_string(item.Maximum);
    }
    case stSwitch:
      return text == "true" || text == "false" ? std::string() : "true or false";
    case stFileName: {
      const std::string t = Effective(item, text);
      // The check runs on the effective text, so a blank name passes because it reads as its
      // default; any "/" is refused, as are "." and "..", but "a..b" passes here.
      if (t.find('/') == std::string::npos && t != "." && t != "..") return {};
      return "a file name without \"/\"";
    }
    case stTemplate: {
      const std::string t = Effective(item, text);
      // Unlike a file name, any ".." anywhere is refused in a template.
      if (t.find('/') == std::string::npos && t.find("..") == std::string::npos) return {};
      return "a name without \"/\" or \"..\" (pages are written inside the output folder)";
    }
    case stFolder:
    case stText:
    // Free text, folders and the header accept anything.
    case stNone:
      return {};
  }
  // Reached only for a Type value outside the listed cases.
  return {};
}

// For example, percentage "3" gives: The setting "Percentage (%)" cannot be "3" (accepted: a whole
// number from 5 to 100).
std::string SettingProblem(const TSettingItem& item, const std::string& text) {
  const std::string accepted = SettingAccepts(item, text);
  if (accepted.empty()) return {};
  return "The setting \"" + std::string(item.Caption) + "\" cannot be " + Quoted(text) + " (accepted: " +
         accepted + ")";
}

std::string* TBatchSettings::Value(const std::string& name) {
  // Both overloads share the one table; the cast only removes the const that the delegating call
  // added.
  return const_cast<std::string*>(static_cast<const TBatchSettings*>(this)->Value(name));
}

const std::string* TBatchSettings::Value(const std::string& name) const {
  struct Entry {
    const char* name;
    std::string TBatchSettings::*field;
  };
  // One entry per item except the "imagesettings" header, so the header gets nullptr, which every
  // loop below uses to skip it.
  static const Entry table[] = {
      {"imageformat", &TBatchSettings::imageformat},
      {"tiffcompression", &TBatchSettings::tiffcompression},
      {"classictiff", &TBatchSettings::classictiff},
      {"resizingmethod", &TBatchSettings::resizingmethod},
      {"samplingmethod", &TBatchSettings::samplingmethod},
      {"maxwidth", &TBatchSettings::maxwidth},
      {"maxheight", &TBatchSettings::maxheight},
      {"keepratioaspect", &TBatchSettings::keepratioaspect},
      {"percentage", &TBatchSettings::percentage},
      {"shrinkonload", &TBatchSettings::shrinkonload},
      {"jpegquality", &TBatchSettings::jpegquality},
      {"progressivejpeg", &TBatchSettings::progressivejpeg},
      {"dotsperinch", &TBatchSettings::dotsperinch},
      {"keepsourcedpi", &TBatchSettings::keepsourcedpi},
      {"singlepagetiffnameformat", &TBatchSettings::singlepagetiffnameformat},
      {"zeropadding", &TBatchSettings::zeropadding},
      {"multitifffilename", &TBatchSettings::multitifffilename},
      {"copyrighttag", &TBatchSettings::copyrighttag},
      {"keepdamaged", &TBatchSettings::keepdamaged},
      {"pixelbudget", &TBatchSettings::pixelbudget},
      {"threads", &TBatchSettings::threads},
      {"reencode", &TBatchSettings::reencode},
      {"verifycopies", &TBatchSettings::verifycopies},
      {"savein", &TBatchSettings::savein},
  };
  for (const auto& e : table)
    if (name == e.name) return &(this->*e.field);
  return nullptr;
}

std::vector<std::string> SettingProblems(const TBatchSettings& s) {
  std::vector<std::string> problems;
  for (const auto& item : SettingItems()) {
    const std::string* v = s.Value(item.Name);
    // Corrected items are skipped because a run replaces their bad text with the default instead
    // of refusing it.
    if (v == nullptr || item.Corrected) continue;
    std::string p = SettingProblem(item, *v);
    if (!p.empty()) problems.push_back(std::move(p));
  }
  return problems;
}

void CorrectSettings(TBatchSettings& s) {
  for (const auto& item : SettingItems()) {
    std::string* v = s.Value(item.Name);
    // For example, maxwidth "abc" becomes "0", while a blank maxwidth is left as it is, since it
    // reads as "0" and is accepted.
    if (v != nullptr && item.Corrected && !SettingAccepts(item, *v).empty()) *v = item.Default;
  }
}

int ChoiceIndex(const std::string& itemName, const std::string& text) {
  const TSettingItem* item = FindSettingItem(itemName);
  if (item == nullptr) return -1;
  // Drop-downs of whole numbers have Choices too: zeropadding "4" gives 4, and dotsperinch "150"
  // gives 3.
  for (std::size_t i = 0; i < item->Choices.size(); ++i)
    if (item->Choices[i] == text) return static_cast<int>(i);
  return -1;
}

// ---- typed values ----------------------------------------------------------------------

namespace {

using TSetter = std::function<void(TRunSettings&, const std::string&)>;

// The typed field of each item, set from a text the item accepts.
const TSetter* SetterFor(const std::string& name) {
  // The parse result is ignored and a failure would store 0; setters are only called through
  // SetTyped after the text has been accepted. The trim matches the one ParseWhole applied.
  auto whole = [](int TRunSettings::*f) {
    return [f](TRunSettings& r, const std::string& t) {
      int v = 0;
      TryStrToInt(TrimText(t), v);
      r.*f = v;
    };
  };
  // Any text other than exactly "true" sets false.
  auto flag = [](bool TRunSettings::*f) { return [f](TRunSettings& r, const std::string& t) { r.*f = t == "true"; }; };
  auto text = [](std::string TRunSettings::*f) { return [f](TRunSettings& r, const std::string& t) { r.*f = t; }; };
  static const std::vector<std::pair<std::string, TSetter>> setters = {
      {"imageformat", [](TRunSettings& r, const std::string& t) {
         // Only accepted texts reach this cast, so ChoiceIndex is never -1 here.
         r.Mode = static_cast<TOutputMode>(ChoiceIndex("imageformat", t)); }},
      {"tiffcompression", [](TRunSettings& r, const std::string& t) {
         r.Compression = static_cast<TCompressionChoice>(ChoiceIndex("tiffcompression", t)); }},
      {"resizingmethod", [](TRunSettings& r, const std::string& t) {
         r.Resize = static_cast<TResizeMethod>(ChoiceIndex("resizingmethod", t)); }},
      {"samplingmethod", [](TRunSettings& r, const std::string& t) {
         // Fourteen filters in the order of the samplingmethod Choices; the accepted choice's
         // index selects its filter.
         static const TResampleFilter filters[] = {rfNone,    rfLanczos3, rfBell,    rfTriangle,  rfHermite,
                                                   rfBSpline, rfMitchell, rfNearest, rfBilinear,  rfBicubic,
                                                   rfLinear,  rfFastLinear, rfProjectWB, rfProjectBW};
         r.Filter = filters[ChoiceIndex("samplingmethod", t)]; }},
      {"classictiff", flag(&TRunSettings::ClassicTIFF)},
      {"maxwidth", whole(&TRunSettings::MaxWidth)},
      {"maxheight", whole(&TRunSettings::MaxHeight)},
      {"keepratioaspect", flag(&TRunSettings::KeepAspect)},
      {"percentage", whole(&TRunSettings::Percentage)},
      {"shrinkonload", flag(&TRunSettings::ShrinkOnLoad)},
      {"jpegquality", whole(&TRunSettings::JPEGQuality)},
      {"progressivejpeg", flag(&TRunSettings::ProgressiveJPEG)},
      {"dotsperinch", whole(&TRunSettings::Dpi)},
      {"keepsourcedpi", flag(&TRunSettings::KeepSourceDpi)},
      {"singlepagetiffnameformat", text(&TRunSettings::NameFormat)},
      {"zeropadding", whole(&TRunSettings::ZeroPadding)},
      {"multitifffilename", text(&TRunSettings::MergeName)},
      {"copyrighttag", text(&TRunSettings::Copyright)},
      {"keepdamaged", flag(&TRunSettings::KeepDamaged)},
      {"pixelbudget", whole(&TRunSettings::PixelBudget)},
      {"threads", whole(&TRunSettings::Threads)},
      {"reencode", flag(&TRunSettings::Reencode)},
      {"verifycopies", flag(&TRunSettings::VerifyCopies)},
      {"savein", text(&TRunSettings::OutputFolder)},
  };
  // The header has no setter and gets nullptr.
  for (const auto& [n, f] : setters)
    if (n == name) return &f;
  return nullptr;
}

// Sets the item's typed value from text; false (nothing set) when it is not accepted.
bool SetTyped(TRunSettings& r, const TSettingItem& item, const std::string& text) {
  const TSetter* set = SetterFor(item.Name);
  // An item with no typed field counts as taken, so the callers move on rather than fail.
  if (set == nullptr) return true;
  // Validation comes before setting, so a rejected text leaves r exactly as it was.
  if (!SettingAccepts(item, text).empty()) return false;
  (*set)(r, Effective(item, text));
  return true;
}

}  // namespace

// Starts from TRunSettings' defaults. A rejected corrected item falls back to its default, so
// maxwidth "-5" yields MaxWidth 0; any other rejected text throws at the first such item in table
// order.
TRunSettings ParseRunSettings(const TBatchSettings& s) {
  TRunSettings r;
  for (const auto& item : SettingItems()) {
    const std::string* v = s.Value(item.Name);
    if (v == nullptr || SetTyped(r, item, *v)) continue;
    if (item.Corrected) SetTyped(r, item, item.Default);
    else throw ESettingError(SettingProblem(item, *v));
  }
  return r;
}

void TakeLiveSettings(TRunSettings& run, const TBatchSettings& s) {
  for (const auto& item : SettingItems()) {
    const std::string* v = s.Value(item.Name);
    // Items with Live false keep the values of the run's start; a rejected live text leaves the
    // value as it was unless the item is corrected, in which case it takes the default.
    if (v != nullptr && item.Live && !SetTyped(run, item, *v) && item.Corrected) SetTyped(run, item, item.Default);
  }
}

// ---- the store -------------------------------------------------------------------------

namespace {

// What a stored text that is not accepted falls back to: a drop-down stored by index
// to its first choice (as the window selects at start), any other item to its default.
std::string StoredFallback(const TSettingItem& item) {
  // An index-stored drop-down falls back to its first choice: tiffcompression becomes "None", not
  // its default "LZW".
  return StoredByIndex(item) ? item.Choices.front() : std::string(item.Default);
}

// The item's text from its stored form; false when the stored text is not accepted.
bool FromStored(const TSettingItem& item, const std::string& stored, std::string& text, std::string& accepted) {
  if (StoredByIndex(item)) {
    int index = -1;
    const int n = static_cast<int>(item.Choices.size());
    // Uses the same parse as everywhere else, so " 2" and "$2" read as index 2; resizingmethod "7"
    // fails with "an index from 0 to 6".
    if (!TryStrToInt(stored, index) || index < 0 || index >= n) {
      accepted = "an index from 0 to " + std::to_string(n - 1);
      return false;
    }
    text = item.Choices[static_cast<std::size_t>(index)];
    return true;
  }
  // Texts not stored by index are checked exactly as the editors would check them.
  accepted = SettingAccepts(item, stored);
  text = stored;
  return accepted.empty();
}

}  // namespace

std::string StoredValue(const TBatchSettings& s, const TSettingItem& item) {
  const std::string* v = s.Value(item.Name);
  if (v == nullptr) return {};
  // A text that is none of the choices is stored as "-1", which the loader later refuses and
  // replaces with the first choice.
  if (StoredByIndex(item)) return std::to_string(ChoiceIndex(item.Name, *v));
  return *v;
}

std::string StoredValueWarning(const TSettingItem& item, const std::string& key, const std::string& text,
                               const std::string& file) {
  std::string value, accepted;
  // The stored text is checked again here so that the warning can be built on its own; it is empty
  // when the text is accepted.
  if (FromStored(item, text, value, accepted)) return {};
  return "Warning: stored setting " + key + "=" + Quoted(text) + " in " + file + " is invalid (accepted: " +
         accepted + "); \"" + item.Caption + "\" is " + Quoted(StoredFallback(item));
}

std::vector<std::string> ApplyStoredValues(TBatchSettings& s,
                                           const std::vector<std::pair<std::string, std::string>>& values,
                                           const std::string& file) {
  std::vector<std::string> warnings;
  for (const auto& [key, stored] : values) {
    const TSettingItem* item = FindStoredItem(key);
    // Unknown keys, and keys whose item has no field, are skipped without a warning.
    std::string* field = item != nullptr ? s.Value(item->Name) : nullptr;
    if (field == nullptr) continue;
    std::string text, accepted;
    // For an index-stored item, the field receives the choice text, not the index; pairs are
    // applied in order, so a repeated key ends with its last value.
    if (FromStored(*item, stored, text, accepted)) {
      *field = text;
      continue;
    }
    *field = StoredFallback(*item);
    warnings.push_back(StoredValueWarning(*item, key, stored, file));
  }
  return warnings;
}
}  // namespace quire
