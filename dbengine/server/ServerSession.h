// Server sessions: what a client keeps from its handshake to its logout,
// across broken and re-made connections.
//
// TOstrakBaseSession keeps the client's identity and the attached connection:
// - The session id (a random version-4 GUID text) never changes and is never
//   logged; it compares in constant time without regard to case. A session
//   made by a client of version 43800 or later is taken back only by its id;
//   an older client's session by computer text, thread id and the same
//   connect address.
// - The id travels in the clear, so it proves nothing alone: a re-connection
//   must also prove that it comes from the session's owner
//   (TOstrakReconnectProof, tagged with the session's secret, which is made
//   at login from the id and the password and is never logged). A session
//   once enciphered is taken back only by an enciphered connection with a
//   proof; one never enciphered also by its own address without a proof, as
//   older clients come back. A proof sent is checked wherever it comes from
//   (an untagged one, which any holder of the site's key can make, counts as
//   none).
// - Each proof's number is claimed once, above the last one claimed, before
//   the re-connection waits for anything, so a proof seen on the wire never
//   serves twice, not even beside its owner's wait for a busy session.
// - The attached connection is an atomic pointer; the descriptive fields
//   (user name, addresses, times, encrypted flag) are guarded by their own
//   small mutex, under which Info copies them for other threads.
//
// TOstrakServerSession adds the engine session and the client's objects:
// - The engine session gets its own private directory under the server's
//   temporary directory, never named after the session id.
// - "Memory" opens with a random hex token of this session as its directory,
//   kept across re-connections; its memory files go with the session.
// - Every database, cursor and statement a request names is looked up in
//   this session only; a lookup for closing or freeing refuses (11308) an
//   object an outer request of a callback holds busy.
// - Rights belong to the session: every check asks the configuration for
//   this session's user on the database's configured name, so a statement
//   that opens, re-opens or fills a database (the rights field its database
//   object carries) widens nothing. Only the session's own "Memory" database
//   and its private folder (its temporary result tables) have every right.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/server/ServerConnection.h"
#include "dbengine/server/SessionHost.h"
#include "dbengine/util/Md5.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakSessionManager;
class TOstrakDatabaseManager;

// The first client version that receives and sends the session id.
inline constexpr int64_t SessionIdClientVersion = 43800;

// What a re-connecting client sent as its proof, deciphered with the
// connection's key: the number, the session id and the tag (ReconnectProof.h).
struct TOstrakReconnectProof {
  bool Given = false;
  uint64_t Number = 0;
  std::string SessionId;  // empty when the value was not well formed
  bool Tagged = false;
  TOstrakMD5Digest Tag{};
};

// Whether a re-connection may take the session back.
enum class TOstrakReconnectVerdict { Allowed, NotFound, NotProved, EncryptionRequired };

struct TOstrakSessionInfo {
  uint32_t Handle = 0;
  double CreationTime = 0;
  double LastActivityTime = 0;
  std::string UserName;
  std::string ConnectAddress;
  bool Encrypted = false;
  std::string LastConnectAddress;
};

class TOstrakBaseSession : public TOstrakHandleObject {
 public:
  // Raises when no session id can be made (the random source failed).
  TOstrakBaseSession(IOstrakSessionHost& host, int64_t clientVersion);
  ~TOstrakBaseSession() override;
  TOstrakBaseSession(const TOstrakBaseSession&) = delete;
  TOstrakBaseSession& operator=(const TOstrakBaseSession&) = delete;

  const std::string& SessionId() const { return sessionId_; }
  // Whether a re-connecting client proves it owns this session: the id when
  // the session's client sends ids (or the caller sent one), else computer
  // text, thread id and connect address.
  bool IdentityMatches(const std::string& sessionId, const std::string& computer, uint32_t threadId,
                       const std::string& address) const;
  // Identity, encryption and proof of a re-connection by `connection`
  // (see the rules above); the proof's number is left to ClaimProof.
  TOstrakReconnectVerdict JudgeReconnection(const IOstrakServerConnection& connection,
                                            const std::string& sessionId,
                                            const TOstrakReconnectProof& proof) const;
  // Takes the number of a proof that holds: true when it is above every
  // number claimed before (it can serve no more afterwards).
  bool ClaimProof(uint64_t number);
  // Whether `number` is still the last one claimed.
  bool HoldsClaim(uint64_t number) const { return lastProofNumber_.load() == number; }
  // The session's secret, from the password it logged in with.
  void KeepProofSecret(const std::string& password);

  virtual void Attach(IOstrakServerConnection& connection);
  virtual void Detach();
  IOstrakServerConnection* Connection() const { return connection_.load(); }
  bool IsAttachedTo(const IOstrakServerConnection& connection) const { return Connection() == &connection; }

  virtual void DoConnect() {}
  virtual void DoReconnect() {}
  virtual void DoLogin() {}
  virtual void DoLogout() {}
  virtual void DoDisconnect() {}
  virtual bool IsServerSession() const { return false; }

  std::string UserName() const;
  virtual void SetUserName(const std::string& userName);
  TOstrakSessionInfo Info() const;
  std::string LastConnectAddress() const;
  // Monotonic ms of the last attach or detach.
  int64_t LastActivityMs() const { return lastActivityMs_.load(); }

 protected:
  IOstrakSessionHost& host_;

 private:
  void Touch();

  const int64_t clientVersion_;
  const std::string sessionId_;
  std::string computer_;
  uint32_t clientThreadId_ = 0;
  std::atomic<IOstrakServerConnection*> connection_{nullptr};
  std::atomic<int64_t> lastActivityMs_{0};
  std::atomic<bool> enciphered_{false};
  std::atomic<uint64_t> lastProofNumber_{0};
  mutable std::mutex fieldsLock_;
  TOstrakMD5Digest proofSecret_{};  // under fieldsLock_, like the next
  bool hasProofSecret_ = false;
  TOstrakSessionInfo info_;  // Handle filled by Info()
};

// Administrator sessions add nothing (their thread is the admin port's).
class TOstrakAdminSession : public TOstrakBaseSession {
 public:
  using TOstrakBaseSession::TOstrakBaseSession;
};

class TOstrakServerSession : public TOstrakBaseSession {
 public:
  TOstrakServerSession(IOstrakSessionHost& host, int64_t clientVersion);
  ~TOstrakServerSession() override;

  TOstrakSessionManager& EngineSession() { return *engineSession_; }
  const std::string& MemoryToken() const { return memoryToken_; }
  void* UserData = nullptr;

  void Attach(IOstrakServerConnection& connection) override;
  void Detach() override;
  void SetUserName(const std::string& userName) override;
  void DoConnect() override;
  void DoReconnect() override;
  void DoLogin() override;
  void DoLogout() override;
  void DoDisconnect() override;
  bool IsServerSession() const override { return true; }

  // Lookups by the handles a request names (11308 when not in use here).
  // With `forRemoval`, an object a waiting outer request holds is refused too.
  TOstrakDatabaseManager* GetRequestDatabase(uint32_t handle, bool forRemoval = false);
  TOstrakHandleObject* GetRequestStatement(uint32_t handle, bool forRemoval = false);
  TOstrakHandleObject* GetRequestCursor(uint32_t handle, bool forRemoval = false);
  uint32_t AddCursor(TOstrakHandleObject* cursor);
  uint32_t AddStatement(TOstrakHandleObject* statement);
  void RemoveCursor(TOstrakBaseObject* cursor);
  void RemoveStatement(TOstrakBaseObject* statement);
  // A statement's result cursor: registered like any cursor, freed only by
  // its statement.
  uint32_t AddResultCursor(TOstrakHandleObject* cursor);
  bool IsResultCursor(const TOstrakHandleObject* cursor) const;

  // The session's rights on one of its open databases, asked anew at each
  // call (see the rules above); 0 for a database of another session.
  uint32_t RightsOn(const TOstrakDatabaseManager& database);
  // 11288 with database and user unless RightsOn holds `right`.
  void CheckRight(TOstrakDatabaseManager* database, int32_t right);
  // The engine session's directory and rights callbacks.
  void GetDatabaseDirectory(const std::string& databaseName, std::string& directory);
  uint32_t GetDatabaseRights(const std::string& databaseName);

  // Marks an object a request works on as busy while the mark lives, so a
  // request nested in one of its callbacks cannot close or free it.
  class TBusyMark {
   public:
    TBusyMark(TOstrakServerSession& session, const void* object);
    ~TBusyMark();
    TBusyMark(const TBusyMark&) = delete;
    TBusyMark& operator=(const TBusyMark&) = delete;

   private:
    TOstrakServerSession& session_;
    const void* object_;
  };
  bool IsBusy(const void* object) const;

  // Deletes the table files of this session's "Memory" database (all its
  // memory files go when the session is freed).
  void DeleteMemoryTables();

 private:
  // Entries of the cursor and statement lists: the handle the client keeps
  // for an object the engine owns.
  struct TEntry : TOstrakHandleObject {
    explicit TEntry(TOstrakHandleObject* o) : Object(o) {}
    TOstrakHandleObject* Object;
  };
  TOstrakHandleObject* Find(TOstrakHandleObjects& list, uint32_t handle, bool forRemoval);
  uint32_t Add(TOstrakHandleObjects& list, TOstrakHandleObject* object);
  void Remove(TOstrakHandleObjects& list, TOstrakBaseObject* object);
  void InstallCallbacks();

  std::string memoryToken_;
  TOstrakSessionManager* engineSession_ = nullptr;
  TOstrakHandleObjects statements_{2048, false};
  TOstrakHandleObjects cursors_{4096, false};
  std::vector<const void*> busy_;  // used by the session's one thread only
  std::vector<const TOstrakHandleObject*> resultCursors_;  // likewise
};

// The session's memory databases' files matching `mask` (a memory-registry
// wildcard) are deleted.
void DeleteMemoryFiles(TOstrakEngineManager& engine, const std::string& mask);

}  // namespace ostrak
