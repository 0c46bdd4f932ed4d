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
using TTranspLapStates = std::array<TTranspLapState, kLapStateCount>;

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
