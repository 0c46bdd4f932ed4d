// TOstrakTableManager: change units, the rollback of one failed change of the
// table's contents (see TableManager.h). The headers are kept whole when the
// unit begins; the cached units through the files' change unit
// (dbengine/core/ChangeUnit.h) before their first change.
#include "dbengine/storage/TableManager.h"

namespace ostrak {

bool TOstrakTableManager::BeginChange() {
  if (changeDepth_++ > 0) return false;
  if (IsRemote() || !Opened) return true;
  keptHeaders_[0] = dataFile_->HeaderImage();
  keptHeaders_[1] = indexFile_->HeaderImage();
  if (HasBlobFile()) keptHeaders_[2] = blobFile_->HeaderImage();
  changes_.Begin({dataFile_.get(), indexFile_.get(), HasBlobFile() ? blobFile_.get() : nullptr});
  return true;
}

void TOstrakTableManager::CommitChange() {
  if (changeDepth_ == 0 || --changeDepth_ > 0) return;
  changes_.End();
}

void TOstrakTableManager::RollbackChange() {
  if (changeDepth_ == 0 || --changeDepth_ > 0) return;
  if (!changes_.Active()) return;
  auto restore = [&](TOstrakTableFileBase& file, const TOstrakHeaderBase& kept) {
    // A file whose cache was dropped meanwhile (a failed flush that could
    // not be undone, another writer's change) is read again from disk.
    if (!changes_.Kept(file)) return;
    TOstrakHeaderBase& now = file.HeaderImage();
    if (now.Bytes != kept.Bytes) {
      now.Bytes = kept.Bytes;
      file.MarkHeaderChanged();
    }
    // Units past the restored ends were appended by the change.
    changes_.Restore(file);
  };
  try {
    restore(*indexFile_, keptHeaders_[1]);
    if (HasBlobFile()) restore(*blobFile_, keptHeaders_[2]);
    restore(*dataFile_, keptHeaders_[0]);
  } catch (...) {
    changes_.End();
    throw;
  }
  changes_.End();
}

}  // namespace ostrak
