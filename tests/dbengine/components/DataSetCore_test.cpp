// The cursor-backed dataset: navigation, editing, record counts, bookmarks,
// Locate and Lookup, key and read-only rules.
#include <gtest/gtest.h>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

class DataSetCore : public ktest::DataSetTest {};

TEST_F(DataSetCore, ScansToEofKeepingTheLastRecord) {
  MakeGiri(5);
  auto t = Table("girifree");
  t->Open();
  EXPECT_EQ(t->RecordCount(), 5);
  EXPECT_TRUE(t->IsSequenced());
  int seen = 0;
  while (!t->Eof()) {
    ++seen;
    EXPECT_EQ(t->RecNo(), seen);
    EXPECT_EQ(t->FieldByName("idx")->AsInteger(), seen);
    t->Next();
  }
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(t->RecNo(), 5);
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 30005);
}

}  // namespace
