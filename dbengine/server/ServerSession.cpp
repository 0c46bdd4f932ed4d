// Server sessions (see ServerSession.h).
#include "dbengine/server/ServerSession.h"

#include <algorithm>
#include <stdexcept>

#include "dbengine/core/DatabaseRights.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/ReconnectProof.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/server/ServerCallbacks.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Throwing from here ends the construction, so no session can exist with an empty id. That matters
// to IdentityMatches: two empty texts compare equal there, and an empty id would match a client
// that sent none.
std::string NewSessionId() {
  std::string id = OsNewGuidString();
  if (id.empty()) throw std::runtime_error("No session id could be made: the random source failed");
  return id;
}

// 32 random hex digits: the memory database's directory of one session.
std::string NewMemoryToken() {
  unsigned char bytes[16];
  if (!OsRandomBytes(bytes, sizeof bytes))
    throw std::runtime_error("No memory database name could be made: the random source failed");
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xA7 gives "a7" and 16 bytes give 32 digits.
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

// Folds only the 26 ASCII letters and ignores the locale, so other bytes compare as they are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compare in time that depends only on the lengths: without regard to case,
// or byte for byte.
bool SameTextConstantTime(const std::string& a, const std::string& b, bool ignoreCase = true) {
  if (a.size() != b.size()) return false;
  // Differences are collected with OR and the loop has no early exit, so a bit once set stays set.
  // 'A' against 'a' adds 0 when case is ignored, but 0x41 ^ 0x61 = 0x20 when it is not.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |=
        static_cast<unsigned char>(ignoreCase ? LowerAscii(a[i]) ^ LowerAscii(b[i]) : a[i] ^ b[i]);
  return diff == 0;
}

bool SameDigestConstantTime(const TOstrakMD5Digest& a, const TOstrakMD5Digest& b) {
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool IsMemoryName(const std::string& name) { return CompareTextIgnoreCase(name, "Memory") == 0; }

}  // namespace

// ------------------------------------------------------------ base session

TOstrakBaseSession::TOstrakBaseSession(IOstrakSessionHost& host, int64_t clientVersion)
    : host_(host), clientVersion_(clientVersion), sessionId_(NewSessionId()) {
  // No lock is needed yet: no other thread can know the object while it is being constructed.
  info_.CreationTime = host_.LocalNow();
  info_.LastActivityTime = info_.CreationTime;
  lastActivityMs_ = host_.MonotonicNowMs();
}

TOstrakBaseSession::~TOstrakBaseSession() {
  // Written through a volatile pointer because the compiler could otherwise drop stores to memory
  // that is about to be freed.
  volatile uint8_t* secret = proofSecret_.data();
  for (size_t i = 0; i < proofSecret_.size(); ++i) secret[i] = 0;
}

bool TOstrakBaseSession::IdentityMatches(const std::string& sessionId, const std::string& computer,
                                         uint32_t threadId, const std::string& address) const {
  // A session whose client knows its id is taken back by the id alone; the
  // other texts travel in the clear and can be guessed.
  if (clientVersion_ >= SessionIdClientVersion || !sessionId.empty())
    return SameTextConstantTime(sessionId, sessionId_);
  // Reached only for an older client's session when no id was sent. All three values must match,
  // and the address is the one of the last attach, which Detach keeps.
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return SameTextConstantTime(computer, computer_) && threadId == clientThreadId_ &&
         SameTextConstantTime(address, info_.LastConnectAddress);
}

// The checks run in a fixed order: identity, encryption, tagged proof, then the address rule. The
// method changes nothing, so an Allowed that rests on a proof still needs ClaimProof to use up its
// number.
TOstrakReconnectVerdict TOstrakBaseSession::JudgeReconnection(
    const IOstrakServerConnection& connection, const std::string& sessionId,
    const TOstrakReconnectProof& proof) const {
  const std::string address = connection.PeerAddress();
  if (!IdentityMatches(sessionId, connection.ClientComputerText(), connection.ClientThreadNumber(),
                       address))
    return TOstrakReconnectVerdict::NotFound;
  // The flag is set by the first enciphered attach and is not cleared by Detach, so a plain
  // connection cannot take such a session back later.
  if (enciphered_.load() && !connection.ConnectionEncrypted())
    return TOstrakReconnectVerdict::EncryptionRequired;
  // A tagged proof is decided entirely in this block. If it fails, the answer is NotProved even
  // from the session's own address; there is no fall back to the address rule below.
  if (proof.Given && proof.Tagged) {
    TOstrakMD5Digest expected{};
    bool secret = false;
    {
      // The lock covers only the reading of the secret and its flag; the comparisons work on the
      // local tag. A session that has not logged in has no secret, so every tagged proof fails on
      // it.
      std::lock_guard<std::mutex> guard(fieldsLock_);
      if (hasProofSecret_) {
        expected = ReconnectProofTag(proofSecret_, proof.Number, sessionId_);
        secret = true;
      }
    }
    // Byte for byte: the deciphered id is the text the server sent.
    const bool holds = secret && SameTextConstantTime(proof.SessionId, sessionId_, false) &&
                       SameDigestConstantTime(proof.Tag, expected);
    return holds ? TOstrakReconnectVerdict::Allowed : TOstrakReconnectVerdict::NotProved;
  }
  // An untagged proof can only do harm: a wrong id refuses the client, while the right id just
  // leads on to the same rules as no proof at all.
  if (proof.Given && !SameTextConstantTime(proof.SessionId, sessionId_, false))
    return TOstrakReconnectVerdict::NotProved;
  if (enciphered_.load()) return TOstrakReconnectVerdict::NotProved;
  // For sessions matched by id this is the first look at the address, since IdentityMatches
  // skipped it.
  return address == LastConnectAddress() ? TOstrakReconnectVerdict::Allowed
                                         : TOstrakReconnectVerdict::NotProved;
}

// Lets exactly one caller win each number. With 5 claimed last and two threads bringing 7, one
// exchange succeeds; the other fails, reloads `last` as 7, finds 7 > 7 false and returns false. A
// weak exchange may also fail for no reason, which the loop simply retries. Number 0 can never be
// claimed, because the counter starts there.
bool TOstrakBaseSession::ClaimProof(uint64_t number) {
  uint64_t last = lastProofNumber_.load();
  while (number > last) {
    if (lastProofNumber_.compare_exchange_weak(last, number)) return true;
  }
  return false;
}

void TOstrakBaseSession::KeepProofSecret(const std::string& password) {
  const TOstrakMD5Digest secret = SessionProofSecret(sessionId_, password);
  // The secret and its flag change under one lock, so JudgeReconnection cannot see the flag set
  // beside a half-written secret. The digest is made before the lock, which is possible because
  // the session id is constant.
  std::lock_guard<std::mutex> guard(fieldsLock_);
  proofSecret_ = secret;
  hasProofSecret_ = true;
}

// The caller must hold fieldsLock_, which is not recursive, because info_ is written here. The
// monotonic time is atomic so that LastActivityMs can read it without the lock.
void TOstrakBaseSession::Touch() {
  info_.LastActivityTime = host_.LocalNow();
  lastActivityMs_ = host_.MonotonicNowMs();
}

// The connection pointer is published last, so a thread that sees the new connection also finds
// its address, computer and thread id in place. The session needs its Handle before this call,
// since the connection is given it.
void TOstrakBaseSession::Attach(IOstrakServerConnection& connection) {
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    info_.ConnectAddress = connection.PeerAddress();
    info_.LastConnectAddress = info_.ConnectAddress;
    info_.Encrypted = connection.ConnectionEncrypted();
    computer_ = connection.ClientComputerText();
    clientThreadId_ = connection.ClientThreadNumber();
    Touch();
  }
  if (connection.ConnectionEncrypted()) enciphered_ = true;
  connection.SetAttachedSession(static_cast<uint32_t>(Handle));
  connection_ = &connection;
}

void TOstrakBaseSession::Detach() {
  // The hooks run before the pointer is taken away and outside fieldsLock_, which DoDisconnect
  // takes again through LastConnectAddress. A session with no user name counts as logged out, even
  // when nothing is attached; one with a name is only disconnected and can be taken back.
  if (UserName().empty())
    DoLogout();
  else if (Connection() != nullptr)
    DoDisconnect();
  // The exchange hands the pointer to one caller only, so two threads detaching at once close the
  // connection once; the second finds null and leaves.
  IOstrakServerConnection* connection = connection_.exchange(nullptr);
  if (connection == nullptr) return;
  // Only the connection's own thread changes its handle; another thread
  // closing it leaves the handle for that thread to drop.
  connection->CloseConnection();
  // LastConnectAddress is left alone on purpose: a later re-connection is compared with it.
  std::lock_guard<std::mutex> guard(fieldsLock_);
  Touch();
  info_.ConnectAddress.clear();
  info_.Encrypted = false;
}

std::string TOstrakBaseSession::UserName() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return info_.UserName;
}

void TOstrakBaseSession::SetUserName(const std::string& userName) {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  info_.UserName = userName;
}

std::string TOstrakBaseSession::LastConnectAddress() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return info_.LastConnectAddress;
}

TOstrakSessionInfo TOstrakBaseSession::Info() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  TOstrakSessionInfo copy = info_;
  copy.Handle = static_cast<uint32_t>(Handle);
  return copy;
}

// ---------------------------------------------------------- server session

TOstrakServerSession::TOstrakServerSession(IOstrakSessionHost& host, int64_t clientVersion)
    : TOstrakBaseSession(host, clientVersion), memoryToken_(NewMemoryToken()) {
  // The memory token was made in the initializer list, so a failing random source throws before
  // there is an engine session to free.
  engineSession_ = host_.Engine().CreateSession();
  engineSession_->SetOwnPrivateDirectoryBase(host_.TempDirectory());
  InstallCallbacks();
}

TOstrakServerSession::~TOstrakServerSession() {
  // The engine session frees its databases with their cursors and
  // statements; the lists only hold entries.
  statements_.FreeAll();
  cursors_.FreeAll();
  TOstrakEngineManager& engine = host_.Engine();
  // Done here while the members still exist, because the engine session's callbacks hold `this`.
  engine.FreeSession(engineSession_);
  try {
    DeleteMemoryFiles(engine, memoryToken_ + "/*");
  } catch (...) {
    // Left for the sweep of an empty server.
  }
}

void TOstrakServerSession::InstallCallbacks() {
  TOstrakSessionManager& s = *engineSession_;
  s.OnDatabaseDirectory = [this](const std::string& name, std::string& directory) {
    GetDatabaseDirectory(name, directory);
  };
  s.OnDatabaseRights = [this](const std::string& name, uint32_t& rights) { rights = GetDatabaseRights(name); };
  s.OnCheckDatabaseRight = [this](TOstrakDatabaseManager* database, int32_t right) { CheckRight(database, right); };
  s.OnStatementClosed = [this](TOstrakBaseObject* statement) { RemoveStatement(statement); };
  s.OnCursorClosed = [this](TOstrakBaseObject* cursor) { RemoveCursor(cursor); };
  // The callbacks reach whichever connection is attached when they run, so
  // after a re-connection they go to the new one.
  s.SetPasswordHandler([this] {
    // With no connection attached the handler answers false, as there is no client to ask.
    IOstrakServerConnection* c = Connection();
    return c != nullptr && CallbackPassword(*c);
  });
  s.OnProcedureProgress = [this](const std::string& status, int32_t percent, bool& abort) {
    IOstrakServerConnection* c = Connection();
    // Without a connection the procedure is told to abort. With one, the callback's result
    // decides, and it receives the incoming value of `abort`.
    abort = c == nullptr || CallbackProcedureProgress(*c, status, static_cast<uint16_t>(percent), abort);
  };
}

void TOstrakServerSession::Attach(IOstrakServerConnection& connection) {
  TOstrakBaseSession::Attach(connection);
  engineSession_->RemoteAddress = connection.PeerAddress();
}

void TOstrakServerSession::Detach() {
  // The database can be opened under one set of rights and checked later under another, since
  // RightsOn asks the host at each call.
  TOstrakBaseSession::Detach();
  engineSession_->RemoteAddress.clear();
}

void TOstrakServerSession::SetUserName(const std::string& userName) {
  TOstrakBaseSession::SetUserName(userName);
  // An empty name clears only the base session's name, which makes the next Detach a logout; the
  // engine session keeps its last name. Otherwise user "clerk" on handle 12 gives "clerk_12",
  // which tells apart several sessions of one user.
  if (userName.empty()) return;
  engineSession_->Name = userName + "_" + std::to_string(Handle);
  engineSession_->RemoteUser = userName;
}

void TOstrakServerSession::DoConnect() {
  IOstrakServerConnection* c = Connection();
  // Must follow Attach, or the engine is told of an unencrypted client with an empty address. The
  // UserData set here is handed to the later login, logout, re-connect and disconnect events.
  UserData = host_.Engine().DoServerConnect(c != nullptr && c->ConnectionEncrypted(), c ? c->PeerAddress() : "");
}

void TOstrakServerSession::DoReconnect() {
  // A reply may have been lost with the old connection: every cursor takes
  // its client's position from the next request that carries one.
  int32_t handle = 0;
  TOstrakHandleObject* entry = nullptr;
  // The cast relies on cursors_ holding nothing but cursors, so whatever is passed to AddCursor or
  // AddResultCursor must be a TOstrakCursor.
  while (cursors_.FindNext(handle, entry))
    static_cast<TOstrakCursor*>(static_cast<TEntry*>(entry)->Object)->ForgetClientPosition();
  IOstrakServerConnection* c = Connection();
  host_.Engine().DoServerReconnect(c != nullptr && c->ConnectionEncrypted(), c ? c->PeerAddress() : "", UserData);
}

void TOstrakServerSession::DoLogin() { host_.Engine().DoServerLogin(UserName(), UserData); }
void TOstrakServerSession::DoLogout() { host_.Engine().DoServerLogout(UserData); }
void TOstrakServerSession::DoDisconnect() { host_.Engine().DoServerDisconnect(UserData, LastConnectAddress()); }

TOstrakDatabaseManager* TOstrakServerSession::GetRequestDatabase(uint32_t handle, bool forRemoval) {
  TOstrakHandleObjects& list = engineSession_->Databases;
  // Unlike cursors and statements, databases sit in the engine session's own list without a TEntry
  // around them, so the object found is the database itself.
  TOstrakHandleObject* object =
      list.IsValidHandle(static_cast<int32_t>(handle)) ? list.GetObject(static_cast<int32_t>(handle)) : nullptr;
  if (object == nullptr || (forRemoval && IsBusy(object))) host_.Engine().RaiseError(OSTRAK_REMOTEINVREQUEST);
  return static_cast<TOstrakDatabaseManager*>(object);
}

TOstrakHandleObject* TOstrakServerSession::Find(TOstrakHandleObjects& list, uint32_t handle, bool forRemoval) {
  const auto h = static_cast<int32_t>(handle);
  TOstrakHandleObject* entry = list.IsValidHandle(h) ? list.GetObject(h) : nullptr;
  // The busy test below uses the engine's object and not its entry, because that is the pointer a
  // TBusyMark is given.
  TOstrakHandleObject* object = entry == nullptr ? nullptr : static_cast<TEntry*>(entry)->Object;
  if (object == nullptr || (forRemoval && IsBusy(object))) host_.Engine().RaiseError(OSTRAK_REMOTEINVREQUEST);
  return object;
}

TOstrakHandleObject* TOstrakServerSession::GetRequestStatement(uint32_t handle, bool forRemoval) {
  return Find(statements_, handle, forRemoval);
}

TOstrakHandleObject* TOstrakServerSession::GetRequestCursor(uint32_t handle, bool forRemoval) {
  return Find(cursors_, handle, forRemoval);
}

uint32_t TOstrakServerSession::Add(TOstrakHandleObjects& list, TOstrakHandleObject* object) {
  // The unique_ptr frees the entry if the list's Add throws. It is released only afterwards, and
  // from then on Remove deletes it.
  auto entry = std::make_unique<TEntry>(object);
  list.Add(entry.get(), false);
  return static_cast<uint32_t>(entry.release()->Handle);
}

void TOstrakServerSession::Remove(TOstrakHandleObjects& list, TOstrakBaseObject* object) {
  int32_t handle = 0;
  TOstrakHandleObject* entry = nullptr;
  while (list.FindNext(handle, entry)) {
    // Compared as base-object pointers, the form in which the engine's closing callbacks pass the
    // object. An object without an entry is silently ignored.
    if (static_cast<TOstrakBaseObject*>(static_cast<TEntry*>(entry)->Object) != object) continue;
    list.Remove(entry, false);
    delete entry;
    return;
  }
}

uint32_t TOstrakServerSession::AddCursor(TOstrakHandleObject* cursor) { return Add(cursors_, cursor); }
uint32_t TOstrakServerSession::AddStatement(TOstrakHandleObject* statement) { return Add(statements_, statement); }
void TOstrakServerSession::RemoveCursor(TOstrakBaseObject* cursor) {
  Remove(cursors_, cursor);
  // A stale pointer left here could make a later cursor allocated at the same address pass for a
  // result cursor.
  resultCursors_.erase(std::remove(resultCursors_.begin(), resultCursors_.end(), cursor), resultCursors_.end());
}

uint32_t TOstrakServerSession::AddResultCursor(TOstrakHandleObject* cursor) {
  const uint32_t handle = Add(cursors_, cursor);
  resultCursors_.push_back(cursor);
  return handle;
}

bool TOstrakServerSession::IsResultCursor(const TOstrakHandleObject* cursor) const {
  return std::find(resultCursors_.begin(), resultCursors_.end(), cursor) != resultCursors_.end();
}
void TOstrakServerSession::RemoveStatement(TOstrakBaseObject* statement) { Remove(statements_, statement); }

uint32_t TOstrakServerSession::RightsOn(const TOstrakDatabaseManager& database) {
  // Tested before the name, because every session's memory database is called "Memory" and another
  // session's would otherwise get all rights below.
  if (database.Session != engineSession_) return 0;
  // Its own memory database and private folder: no other session reaches
  // either (the folder is never a configured database's).
  if (IsMemoryName(database.Name) || engineSession_->IsOwnPrivateDirectory(database.Directory))
    return AllDatabaseRights();
  return host_.GetDatabaseRights(UserName(), database.Name);
}

void TOstrakServerSession::CheckRight(TOstrakDatabaseManager* database, int32_t right) {
  if ((RightsOn(*database) & RightBits(right)) != 0) return;
  host_.Engine().RaiseError(OSTRAK_REMOTENOTAUTH, {}, UserName(), database->GetDatabaseName());
}

void TOstrakServerSession::GetDatabaseDirectory(const std::string& databaseName, std::string& directory) {
  // The memory name is settled before the host is asked, so a configured database called "Memory"
  // is not reached through here. The token returned is also the prefix of the masks that delete
  // the memory files.
  if (IsMemoryName(databaseName)) {
    directory = memoryToken_;
    return;
  }
  if (!host_.GetDatabaseDirectory(UserName(), databaseName, directory))
    host_.Engine().RaiseError(OSTRAK_REMOTENODB, {}, UserName(), databaseName);
}

uint32_t TOstrakServerSession::GetDatabaseRights(const std::string& databaseName) {
  if (IsMemoryName(databaseName)) return AllDatabaseRights();
  return host_.GetDatabaseRights(UserName(), databaseName);
}

TOstrakServerSession::TBusyMark::TBusyMark(TOstrakServerSession& session, const void* object)
    : session_(session), object_(object) {
  // The same object may be listed several times, once for each request that holds it.
  session_.busy_.push_back(object_);
}

TOstrakServerSession::TBusyMark::~TBusyMark() {
  // Searches from the back and removes one mark only. With A, B, A listed, ending the inner mark
  // on A leaves A, B, so A stays busy for the outer request. std::next(it).base() turns the
  // reverse position into the forward iterator of that same element.
  auto it = std::find(session_.busy_.rbegin(), session_.busy_.rend(), object_);
  if (it != session_.busy_.rend()) session_.busy_.erase(std::next(it).base());
}

bool TOstrakServerSession::IsBusy(const void* object) const {
  return std::find(busy_.begin(), busy_.end(), object) != busy_.end();
}

void TOstrakServerSession::DeleteMemoryTables() {
  TOstrakEngineManager& e = host_.Engine();
  // The token is a fixed number of hex digits: no other session's folder
  // starts with it, and it holds nothing a wildcard would read.
  for (const std::string* extension :
       {&e.TableDataExtension, &e.TableIndexExtension, &e.TableBlobExtension, &e.TableDataBackupExtension,
        &e.TableIndexBackupExtension, &e.TableBlobBackupExtension, &e.TableDataUpgradeExtension,
        &e.TableIndexUpgradeExtension, &e.TableBlobUpgradeExtension, &e.TableDataTempExtension,
        &e.TableIndexTempExtension, &e.TableBlobTempExtension})
    DeleteMemoryFiles(e, memoryToken_ + "/*" + *extension);
}

void DeleteMemoryFiles(TOstrakEngineManager& engine, const std::string& mask) {
  TOstrakSharedFileRegistry registry = SharedFiles(engine);
  // The names are collected first, so deleting does not disturb the search. If one deletion
  // throws, the remaining files are kept and the error goes to the caller.
  std::vector<std::string> names;
  registry.GetFileNames(true, mask, true, true, names);
  for (const auto& name : names) registry.DeleteSharedFile(name, true);
}

}  // namespace ostrak
