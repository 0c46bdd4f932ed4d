// Indexes added, deleted and chosen through the cursor: the answers of the
// data-loss callback over duplicates, builds that fail inside and after
// their loop, a new primary over duplicates, progress, names, and the
// table's own count.
//
// The lap table: kart (1), driver (2), notes (3, a memo), the non-unique
// index "byDriver" and a full-text index on driver and notes. Karts 1 2 2 3
// 2 4: records 3 and 5 repeat record 2's kart.
#include <gtest/gtest.h>

#include <stdexcept>

#include "dbengine/core/EngineManager.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

const std::vector<int64_t> kKarts = {1, 2, 2, 3, 2, 4};
const std::vector<std::string> kDrivers = {"ada", "bo", "cy", "di", "ed", "flo"};

// The callbacks' state: the answers to give and what was asked.
struct Callbacks {
  std::vector<bool> Answers;  // Continue per call; true once they run out
  bool StopAskingAtFirst = false;
  std::vector<std::pair<uint8_t, std::string>> Calls;
  std::vector<uint16_t> Progress;
  int RaiseAtProgress = 0;  // the nth report raises
  TOstrakEngineManager* Engine = nullptr;

  static void DataLost(void* data, uint8_t cause, const std::string& context, bool& continueOn, bool& stop) {
    auto& self = *static_cast<Callbacks*>(data);
    const size_t n = self.Calls.size();
    self.Calls.emplace_back(cause, context);
    continueOn = n < self.Answers.size() ? self.Answers[n] : true;
    if (n == 0 && self.StopAskingAtFirst) stop = true;
  }
  static void Progressed(void* data, uint16_t percent) {
    auto& self = *static_cast<Callbacks*>(data);
    self.Progress.push_back(percent);
    if (static_cast<int>(self.Progress.size()) == self.RaiseAtProgress) self.Engine->RaiseError(OSTRAK_WRITEERR);
  }
  void Attach(TOstrakCursor& c) {
    c.SetCallbacks({}, {}, {reinterpret_cast<void*>(&Progressed), this},
                   {reinterpret_cast<void*>(&DataLost), this});
  }
};

class IndexManagement : public DatabaseTest {
 protected:
  void SetUp() override {
    tableShape.Fields = {{"kart", kTypeInteger}, {"driver", kTypeString, 16}, {"notes", kTypeBlob, 0, kSubTypeMemo}};
    tableShape.Secondary = {{"byDriver", {2}, {}, false, false, 0, false}};
    tableShape.TextFields = {2, 3};
    tableShape.BlockSize = 128;
  }
  void Fill(const std::vector<int64_t>& karts) {
    CreateTestTable(*db.Db, "laps", tableShape);
    auto c = OpenCursor(*db.Db, "laps", true);
    for (size_t i = 0; i < karts.size(); ++i) {
      const std::string driver = i < kDrivers.size() ? kDrivers[i] : "d" + std::to_string(i);
      std::vector<uint8_t> r = NewRecord(*c, {karts[i], driver});
      PutBlobText(*c, r.data(), 3, "notes of " + driver + " " + std::string(100 + 10 * i, 'x'));
      c->AppendRecord(r.data(), true, true, false, false, false);
    }
  }
  std::unique_ptr<TOstrakCursor> Exclusive(Callbacks* callbacks = nullptr) {
    auto c = OpenCursor(*db.Db, "laps", true);
    if (callbacks != nullptr) {
      callbacks->Engine = &engine;
      callbacks->Attach(*c);
    }
    return c;
  }
  IndexShape KartIndex(bool unique) const { return {"byKart", {1}, {}, unique, false, 0, false}; }
  TOstrakIndexDesc Def(const IndexShape& index) const { return MakeIndexDesc(tableShape, index); }
  static constexpr const char* kFiles[] = {"laps.dat", "laps.idx", "laps.blb"};
  // The bytes of each table file as it is on disk.
  std::vector<std::vector<uint8_t>> Files() const {
    std::vector<std::vector<uint8_t>> files;
    for (const char* name : kFiles) files.push_back(folder.Read(name));
    return files;
  }
  void PutBack(const std::vector<std::vector<uint8_t>>& files) const {
    for (size_t i = 0; i < files.size(); ++i) folder.Write(kFiles[i], files[i]);
  }
  // The karts of the table in physical order of the live records.
  static std::vector<int64_t> Karts(TOstrakCursor& c) {
    std::vector<int64_t> karts;
    std::vector<uint8_t> r(c.GetRecordSize());
    for (uint32_t n = 1; n <= c.Table()->GetPhysicalRecordCount(); ++n) {
      CoreOf(c).ReadRecordInto(n, r.data());
      if (r[0] != 1) karts.push_back(IntOf(c, r.data(), 1));
    }
    return karts;
  }
  // Every live record's key is in index `slot` with its number, and the
  // index holds as many keys as the table counts.
  static bool EveryKeyIn(TOstrakCursor& c, uint32_t slot) {
    const uint8_t before = c.IndexNumber();
    std::vector<uint8_t> r(c.GetRecordSize()), key(kMaxKeyBufferSize);
    CoreOf(c).SelectIndex(slot);
    bool ok = c.GetIndexRootPage() != 0 &&
              PartsOf(c).tree.VerifyIndexSubtree(CoreOf(c).CurrentIndex(), c.GetIndexRootPage(),
                                                 nullptr, c.GetTableRecordCount());
    for (uint32_t n = 1; ok && n <= c.Table()->GetPhysicalRecordCount(); ++n) {
      CoreOf(c).ReadRecordInto(n, r.data());
      if (r[0] == 1) continue;
      c.BuildKeyFromRecord(r.data(), key.data());
      ok = PartsOf(c).tree.VerifyKeyPath(CoreOf(c).CurrentIndex(), key.data(), n);
    }
    CoreOf(c).SelectIndex(before);
    return ok;
  }
  TableShape tableShape;
};

// One table of answers over a unique index on karts with two repeats.
TEST_F(IndexManagement, AnswersOverDuplicates) {
  struct Case {
    const char* Name;
    bool RemoveDuplicates;
    std::vector<bool> Answers;
    bool StopAsking;
    size_t Calls;
    bool Built;
  };
  const Case cases[] = {
      {"continue", false, {true, true}, false, 2, true},
      {"false at the first duplicate", false, {false}, false, 1, false},
      {"false after an accepted removal", false, {true, false}, false, 2, false},
      {"stop asking at the first", false, {true}, true, 1, true},
      {"remove duplicates", true, {}, false, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    Fill(kKarts);
    const std::vector<std::vector<uint8_t>> before = Files();
    const std::vector<std::string> files = FilesIn(folder.Path());
    Callbacks callbacks;
    callbacks.Answers = k.Answers;
    callbacks.StopAskingAtFirst = k.StopAsking;
    {
      auto c = Exclusive(&callbacks);
      c->AddSecondaryIndex(Def(KartIndex(true)), k.RemoveDuplicates, false, false);
      ASSERT_EQ(callbacks.Calls.size(), k.Calls);
      for (const auto& call : callbacks.Calls)
        EXPECT_EQ(call, std::make_pair(dlKeyViolation, std::string("byKart")));
      EXPECT_EQ(c->GetSecondaryIndexCount(), k.Built ? 2 : 1);
      EXPECT_EQ(Karts(*c), (k.Built ? std::vector<int64_t>{1, 2, 3, 4} : kKarts));
      EXPECT_EQ(c->GetTableRecordCount(), k.Built ? 4u : 6u);
      EXPECT_TRUE(IndexesVerify(*c));
      // The cursor stands at the beginning of its own index again.
      EXPECT_EQ(c->IndexNumber(), 0u);
      EXPECT_TRUE(c->IsBof());
    }
    EXPECT_EQ(FilesIn(folder.Path()), files) << "no backup stays";
    if (!k.Built) {
      EXPECT_EQ(Files(), before);
    }
    // What is on disk opens whole.
    auto c = OpenCursor(*db.Db, "laps");
    EXPECT_TRUE(IndexesVerify(*c));
    EXPECT_EQ(c->GetTableRecordCount(), k.Built ? 4u : 6u);
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetIndexName("byDriver");
    c->SetToBegin();
    std::vector<std::string> drivers;
    while (c->GetNextRecord(r.data()) == 0) drivers.push_back(TextOf(*c, r.data(), 2));
    EXPECT_EQ(drivers, (k.Built ? std::vector<std::string>{"ada", "bo", "di", "flo"} : kDrivers));
    c.reset();
    db->DeleteTable("laps");
  }
}

// A fault at each index-page fetch of the build in turn (the new index
// splits its pages) hits one record's key steps: the callback hears
// dlUnknown; going on removes that record with every key it has, stopping
// leaves the files as they were.
TEST_F(IndexManagement, ErrorsInsideTheLoop) {
  std::vector<int64_t> karts;
  for (int64_t k = 0; k < 60; ++k) karts.push_back((k * 7) % 60);
  Fill(karts);
  const std::vector<std::vector<uint8_t>> before = Files();
  bool reachedEnd = false;
  for (int fetch = 1; fetch < 400 && !reachedEnd; ++fetch) {
    for (const bool goOn : {true, false}) {
      SCOPED_TRACE(std::to_string(fetch) + (goOn ? " continue" : " stop"));
      PutBack(before);
      Callbacks callbacks;
      callbacks.Answers = {goOn};
      auto c = Exclusive(&callbacks);
      int fetches = 0;
      c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint point) {
        if (point == TOstrakTableManager::TFaultPoint::IndexPage && ++fetches == fetch)
          engine.RaiseError(OSTRAK_WRITEERR);
      };
      const uint16_t error = EngineErrorOf(
          [&] { c->AddSecondaryIndex(Def({"pair", {2, 1}, {}, false, false, 0, false}), false, false, false); });
      c->Table()->FaultHook = nullptr;
      if (callbacks.Calls.empty()) {
        // The build needs fewer fetches: it is complete (the fault may hit
        // the landing on the first record afterwards).
        EXPECT_TRUE(error == 0 || error == OSTRAK_WRITEERR);
        reachedEnd = true;
        EXPECT_TRUE(EveryKeyIn(*c, 2));
        break;
      }
      ASSERT_EQ(error, 0);
      ASSERT_EQ(callbacks.Calls.size(), 1u);
      EXPECT_EQ(callbacks.Calls[0], std::make_pair(dlUnknown, std::string()));
      if (goOn) {
        ASSERT_EQ(c->GetTableRecordCount(), 59u);
        EXPECT_EQ(Karts(*c).size(), 59u);
        ASSERT_TRUE(IndexesVerify(*c));
        ASSERT_TRUE(EveryKeyIn(*c, 2));
        // Later edits find every key they look for.
        std::vector<uint8_t> r(c->GetRecordSize());
        c->SetToBegin();
        ASSERT_EQ(c->GetNextRecord(r.data()), 0);
        c->DeleteRecord(r.data(), true);
        EXPECT_TRUE(IndexesVerify(*c));
      } else {
        EXPECT_EQ(c->GetTableRecordCount(), 60u);
        c.reset();
        ASSERT_EQ(Files(), before);
      }
    }
  }
  EXPECT_TRUE(reachedEnd);
}

// Under StopAsking engine errors are no longer reported, other errors
// still are; each failed record leaves the table.
TEST_F(IndexManagement, StopAskingSilencesEngineErrorsOnly) {
  std::vector<int64_t> karts;
  for (int64_t k = 0; k < 12; ++k) karts.push_back(k);
  Fill(karts);
  Callbacks callbacks;
  callbacks.StopAskingAtFirst = true;
  auto c = Exclusive(&callbacks);
  int fetches = 0;
  c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint point) {
    if (point != TOstrakTableManager::TFaultPoint::IndexPage) return;
    ++fetches;
    if (fetches == 2 || fetches == 6) engine.RaiseError(OSTRAK_WRITEERR);
    if (fetches == 4) throw std::runtime_error("not an engine error");
  };
  c->AddSecondaryIndex(Def(KartIndex(false)), false, false, false);
  c->Table()->FaultHook = nullptr;
  EXPECT_EQ(callbacks.Calls, (std::vector<std::pair<uint8_t, std::string>>{{dlUnknown, ""}, {dlUnknown, ""}}));
  EXPECT_EQ(c->GetTableRecordCount(), 9u);
  EXPECT_TRUE(IndexesVerify(*c));
  EXPECT_TRUE(EveryKeyIn(*c, 2));
}

// Errors outside the per-record steps (the final flush, the progress
// callback) put the table back as it was, also after an accepted removal,
// and leave no half-built index behind.
TEST_F(IndexManagement, ErrorsOutsideTheRecordSteps) {
  Fill(kKarts);
  const std::vector<std::vector<uint8_t>> before = Files();
  const std::vector<std::string> files = FilesIn(folder.Path());
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "the final flush fails" : "the progress callback raises");
    Callbacks callbacks;
    callbacks.RaiseAtProgress = flush ? 0 : 3;
    {
      auto c = Exclusive(&callbacks);
      c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint point) {
        if (flush && point == TOstrakTableManager::TFaultPoint::Flush) engine.RaiseError(OSTRAK_WRITEERR);
      };
      EXPECT_EQ(EngineErrorOf([&] { c->AddSecondaryIndex(Def(KartIndex(true)), false, false, false); }),
                OSTRAK_WRITEERR);
      c->Table()->FaultHook = nullptr;
      EXPECT_EQ(callbacks.Calls.size(), flush ? 2u : 1u);
      EXPECT_EQ(c->GetSecondaryIndexCount(), 1);
      EXPECT_EQ(Karts(*c), kKarts);
      EXPECT_TRUE(IndexesVerify(*c));
      EXPECT_FALSE(c->FindIndexByName("byKart"));
    }
    EXPECT_EQ(FilesIn(folder.Path()), files);
    EXPECT_EQ(Files(), before);
  }
  // The table takes edits and the same index afterwards.
  Callbacks callbacks;
  auto c = Exclusive(&callbacks);
  AppendValues(*c, {int64_t{9}, "gus"});
  c->AddSecondaryIndex(Def(KartIndex(true)), true, false, false);
  EXPECT_EQ(Karts(*c), (std::vector<int64_t>{1, 2, 3, 4, 9}));
  EXPECT_TRUE(IndexesVerify(*c));
}

// A record removed while a new primary index is built loses its keys in
// the secondary indexes that already held them.
TEST_F(IndexManagement, PrimaryOverDuplicatesLeavesNoStaleSecondaryKey) {
  Fill(kKarts);
  auto c = Exclusive();
  std::vector<std::vector<uint8_t>> removed(2, std::vector<uint8_t>(c->GetRecordSize()));
  CoreOf(*c).ReadRecordInto(3, removed[0].data());
  CoreOf(*c).ReadRecordInto(5, removed[1].data());
  const uint32_t pages = c->GetIndexPageCount();
  c->AddPrimaryIndex(Def(KartIndex(true)), true, false, false);
  // The new tree takes the page of the tree on RecordID it replaces.
  EXPECT_EQ(c->GetIndexPageCount(), pages);
  EXPECT_FALSE(c->IsDefaultPrimaryIndex());
  EXPECT_EQ(c->GetTableRecordCount(), 4u);
  for (uint32_t slot : {0u, 1u}) EXPECT_TRUE(EveryKeyIn(*c, slot)) << slot;
  CoreOf(*c).SelectIndex(1);
  std::vector<uint8_t> key(kMaxKeyBufferSize);
  for (const auto& r : removed) {
    c->BuildKeyFromRecord(r.data(), key.data());
    EXPECT_FALSE(PartsOf(*c).tree.KeyExists(CoreOf(*c).CurrentIndex(), key.data()))
        << TextOf(*c, r.data(), 2);
  }
  // A second primary index is refused.
  EXPECT_EQ(EngineErrorOf([&] { c->AddPrimaryIndex(Def(KartIndex(true)), true, false, false); }),
            OSTRAK_PRIMARYKEYREDEFINE);
  EXPECT_TRUE(IndexesVerify(*c));
}

// DeleteAllIndexes puts back the default primary index, rebuilt from the
// records with the count taken again, and gives the trees' pages back.
TEST_F(IndexManagement, DeleteAllIndexesRecounts) {
  tableShape.Primary = KartIndex(true);
  tableShape.Secondary.push_back({"byKartDesc", {1}, {1}, false, false, 0, false});
  Fill({4, 1, 3, 2, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  auto c = Exclusive();
  c->SetIndexName("byKartDesc");
  PartsOf(*c).table.SetTableRecordCount(99);  // a count the records do not bear out
  const uint32_t pages = c->GetIndexPageCount();
  c->DeleteAllIndexes();
  EXPECT_TRUE(c->IsDefaultPrimaryIndex());
  EXPECT_EQ(c->GetSecondaryIndexCount(), 0);
  EXPECT_EQ(c->GetTableRecordCount(), 20u);
  EXPECT_EQ(c->IndexNumber(), 0u);
  EXPECT_TRUE(IndexesVerify(*c));
  // The freed pages serve the next index.
  c->AddSecondaryIndex(Def({"again", {2}, {}, false, false, 0, false}), false, false, false);
  EXPECT_EQ(c->GetIndexPageCount(), pages);
  EXPECT_TRUE(EveryKeyIn(*c, 1));
}

// A cursor keeps the description of every index it switched away from; a
// slot that holds another definition when the cursor comes back to it is
// described anew, so later keys follow the new definition.
TEST_F(IndexManagement, ASlotRedefinedUnderTheCursorTakesItsNewKeys) {
  Fill(kKarts);
  {
    auto c = Exclusive();
    CoreOf(*c).SelectIndex(1);
    CoreOf(*c).SelectIndex(0);
    c->DeleteIndex("byDriver");
    c->AddSecondaryIndex(Def(KartIndex(false)), false, false, false);
    ASSERT_EQ(c->GetSecondaryIndexCount(), 1);
    std::vector<uint8_t> r = NewRecord(*c, {0, "gus"});
    c->AppendRecord(r.data(), true, true, false, false, false);
    EXPECT_TRUE(EveryKeyIn(*c, 1));
  }
  auto c = OpenCursor(*db.Db, "laps");
  EXPECT_TRUE(IndexesVerify(*c));
  c->SetIndexName("byKart");
  c->SetToBegin();
  std::vector<uint8_t> r(c->GetRecordSize());
  std::vector<int64_t> karts;
  while (c->GetNextRecord(r.data()) == 0) karts.push_back(IntOf(*c, r.data(), 1));
  EXPECT_EQ(karts, (std::vector<int64_t>{0, 1, 2, 2, 2, 3, 4}));
}

// A definition put in place over a slot the cursor switched away from, of
// the same key size (the driver descending), is the one later keys follow.
TEST_F(IndexManagement, ASlotDefinedInPlaceUnderTheCursorOrdersItsNewKeys) {
  Fill(kKarts);
  auto c = Exclusive();
  // Appends first: every index switched through and kept.
  for (const char* driver : {"ann", "bea"}) {
    std::vector<uint8_t> r = NewRecord(*c, {8, driver});
    c->AppendRecord(r.data(), true, true, false, false, false);
  }
  c->SetIndexDef(1, Def({"byDriver", {2}, {1}, false, false, 0, false}));
  for (const char* driver : {"abe", "gus", "hal"}) {
    std::vector<uint8_t> r = NewRecord(*c, {9, driver});
    c->AppendRecord(r.data(), true, true, false, false, false);
  }
  c->SetIndexName("byDriver");
  c->SetToBegin();
  std::vector<uint8_t> r(c->GetRecordSize());
  std::vector<std::string> drivers;
  while (c->GetNextRecord(r.data()) == 0) drivers.push_back(TextOf(*c, r.data(), 2));
  EXPECT_EQ(drivers, (std::vector<std::string>{"hal", "gus", "abe"}));
}

TEST_F(IndexManagement, ProgressReportsEachStepAndOneHundredOnce) {
  struct Case {
    size_t Records;
    std::vector<uint16_t> Expected;
  };
  std::vector<uint16_t> fives;
  for (uint16_t p = 5; p <= 100; p += 5) fives.push_back(p);
  const Case cases[] = {{40, fives}, {7, {14, 28, 42, 57, 71, 85, 100}}, {0, {}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Records);
    std::vector<int64_t> karts(k.Records);
    for (size_t i = 0; i < k.Records; ++i) karts[i] = static_cast<int64_t>(i);
    Fill(karts);
    Callbacks callbacks;
    {
      auto c = Exclusive(&callbacks);
      c->AddSecondaryIndex(Def(KartIndex(false)), false, true, true);
      EXPECT_EQ(callbacks.Progress, k.Expected);
    }
    db->DeleteTable("laps");
  }
}

TEST_F(IndexManagement, NamesAndKeySizes) {
  tableShape.Fields.push_back({"long", kTypeString, 340});
  Fill(kKarts);
  {
    auto shared = OpenCursor(*db.Db, "laps");
    EXPECT_EQ(EngineErrorOf([&] { shared->AddSecondaryIndex(Def(KartIndex(false)), false, false, false); }),
              OSTRAK_NEEDEXCLACCESS);
    EXPECT_EQ(EngineErrorOf([&] { shared->DeleteIndex("byDriver"); }), OSTRAK_NEEDEXCLACCESS);
  }
  auto c = Exclusive();
  // Adding: the key size completed (a non-unique integer key: 5 + 4).
  c->AddSecondaryIndex(Def(KartIndex(false)), false, false, false);
  EXPECT_EQ(c->GetIndexDef(2).KeySize(), 9u);
  EXPECT_EQ(c->GetIndexDef(2).FieldCount(), 1u);
  struct Bad {
    const char* Name;
    std::string IndexName;
    std::vector<uint16_t> Fields;
    uint16_t Code;
  };
  const Bad bad[] = {
      {"a name in another case", "BYKART", {1}, OSTRAK_INDEXEXISTS},
      {"no name", "", {1}, OSTRAK_INDEXNAMEREQUIRED},
      {"a BLOB key", "byNotes", {3}, OSTRAK_SEARCHCOLREQD},
      {"no field", "none", {}, OSTRAK_INVALIDKEY},
      {"an unknown field", "ghost", {9}, OSTRAK_INVALIDIDXDESC},
      {"a key above a third of the page", "wide", {4}, OSTRAK_INVALIDKEY},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.Name);
    TOstrakIndexDesc d = Def(KartIndex(false));
    d.SetName(b.IndexName);
    for (uint32_t i = 0; i < kMaxKeyFields; ++i) d.SetFieldNumber(i, i < b.Fields.size() ? b.Fields[i] : 0);
    EXPECT_EQ(EngineErrorOf([&] { c->AddSecondaryIndex(d, false, false, false); }), b.Code);
    EXPECT_EQ(c->GetSecondaryIndexCount(), 2);
    EXPECT_TRUE(IndexesVerify(*c));
  }
  // Choosing: the current name keeps the position; in physical order the
  // same name switches; the empty name is the primary index.
  c->SetIndexName("BYDRIVER");
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  c->GetNextRecord(r.data());
  c->GetNextRecord(r.data());
  c->SetIndexName("byDriver");
  EXPECT_EQ(c->GetRecNo(), 2u);
  c->SetIndexNumber(kPhysicalOrder);
  c->SetIndexName("byDriver");
  EXPECT_EQ(c->IndexNumber(), 1u);
  c->SetIndexName("");
  EXPECT_EQ(c->IndexNumber(), 0u);
  EXPECT_EQ(EngineErrorOf([&] { c->SetIndexName("nope"); }), OSTRAK_INVALIDINDEXNAME);
  // Deleting: names compare trimmed and in any case; later slots move down.
  EXPECT_EQ(EngineErrorOf([&] { c->DeleteIndex("nope"); }), OSTRAK_INVALIDINDEXNAME);
  c->SetIndexName("byKart");
  c->DeleteIndex("  BYDRIVER ");
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1);
  EXPECT_EQ(c->GetIndexDef(1).Name(), "byKart");
  EXPECT_EQ(c->IndexNumber(), 0u);
  EXPECT_FALSE(c->FindIndexByName("byDriver"));
  EXPECT_TRUE(c->FindIndexByName("BYKART"));
  EXPECT_TRUE(IndexesVerify(*c));
}

// A new index covers every record of the table, whatever the cursor's
// filter shows.
TEST_F(IndexManagement, ANewIndexUnderAFilterHidingEverythingHoldsEveryKey) {
  Fill(kKarts);
  auto c = Exclusive();
  uint32_t handle = 0;
  c->AddFilter("kart < 0", nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
  c->ActivateFilter(handle);
  ASSERT_EQ(c->GetRecordCount(), 0u);
  c->AddSecondaryIndex(Def(KartIndex(false)), false, false, false);
  EXPECT_TRUE(EveryKeyIn(*c, 2));
  EXPECT_EQ(c->GetRecordCount(), 0u);
}

// Deleting an index does not commit the transaction it runs in; rolling it
// back brings the definition and its tree back together.
TEST_F(IndexManagement, RollbackAfterADeletion) {
  Fill(kKarts);
  auto c = Exclusive();
  db->StartTransaction(false, {"laps"});
  ASSERT_TRUE(c->InTransaction());
  c->DeleteIndex("byDriver");
  EXPECT_EQ(c->GetSecondaryIndexCount(), 0);
  ASSERT_TRUE(c->InTransaction());
  db->Rollback(false);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1);
  EXPECT_TRUE(IndexesVerify(*c));
  EXPECT_TRUE(EveryKeyIn(*c, 1));
  c->SetIndexName("byDriver");
  EXPECT_EQ(c->GetRecordCount(), 6u);
  // The free list did not keep the tree's pages either: a new index takes
  // fresh ones, and the files open whole.
  const uint32_t pages = c->GetIndexPageCount();
  c->AddSecondaryIndex(Def(KartIndex(true)), true, false, false);
  EXPECT_GT(c->GetIndexPageCount(), pages);
  c.reset();
  c = OpenCursor(*db.Db, "laps");
  EXPECT_EQ(c->GetSecondaryIndexCount(), 2);
  EXPECT_TRUE(IndexesVerify(*c));
}

}  // namespace
}  // namespace ostrak::testing
