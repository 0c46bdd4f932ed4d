// The database server in this program on 127.0.0.1, measured from remote
// sessions over loopback on the lap table `girifree`:
// - requests per second and p50 / p99 latency of a tiny request (the
//   server's date and time) and of a 100-record block read, with 1 client
//   and with 100 at once (the default connection limit), and the 100-client
//   / 1-client ratios of throughput and p99;
// - the indexed one-day filter of sql_vs_sqlite timed remote, local and in
//   sqlite3 (the median of 5 runs, prepare to last row), with the ratios
//   remote / local and remote / sqlite3, once the three gave equal rows.
// `--rows N` sizes the lap table (100000); `--requests N` is what one client
// sends alone (2000); each of the 100 sends a tenth of it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/LapSql.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/ToolEngine.h"

namespace {

using namespace bench::lap;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-laps";
constexpr const char* kDatabase = "laps";
// Sizes the crowd, the server's thread cache and the number passed to AddUser, so that all three
// change together.
constexpr int kCrowd = 100;
constexpr int32_t kBlock = 100;

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so the caller's list keeps its order. The list must not be empty; five values give
// the third smallest, an even count the upper of the middle two.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The server over the lap table's folder, one user with every right.
class BenchServer {
 public:
  // The order matters: the engine is switched to server mode before the manager is built on it,
  // the user and the database exist before the right that joins them is added, and the server
  // starts only once all of that is configured.
  BenchServer(TOstrakEngineManager& engine, const std::string& folder) : engine_(engine) {
    engine_.ServerEngine = true;
    TOstrakServerSettings settings;
    settings.ServerName = "Bench";
    settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerMainThreadCacheSize = kCrowd;
    settings.ServerEncryptionPassword = DefaultRemoteEncryptionPassword;
    settings.ServerConfigFileName = folder + "bench.scf";
    manager_ = std::make_unique<TOstrakServerManager>(engine_, settings);
    TOstrakConfigServerSettings limits;
    // Reads the current settings first, so that writing them back changes the temporary directory
    // alone.
    manager_->Configuration().GetServerSettings(limits);
    limits.TempDirectory = folder;
    manager_->Configuration().ModifyServerSettings(limits);
    bool invalid = false;
    manager_->AddUser(kUser, kPassword, "", false, kCrowd);
    manager_->AddDatabase(kDatabase, "", invalid, folder);
    manager_->AddDatabaseUser(kDatabase, kUser, AllDatabaseRights());
    manager_->StartMainServer();
  }
  // The manager works on the engine, so it goes before the engine leaves server mode.
  ~BenchServer() {
    manager_.reset();
    engine_.ServerEngine = false;
  }
  uint16_t Port() { return manager_->MainPort(); }

 private:
  TOstrakEngineManager& engine_;
  std::unique_ptr<TOstrakServerManager> manager_;
};

// A remote session, logged in, with the lap database open.
class Client {
 public:
  // Address, user and password are set before Connect, which is followed by Login, the session
  // parameters and only then the database, opened by its server-side name instead of a folder.
  Client(TOstrakEngineManager& engine, uint16_t port) : session_(std::make_unique<TOstrakSessionManager>(&engine)) {
    session_->SetClientSession(true);
    session_->RemoteAddress = "127.0.0.1";
    session_->RemotePort = port;
    session_->RemoteUser = kUser;
    session_->RemotePassword = kPassword;
    session_->RemoteTimeout = 60;
    session_->SetRemote(true);
    session_->Connect();
    session_->Login();
    session_->SendSessionParams();
    db_ = session_->OpenDataDirectory(kDatabase, "", true, false, false);
  }
  ~Client() {
    // Closes from the inside out: the cursor belongs to the database, and the database to the
    // logged-in session.
    cursor_.reset();
    session_->CloseDataDirectory(db_, false);
    session_->Logout();
  }
  TOstrakDatabaseManager* Database() { return db_; }

  void AskTime() {
    // The request has nothing to write, hence the empty first function; the second reads the
    // reply, so the latency covers the whole round trip.
    session_->RunRequest(REQUEST_GETDATETIME, [] {}, [&] { session_->ReadReplyF64(); });
  }
  void ReadBlock() {
    // The cursor is opened on a client's first call and then kept, so that one latency includes
    // the opening. With the default counts this is 100 of the crowd's 20000 samples, fewer than
    // the 199 above the p99 position.
    if (!cursor_) {
      cursor_.reset(TOstrakCursor::Create(db_, false));
      cursor_->SetTableName("girifree");
      cursor_->Open();
      records_.resize(size_t(kBlock) * cursor_->GetRecordSize());
      marks_.resize(size_t(kBlock) * cursor_->GetBookmarkSize());
    }
    // Goes in as the number wanted and comes back as the number read. Each call reads the table's
    // first block again, so the table needs at least 100 laps.
    int32_t count = kBlock;
    cursor_->ReadFirstRecordBlock(count, records_.data(), marks_.data());
    if (count != kBlock) Fail("a block read gave " + std::to_string(count) + " records");
  }

 private:
  std::unique_ptr<TOstrakSessionManager> session_;
  TOstrakDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOstrakCursor> cursor_;
  std::vector<uint8_t> records_, marks_;
};

struct Figures {
  double PerSecond = 0, P50 = 0, P99 = 0;
};

// `clients` connected first, then all sending `requests` each at once;
// every request's latency counts.
Figures Measure(TOstrakEngineManager& engine, uint16_t port, int clients, int requests,
                const std::function<void(Client&)>& request) {
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < clients; ++i) crowd.push_back(std::make_unique<Client>(engine, port));
  // One slot per thread, all made before the threads start: each thread writes only its own, so no
  // lock is needed. Neither outer vector may be resized while threads run.
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::string> errors(clients);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread spins on
    // the flag, so starting the threads is not part of the measured time.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // An exception leaving a thread's function would end the program, so its text is kept and
      // raised after the joins.
      try {
        for (int r = 0; r < requests; ++r) {
          const double start = Now();
          request(*crowd[i]);
          latencies[i].push_back(Now() - start);
        }
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  // Taken before the flag is set, so that no request can begin ahead of the wall clock.
  const double start = Now();
  go = true;
  for (std::thread& t : threads) t.join();
  const double wallMs = Now() - start;
  for (const std::string& error : errors) {
    if (!error.empty()) Fail(error);
  }
  // The logouts happen here, after the wall time was taken.
  crowd.clear();
  std::vector<double> all;
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // Wall time is in milliseconds, hence the division. The percentiles are positions in the sorted
  // list: 2000 samples give 1000 and 1980. The list is never empty, as callers ask for at least
  // one request.
  return {all.size() / (wallMs / 1000.0), all[all.size() / 2], all[all.size() * 99 / 100]};
}

void ReportRequests(TOstrakEngineManager& engine, uint16_t port, int requests) {
  const struct {
    const char* Name;
    std::function<void(Client&)> Request;
  } kinds[] = {{"tiny request (date and time)", [](Client& c) { c.AskTime(); }},
               {"100-record block read", [](Client& c) { c.ReadBlock(); }}};
  std::printf("%-30s %8s %12s %10s %10s\n", "request", "clients", "requests/s", "p50 ms", "p99 ms");
  std::vector<std::string> ratios;
  for (const auto& kind : kinds) {
    const Figures one = Measure(engine, port, 1, requests, kind.Request);
    // With 2000 requests alone, each of the 100 sends 200, or 20000 in all; the lower bound of 1
    // keeps small values from leaving no samples.
    const Figures many = Measure(engine, port, kCrowd, std::max(requests / 10, 1), kind.Request);
    for (const auto& [clients, f] : {std::pair{1, one}, std::pair{kCrowd, many}}) {
      std::printf("%-30s %8d %12.0f %10.3f %10.3f\n", kind.Name, clients, f.PerSecond, f.P50, f.P99);
    }
    char line[200];
    // Both ratios are crowd over single client: above 1 is better for throughput but worse for
    // p99. The lines are held back until the table is complete.
    std::snprintf(line, sizeof line, "%-30s throughput %6.2f   p99 %8.2f", kind.Name, many.PerSecond / one.PerSecond,
                  many.P99 / one.P99);
    ratios.push_back(line);
  }
  std::printf("\n%d clients / 1 client\n", kCrowd);
  for (const std::string& line : ratios) std::printf("%s\n", line.c_str());
}

// The median time of the one-day filter on `db` (prepare to last row) and
// its rows.
double TimeOneDay(TOstrakDatabaseManager* db, Rows& rows) {
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const double start = Now();
    TOstrakStatementManager statement(db);
    statement.Prepare(kOneDaySelect, 1, 1);
    rows = ExecuteStatement(statement, OneDay());
    times.push_back(Now() - start);
  }
  return Median(times);
}

double TimeOneDay(SqlitePeer& peer, Rows& rows) {
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const double start = Now();
    peer.Prepare(kOneDaySelect);
    rows = peer.Execute(OneDay());
    times.push_back(Now() - start);
  }
  return Median(times);
}

// One transaction holds all the inserts; without it SQLite would commit after every row.
void FillPeer(SqlitePeer& peer, uint32_t rows) {
  peer.Prepare(LapInsertText());
  peer.Exec("BEGIN");
  for (uint32_t n = 1; n <= rows; ++n) peer.Execute(LapParams(MakeLap(n, rows)));
  peer.Exec("COMMIT");
}

int Run(int argc, char** argv) {
  uint32_t rows = 100'000;
  int requests = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag given last, without its value, fails this test and ends in the usage text with status
    // 2.
    if (arg == "--rows" && i + 1 < argc) {
      rows = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--requests" && i + 1 < argc) {
      // Text that is not a number reads as 0 and is raised to 1.
      requests = std::max(std::atoi(argv[++i]), 1);
    } else {
      std::fprintf(stderr, "usage: server [--rows N] [--requests N]\n");
      return 2;
    }
  }
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/bench_server_XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("mkdtemp");
  // Ends in a slash because file names are appended to it directly.
  const std::string folder = std::string(pattern) + "/";
  ostrak::TOstrakToolEngine engine;
  Rows local, remote, theirs;
  double localMs = 0, remoteMs = 0, sqliteMs = 0;
  {
    // Locally first: while the server lives, the engine is the server's.
    TOstrakSessionManager session(&engine.Engine());
    TOstrakDatabaseManager* db = session.OpenDataDirectory(folder, folder, false, false, false);
    FillLapTable(*db, "girifree", rows);
    localMs = TimeOneDay(db, local);
    session.CloseDataDirectory(db, false);
  }
  {
    SqlitePeer peer(folder + "peer.db", false);
    FillPeer(peer, rows);
    sqliteMs = TimeOneDay(peer, theirs);
  }
  {
    // Declared before the client below, so the client is destroyed first and can still log out
    // from a running server.
    BenchServer server(engine.Engine(), folder);
    std::printf("server on 127.0.0.1:%u, lap table of %u laps; %d requests alone, %d each of %d clients\n\n",
                server.Port(), rows, requests, std::max(requests / 10, 1), kCrowd);
    ReportRequests(engine.Engine(), server.Port(), requests);
    Client client(engine.Engine(), server.Port());
    remoteMs = TimeOneDay(client.Database(), remote);
  }
  // The remote rows are held against both others, so passing twice means all three agree, and no
  // ratio is printed before that. The final false leaves row order out of the comparison.
  Compare("remote against local", remote, local, false);
  Compare("remote against sqlite3", remote, theirs, false);
  std::printf("\none-day filter (%zu rows, equal in all three; median of 5)\n", remote.size());
  std::printf("remote %.2f ms, local %.2f ms, sqlite3 %.2f ms; remote / local %.2f, remote / sqlite3 %.2f\n", remoteMs,
              localMs, sqliteMs, remoteMs / localMs, remoteMs / sqliteMs);
  // By now the session, the SQLite peer and the server have all left their scopes, so none still
  // uses the folder.
  std::filesystem::remove_all(pattern);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    return 1;
  }
}
