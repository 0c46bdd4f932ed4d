// A client copy deletes old laps on its master's database server while the
// master times passings: how long the master's timing stalls.
//
// Two processes, each the program's real data module on its own engine: the
// master (local data, its database server on 127.0.0.1, the real lap engine)
// fills its lap table with --rows laps of past days (4 s apart from 1 January
// 2026 on), then times passings of 30 karts at --rate a second from its
// event loop. The client copy (remote data on the master's server) deletes
// every lap up to yesterday through the data module's deletion by date, as
// its deletion dialog does, once the master has timed for a second; the
// master times on for a second after the deletion ended. With --single the
// client runs the deletion as one statement instead (as before the deletion
// ran in steps), for comparison.
//
// The client reports the laps deleted, the steps, when the last one ended
// and when the deletion returned (the lap counts reloaded, as the dialog
// does). The master reports, for the passings handed over while the
// deletion ran: how many, the longest and the 99th-percentile handling of
// one (the stall of its timing), the passings held for a later try and how
// long the longest stayed held, the longest gap of its event loop (a 1-ms
// timer); and in the end the passings sent against the laps stored.
//
// With --own the master deletes its own laps up to yesterday, from its event
// loop as its deletion dialog does, while it times; the client copy only
// stands by. The master then reports the longest gap of its event loop
// while it deleted and reloaded the lap counts: the longest its timing
// stopped. With --own --old it deletes as the program did before its steps
// were bounded by time and its counts read in steps: a first step of 4,096
// keys, then the counts read by one query over the whole table.
//
// bench/run deletion_stall [--rows N] [--rate N] [--single] [--own [--old]]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ChildLines.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/server/ServerManager.h"
#include "decoders/Seriale.h"
#include "laps/DataB.h"
#include "laps/DecoderBoard.h"
#include "laps/LapEngine.h"
#include "laps/MainTexts.h"
#include "platform/DateTime.h"
#include "platform/MessageTarget.h"
#include "platform/SettingKeys.h"
#include "platform/UserNotifier.h"
#include "platform/WallClock.h"
#include "platform/settings/SettingsStore.h"
#include "tests/laps/QuietLapEngine.h"

namespace {

using bench::Clock;
using bench::MsSince;
using bench::ReadLine;
using bench::SendLine;
using bench::UseHome;

class NoFeed : public laps::LapBroadcast {
 public:
  void SendLap(int) override {}
  void SendCategoryRecords(int) override {}
};

struct Options {
  int64_t rows = 1024000;
  int rate = 15;
  bool single = false;
  bool own = false;
  bool old = false;
};

// ------------------------------------------------------------ client copy

int RunClient(platform::SettingsStore& store, const Options& options, int in, int out) {
  const std::string port = ReadLine(in);
  store.SetBool(platform::kArchRemotoKey, true);
  store.SetBool(platform::kClientKey, true);
  store.SetString(platform::kAddrServerKey, "127.0.0.1:" + port);
  ostraktb::TOstrakEngineScope scope(&store);
  platform::StderrNotifier notifier;
  laps::TDataB db(store, notifier);
  db.Log = [](const std::string&) {};
  if (!db.DataBCreate()) return 1;
  SendLine(out, "ready");
  if (ReadLine(in) != "go") return 1;
  const int64_t today = platform::LocalNowMs() / 86400000;
  const auto start = Clock::now();
  double deletedAt = 0;  // the last step's end; the lap counts are reloaded after it
  laps::TLapDeletionResult result;
  if (options.single) {
    try {
      platform::DateParts d;
      platform::DecodeDate(static_cast<double>(today - 1), d);
      char day[16];
      std::snprintf(day, sizeof day, "%04d-%02d-%02d", d.year, d.month, d.day);
      result.deleted = db.DBDatabase1->Execute("DELETE FROM girifree WHERE CAST(data AS DATE) <= CAST('" +
                                               std::string(day) + "' AS DATE)");
      result.steps = 1;
    } catch (const std::exception& e) {
      result.failure = e.what();
    }
    deletedAt = MsSince(start);
    db.LoadLapCounts(0);  // as the dialog did after its statement
  } else {
    result = db.DeleteLapsByDate(false, static_cast<double>(today - 1), [&](int) { deletedAt = MsSince(start); });
  }
  const double took = MsSince(start);
  SendLine(out, std::to_string(result.deleted) + " laps deleted in " + std::to_string(result.steps) +
                    " steps, the last ending after " + std::to_string(static_cast<int64_t>(deletedAt)) +
                    " ms; with the lap counts reloaded " + std::to_string(static_cast<int64_t>(took)) + " ms" +
                    (result.failure.empty() ? std::string() : "; failed: " + result.failure));
  return 0;
}

// ------------------------------------------------------------ master

// Laps 4 s apart from 1 January 2026 on, as a track stores them: `data`
// grows with idx, lap times spread over a minute.
void FillOldLaps(laps::TDataB& db, int64_t rows) {
  constexpr int kBase = 1000;
  constexpr int64_t kApartMs = 4000;
  db.DBDatabase1->StartTransaction();
  for (int i = 0; i < kBase; ++i) {
    char sql[320];
    const int64_t s = i * kApartMs / 1000;
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO girifree (transp, tipo, nGiro, tempo, data, hits, strength, nome, cognome, categ) "
                  "VALUES (%d, 0, %d, '00:01:%02d.%03d', '2026-01-01 %02lld:%02lld:%02lld', 5, 100, 'Mario', "
                  "'Rossi', 'A')",
                  100 + i % 50, i, (i * 7919) % 60, (i * 104729) % 1000, static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    db.DBDatabase1->Execute(sql);
  }
  db.DBDatabase1->Commit();
  const std::string columns =
      "transp, tempo, interm1, interm2, interm3, flStampa, tTransp, hits, strength, battlow, trVolt, "
      "trTemp, tipo, nGiro, nome, cognome, categ, pagato";
  for (int64_t have = kBase; have < rows; have *= 2)
    db.DBDatabase1->Execute("INSERT INTO girifree (" + columns + ", data) SELECT " + columns + ", data + " +
                            std::to_string(have * kApartMs) + " FROM girifree" +
                            (have * 2 > rows ? " TOP " + std::to_string(rows - have) : std::string()));
}

// The master's own deletion of every lap up to yesterday, as its dialog runs
// it; with `old` as the program ran it before (see the top of the file).
std::string DeleteOwnLaps(laps::TDataB& db, bool old) {
  const double yesterday = static_cast<double>(platform::LocalNowMs() / 86400000 - 1);
  const auto start = Clock::now();
  double deletedAt = 0;
  laps::TLapDeletionResult result;
  if (!old) {
    result = db.DeleteLapsByDate(false, yesterday, [&](int) { deletedAt = MsSince(start); });
  } else {
    db.lapDeletionSteps.firstKeys = 4096;
    db.lapDeletionSteps.fewestKeys = 256;
    ostraktb::TOstrakQuery& q = *db.Q_delGiri;
    q.ParamByName("Pdata")->SetDataType(datalayer::ftDate);
    q.ParamByName("Pdata2")->SetAsDate(yesterday);
    db.Q_gen->Close();
    db.Q_gen->SetSQL("SELECT MIN(idx) AS bound FROM girifree");
    db.Q_gen->Open();
    const int32_t first = db.Q_gen->FieldByName("bound")->AsInteger();
    db.Q_gen->Close();
    result = laps::TLapDeletion(q, first, db.HighestLapIdx(), db.lapDeletionSteps).Run([&](int) {
      deletedAt = MsSince(start);
    });
    laps::TTranspLapStates::Counts counts;
    db.Q_contaGiri->Close();
    db.Q_contaGiri->Open();
    for (db.Q_contaGiri->First(); !db.Q_contaGiri->Eof(); db.Q_contaGiri->Next())
      counts.emplace_back(static_cast<uint32_t>(db.Q_contaGiri->FieldByName("transp")->AsInteger()),
                          db.Q_contaGiri->FieldByName("totale")->AsInteger());
    db.Q_contaGiri->Close();
    db.practiceStates.ReloadCounts(counts);
  }
  return std::to_string(result.deleted) + " laps deleted in " + std::to_string(result.steps) +
         " steps, the last ending after " + std::to_string(static_cast<int64_t>(deletedAt)) +
         " ms; with the lap counts reloaded " + std::to_string(static_cast<int64_t>(MsSince(start))) + " ms" +
         (result.failure.empty() ? std::string() : "; failed: " + result.failure);
}

int RunMaster(QCoreApplication& app, platform::SettingsStore& store, const Options& options, int toClient,
              int fromClient, pid_t client) {
  ostraktb::TOstrakEngineScope scope(&store);
  ostrak::InstallServerManagerFactory(scope.Instance().Manager());
  platform::StderrNotifier notifier;
  laps::TDataB db(store, notifier);
  int logged = 0;
  db.Log = [&logged](const std::string& line) {
    if (logged++ < 20) std::fprintf(stderr, "master log: %s\n", line.c_str());
  };
  ostraktb::TOstrakEngineInstance& engine = db.OstrakEngine1->Instance();
  using S = ostraktb::TOstrakEngineSettings;
  engine.SetServerText(&S::ServerMainAddress, "127.0.0.1");
  engine.SetServerNumber(&S::ServerMainPort, 0);
  engine.SetServerText(&S::ServerAdminAddress, "127.0.0.1");
  engine.SetServerNumber(&S::ServerAdminPort, 0);
  if (!db.DataBCreate() || !db.localServer) return 1;
  const auto fillStart = Clock::now();
  FillOldLaps(db, options.rows);
  db.LoadLapCounts(-1);
  std::printf("master: %lld old laps stored in %.1f s\n", static_cast<long long>(options.rows),
              MsSince(fillStart) / 1000);
  std::fflush(stdout);

  laps_test::QuietLapWindow window;
  NoFeed feed;
  platform::MessageTarget target([](uint32_t, platform::WParam, platform::LParam) {});
  laps::TsiLang texts(db.Languages(), laps::MainWindowTexts());
  laps::DecoderBoard board(db, store, notifier, window, target, texts);
  laps::LapEngine lapEngine(db, window, feed, board, texts);
  auto* server = dynamic_cast<ostrak::TOstrakServerManager*>(engine.Manager().ServerManager.get());
  if (server == nullptr) return 1;
  SendLine(toClient, std::to_string(server->MainPort()));
  if (ReadLine(fromClient) != "ready") return 1;

  enum class Phase { kBefore, kDeleting, kAfter, kDraining } phase = Phase::kBefore;
  int sent = 0;
  int64_t decoderMs = 0;
  std::vector<double> duringDeletion;
  double longestHeldMs = 0, longestGapMs = 0;
  Clock::time_point heldSince{}, lastTick = Clock::now(), phaseStart = Clock::now();
  std::string clientLine;

  QTimer probe;  // the event loop's liveness
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (phase == Phase::kDeleting)
      longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - lastTick).count());
    lastTick = now;
    if (lapEngine.HeldPassings() > 0) {
      if (heldSince == Clock::time_point{}) heldSince = now;
      longestHeldMs = std::max(longestHeldMs, std::chrono::duration<double, std::milli>(now - heldSince).count());
    } else {
      heldSince = {};
    }
  });
  probe.start(1);

  QTimer pace;
  pace.setTimerType(Qt::PreciseTimer);
  QObject::connect(&pace, &QTimer::timeout, [&] {
    if (phase == Phase::kDraining) return;
    decoderMs += 1000 / options.rate;
    const decoders::TDecoderRecord r =
        laps_test::PassingRecordAt(1, 900 + static_cast<uint32_t>(sent % 30), decoderMs);
    const auto start = Clock::now();
    lapEngine.OnDecoderMessage(decoders::dmkPassing, reinterpret_cast<platform::LParam>(&r));
    if (phase == Phase::kDeleting) duringDeletion.push_back(MsSince(start));
    ++sent;
  });
  pace.start(1000 / options.rate);

  // The client's answer, without blocking the loop.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (phase == Phase::kBefore && MsSince(phaseStart) > 1000 && options.own) {
      phase = Phase::kDeleting;
      lastTick = Clock::now();
      clientLine = "(standing by) master: " + DeleteOwnLaps(db, options.old);
      // The stretch from the last turn of the loop to the deletion's return.
      longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(Clock::now() - lastTick).count());
      phase = Phase::kAfter;
      phaseStart = Clock::now();
    } else if (phase == Phase::kBefore && MsSince(phaseStart) > 1000) {
      SendLine(toClient, "go");
      phase = Phase::kDeleting;
      phaseStart = Clock::now();
    } else if (phase == Phase::kDeleting && !options.own) {
      pollfd p{fromClient, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        clientLine = ReadLine(fromClient);
        phase = Phase::kAfter;
        phaseStart = Clock::now();
      }
    } else if (phase == Phase::kAfter && MsSince(phaseStart) > 1000) {
      phase = Phase::kDraining;
    } else if (phase == Phase::kDraining && lapEngine.HeldPassings() == 0) {
      app.quit();
    }
  });
  watch.start(5);
  app.exec();

  db.Q_gen->Close();
  db.Q_gen->SetSQL("SELECT COUNT(*) AS n FROM girifree WHERE transp >= 900 AND transp < 930");
  db.Q_gen->Open();
  const int stored = db.Q_gen->FieldByName("n")->AsInteger();
  db.Q_gen->Close();
  std::sort(duringDeletion.begin(), duringDeletion.end());
  const auto at = [&](double q) {
    return duringDeletion.empty() ? 0.0
                                  : duringDeletion[std::min(duringDeletion.size() - 1,
                                                            static_cast<size_t>(q * duringDeletion.size()))];
  };
  std::printf("client: %s\n", clientLine.c_str());
  std::printf("master: %zu passings handed over during the deletion: longest handling %.1f ms, p99 %.1f ms, "
              "p50 %.1f ms\n",
              duringDeletion.size(), duringDeletion.empty() ? 0.0 : duringDeletion.back(), at(0.99), at(0.5));
  std::printf("master: passings held %llu, the longest held %.0f ms; longest event-loop gap %.1f ms\n",
              static_cast<unsigned long long>(lapEngine.Stats().heldPassings), longestHeldMs, longestGapMs);
  std::printf("master: passings sent %d, stored %d, given up %llu\n", sent, stored,
              static_cast<unsigned long long>(lapEngine.Stats().passingFailures));
  int status = 0;
  if (!options.own) ::waitpid(client, &status, 0);  // else it stands by until it is ended
  return stored == sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      options.rows = std::max<int64_t>(1000, std::atoll(argv[++i]));
    } else if (a == "--rate" && i + 1 < argc) {
      options.rate = std::clamp(std::atoi(argv[++i]), 1, 500);
    } else if (a == "--single") {
      options.single = true;
    } else if (a == "--own") {
      options.own = true;
    } else if (a == "--old") {
      options.old = true;
    } else {
      std::fprintf(stderr, "usage: deletion_stall [--rows N] [--rate N] [--single] [--own [--old]]\n");
      return 2;
    }
  }
  char folder[] = "/tmp/deletion_stall.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string root = folder;
  int toClient[2], fromClient[2];
  if (::pipe(toClient) != 0 || ::pipe(fromClient) != 0) return 1;
  // Each process makes its own engine and event loop after the fork.
  const pid_t client = ::fork();
  const std::string home = root + (client == 0 ? "/client" : "/master");
  UseHome(home);
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);
  platform::SettingsStore store(home + "/config/Tarnquil/KorvexFree.ini");
  if (client == 0) {
    ::close(toClient[1]);
    ::close(fromClient[0]);
    ::_exit(RunClient(store, options, toClient[0], fromClient[1]));
  }
  ::close(toClient[0]);
  ::close(fromClient[1]);
  const int rc = RunMaster(app, store, options, toClient[1], fromClient[0], client);
  ::kill(client, SIGTERM);
  ::waitpid(client, nullptr, 0);
  std::filesystem::remove_all(root);
  return rc;
}
