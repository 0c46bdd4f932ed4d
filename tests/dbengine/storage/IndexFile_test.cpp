// The index file: header and slots, adding and deleting indexes, free page
// pointers, open checks and an unreadable file kept aside.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/Md5.h"
#include "tests/support/TableFilesSupport.h"

namespace ostrak {
namespace {

using test::ErrorOf;
using test::Field;

// Builds a unique index descriptor; the default key size of 5 fits one integer field. The field
// count is stored in one byte, hence the limit of 255. Field numbers past kMaxKeyFields are not
// stored, but the count still includes them, so an index with too many fields can be described
// without writing outside the descriptor.
TOstrakIndexDesc Secondary(const std::string& name, std::vector<uint16_t> fields, uint16_t keySize = 5) {
  TOstrakIndexDesc d;
  d.SetName(name);
  d.SetUnique(1);
  d.SetFieldCount(static_cast<uint8_t>(std::min<size_t>(fields.size(), 255)));
  for (size_t i = 0; i < fields.size() && i < kMaxKeyFields; ++i) d.SetFieldNumber(static_cast<uint32_t>(i), fields[i]);
  d.SetKeySize(keySize);
  return d;
}

TEST(IndexFile, GoldenHeaderAndSlots) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger)});
  t.Index->AddSecondaryIndex(Secondary("ByA", {1}));
  t.Index->SetRootPage(1, 0);
  t.FlushAll();
  const std::vector<uint8_t>& f = t.IndexIO.Bytes;
  // The size is fixed whatever the number of indexes: a 512-byte header and 32 slots of 768 bytes,
  // 512 + 24576 = 25088.
  ASSERT_EQ(f.size(), 25088u);
  // The whole header is compared, so a byte not set below must be zero in the file.
  uint8_t want[512] = {};
  want[0] = 2;  // written twice
  want[8] = 6;
  TOstrakMD5Digest digest;
  MD5DigestOfStr("OSTRAK-SIG", digest);
  std::memcpy(want + 9, digest.data(), 16);
  // No page has been allocated yet, so the next page number is 1.
  want[29] = 1;
  // The number of secondary indexes; the primary and the text index are not counted.
  want[33] = 1;
  want[290] = 1;
  EXPECT_EQ(0, std::memcmp(f.data(), want, 512));
  // Slot 0 default primary, slot 1 ByA, slots 2..30 zero, slot 31 Sys Text.
  EXPECT_EQ(GetLE16(&f[512 + 259]), 65535);
  EXPECT_EQ(f[512 + 128], 1);
  EXPECT_EQ(GetLE16(&f[512 + 61]), 5);
  // Names are stored with their length in front: 3, then the letters of ByA.
  EXPECT_EQ(f[512 + 768], 3);
  EXPECT_EQ(0, std::memcmp(&f[512 + 768 + 1], "ByA", 3));
  // Unused slots are written out as zeros, which keeps the text index at its fixed place in slot
  // 31.
  for (size_t s = 2; s <= 30; ++s)
    EXPECT_TRUE(std::all_of(f.begin() + 512 + 768 * s, f.begin() + 512 + 768 * (s + 1), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(0, std::memcmp(&f[512 + 768 * 31 + 1], "Sys Text", 8));
  // The first page lands at 25088.
  TOstrakPage p(*t.Index);
  // Pages count from 1 and page 1 starts right behind the last slot. Its type is its first byte,
  // set before WritePage so that it reaches the file.
  t.Index->AppendPage(p, 1);
  p.SetPageType(kPageRootLeaf);
  t.Index->WritePage(p);
  EXPECT_EQ(t.IndexIO.Bytes.size(), 25088u + 1024u);
  EXPECT_EQ(t.IndexIO.Bytes[25088], kPageRootLeaf);
}

TEST(IndexFile, AddSecondaryIndexLadder) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger), Field("Memo", kTypeBlob, 0, 22)});
  // An existing name with blanks around it (as an older alter could leave it).
  t.Index->SetSecondaryIndexCount(1);
  t.Index->SetIndexDef(1, Secondary(" Foo ", {1}));
  // Field 1 is valid in itself and merely repeated, so only the number of fields can be refused.
  std::vector<uint16_t> many(129, 1);
  struct Case {
    const char* what;
    TOstrakIndexDesc d;
    uint16_t code;
    const char* field;
  } cases[] = {
      {"129 fields", Secondary("Many", many), OSTRAK_INDEXLIMIT, ""},
      {"empty name", Secondary("", {1}), OSTRAK_INDEXNAMEREQUIRED, ""},
      {"digit first", Secondary("1x", {1}), OSTRAK_INVALIDINDEXNAME, ""},
      {"same name trimmed, other case", Secondary("foo", {1}), OSTRAK_INDEXEXISTS, ""},
      {"BLOB field", Secondary("ByMemo", {2}), OSTRAK_SEARCHCOLREQD, "Memo"},
  };
  for (const Case& c : cases) {
    // Caught here instead of through ErrorOf, because the field and table names carried by the
    // error are checked too.
    try {
      t.Index->AddSecondaryIndex(c.d);
      ADD_FAILURE() << c.what;
    } catch (const EOstrakEngineError& e) {
      EXPECT_EQ(e.ErrorCode, c.code) << c.what;
      EXPECT_EQ(e.FieldName, c.field) << c.what;
      EXPECT_EQ(e.TableName, "laps");
    }
  }
  // None of the refused definitions may have taken a slot.
  EXPECT_EQ(t.Index->GetSecondaryIndexCount(), 1);
  // Twenty-nine more fill the table up to its limit of 30 secondary indexes, so the next one fails
  // for lack of room and not for its name or field.
  for (int i = 2; i <= 30; ++i) t.Index->AddSecondaryIndex(Secondary("I" + std::to_string(i), {1}));
  EXPECT_EQ(ErrorOf([&] { t.Index->AddSecondaryIndex(Secondary("I31", {1})); }), OSTRAK_INDEXLIMIT);
  EXPECT_TRUE(t.Index->IndexExists("i30"));
  EXPECT_FALSE(t.Index->IndexExists("I31"));
}

TEST(IndexFile, DeleteIndexMovesLaterSlotsDown) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger)});
  for (int i = 1; i <= 5; ++i) {
    t.Index->AddSecondaryIndex(Secondary("I" + std::to_string(i), {1}));
    // Each root number carries the index number, 103 and 203 for I3, so a root left behind in the
    // wrong slot shows.
    t.Index->SetRootPage(i, 100 + i);
    t.Index->SetDataRootPage(i, 200 + i);
  }
  // With true the definition goes as well. I4 and I5 move to slots 3 and 4 together with both
  // their root pages, and slot 5 is cleared.
  t.Index->DeleteIndex(3, true);
  EXPECT_EQ(t.Index->GetSecondaryIndexCount(), 4);
  EXPECT_EQ(t.Index->GetIndexDef(3).Name(), "I4");
  EXPECT_EQ(t.Index->GetIndexDef(4).Name(), "I5");
  EXPECT_EQ(t.Index->GetRootPage(3), 104u);
  EXPECT_EQ(t.Index->GetDataRootPage(4), 205u);
  EXPECT_EQ(t.Index->GetIndexDef(5).Name(), "");
  EXPECT_EQ(t.Index->GetRootPage(5), 0u);
  EXPECT_TRUE(t.Index->IndexDefsChanged());

  test::TestTable full;
  full.Create({Field("A", kTypeInteger)});
  for (int i = 1; i <= 30; ++i) full.Index->AddSecondaryIndex(Secondary("I" + std::to_string(i), {1}));
  // Slot 30 lies just below the text index in slot 31. Moving the later slots down must stop
  // before it, or Sys Text would turn up as a secondary index.
  full.Index->DeleteIndex(30, true);
  EXPECT_EQ(full.Index->GetSecondaryIndexCount(), 29);
  EXPECT_EQ(full.Index->GetIndexDef(29).Name(), "I29");
  EXPECT_EQ(full.Index->GetIndexDef(30).Name(), "");

  // Emptying a secondary index keeps its definition.
  full.Index->SetRootPage(2, 7);
  full.Index->DeleteIndex(2, false);
  EXPECT_EQ(full.Index->GetRootPage(2), 0u);
  EXPECT_EQ(full.Index->GetIndexDef(2).Name(), "I2");
}

// Only the definition slots in use are kept: every slot must read as when all
// 32 were zeroed up front, through create, reopen, drop and re-add, close and
// a create on the same object, for 0, 1 and 30 secondary indexes (31 indexes
// and the text index), in clear and enciphered files.
TEST(IndexFile, EverySlotReadsAsItsDefinitionOrZeros) {
  test::EngineScope engine;
  struct Case {
    const char* what;
    int secondaries;
    bool encrypted;
  } cases[] = {{"none", 0, false}, {"one", 1, false}, {"thirty", 30, false}, {"thirty, enciphered", 30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestTable t;
    t.Create({Field("A", kTypeInteger)}, c.encrypted);
    // The expected slots: the default primary, the secondaries in order,
    // zeros, the text index.
    std::vector<std::string> names;
    // Compares all 32 slots with the names list, which each step below keeps equal to the
    // secondary indexes. With open false, every slot must read as zeros, whatever the list holds.
    auto expectSlots = [&](bool open, const std::string& step) {
      SCOPED_TRACE(step);
      for (uint32_t s = 0; s < kIndexSlotCount; ++s) {
        TOstrakIndexDesc want;
        if (!open) {
        } else if (s == 0) {
          want = MakeDefaultPrimaryIndexDesc();
        } else if (s == kTextIndexSlot) {
          want = MakeTextIndexDesc();
        } else if (s <= names.size()) {
          // Slot 0 is the primary index, so the first name belongs to slot 1. At most 30 names are
          // listed, so they never reach the text slot.
          want = Secondary(names[s - 1], {1});
        }
        EXPECT_EQ(t.Index->GetIndexDef(s).Bytes, want.Bytes) << "slot " << s;
      }
    };
    expectSlots(true, "created");
    for (int i = 1; i <= c.secondaries; ++i) {
      names.push_back("I" + std::to_string(i));
      t.Index->AddSecondaryIndex(Secondary(names.back(), {1}));
    }
    expectSlots(true, "indexes added");
    t.FlushAll();
    t.Reopen();
    expectSlots(true, "reopened");
    if (c.secondaries > 0) {
      t.Index->DeleteIndex(1, true);
      // The later names move down by one, as the slots do.
      names.erase(names.begin());
      expectSlots(true, "first dropped");
      names.push_back("Again");
      // With thirty indexes this fills the slot the drop has just made free, taking the table back
      // to its limit.
      t.Index->AddSecondaryIndex(Secondary("Again", {1}));
      expectSlots(true, "added again");
      t.FlushAll();
      t.Reopen();
      expectSlots(true, "reopened after the drop");
      // The number of names is also the slot of the last index, so nothing has to move this time.
      t.Index->DeleteIndex(static_cast<uint32_t>(names.size()), true);
      names.pop_back();
      expectSlots(true, "last dropped");
      t.FlushAll();
    }
    t.Index->Close();
    expectSlots(false, "closed");
    t.Index->Open();
    expectSlots(true, "opened again");
    t.Index->ClearIndexDefs();
    expectSlots(false, "cleared");
    // Creating the file defines no index by itself; even the primary and text slots stay zero
    // until they are set below.
    t.Index->CreateFile();
    expectSlots(false, "created again on the same object");
    // A slot handed out to be changed starts from zeros, whatever it held
    // before the clear.
    t.Index->IndexDef(5).SetDamaged(0);
    EXPECT_EQ(t.Index->GetIndexDef(5).Bytes, TOstrakIndexDesc{}.Bytes);
    names.clear();
    t.Index->SetIndexDef(0, MakeDefaultPrimaryIndexDesc());
    t.Index->SetIndexDef(kTextIndexSlot, MakeTextIndexDesc());
    expectSlots(true, "defined again");
  }
}

TEST(IndexFile, PrimaryIndexFallbacks) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger), Field("B", kTypeBlob)});
  EXPECT_TRUE(t.Index->IsDefaultPrimaryIndex());
  // A copy, so that the delete below cannot change what it is compared with.
  const TOstrakIndexDesc before = t.Index->GetIndexDef(0);
  t.Index->DeleteIndex(0, true);  // the default stays the default
  EXPECT_EQ(t.Index->GetIndexDef(0).Bytes, before.Bytes);

  try {
    // Field 2 is a BLOB and cannot be a key. The error names the index Primary although the
    // descriptor has no name.
    t.Index->AddPrimaryIndex(Secondary("", {2}));
    ADD_FAILURE();
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_SEARCHCOLREQD);
    EXPECT_EQ(e.IndexName, "Primary");
  }
  // The primary index drops the name it is given and is stored with an empty one.
  t.Index->AddPrimaryIndex(Secondary("ignored", {1}));
  EXPECT_FALSE(t.Index->IsDefaultPrimaryIndex());
  EXPECT_EQ(t.Index->GetIndexDef(0).Name(), "");
  // A defined primary index is not overwritten; it has to be deleted first, which brings back the
  // default and clears its root page.
  EXPECT_EQ(ErrorOf([&] { t.Index->AddPrimaryIndex(Secondary("", {1})); }), OSTRAK_PRIMARYKEYREDEFINE);
  t.Index->SetRootPage(0, 9);
  t.Index->DeleteIndex(0, true);
  EXPECT_TRUE(t.Index->IsDefaultPrimaryIndex());
  EXPECT_EQ(t.Index->GetIndexDef(0).Bytes, MakeDefaultPrimaryIndexDesc().Bytes);
  EXPECT_EQ(t.Index->GetRootPage(0), 0u);
}

TEST(IndexFile, FreePagePointers) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger)});
  // Zero stands for an empty free list and is valid even without pages.
  EXPECT_TRUE(t.Index->CheckFreePagePointer(0));
  EXPECT_FALSE(t.Index->CheckFreePagePointer(1));
  TOstrakPage p(*t.Index);
  t.Index->AppendPage(p, 0);
  EXPECT_TRUE(t.Index->CheckFreePagePointer(1));
  // One page exists, so 2 is only the number the next page will get and nothing a free list can
  // point to yet.
  EXPECT_FALSE(t.Index->CheckFreePagePointer(2));
  EXPECT_EQ(t.Index->GetNextFreePage(), 2u);
}

TEST(IndexFile, OpenChecksAndShortFiles) {
  test::EngineScope engine;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint16_t code;
  } cases[] = {
      {"31 secondary indexes", [](auto& b) { b[33] = 31; }, OSTRAK_HEADERCORRUPT},
      {"version 4", [](auto& b) { b[8] = 4; }, OSTRAK_OLDVERSION},
      {"foreign digest", [](auto& b) { b[20] ^= 0x40; }, OSTRAK_BADSIGNATURE},
      {"cut to 20000 bytes", [](auto& b) { b.resize(20000); }, OSTRAK_READERR},
      {"cut to 0 bytes", [](auto& b) { b.clear(); }, OSTRAK_READERR},
  };
  for (const Case& c : cases) {
    test::TestTable t;
    t.Create({Field("A", kTypeInteger)});
    c.damage(t.IndexIO.Bytes);
    // Taken after the damage: a refused open must leave the file just as it found it.
    const std::vector<uint8_t> before = t.IndexIO.Bytes;
    TOstrakIndexFile other(t.Owner, &t.IndexIO, *t.Data);
    EXPECT_EQ(ErrorOf([&] { other.Open(); }), c.code) << c.what;
    EXPECT_EQ(t.IndexIO.Bytes, before) << c.what;
  }
}

TEST(IndexFile, UnreadableFileIsKeptAside) {
  test::EngineScope engine;
  std::vector<std::string> logged;
  engine.Manager.DiagnosticLog = [&](const std::string& line) { logged.push_back(line); };
  const std::string dir = OsGetTempPath();
  // The process id keeps test runs that share the temp folder from using the same files.
  const std::string base = dir + "s1_aside_" + std::to_string(OsGetProcessId());
  // A failed ASSERT returns from this lambda only; the test itself goes on.
  auto make = [](const std::string& name, const std::string& text) {
    TOstrakDiskFileIO io;
    ASSERT_TRUE(io.Create(name));
    ASSERT_TRUE(io.WriteAt(0, text.data(), static_cast<int32_t>(text.size())));
  };
  make(base + ".idx", "old index");
  // The result is the path of the backup, which has the same name with another extension.
  EXPECT_EQ(TOstrakIndexFile::MoveAsideUnreadable(base + ".idx", "laps", OSTRAK_READERR), base + ".ibk");
  EXPECT_FALSE(OsFileExists(base + ".idx"));
  ASSERT_EQ(logged.size(), 1u);
  // The log line has to tell which table was affected and where its old index file now lies.
  EXPECT_NE(logged[0].find("laps"), std::string::npos);
  EXPECT_NE(logged[0].find("9217"), std::string::npos);
  EXPECT_NE(logged[0].find(base + ".ibk"), std::string::npos);

  // A second one never replaces the first backup.
  make(base + ".idx", "newer index");
  const std::string second = TOstrakIndexFile::MoveAsideUnreadable(base + ".idx", "laps", OSTRAK_READERR);
  EXPECT_NE(second, base + ".ibk");
  EXPECT_TRUE(OsFileExists(second));
  TOstrakDiskFileIO io;
  ASSERT_TRUE(io.Open(base + ".ibk", true, false));
  char text[16] = {};
  // Sixteen bytes are asked for and the nine of the first text come back. The zeros in the buffer
  // end the string for the comparison below.
  EXPECT_EQ(io.ReadAt(0, text, 16), 9);
  EXPECT_STREQ(text, "old index");
  // Closed before the delete, since Windows can refuse to delete a file that is still open.
  io.Close();
  OsDeleteFile(base + ".ibk");
  OsDeleteFile(second);

  // A missing file cannot be moved: the error is raised, nothing is logged.
  EXPECT_NE(ErrorOf([&] { TOstrakIndexFile::MoveAsideUnreadable(base + ".idx", "laps", OSTRAK_READERR); }), 0);
  EXPECT_EQ(logged.size(), 2u);
}

}  // namespace
}  // namespace ostrak
