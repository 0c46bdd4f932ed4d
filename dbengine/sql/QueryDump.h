// Text forms of a parsed statement and of table definitions, for tests and
// tools (one routine each, so every golden file reads alike).
//
// A query manager prints as its statement type followed, indented, by every
// field that differs from a new query manager's, its lists item by item, its
// expression trees in their text form (ExprTreeToText) and its sub-queries
// and set-operation queries nested one level deeper. Texts are quoted; CR,
// LF, tab and other control characters show as <CR>, <LF>, <TAB>, <xNN>.
#pragma once

#include <string>

namespace ostrak {

class TOstrakQueryManager;
struct TOstrakTableDefs;

std::string DumpQueryManager(const TOstrakQueryManager& query);
// Field definitions (number, name, type, subtype, size, scale, hidden,
// origin) and the index slots in use.
std::string DumpTableDefs(const TOstrakTableDefs& defs);

}  // namespace ostrak
