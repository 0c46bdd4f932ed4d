// Filter optimisation: the record set an index builds for a condition equals
// evaluating the condition on every record (random tables and conditions, at
// locale 0 and at a locale with a collation table), key counts against a
// count of the records, the rating and reordering rules, a statement's
// rating handed to its filter, an index gone after the rating, and trees at
// the nesting limit through every routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <utility>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/FilterTesting.h"
#include "tests/support/SqlitePeer.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak::testing {
namespace {

// Fields: 1 i INTEGER, 2 f FLOAT, 3 s STRING(8), 4 t STRING(12), 5 w SMALLINT.
TableShape DifferentialShape(uint32_t locale) {
  TableShape tableShape;
  tableShape.Fields = {{"i", kTypeInteger}, {"f", kTypeFloat}, {"s", kTypeString, 8}, {"t", kTypeString, 12},
                 {"w", kTypeSmallInt}};
  tableShape.Secondary = {
      {"byI", {1}, {}, false},
      {"byFDesc", {2}, {1}, false},
      {"bySCase", {3}, {}, false, true},
      {"bySPacked", {3}, {}, false, false, 3},
      {"byIT", {1, 4}, {0, 1}, false},
      {"byWIDesc", {5, 1}, {1, 0}, false},  // the only index on w: two fields
  };
  tableShape.TextFields = {4};
  tableShape.LocaleID = locale;
  return tableShape;
}

// Every condition the index answers with one run of keys per range
// (comparisons and BETWEEN): its key count is the number of records
// evaluation selects.
void CheckKeyCounts(TOstrakCursor& c, TOstrakExprToken* node) {
  if (node == nullptr) return;
  CheckKeyCounts(c, node->Left);
  CheckKeyCounts(c, node->Right);
  for (int32_t i = 0; i < node->ParamCount(); ++i) CheckKeyCounts(c, node->GetParam(i));
  TOstrakConditions::TIndexCondition condition;
  if (node->OptimizeState == 0 || !PartsOf(c).conditions.AnalyzeCondition(*node, condition) || condition.Negated ||
      (condition.Shape != TOstrakConditions::TIndexCondition::Compare &&
       condition.Shape != TOstrakConditions::TIndexCondition::Between))
    return;
  const auto* tree = PartsOf(c).conditions.TreeForField(condition.Column->FieldNumber, condition.CaseInsensitive);
  ASSERT_NE(tree, nullptr);
  std::vector<TOstrakKeyRange> ranges;
  PartsOf(c).conditions.ConditionRanges(*tree, *node, condition, ranges);
  uint64_t counted = 0;
  for (const TOstrakKeyRange& range : ranges) counted += PartsOf(c).conditions.CountKeysInRange(*tree, range);
  EXPECT_EQ(counted, EvaluatedRecords(c, node).size()) << node->Name;
}

// Activates the filter and checks its records and count against
// evaluation's; gives evaluation's records.
std::set<uint32_t> ExpectEvaluationsRecords(TOstrakCursor& c, uint32_t handle, const std::string& text) {
  TOstrakFilter* f = c.GetFilter(handle);
  c.ActivateFilter(handle);
  std::set<uint32_t> expected = EvaluatedRecords(c, f->Tree);
  EXPECT_EQ(SetOf(*f->Bitmap), expected) << text;
  EXPECT_EQ(c.GetRecordCount(), expected.size()) << text;
  return expected;
}

// With OSTRAK_FILTER_SEED_DIR set, the first conditions tried become seeds
// of the filter fuzz target (its input: an options byte, then the text).
void WriteFuzzSeed(const std::string& text, bool caseInsensitive, bool noPartial, bool statistics,
                   uint32_t locale, int number) {
  const char* dir = std::getenv("OSTRAK_FILTER_SEED_DIR");
  if (dir == nullptr || number > EnvInt("OSTRAK_FILTER_SEED_COUNT", 24)) return;
  const char options = static_cast<char>((caseInsensitive ? 1 : 0) | (noPartial ? 2 : 0) | (statistics ? 4 : 0) |
                                         (locale != 0 ? 8 : 0));
  std::ofstream out(std::string(dir) + "/differential_" + std::to_string(locale) + "_" + std::to_string(number),
                    std::ios::binary);
  out << options << text;
}

class FilterDifferential : public DatabaseTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FilterDifferential, IndexBuiltSetsEqualEvaluation) {
  const uint32_t locale = GetParam();
  std::mt19937 random(static_cast<uint32_t>(EnvInt("OSTRAK_FILTER_SEED", 20240611)) + locale);
  const int tables = EnvInt("OSTRAK_FILTER_TABLES", 2);
  const int rounds = EnvInt("OSTRAK_FILTER_ROUNDS", 200);
  int answered = 0, tried = 0;
  for (int table = 0; table < tables; ++table) {
  const std::string name = "laps" + std::to_string(table);
  CreateTestTable(*db.Db, name, DifferentialShape(locale));
  auto c = OpenCursor(*db.Db, name, true);
  RandomFilterRows(*c, random, 60 + random() % 140);
  for (int round = 0; round < rounds; ++round) {
    const std::string text = RandomCondition(random, 3);
    const bool caseInsensitive = random() % 4 == 0;
    const bool noPartial = random() % 3 == 0;
    const bool statistics = random() % 2 == 0;
    uint32_t handle = 0;
    try {
      c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, statistics, caseInsensitive, noPartial,
                   handle);
    } catch (const EOstrakEngineError&) {
      continue;  // a type the verifier refuses
    }
    ++tried;
    WriteFuzzSeed(text, caseInsensitive, noPartial, statistics, locale, tried);
    TOstrakFilter* f = c->GetFilter(handle);
    ExpectEvaluationsRecords(*c, handle, text + " ci " + std::to_string(caseInsensitive) + " np " +
                                             std::to_string(noPartial));
    if (f->OptimizeLevel > 0 || AnyNodeAnswered(f->Tree)) ++answered;
    CheckKeyCounts(*c, f->Tree);
    c->DropFilter(handle, false);
  }
  }
  EXPECT_GT(tried, tables * rounds / 2);
  EXPECT_GT(answered, tried / 4) << "most conditions should be answered from indexes";
}

// Ranges wide enough that their records, met in key order all over the
// table, are marked through a flat array: the same sets as evaluation, on
// leaves cut by the bounds at both ends, with deleted records among them.
TEST_P(FilterDifferential, WideRangesEqualEvaluation) {
  const uint32_t locale = GetParam();
  std::mt19937 random(static_cast<uint32_t>(EnvInt("OSTRAK_FILTER_SEED", 20240611)) + 13 * locale);
  CreateTestTable(*db.Db, "wide", DifferentialShape(locale));
  auto c = OpenCursor(*db.Db, "wide", true);
  RandomFilterRows(*c, random, 2500);
  std::vector<std::string> texts = {"i BETWEEN -2 AND 3", "i > -5",  "i <= 0",        "i <> 1",
                                    "f < 3.0",            "f >= 0",  "s >= 'c'",      "(i > -3) AND (i < 4)",
                                    "w IN (-3, 0, 2)",    "i >= -5", "NOT (i = 2)"};
  for (int round = 0; round < 30; ++round) texts.push_back(RandomCondition(random, 2));
  int wide = 0;
  for (const std::string& text : texts) {
    uint32_t handle = 0;
    try {
      c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
    } catch (const EOstrakEngineError&) {
      continue;
    }
    const std::set<uint32_t> expected = ExpectEvaluationsRecords(*c, handle, text);
    if (AnyNodeAnswered(c->GetFilter(handle)->Tree) && expected.size() > 300) ++wide;
    c->DropFilter(handle, false);
  }
  EXPECT_GE(wide, 8);
}

// An AND of two conditions one index answers (a window of values) is built
// in one walk over the keys both take (neither condition gets a set of its
// own), and selects what evaluation selects: nulls, NaN and infinities,
// descending and two-field indexes, texts at both locales. A negation of
// an integer field is decided on the walk's keys, which hold it exactly.
// Forms the walk cannot cut (a partial key beside a whole one, a negation of
// a float, two columns) are built per condition as before; where a collation
// table leaves the partial key to the records, those are read for the
// window's keys alone, in its walk.
TEST_P(FilterDifferential, WindowsOnOneIndexTakeOneWalk) {
  const uint32_t locale = GetParam();
  std::mt19937 random(static_cast<uint32_t>(EnvInt("OSTRAK_FILTER_SEED", 20240611)) + 3 * locale);
  CreateTestTable(*db.Db, "windows", DifferentialShape(locale));
  auto c = OpenCursor(*db.Db, "windows", true);
  RandomFilterRows(*c, random, 300);
  const struct {
    const char* Text;
    bool OneWalk;
    int CollatedOneWalk = -1;  // -1: as OneWalk
  } cases[] = {
      {"i >= -2 AND i < 3", true},
      {"i > 4 AND i < -4", true},
      {"i < 3 AND i >= 3", true},
      {"i <= 3 AND i >= 3", true},
      {"i BETWEEN -3 AND 3 AND i > 0", true},
      {"i IN (1, 2, 3) AND i >= 2", true},
      {"f >= -1.5 AND f < 3", true},  // byFDesc: descending
      {"f > -1E300 AND f <= 1E300", true},
      {"f < 3 AND f > -3", true},
      {"w >= -1 AND w <= 2", true},  // byWIDesc: descending, two fields
      {"s >= 'b' AND s < 'p'", true},
      {"s > 'A' AND s <= 'c'", true},
      {"UPPER(s) >= UPPER('b') AND UPPER(s) < UPPER('p')", true},
      {"s = 'a*' AND s >= 'a'", false, 1},
      {"i BETWEEN -3 AND 3 AND i <> 0", true},
      {"f >= -1.5 AND f <> 0", false},
      {"i >= 0 AND w < 2", false},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.Text);
    uint32_t handle = 0;
    c->AddFilter(std::string_view(one.Text), nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
    TOstrakFilter* f = c->GetFilter(handle);
    c->ActivateFilter(handle);
    ASSERT_EQ(f->Tree->Code, opAnd);
    const bool oneWalk = f->Tree->Left->Bitmap == nullptr && f->Tree->Right->Bitmap == nullptr;
    // A collation table keeps some text forms from the index.
    const bool expected = locale != 0 && one.CollatedOneWalk >= 0 ? one.CollatedOneWalk == 1 : one.OneWalk;
    if (locale == 0 || one.Text[0] != 'U') { EXPECT_EQ(oneWalk, expected); }
    EXPECT_EQ(SetOf(*f->Bitmap), EvaluatedRecords(*c, f->Tree));
    c->DropFilter(handle, false);
  }
}

// Edits through the cursor under active filters (and a range in index
// order) keep the view a rebuild would make: the cursor compares every
// one-record upkeep with a full recount and raises on a difference, and the
// records a walk visits are those every filter's tree and the range select.
TEST_P(FilterDifferential, EditsKeepTheViewOfARebuild) {
  const uint32_t locale = GetParam();
  std::mt19937 random(static_cast<uint32_t>(EnvInt("OSTRAK_FILTER_SEED", 20240611)) + 7 * locale);
  CreateTestTable(*db.Db, "edits", DifferentialShape(locale));
  auto c = OpenCursor(*db.Db, "edits", true);
  PartsOf(*c).view.CheckViewUpkeepAfterEdits(true);
  RandomFilterRows(*c, random, 80);
  const std::vector<double> floats = {-1.5, 0.0, 2.25, std::numeric_limits<double>::quiet_NaN(), 3.0};
  const auto randomValue = [&](uint32_t field) -> FieldValue {
    if (random() % 6 == 0) return std::monostate{};
    if (field == 2) return floats[random() % floats.size()];
    return int64_t{static_cast<int>(random() % 11) - 5};
  };
  const auto standOnVisible = [&](uint32_t n) {
    c->SetToBegin();
    std::vector<uint8_t> record(c->GetRecordSize());
    for (uint32_t i = 0; i <= n; ++i)
      if (c->GetNextRecord(record.data()) != 0) return std::vector<uint8_t>{};
    return record;
  };
  int rounds = 0;
  for (int round = 0; round < 16; ++round) {
    const bool ranged = round % 3 == 2;
    c->SetIndexKeepingView(round % 3 == 0 ? kPhysicalOrder : 1);  // byI in the other rounds
    if (ranged) {
      const auto low = NewRecord(*c, {int64_t{-2}}), high = NewRecord(*c, {int64_t{3}});
      c->SetRange(false, low.data(), 1, high.data(), 1);
    }
    std::vector<TOstrakFilter*> filters;
    for (int n = 1 + static_cast<int>(random() % 2); n > 0; --n) {
      const std::string text = RandomCondition(random, 2);
      uint32_t handle = 0;
      try {
        c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
      } catch (const EOstrakEngineError&) {
        continue;
      }
      filters.push_back(c->GetFilter(handle));
    }
    if (filters.empty()) continue;
    ++rounds;
    c->ActivateFilter(0);
    for (int edit = 0; edit < 12; ++edit) {
      const uint32_t what = random() % 3;
      if (what == 0) {
        auto record = NewRecord(*c, {randomValue(1), randomValue(2), std::string("ab"), std::monostate{},
                                     randomValue(5)});
        c->AppendRecord(record.data(), true, true, false, false, false);
      } else {
        std::vector<uint8_t> record = standOnVisible(random() % std::max<uint32_t>(1, c->GetRecordCount()));
        if (record.empty()) continue;
        if (what == 1) {
          const uint32_t field = std::vector<uint32_t>{1, 2, 5}[random() % 3];
          SetValue(*c, record.data(), field, randomValue(field));
          c->ModifyRecord(record.data(), true, true, false);
        } else {
          c->DeleteRecord(record.data(), true);
        }
      }
      std::set<uint32_t> expected;
      for (uint32_t r = 1; r <= c->Table()->GetPhysicalRecordCount(); ++r) expected.insert(r);
      for (TOstrakFilter* f : filters) {
        const std::set<uint32_t> selected = EvaluatedRecords(*c, f->Tree);
        std::erase_if(expected, [&](uint32_t r) { return selected.count(r) == 0; });
      }
      if (ranged) {
        std::vector<uint8_t> record(c->GetRecordSize());
        std::erase_if(expected, [&](uint32_t r) {
          CoreOf(*c).ReadRecordInto(r, record.data());
          bool isNull = false;
          int32_t i = 0;
          c->GetFieldValue(1, record.data(), &i, isNull);
          return isNull || i < -2 || i > 3;
        });
      }
      std::set<uint32_t> visible;
      std::vector<uint8_t> record(c->GetRecordSize());
      c->SetToBegin();
      while (c->GetNextRecord(record.data()) == 0) visible.insert(c->GetPhysicalRecNo());
      ASSERT_EQ(visible, expected) << "round " << round << " edit " << edit;
      EXPECT_EQ(c->GetRecordCount(), expected.size()) << "round " << round << " edit " << edit;
    }
    c->DropFilter(0, false);
    if (ranged) c->ResetRange();
  }
  EXPECT_GT(rounds, 8);
}

// The key list a filter's activation builds takes the keys of the records
// the index walks passed from the walks (on the cursor's own index): it is
// the list built afterwards from the records themselves, on every index
// as the cursor's, for conditions of that index and others, over a table
// with deleted records.
TEST_P(FilterDifferential, KeyListFromTheWalksEqualsTheRecords) {
  const uint32_t locale = GetParam();
  std::mt19937 random(static_cast<uint32_t>(EnvInt("OSTRAK_FILTER_SEED", 20240611)) + 11 * locale);
  engine.TableFilterIndexThreshhold = 100;  // a key list for every view
  CreateTestTable(*db.Db, "keys", DifferentialShape(locale));
  auto c = OpenCursor(*db.Db, "keys", true);
  RandomFilterRows(*c, random, 150);
  std::vector<uint8_t> record(c->GetRecordSize());
  for (int n = 0; n < 20; ++n) {
    c->SetToBegin();
    for (uint32_t skip = random() % 100; skip > 0 && c->GetNextRecord(record.data()) == 0; --skip) {
    }
    if (c->GetNextRecord(record.data()) == 0) c->DeleteRecord(record.data(), true);
  }
  const char* fixed[] = {"i = 2",          "i BETWEEN -2 AND 2", "i IN (1, 4)",       "i <> 0",
                         "i >= 0 AND i < 3", "i = 2 OR s = 'b'", "f < 0",             "w >= 1",
                         "s >= 'b' AND s < 'p'", "UPPER(s) = UPPER('b')", "i >= 0 AND w < 2",
                         // ranges given out of order and overlapping: walks that pass keys
                         // out of order or twice
                         "i IN (4, 1, 4)", "i BETWEEN 1 AND 3 OR i = 2", "i = 3 OR i = -1"};
  int lists = 0;
  for (uint32_t slot = 0; slot <= 6; ++slot) {
    c->SetIndexNumber(slot);
    for (int round = 0; round < 30; ++round) {
      const std::string text = round < static_cast<int>(std::size(fixed)) ? fixed[round] : RandomCondition(random, 2);
      uint32_t handle = 0;
      try {
        c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
      } catch (const EOstrakEngineError&) {
        continue;
      }
      c->ActivateFilter(handle);
      const std::vector<std::vector<uint8_t>> built = PartsOf(*c).view.FilterKeys();
      PartsOf(*c).view.BuildFilterKeyList();
      EXPECT_EQ(built, PartsOf(*c).view.FilterKeys()) << "index " << slot << ": " << text;
      if (!built.empty()) ++lists;
      c->DropFilter(handle, false);
    }
  }
  EXPECT_GT(lists, 100);
}

INSTANTIATE_TEST_SUITE_P(Locales, FilterDifferential, ::testing::Values(0u, 1033u));

// Appends the filters hide, each with a key past every visible one, leave
// the cursor on the view's last record; after the first, without walking
// the hidden entries between: the index pages an append touches stay the
// same however many hidden entries the table holds.
TEST_F(DatabaseTest, HiddenAppendsPastTheViewTouchFewPages) {
  double perAppend[2] = {0, 0};
  const uint32_t sizes[2] = {300, 1200};
  for (int round = 0; round < 2; ++round) {
    const std::string name = "hidden" + std::to_string(round);
    TableShape shape;
    shape.Fields = {{"i", kTypeInteger}, {"h", kTypeInteger}};
    shape.Secondary = {{"byI", {1}, {}, false}};
    CreateTestTable(*db.Db, name, shape);
    auto c = OpenCursor(*db.Db, name, true);
    for (int64_t i = 1; i <= sizes[round]; ++i) AppendValues(*c, {i, i % 4});
    c->SetIndexNumber(1);
    uint32_t below = 0, low = 0;
    c->AddFilter("i <= 50", nullptr, true, TOstrakMethodRef{}, false, false, false, false, below);
    c->AddFilter("h < 2", nullptr, true, TOstrakMethodRef{}, false, false, false, false, low);
    c->ActivateFilter(0);
    const auto append = [&](int64_t i) {
      auto record = NewRecord(*c, {i, int64_t{3}});
      c->AppendRecord(record.data(), true, true, false, false, false);
      EXPECT_EQ(c->GetPhysicalRecNo(), 49u) << "the view's last record";
    };
    append(int64_t{sizes[round]} + 1);
    TOstrakIndexFile& index = c->Table()->IndexFile();
    const int64_t before = index.Hits + index.Reads;
    for (int64_t i = 2; i <= 21; ++i) append(int64_t{sizes[round]} + i);
    perAppend[round] = static_cast<double>(index.Hits + index.Reads - before) / 20;
    EXPECT_EQ(c->GetRecordCount(), 25u);
    c->DropFilter(0, false);
  }
  // Two descents, each a level deeper at most, and a split now and then.
  EXPECT_LE(perAppend[1], perAppend[0] + 5) << perAppend[0] << " pages per append at " << sizes[0] << " records";
}

// Appends the filters hide, each with a key before every visible one, leave
// the cursor on the view's first record; after the first, without walking
// the hidden entries before it again (the index pages an append touches stay
// the same however many there are), also when records enter and leave the
// view there.
TEST_F(DatabaseTest, HiddenAppendsBeforeTheViewTouchFewPages) {
  double perAppend[2] = {0, 0};
  const int64_t sizes[2] = {300, 1200};
  for (int round = 0; round < 2; ++round) {
    const int64_t size = sizes[round];
    const std::string name = "before" + std::to_string(round);
    TableShape shape;
    shape.Fields = {{"i", kTypeInteger}, {"h", kTypeInteger}};
    shape.Secondary = {{"byI", {1}, {}, false}};
    CreateTestTable(*db.Db, name, shape);
    auto c = OpenCursor(*db.Db, name, true);
    for (int64_t i = 1; i <= size; ++i) AppendValues(*c, {i, i % 4});
    c->SetIndexNumber(1);
    uint32_t above = 0, low = 0;
    const std::string text = "i > " + std::to_string(size - 50);
    c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, false, false, false, above);
    c->AddFilter("h < 2", nullptr, true, TOstrakMethodRef{}, false, false, false, false, low);
    c->ActivateFilter(0);
    // size - 49 has h = 3: the view starts at size - 48 (h = 0), then
    // size - 47 (h = 1), then size - 44.
    const int64_t first = size - 48;
    std::vector<uint8_t> record(c->GetRecordSize());
    const auto current = [&] {
      EXPECT_EQ(c->GetCurRecord(record.data(), false), 0);
      bool isNull = false;
      int32_t value = 0;
      c->GetFieldValue(1, record.data(), &value, isNull);
      return int64_t{value};
    };
    const auto append = [&](int64_t i, int64_t h) {
      auto r = NewRecord(*c, {i, h});
      c->AppendRecord(r.data(), true, true, false, false, false);
    };
    int64_t hidden = 0;
    append(hidden--, 3);
    EXPECT_EQ(current(), first);
    TOstrakIndexFile& index = c->Table()->IndexFile();
    const int64_t before = index.Hits + index.Reads;
    for (int n = 0; n < 20; ++n) {
      append(hidden--, 3);
      EXPECT_EQ(current(), first);
    }
    perAppend[round] = static_cast<double>(index.Hits + index.Reads - before) / 20;
    // From here on the cursor checks the run it keeps against the view after
    // every edit (a walk over the run: not counted above).
    PartsOf(*c).view.CheckViewUpkeepAfterEdits(true);
    const auto changeCurrent = [&](int64_t h) {
      current();
      SetValue(*c, record.data(), 2, h);
      c->ModifyRecord(record.data(), true, true, false);
    };
    // Each edit, then a hidden append: the view's first record then.
    const struct {
      const char* What;
      std::function<void()> Edit;
      int64_t First;
    } edits[] = {
        {"a hidden record inside the run", [&] { append(size - 60, 0); }, first},
        {"a visible record inside the run", [&] { append(size - 49, 0); }, size - 49},
        {"that record hidden", [&] { changeCurrent(3); }, first},
        {"the first record hidden", [&] { changeCurrent(2); }, size - 47},
        {"the next one hidden", [&] { changeCurrent(3); }, size - 44},
    };
    for (const auto& e : edits) {
      SCOPED_TRACE(e.What);
      e.Edit();
      append(hidden--, 3);
      EXPECT_EQ(current(), e.First);
    }
    EXPECT_EQ(c->GetRecordCount(), 23u);
    c->DropFilter(0, false);
  }
  EXPECT_LE(perAppend[1], perAppend[0] + 2) << perAppend[0] << " pages per append at " << sizes[0] << " records";
}

class FilterOptimisation : public DatabaseTest {
 protected:
  // a = 1..40 (indexes byA and the wider byAS), s only with a
  // case-insensitive index, b without an index, u with one; half of the u
  // values sort from "n" on.
  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"a", kTypeInteger}, {"s", kTypeString, 8}, {"b", kTypeInteger}, {"u", kTypeString, 8}};
    tableShape.Secondary = {{"byAS", {1, 2}, {}, false}, {"byA", {1}, {}, false}, {"bySci", {2}, {}, false, true},
                      {"byU", {4}, {}, false}};
    CreateTestTable(*db.Db, "r", tableShape);
    c = OpenCursor(*db.Db, "r");
    for (int64_t a = 1; a <= 40; ++a)
      AppendValues(*c, {a, std::string(a % 3 ? "abc" : "Abd"), a % 2, (a % 2 ? "n" : "b") + std::to_string(a)});
  }
  TOstrakFilter* Add(const std::string& text, bool statistics = false) {
    uint32_t handle = 0;
    c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, statistics, false, false, handle);
    return c->GetFilter(handle);
  }
  std::unique_ptr<TOstrakCursor> c;
};

TEST_F(FilterOptimisation, Ratings) {
  struct Case {
    const char* Text;
    uint8_t Level;
  };
  const Case cases[] = {
      {"b = 1", 0},                     // no index on b
      {"a = 5", 2},                     //
      {"s = 'abc'", 0},                 // only a case-insensitive index
      {"UPPER(s) = UPPER('abc')", 2},   // ... which answers UPPER pairs
      {"NOT (a = 5)", 1},               //
      {"(a = 5) OR (b = 1)", 0},        //
      {"(a = 5) AND (b = 1)", 1},       //
      {"(a = 5) OR (NOT (a = 7))", 1},  //
      {"u <> 'ab*'", 1},                // a prefix
      {"u <> 'ab'", 2},                 // a whole value
      {"a = 2.5", 0},                   // a constant of another type
  };
  for (const Case& k : cases) {
    TOstrakFilter* f = Add(k.Text);
    EXPECT_EQ(f->OptimizeLevel, k.Level) << k.Text;
    c->ActivateFilter(static_cast<uint32_t>(f->Handle));
    EXPECT_EQ(SetOf(*f->Bitmap), EvaluatedRecords(*c, f->Tree)) << k.Text;
    c->DropFilter(static_cast<uint32_t>(f->Handle), false);
  }
  // Of two indexes on a, the one with the smaller keys.
  ASSERT_TRUE(PartsOf(*c).conditions.SelectIndexForField(1, false, false));
  EXPECT_EQ(c->CurrentIndex().Name, "byA");
  EXPECT_FALSE(PartsOf(*c).conditions.SelectIndexForField(3, false, false));
  EXPECT_TRUE(PartsOf(*c).conditions.SelectIndexForField(2, false, true)) << "any case";
}

TEST_F(FilterOptimisation, StatisticsPutTheCheapConditionFirst) {
  // u >= 'n' selects half of the table, a <= 3 three records: reading those
  // three costs less than the other's key range, so it is evaluated on them.
  TOstrakFilter* f = Add("(u >= 'n') AND (a <= 3)", true);
  EXPECT_TRUE(f->Reordered);
  EXPECT_EQ(f->Tree->Left->Left->Name, "a");
  EXPECT_EQ(f->Tree->Left->EstimatedRecordCount, 3u);
  EXPECT_EQ(f->Tree->Right->OptimizeState, 0);
  EXPECT_EQ(f->OptimizeLevel, 1);
  c->ActivateFilter(static_cast<uint32_t>(f->Handle));
  EXPECT_EQ(SetOf(*f->Bitmap), (std::set<uint32_t>{1, 3}));
  // Without statistics the written order stays.
  TOstrakFilter* g = Add("(u >= 'n') AND (a <= 3)", false);
  EXPECT_FALSE(g->Reordered);
  EXPECT_EQ(g->OptimizeLevel, 2);
}

// A statement rates a condition to place it, then adds the filter over the
// same tree, which takes that rating instead of walking the index again,
// but only while no writer changed the table between. Between the two,
// this process's other cursor, another session or another process makes
// the cheap side dear (60 more records with a <= 3): the filter must be
// rated, reordered and built as a filter added afresh afterwards is;
// without a change both agree too.
TEST_F(FilterOptimisation, AStatementsRatingServesItsFilterOnlyOverAnUnchangedTable) {
  const auto appendLowA = [](TOstrakCursor& w) {
    for (int i = 0; i < 60; ++i) AppendValues(w, {int64_t{1 + i % 3}, std::string("abc"), int64_t{0}, std::string("b")});
  };
  struct Case {
    const char* Change;
    std::function<void()> Run;
  };
  const Case cases[] = {
      {"none", [] {}},
      {"this process's other cursor", [&] {
         auto w = OpenCursor(*db.Db, "r");
         appendLowA(*w);
       }},
      {"another session of this process", [&] {
         TestDatabase other(engine, folder.Path());
         auto w = OpenCursor(*other.Db, "r");
         appendLowA(*w);
       }},
      {"another process", [&] {
         Child child([&](Child&) {
           StartedEngine mine;
           TestDatabase other(mine.Engine, folder.Path());
           auto w = OpenCursor(*other.Db, "r");
           appendLowA(*w);
         });
         ASSERT_EQ(child.Wait(), 0);
       }}};
  const std::string text = "(u >= 'n') AND (a <= 3)";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Change);
    c->DropAllFilters(false);
    TOstrakExprToken* tree = PartsOf(*c).view.PrepareFilterTree(text, false, false);
    TOstrakFilterRating rating = c->RateFilterCondition(tree);
    k.Run();
    uint32_t handle = 0;
    c->AddFilter(nullptr, tree, true, TOstrakMethodRef{}, false, true, false, false, handle, std::move(rating));
    TOstrakFilter* kept = c->GetFilter(handle);
    TOstrakFilter* fresh = Add(text, true);
    EXPECT_EQ(kept->OptimizeLevel, fresh->OptimizeLevel);
    EXPECT_EQ(kept->Reordered, fresh->Reordered);
    ASSERT_NE(kept->Tree, nullptr);
    EXPECT_EQ(ExprTreeText(kept->Tree), ExprTreeText(fresh->Tree)) << "the order the ratings chose";
    EXPECT_EQ(kept->Tree->EstimatedRecordCount, fresh->Tree->EstimatedRecordCount);
    EXPECT_EQ(kept->Tree->EstimatedCost, fresh->Tree->EstimatedCost);
    c->ActivateFilter(handle);
    EXPECT_EQ(SetOf(*kept->Bitmap), EvaluatedRecords(*c, fresh->Tree));
    c->DeactivateFilter(handle);
  }
}

// A statement's rating serves the filter it is handed to and no other: once
// the statement drops it (the condition went elsewhere, or an error ended
// the statement), nothing of it is left for a later filter. The rated tree
// is changed in place after the rating (a <= 3 becomes a <= 30), as another
// tree made where a dropped one lay would be: handed the rating, its filter
// keeps the rating's estimates (no index walk); without it, or when the
// table changed since the rating, the filter is rated as one added afresh.
// The cursor is alone on the table, so that no other process can commit
// unseen and a rating's stamp stands while the table does not change.
TEST_F(FilterOptimisation, ARatingServesOnlyTheFilterItIsHandedTo) {
  c.reset();
  c = OpenCursor(*db.Db, "r", true);
  const std::string ratedText = "(u >= 'n') AND (a <= 3)", changedText = "(u >= 'n') AND (a <= 30)";
  struct Case {
    const char* Name;
    bool HandedOn;
    bool TableChanged;
    bool RatingServes;
  };
  const Case cases[] = {{"handed on", true, false, true},
                        {"dropped", false, false, false},
                        {"handed on over a changed table", true, true, false}};
  int64_t appended = 40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    c->DropAllFilters(false);
    TOstrakExprToken* tree = PartsOf(*c).view.PrepareFilterTree(ratedText, false, false);
    TOstrakExprToken* other = PartsOf(*c).view.PrepareFilterTree(changedText, false, false);
    ASSERT_EQ(tree->Right->Right->Kind, tkConstant);
    ASSERT_EQ(other->Right->Right->Kind, tkConstant);
    TOstrakFilterRating rating = c->RateFilterCondition(tree);
    if (!k.HandedOn) rating = TOstrakFilterRating{};
    if (k.TableChanged) AppendValues(*c, {++appended, std::string("abc"), int64_t{0}, std::string("b")});
    tree->Right->Right->AssignValue(*other->Right->Right);
    tree->Right->Right->Name = other->Right->Right->Name;
    const std::string treeText = ExprTreeText(tree), otherText = ExprTreeText(other);
    FreeExprTree(other);
    ASSERT_EQ(treeText, otherText);
    uint32_t handle = 0;
    c->AddFilter(nullptr, tree, true, TOstrakMethodRef{}, false, true, false, false, handle, std::move(rating));
    TOstrakFilter* changed = c->GetFilter(handle);
    TOstrakFilter* expected = Add(k.RatingServes ? ratedText : changedText, true);
    EXPECT_EQ(changed->OptimizeLevel, expected->OptimizeLevel);
    EXPECT_EQ(changed->Reordered, expected->Reordered);
    EXPECT_EQ(changed->Tree->EstimatedRecordCount, expected->Tree->EstimatedRecordCount);
    EXPECT_EQ(changed->Tree->EstimatedCost, expected->Tree->EstimatedCost);
    // Estimates steer the build only: the records are the changed tree's.
    c->ActivateFilter(handle);
    EXPECT_EQ(SetOf(*changed->Bitmap), EvaluatedRecords(*c, changed->Tree));
  }
}

// The index a rating relied on is deleted after the filter was added: the
// node is evaluated on the records, and the filter is rated again, both for
// an active filter (the deletion rebuilds the view) and for one activated
// later.
TEST_F(FilterOptimisation, AnIndexDeletedAfterTheFilterWasAdded) {
  TableShape tableShape;
  tableShape.Fields = {{"a", kTypeInteger}, {"b", kTypeInteger}};
  tableShape.Secondary = {{"byA", {1}, {}, false}, {"byB", {2}, {}, false}};
  CreateTestTable(*db.Db, "g", tableShape);
  auto x = OpenCursor(*db.Db, "g", true);
  for (int64_t a = 1; a <= 40; ++a) AppendValues(*x, {a, a % 2});
  uint32_t active = 0, later = 0;
  x->AddFilter("(b = 1) AND (a > 10)", nullptr, true, TOstrakMethodRef{}, false, false, false, false, active);
  x->AddFilter("b = 0", nullptr, true, TOstrakMethodRef{}, false, false, false, false, later);
  ASSERT_EQ(x->GetFilter(active)->OptimizeLevel, 2);
  ASSERT_EQ(x->GetFilter(later)->OptimizeLevel, 2);
  x->ActivateFilter(active);
  EXPECT_EQ(x->GetRecordCount(), 15u);
  x->DeleteIndex("byB");
  EXPECT_EQ(x->GetRecordCount(), 15u);
  EXPECT_EQ(x->GetFilter(active)->OptimizeLevel, 1) << "rated again";
  x->ActivateFilter(later);
  EXPECT_EQ(x->GetFilter(later)->OptimizeLevel, 0);
  EXPECT_EQ(x->GetRecordCount(), 0u);
  x->DeactivateFilter(active);
  EXPECT_EQ(SetOf(*PartsOf(*x).view.ViewBits()), EvaluatedRecords(*x, x->GetFilter(later)->Tree));
  EXPECT_EQ(x->GetRecordCount(), 20u);
}

// sqlite3 as an outside judge where both engines mean the same: non-null
// numbers compared with numeric constants (nulls and "<>" follow other rules
// by design). The records our filter selects equal sqlite3's WHERE.
TEST_F(FilterOptimisation, NonNullNumericComparisonsAgreeWithSqlite) {
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}, {"i", kTypeInteger}, {"f", kTypeFloat}, {"w", kTypeSmallInt}};
  tableShape.Secondary = {{"byI", {2}, {}, false}, {"byFDesc", {3}, {1}, false}, {"byWIDesc", {4, 2}, {1, 0}, false}};
  CreateTestTable(*db.Db, "num", tableShape);
  auto x = OpenCursor(*db.Db, "num");
  ostrak_test::SqlitePeer peer;
  peer.Exec("CREATE TABLE num(n INTEGER, i INTEGER, f REAL, w INTEGER)");
  std::mt19937 random(static_cast<uint32_t>(EnvInt("OSTRAK_FILTER_SEED", 77)));
  const double floats[] = {-1.5, 0.0, 2.25, 3.0, 7.0, -1e300, 1e300};
  for (int64_t n = 1; n <= 150; ++n) {
    const int64_t i = static_cast<int64_t>(random() % 11) - 5, w = static_cast<int64_t>(random() % 7) - 3;
    const double f = floats[random() % 7];
    AppendValues(*x, {n, i, f, w});
    char row[128];
    std::snprintf(row, sizeof row, "INSERT INTO num VALUES(%lld, %lld, %.17g, %lld)", static_cast<long long>(n),
                  static_cast<long long>(i), f, static_cast<long long>(w));
    peer.Exec(row);
  }
  const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
  const std::vector<std::string> constants = {"-6", "-1", "0", "2", "5", "2.5", "-0.5", "3000000000", "2.25",
                                              "70000", "-1E300", "7"};
  auto pick = [&](const std::vector<std::string>& v) { return v[random() % v.size()]; };
  std::function<std::string(int)> condition = [&](int depth) -> std::string {
    const std::string column(1, "ifw"[random() % 3]);
    if (depth > 0 && random() % 2) {
      switch (random() % 3) {
        case 0: return "NOT (" + condition(depth - 1) + ")";
        case 1: return "(" + condition(depth - 1) + ") AND (" + condition(depth - 1) + ")";
        default: return "(" + condition(depth - 1) + ") OR (" + condition(depth - 1) + ")";
      }
    }
    switch (random() % 5) {
      case 0: return pick(constants) + " " + pick(ops) + " " + column;
      case 1:
        return column + (random() % 2 ? " NOT" : "") + " BETWEEN " + pick(constants) + " AND " + pick(constants);
      case 2:
        return column + (random() % 2 ? " NOT" : "") + " IN (" + pick(constants) + ", " + pick(constants) + ")";
      default: return column + " " + pick(ops) + " " + pick(constants);
    }
  };
  for (int round = 0; round < EnvInt("OSTRAK_FILTER_ROUNDS", 200); ++round) {
    const std::string text = condition(2);
    uint32_t handle = 0;
    x->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, random() % 2 == 0, false, false, handle);
    x->ActivateFilter(handle);
    std::vector<std::string> ours;
    std::vector<uint8_t> r(x->GetRecordSize());
    int32_t position = 0;
    while (x->GetFilter(handle)->Bitmap->FindNext(position)) {
      CoreOf(*x).ReadRecordInto(static_cast<uint32_t>(position), r.data());
      ours.push_back(std::to_string(IntOf(*x, r.data(), 1)));
    }
    std::sort(ours.begin(), ours.end());
    std::vector<std::string> theirs;
    for (const auto& row : peer.Query("SELECT n FROM num WHERE " + text)) theirs.push_back(*row[0]);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << text;
    x->DropFilter(handle, false);
  }
}

// A tree at the nesting limit through every routine (rating with
// statistics, reordering, bitmaps, refresh, record hooks, discard, drop); one
// level more is refused.
TEST_F(FilterOptimisation, TreesAtTheNestingLimit) {
  auto chain = [&](int32_t height) {
    TOstrakExprToken* tree = c->ParseFilterText("a > 3");
    for (int32_t h = 3; h <= height; ++h) {
      auto* node = new TOstrakExprToken();
      node->DataType = dtBoolean;
      node->SetDataSize(2);
      node->Left = tree;
      tree->Parent = node;
      if (h % 3 == 0) {
        node->Kind = tkUnaryOp;
        node->Code = opNot;
        node->Name = "NOT";
      } else {
        node->Kind = tkBinaryOp;
        node->Code = h % 3 == 1 ? opAnd : opOr;
        node->Name = h % 3 == 1 ? "AND" : "OR";
        node->Right = c->ParseFilterText(h % 2 ? "b = 1" : "a <= 30");
        node->Right->Parent = node;
      }
      tree = node;
    }
    return tree;
  };
  TOstrakExprToken* deep = chain(MaxExprNesting);
  const std::set<uint32_t> expected = EvaluatedRecords(*c, deep);
  uint32_t handle = 0;
  c->AddFilter(nullptr, deep, true, TOstrakMethodRef{}, false, true, false, false, handle);
  c->ActivateFilter(handle);
  EXPECT_EQ(SetOf(*PartsOf(*c).view.ViewBits()), expected);
  c->RefreshFilterParams(handle, c->ColumnReader(), 0);
  AppendValues(*c, {int64_t{41}, std::string("abc"), int64_t{1}, std::string("n41")});
  PartsOf(*c).view.DiscardFilterConditionBitmaps();
  c->DeactivateFilter(handle);
  c->ActivateFilter(handle);
  EXPECT_EQ(SetOf(*PartsOf(*c).view.ViewBits()), EvaluatedRecords(*c, c->GetFilter(handle)->Tree));
  c->DropFilter(handle, false);

  TOstrakExprToken* deeper = chain(MaxExprNesting + 1);
  try {
    c->AddFilter(nullptr, deeper, true, TOstrakMethodRef{}, false, false, false, false, handle);
    ADD_FAILURE() << "accepted";
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_INVALIDFILTER);
    EXPECT_NE(std::string(e.what()).find("invalid filter specified"), std::string::npos);
  }
  EXPECT_EQ(c->FilterCount(), 0u);
  FreeExprTree(deeper);  // refused before the filter took it
}

}  // namespace
}  // namespace ostrak::testing
