// The grid model against random sequences of dataset operations on a real
// table, under both change detections: appends, edits that move a row,
// deletes, locates and walks, a filter and a range on and off, master moves
// of a detail table, refreshes, and another writer's changes (inserts,
// deletes, a delete and an insert, changed values; by another component of
// the dataset's session, another session or another process), each followed
// by an operation of the dataset that meets them: a move, or its own edit
// and post, delete or append and post, or an edit whose post meets a change
// made after it began.
//
// After every step the grid, as a view shows it once the event loop ran,
// equals the table as a fresh cursor of another session walks it (same
// index, filter, range or master): its row count and a sample of its cells
// (every cell every few steps). One exception: without strict detection a
// move need not meet another session's or process's commit (only a lock
// does), so until one of the dataset's own writes or a refresh the grid
// equals a walk of the dataset itself.
//
// Seeded and small by default; KORVEX_GRID_SEED picks the seed and
// KORVEX_GRID_SOAK_MINUTES runs seeds one after another for that long.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "tests/dbengine/components/DataSetTestSupport.h"
#include "ui/DataSetModel.h"

namespace {

using namespace ostraktb;

constexpr int kStartRows = 90;
constexpr int kSteps = 120;
const std::vector<std::string> kColumns = {"idx", "transp", "tempo"};
using Rows = std::vector<std::vector<std::string>>;

// Counts the view-change notices a dataset tells.
class NoticeCount : public datalayer::TDataLink {
 public:
  int told = 0;

 protected:
  void ViewChanged(const datalayer::TViewChange& /*change*/) override { ++told; }
};

class DataSetModelRandom : public ktest::DataSetTest {
 protected:
  struct Run {
    bool detail = false;
    bool strict = true;
    uint32_t seed = 0;
  };

  void RunOnce(const Run& run) {
    SCOPED_TRACE("seed " + std::to_string(run.seed) + (run.detail ? " detail" : " plain") +
                 (run.strict ? " strict" : " not strict"));
    rng_.seed(run.seed);
    strict_ = run.strict;
    MakeNomi({100, 101, 102});
    MakeGiri(kStartRows);
    Sql("CREATE INDEX bytransp ON girifree (transp)");
    session_->SetStrictChangeDetection(run.strict);
    TOstrakSession* otherSession = MakeSession("Other");
    otherSession->SetStrictChangeDetection(run.strict);
    otherDb_ = MakeDatabase(otherSession, "KorvexOther", folder_.Path());
    // The table as it is: strict detection sees every commit.
    MakeSession("Truth")->SetStrictChangeDetection(true);
    MakeDatabase(sessions_.back().get(), "KorvexTruth", folder_.Path());
    writer_ = Table("girifree");
    writer_->Open();
    master_ = Table("nomi");
    master_->Open();
    masterSource_.SetDataSet(master_.get());
    t_ = Table("girifree", "bytransp");
    if (run.detail) {
      t_->SetMasterSource(&masterSource_);
      t_->SetMasterFields("transp");
    }
    t_->Open();
    source_.SetDataSet(t_.get());
    std::vector<ui::DataSetColumn> columns;
    for (const std::string& c : kColumns) columns.push_back({c, QString::fromStdString(c), ""});
    model_.SetColumns(columns);
    model_.SetDataSource(&source_);
    notices_.SetDataSource(&source_);
    QObject::connect(&model_, &ui::DataSetModel::readFailed,
                     [](const QString& message) { ADD_FAILURE() << "read failed: " << message.toStdString(); });

    for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
      std::string done;
      try {
        done = Step(run);
      } catch (const std::exception& error) {
        // An edit, delete or bookmark of a record another writer changed or
        // deleted is refused; the view is then as the table holds it.
        if (ostrak::GetEngineErrorCode(error) != ostrak::OSTRAK_KEYORRECDELETED) throw;
        if (t_->State() != datalayer::dsBrowse) t_->Cancel();
        unseen_ = false;  // the refusing lock met the change
        done = std::string("refused: ") + error.what();
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + done);
      ++steps_;
      Compare(step % 8 == 7, run.detail);
      if (::testing::Test::HasFailure()) break;
    }
    notices_.SetDataSource(nullptr);
    source_.SetDataSet(nullptr);
    t_.reset();
    writer_.reset();
    masterSource_.SetDataSet(nullptr);
    master_.reset();
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int AnyTransp() { return 100 + Pick(3); }
  int AnyIdx() { return 1 + Pick(kStartRows + 40); }

  // The dataset's own writes, as the user's grids make them.
  void OwnAppend(bool detail, const std::function<void()>& beforePost = {}) {
    TOstrakTable& t = *t_;
    t.Append();
    if (!detail) t.FieldByName("transp")->SetAsInteger(Pick(4) == 0 ? 55 : AnyTransp());
    t.FieldByName("tempo")->SetAsInteger(20000 + Pick(10000));
    if (beforePost) beforePost();
    t.Post();
  }
  void OwnEdit(const std::function<void()>& beforePost = {}) {
    TOstrakTable& t = *t_;
    t.Edit();
    if (Pick(2) == 0) {
      t.FieldByName("transp")->SetAsInteger(AnyTransp());  // moves the row, or out of the view
    } else {
      t.FieldByName("tempo")->SetAsInteger(20000 + Pick(10000));
    }
    if (beforePost) beforePost();
    t.Post();
  }

  // Another writer's change; `spare` is a lap it leaves alone (the one the
  // dataset holds locked while it edits). Its description, for the trace.
  std::string OtherWriterChanges(int spare) {
    const int who = Pick(3);
    const std::function<void(const std::string&)> run = [&](const std::string& sql) {
      if (who == 0) {
        // Another component of the dataset's session, through SQL on its database.
        Sql(sql);
      } else if (who == 1) {
        otherDb_->Execute(sql);
      } else {
        SqlInOtherProcess(sql);
      }
    };
    const std::string insert = "INSERT INTO girifree (transp, tempo) VALUES (" + std::to_string(AnyTransp()) + ", " +
                               std::to_string(20000 + Pick(10000)) + ")";
    const std::string lap = "idx = " + std::to_string(AnyIdx()) + " AND idx <> " + std::to_string(spare);
    std::string what;
    switch (Pick(4)) {
      case 0:
        run(insert);
        what = "insert";
        break;
      case 1:
        run("DELETE FROM girifree WHERE " + lap);
        what = "delete";
        break;
      case 2:
        run("DELETE FROM girifree WHERE " + lap);
        run(insert);
        what = "delete and insert";
        break;
      default:
        run("UPDATE girifree SET tempo = " + std::to_string(20000 + Pick(10000)) + " WHERE " + lap);
        what = "changed values";
        break;
    }
    // A component of the same session shares the dataset's table, and under
    // strict detection every operation checks: the next one meets the change.
    if (who != 0 && !strict_) unseen_ = true;
    return std::string(who == 0 ? "another component's " : who == 1 ? "another session's " : "another process's ") +
           what;
  }

  // An operation of the dataset after another writer's change.
  std::string Follow(bool detail) {
    TOstrakTable& t = *t_;
    const int current = t.IsEmpty() ? 0 : t.FieldByName("idx")->AsInteger();
    switch (Pick(8)) {
      case 0:
        t.Locate("idx", datalayer::Variant(AnyIdx()), {});
        return "locate";
      case 1:
        // A step at the edge of the view reads nothing.
        t.MoveBy(t.Eof() ? -1 : 1);
        return "step";
      case 2:
        t.First();
        return "first";
      case 3:
        if (t.IsEmpty()) return "edit (empty)";
        OwnEdit();
        unseen_ = false;
        return "own edit and post";
      case 4:
        if (t.IsEmpty()) return "delete (empty)";
        t.Delete();
        unseen_ = false;
        return "own delete";
      case 5:
        OwnAppend(detail);
        unseen_ = false;
        return "own append and post";
      case 6: {
        if (t.IsEmpty()) return "edit (empty)";
        std::string other;
        OwnEdit([&] { other = OtherWriterChanges(current); });
        unseen_ = false;
        return "own edit, " + other + ", post";
      }
      default: {
        std::string other;
        OwnAppend(detail, [&] { other = OtherWriterChanges(current); });
        unseen_ = false;
        return "own append, " + other + ", post";
      }
    }
  }

  // One random operation; its name, for the trace.
  std::string Step(const Run& run) {
    TOstrakTable& t = *t_;
    switch (Pick(run.detail ? 12 : 13)) {
      case 0:
      case 1:
        OwnAppend(run.detail);
        unseen_ = false;
        return "append";
      case 2:
        if (t.IsEmpty()) return "edit (empty)";
        OwnEdit();
        unseen_ = false;
        return "edit";
      case 3:
        if (t.IsEmpty()) return "delete (empty)";
        t.Delete();
        unseen_ = false;
        return "delete";
      case 4:
        t.Locate("idx", datalayer::Variant(AnyIdx()), {});
        return "locate";
      case 5: {
        const int how = Pick(4);
        if (how == 0) t.First();
        if (how == 1) t.Last();
        if (how == 2) t.MoveBy(1 + Pick(20));
        if (how == 3) t.MoveBy(-1 - Pick(20));
        return "walk";
      }
      case 6:
        t.Refresh();
        unseen_ = false;
        return "refresh";
      case 7: {
        if (t.Filtered()) {
          t.SetFiltered(false);
          return "filter off";
        }
        t.SetFilterText(Pick(2) == 0 ? "transp <> 101" : "tempo > 25000");
        t.SetFiltered(true);
        return "filter on";
      }
      case 8:
      case 9: {
        const std::string other = OtherWriterChanges(0);
        return other + ", then " + Follow(run.detail);
      }
      case 10:
      case 11: {
        if (!run.detail) {
          rangeEnd_ = 100 + Pick(2);
          t.SetRangeStart();
          t.FieldByName("transp")->SetAsInteger(100);
          t.SetRangeEnd();
          t.FieldByName("transp")->SetAsInteger(rangeEnd_);
          t.ApplyRange();
          return "range on";
        }
        const int how = Pick(4);
        if (how == 0) master_->Next();
        if (how == 1) master_->Prior();
        if (how == 2) master_->First();
        if (how == 3) master_->Last();
        return "master move";
      }
      default:
        rangeEnd_ = 0;
        t.CancelRange();
        return "range off";
    }
  }

  static std::vector<std::string> RowOf(TOstrakTable& t) {
    std::vector<std::string> row;
    for (const std::string& c : kColumns) row.push_back(t.FieldByName(c)->AsString());
    return row;
  }

  // What the dataset holds, row by row, by a walk with the controls off.
  Rows Walk() {
    TOstrakTable& t = *t_;
    Rows rows;
    const datalayer::TBookmark at = t.GetBookmark();
    t.DisableControls();
    for (t.First(); !t.Eof(); t.Next()) rows.push_back(RowOf(t));
    try {
      if (!at.empty()) t.GotoBookmark(at);
    } catch (const std::exception& error) {
      // The record it stood on is gone (another writer deleted it and the
      // dataset has not read past it since).
      if (ostrak::GetEngineErrorCode(error) != ostrak::OSTRAK_KEYORRECDELETED) throw;
      t.First();
    }
    t.EnableControls();
    return rows;
  }

  // The table as a fresh cursor of another session walks it, seen as the
  // dataset sees it: its index, filter, and range or master.
  Rows TableNow(bool detail) {
    auto fresh = std::make_unique<TOstrakTable>(nullptr);
    fresh->SetSessionName("Truth");
    fresh->SetDatabaseName("KorvexTruth");
    fresh->SetTableName("girifree");
    fresh->SetIndexName("bytransp");
    fresh->Open();
    const int end = detail ? master_->FieldByName("transp")->AsInteger() : rangeEnd_;
    if (end != 0) {
      fresh->SetRangeStart();
      fresh->FieldByName("transp")->SetAsInteger(detail ? end : 100);
      fresh->SetRangeEnd();
      fresh->FieldByName("transp")->SetAsInteger(end);
      fresh->ApplyRange();
    }
    if (t_->Filtered()) {
      fresh->SetFilterText(t_->Filter());
      fresh->SetFiltered(true);
    }
    Rows rows;
    for (fresh->First(); !fresh->Eof(); fresh->Next()) rows.push_back(RowOf(*fresh));
    return rows;
  }

  std::vector<std::string> Shown(int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < static_cast<int>(kColumns.size()); ++c)
      cells.push_back(model_.data(model_.index(row, c)).toString().toStdString());
    return cells;
  }

  // The grid as a view shows it once the event loop ran: its row count and
  // the rows of `sample` (less those it no longer has).
  Rows Settled(std::vector<int>& sample, int& count) {
    QCoreApplication::processEvents();
    while (model_.canFetchMore(QModelIndex())) model_.fetchMore(QModelIndex());
    count = model_.rowCount();
    std::erase_if(sample, [count](int r) { return r >= count; });
    Rows shown;
    for (int r : sample) shown.push_back(Shown(r));
    return shown;
  }

  void Compare(bool everyCell, bool detail) {
    // A view paints the rows on show; what its reads found (another writer's
    // change a window read met) reaches it through the event loop.
    while (model_.canFetchMore(QModelIndex())) model_.fetchMore(QModelIndex());
    std::vector<int> sample;
    if (everyCell) {
      for (int r = 0; r < model_.rowCount(); ++r) sample.push_back(r);
    } else if (model_.rowCount() > 0) {
      for (int k = 0; k < 2; ++k) {
        const int first = Pick(model_.rowCount());
        for (int r = first; r < first + 8 && r < model_.rowCount(); ++r) sample.push_back(r);
      }
    }
    for (int r : sample) Shown(r);

    // The model's cells first: the walk must not be what tells it.
    int count = 0;
    Rows shown = Settled(sample, count);
    Rows truth;
    if (unseen_) {
      const int told = notices_.told;
      truth = Walk();
      if (notices_.told != told) {
        // Without strict detection a cache miss of the walk may meet the
        // other writer's change, the rows walked before it as they were: the
        // dataset walks again, and the grid, told so, shows the change.
        truth = Walk();
        shown = Settled(sample, count);
      }
    } else {
      truth = TableNow(detail);
    }
    ASSERT_EQ(count, static_cast<int>(truth.size())) << (unseen_ ? "the dataset's walk" : "the table");
    for (size_t i = 0; i < sample.size(); ++i)
      ASSERT_EQ(shown[i], truth[static_cast<size_t>(sample[i])])
          << "row " << sample[i] << " against " << (unseen_ ? "the dataset's walk" : "the table");
  }

  std::mt19937 rng_;
  int steps_ = 0;  // steps made, for the soak's figures
  // Another session's or process's change that the dataset need not have
  // met yet (no strict detection, no lock of its own since).
  bool unseen_ = false;
  bool strict_ = true;
  int rangeEnd_ = 0;  // the range on transp 100..rangeEnd_ (0: none)
  TOstrakDatabase* otherDb_ = nullptr;
  std::unique_ptr<TOstrakTable> writer_, master_, t_;
  datalayer::TDataSource masterSource_{nullptr};
  datalayer::TDataSource source_{nullptr};
  ui::DataSetModel model_;
  NoticeCount notices_;
};

uint32_t Seed() {
  const char* given = std::getenv("KORVEX_GRID_SEED");
  return given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : 20261216u;
}

TEST_F(DataSetModelRandom, APlainTableBesideOtherWriters) { RunOnce({false, true, Seed()}); }

TEST_F(DataSetModelRandom, APlainTableWithoutStrictDetection) { RunOnce({false, false, Seed()}); }

TEST_F(DataSetModelRandom, ADetailTableFollowingItsMaster) { RunOnce({true, true, Seed() + 1}); }

TEST_F(DataSetModelRandom, ADetailTableWithoutStrictDetection) { RunOnce({true, false, Seed() + 1}); }

// The long mode: fresh tables per seed, in a folder of their own each time.
TEST(DataSetModelRandomSoak, RunsForTheMinutesGiven) {
  const char* minutes = std::getenv("KORVEX_GRID_SOAK_MINUTES");
  if (minutes == nullptr) GTEST_SKIP() << "set KORVEX_GRID_SOAK_MINUTES for the soak";
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(std::atoi(minutes));
  uint32_t seed = Seed();
  int runs = 0;
  long steps = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (const bool detail : {false, true}) {
      for (const bool strict : {true, false}) {
        struct One : DataSetModelRandom {
          void TestBody() override {}
          void Go(const Run& run) { RunOnce(run); }
          int Steps() const { return steps_; }
        } one;
        // A model that stops the program (a notice missing) leaves no trace but this.
        std::fprintf(stderr, "soak: seed %u%s%s\n", seed, detail ? " detail" : " plain",
                     strict ? " strict" : " not strict");
        one.Go({detail, strict, seed});
        steps += one.Steps();
        if (::testing::Test::HasFailure()) {
          // The detail tests run the seed after the one given.
          ADD_FAILURE() << "soak failed at seed " << seed << (detail ? " (detail" : " (plain")
                        << (strict ? ", strict)" : ", not strict)") << " after " << runs << " runs, " << steps
                        << " steps; again with KORVEX_GRID_SEED=" << (detail ? seed - 1 : seed);
          return;
        }
        ++runs;
      }
    }
    ++seed;
  }
  std::printf("soak: %d runs, %ld steps, seeds %u..%u, no failure\n", runs, steps, Seed(), seed - 1);
}

}  // namespace
