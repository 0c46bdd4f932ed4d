// The data module's face without a window: the operator's verbs over the
// real engine, with the real lap engine storing passings between the moment
// a row is named and the moment the verb runs, as a question's own event
// loop delivers them; the search, the marking of printed laps, and the pages'
// queries.
#include "laps/LapData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "laps/DataB.h"
#include "laps/LapFormat.h"
#include "platform/DateTime.h"
#include "tests/laps/LapEngineTestSupport.h"

namespace laps_test {
namespace {

using laps::TLapGrid;
using laps::TNamedRow;
using laps::TRowChange;

class LapDataTest : public LapEngineTest {
 protected:
  void SetUp() override {
    StartEngine();
    data_ = db_.get();
  }
  // A row of today as another session stores it.
  void Row(int transp, int tipo = 0, const char* surname = "", const char* when = "2026-12-14 09:00:00") {
    Sql("INSERT INTO girifree (transp, nGiro, data, tipo, cognome) VALUES (" + std::to_string(transp) + ", 1, '" +
        when + "', " + std::to_string(tipo) + ", '" + surname + "')");
  }
  // A lap of `tempo` ("hh:mm:ss") stored at `when`.
  void TimedLap(int transp, const char* when, const char* tempo) {
    Sql("INSERT INTO girifree (transp, nGiro, data, tempo) VALUES (" + std::to_string(transp) + ", 1, '" + when +
        "', '" + tempo + "')");
  }
  int Count(const std::string& from) {
    auto q = OpenQuery("SELECT COUNT(*) AS n FROM " + from);
    return q->FieldByName("n")->AsInteger();
  }
  int32_t IdxOf(const std::string& where) {
    auto q = OpenQuery("SELECT idx FROM girifree WHERE " + where);
    return q->IsEmpty() ? 0 : q->FieldByName("idx")->AsInteger();
  }
  datalayer::TDataSet& Laps() { return *data_->Source(TLapGrid::kAllLaps); }
  int32_t CurrentIdx() { return Laps().FieldByName("idx")->AsInteger(); }
  static double Today() { return std::floor(platform::DateTimeFromMs(kToday)); }

  laps::LapData* data_ = nullptr;
  int64_t passingMs_ = 1000;
};

// Every verb the operator confirms in a box, given what was named before the
// box opened; passings of the named kart and of another are stored while the
// box is open, each the lap table's new current row. The verb changes what
// was named and nothing that came meanwhile; a deletion by date names a day,
// and takes that day's rows stored when it starts, those too.
TEST_F(LapDataTest, AVerbChangesWhatItsQuestionNamedWhilePassingsArrive) {
  struct Case {
    const char* what;
    // Names what the operator is asked about; returns the verb to run on OK.
    std::function<std::function<void()>()> name;
    const char* changed;  // rows of what was named, afterwards
    int expected;
    int old102;  // 102's row from before the question, afterwards
    int kept = 4;  // the laps stored while the box was open, afterwards
  };
  const Case cases[] = {
      {"delete a transponder's laps",
       [&] {
         const int32_t upTo = data_->HighestLapIdx();
         return [this, upTo] { EXPECT_EQ(data_->DeleteTransponderLaps(101, upTo).deleted, 3); };
       },
       "girifree WHERE transp = 101", 2, 1},
      {"delete today's laps",
       [&] { return [this] { EXPECT_EQ(data_->DeleteLapsByDate(true, Today()).deleted, 8); }; }, "girifree", 0, 0,
       0},
      {"delete laps up to today",
       [&] { return [this] { EXPECT_EQ(data_->DeleteLapsByDate(false, Today()).deleted, 8); }; }, "girifree", 0, 0,
       0},
      {"delete a pit row",
       [&] {
         Laps().Refresh();
         EXPECT_TRUE(Laps().Locate("tipo", datalayer::Variant(2), {}));
         const TNamedRow row{CurrentIdx(), 101, 2};
         return [this, row] { EXPECT_EQ(data_->DeletePitRow(row), TRowChange::kDone); };
       },
       "girifree WHERE transp = 101 AND tipo = 2", 0, 1},
      {"disable", [&] { return [this] { EXPECT_TRUE(data_->AddToBlackList(101)); }; },
       "blacklist WHERE transp = 101", 1, 1},
      {"manual pit IN", [&] { return [this] { data_->AddManualPit(101, kToday, 1); }; },
       "girifree WHERE transp = 101 AND tipo = 1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM girifree");
    Sql("DELETE FROM blacklist");
    Row(101);
    Row(101);
    Row(101, 2);  // 101's pit OUT
    Row(102);
    data_->LoadLapCounts(-1);
    const std::function<void()> verb = c.name();
    const std::string asked = std::to_string(data_->HighestLapIdx());
    for (uint32_t transp : {101u, 102u, 101u, 102u}) Pass(1, transp, passingMs_ += 10000);
    verb();
    EXPECT_EQ(Count(c.changed), c.expected);
    // 102's old row goes only with the deletions by date, which named it too.
    EXPECT_EQ(Count("girifree WHERE tipo = 0 AND idx > " + asked), c.kept);
    EXPECT_EQ(Count("girifree WHERE transp = 102 AND idx <= " + asked), c.old102);
    EXPECT_EQ(Count("blacklist WHERE transp = 102"), 0);
    EXPECT_EQ(Laps().State(), datalayer::dsBrowse);
  }
}

// The pit row named is deleted only while it is the row the operator saw.
TEST_F(LapDataTest, APitRowThatIsNoLongerTheOneNamedChangesNothing) {
  struct Case {
    const char* what;
    std::function<TNamedRow(const TNamedRow& seen)> change;  // what happens meanwhile; the row named
  };
  const Case cases[] = {
      {"deleted by another copy",
       [&](const TNamedRow& seen) {
         Sql("DELETE FROM girifree WHERE idx = " + std::to_string(seen.idx));
         Laps().Refresh();
         return seen;
       }},
      {"another transponder", [](const TNamedRow& seen) { return TNamedRow{seen.idx, seen.transp + 1, seen.tipo}; }},
      {"another kind", [](const TNamedRow& seen) { return TNamedRow{seen.idx, seen.transp, 2}; }},
      {"a lap, not a pit row", [](const TNamedRow& seen) { return TNamedRow{seen.idx, seen.transp, 0}; }},
      {"the lap table closed",
       [&](const TNamedRow& seen) {
         Laps().Close();
         return seen;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!Laps().Active()) Laps().Open();
    Sql("DELETE FROM girifree");
    Row(101, 1);
    Row(102);
    const TNamedRow seen{IdxOf("tipo = 1"), 101, 1};
    const TNamedRow named = c.change(seen);
    const int before = Count("girifree");
    EXPECT_EQ(data_->DeletePitRow(named), TRowChange::kGone);
    EXPECT_EQ(Count("girifree"), before);
  }
  Laps().Open();
}

TEST_F(LapDataTest, BlackListVerbsAnswerWhatChangedAndLeaveNoPendingRow) {
  datalayer::TDataSet& black = *data_->Source(TLapGrid::kBlackList);
  EXPECT_TRUE(data_->AddToBlackList(7));
  EXPECT_FALSE(data_->AddToBlackList(7));  // the key refuses a second row
  EXPECT_EQ(black.State(), datalayer::dsBrowse);
  EXPECT_TRUE(data_->AddToBlackList(8));
  EXPECT_FALSE(data_->RemoveFromBlackList(9));
  EXPECT_TRUE(data_->RemoveFromBlackList(7));
  EXPECT_EQ(Count("blacklist"), 1);
  black.BeforePost = [](datalayer::TDataSet*) { throw std::runtime_error("refused"); };
  EXPECT_FALSE(data_->AddToBlackList(9));
  black.BeforePost = nullptr;
  EXPECT_EQ(black.State(), datalayer::dsBrowse);
  data_->ClearBlackList();
  EXPECT_EQ(Count("blacklist"), 0);
  EXPECT_TRUE(black.Active());
  // Passings go on being stored and sent afterwards.
  Pass(1, 8, passingMs_ += 10000);
  EXPECT_EQ(broadcast_->sent.size(), 1u);
}

TEST_F(LapDataTest, AManualPitRowAndOneThatFails) {
  const int64_t when = kToday - 30 * 60000;
  data_->AddManualPit(21, when, 1);
  const auto rows = LapRows("WHERE transp = 21");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tipo, 1);
  EXPECT_EQ(rows[0].data, when);
  EXPECT_EQ(rows[0].hits, -1);
  EXPECT_EQ(rows[0].strength, -1);
  EXPECT_EQ(Count("girifree WHERE transp = 21 AND flStampa = FALSE AND battlow = FALSE"), 1);
  Laps().BeforePost = [](datalayer::TDataSet*) { throw std::runtime_error("refused"); };
  EXPECT_THROW(data_->AddManualPit(21, when, 2), std::runtime_error);
  Laps().BeforePost = nullptr;
  EXPECT_EQ(Laps().State(), datalayer::dsBrowse);
  Pass(1, 30, passingMs_ += 10000);  // the lap engine meets no pending row
  EXPECT_EQ(Count("girifree WHERE transp = 30"), 1);
  EXPECT_EQ(Count("girifree WHERE transp = 21"), 1);
}

TEST_F(LapDataTest, FindLapGivesTheNewestRowOfATransponderOrSurname) {
  Row(12, 0, "Rossi", "2026-12-14 09:00:00");
  Row(12, 0, "Rossi", "2026-12-14 09:05:00");
  Row(40, 0, "Rossi", "2026-12-14 09:01:00");
  Row(0, 0, "Verdi");
  const int32_t newest = IdxOf("transp = 12 AND data = '2026-12-14 09:05:00'");
  struct Case {
    const char* typed;
    int32_t transp;  // 0: not found
  } cases[] = {{"12", 12}, {"+12", 12}, {"rossi", 12}, {"ROSSI", 12}, {"0", 0},
               {"-5", 0},  {"77", 0},   {"Bianchi", 0}, {"Verdi", 0}};  // Verdi's row names no transponder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::optional<laps::TFoundLap> found = data_->FindLap(c.typed);
    ASSERT_EQ(found.has_value(), c.transp != 0);
    if (!found) continue;
    EXPECT_EQ(found->transp, c.transp);
    EXPECT_EQ(found->idx, newest);
    EXPECT_EQ(found->surname, "Rossi");
  }
  EXPECT_EQ(laps::SearchNumber("0012"), 12);
  EXPECT_EQ(laps::SearchNumber("12a"), -1);
}

// A lap report marks printed the rows it selected: its transponder's rows of
// its day up to the idx read when it ran, not a lap stored after that.
TEST_F(LapDataTest, MarkingPrintedLapsKeepsToTheReportsRows) {
  Row(7, 0, "", "2026-12-14 09:00:00");
  Row(7, 0, "", "2026-12-13 09:00:00");  // another day
  Row(8, 0, "", "2026-12-14 09:00:00");  // another kart
  const int32_t upTo = data_->HighestLapIdx();
  Pass(1, 7, passingMs_ += 10000);  // stored while the report was shown
  data_->MarkLapsPrinted(7, Today(), upTo);
  EXPECT_EQ(Count("girifree WHERE flStampa = TRUE"), 1);
  EXPECT_EQ(Count("girifree WHERE flStampa = TRUE AND transp = 7 AND CAST(data AS DATE) = CAST('2026-12-14' AS "
                  "DATE) AND idx <= " +
                  std::to_string(upTo)),
            1);
}

// The pages' queries follow the selection: the driver page shows no rows for
// a failed selection, the best laps take the selected row's day while that
// row is there, else today.
TEST_F(LapDataTest, PagesFollowTheSelection) {
  TimedLap(4711, "2026-12-14 09:00:00", "00:01:00");
  TimedLap(4711, "2026-12-10 09:00:00", "00:01:05");
  TimedLap(815, "2026-12-10 09:01:00", "00:01:10");
  Row(999, 0, "", "2026-12-11 09:00:00");
  const int32_t gone = IdxOf("transp = 999");
  Sql("DELETE FROM girifree WHERE transp = 999");
  struct Case {
    TLapGrid page;
    int32_t idx, transp;
    int rows;
  } cases[] = {
      {TLapGrid::kDriverLaps, 0, 4711, 2},
      {TLapGrid::kDriverLaps, -1, -1, 0},  // a failed selection is nobody, not everybody
      {TLapGrid::kTodayLaps, 0, 0, 1},
      {TLapGrid::kBestLaps, 0, 0, 1},      // today
      {TLapGrid::kBestLaps, IdxOf("transp = 815"), 815, 2},
      {TLapGrid::kBestLaps, gone, 999, 1},  // gone: today, not an empty page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.page) * 1000 + c.idx);
    data_->Select(c.idx, c.transp);
    data_->OpenPage(c.page);
    EXPECT_EQ(data_->Source(c.page)->RecordCount(), c.rows);
  }
  data_->Select(0, 4711);
  EXPECT_EQ(data_->BestLapOf(TLapGrid::kDriverLaps), 60000);
  data_->ClosePage(TLapGrid::kBestLaps);
  EXPECT_FALSE(data_->Source(TLapGrid::kBestLaps)->Active());
}

// The race table by laps (most first, then the shorter total) or by best lap;
// a page by a field, its parameters kept, one order at a time.
TEST_F(LapDataTest, OrdersOfTheRaceAndThePages) {
  Sql("INSERT INTO garafree (transp, nGiro, tTotale, best) VALUES (1, 5, '00:05:30', '00:00:58')");
  Sql("INSERT INTO garafree (transp, nGiro, tTotale, best) VALUES (2, 6, '00:06:10', '00:01:01')");
  Sql("INSERT INTO garafree (transp, nGiro, tTotale, best) VALUES (3, 5, '00:05:20', '00:01:00')");
  datalayer::TDataSet& race = *data_->Source(TLapGrid::kRace);
  if (!race.Active()) race.Open();
  const auto transponders = [](datalayer::TDataSet& d) {
    d.Refresh();
    std::string out;
    for (d.First(); !d.Eof(); d.Next()) out += d.FieldByName("transp")->AsString() + " ";
    return out;
  };
  struct RaceCase {
    bool byLaps;
    const char* order;
  } raceCases[] = {{true, "2 3 1 "}, {false, "1 3 2 "}, {true, "2 3 1 "}};
  for (const RaceCase& c : raceCases) {
    data_->SetRaceOrder(c.byLaps);
    EXPECT_EQ(transponders(race), c.order) << c.byLaps;
  }

  TimedLap(7, "2026-12-14 09:00:00", "00:01:00");
  TimedLap(7, "2026-12-14 09:01:00", "00:01:02");
  TimedLap(7, "2026-12-14 09:02:00", "00:01:01");
  TimedLap(8, "2026-12-14 09:03:00", "00:00:59");
  datalayer::TDataSet& driver = *data_->Source(TLapGrid::kDriverLaps);
  const auto times = [&driver] {
    std::string out;
    for (driver.First(); !driver.Eof(); driver.Next())
      out += std::to_string(driver.FieldByName("tempo")->AsMilliseconds() / 1000) + " ";
    return out;
  };
  data_->Select(0, 7);
  data_->OpenPage(TLapGrid::kDriverLaps);
  struct PageCase {
    const char* field;
    bool descending;
    const char* times;  // 7's laps only: the parameter stays
  } pageCases[] = {
      {"tempo", false, "60 61 62 "},
      {"tempo", true, "62 61 60 "},
      {"data", false, "60 62 61 "},
      {"idx", false, "61 62 60 "},  // the query's own order, newest first
      {"", true, "61 62 60 "},
  };
  for (const PageCase& c : pageCases) {
    SCOPED_TRACE(std::string(c.field) + (c.descending ? " DESC" : ""));
    data_->SetPageOrder(TLapGrid::kDriverLaps, c.field, c.descending);
    EXPECT_EQ(times(), c.times);
  }
}

// The selection takes its names from the archive, never from what it held.
TEST_F(LapDataTest, TheSelectionTakesTheArchivesNames) {
  AddDriver(12, "ROSSI", "Ada", "", true);
  data_->Select(3, 12);
  EXPECT_EQ(data_->Selection().surname, "ROSSI");
  EXPECT_EQ(data_->Selection().name, "Ada");
  data_->Select(4, 13);
  EXPECT_EQ(data_->Selection().idx, 4);
  EXPECT_EQ(data_->Selection().transp, 13);
  EXPECT_EQ(data_->Selection().surname, "");
}

}  // namespace
}  // namespace laps_test
