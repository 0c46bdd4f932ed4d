// A connection over lists of values and a server host over tables, so that
// sessions, handlers and callback routines run without sockets.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/server/ServerConnection.h"
#include "dbengine/server/SessionHost.h"

namespace ostrak::testing {

using Values = std::vector<std::string>;

// Copies the number's bytes as they lie in memory, so T must be trivially copyable and the string
// is sizeof(T) long. On a little-endian machine, Value(uint16_t{5}) gives the two bytes 5, 0.
template <class T>
std::string Value(T number) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &number, sizeof(T));
  return bytes;
}
// Reverses Value for the same T. Only the smaller of the two sizes is copied: a short string
// leaves the other bytes of the zeroed value at 0, a longer one has its tail ignored, and an empty
// one gives 0.
template <class T>
T Number(const std::string& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T) < bytes.size() ? sizeof(T) : bytes.size());
  return value;
}

// One callback as ExchangeCallback recorded it; the same record is handed to Answer.
struct SentCallback {
  uint16_t Kind = 0;
  Values Items;  // the values after the kind
  bool Awaited = false;
};

// A test loads a request with Set, runs the code under test, then looks at the public fields.
// Reads take values off the front of Request, writes append to Reply, and nothing blocks or leaves
// the process.
class FakeConnection : public IOstrakServerConnection {
 public:
  int64_t Version = 44600;
  bool IsEncrypted = true;
  std::string Address = "127.0.0.1";
  std::string Computer = "PC1_100";
  uint32_t ClientThread = 7;
  bool Stop = false;
  bool Closed = false;

  Values Request;             // values not read yet
  // Stays 0xFFFF until a reply is packed or an error reply is sent, which lets a test tell "no
  // reply" from any status set since.
  uint16_t Status = 0xFFFF;   // of the last packed reply
  Values Reply;               // under construction, then packed
  // -1 means that no error reply was sent since the last Set, while 0 is an exception that is no
  // engine error.
  int ErrorCode = -1;         // engine code of the last error reply (0: plain)
  bool InvalidRequest = false;
  std::vector<SentCallback> Callbacks;
  // Answers a callback (nullopt: no answer). May serve nested requests.
  std::function<std::optional<Values>(const SentCallback&)> Answer;

  // Starts the next request on the same connection. Callbacks, Closed, the last error's texts and
  // the attached session are kept, so a test that sends several requests sees the callbacks of
  // them all.
  void Set(Values values) {
    Request.assign(values.begin(), values.end());
    Status = 0xFFFF;
    Reply.clear();
    ErrorCode = -1;
    InvalidRequest = false;
  }

  int64_t ClientVersion() const override { return Version; }
  bool ConnectionEncrypted() const override { return IsEncrypted; }
  std::string PeerAddress() const override { return Address; }
  std::string ClientComputerText() const override { return Computer; }
  uint32_t ClientThreadNumber() const override { return ClientThread; }
  uint32_t ServingThreadId() const override { return 4242; }
  uint32_t AttachedSession() const override { return handle_; }
  void SetAttachedSession(uint32_t handle) override { handle_ = handle; }
  bool Stopping() const override { return Stop; }
  void CloseConnection() override { Closed = true; }
  std::string ReadValue(size_t capacity) override;
  bool RequestValuesLeft() const override { return !Request.empty(); }
  void ResetReply() override { Reply.clear(); }
  // Held back in status_ until PackReply; a handler that sets a status but never packs leaves
  // Status at 0xFFFF.
  void SetReplyStatus(uint16_t status) override { status_ = status; }
  // Each call adds one element holding a copy of the bytes, so value boundaries stay visible to
  // the test and the caller may reuse its buffer.
  void WriteValue(const void* data, size_t size) override {
    Reply.emplace_back(static_cast<const char*>(data), size);
  }
  // Reply is left as it is, for the test to read after the handler returns.
  void PackReply() override { Status = status_; }
  // Sets Status directly, passing over a status the handler had staged, and drops values already
  // written.
  void SendInvalidRequestReply() override {
    InvalidRequest = true;
    Status = 11308;
    Reply.clear();
  }
  void SendErrorReply(const std::exception& error, const std::string& userName,
                      const std::string& additionalText) override;
  void WriteErrorInfo(const std::exception& error) override { WriteValue(error.what(), std::strlen(error.what())); }
  bool ExchangeCallback(uint16_t kind, const std::function<void()>& write, const std::function<void()>& read,
                        bool await) override;

  std::string LastErrorUser;
  std::string LastErrorInfo;

 private:
  uint32_t handle_ = 0;
  uint16_t status_ = 0;
};

// The lookups lower-case the names they are given but not the keys of the tables, so a test must
// fill these in lower case: a database stored as "Laps" is never found. The engine is held by
// reference and must outlive the host.
class FakeHost : public IOstrakSessionHost {
 public:
  explicit FakeHost(TOstrakEngineManager& engine, std::string tempDirectory)
      : engine_(engine), temp_(std::move(tempDirectory)) {}

  struct Db {
    std::string Directory;
    // The number is a mask of rights. Bit 0 decides whether the user gets the directory and sees
    // the database listed: with rights 6, GetDatabaseUser finds the user, but 6 & 1 is 0 and
    // GetDatabaseDirectory refuses.
    std::map<std::string, uint32_t> Users;  // lower-case names
  };
  std::map<std::string, Db> Databases;                          // lower-case names
  std::set<std::string> Administrators;                         // lower-case
  std::map<std::string, std::string> Passwords;                 // lower-case user -> password
  std::map<std::string, std::set<std::string>> Procedures;      // lower-case name -> users
  std::vector<TOstrakLogEntry> Log;
  // Time stands still unless a test assigns these fields, so checks that depend on elapsed time
  // give the same result on each run.
  int64_t MonotonicMs = 1000;
  // Counted in days, so 2.0 / 24 puts UTC two hours behind local time.
  double Local = 46000.5, Utc = 46000.5 - 2.0 / 24;

  TOstrakEngineManager& Engine() override { return engine_; }
  std::string ServerName() override { return "Track"; }
  std::string ServerDescription() override { return "Track server"; }
  std::string TempDirectory() override { return temp_; }
  int64_t MonotonicNowMs() override { return MonotonicMs; }
  double LocalNow() override { return Local; }
  double UtcNow() override { return Utc; }
  void LogEvent(const TOstrakLogEntry& entry) override { Log.push_back(entry); }
  bool IsAdministrator(const std::string& user) override;
  uint32_t GetDatabaseRights(const std::string& user, const std::string& database) override;
  bool GetDatabaseDirectory(const std::string& user, const std::string& database, std::string& directory) override;
  bool DatabaseExists(const std::string& database) override;
  bool GetDatabaseUser(const std::string& database, const std::string& user, uint32_t& rights) override;
  void GetDatabaseNamesForUser(const std::string& user, std::vector<std::string>& list) override;
  void GetProcedureNamesForUser(const std::string& user, std::vector<std::string>& list) override;
  bool CanExecuteProcedure(const std::string& user, const std::string& procedure) override;
  bool SetUserPassword(const std::string& user, const std::string& password) override;
  bool TakePasswordChange(const std::string&) override { return true; }

 private:
  TOstrakEngineManager& engine_;
  std::string temp_;
};

std::string Lower(std::string text);

}  // namespace ostrak::testing
