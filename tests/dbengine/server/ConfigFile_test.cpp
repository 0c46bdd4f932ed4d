// The configuration file: byte layout against an independent writer and
// reader (Python's zlib, openssl's cipher), the older layouts, refusal of
// any unreadable file without touching it, and saves that never leave a
// torn file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dbengine/server/PasswordHash.h"
#include "tests/dbengine/server/ServerConfigFixture.h"

namespace ostrak::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// Escapes the backslash and the quote and nothing else, so the text must hold no control
// characters. The three characters a\b come out as "a\\b", quotes included.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The stored form of the password is needed here, because the independent writer must put the same
// bytes into its body for the two to compare equal.
std::string StoredPassword(TOstrakServerConfiguration& config, const std::string& name) {
  std::string password, description;
  uint16_t max = 0;
  bool admin = false;
  EXPECT_TRUE(config.GetUser(name, password, max, admin, description));
  return password;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class ConfigFileTest : public ConfigTest {
 protected:
  // A configuration with something in every field, saved.
  std::unique_ptr<TOstrakServerConfiguration> Populated() {
    // Each change goes into the file as it is made, so a second object can load the result without
    // an explicit save.
    auto config = Loaded();
    TOstrakConfigServerSettings settings;
    settings.AllowedAddresses = {"192.168.1.*", "10.0.0.2"};
    settings.BlockedAddresses = {"192.168.1.66"};
    settings.RejectNewLogins = true;
    settings.MaxConnections = 40;
    settings.ConnectionTimeout = 120;
    settings.DeadSessionCheckInterval = 15;
    settings.DeadSessionExpiry = 3600;
    settings.MaxDeadSessions = 9;
    settings.TempDirectory = dir_.Path() + "tmp";
    config->ModifyServerSettings(settings);
    bool failed = false;
    EXPECT_TRUE(config->ModifyUser("Admin", "pw-admin", "root", true, 50));
    EXPECT_TRUE(config->AddUser("bob", "pw-bob", "Race control", false, 3));
    EXPECT_TRUE(config->AddDatabase("Race", "laps", dir_.Path() + "race", failed));
    EXPECT_TRUE(config->AddDatabase("Pits", "", "", failed));
    EXPECT_TRUE(config->AddDatabaseUser("Race", "*", 1));
    EXPECT_TRUE(config->AddDatabaseUser("Race", "bob", 2047));
    EXPECT_TRUE(config->AddProcedure("Reset", "clear"));
    EXPECT_TRUE(config->AddProcedureUser("Reset", "bob", 1));
    TOstrakConfigEventSchedule schedule;
    schedule.RunKind = 3;
    schedule.StartDate = 45000;
    schedule.EndDate = 45365;
    schedule.StartTime = 0.25;
    schedule.EndTime = 0.75;
    schedule.Interval = 5;
    schedule.Weekdays = {0, 1, 0, 0, 0, 0, 0};
    schedule.MonthDay = 33;
    schedule.MonthWeekday = 2;
    schedule.Months = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(config->AddEvent("Nightly", "backup", schedule));
    // A fixed clock makes the completion time predictable: SetEventCompleted records 45001.5 as
    // the last run, the value PopulatedJson and the round trip expect. Completing also ends the
    // running state set just before.
    config->Now = [] { return 45001.5; };
    EXPECT_TRUE(config->SetEventRunning("Nightly", true));
    EXPECT_TRUE(config->SetEventCompleted("Nightly"));
    return config;
  }

  // The description of Populated() for the independent writer.
  std::string PopulatedJson(TOstrakServerConfiguration& config) {
    // The file keeps the directory with backslashes in place of slashes, so the expected text is
    // converted in the same way: /x/race turns into \x\race.
    std::string race;
    for (char c : dir_.Path() + "race") race += c == '/' ? '\\' : c;
    // The values here must mirror Populated() one for one; a change there without one here makes
    // the bodies differ. Each user has a second text after its name, which AddUser has no argument
    // for and which is empty for bob.
    return std::string(R"({"version": 44600, "password": "quinbarrows",
      "allowed": ["192.168.1.*", "10.0.0.2"], "blocked": ["192.168.1.66"], "reject": 1, "maxconn": 40,
      "timeout": 120, "check": 15, "expiry": 3600, "maxdead": 9, "temp": )") +
           JsonText(dir_.Path() + "tmp") + R"(,
      "users": [["Admin", "Server Administrator", )" +
           JsonText(StoredPassword(config, "Admin")) + R"(, "root", 1, 50],
                ["bob", "", )" +
           JsonText(StoredPassword(config, "bob")) + R"(, "Race control", 0, 3]],
      "databases": [["Race", "laps", )" +
           JsonText(race) + R"(, [["*", 1], ["bob", 2047]]], ["Pits", "", "", []]],
      "procedures": [["Reset", "clear", [["bob", 1]]]],
      "events": [["Nightly", "backup", 3, [45000.0, 45365.0, 0.25, 0.75], 5, [0, 1, 0, 0, 0, 0, 0], 33, 2,
                  [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], 45001.5]]})";
  }
};

TEST_F(ConfigFileTest, EveryFieldSurvivesARoundTrip) {
  // The returned object is dropped at once, so what the second one knows can have come from the
  // file alone.
  Populated();
  auto config = Loaded();
  TOstrakConfigServerSettings s;
  config->GetServerSettings(s);
  EXPECT_EQ(s.AllowedAddresses, (Names{"192.168.1.*", "10.0.0.2"}));
  EXPECT_EQ(s.BlockedAddresses, (Names{"192.168.1.66"}));
  EXPECT_TRUE(s.RejectNewLogins);
  EXPECT_EQ(s.MaxConnections, 40);
  EXPECT_EQ(s.ConnectionTimeout, 120);
  EXPECT_EQ(s.DeadSessionCheckInterval, 15);
  EXPECT_EQ(s.DeadSessionExpiry, 3600);
  EXPECT_EQ(s.MaxDeadSessions, 9);
  EXPECT_EQ(s.TempDirectory, dir_.Path() + "tmp");
  // The time-out is also kept in a member of its own that can be read without fetching the
  // settings, and loading has to set it too.
  EXPECT_EQ(config->ConnectionTimeout.load(), 120);

  std::string password, description, directory;
  uint16_t max = 0;
  bool admin = false;
  ASSERT_TRUE(config->GetUser("bob", password, max, admin, description));
  EXPECT_EQ(std::make_tuple(max, admin, description), std::make_tuple(uint16_t{3}, false, std::string("Race control")));
  EXPECT_TRUE(config->CheckUserPassword("bob", "pw-bob"));
  EXPECT_TRUE(config->CheckUserPassword("Admin", "pw-admin"));
  ASSERT_TRUE(config->GetDatabase("Race", description, directory));
  EXPECT_EQ(description, "laps");
  Names entries;
  ASSERT_TRUE(config->GetDatabaseUserNames("Race", entries));
  EXPECT_EQ(entries, (Names{"*", "bob"}));
  uint32_t rights = 0;
  ASSERT_TRUE(config->GetDatabaseUser("Race", "bob", rights));
  EXPECT_EQ(rights, 2047u);
  ASSERT_TRUE(config->GetProcedure("Reset", description));
  EXPECT_EQ(description, "clear");
  EXPECT_TRUE(config->CanExecuteProcedure("bob", "Reset"));

  TOstrakConfigEventSchedule e;
  double lastRun = 0;
  // Starts as true, so the false expected below must have been written by GetEvent.
  bool running = true;
  ASSERT_TRUE(config->GetEvent("Nightly", description, e, lastRun, running));
  EXPECT_EQ(std::make_tuple(e.RunKind, e.StartDate, e.EndDate, e.StartTime, e.EndTime, e.Interval),
            std::make_tuple(uint8_t{3}, 45000.0, 45365.0, 0.25, 0.75, uint16_t{5}));
  EXPECT_EQ(e.Weekdays, (std::array<uint8_t, 7>{0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e.Months, (std::array<uint8_t, 12>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(std::make_tuple(e.MonthDay, e.MonthWeekday, lastRun, running),
            std::make_tuple(uint8_t{33}, uint8_t{2}, 45001.5, false));
}

TEST_F(ConfigFileTest, TheBodyMatchesAnIndependentWriter) {
  auto config = Populated();
  const Bytes file = dir_.Read("dbsrvr.scf");
  ASSERT_GE(file.size(), 8u);
  // 44600 is 0xAE38, stored as eight bytes with the lowest first, ahead of the body.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0x38, 0xAE, 0, 0, 0, 0, 0, 0}));  // 44600
  const Bytes body = BodyByPython("dbsrvr.scf");
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body, ExpectedBody(PopulatedJson(*config)));

  // The event's 4-byte interval: the u16, then Sunday's and Monday's flags.
  const std::string description = std::string("\x06\0\0\0backup", 10);
  // The text is stored as a 4-byte length and its 6 characters, 10 bytes in all, and serves as a
  // landmark. After it come one byte of run kind and four 8-byte doubles, so the interval starts
  // 10 + 1 + 32 = 43 bytes past the start of the match.
  auto at = std::search(body.begin(), body.end(), description.begin(), description.end());
  ASSERT_NE(at, body.end());
  const size_t interval = static_cast<size_t>(at - body.begin()) + description.size() + 1 + 32;
  EXPECT_EQ(Bytes(body.begin() + interval, body.begin() + interval + 4), (Bytes{5, 0, 0, 1}));
}

TEST_F(ConfigFileTest, AnEmptyAllowedListStaysEmpty) {
  auto config = Loaded();
  TOstrakConfigServerSettings settings;
  config->GetServerSettings(settings);
  settings.AllowedAddresses.clear();
  config->ModifyServerSettings(settings);
  auto again = Loaded();
  again->GetServerSettings(settings);
  EXPECT_TRUE(settings.AllowedAddresses.empty());
  // An empty list allows nobody, not everybody, and loading must not fill it with a default.
  EXPECT_FALSE(again->IsAddressAllowed("127.0.0.1"));
}

constexpr const char* kOlderFile = R"({"version": %VERSION%, "password": "quinbarrows",
  "allowed": ["10.*"], "blocked": ["10.0.0.9"], "reject": 0, "maxconn": 12, "timeout": 60, "check": 10,
  "expiry": 600, "maxdead": 4, "temp": "/var/tmp/",
  "users": [["chief", "Chief Timer", "stopwatch", "head of timing", 1, 7], ["marshal", "", "flag", "", 0, 2]],
  "databases": [["Laps", "described", "data\\laps", [["marshal", 511], ["m*", 4]]]],
  "procedures": [["Reset", "clear", [["marshal", 1]]]],
  "events": [["Sweep", "nightly", 5, [45000.0, 45001.0, 0.0, 0.5], 5, [0, 1, 0, 0, 0, 0, 0], 0, 0,
              [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], 0.0]]})";

TEST_F(ConfigFileTest, OlderLayoutsLoad) {
  // The JSON describes more than the older layouts can hold, and each row tells what is expected
  // to come back. A field the layout lacks gets a default: the limit 7 written for chief reads as
  // 100 in the first two rows. The rights 511 become 255 in the 8-bit field, which keeps the low
  // eight bits.
  struct Case {
    int64_t version;
    uint16_t userLimit;
    bool databaseDescription, procedures, events;
    uint32_t marshalRights;
  } cases[] = {
      {39000, 100, false, false, false, 255},  // old layout: scrambled short texts, 8-bit rights
      {40200, 100, false, false, true, 511},   // no procedures, no user limit
      {40900, 7, false, true, true, 511},
      {44600, 7, true, true, true, 511},
      {45100, 7, true, true, true, 511},  // newer versions read as the current layout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::string json = kOlderFile;
    json.replace(json.find("%VERSION%"), 9, std::to_string(c.version));
    ASSERT_TRUE(WriteWithPython(json));
    auto config = Loaded();
    TOstrakConfigServerSettings s;
    config->GetServerSettings(s);
    EXPECT_EQ(s.AllowedAddresses, (Names{"10.*"}));
    EXPECT_EQ(s.BlockedAddresses, (Names{"10.0.0.9"}));
    EXPECT_EQ(std::make_tuple(s.MaxConnections, s.ConnectionTimeout, s.TempDirectory),
              std::make_tuple(uint16_t{12}, uint16_t{60}, std::string("/var/tmp/")));
    EXPECT_TRUE(config->CheckUserPassword("CHIEF", "stopwatch"));
    EXPECT_TRUE(config->IsAdministrator("chief"));
    std::string password, description, directory;
    uint16_t max = 0;
    bool admin = false;
    ASSERT_TRUE(config->GetUser("chief", password, max, admin, description));
    EXPECT_EQ(max, c.userLimit);
    EXPECT_EQ(description, "head of timing");
    ASSERT_TRUE(config->GetDatabase("laps", description, directory));
    EXPECT_EQ(description, c.databaseDescription ? "described" : "");
    EXPECT_EQ(directory, "data\\laps");
    uint32_t rights = 0;
    ASSERT_TRUE(config->GetDatabaseUser("Laps", "marshal", rights));
    EXPECT_EQ(rights, c.marshalRights);
    // GetDatabaseUser finds the entry of that exact name, while this call takes the first entry
    // that matches the user. Both "m*" and "marshal" match, so the result is 4 and not 511.
    EXPECT_EQ(config->GetDatabaseRights("marshal", "Laps"), 4u);  // "m*" sorts first
    Names procedures, events;
    config->GetProcedureNamesForUser("chief", false, procedures);
    EXPECT_EQ(procedures.size(), c.procedures ? 1u : 0u);
    config->GetEventNames(events);
    EXPECT_EQ(events.size(), c.events ? 1u : 0u);
    if (c.events) {
      TOstrakConfigEventSchedule e;
      double lastRun = 1;
      bool running = true;
      ASSERT_TRUE(config->GetEvent("sweep", description, e, lastRun, running));
      EXPECT_EQ(std::make_tuple(e.RunKind, e.Interval, e.Weekdays[1], e.Weekdays[0], lastRun),
                std::make_tuple(uint8_t{5}, uint16_t{5}, uint8_t{1}, uint8_t{0}, 0.0));
    }
    std::filesystem::remove(dir_.File("dbsrvr.scb"));
  }
}

TEST_F(ConfigFileTest, AnUnreadableFileRefusesToStartAndStaysAsItIs) {
  Populated();
  const Bytes good = dir_.Read("dbsrvr.scf");
  // A complete and valid body, so the wrong password is the one reason left for a refusal.
  const std::string settings = R"("allowed": [], "blocked": [], "reject": 0, "maxconn": 1, "timeout": 1,
      "check": 1, "expiry": 1, "maxdead": 1, "temp": "", "users": [], "databases": [], "procedures": [],
      "events": [])";
  // The fields in front of the user count, valid on their own, so the reader gets as far as the
  // count under test. There e8030000 is 1000 with the lowest byte first, while the 80 zero digits
  // after it give just 40 bytes.
  const std::string limits = "00000000" "00000000" "00" "0100" "0100" "0100" "0100" "0100" "00000000";
  struct Case {
    std::string name;
    std::string json;  // written by the independent writer, or
    Bytes bytes;       // these bytes
  } cases[] = {
      {"wrong password", R"({"version": 44600, "password": "not the one", )" + settings + "}", {}},
      {"truncated", "", Bytes(good.begin(), good.end() - 5)},
      {"header only", "", Bytes(good.begin(), good.begin() + 12)},
      {"short version", "", Bytes{0x38, 0xAE, 0}},
      {"garbage", "", [] {
         // The version bytes are those of a good file, so the refusal has to come from the body.
         // The formula gives the same 200 bytes on each run, starting 11, 48, 85.
         Bytes b{0x38, 0xAE, 0, 0, 0, 0, 0, 0};
         for (int i = 0; i < 200; ++i) b.push_back(static_cast<uint8_t>(i * 37 + 11));
         return b;
       }()},
      {"address count past the end", R"({"version": 44600, "password": "quinbarrows", "raw_hex": "ffffffff"})", {}},
      {"text past the end", R"({"version": 44600, "password": "quinbarrows", "raw_hex": "01000000ffffff7f41"})",
       {}},
      {"user count above the bytes left",
       R"({"version": 44600, "password": "quinbarrows", "raw_hex": ")" + limits + "e8030000" +
           std::string(80, '0') + "\"}",
       {}},
      {"event cut short",
       R"({"version": 44600, "password": "quinbarrows", "raw_hex": ")" + limits +
           "00000000" "00000000" "00000000" "01000000" "0100000045" "00000000" "01" + std::string(40, '0') +
           "\"}",
       {}},
      {"old layout count past the end", R"({"version": 39000, "raw_hex": "0300000001"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so a backup found at the end could have come from this case's
    // saves alone.
    std::filesystem::remove(dir_.File("dbsrvr.scb"));
    if (c.json.empty())
      dir_.Write("dbsrvr.scf", c.bytes);
    else
      ASSERT_TRUE(WriteWithPython(c.json));
    const Bytes before = dir_.Read("dbsrvr.scf");
    log_.clear();
    auto config = Loaded(false);
    EXPECT_EQ(Logged("Configuration file corrupted or invalid"), 1u);
    // After a refused load Admin cannot log in, not even with the password from the good file, and
    // the address that file allowed is turned away.
    EXPECT_FALSE(config->CheckUserPassword("Admin", "QXTolve"));
    EXPECT_FALSE(config->CheckUserPassword("Admin", "pw-admin"));
    EXPECT_FALSE(config->IsAddressAllowed("10.0.0.2"));
    // Nothing is ever written over it.
    EXPECT_TRUE(config->AddUser("late", "pw", "", false, 1));
    // The change above, this explicit save and the destruction below are three chances to write;
    // the file has to be unchanged after all of them.
    config->SaveServerConfiguration();
    config.reset();
    EXPECT_EQ(dir_.Read("dbsrvr.scf"), before);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("dbsrvr.scb")));
  }
  // The file is loadable again once it is whole.
  dir_.Write("dbsrvr.scf", good);
  auto config = Loaded();
  EXPECT_TRUE(config->CheckUserPassword("Admin", "pw-admin"));
}

TEST_F(ConfigFileTest, ThePasswordKeysTheFile) {
  {
    auto config = Make();
    // The password has to be set before the load and before the first save, since it gives the key
    // for both.
    config->SetConfigPassword("Secret");
    ASSERT_TRUE(config->LoadServerConfiguration());
    ASSERT_TRUE(config->AddUser("bob", "pw", "", false, 1));
    // Other letter case: the same password, the key stays.
    config->SetConfigPassword("SECRET");
    ASSERT_TRUE(config->AddUser("eve", "pw", "", false, 1));
  }
  // The file holds a save made after the change of letter case, and the first spelling still opens
  // it.
  EXPECT_FALSE(BodyByPython("dbsrvr.scf", "Secret").empty());
  Loaded(false);
  auto config = Make();
  config->SetConfigPassword("Secret");
  ASSERT_TRUE(config->LoadServerConfiguration());
  EXPECT_TRUE(config->CheckUserPassword("eve", "pw"));
}

TEST_F(ConfigFileTest, EachSaveKeepsThePreviousFileBesideIt) {
  auto config = Loaded();
  ASSERT_TRUE(config->AddUser("first", "pw", "", false, 1));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("dbsrvr.scb")));
  const Bytes one = dir_.Read("dbsrvr.scf");
  ASSERT_TRUE(config->AddUser("second", "pw", "", false, 1));
  const Bytes two = dir_.Read("dbsrvr.scf");
  // The backup is the file as it was before the latest save, one step back and no further: after
  // the delete it holds `two`, the state with both users.
  EXPECT_EQ(dir_.Read("dbsrvr.scb"), one);
  ASSERT_TRUE(config->DeleteUser("first"));
  EXPECT_EQ(dir_.Read("dbsrvr.scb"), two);
  EXPECT_EQ(ModeOf(dir_.File("dbsrvr.scf")), 0600u);
  EXPECT_EQ(ModeOf(dir_.File("dbsrvr.scb")), 0600u);
  // No private file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.Path())) ++files;
  // Two files are expected, the configuration and its backup; a temporary file left by a save
  // would raise the count. It is taken before the other configuration is made in the same folder.
  EXPECT_EQ(files, 2u);

  auto other = Make("other.cfg");
  ASSERT_TRUE(other->LoadServerConfiguration());
  // The .scf ending is replaced in the backup name, as the names above show, whereas another
  // ending is kept and .scb put behind it.
  EXPECT_EQ(other->GetBackupFileName(), dir_.File("other.cfg.scb"));
}

TEST_F(ConfigFileTest, ASaveKilledHalfwayLeavesTheOldFileLoadable) {
  {
    auto config = Loaded();
    ASSERT_TRUE(config->AddUser("kept", "pw", "", false, 1));
  }
  const Bytes before = dir_.Read("dbsrvr.scf");
  Child child([&](Child&) {
    auto config = Loaded();
    // SIGKILL cannot be caught, so the child ends here without any clean-up. At this step the new
    // content has been written but has not yet taken the place of the old file, which is why the
    // old bytes are still there.
    config->OnSaveStep = [](const std::string& step) {
      if (step == "written") raise(SIGKILL);
    };
    config->AddUser("lost", "pw", "", false, 1);
  });
  // A child ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  EXPECT_EQ(dir_.Read("dbsrvr.scf"), before);
  auto config = Loaded();
  EXPECT_TRUE(config->CheckUserPassword("kept", "pw"));
  EXPECT_FALSE(config->CheckUserPassword("lost", "pw"));
}

TEST_F(ConfigFileTest, AFailedSaveIsLoggedAndTheChangeKept) {
  // Root writes into any folder: the child gives up its rights first.
  const std::string folder = dir_.Path() + "ro/";
  std::filesystem::create_directory(folder);
  // The child may run as uid 65534, so it needs to pass through the outer folder, and to own the
  // inner one to write there and change its mode.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  }
  Child child([&](Child& self) {
    // setgid has to come before setuid, which takes away the right to change the group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return self.Report("no user");
    auto config = Loaded(true, "ro/dbsrvr.scf");
    config->AddUser("saved", "pw", "", false, 1);
    chmod(folder.c_str(), 0500);
    const bool added = config->AddUser("unsaved", "pw", "", false, 1);
    // The add succeeds although its save fails, and IsModified stays true because memory and file
    // now differ.
    self.Report(std::string(added ? "added" : "refused") + (config->IsModified() ? " modified" : " clean") +
                (config->CheckUserPassword("unsaved", "pw") ? " in memory" : " lost"));
    self.Report(std::to_string(Logged("Server could not save configuration file to disk - ")));
    // A second object reads the file while the folder is still read-only, which shows what reached
    // the disk: "saved" from before the chmod and not "unsaved".
    auto reread = Loaded(true, "ro/dbsrvr.scf");
    self.Report(std::string(reread->CheckUserPassword("saved", "pw") ? "saved" : "-") +
                (reread->CheckUserPassword("unsaved", "pw") ? " unsaved" : ""));
  });
  const std::string first = child.ReadLine();
  if (first == "no user") GTEST_SKIP() << "cannot drop root";
  EXPECT_EQ(first, "added modified in memory");
  EXPECT_EQ(child.ReadLine(), "1");
  EXPECT_EQ(child.ReadLine(), "saved");
  EXPECT_EQ(child.Wait(), 0);
  // The parent restores the mode after the child has ended, so that the folder can be removed.
  chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace ostrak::testing
