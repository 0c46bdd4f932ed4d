// The frame of a table statement (see TableStatementScope.h).
#include "dbengine/sql/TableStatementScope.h"

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/sql/StatementManager.h"

namespace ostrak {

TOstrakTableStatementScope::~TOstrakTableStatementScope() {
  // Disconnecting comes first so that the close below can't call the statement's handlers.
  cursor_.SetCallbacks({}, {}, {}, {});
  // An executor may have closed the cursor already; after an error it can still be open, and an
  // exception leaving a destructor would end the program.
  if (cursor_.IsOpen()) Quietly([&] { cursor_.Close(); });
}

void TOstrakTableStatementScope::Connect(IOstrakSqlStatement* statement, bool stepped, bool log,
                                         bool progress, bool dataLost) {
  auto* manager = dynamic_cast<TOstrakStatementManager*>(statement);
  // A null statement or another implementation also ends here, with no handlers connected.
  if (manager == nullptr) return;
  cursor_.SetCallbacks(stepped ? manager->SteppedProgressHandler : TOstrakMethodRef{},
                       log ? manager->LogHandler : TOstrakMethodRef{},
                       progress ? manager->ProgressHandler : TOstrakMethodRef{},
                       dataLost ? manager->DataLostHandler : TOstrakMethodRef{});
}

}  // namespace ostrak
