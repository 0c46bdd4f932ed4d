// A lap grid shown offscreen over an in-memory dataset: changes coming back
// to back soon after a paint hold the rows' repaint, which then comes once
// and shows every change; cells copied from the delegate's pixmaps look as
// painted in place, and after new laps the grid looks as a fresh one.
#include "ui/LapGrid.h"

#include "ui/LapCellDelegate.h"
#include "ui/LapGridCells.h"
#include "ui/LapGridScrollBars.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QHeaderView>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QScreen>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  QRegion painted;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    ++paints;
    painted += static_cast<QPaintEvent*>(event)->region();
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
  // Grids over the lap rows, styled by the number in the name: plain, a
  // warning row, bold blue text, a cell flagged by a weak reading.
  void Build(ui::LapGrid& g) {
    g.SetColumns({{"nome", "nome", "Nome", nullptr}}, 1);
    g.Model().SetStyleHook([](const ui::DataSetRowView& row, int, ui::DataSetCellStyle& style) {
      const std::string name = (*row.Fields)[0]->AsString();
      switch (std::stoi(name.substr(name.find(' ') + 1)) % 4) {
        case 1: style.Background = ui::ColourFromBgr(ui::colours::kWarning); break;
        case 2: {
          QFont bold;
          bold.setBold(true);
          style.Font = bold;
          style.Foreground = QColor(0, 0, 255);
          break;
        }
        case 3: style.Background = ui::ColourFromBgr(ui::colours::kErr); break;
      }
    });
    g.Model().SetDataSource(&source);
    g.resize(300, 400);
  }
  static QImage Shot(ui::LapGrid& g) { return g.grab().toImage(); }
  // What the window's backing store holds: what the screen shows.
  static QImage OnScreen(ui::LapGrid& g) { return g.screen()->grabWindow(g.winId()).toImage(); }
  // As the active window with the focus: the selection's colour and the
  // current cell's frame depend on both.
  static QImage ActiveShot(ui::LapGrid& g) {
    g.activateWindow();
    uitest::PumpUntil([&] { return g.isActiveWindow(); });
    g.setFocus();
    return Shot(g);
  }
  // The grid paints all of its rows, then its paints are counted afresh.
  void PaintAllThenCount() {
    counter.paints = 0;
    grid.viewport()->update();
    uitest::PumpUntil([&] { return counter.paints > 0; });
    counter.paints = 0;
    counter.painted = QRegion();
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

TEST_F(LapGridTest, CellsCopiedFromPixmapsLookAsPaintedInPlace) {
  Build(grid);
  grid.show();
  grid.selectRow(2);  // its name ends in 3: a flagged cell keeps its colour
  const QImage first = Shot(grid);
  const QImage again = Shot(grid);  // every cell from the pixmaps now
  grid.selectRow(5);
  const QImage moved = Shot(grid);
  grid.setItemDelegate(new ui::LapCellDelegate(&grid, false));
  const QImage inPlace = Shot(grid);
  grid.selectRow(2);
  EXPECT_TRUE(moved == inPlace);
  EXPECT_TRUE(first == Shot(grid));
  EXPECT_TRUE(again == first);
  EXPECT_FALSE(first == moved);
}

// A cache of a few cells lets go of a pixmap at nearly every cell, and the
// next cell of that size is drawn over what it held.
TEST_F(LapGridTest, CellsDrawnIntoPixmapsTheCacheLetGoLookAsPaintedInPlace) {
  Build(grid);
  grid.show();
  for (const int row : {2, 5}) {
    grid.selectRow(row);
    grid.setItemDelegate(new ui::LapCellDelegate(&grid, false));
    const QImage inPlace = Shot(grid);
    grid.setItemDelegate(new ui::LapCellDelegate(&grid, true, 100));
    EXPECT_TRUE(Shot(grid) == inPlace) << "row " << row;
    EXPECT_TRUE(Shot(grid) == inPlace) << "row " << row << ", drawn again";
  }
}

// The screen (the window's backing store) after a held repaint that moved
// the rows must show what painting everything shows, and that must be what a
// grid built afresh over the same rows shows.
TEST_F(LapGridTest, AfterNewLapsAtTheTopTheScreenShowsWhatAFreshGridShows) {
  Build(grid);
  grid.show();
  int n = 100;
  // A gap of 1000 ms holds the laps' repaint (they come right after a
  // paint); none repaints them through the view's own layout.
  for (const auto& [gap, scrolled] : {std::pair{1000, 0}, {1000, 40}, {0, 0}, {0, 40}}) {
    grid.SetRepaintGapMs(gap);
    grid.verticalScrollBar()->setValue(scrolled);
    PaintAllThenCount();
    for (int i = 0; i < 3; ++i) {
      AddLap(("lap " + std::to_string(++n)).c_str());
      QCoreApplication::processEvents();
    }
    const bool held = !grid.viewport()->updatesEnabled();
    uitest::PumpUntil([&] { return grid.viewport()->updatesEnabled() && counter.paints > 0; });
    const QRegion painted = counter.painted;
    const QImage screen = OnScreen(grid);
    EXPECT_TRUE(screen == Shot(grid).convertToFormat(screen.format())) << gap << " ms, scrolled to " << scrolled;
    // At the top the rows are moved, so not all of them are drawn.
    if (held && scrolled == 0) {
      EXPECT_NE(painted, QRegion(grid.viewport()->rect()));
    }

    ui::LapGrid fresh{"fresh"};
    Build(fresh);
    fresh.show();
    fresh.verticalScrollBar()->setValue(grid.verticalScrollBar()->value());
    if (grid.currentIndex().isValid()) fresh.selectRow(grid.currentIndex().row());
    const QImage mine = ActiveShot(grid);
    EXPECT_TRUE(mine == ActiveShot(fresh)) << gap << " ms, scrolled to " << scrolled;
  }
}

// An edited lap repaints its own row where the grid shows it, scrolled or
// not, and nothing while it is out of sight; the screen then shows what
// painting everything shows.
TEST_F(LapGridTest, AnEditedLapRepaintsItsRowWhereItIsShown) {
  Build(grid);
  grid.SetRepaintGapMs(0);
  grid.show();
  uitest::PumpUntil([&] { return grid.verticalScrollBar()->maximum() > 40; });
  const int height = grid.verticalHeader()->defaultSectionSize();
  const int shownRows = grid.viewport()->height() / height;
  int n = 1000;
  for (const auto& [scrolled, row] : {std::pair{0, 5}, {40, 45}, {40, 2}, {40, 40 + shownRows + 3}}) {
    ds.First();
    ds.MoveBy(row);  // the grid scrolls to its new current row: scrolled after
    QCoreApplication::processEvents();
    grid.verticalScrollBar()->setValue(scrolled);
    PaintAllThenCount();
    ds.Edit();
    ds.FieldByName("nome")->SetAsString(("lap " + std::to_string(++n)).c_str());
    ds.Post();
    const QRect band(0, (row - scrolled) * height, grid.viewport()->width(), height);
    if (row >= scrolled && row < scrolled + shownRows) {
      uitest::PumpUntil([&] { return counter.paints > 0; });
      EXPECT_EQ(counter.painted, QRegion(band)) << scrolled << ", row " << row;
      const QImage screen = OnScreen(grid);
      EXPECT_TRUE(screen == Shot(grid).convertToFormat(screen.format())) << scrolled << ", row " << row;
    } else {
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      EXPECT_EQ(counter.paints, 0) << scrolled << ", row " << row;
    }
  }
}

// New laps while the rows' repaint is held: each becomes the current and
// only selected row at once, but the view lays the rows out (its scroll range
// grows) once, when the hold is released, and only then scrolls to the
// current row as it does when a row becomes current.
TEST_F(LapGridTest, NewLapsWhileHeldAreCurrentAtOnceAndLaidOutOnceAtTheRelease) {
  for (const int scrolled : {0, 40}) {
    ui::LapGrid g{"held"};
    Build(g);
    g.SetRepaintGapMs(5000);  // no release by the gap while the test runs
    g.show();
    uitest::PumpUntil([&] { return g.verticalScrollBar()->maximum() > 40; });
    g.verticalScrollBar()->setValue(scrolled);
    g.viewport()->update();
    PaintCounter paints;
    g.viewport()->installEventFilter(&paints);
    uitest::PumpUntil([&] { return paints.paints > 0; });
    int layouts = 0;
    QObject::connect(g.verticalScrollBar(), &QScrollBar::rangeChanged, [&] { ++layouts; });
    const int maximum = g.verticalScrollBar()->maximum();
    const int rows = g.model()->rowCount();
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "held " + std::to_string(i);
      AddLap(name.c_str());
      QCoreApplication::processEvents();
      ASSERT_FALSE(g.viewport()->updatesEnabled()) << scrolled;
      EXPECT_EQ(g.currentIndex().row(), 0) << scrolled << ", lap " << i;
      EXPECT_EQ(g.currentIndex().data().toString().toStdString(), name) << scrolled;
      const QModelIndexList selected = g.selectionModel()->selectedRows();
      ASSERT_EQ(selected.size(), 1) << scrolled << ", lap " << i;
      EXPECT_EQ(selected[0].row(), 0) << scrolled << ", lap " << i;
    }
    EXPECT_EQ(layouts, 0) << scrolled;
    g.PrepareWindowRepaint();
    EXPECT_EQ(layouts, 1) << scrolled;
    EXPECT_EQ(g.verticalScrollBar()->maximum(), maximum + 3) << scrolled;
    EXPECT_EQ(g.verticalScrollBar()->value(), 0) << scrolled;
    EXPECT_EQ(g.model()->rowCount(), rows + 3);
    paints.paints = 0;
    uitest::PumpUntil([&] { return paints.paints > 0; });
    const QImage screen = OnScreen(g);
    EXPECT_TRUE(screen == Shot(g).convertToFormat(screen.format())) << scrolled;
  }
}

// A new lap makes the cell at the left edge current and selects its whole
// row, as selectRow does, whether columns were moved, hidden or scrolled.
TEST_F(LapGridTest, ANewLapIsSelectedAsSelectRowSelects) {
  const std::pair<const char*, std::function<void(ui::LapGrid&)>> layouts[] = {
      {"as built", [](ui::LapGrid&) {}},
      {"a column moved", [](ui::LapGrid& g) { g.horizontalHeader()->moveSection(3, 2); }},
      {"the first column hidden", [](ui::LapGrid& g) { g.setColumnHidden(0, true); }},
      {"scrolled right", [](ui::LapGrid& g) { g.horizontalScrollBar()->setValue(g.horizontalScrollBar()->maximum()); }},
  };
  int n = 100;
  for (const auto& [name, arrange] : layouts) {
    ui::LapGrid g{"columns"};
    g.SetColumns({{"nome", "a", "A", nullptr}, {"nome", "b", "B", nullptr}, {"nome", "c", "C", nullptr},
                  {"nome", "d", "D", nullptr}},
                 1);
    g.Model().SetDataSource(&source);
    g.resize(200, 300);
    for (int c = 0; c < 4; ++c) g.setColumnWidth(c, 120);
    g.show();
    uitest::PumpUntil([&] { return g.horizontalScrollBar()->isVisible(); });
    arrange(g);
    QCoreApplication::processEvents();
    AddLap(("lap " + std::to_string(++n)).c_str());
    const QModelIndex current = g.currentIndex();
    QModelIndexList selected = g.selectionModel()->selectedIndexes();
    g.selectionModel()->clear();
    g.selectRow(0);
    QModelIndexList expected = g.selectionModel()->selectedIndexes();
    std::sort(selected.begin(), selected.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(current, g.currentIndex()) << name;
    EXPECT_EQ(selected, expected) << name;
    EXPECT_EQ(selected.size(), 4) << name;
  }
}

// A bar's copy is kept while its parts stay in place, whatever its range and
// value: over a long table the slider does not move as rows are added. Each
// state must still look as a bar in it painted in place, the ends (value at
// the minimum or maximum, no range) included.
TEST(LapGridScrollBarsTest, ABarLooksAsPaintedInPlaceWhenItsRangeChangesAndItsSliderStays) {
  QWidget window;
  window.resize(60, 320);
  QScrollBar horizontal(Qt::Horizontal, &window), vertical(Qt::Vertical, &window), plain(Qt::Vertical, &window);
  horizontal.setGeometry(20, 300, 40, 16);
  for (QScrollBar* bar : {&vertical, &plain}) bar->setGeometry(0, 0, 16, 300);
  plain.hide();
  ui::LapGridScrollBars copies(&horizontal, &vertical, &window);
  window.show();
  uitest::PumpUntil([&] { return vertical.isVisible(); });
  struct State {
    int maximum, value;
  };
  const State states[] = {{100000, 0},      {100001, 0},      {100002, 0},      {100002, 1},
                          {100003, 1},      {100003, 100002}, {100004, 100002}, {100004, 100004},
                          {100005, 100005}, {0, 0},           {30, 0},          {31, 0}};
  for (const State& s : states) {
    for (QScrollBar* bar : {&vertical, &plain}) {
      bar->setRange(0, s.maximum);
      bar->setPageStep(20);
      bar->setValue(s.value);
    }
    const QImage inPlace = plain.grab().toImage();
    EXPECT_TRUE(vertical.grab().toImage() == inPlace) << "to " << s.maximum << ", at " << s.value;
  }
}

// A grid following its current record swings its bar between the top (a new
// lap) and a lap further down (an intermediate time): each look is drawn by
// the style once and copied after that, and every copy still looks as the
// bar painted in place.
TEST(LapGridScrollBarsTest, ABarTakingTurnsBetweenLooksDrawsEachOnce) {
  struct CountingStyle : QProxyStyle {
    CountingStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
      if (control == CC_ScrollBar) ++draws;
      QProxyStyle::drawComplexControl(control, option, painter, widget);
    }
    mutable int draws = 0;
  };
  CountingStyle counting;
  const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  QWidget window;
  window.resize(40, 320);
  QScrollBar horizontal(Qt::Horizontal, &window), vertical(Qt::Vertical, &window), plain(Qt::Vertical, &window);
  horizontal.hide();
  for (QScrollBar* bar : {&vertical, &plain}) {
    bar->setGeometry(0, 0, 16, 300);
    bar->setRange(0, 1000000);
    bar->setPageStep(20);
  }
  vertical.setStyle(&counting);
  plain.setStyle(fusion.get());
  plain.hide();
  ui::LapGridScrollBars copies(&horizontal, &vertical, &window);
  window.show();
  uitest::PumpUntil([&] { return vertical.isVisible(); });
  int drawsInFirstTurn = 0;
  for (int turn = 0; turn < 6; ++turn) {
    if (turn == 1) drawsInFirstTurn = counting.draws;
    for (const int value : {0, 600 + turn}) {
      for (QScrollBar* bar : {&vertical, &plain}) {
        bar->setMaximum(1000000 + turn);
        bar->setValue(value);
      }
      EXPECT_TRUE(vertical.grab().toImage() == plain.grab().toImage()) << "turn " << turn << ", at " << value;
    }
  }
  EXPECT_EQ(counting.draws, drawsInFirstTurn);
}

// Anything seen while new laps wait to be moved (here a style change) draws
// all of the rows at the release; after that paint the moves are done with,
// and the next laps again move the rows and draw only what changed.
TEST_F(LapGridTest, AfterARepaintOfEverythingNewLapsAgainDrawOnlyWhatChanged) {
  Build(grid);
  grid.SetRepaintGapMs(1000);
  grid.show();
  uitest::PumpUntil([&] { return counter.paints > 0; });
  int n = 100;
  for (const bool seenOther : {true, false}) {
    counter.paints = 0;
    counter.painted = QRegion();
    for (int i = 0; i < 3; ++i) {
      AddLap(("lap " + std::to_string(++n)).c_str());
      QCoreApplication::processEvents();
    }
    ASSERT_FALSE(grid.viewport()->updatesEnabled());
    if (seenOther) {
      QEvent change(QEvent::StyleChange);
      QCoreApplication::sendEvent(grid.viewport(), &change);
    }
    uitest::PumpUntil([&] { return grid.viewport()->updatesEnabled() && counter.paints > 0; });
    QCoreApplication::processEvents();
    if (seenOther) EXPECT_EQ(counter.painted, QRegion(grid.viewport()->rect()));
    else EXPECT_NE(counter.painted, QRegion(grid.viewport()->rect()));
  }
}

// The header highlights the sections of the selected row's columns: a move
// of the selected row keeps that look and must not repaint the header, nor
// must a new lap inserted above the selection; a selection gone changes it
// and must.
TEST_F(LapGridTest, TheHeaderRepaintsOnlyWhenTheSelectionHighlightChanges) {
  grid.SetRepaintGapMs(0);
  grid.show();
  PaintCounter header;
  grid.horizontalHeader()->viewport()->installEventFilter(&header);
  grid.selectRow(0);
  uitest::PumpUntil([&] { return header.paints > 0 && counter.paints > 0; });
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"to row 1", [&] { grid.selectRow(1); }},
      {"to row 5", [&] { grid.selectRow(5); }},
      {"to row 2", [&] { grid.selectRow(2); }},
      {"a new lap above the selection", [&] { AddLap("lap 101"); }},
      {"another new lap", [&] { AddLap("lap 102"); }},
  };
  for (const auto& [step, run] : steps) {
    header.paints = counter.paints = 0;
    run();
    uitest::PumpUntil([&] { return counter.paints > 0; });  // the rows' repaint has come
    QCoreApplication::processEvents();
    EXPECT_EQ(header.paints, 0) << step;
  }
  grid.clearSelection();
  uitest::PumpUntil([&] { return header.paints > 0; });
}

// The scroll bars are copied from their last painting while unchanged: after
// each change they must look as a bar in the same state painted in place.
TEST_F(LapGridTest, ScrollBarsCopiedLookAsPaintedInPlace) {
  grid.SetColumns({{"nome", "a", "A", nullptr}, {"nome", "b", "B", nullptr}, {"nome", "c", "C", nullptr}}, 1);
  grid.resize(160, 200);
  for (int c = 0; c < 3; ++c) grid.setColumnWidth(c, 200);  // wider than the grid: both bars show
  grid.show();
  uitest::PumpUntil([&] { return grid.horizontalScrollBar()->isVisible() && grid.verticalScrollBar()->isVisible(); });
  const auto expectAsInPlace = [&](const char* step) {
    for (QScrollBar* bar : {grid.horizontalScrollBar(), grid.verticalScrollBar()}) {
      QScrollBar plain(bar->orientation(), &grid);  // in the same window: the same palette group
      plain.hide();
      plain.resize(bar->size());
      plain.setRange(bar->minimum(), bar->maximum());
      plain.setPageStep(bar->pageStep());
      plain.setSingleStep(bar->singleStep());
      plain.setValue(bar->value());
      plain.setEnabled(bar->isEnabled());
      const QImage inPlace = plain.grab().toImage();
      EXPECT_TRUE(bar->grab().toImage() == inPlace) << step << ", bar " << bar->orientation();
      EXPECT_TRUE(bar->grab().toImage() == inPlace) << step << ", bar " << bar->orientation() << ", copied";
    }
  };
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"at rest", [] {}},
      {"scrolled down", [&] { grid.verticalScrollBar()->setValue(30); }},
      {"scrolled right", [&] { grid.horizontalScrollBar()->setValue(grid.horizontalScrollBar()->maximum()); }},
      {"more rows", [&] {
         for (int i = 0; i < 50; ++i) AddLap("more");
         uitest::PumpUntil([&] { return grid.verticalScrollBar()->maximum() >= 120; });
       }},
      {"disabled", [&] { grid.setEnabled(false); }},
  };
  for (const auto& [name, change] : steps) {
    change();
    QCoreApplication::processEvents();
    expectAsInPlace(name);
  }
}

}  // namespace
