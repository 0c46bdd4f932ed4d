// The grids' model over a real table on `indice1` (newest lap first): a new
// lap lands on row 0 reading one window, an index switch or a posted edit
// changes rows without a reset, and no read moves the table's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/dbengine/components/DataSetTestSupport.h"
#include "tests/ui/ModelSignals.h"
#include "ui/DataSetModel.h"

namespace {

using namespace ostraktb;

class CountingTable : public TOstrakTable {
 public:
  CountingTable() : TOstrakTable(nullptr) {}
  int ReadRows(const datalayer::TRowStart& start, int count, datalayer::TRowWindow& window) override {
    ++windows;
    return TOstrakTable::ReadRows(start, count, window);
  }
  int windows = 0;
};

class DataSetModelOnTable : public ktest::DataSetTest {
 protected:
  void SetUp() override {
    MakeGiri(150);
    table.SetSessionName("Korvex");
    table.SetDatabaseName("Korvex");
    table.SetTableName("girifree");
    table.SetIndexName("indice1");
    table.Open();
    source.SetDataSet(&table);
    model.SetColumns({{"idx", "Idx", ""}, {"tempo", "Tempo", ""}});
    model.SetDataSource(&source);
  }
  void Paint(int first) {
    for (int r = first; r < first + 40 && r < model.rowCount(); ++r) model.data(model.index(r, 0));
  }
  QString Idx(int row) { return model.data(model.index(row, 0)).toString(); }

  CountingTable table;
  datalayer::TDataSource source{nullptr};
  ui::DataSetModel model;
};

TEST_F(DataSetModelOnTable, ANewLapLandsOnRowZeroAndAnIndexSwitchResets) {
  table.MoveBy(3);
  const datalayer::TBookmark bookmark = table.GetBookmark();
  Paint(0);
  EXPECT_EQ(table.windows, 1);
  EXPECT_EQ(Idx(0), "150");
  Paint(70);  // rows 70..109: the second window
  EXPECT_EQ(table.windows, 2);
  EXPECT_EQ(table.GetBookmark(), bookmark);
  EXPECT_EQ(table.FieldByName("idx")->AsInteger(), 147);

  int insertedAt = -1;
  QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int) { insertedAt = first; });
  table.Append();
  table.FieldByName("transp")->SetAsInteger(7);
  table.FieldByName("tempo")->SetAsInteger(29000);
  table.FieldByName("data")->SetAsString("2026-05-02 09:00:00");
  const int before = table.windows;
  Paint(0);  // while inserting: cached rows only
  EXPECT_EQ(table.windows, before);
  table.Post();
  EXPECT_EQ(insertedAt, 0);
  EXPECT_EQ(model.rowCount(), 151);
  Paint(0);
  EXPECT_EQ(table.windows, before + 1);
  EXPECT_EQ(Idx(0), "151");
  EXPECT_EQ(Idx(1), "150");

  uitest::ModelSignals seen(model);
  table.SetIndexName("indice2");  // fastest lap first: as many rows, each may hold another
  EXPECT_EQ(seen.resets, 0);
  EXPECT_EQ(seen.changed, (std::vector<std::pair<int, int>>{{0, 150}}));
  EXPECT_EQ(Idx(0), "151");
  EXPECT_EQ(Idx(1), "1");
}

// What the lap engine does with an open row: find it, edit it, post it. The
// find changes no row; the post changes the rows from where the record was
// to where its new key put it, and nothing resets.
TEST_F(DataSetModelOnTable, AnEditPostedAfterALocateChangesOnlyTheRowsItMoved) {
  struct Case {
    const char* index;
    int tempo;
  };
  for (const Case& c : {Case{"indice1", 31000}, Case{"indice2", 1}}) {
    SCOPED_TRACE(c.index);
    table.SetIndexName(c.index);
    ASSERT_TRUE(table.Locate("idx", datalayer::Variant(100), {}));
    const int from = table.RecNo() - 1;
    Paint(0);
    Paint(from);
    uitest::ModelSignals seen(model);
    table.Edit();
    table.FieldByName("tempo")->SetAsInteger(c.tempo);
    table.Post();
    const int to = table.RecNo() - 1;
    EXPECT_EQ(seen.resets + seen.inserts, 0);
    EXPECT_EQ(seen.changed, (std::vector<std::pair<int, int>>{{std::min(from, to), std::max(from, to)}}));
    EXPECT_EQ(Idx(to), "100");
  }
}

// Finding a record changes and reads no row; a find that found nothing
// leaves no sign that the index switch after it is a move.
TEST_F(DataSetModelOnTable, ALocateChangesNoRowAndAFailedOneFoolsNoIndexSwitch) {
  Paint(0);
  Paint(60);
  uitest::ModelSignals seen(model);
  const int reads = table.windows;
  ASSERT_TRUE(table.Locate("idx", datalayer::Variant(100), {}));
  EXPECT_EQ(seen.resets + seen.inserts, 0);
  EXPECT_TRUE(seen.changed.empty());
  EXPECT_EQ(seen.current, std::vector<int>{50});
  Paint(0);
  Paint(60);
  EXPECT_EQ(table.windows, reads);

  ASSERT_FALSE(table.Locate("idx", datalayer::Variant(9999), {}));
  table.SetIndexName("indice2");
  EXPECT_EQ(seen.resets, 0);
  EXPECT_EQ(seen.changed, (std::vector<std::pair<int, int>>{{0, 149}}));
  EXPECT_EQ(Idx(0), "1");
}

// A rollback of laps stored in the transaction: the grid drops their rows
// and shows the old values again at once, without a refresh, and an edit
// left open across it is not posted.
TEST_F(DataSetModelOnTable, ARollbackShowsTheRowsAsTheyWereBeforeTheTransaction) {
  database_->StartTransaction();
  Sql("UPDATE girifree SET tempo = 1 WHERE idx = 150");
  table.Refresh();
  for (int i = 0; i < 2; ++i) {
    table.Append();
    table.FieldByName("transp")->SetAsInteger(7);
    table.FieldByName("data")->SetAsString("2026-05-02 09:0" + std::to_string(i) + ":00");
    table.Post();
  }
  Paint(0);
  EXPECT_EQ(model.rowCount(), 152);
  EXPECT_EQ(Idx(0), "152");
  table.Last();
  table.Edit();
  table.FieldByName("tempo")->SetAsInteger(2);

  database_->Rollback();
  EXPECT_EQ(table.State(), datalayer::dsBrowse);
  EXPECT_EQ(model.rowCount(), 150);
  Paint(0);
  EXPECT_EQ(Idx(0), "150");
  EXPECT_EQ(model.data(model.index(0, 1)).toString(), "30150");
  EXPECT_EQ(model.data(model.index(149, 1)).toString(), "30001");
}

}  // namespace

namespace {

using namespace ostraktb;

// The grid over tables beside other writers: a detail table under a master,
// and a table another component or session deletes from.
class DataSetModelBesideWriters : public ktest::DataSetTest {
 protected:
  void Show(TOstrakTable& t) {
    source.SetDataSet(&t);
    model.SetColumns({{"idx", "Idx", ""}, {"transp", "Transp", ""}});
    model.SetDataSource(&source);
  }
  void Paint(int first, int last) {
    for (int r = first; r <= last && r < model.rowCount(); ++r) model.data(model.index(r, 0));
  }
  std::vector<int> Shown(int first, int last) {
    std::vector<int> idx;
    for (int r = first; r <= last && r < model.rowCount(); ++r)
      idx.push_back(model.data(model.index(r, 0)).toInt());
    return idx;
  }
  // What the dataset holds, row by row, read by a walk of its own.
  static std::vector<int> Walk(TOstrakTable& t) {
    std::vector<int> idx;
    const datalayer::TBookmark at = t.GetBookmark();
    for (t.First(); !t.Eof(); t.Next()) idx.push_back(t.FieldByName("idx")->AsInteger());
    if (!at.empty()) t.GotoBookmark(at);
    return idx;
  }

  // The lap table with `laps` rows, idx 1 up, appended in one transaction.
  void MakeManyLaps(int laps) {
    MakeGiri(0);
    auto t = Table("girifree");
    t->Open();
    database_->StartTransaction();
    for (int i = 1; i <= laps; ++i) {
      t->Append();
      t->FieldByName("transp")->SetAsInteger(100 + i % 3);
      t->FieldByName("tempo")->SetAsInteger(30000 + i);
      t->Post();
    }
    database_->Commit();
  }

  datalayer::TDataSource source{nullptr};
  ui::DataSetModel model;
};

// A master move that changes the detail's range shows the new master's rows
// (a master move with as many detail rows looked like a move of the detail).
TEST_F(DataSetModelBesideWriters, ADetailGridShowsTheRowsOfTheNewMaster) {
  MakeNomi({100, 101, 102});
  MakeGiri(6);  // transp 100: idx 3, 6; 101: 1, 4; 102: 2, 5
  Sql("CREATE INDEX bytransp ON girifree (transp)");
  auto master = Table("nomi");
  master->Open();
  datalayer::TDataSource masterSource{nullptr};
  masterSource.SetDataSet(master.get());
  auto detail = Table("girifree", "bytransp");
  detail->SetMasterSource(&masterSource);
  detail->SetMasterFields("transp");
  detail->Open();
  Show(*detail);
  Paint(0, 1);
  EXPECT_EQ(Shown(0, 9), (std::vector<int>{3, 6}));
  struct Move {
    const char* name;
    std::function<void()> move;
    std::vector<int> rows;
  };
  const std::vector<Move> moves = {
      {"Next", [&] { master->Next(); }, {1, 4}},
      {"Last", [&] { master->Last(); }, {2, 5}},
      {"First", [&] { master->First(); }, {3, 6}},
      {"Locate", [&] { master->Locate("transp", datalayer::Variant(101), {}); }, {1, 4}},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    m.move();
    EXPECT_EQ(Shown(0, 9), m.rows);
    EXPECT_EQ(Walk(*detail), m.rows);
  }
  source.SetDataSet(nullptr);
}

// Another writer deletes a row the grid shows; the dataset's next Locate
// finds the change and the grid shows the table as it is: every row cached
// before follows, not only the rows below the dataset's record.
struct DeletedElsewhereCase {
  const char* name;
  bool otherSession;  // else another component of this session
  int laps;
};

class DataSetModelDeletedElsewhere : public DataSetModelBesideWriters,
                                     public ::testing::WithParamInterface<DeletedElsewhereCase> {};

TEST_P(DataSetModelDeletedElsewhere, ALocateAfterwardsShowsTheTableAsItIs) {
  const DeletedElsewhereCase& c = GetParam();
  session_->SetStrictChangeDetection(true);
  MakeManyLaps(c.laps);
  auto t = Table("girifree");
  t->Open();
  Show(*t);
  Paint(0, 63);
  Paint(128, 191);
  ASSERT_TRUE(t->Locate("idx", datalayer::Variant(150), {}));
  if (c.otherSession) {
    TOstrakSession* other = MakeSession("Other");
    other->SetStrictChangeDetection(true);
    MakeDatabase(other, "KorvexOther", folder_.Path())->Execute("DELETE FROM girifree WHERE idx = 5");
  } else {
    auto writer = Table("girifree");
    writer->Open();
    ASSERT_TRUE(writer->Locate("idx", datalayer::Variant(5), {}));
    writer->Delete();
  }
  ASSERT_TRUE(t->Locate("idx", datalayer::Variant(160), {}));
  EXPECT_EQ(model.rowCount(), c.laps - 1);
  EXPECT_EQ(Shown(0, 7), (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(Shown(63, 63), std::vector<int>{65});
  EXPECT_EQ(Shown(128, 129), (std::vector<int>{130, 131}));
  EXPECT_EQ(model.CurrentRow(), 158);
  source.SetDataSet(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Writers, DataSetModelDeletedElsewhere,
                         ::testing::Values(DeletedElsewhereCase{"AnotherComponent", false, 200},
                                           DeletedElsewhereCase{"AnotherSession", true, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
