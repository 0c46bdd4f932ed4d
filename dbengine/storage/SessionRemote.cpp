// The remote message protocol of a session: requests built, packed, sent;
// replies received, bounded, unpacked and read; server callbacks served while
// a request waits; one repair of a lost connection.
//
// Rules kept:
// - The packed request stays in request_ until its final reply: callback
//   answers are built in answer_, so a resend always sends the original.
// - A request goes out again after a loss only when nothing of it had gone
//   out, or its code is in the resendable table; anything else reconnects
//   and raises 11276, since the server may have run it.
// - A reply is trusted for nothing: its total must lie in 32..MaxMessageSize
//   before anything is read into it, the buffer grows with the bytes that
//   arrive, the data length must lie inside the total and inflation is
//   capped at the same limit.
// - Every wait lasts RemoteTimeout seconds and then asks the Timeout
//   callback: staying goes on with the same message at the same byte;
//   declining disconnects and raises 11276 without a resend.
// - An error raised by a callback's handler does not break the exchange: the
//   server gets the neutral answer, the reply is received to its end, then
//   the handler's error is raised.
// - Nested requests (a callback handler asking the server on the same
//   thread) save and restore the outer request's buffers.
#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineErrors.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/TableLayouts.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

constexpr uint32_t kPiece = 65536;
constexpr uint16_t kFinalReply = 0xFFFF;
constexpr uint8_t kBlobDataType = 3;
constexpr int64_t kErrorPositionServerVersion = 40900;
// Context texts of an error reply are short; a longer one is a broken reply.
constexpr uint32_t kMaxErrorText = 65536;

constexpr uint16_t kResendable[] = {40,  50,  80,  90,  100, 180, 190,  200,  210,  220,  250,  260,
                                    330, 340, 350, 360, 370, 380, 440,  450,  451,  670,  700,  710,
                                    900, 901, 990, 1090, 1100, 1240, 1250, 1290, 1300, 1310, 1320, 1330};

enum : uint8_t { kReadComplete = 1, kReadLost = 2 };

// The bytes of the value `index` places after the read position, without
// moving it; empty when the reply ends before it.
std::string_view PeekValue(const TOstrakRemoteMessage& message, uint32_t index) {
  uint64_t at = message.ReadPosition();
  const uint64_t end = std::min<uint64_t>(message.Header.TotalLength, message.Capacity());
  for (uint32_t i = 0;; ++i) {
    if (at + 4 > end) return {};
    uint32_t length = 0;
    std::memcpy(&length, message.Bytes() + at, 4);
    if (at + 4 + length > end) return {};
    if (i == index) return {reinterpret_cast<const char*>(message.Bytes() + at + 4), length};
    at += 4 + uint64_t{length};
  }
}

uint8_t PeekByte(const TOstrakRemoteMessage& message, uint32_t index) {
  const std::string_view value = PeekValue(message, index);
  return value.size() == 1 ? static_cast<uint8_t>(value[0]) : 0;
}

bool AwaitsAnswer(uint16_t kind) {
  return kind == rckPassword || kind == rckFilterRecord || kind == rckQueryProgress || kind == rckDataLost ||
         kind == rckProcedureProgress || kind == rckRecordError;
}

bool IsServedKind(uint16_t kind) { return kind <= rckRecordError; }

// The answer a callback gets when nobody decides: no, and every flag as the
// server sent it.
void WriteNeutralAnswer(uint16_t kind, const TOstrakRemoteMessage& reply, TOstrakRemoteMessage& answer) {
  answer.Reset();
  switch (kind) {
    case rckQueryProgress:
      answer.WriteU8(PeekByte(reply, 1));
      break;
    case rckDataLost:
      answer.WriteU8(PeekByte(reply, 2));
      answer.WriteU8(PeekByte(reply, 3));
      break;
    case rckProcedureProgress:
      answer.WriteU8(PeekByte(reply, 2));
      break;
    default:
      if (AwaitsAnswer(kind)) answer.WriteU8(0);
  }
}

}  // namespace

bool IsResendableRequest(uint16_t code) {
  return std::find(std::begin(kResendable), std::end(kResendable), code) != std::end(kResendable);
}

// ---------------------------------------------------------------- building

void TOstrakSessionManager::LockRequest() {
  RequestLock.Enter();
  if (requestDepth_++ == 0) return;
  // A request inside a request (a callback handler's): the outer one is
  // kept whole and comes back at the unlock.
  nestedRequests_.push_back({std::move(request_), std::move(reply_), std::move(answer_), lastRequestHeader_,
                             requestCode_});
  request_ = TOstrakRemoteMessage();
  reply_ = TOstrakRemoteMessage();
  answer_ = TOstrakRemoteMessage();
}

void TOstrakSessionManager::UnlockRequest() {
  if (--requestDepth_ > 0 && !nestedRequests_.empty()) {
    TNestedRequest& outer = nestedRequests_.back();
    request_ = std::move(outer.Request);
    reply_ = std::move(outer.Reply);
    answer_ = std::move(outer.Answer);
    lastRequestHeader_ = outer.LastHeader;
    requestCode_ = outer.Code;
    nestedRequests_.pop_back();
  } else {
    request_.ResetBuffer();
    reply_.ResetBuffer();
    answer_.ResetBuffer();
  }
  RequestLock.Leave();
}

void TOstrakSessionManager::BeginRequest() { request_.Reset(); }

void TOstrakSessionManager::WriteRecordValues(uint16_t fieldCount, const TOstrakFieldDesc* definitions,
                                              const uint8_t* record, size_t recordSize,
                                              const TOstrakBlobBytes& blob) {
  request_.WriteU16(fieldCount);
  uint8_t image[kFieldDescSize];
  for (uint16_t i = 0; i < fieldCount; ++i) {
    EncodeRemoteFieldDesc(definitions[i], image);
    request_.WriteData(image, sizeof image);
  }
  for (uint16_t i = 0; i < fieldCount; ++i) {
    const TOstrakFieldDesc& definition = definitions[i];
    const size_t size = 1u + definition.Size();
    if (definition.Offset() + size > recordSize) Owner->RaiseError(OSTRAK_UNCOMPRESS);
    const uint8_t* slot = record + definition.Offset();
    if (definition.DataType() != kBlobDataType) {
      request_.WriteData(slot, static_cast<uint32_t>(size));
      continue;
    }
    if (size < 9) Owner->RaiseError(OSTRAK_UNCOMPRESS);
    uint32_t length = 0, handle = 0;
    std::memcpy(&length, slot + 1, 4);
    std::memcpy(&handle, slot + 5, 4);
    const std::string_view bytes = blob ? blob(handle) : std::string_view();
    // The slot's length must name the bytes that follow, or the server
    // refuses the request.
    if (bytes.size() < length) Owner->RaiseError(OSTRAK_UNCOMPRESS);
    request_.WriteData(slot, static_cast<uint32_t>(size));
    request_.WriteData(bytes.data(), length);
  }
}

void* TOstrakSessionManager::MessageCipher() {
  return RemoteEncryption && !InHandshake.load() && !messageKey_.empty() ? messageKey_.data() : nullptr;
}

void TOstrakSessionManager::PackRequest() {
  const uint8_t level = ChooseCompressionLevel(ServerVersion, RemoteCompression, request_.Header.DataLength);
  request_.Pack(Owner->EngineSignatureDigest, requestCode_, level, RemoteCompression, MessageCipher());
  lastRequestHeader_ = request_.Header;
}

// ---------------------------------------------------------------- transfer

[[noreturn]] void TOstrakSessionManager::RaiseCommLost() {
  Owner->RaiseError(OSTRAK_REMOTECOMMLOST, GetRemoteServerAddress());
}

void TOstrakSessionManager::Trace(TOstrakTraceEventType type, uint32_t durationMs, uint16_t requestCode,
                                  uint32_t requestSize, uint16_t replyCode, uint32_t replySize) {
  if (!RemoteTrace || !OnTrace) return;
  TOstrakTraceRecord record;
  auto cut = [](const std::string& text) { return text.substr(0, 255); };
  record.DateTime = OsGetUtcNow();
  record.EventType = type;
  record.Duration = durationMs;
  record.Encrypted = RemoteEncryption;
  record.Compression = RemoteCompression;
  record.Host = cut(RemoteHost);
  record.Address = cut(RemoteAddress);
  record.Port = RemotePort;
  record.Service = cut(RemoteService);
  record.User = cut(RemoteUser);
  record.RequestCode = requestCode;
  if (type == tetRequest) record.RequestName = GetRequestName(requestCode);
  record.RequestSize = requestSize;
  record.ReplyCode = replyCode;
  if (type == tetReply) record.ReplyName = GetEngineErrorName(replyCode);
  record.ReplySize = replySize;
  OnTrace(record);
}

void TOstrakSessionManager::SendMessage(TOstrakRemoteMessage& message, bool progress) {
  const uint32_t start = OsGetTickCount();
  const uint32_t total = message.Header.TotalLength;
  const uint32_t step = GetProgressPercentStep();
  // The ping thread's messages report no progress: the handlers belong to
  // the application's thread.
  progress = progress && !OnPingThread();
  if (progress && OnSendProgress) OnSendProgress(0, 0);
  uint32_t sent = 0, reported = 0;
  try {
    while (socket_ && socket_->Active() && sent < total) {
      const uint32_t piece = std::min(total - sent, kPiece);
      const int32_t n = socket_->SendBuffer(message.Bytes() + sent, static_cast<int32_t>(piece));
      if (n <= 0) break;
      sent += static_cast<uint32_t>(n);
      const auto percent = static_cast<uint32_t>(uint64_t{sent} * 100 / total);
      if (progress && OnSendProgress && percent >= reported + step && sent < total) {
        reported = percent;
        OnSendProgress(static_cast<int32_t>(sent), static_cast<int32_t>(percent));
      }
    }
  } catch (const EOstrakSocketException&) {
    sent = 0;
  }
  if (sent != total) {
    Disconnect();
    RaiseCommLost();
  }
  if (progress && OnSendProgress) OnSendProgress(static_cast<int32_t>(total), 100);
  Trace(tetRequest, OsTicksElapsed(start, OsGetTickCount()), message.Header.Code, total, 0, 0);
}

bool TOstrakSessionManager::WaitReadable() {
  for (;;) {
    if (!socket_ || !socket_->Active()) return false;
    if (socket_->WaitForDueData(uint32_t{RemoteTimeout} * 1000)) return true;
    bool stay = false;
    if (OnTimeout) OnTimeout(stay);
    if (!stay) {
      Disconnect();
      throw platform::ESilentAbort();
    }
  }
}

bool TOstrakSessionManager::ReceiveBytes(uint32_t offset, uint32_t length, uint32_t total, bool progress) {
  const uint32_t step = GetProgressPercentStep();
  uint32_t done = 0, reported = 0;
  while (done < length) {
    if (!socket_ || !socket_->Active()) return false;
    const uint32_t piece = std::min(length - done, kPiece);
    // Grown with what arrives, never to a size the peer merely announced.
    reply_.Reserve(uint64_t{offset} + done + piece);
    uint8_t* into = reply_.Bytes() + offset + done;
    // The rest of a message whose start is in has mostly arrived with it:
    // taken without a poll. A message's start is waited for.
    int32_t got = offset + done > 0 ? socket_->ReceiveArrived(into, static_cast<int32_t>(piece)) : -1;
    if (got < 0) {
      if (!WaitReadable()) return false;
      got = socket_->ReceiveBuffer(into, static_cast<int32_t>(piece));
    }
    if (got <= 0) return false;
    done += static_cast<uint32_t>(got);
    const auto percent = static_cast<uint32_t>(uint64_t{offset + done} * 100 / total);
    if (progress && OnReceiveProgress && percent >= reported + step && offset + done < total) {
      reported = percent;
      OnReceiveProgress(static_cast<int32_t>(offset + done), static_cast<int32_t>(percent));
    }
  }
  return true;
}

uint8_t TOstrakSessionManager::ReadMessage() {
  const uint32_t start = OsGetTickCount();
  const bool progress = !OnPingThread();
  if (progress && OnReceiveProgress) OnReceiveProgress(0, 0);
  const uint32_t limit = std::max(Owner->MaxMessageSize, kPreLoginMessageLimit);
  try {
    if (!ReceiveBytes(0, 20, 20, false)) return kReadLost;
    TOstrakMD5Digest fallback;
    MD5DigestOfBuffer(DefaultEngineSignature, sizeof DefaultEngineSignature - 1, fallback);
    if (std::memcmp(reply_.Bytes(), Owner->EngineSignatureDigest.data(), 16) != 0 &&
        std::memcmp(reply_.Bytes(), fallback.data(), 16) != 0)
      return kReadLost;
    uint32_t total = 0;
    std::memcpy(&total, reply_.Bytes() + 16, 4);
    if (!IsAcceptableTotal(total, limit)) return kReadLost;
    if (!ReceiveBytes(20, total - 20, total, progress)) return kReadLost;
    reply_.Header.TotalLength = total;
  } catch (const EOstrakSocketException&) {
    return kReadLost;
  }
  if (!reply_.Unpack(MessageCipher(), limit)) return kReadLost;
  const uint32_t size = reply_.Header.TotalLength;
  if (progress && OnReceiveProgress) OnReceiveProgress(static_cast<int32_t>(size), 100);
  Trace(tetReply, OsTicksElapsed(start, OsGetTickCount()), 0, 0, reply_.Header.Code, size);
  return kReadComplete;
}

uint16_t TOstrakSessionManager::ReceiveReply() {
  if (ReadMessage() != kReadComplete) {
    Disconnect();
    RaiseCommLost();
  }
  if (reply_.Header.Code != OSTRAK_REMOTECALLBACK) return kFinalReply;
  return reply_.ReadU16();
}

// ---------------------------------------------------------------- callbacks

void TOstrakSessionManager::SendCallbackAnswer() {
  answer_.Pack(Owner->EngineSignatureDigest, REQUEST_CALLBACKRESPONSE, 0, RemoteCompression, MessageCipher());
  SendMessage(answer_, true);
}

void TOstrakSessionManager::ServeCallback(uint16_t kind, const TOstrakCallbackServer& serve,
                                          std::exception_ptr& handlerError) {
  WriteNeutralAnswer(kind, reply_, answer_);
  try {
    if (kind == rckPassword) {
      const bool retry = DoPassword();
      answer_.Reset();
      answer_.WriteU8(retry ? 1 : 0);
    } else if (kind == rckProcedureProgress) {
      const std::string status = reply_.ReadString();
      const uint16_t percent = reply_.ReadU16();
      bool abort = reply_.ReadU8() != 0;
      if (OnProcedureProgress) OnProcedureProgress(status, percent, abort);
      answer_.Reset();
      answer_.WriteU8(abort ? 1 : 0);
    } else if (serve) {
      serve(kind, reply_, answer_);
    }
  } catch (...) {
    if (!handlerError) handlerError = std::current_exception();
    WriteNeutralAnswer(kind, reply_, answer_);
  }
  if (AwaitsAnswer(kind)) SendCallbackAnswer();
}

void TOstrakSessionManager::ExchangeOnce(const TOstrakCallbackServer& serve, bool& sentWhole,
                                         std::exception_ptr& handlerError) {
  sentWhole = false;
  if (!Connected.load()) ReconnectWithEvent();
  SendMessage(request_, true);
  sentWhole = true;
  for (;;) {
    const uint16_t kind = ReceiveReply();
    // Any other kind ends the wait; its status is then the error.
    if (kind == kFinalReply || !IsServedKind(kind)) return;
    ServeCallback(kind, serve, handlerError);
  }
}

void TOstrakSessionManager::SendAndReceive(const TOstrakCallbackServer& serve) {
  std::exception_ptr handlerError;
  for (bool retried = false;;) {
    bool sentWhole = false;
    try {
      ExchangeOnce(serve, sentWhole, handlerError);
      break;
    } catch (const platform::ESilentAbort&) {
      RaiseCommLost();
    } catch (...) {
      if (retried) throw;
      // The stream cannot be followed after a failure in the middle of it.
      Disconnect();
      if (sentWhole && !IsResendableRequest(requestCode_)) {
        // The server may have run it: repair the connection for the next
        // request, but never run this one twice.
        try {
          ReconnectWithEvent();
        } catch (...) {
          // The outcome is unknown either way; 11276 says so.
        }
        RaiseCommLost();
      }
      try {
        ReconnectWithEvent();
      } catch (const platform::ESilentAbort&) {
        RaiseCommLost();
      }
      retried = true;
    }
  }
  if (handlerError) std::rethrow_exception(handlerError);
}

void TOstrakSessionManager::CheckReplyError() {
  const uint16_t status = reply_.Header.Code;
  if (status == 0) return;
  std::string texts[8];
  uint32_t line = 0, column = 0;
  if (status != OSTRAK_REMOTECALLBACK) {
    try {
      for (std::string& text : texts) text = reply_.ReadString(kMaxErrorText);
      if (ServerVersion >= kErrorPositionServerVersion) {
        line = reply_.ReadU32();
        column = reply_.ReadU32();
      }
    } catch (const std::exception&) {
      // A reply too short for its texts still carries its status.
    }
  }
  Owner->RaiseError(status, GetRemoteServerAddress(), texts[0], texts[1], texts[2], texts[3], texts[4], texts[5],
                    texts[6], texts[7], static_cast<int32_t>(line), static_cast<int32_t>(column), 0);
}

void TOstrakSessionManager::RunRequest(uint16_t code, const std::function<void()>& write,
                                      const std::function<void()>& read, const TOstrakCallbackServer& serve) {
  LockRequest();
  try {
    EnsureConnected(true);
    SetRequestCode(code);
    BeginRequest();
    if (write) write();
    PackRequest();
    SendAndReceive(serve);
    CheckReplyError();
    if (read) read();
  } catch (...) {
    UnlockRequest();
    throw;
  }
  UnlockRequest();
}

}  // namespace ostrak
