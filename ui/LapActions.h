// The operator's actions of the main window: the lap grids' menus (disable
// and enable transponders, delete a transponder's laps, name entry, manual
// pit rows), and the right panel's search, print, lap deletion and settings.
// Each acts on the data module's selection; the data changes are the
// module's verbs (laps/LapData.h), given what the operator named.
//
// Invariants:
// - An action that asks before it changes data keeps what it named (the
//   transponder, or the row by its idx) from before the question and changes
//   exactly that afterwards; passings delivered while a question is open
//   never redirect it. A named row that is gone by then is reported and
//   nothing is changed. A menu names the row it opened on.
// - While an action is in progress (a menu open, a handler running) new laps
//   do not move the grids' selection; at its end the lap table's cursor goes
//   back to the row the operator was on, when it still exists.
// - The manual pit entry needs a selection (> 0).
// - Decoders are freed and made again only from deferred work (never inside
//   a message handler or a reader wait).
// - Typed search text becomes engine text or is refused; nothing else.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "laps/LapData.h"
#include "laps/Translations.h"

class QAction;
class QMenu;
class QWidget;

namespace datalayer {
class TDataSet;
}

namespace laps {
class DecoderBoard;
class DriverNames;
class LapBroadcast;
class LapWindow;
}  // namespace laps

namespace ui {

class LapGrid;
class PrintWindow;
class Prompts;

// What the actions need of the main window beyond the lap engine's view.
class TLapActionsHost {
 public:
  virtual ~TLapActionsHost() = default;
  virtual std::string CurrentPage() const = 0;  // "PAG_tutti", "PAG_oggi", "PAG_migliori", ...
  virtual void SetBestLapsSourceEnabled(bool enabled) = 0;
  virtual int ShowLapDeletion() = 0;            // 6: laps deleted, 7: not
  virtual int ShowSettings() = 0;               // 1: decoders to restart, 2: not
  virtual bool ShowPitDialog(int64_t& whenMs) = 0;  // false unless OK
  // Typed text as engine text; false (after a warning) when it cannot be held.
  virtual bool TypedToEngine(const QString& typed, std::string& out) = 0;
};

struct TLapActionsParts {
  laps::LapData& data;
  Prompts& prompts;
  laps::LapWindow& window;
  laps::DriverNames& names;
  laps::DecoderBoard& board;
  TLapActionsHost& host;
  const laps::TLangDispatcher& lang;
  laps::LapBroadcast* broadcast = nullptr;  // null: no feed
  PrintWindow* print = nullptr;             // null: nothing is printed
};

class TLapActions : public QObject {
 public:
  explicit TLapActions(const TLapActionsParts& parts);
  ~TLapActions() override;

  // The menus open from the grids' context-menu requests.
  void AttachMenus(LapGrid* allLaps, LapGrid* blackList, LapGrid* race);
  // Whether the lap-grid menus may open; sets their actions' states.
  bool LMDPopupMenu1BeforePopup();
  void ApplyLanguage();

  void Disabilita1Click();
  void Abilita1Click();
  void CancellaGiri1Click();
  void Riabilita1Click();
  void RiabilitaTutti1Click();
  void MenuItem5Click();
  void ACT_nome1Execute();
  void ACT_pitInExecute(int kind);  // 1 IN, 2 OUT
  void ACT_cancellaPitExecute();
  void BBT_cercaClick();
  void ACT_stampaExecute();
  void BUT_cancellaClick();
  void BBT_setupClick();
  // The decoders made again from the settings (deferred by BBT_setupClick).
  void RestartDecoders();

  QMenu* LMDPopupMenu1() const { return menu1_.get(); }
  QMenu* LMDPopupMenu2() const { return menu2_.get(); }
  QMenu* LMDPopupMenu3() const { return menu3_.get(); }
  QAction *Disabilita1, *Abilita1, *CancellaGiri1, *ACT_nome, *ACT_pitIn, *ACT_pitOut, *ACT_cancellaPit;
  QAction *Riabilita1, *RiabilitaTutti1, *MenuItem5;

 private:
  // Holds the operator's rows for as long as it lives (nested holds count).
  class TBusy {
   public:
    explicit TBusy(TLapActions& actions) : actions_(actions) { actions_.Hold(); }
    ~TBusy() { actions_.Release(); }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

   private:
    TLapActions& actions_;
  };
  void Hold();
  void Release();
  datalayer::TDataSet& Source(laps::TLapGrid grid) const;
  laps::TNamedRow CurrentLapRow() const;
  // The lap table on row `idx` when it is browsing and has it; false
  // otherwise (the cursor is then anywhere).
  bool GoToLap(int32_t idx);
  void TellRowGone();
  // The selection back on `row` after the name entry, with its names again.
  void ReselectLap(const laps::TNamedRow& row);
  void BuildMenus();
  std::string Text(const char* key) const;
  bool Confirm(const QString& text);
  QString Question(const char* key, int32_t transponder, const std::string& surname, const std::string& name);
  void RefreshLapTable();

  laps::LapData& data_;
  Prompts& prompts_;
  laps::LapWindow& window_;
  laps::DriverNames& names_;
  laps::DecoderBoard& board_;
  TLapActionsHost& host_;
  laps::TsiLang texts_;
  laps::LapBroadcast* broadcast_;
  PrintWindow* print_;
  std::unique_ptr<QMenu> menu1_, menu2_, menu3_;
  LapGrid* allLaps_ = nullptr;
  LapGrid* race_ = nullptr;
  int busy_ = 0;
  bool menuHeld_ = false;
  laps::TNamedRow heldRow_;     // the all-laps row when the action began
  int32_t heldRaceTransp_ = 0;  // the race grid's row likewise
  std::optional<laps::TNamedRow> popupRow_;  // the all-laps row the menu opened on
  std::optional<int32_t> popupRaceTransp_;  // the race row the race menu opened on
};

}  // namespace ui
