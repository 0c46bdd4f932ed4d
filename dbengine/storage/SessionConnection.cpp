// The life of a remote session's connection: connect and handshake (request
// 0), login (20), session parameters (40), re-connection to the same server
// session (10), pings (1) from a thread of their own, logout (30).
//
// Rules kept:
// - The socket and the message buffers change only under RequestLock; the
//   flags the ping timer and thread share (Connected, InPing, ...) are
//   atomics.
// - Requests 0 and 10 and their replies travel in the clear (InHandshake);
//   the login block and request 10's proof (ReconnectProof.h) are
//   enciphered with the message key whatever RemoteEncryption says. The
//   proof is tagged with the session's secret once the session has logged
//   in. The key schedule and the secret are wiped before they go.
// - A re-connection keeps the request being built, so the request that found
//   the connection lost can go out again.
// - At most one ping thread exists; stopping pings disables the timer before
//   the thread is ended, so no tick reaches a freed thread.
// - Logout and the ping thread never raise.
// - A re-connection the server refuses because it no longer holds the
//   session keeps the status it sends (11280) but says so in its text: it is
//   not a server that cannot be reached, and trying again will not help.
#include <unistd.h>

#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/ReconnectProof.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

constexpr int64_t kServerValueVersion = 42300;
constexpr int64_t kSessionTextVersion = 43800;
constexpr uint32_t kLoginTries = 3;
constexpr uint8_t kPingPriorityIndex = 2;

thread_local bool tlOnPingThread = false;

void Wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

void WipeText(std::string& text) {
  Wipe(text.data(), text.size());
  text.clear();
}

// The server's one refusal of request 10 with 11280: the session is not
// found (swept after its connection was gone too long, or logged out).
constexpr char kSessionGoneReason[] = "Re-connection rejected, session not found";
constexpr char kSessionGoneTail[] = ", the server no longer holds the session of this client";

// 11280 with the context a handshake status gets, its reason in the message
// context and a text of its own.
[[noreturn]] void RaiseSessionGone(TOstrakEngineManager& engine, const std::string& server) {
  TOstrakErrorInfo info;
  info.ErrorCode = OSTRAK_REMOTECONNECT;
  info.Server = server;
  info.Message = kSessionGoneReason;
  engine.SetErrorInfo(info.ErrorCode, 0, 0, info.Server, {}, {}, {}, {}, {}, info.Message, {}, {}, 0, 0, 0);
  throw EOstrakEngineError(info.ErrorCode, info,
                           FormatEngineErrorMessage(info.ErrorCode, info) + kSessionGoneTail);
}

std::string ComputerAndProcess() { return OsGetComputerName() + std::to_string(OsGetProcessId()); }

// User and password with their length bytes, padded to a multiple of 8.
std::vector<uint8_t> LoginBlock(const std::string& user, const std::string& password) {
  const size_t userLength = std::min<size_t>(user.size(), 255), passwordLength = std::min<size_t>(password.size(), 255);
  std::vector<uint8_t> block((userLength + passwordLength + 2 + 7) / 8 * 8, 0);
  block[0] = static_cast<uint8_t>(userLength);
  std::memcpy(block.data() + 1, user.data(), userLength);
  block[1 + userLength] = static_cast<uint8_t>(passwordLength);
  std::memcpy(block.data() + 2 + userLength, password.data(), passwordLength);
  return block;
}

}  // namespace

// Sends the session's pings: waits for the timer's signal, then one ping.
class TOstrakPingThread : public TOstrakThread {
 public:
  explicit TOstrakPingThread(TOstrakSessionManager* session)
      : TOstrakThread(kPingPriorityIndex), Session(session) {}
  ~TOstrakPingThread() override { StopThread(); }

  void Terminate() override {
    TOstrakThread::Terminate();
    WakeUp.Signal();
  }

  TOstrakSessionManager* Session;
  TOstrakEvent WakeUp;

 protected:
  void Execute() override {
    tlOnPingThread = true;
    while (!Terminated()) {
      if (WakeUp.WaitFor(OSTRAK_INFINITE) != wrSignaled) return;
      if (Terminated()) return;
      Session->Ping();
    }
  }
};

bool TOstrakSessionManager::OnPingThread() { return tlOnPingThread; }

// ---------------------------------------------------------------- socket

void TOstrakSessionManager::OpenSocket(TOstrakTraceEventType traceType) {
  const uint32_t start = OsGetTickCount();
  try {
    auto socket = std::make_unique<TOstrakClientSocket>();
    socket->SetPort(static_cast<uint16_t>(RemotePort));
    if (!RemoteHost.empty()) socket->SetHost(RemoteHost);
    socket->SetAddress(RemoteAddress);
    if (!RemoteService.empty()) socket->SetService(RemoteService);
    socket->Open();
    socket_ = std::move(socket);
    Connected = true;
  } catch (const std::exception&) {
    Disconnect();
    Owner->RaiseError(OSTRAK_REMOTECONNECT, GetRemoteServerAddress());
  }
  Trace(traceType, OsTicksElapsed(start, OsGetTickCount()), 0, 0, 0, 0);
}

void TOstrakSessionManager::MakeMessageKey() {
  FreeMessageKey();
  TOstrakMD5Digest digest;
  MD5DigestOfStr(RemoteEncryptionPassword, digest);
  void* context = nullptr;
  int32_t size = 0;
  Owner->CryptoInit(digest.data(), static_cast<int32_t>(digest.size()), context, size);
  Wipe(digest.data(), digest.size());
  if (context == nullptr || size <= 0) return;
  messageKey_.assign(static_cast<uint8_t*>(context), static_cast<uint8_t*>(context) + size);
  Wipe(context, static_cast<size_t>(size));
  FreeMemAndNil(context);
}

void TOstrakSessionManager::FreeMessageKey() {
  Wipe(messageKey_.data(), messageKey_.size());
  messageKey_.clear();
}

void TOstrakSessionManager::Disconnect() {
  TOstrakCriticalSectionGuard guard(RequestLock);
  if (!socket_) {
    Connected = false;
    return;
  }
  const uint32_t start = OsGetTickCount();
  try {
    socket_->Close();
  } catch (const std::exception&) {
    // The socket is dropped below whatever its close said.
  }
  Connected = false;
  socket_.reset();
  Trace(tetDisconnect, OsTicksElapsed(start, OsGetTickCount()), 0, 0, 0, 0);
}

// ---------------------------------------------------------------- handshake

void TOstrakSessionManager::Handshake(uint16_t code) {
  // The request being built stays as it is for a resend.
  TOstrakRemoteMessage kept = std::move(request_);
  const uint16_t keptCode = requestCode_;
  const TOstrakMessageHeader keptHeader = lastRequestHeader_;
  request_ = TOstrakRemoteMessage();
  InHandshake = true;
  auto restore = [&] {
    InHandshake = false;
    request_ = std::move(kept);
    requestCode_ = keptCode;
    lastRequestHeader_ = keptHeader;
  };
  try {
    requestCode_ = code;
    request_.Reset();
    request_.WriteI64(RemoteClientVersion);
    if (code == REQUEST_RECONNECT) request_.WriteU32(ServerSessionId);
    request_.WriteU8(RemoteEncryption ? 1 : 0);
    request_.WriteString(ComputerAndProcess());
    request_.WriteU32(static_cast<uint32_t>(gettid()));
    if (code == REQUEST_RECONNECT && ServerVersion >= kSessionTextVersion) {
      request_.WriteString(SessionText);
      WriteReconnectProof();
    }
    PackRequest();
    SendMessage(request_, true);
    if (ReadMessage() != 1) {
      Disconnect();
      RaiseCommLost();
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  const uint16_t status = reply_.Header.Code;
  if (status != 0) {
    Disconnect();
    if (code == REQUEST_RECONNECT && status == OSTRAK_REMOTECONNECT) RaiseSessionGone(*Owner, GetRemoteServerAddress());
    Owner->RaiseError(status, GetRemoteServerAddress());
  }
}

void TOstrakSessionManager::WriteReconnectProof() {
  // Without a key there is nothing to prove: the server then takes the
  // session back only from the address it knows.
  if (messageKey_.empty()) return;
  std::vector<uint8_t> proof =
      MakeReconnectProof(++ReconnectNumber, SessionText, hasProofSecret_ ? &proofSecret_ : nullptr);
  Owner->EncryptBuffer(messageKey_.data(), proof.data(), static_cast<int32_t>(proof.size()));
  request_.WriteData(proof.data(), static_cast<uint32_t>(proof.size()));
}

void TOstrakSessionManager::ForgetProofSecret() {
  Wipe(proofSecret_.data(), proofSecret_.size());
  hasProofSecret_ = false;
}

void TOstrakSessionManager::Connect() {
  if (!Remote || Connected.load()) return;
  TOstrakCriticalSectionGuard guard(RequestLock);
  StopAsking = false;
  ServerSessionId = 0;
  SessionText.clear();
  ReconnectNumber = 0;
  ForgetProofSecret();
  OpenSocket(tetConnect);
  MakeMessageKey();
  Handshake(REQUEST_CONNECTPARAMS);
  try {
    ServerSessionId = reply_.ReadU32();
    ServerVersion = reply_.ReadI64();
    ServerValue = ServerVersion >= kServerValueVersion ? reply_.ReadU32() : 0;
    reply_.ReadString(255);
    if (ServerVersion >= kSessionTextVersion) SessionText = reply_.ReadString(255);
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TOstrakSessionManager::Reconnect() {
  if (Connected.load()) return;
  TOstrakCriticalSectionGuard guard(RequestLock);
  OpenSocket(tetReconnect);
  Handshake(REQUEST_RECONNECT);
}

void TOstrakSessionManager::ReconnectWithEvent() {
  if (StopAsking.load()) throw platform::ESilentAbort();
  bool goOn = true;
  bool stop = StopAsking.load();
  if (OnReconnect) OnReconnect(goOn, stop);
  if (!goOn) {
    StopAsking = stop;
    throw platform::ESilentAbort();
  }
  StopAsking = false;
  Reconnect();
}

void TOstrakSessionManager::EnsureConnected(bool withCallback) {
  if (Connected.load()) return;
  if (!withCallback) {
    Reconnect();
    return;
  }
  try {
    ReconnectWithEvent();
  } catch (const platform::ESilentAbort&) {
    // The request cannot be made: its caller hears why.
    RaiseCommLost();
  }
}

// ---------------------------------------------------------------- login

bool TOstrakSessionManager::TryLogin(const std::string& user, const std::string& password, uint16_t& status) {
  std::vector<uint8_t> block = LoginBlock(user, password);
  if (messageKey_.empty()) Owner->RaiseError(OSTRAK_REMOTECONNECT, GetRemoteServerAddress());
  Owner->EncryptBuffer(messageKey_.data(), block.data(), static_cast<int32_t>(block.size()));
  LockRequest();
  try {
    SetRequestCode(REQUEST_LOGIN);
    BeginRequest();
    WriteRequestU32(static_cast<uint32_t>(block.size()));
    WriteRequestData(block.data(), static_cast<uint32_t>(block.size()));
    Wipe(block.data(), block.size());
    PackRequest();
    SendAndReceive();
    status = GetReplyCode();
  } catch (...) {
    Wipe(block.data(), block.size());
    UnlockRequest();
    throw;
  }
  UnlockRequest();
  return status == 0;
}

void TOstrakSessionManager::Login() {
  if (!Remote) return;
  for (uint32_t tries = 0;;) {
    if (RemoteUser.empty() || RemotePassword.empty()) {
      std::string user = RemoteUser, password = RemotePassword;
      const bool goOn = OnLogin ? OnLogin(user, password) : false;
      if (!goOn) {
        WipeText(password);
        Disconnect();
        throw platform::ESilentAbort();
      }
      RemoteUser = user;
      RemotePassword = password;
      WipeText(password);
    }
    uint16_t status = 0;
    if (TryLogin(RemoteUser, RemotePassword, status)) {
      {
        TOstrakCriticalSectionGuard guard(RequestLock);
        proofSecret_ = SessionProofSecret(SessionText, RemotePassword);
        hasProofSecret_ = true;
      }
      LoggedIn = true;
      StartPing();
      return;
    }
    if (status != OSTRAK_REMOTEINVLOGIN) {
      Disconnect();
      Owner->RaiseError(status, GetRemoteServerAddress(), RemoteUser);
    }
    // A refused pair is never tried again: the callback is asked next.
    WipeText(RemoteUser);
    WipeText(RemotePassword);
    if (++tries >= kLoginTries) {
      Disconnect();
      Owner->RaiseError(OSTRAK_REMOTEINVLOGIN, GetRemoteServerAddress());
    }
  }
}

void TOstrakSessionManager::SendSessionParams() {
  if (!Remote) return;
  RunRequest(REQUEST_SESSIONPARAMS, [this] {
    WriteRequestU8(ForceBufferFlush ? 1 : 0);
    WriteRequestU8(StrictChangeDetection ? 1 : 0);
    WriteRequestU8(LockRetryCount);
    WriteRequestU16(LockWaitTime);
    WriteRequestU8(static_cast<uint8_t>(LockProtocol));
    WriteRequestU16(ProgressSteps);
  });
}

std::string TOstrakSessionManager::GetRemoteServerName() {
  if (!Remote) return {};
  std::string name;
  RunRequest(REQUEST_GETSERVERNAME, {}, [&] { name = ReadReplyString(); });
  return name;
}

void TOstrakSessionManager::Logout() {
  if (!Remote || !LoggedIn.load()) return;
  StopPing();
  try {
    LockRequest();
    try {
      EnsureConnected(true);
      SetRequestCode(REQUEST_LOGOUT);
      BeginRequest();
      PackRequest();
      LoggedIn = false;
      try {
        SendMessage(request_, true);
      } catch (const std::exception&) {
        ReconnectWithEvent();
        SendMessage(request_, true);
      }
    } catch (...) {
      LoggedIn = false;
      UnlockRequest();
      throw;
    }
    UnlockRequest();
  } catch (...) {
    // A server that is gone has nothing to log out; the session ends anyway.
  }
  LoggedIn = false;
  Disconnect();
  TOstrakCriticalSectionGuard guard(RequestLock);
  ForgetProofSecret();
}

// ---------------------------------------------------------------- pings

void TOstrakSessionManager::StartPing() {
  if (!LoggedIn.load() || !RemotePing || pingThread_) return;
  InPing = false;
  auto* thread = TOstrakThread::Create<TOstrakPingThread>(this);
  pingThread_.reset(thread);
  PingTimer.SetOnTimer([this, thread](TOstrakBaseObject*) {
    if (!InPing.exchange(true)) thread->WakeUp.Signal();
  });
  PingTimer.SetInterval(uint32_t{RemotePingInterval} * 1000);
  PingTimer.SetEnabled(true);
}

void TOstrakSessionManager::StopPing() {
  // The timer first: its thread ends before the ping thread it signals.
  PingTimer.SetEnabled(false);
  PingTimer.SetOnTimer(nullptr);
  pingThread_.reset();
  InPing = false;
}

void TOstrakSessionManager::Ping() {
  LockRequest();
  try {
    auto send = [this] {
      SetRequestCode(REQUEST_PING);
      BeginRequest();
      PackRequest();
      SendMessage(request_, false);
    };
    try {
      EnsureConnected(false);
      send();
    } catch (const std::exception&) {
      Reconnect();
      send();
    }
  } catch (...) {
    // A ping that cannot go out changes nothing: the next request repairs
    // the connection or reports it lost.
  }
  UnlockRequest();
  InPing = false;
}

void TOstrakSessionManager::SetRemotePing(bool value) {
  if (value == RemotePing) return;
  RemotePing = value;
  if (value)
    StartPing();
  else
    StopPing();
}

void TOstrakSessionManager::SetRemotePingInterval(uint16_t seconds) {
  if (seconds == RemotePingInterval) return;
  RemotePingInterval = seconds;
  if (!pingThread_) return;
  StopPing();
  StartPing();
}

}  // namespace ostrak
