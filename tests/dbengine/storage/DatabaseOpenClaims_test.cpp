// Databases opened by racing processes: every process opening a database on a
// folder with no lock file yet must end with locking, never read-only.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbengine/storage/DatabaseManager.h"
#include "platform/WinFile.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak {
namespace {

using testing::Child;
using testing::StartedEngine;
using testing::TempFolder;
using testing::TestDatabase;

TEST(DatabaseOpenRace, ProcessesOpeningANewFolderAtOnceAllLock) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempFolder folder;
    // Even rounds start from an empty folder, odd ones from a folder with a
    // table the new lock file's directory lists.
    if (round % 2 == 1) folder.Write("laps.dat", {1});
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(std::make_unique<Child>([&folder](Child& self) {
        // Renames here take the cross-device way (copy, sync, delete), which
        // holds the new name for milliseconds: naming the new lock file must
        // not depend on how long a rename holds it.
        platform::winfile_testing::ForceCrossDevice(true);
        StartedEngine mine;
        self.AwaitSignal();  // all start together
        TestDatabase db(mine.Engine, folder.Path());
        self.Report(std::string(db->ReadOnly ? "read-only" : "writable") +
                    (db->LockManager && !db->LockManager->NoLocking ? " locking" : " no-locking"));
      }));
    }
    for (auto& c : children) c->Signal("go");
    for (auto& c : children) {
      EXPECT_EQ(c->ReadLine(), "writable locking");
      EXPECT_EQ(c->Wait(), 0);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace ostrak
