// UNION, INTERSECT and EXCEPT (TOstrakQueryManager): the results of the
// set-operation queries folded into the main result, one query after
// another in statement order, through a temporary "Merge" index on the row
// digest.
//
// Rules kept:
// - The digest is the result cursor's own (hidden columns, the INTERSECT
//   mark among them, left out), so a row of a right-hand query, which fills
//   only the visible columns, meets an equal main row whatever that row
//   holds in its hidden AVG and STDDEV columns.
// - A BLOB reference never equals another row's, and the digest leaves
//   BLOBs out: where BLOB columns take part (INTERSECT ALL, EXCEPT ALL) a
//   digest match is confirmed by comparing each BLOB's content.
// - The unique "Merge" index of UNION, INTERSECT and EXCEPT is built with
//   duplicates removed, so equal rows of the main result collapse too; the
//   ALL variants keep every copy.
// - The index exists only while one query, or a run of UNION queries, is
//   merged; it goes on every path.
// - A private result (no INTO table, whose files someone keeps) takes UNION
//   and UNION ALL without the index: the digests seen are kept in memory and
//   the rows appended as a SELECT's own, in the same order with the same
//   bytes. Only where the main result holds no two rows of one digest: the
//   index build's removal of the later copies stays the index's.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/ScanScope.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/TableManager.h"

namespace ostrak {

namespace {

constexpr const char* kMergeIndexName = "Merge";
constexpr const char* kMarkPrefix = "Sys__Intersect__Mark";
constexpr uint8_t kBlobWrite = 2;

bool IsAllVariant(uint8_t operation) {
  return operation == soUnionAll || operation == soIntersectAll || operation == soExceptAll;
}

bool IsIntersect(uint8_t operation) { return operation == soIntersect || operation == soIntersectAll; }

// The visible field definitions of a result cursor, in position order.
std::vector<const TOstrakFieldDesc*> VisibleFields(const TOstrakCursor& cursor) {
  std::vector<const TOstrakFieldDesc*> fields;
  for (uint32_t p = 1; p <= cursor.GetFieldCount(); ++p) {
    const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
    if (def.Hidden() == 0) fields.push_back(&def);
  }
  return fields;
}

uint16_t MarkFieldNumber(const TOstrakCursor& cursor) {
  for (uint32_t p = cursor.GetFieldCount(); p >= 1; --p) {
    const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
    if (def.Name().rfind(kMarkPrefix, 0) == 0) return def.Number();
  }
  return 0;
}

std::vector<uint8_t> BlobContent(TOstrakCursor& cursor, uint16_t fieldNo, uint8_t* record) {
  bool isNull = true;
  uint8_t reference[16] = {};
  cursor.GetFieldValue(fieldNo, record, reference, isNull);
  if (isNull) return {};
  uint32_t size = 0;
  cursor.OpenBlob(fieldNo, record, 1, false, false, size);
  std::vector<uint8_t> content(size);
  uint32_t read = 0;
  try {
    if (size > 0) cursor.GetBlob(fieldNo, record, 0, content.data(), size, read, false);
  } catch (...) {
    cursor.FreeBlob(fieldNo, record, false);
    throw;
  }
  cursor.FreeBlob(fieldNo, record, false);
  content.resize(read);
  return content;
}

// A field of a right-hand query's record read as a value through the
// cursor's own definitions: a live result's plain field keeps its source
// field's place in the record under its result number, and calculated
// fields are computed.
void ReadField(TOstrakCursor& cursor, const TOstrakFieldDesc& def, const uint8_t* record, TOstrakExprToken& value) {
  value.Kind = tkColumn;
  value.FieldNumber = def.Number();
  value.DataType = def.DataType();
  value.SubType = def.SubType();
  value.Scale = def.Scale();
  if (def.Calculated() != 0) {
    cursor.GetComputedColumnValue(record, value);
    return;
  }
  if (def.DataType() == kTypeBlob) {
    std::vector<uint8_t> copy(record, record + cursor.GetRecordSize());
    bool isNull = true;
    uint8_t reference[16] = {};
    cursor.GetFieldValue(def.Number(), copy.data(), reference, isNull);
    const std::vector<uint8_t> content = isNull ? std::vector<uint8_t>{} : BlobContent(cursor, def.Number(), copy.data());
    value.IsNull = isNull;
    value.SetDataSize(static_cast<int32_t>(content.size()));
    if (!content.empty()) std::memcpy(static_cast<char*>(value.Value), content.data(), content.size());
    return;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(def.PhysicalSize()) + 8, 0);
  bool isNull = true;
  cursor.GetFieldValue(def.Number(), record, bytes.data(), isNull);
  value.IsNull = isNull;
  const size_t size = def.DataType() == kTypeString ? strnlen(reinterpret_cast<const char*>(bytes.data()), def.PhysicalSize()) + 1
                                                    : def.PhysicalSize();
  value.SetDataSize(static_cast<int32_t>(size));
  std::memcpy(static_cast<char*>(value.Value), bytes.data(), std::min(size, bytes.size()));
}

// A plain field whose main column has its type (and, but for text, its
// scale and size): its stored bytes go across as they are, text cut to the
// main column, without the value conversion's temporaries.
bool CopiesAsStored(const TOstrakFieldDesc& in, const TOstrakFieldDesc& out) {
  if (in.Calculated() != 0 || in.DataType() != out.DataType() || in.DataType() == kTypeBlob) return false;
  if (in.DataType() == kTypeString) return true;
  return in.Scale() == out.Scale() && in.PhysicalSize() == out.PhysicalSize();
}

// The row digests a run of UNIONs has met, as the unique merge index would
// hold them.
class TDigestSet {
 public:
  // False when the digest was in already.
  bool Insert(const uint8_t* digest) {
    TDigest d;
    std::memcpy(d.data(), digest, d.size());
    return digests_.insert(d).second;
  }

 private:
  using TDigest = std::array<uint8_t, 16>;
  struct THash {
    size_t operator()(const TDigest& d) const {
      uint64_t a = 0, b = 0;
      std::memcpy(&a, d.data(), 8);
      std::memcpy(&b, d.data() + 8, 8);
      return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
  };
  std::unordered_set<TDigest, THash> digests_;
};

// Every main row's stored digest into `digests`; false when two rows share
// one. Read through a view built again over the table as it is: one built
// before a UNION ALL's held appends, or kept across an EXCEPT's deletes,
// holds other rows than the result.
bool CollectDigests(TOstrakCursor& result, TDigestSet& digests) {
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  uint8_t digest[16];
  result.ResetView();
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == 0) {
    TOstrakCursor::GetRecordHash(record.data(), digest);
    if (!digests.Insert(digest)) return false;
  }
  return true;
}

}  // namespace

void TOstrakQueryManager::CreateMergeIndex(uint8_t operation) {
  TOstrakCursor& result = *ResultCursor;
  TOstrakIndexDesc index;
  index.SetName(kMergeIndexName);
  index.SetFieldNumber(0, kRecordHashFieldNumber);
  index.SetFieldDescending(0, 0);
  index.SetFieldCount(1);
  const bool unique = !IsAllVariant(operation);
  index.SetUnique(unique ? 1 : 0);
  index.SetCompression(1);
  result.AddSecondaryIndex(index, unique, false, false);
  result.SetIndexName(kMergeIndexName);
}

void TOstrakQueryManager::DropMergeIndex() {
  TOstrakCursor& result = *ResultCursor;
  if (result.Table() == nullptr || !result.Table()->IndexExists(kMergeIndexName)) return;
  result.DeleteIndex(kMergeIndexName);
  result.SetIndexKeepingView(0);
}

// A main-result row from the current record of a right-hand query: the
// visible columns in the same positions, converted to the main column's
// type where they differ.
void TOstrakQueryManager::BuildMergeRow(TOstrakCursor& source, const TMergeFields& fields, uint8_t* record,
                                        uint8_t* row) {
  TOstrakCursor& result = *ResultCursor;
  result.ClearRecordBuffer(row);
  result.ApplyDefaultValues(row);
  const auto& from = fields.From;
  const auto& to = fields.To;
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
    const TOstrakFieldDesc& in = *from[i];
    const TOstrakFieldDesc& out = *to[i];
    const uint16_t fieldNo = out.Number();
    if (CopiesAsStored(in, out)) {
      const size_t size = static_cast<size_t>(std::max(in.PhysicalSize(), out.PhysicalSize())) + 8;
      uint8_t local[512];
      std::vector<uint8_t> large;
      uint8_t* bytes = local;
      if (size > sizeof local) {
        large.resize(size);
        bytes = large.data();
      }
      std::memset(bytes, 0, size);
      bool isNull = true;
      source.GetFieldValue(in.Number(), record, bytes, isNull);
      if (isNull) {
        result.SetFieldValue(fieldNo, row, nullptr, true, 0);
        continue;
      }
      if (in.DataType() == kTypeString) {
        // The text, cut to the main column, always terminated, zero filled.
        const size_t kept = std::min(strnlen(reinterpret_cast<const char*>(bytes), in.PhysicalSize()),
                                     static_cast<size_t>(std::max(out.PhysicalSize() - 1, 0)));
        std::memset(bytes + kept, 0, size - kept);
      }
      result.SetFieldValue(fieldNo, row, bytes, true, 0);
      continue;
    }
    TOstrakExprToken value;
    ReadField(source, in, record, value);
    if (value.IsNull) {
      result.SetFieldValue(fieldNo, row, nullptr, true, 0);
      continue;
    }
    if (out.DataType() == kTypeBlob) {
      size_t length = static_cast<size_t>(value.DataSize);
      if (in.DataType() == kTypeString) length = std::strlen(TerminatedText(value));
      uint32_t size = 0;
      result.OpenBlob(fieldNo, row, kBlobWrite, false, false, size);
      if (length > 0) {
        result.PutBlob(fieldNo, row, 0, static_cast<const char*>(std::as_const(value).Value),
                       static_cast<uint32_t>(length), false);
      }
      continue;
    }
    const int32_t outSize = out.PhysicalSize();
    const int32_t inSize = std::max<int32_t>(value.DataSize, in.PhysicalSize());
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(inSize, outSize)) + 2, 0);
    if (in.DataType() == kTypeString) {
      size_t length = 0;
      const char* text = TerminatedText(value, length);
      std::memcpy(buffer.data(), text, std::min<size_t>(length, buffer.size() - 1));
    } else {
      std::memcpy(buffer.data(), static_cast<const char*>(std::as_const(value).Value),
                  std::min<size_t>(static_cast<size_t>(value.DataSize), buffer.size() - 1));
    }
    if (in.DataType() == out.DataType() && out.DataType() == kTypeString) {
      // Cut to the main column, always terminated, zero filled.
      std::fill(buffer.begin() + std::min<size_t>(buffer.size(), static_cast<size_t>(std::max(outSize - 1, 0))),
                buffer.end(), 0);
    } else if (in.DataType() != out.DataType() || in.Scale() != out.Scale()) {
      if (!ConvertDataValue(in.DataType(), inSize, in.Scale(), buffer.data(), out.Scale(), outSize, out.DataType())) {
        RaiseExecutionError("Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
      }
    }
    result.SetFieldValue(fieldNo, row, buffer.data(), true, 0);
  }
}

// Whether the current main record (read into `found`) holds the same BLOB
// contents as the new row.
bool TOstrakQueryManager::SameBlobContents(const TMergeFields& fields, uint8_t* found, uint8_t* row) {
  TOstrakCursor& result = *ResultCursor;
  for (const uint16_t fieldNo : fields.Blobs) {
    if (BlobContent(result, fieldNo, found) != BlobContent(result, fieldNo, row)) return false;
  }
  return true;
}

// Runs `action` on a main record equal to the row (its digest, and its BLOB
// contents when there are BLOB columns), one whose mark is null when
// `unmarkedOnly`; the cursor is on that record (read into `found`) while the
// action runs. False when there is none.
bool TOstrakQueryManager::ApplyToMergeMatch(uint8_t* row, uint8_t* found, uint16_t mark, bool unmarkedOnly,
                                            const TMergeFields& fields, const std::function<void()>& action) {
  TOstrakCursor& result = *ResultCursor;
  const bool blobs = !fields.Blobs.empty();
  if (!result.Find(false, row, 1, false, 0, found)) return false;
  if (!blobs && !unmarkedOnly) {
    action();
    return true;
  }
  result.SetRange(false, row, 1, row, 1);
  bool hit = false;
  try {
    result.SetToBegin();
    while (!hit && result.GetNextRecord(found) == 0) {
      bool markNull = true;
      if (unmarkedOnly && mark != 0) {
        uint8_t flag[8] = {};
        result.GetFieldValue(mark, found, flag, markNull);
      }
      hit = markNull && (!blobs || SameBlobContents(fields, found, row));
      if (hit) action();
    }
  } catch (...) {
    result.ResetRange();
    throw;
  }
  result.ResetRange();
  return hit;
}

void TOstrakQueryManager::MergeOneQuery(TOstrakQueryManager& query) {
  TOstrakCursor& result = *ResultCursor;
  if (query.ResultCursor == nullptr) RaiseExecutionError("Internal error: the set-operation query has no result");
  TOstrakCursor& source = *query.ResultCursor;
  const uint8_t operation = query.SetOperation;
  const uint16_t mark = MarkFieldNumber(result);
  TMergeFields fields{VisibleFields(source), VisibleFields(result), {}};
  for (const TOstrakFieldDesc* def : fields.To) {
    if (def->DataType() == kTypeBlob) fields.Blobs.push_back(def->Number());
  }
  std::vector<uint8_t> record(source.GetRecordSize(), 0), row(result.GetRecordSize(), 0),
      found(result.GetRecordSize(), 0);
  const uint32_t sourceIndex = source.IndexNumber();
  // A live source (a filtered cursor on its table) is read under one scan
  // bracket, yielding to writers as a SELECT's scan does, instead of taking
  // the table's lock and checks again for every record.
  TOstrakScanScope scan;
  scan.Add(source);
  source.SetToBegin();
  while (source.GetNextRecord(record.data()) == 0) {
    source.ScanStep();
    if (TOstrakCursor::GetRecordStatus(record.data()) != 0) continue;
    BuildMergeRow(source, fields, record.data(), row.data());
    if (operation == soUnionAll) {
      result.AppendRecord(row.data(), false, true, false, true, false);
      result.FreeAllBlobs(true, true);
      continue;
    }
    uint8_t digest[16];
    result.ComputeRecordHash(row.data(), digest);
    TOstrakCursor::SetRecordHash(row.data(), digest);
    switch (operation) {
      case soUnion:
        if (!result.Find(false, row.data(), 1, false, 0, nullptr)) {
          result.AppendRecord(row.data(), true, false, false, true, false);
        }
        break;
      case soIntersect:
      case soIntersectAll:
        ApplyToMergeMatch(row.data(), found.data(), mark, operation == soIntersectAll, fields, [&] {
          bool markNull = true;
          uint8_t flag[8] = {};
          result.GetFieldValue(mark, found.data(), flag, markNull);
          if (!markNull) return;
          const uint16_t yes = 1;
          result.SetFieldValue(mark, found.data(), &yes, true, 0);
          result.ModifyRecord(found.data(), true, true, false);
        });
        break;
      case soExcept:
      case soExceptAll:
        ApplyToMergeMatch(row.data(), found.data(), mark, false, fields,
                          [&] { result.DeleteRecord(found.data(), true); });
        break;
      default:
        break;
    }
    result.FreeAllBlobs(true, true);
    source.FreeAllBlobs(true, true);
  }
  source.SetIndexKeepingView(sourceIndex);
}

void TOstrakQueryManager::AppendUnionRows(TOstrakQueryManager& query,
                                          const std::function<bool(const uint8_t* digest)>& isNew) {
  TOstrakCursor& result = *ResultCursor;
  if (query.ResultCursor == nullptr) RaiseExecutionError("Internal error: the set-operation query has no result");
  TOstrakCursor& source = *query.ResultCursor;
  TMergeFields fields{VisibleFields(source), VisibleFields(result), {}};
  std::vector<uint8_t> record(source.GetRecordSize(), 0), row(result.GetRecordSize(), 0);
  const uint32_t sourceIndex = source.IndexNumber();
  TOstrakScanScope scan;
  scan.Add(source);
  // One change unit for the appends, as a SELECT's rows take; nothing reads
  // the result until it ends.
  GenerateWithoutUndo([&] {
    source.SetToBegin();
    while (source.GetNextRecord(record.data()) == 0) {
      source.ScanStep();
      if (TOstrakCursor::GetRecordStatus(record.data()) != 0) continue;
      BuildMergeRow(source, fields, record.data(), row.data());
      if (!isNew) {
        AppendResultRecord(row.data(), false, false);
      } else {
        uint8_t digest[16];
        result.ComputeRecordHash(row.data(), digest);
        TOstrakCursor::SetRecordHash(row.data(), digest);
        if (isNew(digest)) AppendResultRecord(row.data(), false, true);
      }
      result.FreeAllBlobs(true, true);
      source.FreeAllBlobs(true, true);
    }
    return true;
  });
  source.SetIndexKeepingView(sourceIndex);
}

// Deletes the main records whose mark is null, or (reset) sets every mark
// back to null for the next INTERSECT.
void TOstrakQueryManager::SettleIntersectMarks(bool reset) {
  TOstrakCursor& result = *ResultCursor;
  const uint16_t mark = MarkFieldNumber(result);
  if (mark == 0) return;
  result.SetIndexKeepingView(0);
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  uint8_t flag[8] = {};
  result.SetToBegin();
  uint16_t status = result.GetNextRecord(record.data());
  while (status == 0) {
    bool markNull = true;
    result.GetFieldValue(mark, record.data(), flag, markNull);
    if (reset) {
      if (!markNull) {
        result.SetFieldValue(mark, record.data(), nullptr, true, 0);
        result.ModifyRecord(record.data(), true, true, false);
      }
      status = result.GetNextRecord(record.data());
    } else if (markNull) {
      result.DeleteRecord(record.data(), true);
      status = result.GetRecordCount() == 0 ? 1 : result.GetCurRecord(record.data(), false);
    } else {
      status = result.GetNextRecord(record.data());
    }
  }
}

bool TOstrakQueryManager::MergeSetOperations() {
  if (SetQueries.empty()) return true;
  TOstrakCursor& result = *ResultCursor;
  result.ResetView();
  const uint8_t last = SetQueries.back()->SetOperation;
  const bool privateResult = TargetTableName.empty() && !ResultIsSourceCursor && result.Table() != nullptr;
  bool indexed = false;
  // The digests of a run of UNIONs merged without the index.
  std::optional<TDigestSet> digests;
  for (size_t i = 0; i < SetQueries.size(); ++i) {
    TOstrakQueryManager& query = *SetQueries[i];
    const uint8_t operation = query.SetOperation;
    // UNIONs in a row share one index (or digest set): the rows the first
    // appends are in it and are unique already, so building it again would
    // find what it holds.
    const bool nextUnion =
        operation == soUnion && i + 1 < SetQueries.size() && SetQueries[i + 1]->SetOperation == soUnion;
    bool byDigest = privateResult && !indexed && (operation == soUnion || operation == soUnionAll);
    if (byDigest && operation == soUnion && !digests) {
      digests.emplace();
      if (!CollectDigests(result, *digests)) {
        digests.reset();
        byDigest = false;
      }
    }
    try {
      if (!byDigest && !indexed && !(operation == soUnionAll && last == soUnionAll)) CreateMergeIndex(operation);
      indexed = false;
      if (byDigest && operation == soUnionAll)
        AppendUnionRows(query, nullptr);
      else if (byDigest)
        AppendUnionRows(query, [&](const uint8_t* digest) { return digests->Insert(digest); });
      else
        MergeOneQuery(query);
      if (IsIntersect(operation)) {
        SettleIntersectMarks(false);
        if (i + 1 < SetQueries.size() && IsIntersect(SetQueries[i + 1]->SetOperation)) SettleIntersectMarks(true);
      }
    } catch (...) {
      try {
        DropMergeIndex();
      } catch (...) {
        // The first error is the one to report; the temporary table goes
        // with the statement.
      }
      throw;
    }
    if (nextUnion) {
      indexed = !byDigest;
      continue;
    }
    digests.reset();
    if (!byDigest) DropMergeIndex();
  }
  if (TopCount >= 0) TrimToTop();
  result.SetIndexKeepingView(0);
  return true;
}

}  // namespace ostrak
