// What the main window's pages show (LapData.h): the grids' datasets, the
// page queries with their parameters, their order and the race table's
// order; and what the windows read of the module besides (the selection,
// the tables' names, the settings the dialog shows and changes).
// - A selection that failed (negative) is passed to the page queries as 0, so
//   the driver page shows no rows rather than every driver (the queries read
//   -1 as "every transponder").
// - The best laps take the day of the selected row while that row is found,
//   else today.
// - An order rewrites the query's own text (kept from before the first
//   order), so orders never pile up; the parameters set stay.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "laps/DataB.h"
#include "laps/OrderByRewrite.h"
#include "platform/DateTime.h"
#include "platform/WallClock.h"

namespace laps {
namespace {

// The day (a whole date value) of wall-clock `ms`.
double DayOf(int64_t ms) { return std::floor(platform::DateTimeFromMs(ms)); }

// The driver page: the selected transponder, every day. The today page and
// its best lap: every transponder, today.
void SetPageParams(ostraktb::TOstrakQuery& q, bool driverPage, int32_t selectedTransp) {
  q.ParamByName("Ptransp")->SetAsInteger(driverPage ? std::max(selectedTransp, 0) : -1);
  if (driverPage)
    q.ParamByName("Pdata")->SetDataType(datalayer::ftDate);  // no value: every day
  else
    q.ParamByName("Pdata")->SetAsDate(DayOf(platform::LocalNowMs()));
}

}  // namespace

datalayer::TDataSet* TDataB::Source(TLapGrid grid) {
  switch (grid) {
    case TLapGrid::kAllLaps: return giri;
    case TLapGrid::kDriverLaps: return Q_selGiri;
    case TLapGrid::kTodayLaps: return Q_selGiriOggi;
    case TLapGrid::kBestLaps: return Q_migliori;
    case TLapGrid::kBlackList: return blackList;
    case TLapGrid::kRace: return gara;
  }
  return nullptr;
}

std::string TDataB::LapTableName() const { return giri->TableName(); }

std::string TDataB::RaceTableName() const { return gara->TableName(); }

std::string TDataB::ServerAddress() const {
  const std::string& address = DBSession1->RemoteAddress();
  return address.empty() ? DBSession1->RemoteHost() : address;
}

void TDataB::ApplySettings(const TDataBSettings& dialog) {
  lunghezza = dialog.lunghezza;
  tMinimo = dialog.tMinimo;
  istanza = dialog.istanza;
  addrMaster = dialog.addrMaster;
  ArchRemoto = dialog.ArchRemoto;
  stampante = dialog.stampante;
  stampanteT = dialog.stampanteT;
  stampanteGara = dialog.stampanteGara;
  pathStampe = dialog.pathStampe;
}

void TDataB::Select(int32_t idx, int32_t transp) {
  selection = TSelection{idx, transp, {}, {}};
  if (const DriverEntry* driver = FindDriver(transp)) {
    selection.name = driver->nome;
    selection.surname = driver->cognome;
  }
}

void TDataB::StartLapTable() {
  giri->Next();
  giri->Prior();
  ShowLapCount();  // also when the table has no second row to move to
  LoadLapCounts(-1);
}

void TDataB::OpenPage(TLapGrid page) {
  if (page == TLapGrid::kDriverLaps || page == TLapGrid::kTodayLaps) {
    ostraktb::TOstrakQuery& q = page == TLapGrid::kDriverLaps ? *Q_selGiri : *Q_selGiriOggi;
    q.Close();
    SetPageParams(q, page == TLapGrid::kDriverLaps, selection.transp);
    q.Open();
    return;
  }
  if (page != TLapGrid::kBestLaps) return;
  double day = DayOf(platform::LocalNowMs());
  if (selection.idx > 0) {
    Q_findIdx->Close();
    Q_findIdx->ParamByName("Pidx")->SetAsInteger(selection.idx);
    Q_findIdx->Open();
    if (!Q_findIdx->IsEmpty())
      day = DayOf(platform::MsFromDateTime(Q_findIdx->FieldByName("data")->AsDateTime()));
  }
  Q_migliori->Close();
  DropMemoryTable("tmp");
  Q_migliori->ParamByName("Pdata")->SetAsDate(day);
  const int t = tMinimo;
  Q_migliori->ParamByName("Pminimo")->SetAsTimeMs(((t / 60) % 60 * 60 + t % 60) * 1000);
  Q_migliori->Open();
  FineProgress();
}

void TDataB::ClosePage(TLapGrid page) {
  if (page == TLapGrid::kDriverLaps || page == TLapGrid::kTodayLaps || page == TLapGrid::kBestLaps)
    Source(page)->Close();
}

int64_t TDataB::BestLapOf(TLapGrid page) {
  ostraktb::TOstrakQuery& q = *Q_meglio;
  q.Close();
  SetPageParams(q, page == TLapGrid::kDriverLaps, selection.transp);
  q.Open();
  const datalayer::TField* f = q.FieldByName("meglio");
  const int64_t best = q.IsEmpty() || f->IsNull() ? 0 : f->AsMilliseconds();
  q.Close();
  return best;
}

void TDataB::SetPageOrder(TLapGrid page, const std::string& field, bool descending) {
  if (page != TLapGrid::kDriverLaps && page != TLapGrid::kTodayLaps) return;
  ostraktb::TOstrakQuery* q = page == TLapGrid::kDriverLaps ? Q_selGiri : Q_selGiriOggi;
  const std::string& own = pageSql_.try_emplace(q, q->SQL().Text()).first->second;
  std::string order = field;
  std::string lower = order;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "idx") order.clear();
  if (!order.empty() && descending) order += " DESC";
  // The new text keeps the values the page set.
  ostraktb::TOstrakParams saved;
  for (int i = 0; i < q->Params().Count(); ++i)
    saved.CreateParam(q->Params().Items(i)->DataType(), q->Params().Items(i)->Name());
  saved.AssignValues(q->Params());
  q->Close();
  q->SetSQL(RewriteLastOrderBy(own, order));
  q->Params().AssignValues(saved);
  q->Open();
}

void TDataB::SetRaceOrder(bool byLaps) { gara->SetIndexName(byLaps ? "idGiri" : "idTempo"); }

}  // namespace laps
