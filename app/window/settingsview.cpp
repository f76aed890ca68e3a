/*
 * Builds a two-column tree of setting rows from SettingItems(): header items become bold group
 * rows, and every other visible item becomes a row with an editor widget in column two. Indented
 * items nest under the last unindented row. Editors are kept by item name in fEditors and rows in
 * fRows. Each user edit emits ValueEdited with the name and the value as text. SetValues pushes a
 * TBatchSettings into the editors with their signals blocked, ReadValues copies editor contents
 * back, and SetRunning locks the items not marked Live.
 */
#include "app/window/settingsview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QWheelEvent>
#include <QScrollBar>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

namespace quire {

TSettingsInspector::TSettingsInspector(QWidget* parent) : QTreeWidget(parent) {
  setObjectName("NextInspector1");
  setColumnCount(2);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setIndentation(14);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  header()->setStretchLastSection(true);
  setColumnWidth(0, 200);
  setStyleSheet("QTreeWidget::item { height: 20px; }");

  QTreeWidgetItem* group = nullptr;
  QTreeWidgetItem* parentRow = nullptr;
  for (const TSettingItem& item : SettingItems()) {
    if (item.Kind == skHidden) continue;  // the output folder has its own panel
    if (item.Kind == skHeader) {
      group = new QTreeWidgetItem(this, QStringList{tr(item.Caption)});
      QFont f = group->font(0);
      f.setBold(true);
      group->setFont(0, f);
      group->setFirstColumnSpanned(true);
      group->setFlags(Qt::ItemIsEnabled);
      continue;
    }
    // Indented items hang under the item above them that is not indented.
    QTreeWidgetItem* owner = item.Indent > 0 && parentRow != nullptr ? parentRow : group;
    AddItem(owner, item);
    // AddItem always stores the row in fRows before it builds the editor, so this lookup finds the
    // row just made.
    if (item.Indent == 0) parentRow = fRows[item.Name];
  }
  expandAll();
  // Captions fit their column; a long one still shows whole as a tooltip.
  resizeColumnToContents(0);
  // 200 is a floor: a column fitted to short captions is widened back to it.
  if (columnWidth(0) < 200) setColumnWidth(0, 200);
}

bool TSettingsInspector::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w != nullptr && !w->hasFocus()) {
      // One standard notch is 120 units of angleDelta. Example: a delta of 240 with 3 wheel lines
      // and a single step of 20 scrolls up by 2 * 3 * 20 = 120. A delta below 120 gives 0 notches
      // and scrolls nothing, but the event is still consumed.
      const int notches = static_cast<QWheelEvent*>(event)->angleDelta().y() / 120;
      QScrollBar* bar = verticalScrollBar();
      bar->setValue(bar->value() - notches * QApplication::wheelScrollLines() * bar->singleStep());
      return true;
    }
  }
  // Focused editors and all other events follow the normal path, so a focused combo box or slider
  // still changes its value with the wheel.
  return QTreeWidget::eventFilter(watched, event);
}

void TSettingsInspector::AddItem(QTreeWidgetItem* owner, const TSettingItem& item) {
  auto* row = new QTreeWidgetItem(owner, QStringList{tr(item.Caption)});
  row->setFlags(Qt::ItemIsEnabled);
  row->setToolTip(0, QString::fromUtf8(item.Caption));
  // Set before the switch, so a row exists even for kinds that return early.
  fRows[item.Name] = row;
  const QString name = QString::fromLatin1(item.Name);
  QWidget* editor = nullptr;
  switch (item.Kind) {
    case skDropDown: {
      auto* box = new QComboBox;
      for (const auto& c : item.Choices) box->addItem(QString::fromStdString(c));
      // Zero padding is a text item with suggestions: an empty field reads "4".
      box->setEditable(std::string(item.Name) == "zeropadding");
      connect(box, &QComboBox::currentTextChanged, this,
              [this, name](const QString& t) { emit ValueEdited(name, t); });
      editor = box;
      break;
    }
    case skText: {
      auto* edit = new QLineEdit;
      connect(edit, &QLineEdit::textEdited, this, [this, name](const QString& t) { emit ValueEdited(name, t); });
      editor = edit;
      break;
    }
    case skCheckBox: {
      auto* check = new QCheckBox;
      connect(check, &QCheckBox::toggled, this,
              [this, name](bool on) { emit ValueEdited(name, on ? "true" : "false"); });
      editor = check;
      break;
    }
    case skTrackBar: {
      auto* holder = new QWidget;
      auto* layout = new QHBoxLayout(holder);
      layout->setContentsMargins(2, 0, 2, 0);
      auto* slider = new QSlider(Qt::Horizontal);
      slider->setRange(item.Minimum, item.Maximum);
      auto* value = new QLabel;
      value->setMinimumWidth(28);
      value->setObjectName(name + "_value");
      layout->addWidget(slider, 1);
      layout->addWidget(value);
      connect(slider, &QSlider::valueChanged, this, [this, name, value](int v) {
        value->setText(QString::number(v));
        emit ValueEdited(name, QString::number(v));
      });
      // The holder, not the slider, goes into column two, so the slider and its number label sit
      // together. The early return skips the shared tail below, so the slider's own name, focus
      // policy and filter are set here.
      row->treeWidget()->setItemWidget(row, 1, holder);
      slider->setObjectName(name);
      slider->setFocusPolicy(Qt::StrongFocus);
      slider->installEventFilter(this);
      // The slider itself is stored, not the holder, so the qobject_cast in ReadValues and
      // SetValues finds a QSlider.
      fEditors[item.Name] = slider;
      return;
    }
    case skHeader:
    case skHidden:
      return;
  }
  // editor is set on every path that reaches here, because header and hidden kinds returned above.
  editor->setObjectName(name);
  // Wheel edits only with keyboard focus (see eventFilter).
  editor->setFocusPolicy(Qt::StrongFocus);
  editor->installEventFilter(this);
  setItemWidget(row, 1, editor);
  fEditors[item.Name] = editor;
}

// Returns null for any name without an editor, such as headers and hidden items.
QWidget* TSettingsInspector::Editor(const std::string& name) const {
  auto it = fEditors.find(name);
  return it == fEditors.end() ? nullptr : it->second;
}

void TSettingsInspector::ReadValues(TBatchSettings& s, bool liveOnly) const {
  for (const auto& [name, editor] : fEditors) {
    const TSettingItem* item = FindSettingItem(name);
    std::string* v = s.Value(name);
    // An editor is skipped when its item is unknown, when s has no slot for the name, or, with
    // liveOnly, when the item is not Live.
    if (item == nullptr || v == nullptr || (liveOnly && !item->Live)) continue;
    if (auto* box = qobject_cast<QComboBox*>(editor)) *v = box->currentText().toStdString();
    else if (auto* edit = qobject_cast<QLineEdit*>(editor)) *v = edit->text().toStdString();
    else if (auto* check = qobject_cast<QCheckBox*>(editor)) *v = check->isChecked() ? "true" : "false";
    else if (auto* slider = qobject_cast<QSlider*>(editor)) *v = std::to_string(slider->value());
  }
}

void TSettingsInspector::SetRunning(bool running) {
  for (const auto& [name, editor] : fEditors) {
    const TSettingItem* item = FindSettingItem(name);
    // Live items are never disabled. SetRunning(false) re-enables the rest.
    if (item != nullptr && !item->Live) editor->setEnabled(!running);
  }
}

void TSettingsInspector::SetValues(const TBatchSettings& s) {
  for (const auto& [name, editor] : fEditors) {
    const std::string* v = s.Value(name);
    if (v == nullptr) continue;
    const QString text = QString::fromStdString(*v);
    // Blocking stops loaded values from coming back out as ValueEdited signals. It also stops the
    // slider's valueChanged handler, so the label is updated by hand below.
    const QSignalBlocker block(editor);
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
      // An unchanged box is left alone, so an editable box keeps its edit text as it is.
      if (box->currentText() == text) continue;
      const int i = box->findText(text);
      // Text that is not among the choices is shown as typed in an editable box. A non-editable
      // box keeps its old selection.
      if (i >= 0) box->setCurrentIndex(i);
      else if (box->isEditable()) box->setEditText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
      if (edit->text() != text) edit->setText(text);
    } else if (auto* check = qobject_cast<QCheckBox*>(editor)) {
      // Any text other than "true" unchecks the box.
      check->setChecked(text == "true");
    } else if (auto* slider = qobject_cast<QSlider*>(editor)) {
      bool ok = false;
      const int n = text.toInt(&ok);
      // Text that is not a number leaves the slider as it was. An out-of-range number is clamped
      // by QSlider, e.g. "150" on 0 to 100 becomes 100, and the label shows 100.
      if (ok) slider->setValue(n);
      if (auto* label = findChild<QLabel*>(QString::fromStdString(name) + "_value"))
        label->setText(QString::number(slider->value()));
    }
  }
}

}  // namespace quire
