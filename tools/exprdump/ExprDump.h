// exprdump: parse (and verify) one filter or SQL expression and print the
// tree, one node a line, or evaluate it.
//
//   exprdump [--sql] [--options N] [--col NAME:TYPE]... [--no-verify]
//            [--eval] [--rows FILE] [--rewrite] [--locale ID] [TEXT]
//
// The text comes from the argument or stdin as UTF-8 and is parsed as
// Windows-1252. Filters (10051, "filter expression", options 4) are the
// default; --sql gives 11949, "SQL statement" and options 63. Columns are
// typed with the SQL type words (Qty:INTEGER, Name:VARCHAR(40)); without any
// --col columns are left unresolved. An engine error prints its message and
// gives exit code 1; a usage error gives 2.
//
// --rewrite prints (or evaluates) the tree as a table cursor rewrites it
// (partial comparison off, case-sensitive). --eval prints the expression's
// value, verified without the filter's "= TRUE" completion: once without
// rows, or once a row of --rows FILE (implies --eval), a tab-separated file
// with one value a --col column in engine text form ("\N" null; "\\",
// "\t" and "\n" a backslash, a tab and a line feed). Values print as
// ExprValueText.h says. --locale sets the locale of comparisons and
// rewriting (default 0).
//
// `exprdump --serve` reads such argument lists from stdin, one after another,
// and answers each (main.cpp), for callers that evaluate many expressions.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace exprdump {

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace exprdump
