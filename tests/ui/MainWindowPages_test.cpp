// The pages over a real lap table: which rows each page's query gives for a
// selection, the best-laps day, the highlight, the sort order, the column
// move veto.
#include <gtest/gtest.h>

#include <QAction>
#include <QHeaderView>
#include <QTabWidget>

#include "laps/DataB.h"
#include "tests/ui/MainWindowFixture.h"
#include "ui/LapGrid.h"

namespace uitest {
namespace {

// The fixture's wall clock stands on 2025-12-09 10:00.
class PagesTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MakeWindow();
    window_->FormShow();
    Lap(4711, 1, "00:01:05.000", "2025-12-09 09:00:00");
    Lap(4711, 2, "00:00:25.000", "2025-12-09 09:01:00");
    Lap(815, 1, "00:01:10.000", "2025-12-09 09:02:00");
    Lap(815, 2, "00:01:08.000", "2025-12-01 09:02:00");  // an earlier day
    Lap(4711, 0, "00:00:00.000", "2025-12-09 09:03:00", 1);  // a pit row
    db_->giri->Refresh();
  }
  void Lap(int transp, int lap, const char* time, const char* when, int tipo = 0) {
    Sql("INSERT INTO girifree (transp, nGiro, tempo, data, hits, strength, tipo) VALUES (" +
        std::to_string(transp) + ", " + std::to_string(lap) + ", '" + time + "', '" + when +
        "', 20, 100, " + std::to_string(tipo) + ")");
  }
  int IdxOf(int transp, const char* when) {
    ostraktb::TOstrakQuery* q = db_->Q_gen;
    q->Close();
    q->SetSQL("SELECT idx FROM girifree WHERE transp = " + std::to_string(transp) +
              " AND data = '" + when + "'");
    q->Open();
    const int idx = q->FieldByName("idx")->AsInteger();
    q->Close();
    return idx;
  }
  QString Panel1(const char* page) {
    window_->ShowPage("PAG_tutti");
    window_->ShowPage(page);
    return window_->StatusText(1);
  }
};

TEST_F(PagesTest, DriverPageFollowsTheSelection) {
  struct Case {
    int transp;
    const char* panel;
  } cases[] = {
      {4711, "Sel.: 3"},  // two laps and the pit row, every day
      {815, "Sel.: 2"},
      {0, "Sel.: 0"},
      {-1, "Sel.: 0"},  // a failed selection is no transponder, not all
  };
  for (const Case& c : cases) {
    db_->selection.transp = c.transp;
    EXPECT_EQ(Panel1("PAG_pilota"), c.panel) << c.transp;
  }
  EXPECT_EQ(Panel1("PAG_oggi"), "Sel.: 3");
  EXPECT_EQ(Panel1("PAG_tutti"), "");
}

TEST_F(PagesTest, BestLapsPageTakesTheSelectedRowsDayOrToday) {
  const int earlier = IdxOf(815, "2025-12-01 09:02:00");
  Lap(999, 1, "00:01:00.000", "2025-12-08 09:04:00");
  const int deleted = IdxOf(999, "2025-12-08 09:04:00");
  Sql("DELETE FROM girifree WHERE idx = " + std::to_string(deleted));
  struct Case {
    int idx;
    const char* panel;
  } cases[] = {
      {0, "Sel.: 2"},        // today: both transponders
      {-1, "Sel.: 2"},       // a failed selection: today
      {earlier, "Sel.: 1"},  // that day's one lap
      {deleted, "Sel.: 2"},  // gone by now: today, not an empty page
  };
  for (const Case& c : cases) {
    db_->selection.idx = c.idx;
    EXPECT_EQ(Panel1("PAG_migliori"), c.panel) << c.idx;
  }
}

TEST_F(PagesTest, MinimumLapLeavesShortLapsOut) {
  struct Case {
    int tMinimo;
    const char* panel;
  } cases[] = {{0, "Sel.: 2"}, {30, "Sel.: 2"}, {59, "Sel.: 2"}, {59, "Sel.: 2"}};
  for (const Case& c : cases) {
    db_->tMinimo = c.tMinimo;
    EXPECT_EQ(Panel1("PAG_migliori"), c.panel);
  }
  // With 30 s the 25 s lap no longer counts: 4711's best is its 1:05.
  db_->tMinimo = 30;
  Panel1("PAG_migliori");
  ui::LapGrid* best = window_->Grid(4);
  const int tGiro = best->ColumnOf("tgiro");
  QStringList times;
  for (int r = 0; r < best->model()->rowCount(); ++r)
    times << best->model()->index(r, tGiro).data().toString();
  EXPECT_EQ(times, (QStringList{"1:05.000", "1:10.000"}));
}

TEST_F(PagesTest, HighlightFollowsTheDriverPageAndClearsOnAllLaps) {
  db_->selection.transp = 4711;
  Panel1("PAG_pilota");
  EXPECT_EQ(window_->BestLapShown(), 25000);
  window_->ShowPage("PAG_tutti");
  EXPECT_EQ(window_->BestLapShown(), 0);
  Panel1("PAG_oggi");
  EXPECT_EQ(window_->BestLapShown(), 25000);
}

TEST_F(PagesTest, SortingRewritesTheOrderAndKeepsTheParameters) {
  db_->selection.transp = 4711;
  Panel1("PAG_pilota");
  ui::LapGrid* driver = window_->Grid(2);
  const int tempo = driver->ColumnOf("tempo");
  const auto column = [&](const char* key) {
    QStringList v;
    for (int r = 0; r < driver->model()->rowCount(); ++r)
      v << driver->model()->index(r, driver->ColumnOf(key)).data().toString();
    return v;
  };
  window_->XDBGrid3OrderChanged(driver, tempo);
  EXPECT_EQ(column("tempo"), (QStringList{"", "25.000", "1:05.000"}));
  EXPECT_TRUE(db_->Q_selGiri->SQL().Text().find("ORDER BY tempo") != std::string::npos);
  window_->XDBGrid3OrderChanged(driver, tempo);  // again: descending
  EXPECT_EQ(column("tempo"), (QStringList{"1:05.000", "25.000", ""}));
  EXPECT_EQ(driver->model()->rowCount(), 3);  // still 4711's rows only
  // "idx" restores the query's own order.
  window_->XDBGrid3OrderChanged(driver, driver->ColumnOf("idx"));
  EXPECT_TRUE(db_->Q_selGiri->SQL().Text().find("ORDER BY data DESC") != std::string::npos);
}

// The date column shows the day and time as the operator reads them, and is
// wide enough for them, also after a layout saved narrower.
TEST_F(PagesTest, DateColumnReadsAsADayAndTimeAndFits) {
  ui::LapGrid* all = window_->Grid(1);
  const int data = all->ColumnOf("data");
  bool seen = false;
  for (int r = 0; r < all->model()->rowCount(); ++r)
    seen = seen || all->model()->index(r, data).data().toString() == "09/12/2025 09:00:00";
  EXPECT_TRUE(seen);
  const int needed = all->fontMetrics().horizontalAdvance("09/12/2025 09:00:00");
  EXPECT_GT(all->columnWidth(data), needed);
  all->setColumnWidth(data, 40);
  window_->SaveState();
  window_.reset();
  MakeWindow();
  window_->FormShow();
  EXPECT_GT(window_->Grid(1)->columnWidth(data), needed);
}

// The disabled page's count follows the black list while it is shown.
TEST_F(PagesTest, DisabledPageCountFollowsTheList) {
  window_->ShowPage("PAG_blackList");
  EXPECT_EQ(window_->StatusText(1), "Sel.: 0");
  for (int transp : {7, 8}) {
    db_->blackList->Append();
    db_->blackList->FieldByName("transp")->SetAsInteger(transp);
    db_->blackList->Post();
  }
  EXPECT_EQ(window_->StatusText(1), "Sel.: 2");
  ASSERT_TRUE(db_->blackList->Locate("transp", datalayer::Variant(7), {}));
  db_->blackList->Delete();
  EXPECT_EQ(window_->StatusText(1), "Sel.: 1");
}

TEST_F(PagesTest, TheTransponderColumnStaysInPlace) {
  for (int n : {1, 2, 3, 4, 6}) {
    QHeaderView* h = window_->Grid(n)->horizontalHeader();
    const int at1 = h->logicalIndex(1);
    h->moveSection(1, 3);
    EXPECT_EQ(h->logicalIndex(1), at1) << n;
    h->moveSection(4, 1);
    EXPECT_EQ(h->logicalIndex(1), at1) << n;
    const int at3 = h->logicalIndex(3);
    h->moveSection(3, 4);
    EXPECT_EQ(h->logicalIndex(4), at3) << n;
  }
}

}  // namespace
}  // namespace uitest
