// TOstrakCursorSteps: the test access to the cursor's internal steps (the
// B-tree, page and view steps operations are built from). Each forwards to
// the step of the same name; none opens a bracket or releases a lock, so a
// caller keeps the lock rules itself. Only the cursor library, tests/,
// tools/fuzz and bench/ include this header (check-layers enforces it).
#pragma once

#include <utility>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

struct TOstrakCursorSteps {
#define OSTRAK_CURSOR_STEP(Name)                                 \
  template <typename C, typename... A>                           \
  static decltype(auto) Name(C& cursor, A&&... args) {           \
    return cursor.Name(std::forward<A>(args)...);                \
  }

  OSTRAK_CURSOR_STEP(CheckForChanges)
  OSTRAK_CURSOR_STEP(GetIndexPage)
  OSTRAK_CURSOR_STEP(AllocIndexPageBuffer)
  OSTRAK_CURSOR_STEP(SetIndexRootPage)
  OSTRAK_CURSOR_STEP(ReadRecordInto)
  OSTRAK_CURSOR_STEP(SelectIndex)
  OSTRAK_CURSOR_STEP(SetSecondaryIndexCount)
  OSTRAK_CURSOR_STEP(InsertKey)
  OSTRAK_CURSOR_STEP(AllowRightEndDescent)
  OSTRAK_CURSOR_STEP(DeleteKey)
  OSTRAK_CURSOR_STEP(ReplaceKey)
  OSTRAK_CURSOR_STEP(KeyExists)
  OSTRAK_CURSOR_STEP(VerifyIndexSubtree)
  OSTRAK_CURSOR_STEP(VerifyKeyPath)
  OSTRAK_CURSOR_STEP(Step)
  OSTRAK_CURSOR_STEP(SeekKey)
  OSTRAK_CURSOR_STEP(FindExactKey)
  OSTRAK_CURSOR_STEP(LoadCurrentRecord)
  OSTRAK_CURSOR_STEP(SkipRejectedRecords)
  OSTRAK_CURSOR_STEP(RebuildRangeAndFilter)
  OSTRAK_CURSOR_STEP(BuildFilterKeyList)
  OSTRAK_CURSOR_STEP(SetRangeStartKey)
  OSTRAK_CURSOR_STEP(SetRangeEndKey)
  OSTRAK_CURSOR_STEP(SetRangeActive)
  OSTRAK_CURSOR_STEP(MoveBy)
  OSTRAK_CURSOR_STEP(SeekSequenceNumber)
  OSTRAK_CURSOR_STEP(SeekPhysicalRecordNumber)
  OSTRAK_CURSOR_STEP(LoadPhysicalRecord)
  OSTRAK_CURSOR_STEP(CountConsecutiveEntries)
  OSTRAK_CURSOR_STEP(SyncToBookmark)
  OSTRAK_CURSOR_STEP(FlushBuffers)
  OSTRAK_CURSOR_STEP(UpdateViewActive)
  OSTRAK_CURSOR_STEP(DiscardFilterConditionBitmaps)
  OSTRAK_CURSOR_STEP(EvaluateFilterRecords)
  OSTRAK_CURSOR_STEP(SelectIndexForField)
  OSTRAK_CURSOR_STEP(AnalyzeCondition)
  OSTRAK_CURSOR_STEP(ConditionRanges)
  OSTRAK_CURSOR_STEP(CountKeysInRange)
  OSTRAK_CURSOR_STEP(UpdateWords)
  OSTRAK_CURSOR_STEP(CheckRecordText)
  OSTRAK_CURSOR_STEP(Bracketed)
  OSTRAK_CURSOR_STEP(GetCurrentEntryKey)
  OSTRAK_CURSOR_STEP(CheckViewUpkeepAfterEdits)
  OSTRAK_CURSOR_STEP(ServeCallback)
#undef OSTRAK_CURSOR_STEP

  // The cursor's state fields of the same name, for the cursor's own
  // helpers and for tests that look at them or set a case up.
#define OSTRAK_CURSOR_STATE(Name) \
  template <typename C>           \
  static auto& Name(C& cursor) {  \
    return cursor.Name;           \
  }

  OSTRAK_CURSOR_STATE(Computing)
  OSTRAK_CURSOR_STATE(CopyCursor)
  OSTRAK_CURSOR_STATE(CurrentEntry)
  OSTRAK_CURSOR_STATE(FieldDefs)
  OSTRAK_CURSOR_STATE(FilterKeyList)
  OSTRAK_CURSOR_STATE(FilteredCount)
  OSTRAK_CURSOR_STATE(Filters)
  OSTRAK_CURSOR_STATE(LocaleID)
  OSTRAK_CURSOR_STATE(Parser)
  OSTRAK_CURSOR_STATE(PhysicalRecordNumber)
  OSTRAK_CURSOR_STATE(RangeActive)
  OSTRAK_CURSOR_STATE(ReadAheadRequests)
  OSTRAK_CURSOR_STATE(RecordBuffers)
  OSTRAK_CURSOR_STATE(SequenceNumber)
  OSTRAK_CURSOR_STATE(ServerPositioned)
  OSTRAK_CURSOR_STATE(StreamGrowths)
  OSTRAK_CURSOR_STATE(TextParamsChanged)
  OSTRAK_CURSOR_STATE(TextParamsLoaded)
  OSTRAK_CURSOR_STATE(Verifier)
  OSTRAK_CURSOR_STATE(ViewBitmap)
  OSTRAK_CURSOR_STATE(WorkPage)
#undef OSTRAK_CURSOR_STATE
};

}  // namespace ostrak
