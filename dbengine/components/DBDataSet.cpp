// The dataset's database link (see DBDataSet.h).
#include "dbengine/components/DBDataSet.h"

#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/InputChecks.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/StringHelpers.h"

namespace ostraktb {

using datalayer::DatabaseError;
using datalayer::DatabaseErrorFmt;

namespace {

// Ties a dataset to its database component by a 16-bit set of usage flags, one bit for each reason
// to need the connection. The first flag set finds the session, opens the database there and
// registers the dataset as a client; clearing the last one undoes this. Opening and closing the
// cursor drive flag 0, and other operations may hold their own flags over the same connection. A
// disconnect started by the database comes in through CloseFromDatabase and drops what is left.
constexpr int kFlagCount = 16;

}  // namespace

TOstrakDBDataSet::TOstrakDBDataSet(datalayer::TComponent* owner)
    : TOstrakDataSet(owner), sessionName_(AutoSessionNameOf(owner)) {}

TOstrakDBDataSet::~TOstrakDBDataSet() {
  Destroying();
  try {
    // Close must run in this destructor, while CloseCursor still resolves to this class and can
    // clear flag 0. Errors are swallowed because a destructor must not throw.
    Close();
  } catch (...) {
  }
  if (database_ != nullptr) {
    flags_ = 0;
    try {
      ReleaseDatabase();
    } catch (...) {
    }
  }
}

void TOstrakDBDataSet::SetDatabaseName(const std::string& name) {
  // While loading, the name is stored as it comes, with no state check and no event.
  if (ComponentState().Contains(datalayer::csLoading)) {
    databaseName_ = name;
    return;
  }
  const std::string value = NormalizedPath(name);
  if (value == databaseName_) return;
  CheckInactive();
  // A closed dataset can still hold the database through another flag, so the inactive check alone
  // is not enough.
  if (database_ != nullptr) DatabaseError("Cannot perform this operation on an open database", this);
  databaseName_ = value;
  DataEvent(datalayer::dePropertyChange, nullptr);
}

void TOstrakDBDataSet::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  CheckInactive();
  sessionName_ = name;
  DataEvent(datalayer::dePropertyChange, nullptr);
}

ostrak::TOstrakDatabaseManager* TOstrakDBDataSet::DatabaseHandle() const {
  return database_ != nullptr ? database_->Handle() : nullptr;
}

TOstrakSession* TOstrakDBDataSet::NamedSession() const {
  TOstrakEngineInstance* instance = GetEngineInstance();
  TOstrakSession* session = instance != nullptr ? instance->FindSession(sessionName_) : nullptr;
  if (session == nullptr) DatabaseErrorFmt("Session name '%s' is not valid", {sessionName_}, this);
  return session;
}

// Flag 3 has bit 8: with the cursor's flag 0 also set, flags_ is 9. Clearing flag 0 leaves 8 and
// the database stays; clearing flag 3 then gives 0 and releases it.
bool TOstrakDBDataSet::SetDatabaseFlag(int flag, bool value) {
  if (flag < 0) return false;
  const bool remembered = flag < kFlagCount;
  const uint16_t bit = remembered ? static_cast<uint16_t>(1u << flag) : 0;
  const bool was = remembered && (flags_ & bit) != 0;
  if (value) {
    if (was) return true;
    // Taking comes before the bit is set, so an exception leaves flags_ at 0.
    if (flags_ == 0) TakeDatabase();
    flags_ |= bit;
    return was;
  }
  if (!was) return false;
  flags_ &= static_cast<uint16_t>(~bit);
  if (flags_ == 0) ReleaseDatabase();
  return was;
}

// A database component made in the default session before its own named
// session existed moves to that session when a dataset first needs it.
void TOstrakDBDataSet::MoveDatabaseFromDefaultSession() const {
  if (sessionName_.empty() || databaseName_.empty()) return;
  TOstrakEngineInstance* instance = GetEngineInstance();
  if (instance == nullptr) return;
  TOstrakSession* named = instance->FindSession(sessionName_);
  TOstrakSession* fallback = instance->DefaultSession();
  if (named == nullptr || fallback == nullptr || named == fallback) return;
  // A database of that name already in the named session wins, and the one in the default session
  // stays where it is.
  if (named->FindDatabase(databaseName_) != nullptr) return;
  if (TOstrakDatabase* database = fallback->FindDatabase(databaseName_)) database->BindToOwnSession();
}

void TOstrakDBDataSet::TakeDatabase() {
  MoveDatabaseFromDefaultSession();
  TOstrakSession* session = NamedSession();
  // OpenDatabase may raise; database_ is still null then, so there is nothing to undo.
  TOstrakDatabase* database = session->OpenDatabase(databaseName_);
  database_ = database;
  database_->AddClient(this);
}

void TOstrakDBDataSet::ReleaseDatabase() {
  TOstrakDatabase* database = database_;
  if (database == nullptr) return;
  // The link is cleared and the client removed before the session hears of it. If closing there
  // leads to a disconnect, the database no longer calls this dataset back, and a nested release
  // finds nothing to do.
  database_ = nullptr;
  database->RemoveClient(this);
  if (database->Session() != nullptr) database->Session()->CloseDatabase(database);
}

void TOstrakDBDataSet::CloseFromDatabase(TOstrakDatabase* /*database*/) {
  Close();
  // Whatever operation still held a flag loses the database with it.
  if (database_ != nullptr) {
    // With the bits gone, an operation that later clears its own flag finds it unset and does not
    // release twice.
    flags_ = 0;
    ReleaseDatabase();
  }
}

void TOstrakDBDataSet::OpenCursor(bool infoQuery) {
  const bool was = SetDatabaseFlag(0, true);
  try {
    TOstrakDataSet::OpenCursor(infoQuery);
  } catch (...) {
    // Only a flag taken by this call is put back, and an error while doing so must not replace the
    // one that stopped the opening.
    if (!was) {
      try {
        SetDatabaseFlag(0, false);
      } catch (...) {
      }
    }
    throw;
  }
}

void TOstrakDBDataSet::CloseCursor() {
  try {
    TOstrakDataSet::CloseCursor();
  } catch (...) {
    SetDatabaseFlag(0, false);
    throw;
  }
  // The flag goes after the cursor, since clearing it may close the database the cursor is using.
  SetDatabaseFlag(0, false);
}

}  // namespace ostraktb
