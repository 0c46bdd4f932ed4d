// TOstrakTableStatementScope: the frame of one table or index statement
// around the statement's target cursor.
//
// Rules kept: the statement's handlers are connected only for the calls the
// executor asks for; leaving the scope, by any path, disconnects them and
// closes the cursor if it is open (a close error never hides the first one).
#pragma once

#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/SqlStatement.h"

namespace ostrak {

class TOstrakTableStatementScope {
 public:
  explicit TOstrakTableStatementScope(TOstrakCursor& cursor) : cursor_(cursor) {}
  ~TOstrakTableStatementScope();
  TOstrakTableStatementScope(const TOstrakTableStatementScope&) = delete;
  TOstrakTableStatementScope& operator=(const TOstrakTableStatementScope&) = delete;

  // Hands the statement's stepped-progress, log, progress and data-lost
  // handlers (those asked for) to the cursor.
  void Connect(IOstrakSqlStatement* statement, bool stepped, bool log, bool progress,
               bool dataLost);

 private:
  TOstrakCursor& cursor_;
};

}  // namespace ostrak
