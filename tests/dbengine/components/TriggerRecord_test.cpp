// Record triggers end to end: the engine component's trigger events get the
// changing record as a one-record dataset over the engine's buffer, through
// SQL and through a table's post.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbengine/components/TriggerRecord.h"
#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using Events = TOstrakEngineEvents;
using ktest::DatabaseErrorOf;

// Each test installs a handler on the engine instance, changes records, and then checks two
// things: what the handler saw and, through Names, what the table really stored.
class TriggerRecord : public ktest::DataSetTest {
 protected:
  // The handler's view of the record.
  static datalayer::TDataSet& Record(TOstrakTriggerRecord* record) {
    EXPECT_NE(record, nullptr);
    EXPECT_NE(record->DataSet(), nullptr);
    return *record->DataSet();
  }

  // Runs a query and flattens its result into one string: fields joined by an equals sign, each
  // record ended by a semicolon. Selecting nome and idx of the first record gives "Mario=1;".
  std::string Names(const std::string& sql) {
    auto q = Query(sql);
    q->Open();
    std::string names;
    for (; !q->Eof(); q->Next()) {
      for (int i = 0; i < q->FieldCount(); ++i) names += (i > 0 ? "=" : "") + q->Fields()[i]->AsString();
      names += ";";
    }
    return names;
  }
};

TEST_F(TriggerRecord, ABeforeUpdateTriggerSetsAFieldTheEngineStores) {
  MakeGiri(3);
  std::vector<std::string> seen;
  // A handler is attached through a pointer to the event's member. It captures the test's locals
  // by reference, so it may only run while they exist.
  Instance().SetEvent(&Events::BeforeUpdateTrigger, TTriggerEvent([&](TOstrakEngineInstance*, TOstrakSession*,
                                                                       TOstrakDatabase*, const std::string& table,
                                                                       TOstrakTriggerRecord* record) {
    datalayer::TDataSet& r = Record(record);
    EXPECT_EQ(table, "girifree");
    EXPECT_EQ(r.State(), datalayer::dsEdit);
    EXPECT_EQ(r.RecordCount(), 1);
    // The field holds the new value and OldValue the stored one: for idx 2 the update gives "1 was
    // 30002".
    datalayer::TField* tempo = r.FieldByName("tempo");
    seen.push_back(tempo->AsString() + " was " + tempo->OldValue().AsString());
    // The assignment goes straight to the record the engine is about to store; the handler calls
    // no Post.
    r.FieldByName("nome")->SetAsString("by trigger " + r.FieldByName("idx")->AsString());
  }));
  EXPECT_EQ(Sql("UPDATE girifree SET tempo = 1 WHERE idx = 2"), 1);
  EXPECT_EQ(seen, std::vector<std::string>{"1 was 30002"});
  EXPECT_EQ(Names("SELECT nome, idx FROM girifree ORDER BY idx"), "Mario=1;by trigger 2=2;Mario=3;");

  // The same through a table's post; the table shows the stored record.
  auto t = Table("girifree");
  t->Open();
  // The last record is idx 3, so the trigger must see 7 replacing 30003. The table then shows the
  // name the trigger wrote, although the program set only tempo.
  t->Last();
  t->Edit();
  t->FieldByName("tempo")->SetAsInteger(7);
  t->Post();
  EXPECT_EQ(seen.back(), "7 was 30003");
  EXPECT_EQ(t->FieldByName("nome")->AsString(), "by trigger 3");
  EXPECT_EQ(Names("SELECT nome FROM girifree WHERE idx = 3"), "by trigger 3;");
}

TEST_F(TriggerRecord, TheRecordIsOneRecordAndReadOnlyOutsideAnEdit) {
  MakeGiri(1);
  int calls = 0;
  Instance().SetEvent(&Events::AfterUpdateTrigger, TTriggerEvent([&](TOstrakEngineInstance*, TOstrakSession*,
                                                                      TOstrakDatabase*, const std::string&,
                                                                      TOstrakTriggerRecord* record) {
    ++calls;
    datalayer::TDataSet& r = Record(record);
    // After the update the record is only for reading, so it comes in browse state, where the
    // trigger before the update gets it in edit state.
    EXPECT_EQ(r.State(), datalayer::dsBrowse);
    EXPECT_EQ(r.RecordCount(), 1);
    EXPECT_EQ(r.RecNo(), 1);
    r.First();
    EXPECT_FALSE(r.Eof());
    // With a single record, one Next already reaches the end.
    r.Next();
    EXPECT_TRUE(r.Eof());
    r.First();  // finds the record again
    EXPECT_FALSE(r.Eof());
    EXPECT_EQ(r.FieldByName("tempo")->AsInteger(), 5);
    // A write in browse does nothing and raises nothing.
    EXPECT_EQ(DatabaseErrorOf([&] { r.FieldByName("nome")->SetAsString("ignored"); }), "");
    // The ignored write must leave the field as it was, both here and in the table, which is
    // queried after the update.
    EXPECT_EQ(r.FieldByName("nome")->AsString(), "Mario");
  }));
  Sql("UPDATE girifree SET tempo = 5");
  // Proves that the handler ran; without it the expectations inside the handler could be skipped
  // unnoticed.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Names("SELECT nome FROM girifree"), "Mario;");
}

TEST_F(TriggerRecord, AnUpdateErrorFixedAndRetriedStoresTheRecordOnce) {
  Sql("CREATE TABLE nomi (transp INTEGER, nome VARCHAR(20), PRIMARY KEY (transp))");
  Sql("INSERT INTO nomi VALUES (1, 'uno')");
  Sql("INSERT INTO nomi VALUES (2, 'due')");
  int errors = 0;
  Instance().SetEvent(&Events::OnUpdateError,
                      TErrorEvent([&](TOstrakEngineInstance*, TOstrakSession*, TOstrakDatabase*, const std::string&,
                                      TOstrakTriggerRecord* record, const std::exception&, TDataAction& action) {
                        // The handler repairs the record once. On a second error it returns
                        // without setting the action, so a retry that kept failing couldn't loop
                        // forever, and the count below would show it.
                        if (++errors > 1) return;  // a second failure fails
                        datalayer::TDataSet& r = Record(record);
                        // The record takes changes only between Edit and Post, so the new key is
                        // set inside them before the retry is asked for.
                        r.Edit();
                        r.FieldByName("transp")->SetAsInteger(3);
                        r.Post();
                        action = datalayer::daRetry;
                      }));
  // Changing key 1 to 2 collides with the record that has 2 already. The handler makes it 3 and
  // the retry succeeds, so one record counts as changed and the result is "due=2;uno=3;".
  EXPECT_EQ(Sql("UPDATE nomi SET transp = 2 WHERE transp = 1"), 1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(Names("SELECT nome, transp FROM nomi ORDER BY transp"), "due=2;uno=3;");
}

TEST_F(TriggerRecord, EachCursorKeepsItsRecordUntilItIsFreed) {
  MakeGiri(2);
  // Only addresses are kept, for comparing; nothing is read through them after the handler
  // returns.
  std::vector<const void*> records;
  Instance().SetEvent(&Events::BeforeDeleteTrigger, TTriggerEvent([&](TOstrakEngineInstance*, TOstrakSession*,
                                                                       TOstrakDatabase*, const std::string&,
                                                                       TOstrakTriggerRecord* record) {
    records.push_back(record);
    EXPECT_NE(dynamic_cast<TOstrakRecord*>(record), nullptr);
    // The address has just been added, so the count equals the number of this call: the first
    // delete sees idx 1 and the second idx 2, because the table moves on to the next record.
    EXPECT_EQ(Record(record).FieldByName("idx")->AsInteger(), static_cast<int>(records.size()));
  }));
  auto t = Table("girifree");
  t->Open();
  t->Delete();
  t->Delete();
  ASSERT_EQ(records.size(), 2u);
  // Both deletes went through one cursor, so the same record object served them, filled anew each
  // time.
  EXPECT_EQ(records[0], records[1]);
  EXPECT_TRUE(t->IsEmpty());
}

}  // namespace
