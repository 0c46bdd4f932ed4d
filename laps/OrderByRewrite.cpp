// RewriteLastOrderBy; see OrderByRewrite.h.
#include "laps/OrderByRewrite.h"

#include <exception>

#include "dbengine/expr/ExprParser.h"

namespace laps {

std::string RewriteLastOrderBy(const std::string& sql, const std::string& order) {
  if (order.empty()) return sql;
  ostrak::TOstrakExprParser parser(nullptr);
  parser.SetExpression(sql, 1, 1);
  int32_t clauseStart = -1;
  int32_t clauseEnd = -1;
  bool afterOrder = false;
  try {
    while (parser.NextToken() != ostrak::ptEnd) {
      if (parser.TokenIs(';')) {
        if (clauseStart >= 0 && clauseEnd < 0) clauseEnd = parser.PrevEnd();
        afterOrder = false;
        continue;
      }
      if (afterOrder && parser.TokenIsKeyword("BY")) {
        clauseEnd = -1;  // runs until a ';' or the end
      } else if (afterOrder) {
        clauseStart = -1;
      }
      afterOrder = false;
      if (parser.TokenIsKeyword("ORDER")) {
        clauseStart = parser.TokenStart();
        afterOrder = true;
      }
    }
  } catch (const std::exception&) {
    return sql;  // text the tokenizer cannot read is left to the query to report
  }
  if (clauseStart < 0) return sql;
  if (clauseEnd < 0) clauseEnd = parser.PrevEnd();
  return sql.substr(0, clauseStart) + "ORDER BY " + order + sql.substr(clauseEnd);
}

}  // namespace laps
