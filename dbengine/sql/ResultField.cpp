// A result column (see ResultField.h).
#include "dbengine/sql/ResultField.h"

#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

// Frees the two trees a result column owns, and lets a first column name serve as display name
// until one is set.
TOstrakResultField::~TOstrakResultField() {
  FreeExprTree(Expression);
  FreeExprTree(AliasTerm);
}

void TOstrakResultField::SetColumnName(const std::string& name) {
  if (name != ColumnName) ColumnName = name;
  if (DisplayName.empty() && name != "*") DisplayName = name;
}

}  // namespace ostrak
