// TViewChange: what changed in a dataset's view (the records it shows, in
// their order), as the dataset knows it. Observers learn what changed from
// these notices alone; they never work it out from the data events (a
// count one lower, another current record).
//
// Rules a dataset keeps:
// - Rows count from 0 in view order (RecNo - 1).
// - Inserted: one record entered the view at Row; the rows from Row on
//   moved down by one.
// - Deleted: the record at Row left the view; the rows after it moved up by
//   one.
// - Changed: the record that was at Row is now at To (To == Row when it
//   stayed); the rows between them moved by one towards Row; every other row
//   holds what it held.
// - Whole: anything else. The range, the filter, the master, a refresh, an
//   index switch, a change by another writer found on the way, a change of
//   its own it cannot place (no record numbers, a record it cannot tell
//   apart), changes made while the controls were off: the observer reads the
//   view again (its count too).
// - A notice comes before the data event that ends the operation (the
//   dataset browses again, its current record read), so the event's current
//   record already stands among the rows the notice describes.
// - A move of the current record is no change of the view: links hear of
//   it through their data events only.
#pragma once

#include <cstdint>

namespace datalayer {

enum class TViewChangeKind : uint8_t { Inserted, Deleted, Changed, Whole };

// Why the whole view changed (for the observer's log and tests; every cause
// asks the same of it).
enum class TViewChangeCause : uint8_t {
  Record,     // a record of its own posted or deleted (Inserted, Deleted, Changed)
  Unplaced,   // a change of its own it cannot place
  Refresh,
  Filter,
  Range,
  Master,
  Index,
  Foreign,    // another writer's change, found by the dataset's cursor
  Controls,   // changes made while the controls were off
  Reload,     // the table emptied, imported, loaded or its view state restored
};

struct TViewChange {
  TViewChangeKind Kind = TViewChangeKind::Whole;
  TViewChangeCause Cause = TViewChangeCause::Record;
  int32_t Row = -1;
  int32_t To = -1;

  static TViewChange Inserted(int32_t row) { return {TViewChangeKind::Inserted, TViewChangeCause::Record, row, row}; }
  static TViewChange Deleted(int32_t row) { return {TViewChangeKind::Deleted, TViewChangeCause::Record, row, row}; }
  static TViewChange Changed(int32_t from, int32_t to) {
    return {TViewChangeKind::Changed, TViewChangeCause::Record, from, to};
  }
  static TViewChange Whole(TViewChangeCause cause) { return {TViewChangeKind::Whole, cause, -1, -1}; }
  bool operator==(const TViewChange&) const = default;
};

}  // namespace datalayer
