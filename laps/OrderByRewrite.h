// The order of a query's rows chosen by a grid title click: the last ORDER BY
// clause of the statement is replaced. The clause is found with the engine's
// own tokenizer, so an "ORDER BY" inside a comment or a quoted text is never
// taken for one. The clause runs to the statement's end (or its ";").
#pragma once

#include <string>

namespace laps {

// `sql` with its last ORDER BY clause made "ORDER BY " + `order`; `sql` as it
// is when `order` is empty or the statement has no ORDER BY.
std::string RewriteLastOrderBy(const std::string& sql, const std::string& order);

}  // namespace laps
