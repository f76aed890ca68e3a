/*
 * Implements the dialog interface with Qt's standard dialogs: modal message boxes, a multi-file
 * picker and a folder picker, each returning an empty result when cancelled. OpenDocument hands a
 * local path to the desktop's default viewer.
 */
#include "app/window/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace quire {

bool IDialogProvider::OpenDocument(const QString& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool TQtDialogProvider::Confirm(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, tr("Confirm"), text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

QStringList TQtDialogProvider::OpenFiles(QWidget* parent, const QString& title, const QString& filter) {
  QFileDialog dlg(parent, title, QString(), filter);
  dlg.setFileMode(QFileDialog::ExistingFiles);
  dlg.setOption(QFileDialog::ReadOnly, false);
  dlg.setSizeGripEnabled(true);
  // Any result other than Accepted yields an empty list, so callers treat a cancel as no files.
  return dlg.exec() == QDialog::Accepted ? dlg.selectedFiles() : QStringList();
}

QString TQtDialogProvider::ChooseFolder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  auto box = std::make_unique<QMessageBox>(icon, QStringLiteral("Quirepage"), text, QMessageBox::Ok, parent);
  // Selectable text lets the user copy a path or file name shown in the message.
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return box;
}

void TQtDialogProvider::ShowError(QWidget* parent, const QString& text) {
  // The unique_ptr owns the temporary box, and it is deleted once exec returns.
  MakeMessageBox(parent, QMessageBox::Critical, text)->exec();
}

void TQtDialogProvider::ShowInformation(QWidget* parent, const QString& text) {
  MakeMessageBox(parent, QMessageBox::Information, text)->exec();
}

}  // namespace quire
