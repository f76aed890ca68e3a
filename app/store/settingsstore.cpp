#include "app/store/settingsstore.h"

#include <QSettings>

namespace quire {

namespace {
const char* const kSection = "quirepage2";

QString UserStorePath() {
  QSettings probe(QSettings::IniFormat, QSettings::UserScope, kSection, kSection);
  return probe.fileName();
}
}  // namespace

TSettingsStore::TSettingsStore() : fPath(UserStorePath()) {}

TSettingsStore::TSettingsStore(const QString& iniPath) : fPath(iniPath) {}

void TSettingsStore::Load(TBatchSettings& s) const {
  QSettings ini(fPath, QSettings::IniFormat);
  ini.beginGroup(kSection);
  for (const TStoredKey& key : StoredKeys()) {
    const QString k = QString::fromLatin1(key.Key);
    if (!ini.contains(k)) continue;
    ApplyStoredValue(s, key, ini.value(k).toString().toStdString());
  }
  ini.endGroup();
}

std::vector<std::pair<std::string, std::string>> TSettingsStore::RawValues() const {
  std::vector<std::pair<std::string, std::string>> values;
  QSettings ini(fPath, QSettings::IniFormat);
  ini.beginGroup(kSection);
  for (const TStoredKey& key : StoredKeys()) {
    const QString k = QString::fromLatin1(key.Key);
    if (ini.contains(k)) values.emplace_back(key.Key, ini.value(k).toString().toStdString());
  }
  return values;
}

bool TSettingsStore::Save(const TBatchSettings& s) const {
  QSettings ini(fPath, QSettings::IniFormat);
  ini.beginGroup(kSection);
  for (const TStoredKey& key : StoredKeys())
    ini.setValue(QString::fromLatin1(key.Key), QString::fromStdString(StoredValue(s, key)));
  ini.endGroup();
  ini.sync();
  return ini.status() == QSettings::NoError;
}

}  // namespace quire
