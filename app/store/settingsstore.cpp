/*
 * Connects the window's settings to an INI file. Each item of SettingItems() with a StoreKey is
 * one key in the section named by kSection. Every call reads the file afresh through ReadStore.
 * Save also reads it first, sets every stored key, and writes the whole file back, so entries it
 * does not know are kept.
 */
#include "app/store/settingsstore.h"

#include <cstdlib>

#include "app/store/inifile.h"

namespace quire {

namespace {
const char* const kSection = "quirepage2";

TIniFile ReadStore(const std::string& path) {
  TIniFile ini;
  std::string error;
  TIniFile::Load(path, ini, error);  // a missing store reads as an empty one
  return ini;
}
}  // namespace

std::string UserStorePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  // Only an absolute XDG_CONFIG_HOME is used. A relative or unset one falls back to HOME plus
  // "/.config", and with no HOME the path starts at "/.config".
  if (xdg != nullptr && xdg[0] == '/') base = xdg;
  else base = std::string(home != nullptr ? home : "") + "/.config";
  return base + "/" + kSection + "/" + kSection + ".ini";
}

TSettingsStore::TSettingsStore() : fPath(UserStorePath()) {}

TSettingsStore::TSettingsStore(std::string iniPath) : fPath(std::move(iniPath)) {}

std::vector<std::string> TSettingsStore::Load(TBatchSettings& s) const {
  return ApplyStoredValues(s, RawValues(), fPath);
}

std::vector<std::pair<std::string, std::string>> TSettingsStore::RawValues() const {
  const TIniFile ini = ReadStore(fPath);
  std::vector<std::pair<std::string, std::string>> values;
  for (const TSettingItem& item : SettingItems())
    if (item.StoreKey != nullptr)
      if (const std::string* v = ini.Find(kSection, item.StoreKey)) values.emplace_back(item.StoreKey, *v);
  return values;
}

std::vector<std::string> TSettingsStore::Unknown() const {
  const TIniFile ini = ReadStore(fPath);
  std::vector<std::string> lines;
  for (const std::string& p : ini.Problems()) lines.push_back(fPath + ", " + p);
  bool section = false;
  for (const TIniEntry& e : ini.Entries()) {
    if (e.Section != kSection) continue;
    section = true;
    // Entries keep their file line numbers, so each unknown key is reported where it stands.
    if (FindStoredItem(e.Key) == nullptr)
      lines.push_back(fPath + ", line " + std::to_string(e.Line) + ": unknown setting " + e.Key + " (ignored)");
  }
  if (!section) lines.push_back(fPath + ": no [" + std::string(kSection) + "] section, no setting read");
  return lines;
}

bool TSettingsStore::Save(const TBatchSettings& s) const {
  TIniFile ini = ReadStore(fPath);
  for (const TSettingItem& item : SettingItems())
    if (item.StoreKey != nullptr) ini.Set(kSection, item.StoreKey, StoredValue(s, item));
  std::string error;
  return ini.Save(fPath, error);
}

}  // namespace quire
