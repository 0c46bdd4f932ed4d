// exprdump: parse (and verify) one filter or SQL expression and print the
// tree, one node a line.
//
//   exprdump [--sql] [--options N] [--col NAME:TYPE]... [--no-verify] [TEXT]
//
// The text comes from the argument or stdin as UTF-8 and is parsed as
// Windows-1252. Filters (10051, "filter expression", options 4) are the
// default; --sql gives 11949, "SQL statement" and options 63. Columns are
// typed with the SQL type words (Qty:INTEGER, Name:VARCHAR(40)); without any
// --col columns are left unresolved. An engine error prints its message and
// gives exit code 1; a usage error gives 2.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace exprdump {

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace exprdump
