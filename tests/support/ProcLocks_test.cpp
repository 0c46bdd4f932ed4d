// The lock probes the engine tests look through: a test's own lock must be
// found however many locks other files hold around it in the kernel's table.
#include "tests/support/ProcLocks.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

bool LockByte(int fd, int command, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, command, &lock) == 0;
}

// `count` separate locks (every other byte from `first`) on another file.
void HoldForeignLocks(int fd, off_t first, int count) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(LockByte(fd, F_SETLK, first + 2 * i));
}

TEST(ProcLocks, AFileLockIsFoundAmongManyOthers) {
  TempFolder folder;
  folder.Write("mine", {0});
  folder.Write("foreign", {0});
  const int mine = ::open(folder.File("mine").c_str(), O_RDWR | O_CLOEXEC);
  const int foreign = ::open(folder.File("foreign").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  ASSERT_GE(foreign, 0);
  // On one CPU the kernel keeps the locks in one list, so this file's lock
  // lies between 200 older and 200 newer ones: several pages into the table.
  cpu_set_t previous, one;
  const bool pinned = ::sched_getaffinity(0, sizeof previous, &previous) == 0;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu() >= 0 ? ::sched_getcpu() : 0, &one);
  if (pinned) ::sched_setaffinity(0, sizeof one, &one);
  HoldForeignLocks(foreign, 0, 200);
  ASSERT_TRUE(LockByte(mine, F_OFD_SETLK, 10));
  HoldForeignLocks(foreign, 1000, 200);
  if (pinned) ::sched_setaffinity(0, sizeof previous, &previous);

  const std::vector<OfdLock> locks = OfdLocksOf(folder.File("mine"));
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_TRUE(HasLock(locks, 10, 10));
  EXPECT_EQ(locks[0].Pid, -1);
  const std::string foreignLines = ostrak_test::ReadProcLocks(folder.File("foreign"));
  EXPECT_EQ(std::count(foreignLines.begin(), foreignLines.end(), '\n'), 400);
  ::close(foreign);
  ::close(mine);
}

}  // namespace
}  // namespace ostrak::testing
