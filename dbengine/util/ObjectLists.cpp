// Pointer list, object stack and handle registry. Items are removed from their
// entry before they are freed, so a destructor that reaches back into its
// container finds itself already gone.
#include "dbengine/util/ObjectLists.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <utility>

#include "dbengine/os/OsBuffers.h"
#include "dbengine/util/Threads.h"
#include "platform/Exceptions.h"

#include "dbengine/util/Bitmaps.h"

namespace ostrak {

// Keeps pointers in growing arrays: a list that may free its items, a stack that owns them, and a
// registry that finds objects by handle. List and stack treat the vector's size as capacity and
// track the used part in a count, with the entries above it nil. The registry pairs a bitmap of
// used handles with an array indexed by handle, and both must change together. Its slot locks
// belong to handles, not objects, so they outlive a removal and serve the handle's next holder.
// This routine gives a list object ownership; its items must have been stored as TOstrakBaseObject
// pointers.
void ReleaseOstrakObject(void* item) { delete static_cast<TOstrakBaseObject*>(item); }

// ---------------------------------------------------------------------------
// TOstrakObjectList

TOstrakObjectList::TOstrakObjectList(bool ownsObjects)
    : release_(ownsObjects ? &ReleaseOstrakObject : nullptr) {}

TOstrakObjectList::TOstrakObjectList(TOstrakItemRelease release) : release_(release) {}

TOstrakObjectList::~TOstrakObjectList() { Clear(); }

// Changes the capacity only, never the count. A resize may move the array, so iterators and
// pointers into it must be taken afterwards.
void TOstrakObjectList::Grow(int32_t needed) {
  if (needed <= Capacity()) return;
  items_.resize(static_cast<size_t>(RoundUpToMultiple(needed, GrowthDelta())), nullptr);
}

int32_t TOstrakObjectList::Add(void* item) {
  assert(count_ < std::numeric_limits<int32_t>::max());
  Grow(count_ + 1);
  items_[static_cast<size_t>(count_)] = item;
  return count_++;
}

void TOstrakObjectList::Insert(int32_t index, void* item) {
  assert(index >= 0 && index <= count_);
  Grow(count_ + 1);
  // Taken after Grow, which may have moved the array.
  auto at = items_.begin() + index;
  // Works from the end because source and target overlap; Grow has made sure that the entry at
  // count_ exists.
  std::move_backward(at, items_.begin() + count_, items_.begin() + count_ + 1);
  *at = item;
  ++count_;
}

void* TOstrakObjectList::GetItem(int32_t index) const {
  assert(index >= 0 && index < count_);
  return items_[static_cast<size_t>(index)];
}

void TOstrakObjectList::SetItem(int32_t index, void* item) {
  assert(index >= 0 && index < count_);
  items_[static_cast<size_t>(index)] = item;
}

// Linear search by address, returning the first match. Searching for nil finds the first nil entry
// below the count, not the unused ones above it.
int32_t TOstrakObjectList::IndexOf(const void* item) const {
  for (int32_t i = 0; i < count_; ++i)
    if (items_[static_cast<size_t>(i)] == item) return i;
  return -1;
}

// Tests the count, as the array may hold unused capacity. A nullptr result can also mean that the
// first entry itself is nil.
void* TOstrakObjectList::First() const { return count_ > 0 ? items_[0] : nullptr; }

void* TOstrakObjectList::Last() const {
  return count_ > 0 ? items_[static_cast<size_t>(count_ - 1)] : nullptr;
}

void* TOstrakObjectList::Extract(int32_t index) {
  assert(index >= 0 && index < count_);
  void* item = items_[static_cast<size_t>(index)];
  std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
  --count_;
  // The vacated top entry must become nil, because SetCount later exposes such entries without
  // clearing them.
  items_[static_cast<size_t>(count_)] = nullptr;
  return item;
}

void TOstrakObjectList::Delete(int32_t index) {
  void* item = Extract(index);
  if (release_ && item) release_(item);
}

bool TOstrakObjectList::Remove(const void* item) {
  const int32_t index = IndexOf(item);
  if (index < 0) return false;
  Delete(index);
  return true;
}

// toIndex is the position in the list after the item has been taken out: in A, B, C, moving 0 to 2
// gives B, C, A. Nothing is released on the way.
void TOstrakObjectList::Move(int32_t fromIndex, int32_t toIndex) {
  if (fromIndex == toIndex) return;
  void* item = Extract(fromIndex);
  Insert(toIndex, item);
}

void TOstrakObjectList::SetCount(int32_t newCount) {
  assert(newCount >= 0);
  // Where asserts are compiled out, a negative count acts as 0.
  if (newCount < 0) newCount = 0;
  if (newCount > count_) {
    Grow(newCount);
    count_ = newCount;  // entries above the old count are already nil
    return;
  }
  // The count is read anew each round, since a release routine may itself remove entries from this
  // list.
  while (count_ > newCount) {
    void* item = items_[static_cast<size_t>(count_ - 1)];
    items_[static_cast<size_t>(--count_)] = nullptr;
    if (release_ && item) release_(item);
  }
}

void TOstrakObjectList::Clear() { SetCount(0); }

void TOstrakObjectList::Assign(const TOstrakObjectList& other) {
  // Without this test, Clear would empty the source before it is copied.
  if (&other == this) return;
  // Releases the old items by this list's own routine, which Assign does not replace. The copied
  // pointers are then in both lists, so at most one of them may own the items.
  Clear();
  Grow(other.count_);
  for (int32_t i = 0; i < other.count_; ++i) Add(other.items_[static_cast<size_t>(i)]);
}

// Nil entries below the count reach the comparator too, so it must accept them if the list has
// any. Equal items may change their order.
void TOstrakObjectList::Sort(const TOstrakListSortCompare& compare) {
  if (count_ > 1) QuickSort(0, count_ - 1, compare);
}

// Hoare partition around the middle item (kept by value). The smaller part is
// sorted recursively and the larger one by the loop, so the depth stays below
// log2(Count). The scans are bounded by the range as well, so a comparator
// that breaks the -1/0/1 rule gives a wrong order but never leaves the array.
void TOstrakObjectList::QuickSort(int32_t left, int32_t right, const TOstrakListSortCompare& compare) {
  // Stays valid only while the array is not resized, so the comparator must not add to the list.
  void** items = items_.data();
  while (left < right) {
    int32_t i = left;
    int32_t j = right;
    // Held by value because a swap may move the pivot item to another position. The midpoint is
    // computed from the difference so that the sum of two large indexes cannot overflow.
    void* pivot = items[left + (right - left) / 2];
    do {
      while (i < right && compare(items[i], pivot) == -1) ++i;
      while (j > left && compare(items[j], pivot) == 1) --j;
      if (i <= j) {
        // Items equal to the pivot stop both scans and are swapped as well; i and j then step on,
        // so the loop always advances.
        if (i != j) std::swap(items[i], items[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    // Now left..j and i..right remain to be sorted. With left 0, j 2, i 4 and right 9, the part
    // 0..2 is sorted by the call and the loop goes on with 4..9.
    if (j - left < right - i) {
      if (left < j) QuickSort(left, j, compare);
      left = i;
    } else {
      if (i < right) QuickSort(i, right, compare);
      right = j;
    }
  }
}

// ---------------------------------------------------------------------------
// TOstrakObjectStack

TOstrakObjectStack::~TOstrakObjectStack() { Clear(); }

// Takes ownership: whatever is still on the stack when it is cleared or destroyed gets deleted.
void TOstrakObjectStack::Push(TOstrakBaseObject* item) {
  assert(count_ < std::numeric_limits<int32_t>::max());
  if (count_ + 1 > Capacity())
    items_.resize(static_cast<size_t>(RoundUpToMultiple(count_ + 1, GrowthDelta())), nullptr);
  items_[static_cast<size_t>(count_++)] = item;
}

TOstrakBaseObject* TOstrakObjectStack::Pop() {
  if (count_ == 0) return nullptr;
  TOstrakBaseObject* item = items_[static_cast<size_t>(--count_)];
  items_[static_cast<size_t>(count_)] = nullptr;
  return item;
}

// The count decides, not Pop's result, since a pushed nil would otherwise end the loop early.
void TOstrakObjectStack::Clear() {
  while (count_ > 0) delete Pop();
}

// ---------------------------------------------------------------------------
// TOstrakHandleObjects

namespace {

// Handle h needs entry h and HighWater h + 1, so the last handle stays below
// the int32 limit.
int32_t LimitCapacity(int32_t capacity) {
  if (capacity < 0) return 0;
  return std::min(capacity, std::numeric_limits<int32_t>::max() - 1);
}

}  // namespace

// growthStep_ is computed from the limited capacity_, which is declared and so initialised before
// it. A capacity of 1000 gives a step of 62; below 16 the division yields 0 and the step becomes
// 1.
TOstrakHandleObjects::TOstrakHandleObjects(int32_t capacity, bool useLocks)
    : capacity_(LimitCapacity(capacity)),
      growthStep_(std::max(1, capacity_ / 16)),
      useLocks_(useLocks),
      usedSlots_(std::make_unique<TOstrakBitmap>()),
      lock_(std::make_unique<TOstrakCriticalSection>()) {
  usedSlots_->SetSize(capacity_);
  if (useLocks_) {
    // One more than the capacity, so that a handle indexes its slot directly and entry 0 stays
    // unused.
    slotLocks_ = std::make_unique<std::atomic<TOstrakReadWriteLock*>[]>(static_cast<size_t>(capacity_) + 1);
    for (int32_t h = 0; h <= capacity_; ++h) slotLocks_[static_cast<size_t>(h)].store(nullptr);
  }
}

TOstrakHandleObjects::~TOstrakHandleObjects() {
  // Objects go first: their destructors may still call UnlockObject, which reads the slot locks.
  FreeAll();
  if (slotLocks_) {
    for (int32_t h = 0; h <= capacity_; ++h) delete slotLocks_[static_cast<size_t>(h)].exchange(nullptr);
  }
}

bool TOstrakHandleObjects::IsHandleInRange(int32_t handle) const {
  return handle >= 1 && handle <= capacity_;
}

bool TOstrakHandleObjects::IsValidHandle(int32_t handle) const {
  return IsHandleInRange(handle) && usedSlots_->IsSet(handle);
}

// The array access needs no bounds check of its own, because Add enlarges objects_ before it sets
// a handle's bit.
TOstrakHandleObject* TOstrakHandleObjects::GetObject(int32_t handle) const {
  return IsValidHandle(handle) ? objects_[static_cast<size_t>(handle)] : nullptr;
}

// To walk the registry, start with 0 and pass the returned handle back in. When nothing is found,
// both arguments keep their values.
bool TOstrakHandleObjects::FindNext(int32_t& handle, TOstrakHandleObject*& object) const {
  int32_t next = handle < 0 ? 0 : handle;
  // No handle at or above the high-water mark was ever given out: a list
  // that never held one (or whose last is passed) needs no bitmap search.
  if (next >= highWater_.load(std::memory_order_relaxed)) return false;
  if (next >= capacity_ || !usedSlots_->FindNextSet(next) || next > capacity_) return false;
  handle = next;
  object = objects_[static_cast<size_t>(next)];
  return true;
}

void TOstrakHandleObjects::Add(TOstrakHandleObject* object, bool lockAtOnce) {
  assert(object);
  int32_t handle = 0;
  if (!usedSlots_->FindNextClear(handle) || handle > capacity_)
    throw platform::Exception("Handle objects container capacity (" + std::to_string(capacity_) +
                              ") exceeded");
  // Grows before the bit is set, so a failed allocation leaves the slot free. With a step of 62,
  // handle 62 needs 63 entries and gets 124.
  if (handle >= Allocated())
    objects_.resize(static_cast<size_t>(RoundUpToMultiple(handle + 1, growthStep_)), nullptr);
  usedSlots_->SetBit(handle);
  TOstrakHandleObject* stale = std::exchange(objects_[static_cast<size_t>(handle)], object);
  // The mark only rises and is not lowered when slots are freed. A separate load and store suffice
  // because the owner serialises calls to Add.
  if (handle >= highWater_.load()) highWater_.store(handle + 1);
  object->Handle = handle;
  delete stale;  // never expected: a freed slot is always cleared
  if (lockAtOnce && useLocks_ && !LockObject(object, 1))
    throw platform::Exception("Cannot lock new handle object (" + std::to_string(handle) + ")");
}

void TOstrakHandleObjects::FreeSlot(int32_t handle) {
  usedSlots_->ClearBit(handle);
  // Detach may pass a handle that is in range but was never given out, for which the array may not
  // have an entry yet.
  if (handle < Allocated()) objects_[static_cast<size_t>(handle)] = nullptr;
}

// Registration is judged by the Handle field alone, not by comparing the stored pointer, so the
// field must still be the one Add assigned. For an object that FreeAll is deleting, the slot is
// already free and the result is false.
bool TOstrakHandleObjects::Remove(TOstrakHandleObject* object, bool unlock) {
  const bool registered = IsValidHandle(object->Handle);
  if (registered) {
    FreeSlot(object->Handle);
    // Must come before Handle is zeroed, since UnlockObject finds the lock through it. While
    // FreeAll runs, locks are left as they are.
    if (unlock && useLocks_ && !clearing_) UnlockObject(object);
  }
  object->Handle = 0;
  return registered;
}

// Neither releases the slot lock nor resets Handle, unlike Remove.
void TOstrakHandleObjects::Detach(TOstrakHandleObject* object) {
  if (IsHandleInRange(object->Handle)) FreeSlot(object->Handle);
}

// Callers must have checked useLocks_ and the range. The usual case is one atomic read; the
// critical section is entered only to create a lock.
TOstrakReadWriteLock* TOstrakHandleObjects::SlotLock(int32_t handle) {
  std::atomic<TOstrakReadWriteLock*>& slot = slotLocks_[static_cast<size_t>(handle)];
  TOstrakReadWriteLock* existing = slot.load();
  if (existing) return existing;
  TOstrakCriticalSectionGuard hold(*lock_);
  // Read again under the critical section, as another thread may have created the lock since the
  // first read. Without this, two threads could hold different locks for one handle.
  existing = slot.load();
  if (!existing) {
    existing = new TOstrakReadWriteLock();
    slot.store(existing);
  }
  return existing;
}

bool TOstrakHandleObjects::LockObject(TOstrakHandleObject* object, uint32_t timeoutMs) {
  if (!useLocks_ || !IsHandleInRange(object->Handle)) return false;
  // The wait happens outside the critical section.
  return SlotLock(object->Handle)->WriteLock(timeoutMs);
}

bool TOstrakHandleObjects::UnlockObject(TOstrakHandleObject* object) {
  const int32_t handle = object->Handle;
  if (!useLocks_ || !IsHandleInRange(handle) || handle >= highWater_.load()) return false;
  // A slot that was never locked has no lock to release.
  TOstrakReadWriteLock* lock = slotLocks_[static_cast<size_t>(handle)].load();
  // SlotLock is not used here because it would create a lock merely to release it.
  if (!lock) return false;
  lock->WriteUnlock();
  return true;
}

void TOstrakHandleObjects::FreeAll() {
  // Tells Remove, when called from a destructor, not to release slot locks.
  clearing_ = true;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (FindNext(handle, object)) {
    // Freed by the handle found, so an object whose Handle field was changed
    // cannot leave its slot behind.
    FreeSlot(handle);
    // The slot is already free, so the destructor may call Remove without disturbing the walk,
    // which continues from the local handle.
    delete object;
  }
  clearing_ = false;
}

}  // namespace ostrak
