// The order in which a table's changes reach its files.
//
// Each file writes its units, then its definitions, then its header; when
// the owner syncs each step (ForceBufferFlush on a table without a journal)
// the units and definitions are flushed to disk before the header is
// written. A whole table writes its index and BLOB files first and the data
// header last, so that other processes see a new change counter only after
// the data it announces.
#pragma once

#include <functional>

#include "dbengine/storage/BlobFile.h"
#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/IndexFile.h"

namespace ostrak {

// Writes the cached units of one file (the buffer cache's flush); true when
// anything was written.
using TOstrakUnitWriter = std::function<bool()>;

// One file: units, definitions, header. True when anything was written.
bool FlushDataFile(TOstrakDataFile& data, const TOstrakUnitWriter& units);
bool FlushIndexFile(TOstrakIndexFile& index, const TOstrakUnitWriter& units);
bool FlushBlobFile(TOstrakBlobFile& blob, const TOstrakUnitWriter& units);

// The whole table: index, BLOB (when there is one), then data, whose header
// is the last write.
struct TOstrakTableUnitWriters {
  TOstrakUnitWriter Data, Index, Blob;
};
bool FlushTableFiles(TOstrakDataFile& data, TOstrakIndexFile& index, TOstrakBlobFile* blob,
                     const TOstrakTableUnitWriters& units);

}  // namespace ostrak
