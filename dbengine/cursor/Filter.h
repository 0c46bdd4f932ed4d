// TOstrakFilter: one filter of a cursor, an expression filter (a boolean
// expression tree over the table's columns) or a callback filter (the
// caller's function, asked record by record). A local filter keeps the
// records it lets through as a bitmap over the table's physical record
// numbers; the cursor's view is the intersection of the active filters'
// bitmaps.
//
// Rules kept: the filter is registered in its cursor's handle container
// (Handle, 1-based, 0 while not registered) and leaves it when destroyed; it
// frees its tree only when it owns it; a callback filter has no tree and
// never uses statistics; a remote cursor's filter has no bitmap.
//
// Condition bitmaps: every node of the tree that was built keeps its record
// set (the node's Bitmap), exactly the live records on which the node is
// true, built from index key ranges where an index answers the node and by
// evaluating records elsewhere. They are valid only for the table as it was
// built; a build discards them first unless only a parameter refresh changed
// some nodes and no record changed since (ConditionsCurrent), and both builds
// started from every record (not from a range or the filters before it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbengine/cursor/FilterRating.h"
#include "dbengine/cursor/TreeStamp.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/util/Bitmaps.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakCursor;
class TOstrakCursorCore;
class TOstrakExprToken;

class TOstrakFilter : public TOstrakHandleObject {
 public:
  // Exactly one of a tree and a callback (a code word that is not null).
  TOstrakFilter(TOstrakCursorCore* cursor, const std::string& text, TOstrakExprToken* tree, bool ownsTree,
                const TOstrakMethodRef& callback, bool evaluateLast, bool useStatistics);
  ~TOstrakFilter() override;
  TOstrakFilter(const TOstrakFilter&) = delete;
  TOstrakFilter& operator=(const TOstrakFilter&) = delete;

  // Rates the tree, reorders its AND chains and rates it again when they
  // moved; a statement's rating of this tree (FilterRating.h) spares the
  // index walks while its stamp stands.
  void Optimize(TOstrakFilterRating rating = {});
  void Activate() { Active = true; }
  void Deactivate() { Active = false; }
  // Builds the filter's bitmap: mode 0 from every record, mode 10 within
  // the records the bitmap holds already.
  void BuildBitmap(uint8_t mode);
  // The record set and tested; false (bit cleared) when it fails.
  bool TestRecord(uint32_t recordNumber, const uint8_t* record);
  void RemoveRecord(uint32_t recordNumber);
  void DiscardConditionBitmaps();
  // Refreshes the constants bound to outer expressions; true when a value
  // changed (the nodes above it dropped their bitmaps).
  bool RefreshParams(const TOstrakGetColumnValue& valueCallback, uint32_t localeId);
  // Builds `node`'s record set, within `start` when given; false when the
  // set kept from an earlier build is still valid.
  bool BuildConditionBitmap(TOstrakExprToken* node, const TOstrakSparseBitmap* start);

  TOstrakCursorCore* Cursor;
  bool OwnsTree = false;
  std::string ExpressionText;
  TOstrakExprToken* Tree = nullptr;
  TOstrakMethodRef Callback;
  // Whatever the callback's data word points at, when the filter must keep
  // it alive (a server's callback filter names itself to its client).
  std::shared_ptr<void> CallbackData;
  std::unique_ptr<TOstrakSparseBitmap> Bitmap;  // local cursors only
  bool Active = false;
  bool IsCallback = false;
  uint8_t OptimizeLevel = 0;  // 0 none, 1 partial, 2 full
  bool EvaluateLast = false;
  uint32_t RemoteHandle = 0;
  bool Reordered = false;
  bool UseStatistics = false;
  // The condition bitmaps still describe the table (no record changed and
  // no other writer since they were built).
  bool ConditionsCurrent = false;
  // The tree stamp (TreeStamp.h) of a build whose bitmap is the
  // condition's verdict on every record it holds: a fully optimised tree
  // over the records as they stood through the whole build. None (never
  // holding) otherwise, and after a refresh of the tree's constants.
  TTreeStamp BuiltAt;
  // A build found an index the rating relied on gone: rate again.
  bool RateAgain = false;
  // Built within the bitmaps of the active filters before it.
  bool Narrowed = false;
  // The last build started from a set of records (a range, narrowing).
  bool BuiltWithin = false;

 private:
  bool RefreshNode(TOstrakExprToken* node, const TOstrakGetColumnValue& valueCallback, uint32_t localeId);
  // The node's bitmap, sized to the table and created when missing.
  TOstrakSparseBitmap& NodeBitmap(TOstrakExprToken& node);
};

}  // namespace ostrak
