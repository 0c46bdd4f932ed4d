// Engine errors: the error table, message filling, the exception built by
// RaiseError, pending OS and socket errors, and raising from two threads.
#include "dbengine/core/EngineErrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/Md5.h"
#include "platform/Exceptions.h"
#include "platform/WinFile.h"
#include "tests/support/EngineTestSupport.h"

namespace ostrak {
namespace {

// Follows an engine error from the code table through message filling to the exception that
// RaiseError throws. The plain tests give the table and the formatter a record built on the spot.
// The fixture tests go through manager_, where Catch turns a raise into a value to inspect.
// Pending OS and socket numbers are the state between calls: a failed call leaves them in the
// manager and the next raise on the same thread moves them into its exception. The threaded tests
// check that neither these numbers nor a raise's context leak from one thread to another.
class EngineErrorsTest : public ostrak_test::EngineTest {
 protected:
  // Raises through the manager and hands back the exception.
  template <class Raise>
  EOstrakEngineError Catch(Raise raise) {
    try {
      raise();
    } catch (const EOstrakEngineError& e) {
      return e;
    }
    // A missing raise is recorded without stopping the test, since ASSERT macros cannot be used in
    // a function that returns a value. The stand-by exception with code 0 then fails the caller's
    // own checks too.
    ADD_FAILURE() << "no engine error raised";
    return EOstrakEngineError(0, TOstrakErrorInfo{}, "");
  }
};

// The enum value is the array index, so the order here must match TOstrakErrorField. The names
// also go into the digest below: renaming or moving one changes the hash.
const char* FieldName(TOstrakErrorField f) {
  static const char* const names[] = {"Server", "User",      "Database", "Table", "Field",
                                      "Index",  "Message",   "Procedure", "Event", "Line",
                                      "Column", "Number",    "OSError"};
  return names[f];
}

TEST(EngineErrorTable, HoldsEveryCodeOnceWithItsDigest) {
  auto table = EngineErrorTable();
  ASSERT_EQ(table.size(), 114u);
  int unnamed = 0;
  std::string canonical;
  for (const TOstrakErrorEntry& e : table) {
    if (e.Name[0] == '\0') ++unnamed;
    // Each entry becomes one line of code, name, template and fills, parted by bars, with commas
    // between the fills. An entry filled by index and then table ends in "|Index,Table".
    canonical += std::to_string(e.Code) + "|" + e.Name + "|" + e.Template + "|";
    for (int i = 0; i < e.FillCount; ++i) canonical += std::string(i ? "," : "") + FieldName(e.Fills[i]);
    canonical += "\n";
    // Comparing addresses also proves that no code occurs twice: the lookup can return just one of
    // two equal entries, so the other would fail here.
    EXPECT_EQ(FindEngineError(e.Code), &e);
  }
  EXPECT_EQ(unnamed, 11);
  // Digest of the list the table was transcribed from.
  TOstrakMD5Digest digest;
  MD5DigestOfStr(canonical, digest);
  std::string hex;
  for (uint8_t b : digest) {
    static const char* digits = "0123456789abcdef";
    // High half first, in lower case: a byte of 0x5f becomes "5f".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(hex, "5fa40779b996bba954ed0c1e5ba05d6c");
}

// An empty name does not show that a code is unknown, as eleven table entries have none. A null
// from FindEngineError does.
TEST(EngineErrorTable, Names) {
  EXPECT_EQ(GetEngineErrorName(11284), "OSTRAK_REMOTECALLBACK");
  EXPECT_EQ(GetEngineErrorName(11299), "");
  EXPECT_EQ(GetEngineErrorName(0), "OSTRAK_NONE");
  EXPECT_EQ(GetEngineErrorName(OSTRAK_KEYVIOL), "OSTRAK_KEYVIOL");
  EXPECT_EQ(GetEngineErrorName(12345), "");
  EXPECT_EQ(FindEngineError(12345), nullptr);
}

TEST(EngineErrorMessage, FillsTemplatesFromTheRecord) {
  TOstrakErrorInfo info;
  info.Server = "srv";
  info.User = "usr";
  info.Database = "db";
  info.Table = "drivers";
  info.Field = "name";
  info.Index = "ByName";
  // The placeholder inside the value must come out unchanged: a filled-in text is not itself taken
  // as a template.
  info.Message = "bad token %s";
  info.Procedure = "proc";
  info.Event = "ev";
  info.Line = 3;
  // Lines and columns print as unsigned 32-bit numbers, so -1 appears as 2^32 - 1 = 4294967295.
  info.Column = -1;
  info.Number = 42;
  info.OSError = 32;
  // The last three codes share the general text. 11284 is among them although it has a name, so a
  // name does not promise a message of its own.
  struct Case {
    uint16_t code;
    const char* expected;
  } cases[] = {
      {9729, "Duplicate key found in the index 'ByName' of the table 'drivers'"},
      {10023, "Invalid field number 'name' specified in the index 'ByName' for the table 'drivers'"},
      {10051, "Filter error for the table 'drivers' - bad token %s at line 3, column 4294967295"},
      {10243, "Cannot lock the session (ID: 42)"},
      {11016, "There is insufficient operating system memory available for the current operation"},
      {11047, "An unknown operating system error 32 occurred with the table or backup file 'drivers'"},
      {11279, "An unknown error ('bad token %s') occurred with the connection to the database server at "
              "'srv', please check the server log"},
      {11290, "The user name is either invalid or blank"},
      {11298, "The database user 'usr' already exists for the database 'db' on the database server at 'srv'"},
      {11306, "The event 'ev' does not exist on the database server at 'srv'"},
      {11949, "SQL parsing error - bad token %s at line 3, column 4294967295"},
      {0, "An unknown error occurred"},
      {11284, "An unknown error occurred"},
      {12345, "An unknown error occurred"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatEngineErrorMessage(c.code, info), c.expected) << c.code;
}

// The opening "The table '" takes 11 bytes, which leaves room for 243 of the 300 letters. The
// closing quote and the rest of the template are lost.
TEST(EngineErrorMessage, IsCutAt254Bytes) {
  TOstrakErrorInfo info;
  info.Table = std::string(300, 't');
  std::string message = FormatEngineErrorMessage(OSTRAK_TABLEEXISTS, info);
  ASSERT_EQ(message.size(), 254u);
  EXPECT_EQ(message, ("The table '" + info.Table).substr(0, 254));
}

TEST_F(EngineErrorsTest, MessageIntoACallersBuffer) {
  manager_.SetErrorInfo(OSTRAK_KEYVIOL, 0, 0, "", "", "", "drivers", "", "ByName", "", "", "", 0, 0, 0);
  char big[256];
  GetEngineErrorMessage(manager_, OSTRAK_KEYVIOL, big, sizeof big);
  EXPECT_STREQ(big, "Duplicate key found in the index 'ByName' of the table 'drivers'");
  // Ten bytes hold nine characters and the terminator, which is exactly "Duplicate". The text is
  // cut to fit and still ends in a null.
  char small[10];
  GetEngineErrorMessage(manager_, OSTRAK_KEYVIOL, small, sizeof small);
  EXPECT_STREQ(small, "Duplicate");
}

TEST_F(EngineErrorsTest, RaiseBuildsTheExceptionFromTheContext) {
  EOstrakEngineError e = Catch([&] { manager_.RaiseError(OSTRAK_OSENOENT, "", "", "", "girifree"); });
  EXPECT_STREQ(e.what(), "OSTRAK Engine Error # 11010 Table or backup file 'girifree' does not exist");
  EXPECT_EQ(e.ErrorCode, 11010);
  EXPECT_EQ(e.TableName, "girifree");
  EXPECT_EQ(GetEngineErrorCode(e), 11010);

  // Each argument has a value of its own, so two swapped parameters would show up in the fields
  // below.
  e = Catch([&] {
    manager_.RaiseError(OSTRAK_INVALIDFILTER, "srv", "usr", "db", "tbl", "fld", "idx", "msg", "prc", "evt", 7,
                        9, 11);
  });
  EXPECT_EQ(e.RemoteServer, "srv");
  EXPECT_EQ(e.UserName, "usr");
  EXPECT_EQ(e.DatabaseName, "db");
  EXPECT_EQ(e.TableName, "tbl");
  EXPECT_EQ(e.FieldName, "fld");
  EXPECT_EQ(e.IndexName, "idx");
  EXPECT_EQ(e.MessageText, "msg");
  EXPECT_EQ(e.ProcedureName, "prc");
  EXPECT_EQ(e.EventName, "evt");
  EXPECT_EQ(e.Line, 7u);
  EXPECT_EQ(e.Column, 9u);
  EXPECT_STREQ(e.what(), "OSTRAK Engine Error # 10051 Filter error for the table 'tbl' - msg at line 7, column 9");
  // The number is read from the manager's record, which still holds the context after the
  // exception has been caught.
  EXPECT_EQ(manager_.GetErrorInfo().Number, 11);

  // Nothing of the earlier context is carried into the next raise.
  e = Catch([&] { manager_.RaiseError(OSTRAK_OSENOMEM, "", "", "", ""); });
  EXPECT_EQ(e.TableName, "");
  EXPECT_EQ(e.RemoteServer, "");
  EXPECT_EQ(e.Line, 0u);
  EXPECT_STREQ(e.what(),
               "OSTRAK Engine Error # 11016 There is insufficient operating system memory available for the "
               "current operation");
  // A raise without a number resets it to 0, unlike ClearErrorInfo, which leaves the number
  // standing.
  EXPECT_EQ(manager_.GetErrorInfo().Number, 0);

  // The registered manager serves the code-only entry points.
  EOstrakEngineError created = CreateEngineError(OSTRAK_OSENOMEM);
  EXPECT_EQ(created.ErrorCode, OSTRAK_OSENOMEM);
  EXPECT_STREQ(created.what(), e.what());
}

TEST_F(EngineErrorsTest, PendingErrorsMoveIntoOneRaiseOnly) {
  // A failed file call leaves the OS error number; its engine code is 11010.
  ASSERT_EQ(OsOpenFile("/nonexistent-dir-for-engine-errors/x.dat", true, false, false, false), -1);
  // This call returns the engine code and also keeps the native number as pending; the raise
  // further down reports that native number.
  EXPECT_EQ(manager_.GetLastOSError(), OSTRAK_OSENOENT);
  // Copied now because the raise sets the pending number back to 0.
  uint32_t osError = manager_.PendingOSError;
  EXPECT_NE(osError, 0u);
  manager_.SetSocketError(10061);

  EOstrakEngineError first = Catch([&] { manager_.RaiseError(OSTRAK_OSUNKNOWN, "", "", "", "laps"); });
  EXPECT_EQ(first.OsErrorCode, osError);
  EXPECT_EQ(first.SocketErrorCode, 10061u);
  EXPECT_EQ(std::string(first.what()), "OSTRAK Engine Error # 11047 An unknown operating system error " +
                                           std::to_string(osError) +
                                           " occurred with the table or backup file 'laps'");
  EXPECT_EQ(manager_.PendingOSError, 0u);
  EXPECT_EQ(manager_.PendingSocketError, 0u);

  // The same raise again, with no new failure before it, must report 0 for both numbers.
  EOstrakEngineError second = Catch([&] { manager_.RaiseError(OSTRAK_OSUNKNOWN, "", "", "", "laps"); });
  EXPECT_EQ(second.OsErrorCode, 0u);
  EXPECT_EQ(second.SocketErrorCode, 0u);
}

// Each thread's pending OS and socket errors are its own: a thread that takes its error
// number, and then another thread that takes a different one, each raise
// with their own number (one value per engine showed the later thread's).
using ThreadedEngineErrorsTest = EngineErrorsTest;

TEST_F(ThreadedEngineErrorsTest, PendingOSErrorIsPerThread) {
  std::atomic<int> step{0};
  // Step only rises, from 1 to 3, and the test is "less than", so a thread that looks late still
  // gets through.
  auto waitFor = [&](int n) {
    while (step.load() < n) std::this_thread::yield();
  };
  // Each variable is written by one thread and read after the joins, so neither needs a lock.
  EOstrakEngineError inA(0, TOstrakErrorInfo{}, ""), inB(0, TOstrakErrorInfo{}, "");
  std::thread a([&] {
    platform::SetLastWinError(2);
    manager_.GetLastOSError();
    manager_.SetSocketError(10054);
    step = 1;
    // Thread a raises only once b has taken 1117. With one shared slot, a would now report 1117
    // instead of 2.
    waitFor(2);
    inA = Catch([&] { manager_.RaiseError(OSTRAK_OSUNKNOWN, "", "", "", "laps"); });
    step = 3;
  });
  std::thread b([&] {
    waitFor(1);
    platform::SetLastWinError(1117);
    manager_.GetLastOSError();
    step = 2;
    // By now a's raise has emptied a's pending numbers, and b's 1117 must have survived that.
    waitFor(3);
    inB = Catch([&] { manager_.RaiseError(OSTRAK_OSUNKNOWN, "", "", "", "laps"); });
  });
  a.join();
  b.join();
  EXPECT_EQ(inA.OsErrorCode, 2u);
  EXPECT_EQ(inA.SocketErrorCode, 10054u);  // its own socket error, in its own slot
  EXPECT_EQ(inB.OsErrorCode, 1117u);
  EXPECT_EQ(inB.SocketErrorCode, 0u);  // a's socket error never shows here
  EXPECT_EQ(manager_.PendingOSError, 0u);  // this thread never had one
  EXPECT_EQ(manager_.PendingSocketError, 0u);
}

// An exception that is no engine error gets 11047, the code of the unknown operating system error,
// whatever its text says. An engine error keeps its own code.
TEST(EngineErrorCode, OtherExceptionsAre11047) {
  EXPECT_EQ(GetEngineErrorCode(platform::EConvertError("'x' is not a valid date")), 11047);
  EXPECT_EQ(GetEngineErrorCode(std::runtime_error("other")), 11047);
  EXPECT_EQ(GetEngineErrorCode(EOstrakEngineError(9729, TOstrakErrorInfo{}, "")), 9729);
}

// Every argument is set to something other than zero or blank, so a field that the clearing missed
// would be seen.
TEST_F(EngineErrorsTest, ClearingKeepsOnlyTheNumber) {
  manager_.SetErrorInfo(10243, 5, 6, "s", "u", "d", "t", "f", "i", "m", "p", "e", 1, 2, 77);
  manager_.ClearErrorInfo();
  TOstrakErrorInfo info = manager_.GetErrorInfo();
  EXPECT_EQ(info.ErrorCode, 0);
  EXPECT_EQ(info.OSError, 0u);
  EXPECT_EQ(info.SocketError, 0u);
  EXPECT_EQ(info.Table, "");
  EXPECT_EQ(info.Event, "");
  EXPECT_EQ(info.Line, 0);
  EXPECT_EQ(info.Column, 0);
  EXPECT_EQ(info.Number, 77);
}

// The manager is used without Startup: raising does not depend on an active engine.
TEST(ThreadedEngineErrors, EachRaiseKeepsItsOwnContext) {
  TOstrakEngineManager manager;
  constexpr int kRaises = 300;
  // Sized before the threads start. Each thread counts in the element of its own id, so the vector
  // needs no lock.
  std::vector<int> mismatches(2, 0);
  auto raiser = [&](int id) {
    for (int i = 0; i < kRaises; ++i) {
      // The table name differs for every raise, such as "table1_42", so a context left from an
      // earlier raise of the same thread is caught as well.
      const std::string table = "table" + std::to_string(id) + "_" + std::to_string(i);
      const std::string index = "index" + std::to_string(id);
      try {
        manager.RaiseError(OSTRAK_KEYVIOL, "", "", "", table, "", index, "", "", "", id, i, 0);
      } catch (const EOstrakEngineError& e) {
        const std::string expected = "OSTRAK Engine Error # 9729 Duplicate key found in the index '" + index +
                                     "' of the table '" + table + "'";
        if (e.TableName != table || e.IndexName != index || e.Line != static_cast<uint32_t>(id) ||
            e.Column != static_cast<uint32_t>(i) || e.what() != expected) {
          ++mismatches[id];
        }
      }
    }
  };
  // A third thread reads the last message the while, as the remote trace does.
  std::atomic<bool> done{false};
  // The text read here is not checked, since it depends on which raise came last; the point is
  // reading while others write.
  std::thread reader([&] {
    while (!done) (void)GetEngineErrorMessage(manager, OSTRAK_KEYVIOL);
  });
  std::thread a(raiser, 0);
  std::thread b(raiser, 1);
  a.join();
  b.join();
  // Set after both raisers have ended, so that the reader runs alongside them throughout, and
  // before its join, which would otherwise wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

}  // namespace
}  // namespace ostrak
