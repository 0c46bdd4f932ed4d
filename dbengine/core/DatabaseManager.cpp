// TOstrakDatabaseManager: use counting, closing and the name used in errors.
#include "dbengine/core/DatabaseManager.h"

#include "dbengine/core/SessionManager.h"
#include "dbengine/core/StringHelpers.h"

namespace ostrak {

TOstrakDatabaseManager::TOstrakDatabaseManager(TOstrakSessionManager* session,
                                               const std::string& name,
                                               const std::string& directory)
    : Session(session), Name(name), Directory(directory) {}

TOstrakDatabaseManager::~TOstrakDatabaseManager() = default;

void TOstrakDatabaseManager::AddUse() {
  // A counter that wrapped would free a database still in use.
  if (UseCount < UINT16_MAX) ++UseCount;
}

void TOstrakDatabaseManager::ReleaseUse() {
  if (UseCount > 0) --UseCount;
}

void TOstrakDatabaseManager::CloseAll(bool) {
  Closing = true;
  // The transaction, statement, cursor and table lists join this class with
  // the table managers; there is nothing of them to close yet.
  Closing = false;
}

void TOstrakDatabaseManager::GetDatabaseName(std::string& name) {
  if (Session != nullptr && !Session->Remote && !Session->IsServerSession()) {
    RemoveTrailingPathDelimiter(Directory, name);
  } else {
    name = Name;
  }
}

}  // namespace ostrak
