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

std::vector<std::string> TSettingsStore::Load(TBatchSettings& s) const {
  return ApplyStoredValues(s, RawValues(), fPath.toStdString());
}

std::vector<std::pair<std::string, std::string>> TSettingsStore::RawValues() const {
  std::vector<std::pair<std::string, std::string>> values;
  QSettings ini(fPath, QSettings::IniFormat);
  ini.beginGroup(kSection);
  for (const TSettingItem& item : SettingItems()) {
    if (item.StoreKey == nullptr) continue;
    const QString k = QString::fromLatin1(item.StoreKey);
    if (ini.contains(k)) values.emplace_back(item.StoreKey, ini.value(k).toString().toStdString());
  }
  return values;
}

bool TSettingsStore::Save(const TBatchSettings& s) const {
  QSettings ini(fPath, QSettings::IniFormat);
  ini.beginGroup(kSection);
  for (const TSettingItem& item : SettingItems())
    if (item.StoreKey != nullptr)
      ini.setValue(QString::fromLatin1(item.StoreKey), QString::fromStdString(StoredValue(s, item)));
  ini.endGroup();
  ini.sync();
  return ini.status() == QSettings::NoError;
}

}  // namespace quire
