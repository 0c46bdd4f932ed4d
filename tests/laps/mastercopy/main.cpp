// laps-master-copy --home DIR --db-port N --feed-port N [--server-name NAME]
//
// A master copy of the program for the data module's tests, in a process of
// its own (one engine per process): the real data module on local data under
// DIR (its database server on 127.0.0.1:N, 0 for a port the system picks),
// the real lap feed on 127.0.0.1, and the real lap engine fed with passings.
// It prints "ready <db port> <feed port>" once it serves, then reads commands
// from standard input, one a line:
//   laps K   K finish-line passings (transponders 101 and 102 in turn, 31 s
//            apart); answers "rows <rows in the lap table>"
//   pace K MS  K finish-line passings of transponder 900, one every MS ms
//            from the event loop while the next commands are read; once all
//            are sent and none is held, answers "paced <sent> <rows of 900>
//            <passings held> <longest handling of one passing in ms>"
//   quit     ends as the program does (also at the end of the input)
// --server-name makes the database server report another name, as a server
// that is not a copy of this program does.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <unistd.h>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/server/ServerManager.h"
#include "decoders/Seriale.h"
#include "laps/DataB.h"
#include "laps/DataNet.h"
#include "laps/DecoderBoard.h"
#include "laps/LapEngine.h"
#include "laps/MainTexts.h"
#include "platform/MessageTarget.h"
#include "platform/UserNotifier.h"
#include "platform/settings/SettingsStore.h"
#include "tests/laps/QuietLapEngine.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: laps-master-copy --home DIR --db-port N --feed-port N [--server-name NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, serverName;
  int dbPort = -1, feedPort = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--home") home = value;
    else if (option == "--db-port") dbPort = std::atoi(value.c_str());
    else if (option == "--feed-port") feedPort = std::atoi(value.c_str());
    else if (option == "--server-name") serverName = value;
    else return Usage();
  }
  if (home.empty() || dbPort < 0 || feedPort < 0 || argc % 2 == 0) return Usage();
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);

  QCoreApplication app(argc, argv);
  platform::SettingsStore store(home + "/config/Tarnquil/KorvexFree.ini");
  ostraktb::TOstrakEngineScope scope(&store);
  ostrak::InstallServerManagerFactory(scope.Instance().Manager());
  platform::StderrNotifier notifier;
  laps::TDataB db(store, notifier);
  db.Log = [](const std::string& line) { std::fprintf(stderr, "master: %s\n", line.c_str()); };
  ostraktb::TOstrakEngineInstance& engine = db.OstrakEngine1->Instance();
  using S = ostraktb::TOstrakEngineSettings;
  engine.SetServerText(&S::ServerMainAddress, "127.0.0.1");
  engine.SetServerNumber(&S::ServerMainPort, dbPort);
  engine.SetServerText(&S::ServerAdminAddress, "127.0.0.1");
  engine.SetServerNumber(&S::ServerAdminPort, 0);
  if (!serverName.empty()) engine.SetServerText(&S::ServerName, serverName);
  if (!db.DataBCreate() || !db.localServer) return 1;
  db.LoadLapCounts(-1);

  laps::TDataNetOptions options;
  options.listenAddress = "127.0.0.1";
  options.port = static_cast<uint16_t>(feedPort);
  laps::TDataNet net(db.lapRing, [&db] { return db.categoryRecords.get(); }, options);
  net.SetActive(true);

  laps_test::QuietLapWindow window;
  platform::MessageTarget target([](uint32_t, platform::WParam, platform::LParam) {});
  laps::TsiLang texts(db.Languages(), laps::MainWindowTexts());
  laps::DecoderBoard board(db, store, notifier, window, target, texts);
  laps::LapEngine lapEngine(db, window, net, board, texts);

  auto* server = dynamic_cast<ostrak::TOstrakServerManager*>(engine.Manager().ServerManager.get());
  if (server == nullptr) return 1;
  std::printf("ready %u %u\n", static_cast<unsigned>(server->MainPort()), static_cast<unsigned>(net.ListeningPort()));
  std::fflush(stdout);

  int64_t nextMs = 1000;
  uint32_t nextTransp = 101;
  std::string pending;
  struct Pace {
    int left = 0, sent = 0, intervalMs = 0;
    int64_t longestMs = 0, decoderMs = 0;
    QTimer timer;
  } pace;
  pace.timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&pace.timer, &QTimer::timeout, [&] {
    if (pace.left > 0) {
      pace.decoderMs += pace.intervalMs;
      const decoders::TDecoderRecord r = laps_test::PassingRecordAt(1, 900, pace.decoderMs);
      const auto start = std::chrono::steady_clock::now();
      lapEngine.OnDecoderMessage(decoders::dmkPassing, reinterpret_cast<platform::LParam>(&r));
      const auto took = std::chrono::steady_clock::now() - start;
      pace.longestMs =
          std::max<int64_t>(pace.longestMs, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      --pace.left;
      ++pace.sent;
      return;
    }
    if (lapEngine.HeldPassings() != 0) return;
    pace.timer.stop();
    db.Q_gen->Close();
    db.Q_gen->SetSQL("SELECT COUNT(*) AS n FROM girifree WHERE transp = 900");
    db.Q_gen->Open();
    const int stored = db.Q_gen->FieldByName("n")->AsInteger();
    db.Q_gen->Close();
    std::printf("paced %d %d %llu %lld\n", pace.sent, stored,
                static_cast<unsigned long long>(lapEngine.Stats().heldPassings),
                static_cast<long long>(pace.longestMs));
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "quit") {
        app.quit();
        return;
      }
      int count = 0, intervalMs = 0;
      if (std::sscanf(line.c_str(), "pace %d %d", &count, &intervalMs) == 2 && count > 0 && intervalMs > 0) {
        pace.left = count;
        pace.intervalMs = intervalMs;
        pace.timer.start(intervalMs);
        continue;
      }
      if (line.rfind("laps ", 0) != 0) continue;
      for (int k = std::atoi(line.c_str() + 5); k > 0; --k) {
        const decoders::TDecoderRecord r = laps_test::PassingRecordAt(1, nextTransp, nextMs);
        lapEngine.OnDecoderMessage(decoders::dmkPassing, reinterpret_cast<platform::LParam>(&r));
        nextTransp = nextTransp == 101 ? 102 : 101;
        if (nextTransp == 101) nextMs += 31000;
      }
      std::printf("rows %d\n", db.giri->RecordCount());
      std::fflush(stdout);
    }
  });
  const int rc = app.exec();
  net.SetActive(false);
  return rc;
}
