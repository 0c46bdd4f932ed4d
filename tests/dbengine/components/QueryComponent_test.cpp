// The query component: scripts, parameters, the error handler's answers,
// results and the database's execute operation.
#include <gtest/gtest.h>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

class QueryComponent : public ktest::DataSetTest {
 protected:
  std::vector<int> Column(TOstrakQuery& q, const char* name) {
    std::vector<int> values;
    for (q.First(); !q.Eof(); q.Next()) values.push_back(q.FieldByName(name)->AsInteger());
    return values;
  }
};

TEST_F(QueryComponent, ScriptRunsEveryStatementAndShowsTheLastSelect) {
  auto q = Query(
      "CREATE TABLE t (a INTEGER, b VARCHAR(10), PRIMARY KEY (a));\n"
      "INSERT INTO t VALUES (8, 'x');\n"
      "SELECT a, b FROM t GROUP BY a, b");
  EXPECT_EQ(q->Params().Count(), 0);  // they describe the first statement
  q->Open();
  EXPECT_EQ(Column(*q, "a"), std::vector<int>{8});
  EXPECT_TRUE(q->ReadOnly());  // a canned result
  EXPECT_EQ(q->Params().Count(), 0);
  q->Close();
  // Parameters of the first statement are set by name before the run.
  auto p = Query("INSERT INTO t VALUES (:Pa, :Pb); SELECT a FROM t ORDER BY a");
  p->ParamByName("Pa")->SetAsInteger(3);
  p->ParamByName("Pb")->SetAsString("y");
  p->Open();
  EXPECT_EQ(Column(*p, "a"), (std::vector<int>{3, 8}));
  EXPECT_EQ(p->ParamByName("Pa")->AsInteger(), 3);
}

TEST_F(QueryComponent, EmptyStatementsAreSkippedNotTheEnd) {
  Sql("CREATE TABLE t (a INTEGER, PRIMARY KEY (a))");
  auto q = Query("INSERT INTO t VALUES (1);;  \n ; /* nothing */ ; INSERT INTO t VALUES (2)");
  q->ExecSQL();
  EXPECT_EQ(q->RowsAffected(), 2);
  auto check = Query("SELECT a FROM t");
  check->Open();
  EXPECT_EQ(Column(*check, "a"), (std::vector<int>{1, 2}));
  for (const char* blank : {"", "  \n ", ";;", "/* only */ -- this\n"}) {
    SCOPED_TRACE(blank);
    auto none = Query(blank);
    EXPECT_EQ(DatabaseErrorOf([&] { none->ExecSQL(); }), "No SQL statement available");
    EXPECT_EQ(DatabaseErrorOf([&] { none->Open(); }), "No SQL statement available");
    EXPECT_FALSE(none->Active());
  }
}

TEST_F(QueryComponent, OnQueryErrorAnswers) {
  Sql("CREATE TABLE t (a INTEGER, PRIMARY KEY (a))");
  const std::string script = "INSERT INTO t VALUES (1); INSERT INTO nowhere VALUES (2); INSERT INTO t VALUES (3)";
  struct Case {
    TAbortAction answer;
    const char* error;
    std::vector<int> rows;
  };
  const Case cases[] = {
      {aaContinue, "", {1, 3}},
      {aaAbort, "", {1}},
  };
  for (const Case& c : cases) {
    Sql("DELETE FROM t");
    auto q = Query(script);
    int calls = 0;
    q->OnQueryError = [&](datalayer::TObject*, const std::exception&, TAbortAction& action) {
      ++calls;
      action = c.answer;
    };
    try {
      q->ExecSQL();
    } catch (const platform::ESilentAbort&) {
      EXPECT_EQ(c.answer, aaAbort);
    }
    EXPECT_EQ(calls, 1);
    auto check = Query("SELECT a FROM t");
    check->Open();
    EXPECT_EQ(Column(*check, "a"), c.rows);
  }
  // Retry after mending the cause runs the statement again, once.
  Sql("DELETE FROM t");
  auto q = Query(script);
  q->OnQueryError = [&](datalayer::TObject*, const std::exception&, TAbortAction& action) {
    Sql("CREATE TABLE nowhere (a INTEGER)");
    action = aaRetry;
  };
  q->ExecSQL();
  auto check = Query("SELECT a FROM nowhere");
  check->Open();
  EXPECT_EQ(Column(*check, "a"), std::vector<int>{2});
  // Without a handler the error reaches the caller with its position.
  auto plain = Query("SELECT a FROM t;\nSELEC b FROM t");
  const std::string error = DatabaseErrorOf([&] { plain->Open(); });
  EXPECT_EQ(error, "engine 11949");
}

TEST_F(QueryComponent, OneNameOneValueAndNullParameters) {
  MakeGiri(9);
  auto q = Query("SELECT idx FROM girifree WHERE transp = :Ptransp OR :Ptransp = -1 ORDER BY idx");
  q->ParamByName("Ptransp")->SetAsInteger(101);
  q->Open();
  EXPECT_EQ(Column(*q, "idx"), (std::vector<int>{1, 4, 7}));
  q->Close();
  q->ParamByName("Ptransp")->SetAsInteger(-1);
  q->Open();
  EXPECT_EQ(q->RecordCount(), 9);
  q->Close();

  auto n = Query("SELECT idx FROM girifree WHERE :P IS NULL AND idx < 3 ORDER BY idx");
  n->ParamByName("P")->SetAsInteger(1);
  n->Open();
  EXPECT_EQ(n->RecordCount(), 0);
  n->Close();
  n->ParamByName("P")->Clear();
  n->Open();
  EXPECT_EQ(Column(*n, "idx"), (std::vector<int>{1, 2}));

  auto none = Query("UPDATE girifree SET tempo = 1 WHERE idx = :P");
  none->ParamByName("P")->SetAsInteger(1000);
  none->ExecSQL();
  EXPECT_EQ(none->RowsAffected(), 0);
  EXPECT_FALSE(none->Active());
  EXPECT_EQ(database_->Execute("DELETE FROM girifree WHERE idx > 7"), 2);
}

TEST_F(QueryComponent, TwoStatementScriptsThroughTheMemoryDatabase) {
  MakeGiri(12);
  auto q = Query(
      "SELECT transp, MIN(tempo) AS best INTO Memory\\tmp FROM girifree GROUP BY transp;\n"
      "SELECT g.idx, g.transp FROM girifree g JOIN Memory\\tmp m ON g.transp = m.transp AND g.tempo = m.best "
      "ORDER BY g.idx");
  q->Open();
  EXPECT_EQ(Column(*q, "idx"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q->FieldByName("transp")->AsInteger(), 100);
}

TEST_F(QueryComponent, ExecSqlOpensASelectAndChangingSqlCloses) {
  MakeGiri(3);
  auto q = Query("SELECT idx FROM girifree");
  q->ExecSQL();
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(q->RecordCount(), 3);
  q->SetSQL("SELECT idx FROM girifree WHERE idx = 1");
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  auto ddl = Query("CREATE TABLE x (a INTEGER)");
  EXPECT_EQ(DatabaseErrorOf([&] { ddl->Open(); }), "Error creating table handle");
  EXPECT_FALSE(ddl->Active());
  EXPECT_EQ(ddl->DatabaseFlags(), 0);
}

TEST_F(QueryComponent, LiveResultsAreNotSequenced) {
  MakeGiri(3);
  auto q = Query("SELECT idx, tempo FROM girifree WHERE idx > 1");
  q->SetRequestLive(true);
  q->Open();
  EXPECT_FALSE(q->ReadOnly());
  EXPECT_FALSE(q->IsSequenced());
  EXPECT_EQ(q->RecordCount(), 2);
  Instance().SetFilterRecordCounts(false);
  EXPECT_TRUE(q->IsSequenced());
  EXPECT_EQ(q->RecordCount(), 3);  // the table's count: no view is counted
}

TEST_F(QueryComponent, ParametersFollowAMasterDataSource) {
  MakeGiri(6);
  Sql("CREATE TABLE nomi (transp INTEGER, nome VARCHAR(20), PRIMARY KEY (transp))");
  Sql("INSERT INTO nomi VALUES (100, 'Cento')");
  Sql("INSERT INTO nomi VALUES (101, 'Centouno')");
  auto master = Table("nomi");
  master->Open();
  datalayer::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto detail = Query("SELECT idx FROM girifree WHERE transp = :transp ORDER BY idx");
  detail->SetDataSource(&source);
  detail->Open();
  EXPECT_EQ(Column(*detail, "idx"), (std::vector<int>{3, 6}));
  master->Next();
  EXPECT_EQ(Column(*detail, "idx"), (std::vector<int>{1, 4}));
  EXPECT_EQ(DatabaseErrorOf([&] {
              datalayer::TDataSource own(nullptr);
              own.SetDataSet(detail.get());
              detail->SetDataSource(&own);
            }),
            "Circular data links are not allowed");
  detail->Close();
}

}  // namespace
