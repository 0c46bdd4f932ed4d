// The query component: scripts, parameters, the error handler's answers,
// results and the database's execute operation.
#include <gtest/gtest.h>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

// Exercises a SQL query object against small real tables: scripts of several statements,
// parameters, error answers, transactions, preparing, and the calls a provider or master link
// makes. A test fills tables with Sql, MakeGiri or MakeNomi, runs a query through Open or ExecSQL,
// then reads rows back with Column and compares them. Column starts again from the first row and
// leaves the query at its end. The expected numbers rest on the rows MakeGiri makes, where transp
// is 100 plus the remainder of idx divided by 3.
class QueryComponent : public ktest::DataSetTest {
 protected:
  std::vector<int> Column(TOstrakQuery& q, const char* name) {
    std::vector<int> values;
    for (q.First(); !q.Eof(); q.Next()) values.push_back(q.FieldByName(name)->AsInteger());
    return values;
  }
};

// Two scripts share one table: the first leaves row 8, so the second, which inserts 3, must read
// back 3 and 8 in key order.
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
  // Both values must be in place before Open, because the insert that uses them runs as part of
  // it.
  p->ParamByName("Pa")->SetAsInteger(3);
  p->ParamByName("Pb")->SetAsString("y");
  p->Open();
  EXPECT_EQ(Column(*p, "a"), (std::vector<int>{3, 8}));
  EXPECT_EQ(p->ParamByName("Pa")->AsInteger(), 3);
}

TEST_F(QueryComponent, EmptyStatementsAreSkippedNotTheEnd) {
  Sql("CREATE TABLE t (a INTEGER, PRIMARY KEY (a))");
  // Between the two inserts lie an empty statement, one of blanks and a line break, and one
  // holding just a comment. A run that stopped at the first gap would insert row 1 alone.
  auto q = Query("INSERT INTO t VALUES (1);;  \n ; /* nothing */ ; INSERT INTO t VALUES (2)");
  q->ExecSQL();
  // The count adds up over the script: one row from each insert gives 2.
  EXPECT_EQ(q->RowsAffected(), 2);
  auto check = Query("SELECT a FROM t");
  check->Open();
  EXPECT_EQ(Column(*check, "a"), (std::vector<int>{1, 2}));
  // With no statement left after blanks, separators and comments are dropped, both ways of running
  // must raise the same error and leave the query closed.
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
  // The middle statement fails because its table does not exist, so the rows left in t show how
  // far the script went: 1 and 3 when it continues, 1 alone when it aborts.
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
    // The handler's answer travels back through the action reference. The call count proves that
    // the failing statement is reported once and the good ones are not reported.
    q->OnQueryError = [&](datalayer::TObject*, const std::exception&, TAbortAction& action) {
      ++calls;
      action = c.answer;
    };
    // An abort leaves ExecSQL as a silent exception, not a database error. Catching it here lets
    // the loop go on to check the rows, and the assertion inside rejects it for the continue
    // answer.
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
    // The table is made without a primary key, so a second run of the insert would not be refused
    // but would show as 2, 2 in the check below.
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
  // The name stands twice in the text but is set once. With 101 the first half picks idx 1, 4 and
  // 7; with -1 the second half holds for every row, so all nine come back.
  auto q = Query("SELECT idx FROM girifree WHERE transp = :Ptransp OR :Ptransp = -1 ORDER BY idx");
  q->ParamByName("Ptransp")->SetAsInteger(101);
  q->Open();
  EXPECT_EQ(Column(*q, "idx"), (std::vector<int>{1, 4, 7}));
  q->Close();
  q->ParamByName("Ptransp")->SetAsInteger(-1);
  q->Open();
  EXPECT_EQ(q->RecordCount(), 9);
  q->Close();

  // A parameter with a value fails the IS NULL test and gives no rows. Clear turns it into a null,
  // after which the condition leaves idx 1 and 2.
  auto n = Query("SELECT idx FROM girifree WHERE :P IS NULL AND idx < 3 ORDER BY idx");
  n->ParamByName("P")->SetAsInteger(1);
  n->Open();
  EXPECT_EQ(n->RecordCount(), 0);
  n->Close();
  n->ParamByName("P")->Clear();
  n->Open();
  EXPECT_EQ(Column(*n, "idx"), (std::vector<int>{1, 2}));

  // An update that matches nothing is not an error: it reports zero rows, and the query stays
  // closed because there is no result to show.
  auto none = Query("UPDATE girifree SET tempo = 1 WHERE idx = :P");
  none->ParamByName("P")->SetAsInteger(1000);
  none->ExecSQL();
  EXPECT_EQ(none->RowsAffected(), 0);
  EXPECT_FALSE(none->Active());
  // Of the nine rows, idx 8 and 9 lie above 7, so Execute returns 2 as the number of rows deleted.
  EXPECT_EQ(database_->Execute("DELETE FROM girifree WHERE idx > 7"), 2);
}

TEST_F(QueryComponent, TwoStatementScriptsThroughTheMemoryDatabase) {
  MakeGiri(12);
  // The first statement stores the best tempo of each transp in a memory table, and the second
  // joins back to find the rows that hold it. The double backslash is C++ escaping; the SQL text
  // holds one.
  auto q = Query(
      "SELECT transp, MIN(tempo) AS best INTO Memory\\tmp FROM girifree GROUP BY transp;\n"
      "SELECT g.idx, g.transp FROM girifree g JOIN Memory\\tmp m ON g.transp = m.transp AND g.tempo = m.best "
      "ORDER BY g.idx");
  q->Open();
  EXPECT_EQ(Column(*q, "idx"), (std::vector<int>{1, 2, 3}));
  // Column has moved past the last row, yet the fields still give that row's values: idx 3 has
  // transp 100.
  EXPECT_EQ(q->FieldByName("transp")->AsInteger(), 100);
}

TEST_F(QueryComponent, ExecSqlOpensASelectAndChangingSqlCloses) {
  MakeGiri(3);
  auto q = Query("SELECT idx FROM girifree");
  q->ExecSQL();
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(q->RecordCount(), 3);
  // Assigning a new text closes the open result and drops the prepared statement, so neither can
  // go on serving the old SQL.
  q->SetSQL("SELECT idx FROM girifree WHERE idx = 1");
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  auto ddl = Query("CREATE TABLE x (a INTEGER)");
  // Open needs a result to show, and a CREATE TABLE yields none. The refusal must also give back
  // the hold on the database, which the zero flags confirm.
  EXPECT_EQ(DatabaseErrorOf([&] { ddl->Open(); }), "Error creating table handle");
  EXPECT_FALSE(ddl->Active());
  EXPECT_EQ(ddl->DatabaseFlags(), 0);
}

TEST_F(QueryComponent, LiveResultsAreNotSequenced) {
  MakeGiri(3);
  auto q = Query("SELECT idx, tempo FROM girifree WHERE idx > 1");
  // A live result is asked for, so the query is an editable view of the table rather than a copy.
  // Its filter idx > 1 leaves 2 of the 3 rows.
  q->SetRequestLive(true);
  q->Open();
  EXPECT_FALSE(q->ReadOnly());
  EXPECT_FALSE(q->IsSequenced());
  EXPECT_EQ(q->RecordCount(), 2);
  // The setting belongs to the engine instance and takes effect on the query while it is open.
  // With filtered counting off, the count becomes 3 and the result calls itself sequenced.
  Instance().SetFilterRecordCounts(false);
  EXPECT_TRUE(q->IsSequenced());
  EXPECT_EQ(q->RecordCount(), 3);  // the table's count: no view is counted
}

TEST_F(QueryComponent, ParametersFollowAMasterDataSource) {
  MakeGiri(6);
  MakeNomi({100, 101});
  auto master = Table("nomi");
  master->Open();
  // Declared after the master and before the detail datasets, the source is destroyed after the
  // datasets that follow it and before the one it points to.
  datalayer::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  // The parameter has the name of a master field, and that match supplies its value. On the
  // master's first row, 100, the rows are idx 3 and 6.
  auto detail = Query("SELECT idx FROM girifree WHERE transp = :transp ORDER BY idx");
  detail->SetDataSource(&source);
  detail->Open();
  EXPECT_EQ(Column(*detail, "idx"), (std::vector<int>{3, 6}));
  // Moving the master to 101 is enough to refill the detail: the test neither sets the parameter
  // nor reopens the query.
  master->Next();
  EXPECT_EQ(Column(*detail, "idx"), (std::vector<int>{1, 4}));
  // The master finds its details through their links: the query, and a
  // table that follows the same source.
  auto linked = Table("girifree");
  linked->SetMasterSource(&source);
  std::vector<datalayer::TDataSet*> details;
  master->GetDetailDataSets(details);
  EXPECT_EQ(details, (std::vector<datalayer::TDataSet*>{detail.get(), linked.get()}));
  // The new source would read from detail while detail takes its parameters from it, a loop of one
  // step, so the assignment is refused.
  EXPECT_EQ(DatabaseErrorOf([&] {
              datalayer::TDataSource own(nullptr);
              own.SetDataSet(detail.get());
              detail->SetDataSource(&own);
            }),
            "Circular data links are not allowed");
  detail->Close();
}

}  // namespace

namespace {

TEST_F(QueryComponent, AFailingScriptRollsBackTheTransactionItStarted) {
  Sql("CREATE TABLE t (a INTEGER, PRIMARY KEY (a))");
  // The script opens its own transaction and fails before reaching COMMIT. Row 1 was inserted
  // inside it, so the rollback leaves the table empty and no transaction open.
  auto q = Query("START TRANSACTION; INSERT INTO t VALUES (1); INSERT INTO nowhere VALUES (2); COMMIT");
  EXPECT_NE(DatabaseErrorOf([&] { q->ExecSQL(); }), "");
  EXPECT_FALSE(database_->InTransaction());
  auto check = Query("SELECT a FROM t");
  check->Open();
  EXPECT_EQ(check->RecordCount(), 0);
  check->Close();
  // A transaction the caller started is the caller's to end.
  database_->Open();
  database_->StartTransaction();
  // The same failure inside the caller's transaction undoes nothing: row 5 stays pending, and the
  // commit below makes it the single row in t.
  auto inner = Query("INSERT INTO t VALUES (5); INSERT INTO nowhere VALUES (6)");
  EXPECT_NE(DatabaseErrorOf([&] { inner->ExecSQL(); }), "");
  EXPECT_TRUE(database_->InTransaction());
  database_->Commit();
  check->Open();
  EXPECT_EQ(check->RecordCount(), 1);
}

TEST_F(QueryComponent, DatasetsHoldTheirDatabaseExactlyWhileTheyNeedIt) {
  MakeGiri(2);
  auto q = Query("SELECT idx FROM girifree");
  auto t = Table("girifree");
  q->Open();
  t->Open();
  // Two open datasets, one query and one table, count as two clients and two uses of the database.
  EXPECT_EQ(database_->ClientCount(), 2);
  EXPECT_EQ(database_->UseCount(), 2);
  // The database's disconnect closes both and leaves no flag held.
  database_->Close();
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(q->DatabaseFlags(), 0);
  EXPECT_EQ(t->DatabaseFlags(), 0);
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(database_->ClientCount(), 0);
  // A database named only by the dataset is made for it and freed after.
  session_->KeepConnections = false;
  auto byFolder = std::make_unique<TOstrakTable>(nullptr);
  byFolder->SetSessionName("Korvex");
  byFolder->SetTableName(folder_.Path() + "/girifree");
  byFolder->Open();
  // The database is registered under the folder part of the table name, with its trailing slash.
  // It can be found while the table is open and is gone after the close, since KeepConnections is
  // off.
  EXPECT_NE(session_->FindDatabase(folder_.Path() + "/"), nullptr);
  byFolder->Close();
  EXPECT_EQ(session_->FindDatabase(folder_.Path() + "/"), nullptr);
}

}  // namespace

namespace {

// A query prepared by the program keeps its statement, and its database,
// across opens and closes; unpreparing, or a new text, lets both go.
TEST_F(QueryComponent, AnExplicitPrepareLastsUntilUnprepared) {
  MakeGiri(3);
  // Among three rows, 101 matches idx 1 and 102 matches idx 2, so the second open shows that the
  // kept statement takes a new parameter value without another Prepare.
  auto q = Query("SELECT idx FROM girifree WHERE transp = :t");
  q->ParamByName("t")->SetAsInteger(101);
  q->Prepare();
  EXPECT_TRUE(q->Prepared());
  EXPECT_NE(q->DatabaseFlags(), 0) << "the statement holds its database";
  q->Open();
  EXPECT_EQ(Column(*q, "idx"), (std::vector<int>{1}));
  q->Close();
  EXPECT_TRUE(q->Prepared()) << "a close keeps what the program prepared";
  q->ParamByName("t")->SetAsInteger(102);
  q->Open();
  EXPECT_EQ(Column(*q, "idx"), (std::vector<int>{2}));
  // Unpreparing an open query is refused, because its rows come from that statement. The close
  // must come first.
  EXPECT_EQ(DatabaseErrorOf([&] { q->UnPrepare(); }), "Cannot perform this operation on an open dataset");
  q->Close();
  q->SetPrepared(false);
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->DatabaseFlags(), 0);
  EXPECT_EQ(database_->UseCount(), 0);
  // A new text, and a refused prepare, leave nothing held either.
  q->SetPrepared(true);
  q->SetSQL("SELECT idx FROM girifree");
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->DatabaseFlags(), 0);
  q->SetSQL("SELECT idx FROM nowhere");
  // The first seven characters are compared, which ties the test to an engine error but not to its
  // number.
  EXPECT_EQ(DatabaseErrorOf([&] { q->Prepare(); }).substr(0, 7), "engine ");
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->DatabaseFlags(), 0);
  q->SetSQL("  ");
  EXPECT_EQ(DatabaseErrorOf([&] { q->Prepare(); }), "No SQL statement available");
  // A prepared query is unprepared when its database closes.
  q->SetSQL("SELECT idx FROM girifree");
  q->Prepare();
  database_->Close();
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->DatabaseFlags(), 0);
}

// What a provider and a master link ask of a query.
TEST_F(QueryComponent, ProviderOperationsAndDetailLinkFields) {
  struct Case {
    std::string Sql, Table;
  };
  // A name is given when the statement works on one table; a join or a list of tables gives an
  // empty one. The last row shows that FROM inside a comment or a string literal does not count.
  const Case tables[] = {
      {"SELECT * FROM girifree WHERE transp = 1", "girifree"},
      {"select idx from \"giri free\" g order by idx", "giri free"},
      {"SELECT * FROM girifree g, nomi n WHERE g.transp = n.transp", ""},
      {"SELECT * FROM girifree JOIN nomi ON girifree.transp = nomi.transp", ""},
      {"INSERT INTO nomi VALUES (1, 'a')", "nomi"},
      {"UPDATE nomi SET nome = 'x' WHERE transp = 1", "nomi"},
      {"DELETE FROM nomi", "nomi"},
      {"/* FROM x */ SELECT 'FROM y' FROM girifree", "girifree"},
  };
  for (const Case& c : tables) {
    auto q = Query(c.Sql);
    EXPECT_EQ(q->PSGetTableName(), c.Table) << c.Sql;
  }

  MakeGiri(4);
  MakeNomi({100, 101});
  struct Order {
    std::string Sql, Fields, DescFields;
    bool Known;
  };
  // Fields lists the sort columns in order and DescFields those sorted downwards. ORDER BY 2
  // stands for the second selected column, tempo, and without an ORDER BY there is no order object
  // at all.
  const Order orders[] = {
      {"SELECT idx, tempo FROM girifree ORDER BY tempo DESC, idx", "tempo;idx", "tempo", true},
      {"select idx, tempo from girifree g order by idx asc", "idx", "", true},
      {"SELECT idx, tempo FROM girifree ORDER BY 2", "tempo", "", true},
      {"SELECT idx, tempo FROM girifree", "", "", false},
  };
  for (const Order& o : orders) {
    auto q = Query(o.Sql);
    q->Open();
    std::unique_ptr<datalayer::TIndexDef> order = q->PSGetDefaultOrder();
    ASSERT_EQ(order != nullptr, o.Known) << o.Sql;
    if (order == nullptr) continue;
    EXPECT_EQ(order->Fields(), o.Fields) << o.Sql;
    EXPECT_EQ(order->DescFields(), o.DescFields) << o.Sql;
  }

  // Parameters out and in; a new text; executing.
  auto q = Query("SELECT idx, transp FROM girifree WHERE transp = :transp");
  q->ParamByName("transp")->SetAsInteger(101);
  std::unique_ptr<datalayer::TParams> params = q->PSGetParams();
  ASSERT_EQ(params->Count(), 1);
  EXPECT_EQ(params->Items(0)->Name(), "transp");
  EXPECT_EQ(params->Items(0)->AsInteger(), 101);
  q->Open();
  // The caller owns the set returned by PSGetParams. Changing it has no bearing on the query until
  // PSSetParams hands it over.
  params->Items(0)->SetAsInteger(102);
  q->PSSetParams(params.get());
  EXPECT_FALSE(q->Active()) << "new parameters close the query";
  q->Open();
  EXPECT_EQ(Column(*q, "idx"), (std::vector<int>{2}));

  // The master link joins each parameter to the master's field of its name.
  auto master = Table("nomi");
  master->Open();
  datalayer::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  q->Close();
  q->SetDataSource(&source);
  q->Open();
  std::vector<datalayer::TField*> masterFields, detailFields;
  q->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  ASSERT_EQ(detailFields.size(), 1u);
  // Pointers are compared, not names: the link must hand out the very field objects that the two
  // datasets own.
  EXPECT_EQ(masterFields[0], master->FieldByName("transp"));
  EXPECT_EQ(detailFields[0], q->FieldByName("transp"));
  q->Close();
  // The local source is destroyed before the query, which was declared earlier, so the link is
  // taken off while both still exist.
  q->SetDataSource(nullptr);

  q->PSSetCommandText("DELETE FROM girifree WHERE transp = :transp");
  // The text is kept as lines, and reading it back ends each line with a line break, including the
  // last.
  EXPECT_EQ(q->SQLText(), "DELETE FROM girifree WHERE transp = :transp\n");
  q->ParamByName("transp")->SetAsInteger(100);
  q->PSExecute();
  // Of the four rows only idx 3 has transp 100, so one row is deleted.
  EXPECT_EQ(q->RowsAffected(), 1);
  EXPECT_EQ(DatabaseErrorOf([&] { master->PSExecute(); }), "Provider execute not supported");
}

}  // namespace
