// Window tests on the offscreen platform; controls are found by their designer names.
#include <tiffio.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QHeaderView>
#include <QTableWidget>
#include <QScrollBar>
#include <QSettings>
#include <QTextBlock>
#include <QTreeWidget>
#include <QtTest/QtTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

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
  // Consumed front first, one per Confirm call. Once it is empty, every further question is
  // answered false.
  QList<bool> Answers;
  // Returned unchanged by every OpenFiles call. A test clears or refills it between loads.
  QStringList Files;
  // Returned by ChooseFolder. An empty string is how the tests play a cancelled folder choice.
  QString Folder;
  // Errors, Questions, FolderTitles, Opened and Notices record each call's text in call order, so
  // tests can check both what was said and how often.
  QStringList Errors;
  QStringList Questions;
  QStringList FolderTitles;
  QStringList Opened;
  // What OpenDocument reports. Setting it to false plays a machine with no viewer for the manual.
  bool ViewerAvailable = true;
  bool Confirm(QWidget*, const QString& text) override {
    Questions << text;
    return Answers.isEmpty() ? false : Answers.takeFirst();
  }
  QStringList OpenFiles(QWidget*, const QString&, const QString&) override { return Files; }
  QString ChooseFolder(QWidget*, const QString& title) override {
    FolderTitles << title;
    return Folder;
  }
  void ShowError(QWidget*, const QString& text) override { Errors << text; }
  void ShowInformation(QWidget*, const QString& text) override { Notices << text; }
  QStringList Notices;
  bool OpenDocument(const QString& path) override {
    Opened << path;
    return ViewerAvailable;
  }
};

// Every sample of page p is 40·p, so the pages differ only in their level. A write failure ends
// the whole test binary via qFatal, not just the current test.
void WriteTiff(const std::string& path, int pages, int w, int h) {
  qptest::TTiffPages layout;
  layout.width = static_cast<std::uint32_t>(w);
  layout.height = static_cast<std::uint32_t>(h);
  layout.pages = pages;
  layout.sample = [](int p, std::uint32_t, std::uint32_t, int) { return static_cast<std::uint8_t>(40 * p); };
  if (!qptest::WriteTiffPages(path, layout)) qFatal("cannot write %s", path.c_str());
}

int TiffPages(const std::string& path) { return qptest::LibtiffPageCount(path); }

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<qptest::ScratchDir> scratch;
  fs::path dir;
  QString ini;
  // Points at the provider handed to the latest window from MakeWindow. It is kept so tests can
  // script answers after the unique_ptr has been moved away. Each call to MakeWindow replaces it.
  TFakeDialogs* dialogs = nullptr;

  // Every window made here reads and writes the same ini in the scratch folder. A second window in
  // one test therefore starts from what the first one stored.
  std::unique_ptr<TForm2> MakeWindow() {
    auto d = std::make_unique<TFakeDialogs>();
    dialogs = d.get();
    auto w = std::make_unique<TForm2>(std::make_unique<TSettingsStore>(ini.toStdString()), std::move(d));
    w->show();
    return w;
  }
  // A missing control stops the run at once with its name, instead of a later dereference of null.
  template <typename T> static T* Find(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(name);
    if (c == nullptr) qFatal("control %s not found", name);
    return c;
  }
  static QString ComboText(QWidget* w, const char* name) { return Find<QComboBox>(w, name)->currentText(); }

private slots:
  // Runs before each test function. It gives every test a scratch folder named after that test,
  // with in/sub and out already made, and an ini path that does not yet exist.
  void init() {
    scratch = std::make_unique<qptest::ScratchDir>(std::string("window-") + QTest::currentTestFunction());
    dir = scratch->Path();
    fs::create_directories(dir / "in" / "sub");
    fs::create_directories(dir / "out");
    ini = QString::fromStdString((dir / "settings.ini").string());
  }
  // Runs after each test and drops the scratch folder object.
  void cleanup() { scratch.reset(); }

  // The ini does not exist yet, so every control must show its built-in default.
  void firstStartShowsDefaults() {
    auto w = MakeWindow();
    QCOMPARE(w->windowTitle(), QString("Quirepage 2.02"));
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

  // The inner block destroys the first window before the second one reads the same ini.
  void settingsSurviveRestartButNotDpi() {
    {
      auto w = MakeWindow();
      Find<QSlider>(w.get(), "jpegquality")->setValue(90);
      Find<QComboBox>(w.get(), "dotsperinch")->setCurrentText("300");
      Find<QComboBox>(w.get(), "tiffcompression")->setCurrentText("CCITT G4");
      QTest::keyClicks(Find<QLineEdit>(w.get(), "copyrighttag"), "(c) Test");
      Find<QLineEdit>(w.get(), "savein")->setText("/tmp/somewhere/");
      // QLineEdit::setText does not emit textEdited, so the signal is sent by hand, as a user's
      // typing would send it.
      emit Find<QLineEdit>(w.get(), "savein")->textEdited("/tmp/somewhere/");
      // Start on an empty list saves the settings.
      Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
      QVERIFY(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().isEmpty());
    }
    auto w = MakeWindow();
    QCOMPARE(Find<QSlider>(w.get(), "jpegquality")->value(), 90);
    // Set to 300 before the restart, yet back to 150: the dpi choice is not carried over.
    QCOMPARE(ComboText(w.get(), "dotsperinch"), QString("150"));
    QCOMPARE(ComboText(w.get(), "tiffcompression"), QString("CCITT G4"));
    QCOMPARE(Find<QLineEdit>(w.get(), "copyrighttag")->text(), QString("(c) Test"));
    QCOMPARE(Find<QLineEdit>(w.get(), "savein")->text(), QString("/tmp/somewhere/"));
  }

  // A wrong value under every stored key: the window starts, says so once per key in the
  // words the command line uses, shows the defaults and runs with them.
  void wrongStoredValuesWarnOnceEachAndReadTheirDefaults() {
    std::vector<std::pair<std::string, std::string>> wrong;
    {
      QSettings store(ini, QSettings::IniFormat);
      for (const TSettingItem& item : SettingItems()) {
        // Items with no store key, and text or folder items, are skipped. Each other item gets a
        // value its type should refuse: "17" for items stored by index, "maybe" for switches,
        // "12abc" for whole numbers, and "a/b" for the rest.
        if (item.StoreKey == nullptr || item.Type == stText || item.Type == stFolder) continue;
        const std::string key = item.StoreKey;
        const std::string text = StoredByIndex(item) ? "17" : item.Type == stSwitch ? "maybe"
                                 : item.Type == stWhole                          ? "12abc"
                                                                                 : "a/b";
        store.setValue(QString::fromStdString("quirepage2/" + key), QString::fromStdString(text));
        wrong.emplace_back(key, text);
      }
    }
    WriteTiff((dir / "in" / "a.tif").string(), 2, 8, 8);
    auto w = MakeWindow();
    QStringList expected;
    for (const auto& [key, text] : wrong)
      expected << QString::fromStdString(StoredValueWarning(*FindStoredItem(key), key, text, ini.toStdString()));
    QStringList logged = Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().split('\n');
    // After the reversal, the log runs in SettingItems order, the same order in which expected was
    // built.
    std::reverse(logged.begin(), logged.end());  // newest first
    QCOMPARE(logged, expected);
    QCOMPARE(Find<QSlider>(w.get(), "percentage")->value(), 100);
    QCOMPARE(Find<QSlider>(w.get(), "jpegquality")->value(), 75);
    QCOMPARE(ComboText(w.get(), "zeropadding"), QString("4"));
    QCOMPARE(Find<QLineEdit>(w.get(), "pixelbudget")->text(), QString("1000"));
    QCOMPARE(Find<QLineEdit>(w.get(), "threads")->text(), QString("0"));
    QCOMPARE(Find<QLineEdit>(w.get(), "multitifffilename")->text(), QString("merged.tif"));
    QCOMPARE(ComboText(w.get(), "imageformat"), QString("Merge to a Single Multipages TIFF"));
    QVERIFY(Find<QCheckBox>(w.get(), "verifycopies")->isChecked());
    // A real run with the fallback values must succeed: two pages merged into merged.tif with no
    // error shown.
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    QVERIFY2(dialogs->Errors.isEmpty(), qPrintable(dialogs->Errors.join("\n")));
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 2);
  }

  // A setting the run cannot take is named, with its value and what is accepted, before
  // anything starts.
  void startNamesASettingTheRunCannotTake() {
    WriteTiff((dir / "in" / "a.tif").string(), 1, 8, 8);
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    auto* budget = Find<QLineEdit>(w.get(), "pixelbudget");
    budget->selectAll();
    // After selectAll, the typed text replaces the field's contents rather than being added to
    // them.
    QTest::keyClicks(budget, "12abc");
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    // Exactly one error, worded by SettingProblem for this item. No output file and an empty log
    // show that the run never began.
    QCOMPARE(dialogs->Errors, QStringList{QString::fromStdString(
                                  SettingProblem(*FindSettingItem("pixelbudget"), "12abc"))});
    QVERIFY(dialogs->Errors[0].contains("Pixel Budget"));
    QVERIFY(!fs::exists(dir / "out" / "merged.tif"));
    QVERIFY(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().isEmpty());
  }

  // The close is refused when the answer is no, yet the changed percentage is still written to the
  // ini.
  void closeAnsweredNoKeepsWindowAndSaves() {
    auto w = MakeWindow();
    Find<QSlider>(w.get(), "percentage")->setValue(40);
    dialogs->Answers = {false};
    QVERIFY(!w->close());
    QVERIFY(w->isVisible());
    QCOMPARE(dialogs->Questions.value(0), QString("Do You Want to Exit?"));
    TBatchSettings s;
    TSettingsStore(ini.toStdString()).Load(s);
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
    // Answered no, so only in/a.tif is added: one more row.
    dialogs->Answers = {false};  // no sub-folders
    Find<QPushButton>(w.get(), "AdvSmoothButton2")->click();
    QCOMPARE(grid->rowCount(), 2);
    // Answered yes, so in/a.tif and sub/b.TIF are both added. The count goes from 2 to 4, which
    // means a file already listed is listed again.
    dialogs->Answers = {true};
    Find<QPushButton>(w.get(), "AdvSmoothButton2")->click();
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->item(3, 0)->text(), QString("b.TIF"));
    QCOMPARE(grid->item(3, 1)->text(), QString("2"));
    QVERIFY(grid->item(3, 2)->text().endsWith("/sub/"));

    // in/a.tiff is never written, yet it still gets a row: a dropped path is taken by its
    // extension.
    w->DropFiles({QString::fromStdString((dir / "in" / "sub" / "b.TIF").string()), "/x/notes.txt",
                  QString::fromStdString((dir / "in" / "a.tiff").string())});
    QCOMPARE(grid->rowCount(), 6);  // .TIF and .tiff taken, .txt skipped
    QCOMPARE(Find<QLabel>(w.get(), "statuspanel1")->text(), QString("6 Files"));

    auto* remove = w->findChild<QAction*>("Delete1");
    auto* preview = w->findChild<QAction*>("PreviewImage1");
    grid->clearSelection();
    // Remove and preview are available only while a row is selected.
    QVERIFY(!remove->isEnabled() && !preview->isEnabled());
    grid->selectRow(1);
    QVERIFY(remove->isEnabled() && preview->isEnabled());
    remove->trigger();
    QCOMPARE(grid->rowCount(), 5);
    // The engine's file list shrinks with the grid, so the two stay the same length.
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
    // The preview image is twice the view's width in pixels. For a view 400 wide, that is an
    // 800-wide image of the 300-wide page.
    QCOMPARE(view->Image().width(), 2 * view->width());
    // The selector is zero-based, so index 3 is the fourth page, and the engine's read index
    // follows it.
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
    // Set before Start, so the whole first run uses no compression.
    Find<QComboBox>(w.get(), "tiffcompression")->setCurrentText("None");

    // While the run yields: controls are disabled, and a setting changed now applies
    // from the next page on (the second page goes out as its own file).
    bool sawDisabled = false;
    // Counts poll ticks seen while a run is active. These ticks can only happen if the run lets
    // the event loop turn while click() has not yet returned.
    int yields = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (!w->RunActive()) return;
      ++yields;
      // During the run, Start and Load must be disabled and Stop enabled. One such tick is enough.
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
    // Five pages in all: three from a.tif and two from b.tif.
    QCOMPARE(Find<QProgressBar>(w.get(), "progbar")->value(), 5);
    QCOMPARE(Find<QProgressBar>(w.get(), "progbar")->maximum(), 5);
    QVERIFY(!Find<TPreviewView>(w.get(), "previewpic")->Image().isNull());
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 5);
    QVERIFY(Find<QPushButton>(w.get(), "AdvSmoothButton4")->isEnabled());

    // Stop after the second page: the window says "Stopped." and counts what is on disk.
    Find<QPlainTextEdit>(w.get(), "Memo1")->clear();
    // The second run is stopped by clicking Stop once the counts show two pages written.
    auto* counts = Find<QLabel>(w.get(), "statusrun");
    bool stopped = false;
    QTimer poll2;
    connect(&poll2, &QTimer::timeout, this, [&] {
      if (!stopped && counts->text().startsWith("2 written")) {
        Find<QPushButton>(w.get(), "AdvSmoothButton5")->click();
        stopped = true;
      }
    });
    poll2.start(0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    poll2.stop();
    const QString log2 = Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText();
    // The complete file of the first run stays; the stopped run's pages go beside it.
    QVERIFY2(log2.startsWith("Stopped.\nStopped: merged.tif is left as it was; the pages written are in "
                             "merged (stopped).tif\nMerging and Saving merged.tif\nStopping Process Now\n"
                             "Processing a.tif Page 3"),
             qPrintable(log2));
    // Of the five pages, two were written and three were never reached.
    QCOMPARE(counts->text(), QString("2 written, 0 failed, 3 not done"));
    // The first run's merged.tif keeps its five pages. The two pages of the stopped run go to the
    // separate "(stopped)" file.
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 5);
    QCOMPARE(TiffPages((dir / "out" / "merged (stopped).tif").string()), 2);
  }

  // Mode, merge name and output folder switched during a run change nothing of it (their
  // editors are disabled); a text typed into the inspector reaches the pages started
  // after it, whole.
  void fixedSettingsHoldAndATypedTextAppliesWholeFromTheNextPage() {
    // Eight pages across two files, so the switch after two pages leaves six still to come.
    WriteTiff((dir / "in" / "a.tif").string(), 4, 40, 30);
    WriteTiff((dir / "in" / "b.tif").string(), 4, 40, 30);
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    auto* copyright = Find<QLineEdit>(w.get(), "copyrighttag");
    QTest::keyClicks(copyright, "(c) Old");
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string()),
                      QString::fromStdString((dir / "in" / "b.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    auto* counts = Find<QLabel>(w.get(), "statusrun");
    auto* mode = Find<QComboBox>(w.get(), "imageformat");
    auto* name = Find<QLineEdit>(w.get(), "multitifffilename");
    auto* folder = Find<QLineEdit>(w.get(), "savein");
    bool switched = false, disabled = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      // Acts once, after two pages are written, so the change lands in the middle of the run.
      if (switched || !counts->text().startsWith("2 written")) return;
      switched = true;
      disabled = !mode->isEnabled() && !name->isEnabled() && !folder->isEnabled() &&
                 !Find<QWidget>(w.get(), "zeropadding")->isEnabled() && copyright->isEnabled();
      mode->setCurrentText("Extract to Multiple Single Page JPEG");
      name->setText("other.tif");
      emit name->textEdited("other.tif");
      folder->setText(QString::fromStdString((dir / "elsewhere").string()));
      emit folder->textEdited(folder->text());
      copyright->selectAll();
      QTest::keyClicks(copyright, "(c) Audit 2026");
    });
    poll.start(0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    poll.stop();
    QVERIFY(switched);
    QVERIFY(disabled);
    QVERIFY(mode->isEnabled() && name->isEnabled() && folder->isEnabled());
    // Every page is in the merged file, none failed, nothing went elsewhere.
    QCOMPARE(counts->text(), QString("8 written, 0 failed"));
    QVERIFY(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().startsWith("All Done.\nMerging and Saving merged.tif"));
    // Neither the new folder nor the new merge name was used by the running batch.
    QVERIFY(!fs::exists(dir / "elsewhere"));
    QVERIFY(!fs::exists(dir / "out" / "other.tif"));
    std::vector<std::string> texts;
    // Passing null removes libtiff's warning handler, so reading the file prints no warnings.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen((dir / "out" / "merged.tif").string().c_str(), "r");
    QVERIFY(t != nullptr);
    // Walks every directory of the merged file, one per page. A page without the tag records an
    // empty string, which fails the checks below.
    do {
      char* c = nullptr;
      texts.push_back(TIFFGetField(t, TIFFTAG_COPYRIGHT, &c) && c != nullptr ? c : "");
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    QCOMPARE(texts.size(), std::size_t(8));
    // The old text up to the page started after the typing, the whole new one from there.
    QCOMPARE(texts.front(), std::string("(c) Old"));
    QCOMPARE(texts.back(), std::string("(c) Audit 2026"));
    // Each page carries one whole text, and once the new one appears every later page has it. A
    // part-typed text on any page would fail here.
    for (std::size_t i = 1; i < texts.size(); ++i) {
      QVERIFY2(texts[i] == "(c) Old" || texts[i] == "(c) Audit 2026", texts[i].c_str());
      if (texts[i - 1] == "(c) Audit 2026") QCOMPARE(texts[i], std::string("(c) Audit 2026"));
    }
    // After the run the switched settings are the window's, for the next run.
    QCOMPARE(w->Engine().Settings().imageformat, std::string(kExtractJPEG));
    QCOMPARE(w->Engine().Settings().copyrighttag, std::string("(c) Audit 2026"));
    QCOMPARE(copyright->text(), QString("(c) Audit 2026"));
  }

  void clickPreviewsTheRowAndRemoveActsOnTheHighlightedRows() {
    WriteTiff((dir / "in" / "a.tif").string(), 3, 30, 20);
    WriteTiff((dir / "in" / "b.tif").string(), 5, 30, 20);
    WriteTiff((dir / "in" / "c.tif").string(), 2, 30, 20);
    auto w = MakeWindow();
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    auto* pc = Find<QComboBox>(w.get(), "pagecounter");
    auto* view = Find<TPreviewView>(w.get(), "previewpic");
    for (const char* f : {"a.tif", "b.tif", "c.tif"}) dialogs->Files << QString::fromStdString((dir / "in" / f).string());
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    // A click on a row shows its first page; the selector lists that file's pages.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualItemRect(grid->item(1, 0)).center());
    QVERIFY(!view->Image().isNull());
    QCOMPARE(pc->count(), 5);
    QCOMPARE(w->Engine().WorkPic().IO.Params().ImageIndex(), 0);
    w->pagecounterChange(4);
    QCOMPARE(w->Engine().WorkPic().IO.Params().ImageIndex(), 4);
    // Highlighting another row by keyboard, then "Preview Image": that row is shown.
    grid->setCurrentCell(2, 0);
    w->findChild<QAction*>("PreviewImage1")->trigger();
    QCOMPARE(pc->count(), 2);
    w->pagecounterChange(1);
    QCOMPARE(w->Engine().WorkPic().IO.Params().ImageIndex(), 1);
    // A double-click previews too.
    view->Clear();
    emit grid->cellDoubleClicked(0, 0);
    QVERIFY(!view->Image().isNull());
    QCOMPARE(pc->count(), 3);
    // Several rows at once, with the Delete key on the list.
    grid->clearSelection();
    grid->selectRow(0);
    // Rows 0 and 2 (a.tif and c.tif) are both selected, and one Delete removes them both.
    grid->selectionModel()->select(grid->model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    w->activateWindow();
    grid->setFocus();
    // Key presses reach the grid only when the window is active and the grid has focus.
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QTest::keyClick(grid, Qt::Key_Delete);
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->item(0, 0)->text(), QString("b.tif"));
    // a.tif was the previewed file and it is gone, so the preview is cleared.
    QVERIFY(view->Image().isNull());
    // The removed file is not previewed again: the remaining row is.
    grid->selectRow(0);
    w->findChild<QAction*>("PreviewImage1")->trigger();
    QCOMPARE(pc->count(), 5);
  }

  void droppedFolderIsSearchedInNaturalOrder() {
    for (const char* f : {"scan10.tif", "scan2.tif", "B.tif", "a.tif", "sub/scan1.tif"})
      WriteTiff((dir / "in" / f).string(), 1, 8, 8);
    auto w = MakeWindow();
    dialogs->Answers = {true};  // include sub-folders
    w->DropFiles({QString::fromStdString((dir / "in").string())});
    QCOMPARE(dialogs->Questions.value(0), QString("Do You Want Include Files from the Sub-Folders Too?"));
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    QStringList names;
    for (int r = 0; r < grid->rowCount(); ++r) names << grid->item(r, 0)->text();
    // Case is ignored and numbers compare by value (scan2 before scan10). The sub-folder's file
    // comes after all of the top folder's files.
    QCOMPARE(names, (QStringList{"a.tif", "B.tif", "scan2.tif", "scan10.tif", "scan1.tif"}));
  }

  void startWithoutOutputFolderAsksForOne() {
    WriteTiff((dir / "in" / "a.tif").string(), 1, 8, 8);
    auto w = MakeWindow();
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    // Cancelled: nothing runs and nothing fails.
    dialogs->Folder.clear();
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    QCOMPARE(dialogs->FolderTitles.size(), 1);
    QVERIFY(dialogs->Errors.isEmpty());
    QVERIFY(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().isEmpty());
    // Chosen: the folder is set and the run writes there.
    dialogs->Folder = QString::fromStdString((dir / "out").string());
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    QVERIFY(dialogs->Errors.isEmpty());
    // The chosen folder is stored with a trailing slash.
    QCOMPARE(Find<QLineEdit>(w.get(), "savein")->text(), dialogs->Folder + "/");
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 1);
  }

  void runShowsPageCountsAndMarksAFailedPage() {
    WriteTiff((dir / "in" / "a.tif").string(), 2, 8, 8);
    std::ofstream(dir / "in" / "bad.tif", std::ios::binary) << "II*\0no TIFF";
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string()),
                      QString::fromStdString((dir / "in" / "bad.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    auto* bar = Find<QProgressBar>(w.get(), "progbar");
    auto* counts = Find<QLabel>(w.get(), "statusrun");
    QStringList seen;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (w->RunActive()) seen << bar->text() + " | " + counts->text();
    });
    poll.start(0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    poll.stop();
    // Three steps: a.tif's two pages plus one for bad.tif. After the first page, the bar and
    // counts read "page 1 of 3" and "1 written, 0 failed".
    QVERIFY2(seen.join("\n").contains("page 1 of 3 | 1 written, 0 failed"), qPrintable(seen.join("\n")));
    QCOMPARE(bar->text(), QString("page 3 of 3"));
    QCOMPARE(counts->text(), QString("2 written, 1 failed"));
    QVERIFY(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().startsWith("Done, with failures: 2 written, 1 failed.\n"));
    // The failure's line is marked, the others are not.
    auto* memo = Find<QPlainTextEdit>(w.get(), "Memo1");
    for (QTextBlock b = memo->document()->firstBlock(); b.isValid(); b = b.next()) {
      // A line counts as marked when its first fragment is bold. Only the "Cannot read bad.tif"
      // line may be bold.
      const bool marked = b.begin().fragment().charFormat().fontWeight() == QFont::Bold;
      QCOMPARE(marked, b.text().startsWith("Cannot read bad.tif: "));
    }

    // A merge that cannot be saved: its pages count as not written.
    Find<QComboBox>(w.get(), "imageformat")->setCurrentText("Merge to a Single Multipages TIFF");
    const fs::path target = dir / "out" / "merged.tif";
    // Makes sure nothing is at the target path before the second run starts.
    fs::remove_all(target);
    Find<QPushButton>(w.get(), "AdvSmoothButton3")->click();
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    bool blocked = false;
    QTimer poll2;
    connect(&poll2, &QTimer::timeout, this, [&] {
      if (blocked || !counts->text().startsWith("1 written")) return;
      blocked = true;
      // After the first page, a folder takes the merged file's name, so the final save cannot
      // write there.
      fs::create_directories(target / "keep");  // a folder takes the target's name
    });
    poll2.start(0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    poll2.stop();
    QVERIFY(blocked);
    // Once the save fails, both pages already counted as written are counted as failed instead.
    QCOMPARE(counts->text(), QString("0 written, 2 failed"));
    const QStringList lines = Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText().split('\n');
    QCOMPARE(lines[0], QString("Done, with failures: 0 written, 2 failed."));
    QVERIFY2(lines[1].startsWith("Not saved merged.tif: ") && lines[1].endsWith("; its 2 pages are not written"),
             qPrintable(lines[1]));
    // The blocking folder is left in place.
    QVERIFY(fs::is_directory(target));
  }

  // The run works on a thread of its own, several pages at once; its lines, progress
  // and preview reach the window in order, and the window's timers run meanwhile.
  void runGoesOffTheWindowThreadAndItsLogArrives() {
    WriteTiff((dir / "in" / "a.tif").string(), 6, 300, 200);
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    auto* threads = Find<QLineEdit>(w.get(), "threads");
    // Typing into the threads field changes the engine's setting at once, without pressing Start.
    threads->setFocus();
    threads->selectAll();
    QTest::keyClicks(threads, "2");
    QCOMPARE(w->Engine().Settings().threads, std::string("2"));
    QVERIFY(Find<QCheckBox>(w.get(), "reencode") != nullptr);
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    int ticks = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (w->RunActive()) ++ticks;
    });
    poll.start(0);
    Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
    poll.stop();
    QVERIFY(ticks > 0);
    // The run recorded a thread id, and it is not the test's own thread.
    QVERIFY(w->LastRunThread() != std::thread::id());
    QVERIFY(w->LastRunThread() != std::this_thread::get_id());
    QVERIFY(!w->RunActive());
    QStringList expected = {"All Done.", "Merging and Saving merged.tif"};
    // Even with two threads, the log lines arrive in page order: newest first, so page 6 is at the
    // top.
    for (int page = 6; page >= 1; --page) expected << QString("Processing a.tif Page %1").arg(page);
    QCOMPARE(Find<QPlainTextEdit>(w.get(), "Memo1")->toPlainText(), expected.join("\n"));
    QCOMPARE(Find<QProgressBar>(w.get(), "progbar")->value(), 6);
    QVERIFY(!Find<TPreviewView>(w.get(), "previewpic")->Image().isNull());
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 6);
  }

  void keyboardLoadsStartsAndStops() {
    WriteTiff((dir / "in" / "a.tif").string(), 3, 40, 30);
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    grid->setFocus();
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    // Ctrl+O loads through the dialog, F5 starts, and Ctrl+Return starts too. The output is
    // deleted between the two starts so each one is seen to write it.
    QTest::keyClick(grid, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(grid->rowCount(), 1);
    QTest::keyClick(grid, Qt::Key_F5);
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 3);
    fs::remove(dir / "out" / "merged.tif");
    QTest::keyClick(grid, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(TiffPages((dir / "out" / "merged.tif").string()), 3);
    // Esc during a run stops it after the page in hand.
    bool pressed = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      // Sends Esc once, at the first tick while a run is active.
      if (w->RunActive() && !pressed) {
        pressed = true;
        QTest::keyClick(grid, Qt::Key_Escape);
      }
    });
    poll.start(0);
    QTest::keyClick(grid, Qt::Key_F5);
    poll.stop();
    QVERIFY(pressed);
    // The run is on its own thread: the Esc may reach it before its first page (a
    // stop without a line, as between files) or at a page.
    QVERIFY(w->Engine().Stats().Stopped);
  }

  void wheelOverAnUnfocusedEditorScrollsTheInspector() {
    auto w = MakeWindow();
    auto* inspector = Find<QTreeWidget>(w.get(), "NextInspector1");
    w->findChild<QDockWidget*>("LMDDockPanel4")->raise();
    // The inspector is shortened so it has something to scroll.
    inspector->resize(inspector->width(), 120);  // short enough to scroll
    QApplication::processEvents();
    auto* format = Find<QComboBox>(w.get(), "imageformat");
    auto* padding = Find<QComboBox>(w.get(), "zeropadding");
    auto* quality = Find<QSlider>(w.get(), "jpegquality");
    // Sends one wheel notch downward (delta −120) at (5, 5) inside the target, with no buttons or
    // modifiers held.
    auto wheel = [](QWidget* target) {
      QWheelEvent e(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(target, &e);
    };
    const int before = inspector->verticalScrollBar()->value();
    for (QWidget* e : std::initializer_list<QWidget*>{format, padding, quality}) wheel(e);
    // Without focus, none of the three editors changed its value.
    QCOMPARE(format->currentIndex(), 0);
    QCOMPARE(padding->currentText(), QString("4"));
    QCOMPARE(quality->value(), 75);
    // The inspector scrolled instead, unless it has nothing to scroll (a maximum of 0).
    QVERIFY(inspector->verticalScrollBar()->maximum() == 0 || inspector->verticalScrollBar()->value() > before);
    // With keyboard focus the editor takes the wheel.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    padding->setFocus();
    QVERIFY(padding->hasFocus());
    wheel(padding);
    // With focus, the combo box takes the wheel and its value moves off 4.
    QVERIFY(padding->currentText() != "4");
    // Captions fit their column, and each has a tooltip.
    const QFontMetrics fm(inspector->font());
    for (QTreeWidgetItemIterator it(inspector); *it; ++it) {
      if ((*it)->childCount() > 0 && (*it)->parent() == nullptr) continue;  // the group header
      QCOMPARE((*it)->toolTip(0), (*it)->text(0));
      // Items under a group under a top-level item are indented twice, others once. The caption's
      // width plus that indentation must fit column 0.
      const int depth = (*it)->parent() != nullptr && (*it)->parent()->parent() != nullptr ? 2 : 1;
      QVERIFY2(fm.horizontalAdvance((*it)->text(0)) + depth * inspector->indentation() <= inspector->columnWidth(0),
               qPrintable((*it)->text(0)));
    }
  }

  void growingWindowGivesTheHeightToTheList() {
    auto w = MakeWindow();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Gives the window time to finish its first layout before the sizes are measured.
    QTest::qWait(50);
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    auto* memo = Find<QPlainTextEdit>(w.get(), "Memo1");
    auto* save = Find<QLineEdit>(w.get(), "savein")->parentWidget();
    const int list0 = grid->height(), memo0 = memo->height(), save0 = save->height();
    w->resize(w->width(), w->height() + 300);
    QTest::qWait(50);
    QApplication::processEvents();
    // Of the 300 extra pixels, the list must get at least 250. The log and the save-in row may
    // change by at most 10 each.
    QVERIFY2(grid->height() >= list0 + 250, qPrintable(QString("%1 -> %2").arg(list0).arg(grid->height())));
    QVERIFY2(std::abs(memo->height() - memo0) <= 10, qPrintable(QString("%1 -> %2").arg(memo0).arg(memo->height())));
    QVERIFY2(std::abs(save->height() - save0) <= 10, qPrintable(QString("%1 -> %2").arg(save0).arg(save->height())));
  }

  void helpSaysWhereTheManualIsWhenItCannotBeShown() {
    auto w = MakeWindow();
    // The manual is looked for next to the executable. An empty file is made there if none exists,
    // and removed at the end.
    const QString manual = QCoreApplication::applicationDirPath() + "/quirepage2help.pdf";
    const bool existed = QFileInfo::exists(manual);
    if (!existed) QFile(manual).open(QIODevice::WriteOnly);
    dialogs->ViewerAvailable = false;
    Find<QPushButton>(w.get(), "AdvSmoothButton7")->click();
    // The window asks to open exactly the manual's path.
    QCOMPARE(dialogs->Opened, QStringList{manual});
    // No viewer is no failure of the program: a notice, not an error.
    QVERIFY(dialogs->Errors.isEmpty());
    QCOMPARE(dialogs->Notices.size(), 1);
    QVERIFY2(dialogs->Notices[0].contains(manual), qPrintable(dialogs->Notices[0]));
    dialogs->ViewerAvailable = true;
    Find<QPushButton>(w.get(), "AdvSmoothButton7")->click();
    // With a viewer, the second click adds no notice.
    QCOMPARE(dialogs->Notices.size(), 1);
    if (!existed) QFile::remove(manual);

    // The real dialog: an information box whose path can be selected and copied.
    TQtDialogProvider real;
    QString seen;
    // A zero-delay timer fires once the box's own modal loop is running. It records the box's
    // icon, text and text flags, then accepts the box so ShowInformation returns. If no modal box
    // is found, seen stays empty and the compare fails.
    QTimer::singleShot(0, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      seen = QString("%1|%2|%3").arg(box->icon()).arg(box->text()).arg(int(box->textInteractionFlags()));
      box->accept();
    });
    real.ShowInformation(w.get(), "The manual is at " + manual);
    // The path in the box must be selectable by both mouse and keyboard.
    const int selectable = int(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QCOMPARE(seen, QString("%1|The manual is at %2|%3").arg(QMessageBox::Information).arg(manual).arg(selectable));
  }

  void clearListResetsTheLastRunsCounts() {
    WriteTiff((dir / "in" / "a.tif").string(), 2, 8, 8);
    auto w = MakeWindow();
    Find<QLineEdit>(w.get(), "savein")->setText(QString::fromStdString((dir / "out").string()));
    dialogs->Files = {QString::fromStdString((dir / "in" / "a.tif").string())};
    auto* bar = Find<QProgressBar>(w.get(), "progbar");
    auto* counts = Find<QLabel>(w.get(), "statusrun");
    // Two rounds with the same results show that counts and progress start fresh after Clear List
    // instead of adding up.
    for (int round = 0; round < 2; ++round) {
      Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
      Find<QPushButton>(w.get(), "AdvSmoothButton4")->click();
      QCOMPARE(bar->text(), QString("page 2 of 2"));
      QCOMPARE(counts->text(), QString("2 written, 0 failed"));
      Find<QPushButton>(w.get(), "AdvSmoothButton3")->click();
      QCOMPARE(bar->text(), QString());
      QCOMPARE(counts->text(), QString());
      // Removed so each round starts with no merged.tif in out.
      fs::remove(dir / "out" / "merged.tif");
    }
  }

  void rowNumbersFollowTheRowsAsShown() {
    for (const char* name : {"a.tif", "b.tif", "c.tif", "d.tif"}) WriteTiff((dir / "in" / name).string(), 1, 8, 8);
    auto w = MakeWindow();
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    QHeaderView* vh = grid->verticalHeader();
    // Each row shown, top to bottom: "number name".
    auto shown = [&] {
      QStringList rows;
      for (int v = 0; v < grid->rowCount(); ++v) {
        // logicalIndex maps the visual position v to the model row shown there, and the row number
        // is read from that row's header.
        const int r = vh->logicalIndex(v);
        rows << grid->model()->headerData(r, Qt::Vertical).toString() + " " + grid->item(r, 0)->text();
      }
      return rows.join(", ");
    };
    auto load = [&](QStringList names) {
      dialogs->Files.clear();
      for (const QString& n : names) dialogs->Files << QString::fromStdString((dir / "in").string()) + "/" + n;
      Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    };
    load({"a.tif", "b.tif", "c.tif"});
    // Visual order after this move: c, a, b. The numbers must follow that order, not the model
    // rows.
    vh->moveSection(2, 0);  // c dragged to the top
    QCOMPARE(shown(), QString("1 c.tif, 2 a.tif, 3 b.tif"));
    // Moves a from visual position 1 to position 2, giving c, b, a.
    vh->moveSection(1, 2);  // a below b
    QCOMPARE(shown(), QString("1 c.tif, 2 b.tif, 3 a.tif"));
    // A newly loaded file goes to the bottom with the next number.
    load({"d.tif"});
    QCOMPARE(shown(), QString("1 c.tif, 2 b.tif, 3 a.tif, 4 d.tif"));
    grid->clearSelection();
    // b is the file at visual position 1.
    grid->selectRow(vh->logicalIndex(1));  // b
    w->findChild<QAction*>("Delete1")->trigger();
    QCOMPARE(shown(), QString("1 c.tif, 2 a.tif, 3 d.tif"));
    // The engine's file list follows the visual order c, a, d, so its index 1 is a.tif.
    QCOMPARE(w->Engine().Files()[1].col_filename, std::string("a.tif"));
  }

  // Each column's caption, drawn as the header aligns it, lies inside the list's
  // visible width at the usual screen size and at the smallest the window allows.
  void columnCaptionsVisibleAtEverySize() {
    // A long folder name makes the path column wider than the list.
    const fs::path deep = dir / "in" / std::string(120, 'p');
    // A folder name of 120 'p' characters makes the path column wider than the list.
    fs::create_directories(deep);
    WriteTiff((deep / "a.tif").string(), 1, 8, 8);
    auto w = MakeWindow();
    auto* grid = Find<QTableWidget>(w.get(), "filelist");
    dialogs->Files = {QString::fromStdString((deep / "a.tif").string())};
    Find<QPushButton>(w.get(), "AdvSmoothButton1")->click();
    QHeaderView* header = grid->horizontalHeader();
    // Checks both the 1024×768 window and the window's own minimum size.
    for (const QSize size : {QSize(1024, 768), w->minimumSize()}) {
      w->resize(size);
      QTest::qWait(50);
      QApplication::processEvents();
      const int visible = header->viewport()->width();
      for (int c = 0; c < grid->columnCount(); ++c) {
        const QString caption = grid->model()->headerData(c, Qt::Horizontal).toString();
        const QVariant a = grid->model()->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole);
        // Uses the section's own alignment if it has one, otherwise the header's default, just as
        // the header draws it.
        const auto align = a.isValid() ? Qt::Alignment(a.toInt()) : header->defaultAlignment();
        const QRect section(header->sectionViewportPosition(c), 0, header->sectionSize(c), header->height());
        const QSize text(header->fontMetrics().horizontalAdvance(caption), header->fontMetrics().height());
        // Places a box the size of the caption inside its section as the header would. Every
        // caption must lie within [0, visible).
        const QRect drawn = QStyle::alignedRect(Qt::LeftToRight, align, text, section);
        QVERIFY2(drawn.left() >= 0 && drawn.right() < visible,
                 qPrintable(QString("%1 at %2x%3: %4..%5 of %6")
                                .arg(caption).arg(size.width()).arg(size.height())
                                .arg(drawn.left()).arg(drawn.right()).arg(visible)));
      }
    }
  }
};

// Builds the application and runs every private slot as a test, with init before and cleanup after
// each one.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
