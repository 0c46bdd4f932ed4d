// See LapActions.h. Data failures of the black list and the pit deletion are
// dropped without a box, as the operator expects; the manual pit entry and
// the deletion of a transponder's laps (which may stop after some of its
// steps) report theirs; the search reports only "not found".
#include "ui/LapActions.h"

#include <QMenu>
#include <charconv>
#include <utility>

#include "laps/DataB.h"
#include "laps/DecoderBoard.h"
#include "laps/DriverNames.h"
#include "laps/LapBroadcast.h"
#include "laps/LapWindow.h"
#include "platform/DateTime.h"
#include "platform/TextEncoding.h"
#include "ui/LapGrid.h"
#include "ui/PrintWindow.h"
#include "ui/Prompts.h"
#include "ui/TextFormat.h"
#include "ui/WaitCursor.h"

namespace ui {
namespace {

using datalayer::TDataSet;
using datalayer::Variant;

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

// Leaves insert or edit state. Only called on a failure already being
// handled; a failing cancel cannot be reported better than that one.
void CancelPending(TDataSet& d) {
  try {
    if (d.State() == datalayer::dsInsert || d.State() == datalayer::dsEdit) d.Cancel();
  } catch (const std::exception&) {
  }
}

// Appends a row filled by `fill` and posts it; a row that fails is cancelled
// before the failure goes on, so the table is never left pending.
template <class Fill>
void AppendAndPost(TDataSet& d, Fill fill) {
  d.Append();
  try {
    fill(d);
    d.Post();
  } catch (...) {
    CancelPending(d);
    throw;
  }
}

int32_t CurrentInt(TDataSet& d, const char* field) {
  if (!d.Active() || d.IsEmpty()) return 0;
  datalayer::TField* f = d.FindField(field);
  return f != nullptr ? f->AsInteger() : 0;
}

const char* PitKindText(int tipo) { return tipo == 1 ? "IN" : "OUT"; }

}  // namespace

int32_t SearchNumber(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(begin, end, value);
  return text.empty() || r.ec != std::errc() || r.ptr != end ? -1 : value;
}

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
      if (menu == menu3_.get()) popupRaceTransp_ = CurrentInt(*data_.gara, "transp");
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

TNamedRow TLapActions::CurrentLapRow() const {
  return {CurrentInt(*data_.giri, "idx"), CurrentInt(*data_.giri, "transp"), CurrentInt(*data_.giri, "tipo")};
}

void TLapActions::Hold() {
  if (busy_++ > 0) return;
  try {
    heldRow_ = CurrentLapRow();
    heldRaceTransp_ = CurrentInt(*data_.gara, "transp");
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
  try {
    datalayer::TDataSet& giri = *data_.giri;
    if (heldRow_.idx > 0 && giri.Active() && giri.State() == datalayer::dsBrowse &&
        CurrentInt(giri, "idx") != heldRow_.idx)
      giri.Locate("idx", Variant(heldRow_.idx), {});
    datalayer::TDataSet& gara = *data_.gara;
    if (heldRaceTransp_ != 0 && gara.Active() && gara.State() == datalayer::dsBrowse &&
        CurrentInt(gara, "transp") != heldRaceTransp_)
      gara.Locate("transp", Variant(heldRaceTransp_), {});
  } catch (const std::exception&) {
    // The grids then show the rows the cursors are on.
  }
  for (LapGrid* grid : {allLaps_, race_})
    if (grid != nullptr) grid->HoldCurrentRow(false);
}

bool TLapActions::LocateLap(const TNamedRow& row) {
  try {
    datalayer::TDataSet& giri = *data_.giri;
    if (row.idx <= 0 || !giri.Active() || giri.State() != datalayer::dsBrowse) return false;
    if (!giri.Locate("idx", Variant(row.idx), {})) return false;
    return CurrentInt(giri, "transp") == row.transp && CurrentInt(giri, "tipo") == row.tipo;
  } catch (const std::exception&) {
    return false;  // an unreadable table holds no row to change
  }
}

void TLapActions::TellRowGone() {
  prompts_.Show(platform::NoticeKind::Information, Shown(Text("RigaAssente")), platform::TButtons::Ok);
}

bool TLapActions::LMDPopupMenu1BeforePopup() {
  if (CurrentInt(*data_.giri, "transp") == 0) return false;
  popupRow_ = CurrentLapRow();
  ACT_nome->setEnabled(data_.selectedTransp != 0 && data_.ownDriverArchive);
  ACT_pitIn->setVisible(board_.HasDecoder(kPitInRole) && data_.manpit);
  ACT_pitOut->setVisible(board_.HasDecoder(kPitOutRole) && data_.manpit);
  ACT_cancellaPit->setVisible((ACT_pitIn->isVisible() || ACT_pitOut->isVisible()) && data_.manpit);
  const int32_t tipo = CurrentInt(*data_.giri, "tipo");
  ACT_cancellaPit->setEnabled(tipo == 1 || tipo == 2);
  return true;
}

bool TLapActions::Confirm(const QString& text) {
  return prompts_.Show(platform::NoticeKind::Warning, text, platform::TButtons::OkCancel) == platform::TAnswer::Ok;
}

QString TLapActions::Question(const char* key, int32_t transponder, const std::string& surname,
                              const std::string& name) {
  return FormatText(Shown(Text(key)), {transponder, Shown(surname), Shown(name)});
}

void TLapActions::Disabilita1Click() {
  TBusy busy(*this);
  const int32_t t = data_.selectedTransp;
  if (t <= 0 || !Confirm(Question("IDS_19", t, data_.selectedSurname, data_.selectedName))) return;
  try {
    AppendAndPost(*data_.blackList, [t](TDataSet& d) { d.FieldByName("transp")->SetAsInteger(t); });
  } catch (const std::exception&) {
    // Already disabled (the key refuses a second row) or not writable now:
    // the operator sees the black list as it is.
  }
}

void TLapActions::EnableTransponder(int32_t transponder) {
  try {
    if (data_.blackList->Locate("transp", Variant(transponder), {})) data_.blackList->Delete();
  } catch (const std::exception&) {
    CancelPending(*data_.blackList);  // the black list shows what it holds
  }
}

void TLapActions::Abilita1Click() {
  TBusy busy(*this);
  const int32_t t = data_.selectedTransp;
  if (t <= 0 || !Confirm(Question("IDS_18", t, data_.selectedSurname, data_.selectedName))) return;
  EnableTransponder(t);
}

void TLapActions::CancellaGiri1Click() {
  TBusy busy(*this);
  const int32_t t = data_.selectedTransp;
  if (t <= 0) return;
  // The question names the laps stored now; those that come while it is
  // open are the kart's next session and stay.
  int32_t upToIdx = 0;
  try {
    upToIdx = data_.HighestLapIdx();
  } catch (const std::exception&) {
    return;  // an unreadable lap table has nothing to delete now
  }
  if (!Confirm(Question("IDS_20", t, data_.selectedSurname, data_.selectedName))) return;
  WaitCursor wait;
  const laps::TLapDeletionResult result = data_.DeleteTransponderLaps(t, upToIdx);
  try {
    data_.giri->Refresh();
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
  const int32_t t = CurrentInt(*data_.blackList, "transp");
  if (t <= 0 || !Confirm(Question("IDS_18", t, "", ""))) return;
  EnableTransponder(t);
}

void TLapActions::RiabilitaTutti1Click() {
  TBusy busy(*this);
  if (!Confirm(Shown(Text("IDS_21")))) return;
  try {
    data_.blackList->Close();
    data_.blackList->EmptyTable();
  } catch (const std::exception&) {
    // Locked by another copy: the list stays, and is shown again below.
  }
  try {
    data_.blackList->Open();
  } catch (const std::exception&) {
    // Without the black list open the lap engine stores laps unsent, as at
    // any other moment the table cannot be opened.
  }
}

void TLapActions::MenuItem5Click() {
  TBusy busy(*this);
  // The race row the menu opened on, not the one race passings moved to.
  const int32_t t = popupRaceTransp_.value_or(CurrentInt(*data_.gara, "transp"));
  popupRaceTransp_.reset();
  names_.EditDriverName(t);
}

void TLapActions::ACT_nome1Execute() {
  TBusy busy(*this);
  const TNamedRow row{data_.selectedIdx, data_.selectedTransp, 0};
  names_.EditDriverName(row.transp);
  ReselectLap(row);
}

void TLapActions::ReselectLap(const TNamedRow& row) {
  bool found = false;
  try {
    datalayer::TDataSet& giri = *data_.giri;
    found = row.idx > 0 && giri.Active() && giri.State() == datalayer::dsBrowse &&
            giri.Locate("idx", Variant(row.idx), {}) && CurrentInt(giri, "transp") == row.transp;
  } catch (const std::exception&) {
    found = false;
  }
  if (found) {
    names_.ShowSelectedDriver(*data_.giri);
    heldRow_ = CurrentLapRow();
    return;
  }
  // The row went meanwhile: the selection stays on its transponder, whose
  // names are shown as the archive now has them.
  data_.selectedName.clear();
  data_.selectedSurname.clear();
  if (const laps::DriverEntry* driver = data_.FindDriver(row.transp)) {
    data_.selectedName = driver->nome;
    data_.selectedSurname = driver->cognome;
  }
  window_.SetSelectionText("n. " + std::to_string(row.transp) + "  " + data_.selectedSurname + " " +
                           data_.selectedName);
}

void TLapActions::ACT_pitInExecute(int kind) {
  TBusy busy(*this);
  const int32_t t = data_.selectedTransp;
  if (t <= 0) return;  // a pit row for no transponder (or -1) would be wrong data
  int64_t whenMs = 0;
  if (!host_.ShowPitDialog(whenMs)) return;
  try {
    if (!Confirm(FormatText(Shown(Text("IDS_27")), {t, PitKindText(kind), LongTimeText(whenMs)}))) return;
    AppendAndPost(*data_.giri, [&](TDataSet& d) {
      d.FieldByName("transp")->SetAsInteger(t);
      d.FieldByName("data")->SetAsDateTime(platform::DateTimeFromMs(whenMs));
      d.FieldByName("flStampa")->SetAsBoolean(false);
      d.FieldByName("hits")->SetAsInteger(-1);
      d.FieldByName("strength")->SetAsInteger(-1);
      d.FieldByName("battlow")->SetAsBoolean(false);
      d.FieldByName("tipo")->SetAsInteger(kind);
    });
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
  if (!LocateLap(row)) {
    TellRowGone();
    return;
  }
  try {
    data_.giri->Delete();
  } catch (const std::exception&) {
    // The row stays and is shown; nothing else depends on it.
  }
}

void TLapActions::BBT_cercaClick() {
  TBusy busy(*this);
  QString typed;
  if (!prompts_.InputQuery(Shown(Text("IDS_22")), Shown(Text("IDS_23")), typed)) return;
  std::string text;
  if (!host_.TypedToEngine(typed, text)) return;
  const int32_t number = SearchNumber(text);
  ostraktb::TOstrakQuery& q = number > 0 ? *data_.Q_findTransp : *data_.Q_findNome;
  int32_t transp = 0, idx = 0;
  std::string surname, name;
  try {
    q.Close();
    if (number > 0) {
      q.ParamByName("Ptransp")->SetAsInteger(number);
    } else {
      q.ParamByName("Pcognome")->SetAsString(text);
    }
    q.Open();
    if (!q.IsEmpty()) {
      transp = number > 0 ? number : q.FieldByName("transp")->AsInteger();
      idx = q.FieldByName(number > 0 ? "idx" : "idGiro")->AsInteger();
      surname = q.FieldByName("cognome")->AsString();
      name = q.FieldByName("nome")->AsString();
    }
    q.Close();
  } catch (const std::exception&) {
    transp = 0;  // counts as not found
  }
  if (transp == 0) {
    prompts_.Show(platform::NoticeKind::Information, Shown(Text(number > 0 ? "IDS_24" : "IDS_25")),
                  platform::TButtons::Ok);
    return;
  }
  data_.selectedTransp = transp;
  data_.selectedIdx = idx;
  window_.SetPrintActionEnabled(true);
  window_.SetSelectionText("n. " + std::to_string(transp) + "  " + surname + " " + name);
  bool located = false;
  try {
    located = data_.giri->Locate("idx", Variant(idx), {});
  } catch (const std::exception&) {
    // The lap table cannot move now; the selection above still holds.
  }
  // Only the found row may become the selection, never the row the lap
  // table happens to be on.
  if (!located) return;
  names_.ShowSelectedDriver(*data_.giri);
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
  if (result == 1 && data_.client) return;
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
    if (data_.giri->Active()) data_.giri->Refresh();
  } catch (const std::exception&) {
    // The grid keeps its rows until the next refresh.
  }
}

}  // namespace ui
