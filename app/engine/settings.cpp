#include "app/engine/settings.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace quire {

const char* const kMergeMode = "Merge to a Single Multipages TIFF";
const char* const kExtractTIFF = "Extract to Multiple Single Page TIFF";
const char* const kExtractJPEG = "Extract to Multiple Single Page JPEG";
const char* const kExtractPNG = "Extract to Multiple Single Page PNG";

bool TryStrToInt(const std::string& text, int& value) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  int base = 10;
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
    if (v > static_cast<std::int64_t>(INT_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  value = static_cast<int>(v);
  return true;
}

int StrToInt(const std::string& text) {
  int v = 0;
  if (!TryStrToInt(text, v)) throw EConvertError("''" + text + "'' is not a valid integer value");
  return v;
}

std::string TrimText(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

const std::vector<TSettingItem>& SettingItems() {
  static const std::vector<TSettingItem> items = {
      {"imagesettings", "Image Settings", skHeader, {}, "", 0, 0, 0, nullptr},
      {"imageformat", "Image Format", skDropDown,
       {kMergeMode, kExtractTIFF, kExtractJPEG, kExtractPNG}, kMergeMode, 0, 0, 0,
       "imageformat.ItemIndex"},
      {"tiffcompression", "TIFF Compression", skDropDown,
       {"None", "CCITT G3", "CCITT G4", "JPEG", "Packbits", "LZW", "Auto"}, "LZW", 0, 0, 0,
       "tiffcompression.ItemIndex"},
      {"classictiff", "Classic TIFF Only (No BigTIFF)", skCheckBox, {}, "false", 1, 0, 0, "classictiff.State"},
      {"resizingmethod", "Resizing Method", skDropDown,
       {"As Is", "Downsize by Pixels", "Downsize by Percentage", "3/4x", "1/2x", "1/3x", "1/4x"},
       "As Is", 0, 0, 0, "resizingmethod.ItemIndex"},
      {"samplingmethod", "Resampling Method", skDropDown,
       {"None", "Lanczos3", "Bell", "Triangle", "Hermite", "BSpline", "Mitchell", "Nearest",
        "Bilinear", "Bicubic", "Linear", "FastLinear", "ProjectWB", "ProjectBW"},
       "Lanczos3", 1, 0, 0, "samplingmethod.ItemIndex"},
      {"maxwidth", "Width", skText, {}, "0", 1, 0, 0, "maxwidth.Value"},
      {"maxheight", "Height", skText, {}, "0", 1, 0, 0, "maxheight.Value"},
      {"keepratioaspect", "Keep Ratio Aspect", skCheckBox, {}, "false", 1, 0, 0,
       "keepratioaspect.State"},
      {"percentage", "Percentage (%)", skTrackBar, {}, "100", 1, 5, 100, "percentage.Value"},
      {"jpegquality", "JPEG Quality (%)", skTrackBar, {}, "75", 0, 10, 100, "jpegquality.Value"},
      {"progressivejpeg", "Progressive JPEG", skCheckBox, {}, "false", 0, 0, 0,
       "progressivejpeg.State"},
      {"dotsperinch", "Dots Per Inch", skDropDown,
       {"72", "96", "100", "150", "200", "300", "400", "800", "1200"}, "150", 0, 0, 0, nullptr},
      {"keepsourcedpi", "Keep Source DPI", skCheckBox, {}, "false", 1, 0, 0, nullptr},
      {"singlepagetiffnameformat", "Single Page File Name Format", skText, {},
       "[Filename] Page [PageNo]", 0, 0, 0, "singlepagetiffnameformat.Value"},
      {"zeropadding", "Zero Padding", skDropDown,
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "4", 1, 0, 0, "zeropadding.Value"},
      {"multitifffilename", "MultiTIFF Filename", skText, {}, "merged.tif", 0, 0, 0,
       "multitifffilename.Value"},
      {"copyrighttag", "Copyright Tag", skText, {}, "", 0, 0, 0, "copyrighttag.Value"},
      {"keepdamaged", "Keep Damaged Pages", skCheckBox, {}, "false", 0, 0, 0, "keepdamaged.State"},
      {"pixelbudget", "Pixel Budget (Megapixels)", skText, {}, "1000", 0, 0, 0, "pixelbudget.Value"},
      {"threads", "Worker Threads (0 = One per Core)", skText, {}, "0", 0, 0, 0, "threads.Value"},
      {"reencode", "Re-encode Every Page", skCheckBox, {}, "false", 0, 0, 0, "reencode.State"},
      {"verifycopies", "Verify Copied Pages", skCheckBox, {}, "true", 1, 0, 0, "verifycopies.State"},
  };
  return items;
}

const TSettingItem* FindSettingItem(const std::string& name) {
  for (const auto& it : SettingItems())
    if (name == it.Name) return &it;
  return nullptr;
}

std::string* TBatchSettings::Value(const std::string& name) {
  return const_cast<std::string*>(static_cast<const TBatchSettings*>(this)->Value(name));
}

const std::string* TBatchSettings::Value(const std::string& name) const {
  struct Entry {
    const char* name;
    std::string TBatchSettings::*field;
  };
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

int ChoiceIndex(const std::string& itemName, const std::string& text) {
  const TSettingItem* item = FindSettingItem(itemName);
  if (item == nullptr) return -1;
  for (std::size_t i = 0; i < item->Choices.size(); ++i)
    if (item->Choices[i] == text) return static_cast<int>(i);
  return -1;
}

const std::vector<TStoredKey>& StoredKeys() {
  static const std::vector<TStoredKey> keys = {
      {"copyrighttag.Value", "copyrighttag", false},
      {"jpegquality.Value", "jpegquality", false},
      {"keepratioaspect.State", "keepratioaspect", false},
      {"maxheight.Value", "maxheight", false},
      {"maxwidth.Value", "maxwidth", false},
      {"multitifffilename.Value", "multitifffilename", false},
      {"percentage.Value", "percentage", false},
      {"progressivejpeg.State", "progressivejpeg", false},
      {"resizingmethod.ItemIndex", "resizingmethod", true},
      {"imageformat.ItemIndex", "imageformat", true},
      {"samplingmethod.ItemIndex", "samplingmethod", true},
      {"savein.Text", "savein", false},
      {"singlepagetiffnameformat.Value", "singlepagetiffnameformat", false},
      {"tiffcompression.ItemIndex", "tiffcompression", true},
      {"zeropadding.Value", "zeropadding", false},
      {"keepdamaged.State", "keepdamaged", false},
      {"pixelbudget.Value", "pixelbudget", false},
      {"threads.Value", "threads", false},
      {"reencode.State", "reencode", false},
      {"verifycopies.State", "verifycopies", false},
      {"classictiff.State", "classictiff", false},
  };
  return keys;
}

std::string StoredValue(const TBatchSettings& s, const TStoredKey& key) {
  const std::string* v = s.Value(key.Item);
  if (v == nullptr) return {};
  if (key.ByIndex) return std::to_string(ChoiceIndex(key.Item, *v));
  return *v;
}

void ApplyStoredValue(TBatchSettings& s, const TStoredKey& key, const std::string& stored) {
  std::string* v = s.Value(key.Item);
  if (v == nullptr) return;
  const TSettingItem* item = FindSettingItem(key.Item);  // null for the output folder
  if (!key.ByIndex || item == nullptr) {
    // A check box holds a state; anything but "true" is unchecked.
    if (item != nullptr && item->Kind == skCheckBox) *v = stored == "true" ? "true" : "false";
    else *v = stored;
    return;
  }
  int index = -1;
  if (!TryStrToInt(stored, index) || index < 0 || index >= static_cast<int>(item->Choices.size()))
    index = 0;  // nothing selected: the first choice
  *v = item->Choices[static_cast<std::size_t>(index)];
}

}  // namespace quire
