// Raising of expression errors (see ExprErrors.h).
#include "dbengine/sql/ExprErrors.h"

#include "dbengine/sql/ExprErrorSeam.h"

namespace ostrak {

void RaiseExprError(uint16_t code, const std::string& database, const std::string& table,
                    const std::string& message, int32_t line, int32_t column) {
  throw EOstrakExprError(code, database, table, message, line, column);
}

}  // namespace ostrak
