/*
 * Plays the client's side of a request from lists of values and answers the host's access
 * questions from in-memory maps. Request values are consumed in order, and a callback borrows the
 * same Request and Reply that the running handler uses, so the exchange sets the handler's reply
 * aside and puts it back. On the host side, the directory and database list checks build on
 * GetDatabaseRights, which asks IsAdministrator first.
 */
#include "tests/dbengine/server/ServerFakes.h"

#include <algorithm>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"

namespace ostrak::testing {

std::string Lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string FakeConnection::ReadValue(size_t capacity) {
  // A value exactly as long as the capacity still fits; with capacity 4, one of 5 bytes raises the
  // error. The check comes before anything is removed.
  if (Request.empty() || Request.front().size() > capacity) GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS);
  std::string value = Request.front();
  Request.erase(Request.begin());
  return value;
}

void FakeConnection::SendErrorReply(const std::exception& error, const std::string& userName,
                                    const std::string& additionalText) {
  LastErrorInfo = additionalText;
  // The pointer form of the cast gives null for other exception types instead of throwing, and
  // those are recorded as code 0.
  const auto* engineError = dynamic_cast<const EOstrakEngineError*>(&error);
  ErrorCode = engineError != nullptr ? engineError->ErrorCode : 0;
  LastErrorUser = userName;
  Status = 11279;
  Reply.clear();
}

bool FakeConnection::ExchangeCallback(uint16_t kind, const std::function<void()>& write,
                                      const std::function<void()>& read, bool await) {
  // The handler may be halfway through its reply when it calls back, and write() appends to the
  // same Reply. With Reply {a} and a callback that writes x, the record holds {x} and Reply is {a}
  // again afterwards.
  const Values kept = Reply;
  Reply.clear();
  write();
  SentCallback sent{kind, Reply, await};
  // Answer gets the local record, not the element stored here: a nested callback may grow the
  // vector and move its elements.
  Callbacks.push_back(sent);
  Reply = kept;
  if (!await) return false;
  std::optional<Values> answer = Answer ? Answer(sent) : std::nullopt;
  // No answer leaves Request untouched and read() uncalled. An empty list is an answer: it empties
  // Request and read() runs.
  if (!answer) return false;
  // The answer replaces the request's values, as a real one does.
  Request.assign(answer->begin(), answer->end());
  const Values keptAgain = Reply;
  read();
  Reply = keptAgain;
  return true;
}

bool FakeHost::IsAdministrator(const std::string& user) { return Administrators.count(Lower(user)) != 0; }

uint32_t FakeHost::GetDatabaseRights(const std::string& user, const std::string& database) {
  // Holds even for a database that does not exist, which is why GetDatabaseDirectory looks the
  // database up itself.
  if (IsAdministrator(user)) return AllDatabaseRights();
  auto db = Databases.find(Lower(database));
  if (db == Databases.end()) return 0;
  auto entry = db->second.Users.find(Lower(user));
  return entry == db->second.Users.end() ? 0 : entry->second;
}

bool FakeHost::GetDatabaseDirectory(const std::string& user, const std::string& database, std::string& directory) {
  auto db = Databases.find(Lower(database));
  if (db == Databases.end() || (GetDatabaseRights(user, database) & 1) == 0) return false;
  directory = db->second.Directory;
  return true;
}

bool FakeHost::DatabaseExists(const std::string& database) { return Databases.count(Lower(database)) != 0; }

// Looks at the database's own user list only, so an administrator who is not in it is not found.
// On false, rights keeps its old value.
bool FakeHost::GetDatabaseUser(const std::string& database, const std::string& user, uint32_t& rights) {
  auto db = Databases.find(Lower(database));
  if (db == Databases.end()) return false;
  auto entry = db->second.Users.find(Lower(user));
  if (entry == db->second.Users.end()) return false;
  rights = entry->second;
  return true;
}

void FakeHost::GetDatabaseNamesForUser(const std::string& user, std::vector<std::string>& list) {
  // Names are appended in the map's sorted order; what the list already held stays.
  for (const auto& [name, db] : Databases)
    if ((GetDatabaseRights(user, name) & 1) != 0) list.push_back(name);
}

void FakeHost::GetProcedureNamesForUser(const std::string& user, std::vector<std::string>& list) {
  for (const auto& [name, users] : Procedures)
    if (CanExecuteProcedure(user, name)) list.push_back(name);
}

bool FakeHost::CanExecuteProcedure(const std::string& user, const std::string& procedure) {
  auto p = Procedures.find(Lower(procedure));
  // An administrator may run any listed procedure, but an unlisted name is refused to everyone.
  return p != Procedures.end() && (IsAdministrator(user) || p->second.count(Lower(user)) != 0);
}

bool FakeHost::SetUserPassword(const std::string& user, const std::string& password) {
  // find, unlike operator[], does not create an entry for an unknown user.
  auto p = Passwords.find(Lower(user));
  if (p == Passwords.end()) return false;
  p->second = password;
  return true;
}

}  // namespace ostrak::testing
