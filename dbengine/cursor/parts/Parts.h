// TOstrakCursorParts: the parts a cursor is built from, one member per part.
// Each part is a class that owns its state, with the rules it keeps written
// on top of its header. The members are listed bottom first: a part uses the
// parts listed before it and the core, never a part listed after it. Its
// sources include their own header and those of the parts before it, never
// this one (check-layers enforces it), and reach those parts through the
// core's accessors (Fields(), Tree(), View(), ...). The core holds its parts
// behind one pointer and the face holds the core, so that Cursor.h names
// none of these headers and a change to a part recompiles only the cursor
// and its tests. Only dbengine/cursor/, its tests, the fuzz targets and the
// benchmarks include the headers of this folder (check-layers enforces it).
#pragma once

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

}  // namespace ostrak
