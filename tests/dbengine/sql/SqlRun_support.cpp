// Running SQL in tests (see SqlRun.h).
#include "tests/dbengine/sql/SqlRun.h"

#include <algorithm>

#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/sql/ResultValues.h"

namespace ostrak::testing {

void SqlRunTest::Fill(const std::string& name, const std::vector<FieldShape>& fields,
                      const std::vector<std::vector<FieldValue>>& rows, const std::vector<IndexShape>& secondary,
                      const std::optional<IndexShape>& primary) {
  TableShape tableShape;
  tableShape.Fields = fields;
  tableShape.Primary = primary;
  tableShape.Secondary = secondary;
  CreateTestTable(*db.Db, name, tableShape);
  auto cursor = OpenCursor(*db.Db, name, true);
  for (const auto& row : rows) AppendValues(*cursor, row);
}

std::string FlatPlan(const std::string& plan) {
  std::string flat;
  for (char ch : plan) {
    const char c = (ch == '\r' || ch == '\n') ? ' ' : ch;
    if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += c;
  }
  return flat;
}

std::string RecordLine(TOstrakCursor& cursor, const uint8_t* record) {
  std::string line;
  bool first = true;
  for (uint32_t p = 1; p <= cursor.GetFieldCount(); ++p) {
    const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
    if (def.Hidden() != 0) continue;
    TOstrakExprToken token;
    ReadResultFieldValue(cursor, record, def, token);
    if (!first) line += '\t';
    first = false;
    line += ExprValueToText(token);
  }
  return line;
}

std::vector<std::string> SqlRunTest::Rows(const std::string& sql, std::string* plan, int32_t maxRows) {
  statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
  statement->SetMaxRowCount(maxRows);
  statement->RequestLive = requestLive;
  statement->Prepare(sql, 1, 1);
  TOstrakCursor* result = nullptr;
  std::string planText;
  statement->Execute(result, 0, nullptr, nullptr, 0, nullptr, plan != nullptr, planText, false, false, false);
  if (plan != nullptr) *plan = planText;
  std::vector<std::string> lines;
  if (result == nullptr) return lines;
  std::vector<uint8_t> record(result->RecordSize, 0);
  result->SetToBegin();
  while (result->GetNextRecord(record.data()) == 0) lines.push_back(RecordLine(*result, record.data()));
  return lines;
}

std::string SqlRunTest::Sorted(const std::string& sql) {
  std::vector<std::string> lines = Rows(sql);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "|") + l;
  return text;
}

std::string SqlRunTest::Ordered(const std::string& sql, std::string* plan) {
  std::string text;
  bool first = true;
  for (const auto& l : Rows(sql, plan)) {
    text += (first ? "" : "|") + l;
    first = false;
  }
  return text;
}

}  // namespace ostrak::testing
