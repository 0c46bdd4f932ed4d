// The statements of a SQL script as the command-line tools read it: a
// statement ends at a ";" that is the last non-blank character of its line,
// or at the end of the input. The ";" is not part of the statement; the
// next one starts on the following line. A statement holding only blanks and
// comments is skipped. Each keeps the line and column it starts at in the
// whole input, so that messages point into the input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrak {

struct TOstrakScriptStatement {
  std::string Text;
  int32_t Line = 1;
  int32_t Column = 1;
};

std::vector<TOstrakScriptStatement> SplitSqlScript(const std::string& script);

}  // namespace ostrak
