// Fuzz target: SQL text prepared and executed by a statement of a server
// session over a fixture of three small tables, with a row cap, and every
// result row read back. The session knows only the fixture's database by
// name, so no mutated INTO or table path reaches another folder. Engine
// errors are expected results; any other exception, a crash, a leak or a
// hang is a finding.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/fuzz/TableImages.h"

namespace {

using namespace ostrak;

constexpr size_t kMaxText = 4096;
constexpr int32_t kRowCap = 64;

struct Column {
  const char* Name;
  uint8_t Type;
  uint16_t Size;
};

TOstrakFieldDesc FieldOf(const Column& c) {
  TOstrakFieldDesc d;
  d.SetName(c.Name);
  d.SetDataType(c.Type);
  d.SetSize(c.Size);
  d.PreparePhysical();
  return d;
}

// A table with the default indexes and `rows` rows of small values; every
// fifth value is NULL.
void MakeTable(TOstrakDatabaseManager& db, const std::string& name, const std::vector<Column>& columns, int rows) {
  TOstrakTableManager::TCreateParams params;
  for (const Column& c : columns) params.Fields.push_back(FieldOf(c));
  db.CloseTable(db.CreateTable(name, false, params), false, false, false, false);
  std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(&db, false));
  cursor->SetTableName(name);
  cursor->Exclusive = true;
  cursor->Open();
  std::vector<uint8_t> record(cursor->RecordSize, 0);
  for (int r = 0; r < rows; ++r) {
    cursor->ClearRecordBuffer(record.data());
    cursor->ApplyDefaultValues(record.data());
    for (uint32_t f = 1; f <= columns.size(); ++f) {
      const int v = (r * 7 + static_cast<int>(f) * 3) % 11;
      if (v % 5 == 4) {
        cursor->SetFieldValue(f, record.data(), nullptr, false, 0);
        continue;
      }
      const Column& c = columns[f - 1];
      if (c.Type == kTypeString) {
        const std::string text = std::string(1, static_cast<char>('a' + v)) + std::to_string(r % 4);
        cursor->SetFieldValue(f, record.data(), text.c_str(), false, 0);
      } else if (c.Type == kTypeBoolean) {
        const uint16_t b = static_cast<uint16_t>(v & 1);
        cursor->SetFieldValue(f, record.data(), &b, false, 0);
      } else {
        const int32_t i = v;
        cursor->SetFieldValue(f, record.data(), &i, false, 0);
      }
    }
    cursor->AppendRecord(record.data(), true, true, false, false, false);
  }
}

struct Fixture {
  std::string Folder;
  std::unique_ptr<TOstrakSessionManager> Session;
  TOstrakDatabaseManager* Db = nullptr;
};

Fixture& Shared() {
  static Fixture* fixture = [] {
    TOstrakEngineManager& engine = fuzz::Engine();
    engine.ServerEngine = true;
    auto* f = new Fixture;
    char pattern[] = "/tmp/sql_exec_XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    f->Folder = std::string(pattern) + "/";
    std::atexit([] { std::filesystem::remove_all(Shared().Folder); });
    f->Session = std::make_unique<TOstrakSessionManager>(&engine);
    f->Session->OnDatabaseDirectory = [f](const std::string& name, std::string& directory) {
      if (name != "db") GetEngineManager()->RaiseError(OSTRAK_REMOTENODB);
      directory = f->Folder;
    };
    f->Session->OnDatabaseRights = [](const std::string&, uint32_t& rights) { rights = 0x7FF; };
    f->Session->OnCheckDatabaseRight = [](TOstrakDatabaseManager*, int32_t) {};
    f->Db = f->Session->OpenDataDirectory("db", f->Folder, true, false, false);
    MakeTable(*f->Db, "a", {{"k", kTypeInteger, 0}, {"x", kTypeInteger, 0}, {"name", kTypeString, 10}}, 12);
    MakeTable(*f->Db, "b", {{"k", kTypeInteger, 0}, {"y", kTypeInteger, 0}, {"flag", kTypeBoolean, 0}}, 9);
    MakeTable(*f->Db, "c", {{"y", kTypeInteger, 0}, {"z", kTypeString, 10}}, 5);
    return f;
  }();
  return *fixture;
}

// Every visible field of every result row, printed.
void ReadRows(TOstrakCursor& result) {
  std::vector<uint8_t> record(result.RecordSize, 0);
  result.SetToBegin();
  for (int32_t n = 0; n <= kRowCap && result.GetNextRecord(record.data()) == 0; ++n) {
    for (uint32_t p = 1; p <= result.GetFieldCount(); ++p) {
      const TOstrakFieldDesc& def = result.GetFieldDefByPosition(p);
      if (def.Hidden() != 0 || def.Calculated() != 0) continue;
      TOstrakExprToken token;
      token.Kind = tkColumn;
      token.FieldNumber = def.Number();
      result.ReadColumnValue(record.data(), token);
      token.DataType = def.DataType();
      token.SubType = def.SubType();
      token.Scale = def.Scale();
      (void)ExprValueToText(token);
    }
  }
}

int RunText(const uint8_t* data, size_t size) {
  Fixture& fixture = Shared();
  const std::string text(reinterpret_cast<const char*>(data), std::min(size, kMaxText));
  TOstrakStatementManager statement(fixture.Db);
  statement.SetMaxRowCount(kRowCap);
  try {
    statement.Prepare(text, 1, 1);
    TOstrakCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, true, plan, false, false, false);
    if (result != nullptr) ReadRows(*result);
  } catch (const EOstrakEngineError&) {
  }
  // A statement that left a transaction open leaves none to the next input.
  try {
    if (fixture.Db->TransactionActive) fixture.Db->Rollback(false);
  } catch (const EOstrakEngineError&) {
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return RunText(data, size); }
