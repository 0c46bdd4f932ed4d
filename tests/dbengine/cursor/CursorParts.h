// PartsOf: a test's way into the parts a cursor is built from, to drive one
// part's steps or look at the state it keeps. The steps open no bracket and
// release no lock: a test keeps the lock rules itself.
#pragma once

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

inline TOstrakCursorParts& PartsOf(TOstrakCursor& cursor) { return *CoreOf(cursor).parts_; }

}  // namespace ostrak
