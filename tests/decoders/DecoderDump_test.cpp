// decoder-dump end to end: replays through a pseudo-terminal, stdin manual
// passings, the fallback notice, the exit codes and the messages of refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/decoders/DumpTool.h"
#include "tests/support/TestPaths.h"

namespace {

using dumptest::kTool;
// Built on the source directory so that the tests find their samples from any working directory.
// The callers put it in single quotes for the shell.
const std::string kData = std::string(KORVEX_SOURCE_DIR) + "/tests/decoders/data/";

struct ToolRun {
  // Stays -1 until RunShell stores the real code, so a run that never set it can't pass for a
  // success.
  int exitCode = -1;
  std::vector<std::string> lines;
};

// Runs the tool through the shell (stdin from /dev/null unless the command
// pipes into it); stderr is discarded.
ToolRun RunTool(const std::string& args, const std::string& stdinText = "") {
  // `args` goes to the shell unquoted, so callers quote paths themselves. `stdinText` becomes a
  // printf format inside single quotes: it may hold \n escapes but no quote or percent sign. A
  // pipeline's exit code is that of its last command, here the tool.
  std::string cmd;
  if (stdinText.empty())
    cmd = "'" + kTool + "' " + args + " </dev/null 2>/dev/null";
  else
    cmd = "printf '" + stdinText + "' | '" + kTool + "' " + args + " 2>/dev/null";
  ToolRun run;
  run.lines = dumptest::RunShell(cmd, run.exitCode);
  return run;
}

// Transponder numbers of the passing lines, in output order and as text. "passing role=1
// transponder=7 time=..." gives "7".
std::vector<std::string> Passings(const ToolRun& run) {
  std::vector<std::string> transponders;
  for (const std::string& l : run.lines) {
    if (l.rfind("passing ", 0) != 0) continue;
    // 12 is the length of "transponder=", so `at` is the first digit, and the number runs up to
    // the next space.
    const size_t at = l.find("transponder=") + 12;
    transponders.push_back(l.substr(at, l.find(' ', at) - at));
  }
  return transponders;
}

TEST(DecoderDump, Amb20ReplayPrintsTheExpectedLines) {
  const ToolRun run = RunTool("--type 2 --replay '" + kData + "amb20_sample.txt'");
  ASSERT_EQ(run.exitCode, 0);
  std::vector<std::string> got;
  for (const std::string& l : run.lines)
    if (l.rfind("# open", 0) != 0) got.push_back(l);  // names the pty, which varies
  std::ifstream in(kData + "amb20_expected.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  // Compares whole vectors, so a missing, extra or reordered line fails as well as a changed one.
  EXPECT_EQ(got, expected);
}

TEST(DecoderDump, CompatibleNoTimerReplayGivesOnePassingPerLine) {
  const ToolRun run = RunTool("--type 1 --role 3 --replay '" + kData + "compnt_sample.txt'");
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(Passings(run), (std::vector<std::string>{"7", "12", "99"}));
  // Rejected input is counted and yields no passing, so the three numbers above stand beside
  // malformed=1.
  EXPECT_EQ(run.lines.back(), "# counters malformed=1 checksum=0 dropped=0");
}

TEST(DecoderDump, KeyboardTakesNumbersFromStdin) {
  // The doubled backslashes leave \n for the shell's printf to turn into line ends. The word
  // "start" gives a passing too, with 4294967295 as its transponder.
  const ToolRun run = RunTool("--type 0 --count 2", "7\\nstart\\n");
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(Passings(run), (std::vector<std::string>{"7", "4294967295"}));
}

TEST(DecoderDump, ExitCodes) {
  struct Case {
    const char* args;
    int code;
  };
  // 1 means the arguments were accepted but the port could not be used; 2 means the arguments
  // themselves were refused, as with a missing type, an unknown option or a setting that is not
  // allowed.
  for (const Case& c : {Case{"--type 2 --port /nonexistent/tty --seconds 0", 1},
                        Case{"--type 2 --port x --seconds 0", 1},
                        Case{"--type 6 --set x2Password=secret --seconds 0", 2},
                        Case{"--type 4 --set p3AuthKey=00 --seconds 0", 2}, Case{"--port 3", 2},
                        Case{"--type 2 --bogus", 2}, Case{"--type two", 2}}) {
    EXPECT_EQ(RunTool(c.args).exitCode, c.code) << c.args;
  }
}

// Out-of-range numbers and a missing USB device end with a message saying so,
// never silently, wrapped or in undefined behaviour.
TEST(DecoderDump, RefusalsSayWhy) {
  struct Case {
    const char* args;
    int code;
    const char* message;
  };
  for (const Case& c : {
           Case{"--type 0 --seconds 99999999999999999", 2, "decoder-dump: --seconds: at most "},
           Case{"--type 4294967300 --seconds 0", 2, "decoder-dump: --type: at most 2147483647"},
           Case{"--type 3 --port usb --seconds 5", 1,
                "decoder-dump: no decoder device for port usb"},
       }) {
    int code = -1;
    // RunDump, because the local RunTool discards stderr and with it any message written there.
    const std::vector<std::string> lines = dumptest::RunDump(kTool, c.args, code);
    EXPECT_EQ(code, c.code) << c.args;
    bool said = false;
    for (const std::string& l : lines) said = said || l.rfind(c.message, 0) == 0;
    EXPECT_TRUE(said) << c.args;
  }
}

}  // namespace
