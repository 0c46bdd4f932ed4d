// The frozen collation data of the engine's named locales (Windows-1252 text).
// The tables are generated once by tools/collation-gen and checked in as
// CollationTables.cpp; they are data, not code, and never change once shipped,
// because the order of stored indexes depends on them. A table is appended
// for each new tailoring; locales that sort alike share one table.
#pragma once

#include <cstdint>

namespace ostrak {

struct CollationTable {
  // The locale the table was made for (others may share it).
  uint32_t localeId;
  // Two primary weights per byte (primary[2*b], primary[2*b+1]); 0 = none.
  // Byte 0 has none: it ends a text.
  uint8_t primary[512];
  // 1 for upper-case letters, else 0; compared after all primary weights.
  uint8_t caseWeight[256];
  uint8_t upper[256];
  uint8_t lower[256];
};

inline constexpr int kCollationTableCount = 10;
extern const CollationTable kCollationTables[kCollationTableCount];

// A locale of the set and the index of its table in kCollationTables.
struct CollationLocale {
  uint32_t localeId;
  uint8_t table;
};

// By locale id, ascending.
inline constexpr int kCollationLocaleCount = 70;
extern const CollationLocale kCollationLocales[kCollationLocaleCount];

}  // namespace ostrak
