// sqlparse: parse SQL statements and print what each one parses into.
//
//   sqlparse [-e TEXT] [FILE]
//
// The statements come from -e, from FILE or from stdin, as UTF-8 (text that
// is not valid UTF-8 or has no Windows-1252 form is refused). A statement
// ends at a ";" that is the last non-blank character of its line, or at the
// end of the input (ScriptSplitter.h); each is parsed with the line and
// column it starts at, so messages point into the input. For each one the
// tool prints a header line and the parsed form (QueryDump.h), or the engine
// message on stderr. Exit code: 0 when all parse, 1 when one does not, 2 for
// a usage error or refused text.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sqlparse {

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace sqlparse
