// The configuration's checks and administration: addresses, passwords,
// rights, connection counts, databases, procedures and events.
#include <sys/stat.h>

#include <filesystem>

#include "tests/dbengine/server/ServerConfigFixture.h"

namespace ostrak::testing {
namespace {

using Names = std::vector<std::string>;

TEST_F(ConfigTest, AddressesMustMatchAnAllowedAndNoBlockedPattern) {
  struct Case {
    Names allowed, blocked;
    std::string address;
    bool expected;
  } cases[] = {
      {{"*"}, {}, "10.0.0.1", true},
      {{}, {}, "127.0.0.1", false},
      {{}, {"10.*"}, "127.0.0.1", false},
      {{"192.168.1.*"}, {"192.168.1.7"}, "192.168.1.7", false},
      {{"192.168.1.*"}, {"192.168.1.7"}, "192.168.1.8", true},
      {{"192.168.1.*"}, {"192.168.1.7"}, "192.168.2.8", false},
      {{"10.0.0.1"}, {}, "10.0.0.10", false},
      {{"pits-*"}, {}, "PITS-3", true},
      {{"*"}, {"PITS-*"}, "pits-3", false},
  };
  auto config = Loaded();
  for (const auto& c : cases) {
    TOstrakConfigServerSettings settings;
    // ModifyServerSettings takes the whole structure, so the current settings are read first and
    // only the two lists replaced. Each case sets both lists, hence nothing carries over from the
    // case before.
    config->GetServerSettings(settings);
    settings.AllowedAddresses = c.allowed;
    settings.BlockedAddresses = c.blocked;
    config->ModifyServerSettings(settings);
    EXPECT_EQ(config->IsAddressAllowed(c.address), c.expected) << c.address;
  }
}

TEST_F(ConfigTest, DefaultsAllowEveryAddressAndTheAdministrator) {
  auto config = Loaded();
  EXPECT_TRUE(config->IsAddressAllowed("203.0.113.9"));
  // The administrator already exists without any file, and names are compared without case, so
  // this counts as a duplicate.
  EXPECT_FALSE(config->AddUser("ADMIN", "x", "", false, 1));
  EXPECT_TRUE(config->CheckUserPassword("admin", "QXTolve"));
  // The name matches in any case but the password does not, so the lower-case password fails.
  EXPECT_FALSE(config->CheckUserPassword("Admin", "qxtolve"));
  EXPECT_FALSE(config->CheckUserPassword("Nobody", "QXTolve"));
  EXPECT_TRUE(config->IsAdministrator("ADMIN"));
  EXPECT_TRUE(config->UsesBuiltInAdminPassword());
  EXPECT_TRUE(log_.empty());  // a missing file is no fault
  EXPECT_EQ(config->MaxConnections.load(), 100);
  EXPECT_EQ(config->ConnectionTimeout.load(), 300);
  EXPECT_EQ(config->DeadSessionExpiry.load(), 43200);
  // Nothing changed: nothing is written.
  config->SaveServerConfiguration();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("dbsrvr.scf")));
}

// Rights come from one entry, not from the union of all that match. The entries are tried in
// sorted order and the first whose pattern fits the user decides, so a broad pattern can hide a
// more generous entry for a single name.
TEST_F(ConfigTest, RightsComeFromTheFirstMatchingEntryInSortedOrder) {
  auto config = Loaded();
  bool failed = false;
  ASSERT_TRUE(config->AddUser("bob", "pw", "", false, 5));
  ASSERT_TRUE(config->AddDatabase("Race", "", "", failed));
  ASSERT_TRUE(config->AddDatabase("Pits", "", "", failed));
  ASSERT_TRUE(config->AddDatabase("Office", "", "", failed));
  ASSERT_TRUE(config->AddDatabaseUser("Race", "bob", AllDatabaseRights()));
  ASSERT_TRUE(config->AddDatabaseUser("Race", "*", 1));
  // 6 is 2 + 4, without the read bit 1. The list of visible databases further down depends on that
  // gap.
  ASSERT_TRUE(config->AddDatabaseUser("Pits", "B*", 6));
  EXPECT_FALSE(config->AddDatabaseUser("Race", "BOB", 3));
  EXPECT_FALSE(config->AddDatabaseUser("Nowhere", "bob", 3));

  struct Case {
    std::string user, database;
    uint32_t rights;
  } cases[] = {
      {"bob", "Race", 1},         // "*" sorts before "bob" and wins
      {"eve", "Race", 1},
      {"BOB", "pits", 6},         // patterns ignore case
      {"eve", "Pits", 0},
      {"bob", "Office", 0},
      {"bob", "Nowhere", 0},
      {"Admin", "Nowhere", 2047},  // an administrator has every right anywhere
  };
  for (const auto& c : cases) EXPECT_EQ(config->GetDatabaseRights(c.user, c.database), c.rights) << c.user << "@" << c.database;

  uint32_t rights = 0;
  // This looks an entry up by its name and does not evaluate patterns: bob's own entry on Race
  // shows 2047 although his effective right there is 1. On Pits the only entry is "B*", which
  // matches bob as a pattern but is not named bob, so the lookup fails.
  EXPECT_TRUE(config->GetDatabaseUser("Race", "BOB", rights));
  EXPECT_EQ(rights, 2047u);  // exact entry, no pattern
  EXPECT_FALSE(config->GetDatabaseUser("Pits", "bob", rights));

  Names visible;
  // With true the list is limited to databases the user may read, with false it holds all of them.
  // Both come out sorted by name, not in the order of adding.
  config->GetDatabaseNamesForUser("bob", true, visible);
  EXPECT_EQ(visible, (Names{"Race"}));  // Pits gives bob no read bit
  Names all;
  config->GetDatabaseNamesForUser("bob", false, all);
  EXPECT_EQ(all, (Names{"Office", "Pits", "Race"}));
  Names entries;
  EXPECT_TRUE(config->GetDatabaseUserNames("race", entries));
  EXPECT_EQ(entries, (Names{"*", "bob"}));

  std::string directory;
  EXPECT_TRUE(config->GetDatabaseDirectory("eve", "Race", directory));
  // Eve matches no entry on Pits and gets no directory. The administrator passes every rights
  // check but still needs a database that exists, so Nowhere fails for him too.
  EXPECT_FALSE(config->GetDatabaseDirectory("eve", "Pits", directory));
  EXPECT_FALSE(config->GetDatabaseDirectory("Admin", "Nowhere", directory));
  EXPECT_TRUE(config->GetDatabaseDirectory("Admin", "Pits", directory));
}

// Execution hangs on bit 1 of the matching entry: "tim*" with 1 lets Timer run Reset, while the
// entry with 2 on Export does not. Administrators need no entry, but the procedure must exist.
TEST_F(ConfigTest, ProceduresRunForAdministratorsAndEntriesWithTheExecuteBit) {
  auto config = Loaded();
  ASSERT_TRUE(config->AddProcedure("Reset", "clears the laps"));
  ASSERT_TRUE(config->AddProcedure("Export", ""));
  ASSERT_TRUE(config->AddProcedureUser("Reset", "tim*", 1));
  ASSERT_TRUE(config->AddProcedureUser("Export", "timer", 2));
  EXPECT_FALSE(config->AddProcedure("RESET", ""));
  EXPECT_TRUE(config->CanExecuteProcedure("Timer", "reset"));
  EXPECT_FALSE(config->CanExecuteProcedure("timer", "Export"));
  EXPECT_TRUE(config->CanExecuteProcedure("Admin", "Export"));
  EXPECT_FALSE(config->CanExecuteProcedure("Admin", "Missing"));
  Names visible;
  config->GetProcedureNamesForUser("timer", true, visible);
  EXPECT_EQ(visible, (Names{"Reset"}));
  std::string description;
  ASSERT_TRUE(config->ModifyProcedure("reset", "new"));
  ASSERT_TRUE(config->GetProcedure("Reset", description));
  EXPECT_EQ(description, "new");
  uint32_t rights = 0;
  // Entries are changed in place and found without regard to case, so TIMER updates the entry
  // added as timer.
  ASSERT_TRUE(config->ModifyProcedureUser("Export", "TIMER", 1));
  ASSERT_TRUE(config->GetProcedureUser("Export", "timer", rights));
  EXPECT_EQ(rights, 1u);
  EXPECT_TRUE(config->DeleteProcedureUser("Export", "timer"));
  EXPECT_FALSE(config->DeleteProcedureUser("Export", "timer"));
  EXPECT_TRUE(config->DeleteProcedure("Export"));
  EXPECT_FALSE(config->GetProcedure("Export", description));
}

// The limit is the last argument of AddUser, and connections are counted per user without regard
// to the case of the name. A limit of 0 admits no connection at all; it does not mean unlimited.
TEST_F(ConfigTest, UserLimitsCountConnections) {
  auto config = Loaded();
  ASSERT_TRUE(config->AddUser("pair", "pw", "", false, 2));
  ASSERT_TRUE(config->AddUser("never", "pw", "", false, 0));
  EXPECT_TRUE(config->AddUserConnection("pair"));
  EXPECT_TRUE(config->AddUserConnection("PAIR"));
  EXPECT_FALSE(config->AddUserConnection("pair"));
  config->RemoveUserConnection("pair");
  EXPECT_TRUE(config->AddUserConnection("pair"));
  // Modifying the user keeps the count.
  ASSERT_TRUE(config->ModifyUser("pair", "pw2", "d", false, 2));
  // The count was 2 before ModifyUser. Had the modification reset it, this third connection would
  // be let in.
  EXPECT_FALSE(config->AddUserConnection("pair"));
  // Three removals meet only two connections. The surplus one must not wrap the count round to a
  // huge number, or the two adds that follow would be refused.
  for (int i = 0; i < 3; ++i) config->RemoveUserConnection("pair");
  EXPECT_TRUE(config->AddUserConnection("pair"));
  EXPECT_TRUE(config->AddUserConnection("pair"));
  EXPECT_FALSE(config->AddUserConnection("never"));
  EXPECT_FALSE(config->AddUserConnection("ghost"));
}

// A directory given with slashes is stored with backslashes and turned back into a usable path by
// GetDatabaseDirectory. The extra result tells two failures apart: false with failed unset means
// the name is taken or unknown, false with failed set means the directory could not be created.
TEST_F(ConfigTest, DatabaseDirectoriesAreStoredWithBackslashesAndCreated) {
  auto config = Loaded();
  // Starts as true, so the check after the add proves that success clears it.
  bool failed = true;
  const std::string directory = dir_.Path() + "data/laps";
  ASSERT_TRUE(config->AddDatabase("Laps", "lap times", directory, failed));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  std::string description, stored, expanded;
  ASSERT_TRUE(config->GetDatabase("laps", description, stored));
  EXPECT_EQ(stored.find('/'), std::string::npos);
  EXPECT_EQ(description, "lap times");
  ASSERT_TRUE(config->GetDatabaseDirectory("Admin", "Laps", expanded));
  EXPECT_EQ(expanded, dir_.Path() + "data/laps");

  ASSERT_TRUE(config->AddDatabase("Memoryless", "", "", failed));
  ASSERT_TRUE(config->GetDatabase("Memoryless", description, stored));
  EXPECT_EQ(stored, "");

  EXPECT_FALSE(config->AddDatabase("LAPS", "", "", failed));
  EXPECT_FALSE(failed);
  // A plain file in the middle of the path makes it impossible to create a directory below it,
  // which forces the failure.
  dir_.Write("plain-file", {1});
  EXPECT_FALSE(config->AddDatabase("Broken", "", dir_.Path() + "plain-file/sub", failed));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(config->GetDatabase("Broken", description, stored));
  EXPECT_FALSE(config->ModifyDatabase("Laps", "", dir_.Path() + "plain-file/sub", failed));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(config->ModifyDatabase("Missing", "", "", failed));
  EXPECT_FALSE(failed);
  ASSERT_TRUE(config->GetDatabase("Laps", description, stored));
  EXPECT_EQ(description, "lap times");  // the failed modify changed nothing
}

// Rights entries hold the user's name as text and are not tied to the account. They survive its
// deletion, so a new bob gets the old rights of 3 on Race back.
TEST_F(ConfigTest, DeletingAUserKeepsItsRightsEntries) {
  auto config = Loaded();
  bool failed = false;
  ASSERT_TRUE(config->AddUser("bob", "pw", "", false, 5));
  ASSERT_TRUE(config->AddDatabase("Race", "", "", failed));
  ASSERT_TRUE(config->AddDatabaseUser("Race", "bob", 3));
  ASSERT_TRUE(config->DeleteUser("BOB"));
  EXPECT_FALSE(config->DeleteUser("bob"));
  Names entries;
  ASSERT_TRUE(config->GetDatabaseUserNames("Race", entries));
  EXPECT_EQ(entries, (Names{"bob"}));
  ASSERT_TRUE(config->AddUser("bob", "pw", "", false, 5));
  EXPECT_EQ(config->GetDatabaseRights("bob", "Race"), 3u);
}

TEST_F(ConfigTest, EventRunsRecordTheirStartOnlyWhenCompleted) {
  auto config = Loaded();
  double now = 46000.25;
  // The clock captures now by reference, so later assignments move the time that the configuration
  // sees.
  config->Now = [&] { return now; };
  TOstrakConfigEventSchedule schedule;
  schedule.RunKind = 3;
  schedule.Interval = 2;
  schedule.Weekdays[1] = 1;
  ASSERT_TRUE(config->AddEvent("Nightly", "backup", schedule));
  EXPECT_FALSE(config->AddEvent("NIGHTLY", "", schedule));

  // The locals start at -1 and true, values the checks do not expect together, so a GetEvent that
  // left them untouched would be noticed.
  auto lastRun = [&] {
    std::string description;
    TOstrakConfigEventSchedule read;
    double last = -1;
    bool running = true;
    EXPECT_TRUE(config->GetEvent("nightly", description, read, last, running));
    return std::make_pair(last, running);
  };
  ASSERT_TRUE(config->SetEventRunning("Nightly", true));
  EXPECT_EQ(lastRun(), std::make_pair(0.0, true));
  ASSERT_TRUE(config->SetEventRunning("Nightly", false));
  EXPECT_EQ(lastRun(), std::make_pair(0.0, false));  // ended without completing

  now = 46001.5;
  ASSERT_TRUE(config->SetEventRunning("Nightly", true));
  now = 46001.75;
  ASSERT_TRUE(config->SetEventCompleted("Nightly"));
  ASSERT_TRUE(config->SetEventRunning("Nightly", false));
  // The recorded time is the start of the run, 46001.5, and not the moment of completion,
  // 46001.75. The run begun at 46000.25 left no trace, because it ended without SetEventCompleted.
  EXPECT_EQ(lastRun(), std::make_pair(46001.5, false));

  // Changing the schedule keeps the last run; otherwise an edit would make the event look as if it
  // had never run.
  schedule.Interval = 7;
  ASSERT_TRUE(config->ModifyEvent("Nightly", "weekly backup", schedule));
  EXPECT_EQ(lastRun().first, 46001.5);
  EXPECT_FALSE(config->SetEventCompleted("Missing"));
  EXPECT_TRUE(config->DeleteEvent("nightly"));
  Names events;
  config->GetEventNames(events);
  EXPECT_TRUE(events.empty());
}

TEST_F(ConfigTest, EveryChangeIsSavedAndReadsAreNot) {
  auto config = Loaded();
  const std::string file = dir_.File("dbsrvr.scf");
  ASSERT_TRUE(config->AddUser("bob", "pw", "", false, 5));
  EXPECT_FALSE(config->IsModified());
  // No save was called, so bytes in the file prove that AddUser wrote it itself.
  const auto saved = dir_.Read("dbsrvr.scf");
  ASSERT_FALSE(saved.empty());

  // Reads and run-time bookkeeping leave the file alone.
  std::filesystem::remove(file);
  Names names;
  config->GetUserNames(names);
  EXPECT_TRUE(config->CheckUserPassword("bob", "pw"));
  EXPECT_TRUE(config->AddUserConnection("bob"));
  config->RemoveUserConnection("bob");
  EXPECT_FALSE(config->SetEventRunning("none", true));
  EXPECT_FALSE(std::filesystem::exists(file));
  // A change that fails alters nothing and must not write the file either.
  EXPECT_FALSE(config->DeleteUser("nobody"));
  EXPECT_FALSE(std::filesystem::exists(file));

  TOstrakConfigServerSettings settings;
  config->GetServerSettings(settings);
  settings.MaxConnections = 7;
  settings.RejectNewLogins = true;
  config->ModifyServerSettings(settings);
  EXPECT_TRUE(std::filesystem::exists(file));
  // The public atomic members must follow the settings at once, without a reload.
  EXPECT_EQ(config->MaxConnections.load(), 7);
  EXPECT_TRUE(config->RejectNewLogins.load());
}

// The directory is given with a backslash but must appear as tmp/server on disk.
TEST_F(ConfigTest, TempDirectoryIsCreatedPrivate) {
  auto config = Loaded();
  TOstrakConfigServerSettings settings;
  config->GetServerSettings(settings);
  settings.TempDirectory = dir_.Path() + "tmp\\server";
  config->ModifyServerSettings(settings);
  ASSERT_TRUE(config->EnsureTempDirectory());
  struct stat st {};
  ASSERT_EQ(stat((dir_.Path() + "tmp/server").c_str(), &st), 0);
  // The mask drops the file-type bits from the mode. What remains must be 0700: full access for
  // the owner, none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  settings.TempDirectory = "";
  config->ModifyServerSettings(settings);
  // An empty setting counts as success.
  EXPECT_TRUE(config->EnsureTempDirectory());
}

}  // namespace
}  // namespace ostrak::testing
