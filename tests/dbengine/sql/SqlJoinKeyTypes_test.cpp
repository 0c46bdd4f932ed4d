// A join whose two keys are numbers of different types matches by numeric
// value: -2 joins -2.0 and never -2.5, whether the target is sought through
// an index on its key or filtered without one, inner and outer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class JoinOnMixedKeyTypes : public SqlRunTest {};

struct MixedKeyCase {
  const char* Name;
  uint8_t DriverType;
  uint8_t TargetType;
  std::vector<FieldValue> Driver;  // ids 1, 2, ...
  std::vector<FieldValue> Target;  // ids 101, 102, ...
  const char* Inner;               // the expected rows, sorted, "d.id\tt.id" joined by "|"
  const char* Outer;
};

FieldValue MixedInt(int64_t v) { return v; }
FieldValue MixedFloat(double v) { return v; }
FieldValue MixedNull() { return std::monostate{}; }

// Driver keys repeat, miss, turn NULL and back (a NULL joins nothing here:
// no target key is NULL); the target holds neighbours of each key besides
// (or instead of) the key itself.
const MixedKeyCase kCases[] = {
    {"integer driver, float target", kTypeInteger, kTypeFloat,
     {MixedInt(-2), MixedInt(3), MixedNull(), MixedInt(1), MixedInt(1), MixedInt(9), MixedInt(-2)},
     {MixedFloat(-2.5), MixedFloat(3.0), MixedFloat(1.0), MixedFloat(0.5), MixedFloat(-2.0), MixedFloat(9.25), MixedFloat(1.5)},
     "1\t105|2\t102|4\t103|5\t103|7\t105",
     "1\t105|2\t102|3\t\\N|4\t103|5\t103|6\t\\N|7\t105"},
    {"float driver, integer target", kTypeFloat, kTypeInteger,
     {MixedFloat(3.0), MixedNull(), MixedFloat(-2.5), MixedFloat(1.0), MixedFloat(1.5), MixedFloat(-2.0), MixedNull(), MixedFloat(9.0)},
     {MixedInt(-2), MixedInt(3), MixedInt(1), MixedInt(-3), MixedInt(2)},
     "1\t102|4\t103|6\t101",
     "1\t102|2\t\\N|3\t\\N|4\t103|5\t\\N|6\t101|7\t\\N|8\t\\N"},
    {"float driver from a NULL, integer target", kTypeFloat, kTypeInteger,
     {MixedNull(), MixedFloat(3.0), MixedFloat(-2.5), MixedFloat(-2.0)},
     {MixedInt(-2), MixedInt(3), MixedInt(1)},
     "2\t102|4\t101",
     "1\t\\N|2\t102|3\t\\N|4\t101"},
    {"smallint driver, largeint target", kTypeSmallInt, kTypeLargeInt,
     {MixedInt(-2), MixedNull(), MixedInt(3), MixedInt(1), MixedInt(1), MixedInt(9)},
     {MixedInt(-2), MixedInt(65539), MixedInt(3), MixedInt(1), MixedInt(-65538), MixedInt(4294967297)},
     "1\t101|3\t103|4\t104|5\t104",
     "1\t101|2\t\\N|3\t103|4\t104|5\t104|6\t\\N"},
    {"largeint driver, smallint target", kTypeLargeInt, kTypeSmallInt,
     {MixedInt(-2), MixedInt(65539), MixedNull(), MixedInt(3), MixedInt(4294967297), MixedInt(1)},
     {MixedInt(-2), MixedInt(3), MixedInt(1)},
     "1\t101|4\t102|6\t103",
     "1\t101|2\t\\N|3\t\\N|4\t102|5\t\\N|6\t103"},
};

std::vector<std::vector<FieldValue>> KeyedRows(const std::vector<FieldValue>& keys, int64_t firstId) {
  std::vector<std::vector<FieldValue>> rows;
  for (size_t i = 0; i < keys.size(); ++i) rows.push_back({firstId + static_cast<int64_t>(i), keys[i]});
  return rows;
}

TEST_F(JoinOnMixedKeyTypes, MatchByNumericValueSoughtOrFiltered) {
  for (const MixedKeyCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    for (const bool indexed : {true, false}) {
      SCOPED_TRACE(indexed ? "target sought through an index" : "target filtered");
      Fill("d", {{"id", kTypeInteger}, {"k", c.DriverType}}, KeyedRows(c.Driver, 1));
      std::vector<IndexShape> indexes;
      if (indexed) indexes.push_back({"byK", {2}, {}, false});
      Fill("t", {{"id", kTypeInteger}, {"k", c.TargetType}}, KeyedRows(c.Target, 101), indexes);
      EXPECT_EQ(Sorted("SELECT d.id, t.id FROM d INNER JOIN t ON d.k = t.k"), c.Inner);
      EXPECT_EQ(Sorted("SELECT d.id, t.id FROM d INNER JOIN t ON t.k = d.k"), c.Inner);
      EXPECT_EQ(Sorted("SELECT d.id, t.id FROM d LEFT OUTER JOIN t ON d.k = t.k"), c.Outer);
      Exec("DROP TABLE d");
      Exec("DROP TABLE t");
    }
  }
}

}  // namespace
}  // namespace ostrak::testing
