// The grammar tables of the statement parser tests: each row a statement
// text and what its parse gives, either lines its dump must hold or the
// exact parse error with its line and column. The fuzz target's seeds and
// the every-prefix test use the same texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/sql/SqlParseContext.h"

namespace ostrak::testing {

struct GrammarRow {
  std::string Text;
  // "error: " + the message after "SQL parsing error - " (with its line and
  // column); or lines the dump must hold (leading blanks ignored), "!" +
  // a line it must not hold, "params: N" for the "?" registered.
  std::vector<std::string> Expect;
  int32_t Line = 1;
  int32_t Column = 1;
};

// SELECT and the statement dispatch.
const std::vector<GrammarRow>& SelectGrammarRows();
// INSERT, UPDATE and DELETE.
const std::vector<GrammarRow>& ChangeGrammarRows();
// Table, index and transaction statements.
const std::vector<GrammarRow>& TableGrammarRows();

// "" when the row holds, else what differs.
std::string CheckGrammarRow(TOstrakSqlParseContext& context, const GrammarRow& row);

}  // namespace ostrak::testing
