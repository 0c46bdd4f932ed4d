// An older table whose primary index is not unique and has no name: the
// upgrade keeps that index as a secondary one named "Old Primary", says so
// in the log, and keeps every record, duplicates included.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/OldTableWriter.h"

namespace ostrak::testing {
namespace {

TEST(UpgradeClaims, AnUnnamedNonUniquePrimaryBecomesOldPrimary) {
  StartedEngine started;
  TempFolder folder;
  TestDatabase db(started.Engine, folder.Path());
  OldTable t;
  t.Version = 5;
  t.Counter = 3;
  t.Fields = {{"n", 6}, {"name", 1, 0, 12}};
  t.Records = {{OldValue::Int(2), OldValue::Text("two", 13)},
               {OldValue::Int(1), OldValue::Text("one", 13)},
               {OldValue::Int(1), OldValue::Text("uno", 13)}};
  t.Indexes = {{"", {1}, 0}};
  const OldFiles files = WriteOldTable(t);
  folder.Write("laps.dat", files.Data);
  folder.Write("laps.idx", files.Index);

  std::vector<std::string> lines;
  {
    TOstrakCursor c(db.Db.get(), false);
    c.SetTableName("laps");
    c.Exclusive = true;
    c.LogCallback = {reinterpret_cast<void*>(+[](void* d, const std::string& line) {
                       static_cast<std::vector<std::string>*>(d)->push_back(line);
                     }),
                     &lines};
    c.UpgradeTable(false, false);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Primary index of laps is not unique and has been moved to secondary index 'Old Primary'"),
            lines.end());
  auto c = OpenCursor(*db.Db, "laps");
  c->SetIndexName("Old Primary");
  std::vector<std::string> names;
  std::vector<uint8_t> r(c->RecordSize);
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == 0) names.push_back(TextOf(*c, r.data(), 2));
  EXPECT_EQ(names, (std::vector<std::string>{"one", "uno", "two"}));
}

}  // namespace
}  // namespace ostrak::testing
