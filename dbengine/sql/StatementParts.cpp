// The statement's small records free the trees they hold (StatementParts.h).
#include "dbengine/sql/StatementParts.h"

#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

TOstrakUpdateField::~TOstrakUpdateField() { FreeExprTree(ColumnTerm); }

TOstrakUpdateValue::~TOstrakUpdateValue() { FreeExprTree(Expression); }

TOstrakCreateField::~TOstrakCreateField() {
  FreeExprTree(NameTerm);
  FreeExprTree(NewNameTerm);
}

TOstrakCreateIndexField::~TOstrakCreateIndexField() { FreeExprTree(Term); }

TOstrakOrderByField::~TOstrakOrderByField() { FreeExprTree(Term); }

TOstrakGroupByField::~TOstrakGroupByField() { FreeExprTree(Term); }

}  // namespace ostrak
