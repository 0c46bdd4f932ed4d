// The settings table shared between copies: one row per key written, the
// default for a key never written, and no exception without the table.
#include <gtest/gtest.h>

#include "tests/laps/DataBTestSupport.h"

namespace laps_test {
namespace {

class SettingsTable : public DataBTest {
 protected:
  SettingsTable() { UseFakeServer(); }
  int Rows(const std::string& key) {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetSessionName("Korvex");
    q.SetDatabaseName("Korvex");
    q.SetSQL("SELECT * FROM impostaFree WHERE campo = '" + key + "'");
    q.Open();
    return q.RecordCount();
  }
};

TEST_F(SettingsTable, WriteReadAndMissingTable) {
  ASSERT_TRUE(Start());
  db_->WriteSetting("typeD", "4");
  db_->WriteSetting("typeD", "6");
  EXPECT_EQ(Rows("typeD"), 1);
  EXPECT_EQ(db_->ReadSetting("typeD", "0"), "6");
  EXPECT_EQ(db_->ReadSetting("ser3", "0"), "0");
  db_->WriteSetting("ser0", std::string(300, 'x'));  // longer than the column: no exception
  Sql("DROP TABLE impostaFree");
  db_->WriteSetting("typeD", "3");
  EXPECT_EQ(db_->ReadSetting("typeD", "0"), "0");
}

}  // namespace
}  // namespace laps_test
