// The engine's root class and its simple containers: the pointer list, the
// owning pointer stack and the handle registry that names long-lived objects
// by small integers.
//
// Invariants:
// - Lists and stacks grow their capacity to multiples of GrowthDelta() (256)
//   and never shrink it; entries above Count are nil.
// - A list frees its items with the release routine chosen when it is made
//   (objects, raw blocks, or nothing); the stack always owns its objects.
// - TOstrakHandleObjects hands out the lowest free handle in 1..Capacity;
//   Objects[h] is non-nil exactly while bit h of UsedSlots is set (entry 0 is
//   never used). Its arrays grow to multiples of Capacity div 16 (at least 1).
// - The registry does not serialise Add/Remove/Detach/GetObject/FindNext: its
//   owner does. Only slot-lock creation takes the registry's critical section,
//   and slot locks are never moved or freed before the registry is destroyed,
//   so LockObject/UnlockObject may run on any thread.
// - Sort comparators return -1, 0 or 1; only exactly -1 is "less" and exactly 1
//   "greater", anything else counts as equal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ostrak {

class TOstrakBitmap;
class TOstrakCriticalSection;
class TOstrakReadWriteLock;

// Root of the engine's classes.
class TOstrakBaseObject {
 public:
  virtual ~TOstrakBaseObject() = default;
};

// An object that a TOstrakHandleObjects can register. Handle is 1-based and 0
// while the object is not registered.
class TOstrakHandleObject : public TOstrakBaseObject {
 public:
  int32_t Handle = 0;
};

// Frees one list item.
using TOstrakItemRelease = void (*)(void* item);
// Release routine for items that are TOstrakBaseObject pointers.
void ReleaseOstrakObject(void* item);
// Comparison of two items: exactly -1, 0 or 1.
using TOstrakListSortCompare = std::function<int32_t(void* item1, void* item2)>;

// Pointer list, indexes 0-based and unchecked (the caller keeps them below
// Count). Objects are stored as TOstrakBaseObject pointers: the overloads
// taking one convert before the pointer loses its type.
class TOstrakObjectList : public TOstrakBaseObject {
 public:
  // ownsObjects: items are objects freed with their virtual destructor.
  explicit TOstrakObjectList(bool ownsObjects);
  // release: routine that frees an item (nullptr: the list frees nothing).
  explicit TOstrakObjectList(TOstrakItemRelease release);
  ~TOstrakObjectList() override;

  virtual int32_t GrowthDelta() const { return 256; }

  bool OwnsObjects() const { return release_ != nullptr; }
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }

  int32_t Add(void* item);
  int32_t Add(TOstrakBaseObject* item) { return Add(static_cast<void*>(item)); }
  void Insert(int32_t index, void* item);
  void Insert(int32_t index, TOstrakBaseObject* item) { Insert(index, static_cast<void*>(item)); }
  void* GetItem(int32_t index) const;
  // Overwrites the entry; the old item is not freed.
  void SetItem(int32_t index, void* item);
  void SetItem(int32_t index, TOstrakBaseObject* item) { SetItem(index, static_cast<void*>(item)); }
  int32_t IndexOf(const void* item) const;
  void* First() const;
  void* Last() const;
  // Removes the entry and returns its item, never freeing it.
  void* Extract(int32_t index);
  // Removes the entry and frees its item when the list owns its items.
  void Delete(int32_t index);
  bool Remove(const void* item);
  void Move(int32_t fromIndex, int32_t toIndex);
  // Shrinking frees the owned items from the top down; growing appends nil.
  void SetCount(int32_t newCount);
  void Sort(const TOstrakListSortCompare& compare);
  // Frees the owned items from the last to the first; the capacity stays.
  void Clear();
  // Clear, then the other list's pointers in order (shared, not copied).
  void Assign(const TOstrakObjectList& other);

 private:
  void Grow(int32_t needed);
  void QuickSort(int32_t left, int32_t right, const TOstrakListSortCompare& compare);

  TOstrakItemRelease release_;
  int32_t count_ = 0;
  std::vector<void*> items_;  // size() is the capacity
};

// Stack of owned objects.
class TOstrakObjectStack : public TOstrakBaseObject {
 public:
  TOstrakObjectStack() = default;
  ~TOstrakObjectStack() override;

  virtual int32_t GrowthDelta() const { return 256; }

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }

  void Push(TOstrakBaseObject* item);
  // The top item, or nullptr when empty; the caller owns it.
  TOstrakBaseObject* Pop();
  // Frees every item from the top down.
  void Clear();

 private:
  int32_t count_ = 0;
  std::vector<TOstrakBaseObject*> items_;
};

// Registry of handle objects with an optional exclusive lock per handle.
class TOstrakHandleObjects : public TOstrakBaseObject {
 public:
  TOstrakHandleObjects(int32_t capacity, bool useLocks);
  ~TOstrakHandleObjects() override;

  int32_t Capacity() const { return capacity_; }
  bool UseLocks() const { return useLocks_; }
  int32_t HighWater() const { return highWater_.load(); }
  int32_t GrowthStep() const { return growthStep_; }
  int32_t Allocated() const { return static_cast<int32_t>(objects_.size()); }

  // Registers `object` under the lowest free handle and stores it in
  // object->Handle. Raises "Handle objects container capacity (%s) exceeded"
  // when full; with lockAtOnce and slot locks also takes the slot lock (1 ms)
  // and raises "Cannot lock new handle object (%s)" when that fails, leaving
  // the object registered.
  void Add(TOstrakHandleObject* object, bool lockAtOnce);
  // Unregisters without freeing; true when it was registered. Handle ends 0.
  bool Remove(TOstrakHandleObject* object, bool unlock);
  // Frees object->Handle's slot when the handle is in range; Handle stays.
  void Detach(TOstrakHandleObject* object);
  bool IsHandleInRange(int32_t handle) const;
  bool IsValidHandle(int32_t handle) const;
  TOstrakHandleObject* GetObject(int32_t handle) const;
  // The next handle in use above `handle` (0 starts) and its object.
  bool FindNext(int32_t& handle, TOstrakHandleObject*& object) const;
  bool LockObject(TOstrakHandleObject* object, uint32_t timeoutMs);
  // False when there are no slot locks, the handle is out of range, or its
  // slot never had a lock; otherwise releases the slot lock.
  bool UnlockObject(TOstrakHandleObject* object);
  // Removes and frees every registered object; their destructors may call
  // Remove meanwhile.
  void FreeAll();

 private:
  void FreeSlot(int32_t handle);
  TOstrakReadWriteLock* SlotLock(int32_t handle);

  int32_t capacity_;
  int32_t growthStep_;
  bool useLocks_;
  bool clearing_ = false;
  std::unique_ptr<TOstrakBitmap> usedSlots_;
  std::vector<TOstrakHandleObject*> objects_;  // size() is Allocated
  std::unique_ptr<TOstrakCriticalSection> lock_;
  // One entry per handle, made at construction so that other threads can read
  // it while the owner adds objects; a lock is created on first use.
  std::unique_ptr<std::atomic<TOstrakReadWriteLock*>[]> slotLocks_;
  std::atomic<int32_t> highWater_{0};
};

}  // namespace ostrak
