// TOstrakCursorParts: the parts a cursor is built from, one member per part.
// Each part is a class that owns its state, with the rules it keeps written
// on top of its header. The members are listed bottom first: a part uses the
// parts listed before it and the core, never a part listed after it. The
// core holds its parts behind one pointer and the face holds the core, so
// that Cursor.h names none of these headers and a change to a part
// recompiles only the cursor and its tests. Only dbengine/cursor/, its tests, the fuzz targets and the
// benchmarks include the headers of this folder (check-layers enforces it).
#pragma once

#include <type_traits>

#include "dbengine/cursor/parts/Blobs.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/RecordEdits.h"
#include "dbengine/cursor/parts/Remote.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/TextIndex.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

struct TOstrakCursorParts {
  TOstrakCursorParts(TOstrakCursorCore& cursor, TOstrakTableAccess::TChangeHook changeHook)
      : table(cursor, changeHook),
        fields(cursor),
        tree(cursor),
        indexes(cursor),
        blobs(cursor),
        text(cursor),
        conditions(cursor),
        view(cursor),
        position(cursor),
        edits(cursor),
        remote(cursor) {
    // The BLOB part asks the remote part, listed after it, through this.
    blobs.ServeRemoteBlobsBy(remote);
  }
  TOstrakTableAccess table;
  TOstrakFieldSet fields;
  TOstrakIndexTree tree;
  TOstrakIndexSet indexes;
  TOstrakBlobs blobs;
  TOstrakTextIndex text;
  TOstrakConditions conditions;
  TOstrakView view;
  TOstrakPosition position;
  TOstrakRecordEdits edits;
  TOstrakRemote remote;
};

// The operation bracket: it closes with the table's ReadUnlock.
template <typename F>
auto TOstrakCursorCore::Bracketed(F&& body) -> decltype(body()) {
  CheckForChanges();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      parts_->table.ReadUnlock();
    } else {
      auto result = body();
      parts_->table.ReadUnlock();
      return result;
    }
  } catch (...) {
    Quietly([&] { parts_->table.ReadUnlock(); });
    throw;
  }
}

template <typename F>
void TOstrakCursorCore::Restarting(uint16_t code, F&& attempt) {
  int underLock = 0;
  while (!attempt()) {
    ++Stats.Restarts;
    // Once the read lock is held no fetch can find another writer's change.
    if (table_ != nullptr && table_->HoldsRead() && ++underLock > 2) {
      if (code == OSTRAK_INDEXCORRUPT) RaiseNamedByDisplay(code);
      RaiseNamedByTable(code);
    }
    // The table changed: the next attempt works from fresh bounds.
    if (!parts_->view.InRebuild()) RebuildViewForChange(true);
  }
}

}  // namespace ostrak
