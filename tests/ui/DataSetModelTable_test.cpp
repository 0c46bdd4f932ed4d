// The grids' model over a real table on `indice1` (newest lap first): a new
// lap lands on row 0 reading one window, an index switch resets the model,
// and no read moves the table's record.
#include <gtest/gtest.h>

#include "tests/dbengine/components/DataSetTestSupport.h"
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

  int resets = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  table.SetIndexName("indice2");  // fastest lap first
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(Idx(0), "151");
  EXPECT_EQ(Idx(1), "1");
}

}  // namespace
