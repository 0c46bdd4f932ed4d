// TOstrakSessionManager: one engine session. It holds the settings the table
// and lock code read, the passwords that open encrypted tables, the open
// databases and the callbacks through which the engine asks the application.
//
// Rules kept:
// - A session is used by one thread at a time; its setters and lists take no
//   lock. RequestLock admits one remote request at a time.
// - Databases holds at most 512 open databases; each open adds a use, each
//   close drops one and frees the database at 0 (never while it is closing).
// - Local databases match by directory exactly (names on disk are case
//   sensitive) and, when asked, by name without regard to case.
// - A removed password is kept until the session ends and taken back when the
//   same text is added again. Passwords, their digests and key schedules are
//   never logged, traced or shown; schedules are wiped before they are freed.
// - The default private directory is a directory of the session's own, made
//   with mode 0700 under the user's temporary folder when it is first asked
//   for, and removed with the session, so no other user can plant names or
//   links in it. Its name carries the process number, so the first session
//   of a later process removes the folders of processes that are gone.
//   The database server puts its sessions' folders under its own temporary
//   directory instead (SetOwnPrivateDirectoryBase).
// - The database of the session's own private directory, once its last use
//   is closed with nothing left in it, stays open outside Databases until it
//   is opened again or the session ends: statements' result tables live
//   there, and each would otherwise open its lock file and sweep the folder
//   again. No other process uses that folder.
// - A remote session keeps nothing locally for its passwords: they live on
//   the server. One request runs at a time (RequestLock, re-entrant); the
//   ping thread takes it too, so a ping never lands inside a request.
// - The remote protocol (SessionRemote.cpp) keeps the packed request until
//   its final reply: a lost connection resends it only when its code is
//   safe to run twice (IsResendableRequest), and a callback answer never
//   replaces it. The connection (SessionConnection.cpp) resumes the same
//   server session after a loss.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/CustomSocket.h"
#include "dbengine/core/RemoteMessage.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/util/Md5.h"
#include "dbengine/util/ObjectLists.h"
#include "dbengine/util/Threads.h"
#include "platform/SettingKeys.h"

namespace ostrak {

class TOstrakEngineManager;
class TOstrakDatabaseManager;
class TOstrakSessionManager;
struct TOstrakServerProcedureCall;
struct TOstrakFieldDesc;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

// The built-in key text of encrypted remote messages: the default of the
// dbEncryptionPassword setting. Never logged or shown.
inline constexpr const char* DefaultRemoteEncryptionPassword = platform::kDbDefaultPassword;
inline constexpr int32_t MaxSessionDatabases = 512;
// This client's engine version as it travels (4.46).
inline constexpr int64_t RemoteClientVersion = 44600;

// What the Trace callback is told about one connect, reconnect, disconnect,
// request or reply: codes, names and sizes, never data.
enum TOstrakTraceEventType : uint8_t {
  tetConnect = 0,
  tetReconnect = 1,
  tetDisconnect = 2,
  tetRequest = 3,
  tetReply = 4
};

struct TOstrakTraceRecord {
  double DateTime = 0;
  TOstrakTraceEventType EventType = tetConnect;
  uint32_t Duration = 0;  // milliseconds
  bool Encrypted = false;
  uint8_t Compression = 0;
  std::string Host;  // texts of at most 255 characters
  std::string Address;
  int32_t Port = 0;
  std::string Service;
  std::string User;
  uint16_t RequestCode = 0;
  std::string RequestName;
  uint32_t RequestSize = 0;
  uint16_t ReplyCode = 0;
  std::string ReplyName;
  uint32_t ReplySize = 0;
};

// Requests that may run twice with the same outcome: reads that carry the
// client's position or an absolute one, and session requests safe to
// repeat. Only these are sent again after the connection was lost once
// they had gone out; any other request then fails with 11276.
bool IsResendableRequest(uint16_t code);

// Server callback kinds the client serves.
enum TOstrakCallbackKind : uint16_t {
  rckPassword = 0,
  rckFilterRecord = 1,
  rckProgress = 2,
  rckQueryProgress = 3,
  rckSteppedProgress = 4,
  rckLog = 5,
  rckDataLost = 6,
  rckProcedureProgress = 7,
  rckRecordError = 8
};

// Serves one server callback that the session does not serve itself (kinds
// 1 to 6 and 8): reads the callback's values from `reply` (the kind is read
// already) and, for a kind that waits for an answer (1, 3, 6, 8), writes the
// answer's values into `answer`. Before the call `answer` holds the neutral
// answer (1 and 8: 0; 3: the abort byte as sent; 6: continue and stop
// asking as sent); a server that raises leaves it as it was, and its error
// reaches the caller once the request's final reply is in.
using TOstrakCallbackServer =
    std::function<void(uint16_t kind, TOstrakRemoteMessage& reply, TOstrakRemoteMessage& answer)>;
// The bytes a BLOB slot's transfer handle stands for (empty when unknown).
using TOstrakBlobBytes = std::function<std::string_view(uint32_t handle)>;

class TOstrakPassword : public TOstrakBaseObject {
 public:
  explicit TOstrakPassword(TOstrakSessionManager* session);
  ~TOstrakPassword() override;
  TOstrakPassword(const TOstrakPassword&) = delete;
  TOstrakPassword& operator=(const TOstrakPassword&) = delete;

  TOstrakSessionManager* Session;
  std::string Text;
  TOstrakMD5Digest Digest{};
  void* KeySchedule = nullptr;
  int32_t KeyScheduleSize = 0;

  // Stores the text, its digest and a new key schedule built from the digest.
  void SetPassword(const std::string& text);
  // Decrypts a copy of the 16 bytes with the schedule and compares them with
  // the digest.
  bool MatchesDigest(const uint8_t encrypted[16]);
  bool SameText(const std::string& text) const { return Text == text; }
  // Copies text, digest and the schedule reference (not owned by the copy).
  void Assign(const TOstrakPassword& source);

 private:
  void FreeSchedule();
  TOstrakEngineManager& Engine();
  bool ownsSchedule_ = false;
};

using TOstrakLoginEvent = std::function<bool(std::string& userName, std::string& password)>;
using TOstrakTimeoutEvent = std::function<void(bool& stayConnected)>;
using TOstrakProgressEvent = std::function<void(int32_t numBytes, int32_t percentDone)>;
using TOstrakTraceEvent = std::function<void(const TOstrakTraceRecord& record)>;
using TOstrakReconnectEvent = std::function<void(bool& continueReconnect, bool& stopAsking)>;
using TOstrakDatabaseDirectoryEvent =
    std::function<void(const std::string& databaseName, std::string& directory)>;
using TOstrakDatabaseRightsEvent =
    std::function<void(const std::string& databaseName, uint32_t& rights)>;
// `right` as DatabaseRights.h names them.
using TOstrakCheckDatabaseRightEvent =
    std::function<void(TOstrakDatabaseManager* database, int32_t right)>;
using TOstrakPasswordEvent = std::function<bool()>;
using TOstrakProcedureProgressEvent =
    std::function<void(const std::string& status, int32_t percentDone, bool& abort)>;
using TOstrakObjectClosedEvent = std::function<void(TOstrakBaseObject* object)>;

class TOstrakSessionManager : public TOstrakBaseObject, public TOstrakEngineSession {
 public:
  explicit TOstrakSessionManager(TOstrakEngineManager* owner);
  ~TOstrakSessionManager() override;
  TOstrakSessionManager(const TOstrakSessionManager&) = delete;
  TOstrakSessionManager& operator=(const TOstrakSessionManager&) = delete;

  TOstrakEngineManager* Owner;

  // Settings.
  std::string Name;
  uint16_t ProgressSteps = 20;
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;
  uint8_t LockRetryCount = 15;
  uint16_t LockWaitTime = 100;
  TLockProtocol LockProtocol = lpPessimistic;
  // The last auto-increment value an append of this session gave (the SQL
  // engine reads it back).
  uint32_t LastAutoIncValue = 0;
  bool Remote = false;
  bool ClientSession = false;
  bool RemoteEncryption = false;
  std::string RemoteEncryptionPassword = DefaultRemoteEncryptionPassword;
  uint8_t RemoteCompression = 0;
  std::string RemoteHost;
  std::string RemoteAddress = "127.0.0.1";
  int32_t RemotePort = 12005;
  std::string RemoteService;
  std::string RemoteUser;
  std::string RemotePassword;
  bool RemoteTrace = false;
  uint16_t RemoteTimeout = 300;
  bool RemotePing = false;
  uint16_t RemotePingInterval = 60;

  // Collections and state.
  TOstrakHandleObjects Databases{MaxSessionDatabases, false};
  std::vector<std::unique_ptr<TOstrakPassword>> Passwords;
  std::vector<std::unique_ptr<TOstrakPassword>> RemovedPasswords;
  TOstrakCriticalSection RequestLock;
  TOstrakThreadTimer PingTimer;
  // Connection state. Connected: the socket is open. LoggedIn stays set
  // across a lost connection, so the next request resumes the session.
  std::atomic<bool> Connected{false};
  std::atomic<bool> LoggedIn{false};
  std::atomic<bool> StopAsking{false};
  std::atomic<bool> InPing{false};
  std::atomic<bool> InHandshake{false};
  uint32_t ServerSessionId = 0;
  int64_t ServerVersion = 0;
  uint32_t ServerValue = 0;
  std::string SessionText;
  // The number of the session's last re-connection (its proof's number).
  uint64_t ReconnectNumber = 0;

  // Callbacks; an empty one is not called.
  TOstrakLoginEvent OnLogin;
  TOstrakTimeoutEvent OnTimeout;
  TOstrakProgressEvent OnSendProgress;
  TOstrakProgressEvent OnReceiveProgress;
  TOstrakTraceEvent OnTrace;
  TOstrakReconnectEvent OnReconnect;
  TOstrakDatabaseDirectoryEvent OnDatabaseDirectory;
  TOstrakDatabaseRightsEvent OnDatabaseRights;
  TOstrakCheckDatabaseRightEvent OnCheckDatabaseRight;
  TOstrakProcedureProgressEvent OnProcedureProgress;
  TOstrakObjectClosedEvent OnStatementClosed;
  TOstrakObjectClosedEvent OnCursorClosed;

  // Setters.
  void SetProgressSteps(uint16_t value);
  void SetForceBufferFlush(bool value);
  void SetStrictChangeDetection(bool value);
  void SetLockRetryCount(uint8_t value);
  void SetLockWaitTime(uint16_t value);
  void SetLockProtocol(TLockProtocol value);
  // Only while not connected.
  void SetRemote(bool value);
  void SetRemoteEncryption(bool value);
  void SetRemoteEncryptionPassword(const std::string& value);
  void SetPrivateDirectory(const std::string& value);
  // The folder under which the session's own private directory is made
  // (default: the user's temporary folder). Only before it is made.
  void SetOwnPrivateDirectoryBase(const std::string& folder);
  // The stored directory, or the current directory with a trailing "/".
  std::string GetPrivateDirectory();
  // `directory` is the folder this session made for itself and alone uses.
  bool IsOwnPrivateDirectory(const std::string& directory) const {
    return !ownPrivateDirectory_.empty() && directory.size() == ownPrivateDirectory_.size() + 1 &&
           directory.back() == '/' && directory.compare(0, ownPrivateDirectory_.size(), ownPrivateDirectory_) == 0;
  }
  const std::string& StoredPrivateDirectory() const { return privateDirectory_; }
  uint16_t GetProgressPercentStep() const;
  bool IsServerSession() const;
  bool GetClientSession() const override { return ClientSession; }
  void SetClientSession(bool value) override;
  // Writes the reserve slot while the session is a client session.
  void SetPasswordHandler(const TOstrakPasswordEvent& handler);
  const TOstrakPasswordEvent& ActivePasswordHandler() const { return passwordHandler_; }
  const TOstrakPasswordEvent& ReservePasswordHandler() const { return reservePasswordHandler_; }
  std::string GetRemoteServerAddress() const;

  // Passwords.
  void AddPassword(const std::string& text);
  void RemovePassword(const std::string& text);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& text);
  TOstrakPassword* FindPassword(const std::string& text);
  TOstrakPassword* FindPasswordForDigest(const uint8_t encrypted[16]);

  // Databases.
  TOstrakDatabaseManager* OpenDataDirectory(const std::string& name, const std::string& directory,
                                            bool matchName, bool noServerRequest,
                                            bool keepTablesOpen);
  void CloseDataDirectory(TOstrakDatabaseManager* database, bool noServerRequest);
  void CloseAllDatabases(bool includingTables);

  // Callback calls.
  void DoGetDatabaseDirectory(const std::string& databaseName, std::string& directory);
  void DoGetDatabaseRights(const std::string& databaseName, uint32_t& rights);
  void DoCheckDatabaseRight(TOstrakDatabaseManager* database, int32_t right);
  bool DoPassword();
  void DoProcedureProgress(const std::string& status, int32_t percentDone, bool& abort);
  void DoStatementClosed(TOstrakBaseObject* statement);
  void DoCursorClosed(TOstrakBaseObject* cursor);
  void CallServerProcedure(TOstrakServerProcedureCall& call);

  // The remote connection (nothing on a local session; its server name is
  // ""). Connect raises 11280 when no socket opens, and the handshake's
  // status; Login tries three times, then 11287; a refused callback aborts
  // silently (platform::ESilentAbort). Logout never raises.
  void Connect();
  void Login();
  void SendSessionParams();
  void Logout();
  void Disconnect();
  void Reconnect();
  // Asks the Reconnect callback, then Reconnect; refused or StopAsking: a
  // silent abort.
  void ReconnectWithEvent();
  void EnsureConnected(bool withCallback);
  std::string GetRemoteServerName();
  void SetRemotePing(bool value);
  void SetRemotePingInterval(uint16_t seconds);
  // The ping thread while pinging (one at most), else nullptr.
  TOstrakThread* PingThread() const { return pingThread_.get(); }

  // The remote message protocol. Every request follows one pattern:
  //   LockRequest(); try { EnsureConnected(true); SetRequestCode(c);
  //   BeginRequest(); Write...; PackRequest(); SendAndReceive(serve);
  //   CheckReplyError(); ReadReply...; } finally UnlockRequest().
  // Reply values are read at exact width or into a stated capacity; a
  // value past the reply's end or of another size raises 15002.
  void LockRequest();
  void UnlockRequest();
  void SetRequestCode(uint16_t code) { requestCode_ = code; }
  uint16_t GetRequestCode() const { return requestCode_; }
  uint16_t GetReplyCode() const { return reply_.Header.Code; }
  void BeginRequest();
  void WriteRequestData(const void* data, uint32_t count) { request_.WriteData(data, count); }
  void WriteRequestString(const std::string& text) { request_.WriteString(text); }
  void WriteRequestU8(uint8_t value) { request_.WriteU8(value); }
  void WriteRequestU16(uint16_t value) { request_.WriteU16(value); }
  void WriteRequestU32(uint32_t value) { request_.WriteU32(value); }
  void WriteRequestI64(int64_t value) { request_.WriteI64(value); }
  void WriteRequestF64(double value) { request_.WriteF64(value); }
  // The field count, each definition (768 bytes, no owner reference), each
  // field's slot (its size + 1 bytes); a BLOB slot is followed by its bytes
  // as `blob` resolves the slot's transfer handle. 15002 when a slot lies
  // outside `recordSize`.
  void WriteRecordValues(uint16_t fieldCount, const TOstrakFieldDesc* definitions, const uint8_t* record,
                         size_t recordSize, const TOstrakBlobBytes& blob);
  // Compresses, fills the header (kept as LastRequestHeader) and enciphers.
  void PackRequest();
  // Sends the packed request and waits for its final reply, serving server
  // callbacks on the way (kinds 0 and 7 here, the others through `serve`;
  // without one they get the neutral answer). One lost connection is
  // repaired: the kept request is sent again when nothing of it had gone
  // out or its code is resendable; otherwise 11276 (its outcome unknown).
  void SendAndReceive(const TOstrakCallbackServer& serve = {});
  // Raises the reply's status with the server's context texts when it is
  // not 0.
  void CheckReplyError();
  uint32_t ReadReplyData(void* buffer, uint32_t capacity) { return reply_.ReadBytesMax(buffer, capacity); }
  void ReadReplyExact(void* buffer, uint32_t size) { reply_.ReadBytesExact(buffer, size); }
  std::string ReadReplyString(uint32_t capacity = UINT32_MAX) { return reply_.ReadString(capacity); }
  uint8_t ReadReplyU8() { return reply_.ReadU8(); }
  uint16_t ReadReplyU16() { return reply_.ReadU16(); }
  uint32_t ReadReplyU32() { return reply_.ReadU32(); }
  int64_t ReadReplyI64() { return reply_.ReadI64(); }
  double ReadReplyF64() { return reply_.ReadF64(); }
  bool ReplyAtEnd() const { return reply_.AtEnd(); }
  // The last reply whole (header, unpacked data), for a cursor's copy.
  const TOstrakRemoteMessage& Reply() const { return reply_; }
  TOstrakRemoteMessage& Reply() { return reply_; }
  // The whole pattern for one request: `write` adds its values, `read`
  // reads the reply's values after a successful status.
  void RunRequest(uint16_t code, const std::function<void()>& write, const std::function<void()>& read = {},
                  const TOstrakCallbackServer& serve = {});
  // The header of the last packed request.
  const TOstrakMessageHeader& LastRequestHeader() const { return lastRequestHeader_; }

  // The component that wraps this session (not owned), and a wrapper that a
  // handler bridge made for it: owned, freed with the session after its
  // databases (whose wrappers refer to it).
  TOstrakBaseObject* Component = nullptr;
  std::unique_ptr<TOstrakBaseObject> OwnedComponent;

 private:
  // A changed setting goes to the server of a logged-in remote session.
  void SessionParamsChanged();
  TOstrakDatabaseManager* OpenRemoteDatabase(const std::string& name, bool noServerRequest, bool keepTablesOpen);

  // The protocol's steps (SessionRemote.cpp).
  void* MessageCipher();
  void SendMessage(TOstrakRemoteMessage& message, bool progress);
  uint8_t ReadMessage();
  bool ReceiveBytes(uint32_t offset, uint32_t length, uint32_t total, bool progress);
  bool WaitReadable();
  uint16_t ReceiveReply();
  void ServeCallback(uint16_t kind, const TOstrakCallbackServer& serve, std::exception_ptr& handlerError);
  void SendCallbackAnswer();
  void ExchangeOnce(const TOstrakCallbackServer& serve, bool& sentWhole, std::exception_ptr& handlerError);
  [[noreturn]] void RaiseCommLost();
  void Trace(TOstrakTraceEventType type, uint32_t durationMs, uint16_t requestCode, uint32_t requestSize,
             uint16_t replyCode, uint32_t replySize);

  // The connection's steps (SessionConnection.cpp).
  void OpenSocket(TOstrakTraceEventType traceType);
  void MakeMessageKey();
  void FreeMessageKey();
  void Handshake(uint16_t code);
  // Request 10's proof of the key, numbered anew each time.
  void WriteReconnectProof();
  void ForgetProofSecret();
  bool TryLogin(const std::string& user, const std::string& password, uint16_t& status);
  void StartPing();
  void StopPing();
  void Ping();
  static bool OnPingThread();
  friend class TOstrakPingThread;

  void MakeOwnPrivateDirectory();
  void RemoveOwnPrivateDirectory();
  // Whether a database whose last use was closed may wait for the next
  // result table (see the rules above).
  bool MayKeepPrivateDatabase(const TOstrakDatabaseManager& database) const;

  std::string privateDirectory_;
  std::string ownPrivateDirectory_;  // made by this session, removed with it
  std::string ownPrivateDirectoryBase_;  // empty: the user's temporary folder
  bool usesOwnPrivateDirectory_ = true;
  std::unique_ptr<TOstrakDatabaseManager> idlePrivateDatabase_;
  TOstrakPasswordEvent passwordHandler_;
  TOstrakPasswordEvent reservePasswordHandler_;

  // The connection and its messages.
  std::unique_ptr<TOstrakClientSocket> socket_;
  std::vector<uint8_t> messageKey_;  // the cipher's schedule from MD5(RemoteEncryptionPassword)
  // The server session's secret, from its id and the password it logged in
  // with (ReconnectProof.h); under RequestLock, kept until the next handshake
  // or the logout.
  TOstrakMD5Digest proofSecret_{};
  bool hasProofSecret_ = false;
  TOstrakRemoteMessage request_;
  TOstrakRemoteMessage answer_;  // callback answers: the request stays as packed
  TOstrakRemoteMessage reply_;
  TOstrakMessageHeader lastRequestHeader_;
  uint16_t requestCode_ = 0;
  struct TNestedRequest {
    TOstrakRemoteMessage Request, Reply, Answer;
    TOstrakMessageHeader LastHeader;
    uint16_t Code = 0;
  };
  int32_t requestDepth_ = 0;  // under RequestLock
  std::vector<TNestedRequest> nestedRequests_;
  TOstrakThreadPtr pingThread_;
};

}  // namespace ostrak
