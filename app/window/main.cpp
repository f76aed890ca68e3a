// quirepage: the desktop window.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <cstdio>
#include <cstring>

#include "app/window/mainwindow.h"
#include "app/window/style.h"

namespace {

// --help and --version answer before any window (or display) is needed.
int AnswerBeforeWindow(int argc, char** argv) {
  // Arguments are scanned in order, so whichever of help and version comes first answers. "--"
  // stops the scan, so file names after it are never taken as options.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("quirepage %s\n", QP_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: quirepage [FILE|FOLDER]...\n"
          "Opens the Quirepage window with the files and folders given on its list: merge\n"
          "their pages into one multi-page TIFF, or extract every page into its own TIFF,\n"
          "JPEG or PNG file.\n\n"
          "  -h, --help     show this text\n"
          "  -V, --version  show the version\n\n"
          "The command line without a window is quirepage-batch (see quirepage-batch --help).\n");
      return 0;
    }
  }
  // -1 is never returned as an exit code, so main knows to go on and open the window.
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int answered = AnswerBeforeWindow(argc, argv); answered >= 0) return answered;
  QApplication app(argc, argv);
  QApplication::setApplicationName("quirepage2");
  quire::ApplyQuirepageStyle(app);
  // The window takes ownership of the user's store and the real dialogs; tests can hand it others.
  quire::TForm2 window(std::make_unique<quire::TSettingsStore>(),
                       std::make_unique<quire::TQtDialogProvider>());
  window.show();
  // Files and folders handed over by the desktop (the entry's %F) go on the list.
  const QStringList given = QApplication::arguments().mid(1);
  if (!given.isEmpty()) window.DropFiles(given);
  return app.exec();
}
