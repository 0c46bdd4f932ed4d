// TTreeStamp: what a memo of the cursor notes when it fills (a leaf copy, a
// descent's landing, a range's edge, the view's last visible entry, the keys
// or records a walk found, a filter's verdicts), so that before it is trusted
// it can answer one question: is this tree as when I noted it?
//
// Rules kept:
// - The cursor notes a stamp (NoteTree) and says whether one holds
//   (TreeAsNoted). It holds while the table's change stamp (every change
//   unit's begin and end, every reading of the headers, every drop of cached
//   units, every other writer's commit a change check found), the data and
//   index headers' change counters and the cursor's own page edits are all
//   as they were. Any change to any index of the table moves it, so a stamp
//   that holds describes every tree of the table, the one it names (Index)
//   among them; a memo of the current index is used only while Index names
//   the current one.
// - A memo that only steers a read (a page fetched again, a key descended
//   to) needs only its stamp: that read finds another process's commit as
//   any read does. A memo trusted in place of a read (a step inside the held
//   copy, records given without a walk) also needs the table manager's
//   CommitsShutOut: while that is false another process may have committed
//   without any check seeing it.
// - A memo the cursor's own edits keep up to date (through the record
//   hooks) is carried over an edit only when its stamp was the edit's
//   starting one, and is stamped again there.
#pragma once

#include <cstdint>

#include "dbengine/storage/IndexPage.h"

namespace ostrak {

struct TTreeStamp {
  uint8_t Index = kNoIndexChosen;  // the index slot the memo describes
  uint64_t Content = 0;            // the table's change stamp; never 0 once noted
  uint32_t DataChanges = 0;
  uint32_t IndexChanges = 0;
  uint64_t Edits = 0;  // the noting cursor's own page edits
  bool operator==(const TTreeStamp&) const = default;
};

}  // namespace ostrak
