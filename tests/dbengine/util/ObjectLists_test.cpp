/*
 * Exercises three containers of raw pointers: a handle list that numbers its objects, a list of
 * void* items and a stack. Ownership is read through counters: Tracked and Value objects raise an
 * int in their destructors, so the expected totals follow from the edits before them, and a step
 * added in the middle shifts the later numbers. A handle list deletes whatever is still registered
 * when it is destroyed, so objects on the stack or in a unique_ptr have to be removed before the
 * test ends. V and Values turn list items back into ints, so that order and content can be
 * compared as plain vectors.
 */
#include "dbengine/util/ObjectLists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/util/Threads.h"
#include "platform/Exceptions.h"

namespace ostrak {
namespace {

// Counts its destruction; may unregister itself from a container on the way.
class Tracked : public TOstrakHandleObject {
 public:
  explicit Tracked(int* destroyed, TOstrakHandleObjects* container = nullptr)
      : destroyed_(destroyed), container_(container) {}
  ~Tracked() override {
    // With a container set, this calls Remove while the container may itself be in the middle of
    // FreeAll, so both sides work on the same slot. Passing true also releases the slot lock if
    // the object was added locked.
    if (container_) removedInDestructor = container_->Remove(this, true);
    ++*destroyed_;
  }
  bool removedInDestructor = true;

 private:
  int* destroyed_;
  TOstrakHandleObjects* container_;
};

// Expects a full container. The extra object lives on the stack, so if Add should succeed it is
// removed again before returning; otherwise the container would later delete memory it cannot
// free. Its destructor raises the counter once on either path.
std::string CapacityMessage(TOstrakHandleObjects& objects, int* destroyed) {
  Tracked extra(destroyed);
  try {
    objects.Add(&extra, false);
  } catch (const platform::Exception& e) {
    // A refused object must not keep a handle, or a later Remove or GetObject could take it for a
    // registered one.
    EXPECT_EQ(extra.Handle, 0);
    return e.what();
  }
  objects.Remove(&extra, false);
  return "no exception";
}

TEST(HandleObjects, HandsOutTheLowestFreeHandleUpToTheCapacity) {
  // The expected steps fit capacity / 16 rounded down, with a minimum of 1: 300 / 16 gives 18, and
  // 10 / 16 would give 0 but becomes 1.
  struct Case { int32_t capacity, growthStep; } cases[] = {{64, 4}, {300, 18}, {16, 1}, {10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    int destroyed = 0;
    int extraDestroyed = 0;
    {
      TOstrakHandleObjects objects(c.capacity, false);
      EXPECT_EQ(objects.GrowthStep(), c.growthStep);
      std::vector<Tracked*> added;
      for (int32_t h = 1; h <= c.capacity; ++h) {
        added.push_back(new Tracked(&destroyed));
        objects.Add(added.back(), false);
        ASSERT_EQ(added.back()->Handle, h);
        // The arrays grow in whole steps, and slot 0 is never handed out. With capacity 300 the
        // mark ends at 301, so at least 306 slots (17 steps of 18) have to be allocated, more than
        // the capacity itself.
        ASSERT_EQ(objects.Allocated() % c.growthStep, 0);
        ASSERT_GE(objects.Allocated(), objects.HighWater());
      }
      // HighWater is one past the highest handle handed out so far, so a full container of 10
      // reports 11.
      EXPECT_EQ(objects.HighWater(), c.capacity + 1);
      EXPECT_EQ(CapacityMessage(objects, &extraDestroyed),
                "Handle objects container capacity (" + std::to_string(c.capacity) + ") exceeded");

      EXPECT_EQ(objects.GetObject(0), nullptr);
      EXPECT_EQ(objects.GetObject(c.capacity + 1), nullptr);
      EXPECT_EQ(objects.GetObject(c.capacity), added.back());
      EXPECT_FALSE(objects.IsHandleInRange(0));
      EXPECT_TRUE(objects.IsHandleInRange(c.capacity));
      EXPECT_FALSE(objects.IsHandleInRange(c.capacity + 1));

      // Handles start at 1 and the vector at 0, so added[4] holds handle 5 and added[2] holds
      // handle 3.
      Tracked* five = added[4];
      Tracked* three = added[2];
      EXPECT_TRUE(objects.Remove(five, false));
      EXPECT_EQ(five->Handle, 0);
      EXPECT_FALSE(objects.IsValidHandle(5));
      EXPECT_FALSE(objects.Remove(five, false)) << "no longer registered";
      objects.Detach(three);
      EXPECT_EQ(three->Handle, 3) << "Detach leaves the Handle field";
      EXPECT_EQ(objects.GetObject(3), nullptr);

      int32_t handle = 0;
      TOstrakHandleObject* object = nullptr;
      std::vector<int32_t> seen;
      while (objects.FindNext(handle, object)) {
        ASSERT_EQ(object, objects.GetObject(handle));
        seen.push_back(handle);
      }
      // Handles 3 and 5 are free now, so the walk yields 1, 2, 4, 6 and so on: two fewer than the
      // capacity, with 4 in third place.
      EXPECT_EQ(seen.size(), size_t(c.capacity - 2));
      EXPECT_EQ(seen[2], 4);

      objects.Add(five, false);
      EXPECT_EQ(five->Handle, 3) << "the lowest free handle first";
      // Both objects have to be registered again before the scope closes. Otherwise the container
      // would not delete them, and the count below would be short by two.
      objects.Add(three, false);
      EXPECT_EQ(three->Handle, 5);
      EXPECT_EQ(destroyed, 0) << "the container frees nothing before FreeAll";
    }
    EXPECT_EQ(destroyed, c.capacity) << "destruction frees every registered object";
    EXPECT_EQ(extraDestroyed, 1);
  }
}

// The walk stops at the high-water mark without searching the slots above:
// it must still find every registered handle below it, after removals at
// the top and after the mark moves up again.
TEST(HandleObjects, FindNextWalksEveryRegisteredHandleBelowTheHighWaterMark) {
  // FindNext searches above the handle it is given and advances it, so a walk from 3 starts with
  // the next registered handle after 3, not with 3 itself.
  const auto walk = [](const TOstrakHandleObjects& objects, int32_t from = 0) {
    std::vector<int32_t> seen;
    TOstrakHandleObject* object = nullptr;
    for (int32_t handle = from; objects.FindNext(handle, object);) {
      EXPECT_EQ(object, objects.GetObject(handle));
      seen.push_back(handle);
    }
    return seen;
  };
  int destroyed = 0;
  TOstrakHandleObjects objects(64, false);
  EXPECT_EQ(walk(objects), std::vector<int32_t>{}) << "a list that never held a handle";
  std::vector<std::unique_ptr<Tracked>> added;
  for (int i = 0; i < 6; ++i) {
    added.push_back(std::make_unique<Tracked>(&destroyed));
    objects.Add(added.back().get(), false);
  }
  EXPECT_EQ(walk(objects), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(walk(objects, 6), std::vector<int32_t>{}) << "nothing above the last";
  EXPECT_EQ(walk(objects, 40), std::vector<int32_t>{}) << "a start far above the mark";
  objects.Remove(added[5].get(), false);
  objects.Remove(added[4].get(), false);
  objects.Remove(added[1].get(), false);
  EXPECT_EQ(objects.HighWater(), 7) << "the mark stays where it was";
  EXPECT_EQ(walk(objects), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(walk(objects, 3), std::vector<int32_t>{4});
  // The free handles 2, 5 and 6 are used up first, then 7 and 8 are new. Five additions therefore
  // move the mark from 7 to 9 only.
  for (int i = 0; i < 5; ++i) {
    added.push_back(std::make_unique<Tracked>(&destroyed));
    objects.Add(added.back().get(), false);
  }
  EXPECT_EQ(objects.HighWater(), 9);
  EXPECT_EQ(walk(objects), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The unique_ptrs are destroyed before the container, which would then delete the same objects a
  // second time. Three of them were removed earlier; calling Remove on those again just returns
  // false.
  for (auto& object : added) objects.Remove(object.get(), false);
  EXPECT_EQ(walk(objects), std::vector<int32_t>{});
}

TEST(HandleObjects, FreeAllWhileDestructorsRemoveThemselves) {
  int destroyed = 0;
  TOstrakHandleObjects objects(32, true);
  objects.FreeAll();  // empty: nothing happens
  std::vector<Tracked*> added;
  for (int i = 0; i < 20; ++i) {
    added.push_back(new Tracked(&destroyed, &objects));
    // Every second object is added with its slot locked, so FreeAll meets held and free locks side
    // by side.
    objects.Add(added.back(), i % 2 == 0);
  }
  objects.FreeAll();
  EXPECT_EQ(destroyed, 20);
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  EXPECT_FALSE(objects.FindNext(handle, object)) << "every handle is free";
  int reused = 0;
  Tracked fresh(&reused);
  objects.Add(&fresh, false);
  EXPECT_EQ(fresh.Handle, 1);
  // The object is on the stack, so it has to leave the container before the container's destructor
  // deletes what is registered.
  objects.Remove(&fresh, false);
}

TEST(HandleObjects, SlotLocks) {
  int destroyed = 0;
  TOstrakHandleObjects objects(16, true);
  Tracked a(&destroyed), b(&destroyed), c(&destroyed);

  objects.Add(&a, true);
  // The thread that already holds the lock is refused as well, so the slot lock is not reentrant.
  EXPECT_FALSE(objects.LockObject(&a, 1)) << "Add with LockAtOnce left the slot locked";
  EXPECT_TRUE(objects.Remove(&a, true));
  objects.Add(&a, false);
  EXPECT_TRUE(objects.LockObject(&a, 1)) << "Remove with Unlock released it";

  // A slot that never had a lock: UnlockObject refuses instead of crashing.
  objects.Add(&b, false);
  EXPECT_FALSE(objects.UnlockObject(&b));
  EXPECT_TRUE(objects.Remove(&b, true));

  // The lock outlives its object: a removal without Unlock leaves it held,
  // so the next object in that slot cannot be locked at once.
  EXPECT_TRUE(objects.Remove(&a, false));
  std::string message;
  try {
    // Object a was locked in slot 1 and removed without Unlock. Slot 1 is the lowest free one, so
    // c lands there and finds the lock still held. Add registers first and locks second, which is
    // why the exception leaves c registered and the caller has to remove it.
    objects.Add(&c, true);
  } catch (const platform::Exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Cannot lock new handle object (1)");
  EXPECT_EQ(c.Handle, 1) << "the object stays registered";
  EXPECT_EQ(objects.GetObject(1), &c);
  EXPECT_TRUE(objects.UnlockObject(&c));
  EXPECT_TRUE(objects.LockObject(&c, 1));
  EXPECT_TRUE(objects.Remove(&c, true));

  Tracked outside(&destroyed);
  // Handle is set by hand to get values the container never gave out: 17 is just past the capacity
  // of 16, while 9 is legal but above the mark, which stands at 3 after two slots were used.
  outside.Handle = 17;
  EXPECT_FALSE(objects.LockObject(&outside, 1));
  EXPECT_FALSE(objects.UnlockObject(&outside));
  outside.Handle = 9;  // in range but above HighWater
  EXPECT_FALSE(objects.UnlockObject(&outside));
  outside.Handle = 0;

  TOstrakHandleObjects unlocked(16, false);
  unlocked.Add(&a, true);  // no slot locks: LockAtOnce does nothing
  EXPECT_FALSE(unlocked.LockObject(&a, 1));
  EXPECT_FALSE(unlocked.UnlockObject(&a));
  // This container is destroyed before a, so a must be taken out here or the container would
  // delete a stack object.
  unlocked.Remove(&a, true);
}

TEST(ThreadedHandleObjects, SlotLocksWorkFromOtherThreadsWhileTheOwnerAdds) {
  int destroyed = 0;
  TOstrakHandleObjects objects(512, true);
  std::vector<Tracked*> workers;
  for (int i = 0; i < 4; ++i) {
    workers.push_back(new Tracked(&destroyed));
    objects.Add(workers.back(), false);
  }
  std::atomic<int> locked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Two threads per object, so the slot lock really excludes.
      Tracked* object = workers[static_cast<size_t>(t / 2)];
      // Four threads make 200 rounds each, which gives the 800 below. Threads 0 and 1 share the
      // first worker, 2 and 3 the second; the other two workers stay unlocked.
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(objects.LockObject(object, OSTRAK_INFINITE));
        ++locked;
        ASSERT_TRUE(objects.UnlockObject(object));
      }
    });
  for (int i = 0; i < 400; ++i) objects.Add(new Tracked(&destroyed), false);  // grows the arrays
  // The threads must be finished before FreeAll, because they still use the worker objects it
  // deletes. The total is 4 workers plus the 400 added during the run.
  for (auto& t : threads) t.join();
  EXPECT_EQ(locked.load(), 800);
  objects.FreeAll();
  EXPECT_EQ(destroyed, 404);
}

class Value : public TOstrakBaseObject {
 public:
  Value(int v, int* destroyed = nullptr) : v(v), destroyed_(destroyed) {}
  ~Value() override {
    if (destroyed_) ++*destroyed_;
  }
  int v;

 private:
  int* destroyed_;
};

// The void* is first read as the base type and only then cast down to Value. The address kept in
// the list must therefore be that of the TOstrakBaseObject part.
int V(void* item) { return static_cast<Value*>(static_cast<TOstrakBaseObject*>(item))->v; }

// A nil item is shown as -1, since V would dereference it. A real Value of -1 would look the same,
// so the tests do not use one.
std::vector<int> Values(const TOstrakObjectList& list) {
  std::vector<int> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.GetItem(i) ? V(list.GetItem(i)) : -1);
  return out;
}

TEST(ObjectList, EditingOperations) {
  int destroyed = 0;
  TOstrakObjectList list(true);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  for (int i = 0; i < 4; ++i) list.Add(new Value(i, &destroyed));
  EXPECT_EQ(list.Capacity(), 256);

  list.Insert(list.Count(), new Value(4, &destroyed));
  EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3, 4})) << "Insert at Count appends";
  list.Insert(1, new Value(9, &destroyed));
  EXPECT_EQ(Values(list), (std::vector<int>{0, 9, 1, 2, 3, 4}));
  list.Move(0, list.Count() - 1);
  EXPECT_EQ(Values(list), (std::vector<int>{9, 1, 2, 3, 4, 0})) << "Move rotates the first item to the end";
  list.Move(5, 1);
  EXPECT_EQ(Values(list), (std::vector<int>{9, 0, 1, 2, 3, 4}));

  void* extracted = list.Extract(0);
  EXPECT_EQ(destroyed, 0) << "Extract never frees";
  EXPECT_EQ(V(extracted), 9);
  list.Delete(0);
  EXPECT_EQ(destroyed, 1) << "Delete frees an owned item";
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.IndexOf(extracted), -1);
  EXPECT_FALSE(list.Remove(extracted));
  // The casts go back to the base pointer, so the list stores the same address that Extract
  // returned and IndexOf can find it. Ownership returns to the list as well, which is why the
  // Remove below frees the object.
  list.Add(static_cast<TOstrakBaseObject*>(static_cast<Value*>(static_cast<TOstrakBaseObject*>(extracted))));
  EXPECT_EQ(list.IndexOf(extracted), 4);
  EXPECT_TRUE(list.Remove(extracted));
  EXPECT_EQ(destroyed, 2);

  list.SetCount(6);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4, -1, -1})) << "growing appends nil";
  // Four slots are cut: the Values 3 and 4 plus two nil items. Only the two objects count, so
  // destroyed goes from 2 to 4.
  list.SetCount(2);
  EXPECT_EQ(destroyed, 4) << "shrinking frees the owned items above the new count";
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2}));

  TOstrakObjectList shared(false);
  shared.Add(new Value(7, &destroyed));  // replaced by Assign, freed by hand below
  void* seven = shared.First();
  shared.Assign(list);
  EXPECT_EQ(Values(shared), (std::vector<int>{1, 2})) << "Assign shares the pointers";
  EXPECT_EQ(shared.GetItem(0), list.GetItem(0));
  delete static_cast<TOstrakBaseObject*>(seven);
  shared.Clear();
  EXPECT_EQ(destroyed, 5) << "a list that does not own frees nothing";

  // Two items are left from before, so the list reaches 302, passes 256 and grows to 512. Clear
  // then frees all 302, and with the 5 already counted the total is 307.
  for (int i = 0; i < 300; ++i) list.Add(new Value(i, &destroyed));
  EXPECT_EQ(list.Capacity(), 512);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 512) << "Clear keeps the capacity";
  EXPECT_EQ(destroyed, 307);
}

TEST(ObjectList, RawBlocksAreFreedWithTheChosenRoutine) {
  // The items are malloc blocks, not objects, so the list must release them with this routine and
  // never with delete. The plus sign turns the lambda into a plain function pointer.
  TOstrakObjectList list(+[](void* item) { std::free(item); });
  EXPECT_TRUE(list.OwnsObjects());
  for (int i = 0; i < 10; ++i) list.Add(std::malloc(16));
  list.Delete(3);
  list.SetCount(5);
  // The rest goes with the list; LeakSanitizer reports anything missed.
}

// The list sorts pointers to Values; the comparator gets the "less" result to use.
std::vector<int> SortedWith(const std::vector<int>& input, int32_t less) {
  std::vector<Value> values(input.begin(), input.end());
  TOstrakObjectList list(false);
  // The list holds addresses into the vector, which must not grow or die before Sort and Values
  // are done.
  for (auto& v : values) list.Add(&v);
  list.Sort([less](void* a, void* b) -> int32_t {
    const int x = V(a), y = V(b);
    return x < y ? less : (x > y ? 1 : 0);
  });
  return Values(list);
}

TEST(ObjectList, SortOrdersByExactlyMinusOneAndOne) {
  std::mt19937 random(20261213);
  std::vector<std::vector<int>> inputs = {{}, {1}, {2, 1}, {3, 1, 2}, {5, 5, 5, 5}};
  std::vector<int> small(2000);
  for (auto& x : small) x = int(random() % 100);
  inputs.push_back(small);
  std::vector<int> big(100000);
  for (auto& x : big) x = int(random() % 1000);
  inputs.push_back(big);
  // Middle-pivot quicksort is quadratic on some shapes (an organ pipe), so the
  // large inputs are random, sorted, reversed and all equal.
  std::vector<int> ascending(100000), descending(100000), equal(100000, 7);
  for (int i = 0; i < 100000; ++i) {
    ascending[size_t(i)] = i;
    descending[size_t(i)] = 100000 - i;
  }
  inputs.insert(inputs.end(), {ascending, descending, equal});

  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    std::vector<int> want = input;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(SortedWith(input, -1), want);
    // -5 is not "less": the sort must behave exactly as if it were 0. Such a
    // comparator degrades the sort to quadratic time, so only short inputs.
    if (input.size() > 2000) continue;
    EXPECT_EQ(SortedWith(input, -5), SortedWith(input, 0));
  }
  // With a middle pivot of 2, the item 1 is not reported as less and stops the left scan, while 3
  // is greater and is passed over. The scans then swap 1 and 2, which gives 2, 1, 3.
  EXPECT_EQ(SortedWith({1, 2, 3}, -5), (std::vector<int>{2, 1, 3})) << "sorted input comes out unsorted";

  // A comparator that breaks the rules gives some order but stays in bounds.
  std::vector<Value> values(big.begin(), big.begin() + 1000);
  TOstrakObjectList list(false);
  for (auto& v : values) list.Add(&v);
  // A constant -1 calls even the pivot less than itself, so a scan that counts on the pivot to
  // stop it would leave the array at one end; the constant 1 does the same at the other end.
  list.Sort([](void*, void*) -> int32_t { return -1; });
  list.Sort([](void*, void*) -> int32_t { return 1; });
  EXPECT_EQ(list.Count(), 1000);
}

TEST(ObjectStack, PushPopAndGrowth) {
  int destroyed = 0;
  {
    TOstrakObjectStack stack;
    EXPECT_EQ(stack.Pop(), nullptr);
    for (int i = 0; i < 257; ++i) stack.Push(new Value(i, &destroyed));
    EXPECT_EQ(stack.Count(), 257);
    EXPECT_EQ(stack.Capacity(), 512);
    TOstrakBaseObject* top = stack.Pop();
    EXPECT_EQ(static_cast<Value*>(top)->v, 256);
    // Pop hands the object to the caller, who has to delete it. Clear frees the other 256, which
    // makes 257.
    delete top;
    stack.Clear();
    EXPECT_EQ(destroyed, 257);
    EXPECT_EQ(stack.Count(), 0);
    EXPECT_EQ(stack.Capacity(), 512);
    stack.Push(new Value(1, &destroyed));
  }
  EXPECT_EQ(destroyed, 258) << "the stack owns its items";
}

}  // namespace
}  // namespace ostrak
