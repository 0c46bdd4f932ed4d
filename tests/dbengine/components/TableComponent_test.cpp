// The table component: names, indexes, table operations on open and closed
// tables, and the auto-increment value of the row just posted.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

class TableComponent : public ktest::DataSetTest {
 protected:
  // A table of the same database through a second session.
  std::unique_ptr<TOstrakTable> OtherWriter(const std::string& name) {
    if (other_ == nullptr) {
      other_ = MakeSession("Other");
      MakeDatabase(other_, "Korvex2", folder_.Path());
    }
    auto t = std::make_unique<TOstrakTable>(nullptr);
    t->SetSessionName("Other");
    t->SetDatabaseName("Korvex2");
    t->SetTableName(name);
    return t;
  }
  TOstrakSession* other_ = nullptr;
};

TEST_F(TableComponent, NamesWithAFolderPart) {
  auto t = std::make_unique<TOstrakTable>(nullptr);
  t->SetTableName(folder_.Path() + "/girifree");
  EXPECT_EQ(t->TableName(), "girifree");
  EXPECT_EQ(t->DatabaseName(), folder_.Path() + "/");
  t->SetTableName("C:\\dati\\giri");
  EXPECT_EQ(t->TableName(), "giri");
  EXPECT_EQ(t->DatabaseName(), "C:/dati/");
  EXPECT_EQ(t->EngineVersion(), "4.46 Build 1");
  auto empty = std::make_unique<TOstrakTable>(nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { empty->Open(); }), "Missing table name");
  EXPECT_EQ(DatabaseErrorOf([&] { empty->SetTableName(std::string("gir\0i", 5)); }),
            "Table name 'gir?i' is not valid");
  // A table opened through its folder works without a named database.
  MakeGiri(2);
  auto direct = std::make_unique<TOstrakTable>(nullptr);
  direct->SetTableName(folder_.Path() + "/girifree");
  direct->Open();
  EXPECT_EQ(direct->RecordCount(), 2);
}

TEST_F(TableComponent, LastAutoIncValueIsThisComponentsPost) {
  MakeGiri(3);
  auto t = Table("girifree");
  EXPECT_EQ(t->GetLastAutoIncValue(), 3);  // closed: from the header
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(t->DatabaseFlags(), 0);
  t->Open();
  auto u = OtherWriter("girifree");
  u->Open();
  t->Append();
  t->FieldByName("transp")->SetAsInteger(5);
  t->Post();
  u->Append();
  u->FieldByName("transp")->SetAsInteger(6);
  u->Post();
  EXPECT_EQ(t->GetLastAutoIncValue(), 4);
  EXPECT_EQ(u->GetLastAutoIncValue(), 5);
  t->Close();
  EXPECT_EQ(t->GetLastAutoIncValue(), 5);
}

// The posted record's value, also when the record falls outside the filter
// or range and the dataset shows a neighbour afterwards (the lap engine
// reads a new row's idx this way with giri filtered).
TEST_F(TableComponent, LastAutoIncValueIsThePostedRecordsWhereverTheViewStands) {
  MakeGiri(5);  // idx 1..5; transp 100: idx 3
  Sql("CREATE INDEX bytransp ON girifree (transp)");
  struct Case {
    const char* name;
    const char* index;
    std::function<void(TOstrakTable&)> narrow;
    int transp;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"no view", "", [](TOstrakTable&) {}, 55, true},
      {"filter", "",
       [](TOstrakTable& t) {
         t.SetFilterText("transp = 100");
         t.SetFiltered(true);
       },
       55, false},
      {"range", "bytransp",
       [](TOstrakTable& t) {
         t.SetRangeStart();
         t.FieldByName("transp")->SetAsInteger(100);
         t.SetRangeEnd();
         t.FieldByName("transp")->SetAsInteger(100);
         t.ApplyRange();
       },
       55, false},
      {"range, posted inside it", "bytransp",
       [](TOstrakTable& t) {
         t.SetRangeStart();
         t.FieldByName("transp")->SetAsInteger(100);
         t.SetRangeEnd();
         t.FieldByName("transp")->SetAsInteger(100);
         t.ApplyRange();
       },
       100, true},
  };
  int expected = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Table("girifree", c.index);
    t->Open();
    c.narrow(*t);
    t->Append();
    t->FieldByName("transp")->SetAsInteger(c.transp);
    t->Post();
    ++expected;
    EXPECT_EQ(t->GetLastAutoIncValue(), expected);
    EXPECT_EQ(t->FieldByName("transp")->AsInteger() == c.transp, c.shown);
  }
}

TEST_F(TableComponent, EmptyAndOptimize) {
  MakeGiri(6);
  auto t = Table("girifree");
  t->OptimizeTable("indice1", true);
  EXPECT_EQ(t->DatabaseFlags(), 0);
  t->Open();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  EXPECT_EQ(DatabaseErrorOf([&] { t->OptimizeTable("indice1", true); }),
            "Cannot perform this operation on an open dataset");
  // The engine empties a table only for a cursor that has it alone.
  EXPECT_EQ(DatabaseErrorOf([&] { t->EmptyTable(); }), "engine 10253");
  EXPECT_EQ(t->RecordCount(), 6);
  t->Close();
  t->SetExclusive(true);
  t->Open();
  t->EmptyTable();
  EXPECT_TRUE(t->Active());
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_EQ(t->RecordCount(), 0);
  t->Append();
  t->FieldByName("transp")->SetAsInteger(1);
  t->Post();
  EXPECT_EQ(t->RecordCount(), 1);
  t->Close();
  t->EmptyTable();
  t->Open();
  EXPECT_EQ(t->RecordCount(), 0);
}

TEST_F(TableComponent, IndexesSwitchKeepingTheRecord) {
  MakeGiri(6);
  auto t = Table("girifree", "indice1");
  t->Open();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 6);  // data descending
  ASSERT_TRUE(t->Locate("idx", Variant(4), {}));
  t->SetIndexFieldNames("tempo;transp");
  EXPECT_EQ(t->IndexName(), "");
  EXPECT_EQ(t->IndexFieldNames(), "tempo;transp");
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 4);
  t->First();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetIndexFieldNames("nome"); }), "No index for fields 'nome'");
  EXPECT_EQ(t->IndexFieldNames(), "tempo;transp");
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  t->SetIndexName("");
  t->Last();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 6);
  EXPECT_NE(DatabaseErrorOf([&] { t->SetIndexName("nothere"); }), "");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  t->UpdateTableIndexDefs();
  EXPECT_EQ(t->OstrakIndexDefs().Count(), 3);
  t->Close();
  // On a closed table the error comes at open, and the open leaves nothing held.
  t->SetIndexFieldNames("nome");
  EXPECT_EQ(DatabaseErrorOf([&] { t->Open(); }), "No index for fields 'nome'");
  EXPECT_EQ(t->DatabaseFlags(), 0);
  EXPECT_EQ(database_->ClientCount(), 0);
}

TEST_F(TableComponent, ReadOnlyAndExclusiveTables) {
  MakeGiri(2);
  auto t = Table("girifree");
  t->SetReadOnly(true);
  t->Open();
  EXPECT_EQ(DatabaseErrorOf([&] { t->Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetReadOnly(false); }), "Cannot perform this operation on an open dataset");
  t->Close();
  t->SetReadOnly(false);
  t->SetExclusive(true);
  t->Open();
  auto u = OtherWriter("girifree");
  EXPECT_NE(DatabaseErrorOf([&] { u->Open(); }), "");
  EXPECT_FALSE(u->Active());
  EXPECT_EQ(u->DatabaseFlags(), 0);
}

TEST_F(TableComponent, FailingTemporaryCursorLeavesNothingHeld) {
  auto t = Table("nosuchtable");
  EXPECT_NE(DatabaseErrorOf([&] { t->EmptyTable(); }), "");
  EXPECT_EQ(t->DatabaseFlags(), 0);
  EXPECT_NE(DatabaseErrorOf([&] { t->DeleteTable(); }), "");
  EXPECT_EQ(t->DatabaseFlags(), 0);
  EXPECT_FALSE(t->Exists());
  EXPECT_EQ(database_->ClientCount(), 0);
  EXPECT_EQ(database_->UseCount(), 0);
}

TEST_F(TableComponent, CreateTableFromDefinitions) {
  auto t = Table("blacklist");
  TOstrakFieldValues transp;
  transp.Name = "transp";
  transp.DataType = datalayer::ftInteger;
  transp.Required = true;
  t->OstrakFieldDefs().AddFieldDef(transp);
  TOstrakFieldValues note;
  note.Name = "nota";
  note.DataType = datalayer::ftString;
  note.Size = 40;
  t->OstrakFieldDefs().AddFieldDef(note);
  t->OstrakIndexDefs().AddIndexDef("bynota", "nota", {});
  t->OstrakIndexDefs().AddIndexDef("", "transp", {datalayer::ixPrimary, datalayer::ixUnique});
  t->CreateTable();
  EXPECT_TRUE(t->Exists());
  t->Open();
  t->Append();
  t->FieldByName("transp")->SetAsInteger(9);
  t->FieldByName("nota")->SetAsString("lenta");
  t->Post();
  t->SetIndexName("bynota");
  EXPECT_EQ(t->FieldByName("nota")->AsString(), "lenta");
  t->Close();
  t->UpdateTableIndexDefs();
  ASSERT_EQ(t->OstrakIndexDefs().Count(), 2);
  EXPECT_TRUE(t->OstrakIndexDefs().Items(0)->Options().Contains(datalayer::ixPrimary));
  EXPECT_EQ(t->OstrakIndexDefs().Items(1)->Name(), "bynota");
}

}  // namespace
