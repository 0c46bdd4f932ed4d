// The grid model against random sequences of dataset operations on a real
// table: appends, edits that move a row, deletes, locates and walks, a
// filter and a range on and off, master moves of a detail table, another
// component's and another session's inserts and deletes (each followed by an
// operation of the dataset, which finds them), refreshes. After every step
// the model's row count and a sample of its cells (every cell every few
// steps) equal a walk of the dataset made afterwards.
//
// Seeded and small by default; KORVEX_GRID_SEED picks the seed and
// KORVEX_GRID_SOAK_MINUTES runs seeds one after another for that long.
#include <gtest/gtest.h>

#include <chrono>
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

class DataSetModelRandom : public ktest::DataSetTest {
 protected:
  struct Run {
    bool detail = false;
    uint32_t seed = 0;
  };

  void RunOnce(const Run& run) {
    SCOPED_TRACE("seed " + std::to_string(run.seed) + (run.detail ? " detail" : " plain"));
    rng_.seed(run.seed);
    MakeNomi({100, 101, 102});
    MakeGiri(kStartRows);
    Sql("CREATE INDEX bytransp ON girifree (transp)");
    session_->SetStrictChangeDetection(true);
    TOstrakSession* otherSession = MakeSession("Other");
    otherSession->SetStrictChangeDetection(true);
    otherDb_ = MakeDatabase(otherSession, "KorvexOther", folder_.Path());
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
    QObject::connect(&model_, &ui::DataSetModel::readFailed,
                     [](const QString& message) { ADD_FAILURE() << "read failed: " << message.toStdString(); });

    for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
      std::string done;
      try {
        done = Step(run.detail);
      } catch (const std::exception& error) {
        // An edit, delete or bookmark of a record another writer changed or
        // deleted is refused; the view is then as the table holds it.
        if (ostrak::GetEngineErrorCode(error) != ostrak::OSTRAK_KEYORRECDELETED) throw;
        if (t_->State() != datalayer::dsBrowse) t_->Cancel();
        done = std::string("refused: ") + error.what();
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + done);
      ++steps_;
      Compare(step % 8 == 7);
      if (::testing::Test::HasFailure()) break;
    }
    source_.SetDataSet(nullptr);
    t_.reset();
    writer_.reset();
    masterSource_.SetDataSet(nullptr);
    master_.reset();
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int AnyTransp() { return 100 + Pick(3); }

  // One random operation; its name, for the trace.
  std::string Step(bool detail) {
    TOstrakTable& t = *t_;
    switch (Pick(detail ? 12 : 13)) {
      case 0:
      case 1: {
        t.Append();
        if (!detail) t.FieldByName("transp")->SetAsInteger(Pick(4) == 0 ? 55 : AnyTransp());
        t.FieldByName("tempo")->SetAsInteger(20000 + Pick(10000));
        t.Post();
        return "append";
      }
      case 2: {
        if (t.IsEmpty()) return "edit (empty)";
        t.Edit();
        if (Pick(2) == 0) {
          t.FieldByName("transp")->SetAsInteger(AnyTransp());  // moves the row, or out of the view
        } else {
          t.FieldByName("tempo")->SetAsInteger(20000 + Pick(10000));
        }
        t.Post();
        return "edit";
      }
      case 3: {
        if (t.IsEmpty()) return "delete (empty)";
        t.Delete();
        return "delete";
      }
      case 4:
        t.Locate("idx", datalayer::Variant(1 + Pick(kStartRows + 40)), {});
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
        const bool otherSession = Pick(2) == 0;
        if (Pick(2) == 0) {
          const std::string sql = "INSERT INTO girifree (transp, tempo) VALUES (" + std::to_string(AnyTransp()) + ", " +
                                  std::to_string(20000 + Pick(10000)) + ")";
          if (otherSession) {
            otherDb_->Execute(sql);
          } else {
            writer_->Append();
            writer_->FieldByName("transp")->SetAsInteger(AnyTransp());
            writer_->FieldByName("tempo")->SetAsInteger(20000 + Pick(10000));
            writer_->Post();
          }
        } else {
          const int idx = 1 + Pick(kStartRows + 40);
          if (otherSession) {
            otherDb_->Execute("DELETE FROM girifree WHERE idx = " + std::to_string(idx));
          } else if (writer_->Locate("idx", datalayer::Variant(idx), {})) {
            writer_->Delete();
          }
        }
        // The dataset finds it at its next operation that reads the table (a
        // step at the edge of the view reads nothing).
        const int follow = Pick(3);
        std::string move = "locate";
        if (follow == 0) t.Locate("idx", datalayer::Variant(1 + Pick(kStartRows + 40)), {});
        if (follow == 1) {
          move = t.Eof() ? "step back" : "step";
          t.MoveBy(t.Eof() ? -1 : 1);
        }
        if (follow == 2) {
          move = "first";
          t.First();
        }
        return std::string(otherSession ? "another session's" : "another component's") + " change, then " + move;
      }
      case 10:
      case 11: {
        if (!detail) {
          t.SetRangeStart();
          t.FieldByName("transp")->SetAsInteger(100);
          t.SetRangeEnd();
          t.FieldByName("transp")->SetAsInteger(100 + Pick(2));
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
        t.CancelRange();
        return "range off";
    }
  }

  // What the dataset holds, row by row, by a walk with the controls off.
  std::vector<std::vector<std::string>> Walk() {
    TOstrakTable& t = *t_;
    std::vector<std::vector<std::string>> rows;
    const datalayer::TBookmark at = t.GetBookmark();
    t.DisableControls();
    for (t.First(); !t.Eof(); t.Next()) {
      std::vector<std::string> row;
      for (const std::string& c : kColumns) row.push_back(t.FieldByName(c)->AsString());
      rows.push_back(row);
    }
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

  void Compare(bool everyCell) {
    while (model_.canFetchMore(QModelIndex())) model_.fetchMore(QModelIndex());
    const int count = model_.rowCount();
    // The model's cells first: the walk must not be what tells it.
    std::vector<int> sample;
    if (everyCell) {
      for (int r = 0; r < count; ++r) sample.push_back(r);
    } else if (count > 0) {
      for (int k = 0; k < 2; ++k) {
        const int first = Pick(count);
        for (int r = first; r < first + 8 && r < count; ++r) sample.push_back(r);
      }
    }
    std::vector<std::vector<std::string>> shown;
    for (int r : sample) {
      std::vector<std::string> row;
      for (int c = 0; c < static_cast<int>(kColumns.size()); ++c)
        row.push_back(model_.data(model_.index(r, c)).toString().toStdString());
      shown.push_back(row);
    }
    const auto truth = Walk();
    ASSERT_EQ(count, static_cast<int>(truth.size()));
    for (size_t i = 0; i < sample.size(); ++i)
      ASSERT_EQ(shown[i], truth[static_cast<size_t>(sample[i])]) << "row " << sample[i];
  }

  std::mt19937 rng_;
  int steps_ = 0;  // steps made, for the soak's figures
  TOstrakDatabase* otherDb_ = nullptr;
  std::unique_ptr<TOstrakTable> writer_, master_, t_;
  datalayer::TDataSource masterSource_{nullptr};
  datalayer::TDataSource source_{nullptr};
  ui::DataSetModel model_;
};

uint32_t Seed() {
  const char* given = std::getenv("KORVEX_GRID_SEED");
  return given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : 20261216u;
}

TEST_F(DataSetModelRandom, APlainTableBesideOtherWriters) { RunOnce({false, Seed()}); }

TEST_F(DataSetModelRandom, ADetailTableFollowingItsMaster) { RunOnce({true, Seed() + 1}); }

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
      struct One : DataSetModelRandom {
        void TestBody() override {}
        void Go(const Run& run) { RunOnce(run); }
        int Steps() const { return steps_; }
      } one;
      one.Go({detail, seed});
      steps += one.Steps();
      if (::testing::Test::HasFailure()) {
        // The detail test runs the seed after the one given.
        ADD_FAILURE() << "soak failed at seed " << seed << (detail ? " (detail)" : " (plain)") << " after " << runs
                      << " runs, " << steps << " steps; again with KORVEX_GRID_SEED=" << (detail ? seed - 1 : seed);
        return;
      }
      ++runs;
    }
    ++seed;
  }
  std::printf("soak: %d runs, %ld steps, seeds %u..%u\n", runs, steps, Seed(), seed - 1);
}

}  // namespace
