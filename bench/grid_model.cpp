// The grids' model over a real lap table: a 40-row offscreen table view on
// the table open in `indice1` order (newest lap first), at 10^4 and 10^6
// laps unless `--rows N[,N...]` chooses.
//
// Operations: the first fill of the view; a page down; a jump to the middle;
// 1,000 posted laps with the view at the top (each new lap lands on row 0
// and the view repaints). Printed per size and operation: the row windows
// and rows read, and the time; then each operation's time ratio between the
// largest and the smallest size. The model reads only what the view shows,
// so the rows read should not grow with the table.
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench/RowList.h"
#include "bench/LapTable.h"
#include "dbengine/components/Database.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/Table.h"
#include "dbengine/components/datalayer/DataSource.h"
#include "platform/SettingsSource.h"
#include "ui/DataSetModel.h"

namespace {

using namespace bench::lap;

constexpr int kViewRows = 40;
constexpr int kPosts = 1000;

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The lap table, counting the windows and rows the model reads.
class CountingTable : public ostraktb::TOstrakTable {
 public:
  CountingTable() : TOstrakTable(nullptr) {}
  int ReadRows(const datalayer::TRowStart& start, int count, datalayer::TRowWindow& window) override {
    const int read = TOstrakTable::ReadRows(start, count, window);
    ++windows;
    rows += read;
    return read;
  }
  int windows = 0;
  int rows = 0;
};

struct Figures {
  int Windows = 0;
  int Rows = 0;
  double Ms = 0;
};

std::map<std::string, Figures> RunSize(uint32_t rows) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("korvex-grid-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::map<std::string, Figures> figures;
  {
    platform::MemorySettings settings;
    ostraktb::TOstrakEngineScope scope(&settings);
    ostraktb::TOstrakSession session(nullptr);
    session.SetSessionName("Bench");
    ostraktb::TOstrakDatabase database(nullptr);
    database.SetSessionName("Bench");
    database.SetDatabaseName("Laps");
    database.SetDirectory(folder);
    database.Open();
    FillLapTable(*database.Handle(), "girifree", rows);

    CountingTable table;
    table.SetSessionName("Bench");
    table.SetDatabaseName("Laps");
    table.SetTableName("girifree");
    table.SetIndexName("indice1");
    table.Open();
    datalayer::TDataSource source(nullptr);
    source.SetDataSet(&table);
    ui::DataSetModel model;
    model.SetColumns({{"transp", "Transp", ""}, {"tempo", "Tempo", ""}, {"data", "Data", ""}, {"cognome", "Cognome", ""}});
    model.SetDataSource(&source);
    QTableView view;
    view.setModel(&model);
    view.verticalHeader()->setDefaultSectionSize(20);
    view.resize(600, 20 * kViewRows + view.horizontalHeader()->sizeHint().height() + 4);

    auto measure = [&](const char* name, const auto& operation) {
      const int windows = table.windows, read = table.rows;
      const double t0 = Now();
      operation();
      figures[name] = {table.windows - windows, table.rows - read, Now() - t0};
    };
    measure("first fill", [&] {
      view.show();
      view.grab();
    });
    measure("page down", [&] {
      view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + kViewRows);
      view.grab();
    });
    measure("jump to middle", [&] {
      view.scrollTo(model.index(model.rowCount() / 2, 0), QAbstractItemView::PositionAtTop);
      view.grab();
    });
    view.scrollToTop();
    view.grab();
    measure("1000 posts at top", [&] {
      for (uint32_t n = rows + 1; n <= rows + kPosts; ++n) {
        const Lap l = MakeLap(n, rows);
        table.Append();
        table.FieldByName("transp")->SetAsInteger(l.Transp);
        table.FieldByName("tempo")->SetAsMilliseconds(l.Tempo);
        table.FieldByName("data")->SetAsMilliseconds(static_cast<int64_t>(l.Data));  // the newest lap: row 0 in indice1
        table.FieldByName("cognome")->SetAsString(l.Cognome);
        table.Post();
        view.grab();
      }
    });
    if (model.rowCount() != static_cast<int>(rows) + kPosts) {
      std::fprintf(stderr, "grid_model: %d rows shown, %u expected\n", model.rowCount(), rows + kPosts);
      std::exit(1);
    }
    view.hide();
    table.Close();
    database.Close();
  }
  std::filesystem::remove_all(folder);
  return figures;
}

std::vector<uint32_t> ParseRows(int argc, char** argv) {
  std::vector<uint32_t> sizes = {10'000, 1'000'000};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--rows" || i + 1 >= argc) continue;
    sizes = bench::ParseRowList(argv[++i]);
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<uint32_t> sizes = ParseRows(argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  std::map<uint32_t, std::map<std::string, Figures>> all;
  const char* const operations[] = {"first fill", "page down", "jump to middle", "1000 posts at top"};
  std::printf("%10s  %-18s %8s %10s %12s\n", "laps", "operation", "windows", "rows read", "time ms");
  for (uint32_t rows : sizes) {
    all[rows] = RunSize(rows);
    for (const char* op : operations) {
      const Figures& f = all[rows][op];
      std::printf("%10u  %-18s %8d %10d %12.2f\n", rows, op, f.Windows, f.Rows, f.Ms);
    }
  }
  if (sizes.size() >= 2) {
    const uint32_t small = sizes.front(), large = sizes.back();
    std::printf("\n%u : %u\n", large, small);
    for (const char* op : operations) {
      const Figures& a = all[large][op];
      const Figures& b = all[small][op];
      std::printf("  %-18s time ratio %6.2f   rows read %d : %d\n", op, b.Ms > 0 ? a.Ms / b.Ms : 0.0, a.Rows, b.Rows);
    }
  }
  return 0;
}
