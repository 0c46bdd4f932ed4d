// Running SQL in tests (see SqlRun.h).
#include "tests/dbengine/sql/SqlRun.h"

#include <algorithm>
#include <utility>

#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/sql/ResultValues.h"

namespace ostrak::testing {

namespace {

// Appends a record the way a record edit does; the texts of BLOB fields are
// written into new BLOBs of the record first.
void AppendRow(TOstrakCursor& cursor, std::vector<FieldValue> values) {
  std::vector<std::pair<uint16_t, std::string>> blobs;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto* text = std::get_if<std::string>(&values[i]);
    const uint16_t field = static_cast<uint16_t>(i + 1);
    // Field numbers start at 1, so values[0] belongs to field 1. Text for a field of another type
    // stays in `values` and is stored as an ordinary value.
    if (text == nullptr || cursor.GetFieldDef(field).DataType() != kTypeBlob) continue;
    blobs.emplace_back(field, *text);
    // The slot is emptied so that NewRecord builds the record without this text; PutBlobText
    // writes it afterwards.
    values[i] = FieldValue{};
  }
  if (blobs.empty()) {
    AppendValues(cursor, values);
    return;
  }
  std::vector<uint8_t> record = NewRecord(cursor, values);
  for (const auto& [field, bytes] : blobs) PutBlobText(cursor, record.data(), field, bytes);
  cursor.AppendRecord(record.data(), true, true, false, false, false);
  // The record's BLOBs are released only after AppendRecord has used the buffer that refers to
  // them.
  cursor.FreeRecordBlobs(record.data());
}

std::string RecordLine(TOstrakCursor& cursor, const uint8_t* record) {
  std::string line;
  bool first = true;
  for (uint32_t p = 1; p <= cursor.GetFieldCount(); ++p) {
    const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
    if (def.Hidden() != 0) continue;
    TOstrakExprToken token;
    ReadResultFieldValue(cursor, record, def, token);
    // A flag is used rather than p > 1 because the leading positions may be hidden: with position
    // 1 hidden, positions 2 and 3 still give "a\tb" without a leading tab.
    if (!first) line += '\t';
    first = false;
    line += ExprValueToText(token);
  }
  return line;
}

void OnQueryProgress(void* data, uint16_t percent, bool& abort) {
  auto* log = static_cast<ProgressLog*>(data);
  log->Reported.push_back(percent);
  // The percent is already recorded here, so StopWhen also sees the current report. `abort` is
  // only ever set, never cleared.
  if (log->StopWhen && log->StopWhen(log->Reported)) abort = true;
}

}  // namespace

void SqlRunTest::Fill(const std::string& name, const std::vector<FieldShape>& fields,
                      const std::vector<std::vector<FieldValue>>& rows, const std::vector<IndexShape>& secondary,
                      const std::optional<IndexShape>& primary) {
  TableShape tableShape;
  tableShape.Fields = fields;
  tableShape.Primary = primary;
  tableShape.Secondary = secondary;
  CreateTestTable(*db.Db, name, tableShape);
  auto cursor = OpenCursor(*db.Db, name, true);
  for (const auto& row : rows) AppendRow(*cursor, row);
}

std::string FlatPlan(const std::string& plan) {
  std::string flat;
  for (char ch : plan) {
    const char c = (ch == '\r' || ch == '\n') ? ' ' : ch;
    // Only a blank that follows a blank is dropped, so "a\r\n  b" becomes "a b", while a leading
    // run still leaves one blank. Tabs are kept.
    if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += c;
  }
  return flat;
}

std::string TreeText(const TOstrakExprToken* tree) {
  std::string text;
  if (tree != nullptr) ExprTreeToText(tree, text);
  return text;
}

// The reference carries this object's address, which OnQueryProgress gets back as `data`, so the
// log must stay alive and in place while a statement can still report to it.
TOstrakMethodRef ProgressLog::Handler() { return {reinterpret_cast<void*>(&OnQueryProgress), this}; }

TOstrakCursor* ExecutePrepared(TOstrakStatementManager& statement, std::string* plan, bool progressAssigned,
                               bool logAssigned) {
  // Starts as null so that a statement which sets no result cursor returns null.
  TOstrakCursor* result = nullptr;
  std::string planText;
  statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, plan != nullptr, planText, progressAssigned, false,
                    logAssigned);
  if (plan != nullptr) *plan = planText;
  return result;
}

std::vector<std::string> ResultLines(TOstrakCursor& result) {
  std::vector<std::string> lines;
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == 0) lines.push_back(RecordLine(result, record.data()));
  return lines;
}

std::string JoinLines(std::vector<std::string> lines, bool sorted) {
  // The order is by character, not by number: "10" sorts before "9".
  if (sorted) std::sort(lines.begin(), lines.end());
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "|" : "") + lines[i];
  return text;
}

std::vector<std::string> SqlRunTest::Rows(const std::string& sql, std::string* plan, int32_t maxRows) {
  // Replacing the statement destroys the previous one, so a reference taken from Query() must not
  // be used after the next Rows call.
  statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
  statement->SetMaxRowCount(maxRows);
  statement->RequestLive = requestLive;
  statement->Prepare(sql, 1, 1);
  TOstrakCursor* result = ExecutePrepared(*statement, plan);
  // A statement without a result cursor and a SELECT that finds no rows both give an empty vector.
  return result == nullptr ? std::vector<std::string>{} : ResultLines(*result);
}

std::string SqlRunTest::Sorted(const std::string& sql) { return JoinLines(Rows(sql), true); }

std::string SqlRunTest::Ordered(const std::string& sql, std::string* plan) { return JoinLines(Rows(sql, plan), false); }

uint32_t SqlRunTest::Exec(const std::string& sql) {
  // Rows leaves the executed statement in `statement`, which is where the count is read from; the
  // result lines are dropped.
  Rows(sql);
  return statement->RowsAffected;
}

}  // namespace ostrak::testing
