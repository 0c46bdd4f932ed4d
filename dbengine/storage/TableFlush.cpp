// Flush order of the table files. See TableFlush.h.
#include "dbengine/storage/TableFlush.h"

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"

namespace ostrak {

namespace {

// Units and definitions reach the disk before the header when the session
// forces flushes.
void FlushBeforeHeader(TOstrakTableFileBase& file, bool wrote) {
  if (!wrote || !file.TableOwner().SyncEachStep() || file.IO() == nullptr) return;
  if (!file.IO()->Flush()) file.Raise(OsErrorToEngineError());
}

}  // namespace

// A definitions write flushes by itself when forced; only units written
// without one need the flush here.
bool FlushDataFile(TOstrakDataFile& data, const TOstrakUnitWriter& units) {
  const bool unitsWritten = units ? units() : false;
  const bool defsWritten = data.WriteFieldDefs();
  FlushBeforeHeader(data, unitsWritten && !defsWritten);
  return data.FlushHeader(false) || unitsWritten || defsWritten;
}

bool FlushIndexFile(TOstrakIndexFile& index, const TOstrakUnitWriter& units) {
  const bool unitsWritten = units ? units() : false;
  const bool defsWritten = index.WriteIndexDefs(false);
  FlushBeforeHeader(index, unitsWritten && !defsWritten);
  return index.FlushHeader(false) || unitsWritten || defsWritten;
}

bool FlushBlobFile(TOstrakBlobFile& blob, const TOstrakUnitWriter& units) {
  const bool wrote = units ? units() : false;
  FlushBeforeHeader(blob, wrote);
  return blob.FlushHeader(false) || wrote;
}

bool FlushTableFiles(TOstrakDataFile& data, TOstrakIndexFile& index, TOstrakBlobFile* blob,
                     const TOstrakTableUnitWriters& units) {
  bool wrote = FlushIndexFile(index, units.Index);
  if (blob != nullptr) wrote = FlushBlobFile(*blob, units.Blob) || wrote;
  return FlushDataFile(data, units.Data) || wrote;
}

}  // namespace ostrak
