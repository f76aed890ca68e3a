// The About box.
#pragma once

#include <QDialog>

class QPlainTextEdit;

namespace quire {

class Taboutbox : public QDialog {
  Q_OBJECT
public:
  explicit Taboutbox(QWidget* parent = nullptr);
  // Fills the information text and shows the box modally.
  void ShowModal();
  QPlainTextEdit* InfoText() const { return infotext; }

private:
  QPlainTextEdit* infotext = nullptr;
};

}  // namespace quire
