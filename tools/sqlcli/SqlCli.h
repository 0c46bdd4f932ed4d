// sqlcli: run SQL statements over a folder of tables and print the results.
//
//   sqlcli DIR [--plan] [-e SQL]
//
// The statements come from -e or from stdin, as UTF-8 (text that is not
// valid UTF-8 or has no Windows-1252 form is refused). A statement ends at a
// ";" that is the last non-blank character of its line, or at the end of the
// input; each is prepared with the line and column it starts at in the whole
// input, so messages point into it. A result set prints a header line of its
// visible column names and one line per row, fields separated by a tab:
// NULL as \N, dates yyyy-mm-dd, times hh:nn:ss.zzz, booleans TRUE/FALSE,
// floats with up to 15 significant digits, BCD with its scale, bytes and
// binary BLOBs as lower-case hex; in texts a tab, LF, CR and backslash show
// as \t, \n, \r and \\. Other statements print "-- N rows". --plan prints
// each statement's plan after it. Output is UTF-8 with LF line ends.
// Exit code: 0, 1 after an engine error (its message on stderr; the
// statements after it do not run), 2 for a usage error or refused text.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sqlcli {

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace sqlcli
