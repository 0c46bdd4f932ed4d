// The lap state the lap engine and the windows share through the data
// module: one entry per transponder for free practice and for the race, and
// today's best lap per category.
//
// Invariants:
// - Times are int64 milliseconds, 0 for "none"; they turn into date-times
//   only at the database boundary.
// - An entry with `transp` 0 is free; a new entry is all zero.
// - The category list is the one structure shared with another thread (the
//   lap broadcast): every access goes through `Lock()`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace laps {

struct TTranspLapState {
  uint32_t transp = 0;
  int64_t lapStart = 0;
  int64_t lastPassing = 0;
  int64_t bestLap = 0;
  int32_t openRowIdx = 0;
  int32_t lapCount = 0;
  bool finished = false;
};

inline constexpr int kLapStateCount = 2000;

// The 2000 entries of practice or race, and, for practice, the lap counts of
// transponders that have no entry: stored counts beyond the first 2000, and
// entries at rest moved aside to make room. An entry at rest is as a reload
// makes it (only its transponder and lap count set), so moving it aside and
// back is invisible; an entry that times a lap stays, also through a reload
// of the counts. Clearing the whole array (`= {}`, `fill`) clears the counts
// aside with it.
class TTranspLapStates {
 public:
  TTranspLapState& operator[](size_t i) { return entries_[i]; }
  const TTranspLapState& operator[](size_t i) const { return entries_[i]; }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  static constexpr size_t size() { return kLapStateCount; }
  void fill(const TTranspLapState& value) {
    entries_.fill(value);
    aside_.clear();
  }

  // The entry of `transp` among the entries, -1 when it has none there.
  int IndexOf(uint32_t transp) const;
  // The entry of `transp`, brought back from aside when it was moved there;
  // -1 when it has none (or no room is left for it).
  int Find(uint32_t transp);
  // A free entry (all zero) for a new transponder: the first free one, else
  // the first at rest, moved aside; -1 when every entry times a lap.
  int TakeFree();
  // Stored lap counts (transponder, highest lap number) as the lap table
  // gives them, none for transponder 0.
  using Counts = std::vector<std::pair<uint32_t, int32_t>>;
  // Everything cleared, then the counts in their order: entry i from row i,
  // the rows beyond the entries aside.
  void Load(const Counts& counts);
  // The counts again, running laps kept: an entry that times a lap keeps it
  // and takes its stored count (0 when it has none); the others are filled
  // again as Load does.
  void ReloadCounts(const Counts& counts);
  // `transp` counts on from `lapCount`, in its entry or aside.
  void SetCount(uint32_t transp, int32_t lapCount);
  size_t AsideCount() const { return aside_.size(); }

 private:
  void FillFree(const Counts& counts);
  static bool AtRest(const TTranspLapState& e);
  std::array<TTranspLapState, kLapStateCount> entries_{};
  std::unordered_map<uint32_t, int32_t> aside_;
  // Where a transponder was last found, by a hash of it. The entries are
  // written through operator[] as well, so a hint is only taken when its
  // entry still holds that transponder; a transponder has one entry at most.
  struct Hint {
    uint32_t transp = 0;
    int32_t entry = 0;
  };
  static constexpr size_t kHints = 4096;
  mutable std::array<Hint, kHints> hints_{};
};

// A category's best lap of the day. `name` and `category` are the engine's
// 8-bit text.
struct TDatiRecord {
  int64_t best = 0;
  std::string name;
  std::string category;
};

class TCategoryRecords {
 public:
  using Records = std::vector<std::unique_ptr<TDatiRecord>>;

  // The list under its lock, for as long as the object lives.
  class Locked {
   public:
    explicit Locked(TCategoryRecords& owner) : lock_(owner.mu_), records_(owner.records_) {}
    Records& operator*() { return records_; }
    Records* operator->() { return &records_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Records& records_;
  };

  Locked Lock() { return Locked(*this); }
  void Add(std::unique_ptr<TDatiRecord> record) { Lock()->push_back(std::move(record)); }
  void Clear() { Lock()->clear(); }

 private:
  std::mutex mu_;
  Records records_;
};

}  // namespace laps
