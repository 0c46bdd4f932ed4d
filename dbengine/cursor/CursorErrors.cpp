// TOstrakCursorCore: errors in the cursor's context and the filter callback
// wiring. One helper per naming rule: the general routine, filters and BLOBs
// name the table by its table name; index pages, index maintenance and the
// other table-level checks by the display name.
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

void TOstrakCursorCore::RaiseError(uint16_t code, const std::string& message) const {
  if (code == 0) return;
  RaiseNamedByTable(code, message);
}

void TOstrakCursorCore::RaiseNamedByTable(uint16_t code, const std::string& message,
                                      const std::string& field) const {
  const std::string server = Session() != nullptr ? Session()->GetRemoteServerAddress() : std::string();
  Engine().RaiseError(code, server, {}, GetDatabaseName(), tableName_, field, {}, message);
}

void TOstrakCursorCore::RaiseNamedByDisplay(uint16_t code, const std::string& field,
                                        const std::string& index, const std::string& message) const {
  Engine().RaiseError(code, {}, {}, GetDatabaseName(), GetDisplayName(), field, index, message);
}

void TOstrakCursorCore::RaiseKeyViolation(const TIndexDescription& tree) const {
  // The index name errors show: "Primary" for the primary index's empty name.
  RaiseNamedByDisplay(OSTRAK_KEYVIOL, {}, tree.Name.empty() ? std::string("Primary") : std::string(tree.Name));
}

void TOstrakCursorCore::RaiseOutOfRange(const std::string& what) const {
  RaiseNamedByTable(OSTRAK_OUTOFRANGE, {}, what);
}

void TOstrakCursorCore::SetFilterCallbacks(const TOstrakMethodRef& filter) {
  const int32_t count = static_cast<int32_t>(parts_->view.FilterCount());
  for (int32_t i = 0; i < count; ++i) {
    TOstrakFilter* f = parts_->view.ListedFilter(i);
    if (f->IsCallback) f->Callback = filter;
  }
}

}  // namespace ostrak
