#include "app/window/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace quire {

bool TQtDialogProvider::Confirm(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, QStringLiteral("Confirm"), text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

QStringList TQtDialogProvider::OpenFiles(QWidget* parent, const QString& title, const QString& filter) {
  QFileDialog dlg(parent, title, QString(), filter);
  dlg.setFileMode(QFileDialog::ExistingFiles);
  dlg.setOption(QFileDialog::ReadOnly, false);
  dlg.setSizeGripEnabled(true);
  return dlg.exec() == QDialog::Accepted ? dlg.selectedFiles() : QStringList();
}

QString TQtDialogProvider::ChooseFolder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}

void TQtDialogProvider::ShowError(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QStringLiteral("Quirepage"), text);
}

}  // namespace quire
