// What the program relies on of the data-access components, checked on the
// real components: one value per repeated parameter name, a two-field
// case-insensitive Locate, NULL read as nothing, 0 rows affected, the idx of
// the row just posted, and the table events the program hooks.
#include <gtest/gtest.h>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

// Runs the components through the queries and table calls of a lap program, on a small girifree
// table filled by MakeGiri. Queries are checked by setting parameters by name and reading the
// affected or counted rows; tables are checked through Locate, Append, Post, Refresh and Delete,
// with the events recorded in order. Expected numbers follow from how many laps each test makes,
// so changing a MakeGiri count changes them too.
class ComponentsContract : public ktest::DataSetTest {};

TEST_F(ComponentsContract, RepeatedParameterNamesTakeOneValue) {
  MakeGiri(12);
  // The shape of the program's delete-by-day query.
  auto del = Query(
      "DELETE FROM girifree\n"
      "WHERE (CAST(data AS DATE) = :Pdata AND :Pdata IS NOT NULL)\n"
      "OR (idx <= :Pidx)");
  // Each marker counts, so Pdata appears twice and Pidx once. ParamByName still sets both Pdata
  // entries with one call.
  EXPECT_EQ(del->Params().Count(), 3);
  // The program's parameters carry their types from the form.
  del->ParamByName("Pdata")->SetDataType(datalayer::ftDate);
  // A NULL date makes the first branch false, which leaves idx <= 2 to delete laps 1 and 2.
  del->ParamByName("Pdata")->Clear();
  del->ParamByName("Pidx")->SetAsInteger(2);
  del->ExecSQL();
  EXPECT_EQ(del->RowsAffected(), 2);
  // With both values NULL no comparison is true, so nothing is deleted and no error is raised.
  del->ParamByName("Pidx")->Clear();
  del->ExecSQL();
  EXPECT_EQ(del->RowsAffected(), 0);
  EXPECT_FALSE(del->Active());

  auto q = Query("SELECT COUNT(*) AS n FROM girifree WHERE transp = :Ptransp OR :Ptransp = -1");
  // -1 makes the second condition true for every row: 12 laps less the 2 deleted gives 10.
  q->ParamByName("Ptransp")->SetAsInteger(-1);
  q->Open();
  EXPECT_EQ(q->FieldByName("n")->AsInteger(), 10);
  q->Close();
  q->ParamByName("Ptransp")->SetAsInteger(100);
  q->Open();
  EXPECT_EQ(q->FieldByName("n")->AsInteger(), 4);  // laps 3, 6, 9, 12
}

TEST_F(ComponentsContract, TwoFieldCaseInsensitiveLocateAndNullReads) {
  Sql("CREATE TABLE nomi (transp INTEGER, cognome VARCHAR(20), nome VARCHAR(20), tempo INTEGER, media FLOAT, "
      "data TIMESTAMP, PRIMARY KEY (transp))");
  Sql("INSERT INTO nomi (transp, cognome, nome) VALUES (1, 'Rossi', 'Mario')");
  // Both rows share the surname, so only a search that also compares `nome`, ignoring case, lands
  // on transp 2.
  Sql("INSERT INTO nomi (transp, cognome, nome) VALUES (2, 'Rossi', 'Anna')");
  auto t = Table("nomi");
  t->Open();
  ASSERT_TRUE(t->Locate("cognome;nome", Variant::FromArray({Variant("ROSSI"), Variant("anna")}),
                        {datalayer::loCaseInsensitive}));
  EXPECT_EQ(t->FieldByName("transp")->AsInteger(), 2);
  EXPECT_EQ(t->FieldByName("tempo")->AsString(), "");
  // The typed reads can't tell NULL from zero or an empty text; Value().IsNull() can.
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 0);
  EXPECT_EQ(t->FieldByName("media")->AsFloat(), 0.0);
  EXPECT_EQ(t->FieldByName("data")->AsDateTime(), 0.0);
  EXPECT_TRUE(t->FieldByName("data")->Value().IsNull());
}

TEST_F(ComponentsContract, PostedLapsKnowTheirIdxAndTheEventsFire) {
  MakeGiri(2);
  auto t = Table("girifree");
  std::vector<std::string> events;
  // Hooked up before Open, or the first "open" would be missed.
  t->AfterOpen = [&](datalayer::TDataSet*) { events.push_back("open"); };
  t->AfterPost = [&](datalayer::TDataSet*) { events.push_back("post"); };
  t->AfterDelete = [&](datalayer::TDataSet*) { events.push_back("delete"); };
  t->AfterRefresh = [&](datalayer::TDataSet*) { events.push_back("refresh"); };
  t->SetIndexName("indice1");
  t->Open();
  EXPECT_FALSE(t->IsEmpty());
  for (int lap = 0; lap < 3; ++lap) {
    t->Append();
    t->FieldByName("transp")->SetAsInteger(200 + lap);
    t->FieldByName("tempo")->SetAsInteger(40000 + lap);
    t->Post();
    // MakeGiri used idx 1 and 2, so the new laps get 3, 4 and 5. The idx field shows the same
    // number, so the cursor is still on the posted row.
    EXPECT_EQ(t->GetLastAutoIncValue(), 3 + lap);
    EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 3 + lap);
  }
  t->Refresh();
  t->Delete();
  EXPECT_EQ(events, (std::vector<std::string>{"open", "post", "post", "post", "refresh", "delete"}));
  auto found = Query("SELECT tempo FROM girifree WHERE idx = 4");
  found->Open();
  ASSERT_NE(found->FindField("tempo"), nullptr);
  // idx 4 was the second lap added, with lap = 1, hence 40000 + 1.
  EXPECT_EQ(found->FieldByName("tempo")->AsInteger(), 40001);
  EXPECT_EQ(found->FindField("nothere"), nullptr);
}

TEST_F(ComponentsContract, TableOperationsOnTheClosedLapTable) {
  MakeGiri(5);
  auto t = Table("girifree");
  t->OptimizeTable("indice1", true);
  t->EmptyTable();
  t->Open();
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_EQ(database_->Execute("INSERT INTO girifree (transp) VALUES (1)"), 1);
  // The row was inserted through the database, not through `t`, so the table is refreshed before
  // it is counted.
  t->Refresh();
  EXPECT_EQ(t->RecordCount(), 1);
}

}  // namespace
