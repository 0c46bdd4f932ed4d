// The operator's data actions (LapData.h): the black list, manual pit rows,
// the search and the marking of printed laps. Each takes the identity of what
// the operator named and changes exactly that; the deletions of many laps are
// in DataBState.cpp.
// - A row appended is posted or cancelled before the verb returns: the lap
//   engine never meets a pending row it did not make.
// - Failures of the black list and of the pit deletion are answered, not
//   raised, as the window drops them without a box; the manual pit entry and
//   the marking raise theirs for the window to report.
#include "laps/DataB.h"
#include "laps/LapFormat.h"
#include "platform/DateTime.h"

namespace laps {
namespace {

using datalayer::TDataSet;
using datalayer::Variant;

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

}  // namespace

bool TDataB::AddToBlackList(int32_t transp) {
  try {
    AppendAndPost(*blackList, [transp](TDataSet& d) { d.FieldByName("transp")->SetAsInteger(transp); });
    return true;
  } catch (const std::exception&) {
    // Already disabled (the key refuses a second row) or not writable now:
    // the operator sees the black list as it is.
    return false;
  }
}

bool TDataB::RemoveFromBlackList(int32_t transp) {
  try {
    if (!blackList->Locate("transp", Variant(transp), {})) return false;
    blackList->Delete();
    return true;
  } catch (const std::exception&) {
    CancelPending(*blackList);  // the black list shows what it holds
    return false;
  }
}

void TDataB::ClearBlackList() {
  try {
    blackList->Close();
    blackList->EmptyTable();
  } catch (const std::exception&) {
    // Locked by another copy: the list stays, and is shown again below.
  }
  try {
    blackList->Open();
  } catch (const std::exception&) {
    // Without the black list open the lap engine stores laps unsent, as at
    // any other moment the table cannot be opened.
  }
}

void TDataB::AddManualPit(int32_t transp, int64_t whenMs, int kind) {
  AppendAndPost(*giri, [&](TDataSet& d) {
    d.FieldByName("transp")->SetAsInteger(transp);
    d.FieldByName("data")->SetAsDateTime(platform::DateTimeFromMs(whenMs));
    d.FieldByName("flStampa")->SetAsBoolean(false);
    d.FieldByName("hits")->SetAsInteger(-1);
    d.FieldByName("strength")->SetAsInteger(-1);
    d.FieldByName("battlow")->SetAsBoolean(false);
    d.FieldByName("tipo")->SetAsInteger(kind);
  });
}

TRowChange TDataB::DeletePitRow(const TNamedRow& row) {
  if (row.idx <= 0 || (row.tipo != 1 && row.tipo != 2)) return TRowChange::kGone;
  try {
    // Another copy may have deleted the row meanwhile: only the row the
    // operator saw, by its idx, transponder and kind, goes.
    if (!giri->Active() || giri->State() != datalayer::dsBrowse || !giri->Locate("idx", Variant(row.idx), {}) ||
        giri->FieldByName("transp")->AsInteger() != row.transp || giri->FieldByName("tipo")->AsInteger() != row.tipo)
      return TRowChange::kGone;
  } catch (const std::exception&) {
    return TRowChange::kGone;  // an unreadable table holds no row to change
  }
  try {
    giri->Delete();
    return TRowChange::kDone;
  } catch (const std::exception&) {
    return TRowChange::kFailed;  // the row stays and is shown
  }
}

std::optional<TFoundLap> TDataB::FindLap(const std::string& text) {
  const int32_t number = SearchNumber(text);
  ostraktb::TOstrakQuery& q = number > 0 ? *Q_findTransp : *Q_findNome;
  std::optional<TFoundLap> found;
  try {
    q.Close();
    if (number > 0) {
      q.ParamByName("Ptransp")->SetAsInteger(number);
    } else {
      q.ParamByName("Pcognome")->SetAsString(text);
    }
    q.Open();
    if (!q.IsEmpty()) {
      found = TFoundLap{q.FieldByName(number > 0 ? "idx" : "idGiro")->AsInteger(),
                        number > 0 ? number : q.FieldByName("transp")->AsInteger(),
                        q.FieldByName("cognome")->AsString(), q.FieldByName("nome")->AsString()};
    }
    q.Close();
  } catch (const std::exception&) {
    return std::nullopt;  // counts as not found
  }
  // A row without a transponder names nobody.
  if (found && found->transp == 0) return std::nullopt;
  return found;
}

void TDataB::MarkLapsPrinted(int32_t transp, double day, int32_t upToIdx) {
  ostraktb::TOstrakQuery& q = *QP_setStampati;
  q.Close();
  q.ParamByName("Ptransp")->SetAsInteger(transp);
  q.ParamByName("Pdata")->SetAsDateTime(day);
  q.ParamByName("PmaxIdx")->SetAsInteger(upToIdx);
  q.ExecSQL();
}

}  // namespace laps
