// The requests of a remote database: table names and existence, and backup,
// backup information and restore, whose progress and log lines come back as
// server callbacks while the request runs.
//
// Every request names the database by the handle the server gave it at open
// (ServerHandle) and runs under the session's request lock; the transaction
// requests are sent from DatabaseManager.cpp before the local bookkeeping.
#include "dbengine/core/RequestCodes.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Table names of a reply: each is read before the next one is counted, so a
// count beyond the reply ends at its end (15002), not in a huge reservation.
void ReadNameList(TOstrakSessionManager& s, std::vector<std::string>& list) {
  const uint32_t count = s.ReadReplyU32();
  for (uint32_t i = 0; i < count; ++i) list.push_back(s.ReadReplyString());
}

void WriteNameList(TOstrakSessionManager& s, const std::vector<std::string>& list) {
  s.WriteRequestU32(static_cast<uint32_t>(list.size()));
  for (const std::string& name : list) s.WriteRequestString(name);
}

}  // namespace

void TOstrakDatabaseManager::RunRemote(uint16_t code, const std::function<void()>& write,
                                       const std::function<void()>& read) {
  TOstrakSessionManager& s = *Session;
  s.RunRequest(
      code,
      [&] {
        s.WriteRequestU32(ServerHandle);
        if (write) write();
      },
      read,
      [this](uint16_t kind, TOstrakRemoteMessage& reply, TOstrakRemoteMessage&) {
        if (kind == rckSteppedProgress) {
          const std::string step = reply.ReadString();
          const uint16_t percent = reply.ReadU16();
          DoProgress(step, percent);
        } else if (kind == rckLog) {
          DoLogMessage(reply.ReadString());
        }
      });
}

void TOstrakDatabaseManager::RemoteGetTableNames(std::vector<std::string>& list) {
  RunRemote(REQUEST_GETTABLENAMES, {}, [&] { ReadNameList(*Session, list); });
}

bool TOstrakDatabaseManager::RemoteTableExists(const std::string& tableName) {
  uint8_t answer = 0;
  RunRemote(
      REQUEST_TABLEEXISTS, [&] { Session->WriteRequestString(tableName); },
      [&] {
        // One value whose first byte is the answer.
        uint8_t value[8] = {};
        if (Session->ReadReplyData(value, sizeof value) > 0) answer = value[0];
      });
  return answer != 0;
}

bool TOstrakDatabaseManager::RemoteBackup(const std::string& fileName, const std::string& description,
                                          uint8_t compressionLevel, const std::vector<std::string>& tableNames,
                                          bool progress, bool log) {
  uint8_t result = 0;
  RunRemote(
      REQUEST_BACKUP,
      [&] {
        TOstrakSessionManager& s = *Session;
        s.WriteRequestString(fileName);
        s.WriteRequestString(description);
        s.WriteRequestU8(compressionLevel);
        WriteNameList(s, tableNames);
        s.WriteRequestU8(progress ? 1 : 0);
        s.WriteRequestU8(log ? 1 : 0);
      },
      [&] { result = Session->ReadReplyU8(); });
  return result != 0;
}

bool TOstrakDatabaseManager::RemoteGetBackupInfo(const std::string& fileName, std::string& description,
                                                 double& backupTime, std::vector<std::string>& tableNames) {
  uint8_t result = 0;
  RunRemote(
      REQUEST_BACKUPINFO, [&] { Session->WriteRequestString(fileName); },
      [&] {
        TOstrakSessionManager& s = *Session;
        result = s.ReadReplyU8();
        description = s.ReadReplyString();
        backupTime = s.ReadReplyF64();
        ReadNameList(s, tableNames);
      });
  return result != 0;
}

bool TOstrakDatabaseManager::RemoteRestore(const std::string& fileName, const std::vector<std::string>& tableNames,
                                           bool progress, bool log) {
  uint8_t result = 0;
  RunRemote(
      REQUEST_RESTORE,
      [&] {
        TOstrakSessionManager& s = *Session;
        s.WriteRequestString(fileName);
        WriteNameList(s, tableNames);
        s.WriteRequestU8(progress ? 1 : 0);
        s.WriteRequestU8(log ? 1 : 0);
      },
      [&] { result = Session->ReadReplyU8(); });
  return result != 0;
}

}  // namespace ostrak
