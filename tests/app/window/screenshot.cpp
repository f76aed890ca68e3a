// Starts the window with a few files listed and a preview shown, and saves a PNG of it.
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <cmath>
#include <cstdio>

#include "app/window/dialogs.h"
#include "app/window/mainwindow.h"
#include "app/window/style.h"
#include "tests/support/libtiff_pages.h"

namespace {

// Stands in for the window's dialogs so the picture can be taken with no one at the screen: every
// question is answered no, the open-file dialog returns Files, the folder chooser returns an empty
// string, and errors and notices are dropped.
class TNoDialogs : public quire::IDialogProvider {
public:
  QStringList Files;
  bool Confirm(QWidget*, const QString&) override { return false; }
  QStringList OpenFiles(QWidget*, const QString&, const QString&) override { return Files; }
  QString ChooseFolder(QWidget*, const QString&) override { return {}; }
  void ShowError(QWidget*, const QString&) override {}
  void ShowInformation(QWidget*, const QString&) override {}
};

// A colourful page so the preview shows something.
void WritePage(const QString& path, int pages) {
  qptest::TTiffPages layout;
  layout.kind = qptest::TTiffKind::Rgb;
  layout.width = 600;
  layout.height = 420;
  layout.pages = pages;
  // Channel 1 ramps with y and channel 2 with x; any other channel gets rings around the centre.
  // The page number p shifts their phase, so pages differ. At the centre, d is 0 and the value is
  // 120 + 120·sin(p), which is 120 for p = 0. The result stays within 0..240, so the cast never
  // wraps.
  layout.sample = [](int p, std::uint32_t x, std::uint32_t y, int c) {
    const double w = 600, h = 420;
    if (c == 1) return static_cast<std::uint8_t>(255 * y / 420);
    if (c == 2) return static_cast<std::uint8_t>(255 * x / 600);
    const double d = std::hypot(x - w / 2.0, y - h / 2.0);
    return static_cast<std::uint8_t>(120 + 120 * std::sin(d / 18.0 + p));
  };
  qptest::WriteTiffPages(path.toStdString(), layout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The one argument is the PNG path. Without it the program ends with code 2, before any window
  // exists.
  if (argc != 2) return 2;
  quire::ApplyQuirepageStyle(app);
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(QFileInfo(out).absolutePath());
  // The process id in the name keeps parallel runs apart. The whole folder is removed before the
  // program exits.
  const QString work = QDir::tempPath() + "/quirepage-shot-" + QString::number(QCoreApplication::applicationPid());
  QDir().mkpath(work);
  auto dialogs = std::make_unique<TNoDialogs>();
  for (const char* name : {"chapter-1.tif", "chapter-2.tif", "cover.tif"}) {
    const QString p = work + "/" + name;
    // Names beginning "ch" get three pages. "cover.tif" gets one.
    WritePage(p, name[0] == 'c' && name[1] == 'h' ? 3 : 1);
    dialogs->Files << p;
  }
  quire::TForm2 w(std::make_unique<quire::TSettingsStore>((work + "/settings.ini").toStdString()), std::move(dialogs));
  w.show();
  w.AdvSmoothButton1Click();
  auto* grid = w.findChild<QTableWidget*>("filelist");
  grid->selectRow(0);
  w.filelistCellClick(0);
  w.LogLine("Processing chapter-1.tif Page 1");
  w.LogLine("All Done.");
  // Each step waits on a timer so the event loop can lay out and paint the window before it is
  // grabbed. The lambdas capture main's locals by reference, which outlive app.exec().
  QTimer::singleShot(500, [&] {
    w.PreviewImage1Click();
    QTimer::singleShot(500, [&] {
      bool ok = w.grab().save(out);
      // A second picture with the settings page in front.
      if (auto* settings = w.findChild<QDockWidget*>("LMDDockPanel4")) settings->raise();
      // ok is captured by copy and made mutable, so this lambda folds the result of each later
      // save into its own copy.
      QTimer::singleShot(300, [&, ok]() mutable {
        QString second = out;
        second.replace(".png", "-settings.png");
        ok = w.grab().save(second) && ok;
        // A third during a run in which a page fails: marked log line, counts, progress.
        if (auto* list = w.findChild<QDockWidget*>("LMDDockPanel1")) list->raise();
        QFile bad(work + "/damaged.tif");
        bad.open(QIODevice::WriteOnly);
        bad.write("II*\0this is no TIFF");
        bad.close();
        w.DropFiles({work + "/damaged.tif", work + "/chapter-2.tif"});
        w.findChild<QLineEdit*>("savein")->setText(work + "/out/");
        QString third = out;
        third.replace(".png", "-run.png");
        bool shot = false;
        QTimer poll;
        // With interval 0 this fires at every turn of the event loop during the run started below.
        // It grabs once, only after the run is active and the log shows the read failure.
        QObject::connect(&poll, &QTimer::timeout, [&] {
          auto* memo = w.findChild<QPlainTextEdit*>("Memo1");
          if (shot || !w.RunActive() || !memo->toPlainText().contains("Cannot read")) return;
          shot = true;
          ok = w.grab().save(third) && ok;
        });
        poll.start(0);
        w.AdvSmoothButton4Click();
        poll.stop();
        // The exit code is 1 if any of the three saves failed or the run ended before the third
        // picture was taken.
        ok = ok && shot;
        QDir(work).removeRecursively();
        app.exit(ok ? 0 : 1);
      });
    });
  });
  return app.exec();
}
