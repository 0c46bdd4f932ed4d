// TOstrakMaintenance: verification and repair of a closed table: the three file
// headers, every physical record (RecordID, RecordHash, BLOB references and
// chains), the indexes key by key and page by page (rebuilt from the records
// when anything is wrong), the full-text parameters and the header counters.
// Every finding is one log line; the result is true when nothing was found.
//
// Rules kept here:
// - A verification writes nothing: substitute RecordIDs and mended values
//   live in a copy of the record only.
// - Only status 1 means deleted; every other status is a live record that
//   keeps its status byte and is counted, checked and indexed. A RecordHash
//   is checked only for status 0 (a source copy keeps its source's hash).
// - A BLOB block is claimed by at most one chain: the claim bitmap is tested
//   before a chain's stamp or links are touched, and deleted records' BLOBs
//   are checked after every live record's, so that a live chain wins.
// - A repair never gives a record a RecordID the table already holds: the
//   replacements are handed out after the record pass from above the
//   highest RecordID seen.
// - The cursor is closed and repair mode cleared whatever happens.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/ProgressSteps.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/storage/LocalTimeText.h"

namespace ostrak {

namespace {

// Opens a closed table exclusively in repair mode, takes it through one long pass and closes it
// again. The pass settles the headers first, then reads the records by physical number, then the
// BLOBs of deleted records, hands out replacement RecordIDs, checks or rebuilds the indexes and
// sets the counters last. Two bitmaps of the cursor carry state between the steps: the first holds
// the RecordIDs seen, the second the BLOB blocks already claimed by a chain. Doubts about the
// indexes are only noted during the record pass and acted on once, after it. An error in a single
// record is normally logged and the pass goes on with the next.
constexpr uint32_t kMaxCounter = 2147483647;
constexpr uint8_t kRecordDeleted = 1;

// The successor of 2147483647 is 1 and not 0, because the record pass treats RecordID 0 as
// invalid.
uint32_t NextCounter(uint32_t v) { return v >= kMaxCounter ? 1 : v + 1; }

// Builds the tail shared by the BLOB findings: number 7, ID 12 and a repair give "7 (logical
// record ID of 12), error fixed".
std::string RecordRef(uint32_t number, uint32_t id, bool fixed) {
  return std::to_string(number) + " (logical record ID of " + std::to_string(id) + (fixed ? "), error fixed" : ")");
}

}  // namespace

void TOstrakMaintenance::VerifyHeaders(bool verifyOnly, bool& data, bool& index, bool& blob) {
  core_.table_->VerifyHeaders(core_.LogLine(), verifyOnly, data, index, blob);
}

// Walks one chain block by block, claiming each block in the second bitmap and comparing used
// sizes with the BLOB size in the first block. firstBlock goes both ways: a repair sets it to 0
// when the whole reference is rejected, and the caller then clears the field in the record. The
// caller must have checked that firstBlock is not above the table's block count. The result is
// false after any finding, mended or not; a differing stamp accepted through assignBlobStamps is
// no finding.
bool TOstrakMaintenance::VerifyBlobChain(bool verifyOnly, uint32_t& firstBlock, uint32_t stamp, uint32_t recordNumber,
                                    uint32_t recordID, bool assignBlobStamps) {
  if (firstBlock == 0) return true;
  const bool repair = !verifyOnly;
  TOstrakSparseBitmap& claimed = *core_.RepairBitmaps[1];
  const auto finding = [&](const std::string& text) { core_.DoLog(text + RecordRef(recordNumber, recordID, repair)); };
  // The claim is tested before anything of the chain is touched: a block
  // another chain owns keeps that chain's stamp and links.
  if (claimed.IsSet(static_cast<int32_t>(firstBlock))) {
    finding("Invalid BLOB offset in BLOB file for physical record # ");
    if (repair) firstBlock = 0;
    return false;
  }
  TOstrakBlock* first = nullptr;
  if (!core_.parts_->blobs.GetBlobBlock(firstBlock, 1, first)) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  bool sound = true;
  TOstrakBlock* current = first;
  // The first block stays held for the whole walk because its size may be corrected at the end.
  // While the walk is still on it, current and first are the same block, which must be released
  // only once. Both pointers end as nil, so a second call does nothing.
  const auto release = [&] {
    if (current != nullptr && current != first) core_.parts_->blobs.ReleaseBlobBlock(current);
    if (first != nullptr) core_.parts_->blobs.ReleaseBlobBlock(first);
    current = first = nullptr;
  };
  try {
    if (first->GetBlobStamp() != stamp) {
      if (!assignBlobStamps) {
        finding("Invalid BLOB offset in BLOB file for physical record # ");
        if (repair) firstBlock = 0;
        release();
        return false;
      }
      if (repair) first->SetBlobStamp(stamp);
    }
    // Claimed only after the stamp is accepted, so a rejected reference does not take the block
    // from the record that really owns it.
    claimed.SetBit(static_cast<int32_t>(firstBlock));
    const uint32_t total = first->GetBlobSize();
    const uint32_t usable = core_.parts_->table.GetBlobBlockDataSize();
    const uint32_t blocks = core_.parts_->table.GetBlobBlockCount();
    uint64_t sum = 0;
    if (repair) first->SetPrevBlock(0);
    // A BLOB of size 0 has no links followed. For others the walk ends at a zero link or at a cut,
    // not when the size is reached: blocks linked beyond it are still claimed, but neither checked
    // for size nor added to the sum.
    while (total > 0) {
      if (sum < total) {
        // Every block but the last must be full. With 400 usable bytes and a size of 1000 the
        // blocks must hold 400, 400 and 200.
        const uint64_t expected = std::min<uint64_t>(usable, total - sum);
        if (current->GetUsedSize() != static_cast<uint16_t>(expected)) {
          finding("Invalid block size in BLOB file for physical record # ");
          sound = false;
          if (repair) current->SetUsedSize(static_cast<uint16_t>(expected));
        }
      }
      const uint32_t next = current->GetNextBlock();
      if (next == 0) break;
      // Ends the chain at the current block. The blocks behind the bad link stay unclaimed by this
      // walk, and the size check after the loop then sees the shorter sum.
      const auto cut = [&](const std::string& text) {
        finding(text);
        sound = false;
        if (repair) current->SetNextBlock(0);
      };
      // Tested before the bitmap is asked, since the bitmap is only sized for the table's own
      // block numbers.
      if (next > blocks || static_cast<int32_t>(next) < 1) {
        cut("Invalid intra-block pointer in BLOB file for physical record # ");
        break;
      }
      // The chain's own blocks are claimed as well, so a loop is caught here: in 5, 9, 5 block 5
      // is already set when 9 points back to it, and the link of 9 is cut. This also guarantees
      // that the walk ends.
      if (claimed.IsSet(static_cast<int32_t>(next))) {
        cut("Recursive intra-block pointer in BLOB file for physical record # ");
        break;
      }
      claimed.SetBit(static_cast<int32_t>(next));
      // The read-ahead is the number of blocks the rest should need, rounded up and at least 1.
      // With 400 usable bytes, a size of 1000 and a full first block, 600 bytes remain and (600 +
      // 399) / 400 gives 2.
      const uint64_t remaining = sum + current->GetUsedSize() < total ? total - sum - current->GetUsedSize() : 0;
      const uint32_t readAhead = static_cast<uint32_t>(std::max<uint64_t>(1, usable > 0 ? (remaining + usable - 1) / usable : 1));
      TOstrakBlock* following = nullptr;
      if (!core_.parts_->blobs.GetBlobBlock(next, readAhead, following)) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
      if (sum < total) sum += current->GetUsedSize();
      // A repair derives the back links from the walk itself, so they match the forward links just
      // followed.
      if (repair) following->SetPrevBlock(static_cast<uint32_t>(current->Number));
      if (current != first) core_.parts_->blobs.ReleaseBlobBlock(current);
      current = following;
    }
    // The loop adds a block only when it moves on to the next one, so the block it stopped at is
    // added here.
    if (sum < total) sum += current->GetUsedSize();
    if (sum != total) {
      finding("BLOB size mismatch in BLOB file for physical record # ");
      sound = false;
      // The size follows the blocks that are there: a size of 1000 over a chain of only two blocks
      // of 400 becomes 800.
      if (repair) first->SetBlobSize(static_cast<uint32_t>(std::min<uint64_t>(sum, kMaxCounter)));
    }
  } catch (...) {
    release();
    throw;
  }
  release();
  return sound;
}

// Runs the pass between an open and a close of its own, so the cursor must be closed on entry and
// set to exclusive; a writable table is demanded only for a repair. False means that something was
// found, even if all of it was mended.
bool TOstrakMaintenance::RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress,
                                bool relayLog, bool forceIndexRebuild) {
  (void)relaySteppedProgress;  // both flags only tell a server what to relay
  (void)relayLog;
  if (!(core_.ResultSet && !core_.SqlSource)) core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  if (!core_.Exclusive) core_.RaiseNamedByTable(OSTRAK_NEEDEXCLACCESS);
  if (!verifyOnly) core_.CheckWritable();
  // Set before the open and cleared after the close, so that both run in repair mode.
  core_.RepairMode = true;
  bool result = false;
  try {
    core_.Open();
    result = RepairPass(verifyOnly, assignBlobStamps, forceIndexRebuild);
  } catch (...) {
    // A failing close must neither replace the error that ended the pass nor keep the mode from
    // being cleared.
    Quietly([&] { core_.Close(); });
    core_.RepairMode = false;
    throw;
  }
  core_.Close();
  core_.RepairMode = false;
  return result;
}

// Takes the smaller of the header's count and the number of whole slots in the file. With units of
// 100 bytes from offset 512, a file of 1300 bytes holds 788 / 100 = 7 records, even if the header
// says 20. A file ending before the first slot, or a unit size of 0, gives 0.
uint32_t TOstrakMaintenance::RecordsToVisit() const {
  // A header claiming more records than the file holds would make the pass
  // read, and report, slots that do not exist.
  TOstrakDataFile& data = core_.table_->DataFile();
  const int64_t size = data.UnitSize();
  const int64_t inFile = size > 0 ? std::max<int64_t>(data.RawSize() - data.UnitsOffset(), 0) / size : 0;
  return static_cast<uint32_t>(std::min<int64_t>(core_.parts_->table.GetPhysicalRecordCount(), inFile));
}

// The image must already have the table's record size. The checks then work on it, and the
// record's buffer changes only when the image is put back with SetData.
void TOstrakMaintenance::CopyRecordImage(const TOstrakRecord& record, std::vector<uint8_t>& image) const {
  // The image is written back whole (TOstrakBuffer::SetData takes the
  // record's length): a record of another length than the table's is damage,
  // reported per record.
  if (record.Data.size() != core_.parts_->fields.RecordSize) core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
  std::memcpy(image.data(), record.Data.data(), core_.parts_->fields.RecordSize);
}

// The result starts as true and turns false with a finding, whether it is mended or not.
// indexesValid is kept apart from it: once false it stays false, which saves the remaining key
// checks and leads to the rebuild. The counters must come last, since renumbering raises the
// highest RecordID and a rebuild can delete records.
bool TOstrakMaintenance::RepairPass(bool verifyOnly, bool assignBlobStamps, bool forceIndexRebuild) {
  const bool repair = !verifyOnly;
  const std::string fixed = repair ? ", error fixed" : "";
  const std::string doing = repair ? "Repairing" : "Verifying";
  const std::string table = core_.GetDisplayName();
  bool result = true;
  core_.DoLog((repair ? "Repair of table " : "Verification of table ") + table + " started at " + LocalTimeText());

  // Headers and full-text parameters.
  core_.DoSteppedProgress(doing + " headers", 0);
  bool dataOk = true, indexOk = true, blobOk = true;
  VerifyHeaders(verifyOnly, dataOk, indexOk, blobOk);
  // The cursor opened on the header as it was; the records are read, and
  // written back, at the record length and field places it has now.
  core_.parts_->fields.TakeTableLayout();
  result = dataOk && indexOk && blobOk;
  bool indexesValid = indexOk;
  // The text entries of the index were made under parameters that can no longer be read, so a
  // failed load makes the indexes invalid as a whole. A repair puts the engine's defaults in place
  // here, before the rebuild indexes the text again.
  try {
    core_.parts_->text.LoadTextIndexParams();
    core_.parts_->text.MarkParamsLoaded();
  } catch (...) {
    core_.DoLog("Invalid or corrupt text indexing parameters in index" + fixed);
    if (repair) {
      TOstrakLocaleStringList words;
      words.SetLocaleID(core_.LocaleID);
      TOstrakCharSet space{}, include{};
      core_.Engine().GetDefaultTextIndexParams(words, space, include);
      core_.parts_->text.SetTextIndexParams(&words, space, include);
      core_.parts_->text.SetParamsChanged(true);
    }
    core_.parts_->text.MarkParamsLoaded();
    indexesValid = false;
    result = false;
  }
  core_.DoSteppedProgress(doing + " headers", 100);

  // Record pass.
  TOstrakSparseBitmap& ids = *core_.RepairBitmaps[0];
  TOstrakSparseBitmap& claimed = *core_.RepairBitmaps[1];
  ids.Clear();
  ids.SetSize(static_cast<int32_t>(kMaxCounter));
  claimed.Clear();
  // Block numbers run from 1 up to the block count, hence one more than the count: 40 blocks give
  // a size of 41.
  claimed.SetSize(static_cast<int32_t>(std::min<uint64_t>(uint64_t{core_.parts_->table.GetBlobBlockCount()} + 1, kMaxCounter)));
  core_.SelectIndex(kPhysicalOrder);
  // The header's counter as the pass found it, kept for the last step. localCounter moves on from
  // it only in a verification, which takes its substitute RecordIDs there.
  const uint32_t startCounter = core_.parts_->table.GetLastRecordID();
  uint32_t localCounter = startCounter;
  uint32_t highestID = 0, highestAutoInc = 0, active = 0;
  std::vector<uint32_t> deletedRecords, renumbered;
  const uint32_t count = RecordsToVisit();
  const bool hasBlobs = core_.parts_->fields.GetBlobFieldCount() > 0;
  const uint32_t secondaries = core_.table_->GetSecondaryIndexCount();
  std::vector<uint8_t> image(core_.parts_->fields.RecordSize), key(kMaxKeyBufferSize);
  TOstrakProgressSteps progress(core_.GetProgressStep(), [&](uint16_t p) {
    core_.DoSteppedProgress(doing + " record, index, and BLOB data", p);
  });

  // A record the pass could not handle is logged and skipped.
  const auto logUnexpected = [&](const std::exception& e, uint32_t n, uint32_t id) {
    core_.DoLog("Unexpected error '" + std::string(e.what()) + "'" +
          (repair ? " during repair for physical record # " : " during verification for physical record # ") +
          std::to_string(n) + " (logical record ID of " + std::to_string(id) + "), " +
          (repair ? "continuing with repair" : "continuing with verification"));
    result = false;
  };

  // The BLOB references of one record image; true when the image changed.
  const auto checkBlobs = [&](uint32_t n, uint32_t id) {
    bool changed = false;
    for (uint32_t p = 1; p <= core_.parts_->fields.FieldCount; ++p) {
      const TOstrakFieldDesc* def = core_.parts_->fields.GetTableFieldDefByPosition(p);
      if (def == nullptr || def->DataType() != kTypeBlob) continue;
      uint8_t* field = core_.FieldBytes(*def, image.data());
      uint32_t first = GetLE32(field + 1);
      if (first == 0) {
        // Flag and block both 0 is a plain null BLOB. A field flagged as filled but without a
        // block is a finding, and a repair makes it null.
        if (field[0] != 0) {
          core_.DoLog("Invalid BLOB offset into BLOB file for physical record # " + RecordRef(n, id, repair));
          result = false;
          if (repair) {
            field[0] = 0;
            changed = true;
          }
        }
        continue;
      }
      bool sound = true;
      // Keeps numbers outside the file away from the claim bitmap and from the block reads in
      // VerifyBlobChain.
      if (static_cast<int32_t>(first) < 0 || first > core_.parts_->table.GetBlobBlockCount()) {
        core_.DoLog("Invalid BLOB offset into BLOB file for physical record # " + RecordRef(n, id, repair));
        sound = false;
        first = 0;
      } else {
        sound = VerifyBlobChain(verifyOnly, first, GetLE32(field + 5), n, id, assignBlobStamps);
      }
      if (!sound) result = false;
      // first differs from the stored number only when the reference was rejected, and is then 0;
      // the field becomes null along with it.
      if (repair && first != GetLE32(field + 1)) {
        SetLE32(field + 1, first);
        if (first == 0) field[0] = 0;
        changed = true;
      }
    }
    return changed;
  };

  for (uint32_t n = 1; n <= count; ++n) {
    TOstrakRecord* record = nullptr;
    uint32_t id = 0;
    try {
      if (!core_.parts_->table.GetRecordBuffer(n, record, false)) core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
      CopyRecordImage(*record, image);
      bool changed = false;
      id = TOstrakCursor::GetRecordID(image.data());
      const uint8_t status = TOstrakCursor::GetRecordStatus(image.data());
      // A set bit means that the RecordID is taken. On a repair the record met first in physical
      // order keeps a shared RecordID and the later ones are renumbered.
      if (id == 0 || ids.IsSet(static_cast<int32_t>(std::min(id, kMaxCounter)))) {
        core_.DoLog("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) + " is invalid" +
              fixed);
        result = false;
        if (repair) {
          // Handed out after the pass, above every RecordID the table holds.
          renumbered.push_back(n);
          // Deleted records have no keys, so a new RecordID for one of them leaves the indexes as
          // they are.
          if (status != kRecordDeleted) indexesValid = false;
        } else {
          // With a header counter of 40 the first substitute is 41. The remaining checks of this
          // record use it through the image.
          localCounter = NextCounter(localCounter);
          id = localCounter;
          TOstrakCursor::SetRecordID(image.data(), id);
        }
      }
      // A record just queued for renumbering must not enter its old RecordID: that would set a bit
      // or raise the maximum for an ID it is about to lose.
      if (!(repair && !renumbered.empty() && renumbered.back() == n)) {
        if (id != 0 && id <= kMaxCounter) ids.SetBit(static_cast<int32_t>(id));
        highestID = std::max(highestID, id);
      }
      if (status != kRecordDeleted) {
        if (status == 0) {
          uint8_t digest[16], stored[16];
          // A repair takes the data as it stands and stores the hash that matches it; the bytes
          // that were damaged are not brought back.
          core_.parts_->edits.ComputeRecordHash(image.data(), digest);
          core_.parts_->table.GetRecordHash(image.data(), stored);
          if (std::memcmp(digest, stored, 16) != 0) {
            core_.DoLog("Checksum for physical record # " + std::to_string(n) + " (logical record ID of " +
                  std::to_string(id) + ") is invalid and the data is most likely corrupted" + fixed);
            result = false;
            if (repair) {
              core_.parts_->table.SetRecordHash(image.data(), digest);
              changed = true;
            }
          }
        }
        // The number of live records, against which the index pages and the header's record count
        // are later held.
        ++active;
        // Looks up the record's key in index 0 and in each secondary index. The first miss settles
        // that the indexes are invalid, and the check is left out from then on, as it is when a
        // rebuild is coming anyway.
        if (!forceIndexRebuild && indexesValid) {
          try {
            for (uint32_t i = 0; i <= secondaries && indexesValid; ++i) {
              const TIndexDescription& tree = core_.parts_->indexes.Tree(i);
              core_.BuildKeyFromRecord(tree, image.data(), key.data());
              if (!core_.parts_->tree.VerifyKeyPath(tree, key.data(), n)) indexesValid = false;
            }
          } catch (...) {
            indexesValid = false;
          }
        }
        if (core_.parts_->fields.HasAutoInc) {
          for (const TOstrakFieldDesc& d : core_.parts_->fields.FieldDefs) {
            if (d.DataType() != kTypeInteger || d.SubType() != kSubTypeAutoInc) continue;
            // Byte 0 is the flag for a present value and the number follows it, so null fields do
            // not count towards the maximum.
            const uint8_t* f = core_.FieldBytes(d, image.data());
            if (f[0] != 0) highestAutoInc = std::max(highestAutoInc, GetLE32(f + 1));
          }
        }
        // Comes before the text check, which reads the memo BLOBs through the image and so gets
        // references that are already mended.
        if (hasBlobs && checkBlobs(n, id)) changed = true;
        if (!forceIndexRebuild && indexesValid) {
          try {
            // On a copy: the check opens memo BLOBs, whose handles enter the image.
            std::vector<uint8_t> probe(image);
            if (!core_.parts_->text.CheckRecordText(probe.data(), n)) indexesValid = false;
          } catch (...) {
            indexesValid = false;
          }
          // Frees the BLOBs the text check opened before the next record is read.
          core_.parts_->blobs.FreeAllBlobs(true, true);
        }
      } else {
        deletedRecords.push_back(n);
        // A repair marks the record as deleted anew and then takes the image from the buffer
        // again, so that both agree.
        if (repair) {
          record->SetData(image.data());
          core_.parts_->table.MarkRecordDeleted(*record);
          CopyRecordImage(*record, image);
        }
      }
      // All mends of a live record are collected in the image and put back once; a record without
      // changes is not written.
      if (repair && changed) record->SetData(image.data());
    } catch (const std::exception& e) {
      logUnexpected(e, n, id);
    }
    // Outside the try block, so that a record whose check failed is released too.
    if (record != nullptr) core_.parts_->table.ReleaseRecordBuffer(record);
    progress.Report(n, count);
  }
  // Deleted records' BLOBs come last: a live chain keeps a shared block.
  for (uint32_t n : deletedRecords) {
    if (!hasBlobs) break;
    TOstrakRecord* record = nullptr;
    try {
      if (!core_.parts_->table.GetRecordBuffer(n, record, false)) core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
      CopyRecordImage(*record, image);
      // checkBlobs stands first in the condition, so a verification runs it as well and logs its
      // findings.
      if (checkBlobs(n, TOstrakCursor::GetRecordID(image.data())) && repair) record->SetData(image.data());
    } catch (const std::exception& e) {
      logUnexpected(e, n, TOstrakCursor::GetRecordID(image.data()));
    }
    if (record != nullptr) core_.parts_->table.ReleaseRecordBuffer(record);
  }
  // Replacement RecordIDs, above the highest seen.
  for (uint32_t n : renumbered) {
    uint32_t next = highestID;
    do next = NextCounter(next);
    while (ids.IsSet(static_cast<int32_t>(next)));
    ids.SetBit(static_cast<int32_t>(next));
    highestID = std::max(highestID, next);
    TOstrakRecord* record = nullptr;
    if (!core_.parts_->table.GetRecordBuffer(n, record, false)) core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
    CopyRecordImage(*record, image);
    TOstrakCursor::SetRecordID(image.data(), next);
    if (TOstrakCursor::GetRecordStatus(image.data()) == 0) {
      uint8_t digest[16];
      // The hash is computed from the image that already carries the new RecordID; done before
      // SetRecordID, it would describe the old bytes.
      core_.parts_->edits.ComputeRecordHash(image.data(), digest);
      core_.parts_->table.SetRecordHash(image.data(), digest);
    }
    record->SetData(image.data());
    core_.parts_->table.ReleaseRecordBuffer(record);
  }
  progress.Finish();

  // Index structure.
  if (indexesValid && active > 0) {
    TOstrakProgressSteps indexProgress(core_.GetProgressStep(), [&](uint16_t p) {
      core_.DoSteppedProgress(doing + " index data", p);
    });
    for (uint32_t i = 0; i <= secondaries && indexesValid; ++i) {
      try {
        const TIndexDescription& tree = core_.parts_->indexes.Tree(i);
        if (!core_.parts_->tree.VerifyIndexSubtree(tree, core_.parts_->table.GetIndexRootPage(tree), nullptr, active))
          indexesValid = false;
      } catch (...) {
        indexesValid = false;
      }
      // The index number runs from 0 to the number of secondaries, so three of them report 0/3 up
      // to 3/3. Without secondaries the total would be 0 and nothing is reported.
      if (secondaries > 0) indexProgress.Report(i, secondaries);
    }
    if (secondaries > 0) indexProgress.Finish();
  }

  // Index rebuild.
  if (!indexesValid || (repair && forceIndexRebuild)) {
    if (verifyOnly) {
      core_.DoLog("Indexes do not match record data and are invalid");
    } else {
      if (!forceIndexRebuild) core_.DoLog("Indexes do not match record data and are invalid, starting to fix indexes");
      // The rebuild deletes records whose unique keys are taken, so its own count replaces that of
      // the record pass before the counters are compared.
      active = RebuildIndexesFromRecords(forceIndexRebuild, result);
      if (!forceIndexRebuild) core_.DoLog("Invalid indexes fixed");
    }
    // A rebuild the caller asked for is no finding in itself; RebuildIndexesFromRecords clears the
    // result when it loses or skips a record.
    if (!forceIndexRebuild) result = false;
  }

  // Counters.
  if (verifyOnly) {
    // The counter must not lie below a RecordID in use: 40 in the header with a record 45 is a
    // finding. A counter at its maximum is one too, as it has no higher value left to give.
    if (localCounter < highestID || localCounter == kMaxCounter) {
      core_.DoLog("Invalid next available record ID of " + std::to_string(localCounter));
      result = false;
    }
  } else if (core_.parts_->table.GetLastRecordID() < highestID || startCounter == kMaxCounter) {
    core_.DoLog("Invalid next available record ID of " + std::to_string(core_.parts_->table.GetLastRecordID()) + ", error fixed");
    core_.parts_->table.SetLastRecordID(highestID);
    result = false;
  }
  const uint32_t lastAutoInc = core_.parts_->table.GetLastAutoIncValue();
  if (lastAutoInc < highestAutoInc || lastAutoInc == kMaxCounter) {
    core_.DoLog("Invalid next available auto-increment value of " + std::to_string(lastAutoInc) + fixed);
    // The highest value found in live records becomes the last one used, which also brings an
    // exhausted counter down again.
    if (repair) core_.parts_->table.SetLastAutoIncValue(highestAutoInc);
    result = false;
  }
  if (core_.parts_->table.GetTableRecordCount() != active) {
    core_.DoLog("Invalid total record count of " + std::to_string(core_.parts_->table.GetTableRecordCount()) + fixed);
    if (repair) core_.parts_->table.SetTableRecordCount(active);
    result = false;
  }
  core_.DoLog((repair ? "Repair of table " : "Verification of table ") + table + " completed at " + LocalTimeText());
  return result;
}

// Empties the index file and enters each live record again in physical order; returns how many
// were entered. When two records share a unique key, the first one met keeps it and the later one
// is deleted.
uint32_t TOstrakMaintenance::RebuildIndexesFromRecords(bool forced, bool& result) {
  core_.parts_->text.SetParamsChanged(true);
  EmptyIndexFile();
  core_.SelectIndex(kPhysicalOrder);
  const uint32_t count = RecordsToVisit();
  const uint32_t secondaries = core_.table_->GetSecondaryIndexCount();
  const bool hasBlobs = core_.parts_->fields.GetBlobFieldCount() > 0;
  std::vector<uint8_t> image(core_.parts_->fields.RecordSize), key(kMaxKeyBufferSize);
  uint32_t active = 0;
  TOstrakProgressSteps progress(core_.GetProgressStep(), [&](uint16_t p) {
    core_.DoSteppedProgress(forced ? "Rebuilding indexes" : "Repairing indexes", p);
  });
  for (uint32_t n = 1; n <= count; ++n) {
    TOstrakRecord* record = nullptr;
    uint32_t id = 0;
    try {
      if (!core_.parts_->table.GetRecordBuffer(n, record, false)) core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
      CopyRecordImage(*record, image);
      id = TOstrakCursor::GetRecordID(image.data());
      if (TOstrakCursor::GetRecordStatus(image.data()) != kRecordDeleted) {
        try {
          // All unique indexes are tested before the first key is inserted. In a single loop, a
          // violation in index 2 would leave keys in indexes 0 and 1 that point to a record about
          // to be deleted.
          for (uint32_t i = 0; i <= secondaries; ++i) {
            if (!core_.parts_->indexes.IsUniqueIndex(i)) continue;
            const TIndexDescription& tree = core_.parts_->indexes.Tree(i);
            core_.BuildKeyFromRecord(tree, image.data(), key.data());
            if (core_.parts_->tree.KeyExists(tree, key.data())) core_.RaiseKeyViolation(tree);
          }
          for (uint32_t i = 0; i <= secondaries; ++i) {
            const TIndexDescription& tree = core_.parts_->indexes.Tree(i);
            core_.BuildKeyFromRecord(tree, image.data(), key.data());
            core_.parts_->tree.InsertKey(tree, key.data(), n);
          }
          // As in the record pass, the text routine gets a copy, because BLOB handles would
          // otherwise enter the image.
          std::vector<uint8_t> probe(image);
          core_.parts_->text.IndexRecordText(probe.data(), n);
          core_.parts_->blobs.FreeAllBlobs(true, true);
          // Counted only when all keys and the text are in, so a record that failed on the way is
          // missing from the total.
          ++active;
        } catch (const EOstrakEngineError& e) {
          // Only a key violation costs the record. Other errors go to the outer handler, which
          // logs them and leaves the record undeleted.
          if (e.ErrorCode != OSTRAK_KEYVIOL) throw;
          core_.DoLog("Error rebuilding index keys for physical record # " + std::to_string(n) +
                " (logical record ID of " + std::to_string(id) +
                "), error fixed but physical record deleted");
          if (hasBlobs) {
            // The BLOB and text steps all work on the image and must be finished before it is put
            // back into the record below, which is then marked as deleted.
            core_.parts_->blobs.TruncateRecordBlobs(image.data());
            core_.parts_->text.RemoveRecordText(image.data(), n);
            core_.parts_->blobs.StampModifiedBlobs(image.data(), true);
            core_.parts_->blobs.WriteModifiedBlobs();
            core_.parts_->blobs.UpdateRecordBlobHandles(image.data(), false, true);
            core_.parts_->blobs.FreeAllBlobs(true, true);
          } else {
            core_.parts_->text.RemoveRecordText(image.data(), n);
          }
          record->SetData(image.data());
          core_.parts_->table.MarkRecordDeleted(*record);
          // Set even for a forced rebuild, since the table has lost a record.
          result = false;
        }
      }
    } catch (const std::exception& e) {
      core_.DoLog("Unexpected error '" + std::string(e.what()) + "'" + " during rebuild of index keys for physical record # " +
            std::to_string(n) + " (logical record ID of " + std::to_string(id) + "), continuing with repair");
      // BLOBs left open by the failed record must not reach the next one, and a failure to free
      // them must not stop the rebuild.
      Quietly([&] { core_.parts_->blobs.FreeAllBlobs(true, true); });
      result = false;
    }
    if (record != nullptr) core_.parts_->table.ReleaseRecordBuffer(record);
    progress.Report(n, count);
  }
  progress.Finish();
  return active;
}

}  // namespace ostrak
