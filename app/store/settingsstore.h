// The per-user settings store shared by the window and the command line: an INI file
// under the user's config folder, section "quirepage2", one key per stored item.
#pragma once

#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/settings.h"

namespace quire {

class TSettingsStore {
public:
  // The user's store (~/.config/quirepage2/quirepage2.ini).
  TSettingsStore();
  // A store in the given INI file (tests, portable use).
  explicit TSettingsStore(const QString& iniPath);

  // Loads every stored key into s; a missing key leaves the item as it is, a stored
  // text that is not accepted leaves it at its default. Returns one warning line per
  // such key, naming key and file.
  std::vector<std::string> Load(TBatchSettings& s) const;
  // The stored keys present in the file with their texts as stored, in key order.
  std::vector<std::pair<std::string, std::string>> RawValues() const;
  // Writes every stored key (also when it equals the default) and flushes the file.
  // Returns false when the file could not be written.
  bool Save(const TBatchSettings& s) const;
  QString FileName() const { return fPath; }

private:
  QString fPath;
};

}  // namespace quire
