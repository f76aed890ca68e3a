// quirepage: the desktop window.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "app/window/mainwindow.h"
#include "app/window/style.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("quirepage2");
  quire::ApplyQuirepageStyle(app);
  quire::TForm2 window(std::make_unique<quire::TSettingsStore>(),
                       std::make_unique<quire::TQtDialogProvider>());
  window.show();
  // Files and folders handed over by the desktop (the entry's %F) go on the list.
  const QStringList given = QApplication::arguments().mid(1);
  if (!given.isEmpty()) window.DropFiles(given);
  return app.exec();
}
