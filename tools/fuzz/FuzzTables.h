// Small tables of the in-memory database for the cursor fuzz targets: field
// definitions, a table of one field of each kind the import, streams and
// repair convert (made with the table manager, as the engine makes tables),
// and a cursor on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/DatabaseManager.h"

namespace fuzz {

inline ostrak::TOstrakFieldDesc FuzzField(const std::string& name, uint8_t type, uint16_t size = 0,
                                          uint8_t subType = 0, uint8_t scale = 0) {
  ostrak::TOstrakFieldDesc d;
  d.SetName(name);
  d.SetDataType(type);
  d.SetSubType(subType);
  d.SetSize(size);
  d.SetScale(scale);
  d.PreparePhysical();
  return d;
}

// n INTEGER, s STRING(12), d DATE, t TIMESTAMP, f FLOAT, c BCD(2), b BOOLEAN,
// m BLOB memo; BLOB blocks of 64 bytes.
inline void MakeFuzzTable(ostrak::TOstrakDatabaseManager& db, const std::string& name) {
  using namespace ostrak;
  TOstrakTableManager::TCreateParams p;
  p.Fields = {FuzzField("n", kTypeInteger),   FuzzField("s", kTypeString, 12),       FuzzField("d", kTypeDate),
              FuzzField("t", kTypeTimestamp), FuzzField("f", kTypeFloat),            FuzzField("c", kTypeBcd, 0, 0, 2),
              FuzzField("b", kTypeBoolean),   FuzzField("m", kTypeBlob, 0, 22)};
  p.IndexPageSize = 1024;
  p.BlobBlockSize = 64;
  TOstrakTableManager* table = db.CreateTable(name, false, p);
  db.CloseTable(table, false, false, false, false);
}

inline std::unique_ptr<ostrak::TOstrakCursor> OpenFuzzCursor(ostrak::TOstrakDatabaseManager& db,
                                                            const std::string& name, bool exclusive) {
  auto c = std::make_unique<ostrak::TOstrakCursor>(&db, false);
  c->SetTableName(name);
  c->Exclusive = exclusive;
  c->Open();
  return c;
}

}  // namespace fuzz
