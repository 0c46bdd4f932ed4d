// The statement fixture (see SqlStatementTesting.h).
#include "tests/dbengine/sql/SqlStatementTesting.h"

#include "dbengine/expr/ExprValueText.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak::testing {

void SqlStatementTest::SetUp() { own = db.Session->OpenDataDirectory("db", folder.Path(), false, false, false); }

void SqlStatementTest::TearDown() {
  if (own != nullptr) db.Session->CloseDataDirectory(own, false);
}

std::unique_ptr<TOstrakStatementManager> SqlStatementTest::NewStatement() {
  return std::make_unique<TOstrakStatementManager>(own);
}

TOstrakCursor* SqlStatementTest::Run(TOstrakStatementManager& statement, const std::string& text, bool plan) {
  statement.Prepare(text, 1, 1);
  TOstrakCursor* result = nullptr;
  statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, plan, planText, false, false, false);
  return result;
}

std::string SqlStatementTest::Rows(TOstrakCursor& cursor) {
  std::string out;
  std::vector<uint8_t> record(cursor.GetPhysicalRecordSize() + 1u);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string line;
    for (uint32_t p = 1; p <= cursor.GetFieldCount(); ++p) {
      const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
      if (def.Hidden() != 0) continue;
      if (!line.empty()) line += "|";
      if (def.DataType() == kTypeBlob) {
        line += "<blob>";
        continue;
      }
      std::vector<uint8_t> value(def.PhysicalSize() + 64u);
      bool isNull = false;
      cursor.GetFieldValue(def.Number(), record.data(), value.data(), isNull);
      line += isNull ? std::string("NULL")
                     : FieldValueToText(def.DataType(), def.SubType(), value.data(), def.PhysicalSize(), false);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ostrak::testing
