// TOstrakPosition: the verbs through which others change the position's
// state: the open and the close, a remote reply's state adopted whole, the
// record an append wrote, and the stands after an edit or a temporary
// filter. Each writes the fields together, so no caller leaves half of a
// position behind.
#include <memory>
#include <utility>

#include "dbengine/cursor/parts/Position.h"

namespace ostrak {

void TOstrakPosition::Open(std::unique_ptr<TOstrakPage> leafBuffer) {
  cachedWalkReads_ = 0;
  WorkPage = std::move(leafBuffer);
  SequenceNumber = 1;
  CurrentEntry = 1;
  Bof = Eof = false;
}

void TOstrakPosition::Clear() {
  SequenceNumber = 0;
  CurrentEntry = 0;
  PhysicalRecordNumber = 0;
  Bof = Eof = false;
}

void TOstrakPosition::Adopt(const TStated& stated) {
  SequenceNumber = stated.Sequence;
  PhysicalRecordNumber = stated.Physical;
  Bof = stated.Bof;
  Eof = stated.Eof;
}

void TOstrakPosition::TakeAppendedRecord(uint32_t slot) {
  ForgetResume();
  PhysicalRecordNumber = slot;
}

void TOstrakPosition::ResyncOnEditedRecord() {
  Bof = Eof = false;
  Resync();
}

bool TOstrakPosition::StandOnFirstViewRecord() {
  SetToFirstRecord();
  Bof = Eof = false;
  LoadCurrentRecord(kForward);
  SkipRejectedRecords(kForward);
  return !Bof && !Eof;
}

}  // namespace ostrak
