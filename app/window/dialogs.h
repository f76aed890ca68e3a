// The dialogs the window asks questions with, behind an interface so tests can answer.
#pragma once

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <memory>

class QWidget;

namespace quire {

class IDialogProvider {
public:
  virtual ~IDialogProvider() = default;
  // Yes/No confirmation; true for Yes.
  virtual bool Confirm(QWidget* parent, const QString& text) = 0;
  // Files to open; empty when cancelled.
  virtual QStringList OpenFiles(QWidget* parent, const QString& title, const QString& filter) = 0;
  // A folder; empty when cancelled.
  virtual QString ChooseFolder(QWidget* parent, const QString& title) = 0;
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // A notice that is no failure (e.g. where a file is when it cannot be shown).
  virtual void ShowInformation(QWidget* parent, const QString& text) = 0;
  // Opens a document with the desktop's viewer; false when nothing could open it.
  virtual bool OpenDocument(const QString& path);
};

// The real dialogs.
class TQtDialogProvider : public IDialogProvider {
  Q_DECLARE_TR_FUNCTIONS(TQtDialogProvider)

public:
  bool Confirm(QWidget* parent, const QString& text) override;
  QStringList OpenFiles(QWidget* parent, const QString& title, const QString& filter) override;
  QString ChooseFolder(QWidget* parent, const QString& title) override;
  void ShowError(QWidget* parent, const QString& text) override;
  void ShowInformation(QWidget* parent, const QString& text) override;
};

// A message box whose text can be selected and copied (a path, a file name); the
// caller shows it.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& text);

}  // namespace quire
