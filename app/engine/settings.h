// The settings of a run. One table lists every setting once (stored key, caption,
// editor, accepted values, default, whether it may change during a run); the window's
// inspector, the settings store and the command line all read it.
//
// Two forms of the values: TBatchSettings holds the texts as the editors and the store
// have them; TRunSettings is what a run works with, parsed once from those texts at the
// edge. The engine never looks at the texts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "resample/resample.h"

namespace quire {

// Raised when a setting that must be a whole number is not.
class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A setting whose text a run cannot take; the message names the setting, its value
// and what is accepted.
class ESettingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Whole-number parse as the toolkit does it; throws EConvertError with
// "''%s'' is not a valid integer value".
int StrToInt(const std::string& text);
// Returns false instead of throwing.
bool TryStrToInt(const std::string& text, int& value);
// Removes leading and trailing blanks and control characters.
std::string TrimText(const std::string& text);

// How an item is edited in the inspector (skHidden: not in the inspector).
enum TSettingKind : std::uint8_t { skDropDown, skText, skCheckBox, skTrackBar, skHeader, skHidden };
// What its text means.
enum TSettingType : std::uint8_t {
  stNone,      // the group header
  stChoice,    // one of Choices
  stWhole,     // a whole number from Minimum to Maximum
  stSwitch,    // "true" or "false"
  stText,      // any text
  stFileName,  // a file name inside the output folder (no "/", not "..")
  stTemplate,  // a name template (no "/" nor "..")
  stFolder,    // a folder name
};

struct TSettingItem {
  const char* Name;     // designer name, e.g. "imageformat"
  const char* Caption;  // "Image Format"
  TSettingKind Kind;
  TSettingType Type;
  std::vector<std::string> Choices;  // stChoice; suggestions of a stWhole drop-down
  const char* Default;
  int Indent = 0;   // 1 = shown under its parent
  int Minimum = 0;  // stWhole
  int Maximum = 0;
  const char* StoreKey = nullptr;  // "imageformat.ItemIndex"; nullptr when not stored
  bool Live = true;  // may change during a run (from the next page on)
  // The value an empty text reads as (nullptr: an empty text is checked as any other).
  const char* EmptyReads = nullptr;
  // A text that is not accepted is replaced by the default rather than refused (the
  // pixel box sides, as the resize step corrects them).
  bool Corrected = false;
  // The command line's default where it differs: it keeps what a page has (its
  // coding, its resolution) unless asked otherwise.
  const char* CommandLineDefault = nullptr;
};

// Every setting in display order (the group header first, the output folder last).
const std::vector<TSettingItem>& SettingItems();
const TSettingItem* FindSettingItem(const std::string& name);
// The item stored under key ("jpegquality.Value"), or nullptr.
const TSettingItem* FindStoredItem(const std::string& key);
// True when the item is stored by the index of its choice.
bool StoredByIndex(const TSettingItem& item);

// "" when text is a value the item accepts, otherwise what it accepts
// ("a whole number from 5 to 100").
std::string SettingAccepts(const TSettingItem& item, const std::string& text);
// The one message for a value that is not accepted, the same in every front end.
std::string SettingProblem(const TSettingItem& item, const std::string& text);

// The texts of every item plus the output folder, as the editors hold them.
struct TBatchSettings {
  std::string imageformat = "Merge to a Single Multipages TIFF";
  std::string tiffcompression = "LZW";
  std::string classictiff = "false";  // "true": never BigTIFF; pages past 4 GiB are refused
  std::string resizingmethod = "As Is";
  std::string samplingmethod = "Lanczos3";
  std::string maxwidth = "0";
  std::string maxheight = "0";
  std::string keepratioaspect = "false";
  std::string percentage = "100";
  std::string shrinkonload = "true";  // "false": JPEGs are decoded whole before a downsize
  std::string jpegquality = "75";
  std::string progressivejpeg = "false";
  std::string dotsperinch = "150";
  std::string keepsourcedpi = "false";  // "true": each page keeps its own resolution
  std::string singlepagetiffnameformat = "[Filename] Page [PageNo]";
  std::string zeropadding = "4";
  std::string multitifffilename = "merged.tif";
  std::string copyrighttag;
  std::string keepdamaged = "false";  // "true": a damaged page is written as far as it reads
  std::string pixelbudget = "1000";   // largest page read, in millions of pixels
  std::string threads = "0";          // pages worked on at once; 0: one per core
  std::string reencode = "false";     // "true": never keep a page's coded strips
  std::string verifycopies = "true";  // "false": a bilevel page's strips are kept unread
  std::string savein;

  bool operator==(const TBatchSettings&) const = default;

  // Value by designer name ("savein" included); nullptr for an unknown name.
  std::string* Value(const std::string& name);
  const std::string* Value(const std::string& name) const;
};

// The defaults of the command line: the window's, but for the items that have a
// command-line default of their own.
TBatchSettings CommandLineDefaults();

// One message per setting whose text a run cannot take (corrected items excepted).
std::vector<std::string> SettingProblems(const TBatchSettings& s);
// Replaces the texts of corrected items that are not accepted by their default
// (an invalid Width becomes "0", as the resize step does).
void CorrectSettings(TBatchSettings& s);

// Index of text among the item's choices, -1 when it is none of them.
int ChoiceIndex(const std::string& itemName, const std::string& text);

// ---- the typed values a run works with ------------------------------------------------

enum TOutputMode : std::uint8_t { omMerge, omExtractTIFF, omExtractJPEG, omExtractPNG };
// In the order of the "TIFF Compression" choices.
enum TCompressionChoice : std::uint8_t { ccNone, ccG3, ccG4, ccJPEG, ccPackbits, ccLZW, ccAuto };
// In the order of the "Resizing Method" choices.
enum TResizeMethod : std::uint8_t { rmAsIs, rmPixels, rmPercentage, rm3of4, rm1of2, rm1of3, rm1of4 };

struct TRunSettings {
  TOutputMode Mode = omMerge;
  TCompressionChoice Compression = ccLZW;
  bool ClassicTIFF = false;
  TResizeMethod Resize = rmAsIs;
  TResampleFilter Filter = rfLanczos3;
  int MaxWidth = 0, MaxHeight = 0;
  bool KeepAspect = false;
  int Percentage = 100;
  bool ShrinkOnLoad = true;  // a downsized JPEG may be decoded at a reduced scale
  int JPEGQuality = 75;
  bool ProgressiveJPEG = false;
  int Dpi = 150;
  bool KeepSourceDpi = false;
  std::string NameFormat = "[Filename] Page [PageNo]";  // trimmed, never blank
  int ZeroPadding = 4;
  std::string MergeName = "merged.tif";  // trimmed, never blank
  std::string Copyright;
  bool KeepDamaged = false;
  int PixelBudget = 1000;  // megapixels
  int Threads = 0;         // 0: one per core
  bool Reencode = false;
  bool VerifyCopies = true;
  std::string OutputFolder;  // as typed

  bool operator==(const TRunSettings&) const = default;
};

// Parses every text; throws ESettingError with the message of the first setting a run
// cannot take. Corrected items read as their default.
TRunSettings ParseRunSettings(const TBatchSettings& s);
// Takes the items that may change during a run from s into run (from the next page);
// a text that is not accepted leaves that value as it was. The others stay fixed.
void TakeLiveSettings(TRunSettings& run, const TBatchSettings& s);

// ---- the settings store ------------------------------------------------------------

// Stored form of one item's value ("3" for the index of a drop-down stored by index).
std::string StoredValue(const TBatchSettings& s, const TSettingItem& item);
// Loads stored key/text pairs into s. A text that is not accepted leaves its item at
// the default and gives one warning line naming key, text, file and what is accepted;
// unknown keys are ignored. Returns the warnings.
std::vector<std::string> ApplyStoredValues(TBatchSettings& s,
                                           const std::vector<std::pair<std::string, std::string>>& values,
                                           const std::string& file);
// The warning for one stored value (empty when it is accepted).
std::string StoredValueWarning(const TSettingItem& item, const std::string& key, const std::string& text,
                               const std::string& file);

// The output-mode texts.
extern const char* const kMergeMode;
extern const char* const kExtractTIFF;
extern const char* const kExtractJPEG;
extern const char* const kExtractPNG;

}  // namespace quire
