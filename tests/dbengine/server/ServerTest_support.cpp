// Fixtures of the server tests; see ServerTestSupport.h.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "dbengine/core/EngineManager.h"
#include "dbengine/util/Md5.h"
#include "platform/Exceptions.h"
#include "platform/FdWait.h"
#include "tests/dbengine/server/ServerTestSupport.h"

namespace ostrak::testing {

namespace {

// Counts the entries of a folder whose names do not begin with a dot, which leaves out "." and
// "..". A folder that cannot be opened gives -1, so a caller can tell it from an empty one.
int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // While /proc/self/fd is read, opendir's own descriptor is listed too. With descriptors 0, 1 and
  // 2 open the loop counts 4 and this returns 3.
  return count - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own descriptor
}

}  // namespace

// Connection threads and the listener's log hook may call this at the same time as a test reads
// the entries, hence the lock.
void RecordingHost::LogEvent(const TOstrakServerLogEntry& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.push_back(entry);
}

// Hands out a pointer into Schedule, not a copy, so the vector must not change while a connection
// may use it. An empty Schedule gives null and size 0.
void RecordingHost::GetKeySchedule(const void*& schedule, int32_t& size) {
  schedule = Schedule.empty() ? nullptr : Schedule.data();
  size = static_cast<int32_t>(Schedule.size());
}

TOstrakServerClientThread* RecordingHost::CreateServerThread(TOstrakServerSocketWrapper& owner) {
  // Counted before the choice below, so threads from a test's Factory are included.
  ++ThreadsMade;
  if (Factory) return Factory(owner);
  return TOstrakThread::Create<EchoThread>(owner, *this);
}

std::vector<TOstrakServerLogEntry> RecordingHost::Entries() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_;
}

// Searches a copy from Entries(), so the mutex is held only during the copying. Locking here as
// well would deadlock, since Entries() takes the same non-recursive mutex.
bool RecordingHost::Logged(const std::string& text) {
  for (const auto& entry : Entries()) {
    if (entry.Message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<uint8_t> KeyScheduleOf(const std::string& password) {
  TOstrakMD5Digest digest;
  MD5DigestOfBuffer(password.data(), password.size(), digest);
  void* context = nullptr;
  int32_t size = 0;
  GetEngineManager()->CryptoInit(digest.data(), 16, context, size);
  const auto* bytes = static_cast<const uint8_t*>(context);
  // CryptoInit hands back a malloc'd block that the caller owns. The bytes are copied out before
  // it is freed.
  std::vector<uint8_t> schedule(bytes, bytes + size);
  std::free(context);
  return schedule;
}

// The echo thread.

EchoThread::EchoThread(TOstrakServerSocketWrapper& owner, RecordingHost& host)
    : TOstrakBaseServerThread(owner, host), host_(host) {}

// The thread is stopped while the object is still an EchoThread. Once this body ends, virtual
// calls would no longer reach DispatchRequest and EndConnection below.
EchoThread::~EchoThread() { StopThread(); }

void EchoThread::EndConnection() {
  TOstrakBaseServerThread::EndConnection();
  host_.DetachConnection(*this);
}

// Turns whatever Serve throws as a std::exception, including a failed read of a request value,
// into an error reply, so a bad request is answered.
void EchoThread::DispatchRequest(uint16_t requestCode, bool inCallback) {
  try {
    Serve(requestCode, inCallback);
  } catch (const std::exception& e) {
    SendErrorReply(e, "tester", {});
  }
}

// Cases that end in break share the PackReply at the bottom. Those that return or throw skip it:
// kPing sends nothing, the default case has its own reply, and exceptions are answered by
// DispatchRequest.
void EchoThread::Serve(uint16_t requestCode, bool inCallback) {
  switch (requestCode) {
    case kHandshake:
      ClientEngineVersion = ReadI64();
      Encrypted = ReadU8() != 0;
      ResetReply();
      WriteReplyU8(1);
      break;
    case kPing:
      return;
    case kEcho: {
      // All values are taken from the request before the reply is begun. A request without values
      // gets a reply without values.
      std::vector<std::string> values;
      while (!RequestAtEnd()) values.push_back(ReadRequestString());
      ResetReply();
      for (const auto& value : values) WriteReplyString(value);
      break;
    }
    case kReplyOfSize: {
      const uint32_t size = ReadU32();
      ResetReply();
      // The value's length prefix takes 4 of the requested bytes: a request for 100 writes 96
      // characters.
      WriteReplyString(std::string(size - 4, 'r'));
      break;
    }
    case kTyped: {
      const uint8_t a = ReadU8();
      const uint16_t b = ReadU16();
      const uint32_t c = ReadU32();
      const int64_t d = ReadI64();
      const double e = ReadF64();
      const std::string f = ReadRequestString(8);
      ResetReply();
      WriteReplyU8(a);
      WriteReplyU16(b);
      WriteReplyU32(c);
      WriteReplyI64(d);
      WriteReplyF64(e);
      WriteReplyString(f);
      break;
    }
    case kEngineError: {
      const uint16_t code = ReadU16();
      const std::string table = ReadRequestString();
      // No break follows, because RaiseError leaves by an exception that carries these fields to
      // DispatchRequest.
      GetEngineManager()->RaiseError(code, {}, "joe", "laps", table, "Lap", "ByKart", "it failed", "proc",
                                     "event", 7, 9);
    }
    case kPlainError:
      throw platform::Exception(ReadRequestString());
    case kCallback: {
      const uint16_t kind = ReadU16();
      // Stays in the reply when the callback cannot begin or its exchange does not complete, so a
      // test can tell "no answer" from any other answer byte.
      uint8_t answer = kDefaultAnswer;
      ResetReply();
      WriteReplyString("before");  // built before the callback, kept aside meanwhile
      if (BeginCallback(kind)) {
        WriteReplyString("question");
        // After a completed exchange, ReadU8 reads the client's answer, not the original request.
        // That is why kind was read beforehand.
        if (ExchangeCallback(kind) == kReceiveComplete) answer = ReadU8();
      }
      WriteReplyU8(answer);
      WriteReplyU8(inCallback);
      break;
    }
    case kWhere:
      ResetReply();
      WriteReplyU8(inCallback);
      WriteReplyU8(InHandshake);
      break;
    case kLogin:
      MarkLoggedIn();
      ResetReply();
      break;
    case kReject:
      CloseAfterReply = true;
      ResetReply();
      break;
    case kSlow:
      ResetReply();
      WriteReplyString(std::string(4 << 20, 's'));
      break;
    default:
      SendInvalidRequestReply();
      return;
  }
  PackReply();
}

// The listener.

ServerFixture::ServerFixture(int32_t threadCacheSize, int32_t capacity) {
  Socket.SetAddress("127.0.0.1");
  // Port 0 lets the system pick a free port, which Port() reports once the socket is open.
  Socket.SetPort(0);
  Socket.SetThreadCacheSize(threadCacheSize);
  Socket.Wrapper().SetConnectionCapacity(capacity);
  // Both hooks are set before Open, so the first connection already finds them. They capture this,
  // so Host must outlive the listener.
  Socket.SetThreadHook([this](TOstrakServerSocketWrapper& owner) { return Host.CreateServerThread(owner); });
  Socket.Wrapper().SetLogHook([this](uint8_t type, const std::string& text) {
    TOstrakServerLogEntry entry;
    entry.EventType = type;
    entry.Message = text;
    Host.LogEvent(entry);
  });
  Socket.Open();
}

// Closed explicitly while Host still exists, since the hooks use it.
ServerFixture::~ServerFixture() { Socket.Close(); }

// The client.

TestClient::TestClient(uint16_t port, int64_t version) : Version(version) {
  Socket.SetAddress("127.0.0.1");
  Socket.SetPort(port);
  Socket.SetConnectTimeoutMs(10000);
  Socket.Open();
}

// Null means in the clear. Packed and Receive both ask here, so the two directions switch to the
// key together.
void* TestClient::Cipher() { return encrypted_ && !inHandshake_ ? key_.data() : nullptr; }

std::vector<uint8_t> TestClient::Packed(uint16_t code, const std::function<void(TOstrakRemoteMessage&)>& write,
                                        uint8_t usedLevel, uint8_t sessionLevel) {
  TOstrakRemoteMessage message;
  message.Reset();
  if (write) write(message);
  message.Pack(GetEngineManager()->EngineSignatureDigest, code, usedLevel, sessionLevel, Cipher());
  return {message.Bytes(), message.Bytes() + message.Header.TotalLength};
}

void TestClient::Send(uint16_t code, const std::function<void(TOstrakRemoteMessage&)>& write, uint8_t usedLevel,
                      uint8_t sessionLevel) {
  SendRaw(Packed(code, write, usedLevel, sessionLevel));
}

// A send may take only part of the bytes. If 60 of 100 go out, the next round sends 40 from offset
// 60. A result of zero or less is retried while the socket is active.
void TestClient::SendRaw(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int32_t n = Socket.SendBuffer(bytes.data() + sent, static_cast<int32_t>(bytes.size() - sent));
    if (n <= 0 && !Socket.Active()) throw std::runtime_error("connection closed while sending");
    sent += static_cast<size_t>(std::max(n, 0));
  }
}

bool TestClient::ReceiveExact(uint8_t* into, uint32_t length, uint32_t timeoutMs) {
  // One deadline covers the whole read, so data that trickles in does not extend the wait.
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  uint32_t done = 0;
  while (done < length) {
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0 || !Socket.Active()) return false;
    if (!Socket.WaitForData(static_cast<uint32_t>(left))) continue;
    int32_t n = 0;
    try {
      n = Socket.ReceiveBuffer(into + done, static_cast<int32_t>(length - done));
    } catch (const std::exception&) {
      return false;
    }
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool TestClient::Receive(TOstrakRemoteMessage& message, std::vector<uint8_t>* raw, uint32_t timeoutMs) {
  if (!ReceiveExact(message.Bytes(), 20, timeoutMs)) return false;
  uint32_t total = 0;
  // Bytes 16 to 19 of the header hold the total length, header included: a total of 52 leaves 32
  // to read. Less than 20 is refused, as the unsigned subtraction below would wrap.
  std::memcpy(&total, message.Bytes() + 16, 4);
  if (total < 20) return false;
  message.Reserve(total);
  if (!ReceiveExact(message.Bytes() + 20, total - 20, timeoutMs)) return false;
  // Copied before Unpack, so raw keeps the bytes as they travelled.
  if (raw) raw->assign(message.Bytes(), message.Bytes() + total);
  message.Header.TotalLength = total;
  const bool ok = message.Unpack(Cipher(), 1u << 30);
  // Cleared only after Unpack, so the first reply is still read in the clear and the next request
  // is the first to use the key.
  inHandshake_ = false;
  return ok;
}

void TestClient::Handshake(bool encrypted, const std::vector<uint8_t>& schedule, std::vector<uint8_t>* raw) {
  inHandshake_ = true;
  encrypted_ = encrypted;
  key_ = schedule;
  Send(kHandshake, [&](TOstrakRemoteMessage& m) {
    m.WriteI64(Version);
    m.WriteU8(encrypted ? 1 : 0);
  });
  TOstrakRemoteMessage reply;
  if (!Receive(reply, raw)) throw std::runtime_error("no handshake reply");
}

bool TestClient::Open(uint16_t code, bool encrypted, const std::vector<uint8_t>& schedule,
                      const std::function<void(TOstrakRemoteMessage&)>& write, TOstrakRemoteMessage& reply) {
  // Set again on each call, so this first request and its reply go in the clear even if the client
  // was enciphered before.
  inHandshake_ = true;
  encrypted_ = encrypted;
  key_ = schedule;
  Send(code, write);
  return Receive(reply);
}

// Data that arrives before the close is read and dropped; only an end of stream or an exception
// counts as closed.
bool TestClient::ClosedByServer(uint32_t timeoutMs) {
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  uint8_t sink[4096];
  while (platform::MonotonicMs() < deadline) {
    if (!Socket.WaitForData(static_cast<uint32_t>(deadline - platform::MonotonicMs()))) continue;
    try {
      if (Socket.ReceiveBuffer(sink, sizeof sink) <= 0) return true;
    } catch (const std::exception&) {
      return true;  // reset
    }
  }
  return false;
}

bool ServerEventually(const std::function<bool()>& done) {
  const int64_t deadline = platform::MonotonicMs() + 20000;
  // The condition is tested again after each sleep and before the deadline, so one that becomes
  // true during the last sleep still counts.
  while (!done()) {
    if (platform::MonotonicMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ExpectEcho(TestClient& client, const std::string& text) {
  client.Send(kEcho, [&](TOstrakRemoteMessage& m) { m.WriteString(text); });
  TOstrakRemoteMessage reply;
  // ASSERT_TRUE leaves only this function; the calling test goes on after a missing reply.
  ASSERT_TRUE(client.Receive(reply)) << text;
  EXPECT_EQ(reply.ReadString(), text);
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  // Waits for the command to end; its exit status is not reported.
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool Within(int64_t ms, const std::function<bool()>& done) {
  const int64_t deadline = platform::MonotonicMs() + ms;
  while (!done()) {
    if (platform::MonotonicMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int TaskCount() { return CountEntries("/proc/self/task"); }
int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }

}  // namespace ostrak::testing
