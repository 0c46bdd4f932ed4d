// Fuzz target: a byte stream a client sends to a server connection. The
// stream reaches the real receive, unpack and typed reads of a connection
// thread over loopback, with a small dispatcher that reads typed values,
// raises errors and starts callback exchanges. Whatever the bytes, the
// connection ends (the stream's end is the peer's close), nothing leaks, and
// the next connection is served again.
// Request codes of the dispatcher: 0 handshake (i64 version, u8 encrypted),
// 1 ping, 2 typed values echoed (u8, u16, u32, i64, f64, string of at most 8,
// bytes of at most 16), 3 a callback of the u16 kind that follows, 4 an
// engine error of the u16 code that follows, 5 a plain error; anything else
// is an invalid request.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dbengine/core/EngineManager.h"
#include "dbengine/server/BaseServerThread.h"
#include "dbengine/server/ServerSocket.h"
#include "platform/Exceptions.h"
#include "platform/HostResolver.h"
#include "platform/WinSocket.h"
#include "tools/ToolEngine.h"

namespace framesfuzz {

namespace {

using namespace ostrak;

class FuzzHost : public IOstrakServerHost {
 public:
  FuzzHost() {
    void* context = nullptr;
    int32_t size = 0;
    GetEngineManager()->CryptoInit("fuzz key 16 byte", 16, context, size);
    const auto* bytes = static_cast<const uint8_t*>(context);
    schedule_.assign(bytes, bytes + size);
    std::free(context);
  }
  void LogEvent(const TOstrakServerLogEntry&) override {}
  void GetKeySchedule(const void*& schedule, int32_t& size) override {
    schedule = schedule_.data();
    size = static_cast<int32_t>(schedule_.size());
  }
  uint32_t ConnectionTimeoutMs() override { return 2000; }
  void DetachConnection(TOstrakBaseServerThread&) override {}
  TOstrakServerClientThread* CreateServerThread(TOstrakServerSocketWrapper& owner) override;

 private:
  std::vector<uint8_t> schedule_;
};

class FuzzThread : public TOstrakBaseServerThread {
 public:
  FuzzThread(TOstrakServerSocketWrapper& owner, IOstrakServerHost& host) : TOstrakBaseServerThread(owner, host) {}
  ~FuzzThread() override { StopThread(); }

 protected:
  void DispatchRequest(uint16_t code, bool inCallback) override {
    try {
      Serve(code, inCallback);
    } catch (const std::exception& e) {
      SendErrorReply(e, "fuzz", {});
    }
  }

 private:
  void Serve(uint16_t code, bool inCallback) {
    switch (code) {
      case 0:
        ClientEngineVersion = ReadI64();
        Encrypted = ReadU8() != 0;
        ResetReply();
        break;
      case 1:
        return;
      case 2: {
        uint8_t bytes[16];
        ResetReply();
        WriteReplyU8(ReadU8());
        WriteReplyU16(ReadU16());
        WriteReplyU32(ReadU32());
        WriteReplyI64(ReadI64());
        WriteReplyF64(ReadF64());
        WriteReplyString(ReadRequestString(8));
        WriteReplyData(bytes, ReadRequestData(bytes, sizeof bytes));
        break;
      }
      case 3: {
        const uint16_t kind = ReadU16();
        uint8_t answer = 0;
        ResetReply();
        if (BeginCallback(kind) && ExchangeCallback(kind) == kReceiveComplete) answer = ReadU8();
        WriteReplyU8(answer);
        WriteReplyU8(inCallback);
        break;
      }
      case 4:
        GetEngineManager()->RaiseError(ReadU16(), {}, {}, {}, ReadRequestString(300));
      case 5:
        throw platform::Exception(ReadRequestString(300));
      default:
        SendInvalidRequestReply();
        return;
    }
    PackReply();
  }
};

TOstrakServerClientThread* FuzzHost::CreateServerThread(TOstrakServerSocketWrapper& owner) {
  return TOstrakThread::Create<FuzzThread>(owner, *this);
}

struct Server {
  TOstrakToolEngine engine;
  FuzzHost host;
  TOstrakServerSocket socket;
  Server() {
    socket.SetAddress("127.0.0.1");
    socket.SetThreadHook([this](TOstrakServerSocketWrapper& owner) { return host.CreateServerThread(owner); });
    socket.Open();
  }
};

Server& TheServer() {
  static auto* server = new Server();
  return *server;
}

}  // namespace

int SendStream(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  const int fd = platform::SocketCreate();
  if (fd < 0) std::abort();
  if (!platform::SocketStartConnect(fd, *platform::NumericIPv4("127.0.0.1"), server.socket.GetBoundPort())) {
    std::abort();
  }
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed first
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // Until the server ends the connection: it must, since the stream ended.
  uint8_t sink[65536];
  while (platform::SocketReceive(fd, sink, sizeof sink) > 0) {
  }
  platform::SocketClose(fd);
  return 0;
}

}  // namespace framesfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return framesfuzz::SendStream(data, size); }
#endif
