// TOstrakRemote: the position, search and view operations of a remote
// cursor, each one request with the checks the local operation makes first.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/cursor/KeyRange.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/View.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/Remote.h"

namespace ostrak {

// Position.

void TOstrakRemote::SetToBegin() { RemoteStateCall(REQUEST_SETTOBEGIN); }

// The request has no values of its own; where the cursor now stands comes back with the state in
// the reply.
void TOstrakRemote::SetToEnd() { RemoteStateCall(REQUEST_SETTOEND); }

// True means only that the call raised nothing. Where the cursor landed is in the state that came
// back. A negative number keeps its bits in the cast, so -1 travels as 4294967295.
bool TOstrakRemote::SetToRecNo(int32_t recNo) {
  RemoteStateCall(REQUEST_SETTORECNO, [&] { WriteRequestU32(static_cast<uint32_t>(recNo)); });
  return true;
}

// The reply puts the found byte ahead of the state, so it is read here step by step. The state is
// taken when nothing was found too.
bool TOstrakRemote::SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck) {
  bool found = false;
  RemoteCall(
      REQUEST_SETTOBOOKMARK,
      [&] {
        // The size follows the order in force, so the bookmark must have been taken under the
        // order that is selected now.
        WriteRequestData(bookmark, core_.GetBookmarkSize());
        WriteRequestU8(keepPosition ? 1 : 0);
        WriteRequestU8(skipChangeCheck ? 1 : 0);
      },
      [&] {
        found = ReadReplyU8() != 0;
        ReadRemoteCursorState();
      });
  return found;
}

// Sends no request: the answer is the sequence number the position part holds on the client.
uint32_t TOstrakRemote::GetRecNo() const { return core_.Position().Sequence(); }

// Answers from what the client holds, without a request. The caller's buffer needs 4 bytes in
// physical order, for the record number with its low byte first, and the key size of the current
// index otherwise.
void TOstrakRemote::GetBookmark(uint8_t* bookmark) const {
  if (core_.IsPhysicalOrder()) {
    SetLE32(bookmark, core_.Position().PhysicalRecord());
    return;
  }
  // Clearing first gives a short bookmark a defined tail, and the smaller of the two sizes keeps a
  // long one inside the caller's buffer. With a key size of 20, a held bookmark of 12 bytes leaves
  // 8 zeros, and one of 24 is cut to 20.
  std::memset(bookmark, 0, core_.Index.KeySize);
  std::memcpy(bookmark, RemoteBookmark.data(), std::min<size_t>(RemoteBookmark.size(), core_.Index.KeySize));
}

// Search.

bool TOstrakRemote::Find(bool isKey, const uint8_t* source, int32_t fieldCount, bool nearest, uint16_t partialLength,
                         uint8_t* result) {
  core_.RequireOpen();
  // Physical order has no key to search by. Both cases answer false without a request and leave
  // the result buffer untouched.
  if (source == nullptr || core_.IsPhysicalOrder()) return false;
  const std::vector<uint8_t> key = core_.Indexes().SearchKey(isKey, source);
  return RemoteFindCall(REQUEST_FIND, result, [&] {
    WriteRequestData(key.data(), core_.Index.KeySize);
    WriteRequestU32(static_cast<uint32_t>(fieldCount));
    WriteRequestU8(nearest ? 1 : 0);
    WriteRequestU16(partialLength);
  });
}

bool TOstrakRemote::FindKey(const uint8_t* record, int32_t fieldCount) {
  core_.RequireOpen();
  // A remote cursor asks the server: run here, the search would read the
  // table's files past the server's locks and caches.
  return Find(false, record, fieldCount, false, 0, nullptr);
}

bool TOstrakRemote::Locate(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                           bool caseInsensitive, uint16_t partialLength, uint8_t* result) {
  core_.RequireOpen();
  // The limit is tested before anything else because the array of field numbers below has room for
  // just that many.
  if (fieldCount > kMaxKeyFields) core_.RaiseOutOfRange(std::to_string(fieldCount));
  if (values == nullptr || fieldNumbers == nullptr || fieldCount == 0) return false;
  return RemoteFindCall(REQUEST_LOCATE, result, [&] {
    WriteRequestU16(fieldCount);
    // The whole array of field numbers travels, the unused ones 0.
    std::vector<uint8_t> numbers(size_t{kMaxKeyFields} * 2, 0);
    // Each number takes two bytes, the low one first: fields 3 and 258 fill the start of the array
    // with 03 00 02 01.
    for (uint16_t i = 0; i < fieldCount; ++i) SetLE16(&numbers[size_t{i} * 2], fieldNumbers[i]);
    WriteRequestData(numbers.data(), static_cast<uint32_t>(numbers.size()));
    // The values go out as a whole record, so they must be laid out like one and not packed one
    // after the other.
    WriteRequestRecord(values);
    WriteRequestU8(caseInsensitive ? 1 : 0);
    WriteRequestU16(partialLength);
  });
}

// View.

void TOstrakRemote::SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                             int32_t endFieldCount) {
  core_.RequireOpen();
  // The buffers have the largest key size, while only the current index's key size is sent from
  // each. Both bounds are built before the request, so an error in either one leaves the server's
  // range alone.
  std::vector<uint8_t> low(kMaxKeyBufferSize), high(kMaxKeyBufferSize);
  core_.View().BuildRangeBound(isKey, start, startFieldCount, false, low.data());
  core_.View().BuildRangeBound(isKey, end, endFieldCount, true, high.data());
  RemoteStateCall(REQUEST_SETRANGE, [&] {
    WritePositionValues();
    WriteRequestData(low.data(), core_.Index.KeySize);
    WriteRequestU32(static_cast<uint32_t>(startFieldCount));
    WriteRequestData(high.data(), core_.Index.KeySize);
    WriteRequestU32(static_cast<uint32_t>(endFieldCount));
  });
  // Noted only after the call has succeeded; a failed one leaves the view as it was.
  core_.View().ServerRangeSet(true);
}

void TOstrakRemote::ResetRange() {
  core_.RequireOpen();
  RemoteStateCall(REQUEST_RESETRANGE, [&] { WritePositionValues(); });
  core_.View().ServerRangeSet(false);
}

void TOstrakRemote::AddFilter(TOstrakFilterText filterText, TOstrakExprToken* tree, bool ownsTree,
                              const TOstrakMethodRef& callback, bool evaluateLast, bool useStatistics,
                              bool caseInsensitive, bool noPartialCompare, uint32_t& handle) {
  TOstrakView& view = core_.View();
  handle = 0;
  // Asked before the text is moved into the new filter, since the moved-from text can no longer
  // tell.
  const bool hasText = filterText.Given();
  view.CheckNewFilter(hasText, tree, callback);
  std::unique_ptr<TOstrakFilter> filter = view.MakeFilter(std::move(filterText), tree, ownsTree, callback, evaluateLast,
                                                          useStatistics, caseInsensitive, noPartialCompare);
  // The server gets the filter before the view does. If this raises, the local filter is freed
  // with its pointer, the view never held it and the handle stays 0.
  AddRemoteFilter(*filter, ownsTree || hasText);
  view.JoinFilter(std::move(filter), evaluateLast, handle);
}

// Handle 0 drops all filters. RemoveFilters hands out the server's handle as it removes the local
// filter, and if it removed nothing no request is sent. A closing cursor drops only its own side.
void TOstrakRemote::DropFilter(uint32_t handle, bool cursorClosing) {
  uint32_t remoteHandle = 0;
  bool removedNarrowing = false;
  if (!core_.View().RemoveFilters(handle, remoteHandle, removedNarrowing)) return;
  if (!cursorClosing) RemoteFilterCall(REQUEST_DROPFILTER, remoteHandle);
}

void TOstrakRemote::DropAllFilters(bool cursorClosing) { DropFilter(0, cursorClosing); }

// Handle 0 means all filters, on the client and in the request. For a single one the server needs
// its own number, RemoteHandle, because the client's handle means nothing to it.
void TOstrakRemote::ActivateFilter(uint32_t handle) {
  TOstrakView& view = core_.View();
  TOstrakFilter* one = handle == 0 ? nullptr : view.GetFilter(handle);
  const std::vector<TOstrakFilter*> switchedOn = view.SwitchFilters(one, true);
  try {
    RemoteFilterCall(REQUEST_ACTIVATEFILTER, one == nullptr ? 0 : one->RemoteHandle);
  } catch (...) {
    // As after a local build that failed: the filters this call switched
    // on are off again, at the server too (its build may have finished on
    // the neutral answers of a callback that raised here).
    for (TOstrakFilter* f : switchedOn) {
      f->Deactivate();
      // Each request is wrapped by itself, so a failure with one filter doesn't keep the rest from
      // being switched off.
      Quietly([&] { RemoteFilterCall(REQUEST_DEACTIVATEFILTER, f->RemoteHandle); });
    }
    // The filters were switched off one by one, past the view, so its own active state has to be
    // worked out again.
    view.UpdateViewActive();
    throw;
  }
}

void TOstrakRemote::DeactivateFilter(uint32_t handle) {
  TOstrakFilter* one = handle == 0 ? nullptr : core_.View().GetFilter(handle);
  core_.View().SwitchFilters(one, false);
  RemoteFilterCall(REQUEST_DEACTIVATEFILTER, one == nullptr ? 0 : one->RemoteHandle);
}

// Conditions: answered "no" (Remote.h), after the checks the local ones make.

bool TOstrakRemote::ConditionRecords(TOstrakExprToken&, std::vector<uint32_t>& records) {
  // Emptied ahead of the open check, so that neither the answer false nor an error leaves the
  // records of an earlier call behind. The two methods below that fill a result reset it first for
  // the same reason.
  records.clear();
  core_.RequireOpen();
  return false;
}

bool TOstrakRemote::SelectConditionIndex(const TOstrakExprToken&) {
  core_.RequireOpen();
  return false;
}

bool TOstrakRemote::PrepareConditionSeek(TOstrakExprToken&, TOstrakConditionSeek& seek) {
  seek = TOstrakConditionSeek{};
  core_.RequireOpen();
  return false;
}

bool TOstrakRemote::ConditionKeyRows(TOstrakExprToken&, const std::vector<uint16_t>&, TOstrakKeyRows& rows) {
  rows = TOstrakKeyRows{};
  core_.RequireOpen();
  return false;
}

// Another writer may have changed the server's table at any time.
bool TOstrakRemote::ContentUnchanged(uint64_t) const { return false; }

}  // namespace ostrak
