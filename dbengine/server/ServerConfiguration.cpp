// TOstrakServerConfiguration: the operations on users, databases, procedures,
// events and settings (the file is ServerConfigFile.cpp). See the header for
// the rules kept; each public operation takes the lock for its whole run,
// but for its password hash (before it) and its file write (after it).
#include "dbengine/server/ServerConfiguration.h"

#include <string.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/server/PasswordHash.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/DateTime.h"
#include "platform/SettingKeys.h"
#include "platform/TextEncoding.h"
#include "platform/WallClock.h"

namespace ostrak {

namespace {

// SetDefaultServerConfiguration creates the account under this name and UsesBuiltInAdminPassword
// looks it up under the same one, so the two must keep sharing this constant.
constexpr const char* kDefaultAdminName = "Admin";

// User entries and address patterns both go through this one call, so a wildcard means the same in
// a rights list as in the address lists.
bool MatchesPattern(const std::string& text, const std::string& pattern) {
  return MatchWildcard(text, pattern, false, "", false);
}

// The list keeps ownership. The pointer is good only until the item is erased or Adopt replaces
// the contents, so callers use it under the lock and do not keep it.
template <class T>
T* Find(TOstrakConfigList<T>& list, const std::string& name) {
  auto it = list.find(name);
  return it == list.end() ? nullptr : it->second.get();
}

// Names are added behind whatever the caller's vector already holds; nothing is cleared first.
// This goes for the public name lists built on it too.
template <class T>
void AppendNames(const TOstrakConfigList<T>& list, std::vector<std::string>& names) {
  for (const auto& [name, item] : list) names.push_back(name);
}

// "\" for every "/": the stored form of a database directory.
std::string StoredDirectory(const std::string& directory) {
  // For example, "data/sales" is stored as "data\sales"; text that already uses "\" comes out
  // unchanged.
  std::string stored = directory;
  for (char& c : stored)
    if (c == '/') c = '\\';
  return stored;
}

// A stored directory as a full, normal path with "/".
std::string ExpandedDirectory(const std::string& stored) {
  // A relative directory is resolved against the current directory of the process, so the same
  // stored text can lead elsewhere if the server is started from another place. The normalising
  // works on the text alone and does not need the folder to exist. If no absolute path can be
  // formed, the path with converted delimiters is returned as it is.
  std::string path;
  NormalizePathDelimiters(stored, path);
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(platform::Cp1252ToUtf8(path), error);
  if (error) return path;
  return platform::Utf8ToCp1252Lossy(full.lexically_normal().string());
}

// Creates the folder and its missing parents; a private folder made here is
// left to its owner alone (an existing one is not touched).
bool MakeFolder(const std::string& folder, bool ownerOnly) {
  // Names are held in code page 1252 while the file system is given UTF-8, hence the conversion
  // before each path is built.
  const std::filesystem::path path(platform::Cp1252ToUtf8(folder));
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return true;
  std::filesystem::create_directories(path, error);
  // The folder is tested again instead of using the result of create_directories, which is false
  // when the folder already exists, for instance because another process made it in between. That
  // case counts as success here.
  if (error || !std::filesystem::is_directory(path, error)) return false;
  if (ownerOnly)
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 error);
  // For a private folder this also carries the result of setting the permissions, so a folder that
  // was created but could not be restricted is reported as a failure.
  return !error;
}

}  // namespace

// 2047 is 2^11 - 1, so bits 0 to 10 are all set. Bit 0 is the one that GetDatabaseDirectory and
// the visible name lists test with "& 1".
uint32_t AllDatabaseRights() { return 2047; }

// ---------------------------------------------------------------- items

uint32_t TOstrakConfigRightsItem::GetUserRights(const std::string& userName) const {
  // The first entry that matches in list order decides, and rights of several matching entries are
  // not combined. If an entry "*" with rights 1 is reached before a second matching entry with
  // rights 3, the result is 1. A user whom no entry matches gets 0.
  for (const auto& [pattern, entry] : Users)
    if (MatchesPattern(userName, pattern)) return entry->Rights;
  return 0;
}

// The entry is compared as a key, not as a pattern: with "a*" in the list, "anna" can still be
// added as an entry of its own. An existing entry is left unchanged and false is returned.
bool TOstrakConfigRightsItem::AddUser(const std::string& entry, uint32_t rights) {
  if (Users.count(entry) != 0) return false;
  auto item = std::make_unique<TOstrakConfigRightsEntry>();
  item->Rights = rights;
  Users.emplace(entry, std::move(item));
  return true;
}

bool TOstrakConfigRightsItem::ModifyUser(const std::string& entry, uint32_t rights) {
  auto it = Users.find(entry);
  if (it == Users.end()) return false;
  it->second->Rights = rights;
  return true;
}

bool TOstrakConfigRightsItem::DeleteUser(const std::string& entry) { return Users.erase(entry) != 0; }

// Looks up the entry as written, without wildcards; GetUserRights is the one that works out what a
// user may do. On false, rights keeps the caller's value.
bool TOstrakConfigRightsItem::GetUser(const std::string& entry, uint32_t& rights) const {
  auto it = Users.find(entry);
  if (it == Users.end()) return false;
  rights = it->second->Rights;
  return true;
}

void TOstrakConfigRightsItem::GetUserNames(std::vector<std::string>& list) const { AppendNames(Users, list); }

// ---------------------------------------------------------------- life cycle

TOstrakServerConfiguration::TOstrakServerConfiguration(TOstrakEngineManager& engine, TOstrakConfigLogEvent log,
                                                       std::string defaultAdminPassword)
    : Now([] { return platform::DateTimeFromMs(platform::LocalNowMs()); }),
      engine_(engine),
      log_(std::move(log)),
      defaultAdminPassword_(std::move(defaultAdminPassword)),
      configPassword_(std::make_unique<TOstrakPassword>(nullptr)) {
  // A usable temporary folder is set from the start, before any defaults or other contents are
  // adopted.
  contents_.Settings.TempDirectory = OsGetTempPath();
  configPassword_->SetPassword(platform::kDbDefaultPassword);
}

TOstrakServerConfiguration::~TOstrakServerConfiguration() {
  std::fill(defaultAdminPassword_.begin(), defaultAdminPassword_.end(), '\0');
}

void TOstrakServerConfiguration::SetConfigFileName(const std::string& fileName) {
  TOstrakCriticalSectionGuard guard(lock_);
  fileName_ = fileName;
}

std::string TOstrakServerConfiguration::GetConfigFileName() {
  TOstrakCriticalSectionGuard guard(lock_);
  return fileName_;
}

// The comparison ignores case, so a password that differs from the current one only in case leaves
// the current one in place.
void TOstrakServerConfiguration::SetConfigPassword(const std::string& password) {
  TOstrakCriticalSectionGuard guard(lock_);
  if (CompareTextIgnoreCase(password, configPassword_->Text) == 0) return;
  configPassword_->SetPassword(password);
}

bool TOstrakServerConfiguration::IsModified() {
  TOstrakCriticalSectionGuard guard(lock_);
  return modified_;
}

// The caller must hold the lock. The flag says only that something changed; the counter moves on
// with each change, so a further change can be noticed while the flag is already set.
void TOstrakServerConfiguration::Changed() {
  modified_ = true;
  ++generation_;
}

// Every method that edits and then saves holds one of these for its scope: the lock is taken here
// and left in the destructor. Slow work such as password hashing therefore has to come before the
// object is declared.
TOstrakServerConfiguration::TChange::TChange(TOstrakServerConfiguration& owner) : owner_(owner) {
  owner_.lock_.Enter();
}

// Runs on every way out of the method, early refusals included. The method's return value is
// settled before this point, so it tells whether the change was made in memory, not whether the
// file was written.
TOstrakServerConfiguration::TChange::~TChange() {
  owner_.lock_.Leave();
  // Written after the lock is left: readers of the configuration never wait
  // for a disk sync.
  owner_.SaveServerConfiguration();
}

// Only marks the change; the write itself comes from the destructor of the caller's TChange, which
// must therefore be alive here. The result is passed through so that callers can edit, mark and
// return in one statement.
bool TOstrakServerConfiguration::SaveIf(bool changed) {
  if (changed) Changed();
  return changed;
}

// These six limits also live as members beside contents_, and the members are what
// GetServerSettings reports. This method and ReadLimits must name the same fields: one missing
// here would make ReadLimits overwrite a newly set value with the old member.
void TOstrakServerConfiguration::StoreLimits(const TOstrakConfigServerSettings& s) {
  RejectNewLogins = s.RejectNewLogins;
  MaxConnections = s.MaxConnections;
  ConnectionTimeout = s.ConnectionTimeout;
  DeadSessionCheckInterval = s.DeadSessionCheckInterval;
  DeadSessionExpiry = s.DeadSessionExpiry;
  MaxDeadSessions = s.MaxDeadSessions;
}

void TOstrakServerConfiguration::ReadLimits(TOstrakConfigServerSettings& s) const {
  s.RejectNewLogins = RejectNewLogins;
  s.MaxConnections = MaxConnections;
  s.ConnectionTimeout = ConnectionTimeout;
  s.DeadSessionCheckInterval = DeadSessionCheckInterval;
  s.DeadSessionExpiry = DeadSessionExpiry;
  s.MaxDeadSessions = MaxDeadSessions;
}

// The defaults are built completely in a local object and then swapped in by Adopt, replacing all
// users, databases, procedures and events. Changed is not called, so this alone does not mark the
// configuration as modified.
void TOstrakServerConfiguration::SetDefaultServerConfiguration() {
  TOstrakCriticalSectionGuard guard(lock_);
  Contents defaults;
  defaults.Settings.TempDirectory = OsGetTempPath();
  // Without this entry nobody could connect, because IsAddressAllowed refuses an address that no
  // allowed pattern matches.
  defaults.Settings.AllowedAddresses.push_back("*");
  auto admin = std::make_unique<TOstrakConfigUser>();
  admin->FullName = "Server Administrator";
  // Hashed directly and not through HashForStorage, since the lock is already held. A login takes
  // a gate slot first and the lock second; waiting for a slot here could leave both sides waiting
  // for each other.
  admin->Password = HashPassword(defaultAdminPassword_);
  admin->Description =
      "Default Administrator - For security reasons please remove after establishing existing users and "
      "administrators";
  admin->IsAdministrator = true;
  admin->MaxConnections = 100;
  defaults.Users.emplace(kDefaultAdminName, std::move(admin));
  Adopt(defaults);
}

// The caller holds the lock. The limits are read before the move, while the argument still has its
// contents. Afterwards the argument is spent, and all pointers obtained from the earlier lists are
// invalid.
void TOstrakServerConfiguration::Adopt(Contents& contents) {
  StoreLimits(contents.Settings);
  contents_ = std::move(contents);
}

// Tests against the built-in constant, not the default password given to the constructor. It is a
// full password check with its gate turn and slow hash, so it must be called without the lock. If
// the account has been removed, the answer is false.
bool TOstrakServerConfiguration::UsesBuiltInAdminPassword() {
  return CheckUserPassword(kDefaultAdminName, platform::kDbDefaultAdminPassword);
}

// An empty setting falls back to the system's temporary folder. The reference to the setting stays
// valid because the lock is held until the folder has been made.
bool TOstrakServerConfiguration::EnsureTempDirectory() {
  TOstrakCriticalSectionGuard guard(lock_);
  const std::string& text = contents_.Settings.TempDirectory;
  const std::string folder = text.empty() ? OsGetTempPath() : ExpandedDirectory(text);
  return MakeFolder(folder, true);
}

// ---------------------------------------------------------------- access checks

bool TOstrakServerConfiguration::IsAddressAllowed(const std::string& address) {
  // An address must match an allowed pattern and no blocked one, so blocking wins. With "*"
  // allowed and one address blocked, everyone but that address gets in. An empty allowed list
  // refuses everybody, whatever the blocked list says.
  TOstrakCriticalSectionGuard guard(lock_);
  bool allowed = false;
  for (const auto& pattern : contents_.Settings.AllowedAddresses)
    if (MatchesPattern(address, pattern)) {
      allowed = true;
      break;
    }
  if (!allowed) return false;
  for (const auto& pattern : contents_.Settings.BlockedAddresses)
    if (MatchesPattern(address, pattern)) return false;
  return true;
}

// The caller must hold the lock, and must go on holding it for as long as it uses the pointer.
TOstrakConfigUser* TOstrakServerConfiguration::FindUser(const std::string& name) {
  return Find(contents_.Users, name);
}

// For callers that set no condition on the wait for a turn. Having had no turn and having the
// wrong password both come out as false.
bool TOstrakServerConfiguration::CheckUserPassword(const std::string& userName, const std::string& password) {
  return CheckLoginPassword(userName, password, {}) == TLoginCheck::Matches;
}

TOstrakServerConfiguration::TLoginCheck TOstrakServerConfiguration::CheckLoginPassword(
    const std::string& userName, const std::string& password, const TOstrakPasswordHashGate::TTurn& turn) {
  // The gate first: a login that never gets its turn copies no stored hash.
  TOstrakPasswordHashGate::TSlot slot(hashGate_, turn);
  // The slot is held until the method returns, so it covers the hash below. NoTurn is kept apart
  // from Refused because the password was not looked at.
  if (!slot.Held()) return TLoginCheck::NoTurn;
  std::string stored;
  bool known = false;
  {
    // The hash is copied instead of keeping a pointer to the user, since another thread may change
    // or delete that user once the lock is left.
    TOstrakCriticalSectionGuard guard(lock_);
    if (TOstrakConfigUser* user = FindUser(userName)) {
      stored = user->Password;
      known = true;
    }
  }
  // The hash is slow on purpose; under the lock it would hold up every other
  // connection's look-ups (re-connections, rights) for each login. An
  // unknown user costs one hash too, so the time of a refusal does not tell
  // which names exist.
  std::call_once(decoyMade_, [this] { decoyHash_ = DecoyPasswordHash(); });
  // Exactly one verification runs on either path, against the user's own hash or against the
  // decoy, which is made at the first check and then reused.
  const bool matches = VerifyPassword(known ? stored : decoyHash_, password);
  // Clears the copied hash before the string gives its memory back; unlike a plain fill, this call
  // is not dropped by the optimiser.
  explicit_bzero(stored.data(), stored.size());
  // The test of known is needed as well: a password that happened to match the decoy must not log
  // in a user who does not exist. An unknown name and a wrong password give the same answer.
  return known && matches ? TLoginCheck::Matches : TLoginCheck::Refused;
}

// Must be called before the lock is taken. CheckLoginPassword enters the lock while it holds a
// slot, so waiting for a slot with the lock held would reverse that order and could block both
// threads for good.
std::string TOstrakServerConfiguration::HashForStorage(const std::string& password) {
  TOstrakPasswordHashGate::TSlot slot(hashGate_);
  return HashPassword(password);
}

// For methods that already hold the lock; IsAdministrator is the form that takes it. An unknown
// user is not an administrator.
bool TOstrakServerConfiguration::IsAdministratorLocked(const std::string& userName) {
  TOstrakConfigUser* user = FindUser(userName);
  return user != nullptr && user->IsAdministrator;
}

bool TOstrakServerConfiguration::IsAdministrator(const std::string& userName) {
  TOstrakCriticalSectionGuard guard(lock_);
  return IsAdministratorLocked(userName);
}

// The test and the count are done under one lock, so two logins cannot both take the last place.
// With a maximum of 2, the third connection is refused; a maximum of 0 refuses all. Lowering the
// maximum later ends no connection but refuses new ones until the count has fallen below it. Each
// true needs one RemoveUserConnection.
bool TOstrakServerConfiguration::AddUserConnection(const std::string& userName) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigUser* user = FindUser(userName);
  if (user == nullptr || user->Connections >= user->MaxConnections) return false;
  ++user->Connections;
  return true;
}

void TOstrakServerConfiguration::RemoveUserConnection(const std::string& userName) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigUser* user = FindUser(userName);
  // The count stops at 0. A user who was deleted and added again has a new item that did not count
  // the earlier connections, yet these still end here.
  if (user != nullptr && user->Connections > 0) --user->Connections;
}

uint32_t TOstrakServerConfiguration::GetDatabaseRights(const std::string& userName,
                                                       const std::string& databaseName) {
  TOstrakCriticalSectionGuard guard(lock_);
  // Tested before the database is looked up, so an administrator gets all rights even for a name
  // that is not in the list. For others, an unknown database and a missing entry both give 0.
  if (IsAdministratorLocked(userName)) return AllDatabaseRights();
  TOstrakConfigDatabase* database = Find(contents_.Databases, databaseName);
  return database == nullptr ? 0 : database->GetUserRights(userName);
}

bool TOstrakServerConfiguration::GetDatabaseDirectory(const std::string& userName,
                                                      const std::string& databaseName, std::string& directory) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigDatabase* database = Find(contents_.Databases, databaseName);
  if (database == nullptr) return false;
  // Bit 0 is required unless the user is an administrator. A refusal looks the same as an unknown
  // database, and directory is left untouched in both cases.
  if (!IsAdministratorLocked(userName) && (database->GetUserRights(userName) & 1) == 0) return false;
  // Callers get the full path here, whereas GetDatabase hands out the stored text for editing.
  directory = ExpandedDirectory(database->Directory);
  return true;
}

bool TOstrakServerConfiguration::CanExecuteProcedure(const std::string& userName,
                                                     const std::string& procedureName) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, procedureName);
  // Unlike in GetDatabaseRights, the name is checked first: not even an administrator can execute
  // a procedure that is not listed.
  if (procedure == nullptr) return false;
  return IsAdministratorLocked(userName) || (procedure->GetUserRights(userName) & 1) != 0;
}

// ---------------------------------------------------------------- name lists

void TOstrakServerConfiguration::GetUserNames(std::vector<std::string>& list) {
  TOstrakCriticalSectionGuard guard(lock_);
  AppendNames(contents_.Users, list);
}

void TOstrakServerConfiguration::GetDatabaseNames(std::vector<std::string>& list) {
  TOstrakCriticalSectionGuard guard(lock_);
  AppendNames(contents_.Databases, list);
}

void TOstrakServerConfiguration::GetDatabaseNamesForUser(const std::string& userName, bool visibleOnly,
                                                         std::vector<std::string>& list) {
  TOstrakCriticalSectionGuard guard(lock_);
  // Looked up once before the loop, as the answer cannot change while the lock is held. With
  // visibleOnly false every database is listed, whatever the rights of the user.
  const bool administrator = IsAdministratorLocked(userName);
  for (const auto& [name, database] : contents_.Databases)
    if (!visibleOnly || administrator || (database->GetUserRights(userName) & 1) != 0) list.push_back(name);
}

void TOstrakServerConfiguration::GetProcedureNamesForUser(const std::string& userName, bool visibleOnly,
                                                          std::vector<std::string>& list) {
  TOstrakCriticalSectionGuard guard(lock_);
  const bool administrator = IsAdministratorLocked(userName);
  for (const auto& [name, procedure] : contents_.Procedures)
    if (!visibleOnly || administrator || (procedure->GetUserRights(userName) & 1) != 0) list.push_back(name);
}

bool TOstrakServerConfiguration::GetDatabaseUserNames(const std::string& databaseName,
                                                      std::vector<std::string>& list) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigDatabase* database = Find(contents_.Databases, databaseName);
  if (database == nullptr) return false;
  // These are the entries as they were added, so the list can hold patterns as well as plain user
  // names.
  database->GetUserNames(list);
  return true;
}

bool TOstrakServerConfiguration::GetProcedureUserNames(const std::string& procedureName,
                                                       std::vector<std::string>& list) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, procedureName);
  if (procedure == nullptr) return false;
  procedure->GetUserNames(list);
  return true;
}

void TOstrakServerConfiguration::GetEventNames(std::vector<std::string>& list) {
  TOstrakCriticalSectionGuard guard(lock_);
  AppendNames(contents_.Events, list);
}

// ---------------------------------------------------------------- users

bool TOstrakServerConfiguration::AddUser(const std::string& name, const std::string& password,
                                         const std::string& description, bool administrator,
                                         uint16_t maxConnections) {
  // Made before TChange takes the lock, so the hash is also computed when the name turns out to be
  // taken.
  std::string hash = HashForStorage(password);
  TChange change(*this);
  if (FindUser(name) != nullptr) return false;
  auto user = std::make_unique<TOstrakConfigUser>();
  user->Password = std::move(hash);
  user->Description = description;
  user->IsAdministrator = administrator;
  user->MaxConnections = maxConnections;
  contents_.Users.emplace(name, std::move(user));
  Changed();
  return true;
}

bool TOstrakServerConfiguration::ModifyUser(const std::string& name, const std::string& password,
                                            const std::string& description, bool administrator,
                                            uint16_t maxConnections) {
  // An empty password means "keep the present one", so no hash is made and the stored one stays.
  std::string hash = password.empty() ? std::string() : HashForStorage(password);
  TChange change(*this);
  TOstrakConfigUser* user = FindUser(name);
  if (user == nullptr) return false;
  if (!password.empty()) user->Password = std::move(hash);
  // The item is edited in place, so the count of open connections carries on through the change.
  user->Description = description;
  user->IsAdministrator = administrator;
  user->MaxConnections = maxConnections;
  Changed();
  return true;
}

// An empty password is hashed and stored like any other here, whereas ModifyUser takes it as no
// change.
bool TOstrakServerConfiguration::SetUserPassword(const std::string& name, const std::string& password) {
  // Hashed once, before the lock, and saved once after it (TChange).
  std::string hash = HashForStorage(password);
  TChange change(*this);
  TOstrakConfigUser* user = FindUser(name);
  if (user == nullptr) return false;
  user->Password = std::move(hash);
  Changed();
  return true;
}

// Only the account goes. Entries with this name under databases and procedures stay, and apply
// again if a user of that name is added later.
bool TOstrakServerConfiguration::DeleteUser(const std::string& name) {
  TChange change(*this);
  return SaveIf(contents_.Users.erase(name) != 0);
}

bool TOstrakServerConfiguration::GetUser(const std::string& name, std::string& password, uint16_t& maxConnections,
                                         bool& administrator, std::string& description) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigUser* user = FindUser(name);
  if (user == nullptr) return false;
  // This is the stored form of the password, which AddUser and SetUserPassword write as a hash.
  password = user->Password;
  maxConnections = user->MaxConnections;
  administrator = user->IsAdministrator;
  description = user->Description;
  return true;
}

// Takes no lock and does not call Changed; the caller does both and learns from the result whether
// there is anything to save. Users already hashed are skipped, so a second run returns false.
bool TOstrakServerConfiguration::HashClearPasswords() {
  bool converted = false;
  for (auto& [name, user] : contents_.Users)
    if (!IsPasswordHash(user->Password)) {
      std::string clear = std::move(user->Password);
      user->Password = HashPassword(clear);
      std::fill(clear.begin(), clear.end(), '\0');
      converted = true;
    }
  return converted;
}

// ---------------------------------------------------------------- databases

bool TOstrakServerConfiguration::PrepareDirectory(const std::string& directory, bool& directoryFailed) {
  // An empty directory is accepted, and no folder is made for it.
  if (directory.empty()) return true;
  // The text goes through the stored form and back, so the folder made is the one that
  // GetDatabaseDirectory will later work out from the stored text.
  if (MakeFolder(ExpandedDirectory(StoredDirectory(directory)), false)) return true;
  directoryFailed = true;
  return false;
}

bool TOstrakServerConfiguration::AddDatabase(const std::string& name, const std::string& description,
                                             const std::string& directory, bool& directoryFailed) {
  TChange change(*this);
  // Cleared first so that the caller can tell the refusals apart: false with this flag unset means
  // the name is taken, false with it set means the folder could not be made.
  directoryFailed = false;
  if (Find(contents_.Databases, name) != nullptr) return false;
  // Comes after the name test, so a duplicate name creates no folder, and before the item is
  // added, so a failed folder leaves the configuration as it was.
  if (!PrepareDirectory(directory, directoryFailed)) return false;
  // A new database has no user entries, so only administrators have rights in it until
  // AddDatabaseUser is called.
  auto database = std::make_unique<TOstrakConfigDatabase>();
  database->Description = description;
  database->Directory = StoredDirectory(directory);
  contents_.Databases.emplace(name, std::move(database));
  Changed();
  return true;
}

bool TOstrakServerConfiguration::ModifyDatabase(const std::string& name, const std::string& description,
                                                const std::string& directory, bool& directoryFailed) {
  TChange change(*this);
  directoryFailed = false;
  TOstrakConfigDatabase* database = Find(contents_.Databases, name);
  if (database == nullptr) return false;
  // Nothing has been edited yet, so a failure keeps the old description and directory. On success
  // only the setting changes: files in the former folder are not moved, and the user entries stay.
  if (!PrepareDirectory(directory, directoryFailed)) return false;
  database->Description = description;
  database->Directory = StoredDirectory(directory);
  Changed();
  return true;
}

// Removes the database from the configuration together with its user entries; the folder and its
// files stay on disk.
bool TOstrakServerConfiguration::DeleteDatabase(const std::string& name) {
  TChange change(*this);
  return SaveIf(contents_.Databases.erase(name) != 0);
}

bool TOstrakServerConfiguration::GetDatabase(const std::string& name, std::string& description,
                                             std::string& directory) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigDatabase* database = Find(contents_.Databases, name);
  if (database == nullptr) return false;
  description = database->Description;
  directory = database->Directory;
  return true;
}

bool TOstrakServerConfiguration::AddDatabaseUser(const std::string& databaseName, const std::string& entry,
                                                 uint32_t rights) {
  TChange change(*this);
  TOstrakConfigDatabase* database = Find(contents_.Databases, databaseName);
  // The pointer test guards the call after it. An unknown database and an entry that already
  // exists both return false, and neither marks a change.
  return SaveIf(database != nullptr && database->AddUser(entry, rights));
}

bool TOstrakServerConfiguration::ModifyDatabaseUser(const std::string& databaseName, const std::string& entry,
                                                    uint32_t rights) {
  TChange change(*this);
  TOstrakConfigDatabase* database = Find(contents_.Databases, databaseName);
  return SaveIf(database != nullptr && database->ModifyUser(entry, rights));
}

// The entry must be given as it was added. A user whose own entry is removed may still have rights
// through a pattern such as "*".
bool TOstrakServerConfiguration::DeleteDatabaseUser(const std::string& databaseName, const std::string& entry) {
  TChange change(*this);
  TOstrakConfigDatabase* database = Find(contents_.Databases, databaseName);
  return SaveIf(database != nullptr && database->DeleteUser(entry));
}

// Gives the rights written in that one entry, for editing; GetDatabaseRights gives what a user has
// in effect.
bool TOstrakServerConfiguration::GetDatabaseUser(const std::string& databaseName, const std::string& entry,
                                                 uint32_t& rights) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigDatabase* database = Find(contents_.Databases, databaseName);
  return database != nullptr && database->GetUser(entry, rights);
}

// ---------------------------------------------------------------- procedures

bool TOstrakServerConfiguration::AddProcedure(const std::string& name, const std::string& description) {
  TChange change(*this);
  if (Find(contents_.Procedures, name) != nullptr) return false;
  auto procedure = std::make_unique<TOstrakConfigProcedure>();
  procedure->Description = description;
  contents_.Procedures.emplace(name, std::move(procedure));
  Changed();
  return true;
}

// Only the description is replaced; the user entries of the procedure stay.
bool TOstrakServerConfiguration::ModifyProcedure(const std::string& name, const std::string& description) {
  TChange change(*this);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, name);
  if (procedure == nullptr) return false;
  procedure->Description = description;
  Changed();
  return true;
}

bool TOstrakServerConfiguration::DeleteProcedure(const std::string& name) {
  TChange change(*this);
  return SaveIf(contents_.Procedures.erase(name) != 0);
}

bool TOstrakServerConfiguration::GetProcedure(const std::string& name, std::string& description) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, name);
  if (procedure == nullptr) return false;
  description = procedure->Description;
  return true;
}

// CanExecuteProcedure reads only bit 0 of these rights: an entry with 1 or 3 allows execution, an
// entry with 2 does not.
bool TOstrakServerConfiguration::AddProcedureUser(const std::string& procedureName, const std::string& entry,
                                                  uint32_t rights) {
  TChange change(*this);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, procedureName);
  return SaveIf(procedure != nullptr && procedure->AddUser(entry, rights));
}

bool TOstrakServerConfiguration::ModifyProcedureUser(const std::string& procedureName, const std::string& entry,
                                                     uint32_t rights) {
  TChange change(*this);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, procedureName);
  return SaveIf(procedure != nullptr && procedure->ModifyUser(entry, rights));
}

bool TOstrakServerConfiguration::DeleteProcedureUser(const std::string& procedureName,
                                                     const std::string& entry) {
  TChange change(*this);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, procedureName);
  return SaveIf(procedure != nullptr && procedure->DeleteUser(entry));
}

bool TOstrakServerConfiguration::GetProcedureUser(const std::string& procedureName, const std::string& entry,
                                                  uint32_t& rights) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigProcedure* procedure = Find(contents_.Procedures, procedureName);
  return procedure != nullptr && procedure->GetUser(entry, rights);
}

// ---------------------------------------------------------------- events

bool TOstrakServerConfiguration::AddEvent(const std::string& name, const std::string& description,
                                          const TOstrakConfigEventSchedule& schedule) {
  TChange change(*this);
  if (Find(contents_.Events, name) != nullptr) return false;
  auto event = std::make_unique<TOstrakConfigEvent>();
  event->Description = description;
  event->Schedule = schedule;
  contents_.Events.emplace(name, std::move(event));
  Changed();
  return true;
}

// Only the description and the schedule are replaced. The last run, the running flag and the start
// time stay, so a run in progress can still be completed with its own start time.
bool TOstrakServerConfiguration::ModifyEvent(const std::string& name, const std::string& description,
                                             const TOstrakConfigEventSchedule& schedule) {
  TChange change(*this);
  TOstrakConfigEvent* event = Find(contents_.Events, name);
  if (event == nullptr) return false;
  event->Description = description;
  event->Schedule = schedule;
  Changed();
  return true;
}

// A running event can be deleted too; SetEventRunning and SetEventCompleted then return false for
// its name.
bool TOstrakServerConfiguration::DeleteEvent(const std::string& name) {
  TChange change(*this);
  return SaveIf(contents_.Events.erase(name) != 0);
}

bool TOstrakServerConfiguration::GetEvent(const std::string& name, std::string& description,
                                          TOstrakConfigEventSchedule& schedule, double& lastRun, bool& running) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigEvent* event = Find(contents_.Events, name);
  if (event == nullptr) return false;
  description = event->Description;
  schedule = event->Schedule;
  lastRun = event->LastRun;
  running = event->Running;
  return true;
}

// Holds the plain lock and not a TChange: starting and stopping an event neither marks the
// configuration as modified nor writes the file.
bool TOstrakServerConfiguration::SetEventRunning(const std::string& name, bool running) {
  TOstrakCriticalSectionGuard guard(lock_);
  TOstrakConfigEvent* event = Find(contents_.Events, name);
  if (event == nullptr) return false;
  event->Running = running;
  // Set only at the start, so clearing the flag at the end keeps the time that SetEventCompleted
  // needs.
  if (running) event->RunStarted = Now();
  return true;
}

bool TOstrakServerConfiguration::SetEventCompleted(const std::string& name) {
  TChange change(*this);
  TOstrakConfigEvent* event = Find(contents_.Events, name);
  if (event == nullptr) return false;
  // The last run is recorded as the time the run began, not when it ended: a run from 02:00 to
  // 02:45 is stored as 02:00. SetEventRunning with true must have come first to set that time. The
  // running flag is not touched here; SetEventRunning with false clears it.
  event->LastRun = event->RunStarted;
  Changed();
  return true;
}

// ---------------------------------------------------------------- settings

void TOstrakServerConfiguration::GetServerSettings(TOstrakConfigServerSettings& settings) {
  TOstrakCriticalSectionGuard guard(lock_);
  settings = contents_.Settings;
  // Comes after the copy so that the present values of the six limits replace those held in the
  // stored settings.
  ReadLimits(settings);
}

void TOstrakServerConfiguration::ModifyServerSettings(const TOstrakConfigServerSettings& settings) {
  TChange change(*this);
  // All settings are replaced, not merged, so a caller who wants to change one should start from
  // the result of GetServerSettings.
  contents_.Settings = settings;
  // Keeps the members in step with the new settings; without it, GetServerSettings would go on
  // reporting the old limits.
  StoreLimits(settings);
  Changed();
}

}  // namespace ostrak
