// The walk model: readers see every record exactly once while other
// sessions and processes write. Writers append records, change their
// indexed fields (and one no index holds) and delete them, each keeping a
// log of what it committed and when. Readers walk the table meanwhile,
// forward and backward, through every access path: record steps and block
// reads over each index and the physical order (which walks every slot, the
// deleted ones marked), a filter (small enough for
// a key list, and large), a range, and the table component's reads, under
// both change detections. From the logs the checker knows which records
// stayed in a walk's view for the whole walk (never deleted, their key in
// the walk's index and their place in its filter or range unchanged); each
// of them must have been seen exactly once; every record seen must come in
// the index's order, lie in the view, have existed while the walk ran (none
// deleted before it began) and show values it had meanwhile.
//
// Two models: sessions of this process whose steps a seed interleaves one
// by one (every run of a seed is the same run), and writer processes beside
// this process's readers. A reader under non-strict change detection sees
// another writer's commit at its next cache miss or refresh, so its walks
// begin with a refresh (a window read's scan bracket does the same); the
// caches are kept small so that the misses come in the middle of walks.
//
// Small by default. KORVEX_WALK_SOAK=<minutes> runs rounds of both models
// with new seeds, larger tables and more walks until the time is up and
// prints the figures; KORVEX_WALK_SEED=<n> starts from another seed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using ostrak::TOstrakCursor;

constexpr uint32_t kRid = 1, kA = 2, kB = 3, kC = 4, kPad = 5;
constexpr int kAValues = 50;  // a in 0..49
constexpr uint32_t kPhysical = ostrak::kPhysicalOrder;

int64_t MonotonicNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// ------------------------------------------------------------ the records

struct Values {
  int64_t A = 0;
  std::string B;
  int64_t C = 0;
  bool operator==(const Values& o) const { return A == o.A && B == o.B && C == o.C; }
};

std::string Show(const Values& v) { return "a=" + std::to_string(v.A) + " b=" + v.B + " c=" + std::to_string(v.C); }

Values RandomValues(std::mt19937_64& rng) {
  Values v;
  v.A = static_cast<int64_t>(rng() % kAValues);
  v.B.resize(24);
  for (char& ch : v.B) ch = static_cast<char>('a' + rng() % 6);
  v.C = static_cast<int64_t>(rng() % 1000);
  return v;
}

void PutValues(TOstrakCursor& c, uint8_t* record, int64_t rid, const Values& v) {
  int32_t n = static_cast<int32_t>(rid);
  c.SetFieldValue(kRid, record, &n, false, 0);
  n = static_cast<int32_t>(v.A);
  c.SetFieldValue(kA, record, &n, false, 0);
  std::vector<char> text(v.B.begin(), v.B.end());
  text.push_back('\0');
  c.SetFieldValue(kB, record, text.data(), false, 0);
  n = static_cast<int32_t>(v.C);
  c.SetFieldValue(kC, record, &n, false, 0);
  std::string pad(120, static_cast<char>('p' + rid % 7));
  c.SetFieldValue(kPad, record, pad.c_str(), false, 0);
}

int64_t IntField(const TOstrakCursor& c, const uint8_t* record, uint32_t field) {
  int32_t n = 0;
  bool isNull = true;
  c.GetFieldValue(field, record, &n, isNull);
  return isNull ? -1 : n;
}

void ReadValues(const TOstrakCursor& c, const uint8_t* record, int64_t& rid, Values& v) {
  rid = IntField(c, record, kRid);
  v.A = IntField(c, record, kA);
  v.C = IntField(c, record, kC);
  char text[64] = {};
  bool isNull = true;
  c.GetFieldValue(kB, record, text, isNull);
  v.B = isNull ? std::string() : std::string(text);
}

// ------------------------------------------------------------ the logs

// One committed change: between T0 (before the writer began it) and T1
// (after its commit returned) other readers may see it. 'a' append, 'e'
// edit, 'd' delete, 'u' a change that failed part way (the record is not
// checked from then on).
struct Op {
  int64_t T0 = 0, T1 = 0;
  char Kind = 'a';
  int64_t Rid = 0;
  Values V;
};

using History = std::map<int64_t, std::vector<Op>>;  // by record, in order

std::string FormatOp(const Op& op) {
  std::ostringstream line;
  line << op.T0 << ' ' << op.T1 << ' ' << op.Kind << ' ' << op.Rid << ' ' << op.V.A << ' ' << op.V.B << ' ' << op.V.C;
  return line.str();
}

Op ParseOp(const std::string& text) {
  std::istringstream line(text);
  Op op;
  line >> op.T0 >> op.T1 >> op.Kind >> op.Rid >> op.V.A >> op.V.B >> op.V.C;
  return op;
}

// ------------------------------------------------------------ walks

enum class Path { Steps, Blocks, Filter, Range, Table };

struct WalkPlan {
  Path P = Path::Steps;
  uint32_t Index = 0;  // 0 rid, 1 (a, b), 2 b descending, kPhysical
  bool Forward = true;
  bool Strict = false;
  int32_t Block = 1;
  int Filter = 0;  // 0 "a < 5" (a key list where the engine allows), 1 "c >= 500"
};

std::string Describe(const WalkPlan& s) {
  static const char* const paths[] = {"steps", "blocks", "filter", "range", "table"};
  std::string text = paths[static_cast<int>(s.P)];
  text += s.Index == kPhysical ? " physical" : " index " + std::to_string(s.Index);
  text += s.Forward ? " forward" : " backward";
  text += s.Strict ? " strict" : " default";
  if (s.P == Path::Blocks) text += " block " + std::to_string(s.Block);
  if (s.P == Path::Filter) text += s.Filter == 0 ? " a<5" : " c>=500";
  return text;
}

constexpr int64_t kRangeLow = 10, kRangeHigh = 25;

bool InView(const WalkPlan& s, const Values& v) {
  if (s.P == Path::Filter) return s.Filter == 0 ? v.A < 5 : v.C >= 500;
  if (s.P == Path::Range) return v.A >= kRangeLow && v.A <= kRangeHigh;
  return true;
}

// Whether an edit from `before` to `after` can move the record in the
// walk's order or view.
bool EditMatters(const WalkPlan& s, const Values& before, const Values& after) {
  if (InView(s, before) != InView(s, after)) return true;
  if (s.Index == 1 && (before.A != after.A || before.B != after.B)) return true;
  if (s.Index == 2 && before.B != after.B) return true;
  return false;
}

struct Row {
  int64_t Rid = 0;
  Values V;
};

struct WalkRecord {
  WalkPlan Plan;
  int64_t T0 = 0, T1 = 0;
  std::vector<Row> Rows;
  std::vector<std::string> Problems;  // found while walking (order)
};

struct Figures {
  uint64_t Walks = 0, Rows = 0, Stable = 0, Ops = 0, ChangedWalks = 0;
};

// The checker: every problem of one walk, as text.
std::vector<std::string> CheckWalk(const History& history, const WalkRecord& w, Figures& figures) {
  std::vector<std::string> problems = w.Problems;
  std::map<int64_t, int> seen;
  for (const Row& row : w.Rows) ++seen[row.Rid];
  bool changed = false;
  for (const auto& [rid, ops] : history) {
    // The state when the walk began, and what happened while it ran.
    const Op* before = nullptr;
    const Values* state = nullptr;
    bool unknown = false, matters = false, during = false;
    for (const Op& op : ops) {
      if (op.T1 < w.T0) {
        before = &op;
        state = &op.V;
        if (op.Kind == 'u') unknown = true;
        continue;
      }
      if (op.T0 > w.T1) break;
      during = true;
      if (op.Kind != 'e' || state == nullptr || EditMatters(w.Plan, *state, op.V)) matters = true;
      if (op.Kind == 'u') unknown = true;
      state = &op.V;
    }
    changed = changed || during;
    if (unknown) continue;
    const auto it = seen.find(rid);
    const int count = it == seen.end() ? 0 : it->second;
    const bool existed = before != nullptr && before->Kind != 'd';
    if (!during && !existed && count > 0) {
      problems.push_back("record " + std::to_string(rid) + " seen although it " +
                         (before != nullptr ? "was deleted before the walk" : "did not exist during the walk"));
      continue;
    }
    if (existed && !matters && InView(w.Plan, before->V)) {
      ++figures.Stable;
      if (count != 1)
        problems.push_back("record " + std::to_string(rid) + " (" + Show(before->V) + ") seen " +
                           std::to_string(count) + " times, stable throughout");
    }
  }
  if (changed) ++figures.ChangedWalks;
  // Each row: a record of the view, with values it had while the walk ran.
  for (const Row& row : w.Rows) {
    if (!InView(w.Plan, row.V)) problems.push_back("record " + std::to_string(row.Rid) + " outside the view: " + Show(row.V));
    const auto it = history.find(row.Rid);
    if (it == history.end()) {
      problems.push_back("record " + std::to_string(row.Rid) + " never written: " + Show(row.V));
      continue;
    }
    const std::vector<Op>& ops = it->second;
    bool matched = false, unknown = false;
    for (size_t i = 0; i < ops.size() && !matched; ++i) {
      if (ops[i].Kind == 'u') unknown = true;
      if (ops[i].Kind == 'd' || ops[i].Kind == 'u') continue;
      const int64_t from = ops[i].T0;
      const int64_t until = i + 1 < ops.size() ? ops[i + 1].T1 : INT64_MAX;
      matched = from <= w.T1 && until >= w.T0 && ops[i].V == row.V;
    }
    if (!matched && !unknown)
      problems.push_back("record " + std::to_string(row.Rid) + " seen with values it never had meanwhile: " +
                         Show(row.V));
  }
  ++figures.Walks;
  figures.Rows += w.Rows.size();
  return problems;
}

// ------------------------------------------------------------ writers

// A writer: its own session's cursor on the primary index, the records it
// owns and their values, and the log of what it did.
class Writer {
 public:
  Writer(TOstrakCursor& cursor, int number, uint64_t seed) : c_(cursor), number_(number), rng_(seed) {}

  void Own(int64_t rid, const Values& v) { live_[rid] = v; }

  // One random change, logged with the clock's times.
  template <typename Clock>
  void Act(Clock&& now, std::vector<Op>& log) {
    const unsigned roll = static_cast<unsigned>(rng_() % 100);
    Op op;
    // As many appends as deletes: the table keeps its size.
    if (live_.empty() || roll < 30) {
      op.Kind = 'a';
      op.Rid = int64_t{number_ + 1} * 1000000 + ++appended_;
      op.V = RandomValues(rng_);
    } else {
      auto at = live_.begin();
      std::advance(at, static_cast<long>(rng_() % live_.size()));
      op.Rid = at->first;
      op.V = at->second;
      if (roll < 70) {
        op.Kind = 'e';
        const Values fresh = RandomValues(rng_);
        if (roll < 45)
          op.V.A = fresh.A;
        else if (roll < 58)
          op.V.B = fresh.B;
        else
          op.V.C = fresh.C;
      } else {
        op.Kind = 'd';
      }
    }
    op.T0 = now();
    try {
      Apply(op);
      op.T1 = now();
    } catch (const std::exception& e) {
      // Whether it reached the table is not known: the record is left out
      // of every check from here on.
      op.T1 = now();
      if (failures++ == 0)
        firstFailure = std::string(1, op.Kind) + " of record " + std::to_string(op.Rid) + ": " + e.what();
      op.Kind = 'u';
    }
    if (op.Kind == 'd' || op.Kind == 'u')
      live_.erase(op.Rid);
    else
      live_[op.Rid] = op.V;
    log.push_back(op);
  }

  int failures = 0;
  std::string firstFailure;  // what went wrong, the first time

 private:
  void Apply(const Op& op) {
    std::vector<uint8_t> record(c_.GetRecordSize(), 0);
    if (op.Kind == 'a') {
      c_.ClearRecordBuffer(record.data());
      c_.ApplyDefaultValues(record.data());
      PutValues(c_, record.data(), op.Rid, op.V);
      c_.AppendRecord(record.data(), false, true, false, false, false);
      return;
    }
    c_.ClearRecordBuffer(record.data());
    int32_t rid = static_cast<int32_t>(op.Rid);
    c_.SetFieldValue(kRid, record.data(), &rid, false, 0);
    if (!c_.FindKey(record.data(), 1)) throw std::runtime_error("record " + std::to_string(op.Rid) + " not found");
    if (c_.GetCurRecord(record.data(), false) != 0) throw std::runtime_error("no current record");
    if (op.Kind == 'd') {
      c_.DeleteRecord(record.data(), false);
      return;
    }
    c_.GetCurRecord(record.data(), true);
    PutValues(c_, record.data(), op.Rid, op.V);
    c_.ModifyRecord(record.data(), true, false, false);
  }

  TOstrakCursor& c_;
  int number_;
  std::mt19937_64 rng_;
  std::map<int64_t, Values> live_;
  int64_t appended_ = 0;
};

// The first records, the same in every process that knows the seed: record
// r belongs to writer r mod `writers`.
std::vector<std::pair<int64_t, Values>> FirstRecords(uint64_t seed, int count) {
  std::mt19937_64 rng(seed ^ 0x5eedf00dULL);
  std::vector<std::pair<int64_t, Values>> records;
  for (int rid = 1; rid <= count; ++rid) records.emplace_back(rid, RandomValues(rng));
  return records;
}

// ------------------------------------------------------------ readers

// One walk, a read at a time.
class WalkRun {
 public:
  virtual ~WalkRun() = default;
  // The walk's first read (or a refresh before it); false when done.
  virtual bool Step() = 0;
  WalkRecord Record;
};

// Walks through a cursor: steps, blocks, a filter, a range.
class CursorWalk : public WalkRun {
 public:
  CursorWalk(ostrak::TOstrakDatabaseManager& db, const WalkPlan& plan) {
    Record.Plan = plan;
    cursor_.reset(TOstrakCursor::Create(&db, false));
    cursor_->SetTableName("walks");
    cursor_->Open();
    if (plan.Index == kPhysical)
      cursor_->SetIndexNumber(kPhysical);
    else if (plan.Index > 0)
      cursor_->SetIndexName(plan.Index == 1 ? "bya" : "byb");
    record_.assign(cursor_->GetRecordSize(), 0);
    if (plan.P == Path::Filter) {
      uint32_t handle = 0;
      // The filter text is taken with its length, never from a bare pointer.
      const std::string_view text = plan.Filter == 0 ? "a < 5" : "c >= 500";
      cursor_->AddFilter(text, nullptr, false, {}, false, true, false, false, handle);
      cursor_->ActivateFilter(handle);
    }
    if (plan.P == Path::Range) {
      std::vector<uint8_t> low(cursor_->GetRecordSize(), 0), high(cursor_->GetRecordSize(), 0);
      int32_t n = static_cast<int32_t>(kRangeLow);
      cursor_->SetFieldValue(kA, low.data(), &n, false, 0);
      n = static_cast<int32_t>(kRangeHigh);
      cursor_->SetFieldValue(kA, high.data(), &n, false, 0);
      cursor_->SetRange(false, low.data(), 1, high.data(), 1);
    }
  }

  bool Step() override {
    const WalkPlan& s = Record.Plan;
    if (!started_) {
      started_ = true;
      if (!s.Strict) {
        // A pass that must see what others committed before it starts
        // with a refresh under non-strict detection.
        cursor_->Refresh();
        return true;
      }
    }
    if (s.P == Path::Blocks) return BlockStep();
    if (!positioned_) {
      positioned_ = true;
      if (s.Forward)
        cursor_->SetToBegin();
      else
        cursor_->SetToEnd();
    }
    const uint16_t status = s.Forward ? cursor_->GetNextRecord(record_.data()) : cursor_->GetPriorRecord(record_.data());
    if (status != 0) return false;
    std::vector<uint8_t> mark(cursor_->GetBookmarkSize());
    cursor_->GetBookmark(mark.data());
    Take(record_.data(), mark.data());
    return true;
  }

 private:
  bool BlockStep() {
    const WalkPlan& s = Record.Plan;
    if (ended_) return false;
    int32_t count = s.Block;
    const size_t markSize = cursor_->GetBookmarkSize();
    std::vector<uint8_t> records(static_cast<size_t>(count) * cursor_->GetRecordSize()), marks(count * markSize);
    uint16_t status = 0;
    if (!positioned_) {
      positioned_ = true;
      status = s.Forward ? cursor_->ReadFirstRecordBlock(count, records.data(), marks.data())
                         : cursor_->ReadLastRecordBlock(count, records.data(), marks.data());
    } else {
      status = s.Forward ? cursor_->ReadNextRecordBlock(count, records.data(), marks.data())
                         : cursor_->ReadPriorRecordBlock(count, records.data(), marks.data());
    }
    // A block back holds its records in the view's order: the walk meets
    // them from the last slot.
    for (int32_t i = 0; i < count; ++i) {
      const int32_t slot = s.Forward ? i : count - 1 - i;
      Take(records.data() + static_cast<size_t>(slot) * cursor_->GetRecordSize(), marks.data() + slot * markSize);
    }
    ended_ = status != 0 || count < s.Block;
    return !ended_;
  }

  void Take(const uint8_t* record, const uint8_t* mark) {
    Row row;
    ReadValues(*cursor_, record, row.Rid, row.V);
    const size_t size = cursor_->GetBookmarkSize();
    const bool deleted = TOstrakCursor::GetRecordStatus(record) == 1;
    // The physical order walks every slot, a deleted one too (its status
    // says so); an index holds live records only.
    if (deleted && Record.Plan.Index != kPhysical)
      Record.Problems.push_back("the deleted slot of record " + std::to_string(row.Rid) + " read");
    if (!last_.empty()) {
      const int order = cursor_->CompareBookmarks(last_.data(), mark);
      if (Record.Plan.Forward ? order >= 0 : order <= 0)
        Record.Problems.push_back("record " + std::to_string(row.Rid) + " out of order after record " +
                                  std::to_string(lastRid_));
    }
    last_.assign(mark, mark + size);
    lastRid_ = row.Rid;
    if (!deleted) Record.Rows.push_back(row);
  }

  std::unique_ptr<TOstrakCursor> cursor_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> last_;
  int64_t lastRid_ = 0;
  bool started_ = false, positioned_ = false, ended_ = false;
};

// Walks through the table component: First or Last, then Next or Prior.
class TableWalk : public WalkRun {
 public:
  TableWalk(const std::string& session, const std::string& database, const WalkPlan& plan) {
    Record.Plan = plan;
    table_ = std::make_unique<TOstrakTable>(nullptr);
    table_->SetSessionName(session);
    table_->SetDatabaseName(database);
    table_->SetTableName("walks");
    if (plan.Index > 0) table_->SetIndexName(plan.Index == 1 ? "bya" : "byb");
    table_->Open();
  }

  bool Step() override {
    const WalkPlan& s = Record.Plan;
    if (!started_) {
      started_ = true;
      if (!s.Strict) {
        table_->Refresh();
        return true;
      }
    }
    if (!positioned_) {
      positioned_ = true;
      if (s.Forward)
        table_->First();
      else
        table_->Last();
      if (table_->IsEmpty()) return false;
    } else {
      if (s.Forward)
        table_->Next();
      else
        table_->Prior();
      // Past the end the active record stays the last one read.
      if (s.Forward ? table_->Eof() : table_->Bof()) return false;
    }
    Take();
    return true;
  }

 private:
  void Take() {
    Row row;
    row.Rid = table_->FieldByName("rid")->AsInteger();
    row.V.A = table_->FieldByName("a")->AsInteger();
    row.V.B = table_->FieldByName("b")->AsString();
    row.V.C = table_->FieldByName("c")->AsInteger();
    const datalayer::TBookmark mark = table_->GetBookmark();
    if (!last_.empty() && !mark.empty()) {
      const int order = table_->Cursor()->CompareBookmarks(last_.data(), mark.data());
      if (Record.Plan.Forward ? order >= 0 : order <= 0)
        Record.Problems.push_back("record " + std::to_string(row.Rid) + " out of order after record " +
                                  std::to_string(Record.Rows.back().Rid));
    }
    last_ = mark;
    Record.Rows.push_back(row);
  }

  std::unique_ptr<TOstrakTable> table_;
  datalayer::TBookmark last_;
  bool started_ = false, positioned_ = false;
};

// ------------------------------------------------------------ the fixture

struct Settings {
  uint64_t Seed = 1;
  int Records = 100;
  int Walks = 0;  // 0: each kind of walk once
  int Writers = 2;
};

class WalkModel : public ktest::ComponentTest {
 protected:
  void SetUp() override {
    remote_ = ostrak::testing::RemoteHooks() != nullptr;
    if (!remote_) {
      // Small caches: the reads of a non-strict walk miss now and then,
      // and a miss is where another writer's commit is found.
      ostrak::TOstrakEngineManager& engine = Instance().Manager();
      engine.MaxTableDataBufferSize = 8192;
      engine.MaxTableIndexBufferSize = 8192;
      // Filters of up to a fifth of the table keep a key list.
      engine.TableFilterIndexThreshhold = 20;
    }
  }

  // A round's folder: its table and the writers' logs.
  void NewRound(const std::string& round) {
    dir_ = folder_.Path() + round + "/";
    ::mkdir(dir_.c_str(), 0700);
  }

  // The rounds' sessions and databases go when the round is over.
  void EndRound() {
    databases_.clear();
    sessions_.clear();
  }

  // The session and database `name` over the round's folder.
  TOstrakDatabase* Database(const std::string& name, bool strict = false) {
    TOstrakSession* session = MakeSession(name);
    session->SetStrictChangeDetection(strict);
    TOstrakDatabase* database = MakeDatabase(session, name, dir_);
    database->Open();
    return database;
  }

  void MakeTable(TOstrakDatabase& db) {
    // Small index pages and long keys: every index has several leaves.
    db.Execute("CREATE TABLE walks (rid INTEGER, a INTEGER, b VARCHAR(24), c INTEGER, pad VARCHAR(150), "
               "PRIMARY KEY (rid) INDEX PAGE SIZE 1024)");
    db.Execute("CREATE INDEX bya ON walks (a, b)");
    db.Execute("CREATE INDEX byb ON walks (b DESC)");
  }

  std::unique_ptr<TOstrakCursor> OpenWalks(TOstrakDatabase& db) {
    std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(db.Handle(), false));
    c->SetTableName("walks");
    c->Open();
    return c;
  }

  // Every kind of walk, in an order the seed shuffles.
  std::vector<WalkPlan> Plans(std::mt19937_64& rng) const {
    std::vector<WalkPlan> plans;
    const std::vector<uint32_t> indexes = {0, 1, 2, kPhysical};
    for (bool strict : {false, true})
      for (bool forward : {true, false}) {
        for (uint32_t index : indexes) {
          plans.push_back({Path::Steps, index, forward, strict, 1, 0});
          plans.push_back({Path::Blocks, index, forward, strict, static_cast<int32_t>(1 + rng() % 17), 0});
          if (index != kPhysical) plans.push_back({Path::Table, index, forward, strict, 1, 0});
        }
        for (int filter : {0, 1})
          plans.push_back({Path::Filter, indexes[rng() % indexes.size()], forward, strict, 1, filter});
        plans.push_back({Path::Range, 1, forward, strict, 1, 0});
      }
    std::shuffle(plans.begin(), plans.end(), rng);
    return plans;
  }

  std::unique_ptr<WalkRun> StartWalk(const WalkPlan& plan, TOstrakDatabase& reader) {
    if (plan.P == Path::Table) return std::make_unique<TableWalk>(reader.SessionName(), reader.DatabaseName(), plan);
    return std::make_unique<CursorWalk>(*reader.Handle(), plan);
  }

  void Fill(TOstrakDatabase& db, const Settings& s, History& history) {
    auto c = OpenWalks(db);
    for (const auto& [rid, values] : FirstRecords(s.Seed, s.Records)) {
      std::vector<uint8_t> record(c->GetRecordSize(), 0);
      c->ClearRecordBuffer(record.data());
      c->ApplyDefaultValues(record.data());
      PutValues(*c, record.data(), rid, values);
      c->AppendRecord(record.data(), false, true, false, false, false);
      history[rid].push_back(Op{-2, -1, 'a', rid, values});
    }
  }

  void Report(const std::vector<WalkRecord>& walks, const History& history, Figures& figures,
              const std::string& context) {
    for (const WalkRecord& w : walks) {
      const std::vector<std::string> problems = CheckWalk(history, w, figures);
      for (size_t i = 0; i < problems.size() && i < 8; ++i)
        ADD_FAILURE() << context << ", walk " << Describe(w.Plan) << ": " << problems[i];
    }
  }

  // Sessions of this process: the seed interleaves the writers' changes
  // with the readers' reads, one at a time.
  void RunInterleaved(const Settings& s, Figures& figures) {
    const std::string round = "s" + std::to_string(s.Seed) + "i";
    NewRound(round);
    TOstrakDatabase* setup = Database(round + "setup");
    MakeTable(*setup);
    History history;
    Fill(*setup, s, history);
    std::mt19937_64 rng(s.Seed);
    std::vector<std::unique_ptr<TOstrakCursor>> writerCursors;
    std::vector<std::unique_ptr<Writer>> writers;
    for (int k = 0; k < s.Writers; ++k) {
      writerCursors.push_back(OpenWalks(*Database(round + "w" + std::to_string(k), true)));
      writers.push_back(std::make_unique<Writer>(*writerCursors.back(), k, s.Seed * 31 + static_cast<uint64_t>(k)));
    }
    for (const auto& [rid, values] : FirstRecords(s.Seed, s.Records))
      writers[static_cast<size_t>(rid % s.Writers)]->Own(rid, values);
    // Two readers, one per change detection, each holding the table open
    // between its walks (its cache lives on).
    TOstrakDatabase* readers[2] = {Database(round + "r0", false), Database(round + "r1", true)};
    std::unique_ptr<TOstrakCursor> holders[2] = {OpenWalks(*readers[0]), OpenWalks(*readers[1])};
    // Each reader's walks, of its change detection.
    std::vector<WalkPlan> queues[2];
    const std::vector<WalkPlan> plans = Plans(rng);
    const size_t total = s.Walks > 0 ? static_cast<size_t>(s.Walks) : plans.size();
    for (size_t i = 0; i < total; ++i) queues[plans[i % plans.size()].Strict ? 1 : 0].push_back(plans[i % plans.size()]);
    size_t taken[2] = {0, 0};
    std::unique_ptr<WalkRun> running[2];
    std::vector<WalkRecord> done;
    int64_t tick = 0;
    auto clock = [&] { return ++tick; };
    std::vector<Op> log;
    while (running[0] || running[1] || taken[0] < queues[0].size() || taken[1] < queues[1].size()) {
      const unsigned roll = static_cast<unsigned>(rng() % 100);
      if (roll < 20) {
        writers[rng() % writers.size()]->Act(clock, log);
        continue;
      }
      size_t r = roll % 2;
      // A reader whose walks are over leaves the reads to the other.
      if (!running[r] && taken[r] == queues[r].size()) r = 1 - r;
      if (!running[r]) {
        running[r] = StartWalk(queues[r][taken[r]++], *readers[r]);
        running[r]->Record.T0 = clock();
      }
      const bool more = running[r]->Step();
      running[r]->Record.T1 = clock();
      if (!more) {
        done.push_back(std::move(running[r]->Record));
        running[r].reset();
      }
    }
    for (const Op& op : log) history[op.Rid].push_back(op);
    figures.Ops += log.size();
    for (const auto& w : writers)
      EXPECT_EQ(w->failures, 0) << round << ": a writer's change failed: " << w->firstFailure;
    Report(done, history, figures, "seed " + std::to_string(s.Seed) + " (sessions of one process)");
  }

  // Writer processes beside this process's readers, on the monotonic
  // clock all processes share.
  void RunProcesses(const Settings& s, Figures& figures) {
    const std::string round = "s" + std::to_string(s.Seed) + "p";
    NewRound(round);
    TOstrakDatabase* setup = Database(round + "setup");
    MakeTable(*setup);
    History history;
    Fill(*setup, s, history);
    const std::string stop = dir_ + "stop";
    std::vector<std::unique_ptr<ostrak::testing::Child>> children;
    for (int k = 0; k < s.Writers; ++k) {
      const std::string logName = dir_ + "writer" + std::to_string(k);
      children.push_back(std::make_unique<ostrak::testing::Child>([&, k, logName](ostrak::testing::Child& self) {
        ostrak::testing::StartedEngine mine;
        ostrak::testing::TestDatabase db(mine.Engine, dir_);
        // Its own records are the writer's alone; it reads them fresh.
        db.Session->SetStrictChangeDetection(true);
        std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(db.Db.get(), false));
        c->SetTableName("walks");
        c->Open();
        Writer writer(*c, k, s.Seed * 31 + static_cast<uint64_t>(k));
        for (const auto& [rid, values] : FirstRecords(s.Seed, s.Records))
          if (rid % s.Writers == k) writer.Own(rid, values);
        std::mt19937_64 pause(s.Seed + static_cast<uint64_t>(k));
        std::vector<Op> log;
        self.Report("started");
        struct stat st {};
        for (int i = 0; i < 100000 && ::stat(stop.c_str(), &st) != 0; ++i) {
          writer.Act(MonotonicNow, log);
          ::usleep(static_cast<useconds_t>(pause() % 1500));
        }
        std::ofstream out(logName);
        for (const Op& op : log) out << FormatOp(op) << '\n';
        out << "failures " << writer.failures << ' ' << writer.firstFailure << '\n';
        self.Report("done");
      }));
    }
    for (auto& child : children) ASSERT_EQ(child->ReadLine(), "started");
    TOstrakDatabase* readers[2] = {Database(round + "r0", false), Database(round + "r1", true)};
    std::unique_ptr<TOstrakCursor> holders[2] = {OpenWalks(*readers[0]), OpenWalks(*readers[1])};
    std::mt19937_64 rng(s.Seed);
    std::vector<WalkPlan> plans = Plans(rng);
    const size_t total = s.Walks > 0 ? static_cast<size_t>(s.Walks) : plans.size();
    std::vector<WalkRecord> done;
    for (size_t i = 0; i < total; ++i) {
      const WalkPlan& plan = plans[i % plans.size()];
      TOstrakDatabase& reader = *readers[plan.Strict ? 1 : 0];
      const int64_t t0 = MonotonicNow();
      std::unique_ptr<WalkRun> walk = StartWalk(plan, reader);
      walk->Record.T0 = t0;
      while (walk->Step()) {
        // Now and then a pause, for the writers to come in between reads.
        if (rng() % 8 == 0) ::usleep(200);
      }
      walk->Record.T1 = MonotonicNow();
      done.push_back(std::move(walk->Record));
    }
    { std::ofstream(stop) << "stop\n"; }
    for (int k = 0; k < s.Writers; ++k) {
      EXPECT_EQ(children[static_cast<size_t>(k)]->ReadLine(), "done");
      EXPECT_EQ(children[static_cast<size_t>(k)]->Wait(), 0);
      std::ifstream in(dir_ + "writer" + std::to_string(k));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("failures ", 0) == 0) {
          EXPECT_EQ(line.substr(0, 10), "failures 0") << round << ": a writer's change failed: " << line;
          continue;
        }
        const Op op = ParseOp(line);
        history[op.Rid].push_back(op);
        ++figures.Ops;
      }
    }
    for (auto& [rid, ops] : history)
      std::stable_sort(ops.begin(), ops.end(), [](const Op& x, const Op& y) { return x.T0 < y.T0; });
    Report(done, history, figures, "seed " + std::to_string(s.Seed) + " (writer processes)");
  }

  bool remote_ = false;
  std::string dir_;
};

uint64_t BaseSeed() {
  const char* text = std::getenv("KORVEX_WALK_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261216;
}

TEST_F(WalkModel, SessionsOfOneProcess) {
  Figures figures;
  Settings s;
  s.Seed = BaseSeed();
  RunInterleaved(s, figures);
  EXPECT_GT(figures.ChangedWalks, figures.Walks / 2) << "most walks ran beside changes";
  RecordProperty("walks", static_cast<int>(figures.Walks));
  RecordProperty("stable", static_cast<int>(figures.Stable));
}

TEST_F(WalkModel, WriterProcesses) {
  Figures figures;
  Settings s;
  s.Seed = BaseSeed() + 1;
  RunProcesses(s, figures);
  EXPECT_GT(figures.ChangedWalks, 0u) << "some walks ran beside changes";
  RecordProperty("walks", static_cast<int>(figures.Walks));
  RecordProperty("stable", static_cast<int>(figures.Stable));
}

// The soak: both models round after round with new seeds until the time
// given is up (KORVEX_WALK_SOAK=<minutes>); nothing without it.
TEST_F(WalkModel, Soak) {
  const char* minutes = std::getenv("KORVEX_WALK_SOAK");
  if (minutes == nullptr) GTEST_SKIP() << "KORVEX_WALK_SOAK=<minutes> runs the soak";
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::ratio<60>>(std::atof(minutes));
  Figures figures;
  const uint64_t first = BaseSeed() + 100;
  uint64_t seed = first;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end && !HasFailure()) {
    Settings s;
    s.Seed = seed++;
    s.Records = 300;
    s.Walks = 150;
    s.Writers = 3;
    if (rounds % 2 == 0)
      RunInterleaved(s, figures);
    else
      RunProcesses(s, figures);
    EndRound();
    ++rounds;
    std::printf("walk soak: round %d seed %llu, %llu walks, %llu rows, %llu stable records checked, %llu writer ops\n",
                rounds, static_cast<unsigned long long>(s.Seed), static_cast<unsigned long long>(figures.Walks),
                static_cast<unsigned long long>(figures.Rows), static_cast<unsigned long long>(figures.Stable),
                static_cast<unsigned long long>(figures.Ops));
    std::fflush(stdout);
  }
  std::printf("walk soak done: %d rounds, seeds %llu..%llu, %llu walks (%llu beside changes), %llu rows read, "
              "%llu stable records checked, %llu writer ops\n",
              rounds, static_cast<unsigned long long>(first), static_cast<unsigned long long>(seed - 1),
              static_cast<unsigned long long>(figures.Walks), static_cast<unsigned long long>(figures.ChangedWalks),
              static_cast<unsigned long long>(figures.Rows), static_cast<unsigned long long>(figures.Stable),
              static_cast<unsigned long long>(figures.Ops));
}

}  // namespace
