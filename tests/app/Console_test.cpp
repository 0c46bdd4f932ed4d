// The console program's command line: every option needs a value and a
// number must be one, else it stops with the usage and exit code 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/TempFolder.h"
#include "tests/support/TestPaths.h"

namespace {

const std::string kProgram = std::string(KORVEX_BINARY_DIR) + "/app/korvex";

// Runs the program with `args` and no input, in a home of its own; its
// standard error and exit code.
std::string RunConsole(const std::string& args, int& exitCode,
                       const korvextest::TempFolder& home = korvextest::TempFolder()) {
  const std::string env = "HOME='" + home.Path() + "' XDG_CONFIG_HOME='" + home.Path("config") +
                          "' XDG_DATA_HOME='" + home.Path("data") + "' ";
  const std::string cmd = env + "'" + kProgram + "' " + args + " </dev/null 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) {
    exitCode = -1;
    return out;
  }
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(Console, BadCommandLinesStopWithTheUsage) {
  struct Case {
    const char* args;
    const char* message;
  };
  for (const Case& c :
       {Case{"--type", "korvex: --type needs a value\n"},
        Case{"--type 2 --port", "korvex: --port needs a value\n"},
        Case{"--role x", "korvex: --role: not a valid number: x\n"},
        Case{"--type 4294967300", "korvex: --type: not a valid number: 4294967300\n"},
        Case{"--verbose", "korvex: unknown argument: --verbose\n"}}) {
    int code = -1;
    const std::string err = RunConsole(c.args, code);
    EXPECT_EQ(code, 2) << c.args;
    EXPECT_EQ(err, std::string(c.message) + "usage: korvex [--type N] [--port TEXT] [--role R]\n")
        << c.args;
  }
  int code = -1;
  RunConsole("--type 0", code);  // the keyboard reader; end of input ends the program
  EXPECT_EQ(code, 0);
}

}  // namespace
