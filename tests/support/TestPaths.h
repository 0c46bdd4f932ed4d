// Where the source tree and the build tree lie, for tests that read fixtures
// or run built programs. Each test program gets them from one small unit
// its build generates (cmake/Korvex.cmake) rather than from a definition on
// every compile command, so the compiler cache also serves a clone in
// another folder.
#pragma once

namespace korvextest {

const char* SourceDir();
const char* BinaryDir();

}  // namespace korvextest

#define KORVEX_SOURCE_DIR (::korvextest::SourceDir())
#define KORVEX_BINARY_DIR (::korvextest::BinaryDir())
