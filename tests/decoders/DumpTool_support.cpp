// decoder-dump test helpers; see DumpTool.h.
#include "tests/decoders/DumpTool.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace dumptest {

// Runs shell commands and returns their output as lines for tests to filter by prefix. The two
// tool runners only build a command string and pass it to the shell runner, so exit codes and line
// splitting are handled in one place.
std::vector<std::string> RunShell(const std::string& command, int& exitCode) {
  std::vector<std::string> lines;
  exitCode = -1;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return lines;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Reading to the end first keeps the child from blocking on a full pipe while pclose waits for
  // it.
  const int status = pclose(p);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RunTool(const std::string& args, int& exitCode) {
  // The shell splits args into words, so a caller quotes what must stay together.
  return RunShell("'" + kTool + "' " + args + " </dev/null 2>/dev/null", exitCode);
}

std::vector<std::string> RunDump(const std::string& tool, const std::string& args, int& exitCode) {
  return RunShell("'" + tool + "' " + args + " </dev/null 2>&1", exitCode);
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

}  // namespace dumptest
