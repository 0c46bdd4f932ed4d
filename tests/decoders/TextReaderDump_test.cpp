// decoder-dump with the AMBrc ("usb"), TranX and XTra readers: the
// tool builds each reader from the factory's arguments and replays a fixture
// through a pseudo-terminal; the printed passings are checked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/decoders/DumpTool.h"
#include "tests/support/TestPaths.h"

namespace {

const std::string kDumpedData = std::string(KORVEX_SOURCE_DIR) + "/tests/decoders/data/";

using dumptest::RunTool;

// Each row holds the tool's arguments, the start of its "# open" line, the full list of passings
// in order and the closing counters line.
TEST(TextReaderDump, ReplaysPrintTheirPassings) {
  struct Case {
    const char* args;
    const char* open;
    std::vector<std::string> passings;
    const char* counters;
  } cases[] = {
      {"--type 3 --port usb --replay ambrc_sample.txt",
       "# open type=3 role=1 port=USB",
       {"passing role=1 transponder=1234 time=0:01:02.345 number=1 hits=5 strength=80 battery=1 "
        "flags=1 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0",
        "passing role=1 transponder=4321 time=1:00:00.500 number=4 hits=9 strength=120 battery=0 "
        "flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0"},
       "# counters malformed=1 checksum=1 dropped=0"},
      {"--type 5 --role 4 --replay tranx_sample.txt",
       "# open type=5 role=4 port=Com. /dev/pts/",
       {"passing role=4 transponder=77 time=0:00:01.000 number=0 hits=6 strength=66 battery=1 "
        "flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0",
        "passing role=4 transponder=123 time=0:00:03.000 number=0 hits=10 strength=100 battery=0 "
        "flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0"},
       "# counters malformed=1 checksum=0 dropped=0"},
      {"--type 7 --replay xtra_sample.txt",
       "# open type=7 role=1 port=Com. /dev/pts/",
       {"passing role=1 transponder=5 time=0:00:10.000 number=0 hits=7 strength=120 battery=0 "
        "flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0",
        "passing role=1 transponder=6 time=0:01:00.000 number=0 hits=3 strength=90 battery=0 "
        "flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0"},
       "# counters malformed=1 checksum=0 dropped=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string args = c.args;
    // Moves past "--replay ", 9 characters, to the file name, then puts a quote and the data
    // directory before it. The closing quote goes at the very end, so --replay must be the last
    // argument of a row. Without it, npos + 9 wraps to 8 and the path lands inside another
    // argument.
    const size_t at = args.find("--replay ") + 9;
    args.insert(at, "'" + kDumpedData);
    args += "'";
    int exitCode = 0;
    const auto lines = RunTool(args, exitCode);
    ASSERT_EQ(exitCode, 0);
    const auto open = dumptest::WithPrefix(lines, "# open ");
    ASSERT_EQ(open.size(), 1u);
    // Only the start is compared, because the number after /dev/pts/ differs from run to run.
    EXPECT_EQ(open[0].rfind(c.open, 0), 0u) << open[0];
    // Comparing whole lists also catches an extra, missing or reordered passing.
    EXPECT_EQ(dumptest::WithPrefix(lines, "passing "), c.passings);
    // back() on an empty vector is undefined, so the test stops here first.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.counters);
  }
}

}  // namespace
