// The server under load over loopback, in this test program: a hundred
// clients at once (the default connection limit), each running a whole
// session (handshake, login, database, cursor, block reads, appends,
// parameterised SELECTs, logout) with exact record counts, in the clear and
// enciphered with compression; the refused client past the limit; the
// server's threads and descriptors under load and after connection churn;
// floods of sockets that send nothing or stall inside a header, which the
// server closes itself while a well-behaved client is still served.
//
// The clients read one table and append to another: block reads beside
// page splits of the same table are not safe yet (the disabled case).
// Every loop is bounded in count; every wait has a hang bound far beyond a
// slow run. KORVEX_LOAD_SCALE (default 1) multiplies the scripts' rounds,
// the churn cycles and the flood sockets for longer local runs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "platform/FdWait.h"
#include "tests/dbengine/server/ServerTestSupport.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

constexpr uint32_t kSeeded = 2000;       // laps 1 .. kSeeded before the clients come
constexpr int32_t kBlock = 100;          // records per block read
constexpr uint32_t kBlocks = 20;         // block reads per round
constexpr uint32_t kAppends = 10;        // appends per round
constexpr int32_t kSelected = 20;        // seeded laps a SELECT picks
constexpr uint32_t kAppendBase = 100000; // appended laps lie above this, apart per client
constexpr int64_t kHangMs = 120000;      // a wait this long is a hang, not a slow run
constexpr int32_t kThreadCache = 16;     // idle connection threads the server keeps
constexpr int kChurners = 4;             // clients churning side by side

uint32_t Scale() {
  const char* text = std::getenv("KORVEX_LOAD_SCALE");
  const int value = text != nullptr ? std::atoi(text) : 1;
  return value > 0 ? static_cast<uint32_t>(value) : 1u;
}

// Floods and crowds need more descriptors than a shell's usual 1024.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void RunStatement(TOstrakDatabaseManager* db, const std::string& sql) {
  TOstrakStatementManager statement(db);
  statement.Prepare(sql, 1, 1);
  TOstrakCursor* none = nullptr;
  std::string plan;
  statement.Execute(none, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
}

// Two tables keyed on an integer n, written by a local session before the
// server runs: "laps" with laps 1 .. kSeeded, which the clients read, and
// "passings", empty, which they append to.
void SeedTables(TOstrakEngineManager& engine, const std::string& folder) {
  TOstrakSessionManager session(&engine);
  TOstrakDatabaseManager* db = session.OpenDataDirectory(folder, folder, false, false, false);
  RunStatement(db, "CREATE TABLE laps (n INTEGER, PRIMARY KEY (n))");
  RunStatement(db, "CREATE TABLE passings (n INTEGER, PRIMARY KEY (n))");
  std::unique_ptr<TOstrakCursor> laps(TOstrakCursor::Create(db, false));
  laps->SetTableName("laps");
  laps->Open();
  std::vector<uint8_t> record(laps->GetRecordSize());
  db->StartTransaction(false, {});
  for (int32_t n = 1; n <= static_cast<int32_t>(kSeeded); ++n) {
    laps->ClearRecordBuffer(record.data());
    laps->SetFieldValue(1, record.data(), &n, false, 0);
    laps->AppendRecord(record.data(), false, true, false, false, false);
  }
  db->Commit(false, true, false);
  laps->Close();
  laps.reset();  // before its database, which would free it
  session.CloseDataDirectory(db, false);
}

int32_t LapOf(const TOstrakCursor& cursor, const uint8_t* record) {
  int32_t n = 0;
  bool isNull = true;
  cursor.GetFieldValue(1, record, &n, isNull);
  return isNull ? -1 : n;
}

struct ClientOptions {
  bool Encrypted = false;
  uint8_t Compression = 0;
  const char* AppendTable = "passings";
};

std::unique_ptr<TOstrakCursor> OpenCursor(TOstrakDatabaseManager* db, const std::string& table) {
  std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(db, false));
  cursor->SetTableName(table);
  cursor->Open();
  return cursor;
}

// One client's session and its script; every failure is kept as text.
class LoadClient {
 public:
  LoadClient(TOstrakEngineManager& engine, uint16_t port, uint32_t number, const ClientOptions& options)
      : number_(number), appendTable_(options.AppendTable), session_(MakeRemoteSession(engine, port)) {
    session_->SetRemoteEncryption(options.Encrypted);
    session_->RemoteCompression = options.Compression;
  }
  ~LoadClient() {
    statement_.reset();
    reader_.reset();
    writer_.reset();
    session_.reset();
  }

  void Connect() {
    session_->Connect();
    session_->Login();
    session_->SendSessionParams();
  }
  // `rounds` times: 20 block reads of 100, 10 appends, 3 SELECTs.
  void Work(uint32_t rounds) {
    Phase = "opening";
    db_ = session_->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
    reader_ = OpenCursor(db_, "laps");
    writer_ = OpenCursor(db_, appendTable_);
    statement_ = std::make_unique<TOstrakStatementManager>(db_);
    // A live result: the server filters the table rather than copying it.
    statement_->RequestLive = true;
    statement_->Prepare("SELECT n FROM laps WHERE n >= ? AND n < ?", 1, 1);
    for (uint32_t round = 0; round < rounds && Error.empty(); ++round) {
      Phase = "block reads";
      ReadBlocks();
      Phase = "appends";
      Append(round);
      Phase = "SELECTs";
      Select();
    }
    reader_.reset();
    writer_.reset();
    statement_.reset();
    session_->CloseDataDirectory(db_, false);
  }
  void Logout() {
    Phase = "logout";
    session_->Logout();
  }

  std::string Error;
  std::string Phase = "connecting";  // where an error came from
  uint32_t RecordsRead = 0;
  uint32_t Appended = 0;
  uint32_t RowsSelected = 0;

 private:
  void Fail(const std::string& what) {
    if (Error.empty()) Error = "client " + std::to_string(number_) + ": " + what;
  }

  // The seeded laps in key order, block by block.
  void ReadBlocks() {
    const uint16_t size = reader_->GetRecordSize();
    std::vector<uint8_t> records(size_t(kBlock) * size), marks(size_t(kBlock) * reader_->GetBookmarkSize());
    for (uint32_t b = 0; b < kBlocks; ++b) {
      int32_t count = kBlock;
      if (b == 0) {
        reader_->ReadFirstRecordBlock(count, records.data(), marks.data());
      } else {
        reader_->ReadNextRecordBlock(count, records.data(), marks.data());
      }
      if (count != kBlock) return Fail("block " + std::to_string(b) + " held " + std::to_string(count));
      for (int32_t i = 0; i < count; ++i) {
        const int32_t expected = static_cast<int32_t>(b) * kBlock + i + 1;
        if (LapOf(*reader_, &records[size_t(i) * size]) != expected) {
          return Fail("block " + std::to_string(b) + " out of order at " + std::to_string(expected));
        }
      }
      RecordsRead += static_cast<uint32_t>(count);
    }
  }

  int32_t OwnLap(uint32_t round, uint32_t k) const {
    return static_cast<int32_t>(kAppendBase + (number_ * 1000 + round) * kAppends + k);
  }

  void Append(uint32_t round) {
    std::vector<uint8_t> record(writer_->GetRecordSize());
    for (uint32_t k = 0; k < kAppends; ++k) {
      const int32_t n = OwnLap(round, k);
      writer_->ClearRecordBuffer(record.data());
      writer_->SetFieldValue(1, record.data(), &n, false, 0);
      writer_->AppendRecord(record.data(), false, true, false, false, false);
      ++Appended;
    }
  }

  // The rows of the prepared SELECT for from <= n < to.
  uint32_t Rows(int32_t from, int32_t to) {
    TOstrakFieldDesc defs[2];
    uint8_t record[10] = {};
    for (int i = 0; i < 2; ++i) {
      defs[i].SetDataType(kTypeInteger);
      defs[i].SetSize(4);
      defs[i].SetOffset(static_cast<uint16_t>(i * 5));
      record[i * 5] = 1;
    }
    std::memcpy(record + 1, &from, 4);
    std::memcpy(record + 6, &to, 4);
    TOstrakCursor* result = nullptr;
    std::string plan;
    statement_->Execute(result, 2, defs, record, sizeof record, nullptr, false, plan, false, false, false);
    return result == nullptr ? 0 : result->GetRecordCount();
  }

  void Select() {
    // Two ranges of seeded laps, and the gap above them, which stays empty.
    const int32_t from = static_cast<int32_t>(number_ % 97) * kSelected + 1;
    const struct {
      int32_t From, To;
      uint32_t Expected;
    } cases[] = {{from, from + kSelected, uint32_t(kSelected)},
                 {from + 3, from + 3 + kSelected / 2, uint32_t(kSelected / 2)},
                 {static_cast<int32_t>(kSeeded) + 1, static_cast<int32_t>(kAppendBase), 0}};
    for (const auto& c : cases) {
      const uint32_t rows = Rows(c.From, c.To);
      if (rows != c.Expected) {
        return Fail("SELECT of " + std::to_string(c.From) + " .. " + std::to_string(c.To) + " gave " +
                    std::to_string(rows) + " rows");
      }
      RowsSelected += rows;
    }
  }

  uint32_t number_;
  std::string appendTable_;
  std::unique_ptr<TOstrakSessionManager> session_;
  TOstrakDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOstrakCursor> reader_, writer_;
  std::unique_ptr<TOstrakStatementManager> statement_;
};

// Runs `body` and keeps what it raised.
void Guarded(LoadClient& client, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    if (client.Error.empty()) client.Error = client.Phase + ": " + e.what();
  }
}

// The threads and descriptors of this process once they hold still (a
// connection just ended may still be closing on the server's side).
struct Counts {
  int Tasks = 0;
  int Descriptors = 0;
};

Counts Settled() {
  Counts now{TaskCount(), OpenDescriptorCount()};
  int still = 0;
  Within(kHangMs, [&] {
    const Counts next{TaskCount(), OpenDescriptorCount()};
    still = next.Tasks == now.Tasks && next.Descriptors == now.Descriptors ? still + 1 : 0;
    now = next;
    return still >= 10;
  });
  return now;
}

class ServerLoad : public EngineFolderTest {
 protected:
  void SetUp() override {
    RaiseDescriptorLimit(8192);
    // A hundred clients of one address log in at once here; a site's
    // copies come from addresses of their own. Their hundred hashes, a few
    // at a time, may take longer than a login is given on a loaded machine.
    engine.ServerPreLoginPerAddress = 256;
    engine.ServerPreLoginTotal = 256;
    engine.ServerLoginTimeoutSeconds = 120;
    SeedTables(engine, folder.Path());
    server = std::make_unique<InProcessServer>(engine, folder.Path(), scratch.Path(), 1, kThreadCache);
  }
  void TearDown() override { server.reset(); }

  TOstrakServerConfiguration& Config() { return server->Manager().Configuration(); }
  uint16_t Port() { return server->Port(); }

  // A whole session, once, so that what the server opens for good (the
  // table's files, the log) is open before the counts are taken.
  void WarmUp() {
    LoadClient client(engine, Port(), nextClient_++, {});
    Guarded(client, [&] {
      client.Connect();
      client.Work(1);
      client.Logout();
    });
    ASSERT_EQ(client.Error, "");
  }

  // Records of `table`, read through a session of its own.
  uint32_t CountOf(const std::string& table) {
    auto session = LoggedInSession(engine, Port());
    TOstrakDatabaseManager* db = session->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
    const uint32_t count = OpenCursor(db, table)->GetRecordCount();
    session->CloseDataDirectory(db, false);
    session->Logout();
    return count;
  }

  // Thread and descriptor counts come back to where they were: the
  // server's connection threads ended or idle in its cache, every socket
  // closed.
  void ExpectCountsBack(const Counts& before) {
    EXPECT_TRUE(Within(kHangMs, [&] { return TaskCount() <= before.Tasks + kThreadCache; }))
        << TaskCount() << " threads against " << before.Tasks;
    // Fewer is no leak: a file the server held at the start (a table it
    // let go of meanwhile) may be closed.
    EXPECT_TRUE(Within(kHangMs, [&] { return OpenDescriptorCount() <= before.Descriptors; }))
        << OpenDescriptorCount() << " descriptors against " << before.Descriptors;
  }

  // `clients` clients at once: all connect and log in, the one past the
  // limit is refused while they are, then all run the script and log out.
  void RunCrowd(uint32_t clients, const ClientOptions& options, bool tryOneMore) {
    WarmUp();
    const uint32_t rounds = Scale();
    const uint32_t appendedBefore = CountOf(options.AppendTable);
    const Counts before = Settled();
    std::vector<std::unique_ptr<LoadClient>> crowd;
    for (uint32_t i = 0; i < clients; ++i) {
      crowd.push_back(std::make_unique<LoadClient>(engine, Port(), nextClient_++, options));
    }
    std::atomic<uint32_t> connected{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& client : crowd) {
      threads.emplace_back([&, c = client.get()] {
        Guarded(*c, [&] { c->Connect(); });
        ++connected;
        Within(kHangMs, [&] { return go.load(); });
        if (!c->Error.empty()) return;
        Guarded(*c, [&] {
          c->Work(rounds);
          c->Logout();
        });
      });
    }
    const bool allConnected = Within(kHangMs, [&] { return connected.load() == clients; });
    EXPECT_TRUE(allConnected);
    // The server's threads beyond those it had: one per connection, and its
    // idle cache at most; the clients' own threads are the rest.
    const int serverThreads = TaskCount() - before.Tasks - static_cast<int>(clients);
    EXPECT_LE(serverThreads, static_cast<int>(clients) + kThreadCache);
    EXPECT_GE(server->Manager().GetConnectedSessionCount(), static_cast<int32_t>(clients));
    if (tryOneMore) {
      auto extra = MakeRemoteSession(engine, Port());
      extra->SetRemoteEncryption(options.Encrypted);
      EXPECT_EQ(ErrorCodeOf([&] { extra->Connect(); }), OSTRAK_REMOTEMAXCONNECT);
      EXPECT_FALSE(extra->Connected);
    }
    go = true;
    for (std::thread& t : threads) t.join();
    for (const auto& c : crowd) {
      EXPECT_EQ(c->Error, "");
      EXPECT_EQ(c->RecordsRead, kBlocks * uint32_t(kBlock) * rounds);
      EXPECT_EQ(c->Appended, kAppends * rounds);
      EXPECT_EQ(c->RowsSelected, uint32_t(kSelected + kSelected / 2) * rounds);
    }
    crowd.clear();
    EXPECT_EQ(CountOf(options.AppendTable), appendedBefore + clients * kAppends * rounds);
    ExpectCountsBack(before);
    EXPECT_EQ(server->Manager().GetSessionCount(), 0);
  }

  void Flood(size_t bytes);

  TempFolder scratch;
  std::unique_ptr<InProcessServer> server;

 private:
  uint32_t nextClient_ = 0;  // each client appends laps of its own
};

TEST_F(ServerLoad, AHundredClientsAtOnceAndTheNextOneRefused) {
  ASSERT_EQ(Config().MaxConnections.load(), 100);
  RunCrowd(100, {}, true);
}

TEST_F(ServerLoad, AHundredEncipheredCompressedClients) { RunCrowd(100, {true, 6}, true); }

// Other sessions' appends split the leaf a reader's block walks: the walk
// goes on from its own record wherever the split put it.
TEST_F(ServerLoad, BlockReadsBesideAppendsToTheSameTable) {
  ClientOptions sameTable;
  sameTable.AppendTable = "laps";
  RunCrowd(10, sameTable, false);
}

// A bare handshake over the message format, and the logout that ends it.
void HandshakeAndLogout(uint16_t port) {
  TestClient client(port);
  client.Send(REQUEST_CONNECTPARAMS, [](TOstrakRemoteMessage& m) {
    m.WriteI64(44600);
    m.WriteU8(0);
    m.WriteString("churn");
    m.WriteU32(1);
  });
  TOstrakRemoteMessage reply;
  if (!client.Receive(reply)) throw std::runtime_error("no handshake reply");
  if (reply.Header.Code != 0) throw std::runtime_error("handshake status " + std::to_string(reply.Header.Code));
  client.Send(REQUEST_LOGOUT);
  // The server frees the session; the connection is the client's to end.
}

// Runs `cycle` `count` times over kChurners threads; the failures.
uint32_t Churn(uint32_t count, const std::function<void()>& cycle) {
  std::atomic<uint32_t> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&] {
      while (next++ < count) {
        try {
          cycle();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failures.load();
}

TEST_F(ServerLoad, ConnectionChurnLeavesNoThreadOrDescriptorBehind) {
  WarmUp();
  const Counts before = Settled();
  EXPECT_EQ(Churn(2000 * Scale(), [&] { HandshakeAndLogout(Port()); }), 0u);
  EXPECT_EQ(Churn(200 * Scale(),
                  [&] {
                    auto session = LoggedInSession(engine, Port());
                    session->Logout();
                  }),
            0u);
  ExpectCountsBack(before);
  EXPECT_TRUE(Within(kHangMs, [&] { return server->Manager().GetSessionCount() == 0; }));
}

// Sockets that connect and then send nothing, or `bytes` of a header and
// stall: the server closes each itself (its time-out is 2 s; the bound here
// only tells a hang) while a well-behaved client, asking without pause so
// that its own connection never idles into the time-out, gets every reply.
void ServerLoad::Flood(size_t bytes) {
  Config().ConnectionTimeout = 2;
  WarmUp();
  auto good = LoggedInSession(engine, Port());
  const Counts before = Settled();
  std::atomic<bool> done{false};
  uint32_t replies = 0, requests = 0;
  std::string error;
  std::thread asker([&] {
    try {
      while (!done.load() && requests < 1000000) {
        ++requests;
        if (good->GetRemoteServerName() == "Track") ++replies;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  const std::vector<uint8_t> partial(bytes, 0x5A);
  std::vector<std::unique_ptr<TestClient>> flood;
  const uint32_t sockets = 500 * Scale();
  for (uint32_t i = 0; i < sockets; ++i) {
    flood.push_back(std::make_unique<TestClient>(Port()));
    if (!partial.empty()) flood.back()->SendRaw(partial);
  }
  uint32_t closed = 0;
  for (uint32_t i = 0; i < sockets; ++i) {
    if (flood[i]->ClosedByServer(30000)) ++closed;
  }
  done = true;
  asker.join();
  EXPECT_EQ(closed, sockets);
  EXPECT_EQ(error, "");
  EXPECT_GT(requests, 0u);
  EXPECT_EQ(replies, requests);
  flood.clear();
  ExpectCountsBack(before);
  good->Logout();
}

TEST_F(ServerLoad, IdleFlood) { Flood(0); }

TEST_F(ServerLoad, PartialHeaderFlood) { Flood(10); }

// The same crowd, smaller, for the thread checker.
class ThreadedServerLoad : public ServerLoad {};

TEST_F(ThreadedServerLoad, TenClientsAtOnce) {
  for (const ClientOptions& options : {ClientOptions{}, ClientOptions{true, 6, "passings"}}) RunCrowd(10, options, false);
}

}  // namespace
}  // namespace ostrak::testing

