// The statement's parameter list and IN sub-queries (see StatementHost.h).
#include "dbengine/sql/StatementHost.h"

#include <algorithm>
#include <stdexcept>

#include "dbengine/expr/ExprParser.h"
#include "dbengine/sql/QueryManager.h"

namespace ostrak {

// Keeps two views of the parameters in step: the tokens held at each position, and a map from
// token back to position. Registering writes both; unregistering shrinks both and renumbers, so a
// position number holds only until an earlier position is removed. IN sub-queries are handed to
// the query manager.
int32_t TOstrakStatementHost::RegisterParameter(TOstrakExprToken* token) {
  positions_.push_back({token});
  const auto position = static_cast<int32_t>(positions_.size()) - 1;
  index_[token] = position;
  return position;
}

void TOstrakStatementHost::RegisterParameterCopy(int32_t position, TOstrakExprToken* token) {
  if (position < 0 || position >= Count()) throw std::out_of_range("no such parameter position");
  positions_[static_cast<size_t>(position)].push_back(token);
  index_[token] = position;
}

void TOstrakStatementHost::UnregisterParameter(TOstrakExprToken* token) {
  const auto it = index_.find(token);
  if (it == index_.end()) return;
  // Copied out first, because the erase invalidates the iterator.
  const int32_t position = it->second;
  index_.erase(it);
  auto& holders = positions_[static_cast<size_t>(position)];
  holders.erase(std::remove(holders.begin(), holders.end(), token), holders.end());
  if (!holders.empty()) return;
  positions_.erase(positions_.begin() + position);
  // Keeps the map matching the shifted list: with positions 0, 1 and 2, emptying 1 turns 2 into 1
  // and leaves 0 alone.
  for (auto& entry : index_) {
    if (entry.second > position) --entry.second;
  }
}

int32_t TOstrakStatementHost::ParameterPosition(const TOstrakExprToken* token) const {
  const auto it = index_.find(token);
  return it == index_.end() ? -1 : it->second;
}

void TOstrakStatementHost::ParseInSubQuery(TOstrakExprParser& parser, TOstrakExprToken& token) {
  auto* query = dynamic_cast<TOstrakQueryManager*>(parser.Context);
  if (query == nullptr) parser.RaiseInvalid();
  query->ParseInSubQuery(token);
}

const std::vector<TOstrakExprToken*>& TOstrakStatementHost::Holders(int32_t position) const {
  // A negative position converts to a huge index, so at() throws for it too.
  return positions_.at(static_cast<size_t>(position));
}

void TOstrakStatementHost::Clear() {
  positions_.clear();
  index_.clear();
}

}  // namespace ostrak
