// The settings inspector: the group "Image Settings" with one editor per item.
// Values apply as soon as they are edited.
#pragma once

#include <QTreeWidget>
#include <map>

#include "app/engine/settings.h"

namespace quire {

class TSettingsInspector : public QTreeWidget {
  Q_OBJECT
public:
  explicit TSettingsInspector(QWidget* parent = nullptr);
  // Shows the values (editors whose text already matches are left alone).
  void SetValues(const TBatchSettings& s);
  // Copies what the editors hold into s (only the items that may change during a run
  // when liveOnly).
  void ReadValues(TBatchSettings& s, bool liveOnly) const;
  // While a run goes on, the settings fixed for it cannot be edited.
  void SetRunning(bool running);
  // The editor of an item (QComboBox, QLineEdit, QCheckBox or the track bar's QSlider).
  QWidget* Editor(const std::string& name) const;

protected:
  // A wheel over an editor without focus scrolls the inspector instead of editing.
  bool eventFilter(QObject* watched, QEvent* event) override;

signals:
  void ValueEdited(const QString& name, const QString& value);

private:
  void AddItem(QTreeWidgetItem* group, const TSettingItem& item);
  std::map<std::string, QWidget*> fEditors;
  std::map<std::string, QTreeWidgetItem*> fRows;
};

}  // namespace quire
