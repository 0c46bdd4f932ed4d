// TOstrakMaintenance: a table's structure altered, keeping its records. Names,
// descriptions, subtypes, user versions and the last auto-increment value
// are updated in place; every other change writes the table anew through a
// second cursor in a work database and swaps the new files in.
//
// Rules kept here:
// - The old table changes only once the new one is complete: the new files
//   replace the old ones through the database's one table swap, which puts
//   the old files back when a move fails. `Continue` false deletes the new
//   table and leaves the old one as it was, with no backup files.
// - Each loss (a dropped field, a value that cannot be converted, a record
//   the new keys or constraints refuse) is reported through the data-lost
//   callback until it stops the alteration or stops being asked.
// - The new fields take the numbers of their positions; key fields are
//   renumbered with them before the new table is made.
// - Index-only changes rebuild the changed indexes in place, the index file
//   backed up first. Records that break a new unique key are collected and
//   removed only once the build ended with `Continue` true; `Continue` false
//   or an error puts the backup back and drops the cache, so the table is
//   as it was.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/ProgressSteps.h"
#include "dbengine/cursor/maintenance/WorkTable.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

namespace {

// Counted in bytes, without the terminator MapAlteredValue appends after the cut.
constexpr size_t kMemoTextLimit = 512;

bool SameSet(const TOstrakCharSet& a, const TOstrakCharSet& b) { return std::memcmp(a.Bits, b.Bits, sizeof a.Bits) == 0; }

}  // namespace

// True when the difference between two field definitions reaches the stored records or their
// checks, so that updating the definition alone is not enough. Name and description are left out
// on purpose: AlterInPlace can write those. The number is compared because AlterNeedsRebuild pairs
// definitions by position: old fields 1, 2, 3 against a new list numbered 2, 1, 3 differ at the
// first position, so a reordering rebuilds the table.
bool TOstrakMaintenance::FieldDefChanged(const TOstrakFieldDesc& a, const TOstrakFieldDesc& b) const {
  if (a.Number() != b.Number() || a.DataType() != b.DataType() || a.PhysicalSize() != b.PhysicalSize() ||
      a.PhysicalScale() != b.PhysicalScale() || a.Required() != b.Required() || a.CharCase() != b.CharCase() ||
      a.Compression() != b.Compression())
    return true;
  // This works in one direction only: a plain integer becoming auto-increment counts as a change,
  // while dropping the auto-increment subtype or any other subtype change stays an in-place
  // update.
  if (a.DataType() == kTypeInteger && a.SubType() == 0 && b.SubType() == kSubTypeAutoInc) return true;
  return !SameNameIgnoreCase(a.DefaultValue(), b.DefaultValue()) ||
         !SameNameIgnoreCase(a.MinValue(), b.MinValue()) ||
         !SameNameIgnoreCase(a.MaxValue(), b.MaxValue());
}

// True when index `a`, as stored, cannot serve as `b`. Key fields in `b` carry the numbers of the
// old table's fields, so the same number finds the field both in the old table and in `newFields`,
// where it may stand at another position.
bool TOstrakMaintenance::IndexDefChanged(const TOstrakIndexDesc& a, const TOstrakIndexDesc& b,
                                    const std::vector<TOstrakFieldDesc>& newFields) const {
  if (a.KeySize() != b.KeySize() || a.FieldCount() != b.FieldCount() || a.CaseInsensitive() != b.CaseInsensitive() ||
      a.Unique() != b.Unique() || a.Compression() != b.Compression())
    return true;
  // A zero field number ends the key. The field counts were found equal above, so walking the key
  // of `b` covers `a` as well.
  for (uint32_t k = 0; k < kMaxKeyFields && b.FieldNumber(k) != 0; ++k) {
    const uint16_t n = b.FieldNumber(k);
    const TOstrakFieldDesc* now = nullptr;
    // These two numbers name built-in fields that the caller's list does not hold, so their
    // definition comes from the open cursor.
    if (n == kRecordIDFieldNumber || n == kRecordHashFieldNumber) {
      now = core_.parts_->fields.GetTableFieldDef(n);
    } else {
      for (const TOstrakFieldDesc& f : newFields)
        if (f.Number() == n) now = &f;
    }
    // A key naming a field that the new list lacks is an error, not a difference: it raises
    // instead of returning true.
    if (now == nullptr) core_.RaiseNamedByDisplay(OSTRAK_OUTOFRANGE, std::to_string(n));
    if (a.FieldNumber(k) != n || a.FieldDescending(k) != b.FieldDescending(k)) return true;
    const TOstrakFieldDesc* before = core_.table_->FindFieldDefByNumber(n);
    if (n < kRecordHashFieldNumber && (before == nullptr || FieldDefChanged(*before, *now))) return true;
  }
  return false;
}

// Checks the request while the cursor is still closed, opens the table, fills in whatever the
// caller left unset from the current table, and then takes the cheapest route that covers the
// change: a full rebuild, a rebuild of indexes followed by the definition update, or the
// definition update alone. The cursor is closed again on each route and after an error. The
// parameters in `p` keep the old field numbers throughout, since they are the only link between a
// new field and the old one its values come from.
void TOstrakMaintenance::AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                               bool encrypted, const std::string& password, const std::string& description,
                               uint32_t indexPageSize, uint32_t blobBlockSize, int32_t lastAutoIncValue,
                               const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                               const TOstrakCharSet& includeChars, bool noBackup, bool relayProgress,
                               bool relayDataLost, std::vector<TOstrakFieldDesc> fieldDefs, uint8_t indexCount,
                               std::vector<TOstrakIndexDesc> indexDefs) {
  (void)relayProgress;  // both flags only tell a server what to relay
  (void)relayDataLost;
  // The commit is skipped only for a cursor marked ResultSet that is not also marked SqlSource.
  if (!(core_.ResultSet && !core_.SqlSource)) core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  CheckNewTableDefinition(localeId, encrypted, password, fieldDefs, indexCount, indexDefs, indexPageSize, blobBlockSize,
                          static_cast<uint32_t>(lastAutoIncValue));
  // Closing clears the callbacks; the caller set them on the closed cursor
  // for this run.
  const TOstrakMethodRef callbacks[4] = {core_.SteppedProgressCallback, core_.LogCallback, core_.ProgressCallback, core_.DataLostCallback};
  const auto restoreCallbacks = [&] { core_.SetCallbacks(callbacks[0], callbacks[1], callbacks[2], callbacks[3]); };
  try {
    core_.Open(false, nullptr);
    core_.SelectIndex(kPhysicalOrder);
    core_.parts_->view.RebuildRangeAndFilter();
    // A last auto-increment value of -1 means keep the table's own, which can be read only now
    // that the table is open. The field and index lists are moved into `p`, so the parameters they
    // came from must not be used below this point.
    TAlterParams p{localeId, userMajorVersion, userMinorVersion, encrypted, password, description,
                   indexPageSize, blobBlockSize,
                   lastAutoIncValue == -1 ? core_.parts_->table.GetLastAutoIncValue() : static_cast<uint32_t>(lastAutoIncValue),
                   noBackup, std::move(fieldDefs), indexCount, std::move(indexDefs), {}, {}, {}};
    core_.parts_->text.LoadTextIndexParams();
    p.StopWords.SetLocaleID(localeId);
    // No stop-word list given means the current words stay. They are copied into `p`, so the later
    // comparisons and the build read one complete list either way.
    const TOstrakLocaleStringList& current = stopWords != nullptr ? *stopWords : core_.parts_->text.GetTextIndexStopWords();
    for (int i = 0; i < current.Count(); ++i) p.StopWords.Add(current.Strings(i));
    core_.parts_->text.GetTextIndexSpaceChars(p.SpaceChars);
    core_.parts_->text.GetTextIndexIncludeChars(p.IncludeChars);
    const TOstrakCharSet none{};
    // The sets as stored are kept before the caller's replace them: AlterChangesIndexes and
    // AlterIndexesInPlace compare against these copies to see whether the text index must be
    // rebuilt.
    const TOstrakCharSet oldSpace = p.SpaceChars, oldInclude = p.IncludeChars;
    // A set with no character in it counts as not given and leaves the stored one in force.
    if (!SameSet(spaceChars, none)) p.SpaceChars = spaceChars;
    if (!SameSet(includeChars, none)) p.IncludeChars = includeChars;
    // The order of these tests matters. A rebuild makes all indexes anew, so index differences are
    // looked at only when no rebuild is needed, and the index comparison can then rely on both
    // field lists having the same length, order and numbers.
    if (AlterNeedsRebuild(p)) {
      AlterByRebuild(p);
    } else if (AlterChangesIndexes(p, oldSpace, oldInclude)) {
      // False means the user stopped the build and the old index file is back, so the new
      // definitions must not be written over it.
      if (AlterIndexesInPlace(p, oldSpace, oldInclude)) AlterInPlace(p);
      core_.Close(true);
    } else {
      AlterInPlace(p);
      core_.Close(true);
    }
  } catch (...) {
    // Closing comes before the callbacks are put back, because it clears them. An error raised by
    // the close is swallowed so that the caller sees the first one.
    Quietly([&] { core_.Close(true); });
    restoreCallbacks();
    throw;
  }
  restoreCallbacks();
}

// Compares what is built into the files themselves: encryption, password, page and block sizes,
// locale and the fields' stored form. The index list is not looked at here.
bool TOstrakMaintenance::AlterNeedsRebuild(const TAlterParams& p) const {
  if (p.Encrypted != core_.parts_->table.IsEncrypted()) return true;
  // A table that is not encrypted is compared as having an empty password.
  if (p.Password != (core_.parts_->table.IsEncrypted() ? core_.parts_->table.GetPassword() : std::string())) return true;
  if (p.IndexPageSize != core_.parts_->table.GetIndexPageSize() || p.BlobBlockSize != core_.parts_->table.GetBlobBlockSize() || p.LocaleID != core_.parts_->table.GetLocaleID())
    return true;
  if (p.Fields.size() != core_.table_->GetFieldCount()) return true;
  // The table numbers its definitions from 1, the list from 0.
  for (uint32_t i = 0; i < p.Fields.size(); ++i)
    if (FieldDefChanged(*core_.table_->GetFieldDef(i + 1), p.Fields[i])) return true;
  return false;
}

// Tells whether at least one index has to be built again. It is meaningful only after
// AlterNeedsRebuild returned false, and it ends at the first difference; AlterIndexesInPlace
// repeats the comparisons slot by slot to find which indexes are concerned.
bool TOstrakMaintenance::AlterChangesIndexes(const TAlterParams& p, const TOstrakCharSet& oldSpace,
                                        const TOstrakCharSet& oldInclude) {
  const uint8_t count = core_.table_->GetSecondaryIndexCount();
  if (p.IndexCount != count) return true;
  const TOstrakLocaleStringList& words = core_.parts_->text.GetTextIndexStopWords();
  // With the counts equal, the word loop below can index both lists by the same position.
  if (words.Count() != p.StopWords.Count()) return true;
  for (int i = 0; i < words.Count(); ++i)
    if (LocaleCompareStr(p.LocaleID, words.Strings(i).c_str(), p.StopWords.Strings(i).c_str(), false, 0) != 0)
      return true;
  if (!SameSet(p.SpaceChars, oldSpace) || !SameSet(p.IncludeChars, oldInclude)) return true;
  // Slot 0 is compared along with the secondary slots, so a count of 2 covers slots 0, 1 and 2.
  // The text index has its own fixed slot and is compared last.
  for (uint32_t i = 0; i <= count; ++i)
    if (IndexDefChanged(core_.GetIndexDef(i), p.Indexes[i], p.Fields)) return true;
  return IndexDefChanged(core_.GetIndexDef(kTextIndexSlot), p.Indexes[kTextIndexSlot], p.Fields);
}

// Writes the new definitions and header values without touching a record. It relies on
// AlterNeedsRebuild having found the field lists alike, since it pairs fields by position.
void TOstrakMaintenance::AlterInPlace(const TAlterParams& p) {
  for (uint32_t i = 0; i < p.Fields.size(); ++i) {
    // Starting from the stored definition keeps every attribute that is not set below.
    TOstrakFieldDesc def = *core_.table_->GetFieldDef(i + 1);
    const TOstrakFieldDesc& n = p.Fields[i];
    def.SetNumber(n.Number());
    def.SetName(n.Name());
    def.SetSubType(n.SubType());
    def.SetDescription(n.Description());
    def.SetRequired(n.Required());
    def.SetMinValue(n.MinValue());
    def.SetMaxValue(n.MaxValue());
    def.SetDefaultValue(n.DefaultValue());
    core_.table_->UpdateFieldDef(i + 1, def);
  }
  for (uint32_t slot = 0; slot <= p.IndexCount; ++slot) core_.parts_->indexes.UpdateIndexDef(slot, p.Indexes[slot]);
  core_.table_->SetDataHeaderInfo(p.LocaleID, p.UserMajorVersion, p.LastAutoIncValue, p.BlobBlockSize, p.IndexPageSize,
                                p.Description, p.Password, p.Encrypted, p.UserMinorVersion);
  core_.table_->MarkHeadersChanged(true, true, false);
  // The flush comes last, once fields, indexes and header all hold their new values and the
  // headers are marked changed.
  core_.parts_->table.FlushBuffers(true, false, true, true, false);
}

// Makes the new table under a free name in the work database, copies the records into it, and lets
// it replace the old one only if the copy was not stopped. On an error it closes the new table and
// rethrows; AlterTable then closes the old one.
void TOstrakMaintenance::AlterByRebuild(const TAlterParams& p) {
  // The new fields by position; keys name them by their new positions.
  std::vector<TOstrakFieldDesc> fields = p.Fields;
  // Turns an old field number into a position in the new list, 0 when absent. With new fields
  // numbered 3, 1, a key on field 3 becomes a key on field 1, and a key on field 1 one on field 2.
  const auto positionOf = [&](uint16_t number) -> uint16_t {
    for (size_t i = 0; i < p.Fields.size(); ++i)
      if (p.Fields[i].Number() == number) return static_cast<uint16_t>(i + 1);
    return 0;
  };
  // The renumbering is done on a copy, because CopyIntoAlteredTable still needs the old numbers in
  // `p`.
  std::vector<TOstrakIndexDesc> indexes = p.Indexes;
  for (uint32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    // Slots between the last secondary index and the text index are not in use for this table.
    if (slot > p.IndexCount && slot != kTextIndexSlot) continue;
    for (uint32_t k = 0; k < kMaxKeyFields && indexes[slot].FieldNumber(k) != 0; ++k) {
      const uint16_t n = indexes[slot].FieldNumber(k);
      if (n < kRecordHashFieldNumber) indexes[slot].SetFieldNumber(k, positionOf(n));
    }
  }
  TOstrakWorkTable work(core_.Session(), OpenWorkDatabase());
  const std::string targetName = work.FreeTableName();
  TOstrakCursor& target = work.NewCursor(targetName, core_.tableName_);
  // Noted before the new table is created, so that only a password the session did not have
  // beforehand is removed at the end, on success and on error alike.
  const bool addedPassword = p.Encrypted && !core_.Session()->HasPassword(p.Password);
  try {
    target.CreateTable(p.LocaleID, p.UserMajorVersion, p.UserMinorVersion, p.Encrypted, p.Password, p.Description,
                       p.IndexPageSize, p.BlobBlockSize, p.LastAutoIncValue, &p.StopWords, p.SpaceChars,
                       p.IncludeChars, true, fields, p.IndexCount, indexes, true);
    // The copy writes each old record's ID into the new record itself.
    target.KeepRecordIDs = true;
    target.NoTriggers = true;
    CoreOf(target).SelectIndex(kPhysicalOrder);
    CoreOf(target).parts_->view.RebuildRangeAndFilter();
    bool continueOn = true, stopAsking = false;
    bool reported100 = CopyIntoAlteredTable(target, p, continueOn, stopAsking);
    if (continueOn) {
      // The value is only ever raised: when the copied records brought the counter to 70 and 50
      // was asked for, 70 stays.
      if (target.GetLastAutoIncValue() < p.LastAutoIncValue) target.SetLastAutoIncValue(p.LastAutoIncValue);
      CoreOf(target).parts_->table.SetLastRecordID(core_.parts_->table.GetLastRecordID());
    }
    // Both cursors are closed before the files are swapped or the unfinished table is deleted.
    target.Close(true);
    core_.Close(true);
    if (continueOn) {
      core_.database_->ReplaceTableFiles(core_.tableName_, work.Database(), targetName, !p.NoBackup);
    } else {
      target.DeleteTable();
    }
    if (!reported100) core_.DoProgress(100);
  } catch (...) {
    Quietly([&] { target.Close(true); });
    if (addedPassword) Quietly([&] { core_.Session()->RemovePassword(p.Password); });
    throw;
  }
  if (addedPassword) core_.Session()->RemovePassword(p.Password);
}

// Changes the index definitions, empties the trees concerned and fills them again in one pass over
// the records. Returns true when the new indexes stay and false when the user stopped the build
// and the old file was put back; an error puts it back as well and is rethrown.
bool TOstrakMaintenance::AlterIndexesInPlace(const TAlterParams& p, const TOstrakCharSet& oldSpace,
                                        const TOstrakCharSet& oldInclude) {
  BackupIndexFile();
  // The file is restored first and the buffers dropped after it, since they still hold pages of
  // the abandoned build.
  const auto putBack = [&] {
    RestoreIndexFile();
    core_.DiscardBuffers(true, true, true);
    core_.SelectIndex(kPhysicalOrder);
  };
  bool continueOn = true, stopAsking = false;
  std::vector<uint32_t> violators;
  uint32_t marks = 0;  // bit i: slot i rebuilt; bit 31 the full-text index
  try {
    const uint8_t oldCount = core_.table_->GetSecondaryIndexCount();
    // Frees a tree's pages and then sets its root to 0, meaning no tree. It must run before the
    // slot gets its new definition, because the pages are found through the description of the old
    // tree.
    const auto emptySlot = [&](uint32_t slot) {
      const TIndexDescription& tree = core_.parts_->indexes.Tree(slot);
      if (const uint32_t root = core_.parts_->table.GetIndexRootPage(tree); root != 0)
        core_.parts_->indexes.FreeIndexPages(tree, root);
      core_.parts_->tree.SetIndexRootPage(tree, 0);
    };
    // Removed from the highest slot down, so that each deletion takes the last one: going from 4
    // indexes to 2 deletes slot 4, then slot 3.
    for (uint32_t slot = oldCount; slot > p.IndexCount; --slot) core_.parts_->position.DeleteIndexSlot(slot, false, true);
    for (uint32_t slot = oldCount + 1u; slot <= p.IndexCount; ++slot) {
      core_.table_->AddSecondaryIndex(p.Indexes[slot]);
      marks |= 1u << slot;
    }
    // Build marks compare only the slots both sides have; added ones keep
    // theirs.
    for (uint32_t slot = 0; slot <= std::min<uint32_t>(oldCount, p.IndexCount); ++slot) {
      if (!IndexDefChanged(core_.GetIndexDef(slot), p.Indexes[slot], p.Fields)) continue;
      marks |= 1u << slot;
      emptySlot(slot);
      core_.parts_->indexes.SetIndexDef(slot, p.Indexes[slot]);
    }
    const TOstrakLocaleStringList& words = core_.parts_->text.GetTextIndexStopWords();
    // The tests made in AlterChangesIndexes are repeated here because that method answers for all
    // indexes together, and the text index is emptied only when it is itself concerned. The word
    // loop below runs only if the counts match.
    bool textChanged = words.Count() != p.StopWords.Count() || !SameSet(p.SpaceChars, oldSpace) ||
                       !SameSet(p.IncludeChars, oldInclude) ||
                       IndexDefChanged(core_.GetIndexDef(kTextIndexSlot), p.Indexes[kTextIndexSlot], p.Fields);
    for (int i = 0; !textChanged && i < words.Count(); ++i)
      textChanged = LocaleCompareStr(p.LocaleID, words.Strings(i).c_str(), p.StopWords.Strings(i).c_str(), false, 0) != 0;
    if (textChanged) {
      marks |= 1u << kTextIndexSlot;
      emptySlot(kTextIndexSlot);
      core_.parts_->indexes.SetIndexDef(kTextIndexSlot, p.Indexes[kTextIndexSlot]);
      core_.parts_->text.SetTextIndexParams(&p.StopWords, p.SpaceChars, p.IncludeChars);
    }
    // Set before the build, which takes its slot range from the table's count.
    core_.parts_->indexes.SetSecondaryIndexCount(p.IndexCount);
    if (marks != 0) BuildMarkedIndexes(marks, continueOn, stopAsking, violators);
    if (continueOn) {
      // The slots that were not rebuilt and so still hold the keys of the refused records. With
      // two secondary indexes and only slot 1 rebuilt, marks is binary 010 and unmarked 101.
      uint32_t unmarked = 0;
      for (uint32_t slot = 0; slot <= p.IndexCount; ++slot)
        if ((marks & (1u << slot)) == 0) unmarked |= 1u << slot;
      std::vector<uint8_t> record(core_.parts_->fields.RecordSize);
      for (uint32_t n : violators) {
        core_.ReadRecordInto(n, record.data());
        core_.RemoveViolatingRecord(record.data(), n, unmarked);
      }
    }
  } catch (...) {
    // A failed build does not stay live.
    Quietly(putBack);
    throw;
  }
  if (!continueOn) {
    putBack();
    return false;
  }
  core_.table_->RestoreIndexFile(core_.database_, true, p.NoBackup);
  return true;
}

// Fills every index in `marks` from the records in physical order. Refused records are only
// collected in `violators`; nothing is removed here, so the caller can still put the old index
// file back. `continueOn` false ends the pass after the current record.
void TOstrakMaintenance::BuildMarkedIndexes(uint32_t marks, bool& continueOn, bool& stopAsking,
                                       std::vector<uint32_t>& violators) {
  const uint32_t count = core_.table_->GetSecondaryIndexCount();
  std::vector<uint8_t> record(core_.parts_->fields.RecordSize), key(kMaxKeyBufferSize);
  bool reported100 = false;
  TOstrakProgressSteps progress(core_.GetProgressStep(), [&](uint16_t percent) {
    core_.DoProgress(percent);
    reported100 = percent == 100;
  });
  const uint32_t physical = core_.parts_->table.GetPhysicalRecordCount();
  for (uint32_t n = 1; n <= physical && continueOn; ++n) {
    core_.ReadRecordInto(n, record.data());
    // A record with status 1 gets no keys, just as CopyIntoAlteredTable does not copy it.
    if (TOstrakCursor::GetRecordStatus(record.data()) == 1) continue;
    try {
      // All unique indexes are tested before the first key is inserted. Testing and inserting in
      // one loop would leave a record refused by slot 2 with a key already in slot 1.
      for (uint32_t slot = 0; slot <= count; ++slot) {
        if ((marks & (1u << slot)) == 0 || !core_.parts_->indexes.IsUniqueIndex(slot)) continue;
        const TIndexDescription& tree = core_.parts_->indexes.Tree(slot);
        core_.BuildKeyFromRecord(tree, record.data(), key.data());
        if (core_.parts_->tree.KeyExists(tree, key.data())) core_.RaiseKeyViolation(tree);
      }
      for (uint32_t slot = 0; slot <= count; ++slot) {
        if ((marks & (1u << slot)) == 0) continue;
        const TIndexDescription& tree = core_.parts_->indexes.Tree(slot);
        core_.BuildKeyFromRecord(tree, record.data(), key.data());
        core_.parts_->tree.InsertKey(tree, key.data(), n);
      }
      if ((marks & (1u << kTextIndexSlot)) != 0) {
        // The text is indexed from a copy of the record, and the BLOBs opened for it are released
        // before the next record is read.
        std::vector<uint8_t> probe(record);
        core_.parts_->text.IndexRecordText(probe.data(), n);
        core_.parts_->blobs.FreeAllBlobs(true, true);
      }
    } catch (const EOstrakEngineError& e) {
      Quietly([&] { core_.parts_->blobs.FreeAllBlobs(true, true); });
      if (e.ErrorCode == OSTRAK_KEYVIOL) {
        // Once the user no longer wants to be asked, further violators are still collected,
        // because `continueOn` keeps its last value.
        if (!stopAsking) core_.DoDataLost(dlKeyViolation, e.IndexName, continueOn, stopAsking);
        if (continueOn) violators.push_back(n);
      } else if (!stopAsking) {
        // The record stays, as an index build leaves such a record.
        core_.DoDataLost(dlUnknown, {}, continueOn, stopAsking);
      }
    } catch (const std::exception&) {
      Quietly([&] { core_.parts_->blobs.FreeAllBlobs(true, true); });
      core_.DoDataLost(dlUnknown, {}, continueOn, stopAsking);
    }
    progress.Report(n, physical);
  }
  // The steps may never land on 100: with a step of 30 over 100 records, 30, 60 and 90 are passed
  // on, and 100 is not, as it would need 120. An empty table passes nothing at all. Both cases are
  // closed off here.
  if (!reported100) core_.DoProgress(100);
}

// Copies the records one by one in physical order, mapping each field by its old number. Returns
// whether 100 percent has been reported, so that the caller does not report it twice.
bool TOstrakMaintenance::CopyIntoAlteredTable(TOstrakCursor& target, const TAlterParams& p, bool& continueOn,
                                         bool& stopAsking) {
  const auto report = [&](uint8_t cause, const std::string& context) {
    // After the user stops being asked, losses are accepted silently and the copy goes on.
    if (stopAsking) return;
    core_.DoDataLost(cause, context, continueOn, stopAsking);
  };
  std::vector<uint8_t> record(core_.parts_->fields.RecordSize), buffer(CoreOf(target).parts_->fields.RecordSize);
  bool reported100 = false;
  TOstrakProgressSteps progress(core_.GetProgressStep(), [&](uint16_t percent) {
    core_.DoProgress(percent);
    reported100 = percent == 100;
  });
  for (uint32_t n = 1; n <= core_.parts_->table.GetPhysicalRecordCount() && continueOn; ++n) {
    core_.ReadRecordInto(n, record.data());
    if (TOstrakCursor::GetRecordStatus(record.data()) != 1) {
      TOstrakCursor::SetRecordPhysicalNo(record.data(), n);
      // The defaults go in first. A field that is new in the table keeps its default, and so does
      // one whose old value cannot be converted.
      target.ApplyDefaultValues(buffer.data());
      for (uint32_t pos = 1; pos <= core_.table_->GetFieldCount() && continueOn; ++pos) {
        const TOstrakFieldDesc& from = *core_.table_->GetFieldDef(pos);
        if (from.Hidden() != 0) continue;
        uint16_t to = 0;
        for (size_t i = 0; i < p.Fields.size(); ++i)
          if (p.Fields[i].Number() == from.Number()) to = static_cast<uint16_t>(i + 1);
        // A dropped field is reported again for each record copied, until the user stops being
        // asked; a table without records reports none.
        if (to == 0) {
          report(dlFieldDeletion, from.Name());
          continue;
        }
        if (!MapAlteredValue(from, static_cast<uint16_t>(pos), record.data(), target, to, buffer.data()))
          report(dlFieldConversion, from.Name());
      }
      if (continueOn) {
        TOstrakCursor::SetRecordID(buffer.data(), TOstrakCursor::GetRecordID(record.data()));
        try {
          // A record the new table refuses is left out and reported by the kind of error, with the
          // index or field name as context; the copy then goes on unless the callback ends it.
          target.AppendRecord(buffer.data(), false, true, false, false, false);
        } catch (const EOstrakEngineError& e) {
          Quietly([&] { target.FreeAllBlobs(true, true); });
          if (e.ErrorCode == OSTRAK_KEYVIOL)
            report(dlKeyViolation, e.IndexName);
          else if (e.ErrorCode == OSTRAK_MINVALERR || e.ErrorCode == OSTRAK_MAXVALERR || e.ErrorCode == OSTRAK_REQDERR)
            report(dlValidityCheckFail, e.FieldName);
          else
            report(dlUnknown, {});
        } catch (const std::exception&) {
          Quietly([&] { target.FreeAllBlobs(true, true); });
          report(dlUnknown, {});
        }
      }
    }
    // BLOBs opened on both sides are released after every record, so they do not pile up over a
    // long copy.
    core_.parts_->blobs.FreeAllBlobs(true, true);
    target.FreeAllBlobs(true, true);
    progress.Report(n, core_.parts_->table.GetPhysicalRecordCount());
  }
  return reported100;
}

// Carries one value from the old record into field `to` of the new one. Each return of false comes
// before the buffer is written, so the default the caller put there survives a failed conversion.
bool TOstrakMaintenance::MapAlteredValue(const TOstrakFieldDesc& from, uint16_t fromPosition, uint8_t* record,
                                    TOstrakCursor& target, uint16_t to, uint8_t* buffer) {
  const TOstrakFieldDesc& into = target.GetFieldDef(to);
  bool isNull = true;
  core_.parts_->fields.GetFieldValueByDef(from, record, nullptr, isNull);
  if (isNull) {
    // A NULL stays NULL: it replaces the default already in the buffer.
    target.SetFieldValue(to, buffer, nullptr, false, 0);
    return true;
  }
  const bool fromBlob = from.DataType() == kTypeBlob, intoBlob = into.DataType() == kTypeBlob;
  std::vector<uint8_t> content;
  if (fromBlob) {
    // Of the BLOB kinds, only a memo can go into a field that is not a BLOB.
    if (!intoBlob && from.SubType() != kSubTypeMemo) return false;
    try {
      uint32_t size = 0, read = 0;
      core_.parts_->blobs.OpenBlob(fromPosition, record, kBlobRead, true, true, size);
      content.resize(size);
      if (size > 0) core_.parts_->blobs.GetBlob(fromPosition, record, 0, content.data(), size, read, true);
      // Cut to the bytes really read; an empty BLOB is never read, so `read` stays 0.
      content.resize(read);
    } catch (const EOstrakEngineError&) {
      return false;
    }
  } else {
    std::vector<uint8_t> stored(from.PhysicalSize());
    core_.parts_->fields.GetFieldValueByDef(from, record, stored.data(), isNull);
    content = stored;
    // A text is cut at its first zero byte, so that "ABC" in a wider field gives a BLOB of 3
    // bytes. Values of other types go in as their stored bytes.
    if (intoBlob && from.DataType() == kTypeString) content.resize(strnlen(reinterpret_cast<char*>(stored.data()), stored.size()));
  }
  if (intoBlob) {
    uint32_t size = 0;
    target.OpenBlob(to, buffer, kBlobReadWrite, false, true, size);
    // With no content the BLOB has been opened for writing but nothing is put into it.
    if (!content.empty()) target.PutBlob(to, buffer, 0, content.data(), static_cast<uint32_t>(content.size()), false);
    return true;
  }
  if (fromBlob) {
    // A memo into a string: its first 512 bytes as a text.
    if (into.DataType() != kTypeString) return false;
    // A memo of 2000 bytes becomes 512 bytes and the terminator, 513 in all.
    content.resize(std::min(content.size(), kMemoTextLimit));
    content.push_back(0);
    target.SetFieldValue(to, buffer, content.data(), false, 0);
    return true;
  }
  // The conversion works in place, so the buffer must hold the larger of the two forms. A 4-byte
  // integer going into a 20-byte string gets the minimum of 64 plus 1 bytes, a 100-byte string
  // 101. The zero fill leaves at least one zero byte after the copied value.
  std::vector<uint8_t> scratch(std::max<size_t>({content.size(), into.PhysicalSize(), 64}) + 1, 0);
  std::memcpy(scratch.data(), content.data(), content.size());
  // A value whose type and size both stay the same skips the conversion and is stored as it was
  // read.
  if ((from.DataType() != into.DataType() || from.PhysicalSize() != into.PhysicalSize()) &&
      !ConvertDataValue(from.DataType(), from.PhysicalSize(), from.Scale(), scratch.data(), into.Scale(),
                        into.PhysicalSize(), into.DataType()))
    return false;
  target.SetFieldValue(to, buffer, scratch.data(), false, 0);
  return true;
}

}  // namespace ostrak
