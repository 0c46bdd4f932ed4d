// TOstrakStatementHost: the statement side of the expression parser's host.
// It keeps the statement's "?" parameters and parses IN sub-queries.
//
// Rules kept:
// - A parameter is a position (0-based, in text order) holding the tokens
//   that receive its value: the "?" itself and any registered copies. The
//   host never owns a token; the trees that hold them do.
// - A position that loses its last holder is removed and the later ones move
//   up; a token the host does not hold is ignored.
// - The owner empties the list whenever the trees the tokens live in go
//   away: before each parse, and when a statement fails to parse.
// - An IN sub-query is parsed by the query manager that is the parser's
//   current Context; without one, IN (SELECT ...) is an invalid expression.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dbengine/expr/ExprHost.h"

namespace ostrak {

class TOstrakStatementHost : public IOstrakExprHost {
 public:
  int32_t RegisterParameter(TOstrakExprToken* token) override;
  void RegisterParameterCopy(int32_t position, TOstrakExprToken* token) override;
  void UnregisterParameter(TOstrakExprToken* token) override;
  int32_t ParameterPosition(const TOstrakExprToken* token) const override;
  void ParseInSubQuery(TOstrakExprParser& parser, TOstrakExprToken& token) override;

  int32_t Count() const { return static_cast<int32_t>(positions_.size()); }
  // The tokens of a position; the position must lie in 0..Count()-1.
  const std::vector<TOstrakExprToken*>& Holders(int32_t position) const;
  void Clear();

 private:
  std::vector<std::vector<TOstrakExprToken*>> positions_;
  std::unordered_map<const TOstrakExprToken*, int32_t> index_;
};

}  // namespace ostrak
