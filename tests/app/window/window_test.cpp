// Window tests on the offscreen platform; controls are found by their designer names.
#include <tiffio.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QHeaderView>
#include <QTableWidget>
#include <QtTest/QtTest>
#include <filesystem>

#include "app/window/mainwindow.h"
#include "app/window/previewview.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"

using namespace quire;
namespace fs = std::filesystem;

namespace {

// Answers the window's questions from queues set by the test.
class TFakeDialogs : public IDialogProvider {
public:
  QList<bool> Answers;
  QStringList Files;
  QString Folder;
  QStringList Errors;
  QStringList Questions;
  bool Confirm(QWidget*, const QString& text) override {
    Questions << text;
    return Answers.isEmpty() ? false : Answers.takeFirst();
  }
  QStringList OpenFiles(QWidget*, const QString&, const QString&) override { return Files; }
  QString ChooseFolder(QWidget*, const QString&) override { return Folder; }
  void ShowError(QWidget*, const QString& text) override { Errors << text; }
};

void WriteTiff(const std::string& path, int pages, int w, int h) {
  qptest::TTiffPages spec;
  spec.width = static_cast<std::uint32_t>(w);
  spec.height = static_cast<std::uint32_t>(h);
  spec.pages = pages;
  spec.sample = [](int p, std::uint32_t, std::uint32_t, int) { return static_cast<std::uint8_t>(40 * p); };
  if (!qptest::WriteTiffPages(path, spec)) qFatal("cannot write %s", path.c_str());
}

int TiffPages(const std::string& path) { return qptest::LibtiffPageCount(path); }

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<qptest::ScratchDir> scratch;
  fs::path dir;
  QString ini;
  TFakeDialogs* dialogs = nullptr;

  std::unique_ptr<TForm2> MakeWindow() {
    auto d = std::make_unique<TFakeDialogs>();
    dialogs = d.get();
    auto w = std::make_unique<TForm2>(std::make_unique<TSettingsStore>(ini), std::move(d));
    w->show();
    return w;
  }
  template <typename T> static T* Find(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(name);
    if (c == nullptr) qFatal("control %s not found", name);
    return c;
  }
  static QString ComboText(QWidget* w, const char* name) { return Find<QComboBox>(w, name)->currentText(); }

private slots:
  void init() {
    scratch = std::make_unique<qptest::ScratchDir>(std::string("window-") + QTest::currentTestFunction());
    dir = scratch->Path();
    fs::create_directories(dir / "in" / "sub");
    fs::create_directories(dir / "out");
    ini = QString::fromStdString((dir / "settings.ini").string());
  }
  void cleanup() { scratch.reset(); }

  void firstStartShowsDefaults() {
    auto w = MakeWindow();
    QCOMPARE(w->windowTitle(), QString("Quirepage for Windows v2.02 (32 Bit)"));
    QCOMPARE(ComboText(w.get(), "imageformat"), QString("Merge to a Single Multipages TIFF"));
    QCOMPARE(ComboText(w.get(), "tiffcompression"), QString("LZW"));
    QCOMPARE(ComboText(w.get(), "resizingmethod"), QString("As Is"));
    QCOMPARE(ComboText(w.get(), "samplingmethod"), QString("Lanczos3"));
    QCOMPARE(ComboText(w.get(), "dotsperinch"), QString("150"));
    QCOMPARE(ComboText(w.get(), "zeropadding"), QString("4"));
    QCOMPARE(Find<QLineEdit>(w.get(), "multitifffilename")->text(), QString("merged.tif"));
    QCOMPARE(Find<QSlider>(w.get(), "jpegquality")->value(), 75);
    QCOMPARE(Find<QSlider>(w.get(), "percentage")->value(), 100);
    QCOMPARE(Find<QLabel>(w.get(), "statuspanel1")->text(), QString("The List is Empty"));
    QCOMPARE(Find<QComboBox>(w.get(), "pagecounter")->currentText(), QString("1"));
    QVERIFY(w->minimumWidth() == 859 && w->minimumHeight() == 439);
    const char* captions[] = {"Load Files", "Load Folders", "Clear List", "Start", "Stop", "Exit", "Help", "About"};
    const char* names[] = {"AdvSmoothButton1", "AdvSmoothButton2", "AdvSmoothButton3", "AdvSmoothButton4",
                           "AdvSmoothButton5", "AdvSmoothButton6", "AdvSmoothButton7", "AdvSmoothButton8"};
    for (int i = 0; i < 8; ++i) QCOMPARE(Find<QPushButton>(w.get(), names[i])->text(), QString(captions[i]));
  }

  void settingsSurviveRestartButNotDpi() {
    {
      auto w = MakeWindow();
      Find<QSlider>(w.get(), "jpegquality")->setValue(90);
      Find<QComboBox>(w.get(), "dotsperinch")->setCurrentText("300");
      Find<QComboBox>(w.get(), "tiffcompression")->setCurrentText("CCITT G4");
      QTest::keyClicks(Find<QLineEdit>(w.get(), "copyrighttag"), "(c) Test");
      Find<QLineEdit>(w.get(), "savein")->setText("/tmp/somewhere/");
      emit Find<QLineEdit>(w.get(), "savein")->textEdited("/tmp/somewhere/");
      // Start on an empty list saves the settings.
      Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
      QVERIFY(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().isEmpty());
    }
    auto w = MakeWindow();
    QCOMPARE(Find<QSlider>(w.get(), "jpegquality")->value(), 90);
    QCOMPARE(ComboText(w.get(), "dotsperinch"), QString("150"));
    QCOMPARE(ComboText(w.get(), "tiffcompression"), QString("CCITT G4"));
    QCOMPARE(Find<QLineEdit>(w.get(), "copyrighttag")->text(), QString("(c) Test"));
    QCOMPARE(Find<QLineEdit>(w.get(), "savein")->text(), QString("/tmp/somewhere/"));
  }

  void closeAnsweredNoKeepsWindowAndSaves() {
    auto w = MakeWindow();
    Find<QSlider>(w.get(), "percentage")->setValue(40);
    dialogs->Answers = {false};
    QVERIFY(!w->close());
    QVERIFY(w->isVisible());
    QCOMPARE(dialogs->Questions.value(0), QString("Do You Want to Exit?"));
    TBatchSettings s;
    TSettingsStore(ini).Load(s);
    QCOMPARE(QString::fromStdString(s.percentage), QString("40"));
  }

  void loadFilesFoldersDropRemoveClear() {
    WriteTiff((dir / "in" / "a.tif").string(), 3, 20, 10);
    WriteTiff((dir / "in" / "sub" / "b.TIF").string(), 2, 20, 10);
    auto w = MakeWindow();
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->item(0, 1)->text(), QString("3"));
    QCOMPARE(Find<QLabel>(w.get(), "statuspanel1")->text(), QString("1 Files"));
    QVERIFY(grid->columnWidth(0) >= 220);

    dialogs->Folder = QString::fromStdString((dir / "in").string());
    dialogs->Answers = {false};  // no sub-folders
    Find<QPushButton>(w.get(), "AdvSmoothButton2")->click();
    QCOMPARE(grid->rowCount(), 2);
    dialogs->Answers = {true};
    Find<QPushButton>(w.get(), "AdvSmoothButton2")->click();
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->item(3, 0)->text(), QString("b.TIF"));
    QCOMPARE(grid->item(3, 1)->text(), QString("2"));
    QVERIFY(grid->item(3, 2)->text().endsWith("/sub/"));

    w->DropFiles({QString::fromStdString((dir / "in" / "sub" / "b.TIF").string()), "/x/notes.txt",
                  QString::fromStdString((dir / "in" / "a.tiff").string())});
    QCOMPARE(grid->rowCount(), 6);  // .TIF and .tiff taken, .txt skipped
    QCOMPARE(Find<QLabel>(w.get(), "statuspanel1")->text(), QString("6 Files"));

    auto* remove = w->findChild<QAction*>("Delete1");
    auto* preview = w->findChild<QAction*>("PreviewImage1");
    grid->clearSelection();
    QVERIFY(!remove->isEnabled() && !preview->isEnabled());
    grid->selectRow(1);
    QVERIFY(remove->isEnabled() && preview->isEnabled());
    remove->trigger();
    QCOMPARE(grid->rowCount(), 5);
    QCOMPARE(w->Engine().Files().size(), std::size_t(5));

    Find<QPushButton>(w.get(), "AdvSmoothButton3")->click();
    QCOMPARE(grid->rowCount(), 0);
    QCOMPARE(Find<QLabel>(w.get(), "statuspanel1")->text(), QString("The List is Empty"));
    QCOMPARE(Find<QComboBox>(w.get(), "pagecounter")->currentText(), QString("1"));
    QVERIFY(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().isEmpty());
  }

  void previewImageFillsPageSelector() {
    WriteTiff((dir / "in" / "five.tif").string(), 5, 300, 200);
    auto w = MakeWindow();
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    dialogs->Files = {QString::fromStdString((dir / "in" / "five.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    grid->selectRow(0);
    w->filelistCellClick(0);
    w->findChild<QAction*>("PreviewImage1")->trigger();
    auto* pc = Find<QComboBox>(w.get(), "pagecounter");
    QCOMPARE(pc->count(), 5);
    QCOMPARE(pc->currentText(), QString("1"));
    auto* view = Find<TPreviewView>(w.get(), "previewpic");
    QVERIFY(!view->Image().isNull());
    QCOMPARE(view->Image().width(), 2 * view->width());
    w->pagecounterChange(3);
    QCOMPARE(pc->currentIndex(), 3);
    QCOMPARE(w->Engine().WorkPic().IO.Params().ImageIndex(), 3);
  }

  void runFollowsTheShownRowOrder() {
    WriteTiff((dir / "in" / "first.tif").string(), 1, 8, 8);
    WriteTiff((dir / "in" / "second.tif").string(), 1, 8, 8);
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    dialogs->Files = {QString::fromStdString((dir / "in" / "first.tif").string()),
                      QString::fromStdString((dir / "in" / "second.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    // Drag the second row above the first.
    Find<QTableWidget>(w.get(), "filelist")->verticalHeader()->moveSection(1, 0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    const QString log = Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText();
    // Newest line first: "first" was processed after "second".
    QVERIFY2(log.indexOf("Processing first.tif") < log.indexOf("Processing second.tif"), qPrintable(log));
  }

  void mergeRunThroughStartWithStopAndLiveSetting() {
    WriteTiff((dir / "in" / "a.tif").string(), 3, 40, 30);
    WriteTiff((dir / "in" / "b.tif").string(), 2, 40, 30);
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string()),
                      QString::fromStdString((dir / "in" / "b.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    Find<QComboBox>(w.get(), "tiffcompression")->setCurrentText("None");

    // While the run yields: controls are disabled, and a setting changed now applies
    // from the next page on (the second page goes out as its own file).
    bool sawDisabled = false;
    int yields = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (!w->RunActive()) return;
      ++yields;
      sawDisabled = sawDisabled || (!Find<QPushButton>(w.get(), "AdvSmoothButton4")->isEnabled() &&
                                    !Find<QPushButton>(w.get(), "AdvSmoothButton1")->isEnabled() &&
                                    Find<QPushButton>(w.get(), "AdvSmoothButton5")->isEnabled());
    });
    poll.start(0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    poll.stop();
    QVERIFY(sawDisabled);
    QVERIFY(yields > 0);
    const QString log = Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText();
    QVERIFY(log.startsWith("All Done.\nMerging and Saving merged.tif\nProcessing b.tif Page 2"));
    QCOMPARE(Find<QProgressBar>(w.get(), "progbar")->value(), 5);
    QCOMPARE(Find<QProgressBar>(w.get(), "progbar")->maximum(), 5);
    QVERIFY(!Find<TPreviewView>(w.get(), "previewpic")->Image().isNull());
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 5);
    QVERIFY(Find<QPushButton>(w.get(), "AdvSmoothButton4")->isEnabled());

    // Stop during the run, and a live change of the output mode.
    Find<QPlainTextEdit>(w.get(), "Memo1")->clear();
    bool changed = false, stopped = false;
    QTimer poll2;
    connect(&poll2, &QTimer::timeout, this, [&] {
      const QString text = Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText();
      if (!changed && text.startsWith("Processing a.tif Page 1")) {
        Find<QComboBox>(w.get(), "imageformat")->setCurrentText("Extract to Multiple Single Page TIFF");
        changed = true;
      }
      if (!stopped && text.startsWith("Saving a Page 0002.tif")) {
        Find<QPushButton>(w.get(), "AdvSmoothButton5")->click();
        stopped = true;
      }
    });
    poll2.start(0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    poll2.stop();
    const QString log2 = Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText();
    QVERIFY2(log2.startsWith("All Done.\nStopping Process Now\nProcessing a.tif Page 3"), qPrintable(log2));
    QVERIFY(fs::exists(dir / "out" / "a Page 0002.tif"));
    QVERIFY(!fs::exists(dir / "out" / "a Page 0003.tif"));
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
