// The grids' model over an in-memory dataset of 2,000 rows that counts its
// row-window reads: which rows are read when, what follows a post or a
// delete, and that nothing moves a cursor that is editing.
#include "ui/DataSetModel.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTableView>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/dbengine/components/DataLayerMemoryDataSet.h"
#include "tests/ui/ModelSignals.h"

namespace {

using datalayer::TDataSource;
using datalayer::TRowStart;
using datalayer::TRowWindow;
using datalayer::testing::FieldSpec;
using datalayer::testing::MemoryDataSet;

constexpr int kRows = 2000;

class CountingDataSet : public MemoryDataSet {
 public:
  CountingDataSet()
      : MemoryDataSet(nullptr, {{"idx", datalayer::ftInteger}, {"nome", datalayer::ftString, 30}}) {}
  ~CountingDataSet() override {
    Destroying();
    Close();
  }
  int ReadRows(const TRowStart& start, int count, TRowWindow& window) override {
    ++windowReads;
    rowsAsked += count;
    return MemoryDataSet::ReadRows(start, count, window);
  }
  bool IsSequenced() override { return sequenced; }

  int windowReads = 0;
  int rowsAsked = 0;
  bool sequenced = true;
  bool tellsNoChange = false;  // another writer's rows come without a notice

 protected:
  bool ViewChangedElsewhere() override { return MemoryDataSet::ViewChangedElsewhere() && !tellsNoChange; }
  void SetRecNoValue(int value) override {
    if (value != RecNo()) MoveBy(value - RecNo());
  }
};

class DataSetModel : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= kRows; ++i) {
      const std::string idx = std::to_string(i);
      const std::string name = "lap " + idx;
      ds.AddRow({idx.c_str(), name.c_str()});
    }
    ds.Open();
    source.SetDataSet(&ds);
    model.SetColumns({{"idx", "Idx", "record id"}, {"nome", "Nome", ""}});
    model.SetDataSource(&source);
    ds.MoveBy(1499);
    bookmark1500 = ds.GetBookmark();
    ds.First();
    ds.windowReads = 0;
  }

  // What a 40-row view asks for when it paints from `first`.
  void Paint(int first, int rows = 40) {
    for (int r = first; r < first + rows && r < model.rowCount(); ++r) {
      for (int c = 0; c < model.columnCount(); ++c) model.data(model.index(r, c));
    }
  }
  QString Text(int row, int column = 1) { return model.data(model.index(row, column)).toString(); }

  CountingDataSet ds;
  TDataSource source{nullptr};
  ui::DataSetModel model;
  datalayer::TBookmark bookmark1500;  // the record of "lap 1500"
};

TEST_F(DataSetModel, ReadsOnlyTheWindowsOnScreenAndNeverMovesTheRecord) {
  ds.MoveBy(7);
  const auto bookmark = ds.GetBookmark();
  ASSERT_EQ(model.rowCount(), kRows);
  Paint(0);
  EXPECT_EQ(ds.windowReads, 1);
  EXPECT_EQ(Text(0), "lap 1");
  EXPECT_EQ(Text(39), "lap 40");
  Paint(990);  // rows 990..1029 straddle two windows
  EXPECT_LE(ds.windowReads, 3);
  EXPECT_EQ(Text(1000), "lap 1001");
  Paint(0);  // still cached
  EXPECT_LE(ds.windowReads, 3);
  EXPECT_EQ(ds.GetBookmark(), bookmark);
  EXPECT_EQ(ds.RecNo(), 8);
}

TEST_F(DataSetModel, CacheStaysSmallAcrossALongScroll) {
  for (int top = 0; top < kRows; top += 40) Paint(top);
  const int reads = ds.windowReads;
  EXPECT_EQ(reads, (kRows + ui::DataSetModel::kWindowRows - 1) / ui::DataSetModel::kWindowRows);
  Paint(0);  // long evicted: read again
  EXPECT_EQ(ds.windowReads, reads + 1);
}

TEST_F(DataSetModel, PostOfAnInsertAtTheTopInsertsRowZeroAndReadsOneWindow) {
  ds.SetPostAtFront(true);
  Paint(0);
  int insertedAt = -1;
  QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int) { insertedAt = first; });
  ds.Append();
  ds.FieldByName("idx")->SetAsString("2001");
  ds.FieldByName("nome")->SetAsString("new lap");
  const int calls = ds.GetRecordCalls();
  Paint(0);  // the view paints while the dataset is inserting
  EXPECT_EQ(ds.GetRecordCalls(), calls);
  EXPECT_EQ(ds.windowReads, 1);
  EXPECT_EQ(Text(0), "lap 1");  // cached, not yet the new row
  ds.Post();
  EXPECT_EQ(insertedAt, 0);
  EXPECT_EQ(model.rowCount(), kRows + 1);
  ds.windowReads = 0;
  Paint(0);
  EXPECT_EQ(ds.windowReads, 1);
  EXPECT_EQ(Text(0), "new lap");
  EXPECT_EQ(Text(1), "lap 1");
}

// A reset to many rows puts a row in at the top and takes it out again at
// once, so that a view's list of rows makes its room at the front then and
// not at the first new lap. Nothing is read for that row and the rows stay
// as they were; below the threshold a reset signals only itself.
TEST(DataSetModelRoom, AResetToManyRowsMakesRoomAtTheTopWithoutReadingIt) {
  for (const int rows : {ui::DataSetModel::kRoomAtTopFrom - 1, ui::DataSetModel::kRoomAtTopFrom}) {
    CountingDataSet ds;
    for (int i = 1; i <= rows; ++i) {
      const std::string idx = std::to_string(i);
      ds.AddRow({idx.c_str(), ("lap " + idx).c_str()});
    }
    ds.SetPostAtFront(true);
    ds.Open();
    TDataSource source{nullptr};
    source.SetDataSet(&ds);
    ui::DataSetModel model;
    model.SetColumns({{"idx", "Idx", ""}, {"nome", "Nome", ""}});
    QTableView view;
    view.setModel(&model);
    std::vector<std::string> seen;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { seen.push_back("reset"); });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
      const bool blank = !model.data(model.index(first, 1)).isValid() && ds.windowReads == 0;
      seen.push_back("insert " + std::to_string(first) + "-" + std::to_string(last) + (blank ? " blank" : ""));
    });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
      seen.push_back("remove " + std::to_string(first) + "-" + std::to_string(last));
    });
    model.SetDataSource(&source);  // may reset more than once
    const std::vector<std::string> each =
        rows >= ui::DataSetModel::kRoomAtTopFrom ? std::vector<std::string>{"reset", "insert 0-0 blank", "remove 0-0"}
                                                 : std::vector<std::string>{"reset"};
    std::vector<std::string> expected;
    for (long i = std::count(seen.begin(), seen.end(), "reset"); i > 0; --i)
      expected.insert(expected.end(), each.begin(), each.end());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(seen, expected) << rows;
    EXPECT_EQ(model.rowCount(), rows);
    EXPECT_EQ(view.verticalHeader()->count(), rows);
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "lap 1");
    EXPECT_EQ(model.data(model.index(rows - 1, 1)).toString(), QString::fromStdString("lap " + std::to_string(rows)));

    seen.clear();
    ds.Append();
    ds.FieldByName("idx")->SetAsString("0");
    ds.FieldByName("nome")->SetAsString("new lap");
    ds.Post();
    EXPECT_EQ(seen, std::vector<std::string>{"insert 0-0"}) << rows;
    EXPECT_EQ(view.verticalHeader()->count(), rows + 1);
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "new lap");
    EXPECT_EQ(model.data(model.index(1, 1)).toString(), "lap 1");
  }
}

TEST_F(DataSetModel, PaintingDuringAnEditCallsNoCursorAndRefreshesAfterThePost) {
  ds.MoveBy(2);
  uitest::ModelSignals seen(model);
  ds.Edit();
  ds.FieldByName("nome")->SetAsString("edited");
  const int calls = ds.GetRecordCalls();
  const int positions = ds.PositionCalls();
  Paint(0);  // nothing cached: blanks
  EXPECT_EQ(ds.GetRecordCalls(), calls);
  EXPECT_EQ(ds.PositionCalls(), positions);
  EXPECT_EQ(ds.windowReads, 0);
  EXPECT_EQ(Text(2), "");
  ds.Post();
  EXPECT_GE(seen.changed.size(), 1u);
  EXPECT_EQ(Text(2), "edited");
  EXPECT_EQ(model.rowCount(), kRows);
}

TEST_F(DataSetModel, DeleteRemovesTheRowTheRecordHad) {
  Paint(0);
  ds.MoveBy(9);  // row 9, "lap 10"
  int removedAt = -1;
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                   [&](const QModelIndex&, int first, int) { removedAt = first; });
  ds.Delete();
  EXPECT_EQ(removedAt, 9);
  EXPECT_EQ(model.rowCount(), kRows - 1);
  EXPECT_EQ(Text(8), "lap 9");
  EXPECT_EQ(Text(9), "lap 11");
}

TEST_F(DataSetModel, AnUnsequencedDatasetFetchesForward) {
  ds.sequenced = false;
  ds.Refresh();
  EXPECT_EQ(model.rowCount(), 0);
  int fetches = 0;
  while (model.canFetchMore(QModelIndex())) {
    model.fetchMore(QModelIndex());
    ASSERT_LT(++fetches, 100);
  }
  EXPECT_EQ(model.rowCount(), kRows);
  EXPECT_EQ(ds.windowReads, fetches);
  EXPECT_EQ(Text(kRows - 1), "lap 2000");
  EXPECT_EQ(Text(64), "lap 65");  // evicted long ago: read from its window's first bookmark
  model.SetCurrentRow(100);
  EXPECT_EQ(ds.FieldByName("nome")->AsString(), "lap 101");
}

TEST_F(DataSetModel, CurrentRowFollowsTheDatasetAndTheViewWithoutEcho) {
  uitest::ModelSignals seen(model);
  ds.MoveBy(5);
  EXPECT_EQ(seen.current, std::vector<int>{5});
  seen.current.clear();
  model.SetCurrentRow(100);
  EXPECT_EQ(ds.RecNo(), 101);
  EXPECT_TRUE(seen.current.empty());
  ds.MoveBy(-1);
  EXPECT_EQ(seen.current, std::vector<int>{99});
}

// A move only changes the current row: nothing is signalled changed or read
// again. A refresh may have changed what every row holds, and so may a
// change made while the controls were off after a move that went nowhere.
TEST_F(DataSetModel, MovesAndRefreshesThatKeepTheCountKeepTheRows) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<int> currentRows;
    bool rowsChange;
  };
  const std::vector<Case> cases = {
      {"refresh", [&] { ds.Refresh(); }, {10}, true},
      {"First", [&] { ds.First(); }, {0}, false},
      {"a bookmark, as Locate finds a record", [&] { ds.GotoBookmark(bookmark1500); }, {1499}, false},
      {"refresh after a move past the first row",
       [&] {
         ds.First();
         ds.MoveBy(-1);
         ds.Refresh();
       },
       {0, 0}, true},
      {"an edit while the controls were off, after a move past the first row",
       [&] {
         ds.First();
         ds.MoveBy(-1);
         ds.DisableControls();
         ds.Edit();
         ds.FieldByName("nome")->SetAsString("lap 1");
         ds.Post();
         ds.EnableControls();
       },
       {0, 0}, true},
      {"a walk while the controls were off",
       [&] {
         ds.DisableControls();
         ds.MoveBy(3);
         ds.EnableControls();
       },
       {13}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds.First();
    ds.MoveBy(10);
    Paint(0);
    Paint(1490);
    uitest::ModelSignals seen(model);
    ds.windowReads = 0;
    c.change();
    using Spans = std::vector<std::pair<int, int>>;
    EXPECT_EQ(seen.resets, 0);
    EXPECT_EQ(seen.changed, (c.rowsChange ? Spans{{0, kRows - 1}} : Spans{}));
    EXPECT_EQ(seen.current, c.currentRows);
    EXPECT_EQ(model.rowCount(), kRows);
    Paint(0);  // read again only where the rows may hold something else
    EXPECT_EQ(ds.windowReads, c.rowsChange ? 1 : 0);
    EXPECT_EQ(Text(0), "lap 1");
  }
}

TEST_F(DataSetModel, APostedEditChangesItsRowOnly) {
  ds.GotoBookmark(bookmark1500);
  Paint(0);
  Paint(1490);
  uitest::ModelSignals seen(model);
  ds.windowReads = 0;
  ds.Edit();
  ds.FieldByName("nome")->SetAsString("edited");
  ds.Post();
  EXPECT_EQ(seen.resets, 0);
  EXPECT_EQ(seen.changed, (std::vector<std::pair<int, int>>{{1499, 1499}}));
  Paint(0);  // another window: still cached
  EXPECT_EQ(ds.windowReads, 0);
  EXPECT_EQ(Text(1499), "edited");
  EXPECT_EQ(ds.windowReads, 1);
  EXPECT_EQ(Text(1498), "lap 1499");
}

TEST_F(DataSetModel, ChangesItCannotFollowResetIt) {
  struct Case {
    const char* name;
    std::function<void()> change;
    int rowsAfter;
  };
  const std::vector<Case> cases = {
      {"a row another writer added, found by the next move",
       [&] {
         ds.AddRow({"2001", "lap 2001"});
         ds.MoveBy(1);
       },
       kRows + 1},
      {"close", [&] { ds.Close(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!ds.Active()) ds.Open();
    Paint(0);
    uitest::ModelSignals seen(model);
    ds.windowReads = 0;
    c.change();
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(model.rowCount(), c.rowsAfter);
    Paint(0);
    EXPECT_LE(ds.windowReads, c.rowsAfter == 0 ? 0 : 1);
  }
}

// The model follows the notices alone: a dataset whose count moved without
// one has a fault the model must not hide by reading the rows anew.
TEST_F(DataSetModel, ACountMovedWithoutANoticeStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build goes on with the rows it has";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Paint(0);
  ds.tellsNoChange = true;
  EXPECT_DEATH(
      {
        ds.AddRow({"2001", "lap 2001"});
        ds.MoveBy(1);
      },
      "the dataset holds 2001 rows, the model 2000, and no view-change notice");
#endif
}

TEST_F(DataSetModel, ADisabledSourceSuspendsAndEnablingResets) {
  Paint(0);
  uitest::ModelSignals seen(model);
  source.SetEnabled(false);
  EXPECT_EQ(seen.resets, 0);
  Paint(0);
  Paint(500);  // not cached: blanks, no reads
  EXPECT_EQ(ds.windowReads, 1);
  EXPECT_EQ(Text(0), "lap 1");
  EXPECT_EQ(Text(500), "");
  source.SetEnabled(true);
  EXPECT_EQ(seen.resets, 1);
  EXPECT_EQ(Text(500), "lap 501");
}

// Another set of columns resets the model at once, whatever the dataset is
// doing: while it edits or its source is suspended the cells read blank
// until it browses again, and no cell is read with the old columns' count.
TEST_F(DataSetModel, NewColumnsResetTheModelWhileTheDatasetCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::function<void()> resume;
  };
  const std::vector<Case> cases = {
      {"editing", [&] { ds.Edit(); }, [&] { ds.Cancel(); }},
      {"inserting", [&] { ds.Append(); }, [&] { ds.Cancel(); }},
      {"source suspended", [&] { source.SetEnabled(false); }, [&] { source.SetEnabled(true); }},
  };
  const std::vector<ui::DataSetColumn> two = {{"idx", "Idx", ""}, {"nome", "Nome", ""}};
  const std::vector<ui::DataSetColumn> three = {{"nome", "Nome", ""}, {"idx", "Idx", ""}, {"", "Calc", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.SetColumns(two);
    Paint(0);
    c.stop();
    uitest::ModelSignals seen(model);
    model.SetColumns(three);
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.rowCount(), kRows);
    Paint(0);
    EXPECT_EQ(Text(0, 2), "");
    model.SetColumns(two);
    EXPECT_EQ(seen.resets, 2);
    EXPECT_EQ(model.columnCount(), 2);
    Paint(0);
    c.resume();
    EXPECT_EQ(Text(0, 0), "1");
    EXPECT_EQ(Text(0, 1), "lap 1");
    model.SetColumns(three);
    EXPECT_EQ(Text(4, 0), "lap 5");
    EXPECT_EQ(Text(4, 1), "5");
  }
}

TEST_F(DataSetModel, Cp1252TextsShowAsUnicode) {
  ds.Append();
  ds.FieldByName("nome")->SetAsString("\x80 \xE8 \x9C");
  ds.Post();
  // What `iconv -f CP1252` gives: EURO SIGN, e WITH GRAVE, LIGATURE OE.
  EXPECT_EQ(Text(kRows), QString::fromUtf8("\u20AC \u00E8 \u0153"));
}

TEST_F(DataSetModel, HooksHeadersFlagsAndSorting) {
  model.SetColumns({{"", "Posizione", ""}, {"nome", "Nome", "the driver"}});
  model.SetCellTextHook([](const ui::DataSetRowView& row, int column, QString& text) {
    if (column == 0) text = QString::number(row.Row + 1);
  });
  model.SetStyleHook([](const ui::DataSetRowView& row, int column, ui::DataSetCellStyle& style) {
    if (column == 1 && (*row.Fields)[1]->AsString() == "lap 3") style.Background = QColor(Qt::yellow);
  });
  EXPECT_EQ(Text(41, 0), "42");
  EXPECT_EQ(model.data(model.index(2, 1), Qt::BackgroundRole).value<QColor>(), QColor(Qt::yellow));
  EXPECT_FALSE(model.data(model.index(3, 1), Qt::BackgroundRole).isValid());
  EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Posizione");
  EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::ToolTipRole).toString(), "the driver");
  EXPECT_EQ(model.flags(model.index(0, 1)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  EXPECT_FALSE(model.setData(model.index(0, 1), "x"));
  std::vector<int> sortColumns;
  QObject scope;  // its connections end with the locals they write
  QObject::connect(&model, &ui::DataSetModel::sortRequested, &scope,
                   [&](int column, Qt::SortOrder) { sortColumns.push_back(column); });
  uitest::ModelSignals seen(model);
  model.sort(1, Qt::DescendingOrder);
  EXPECT_EQ(sortColumns, std::vector<int>{1});
  EXPECT_EQ(seen.resets, 0);
  EXPECT_EQ(Text(0), "lap 1");
}

// A column whose text the hook gives hands the hook a blank text, not its
// field's; with no hook it shows its field's text.
TEST_F(DataSetModel, AColumnWhoseTextTheHookGivesStartsBlank) {
  model.SetColumns({{"nome", "Nome", "", false, true}, {"nome", "Nome", ""}});
  EXPECT_EQ(Text(0, 0), "lap 1");
  model.SetCellTextHook([](const ui::DataSetRowView&, int, QString& text) { text += "+"; });
  EXPECT_EQ(Text(0, 0), "+");
  EXPECT_EQ(Text(0, 1), "lap 1+");
}

TEST_F(DataSetModel, AnOffscreenViewReadsWhatItShows) {
  QTableView view;
  view.setModel(&model);
  view.resize(400, view.verticalHeader()->defaultSectionSize() * 40);
  view.show();
  view.grab();
  EXPECT_GE(ds.windowReads, 1);
  EXPECT_LE(ds.windowReads, 2);
  view.scrollTo(model.index(1500, 0), QAbstractItemView::PositionAtTop);
  const int before = ds.windowReads;
  view.grab();
  EXPECT_LE(ds.windowReads - before, 2);
  EXPECT_EQ(ds.RecNo(), 1);
}

// Cached rows follow inserts at the top and edits: after each change, what
// the model serves equals what a model made afresh over the same rows
// serves, the by-row column included, while only the new or edited rows are
// read again.
TEST_F(DataSetModel, CachedRowsFollowInsertsAndEditsAsAFreshModelSeesThem) {
  const std::vector<ui::DataSetColumn> columns = {
      {"", "Pos.", "", true}, {"nome", "Nome", ""}, {"", "Tag", ""}};
  const auto hook = [](const ui::DataSetRowView& row, int column, QString& text) {
    if (column == 0) text = QString::number(row.Row + 1);
    if (column == 2) text = QString::fromStdString((*row.Fields)[1]->AsString()).toUpper();
  };
  model.SetColumns(columns);
  model.SetCellTextHook(hook);
  ds.SetPostAtFront(true);
  const auto expectAsFresh = [&](int first, int rows) {
    ui::DataSetModel fresh;
    fresh.SetColumns(columns);
    fresh.SetCellTextHook(hook);
    fresh.SetDataSource(&source);
    ASSERT_EQ(model.rowCount(), fresh.rowCount());
    for (int r = first; r < first + rows; ++r)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(Text(r, c), fresh.data(fresh.index(r, c)).toString()) << "row " << r << " column " << c;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    int rowsRead;  // by the paint of rows 0..39 and 100..139 after it
  };
  const auto post = [&](const char* name) {
    ds.Append();
    ds.FieldByName("nome")->SetAsString(name);
    ds.Post();
  };
  const auto edit = [&](int recNo, const char* name) {
    ds.SetRecNo(recNo);
    ds.Edit();
    ds.FieldByName("nome")->SetAsString(name);
    ds.Post();
  };
  const std::vector<Step> steps = {
      {"a post at the top", [&] { post("new 1"); }, 1},
      {"another", [&] { post("new 2"); }, 1},
      {"an edit inside the first window", [&] { edit(5, "edited 5"); }, 1},
      {"a post after the edit", [&] { post("new 3"); }, 1},
      {"an edit in the second window shown", [&] { edit(120, "edited 120"); }, 1},
      {"an edit of the top row", [&] { edit(1, "edited top"); }, 1},
  };
  Paint(0);
  Paint(100);
  expectAsFresh(0, 140);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ds.rowsAsked = 0;
    Paint(0);
    Paint(100);
    EXPECT_EQ(ds.rowsAsked, step.rowsRead);
    expectAsFresh(0, 140);
  }
  for (int i = 0; i < 2 * ui::DataSetModel::kWindowRows; ++i) post("many");
  Paint(0);
  Paint(100);
  expectAsFresh(0, 140);
}

}  // namespace
