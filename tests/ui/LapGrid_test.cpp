// A lap grid shown offscreen over an in-memory dataset: changes coming back
// to back soon after a paint hold the rows' repaint, which then comes once
// and shows every change.
#include "ui/LapGrid.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QScrollBar>
#include <string>

#include "tests/dbengine/components/DataLayerMemoryDataSet.h"
#include "tests/ui/PumpUntil.h"

namespace {

using datalayer::testing::MemoryDataSet;

// Numbered rows, as the lap table on its index.
class SequencedDataSet : public MemoryDataSet {
 public:
  SequencedDataSet() : MemoryDataSet(nullptr, {{"nome", datalayer::ftString, 30}}) {}
  ~SequencedDataSet() override {
    Destroying();
    Close();
  }
  bool IsSequenced() override { return true; }

 protected:
  void SetRecNoValue(int value) override {
    if (value != RecNo()) MoveBy(value - RecNo());
  }
};

class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

class LapGridTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 100; ++i) {
      const std::string name = "lap " + std::to_string(i);
      ds.AddRow({name.c_str()});
    }
    ds.SetPostAtFront(true);
    ds.Open();
    source.SetDataSet(&ds);
    grid.SetColumns({{"nome", "nome", "Nome", nullptr}}, 1);
    grid.Model().SetDataSource(&source);
    grid.viewport()->installEventFilter(&counter);
    grid.resize(300, 400);
  }
  void AddLap(const char* name) {
    ds.Append();
    ds.FieldByName("nome")->SetAsString(name);
    ds.Post();
  }

  SequencedDataSet ds;
  datalayer::TDataSource source{nullptr};
  ui::LapGrid grid{"XDBGrid1"};
  PaintCounter counter;
};

TEST_F(LapGridTest, ABurstOfNewLapsRepaintsOnceWhenTheGapHasPassed) {
  grid.SetRepaintGapMs(5000);  // far longer than the burst takes, even on a loaded machine
  grid.show();
  uitest::PumpUntil([&] { return counter.paints > 0; });
  counter.paints = 0;
  for (const char* name : {"new 1", "new 2", "new 3"}) {
    AddLap(name);
    QCoreApplication::processEvents();
  }
  EXPECT_FALSE(grid.viewport()->updatesEnabled());
  EXPECT_FALSE(grid.verticalScrollBar()->updatesEnabled());
  EXPECT_EQ(counter.paints, 0);
  uitest::PumpUntil([&] { return counter.paints > 0; });
  EXPECT_TRUE(grid.viewport()->updatesEnabled());
  EXPECT_EQ(grid.model()->rowCount(), 103);
  EXPECT_EQ(grid.model()->index(0, 0).data().toString(), "new 3");
  EXPECT_EQ(grid.model()->index(3, 0).data().toString(), "lap 1");
}

TEST_F(LapGridTest, AChangeLongAfterAPaintRepaintsAtOnce) {
  grid.SetRepaintGapMs(0);
  grid.show();
  uitest::PumpUntil([&] { return counter.paints > 0; });
  counter.paints = 0;
  AddLap("new 1");
  EXPECT_TRUE(grid.viewport()->updatesEnabled());
  uitest::PumpUntil([&] { return counter.paints > 0; });
}

}  // namespace
