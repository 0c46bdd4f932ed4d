// CREATE INDEX, DROP INDEX and OPTIMIZE TABLE over the cursor's index
// operations.
#include "dbengine/sql/QueryManager.h"

namespace ostrak {

void TOstrakQueryManager::ExecuteOptimizeTable() { RaiseExecutionError("OPTIMIZE TABLE cannot be executed yet"); }
void TOstrakQueryManager::ExecuteCreateIndex() { RaiseExecutionError("CREATE INDEX cannot be executed yet"); }
void TOstrakQueryManager::ExecuteDropIndex() { RaiseExecutionError("DROP INDEX cannot be executed yet"); }

}  // namespace ostrak
