// The per-user settings store of the window: an INI file under the user's config
// folder, section "quirepage2", one key per stored item. The command line reads it
// only when asked (--window-settings), or another file of the same form (--settings).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/engine/settings.h"

namespace quire {

// The window's store: $XDG_CONFIG_HOME/quirepage2/quirepage2.ini, ~/.config/... when
// that is not set.
std::string UserStorePath();

class TSettingsStore {
public:
  // The user's store.
  TSettingsStore();
  // A store in the given INI file (tests, portable use, --settings).
  explicit TSettingsStore(std::string iniPath);

  // Loads every stored key into s; a missing key leaves the item as it is, a stored
  // text that is not accepted leaves it at its default. Returns one warning line per
  // such key, naming key and file.
  std::vector<std::string> Load(TBatchSettings& s) const;
  // The stored keys present in the file with their texts as stored, in key order.
  std::vector<std::pair<std::string, std::string>> RawValues() const;
  // What in the file is not a stored setting: keys of the section that no setting
  // has, lines that are no key, a file without the section. One line each, naming
  // the file.
  std::vector<std::string> Unknown() const;
  // Writes every stored key (also when it equals the default), keeping whatever else
  // the file holds, and replaces the file whole. Returns false when it could not be
  // written.
  bool Save(const TBatchSettings& s) const;
  const std::string& FileName() const { return fPath; }

private:
  std::string fPath;
};

}  // namespace quire
