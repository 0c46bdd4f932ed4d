// The database link of tables and queries: usage flags that hold the
// database exactly while needed, and the provider operations (transactions,
// statements, the SQL update object step).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "dbengine/components/datalayer/Params.h"
#include "tests/dbengine/components/DataLayerMemoryDataSet.h"
#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using ktest::DatabaseErrorOf;

// A provider's update object: one SQL text per update kind.
class SqlPerKind : public TOstrakSQLUpdateObject {
 public:
  SqlPerKind() : TOstrakSQLUpdateObject(nullptr) {}
  TOstrakDataSet* GetDataSet() const override { return dataSet_; }
  void SetDataSet(TOstrakDataSet* dataSet) override { dataSet_ = dataSet; }
  void Apply(datalayer::TUpdateKind) override {}
  // A kind without an entry gives an empty text, and PSUpdateRecord answers that with false
  // instead of an error. The lookup goes through find because this method is const and asking must
  // not add an entry.
  std::string GetSQL(datalayer::TUpdateKind kind) const override {
    auto found = sql.find(kind);
    return found == sql.end() ? std::string() : found->second;
  }
  // Public and empty at first, so a test can ask for an update before and after it supplies the
  // text for a kind.
  std::map<datalayer::TUpdateKind, std::string> sql;

 private:
  // Not owned. SetUpdateObject on the dataset fills this in and sets it back to null when the
  // object is detached.
  TOstrakDataSet* dataSet_ = nullptr;
};

class DatabaseLink : public ktest::DataSetTest {
 protected:
  // Reads the first column of the first row through a query of its own, so the number comes from
  // the stored table and not from the dataset under test. The SQL must therefore give at least one
  // row, as a COUNT(*) does.
  int Value(const std::string& sql) {
    auto q = Query(sql);
    q->Open();
    return q->Fields()[0]->AsInteger();
  }
};

TEST_F(DatabaseLink, FlagsHoldTheDatabaseWhileAnyIsSet) {
  MakeGiri(2);
  auto t = Table("girifree");
  // Naming the database does not take hold of it; that happens when the first flag is set, here by
  // Open.
  EXPECT_EQ(t->Database(), nullptr);
  t->Open();
  ASSERT_EQ(t->Database(), database_);
  EXPECT_EQ(database_->ClientCount(), 1);
  // SetDatabaseFlag answers the state the flag had before the call. Flag 3 was clear, so the first
  // call gives false; setting it again and then clearing it both give true.
  EXPECT_FALSE(t->SetDatabaseFlag(3, true));
  EXPECT_TRUE(t->SetDatabaseFlag(3, true));
  EXPECT_TRUE(t->SetDatabaseFlag(3, false));
  EXPECT_EQ(t->Database(), database_) << "flag 0 still holds it";
  // The answer is false like that of a flag that was clear, but nothing is stored, which is why
  // the flags can be back at 0 after Close.
  EXPECT_FALSE(t->SetDatabaseFlag(16, true)) << "flags above 15 are not remembered";
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetDatabaseName("Other"); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetSessionName("Other"); }),
            "Cannot perform this operation on an open dataset");
  // Close clears flag 0, the last one set, and with it the table gives up the database and leaves
  // its client list.
  t->Close();
  EXPECT_EQ(t->Database(), nullptr);
  EXPECT_EQ(t->DatabaseFlags(), 0);
  EXPECT_EQ(database_->ClientCount(), 0);
}

TEST_F(DatabaseLink, ATemporaryDatabaseIsFreedAtCloseWithoutKeepConnections) {
  MakeGiri(1);
  Default().KeepConnections = false;
  auto t = std::make_unique<TOstrakTable>(nullptr);
  // The folder path stands where a component's name would. No database component has that name, so
  // the session makes a temporary database for the path.
  t->SetDatabaseName(folder_.Path());
  t->SetTableName("girifree");
  t->Open();
  ASSERT_NE(t->Database(), nullptr);
  EXPECT_TRUE(t->Database()->Temporary());
  EXPECT_EQ(t->Database()->Session(), &Default());
  EXPECT_EQ(t->RecordCount(), 1);
  t->Close();
  EXPECT_EQ(t->Database(), nullptr);
  // Looking up the same path again shows that the session has dropped the temporary database, not
  // merely that the table has let go of it.
  EXPECT_EQ(Default().FindDatabase(folder_.Path()), nullptr);
}

// A database component made while its named session did not exist yet
// lives in the default session; the first dataset that names both moves it
// to its own session instead of making a temporary database there.
TEST_F(DatabaseLink, ADatabaseMadeBeforeItsSessionMovesToItWhenATableOpens) {
  MakeGiri(1);
  auto laps = std::make_unique<TOstrakDatabase>(nullptr);
  laps->SetDatabaseName("Laps");
  laps->SetDirectory(folder_.Path());
  laps->SetSessionName("Late");
  ASSERT_EQ(laps->Session(), &Default());
  TOstrakSession* late = MakeSession("Late");
  auto t = std::make_unique<TOstrakTable>(nullptr);
  // Both names are needed for the move: the session name says where the database belongs, the
  // database name says which component to bring there.
  t->SetSessionName("Late");
  t->SetDatabaseName("Laps");
  t->SetTableName("girifree");
  t->Open();
  EXPECT_EQ(t->Database(), laps.get());
  EXPECT_EQ(laps->Session(), late);
  // The single row is the one MakeGiri wrote to folder_, so the database kept its directory when
  // it changed sessions.
  EXPECT_EQ(t->RecordCount(), 1);
  t->Close();
}

TEST_F(DatabaseLink, EndingNoTransactionRaisesAndStillLetsTheDatabaseGo) {
  MakeGiri(1);
  auto t = Table("girifree");
  t->Open();
  EXPECT_FALSE(t->PSInTransaction());
  // The table is open and holds flag 0 already; the transaction adds flag 6, so the flags go from
  // 1 to 1 + 64 = 65.
  t->PSStartTransaction();
  EXPECT_TRUE(t->PSInTransaction());
  // The rollback goes straight to the database, so the table still has flag 6 set when it comes to
  // end a transaction that is gone.
  database_->Rollback();  // someone else ends it
  EXPECT_EQ(DatabaseErrorOf([&] { t->PSEndTransaction(true); }), "Database 'Korvex' has no active transaction");
  EXPECT_EQ(t->DatabaseFlags(), 1) << "flag 6 is cleared on the failing path";
  // Closing the database closes the table as its client, which clears the remaining flag 0 and
  // ends the hold.
  database_->Close();
  EXPECT_FALSE(database_->Connected());
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(t->Database(), nullptr);
  EXPECT_EQ(t->DatabaseFlags(), 0);
}

TEST_F(DatabaseLink, ATransactionThroughTheProviderCommitsWithoutTheDatabasesEvents) {
  MakeGiri(1);
  int events = 0;
  database_->OnCommit = [&](datalayer::TObject*) { ++events; };
  auto t = Table("girifree");
  t->PSStartTransaction();  // a closed table takes the database for the transaction
  ASSERT_EQ(t->Database(), database_);
  // The answer is the number of rows changed, here the one row from MakeGiri(1). The statement
  // runs inside the transaction, whose flag keeps the database held although the table is closed.
  EXPECT_EQ(t->PSExecuteStatement("DELETE FROM girifree", nullptr, nullptr), 1);
  t->PSEndTransaction(true);
  // Commit on the database itself fires OnCommit; ending the transaction through the provider does
  // not.
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(database_->InTransaction());
  EXPECT_EQ(t->Database(), nullptr);
  // A count of 0 shows that true as the argument of PSEndTransaction committed the delete and did
  // not roll it back.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM girifree"), 0);
  // A failed start leaves no flag behind.
  database_->StartTransaction();
  // The database already has a transaction, so the start raises. The flag for it must be given
  // back on that path, or the closed table would go on holding the database.
  EXPECT_NE(DatabaseErrorOf([&] { t->PSStartTransaction(); }), "");
  EXPECT_EQ(t->DatabaseFlags(), 0);
  database_->Rollback();
}

TEST_F(DatabaseLink, StatementsBindTheirParametersAndCanAnswerAResult) {
  MakeGiri(6);
  auto t = Table("girifree");
  datalayer::TParams params;
  params.CreateParam(datalayer::ftInteger, "Ptransp", datalayer::ptInput)->SetValue(datalayer::Variant(101));
  // The quotes belong to the value. A bound parameter is stored as it is, so the check below has
  // to double each quote to write the same text as an SQL literal.
  params.CreateParam(datalayer::ftString, "Pnome", datalayer::ptInput)->SetValue(datalayer::Variant("x' OR 'a'='a"));
  EXPECT_EQ(t->PSExecuteStatement("UPDATE girifree SET nome = :Pnome WHERE transp = :Ptransp", &params, nullptr), 2);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM girifree WHERE nome = 'x'' OR ''a''=''a'"), 2);
  std::unique_ptr<datalayer::TDataSet> result;
  // With a place for a result the statement hands over an open dataset, owned by the caller. The
  // list still contains Pnome, which this SELECT does not use, and that is no error.
  t->PSExecuteStatement("SELECT idx FROM girifree WHERE transp = :Ptransp ORDER BY idx", &params, &result);
  ASSERT_NE(result, nullptr);
  ASSERT_TRUE(result->Active());
  EXPECT_EQ(result->RecordCount(), 2);
  EXPECT_EQ(result->Fields()[0]->AsInteger(), 1);
  // The table has already let the database go, while the result is still open and readable.
  EXPECT_EQ(t->Database(), nullptr);
}

TEST_F(DatabaseLink, TheSqlUpdateObjectTakesNewAndOldValuesFromTheDelta) {
  MakeGiri(3);
  // The provider's delta: the record before and after the change.
  auto delta = std::make_unique<datalayer::testing::MemoryDataSet>(
      nullptr, std::vector<datalayer::testing::FieldSpec>{{"idx", datalayer::ftInteger},
                                                          {"tempo", datalayer::ftInteger}});
  // These values must equal the stored row 2, because the UPDATE below compares the old tempo with
  // the table.
  delta->AddRow({"2", "30002"});
  delta->Open();
  // From Edit on the delta carries both sides of the change: tempo is 30002 as the old value and
  // 111 as the new one.
  delta->Edit();
  delta->FieldByName("tempo")->SetAsInteger(111);

  SqlPerKind updates;  // outlives the dataset that uses it
  auto provider = Table("girifree");
  provider->SetUpdateObject(&updates);
  EXPECT_EQ(updates.GetDataSet(), provider.get());
  EXPECT_FALSE(provider->PSUpdateRecord(datalayer::ukModify, delta.get())) << "no SQL for the kind";
  // A plain name takes the new value, a name starting with old_ the value before the edit, both
  // without regard to case. The statement thus runs as SET tempo = 111 WHERE idx = 2 AND tempo =
  // 30002.
  updates.sql[datalayer::ukModify] = "UPDATE girifree SET tempo = :tempo WHERE idx = :old_IDX AND tempo = :OLD_tempo";
  EXPECT_TRUE(provider->PSUpdateRecord(datalayer::ukModify, delta.get()));
  EXPECT_EQ(Value("SELECT tempo FROM girifree WHERE idx = 2"), 111);
  // The same old values match no row now.
  EXPECT_EQ(DatabaseErrorOf([&] { provider->PSUpdateRecord(datalayer::ukModify, delta.get()); }),
            "Record not found or changed by another user");
  delta->Cancel();

  // An OnUpdateRecord handler that applies comes first.
  provider->OnUpdateRecord = [](datalayer::TDataSet*, datalayer::TUpdateKind, datalayer::TUpdateAction& action) {
    action = datalayer::uaApplied;
  };
  // The update object is still attached, but its SQL is not run: the stored tempo is 111 and the
  // old value 30002, so the statement would match no row and raise again.
  EXPECT_TRUE(provider->PSUpdateRecord(datalayer::ukModify, delta.get()));
  provider->SetUpdateObject(nullptr);
  EXPECT_EQ(updates.GetDataSet(), nullptr);
}

}  // namespace
