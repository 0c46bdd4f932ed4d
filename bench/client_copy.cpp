// A client copy's reads through its master's database server, beside the
// same reads on the master.
//
// Two processes, each the program's real data module on its own engine: the
// master (local data, its database server on 127.0.0.1) fills its lap table
// with --rows laps, --day of them today and the rest one day before another
// (40 karts); the client copy (remote data on the master's server) opens as
// the program does. Each read is then made on both, one after the other,
// --runs times, and the medians are printed with the ratio client / master:
// - the day's laps page: the data module opens the today page (its query
//   and parameters) and the grid reads its first window, as the grid's
//   model does; then the same scrolled to its end, window by window;
// - the best laps page: the data module opens the best laps page (the
//   script with its result table in memory) and the grid reads it whole;
// - a lap sheet: the print window's selection of one kart's laps of today
//   (a report by transponder), newest first, opened and walked row by row
//   reading the fields a lap report prints; then the same of every day (a
//   report by lap);
// - the all laps page: the lap table the data module keeps open, refreshed
//   as the main window does when the master stored a lap, and its first
//   window read again by the grid.
// Both sides must read the same rows, else the run fails. The refresh, well
// under a millisecond, is repeated at least 31 times.
//
// bench/run client_copy [--rows N] [--day N] [--runs N]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/ChildLines.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/server/ServerManager.h"
#include "laps/DataB.h"
#include "platform/DateTime.h"
#include "platform/SettingKeys.h"
#include "platform/UserNotifier.h"
#include "platform/WallClock.h"
#include "platform/settings/SettingsStore.h"
#include "ui/DataSetModel.h"
#include "ui/FormStampa.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::ReadLine;
using bench::SendLine;
using bench::UseHome;

struct Options {
  int64_t rows = 100000;
  int day = 3000;
  int runs = 7;
};

constexpr int kKarts = 40;
constexpr int32_t kSheetTransp = 107;

// "yyyy-mm-dd" of day `days` (days since 30 December 1899).
std::string DayText(int64_t days) {
  platform::DateParts d;
  platform::DecodeDate(static_cast<double>(days), d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

// `day` laps of today from 08:00 on, then copies of the table one whole
// number of days earlier each, up to `rows`.
void FillLaps(laps::TDataB& db, const Options& options) {
  const int64_t today = platform::LocalNowMs() / 86400000;
  const std::string day = DayText(today);
  const int64_t apartMs = 8 * 3600 * 1000 / options.day;
  db.DBDatabase1->StartTransaction();
  for (int i = 0; i < options.day; ++i) {
    const int64_t at = 8 * 3600 * 1000 + i * apartMs;
    const int transp = 100 + i % kKarts;
    char sql[400];
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO girifree (transp, tipo, nGiro, tempo, data, flStampa, hits, "
                  "strength, nome, cognome, "
                  "categ, pagato) VALUES (%d, 0, %d, '00:01:%02d.%03d', '%s "
                  "%02lld:%02lld:%02lld.%03lld', false, 5, "
                  "100, 'Mario', 'Rossi%d', 'A', true)",
                  transp, i / kKarts + 1, (i * 7919) % 60, (i * 104729) % 1000, day.c_str(),
                  static_cast<long long>(at / 3600000), static_cast<long long>(at / 60000 % 60),
                  static_cast<long long>(at / 1000 % 60), static_cast<long long>(at % 1000),
                  transp);
    db.DBDatabase1->Execute(sql);
  }
  db.DBDatabase1->Commit();
  const std::string columns =
      "transp, tempo, interm1, interm2, interm3, flStampa, tTransp, hits, strength, battlow, "
      "trVolt, "
      "trTemp, tipo, nGiro, nome, cognome, categ, pagato";
  for (int64_t have = options.day; have < options.rows; have *= 2) {
    const int64_t days = have / options.day;
    db.DBDatabase1->Execute(
        "INSERT INTO girifree (" + columns + ", data) SELECT " + columns + ", data - " +
        std::to_string(days * 86400000) + " FROM girifree" +
        (have * 2 > options.rows ? " TOP " + std::to_string(options.rows - have) : std::string()));
  }
}

// What a grid reads of `ds`, as the grid's model does: a sequenced view
// is counted and read window by window by record number; another is read
// window after window, each after the last row of the one before. `windows`
// windows are read (0: to the end); each row's cells are read as text, as
// the model keeps them. The checksum is over the rows' transponders.
struct Read {
  int64_t Rows = 0, Sum = 0;
};

Read ReadGrid(datalayer::TDataSet& ds, int windows) {
  constexpr int kWindow = ui::DataSetModel::kWindowRows;
  Read read;
  const bool sequenced = ds.IsSequenced();
  const int count = sequenced ? std::max(ds.RecordCount(), 0) : -1;
  datalayer::TRowStart start = datalayer::TRowStart::AtRecNo(1);
  datalayer::TField* transp = ds.FieldByName("transp");
  for (int w = 0; windows == 0 || w < windows; ++w) {
    if (sequenced) {
      if (w * kWindow >= count) break;
      start = datalayer::TRowStart::AtRecNo(w * kWindow + 1);
    }
    datalayer::TRowWindow rows(ds);
    ds.ReadRows(start, kWindow, rows);
    for (int i = 0; i < rows.Count(); ++i) {
      datalayer::TRowView view(ds, rows.Row(i));
      for (int f = 0; f < ds.FieldCount(); ++f)
        if (!ds.Fields()[f]->IsBlob())
          read.Sum += static_cast<int64_t>(ds.Fields()[f]->AsString().size());
      read.Sum += transp->AsInteger();
    }
    read.Rows += rows.Count();
    if (rows.Count() < kWindow) break;
    if (!sequenced)
      start = datalayer::TRowStart::AtBookmark(rows.Row(rows.Count() - 1).Bookmark, true);
  }
  return read;
}

// The reads, the same on both sides.
struct Reader {
  laps::TDataB& db;
  std::unique_ptr<ostraktb::TOstrakQuery> sheet;

  explicit Reader(laps::TDataB& module) : db(module) {
    // As the print window makes its selection query.
    sheet = std::make_unique<ostraktb::TOstrakQuery>(nullptr);
    sheet->SetName("QP_gen");
    sheet->SetSessionName("Korvex");
    sheet->SetDatabaseName("Korvex");
  }

  Read DayPage(int windows) {
    db.OpenPage(laps::TLapGrid::kTodayLaps);
    const Read read = ReadGrid(*db.Source(laps::TLapGrid::kTodayLaps), windows);
    db.ClosePage(laps::TLapGrid::kTodayLaps);
    return read;
  }

  Read BestPage() {
    db.OpenPage(laps::TLapGrid::kBestLaps);
    const Read read = ReadGrid(*db.Source(laps::TLapGrid::kBestLaps), 0);
    db.ClosePage(laps::TLapGrid::kBestLaps);
    return read;
  }

  // `day` 0: every day (a lap report by lap).
  Read LapSheet(double day) {
    ostraktb::TOstrakQuery& q = *sheet;
    q.Close();
    q.SetSQL(ui::LapSheetSelection(db.LapTableName()) + "ORDER BY data DESC\n");
    q.ParamByName("Ptransp")->SetAsInteger(kSheetTransp);
    q.ParamByName("Pdata")->SetAsDateTime(day);
    q.ParamByName("PnoStampati")->SetAsBoolean(false);
    q.Open();
    Read read;
    // The fields a lap report prints, row by row.
    datalayer::TField* fields[] = {q.FieldByName("nGiro"), q.FieldByName("tempo"),
                                   q.FieldByName("data"), q.FieldByName("transp"),
                                   q.FieldByName("cognome")};
    for (q.First(); !q.Eof(); q.Next()) {
      ++read.Rows;
      read.Sum += fields[0]->AsInteger() + fields[1]->AsMilliseconds() + fields[3]->AsInteger() +
                  static_cast<int64_t>(fields[2]->AsDateTime()) +
                  static_cast<int64_t>(fields[4]->AsString().size());
    }
    q.Close();
    return read;
  }

  // As the main window refreshes it when its master stored a lap, and the
  // grid reads the screen again.
  Read AllLapsPage() {
    datalayer::TDataSet& ds = *db.Source(laps::TLapGrid::kAllLaps);
    ds.Refresh();
    ds.First();
    return ReadGrid(ds, 1);
  }

  Read Run(const std::string& name) {
    if (name == "day") return DayPage(1);
    if (name == "dayall") return DayPage(0);
    if (name == "best") return BestPage();
    if (name == "sheet") return LapSheet(static_cast<double>(platform::LocalNowMs() / 86400000));
    if (name == "sheetall") return LapSheet(0);
    return AllLapsPage();
  }
};

// A read of well under a millisecond is repeated at least kShortRuns times:
// its median would follow the shared machine's noise otherwise.
constexpr int kShortRuns = 31;
struct Kind {
  const char* Key;
  const char* Name;
  bool Short = false;
};
constexpr Kind kKinds[] = {{"day", "day's laps page (open, first screen)"},
                           {"dayall", "day's laps page (scrolled to the end)"},
                           {"best", "best laps page (grid, whole)"},
                           {"sheet", "lap sheet, one kart today (print walk)"},
                           {"sheetall", "lap sheet, one kart every day"},
                           {"all", "all laps page (a master lap's refresh)", true}};

// ------------------------------------------------------------ client copy

int RunClient(platform::SettingsStore& store, int in, int out) {
  const std::string port = ReadLine(in);
  store.SetBool(platform::kArchRemotoKey, true);
  store.SetBool(platform::kClientKey, true);
  store.SetString(platform::kAddrServerKey, "127.0.0.1:" + port);
  ostraktb::TOstrakEngineScope scope(&store);
  platform::StderrNotifier notifier;
  laps::TDataB db(store, notifier);
  db.Log = [](const std::string& line) { std::fprintf(stderr, "client log: %s\n", line.c_str()); };
  if (!db.DataBCreate()) return 1;
  db.StartLapTable();
  Reader reader(db);
  SendLine(out, "ready");
  for (std::string name; !(name = ReadLine(in)).empty() && name != "end";) {
    try {
      const auto start = Clock::now();
      const Read read = reader.Run(name);
      const double ms = MsSince(start);
      SendLine(out, std::to_string(ms) + " " + std::to_string(read.Rows) + " " +
                        std::to_string(read.Sum));
    } catch (const std::exception& e) {
      SendLine(out, std::string("failed ") + e.what());
    }
  }
  return 0;
}

// ------------------------------------------------------------ master

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int RunMaster(platform::SettingsStore& store, const Options& options, int toClient,
              int fromClient) {
  ostraktb::TOstrakEngineScope scope(&store);
  ostrak::InstallServerManagerFactory(scope.Instance().Manager());
  platform::StderrNotifier notifier;
  laps::TDataB db(store, notifier);
  db.Log = [](const std::string& line) { std::fprintf(stderr, "master log: %s\n", line.c_str()); };
  ostraktb::TOstrakEngineInstance& engine = db.OstrakEngine1->Instance();
  using S = ostraktb::TOstrakEngineSettings;
  engine.SetServerText(&S::ServerMainAddress, "127.0.0.1");
  engine.SetServerNumber(&S::ServerMainPort, 0);
  engine.SetServerText(&S::ServerAdminAddress, "127.0.0.1");
  engine.SetServerNumber(&S::ServerAdminPort, 0);
  if (!db.DataBCreate() || !db.localServer) return 1;
  const auto fillStart = Clock::now();
  FillLaps(db, options);
  db.StartLapTable();
  std::printf(
      "lap table of %lld laps, %d of them today (%d karts); filled in %.1f s; median of %d "
      "runs\n\n",
      static_cast<long long>(options.rows), options.day, kKarts, MsSince(fillStart) / 1000,
      options.runs);
  auto* server = dynamic_cast<ostrak::TOstrakServerManager*>(engine.Manager().ServerManager.get());
  if (server == nullptr) return 1;
  SendLine(toClient, std::to_string(server->MainPort()));
  if (ReadLine(fromClient) != "ready") return 1;
  Reader reader(db);
  std::printf("%-38s %7s %12s %12s %8s\n", "read", "rows", "master ms", "client ms", "ratio");
  int rc = 0;
  for (const Kind& kind : kKinds) {
    std::vector<double> local, remote;
    Read mine, theirs;
    const int runs = kind.Short ? std::max(options.runs, kShortRuns) : options.runs;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      mine = reader.Run(kind.Key);
      local.push_back(MsSince(start));
      SendLine(toClient, kind.Key);
      const std::string answer = ReadLine(fromClient);
      double ms = 0;
      long long rows = 0, sum = 0;
      if (std::sscanf(answer.c_str(), "%lf %lld %lld", &ms, &rows, &sum) != 3) {
        std::printf("%-38s client: %s\n", kind.Name, answer.c_str());
        rc = 1;
        break;
      }
      theirs = {rows, sum};
      remote.push_back(ms);
    }
    if (remote.size() != local.size()) continue;
    if (mine.Rows != theirs.Rows || mine.Sum != theirs.Sum) {
      std::printf("%-38s rows differ: master %lld, client %lld\n", kind.Name,
                  static_cast<long long>(mine.Rows), static_cast<long long>(theirs.Rows));
      rc = 1;
      continue;
    }
    const double m = Median(local), c = Median(remote);
    std::printf("%-38s %7lld %12.2f %12.2f %8.2f\n", kind.Name, static_cast<long long>(mine.Rows),
                m, c, c / m);
    std::fflush(stdout);
  }
  SendLine(toClient, "end");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      options.rows = std::max<int64_t>(1000, std::atoll(argv[++i]));
    } else if (a == "--day" && i + 1 < argc) {
      options.day = std::clamp(std::atoi(argv[++i]), kKarts, 20000);
    } else if (a == "--runs" && i + 1 < argc) {
      options.runs = std::clamp(std::atoi(argv[++i]), 1, 100);
    } else {
      std::fprintf(stderr, "usage: client_copy [--rows N] [--day N] [--runs N]\n");
      return 2;
    }
  }
  options.rows = std::max<int64_t>(options.rows, options.day);
  char folder[] = "/tmp/client_copy.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string root = folder;
  int toClient[2], fromClient[2];
  if (::pipe(toClient) != 0 || ::pipe(fromClient) != 0) return 1;
  // Each process makes its own engine after the fork.
  const pid_t client = ::fork();
  const std::string home = root + (client == 0 ? "/client" : "/master");
  UseHome(home);
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);
  platform::SettingsStore store(home + "/config/Tarnquil/KorvexFree.ini");
  if (client == 0) {
    ::close(toClient[1]);
    ::close(fromClient[0]);
    ::_exit(RunClient(store, toClient[0], fromClient[1]));
  }
  ::close(toClient[0]);
  ::close(fromClient[1]);
  int rc = 1;
  try {
    rc = RunMaster(store, options, toClient[1], fromClient[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client_copy: %s\n", e.what());
  }
  ::close(toClient[1]);
  int status = 0;
  ::waitpid(client, &status, 0);
  std::filesystem::remove_all(root);
  return rc;
}
