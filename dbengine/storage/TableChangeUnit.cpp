// TOstrakTableManager: change units, the rollback of one failed change of the
// table's contents (see TableManager.h). The headers are kept whole when the
// unit begins; the cached units through the files' change unit
// (dbengine/core/ChangeUnit.h) before their first change.
#include "dbengine/storage/TableManager.h"

namespace ostrak {

bool TOstrakTableManager::BeginChange() {
  MoveChangeStamp();
  if (changeDepth_++ > 0) return false;
  if (IsRemote() || !Opened) return true;
  keptHeaders_[0] = dataFile_->HeaderImage();
  keptHeaders_[1] = indexFile_->HeaderImage();
  if (HasBlobFile()) keptHeaders_[2] = blobFile_->HeaderImage();
  changes_.Begin({dataFile_.get(), indexFile_.get(), HasBlobFile() ? blobFile_.get() : nullptr});
  return true;
}

void TOstrakTableManager::CommitChange() {
  MoveChangeStamp();
  if (changeDepth_ == 0 || --changeDepth_ > 0) return;
  changes_.End();
}

void TOstrakTableManager::RollbackChange() {
  MoveChangeStamp();
  if (changeDepth_ == 0 || --changeDepth_ > 0) return;
  if (!changes_.Active()) return;
  auto restore = [&](TOstrakTableFileBase& file, const TOstrakHeaderBase& kept) {
    TOstrakHeaderBase& now = file.HeaderImage();
    if (now.Bytes != kept.Bytes) {
      now.Bytes = kept.Bytes;
      file.MarkHeaderChanged();
    }
    // A file whose cache was dropped meanwhile (a failed flush whose undo
    // failed too) is read again from disk once its journal is undone.
    if (!changes_.Kept(file)) return;
    // Units past the restored ends were appended by the change. What a
    // flush wrote is still on disk unless the journal put the file back.
    const bool diskMayHoldChanges = changes_.WrittenTo(file) && (!Journalled() || JournalActive());
    changes_.Restore(file, diskMayHoldChanges);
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
