// The server under faulty clients, over loopback: clients in forked children
// killed by SIGKILL at chosen points of a request (inside a header, inside a
// body, inside a filter callback, while a 50 MB reply goes out, during an
// append), a client that stops reading while the server stops, and a
// reconnection storm through a proxy that cuts connections. Other clients
// stay served, a dead session is swept, the server's threads and descriptors
// come back to their count, and no append runs twice.
//
// Children are forked before the server starts, so they copy no server
// thread and no lock a server thread may hold; they wait for its port.
// Every wait is bounded, and a watchdog ends a test that overruns.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RemoteMessage.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/server/ServerConfiguration.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "platform/FdWait.h"
#include "platform/SettingKeys.h"
#include "tests/dbengine/server/ServerTestSupport.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

constexpr uint32_t kLapRows = 40;
constexpr uint32_t kBigReply = 50u << 20;
constexpr uint32_t kStalledReply = 8u << 20;
constexpr uint32_t kAppendBlob = 8u << 20;
constexpr uint8_t kAppendByte = 0x5A;

// Ends the program when a test runs past its bound: a hang must not wait for
// the test runner's much longer time-out. Children are killed first.
class Watchdog {
 public:
  explicit Watchdog(int seconds) : thread_([this, seconds] { Watch(seconds); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Guard(pid_t child) {
    std::lock_guard<std::mutex> guard(lock_);
    children_.push_back(child);
  }

 private:
  void Watch(int seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    if (wake_.wait_for(guard, std::chrono::seconds(seconds), [this] { return done_; })) return;
    std::fprintf(stderr, "watchdog: the test ran past %d s\n", seconds);
    for (pid_t child : children_) kill(child, SIGKILL);
    std::_Exit(3);
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::vector<pid_t> children_;
  std::thread thread_;
};

// Polls `done` every 10 ms for at most `seconds` (a hang bound, not a speed
// limit).
bool PollUntil(const std::function<bool()>& done, int seconds = 20) {
  const int64_t deadline = platform::MonotonicMs() + int64_t{seconds} * 1000;
  while (platform::MonotonicMs() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

[[noreturn]] void BlockForever() {
  for (;;) pause();
}

// ------------------------------------------------------------ statements

// Runs a statement; the integers of its result's first column (none for a
// statement without a result).
std::vector<int32_t> Sql(TOstrakDatabaseManager& db, const std::string& text) {
  TOstrakStatementManager statement(&db);
  statement.Prepare(text, 1, 1);
  TOstrakCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
  std::vector<int32_t> values;
  if (result == nullptr) return values;
  std::vector<uint8_t> record(result->GetRecordSize());
  result->SetToBegin();
  while (result->GetNextRecord(record.data()) == 0) {
    int32_t value = 0;
    bool isNull = false;
    result->GetFieldValue(1, record.data(), &value, isNull);
    values.push_back(value);
  }
  return values;
}

std::unique_ptr<TOstrakCursor> OpenTable(TOstrakDatabaseManager& db, const std::string& table,
                                         bool exclusive = false) {
  std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(&db, false));
  cursor->SetTableName(table);
  cursor->Exclusive = exclusive;
  cursor->Open();
  return cursor;
}

// A record whose field 1 is `n`, and whose BLOB field 2 holds `blob` bytes
// of `fill` when asked.
std::vector<uint8_t> NewRecord(TOstrakCursor& cursor, int32_t n, uint32_t blob = 0, uint8_t fill = 0) {
  std::vector<uint8_t> record(cursor.GetRecordSize());
  cursor.ClearRecordBuffer(record.data());
  cursor.SetFieldValue(1, record.data(), &n, false, 0);
  if (blob > 0) {
    uint32_t size = 0;
    cursor.OpenBlob(2, record.data(), kBlobReadWrite, false, false, size);
    const std::vector<uint8_t> bytes(blob, fill);
    cursor.PutBlob(2, record.data(), 0, bytes.data(), blob, false);
  }
  return record;
}

void AppendBlobRow(TOstrakDatabaseManager& db, const std::string& table, uint32_t size) {
  auto cursor = OpenTable(db, table);
  std::vector<uint8_t> record = NewRecord(*cursor, 1, size, 'b');
  cursor->AppendRecord(record.data(), false, true, false, false, false);
}

// ------------------------------------------------------------ children

// The descriptor of this process's connection to `port`.
int ConnectionTo(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  throw std::runtime_error("no connection to the server");
}

// Writes the first `count` bytes of a valid request that carries `payload`
// bytes straight to the session's connection, and no more.
void SendPartOfARequest(uint16_t port, size_t payload, size_t count) {
  TOstrakRemoteMessage message;
  message.Reset();
  message.WriteString(std::string(payload, 'p'));
  message.Pack(GetEngineManager()->EngineSignatureDigest, REQUEST_GETSERVERNAME, 0, 0, nullptr);
  if (count > message.Header.TotalLength) throw std::runtime_error("the request is shorter");
  if (send(ConnectionTo(port), message.Bytes(), count, MSG_NOSIGNAL) != static_cast<ssize_t>(count))
    throw std::runtime_error("send");
}

struct Client {
  std::unique_ptr<TOstrakSessionManager> Session;
  TOstrakDatabaseManager* Db = nullptr;
};

Client Connect(TOstrakEngineManager& engine, uint16_t port) {
  Client c;
  c.Session = LoggedInSession(engine, port);
  c.Db = c.Session->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
  return c;
}

// Where a child stops (reporting "ready") until it is killed.
enum class StopPoint { InHeader, InBody, InFilterCallback, InBigReply, InAppendSend, AfterAppendSent };

bool FilterStop(void* data, TOstrakCursor*, uint16_t, const uint8_t*, uint32_t) {
  static_cast<Child*>(data)->Report("ready");
  BlockForever();
}

void RunUntilStopped(Child& self, TOstrakEngineManager& engine, uint16_t port, StopPoint point) {
  Client c = Connect(engine, port);
  TOstrakSessionManager& session = *c.Session;
  switch (point) {
    case StopPoint::InHeader:
      SendPartOfARequest(port, 100, 10);
      break;
    case StopPoint::InBody:
      SendPartOfARequest(port, 8000, 20 + 3000);
      break;
    case StopPoint::InFilterCallback: {
      auto cursor = OpenTable(*c.Db, "laps");
      uint32_t handle = 0;
      cursor->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(&FilterStop), &self},
                        false, false, false, false, handle);
      cursor->ActivateFilter(handle);
      throw std::runtime_error("the filter was never asked");
    }
    case StopPoint::InBigReply: {
      auto cursor = OpenTable(*c.Db, "big");
      std::vector<uint8_t> record(cursor->GetRecordSize());
      cursor->SetToBegin();
      if (cursor->GetNextRecord(record.data()) != 0) throw std::runtime_error("no record");
      // A small receive buffer keeps the kernel from taking the rest for us:
      // the server's send stays blocked once this client stops reading.
      const int buffer = 64 << 10;
      setsockopt(ConnectionTo(port), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      session.OnReceiveProgress = [&](int32_t done, int32_t) {
        if (done > (1 << 20)) {
          self.Report("ready");
          BlockForever();
        }
      };
      uint32_t size = 0;
      cursor->OpenBlob(2, record.data(), kBlobRead, false, true, size);
      throw std::runtime_error("the reply came whole");
    }
    case StopPoint::InAppendSend:
    case StopPoint::AfterAppendSent: {
      auto cursor = OpenTable(*c.Db, "notes");
      const bool whole = point == StopPoint::AfterAppendSent;
      const auto stopAt = [&](int32_t, int32_t percent) {
        if (whole ? percent == 100 : percent >= 50) {
          self.Report("ready");
          BlockForever();
        }
      };
      // The BLOB's bytes go to the server before the append, which is then
      // a short request: a torn send is one of the BLOB's writes.
      if (!whole) session.OnSendProgress = stopAt;
      std::vector<uint8_t> record = NewRecord(*cursor, 7, kAppendBlob, kAppendByte);
      session.OnSendProgress = stopAt;
      cursor->AppendRecord(record.data(), false, true, false, false, false);
      throw std::runtime_error("the append was sent whole");
    }
  }
  self.Report("ready");
  BlockForever();
}

// ------------------------------------------------------------ the proxy

bool SendAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// A relay on 127.0.0.1 to the server that cuts every connection at the 2nd
// or 3rd piece its client sends, one of three ways: the piece passed whole
// (the request runs, its reply is lost), half of it passed (torn), or none.
// A client's request is one piece, so every cut hits a request. One thread
// polls every connection, and connects upstream without waiting: a connect
// the server's short listen queue dropped for a second holds up no other.
class CuttingProxy {
 public:
  CuttingProxy(uint16_t target, uint32_t seed) : target_(target), random_(seed) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = Loopback(0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0)
      throw std::runtime_error("the proxy cannot listen");
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    for (const Pair& pair : pairs_) Close(pair);
    close(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  struct Pair {
    int Client = -1, Upstream = -1;
    bool Connected = false;
    uint32_t Pieces = 0, CutAt = 0, How = 0;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  static void Close(const Pair& pair) {
    for (int fd : {pair.Client, pair.Upstream}) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }
  void Loop() {
    std::vector<uint8_t> buffer(1 << 16);
    while (!stop_.load()) {
      std::vector<pollfd> polled{{listener_, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        polled.push_back({pair.Client, static_cast<short>(pair.Connected ? POLLIN : 0), 0});
        polled.push_back({pair.Upstream, static_cast<short>(pair.Connected ? POLLIN : POLLOUT), 0});
      }
      if (poll(polled.data(), polled.size(), 50) <= 0) continue;
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        if (Relay(pairs_[i], polled[1 + 2 * i].revents, polled[2 + 2 * i].revents, buffer))
          kept.push_back(pairs_[i]);
        else
          Close(pairs_[i]);
      }
      pairs_.swap(kept);
      if (polled[0].revents != 0) Accept();
    }
  }
  void Accept() {
    for (int client; (client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      Pair pair;
      pair.Client = client;
      pair.Upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const sockaddr_in address = Loopback(target_);
      pair.CutAt = 2 + random_() % 2;
      pair.How = random_() % 3;
      if (connect(pair.Upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
          errno == EINPROGRESS)
        pairs_.push_back(pair);
      else
        Close(pair);
    }
  }
  // Passes what arrived either way; false once the pair is to be closed.
  static bool Relay(Pair& pair, short clientEvents, short upstreamEvents, std::vector<uint8_t>& buffer) {
    if (!pair.Connected) {
      if (upstreamEvents == 0) return true;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(pair.Upstream, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
      fcntl(pair.Upstream, F_SETFL, fcntl(pair.Upstream, F_GETFL) & ~O_NONBLOCK);
      pair.Connected = true;
      return true;
    }
    if (upstreamEvents != 0) {
      const ssize_t n = recv(pair.Upstream, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !SendAll(pair.Client, buffer.data(), static_cast<size_t>(n))) return false;
    }
    if (clientEvents != 0) {
      const ssize_t n = recv(pair.Client, buffer.data(), buffer.size(), 0);
      if (n <= 0) return false;
      const bool cut = ++pair.Pieces == pair.CutAt;
      const size_t passed = !cut ? size_t(n) : pair.How == 0 ? size_t(n) : pair.How == 1 ? size_t(n) / 2 : 0;
      if (!SendAll(pair.Upstream, buffer.data(), passed) || cut) return false;
    }
    return true;
  }

  uint16_t target_, port_ = 0;
  int listener_ = -1;
  std::mt19937 random_;
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;  // the loop's
  std::thread thread_;
};

// ------------------------------------------------------------ the fixture

// Each client of the storm appends to a table of its own, so that the storm
// is about connections, not about waits for one table's lock.
constexpr int kStormClients = 20;
std::string StormTable(int client) { return "storm" + std::to_string(client); }


class ServerFaultTest : public EngineFolderTest {
 protected:
  void SetUp() override {
    TestDatabase local(engine, folder.Path());
    Sql(*local.Db, "CREATE TABLE laps (k INTEGER, who VARCHAR(20))");
    for (uint32_t k = 1; k <= kLapRows; ++k)
      Sql(*local.Db, "INSERT INTO laps (k, who) VALUES (" + std::to_string(k) + ", 'kart')");
    Sql(*local.Db, "CREATE TABLE notes (n INTEGER, b BLOB)");
    for (int n = 1; n <= kStormClients; ++n) Sql(*local.Db, "CREATE TABLE " + StormTable(n) + " (k INTEGER)");
  }
  void TearDown() override {
    server.reset();
    engine.ServerLogEventHandler = nullptr;
  }

  // The server with the test configuration: dead sessions are looked for
  // every second and `maxDead` of them kept. Connections keep the default
  // time-out of minutes: a live client that the loaded machine holds between
  // two requests must not lose its connection, for with no dead session kept
  // its session is swept and its re-connection refused. A killed client's
  // connection ends at once without one.
  void StartServer(uint16_t maxDead, int32_t threadCache = 0) {
    WriteConfiguration(maxDead);
    engine.ServerLogEventHandler = [this](const TLogRecord& record) {
      std::lock_guard<std::mutex> guard(logLock);
      log.emplace_back(reinterpret_cast<const char*>(record.Data + 11), record.Data[10]);
    };
    server = std::make_unique<InProcessServer>(engine, folder.Path(), scratch.Path(), 1, threadCache);
  }
  void WriteConfiguration(uint16_t maxDead) {
    TOstrakServerConfiguration configuration(engine, [](uint8_t, uint8_t, const std::string&) {}, "");
    configuration.SetConfigFileName(scratch.File("dbsrvr.scf"));
    configuration.SetConfigPassword(platform::kDbDefaultPassword);
    ASSERT_TRUE(configuration.LoadServerConfiguration());
    TOstrakConfigServerSettings settings;
    configuration.GetServerSettings(settings);
    settings.DeadSessionCheckInterval = 1;
    settings.MaxDeadSessions = maxDead;
    settings.TempDirectory = scratch.Path();
    configuration.ModifyServerSettings(settings);
    configuration.SaveServerConfiguration();
  }
  uint16_t Port() { return server->Port(); }
  TOstrakServerManager& Manager() { return server->Manager(); }
  size_t Logged(const std::string& message) {
    std::lock_guard<std::mutex> guard(logLock);
    return static_cast<size_t>(std::count(log.begin(), log.end(), message));
  }
  // A child that connects once it reads the port, and stops at `point`.
  std::unique_ptr<Child> StoppingChild(StopPoint point) {
    auto child = std::make_unique<Child>([this, point](Child& self) {
      const auto port = static_cast<uint16_t>(std::stoi(self.AwaitSignal()));
      RunUntilStopped(self, engine, port, point);
    });
    watchdog.Guard(child->Pid());
    return child;
  }
  // A new client is served: the server's name, the lap table read; then it
  // logs out.
  void ExpectServed() {
    Client c = Connect(engine, Port());
    EXPECT_EQ(c.Session->GetRemoteServerName(), "Track");
    EXPECT_EQ(Sql(*c.Db, "SELECT k FROM laps").size(), kLapRows);
    c.Session->Logout();
  }
  // A table "big" of one row whose BLOB holds `size` bytes.
  void MakeBigTable(uint32_t size) {
    TestDatabase local(engine, folder.Path());
    Sql(*local.Db, "CREATE TABLE big (n INTEGER, b BLOB, BLOB BLOCK SIZE 65536)");
    AppendBlobRow(*local.Db, "big", size);
  }

  Watchdog watchdog{240};
  TempFolder scratch;
  std::mutex logLock;
  std::vector<std::string> log;
  std::unique_ptr<InProcessServer> server;
};

// ------------------------------------------------------------ kills

struct KillCase {
  const char* name;
  StopPoint point;
};

class ServerFaultKill : public ServerFaultTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(ServerFaultKill, OthersAreServedAndTheDeadSessionIsSweptWithoutLeaks) {
  const KillCase& k = GetParam();
  if (k.point == StopPoint::InBigReply) MakeBigTable(kBigReply);
  auto child = StoppingChild(k.point);
  StartServer(0);
  const int tasks = TaskCount(), descriptors = OpenDescriptorCount();

  child->Signal(std::to_string(Port()));
  ASSERT_EQ(child->ReadLine(), "ready");
  EXPECT_EQ(Manager().GetSessionCount(), 1);
  ExpectServed();  // while the child's request hangs
  child->Kill(SIGKILL);
  EXPECT_EQ(child->Wait(), 128 + SIGKILL);

  EXPECT_TRUE(PollUntil([&] { return Manager().GetSessionCount() == 0 && Logged("Dead session removed") == 1; }))
      << Manager().GetSessionCount() << " sessions";
  EXPECT_TRUE(PollUntil([&] { return TaskCount() == tasks && OpenDescriptorCount() == descriptors; }))
      << TaskCount() << " threads (" << tasks << " at the start), " << OpenDescriptorCount() << " descriptors ("
      << descriptors << ")";
  ExpectServed();
}

INSTANTIATE_TEST_SUITE_P(ServerFaultPoints, ServerFaultKill,
                         ::testing::Values(KillCase{"InHeader", StopPoint::InHeader},
                                           KillCase{"InBody", StopPoint::InBody},
                                           KillCase{"InFilterCallback", StopPoint::InFilterCallback},
                                           KillCase{"InBigReply", StopPoint::InBigReply}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ appends

class ServerFaultAppend : public ServerFaultTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(ServerFaultAppend, LeavesNoRowOrOneWholeRowInASoundTable) {
  const KillCase& k = GetParam();
  auto child = StoppingChild(k.point);
  StartServer(0);
  child->Signal(std::to_string(Port()));
  ASSERT_EQ(child->ReadLine(), "ready");
  child->Kill(SIGKILL);
  child->Wait();
  EXPECT_TRUE(PollUntil([&] { return Manager().GetSessionCount() == 0; }));
  server.reset();

  TestDatabase local(engine, folder.Path());
  {
    std::unique_ptr<TOstrakCursor> verifier(TOstrakCursor::Create(local.Db.get(), false));
    verifier->SetTableName("notes");
    verifier->Exclusive = true;
    EXPECT_TRUE(verifier->RepairTable(true, false, false, false, false)) << "verify found damage";
  }
  auto notes = OpenTable(*local.Db, "notes");
  const uint32_t rows = notes->GetRecordCount();
  if (k.point == StopPoint::InAppendSend) {
    EXPECT_EQ(rows, 0u) << "a torn request never runs";
  }
  ASSERT_LE(rows, 1u);
  if (rows == 0) return;
  std::vector<uint8_t> record(notes->GetRecordSize());
  notes->SetToBegin();
  ASSERT_EQ(notes->GetNextRecord(record.data()), 0);
  int32_t n = 0;
  bool isNull = false;
  notes->GetFieldValue(1, record.data(), &n, isNull);
  EXPECT_EQ(n, 7);
  uint32_t size = 0, read = 0;
  notes->OpenBlob(2, record.data(), kBlobRead, false, true, size);
  ASSERT_EQ(size, kAppendBlob);
  std::vector<uint8_t> bytes(size);
  notes->GetBlob(2, record.data(), 0, bytes.data(), size, read, false);
  EXPECT_EQ(read, size);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), kAppendByte), static_cast<ptrdiff_t>(size));
  notes->FreeBlob(2, record.data(), false);
}

INSTANTIATE_TEST_SUITE_P(ServerFaultPoints, ServerFaultAppend,
                         ::testing::Values(KillCase{"WhileSending", StopPoint::InAppendSend},
                                           KillCase{"AfterSending", StopPoint::AfterAppendSent}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ a reader that stops

// The reply is far larger than what the sockets' buffers hold, so the
// server's send stays blocked until the stop ends it.
TEST_F(ServerFaultTest, StopReturnsWhileAClientStopsReading) {
  MakeBigTable(kStalledReply);
  auto child = StoppingChild(StopPoint::InBigReply);
  const int tasks = TaskCount(), descriptors = OpenDescriptorCount();
  StartServer(0);
  child->Signal(std::to_string(Port()));
  ASSERT_EQ(child->ReadLine(), "ready");
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20)) << "the stop waited for the stalled send";
  EXPECT_TRUE(PollUntil([&] { return TaskCount() == tasks && OpenDescriptorCount() == descriptors; }))
      << TaskCount() << " threads (" << tasks << "), " << OpenDescriptorCount() << " descriptors (" << descriptors
      << ")";
}

// ------------------------------------------------------------ a reconnection storm

int LoadScale() {
  const char* text = std::getenv("KORVEX_LOAD_SCALE");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 1;
}

// What one client of the storm saw: keys whose append was answered, keys
// whose outcome it cannot know (the connection went while the append was
// out), and how often it reconnected.
struct StormClient {
  std::vector<int32_t> Answered, Unknown;
  std::map<uint16_t, int> Errors;
  int Reconnects = 0;
};

constexpr int kStormKeySpan = 100000;
// "Cannot lock the session".
constexpr uint16_t kSessionBusy = 10243;

// A client of the storm, logged in straight to the server (logins are slow
// on purpose, so they all happen before the storm), whose connections go
// through the proxy from then on.
struct StormSession {
  StormSession(TOstrakEngineManager& engine, uint16_t serverPort, uint16_t proxyPort, int number)
      : Number(number), C(Connect(engine, serverPort)), Cursor(OpenTable(*C.Db, StormTable(number))) {
    C.Session->RemotePort = proxyPort;
    C.Session->Disconnect();
  }
  // Appends new keys until the proxy cut the connection `cuts` times.
  void Run(int cuts, StormClient& out) {
    C.Session->OnReconnect = [&out](bool& goOn, bool&) {
      ++out.Reconnects;
      goOn = true;
    };
    const int64_t deadline = platform::MonotonicMs() + 180'000;
    for (int i = 0; out.Reconnects < cuts && i < kStormKeySpan && platform::MonotonicMs() < deadline; ++i) {
      const int32_t key = Number * kStormKeySpan + i;
      std::vector<uint8_t> record = NewRecord(*Cursor, key);
      const uint16_t code =
          ErrorCodeOf([&] { Cursor->AppendRecord(record.data(), false, true, false, false, false); });
      (code == 0 ? out.Answered : out.Unknown).push_back(key);
      if (code != 0) ++out.Errors[code];
    }
  }

  int Number;
  Client C;
  std::unique_ptr<TOstrakCursor> Cursor;
};

TEST_F(ServerFaultTest, AReconnectionStormLeavesNoDuplicateRow) {
  // Cached connection threads: the listener's short queue would otherwise
  // overflow while it starts a thread for each re-connection. The clients
  // and their re-connections all come from one address here, their logins'
  // hashes all at once.
  engine.ServerPreLoginPerAddress = 256;
  engine.ServerPreLoginTotal = 256;
  engine.ServerLoginTimeoutSeconds = 120;
  StartServer(64, kStormClients);
  CuttingProxy proxy(Port(), 20261214);
  const int cuts = 50 * LoadScale();
  std::vector<StormClient> clients(kStormClients);
  std::latch loggedIn(kStormClients);
  std::vector<std::thread> threads;
  for (int n = 0; n < kStormClients; ++n)
    threads.emplace_back([&, n] {
      std::unique_ptr<StormSession> session;
      try {
        session = std::make_unique<StormSession>(engine, Port(), proxy.Port(), n + 1);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "client " << n + 1 << " did not log in: " << e.what();
      }
      loggedIn.arrive_and_wait();
      try {
        if (session) session->Run(cuts, clients[n]);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "client " << n + 1 << ": " << e.what();
      }
    });
  for (std::thread& t : threads) t.join();

  Client reader = Connect(engine, Port());
  std::vector<int32_t> rows;
  for (int n = 1; n <= kStormClients; ++n) {
    const std::vector<int32_t> some = Sql(*reader.Db, "SELECT k FROM " + StormTable(n));
    rows.insert(rows.end(), some.begin(), some.end());
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end()) << "a row was appended twice";
  const std::set<int32_t> present(rows.begin(), rows.end());
  size_t unknownPresent = 0;
  for (int n = 0; n < kStormClients; ++n) {
    const StormClient& c = clients[n];
    EXPECT_GE(c.Reconnects, cuts) << "client " << n + 1 << " ran out of time";
    for (int32_t key : c.Answered) EXPECT_EQ(present.count(key), 1u) << "answered append " << key << " is missing";
    for (int32_t key : c.Unknown) unknownPresent += present.count(key);
    // Lost with the connection, or refused a take-over while the old
    // connection's thread still held the session (a loaded machine).
    for (const auto& [code, count] : c.Errors)
      EXPECT_TRUE(code == OSTRAK_REMOTECOMMLOST || code == kSessionBusy)
          << count << " appends of client " << n + 1 << " failed with " << code;
  }
  size_t attempted = 0;
  for (const StormClient& c : clients) attempted += c.Answered.size() + c.Unknown.size();
  EXPECT_LE(rows.size(), attempted);
  std::printf("storm: %zu appends, %zu rows, %zu of the unanswered ran\n", attempted, rows.size(), unknownPresent);
  reader.Session->Logout();
}

}  // namespace
}  // namespace ostrak::testing
