// Fixtures of the server tests: a recording host, a connection thread whose
// dispatcher echoes typed values, raises engine and plain errors and starts
// callback exchanges, a listener over loopback on an ephemeral port, and a
// client that speaks the message format through the engine's client socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/core/CustomSocket.h"
#include "dbengine/core/RemoteMessage.h"
#include "dbengine/server/BaseServerThread.h"
#include "dbengine/server/RequestBudget.h"
#include "dbengine/server/ServerHost.h"
#include "dbengine/server/ServerSocket.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/Md5Hex.h"

namespace ostrak::testing {

// Request codes of the test dispatcher.
enum TestRequest : uint16_t {
  kHandshake = 0,             // i64 client version, u8 encrypted -> u8 1
  kPing = 1,                  // no reply
  kEcho = 500,                // any values -> the same values
  kReplyOfSize = 501,         // u32 n -> one value of n bytes (n - 4 data bytes in all)
  kTyped = 502,               // u8 u16 u32 i64 f64 string(8) -> the same
  kEngineError = 503,         // u16 code, string table -> error reply
  kPlainError = 504,          // string message -> error reply 11279
  kCallback = 505,            // u16 kind -> string "before", u8 answer (0xDD default), u8 in-callback
  kWhere = 506,               // -> u8 in-callback, u8 in-handshake
  kLogin = 507,               // -> nothing; larger messages from now on
  kReject = 508,              // -> reply, then the connection closes
  kSlow = 509,                // -> a reply of 4 MiB (a reader that reads nothing blocks the send)
};

inline constexpr uint8_t kDefaultAnswer = 0xDD;

class RecordingHost : public IOstrakServerHost {
 public:
  std::atomic<uint32_t> TimeoutMs{5000};
  std::vector<uint8_t> Schedule;  // set before connections begin
  std::atomic<int> Detached{0};
  std::atomic<int> ThreadsMade{0};
  // The connection thread a listener gets; an echo thread by default.
  std::function<TOstrakServerClientThread*(TOstrakServerSocketWrapper&)> Factory;

  void LogEvent(const TOstrakServerLogEntry& entry) override;
  void GetKeySchedule(const void*& schedule, int32_t& size) override;
  uint32_t ConnectionTimeoutMs() override { return TimeoutMs.load(); }
  // The server's memory for replies; unbounded unless a test sets it.
  std::atomic<uint64_t> ReplyMemory{UINT64_MAX};
  TOstrakRequestBudget ReplyBudget{[this] { return ReplyMemory.load(); }};
  bool ClaimReplyMemory(uint64_t bytes, int64_t deadlineMs, const std::function<bool()>& stopping) override {
    return ReplyBudget.Claim(bytes, deadlineMs, stopping);
  }
  void ReleaseReplyMemory(uint64_t bytes) override { ReplyBudget.Release(bytes); }
  void DetachConnection(TOstrakBaseServerThread&) override { ++Detached; }
  TOstrakServerClientThread* CreateServerThread(TOstrakServerSocketWrapper& owner) override;

  std::vector<TOstrakServerLogEntry> Entries();
  // True when some entry's message contains `text`.
  bool Logged(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<TOstrakServerLogEntry> entries_;
};

// The key schedule of `password` as the server makes it (from its MD5).
std::vector<uint8_t> KeyScheduleOf(const std::string& password);

class EchoThread : public TOstrakBaseServerThread {
 public:
  EchoThread(TOstrakServerSocketWrapper& owner, RecordingHost& host);
  ~EchoThread() override;

 protected:
  void DispatchRequest(uint16_t requestCode, bool inCallback) override;
  void EndConnection() override;

 private:
  void Serve(uint16_t requestCode, bool inCallback);
  RecordingHost& host_;
};

// A started engine, a host and a listener on 127.0.0.1 and an ephemeral port.
class ServerFixture {
 public:
  explicit ServerFixture(int32_t threadCacheSize = 10, int32_t capacity = 4096);
  ~ServerFixture();
  uint16_t Port() { return Socket.GetBoundPort(); }

  StartedEngine Engine;
  RecordingHost Host;
  TOstrakServerSocket Socket;
};

// A client of the message format over the engine's client socket.
class TestClient {
 public:
  explicit TestClient(uint16_t port, int64_t version = 44600);

  // Packs and sends a request whose values `write` adds; the handshake
  // request goes in the clear, later ones enciphered once Encrypt is on.
  void Send(uint16_t code, const std::function<void(TOstrakRemoteMessage&)>& write = {}, uint8_t usedLevel = 0,
            uint8_t sessionLevel = 0);
  void SendRaw(const std::vector<uint8_t>& bytes);
  // The next message, unpacked (false: closed or nothing within the time).
  // `raw` receives its bytes as they came.
  bool Receive(TOstrakRemoteMessage& message, std::vector<uint8_t>* raw = nullptr, uint32_t timeoutMs = 10000);
  // Handshake: version and encryption, then enciphered from the next request.
  // `raw` receives the reply's bytes.
  void Handshake(bool encrypted, const std::vector<uint8_t>& schedule = {}, std::vector<uint8_t>* raw = nullptr);
  // A first request of `code` whose values `write` adds whole (a handshake
  // or re-connection of another shape); enciphered from the next request
  // when `encrypted`. False when no reply came.
  bool Open(uint16_t code, bool encrypted, const std::vector<uint8_t>& schedule,
            const std::function<void(TOstrakRemoteMessage&)>& write, TOstrakRemoteMessage& reply);
  // True when the server closes the connection within `timeoutMs`.
  bool ClosedByServer(uint32_t timeoutMs = 10000);
  // The bytes of a packed request as they would be sent.
  std::vector<uint8_t> Packed(uint16_t code, const std::function<void(TOstrakRemoteMessage&)>& write = {},
                              uint8_t usedLevel = 0, uint8_t sessionLevel = 0);

  TOstrakClientSocket Socket;
  int64_t Version;

 private:
  bool ReceiveExact(uint8_t* into, uint32_t length, uint32_t timeoutMs);
  void* Cipher();

  bool encrypted_ = false;
  bool inHandshake_ = true;
  std::vector<uint8_t> key_;
};

// Waits until `done` holds; false after 20 s (which tells a hang from
// progress, nothing more).
bool ServerEventually(const std::function<bool()>& done);

// Sends `text` to be echoed and expects it back.
void ExpectEcho(TestClient& client, const std::string& text);

// What a shell command prints, without its last line end; empty when it
// cannot run.
std::string CommandOutput(const std::string& command);

// Waits until `done` holds; false after `ms` (a hang bound, not a speed
// limit).
bool Within(int64_t ms, const std::function<bool()>& done);

// Threads of this process (/proc/self/task) and open descriptors.
int TaskCount();
int OpenDescriptorCount();

}  // namespace ostrak::testing
