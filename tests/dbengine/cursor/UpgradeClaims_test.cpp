// Upgrades of older tables through the cursor: a primary index that is not
// unique and has no name is kept as a secondary one named "Old Primary",
// logged, with every record, duplicates included. The data header of an
// older table needs the old header's 127 bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/OldTableWriter.h"

namespace ostrak::testing {
namespace {

class UpgradeClaims : public DatabaseTest {};

TEST_F(UpgradeClaims, AnUnnamedNonUniquePrimaryBecomesOldPrimary) {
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
    // A remote cursor hears the server's log only when it asks for it.
    c.UpgradeTable(false, true);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Primary index of laps is not unique and has been moved to secondary index 'Old Primary'"),
            lines.end());
  auto c = OpenCursor(*db.Db, "laps");
  c->SetIndexName("Old Primary");
  std::vector<std::string> names;
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == 0) names.push_back(TextOf(*c, r.data(), 2));
  EXPECT_EQ(names, (std::vector<std::string>{"one", "uno", "two"}));
}

// The data header of a closed older table comes from its first 127 bytes:
// a file holding fewer is refused with 9217, one holding exactly them gives
// the header, and neither is changed.
TEST_F(UpgradeClaims, AnOldDataHeaderNeeds127Bytes) {
  OldTable t;
  t.Version = 5;
  t.Counter = 41;
  t.Fields = {{"n", 6}};
  t.Records = {{OldValue::Int(1)}};
  const OldFiles files = WriteOldTable(t);
  for (const size_t size : {size_t{1}, size_t{9}, size_t{126}, size_t{127}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data(files.Data.begin(), files.Data.begin() + static_cast<long>(size));
    folder.Write("laps.dat", data);
    TOstrakCursor c(db.Db.get(), false);
    c.SetTableName("laps");
    TOstrakDataHeader h;
    std::string password;
    const uint16_t code = EngineErrorOf([&] { c.GetDataHeader(h.Bytes.data(), password); });
    EXPECT_EQ(code, size < 127 ? OSTRAK_READERR : 0);
    if (code == 0) {
      EXPECT_EQ(h.LastRecordID(), 41u);
    }
    EXPECT_EQ(folder.Read("laps.dat"), data);
  }
}

}  // namespace
}  // namespace ostrak::testing
