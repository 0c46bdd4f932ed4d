// Today's best lap per category: rows without a driver are skipped, a
// surname alone keeps its blank, the order is the query's; clearing while
// another thread reads under the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "laps/LapState.h"
#include "platform/WallClock.h"
#include "tests/laps/DataBTestSupport.h"

namespace laps_test {
namespace {

class CategoryRecords : public DataBTest {
 protected:
  // This only sets a flag; Start installs the fake server when it makes the engine scope, so the
  // choice has to be made before Start.
  CategoryRecords() { UseFakeServer(); }
};

// Four rows give two records. Kid has the fastest lap but no driver, and Junior keeps 31.250 over
// 35.000. Senior comes first with 29.000, held as 29000 milliseconds.
TEST_F(CategoryRecords, LoadedFromTodaysBestLaps) {
  ASSERT_TRUE(Start());
  const char* insert = "INSERT INTO girifree (transp, tempo, data, categ, cognome, nome) VALUES ";
  Sql(std::string(insert) + "(1, '00:00:31.250', CURRENT_TIMESTAMP, 'Junior', 'ROSSI', 'Ada')");
  Sql(std::string(insert) + "(2, '00:00:29.000', CURRENT_TIMESTAMP, 'Senior', 'VERDI', '')");
  Sql(std::string(insert) + "(3, '00:00:28.000', CURRENT_TIMESTAMP, 'Kid', '', '')");
  Sql(std::string(insert) + "(4, '00:00:35.000', CURRENT_TIMESTAMP, 'Junior', 'NERI', 'Bo')");
  // Emptying the list first ties the count of two below to this load alone.
  db_->ClearCategoryRecords();
  db_->LoadCategoryRecords();
  auto locked = db_->categoryRecords->Lock();
  ASSERT_EQ(locked->size(), 2u);
  EXPECT_EQ((*locked)[0]->name, "VERDI ");
  EXPECT_EQ((*locked)[0]->category, "Senior");
  EXPECT_EQ((*locked)[0]->best, 29000);
  EXPECT_EQ((*locked)[1]->name, "ROSSI Ada");
  EXPECT_EQ((*locked)[1]->best, 31250);
}

// The reader touches each record's name, so a record freed while it is being read would show up
// under a sanitizer.
TEST(ThreadedCategoryRecords, ClearingWhileAnotherThreadReads) {
  laps::TCategoryRecords records;
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    while (!stop) {
      // The lock is taken afresh on each turn and let go at its end, which lets Add and Clear in
      // between.
      auto locked = records.Lock();
      for (const auto& r : *locked) seen += static_cast<long>(r->name.size());
    }
  });
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 20; ++i) records.Add(std::make_unique<laps::TDatiRecord>(laps::TDatiRecord{i, "NAME X", "Cat"}));
    records.Clear();
  }
  // The flag must be set before the join, or the reader would loop for ever and the join never
  // return.
  stop = true;
  reader.join();
  EXPECT_TRUE(records.Lock()->empty());
}

}  // namespace
}  // namespace laps_test
