#include "app/window/mainwindow.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDockWidget>
#include <QDir>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeySequence>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextCursor>
#include <QThread>
#include <QUrl>

#include <exception>

#include "app/engine/filelist.h"
#include "app/window/aboutbox.h"
#include "app/window/settingsview.h"
#include "app/window/previewview.h"

namespace quire {

namespace {

enum Glyph { gFiles, gFolder, gClear, gStart, gStop, gExit, gNone };

// Small toolbar pictures, drawn so the program ships no image files.
QIcon DrawGlyph(Glyph g) {
  if (g == gNone) return {};
  QPixmap pm(24, 24);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(0x2f, 0x4f, 0x6f), fill(0xdc, 0xe8, 0xf2);
  p.setPen(QPen(ink, 1.6));
  p.setBrush(fill);
  switch (g) {
    case gFiles: {
      p.drawRect(QRectF(7, 3, 12, 16));
      p.drawRect(QRectF(4, 6, 12, 16));
      break;
    }
    case gFolder: {
      QPainterPath path;
      path.moveTo(3, 7);
      path.lineTo(9, 7);
      path.lineTo(11, 9);
      path.lineTo(21, 9);
      path.lineTo(21, 20);
      path.lineTo(3, 20);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case gClear:
      p.setPen(QPen(QColor(0xa0, 0x3a, 0x3a), 3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(6, 6, 18, 18);
      p.drawLine(18, 6, 6, 18);
      break;
    case gStart: {
      p.setBrush(QColor(0x3c, 0x8a, 0x4e));
      p.setPen(Qt::NoPen);
      const QPointF tri[3] = {{7, 4}, {20, 12}, {7, 20}};
      p.drawPolygon(tri, 3);
      break;
    }
    case gStop:
      p.setBrush(QColor(0xb0, 0x4a, 0x3a));
      p.setPen(Qt::NoPen);
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      break;
    case gExit:
      p.drawRect(QRectF(4, 3, 10, 18));
      p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(11, 12), QPointF(21, 12));
      p.drawLine(QPointF(17, 8), QPointF(21, 12));
      p.drawLine(QPointF(17, 16), QPointF(21, 12));
      break;
    case gNone:
      break;
  }
  return QIcon(pm);
}

constexpr int kColName = 0, kColPages = 1, kColPath = 2;

}  // namespace

// The engine's host. Calls made on the window's thread go straight to the window;
// calls from the run's thread are queued to it, in order, so only the window's
// thread touches widgets. A yield of the run waits until the window has served it.
class TForm2::TRunRelay : public IEngineHost {
public:
  explicit TRunRelay(TForm2& window) : fWindow(window) {}
  std::atomic<int> PreviewWidthNow{0};

  void LogLine(const std::string& line) override {
    Post([w = &fWindow, line] { w->LogLine(line); });
  }
  void LogProblem(const std::string& line) override {
    Post([w = &fWindow, line] { w->LogProblem(line); });
  }
  void SetProgressMax(int max) override {
    Post([w = &fWindow, max] { w->SetProgressMax(max); });
  }
  void SetProgressPosition(int position) override {
    Post([w = &fWindow, position] { w->SetProgressPosition(position); });
  }
  void ProcessMessages() override {
    if (OnWindowThread()) fWindow.ProcessMessages();
    else QMetaObject::invokeMethod(&fWindow, [w = &fWindow] { w->RunYield(); }, Qt::BlockingQueuedConnection);
  }
  void SetPageNumberText(const std::string& text) override {
    Post([w = &fWindow, text] { w->SetPageNumberText(text); });
  }
  void SetPageList(int count, int selectedIndex) override {
    Post([w = &fWindow, count, selectedIndex] { w->SetPageList(count, selectedIndex); });
  }
  int PreviewWidth() override { return OnWindowThread() ? fWindow.PreviewWidth() : PreviewWidthNow.load(); }
  void ShowPreview(const TIEBitmap& page) override {
    if (OnWindowThread()) {
      fWindow.ShowPreview(page);
      return;
    }
    // Converted here: the page belongs to the run, the picture is a copy.
    Post([w = &fWindow, image = BitmapToQImage(page)] { w->previewpic->SetImage(image); });
  }
  void ClearPreview() override {
    Post([w = &fWindow] { w->ClearPreview(); });
  }
  // The window saves before it starts a run.
  void SaveSettings() override {
    if (OnWindowThread()) fWindow.SaveSettings();
  }
  void RunEvent(const TRunEvent& event) override {
    Post([w = &fWindow, event] { w->RunEvent(event); });
  }

private:
  bool OnWindowThread() const { return QThread::currentThread() == fWindow.thread(); }
  template <class F>
  void Post(F f) {
    if (OnWindowThread()) f();
    else QMetaObject::invokeMethod(&fWindow, std::move(f), Qt::QueuedConnection);
  }
  TForm2& fWindow;
};

TForm2::TForm2(std::unique_ptr<TSettingsStore> store, std::unique_ptr<IDialogProvider> dialogs, QWidget* parent)
    : QMainWindow(parent), fStore(std::move(store)), fDialogs(std::move(dialogs)) {
  setObjectName("Form2");
  fRelay = std::make_unique<TRunRelay>(*this);
  fEngine = std::make_unique<TBatchEngine>(*fRelay);
  BuildToolbar();
  BuildDocks();
  BuildStatusBar();
  BuildShortcuts();
  fAbout = new Taboutbox(this);
  // The store loads before the creation handler runs, as the property saver does. A
  // stored value that is not accepted reads as its default, with a line in the log.
  std::vector<std::string> warnings;
  try {
    warnings = fStore->Load(fEngine->Settings());
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
  }
  FormCreate();
  for (const std::string& w : warnings) LogLine(w);
}

TForm2::~TForm2() = default;

void TForm2::BuildToolbar() {
  auto* bar = new QWidget;
  bar->setObjectName("toolbarpanel");
  bar->setFixedHeight(57);
  struct ButtonDef {
    const char* name;
    const char* caption;
    int left, width;
    Glyph glyph;
    void (TForm2::*action)();
    QPushButton* TForm2::*member;
  };
  const ButtonDef buttons[] = {
      {"AdvSmoothButton1", QT_TR_NOOP("Load Files"), 3, 120, gFiles, &TForm2::AdvSmoothButton1Click, &TForm2::fLoadFilesButton},
      {"AdvSmoothButton2", QT_TR_NOOP("Load Folders"), 123, 120, gFolder, &TForm2::AdvSmoothButton2Click,
       &TForm2::fLoadFoldersButton},
      {"AdvSmoothButton3", QT_TR_NOOP("Clear List"), 243, 120, gClear, &TForm2::AdvSmoothButton3Click, &TForm2::fClearButton},
      {"AdvSmoothButton4", QT_TR_NOOP("Start"), 363, 120, gStart, &TForm2::AdvSmoothButton4Click, &TForm2::fStartButton},
      {"AdvSmoothButton5", QT_TR_NOOP("Stop"), 483, 120, gStop, &TForm2::AdvSmoothButton5Click, &TForm2::fStopButton},
      {"AdvSmoothButton7", QT_TR_NOOP("Help"), 605, 60, gNone, &TForm2::AdvSmoothButton7Click, &TForm2::fHelpButton},
      {"AdvSmoothButton8", QT_TR_NOOP("About"), 665, 60, gNone, &TForm2::AdvSmoothButton8Click, &TForm2::fAboutButton},
      {"AdvSmoothButton6", QT_TR_NOOP("Exit"), 725, 120, gExit, nullptr, &TForm2::fExitButton},
  };
  for (const ButtonDef& s : buttons) {
    auto* b = new QPushButton(tr(s.caption), bar);
    b->setObjectName(s.name);
    b->setGeometry(s.left, 1, s.width, 55);
    b->setIcon(DrawGlyph(s.glyph));
    b->setIconSize(QSize(24, 24));
    b->setLayoutDirection(Qt::RightToLeft);  // picture at the right of the caption
    if (s.action != nullptr) connect(b, &QPushButton::clicked, this, [this, a = s.action] { (this->*a)(); });
    else connect(b, &QPushButton::clicked, this, [this] { ConfirmExit(); });
    this->*s.member = b;
  }
  setMenuWidget(bar);
}

void TForm2::BuildDocks() {
  setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks | QMainWindow::AllowNestedDocks);
  setCentralWidget(nullptr);
  auto makeDock = [this](const char* name, const char* caption, QWidget* content, Qt::DockWidgetArea area) {
    auto* d = new QDockWidget(tr(caption), this);
    d->setObjectName(name);
    d->setWidget(content);
    d->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    addDockWidget(area, d);
    return d;
  };

  filelist = new QTableWidget(0, 3);
  filelist->setObjectName("filelist");
  filelist->setHorizontalHeaderLabels({tr("Filename"), tr("No of Pages"), tr("File Path")});
  filelist->horizontalHeaderItem(kColName)->setData(Qt::UserRole, "col_filename");
  filelist->horizontalHeaderItem(kColPages)->setData(Qt::UserRole, "Col_NoOfPages");
  filelist->horizontalHeaderItem(kColPath)->setData(Qt::UserRole, "col_filepath");
  filelist->setColumnWidth(kColName, 220);
  filelist->setColumnWidth(kColPages, 100);
  filelist->setColumnWidth(kColPath, 600);
  filelist->setSelectionBehavior(QAbstractItemView::SelectRows);
  filelist->setSelectionMode(QAbstractItemView::ExtendedSelection);
  filelist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  filelist->verticalHeader()->setSectionsMovable(true);  // rows reordered by dragging
  connect(filelist->verticalHeader(), &QHeaderView::sectionMoved, this, [this] { NumberRows(); });
  // Captions at the left: a column wider than the list would show a centred one off screen.
  filelist->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  filelist->verticalHeader()->setDefaultSectionSize(20);
  filelist->setContextMenuPolicy(Qt::CustomContextMenu);
  filelist->setMinimumHeight(220);  // the list gets the space, not the log
  filelist->setAcceptDrops(true);
  filelist->viewport()->setAcceptDrops(true);
  filelist->viewport()->installEventFilter(this);
  filelist->installEventFilter(this);
  connect(filelist, &QTableWidget::cellClicked, this, [this](int row, int) {
    filelistCellClick(row);
    PreviewRow(row);
  });
  connect(filelist, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    filelistCellClick(row);
    PreviewRow(row);
  });
  // The remembered file is the highlighted row, however it was reached.
  connect(filelist, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) { filelistCellClick(row); });
  connect(filelist, &QTableWidget::itemSelectionChanged, this, [this] { UpdateActions(); });

  PopupActionBar1 = new QMenu(this);
  PopupActionBar1->setObjectName("PopupActionBar1");
  PreviewImage1 = PopupActionBar1->addAction(tr("Preview Image"), this, [this] { PreviewImage1Click(); });
  PreviewImage1->setObjectName("PreviewImage1");
  PopupActionBar1->addSeparator();
  Delete1 = PopupActionBar1->addAction(tr("Remove"), this, [this] { Delete1Click(); });
  Delete1->setObjectName("Delete1");
  connect(filelist, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    UpdateActions();
    PopupActionBar1->popup(filelist->viewport()->mapToGlobal(pos));
  });

  NextInspector1 = new TSettingsInspector;
  connect(NextInspector1, &TSettingsInspector::ValueEdited, this, [this](const QString& name, const QString& v) {
    EditSetting(name.toStdString(), v.toStdString());
  });

  auto* previewPanel = new QWidget;
  auto* pv = new QVBoxLayout(previewPanel);
  pv->setContentsMargins(2, 2, 2, 2);
  previewpic = new TPreviewView;
  previewpic->setObjectName("previewpic");
  pv->addWidget(previewpic, 1);
  auto* pageBar = new QHBoxLayout;
  pageBar->addWidget(new QLabel(tr("Page Number")));
  pagecounter = new QComboBox;
  pagecounter->setObjectName("pagecounter");
  pagecounter->setEditable(true);
  pagecounter->lineEdit()->setReadOnly(true);
  pagecounter->setEditText("1");
  pagecounter->setMinimumWidth(80);
  connect(pagecounter, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { pagecounterChange(i); });
  pageBar->addWidget(pagecounter);
  pageBar->addStretch(1);
  pv->addLayout(pageBar);

  Memo1 = new QPlainTextEdit;
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  auto* savePanel = new QWidget;
  auto* sl = new QHBoxLayout(savePanel);
  sl->addWidget(new QLabel(tr("Save In Folder")));
  savein = new QLineEdit;
  savein->setObjectName("savein");
  connect(savein, &QLineEdit::textEdited, this, [this](const QString& t) { EditSetting("savein", t.toStdString()); });
  sl->addWidget(savein, 1);
  saveinButton = new QPushButton("...");
  saveinButton->setObjectName("saveinButton");
  saveinButton->setFixedWidth(32);
  connect(saveinButton, &QPushButton::clicked, this, [this] {
    QString folder = fDialogs->ChooseFolder(this, tr("Save In Folder ..."));
    if (folder.isEmpty()) return;
    if (!folder.endsWith('/')) folder += '/';
    savein->setText(folder);
    EditSetting("savein", folder.toStdString());
  });
  sl->addWidget(saveinButton);
  // One line of controls: the panel never takes more height than that.
  savePanel->setMaximumHeight(savePanel->sizeHint().height());

  // Left: the list (with Settings as a second page) over the log, in one column so a
  // taller window gives the list its height while the log keeps its own; right: the
  // preview over the output folder.
  LMDDockPanel1 = makeDock("LMDDockPanel1", QT_TR_NOOP("Control Center"), filelist, Qt::LeftDockWidgetArea);
  QDockWidget* statusDock = makeDock("LMDDockPanel3", QT_TR_NOOP("Status"), Memo1, Qt::LeftDockWidgetArea);
  splitDockWidget(LMDDockPanel1, statusDock, Qt::Vertical);
  QDockWidget* settingsDock = makeDock("LMDDockPanel4", QT_TR_NOOP("Settings"), NextInspector1, Qt::LeftDockWidgetArea);
  tabifyDockWidget(LMDDockPanel1, settingsDock);
  QDockWidget* previewDock = makeDock("LMDDockPanel2", QT_TR_NOOP("Preview"), previewPanel, Qt::RightDockWidgetArea);
  QDockWidget* saveDock = makeDock("LMDDockPanel6", QT_TR_NOOP("Save In Properties"), savePanel, Qt::RightDockWidgetArea);
  fStatusDock = statusDock;
  fSaveDock = saveDock;
  statusDock->installEventFilter(this);
  splitDockWidget(previewDock, saveDock, Qt::Vertical);
  resizeDocks({LMDDockPanel1, previewDock}, {540, 300}, Qt::Horizontal);
  // Dock sizes settle only once the window is laid out.
  QMetaObject::invokeMethod(this, [this, statusDock, previewDock] {
    resizeDocks({statusDock}, {130}, Qt::Vertical);
    resizeDocks({LMDDockPanel1, previewDock}, {540, 300}, Qt::Horizontal);
  }, Qt::QueuedConnection);
  resizeDocks({previewDock, saveDock}, {400, 70}, Qt::Vertical);
}

void TForm2::BuildStatusBar() {
  QStatusBar* status = statusBar();
  status->setObjectName("status");
  statusNotice = new QLabel(tr("Quirepage: merge and split page images"));
  statusNotice->setObjectName("statuspanel0");
  statusNotice->setFixedWidth(350);
  statusCount = new QLabel;
  statusCount->setObjectName("statuspanel1");
  statusCount->setFixedWidth(150);
  progbar = new QProgressBar;
  progbar->setObjectName("progbar");
  progbar->setTextVisible(true);
  progbar->setFormat(QString());
  statusRun = new QLabel;
  statusRun->setObjectName("statusrun");
  statusRun->setMinimumWidth(150);
  status->addWidget(statusNotice);
  status->addWidget(statusCount);
  status->addWidget(statusRun);
  status->addWidget(progbar, 1);
}

void TForm2::BuildShortcuts() {
  struct Key {
    const char* name;
    QList<QKeySequence> keys;
    void (TForm2::*action)();
    QPushButton* TForm2::*button;  // acts only while this toolbar button is enabled; null: always
  };
  const Key keys[] = {
      {"actLoadFiles", {QKeySequence(Qt::CTRL | Qt::Key_O)}, &TForm2::AdvSmoothButton1Click, &TForm2::fLoadFilesButton},
      {"actStart", {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)},
       &TForm2::AdvSmoothButton4Click, &TForm2::fStartButton},
      {"actStop", {QKeySequence(Qt::Key_Escape)}, &TForm2::AdvSmoothButton5Click, nullptr},
  };
  for (const Key& k : keys) {
    auto* a = new QAction(this);
    a->setObjectName(k.name);
    a->setShortcuts(k.keys);
    connect(a, &QAction::triggered, this, [this, k] {
      if (k.button == nullptr || (this->*k.button)->isEnabled()) (this->*k.action)();
    });
    addAction(a);
  }
  // Delete acts on the list's selected rows, only while the list has the focus.
  Delete1->setShortcut(QKeySequence::Delete);
  Delete1->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  filelist->addAction(Delete1);
}

void TForm2::FormCreate() {
  bintype = tr("(32 Bit)");
  // The platform suffix of the original caption does not apply on this desktop.
  setWindowTitle(QStringLiteral("Quirepage " QP_VERSION));
  filelist->setRowCount(0);
  fEngine->Files().clear();
  UpdateFileCount();
  LMDDockPanel1->raise();
  NextInspector1->SetValues(fEngine->Settings());
  savein->setText(QString::fromStdString(fEngine->Settings().savein));
  Memo1->clear();
  progbar->setValue(0);
  fEngine->WorkPic().Bitmap.SetLocation(ieMemory);
  setMinimumSize(859, 439);
  resize(860, 560);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect r = screen->availableGeometry();
    move(r.center() - rect().center());
  }
  UpdateActions();
}

// ---- host ---------------------------------------------------------------------------

void TForm2::LogLine(const std::string& line) {
  QTextCursor c(Memo1->document());
  c.movePosition(QTextCursor::Start);
  // A plain format: the line below may be a marked failure.
  c.insertText(QString::fromStdString(line) + (Memo1->document()->isEmpty() ? "" : "\n"), QTextCharFormat());
}

void TForm2::SetProgressMax(int max) {
  progbar->setMaximum(std::max(0, max));
  progbar->setFormat(max > 0 ? tr("page %v of %m") : QString());
  // A run starts: its counts start afresh.
  fRunWritten = fRunFailed = fRunNotDone = 0;
  ShowRunCounts();
}

void TForm2::ShowRunCounts() {
  QString text = tr("%1 written, %2 failed").arg(fRunWritten).arg(fRunFailed);
  if (fRunNotDone > 0) text += tr(", %1 not done").arg(fRunNotDone);
  statusRun->setText(text);
}

void TForm2::RunEvent(const TRunEvent& event) {
  if (!event.Line.empty()) LogLine(event.Line);
  switch (event.Kind) {
    case TRunEvent::reWritten: ++fRunWritten; break;
    case TRunEvent::reFailed: ++fRunFailed; break;
    case TRunEvent::reNotSaved:
      fRunWritten -= event.Pages;
      fRunFailed += event.Pages;
      break;
    case TRunEvent::reFinished:
    case TRunEvent::reStopped:
      // The run's own totals: pages a broken merge never reached are among the failed.
      fRunWritten = event.Written;
      fRunFailed = event.Failed;
      fRunNotDone = event.NotDone;
      break;
    default: break;
  }
  const bool marked = event.Kind == TRunEvent::reFailed || event.Kind == TRunEvent::reNotSaved ||
                      event.Kind == TRunEvent::reDamaged;
  if (marked && !event.Line.empty()) {
    // The problem's line is the newest one: mark it.
    QTextCursor c(Memo1->document()->firstBlock());
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    QTextCharFormat f;
    f.setForeground(event.Kind == TRunEvent::reDamaged ? QColor(0x9a, 0x5b, 0x00) : QColor(0xb0, 0x1c, 0x1c));
    f.setFontWeight(QFont::Bold);
    c.mergeCharFormat(f);
  }
  ShowRunCounts();
}

void TForm2::SetProgressPosition(int position) {
  progbar->setValue(position);
  progbar->repaint();
}

void TForm2::ProcessMessages() {
  QCoreApplication::processEvents();
  // A run waits here before each page: it takes what the editors of the settings that
  // may change during a run hold now, once, for the pages it starts from here on.
  if (fRunOnThread && fInRunYield) NextInspector1->ReadValues(fEngine->Settings(), true);
}

void TForm2::RunYield() {
  fInRunYield = true;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{fInRunYield};
  fRelay->PreviewWidthNow = PreviewWidth();
  ProcessMessages();
}

void TForm2::EditSetting(const std::string& name, const std::string& value) {
  // During a run the editor keeps the value; the run reads it when it starts a page.
  if (fRunOnThread) return;
  if (std::string* field = fEngine->Settings().Value(name)) *field = value;
}

void TForm2::SetPageNumberText(const std::string& text) { pagecounter->setEditText(QString::fromStdString(text)); }

void TForm2::SetPageList(int count, int selectedIndex) {
  if (count >= 0) {
    pagecounter->setEnabled(false);
    pagecounter->clear();
    for (int i = 1; i <= count; ++i) pagecounter->addItem(QString::number(i));
  }
  if (selectedIndex >= 0 && selectedIndex < pagecounter->count()) pagecounter->setCurrentIndex(selectedIndex);
  else if (count == 0) pagecounter->setEditText("1");
  pagecounter->setEnabled(!RunActive());
}

int TForm2::PreviewWidth() { return std::max(1, previewpic->width()); }

void TForm2::ShowPreview(const TIEBitmap& page) { previewpic->SetImage(BitmapToQImage(page)); }

void TForm2::ClearPreview() { previewpic->Clear(); }

void TForm2::SaveSettings() {
  // A run working on owns the settings; the window saves again when it closes.
  if (!EngineReachable()) return;
  fEngine->Settings().savein = savein->text().toStdString();
  fStore->Save(fEngine->Settings());
}

// ---- list -----------------------------------------------------------------------------

void TForm2::UpdateFileCount() {
  statusCount->setText(QString::fromStdString(FileCountText(static_cast<std::size_t>(filelist->rowCount()))));
}

void TForm2::FitColumns() {
  filelist->resizeColumnsToContents();
  if (filelist->columnWidth(kColName) < 220) filelist->setColumnWidth(kColName, 220);
}

// A row's number is its place in the list as shown, wherever it was dragged.
void TForm2::NumberRows() {
  QHeaderView* vh = filelist->verticalHeader();
  for (int r = 0; r < filelist->rowCount(); ++r) {
    const QString number = QString::number(vh->visualIndex(r) + 1);
    QTableWidgetItem* item = filelist->verticalHeaderItem(r);
    if (item == nullptr) filelist->setVerticalHeaderItem(r, new QTableWidgetItem(number));
    else if (item->text() != number) item->setText(number);
  }
}

void TForm2::AddRows(int from) {
  const auto& files = fEngine->Files();
  filelist->setUpdatesEnabled(false);
  for (std::size_t i = static_cast<std::size_t>(from); i < files.size(); ++i) {
    const int r = filelist->rowCount();
    filelist->insertRow(r);
    filelist->setItem(r, kColName, new QTableWidgetItem(QString::fromStdString(files[i].col_filename)));
    filelist->setItem(r, kColPages, new QTableWidgetItem(QString::fromStdString(files[i].Col_NoOfPages)));
    filelist->setItem(r, kColPath, new QTableWidgetItem(QString::fromStdString(files[i].col_filepath)));
  }
  filelist->setUpdatesEnabled(true);
  NumberRows();
  SyncListFromGrid();
}

// The engine's list follows the grid's visual order (rows may have been dragged).
void TForm2::SyncListFromGrid() {
  std::vector<TFileRow> rows;
  QHeaderView* vh = filelist->verticalHeader();
  for (int visual = 0; visual < filelist->rowCount(); ++visual) {
    const int r = vh->logicalIndex(visual);
    TFileRow row;
    row.col_filename = filelist->item(r, kColName)->text().toStdString();
    row.Col_NoOfPages = filelist->item(r, kColPages)->text().toStdString();
    row.col_filepath = filelist->item(r, kColPath)->text().toStdString();
    rows.push_back(std::move(row));
  }
  fEngine->Files() = std::move(rows);
}

// The highlighted row: the current row when it is selected, else the first selected.
int TForm2::SelectedRow() const {
  const int current = filelist->currentRow();
  if (current >= 0 && filelist->selectionModel()->isRowSelected(current, QModelIndex())) return current;
  const auto sel = filelist->selectionModel()->selectedRows();
  int first = -1;
  for (const auto& i : sel)
    if (first < 0 || i.row() < first) first = i.row();
  return first;
}

std::string TForm2::RowPath(int row) const {
  return (filelist->item(row, kColPath)->text() + filelist->item(row, kColName)->text()).toStdString();
}

void TForm2::AdvSmoothButton1Click() {
  const QStringList files = fDialogs->OpenFiles(
      this, tr("Select Files"),
      tr("All Files (*.*) (*.jpg *.jpe *.jpeg *.tiff *.tif *.png);;TIFF Files (*.tiff,*.tif) (*.tiff *.tif);;"
         "JPEG Files (*.jpg,*.jpe,*.jpeg) (*.jpg *.jpe *.jpeg);;PNG Files (*.png) (*.png)"));
  SyncListFromGrid();
  const int from = static_cast<int>(fEngine->Files().size());
  for (const QString& f : files) fEngine->AddFile(f.toStdString());
  AddRows(from);
  UpdateFileCount();
  FitColumns();
}

void TForm2::AdvSmoothButton2Click() {
  const QString folder = fDialogs->ChooseFolder(this, tr("Load Files"));
  if (!folder.isEmpty()) {
    const bool sub = fDialogs->Confirm(this, tr("Do You Want Include Files from the Sub-Folders Too?"));
    SyncListFromGrid();
    const int from = static_cast<int>(fEngine->Files().size());
    fEngine->AddFolder(folder.toStdString(), sub);
    AddRows(from);
  }
  UpdateFileCount();
  FitColumns();
}

void TForm2::DropFiles(const QStringList& paths) {
  if (RunActive()) return;
  SyncListFromGrid();
  const int from = static_cast<int>(fEngine->Files().size());
  // Dropped folders are searched as "Load Folders" does, with one sub-folder question.
  int askedSub = -1;
  std::vector<std::string> pending;
  for (const QString& p : paths) {
    if (!QFileInfo(p).isDir()) {
      pending.push_back(p.toStdString());
      continue;
    }
    fEngine->DropFiles(pending);
    pending.clear();
    if (askedSub < 0) askedSub = fDialogs->Confirm(this, tr("Do You Want Include Files from the Sub-Folders Too?")) ? 1 : 0;
    fEngine->AddFolder(p.toStdString(), askedSub == 1);
  }
  fEngine->DropFiles(pending);
  AddRows(from);
  UpdateFileCount();
}

void TForm2::AdvSmoothButton3Click() {
  filelist->setRowCount(0);
  fEngine->ClearList();
  Memo1->clear();
  // The last run's counts and pages belong to a list that is gone.
  fRunWritten = fRunFailed = fRunNotDone = 0;
  statusRun->clear();
  progbar->setFormat(QString());
  progbar->setValue(0);
  UpdateFileCount();
  UpdateActions();
}

void TForm2::Delete1Click() {
  if (SelectedRow() < 0 || RunActive()) return;
  // Every selected row goes, the highest first so the others keep their numbers.
  std::vector<int> rows;
  for (const auto& i : filelist->selectionModel()->selectedRows()) rows.push_back(i.row());
  std::sort(rows.rbegin(), rows.rend());
  for (int r : rows) filelist->removeRow(r);
  NumberRows();
  SyncListFromGrid();
  // The removed files are no longer remembered; the preview is cleared below.
  displayfile.clear();
  const int current = filelist->currentRow();
  nowfile = current >= 0 ? RowPath(current) : std::string();
  ClearPreview();
  UpdateFileCount();
  UpdateActions();
}

void TForm2::filelistCellClick(int row) {
  if (row >= 0 && row < filelist->rowCount() && filelist->item(row, kColName) != nullptr) nowfile = RowPath(row);
}

void TForm2::PreviewRow(int row) {
  if (row < 0 || row >= filelist->rowCount() || RunActive()) return;
  nowfile = RowPath(row);
  displayfile = nowfile;
  int pages = 0;
  TryStrToInt(filelist->item(row, kColPages)->text().toStdString(), pages);
  fEngine->PreviewPage(displayfile, 0, pages);
}

// Acts on the highlighted row, as "Remove" does.
void TForm2::PreviewImage1Click() { PreviewRow(SelectedRow()); }

void TForm2::pagecounterChange(int index) {
  if (RunActive()) return;
  const int row = SelectedRow();
  int pages = 0;
  if (row >= 0) TryStrToInt(filelist->item(row, kColPages)->text().toStdString(), pages);
  if (displayfile == nowfile) fEngine->PreviewPage(displayfile, index, pages);
  else fEngine->PreviewPage(nowfile, 0, pages);
}

// ---- run ------------------------------------------------------------------------------

void TForm2::UpdateActions() {
  const bool running = RunActive();
  const bool selected = SelectedRow() >= 0;
  for (QPushButton* b : {fLoadFilesButton, fLoadFoldersButton, fClearButton, fStartButton}) b->setEnabled(!running);
  PreviewImage1->setEnabled(selected && !running);
  Delete1->setEnabled(selected && !running);
  pagecounter->setEnabled(!running);
  // Mode, output folder and names are fixed for the length of a run.
  NextInspector1->SetRunning(running);
  savein->setEnabled(!running);
  saveinButton->setEnabled(!running);
  filelist->setAcceptDrops(!running);
  filelist->viewport()->setAcceptDrops(!running);
  filelist->verticalHeader()->setSectionsMovable(!running);
}

void TForm2::AdvSmoothButton4Click() {
  if (RunActive()) return;
  SyncListFromGrid();
  fEngine->Settings().savein = savein->text().toStdString();
  struct Refresh {
    TForm2* w;
    ~Refresh() { w->UpdateActions(); }
  } refresh{this};
  // Settings a run cannot take are named before anything starts.
  NextInspector1->ReadValues(fEngine->Settings(), false);
  CorrectSettings(fEngine->Settings());
  NextInspector1->SetValues(fEngine->Settings());
  if (const auto problems = SettingProblems(fEngine->Settings()); !problems.empty() && filelist->rowCount() > 0) {
    std::string text;
    for (const std::string& p : problems) text += (text.empty() ? "" : "\n") + p;
    ShowError(QString::fromStdString(text));
    return;
  }
  if (filelist->rowCount() > 0 && TrimText(savein->text().toStdString()).empty()) {
    // No output folder yet: ask for one rather than fail on the first page.
    QString folder = fDialogs->ChooseFolder(this, tr("Select Save Folder"));
    if (folder.isEmpty()) return;
    if (!folder.endsWith('/')) folder += '/';
    savein->setText(folder);
    fEngine->Settings().savein = folder.toStdString();
  }
  try {
    // Start saves the settings, then runs; controls are disabled while it runs.
    fStartButton->setEnabled(false);
    QMetaObject::invokeMethod(this, [this] { UpdateActions(); }, Qt::QueuedConnection);
    RunOffThread();
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
  }
  UpdateActions();
  if (fExitAfterRun) {
    fExiting = true;
    QMetaObject::invokeMethod(this, [this] { close(); QCoreApplication::quit(); }, Qt::QueuedConnection);
  }
}

void TForm2::RunOffThread() {
  SaveSettings();
  fRelay->PreviewWidthNow = PreviewWidth();
  fRunOnThread = true;
  std::exception_ptr error;
  QEventLoop loop;
  fEngine->ClearStop();
  std::thread run([&] {
    try {
      if (!fEngine->Files().empty()) fEngine->RunBatch();
    } catch (...) {
      error = std::current_exception();
    }
    // Queued after every line of the run: the loop ends when they are all shown.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  fLastRunThread = run.get_id();
  loop.exec();
  run.join();
  fRunOnThread = false;
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  // What was edited during the run is the setting from now on.
  NextInspector1->ReadValues(fEngine->Settings(), false);
  fEngine->Settings().savein = savein->text().toStdString();
  if (error) std::rethrow_exception(error);
}

void TForm2::AdvSmoothButton5Click() { fEngine->Stop(); }

// Beside the program (the build tree), else where an installation puts it.
QString TForm2::ManualPath() const {
  const QString dir = QCoreApplication::applicationDirPath();
  const QString beside = dir + "/quirepage2help.pdf";
  const QString installed = QDir::cleanPath(dir + "/../share/doc/quirepage/quirepage2help.pdf");
  return QFileInfo::exists(beside) || !QFileInfo::exists(installed) ? beside : installed;
}

void TForm2::AdvSmoothButton7Click() {
  const QString path = ManualPath();
  // Say so when the manual cannot be shown, and where it is.
  if (!QFileInfo::exists(path)) ShowError(tr("The manual was not found at %1").arg(path));
  else if (!fDialogs->OpenDocument(path))
    fDialogs->ShowInformation(this, tr("No program to show PDF files was found. The manual is at %1").arg(path));
}

void TForm2::AdvSmoothButton8Click() { fAbout->ShowModal(); }

bool TForm2::ConfirmExit() {
  SaveSettings();
  if (!fDialogs->Confirm(this, tr("Do You Want to Exit?"))) return false;
  if (RunActive()) {
    // Stop the run first; the window closes when it has returned.
    fExitAfterRun = true;
    fEngine->Stop();
    return true;
  }
  fExiting = true;
  // Queued: ConfirmExit may be running inside a close request.
  QMetaObject::invokeMethod(this, [this] { close(); QCoreApplication::quit(); }, Qt::QueuedConnection);
  return true;
}

void TForm2::closeEvent(QCloseEvent* event) {
  if (fExiting) {
    SaveSettings();
    event->accept();
    return;
  }
  event->ignore();
  ConfirmExit();
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  if (watched == filelist->viewport() || watched == filelist) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* e = static_cast<QDropEvent*>(event);
      if (e->mimeData()->hasUrls() && !RunActive()) {
        e->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* e = static_cast<QDropEvent*>(event);
      QStringList paths;
      for (const QUrl& u : e->mimeData()->urls())
        if (u.isLocalFile()) paths << u.toLocalFile();
      DropFiles(paths);
      e->acceptProposedAction();
      return true;
    } else if (event->type() == QEvent::Resize && watched == filelist) {
      if (filelist->columnWidth(kColName) < 220) filelist->setColumnWidth(kColName, 220);
    }
  }
  // The user resized the log (the window kept its height): remember it. resizeDocks
  // sizes the content, without the title bar.
  if (watched == fStatusDock && event->type() == QEvent::Resize && height() == fLastWindowHeight)
    fStatusHeight = fStatusDock->widget()->height();
  return QMainWindow::eventFilter(watched, event);
}

void TForm2::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (fLastWindowHeight != 0 && fStatusDock != nullptr) {
    // The list takes the window's new height; the log and the folder panel keep theirs.
    QMetaObject::invokeMethod(this, [this] {
      resizeDocks({fStatusDock}, {fStatusHeight}, Qt::Vertical);
    }, Qt::QueuedConnection);
  }
  fLastWindowHeight = height();
}

void TForm2::ShowError(const QString& text) { fDialogs->ShowError(this, text); }

}  // namespace quire
