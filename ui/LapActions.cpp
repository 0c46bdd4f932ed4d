// See LapActions.h. Data failures of the black list and the pit deletion are
// dropped without a box, as the operator expects; the manual pit entry and
// the deletion of a transponder's laps (which may stop after some of its
// steps) report theirs; the search reports only "not found".
#include "ui/LapActions.h"

#include <QMenu>
#include <utility>

#include "dbengine/components/datalayer/DataSet.h"
#include "laps/DecoderBoard.h"
#include "laps/DriverNames.h"
#include "laps/LapBroadcast.h"
#include "laps/LapFormat.h"
#include "laps/LapWindow.h"
#include "ui/LapGrid.h"
#include "ui/PrintWindow.h"
#include "ui/Prompts.h"
#include "ui/TextFormat.h"
#include "ui/WaitCursor.h"

namespace ui {
namespace {

using datalayer::TDataSet;
using datalayer::Variant;
using laps::TLapGrid;
using laps::TNamedRow;

constexpr laps::TTranslatedText kLapActionTexts[] = {
    {"IDS_18", "Confermi la riabilitazione del n.: %d (%s %s)?", "Confirm enable of n.: %d (%s %s)?"},
    {"IDS_19", "Confermi la disabilitazione del n.: %d (%s %s)?", "Confirm disable of n.: %d (%s %s)?"},
    {"IDS_20", "Cancellare tutti i giri del n.: %d (%s %s)?", "Delete all laps of n.: %d (%s %s)?"},
    {"IDS_21", "Confermi la riabilitazione di TUTTI i transponder?", "Confirm enable of alla transponder?"},
    {"IDS_22", "Cerca", "Find"},
    {"IDS_23", "N. transponder / Cognome?", "Transponder n. / last name"},
    {"IDS_24", "Transponder non trovato", "Transponder not found"},
    {"IDS_25", "Cognome non trovato", "Last name not found"},
    {"IDS_27", "%d\nConfermi l'inserimento di un Pit %s alle ore: %s?", "%d\nConfirm insertion of a Pit %s at: %s?"},
    {"IDS_28", "Errore inserimento dati Pit!\n", "Error insertion of Pit data!\n"},
    {"IDS_29", "%d\nConfermi la cancellazione del Pit %s?", "%d\nConfirm deletion of Pit %s?"},
    {"CancellaGiriErrore",
     "Errore durante la cancellazione dei giri del n.: %d\nGiri cancellati prima dell'errore: %d\n",
     "Error deleting the laps of n.: %d\nLaps deleted before the error: %d\n"},
    {"RigaAssente", "La riga indicata non c'\xE8 pi\xF9: nulla \xE8 stato cambiato.",
     "The row named is no longer there: nothing was changed."},
    {"Disabilita1", "Disabilita", "Disable"},
    {"Abilita1", "Abilita", "Enable"},
    {"CancellaGiri1", "Cancella Giri", "Delete laps"},
    {"ACT_nome", "Inserimento Nome", "Inserting Name"},
    {"ACT_pitIn", "Inserimento Pit IN", "Inserting Pit IN"},
    {"ACT_pitOut", "Inserimento Pit OUT", "Inserting Pit OUT"},
    {"ACT_cancellaPit", "Cancellazione Pit", "Delete Pit"},
    {"Riabilita1", "Riabilita", "Enable"},
    {"RiabilitaTutti1", "Riabilita Tutti", "Enable All"},
};

constexpr int kPitInRole = 4;
constexpr int kPitOutRole = 5;

int32_t CurrentInt(TDataSet& d, const char* field) {
  if (!d.Active() || d.IsEmpty()) return 0;
  datalayer::TField* f = d.FindField(field);
  return f != nullptr ? f->AsInteger() : 0;
}

const char* PitKindText(int tipo) { return tipo == 1 ? "IN" : "OUT"; }

}  // namespace

TLapActions::TLapActions(const TLapActionsParts& parts)
    : data_(parts.data),
      prompts_(parts.prompts),
      window_(parts.window),
      names_(parts.names),
      board_(parts.board),
      host_(parts.host),
      texts_(parts.lang, kLapActionTexts),
      broadcast_(parts.broadcast),
      print_(parts.print) {
  BuildMenus();
  ApplyLanguage();
}

TLapActions::~TLapActions() = default;

std::string TLapActions::Text(const char* key) const { return texts_.GetText(key); }

void TLapActions::BuildMenus() {
  menu1_ = std::make_unique<QMenu>();
  menu2_ = std::make_unique<QMenu>();
  menu3_ = std::make_unique<QMenu>();
  auto add = [this](QMenu* menu, const char* name, auto handler) {
    QAction* a = menu->addAction(name);
    a->setObjectName(name);
    connect(a, &QAction::triggered, this, handler);
    return a;
  };
  Disabilita1 = add(menu1_.get(), "Disabilita1", [this] { Disabilita1Click(); });
  Abilita1 = add(menu1_.get(), "Abilita1", [this] { Abilita1Click(); });
  CancellaGiri1 = add(menu1_.get(), "CancellaGiri1", [this] { CancellaGiri1Click(); });
  menu1_->addSeparator();
  ACT_nome = add(menu1_.get(), "ACT_nome", [this] { ACT_nome1Execute(); });
  ACT_pitIn = add(menu1_.get(), "ACT_pitIn", [this] { ACT_pitInExecute(1); });
  ACT_pitOut = add(menu1_.get(), "ACT_pitOut", [this] { ACT_pitInExecute(2); });
  ACT_cancellaPit = add(menu1_.get(), "ACT_cancellaPit", [this] { ACT_cancellaPitExecute(); });
  Riabilita1 = add(menu2_.get(), "Riabilita1", [this] { Riabilita1Click(); });
  RiabilitaTutti1 = add(menu2_.get(), "RiabilitaTutti1", [this] { RiabilitaTutti1Click(); });
  MenuItem5 = add(menu3_.get(), "MenuItem5", [this] { MenuItem5Click(); });
}

void TLapActions::ApplyLanguage() {
  for (QMenu* menu : {menu1_.get(), menu2_.get(), menu3_.get()})
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) a->setText(Shown(Text(a->objectName().toUtf8().constData())));
  MenuItem5->setText(Shown(Text("ACT_nome")));
}

void TLapActions::AttachMenus(LapGrid* allLaps, LapGrid* blackList, LapGrid* race) {
  allLaps_ = allLaps;
  race_ = race;
  const auto attach = [this](LapGrid* grid, QMenu* menu, bool checked) {
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid, &QWidget::customContextMenuRequested, this, [this, grid, menu, checked](const QPoint& at) {
      const QModelIndex index = grid->indexAt(at);
      if (index.isValid()) grid->Model().SetCurrentRow(index.row());  // the row under the cursor
      if (menu == menu3_.get()) popupRaceTransp_ = CurrentInt(Source(TLapGrid::kRace), "transp");
      if (checked && !LMDPopupMenu1BeforePopup()) return;
      if (!menuHeld_) {
        menuHeld_ = true;
        Hold();
      }
      menu->popup(grid->viewport()->mapToGlobal(at));
    });
    // A chosen entry runs after the menu hid, holding the rows itself.
    connect(menu, &QMenu::aboutToHide, this, [this] {
      if (!std::exchange(menuHeld_, false)) return;
      Release();
    });
  };
  attach(allLaps, menu1_.get(), true);
  attach(blackList, menu2_.get(), false);
  attach(race, menu3_.get(), true);  // shares the all-laps grid's rule
}

TDataSet& TLapActions::Source(TLapGrid grid) const { return *data_.Source(grid); }

TNamedRow TLapActions::CurrentLapRow() const {
  TDataSet& giri = Source(TLapGrid::kAllLaps);
  return {CurrentInt(giri, "idx"), CurrentInt(giri, "transp"), CurrentInt(giri, "tipo")};
}

void TLapActions::Hold() {
  if (busy_++ > 0) return;
  try {
    heldRow_ = CurrentLapRow();
    heldRaceTransp_ = CurrentInt(Source(TLapGrid::kRace), "transp");
  } catch (const std::exception&) {
    heldRow_ = {};  // nothing to go back to
    heldRaceTransp_ = 0;
  }
  for (LapGrid* grid : {allLaps_, race_})
    if (grid != nullptr) grid->HoldCurrentRow(true);
}

void TLapActions::Release() {
  if (--busy_ > 0) return;
  // Passings moved the tables' cursors to their new rows; the operator's
  // rows come back, unless they went.
  GoToLap(heldRow_.idx);
  try {
    TDataSet& gara = Source(TLapGrid::kRace);
    if (heldRaceTransp_ != 0 && gara.Active() && gara.State() == datalayer::dsBrowse &&
        CurrentInt(gara, "transp") != heldRaceTransp_)
      gara.Locate("transp", Variant(heldRaceTransp_), {});
  } catch (const std::exception&) {
    // The grids then show the rows the cursors are on.
  }
  for (LapGrid* grid : {allLaps_, race_})
    if (grid != nullptr) grid->HoldCurrentRow(false);
}

bool TLapActions::GoToLap(int32_t idx) {
  try {
    TDataSet& giri = Source(TLapGrid::kAllLaps);
    if (idx <= 0 || !giri.Active() || giri.State() != datalayer::dsBrowse) return false;
    return CurrentInt(giri, "idx") == idx || giri.Locate("idx", Variant(idx), {});
  } catch (const std::exception&) {
    return false;  // the grid then shows the row the cursor is on
  }
}

void TLapActions::TellRowGone() {
  prompts_.Show(platform::NoticeKind::Information, Shown(Text("RigaAssente")), platform::TButtons::Ok);
}

bool TLapActions::LMDPopupMenu1BeforePopup() {
  const TNamedRow row = CurrentLapRow();
  if (row.transp == 0) return false;
  popupRow_ = row;
  const bool manpit = data_.Settings().manpit;
  ACT_nome->setEnabled(data_.Selection().transp != 0 && data_.OwnDriverArchive());
  ACT_pitIn->setVisible(board_.HasDecoder(kPitInRole) && manpit);
  ACT_pitOut->setVisible(board_.HasDecoder(kPitOutRole) && manpit);
  ACT_cancellaPit->setVisible((ACT_pitIn->isVisible() || ACT_pitOut->isVisible()) && manpit);
  ACT_cancellaPit->setEnabled(row.tipo == 1 || row.tipo == 2);
  return true;
}

bool TLapActions::Confirm(const QString& text) {
  return prompts_.Show(platform::NoticeKind::Warning, text, platform::TButtons::OkCancel) == platform::TAnswer::Ok;
}

QString TLapActions::Question(const char* key, int32_t transponder, const std::string& surname,
                              const std::string& name) {
  return FormatText(Shown(Text(key)), {transponder, Shown(surname), Shown(name)});
}

// The selection is read once, before the question: the transponder asked
// about is the one changed.
void TLapActions::Disabilita1Click() {
  TBusy busy(*this);
  const laps::TSelection s = data_.Selection();
  if (s.transp <= 0 || !Confirm(Question("IDS_19", s.transp, s.surname, s.name))) return;
  data_.AddToBlackList(s.transp);
}

void TLapActions::Abilita1Click() {
  TBusy busy(*this);
  const laps::TSelection s = data_.Selection();
  if (s.transp <= 0 || !Confirm(Question("IDS_18", s.transp, s.surname, s.name))) return;
  data_.RemoveFromBlackList(s.transp);
}

void TLapActions::CancellaGiri1Click() {
  TBusy busy(*this);
  const laps::TSelection s = data_.Selection();
  const int32_t t = s.transp;
  if (t <= 0) return;
  // The question names the laps stored now; those that come while it is
  // open are the kart's next session and stay.
  int32_t upToIdx = 0;
  try {
    upToIdx = data_.HighestLapIdx();
  } catch (const std::exception&) {
    return;  // an unreadable lap table has nothing to delete now
  }
  if (!Confirm(Question("IDS_20", t, s.surname, s.name))) return;
  WaitCursor wait;
  const laps::TLapDeletionResult result = data_.DeleteTransponderLaps(t, upToIdx);
  try {
    Source(TLapGrid::kAllLaps).Refresh();
  } catch (const std::exception&) {
    // The grid shows what is left; the next refresh tells the rest.
  }
  // Steps before the failure stay deleted: the operator learns how many.
  if (!result.failure.empty()) {
    const QString text = FormatText(Shown(Text("CancellaGiriErrore")), {t, static_cast<qlonglong>(result.deleted)});
    prompts_.Show(platform::NoticeKind::Error, text + Shown(result.failure), platform::TButtons::Ok);
  }
}

void TLapActions::Riabilita1Click() {
  TBusy busy(*this);
  // The black list holds no names: its name columns are always empty.
  const int32_t t = CurrentInt(Source(TLapGrid::kBlackList), "transp");
  if (t <= 0 || !Confirm(Question("IDS_18", t, "", ""))) return;
  data_.RemoveFromBlackList(t);
}

void TLapActions::RiabilitaTutti1Click() {
  TBusy busy(*this);
  if (!Confirm(Shown(Text("IDS_21")))) return;
  data_.ClearBlackList();
}

void TLapActions::MenuItem5Click() {
  TBusy busy(*this);
  // The race row the menu opened on, not the one race passings moved to.
  const int32_t t = popupRaceTransp_.value_or(CurrentInt(Source(TLapGrid::kRace), "transp"));
  popupRaceTransp_.reset();
  names_.EditDriverName(t);
}

void TLapActions::ACT_nome1Execute() {
  TBusy busy(*this);
  const TNamedRow row{data_.Selection().idx, data_.Selection().transp, 0};
  names_.EditDriverName(row.transp);
  ReselectLap(row);
}

void TLapActions::ReselectLap(const TNamedRow& row) {
  bool found = false;
  try {
    found = GoToLap(row.idx) && CurrentInt(Source(TLapGrid::kAllLaps), "transp") == row.transp;
  } catch (const std::exception&) {
    found = false;
  }
  if (found) {
    names_.ShowSelectedDriver(Source(TLapGrid::kAllLaps));
    heldRow_ = CurrentLapRow();
    return;
  }
  // The row went meanwhile: the selection stays on its transponder, whose
  // names are shown as the archive now has them.
  data_.Select(row.idx, row.transp);
  const laps::TSelection& s = data_.Selection();
  window_.SetSelectionText("n. " + std::to_string(row.transp) + "  " + s.surname + " " + s.name);
}

void TLapActions::ACT_pitInExecute(int kind) {
  TBusy busy(*this);
  const int32_t t = data_.Selection().transp;
  if (t <= 0) return;  // a pit row for no transponder (or -1) would be wrong data
  int64_t whenMs = 0;
  if (!host_.ShowPitDialog(whenMs)) return;
  try {
    if (!Confirm(FormatText(Shown(Text("IDS_27")), {t, PitKindText(kind), LongTimeText(whenMs)}))) return;
    data_.AddManualPit(t, whenMs, kind);
  } catch (const std::exception& e) {
    prompts_.Show(platform::NoticeKind::Error, Shown(Text("IDS_28")) + Shown(e.what()), platform::TButtons::Ok);
  }
}

void TLapActions::ACT_cancellaPitExecute() {
  TBusy busy(*this);
  // The question names the row the menu opened on (the current row when
  // called otherwise), whatever the selection says; that row is deleted.
  const TNamedRow row = popupRow_.value_or(CurrentLapRow());
  popupRow_.reset();
  if (row.tipo != 1 && row.tipo != 2) return;
  if (!Confirm(FormatText(Shown(Text("IDS_29")), {row.transp, PitKindText(row.tipo)}))) return;
  // A deletion that fails leaves the row shown; nothing else depends on it.
  if (data_.DeletePitRow(row) == laps::TRowChange::kGone) TellRowGone();
}

void TLapActions::BBT_cercaClick() {
  TBusy busy(*this);
  QString typed;
  if (!prompts_.InputQuery(Shown(Text("IDS_22")), Shown(Text("IDS_23")), typed)) return;
  std::string text;
  if (!host_.TypedToEngine(typed, text)) return;
  const std::optional<laps::TFoundLap> found = data_.FindLap(text);
  if (!found) {
    prompts_.Show(platform::NoticeKind::Information, Shown(Text(laps::SearchNumber(text) > 0 ? "IDS_24" : "IDS_25")),
                  platform::TButtons::Ok);
    return;
  }
  data_.Select(found->idx, found->transp);
  window_.SetPrintActionEnabled(true);
  window_.SetSelectionText("n. " + std::to_string(found->transp) + "  " + found->surname + " " + found->name);
  // Only the found row may become the selection, never the row the lap
  // table happens to be on; when the table cannot move there now, the
  // selection above still holds.
  if (!GoToLap(found->idx)) return;
  names_.ShowSelectedDriver(Source(TLapGrid::kAllLaps));
  heldRow_ = CurrentLapRow();
}

void TLapActions::ACT_stampaExecute() {
  if (print_ == nullptr) return;
  TBusy busy(*this);
  const std::string page = host_.CurrentPage();
  if (page == "PAG_migliori") {
    host_.SetBestLapsSourceEnabled(false);
    print_->ShowModal(1);
    host_.SetBestLapsSourceEnabled(true);
  } else if (page == "PAG_oggi") {
    print_->PrintToday();
  } else {
    print_->ShowModal(0);
  }
}

void TLapActions::BUT_cancellaClick() {
  TBusy busy(*this);
  if (host_.ShowLapDeletion() != 6) return;
  data_.ClearCategoryRecords();
  data_.LoadCategoryRecords();
  if (broadcast_ != nullptr) broadcast_->SendCategoryRecords(-1);
}

void TLapActions::BBT_setupClick() {
  TBusy busy(*this);
  const int result = host_.ShowSettings();
  if (result == 1 && data_.Settings().client) return;
  if (result == 1) {
    // Freeing readers must wait until no handler or reader wait is running.
    window_.Defer([this] { RestartDecoders(); });
    return;
  }
  RefreshLapTable();
}

// Only the loops that changed are made again: a decoder kept runs on, and
// with it the running laps, as long as the timing loops go on. The counts
// come from the lap table as at start-up, so lap numbers go on either way.
void TLapActions::RestartDecoders() {
  WaitCursor wait;  // the new readers' start-up waits take seconds each
  const int changed = board_.FreeChangedDecoders();
  if (changed < 0) return;
  data_.LoadLapCounts((changed & laps::DecoderBoard::kTimingLoops) != 0 ? -1 : 0);
  board_.ClearAntennaPanels();
  const int made = board_.StartMissingDecoders();
  board_.UpdateLapColumns();
  for (int role = 1; role <= laps::DecoderBoard::kRoles; ++role)
    if ((made & 1 << (role - 1)) != 0) board_.Decoders()[role - 1]->StartTiming();
  RefreshLapTable();
}

void TLapActions::RefreshLapTable() {
  try {
    TDataSet& giri = Source(TLapGrid::kAllLaps);
    if (giri.Active()) giri.Refresh();
  } catch (const std::exception&) {
    // The grid keeps its rows until the next refresh.
  }
}

}  // namespace ui
