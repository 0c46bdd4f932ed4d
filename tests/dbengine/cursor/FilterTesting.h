// What the filter tests share: random rows for a table of the filter
// fields (i INTEGER, f FLOAT, s STRING(8), t STRING(12), w SMALLINT), random
// condition texts over them, and the record set a tree selects when it is
// evaluated on every record.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/util/Bitmaps.h"

namespace ostrak::testing {

// An integer from the environment, `fallback` when unset.
int EnvInt(const char* name, int fallback);
// Appends `count` random records (nulls, duplicates, NaN and infinities,
// texts in both cases with accents and wildcards) and deletes about one in
// ten.
void RandomFilterRows(TOstrakCursor& cursor, std::mt19937& random, uint32_t count);
// A random condition of at most `depth` levels of NOT, AND and OR.
std::string RandomCondition(std::mt19937& random, int depth);
// The live records on which `tree` evaluates true.
std::set<uint32_t> EvaluatedRecords(TOstrakCursor& cursor, TOstrakExprToken* tree);
std::set<uint32_t> SetOf(const TOstrakSparseBitmap& bitmap);
// Whether some node that refers to a column was rated above 0.
bool AnyNodeAnswered(const TOstrakExprToken* tree);

}  // namespace ostrak::testing
