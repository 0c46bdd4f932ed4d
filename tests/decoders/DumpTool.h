// Helpers of the decoder-dump tests: the tool of this build, running it (or
// any shell command) and collecting its output line by line, and picking the
// lines of one kind.
#pragma once

#include <string>
#include <vector>

#include "tests/support/TestPaths.h"

namespace dumptest {

inline const std::string kTool = std::string(KORVEX_BINARY_DIR) + "/tools/decoder-dump/decoder-dump";

// Runs `command` through the shell; its standard output, line by line.
// `exitCode`: the exit status, -1 when the command did not exit normally or
// could not be started.
std::vector<std::string> RunShell(const std::string& command, int& exitCode);
// decoder-dump with `args`, stdin from /dev/null, stderr discarded.
std::vector<std::string> RunTool(const std::string& args, int& exitCode);
// `tool` with `args`, stdin from /dev/null, stderr among the lines.
std::vector<std::string> RunDump(const std::string& tool, const std::string& args, int& exitCode);
// The lines that start with `prefix`.
std::vector<std::string> WithPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix);

}  // namespace dumptest
