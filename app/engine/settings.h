// The settings items of the window's inspector, as the engine reads them: every
// value is text, read afresh at each use, so an edit during a run applies from the
// next page on.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quire {

// Raised when a setting that must be a whole number is not.
class EConvertError : public std::runtime_error {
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

enum TSettingKind : std::uint8_t { skDropDown, skText, skCheckBox, skTrackBar, skHeader };

struct TSettingItem {
  const char* Name;       // designer name, e.g. "imageformat"
  const char* Caption;    // "Image Format"
  TSettingKind Kind;
  std::vector<std::string> Choices;  // drop-downs
  const char* Default;
  int Indent;             // 1 = shown under its parent
  int Minimum;            // track bars
  int Maximum;
  const char* StoreKey;   // "imageformat.ItemIndex", or nullptr when not stored
};

// The inspector's items in display order (the group header first).
const std::vector<TSettingItem>& SettingItems();
const TSettingItem* FindSettingItem(const std::string& name);

// Current values of every item plus the output folder.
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

// Index of text among the item's choices, -1 when it is none of them.
int ChoiceIndex(const std::string& itemName, const std::string& text);

// The stored keys, in the order the store writes them, with the item each belongs to.
struct TStoredKey {
  const char* Key;
  const char* Item;
  bool ByIndex;  // drop-downs stored by the index of their choice
};
const std::vector<TStoredKey>& StoredKeys();

// Stored form of one key's value, and its application when loading (an index that
// selects nothing leaves the item at its first choice, as the window does at start).
std::string StoredValue(const TBatchSettings& s, const TStoredKey& key);
void ApplyStoredValue(TBatchSettings& s, const TStoredKey& key, const std::string& stored);

// The output-mode and compression texts.
extern const char* const kMergeMode;
extern const char* const kExtractTIFF;
extern const char* const kExtractJPEG;
extern const char* const kExtractPNG;

}  // namespace quire
