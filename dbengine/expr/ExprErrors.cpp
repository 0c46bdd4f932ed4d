// Raising of expression errors (see ExprErrors.h).
#include "dbengine/expr/ExprErrors.h"

#include "dbengine/core/EngineErrors.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"

namespace ostrak {

// Raises an expression error as an engine error. A registered engine manager gets the first try;
// without one, or should its RaiseError return, the same code, texts and position are thrown from
// here, so control does not come back to the caller.
void RaiseExprError(uint16_t code, const std::string& database, const std::string& table,
                    const std::string& message, int32_t line, int32_t column) {
  if (TOstrakEngineManager* manager = GetEngineManager()) {
    manager->RaiseError(code, {}, {}, database, table, {}, {}, message, {}, {}, line, column);
  }
  TOstrakErrorInfo info;
  info.ErrorCode = code;
  info.Database = database;
  info.Table = table;
  info.Message = message;
  info.Line = line;
  info.Column = column;
  throw EOstrakEngineError(code, info, FormatEngineErrorMessage(code, info));
}

}  // namespace ostrak
