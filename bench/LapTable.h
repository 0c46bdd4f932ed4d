// The lap table the benchmarks measure on, created through the table
// manager: the program's `girifree` columns with their indexes `idx`
// (primary), `indice1` (`data` descending, `transp`) and `indice2`
// (`tempo`, `transp`); the values of one lap; and the field and index
// makers for other tables.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/FieldHelpers.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/storage/TableManager.h"

namespace bench::lap {

using namespace ostrak;

constexpr uint8_t kSubTypeFixedChar = 31;

// Field numbers of the lap table.
enum : uint32_t {
  fIdx = 1, fTransp, fTempo, fInterm1, fInterm2, fInterm3, fData, fFlStampa, fTTransp, fHits, fStrength,
  fBattlow, fTrVolt, fTrTemp, fTipo, fNGiro, fNome, fCognome, fCateg, fPagato, kFieldCount = fPagato
};

inline TOstrakFieldDesc Field(const char* name, uint8_t type, uint16_t size = 0, uint8_t subType = 0) {
  TOstrakFieldDesc d;
  d.SetName(name);
  d.SetDataType(type);
  d.SetSubType(subType);
  d.SetSize(size);
  d.PreparePhysical();
  return d;
}

inline TOstrakIndexDesc Index(const std::vector<TOstrakFieldDesc>& fields, const char* name,
                              const std::vector<std::pair<uint16_t, bool>>& keyFields, bool unique) {
  TOstrakIndexDesc d;
  d.SetName(name);
  d.SetUnique(unique ? 1 : 0);
  d.SetFieldCount(static_cast<uint8_t>(keyFields.size()));
  uint32_t keySize = unique ? 0 : 4;
  bool descending = false;
  for (size_t i = 0; i < keyFields.size(); ++i) {
    d.SetFieldNumber(static_cast<uint32_t>(i), keyFields[i].first);
    d.SetFieldDescending(static_cast<uint32_t>(i), keyFields[i].second ? 1 : 0);
    descending = descending || keyFields[i].second;
    keySize += fields[keyFields[i].first - 1u].KeySize() + 1u;
  }
  d.SetDescending(descending ? 1 : 0);
  d.SetKeySize(static_cast<uint16_t>(keySize));
  return d;
}

// Creates a table of `fields` with the primary index and secondaries given
// (slots 1 ..), closed again.
inline void CreateTable(TOstrakDatabaseManager& db, const std::string& name, std::vector<TOstrakFieldDesc> fields,
                        const std::vector<TOstrakIndexDesc>& indexes) {
  TOstrakTableManager::TCreateParams p;
  p.Fields = std::move(fields);
  p.Indexes.assign(kIndexSlotCount, TOstrakIndexDesc{});
  for (size_t i = 0; i < indexes.size(); ++i) p.Indexes[i] = indexes[i];
  p.Indexes[kTextIndexSlot] = MakeTextIndexDesc();
  p.HighestIndexSlot = static_cast<uint8_t>(indexes.size() - 1);
  db.CloseTable(db.CreateTable(name, false, p), false, false, false, false);
}

inline std::vector<TOstrakFieldDesc> LapFields() {
  return {Field("idx", kTypeInteger, 0, kSubTypeAutoInc),
          Field("transp", kTypeInteger),
          Field("tempo", kTypeTime),
          Field("interm1", kTypeTime),
          Field("interm2", kTypeTime),
          Field("interm3", kTypeTime),
          Field("data", kTypeTimestamp),
          Field("flStampa", kTypeBoolean),
          Field("tTransp", kTypeTime),
          Field("hits", kTypeInteger),
          Field("strength", kTypeInteger),
          Field("battlow", kTypeBoolean),
          Field("trVolt", kTypeFloat),
          Field("trTemp", kTypeFloat),
          Field("tipo", kTypeSmallInt),
          Field("nGiro", kTypeInteger),
          Field("nome", kTypeString, 20, kSubTypeFixedChar),
          Field("cognome", kTypeString, 20, kSubTypeFixedChar),
          Field("categ", kTypeString, 10, kSubTypeFixedChar),
          Field("pagato", kTypeBoolean)};
}

inline void CreateLapTable(TOstrakDatabaseManager& db, const std::string& name) {
  const std::vector<TOstrakFieldDesc> fields = LapFields();
  CreateTable(db, name, fields,
              {Index(fields, "", {{fIdx, false}}, true), Index(fields, "indice1", {{fData, true}, {fTransp, false}}, false),
               Index(fields, "indice2", {{fTempo, false}, {fTransp, false}}, false)});
}

// One lap's values, as a benchmark makes them from a sequence number.
struct Lap {
  int32_t Transp, Tempo, Interm[3], TTransp, Hits, Strength, NGiro;
  double Data, TrVolt, TrTemp;
  int16_t Tipo;
  bool FlStampa, Battlow, Pagato;
  std::string Nome, Cognome, Categ;
};

template <typename T>
void Put(TOstrakCursor& c, uint8_t* record, uint32_t field, T value) {
  c.SetFieldValue(field, record, &value, false, 0);
}

// The seeded laps every lap benchmark uses.
inline constexpr int kTransponders = 500;
inline constexpr double kDayMs = 86'400'000.0;
inline constexpr double kFirstPassing = 63'850'000'000'000.0;  // a timestamp, in milliseconds
inline constexpr double kDays = 30.0;

inline const char* const kSurnames[] = {"Rossi", "Bianchi", "Verdi", "Neri", "Gallo", "Conti", "Greco", "Bruno"};

// One lap from its sequence number; the laps of a run spread over 30 days.
inline Lap MakeLap(uint32_t n, uint32_t rows) {
  Lap l;
  l.Transp = static_cast<int32_t>(1 + (n * 7919u) % kTransponders);
  l.Tempo = static_cast<int32_t>(38000 + (n * 104729u) % 40000u);
  for (int i = 0; i < 3; ++i) l.Interm[i] = l.Tempo / 3 + i * 17;
  l.TTransp = static_cast<int32_t>((n * 2654435761u) % 86'400'000u);
  l.Hits = static_cast<int32_t>((n * 37u) % 100u);
  l.Strength = static_cast<int32_t>(100 + n % 80u);
  l.NGiro = static_cast<int32_t>(n / kTransponders);
  l.Data = std::floor(kFirstPassing + static_cast<double>(n) * (kDays * kDayMs / rows));
  l.TrVolt = 3.0 + (n % 10u) / 10.0;
  l.TrTemp = 20.0 + n % 15u;
  l.Tipo = static_cast<int16_t>(n % 20u == 0 ? 1 : (n % 20u == 1 ? 2 : 0));
  l.FlStampa = n % 2u == 0;
  l.Battlow = n % 97u == 0;
  l.Pagato = n % 3u != 0;
  l.Nome = "Nome" + std::to_string(l.Transp);
  l.Cognome = kSurnames[l.Transp % 8];
  l.Categ = "cat" + std::to_string(l.Transp % 4);
  return l;
}

// Writes a lap's values into a record of the lap table (idx left to the
// table's auto-increment).
inline void PutLap(TOstrakCursor& c, uint8_t* record, const Lap& l) {
  Put(c, record, fTransp, l.Transp);
  Put(c, record, fTempo, l.Tempo);
  for (uint32_t i = 0; i < 3; ++i) Put(c, record, fInterm1 + i, l.Interm[i]);
  Put(c, record, fData, l.Data);
  Put(c, record, fFlStampa, uint16_t{l.FlStampa});
  Put(c, record, fTTransp, l.TTransp);
  Put(c, record, fHits, l.Hits);
  Put(c, record, fStrength, l.Strength);
  Put(c, record, fBattlow, uint16_t{l.Battlow});
  Put(c, record, fTrVolt, l.TrVolt);
  Put(c, record, fTrTemp, l.TrTemp);
  Put(c, record, fTipo, l.Tipo);
  Put(c, record, fNGiro, l.NGiro);
  c.SetFieldValue(fNome, record, l.Nome.c_str(), false, 0);
  c.SetFieldValue(fCognome, record, l.Cognome.c_str(), false, 0);
  c.SetFieldValue(fCateg, record, l.Categ.c_str(), false, 0);
  Put(c, record, fPagato, uint16_t{l.Pagato});
}

// Creates the lap table `name` and appends laps 1 .. rows through one cursor
// in one transaction.
inline void FillLapTable(TOstrakDatabaseManager& db, const std::string& name, uint32_t rows) {
  CreateLapTable(db, name);
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(&db, false));
  c->SetTableName(name);
  c->Open();
  std::vector<uint8_t> record(c->GetRecordSize(), 0);
  db.StartTransaction(false, {});
  for (uint32_t n = 1; n <= rows; ++n) {
    c->ClearRecordBuffer(record.data());
    PutLap(*c, record.data(), MakeLap(n, rows));
    c->AppendRecord(record.data(), false, true, false, false, false);
  }
  db.Commit(false, true, false);
  c->Close();
}

}  // namespace bench::lap
