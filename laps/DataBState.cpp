// The lap state the data module loads from the database: the practice lap
// counts, today's best lap per category, and the settings table that copies
// sharing a database read and write.
// - The practice array holds 2000 transponders: the counts of rows beyond it
//   are kept aside (TTranspLapStates), never written past its end, so a long
//   history neither fills the array for today nor loses any lap numbering.
// - Counts are the highest stored lap number of each transponder. A reload
//   after a deletion by date (mode 0) keeps every running lap and takes the
//   counts of the laps that remain; after a transponder's laps were deleted
//   its count is that of the laps it has left (0 when none), so laps that
//   came while the deletion was asked keep their numbers unrepeated.
// - After a deletion the counts are read in steps of idx, as the deletion
//   ran, with passings stored between the steps: one query over the whole
//   table would stop the timing for seconds. Only the start-up reads them at
//   once, before any passing comes. A client copy times nothing (it starts
//   no decoder), so its deletions leave its counts as they are: reading
//   them only kept its deletion dialog waiting.
// - The settings table never raises: a missing table or a lost connection
//   makes writes no-ops and reads give their defaults.
#include "laps/DataB.h"

#include <algorithm>
#include <map>

#include "laps/ProgramQueries.h"
#include "platform/DateTime.h"

namespace laps {

void TDataB::LoadLapCounts(int32_t mode) {
  try {
    if (mode == -1) {
      practiceStates.Load(CountsAtOnce());
    } else if (mode == 0) {
      practiceStates.ReloadCounts(CountsInSteps(0));
    } else {
      const uint32_t t = static_cast<uint32_t>(mode);
      int32_t stored = 0;
      for (const auto& [transponder, lapCount] : CountsInSteps(t))
        if (transponder == t) stored = lapCount;
      practiceStates.SetCount(t, stored);
    }
  } catch (const std::exception& e) {
    // The entries keep what was loaded before the failure.
    LogLine(std::string("lap counts could not be loaded: ") + e.what());
  }
  try {
    Q_contaGiri->Close();
  } catch (...) {  // closing a query that failed to open has nothing to undo
  }
}

TTranspLapStates::Counts TDataB::CountsAtOnce() {
  practiceStates.fill(TTranspLapState{});
  TTranspLapStates::Counts counts;
  Q_contaGiri->Close();
  Q_contaGiri->Open();
  datalayer::TField* transp = Q_contaGiri->FieldByName("transp");
  datalayer::TField* totale = Q_contaGiri->FieldByName("totale");
  for (Q_contaGiri->First(); !Q_contaGiri->Eof(); Q_contaGiri->Next()) {
    // Transponder 0 (or none) is no transponder: 0 marks a free entry.
    if (transp->IsNull() || transp->AsInteger() == 0) continue;
    counts.emplace_back(static_cast<uint32_t>(transp->AsInteger()), totale->AsInteger());
  }
  return counts;
}

// The highest lap number of each transponder is the highest of the highest
// numbers in each idx range, so the table is read in steps as the deletions
// run, and passings are stored between them. Rows stored meanwhile lie past
// the bound read at the start: the walk goes on over them until a look at
// the bound finds no new row, and the counts are taken with nothing run in
// between, so no lap stored before they are taken is missed.
TTranspLapStates::Counts TDataB::CountsInSteps(uint32_t onlyTransp) {
  std::map<uint32_t, int32_t> highest;
  const std::string where = onlyTransp == 0 ? "" : " AND transp = " + std::to_string(onlyTransp);
  const auto step = [&](int32_t first, int32_t last) {
    Q_gen->Close();
    Q_gen->SetSQL(RenameLapTable("SELECT transp, MAX(nGiro) AS totale FROM girifree\nWHERE idx >= " +
                                     std::to_string(first) + " AND idx <= " + std::to_string(last) + where +
                                     "\nGROUP BY transp\n",
                                 giri->TableName()));
    Q_gen->Open();
    datalayer::TField* transp = Q_gen->FieldByName("transp");
    datalayer::TField* totale = Q_gen->FieldByName("totale");
    for (Q_gen->First(); !Q_gen->Eof(); Q_gen->Next()) {
      // Transponder 0 (or none) is no transponder: 0 marks a free entry.
      if (transp->IsNull() || transp->AsInteger() == 0) continue;
      const auto [it, added] = highest.emplace(static_cast<uint32_t>(transp->AsInteger()), totale->AsInteger());
      if (!added) it->second = std::max(it->second, totale->AsInteger());
    }
    Q_gen->Close();
  };
  int32_t from = LapIdxBound("MIN");
  for (int32_t upTo = HighestLapIdx(); from != 0 && upTo >= from; upTo = HighestLapIdx()) {
    TLapRangeSteps(from, upTo, lapDeletionSteps).Run(step);
    from = upTo + 1;
  }
  return TTranspLapStates::Counts(highest.begin(), highest.end());
}

int32_t TDataB::LapIdxBound(const char* aggregate) {
  Q_gen->Close();
  Q_gen->SetSQL(RenameLapTable(std::string("SELECT ") + aggregate + "(idx) AS bound FROM girifree\n",
                               giri->TableName()));
  Q_gen->Open();
  const int32_t idx = Q_gen->IsEmpty() ? 0 : Q_gen->FieldByName("bound")->AsInteger();
  Q_gen->Close();
  return idx;
}

int32_t TDataB::HighestLapIdx() { return LapIdxBound("MAX"); }

TLapDeletionResult TDataB::DeleteLapsInSteps(ostraktb::TOstrakQuery& statement, int32_t upToIdx,
                                             const std::function<void(int percent)>& progress) {
  int32_t fromIdx = 0;
  try {
    fromIdx = LapIdxBound("MIN");
  } catch (const std::exception& e) {
    return TLapDeletionResult{0, 0, e.what()};
  }
  if (fromIdx == 0) return {};  // no rows
  return TLapDeletion(statement, fromIdx, upToIdx, lapDeletionSteps).Run(progress);
}

TLapDeletionResult TDataB::DeleteLapsByDate(bool onlyThatDay, double day,
                                            const std::function<void(int percent)>& progress) {
  TLapDeletionResult result;
  try {
    ostraktb::TOstrakQuery& q = *Q_delGiri;
    // "No value" is a null that is still a date: a parameter without a type
    // cannot be bound.
    if (onlyThatDay) {
      q.ParamByName("Pdata")->SetAsDate(day);
      q.ParamByName("Pdata2")->SetDataType(datalayer::ftDate);
    } else {
      q.ParamByName("Pdata")->SetDataType(datalayer::ftDate);
      q.ParamByName("Pdata2")->SetAsDate(day);
    }
    result = DeleteLapsInSteps(q, HighestLapIdx(), progress);
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  if (!client) LoadLapCounts(0);
  return result;
}

TLapDeletionResult TDataB::DeleteTransponderLaps(int32_t transp, int32_t upToIdx,
                                                 const std::function<void(int percent)>& progress) {
  TLapDeletionResult result;
  try {
    Q_delGiriTransp->ParamByName("Ptransp")->SetAsInteger(transp);
    result = DeleteLapsInSteps(*Q_delGiriTransp, upToIdx, progress);
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  if (!client) LoadLapCounts(transp);
  return result;
}

void TDataB::ClearCategoryRecords() {
  if (categoryRecords) categoryRecords->Clear();
}

void TDataB::DropMemoryTable(const std::string& name) {
  Q_gen->Close();
  Q_gen->SetSQL("DROP TABLE IF EXISTS Memory\\" + name + "\n");
  Q_gen->ExecSQL();
}

void TDataB::LoadCategoryRecords() {
  Q_loadRecord->Close();
  DropMemoryTable("tmp1");
  Q_loadRecord->Open();
  for (Q_loadRecord->First(); !Q_loadRecord->Eof(); Q_loadRecord->Next()) {
    const std::string surname = Q_loadRecord->FieldByName("cognome")->AsString();
    const std::string name = Q_loadRecord->FieldByName("nome")->AsString();
    if (surname.empty() && name.empty()) continue;
    auto record = std::make_unique<TDatiRecord>();
    record->best = platform::MsFromDateTime(Q_loadRecord->FieldByName("meglio")->AsDateTime());
    record->name = surname + " " + name;
    record->category = Q_loadRecord->FieldByName("categ")->AsString();
    categoryRecords->Add(std::move(record));
  }
}

void TDataB::WriteSetting(const std::string& key, const std::string& value) {
  try {
    Q_modImpo->ParamByName("Pcampo")->SetAsString(key);
    Q_modImpo->ParamByName("Pvalore")->SetAsString(value);
    Q_modImpo->ExecSQL();
    if (Q_modImpo->RowsAffected() != 0) return;
    Q_insImpo->ParamByName("Pcampo")->SetAsString(key);
    Q_insImpo->ParamByName("Pvalore")->SetAsString(value);
    Q_insImpo->ExecSQL();
  } catch (const std::exception&) {  // shared settings are best effort between copies
  }
}

std::string TDataB::ReadSetting(const std::string& key, const std::string& def) {
  std::string result = def;
  try {
    Q_selImpo->Close();
    Q_selImpo->ParamByName("Pcampo")->SetAsString(key);
    Q_selImpo->Open();
    if (!Q_selImpo->IsEmpty()) {
      Q_selImpo->First();
      result = Q_selImpo->FieldByName("valore")->AsString();
    }
    Q_selImpo->Close();
  } catch (const std::exception&) {  // shared settings are best effort between copies
    result = def;
  }
  return result;
}

}  // namespace laps
