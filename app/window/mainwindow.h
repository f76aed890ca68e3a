// The Quirepage main window: toolbar, five docking panels, status bar, and the
// window side of the batch engine's host interface.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine/batch.h"
#include "app/engine/host.h"
#include "app/store/settingsstore.h"
#include "app/window/dialogs.h"

class QComboBox;
class QDockWidget;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace quire {

class TPreviewView;
class TSettingsInspector;
class Taboutbox;

class TForm2 : public QMainWindow, public IEngineHost {
  Q_OBJECT
public:
  // The window takes the store to load from and save to, and the dialogs to ask with.
  TForm2(std::unique_ptr<TSettingsStore> store, std::unique_ptr<IDialogProvider> dialogs,
         QWidget* parent = nullptr);
  ~TForm2() override;

  TBatchEngine& Engine() { return *fEngine; }
  bool RunActive() const { return fRunOnThread || fEngine->Running(); }
  // The thread the last run went on (never the window's own).
  std::thread::id LastRunThread() const { return fLastRunThread; }

  // IEngineHost
  void LogLine(const std::string& line) override;
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  void ProcessMessages() override;
  void SetPageNumberText(const std::string& text) override;
  void SetPageList(int count, int selectedIndex) override;
  int PreviewWidth() override;
  void ShowPreview(const TIEBitmap& page) override;
  void ClearPreview() override;
  void SaveSettings() override;
  void RunEvent(const TRunEvent& event) override;

  // Commands (also reachable from tests).
  void AdvSmoothButton1Click();  // Load Files
  void AdvSmoothButton2Click();  // Load Folders
  void AdvSmoothButton3Click();  // Clear List
  void AdvSmoothButton4Click();  // Start
  void AdvSmoothButton5Click();  // Stop
  void AdvSmoothButton7Click();  // Help
  void AdvSmoothButton8Click();  // About
  bool ConfirmExit();
  void DropFiles(const QStringList& paths);
  void Delete1Click();
  void PreviewImage1Click();
  void pagecounterChange(int index);
  void filelistCellClick(int row);
  // Shows the first page of a row in the preview, as "Preview Image" does.
  void PreviewRow(int row);

protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  class TRunRelay;
  // Runs the engine's Start on a thread of its own; the window's events go on meanwhile.
  void RunOffThread();
  // One yield of the run: the window's pending events, then the live settings as the
  // editors hold them go to the engine.
  void RunYield();
  // A setting edited in the window goes to the engine at once when no run goes on.
  void EditSetting(const std::string& name, const std::string& value);
  bool EngineReachable() const { return !fRunOnThread || fInRunYield; }
  void BuildToolbar();
  void BuildDocks();
  void BuildStatusBar();
  void BuildShortcuts();
  QString ManualPath() const;
  void FormCreate();
  void UpdateFileCount();
  void FitColumns();
  void AddRows(int from);
  void NumberRows();
  void SyncListFromGrid();
  void UpdateActions();
  void ShowError(const QString& text);
  int SelectedRow() const;
  std::string RowPath(int row) const;

  std::unique_ptr<TSettingsStore> fStore;
  std::unique_ptr<IDialogProvider> fDialogs;
  std::unique_ptr<TRunRelay> fRelay;
  std::unique_ptr<TBatchEngine> fEngine;
  bool fRunOnThread = false;  // a run started here has not returned yet
  bool fInRunYield = false;   // the run waits for the window: its engine may be touched
  std::thread::id fLastRunThread;
  Taboutbox* fAbout = nullptr;

  // The toolbar, left to right.
  QPushButton* fLoadFilesButton = nullptr;
  QPushButton* fLoadFoldersButton = nullptr;
  QPushButton* fClearButton = nullptr;
  QPushButton* fStartButton = nullptr;
  QPushButton* fStopButton = nullptr;
  QPushButton* fHelpButton = nullptr;
  QPushButton* fAboutButton = nullptr;
  QPushButton* fExitButton = nullptr;
  QTableWidget* filelist = nullptr;
  TSettingsInspector* NextInspector1 = nullptr;
  TPreviewView* previewpic = nullptr;
  QComboBox* pagecounter = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QLineEdit* savein = nullptr;
  QPushButton* saveinButton = nullptr;
  QLabel* statusNotice = nullptr;
  QLabel* statusCount = nullptr;
  QProgressBar* progbar = nullptr;
  QMenu* PopupActionBar1 = nullptr;
  QAction* PreviewImage1 = nullptr;
  QAction* Delete1 = nullptr;
  QDockWidget* LMDDockPanel1 = nullptr;
  QDockWidget* fStatusDock = nullptr;
  QDockWidget* fSaveDock = nullptr;
  QLabel* statusRun = nullptr;
  int fRunWritten = 0, fRunFailed = 0, fRunNotDone = 0;
  void ShowRunCounts();
  // Height the log keeps when the window grows.
  int fStatusHeight = 130, fLastWindowHeight = 0;

  std::string nowfile;
  std::string displayfile;
  QString bintype;
  bool fExitAfterRun = false;
  bool fExiting = false;
};

}  // namespace quire
