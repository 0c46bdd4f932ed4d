// TFormMain: the main window. Six pages of lap grids over the data module's
// tables and queries, the right panel (clock, buttons, antenna panels), the
// race page and the status bar; it is the lap engine's LapWindow and the data
// module's view, and owns the window thread's message target.
//
// Invariants:
// - Messages reach the window only through its target: 1025 and 1027 go to
//   the feed's handlers, 1579 to the lap engine, others are ignored.
// - The stop (feed off, then decoders freed in role order) runs exactly once,
//   never inside a message handler or a reader wait: a close that comes there
//   defers it. A client copy stops nothing.
// - Engine text (8-bit) is converted once where it is shown and always shown
//   as plain text; typed text must convert back or is refused.
// - Repaints: one asked for within LapGrid::kRepaintGapMs of the window's
//   last one waits until that gap has passed, then paints everything that
//   changed meanwhile at once; the grids prepare each repaint first.
// - Settings: group "FORM_nomi" holds the frame's place, the size and one
//   layout per grid, group "Imposta" the eight persisted controls under
//   their names.
// - A race stop asked about one race never stops another, nor one that
//   ended while the question was open.
// - The race button always shows the race action's caption.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DataSource.h"
#include "decoders/Decoder.h"
#include "laps/DataBView.h"
#include "laps/LapData.h"
#include "laps/LapWindow.h"
#include "laps/NetStatus.h"
#include "laps/Translations.h"

class QAction;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace laps {
class DecoderBoard;
class DriverNames;
class LapEngine;
class TDataNet;
}  // namespace laps

namespace platform {
class SettingsStore;
}

namespace ui {

class AntennaPanelWidget;
class GuiTarget;
class GuiTargets;
class LapGrid;
class PrintWindow;
class Prompts;
class RaceBar;

struct TFormMainParts {
  laps::LapData& data;
  platform::SettingsStore& settings;
  Prompts& prompts;
  GuiTargets& targets;
  laps::TLangDispatcher& lang;
  laps::TDataNet* net = nullptr;      // null: no feed (tests)
  PrintWindow* print = nullptr;       // null: nothing is printed
  std::span<const decoders::TReaderMakerRow> makers = decoders::DefaultReaderMakers();
  std::string layoutPath{};           // INI file of the window's groups; empty: the store's
};

class TFormMain : public QMainWindow,
                  public laps::LapWindow,
                  public laps::IDataBView,
                  public laps::INetStatusView {
  Q_OBJECT

 public:
  explicit TFormMain(const TFormMainParts& parts, QWidget* parent = nullptr);
  ~TFormMain() override;

  // Start-up, in the program's order: FormCreate after construction, FormShow
  // in the first show (or called directly; it runs once).
  void FormCreate();
  void FormShow();
  bool startupFailed() const { return startupFailed_; }
  // The settings dialog, shown modally after a failed start-up so that the
  // archive path can be corrected before the program ends.
  void SetStartupSettings(std::function<void()> show) { startupSettings_ = std::move(show); }
  // The stop of the decoders and the feed; runs once, deferred while a
  // handler or a wait is running. Safe to call on every way out.
  void FormClose();
  bool Stopped() const { return stopped_; }
  // Settings saved on every way out (geometry, grids, "Imposta").
  void SaveState();

  // Language: every text of the window again.
  void ApplyLanguage();

  // Message dispatch of the window's target.
  void Dispatch(uint32_t msg, platform::WParam w, platform::LParam l);
  GuiTarget& Target() { return *target_; }

  // Pages and grids.
  void LMDPageControl2Change();
  void ShowPage(const QString& pageName);
  LapGrid* Grid(int number) const { return grids_[number - 1]; }
  QTabWidget* Pages() const { return pages_; }
  void XDBGrid3OrderChanged(LapGrid* grid, int column);
  void XDBGrid6TitleClick(int column);
  void GridRefreshKey(LapGrid* grid);
  void SelectRow(LapGrid* grid);
  QString StatusText(int panel) const;
  // The lap time the driver and today pages highlight (0: none).
  int64_t BestLapShown() const { return bestLapShown_; }

  // Race panel.
  void ACT_garaExecute();
  void Timer1Timer();
  void TIM_chiudiTimer();
  void BUT_stampaGaraClick();
  QAction* ACT_gara() const { return actGara_; }
  int RaceTag() const { return raceTag_; }
  RaceBar* LAB_stato() const { return raceBar_; }
  QLabel* LAB_ora() const { return clock_; }
  QCheckBox* CHB(const char* name) const;
  QDoubleSpinBox* EDI(const char* name) const;
  QTimer& TIM_chiudi() { return closeTimer_; }

  // Antenna panels.
  AntennaPanelWidget* AntennaPanel(int role) const { return antennas_[role - 1]; }
  void PAN_rx1MouseDown(int tag, Qt::MouseButton button);

  // The window's names for the lap engine's work (menus and dialogs call them).
  void StartDecoders();
  bool DestroyDecoders();
  void UpdateLapColumns();
  void ResetRace();
  void ShowRaceState();
  void ShowSelectedDriver(LapGrid* grid) { SelectRow(grid); }
  void EditDriverName(int32_t transponder);

  laps::LapEngine& Engine() { return *engine_; }
  laps::DecoderBoard& Board() { return *board_; }

  // LapWindow.
  bool AutoStartChecked() const override;
  bool PaidOnlyChecked() const override;
  bool AutoPrintChecked() const override;
  bool PreviewChecked() const override;
  double RaceMinutes() const override;
  double RaceLaps() const override;
  void SetTransponderLabel(int role, const std::string& text) override;
  void SetAddressLabel(int role, const std::string& text) override;
  void SetAntennaPanel(int role, const laps::AntennaPanel& panel) override;
  void SetRaceActionCaption(const std::string& caption) override;
  void SetRaceActionTag(int tag) override;
  void SetProgressValue(int value) override;
  void SetProgressMaximum(int maximum) override;
  void SetProgressText(const std::string& text) override;
  void SetProgressColour(uint32_t bgr) override;
  void SetCloseTimerEnabled(bool enabled) override;
  void SetLapColumns(const laps::LapColumns& columns) override;
  void SetSelectionText(const std::string& text) override;
  void SetPrintActionEnabled(bool enabled) override;
  void ShowWarning(const std::string& text) override;
  void ShowError(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool InputBox(const std::string& caption, const std::string& prompt,
                std::string& value) override;
  void PrintRace(bool preview) override;
  // The print window is made after this window; until then nothing prints.
  void SetPrintWindow(PrintWindow* print) { print_ = print; }
  void Defer(std::function<void()> task) override;
  void DeferAfter(uint32_t delayMs, std::function<void()> task) override;

  // IDataBView.
  void ShowStatusText(int panel, const std::string& text) override;
  void ShowProgress(int textMode, int percent) override;
  void HideProgress() override;
  void SetWaitCursor(bool wait) override;

  // INetStatusView.
  void ShowClientCount(const std::string& text) override;
  void ShowMasterLinkColour(uint32_t rgb) override;
  bool AllLapsPageActive() override;
  bool AllLapsGridBrowsing() override;
  void RefreshAllLapsGrid() override;

  // Typed text as engine text; false (after a warning naming the character)
  // when the 8-bit text cannot hold it.
  bool TypedToEngine(const QString& typed, std::string& out);

 signals:
  void raceStateShown();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class NullBroadcast;
  void BuildWindow();
  QWidget* BuildRightPanel();
  QWidget* BuildRacePage();
  void BuildGrids();
  void BuildStatusBar();
  void WireGrid(LapGrid* grid, int number);
  void SetGridHooks(LapGrid* grid);
  void LoadState();
  void StopNow();
  void ReleaseRepaint();
  QString Text(const char* key) const;
  void ApplyControlTexts();
  void BlackListChanged();
  bool BlackListed(int32_t transponder) const;
  void OpenPageQuery(const QString& page);
  void OpenBestLapsPage();
  void ReadBestLapShown(bool driverPage);
  void FitDateColumn(LapGrid* grid);
  bool IsMaster() const;

  laps::LapData& data_;
  platform::SettingsStore& settings_;
  Prompts& prompts_;
  GuiTargets& targets_;
  laps::TLangDispatcher& lang_;
  laps::TDataNet* net_;
  PrintWindow* print_;
  std::string layoutPath_;
  laps::TsiLang texts_;

  std::unique_ptr<GuiTarget> target_;
  std::unique_ptr<NullBroadcast> nullBroadcast_;
  std::unique_ptr<laps::DecoderBoard> board_;
  std::unique_ptr<laps::LapEngine> engine_;
  std::unique_ptr<laps::DriverNames> names_;
  std::unique_ptr<laps::TNetStatusHandlers> netStatus_;

  QTabWidget* pages_ = nullptr;
  std::array<LapGrid*, 6> grids_{};
  std::array<AntennaPanelWidget*, 5> antennas_{};
  std::array<QLabel*, 6> status_{};  // the status bar's five panels, then the notice line (laps::kNoticePanel)
  QProgressBar* progress_ = nullptr;
  QLabel* clock_ = nullptr;
  QPushButton* printButton_ = nullptr;
  QPushButton* deleteButton_ = nullptr;
  QPushButton* findButton_ = nullptr;
  QPushButton* setupButton_ = nullptr;
  QPushButton* racePrintButton_ = nullptr;
  QWidget* rightPanel_ = nullptr;
  QAction* actStampa_ = nullptr;
  QAction* actGara_ = nullptr;
  RaceBar* raceBar_ = nullptr;
  QTimer timer1_;
  QTimer closeTimer_;
  QElapsedTimer sinceRepaint_;  // since the window last painted
  QTimer repaintGate_;          // running: the window's repaint waits for it
  bool releasingRepaint_ = false;
  int raceTag_ = 0;
  int64_t bestLapShown_ = 0;
  uint64_t raceResets_ = 0;  // counts the race resets: each race has its own number

  std::array<bool, 5> masterPorts_{};
  int masterDecoderType_ = 0;
  bool startupFailed_ = false;
  std::function<void()> startupSettings_;
  bool created_ = false;
  bool shown_ = false;
  bool stopped_ = false;
  bool stopQueued_ = false;
  std::vector<int32_t> blackList_;  // sorted; rebuilt when the table changes
  struct SortState {
    std::string field;
    bool descending = false;
  };
  std::array<SortState, 6> sort_{};
  std::vector<std::unique_ptr<datalayer::TDataSource>> sources_;
  std::vector<std::pair<datalayer::TDataSetNotifyEvent*, datalayer::TDataSetNotifyEvent>>
      blackListEvents_;
};

}  // namespace ui
