// Fuzz target: a filter text from the input over a fixed indexed table of
// the in-memory database (nullable integer, float and text columns; indexes
// ascending, descending, case-insensitive, compressed, on two fields, and a
// full-text index), at locale 0 or at a locale with a collation table. The
// filter is added, activated and dropped; its record set, built from the
// indexes wherever they answer a condition, must equal evaluating the
// filter's tree on every record. Engine errors (a text the parser or the
// verifier refuses) are expected answers; a difference aborts.
//
// Input: byte 0 holds options (bit 0 case-insensitive, bit 1 no partial
// compare, bit 2 statistics, bit 3 the collation locale); the rest is the
// filter text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/fuzz/FuzzTables.h"
#include "tools/fuzz/TableImages.h"
#include "dbengine/cursor/parts/Parts.h"

namespace {

using namespace ostrak;

using fuzz::FuzzField;

// Fields 1 i INTEGER, 2 f FLOAT, 3 s STRING(8), 4 t STRING(12), 5 w SMALLINT.
TOstrakIndexDesc Index(const std::vector<TOstrakFieldDesc>& fields, const char* name,
                       const std::vector<uint16_t>& numbers, uint8_t descending, bool caseInsensitive,
                       uint8_t compression) {
  TOstrakIndexDesc d;
  d.SetName(name);
  d.SetCaseInsensitive(caseInsensitive ? 1 : 0);
  d.SetCompression(compression);
  d.SetFieldCount(static_cast<uint8_t>(numbers.size()));
  uint32_t keySize = 4;  // not unique: the RecordID closes every key
  for (size_t i = 0; i < numbers.size(); ++i) {
    d.SetFieldNumber(static_cast<uint32_t>(i), numbers[i]);
    const uint8_t desc = (descending >> i) & 1;
    d.SetFieldDescending(static_cast<uint32_t>(i), desc);
    keySize += fields[numbers[i] - 1u].KeySize() + 1u;
  }
  d.SetDescending(descending != 0 ? 1 : 0);
  d.SetKeySize(static_cast<uint16_t>(keySize));
  return d;
}

void CreateTable(TOstrakDatabaseManager& db, const std::string& name, uint32_t locale) {
  TOstrakTableManager::TCreateParams p;
  p.Fields = {FuzzField("i", kTypeInteger), FuzzField("f", kTypeFloat), FuzzField("s", kTypeString, 8),
              FuzzField("t", kTypeString, 12), FuzzField("w", kTypeSmallInt)};
  p.IndexPageSize = 1024;
  p.BlobBlockSize = 512;
  p.LocaleID = locale;
  p.Indexes.assign(kIndexSlotCount, TOstrakIndexDesc{});
  p.Indexes[0] = MakeDefaultPrimaryIndexDesc();
  p.Indexes[1] = Index(p.Fields, "byI", {1}, 0, false, 0);
  p.Indexes[2] = Index(p.Fields, "byFDesc", {2}, 1, false, 0);
  p.Indexes[3] = Index(p.Fields, "bySCase", {3}, 0, true, 0);
  p.Indexes[4] = Index(p.Fields, "bySPacked", {3}, 0, false, 3);
  p.Indexes[5] = Index(p.Fields, "byIT", {1, 4}, 2, false, 0);
  p.Indexes[6] = Index(p.Fields, "byWIDesc", {5, 1}, 1, false, 0);  // the only index on w
  p.Indexes[kTextIndexSlot] = MakeTextIndexDesc();
  p.Indexes[kTextIndexSlot].SetFieldNumber(0, 4);
  p.Indexes[kTextIndexSlot].SetFieldCount(1);
  p.HighestIndexSlot = 6;
  db.CloseTable(db.CreateTable(name, false, p), false, false, false, false);
}

// Rows from a fixed generator: nulls, duplicates, NaN and infinities, texts
// in both cases with accents and wildcards; a few deleted.
void FillFiltered(TOstrakCursor& c) {
  const double inf = std::numeric_limits<double>::infinity();
  const double floats[] = {-1.5, 0.0, -0.0, 2.25, 1e300, -inf, inf, std::nan(""), 3.0, 7.0};
  const char* texts[] = {"a", "AB", "ab*", "\xE6", "\xC6x", "\xDF", "\xE9t\xE9", "e", "E_", "%a", "ae", "b c"};
  const char* words[] = {"ab cd", "the ef", "Ab", "zz abc", "cdx", "ef ab"};
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  std::vector<uint8_t> record(c.GetRecordSize());
  for (int n = 0; n < 90; ++n) {
    c.ApplyDefaultValues(record.data());
    const int32_t i = static_cast<int32_t>(next() % 11) - 5;
    const double f = floats[next() % 10];
    const int16_t w = static_cast<int16_t>(static_cast<int>(next() % 7) - 3);
    const bool nulls[] = {next() % 7 == 0, next() % 8 == 0, next() % 6 == 0, next() % 5 == 0, next() % 6 == 0};
    c.SetFieldValue(1, record.data(), nulls[0] ? nullptr : &i, false, 0);
    c.SetFieldValue(2, record.data(), nulls[1] ? nullptr : &f, false, 0);
    c.SetFieldValue(3, record.data(), nulls[2] ? nullptr : texts[next() % 12], false, 0);
    c.SetFieldValue(4, record.data(), nulls[3] ? nullptr : words[next() % 6], false, 0);
    c.SetFieldValue(5, record.data(), nulls[4] ? nullptr : &w, false, 0);
    c.AppendRecord(record.data(), true, true, false, false, false);
    if (next() % 10 == 0) c.DeleteRecord(c.CurrentRecord(), true);
  }
}

struct Table {
  std::unique_ptr<TOstrakSessionManager> Session;
  std::unique_ptr<TOstrakDatabaseManager> Db;
  std::unique_ptr<TOstrakCursor> Cursor;
};

TOstrakCursor& TableAt(bool collated) {
  static Table tables[2];
  Table& t = tables[collated ? 1 : 0];
  if (!t.Cursor) {
    t.Session = std::make_unique<TOstrakSessionManager>(&fuzz::Engine());
    t.Db = std::make_unique<TOstrakDatabaseManager>(t.Session.get(), "Memory", "");
    const std::string name = collated ? "fuzzfilters1033" : "fuzzfilters0";
    CreateTable(*t.Db, name, collated ? 1033 : 0);
    t.Cursor.reset(TOstrakCursor::Create(t.Db.get(), false));
    t.Cursor->SetTableName(name);
    t.Cursor->Open();
    FillFiltered(*t.Cursor);
  }
  return *t.Cursor;
}

void Check(TOstrakCursor& c, TOstrakFilter& f) {
  std::vector<uint8_t> record(c.GetRecordSize());
  for (uint32_t r = 1; r <= c.Table()->GetPhysicalRecordCount(); ++r) {
    CoreOf(c).ReadRecordInto(r, record.data());
    bool expected = false;
    if (TOstrakCursor::GetRecordStatus(record.data()) != 1) {
      EvaluateExpression(f.Tree, record.data(), CoreOf(c).LocaleID, c.ColumnReader());
      expected = ValueIsTrue(*f.Tree);
    }
    if (f.Bitmap->IsSet(static_cast<int32_t>(r)) != expected) {
      std::fprintf(stderr, "record %u: index path %d, evaluation %d\n", r, !expected, expected);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Engine();
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TOstrakCursor* c = nullptr;
  try {
    c = &TableAt((options & 8) != 0);
  } catch (const EOstrakEngineError&) {
    std::abort();  // the fixed table must build
  }
  uint32_t handle = 0;
  try {
    c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, (options & 4) != 0, (options & 1) != 0,
                 (options & 2) != 0, handle);
  } catch (const EOstrakEngineError&) {
    return 0;  // refused by the parser or the verifier
  }
  try {
    c->ActivateFilter(handle);
    Check(*c, *c->GetFilter(handle));
  } catch (const EOstrakEngineError&) {
    // An evaluation error (an overflow, a text too long) ends the run.
  }
  c->DropFilter(handle, false);
  return 0;
}
