// TFormMain: layout, start-up, shutdown and the interfaces it implements; see
// MainWindow.h. Pages and grids are in MainWindowPages.cpp, the race panel
// and antenna panels in MainWindowRace.cpp.
//
// Start-up (the entry calls them in this order):
//   constructor  widgets, target (hooks set before any reader exists),
//                decoder board, lap engine, persisted values loaded;
//   FormCreate   race page, decoders (their start-up waits deliver here),
//                published decoder set-up or the master's, panel 4, master link;
//   FormShow     grids' set-up as one guarded block, buttons (a failed
//                set-up warns, shows the settings dialog and ends the loop
//                afterwards), then decoders timing and the feed listening
//                (not on a client copy).
// Shutdown: FormClose stops once (feed first, then decoders by role), outside
// handlers and waits; SaveState on every way out.
#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QThreadPool>
#include <QVBoxLayout>
#include <algorithm>

#include "laps/DataNet.h"
#include "laps/DecoderBoard.h"
#include "laps/DriverNames.h"
#include "laps/LapEngine.h"
#include "laps/LapFormat.h"
#include "laps/NetMessages.h"
#include "platform/Exceptions.h"
#include "platform/SettingKeys.h"
#include "platform/TextEncoding.h"
#include "platform/settings/SettingsStore.h"
#include "ui/AntennaPanelWidget.h"
#include "ui/GuiTargets.h"
#include "ui/LapGrid.h"
#include "ui/LapGridCells.h"
#include "ui/MainForm.h"
#include "ui/PrintWindow.h"
#include "ui/Prompts.h"
#include "ui/RaceBar.h"
#include "ui/TextFormat.h"

namespace ui {
namespace {

// The eight controls whose values persist in group "Imposta".
const char* const kPersistedChecks[] = {"CHB_anteprima", "CHB_autostart", "CHB_pagato",
                                        "CHB_seGaraFinita", "CHB_stampaAuto"};
const char* const kPersistedEdits[] = {"EDI_chiusura", "EDI_gDurata", "EDI_tDurata"};

}  // namespace

// The feed the engine sends to when the window has none (tests).
class TFormMain::NullBroadcast : public laps::LapBroadcast {
 public:
  void SendLap(int) override {}
  void SendCategoryRecords(int) override {}
};

TFormMain::TFormMain(const TFormMainParts& parts, QWidget* parent)
    : QMainWindow(parent),
      data_(parts.data),
      settings_(parts.settings),
      prompts_(parts.prompts),
      targets_(parts.targets),
      lang_(parts.lang),
      net_(parts.net),
      print_(parts.print),
      layoutPath_(parts.layoutPath.empty() ? parts.settings.Path() : parts.layoutPath),
      texts_(parts.lang, MainFormTexts()),
      nullBroadcast_(std::make_unique<NullBroadcast>()) {
  setObjectName("FormMain");
  target_ = targets_.MakeTarget(
      [this](uint32_t msg, platform::WParam w, platform::LParam l) { Dispatch(msg, w, l); });
  BuildWindow();
  board_ = std::make_unique<laps::DecoderBoard>(data_.Module(), settings_, prompts_, *this, *target_,
                                                texts_, parts.makers);
  laps::LapBroadcast& feed = net_ ? static_cast<laps::LapBroadcast&>(*net_) : *nullBroadcast_;
  engine_ = std::make_unique<laps::LapEngine>(data_.Module(), *this, feed, *board_, texts_);
  names_ = std::make_unique<laps::DriverNames>(data_.Module(), *this, texts_);
  netStatus_ = std::make_unique<laps::TNetStatusHandlers>(
      *this, [this] { return net_ ? net_->GetClientCount() : 0; }, data_.LastGridRefreshTick());
  netStatus_->OnRefreshFailed = [this](const std::string& why) { data_.MasterDataFailed(why); };
  data_.SetView(this);
  ApplyLanguage();
  LoadState();
}

TFormMain::~TFormMain() {
  data_.SetView(nullptr);
  for (auto& [event, previous] : blackListEvents_) *event = previous;
  // The grids go with the widgets, after the sources they are linked to.
  for (LapGrid* g : grids_) g->Model().SetDataSource(nullptr);
  if (net_) net_->SetNotifyWindow(nullptr);
  // Readers go before the target they send to.
  engine_.reset();
  board_.reset();
}

bool TFormMain::IsMaster() const { return !data_.Settings().client; }

QString TFormMain::Text(const char* key) const { return Shown(texts_.GetText(key)); }

// Layout.

void TFormMain::BuildWindow() {
  setWindowTitle(QString::fromUtf8(kAppTitle));
  setMinimumSize(690, 585);
  resize(1000, 700);
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  column->addLayout(row, 1);
  pages_ = new QTabWidget(central);
  pages_->setObjectName("LMDPageControl2");
  row->addWidget(pages_, 1);
  row->addWidget(BuildRightPanel());
  setCentralWidget(central);
  actGara_ = new QAction(this);  // before the race page, whose button shows it
  actGara_->setObjectName("ACT_gara");
  actGara_->setShortcut(Qt::Key_F9);
  actGara_->setShortcutContext(Qt::WindowShortcut);
  addAction(actGara_);
  connect(actGara_, &QAction::triggered, this, &TFormMain::ACT_garaExecute);
  BuildGrids();
  BuildStatusBar();
  column->addWidget(status_[laps::kNoticePanel]);
  timer1_.setInterval(1000);
  connect(&timer1_, &QTimer::timeout, this, &TFormMain::Timer1Timer);
  timer1_.start();
  closeTimer_.setInterval(1000);
  connect(&closeTimer_, &QTimer::timeout, this, &TFormMain::TIM_chiudiTimer);
  connect(pages_, &QTabWidget::currentChanged, this, [this] { LMDPageControl2Change(); });
  pages_->setTabVisible(5, false);
  repaintGate_.setSingleShot(true);
  repaintGate_.setTimerType(Qt::PreciseTimer);  // a coarse one may end the gap early
  connect(&repaintGate_, &QTimer::timeout, this, &TFormMain::ReleaseRepaint);
  // Qt's raster painting splits a fill taller than about a hundred lines
  // (a scroll bar redrawn, a page's frame) among the global pool's threads
  // and waits for them. Those threads end after 30 s unused, and such fills
  // come seldom, so nearly each one started them again: several ms inside
  // one repaint while the passings wait. They are kept instead.
  QThreadPool::globalInstance()->setExpiryTimeout(-1);
}

// Each passing changes several parts of the window (its row, the antenna
// panel, the lap count), and back to back passings would each repaint the
// window and wait for the repaint before the next is handed over; so a
// repaint soon after the last one waits for the gap the grids keep, and one
// repaint shows them all. A held request leaves Qt's own request pending, so
// no other comes until the release sends one. Before a repaint the grids
// release what they hold and move their rows, so that it draws only what
// changed.
bool TFormMain::event(QEvent* event) {
  if (event->type() == QEvent::UpdateRequest && !releasingRepaint_) {
    if (repaintGate_.isActive()) return true;
    const qint64 since = sinceRepaint_.isValid() ? sinceRepaint_.elapsed() : LapGrid::kRepaintGapMs;
    if (since < LapGrid::kRepaintGapMs) {
      repaintGate_.start(int(LapGrid::kRepaintGapMs - since));
      return true;
    }
  }
  if (event->type() == QEvent::UpdateRequest) {
    for (LapGrid* g : grids_) g->PrepareWindowRepaint();
    sinceRepaint_.start();
  }
  return QMainWindow::event(event);
}

// Sent, not handled here, so that what watches the window's repaints sees it.
void TFormMain::ReleaseRepaint() {
  releasingRepaint_ = true;
  QEvent request(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(this, &request);
  releasingRepaint_ = false;
}

QWidget* TFormMain::BuildRightPanel() {
  rightPanel_ = new QWidget(this);
  rightPanel_->setObjectName("LMDBackPanel2");
  rightPanel_->setFixedWidth(AntennaPanelWidget::kWidth + 4);
  auto* col = new QVBoxLayout(rightPanel_);
  col->setContentsMargins(2, 2, 2, 2);
  clock_ = PlainLabel("00:00:00", rightPanel_);
  clock_->setObjectName("LAB_ora");
  clock_->setAlignment(Qt::AlignCenter);
  QFont big = clock_->font();
  big.setPixelSize(18);
  big.setBold(true);
  clock_->setFont(big);
  col->addWidget(clock_);
  actStampa_ = new QAction(this);
  actStampa_->setObjectName("ACT_stampa");
  actStampa_->setEnabled(false);
  printButton_ = new QPushButton(rightPanel_);
  printButton_->setObjectName("BUT_stampa");
  connect(actStampa_, &QAction::changed, printButton_, [this] {
    printButton_->setEnabled(actStampa_->isEnabled());
    printButton_->setText(actStampa_->text());
  });
  connect(printButton_, &QPushButton::clicked, actStampa_, &QAction::trigger);
  printButton_->setEnabled(false);
  deleteButton_ = new QPushButton(rightPanel_);
  deleteButton_->setObjectName("BUT_cancella");
  findButton_ = new QPushButton(rightPanel_);
  findButton_->setObjectName("BBT_cerca");
  auto* paid = new QCheckBox(rightPanel_);
  paid->setObjectName("CHB_pagato");
  for (QWidget* w : std::initializer_list<QWidget*>{printButton_, deleteButton_, findButton_, paid})
    col->addWidget(w);
  for (int role = 1; role <= 5; ++role) {
    antennas_[role - 1] = new AntennaPanelWidget(role, rightPanel_);
    antennas_[role - 1]->setVisible(role == 1);
    connect(antennas_[role - 1], &AntennaPanelWidget::pressed, this, &TFormMain::PAN_rx1MouseDown);
    col->addWidget(antennas_[role - 1]);
  }
  col->addStretch(1);
  setupButton_ = new QPushButton(rightPanel_);
  setupButton_->setObjectName("BBT_setup");
  col->addWidget(setupButton_);
  // The free area of the panel counts as the finish line's panel (Tag 0).
  rightPanel_->installEventFilter(this);
  return rightPanel_;
}

QWidget* TFormMain::BuildRacePage() {
  auto* page = new QWidget;
  page->setObjectName("PAG_gara");
  auto* row = new QHBoxLayout(page);
  auto* left = new QWidget(page);
  left->setFixedWidth(100);
  auto* col = new QVBoxLayout(left);
  col->setContentsMargins(0, 0, 0, 0);
  auto* start = new QPushButton(left);
  start->setObjectName("Button2");
  connect(start, &QPushButton::clicked, this, [this] { actGara_->trigger(); });
  // The button shows the action's caption, from the first one on.
  connect(actGara_, &QAction::changed, start, [this, start] { start->setText(actGara_->text()); });
  col->addWidget(start);
  auto edit = [&](const char* name, double max, double value) {
    auto* e = new QDoubleSpinBox(left);
    e->setObjectName(name);
    e->setDecimals(0);
    e->setRange(0, max);
    e->setValue(value);
    auto* label = new QLabel(left);
    label->setObjectName(QString(name) + "_label");
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(e);
    col->addWidget(label);
    col->addWidget(e);
  };
  edit("EDI_tDurata", 5000, 5);
  edit("EDI_gDurata", 99999, 0);
  raceBar_ = new RaceBar(left);
  col->addWidget(raceBar_);
  racePrintButton_ = new QPushButton(left);
  racePrintButton_->setObjectName("BUT_stampaGara");
  connect(racePrintButton_, &QPushButton::clicked, this, &TFormMain::BUT_stampaGaraClick);
  col->addWidget(racePrintButton_);
  for (const char* name : {"CHB_stampaAuto", "CHB_anteprima", "CHB_autostart"}) {
    auto* c = new QCheckBox(left);
    c->setObjectName(name);
    c->setChecked(std::string(name) == "CHB_stampaAuto");
    col->addWidget(c);
  }
  edit("EDI_chiusura", 900, 0);
  auto* ended = new QCheckBox(left);
  ended->setObjectName("CHB_seGaraFinita");
  col->addWidget(ended);
  col->addStretch(1);
  row->addWidget(left);
  row->addWidget(grids_[5], 1);
  return page;
}

void TFormMain::BuildStatusBar() {
  static const int widths[] = {100, 100, 250, 60, 60};
  for (int i = 0; i < 5; ++i) {
    status_[i] = PlainLabel(QString(), this);
    status_[i]->setObjectName(QString("StatusBar1_%1").arg(i));
    status_[i]->setMinimumWidth(widths[i]);
    statusBar()->addWidget(status_[i]);
  }
  // The notice is a sentence to read whole: a line of its own above the
  // status bar, as wide as the window and wrapped when it is narrow; hidden
  // while there is none.
  QLabel* notice = PlainLabel(QString(), this);
  notice->setObjectName(QString("StatusBar1_%1").arg(laps::kNoticePanel));
  notice->setWordWrap(true);
  notice->setContentsMargins(4, 2, 4, 2);
  notice->hide();
  status_[laps::kNoticePanel] = notice;
  progress_ = new QProgressBar(this);
  progress_->setObjectName("LMDProgressFill1");
  progress_->setRange(0, 100);
  progress_->hide();
  statusBar()->addWidget(progress_, 1);
}

QCheckBox* TFormMain::CHB(const char* name) const { return findChild<QCheckBox*>(name); }
QDoubleSpinBox* TFormMain::EDI(const char* name) const {
  return findChild<QDoubleSpinBox*>(name);
}

// Texts.

void TFormMain::ApplyLanguage() {
  data_.SetLanguage(lang_.Language());  // its notice follows
  ApplyControlTexts();
  for (LapGrid* g : grids_) g->ApplyLanguage(lang_.Language());
  if (IsMaster() || !created_) {
    actGara_->setText(Text(engine_ && engine_->RaceRunning() ? "IDS_32" : "IDS_31"));
  }
  setupButton_->setToolTip(
      FormatText(Text("IDS_16"), {Shown(data_.VersionText()), Shown(data_.BuildText())})
          .toHtmlEscaped());
}

void TFormMain::ApplyControlTexts() {
  const bool english = lang_.Language() == laps::TLangDispatcher::kEnglish;
  for (const ControlText& c : MainFormControls()) {
    const QString text =
        QString::fromUtf8(english && c.english ? c.english : c.italian);
    const char* hint = english && c.hintEnglish ? c.hintEnglish : c.hintItalian;
    if (QWidget* page = pages_->findChild<QWidget*>(c.name); page && page->parent() &&
                                                            pages_->indexOf(page) >= 0) {
      pages_->setTabText(pages_->indexOf(page), text);
      continue;
    }
    if (QAction* a = findChild<QAction*>(c.name)) a->setText(text);
    if (auto* b = findChild<QAbstractButton*>(c.name)) b->setText(text);
    if (auto* l = findChild<QLabel*>(QString(c.name) + "_label")) l->setText(text);
    if (QWidget* w = findChild<QWidget*>(c.name); w && hint)
      w->setToolTip(QString::fromUtf8(hint).toHtmlEscaped());
  }
}

bool TFormMain::TypedToEngine(const QString& typed, std::string& out) {
  if (platform::Utf8ToCp1252(typed.toStdString(), out)) return true;
  for (QChar c : typed) {
    std::string one;
    if (!platform::Utf8ToCp1252(QString(c).toStdString(), one)) {
      prompts_.Show(platform::NoticeKind::Warning, FormatText(Text("TestoCarattere"), {QString(c)}),
                    platform::TButtons::Ok);
      return false;
    }
  }
  prompts_.Show(platform::NoticeKind::Warning, Text("TestoNonValido"), platform::TButtons::Ok);
  return false;
}

// Start-up.

void TFormMain::FormCreate() {
  if (created_) return;
  created_ = true;
  if (IsMaster()) {
    pages_->setTabVisible(5, true);
    board_->StartDecoders();
    const int type = settings_.GetInt(platform::kTipoTranspKey, platform::kTipoTranspDefault);
    data_.WriteSetting("typeD", std::to_string(type));
    for (int i = 0; i < 5; ++i)
      data_.WriteSetting("ser" + std::to_string(i), board_->HasDecoder(i + 1) ? "1" : "0");
  } else {
    for (AntennaPanelWidget* p : antennas_) p->hide();
    for (int i = 0; i < 5; ++i)
      masterPorts_[i] = data_.ReadSetting("ser" + std::to_string(i), "0") != "0";
    int32_t type = 0;
    masterDecoderType_ = laps::ParseWholeNumber(data_.ReadSetting("typeD", "0"), type) ? type : 3;
    board_->SetMaster(masterPorts_, masterDecoderType_);
    setWindowTitle(windowTitle() + " - Client");
  }
  if (data_.LocalServer())
    status_[4]->setText(QString::fromUtf8(laps::LapData::kServerName));
  else if (!IsMaster())
    status_[4]->setText("Client");
  data_.ConnectMaster(target_.get(), data_.Settings().addrMaster);
  raceBar_->SetText("-");
}

void TFormMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  FormShow();
}

void TFormMain::FormShow() {
  if (shown_) return;
  shown_ = true;
  bestLapShown_ = 0;
  try {
    pages_->setCurrentIndex(0);
    QSettings layout(QString::fromStdString(layoutPath_), QSettings::IniFormat);
    layout.beginGroup("FORM_nomi");
    for (LapGrid* g : grids_) {
      g->LoadLayout(layout.value(g->objectName()).toByteArray());
      FitDateColumn(g);
    }
    layout.endGroup();
    board_->UpdateLapColumns();
    data_.StartLapTable();
    engine_->ResetRace();
    BlackListChanged();
  } catch (const std::exception&) {
    startupFailed_ = true;
  }
  const bool open = settings_.GetInt(platform::kPubblicKey, 0) == 0;
  deleteButton_->setEnabled(open);
  setupButton_->setEnabled(open);
  racePrintButton_->setToolTip(Shown(data_.Settings().stampanteGara).toHtmlEscaped());
  if (startupFailed_) {
    prompts_.Show(platform::NoticeKind::Warning, Text("IDS_15"), platform::TButtons::Ok);
    if (startupSettings_) startupSettings_();
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
  if (IsMaster()) {
    for (const auto& d : board_->Decoders())
      if (d) d->StartTiming();
    if (net_) {
      net_->SetNotifyWindow(target_.get());
      try {
        net_->SetActive(true);
      } catch (const std::exception& e) {
        // The copy runs on without a feed.
        prompts_.Show(platform::NoticeKind::Error, Shown(e.what()), platform::TButtons::Ok);
      }
    }
  }
  ApplyLanguage();
}

// Shutdown.

void TFormMain::closeEvent(QCloseEvent* event) {
  if (prompts_.Show(platform::NoticeKind::Warning, Text("IDS_17"), platform::TButtons::YesNo) !=
      platform::TAnswer::Yes) {
    event->ignore();
    return;
  }
  SaveState();
  FormClose();
  event->accept();
  // The print preview is a window of its own and would keep the loop running.
  QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void TFormMain::FormClose() {
  if (stopped_ || stopQueued_ || !IsMaster()) return;
  if (targets_.Busy()) {
    stopQueued_ = true;
    targets_.Defer([this] {
      stopQueued_ = false;
      FormClose();
    });
    return;
  }
  StopNow();
}

void TFormMain::StopNow() {
  stopped_ = true;
  closeTimer_.stop();
  if (net_) {
    try {
      net_->SetActive(false);
    } catch (const std::exception&) {
      // Stopping a server that failed to start: nothing left to stop.
    }
  }
  board_->DestroyDecoders();
}

void TFormMain::SaveState() {
  QSettings s(QString::fromStdString(layoutPath_), QSettings::IniFormat);
  s.beginGroup("FORM_nomi");
  // The frame's place and the inside's size: a window put back where its
  // frame was stays there (a saved geometry put back before the window has
  // a frame moved it down by the frame at each start).
  const QPoint frame = geometry().topLeft() - pos();  // the frame's left and top
  const QRect normal = isMaximized() || isFullScreen() ? normalGeometry().translated(-frame) : QRect(pos(), size());
  s.setValue("pos", normal.topLeft());
  s.setValue("size", normal.size());
  s.setValue("maximized", isMaximized());
  s.remove("geometry");
  for (LapGrid* g : grids_) s.setValue(g->objectName(), g->SaveLayout());
  s.endGroup();
  s.beginGroup("Imposta");
  for (const char* name : kPersistedChecks) s.setValue(name, CHB(name)->isChecked());
  for (const char* name : kPersistedEdits) s.setValue(name, EDI(name)->value());
  s.endGroup();
  s.sync();
}

void TFormMain::LoadState() {
  QSettings s(QString::fromStdString(layoutPath_), QSettings::IniFormat);
  s.beginGroup("FORM_nomi");
  if (s.contains("size")) {
    resize(s.value("size").toSize().expandedTo(minimumSize()));
    const QPoint at = s.value("pos").toPoint();
    // Only onto a screen that is there now.
    if (QGuiApplication::screenAt(at + QPoint(20, 20)) != nullptr) move(at);
    if (s.value("maximized").toBool()) setWindowState(windowState() | Qt::WindowMaximized);
  } else if (s.contains("geometry")) {
    restoreGeometry(s.value("geometry").toByteArray());  // as saved before
  }
  s.endGroup();
  s.beginGroup("Imposta");
  for (const char* name : kPersistedChecks)
    if (s.contains(name)) CHB(name)->setChecked(s.value(name).toBool());
  for (const char* name : kPersistedEdits)
    if (s.contains(name)) EDI(name)->setValue(s.value(name).toDouble());
  s.endGroup();
}

// The lap engine's work under the window's names.

void TFormMain::StartDecoders() { board_->StartDecoders(); }
bool TFormMain::DestroyDecoders() { return board_->DestroyDecoders(); }
void TFormMain::UpdateLapColumns() { board_->UpdateLapColumns(); }
void TFormMain::ResetRace() { engine_->ResetRace(); }
void TFormMain::ShowRaceState() { engine_->ShowRaceState(); }
void TFormMain::EditDriverName(int32_t transponder) { names_->EditDriverName(transponder); }

// Messages.

void TFormMain::Dispatch(uint32_t msg, platform::WParam w, platform::LParam l) {
  switch (msg) {
    case laps::WM_NETSTATUS: netStatus_->OnNetStatus(w, l); break;
    case laps::WM_MASTERLAP: netStatus_->OnMasterLap(w, l); break;
    case decoders::WM_DECODER: engine_->OnDecoderMessage(w, l); break;
    default: break;
  }
}

// LapWindow.

bool TFormMain::AutoStartChecked() const { return CHB("CHB_autostart")->isChecked(); }
bool TFormMain::PaidOnlyChecked() const { return CHB("CHB_pagato")->isChecked(); }
bool TFormMain::AutoPrintChecked() const { return CHB("CHB_stampaAuto")->isChecked(); }
bool TFormMain::PreviewChecked() const { return CHB("CHB_anteprima")->isChecked(); }
double TFormMain::RaceMinutes() const { return EDI("EDI_tDurata")->value(); }
double TFormMain::RaceLaps() const { return EDI("EDI_gDurata")->value(); }

void TFormMain::SetTransponderLabel(int role, const std::string& text) {
  antennas_[role - 1]->SetTransponder(Shown(text));
}

void TFormMain::SetAddressLabel(int role, const std::string& text) {
  antennas_[role - 1]->SetAddress(Shown(text));
}

void TFormMain::SetAntennaPanel(int role, const laps::AntennaPanel& panel) {
  antennas_[role - 1]->SetPanel(panel);
}

void TFormMain::SetRaceActionCaption(const std::string& caption) { actGara_->setText(Shown(caption)); }

// Every race begins with a reset, which clears the tag.
void TFormMain::SetRaceActionTag(int tag) {
  raceTag_ = tag;
  if (tag == 0) ++raceResets_;
}
void TFormMain::SetProgressValue(int value) { raceBar_->SetValue(value); }
void TFormMain::SetProgressMaximum(int maximum) { raceBar_->SetMaximum(maximum); }
void TFormMain::SetProgressText(const std::string& text) { raceBar_->SetText(Shown(text)); }
void TFormMain::SetProgressColour(uint32_t bgr) { raceBar_->SetFill(ColourFromBgr(bgr)); }

void TFormMain::SetCloseTimerEnabled(bool enabled) {
  if (enabled)
    closeTimer_.start();
  else
    closeTimer_.stop();
}

void TFormMain::SetLapColumns(const laps::LapColumns& columns) {
  for (int n = 1; n <= 4; ++n) {
    LapGrid* g = grids_[n - 1];
    g->SetColumnShown("interm1", columns.interm1);
    g->SetColumnShown("interm2", columns.interm2And3);
    g->SetColumnShown("interm3", columns.interm2And3);
    if (n <= 3) g->SetColumnShown("tipo", columns.tipo);
    g->SetColumnShown("trtemp", columns.transponderTempVolt);
    g->SetColumnShown("trvolt", columns.transponderTempVolt);
  }
}

void TFormMain::SetSelectionText(const std::string& text) { status_[2]->setText(Shown(text)); }
void TFormMain::SetPrintActionEnabled(bool enabled) { actStampa_->setEnabled(enabled); }

void TFormMain::ShowWarning(const std::string& text) {
  prompts_.Notify(platform::NoticeKind::Warning, text);
}

void TFormMain::ShowError(const std::string& text) {
  prompts_.Notify(platform::NoticeKind::Error, text);
}

bool TFormMain::AskYesNo(const std::string& text) {
  return prompts_.Ask(platform::NoticeKind::Warning, text, platform::TButtons::YesNo) ==
         platform::TAnswer::Yes;
}

bool TFormMain::InputBox(const std::string& caption, const std::string& prompt,
                         std::string& value) {
  for (;;) {
    QString typed = Shown(value);
    if (!prompts_.InputQuery(Shown(caption), Shown(prompt), typed)) return false;
    std::string engine;
    if (TypedToEngine(typed, engine)) {
      value = engine;
      return true;
    }
    return false;  // refused: nothing is stored
  }
}

void TFormMain::PrintRace(bool preview) {
  if (!print_) return;
  if (targets_.Busy())
    targets_.Defer([this, preview] { print_->PrintRace(preview); });
  else
    print_->PrintRace(preview);
}

void TFormMain::Defer(std::function<void()> task) { targets_.Defer(std::move(task)); }

void TFormMain::DeferAfter(uint32_t delayMs, std::function<void()> task) {
  QTimer::singleShot(static_cast<int>(delayMs), this,
                     [this, task = std::move(task)]() mutable { targets_.Defer(std::move(task)); });
}

// IDataBView.

void TFormMain::ShowStatusText(int panel, const std::string& text) {
  if (panel < 0 || panel >= static_cast<int>(status_.size())) return;
  status_[panel]->setText(Shown(text));
  if (panel == laps::kNoticePanel) status_[panel]->setVisible(!text.empty());
}

void TFormMain::ShowProgress(int textMode, int percent) {
  progress_->setTextVisible(textMode != 0);
  progress_->setValue(percent);
  progress_->show();
}

void TFormMain::HideProgress() { progress_->hide(); }

void TFormMain::SetWaitCursor(bool wait) {
  if (wait)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

// INetStatusView.

void TFormMain::ShowClientCount(const std::string& text) { status_[3]->setText(Shown(text)); }

void TFormMain::ShowMasterLinkColour(uint32_t rgb) {
  QPalette pal = status_[4]->palette();
  pal.setColor(QPalette::WindowText, QColor::fromRgb(rgb));
  status_[4]->setPalette(pal);
  statusBar()->repaint();
}

bool TFormMain::AllLapsPageActive() { return pages_->currentWidget()->objectName() == "PAG_tutti"; }

bool TFormMain::AllLapsGridBrowsing() {
  datalayer::TDataSet& giri = *data_.Source(laps::TLapGrid::kAllLaps);
  return giri.Active() && giri.State() == datalayer::dsBrowse;
}

void TFormMain::RefreshAllLapsGrid() {
  datalayer::TDataSet& giri = *data_.Source(laps::TLapGrid::kAllLaps);
  giri.Refresh();
  giri.First();
}

QString TFormMain::StatusText(int panel) const { return status_[panel]->text(); }

}  // namespace ui
