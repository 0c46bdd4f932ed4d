// Fuzz target: a table's data, index and BLOB files from untrusted bytes,
// opened through a table cursor of the in-memory database and walked on every
// index and in physical order (begin, end, moves by input counts, the N-th
// record, seeks and ranges with input keys, bookmarks); then, on a copy,
// input keys inserted and deleted; then, on another copy, every BLOB opened
// and read, the full-text parameters loaded, input records appended, changed
// (BLOBs too) and deleted, and input texts searched with TEXTSEARCH and
// TEXTOCCURS. Whatever the bytes, only engine errors may come out: no crash,
// no read outside a buffer, no hang (libFuzzer's -timeout).
//
// Input: byte 0 holds options (bit 0 strict change detection, bit 1 an
// exclusive cursor, bit 2 a BLOB image). Bytes 1-4 and 5-8 are the data and
// index image lengths, with bit 2 bytes 9-12 the BLOB image length (each cut
// to what is left); the bytes after the images are the script the
// operations read their arguments from (zeros once it runs out). The images
// get the current version and the default signature's digest.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/fuzz/MemoryFiles.h"
#include "tools/fuzz/TableImages.h"
#include "dbengine/cursor/parts/Parts.h"

namespace {

using namespace ostrak;

// Read calls Walk once per index and once for physical order, so a table with 2 secondary indexes
// gets 4 walks of 24 steps. The fixed counts bound the work whatever the input's length.
constexpr int kOpsPerIndex = 24;
constexpr int kWrites = 32;
constexpr int kEdits = 24;
constexpr uint32_t kBlobRecords = 64;

// Holds a position in the input without copying it, so the input must outlive the script.
// Operations need no length checks, because reads past the end give zeros.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Least significant byte first: 01 02 00 00 gives 513, and four FF bytes give -1, so callers
  // must expect negative numbers.
  int32_t Int32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = Byte();
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

using fuzz::Try;

// The buffer is at least one byte long, so data() points at real storage even for a bookmark size
// of 0. The script advances by the whole buffer length.
std::vector<uint8_t> Key(TOstrakCursor& c, Script& script) {
  std::vector<uint8_t> key(std::max<size_t>(c.GetBookmarkSize(), 1));
  const std::vector<uint8_t> input = script.Bytes(key.size());
  std::copy(input.begin(), input.end(), key.begin());
  return key;
}

// One script byte drives a step: its remainder by 9 picks the operation and its bits 16 and 32
// serve as flags. 22, for example, is a key seek (22 % 9 = 4) with the first flag set and the
// second clear.
void Walk(TOstrakCursor& c, Script& script) {
  for (int op = 0; op < kOpsPerIndex; ++op) {
    const uint8_t what = script.Byte();
    Try([&] {
      switch (what % 9) {
        case 0:
          c.SetToBegin();
          break;
        case 1:
          c.SetToEnd();
          break;
        case 2:
          CoreOf(c).Bracketed([&] {
            CoreOf(c).parts_->position.MoveBy(script.Int32());
            CoreOf(c).parts_->position.LoadCurrentRecord(kForward);
          });
          break;
        case 3:
          c.SetToRecNo(script.Int32());
          break;
        case 4:
          // Key seeks and ranges need an index. In physical order the step does nothing and draws
          // no further script bytes.
          if (!c.IsPhysicalOrder()) {
            const auto key = Key(c, script);
            CoreOf(c).Bracketed([&] {
              CoreOf(c).parts_->position.SeekKey(key.data(), (what & 16) != 0, (what & 32) != 0);
              CoreOf(c).parts_->position.LoadCurrentRecord(kForward);
              CoreOf(c).parts_->position.SkipRejectedRecords(kForward);
            });
          }
          break;
        case 5:
          if (!c.IsPhysicalOrder()) {
            // The low key takes its bytes before the high key, and nothing puts the two in order,
            // so a range may start above its end.
            auto low = Key(c, script), high = Key(c, script);
            const uint16_t prefix = c.KeyPrefixLength(script.Byte() % 4);
            c.FillKeyLowest(low.data(), prefix);
            c.FillKeyHighest(high.data(), prefix);
            CoreOf(c).parts_->view.SetRangeStartKey(low.data());
            CoreOf(c).parts_->view.SetRangeEndKey(high.data());
            CoreOf(c).parts_->view.SetRangeActive();
            // The range stays set for the later steps of this walk, so moves and seeks also run
            // inside it.
            CoreOf(c).Bracketed([&] { CoreOf(c).parts_->view.RebuildRangeAndFilter(); });
          }
          break;
        case 6: {
          std::vector<uint8_t> mark(std::max<size_t>(c.GetBookmarkSize(), 1));
          c.GetBookmark(mark.data());
          // Without bit 16 the cursor returns to the bookmark it just gave; with it, script bytes
          // replace that bookmark. So 6 tests a genuine one and 24 an arbitrary one.
          if ((what & 16) != 0) mark = Key(c, script);
          c.SetToBookmark(mark.data(), (what & 32) != 0, false);
          break;
        }
        case 7:
          c.Refresh();
          break;
        default:
          (void)c.GetRecNo();
          (void)c.GetRecordCount();
          (void)c.GetPhysicalRecNo();
          break;
      }
    });
  }
  // Ends a range set by a step above, so that it does not carry over into the walk on the next
  // index.
  CoreOf(c).parts_->view.SuspendRange();
}

void Read(TOstrakDatabaseManager& db, bool exclusive, Script& script) {
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(&db, false));
  c->SetTableName("fuzz");
  c->Exclusive = exclusive;
  c->Open();
  // The count comes from the table under test, so it is capped before it bounds the loop.
  const uint32_t slots = std::min<uint32_t>(c->Table()->GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t slot = 0; slot <= slots + 1; ++slot) {
    // With 2 secondary indexes, slots 0 to 2 are used as index numbers and slot 3 stands for
    // physical order.
    const uint32_t index = slot <= slots ? slot : kPhysicalOrder;
    Try([&] {
      // Selecting, rebuilding the view and walking share one Try: an index that fails to select is
      // not walked, and the loop goes on to the next.
      CoreOf(*c).SelectIndex(index);
      CoreOf(*c).parts_->view.UpdateViewActive();
      CoreOf(*c).Bracketed([&] { CoreOf(*c).parts_->view.RebuildRangeAndFilter(); });
      Walk(*c, script);
    });
  }
}

// Keys go straight into the index trees with no record written or removed, so index and data stop
// agreeing. That is why this phase has a copy of the table to itself.
void Write(TOstrakDatabaseManager& db, Script& script) {
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(&db, false));
  c->SetTableName("fuzzcopy");
  c->Exclusive = true;
  c->Open();
  const uint32_t records = c->Table()->GetPhysicalRecordCount();
  // The record count is the divisor for the record numbers below, so it must not be zero.
  if (records == 0) return;
  const uint32_t slots = std::min<uint32_t>(c->Table()->GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  for (int op = 0; op < kWrites; ++op) {
    const uint8_t what = script.Byte();
    Try([&] {
      // Picks from 0 to slots, never physical order. With 3 secondary indexes, 130 selects index 2
      // (130 % 4) and, having bit 128 set, deletes.
      CoreOf(*c).SelectIndex(what % (slots + 1));
      const auto key = Key(*c, script);
      if ((what & 128) != 0)
        CoreOf(*c).parts_->tree.DeleteKey(CoreOf(*c).CurrentIndex(), key.data());
      else
        CoreOf(*c).parts_->tree.InsertKey(CoreOf(*c).CurrentIndex(), key.data(),
                                          1 + static_cast<uint32_t>(script.Int32()) % records);
    });
  }
  Try([&] { CoreOf(*c).parts_->table.FlushBuffers(true, false, true, true, false); });
}


// Every BLOB of the first records opened, read whole and freed.
void ReadBlobs(TOstrakCursor& c) {
  const uint32_t records = std::min(c.Table()->GetPhysicalRecordCount(), kBlobRecords);
  std::vector<uint8_t> record(c.GetRecordSize());
  for (uint32_t n = 1; n <= records; ++n) {
    Try([&] {
      CoreOf(c).ReadRecordInto(n, record.data());
      for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) {
        if (c.GetFieldDef(f).DataType() != kTypeBlob) continue;
        // A Try for each BLOB inside the one for the record, so a damaged BLOB does not keep the
        // record's other fields from being read.
        Try([&] {
          uint32_t size = 0, read = 0;
          c.OpenBlob(static_cast<uint16_t>(f), record.data(), 1, false, true, size);
          // The size is what the table's bytes claim, so the buffer is capped at 1 MB before it is
          // allocated.
          std::vector<uint8_t> bytes(std::min<uint32_t>(size, 1u << 20));
          c.GetBlob(static_cast<uint16_t>(f), record.data(), 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                    read, false);
          c.FreeBlob(static_cast<uint16_t>(f), record.data(), false);
        });
      }
    });
  }
  // Covers BLOBs left open when a read failed before its FreeBlob.
  c.FreeAllBlobs(true, false);
}

// A record buffer from the script: its bytes as they come, a BLOB field now
// and then given an input text through an open BLOB.
std::vector<uint8_t> InputRecord(TOstrakCursor& c, Script& script, std::vector<uint8_t> record) {
  // Drawn before the mode byte and even when unused, so the script moves on equally whether or not
  // the bytes replace the record.
  const std::vector<uint8_t> bytes = script.Bytes(c.GetRecordSize());
  const uint8_t mode = script.Byte();
  if ((mode & 1) != 0) std::copy(bytes.begin(), bytes.end(), record.begin());
  for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) {
    if (c.GetFieldDef(f).DataType() != kTypeBlob || (mode & 2) == 0) continue;
    Try([&] {
      uint32_t size = 0;
      // The BLOB is not freed here: the caller still has to append or change the record, and Edit
      // frees all BLOBs after each step.
      c.OpenBlob(static_cast<uint16_t>(f), record.data(), 2, false, true, size);
      // At most 255 * 8 = 2040 bytes; a zero byte gives an empty text.
      const std::vector<uint8_t> text = script.Bytes(script.Byte() * 8u);
      c.PutBlob(static_cast<uint16_t>(f), record.data(), script.Byte(), text.data(),
                static_cast<uint32_t>(text.size()), false);
    });
  }
  return record;
}

void Edit(TOstrakDatabaseManager& db, Script& script) {
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(&db, false));
  c->SetTableName("fuzzedit");
  c->Open();
  ReadBlobs(*c);
  Try([&] { c->LoadTextIndexParams(); });
  for (int op = 0; op < kEdits; ++op) {
    const uint8_t what = script.Byte();
    Try([&] {
      // Remainders 3 and 4 both reach the text searches. The higher bits are flags: 80 appends (80
      // % 5 = 0) with bits 16 and 64 set and 32 clear.
      switch (what % 5) {
        case 0: {
          std::vector<uint8_t> record(c->GetRecordSize());
          // Gives the record its default values first, which remain when InputRecord does not
          // overwrite it with script bytes.
          c->ApplyDefaultValues(record.data());
          record = InputRecord(*c, script, record);
          c->AppendRecord(record.data(), true, (what & 16) != 0, false, (what & 32) != 0, (what & 64) != 0);
          break;
        }
        case 1: {
          // Record numbers run from 1 to 40 whatever the table's size, so some lie past its end.
          c->SetToRecNo(1 + script.Byte() % 40);
          std::vector<uint8_t> record(c->GetRecordSize());
          if (c->GetCurRecord(record.data(), false) != 0) break;
          c->GetCurRecord(record.data(), true);
          record = InputRecord(*c, script, record);
          c->ModifyRecord(record.data(), true, true, (what & 16) != 0);
          break;
        }
        case 2: {
          c->SetToRecNo(1 + script.Byte() % 40);
          std::vector<uint8_t> record(c->GetRecordSize());
          if (c->GetCurRecord(record.data(), false) != 0) break;
          c->DeleteRecord(record.data(), true);
          break;
        }
        default: {
          const std::vector<uint8_t> words = script.Bytes(script.Byte() % 64);
          const std::vector<uint8_t> text = script.Bytes(script.Byte());
          const auto* w = reinterpret_cast<const char*>(words.data());
          const auto* t = reinterpret_cast<const char*>(text.data());
          // The texts carry no terminating zero, so their lengths are passed along; either may be
          // empty.
          c->TextSearch("field", w, static_cast<int32_t>(words.size()), t, static_cast<int32_t>(text.size()));
          c->TextOccurs("field", w, static_cast<int32_t>(words.size()), t, static_cast<int32_t>(text.size()));
          break;
        }
      }
    });
    // A step that failed midway may leave a record being edited. Cancelling has its own Try, so an
    // error there does not end the remaining steps.
    Try([&] { c->CancelRecord(); });
    c->FreeAllBlobs(true, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Engine();
  if (size < 9) return 0;
  const uint8_t options = data[0];
  const bool withBlobs = (options & 4) != 0;
  const size_t header = withBlobs ? 13 : 9;
  // The first check covers only the 9-byte header. With the BLOB bit set, the third length ends at
  // byte 12, so 13 bytes are needed.
  if (size < header) return 0;
  size_t dataLen = GetLE32(data + 1), indexLen = GetLE32(data + 5), blobLen = withBlobs ? GetLE32(data + 9) : 0;
  data += header;
  size -= header;
  // Each length is cut to what the ones before it leave, so no subtraction wraps. With 100 bytes
  // left, lengths 60, 80 and 50 become 60, 40 and 0, and the script is empty.
  dataLen = std::min(dataLen, size);
  indexLen = std::min(indexLen, size - dataLen);
  blobLen = std::min(blobLen, size - dataLen - indexLen);
  std::vector<uint8_t> dataImage(data, data + dataLen), indexImage(data + dataLen, data + dataLen + indexLen),
      blobImage(data + dataLen + indexLen, data + dataLen + indexLen + blobLen);
  fuzz::Stamp(dataImage);
  fuzz::Stamp(indexImage);
  fuzz::Stamp(blobImage);
  const uint8_t* script = data + dataLen + indexLen + blobLen;
  const size_t scriptSize = size - dataLen - indexLen - blobLen;
  // The order matters: the loop below finds a copy's data, index and BLOB names at 3 * copy, plus
  // 1 and plus 2. The lock file is listed only for removal.
  const char* names[] = {"fuzz.dat",     "fuzz.idx",     "fuzz.blb",     "fuzzcopy.dat", "fuzzcopy.idx",
                         "fuzzcopy.blb", "fuzzedit.dat", "fuzzedit.idx", "fuzzedit.blb", "ostrak.lck"};
  for (int copy = 0; copy < 3; ++copy) {
    fuzz::PutMemoryFile(names[3 * copy], dataImage);
    fuzz::PutMemoryFile(names[3 * copy + 1], indexImage);
    if (withBlobs) fuzz::PutMemoryFile(names[3 * copy + 2], blobImage);
  }
  {
    // The inner scope closes the database and session before the files are removed.
    TOstrakSessionManager session(&fuzz::Engine());
    session.StrictChangeDetection = (options & 1) != 0;
    TOstrakDatabaseManager db(&session, "Memory", "");
    // Each phase reads the script from its start, so how much one consumes does not shift the
    // arguments of the next.
    Script reader(script, scriptSize);
    Try([&] { Read(db, (options & 2) != 0, reader); });
    Script writer(script, scriptSize);
    Try([&] { Write(db, writer); });
    Script editor(script, scriptSize);
    Try([&] { Edit(db, editor); });
  }
  // Removes the changed tables and the lock file, so that the next input does not start from this
  // one's files.
  for (const char* name : names) fuzz::RemoveMemoryFile(name);
  return 0;
}
