// What the join tests with another process's commit in mid-join share: the
// check that one driver row's target ids are as before the commit up to
// some driver row and as after it from there on, and the run of such a
// commit at every step of a join's cycle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {

// `before` and `after`: per key, the target ids joined ("" for none). The
// driver row `id` has key (id - 1) % 3 + 1.
inline void ExpectBeforeThenAfter(const std::vector<std::string>& lines, int64_t driverRows,
                                  const std::map<int64_t, std::string>& before,
                                  const std::map<int64_t, std::string>& after) {
  // Per driver row, in the driver's order: its target ids.
  std::map<int64_t, std::vector<int64_t>> joined;
  for (const std::string& line : lines) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      parts.push_back(line.substr(from, tab - from));
    parts.push_back(line.substr(from));
    ASSERT_EQ(parts.size(), 4u) << line;
    std::vector<int64_t>& ids = joined[std::stoll(parts[0])];
    if (parts[2] == "\\N") continue;
    ASSERT_EQ(parts[3], parts[1]) << "joined against its condition: " << line;
    ids.push_back(std::stoll(parts[2]));
  }
  ASSERT_EQ(joined.size(), static_cast<size_t>(driverRows));
  bool reached = false;
  for (auto& [id, ids] : joined) {
    const int64_t k = (id - 1) % 3 + 1;
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (const int64_t t : ids) text += (text.empty() ? "" : ",") + std::to_string(t);
    const bool asBefore = text == before.at(k), asAfter = text == after.at(k);
    ASSERT_TRUE(asBefore || asAfter) << "driver row " << id << ": " << text;
    if (asBefore && !asAfter) {
      ASSERT_FALSE(reached) << "driver row " << id << " after the commit: " << text;
    }
    reached = reached || (asAfter && !asBefore);
  }
  EXPECT_TRUE(reached) << "the commit reached the rows after it";
}

class MidJoinCommits : public SqlRunTest {
 protected:
  void TearDown() override { TOstrakCursor::ScanStepHook = nullptr; }

  // Lets `writer` go and waits, up to a minute, until it holds the table's
  // transaction lock; whether it did.
  bool LetTheWriterBegin(Child& writer, const char* table) {
    writer.Signal("go");
    TOstrakTableLockManager& entry = *db->LockManager->GetTableLockManager(table);
    TOstrakLockClock& clock = DefaultLockClock();
    const uint32_t start = clock.GetTickCount();
    while (clock.GetTickCount() - start < 60000) {
      if (entry.Owner->HeldElsewhere(entry.TransactionByte(), 1)) return true;
      clock.Sleep(1);
    }
    return false;
  }

  // Commits `sql`, which changes one row, through another session of this
  // process or from another process.
  void CommitElsewhere(const char* sql, bool otherProcess) {
    if (!otherProcess) {
      TestDatabase other(engine, folder.Path());
      TOstrakStatementManager edit(other.Db.get());
      edit.Prepare(sql, 1, 1);
      ExecutePrepared(edit);
      EXPECT_EQ(edit.RowsAffected, 1u);
      return;
    }
    Child writer([&](Child& self) {
      StartedEngine mine;
      TestDatabase other(mine.Engine, folder.Path());
      TOstrakStatementManager edit(other.Db.get());
      edit.Prepare(sql, 1, 1);
      ExecutePrepared(edit);
      self.Report("changed " + std::to_string(edit.RowsAffected));
    });
    EXPECT_EQ(writer.ReadLine(), "changed 1");
    EXPECT_EQ(writer.Wait(), 0);
  }

  // An edit of the target by another process, and per key the target ids
  // joined after it where they differ from the first fill's (1: 10,14;
  // 2: 11; 3: 12).
  struct TargetEdit {
    const char* Edit;
    const char* Sql;
    std::map<int64_t, std::string> After;
  };

  // A LEFT OUTER JOIN of 90 driver rows with keys cycling 1, 2, 3 against
  // `target` (with `indexes`), run once per edit and per pause in
  // [firstPause, endPause): at the pause's scan step another process is let
  // go to commit the edit, which it does at a yield of the target's read
  // lock (every second read). Every row satisfies the condition, and the
  // rows follow ExpectBeforeThenAfter.
  void ExpectEditsSeenInMidJoin(const char* target, const std::vector<IndexShape>& indexes, int firstPause,
                                int endPause, const std::vector<TargetEdit>& edits) {
    constexpr int64_t kRows = 90;
    const std::vector<FieldShape> fields = {{"id", kTypeInteger}, {"k", kTypeInteger}};
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t id = 1; id <= kRows; ++id) rows.push_back({id, (id - 1) % 3 + 1});
    Fill("d", fields, rows);
    const uint16_t savedCount = engine.TableMaxReadLockCount;
    engine.TableMaxReadLockCount = 2;
    const std::map<int64_t, std::string> initial = {{1, "10,14"}, {2, "11"}, {3, "12"}};
    const std::string t = target;
    for (const TargetEdit& e : edits) {
      std::map<int64_t, std::string> after = e.After;
      for (const auto& [k, ids] : initial) after.emplace(k, ids);
      for (int pause = firstPause; pause < endPause; ++pause) {
        SCOPED_TRACE(std::string(e.Edit) + ", pause at step " + std::to_string(pause));
        Fill(t, fields,
             {{int64_t{10}, int64_t{1}},
              {int64_t{11}, int64_t{2}},
              {int64_t{12}, int64_t{3}},
              {int64_t{14}, int64_t{1}}},
             indexes);
        Child writer([&](Child& self) {
          StartedEngine mine;
          TestDatabase other(mine.Engine, folder.Path());
          self.AwaitSignal();
          TOstrakStatementManager edit(other.Db.get());
          edit.Prepare(e.Sql, 1, 1);
          ExecutePrepared(edit);
          self.Report("changed " + std::to_string(edit.RowsAffected));
        });
        int steps = 0;
        const WriterInAtNextYield patient;
        bool writerBegun = false;
        TOstrakCursor::ScanStepHook = [&] {
          if (++steps == pause) writerBegun = LetTheWriterBegin(writer, target);
        };
        const std::vector<std::string> lines =
            Rows("SELECT d.id, d.k, " + t + ".id, " + t + ".k FROM d LEFT OUTER JOIN " + t + " ON " + t + ".k = d.k");
        TOstrakCursor::ScanStepHook = nullptr;
        EXPECT_TRUE(writerBegun);
        EXPECT_EQ(writer.ReadLine(), "changed 1");
        EXPECT_EQ(writer.Wait(), 0);
        ExpectBeforeThenAfter(lines, kRows, initial, after);
        Exec("DROP TABLE " + t);
      }
    }
    engine.TableMaxReadLockCount = savedCount;
  }
};

}  // namespace ostrak::testing
