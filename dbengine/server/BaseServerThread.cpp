// The common connection thread; see BaseServerThread.h.
#include "dbengine/server/BaseServerThread.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RequestCodes.h"
#include "platform/FdWait.h"

namespace ostrak {

namespace {

// Bounds one receive or send, so both loops look at a stop, a close and, when receiving, the
// deadline between pieces. A 150000-byte reply, if each send takes its whole piece, goes out as
// 65536, 65536 and 18928 bytes.
constexpr uint32_t kPiece = 65536;

// Reads 16 bytes, so the caller must have received them. Either the manager's configured signature
// or the built-in default one is accepted; the default's digest is computed only when the first
// comparison fails.
bool IsAcceptedDigest(const uint8_t* digest) {
  const TOstrakEngineManager& manager = *GetEngineManager();
  if (std::memcmp(digest, manager.EngineSignatureDigest.data(), 16) == 0) return true;
  TOstrakMD5Digest fallback;
  MD5DigestOfBuffer(DefaultEngineSignature, sizeof DefaultEngineSignature - 1, fallback);
  return std::memcmp(digest, fallback.data(), 16) == 0;
}

// A table name as a client may see it: no folder, no data-file extension.
std::string TableBaseName(const std::string& name) {
  // Cuts after the last delimiter of either kind: "a\b/c" leaves "c", and a name ending in a
  // delimiter leaves an empty string.
  const size_t cut = name.find_last_of("/\\");
  return WithoutTableExtension(cut == std::string::npos ? name : name.substr(cut + 1));
}

bool IsQuietError(uint16_t code) {
  return code == OSTRAK_KEYVIOL || code == OSTRAK_KEYORRECDELETED || code == OSTRAK_NOCURRREC ||
         code == OSTRAK_RECNOTFOUND;
}

}  // namespace

TOstrakBaseServerThread::TOstrakBaseServerThread(TOstrakServerSocketWrapper& owner, IOstrakServerHost& host)
    : TOstrakServerClientThread(owner), host_(host) {
  // Only the reply claims memory through this object as it grows; the request's share is claimed
  // explicitly in ClaimRequestBuffer.
  reply_.SetMemory(this);
}

TOstrakBaseServerThread::~TOstrakBaseServerThread() {
  // The serving hook uses this object's fields: end the thread first.
  StopThread();
  FreeKey();
}

// One connection.

void TOstrakBaseServerThread::ServeConnection() {
  if (Terminated() || !Connected()) return;
  try {
    BeginConnection();
    while (!Terminated() && Connected()) {
      // Starts as bad so that an exception out of ReceiveRequest closes the connection like a
      // failed receive.
      uint8_t received = kReceiveBad;
      try {
        received = ReceiveRequest();
      } catch (const std::exception& e) {
        Log(2, 0, std::string("Internal error receiving request [") + e.what() + "]");
      }
      if (received != kReceiveComplete) {
        CloseConnection();
        break;
      }
      // An exception that gets this far means no reply can be relied on, so the connection is
      // closed, which also ends the loop. A handler's ordinary errors are expected to have become
      // error replies before this.
      try {
        ProcessRequest();
      } catch (const std::exception& e) {
        LogRequestError(e, {}, {});
        Log(2, 0, std::string("Internal error processing request [") + e.what() + "]");
        CloseConnection();
      }
    }
  } catch (const std::exception& e) {
    Log(2, 0, std::string("Internal error [") + e.what() + "]");
  }
  // Runs even when BeginConnection or the loop threw, so the key and buffers are given up on those
  // paths too; its own exception is caught so that none leaves the thread's hook.
  try {
    EndConnection();
  } catch (const std::exception& e) {
    Log(2, 0, std::string("Internal error [") + e.what() + "]");
  }
}

// Sets the per-connection state afresh, so a thread object that serves another connection carries
// no login, limit or key over from the one before.
void TOstrakBaseServerThread::BeginConnection() {
  InHandshake = true;
  SessionHandle = 0;
  CloseAfterReply = false;
  Encrypted = false;
  ClientEngineVersion = 0;
  SessionIdText.clear();
  ClientComputer.clear();
  ClientThreadId = 0;
  ClientAddress = Connection()->GetPeerAddress();
  SessionCompressionLevel = 0;
  messageLimit_ = kPreLoginMessageLimit;
  const uint32_t loginTimeout = host_.LoginTimeoutMs();
  // Zero stands for no deadline, both here and in ReceiveRequest, so a host time-out of 0 must not
  // be added to the clock.
  loginDeadlineMs_ = loginTimeout == 0 ? 0 : platform::MonotonicMs() + loginTimeout;
  callbackDepth_ = 0;
  Connection()->SetSendTimeoutMs(host_.ConnectionTimeoutMs());
  const void* schedule = nullptr;
  int32_t size = 0;
  host_.GetKeySchedule(schedule, size);
  // The old schedule is zeroed before assign could overwrite or reallocate it. Without a new one
  // key_ stays empty, and Cipher then returns null.
  FreeKey();
  if (schedule && size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(schedule);
    key_.assign(bytes, bytes + size);
  }
}

void TOstrakBaseServerThread::EndConnection() {
  FreeKey();
  // The buffer goes first: SettleRequestBuffer works out what to give back from the capacity that
  // is left.
  request_.ResetBuffer();
  SettleRequestBuffer();
  reply_.ResetBuffer();
  savedReplies_.clear();
  InHandshake = false;
  CloseAfterReply = false;
}

// Only packs the reply; ProcessRequest or WaitForCallbackResponse sends it.
void TOstrakBaseServerThread::DispatchRequest(uint16_t, bool) { SendInvalidRequestReply(); }

bool TOstrakBaseServerThread::Connected() { return Connection() && Connection()->Connected(); }

void TOstrakBaseServerThread::CloseConnection() {
  if (Connection()) Connection()->Close();
}

void TOstrakBaseServerThread::MarkLoggedIn() {
  // A MaxMessageSize set below the pre-login limit does not shrink what the connection could
  // already send.
  messageLimit_ = std::max(GetEngineManager()->MaxMessageSize, kPreLoginMessageLimit);
  loginDeadlineMs_ = 0;
  host_.ConnectionLoggedIn(Connection());
}

// Receiving.

uint8_t TOstrakBaseServerThread::ReceiveRequest() {
  // With a time-out of 30000 ms and 4000 ms left until the login deadline, both the wait for the
  // first byte and the message itself get 4000 ms.
  uint32_t timeout = host_.ConnectionTimeoutMs();
  if (loginDeadlineMs_ != 0) {
    // Not logged in yet: no wait, and no message, runs past the deadline.
    const int64_t left = loginDeadlineMs_ - platform::MonotonicMs();
    if (left <= 0) return kReceiveTimeout;
    if (static_cast<uint64_t>(left) < timeout) timeout = static_cast<uint32_t>(left);
  }
  // A client copy's next request mostly follows its last reply at once.
  if (!Connected()) return kReceiveTimeout;
  Connection()->SetServing(false);
  if (!Connection()->WaitForDueData(timeout)) return kReceiveTimeout;
  // From here until the next wait the connection has work, whatever its peer
  // does (PreLoginConnections lets go of a closed one only without).
  Connection()->SetServing(true);
  // The whole message is due within the time-out of its first byte.
  const int64_t deadline = platform::MonotonicMs() + timeout;
  // Kept for UnpackRequest, whose claim for the inflated buffer must still end by this message's
  // deadline.
  messageDeadlineMs_ = deadline;
  try {
    // The first 20 bytes are the 16-byte signature digest and the 4-byte total; nothing more is
    // read until both have passed their checks.
    if (!ReceiveInto(0, 20, deadline)) return kReceiveBad;
    if (!IsAcceptedDigest(request_.Bytes())) return kReceiveBad;
    uint32_t total = 0;
    std::memcpy(&total, request_.Bytes() + 16, 4);
    if (!IsAcceptableTotal(total, messageLimit_)) return kReceiveBad;
    uint32_t received = 20;
    if (total > kRemoteBufferStep) {
      // Beyond the connection's own buffer: its code says how large it may
      // be, and the budget whether it is taken now.
      if (!ReceiveInto(20, 8, deadline)) return kReceiveBad;
      // The 20 plain bytes and one 8-byte cipher block are in, enough to learn the code and
      // compression. The read of the rest below starts after them.
      received = 28;
      uint16_t code = 0;
      uint8_t compression = 0;
      PeekRequestHead(code, compression);
      const uint32_t limit = std::min(messageLimit_, InflationLimit(code));
      if (total > AnnouncedTotalLimit(limit, UsedCompressionLevel(compression) != 0))
        return kReceiveBad;
      // Claimed before the body is read, so a large request waits for its budget while only 28 of
      // its bytes are held.
      if (!ClaimRequestBuffer(RemoteBufferFor(total), deadline)) return kReceiveBad;
    }
    if (!ReceiveInto(received, total - received, deadline)) return kReceiveBad;
    request_.Header.TotalLength = total;
    return kReceiveComplete;
  } catch (const std::exception&) {
    return kReceiveBad;
  }
}

bool TOstrakBaseServerThread::ReceiveInto(uint32_t offset, uint32_t length, int64_t deadlineMs) {
  uint32_t done = 0;
  while (done < length) {
    if (Terminated() || !Connected()) return false;
    // Worked out anew on each pass from a fixed deadline, so a peer that trickles single bytes
    // gains no time.
    const int64_t left = deadlineMs - platform::MonotonicMs();
    if (left <= 0) return false;
    const uint32_t piece = std::min(length - done, kPiece);
    // Grown as bytes arrive, never to a size the peer merely announced.
    request_.Reserve(uint64_t{offset} + done + piece);
    // Taken after Reserve, since growing the buffer may move it.
    uint8_t* into = request_.Bytes() + offset + done;
    // The message's first byte was waited for: what follows has mostly
    // arrived with it, and is taken without a poll.
    int32_t got = Connection()->ReceiveArrived(into, static_cast<int32_t>(piece));
    // A negative result means nothing has arrived yet, unlike 0, which is the close. When the wait
    // fails, the loop's top decides whether a stop, a close or the deadline ends it.
    if (got < 0) {
      if (!Connection()->WaitForData(static_cast<uint32_t>(left))) continue;
      got = Connection()->ReceiveBuffer(into, static_cast<int32_t>(piece));
    }
    if (got <= 0) return false;  // the peer closed
    done += static_cast<uint32_t>(got);
  }
  return true;
}

// Null means plain text to Unpack and Pack. All three conditions count: a connection marked
// Encrypted during its handshake still exchanges plain messages until InHandshake is cleared.
void* TOstrakBaseServerThread::Cipher() { return !InHandshake && Encrypted && !key_.empty() ? key_.data() : nullptr; }

void TOstrakBaseServerThread::PeekRequestHead(uint16_t& code, uint8_t& compression) {
  // Works on a copy because UnpackRequest deciphers the buffer itself later; deciphering in place
  // here would make it do so twice.
  uint8_t block[8];
  std::memcpy(block, request_.Bytes() + kRemoteCipherOffset, sizeof block);
  if (void* cipher = Cipher()) GetEngineManager()->DecryptBuffer(cipher, block, sizeof block);
  compression = block[0];
  std::memcpy(&code, block + 1, sizeof code);
}

bool TOstrakBaseServerThread::ClaimRequestBuffer(uint64_t bufferBytes, int64_t deadlineMs) {
  // The total the buffer needs from the budget, not an increment. With a step of 65536, a
  // 196608-byte buffer wants 131072; if 65536 are already claimed, the host is asked for 65536
  // more.
  const uint64_t wanted = bufferBytes > kRemoteBufferStep ? bufferBytes - kRemoteBufferStep : 0;
  if (wanted <= claimedBytes_) return true;
  if (!host_.ClaimRequestMemory(wanted - claimedBytes_, deadlineMs,
                                [this] { return Terminated() || !Connected(); })) {
    Log(1, 0, "Request refused: the server's memory for requests stayed in use");
    return false;
  }
  // Set only once the host has agreed, so a refusal leaves the account as it was.
  claimedBytes_ = wanted;
  return true;
}

void TOstrakBaseServerThread::ClaimMessageMemory(uint64_t bytes) {
  const int64_t deadline = platform::MonotonicMs() + host_.ConnectionTimeoutMs();
  // A client that left will never read the reply it waits to build.
  if (host_.ClaimReplyMemory(bytes, deadline,
                             [this] { return Terminated() || !Connected() || Connection()->PeerClosed(); }))
    return;
  // The error reply that follows is logged.
  GetEngineManager()->RaiseError(OSTRAK_OSENOMEM);
}

void TOstrakBaseServerThread::ReleaseMessageMemory(uint64_t bytes) { host_.ReleaseReplyMemory(bytes); }

void TOstrakBaseServerThread::SettleRequestBuffer() {
  // Measures the real capacity, so call it after the buffer was reset or replaced. With 327680
  // claimed and a capacity of 196608, 131072 stay claimed and 196608 go back. It never claims
  // more.
  const uint64_t capacity = request_.Capacity();
  const uint64_t held = capacity > kRemoteBufferStep ? capacity - kRemoteBufferStep : 0;
  if (held >= claimedBytes_) return;
  host_.ReleaseRequestMemory(claimedBytes_ - held);
  claimedBytes_ = held;
}

bool TOstrakBaseServerThread::UnpackRequest() {
  // The inflated buffer is made while the message's is still held.
  const bool unpacked = request_.Unpack(
      Cipher(), messageLimit_,
      [this](uint16_t code) { return std::min(messageLimit_, InflationLimit(code)); },
      [this](uint64_t bufferBytes) {
        // Both buffers exist at once while inflating, so their sizes are added: a 131072-byte
        // message inflating into 262144 needs 393216, of which 327680 lie beyond the first 65536.
        return ClaimRequestBuffer(uint64_t{request_.Capacity()} + bufferBytes, messageDeadlineMs_);
      });
  // Comes before the result is looked at, so a failed unpack also gives back what its buffers no
  // longer take.
  SettleRequestBuffer();
  if (!unpacked) return false;
  // Replies follow the compression the client's latest request used. The namespace is spelled out
  // because the field of the same name hides the function.
  SessionCompressionLevel = ostrak::SessionCompressionLevel(request_.Header.Compression);
  return true;
}

void TOstrakBaseServerThread::ProcessRequest() {
  if (!UnpackRequest()) {
    CloseConnection();
    return;
  }
  // Copied before dispatch: a callback inside the handler receives further messages into request_,
  // so afterwards its header may belong to another request.
  const uint16_t code = request_.Header.Code;
  DispatchRequest(code, false);
  // The handler has read its values: the request's memory is not held while
  // a slow client takes its reply.
  request_.ResetBuffer();
  SettleRequestBuffer();
  // A ping and a logout get no reply (a logout without a session does
  // nothing and leaves the connection open).
  if (!Terminated() && Connected() && code != REQUEST_PING && code != REQUEST_LOGOUT) {
    if (!SendReply() || CloseAfterReply) CloseConnection();
    // Cleared only after the first reply is out, so that reply still travels in plain text and the
    // next request is the first that can be enciphered.
    InHandshake = false;
  }
  reply_.ResetBuffer();
}

// Replies.

void TOstrakBaseServerThread::ResetReply() {
  reply_.Reset();
  reply_.Header.Code = 0;
}

void TOstrakBaseServerThread::PackReply() {
  // Depends on the data length, so every value must be written before packing. The status must be
  // set by then too, as Pack takes it from the header.
  const uint8_t level = ChooseCompressionLevel(ClientEngineVersion, SessionCompressionLevel, reply_.Header.DataLength);
  reply_.Pack(GetEngineManager()->EngineSignatureDigest, reply_.Header.Code, level, SessionCompressionLevel,
              Cipher());
  reply_.TrimToTotal();
}

bool TOstrakBaseServerThread::SendReply() {
  // Relies on PackReply having set the total. A send may take less than its piece, so sent
  // advances by what was really taken; a stop or close midway leaves it short and the result
  // false.
  const uint32_t total = reply_.Header.TotalLength;
  uint32_t sent = 0;
  try {
    while (!Terminated() && Connected() && sent < total) {
      const uint32_t piece = std::min(total - sent, kPiece);
      sent += static_cast<uint32_t>(Connection()->SendBuffer(reply_.Bytes() + sent, static_cast<int32_t>(piece)));
    }
  } catch (const std::exception&) {
    return false;
  }
  return sent == total;
}

void TOstrakBaseServerThread::WriteErrorInfo(const std::exception& error) {
  // The client reads by position: user, database, table, field, index, message, procedure and
  // event. Any other exception fills only the sixth string, so both branches must write eight
  // strings and, from kErrorPositionVersion on, two numbers.
  if (const auto* engine = dynamic_cast<const EOstrakEngineError*>(&error)) {
    for (const std::string* text : {&engine->UserName, &engine->DatabaseName}) WriteReplyString(*text);
    WriteReplyString(TableBaseName(engine->TableName));
    for (const std::string* text : {&engine->FieldName, &engine->IndexName, &engine->MessageText,
                                    &engine->ProcedureName, &engine->EventName}) {
      WriteReplyString(*text);
    }
    if (ClientEngineVersion >= kErrorPositionVersion) {
      WriteReplyU32(engine->Line);
      WriteReplyU32(engine->Column);
    }
    return;
  }
  for (int i = 0; i < 5; ++i) WriteReplyString({});
  WriteReplyString(error.what());
  for (int i = 0; i < 2; ++i) WriteReplyString({});
  if (ClientEngineVersion >= kErrorPositionVersion) {
    WriteReplyU32(0);
    WriteReplyU32(0);
  }
}

void TOstrakBaseServerThread::LogRequestError(const std::exception& error, const std::string& userName,
                                              const std::string& additionalText) {
  const auto* engine = dynamic_cast<const EOstrakEngineError*>(&error);
  // The everyday record errors of a busy table would flood the log.
  if (engine && IsQuietError(engine->ErrorCode)) return;
  std::string text = std::string("Engine error [") + error.what() + "]";
  if (!additionalText.empty()) text += " Additional info [" + additionalText + "]";
  Log(2, 0, text, userName, request_.Header.Code);
}

void TOstrakBaseServerThread::SendErrorReply(const std::exception& error, const std::string& userName,
                                             const std::string& additionalText) {
  LogRequestError(error, userName, additionalText);
  const auto* engine = dynamic_cast<const EOstrakEngineError*>(&error);
  // Throws away whatever the handler had written before it failed, so the client never gets half a
  // result in front of the error values.
  ResetReply();
  WriteErrorInfo(error);
  SetReplyStatus(engine ? engine->ErrorCode : OSTRAK_REMOTEUNKNOWN);
  PackReply();
}

void TOstrakBaseServerThread::SendInvalidRequestReply() {
  ResetReply();
  // Keeps the layout of WriteErrorInfo with every value blank, so a client reads it like any other
  // error reply.
  for (int i = 0; i < 8; ++i) WriteReplyString({});
  if (ClientEngineVersion >= kErrorPositionVersion) {
    WriteReplyU32(0);
    WriteReplyU32(0);
  }
  SetReplyStatus(OSTRAK_REMOTEINVREQUEST);
  PackReply();
}

// Callbacks.

bool TOstrakBaseServerThread::IsAskingCallback(uint16_t kind) {
  return kind == 3 || kind == 6 || kind == 7 || kind == 8;
}

bool TOstrakBaseServerThread::AwaitsAnswer(uint16_t kind) { return kind <= 1 || IsAskingCallback(kind); }

bool TOstrakBaseServerThread::BeginCallback(uint16_t kind) {
  if (IsAskingCallback(kind) && Terminated()) return false;
  // The depth counts waits in progress: with four running, a fifth awaited callback is refused,
  // while kinds that await no answer still go out. Refusing before SaveReply leaves nothing to
  // restore, so ExchangeCallback must not follow a false.
  if (AwaitsAnswer(kind) && callbackDepth_ >= kMaxCallbackDepth) return false;
  SaveReply();
  ResetReply();
  SetReplyStatus(OSTRAK_REMOTECALLBACK);
  WriteReplyU16(kind);
  return true;
}

uint8_t TOstrakBaseServerThread::ExchangeCallback(uint16_t kind) {
  // Also the result for a kind that awaits no answer, even when it was sent, so 0 does not by
  // itself mean failure.
  uint8_t result = kReceiveTimeout;
  try {
    PackReply();
    if (!SendReply()) {
      CloseConnection();
    } else if (AwaitsAnswer(kind)) {
      // Raised only around the wait, because requests served there may start callbacks of their
      // own; lowered on an exception too, or later callbacks would be refused for good.
      ++callbackDepth_;
      try {
        result = WaitForCallbackResponse();
      } catch (...) {
        --callbackDepth_;
        throw;
      }
      --callbackDepth_;
    }
  } catch (...) {
    // The handler's half-built reply must be back before the exception reaches it, otherwise
    // nested saves and restores would no longer pair up.
    RestoreReply();
    throw;
  }
  RestoreReply();
  return result;
}

// Moves the reply out, so ResetReply must run before reply_ is written again. Saved replies form a
// stack: the innermost callback's is restored first.
void TOstrakBaseServerThread::SaveReply() { savedReplies_.push_back(std::move(reply_)); }

void TOstrakBaseServerThread::RestoreReply() {
  if (savedReplies_.empty()) return;
  reply_ = std::move(savedReplies_.back());
  savedReplies_.pop_back();
}

uint8_t TOstrakBaseServerThread::WaitForCallbackResponse() {
  while (!Terminated() && Connected()) {
    const uint8_t received = ReceiveRequest();
    // A time-out ends only the wait, and the connection is left open here; a bad message closes it
    // below.
    if (received == kReceiveTimeout) return kReceiveTimeout;
    bool unpacked = false;
    if (received == kReceiveComplete) {
      try {
        unpacked = UnpackRequest();
      } catch (const std::exception& e) {
        Log(2, 0, std::string("Internal error processing request [") + e.what() + "]");
      }
    }
    if (!unpacked) {
      // The stream can no longer be followed.
      CloseConnection();
      return kReceiveBad;
    }
    const uint16_t code = request_.Header.Code;
    // The answer stays in request_ for the handler to read, replacing the values of the request it
    // is serving; those must be read before the callback.
    if (code == REQUEST_CALLBACKRESPONSE) return kReceiveComplete;
    DispatchRequest(code, true);
    // Only a ping goes unanswered here, whereas ProcessRequest sends no reply to a logout either.
    if (code != REQUEST_PING && !Terminated() && Connected() && !SendReply()) CloseConnection();
  }
  return kReceiveTimeout;
}

// Keys and the log.

void TOstrakBaseServerThread::DecryptWithConnectionKey(void* data, uint32_t size) {
  // Goes by the key alone, not by Cipher, because this data is enciphered even while messages are
  // plain; without a key it raises an error instead of passing the bytes on.
  if (key_.empty()) GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS);
  GetEngineManager()->DecryptBuffer(key_.data(), data, static_cast<int32_t>(size));
}

void TOstrakBaseServerThread::FreeKey() {
  // The schedule is as secret as the password it was made from.
  volatile uint8_t* bytes = key_.data();
  for (size_t i = 0; i < key_.size(); ++i) bytes[i] = 0;
  key_.clear();
}

void TOstrakBaseServerThread::Log(uint8_t eventType, uint8_t category, const std::string& message,
                                  const std::string& userName, uint16_t requestCode) {
  TOstrakServerLogEntry entry;
  entry.EventType = eventType;
  entry.Category = category;
  entry.Message = message;
  entry.ClientVersion = ClientEngineVersion;
  entry.ClientAddress = ClientAddress;
  entry.Encrypted = Encrypted;
  entry.UserName = userName;
  entry.RequestCode = requestCode;
  // The kernel's id of the calling thread, which is this connection's own when a handler logs.
  entry.ThreadId = static_cast<uint32_t>(gettid());
  entry.SessionHandle = SessionHandle;
  host_.LogEvent(entry);
}

}  // namespace ostrak
